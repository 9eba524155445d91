// Clock sources: free-running counters described by a read routine, a mask
// and a mult/shift pair that turns counts into nanoseconds. The registry
// keeps them by rating and hands the best one (or the one named on the
// command line) to timekeeping once booting has gone far enough.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct module;

struct clocksource {
  u64 (*read)(clocksource *cs) = {};
  u64 mask = {};
  u32 mult = {};
  u32 shift = {};
  u64 max_idle_ns = {};
  u32 maxadj = {};
  int vdso_clock_mode = {};  // architecture data: 0 none, 1 Count-based
  u64 max_cycles = {};
  const char *name = {};
  list_head list = {};
  int rating = {};
  int (*enable)(clocksource *cs) = {};
  void (*disable)(clocksource *cs) = {};
  unsigned long flags = {};
  void (*suspend)(clocksource *cs) = {};
  void (*resume)(clocksource *cs) = {};
  void (*mark_unstable)(clocksource *cs) = {};
  void (*tick_stable)(clocksource *cs) = {};
  module *owner = {};
};

inline constexpr unsigned long CLOCK_SOURCE_IS_CONTINUOUS = 0x01;
inline constexpr unsigned long CLOCK_SOURCE_SUSPEND_NONSTOP = 0x80;  // counts on while the system sleeps
inline constexpr unsigned long CLOCK_SOURCE_VALID_FOR_HRES = 0x20;
inline constexpr unsigned long CLOCK_SOURCE_UNSTABLE = 0x40;

inline constexpr u64 CLOCKSOURCE_MASK(unsigned int bits) { return bits < 64 ? (1ULL << bits) - 1 : ~0ULL; }

// Counts to nanoseconds: (cycles * mult) >> shift.
inline constexpr s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift) {
  return static_cast<s64>((cycles * mult) >> shift);
}

// mult/shift converting from-Hz counts to to-Hz units over maxsec seconds
// without overflowing 64 bits.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// The longest span, in ns, that a source can be left unread (halved for safety).
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);

// Registers cs counting at scale * freq Hz (freq 0: mult/shift preset); 0.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
inline int clocksource_register_hz(clocksource *cs, u32 hz) { return __clocksource_register_scale(cs, 1, hz); }
inline int clocksource_register_khz(clocksource *cs, u32 khz) { return __clocksource_register_scale(cs, 1000, khz); }
// 0, or -EBUSY for the current source when nothing can replace it.
int clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_suspend();
void clocksource_resume();
void clocksource_mark_unstable(clocksource *cs);
void clocksource_touch_watchdog();
// The jiffies clock source that timekeeping starts on.
clocksource *clocksource_default_clock();

// Boot options "clocksource=" and "clock=".
int boot_override_clocksource(char *str);
int boot_override_clock(char *str);

// The sysfs attribute handlers of /sys/devices/system/clocksource/clocksource0:
// reads fill buf (one page) and return the length; writes return count or an error.
[[nodiscard]] ssize_t sysfs_show_current_clocksources(char *buf);
[[nodiscard]] ssize_t sysfs_override_clocksource(const char *buf, size_t count);
[[nodiscard]] ssize_t sysfs_show_available_clocksources(char *buf);
[[nodiscard]] ssize_t sysfs_unbind_clocksource(const char *buf, size_t count);

// Initcalls (called directly by tests).
int init_jiffies_clocksource();
int clocksource_done_booting();

}  // namespace zavik
