// TIME-WAIT records: a closed connection's record takes its place in the
// established chain and bind bucket, waits its period, ends by its timer,
// and judges the late segments that reach it.
#include <gtest/gtest.h>

#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <host/timer.h>
#include <zavik/jiffies.h>
#include <zavik/skbuff.h>
#include <zavik/timekeeping.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

constexpr u32 RCV_NXT = 5000, SND_NXT = 9000;

std::vector<u8> ts_option(u32 tsval, u32 tsecr = 0) {
  return {1, 1, 8, 10, static_cast<u8>(tsval >> 24), static_cast<u8>(tsval >> 16), static_cast<u8>(tsval >> 8),
          static_cast<u8>(tsval), static_cast<u8>(tsecr >> 24), static_cast<u8>(tsecr >> 16),
          static_cast<u8>(tsecr >> 8), static_cast<u8>(tsecr)};
}

class TcpTimeWait : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
    if (!tcp_timewait_sock_ops.twsk_slab) {
      ASSERT_EQ(proto_register(&tcp_prot, 1), 0);
    }
  }
  void SetUp() override {
    replies.clear();
    sent.clear();
    jiffies = 100000;
    init_net.ipv4.sysctl_tcp_max_tw_buckets = 16;
    sysctl_tcp_rfc1337 = 0;
  }
  void TearDown() override {
    // Whatever the test left waits no longer: its records end by their timers.
    while (sock *tw = lookup()) {
      sock_gen_put(tw);
      if (!host::run_timer(&inet_twsk(tw)->tw_timer)) {
        ADD_FAILURE() << "a hashed record without its timer";
        break;
      }
    }
    for (sock *sk : socks_)
      free_tcp_sock(sk);
    EXPECT_EQ(atomic_read(&tcp_death_row.tw_count), 0);
    for (u32 i = 0; i < tcp_hashinfo.bhash_size; i++)
      EXPECT_TRUE(hlist_empty(&tcp_hashinfo.bhash[i])) << "every port was released";
  }

  // An established connection on LOCAL:80 from PEER:40000, bound and hashed,
  // closed into a record of `substate`. ts_recent_stamp 0: no timestamps.
  sock *close_into(int substate, int timeo, u32 ts_recent = 0, s32 ts_recent_stamp = 0, u32 rto = 20) {
    sock *sk = new_tcp_sock();
    socks_.push_back(sk);
    tcp_sock *tp = tcp_sk(sk);
    sk->num = 80;
    inet_sk(sk)->inet_sport = htons(80);
    sk->dport = htons(40000);
    hlist_head *head = &tcp_hashinfo.bhash[inet_bhashfn(&init_net, 80, tcp_hashinfo.bhash_size)];
    inet_bind_bucket *tb = inet_bind_bucket_create(tcp_hashinfo.bind_bucket_cachep, &init_net, head, 80);
    inet_bind_hash(sk, tb, 80);
    EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
    sk->state = TCP_ESTABLISHED;
    tp->rcv_nxt = tp->rcv_wup = RCV_NXT;
    tp->rcv_wnd = 65535;
    tp->snd_nxt = tp->snd_una = SND_NXT;
    tp->rx_opt.ts_recent = ts_recent;
    tp->rx_opt.ts_recent_stamp = ts_recent_stamp;
    inet_csk(sk)->rto = rto;
    tcp_time_wait(sk, substate, timeo);
    EXPECT_EQ(sk->state, TCP_CLOSE);
    return lookup_put();
  }
  // The record of the four-tuple (the lookup's reference is dropped).
  static sock *lookup_put() {
    sock *sk = lookup();
    if (sk)
      sock_gen_put(sk);
    return sk;
  }
  static sock *lookup() {
    return __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000), cpu_to_be32(LOCAL),
                                     80, 0, 0);
  }
  std::vector<sock *> socks_;
};

TEST_F(TcpTimeWait, TheRecordStandsInTheSocketsPlaceUntilItsTimerFires) {
  const s32 count_before = atomic_read(&tcp_death_row.tw_count);
  sock *twsk = close_into(TCP_TIME_WAIT, 10);
  ASSERT_NE(twsk, nullptr);
  inet_timewait_sock *tw = inet_twsk(twsk);
  EXPECT_EQ(twsk->state, TCP_TIME_WAIT);
  EXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
  EXPECT_EQ(tw->tw_snd_nxt, SND_NXT);
  EXPECT_EQ(tw->tw_rcv_nxt, RCV_NXT);
  EXPECT_EQ(tw->tw_rcv_wnd, 65535u);
  EXPECT_EQ(atomic_read(&tw->tw_refcnt), 3) << "bind list, chain and timer";
  EXPECT_EQ(atomic_read(&tcp_death_row.tw_count), count_before + 1);
  // TIME_WAIT always waits the full 60 s, whatever was asked.
  EXPECT_TRUE(host::timer_pending(&tw->tw_timer));
  EXPECT_EQ(tw->tw_timer.expires, 100000u + 6000);
  EXPECT_FALSE(tw->tw_kill);
  // It holds the port in the socket's bucket; the socket left it.
  ASSERT_NE(tw->tw_tb, nullptr);
  EXPECT_EQ(tw->tw_tb->owners.first, &twsk->bind_node);
  EXPECT_EQ(twsk->bind_node.next, nullptr);

  EXPECT_TRUE(host::run_timer(&tw->tw_timer));
  EXPECT_EQ(lookup(), nullptr);
  EXPECT_EQ(atomic_read(&tcp_death_row.tw_count), count_before);
}

