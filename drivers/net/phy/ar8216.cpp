// AR8216-family switch chips on a MAC's MDIO bus: they answer there as PHYs
// and as a paged 32-bit register file. The driver binds as a PHY driver,
// identifies the chip, registers it as one switch and programs its VLAN
// table, port VLAN settings, address table, mirroring and MIB counters. The
// PHY at address 0 stands for the link between the CPU port and the MAC.
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mii.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/timer.h>

#include "ar8216.h"

namespace zavik {

namespace {

// Drives the switch through 32-bit registers reached by pairs of 16-bit MDIO accesses behind a
// page select. Probing reads the chip id and picks an ar8xxx_chip table, and the shared code then
// calls the chip through that table. Setters for VLANs, port VLANs and ageing just store into
// ar8xxx_priv, and ar8xxx_sw_hw_apply later writes the stored state to the chip; mirror settings
// are written at once. A delayed work adds the chip's MIB counters into 64-bit totals. Locks nest
// in one order: mib_lock, then reg_mutex, then the bus's mdio_lock.
enum : u32 {
  AR8316_REG_POSTRIP = 0x008,
  AR8216_REG_FLOOD_MASK = 0x02c,
  AR8216_REG_GLOBAL_CTRL = 0x030,
  AR8216_REG_038 = 0x038,
  AR8216_REG_VTU = 0x040,
  AR8216_REG_VTU_DATA = 0x044,
  AR8216_REG_ATU_FUNC0 = 0x050,
  AR8216_REG_ATU_FUNC1 = 0x054,
  AR8216_REG_ATU_FUNC2 = 0x058,
  AR8216_REG_ATU_CTRL = 0x05c,
  AR8216_REG_GLOBAL_CPUPORT = 0x078,
  AR8216_REG_MIB_FUNC = 0x080,
};

constexpr u32 AR8216_VTU_OP_FLUSH = 1, AR8216_VTU_OP_LOAD = 2, AR8216_VTU_ACTIVE = 1u << 3, AR8216_VTU_VID_S = 16;
constexpr u32 AR8216_VTUDATA_MEMBER = 0x3ff, AR8216_VTUDATA_VALID = 1u << 11;
constexpr u32 AR8216_ATU_OP_FLUSH = 1, AR8216_ATU_OP_FLUSH_PORT = 5, AR8216_ATU_OP_GET_NEXT = 6,
              AR8216_ATU_ACTIVE = 1u << 3, AR8216_ATU_PORT_S = 8, AR8216_ATU_ADDR = 0xffffu << 16;
constexpr u32 AR8216_ATU_PORTS = 0x3f, AR8216_ATU_STATUS_S = 16, AR8216_ATU_STATUS = 0xfu << 16;
constexpr u32 AR8216_ATU_CTRL_AGE_TIME = 0xffff, AR8236_ATU_CTRL_RES = 1u << 20;
constexpr u32 AR8216_GCTRL_MTU = 0x7ff, AR8236_GCTRL_MTU = 0x3fff;
constexpr u32 AR8216_GLOBAL_CPUPORT_MIRROR_PORT_S = 4, AR8216_GLOBAL_CPUPORT_MIRROR_PORT = 0xfu << 4;

constexpr u32 AR8216_PORT_CTRL_STATE_FORWARD = 4, AR8216_PORT_CTRL_LEARN_LOCK = 1u << 7,
              AR8216_PORT_CTRL_VLAN_MODE_S = 8, AR8216_PORT_CTRL_HEADER = 1u << 11,
              AR8216_PORT_CTRL_SINGLE_VLAN = 1u << 13,
              AR8216_PORT_CTRL_LEARN = 1u << 14, AR8216_PORT_CTRL_MIRROR_TX = 1u << 16,
              AR8216_PORT_CTRL_MIRROR_RX = 1u << 17;
constexpr u32 AR8216_OUT_KEEP = 0, AR8216_OUT_STRIP_VLAN = 1, AR8216_OUT_ADD_VLAN = 2;
constexpr u32 AR8216_IN_PORT_ONLY = 0, AR8216_IN_SECURE = 3;
constexpr u32 AR8216_PORT_VLAN_DEST_PORTS_S = 16, AR8216_PORT_VLAN_MODE_S = 30;
constexpr u32 AR8236_PORT_VLAN_DEFAULT_ID_S = 16, AR8236_PORT_VLAN2_MEMBER_S = 16, AR8236_PORT_VLAN2_VLAN_MODE_S = 30;

constexpr int AR8216_PORT_CPU = 0;
constexpr int AR8XXX_DBG_ADDR = 0x1d, AR8XXX_DBG_DATA = 0x1e;  // the switch PHYs' debug window
constexpr u8 AR8216_HEADER_TX0 = 0x10, AR8216_HEADER_TX1 = 0x80;
constexpr int AR8216_HEADER_LEN = 2;

// Each port has a block of 0x100 bytes, starting at 0x100 for port 0: the control register of port
// 2 is at 0x304.
inline u32 ar8216_reg_port_status(int p) { return 0x100 * static_cast<u32>(p + 1); }
inline u32 ar8216_reg_port_ctrl(int p) { return 0x100 * static_cast<u32>(p + 1) + 4; }
inline u32 ar8216_reg_port_vlan(int p) { return 0x100 * static_cast<u32>(p + 1) + 8; }
inline u32 ar8236_reg_port_vlan2(int p) { return 0x100 * static_cast<u32>(p + 1) + 12; }

// The driver's switches, one per MDIO bus, under ar8xxx_dev_list_lock.
LIST_HEAD(ar8xxx_dev_list);
DEFINE_MUTEX(ar8xxx_dev_list_lock);

}  // namespace

// The last field is the counter's type. A counter is read and shown if its type is not above
// priv->mib_type, so the BASIC ones (0) are there at every setting and the others from 1 up. The
// first field is the size in 32-bit words.
#define MIB_DESC(s, o, n) {s, o, n, 1}
#define MIB_DESC_BASIC(s, o, n) {s, o, n, 0}

// The position in this table is also the counter's index in mib_stats, and the chip tables name
// the two byte counters by position: RxGoodByte is entry 14 and TxByte entry 29. Inserting or
// moving an entry means changing those numbers too.
const ar8xxx_mib_desc ar8216_mibs[37] = {
    MIB_DESC(1, 0x00, "RxBroad"),        MIB_DESC(1, 0x04, "RxPause"),     MIB_DESC(1, 0x08, "RxMulti"),
    MIB_DESC(1, 0x0c, "RxFcsErr"),       MIB_DESC(1, 0x10, "RxAlignErr"),  MIB_DESC(1, 0x14, "RxRunt"),
    MIB_DESC(1, 0x18, "RxFragment"),     MIB_DESC(1, 0x1c, "Rx64Byte"),    MIB_DESC(1, 0x20, "Rx128Byte"),
    MIB_DESC(1, 0x24, "Rx256Byte"),      MIB_DESC(1, 0x28, "Rx512Byte"),   MIB_DESC(1, 0x2c, "Rx1024Byte"),
    MIB_DESC(1, 0x30, "RxMaxByte"),      MIB_DESC(1, 0x34, "RxTooLong"),   MIB_DESC_BASIC(2, 0x38, "RxGoodByte"),
    MIB_DESC(2, 0x40, "RxBadByte"),      MIB_DESC(1, 0x48, "RxOverFlow"),  MIB_DESC(1, 0x4c, "Filtered"),
    MIB_DESC(1, 0x50, "TxBroad"),        MIB_DESC(1, 0x54, "TxPause"),     MIB_DESC(1, 0x58, "TxMulti"),
    MIB_DESC(1, 0x5c, "TxUnderRun"),     MIB_DESC(1, 0x60, "Tx64Byte"),    MIB_DESC(1, 0x64, "Tx128Byte"),
    MIB_DESC(1, 0x68, "Tx256Byte"),      MIB_DESC(1, 0x6c, "Tx512Byte"),   MIB_DESC(1, 0x70, "Tx1024Byte"),
    MIB_DESC(1, 0x74, "TxMaxByte"),      MIB_DESC(1, 0x78, "TxOverSize"),  MIB_DESC_BASIC(2, 0x7c, "TxByte"),
    MIB_DESC(1, 0x84, "TxCollision"),    MIB_DESC(1, 0x88, "TxAbortCol"),  MIB_DESC(1, 0x8c, "TxMultiCol"),
    MIB_DESC(1, 0x90, "TxSingleCol"),    MIB_DESC(1, 0x94, "TxExcDefer"),  MIB_DESC(1, 0x98, "TxDefer"),
    MIB_DESC(1, 0x9c, "TxLateCol"),
};

// Has one more size class in each direction than ar8216_mibs, which shifts the later offsets and
// positions: RxGoodByte is entry 15 here and TxByte entry 31.
const ar8xxx_mib_desc ar8236_mibs[39] = {
    MIB_DESC(1, 0x00, "RxBroad"),        MIB_DESC(1, 0x04, "RxPause"),     MIB_DESC(1, 0x08, "RxMulti"),
    MIB_DESC(1, 0x0c, "RxFcsErr"),       MIB_DESC(1, 0x10, "RxAlignErr"),  MIB_DESC(1, 0x14, "RxRunt"),
    MIB_DESC(1, 0x18, "RxFragment"),     MIB_DESC(1, 0x1c, "Rx64Byte"),    MIB_DESC(1, 0x20, "Rx128Byte"),
    MIB_DESC(1, 0x24, "Rx256Byte"),      MIB_DESC(1, 0x28, "Rx512Byte"),   MIB_DESC(1, 0x2c, "Rx1024Byte"),
    MIB_DESC(1, 0x30, "Rx1518Byte"),     MIB_DESC(1, 0x34, "RxMaxByte"),   MIB_DESC(1, 0x38, "RxTooLong"),
    MIB_DESC_BASIC(2, 0x3c, "RxGoodByte"), MIB_DESC(2, 0x44, "RxBadByte"), MIB_DESC(1, 0x4c, "RxOverFlow"),
    MIB_DESC(1, 0x50, "Filtered"),       MIB_DESC(1, 0x54, "TxBroad"),     MIB_DESC(1, 0x58, "TxPause"),
    MIB_DESC(1, 0x5c, "TxMulti"),        MIB_DESC(1, 0x60, "TxUnderRun"),  MIB_DESC(1, 0x64, "Tx64Byte"),
    MIB_DESC(1, 0x68, "Tx128Byte"),      MIB_DESC(1, 0x6c, "Tx256Byte"),   MIB_DESC(1, 0x70, "Tx512Byte"),
    MIB_DESC(1, 0x74, "Tx1024Byte"),     MIB_DESC(1, 0x78, "Tx1518Byte"),  MIB_DESC(1, 0x7c, "TxMaxByte"),
    MIB_DESC(1, 0x80, "TxOverSize"),     MIB_DESC_BASIC(2, 0x84, "TxByte"), MIB_DESC(1, 0x8c, "TxCollision"),
    MIB_DESC(1, 0x90, "TxAbortCol"),     MIB_DESC(1, 0x94, "TxMultiCol"),  MIB_DESC(1, 0x98, "TxSingleCol"),
    MIB_DESC(1, 0x9c, "TxExcDefer"),     MIB_DESC(1, 0xa0, "TxDefer"),     MIB_DESC(1, 0xa4, "TxLateCol"),
};

#undef MIB_DESC
#undef MIB_DESC_BASIC

// ---- Register access -------------------------------------------------------

void ar8xxx_mii_split(u32 reg, u16 *r1, u16 *r2, u16 *page) {
  // Address bits 2 to 5 choose a pair of 16-bit registers, bits 6 to 8 the PHY address and bits 9
  // to 17 the page. For 0x304, the shift gives 0x182: r1 is 2, r2 is 4 and the page is 1, so the
  // value sits in registers 2 and 3 of PHY 0x14.
  reg >>= 1;
  *r1 = static_cast<u16>(reg & 0x1e);
  reg >>= 5;
  *r2 = static_cast<u16>(reg & 0x7);
  reg >>= 3;
  *page = static_cast<u16>(reg & 0x1ff);
}

namespace {

// The page stays selected for whatever access comes next on this bus, so the caller must hold
// mdio_lock from here until its data accesses are done.
void ar8xxx_set_page(mii_bus *bus, u16 page) {
  (void)bus->write(bus, 0x18, 0, page);
  udelay(5);
}

}  // namespace

// Reads the low half, then the high half, and joins them: 0x1234 and 0xc000 make 0xc0001234. The
// low half is masked so that a negative return cannot spill into the upper bits. There is no error
// return; a failed read simply shows up in the value. Does not use priv->chip, so it works before
// the chip is identified.
u32 ar8xxx_mii_read32(ar8xxx_priv *priv, int phy_id, int regnum) {
  mii_bus *bus = priv->mii_bus;
  int lo = bus->read(bus, phy_id, regnum);
  int hi = bus->read(bus, phy_id, regnum + 1);
  return (static_cast<u32>(hi) << 16) | (static_cast<u32>(lo) & 0xffff);
}

// The order of the two halves depends on the chip: mii_lo_first sends the low half first,
// otherwise the high half goes first. This needs priv->chip, so no register can be written before
// ar8xxx_id_chip has set it.
void ar8xxx_mii_write32(ar8xxx_priv *priv, int phy_id, int regnum, u32 val) {
  mii_bus *bus = priv->mii_bus;
  u16 lo = static_cast<u16>(val & 0xffff), hi = static_cast<u16>(val >> 16);
  int r1 = priv->chip->mii_lo_first ? regnum : regnum + 1;
  int r2 = priv->chip->mii_lo_first ? regnum + 1 : regnum;
  (void)bus->write(bus, phy_id, r1, priv->chip->mii_lo_first ? lo : hi);
  (void)bus->write(bus, phy_id, r2, priv->chip->mii_lo_first ? hi : lo);
}

// The double underscore marks the forms that expect mdio_lock to be held already; ar8xxx_read,
// ar8xxx_write and ar8xxx_rmw take it around them.
u32 __ar8xxx_read(ar8xxx_priv *priv, int reg) {
  u16 r1, r2, page;
  ar8xxx_mii_split(static_cast<u32>(reg), &r1, &r2, &page);
  ar8xxx_set_page(priv->mii_bus, page);
  return ar8xxx_mii_read32(priv, 0x10 | r2, r1);
}

void __ar8xxx_write(ar8xxx_priv *priv, int reg, u32 val) {
  u16 r1, r2, page;
  ar8xxx_mii_split(static_cast<u32>(reg), &r1, &r2, &page);
  ar8xxx_set_page(priv->mii_bus, page);
  ar8xxx_mii_write32(priv, 0x10 | r2, r1, val);
}

u32 ar8xxx_read(ar8xxx_priv *priv, int reg) {
  mutex_guard guard(&priv->mii_bus->mdio_lock);
  return __ar8xxx_read(priv, reg);
}

void ar8xxx_write(ar8xxx_priv *priv, int reg, u32 val) {
  mutex_guard guard(&priv->mii_bus->mdio_lock);
  __ar8xxx_write(priv, reg, val);
}

// Clears the mask bits, ORs in val and returns what was written. The bus lock spans the read and
// the write, so no other access can change the register in between. Bits of val outside the mask
// are set as well, since val is not masked.
u32 ar8xxx_rmw(ar8xxx_priv *priv, int reg, u32 mask, u32 val) {
  mutex_guard guard(&priv->mii_bus->mdio_lock);
  u32 ret = (__ar8xxx_read(priv, reg) & ~mask) | val;
  __ar8xxx_write(priv, reg, ret);
  return ret;
}

// The timeout is a number of polls, each followed by a sleep of 1 to 2 ms: 1000 polls wait one to
// two seconds, 10 polls 10 to 20 ms. It sleeps, so it needs process context, and it takes the bus
// lock for each read, so the caller must not hold that.
int ar8xxx_reg_wait(ar8xxx_priv *priv, u32 reg, u32 mask, u32 val, unsigned timeout) {
  for (unsigned i = 0; i < timeout; i++) {
    if ((ar8xxx_read(priv, static_cast<int>(reg)) & mask) == val)
      return 0;
    usleep_range(1000, 2000);
    cond_resched();
  }
  return -ETIMEDOUT;
}

// The short wait, used before a table operation: 21 reads, 10 microseconds apart, then an error
// message with the last value read. Like ar8xxx_reg_wait it takes the bus lock for each read.
int ar8216_wait_bit(ar8xxx_priv *priv, int reg, u32 mask, u32 val) {
  u32 t = 0;
  for (int timeout = 20; timeout >= 0; timeout--) {
    t = ar8xxx_read(priv, reg);
    if ((t & mask) == val)
      return 0;
    udelay(10);
    cond_resched();
  }
  pr_err("ar8216: timeout on reg %08x: %08x & %08x != %08x\n", static_cast<unsigned>(reg), t, mask, val);
  return -ETIMEDOUT;
}

// The debug registers sit behind an address and a data register, so the lock must cover both
// accesses; another access to the window in between would redirect the read. The PHYs are reached
// on sw_mii_bus when that is set, else on the bus the switch itself answers on.
u16 ar8xxx_phy_dbg_read(ar8xxx_priv *priv, int phy_addr, u16 dbg_addr) {
  mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
  mutex_guard guard(&bus->mdio_lock);
  (void)bus->write(bus, phy_addr, AR8XXX_DBG_ADDR, dbg_addr);
  return static_cast<u16>(bus->read(bus, phy_addr, AR8XXX_DBG_DATA));
}

void ar8xxx_phy_dbg_write(ar8xxx_priv *priv, int phy_addr, u16 dbg_addr, u16 dbg_data) {
  mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
  mutex_guard guard(&bus->mdio_lock);
  (void)bus->write(bus, phy_addr, AR8XXX_DBG_ADDR, dbg_addr);
  (void)bus->write(bus, phy_addr, AR8XXX_DBG_DATA, dbg_data);
}

namespace {

// The standard indirect MMD access: select the device, give the register number, then switch to
// data mode (0x4000) so that the next MII_MMD_DATA access hits that register. The caller holds
// mdio_lock over these three writes and the data access that follows.
void ar8xxx_phy_mmd_prep(mii_bus *bus, int phy_addr, u16 addr, u16 reg) {
  (void)bus->write(bus, phy_addr, MII_MMD_CTRL, addr);
  (void)bus->write(bus, phy_addr, MII_MMD_DATA, reg);
  (void)bus->write(bus, phy_addr, MII_MMD_CTRL, static_cast<u16>(addr | 0x4000));
}

}  // namespace

u16 ar8xxx_phy_mmd_read(ar8xxx_priv *priv, int phy_addr, u16 addr, u16 reg) {
  mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
  mutex_guard guard(&bus->mdio_lock);
  ar8xxx_phy_mmd_prep(bus, phy_addr, addr, reg);
  return static_cast<u16>(bus->read(bus, phy_addr, MII_MMD_DATA));
}

void ar8xxx_phy_mmd_write(ar8xxx_priv *priv, int phy_addr, u16 addr, u16 reg, u16 data) {
  mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
  mutex_guard guard(&bus->mdio_lock);
  ar8xxx_phy_mmd_prep(bus, phy_addr, addr, reg);
  (void)bus->write(bus, phy_addr, MII_MMD_DATA, data);
}

// Resets the switch PHYs with all 10/100 modes (and 1000 full on gigabit
// chips) advertised, then waits for them to leave reset.
void ar8xxx_phy_init(ar8xxx_priv *priv) {
  mii_bus *bus = priv->sw_mii_bus ? priv->sw_mii_bus : priv->mii_bus;
  for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
    // The chip's fixup comes before the reset below, once for each PHY.
    if (priv->chip->phy_fixup)
      priv->chip->phy_fixup(priv, i);
    (void)mdiobus_write(bus, i, MII_ADVERTISE,
                        ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | ADVERTISE_PAUSE_ASYM);
    if (ar8xxx_has_gige(priv))
      (void)mdiobus_write(bus, i, MII_CTRL1000, ADVERTISE_1000FULL);
    (void)mdiobus_write(bus, i, MII_BMCR, BMCR_RESET | BMCR_ANENABLE);
  }
  // At most 30 passes of 20 ms, about 600 ms. One PHY still in reset is enough to go round again,
  // so the scan stops at the first. A failed read ends the wait at once, and neither that nor
  // running out of passes is reported to the caller.
  for (int pass = 0; pass < 30; pass++) {
    msleep(20);
    bool in_reset = false;
    for (int i = 0; i < AR8XXX_NUM_PHYS; i++) {
      int val = mdiobus_read(bus, i, MII_BMCR);
      if (val < 0)
        return;
      if (val & BMCR_RESET) {
        in_reset = true;
        break;
      }
    }
    if (!in_reset) {
      usleep_range(1000, 2000);
      return;
    }
  }
}

