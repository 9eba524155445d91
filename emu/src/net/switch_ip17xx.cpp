// The IP175A, IP175C, IP175D and IP178C: every register is a (PHY address,
// register) pair on the MDIO bus, from address 0. The port PHYs answer their
// registers 0-15 at addresses 0 to the CPU port's number - 1; the rest of the
// bus is the switch's register file. Where each setting lives follows the
// model's map below; the IP175D keeps its VLAN slots in PHYs 22 and 23.
#include "net/switch.h"
#include "soc/eth.h"

namespace zemu {

namespace {

// Marks a register the model lacks. PHY addresses stop at 31, so no R() value on the bus equals
// it.
constexpr u32 kNone = 0xffffffffu;
constexpr unsigned kPhyStatus = 18;
// The register number is in the low bits, so adding steps through one PHY's registers: R(29, 19) +
// 1 is R(29, 20).
constexpr u32 R(unsigned phy, unsigned reg) { return u32(phy) << 16 | reg; }

// Where the IP175A, IP175C and IP178C keep their port and VLAN settings
// (bit positions per port, -1 where a port has none).
struct Map {
  u32 default_vid[9];
  u32 add_tag;
  s8 add_bits[9];
  u32 strip_tag;
  s8 strip_bits[9];
  // The ports each port may send to. Two ports share a register unless one_per_reg is set, hence
  // separate bit positions for even and odd port numbers; the member registers pair VLAN slots the
  // same way.
  u32 share, share_port5;
  s8 share_even[9], share_odd[9];
  u32 member;
  s8 member_even[9], member_odd[9];
  u32 reset_reg;
  u16 reset_value;
  u32 control;
  s8 vlan_enable_bit;
  bool one_per_reg;
};

// With no share, member, reset or control register, a port may send to any other, and only default
// VLAN ids and tagging apply.
const Map kIp175a = {
    {R(0, 24), R(0, 25), R(0, 26), R(0, 27), R(0, 28), kNone, kNone, kNone, kNone},
    R(0, 23), {11, 12, 13, 14, 15, -1, -1, -1, -1},
    R(0, 23), {6, 7, 8, 9, 10, -1, -1, -1, -1},
    kNone, kNone, {8, 9, 10, 11, 12, -1, -1, -1, -1}, {0, 1, 2, 3, 4, -1, -1, -1, -1},
    kNone, {-1, -1, -1, -1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1, -1, -1, -1},
    kNone, 0, kNone, -1, false};
const Map kIp175c = {
    {R(29, 24), R(29, 25), R(29, 26), R(29, 27), R(29, 28), R(29, 30), kNone, kNone, kNone},
    R(29, 23), {11, 12, 13, 14, 15, 1, -1, -1, -1},
    R(29, 23), {6, 7, 8, 9, 10, 0, -1, -1, -1},
    R(29, 19), R(30, 18), {8, 9, 10, 11, 12, 15, -1, -1, -1}, {0, 1, 2, 3, 4, 7, -1, -1, -1},
    R(30, 1), {0, 1, 2, 3, 4, 5, -1, -1, -1}, {8, 9, 10, 11, 12, 13, -1, -1, -1},
    R(30, 0), 0x175c, R(30, 9), 7, false};
// One register per port or VLAN slot, so the even and odd positions are the same. The 16 member
// registers end at R(30, 29), just below the control register.
const Map kIp178c = {
    {R(30, 3), R(30, 4), R(30, 5), R(30, 6), R(30, 7), R(30, 8), R(30, 9), R(30, 10), R(30, 11)},
    R(30, 12), {0, 1, 2, 3, 4, 5, 6, 7, 8},
    R(30, 13), {4, 5, 6, 7, 8, 9, 10, 11, 12},
    R(31, 0), kNone, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
    R(30, 14), {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8},
    R(30, 0), 0x55aa, R(30, 30), 3, true};

class Ip17xx final : public Switch {
 public:
  // The IP175D falls through to the IP175C's map but does not use it: ip175d_ is tested ahead of
  // each use.
  Ip17xx(DeviceContext& ctx, const SwitchModel& m)
      : Switch(ctx, m), ip175d_(std::string(m.name) == "ip175d"),
        map_(std::string(m.name) == "ip175a" ? &kIp175a : std::string(m.name) == "ip178c" ? &kIp178c : &kIp175c) {
    power_on();
  }

