// TCP over the fake IPv4 layer: port sharing and the two port searches,
// listener choice, the closed-port replies, header prediction, the active
// open's answers, resets and challenge ACKs, duplicate SACKs and the
// options a segment carries.
#include <gtest/gtest.h>

#include <vector>

#include <net/checksum.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_family.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/net.h>
#include <zavik/skbuff.h>

#include "../socket/socket_support.h"
#include "fake_ipv4.h"

namespace zavik {

namespace {

// A congestion module that records its in-ACK events: the slow path passes bit 1.
std::vector<u32> in_ack_events;
tcp_congestion_ops recording_ca = [] {
  tcp_congestion_ops ca = tcp_reno;
  ca.ack_event = [](sock *, u32 flags) { in_ack_events.push_back(flags); };
  return ca;
}();

using namespace tcptest;

class Tcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host::socket_test_identity();
    skb_init();
    init_tcp_tables();
  }
  void SetUp() override {
    replies.clear();
    sent.clear();
    in_ack_events.clear();
    port_low = 32768;
    port_high = 60999;
    reserved_ports.clear();
  }
  void TearDown() override {
    for (sock *sk : socks_)
      free_tcp_sock(sk);
  }
  sock *sock_() {
    socks_.push_back(new_tcp_sock());
    return socks_.back();
  }
  // An established connection LOCAL:80 <-> PEER:40000, nothing in flight.
  sock *established(bool timestamps = false) {
    sock *sk = sock_();
    tcp_sock *tp = tcp_sk(sk);
    sk->num = 80;
    inet_sk(sk)->inet_sport = htons(80);
    sk->dport = htons(40000);
    sk->state = TCP_ESTABLISHED;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 5000;
    tp->rcv_wnd = 65535;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_wl1 = 9000;
    tp->snd_wnd = 8192;
    tp->max_window = 8192;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    inet_csk(sk)->ack.rcv_mss = 536;
    tp->tcp_header_len = timestamps ? 32 : 20;
    tp->rx_opt.tstamp_ok = timestamps;
    tcp_fast_path_on(tp);
    EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr));
    return sk;
  }
  std::vector<sock *> socks_;
};

// ---- Ports ----------------------------------------------------------------------------------

struct bind_case {
  const char *name;
  int reuse1, reuseport1;
  bool listen1;
  __be32 addr1;
  int reuse2, reuseport2;
  __be32 addr2;
  u32 uid2;
  bool conflict;
};

TEST_F(Tcp, BindConflictsFollowReuseAndAddresses) {
  const __be32 A = cpu_to_be32(LOCAL), B = cpu_to_be32(LOCAL + 1);
  const bind_case cases[] = {
      {"same address, no reuse", 0, 0, false, A, 0, 0, A, 0, true},
      {"different addresses", 0, 0, false, A, 0, 0, B, 0, false},
      {"wildcard against an address", 0, 0, false, 0, 0, 0, A, 0, true},
      {"address reuse on both", 1, 0, false, A, 1, 0, A, 0, false},
      {"address reuse with a listener", 1, 0, true, A, 1, 0, A, 0, true},
      {"address reuse on one side only", 1, 0, false, A, 0, 0, A, 0, true},
      {"port reuse, one user", 0, 1, false, A, 0, 1, A, 0, false},
      {"port reuse, two users", 0, 1, false, A, 0, 1, A, 1000, true},
      {"port reuse on one side only", 0, 1, false, A, 0, 0, A, 0, true},
      {"port reuse of a listener, wildcard", 0, 1, true, 0, 0, 1, A, 0, false},
  };
  for (const bind_case &c : cases) {
    SCOPED_TRACE(c.name);
    sock *a = sock_(), *b = sock_();
    a->reuse = c.reuse1 & 0xf;
    a->reuseport = c.reuseport1 & 1;
    a->rcv_saddr = c.addr1;
    ASSERT_EQ(inet_csk_get_port(a, 5000), 0);
    if (c.listen1) {
      // listen() takes its port again in LISTEN.
      a->state = TCP_LISTEN;
      ASSERT_EQ(inet_csk_get_port(a, 5000), 0);
    }
    b->reuse = c.reuse2 & 0xf;
    b->reuseport = c.reuseport2 & 1;
    b->rcv_saddr = c.addr2;
    static socket_alloc owner2;
    owner2.vfs_inode.i_uid = c.uid2;
    b->socket = &owner2.socket;
    EXPECT_EQ(inet_csk_get_port(b, 5000), c.conflict ? 1 : 0);
    EXPECT_EQ(inet_csk(b)->bind_hash != nullptr, !c.conflict);
    b->socket = nullptr;
    free_tcp_sock(b);
    free_tcp_sock(a);
    socks_.clear();
  }
}

