// The socket timers and the application's end of a connection: the
// retransmission timeout's back-off and give-up rules, keepalive probes,
// delayed ACKs, and close, shutdown, disconnect and abort.
#include <gtest/gtest.h>

#include <algorithm>

#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <host/printk.h>
#include <host/timer.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

class TcpTimer : public ::testing::Test {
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
    saved_ = init_net.ipv4;
    max_orphans_ = sysctl_tcp_max_orphans;
    sysctl_tcp_max_orphans = 1000;
    init_net.ipv4.sysctl_tcp_max_tw_buckets = 16;
  }
  void TearDown() override {
    for (sock *sk : socks_)
      free_tcp_sock(sk);
    init_net.ipv4 = saved_;
    sysctl_tcp_max_orphans = max_orphans_;
  }
  sock *sock_() {
    socks_.push_back(new_tcp_sock());
    sock *sk = socks_.back();
    sk->num = 80;
    inet_sk(sk)->inet_sport = htons(80);
    sk->dport = htons(40000);
    return sk;
  }
  sock *connecting() {
    sock *sk = sock_();
    tcp_sk(sk)->write_seq = 1000000;
    sk->state = TCP_SYN_SENT;
    EXPECT_EQ(tcp_connect(sk), 0);
    return sk;
  }
  sock *established() {
    sock *sk = sock_();
    tcp_sock *tp = tcp_sk(sk);
    sk->state = TCP_ESTABLISHED;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 5000;
    tp->rcv_wnd = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = tp->pushed_seq = 9000;
    tp->snd_wnd = tp->max_window = 8192;
    tp->window_clamp = tp->rcv_ssthresh = 65535;
    inet_csk(sk)->ack.rcv_mss = 536;
    inet_csk(sk)->ack.lrcvtime = tp->rcv_tstamp = static_cast<u32>(jiffies);
    tp->tcp_header_len = 20;
    tcp_mstamp_refresh(tp);
    return sk;
  }
  // One sent, unacknowledged packet of len bytes at snd_una.
  static void sent_packet(sock *sk, u32 len) {
    tcp_sock *tp = tcp_sk(sk);
    skbuff *skb = sk_stream_alloc_skb(sk, 0, GFP_KERNEL, true);
    TCP_SKB_CB(skb)->seq = tp->snd_una;
    TCP_SKB_CB(skb)->end_seq = tp->snd_una + len;
    TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
    tcp_skb_pcount_set(skb, 1);
    skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
    __skb_queue_tail(&sk->write_queue, skb);
    sk->wmem_queued += static_cast<int>(skb->truesize);
    sk_mem_charge(sk, static_cast<int>(skb->truesize));
    tp->snd_nxt = tp->write_seq = tp->snd_una + len;
    tp->packets_out = 1;
  }
  // Runs the retransmit timer at its expiry.
  static void expire_rto(sock *sk) {
    jiffies = inet_csk(sk)->timeout;
    ASSERT_TRUE(host::run_timer(&inet_csk(sk)->retransmit_timer));
  }
  static void expire_keepalive(sock *sk) {
    jiffies = sk->timer.expires;
    ASSERT_TRUE(host::run_timer(&sk->timer));
  }

  std::vector<sock *> socks_;
  netns_ipv4 saved_;
  int max_orphans_ = 0;
};

// ---- The retransmission timeout -----------------------------------------------------------