  // Takes all 32 bus addresses. The bus holds raw pointers to objects that slaves_ owns, each
  // pointing back at this switch.
  void attach(MdioBus& bus) override {
    for (unsigned a = 0; a < 32; ++a) {
      auto s = std::make_unique<Addr>();
      s->sw = this, s->addr = a;
      bus.dev[a] = s.get();
      slaves_.push_back(std::move(s));
    }
  }

  void reset() override {
    power_on();
    for (unsigned n = 0; n < phy_count(); ++n)
      phy(n)->reset();
  }

 private:
  struct Addr final : MdioSlave {
    Ip17xx* sw;
    unsigned addr;
    u16 mdio_read(unsigned reg) override { return sw->read(addr, reg); }
    void mdio_write(unsigned reg, u16 v) override { sw->write(addr, reg, v); }
  };

  u16 stored(u32 r) const {
    auto it = regs_.find(r);
    return it == regs_.end() ? 0 : it->second;
  }

  // Bit `bits[q]` of a register for every port q of mask `m`.
  void put_bits(u32 reg, const s8* bits, u32 m) {
    u16 v = stored(reg);
    for (unsigned q = 0; q < 9; ++q)
      if (bits[q] >= 0)
        v = u16((v & ~(1u << bits[q])) | ((m >> q) & 1) << bits[q]);
    regs_[reg] = v;
  }
  // The inverse, giving a mask by port number: on the IP175C an add-tag value of 0x0802 has bits
  // 11 and 1 set, which is ports 0 and 5, mask 0x21.
  u32 get_bits(u32 reg, const s8* bits) const {
    u16 v = stored(reg);
    u32 m = 0;
    for (unsigned q = 0; q < 9; ++q)
      if (bits[q] >= 0 && ((v >> bits[q]) & 1))
        m |= 1u << q;
    return m;
  }
  u32 share_reg(unsigned p) const {
    if (map_->share == kNone)
      return kNone;
    if (map_->one_per_reg)
      return map_->share + p;
    // On the IP175C port 3 uses the odd bits of R(29, 20), while port 5 has R(30, 18) to itself.
    return p < 4 ? map_->share + p / 2 : p == 4 ? map_->share + 2 : p == 5 ? map_->share_port5 : kNone;
  }
  u32 member_reg(unsigned i) const { return map_->member + (map_->one_per_reg ? i : i / 2); }

  void power_on() {
    regs_.clear();
    flush_arl(-1);
    flush_mib();
    if (ip175d_) {
      regs_[R(20, 0)] = 0x175d;
      regs_[R(22, 0)] = 0x8000;  // no port classifies by VLAN
    } else {
      regs_[R(20, 0)] = 0x175c;
      u32 all = (1u << ports()) - 1;
      // Opens every port to all ports until a driver narrows it. Both ports of a pair pass through
      // the same register, each setting its own bits.
      for (unsigned p = 0; p < ports(); ++p)
        if (share_reg(p) != kNone)
          put_bits(share_reg(p), p & 1 ? map_->share_odd : map_->share_even, all);
    }
    changed();
  }

  u16 read(unsigned addr, unsigned reg) {
    if (fault_ == SwitchFault::kReadFails)
      return 0xffff;
    if (addr < phy_count() && reg < 16) {
      u16 v = phy(addr)->mdio_read(reg);
      if (reg == 0 && fault_ == SwitchFault::kResetStuck)
        v |= 0x8000;
      return v;
    }
    if (addr < phy_count() && reg == kPhyStatus) {
      // The port PHY's resolved mode: bit 11 100 Mbit/s, bit 10 full duplex
      // (the other bits are the register file's: the IP175A's MII enable).
      const Phy& ph = *phy(addr);
      u16 v = stored(R(addr, reg)) & ~0x0c00;
      if (ph.link_up())
        v |= (ph.speed() == 100 ? 0x0800 : 0) | (ph.full_duplex() ? 0x0400 : 0);
      return v;
    }
    return stored(R(addr, reg));
  }

