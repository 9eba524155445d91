// The tick counter. HZ is 100, so a jiffy is 10 ms. jiffies is the low word
// of the 64-bit tick count kept by timekeeping; 32-bit tick values are
// compared through their signed difference, so the comparisons below stay
// right across wrap-around.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int HZ = 100;

extern volatile unsigned long jiffies;

// a is after b.
inline constexpr bool time_after(unsigned long a, unsigned long b) { return static_cast<long>(b - a) < 0; }
inline constexpr bool time_before(unsigned long a, unsigned long b) { return time_after(b, a); }
inline constexpr bool time_after_eq(unsigned long a, unsigned long b) { return static_cast<long>(a - b) >= 0; }
inline constexpr bool time_before_eq(unsigned long a, unsigned long b) { return time_after_eq(b, a); }

// The tick a lies in the past (or the future) seen from now.
inline bool time_is_before_jiffies(unsigned long a) { return time_after(jiffies, a); }
inline bool time_is_after_jiffies(unsigned long a) { return time_before(jiffies, a); }

}  // namespace zavik
