// 64-bit division with shifts, subtractions and 32-bit divides only.
#include <zavik/bitops.h>
#include <zavik/math64.h>

namespace zavik {

u32 __div64_32(u64 *n, u32 base) {
  u64 rem = *n;
  u64 b = base;
  u64 res = 0;
  u64 d = 1;
  u32 high = static_cast<u32>(rem >> 32);

  // One 32-bit divide takes the high word out of the bit loop.
  if (high >= base) {
    high /= base;
    res = static_cast<u64>(high) << 32;
    rem -= static_cast<u64>(high * base) << 32;
  }

  while (static_cast<s64>(b) > 0 && b < rem) {
    b += b;
    d += d;
  }

  do {
    if (rem >= b) {
      rem -= b;
      res += d;
    }
    b >>= 1;
    d >>= 1;
  } while (d);

  *n = res;
  return static_cast<u32>(rem);
}

namespace {

inline u64 magnitude(s64 v) { return v < 0 ? -static_cast<u64>(v) : static_cast<u64>(v); }

}  // namespace

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder) {
  u32 abs_divisor = divisor < 0 ? -static_cast<u32>(divisor) : static_cast<u32>(divisor);
  u32 rem;
  u64 quotient = div_u64_rem(magnitude(dividend), abs_divisor, &rem);

  *remainder = dividend < 0 ? -static_cast<s32>(rem) : static_cast<s32>(rem);
  if ((dividend < 0) != (divisor < 0))
    quotient = -quotient;
  return static_cast<s64>(quotient);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder) {
  u32 high = static_cast<u32>(divisor >> 32);
  if (high == 0) {
    u32 rem32;
    u64 quot = div_u64_rem(dividend, static_cast<u32>(divisor), &rem32);
    *remainder = rem32;
    return quot;
  }

  // Both shifted so the divisor fits 32 bits: the estimate is the true
  // quotient or one above it.
  int n = fls(high);
  u64 quot = div_u64(dividend >> n, static_cast<u32>(divisor >> n));
  if (quot != 0)
    quot--;
  *remainder = dividend - quot * divisor;
  if (*remainder >= divisor) {
    quot++;
    *remainder -= divisor;
  }
  return quot;
}

u64 div64_u64(u64 dividend, u64 divisor) {
  u64 remainder;
  return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor) {
  u64 quot = div64_u64(magnitude(dividend), magnitude(divisor));
  if ((dividend < 0) != (divisor < 0))
    quot = -quot;
  return static_cast<s64>(quot);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder) {
  u32 ret = 0;
  while (dividend >= divisor) {
    // Hide the value from the optimiser, which would otherwise turn the
    // loop back into a 64-bit division.
    u32 hi = static_cast<u32>(dividend >> 32);
    u32 lo = static_cast<u32>(dividend);
    __asm__("" : "+r"(hi), "+r"(lo));
    dividend = (static_cast<u64>(hi) << 32 | lo) - divisor;
    ret++;
  }
  *remainder = dividend;
  return ret;
}

}  // namespace zavik
