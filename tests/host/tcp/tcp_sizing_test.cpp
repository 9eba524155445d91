// Segment sizing and the receiving side's tuning over the real sources: the
// MSS from the path MTU and the peer's window, the options due, MTU probes,
// cutting and trimming queued packets, the peer-MSS estimate, quick ACKs,
// window growth, autotuning and the ECN reaction.
#include <gtest/gtest.h>

#include <string.h>

#include <host/printk.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

class TcpSizing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override {
    sent.clear();
    replies.clear();
    jiffies = 200000;
  }
  void TearDown() override {
    init_net.ipv4.sysctl_tcp_mtu_probing = 0;
    for (sock *sk : socks_)
      free_tcp_sock(sk);
  }
  // An established connection with a 1460-byte peer MSS on a 1500-byte path.
  sock *established(bool timestamps = false) {
    socks_.push_back(new_tcp_sock());
    sock *sk = socks_.back();
    tcp_sock *tp = tcp_sk(sk);
    sk->state = TCP_ESTABLISHED;
    tp->rx_opt.mss_clamp = 1460;
    tp->advmss = 1460;
    tp->tcp_header_len = timestamps ? 32 : 20;
    tp->rx_opt.tstamp_ok = timestamps;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 5000;
    tp->rcv_wnd = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = 9000;
    tp->snd_wnd = 65535;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 20000;
    inet_csk(sk)->ack.rcv_mss = 536;
    return sk;
  }
  // A queued packet of len bytes at seq, counted as sent when it lies before snd_nxt.
  skbuff *queue(sock *sk, u32 seq, u32 len, u8 flags = TCPHDR_ACK) {
    skbuff *skb = sk_stream_alloc_skb(sk, static_cast<int>(len), GFP_KERNEL, true);
    memset(skb_put(skb, len), 0x5a, len);
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
    TCP_SKB_CB(skb)->tcp_flags = flags;
    tcp_skb_pcount_set(skb, 1);
    __skb_queue_tail(&sk->write_queue, skb);
    sk->wmem_queued += static_cast<int>(skb->truesize);
    sk_mem_charge(sk, static_cast<int>(skb->truesize));
    tcp_sk(sk)->write_seq = TCP_SKB_CB(skb)->end_seq;
    return skb;
  }
  std::vector<sock *> socks_;
};

TEST_F(TcpSizing, MssFromMtuAndPeerWindow) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), 1460);
  EXPECT_EQ(tcp_mss_to_mtu(sk, 1460), 1500);
  struct {
    u32 max_window;
    unsigned int mss;
  } cases[] = {{0, 1460}, {65535, 1460}, {1000, 500}, {500, 500}, {40, 48}};
  for (const auto &c : cases) {
    tp->max_window = c.max_window;
    EXPECT_EQ(tcp_sync_mss(sk, 1500), c.mss) << c.max_window;
    EXPECT_EQ(tp->mss_cache, c.mss);
  }
  tp->max_window = 0;
  // Timestamps and IP options come off; the peer's clamp caps it; the
  // lowest MSS floors it.
  tp->tcp_header_len = 32;
  inet_csk(sk)->ext_hdr_len = 8;
  EXPECT_EQ(tcp_sync_mss(sk, 1500), 1440u);
  EXPECT_EQ(inet_csk(sk)->last_pmtu, 1500u);
  EXPECT_EQ(tcp_sync_mss(sk, 9000), 1440u);
  EXPECT_EQ(tcp_mtu_to_mss(sk, 60), 48 - 12);

  // With probing on the MSS stays at what the search proved.
  init_net.ipv4.sysctl_tcp_mtu_probing = 2;
  inet_csk(sk)->ext_hdr_len = 0;
  tcp_mtup_init(sk);
  EXPECT_EQ(inet_csk(sk)->mtup.search_high, 1500);
  EXPECT_EQ(inet_csk(sk)->mtup.search_low, 1024 + 32 + 20);
  EXPECT_EQ(tcp_sync_mss(sk, 1500), 1024u);
}

