// The SPI controller and its flash window.
#include "soc/spi.h"

#include <algorithm>

#include "chips/spi_nor.h"

namespace zemu {

namespace {

constexpr u32 kRegFs = 0x00, kRegCtrl = 0x04, kRegIoc = 0x08, kRegRds = 0x0c;
constexpr u32 kIocClk = 1u << 8;
constexpr u32 kIocCs(unsigned n) { return 1u << (16 + n); }

}  // namespace

void SpiController::reset() {
  fs_ = 0;
  ctrl_ = 0;
  ioc_ = 0x70000;
  rds_ = 0;
  for (auto& line : chips_)
    for (SpiChip* c : line)
      c->reset();
}

void SpiController::remove_chip(unsigned line, SpiChip* chip) {
  auto& v = chips_[line];
  v.erase(std::remove(v.begin(), v.end(), chip), v.end());
}

void SpiController::set_ioc(u32 v) {
  const u32 old = ioc_;
  ioc_ = v;
  // Select edges first, so a write that selects and clocks at once clocks the chip.
  for (unsigned n = 0; n < 3; ++n)
    if ((old ^ v) & kIocCs(n))
      for (SpiChip* c : chips_[n])
        c->select(!(v & kIocCs(n)));
  if (!(old & kIocClk) && (v & kIocClk)) {
    // Chips sharing the bus leave MISO high while they send nothing (the
    // qvlyn boards' CPLD and boot flash answer on the same select line), so
    // it reads low when any selected chip drives it low; with no chip
    // selected it reads 0.
    bool miso = false, any = false;
    for (unsigned n = 0; n < 3; ++n)
      if (!(v & kIocCs(n)))
        for (SpiChip* c : chips_[n]) {
          const bool bit = c->clock(v);
          miso = any ? miso && bit : bit;
          any = true;
        }
    rds_ = (rds_ << 1) | (miso ? 1 : 0);
  }
}

u32 SpiController::mmio_read(u32 offset, unsigned size) {
  if (fs_ && offset < 0x10) {
    u32 word = 0;
    switch (offset & ~3u) {
      case kRegFs: word = fs_; break;
      case kRegCtrl: word = ctrl_; break;
      case kRegIoc: word = ioc_; break;
      case kRegRds: word = rds_; break;
    }
    return lane_read(word, offset, size);
  }
  // The window reads the flash (erased where there is no chip).
  const u8* d = flash_ ? flash_->data() : nullptr;
  const size_t n = flash_ ? flash_->size() : 0;
  u32 v = 0;
  for (unsigned i = 0; i < size; ++i) {
    u32 a = offset + i;
    v = (v << 8) | (d && a < n ? d[a] : 0xff);
  }
  return v;
}

void SpiController::mmio_write(u32 offset, unsigned size, u32 value) {
  if (offset >= 0x10 || size != 4) {
    ctx_.unmodelled("SPI", offset, size, true, value);
    return;
  }
  switch (offset) {
    case kRegFs: fs_ = value & 1; break;
    case kRegCtrl: ctrl_ = value; break;
    case kRegIoc: set_ioc(value); break;
    default: ctx_.unmodelled("SPI", offset, size, true, value); break;
  }
}

}  // namespace zemu
