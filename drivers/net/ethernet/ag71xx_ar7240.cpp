// The SoC's built-in switch, wired to one of the MACs: its registers and port
// PHYs are reached through that MAC's MDIO controller. The MAC attaches to it
// instead of a PHY; the link it reports comes from polling the port PHYs.
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mii.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/switch.h>
#include <zavik/timer.h>

#include "ag71xx.h"

namespace zavik {

namespace {

// Drives the switch through layered register access: paged MDIO transfers make up 32-bit
// registers, and one of those registers in turn carries commands to the port PHYs. VLAN settings
// made through the switch framework collect in ar7240sw and reach the hardware when
// ar7240_hw_apply runs, while mirror settings are written at once. Init identifies the chip and
// registers the switch; start resets it, applies the settings and begins the link poll; stop ends
// the poll, and cleanup releases the state. Register traffic is serialised by reg_mutex, with
// double-underscore helpers for code that already holds it.
enum : u32 {
  REG_MASK_CTRL = 0x000,
  REG_OPMODE0 = 0x004,
  REG_OPMODE1 = 0x008,
  REG_MAC_ADDR0 = 0x020,
  REG_MAC_ADDR1 = 0x024,
  REG_FLOOD_MASK = 0x02c,
  REG_GLOBAL_CTRL = 0x030,
  REG_AR934X_QM_CTRL = 0x03c,
  REG_VTU = 0x040,
  REG_VTU_DATA = 0x044,
  REG_ATU_CTRL = 0x05c,
  REG_TAG_PRIORITY = 0x070,
  REG_SERVICE_TAG = 0x074,
  REG_CPU_PORT = 0x078,
  REG_MIB_FUNCTION0 = 0x080,
  REG_MDIO_CTRL = 0x098,
  REG_PORT_BASE = 0x100,
  REG_STATS_BASE = 0x20000,
};

constexpr u32 MASK_CTRL_RESET = 1u << 31;
constexpr u32 OPMODE0_MAC_GMII = 1u << 6, OPMODE0_PHY_MII = 1u << 10;
constexpr u32 OPMODE1_PHY4_MII = 1u << 28;
constexpr u32 MDIO_BUSY = 1u << 31, MDIO_MASTER = 1u << 30, MDIO_READ = 1u << 27;
constexpr u32 VTU_BUSY = 1u << 3, VTU_OP_FLUSH = 1, VTU_OP_LOAD = 2, VTU_VALID = 1u << 11;
constexpr u32 MIB_BUSY = 1u << 17, MIB_CAPTURE = 3u << 24, MIB_EN = 1u << 30;
constexpr u32 CPU_PORT_EN = 1u << 8, MIRROR_SHIFT = 4, MIRROR_MASK = 0xfu << MIRROR_SHIFT;
constexpr u32 PORT_CTRL_MIRROR_TX = 1u << 16, PORT_CTRL_MIRROR_RX = 1u << 17;
constexpr u32 PORT_STATUS_SPEED = 3, PORT_STATUS_TXFLOW = 1u << 4, PORT_STATUS_RXFLOW = 1u << 5,
              PORT_STATUS_DUPLEX = 1u << 6, PORT_STATUS_LINK_UP = 1u << 8, PORT_STATUS_LINK_AUTO = 1u << 9;
constexpr u32 STATS_RXGOODBYTE = 0x3c, STATS_TXBYTE = 0x84;

constexpr int NUM_PHYS = 5;
constexpr int MAX_PORTS = 6;
constexpr int NUM_VLANS = 16;
constexpr int CPU_PORT = 0;
constexpr unsigned long LINK_POLL = 50;  // ticks between link polls

// Port p's block starts at 0x100 * (p + 1), so port 0 begins at 0x100 and port 2 has its status at
// 0x300 and its control word at 0x304. The statistics blocks are spaced the same way but without
// the extra one.
inline u32 reg_port_status(int p) { return REG_PORT_BASE * (p + 1); }
inline u32 reg_port_ctrl(int p) { return REG_PORT_BASE * (p + 1) + 4; }
inline u32 reg_port_vlan(int p) { return REG_PORT_BASE * (p + 1) + 8; }
inline u32 reg_port_vlan2(int p) { return REG_PORT_BASE * (p + 1) + 12; }

DEFINE_MUTEX(reg_mutex);  // every built-in switch's register access

}  // namespace

// State of one switch, allocated by init and owned through ag->phy_priv. The VLAN fields are a
// software copy that survives a chip reset, which is why ar7240_hw_apply can rebuild the hardware
// from them. swdev is embedded because sw_of recovers the outer object from its address.
struct ar7240sw {
  mii_bus *mii_bus;
  ag71xx_switch_platform_data *swdata;
  switch_dev swdev;
  int num_ports;
  u8 ver;
  bool vlan;
  // Slot j of vlan_id and slot j of vlan_table describe the same VLAN: its ID and its member
  // ports, one bit per port.
  u16 vlan_id[NUM_VLANS];
  u8 vlan_table[NUM_VLANS];
  // One bit per port, shared by all VLANs: a port is either tagged everywhere or untagged
  // everywhere.
  u8 vlan_tagged;
  // Holds a slot number into vlan_id, not the VLAN ID itself.
  u16 pvid[MAX_PORTS];
  u32 rx_good_bytes[MAX_PORTS], tx_bytes[MAX_PORTS];
};

namespace {

ar7240sw *sw_of(switch_dev *dev) { return container_of(dev, ar7240sw, swdev); }
ag71xx_mdio *mdio_of(mii_bus *bus) { return static_cast<ag71xx_mdio *>(bus->priv); }
bool is_ar934x(const ar7240sw *as) { return as->ver == 2; }

// The register window: the page goes to address 31, register 16; the word
// then sits at address 0x10 | bits 6-8, as a low and a high half.
u32 __ar7240sw_reg_read(mii_bus *bus, u32 reg) {
  ag71xx_mdio *am = mdio_of(bus);
  // Register 0x104, for example, is page 0, address 0x14, with its low half in register 2 and its
  // high half in register 3.
  u16 phy_addr = 0x10 | ((reg >> 6) & 7);
  u16 phy_reg = (reg >> 1) & 0x1e;
  // The page select and both half accesses must stay together; another access in between could
  // move the page and send the halves to a different register.
  irq_save_guard guard;
  (void)ag71xx_mdio_mii_write(am, 0x1f, 0x10, static_cast<u16>((reg >> 9) & 0x1ff));
  u32 lo = static_cast<u32>(ag71xx_mdio_mii_read(am, phy_addr, phy_reg)) & 0xffff;
  u32 hi = static_cast<u32>(ag71xx_mdio_mii_read(am, phy_addr, phy_reg + 1)) & 0xffff;
  return (hi << 16) | lo;
}

// Needs reg_mutex held, like the read. Here the high half goes out before the low one, the reverse
// of the read order.
void __ar7240sw_reg_write(mii_bus *bus, u32 reg, u32 val) {
  ag71xx_mdio *am = mdio_of(bus);
  u16 phy_addr = 0x10 | ((reg >> 6) & 7);
  u16 phy_reg = (reg >> 1) & 0x1e;
  irq_save_guard guard;
  (void)ag71xx_mdio_mii_write(am, 0x1f, 0x10, static_cast<u16>((reg >> 9) & 0x1ff));
  (void)ag71xx_mdio_mii_write(am, phy_addr, phy_reg + 1, static_cast<u16>(val >> 16));
  (void)ag71xx_mdio_mii_write(am, phy_addr, phy_reg, static_cast<u16>(val));
}

u32 ar7240sw_reg_read(mii_bus *bus, u32 reg) {
  mutex_lock(&reg_mutex);
  u32 v = __ar7240sw_reg_read(bus, reg);
  mutex_unlock(&reg_mutex);
  return v;
}

void ar7240sw_reg_write(mii_bus *bus, u32 reg, u32 val) {
  mutex_lock(&reg_mutex);
  __ar7240sw_reg_write(bus, reg, val);
  mutex_unlock(&reg_mutex);
}

// Clears the mask bits, then ORs in val, and returns the word written. Both steps run under one
// lock hold, so a concurrent update of the same register is not lost. Bits in val outside the mask
// are set too, which ar7240sw_reg_set relies on by passing a zero mask.
u32 ar7240sw_reg_rmw(mii_bus *bus, u32 reg, u32 mask, u32 val) {
  mutex_lock(&reg_mutex);
  u32 t = (__ar7240sw_reg_read(bus, reg) & ~mask) | val;
  __ar7240sw_reg_write(bus, reg, t);
  mutex_unlock(&reg_mutex);
  return t;
}

void ar7240sw_reg_set(mii_bus *bus, u32 reg, u32 val) { (void)ar7240sw_reg_rmw(bus, reg, 0, val); }

// Caller holds reg_mutex.
int __ar7240sw_reg_wait(mii_bus *bus, u32 reg, u32 mask, u32 val, int count) {
  for (int i = 0; i < count; i++) {
    if ((__ar7240sw_reg_read(bus, reg) & mask) == val)
      return 0;
    // Sleeps with reg_mutex held, so callers must be able to sleep and other register users wait
    // meanwhile. A count of 5 gives the hardware at least about 5 ms.
    usleep_range(1000, 2000);
  }
  return -ETIMEDOUT;
}

int ar7240sw_reg_wait(mii_bus *bus, u32 reg, u32 mask, u32 val, int count) {
  mutex_lock(&reg_mutex);
  int err = __ar7240sw_reg_wait(bus, reg, mask, val, count);
  mutex_unlock(&reg_mutex);
  return err;
}

}  // namespace

// Reads a port PHY through the switch's own MDIO master. PHY 2, register 1 gives the command word
// 0xc8410000. A bad address or a timeout yields 0xffff rather than a negative errno, so callers
// cannot tell it from a register that reads all ones.
int ar7240sw_phy_read(mii_bus *bus, int addr, int reg) {
  if (addr < 0 || addr >= NUM_PHYS)
    return 0xffff;
  mutex_lock(&reg_mutex);
  u32 t = (static_cast<u32>(addr) << 21) | ((static_cast<u32>(reg) & 0x1f) << 16) | MDIO_BUSY | MDIO_MASTER |
          MDIO_READ;
  __ar7240sw_reg_write(bus, REG_MDIO_CTRL, t);
  // Command, wait and result share REG_MDIO_CTRL, so the lock is kept across all three; a second
  // command in between would overwrite the result.
  int err = __ar7240sw_reg_wait(bus, REG_MDIO_CTRL, MDIO_BUSY, 0, 5);
  u32 val = err ? 0xffff : (__ar7240sw_reg_read(bus, REG_MDIO_CTRL) & 0xffff);
  mutex_unlock(&reg_mutex);
  return static_cast<int>(val);
}

// Same command layout as the read, without MDIO_READ and with the data in the low 16 bits. Unlike
// the read, it reports failure as a negative errno.
int ar7240sw_phy_write(mii_bus *bus, int addr, int reg, u16 val) {
  if (addr < 0 || addr >= NUM_PHYS)
    return -EINVAL;
  mutex_lock(&reg_mutex);
  u32 t = (static_cast<u32>(addr) << 21) | ((static_cast<u32>(reg) & 0x1f) << 16) | MDIO_BUSY | MDIO_MASTER | val;
  __ar7240sw_reg_write(bus, REG_MDIO_CTRL, t);
  int err = __ar7240sw_reg_wait(bus, REG_MDIO_CTRL, MDIO_BUSY, 0, 5);
  mutex_unlock(&reg_mutex);
  return err;
}

namespace {

void ar7240sw_disable_port(ar7240sw *as, int port) { ar7240sw_reg_write(as->mii_bus, reg_port_ctrl(port), 0); }

// Leaves every port control register at zero, mirror bits included, so ports stay unconfigured
// until ar7240_hw_apply runs. Needs as->ver set beforehand, because the global setup differs by
// chip.
int ar7240sw_reset(ar7240sw *as) {
  mii_bus *mii = as->mii_bus;
  for (int i = 0; i < MAX_PORTS; i++)
    ar7240sw_disable_port(as, i);
  usleep_range(2000, 3000);

  ar7240sw_reg_set(mii, REG_MASK_CTRL, MASK_CTRL_RESET);
  // A timeout here does not end the function: the PHY and global setup still run, and the error is
  // returned at the end.
  int err = ar7240sw_reg_wait(mii, REG_MASK_CTRL, MASK_CTRL_RESET, 0, 1000);

  for (int i = 0; i < NUM_PHYS; i++) {
    (void)ar7240sw_phy_write(mii, i, MII_ADVERTISE,
                             ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
    (void)ar7240sw_phy_write(mii, i, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
  }
  bool done = false;
  // Up to 30 passes of 20 ms, ending on the first in which no PHY still shows BMCR_RESET. A failed
  // read gives 0xffff, which has that bit set, so it counts as not finished.
  for (int pass = 0; pass < 30 && !done; pass++) {
    msleep(20);
    done = true;
    for (int i = 0; i < NUM_PHYS; i++)
      if (ar7240sw_phy_read(mii, i, MII_BMCR) & BMCR_RESET)
        done = false;
  }
  if (!done)
    return -ETIMEDOUT;
  usleep_range(1000, 2000);

  // Puts the monitor port back to 15, so a monitor port chosen earlier has to be set again after a
  // reset.
  ar7240sw_reg_write(mii, REG_CPU_PORT, CPU_PORT_EN | (15u << MIRROR_SHIFT));
  ar7240sw_reg_write(mii, REG_TAG_PRIORITY, 0xfa50);
  if (is_ar934x(as)) {
    ar7240sw_reg_write(mii, REG_ATU_CTRL, 0x0006002b);
    ar7240sw_reg_set(mii, REG_AR934X_QM_CTRL, 1u << 15);
    ar7240sw_reg_set(mii, REG_FLOOD_MASK, 0x02010000);
    (void)ar7240sw_reg_rmw(mii, REG_GLOBAL_CTRL, 0x3fff, 0x3fff);
    ar7240sw_reg_set(mii, REG_MIB_FUNCTION0, MIB_EN);
  } else {
    ar7240sw_reg_write(mii, REG_ATU_CTRL, 0x001e002b);
    ar7240sw_reg_set(mii, REG_FLOOD_MASK, 1u << 26);
    (void)ar7240sw_reg_rmw(mii, REG_GLOBAL_CTRL, 0x7ff, 0x7ff);
  }
  (void)ar7240sw_reg_rmw(mii, REG_SERVICE_TAG, 0xffff, 0);
  return err;
}

// Programs one port from the VLAN state and the set of ports it may forward to. The control update
// replaces everything except the two mirror bits, so applying VLAN settings leaves mirroring as it
// was.
void ar7240sw_setup_port(ar7240sw *as, int port, u8 portmask) {
  mii_bus *mii = as->mii_bus;
  // The CPU port gets a fixed state instead of autonegotiation: 0x7e decodes by the status masks
  // to 1000 Mbit/s, full duplex and flow control both ways.
  ar7240sw_reg_write(mii, reg_port_status(port), port == CPU_PORT ? 0x7e : PORT_STATUS_LINK_AUTO);

  u32 vid, mode, ctrl;
  if (as->vlan) {
    // With VLANs on, two lookups are needed: the port's slot, then that slot's ID. With VLANs off,
    // the port number serves as a distinct ID.
    vid = as->vlan_id[as->pvid[port]];
    mode = 0xc0000000;
    ctrl = (as->vlan_tagged & (1u << port)) ? 0x6204 : 0x6104;
  } else {
    vid = static_cast<u32>(port);
    mode = 0;
    ctrl = 0x6004;
  }
  (void)ar7240sw_reg_rmw(mii, reg_port_ctrl(port), ~(PORT_CTRL_MIRROR_TX | PORT_CTRL_MIRROR_RX), ctrl);

  u8 all = static_cast<u8>((1u << as->num_ports) - 1);
  // An empty mask means the default: the CPU port reaches all others, and any other port reaches
  // just the CPU port. With five ports that is 0x1e and 0x01.
  if (!portmask)
    portmask = port == CPU_PORT ? static_cast<u8>(all & ~(1u << CPU_PORT)) : static_cast<u8>(1u << CPU_PORT);
  portmask &= all;
  portmask &= static_cast<u8>(~(1u << port));
  // The two chips lay the same values out differently. For port 2 with VLANs off and mask 0x01,
  // version 2 gets 0x00020000 and 0x00010000 in two registers, while version 1 gets 0x00010002 in
  // one.
  if (is_ar934x(as)) {
    ar7240sw_reg_write(mii, reg_port_vlan(port), vid << 16);
    ar7240sw_reg_write(mii, reg_port_vlan2(port), mode | (static_cast<u32>(portmask) << 16));
  } else {
    ar7240sw_reg_write(mii, reg_port_vlan(port), vid | mode | (static_cast<u32>(portmask) << 16));
  }
}

// Issues one VLAN table command. The data word must be in place before the write that sets
// VTU_BUSY, since that write starts the operation. If an earlier command stays busy through the
// wait, the new one is dropped without an error.
void ar7240_vtu_op(ar7240sw *as, u32 op, u32 val) {
  mii_bus *mii = as->mii_bus;
  mutex_lock(&reg_mutex);
  if (__ar7240sw_reg_wait(mii, REG_VTU, VTU_BUSY, 0, 5) == 0) {
    if ((op & 7) == VTU_OP_LOAD)
      __ar7240sw_reg_write(mii, REG_VTU_DATA, val | VTU_VALID);
    __ar7240sw_reg_write(mii, REG_VTU, op | VTU_BUSY);
  }
  mutex_unlock(&reg_mutex);
}

// Rebuilds the hardware VLAN table and port settings from the software state. The flush comes
// first so that entries deleted from the state do not linger in the chip.
int ar7240_hw_apply(switch_dev *dev) {
  ar7240sw *as = sw_of(dev);
  u8 portmask[MAX_PORTS] = {};
  ar7240_vtu_op(as, VTU_OP_FLUSH, 0);
  if (as->vlan) {
    for (int j = 0; j < NUM_VLANS; j++) {
      u8 vp = as->vlan_table[j];
      if (!vp)
        continue;
      // Each member may forward to the other members but not to itself. A VLAN of ports 0, 1 and 2
      // (0x07) adds 0x06, 0x05 and 0x03 to their masks; a port in several VLANs collects the
      // union.
      for (int i = 0; i < as->num_ports; i++)
        if (vp & (1u << i))
          portmask[i] |= vp & ~(1u << i);
      ar7240_vtu_op(as, VTU_OP_LOAD | (static_cast<u32>(as->vlan_id[j]) << 16), vp);
    }
  } else {
    for (int i = 0; i < as->num_ports; i++) {
      if (i == CPU_PORT)
        continue;
      portmask[i] = 1u << CPU_PORT;
      portmask[CPU_PORT] |= 1u << i;
    }
  }
  for (int i = 0; i < as->num_ports; i++)
    ar7240sw_setup_port(as, i, portmask[i]);
  return 0;
}

int ar7240_reset_switch(switch_dev *dev) { return ar7240sw_reset(sw_of(dev)); }

// Changes the software state alone; the chip follows at the next ar7240_hw_apply. The VID, PVID
// and port list setters work the same way.
int ar7240_set_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  sw_of(dev)->vlan = val->value.i != 0;
  return 0;
}
int ar7240_get_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = sw_of(dev)->vlan;
  return 0;
}

// port_vlan selects the table slot and the value is the VLAN ID stored there.
int ar7240_set_vid(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= NUM_VLANS)
    return -EINVAL;
  sw_of(dev)->vlan_id[val->port_vlan] = static_cast<u16>(val->value.i);
  return 0;
}
int ar7240_get_vid(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= NUM_VLANS)
    return -EINVAL;
  val->value.i = sw_of(dev)->vlan_id[val->port_vlan];
  return 0;
}

