// Clock events, the tick and high-resolution timers over a fake one-shot
// device on the test counter: the periodic tick, the switch to
// high-resolution mode, programming with the minimum-delta fallback, hrtimer
// queues, forwarding and the hang detection of the interrupt. The tick
// device and the hrtimer mode are global: ctest runs each case in its own
// process.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <zavik/restart_block.h>
#include <zavik/clockchips.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/tick.h>
#include <zavik/timekeeping.h>
#include <zavik/timer.h>

#include "time_host.h"

namespace zavik {
namespace {

// The device counts with the test counter (300 MHz): an event is due when
// the counter reaches `target`.
struct fake_device {
  clock_event_device dev;
  u64 target;
  bool armed;
  int programs;
  int fail_next;  // set_next_event calls to fail with -ETIME
};
fake_device fake;

int fake_next_event(unsigned long delta, clock_event_device *) {
  fake.programs++;
  if (fake.fail_next) {
    fake.fail_next--;
    return -ETIME;
  }
  fake.target = host::test_counter + delta;
  fake.armed = true;
  return 0;
}

class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_printk();
    host::test_counter = 1000;
    jiffies = INITIAL_JIFFIES;
    jiffies_64 = INITIAL_JIFFIES;
    fake = {};
    fake.dev.name = "fake";
    fake.dev.features = CLOCK_EVT_FEAT_ONESHOT;
    fake.dev.rating = 300;
    fake.dev.cpumask = 1;
    fake.dev.set_next_event = fake_next_event;
    host::boot_timekeeping(false);
    hrtimers_init();
    init_timers();
  }
  static void register_device() {
    clockevents_config_and_register(&fake.dev, host::test_counter_hz, 0x300, 0x7fffffff);
  }
  // Runs the counter to the programmed event and delivers the interrupt,
  // 100 ns after the match as interrupt entry takes its time.
  static void fire() {
    ASSERT_TRUE(fake.armed);
    fake.armed = false;
    host::test_counter = fake.target + 30;
    fake.dev.event_handler(&fake.dev);
    host::run_softirqs();
  }
  static void counter_to_ns(u64 ns) { host::test_counter = 1000 + ns * 3 / 10; }
};

TEST_F(TickTest, PeriodicTickOnAOneShotDevice) {
  register_device();
  tick_device *td = tick_get_device(0);
  ASSERT_EQ(td->evtdev, &fake.dev);
  EXPECT_EQ(td->mode, TICKDEV_MODE_PERIODIC);
  EXPECT_TRUE(clockevent_state_oneshot(&fake.dev));
  EXPECT_EQ(tick_period, 10000000);
  EXPECT_NEAR(static_cast<double>(fake.dev.min_delta_ns), 2560, 2);
  // 100 ticks: jiffies moves by one each, the device is re-programmed each time.
  for (int i = 0; i < 100; i++)
    fire();
  EXPECT_EQ(static_cast<u32>(jiffies), static_cast<u32>(INITIAL_JIFFIES + 100));
  EXPECT_EQ(fake.programs, 101);
  char buf[64];
  ASSERT_EQ(sysfs_show_current_tick_dev(buf), 5);
  EXPECT_STREQ(buf, "fake\n");
  // The only tick device cannot be unbound.
  EXPECT_EQ(sysfs_unbind_tick_dev("fake\n", 5), -EBUSY);
  EXPECT_EQ(sysfs_unbind_tick_dev("other", 5), -ENODEV);
}

TEST_F(TickTest, ALostPeriodIsCaughtUpOnlyWithAHighResolutionClock) {
  // Stay in periodic mode once the counter clock arrives.
  char off[] = "off";
  EXPECT_EQ(setup_hrtimer_hres(off), 1);
  register_device();
  fire();
  const u32 j0 = static_cast<u32>(jiffies);
  // The re-programming finds the next period passed: on the jiffies clock
  // the tick is not run again.
  fake.fail_next = 1;
  fire();
  EXPECT_EQ(static_cast<u32>(jiffies), j0 + 1);

  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  ASSERT_TRUE(timekeeping_valid_for_hres());
  fake.fail_next = 1;
  fire();
  EXPECT_EQ(static_cast<u32>(jiffies), j0 + 3);
}

