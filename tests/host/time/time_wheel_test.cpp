// The timer wheel: bucket placement and its rounding rules, arming and
// cancelling, expiry never early and at most one granularity late, the
// rounding helpers and the sleeps built on the wheel.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <host/printk.h>
#include <host/services.h>
#include <zavik/preempt.h>
#include <zavik/jiffies.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/timer.h>

#include "../../../kernel/time/timer_wheel.h"
#include "time_host.h"

namespace zavik {
namespace {

class WheelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_jiffies(start);
    // The tick also runs the hrtimer queues, which read the clock.
    host::boot_timekeeping(false);
    // A fresh wheel: earlier tests of the same run may have left stack timers queued.
    *timer_wheel_base() = {};
    init_timers();
    fired.clear();
    host::softirqs_pending = 0;
  }
  static void set_jiffies(u32 j) {
    jiffies = j;
    jiffies_64 = j;
  }
  // One tick: jiffies moves on and the timer softirq runs.
  static void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      set_jiffies(static_cast<u32>(jiffies) + 1);
      run_local_timers();
      host::run_softirqs();
    }
  }
  static void record(unsigned long data) { fired.push_back({static_cast<u32>(data), static_cast<u32>(jiffies)}); }

  struct firing {
    u32 data;
    u32 at;
  };
  static inline std::vector<firing> fired;
  // Close to the 32-bit wrap, as at boot, so wrap-around is exercised.
  static constexpr u32 start = 0xffffff00u;
};

TEST_F(WheelTest, BucketIndexFollowsTheLevelRules) {
  const u32 clk = 1000;
  struct {
    u32 delta;
    unsigned int idx;
  } cases[] = {
      // Level 0 takes the bucket of expires + 1: processed at or after expires.
      {0, (clk + 1) % 64},
      {1, (clk + 2) % 64},
      {62, (clk + 63) % 64},
      // 63 ticks away is level 1, 8-tick buckets.
      {63, 64 + ((clk + 63 + 8) >> 3) % 64},
      {503, 64 + ((clk + 503 + 8) >> 3) % 64},
      {504, 128 + ((clk + 504 + 64) >> 6) % 64},
      {4032, 192 + ((clk + 4032 + 512) >> 9) % 64},
      {16515071, 384 + ((clk + 16515071 + 262144) >> 18) % 64},
      {16515072, 448 + ((clk + 16515072 + 0x200000) >> 21) % 64},
      {0x7dfffff, 448 + ((clk + 0x7dfffff + 0x200000) >> 21) % 64},
      // From the cut-off on, placed as if it expired at clk + 0x7c00000.
      {0x7e00000, 448 + ((clk + 0x7c00000 + 0x200000) >> 21) % 64},
      {0x40000000, 448 + ((clk + 0x7c00000 + 0x200000) >> 21) % 64},
      // Already expired: the current bucket.
      {static_cast<u32>(-1), clk % 64},
      {static_cast<u32>(-1000000), clk % 64},
  };
  for (const auto &c : cases)
    EXPECT_EQ(calc_wheel_index(clk + c.delta, clk), c.idx) << "delta " << c.delta;
}

// The rule as stated (the first level whose bound exceeds the distance),
// against the index the wheel computes, at every level's edges and at
// random distances and clocks.
TEST_F(WheelTest, BucketIndexMatchesTheRuleAtEveryDistance) {
  auto rule = [](u32 expires, u32 clk) -> unsigned int {
    const u32 delta = expires - clk;
    for (unsigned int level = 0; level < 7; level++)
      if (delta < (63u << (3 * level)))
        return level * 64 + (((expires + (1u << (3 * level))) >> (3 * level)) & 63);
    if (static_cast<s32>(delta) < 0)
      return clk & 63;
    if (delta >= 0x7e00000)
      expires = clk + 0x7c00000;
    return 448 + (((expires + 0x200000) >> 21) & 63);
  };
  std::vector<u32> deltas;
  for (u32 d = 0; d < 5000; d++)
    deltas.push_back(d);
  for (unsigned int level = 0; level < 8; level++)
    for (int k = -2; k <= 1; k++)
      deltas.push_back((63u << (3 * level)) + static_cast<u32>(k));
  std::mt19937 rng(124);
  for (int i = 0; i < 20000; i++)
    deltas.push_back(static_cast<u32>(rng()) >> (rng() % 32));
  for (u32 clk : {0u, 1000u, start, 0x7fffffc0u})
    for (u32 d : deltas)
      ASSERT_EQ(calc_wheel_index(clk + d, clk), rule(clk + d, clk)) << "clk " << clk << " delta " << d;
}

TEST_F(WheelTest, ExpiryEqualToTheClockFiresOneTickLate) {
  timer_list t;
  setup_timer(&t, record, 1);
  EXPECT_EQ(mod_timer(&t, start), 0);
  // The softirq of the current tick does not run it.
  run_local_timers();
  host::run_softirqs();
  EXPECT_TRUE(fired.empty());
  tick();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, start + 1);
  EXPECT_FALSE(timer_pending(&t));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.entry.next), 0x200u);
}