// Whether an IPv6 socket's bound address clashes with another socket's: a
// v4-mapped address compares as IPv4, the wildcard matches where allowed
// and never across a v6-only socket, and an IPv4 socket has no IPv6 address
// (nullptr).
TEST(TcpBindAddress, Ipv6AddressesClashAsMappedWildcardOrEqual) {
  using addr = u8[16];
  const addr any{}, one{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      two{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
      mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  const __be32 v4 = cpu_to_be32(0xc0000201), v4b = cpu_to_be32(0xc0000202);
  struct {
    const char *name;
    const u8 *a1, *a2;
    __be32 v4_1, v4_2;
    bool only1, only2, wildcard, clash;
  } const cases[] = {
      {"the same address", one, one, 0, 0, false, false, false, true},
      {"different addresses", one, two, 0, 0, false, false, true, false},
      {"both wildcards, even without wildcard matching", any, any, 0, 0, false, false, false, true},
      {"a wildcard against an address", one, any, 0, 0, false, false, true, true},
      {"a wildcard without wildcard matching", one, any, 0, 0, false, false, false, false},
      {"a v6-only wildcard against a mapped address", mapped, any, v4, 0, false, true, true, false},
      {"two mapped addresses compare as IPv4", mapped, mapped, v4, v4, false, false, false, true},
      {"two mapped addresses with other IPv4 words", mapped, mapped, v4, v4b, false, false, false, false},
      {"a mapped address against a v6-only socket", mapped, mapped, v4, v4, false, true, false, false},
      {"a mapped address against the same IPv4 socket", mapped, nullptr, v4, v4, false, false, false, true},
      {"a mapped address against an IPv4 wildcard", mapped, nullptr, v4, 0, false, false, true, true},
      {"an IPv6 wildcard against an IPv4 socket", any, nullptr, 0, v4, false, false, true, true},
      {"a v6-only wildcard against an IPv4 socket", any, nullptr, 0, v4, true, false, true, false},
      {"an address against an IPv4 socket", one, nullptr, 0, v4, false, false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ipv6_rcv_saddr_equal(c.a1, c.a2, c.v4_1, c.v4_2, c.only1, c.only2, c.wildcard), c.clash);
  }
}

TEST_F(Tcp, PortReleaseFreesTheBucketAndHonoursThePortLock) {
  sock *a = sock_();
  ASSERT_EQ(inet_csk_get_port(a, 6000), 0);
  a->userlocks |= SOCK_BINDPORT_LOCK;
  tcp_set_state(a, TCP_CLOSE);
  EXPECT_EQ(a->num, 6000) << "a port the application bound stays bound";
  a->userlocks = 0;
  tcp_set_state(a, TCP_CLOSE);
  EXPECT_EQ(a->num, 0);
  EXPECT_EQ(inet_csk(a)->bind_hash, nullptr);
  sock *b = sock_();
  EXPECT_EQ(inet_csk_get_port(b, 6000), 0) << "the released port is free again";
}

TEST_F(Tcp, BindSearchStartsAtOddDistanceAndConnectAtEven) {
  port_low = 20000;
  port_high = 20099;
  for (int i = 0; i < 20; i++) {
    sock *sk = sock_();
    ASSERT_EQ(inet_csk_get_port(sk, 0), 0);
    EXPECT_EQ((sk->num - port_low) % 2, 1) << "bind's first pass takes odd distances, got " << sk->num;
    EXPECT_GE(sk->num, port_low);
    EXPECT_LE(sk->num, port_high);
  }
  inet_timewait_death_row row = {0, &tcp_hashinfo};
  inet_connect_hint = 0;
  sock *c = sock_();
  c->dport = htons(443);
  ASSERT_EQ(__inet_hash_connect(&row, c, 10, __inet_check_established), 0);
  EXPECT_EQ(c->num, port_low + 10) << "connect starts at hint + offset, rounded down to even";
  EXPECT_EQ(inet_sk(c)->inet_sport, htons(static_cast<u16>(port_low + 10)));
  EXPECT_EQ(inet_connect_hint, 2u);
}

TEST_F(Tcp, PortSearchEdges) {
  // One port: still found, by either search.
  port_low = port_high = 21000;
  sock *one = sock_();
  ASSERT_EQ(inet_csk_get_port(one, 0), 0);
  EXPECT_EQ(one->num, 21000);
  EXPECT_EQ(inet_csk_get_port(sock_(), 0), 1) << "the only port is taken";

  // Address reuse searches the lower half first.
  port_low = 22000;
  port_high = 22099;
  for (int i = 0; i < 10; i++) {
    sock *sk = sock_();
    sk->reuse = 1;
    ASSERT_EQ(inet_csk_get_port(sk, 0), 0);
    EXPECT_LT(sk->num, 22050);
  }

  // connect() never shares a port that bind() made.
  port_low = 23000;
  port_high = 23001;
  sock *bound = sock_();
  ASSERT_EQ(inet_csk_get_port(bound, 23000), 0);
  inet_timewait_death_row row = {0, &tcp_hashinfo};
  inet_connect_hint = 0;
  sock *c = sock_();
  c->dport = htons(443);
  ASSERT_EQ(__inet_hash_connect(&row, c, 0, __inet_check_established), 0);
  EXPECT_EQ(c->num, 23001);
  sock *d = sock_();
  d->dport = htons(443);
  EXPECT_EQ(__inet_hash_connect(&row, d, 0, __inet_check_established), -EADDRNOTAVAIL)
      << "the same four-tuple is taken";
  d->dport = htons(444);
  ASSERT_EQ(__inet_hash_connect(&row, d, 0, __inet_check_established), 0);
  EXPECT_EQ(d->num, 23001) << "a connect-made port is shared with another destination";

  // Reserved ports are skipped.
  port_low = 24000;
  port_high = 24003;
  reserved_ports = {24000, 24001, 24002};
  sock *r = sock_();
  ASSERT_EQ(inet_csk_get_port(r, 0), 0);
  EXPECT_EQ(r->num, 24003);
}

// ---- Lookups ----------------------------------------------------------------------------------

TEST_F(Tcp, ListenerScoresPreferBoundAddressAndDevice) {
  sock *wild = sock_(), *bound = sock_(), *dev = sock_();
  for (sock *sk : {wild, bound, dev}) {
    sk->state = TCP_LISTEN;
    ASSERT_EQ(inet_csk_get_port(sk, 0), 0);
  }
  // All on one port: the bucket lets listeners share it only by reuse.
  u16 port = wild->num;
  bound->num = dev->num = port;
  wild->rcv_saddr = 0;
  wild->incoming_cpu = 0;  // the processor bonus does not outweigh an address
  bound->rcv_saddr = cpu_to_be32(LOCAL);
  ASSERT_EQ(__inet_hash(wild, nullptr), 0);
  ASSERT_EQ(__inet_hash(bound, nullptr), 0);
  auto lookup = [&](int dif) {
    return __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 20, cpu_to_be32(PEER), htons(40000),
                                  cpu_to_be32(LOCAL), port, dif, 0);
  };
  EXPECT_EQ(lookup(2), bound);
  EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 20, cpu_to_be32(PEER), htons(40000),
                                   cpu_to_be32(LOCAL + 7), port, 2, 0),
            wild)
      << "another local address finds only the wildcard";
  dev->rcv_saddr = cpu_to_be32(LOCAL);
  dev->bound_dev_if = 2;
  ASSERT_EQ(__inet_hash(dev, nullptr), 0);
  EXPECT_EQ(lookup(2), dev) << "the device binding adds 4";
  EXPECT_EQ(lookup(3), bound) << "a socket bound to another device is no candidate";
  dev->ipv6only = 1;
  EXPECT_EQ(lookup(2), bound) << "a v6-only listener is never a candidate";
}

