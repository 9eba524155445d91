// The connection's answers: the SYN and its options, the SYN_SENT rules,
// resets by state, RST and SYN challenge ACKs with their rate limit,
// duplicate ACKs with D-SACK blocks, ACK acceptability, the option room of a
// data segment and the first window.
#include <gtest/gtest.h>

#include <vector>

#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

class TcpState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override {
    replies.clear();
    sent.clear();
    jiffies = 100000;
  }
  void TearDown() override {
    for (sock *sk : socks_)
      free_tcp_sock(sk);
  }
  sock *sock_() {
    socks_.push_back(new_tcp_sock());
    sock *sk = socks_.back();
    sk->num = 80;
    inet_sk(sk)->inet_sport = htons(80);
    sk->dport = htons(40000);
    return sk;
  }
  // An active open that sent its SYN with sequence number 1000000.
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
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = 9000;
    tp->snd_wnd = tp->max_window = 8192;
    tp->window_clamp = tp->rcv_ssthresh = 65535;
    inet_csk(sk)->ack.rcv_mss = 536;
    tp->tcp_header_len = 20;
    tcp_fast_path_on(tp);
    return sk;
  }
  static seg_spec from_peer(u8 flags, u32 seq, u32 ack, unsigned int payload = 0) {
    seg_spec s;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.payload = payload;
    return s;
  }
  std::vector<sock *> socks_;
};

// ---- The active open ----------------------------------------------------------------------

TEST_F(TcpState, SynCarriesTwentyOptionBytes) {
  sock *sk = connecting();
  ASSERT_EQ(sent.size(), 1u);
  const segment &syn = sent[0];
  EXPECT_EQ(syn.flags, TCPHDR_SYN);
  EXPECT_EQ(syn.seq, 1000000u);
  const std::vector<u8> want_head = {2, 4, 536 >> 8, 536 & 0xff, 4, 2, 8, 10};
  ASSERT_EQ(syn.options.size(), 20u) << "MSS, SACK-permitted with timestamps, NOP + window scale";
  EXPECT_EQ(std::vector<u8>(syn.options.begin(), syn.options.begin() + 8), want_head);
  EXPECT_EQ(get_be32(&syn.options[12]), 0u) << "no timestamp to echo yet";
  EXPECT_EQ(syn.options[16], TCPOPT_NOP);
  EXPECT_EQ(syn.options[17], TCPOPT_WINDOW);
  EXPECT_EQ(syn.options[18], TCPOLEN_WINDOW);
  EXPECT_EQ(syn.options[19], tcp_sk(sk)->rx_opt.rcv_wscale);
  EXPECT_LE(syn.window, 65535u);
  EXPECT_EQ(tcp_sk(sk)->snd_nxt, 1000001u);
  EXPECT_EQ(skb_queue_len(&sk->write_queue), 1u) << "the SYN stays queued for retransmission";
}

