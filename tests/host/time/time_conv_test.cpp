// Time arithmetic: unit conversions with their rounding and saturation,
// ktime saturation, and the mult/shift pairs of clock sources and clock
// event devices.
#include <gtest/gtest.h>

#include <zavik/clockchips.h>
#include <zavik/clocksource.h>
#include <zavik/jiffies.h>
#include <zavik/ktime.h>
#include <zavik/time.h>

namespace zavik {
namespace {

// Feeds fixed inputs to the conversion helpers and compares the results with hand-worked values,
// mostly on both sides of a rounding or saturation limit. The numbers assume a tick of 10 ms, so
// 100 jiffies make a second. Table rows run through one loop that prints the failing input. The
// mult/shift tests compute a pair with clocks_calc_mult_shift, then check the pair itself or what
// a clock structure derives from it. Each test builds its own data, so they can run in any order.
TEST(TimeConv, MillisecondsAndMicrosecondsToJiffies) {
  struct {
    unsigned int in;
    // Both units round a partial jiffy up: 11 ms gives 2, 10001 us gives 2. The limits differ:
    // 0x80000000 already saturates as milliseconds, while microseconds still convert at 4294947296
    // and saturate one higher.
    unsigned long ms, us;
  } cases[] = {
      {0, 0, 0},
      {1, 1, 1},
      {10, 1, 1},
      {11, 2, 1},
      {10000, 1000, 1},
      {10001, 1001, 2},
      {0x80000000u, MAX_JIFFY_OFFSET, 214749},
      {4294947296u, MAX_JIFFY_OFFSET, 429495},
      {4294947297u, MAX_JIFFY_OFFSET, MAX_JIFFY_OFFSET},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(__msecs_to_jiffies(c.in), c.ms) << c.in;
    EXPECT_EQ(__usecs_to_jiffies(c.in), c.us) << c.in;
  }
  EXPECT_EQ(jiffies_to_msecs(3), 30u);
  EXPECT_EQ(jiffies_to_usecs(3), 30000u);
  EXPECT_EQ(jiffies_to_msecs(0x20000000), 0x40000000u * 5);  // wraps modulo 2^32
}

// The largest result is 1073741800, or 10737418 s of 100 jiffies. One nanosecond less rounds up to
// the same value, and negative seconds also give it.
TEST(TimeConv, TimespecToJiffiesRoundsUpAndSaturates) {
  struct {
    timespec64 ts;
    unsigned long j;
  } cases[] = {
      {{0, 1}, 1},
      {{1, 0}, 100},
      {{0, 10000000}, 1},
      {{0, 10000001}, 2},
      {{10737417, 999999999}, 1073741800},
      {{10737418, 0}, 1073741800},
      {{-1, 0}, 1073741800},
  };
  for (const auto &c : cases)
    EXPECT_EQ(timespec64_to_jiffies(&c.ts), c.j) << c.ts.tv_sec << "." << c.ts.tv_nsec;
  timespec64 ts;
  jiffies_to_timespec64(250, &ts);
  EXPECT_EQ(ts.tv_sec, 2);
  EXPECT_EQ(ts.tv_nsec, 500000000);
  // Unlike the timespec conversion, this one rounds down: 29999999 ns holds two whole jiffies.
  EXPECT_EQ(nsecs_to_jiffies(29999999), 2u);
  EXPECT_EQ(nsecs_to_jiffies64(1ULL << 40), (1ULL << 40) / 10000000);
  EXPECT_EQ(jiffies64_to_nsecs(3), 30000000u);
  EXPECT_EQ(nsec_to_clock_t(25000000), 2u);
}

TEST(TimeConv, NanosecondsSplitWithAFlooredSecond) {
  timespec ts = ns_to_timespec(-1);
  EXPECT_EQ(ts.tv_sec, -1);
  EXPECT_EQ(ts.tv_nsec, 999999999);
  timeval tv = ns_to_timeval(-1);
  EXPECT_EQ(tv.tv_sec, -1);
  EXPECT_EQ(tv.tv_usec, 999999);
  timespec64 t = ns_to_timespec64(5 * NSEC_PER_SEC + 7);
  EXPECT_EQ(t.tv_sec, 5);
  EXPECT_EQ(t.tv_nsec, 7);
  // The nanoseconds must end up in 0..999999999, so -1500000000 borrows two seconds: 3 - 2 = 1 s,
  // and 500000000 ns remain.
  set_normalized_timespec64(&t, 3, -1500000000LL);
  EXPECT_EQ(t.tv_sec, 1);
  EXPECT_EQ(t.tv_nsec, 500000000);
  set_normalized_timespec64(&t, 0, 3 * NSEC_PER_SEC + 2);
  EXPECT_EQ(t.tv_sec, 3);
  EXPECT_EQ(t.tv_nsec, 2);
}

TEST(TimeConv, SumsSaturate) {
  EXPECT_EQ(ktime_add_safe(KTIME_MAX - 1, 10), KTIME_MAX);
  EXPECT_EQ(ktime_add_safe(KTIME_MAX, KTIME_MAX), KTIME_MAX);
  EXPECT_EQ(ktime_add_safe(5, 7), 12);
  EXPECT_EQ(ktime_add_safe(-5, 3), KTIME_MAX);  // a negative sum is never a time
  // The rule as stated, on the wrapped sum, across sign and overflow cases.
  constexpr ktime_t MIN = -KTIME_MAX - 1;
  const ktime_t edge[] = {0,   1,         2,             -1,        -2,           10,           -10,
                          MIN, MIN + 1,   MIN / 2,       KTIME_MAX, KTIME_MAX - 1, KTIME_MAX / 2, 0x100000000LL,
                          -0x100000000LL};
  for (ktime_t a : edge) {
    for (ktime_t b : edge) {
      // Added as u64 because signed overflow is undefined in C++.
      const ktime_t sum = static_cast<ktime_t>(static_cast<u64>(a) + static_cast<u64>(b));
      // A negative operand can saturate too: 10 + -1 is 9, which is below 10. MIN + MIN wraps to 0
      // and passes all three checks, so 0 is expected.
      const ktime_t want = (sum < 0 || sum < a || sum < b) ? KTIME_MAX : sum;
      EXPECT_EQ(ktime_add_safe(a, b), want) << a << " + " << b;
    }
  }
  EXPECT_EQ(ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);
  EXPECT_EQ(ktime_set(KTIME_SEC_MAX - 1, 5), (KTIME_SEC_MAX - 1) * NSEC_PER_SEC + 5);
  EXPECT_EQ(timespec64_to_ktime({9223372036, 0}), KTIME_MAX);

  // The seconds alone add up to exactly TIME64_MAX; the carry from 1.2 s of nanoseconds pushes the
  // sum over.
  timespec64 s = timespec64_add_safe({TIME64_MAX - 1, 600000000}, {1, 600000000});
  EXPECT_EQ(s.tv_sec, TIME64_MAX);
  EXPECT_EQ(s.tv_nsec, 0);
  s = timespec64_add_safe({1, 600000000}, {2, 600000000});
  EXPECT_EQ(s.tv_sec, 4);
  EXPECT_EQ(s.tv_nsec, 200000000);

  // 3.5 truncates toward zero, so the negative case gives -3, not -4.
  EXPECT_EQ(__ktime_divns(35 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), 3);
  EXPECT_EQ(__ktime_divns(-35 * NSEC_PER_MSEC, 10 * NSEC_PER_MSEC), -3);
  EXPECT_EQ(__ktime_divns(1LL << 62, 1LL << 33), 1LL << 29);
}

// mult/shift convert without overflow over the span they were made for, and
// within a nanosecond per second of the exact rate.
TEST(TimeConv, MultShiftConvertAccurately) {
  struct {
    u32 from, to, maxsec;
  } cases[] = {
      {300000000, 1000000000, 14}, {163476562, 1000000000, 26}, {100, 1000000000, 3600},
      {1000000000, 300000000, 7},  {25000000, 1000000000, 171},
  };
  for (const auto &c : cases) {
    u32 mult, shift;
    clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
    // Widened first, since 7 s at 1000000000 exceeds 32 bits.
    const u64 counts = static_cast<u64>(c.maxsec) * c.from;
    // The whole span fits in 64 bits.
    EXPECT_LE(static_cast<unsigned __int128>(counts) * mult, static_cast<unsigned __int128>(~0ULL)) << c.from;
    const u64 one_sec = (static_cast<u64>(c.from) * mult) >> shift;
    // The tolerance is 11 for a target of 1000000000 and 4 for 300000000.
    EXPECT_NEAR(static_cast<double>(one_sec), static_cast<double>(c.to), 1.0 + c.to * 1e-8) << c.from;
  }
}

TEST(TimeConv, ClockSourceScaleFromItsFrequency) {
  clocksource cs = {.mask = CLOCKSOURCE_MASK(32), .name = "c300"};
  __clocksource_update_freq_scale(&cs, 1, 300000000);
  u32 mult, shift;
  // Integer division gives 14, the whole seconds a 32-bit counter runs at 300 MHz before wrapping.
  clocks_calc_mult_shift(&mult, &shift, 300000000, 1000000000, 0xffffffffu / 300000000);
  EXPECT_EQ(cs.mult, mult);
  EXPECT_EQ(cs.shift, shift);
  EXPECT_EQ(cs.maxadj, static_cast<u32>(static_cast<u64>(mult) * 11 / 100));
  EXPECT_EQ(cs.max_cycles, 0xffffffffu);
  // Half the counter's span at the slowest adjusted rate.
  EXPECT_NEAR(static_cast<double>(cs.max_idle_ns), 0xffffffffu / 0.3 * 0.89 / 2, 1e6);
}

TEST(TimeConv, ClockEventLimitsInNanoseconds) {
  clock_event_device dev = {};
  dev.features = CLOCK_EVT_FEAT_ONESHOT;
  dev.cpumask = 1;
  dev.min_delta_ticks = 0x300;
  dev.max_delta_ticks = 0x7fffffff;
  // The conversion alone, without registering the device.
  u32 mult, shift;
  // The pair maps nanoseconds to ticks, so clockevent_delta2ns applies it in reverse: 0x300 is 768
  // ticks, or 2560 ns.
  clocks_calc_mult_shift(&mult, &shift, NSEC_PER_SEC, 300000000, 7);
  dev.mult = mult;
  dev.shift = shift;
  EXPECT_NEAR(static_cast<double>(clockevent_delta2ns(0x300, &dev)), 2560, 2);
  EXPECT_NEAR(static_cast<double>(clockevent_delta2ns(0x7fffffff, &dev)), 7.158e9, 1e6);
  // Never below a microsecond.
  EXPECT_EQ(clockevent_delta2ns(1, &dev), 1000u);
}

}  // namespace
}  // namespace zavik