TEST_F(TcpTimer, DurationOfRetransmissionBoundaries) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  const struct {
    unsigned int boundary;
    u32 ms;
  } table[] = {{1, 600}, {3, 3000}, {6, 25400}, {8, 102200}, {9, 204600}, {15, 924600}};
  inet_csk(sk)->retransmits = 1;
  tp->retrans_stamp = 50000;
  for (const auto &row : table) {
    SCOPED_TRACE(row.boundary);
    tp->tcp_mstamp = static_cast<u64>(50000 + row.ms - 1) * 1000;
    EXPECT_FALSE(retransmits_timed_out(sk, row.boundary, 0));
    tp->tcp_mstamp += 1000;
    EXPECT_TRUE(retransmits_timed_out(sk, row.boundary, 0));
  }
  // An explicit limit in ms replaces the boundary's duration.
  tp->tcp_mstamp = static_cast<u64>(50000 + 1500) * 1000;
  EXPECT_TRUE(retransmits_timed_out(sk, 15, 1500));
  EXPECT_FALSE(retransmits_timed_out(sk, 15, 1501));
  // No start time (nothing retransmitted, nothing queued): not passed.
  tp->retrans_stamp = 0;
  tp->tcp_mstamp = 1000000ull * 1000;
  EXPECT_FALSE(retransmits_timed_out(sk, 1, 0));
  // The head packet's send time is the start when no retransmission time is kept.
  tp->tcp_mstamp = 70000ull * 1000;
  sent_packet(sk, 100);
  tp->tcp_mstamp = (70000ull + 600) * 1000;
  EXPECT_TRUE(retransmits_timed_out(sk, 1, 0));
  inet_csk(sk)->retransmits = 0;
  EXPECT_FALSE(retransmits_timed_out(sk, 1, 0)) << "nothing retransmitted yet";
}

TEST_F(TcpTimer, SynRetriesBackOffThenGiveUpWithTimeout) {
  init_net.ipv4.sysctl_tcp_syn_retries = 1;
  sock *sk = connecting();
  inet_connection_sock *icsk = inet_csk(sk);
  ASSERT_EQ(icsk->pending_timer, ICSK_TIME_RETRANS);
  EXPECT_EQ(icsk->timeout, 100000u + 100);
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_SYN_SENT);
  EXPECT_EQ(icsk->retransmits, 1);
  EXPECT_EQ(icsk->backoff, 1);
  EXPECT_EQ(icsk->rto, 200u);
  EXPECT_EQ(icsk->timeout, 100100u + 200);
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ETIMEDOUT);
  EXPECT_FALSE(host::timer_pending(&icsk->retransmit_timer));
}

TEST_F(TcpTimer, AnEarlyExpiryOnlyRearms) {
  sock *sk = connecting();
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->timeout = jiffies + 50;  // moved later after the timer was armed
  ASSERT_TRUE(host::run_timer(&icsk->retransmit_timer));
  EXPECT_EQ(icsk->retransmits, 0);
  EXPECT_EQ(icsk->rto, 100u);
  EXPECT_TRUE(host::timer_pending(&icsk->retransmit_timer));
  EXPECT_EQ(icsk->retransmit_timer.expires, 100050u);
}

TEST_F(TcpTimer, ZeroWindowTimeoutsNeitherCountNorBackOff) {
  sock *sk = established();
  inet_connection_sock *icsk = inet_csk(sk);
  sent_packet(sk, 100);
  tcp_sk(sk)->snd_wnd = 0;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
  EXPECT_EQ(icsk->retransmits, 0);
  EXPECT_EQ(icsk->backoff, 0);
  EXPECT_EQ(icsk->rto, 200u);
  // No ACK for more than 120 s: given up.
  tcp_sk(sk)->rcv_tstamp = static_cast<u32>(inet_csk(sk)->timeout - TCP_RTO_MAX - 1);
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ETIMEDOUT);
}

TEST_F(TcpTimer, ThinStreamsRetryAtALinearPace) {
  for (bool thin : {false, true}) {
    SCOPED_TRACE(thin);
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    sent_packet(sk, 100);
    tp->thin_lto = thin;
    tp->snd_ssthresh = 10;
    tp->srtt_us = 100000 << 3;
    tp->rttvar_us = 50000;
    icsk->rto = 40;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
    expire_rto(sk);
    EXPECT_EQ(icsk->retransmits, 1);
    EXPECT_EQ(icsk->rto, thin ? 15u : 80u) << "SRTT + RTTVAR, or doubled";
    EXPECT_EQ(icsk->backoff, thin ? 0 : 1);
  }
}