// The IPv4 output TCP runs inline: the header it puts on each segment.
TEST_F(TcpState, SegmentsLeaveWithTheSocketsIpv4Header) {
  const struct {
    const char *name;
    u8 pmtudisc, tos;
    int uc_ttl;
    bool df;
    u8 ttl;
  } cases[] = {
      {"no path MTU discovery, the default TTL", IP_PMTUDISC_DONT, 0, -1, false, 64},
      {"discovery wanted on a route whose MTU may change", IP_PMTUDISC_WANT, 0, -1, true, 64},
      {"discovery always, the socket's TTL and TOS", IP_PMTUDISC_DO, 0x10, 7, true, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sock *sk = established();
    inet_sock *inet = inet_sk(sk);
    inet->pmtudisc = c.pmtudisc;
    inet->tos = c.tos;
    inet->uc_ttl = static_cast<s16>(c.uc_ttl);
    inet->inet_id = 0xfffe;
    sent.clear();
    tcp_send_ack(sk);
    tcp_send_ack(sk);
    ASSERT_EQ(sent.size(), 2u);
    for (const segment &s : sent) {
      EXPECT_TRUE(s.ip.sound) << "version, length, protocol and header sum";
      EXPECT_TRUE(s.csum_ok) << "the segment's sum with the header's addresses";
      EXPECT_EQ(s.saddr, LOCAL);
      EXPECT_EQ(s.daddr, PEER);
      EXPECT_EQ(s.ip.df, c.df);
      EXPECT_EQ(s.ip.ttl, c.ttl);
      EXPECT_EQ(s.ip.tos, c.tos);
    }
    if (c.df) {
      // A connected socket numbers its unfragmentable datagrams itself.
      EXPECT_EQ(sent[0].ip.id, 0xfffe);
      EXPECT_EQ(sent[1].ip.id, 0xffff);
      EXPECT_EQ(inet->inet_id, 0);
    }
    EXPECT_EQ(sk->dst_cache, nullptr) << "the test socket keeps no route";
  }
}

TEST_F(TcpState, SynSentAcceptsOnlyAnAckOfItsSyn) {
  // A SYN-ACK that acknowledges nothing new draws a reset from the caller.
  sock *sk = connecting();
  skbuff *skb = make_cb_segment(from_peer(TCPHDR_SYN | TCPHDR_ACK, 777, 1000000));
  EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
  kfree_skb(skb);
  EXPECT_EQ(sk->state, TCP_SYN_SENT);

  // One past snd_nxt is refused too.
  skb = make_cb_segment(from_peer(TCPHDR_SYN | TCPHDR_ACK, 777, 1000002));
  EXPECT_EQ(tcp_rcv_state_process(sk, skb), 1);
  kfree_skb(skb);

  // The SYN's acknowledgement establishes; its window is never scaled.
  sent.clear();
  seg_spec ok = from_peer(TCPHDR_SYN | TCPHDR_ACK, 777, 1000001);
  ok.options = {TCPOPT_WINDOW, TCPOLEN_WINDOW, 7, TCPOPT_NOP};
  ok.window = 1000;
  skb = make_cb_segment(ok);
  EXPECT_EQ(tcp_rcv_state_process(sk, skb), 0);
  tcp_sock *tp = tcp_sk(sk);
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
  EXPECT_EQ(tp->rcv_nxt, 778u);
  EXPECT_EQ(tp->snd_una, 1000001u);
  EXPECT_EQ(tp->snd_wnd, 1000u);
  EXPECT_EQ(tp->rx_opt.snd_wscale, 7);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
  EXPECT_EQ(sent[0].ack, 778u);
  EXPECT_EQ(skb_queue_len(&sk->write_queue), 0u) << "the acknowledged SYN left the queue";
}

TEST_F(TcpState, SynSentResetRefusesTheConnection) {
  sock *sk = connecting();
  EXPECT_EQ(tcp_rcv_state_process(sk, make_cb_segment(from_peer(TCPHDR_RST | TCPHDR_ACK, 0, 1000001))), 0);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ECONNREFUSED);
}

TEST_F(TcpState, SimultaneousOpenAnswersWithSynAck) {
  sock *sk = connecting();
  sent.clear();
  EXPECT_EQ(tcp_rcv_state_process(sk, make_cb_segment(from_peer(TCPHDR_SYN, 3000, 0, 5))), 0);
  EXPECT_EQ(sk->state, TCP_SYN_RECV);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_SYN | TCPHDR_ACK);
  EXPECT_EQ(sent[0].seq, 1000000u);
  EXPECT_EQ(sent[0].ack, 3001u) << "the SYN's payload is not accepted";
}

// ---- Resets ----------------------------------------------------------------------------------