// ---- AR8216 family chip operations -------------------------------------------------------

namespace {

u32 ar8216_read_port_status(ar8xxx_priv *priv, int port) {
  return ar8xxx_read(priv, static_cast<int>(ar8216_reg_port_status(port)));
}

// Runs one VLAN table operation. The previous one must be finished first; if it does not finish,
// this one is skipped, with the message from ar8216_wait_bit as the only sign.
void ar8216_vtu_op(ar8xxx_priv *priv, u32 op, u32 val) {
  if (ar8216_wait_bit(priv, AR8216_REG_VTU, AR8216_VTU_ACTIVE, 0))
    return;
  // The data register must be filled before the operation is written, because the active bit
  // starts it. Loading VLAN 5 with ports 0 and 1 writes 0x803 to the data register and then
  // 0x5000a to the operation register.
  if ((op & 7) == AR8216_VTU_OP_LOAD) {
    val &= AR8216_VTUDATA_MEMBER;
    val |= AR8216_VTUDATA_VALID;
    ar8xxx_write(priv, AR8216_REG_VTU_DATA, val);
  }
  op |= AR8216_VTU_ACTIVE;
  ar8xxx_write(priv, AR8216_REG_VTU, op);
}

void ar8216_vtu_flush(ar8xxx_priv *priv) { ar8216_vtu_op(priv, AR8216_VTU_OP_FLUSH, 0); }

void ar8216_vtu_load_vlan(ar8xxx_priv *priv, u32 vid, u32 port_mask) {
  ar8216_vtu_op(priv, AR8216_VTU_OP_LOAD | (vid << AR8216_VTU_VID_S), port_mask);
}

// Waits for the address table to be idle, then starts the flush without waiting for its end; the
// next table operation does that wait. Returns -ETIMEDOUT, with nothing started, if the table
// stays busy.
int ar8216_atu_flush(ar8xxx_priv *priv) {
  int ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
  if (!ret)
    ar8xxx_write(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_OP_FLUSH | AR8216_ATU_ACTIVE);
  return ret;
}

// As the full flush, but with the port in bits 8 and up: port 3 writes 0x30d.
int ar8216_atu_flush_port(ar8xxx_priv *priv, int port) {
  int ret = ar8216_wait_bit(priv, AR8216_REG_ATU_FUNC0, AR8216_ATU_ACTIVE, 0);
  if (!ret)
    ar8xxx_write(priv, AR8216_REG_ATU_FUNC0,
                 (static_cast<u32>(port) << AR8216_ATU_PORT_S) | AR8216_ATU_OP_FLUSH_PORT | AR8216_ATU_ACTIVE);
  return ret;
}

// The walk runs with the bus lock held, so it reads through the unlocked
// accessors.
void ar8216_get_arl_entry(ar8xxx_priv *priv, arl_entry *a, u32 *status, ar8xxx_arl_op op) {
  // The three registers at 0x50, 0x54 and 0x58 share one page and one PHY address and differ in r1
  // alone (8, 10 and 12), so r2 and page may be overwritten by each split.
  mii_bus *bus = priv->mii_bus;
  u16 r2, page, r1_func0, r1_func1, r1_func2;
  ar8xxx_mii_split(AR8216_REG_ATU_FUNC0, &r1_func0, &r2, &page);
  ar8xxx_mii_split(AR8216_REG_ATU_FUNC1, &r1_func1, &r2, &page);
  ar8xxx_mii_split(AR8216_REG_ATU_FUNC2, &r1_func2, &r2, &page);
  const int phy = 0x10 | r2;

  // Selects the page once for the whole walk; the GET_NEXT calls do not select it again. The bus
  // lock must therefore be held from this call to the last GET_NEXT. The caller passes null for a
  // and status here, and this branch touches neither.
  if (op == AR8XXX_ARL_INITIALIZE) {
    ar8xxx_set_page(bus, page);
    int timeout = 20;
    while ((ar8xxx_mii_read32(priv, phy, r1_func0) & AR8216_ATU_ACTIVE) && --timeout) {
      udelay(10);
      cond_resched();
    }
    if (!timeout)
      pr_err("ar8216: timeout waiting for atu to become ready\n");
    // Leaves the address zero in the registers and the active bit off: the walk starts from there
    // with the first GET_NEXT call.
    ar8xxx_mii_write32(priv, phy, r1_func0, AR8216_ATU_OP_GET_NEXT);
    ar8xxx_mii_write32(priv, phy, r1_func1, 0);
    ar8xxx_mii_write32(priv, phy, r1_func2, 0);
    return;
  }

  // The chip walks on from the address the registers hold (the last entry
  // found): setting the busy bit keeps it.
  u32 func0 = ar8xxx_mii_read32(priv, phy, r1_func0);
  ar8xxx_mii_write32(priv, phy, r1_func0, (func0 & AR8216_ATU_ADDR) | AR8216_ATU_OP_GET_NEXT | AR8216_ATU_ACTIVE);
  // The loop reads before it counts down, so timeout reaches 0 only if the table was still busy on
  // the 20th read.
  int timeout = 20;
  while (((func0 = ar8xxx_mii_read32(priv, phy, r1_func0)) & AR8216_ATU_ACTIVE) && --timeout) {
    udelay(10);
    cond_resched();
  }
  if (!timeout) {
    // Reported as status 0, which the caller takes for the end of the table, so a stuck table ends
    // the walk instead of looping.
    pr_err("ar8216: timeout waiting for atu to become ready\n");
    *status = 0;
    return;
  }
  u32 func1 = ar8xxx_mii_read32(priv, phy, r1_func1);
  u32 func2 = ar8xxx_mii_read32(priv, phy, r1_func2);
  *status = (func2 & AR8216_ATU_STATUS) >> AR8216_ATU_STATUS_S;
  // Status 0 means no further entry; the record a is then left as it was.
  if (!*status)
    return;
  a->port_map = static_cast<u16>(func2 & AR8216_ATU_PORTS);
  // The address is stored last byte first, and the table listing prints from mac[5] down to
  // mac[0]. With 0x2211 in the upper half of func0 and 0x66554433 in func1, it prints as
  // 11:22:33:44:55:66.
  a->mac[5] = static_cast<u8>(func0 >> 16);
  a->mac[4] = static_cast<u8>(func0 >> 24);
  a->mac[3] = static_cast<u8>(func1);
  a->mac[2] = static_cast<u8>(func1 >> 8);
  a->mac[1] = static_cast<u8>(func1 >> 16);
  a->mac[0] = static_cast<u8>(func1 >> 24);
}

// Starts from mirroring off: the monitor field gets 0xf, which is none of the ports 0 to 5, and
// all six ports lose their mirror bits. A changed source port thus leaves no bits behind on the
// old one.
void ar8216_set_mirror_regs(ar8xxx_priv *priv) {
  ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CPUPORT, AR8216_GLOBAL_CPUPORT_MIRROR_PORT,
             0xfu << AR8216_GLOBAL_CPUPORT_MIRROR_PORT_S);
  for (int port = 0; port < 6; port++)
    ar8xxx_reg_clear(priv, static_cast<int>(ar8216_reg_port_ctrl(port)),
                     AR8216_PORT_CTRL_MIRROR_RX | AR8216_PORT_CTRL_MIRROR_TX);
  // Equal ports mean mirroring is off. That is also the state after a reset, when both are 0. A
  // port number of 6 or more turns it off in the same way.
  if (priv->source_port >= 6 || priv->monitor_port >= 6 || priv->source_port == priv->monitor_port)
    return;
  ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CPUPORT, AR8216_GLOBAL_CPUPORT_MIRROR_PORT,
             static_cast<u32>(priv->monitor_port) << AR8216_GLOBAL_CPUPORT_MIRROR_PORT_S);
  if (priv->mirror_rx)
    ar8xxx_reg_set(priv, static_cast<int>(ar8216_reg_port_ctrl(priv->source_port)), AR8216_PORT_CTRL_MIRROR_RX);
  if (priv->mirror_tx)
    ar8xxx_reg_set(priv, static_cast<int>(ar8216_reg_port_ctrl(priv->source_port)), AR8216_PORT_CTRL_MIRROR_TX);
}

