// "ar724x-pci": a PCIe root complex of the AR724x and later SoCs. Its link
// leads to one device whose configuration space is mapped into memory, so a
// cycle is a plain 32-bit load or store; the root complex's own header and
// its control registers are two more windows. The device's legacy interrupt
// becomes one interrupt per root complex (40 plus the platform id).
#include <asm/irq_cpu.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/ath79_io.h>
#include <asm/mach-ath79/pci-ctrl-io.h>
#include <asm/mach-ath79/pci-ctrl.h>
#include <zavik/delay.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/io.h>
#include <zavik/irq.h>
#include <zavik/irqdesc.h>
#include <zavik/kernel.h>
#include <zavik/pci_regs.h>
#include <zavik/platform_device.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Control registers ("ctrl_base").
constexpr u32 AR724X_PCI_REG_APP = 0x00;         // application control
constexpr u32 AR724X_PCI_REG_RESET = 0x18;       // reset and link status
constexpr u32 AR724X_PCI_REG_INT_STATUS = 0x4c;
constexpr u32 AR724X_PCI_REG_INT_MASK = 0x50;

constexpr u32 AR724X_PCI_APP_LTSSM_ENABLE = 1u << 0;  // start link training
constexpr u32 AR724X_PCI_RESET_LINK_UP = 1u << 0;
constexpr u32 AR724X_PCI_INT_DEV0 = 1u << 14;         // the device's legacy interrupt

// SoC reset bits of the PCIe controller (in the second reset register for
// the second root complex of QCA9556/QCA9558).
constexpr u32 AR724X_RESET_PCIE = 1u << 6;
constexpr u32 AR724X_RESET_PCIE_PHY = 1u << 7;

// The PLL block's PCIe configuration register and its bits.
constexpr u32 AR724X_PLL_REG_PCIE_CONFIG = 0x10;
constexpr u32 QCA955X_PLL_REG_PCIE_CONFIG = 0x0c;
constexpr u32 AR724X_PLL_PCIE_CONFIG_PPL_RESET = 1u << 25;
constexpr u32 AR724X_PLL_PCIE_CONFIG_PPL_BYPASS = 1u << 16;

// For the root complex's Command register: memory space, bus master, memory
// write and invalidate, parity error response, SERR enable, fast
// back-to-back.
constexpr u32 AR724X_PCI_CMD_INIT = 0x356;

constexpr u32 AR7240_BAR0_WRITE_VALUE = 0xffff;

ar724x_pci_controller *pci_bus_to_ar724x_controller(const pci_bus *bus) {
  return container_of(static_cast<pci_controller *>(bus->sysdata), ar724x_pci_controller, pci_controller);
}

ar724x_pci_controller *irq_data_to_ar724x(irq_data *d) {
  return static_cast<ar724x_pci_controller *>(irq_data_get_irq_chip_data(d));
}

bool ar724x_pci_check_link(ar724x_pci_controller *apc) {
  return pci_ctrl_rr(apc->ctrl_base, AR724X_PCI_REG_RESET) & AR724X_PCI_RESET_LINK_UP;
}

void ar724x_pll_clear(u32 reg, u32 bits) { ath79_pll_wr(reg, ath79_pll_rr(reg) & ~bits); }

// Whether the root complex is still held in reset by the SoC.
bool ar724x_pci_in_reset() {
  if (ath79_device_reset_get(AR724X_RESET_PCIE) & AR724X_RESET_PCIE)
    return true;
  return soc_is_qca955x() && (ath79_reset_rr(QCA955X_RESET_REG_RESET2) & AR724X_RESET_PCIE);
}

const irq_chip ar724x_pci_irq_chip = {
    .name = "AR724X PCI ",
    .irq_mask = ar724x_pci_irq_mask,
    .irq_mask_ack = ar724x_pci_irq_mask,
    .irq_unmask = ar724x_pci_irq_unmask,
};

void ar724x_pci_irq_init(ar724x_pci_controller *apc, int id) {
  pci_ctrl_wr(apc->ctrl_base, AR724X_PCI_REG_INT_MASK, 0);
  pci_ctrl_wr(apc->ctrl_base, AR724X_PCI_REG_INT_STATUS, 0);
  apc->irq_base = AR724X_PCI_IRQ_BASE + (id < 0 ? 0 : id);
  auto irq = static_cast<unsigned>(apc->irq_base);
  irq_set_chip_and_handler(irq, &ar724x_pci_irq_chip, handle_level_irq);
  irq_set_chip_data(irq, apc);
  irq_set_chained_handler_and_data(static_cast<unsigned>(apc->irq), ar724x_pci_irq_handler, apc);
}

// A copy of the platform window as the controller's window below it.
void ar724x_pci_window(resource *win, const char *name, resource *res) {
  win->name = name;
  win->flags = res->flags & IORESOURCE_TYPE_BITS;
  win->start = res->start;
  win->end = res->end;
  win->parent = res;
}

}  // namespace

