// "ar71xx-pci": the AR71xx PCI host controller. A configuration cycle is an
// address, a command with byte enables and a data word written to the
// controller's register window; its error registers say whether any device
// answered. The controller's interrupt is demultiplexed into one interrupt
// per slot (40-42) and one for the controller core (44).
#include <asm/irq_cpu.h>
#include <asm/mach-ath79/ath79.h>
#include <asm/mach-ath79/ath79_io.h>
#include <asm/mach-ath79/pci-ctrl-io.h>
#include <asm/mach-ath79/pci-ctrl.h>
#include <zavik/bug.h>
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

namespace zavik {

namespace {

// Registers of the "cfg_base" window.
constexpr u32 AR71XX_PCI_REG_CRP_AD_CBE = 0x00;  // local access: address, command, byte enables
constexpr u32 AR71XX_PCI_REG_CRP_WRDATA = 0x04;  // local access: write data
constexpr u32 AR71XX_PCI_REG_CFG_AD = 0x0c;      // configuration cycle address
constexpr u32 AR71XX_PCI_REG_CFG_CBE = 0x10;     // command and byte enables; writing starts the cycle
constexpr u32 AR71XX_PCI_REG_CFG_WRDATA = 0x14;
constexpr u32 AR71XX_PCI_REG_CFG_RDDATA = 0x18;
constexpr u32 AR71XX_PCI_REG_PCI_ERR = 0x1c;      // bits 1..0, write them back to clear
constexpr u32 AR71XX_PCI_REG_AHB_ERR = 0x24;      // bit 0, write 1 to clear

constexpr u32 AR71XX_PCI_PCI_ERR_MASK = 0x3;
constexpr u32 AR71XX_PCI_AHB_ERR_MASK = 0x1;

constexpr u32 AR71XX_PCI_CFG_CMD_READ = 0xa;
constexpr u32 AR71XX_PCI_CFG_CMD_WRITE = 0xb;
constexpr u32 AR71XX_PCI_CRP_CMD_WRITE = 0x00010000;
constexpr unsigned AR71XX_PCI_CFG_BE_SHIFT = 4;
constexpr unsigned AR71XX_PCI_CRP_BE_SHIFT = 20;

// Reset-block registers of the controller's interrupt, and their bits.
constexpr u32 AR71XX_RESET_REG_PCI_INT_STATUS = 0x18;
constexpr u32 AR71XX_RESET_REG_PCI_INT_ENABLE = 0x1c;
constexpr u32 AR71XX_PCI_INT_DEV0 = 1u << 0;
constexpr u32 AR71XX_PCI_INT_DEV1 = 1u << 1;
constexpr u32 AR71XX_PCI_INT_DEV2 = 1u << 2;
constexpr u32 AR71XX_PCI_INT_CORE = 1u << 4;

// SoC resets of the PCI bus and the PCI core.
constexpr u32 AR71XX_RESET_PCI_BUS = 1u << 0;
constexpr u32 AR71XX_RESET_PCI_CORE = 1u << 1;

// For the Command register: memory space, bus master, memory write and invalidate, parity error
// response, SERR enable, fast back-to-back.
constexpr u32 AR71XX_PCI_LOCAL_COMMAND = 0x356;

// Active-low byte enables by size & 3 and where & 3; 0xf marks a combination
// the configuration accessors never pass (they refuse misaligned offsets).
constexpr u8 AR71XX_PCI_BE_INVALID = 0xf;
constexpr u8 ar71xx_pci_ble_table[4][4] = {
    {0x0, 0xf, 0xf, 0xf},  // size 4
    {0xe, 0xd, 0xb, 0x7},  // size 1
    {0xc, 0xf, 0x3, 0xf},  // size 2
    {0xf, 0xf, 0xf, 0xf},  // size 3
};

constexpr u32 ar71xx_pci_read_mask[8] = {0, 0xff, 0xffff, 0, 0xffffffff, 0xffffffff, 0, 0};

u32 ar71xx_pci_get_ble(int where, int size) {
  u8 t = ar71xx_pci_ble_table[size & 3][where & 3];
  BUG_ON(t == AR71XX_PCI_BE_INVALID);
  return t;
}

u32 ar71xx_pci_bus_addr(const pci_bus *bus, unsigned int devfn, int where) {
  u32 reg = static_cast<u32>(where) & ~3u;
  if (bus->number == 0)  // type 0: the slot's address line selects the device
    return (1u << PCI_SLOT(devfn)) | (PCI_FUNC(devfn) << 8) | reg;
  return (static_cast<u32>(bus->number) << 16) | (PCI_SLOT(devfn) << 11) | (PCI_FUNC(devfn) << 8) | reg | 1;
}

ar71xx_pci_controller *pci_bus_to_ar71xx_controller(const pci_bus *bus) {
  return container_of(static_cast<pci_controller *>(bus->sysdata), ar71xx_pci_controller, pci_ctrl);
}

// Clears the error bits a cycle left; true when it raised any. An empty slot
// raises one on every probe, so this prints nothing.
bool ar71xx_pci_check_error(ar71xx_pci_controller *apc) {
  u32 pci_err = pci_ctrl_rr(apc->cfg_base, AR71XX_PCI_REG_PCI_ERR) & AR71XX_PCI_PCI_ERR_MASK;
  if (pci_err)
    pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_PCI_ERR, pci_err);
  u32 ahb_err = pci_ctrl_rr(apc->cfg_base, AR71XX_PCI_REG_AHB_ERR) & AR71XX_PCI_AHB_ERR_MASK;
  if (ahb_err)
    pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_AHB_ERR, ahb_err);
  return pci_err || ahb_err;
}