TEST_F(TcpTimeWait, FinWait2WaitsAtLeastThreeAndAHalfRto) {
  sock *twsk = close_into(TCP_FIN_WAIT2, 10, 0, 0, 20);
  ASSERT_NE(twsk, nullptr);
  EXPECT_EQ(inet_twsk(twsk)->tw_substate, TCP_FIN_WAIT2);
  EXPECT_EQ(inet_twsk(twsk)->tw_timer.expires, 100000u + 70);
  EXPECT_TRUE(inet_twsk(twsk)->tw_kill) << "a period of at most 4 s";
}

TEST_F(TcpTimeWait, AFullRegistryLeavesNoRecordAndReleasesThePort) {
  init_net.ipv4.sysctl_tcp_max_tw_buckets = 0;
  EXPECT_EQ(close_into(TCP_TIME_WAIT, 0), nullptr);
  EXPECT_EQ(inet_csk(socks_[0])->bind_hash, nullptr);
}

TEST_F(TcpTimeWait, PurgeKillsOnlyTheRecordsOfADyingNamespace) {
  sock *twsk = close_into(TCP_TIME_WAIT, 0);
  ASSERT_NE(twsk, nullptr);
  inet_twsk_purge(&tcp_hashinfo, AF_INET);
  EXPECT_EQ(lookup_put(), twsk) << "the initial namespace lives on";
  const unsigned int count = refcount_read(&init_net.count);
  atomic_set(&init_net.count.refs, 0);
  inet_twsk_purge(&tcp_hashinfo, AF_INET);
  atomic_set(&init_net.count.refs, static_cast<int>(count));
  EXPECT_EQ(lookup(), nullptr);
}

