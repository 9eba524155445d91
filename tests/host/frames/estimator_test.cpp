// The rate estimator driven by its timer on the host wheel, and the
// statistics dump in its nested and flat forms.
#include <gtest/gtest.h>
#include <string.h>

#include <host/services.h>
#include <host/timer.h>
#include <net/gen_stats.h>
#include <zavik/err.h>
#include <zavik/jiffies.h>
#include <zavik/netlink.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>

using namespace zavik;

namespace {

// An estimator option laid out as it travels in a message: nla_data() of hdr lands on parm, so the
// members must stay in this order. The length counts the two parameter bytes but not pad, which
// fills the attribute up to the four-byte boundary.
struct RateAttr {
  nlattr hdr{.nla_len = NLA_HDRLEN + 2, .nla_type = 5};
  gnet_estimator parm;
  u8 pad[2] = {};
};

class Estimator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override { jiffies = 1000; }
  // Runs for tests that never started an estimator too, so the kill has to accept a null est. The
  // grace period then lets RCU-deferred work finish before the next test.
  void TearDown() override {
    gen_kill_estimator(&est);
    host::rcu_grace_period();
  }
  // One sample period passes with the given traffic.
  void period(u64 bytes, u32 packets) {
    // The counters move before the timer runs, because the timer samples them. The assertion below
    // ends only this helper on failure, not the calling test.
    bstats.bytes += bytes;
    bstats.packets += packets;
    jiffies = est_timer()->expires;
    ASSERT_TRUE(host::run_timer(est_timer()));
  }
  // The timer armed last on the host, so this is valid only while the estimator was the last to
  // arm one.
  timer_list *est_timer() { return host::last_mod_timer(); }
  gnet_stats_basic bstats{};
  u32 running = 0;
  net_rate_estimator *est = nullptr;
};

TEST_F(Estimator, RefusesBadParameters) {
  struct Case {
    s8 interval;
    u8 ewma_log;
    // Intervals just outside -2..3, two oversized weights, then valid values in a payload one byte
    // too short for both parameters.
    u16 len;
  } cases[] = {{-3, 0, 2}, {4, 0, 2}, {0, 64, 2}, {0, 255, 2}, {0, 0, 1}};
  for (const Case &c : cases) {
    RateAttr a{.parm = {c.interval, c.ewma_log}};
    a.hdr.nla_len = static_cast<u16>(NLA_HDRLEN + c.len);
    EXPECT_EQ(gen_new_estimator(&bstats, &est, &running, &a.hdr), -EINVAL) << int(c.interval) << " " << int(c.ewma_log);
    EXPECT_FALSE(gen_estimator_active(&est));
  }
}

TEST_F(Estimator, PeriodsFollowTheInterval) {
  // A period is 2^interval seconds at 100 ticks a second: 100 / 4 = 25 for -2, and 100 * 8 = 800
  // for 3.
  for (auto [interval, ticks] : {std::pair<s8, unsigned long>{-2, 25}, {0, 100}, {3, 800}}) {
    RateAttr a{.parm = {interval, 2}};
    ASSERT_EQ(gen_new_estimator(&bstats, &est, &running, &a.hdr), 0);
    EXPECT_EQ(est_timer()->expires, jiffies + ticks) << int(interval);
    gen_kill_estimator(&est);
  }
}

TEST_F(Estimator, ReadsTheRateAfterOnePeriod) {
  bstats.bytes = 5000;  // counted before the estimator started: not a rate
  // A weight exponent of 0 gives the new sample full weight, so one period replaces the old rate
  // entirely.
  RateAttr a{.parm = {0, 0}};
  ASSERT_EQ(gen_new_estimator(&bstats, &est, &running, &a.hdr), 0);
  gnet_stats_rate_est64 r;
  ASSERT_TRUE(gen_estimator_read(&est, &r));
  EXPECT_EQ(r.bps, 0u);
  period(1000, 10);
  ASSERT_TRUE(gen_estimator_read(&est, &r));
  EXPECT_EQ(r.bps, 1000u);
  EXPECT_EQ(r.pps, 10u);
  // A half-second period doubles the per-second rate; a weight of 1/2 moves
  // halfway towards it.
  RateAttr half{.parm = {-1, 1}};
  // The replacement starts from the rate already reached, not from zero: 1000 + (2000 - 1000) / 2
  // = 1500 bytes and 10 + (20 - 10) / 2 = 15 packets.
  ASSERT_EQ(gen_replace_estimator(&bstats, &est, &running, &half.hdr), 0);
  period(1000, 10);
  ASSERT_TRUE(gen_estimator_read(&est, &r));
  EXPECT_EQ(r.bps, 1500u);
  EXPECT_EQ(r.pps, 15u);
}

TEST_F(Estimator, LateTimerResynchronises) {
  RateAttr a{.parm = {0, 0}};
  ASSERT_EQ(gen_new_estimator(&bstats, &est, &running, &a.hdr), 0);
  // Three and a half periods late: adding one period to the old expiry would still lie 250 ticks
  // in the past, so the timer is set for the next tick instead.
  jiffies = est_timer()->expires + 350;
  ASSERT_TRUE(host::run_timer(est_timer()));
  EXPECT_EQ(est_timer()->expires, jiffies + 1);
}

// Walks the attributes of a nested block.
const nlattr *find(const nlattr *nest, int type) {
  int rem = nla_len(nest);
  // An attribute length below the header size ends the walk; a zero length would otherwise never
  // advance.
  for (auto *a = static_cast<const nlattr *>(nla_data(nest)); rem >= NLA_HDRLEN && a->nla_len >= NLA_HDRLEN;) {
    // Flag bits share the type field and are masked off before comparing.
    if ((a->nla_type & NLA_TYPE_MASK) == type)
      return a;
    rem -= NLA_ALIGN(a->nla_len);
    a = reinterpret_cast<const nlattr *>(reinterpret_cast<const u8 *>(a) + NLA_ALIGN(a->nla_len));
  }
  return nullptr;
}

