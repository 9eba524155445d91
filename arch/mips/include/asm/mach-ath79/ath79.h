// The SoC layer: which SoC this is (decoded once from the revision-ID register),
// register access to its blocks, and the services that drivers and board code
// use: DDR write-buffer flushes, device resets, pin functions, system clocks
// and the early console.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

#include "ath79_regs.h"

namespace zavik {

// SoC types as decoded from the revision ID; every SoC-dependent choice switches on them.
enum ath79_soc_type : int {
  ATH79_SOC_UNKNOWN = 0,
  ATH79_SOC_AR7130 = 1,
  ATH79_SOC_AR7141 = 2,
  ATH79_SOC_AR7161 = 3,
  ATH79_SOC_AR7240 = 4,
  ATH79_SOC_AR7241 = 5,
  ATH79_SOC_AR7242 = 6,
  ATH79_SOC_AR9130 = 7,
  ATH79_SOC_AR9132 = 8,
  ATH79_SOC_AR9330 = 9,
  ATH79_SOC_AR9331 = 10,
  ATH79_SOC_AR9341 = 11,
  ATH79_SOC_AR9342 = 12,
  ATH79_SOC_AR9344 = 13,
  ATH79_SOC_QCA9533 = 14,
  ATH79_SOC_QCA9556 = 15,
  ATH79_SOC_QCA9558 = 16,
  ATH79_SOC_TP9343 = 17,
  ATH79_SOC_QCA956X = 18,
};

// Fixed by plat_mem_setup, never changed afterwards.
extern ath79_soc_type ath79_soc;
extern unsigned int ath79_soc_rev;

inline bool soc_is_ar71xx() {
  return ath79_soc >= ATH79_SOC_AR7130 && ath79_soc <= ATH79_SOC_AR7161;
}
inline bool soc_is_ar724x() {
  return ath79_soc >= ATH79_SOC_AR7240 && ath79_soc <= ATH79_SOC_AR7242;
}
inline bool soc_is_ar7240() { return ath79_soc == ATH79_SOC_AR7240; }
inline bool soc_is_ar7241() { return ath79_soc == ATH79_SOC_AR7241; }
inline bool soc_is_ar7242() { return ath79_soc == ATH79_SOC_AR7242; }
inline bool soc_is_ar913x() {
  return ath79_soc == ATH79_SOC_AR9130 || ath79_soc == ATH79_SOC_AR9132;
}
inline bool soc_is_ar933x() {
  return ath79_soc == ATH79_SOC_AR9330 || ath79_soc == ATH79_SOC_AR9331;
}
inline bool soc_is_ar9341() { return ath79_soc == ATH79_SOC_AR9341; }
inline bool soc_is_ar9342() { return ath79_soc == ATH79_SOC_AR9342; }
inline bool soc_is_ar9344() { return ath79_soc == ATH79_SOC_AR9344; }
inline bool soc_is_ar934x() {
  return ath79_soc >= ATH79_SOC_AR9341 && ath79_soc <= ATH79_SOC_AR9344;
}
inline bool soc_is_qca953x() { return ath79_soc == ATH79_SOC_QCA9533; }
inline bool soc_is_qca9556() { return ath79_soc == ATH79_SOC_QCA9556; }
inline bool soc_is_qca9558() { return ath79_soc == ATH79_SOC_QCA9558; }
inline bool soc_is_qca955x() { return soc_is_qca9556() || soc_is_qca9558(); }
inline bool soc_is_tp9343() { return ath79_soc == ATH79_SOC_TP9343; }
inline bool soc_is_qca956x() { return ath79_soc == ATH79_SOC_QCA956X; }

// ---- SoC identification and memory controller (setup.cpp, common.cpp) -------

// Reads the revision ID and sets ath79_soc, ath79_soc_rev and the system type
// text, which it prints as "SoC: %s". An unknown major panics.
void ath79_detect_sys_type();
// The system type text, e.g. "Atheros AR9344 rev 2".
const char *get_system_type();

// Sets the DDR write-buffer flush and PCI window register bases for this SoC.
void ath79_ddr_ctrl_init();
// Flushes DDR write-buffer channel `channel`; returns once the controller is done.
void ath79_ddr_wb_flush(u32 channel);
// The DDR flush hooks of the Ethernet MACs 0 and 1 (channels 0 and 1).
void ath79_ddr_flush_ge0();
void ath79_ddr_flush_ge1();
// Programs the eight AR71xx PCI windows; only on a SoC that has them (AR71xx).
void ath79_ddr_set_pci_windows();

// Device reset register: set or clear mask bits, or read the whole register.
// Interrupts are masked around the read-modify-write. An unknown SoC panics.
void ath79_device_reset_set(u32 mask);
void ath79_device_reset_clear(u32 mask);
u32 ath79_device_reset_get(u32 mask);
// Second reset register of QCA9556/QCA9558; other SoCs panic.
void ath79_device_reset2_clear(u32 mask);

// The processor interrupt line of the count/compare timer.
int get_c0_compare_int();

// ---- Interrupt controllers (irq.cpp) --------------------------------------------

// Records the DDR write-buffer channels flushed before processor lines 2 and
// 3 (-1: none), then sets up the processor lines as numbers 0-7.
void ath79_cpu_irq_init(int chan2, int chan3);
// The MISC controller: regs is the reset-block offset of its status register
// (enable follows), parent its processor line, first the number of source 0;
// is_ar71xx selects mask-and-acknowledge over acknowledge.
void ath79_misc_irq_init(u32 regs, int parent, int first, bool is_ar71xx);
// The number of MISC source 5, the performance counter.
int get_c0_perfcount_int();
// QCA956x: the late timer hook that start-up calls once the tick runs.
void qca956x_enable_timer_cb();

// ---- Clocks (clock.cpp) ------------------------------------------------------

// Reads the PLLs, registers "ref", "cpu", "ddr", "ahb" and the aliases "wdt" and "uart".
void ath79_clocks_init();
// Rate in Hz of the named system clock; a missing clock panics.
unsigned long ath79_get_sys_clk_rate(const char *id);
// (ref x nint / ref_div + ref x nfrac / (ref_div x frac)) >> out_div, 64-bit products.
u32 ar934x_get_pll_freq(u32 ref, u32 ref_div, u32 nint, u32 nfrac, u32 frac, u32 out_div);

// For modules only; the kernel never sets them.
extern unsigned long ath79_cpu_freq;
extern unsigned long ath79_ahb_freq;
extern unsigned long ath79_ddr_freq;

// ---- Pin functions (dev-common.cpp) ---------------------------------------------

// Pin-function word = (old & ~clear) | set, written and read back.
void ath79_gpio_function_setup(u32 set, u32 clear);
void ath79_gpio_function_enable(u32 mask);
void ath79_gpio_function_disable(u32 mask);
// The same on the second pin-function word (types 1-10 only).
void ath79_gpio_function2_setup(u32 set, u32 clear);
// Sets the direction bit of `gpio` in the output-enable register; returns 0.
int ath79_gpio_direction_select(unsigned gpio, bool oe);
// Routes output function `val` to `gpio` (AR934x, QCA953x, QCA955x, QCA956x).
void ath79_gpio_output_select(unsigned gpio, u8 val);

// ---- SoC common devices (devices.cpp) ------------------------------------------

// Platform data of "ath79-gpio": the number of lines and whether a set
// output-enable bit means "input".
struct ath79_gpio_platform_data {
  u32 ngpios;
  bool oe_inverted;
};

// The GPIO block's uncached address, recorded by ath79_gpio_init.
extern void *ath79_gpio_base;

// Register the SoC's GPIO controller, serial port and watchdog; an unknown
// SoC type is a fatal check. ath79_setup calls them before the board setup.
void ath79_gpio_init();
void ath79_register_uart();
void ath79_register_wdt();

// ---- Board LEDs and buttons (dev-gpio.cpp) -------------------------------------

struct gpio_led;
struct gpio_keys_button;

// Copy the board's table and register it as "leds-gpio" (or
// "gpio-keys-polled", polled every poll_interval ms) with the given id.
// Failures are silent and leave nothing behind.
void ath79_register_leds_gpio(int id, unsigned num_leds, gpio_led *leds);
void ath79_register_gpio_keys_polled(int id, unsigned poll_interval, unsigned nbuttons, gpio_keys_button *buttons);

// PCI registration and the board's PCI data: asm/mach-ath79/pci.h.

// ---- Command line (prom.cpp) --------------------------------------------------

// Appends " name=value" to the boot loader's command line.
void ath79_prom_append_cmdline(const char *name, const char *value);

// ---- Early console (early_printk.cpp) ---------------------------------------

// Sends one character to the SoC UART, polling; picks the UART kind on first use.
void prom_putchar(char c);
// The character routine prom_putchar picked; NULL until its first use.
extern void (*early_putchar_fn)(char);

}  // namespace zavik

// Register access: the target reads the blocks through the uncached segment,
// the host test build through a register file that tests fill.
#include <asm/mach-ath79/ath79_io.h>
