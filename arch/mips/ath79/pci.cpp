// Registration of the SoC's PCI and PCIe host controllers, with their fixed
// register windows and interrupt numbers, and the board's PCI data.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/pci.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>

namespace zavik {

const ath79_pci_irq *ath79_pci_irq_map;
unsigned ath79_pci_nr_irqs;
int (*ath79_pci_plat_dev_init)(pci_dev *dev);

void ath79_pci_set_irq_map(unsigned nr_irqs, const ath79_pci_irq *map) {
  ath79_pci_nr_irqs = nr_irqs;
  ath79_pci_irq_map = map;
}

void ath79_pci_set_plat_dev_init(int (*func)(pci_dev *dev)) { ath79_pci_plat_dev_init = func; }

namespace {

constexpr unsigned long MIB = 1024 * 1024;

// One AR724x-style root complex.
struct pcie_rc {
  int id;
  unsigned long cfg_base, ctrl_base, crp_base, mem_base, mem_size, io_base;
  int irq;
};

constexpr pcie_rc ar724x_rc = {-1, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 64 * MIB, 0, 2};
constexpr pcie_rc ar934x_rc = {-1, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 64 * MIB, 0, 46};
constexpr pcie_rc qca_rc0 = {0, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 32 * MIB, 0, 46};
constexpr pcie_rc qca_rc1 = {1, 0x16000000, 0x18280000, 0x18250000, 0x12000000, 32 * MIB, 1, 50};
constexpr pcie_rc qca956x_rc = {0, 0x16000000, 0x18280000, 0x18250000, 0x12000000, 32 * MIB, 1, 50};

platform_device *register_rc(const pcie_rc &rc) {
  return ath79_register_pci_ar724x(rc.id, rc.cfg_base, rc.ctrl_base, rc.crp_base, rc.mem_base,
                                   rc.mem_size, rc.io_base, rc.irq);
}

}  // namespace

__init int ath79_register_pci() {
  platform_device *pdev;

  if (soc_is_ar71xx()) {
    pdev = ath79_register_pci_ar71xx();
    ath79_pci_set_swizzle(ar71xx_pci_swizzle_b, ar71xx_pci_swizzle_w);
  } else if (soc_is_ar724x()) {
    pdev = register_rc(ar724x_rc);
  } else if (soc_is_ar9342() || soc_is_ar9344()) {
    if (!(ath79_reset_rr(AR934X_RESET_REG_BOOTSTRAP) & AR934X_BOOTSTRAP_PCIE_RC))
      return -ENODEV;
    pdev = register_rc(ar934x_rc);
  } else if (soc_is_qca953x()) {
    pdev = register_rc(qca_rc0);
  } else if (soc_is_qca955x()) {
    // The first root complex's result is not checked; the second decides.
    (void)register_rc(qca_rc0);
    pdev = register_rc(qca_rc1);
  } else if (soc_is_qca956x()) {
    pdev = register_rc(qca956x_rc);
  } else {
    return -ENODEV;
  }

  if (IS_ERR_OR_NULL(pdev)) {
    pr_err("unable to register PCI controller device\n");
    return -ENODEV;
  }
  return 0;
}

}  // namespace zavik