  void write(unsigned addr, unsigned reg, u16 v) {
    // PHY registers bypass the register file and change nothing that sync() reads.
    if (addr < phy_count() && reg < 16)
      return phy(addr)->mdio_write(reg, v);
    u32 r = R(addr, reg);
    if (r == R(20, 0))
      return;  // the chip identifier
    u32 reset_reg = ip175d_ ? R(20, 2) : map_->reset_reg;
    u16 reset_value = ip175d_ ? 0x175d : map_->reset_value;
    // Only the exact value resets, PHYs included, and it is not stored; another value written here
    // is kept like any register. Under kResetStuck the write is dropped and the old settings stay.
    if (r == reset_reg && v == reset_value) {
      if (fault_ != SwitchFault::kResetStuck)
        reset();
      return;
    }
    regs_[r] = v;
    changed();
  }

  // Add and strip both set cancel out, and the frame leaves as it is, as with neither set.
  static Egress egress_of(bool add, bool strip) { return add && !strip ? kTag : strip && !add ? kUntag : kKeep; }

  void sync() override {
    vtu_.clear();
    return ip175d_ ? sync_ip175d() : sync_map();
  }

  void sync_map() {
    const Map& m = *map_;
    // The control register is tested first because the IP175A has no enable bit: its -1 must not
    // reach the shift.
    bool vlans = m.control != kNone && ((stored(m.control) >> m.vlan_enable_bit) & 1);
    u32 add = get_bits(m.add_tag, m.add_bits), strip = get_bits(m.strip_tag, m.strip_bits);
    for (unsigned p = 0; p < ports(); ++p) {
      PortCfg& c = cfg_[p];
      c.pvid = m.default_vid[p] != kNone ? stored(m.default_vid[p]) & 0xfff : 0;
      c.egress = egress_of(add >> p & 1, strip >> p & 1);
      u32 sr = share_reg(p);
      // Without a share register there is no restriction, so all bits are set.
      c.dest = sr != kNone ? get_bits(sr, p & 1 ? m.share_odd : m.share_even) : ~0u;
      c.vlan_secure = vlans;
    }
    // The slot number is itself the VLAN id, so only ids 0 to 15 can exist, and a slot without
    // members gets no entry. On the IP175C slot 5 is bits 8-13 of R(30, 3).
    if (vlans && m.member != kNone)
      for (unsigned i = 0; i < 16; ++i) {
        VlanEntry e;
        e.members = get_bits(member_reg(i), i & 1 ? m.member_odd : m.member_even);
        e.egress.fill(kPortMode);
        if (e.members)
          vtu_[u16(i)] = e;
      }
  }

  void sync_ip175d() {
    u16 mode = stored(R(22, 0)), valid = stored(R(22, 10));
    for (unsigned p = 0; p < ports(); ++p) {
      PortCfg& c = cfg_[p];
      c.pvid = stored(R(22, 4 + p)) & 0xfff;
      // Tagging belongs to the VLAN slots on this chip, so the port itself has no mode of its own.
      c.egress = kKeep;
      c.dest = ~0u;
      c.vlan_secure = (mode >> p) & 1;
    }
    for (unsigned i = 0; i < 16; ++i) {
      if (!((valid >> i) & 1))
        continue;
      // Two slots share a register, the even one in the low byte. Slot 5 has its members in bits
      // 8-13 of R(23, 2), add in R(23, 10), strip in R(23, 18) and its VLAN id in R(22, 19).
      unsigned j = i / 2, sh = (i & 1) * 8;
      u32 members = (stored(R(23, j)) >> sh) & 0x3f, add = (stored(R(23, 8 + j)) >> sh) & 0x3f,
          strip = (stored(R(23, 16 + j)) >> sh) & 0x3f;
      VlanEntry e;
      e.members = members;
      for (unsigned q = 0; q < ports(); ++q)
        e.egress[q] = members >> q & 1 ? egress_of(add >> q & 1, strip >> q & 1) : kNotMember;
      // If two valid slots hold the same id, the higher slot replaces the lower.
      vtu_[stored(R(22, 14 + i)) & 0xfff] = e;
    }
  }

  const bool ip175d_;
  const Map* map_;
  // Keyed by R(); a register never written reads as 0 through stored().
  std::map<u32, u16> regs_;
};

}  // namespace

std::unique_ptr<Switch> make_ip17xx_switch(DeviceContext& ctx, const SwitchModel& model) {
  return std::make_unique<Ip17xx>(ctx, model);
}

}  // namespace zemu