int ar7240_get_pvid(switch_dev *dev, int port, int *vlan) {
  *vlan = sw_of(dev)->pvid[port];
  return 0;
}
// vlan is a slot number, so the check is against NUM_VLANS rather than the range of VLAN IDs;
// ar7240sw_setup_port later uses it as an index.
int ar7240_set_pvid(switch_dev *dev, int port, int vlan) {
  if (vlan < 0 || vlan >= NUM_VLANS)
    return -EINVAL;
  sw_of(dev)->pvid[port] = static_cast<u16>(vlan);
  return 0;
}

int ar7240_get_ports(switch_dev *dev, switch_val *val) {
  ar7240sw *as = sw_of(dev);
  u8 ports = as->vlan_table[val->port_vlan];
  val->len = 0;
  for (int i = 0; i < as->num_ports; i++) {
    if (!(ports & (1u << i)))
      continue;
    switch_port *p = &val->value.ports[val->len++];
    p->id = static_cast<u32>(i);
    p->flags = (as->vlan_tagged & (1u << i)) ? (1u << SWITCH_PORT_FLAG_TAGGED_BIT) : 0;
  }
  return 0;
}

// Replaces the member list of one slot. Adding port 2 untagged to slot 3 sets pvid[2] to 3 and
// clears bit 0x04 in every other slot. Adding it tagged leaves its PVID and other memberships
// alone, but marks it tagged in those VLANs as well.
int ar7240_set_ports(switch_dev *dev, switch_val *val) {
  ar7240sw *as = sw_of(dev);
  u8 *vt = &as->vlan_table[val->port_vlan];
  *vt = 0;
  for (u32 i = 0; i < val->len; i++) {
    const switch_port *p = &val->value.ports[i];
    if (p->flags & (1u << SWITCH_PORT_FLAG_TAGGED_BIT)) {
      as->vlan_tagged |= static_cast<u8>(1u << p->id);
    } else {
      as->vlan_tagged &= static_cast<u8>(~(1u << p->id));
      as->pvid[p->id] = static_cast<u16>(val->port_vlan);
      // An untagged port belongs to one VLAN only.
      for (int j = 0; j < NUM_VLANS; j++)
        if (j != static_cast<int>(val->port_vlan))
          as->vlan_table[j] &= static_cast<u8>(~(1u << p->id));
    }
    *vt |= static_cast<u8>(1u << p->id);
  }
  return 0;
}

