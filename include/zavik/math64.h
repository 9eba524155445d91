// 64-bit division for a processor without a 64-bit divide: these routines are
// the only way kernel code divides 64-bit values. A zero divisor is a caller
// error (the results are then meaningless).
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// Divides *n in place by base and returns the remainder (shift and subtract).
u32 __div64_32(u64 *n, u32 base);

// do_div(n, base): n becomes n / base; returns n % base. n is a 64-bit lvalue.
template <typename T>
inline u32 do_div(T &n, u32 base) {
  static_assert(sizeof(T) == 8, "do_div needs a 64-bit dividend");
  u64 v = n;
  u32 rem;
  if (likely((v >> 32) == 0)) {
    rem = static_cast<u32>(v) % base;
    v = static_cast<u32>(v) / base;
  } else {
    rem = __div64_32(&v, base);
  }
  n = static_cast<T>(v);
  return rem;
}

inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
  *remainder = do_div(dividend, divisor);
  return dividend;
}

inline u64 div_u64(u64 dividend, u32 divisor) {
  u32 remainder;
  return div_u64_rem(dividend, divisor, &remainder);
}

// dividend / divisor for a divisor below 2^16, without the general divide:
// the high word is divided first and its remainder carried through the low
// word in two 16-bit digits, every step a 32-bit division. With a constant
// divisor each step is a multiply, so the whole is a few dozen instructions
// at most, whatever the dividend (a clock in nanoseconds passes 2^32 within
// seconds of boot).
__always_inline u64 div_u64_small(u64 dividend, u32 divisor) {
  const u32 hi = static_cast<u32>(dividend >> 32), lo = static_cast<u32>(dividend);
  if (!hi)
    return lo / divisor;
  const u32 qh = hi / divisor;
  const u32 t1 = (hi - qh * divisor) << 16 | lo >> 16;
  const u32 q1 = t1 / divisor;
  const u32 t0 = (t1 - q1 * divisor) << 16 | (lo & 0xffff);
  return static_cast<u64>(qh) << 32 | (q1 << 16 | t0 / divisor);
}

// Quotient truncated toward zero; the remainder has the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);

inline s64 div_s64(s64 dividend, s32 divisor) {
  s32 remainder;
  return div_s64_rem(dividend, divisor, &remainder);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
// Signed quotient truncated toward zero.
s64 div64_s64(s64 dividend, s64 divisor);

// Quotient by repeated subtraction: only for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);

// Rounded-up quotient of a 64-bit value by a 32-bit one.
inline u64 DIV_ROUND_UP_ULL(u64 ll, u32 d) { return div_u64(ll + d - 1, d); }

}  // namespace zavik
