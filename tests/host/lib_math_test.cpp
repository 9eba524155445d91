// 64-bit division, gcd/lcm, reciprocal division, rational approximation,
// integer square roots and the delay-loop conversions.
#include <gtest/gtest.h>

#include <limits.h>

#include <zavik/delay.h>
#include <zavik/gcd.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/rational.h>
#include <zavik/reciprocal_div.h>

namespace zavik {
namespace {

// A reproducible spread of 64-bit values of every magnitude.
std::vector<u64> sample_values() {
  // The fixed values sit at zero, around the 32-bit boundary, around the sign bit and at the top
  // of the range, where carries and truncation show.
  std::vector<u64> v = {0, 1, 2, 9, 10, 0xffffffffull, 0x100000000ull, 0x100000001ull,
                        ~0ull, ~0ull - 1, 1ull << 63, (1ull << 63) - 1};
  u64 x = 0x0123456789abcdefull;
  for (int i = 0; i < 3000; i++) {
    // A xorshift step; it never reaches zero from a nonzero start. The right shift below runs from
    // 0 to 63, so the samples range from full width down to a single bit.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v.push_back(x >> (i % 64));
  }
  return v;
}

TEST(Div64Test, Div64By32) {
  u64 n = ~0ull;
  // The quotient replaces n and the remainder is returned: 2^64 - 1 is 10 * 1844674407370955161 +
  // 5.
  EXPECT_EQ(__div64_32(&n, 10), 5u);
  EXPECT_EQ(n, 1844674407370955161ull);
  n = ~0ull;
  EXPECT_EQ(__div64_32(&n, 1), 0u);
  EXPECT_EQ(n, ~0ull);

  std::vector<u64> values = sample_values();
  // Besides small and round numbers, the divisors lie next to the 16-bit, 31-bit and 32-bit
  // limits.
  const u32 divisors[] = {1,      2,          3,          7,           10,          1000,       0xffff,
                          0x10000, 0x10001, 1000000, 12345678, 0x7fffffff, 0x80000000u, 0xfffeffffu, 0xffffffffu};
  for (u64 v : values) {
    for (u32 d : divisors) {
      u64 q = v;
      u32 r = __div64_32(&q, d);
      ASSERT_EQ(q, v / d) << v << " / " << d;
      ASSERT_EQ(r, v % d) << v << " % " << d;
      u64 q2 = v;
      // do_div also stores the quotient in its first argument, so it needs a fresh copy of v.
      ASSERT_EQ(do_div(q2, d), v % d);
      ASSERT_EQ(q2, v / d);
    }
  }
}

// The digit-wise division for small divisors agrees with the general one
// over every magnitude, including remainders carried into each digit.
TEST(Div64Test, SmallDivisors) {
  for (u32 d : {1u, 3u, 10u, 1000u, 0x8000u, 0xffffu})
    for (u64 n : sample_values())
      ASSERT_EQ(div_u64_small(n, d), n / d) << n << " / " << d;
  // The two dividends are 1000 apart and both leave 999. Their quotients are 2^32 and 2^32 - 1, so
  // one just needs a 33rd bit and the other does not.
  EXPECT_EQ(div_u64_small(4294967296999ull, 1000), 4294967296ull);
  EXPECT_EQ(div_u64_small(4294967295999ull, 1000), 4294967295ull);
}

// The quotient is cut toward zero and the remainder takes the sign of the dividend: -7 / 2 gives
// -3 and -1, while 7 / -2 gives -3 and 1.
TEST(Div64Test, SignedTruncatesTowardZero) {
  struct Case {
    s64 n;
    s32 d;
    s64 q;
    s32 r;
  } cases[] = {
      {-7, 2, -3, -1},    {7, -2, -3, 1},      {-7, -2, 3, -1},
      {7, 2, 3, 1},       {INT64_MIN, 1, INT64_MIN, 0},
      {INT64_MIN, INT32_MIN, 0x100000000ll, 0},  {INT64_MAX, INT32_MIN, -0xffffffffll, 0x7fffffff},
      {-5000000000ll, 3, -1666666666ll, -2},
  };
  for (const Case &c : cases) {
    s32 r;
    EXPECT_EQ(div_s64_rem(c.n, c.d, &r), c.q) << c.n << " / " << c.d;
    EXPECT_EQ(r, c.r) << c.n << " % " << c.d;
  }
  EXPECT_EQ(div64_s64(INT64_MIN, -1), INT64_MIN);  // wraps to itself
  EXPECT_EQ(div64_s64(-7, 2), -3);
  EXPECT_EQ(div64_s64(7, -2), -3);
  EXPECT_EQ(div64_s64(-9000000000000ll, -3000000000ll), 3000);
}

TEST(Div64Test, SixtyFourBitDivisors) {
  std::vector<u64> values = sample_values();
  for (size_t i = 0; i + 1 < values.size(); i += 2) {
    u64 n = values[i];
    u64 d = values[i + 1] | 1;  // never 0
    u64 rem;
    ASSERT_EQ(div64_u64_rem(n, d, &rem), n / d) << n << " / " << d;
    ASSERT_EQ(rem, n % d);
    ASSERT_EQ(div64_u64(n, d), n / d);
    // The same bits are read as signed values to test the signed division. sd cannot be zero,
    // because its lowest bit was set above.
    s64 sn = static_cast<s64>(n), sd = static_cast<s64>(d);
    // INT64_MIN / -1 overflows, which is undefined for the plain division used as the reference
    // here. That quotient has its own check with a fixed result in the signed test.
    if (sd != -1)
      ASSERT_EQ(div64_s64(sn, sd), sn / sd) << sn << " / " << sd;
  }
  u64 rem;
  EXPECT_EQ(div64_u64_rem(~0ull, ~0ull, &rem), 1u);
  EXPECT_EQ(rem, 0u);
  // The divisor is one more than the dividend, so the quotient is 0 and the whole dividend is the
  // remainder.
  EXPECT_EQ(div64_u64_rem(1ull << 40, (1ull << 40) + 1, &rem), 0u);
  EXPECT_EQ(rem, 1ull << 40);
}

// The quotients stay small, at 1, 0 and 10. The cases cover a remainder one below the divisor, a
// dividend smaller than the divisor, and a multiple of the divisor plus 3.
TEST(Div64Test, IterativeDivision) {
  u64 rem;
  EXPECT_EQ(iter_div_u64_rem(1999999999ull, 1000000000u, &rem), 1u);
  EXPECT_EQ(rem, 999999999u);
  EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
  EXPECT_EQ(rem, 5u);
  EXPECT_EQ(iter_div_u64_rem(10000000000ull + 3, 1000000000u, &rem), 10u);
  EXPECT_EQ(rem, 3u);
}

// Zero is neutral, so gcd(5, 0) is 5 and gcd(0, 0) is 0. The pairs with a factor of 1024 check
// that shared powers of two are put back into the result.
TEST(GcdTest, BinaryGcdAndLcm) {
  struct Case {
    unsigned long a, b, g;
  } cases[] = {{0, 0, 0}, {12, 18, 6}, {18, 12, 6}, {5, 0, 5}, {0, 7, 7},  {1, 1, 1},
               {64, 48, 16}, {17, 13, 1}, {1024, 4096, 1024}, {3 * 1024, 5 * 1024, 1024},
               {0xffffffff, 0xfffffffe, 1}};
  for (const Case &c : cases)
    EXPECT_EQ(gcd(c.a, c.b), c.g) << c.a << " " << c.b;
  EXPECT_EQ(lcm(4, 6), 12u);
  EXPECT_EQ(lcm(0, 6), 0u);
  // Where lcm gives 0 for a zero argument, this form gives the other argument.
  EXPECT_EQ(lcm_not_zero(0, 5), 5u);
  EXPECT_EQ(lcm_not_zero(5, 0), 5u);
  // The product 0x300000000 needs more than 32 bits, but the multiple itself, 0x30000, does not.
  EXPECT_EQ(lcm_not_zero(0x10000, 0x10000 * 3), 0x30000u);
  // The multiple is kept in the kernel's 32-bit unsigned long.
  EXPECT_EQ(lcm(0xc0000000ul, 0x80000000ul), 0x80000000u);
}

TEST(ReciprocalTest, RecordsAndDivision) {
  struct reciprocal_value one = reciprocal_value(1);
  EXPECT_EQ(one.m, 1u);
  EXPECT_EQ(one.sh1, 0);
  EXPECT_EQ(one.sh2, 0);
  // To divide 100 by 3, the high half of 100 * m is 33. Adding (100 - 33) >> 1, again 33, gives
  // 66, and the last shift by one leaves 33.
  struct reciprocal_value three = reciprocal_value(3);
  EXPECT_EQ(three.m, 0x55555556u);
  EXPECT_EQ(three.sh1, 1);
  EXPECT_EQ(three.sh2, 1);
  EXPECT_EQ(reciprocal_value(8).m, 1u);

  const u32 divisors[] = {1, 2, 3, 5, 7, 10, 100, 1000, 12345, 0x7fffffff, 0x80000000u,
                          0x80000001u, 0xfffffffeu, 0xffffffffu};
  const u32 dividends[] = {0, 1, 2, 3, 99, 100, 101, 0x7fffffff, 0x80000000u, 0xfffffffeu,
                           0xffffffffu, 123456789u};
  for (u32 d : divisors) {
    struct reciprocal_value r = reciprocal_value(d);
    for (u32 a : dividends)
      ASSERT_EQ(reciprocal_divide(a, r), a / d) << a << " / " << d;
  }
}

TEST(RationalTest, BestApproximations) {
  // The result is the last continued-fraction convergent within both maxima. For 3.1415926 these
  // run 3/1, 22/7, 333/106, 355/113, so a limit of 100 stops at 22/7 and a limit of 1000 reaches
  // 355/113.
  struct Case {
    unsigned long num, den, max_num, max_den, best_num, best_den;
  } cases[] = {
      {31415926, 10000000, 1000, 1000, 355, 113},
      {31415926, 10000000, 100, 100, 22, 7},
      {1, 3, 10, 10, 1, 3},
      {6, 4, 10, 10, 3, 2},
      {0, 5, 10, 10, 0, 1},
      {5, 0, 10, 10, 1, 0},
      {1000, 1, 10, 10, 1, 0},  // beyond the maxima at the first step: the previous one
  };
  for (const Case &c : cases) {
    // No case expects 0/0, so an output that is never written makes the case fail.
    unsigned long n = 0, d = 0;
    rational_best_approximation(c.num, c.den, c.max_num, c.max_den, &n, &d);
    EXPECT_EQ(n, c.best_num) << c.num << "/" << c.den;
    EXPECT_EQ(d, c.best_den) << c.num << "/" << c.den;
  }
}

TEST(IntSqrtTest, FloorOfTheRoot) {
  EXPECT_EQ(int_sqrt(0), 0u);
  EXPECT_EQ(int_sqrt(1), 1u);
  EXPECT_EQ(int_sqrt(15), 3u);
  EXPECT_EQ(int_sqrt(16), 4u);
  EXPECT_EQ(int_sqrt(0xffffffffu), 65535u);
  // From r = 65536 on the square needs more than 32 bits, so this loop depends on the host's wider
  // unsigned long.
  for (unsigned long r = 0; r < 70000; r += 7) {
    ASSERT_EQ(int_sqrt(r * r), r);
    // One below a square must round down to r - 1. Zero is left out because r * r - 1 would wrap
    // around.
    if (r)
      ASSERT_EQ(int_sqrt(r * r - 1), r - 1);
  }
}

TEST(DelayTest, LoopConversions) {
  // 1000 us at 500000 loops a tick (100 Hz) is a tenth of a tick.
  EXPECT_EQ(udelay_loops(1000, 500000), 50000u);
  EXPECT_EQ(udelay_loops(0, 500000), 0u);  // __delay(0) still makes one pass
  EXPECT_EQ(udelay_loops(1, 1000000), 100u);
  // 2^32 / 10^9 is taken as 5: nanosecond delays err on the long side.
  EXPECT_EQ(ndelay_loops(1000, 500000), 58u);
  // 10 ms is one tick, or exactly 1000000 loops. The rounded factor gives 10^7 * 5 * 10^8 / 2^32,
  // which is 1164153 after truncation.
  EXPECT_EQ(ndelay_loops(10000000, 1000000), 1164153u);
}

}  // namespace
}  // namespace zavik