int ar724x_pci_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  ar724x_pci_controller *apc = pci_bus_to_ar724x_controller(bus);
  // Only device 0 sits behind the link.
  if (!apc->link_up || devfn)
    return PCIBIOS_DEVICE_NOT_FOUND;

  u32 data = pci_ctrl_rr(apc->devcfg_base, static_cast<u32>(where) & ~3u);
  switch (size) {
    case 1:
      if (where & 1)
        data >>= 8;
      if (where & 2)
        data >>= 16;
      data &= 0xff;
      break;
    case 2:
      if (where & 2)
        data >>= 16;
      data &= 0xffff;
      break;
    case 4:
      if (where == PCI_BASE_ADDRESS_0 && apc->bar0_is_cached)
        data = apc->bar0_value;
      break;
    default:
      return PCIBIOS_BAD_REGISTER_NUMBER;
  }
  *value = data;
  return PCIBIOS_SUCCESSFUL;
}

// Sub-word writes read the word first; the configuration lock keeps the
// read-modify-write whole.
int ar724x_pci_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  ar724x_pci_controller *apc = pci_bus_to_ar724x_controller(bus);
  if (!apc->link_up || devfn)
    return PCIBIOS_DEVICE_NOT_FOUND;

  // The AR7240 fails to work with a real address in BAR0: the device keeps
  // 0xffff there while reads return the value written. All ones goes through
  // so that sizing sees the device's answer.
  if (soc_is_ar7240() && where == PCI_BASE_ADDRESS_0 && size == 4) {
    if (value != 0xffffffff) {
      apc->bar0_is_cached = true;
      apc->bar0_value = value;
      value = AR7240_BAR0_WRITE_VALUE;
    } else {
      apc->bar0_is_cached = false;
    }
  }

  u32 reg = static_cast<u32>(where) & ~3u;
  u32 data = pci_ctrl_rr(apc->devcfg_base, reg);
  switch (size) {
    case 1: {
      u32 s = 8 * (static_cast<u32>(where) & 3);
      data = (data & ~(0xffu << s)) | ((value & 0xff) << s);
      break;
    }
    case 2: {
      u32 s = 8 * (static_cast<u32>(where) & 2);
      data = (data & ~(0xffffu << s)) | ((value & 0xffff) << s);
      break;
    }
    case 4:
      data = value;
      break;
    default:
      return PCIBIOS_BAD_REGISTER_NUMBER;
  }
  pci_ctrl_wr(apc->devcfg_base, reg, data);
  (void)pci_ctrl_rr(apc->devcfg_base, reg);  // the write has completed
  return PCIBIOS_SUCCESSFUL;
}

pci_ops ar724x_pci_ops = {
    .read = ar724x_pci_read,
    .write = ar724x_pci_write,
};

// Starts link training and waits for the link: at most 100 ms; the caller
// samples the link afterwards.
void ar724x_pci_train_link(ar724x_pci_controller *apc) {
  pci_ctrl_wr(apc->ctrl_base, AR724X_PCI_REG_APP,
              pci_ctrl_rr(apc->ctrl_base, AR724X_PCI_REG_APP) | AR724X_PCI_APP_LTSSM_ENABLE);
  for (int round = 0; round < 10; round++) {
    mdelay(10);
    if (round < 9 && ar724x_pci_check_link(apc))
      break;
  }
}

void ar724x_pci_hw_init(ar724x_pci_controller *apc) {
  if (soc_is_qca955x()) {
    ath79_device_reset_clear(AR724X_RESET_PCIE);
    mdelay(10);
    ath79_device_reset_clear(AR724X_RESET_PCIE_PHY);
    mdelay(10);
    ath79_device_reset2_clear(AR724X_RESET_PCIE);
    mdelay(10);
    ath79_device_reset2_clear(AR724X_RESET_PCIE_PHY);
    mdelay(10);
    ar724x_pll_clear(QCA955X_PLL_REG_PCIE_CONFIG, AR724X_PLL_PCIE_CONFIG_PPL_BYPASS);
  } else {
    ath79_device_reset_clear(AR724X_RESET_PCIE);
    ath79_device_reset_clear(AR724X_RESET_PCIE_PHY);
    ar724x_pll_clear(AR724X_PLL_REG_PCIE_CONFIG, AR724X_PLL_PCIE_CONFIG_PPL_RESET);
    ar724x_pll_clear(AR724X_PLL_REG_PCIE_CONFIG, AR724X_PLL_PCIE_CONFIG_PPL_BYPASS);
  }

  ar724x_pci_train_link(apc);
}

void ar724x_pci_irq_handler(irq_desc *desc) {
  auto *apc = static_cast<ar724x_pci_controller *>(irq_desc_get_handler_data(desc));
  u32 pending = pci_ctrl_rr(apc->ctrl_base, AR724X_PCI_REG_INT_STATUS) &
                pci_ctrl_rr(apc->ctrl_base, AR724X_PCI_REG_INT_MASK);
  if (pending & AR724X_PCI_INT_DEV0)
    (void)generic_handle_irq(static_cast<unsigned>(apc->irq_base));
  else
    spurious_interrupt();
}