// A write to the controller's own configuration header.
void ar71xx_pci_local_write(ar71xx_pci_controller *apc, int where, int size, u32 value) {
  u32 shift = 8 * (static_cast<u32>(where) & 3);
  u32 ad_cbe = AR71XX_PCI_CRP_CMD_WRITE | (static_cast<u32>(where) & ~3u) |
               (ar71xx_pci_get_ble(where, size) << AR71XX_PCI_CRP_BE_SHIFT);
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CRP_AD_CBE, ad_cbe);
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CRP_WRDATA, value << shift);
}

ar71xx_pci_controller *irq_data_to_ar71xx(irq_data *d) {
  return static_cast<ar71xx_pci_controller *>(irq_data_get_irq_chip_data(d));
}

const irq_chip ar71xx_pci_irq_chip = {
    .name = "AR71XX PCI",
    .irq_mask = ar71xx_pci_irq_mask,
    .irq_mask_ack = ar71xx_pci_irq_mask,
    .irq_unmask = ar71xx_pci_irq_unmask,
};

void ar71xx_pci_irq_init(ar71xx_pci_controller *apc) {
  ath79_reset_wr(AR71XX_RESET_REG_PCI_INT_ENABLE, 0);
  ath79_reset_wr(AR71XX_RESET_REG_PCI_INT_STATUS, 0);
  apc->irq_base = AR71XX_PCI_IRQ_BASE;
  for (int i = apc->irq_base; i < apc->irq_base + AR71XX_PCI_IRQ_COUNT; i++) {
    irq_set_chip_and_handler(static_cast<unsigned>(i), &ar71xx_pci_irq_chip, handle_level_irq);
    irq_set_chip_data(static_cast<unsigned>(i), apc);
  }
  irq_set_chained_handler_and_data(static_cast<unsigned>(apc->irq), ar71xx_pci_irq_handler, apc);
}

void ar71xx_pci_reset() {
  ath79_device_reset_set(AR71XX_RESET_PCI_BUS | AR71XX_RESET_PCI_CORE);
  mdelay(100);
  ath79_device_reset_clear(AR71XX_RESET_PCI_BUS | AR71XX_RESET_PCI_CORE);
  mdelay(100);
  ath79_ddr_set_pci_windows();
  mdelay(100);
}

// A copy of the platform window as the controller's window below it.
void ar71xx_pci_window(resource *win, const char *name, resource *res) {
  win->name = name;
  win->flags = res->flags & IORESOURCE_TYPE_BITS;
  win->start = res->start;
  win->end = res->end;
  win->parent = res;
}

}  // namespace

int ar71xx_pci_read_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value) {
  ar71xx_pci_controller *apc = pci_bus_to_ar71xx_controller(bus);
  u32 ble = ar71xx_pci_get_ble(where, size);
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CFG_AD, ar71xx_pci_bus_addr(bus, devfn, where));
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CFG_CBE, (ble << AR71XX_PCI_CFG_BE_SHIFT) | AR71XX_PCI_CFG_CMD_READ);

  int ret = PCIBIOS_SUCCESSFUL;
  u32 data;
  if (ar71xx_pci_check_error(apc)) {
    data = ~0u;
    ret = PCIBIOS_DEVICE_NOT_FOUND;
  } else {
    data = pci_ctrl_rr(apc->cfg_base, AR71XX_PCI_REG_CFG_RDDATA);
  }
  *value = (data >> (8 * (static_cast<u32>(where) & 3))) & ar71xx_pci_read_mask[size & 7];
  return ret;
}

