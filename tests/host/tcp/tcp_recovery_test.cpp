// The sender's loss handling over a write queue of sent packets: SACK
// tagging with its block checks, splits and merges, the duplicate-ACK
// stand-in for peers without SACK, the recovery state machine with its
// undo paths and rate reduction, time-based loss marking, retransmission
// with merging, and the tail loss probe.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <net/gso.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {
namespace {

using namespace tcptest;

inline constexpr u32 ISS = 100000, MSS = 1000;

struct block {
  u32 start, end;
};

class TcpRecovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override {
    sent.clear();
    replies.clear();
    jiffies = 300000;
  }
  void TearDown() override {
    for (sock *sk : socks_) {
      inet_csk_clear_xmit_timers(sk);
      free_tcp_sock(sk);
    }
  }
  // An established connection with an MSS of 1000 whose peer SACKs (or not).
  sock *established(bool sack = true) {
    socks_.push_back(new_tcp_sock());
    sock *sk = socks_.back();
    tcp_sock *tp = tcp_sk(sk);
    sk->state = TCP_ESTABLISHED;
    inet_csk(sk)->ca_ops = &tcp_reno;
    tp->rx_opt.sack_ok = sack ? TCP_SACK_SEEN : 0;
    tp->rx_opt.mss_clamp = MSS;
    tp->mss_cache = MSS;
    tp->advmss = MSS;
    tp->tcp_header_len = 20;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = tp->snd_wl1 = 5000;
    tp->rcv_wnd = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = ISS;
    tp->snd_wnd = tp->max_window = 8192 * 8;
    tp->rx_opt.snd_wscale = 3;
    tp->snd_cwnd = 10;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->reordering = 3;
    tp->rtt_min[0].v = ~0u;
    inet_csk(sk)->ack.rcv_mss = 536;
    // A clock far ahead of the host's: only the tests move it.
    tp->tcp_mstamp = 5000ull * 1000 * 1000;
    sk->gso_type = SKB_GSO_TCPV4;
    sk->gso_max_segs = 64;
    sk->route_caps |= static_cast<netdev_features_t>(sk->gso_type) << NETIF_F_GSO_SHIFT;
    return sk;
  }
  // A sent packet of segs segments of MSS bytes at snd_nxt (bytes held in a
  // page when paged, as the send calls build them).
  skbuff *sent_pkt(sock *sk, u32 segs, u32 len = 0, bool paged = false, u8 flags = TCPHDR_ACK) {
    tcp_sock *tp = tcp_sk(sk);
    if (!len)
      len = segs * MSS;
    // Linear packets keep room to take their successors' bytes.
    skbuff *skb = sk_stream_alloc_skb(sk, paged ? 0 : static_cast<int>(len + 1024), GFP_KERNEL, true);
    if (paged) {
      page *pg = alloc_page(GFP_KERNEL);
      memset(page_address(pg), 0x33, len);
      skb_fill_page_desc(skb, 0, pg, 0, static_cast<int>(len));
      skb->len += len;
      skb->data_len += len;
      skb->truesize += len;
      skb->ip_summed = CHECKSUM_PARTIAL;
    } else {
      memset(skb_put(skb, len), 0x5a, len);
    }
    tcp_seg_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->snd_nxt;
    cb->end_seq = cb->seq + len + ((flags & TCPHDR_SYN) ? 1 : 0);
    cb->tcp_flags = flags;
    tcp_skb_pcount_set(skb, static_cast<int>(segs));
    cb->tcp_gso_size = segs > 1 ? MSS : 0;
    skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
    __skb_queue_tail(&sk->write_queue, skb);
    sk->wmem_queued += static_cast<int>(skb->truesize);
    sk_mem_charge(sk, static_cast<int>(skb->truesize));
    tp->snd_nxt = tp->write_seq = cb->end_seq;
    tp->packets_out += segs;
    return skb;
  }
  void sent_pkts(sock *sk, int n) {
    for (int i = 0; i < n; i++)
      sent_pkt(sk, 1);
  }
  // The peer's ACK of ack with SACK blocks (their order as given).
  skbuff *ack_segment(sock *sk, u32 ack, const std::vector<block> &blocks, u8 extra_flags = 0) {
    tcp_sock *tp = tcp_sk(sk);
    seg_spec s;
    s.sport = 80;
    s.seq = tp->rcv_nxt;
    s.ack = ack;
    s.flags = TCPHDR_ACK | extra_flags;
    s.window = static_cast<u16>(tp->snd_wnd >> tp->rx_opt.snd_wscale);
    if (!blocks.empty()) {
      s.options = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, static_cast<u8>(2 + 8 * blocks.size())};
      for (const block &b : blocks)
        for (u32 v : {b.start, b.end})
          for (int sh = 24; sh >= 0; sh -= 8)
            s.options.push_back(static_cast<u8>(v >> sh));
    }
    skbuff *skb = make_cb_segment(s);
    if (!blocks.empty())
      TCP_SKB_CB(skb)->sacked = 20 + 2;
    return skb;
  }
  int ack(sock *sk, u32 ack_seq, const std::vector<block> &blocks = {}, u8 extra_flags = 0) {
    skbuff *skb = ack_segment(sk, ack_seq, blocks, extra_flags);
    tcp_mstamp_refresh(tcp_sk(sk));
    int r = tcp_ack(sk, skb, FLAG_SLOWPATH);
    kfree_skb(skb);
    return r;
  }
  int sacktag(sock *sk, u32 ack_seq, const std::vector<block> &blocks) {
    skbuff *skb = ack_segment(sk, ack_seq, blocks);
    delivery_sample rs = {};
    tcp_sacktag_state st = {};
    st.rate = &rs;
    int flag = tcp_sacktag_write_queue(sk, skb, tcp_sk(sk)->snd_una, &st);
    kfree_skb(skb);
    return flag;
  }
  static std::vector<skbuff *> queue_of(sock *sk) {
    std::vector<skbuff *> v;
    for (skbuff *skb = tcp_wq_head(sk); skb && skb != tcp_wq_end(sk); skb = skb->next)
      v.push_back(skb);
    return v;
  }
  static u32 seq_of(int i) { return ISS + static_cast<u32>(i) * MSS; }
  std::vector<sock *> socks_;
};

