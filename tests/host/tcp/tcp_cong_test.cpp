// Congestion control over the real registry: registration refusals, the
// allowed set and switching by name (with and without the network-admin
// capability), Reno's arithmetic, CUBIC's cube root, loss reaction and curve,
// and the sender's RTT estimator and pacing rate.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <host/module.h>
#include <host/printk.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/moduleparam.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

class TcpCong : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
    // Boot order: Reno with the tables, CUBIC after, CUBIC the default.
    if (!tcp_ca_find("reno")) {
      ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
      ASSERT_EQ(cubictcp_register(), 0);
      ASSERT_EQ(tcp_set_default_congestion_control("cubic"), 0);
    }
  }
  void SetUp() override {
    host::reset_printk();
    host::module_reset();
    ASSERT_EQ(tcp_set_allowed_congestion_control("cubic reno"), 0);
    jiffies = 100000;
  }
  void TearDown() override {
    for (sock *sk : socks_)
      free_tcp_sock(sk);
  }
  sock *sock_() {
    socks_.push_back(new_tcp_sock());
    return socks_.back();
  }
  static std::string allowed() {
    char buf[TCP_CA_BUF_MAX];
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    return buf;
  }
  std::vector<sock *> socks_;
};

bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }

TEST_F(TcpCong, RegistrationRefusesIncompleteTablesAndDuplicateKeys) {
  tcp_congestion_ops no_undo = tcp_reno;
  no_undo.undo_cwnd = nullptr;
  strcpy(no_undo.name, "noundo");
  EXPECT_EQ(tcp_register_congestion_control(&no_undo), -EINVAL);
  EXPECT_TRUE(logged("TCP: noundo does not implement required ops"));

  tcp_congestion_ops reno_again = tcp_reno;
  EXPECT_EQ(tcp_register_congestion_control(&reno_again), -EEXIST);
  EXPECT_TRUE(logged("TCP: reno already registered or non-unique key"));
  EXPECT_EQ(tcp_ca_find("noundo"), nullptr);

  // A table with rate_control in place of cong_avoid is complete; the key
  // names it for route metrics and goes when it is unregistered.
  tcp_congestion_ops rate_only = tcp_reno;
  rate_only.cong_avoid = nullptr;
  rate_only.rate_control = [](sock *, const delivery_sample *) {};
  strcpy(rate_only.name, "rateonly");
  ASSERT_EQ(tcp_register_congestion_control(&rate_only), 0);
  char name[TCP_CA_NAME_MAX];
  ASSERT_TRUE(tcp_ca_get_name_by_key(rate_only.key, name));
  EXPECT_STREQ(name, "rateonly");
  tcp_unregister_congestion_control(&rate_only);
  EXPECT_FALSE(tcp_ca_get_name_by_key(rate_only.key, name));
}

TEST_F(TcpCong, ListsAndDefault) {
  char buf[TCP_CA_BUF_MAX];
  tcp_get_available_congestion_control(buf, sizeof(buf));
  EXPECT_STREQ(buf, "cubic reno");
  tcp_get_default_congestion_control(buf);
  EXPECT_STREQ(buf, "cubic");
  // A new socket takes the head of the list.
  EXPECT_EQ(inet_csk(sock_())->ca_ops, tcp_ca_find("cubic"));
  // Truncated output stops inside a name.
  tcp_get_available_congestion_control(buf, 8);
  EXPECT_STREQ(buf, "cubic r");
}

TEST_F(TcpCong, AllowedSetGovernsUnprivilegedSwitches) {
  ASSERT_EQ(tcp_set_allowed_congestion_control("reno"), 0);
  EXPECT_EQ(allowed(), "reno");
  sock *sk = sock_();
  sk->state = TCP_ESTABLISHED;
  ASSERT_EQ(tcp_set_congestion_control(sk, "reno", true, true, false), 0);
  EXPECT_EQ(inet_csk(sk)->ca_ops, &tcp_reno);
  EXPECT_EQ(tcp_set_congestion_control(sk, "cubic", true, true, false), -EPERM);
  EXPECT_EQ(inet_csk(sk)->ca_ops, &tcp_reno);
  // The capability overrides the allowed set.
  EXPECT_EQ(tcp_set_congestion_control(sk, "cubic", true, true, true), 0);
  EXPECT_EQ(inet_csk(sk)->ca_ops, tcp_ca_find("cubic"));

  // A list with an unknown name changes nothing.
  EXPECT_EQ(tcp_set_allowed_congestion_control("reno vegas"), -ENOENT);
  EXPECT_EQ(allowed(), "reno");
  // An empty name ends the list.
  ASSERT_EQ(tcp_set_allowed_congestion_control("cubic  reno"), 0);
  EXPECT_EQ(allowed(), "cubic");
}

