// The 32-bit register switches: the SoC's built-in switch, the AR8216/AR8236/
// AR8316 and the AR8327/AR8337. A register r is reached through MDIO: its
// page (r >> 9) written to the page register, then its two 16-bit halves at
// MDIO address 0x10 | ((r >> 6) & 7), registers (r >> 1) & 0x1e and that | 1.
// A write takes effect on its second half: the low half on the built-in switch
// and the AR8216 family (written high first), the high half on the AR8327
// family (written low first). Reading the low half latches the whole register
// for the high half that follows. The port PHYs answer at MDIO addresses 0-4
// (not on the built-in switch) and through the PHY access register 0x098.
#include <unordered_map>

#include "net/switch.h"
#include "soc/eth.h"

namespace zemu {

namespace {

// Offsets of the counters in a 39-counter MIB block (the 37-counter block of
// the AR8216 lacks Rx1518Byte and Tx1518Byte); the byte counters take two words.
struct MibLayout {
  std::array<int, mib::kCount> off{};  // -1: not in the block
  // Offsets run on from one counter to the next, so a skipped counter moves the later ones down by
  // 4 and a byte counter takes 8 instead of 4. RxGoodByte lands at 60 in the full block and at 56
  // in the short one, whose 37 + 3 words make 160 bytes, the 0xa0 stride chosen below.
  explicit MibLayout(bool short_table) {
    int o = 0;
    for (unsigned c = 0; c < mib::kCount; ++c) {
      if (short_table && (c == mib::Rx1518 || c == mib::Tx1518)) {
        off[c] = -1;
        continue;
      }
      off[c] = o;
      o += (c == mib::RxGoodByte || c == mib::RxBadByte || c == mib::TxByte) ? 8 : 4;
    }
  }
};

constexpr u32 kCtrl = 0x000, kCtrlReset = 1u << 31;
constexpr u32 kPhyAccess = 0x098, kPhyBusy = 1u << 31, kPhyEnable = 1u << 30, kPhyRead = 1u << 27;

// Keeps the settings in a sparse register file. half() joins MDIO halves into 32-bit accesses,
// write32() stores them and runs the command registers, and sync() turns the stored values into
// the cfg_, vtu_ and flood settings that the base class forwards with. Commands do their work
// within the write itself, so results are there for the next read.
class Ar8xxx final : public Switch {
 public:
  // layout8236_ decides which port registers hold the VLAN id and the destination mask. Version 1
  // of the AR8216 family alone has the short MIB block, at its own base and stride.
  Ar8xxx(DeviceContext& ctx, const SwitchModel& m)
      : Switch(ctx, m),
        ar8327_(m.family == SwitchModel::kAr8327),
        layout8236_((m.family == SwitchModel::kAr8216 && m.version == 3) ||
                    (m.family == SwitchModel::kBuiltin && m.version == 2)),
        mib_(m.family == SwitchModel::kAr8216 && m.version == 1),
        mib_base_(ar8327_ ? 0x1000 : m.family == SwitchModel::kAr8216 && m.version == 1 ? 0x19000 : 0x20000),
        mib_stride_(m.family == SwitchModel::kAr8216 && m.version == 1 ? 0xa0 : 0x100) {
    // One block per port must exist before a capture or a MIB read indexes snap_ by port number.
    snap_.resize(m.ports);
    power_on();
  }

  // The bus gets raw pointers to objects that slaves_ owns, so the switch must outlive the bus's
  // use of them.
  void attach(MdioBus& bus) override {
    for (unsigned a = 0x10; a <= 0x17; ++a)
      bus.dev[a] = slave([this, a](unsigned r, bool w, u16 v) { return half(a, r, w, v); });
    unsigned page_addr = model_.family == SwitchModel::kBuiltin ? 31 : 0x18;
    bus.dev[page_addr] = slave([this, page_addr](unsigned r, bool w, u16 v) -> u16 {
      // The built-in switch's page is register 16 of address 31; the others' register 0 of 0x18.
      if (r != (page_addr == 31 ? 16u : 0u))
        return 0;
      if (w)
        page_ = v & 0x1ff;
      return u16(page_);
    });
    if (model_.family != SwitchModel::kBuiltin)
      for (unsigned n = 0; n < phy_count(); ++n)
        bus.dev[n] = slave([this, n](unsigned r, bool w, u16 v) -> u16 {
          if (w) {
            phy(n)->mdio_write(r, v);
            return 0;
          }
          return phy_read(n, r);
        });
  }