TEST_F(TcpSizing, CurrentMssLessOptionsDue) {
  sock *sk = established(true);
  tcp_sock *tp = tcp_sk(sk);
  tcp_sync_mss(sk, 1500);
  ASSERT_EQ(tp->mss_cache, 1448u);
  EXPECT_EQ(tcp_current_mss(sk), 1448u);
  tp->rx_opt.num_sacks = 3;
  EXPECT_EQ(tcp_current_mss(sk), 1448u - 28);
  // A pending D-SACK comes first and still no more than three blocks fit.
  tp->rx_opt.dsack = 1;
  EXPECT_EQ(tcp_current_mss(sk), 1448u - 28);
  tp->rx_opt.num_sacks = 1;
  EXPECT_EQ(tcp_current_mss(sk), 1448u - 20);
  tp->rx_opt.dsack = 0;
  tp->rx_opt.num_sacks = 0;
  // A route whose MTU changed re-syncs before the next segment.
  static u32 metrics[RTAX_MAX] = {};
  metrics[RTAX_MTU - 1] = 1280;
  dst_entry dst = {};
  dst_init_metrics(&dst, metrics, true);
  sk->dst_cache = &dst;
  EXPECT_EQ(tcp_current_mss(sk), 1280u - 40 - 12);
  EXPECT_EQ(inet_csk(sk)->last_pmtu, 1280u);
  // So does a path MTU the route learned from an error, below its metric.
  static dst_ops learned = {};
  learned.mtu = [](const dst_entry *) -> unsigned int { return 1200; };
  dst.ops = &learned;
  EXPECT_EQ(tcp_current_mss(sk), 1200u - 40 - 12);
  EXPECT_EQ(inet_csk(sk)->last_pmtu, 1200u);
  sk->dst_cache = nullptr;
}