// Writes the chip directly, so it takes effect without ar7240_hw_apply and is lost at the next
// reset.
int ar7240_set_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->value.i > 15)
    return -EINVAL;
  (void)ar7240sw_reg_rmw(sw_of(dev)->mii_bus, REG_CPU_PORT, MIRROR_MASK, val->value.i << MIRROR_SHIFT);
  return 0;
}
int ar7240_get_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = (ar7240sw_reg_read(sw_of(dev)->mii_bus, REG_CPU_PORT) & MIRROR_MASK) >> MIRROR_SHIFT;
  return 0;
}

// Shared by the RX and TX setters, which differ just in the bit passed. Any value other than 1
// turns mirroring off.
int set_mirror_bit(switch_dev *dev, switch_val *val, u32 bit) {
  ar7240sw *as = sw_of(dev);
  if (val->port_vlan >= static_cast<u32>(as->num_ports))
    return -EINVAL;
  (void)ar7240sw_reg_rmw(as->mii_bus, reg_port_ctrl(static_cast<int>(val->port_vlan)), bit,
                         val->value.i == 1 ? bit : 0);
  return 0;
}
int get_mirror_bit(switch_dev *dev, switch_val *val, u32 bit) {
  ar7240sw *as = sw_of(dev);
  if (val->port_vlan >= static_cast<u32>(as->num_ports))
    return -EINVAL;
  val->value.i = (ar7240sw_reg_read(as->mii_bus, reg_port_ctrl(static_cast<int>(val->port_vlan))) & bit) ? 1 : 0;
  return 0;
}
int ar7240_set_mirror_rx(switch_dev *dev, const switch_attr *, switch_val *val) {
  return set_mirror_bit(dev, val, PORT_CTRL_MIRROR_RX);
}
int ar7240_get_mirror_rx(switch_dev *dev, const switch_attr *, switch_val *val) {
  return get_mirror_bit(dev, val, PORT_CTRL_MIRROR_RX);
}
int ar7240_set_mirror_tx(switch_dev *dev, const switch_attr *, switch_val *val) {
  return set_mirror_bit(dev, val, PORT_CTRL_MIRROR_TX);
}
int ar7240_get_mirror_tx(switch_dev *dev, const switch_attr *, switch_val *val) {
  return get_mirror_bit(dev, val, PORT_CTRL_MIRROR_TX);
}