TEST_F(WheelTest, PastExpiryRunsAtTheNextRun) {
  timer_list t;
  setup_timer(&t, record, 1);
  tick(5);
  (void)mod_timer(&t, start);  // five ticks in the past
  tick();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].at, start + 6);
}

// A callback that leaves the nesting word raised is reported, and the word
// is put back for the rest of the run.
TEST_F(WheelTest, CallbackPreemptLeakIsPutBack) {
  timer_list t;
  setup_timer(&t, [](unsigned long) { preempt_count_add(1); }, 0);
  (void)mod_timer(&t, start + 1);
  const u32 before = preempt_count();
  tick();
  EXPECT_EQ(preempt_count(), before);
}

TEST_F(WheelTest, FarExpiriesAreCappedButKeepTheirExpiry) {
  timer_list t;
  setup_timer(&t, record, 1);
  const u32 far = start + 0x10000000;
  (void)mod_timer(&t, far);
  EXPECT_EQ(t.expires, far);
  EXPECT_EQ(t.flags >> 22, calc_wheel_index(start + 0x7c00000, start));
}

TEST_F(WheelTest, ModTimerFastPathsAndPendingOnly) {
  timer_list t;
  setup_timer(&t, record, 1);
  EXPECT_EQ(mod_timer_pending(&t, start + 10), 0);
  EXPECT_FALSE(timer_pending(&t));

  EXPECT_EQ(mod_timer(&t, start + 200), 0);
  hlist_node **pprev = t.entry.pprev;
  // Same expiry: nothing changes.
  EXPECT_EQ(mod_timer(&t, start + 200), 1);
  // 200 and 201 share an 8-tick bucket: only the expiry moves, the link stays.
  ASSERT_EQ(calc_wheel_index(start + 200, start), calc_wheel_index(start + 201, start));
  EXPECT_EQ(mod_timer(&t, start + 201), 1);
  EXPECT_EQ(t.expires, start + 201);
  EXPECT_EQ(t.entry.pprev, pprev);
  // Another bucket: relinked.
  EXPECT_EQ(mod_timer_pending(&t, start + 5), 1);
  EXPECT_EQ(t.flags >> 22, (start + 6) % 64);

  EXPECT_EQ(del_timer(&t), 1);
  EXPECT_EQ(del_timer(&t), 0);
  tick(300);
  EXPECT_TRUE(fired.empty());
}

TEST_F(WheelTest, DeletingOneOfABucketKeepsTheOthers) {
  timer_list a, b;
  setup_timer(&a, record, 1);
  setup_timer(&b, record, 2);
  (void)mod_timer(&a, start + 3);
  (void)mod_timer(&b, start + 3);
  EXPECT_EQ(del_timer(&b), 1);
  tick(4);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].data, 1u);
  EXPECT_EQ(timer_wheel_base()->pending_map[0] | timer_wheel_base()->pending_map[1], 0u);
}

TEST_F(WheelTest, FlagsKeepTheirBitsAndTheBucket) {
  timer_list t;
  setup_timer(&t, record, 1, TIMER_DEFERRABLE | TIMER_IRQSAFE);
  (void)mod_timer(&t, start + 2000);
  EXPECT_EQ(t.flags & ~TIMER_ARRAYMASK, TIMER_DEFERRABLE | TIMER_IRQSAFE);
  EXPECT_EQ(t.flags >> 22, calc_wheel_index(start + 2000, start));
}

// Random timers across all levels: each fires at or after its expiry and at
// most one granularity of the level it was armed in later.
TEST_F(WheelTest, NeverEarlyAtMostOneGranularityLate) {
  std::mt19937 rng(17);
  constexpr int N = 400;
  std::vector<timer_list> timers(N);
  std::vector<u32> expires(N), slack(N);
  for (int i = 0; i < N; i++) {
    const u32 delta = rng() % 40000;
    expires[i] = start + delta;
    const unsigned int level = calc_wheel_index(expires[i], start) / 64;
    slack[i] = 1u << (3 * level);
    setup_timer(&timers[i], record, static_cast<u32>(i));
    (void)mod_timer(&timers[i], expires[i]);
  }
  // A softirq that starts late catches every missed tick up.
  for (int t = 0; t < 45000; t += 1 + (t % 7 == 0 ? 5 : 0)) {
    const u32 step = 1 + (t % 7 == 0 ? 5 : 0);
    set_jiffies(static_cast<u32>(jiffies) + step);
    run_local_timers();
    host::run_softirqs();
  }
  ASSERT_EQ(fired.size(), static_cast<size_t>(N));
  std::vector<bool> seen(N);
  for (const auto &f : fired) {
    ASSERT_FALSE(seen[f.data]);
    seen[f.data] = true;
    // Late catch-up adds at most the tick steps of 6.
    EXPECT_GE(static_cast<s32>(f.at - expires[f.data]), 0) << f.data;
    EXPECT_LE(static_cast<s32>(f.at - expires[f.data]), static_cast<s32>(slack[f.data] + 6)) << f.data;
  }
}

