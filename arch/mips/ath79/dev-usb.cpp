// USB start-up: each SoC's controllers are taken out of reset in the order
// and with the waits they need, then registered for their drivers.
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/dev-usb.h>
#include <zavik/bug.h>
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/kernel.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

constexpr u32 USB_CONFIG_BASE = 0x18030000;
constexpr u32 AR933X_RESET_REG_BOOTSTRAP = 0xac;
constexpr u32 AR934X_RESET_REG_BOOTSTRAP_OFFS = 0xb0;

u64 ath79_usb_dmamask = 0xffffffffull;

usb_ohci_pdata ath79_ohci_pdata;
usb_ehci_pdata ath79_ehci_pdata_v1 = {0, 0x4000, nullptr};
usb_ehci_pdata ath79_ehci_pdata_v2 = {0x100, 0x80c0, nullptr};

void usb_config_write(u32 reg, u32 val) {
  void __iomem *base = ioremap(USB_CONFIG_BASE, 0x1000);
  if (!base)
    return;
  iowrite32be(val, static_cast<u8 __iomem *>(base) + reg);
  iounmap(base);
}

void enable_tx_tx_idp_violation_fix(unsigned long phys) {
  void __iomem *reg = ioremap(phys, 4);
  if (!reg)
    return;
  u32 v = ioread32be(reg);
  iowrite32be((v & ~0xffu) | 0x58, reg);
  iounmap(reg);
}

void ar9xxx_ci_usb_setup(int id, int irq) {
  bool host;
  if (soc_is_ar933x())
    host = ath79_reset_rr(AR933X_RESET_REG_BOOTSTRAP) & 0x8;
  else
    host = !(ath79_reset_rr(AR934X_RESET_REG_BOOTSTRAP_OFFS) & 0x80);

  if (host) {
    ath79_usb_register("ehci-platform", id, 0x1b000000, 0x200, irq, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
    return;
  }
  (void)platform_device_register_simple("usb_phy_generic", PLATFORM_DEVID_AUTO, nullptr, 0);
  ci_hdrc_platform_data ci = {"ci_hdrc_ar9xxx", 0x100, 0x4010, 2, -ENODEV, -ENODEV, 1};
  ath79_usb_register("ci_hdrc", -1, 0x1b000000, 0x200, irq, &ci, sizeof(ci));
}

void ath79_usb_setup_ar71xx() {
  ath79_device_reset_set(0x70);
  mdelay(1000);
  ath79_device_reset_clear(0x70);
  usb_config_write(0x4, 0xf0000);
  usb_config_write(0x0, 0x20c00);
  mdelay(900);
  ath79_usb_register("ohci-platform", -1, 0x1c000000, 0x1000, 14, &ath79_ohci_pdata, sizeof(ath79_ohci_pdata));
  ath79_usb_register("ehci-platform", -1, 0x1b000000, 0x1000, 3, &ath79_ehci_pdata_v1,
                     sizeof(ath79_ehci_pdata_v1));
}

void ath79_usb_setup_ar7240() {
  ath79_device_reset_clear(0x8);
  ath79_device_reset_set(0x20);
  mdelay(1000);
  ath79_device_reset_set(0x8);
  ath79_device_reset_clear(0x20);
  usb_config_write(0x0, 3);
  ath79_usb_register("ohci-platform", -1, 0x1b000000, 0x1000, 3, &ath79_ohci_pdata, sizeof(ath79_ohci_pdata));
}

// Host reset release, then PHY: set `host_reset`, release 0x20 and 0x10.
void release_phy(u32 host_reset) {
  ath79_device_reset_set(host_reset);
  mdelay(10);
  ath79_device_reset_clear(0x20);
  mdelay(10);
  ath79_device_reset_clear(0x10);
  mdelay(10);
}

void ar934x_usb_reset() {
  ath79_device_reset_set(0x8);
  mdelay(1);
  ath79_device_reset_clear(0x10);
  mdelay(1);
  ath79_device_reset_clear(0x800);
  mdelay(1);
  ath79_device_reset_clear(0x20);
  mdelay(1);
}

}  // namespace

platform_device *ath79_usb_register(const char *name, int id, unsigned long base, unsigned long size, int irq,
                                    const void *data, size_t data_size) {
  resource res[2] = {
      {base, base + size - 1, nullptr, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr},
      {static_cast<unsigned long>(irq), static_cast<unsigned long>(irq), nullptr, IORESOURCE_IRQ, 0, nullptr,
       nullptr, nullptr},
  };
  platform_device_info info = {nullptr, nullptr, name, id, res, 2, data, data_size, 0, nullptr};
  platform_device *pdev = platform_device_register_full(&info);
  if (IS_ERR(pdev)) {
    pr_err("ath79: unable to register USB at %08lx, err=%d\n", base, PTR_ERR<int>(pdev));
    return pdev;
  }
  pdev->dev.dma_mask = &ath79_usb_dmamask;
  pdev->dev.coherent_dma_mask = 0xffffffff;
  return pdev;
}

int ar934x_usb_reset_notifier(platform_device *pdev) {
  if (pdev->id != -1)
    return -1;
  enable_tx_tx_idp_violation_fix(0x18116c94);
  _dev_info(&pdev->dev, "TX-TX IDP fix enabled\n");
  return 0;
}

int qca955x_usb_reset_notifier(platform_device *pdev) {
  unsigned long reg;
  switch (pdev->id) {
    case 0:
      reg = 0x18116d94;
      break;
    case 1:
      reg = 0x18116e54;
      break;
    default:
      return pdev->id;
  }
  enable_tx_tx_idp_violation_fix(reg);
  _dev_info(&pdev->dev, "TX-TX IDP fix enabled\n");
  return 0;
}

__init void ath79_register_usb() {
  if (soc_is_ar71xx()) {
    ath79_usb_setup_ar71xx();
  } else if (soc_is_ar7240()) {
    ath79_usb_setup_ar7240();
  } else if (soc_is_ar7241() || soc_is_ar7242()) {
    release_phy(0x8);
    ath79_usb_register("ehci-platform", -1, 0x1b000000, 0x1000, 3, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
  } else if (soc_is_ar913x()) {
    release_phy(0x400);
    ath79_ehci_pdata_v2.flags &= ~0x00c0;
    ath79_usb_register("ehci-platform", -1, 0x1b000000, 0x1000, 3, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
  } else if (soc_is_ar933x()) {
    release_phy(0x8);
    ar9xxx_ci_usb_setup(-1, 3);
  } else if (soc_is_ar934x()) {
    ar934x_usb_reset();
    if (ath79_soc_rev > 2)
      ath79_ehci_pdata_v2.reset_notifier = ar934x_usb_reset_notifier;
    ar9xxx_ci_usb_setup(-1, 3);
  } else if (soc_is_qca953x()) {
    ar934x_usb_reset();
    ath79_usb_register("ehci-platform", -1, 0x1b000000, 0x200, 3, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
  } else if (soc_is_qca955x()) {
    ath79_ehci_pdata_v2.reset_notifier = qca955x_usb_reset_notifier;
    ar9xxx_ci_usb_setup(0, 48);
    ath79_usb_register("ehci-platform", 1, 0x1b400000, 0x1000, 49, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
  } else if (soc_is_qca956x()) {
    ath79_usb_register("ehci-platform", 0, 0x1b000000, 0x200, 48, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
    ath79_usb_register("ehci-platform", 1, 0x1b400000, 0x200, 49, &ath79_ehci_pdata_v2,
                       sizeof(ath79_ehci_pdata_v2));
  } else {
    BUG();
  }
}

}  // namespace zavik
