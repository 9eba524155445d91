// Timekeeping and the clock-source registry: the switch from the jiffies
// clock to a counter, accumulation, setting the clock, and the selection
// rules with their boot options and sysfs files.
#include <gtest/gtest.h>

#include <string.h>

#include <host/printk.h>
#include <zavik/clocksource.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/sched_clock.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/timekeeper_internal.h>
#include <zavik/timekeeping.h>

#include "time_host.h"

namespace zavik {
namespace {

class TimekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_printk();
    host::test_counter = 0x12345;  // any start value
    jiffies = INITIAL_JIFFIES;
    jiffies_64 = INITIAL_JIFFIES;
  }
  static bool printed(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }
};

TEST_F(TimekeepingTest, StartsOnJiffiesAndSwitchesToTheCounterAtDoneBooting) {
  timekeeping_init();
  EXPECT_EQ(ktime_get(), 0);
  EXPECT_EQ(ktime_get_real(), 0);  // no persistent clock: the epoch
  (void)init_jiffies_clocksource();
  const clocksource *jiffies_cs = clocksource_default_clock();
  EXPECT_EQ(jiffies_cs->mult, 0x98968000u);
  EXPECT_EQ(jiffies_cs->shift, 8u);
  EXPECT_FALSE(jiffies_cs->flags & CLOCK_SOURCE_VALID_FOR_HRES);
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  // Nothing is selected before the fs initcalls.
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, jiffies_cs);
  EXPECT_TRUE(printed(KERN_INFO "clocksource: testctr: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: "));
  EXPECT_TRUE(host::test_clocksource.flags & CLOCK_SOURCE_VALID_FOR_HRES);

  (void)clocksource_done_booting();
  EXPECT_TRUE(printed(KERN_INFO "clocksource: Switched to clocksource testctr\n"));
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, &host::test_clocksource);
  EXPECT_TRUE(timekeeping_valid_for_hres());
}

TEST_F(TimekeepingTest, MonotonicAcrossTheSwitchAndExactAfterIt) {
  host::boot_timekeeping(false);
  // 2.345 s on the jiffies clock: time moves in whole ticks.
  host::advance_ns(2345000000);
  const ktime_t on_jiffies = ktime_get();
  EXPECT_EQ(on_jiffies, 2340000000);
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  ASSERT_EQ(timekeeper_live()->tkr_mono.clock, &host::test_clocksource);
  const ktime_t after_switch = ktime_get();
  EXPECT_GE(after_switch, on_jiffies);
  // From here on time follows the counter to the nanosecond scale.
  ktime_t last = after_switch;
  // Steps of whole counts (3 counts are 10 ns).
  for (int i = 0; i < 300; i++) {
    host::advance_ns(3333330);
    const ktime_t now = ktime_get();
    EXPECT_GT(now, last);
    last = now;
  }
  EXPECT_NEAR(static_cast<double>(last - after_switch), 300 * 3333330.0, 300.0);
}

TEST_F(TimekeepingTest, LongDelaysAccumulateAndTheCounterMayWrap) {
  host::boot_timekeeping(true);
  const ktime_t t0 = ktime_get();
  const ktime_t raw0 = ktime_get_raw();
  // 20 s at 300 MHz is more than the 32-bit counter's 14.3 s span, so it is
  // accumulated in two steps, the second after the counter wrapped.
  host::advance_ns(10000000000ULL);
  host::advance_ns(10000000000ULL);
  const ktime_t t1 = ktime_get();
  EXPECT_NEAR(static_cast<double>(t1 - t0), 2e10, 1000.0);
  EXPECT_NEAR(static_cast<double>(ktime_get_raw() - raw0), 2e10, 1000.0);
  timespec64 raw;
  getrawmonotonic64(&raw);
  EXPECT_EQ(raw.tv_sec * NSEC_PER_SEC + raw.tv_nsec, ktime_get_raw());
  // The coarse seconds are those of the last tick: the rounding of mult
  // leaves them a few nanoseconds short of 20 s.
  EXPECT_EQ(ktime_get_seconds(), (t1 - 1000) / NSEC_PER_SEC);
  EXPECT_EQ(ktime_get_real_seconds(), (t1 - 1000) / NSEC_PER_SEC);
  EXPECT_NEAR(static_cast<double>(ktime_get_mono_fast_ns()), static_cast<double>(t1), 1.0);
  // The nominal NTP tick never changes the multiplier.
  EXPECT_EQ(timekeeper_live()->tkr_mono.mult, host::test_clocksource.mult);
}