TEST_F(TcpSizing, FragmentKeepsFinOnTheSecondPiece) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = queue(sk, 9000, 3000, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
  TCP_SKB_CB(skb)->eor = 1;
  skb->ip_summed = CHECKSUM_PARTIAL;  // split by reference, counted per MSS
  ASSERT_EQ(tcp_fragment(sk, skb, 1000, 1000, GFP_KERNEL), 0);
  skbuff *second = skb->next;
  ASSERT_NE(second, reinterpret_cast<skbuff *>(&sk->write_queue));
  EXPECT_EQ(skb->len, 1000u);
  EXPECT_EQ(second->len, 2000u);
  EXPECT_EQ(TCP_SKB_CB(skb)->end_seq, 10000u);
  EXPECT_EQ(TCP_SKB_CB(second)->seq, 10000u);
  EXPECT_EQ(TCP_SKB_CB(second)->end_seq, 12001u);
  EXPECT_EQ(TCP_SKB_CB(skb)->tcp_flags, TCPHDR_ACK);
  EXPECT_EQ(TCP_SKB_CB(second)->tcp_flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
  EXPECT_FALSE(TCP_SKB_CB(skb)->eor);
  EXPECT_TRUE(TCP_SKB_CB(second)->eor);
  EXPECT_EQ(tcp_skb_pcount(second), 2u);
  EXPECT_EQ(tcp_fragment(sk, skb, 1001, 1000, GFP_KERNEL), -EINVAL);
  // Unsent: the in-flight count is left alone.
  EXPECT_EQ(tp->packets_out, 0u);
}

TEST_F(TcpSizing, FragmentOfSentPacketsKeepsCountersAndHonoursTheMemoryLimit) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  skbuff *a = queue(sk, 9000, 1000), *b = queue(sk, 10000, 1000), *c = queue(sk, 11000, 1000);
  // All three sent as one segment each, b lost.
  tp->snd_nxt = 12000;
  tp->packets_out = 3;
  TCP_SKB_CB(b)->sacked = TCPCB_LOST;
  tp->lost_out = 1;
  ASSERT_EQ(tcp_fragment(sk, b, 500, 500, GFP_KERNEL), 0);
  // Two segments in flight where one was: the counters follow.
  EXPECT_EQ(tcp_skb_pcount(b) + tcp_skb_pcount(b->next), 2u);
  EXPECT_EQ(tp->packets_out, 4u);
  EXPECT_EQ(tp->lost_out, 2u);
  EXPECT_EQ(TCP_SKB_CB(b->next)->sacked, TCPCB_LOST);

  // Far over the send buffer only the first and last sent packets are cut.
  int queued = sk->wmem_queued;
  sk->sndbuf = 0;
  sk->wmem_queued = 2 * 131840 + 100;
  EXPECT_EQ(tcp_fragment(sk, b, 100, 500, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(tcp_fragment(sk, a, 100, 500, GFP_KERNEL), 0);
  EXPECT_EQ(tcp_fragment(sk, c, 100, 500, GFP_KERNEL), 0);
  sk->wmem_queued = queued + (sk->wmem_queued - (2 * 131840 + 100));
}

TEST_F(TcpSizing, AdjustPcount) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = queue(sk, 9000, 3000);
  tp->packets_out = 10;
  tp->sacked_out = 4;
  tp->retrans_out = 2;
  tp->lost_out = 2;
  TCP_SKB_CB(skb)->sacked = TCPCB_SACKED_RETRANS | TCPCB_LOST;
  // Without SACK a positive decrement also comes off the duplicate-ACK count.
  tcp_adjust_pcount(sk, skb, 1);
  EXPECT_EQ(tp->packets_out, 9u);
  EXPECT_EQ(tp->retrans_out, 1u);
  EXPECT_EQ(tp->lost_out, 1u);
  EXPECT_EQ(tp->sacked_out, 3u);
  // With SACK the forward-ACK count shrinks for packets before the highest SACKed.
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  tp->fackets_out = 5;
  tp->snd_nxt = 20000;
  TCP_SKB_CB(skb)->sacked = 0;
  tcp_adjust_pcount(sk, skb, 1);
  EXPECT_EQ(tp->sacked_out, 3u);
  EXPECT_EQ(tp->fackets_out, 4u);
}

TEST_F(TcpSizing, TrimHeadDropsAcknowledgedBytes) {
  sock *sk = established();
  skbuff *skb = queue(sk, 9000, 3000);
  tcp_skb_pcount_set(skb, 3);
  TCP_SKB_CB(skb)->tcp_gso_size = 1000;
  skb->ip_summed = CHECKSUM_PARTIAL;
  ASSERT_EQ(tcp_trim_head(sk, skb, 1000), 0);
  EXPECT_EQ(skb->len, 2000u);
  EXPECT_EQ(TCP_SKB_CB(skb)->seq, 10000u);
  EXPECT_EQ(tcp_skb_pcount(skb), 2u);
  EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
}

TEST_F(TcpSizing, TsoSegments) {
  sock *sk = established();
  sk->gso_max_size = 65536;
  sk->gso_max_segs = 64;
  sk->pacing_shift = 10;
  sk->pacing_rate = 10000000;  // about 10 KB per millisecond
  EXPECT_EQ(tcp_tso_autosize(sk, 1000, 2), 9u);
  sk->pacing_rate = 100000;
  EXPECT_EQ(tcp_tso_segs(sk, 1000), 2u);  // at least tcp_min_tso_segs
  sk->pacing_rate = ~0u;
  EXPECT_EQ(tcp_tso_segs(sk, 1000), 64u);  // the socket's segment cap

  skbuff *skb = queue(sk, 9000, 2500);
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_skb_pcount_set(skb, 0);
  EXPECT_EQ(tcp_init_tso_segs(skb, 1000), 3);
  EXPECT_EQ(TCP_SKB_CB(skb)->tcp_gso_size, 1000u);
  EXPECT_EQ(tcp_init_tso_segs(skb, 1000), 3);  // kept: same size
  EXPECT_EQ(tcp_init_tso_segs(skb, 500), 5);
  skb->ip_summed = CHECKSUM_NONE;
  tcp_skb_pcount_set(skb, 0);
  EXPECT_EQ(tcp_init_tso_segs(skb, 500), 1);
}

TEST_F(TcpSizing, MtuProbeBuiltFromTheSendQueue) {
  init_net.ipv4.sysctl_tcp_mtu_probing = 2;
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, 1500);
  ASSERT_EQ(tp->mss_cache, 1024u);
  tp->snd_cwnd = 20;
  // The probe is (1500 + 1064) / 2 = 1282 bytes of IP: 1242 of data; it
  // needs 1242 + 4 * 1024 bytes queued.
  for (u32 seq = 9000; seq < 9000 + 6 * 1000; seq += 1000)
    queue(sk, seq, 1000);
  sk->send_head = skb_peek(&sk->write_queue);
  struct {
    const char *name;
    void (*set)(sock *);
    void (*undo)(sock *);
  } refusals[] = {
      {"cwnd 10", [](sock *s) { tcp_sk(s)->snd_cwnd = 10; }, [](sock *s) { tcp_sk(s)->snd_cwnd = 20; }},
      {"SACK blocks due", [](sock *s) { tcp_sk(s)->rx_opt.num_sacks = 1; },
       [](sock *s) { tcp_sk(s)->rx_opt.num_sacks = 0; }},
      {"recovery", [](sock *s) { inet_csk(s)->ca_state = TCP_CA_Recovery; },
       [](sock *s) { inet_csk(s)->ca_state = TCP_CA_Open; }},
      {"too little queued", [](sock *s) { tcp_sk(s)->write_seq = 9000 + 1242 + 4 * 1024 - 1; },
       [](sock *s) { tcp_sk(s)->write_seq = 15000; }},
  };
  for (const auto &r : refusals) {
    r.set(sk);
    EXPECT_EQ(tcp_mtu_probe(sk), -1) << r.name;
    r.undo(sk);
  }
  EXPECT_TRUE(sent.empty());

  ASSERT_EQ(tcp_mtu_probe(sk), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload, 1242u);
  EXPECT_EQ(sent[0].seq, 9000u);
  EXPECT_EQ(tp->snd_nxt, 9000u + 1242);
  EXPECT_EQ(tp->snd_cwnd, 19u);
  EXPECT_EQ(inet_csk(sk)->mtup.probe_size, 1282);
  EXPECT_EQ(tp->mtu_probe_seq_end, 9000u + 1242);
  // The probe took one packet whole and part of the next.
  skbuff *rest = sk->send_head;
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(TCP_SKB_CB(rest)->seq, 9000u + 1242);
  EXPECT_EQ(rest->len, 758u);
  // One probe at a time.
  EXPECT_EQ(tcp_mtu_probe(sk), -1);

  // A black hole with probing on halves the floor.
  tcp_mtu_probing(inet_csk(sk), sk);
  EXPECT_EQ(inet_csk(sk)->mtup.search_low, tcp_mss_to_mtu(sk, 512));
  EXPECT_EQ(tp->mss_cache, 512u);
}

