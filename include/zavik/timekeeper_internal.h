// The timekeeper record: what turns a clock-source reading into the system's
// clocks. Shared by timekeeping, the vdso data update and the tests.
#pragma once

#include <zavik/ktime.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

struct clocksource;

// Everything needed to turn a counter reading into nanoseconds:
// ns = ((read - cycle_last) & mask) * mult + xtime_nsec) >> shift, plus base.
struct tk_read_base {
  clocksource *clock;
  u64 mask;
  u64 cycle_last;  // counter at the last accumulation
  u32 mult;
  u32 shift;
  u64 xtime_nsec;  // shifted ns accumulated, not yet folded into seconds
  ktime_t base;    // time at the start of the current second
};

struct timekeeper {
  tk_read_base tkr_mono;  // NTP-adjusted; its xtime_nsec is the wall clock's sub-second part
  tk_read_base tkr_raw;   // never slewed
  u64 xtime_sec;          // wall-clock seconds
  unsigned long ktime_sec;
  timespec64 wall_to_monotonic;
  ktime_t offs_real;  // monotonic to wall: -wall_to_monotonic
  ktime_t offs_boot;  // time spent suspended
  ktime_t offs_tai;   // offs_real + tai_offset seconds
  s32 tai_offset;
  unsigned int clock_was_set_seq;
  u8 cs_was_changed_seq;
  ktime_t next_leap_ktime;  // monotonic time of a pending leap second
  u64 raw_sec;
  u64 cycle_interval;  // counter cycles per tick
  u64 xtime_interval;  // shifted ns per cycle_interval at the current mult
  s64 xtime_remainder;  // shifted ns of a tick lost to rounding
  u64 raw_interval;
  u64 ntp_tick;  // ns << 32
  s64 ntp_error;  // NTP minus clock time, ns << 32
  u32 ntp_error_shift;
  u32 ntp_err_mult;  // 1 while mult carries the +1 that works off ntp_error
};

// Publishes timekeeping values to the page user space reads.
void update_vsyscall(timekeeper *tk);
void update_vsyscall_tz();

// Test access to the live and shadow timekeepers.
const timekeeper *timekeeper_live();
const timekeeper *timekeeper_shadow();

}  // namespace zavik
