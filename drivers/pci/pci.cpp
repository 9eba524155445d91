// The PCI core's start-up routines: the "pci_bus" class and the bus type,
// and the final pass that runs the final fixups and settles the common
// cache line size.
#include <zavik/init.h>
#include "pci.h"

namespace zavik {

u8 pci_dfl_cache_line_size = 8;  // 32 bytes, until the processor's line size is known
u8 pci_cache_line_size;
bool pci_final_fixups_enabled;

__init int pcibus_class_init() { return class_register(&pcibus_class); }
postcore_initcall(pcibus_class_init);

__init int pci_driver_init() { return bus_register(&pci_bus_type); }
postcore_initcall(pci_driver_init);

__init int pci_apply_final_quirks() {
  if (pci_cache_line_size)
    printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);

  pci_final_fixups_enabled = true;
  u8 cls = 0;
  pci_dev *dev = nullptr;
  while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
    pci_fixup_device(pci_fixup_final, dev);
    // A common cache line size when every device that has one agrees.
    if (!pci_cache_line_size) {
      u8 tmp;
      pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
      if (!cls) {
        cls = tmp;
      } else if (tmp && cls != tmp) {
        printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
               pci_dfl_cache_line_size << 2);
        pci_cache_line_size = pci_dfl_cache_line_size;
      }
    }
  }
  if (!pci_cache_line_size) {
    printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
    pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
  }
  return 0;
}
fs_initcall(pci_apply_final_quirks);

}  // namespace zavik
