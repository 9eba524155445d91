// Time values and the conversions between the kernel's time units: jiffies
// at HZ 100, milliseconds, microseconds, nanoseconds, timespec64 and the
// 32-bit user layouts. Conversions to jiffies round up and saturate; reported
// times are truncated.
#pragma once

#include <zavik/compiler.h>
#include <zavik/ktime.h>
#include <zavik/types.h>

namespace zavik {

// Kernel time value: nanoseconds normalised to 0..999,999,999.
struct timespec64 {
  s64 tv_sec;
  long tv_nsec;
};

// The o32 user layouts (8 bytes each).
struct timespec {
  s32 tv_sec;
  s32 tv_nsec;
};
static_assert(sizeof(timespec) == 8, "user timespec is two 32-bit words");

struct timeval {
  s32 tv_sec;
  s32 tv_usec;
};
static_assert(sizeof(timeval) == 8, "user timeval is two 32-bit words");

inline constexpr s64 TIME64_MAX = 0x7fffffffffffffffLL;

// Clock ids of the system calls. A host C library included first defines the
// same names as macros; the kernel's constants take their place.
#undef CLOCK_REALTIME
#undef CLOCK_MONOTONIC
#undef CLOCK_MONOTONIC_RAW
#undef CLOCK_BOOTTIME
#undef CLOCK_TAI
using clockid_t = int;
inline constexpr clockid_t CLOCK_REALTIME = 0;
inline constexpr clockid_t CLOCK_MONOTONIC = 1;
inline constexpr clockid_t CLOCK_MONOTONIC_RAW = 4;
inline constexpr clockid_t CLOCK_BOOTTIME = 7;
inline constexpr clockid_t CLOCK_TAI = 11;
inline constexpr int MAX_CLOCKS = 16;

// 0 <= tv_sec < KTIME_SEC_MAX and tv_nsec, as unsigned, below one second.
inline constexpr bool timespec64_valid(const timespec64 &ts) {
  return ts.tv_sec >= 0 && static_cast<unsigned long>(ts.tv_nsec) < static_cast<unsigned long>(NSEC_PER_SEC);
}
inline constexpr bool timespec64_valid_strict(const timespec64 &ts) {
  return timespec64_valid(ts) && ts.tv_sec < KTIME_SEC_MAX;
}

inline constexpr ktime_t timespec64_to_ktime(const timespec64 &ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
inline constexpr s64 timespec64_to_ns(const timespec64 &ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }

// Seconds and nanoseconds folded so that the nanoseconds lie in 0..10^9-1.
void set_normalized_timespec64(timespec64 *ts, s64 sec, s64 nsec);
[[nodiscard]] timespec64 ns_to_timespec64(s64 nsec);
[[nodiscard]] timespec ns_to_timespec(s64 nsec);
[[nodiscard]] timeval ns_to_timeval(s64 nsec);
inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }
// Normalised sum; {TIME64_MAX, 0} when the seconds overflow.
[[nodiscard]] timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);

inline timespec64 timespec64_add(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, static_cast<s64>(a.tv_nsec) + b.tv_nsec);
  return r;
}
inline timespec64 timespec64_sub(timespec64 a, timespec64 b) {
  timespec64 r;
  set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, static_cast<s64>(a.tv_nsec) - b.tv_nsec);
  return r;
}
// Compares seconds first, then nanoseconds: <0, 0 or >0.
inline int timespec64_compare(const timespec64 &a, const timespec64 &b) {
  if (a.tv_sec < b.tv_sec)
    return -1;
  if (a.tv_sec > b.tv_sec)
    return 1;
  return a.tv_nsec < b.tv_nsec ? -1 : a.tv_nsec > b.tv_nsec ? 1 : 0;
}

// User copies of a timespec (seconds sign-extended, nanoseconds unchecked);
// 0 or -EFAULT.
[[nodiscard]] int get_timespec64(timespec64 *ts, const timespec __user *uts);
[[nodiscard]] int put_timespec64(const timespec64 *ts, timespec __user *uts);

// A period and a first expiry; the user layout is two timespecs (16 bytes).
struct itimerspec64 {
  timespec64 it_interval;
  timespec64 it_value;
};
struct itimerspec {
  timespec it_interval;
  timespec it_value;
};
static_assert(sizeof(itimerspec) == 16, "user itimerspec is two timespecs");
// Interval first, then value; a fault in the value leaves the interval moved.
[[nodiscard]] int get_itimerspec64(itimerspec64 *it, const itimerspec __user *uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64 *it, itimerspec __user *uit);

// The system's time zone: stored and returned, never applied to the clocks.
struct timezone {
  s32 tz_minuteswest;
  s32 tz_dsttime;
};
static_assert(sizeof(timezone) == 8, "user timezone is two 32-bit words");
extern timezone sys_tz;

// Broken-down time.
struct tm {
  s32 tm_sec;   // 0..59
  s32 tm_min;   // 0..59
  s32 tm_hour;  // 0..23
  s32 tm_mday;  // 1..31
  s32 tm_mon;   // 0..11
  s32 tm_year;  // years since 1900
  s32 tm_wday;  // 0..6, Sunday 0
  s32 tm_yday;  // 0..365
};

// Seconds since 1970-01-01 00:00:00 of a date (month 1..12); hour 24 is the
// next midnight.
[[nodiscard]] s64 mktime64(u32 year, u32 mon, u32 day, u32 hour, u32 min, u32 sec);
// The date of totalsecs + offset seconds since the epoch.
void time64_to_tm(s64 totalsecs, s32 offset, tm *result);

void set_normalized_timespec(timespec *ts, s32 sec, s64 nsec);
// Normalised sum; the seconds become 0x7fffffff when they overflow.
[[nodiscard]] timespec timespec_add_safe(timespec lhs, timespec rhs);
// Rounds the nanoseconds down to a multiple of gran (1 ns to 1 s).
[[nodiscard]] timespec timespec_trunc(timespec t, unsigned int gran);
[[nodiscard]] unsigned long timeval_to_jiffies(const timeval *value);
void jiffies_to_timeval(unsigned long jiffies, timeval *value);

// Sets the wall clock and/or the time zone (either may be NULL): 0, -EINVAL
// for a bad time or zone, -EPERM without the right to set the time.
[[nodiscard]] int do_sys_settimeofday64(const timespec64 *tv, const timezone *tz);

struct timex;
ZAVIK_ASM_LINKAGE long sys_time(s32 __user *tloc);
ZAVIK_ASM_LINKAGE long sys_stime(s32 __user *tptr);
ZAVIK_ASM_LINKAGE long sys_gettimeofday(timeval __user *tv, timezone __user *tz);
ZAVIK_ASM_LINKAGE long sys_settimeofday(timeval __user *tv, timezone __user *tz);
ZAVIK_ASM_LINKAGE long sys_adjtimex(timex __user *txc_p);

}  // namespace zavik
