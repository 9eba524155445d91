// Message rate limits and the running estimators: flexible proportions,
// dynamic queue limits and the windowed min/max.
#include <zavik/dynamic_queue_limits.h>
#include <zavik/flex_proportions.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/ratelimit.h>
#include <zavik/win_minmax.h>

#include <host/printk.h>

#include <gtest/gtest.h>

using namespace zavik;

namespace {

class Ratelimit : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_printk();
    jiffies = 1000;
  }
  void TearDown() override { EXPECT_FALSE(irqs_disabled()); }
};

TEST_F(Ratelimit, BurstThenSuppressedReport) {
  DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  for (int i = 0; i < 10; i++) {
    jiffies = 1000 + i * 40;
    EXPECT_TRUE(___ratelimit(&rs, "caller")) << i;
  }
  jiffies = 1450;
  EXPECT_FALSE(___ratelimit(&rs, "caller"));
  jiffies = 1500;  // begin + interval is not yet past
  EXPECT_FALSE(___ratelimit(&rs, "caller"));
  EXPECT_EQ(rs.missed, 2);
  EXPECT_EQ(host::printk_messages.count, 0);

  jiffies = 1501;
  EXPECT_TRUE(___ratelimit(&rs, "caller"));
  EXPECT_STREQ(host::printk_messages.text, KERN_WARNING "caller: 2 callbacks suppressed\n");
  EXPECT_EQ(rs.missed, 0);
  EXPECT_EQ(rs.begin, 1501u);
  EXPECT_EQ(rs.printed, 1);

  // A quiet interval ends without a report.
  host::reset_printk();
  jiffies = 3000;
  EXPECT_TRUE(___ratelimit(&rs, "caller"));
  EXPECT_EQ(host::printk_messages.count, 0);
}

TEST_F(Ratelimit, WrapAroundOfTheTickCounter) {
  DEFINE_RATELIMIT_STATE(rs, 500, 1);
  jiffies = static_cast<unsigned long>(-100);
  EXPECT_TRUE(___ratelimit(&rs, "w"));
  jiffies = 300;  // 400 ticks later, across the wrap
  EXPECT_FALSE(___ratelimit(&rs, "w"));
  jiffies = 401;
  EXPECT_TRUE(___ratelimit(&rs, "w"));
}

TEST_F(Ratelimit, BurstZeroAndIntervalZero) {
  DEFINE_RATELIMIT_STATE(none, 500, 0);
  for (int i = 0; i < 5; i++)
    EXPECT_FALSE(___ratelimit(&none, "n"));
  EXPECT_EQ(none.missed, 5);

  DEFINE_RATELIMIT_STATE(off, 0, 0);
  for (int i = 0; i < 20; i++)
    EXPECT_TRUE(___ratelimit(&off, "o"));
  EXPECT_EQ(off.missed, 0);
}

TEST_F(Ratelimit, ReportLeftToTheOwner) {
  DEFINE_RATELIMIT_STATE(rs, 500, 1);
  rs.flags = RATELIMIT_MSG_ON_RELEASE;
  EXPECT_TRUE(___ratelimit(&rs, "r"));
  EXPECT_FALSE(___ratelimit(&rs, "r"));
  jiffies = jiffies + 501;
  EXPECT_TRUE(___ratelimit(&rs, "r"));
  EXPECT_EQ(host::printk_messages.count, 0);
  EXPECT_EQ(rs.missed, 1);  // kept for the owner's report
}

TEST(FlexProportions, PeriodsAgeTheCounts) {
  fprop_global p;
  fprop_local_single pl;
  ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
  ASSERT_EQ(fprop_local_init_single(&pl), 0);
  EXPECT_FALSE(fprop_new_period(&p, 1));  // no events yet
  EXPECT_EQ(p.period, 0u);

  for (int i = 0; i < 99; i++)
    __fprop_inc_single(&p, &pl);
  unsigned long num, den;
  fprop_fraction_single(&p, &pl, &num, &den);
  EXPECT_EQ(num, 99u);
  EXPECT_EQ(den, 100u);

  EXPECT_TRUE(fprop_new_period(&p, 1));
  EXPECT_EQ(p.events, 50);
  EXPECT_EQ(p.period, 1u);
  EXPECT_EQ(p.sequence.sequence % 2, 0u);
  fprop_fraction_single(&p, &pl, &num, &den);
  EXPECT_EQ(num, 49u);  // reflected lazily
  EXPECT_EQ(den, 50u);

  EXPECT_TRUE(fprop_new_period(&p, 40));
  EXPECT_EQ(p.events, 0);
  fprop_fraction_single(&p, &pl, &num, &den);
  EXPECT_EQ(num, 0u);  // 40 periods behind: nothing left
  EXPECT_EQ(den, 1u);

  // A local count ahead of the global one never reports more than all.
  pl.events = 7;
  fprop_fraction_single(&p, &pl, &num, &den);
  EXPECT_EQ(num, 7u);
  EXPECT_EQ(den, 7u);
}