TEST_F(TimekeepingTest, LessThanAnIntervalPublishesNothing) {
  host::boot_timekeeping(true);
  host::advance_ns(50000000);
  timekeeper before;
  memcpy(&before, timekeeper_live(), sizeof(before));
  host::test_counter += 1000;  // far less than one tick
  update_wall_time();
  EXPECT_EQ(memcmp(&before, timekeeper_live(), sizeof(before)), 0);
}

// Each accumulation leaves the shadow equal to the live timekeeper, so the
// next one starts from what readers saw: regular ticks, a backlog taken in
// doubling chunks, and ticks after the clock was set.
TEST_F(TimekeepingTest, EachAccumulationLeavesTheShadowEqualToTheLive) {
  host::boot_timekeeping(true);
  const auto same = [] { return memcmp(timekeeper_live(), timekeeper_shadow(), sizeof(timekeeper)) == 0; };
  for (int i = 0; i < 1000; i++) {
    host::advance_ns(10000000);
    ASSERT_TRUE(same()) << "tick " << i;
  }
  host::advance_ns(3000000000ULL);
  EXPECT_TRUE(same());
  timespec64 ts = {1700000000, 0};
  ASSERT_EQ(do_settimeofday64(&ts), 0);
  for (int i = 0; i < 200; i++) {
    host::advance_ns(10000000);
    ASSERT_TRUE(same()) << "tick " << i << " after setting the clock";
  }
  EXPECT_NEAR(static_cast<double>(ktime_get_real()), 1700000002e9, 1e7);
}

// The fast readers read the counter through the copies each update publishes:
// they agree with ktime_get and ktime_get_raw after every tick, before and
// after the switch from the jiffies clock to the counter (a new clock, mask
// and shift), and after the clock was set.
TEST_F(TimekeepingTest, FastReadersFollowEveryTickAndTheClockSwitch) {
  host::boot_timekeeping(false);
  const auto agree = [] {
    return ktime_get_mono_fast_ns() == static_cast<u64>(ktime_get()) &&
           ktime_get_raw_fast_ns() == static_cast<u64>(ktime_get_raw());
  };
  for (int i = 0; i < 5; i++) {
    host::advance_ns(10000000);
    ASSERT_TRUE(agree()) << "jiffies tick " << i;
  }
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  ASSERT_EQ(timekeeper_live()->tkr_mono.clock, &host::test_clocksource);
  EXPECT_TRUE(agree());
  for (int i = 0; i < 250; i++) {
    host::advance_ns(3999999);  // between ticks as well as on them
    ASSERT_TRUE(agree()) << "counter step " << i;
  }
  timespec64 ts = {1700000000, 0};
  ASSERT_EQ(do_settimeofday64(&ts), 0);
  host::advance_ns(20000000);
  EXPECT_TRUE(agree());
}

TEST_F(TimekeepingTest, SettingTheClock) {
  host::boot_timekeeping(true);
  host::advance_ns(5000000000ULL);
  const ktime_t mono = ktime_get();

  timespec64 bad = {100, 1000000000};
  EXPECT_EQ(do_settimeofday64(&bad), -EINVAL);
  bad = {-1, 0};
  EXPECT_EQ(do_settimeofday64(&bad), -EINVAL);
  // Before the time of boot (5 s ago in wall time): refused.
  timespec64 early = {1, 0};
  EXPECT_EQ(do_settimeofday64(&early), -EINVAL);
  EXPECT_NEAR(static_cast<double>(ktime_get_real()), static_cast<double>(mono), 1000.0);

  timespec64 ts = {1700000000, 250000000};
  const unsigned int seq = timekeeper_live()->clock_was_set_seq;
  EXPECT_EQ(do_settimeofday64(&ts), 0);
  EXPECT_GT(timekeeper_live()->clock_was_set_seq, seq);
  EXPECT_NEAR(static_cast<double>(ktime_get_real()), 1700000000.25e9, 1000.0);
  EXPECT_NEAR(static_cast<double>(ktime_get()), static_cast<double>(mono), 1000.0);  // monotonic untouched
  EXPECT_EQ(get_seconds(), 1700000000u);

  // -1.5 s is given as -2 s + 0.5 s.
  const timespec back = {-2, 500000000};
  EXPECT_EQ(timekeeping_inject_offset(&back), 0);
  EXPECT_NEAR(static_cast<double>(ktime_get_real()), 1699999998.75e9, 1000.0);
  const timespec invalid = {0, 1000000000};
  EXPECT_EQ(timekeeping_inject_offset(&invalid), -EINVAL);

  timespec64 boot;
  getboottime64(&boot);
  EXPECT_EQ(boot.tv_sec, 1699999993);

  unsigned int cwsseq = 0;
  ktime_t real = 0, bootoff = -1, tai = -1;
  const ktime_t now = ktime_get_update_offsets_now(&cwsseq, &real, &bootoff, &tai);
  EXPECT_EQ(cwsseq, timekeeper_live()->clock_was_set_seq);
  EXPECT_NEAR(static_cast<double>(now + real), static_cast<double>(ktime_get_real()), 1000.0);
  EXPECT_EQ(bootoff, 0);
  EXPECT_EQ(tai, real);
}