TEST_F(TcpRecovery, DuplicateSackDetection) {
  struct {
    const char *what;
    std::vector<block> blocks;
    bool dsack;
  } cases[] = {
      {"lone block below the ACK", {{seq_of(0), seq_of(1)}}, true},
      {"first block inside the second", {{seq_of(4), seq_of(5)}, {seq_of(3), seq_of(6)}}, true},
      {"ordinary block", {{seq_of(4), seq_of(5)}}, false},
      {"two disjoint blocks", {{seq_of(4), seq_of(5)}, {seq_of(6), seq_of(7)}}, false},
  };
  for (const auto &c : cases) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sent_pkts(sk, 8);
    tp->snd_una = seq_of(1);  // the first segment already acknowledged
    u32 delivered = tp->delivered;
    int flag = sacktag(sk, seq_of(1), c.blocks);
    EXPECT_EQ((flag & FLAG_DSACKING_ACK) != 0, c.dsack) << c.what;
    EXPECT_EQ((tp->rx_opt.sack_ok & TCP_DSACK_SEEN) != 0, c.dsack) << c.what;
    // A D-SACK counts one delivery on top of what it tags.
    EXPECT_EQ(tp->delivered - delivered, (c.dsack ? 1u : 0u) + tp->sacked_out) << c.what;
  }
}

TEST_F(TcpRecovery, InvalidBlocksAreIgnored) {
  struct {
    const char *what;
    block b;
  } cases[] = {
      {"start equals end", {seq_of(3), seq_of(3)}},
      {"end beyond snd_nxt", {seq_of(3), seq_of(9)}},
      {"start not before end", {seq_of(4), seq_of(3)}},
      {"wholly below snd_una, no undo", {seq_of(0) - 2000, seq_of(0) - 1000}},
  };
  for (const auto &c : cases) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sent_pkts(sk, 8);
    // A valid block after the bad one is still used.
    int flag = sacktag(sk, seq_of(0), {c.b, {seq_of(6), seq_of(7)}});
    EXPECT_TRUE(flag & FLAG_DATA_SACKED) << c.what;
    EXPECT_EQ(tp->sacked_out, 1u) << c.what;
    for (skbuff *skb : queue_of(sk))
      EXPECT_EQ(TCP_SKB_CB(skb)->sacked != 0, TCP_SKB_CB(skb)->seq == seq_of(6)) << c.what;
  }
}

// A received ACK whose SACK option the receive path parses itself: one
// block or more is taken; an option length that holds no whole block, or
// that is not 2 plus a multiple of 8, or SACK not negotiated, tags nothing.
TEST_F(TcpRecovery, SackOptionLengthsOnTheReceivePath) {
  struct {
    const char *what;
    u8 optlen;
    bool sack_ok;
    u32 tagged;  // packets marked SACKed
  } cases[] = {
      {"one block", 10, true, 1},
      {"two blocks", 18, true, 2},
      {"four blocks", 34, true, 4},
      {"six bytes: no whole block", 8, true, 0},
      {"one block and four bytes", 14, true, 0},
      {"one block, SACK not negotiated", 10, false, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sock *sk = established(c.sack_ok);
    tcp_sock *tp = tcp_sk(sk);
    sent_pkts(sk, 10);
    seg_spec s;
    s.sport = 80;
    s.seq = tp->rcv_nxt;
    s.ack = seq_of(0);
    s.flags = TCPHDR_ACK;
    s.window = static_cast<u16>(tp->snd_wnd >> tp->rx_opt.snd_wscale);
    s.options = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, c.optlen};
    // Blocks of one segment each, every other segment from the third.
    for (int i = 0; s.options.size() < 2u + c.optlen; i++) {
      u32 v = seq_of(2 + i);  // block k is [seq_of(2 + 2k), seq_of(3 + 2k))
      for (int sh = 24; sh >= 0; sh -= 8)
        s.options.push_back(static_cast<u8>(v >> sh));
    }
    s.options.resize(2u + c.optlen);
    while (s.options.size() % 4)
      s.options.push_back(TCPOPT_NOP);
    skbuff *skb = make_cb_segment(s);
    tcp_mstamp_refresh(tp);
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
    u32 tagged = 0;
    for (skbuff *p : queue_of(sk))
      tagged += (TCP_SKB_CB(p)->sacked & TCPCB_SACKED_ACKED) ? 1 : 0;
    EXPECT_EQ(tagged, c.tagged);
    EXPECT_EQ(tp->packets_out, 10u);
  }
}