// The VLAN id, egress and ingress modes a port gets from the VLAN state.
void ar8216_port_vlan_modes(ar8xxx_priv *priv, int port, u32 *pvid, u32 *egress, u32 *ingress) {
  // With VLANs on, pvid[port] is an index into the VLAN table and vlan_id turns it into the real
  // id: index 1 with vlan_id[1] = 100 gives 100. With VLANs off, each port uses its own number as
  // its id, and frames leave with their tags untouched.
  if (priv->vlan) {
    *pvid = priv->vlan_id[priv->pvid[port]];
    *egress = (priv->vlan_tagged & (1u << port)) ? AR8216_OUT_ADD_VLAN : AR8216_OUT_STRIP_VLAN;
    *ingress = AR8216_IN_SECURE;
  } else {
    *pvid = static_cast<u32>(port);
    *egress = AR8216_OUT_KEEP;
    *ingress = AR8216_IN_PORT_ONLY;
  }
}

// Writes a port's forwarding setup; members is the set of other ports it may send to, as worked
// out by ar8xxx_sw_hw_apply.
void __ar8216_setup_port(ar8xxx_priv *priv, int port, u32 members, bool header) {
  u32 pvid, egress, ingress;
  ar8216_port_vlan_modes(priv, port, &pvid, &egress, &ingress);
  // The header is switched on for the AR8216's CPU port while VLANs are in use. ar8216_mangle_rx
  // and ar8216_mangle_tx test priv->vlan as well, so the chip and the two hooks must keep to the
  // same condition.
  u32 header_bit = (chip_is_ar8216(priv) && priv->vlan && port == AR8216_PORT_CPU && header)
                       ? AR8216_PORT_CTRL_HEADER
                       : 0;
  ar8xxx_rmw(priv, static_cast<int>(ar8216_reg_port_ctrl(port)),
             AR8216_PORT_CTRL_LEARN | 0x300u /* egress mode */ | AR8216_PORT_CTRL_SINGLE_VLAN | 7u /* state */ |
                 AR8216_PORT_CTRL_HEADER | AR8216_PORT_CTRL_LEARN_LOCK,
             AR8216_PORT_CTRL_LEARN | header_bit | (egress << AR8216_PORT_CTRL_VLAN_MODE_S) |
                 AR8216_PORT_CTRL_STATE_FORWARD);
  // The mode goes to bits 30 and 31, the members to bits 16 up and the id to the low 12 bits. With
  // VLANs off, port 2 with just the CPU port as member gets 0x00010002; with VLANs on and id 5 it
  // gets 0xc0010005.
  ar8xxx_rmw(priv, static_cast<int>(ar8216_reg_port_vlan(port)), 0xc1ff0fffu,
             (ingress << AR8216_PORT_VLAN_MODE_S) | (members << AR8216_PORT_VLAN_DEST_PORTS_S) | pvid);
}

void ar8216_setup_port(ar8xxx_priv *priv, int port, u32 members) { __ar8216_setup_port(priv, port, members, true); }

// The same settings as ar8216_setup_port, but on this chip the id has a register of its own and
// the members and ingress mode move to the second VLAN register.
void ar8236_setup_port(ar8xxx_priv *priv, int port, u32 members) {
  u32 pvid, egress, ingress;
  ar8216_port_vlan_modes(priv, port, &pvid, &egress, &ingress);
  // 0x6b87 covers the same control fields that __ar8216_setup_port clears by name; here the header
  // bit is cleared and never set.
  ar8xxx_rmw(priv, static_cast<int>(ar8216_reg_port_ctrl(port)), 0x6b87u,
             AR8216_PORT_CTRL_LEARN | (egress << AR8216_PORT_CTRL_VLAN_MODE_S) | AR8216_PORT_CTRL_STATE_FORWARD);
  ar8xxx_rmw(priv, static_cast<int>(ar8216_reg_port_vlan(port)), 0x0fff0000u, pvid << AR8236_PORT_VLAN_DEFAULT_ID_S);
  ar8xxx_rmw(priv, static_cast<int>(ar8236_reg_port_vlan2(port)), 0xc07f0000u,
             (ingress << AR8236_PORT_VLAN2_VLAN_MODE_S) | (members << AR8236_PORT_VLAN2_MEMBER_S));
}