int ar71xx_pci_write_config(pci_bus *bus, unsigned int devfn, int where, int size, u32 value) {
  ar71xx_pci_controller *apc = pci_bus_to_ar71xx_controller(bus);
  u32 ble = ar71xx_pci_get_ble(where, size);
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CFG_AD, ar71xx_pci_bus_addr(bus, devfn, where));
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CFG_CBE, (ble << AR71XX_PCI_CFG_BE_SHIFT) | AR71XX_PCI_CFG_CMD_WRITE);
  if (ar71xx_pci_check_error(apc))
    return PCIBIOS_DEVICE_NOT_FOUND;
  pci_ctrl_wr(apc->cfg_base, AR71XX_PCI_REG_CFG_WRDATA, value << (8 * (static_cast<u32>(where) & 3)));
  return PCIBIOS_SUCCESSFUL;
}

pci_ops ar71xx_pci_ops = {
    .read = ar71xx_pci_read_config,
    .write = ar71xx_pci_write_config,
};

// One interrupt per call, the lowest slot first; the next is taken when the
// line asserts again. Number irq_base + 3 has no source.
void ar71xx_pci_irq_handler(irq_desc *desc) {
  auto *apc = static_cast<ar71xx_pci_controller *>(irq_desc_get_handler_data(desc));
  u32 pending = ath79_reset_rr(AR71XX_RESET_REG_PCI_INT_STATUS) & ath79_reset_rr(AR71XX_RESET_REG_PCI_INT_ENABLE);
  unsigned base = static_cast<unsigned>(apc->irq_base);
  if (pending & AR71XX_PCI_INT_DEV0)
    (void)generic_handle_irq(base + 0);
  else if (pending & AR71XX_PCI_INT_DEV1)
    (void)generic_handle_irq(base + 1);
  else if (pending & AR71XX_PCI_INT_DEV2)
    (void)generic_handle_irq(base + 2);
  else if (pending & AR71XX_PCI_INT_CORE)
    (void)generic_handle_irq(base + 4);
  else
    spurious_interrupt();
}

// The enable register is read back by ath79_reset_wr, so the change has
// reached the controller on return.
void ar71xx_pci_irq_unmask(irq_data *d) {
  ar71xx_pci_controller *apc = irq_data_to_ar71xx(d);
  u32 bit = 1u << (static_cast<int>(d->irq) - apc->irq_base);
  ath79_reset_wr(AR71XX_RESET_REG_PCI_INT_ENABLE, ath79_reset_rr(AR71XX_RESET_REG_PCI_INT_ENABLE) | bit);
}

void ar71xx_pci_irq_mask(irq_data *d) {
  ar71xx_pci_controller *apc = irq_data_to_ar71xx(d);
  u32 bit = 1u << (static_cast<int>(d->irq) - apc->irq_base);
  ath79_reset_wr(AR71XX_RESET_REG_PCI_INT_ENABLE, ath79_reset_rr(AR71XX_RESET_REG_PCI_INT_ENABLE) & ~bit);
}

int ar71xx_pci_probe(platform_device *pdev) {
  auto *apc = static_cast<ar71xx_pci_controller *>(devm_kzalloc(&pdev->dev, sizeof(ar71xx_pci_controller), GFP_KERNEL));
  if (!apc)
    return -ENOMEM;

  resource *res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "cfg_base");
  apc->cfg_base = devm_ioremap_resource(&pdev->dev, res);
  if (IS_ERR(apc->cfg_base))
    return PTR_ERR<int>(apc->cfg_base);

  apc->irq = platform_get_irq(pdev, 0);
  if (apc->irq < 0)
    return -EINVAL;

  res = platform_get_resource_byname(pdev, IORESOURCE_IO, "io_base");
  if (!res)
    return -EINVAL;
  ar71xx_pci_window(&apc->io_res, "PCI IO space", res);

  res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "mem_base");
  if (!res)
    return -EINVAL;
  ar71xx_pci_window(&apc->mem_res, "PCI memory space", res);

  ar71xx_pci_reset();
  ar71xx_pci_local_write(apc, PCI_COMMAND, 4, AR71XX_PCI_LOCAL_COMMAND);
  // Errors left over from the reset would fail the first cycle.
  (void)ar71xx_pci_check_error(apc);
  ar71xx_pci_irq_init(apc);

  apc->pci_ctrl.pci_ops = &ar71xx_pci_ops;
  apc->pci_ctrl.mem_resource = &apc->mem_res;
  apc->pci_ctrl.io_resource = &apc->io_res;
  register_pci_controller(&apc->pci_ctrl);
  return 0;
}

namespace {

// The controller stays registered for good, so its record must not be freed
// by an unbind: the driver has no remove and offers no bind files.
platform_driver ar71xx_pci_driver = {
    .probe = ar71xx_pci_probe,
    .driver = {.name = "ar71xx-pci", .suppress_bind_attrs = true},
};

}  // namespace

int __init ar71xx_pci_init() { return platform_driver_register(&ar71xx_pci_driver); }
postcore_initcall(ar71xx_pci_init);

}  // namespace zavik