TEST_F(TcpRecovery, MultiSegmentPacketSplitsOnSegmentBoundaries) {
  struct {
    const char *what;
    block b;
    std::vector<u32> lens;  // the queue afterwards
    std::vector<bool> tagged;
    u32 sacked_out;
  } cases[] = {
      {"second half", {seq_of(3), seq_of(5)}, {2000, 2000}, {false, true}, 2},
      {"first half", {seq_of(1), seq_of(3)}, {2000, 2000}, {true, false}, 2},
      {"mid-segment start rounds up", {seq_of(2) + 500, seq_of(5)}, {2000, 2000}, {false, true}, 2},
      {"mid-segment end rounds down", {seq_of(1), seq_of(3) + 500}, {2000, 2000}, {true, false}, 2},
      {"less than one segment", {seq_of(1), seq_of(1) + 500}, {4000}, {false}, 0},
      {"whole packet", {seq_of(1), seq_of(5)}, {4000}, {true}, 4},
  };
  for (const auto &c : cases) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sk->route_caps = 0;  // no merging into a predecessor: tag in place
    sent_pkt(sk, 1);  // the hole at snd_una
    skbuff *skb = sent_pkt(sk, 4);
    skb->ip_summed = CHECKSUM_PARTIAL;
    sent_pkt(sk, 1);
    sacktag(sk, seq_of(0), {c.b});
    std::vector<skbuff *> q = queue_of(sk);
    ASSERT_EQ(q.size(), c.lens.size() + 2) << c.what;
    for (size_t i = 0; i < c.lens.size(); i++) {
      EXPECT_EQ(q[i + 1]->len, c.lens[i]) << c.what << " " << i;
      EXPECT_EQ(tcp_skb_pcount(q[i + 1]), c.lens[i] / MSS) << c.what << " " << i;
      EXPECT_EQ((TCP_SKB_CB(q[i + 1])->sacked & TCPCB_SACKED_ACKED) != 0, c.tagged[i]) << c.what << " " << i;
    }
    EXPECT_EQ(tp->sacked_out, c.sacked_out) << c.what;
    EXPECT_EQ(tp->packets_out, 6u) << c.what;
  }
}

TEST_F(TcpRecovery, RepeatedBlocksAreSkippedThroughTheCache) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  sk->route_caps = 0;
  sent_pkts(sk, 10);
  int flag = sacktag(sk, seq_of(0), {{seq_of(3), seq_of(5)}, {seq_of(7), seq_of(8)}});
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  ASSERT_EQ(tp->sacked_out, 3u);
  EXPECT_EQ(tp->recv_sack_cache[2].start_seq, seq_of(3));
  EXPECT_EQ(tp->recv_sack_cache[3].start_seq, seq_of(7));
  // Untag one packet behind the scoreboard's back: the same blocks again
  // must not walk the cached ranges, so it stays untagged.
  skbuff *fourth = queue_of(sk)[4];
  TCP_SKB_CB(fourth)->sacked = 0;
  tp->sacked_out--;
  flag = sacktag(sk, seq_of(0), {{seq_of(7), seq_of(8)}, {seq_of(3), seq_of(5)}});
  EXPECT_FALSE(flag & FLAG_DATA_SACKED);
  EXPECT_EQ(TCP_SKB_CB(fourth)->sacked, 0);
  // A block growing past the cache tags only the new part.
  flag = sacktag(sk, seq_of(0), {{seq_of(3), seq_of(6)}, {seq_of(7), seq_of(8)}});
  EXPECT_TRUE(flag & FLAG_DATA_SACKED);
  EXPECT_EQ(tp->sacked_out, 3u);
  EXPECT_EQ(TCP_SKB_CB(fourth)->sacked, 0);
  EXPECT_TRUE(TCP_SKB_CB(queue_of(sk)[5])->sacked & TCPCB_SACKED_ACKED);
}

TEST_F(TcpRecovery, SackedDataMergesIntoItsPredecessorUpToTheCap) {
  for (bool at_cap : {false, true}) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    skbuff *first = sent_pkt(sk, 2, 0, true);
    sent_pkt(sk, 2, 0, true);
    sent_pkt(sk, 1, 0, true);
    tp->snd_una = seq_of(0) - 1000;  // a hole before the SACKed packets
    u32 faked = 0;
    if (at_cap) {
      // The predecessor as long as the cap allows less one segment.
      faked = TCP_SHIFT_MAX_BYTES - first->len - MSS + 1;
      first->len += faked;
      first->data_len += faked;
    }
    sacktag(sk, seq_of(0) - 1000, {{seq_of(0), seq_of(4)}});
    std::vector<skbuff *> q = queue_of(sk);
    EXPECT_EQ(tp->sacked_out, 4u) << at_cap;
    if (at_cap) {
      ASSERT_EQ(q.size(), 3u);
      EXPECT_TRUE(TCP_SKB_CB(q[1])->sacked & TCPCB_SACKED_ACKED);
      EXPECT_EQ(tcp_skb_pcount(q[1]), 2u);
      first->len -= faked;
      first->data_len -= faked;
    } else {
      // The second packet went whole into the first.
      ASSERT_EQ(q.size(), 2u);
      EXPECT_EQ(q[0]->len, 4000u);
      EXPECT_EQ(tcp_skb_pcount(q[0]), 4u);
      EXPECT_EQ(TCP_SKB_CB(q[0])->end_seq, seq_of(4));
      EXPECT_EQ(TCP_SKB_CB(q[1])->seq, seq_of(4));
    }
    EXPECT_EQ(tp->packets_out, 5u);
  }
}

TEST_F(TcpRecovery, RenoCountsDuplicateAcksBelowTheHoles) {
  struct {
    u32 packets, lost, dupacks;
    u32 sacked, reordering;
  } cases[] = {
      {10, 0, 3, 3, 3},  // within bounds
      {5, 0, 6, 4, 5},  // capped at packets - 1, reordering raised to the flight
      {6, 2, 6, 4, 6},  // two holes
      {3, 0, 5, 2, 3},  // capped, but 3 does not exceed the estimate
  };
  for (const auto &c : cases) {
    sock *sk = established(false);
    tcp_sock *tp = tcp_sk(sk);
    tp->packets_out = c.packets;
    tp->lost_out = c.lost;
    for (u32 i = 0; i < c.dupacks; i++)
      tcp_add_reno_sack(sk);
    EXPECT_EQ(tp->sacked_out, c.sacked) << c.packets << "/" << c.lost;
    EXPECT_EQ(tp->reordering, c.reordering) << c.packets << "/" << c.lost;
    // Each counted duplicate delivered one segment; the capped ones did not.
    EXPECT_EQ(tp->delivered, c.sacked) << c.packets << "/" << c.lost;
    tp->packets_out = tp->lost_out = tp->sacked_out = 0;
  }
}