int ar7240_get_port_link(switch_dev *dev, int port, switch_port_link *link) {
  ar7240sw *as = sw_of(dev);
  if (port < 0 || port >= MAX_PORTS)
    return -EINVAL;
  u32 status = ar7240sw_reg_read(as->mii_bus, reg_port_status(port));
  link->aneg = status & PORT_STATUS_LINK_AUTO;
  // A port without autonegotiation, such as the CPU port after setup, is reported as up. When the
  // link is down, the function returns before filling in speed, duplex and flow control.
  link->link = link->aneg ? (status & PORT_STATUS_LINK_UP) != 0 : true;
  if (!link->link)
    return 0;
  link->duplex = status & PORT_STATUS_DUPLEX;
  link->tx_flow = status & PORT_STATUS_TXFLOW;
  link->rx_flow = status & PORT_STATUS_RXFLOW;
  static const int speeds[4] = {10, 100, 1000, 0};
  link->speed = speeds[status & PORT_STATUS_SPEED];
  return 0;
}

// Has the chip capture its counters, then adds them to the running totals. Every port is added on
// each call, so a query for one port also advances the others' totals.
int ar7240_get_port_stats(switch_dev *dev, int port, switch_port_stats *stats) {
  ar7240sw *as = sw_of(dev);
  if (port < 0 || port >= MAX_PORTS)
    return -EINVAL;
  mii_bus *mii = as->mii_bus;
  mutex_lock(&reg_mutex);
  // Clears the three-bit operation field before inserting the capture command and keeps the other
  // bits, among them MIB_EN.
  u32 t = (__ar7240sw_reg_read(mii, REG_MIB_FUNCTION0) & ~(7u << 24)) | MIB_CAPTURE | MIB_BUSY;
  __ar7240sw_reg_write(mii, REG_MIB_FUNCTION0, t);
  (void)__ar7240sw_reg_wait(mii, REG_MIB_FUNCTION0, MIB_BUSY, 0, 10);
  for (int i = 0; i < MAX_PORTS; i++) {
    u32 base = REG_STATS_BASE + REG_PORT_BASE * static_cast<u32>(i);
    as->rx_good_bytes[i] += __ar7240sw_reg_read(mii, base + STATS_RXGOODBYTE);
    as->tx_bytes[i] += __ar7240sw_reg_read(mii, base + STATS_TXBYTE);
  }
  mutex_unlock(&reg_mutex);
  stats->rx_bytes = as->rx_good_bytes[port];
  stats->tx_bytes = as->tx_bytes[port];
  return 0;
}

