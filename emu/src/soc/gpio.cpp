// GPIO block: pins, per-line interrupts and pin functions.
#include "soc/gpio.h"

#include <algorithm>

namespace zemu {

namespace {
// Register offsets in the GPIO block.
constexpr u32 kOe = 0x00;
constexpr u32 kIn = 0x04;
constexpr u32 kOut = 0x08;
constexpr u32 kSet = 0x0C;
constexpr u32 kClear = 0x10;
constexpr u32 kIntEnable = 0x14;
constexpr u32 kIntType = 0x18;  // 1 level, 0 edge
constexpr u32 kIntPolarity = 0x1C;  // 1 high or rising, 0 low or falling
constexpr u32 kIntPending = 0x20;
constexpr u32 kIntMask = 0x24;
constexpr u32 kFunc = 0x28;  // types 1-10
constexpr u32 kOutSelect = 0x2C;  // types 11-18: one byte per pin, pin n in bits 8 x (n mod 4)
constexpr u32 kFunc2 = 0x30;  // types 1-10
constexpr u32 kFunc6c = 0x6C;  // types 11-18
}  // namespace

// The line count is tested against 32 first because shifting a 32-bit value by 32 is undefined; 18
// lines give a mask of 0x3FFFF.
Gpio::Gpio(DeviceContext& ctx, const SocLayout& layout)
    : lines_(layout.gpio_lines),
      mask_(layout.gpio_lines >= 32 ? ~0u : (1u << layout.gpio_lines) - 1),
      oe_inverted_(layout.gpio_oe_inverted),
      func_6c_(layout.gpio_func_6c),
      out_select_words_(layout.gpio_out_select_words),
      log_(ctx, "GPIO"),
      out_select_(layout.gpio_out_select_words, 0) {
  reset();
}

// The board levels in ext_, the watchers and seen_ survive a reset, so buttons and pulls keep
// their state and watchers hear of each pin whose level the reset changes.
void Gpio::reset() {
  // Every pin starts as an input.
  oe_ = oe_inverted_ ? mask_ : 0;
  out_ = 0;
  int_en_ = int_type_ = int_pol_ = int_mask_ = edges_ = 0;
  func_ = func2_ = 0;
  std::fill(out_select_.begin(), out_select_.end(), 0);
  // Must come after the interrupt registers are zeroed: with int_en_ clear, the level changes
  // caused by the reset latch no edges.
  pins_changed();
}

// Pin 6 reads bits 16-23 of word 1. A pin beyond the selector words, or a layout with none, gives
// 0.
u8 Gpio::output_select(unsigned pin) const {
  if (pin / 4 >= out_select_.size())
    return 0;
  return u8(out_select_[pin / 4] >> (8 * (pin % 4)));
}

void Gpio::drive_input(unsigned pin, bool level) {
  if (pin >= lines_)
    return;
  // Stored even while the SoC drives the pin; the level then shows once the pin becomes an input.
  ext_ = level ? (ext_ | (1u << pin)) : (ext_ & ~(1u << pin));
  pins_changed();
}

u32 Gpio::pending() const {
  // The inverted XOR is 1 where the pin level equals its polarity bit. Latched edges are added
  // without looking at int_en_, so one stays pending after its line is disabled.
  u32 level_hit = int_en_ & int_type_ & ~(levels() ^ int_pol_);
  return (edges_ | level_hit) & mask_;
}

void Gpio::pins_changed() {
  u32 now = levels();
  u32 changed = now ^ seen_;
  // Updated before the watchers run, since a watcher may call drive_input (a loopback pair does)
  // and re-enter here; the nested call must compare against the newest levels.
  seen_ = now;
  if (changed) {
    u32 rising = changed & now, falling = changed & ~now;
    // With enable 0x8, type 0 and polarity 0x8, pin 3 latches when it rises and not when it falls.
    edges_ |= int_en_ & ~int_type_ & ((rising & int_pol_) | (falling & ~int_pol_));
    for (unsigned pin = 0; pin < lines_; ++pin)
      if ((changed >> pin) & 1)
        for (auto& w : watchers_)
          w(pin, (now >> pin) & 1);
  }
  // Needed even when no level changed, because writes to enable, type, polarity or mask also end
  // up here.
  update_irq();
}

void Gpio::update_irq() {
  // The mask gates delivery only: an edge latched while masked raises the line once it is
  // unmasked.
  irq_level_ = (pending() & int_mask_) != 0;
  if (irq_)
    irq_->set(irq_level_);
}

bool Gpio::read_reg(u32 reg, u32& v) {
  switch (reg) {
    case kOe: v = oe_; return true;
    case kIn: v = levels(); return true;
    case kOut: v = out_; return true;
    case kSet:
    case kClear: v = 0; return true;  // write-only: reads hold nothing
    case kIntEnable: v = int_en_; return true;
    case kIntType: v = int_type_; return true;
    case kIntPolarity: v = int_pol_; return true;
    case kIntPending:
      // Reading hands the latched edges to the reader; level interrupts stay
      // pending while their level holds.
      v = pending();
      // A narrow read clears the edges of all lines too, as the whole word is fetched before the
      // lane is picked.
      edges_ = 0;
      update_irq();
      return true;
    case kIntMask: v = int_mask_; return true;
  }
  if (!func_6c_ && reg == kFunc) {
    v = func_;
    return true;
  }
  if (!func_6c_ && reg == kFunc2) {
    v = func2_;
    return true;
  }
  if (func_6c_ && reg == kFunc6c) {
    v = func_;
    return true;
  }
  // The lower bound comes first so that the unsigned subtraction cannot wrap. With func_6c_ set,
  // 0x30 is selector word 1, not the second function word.
  if (reg >= kOutSelect && (reg - kOutSelect) / 4 < out_select_words_) {
    v = out_select_[(reg - kOutSelect) / 4];
    return true;
  }
  return false;
}

bool Gpio::write_reg(u32 reg, u32 v) {
  switch (reg) {
    case kOe: oe_ = v & mask_; break;
    case kOut: out_ = v & mask_; break;
    case kSet: out_ |= v & mask_; break;
    // Needs no mask, since clearing bits cannot set one outside the lines.
    case kClear: out_ &= ~v; break;
    case kIntEnable: int_en_ = v & mask_; break;
    case kIntType: int_type_ = v & mask_; break;
    case kIntPolarity: int_pol_ = v & mask_; break;
    case kIntMask: int_mask_ = v & mask_; break;
    default:
      if (!func_6c_ && reg == kFunc)
        func_ = v;
      else if (!func_6c_ && reg == kFunc2)
        func2_ = v;
      else if (func_6c_ && reg == kFunc6c)
        func_ = v;
      else if (reg >= kOutSelect && (reg - kOutSelect) / 4 < out_select_words_)
        out_select_[(reg - kOutSelect) / 4] = v;
      else
        return false;  // input and pending are read-only
      // Function and selector words feed neither levels nor interrupts, so pins_changed is
      // skipped.
      return true;
  }
  pins_changed();
  return true;
}

u32 Gpio::mmio_read(u32 offset, unsigned size) {
  u32 v;
  if (!read_reg(offset & ~3u, v)) {
    log_.report(offset, size, false, 0);
    return 0;
  }
  return lane_read(v, offset, size);
}

void Gpio::mmio_write(u32 offset, unsigned size, u32 value) {
  u32 reg = offset & ~3u;
  // Narrow writes merge into the current word. Pending is left out because reading it would clear
  // the latched edges.
  u32 cur = 0;
  // A byte written to set or clear acts on its own lane only.
  if (size != 4 && reg != kSet && reg != kClear && reg != kIntPending && !read_reg(reg, cur))
    cur = 0;
  if (!write_reg(reg, lane_merge(cur, offset, size, value)))
    log_.report(offset, size, true, value);
}

}  // namespace zemu