TEST_F(TcpState, ResetErrorFollowsTheState) {
  struct {
    u8 state;
    int err;
  } cases[] = {{TCP_SYN_SENT, ECONNREFUSED}, {TCP_CLOSE_WAIT, EPIPE}, {TCP_ESTABLISHED, ECONNRESET},
               {TCP_FIN_WAIT2, ECONNRESET}, {TCP_CLOSE, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    sock *sk = established();
    sk->state = c.state;
    tcp_reset(sk);
    EXPECT_EQ(sk->err, c.err);
    EXPECT_EQ(sk->state, TCP_CLOSE);
    if (c.err) {
      EXPECT_EQ(sk->shutdown, RCV_SHUTDOWN | SEND_SHUTDOWN) << "a socket the application holds stays, shut";
    } else {
      EXPECT_EQ(sk->shutdown, 0) << "a closed socket is left alone";
    }
  }
}

TEST_F(TcpState, RstInsideTheWindowDrawsAChallengeAck) {
  sock *sk = established();
  skbuff *skb = make_cb_segment(from_peer(TCPHDR_RST, 5001, 0));
  tcp_rcv_established(sk, skb, tcp_hdr(skb));
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
  EXPECT_EQ(sent[0].ack, 5000u);
  EXPECT_EQ(sent[0].seq, 9000u);

  skb = make_cb_segment(from_peer(TCPHDR_RST, 5000, 0));
  tcp_rcv_established(sk, skb, tcp_hdr(skb));
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, ECONNRESET);
}

// With SACK blocks held, a reset at the highest block end resets; anywhere
// else in the window it draws a challenge ACK.
TEST_F(TcpState, RstAtTheHighestSackEndResets) {
  struct {
    bool sack_ok;
    std::vector<std::pair<u32, u32>> blocks;
    u32 seq;
    bool resets;
  } cases[] = {
      {true, {{6000, 7000}}, 7000, true},
      {true, {{6000, 7000}}, 6000, false},
      {true, {{6000, 7000}, {8000, 8500}}, 8500, true},
      {true, {{8000, 8500}, {6000, 7000}}, 8500, true},
      {true, {{6000, 7000}, {8000, 8500}}, 7000, false},
      {false, {{6000, 7000}}, 7000, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.blocks.size() << " blocks, seq " << c.seq);
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.sack_ok = c.sack_ok ? TCP_SACK_SEEN : 0;
    tp->rx_opt.num_sacks = static_cast<u8>(c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); i++)
      tp->selective_acks[i] = {c.blocks[i].first, c.blocks[i].second};
    skbuff *skb = make_cb_segment(from_peer(TCPHDR_RST, c.seq, 0));
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
    if (c.resets) {
      EXPECT_EQ(sk->state, TCP_CLOSE);
      EXPECT_EQ(sk->err, ECONNRESET);
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(sk->state, TCP_ESTABLISHED);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
      EXPECT_EQ(sent[0].ack, 5000u);
    }
  }
}

TEST_F(TcpState, RstOneBelowRcvNxtResetsAfterTheFin) {
  sock *sk = established();
  sk->state = TCP_CLOSE_WAIT;
  skbuff *skb = make_cb_segment(from_peer(TCPHDR_RST | TCPHDR_ACK, 4999, 9000));
  EXPECT_EQ(tcp_rcv_state_process(sk, skb), 0);
  EXPECT_EQ(sk->state, TCP_CLOSE);
  EXPECT_EQ(sk->err, EPIPE);
}

TEST_F(TcpState, ChallengeAcksToSynsAreRateLimitedPerSocket) {
  sock *sk = established();
  auto syn = [&] {
    skbuff *skb = make_cb_segment(from_peer(TCPHDR_SYN, 5000, 0));
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
  };
  syn();
  EXPECT_EQ(sent.size(), 1u);
  jiffies = jiffies + 30;  // 300 ms later
  syn();
  EXPECT_EQ(sent.size(), 1u) << "a second SYN within 500 ms gets nothing";
  jiffies = jiffies + 30;
  syn();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sk->state, TCP_ESTABLISHED);
}

// ---- Duplicate ACKs and D-SACK --------------------------------------------------------------