void ar724x_pci_irq_unmask(irq_data *d) {
  ar724x_pci_controller *apc = irq_data_to_ar724x(d);
  if (static_cast<int>(d->irq) != apc->irq_base)
    return;
  void __iomem *base = apc->ctrl_base;
  pci_ctrl_wr(base, AR724X_PCI_REG_INT_MASK, pci_ctrl_rr(base, AR724X_PCI_REG_INT_MASK) | AR724X_PCI_INT_DEV0);
  (void)pci_ctrl_rr(base, AR724X_PCI_REG_INT_MASK);
}

// Masking also acknowledges the pending interrupt in the status register.
void ar724x_pci_irq_mask(irq_data *d) {
  ar724x_pci_controller *apc = irq_data_to_ar724x(d);
  if (static_cast<int>(d->irq) != apc->irq_base)
    return;
  void __iomem *base = apc->ctrl_base;
  pci_ctrl_wr(base, AR724X_PCI_REG_INT_MASK, pci_ctrl_rr(base, AR724X_PCI_REG_INT_MASK) & ~AR724X_PCI_INT_DEV0);
  (void)pci_ctrl_rr(base, AR724X_PCI_REG_INT_MASK);
  pci_ctrl_wr(base, AR724X_PCI_REG_INT_STATUS,
              pci_ctrl_rr(base, AR724X_PCI_REG_INT_STATUS) | AR724X_PCI_INT_DEV0);
  (void)pci_ctrl_rr(base, AR724X_PCI_REG_INT_STATUS);
}

int ar724x_pci_probe(platform_device *pdev) {
  device *dev = &pdev->dev;
  auto *apc = static_cast<ar724x_pci_controller *>(devm_kzalloc(dev, sizeof(ar724x_pci_controller), GFP_KERNEL));
  if (!apc)
    return -ENOMEM;

  apc->ctrl_base = devm_ioremap_resource(dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "ctrl_base"));
  if (IS_ERR(apc->ctrl_base))
    return PTR_ERR<int>(apc->ctrl_base);
  apc->devcfg_base = devm_ioremap_resource(dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "cfg_base"));
  if (IS_ERR(apc->devcfg_base))
    return PTR_ERR<int>(apc->devcfg_base);
  apc->crp_base = devm_ioremap_resource(dev, platform_get_resource_byname(pdev, IORESOURCE_MEM, "crp_base"));
  if (IS_ERR(apc->crp_base))
    return PTR_ERR<int>(apc->crp_base);

  apc->irq = platform_get_irq(pdev, 0);
  if (apc->irq < 0)
    return -EINVAL;

  resource *res = platform_get_resource_byname(pdev, IORESOURCE_IO, "io_base");
  if (!res)
    return -EINVAL;
  ar724x_pci_window(&apc->io_res, "PCI IO space", res);
  res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "mem_base");
  if (!res)
    return -EINVAL;
  ar724x_pci_window(&apc->mem_res, "PCI memory space", res);
  apc->pci_controller.pci_ops = &ar724x_pci_ops;
  apc->pci_controller.io_resource = &apc->io_res;
  apc->pci_controller.mem_resource = &apc->mem_res;

  // A root complex the boot loader brought up keeps its trained link. On
  // QCA955x the first root complex's start-up releases both, so the second
  // comes here out of reset with training never started: it trains now.
  if (ar724x_pci_in_reset())
    ar724x_pci_hw_init(apc);
  else if (!ar724x_pci_check_link(apc) &&
           !(pci_ctrl_rr(apc->ctrl_base, AR724X_PCI_REG_APP) & AR724X_PCI_APP_LTSSM_ENABLE))
    ar724x_pci_train_link(apc);

  apc->link_up = ar724x_pci_check_link(apc);
  if (!apc->link_up)
    dev_warn(dev, "PCIe link is down\n");

  ar724x_pci_irq_init(apc, pdev->id);

  if (apc->link_up) {
    pci_ctrl_wr(apc->crp_base, PCI_COMMAND, AR724X_PCI_CMD_INIT);
    (void)pci_ctrl_rr(apc->crp_base, PCI_COMMAND);
  }

  register_pci_controller(&apc->pci_controller);
  return 0;
}

namespace {

// The controller stays registered for good, so its record must not be freed
// by an unbind: the driver has no remove and offers no bind files.
platform_driver ar724x_pci_driver = {
    .probe = ar724x_pci_probe,
    .driver = {.name = "ar724x-pci", .suppress_bind_attrs = true},
};

}  // namespace

int __init ar724x_pci_init() { return platform_driver_register(&ar724x_pci_driver); }
postcore_initcall(ar724x_pci_init);

}  // namespace zavik