// A probe that gets through raises the search's floor to its size: the MSS
// grows to it, the window keeps its bytes and the next probe bisects
// above. So with probing started by a black hole the MSS is not left at
// the floor the black hole set.
TEST_F(TcpSizing, AnAcknowledgedProbeRaisesTheMss) {
  init_net.ipv4.sysctl_tcp_mtu_probing = 1;
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, 1500);
  ASSERT_EQ(tp->mss_cache, 1460u) << "probing waits for a black hole";
  tcp_mtu_probing(icsk, sk);
  ASSERT_EQ(tp->mss_cache, 1024u);
  tp->snd_cwnd = 20;
  tp->snd_ssthresh = 100;
  for (u32 seq = 9000; seq < 9000 + 6 * 1000; seq += 1000)
    queue(sk, seq, 1000);
  sk->send_head = skb_peek(&sk->write_queue);
  ASSERT_EQ(tcp_mtu_probe(sk), 1);
  ASSERT_EQ(icsk->mtup.probe_size, 1282);

  seg_spec a;
  a.seq = 5000;
  a.ack = 9000 + 1242;
  a.flags = TCPHDR_ACK;
  a.window = 65535;
  skbuff *skb = make_cb_segment(a);
  tcp_rcv_established(sk, skb, tcp_hdr(skb));
  EXPECT_EQ(tp->snd_una, 9000u + 1242);
  EXPECT_EQ(icsk->mtup.probe_size, 0);
  EXPECT_EQ(icsk->mtup.search_low, 1282);
  EXPECT_EQ(tp->mss_cache, 1242u);
  // 19 segments of 1064 bytes of IP become 15 of 1282; ssthresh stays.
  EXPECT_EQ(tp->snd_cwnd, 19u * 1064 / 1282);
  EXPECT_EQ(tp->prior_ssthresh, 100u);
  EXPECT_EQ(tp->snd_ssthresh, 100u);
}

