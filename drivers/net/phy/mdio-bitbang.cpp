// Clause-22 and clause-45 management frames made from three line primitives
// (clock, data direction, data). Each transaction runs with local interrupts
// masked so that no handler stretches the bit timing.
#include <zavik/delay.h>
#include <zavik/irqflags.h>
#include <zavik/module.h>
#include <zavik/mdio-bitbang.h>
#include <zavik/phy.h>

namespace zavik {

namespace {

constexpr unsigned MDIO_READ = 2;
constexpr unsigned MDIO_WRITE = 1;
constexpr unsigned MDIO_C45 = 1u << 15;
constexpr unsigned MDIO_C45_ADDR = MDIO_C45 | 0;
constexpr unsigned MDIO_C45_READ = MDIO_C45 | 3;
constexpr unsigned MDIO_C45_WRITE = MDIO_C45 | 1;

// Half-periods: 250 ns around each rising edge when sending; when receiving
// the PHY gets 350 ns after the edge before the line is sampled.
constexpr unsigned MDIO_DELAY = 250;
constexpr unsigned MDIO_READ_DELAY = 350;

void mdiobb_send_bit(mdiobb_ctrl *ctrl, int val) {
  const mdiobb_ops *ops = ctrl->ops;
  ops->set_mdio_data(ctrl, val);
  ndelay(MDIO_DELAY);
  ops->set_mdc(ctrl, 1);
  ndelay(MDIO_DELAY);
  ops->set_mdc(ctrl, 0);
}

int mdiobb_get_bit(mdiobb_ctrl *ctrl) {
  const mdiobb_ops *ops = ctrl->ops;
  ndelay(MDIO_DELAY);
  ops->set_mdc(ctrl, 1);
  ndelay(MDIO_READ_DELAY);
  ops->set_mdc(ctrl, 0);
  return ops->get_mdio_data(ctrl);
}

void mdiobb_send_num(mdiobb_ctrl *ctrl, u16 val, int bits) {
  for (int i = bits - 1; i >= 0; i--)
    mdiobb_send_bit(ctrl, (val >> i) & 1);
}

u16 mdiobb_get_num(mdiobb_ctrl *ctrl, int bits) {
  u16 ret = 0;
  for (int i = bits - 1; i >= 0; i--) {
    ret = static_cast<u16>(ret << 1);
    ret = static_cast<u16>(ret | mdiobb_get_bit(ctrl));
  }
  return ret;
}

void mdiobb_cmd(mdiobb_ctrl *ctrl, unsigned op, u8 phy, u8 reg) {
  const mdiobb_ops *ops = ctrl->ops;
  ops->set_mdio_dir(ctrl, 1);

  // A preamble of 32 ones lets every PHY find the frame start.
  for (int i = 0; i < 32; i++)
    mdiobb_send_bit(ctrl, 1);

  // Start: 01 for clause 22, 00 for clause 45.
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_bit(ctrl, (op & MDIO_C45) ? 0 : 1);
  mdiobb_send_bit(ctrl, (op >> 1) & 1);
  mdiobb_send_bit(ctrl, (op >> 0) & 1);

  mdiobb_send_num(ctrl, phy, 5);
  mdiobb_send_num(ctrl, reg, 5);
}

// The clause-45 address frame; returns the MMD for the frame that follows.
u8 mdiobb_cmd_addr(mdiobb_ctrl *ctrl, int phy, u32 addr) {
  unsigned dev_addr = (addr >> 16) & 0x1f;
  unsigned reg = addr & 0xffff;
  mdiobb_cmd(ctrl, MDIO_C45_ADDR, static_cast<u8>(phy), static_cast<u8>(dev_addr));

  mdiobb_send_bit(ctrl, 1);
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_num(ctrl, static_cast<u16>(reg), 16);

  ctrl->ops->set_mdio_dir(ctrl, 0);
  (void)mdiobb_get_bit(ctrl);
  return static_cast<u8>(dev_addr);
}

}  // namespace

int mdiobb_read(mii_bus *bus, int phy, int reg) {
  auto *ctrl = static_cast<mdiobb_ctrl *>(bus->priv);
  irq_save_guard guard;

  if (static_cast<u32>(reg) & MII_ADDR_C45) {
    u8 dev = mdiobb_cmd_addr(ctrl, phy, static_cast<u32>(reg));
    mdiobb_cmd(ctrl, MDIO_C45_READ, static_cast<u8>(phy), dev);
  } else {
    mdiobb_cmd(ctrl, MDIO_READ, static_cast<u8>(phy), static_cast<u8>(reg & 0x1f));
  }

  ctrl->ops->set_mdio_dir(ctrl, 0);
  // The turnaround: a PHY that fails to drive it low is read anyway.
  (void)mdiobb_get_bit(ctrl);
  u16 ret = mdiobb_get_num(ctrl, 16);
  (void)mdiobb_get_bit(ctrl);
  return ret;
}

int mdiobb_write(mii_bus *bus, int phy, int reg, u16 val) {
  auto *ctrl = static_cast<mdiobb_ctrl *>(bus->priv);
  irq_save_guard guard;

  if (static_cast<u32>(reg) & MII_ADDR_C45) {
    u8 dev = mdiobb_cmd_addr(ctrl, phy, static_cast<u32>(reg));
    mdiobb_cmd(ctrl, MDIO_C45_WRITE, static_cast<u8>(phy), dev);
  } else {
    mdiobb_cmd(ctrl, MDIO_WRITE, static_cast<u8>(phy), static_cast<u8>(reg & 0x1f));
  }

  mdiobb_send_bit(ctrl, 1);
  mdiobb_send_bit(ctrl, 0);
  mdiobb_send_num(ctrl, val, 16);

  ctrl->ops->set_mdio_dir(ctrl, 0);
  (void)mdiobb_get_bit(ctrl);
  return 0;
}

int mdiobb_reset(mii_bus *bus) {
  auto *ctrl = static_cast<mdiobb_ctrl *>(bus->priv);
  if (ctrl->reset)
    (void)ctrl->reset(bus);
  return 0;
}

mii_bus *alloc_mdio_bitbang(mdiobb_ctrl *ctrl) {
  mii_bus *bus = mdiobus_alloc();
  if (!bus)
    return nullptr;
  (void)try_module_get(ctrl->ops->owner);
  bus->read = mdiobb_read;
  bus->write = mdiobb_write;
  bus->reset = mdiobb_reset;
  bus->priv = ctrl;
  return bus;
}

void free_mdio_bitbang(mii_bus *bus) {
  auto *ctrl = static_cast<mdiobb_ctrl *>(bus->priv);
  module_put(ctrl->ops->owner);
  mdiobus_free(bus);
}

}  // namespace zavik