  // Resets the port PHYs as well, unlike the reset bit of the control register, which runs
  // power_on() alone.
  void reset() override {
    power_on();
    for (unsigned n = 0; n < phy_count(); ++n)
      phy(n)->reset();
  }

 private:
  using Access = std::function<u16(unsigned reg, bool write, u16 value)>;
  struct Slave final : MdioSlave {
    Access fn;
    // Points at the switch's own fault_, so a fault set after attach() acts on the next read.
    const SwitchFault* fault;
    u16 mdio_read(unsigned reg) override { return *fault == SwitchFault::kReadFails ? 0xffff : fn(reg, false, 0); }
    void mdio_write(unsigned reg, u16 v) override { fn(reg, true, v); }
  };
  MdioSlave* slave(Access fn) {
    auto s = std::make_unique<Slave>();
    s->fn = std::move(fn);
    s->fault = &fault_;
    slaves_.push_back(std::move(s));
    return slaves_.back().get();
  }

  // Serves both the PHYs' own MDIO addresses and the PHY access register; the second path does not
  // pass through PHY n's Slave, so the read fault is tested here too. n must be below phy_count().
  u16 phy_read(unsigned n, unsigned r) {
    if (fault_ == SwitchFault::kReadFails)
      return 0xffff;
    u16 v = phy(n)->mdio_read(r);
    if (r == 0 && fault_ == SwitchFault::kResetStuck)
      v |= 0x8000;  // the PHY never leaves reset
    return v;
  }

  // Drops what a driver has set and what the chip has learned and counted, then writes the
  // defaults; a register left out here reads as 0.
  void power_on() {
    regs_.clear();
    vtu_raw_.clear();
    vtu_.clear();
    flush_arl(-1);
    flush_mib();
    for (auto& s : snap_)
      s.fill(0);
    page_ = 0;
    pending_ = false;
    unsigned n = ports();
    u32 all = (1u << n) - 1;
    if (ar8327_) {
      regs_[0x030] = 1;  // MIB counters on
      regs_[0x034] = 0;
      regs_[0x078] = 1522;
      regs_[0x618] = 0x2b;
      regs_[0x620] = 0xf0;
      regs_[0x624] = 0x007f7f7f;
      for (unsigned p = 0; p < n; ++p) {
        // Bit 9 (0x200) makes port_status() follow the link. The CPU port has it clear and shows
        // its forced value.
        regs_[0x7c + 4 * p] = p == cpu_ ? 0x7e : 0x1200;
        regs_[0x424 + 8 * p] = 0x3000;
        // State 4 (forwarding) in bits 16-18, learning in bit 20, and every port but itself as
        // destination: port 1 of seven gets 0x14007d.
        regs_[0x660 + 12 * p] = 0x140000 | (all & ~(1u << p));
      }
    } else {
      regs_[0x02c] = 0x003f003f;  // unknown unicast and multicast flood to every port
      regs_[0x030] = 1536;
      regs_[0x05c] = 0x2b;
      regs_[0x078] = 0xf0;
      regs_[0x080] = 1u << 30;
      for (unsigned p = 0; p < n; ++p) {
        u32 base = 0x100 * (p + 1);
        regs_[base] = p == cpu_ ? 0x14d : 0x200;
        // State 4 (forwarding) with learning, bit 14.
        regs_[base + 4] = 0x4004;
        u32 dest = all & ~(1u << p);
        if (layout8236_)
          regs_[base + 12] = dest << 16;
        else
          regs_[base + 8] = dest << 16;
      }
    }
    changed();
  }

  // The raw value, without the live status that read32() adds. find() keeps reads from adding
  // entries to the map.
  u32 stored(u32 r) const {
    auto it = regs_.find(r);
    return it == regs_.end() ? 0 : it->second;
  }

  bool busy_stuck() const { return fault_ == SwitchFault::kBusyStuck; }

  // ---- MDIO side