TEST_F(TcpState, OldDataIsAnsweredWithADsackBlock) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  skbuff *skb = make_cb_segment(from_peer(TCPHDR_ACK, 4700, 9000, 200));
  tcp_rcv_established(sk, skb, tcp_hdr(skb));
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8> &o = sent[0].options;
  ASSERT_EQ(o.size(), 12u);
  EXPECT_EQ(get_be32(&o[0]), 0x0101050Au);
  EXPECT_EQ(get_be32(&o[4]), 4700u);
  EXPECT_EQ(get_be32(&o[8]), 4900u);
  EXPECT_EQ(tp->rx_opt.dsack, 0) << "the block is sent once";

  // A segment that reaches past rcv_nxt is reported only up to rcv_nxt.
  sent.clear();
  skb = make_cb_segment(from_peer(TCPHDR_ACK, 4900, 9000, 200));
  tcp_send_dupack(sk, skb);
  kfree_skb(skb);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].options.size(), 12u);
  EXPECT_EQ(get_be32(&sent[0].options[4]), 4900u);
  EXPECT_EQ(get_be32(&sent[0].options[8]), 5000u);
}

// The receive window's edges: a segment whose end is not before rcv_wup and
// whose start is not after rcv_nxt plus the window offered now (0 when
// rcv_wup + rcv_wnd lies behind rcv_nxt) passes; any other draws a
// duplicate ACK and is dropped.
TEST_F(TcpState, SequenceAcceptabilityAtTheWindowEdges) {
  struct {
    const char *what;
    u32 rcv_wup, rcv_wnd, seq;
    unsigned int payload;
    bool accepted;
  } cases[] = {
      {"a pure ACK at the right edge", 5000, 65535, 70535, 0, true},
      {"data starting at the right edge", 5000, 65535, 70535, 100, true},
      {"a pure ACK one past the right edge", 5000, 65535, 70536, 0, false},
      {"old data ending at rcv_wup", 5000, 65535, 4900, 100, true},
      {"old data ending one before rcv_wup", 5000, 65535, 4899, 100, false},
      {"a pure ACK at rcv_nxt, window closed", 5000, 0, 5000, 0, true},
      {"a pure ACK one past rcv_nxt, window closed", 5000, 0, 5001, 0, false},
      {"a pure ACK at rcv_nxt, window edge behind rcv_nxt", 4000, 500, 5000, 0, true},
      {"a pure ACK one past rcv_nxt, window edge behind rcv_nxt", 4000, 500, 5001, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->rcv_wup = c.rcv_wup;
    tp->rcv_wnd = c.rcv_wnd;
    sent.clear();
    skbuff *skb = make_cb_segment(from_peer(TCPHDR_ACK, c.seq, 9000, c.payload));
    bool passed = tcp_validate_incoming(sk, skb, tcp_hdr(skb));
    EXPECT_EQ(passed, c.accepted);
    if (passed)
      kfree_skb(skb);
    ASSERT_EQ(sent.size(), c.accepted ? 0u : 1u);
    if (!c.accepted) {
      EXPECT_EQ(sent[0].flags, TCPHDR_ACK);
      EXPECT_EQ(sent[0].ack, 5000u);
    }
  }
}

TEST_F(TcpState, TimestampsLeaveRoomForThreeSackBlocks) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->rx_opt.tstamp_ok = 1;
  tp->rx_opt.ts_recent = 0x11223344;
  tp->rx_opt.sack_ok = TCP_SACK_SEEN;
  tp->rx_opt.dsack = 1;
  tp->duplicate_sack[0] = {100, 200};
  for (u32 i = 0; i < 4; i++)
    tp->selective_acks[i] = {6000 + i * 1000, 6500 + i * 1000};
  tp->rx_opt.num_sacks = 4;
  tcp_send_ack(sk);
  ASSERT_EQ(sent.size(), 1u);
  const std::vector<u8> &o = sent[0].options;
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(get_be32(&o[0]), TCP_TS_OPTION_WORD);
  EXPECT_EQ(get_be32(&o[8]), 0x11223344u);
  EXPECT_EQ(get_be32(&o[12]), 0x0101051Au) << "three blocks";
  EXPECT_EQ(get_be32(&o[16]), 100u) << "the D-SACK block first";
  EXPECT_EQ(get_be32(&o[20]), 200u);
  EXPECT_EQ(get_be32(&o[24]), 6000u);
  EXPECT_EQ(get_be32(&o[32]), 7000u);
}

