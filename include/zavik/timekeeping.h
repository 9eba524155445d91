// The system's clocks: monotonic, real (wall), boot, TAI and raw monotonic,
// read from the current clock source under a sequence counter (or lock-free
// from two latched copies), and advanced once a tick.
#pragma once

#include <zavik/ktime.h>
#include <zavik/time.h>
#include <zavik/types.h>

#if defined(ZAVIK_TARGET)
#include <asm/clock_count.h>
#include <zavik/clocksource.h>
#include <zavik/list.h>
#include <zavik/seqlock.h>
#include <zavik/timekeeper_internal.h>
#endif

namespace zavik {

struct clocksource;
struct notifier_block;

enum tk_offsets : int {
  TK_OFFS_REAL,
  TK_OFFS_BOOT,
  TK_OFFS_TAI,
  TK_OFFS_MAX,
};

// Nanoseconds of the monotonic clock.
#if defined(ZAVIK_TARGET)
// The timekeeper behind its sequence counter (timekeeping.cpp).
struct tk_core_state {
  seqcount_t seq;
  timekeeper tk;
};
extern tk_core_state tk_core;
extern int timekeeping_suspended;
// The monotonic clock on any clock source, and while suspended.
ktime_t ktime_get_any_clock();

// Inline in its readers on the count register: a 32-bit difference and
// one multiplication under the sequence counter; anything else out of line.
__always_inline ktime_t ktime_get() {
  if (likely(!timekeeping_suspended)) {
    const tk_read_base *tkr = &tk_core.tk.tkr_mono;
    unsigned int seq;
    ktime_t base;
    u64 nsecs;
    do {
      seq = read_seqcount_begin(&tk_core.seq);
      if (unlikely(read_once_ptr(tkr->clock)->read != c0_hpt_read))
        return ktime_get_any_clock();
      const u32 delta = clock_count_read() - static_cast<u32>(tkr->cycle_last);
      nsecs = (static_cast<u64>(delta) * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
      base = tkr->base;
    } while (read_seqcount_retry(&tk_core.seq, seq));
    return ktime_add_ns(base, nsecs);
  }
  return ktime_get_any_clock();
}
#else
ktime_t ktime_get();
#endif
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw();
inline ktime_t ktime_get_real() { return ktime_get_with_offset(TK_OFFS_REAL); }
inline ktime_t ktime_get_boottime() { return ktime_get_with_offset(TK_OFFS_BOOT); }
inline ktime_t ktime_get_clocktai() { return ktime_get_with_offset(TK_OFFS_TAI); }
inline u64 ktime_get_ns() { return static_cast<u64>(ktime_get()); }
inline u64 ktime_get_real_ns() { return static_cast<u64>(ktime_get_real()); }
inline u64 ktime_get_boot_ns() { return static_cast<u64>(ktime_get_boottime()); }
inline u64 ktime_get_raw_ns() { return static_cast<u64>(ktime_get_raw()); }
void ktime_get_ts64(timespec64 *ts);
s64 ktime_get_seconds();
s64 ktime_get_real_seconds();
s64 __ktime_get_real_seconds();
#if defined(ZAVIK_TARGET)
// The wall clock's second: one word, read without the sequence counter.
inline unsigned long get_seconds() { return static_cast<u32>(tk_core.tk.xtime_sec); }
#else
unsigned long get_seconds();
#endif
// -EAGAIN while timekeeping is suspended (the time is filled in anyway).
int __getnstimeofday64(timespec64 *ts);
void getnstimeofday64(timespec64 *ts);
inline void ktime_get_real_ts64(timespec64 *ts) { getnstimeofday64(ts); }
void do_gettimeofday(timeval *tv);
void getrawmonotonic64(timespec64 *ts);
timespec64 current_kernel_time64();
timespec __current_kernel_time();
timespec64 get_monotonic_coarse64();
void getboottime64(timespec64 *ts);
u32 ktime_get_resolution_ns();
// Safe in any context, also inside a timekeeping update.
u64 ktime_get_mono_fast_ns();
u64 ktime_get_raw_fast_ns();
u64 ktime_get_boot_fast_ns();
// Monotonic now; refreshes the caller's offsets when the clock was set since *cwsseq.
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
                                     ktime_t *offs_tai);
bool timekeeping_valid_for_hres();
u64 timekeeping_max_deferment();

// Setting the clock: 0 or -EINVAL.
int do_settimeofday64(const timespec64 *ts);
int timekeeping_inject_offset(const timespec *ts);
// The tick: advance jiffies_64 (jiffies_lock held), then accumulate time.
void do_timer(unsigned long ticks);
void update_wall_time();
void xtime_update(unsigned long ticks);
// Switches to clock; 0 if it is current afterwards, -1 if not.
int timekeeping_notify(clocksource *clock);
int pvclock_gtod_register_notifier(notifier_block *nb);
int pvclock_gtod_unregister_notifier(notifier_block *nb);
void read_persistent_clock(timespec *ts);
void read_persistent_clock64(timespec64 *ts);
void read_boot_clock64(timespec64 *ts);
void timekeeping_init();

// The platform's battery-backed clock, where one exists: 0 or -ENODEV.
int update_persistent_clock(timespec now);

extern int timekeeping_suspended;

// Suspend and resume (system-core hooks): the clocks freeze, and the time
// asleep is added to the wall and boot clocks where a source for it exists.
int timekeeping_suspend();
void timekeeping_resume();
int timekeeping_init_ops();
// Counts one sleep in the "sleep_time" histogram.
void tk_debug_account_sleep_time(const timespec64 *t);

// The counter with the real and raw times of the same reading.
struct systime_snapshot {
  u64 cycles;
  ktime_t real;
  ktime_t raw;
  unsigned int clock_was_set_seq;
  u8 cs_was_changed_seq;
};
void ktime_get_snapshot(systime_snapshot *systime_snapshot);

// A device's time with the system times of the same moment.
struct system_device_crosststamp {
  ktime_t device;
  ktime_t sys_realtime;
  ktime_t sys_monoraw;
};
// A counter value and the clock source it came from.
struct system_counterval_t {
  u64 cycles;
  clocksource *cs;
};
// Correlates a device's clock, read by get_time_fn together with the system
// counter, with system time; history (or NULL) serves a counter value older
// than the current interval. 0, get_time_fn's error, -ENODEV (another clock
// source), -EINVAL (no usable history) or -EOVERFLOW.
int get_device_system_crosststamp(int (*get_time_fn)(ktime_t *device_time, system_counterval_t *sys_counterval,
                                                     void *ctx),
                                  void *ctx, systime_snapshot *history, system_device_crosststamp *xtstamp);
// *base = *base * mult / div, or -EOVERFLOW when that cannot be done in 64 bits.
int scale64_check_overflow(u64 mult, u64 div, u64 *base);

}  // namespace zavik