  u16 half(unsigned addr, unsigned reg, bool write, u16 v) {
    // Register 0x098 is page 0, address 0x12, registers 0x0c (low half) and 0x0d (high half).
    u32 r = page_ << 9 | (addr & 7) << 6 | (reg & 0x1e) << 1;
    bool high = reg & 1;
    if (!write) {
      if (!high) {
        read_latch_ = read32(r);
        read_latch_reg_ = r;
        return u16(read_latch_);
      }
      // The latch counts only if the last low half read was of the same register; otherwise the
      // register is read anew.
      return u16((read_latch_reg_ == r ? read_latch_ : read32(r)) >> 16);
    }
    bool commits = high == ar8327_;  // the second half of the pair
    if (!commits) {
      pending_ = true;
      pending_reg_ = r;
      pending_half_ = v;
      return 0;
    }
    // A second half without a first half for the same register takes the other 16 bits from the
    // stored value, so a lone half write leaves them unchanged.
    u16 other = pending_ && pending_reg_ == r ? pending_half_ : u16(high ? stored(r) : stored(r) >> 16);
    pending_ = false;
    write32(r, high ? u32(v) << 16 | other : u32(other) << 16 | v);
    return 0;
  }

  // ---- registers

  int port_of_status(u32 r) const {
    // Status registers lie 4 bytes apart from 0x7c on the AR8327 family; elsewhere each port has a
    // 0x100 block, starting with port 0 at 0x100, and its first register is the status. The result
    // is -1 for other registers.
    if (ar8327_)
      return r >= 0x7c && r < 0x7c + 4 * ports() && !(r & 3) ? int((r - 0x7c) / 4) : -1;
    return r >= 0x100 && r < 0x100 * (ports() + 1) && !(r & 0xff) ? int(r / 0x100 - 1) : -1;
  }

  // The port's status as the MAC side sees it: with negotiation on, the link,
  // speed and duplex of its PHY (or its cable, on a port without one).
  u32 port_status(unsigned p, u32 v) const {
    if (!(v & 0x200) || p == cpu_)
      return v;
    const CablePort* c = cable(p);
    // PHY n serves port n + 1, so port 0 and ports past the last PHY fall back to the state of
    // their cable.
    Phy* ph = p >= 1 && p - 1 < phy_count() ? phy(p - 1) : nullptr;
    bool up = ph ? ph->link_up() : c && c->link_up();
    // Clears speed, MAC enables, pause, duplex and link but keeps bit 9, so a port whose link is
    // down still reads as negotiating.
    v &= ~0xd7fu;
    if (up) {
      unsigned speed = ph ? ph->speed() : c ? c->speed() : 1000;
      bool full = ph ? ph->full_duplex() : c ? c->full_duplex() : true;
      // A stored 0x200 on a 100 Mbit/s full-duplex link reads 0x37d: speed code 1, MAC enables
      // 0x0c, pause 0x30, duplex 0x40, link 0x100. The AR8327's 0x1200 reads 0x1f7d with the two
      // bits added below.
      v |= (speed == 1000 ? 2 : speed == 100 ? 1 : 0) | 0x0c | 0x100 | (full ? 0x40 | 0x30 : 0);
      if (ar8327_ && full)
        v |= 0xc00;  // pause negotiated both ways
    }
    return v;
  }

  u32 read32(u32 r) {
    if (r == kCtrl)
      return (stored(kCtrl) & kCtrlReset) | model_.version << 8 | model_.revision;
    int p = port_of_status(r);
    if (p >= 0)
      return port_status(unsigned(p), stored(r));
    if (r >= mib_base_ && r < mib_base_ + mib_stride_ * ports()) {
      // Values come from the last capture, not the running counters, so both words of a byte
      // counter match until the next capture.
      unsigned port = (r - mib_base_) / mib_stride_, off = (r - mib_base_) % mib_stride_;
      for (unsigned c = 0; c < mib::kCount; ++c) {
        int o = mib_.off[c];
        if (o == int(off))
          return u32(snap_[port][c]);
        // The upper 32 bits follow 4 bytes after the lower ones. A counter missing from the short
        // block has offset -1, which matches no address.
        if (o + 4 == int(off) && (c == mib::RxGoodByte || c == mib::RxBadByte || c == mib::TxByte))
          return u32(snap_[port][c] >> 32);
      }
      return 0;
    }
    return stored(r);
  }