// ---- The receiving side ---------------------------------------------------------------------

skbuff *data_segment(u32 seq, unsigned int payload, u8 flags = TCPHDR_ACK, u8 ecn = 0) {
  seg_spec s;
  s.seq = seq;
  s.ack = 9000;
  s.flags = flags;
  s.payload = payload;
  skbuff *skb = make_cb_segment(s);
  TCP_SKB_CB(skb)->ip_dsfield = ecn;
  return skb;
}

TEST_F(TcpSizing, FirstDataQuickAcksAndPeerMssEstimate) {
  sock *sk = established();
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_initialize_rcv_mss(sk);
  EXPECT_EQ(icsk->ack.rcv_mss, 536u);
  skbuff *skb = data_segment(5000, 1460);
  tcp_event_data_recv(sk, skb);
  EXPECT_EQ(icsk->ack.ato, TCP_ATO_MIN);
  EXPECT_EQ(icsk->ack.rcv_mss, 1460u);
  // 65535 / (2 * 1460) = 22, at most 16; the window's growth asks for an
  // odd count.
  EXPECT_EQ(icsk->ack.quick, 17u);
  EXPECT_TRUE(icsk->ack.pending & ICSK_ACK_SCHED);
  kfree_skb(skb);

  // Pushed short segments set the pushed bits; two equal full-looking
  // short segments lower the estimate to their size.
  skb = data_segment(6460, 536, TCPHDR_ACK | TCPHDR_PSH);
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_TRUE(icsk->ack.pending & ICSK_ACK_PUSHED);
  EXPECT_EQ(icsk->ack.rcv_mss, 1460u);
  for (int i = 0; i < 2; i++) {
    skb = data_segment(6996 + 1200 * i, 1200);
    tcp_event_data_recv(sk, skb);
    kfree_skb(skb);
  }
  EXPECT_EQ(icsk->ack.rcv_mss, 1200u);
  EXPECT_TRUE(icsk->ack.pending & ICSK_ACK_PUSHED2);
}

TEST_F(TcpSizing, AckNowOrDelayed) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  sk->rcvbuf = 200000;
  icsk->ack.rcv_mss = 1000;
  icsk->ack.ato = TCP_ATO_MIN;
  icsk->ack.pingpong = 1;
  tp->rcv_wnd = 60000;
  tp->rcv_ssthresh = 65535;
  // One segment since the last advertisement: delayed.
  tp->rcv_nxt = tp->rcv_wup + 1000;
  __tcp_ack_snd_check(sk, 0);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(icsk->ack.pending & ICSK_ACK_TIMER);
  // Two: at once.
  tp->rcv_nxt = tp->rcv_wup + 2000;
  __tcp_ack_snd_check(sk, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ack, 7000u);
  // Quick-ACK mode sends at once, and every ACK uses one up.
  sent.clear();
  tcp_enter_quickack_mode(sk, 2);
  EXPECT_EQ(icsk->ack.pingpong, 0);
  EXPECT_EQ(icsk->ack.quick, 2u);
  __tcp_ack_snd_check(sk, 0);
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TcpSizing, EcnMarksBringQuickAcksAndEce) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->ack.rcv_mss = 1000;
  icsk->ack.ato = 10;
  icsk->ack.lrcvtime = static_cast<u32>(jiffies);
  tp->ecn_flags = TCP_ECN_OK;
  skbuff *skb = data_segment(5000, 100, TCPHDR_ACK, 2);  // ECT(0)
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_EQ(icsk->ack.quick, 0u);
  EXPECT_EQ(tp->ecn_flags, TCP_ECN_OK | TCP_ECN_SEEN);
  skb = data_segment(5100, 100, TCPHDR_ACK, 3);  // CE
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_EQ(icsk->ack.quick, 2u);
  EXPECT_TRUE(tp->ecn_flags & TCP_ECN_DEMAND_CWR);
  // More CE before the peer's CWR adds no quick ACKs.
  icsk->ack.quick = 0;
  skb = data_segment(5200, 100, TCPHDR_ACK, 3);
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_EQ(icsk->ack.quick, 0u);
  // A marking peer that stops marking: quick ACKs again.
  skb = data_segment(5300, 100, TCPHDR_ACK, 0);
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_EQ(icsk->ack.quick, 2u);
}

