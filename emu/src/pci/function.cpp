// PCI functions: configuration space with its writable and write-one-to-clear
// bits, BAR and window decoding, the doorbell interrupt, power states, VPD,
// function-level reset, and the buses that hold them.
#include "pci/function.h"

#include <algorithm>

namespace zemu {

namespace {

// Models PCI configuration space as a byte array with two parallel mask arrays, filled once from
// the spec and kept as a power-on snapshot that resets copy back. Configuration writes pass
// through the masks and then after_write(), which starts side effects; reads pass through
// dynamic(), which overlays live status. Nothing runs on a timer: deadlines are stored in
// nanoseconds and compared with the clock when a register or BAR is next touched. Bus cycles
// travel down from a bus through bridge windows to a BAR, while interrupt changes travel up
// through notify_intx() and intx_changed() to the root bus.
constexpr u16 kCmdIo = 0x0001, kCmdMem = 0x0002, kCmdMaster = 0x0004, kCmdIntxOff = 0x0400;
constexpr u32 kStatusIntx = 1u << 19, kStatusCaps = 1u << 20;
constexpr u32 kBridgeCtlSecReset = 0x40u << 16;  // bridge control 0x3e, in dword 0x3c
constexpr u32 kVpdSize = 0x8000;

u32 ext_header(u32 id, u32 ver, u32 next) { return id | ver << 16 | next << 20; }

}  // namespace

// The order matters: build() fills cfg_, the snapshot is taken from it, and reset() then loads
// cfg_ from that snapshot. A bridge needs its secondary bus before reset(), which passes the reset
// on to it. No bus is attached yet, so the interrupt notification in reset() goes nowhere.
PciFunction::PciFunction(DeviceContext& ctx, const PciFunctionSpec& spec) : ctx_(ctx), spec_(spec) {
  if (spec_.bridge)
    secondary_ = std::make_unique<PciBus>(this);
  build();
  power_on_ = cfg_;
  if (spec_.rom_size) {
    // An image header: the signature, a pointer to the data structure at
    // 0x1c ("PCIR", vendor, device, length, revision, class, size in 512-byte
    // units, code type 0, last image).
    rom_.assign(spec_.rom_size, 0);
    // The length byte counts 512-byte units and is capped: 64 KiB gives 128, while 128 KiB would
    // be 256 and is stored as 255. The data structure below carries the count in 16 bits. The
    // writes reach offset 0x1c + 21, so a ROM must have at least 50 bytes.
    rom_[0] = 0x55, rom_[1] = 0xaa, rom_[2] = u8(std::min<u32>(spec_.rom_size / 512, 255));
    rom_[0x18] = 0x1c;
    u8* d = &rom_[0x1c];
    std::memcpy(d, "PCIR", 4);
    d[4] = u8(spec_.vendor), d[5] = u8(spec_.vendor >> 8), d[6] = u8(spec_.device), d[7] = u8(spec_.device >> 8);
    d[10] = 0x18, d[12] = 0;
    d[13] = u8(spec_.class_code), d[14] = u8(spec_.class_code >> 8), d[15] = u8(spec_.class_code >> 16);
    u32 units = spec_.rom_size / 512;
    d[16] = u8(units), d[17] = u8(units >> 8), d[21] = 0x80;
  }
  reset();
}

PciFunction::~PciFunction() = default;

u32 PciFunction::raw(u32 reg) const {
  return u32(cfg_[reg]) | u32(cfg_[reg + 1]) << 8 | u32(cfg_[reg + 2]) << 16 | u32(cfg_[reg + 3]) << 24;
}

void PciFunction::set_raw(u32 reg, u32 v) {
  for (unsigned k = 0; k < 4; ++k)
    cfg_[reg + k] = u8(v >> (8 * k));
}

// A bit in wmask takes the written value, a bit in w1c is cleared by writing 1, and a bit in
// neither is read-only. Each call replaces both masks for the whole dword, so a later call for the
// same register discards the earlier one.
void PciFunction::set_mask(u32 reg, u32 wmask, u32 w1c) {
  for (unsigned k = 0; k < 4; ++k) {
    wmask_[reg + k] = u8(wmask >> (8 * k));
    w1c_[reg + k] = u8(w1c >> (8 * k));
  }
}

// Sets just what differs from zero: a register not mentioned here reads 0 and ignores writes.
void PciFunction::build() {
  const PciFunctionSpec& s = spec_;
  const PciFaults& f = s.faults;
  set_raw(0x00, u32(s.vendor) | u32(s.device) << 16);
  // The two command masks differ in bit 10, the INTx disable bit; with the fault a write of 1
  // there is dropped and the bit keeps reading 0. The upper half makes the status error bits
  // write-one-to-clear.
  set_mask(0x04, f.intx_mask_stuck ? 0x0357 : 0x0757, 0xf900u << 16);
  set_raw(0x08, s.class_code << 8 | s.revision);
  set_mask(0x0c, 0x0000ffff);  // cache line size, latency timer
  set_raw(0x0c, u32(s.bridge ? 1 : 0) << 16);
  if (!s.bridge) {
    for (unsigned i = 0; i < 6; ++i) {
      const PciBarSpec& b = s.bars[i];
      u32 reg = 0x10 + 4 * i;
      if (b.kind == PciBarSpec::None)
        continue;
      u32 flags = b.kind == PciBarSpec::Io ? 1 : (b.kind == PciBarSpec::Mem64 ? 4 : 0) | (b.prefetch ? 8 : 0);
      u32 low = b.kind == PciBarSpec::Io ? 3 : 0xf;
      if (int(i) == f.unsizable_bar) {
        // Reads a fixed address and ignores writes: sizing reads the value back.
        set_raw(reg, (b.kind == PciBarSpec::Io ? 0x1000 : 0x10000000) | flags);
        continue;
      }
      set_raw(reg, flags);
      // Sizing works through the mask: a 64 KiB memory BAR gets 0xffff0000, so after writing all
      // ones the host reads that plus the flag bits. This needs a power-of-two size. A 64-bit BAR
      // also uses the next dword, so the following entry must be None or its own masks would
      // replace these.
      set_mask(reg, u32(~(b.size - 1)) & ~low);
      if (b.kind == PciBarSpec::Mem64)
        set_mask(reg + 4, u32(~(b.size - 1) >> 32));
    }
    set_raw(0x2c, u32(s.vendor) | u32(s.device) << 16);
    if (s.rom_size)
      set_mask(0x30, (~(s.rom_size - 1) & 0xfffff800u) | 1);
    set_raw(0x3c, u32(s.pin) << 8);
    set_mask(0x3c, 0x000000ff);
  } else {
    set_mask(0x18, 0xffffffff);                    // bus numbers, secondary latency
    set_mask(0x1c, 0x0000f0f0, 0xf900u << 16);     // I/O base and limit, secondary status
    set_mask(0x20, 0xfff0fff0);                    // memory base and limit
    set_raw(0x24, 0x00010001);                     // 64-bit prefetchable window
    set_mask(0x24, 0xfff0fff0);
    set_mask(0x28, 0xffffffff);
    set_mask(0x2c, 0xffffffff);
    set_raw(0x3c, u32(s.pin) << 8);
    set_mask(0x3c, 0x0fff00ff);                    // interrupt line, bridge control
  }

  if (s.pm) {
    u32 pmc = s.pm_version | (s.pm_d1 ? 0x200 : 0) | (s.pm_d2 ? 0x400 : 0);
    // The PME bits start at bit 11: with version 3, D1, D2 and PME all set, pmc becomes 0xfe03.
    if (s.pm_pme)
      pmc |= (0x19 | (s.pm_d1 ? 2 : 0) | (s.pm_d2 ? 4 : 0)) << 11;  // D0, D3hot, D3cold and D1/D2 as supported
    set_raw(kCapPm, 0x01 | pmc << 16);
    set_raw(kCapPm + 4, s.pm_nsr ? 0x0008 : 0);
    set_mask(kCapPm + 4, 0x0103, 0x8000);
  }
  if (s.msi) {
    set_raw(kCapMsi, 0x05 | 0x0080u << 16);  // 64-bit addresses, one vector
    set_mask(kCapMsi, 0x0071u << 16);
    set_mask(kCapMsi + 4, 0xfffffffc);
    set_mask(kCapMsi + 8, 0xffffffff);
    set_mask(kCapMsi + 12, 0x0000ffff);
  }
  if (s.vpd) {
    set_raw(kCapVpd, 0x03);
    set_mask(kCapVpd, 0xffff0000);
    set_mask(kCapVpd + 4, 0xffffffff);
  }
  if (s.pcie) {
    set_raw(kCapPcie, 0x10 | u32(2 | s.pcie_type << 4) << 16);
    set_raw(kCapPcie + 4, s.mpss | (s.ext_tag ? 0x20 : 0) | (s.flr ? 0x10000000u : 0));
    set_raw(kCapPcie + 8, 0x2010);  // 512-byte read requests, relaxed ordering
    // Bit 15, which starts a function-level reset, is in the mask so that after_write() can see
    // it; it is cleared there at once and so reads back as 0.
    set_mask(kCapPcie + 8, 0xfcff | (s.ext_tag ? 0x100 : 0), 0x000fu << 16);
    u32 link = s.link_speed | u32(s.link_width) << 4;
    set_raw(kCapPcie + 12, link);
    set_raw(kCapPcie + 16, link << 16);
    set_mask(kCapPcie + 16, 0x0ffb);
    set_mask(kCapPcie + 0x28, 0x0000ffff);
    // One bit for each speed up to the maximum, starting at bit 1: link_speed 3 gives 0x0e.
    set_raw(kCapPcie + 0x2c, ((1u << s.link_speed) - 1) << 1);
    set_raw(kCapPcie + 0x30, s.link_speed);
    set_mask(kCapPcie + 0x30, 0x0000ffff);
    // Extended capabilities, chained in this order.
    std::vector<u32> ext;
    if (s.acs)
      ext.push_back(kExtAcs);
    if (s.ari)
      ext.push_back(kExtAri);
    if (s.vc)
      ext.push_back(kExtVc);
    for (size_t i = 0; i < ext.size(); ++i) {
      // Each header points to the next capability present: with ACS and VC but no ARI, 0x100
      // points to 0x120, which ends the chain with 0.
      u32 next = i + 1 < ext.size() ? ext[i + 1] : 0;
      u32 at = ext[i];
      if (at == kExtAcs) {
        set_raw(at, ext_header(0x000d, 1, next));
        set_raw(at + 4, 0x001f);
        set_mask(at + 4, 0x001fu << 16);
      } else if (at == kExtAri) {
        set_raw(at, ext_header(0x000e, 1, next));
        set_raw(at + 4, u32(s.ari_next) << 8);
        set_mask(at + 4, 0x0070u << 16);
      } else {
        set_raw(at, ext_header(0x0002, 1, next));
        set_raw(at + 4, s.vc_count);
        set_mask(at + 12, 0x0000000f);
        // Each VC takes 12 bytes, so the control registers are at 0x134, 0x140 and so on. VC0
        // starts enabled with all traffic classes mapped, and its mask leaves out the enable bit
        // and class 0, so software cannot turn it off.
        for (unsigned n = 0; n <= s.vc_count; ++n) {
          u32 ctl = at + 0x14 + 12 * n;
          set_raw(ctl, n == 0 ? 0x800000ff : 0);
          set_mask(ctl, n == 0 ? 0x000000fe : 0x870f00fe);
        }
      }
    }
  }
  link_caps();
}

// Links the capabilities present (each with its next pointer) from 0x34.
void PciFunction::link_caps() {
  // Must come after the capabilities are written, since set_raw() on a first dword zeroes the next
  // pointer in its second byte. With PM and PCIe, 0x34 holds 0x40, byte 0x41 holds 0x70 and byte
  // 0x71 holds 0, or 0x40 with cap_loop.
  std::vector<u32> caps;
  if (spec_.pm)
    caps.push_back(kCapPm);
  if (spec_.msi)
    caps.push_back(kCapMsi);
  if (spec_.vpd)
    caps.push_back(kCapVpd);
  if (spec_.pcie)
    caps.push_back(kCapPcie);
  if (caps.empty())
    return;
  set_raw(0x04, raw(0x04) | kStatusCaps);
  cfg_[0x34] = u8(caps[0]);
  for (size_t i = 0; i < caps.size(); ++i)
    cfg_[caps[i] + 1] = u8(i + 1 < caps.size() ? caps[i + 1] : spec_.faults.cap_loop ? caps[0] : 0);
}

// Changes the snapshot too; otherwise the next reset would lose the flag, which is set after
// construction when functions are plugged.
void PciFunction::set_multifunction(bool on) {
  multifunction_ = on;
  for (auto* c : {&cfg_, &power_on_})
    (*c)[0x0e] = u8(((*c)[0x0e] & 0x7f) | (on ? 0x80 : 0));
}

// The product needs 128 bits: in 64 bits it would overflow after about 18 seconds of a 1 GHz
// clock. An unset clock rate gives time 0 instead of a division by zero.
u64 PciFunction::now_ns() {
  u64 hz = ctx_.cpu_hz();
  return hz ? u64((unsigned __int128)ctx_.now() * 1000000000u / hz) : 0;
}

// Goes further than flr(): it also reloads the VPD contents from the spec, restarts the
// ready_after_ns wait and resets the buses below. The masks and ROM stay. The notification comes
// last so that a listener sees the doorbell and the lower buses already cleared.
void PciFunction::reset() {
  cfg_ = power_on_;
  mem_.clear();
  doorbell_ = false;
  pm_state_ = pm_target_ = 0;
  pm_done_ns_ = 0;
  vpd_.assign(kVpdSize, 0);
  std::copy_n(spec_.vpd_data.begin(), std::min<size_t>(spec_.vpd_data.size(), kVpdSize), vpd_.begin());
  vpd_busy_ = vpd_writing_ = false;
  vpd_addr_ = 0;
  u64 now = now_ns();
  ready_at_ns_ = now + spec_.faults.ready_after_ns;
  dead_until_ns_ = 0;
  pending_until_ns_ = 0;
  if (secondary_)
    secondary_->reset();
  notify_intx();
}

bool PciFunction::answering() {
  const PciFaults& f = spec_.faults;
  if (!dead_until_ns_ && !f.never_ready)
    return true;  // the common case needs no clock
  u64 now = now_ns();
  // With never_ready and ready_after_ns of 5 ms, a reset at 1 ms means answers from 6 ms on; with
  // ready_after_ns 0 the function never becomes ready.
  return now >= dead_until_ns_ && !(f.never_ready && (!f.ready_after_ns || now < ready_at_ns_));
}

// Repeats the decisions of cfg_read() and cfg_write() without their effects, so a change to either
// has to be made here as well.
bool PciFunction::answers(u32 reg, bool write) {
  if (!answering())
    return !write && reg == 0 && now_ns() >= dead_until_ns_;
  // The default abort_reg of -1 rounds to -4, which matches no register; 0x0e rounds to 0x0c and
  // aborts that whole dword.
  return int(reg) != (spec_.faults.abort_reg & ~3);
}

bool PciFunction::cfg_read(u32 reg, u32& value) {
  const PciFaults& f = spec_.faults;
  if (!answering()) {
    // A function that is not ready answers its ID with a retry status.
    u64 now = now_ns();
    // The retry value is for a never_ready function; in the silence after a function-level reset
    // even dword 0 goes unanswered.
    if (reg == 0 && now >= dead_until_ns_) {
      value = 0xffff0001;
      return true;
    }
    return false;
  }
  if (int(reg) == (f.abort_reg & ~3))
    return false;
  // Folding comes after the abort check, so an abort set on 0x04 does not affect its image at
  // 0x104. The masks and side effects below use the folded register.
  if (reg >= 0x100 && f.mirror)
    reg &= 0xff;
  value = dynamic(reg, raw(reg));
  return true;
}

bool PciFunction::cfg_write(u32 reg, u32 value, unsigned lanes) {
  const PciFaults& f = spec_.faults;
  if (!answering() || int(reg) == (f.abort_reg & ~3))
    return false;
  if (reg >= 0x100 && f.mirror)
    reg &= 0xff;
  u32 old = raw(reg);
  for (unsigned k = 0; k < 4; ++k) {
    if (!(lanes >> k & 1))
      continue;
    u8 nv = u8(value >> (8 * k)), m = wmask_[reg + k];
    // For the upper byte of the power control register (mask 0x01, write-one-to-clear 0x80)
    // holding 0x81: writing 0x80 gives 0x00, as the enable takes the 0 and the status is cleared,
    // while writing 0x01 leaves 0x81.
    cfg_[reg + k] = u8(((cfg_[reg + k] & ~m) | (nv & m)) & ~(nv & w1c_[reg + k]));
  }
  after_write(reg, old, lanes);
  return true;
}

// Overlays state that is kept outside cfg_. The interrupt status bit follows the doorbell even
// while the command register disables INTx, so a host can still poll it.
u32 PciFunction::dynamic(u32 reg, u32 v) {
  if (reg == 0x04) {
    v &= ~kStatusIntx;
    if (doorbell_ && spec_.pin && !spec_.bridge)
      v |= kStatusIntx;
  } else if (spec_.pcie && reg == kCapPcie + 8) {
    if (pending_until_ns_ && now_ns() < pending_until_ns_)
      v |= 0x0020u << 16;  // device status: transactions pending
  } else if (spec_.pm && reg == kCapPm + 4) {
    if (now_ns() >= pm_done_ns_)
      pm_state_ = pm_target_;
    v = (v & ~3u) | pm_state_;
  } else if (spec_.vpd && (reg == kCapVpd || reg == kCapVpd + 4)) {
    vpd_update();
    // vpd_update() may have rewritten both VPD registers, so the value passed in is stale.
    v = raw(reg);
  }
  return v;
}

// Runs after the masks were applied; comparing old with the stored value lets the steps below act
// on a change of a bit, not on each write of it.
void PciFunction::after_write(u32 reg, u32 old, unsigned lanes) {
  u32 now = raw(reg);
  if (reg == 0x04) {
    if ((old ^ now) & kCmdIntxOff)
      notify_intx();
    // Turning bus mastering off leaves requests in flight for a while.
    if (spec_.pcie && (old & ~now & kCmdMaster))
      pending_until_ns_ = now_ns() + PciTimings::kDrain;
  } else if (spec_.pm && reg == kCapPm + 4) {
    pm_write();
  } else if (spec_.vpd && reg == kCapVpd && (lanes & 0xc)) {
    // The address register starts an operation: flag clear reads the word
    // there, flag set writes the data register's word.
    u16 a = u16(now >> 16);
    // This rewrites the address register from the previous operation, which is why the new address
    // was saved first and is stored again below.
    vpd_update();  // an operation in flight ends first
    vpd_addr_ = a & 0x7fff;
    vpd_writing_ = a & 0x8000;
    vpd_busy_ = true;
    vpd_done_ns_ = now_ns() + (vpd_writing_ ? PciTimings::kVpdWrite : PciTimings::kVpdRead);
    set_raw(kCapVpd, (raw(kCapVpd) & 0xffff) | u32(a) << 16);
  } else if (spec_.pcie && reg == kCapPcie + 8) {
    set_raw(reg, now & ~0x8000u);
    if ((now & 0x8000) && spec_.flr)
      flr();
  } else if (spec_.pcie && spec_.vc && reg == kExtVc + 12) {
    set_raw(reg, now & ~1u);  // the arbitration table loads at once
  } else if (spec_.pcie && spec_.vc && reg >= kExtVc + 0x14 && reg < kExtVc + 0x14 + 12 * (spec_.vc_count + 1u) &&
             (reg - kExtVc - 0x14) % 12 == 0) {
    set_raw(reg, now & ~0x10000u);
  } else if (spec_.bridge && reg == 0x3c) {
    // The reset acts on the rising edge alone, so rewriting the register with the bit still set
    // does not reset the bus again. Both edges notify, because intx() reports no pins while the
    // bit is set.
    if ((now & ~old) & kBridgeCtlSecReset)
      secondary_->reset();
    if ((now ^ old) & kBridgeCtlSecReset)
      notify_intx();
  }
}

void PciFunction::pm_write() {
  u64 now = now_ns();
  // Completes a transition whose time has passed, so that the rules below start from the state
  // really reached.
  if (now >= pm_done_ns_)
    pm_state_ = pm_target_;
  u8 cur = pm_state_;
  u8 s = u8(raw(kCapPm + 4) & 3);
  // Writes that leave the state field alone, such as clearing the PME status, must not restart the
  // delay.
  if (s == pm_target_)
    return;
  // Deeper states only, or back to D0; D1 and D2 only when supported.
  bool legal = s == 0 || s > cur;
  // From D2, a request for D1 is refused while D3hot and D0 are accepted. A refused value stays in
  // cfg_, but reads show pm_state_ instead, so software sees the old state.
  if (!legal || (s == 1 && !spec_.pm_d1) || (s == 2 && !spec_.pm_d2) || (s == 3 && spec_.faults.d3hot_refused))
    return;
  // The deeper end of the move sets the delay: D0 to D3hot takes 5 ms, D2 to D0 takes 100 us, and
  // D1 to D0 is immediate.
  u64 t = (s == 3 || cur == 3) ? PciTimings::kD3hot : (s == 2 || cur == 2) ? PciTimings::kD2 : 0;
  if (cur == 3 && s == 0 && !spec_.pm_nsr) {
    // Leaving D3hot without the no-soft-reset bit resets the function.
    u32 pmcsr = raw(kCapPm + 4);
    cfg_ = power_on_;
    // Of the old configuration the PME status alone survives. BARs and the command register are
    // back at power-on values as soon as the write is made, not when the delay ends.
    set_raw(kCapPm + 4, pmcsr & 0x8000);
    mem_.clear();
    doorbell_ = false;
    notify_intx();
  }
  pm_target_ = s;
  pm_done_ns_ = now + t;
  if (!t)
    pm_state_ = s;
}

// Finishes an operation once its time has come, moving the data and flipping the flag. A read of
// 0x0010 shows 0x0010 and after 100 us 0x8010; a write of 0x8010 shows 0x8010 and after 1 ms
// 0x0010. Callers must run it before they rely on the VPD registers.
void PciFunction::vpd_update() {
  if (!vpd_busy_ || spec_.faults.vpd_stuck) {
    if (vpd_busy_)  // the flag stays as it was written
      set_raw(kCapVpd, (raw(kCapVpd) & 0xffff) | u32(vpd_addr_ | (vpd_writing_ ? 0x8000 : 0)) << 16);
    return;
  }
  u64 now = now_ns();
  u32 flag = vpd_writing_ ? 0x8000 : 0;
  if (now >= vpd_done_ns_) {
    vpd_busy_ = false;
    // Data moves as an aligned word, though the address register keeps the low two bits as
    // written.
    u32 a = vpd_addr_ & ~3u;
    if (vpd_writing_) {
      u32 d = raw(kCapVpd + 4);
      for (unsigned k = 0; k < 4; ++k)
        vpd_[(a + k) % kVpdSize] = u8(d >> (8 * k));
    } else {
      u32 d = 0;
      for (unsigned k = 0; k < 4; ++k)
        d |= u32(vpd_[(a + k) % kVpdSize]) << (8 * k);
      set_raw(kCapVpd + 4, d);
    }
    flag ^= 0x8000;
  }
  set_raw(kCapVpd, (raw(kCapVpd) & 0xffff) | (vpd_addr_ | flag) << 16);
}

// Leaves the VPD contents and the ready time as they are. The snapshot brings the multifunction
// bit back, and the new deadline silences configuration and BAR accesses alike, since both ask
// answering().
void PciFunction::flr() {
  u64 ready = ready_at_ns_;
  cfg_ = power_on_;
  mem_.clear();
  doorbell_ = false;
  pm_state_ = pm_target_ = 0;
  vpd_busy_ = false;
  pending_until_ns_ = 0;
  ready_at_ns_ = ready;
  dead_until_ns_ = now_ns() + (spec_.faults.flr_dead ? spec_.faults.flr_dead_ns : PciTimings::kFlr);
  notify_intx();
}

// ------------------------------------------------------------ decoding

u64 PciFunction::bar_base(unsigned n) const {
  const PciBarSpec& b = spec_.bars[n];
  u32 lo = raw(0x10 + 4 * n);
  if (b.kind == PciBarSpec::Io)
    return lo & ~3u;
  u64 base = lo & ~0xfu;
  // BAR 5 has no dword after it to hold an upper half.
  if (b.kind == PciBarSpec::Mem64 && n < 5)
    base |= u64(raw(0x14 + 4 * n)) << 32;
  return base;
}

// Returns 0 to 5 for a BAR, 6 for the ROM, or -1 with offset untouched. BARs are tried first, so
// one that overlaps the ROM wins.
int PciFunction::bar_at(bool io, u64 addr, u64 mask, u64& offset) {
  if (!answering())
    return -1;
  if (spec_.pm) {
    if (now_ns() >= pm_done_ns_)
      pm_state_ = pm_target_;
    if (pm_state_ != 0)
      return -1;  // only D0 decodes
  }
  u16 cmd = command();
  if (!(cmd & (io ? kCmdIo : kCmdMem)))
    return -1;
  addr &= mask;
  for (unsigned i = 0; i < 6; ++i) {
    const PciBarSpec& b = spec_.bars[i];
    if (b.kind == PciBarSpec::None || (b.kind == PciBarSpec::Io) != io)
      continue;
    // One unsigned compare checks both ends: with base 0x10000000 and size 0x1000, address
    // 0x10000010 gives 0x10, while 0x0ffffffc wraps to a huge offset and fails.
    u64 off = addr - (bar_base(i) & mask);
    if (off < b.size) {
      offset = off;
      return int(i);
    }
  }
  u32 rom = raw(0x30);
  if (!io && spec_.rom_size && (rom & 1)) {
    u64 off = addr - ((rom & 0xfffff800u) & mask);
    if (off < spec_.rom_size) {
      offset = off;
      return 6;
    }
  }
  return -1;
}

namespace {
// The bridge's windows: [base, limit] of I/O, memory and prefetchable memory.
bool in_window(u64 a, u64 base, u64 limit) { return base <= limit && a >= base && a <= limit; }
}  // namespace

bool PciFunction::decode_read(bool io, u64 addr, u64 mask, u32& value) {
  if (spec_.bridge) {
    u16 cmd = command();
    if (!(cmd & (io ? kCmdIo : kCmdMem)) || secondary_held())
      return false;
    u64 a = addr & mask;
    bool hit;
    if (io) {
      // The base is in the low byte and the limit in the next, in 4 KiB steps: base 0x10 and limit
      // 0x20 open 0x1000 to 0x2fff.
      u32 w = raw(0x1c);
      hit = in_window(a, (w & 0xf0) << 8 & mask, ((w >> 8 & 0xf0) << 8 | 0xfff) & mask);
    } else {
      // Memory windows have 1 MiB steps: 0xe010e000 opens 0xe0000000 to 0xe01fffff. Zeroed
      // registers still open the first 1 MiB; a window is closed by a base above its limit.
      u32 m = raw(0x20), p = raw(0x24);
      hit = in_window(a, u64(m & 0xfff0) << 16 & mask, (u64(m >> 16 & 0xfff0) << 16 | 0xfffff) & mask) ||
            in_window(a, (u64(p & 0xfff0) << 16 | u64(raw(0x28)) << 32) & mask,
                      (u64(p >> 16 & 0xfff0) << 16 | 0xfffff | u64(raw(0x2c)) << 32) & mask);
    }
    return hit && secondary_->decode_read(io, addr, mask, value);
  }
  u64 off;
  int bar = bar_at(io, addr, mask, off);
  if (bar < 0)
    return false;
  if (bar == 6) {
    value = 0;
    for (unsigned k = 0; k < 4; ++k)
      if (off + k < rom_.size())
        value |= u32(rom_[off + k]) << (8 * k);
  } else if (bar == 0 && off == kDoorbell) {
    value = doorbell_;
  } else {
    // A word never written reads 0, and using find() keeps reads from adding entries. BAR 2 offset
    // 0x10 has the key 0x0002000000000010.
    auto it = mem_.find(u64(bar) << 48 | off);
    value = it == mem_.end() ? 0 : it->second;
  }
  return true;
}

bool PciFunction::decode_write(bool io, u64 addr, u64 mask, u32 value, unsigned lanes) {
  if (spec_.bridge) {
    u32 dummy;
    // Forward when the read would be forwarded: same windows.
    if (!decode_read(io, addr, mask, dummy))
      return false;
    return secondary_->decode_write(io, addr, mask, value, lanes);
  }
  u64 off;
  int bar = bar_at(io, addr, mask, off);
  if (bar < 0)
    return false;
  if (bar == 6)
    return true;  // read-only
  u32 m = 0;
  for (unsigned k = 0; k < 4; ++k)
    if (lanes >> k & 1)
      m |= 0xffu << (8 * k);
  if (bar == 0 && off == kDoorbell) {
    // Disabled bytes keep the old value: with the doorbell on, writing 0 to byte 1 alone leaves it
    // on. A nonzero bit in an enabled byte turns it on.
    u32 w = ((doorbell_ ? 1 : 0) & ~m) | (value & m);
    set_doorbell(w != 0);
  } else {
    u32& w = mem_[u64(bar) << 48 | off];
    w = (w & ~m) | (value & m);
  }
  // Called after the new state is in place, for doorbell writes too. It gets the written bytes
  // with disabled ones zeroed, not the merged word.
  if (on_bar_write)
    on_bar_write(*this, unsigned(bar), off, value & m);
  return true;
}

void PciFunction::set_doorbell(bool on) {
  if (doorbell_ == on)
    return;
  doorbell_ = on;
  notify_intx();
}

bool PciFunction::secondary_held() const { return spec_.bridge && (raw(0x3c) & kBridgeCtlSecReset); }

// A bridge passes on what its secondary bus drives and ignores its own pin setting. An endpoint's
// pin 1 gives bit 0 and pin 4 gives 0x08.
u8 PciFunction::intx() const {
  if (spec_.bridge)
    return secondary_held() ? 0 : secondary_->swizzled_intx();
  if (!doorbell_ || !spec_.pin || (command() & kCmdIntxOff))
    return 0;
  return u8(1u << (spec_.pin - 1));
}

void PciFunction::notify_intx() {
  if (bus_)
    bus_->intx_changed();
}

// ------------------------------------------------------------ buses

void PciBus::plug(unsigned slot, unsigned fn, PciFunction* f) {
  // The bus keeps plain pointers and does not delete them, so a function has to outlive its use
  // here. Slot and function numbers are not range-checked.
  slots_[slot][fn] = f;
  present_.push_back(f);
  f->attach(this, slot, fn);
  // Worked out again at each plug, so functions may arrive in any order; until function 0 is
  // there, no header needs the flag.
  if (PciFunction* f0 = slots_[slot][0]) {
    bool multi = false;
    for (unsigned n = 1; n < kPciFunctions; ++n)
      multi = multi || slots_[slot][n];
    f0->set_multifunction(multi);
  }
}

PciBus* PciBus::find(unsigned number, unsigned own) {
  if (number == own)
    return this;
  for (PciFunction* f : present_) {
    if (!f->is_bridge())
      continue;
    u32 b = f->header(0x18);
    unsigned sec = b >> 8 & 0xff, sub = b >> 16 & 0xff;
    // From bus 0, a bridge with secondary 1 and subordinate 3 leads to bus 2, and the search goes
    // on with 1 as its own number. Requiring a higher secondary number skips bridges that are not
    // numbered yet and still read 0.
    if (number < sec || number > sub || sec <= own)
      continue;
    if (f->secondary_held())
      return nullptr;
    return f->secondary()->find(number, sec);
  }
  return nullptr;
}

bool PciBus::decode_read(bool io, u64 addr, u64 mask, u32& value) {
  // The first function plugged that claims the cycle wins, so overlapping BARs resolve by plug
  // order.
  for (PciFunction* f : present_)
    if (f->decode_read(io, addr, mask, value))
      return true;
  return false;
}

bool PciBus::decode_write(bool io, u64 addr, u64 mask, u32 value, unsigned lanes) {
  for (PciFunction* f : present_)
    if (f->decode_write(io, addr, mask, value, lanes))
      return true;
  return false;
}

void PciBus::reset() {
  for (PciFunction* f : present_)
    f->reset();
}

u8 PciBus::slot_intx(unsigned slot) const {
  u8 pins = 0;
  for (PciFunction* f : slots_[slot])
    if (f)
      pins |= f->intx();
  return pins;
}

u8 PciBus::swizzled_intx() const {
  u8 out = 0;
  for (unsigned s = 0; s < kPciSlots; ++s) {
    u8 pins = slot_intx(s);
    for (unsigned p = 0; p < 4; ++p)
      if (pins >> p & 1)
        out |= u8(1u << ((p + s) % 4));
  }
  return out;
}

// Climbs one bridge at a time to the root bus. It carries no pin values, so the listener has to
// read them again.
void PciBus::intx_changed() {
  if (bridge_)
    bridge_->notify_intx();
  else if (on_intx)
    on_intx();
}

}  // namespace zemu