TEST(FlexProportions, PercpuMaxFraction) {
  fprop_global p;
  fprop_local_percpu a, b;
  ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
  ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
  ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
  for (int i = 0; i < 10; i++)
    __fprop_inc_percpu(&p, &b);
  // a may take at most half of the events.
  for (int i = 0; i < 100; i++)
    __fprop_inc_percpu_max(&p, &a, FPROP_FRAC_BASE / 2);
  unsigned long num, den;
  fprop_fraction_percpu(&p, &a, &num, &den);
  // The global count starts at 1: b's 10 make 11; a is counted while its
  // share is at most half, up to 12 of 23.
  EXPECT_EQ(num, 12u);
  EXPECT_EQ(den, 23u);
  // max_frac of 1024 or more is no limit.
  __fprop_inc_percpu_max(&p, &a, FPROP_FRAC_BASE);
  fprop_fraction_percpu(&p, &a, &num, &den);
  EXPECT_EQ(num, 13u);
  EXPECT_TRUE(fprop_new_period(&p, 2));
  fprop_fraction_percpu(&p, &a, &num, &den);
  EXPECT_EQ(num, 3u);  // 13 >> 2
  EXPECT_EQ(den, 6u);  // 24 >> 2
}

TEST(DynamicQueueLimits, StarvationRaisesTheLimit) {
  jiffies = 100;
  dql d;
  ASSERT_EQ(dql_init(&d, 10), 0);
  EXPECT_EQ(d.max_limit, DQL_MAX_LIMIT);
  EXPECT_EQ(d.lowest_slack, 0xffffffffu);
  EXPECT_EQ(d.slack_start_time, 100u);

  // The queue ran dry with bytes over the limit: raise it by what went through.
  dql_queued(&d, 1000);
  dql_completed(&d, 1000);
  EXPECT_EQ(d.limit, 1000u);
  EXPECT_EQ(dql_avail(&d), 1000);

  // Over the limit by 500, half completed: no change yet, the over-limit is kept.
  dql_queued(&d, 1500);
  dql_completed(&d, 500);
  EXPECT_EQ(d.limit, 1000u);
  EXPECT_EQ(d.prev_ovlimit, 500u);
  // Emptying that queue adds the bytes beyond the previous total (0) plus the
  // previous over-limit.
  dql_completed(&d, 1000);
  EXPECT_EQ(d.limit, 1500u);
  EXPECT_EQ(d.adj_limit, 1500u + 2500u);
  EXPECT_EQ(d.prev_ovlimit, 0u);
}

TEST(DynamicQueueLimits, UnusedSlackShrinksTheLimitAfterTheHoldTime) {
  jiffies = 100;
  dql d;
  ASSERT_EQ(dql_init(&d, 10), 0);
  d.limit = 10000;
  dql_queued(&d, 4000);
  dql_completed(&d, 1000);
  dql_queued(&d, 1000);
  dql_completed(&d, 1000);
  EXPECT_EQ(d.lowest_slack, 8000u);
  EXPECT_EQ(d.limit, 10000u);  // not held long enough
  jiffies = 111;
  dql_completed(&d, 1000);
  EXPECT_EQ(d.limit, 2000u);
  EXPECT_EQ(d.lowest_slack, 0xffffffffu);
  EXPECT_EQ(d.slack_start_time, 111u);

  // Limits are clamped.
  d.min_limit = 5000;
  dql_completed(&d, 1000);
  EXPECT_EQ(d.limit, 5000u);

  dql_reset(&d);
  EXPECT_EQ(d.limit, 0u);
  EXPECT_EQ(d.num_queued, 0u);
}

TEST(DynamicQueueLimitsDeathTest, CompletingMoreThanQueued) {
  dql d;
  ASSERT_EQ(dql_init(&d, 10), 0);
  dql_queued(&d, 100);
  EXPECT_DEATH(dql_completed(&d, 101), "kernel BUG");
}

TEST(WinMinmax, MaximumExpiresWithTheWindow) {
  minmax m;
  const u32 win = 10;
  EXPECT_EQ(minmax_reset(&m, 0, 10), 10u);
  EXPECT_EQ(minmax_running_max(&m, win, 1, 5), 10u);
  EXPECT_EQ(minmax_running_max(&m, win, 4, 6), 10u);  // a quarter passed: second choice
  EXPECT_EQ(m.s[1].v, 6u);
  EXPECT_EQ(minmax_running_max(&m, win, 11, 3), 6u);  // the best aged out
  EXPECT_EQ(minmax_running_max(&m, win, 12, 8), 8u);  // a new best resets
  EXPECT_EQ(m.s[2].t, 12u);
  // A sample after the whole window passed forgets everything.
  EXPECT_EQ(minmax_running_max(&m, win, 30, 1), 1u);
  for (const minmax_sample &s : m.s) {
    EXPECT_EQ(s.t, 30u);
    EXPECT_EQ(s.v, 1u);
  }
}

TEST(WinMinmax, Minimum) {
  minmax m;
  const u32 win = 10;
  minmax_reset(&m, 0, 5);
  EXPECT_EQ(minmax_running_min(&m, win, 3, 9), 5u);
  EXPECT_EQ(minmax_running_min(&m, win, 11, 20), 9u);
  EXPECT_EQ(minmax_running_min(&m, win, 12, 2), 2u);
  EXPECT_EQ(minmax_get(&m), 2u);
}

}  // namespace