TEST_F(TcpRecovery, ThreeDuplicateAcksWithoutSackStartRecovery) {
  sock *sk = established(false);
  tcp_sock *tp = tcp_sk(sk);
  sent_pkts(sk, 8);
  const u8 states[] = {TCP_CA_Disorder, TCP_CA_Disorder, TCP_CA_Recovery};
  for (u8 want : states) {
    EXPECT_EQ(ack(sk, seq_of(0)), 1);
    EXPECT_EQ(inet_csk(sk)->ca_state, want);
  }
  skbuff *head = tcp_wq_head(sk);
  EXPECT_TRUE(TCP_SKB_CB(head)->sacked & TCPCB_LOST);
  EXPECT_TRUE(TCP_SKB_CB(head)->sacked & TCPCB_SACKED_RETRANS);
  EXPECT_EQ(tp->snd_ssthresh, 5u);
  EXPECT_EQ(tp->retrans_out, 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, seq_of(0));
  EXPECT_EQ(sent[0].payload, MSS);
  // The cumulative ACK counts the delivered segments without SACK too:
  // three by the duplicates, the rest now.
  EXPECT_EQ(tp->delivered, 3u);
  EXPECT_EQ(ack(sk, seq_of(8)), 1);
  EXPECT_EQ(tp->delivered, 8u);
  EXPECT_EQ(tp->packets_out, 0u);
  EXPECT_EQ(tp->sacked_out, 0u);
}

// Recovery by SACK, then the peer's D-SACK of the one retransmission: the
// reduction is undone unless an ECE asked for it.
TEST_F(TcpRecovery, DsackOfEveryRetransmissionUndoesUnlessEce) {
  for (bool ece : {false, true}) {
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->ecn_flags = TCP_ECN_OK;
    sk->route_caps = 0;
    sent_pkts(sk, 10);
    EXPECT_EQ(ack(sk, seq_of(0), {{seq_of(1), seq_of(5)}}, ece ? TCPHDR_ECE : 0), 1);
    ASSERT_EQ(inet_csk(sk)->ca_state, TCP_CA_Recovery) << ece;
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_EQ(tp->undo_retrans, 1);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, seq_of(0));
    // The first transmission arrived after all: the ACK covers it and D-SACKs it.
    EXPECT_EQ(ack(sk, seq_of(5), {{seq_of(0), seq_of(1)}}), 1);
    EXPECT_EQ(tp->undo_retrans, 0) << ece;
    if (ece) {
      EXPECT_EQ(tp->snd_ssthresh, 5u);
      EXPECT_LE(tp->snd_cwnd, 6u);
    } else {
      EXPECT_EQ(tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
      EXPECT_EQ(tp->snd_cwnd, 10u);
      EXPECT_EQ(tp->undo_marker, 0u);
      EXPECT_NE(inet_csk(sk)->ca_state, TCP_CA_Recovery);
    }
  }
}

TEST_F(TcpRecovery, FrtoUndoesATimeoutWhenOriginalDataIsAcked) {
  struct {
    const char *what;
    u32 ack_to;  // segments acknowledged after the head's retransmission
    u8 state;
    u32 cwnd;
  } cases[] = {
      {"only the retransmission", 1, TCP_CA_Loss, 1},
      {"never-retransmitted data too", 2, TCP_CA_Open, 10},
  };
  for (const auto &c : cases) {
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sent_pkts(sk, 10);
    tcp_enter_loss(sk);
    ASSERT_EQ(inet_csk(sk)->ca_state, TCP_CA_Loss);
    EXPECT_TRUE(tp->frto);
    EXPECT_EQ(tp->snd_cwnd, 1u);
    EXPECT_EQ(tp->lost_out, 10u);
    tcp_xmit_retransmit_queue(sk);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(ack(sk, seq_of(static_cast<int>(c.ack_to))), 1);
    EXPECT_EQ(inet_csk(sk)->ca_state, c.state) << c.what;
    if (c.state == TCP_CA_Open) {
      EXPECT_EQ(tp->snd_cwnd, c.cwnd) << c.what;
      EXPECT_EQ(tp->lost_out, 0u) << c.what;
    } else {
      EXPECT_TRUE(tp->snd_cwnd < 10u) << c.what;
    }
  }
}

TEST_F(TcpRecovery, SmallQueueRunRetransmitsLostPacketsWhileTheWindowHasRoom) {
  struct {
    const char *what;
    u32 cwnd;
    size_t sent;  // retransmissions of the run
  } cases[] = {
      {"room for one", 1, 1},
      {"room for three", 3, 3},
      {"no room", 0, 0},
  };
  for (const auto &c : cases) {
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    sent_pkts(sk, 10);
    tcp_enter_loss(sk);
    ASSERT_EQ(tp->lost_out, 10u);
    tp->snd_cwnd = c.cwnd;
    sent.clear();
    tcp_tsq_handler(sk);
    ASSERT_EQ(sent.size(), c.sent) << c.what;
    for (size_t i = 0; i < c.sent; i++)
      EXPECT_EQ(sent[i].seq, seq_of(static_cast<int>(i))) << c.what;
    EXPECT_EQ(tp->retrans_out, c.sent) << c.what;
  }
}