TEST_F(TickTest, ProgrammingInThePastAndTheMinimumDelta) {
  register_device();
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  host::advance_ns(50 * NSEC_PER_MSEC);
  const ktime_t now = ktime_get();
  EXPECT_EQ(clockevents_program_event(&fake.dev, now - 1, false), -ETIME);
  const unsigned long retries = fake.dev.retries;
  EXPECT_EQ(clockevents_program_event(&fake.dev, now - 1, true), 0);
  EXPECT_EQ(fake.dev.retries, retries + 1);
  // The minimum delta back in counts (rounded down by at most one).
  EXPECT_NEAR(static_cast<double>(fake.target - host::test_counter), 0x300, 1);
  EXPECT_EQ(clockevents_program_event(&fake.dev, -5, true), -ETIME);
}

TEST_F(TickTest, SwitchToHighResolutionAndATimerOnTime) {
  register_device();
  fire();
  // The check-clocks bit set by the registration is consumed while the
  // clock is still jiffies: no switch.
  EXPECT_FALSE(hrtimer_bases.hres_active);
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  const ktime_t before = ktime_get();
  fire();
  ASSERT_TRUE(hrtimer_bases.hres_active);
  EXPECT_EQ(hrtimer_resolution, 1u);
  EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
  EXPECT_EQ(fake.dev.event_handler, hrtimer_interrupt);
  EXPECT_GE(ktime_get(), before);

  // The emulated tick keeps jiffies going at 100 Hz.
  const u32 j0 = static_cast<u32>(jiffies);
  for (int i = 0; i < 50; i++)
    fire();
  EXPECT_EQ(static_cast<u32>(jiffies), j0 + 50);

  // A 10 ms timer programs the device for itself and fires on time.
  static hrtimer t;
  static ktime_t fired_at;
  fired_at = 0;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  t.function = [](hrtimer *) {
    fired_at = ktime_get();
    return HRTIMER_NORESTART;
  };
  host::test_counter += 3 * 1000;  // 10 us into the tick period
  const ktime_t start = ktime_get();
  hrtimer_start(&t, 10 * NSEC_PER_MSEC, HRTIMER_MODE_REL);
  while (!fired_at)
    fire();
  EXPECT_GE(fired_at, start + 10 * NSEC_PER_MSEC);
  EXPECT_LT(fired_at, start + 10 * NSEC_PER_MSEC + 1000);
}

TEST_F(TickTest, TicksHeldOffAreCaughtUpAndTheGridKept) {
  register_device();
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  fire();
  ASSERT_TRUE(hrtimer_bases.hres_active);
  fire();
  const u32 j0 = static_cast<u32>(jiffies);
  const u64 target = fake.target;
  // Interrupts held off for 35 ms: three ticks at once, then back on the grid.
  host::test_counter = target + 25 * NSEC_PER_MSEC * 3 / 10;
  fake.armed = false;
  fake.dev.event_handler(&fake.dev);
  EXPECT_EQ(static_cast<u32>(jiffies), j0 + 3);
  EXPECT_EQ((fake.target - target) % 3000000, 0u);
}