TEST_F(TcpTimer, TheTimeoutDoublesUpToTheMaximum) {
  const struct {
    u32 rto, doubled;
  } cases[] = {{40, 80}, {5999, 11998}, {6000, TCP_RTO_MAX}, {7000, TCP_RTO_MAX}, {TCP_RTO_MAX, TCP_RTO_MAX}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.rto);
    sock *sk = established();
    inet_connection_sock *icsk = inet_csk(sk);
    sent_packet(sk, 100);
    icsk->rto = c.rto;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
    expire_rto(sk);
    ASSERT_EQ(sk->state, TCP_ESTABLISHED);
    EXPECT_EQ(icsk->rto, c.doubled);
    EXPECT_EQ(icsk->pending_timer, ICSK_TIME_RETRANS);
    EXPECT_EQ(icsk->timeout, jiffies + c.doubled);
  }
}

TEST_F(TcpTimer, UserTimeoutEndsAConnectionWithTheSoftError) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  sent_packet(sk, 100);
  icsk->user_timeout = 100;  // 1 s
  icsk->retransmits = 1;
  sk->err_soft = EHOSTUNREACH;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
  tcp_mstamp_refresh(tp);
  tp->retrans_stamp = tcp_time_stamp(tp) - 2000;
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, EHOSTUNREACH);
  EXPECT_TRUE(sk->write_queue.next == reinterpret_cast<skbuff *>(&sk->write_queue)) << "the write queue is purged";
}

// ---- Keepalive and delayed ACKs --------------------------------------------------------------

TEST_F(TcpTimer, KeepaliveProbesThenResetsWithTimeout) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->keepalive_time = tp->keepalive_intvl = 100;
  tp->keepalive_probes = 2;
  tcp_set_keepalive(sk, 1);
  sock_set_flag(sk, SOCK_KEEPOPEN);
  ASSERT_TRUE(host::timer_pending(&sk->timer));
  EXPECT_EQ(sk->timer.expires, 100000u + 100);
  for (int probe = 1; probe <= 2; probe++) {
    SCOPED_TRACE(probe);
    expire_keepalive(sk);
    ASSERT_EQ(sent.size(), static_cast<size_t>(probe));
    EXPECT_EQ(sent.back().seq, 8999u) << "a probe one below snd_una";
    EXPECT_EQ(inet_csk(sk)->probes_out, probe);
    EXPECT_EQ(sk->timer.expires, jiffies + 100);
  }
  expire_keepalive(sk);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back().flags & TCPHDR_RST, TCPHDR_RST);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ETIMEDOUT);
}

TEST_F(TcpTimer, KeepaliveWaitsOutTheIdleTimeAndIgnoresListeners) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->keepalive_time = 1000;
  tcp_set_keepalive(sk, 1);
  sock_set_flag(sk, SOCK_KEEPOPEN);
  // A segment 300 jiffies in: the timer waits for the rest of the idle time.
  jiffies = 100300;
  inet_csk(sk)->ack.lrcvtime = tp->rcv_tstamp = static_cast<u32>(jiffies);
  expire_keepalive(sk);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sk->timer.expires, 101000u + 300);
  tcp_set_keepalive(sk, 0);
  EXPECT_FALSE(host::timer_pending(&sk->timer));

  sk->state = TCP_LISTEN;
  inet_csk_reset_keepalive_timer(sk, 10);
  host::reset_printk();
  expire_keepalive(sk);
  EXPECT_NE(strstr(host::printk_messages.text, "Hmm... keepalive on a LISTEN ???"), nullptr);
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(host::timer_pending(&sk->timer));
  sk->state = TCP_CLOSE;
}

