// IP175A, IP175C, IP175D and IP178C Fast Ethernet switches managed over
// MDIO: every switch register is a (PHY address, register) pair on the bus
// of the MAC the switch hangs off. The driver binds to the switch's PHY-0
// identity, reports a fixed 100 Mbit/s full-duplex link to that MAC and
// registers the chip as a switch. A constant register map per model drives
// one programming routine for the IP175A, IP175C and IP178C; the IP175D has
// its own. Every setting is programmed at once.
#include <zavik/delay.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mii.h>
#include <zavik/phy.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/switch.h>

namespace zavik {

namespace {

// Keeps the wanted switch configuration in memory and writes it to the chip over MDIO. Probing
// identifies the model and points the state at its constant table; config_init registers the
// switch and resets it. Attribute setters for VLANs, tags and port VLAN IDs change the shared
// state first and then call the model's update function, which writes the tables out again from
// that state. Port speed and direct register access bypass the state and go straight to the chip.
// The state lives from probe to remove.
constexpr int MAX_VLANS = 16;
constexpr int MAX_PORTS = 9;

// A register: PHY address in the upper half, register number in the lower;
// 0xffff in either half is no register.
using reg = u32;
// The layout allows arithmetic on the lower half: R(29, 19) + 2 is R(29, 21). Tables that span
// consecutive registers are walked this way.
constexpr reg R(u16 phy, u16 r) { return static_cast<u32>(phy) << 16 | r; }
constexpr reg NOTSUPPORTED = 0xffffffff;
constexpr bool REG_SUPP(reg x) { return (x >> 16) != 0xffff && (x & 0xffff) != 0xffff; }
constexpr u16 REG_PHY(reg x) { return static_cast<u16>(x >> 16); }
constexpr u16 REG_REG(reg x) { return static_cast<u16>(x & 0xffff); }
using bitnum = s8;
// Marks a port without a bit in a register, or a feature the model lacks. Code must test for it
// before shifting, since it is negative.
constexpr bitnum NOBIT = -1;

struct ip17xx_switch;

// Describes one chip as data. The tables below are initialised by position, so fields cannot be
// reordered or inserted without changing each of them.
struct ip17xx_model {
  const char *name;
  s8 port_count;
  s8 cpu_port;
  // One register per port for its default VLAN; unsupported entries are skipped.
  reg default_vid_regs[MAX_PORTS];
  // Both may name the same register, as on the IP175C, where the two bit tables then use different
  // bits of it.
  reg add_tag_reg, strip_tag_reg;
  bitnum add_tag_bits[MAX_PORTS], strip_tag_bits[MAX_PORTS];
  // Port 5 has its own register because it does not follow on from those of ports 0 to 4 on the
  // IP175C.
  reg share_reg, share_reg_port5;
  // Where two ports share a register, the even one and the odd one use different halves. The index
  // into these arrays is the member port, not the port being configured.
  bitnum share_even_bits[MAX_PORTS], share_odd_bits[MAX_PORTS];
  reg member_reg;
  bitnum member_even_bits[MAX_PORTS], member_odd_bits[MAX_PORTS];
  int reset_value;
  reg reset_reg, mode_reg;
  int mode_value;
  reg control_reg;
  // group_max is a count, not a bit: the number of VLAN groups the field at group_shift can
  // express. The field is as wide as group_max - 1, so 8 gives a three-bit mask.
  bitnum vlan_enable_bit, router_bit, group_max, group_shift;
  reg mii_enable_reg;
  bitnum mii_enable_bit;
  // Non-zero gives each port or VLAN a register of its own; zero packs two into one.
  s8 one_vlan_per_reg;
  int (*update_state)(ip17xx_switch *state);
  int (*set_vlan_mode)(ip17xx_switch *state);
  int (*reset)(ip17xx_switch *state);
};

// pvid is an index into vlans, not a VLAN ID. share_mask is derived from the VLAN members by
// ip175c_correct_vlan_state and is not set by users.
struct port_setting {
  u16 pvid;
  u32 share_mask;
};

struct vlan_setting {
  u32 members;
  u32 vid;
};

// Embeds the switch_dev by value, which lets get_state recover the whole state from the pointer
// passed to the operations. It must therefore outlive the registration.
struct ip17xx_switch {
  switch_dev dev;
  struct mii_bus *mii_bus;
  bool registered;
  int router_mode;
  int vlan_enabled;
  port_setting ports[MAX_PORTS];
  // One bit per port, shared by all VLANs: a port cannot be tagged in one VLAN and untagged in
  // another.
  u32 add_tag;
  u32 remove_tag;
  int num_vlans;
  vlan_setting vlans[MAX_VLANS];
  const ip17xx_model *regs;
  u16 proc_mii_phy;  // register chosen for direct access; 0xffff unset
  u16 proc_mii_reg;
  // Holds the text of the last port status; the pointer handed out stays good until the next
  // status query overwrites it.
  char buf[80];
};

ip17xx_switch *get_state(switch_dev *dev) { return container_of(dev, ip17xx_switch, dev); }

// Returns the 16-bit value or a negative error. The error is logged here, so callers just pass it
// on.
int ip_phy_read(ip17xx_switch *state, int port, int regnum) {
  int val = mdiobus_read(state->mii_bus, port, static_cast<u32>(regnum));
  if (val < 0)
    pr_warn("IP17xx: Unable to get MII register %d,%d: error %d\n", port, regnum, -val);
  return val;
}

int ip_phy_write(ip17xx_switch *state, int port, int regnum, u16 val) {
  int err = mdiobus_write(state->mii_bus, port, static_cast<u32>(regnum), val);
  if (err < 0)
    pr_warn("IP17xx: Unable to write MII register %d,%d: error %d\n", port, regnum, -err);
  return err;
}

// A failed read is returned and the register left as it was.
int ip_phy_write_masked(ip17xx_switch *state, int port, int regnum, u16 mask, u16 data) {
  int val = ip_phy_read(state, port, regnum);
  if (val < 0)
    return val;
  return ip_phy_write(state, port, regnum, static_cast<u16>((val & ~mask) | data));
}

int getPhy(ip17xx_switch *state, reg mii) {
  if (!REG_SUPP(mii))
    return -EFAULT;
  return ip_phy_read(state, REG_PHY(mii), REG_REG(mii));
}

// The write is followed by a 2 ms pause and a read back whose result is discarded, so success
// means that the write was accepted, not that the value was verified. An unsupported register
// gives -EFAULT.
int setPhy(ip17xx_switch *state, reg mii, u16 value) {
  if (!REG_SUPP(mii))
    return -EFAULT;
  int err = ip_phy_write(state, REG_PHY(mii), REG_REG(mii), value);
  if (err < 0)
    return err;
  mdelay(2);
  (void)getPhy(state, mii);
  return 0;
}

// Writes bit i of mask into bit position bits[i] of the register.
int set_bits(ip17xx_switch *state, reg mii, const bitnum *bits, u32 mask) {
  int val = getPhy(state, mii);
  if (val < 0)
    return val;
  u16 v = static_cast<u16>(val);
  for (int i = 0; i < MAX_PORTS; i++) {
    if (bits[i] == NOBIT)
      continue;
    if (mask & (1u << i))
      v = static_cast<u16>(v | (1u << bits[i]));
    else
      v = static_cast<u16>(v & ~(1u << bits[i]));
  }
  return setPhy(state, mii, v);
}

// ---- IP175C family --------------------------------------------------------------

int ip175c_set_state(ip17xx_switch *state) {
  const ip17xx_model *m = state->regs;
  int err;

  if (!REG_SUPP(m->add_tag_reg))
    return -EFAULT;
  if ((err = set_bits(state, m->add_tag_reg, m->add_tag_bits, state->add_tag)) < 0)
    return err;
  if (!REG_SUPP(m->strip_tag_reg))
    return -EFAULT;
  if ((err = set_bits(state, m->strip_tag_reg, m->strip_tag_bits, state->remove_tag)) < 0)
    return err;

  if (REG_SUPP(m->share_reg)) {
    for (int i = 0; i < m->port_count; i++) {
      reg r;
      // Finds the register for port i. On the IP175C ports 0 and 1 share 29.19, ports 2 and 3
      // share 29.20, port 4 has 29.21 and port 5 has 30.18. On the IP178C port i simply uses 31.i.
      if (m->one_vlan_per_reg)
        r = m->share_reg + static_cast<u32>(i);
      else if (i < 4)
        r = m->share_reg + static_cast<u32>(i / 2);
      else if (i == 4)
        r = m->share_reg + 2;
      else if (i == 5)
        r = m->share_reg_port5;
      else
        continue;
      if (!REG_SUPP(r))
        continue;
      // Parity chooses the half even where a port is alone in its register, so port 4 uses the
      // even bits and port 5 the odd ones.
      const bitnum *bits = (i % 2 == 0) ? m->share_even_bits : m->share_odd_bits;
      if ((err = set_bits(state, r, bits, state->ports[i].share_mask)) < 0)
        return err;
    }
  }

  if (REG_SUPP(m->member_reg)) {
    for (int i = 0; i < MAX_VLANS; i++) {
      // All 16 VLANs are written, empty ones too, which clears members left from an earlier
      // configuration. Packed in pairs, VLANs 4 and 5 of the IP175C both go to 30.3, in the low
      // and high byte.
      reg r = m->member_reg + static_cast<u32>(m->one_vlan_per_reg ? i : i / 2);
      const bitnum *bits = (i % 2 == 0) ? m->member_even_bits : m->member_odd_bits;
      if ((err = set_bits(state, r, bits, state->vlans[i].members)) < 0)
        return err;
    }
  }

  for (int i = 0; i < MAX_PORTS; i++) {
    if (REG_SUPP(m->default_vid_regs[i]) && (err = setPhy(state, m->default_vid_regs[i], state->ports[i].pvid)) < 0)
      return err;
  }

  if (REG_SUPP(m->control_reg)) {
    // Router, VLAN and group bits share this register, so they are merged into one value and
    // written together.
    int val = getPhy(state, m->control_reg);
    if (val < 0)
      return val;
    u32 v = static_cast<u32>(val);
    if (m->router_bit != NOBIT) {
      if (state->router_mode)
        v |= 1u << m->router_bit;
      else
        v &= ~(1u << m->router_bit);
    }
    if (m->vlan_enable_bit != NOBIT) {
      if (state->vlan_enabled)
        v |= 1u << m->vlan_enable_bit;
      else
        v &= ~(1u << m->vlan_enable_bit);
    }
    if (m->group_shift != NOBIT) {
      // The field holds the number of VLANs minus one. With group_max 8 and shift 8, three VLANs
      // give 2 << 8, or 0x200; more than eight are capped at 7. No VLANs leave the field 0, the
      // same as one.
      v &= ~(static_cast<u32>(m->group_max - 1) << m->group_shift);
      if (state->num_vlans >= 1 && state->num_vlans <= m->group_max)
        v |= static_cast<u32>(state->num_vlans - 1) << m->group_shift;
      else if (state->num_vlans > m->group_max)
        v |= static_cast<u32>(m->group_max - 1) << m->group_shift;
    }
    return setPhy(state, m->control_reg, static_cast<u16>(v));
  }
  return 0;
}

// Recomputes the derived fields and must run before ip175c_set_state, which trusts them.
void ip175c_correct_vlan_state(ip17xx_switch *state) {
  state->num_vlans = 0;
  // Counts up to the highest VLAN in use, not the number in use: members in VLANs 0 and 4 alone
  // give 5, because the chip is told a range.
  for (int i = 0; i < MAX_VLANS; i++)
    if (state->vlans[i].members != 0)
      state->num_vlans = i + 1;
  for (int i = 0; i < state->regs->port_count; i++) {
    u32 mask = 1u << i;
    // A port can reach itself and each port it shares a VLAN with. With VLAN 0 holding ports 0 and
    // 5 (0x21) and VLAN 1 ports 1 and 5 (0x22), port 0 gets 0x21, port 1 gets 0x22 and port 5 gets
    // 0x23.
    state->ports[i].share_mask = mask;
    for (int j = 0; j < MAX_VLANS; j++)
      if (state->vlans[j].members & mask)
        state->ports[i].share_mask |= state->vlans[j].members;
    // With VLANs off the ports form one group: six ports give 0x3f.
    if (!state->vlan_enabled)
      state->ports[i].share_mask = (1u << state->regs->port_count) - 1;
  }
}

int ip175c_update_state(ip17xx_switch *state) {
  ip175c_correct_vlan_state(state);
  return ip175c_set_state(state);
}

// This family has its VLAN enable bit in the control register, or none at all, so a full update is
// enough to change mode.
int ip175c_set_vlan_mode(ip17xx_switch *state) { return ip175c_update_state(state); }

// Writes the mode where the model has a mode register, then programs the whole state. Unlike the
// read inside setPhy, the one here must succeed.
int ip175c_reset(ip17xx_switch *state) {
  const ip17xx_model *m = state->regs;
  if (REG_SUPP(m->mode_reg)) {
    int err = setPhy(state, m->mode_reg, static_cast<u16>(m->mode_value));
    if (err < 0)
      return err;
    err = getPhy(state, m->mode_reg);
    if (err < 0)
      return err;
  }
  return ip175c_update_state(state);
}

// ---- IP175D --------------------------------------------------------------------

int ip175d_update_state(ip17xx_switch *state) {
  u32 filter_mask = 0;
  u32 ports[16] = {}, add[16] = {}, rem[16] = {};
  int err = 0;

  for (int i = 0; i < 16; i++) {
    int val = 0;
    if (!state->vlan_enabled) {
      // With VLANs off entry i gets ID i + 1 and all six ports. The default VLAN written below is
      // vlans[0].vid, 16 after a configuration reset, which matches entry 15.
      val = i + 1;
      ports[i] = 0x3f;
    } else if (state->vlans[i].vid) {
      filter_mask |= 1u << i;
      val = static_cast<int>(state->vlans[i].vid);
      ports[i] = state->vlans[i].members;
      // Tagging is kept per port, so it is cut down to the members of this VLAN before it goes
      // into the table.
      add[i] = state->vlans[i].members & state->add_tag & 0x3f;
      rem[i] = state->vlans[i].members & state->remove_tag & 0x3f;
    }
    err |= ip_phy_write(state, 22, 14 + i, static_cast<u16>(val));
  }
  for (int i = 0; i < 8; i++) {
    // Two VLANs share each register, the even one in the low byte. Members 0x21 in VLAN 0 and 0x22
    // in VLAN 1 give 0x2221 in register 23.0.
    err |= ip_phy_write(state, 23, i, static_cast<u16>(ports[2 * i] | ports[2 * i + 1] << 8));
    err |= ip_phy_write(state, 23, i + 8, static_cast<u16>(add[2 * i] | add[2 * i + 1] << 8));
    err |= ip_phy_write(state, 23, i + 16, static_cast<u16>(rem[2 * i] | rem[2 * i + 1] << 8));
  }
  err |= ip_phy_write(state, 22, 10, static_cast<u16>(filter_mask));
  for (int i = 0; i < 6; i++) {
    // Translates the index into the VLAN ID the chip compares: pvid 3 with vlans[3].vid 100 writes
    // 100.
    u16 pvid = state->ports[i].pvid < MAX_VLANS ? static_cast<u16>(state->vlans[state->ports[i].pvid].vid) : 0;
    err |= ip_phy_write(state, 22, 4 + i, pvid);
  }
  return err ? -EIO : 0;
}

int ip175d_set_vlan_mode(ip17xx_switch *state) {
  int err = 0;
  if (state->vlan_enabled)
    err |= ip_phy_write_masked(state, 22, 0, 0x3fff, 0x003f);
  else
    err |= ip_phy_write_masked(state, 22, 0, 0xbfff, 0x8000);
  err |= ip_phy_write_masked(state, 22, 1, 0x0fff, 0x0c3f);
  err |= ip_phy_write_masked(state, 22, 2, 0x0fff, 0x0000);
  // Changing mode puts each port back in VLAN entry 0. It has to happen before the update, which
  // reads these values.
  for (int i = 0; i < 6; i++)
    state->ports[i].pvid = 0;
  err |= ip175d_update_state(state);
  return err ? -EIO : 0;
}

int ip175d_reset(ip17xx_switch *state) {
  int err = 0;
  err |= ip_phy_write_masked(state, 21, 22, 0x0003, 0x0000);
  err |= ip_phy_write(state, 22, 3, 0x8100);
  // The mode function reads this flag, so it is cleared first and the chip comes up with VLANs
  // off.
  state->vlan_enabled = 0;
  err |= ip175d_set_vlan_mode(state);
  return err ? -EIO : 0;
}

// ---- The models -----------------------------------------------------------------

#define NB NOBIT
#define NR NOTSUPPORTED

// Nine ports with a register per port and per VLAN, so the even and odd tables are identical. Its
// 16 member registers run from 30.14 to 30.29, just below the control register at 30.30.
const ip17xx_model IP178C = {
    "IP178C", 9, 8,
    {R(30, 3), R(30, 4), R(30, 5), R(30, 6), R(30, 7), R(30, 8), R(30, 9), R(30, 10), R(30, 11)},
    R(30, 12), R(30, 13),
    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {4, 5, 6, 7, 8, 9, 10, 11, 12},
    R(31, 0), NR,
    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
    R(30, 14),
    {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
    0x55aa, R(30, 0), NR, 0,
    R(30, 30), 3, 11, 8, 8,
    NR, NB,
    1,
    ip175c_update_state, ip175c_set_vlan_mode, ip175c_reset,
};

// Two ports or VLANs share a register, hence the differing even and odd tables. Bits for adding
// and stripping tags sit in the same register, 29.23, and are written in two passes.
const ip17xx_model IP175C = {
    "IP175C", 6, 5,
    {R(29, 24), R(29, 25), R(29, 26), R(29, 27), R(29, 28), R(29, 30), NR, NR, NR},
    R(29, 23), R(29, 23),
    {11, 12, 13, 14, 15, 1, NB, NB, NB}, {6, 7, 8, 9, 10, 0, NB, NB, NB},
    R(29, 19), R(30, 18),
    {8, 9, 10, 11, 12, 15, NB, NB, NB}, {0, 1, 2, 3, 4, 7, NB, NB, NB},
    R(30, 1),
    {0, 1, 2, 3, 4, 5, NB, NB, NB}, {8, 9, 10, 11, 12, 13, NB, NB, NB},
    0x175c, R(30, 0), R(29, 31), 0x175c,
    R(30, 9), 7, 3, 8, 0,
    NR, NB,
    0,
    ip175c_update_state, ip175c_set_vlan_mode, ip175c_reset,
};

// Has no sharing, member or control register, so ip175c_set_state writes just the tag bits and the
// default VLANs. It is the one model here with a MII enable bit, used by ip17xx_apply.
const ip17xx_model IP175A = {
    "IP175A", 5, 4,
    {R(0, 24), R(0, 25), R(0, 26), R(0, 27), R(0, 28), NR, NR, NR, NR},
    R(0, 23), R(0, 23),
    {11, 12, 13, 14, 15, NB, NB, NB, NB}, {6, 7, 8, 9, 10, NB, NB, NB, NB},
    NR, NR,
    {8, 9, 10, 11, 12, NB, NB, NB, NB}, {0, 1, 2, 3, 4, NB, NB, NB, NB},
    NR,
    {NB, NB, NB, NB, NB, NB, NB, NB, NB}, {NB, NB, NB, NB, NB, NB, NB, NB, NB},
    0, NR, NR, 0,
    NR, NB, NB, NB, NB,
    R(0, 18), 7,
    0,
    ip175c_update_state, ip175c_set_vlan_mode, ip175c_reset,
};

// The register map is almost empty because ip175d_update_state addresses its registers directly.
// Passing this model to ip175c_set_state would fail with -EFAULT at the first tag register.
const ip17xx_model IP175D = {
    "IP175D", 6, 5,
    {NR, NR, NR, NR, NR, NR, NR, NR, NR},
    NR, NR,
    {NB, NB, NB, NB, NB, NB, NB, NB, NB}, {NB, NB, NB, NB, NB, NB, NB, NB, NB},
    NR, NR,
    {NB, NB, NB, NB, NB, NB, NB, NB, NB}, {NB, NB, NB, NB, NB, NB, NB, NB, NB},
    NR,
    {NB, NB, NB, NB, NB, NB, NB, NB, NB}, {NB, NB, NB, NB, NB, NB, NB, NB, NB},
    0x175d, R(20, 2), NR, 0,
    NR, NB, NB, 0, NB,
    NR, NB,
    0,
    ip175d_update_state, ip175d_set_vlan_mode, ip175d_reset,
};

#undef NB
#undef NR

// ---- Switch operations and attributes --------------------------------------------

void ip17xx_reset_vlan_config(ip17xx_switch *state) {
  // With VLANs on, frames leave untagged on all ports until told otherwise; with them off tags are
  // left alone.
  state->remove_tag = state->vlan_enabled ? ((1u << state->regs->port_count) - 1) : 0;
  state->add_tag = 0;
  for (int i = 0; i < MAX_VLANS; i++) {
    state->vlans[i].members = 0;
    state->vlans[i].vid = static_cast<u32>(i);
  }
  // Entry 0 cannot use its index as its ID, since 0 means unused on the IP175D. 16 is the first ID
  // not taken by entries 1 to 15.
  state->vlans[0].vid = 16;
  for (auto &p : state->ports)
    p.pvid = 0;
}

// Resets the chip where it has a reset register, then the PHYs, then the state in memory, and lets
// the model program that state. The order matters: a reset after programming could undo it. User
// VLAN settings are lost.
int ip17xx_reset(switch_dev *dev) {
  ip17xx_switch *state = get_state(dev);
  const ip17xx_model *m = state->regs;
  if (REG_SUPP(m->reset_reg)) {
    int err = setPhy(state, m->reset_reg, static_cast<u16>(m->reset_value));
    if (err < 0)
      return err;
    (void)getPhy(state, m->reset_reg);
    mdelay(2);
  }
  // Stops one short of port_count because the CPU port is the last port in each table and is not
  // reset as a PHY.
  for (int i = 0; i < m->port_count - 1; i++) {
    int err = ip_phy_write(state, i, MII_BMCR, BMCR_RESET);
    if (err < 0)
      return err;
  }
  state->router_mode = 0;
  state->vlan_enabled = 0;
  ip17xx_reset_vlan_config(state);
  return m->reset(state);
}

int ip17xx_get_enable_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = static_cast<u32>(get_state(dev)->vlan_enabled);
  return 0;
}

int ip17xx_set_enable_vlan(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  int enable = val->value.i != 0;
  // Setting the current value again returns early and so keeps the VLAN configuration, which an
  // actual change wipes.
  if (state->vlan_enabled == enable)
    return 0;
  state->vlan_enabled = enable;
  ip17xx_reset_vlan_config(state);
  return state->regs->set_vlan_mode(state);
}

int ip17xx_get_ports(switch_dev *dev, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  u32 members = state->vlans[val->port_vlan].members;
  val->len = 0;
  for (u32 b = 0; b < MAX_PORTS; b++) {
    if (!(members & (1u << b)))
      continue;
    switch_port *p = &val->value.ports[val->len++];
    p->id = b;
    // The tagged flag comes from the per-port mask and so is the same in each VLAN the port
    // belongs to.
    p->flags = (state->add_tag & (1u << b)) ? (1u << SWITCH_PORT_FLAG_TAGGED) : 0;
  }
  return 0;
}

int ip17xx_set_ports(switch_dev *dev, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  if (val->port_vlan >= dev->vlans)
    return -EINVAL;
  // The list replaces the old members. A port left out loses its membership but keeps its tag
  // setting.
  u32 &members = state->vlans[val->port_vlan].members;
  members = 0;
  for (u32 i = 0; i < val->len; i++) {
    u32 bitmask = 1u << val->value.ports[i].id;
    members |= bitmask;
    // Updates the port's tagging for all VLANs, so the last call that lists the port decides. The
    // two masks are kept exclusive here.
    if (val->value.ports[i].flags & (1u << SWITCH_PORT_FLAG_TAGGED)) {
      state->add_tag |= bitmask;
      state->remove_tag &= ~bitmask;
    } else {
      state->add_tag &= ~bitmask;
      state->remove_tag |= bitmask;
    }
  }
  return state->regs->update_state(state);
}

// Settings were programmed as they were made, so what remains is to set the MII enable bit on
// models that have one. Others return 0 at once.
int ip17xx_apply(switch_dev *dev) {
  ip17xx_switch *state = get_state(dev);
  const ip17xx_model *m = state->regs;
  if (!REG_SUPP(m->mii_enable_reg))
    return 0;
  int val = getPhy(state, m->mii_enable_reg);
  if (val < 0)
    return val;
  return setPhy(state, m->mii_enable_reg, static_cast<u16>(val | (1u << m->mii_enable_bit)));
}

int ip17xx_get_tagged(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  u32 b = 1u << val->port_vlan;
  bool add = state->add_tag & b, rem = state->remove_tag & b;
  // Maps the two mask bits to the attribute: strip gives 0, add gives 1, neither gives 2 and both
  // give 3.
  val->value.i = add ? (rem ? 3 : 1) : (rem ? 0 : 2);
  return 0;
}

int ip17xx_set_tagged(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  u32 b = 1u << val->port_vlan;
  // Both bits are cleared first, so a value other than 0 or 1 leaves the port's tags unaltered.
  state->add_tag &= ~b;
  state->remove_tag &= ~b;
  if (val->value.i == 0)
    state->remove_tag |= b;
  else if (val->value.i == 1)
    state->add_tag |= b;
  return state->regs->update_state(state);
}

int ip17xx_set_phy(switch_dev *dev, const switch_attr *, switch_val *val) {
  // Numbers above 31 do not fit an MDIO address and store the unset marker, which makes reads and
  // writes of val fail with -EINVAL instead of reaching a wrong PHY.
  get_state(dev)->proc_mii_phy = val->value.i < 32 ? static_cast<u16>(val->value.i) : 0xffff;
  return 0;
}

int ip17xx_get_phy(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = get_state(dev)->proc_mii_phy;
  return 0;
}

int ip17xx_set_reg(switch_dev *dev, const switch_attr *, switch_val *val) {
  get_state(dev)->proc_mii_reg = val->value.i < 32 ? static_cast<u16>(val->value.i) : 0xffff;
  return 0;
}

int ip17xx_get_reg(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.i = get_state(dev)->proc_mii_reg;
  return 0;
}

int ip17xx_set_val(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  // The address pair must have been chosen beforehand through the phy and reg attributes. Values
  // over 16 bits are refused, not truncated.
  if (val->value.i > 0xffff || state->proc_mii_phy == 0xffff || state->proc_mii_reg == 0xffff)
    return -EINVAL;
  return setPhy(state, R(state->proc_mii_phy, state->proc_mii_reg), static_cast<u16>(val->value.i));
}

int ip17xx_get_val(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  if (state->proc_mii_phy == 0xffff || state->proc_mii_reg == 0xffff)
    return -EINVAL;
  int retval = getPhy(state, R(state->proc_mii_phy, state->proc_mii_reg));
  if (retval < 0)
    return retval;
  val->value.i = static_cast<u32>(retval);
  return 0;
}

int ip17xx_read_name(switch_dev *dev, const switch_attr *, switch_val *val) {
  val->value.s = get_state(dev)->regs->name;
  val->len = static_cast<u32>(strlen(val->value.s));
  return 0;
}

int ip17xx_get_tag(switch_dev *dev, const switch_attr *, switch_val *val) {
  if (val->port_vlan >= MAX_VLANS)
    return -EINVAL;
  val->value.i = get_state(dev)->vlans[val->port_vlan].vid;
  return 0;
}

int ip17xx_set_tag(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  // IDs are limited to the 12 bits of a VLAN tag. The ID is stored on all models, but only the
  // IP175D update uses it; there 0 disables the entry.
  if (val->port_vlan >= MAX_VLANS || val->value.i > 4095)
    return -EINVAL;
  state->vlans[val->port_vlan].vid = val->value.i;
  return state->regs->update_state(state);
}

int ip17xx_get_port_speed(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  int nr = static_cast<int>(val->port_vlan);
  // The CPU port has no PHY to ask and is reported at a constant 100.
  if (nr == state->regs->cpu_port) {
    val->value.i = 100;
    return 0;
  }
  if (nr >= static_cast<int>(dev->ports))
    return -EINVAL;
  int status = ip_phy_read(state, nr, MII_BMSR);
  // A failed first read is carried into speed, which skips the second read and lets one test catch
  // both.
  int speed = status < 0 ? status : ip_phy_read(state, nr, 18);
  if (status < 0 || speed < 0)
    return -EIO;
  // Without link the speed bit is ignored and 0 is returned.
  val->value.i = (status & BMSR_LSTATUS) ? ((speed & (1u << 11)) ? 100 : 10) : 0;
  return 0;
}

int ip17xx_set_port_speed(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  int nr = static_cast<int>(val->port_vlan);
  if (nr == state->regs->cpu_port || nr >= static_cast<int>(dev->ports))
    return -EINVAL;
  int ctrl = ip_phy_read(state, nr, MII_BMCR);
  if (ctrl < 0)
    return -EIO;
  // Both bits are cleared so that 10 needs no branch of its own: no negotiation and no 100 bit.
  // Other values, 0 included, turn negotiation on. The remaining control bits keep their value.
  ctrl &= ~(BMCR_ANENABLE | BMCR_SPEED100);
  if (val->value.i == 100)
    ctrl |= BMCR_SPEED100;
  else if (val->value.i != 10)
    ctrl |= BMCR_ANENABLE | BMCR_SPEED100;
  return ip_phy_write(state, nr, MII_BMCR, static_cast<u16>(ctrl));
}

int ip17xx_get_port_status(switch_dev *dev, const switch_attr *, switch_val *val) {
  ip17xx_switch *state = get_state(dev);
  int nr = static_cast<int>(val->port_vlan);
  char *buf = state->buf;
  const size_t size = sizeof(state->buf);
  if (nr == state->regs->cpu_port) {
    (void)strscpy(buf, "up, 100 Mbps, cpu port", size);
    val->value.s = buf;
    val->len = static_cast<u32>(strlen(buf));
    return 0;
  }
  if (nr >= static_cast<int>(dev->ports))
    return -EINVAL;
  int ctrl = ip_phy_read(state, nr, MII_BMCR);
  // Each read runs only if the one before it succeeded, and the error is passed along to the test
  // below.
  int status = ctrl < 0 ? ctrl : ip_phy_read(state, nr, MII_BMSR);
  int speed = status < 0 ? status : ip_phy_read(state, nr, 18);
  if (ctrl < 0 || status < 0 || speed < 0)
    return -EIO;
  int len;
  if (status & BMSR_LSTATUS)
    len = snprintf(buf, size, "up, %d Mbps, %s duplex", (speed & (1u << 11)) ? 100 : 10,
                   (speed & (1u << 10)) ? "full" : "half");
  else
    len = snprintf(buf, size, "down");
  if (ctrl & BMCR_ANENABLE) {
    // Each piece is appended at the length so far. The longest text, 100 Mbps half duplex with
    // negotiation in progress, has 55 characters, so the space left in the 80-byte buffer stays
    // positive.
    len += snprintf(buf + len, size - static_cast<size_t>(len), ", auto-negotiate");
    if (!(status & BMSR_ANEGCOMPLETE))
      len += snprintf(buf + len, size - static_cast<size_t>(len), " (in progress)");
  } else {
    len += snprintf(buf + len, size - static_cast<size_t>(len), ", fixed speed (%d)",
                    (ctrl & BMCR_SPEED100) ? 100 : 10);
  }
  val->value.s = buf;
  val->len = static_cast<u32>(len);
  return 0;
}

int ip17xx_get_pvid(switch_dev *dev, int port, int *val) {
  if (port < 0 || port >= MAX_PORTS)
    return -EINVAL;
  *val = get_state(dev)->ports[port].pvid;
  return 0;
}

int ip17xx_set_pvid(switch_dev *dev, int port, int val) {
  ip17xx_switch *state = get_state(dev);
  // The value is an index into the VLAN table, so it is limited to 0 to 15. The IP175D translates
  // it to an ID; the others write it as it is.
  if (val < 0 || val >= MAX_VLANS || port < 0 || port >= MAX_PORTS)
    return -EINVAL;
  state->ports[port].pvid = static_cast<u16>(val);
  return state->regs->update_state(state);
}

const switch_attr ip17xx_global[] = {
    {0, SWITCH_TYPE_INT, "enable_vlan", "Flag to enable or disable VLANs and tagging", ip17xx_set_enable_vlan,
     ip17xx_get_enable_vlan, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "name", "Returns the type of IC+ chip.", nullptr, ip17xx_read_name, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "phy", "Direct register access: set PHY (0-4, or 29,30,31)", ip17xx_set_phy, ip17xx_get_phy,
     0, 0, 0},
    {0, SWITCH_TYPE_INT, "reg", "Direct register access: set MII register number (0-31)", ip17xx_set_reg,
     ip17xx_get_reg, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "val", "Direct register access: read/write to register (0-65535)", ip17xx_set_val,
     ip17xx_get_val, 0, 0, 0},
};

const switch_attr ip17xx_vlan[] = {
    {0, SWITCH_TYPE_INT, "vid", "VLAN ID (0-4095) [IP175D only]", ip17xx_set_tag, ip17xx_get_tag, 0, 0, 0},
};

const switch_attr ip17xx_port[] = {
    {0, SWITCH_TYPE_STRING, "status", "Returns Detailed port status", nullptr, ip17xx_get_port_status, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "link", "Link speed. Can write 0 for auto-negotiate, or 10 or 100", ip17xx_set_port_speed,
     ip17xx_get_port_speed, 0, 0, 0},
    {0, SWITCH_TYPE_INT, "tagged", "0 = untag, 1 = add tags, 2 = do not alter (This value is reset if vlans are altered)",
     ip17xx_set_tagged, ip17xx_get_tagged, 0, 0, 0},
};

const switch_dev_ops ip17xx_ops = {
    .attr_global = {ARRAY_SIZE(ip17xx_global), ip17xx_global},
    .attr_port = {ARRAY_SIZE(ip17xx_port), ip17xx_port},
    .attr_vlan = {ARRAY_SIZE(ip17xx_vlan), ip17xx_vlan},
    .get_vlan_ports = ip17xx_get_ports,
    .set_vlan_ports = ip17xx_set_ports,
    .get_port_pvid = ip17xx_get_pvid,
    .set_port_pvid = ip17xx_set_pvid,
    .apply_config = ip17xx_apply,
    .reset_switch = ip17xx_reset,
    .get_port_link = nullptr,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// ---- PHY driver ----------------------------------------------------------------

int ip17xx_probe(phy_device *pdev) {
  if (pdev->mdio.addr != 0)
    return -ENODEV;
  auto *state = static_cast<ip17xx_switch *>(kzalloc(sizeof(ip17xx_switch), GFP_KERNEL));
  if (!state)
    return -ENOMEM;
  pdev->priv = state;
  state->mii_bus = pdev->mdio.bus;

  int ret = -ENODEV;
  int m = ip_phy_read(state, 0, 2), n = ip_phy_read(state, 0, 3);
  // Joins register 2 with the top six bits of register 3. With 0x0243 and 0x0c00 that is 0x90c0 |
  // 3, or 0x90c3.
  if (m < 0 || n < 0 || ((((n >> 10) & 0x3f) | (m << 6)) != 0x90c3))
    goto fail;
  {
    int model = (n >> 4) & 0x3f;
    if (model == 5) {
      state->regs = &IP175A;
    } else if (model == 0x18) {
      // Three models share this number, so they are told apart by probing: an ID at address 5
      // means the IP178C, a readable 0x175d in 20.0 the IP175D, and what is left is taken as the
      // IP175C.
      if (ip_phy_read(state, 5, 2) == 0x243)
        state->regs = &IP178C;
      else if (ip_phy_read(state, 20, 0) == 0x175d)
        state->regs = &IP175D;
      else
        state->regs = &IP175C;
    } else {
      pr_warn("IP17xx: Found an unknown IC+ switch with model number %02x, revision %X.\n", model, n & 0xf);
      goto fail;
    }
  }

  state->dev.vlans = MAX_VLANS;
  state->dev.cpu_port = static_cast<unsigned>(state->regs->cpu_port);
  state->dev.ports = static_cast<unsigned>(state->regs->port_count);
  state->dev.name = state->regs->name;
  state->dev.ops = &ip17xx_ops;
  pr_info("IP17xx: Found %s at %s\n", state->regs->name, dev_name(&pdev->mdio.dev));
  return 0;

fail:
  // The pointer is cleared before the memory is freed, so the device does not keep a reference to
  // it.
  pdev->priv = nullptr;
  kfree(state);
  return ret;
}

// Registered once: the PHY library runs this whenever it sets the PHY up.
int ip17xx_config_init(phy_device *pdev) {
  auto *state = static_cast<ip17xx_switch *>(pdev->priv);
  if (!state)
    return -ENODEV;
  if (!state->registered) {
    // Without a network device the switch goes by its bus's name.
    if (!pdev->attached_dev)
      state->dev.alias = dev_name(&pdev->mdio.bus->dev);
    int err = register_switch(&state->dev, pdev->attached_dev);
    if (err < 0)
      return err;
    state->registered = true;
  }
  // Runs on repeated setups too, so bringing the PHY up again returns the switch to its default
  // VLAN configuration.
  return ip17xx_reset(&state->dev);
}

void ip17xx_remove(phy_device *pdev) {
  auto *state = static_cast<ip17xx_switch *>(pdev->priv);
  if (!state)
    return;
  // Probe can succeed without config_init having run, so the switch may not be registered. If it
  // is, it must be unregistered before the state that contains it is freed.
  if (state->registered)
    unregister_switch(&state->dev);
  pdev->priv = nullptr;
  kfree(state);
}

// The link to the MAC is fixed, so there is nothing to negotiate and the next callback reports
// completion at once.
int ip17xx_config_aneg(phy_device *) { return 0; }
int ip17xx_aneg_done(phy_device *) { return 1; }

int ip17xx_update_link(phy_device *pdev) {
  pdev->link = 1;
  return 0;
}

int ip17xx_read_status(phy_device *pdev) {
  pdev->speed = SPEED_100;
  pdev->duplex = DUPLEX_FULL;
  pdev->pause = 0;
  pdev->asym_pause = 0;
  pdev->link = 1;
  return 0;
}

// The mask drops the low ten bits, model and revision, so one entry matches the whole family and
// ip17xx_probe sorts out the model.
phy_driver ip17xx_driver[] = {
    {
        .phy_id = 0x02430c00,
        .name = "IC+ IP17xx",
        .phy_id_mask = 0x0ffffc00,
        .features = PHY_BASIC_FEATURES,
        .flags = 0,
        .config_init = ip17xx_config_init,
        .probe = ip17xx_probe,
        .config_aneg = ip17xx_config_aneg,
        .aneg_done = ip17xx_aneg_done,
        .read_status = ip17xx_read_status,
        .update_link = ip17xx_update_link,
        .remove = ip17xx_remove,
    },
};

}  // namespace

int ip17xx_init() { return phy_drivers_register(ip17xx_driver, ARRAY_SIZE(ip17xx_driver), nullptr); }

#if defined(ZAVIK_TARGET)
__define_initcall_ordered(ip17xx_init, 6, "110");
#endif

}  // namespace zavik