TEST_F(Estimator, DumpWritesNestedAndFlatForms) {
  RateAttr a{.parm = {0, 0}};
  ASSERT_EQ(gen_new_estimator(&bstats, &est, &running, &a.hdr), 0);
  period(5000000000ull, 7);  // 5 GB/s
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  gnet_dump d;
  // The qlen of 99 must not show up in the dump: the length passed to gnet_stats_copy_queue(), 3,
  // takes its place.
  gnet_stats_queue q{.qlen = 99, .backlog = 300, .drops = 2, .requeues = 0, .overlimits = 1};
  ASSERT_EQ(gnet_stats_start_copy_compat(skb, 7, 3, 4, &d, 9), 0);
  ASSERT_EQ(gnet_stats_copy_basic(&running, &d, &bstats), 0);
  ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
  ASSERT_EQ(gnet_stats_copy_queue(&d, &q, 3), 0);
  u32 app = 0xabcd;
  ASSERT_EQ(gnet_stats_copy_app(&d, &app, 4), 0);
  ASSERT_EQ(gnet_stats_finish_copy(&d), 0);

  // Read after finishing, since find() relies on the nest's final length.
  const nlattr *nest = d.tail;
  ASSERT_EQ(nest->nla_type & NLA_TYPE_MASK, 7);
  const nlattr *basic = find(nest, TC_STATS_ATTR_BASIC);
  ASSERT_NE(basic, nullptr);
  gnet_stats_basic_wire bw;
  ::memcpy(&bw, nla_data(basic), sizeof(bw));
  EXPECT_EQ(bw.bytes, 5000000000ull);
  EXPECT_EQ(bw.packets, 7u);
  const nlattr *rate = find(nest, TC_STATS_ATTR_RATE_EST);
  ASSERT_NE(rate, nullptr);
  gnet_stats_rate_est r32;
  ::memcpy(&r32, nla_data(rate), sizeof(r32));
  // 5000000000 exceeds the 32-bit maximum of 4294967295, so this field saturates; the 64-bit
  // attribute carries the true rate.
  EXPECT_EQ(r32.bps, 0xFFFFFFFFu);
  const nlattr *rate64 = find(nest, TC_STATS_ATTR_RATE_EST64);
  ASSERT_NE(rate64, nullptr);
  gnet_stats_rate_est64 r64;
  ::memcpy(&r64, nla_data(rate64), sizeof(r64));
  EXPECT_EQ(r64.bps, 5000000000ull);
  const nlattr *queue = find(nest, TC_STATS_ATTR_QUEUE);
  ASSERT_NE(queue, nullptr);
  gnet_stats_queue qw;
  ::memcpy(&qw, nla_data(queue), sizeof(qw));
  EXPECT_EQ(qw.qlen, 3u);
  EXPECT_EQ(qw.backlog, 300u);
  ASSERT_NE(find(nest, TC_STATS_ATTR_APP), nullptr);

  // The flat record and the extended copy follow the nested block.
  nlattr outer{.nla_len = static_cast<u16>(skb->len + NLA_HDRLEN), .nla_type = 0};
  u8 whole[600];
  ::memcpy(whole, &outer, NLA_HDRLEN);
  ::memcpy(whole + NLA_HDRLEN, skb->data, skb->len);
  // Types 3 and 4 are the ones handed to gnet_stats_start_copy_compat() above.
  const nlattr *flat = find(reinterpret_cast<nlattr *>(whole), 3);
  ASSERT_NE(flat, nullptr);
  tc_flat_stats st;
  ::memcpy(&st, nla_data(flat), sizeof(st));
  EXPECT_EQ(st.bytes, 5000000000ull);
  EXPECT_EQ(st.bps, 0xFFFFFFFFu);
  EXPECT_EQ(st.pps, 7u);
  EXPECT_EQ(st.drops, 2u);
  EXPECT_EQ(st.qlen, 3u);
  EXPECT_EQ(st.overlimits, 1u);
  const nlattr *x = find(reinterpret_cast<nlattr *>(whole), 4);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(*static_cast<const u32 *>(nla_data(x)), 0xabcdu);
  kfree_skb(skb);
}

TEST_F(Estimator, NoEstimatorMeansNoRateAndAFullBufferFails) {
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  gnet_dump d;
  ASSERT_EQ(gnet_stats_start_copy_compat(skb, 7, 3, 0, &d, 9), 0);
  // Having no estimator counts as success and just leaves the attribute out.
  ASSERT_EQ(gnet_stats_copy_rate_est(&d, &est), 0);
  ASSERT_EQ(gnet_stats_finish_copy(&d), 0);
  EXPECT_EQ(find(d.tail, TC_STATS_ATTR_RATE_EST), nullptr);
  kfree_skb(skb);
  skbuff *tiny = alloc_skb(8, GFP_KERNEL);
  // Leaves exactly eight bytes, whatever room the allocation really gave: the nest header fits,
  // the basic counters behind it do not.
  skb_put(tiny, skb_tailroom(tiny) - 8);
  ASSERT_EQ(gnet_stats_start_copy(tiny, 7, &d, 9), 0);
  EXPECT_EQ(gnet_stats_copy_basic(nullptr, &d, &bstats), -1);
  kfree_skb(tiny);
}

}  // namespace