const switch_attr ar7240_globals[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Enable VLAN mode", ar7240_set_vlan, ar7240_get_vlan, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "mirror_monitor_port", "Mirror monitor port", ar7240_set_mirror_monitor_port,
     ar7240_get_mirror_monitor_port, 0, 0, 15},
};
const switch_attr ar7240_port[] = {
    {0, SWITCH_TYPE_INT, "enable_mirror_rx", "Enable mirroring of RX packets", ar7240_set_mirror_rx,
     ar7240_get_mirror_rx, 0, 0, 1},
    {0, SWITCH_TYPE_INT, "enable_mirror_tx", "Enable mirroring of TX packets", ar7240_set_mirror_tx,
     ar7240_get_mirror_tx, 0, 0, 1},
};
const switch_attr ar7240_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID", ar7240_set_vid, ar7240_get_vid, 0, 0, 4094},
};

// Filled by position, so the entries must keep the member order of switch_dev_ops.
const switch_dev_ops ar7240_ops = {
    {static_cast<int>(ARRAY_SIZE(ar7240_globals)), ar7240_globals},
    {static_cast<int>(ARRAY_SIZE(ar7240_port)), ar7240_port},
    {static_cast<int>(ARRAY_SIZE(ar7240_vlan)), ar7240_vlan},
    ar7240_get_ports,
    ar7240_set_ports,
    ar7240_get_pvid,
    ar7240_set_pvid,
    ar7240_hw_apply,
    ar7240_reset_switch,
    ar7240_get_port_link,
    nullptr,
    ar7240_get_port_stats,
    nullptr,
    nullptr,
};