// Each late segment's verdict and what it leaves of the record.
TEST_F(TcpTimeWait, VerdictsOnLateSegments) {
  const s32 now = static_cast<s32>(get_seconds());
  struct {
    const char *name;
    int substate;
    u32 ts_recent;
    s32 stamp_age;  // seconds before now; -1: the peer used no timestamps
    int rfc1337;
    u8 flags;
    u32 seq;
    unsigned int payload;
    std::vector<u8> options;
    tcp_tw_status verdict;
    bool alive;
    u8 substate_after;
    bool rearmed;  // the wait starts again at this moment
  } cases[] = {
      {"FIN_WAIT_2: an old timestamp is answered", TCP_FIN_WAIT2, 1000, 0, 0, TCPHDR_ACK, RCV_NXT, 0,
       ts_option(500), TCP_TW_ACK, true, TCP_FIN_WAIT2, false},
      {"FIN_WAIT_2: beyond the window is answered", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_ACK, RCV_NXT + 70000, 0, {},
       TCP_TW_ACK, true, TCP_FIN_WAIT2, false},
      {"FIN_WAIT_2: a RST in the window kills", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_RST, RCV_NXT + 10, 0, {},
       TCP_TW_SUCCESS, false, 0, false},
      {"FIN_WAIT_2: a SYN at rcv_nxt is reset", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_SYN, RCV_NXT, 0, {}, TCP_TW_RST,
       true, TCP_FIN_WAIT2, false},
      {"FIN_WAIT_2: new data are reset", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_ACK, RCV_NXT, 10, {}, TCP_TW_RST, true,
       TCP_FIN_WAIT2, false},
      {"FIN_WAIT_2: a bare ACK changes nothing", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_ACK, RCV_NXT, 0, {},
       TCP_TW_SUCCESS, true, TCP_FIN_WAIT2, false},
      {"FIN_WAIT_2: the FIN starts TIME_WAIT", TCP_FIN_WAIT2, 0, -1, 0, TCPHDR_ACK | TCPHDR_FIN, RCV_NXT, 0, {},
       TCP_TW_ACK, true, TCP_TIME_WAIT, true},
      {"an in-sequence RST kills", TCP_TIME_WAIT, 0, -1, 0, TCPHDR_RST, RCV_NXT, 0, {}, TCP_TW_SUCCESS, false, 0,
       false},
      {"an in-sequence RST is ignored under rfc1337", TCP_TIME_WAIT, 0, -1, 1, TCPHDR_RST, RCV_NXT, 0, {},
       TCP_TW_SUCCESS, true, TCP_TIME_WAIT, false},
      {"a RST with an old timestamp is dropped", TCP_TIME_WAIT, 1000, 10, 0, TCPHDR_RST, RCV_NXT, 0, ts_option(500),
       TCP_TW_SUCCESS, true, TCP_TIME_WAIT, false},
      {"a RST with an old timestamp kills a minute on", TCP_TIME_WAIT, 1000, 61, 0, TCPHDR_RST, RCV_NXT, 0,
       ts_option(500), TCP_TW_SUCCESS, false, 0, false},
      {"an in-sequence ACK restarts the wait", TCP_TIME_WAIT, 0, -1, 0, TCPHDR_ACK, RCV_NXT, 0, {}, TCP_TW_SUCCESS,
       true, TCP_TIME_WAIT, true},
      {"an old timestamp is answered and restarts the wait", TCP_TIME_WAIT, 1000, 0, 0, TCPHDR_ACK, RCV_NXT, 0,
       ts_option(500), TCP_TW_ACK, true, TCP_TIME_WAIT, true},
      {"a higher SYN opens a new connection", TCP_TIME_WAIT, 0, -1, 0, TCPHDR_SYN, RCV_NXT + 1000, 0, {}, TCP_TW_SYN,
       true, TCP_TIME_WAIT, false},
      {"a SYN with a newer timestamp opens one too", TCP_TIME_WAIT, 1000, 0, 0, TCPHDR_SYN, RCV_NXT - 1000, 0,
       ts_option(2000), TCP_TW_SYN, true, TCP_TIME_WAIT, false},
      {"a lower SYN is answered, the wait is not prolonged", TCP_TIME_WAIT, 0, -1, 0, TCPHDR_SYN, RCV_NXT - 1000, 0,
       {}, TCP_TW_ACK, true, TCP_TIME_WAIT, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    jiffies = 100000;
    sysctl_tcp_rfc1337 = c.rfc1337;
    sock *twsk = close_into(c.substate, 6000, c.ts_recent, c.stamp_age < 0 ? 0 : now - c.stamp_age);
    ASSERT_NE(twsk, nullptr);
    inet_timewait_sock *tw = inet_twsk(twsk);
    const u32 expires = tw->tw_timer.expires;
    jiffies = 100100;
    seg_spec s;
    s.flags = c.flags;
    s.seq = c.seq;
    s.ack = SND_NXT;
    s.payload = c.payload;
    s.options = c.options;
    skbuff *skb = make_cb_segment(s);
    sock_hold(twsk);  // the caller's reference, as a lookup takes it
    EXPECT_EQ(tcp_timewait_state_process(tw, skb, tcp_hdr(skb)), c.verdict);
    if (c.verdict == TCP_TW_SYN) {
      EXPECT_EQ(TCP_SKB_CB(skb)->tcp_tw_isn, SND_NXT + 65537);
    }
    if (c.verdict != TCP_TW_SUCCESS)
      sock_gen_put(twsk);  // the verdict left the reference to the caller
    kfree_skb(skb);
    EXPECT_EQ(lookup_put() != nullptr, c.alive);
    if (c.alive) {
      EXPECT_EQ(tw->tw_substate, c.substate_after);
      EXPECT_EQ(tw->tw_timer.expires, c.rearmed ? 100100u + 6000 : expires);
      EXPECT_TRUE(host::run_timer(&tw->tw_timer));
    }
    EXPECT_EQ(lookup(), nullptr);
    free_tcp_sock(socks_.back());
    socks_.pop_back();
  }
}

// Through the receive entry: an ACK verdict answers from the record's
// sequence state, a RST verdict resets and ends the record.
TEST_F(TcpTimeWait, TheReceiveEntryCarriesOutTheVerdicts) {
  ASSERT_NE(close_into(TCP_FIN_WAIT2, 6000), nullptr);
  seg_spec fin;
  fin.flags = TCPHDR_ACK | TCPHDR_FIN;
  fin.seq = RCV_NXT;
  fin.ack = SND_NXT;
  tcp_v4_rcv(make_segment(fin));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TCPHDR_ACK);
  EXPECT_EQ(replies[0].seq, SND_NXT);
  EXPECT_EQ(replies[0].ack, RCV_NXT + 1);
  EXPECT_EQ(replies[0].window, 65535);
  sock *twsk = lookup_put();
  ASSERT_NE(twsk, nullptr);
  EXPECT_EQ(inet_twsk(twsk)->tw_substate, TCP_TIME_WAIT);
  EXPECT_EQ(atomic_read(&twsk->refcnt), 3) << "the lookup's reference went with the ACK";

  replies.clear();
  seg_spec data = fin;
  data.flags = TCPHDR_ACK;
  data.seq = RCV_NXT + 1;
  data.payload = 20;
  // New data after both FINs lie beyond the (now closed) sequence: an ACK.
  tcp_v4_rcv(make_segment(data));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TCPHDR_ACK);
  EXPECT_EQ(replies[0].ack, RCV_NXT + 1);

  replies.clear();
  seg_spec rst = fin;
  rst.flags = TCPHDR_RST;
  rst.seq = RCV_NXT + 1;
  tcp_v4_rcv(make_segment(rst));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(lookup(), nullptr);
}

}  // namespace
}  // namespace zavik
