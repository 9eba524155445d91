// A PCI driver in a module: binds to the 168c:002a endpoint of the PCI boot
// tests on loading and lets go of it on unloading. The driver record is the
// kernel's pci_driver: the fields set here are at the offsets the test image
// asserts (tests/kernel/pci_host_selftest.cpp); the core fills the rest.
#include "zmod.h"

namespace {

struct pci_device_id {
  unsigned vendor, device, subvendor, subdevice, class_, class_mask;
  unsigned long driver_data;
};

constexpr unsigned ANY = 0xffffffff;
const pci_device_id ids[] = {
    {0x168c, 0x002a, ANY, ANY, 0, 0, 0},
    {},
};

int probes;

int pci_probe(void *, const pci_device_id *id) {
  probes++;
  printk("zmod_pci: probe of %04x:%04x\n", id->vendor, id->device);
  return 0;
}

void pci_remove(void *) { printk("zmod_pci: remove after %d probe(s)\n", probes); }

struct alignas(8) driver_record {
  void *node[2];
  const char *name;
  const pci_device_id *id_table;
  int (*probe)(void *dev, const pci_device_id *id);
  void (*remove)(void *dev);
  char rest[512];
};

driver_record driver = {{}, "zmod_pci", ids, pci_probe, pci_remove, {}};

}  // namespace

extern "C" int __pci_register_driver(void *drv, void *owner, const char *mod_name);
extern "C" void pci_unregister_driver(void *drv);

namespace {
int pci_init() { return __pci_register_driver(&driver, &__this_module, "zmod_pci"); }
void pci_exit() { pci_unregister_driver(&driver); }
}  // namespace

ZMOD("zmod_pci", pci_init, pci_exit);
