// The processor's PCI host-controller record, as the buses of one
// controller share it: the kernel address of its I/O port window and its
// domain number.
#pragma once

#include <zavik/pci.h>

namespace zavik {

// FIXME: only the fields the library uses; the PCI core (`register_pci_controller`)
// fills in the rest.
struct pci_controller {
  unsigned long io_map_base;  // 0: not set
  int index;                  // the PCI domain
};

inline int pci_domain_nr(const pci_bus *bus) { return static_cast<const pci_controller *>(bus->sysdata)->index; }

}  // namespace zavik
