// Timekeeping at the edges: suspend and resume with a counter that runs on
// through the sleep, the frozen fast clock while suspended, and the
// correlation of a device's time stamps with system time.
#include <gtest/gtest.h>

#include <zavik/clockchips.h>
#include <zavik/clocksource.h>
#include <zavik/hrtimer.h>
#include <zavik/errno.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/timekeeping.h>

#include "time_host.h"

namespace zavik {
namespace {

// A one-shot tick device that accepts every event: suspend shuts it down
// and resume starts it again.
int accept_event(unsigned long, clock_event_device *) { return 0; }
clock_event_device tick_dev;

class SuspendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::test_counter = 0x1000;
    host::boot_timekeeping(true);
    hrtimers_init();
    if (!tick_dev.name) {
      tick_dev.name = "fake";
      tick_dev.features = CLOCK_EVT_FEAT_ONESHOT;
      tick_dev.rating = 300;
      tick_dev.cpumask = 1;
      tick_dev.set_next_event = accept_event;
      clockevents_config_and_register(&tick_dev, host::test_counter_hz, 0x300, 0x7fffffff);
    }
    host::advance_ns(50000000);
  }
};

TEST_F(SuspendTest, ANonStopCounterAddsTheSleepToBootTimeNotMonotonic) {
  host::test_clocksource.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
  const ktime_t mono = ktime_get(), boot = ktime_get_boottime(), real = ktime_get_real();
  ASSERT_EQ(timekeeping_suspend(), 0);
  const u64 fast = ktime_get_mono_fast_ns();
  host::test_counter += 3 * (host::test_counter_hz / 1000) * 1000;  // 3 s asleep
  EXPECT_EQ(ktime_get_mono_fast_ns(), fast);  // frozen while suspended
  timekeeping_resume();
  host::test_clocksource.flags &= ~CLOCK_SOURCE_SUSPEND_NONSTOP;
  EXPECT_LT(ktime_get() - mono, 1000000);  // monotonic time did not count the sleep
  const ktime_t slept = ktime_get_boottime() - boot;
  // The counter's own scale, rounded: within a microsecond of 3 s.
  EXPECT_GT(slept, 3 * NSEC_PER_SEC - 1000);
  EXPECT_LT(slept, 3 * NSEC_PER_SEC + 1000000);
  EXPECT_GT(ktime_get_real() - real, 3 * NSEC_PER_SEC - 1000);
  // The fast reader runs on the counter again, tick after tick.
  host::advance_ns(25000000);
  EXPECT_EQ(ktime_get_mono_fast_ns(), static_cast<u64>(ktime_get()));
}

TEST_F(SuspendTest, WithoutASourceForTheSleepNothingIsInjected) {
  const ktime_t boot = ktime_get_boottime();
  ASSERT_EQ(timekeeping_suspend(), 0);
  host::test_counter += host::test_counter_hz;  // the counter ran, but may not be trusted
  timekeeping_resume();
  EXPECT_LT(ktime_get_boottime() - boot, 1000000);
}

TEST(ScaleCheck, RefusesWhatDoesNotFitIn64Bits) {
  u64 v = 1000;
  EXPECT_EQ(scale64_check_overflow(1, 10, &v), 0);
  EXPECT_EQ(v, 100u);
  v = 1ULL << 62;
  EXPECT_EQ(scale64_check_overflow(8, 1, &v), -EOVERFLOW);
  v = 1ULL << 62;
  EXPECT_EQ(scale64_check_overflow(3, 4, &v), 0);
  EXPECT_EQ(v, 3ULL << 60);
}

u64 device_cycles;
int read_device(ktime_t *device_time, system_counterval_t *sc, void *) {
  *device_time = 777;
  sc->cycles = device_cycles;
  sc->cs = &host::test_clocksource;
  return 0;
}
int read_other_source(ktime_t *device_time, system_counterval_t *sc, void *ctx) {
  (void)read_device(device_time, sc, ctx);
  sc->cs = clocksource_default_clock();
  return 0;
}

TEST_F(SuspendTest, CrossTimestampsInsideAndBeforeTheInterval) {
  systime_snapshot history;
  ktime_get_snapshot(&history);
  host::advance_ns(30000000);  // a few ticks: cycle_last moves past the history
  const u64 last = timekeeper_live()->tkr_mono.cycle_last;
  host::test_counter += 30;
  system_device_crosststamp xt;
  device_cycles = last + 10;  // in the current interval: direct
  ASSERT_EQ(get_device_system_crosststamp(read_device, nullptr, nullptr, &xt), 0);
  EXPECT_EQ(xt.device, 777);
  systime_snapshot now;
  ktime_get_snapshot(&now);
  EXPECT_LE(xt.sys_monoraw, now.raw);
  EXPECT_GT(xt.sys_monoraw, now.raw - 1000);

  // Before the interval: interpolated between the history and cycle_last.
  device_cycles = last - (last - history.cycles) / 10;
  ASSERT_EQ(get_device_system_crosststamp(read_device, nullptr, &history, &xt), 0);
  EXPECT_GT(xt.sys_monoraw, history.raw);
  const ktime_t at_last = xt.sys_monoraw;
  device_cycles = last - 1;
  ASSERT_EQ(get_device_system_crosststamp(read_device, nullptr, &history, &xt), 0);
  EXPECT_GT(xt.sys_monoraw, at_last);
  EXPECT_EQ(get_device_system_crosststamp(read_device, nullptr, nullptr, &xt), -EINVAL);  // no history
  EXPECT_EQ(get_device_system_crosststamp(read_other_source, nullptr, &history, &xt), -ENODEV);
}

}  // namespace
}  // namespace zavik