// Puts a port into forwarding with learning on and an empty VLAN register, so until setup_port
// runs it has no ports to send to.
void __ar8216_init_port(ar8xxx_priv *priv, int port, bool cpu_ge, bool flow_en) {
  ar8xxx_write(priv, static_cast<int>(ar8216_reg_port_ctrl(port)),
               AR8216_PORT_CTRL_LEARN | AR8216_PORT_CTRL_STATE_FORWARD);
  ar8xxx_write(priv, static_cast<int>(ar8216_reg_port_vlan(port)), 0);
  if (port == AR8216_PORT_CPU) {
    // The CPU port faces the MAC, so its link is forced up at full duplex instead of being
    // negotiated: speed code 2 is 1000 and 1 is 100, as ar8xxx_sw_get_port_link decodes them. The
    // other ports follow their PHY through LINK_AUTO.
    u32 status = AR8216_PORT_STATUS_LINK_UP | AR8216_PORT_STATUS_TXMAC | AR8216_PORT_STATUS_RXMAC |
                 AR8216_PORT_STATUS_DUPLEX | (cpu_ge ? 2u : 1u);
    if (flow_en)
      status |= AR8216_PORT_STATUS_RXFLOW | AR8216_PORT_STATUS_TXFLOW;
    ar8xxx_write(priv, static_cast<int>(ar8216_reg_port_status(port)), status);
  } else {
    ar8xxx_write(priv, static_cast<int>(ar8216_reg_port_status(port)), AR8216_PORT_STATUS_LINK_AUTO);
  }
}

// Of the chips that use this function, the AR8316 alone gets flow control on its CPU port.
void ar8216_init_port(ar8xxx_priv *priv, int port) {
  __ar8216_init_port(priv, port, ar8xxx_has_gige(priv), chip_is_ar8316(priv));
}

void ar8216_init_globals(ar8xxx_priv *priv) {
  ar8xxx_write(priv, AR8216_REG_038, 0xc000050e);
  // 1528 fits the 11-bit field of this chip (at most 2047); the 9028 used by the other two needs
  // their 14-bit field.
  ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8216_GCTRL_MTU, 1528);
}

void ar8236_init_globals(ar8xxx_priv *priv) {
  ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8236_GCTRL_MTU, 9028);
  ar8xxx_reg_set(priv, AR8216_REG_ATU_CTRL, AR8236_ATU_CTRL_RES);
  ar8xxx_reg_set(priv, AR8216_REG_FLOOD_MASK, 0x02010001);
  ar8xxx_rmw(priv, AR8216_REG_MIB_FUNC, AR8216_MIB_FUNC, AR8236_MIB_EN);
}

void ar8316_init_globals(ar8xxx_priv *priv) {
  ar8xxx_write(priv, AR8216_REG_038, 0xc000050e);
  ar8xxx_write(priv, AR8216_REG_FLOOD_MASK, 0x003f003f);
  ar8xxx_rmw(priv, AR8216_REG_GLOBAL_CTRL, AR8236_GCTRL_MTU, 9028);
  ar8xxx_rmw(priv, AR8216_REG_MIB_FUNC, AR8216_MIB_FUNC, AR8236_MIB_EN);
}

// The initialized flag makes a second call do nothing, so a repeated config_init does not reset a
// running chip. The reset bit clears itself when the chip is done, and the PHYs are reset after
// that.
int ar8216_hw_init(ar8xxx_priv *priv) {
  if (priv->initialized)
    return 0;
  ar8xxx_write(priv, AR8216_REG_CTRL, AR8216_CTRL_RESET);
  (void)ar8xxx_reg_wait(priv, AR8216_REG_CTRL, AR8216_CTRL_RESET, 0, 1000);
  ar8xxx_phy_init(priv);
  priv->initialized = true;
  return 0;
}

// Picks the power-on strap value from the MAC interface mode and from whether port 4 serves as a
// separate PHY. Both must be set in priv beforehand; ar8xxx_phy_config_init does that. An
// unsupported mode returns -EINVAL before anything is written.
int ar8316_hw_init(ar8xxx_priv *priv) {
  u32 val = ar8xxx_read(priv, AR8316_REG_POSTRIP);
  u32 newval;
  if (priv->phy->interface == PHY_INTERFACE_MODE_RGMII) {
    if (priv->port4_phy) {
      newval = 0x81461bea;
      pr_info("ar8316: Using port 4 as PHY\n");
    } else {
      newval = 0x01261be2;
      pr_info("ar8316: Using port 4 as switch port\n");
    }
  } else if (priv->phy->interface == PHY_INTERFACE_MODE_GMII) {
    newval = 0x010e5b71;
  } else {
    pr_err("ar8316: unsupported mii mode: %d.\n", static_cast<int>(priv->phy->interface));
    return -EINVAL;
  }
  // When the register already holds the wanted value, the PHYs are left alone and their links stay
  // up. Otherwise the new value is written first and the PHYs are reset after it.
  if (val != newval) {
    ar8xxx_write(priv, AR8316_REG_POSTRIP, newval);
    if (priv->port4_phy && priv->phy->interface == PHY_INTERFACE_MODE_RGMII) {
      ar8xxx_phy_dbg_write(priv, 4, 0x12, 0x480c);
      ar8xxx_phy_dbg_write(priv, 4, 0x0, 0x824e);
      ar8xxx_phy_dbg_write(priv, 4, 0x5, 0x3d47);
      msleep(1000);
    }
    ar8xxx_phy_init(priv);
  }
  priv->initialized = true;
  return 0;
}

}  // namespace

// ---- Shared switch logic -------------------------------------------------------------

int ar8xxx_age_time_val(int t) {
  // Tested first, because the division below would round a small negative value to 0 or pull it
  // towards zero.
  if (t < 0)
    return -EINVAL;
  // The chip counts in steps of 7, and adding 3 rounds to the nearest step: 300 gives 43. A result
  // of 0 is refused, so 3 is too small and 4 gives 1; the largest accepted value is 458748, which
  // gives 65535.
  long v = (static_cast<long>(t) + 3) / 7;
  return (v >= 1 && v <= 0xffff) ? static_cast<int>(v) : -EINVAL;
}

// Writes the whole stored configuration to the chip: VLAN table, ports, mirroring and ageing time.
// The VLAN table is flushed first, so that VLANs emptied since the last call disappear. It takes
// reg_mutex itself, so the caller must not hold it.
int ar8xxx_sw_hw_apply(switch_dev *dev) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  u8 portmask[AR8XXX_NUM_PORTS] = {};

  mutex_guard guard(&priv->reg_mutex);
  chip->vtu_flush(priv);

  if (!priv->init) {
    for (unsigned j = 0; j < dev->vlans; j++) {
      u8 vp = priv->vlan_table[j];
      if (!vp)
        continue;
      // Each member of a VLAN may reach the other members, never itself, and the sets of several
      // VLANs add up. A VLAN of ports 0 to 2 (0x07) adds 0x06 to port 0, 0x05 to port 1 and 0x03
      // to port 2.
      for (unsigned i = 0; i < dev->ports; i++) {
        u8 mask = static_cast<u8>(1u << i);
        if (vp & mask)
          portmask[i] |= static_cast<u8>(vp & ~mask);
      }
      chip->vtu_load_vlan(priv, priv->vlan_id[j], priv->vlan_table[j]);
    }
  } else {
    // While starting, every port talks to the CPU port only.
    for (int i = 0; i < static_cast<int>(dev->ports); i++) {
      if (i == AR8216_PORT_CPU)
        continue;
      // With six ports the CPU port ends up with 0x3e and each of the others with 0x01, so the
      // outer ports cannot reach each other before a configuration is applied.
      portmask[i] = 1u << AR8216_PORT_CPU;
      portmask[AR8216_PORT_CPU] |= static_cast<u8>(1u << i);
    }
  }

  for (int i = 0; i < static_cast<int>(dev->ports); i++)
    chip->setup_port(priv, i, portmask[i]);
  chip->set_mirror_regs(priv);

  if (chip->reg_arl_ctrl) {
    // An age the chip cannot express leaves the register's current value in place.
    int age = ar8xxx_age_time_val(priv->arl_age_time);
    if (age > 0)
      ar8xxx_rmw(priv, static_cast<int>(chip->reg_arl_ctrl), AR8216_ATU_CTRL_AGE_TIME, static_cast<u32>(age));
  }
  return 0;
}

// Returns the configuration to its defaults and applies it. The chip itself is not reset here;
// that is hw_init's work.
int ar8xxx_sw_reset_switch(switch_dev *dev) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  {
    mutex_guard guard(&priv->reg_mutex);
    // Clears from the vlan member to the end of ar8xxx_priv, so the order of the members matters:
    // whatever has to survive a reset, such as the locks, the list link and the chip pointer, must
    // stand before vlan.
    memset(&priv->vlan, 0, sizeof(ar8xxx_priv) - offsetof(ar8xxx_priv, vlan));
    // By default table index and VLAN id are the same number; ar8xxx_sw_set_vid can change that
    // for each entry.
    for (int i = 0; i < AR8XXX_MAX_VLANS; i++)
      priv->vlan_id[i] = static_cast<u16>(i);
    for (int i = 0; i < static_cast<int>(dev->ports); i++)
      chip->init_port(priv, i);
    priv->arl_age_time = 300;
    priv->mirror_rx = false;
    priv->mirror_tx = false;
    priv->source_port = 0;
    priv->monitor_port = 0;
    chip->init_globals(priv);
    (void)chip->atu_flush(priv);
  }
  // Called after the block above has released reg_mutex, because sw_hw_apply takes it again.
  return chip->sw_hw_apply(dev);
}

// Just records the choice; the ports change when the configuration is next applied.
int ar8xxx_sw_set_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  swdev_to_ar8xxx(dev)->vlan = val->value.i != 0;
  return 0;
}

int ar8xxx_sw_get_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = swdev_to_ar8xxx(dev)->vlan;
  return 0;
}

// port_vlan is the index of the table entry and the value is the id the chip will use for it. Like
// the other VLAN setters it does not write to the chip.
int ar8xxx_sw_set_vid(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  priv->vlan_id[val->port_vlan] = static_cast<u16>(val->value.i);
  return 0;
}

int ar8xxx_sw_get_vid(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  val->value.i = priv->vlan_id[val->port_vlan];
  return 0;
}

// vlan is an index into the VLAN table, not a VLAN id; ar8216_port_vlan_modes looks the id up when
// the port is written.
int ar8xxx_sw_set_pvid(switch_dev *dev, int port, int vlan) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (vlan < 0 || vlan >= static_cast<int>(dev->vlans) || port < 0 || port > AR8XXX_NUM_PORTS)
    return -EINVAL;
  priv->pvid[port] = static_cast<u16>(vlan);
  return 0;
}