TEST_F(TcpRecovery, ProportionalRateReduction) {
  struct {
    u32 in_flight, prr_out;
    int delivered, flag;
    u32 cwnd;
  } cases[] = {
      // Above ssthresh: ceil(10 * 4 / 20) - prr_out, at least one before anything went out.
      {15, 0, 4, 0, 15 + 2},
      {15, 1, 4, 0, 15 + 1},
      {15, 5, 4, 0, 15 + 0},
      // Below: up to ssthresh, by what was delivered or (retransmissions acked) one more.
      {8, 0, 4, 0, 8 + 2},
      {9, 3, 1, 0, 9 + 1},
      {4, 3, 2, FLAG_RETRANS_DATA_ACKED, 4 + 3},
  };
  for (const auto &c : cases) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->snd_ssthresh = 10;
    tp->prior_cwnd = 20;
    tp->packets_out = c.in_flight;
    tp->prr_out = c.prr_out;
    tp->prr_delivered = 0;
    tcp_cwnd_reduction(sk, c.delivered, c.flag);
    EXPECT_EQ(tp->snd_cwnd, c.cwnd) << c.in_flight << "/" << c.prr_out;
    EXPECT_EQ(tp->prr_delivered, static_cast<u32>(c.delivered));
    tp->packets_out = 0;
  }
}

TEST_F(TcpRecovery, RackMarksLostAfterRttPlusWindow) {
  struct {
    u32 since_send_us;
    bool lost;
  } cases[] = {{10999, false}, {11001, true}};
  for (const auto &c : cases) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    skbuff *early = sent_pkt(sk, 1);
    skbuff *reference = sent_pkt(sk, 1);
    u64 t0 = tp->tcp_mstamp;
    early->tstamp = static_cast<s64>(t0);
    reference->tstamp = static_cast<s64>(t0 + 3000);
    tp->rack_xmit_us = t0 + 3000;  // the delivered reference went 3 ms later
    tp->rack_end_seq = seq_of(2);
    tp->rack_rtt_us = 10000;
    tp->rack_advanced = 1;
    tp->tcp_mstamp = t0 + c.since_send_us;
    tcp_rack_mark_lost(sk);
    EXPECT_EQ((TCP_SKB_CB(early)->sacked & TCPCB_LOST) != 0, c.lost) << c.since_send_us;
    EXPECT_EQ(tp->lost_out, c.lost ? 1u : 0u);
    if (!c.lost) {
      // The reorder timer waits the 2 µs left, a jiffy rounded up, plus 2.
      EXPECT_EQ(inet_csk(sk)->pending_timer, ICSK_TIME_REO_TIMEOUT);
      EXPECT_EQ(inet_csk(sk)->timeout, jiffies + 1 + 2);
    }
  }
}

// A cumulative ACK of several packets leaves the detector's reference on
// the latest sent of them that may move it: a retransmission acknowledged
// sooner than the minimum RTT after it was sent does not.
TEST_F(TcpRecovery, CumulativeAckMovesRackToTheLatestPacketThatMayMoveIt) {
  for (bool retransmission_counts : {false, true}) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    skbuff *a = sent_pkt(sk, 1);
    skbuff *b = sent_pkt(sk, 1);
    skbuff *c = sent_pkt(sk, 1);
    const u64 t0 = tp->tcp_mstamp;
    a->tstamp = static_cast<s64>(t0);
    b->tstamp = static_cast<s64>(t0 + 1000);
    c->tstamp = static_cast<s64>(t0 + 2000);  // sent again last
    TCP_SKB_CB(c)->sacked = TCPCB_EVER_RETRANS;
    tp->rtt_min[0].v = 5000;
    tp->tcp_mstamp = t0 + (retransmission_counts ? 7000 : 6000);
    ASSERT_EQ(ack(sk, seq_of(3)), 1);
    const u64 want = retransmission_counts ? t0 + 2000 : t0 + 1000;
    EXPECT_EQ(tp->rack_xmit_us, want) << retransmission_counts;
    EXPECT_EQ(tp->rack_end_seq, retransmission_counts ? seq_of(3) : seq_of(2));
    EXPECT_EQ(tp->rack_rtt_us, tp->tcp_mstamp - want);
    EXPECT_TRUE(tp->rack_advanced);
  }
}

// A cumulative ACK of several packets times the smoothed RTT from the
// first of them and the minimum from the last; a retransmission among
// them is not timed.
TEST_F(TcpRecovery, CumulativeAckTimesTheFirstAndTheLastPacketItCovers) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  const u64 t0 = tp->tcp_mstamp - 10000;  // sent in the last 10 ms
  skbuff *pkts[4];
  for (int i = 0; i < 4; i++) {
    pkts[i] = sent_pkt(sk, 1);
    pkts[i]->tstamp = static_cast<s64>(t0 + 1000 * static_cast<u64>(i));
  }
  TCP_SKB_CB(pkts[3])->sacked = TCPCB_EVER_RETRANS;  // sent again: not timed
  tp->srtt_us = 0;
  for (minmax_sample &m : tp->rtt_min)
    m = {0, ~0u};
  ASSERT_EQ(ack(sk, seq_of(3)), 1);  // the first three
  const u64 now = tp->tcp_mstamp;
  EXPECT_EQ(tp->srtt_us, static_cast<u32>(now - t0) << 3);
  EXPECT_EQ(tcp_min_rtt(tp), static_cast<u32>(now - (t0 + 2000)));
  ASSERT_EQ(ack(sk, seq_of(4)), 1);  // the retransmission alone: no sample
  EXPECT_EQ(tp->srtt_us, static_cast<u32>(now - t0) << 3);
}