  void write32(u32 r, u32 v) {
    // Comes ahead of the early returns, so each committed write marks the port configuration for a
    // new sync().
    changed();
    if (r == kCtrl) {
      if (!(v & kCtrlReset))
        return;
      if (fault_ == SwitchFault::kResetStuck) {
        regs_[kCtrl] = kCtrlReset;  // the reset never completes
        return;
      }
      // Emptying the register file also clears the reset bit, so a driver waiting for it goes on
      // at its next read.
      power_on();
      return;
    }
    if (port_of_status(r) >= 0 || (r >= mib_base_ && r < mib_base_ + mib_stride_ * ports())) {
      // Kept as written; port_status() lays the live link state over it on reading.
      if (port_of_status(r) >= 0)
        regs_[r] = v;
      return;  // MIB blocks are read-only
    }
    // Stored before the command runs, because the handlers then clear the busy bit in the stored
    // value; one held by kBusyStuck leaves it set.
    regs_[r] = v;
    if (r == kPhyAccess && (v & kPhyBusy))
      return phy_access(v);
    if (ar8327_) {
      switch (r) {
        case 0x034: return mib_command(r, v);
        case 0x60c: return atu_command(v, (v >> 31) & 1, v & 0xf, (v >> 8) & 0xf);
        case 0x614: return vtu_command(v, 31);
      }
    } else {
      switch (r) {
        case 0x080: return mib_command(r, v);
        case 0x050: return atu_command(v, (v >> 3) & 1, v & 7, (v >> 8) & 0xf);
        case 0x040: return vtu_command(v, 3);
      }
    }
  }

  void phy_access(u32 v) {
    unsigned n = (v >> 21) & 0x1f, reg = (v >> 16) & 0x1f;
    // Without the enable bit no PHY is touched and the busy bit stays set.
    if (busy_stuck() || !(v & kPhyEnable))
      return;
    u32 data = v & 0xffff;
    if (v & kPhyRead)
      data = n < phy_count() ? phy_read(n, reg) : 0xffff;
    else if (n < phy_count())
      phy(n)->mdio_write(reg, u16(data));
    // Clears busy and leaves the data in the low half. Reading register 1 of PHY 2 is written as
    // 0xc8410000 and ends with 0x4841 in the high half; a PHY number past the last one reads
    // 0xffff.
    regs_[kPhyAccess] = (v & ~(kPhyBusy | 0xffffu)) | data;
  }

  void mib_command(u32 r, u32 v) {
    if (!(v & (1u << 17)))
      return;
    unsigned fn = (v >> 24) & 7;
    if (fn == 1) {  // flush
      flush_mib();
      for (auto& s : snap_)
        s.fill(0);
    } else if (fn == 3) {  // capture: every port's counters since the last capture
      // capture_mib() takes and clears the running counters, so a snapshot replaces the one before
      // and holds just the traffic between two captures.
      for (unsigned p = 0; p < ports(); ++p)
        capture_mib(p, snap_[p]);
    }
    // The work is done by now; the fault only keeps the busy bit showing.
    if (!busy_stuck())
      regs_[r] = v & ~(1u << 17);
  }

  // MAC address <-> the address table's registers.
  void put_mac(u64 mac) {
    // For 00:11:22:33:44:55 the AR8327 family holds 0x22334455 in 0x600 and 0x0011 in the low half
    // of 0x604; the others hold 0x1100 in the high half of 0x050 and 0x55443322 in 0x054.
    if (ar8327_) {
      regs_[0x600] = u32(mac);
      regs_[0x604] = (regs_[0x604] & ~0xffffu) | u32((mac >> 40) & 0xff) << 8 | u32((mac >> 32) & 0xff);
    } else {
      regs_[0x050] = (regs_[0x050] & 0xffff) | u32((mac >> 40) & 0xff) << 16 | u32((mac >> 32) & 0xff) << 24;
      regs_[0x054] = u32((mac >> 24) & 0xff) | u32((mac >> 16) & 0xff) << 8 | u32((mac >> 8) & 0xff) << 16 |
                     u32(mac & 0xff) << 24;
    }
  }
  // The exact inverse of put_mac(): a walk with get next starts each step from the address the
  // last step left in the registers.
  u64 get_mac() const {
    if (ar8327_) {
      u32 d1 = stored(0x604);
      return u64((d1 >> 8) & 0xff) << 40 | u64(d1 & 0xff) << 32 | stored(0x600);
    }
    u32 f0 = stored(0x050), f1 = stored(0x054);
    return u64((f0 >> 16) & 0xff) << 40 | u64((f0 >> 24) & 0xff) << 32 | u64(f1 & 0xff) << 24 |
           u64((f1 >> 8) & 0xff) << 16 | u64((f1 >> 16) & 0xff) << 8 | u64(f1 >> 24);
  }