// ---- Acknowledgements ---------------------------------------------------------------------

TEST_F(TcpState, AckAcceptabilityBounds) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->snd_nxt = 9500;
  struct {
    u32 ack;
    int flags;
    int result;
    size_t challenges;
  } cases[] = {
      {9501, FLAG_SLOWPATH, -1, 0},  // data never sent
      {9000 - 9000, FLAG_SLOWPATH, -1, 1},  // older than the largest window: challenged
      {9000 - 9000, FLAG_SLOWPATH | FLAG_NO_CHALLENGE_ACK, -1, 0},
      {8999, FLAG_SLOWPATH, 0, 0},  // old, mined for SACK only
      {9500, FLAG_SLOWPATH, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.ack);
    sent.clear();
    tp->last_oow_ack_time = 0;
    skbuff *skb = make_cb_segment(from_peer(TCPHDR_ACK, 5000, c.ack));
    EXPECT_EQ(tcp_ack(sk, skb, c.flags), c.result);
    kfree_skb(skb);
    EXPECT_EQ(sent.size(), c.challenges);
  }
  EXPECT_EQ(tp->snd_una, 9500u);
  EXPECT_EQ(tp->bytes_acked, 500u);
}

TEST_F(TcpState, AckFreesAcknowledgedSegments) {
  sock *sk = connecting();
  tcp_sock *tp = tcp_sk(sk);
  ASSERT_EQ(tp->packets_out, 1u);
  skbuff *skb = make_cb_segment(from_peer(TCPHDR_ACK, 5000, 1000001));
  int before_queued = sk->wmem_queued;
  EXPECT_GT(tcp_ack(sk, skb, FLAG_SLOWPATH), 0);
  kfree_skb(skb);
  EXPECT_EQ(tp->packets_out, 0u);
  EXPECT_LT(sk->wmem_queued, before_queued);
  EXPECT_EQ(tp->retrans_stamp, 0u) << "acknowledging the SYN clears its first-send time";
}

// ---- Windows ------------------------------------------------------------------------------

TEST_F(TcpState, InitialWindowBounds) {
  struct {
    int space;
    u32 mss, clamp;
    int wscale_ok;
    u32 max_wnd;
    u8 max_shift;
  } cases[] = {
      {1 << 20, 1460, 0, 1, 29200, 14},
      {1 << 20, 1460, 0, 0, 29200, 0},
      {1 << 20, 9000, 0, 1, 27000, 14},  // 29200 / 9000 = 3 segments
      {-5, 1460, 0, 1, 0, 14},
  };
  for (const auto &c : cases) {
    u32 rcv_wnd = 0, clamp = c.clamp;
    u8 shift = 99;
    tcp_select_initial_window(c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &shift, 0);
    EXPECT_LE(shift, c.max_shift);
    EXPECT_LE(rcv_wnd, c.max_wnd);
    EXPECT_LE(clamp, 65535u << shift);
    EXPECT_GT(clamp, 0u);
  }
}

TEST_F(TcpState, MemoryPressureKeepsItsStartAndOomNeedsQueuedData) {
  tcp_leave_memory_pressure(nullptr);
  jiffies = 5000;
  tcp_enter_memory_pressure(nullptr);
  jiffies = 6000;
  tcp_enter_memory_pressure(nullptr);
  EXPECT_EQ(tcp_memory_pressure, 5000);
  tcp_leave_memory_pressure(nullptr);
  EXPECT_EQ(tcp_memory_pressure, 0);

  sock *sk = established();
  long saved = tcp_memory_allocated;
  tcp_memory_allocated = sysctl_tcp_mem[2] + 1000;
  sk->wmem_queued = 4480;
  EXPECT_FALSE(tcp_check_oom(sk, 0));
  sk->wmem_queued = 4481;
  EXPECT_TRUE(tcp_check_oom(sk, 0));
  sk->wmem_queued = 0;
  tcp_memory_allocated = saved;
}

// ---- ICMP errors --------------------------------------------------------------------------

