// Host half of SoC register access: a register file indexed by physical
// address that tests fill with the values a board would show, plus hooks for
// registers whose reads change (busy bits, status bits) and a log of every
// access so tests can check order and read-backs. No standard library header
// here: kernel headers before it define names the host headers use.
#pragma once

#include <stddef.h>

#include <zavik/types.h>

#include "../../../../../arch/mips/include/asm/mach-ath79/ath79_regs.h"

namespace zavik {

namespace host {

struct soc_access {
  bool write;
  u32 phys;
  u32 value;
};

// A hook gets the register, the stored (read) or written (write) value and
// its context; it returns the value read, or the value to store.
using soc_hook = u32 (*)(u32 phys, u32 value, void *ctx);

// Empties the register file, the hooks and the log.
void soc_reset();
// Sets / reads a register's stored value without logging.
void soc_set(u32 phys, u32 value);
u32 soc_get(u32 phys);
void soc_on_read(u32 phys, soc_hook hook, void *ctx);
void soc_on_write(u32 phys, soc_hook hook, void *ctx);
// Every access since the last soc_reset, in order.
size_t soc_log_size();
soc_access soc_log_at(size_t i);
// How many times phys was written, and the value of its nth write.
size_t soc_write_count(u32 phys);
u32 soc_write_value(u32 phys, size_t n);

u32 soc_read(u32 phys);
void soc_write(u32 phys, u32 value);

}  // namespace host

inline void ath79_sync() {}
inline u32 ath79_reset_rr(u32 reg) { return host::soc_read(AR71XX_RESET_BASE + reg); }
inline void ath79_reset_wr(u32 reg, u32 val) {
  host::soc_write(AR71XX_RESET_BASE + reg, val);
  (void)host::soc_read(AR71XX_RESET_BASE + reg);
}
inline u32 ath79_pll_rr(u32 reg) { return host::soc_read(AR71XX_PLL_BASE + reg); }
inline void ath79_pll_wr(u32 reg, u32 val) { host::soc_write(AR71XX_PLL_BASE + reg, val); }
inline u32 ath79_srif_rr(u32 reg) { return host::soc_read(AR934X_SRIF_BASE + reg); }
inline u32 ath79_ddr_rr(u32 reg) { return host::soc_read(AR71XX_DDR_CTRL_BASE + reg); }
inline void ath79_ddr_wr(u32 reg, u32 val) { host::soc_write(AR71XX_DDR_CTRL_BASE + reg, val); }
inline u32 ath79_gpio_rr(u32 reg) { return host::soc_read(AR71XX_GPIO_BASE + reg); }
inline void ath79_gpio_wr(u32 reg, u32 val) { host::soc_write(AR71XX_GPIO_BASE + reg, val); }
inline u32 ath79_wmac_rr(u32 reg) { return host::soc_read(AR93XX_WMAC_BASE + reg); }
inline u32 ath79_uart_rr(u32 reg) { return host::soc_read(AR71XX_UART_BASE + reg); }
inline void ath79_uart_wr(u32 reg, u32 val) { host::soc_write(AR71XX_UART_BASE + reg, val); }

}  // namespace zavik