// The memory of what a cumulative ACK frees, whole packets and the acked
// head of a multi-segment one alike, leaves the queue's count and goes back
// to the socket's allowance exactly once.
TEST_F(TcpRecovery, CumulativeAckGivesTheFreedMemoryBackOnce) {
  struct {
    const char *what;
    int ack_segs;  // segments the ACK covers of 1 + 1 + 4
    size_t left;  // packets left in the queue
  } cases[] = {
      {"two whole packets", 2, 1},
      {"whole packets and a multi-segment head", 4, 1},
      {"the multi-segment packet's head alone", 3, 1},
      {"everything", 6, 0},
  };
  for (const auto &c : cases) {
    sock *sk = established();
    sent_pkt(sk, 1);
    sent_pkt(sk, 1);
    sent_pkt(sk, 4, 0, true);  // paged: cutting its head frees memory
    sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
    const int charged = sk->wmem_queued + sk->forward_alloc;
    ASSERT_EQ(ack(sk, seq_of(c.ack_segs)), 1) << c.what;
    std::vector<skbuff *> q = queue_of(sk);
    ASSERT_EQ(q.size(), c.left) << c.what;
    // The queue stays whole both ways, with its count.
    EXPECT_EQ(skb_queue_len(&sk->write_queue), c.left) << c.what;
    skbuff *const end = tcp_wq_end(sk);
    EXPECT_EQ(sk->write_queue.prev, q.empty() ? end : q.back()) << c.what;
    if (!q.empty()) {
      EXPECT_EQ(q.front()->prev, end) << c.what;
    }
    int held = 0;
    for (skbuff *skb : q)
      held += static_cast<int>(skb->truesize);
    EXPECT_EQ(sk->wmem_queued, held) << c.what;
    EXPECT_EQ(sk->wmem_queued + sk->forward_alloc, charged) << c.what;
    EXPECT_TRUE(sock_flag(sk, SOCK_QUEUE_SHRUNK)) << c.what;
    EXPECT_EQ(tcp_sk(sk)->packets_out, static_cast<u32>(6 - c.ack_segs)) << c.what;
  }
}

// Space freed by an ACK: a writer waiting for send-buffer space gets a
// buffer for 10 segments of 2048 + 192 bytes twice over (a 1460-byte MSS)
// and is woken; with none waiting only the queue-shrunk mark goes.
TEST_F(TcpRecovery, FreedSpaceGrowsTheSendBufferAndWakesAWaitingWriter) {
  static int wakes;
  for (bool waiting : {false, true}) {
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    socket so = {};
    sk->socket = &so;
    sk->write_space = [](sock *) { wakes++; };
    wakes = 0;
    tp->mss_cache = tp->rx_opt.mss_clamp = 1460;
    sk->sndbuf = 16384;
    if (waiting)
      set_bit(SOCK_NOSPACE, &so.flags);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    tcp_check_space(sk);
    EXPECT_FALSE(sock_flag(sk, SOCK_QUEUE_SHRUNK));
    EXPECT_EQ(wakes, waiting ? 1 : 0);
    EXPECT_EQ(sk->sndbuf, waiting ? 44800 : 16384);
    // Nothing more to do until data is freed again.
    tcp_check_space(sk);
    EXPECT_EQ(wakes, waiting ? 1 : 0);
    sk->socket = nullptr;
  }
}

TEST_F(TcpRecovery, SmallPacketsCollapseOnRetransmissionButNeverASyn) {
  for (bool syn : {false, true}) {
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->mss_cache = 1460;
    sent_pkt(sk, 1, 100, false, syn ? TCPHDR_SYN : TCPHDR_ACK);
    sent_pkt(sk, 1, 100);
    sent_pkt(sk, 1, 100);
    skbuff *head = tcp_wq_head(sk);
    ASSERT_EQ(tcp_retransmit_skb(sk, head, 1), 0);
    ASSERT_EQ(sent.size(), 1u);
    if (syn) {
      EXPECT_EQ(queue_of(sk).size(), 3u);
      EXPECT_EQ(sent[0].payload, 100u);
      EXPECT_EQ(tp->packets_out, 3u);
    } else {
      EXPECT_EQ(queue_of(sk).size(), 1u);
      EXPECT_EQ(sent[0].payload, 300u);
      EXPECT_EQ(head->len, 300u);
      EXPECT_EQ(TCP_SKB_CB(head)->end_seq, ISS + 300);
      EXPECT_EQ(tp->packets_out, 1u);
    }
    EXPECT_EQ(TCP_SKB_CB(head)->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
    EXPECT_EQ(tp->retrans_out, 1u);
    EXPECT_EQ(tp->total_retrans, 1u);
  }
}

TEST_F(TcpRecovery, RetransmissionRefusalsAndTrims) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  skbuff *a = sent_pkt(sk, 1), *b = sent_pkt(sk, 1), *c = sent_pkt(sk, 1);
  // Partly acknowledged: only what is left goes.
  tp->snd_una = seq_of(0) + 400;
  ASSERT_EQ(__tcp_retransmit_skb(sk, a, 1), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, seq_of(0) + 400);
  EXPECT_EQ(sent[0].payload, 600u);
  // Wholly acknowledged: refused.
  tp->snd_una = seq_of(1) + 1;
  EXPECT_EQ(__tcp_retransmit_skb(sk, a, 1), -EINVAL);
  // A zero window: the first unacknowledged packet goes as a probe, later ones do not.
  tp->snd_una = seq_of(1);
  tp->snd_wnd = 0;
  sent.clear();
  EXPECT_EQ(__tcp_retransmit_skb(sk, b, 1), 0);
  EXPECT_EQ(__tcp_retransmit_skb(sk, c, 1), -EAGAIN);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(tp->total_retrans, 2u);
}

// A cut piece is sent by a clone; once both are gone its data area is too.
TEST_F(TcpRecovery, ASentCutPieceFreesItsData) {
  sock *sk = established();
  skbuff *skb = sent_pkt(sk, 2);
  long live = host::kmalloc_live();
  ASSERT_EQ(tcp_fragment(sk, skb, MSS, MSS, GFP_ATOMIC), 0);
  skbuff *piece = skb->next;
  ASSERT_EQ(__tcp_retransmit_skb(sk, piece, 1), 0);
  ASSERT_EQ(sent.size(), 1u);
  __skb_unlink(piece, &sk->write_queue);
  tcp_wmem_free_skb(sk, piece);
  EXPECT_EQ(host::kmalloc_live(), live);
}