TEST_F(TcpTimer, AMissedDelayedAckInflatesAtoOrEndsInteractiveMode) {
  const struct {
    u8 pingpong;
    u32 ato, rto, ato_after;
  } cases[] = {{0, 10, 100, 20}, {0, 80, 100, 100}, {1, 10, 100, 4}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ato);
    sock *sk = established();
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->ack.pingpong = c.pingpong;
    icsk->ack.ato = c.ato;
    icsk->rto = c.rto;
    icsk->ack.pending = ICSK_ACK_SCHED;
    size_t before = sent.size();
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, 4, TCP_RTO_MAX);
    jiffies = icsk->ack.timeout;
    ASSERT_TRUE(host::run_timer(&icsk->delack_timer));
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().flags, TCPHDR_ACK);
    EXPECT_EQ(sent.back().ack, 5000u);
    EXPECT_EQ(icsk->ack.ato, c.ato_after);
    EXPECT_EQ(icsk->ack.pingpong, 0);
    jiffies = 100000;
  }
}

// ---- Close, shutdown, disconnect, abort ------------------------------------------------------

class TcpClose : public TcpTimer {
 protected:
  // Closes sk as its last file reference goes, keeping a reference so that
  // the outcome can be read.
  void close(sock *sk, long timeout = 0) {
    sock_hold(sk);
    socks_.erase(std::find(socks_.begin(), socks_.end(), sk));
    tcp_close(sk, timeout);
    held_.push_back(sk);
  }
  void TearDown() override {
    for (sock *sk : held_) {
      if (sk->state != TCP_CLOSE)
        tcp_done(sk);  // the orphan ends as the protocol would end it
      EXPECT_EQ(atomic_read(&sk->refcnt), 1) << "only the test's reference is left";
      sock_put(sk);
    }
    // TIME-WAIT records end by their timers.
    while (sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000),
                                                cpu_to_be32(LOCAL), 80, 0, 0)) {
      sock_gen_put(tw);
      if (!host::run_timer(&inet_twsk(tw)->tw_timer))
        break;
    }
    EXPECT_EQ(tcp_orphan_count, orphans_);
    TcpTimer::TearDown();
  }
  void SetUp() override {
    TcpTimer::SetUp();
    orphans_ = tcp_orphan_count;
  }
  // A bound and hashed connection, as a TIME-WAIT record needs.
  sock *hashed_established() {
    sock *sk = established();
    hlist_head *head = &tcp_hashinfo.bhash[inet_bhashfn(&init_net, 80, tcp_hashinfo.bhash_size)];
    inet_bind_hash(sk, inet_bind_bucket_create(tcp_hashinfo.bind_bucket_cachep, &init_net, head, 80), 80);
    EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
    return sk;
  }
  // Makes sk an orphan as a close leaves it, keeping a reference.
  void orphan(sock *sk) {
    sock_hold(sk);
    socks_.erase(std::find(socks_.begin(), socks_.end(), sk));
    sock_set_flag(sk, SOCK_DEAD);
    tcp_orphan_count++;
    held_.push_back(sk);
  }
  static void unread(sock *sk, u32 len, bool fin) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    TCP_SKB_CB(skb)->seq = tcp_sk(sk)->copied_seq;
    TCP_SKB_CB(skb)->end_seq = tcp_sk(sk)->copied_seq + len + (fin ? 1 : 0);
    TCP_SKB_CB(skb)->tcp_flags = fin ? TCPHDR_FIN | TCPHDR_ACK : TCPHDR_ACK;
    __skb_queue_tail(&sk->receive_queue, skb);
  }
  std::vector<sock *> held_;
  s64 orphans_ = 0;
};

