// ktime: signed 64-bit nanoseconds. Expiry sums saturate at KTIME_MAX rather
// than wrap, so "never" stays in the future whatever is added to it.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr s64 NSEC_PER_USEC = 1000;
inline constexpr s64 NSEC_PER_MSEC = 1000000;
inline constexpr s64 NSEC_PER_SEC = 1000000000;
inline constexpr s64 USEC_PER_SEC = 1000000;
inline constexpr s64 MSEC_PER_SEC = 1000;

inline constexpr ktime_t KTIME_MAX = 0x7fffffffffffffffLL;
// Seconds from which a time converts to KTIME_MAX.
inline constexpr s64 KTIME_SEC_MAX = KTIME_MAX / NSEC_PER_SEC;

// Two's-complement sum and difference (no undefined overflow).
inline constexpr ktime_t ktime_add(ktime_t a, ktime_t b) {
  return static_cast<ktime_t>(static_cast<u64>(a) + static_cast<u64>(b));
}
inline constexpr ktime_t ktime_sub(ktime_t a, ktime_t b) {
  return static_cast<ktime_t>(static_cast<u64>(a) - static_cast<u64>(b));
}
inline constexpr ktime_t ktime_add_ns(ktime_t a, u64 ns) { return ktime_add(a, static_cast<ktime_t>(ns)); }

// a + b, or KTIME_MAX when the (wrapped) sum is negative or below either
// operand. That is exactly when the sum's sign bit is set or the operands'
// signs differ, which takes one test of the high words instead of three
// 64-bit comparisons.
inline constexpr ktime_t ktime_add_safe(ktime_t a, ktime_t b) {
  const ktime_t res = ktime_add(a, b);
  return (res | (a ^ b)) < 0 ? KTIME_MAX : res;
}

// secs seconds plus nsecs, KTIME_MAX from KTIME_SEC_MAX seconds on.
inline constexpr ktime_t ktime_set(s64 secs, unsigned long nsecs) {
  if (secs >= KTIME_SEC_MAX)
    return KTIME_MAX;
  return secs * NSEC_PER_SEC + static_cast<s64>(nsecs);
}

inline constexpr s64 ktime_to_ns(ktime_t kt) { return kt; }
inline constexpr ktime_t ns_to_ktime(u64 ns) { return static_cast<ktime_t>(ns); }
inline constexpr ktime_t ms_to_ktime(u64 ms) { return static_cast<ktime_t>(ms * NSEC_PER_MSEC); }
inline constexpr int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b ? 1 : 0; }
inline constexpr bool ktime_after(ktime_t a, ktime_t b) { return a > b; }
inline constexpr bool ktime_before(ktime_t a, ktime_t b) { return a < b; }

// Signed 64-by-64 division without a 64-bit divide: both operands are shifted
// right together until the divisor fits in 32 bits (the quotient is then
// approximate for divisors above 2^32, as callers accept).
s64 __ktime_divns(ktime_t kt, s64 div);
inline s64 ktime_divns(ktime_t kt, s64 div) { return __ktime_divns(kt, div); }
inline s64 ktime_to_us(ktime_t kt) { return __ktime_divns(kt, NSEC_PER_USEC); }
inline s64 ktime_to_ms(ktime_t kt) { return __ktime_divns(kt, NSEC_PER_MSEC); }

}  // namespace zavik
