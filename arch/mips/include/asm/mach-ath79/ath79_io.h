// Register access to the SoC blocks through the uncached segment
// (physical address + 0xA0000000). Reset-controller and PLL reads are followed
// by a sync; reset-controller and pin-function writes by a read-back of the
// same register, which pushes the write out before the code goes on.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#include "ath79_regs.h"

namespace zavik {

namespace ath79_detail {
inline constexpr u32 KSEG1 = 0xa0000000;

__always_inline volatile u32 *reg(u32 phys) {
  return reinterpret_cast<volatile u32 *>(static_cast<uintptr_t>(KSEG1 | phys));
}
__always_inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }
}  // namespace ath79_detail

// Reset control.
__always_inline u32 ath79_reset_rr(u32 reg) {
  u32 v = *ath79_detail::reg(AR71XX_RESET_BASE + reg);
  ath79_detail::sync();
  return v;
}
__always_inline void ath79_reset_wr(u32 reg, u32 val) {
  *ath79_detail::reg(AR71XX_RESET_BASE + reg) = val;
  (void)*ath79_detail::reg(AR71XX_RESET_BASE + reg);
}

// PLL and clock control.
__always_inline u32 ath79_pll_rr(u32 reg) {
  u32 v = *ath79_detail::reg(AR71XX_PLL_BASE + reg);
  ath79_detail::sync();
  return v;
}
__always_inline void ath79_pll_wr(u32 reg, u32 val) { *ath79_detail::reg(AR71XX_PLL_BASE + reg) = val; }

// AR934x SRIF PLLs (read only here).
__always_inline u32 ath79_srif_rr(u32 reg) {
  u32 v = *ath79_detail::reg(AR934X_SRIF_BASE + reg);
  ath79_detail::sync();
  return v;
}

// The wireless MAC's window (its OTP memory and controller).
__always_inline u32 ath79_wmac_rr(u32 reg) { return *ath79_detail::reg(AR93XX_WMAC_BASE + reg); }

// A sync barrier: earlier loads and stores complete before later ones.
__always_inline void ath79_sync() { ath79_detail::sync(); }

// DDR controller: plain reads and stores; callers add the barriers they need.
// The block's registers lie far below the segment's 512 MB, so their
// uncached address is the segment's base plus the physical address, a sum
// that folds with a register offset kept in a variable.
__always_inline volatile u32 *ath79_ddr_reg(u32 reg) {
  return reinterpret_cast<volatile u32 *>(static_cast<uintptr_t>(ath79_detail::KSEG1 + AR71XX_DDR_CTRL_BASE + reg));
}
__always_inline u32 ath79_ddr_rr(u32 reg) { return *ath79_ddr_reg(reg); }
__always_inline void ath79_ddr_wr(u32 reg, u32 val) { *ath79_ddr_reg(reg) = val; }

// GPIO block.
__always_inline u32 ath79_gpio_rr(u32 reg) { return *ath79_detail::reg(AR71XX_GPIO_BASE + reg); }
__always_inline void ath79_gpio_wr(u32 reg, u32 val) { *ath79_detail::reg(AR71XX_GPIO_BASE + reg) = val; }

// UART, for the polled early console.
__always_inline u32 ath79_uart_rr(u32 reg) {
  u32 v = *ath79_detail::reg(AR71XX_UART_BASE + reg);
  ath79_detail::sync();
  return v;
}
__always_inline void ath79_uart_wr(u32 reg, u32 val) { *ath79_detail::reg(AR71XX_UART_BASE + reg) = val; }

}  // namespace zavik