TEST_F(TickTest, HangDetectionDelaysTheNextEvent) {
  register_device();
  (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
  fire();
  ASSERT_TRUE(hrtimer_bases.hres_active);
  host::reset_printk();
  // Every programming finds its expiry passed: three passes, then the hang path.
  fake.fail_next = 3;
  host::test_counter = fake.target + 30;
  fake.armed = false;
  fake.dev.event_handler(&fake.dev);
  EXPECT_EQ(hrtimer_bases.nr_hangs, 1u);
  EXPECT_EQ(hrtimer_bases.nr_retries, 3u);
  EXPECT_TRUE(hrtimer_bases.hang_detected);
  EXPECT_TRUE(fake.armed);
  EXPECT_TRUE(strstr(host::printk_messages.text, KERN_WARNING "hrtimer: interrupt took ") != nullptr);
  // The next pass that programs fine clears it.
  fire();
  EXPECT_FALSE(hrtimer_bases.hang_detected);
}

// ---- hrtimer queue rules without a device (low-resolution mode) ----

std::vector<int> order;
hrtimer_restart note(hrtimer *t) {
  order.push_back(static_cast<int>(hrtimer_get_softexpires(t) / NSEC_PER_MSEC));
  return HRTIMER_NORESTART;
}

TEST_F(TickTest, LowResolutionTimersRunFromTheTickInExpiryOrder) {
  order.clear();
  hrtimer a, b, c;
  for (hrtimer *t : {&a, &b, &c}) {
    hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    t->function = note;
  }
  hrtimer_start(&a, 30 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
  hrtimer_start(&b, 10 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
  hrtimer_start(&c, 20 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
  EXPECT_EQ(hrtimer_try_to_cancel(&c), 1);
  EXPECT_EQ(hrtimer_try_to_cancel(&c), 0);
  hrtimer_start(&c, 20 * NSEC_PER_MSEC, HRTIMER_MODE_ABS);
  host::advance_ns(25 * NSEC_PER_MSEC);
  hrtimer_run_queues();
  EXPECT_EQ(order, (std::vector<int>{10, 20}));
  EXPECT_TRUE(hrtimer_active(&a));
  EXPECT_EQ(hrtimer_cancel(&a), 1);
  EXPECT_FALSE(hrtimer_active(&a));
}

TEST_F(TickTest, TimerSetUpRules) {
  hrtimer t;
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_REL);
  EXPECT_EQ(t.base->clockid, CLOCK_MONOTONIC);
  hrtimer_init(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
  EXPECT_EQ(t.base->clockid, CLOCK_REALTIME);
  host::reset_warnings();
  hrtimer_init(&t, 3, HRTIMER_MODE_ABS);
  EXPECT_EQ(t.base->clockid, CLOCK_MONOTONIC);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "Invalid clockid 3. Using MONOTONIC\n");
  EXPECT_STREQ(host::warnings.file, "kernel/time/hrtimer");
  EXPECT_EQ(host::warnings.line, 1098);

  t.function = note;
  hrtimer_start_range_ns(&t, KTIME_MAX - 1, 10, HRTIMER_MODE_ABS);
  EXPECT_EQ(hrtimer_get_expires(&t), KTIME_MAX);
  EXPECT_EQ(hrtimer_get_softexpires(&t), KTIME_MAX - 1);
  // Forwarding a queued timer is refused.
  EXPECT_EQ(hrtimer_forward(&t, KTIME_MAX, 1), 0u);
  EXPECT_EQ(host::warnings.line, 808);
  EXPECT_EQ(hrtimer_cancel(&t), 1);
}

TEST_F(TickTest, Forwarding) {
  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  const ktime_t iv = 20 * NSEC_PER_MSEC;
  hrtimer_set_expires(&t, 100 * NSEC_PER_MSEC);
  EXPECT_EQ(hrtimer_forward(&t, 99 * NSEC_PER_MSEC, iv), 0u);  // not yet expired
  EXPECT_EQ(hrtimer_forward(&t, 100 * NSEC_PER_MSEC, iv), 1u);
  EXPECT_EQ(hrtimer_get_expires(&t), 120 * NSEC_PER_MSEC);
  EXPECT_EQ(hrtimer_forward(&t, 120 * NSEC_PER_MSEC + 3 * iv + iv / 2, iv), 4u);
  EXPECT_EQ(hrtimer_get_expires(&t), 120 * NSEC_PER_MSEC + 4 * iv);
  // Exactly one interval past the expiry: two overruns, and the new expiry
  // lies ahead of now rather than on it.
  const ktime_t due = hrtimer_get_expires(&t);
  EXPECT_EQ(hrtimer_forward(&t, due + iv, iv), 2u);
  EXPECT_EQ(hrtimer_get_expires(&t), due + 2 * iv);
  // Below the resolution the interval is one tick in low-resolution mode.
  hrtimer_set_expires(&t, 0);
  EXPECT_EQ(hrtimer_forward(&t, 0, 1), 1u);
  EXPECT_EQ(hrtimer_get_expires(&t), static_cast<ktime_t>(TICK_NSEC));
}

hrtimer self;
int self_cancel;
hrtimer_restart cancel_self(hrtimer *t) {
  self_cancel = hrtimer_try_to_cancel(t);
  return HRTIMER_NORESTART;
}

TEST_F(TickTest, CancelFromItsOwnFunctionSaysRunning) {
  hrtimer_init(&self, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  self.function = cancel_self;
  hrtimer_start(&self, 1, HRTIMER_MODE_REL);
  host::advance_ns(TICK_NSEC);
  hrtimer_run_queues();
  EXPECT_EQ(self_cancel, -1);
  EXPECT_FALSE(hrtimer_active(&self));
}

TEST_F(TickTest, ScheduleHrtimeoutEdgeCases) {
  ktime_t zero = 0;
  current->state = TASK_INTERRUPTIBLE;
  EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
  EXPECT_EQ(current->state, TASK_RUNNING);
  host::schedule_hook = [] {};
  current->state = TASK_RUNNING;
  EXPECT_EQ(schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
  host::schedule_hook = nullptr;
}

}  // namespace
}  // namespace zavik

namespace zavik {
namespace {

// nanosleep in low-resolution mode: the sleeper's hrtimer runs from the tick,
// which the schedule hook drives until the task is woken or a signal comes.
class NanosleepTest : public TickTest {
 protected:
  static inline int ticks_left;  // ticks before a signal arrives (-1: none)
  static void run_ticks() {
    while (current->state != TASK_RUNNING) {
      if (ticks_left-- == 0) {
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return;
      }
      host::advance_ns(TICK_NSEC);
      update_process_times(0);
    }
  }
  void SetUp() override {
    TickTest::SetUp();
    (void)clocksource_register_hz(&host::test_clocksource, host::test_counter_hz);
    host::schedule_hook = run_ticks;
    ticks_left = -1;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
  }
  void TearDown() override { host::schedule_hook = nullptr; }
};

TEST_F(NanosleepTest, InvalidRequestsAndFaults) {
  struct {
    s32 sec, nsec;
  } bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}};
  for (const auto &b : bad) {
    timespec req = {b.sec, b.nsec};
    EXPECT_EQ(sys_nanosleep(&req, nullptr), -EINVAL) << b.sec << "." << b.nsec;
  }
  static timespec far;
  host::user_fault_from(&far);
  EXPECT_EQ(sys_nanosleep(&far, nullptr), -EFAULT);
  host::user_fault_from(nullptr);
}

TEST_F(NanosleepTest, SleepsAtLeastTheRequest) {
  timespec req = {0, 999999999};
  const ktime_t start = ktime_get();
  EXPECT_EQ(sys_nanosleep(&req, nullptr), 0);
  EXPECT_GE(ktime_get() - start, 999999999);
  EXPECT_LT(ktime_get() - start, 999999999 + 2 * TICK_NSEC);
}

TEST_F(NanosleepTest, ASignalReportsTheTimeLeftAndSetsUpTheRestart) {
  timespec req = {1, 0}, rem = {-1, -1};
  ticks_left = 40;  // 0.4 s in
  EXPECT_EQ(sys_nanosleep(&req, &rem), -ERESTART_RESTARTBLOCK);
  EXPECT_EQ(rem.tv_sec, 0);
  EXPECT_NEAR(rem.tv_nsec, 600000000, TICK_NSEC);
  restart_block *restart = current_restart_block();
  EXPECT_EQ(restart->fn, hrtimer_nanosleep_restart);
  EXPECT_EQ(restart->nanosleep.clockid, CLOCK_MONOTONIC);

  // Without a remain pointer the call restarts just the same.
  ticks_left = 10;
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  EXPECT_EQ(sys_nanosleep(&req, nullptr), -ERESTART_RESTARTBLOCK);
  // The restart sleeps until the original absolute expiry.
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  ticks_left = -1;
  const ktime_t expiry = static_cast<ktime_t>(restart->nanosleep.expires);
  EXPECT_EQ(restart->fn(restart), 0);
  EXPECT_GE(ktime_get(), expiry);
}

}  // namespace
}  // namespace zavik