// ---- Closed ports -----------------------------------------------------------------------------

TEST_F(Tcp, ClosedPortAnswers) {
  struct {
    const char *name;
    u8 flags;
    unsigned int payload;
    bool bad_csum;
    unsigned int doff;
    bool answered;
    u8 reply_flags;
    u32 reply_seq, reply_ack;
  } cases[] = {
      {"SYN", TCPHDR_SYN, 0, false, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001},
      {"data with FIN", TCPHDR_FIN | TCPHDR_PSH, 10, false, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1011},
      {"bare ACK", TCPHDR_ACK, 0, false, 0, true, TCPHDR_RST, 777, 0},
      {"RST", TCPHDR_RST, 0, false, 0, false, 0, 0, 0},
      {"bad checksum", TCPHDR_SYN, 0, true, 0, false, 0, 0, 0},
      {"data offset 4", TCPHDR_SYN, 0, false, 4, false, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    replies.clear();
    seg_spec spec;
    spec.flags = c.flags;
    spec.ack = 777;
    spec.payload = c.payload;
    spec.bad_csum = c.bad_csum;
    spec.doff_words = c.doff;
    EXPECT_EQ(tcp_v4_rcv(make_segment(spec)), 0);
    ASSERT_EQ(replies.size(), c.answered ? 1u : 0u);
    if (!c.answered)
      continue;
    const segment &r = replies[0];
    EXPECT_EQ(r.flags, c.reply_flags);
    EXPECT_EQ(r.seq, c.reply_seq);
    EXPECT_EQ(r.ack, c.reply_ack);
    EXPECT_EQ(r.sport, 80);
    EXPECT_EQ(r.dport, 40000);
    EXPECT_EQ(r.saddr, LOCAL);
    EXPECT_EQ(r.daddr, PEER);
    EXPECT_TRUE(r.options.empty());
    EXPECT_TRUE(r.csum_ok) << "the reply's pseudo-header sum covers its own addresses";
  }
}

TEST_F(Tcp, ListenerResetsAnAckAndDropsSynFin) {
  sock *l = sock_();
  l->state = TCP_LISTEN;
  ASSERT_EQ(inet_csk_get_port(l, 80), 0);
  ASSERT_EQ(__inet_hash(l, nullptr), 0);
  seg_spec ack;
  ack.flags = TCPHDR_ACK;
  ack.ack = 4242;
  tcp_v4_rcv(make_segment(ack));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].flags, TCPHDR_RST);
  EXPECT_EQ(replies[0].seq, 4242u);
  replies.clear();
  int drops = atomic_read(&l->drops);
  seg_spec synfin;
  synfin.flags = TCPHDR_SYN | TCPHDR_FIN;
  tcp_v4_rcv(make_segment(synfin));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(atomic_read(&l->drops), drops + 1);
}