TEST_F(TcpClose, TheCloseStateTable) {
  const struct {
    u8 from, to;
    bool fin;
  } table[] = {
      {TCP_ESTABLISHED, TCP_FIN_WAIT1, true}, {TCP_SYN_SENT, TCP_CLOSE, false},
      {TCP_SYN_RECV, TCP_FIN_WAIT1, true},    {TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
      {TCP_FIN_WAIT2, TCP_FIN_WAIT2, false},  {TCP_TIME_WAIT, TCP_CLOSE, false},
      {TCP_CLOSE, TCP_CLOSE, false},          {TCP_CLOSE_WAIT, TCP_LAST_ACK, true},
      {TCP_LAST_ACK, TCP_LAST_ACK, false},    {TCP_LISTEN, TCP_CLOSE, false},
      {TCP_CLOSING, TCP_CLOSING, false},      {TCP_NEW_SYN_RECV, TCP_CLOSE, false},
  };
  sock *sk = sock_();
  for (const auto &row : table) {
    SCOPED_TRACE(row.from);
    sk->state = row.from;
    EXPECT_EQ(tcp_close_state(sk) != 0, row.fin);
    EXPECT_EQ(sk->state, row.to);
  }
  sk->state = TCP_CLOSE;
}

TEST_F(TcpClose, UnreadDataResetsAFullyReadConnectionSendsItsFin) {
  const struct {
    const char *name;
    u8 state;
    u32 unread;
    bool fin_buffer;
    u8 flags, state_after;
  } cases[] = {
      {"one unread byte", TCP_ESTABLISHED, 1, false, TCPHDR_RST | TCPHDR_ACK, TCP_CLOSE},
      {"all read", TCP_ESTABLISHED, 0, false, TCPHDR_FIN | TCPHDR_ACK, TCP_FIN_WAIT1},
      {"only the peer's FIN unread", TCP_CLOSE_WAIT, 0, true, TCPHDR_FIN | TCPHDR_ACK, TCP_LAST_ACK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    sock *sk = established();
    sk->state = c.state;
    if (c.unread || c.fin_buffer)
      unread(sk, c.unread, c.fin_buffer);
    close(sk);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, c.flags);
    EXPECT_EQ(sk->state, c.state_after);
    EXPECT_TRUE(sock_flag(sk, SOCK_DEAD));
  }
}

TEST_F(TcpClose, TooManyOrphansResetAtClose) {
  sysctl_tcp_max_orphans = 0;
  sock *sk = established();
  host::reset_printk();
  close(sk);
  EXPECT_NE(strstr(host::printk_messages.text, "TCP: too many orphaned sockets"), nullptr);
  ASSERT_EQ(sent.size(), 2u) << "the FIN, then the reset";
  EXPECT_EQ(sent[0].flags, TCPHDR_FIN | TCPHDR_ACK);
  EXPECT_EQ(sent[1].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);
}

TEST_F(TcpClose, LingeringForNoTimeDisconnectsWithAReset) {
  sock *sk = established();
  sock_set_flag(sk, SOCK_LINGER);
  sk->lingertime = 0;
  close(sk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);
}

TEST_F(TcpClose, AnOrphanInFinWait2) {
  // No FIN_WAIT_2 time at all: reset at once.
  sock *sk = established();
  sk->state = TCP_FIN_WAIT2;
  tcp_sk(sk)->linger2 = -1;
  close(sk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);

  // 30 s with a 1 s RTO: a TIME-WAIT record in FIN_WAIT_2 for 30 s.
  init_net.ipv4.sysctl_tcp_fin_timeout = 3000;
  sk = hashed_established();
  sk->state = TCP_FIN_WAIT2;
  inet_csk(sk)->rto = 100;
  close(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000), cpu_to_be32(LOCAL),
                                       80, 0, 0);
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(inet_twsk(tw)->tw_substate, TCP_FIN_WAIT2);
  EXPECT_EQ(inet_twsk(tw)->tw_timer.expires, jiffies + 3000);
  sock_gen_put(tw);
  ASSERT_TRUE(host::run_timer(&inet_twsk(tw)->tw_timer));

  // 90 s: the keepalive timer runs the first 30 s, a record the rest.
  sk = hashed_established();
  sk->state = TCP_FIN_WAIT2;
  tcp_sk(sk)->linger2 = 9000;
  close(sk);
  EXPECT_EQ(sk->state, TCP_FIN_WAIT2);
  ASSERT_TRUE(host::timer_pending(&sk->timer));
  EXPECT_EQ(sk->timer.expires, jiffies + 3000);
  expire_keepalive(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  tw = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000), cpu_to_be32(LOCAL), 80,
                                 0, 0);
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(inet_twsk(tw)->tw_timer.expires, jiffies + 3000);
  sock_gen_put(tw);
}