namespace {

// An ICMP error quoting our segment LOCAL:80 -> PEER:40000 with sequence seq.
skbuff *icmp_error(u8 type, u8 code, u32 seq) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *icmph = skb_put(skb, 8 + 20 + 8);
  memset(icmph, 0, 36);
  icmph[0] = type;
  icmph[1] = code;
  u8 *ip = icmph + 8;
  ip[0] = 0x45;
  ip[8] = 64;
  ip[9] = IPPROTO_TCP;
  put_be16(static_cast<u16>(LOCAL >> 16), ip + 12);
  put_be16(static_cast<u16>(LOCAL), ip + 14);
  put_be16(static_cast<u16>(PEER >> 16), ip + 16);
  put_be16(static_cast<u16>(PEER), ip + 18);
  u8 *th = ip + 20;
  put_be16(80, th);
  put_be16(40000, th + 2);
  put_be16(static_cast<u16>(seq >> 16), th + 4);
  put_be16(static_cast<u16>(seq), th + 6);
  skb_reset_transport_header(skb);
  skb_pull(skb, 8);
  return skb;
}

}  // namespace

TEST_F(TcpState, IcmpErrorsAbortAConnectButOnlyMarkAConnection) {
  struct {
    const char *name;
    bool connecting;
    u8 type, code;
    u32 seq;
    u8 state;
    int err, err_soft;
  } cases[] = {
      {"port unreachable while connecting", true, 3, 3, 1000000, TCP_CLOSE, ECONNREFUSED, 0},
      {"host unreachable while connecting", true, 3, 1, 1000000, TCP_CLOSE, EHOSTUNREACH, 0},
      {"a sequence number never sent", true, 3, 3, 999999, TCP_SYN_SENT, 0, 0},
      {"source quench", true, 4, 0, 1000000, TCP_SYN_SENT, 0, 0},
      {"port unreachable on a connection", false, 3, 3, 9000, TCP_ESTABLISHED, 0, ECONNREFUSED},
      {"parameter problem on a connection", false, 12, 0, 9000, TCP_ESTABLISHED, 0, EPROTO},
      {"an unknown unreachable code", false, 3, 16, 9000, TCP_ESTABLISHED, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sock *sk = c.connecting ? connecting() : established();
    sk->daddr = cpu_to_be32(PEER);
    sk->rcv_saddr = cpu_to_be32(LOCAL);
    ASSERT_TRUE(inet_ehash_nolisten(sk, nullptr));
    skbuff *skb = icmp_error(c.type, c.code, c.seq);
    tcp_v4_err(skb, 0);
    kfree_skb(skb);
    EXPECT_EQ(sk->state, c.state);
    EXPECT_EQ(sk->err, c.err);
    EXPECT_EQ(sk->err_soft, c.err_soft);
    // An armed retransmit timer holds a reference of its own.
    const int timer_ref = timer_pending(&inet_csk(sk)->retransmit_timer) ? 1 : 0;
    EXPECT_EQ(c.state == TCP_SYN_SENT, timer_ref == 1) << "the SYN's timer runs until the connect ends";
    EXPECT_EQ(atomic_read(&sk->refcnt), 1 + timer_ref) << "the lookup's reference is dropped";
    free_tcp_sock(sk);
    socks_.clear();
  }
}

TEST_F(TcpState, WriteQueueBuffersKeepHeaderRoomAndTheirSharedArea) {
  sock *sk = established();
  skbuff *skb = sk_stream_alloc_skb(sk, 101, GFP_KERNEL, false);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(skb_headroom(skb), MAX_TCP_HEADER);
  EXPECT_GE(skb_tailroom(skb), 104) << "the size rounded up to a multiple of 4";
  EXPECT_EQ(tcp_skb_truesize(skb_end_offset(skb)), skb->truesize) << "the shared area stays at the allocated end";
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
  EXPECT_GT(sk->forward_alloc, 0) << "the buffer was charged to the socket";
  sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
  kfree_skb(skb);
}

}  // namespace
}  // namespace zavik
