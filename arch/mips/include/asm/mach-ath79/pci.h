// PCI host controller registration of the SoC and the board data kept for the
// PCI glue: the slot interrupt map and the per-device platform hook.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct pci_dev;
struct platform_device;

struct ath79_pci_irq {
  int bus;
  u8 slot;
  u8 pin;
  int irq;
};

// Board data for the PCI glue.
void ath79_pci_set_irq_map(unsigned nr_irqs, const ath79_pci_irq *map);
void ath79_pci_set_plat_dev_init(int (*func)(pci_dev *dev));
extern const ath79_pci_irq *ath79_pci_irq_map;
extern unsigned ath79_pci_nr_irqs;
extern int (*ath79_pci_plat_dev_init)(pci_dev *dev);

// Registers the SoC's PCI or PCIe host controllers; 0, or -ENODEV when the SoC
// has none (or its root complex is strapped off) or registration failed.
int ath79_register_pci();

// Provided by the PCI glue: the host-controller platform devices (each returns
// the device or an error pointer), and the AR71xx address swizzles with the
// hooks that the byte and 16-bit accessors call.
platform_device *ath79_register_pci_ar71xx();
platform_device *ath79_register_pci_ar724x(int id, unsigned long cfg_base, unsigned long ctrl_base,
                                           unsigned long crp_base, unsigned long mem_base,
                                           unsigned long mem_size, unsigned long io_base, int irq);
unsigned long ar71xx_pci_swizzle_b(unsigned long addr);
unsigned long ar71xx_pci_swizzle_w(unsigned long addr);
void ath79_pci_set_swizzle(unsigned long (*swizzle_b)(unsigned long),
                           unsigned long (*swizzle_w)(unsigned long));

// The PCI core's board hooks: the interrupt of a device's slot and pin (-1:
// none), and the per-device platform hook run when a device is enabled.
int pcibios_map_irq(const pci_dev *dev, u8 slot, u8 pin);
int pcibios_plat_dev_init(pci_dev *dev);

}  // namespace zavik
