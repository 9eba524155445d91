// Reset control: identification, device reset, MISC and cascade interrupt
// controllers, bootstrap straps and the watchdog.
#include "soc/reset.h"

#include <algorithm>
#include <cstdio>

namespace zemu {

namespace {
constexpr u32 kWdtActionMask = 3;
constexpr u32 kWdtActionReset = 3;              // reset the whole chip on expiry
constexpr u32 kWdtLastResetWasWdt = 1u << 31;   // read-only
}  // namespace

// Adapter that turns a level change on one numbered input into the matching setter call. The
// controller owns these objects, so the pointers handed out by misc_input() and its siblings are
// valid only while it exists.
class ResetControl::Input : public IrqLine {
 public:
  enum Kind { Misc, Cascade, Pci };
  Input(ResetControl& rc, unsigned n, Kind kind) : rc_(rc), n_(n), kind_(kind) {}
  void set(bool level) override {
    if (kind_ == Cascade)
      rc_.set_cascade(n_, level);
    else if (kind_ == Pci)
      rc_.set_pci(n_, level);
    else
      rc_.set_misc(n_, level);
  }

 private:
  ResetControl& rc_;
  unsigned n_;
  Kind kind_;
};

ResetControl::ResetControl(DeviceContext& ctx, const BoardProfile& board, const SocLayout& layout,
                           const SocClocks& clocks, ResetControlWiring wiring)
    : ctx_(ctx),
      board_(board),
      layout_(layout),
      wiring_(std::move(wiring)),
      wdt_hz_(clocks.wdt),
      log_(ctx, "reset control") {
  // MISC and cascade inputs are built for every layout and cascade_input() decides which to hand
  // out. PCI inputs exist only with has_pci_int; otherwise the empty vector makes pci_input()
  // return null.
  for (unsigned i = 0; i < 32; ++i) {
    misc_inputs_.push_back(std::make_unique<Input>(*this, i, Input::Misc));
    cascade_inputs_.push_back(std::make_unique<Input>(*this, i, Input::Cascade));
  }
  if (layout_.has_pci_int)
    for (unsigned i = 0; i < 5; ++i)
      pci_inputs_.push_back(std::make_unique<Input>(*this, i, Input::Pci));
}

// Defined here because destroying the vectors' unique_ptr<Input> needs the complete Input class,
// which the header only declares.
ResetControl::~ResetControl() = default;

IrqLine* ResetControl::misc_input(unsigned line) { return line < 32 ? misc_inputs_[line].get() : nullptr; }

IrqLine* ResetControl::cascade_input(unsigned bit) {
  if (!layout_.has_cascade || bit >= 32)
    return nullptr;
  u32 mask = kCascadeIp2Mask | (layout_.has_ip3_cascade ? kCascadeIp3Mask : 0);
  return (mask >> bit) & 1 ? cascade_inputs_[bit].get() : nullptr;
}

IrqLine* ResetControl::pci_input(unsigned bit) { return bit < pci_inputs_.size() ? pci_inputs_[bit].get() : nullptr; }

void ResetControl::set_power_on_reset(u32 reset, u32 reset2) {
  reset_ = reset_power_on_ = reset;
  reset2_ = reset2_power_on_ = reset2;
}

void ResetControl::reset() {
  ctx_.cancel(wdt_event_);
  wdt_event_ = 0;
  wdt_deadline_ = ~0ull;
  // The fired flag moves into the last-reset flag before it is cleared, so control bit 31 reads
  // set after a watchdog reset and clear again after the next ordinary one.
  wdt_last_reset_ = wdt_fired_;
  wdt_fired_ = false;
  wdt_ctrl_ = wdt_load_ = 0;
  wdt_loaded_at_ = ctx_.now();
  reset_ = reset_power_on_;
  reset2_ = reset2_power_on_;
  wmac_ready_ = false;
  misc_enable_ = 0;
  pci_enable_ = 0;
  // The source levels follow the sources, which reset themselves.
  update_irqs();
}

void ResetControl::set_misc(unsigned line, bool level) {
  u32 bit = 1u << line;
  u32 next = level ? (misc_level_ | bit) : (misc_level_ & ~bit);
  if (next == misc_level_)
    return;
  misc_level_ = next;
  update_irqs();
}

void ResetControl::set_cascade(unsigned bit, bool level) {
  u32 next = level ? (cascade_ | (1u << bit)) : (cascade_ & ~(1u << bit));
  if (next == cascade_)
    return;
  cascade_ = next;
  update_irqs();
}

void ResetControl::set_pci(unsigned bit, bool level) {
  u32 next = level ? (pci_status_ | (1u << bit)) : (pci_status_ & ~(1u << bit));
  if (next == pci_status_)
    return;
  pci_status_ = next;
  update_irqs();
}

// Recomputes the processor lines from the stored levels, so callers must change the state first.
// PCI and MISC sources pass through their enable words; cascade bits have no enable here and reach
// IP2 or IP3 directly.
void ResetControl::update_irqs() {
  if (layout_.has_pci_int && wiring_.ip2)
    wiring_.ip2->set((pci_status_ & pci_enable_) != 0);
  if (wiring_.ip6)
    wiring_.ip6->set(misc_pending() != 0);
  if (layout_.has_cascade && wiring_.ip2)
    wiring_.ip2->set((cascade_ & kCascadeIp2Mask) != 0);
  if (layout_.has_ip3_cascade && wiring_.ip3)
    wiring_.ip3->set((cascade_ & kCascadeIp3Mask) != 0);
}

// ------------------------------------------------------------ watchdog

u32 ResetControl::wdt_count(u64 now) const {
  // With no watchdog clock the counter stands still at its load value.
  if (!wdt_hz_)
    return wdt_load_;
  // The product needs 128 bits: with a 40 MHz watchdog clock it outgrows 64 bits after some 4.6e11
  // cycles. At a 400 MHz processor clock, a load of 1000 and 4000 elapsed cycles give 400 ticks,
  // so the count reads 600.
  u64 ticks = u64((unsigned __int128)(now - wdt_loaded_at_) * wdt_hz_ / ctx_.cpu_hz());
  return ticks >= wdt_load_ ? 0 : wdt_load_ - u32(ticks);
}

// (Re)computes the expiry for the current load and action. Feeding only
// moves the deadline later, so the pending event stays and, when it comes,
// waits again for the deadline: a guest that feeds in a tight loop costs no
// event per write.
void ResetControl::wdt_arm() {
  wdt_deadline_ = ~0ull;
  if ((wdt_ctrl_ & kWdtActionMask) && wdt_hz_) {
    unsigned __int128 hz = ctx_.cpu_hz();
    // Rounds up so that wdt_count() already reads 0 at the deadline. A load of 1 with a 500 MHz
    // processor and a 40 MHz watchdog clock lasts 12.5 cycles: 13 cycles make a full tick, 12 make
    // none.
    u64 cycles = u64((wdt_load_ * hz + wdt_hz_ - 1) / wdt_hz_);
    wdt_deadline_ = std::max(wdt_loaded_at_ + cycles, ctx_.now());
  }
  // A pending event no later than the deadline is kept, even after disarming, when the callback
  // finds ~0 and does nothing. A deadline that moved earlier needs a new event, or expiry would
  // come late.
  if (wdt_event_ && wdt_event_at_ <= wdt_deadline_)
    return;
  ctx_.cancel(wdt_event_);
  wdt_event_ = 0;
  if (wdt_deadline_ != ~0ull)
    wdt_schedule(wdt_deadline_);
}

void ResetControl::wdt_schedule(u64 when) {
  wdt_event_at_ = when;
  wdt_event_ = ctx_.schedule(when, [this](u64 now) {
    wdt_event_ = 0;
    if (wdt_deadline_ == ~0ull)
      return;
    if (now < wdt_deadline_)
      wdt_schedule(wdt_deadline_);
    else
      wdt_expired();
  });
}

void ResetControl::wdt_expired() {
  if ((wdt_ctrl_ & kWdtActionMask) != kWdtActionReset)
    return;  // the interrupt and NMI actions were reported when chosen
  // Set before the callback, because reset() reads this flag to record the watchdog as the cause.
  wdt_fired_ = true;
  std::fprintf(stderr, "zavik-emu: watchdog expired: full-chip reset\n");
  if (wiring_.chip_reset)
    wiring_.chip_reset();
}

// ------------------------------------------------------------ registers

namespace {
constexpr u32 kAr933xBootstrap = 0xAC;
constexpr u32 kAr933xResetWmac = 0x800;
constexpr u32 kAr933xBootstrapWmacBusy = 0x10;
}  // namespace

u32 ResetControl::bootstrap() const {
  u32 v = board_.bootstrap | bootstrap_extra_;
  // The bootstrap register's offset serves as the test for the AR933x. The busy bit is forced
  // either way, so its value in the board's straps has no effect there.
  if (layout_.bootstrap_reg == kAr933xBootstrap)
    v = wmac_ready_ ? v & ~kAr933xBootstrapWmacBusy : v | kAr933xBootstrapWmacBusy;
  return v;
}

bool ResetControl::read_reg(u32 reg, u32& v) {
  switch (reg) {
    case kRstWdtCtrl: v = (wdt_ctrl_ & kWdtActionMask) | (wdt_last_reset_ ? kWdtLastResetWasWdt : 0); return true;
    case kRstWdtTimer: v = wdt_count(ctx_.now()); return true;
    case kRstMiscStatus: v = misc_status(); return true;
    case kRstMiscEnable: v = misc_enable_; return true;
    case kRstRevisionId: v = board_.revision_id; return true;
  }
  if (reg == layout_.reset_reg)
    v = reset_;
  else if (layout_.has_reset2 && reg == kRstReset2)
    v = reset2_;
  else if (layout_.bootstrap_reg && reg == layout_.bootstrap_reg)
    v = bootstrap();
  else if (layout_.has_cascade && reg == kRstCascadeStatus)
    v = cascade_;
  else if (layout_.has_pci_int && reg == kRstPciIntStatus)
    v = pci_status_;
  else if (layout_.has_pci_int && reg == kRstPciIntEnable)
    v = pci_enable_;
  else
    return false;
  return true;
}

u32 ResetControl::mmio_read(u32 offset, unsigned size) {
  u32 v;
  if (!read_reg(offset & ~3u, v)) {
    log_.report(offset, size, false, 0);
    return 0;
  }
  return lane_read(v, offset, size);
}

void ResetControl::write_reg(u32 reg, u32 v, u32 offset, unsigned size) {
  switch (reg) {
    case kRstWdtCtrl: {
      u32 action = v & kWdtActionMask;
      if (action != 0 && action != kWdtActionReset)
        log_.report(offset, size, true, v);  // interrupt and NMI on expiry are not modelled
      // Choosing an action starts the expiry from the counter's current value.
      wdt_load_ = wdt_count(ctx_.now());
      // The count above had to be taken against the old load time; from here the same value runs
      // on from now. With action 0 it still counts down, but wdt_arm() sets no deadline.
      wdt_loaded_at_ = ctx_.now();
      wdt_ctrl_ = action;
      wdt_arm();
      return;
    }
    case kRstWdtTimer:
      wdt_load_ = v;
      wdt_loaded_at_ = ctx_.now();
      wdt_arm();
      return;
    case kRstMiscStatus:
      // Writing the word back with a bit cleared acknowledges that line; the
      // sources here are levels, which stay pending while they assert.
      return;
    case kRstMiscEnable:
      misc_enable_ = v;
      update_irqs();
      return;
  }
  if (reg == layout_.reset_reg) {
    // Must run before reset_ is overwritten, as it compares the old word with the new one: only a
    // change of the WMAC bit from 1 to 0 makes bootstrap() drop the busy bit.
    if (layout_.bootstrap_reg == kAr933xBootstrap && (reset_ & kAr933xResetWmac) && !(v & kAr933xResetWmac))
      wmac_ready_ = true;
    u32 old = reset_;
    // Stored before the watchers run, so device_reset() already returns the new word inside them;
    // the chip reset comes last, after the watchers have seen the write.
    reset_ = v;
    for (auto& fn : reset_watchers_)
      fn(old, v);
    if (v & kResetFullChip && wiring_.chip_reset)
      wiring_.chip_reset();
    return;
  }
  if (layout_.has_reset2 && reg == kRstReset2) {
    u32 old = reset2_;
    reset2_ = v;
    for (auto& fn : reset2_watchers_)
      fn(old, v);
    return;
  }
  if (layout_.has_pci_int && reg == kRstPciIntStatus)
    return;  // the PCI sources are levels
  if (layout_.has_pci_int && reg == kRstPciIntEnable) {
    pci_enable_ = v;
    update_irqs();
    return;
  }
  // Revision ID, bootstrap and cascade status are read-only.
  log_.report(offset, size, true, v);
}

void ResetControl::mmio_write(u32 offset, unsigned size, u32 value) {
  u32 reg = offset & ~3u;
  u32 cur = 0;
  // A narrower write changes only its own bytes, so the others come from the current word. For an
  // unknown register they are 0, and write_reg() reports the access.
  if (size != 4 && !read_reg(reg, cur))
    cur = 0;
  write_reg(reg, lane_merge(cur, offset, size, value), offset, size);
}

}  // namespace zemu
