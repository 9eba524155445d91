// The processor's PCI host-controller record: what a controller driver fills
// in and hands to register_pci_controller, and what every bus of that
// controller points at through sysdata.
#pragma once

#include <zavik/pci.h>

namespace zavik {

struct pci_controller {
  list_head list;  // in the queue of registered controllers
  pci_bus *bus;    // the root bus, once scanned
  struct pci_ops *pci_ops;
  resource *mem_resource;
  unsigned long mem_offset;  // CPU minus bus address of memory
  resource *io_resource;
  unsigned long io_offset;
  unsigned long io_map_base;  // virtual base of I/O ports; 0: not set
  resource *busn_resource;    // NULL: the core uses [bus n-ff]
  int index;                  // the PCI domain
  bool need_domain_info;
  int (*get_busno)();  // first bus number when probing only
};

// Claims the controller's windows and queues it; scanned at once when the
// PCI start-up has already run. Window conflicts leave it unscanned.
void register_pci_controller(pci_controller *hose);

// Start-up: scans every queued controller (subsys level), and the default
// cache line size from the processor's caches (arch level).
int pcibios_init();
int pcibios_set_cache_line_size();
// The platform's "pci=" token hook; NULL: none.
extern char *(*pcibios_plat_setup)(char *str);

inline int pci_domain_nr(const pci_bus *bus) { return static_cast<const pci_controller *>(bus->sysdata)->index; }
inline int pci_proc_domain(const pci_bus *bus) {
  return static_cast<const pci_controller *>(bus->sysdata)->need_domain_info;
}

}  // namespace zavik