TEST_F(TcpCong, UnknownNamesAndModuleRequests) {
  sock *sk = sock_();
  sk->state = TCP_ESTABLISHED;
  EXPECT_EQ(tcp_set_congestion_control(sk, "vegas", true, true, false), -ENOENT);
  EXPECT_EQ(host::module_requests(), 0);
  EXPECT_EQ(tcp_set_congestion_control(sk, "vegas", true, true, true), -ENOENT);
  EXPECT_EQ(host::module_requests(), 1);

  // A module request that registers the algorithm makes the switch succeed.
  static tcp_congestion_ops loaded;
  loaded = tcp_reno;
  strcpy(loaded.name, "loaded");
  auto old = host::set_request_module_hook([](const char *name) {
    return strcmp(name, "tcp_loaded") == 0 ? tcp_register_congestion_control(&loaded) : -ENOENT;
  });
  EXPECT_EQ(tcp_set_congestion_control(sk, "loaded", true, true, true), 0);
  EXPECT_EQ(inet_csk(sk)->ca_ops, &loaded);
  host::set_request_module_hook(old);
  ASSERT_EQ(tcp_set_congestion_control(sk, "reno", true, true, false), 0);
  tcp_unregister_congestion_control(&loaded);

  // A route that locks the algorithm refuses every change.
  inet_csk(sk)->ca_dst_locked = 1;
  EXPECT_EQ(tcp_set_congestion_control(sk, "cubic", true, true, true), -EPERM);
  inet_csk(sk)->ca_dst_locked = 0;
}

TEST_F(TcpCong, SwitchingKeepsOrReinitialisesState) {
  static int inits;
  static tcp_congestion_ops counted;
  counted = tcp_reno;
  counted.init = [](sock *) { inits++; };
  strcpy(counted.name, "counted");
  counted.owner = reinterpret_cast<module *>(&counted);
  ASSERT_EQ(tcp_register_congestion_control(&counted), 0);
  sock *sk = sock_();
  sk->state = TCP_ESTABLISHED;
  inits = 0;
  ASSERT_EQ(tcp_set_congestion_control(sk, "counted", true, true, true), 0);
  EXPECT_EQ(inits, 1);
  EXPECT_EQ(host::module_refs(counted.owner), 1);
  // The algorithm in use again: no second init.
  ASSERT_EQ(tcp_set_congestion_control(sk, "counted", true, true, true), 0);
  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(inet_csk(sk)->ca_setsockopt);
  // Without reinit the table changes but the state and init stay.
  inet_csk(sk)->ca_priv[0] = 77;
  ASSERT_EQ(tcp_set_congestion_control(sk, "reno", false, false, false), 0);
  EXPECT_EQ(inet_csk(sk)->ca_priv[0], 77u);
  EXPECT_EQ(host::module_refs(counted.owner), 0);
  // A module going away cannot be pinned.
  host::module_set_going(counted.owner, true);
  EXPECT_EQ(tcp_set_congestion_control(sk, "counted", true, true, true), -EBUSY);
  EXPECT_EQ(inet_csk(sk)->ca_ops, &tcp_reno);
  host::module_set_going(counted.owner, false);
  tcp_unregister_congestion_control(&counted);
}