  void atu_command(u32 v, bool busy, unsigned op, unsigned port) {
    if (!busy)
      return;
    u32 fn = ar8327_ ? 0x60c : 0x050;
    switch (op) {
      case 1: flush_arl(-1); break;
      case 5: flush_arl(int(port)); break;
      case 6: {  // get next: the first entry after the address in the registers
        u64 mac;
        ArlEntry e;
        if (arl_next(get_mac(), mac, e)) {
          put_mac(mac);
          if (ar8327_) {
            // Must follow put_mac(), whose two address bytes in the low half are kept here.
            regs_[0x604] = (regs_[0x604] & 0xffff) | (e.ports & 0x7f) << 16;
            regs_[0x608] = e.is_static ? 0xf : 0x7;
          } else {
            regs_[0x058] = (e.ports & 0x3f) | (e.is_static ? 0xfu : 0x7u) << 16;
          }
        } else {
          // No entry is left, so address and status read 0, which marks the end of the walk.
          put_mac(0);
          regs_[ar8327_ ? 0x608 : 0x058] = 0;
          if (ar8327_)
            regs_[0x604] = 0;
        }
        break;
      }
    }
    // On the older layout 0x050 also holds two address bytes that get next has just replaced, so
    // bit 3 is cleared in the current value; storing v would bring the old bytes back.
    if (!busy_stuck())
      regs_[fn] = ar8327_ ? v & ~(1u << 31) : (regs_[fn] & ~8u);
  }

  // Works on vtu_raw_, which sync() later copies to vtu_. Op 1 empties the table, op 2 loads an
  // entry or removes it if its valid bit is clear, and op 3 removes it.
  void vtu_command(u32 v, unsigned busy_bit) {
    if (!(v & (1u << busy_bit)))
      return;
    unsigned op = v & 7;
    u16 vid = u16((v >> 16) & 0xfff);
    if (op == 1) {
      vtu_raw_.clear();
    } else if (op == 2) {
      VlanEntry e;
      if (ar8327_) {
        // Two bits per port from bit 4 up. With seven ports, 0x13ff60 is a valid entry with port 0
        // tagged, port 1 untagged and the others not members, so members becomes 0x3.
        u32 d = stored(0x610);
        for (unsigned p = 0; p < ports(); ++p) {
          unsigned m = (d >> (4 + 2 * p)) & 3;
          e.egress[p] = m == 3 ? kNotMember : m == 1 ? kUntag : m == 2 ? kTag : kKeep;
          if (m != 3)
            e.members |= 1u << p;
        }
        if (d & (1u << 20))
          vtu_raw_[vid] = e;
        else
          vtu_raw_.erase(vid);
      } else {
        u32 d = stored(0x044);
        e.members = d & 0x3ff;
        // The entry is a bare member mask here, so each port's own egress setting decides on tags.
        e.egress.fill(kPortMode);
        if (d & (1u << 11))
          vtu_raw_[vid] = e;
        else
          vtu_raw_.erase(vid);
      }
    } else if (op == 3) {
      vtu_raw_.erase(vid);
    }
    if (!busy_stuck())
      regs_[ar8327_ ? 0x614 : 0x040] = v & ~(1u << busy_bit);
  }

  // ---- the forwarding engine's view of the registers