TEST_F(WheelTest, LateRunFiresBucketsInClockOrder) {
  timer_list a, b, c;
  setup_timer(&a, record, 3);
  setup_timer(&b, record, 1);
  setup_timer(&c, record, 2);
  (void)mod_timer(&a, start + 9);
  (void)mod_timer(&b, start + 2);
  (void)mod_timer(&c, start + 5);
  set_jiffies(start + 20);
  run_local_timers();
  host::run_softirqs();
  ASSERT_EQ(fired.size(), 3u);
  EXPECT_EQ(fired[0].data, 1u);
  EXPECT_EQ(fired[1].data, 2u);
  EXPECT_EQ(fired[2].data, 3u);
  EXPECT_EQ(timer_wheel_base()->clk, start + 21);
}

timer_list rearmed;
int rearm_runs;
void rearm_self(unsigned long) {
  EXPECT_EQ(try_to_del_timer_sync(&rearmed), -1);  // its own callback is running
  if (++rearm_runs < 3)
    (void)mod_timer(&rearmed, jiffies);
}

TEST_F(WheelTest, CallbackMayRearmItself) {
  rearm_runs = 0;
  setup_timer(&rearmed, rearm_self, 0);
  (void)mod_timer(&rearmed, start + 1);
  tick(2);
  // Re-armed for jiffies (already processed): once per following tick.
  EXPECT_EQ(rearm_runs, 1);
  tick();
  EXPECT_EQ(rearm_runs, 2);
  tick(5);
  EXPECT_EQ(rearm_runs, 3);
  EXPECT_FALSE(timer_pending(&rearmed));
}

TEST_F(WheelTest, ArmingWithoutFunctionOrTwiceIsFatal) {
  timer_list t;
  init_timer(&t);
  t.function = nullptr;
  EXPECT_DEATH((void)mod_timer(&t, start + 1), "");
  setup_timer(&t, record, 0);
  t.expires = start + 1;
  add_timer(&t);
  EXPECT_DEATH(add_timer(&t), "");
}

TEST_F(WheelTest, RoundingToWholeSeconds) {
  set_jiffies(1000);
  EXPECT_EQ(round_jiffies(1224), 1200u);  // 24 ticks past: down
  EXPECT_EQ(round_jiffies(1225), 1300u);  // 25 past: up
  EXPECT_EQ(round_jiffies(1010), 1010u);  // 1000 is not in the future: unchanged
  EXPECT_EQ(round_jiffies_up(1201), 1300u);
  EXPECT_EQ(round_jiffies_up(1200), 1300u);
  EXPECT_EQ(round_jiffies_relative(224), 200u);
  EXPECT_EQ(round_jiffies_up_relative(1), 100u);
  // Processor 1 skews by 3 ticks.
  EXPECT_EQ(__round_jiffies(1221, 1), 1197u);
  EXPECT_EQ(__round_jiffies(1222, 1), 1297u);
}

TEST_F(WheelTest, ScheduleTimeoutSleepsOnATimer) {
  host::schedule_calls = 0;
  host::schedule_hook = [] {
    while (current->state != TASK_RUNNING)
      tick();
  };
  set_current_state(TASK_UNINTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(7), 0);
  EXPECT_EQ(static_cast<u32>(jiffies), start + 8);  // armed for the current tick + 7

  // msleep(0) still sleeps; msleep(250) takes at least 25 ticks.
  u32 before = static_cast<u32>(jiffies);
  msleep(0);
  EXPECT_GE(static_cast<u32>(jiffies) - before, 1u);
  before = static_cast<u32>(jiffies);
  msleep(250);
  EXPECT_GE(static_cast<u32>(jiffies) - before, 25u);

  EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
  host::schedule_hook = nullptr;
}

// A sleeper woken before its time-out gets the ticks left, and its stack
// timer leaves the wheel: no bucket is marked as holding it.
TEST_F(WheelTest, ScheduleTimeoutWokenEarlyLeavesNoTimer) {
  host::schedule_hook = [] {
    tick(3);
    current->state = TASK_RUNNING;
  };
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(6000), 5997);
  host::schedule_hook = nullptr;
  for (u32 word : timer_wheel_base()->pending_map)
    EXPECT_EQ(word, 0u);
  for (const hlist_head &bucket : timer_wheel_base()->vectors)
    EXPECT_EQ(bucket.first, nullptr);
}

TEST_F(WheelTest, NegativeTimeoutIsRefusedWithoutSleeping) {
  host::reset_printk();
  host::schedule_calls = 0;
  set_current_state(TASK_INTERRUPTIBLE);
  EXPECT_EQ(schedule_timeout(-5), 0);
  EXPECT_EQ(host::schedule_calls, 0);
  EXPECT_EQ(current->state, TASK_RUNNING);
  EXPECT_STREQ(host::printk_messages.text, KERN_ERR "schedule_timeout: wrong timeout value fffffffb\n");
}

}  // namespace
}  // namespace zavik