int ar8xxx_sw_get_pvid(switch_dev *dev, int port, int *vlan) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (port < 0 || port > AR8XXX_NUM_PORTS)
    return -EINVAL;
  *vlan = priv->pvid[port];
  return 0;
}

namespace {

// Lists the members of one VLAN without gaps: a table entry of 0x05 gives len 2 with ports 0 and
// 2. The tagged flag is kept per port and not per VLAN, so a port shows the same flag in every
// VLAN it belongs to.
int ar8216_sw_get_ports(switch_dev *dev, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  u8 ports = priv->vlan_table[val->port_vlan];
  val->len = 0;
  for (unsigned i = 0; i < dev->ports; i++) {
    if (!(ports & (1u << i)))
      continue;
    switch_port *p = &val->value.ports[val->len++];
    p->id = i;
    p->flags = (priv->vlan_tagged & (1u << i)) ? (1u << SWITCH_PORT_FLAG_TAGGED) : 0;
  }
  return 0;
}

// Replaces the member list of one VLAN. Since tagging is a property of the port, the flag given
// here also holds for the port's other VLANs.
int ar8216_sw_set_ports(switch_dev *dev, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  u8 *vt = &priv->vlan_table[val->port_vlan];
  *vt = 0;
  for (u32 i = 0; i < val->len; i++) {
    switch_port *p = &val->value.ports[i];
    if (p->id >= dev->ports || p->id > AR8XXX_NUM_PORTS)
      return -EINVAL;
    if (p->flags & (1u << SWITCH_PORT_FLAG_TAGGED)) {
      priv->vlan_tagged |= static_cast<u8>(1u << p->id);
    } else {
      // Untagged port 2 put into VLAN 3 gets pvid[2] = 3, and its bit 0x04 is taken out of all
      // other entries. Its frames carry no tag on the wire, so the port's primary VLAN is what
      // sorts them.
      priv->vlan_tagged &= static_cast<u8>(~(1u << p->id));
      priv->pvid[p->id] = static_cast<u16>(val->port_vlan);
      // An untagged port belongs to this VLAN alone.
      for (unsigned j = 0; j < dev->vlans; j++) {
        if (j != val->port_vlan)
          priv->vlan_table[j] &= static_cast<u8>(~(1u << p->id));
      }
    }
    *vt |= static_cast<u8>(1u << p->id);
  }
  return 0;
}

}  // namespace

// Translates the chip's port status into the switch layer's form. When the link is down, the
// remaining fields stay zero from the memset.
int ar8xxx_sw_get_port_link(switch_dev *dev, int port, switch_port_link *link) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (port < 0 || port >= static_cast<int>(dev->ports))
    return -EINVAL;
  memset(link, 0, sizeof(*link));
  u32 status = priv->chip->read_port_status(priv, port);
  link->aneg = status & AR8216_PORT_STATUS_LINK_AUTO;
  if (link->aneg) {
    link->link = status & AR8216_PORT_STATUS_LINK_UP;
  } else {
    // A port with a forced link, such as the CPU port, counts as up unless the get_port_link hook
    // knows better. A negative answer from the hook means no answer and keeps it up.
    link->link = true;
    if (priv->get_port_link) {
      int err = priv->get_port_link(static_cast<unsigned>(port));
      if (err >= 0)
        link->link = err != 0;
    }
  }
  if (!link->link)
    return 0;
  link->duplex = status & AR8216_PORT_STATUS_DUPLEX;
  link->tx_flow = status & AR8216_PORT_STATUS_TXFLOW;
  link->rx_flow = status & AR8216_PORT_STATUS_RXFLOW;
  if (link->aneg && link->duplex && priv->chip->read_port_eee_status)
    link->eee = priv->chip->read_port_eee_status(priv, port);
  // The speed code is 0, 1 or 2 for 10, 100 or 1000; the fourth code is reported as speed 0.
  switch (status & AR8216_PORT_STATUS_SPEED) {
    case 0: link->speed = 10; break;
    case 1: link->speed = 100; break;
    case 2: link->speed = 1000; break;
    default: link->speed = 0; break;
  }
  return 0;
}

// ---- MIB counters ----------------------------------------------------------

namespace {

// Starts a function of the counter unit and waits up to 10 polls for the busy bit to clear.
// reg_mutex is held throughout, so two functions never overlap. Callers hold mib_lock already,
// which gives the lock order.
int ar8xxx_mib_op(ar8xxx_priv *priv, u32 op) {
  const u32 reg = priv->chip->mib_func;
  mutex_guard guard(&priv->reg_mutex);
  // The busy bit written with the function starts it.
  ar8xxx_rmw(priv, static_cast<int>(reg), AR8216_MIB_FUNC, (op << AR8216_MIB_FUNC_S) | AR8216_MIB_BUSY);
  return ar8xxx_reg_wait(priv, reg, AR8216_MIB_BUSY, 0, 10);
}

int ar8xxx_mib_capture(ar8xxx_priv *priv) { return ar8xxx_mib_op(priv, AR8216_MIB_FUNC_CAPTURE); }
int ar8xxx_mib_flush(ar8xxx_priv *priv) { return ar8xxx_mib_op(priv, AR8216_MIB_FUNC_FLUSH); }

// Moves one port's counters from the chip into its row of mib_stats. A capture must have succeeded
// before, and the caller must hold mib_lock, which guards the totals.
void ar8xxx_mib_fetch_port_stat(ar8xxx_priv *priv, int port, bool flush) {
  const ar8xxx_chip *chip = priv->chip;
  u64 *mib_stats = &priv->mib_stats[static_cast<unsigned>(port) * chip->num_mibs];
  // On the AR8216, port 2 starts at 0x19000 + 2 * 0xa0 = 0x19140, so its RxGoodByte is read from
  // 0x19178 (low word) and 0x1917c (high word).
  u32 base = chip->reg_port_stats_start + chip->reg_port_stats_length * static_cast<u32>(port);
  for (unsigned i = 0; i < chip->num_mibs; i++) {
    const ar8xxx_mib_desc *mib = &chip->mib_decs[i];
    if (mib->type > priv->mib_type)
      continue;
    u64 t = ar8xxx_read(priv, static_cast<int>(base + mib->offset));
    if (mib->size == 2)
      t |= static_cast<u64>(ar8xxx_read(priv, static_cast<int>(base + mib->offset + 4))) << 32;
    // The register is read even when flushing, and its value is then dropped together with the
    // total. Otherwise it is added, so the totals are right as long as each reading holds just
    // what came in since the one before.
    if (flush)
      mib_stats[i] = 0;
    else
      mib_stats[i] += t;
    cond_resched();
  }
}

// The periodic poll over all ports. If the capture fails, this round is skipped but the next is
// still scheduled. The lock is released before rescheduling, and the interval is read anew each
// time.
void ar8xxx_mib_work_func(work_struct *work) {
  ar8xxx_priv *priv = container_of(to_delayed_work(work), ar8xxx_priv, mib_work);
  {
    mutex_guard guard(&priv->mib_lock);
    if (!ar8xxx_mib_capture(priv))
      for (int i = 0; i < static_cast<int>(priv->dev.ports); i++)
        ar8xxx_mib_fetch_port_stat(priv, i, false);
  }
  (void)schedule_delayed_work(&priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

// An interval of 0 means no polling. The test matters because the work reschedules itself, and
// with 0 it would run again without a pause.
void ar8xxx_mib_start(ar8xxx_priv *priv) {
  if (!ar8xxx_has_mib_counters(priv) || !priv->mib_poll_interval)
    return;
  (void)schedule_delayed_work(&priv->mib_work, msecs_to_jiffies(priv->mib_poll_interval));
}

// Waits for a running poll to end. That poll takes mib_lock, so calling this with mib_lock held
// would deadlock.
void ar8xxx_mib_stop(ar8xxx_priv *priv) {
  if (!ar8xxx_has_mib_counters(priv) || !priv->mib_poll_interval)
    return;
  (void)cancel_delayed_work_sync(&priv->mib_work);
}

}  // namespace

// Clears the totals of all ports first and then has the chip flush its own counters; the result is
// that of the flush.
int ar8xxx_sw_set_reset_mibs(switch_dev *dev, const switch_attr *, switch_val *) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  mutex_guard guard(&priv->mib_lock);
  memset(priv->mib_stats, 0, sizeof(u64) * dev->ports * priv->chip->num_mibs);
  return ar8xxx_mib_flush(priv);
}

int ar8xxx_sw_set_mib_poll_interval(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  // The order is needed: ar8xxx_mib_stop looks at the old interval to decide whether there is work
  // to cancel, so storing 0 first would leave the poll running. ar8xxx_mib_start then goes by the
  // new value.
  ar8xxx_mib_stop(priv);
  priv->mib_poll_interval = val->value.i;
  ar8xxx_mib_start(priv);
  return 0;
}

int ar8xxx_sw_get_mib_poll_interval(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  val->value.i = priv->mib_poll_interval;
  return 0;
}

// Selects the highest counter type to read and show. The totals of counters above it stop growing
// until the type is raised again.
int ar8xxx_sw_set_mib_type(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  priv->mib_type = static_cast<u8>(val->value.i);
  return 0;
}

int ar8xxx_sw_get_mib_type(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  val->value.i = priv->mib_type;
  return 0;
}

// Captures and reads the port's counters with the flush flag, which zeroes its totals for the
// counter types now selected.
int ar8xxx_sw_set_port_reset_mib(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  if (!ar8xxx_has_mib_counters(priv))
    return -EOPNOTSUPP;
  int port = static_cast<int>(val->port_vlan);
  if (port >= static_cast<int>(dev->ports))
    return -EINVAL;
  mutex_guard guard(&priv->mib_lock);
  int ret = ar8xxx_mib_capture(priv);
  if (ret)
    return ret;
  ar8xxx_mib_fetch_port_stat(priv, port, true);
  return 0;
}

namespace {

// A byte total in tenths of KiB, MiB or GiB.
int ar8xxx_byte_to_str(char *buf, int len, u64 byte) {
  unsigned long b;
  const char *unit;
  // Scaling by ten before the division keeps one decimal in integer arithmetic: 1536 bytes give
  // 15, printed as "1.5 KiB". The rest is cut off and not rounded.
  if (byte >= 0x40000000) {
    b = static_cast<unsigned long>(byte * 10 / 0x40000000);
    unit = "GiB";
  } else if (byte >= 0x100000) {
    b = static_cast<unsigned long>(byte * 10 / 0x100000);
    unit = "MiB";
  } else {
    b = static_cast<unsigned long>(byte * 10 / 0x400);
    unit = "KiB";
  }
  return snprintf(buf, static_cast<size_t>(len), "%lu.%lu %s", b / 10, b % 10, unit);
}

}  // namespace

// Formats one port's counters as text in priv->buf. The string returned in val points into that
// buffer, so the next call overwrites it. With polling switched off the call is refused.
int ar8xxx_sw_get_port_mib(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  if (!ar8xxx_has_mib_counters(priv) || !priv->mib_poll_interval)
    return -EOPNOTSUPP;
  int port = static_cast<int>(val->port_vlan);
  if (port >= static_cast<int>(dev->ports))
    return -EINVAL;

  mutex_guard guard(&priv->mib_lock);
  int ret = ar8xxx_mib_capture(priv);
  if (ret)
    return ret;
  // Adds the newest counts to the totals the poll keeps, so the text is current and the next poll
  // loses nothing.
  ar8xxx_mib_fetch_port_stat(priv, port, false);

  const int size = sizeof(priv->buf);
  char *buf = priv->buf;
  int len = snprintf(buf, size, "MIB counters\n");
  const u64 *mib_stats = &priv->mib_stats[static_cast<unsigned>(port) * chip->num_mibs];
  bool mib_stats_empty = true;
  // snprintf returns the length it wanted, so len can pass size once the buffer is full. This test
  // stops the loop before size - len goes negative.
  for (unsigned i = 0; i < chip->num_mibs && len < size; i++) {
    const ar8xxx_mib_desc *mib = &chip->mib_decs[i];
    if (mib->type > priv->mib_type)
      continue;
    len += snprintf(buf + len, static_cast<size_t>(size - len), "%-12s: %llu\n", mib->name,
                    static_cast<unsigned long long>(mib_stats[i]));
    if ((!strcmp(mib->name, "TxByte") || !strcmp(mib->name, "RxGoodByte")) && mib_stats[i] >= 1024 &&
        len < size) {
      char tmp[32];
      ar8xxx_byte_to_str(tmp, sizeof(tmp), mib_stats[i]);
      // Writes over the newline that ended the line, which is why 1 is taken off both the position
      // and the count: "2048" and its newline become "2048 (2.0 KiB)" and a newline.
      len += snprintf(buf + len - 1, static_cast<size_t>(size - len + 1), " (%s)\n", tmp) - 1;
    }
    if (mib_stats[i])
      mib_stats_empty = false;
  }
  // If every counter shown is zero, this one line replaces the list written so far.
  if (mib_stats_empty)
    len = snprintf(buf, size, "No MIB data");
  // Brings the wanted length back to what is really in the buffer, without the terminating zero.
  if (len > size - 1)
    len = size - 1;
  val->value.s = buf;
  val->len = static_cast<u32>(len);
  return 0;
}

// Returns the totals as the last poll left them, with no access to the chip, so they can lag by
// one poll interval. A negative counter index in the chip table means the chip has no such
// counter.
int ar8xxx_sw_get_port_stats(switch_dev *dev, int port, switch_port_stats *stats) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  const ar8xxx_chip *chip = priv->chip;
  if (!ar8xxx_has_mib_counters(priv) || !priv->mib_poll_interval)
    return -EOPNOTSUPP;
  if (port < 0 || port >= static_cast<int>(dev->ports))
    return -EINVAL;
  if (chip->mib_rxb_id < 0 || chip->mib_txb_id < 0)
    return -EOPNOTSUPP;
  mutex_guard guard(&priv->mib_lock);
  const u64 *mib_stats = &priv->mib_stats[static_cast<unsigned>(port) * chip->num_mibs];
  stats->tx_bytes = mib_stats[chip->mib_txb_id];
  stats->rx_bytes = mib_stats[chip->mib_rxb_id];
  return 0;
}