TEST_F(TcpCong, RenoArithmetic) {
  tcp_sock tp = {};
  tp.snd_cwnd_clamp = ~0u;
  tp.snd_ssthresh = 10;
  tp.snd_cwnd = 8;
  EXPECT_EQ(tcp_slow_start(&tp, 5), 3u);
  EXPECT_EQ(tp.snd_cwnd, 10u);

  // One segment per w acknowledged; credit from a larger w counts as one.
  tp.snd_cwnd_cnt = 0;
  tcp_cong_avoid_ai(&tp, 10, 25);
  EXPECT_EQ(tp.snd_cwnd, 12u);
  EXPECT_EQ(tp.snd_cwnd_cnt, 5u);
  tp.snd_cwnd_cnt = 9;
  tcp_cong_avoid_ai(&tp, 4, 1);
  EXPECT_EQ(tp.snd_cwnd, 13u);
  EXPECT_EQ(tp.snd_cwnd_cnt, 1u);
  tp.snd_cwnd_clamp = 13;
  tcp_cong_avoid_ai(&tp, 1, 10);
  EXPECT_EQ(tp.snd_cwnd, 13u);

  sock *sk = sock_();
  tcp_sock *t = tcp_sk(sk);
  for (auto [cwnd, want] : {std::pair<u32, u32>{1, 2}, {3, 2}, {5, 2}, {20, 10}}) {
    t->snd_cwnd = cwnd;
    EXPECT_EQ(tcp_reno_ssthresh(sk), want) << cwnd;
  }
  t->snd_cwnd = 4;
  t->prior_cwnd = 9;
  EXPECT_EQ(tcp_reno_undo_cwnd(sk), 9u);

  // Growth only while the window limits the sender.
  t->snd_cwnd = 4;
  t->snd_ssthresh = 100;
  t->max_segs_unacked = 2;
  tcp_reno_cong_avoid(sk, 0, 2);
  EXPECT_EQ(t->snd_cwnd, 4u);
  t->max_segs_unacked = 4;
  tcp_reno_cong_avoid(sk, 0, 2);
  EXPECT_EQ(t->snd_cwnd, 6u);
}

TEST_F(TcpCong, CubeRoot) {
  struct {
    u64 a;
    u32 root;
  } cases[] = {{0, 0}, {27, 3}, {1000, 10}, {1000000, 100}, {1ull << 30, 1024}, {1000000000000ull, 9999}};
  for (const auto &c : cases)
    EXPECT_EQ(cubic_root(c.a), c.root) << c.a;
}

// CUBIC's private state, in the order it keeps it.
struct cubic_state {
  u32 acks_per_increment, w_max, last_cwnd, last_update, origin_point, cubic_k, min_delay, t_epoch, ack_count,
      w_est;
  u8 rtt_sample_count, exit_found;
  u32 round_start, window_end, train_last_ack, current_round_min_rtt;
};
cubic_state *cubic_of(sock *sk) { return reinterpret_cast<cubic_state *>(inet_csk(sk)->ca_priv); }

TEST_F(TcpCong, CubicLossAndCurve) {
  sock *sk = sock_();
  tcp_sock *tp = tcp_sk(sk);
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  ASSERT_STREQ(ca->name, "cubic");
  ca->init(sk);
  tp->snd_cwnd = 100;
  EXPECT_EQ(ca->ssthresh(sk), 70u);
  EXPECT_EQ(cubic_of(sk)->w_max, 100u);
  EXPECT_EQ(cubic_of(sk)->t_epoch, 0u);
  // A loss below the previous maximum lowers it further (fast convergence).
  cubic_of(sk)->w_max = 120;
  EXPECT_EQ(ca->ssthresh(sk), 70u);
  EXPECT_EQ(cubic_of(sk)->w_max, 85u);
  tp->snd_cwnd = 2;
  EXPECT_EQ(ca->ssthresh(sk), 2u);

  // 100 segments below w_max: the plateau is 6451/1024 s away.
  tp->snd_cwnd = 100;
  tp->snd_ssthresh = 100;
  tp->cwnd_limited = 1;
  cubic_of(sk)->w_max = 200;
  cubic_of(sk)->t_epoch = 0;
  ca->cong_avoid(sk, 0, 1);
  EXPECT_EQ(cubic_of(sk)->cubic_k, 6451u);
  EXPECT_EQ(cubic_of(sk)->origin_point, 200u);
  EXPECT_EQ(cubic_of(sk)->t_epoch, static_cast<u32>(jiffies));
  // The epoch starts on the window itself: almost no growth.
  EXPECT_EQ(cubic_of(sk)->acks_per_increment, 10000u);
  // One second on, the curve stands at 141 (59 below the plateau): one
  // segment per two acknowledged.
  jiffies = jiffies + 100;
  ca->cong_avoid(sk, 0, 1);
  EXPECT_EQ(cubic_of(sk)->acks_per_increment, 2u);
  EXPECT_EQ(cubic_of(sk)->last_update, static_cast<u32>(jiffies));

  // Within 3 jiffies at the same window the curve is not evaluated again.
  EXPECT_EQ(tp->snd_cwnd, 101u);
  tp->snd_cwnd = 100;
  cubic_of(sk)->acks_per_increment = 1234;
  tp->snd_cwnd_cnt = 0;
  jiffies = jiffies + 3;
  ca->cong_avoid(sk, 0, 1);
  EXPECT_EQ(cubic_of(sk)->acks_per_increment, 1234u);

  // Before any loss growth is at least one segment per 20 acknowledged.
  cubic_of(sk)->w_max = 0;
  cubic_of(sk)->t_epoch = 0;
  jiffies = jiffies + 10;
  ca->cong_avoid(sk, 0, 1);
  EXPECT_LE(cubic_of(sk)->acks_per_increment, 20u);

  // The first transmission after idle moves the epoch by the idle time.
  u32 epoch = cubic_of(sk)->t_epoch;
  tp->lsndtime = static_cast<u32>(jiffies);
  jiffies = jiffies + 50;
  ca->cwnd_event(sk, CC_EVENT_TX_START);
  EXPECT_EQ(cubic_of(sk)->t_epoch, epoch + 50);
}