TEST_F(Tcp, OwnedSocketBacklogIsBounded) {
  sock *sk = established();
  sk->owned = 1;
  sk->rcvbuf = 1000;
  sk->sndbuf = 1000;
  int queued = 0;
  for (int i = 0; i < 200; i++) {
    seg_spec s;
    s.flags = TCPHDR_ACK;
    s.seq = 5000;
    s.ack = 9000;
    s.payload = 1000;
    tcp_v4_rcv(make_segment(s));
  }
  for (skbuff *p = sk->backlog_head; p; p = p->next)
    queued++;
  EXPECT_GT(queued, 0);
  EXPECT_LE(static_cast<unsigned int>(sk->backlog_len), 1000u + 1000u + 65536u + 4096u);
  EXPECT_EQ(atomic_read(&sk->drops), 200 - queued);
  EXPECT_EQ(tcp_sk(sk)->segs_in, 200u);
  skbuff *p = sk->backlog_head;
  while (p) {
    skbuff *next = p->next;
    kfree_skb(p);
    p = next;
  }
  sk->backlog_head = sk->backlog_tail = nullptr;
  sk->backlog_len = 0;
  sk->owned = 0;
}

// A received segment's flow hash is kept as the receive hash; the socket's
// own transmit hash, which its packets carry, is not overwritten.
TEST_F(Tcp, ReceivedHashLeavesTheTransmitHash) {
  sock *sk = established();
  sk->txhash = 0x1234567;
  seg_spec s;
  s.flags = TCPHDR_ACK;
  s.seq = 5000;
  s.ack = 9000;
  skbuff *skb = make_segment(s);
  skb->hash = 0x55;
  tcp_v4_rcv(skb);
  EXPECT_EQ(sk->txhash, 0x1234567u);
  EXPECT_EQ(sk->rxhash, 0x55u);
}

// ---- Header prediction --------------------------------------------------------------------------

TEST_F(Tcp, HeaderPredictionTakesPshButNotOtherFlagsOrWindows) {
  struct {
    const char *name;
    u8 flags;
    u16 window;
    bool fast;
  } cases[] = {
      {"ACK", TCPHDR_ACK, 8192, true},
      {"ACK+PSH", TCPHDR_ACK | TCPHDR_PSH, 8192, true},
      {"ECE", TCPHDR_ACK | TCPHDR_ECE, 8192, false},
      {"CWR", TCPHDR_ACK | TCPHDR_CWR, 8192, false},
      {"URG", TCPHDR_ACK | TCPHDR_URG, 8192, false},
      {"changed window", TCPHDR_ACK, 4096, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sock *sk = established();
    tcp_sock *tp = tcp_sk(sk);
    // One segment of 100 bytes in flight, acknowledged by the test segment.
    tp->snd_nxt = tp->write_seq = 9100;
    tp->packets_out = 0;
    inet_csk(sk)->ca_ops = &recording_ca;
    in_ack_events.clear();
    seg_spec s;
    s.flags = c.flags;
    s.seq = 5000;
    s.ack = 9100;
    s.window = c.window;
    skbuff *skb = make_cb_segment(s);
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
    ASSERT_FALSE(in_ack_events.empty());
    EXPECT_EQ((in_ack_events.back() & 1) == 0, c.fast);
    EXPECT_EQ(tp->snd_una, 9100u);
    EXPECT_EQ(tp->snd_wnd, c.fast ? 8192u : c.window);
    free_tcp_sock(sk);
    socks_.clear();
  }
}

}  // namespace
}  // namespace zavik

