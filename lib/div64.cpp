// 64-bit division with shifts, subtractions and 32-bit divides only.
#include <zavik/bitops.h>
#include <zavik/math64.h>

namespace zavik {

namespace {

// (hi:lo) / v for hi < v, so the quotient fits 32 bits: long division in
// 16-bit digits with the divisor normalised (its top bit set), each digit
// estimated by a 32-bit divide and corrected at most twice.
u32 div_normalised(u32 hi, u32 lo, u32 v, u32 *rem) {
  constexpr u32 B = 0x10000;
  const int s = __builtin_clz(v);
  v <<= s;
  const u32 vn1 = v >> 16, vn0 = v & 0xffff;
  const u32 un32 = s ? (hi << s) | (lo >> (32 - s)) : hi;
  const u32 un10 = lo << s;
  const u32 un1 = un10 >> 16, un0 = un10 & 0xffff;

  u32 q1 = un32 / vn1, rhat = un32 - q1 * vn1;
  while (q1 >= B || q1 * vn0 > B * rhat + un1) {
    q1--;
    rhat += vn1;
    if (rhat >= B)
      break;
  }
  const u32 un21 = un32 * B + un1 - q1 * v;
  u32 q0 = un21 / vn1;
  rhat = un21 - q0 * vn1;
  while (q0 >= B || q0 * vn0 > B * rhat + un0) {
    q0--;
    rhat += vn1;
    if (rhat >= B)
      break;
  }
  *rem = (un21 * B + un0 - q0 * v) >> s;
  return q1 * B + q0;
}

}  // namespace

// The high word is divided first with the processor's 32-bit divide; the
// rest, whose quotient fits 32 bits, in two 16-bit digits (a shift and
// subtract over the bits would take some 40 passes of 64-bit arithmetic).
u32 __div64_32(u64 *n, u32 base) {
  u32 high = static_cast<u32>(*n >> 32), low = static_cast<u32>(*n);
  u32 qhigh = 0;
  if (high >= base) {
    qhigh = high / base;
    high -= qhigh * base;
  }
  u32 rem;
  u32 qlow;
  if (!high) {
    qlow = low / base;
    rem = low - qlow * base;
  } else {
    qlow = div_normalised(high, low, base, &rem);
  }
  *n = static_cast<u64>(qhigh) << 32 | qlow;
  return rem;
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