// ---- Mirroring and the address table ----------------------------------------

namespace {

// Exactly one of field and ifield is given: field for the on/off switches, ifield for port
// numbers. The value is stored and the registers are rewritten under one hold of reg_mutex, so
// mirror settings need no later apply.
int ar8xxx_set_mirror(switch_dev *dev, bool *field, int *ifield, u32 value) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  mutex_guard guard(&priv->reg_mutex);
  if (field)
    *field = value != 0;
  else
    *ifield = static_cast<int>(value);
  priv->chip->set_mirror_regs(priv);
  return 0;
}

}  // namespace

int ar8xxx_sw_set_mirror_rx_enable(switch_dev *dev, const switch_attr *, switch_val *val) {
  return ar8xxx_set_mirror(dev, &swdev_to_ar8xxx(dev)->mirror_rx, nullptr, val->value.i);
}
int ar8xxx_sw_get_mirror_rx_enable(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = swdev_to_ar8xxx(dev)->mirror_rx;
  return 0;
}
int ar8xxx_sw_set_mirror_tx_enable(switch_dev *dev, const switch_attr *, switch_val *val) {
  return ar8xxx_set_mirror(dev, &swdev_to_ar8xxx(dev)->mirror_tx, nullptr, val->value.i);
}
int ar8xxx_sw_get_mirror_tx_enable(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = swdev_to_ar8xxx(dev)->mirror_tx;
  return 0;
}
// The port number is not checked here; ar8216_set_mirror_regs leaves mirroring off for a port it
// cannot use.
int ar8xxx_sw_set_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  return ar8xxx_set_mirror(dev, nullptr, &swdev_to_ar8xxx(dev)->monitor_port, val->value.i);
}
int ar8xxx_sw_get_mirror_monitor_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = static_cast<u32>(swdev_to_ar8xxx(dev)->monitor_port);
  return 0;
}
int ar8xxx_sw_set_mirror_source_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  return ar8xxx_set_mirror(dev, nullptr, &swdev_to_ar8xxx(dev)->source_port, val->value.i);
}
int ar8xxx_sw_get_mirror_source_port(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = static_cast<u32>(swdev_to_ar8xxx(dev)->source_port);
  return 0;
}

int ar8xxx_sw_set_arl_age_time(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int age_time = static_cast<int>(val->value.i);
  // Values over 0x7fffffff would turn negative in the cast, so they are refused on the unsigned
  // value. An accepted age reaches the chip with the next apply.
  if (val->value.i > 0x7fffffffu || ar8xxx_age_time_val(age_time) < 0)
    return -EINVAL;
  priv->arl_age_time = age_time;
  return 0;
}

int ar8xxx_sw_get_arl_age_time(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = static_cast<u32>(swdev_to_ar8xxx(dev)->arl_age_time);
  return 0;
}

// Reads the chip's address table into arl_table and then formats it, grouped by port, into
// arl_buf. The returned text points into that buffer and lasts until the next call.
int ar8xxx_sw_get_arl_table(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  mii_bus *bus = priv->mii_bus;
  const ar8xxx_chip *chip = priv->chip;
  char *buf = priv->arl_buf;
  const int buflen = sizeof(priv->arl_buf);
  int i, j, k, len = 0;
  u32 status;

  if (!chip->get_arl_entry)
    return -EOPNOTSUPP;

  mutex_guard guard(&priv->reg_mutex);
  {
    // One hold of the bus lock covers the whole walk, because the page is selected just once, by
    // the INITIALIZE call. The formatting after it needs reg_mutex alone.
    mutex_guard bus_guard(&bus->mdio_lock);
    chip->get_arl_entry(priv, nullptr, nullptr, AR8XXX_ARL_INITIALIZE);
    for (i = 0; i < AR8XXX_NUM_ARL_RECORDS; ++i) {
      arl_entry *a = &priv->arl_table[i];
      // Repeats for the same slot until an entry with at least one new port turns up.
      for (;;) {
        chip->get_arl_entry(priv, a, &status, AR8XXX_ARL_GET_NEXT);
        if (!status)
          goto out;
        // A repeated address loses the ports an earlier entry listed.
        for (j = 0; j < i; ++j) {
          arl_entry *a1 = &priv->arl_table[j];
          if (!memcmp(a->mac, a1->mac, sizeof(a->mac))) {
            // If an earlier record has the address on port 1 (0x02), a repeat with 0x02 comes to 0
            // and its slot is used again, while a repeat with 0x06 is kept as 0x04. Each pair of
            // address and port is thus listed once.
            a->port_map &= static_cast<u16>(~a1->port_map);
            break;
          }
        }
        if (a->port_map)
          break;
      }
    }
  }
// i is now the number of valid records: the slot being filled when the walk ended is not counted.
out:
  len += snprintf(buf + len, static_cast<size_t>(buflen - len), "address resolution table\n");
  if (i == AR8XXX_NUM_ARL_RECORDS)
    len += snprintf(buf + len, static_cast<size_t>(buflen - len),
                    "Too many entries found, displaying the first %d only!\n", AR8XXX_NUM_ARL_RECORDS);
  for (j = 0; j < static_cast<int>(priv->dev.ports); ++j) {
    // An address whose record has several port bits is printed once under each of those ports.
    for (k = 0; k < i; ++k) {
      arl_entry *a = &priv->arl_table[k];
      if (!(a->port_map & (1u << j)))
        continue;
      len += snprintf(buf + len, static_cast<size_t>(buflen - len), "Port %d: MAC %02x:%02x:%02x:%02x:%02x:%02x\n",
                      j, a->mac[5], a->mac[4], a->mac[3], a->mac[2], a->mac[1], a->mac[0]);
      if (len >= buflen - 1)
        break;
    }
  }
  if (len > buflen - 1)
    len = buflen - 1;
  val->value.s = buf;
  val->len = static_cast<u32>(len);
  return 0;
}

// Starts the flush and returns; an error means the address table stayed busy and nothing was
// flushed.
int ar8xxx_sw_set_flush_arl_table(switch_dev *dev, const switch_attr *, switch_val *) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  mutex_guard guard(&priv->reg_mutex);
  return priv->chip->atu_flush(priv);
}

// Here port_vlan carries the port number, as it does for the other attributes that belong to a
// port.
int ar8xxx_sw_set_flush_port_arl_table(switch_dev *dev, const switch_attr *, switch_val *val) {
  ar8xxx_priv *priv = swdev_to_ar8xxx(dev);
  int port = static_cast<int>(val->port_vlan);
  if (port >= static_cast<int>(dev->ports))
    return -EINVAL;
  mutex_guard guard(&priv->reg_mutex);
  return priv->chip->atu_flush_port(priv, port);
}

// ---- The AR8216 family's tables ------------------------------------------------------------

namespace {

const switch_attr ar8xxx_sw_attr_globals[] = {
    AR8XXX_GLOBAL_ATTRS(AR8XXX_NUM_PORTS - 1)
    AR8XXX_ARL_ATTRS
};

const switch_attr ar8xxx_sw_attr_port[] = {
    AR8XXX_PORT_MIB_ATTRS
    {0, SWITCH_TYPE_NOVAL, "flush_arl_table", "Flush port's ARL table entries", ar8xxx_sw_set_flush_port_arl_table,
     nullptr, 0, 0, 0},
};

// 4094 is the highest VLAN id that 802.1Q leaves for use.
const switch_attr ar8xxx_sw_attr_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4094)", ar8xxx_sw_set_vid, ar8xxx_sw_get_vid, 0, 0, 4094},
};

