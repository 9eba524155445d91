// Board-level PCI glue: the slot interrupt lookup the PCI core asks for every
// device, the per-device platform hook and the AR71xx byte-lane swizzles.
#include <asm/io.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/pci.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

constexpr ath79_pci_irq ar71xx_pci_irq_map[] = {
    {0, 17, 1, 40},
    {0, 18, 1, 41},
    {0, 19, 1, 42},
};

constexpr ath79_pci_irq ar724x_pci_irq_map[] = {
    {0, 0, 1, 40},
};

constexpr ath79_pci_irq qca955x_pci_irq_map[] = {
    {0, 0, 1, 40},
    {1, 0, 1, 41},
};

}  // namespace

int pcibios_map_irq(const pci_dev *dev, u8 slot, u8 pin) {
  const char *name = dev_name(&dev->dev);

  if (!ath79_pci_nr_irqs || !ath79_pci_irq_map) {
    if (soc_is_ar71xx()) {
      ath79_pci_irq_map = ar71xx_pci_irq_map;
      ath79_pci_nr_irqs = ARRAY_SIZE(ar71xx_pci_irq_map);
    } else if (soc_is_ar724x() || soc_is_ar9342() || soc_is_ar9344() || soc_is_qca953x()) {
      ath79_pci_irq_map = ar724x_pci_irq_map;
      ath79_pci_nr_irqs = ARRAY_SIZE(ar724x_pci_irq_map);
    } else if (soc_is_qca955x() || soc_is_qca956x()) {
      ath79_pci_irq_map = qca955x_pci_irq_map;
      ath79_pci_nr_irqs = ARRAY_SIZE(qca955x_pci_irq_map);
    } else {
      pr_crit("pci %s: invalid irq map\n", name);
      return -1;
    }
  }

  int bus = dev->bus ? dev->bus->number : 0;
  for (unsigned i = 0; i < ath79_pci_nr_irqs; i++) {
    const ath79_pci_irq &e = ath79_pci_irq_map[i];
    if (e.bus == bus && e.slot == slot && e.pin == pin) {
      if (e.irq < 0)
        break;
      pr_info("pci %s: using irq %d for pin %u\n", name, e.irq, pin);
      return e.irq;
    }
  }
  pr_crit("pci %s: no irq found for pin %u\n", name, pin);
  return -1;
}

int pcibios_plat_dev_init(pci_dev *dev) {
  if (ath79_pci_plat_dev_init)
    return ath79_pci_plat_dev_init(dev);
  return 0;
}

namespace {

bool in_pci_mem(unsigned long addr) {
  unsigned long phys = addr & 0x1fffffff;
  return phys >= 0x10000000 && phys <= 0x16ffffff;
}

}  // namespace

unsigned long ar71xx_pci_swizzle_b(unsigned long addr) { return in_pci_mem(addr) ? addr ^ 3 : addr; }

unsigned long ar71xx_pci_swizzle_w(unsigned long addr) { return in_pci_mem(addr) ? addr ^ 2 : addr; }

void ath79_pci_set_swizzle(unsigned long (*swizzle_b)(unsigned long), unsigned long (*swizzle_w)(unsigned long)) {
  ath79_pci_swizzle_b = swizzle_b;
  ath79_pci_swizzle_w = swizzle_w;
}

}  // namespace zavik