TEST_F(TcpCong, CubicHystart) {
  sock *sk = sock_();
  tcp_sock *tp = tcp_sk(sk);
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  ca->init(sk);
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  ack_sample sample = {1, 10000, 10};  // 10 ms
  // The delay method needs eight samples of the round, then a rise of more
  // than an eighth of the minimum (at least 4 ms).
  auto feed = [&](s32 rtt_us, int n) {
    sample.rtt_us = rtt_us;
    for (int i = 0; i < n; i++)
      ca->on_acked(sk, &sample);
  };
  cubic_hystart_detect = 2;
  tp->snd_cwnd = 10;  // below hystart_low_window: nothing happens
  feed(10000, 1);
  feed(20000, 10);
  EXPECT_EQ(tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
  EXPECT_EQ(cubic_of(sk)->min_delay, 80u);
  tp->snd_cwnd = 16;
  feed(20000, 9);
  EXPECT_EQ(tp->snd_ssthresh, 16u);
  EXPECT_EQ(cubic_of(sk)->exit_found, 2);
  // Loss resets it.
  ca->on_state_change(sk, TCP_CA_Loss);
  EXPECT_EQ(cubic_of(sk)->exit_found, 0);
  EXPECT_EQ(cubic_of(sk)->min_delay, 0u);
  cubic_hystart_detect = 3;
}

TEST_F(TcpCong, RttEstimatorAndPacing) {
  sock *sk = sock_();
  tcp_sock *tp = tcp_sk(sk);
  ASSERT_TRUE(tcp_ack_update_rtt(sk, FLAG_DATA_ACKED, 100000, -1, 100000));
  EXPECT_EQ(tp->srtt_us, 800000u);
  EXPECT_EQ(tp->mdev_us, 200000u);
  EXPECT_EQ(tp->rttvar_us, 200000u);
  EXPECT_EQ(inet_csk(sk)->rto, 30u);
  EXPECT_EQ(tcp_min_rtt(tp), 100000u);
  // A sample of 0 enters the minimum filter as one jiffy.
  ASSERT_TRUE(tcp_ack_update_rtt(sk, FLAG_DATA_ACKED, 0, -1, 0));
  EXPECT_EQ(tcp_min_rtt(tp), 10000u);
  EXPECT_EQ(tp->srtt_us, 700000u);
  // No timed packet and no timestamp: no sample. With an echoed timestamp
  // the sample is its age.
  inet_csk(sk)->backoff = 3;
  EXPECT_FALSE(tcp_ack_update_rtt(sk, FLAG_DATA_ACKED, -1, -1, -1));
  EXPECT_EQ(inet_csk(sk)->backoff, 3);
  tp->tcp_mstamp = 5000000;
  tp->rx_opt.saw_tstamp = 1;
  tp->rx_opt.rcv_tsecr = 4950;
  delivery_sample rs = {};
  EXPECT_TRUE(tcp_ack_update_rtt(sk, FLAG_DATA_ACKED, -1, -1, -1, &rs));
  EXPECT_EQ(rs.rtt_us, 50000);
  EXPECT_EQ(inet_csk(sk)->backoff, 0);
  // The RTO is capped at 120 s.
  tp->srtt_us = 0;
  ASSERT_TRUE(tcp_ack_update_rtt(sk, FLAG_DATA_ACKED, 200000000, -1, 200000000));
  EXPECT_EQ(inet_csk(sk)->rto, TCP_RTO_MAX);

  tp->snd_cwnd = 10;
  tp->snd_ssthresh = 100;
  tp->mss_cache = 1000;
  tp->srtt_us = 80000;
  sk->max_pacing_rate = ~0u;
  tcp_update_pacing_rate(sk);
  EXPECT_EQ(sk->pacing_rate, 2000000u);
  tp->snd_ssthresh = 20;  // past half of ssthresh: the 120 % ratio
  tcp_update_pacing_rate(sk);
  EXPECT_EQ(sk->pacing_rate, 1200000u);
  sk->max_pacing_rate = 50000;
  tcp_update_pacing_rate(sk);
  EXPECT_EQ(sk->pacing_rate, 50000u);

  // Every srtt and product size gives the exact 64-bit quotient (taken
  // without the general divide for the usual sizes).
  struct {
    u32 mss, cwnd, packets_out, srtt;
  } cases[] = {
      {1448, 10, 0, 2400},       {1448, 10, 17, 2400},      {1448, 1000, 0, 53687},
      {1448, 1000, 0, 53688},    {1448, 1000, 0, 53689},    {1448, 100000, 0, 2400},
      {65483, 4000000, 0, 9999}, {536, 2, 0, 1},            {1448, 3, 0, 0xFFFFFFFFu},
      {1448, 10, 0, 0},          {1460, 1964, 0, 53689},  // a remainder of srtt - 1
  };
  sk->max_pacing_rate = ~0u;
  tp->snd_ssthresh = 0;  // never in slow start: the 120 % ratio
  for (const auto &c : cases) {
    tp->mss_cache = c.mss;
    tp->snd_cwnd = c.cwnd;
    tp->packets_out = c.packets_out;
    tp->srtt_us = c.srtt;
    u64 want = static_cast<u64>(c.mss) * 80000 * 120 * (c.cwnd > c.packets_out ? c.cwnd : c.packets_out);
    if (c.srtt)
      want /= c.srtt;
    tcp_update_pacing_rate(sk);
    EXPECT_EQ(sk->pacing_rate, static_cast<u32>(want < ~0u ? want : ~0u)) << c.cwnd << " " << c.srtt;
  }
  tp->packets_out = 0;
}

TEST_F(TcpCong, DeliveryRateSamples) {
  sock *sk = sock_();
  tcp_sock *tp = tcp_sk(sk);
  tp->app_limited = 0;
  tp->rtt_min[0].v = 5000;
  // Two packets sent 1 ms apart from idle, the first after 2 delivered.
  skbuff *a = alloc_skb(64, GFP_KERNEL), *b = alloc_skb(64, GFP_KERNEL);
  tp->delivered = 2;
  a->tstamp = 1000000;
  tcp_rate_skb_sent(sk, a);
  tp->packets_out = 1;
  b->tstamp = 1001000;
  tcp_rate_skb_sent(sk, b);
  EXPECT_EQ(TCP_SKB_CB(b)->tx.first_tx_mstamp, 1000000u);
  EXPECT_EQ(TCP_SKB_CB(b)->tx.delivered, 2u);

  // Both acknowledged 20 ms after the first left.
  delivery_sample rs = {};
  tp->tcp_mstamp = 1020000;
  tcp_rate_skb_delivered(sk, a, &rs);
  tcp_rate_skb_delivered(sk, b, &rs);
  tp->delivered = 4;
  tcp_rate_gen(sk, 2, 0, false, &rs);
  EXPECT_EQ(rs.delivered, 2);
  EXPECT_EQ(rs.interval_us, 20000);
  EXPECT_EQ(tp->rate_delivered, 2u);
  EXPECT_EQ(tp->rate_interval_us, 20000u);

  // Shorter than the minimum RTT: discarded.
  tp->rtt_min[0].v = 50000;
  delivery_sample short_rs = {};
  TCP_SKB_CB(b)->tx.delivered_mstamp = 1000000;
  tcp_rate_skb_delivered(sk, b, &short_rs);
  tcp_rate_gen(sk, 1, 0, false, &short_rs);
  EXPECT_EQ(short_rs.interval_us, -1);
  // No timing: invalid.
  delivery_sample none = {};
  tcp_rate_gen(sk, 1, 0, false, &none);
  EXPECT_EQ(none.delivered, -1);

  // An application-limited period ends once its bubble is delivered.
  tp->write_seq = tp->snd_nxt;
  tp->packets_out = 0;
  tp->snd_cwnd = 10;
  tcp_rate_check_app_limited(sk);
  EXPECT_EQ(tp->app_limited, 4u);
  tp->delivered = 5;
  delivery_sample later = {};
  tcp_rate_gen(sk, 1, 0, false, &later);
  EXPECT_EQ(tp->app_limited, 0u);
  kfree_skb(a);
  kfree_skb(b);
}

}  // namespace
}  // namespace zavik