const switch_dev_ops ar8xxx_sw_ops = {
    .attr_global = {ARRAY_SIZE(ar8xxx_sw_attr_globals), ar8xxx_sw_attr_globals},
    .attr_port = {ARRAY_SIZE(ar8xxx_sw_attr_port), ar8xxx_sw_attr_port},
    .attr_vlan = {ARRAY_SIZE(ar8xxx_sw_attr_vlan), ar8xxx_sw_attr_vlan},
    .get_vlan_ports = ar8216_sw_get_ports,
    .set_vlan_ports = ar8216_sw_set_ports,
    .get_port_pvid = ar8xxx_sw_get_pvid,
    .set_port_pvid = ar8xxx_sw_set_pvid,
    .apply_config = ar8xxx_sw_hw_apply,
    .reset_switch = ar8xxx_sw_reset_switch,
    .get_port_link = ar8xxx_sw_get_port_link,
    .set_port_link = nullptr,
    .get_port_stats = ar8xxx_sw_get_port_stats,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// The three chips differ in these fields only.
#define AR8216_FAMILY_CHIP(caps_, start_, len_, hw_init_, name_, vlans_, globals_, setup_, mibs_, rxb_, txb_)      \
  {                                                                                                           \
    caps_, false, false, start_, len_, AR8216_REG_ATU_CTRL, hw_init_, nullptr, name_, vlans_, 6, &ar8xxx_sw_ops, \
        globals_, ar8216_init_port, setup_, ar8216_read_port_status, nullptr, ar8216_atu_flush,                 \
        ar8216_atu_flush_port, ar8216_vtu_flush, ar8216_vtu_load_vlan, nullptr, ar8216_set_mirror_regs,         \
        ar8216_get_arl_entry, ar8xxx_sw_hw_apply, nullptr, nullptr, nullptr, mibs_, ARRAY_SIZE(mibs_),          \
        AR8216_REG_MIB_FUNC, rxb_, txb_                                                                        \
  }

// 0x19000 and 0xa0 are the start of the port counters and the distance between ports, 16 is the
// size of the VLAN table, and 14 and 29 are the positions of RxGoodByte and TxByte in ar8216_mibs.
const ar8xxx_chip ar8216_chip = AR8216_FAMILY_CHIP(AR8XXX_CAP_MIB_COUNTERS, 0x19000, 0xa0, ar8216_hw_init,
                                                   "Atheros AR8216", 16, ar8216_init_globals, ar8216_setup_port,
                                                   ar8216_mibs, 14, 29);
const ar8xxx_chip ar8236_chip = AR8216_FAMILY_CHIP(AR8XXX_CAP_MIB_COUNTERS, 0x20000, 0x100, ar8216_hw_init,
                                                   "Atheros AR8236", 16, ar8236_init_globals, ar8236_setup_port,
                                                   ar8236_mibs, 15, 31);
// Combines the AR8216 way of setting up ports with the AR8236 counter table. It is the one gigabit
// chip of the three, has 128 VLANs and brings its own hw_init for the strap register.
const ar8xxx_chip ar8316_chip = AR8216_FAMILY_CHIP(AR8XXX_CAP_GIGE | AR8XXX_CAP_MIB_COUNTERS, 0x20000, 0x100,
                                                   ar8316_hw_init, "Atheros AR8316", 128, ar8316_init_globals,
                                                   ar8216_setup_port, ar8236_mibs, 15, 31);

#undef AR8216_FAMILY_CHIP

// Identifies the chip and sets priv->chip, on which nearly everything else depends. Just register
// reads are used, since writes need the chip table. Any failure returns -ENODEV.
int ar8xxx_id_chip(ar8xxx_priv *priv) {
  u32 val = ar8xxx_read(priv, AR8216_REG_CTRL);
  if (val == ~0u)
    return -ENODEV;
  u16 id = static_cast<u16>(val & 0xffff);
  // The id must read the same ten more times. All ones is what an MDIO bus gives when nothing
  // answers, so that value is refused each time.
  for (int i = 0; i < 10; i++) {
    val = ar8xxx_read(priv, AR8216_REG_CTRL);
    if (val == ~0u || static_cast<u16>(val & 0xffff) != id)
      return -ENODEV;
  }
  priv->chip_ver = static_cast<u8>((id >> AR8216_CTRL_VERSION_S) & 0xff);
  priv->chip_rev = static_cast<u8>(id & AR8216_CTRL_REVISION);
  switch (priv->chip_ver) {
    case AR8XXX_VER_AR8216: priv->chip = &ar8216_chip; break;
    case AR8XXX_VER_AR8236: priv->chip = &ar8236_chip; break;
    case AR8XXX_VER_AR8316: priv->chip = &ar8316_chip; break;
    case AR8XXX_VER_AR8327: priv->chip = &ar8327_chip; break;
    case AR8XXX_VER_AR8337: priv->chip = &ar8337_chip; break;
    default:
      pr_err("ar8216: Unknown Atheros device [ver=%d, rev=%d]\n", priv->chip_ver, priv->chip_rev);
      return -ENODEV;
  }
  return 0;
}

// ---- The 2-byte header of the AR8216's CPU port -------------------------------------------

void ar8216_mangle_rx(net_device *dev, skbuff *skb) {
  auto *priv = static_cast<ar8xxx_priv *>(dev->switch_ptr);
  // With VLANs off the chip adds no header, so the frame is left as it is; so is one too short to
  // hold the header.
  if (!priv || !priv->vlan || skb->len < AR8216_HEADER_LEN)
    return;
  u8 *buf = skb->data;
  // The low three bits of the first header byte name the port the frame came in on. They are taken
  // before the pull moves the data start past the header.
  u8 port = buf[0] & 0x7;
  skb_pull(skb, AR8216_HEADER_LEN);
  buf = skb->data;
  // A tagged frame from an untagged port carries the port's primary VLAN.
  if (skb->len >= 2 * ETH_ALEN + 4 && buf[2 * ETH_ALEN] == 0x81 && buf[2 * ETH_ALEN + 1] == 0x00 &&
      port <= AR8XXX_NUM_PORTS && !(priv->vlan_tagged & (1u << port))) {
    // Bytes 14 and 15 hold the tag's priority bits and the 12-bit id. The upper four bits of byte
    // 14 are kept and the id is replaced: id 0x123 leaves n1 23, with n as it was.
    u16 vlan = priv->vlan_id[priv->pvid[port]];
    buf[2 * ETH_ALEN + 2] = static_cast<u8>((buf[2 * ETH_ALEN + 2] & 0xf0) | ((vlan >> 8) & 0x0f));
    buf[2 * ETH_ALEN + 3] = static_cast<u8>(vlan & 0xff);
  }
}

// Returns the frame to send, or null if it had to be freed; after a null the caller must not touch
// skb again.
skbuff *ar8216_mangle_tx(net_device *dev, skbuff *skb) {
  auto *priv = static_cast<ar8xxx_priv *>(dev->switch_ptr);
  if (!priv) {
    kfree_skb(skb);
    return nullptr;
  }
  if (!priv->vlan)
    return skb;
  // The header needs two bytes in front of the frame, and the head is reallocated if they are not
  // there. GFP_ATOMIC is used because a transmit path may not sleep.
  if (skb_headroom(skb) < AR8216_HEADER_LEN && pskb_expand_head(skb, AR8216_HEADER_LEN, 0, GFP_ATOMIC)) {
    kfree_skb(skb);
    return nullptr;
  }
  u8 *buf = skb_push(skb, AR8216_HEADER_LEN);
  buf[0] = AR8216_HEADER_TX0;
  buf[1] = AR8216_HEADER_TX1;
  return skb;
}

// ---- PHY driver ----------------------------------------------------------------------------

int ar8xxx_start(ar8xxx_priv *priv) {
  // While init is set, the apply inside the reset keeps the outer ports apart, each talking to the
  // CPU port alone. It is cleared again on success and on failure, so that later applies use the
  // VLAN table.
  priv->init = true;
  int ret = priv->chip->hw_init(priv);
  if (ret) {
    priv->init = false;
    return ret;
  }
  ret = ar8xxx_sw_reset_switch(&priv->dev);
  priv->init = false;
  if (ret)
    return ret;
  // Started last, so the poll cannot run against a chip that failed to come up.
  ar8xxx_mib_start(priv);
  return 0;
}

// Runs for each PHY the driver bound. The PHY at address 0 starts the switch; one at another
// address matters for the AR8316 alone.
int ar8xxx_phy_config_init(phy_device *phydev) {
  auto *priv = static_cast<ar8xxx_priv *>(phydev->priv);
  if (!priv) {
    dev_warn(&phydev->mdio.dev, "no switch record\n");
    return -ENODEV;
  }
  // Chips with this flag were started in the probe, so all that is left is to turn autonegotiation
  // back on where it is wanted but found off.
  if (priv->chip->config_at_probe) {
    if (phydev->autoneg == AUTONEG_ENABLE) {
      int ctrl = phy_read(phydev, MII_BMCR);
      if (ctrl >= 0 && !(ctrl & BMCR_ANENABLE)) {
        _dev_info(&phydev->mdio.dev, "ANEG disabled, re-enabling ...\n");
        (void)phy_write(phydev, MII_BMCR, static_cast<u16>(ctrl | BMCR_ANENABLE | BMCR_ANRESTART));
      }
    }
    return 0;
  }
  // Set before any hw_init below, since ar8316_hw_init reads the interface mode from it.
  priv->phy = phydev;
  if (phydev->mdio.addr != 0) {
    if (chip_is_ar8316(priv)) {
      // Port 4 serves as a PHY of its own: the switch keeps ports 0-3.
      priv->dev.ports = 5;
      // The strap register depends on port4_phy, so an AR8316 that is already running has to go
      // through its hw_init again.
      priv->initialized = false;
      priv->port4_phy = true;
      return ar8316_hw_init(priv);
    }
    return 0;
  }
  int ret = ar8xxx_start(priv);
  if (ret)
    return ret;
  // The AR8216 alone puts the 2-byte header on CPU port frames, so no other chip needs the hooks.
  // switch_ptr is set before them because both read it.
  if (chip_is_ar8216(priv) && phydev->attached_dev) {
    net_device *dev = phydev->attached_dev;
    // The 2-byte header and the 14-byte Ethernet header make 16 bytes, so the IP header behind
    // them falls on a four-byte boundary without extra padding.
    dev->priv_flags |= IFF_NO_IP_ALIGN;
    dev->switch_ptr = priv;
    dev->mangle_rx = ar8216_mangle_rx;
    dev->mangle_tx = ar8216_mangle_tx;
  }
  return 0;
}

// Compares each port's link with the state remembered in link_up and handles just the changes.
// reg_mutex guards link_up and the address table flush; the result tells whether any port changed.
bool ar8xxx_check_link_states(ar8xxx_priv *priv) {
  bool link_new, changed = false;
  mutex_guard guard(&priv->reg_mutex);
  for (int i = 0; i < static_cast<int>(priv->dev.ports); i++) {
    u32 status = priv->chip->read_port_status(priv, i);
    link_new = status & AR8216_PORT_STATUS_LINK_UP;
    if (link_new == priv->link_up[i])
      continue;
    priv->link_up[i] = link_new;
    changed = true;
    // A port that lost its link forgets the addresses it learnt.
    if (!link_new)
      (void)priv->chip->atu_flush_port(priv, i);
    _dev_info(priv->pdev, "Port %d is %s\n", i, link_new ? "up" : "down");
  }
  return changed;
}

// For address 0 the link reported to the MAC is that of the switch's CPU port; the other PHYs are
// read in the usual generic way.
int ar8xxx_phy_read_status(phy_device *phydev) {
  auto *priv = static_cast<ar8xxx_priv *>(phydev->priv);
  if (phydev->state == PHY_CHANGELINK)
    (void)ar8xxx_check_link_states(priv);
  if (phydev->mdio.addr != 0)
    return genphy_read_status(phydev);

  switch_port_link link;
  (void)ar8xxx_sw_get_port_link(&priv->dev, AR8216_PORT_CPU, &link);
  phydev->link = link.link;
  // Without a link, speed, duplex and state keep their previous values.
  if (!phydev->link)
    return 0;
  switch (link.speed) {
    case 10: phydev->speed = SPEED_10; break;
    case 100: phydev->speed = SPEED_100; break;
    case 1000: phydev->speed = SPEED_1000; break;
    default: phydev->speed = 0; break;
  }
  phydev->duplex = link.duplex ? DUPLEX_FULL : DUPLEX_HALF;
  phydev->state = PHY_RUNNING;
  if (phydev->attached_dev)
    netif_carrier_on(phydev->attached_dev);
  // Called after speed and duplex are stored, since the MAC's handler works from those fields.
  if (phydev->adjust_link && phydev->attached_dev)
    phydev->adjust_link(phydev->attached_dev);
  return 0;
}

// The link between the CPU port and the MAC is fixed, so address 0 has nothing to negotiate.
int ar8xxx_phy_config_aneg(phy_device *phydev) {
  if (phydev->mdio.addr == 0)
    return 0;
  return genphy_config_aneg(phydev);
}

// Does nothing, because ar8xxx_phy_init resets all the switch PHYs together when the chip is
// started.
int ar8xxx_phy_soft_reset(phy_device *) { return 0; }

// The driver's id mask matches every PHY whose upper id half is 0x004d, including ones that are
// not in a switch. This looks for an exact switch PHY id at addresses 0 to 4; one is enough, and
// addresses that fail to read are passed over.
bool ar8xxx_is_possible(mii_bus *bus) {
  for (int i = 0; i < 5; i++) {
    int hi = mdiobus_read(bus, i, MII_PHYSID1), lo = mdiobus_read(bus, i, MII_PHYSID2);
    if (hi < 0 || lo < 0)
      continue;
    u32 phy_id = (static_cast<u32>(hi) << 16) | static_cast<u32>(lo);
    switch (phy_id) {
      case 0x004dd033:
      case 0x004dd034:
      case 0x004dd036:
      case 0x004dd041:
      case 0x004dd042:
      case 0x004dd043:
        return true;
      default:
        break;
    }
  }
  return false;
}

// Copes with a record that was only partly set up: chip is still null when identification failed,
// and kfree accepts null. The record must be off the list and its work stopped.
void ar8xxx_free(ar8xxx_priv *priv) {
  if (priv->chip && priv->chip->cleanup)
    priv->chip->cleanup(priv);
  kfree(priv->chip_data);
  kfree(priv->mib_stats);
  kfree(priv);
}

// Binds one PHY to the switch on its bus. The first PHY to arrive creates and registers the switch
// record; later ones on the same bus find it in the list and share it.
int ar8xxx_phy_probe(phy_device *phydev) {
  int addr = phydev->mdio.addr;
  if (addr != 0 && addr != 3 && addr != 4)
    return -ENODEV;
  if (!ar8xxx_is_possible(phydev->mdio.bus))
    return -ENODEV;

  // Held over both the search and the creation, so two PHYs of one bus cannot each create a
  // record.
  mutex_guard guard(&ar8xxx_dev_list_lock);
  ar8xxx_priv *priv = nullptr, *it;
  list_for_each_entry(it, &ar8xxx_dev_list, list) {
    if (it->mii_bus == phydev->mdio.bus) {
      priv = it;
      break;
    }
  }
  bool created = false;
  if (!priv) {
    priv = static_cast<ar8xxx_priv *>(kzalloc(sizeof(ar8xxx_priv), GFP_KERNEL));
    if (!priv)
      return -ENOMEM;
    mutex_init(&priv->reg_mutex);
    mutex_init(&priv->mib_lock);
    INIT_DELAYED_WORK(&priv->mib_work, ar8xxx_mib_work_func);
    INIT_LIST_HEAD(&priv->list);
    priv->mii_bus = phydev->mdio.bus;
    priv->pdev = &phydev->mdio.dev;
    // Must come before the switch_dev fields and the counter array are filled, since their sizes
    // and names come from the chip table.
    int ret = ar8xxx_id_chip(priv);
    if (ret) {
      ar8xxx_free(priv);
      return ret;
    }
    switch_dev *swdev = &priv->dev;
    swdev->cpu_port = AR8216_PORT_CPU;
    swdev->name = priv->chip->name;
    swdev->vlans = static_cast<unsigned>(priv->chip->vlans);
    swdev->ports = static_cast<unsigned>(priv->chip->ports);
    swdev->ops = priv->chip->swops;
    swdev->alias = dev_name(&priv->mii_bus->dev);
    if (ar8xxx_has_mib_counters(priv)) {
      // One row of num_mibs totals for each port, zeroed by kcalloc.
      priv->mib_stats = static_cast<u64 *>(
          kcalloc(static_cast<size_t>(swdev->ports) * priv->chip->num_mibs, sizeof(u64), GFP_KERNEL));
      if (!priv->mib_stats) {
        ar8xxx_free(priv);
        return -ENOMEM;
      }
    }
    // Up to here nothing else refers to the record, so a failure may simply free it. It joins the
    // list after the registration has succeeded.
    ret = register_switch(swdev, nullptr);
    if (ret) {
      ar8xxx_free(priv);
      return ret;
    }
    pr_info("%s: %s rev. %u switch registered on %s\n", swdev->devname, swdev->name, priv->chip_rev,
            dev_name(&priv->mii_bus->dev));
    list_add(&priv->list, &ar8xxx_dev_list);
    created = true;
  }

  // One count for each bound PHY; ar8xxx_phy_remove gives it back, and the last one takes the
  // switch down.
  priv->use_count++;
  if (addr == 0) {
    u32 speed = ar8xxx_has_gige(priv) ? SUPPORTED_1000baseT_Full : SUPPORTED_100baseT_Full;
    // The CPU link has one fixed speed, so exactly one mode is offered.
    phydev->supported = speed;
    phydev->advertising = ar8xxx_has_gige(priv) ? SUPPORTED_1000baseT_Full : SUPPORTED_100baseT_Full;
    if (priv->chip->config_at_probe) {
      priv->phy = phydev;
      int ret = ar8xxx_start(priv);
      if (ret) {
        // Undoes this PHY's count. The record goes away if no other PHY uses it; the counter poll
        // has not been started then, as ar8xxx_start does that last.
        if (--priv->use_count == 0) {
          list_del(&priv->list);
          unregister_switch(&priv->dev);
          ar8xxx_free(priv);
        }
        return ret;
      }
    }
  } else if (ar8xxx_has_gige(priv)) {
    // The driver entry offers basic features only, so the gigabit mode is added here for chips
    // that have it.
    phydev->supported |= SUPPORTED_1000baseT_Full;
    phydev->advertising |= SUPPORTED_1000baseT_Full;
    if (priv->chip->phy_rgmii_set)
      priv->chip->phy_rgmii_set(priv, phydev);
  }
  (void)created;
  // Set at the very end, so a failed probe leaves no pointer to the record behind.
  phydev->priv = priv;
  return 0;
}

// Takes back what ar8xxx_phy_config_init put on the network device. Both hooks check for a null
// switch_ptr: the transmit one then drops the frame, the receive one leaves it unchanged.
void ar8xxx_phy_detach(phy_device *phydev) {
  net_device *dev = phydev->attached_dev;
  if (!dev)
    return;
  dev->priv_flags &= ~IFF_NO_IP_ALIGN;
  dev->switch_ptr = nullptr;
  dev->mangle_rx = nullptr;
  dev->mangle_tx = nullptr;
}

void ar8xxx_phy_remove(phy_device *phydev) {
  auto *priv = static_cast<ar8xxx_priv *>(phydev->priv);
  if (WARN_ON(!priv))
    return;
  phydev->priv = nullptr;
  mutex_guard guard(&ar8xxx_dev_list_lock);
  // Other PHYs of the same switch still use the record, so just the last removal goes on.
  if (--priv->use_count > 0)
    return;
  list_del(&priv->list);
  unregister_switch(&priv->dev);
  // The poll works on priv and reschedules itself, so it must be stopped before the record is
  // freed. Waiting for it under the list lock cannot deadlock, as the poll does not take that
  // lock.
  ar8xxx_mib_stop(priv);
  ar8xxx_free(priv);
}

// Matches on the upper half of the PHY id alone, which covers the whole family; the probe then
// narrows it down by address and exact id.
phy_driver ar8xxx_phy_driver[] = {
    {
        .phy_id = 0x004d0000,
        .name = "Atheros AR8216/AR8236/AR8316",
        .phy_id_mask = 0xffff0000,
        .features = PHY_BASIC_FEATURES,
        .soft_reset = ar8xxx_phy_soft_reset,
        .config_init = ar8xxx_phy_config_init,
        .probe = ar8xxx_phy_probe,
        .config_aneg = ar8xxx_phy_config_aneg,
        .read_status = ar8xxx_phy_read_status,
        .detach = ar8xxx_phy_detach,
        .remove = ar8xxx_phy_remove,
    },
};

// The MDIO device of the switch's own address is described by boards but
// carries nothing this driver serves.
int ar8xxx_mdiodev_probe(mdio_device *) { return -EINVAL; }

mdio_driver ar8xxx_mdio_driver = {
    .mdiodrv = {.driver = {.name = "ar8xxx-switch"}, .flags = 0},
    .probe = ar8xxx_mdiodev_probe,
    .remove = nullptr,
};

}  // namespace

// Registers the PHY driver first and the MDIO driver second. If the second fails the first is
// taken back, so the function leaves either both registered or neither.
int ar8216_init() {
  int ret = phy_drivers_register(ar8xxx_phy_driver, ARRAY_SIZE(ar8xxx_phy_driver), nullptr);
  if (ret)
    return ret;
  ret = mdio_driver_register(&ar8xxx_mdio_driver);
  if (ret)
    phy_drivers_unregister(ar8xxx_phy_driver, ARRAY_SIZE(ar8xxx_phy_driver));
  return ret;
}

#if defined(ZAVIK_TARGET)
__define_initcall_ordered(ar8216_init, 6, "110");
#endif

}  // namespace zavik
