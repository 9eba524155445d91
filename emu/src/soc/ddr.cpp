// DDR controller: write-buffer flush handshake and the AR71xx PCI windows.
#include "soc/ddr.h"

#include <algorithm>
#include <iterator>

namespace zemu {

namespace {
constexpr u32 kPciWindows = 0x7C;
}

DdrController::DdrController(DeviceContext& ctx, const SocLayout& layout)
    : ctx_(ctx),
      flush_base_(layout.ddr_flush_base),
      pci_windows_(layout.ddr_pci_windows),
      busy_until_(layout.ddr_flush_channels, 0),
      flushes_(layout.ddr_flush_channels, 0),
      log_(ctx, "DDR controller") {}

// Ends a flush in progress and zeroes the PCI windows, but leaves the flush counts, so flushes()
// totals since construction.
void DdrController::reset() {
  std::fill(busy_until_.begin(), busy_until_.end(), 0);
  std::fill(std::begin(pci_win_), std::end(pci_win_), 0);
}

// Sets ch only when it returns true. The lower bound is tested first because the unsigned
// subtraction would wrap for a register below the base.
bool DdrController::flush_channel(u32 offset, unsigned& ch) const {
  u32 reg = offset & ~3u;
  if (reg < flush_base_ || (reg - flush_base_) / 4 >= busy_until_.size())
    return false;
  ch = (reg - flush_base_) / 4;
  return true;
}

namespace {
constexpr u32 kWmacAccessStatus = 0x108;
}  // namespace

u32 DdrController::mmio_read(u32 offset, unsigned size) {
  unsigned ch;
  // Busy is worked out from the clock at each read, so no event has to clear it.
  if (flush_channel(offset, ch))
    return lane_read(ctx_.now() < busy_until_[ch] ? 1u : 0u, offset, size);
  u32 reg = offset & ~3u;
  if (pci_windows_ && reg >= kPciWindows && reg < kPciWindows + 32)
    return lane_read(pci_win_[(reg - kPciWindows) / 4], offset, size);
  // The wireless MAC's outstanding-access word: never busy (bit 0x800000 clear).
  if (reg == kWmacAccessStatus)
    return 0;
  log_.report(offset, size, false, 0);
  return 0;
}

void DdrController::mmio_write(u32 offset, unsigned size, u32 value) {
  unsigned ch;
  if (flush_channel(offset, ch)) {
    // Merged over 0, not an old value, so a narrow write that misses bit 0 starts nothing.
    if (lane_merge(0, offset, size, value) & 1) {
      // A second start while busy restarts the full 40 cycles.
      busy_until_[ch] = ctx_.now() + kFlushCycles * ctx_.cycle_ticks();
      ++flushes_[ch];
    }
    return;
  }
  u32 reg = offset & ~3u;
  if (pci_windows_ && reg >= kPciWindows && reg < kPciWindows + 32) {
    // Offset 0x84 gives (0x84 - 0x7C) / 4 = window 2.
    u32& w = pci_win_[(reg - kPciWindows) / 4];
    w = lane_merge(w, offset, size, value);
    return;
  }
  log_.report(offset, size, true, value);
}

}  // namespace zemu