  void sync() override {
    // A fresh copy, because the loop below may override egress modes; vtu_raw_ keeps them as
    // loaded, so they come back once the port's setting allows it.
    vtu_ = vtu_raw_;
    for (unsigned p = 0; p < ports(); ++p) {
      PortCfg& c = cfg_[p];
      u32 st, state;
      bool untouched = false;
      if (ar8327_) {
        st = stored(0x7c + 4 * p);
        u32 lk = stored(0x660 + 12 * p);
        c.dest = lk & 0x7f;
        c.vlan_secure = ((lk >> 8) & 3) >= 2;
        state = (lk >> 16) & 7;
        c.learn = state >= 3 && (lk & (1u << 20));
        c.mirror_rx = lk & (1u << 25);
        c.mirror_tx = stored(0x974 + 8 * p) & (1u << 16);
        c.pvid = u16((stored(0x420 + 8 * p) >> 16) & 0xfff);
        // Mode 3 makes the port send frames as they are, whatever tagging the VLAN entries ask
        // for.
        untouched = ((stored(0x424 + 8 * p) >> 12) & 3) == 3;
        c.egress = kKeep;
        c.header = false;
      } else {
        u32 base = 0x100 * (p + 1);
        st = stored(base);
        u32 ctl = stored(base + 4), vl = stored(base + 8), vl2 = stored(base + 12);
        state = ctl & 7;
        c.learn = state >= 3 && (ctl & (1u << 14)) && !(ctl & (1u << 7));
        unsigned eg = (ctl >> 8) & 3;
        c.egress = eg == 1 ? kUntag : eg == 2 ? kTag : kKeep;
        c.header = ctl & (1u << 11);
        c.mirror_rx = ctl & (1u << 17);
        c.mirror_tx = ctl & (1u << 16);
        if (layout8236_) {
          c.pvid = u16((vl >> 16) & 0xfff);
          c.dest = (vl2 >> 16) & 0x7f;
          c.vlan_secure = (vl2 >> 30) >= 2;
        } else {
          c.pvid = u16(vl & 0xfff);
          c.dest = (vl >> 16) & 0x1ff;
          c.vlan_secure = (vl >> 30) >= 2;
        }
      }
      c.forward = state == 4;
      // Forced status with both MAC enables off; a negotiating port does not count as closed.
      c.closed = !(st & 0x200) && !(st & 0x0c);
      if (untouched)
        for (auto& [vid, e] : vtu_)
          if (e.members & (1u << p))
            e.egress[p] = kKeep;
    }
    if (ar8327_) {
      u32 f1 = stored(0x624);
      flood_uc_ = f1 & 0x7f, flood_mc_ = (f1 >> 8) & 0x7f, flood_bc_ = (f1 >> 16) & 0x7f;
      unsigned mon = (stored(0x620) >> 4) & 0xf;
      // The power-on value 0xf0 gives 15, past the last port, so nothing is mirrored.
      monitor_ = mon < ports() ? int(mon) : kNoMonitor;
      // Units of 7 seconds: the default 0x2b gives 43 * 7 = 301 seconds.
      age_ns_ = u64(stored(0x618) & 0xffff) * 7000000000ull;
      count_mib_ = stored(0x030) & 1;
      max_len_ = stored(0x078) & 0x3fff;
    } else {
      u32 fl = stored(0x02c);
      // This layout has no broadcast mask, so broadcasts may flood to all ports.
      flood_uc_ = fl & 0x3f, flood_mc_ = (fl >> 16) & 0x3f, flood_bc_ = ~0u;
      unsigned mon = (stored(0x078) >> 4) & 0xf;
      monitor_ = mon < ports() ? int(mon) : kNoMonitor;
      age_ns_ = u64(stored(0x05c) & 0xffff) * 7000000000ull;
      count_mib_ = stored(0x080) & (1u << 30);
      bool short_field = model_.version == 1;  // the AR8216 and the AR7240-type built-in switch: 11 bits
      max_len_ = stored(0x030) & (short_field ? 0x7ff : 0x3fff);
    }
  }

  // Must stay ahead of mib_base_, whose initialiser reads ar8327_: members are initialised in the
  // order declared.
  const bool ar8327_, layout8236_;
  const MibLayout mib_;
  const u32 mib_base_, mib_stride_;
  std::unordered_map<u32, u32> regs_;
  std::map<u16, VlanEntry> vtu_raw_;
  std::vector<std::array<u64, mib::kCount>> snap_;
  u32 page_ = 0;
  bool pending_ = false;
  // The register and value of a first half waiting for its partner; another first half replaces
  // them.
  u32 pending_reg_ = 0;
  u16 pending_half_ = 0;
  // ~0u is no multiple of 4 and so matches no register, which sends a high half read before any
  // low half to read32().
  u32 read_latch_ = 0, read_latch_reg_ = ~0u;
};

}  // namespace

std::unique_ptr<Switch> make_ar8xxx_switch(DeviceContext& ctx, const SwitchModel& model) {
  return std::make_unique<Ar8xxx>(ctx, model);
}

}  // namespace zemu