// The retransmission timeout of an orphan: the orphan limit resets it, a
// dead orphan hit by an ICMP error gets no retries.
TEST_F(TcpClose, OrphansGiveUpEarlierAtTheirTimeout) {
  sysctl_tcp_max_orphans = 0;
  sock *sk = established();
  sent_packet(sk, 100);
  orphan(sk);
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto, TCP_RTO_MAX);
  host::reset_printk();
  expire_rto(sk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_NE(strstr(host::printk_messages.text, "TCP: too many orphaned sockets"), nullptr);

  sysctl_tcp_max_orphans = 1000;
  sent.clear();
  sk = established();
  sent_packet(sk, 100);
  orphan(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->rto = TCP_RTO_MAX;  // no longer alive
  icsk->retransmits = 1;
  sk->err_soft = EHOSTUNREACH;
  tcp_sk(sk)->lsndtime = static_cast<u32>(jiffies);
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 100, TCP_RTO_MAX);
  tcp_mstamp_refresh(tcp_sk(sk));
  tcp_sk(sk)->retrans_stamp = tcp_time_stamp(tcp_sk(sk)) - 5000;
  expire_rto(sk);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, EHOSTUNREACH);
  EXPECT_TRUE(sent.empty()) << "given up without a reset";
}

TEST_F(TcpClose, ShutdownSendsAFinOnlyFromOpenStates) {
  sock *sk = connecting();
  sent.clear();
  tcp_shutdown(sk, SEND_SHUTDOWN);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_TRUE(sent.empty());

  sk = established();
  tcp_shutdown(sk, RCV_SHUTDOWN);
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
  tcp_shutdown(sk, RCV_SHUTDOWN | SEND_SHUTDOWN);
  EXPECT_EQ(sk->state, TCP_FIN_WAIT1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_FIN | TCPHDR_ACK);
  tcp_shutdown(sk, SEND_SHUTDOWN);
  EXPECT_EQ(sent.size(), 1u) << "one FIN";
}

TEST_F(TcpClose, DisconnectResetsAndStartsBeyondTheOldWindow) {
  sock *sk = established();
  unread(sk, 10, false);
  EXPECT_EQ(tcp_disconnect(sk, 0), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ECONNRESET);
  EXPECT_EQ(tcp_sk(sk)->write_seq, 9000u + 8192 + 2);
  EXPECT_EQ(sk->dport, 0);
  EXPECT_EQ(sk->rcv_saddr, 0u);
  EXPECT_EQ(tcp_sk(sk)->snd_cwnd, 2u);
  EXPECT_EQ(inet_csk(sk)->ack.rcv_mss, 88);
  EXPECT_TRUE(skb_queue_empty(&sk->receive_queue));

  // From SYN_SENT nothing is sent, but the connect fails.
  sent.clear();
  sk = connecting();
  sent.clear();
  tcp_disconnect(sk, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sk->err, ECONNRESET);
}

TEST_F(TcpClose, AbortResetsAConnectionButNotATimeWaitRecord) {
  sock *sk = established();
  EXPECT_EQ(tcp_abort(sk, ECONNABORTED), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_RST | TCPHDR_ACK);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ECONNABORTED);

  sk = hashed_established();
  tcp_time_wait(sk, TCP_TIME_WAIT, 0);
  sock *tw = __inet_lookup_established(&init_net, &tcp_hashinfo, cpu_to_be32(PEER), htons(40000), cpu_to_be32(LOCAL),
                                       80, 0, 0);
  ASSERT_NE(tw, nullptr);
  EXPECT_EQ(tcp_abort(tw, ECONNABORTED), -EOPNOTSUPP);
  sock_gen_put(tw);
}

}  // namespace
}  // namespace zavik