TEST_F(TimekeepingTest, SelectionOptionsAndSysfs) {
  char override_jiffies[] = "jiffies";
  EXPECT_EQ(boot_override_clocksource(override_jiffies), 1);
  host::boot_timekeeping(true);
  // The named source wins over the better one.
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, clocksource_default_clock());
  char buf[4096];
  ASSERT_EQ(sysfs_show_current_clocksources(buf), 8);
  EXPECT_STREQ(buf, "jiffies\n");
  ASSERT_GT(sysfs_show_available_clocksources(buf), 0);
  EXPECT_STREQ(buf, "testctr jiffies \n");

  EXPECT_EQ(sysfs_override_clocksource("testctr\n", 8), 8);
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, &host::test_clocksource);
  EXPECT_EQ(sysfs_override_clocksource("0123456789012345678901234567890\n", 32), -EINVAL);
  EXPECT_EQ(sysfs_override_clocksource("", 0), -EINVAL);

  // Unbinding the current source falls back to jiffies; jiffies alone cannot go.
  EXPECT_EQ(sysfs_unbind_clocksource("nosuch", 6), -ENODEV);
  EXPECT_EQ(sysfs_unbind_clocksource("testctr\n", 8), 8);
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, clocksource_default_clock());
  EXPECT_EQ(sysfs_unbind_clocksource("jiffies", 7), -EBUSY);
  EXPECT_EQ(clocksource_unregister(&host::test_clocksource), 0);  // not registered any more

  // "clock=" is the deprecated spelling.
  host::reset_printk();
  char pmtmr[] = "pmtmr";
  EXPECT_EQ(boot_override_clock(pmtmr), 1);
  EXPECT_STREQ(host::printk_messages.text, KERN_WARNING "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
}

TEST_F(TimekeepingTest, AnOverrideThatNeverRegistersLeavesTheBest) {
  char name[] = "hpet";
  EXPECT_EQ(boot_override_clocksource(name), 1);
  host::boot_timekeeping(true);
  EXPECT_EQ(timekeeper_live()->tkr_mono.clock, &host::test_clocksource);
}

u64 read_test_counter() { return static_cast<u32>(host::test_counter); }

TEST_F(TimekeepingTest, SchedClockFollowsTheCounterAndFreezesWhileSuspended) {
  host::boot_timekeeping(true);
  EXPECT_EQ(sched_clock(), 0u);  // ticks since boot: none yet
  {
    irq_save_guard guard;
    sched_clock_register(read_test_counter, 32, host::test_counter_hz);
  }
  hrtimers_init();
  sched_clock_postinit();  // the wrap timer
  EXPECT_TRUE(strstr(host::printk_messages.text,
                     KERN_INFO "sched_clock: 32 bits at 300MHz, resolution 3ns, wraps every ") != nullptr);
  const u64 t0 = sched_clock();
  host::test_counter += 300000000;  // one second
  EXPECT_NEAR(static_cast<double>(sched_clock() - t0), 1e9, 100.0);  // mult/shift made for an hour
  // A slower clock registered later is ignored.
  {
    irq_save_guard guard;
    sched_clock_register(read_test_counter, 32, 1000);
  }
  EXPECT_NEAR(static_cast<double>(sched_clock() - t0), 1e9, 100.0);  // mult/shift made for an hour

  (void)sched_clock_suspend();
  const u64 frozen = sched_clock();
  host::test_counter += 300000000;
  EXPECT_EQ(sched_clock(), frozen);
  sched_clock_resume();
  host::test_counter += 3000;
  EXPECT_NEAR(static_cast<double>(sched_clock() - frozen), 10000.0, 10.0);
}

}  // namespace
}  // namespace zavik