TEST_F(TcpSizing, WindowGrowthAndAutotuning) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  int limit = sysctl_tcp_rmem[2];
  sysctl_tcp_rmem[2] = 6 * 1024 * 1024;
  sk->rcvbuf = 200000;
  tp->window_clamp = 60000;
  icsk->ack.rcv_mss = 1460;
  icsk->ack.ato = TCP_ATO_MIN;
  u32 before_growth = tp->rcv_ssthresh;
  // Under 128 bytes: no growth.
  skbuff *skb = data_segment(5000, 100);
  tcp_event_data_recv(sk, skb);
  kfree_skb(skb);
  EXPECT_EQ(tp->rcv_ssthresh, before_growth);
  skb = data_segment(5100, 1460);
  tcp_event_data_recv(sk, skb);
  EXPECT_GT(tp->rcv_ssthresh, before_growth);
  // Never past the clamp.
  for (int i = 0; i < 100; i++)
    tcp_event_data_recv(sk, skb);
  EXPECT_EQ(tp->rcv_ssthresh, 60000u);
  kfree_skb(skb);

  // A read of 100 KB in one RTT after a 60 KB one doubles the window; the
  // buffer stays within the third tcp_rmem.
  sk->rcvbuf = 87380;
  tp->rcv_rtt_est.rtt_us = 8 * 1000;
  tp->rcvq_space.space = 60000;
  tp->rcvq_space.seq = tp->copied_seq;
  tcp_mstamp_refresh(tp);
  tp->rcvq_space.time = static_cast<u32>(tp->tcp_mstamp) - 5000;
  tp->copied_seq += 100000;
  sysctl_tcp_rmem[2] = 300000;
  tcp_rcv_space_adjust(sk);
  EXPECT_EQ(sk->rcvbuf, 300000);
  EXPECT_EQ(tp->window_clamp, 150000u);
  EXPECT_EQ(tp->rcvq_space.space, 100000u);
  EXPECT_EQ(tp->rcvq_space.seq, tp->copied_seq);
  // Then 200 KB: rcvwin = 2 * (2 * 200000 + 16 * 1460) segments of 1460
  // bytes, each taking 2996 bytes of buffer (the first 128-byte step whose
  // window form holds a segment).
  sysctl_tcp_rmem[2] = 6 * 1024 * 1024;
  tp->rcvq_space.time = static_cast<u32>(tp->tcp_mstamp) - 5000;
  tp->copied_seq += 200000;
  tcp_rcv_space_adjust(sk);
  u64 rcvwin = 2 * (2 * 200000 + 16 * 1460);
  EXPECT_EQ(static_cast<u64>(sk->rcvbuf), rcvwin / 1460 * 2996);
  // Within one receiver RTT of the last measurement nothing changes.
  int rcvbuf = sk->rcvbuf;
  tp->copied_seq += 900000;
  tcp_rcv_space_adjust(sk);
  EXPECT_EQ(sk->rcvbuf, rcvbuf);
  sysctl_tcp_rmem[2] = limit;
}

}  // namespace
}  // namespace zavik