TEST_F(TcpRecovery, RetransmittedSynDropsItsEcnFlags) {
  for (int fallback : {1, 0}) {
    sent.clear();
    init_net.ipv4.sysctl_tcp_ecn_fallback = fallback;
    sock *sk = established();
    skbuff *syn = sent_pkt(sk, 1, 0 + 1, false, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
    ASSERT_EQ(__tcp_retransmit_skb(sk, syn, 1), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ((sent[0].flags & (TCPHDR_ECE | TCPHDR_CWR)) != 0, fallback == 0);
  }
  init_net.ipv4.sysctl_tcp_ecn_fallback = 1;
}

TEST_F(TcpRecovery, LossProbeTimeoutAndTailProbe) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->rto = 100;
  tp->srtt_us = 100000 << 3;  // 100 ms
  sent_pkt(sk, 1);
  // One segment out: 2 RTT plus the minimum RTO for a delayed ACK.
  ASSERT_TRUE(tcp_schedule_loss_probe(sk, false));
  EXPECT_EQ(icsk->pending_timer, ICSK_TIME_LOSS_PROBE);
  EXPECT_EQ(icsk->timeout, jiffies + 20 + 20);
  // Never after the RTO would fire.
  tp->tcp_mstamp += 700000;
  ASSERT_TRUE(tcp_schedule_loss_probe(sk, false));
  EXPECT_EQ(icsk->timeout, jiffies + 30);
  // The RTO bound at its edge: 390 ms left is 39 jiffies, a microsecond
  // more rounds up to the 40 of the probe's own timeout.
  const u64 now = tp->tcp_mstamp;
  for (u32 left_us : {390000u, 390001u}) {
    tp->tcp_mstamp = static_cast<u64>(tcp_wq_head(sk)->tstamp) + 1000000 - left_us;
    ASSERT_TRUE(tcp_schedule_loss_probe(sk, false));
    EXPECT_EQ(icsk->timeout, jiffies + (left_us == 390000 ? 39 : 40)) << left_us;
  }
  tp->tcp_mstamp = now;
  // After an ACK that moved the RTO on, the bound is the whole RTO.
  icsk->rto = 30;
  ASSERT_TRUE(tcp_schedule_loss_probe(sk, true));
  EXPECT_EQ(icsk->timeout, jiffies + 30);
  icsk->rto = 100;
  ASSERT_TRUE(tcp_schedule_loss_probe(sk, true));
  EXPECT_EQ(icsk->timeout, jiffies + 40);
  // More in flight: 2 RTT plus 2 jiffies.
  tcp_mstamp_refresh(tp);
  tcp_wq_head(sk)->tstamp = static_cast<s64>(tp->tcp_mstamp);
  sent_pkt(sk, 3);
  ASSERT_TRUE(tcp_schedule_loss_probe(sk, false));
  EXPECT_EQ(icsk->timeout, jiffies + 22);
  // Not outside the open state, nor without SACK.
  icsk->ca_state = TCP_CA_Disorder;
  EXPECT_FALSE(tcp_schedule_loss_probe(sk, false));
  icsk->ca_state = TCP_CA_Open;
  // The probe resends only the last segment of the tail.
  tcp_send_loss_probe(sk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, seq_of(3));
  EXPECT_EQ(sent[0].payload, MSS);
  EXPECT_EQ(tp->tlp_high_seq, tp->snd_nxt);
  EXPECT_TRUE(tp->tlp_retrans);
  EXPECT_EQ(icsk->pending_timer, ICSK_TIME_RETRANS);
  // An outstanding probe is not repeated.
  tcp_send_loss_probe(sk);
  EXPECT_EQ(sent.size(), 1u);
  // Its ACK above tlp_high_seq: the loss it repaired reduces the window once.
  tcp_process_tlp_ack(sk, tp->snd_nxt + 1, FLAG_SND_UNA_ADVANCED);
  EXPECT_EQ(tp->snd_cwnd, 5u);
  EXPECT_EQ(tp->tlp_high_seq, 0u);
  tp->rx_opt.sack_ok = 0;
  EXPECT_FALSE(tcp_schedule_loss_probe(sk, false));
}

// A sending run leaves one timer: the loss probe when the tail can be
// probed, else the retransmission timer the new data re-arm.
TEST_F(TcpRecovery, ASendingRunLeavesTheProbeOrTheRetransmissionTimer) {
  struct {
    bool sack, in_flight, window_for_both;
    int timer;
  } cases[] = {
      {true, true, true, ICSK_TIME_LOSS_PROBE},  // all sent: the probe covers the tail
      {false, false, true, ICSK_TIME_RETRANS},   // no probes without SACK
      {true, true, false, ICSK_TIME_RETRANS},    // data left for the window: no probe yet
  };
  for (const auto &c : cases) {
    sent.clear();
    sock *sk = established(c.sack);
    tcp_sock *tp = tcp_sk(sk);
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->rto = 100;
    tp->srtt_us = 100000 << 3;  // 100 ms
    if (c.in_flight) {
      sent_pkt(sk, 1);
      ASSERT_TRUE(tcp_schedule_loss_probe(sk, false));
    }
    // Two packets queued and never sent.
    skbuff *a = sent_pkt(sk, 1);
    skbuff *b = sent_pkt(sk, 1);
    tp->packets_out -= 2;
    tp->snd_nxt = TCP_SKB_CB(a)->seq;
    sk->send_head = a;
    if (!c.window_for_both)
      tp->snd_wnd = TCP_SKB_CB(b)->seq - tp->snd_una;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_ATOMIC);
    EXPECT_EQ(sent.size(), c.window_for_both ? 2u : 1u);
    EXPECT_EQ(icsk->pending_timer, c.timer);
    // The head went out at the clock's time: its RTO is a full one away.
    if (c.timer == ICSK_TIME_RETRANS)
      EXPECT_EQ(icsk->timeout, jiffies + 100);
    else
      EXPECT_EQ(icsk->timeout, jiffies + 20 + 2);
  }
}

