// The tick counter. HZ is 100, so a jiffy is 10 ms. jiffies is the low word
// of the 64-bit tick count kept by timekeeping; 32-bit tick values are
// compared through their signed difference, so the comparisons below stay
// right across wrap-around.
#pragma once

#include <zavik/seqlock.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int HZ = 100;
inline constexpr unsigned int USER_HZ = 100;
// Nanoseconds in one tick.
inline constexpr u32 TICK_NSEC = 10000000;
// The count starts 300 s before its 32-bit wrap, so wrap bugs show early.
inline constexpr unsigned long INITIAL_JIFFIES = 0xffff8ad0;
// The largest time-out conversions hand out (about 124 days).
inline constexpr unsigned long MAX_JIFFY_OFFSET = 0x3ffffffe;

extern volatile unsigned long jiffies;
// The 64-bit count; read it with get_jiffies_64 outside the tick.
extern u64 jiffies_64;
// Guards jiffies_64 and the tick's next-period bookkeeping.
extern seqlock_t jiffies_lock;

// The 64-bit tick count, read consistently against the tick.
[[nodiscard]] u64 get_jiffies_64();

// a is after b.
inline constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

// The tick a lies in the past (or the future) seen from now.
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }

// Ticks to time units (products wrap modulo 2^32).
[[nodiscard]] unsigned int jiffies_to_msecs(unsigned long j);
[[nodiscard]] unsigned int jiffies_to_usecs(unsigned long j);
// Time units to ticks, rounded up; MAX_JIFFY_OFFSET for values out of range.
[[nodiscard]] unsigned long __msecs_to_jiffies(unsigned int m);
[[nodiscard]] unsigned long __usecs_to_jiffies(unsigned int u);
inline unsigned long msecs_to_jiffies(unsigned int m) { return __msecs_to_jiffies(m); }
// Inline: TCP converts its round-trip times on every segment and ACK.
inline unsigned long usecs_to_jiffies(unsigned int u) {
  constexpr u32 usec_per_jiffy = USEC_PER_SEC / HZ;
  if (u > static_cast<u32>(MAX_JIFFY_OFFSET * usec_per_jiffy))
    return MAX_JIFFY_OFFSET;
  return u / usec_per_jiffy + (u % usec_per_jiffy != 0);
}
// Rounded up; 1,073,741,800 from 10,737,418 s on (and for negative seconds).
[[nodiscard]] unsigned long timespec64_to_jiffies(const timespec64 *value);
void jiffies_to_timespec64(unsigned long j, timespec64 *value);
// Truncated.
[[nodiscard]] unsigned long nsecs_to_jiffies(u64 n);
[[nodiscard]] u64 nsecs_to_jiffies64(u64 n);
[[nodiscard]] u64 jiffies64_to_nsecs(u64 j);
// Clock ticks of user space are ticks (USER_HZ equals HZ).
inline constexpr unsigned long jiffies_to_clock_t(unsigned long x) { return static_cast<u32>(x); }
inline constexpr unsigned long clock_t_to_jiffies(unsigned long x) { return static_cast<u32>(x); }
inline constexpr u64 jiffies_64_to_clock_t(u64 x) { return x; }
[[nodiscard]] u64 nsec_to_clock_t(u64 x);

}  // namespace zavik