// Reports link up to the MAC as soon as one polled PHY has link, then schedules itself again. It
// changes ag->link but not speed or duplex, which stay as start set them.
void link_function(work_struct *work) {
  ag71xx *ag = container_of(work, ag71xx, link_work.work);
  auto *as = static_cast<ar7240sw *>(ag->phy_priv);
  // A bit set in phy_poll_mask excludes that PHY: a value of 0x10 means PHYs 0 to 3 are polled and
  // PHY 4 is skipped.
  u8 mask = static_cast<u8>(~as->swdata->phy_poll_mask);
  unsigned link = 0;
  for (int i = 0; i < NUM_PHYS; i++) {
    if (!(mask & (1u << i)))
      continue;
    if (ar7240sw_phy_read(as->mii_bus, i, MII_BMSR) & BMSR_LSTATUS) {
      link = 1;
      break;
    }
  }
  {
    // Covers just the comparison and the adjustment. The PHY reads above take a mutex and may
    // sleep, so they must stay outside the section with interrupts off.
    irq_save_guard guard;
    if (ag->link != link) {
      ag->link = link;
      ag71xx_link_adjust(ag);
    }
  }
  (void)schedule_delayed_work(&ag->link_work, LINK_POLL);
}

}  // namespace

// Identifies the switch by the ID of PHY 0, then by its version field. On success ag->phy_priv
// owns the new state; the failure paths after allocation free it and leave phy_priv untouched.
int ag71xx_ar7240_init(ag71xx *ag) {
  ag71xx_platform_data *pdata = ag71xx_get_pdata(ag);
  mii_bus *mii = ag->mii_bus;

  int id1 = ar7240sw_phy_read(mii, 0, MII_PHYSID1);
  int id2 = ar7240sw_phy_read(mii, 0, MII_PHYSID2);
  if (id1 != 0x004d || (id2 != 0xd041 && id2 != 0xd042)) {
    pr_err("%s: unknown phy id '%04x:%04x'\n", dev_name(&mii->dev), id1, id2);
    return -ENODEV;
  }

  auto *as = static_cast<ar7240sw *>(kzalloc(sizeof(ar7240sw), GFP_KERNEL));
  if (!as)
    return -ENODEV;
  as->mii_bus = mii;
  as->swdata = pdata->switch_data;

  switch_dev *swdev = &as->swdev;
  u32 ctrl = ar7240sw_reg_read(mii, REG_MASK_CTRL);
  // The version is in bits 8 to 15, so a control word ending in 0x0201 gives version 2.
  as->ver = static_cast<u8>((ctrl >> 8) & 0xff);
  if (as->ver == 1) {
    swdev->name = "AR7240/AR9330 built-in switch";
    swdev->ports = MAX_PORTS - 1;
  } else if (as->ver == 2) {
    swdev->name = "AR934X built-in switch";
    if (pdata->phy_if_mode == PHY_INTERFACE_MODE_GMII) {
      ar7240sw_reg_set(mii, REG_OPMODE0, OPMODE0_MAC_GMII);
    } else if (pdata->phy_if_mode == PHY_INTERFACE_MODE_MII) {
      ar7240sw_reg_set(mii, REG_OPMODE0, OPMODE0_PHY_MII);
    } else {
      pr_err("%s: invalid PHY interface mode\n", dev_name(&mii->dev));
      kfree(as);
      return -ENODEV;
    }
    // With PHY 4 on its own MII, the switch exposes one port fewer, five instead of six.
    if (as->swdata->phy4_mii_en) {
      ar7240sw_reg_set(mii, REG_OPMODE1, OPMODE1_PHY4_MII);
      swdev->ports = MAX_PORTS - 1;
    } else {
      swdev->ports = MAX_PORTS;
    }
  } else {
    pr_err("%s: unsupported chip, ctrl=%08x\n", dev_name(&mii->dev), ctrl);
    kfree(as);
    return -ENODEV;
  }
  as->num_ports = static_cast<int>(swdev->ports);
  swdev->cpu_port = CPU_PORT;
  swdev->vlans = NUM_VLANS;
  swdev->ops = &ar7240_ops;
  if (register_switch(swdev, ag->dev) < 0) {
    kfree(as);
    return -ENODEV;
  }

  pr_info("%s: Found an %s\n", dev_name(&mii->dev), swdev->name);
  for (int i = 0; i < NUM_VLANS; i++)
    as->vlan_id[i] = static_cast<u16>(i);
  // Slot 0 starts with every port as a member, and the zeroed pvid array points each port at it,
  // so turning VLANs on without further setup keeps all ports in one VLAN.
  as->vlan_table[0] = static_cast<u8>((1u << as->num_ports) - 1);
  ag->phy_priv = as;
  (void)ar7240sw_reset(as);
  INIT_DELAYED_WORK(&ag->link_work, link_function);
  return 0;
}