// An unsent multi-segment packet is cut to the congestion window's quota:
// half the window at most, no more than it has room for, one
// segment for a loss probe sent with the window full.
TEST_F(TcpRecovery, AMultiSegmentPacketIsCutToTheWindowsQuota) {
  struct {
    const char *what;
    u32 cwnd, in_flight;
    int push_one;
    std::vector<u32> want;  // the segments of each packet sent
  } cases[] = {
      {"room for one", 3, 2, 0, {1}},
      // The rest waits for a fuller window: its room is less than it.
      {"room for three, half the window is two", 5, 2, 0, {2}},
      {"half the window", 8, 2, 0, {4}},
      {"window full", 2, 2, 0, {}},
      {"loss probe with the window full", 2, 2, 2, {1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    tp->snd_up = tp->snd_una;  // not in urgent mode
    for (u32 i = 0; i < c.in_flight; i++)
      sent_pkt(sk, 1);
    skbuff *skb = sent_pkt(sk, 4, 0, true);
    tp->packets_out -= 4;
    tp->snd_nxt = TCP_SKB_CB(skb)->seq;
    sk->send_head = skb;
    tp->snd_cwnd = c.cwnd;
    tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, c.push_one, GFP_ATOMIC);
    ASSERT_EQ(sent.size(), c.want.size());
    u32 segs = c.in_flight;
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].seq, seq_of(static_cast<int>(segs))) << i;
      EXPECT_EQ(sent[i].payload, c.want[i] * MSS) << i;
      segs += c.want[i];
    }
    EXPECT_EQ(tp->packets_out, segs);
  }
}

// A packet counted as one segment but longer than the MSS (built before
// the MSS fell) leaves cut at the MSS, its short rest after it.
TEST_F(TcpRecovery, AOneSegmentPacketLongerThanTheMssIsCutAtIt) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  tp->snd_up = tp->snd_una;
  skbuff *skb = sent_pkt(sk, 1, MSS + 500);
  tp->packets_out -= 1;
  tp->snd_nxt = TCP_SKB_CB(skb)->seq;
  sk->send_head = skb;
  tcp_write_xmit(sk, MSS, TCP_NAGLE_PUSH, 0, GFP_ATOMIC);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].seq, seq_of(0));
  EXPECT_EQ(sent[0].payload, MSS);
  EXPECT_EQ(sent[1].seq, seq_of(1));
  EXPECT_EQ(sent[1].payload, 500u);
  EXPECT_EQ(tp->snd_nxt, seq_of(1) + 500);
  EXPECT_EQ(sk->send_head, nullptr);
}

TEST_F(TcpRecovery, LossProbeSendsNewDataFirst) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  sent_pkt(sk, 1);
  // An unsent packet after the flight.
  skbuff *unsent = sent_pkt(sk, 1);
  tp->packets_out--;
  tp->snd_nxt = TCP_SKB_CB(unsent)->seq;
  sk->send_head = unsent;
  tp->snd_cwnd = 1;
  tcp_send_loss_probe(sk);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].seq, seq_of(1));
  EXPECT_FALSE(tp->tlp_retrans);
  EXPECT_EQ(tp->tlp_high_seq, seq_of(2));
  // Its ACK: new data probed, nothing was lost.
  tcp_process_tlp_ack(sk, seq_of(2), FLAG_SND_UNA_ADVANCED);
  EXPECT_EQ(tp->tlp_high_seq, 0u);
  EXPECT_EQ(tp->snd_cwnd, 1u);
}

TEST_F(TcpRecovery, MarkHeadLostAndClearRetrans) {
  sock *sk = established();
  tcp_sock *tp = tcp_sk(sk);
  sent_pkts(sk, 6);
  // Plain SACK counts SACKed segments: more than two SACKed above marks the holes below.
  std::vector<skbuff *> q = queue_of(sk);
  for (int i : {2, 3, 4}) {
    TCP_SKB_CB(q[static_cast<size_t>(i)])->sacked = TCPCB_SACKED_ACKED;
    tp->sacked_out++;
  }
  tcp_mark_head_lost(sk, 2, 0);
  EXPECT_TRUE(TCP_SKB_CB(q[0])->sacked & TCPCB_LOST);
  EXPECT_TRUE(TCP_SKB_CB(q[1])->sacked & TCPCB_LOST);
  EXPECT_FALSE(TCP_SKB_CB(q[5])->sacked & TCPCB_LOST);
  EXPECT_EQ(tp->lost_out, 2u);
  EXPECT_EQ(tp->retransmit_skb_hint, q[0]);
  tcp_clear_retrans(tp);
  EXPECT_EQ(tp->lost_out + tp->sacked_out + tp->retrans_out + tp->fackets_out, 0u);
  EXPECT_EQ(tp->undo_retrans, -1);
  // Reordering beyond the cap is capped and turns FACK off.
  tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
  tcp_update_reordering(sk, 500);
  EXPECT_EQ(tp->reordering, 300u);
  EXPECT_FALSE(tp->rx_opt.sack_ok & TCP_FACK_ENABLED);
  EXPECT_TRUE(tp->rack_reord);
}

}  // namespace
}  // namespace zavik