namespace zavik {

// The software checksum of a segment whose payload sum the copy left in
// skb->csum: every header length, at a word and at a half-word offset, and
// at an odd address, verifies over header, payload and pseudo-header.
TEST(TcpSendCheck, FullSumVerifiesForEveryHeaderLengthAndAlignment) {
  const __be32 saddr = cpu_to_be32(0xc0a80001), daddr = cpu_to_be32(0x0a000002);
  const unsigned int payload = 7;
  for (unsigned int hlen = 20; hlen <= 60; hlen += 4) {
    for (unsigned int off : {0u, 2u, 1u}) {
      alignas(8) u8 buf[128] = {};
      u8 *th = buf + 8 + off;
      for (unsigned int i = 0; i < hlen + payload; i++)
        th[i] = static_cast<u8>(0xf1 + 37 * i);
      th[12] = static_cast<u8>((hlen / 4) << 4);
      skbuff skb = {};
      skb.head = buf;
      skb.data = th;
      skb.len = hlen + payload;
      skb.transport_header = static_cast<u16>(th - buf);
      skb.ip_summed = CHECKSUM_NONE;
      skb.csum = csum_partial(th + hlen, static_cast<int>(payload), 0);
      __tcp_v4_send_check(&skb, saddr, daddr);
      u32 pseudo = csum_tcpudp_nofold(be32_to_cpu(saddr), be32_to_cpu(daddr), hlen + payload, IPPROTO_TCP, 0);
      EXPECT_EQ(csum_fold(csum_partial(th, static_cast<int>(hlen + payload), pseudo)), 0)
          << "header " << hlen << " at offset " << off;
    }
  }
}

// A short received segment is verified at once, and left in the state the
// general verification leaves: the same verdict, the same flags and a data
// sum that folds alike. Every length class (the bare header, the timestamp
// ACK, odd lengths, the longest short one), at a word and a half-word
// offset, at an odd address, shared, good and with a flipped last byte.
TEST(TcpReceiveCheck, ShortSegmentVerifiedAsTheGeneralSumDoes) {
  const u32 pseudo = csum_tcpudp_nofold(0xc0a80001, 0x0a000002, 0, IPPROTO_TCP, 0x1234);
  for (unsigned int len : {20u, 21u, 24u, 32u, 33u, 52u, 75u, 76u}) {
    for (unsigned int off : {0u, 2u, 1u}) {
      for (bool shared : {false, true}) {
        for (bool corrupt : {false, true}) {
          alignas(8) u8 buf[2][128] = {};
          skbuff skb[2] = {};
          for (int k = 0; k < 2; k++) {
            u8 *th = buf[k] + 8 + off;
            for (unsigned int i = 0; i < len; i++)
              th[i] = static_cast<u8>(0xf1 + 37 * i);
            th[16] = th[17] = 0;
            put_be16(csum_fold(csum_partial(th, static_cast<int>(len), pseudo)), th + 16);
            if (corrupt)
              th[len - 1] ^= 0x40;
            skb[k].head = buf[k];
            skb[k].data = th;
            skb[k].len = len;
            skb[k].ip_summed = CHECKSUM_NONE;
            atomic_set(&skb[k].users, shared ? 2 : 1);
          }
          SCOPED_TRACE(testing::Message() << "length " << len << " offset " << off << (shared ? " shared" : "")
                                          << (corrupt ? " corrupt" : ""));
          const bool bad = tcp_checksum_init_pseudo(&skb[0], pseudo);
          skb[1].csum = pseudo;
          const bool ref_bad = __skb_checksum_complete(&skb[1]) != 0;
          EXPECT_EQ(bad, corrupt);
          EXPECT_EQ(bad, ref_bad);
          EXPECT_EQ(skb[0].ip_summed, skb[1].ip_summed);
          EXPECT_EQ(skb[0].csum_complete_sw, skb[1].csum_complete_sw);
          EXPECT_EQ(skb[0].csum_valid, skb[1].csum_valid);
          EXPECT_EQ(csum_fold(skb[0].csum), csum_fold(skb[1].csum));
        }
      }
    }
  }
}

}  // namespace zavik