// Does not cancel the link poll, which uses this state, so ag71xx_ar7240_stop must run first.
// Clearing phy_priv makes a second call harmless.
void ag71xx_ar7240_cleanup(ag71xx *ag) {
  auto *as = static_cast<ar7240sw *>(ag->phy_priv);
  if (!as)
    return;
  unregister_switch(&as->swdev);
  kfree(as);
  ag->phy_priv = nullptr;
}

// Requires a successful init, as phy_priv is used unchecked. The reset wipes the port setup, so
// ar7240_hw_apply has to come after it.
int ag71xx_ar7240_start(ag71xx *ag) {
  auto *as = static_cast<ar7240sw *>(ag->phy_priv);
  int err = ar7240sw_reset(as);
  if (err)
    return err;
  ag->speed = SPEED_1000;
  ag->duplex = DUPLEX_FULL;
  const u8 *mac = ag->dev->dev_addr;
  ar7240sw_reg_write(as->mii_bus, REG_MAC_ADDR0, (static_cast<u32>(mac[4]) << 8) | mac[5]);
  ar7240sw_reg_write(as->mii_bus, REG_MAC_ADDR1,
                     (static_cast<u32>(mac[0]) << 24) | (static_cast<u32>(mac[1]) << 16) |
                         (static_cast<u32>(mac[2]) << 8) | mac[3]);
  (void)ar7240_hw_apply(&as->swdev);
  (void)schedule_delayed_work(&ag->link_work, 10);
  return 0;
}

// Waits for a running poll to finish, including one that is about to schedule itself again. It
// must not be called from the poll itself.
void ag71xx_ar7240_stop(ag71xx *ag) { (void)cancel_delayed_work_sync(&ag->link_work); }

}  // namespace zavik
