// Catching up periodic timers: the alarm's forward by whole intervals and
// the CPU timer's forward by doubling; and the alarm queue kept in step
// with the high-resolution timer.
#include <gtest/gtest.h>

#include <zavik/alarmtimer.h>
#include <zavik/hrtimer.h>
#include <zavik/posix-timers.h>
#include <zavik/timekeeping.h>

#include "time_host.h"

namespace zavik {
namespace {

TEST(AlarmForward, MovesTheExpiryStrictlyPastNow) {
  constexpr ktime_t I = 1000, E = 50000;
  struct {
    ktime_t now;
    u64 overruns;
    ktime_t expiry;
  } cases[] = {
      {E - 1, 0, E},                // not yet due: unchanged
      {E, 1, E + I},                // due now
      {E + I - 1, 1, E + I},
      {E + 3 * I, 4, E + 4 * I},    // the quotient 3 lands on now: one more
      {E + 3 * I + 1, 4, E + 4 * I},
      {E + 10 * I - 1, 10, E + 10 * I},
  };
  for (const auto &c : cases) {
    alarm a = {};
    a.node.expires = E;
    EXPECT_EQ(alarm_forward(&a, c.now, I), c.overruns) << c.now - E;
    EXPECT_EQ(a.node.expires, c.expiry) << c.now - E;
  }
  alarm a = {};
  a.node.expires = KTIME_MAX - 10;
  EXPECT_EQ(alarm_forward(&a, KTIME_MAX - 5, 100), 1u);
  EXPECT_EQ(a.node.expires, KTIME_MAX);  // saturates
}

TEST(BumpCpuTimer, AddsEveryPeriodSkipped) {
  constexpr u64 I = 7000, E = 1000000;
  struct {
    u64 now;
    s64 overrun;
  } cases[] = {
      {E - 1, 0},          // not due: nothing
      {E, 1},              // due now: one period
      {E + 9 * I, 10},     // 9 periods late
      {E + 10 * I - 1, 10},
      {E + 10 * I, 11},    // exactly 10
      {E + 1000 * I + 3, 1001},
  };
  for (const auto &c : cases) {
    k_itimer t = {};
    t.it.cpu.cpu_expires = E;
    t.it.cpu.cpu_incr = I;
    bump_cpu_timer(&t, c.now);
    EXPECT_EQ(t.overrun, c.overrun) << c.now - E;
    if (c.overrun) {
      EXPECT_GT(t.it.cpu.cpu_expires, c.now);
      EXPECT_EQ(t.it.cpu.cpu_expires, E + static_cast<u64>(c.overrun) * I);
    }
  }
  k_itimer one_shot = {};
  one_shot.it.cpu.cpu_expires = E;
  bump_cpu_timer(&one_shot, E + 5 * I);
  EXPECT_EQ(one_shot.overrun, 0);
  EXPECT_EQ(one_shot.it.cpu.cpu_expires, E);
}

int fired;
alarmtimer_restart count_and_stop(alarm *, ktime_t) {
  fired++;
  return ALARMTIMER_NORESTART;
}

TEST(Alarm, QueueFollowsTheTimer) {
  host::boot_timekeeping(true);
  host::advance_ns(20000000);
  alarm a, b;
  alarm_init(&a, ALARM_BOOTTIME, count_and_stop);
  alarm_init(&b, ALARM_BOOTTIME, count_and_stop);
  EXPECT_EQ(alarm_try_to_cancel(&a), 0);  // inactive
  EXPECT_EQ(a.state, ALARMTIMER_STATE_INACTIVE);
  alarm_start_relative(&a, KTIME_MAX - 1);
  EXPECT_EQ(a.node.expires, KTIME_MAX);  // saturated
  alarm_start_relative(&a, 5000000);
  alarm_start_relative(&b, 2000000);
  EXPECT_EQ(a.state, ALARMTIMER_STATE_ENQUEUED);
  EXPECT_TRUE(hrtimer_is_queued(&a.timer));
  const ktime_t left = alarm_expires_remaining(&a);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 5000000);
  // Restarting moves it: cancelling once empties the queue of it.
  alarm_restart(&a);
  EXPECT_EQ(alarm_cancel(&a), 1);
  EXPECT_EQ(a.state, ALARMTIMER_STATE_INACTIVE);
  EXPECT_FALSE(hrtimer_is_queued(&a.timer));
  EXPECT_EQ(alarm_cancel(&a), 0);
  EXPECT_EQ(alarm_cancel(&b), 1);
  EXPECT_EQ(fired, 0);
}

}  // namespace
}  // namespace zavik
