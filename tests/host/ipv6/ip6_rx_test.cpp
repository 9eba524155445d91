// IPv6 receive handlers over the real sources: option runs and their
// answers, routing headers, the header walker over a non-first fragment,
// and reassembly with its checks, duplicates, overlaps, ECN and expiry.
// The answers are the ICMPv6 errors captured from the sender slot; every
// case ends with no packet and no queue memory left.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <host/services.h>
#include <host/timer.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inet_frag.h>
#include <net/ipv6_modules.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

namespace zavik {

int net_dev_init();
void driver_init();
void radix_tree_init();

// The settings tables need /proc/sys, which is not built here.
int ipv6_frags_sysctl_init() { return 0; }
void ipv6_frags_sysctl_exit() {}
int ipv6_frags_sysctl_register(net *, inet_frags_net *) { return 0; }
void ipv6_frags_sysctl_unregister(net *) {}
// IPv4 reassembly comes along with the ECN table it shares.
void ipv4_frags_sysctl_init() {}
int ipv4_frags_sysctl_register(net *, inet_frags_net *) { return 0; }
void ipv4_frags_sysctl_unregister(net *) {}
void icmp_send(skbuff *, int, int, __be32) {}
int ip_route_input_noref(skbuff *, __be32, __be32, u8, net_device *) { return -ENETUNREACH; }
// No case here routes a packet: a segment-routing header that would is
// answered before.
void ip6_route_input(skbuff *) { ADD_FAILURE() << "routed"; }
int dst_discard(skbuff *skb) {
  kfree_skb(skb);
  return 0;
}
void *sock_kmalloc(sock *, int size, gfp_t gfp) { return kmalloc(static_cast<size_t>(size), gfp); }

}  // namespace zavik

using namespace zavik;

namespace {

struct sent_icmpv6 {
  u8 type, code;
  u32 info;
};
std::vector<sent_icmpv6> sent;
void capture_icmp(skbuff *, u8 type, u8 code, u32 info, const in6_addr *) { sent.push_back({type, code, info}); }

constexpr u8 UNICAST_DST[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr u8 MULTICAST_DST[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

net_device *lo;

// A received packet: the IPv6 header and then ext (the extension headers
// and data), its next header nexthdr; the data starts at the network header.
skbuff *make_packet(u8 nexthdr, const std::vector<u8> &ext, bool mcast = false, int payload_len = -1, u8 tc = 0) {
  skbuff *skb = alloc_skb(static_cast<unsigned int>(64 + 40 + ext.size()), GFP_ATOMIC);
  skb_reserve(skb, 64);
  skb_reset_network_header(skb);
  auto *h = reinterpret_cast<ipv6hdr *>(skb_put(skb, 40));
  ::memset(h, 0, 40);
  h->version_tc = static_cast<u8>(0x60 | (tc >> 4));
  h->flow_lbl[0] = static_cast<u8>(tc << 4);
  h->payload_len = cpu_to_be16(static_cast<u16>(payload_len < 0 ? ext.size() : static_cast<size_t>(payload_len)));
  h->nexthdr = nexthdr;
  h->hop_limit = 64;
  h->saddr.s6_addr[0] = 0x20;
  h->saddr.s6_addr[15] = 2;
  ::memcpy(h->daddr.s6_addr, mcast ? MULTICAST_DST : UNICAST_DST, 16);
  ::memcpy(skb_put(skb, static_cast<unsigned int>(ext.size())), ext.data(), ext.size());
  skb->dev = lo;
  skb->pkt_type = PACKET_HOST;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb_set_transport_header(skb, 40);
  IP6CB(skb)->nhoff = 6;
  return skb;
}

// As local delivery hands the packet to the handler of its next header:
// the data pulled up to the transport offset.
void to_transport(skbuff *skb) { ASSERT_NE(pskb_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb))), nullptr); }

class Ip6Rx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool started;
    if (started)
      return;
    started = true;
    radix_tree_init();
    driver_init();
    skb_init();
    ASSERT_EQ(net_dev_core_init(), 0);
    ASSERT_EQ(net_dev_init(), 0);
    ASSERT_EQ(net_ns_init(), 0);
    ASSERT_EQ(loopback_net_init(&init_net), 0);
    lo = init_net.loopback_dev;
    static inet6_dev idev;
    idev.dev = lo;
    lo->ip6_ptr = &idev;
    static ipv6_devconf all;
    init_net.ipv6.devconf_all = &all;
    ASSERT_EQ(inet6_register_icmp_sender(capture_icmp), 0);
    ASSERT_EQ(ipv6_exthdrs_init(), 0);
    ASSERT_EQ(ipv6_frag_init(), 0);
    inet_frags_net *fn = ipv6_frags_net(&init_net);
    EXPECT_EQ(fn->high_thresh, 4194304);
    EXPECT_EQ(fn->low_thresh, 3145728);
    EXPECT_EQ(fn->timeout, 6000);
    EXPECT_NE(inet6_protos[NEXTHDR_FRAGMENT], nullptr);
    EXPECT_NE(inet6_protos[NEXTHDR_ROUTING], nullptr);
    EXPECT_NE(inet6_protos[NEXTHDR_DEST], nullptr);
    EXPECT_NE(inet6_protos[NEXTHDR_NONE], nullptr);
  }
  void SetUp() override {
    sent.clear();
    skbs_ = host::kmem_cache_live(host::kmem_cache_by_name("skbuff_head_cache"));
  }
  void TearDown() override {
    host::rcu_grace_period();
    EXPECT_EQ(atomic_read(&ipv6_frags_net(&init_net)->mem), 0);
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("ip6-frags")), 0);
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("skbuff_head_cache")), skbs_) << "packets left";
  }
  long skbs_ = 0;
};

// ---- Options ------------------------------------------------------------------------------------

TEST_F(Ip6Rx, HopByHopOptionRuns) {
  constexpr int ACCEPT = -1, DROP = -2;
  // 0x1E is an unknown option to skip: it fills each header to its end.
  struct {
    const char *what;
    std::vector<u8> opts;  // after the 2-byte header
    bool mcast;
    int expect;  // ACCEPT, DROP or the pointer of a parameter problem code 2
  } cases[] = {
      {"seven Pad1 in a row", {0, 0, 0, 0, 0, 0, 0, 0x1E, 5, 0, 0, 0, 0, 0}, false, ACCEPT},
      {"eight Pad1 in a row", {0, 0, 0, 0, 0, 0, 0, 0, 0x1E, 4, 0, 0, 0, 0}, false, DROP},
      {"PadN of 5 then Pad1: eight bytes of padding", {1, 5, 0, 0, 0, 0, 0, 0, 0x1E, 4, 0, 0, 0, 0}, false, DROP},
      {"PadN of 6 by itself", {1, 6, 0, 0, 0, 0, 0, 0, 0x1E, 4, 0, 0, 0, 0}, false, DROP},
      {"PadN with a non-zero byte", {1, 4, 0, 0, 1, 0}, false, DROP},
      {"type 0x3E is skipped", {0x3E, 4, 1, 2, 3, 4}, false, ACCEPT},
      {"type 0x7E drops silently", {0x7E, 4, 1, 2, 3, 4}, false, DROP},
      {"type 0xBE answers even a multicast destination", {0xBE, 4, 1, 2, 3, 4}, true, 42},
      {"type 0xFE answers a unicast destination", {0xFE, 4, 1, 2, 3, 4}, false, 42},
      {"type 0xFE does not answer a multicast destination", {0xFE, 4, 1, 2, 3, 4}, true, DROP},
      {"the option after padding is pointed at", {0, 0xBE, 3, 1, 2, 3}, false, 43},
      {"an option running past the header", {0x1E, 5, 0, 0, 0, 0}, false, DROP},
      {"router alert of length 2", {5, 2, 0, 0, 1, 0}, false, ACCEPT},
      {"router alert of length 3", {5, 3, 0, 0, 0, 1}, false, DROP},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    std::vector<u8> ext = {NEXTHDR_NONE, static_cast<u8>((c.opts.size() + 2) / 8 - 1)};
    ext.insert(ext.end(), c.opts.begin(), c.opts.end());
    skbuff *skb = make_packet(NEXTHDR_HOP, ext, c.mcast);
    int r = ipv6_parse_hopopts(skb);
    if (c.expect == ACCEPT) {
      ASSERT_EQ(r, 1);
      EXPECT_EQ(skb_transport_offset(skb), static_cast<int>(40 + ext.size()));
      EXPECT_EQ(IP6CB(skb)->nhoff, 40);
      EXPECT_TRUE(IP6CB(skb)->flags & IP6SKB_HOPBYHOP);
      kfree_skb(skb);
      EXPECT_TRUE(sent.empty());
    } else if (c.expect == DROP) {
      EXPECT_EQ(r, -1);
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_EQ(r, -1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].type, 4);
      EXPECT_EQ(sent[0].code, 2);
      EXPECT_EQ(sent[0].info, static_cast<u32>(c.expect));
    }
  }
}

TEST_F(Ip6Rx, JumboPayloadOption) {
  // 65535 is no jumbogram: code 0 at the length field, 2 bytes into the
  // option (which starts at 42).
  skbuff *skb = make_packet(NEXTHDR_HOP, {NEXTHDR_NONE, 0, 0xC2, 4, 0, 0, 0xff, 0xff}, false, 0);
  EXPECT_EQ(ipv6_parse_hopopts(skb), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 4);
  EXPECT_EQ(sent[0].code, 0);
  EXPECT_EQ(sent[0].info, 44u);
  // At an offset of 4n the option is dropped unanswered.
  sent.clear();
  skb = make_packet(NEXTHDR_HOP, {NEXTHDR_NONE, 0, 0, 0, 0xC2, 4, 0, 1}, false, 0);
  EXPECT_EQ(ipv6_parse_hopopts(skb), -1);
  EXPECT_TRUE(sent.empty());
  // A payload length beside it: code 0 at the option.
  skb = make_packet(NEXTHDR_HOP, {NEXTHDR_NONE, 0, 0xC2, 4, 0, 1, 0, 0});
  EXPECT_EQ(ipv6_parse_hopopts(skb), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].info, 42u);
}

// ---- Routing headers ----------------------------------------------------------------------------

std::vector<u8> rthdr(u8 type, u8 segments_left, int addresses) {
  std::vector<u8> h = {NEXTHDR_NONE, static_cast<u8>(addresses * 2), type, segments_left, 0, 0, 0, 0};
  h.resize(h.size() + static_cast<size_t>(addresses) * 16, 0x11);
  return h;
}

TEST_F(Ip6Rx, RoutingHeaders) {
  inet6_dev *idev = __in6_dev_get(lo);
  // Type 0 with a segment left: code 0 at its routing-type byte.
  skbuff *skb = make_packet(NEXTHDR_ROUTING, rthdr(0, 1, 1));
  to_transport(skb);
  EXPECT_EQ(ipv6_rthdr_rcv(skb), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 4);
  EXPECT_EQ(sent[0].code, 0);
  EXPECT_EQ(sent[0].info, 42u);

  // None left: skipped, the next header named by its first byte.
  sent.clear();
  skb = make_packet(NEXTHDR_ROUTING, rthdr(0, 0, 1));
  to_transport(skb);
  IP6CB(skb)->dst1 = 40;  // as if options had come first
  ASSERT_EQ(ipv6_rthdr_rcv(skb), 1);
  EXPECT_EQ(IP6CB(skb)->srcrt, 40);
  EXPECT_EQ(IP6CB(skb)->lastopt, 40);
  EXPECT_EQ(IP6CB(skb)->dst0, 40);
  EXPECT_EQ(IP6CB(skb)->dst1, 0);
  EXPECT_EQ(IP6CB(skb)->nhoff, 40);
  EXPECT_EQ(skb_network_header_len(skb), 64u);
  kfree_skb(skb);
  EXPECT_TRUE(sent.empty());

  // Segment routing with segments left equal to the segments: code 0 at
  // the segments-left byte.
  init_net.ipv6.devconf_all->seg6_enabled = 1;
  idev->cnf.seg6_enabled = 1;
  skb = make_packet(NEXTHDR_ROUTING, rthdr(4, 2, 2));
  to_transport(skb);
  EXPECT_EQ(ipv6_rthdr_rcv(skb), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, 0);
  EXPECT_EQ(sent[0].info, 43u);

  // Enabled on the device but not in "all": dropped unanswered.
  sent.clear();
  init_net.ipv6.devconf_all->seg6_enabled = 0;
  skb = make_packet(NEXTHDR_ROUTING, rthdr(4, 2, 2));
  to_transport(skb);
  EXPECT_EQ(ipv6_rthdr_rcv(skb), -1);
  EXPECT_TRUE(sent.empty());
  idev->cnf.seg6_enabled = 0;

  // A multicast destination is never source-routed.
  skb = make_packet(NEXTHDR_ROUTING, rthdr(0, 1, 1), true);
  to_transport(skb);
  EXPECT_EQ(ipv6_rthdr_rcv(skb), -1);
  EXPECT_TRUE(sent.empty());
}

// ---- Walkers ------------------------------------------------------------------------------------

TEST_F(Ip6Rx, WalkersStopAtANonFirstFragment) {
  // Hop-by-hop (8 bytes), then a fragment at offset 8 whose data would
  // read as a header of type 6.
  std::vector<u8> ext = {NEXTHDR_FRAGMENT, 0, 1, 4, 0, 0, 0, 0,  // hop-by-hop with PadN
                         NEXTHDR_TCP, 0, 0, 8, 0, 0, 0, 1, 0xAA, 0xAA};
  skbuff *skb = make_packet(NEXTHDR_HOP, ext);
  u8 nexthdr = NEXTHDR_HOP;
  __be16 frag_off;
  EXPECT_EQ(ipv6_skip_exthdr(skb, 40, &nexthdr, &frag_off), 48);
  EXPECT_EQ(nexthdr, NEXTHDR_FRAGMENT);
  EXPECT_EQ(be16_to_cpu(frag_off), 8);

  unsigned int offset = 0;
  unsigned short fragoff;
  int flags = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &offset, -1, &fragoff, &flags), NEXTHDR_TCP);
  EXPECT_EQ(fragoff, 8);
  EXPECT_TRUE(flags & IP6_FH_F_FRAG);
  offset = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_TCP, &fragoff, nullptr), -ENOENT);
  offset = 0;
  EXPECT_EQ(ipv6_find_hdr(skb, &offset, NEXTHDR_FRAGMENT, &fragoff, nullptr), NEXTHDR_FRAGMENT);
  EXPECT_EQ(offset, 48u);
  EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_PADN), 42);
  EXPECT_EQ(ipv6_find_tlv(skb, 40, IPV6_TLV_ROUTERALERT), -1);
  kfree_skb(skb);
}

// ---- Reassembly ---------------------------------------------------------------------------------

// Byte i of every test datagram's payload.
u8 pattern(int i) { return static_cast<u8>(i * 7 + 3); }

struct frag {
  int offset;  // bytes
  int len;     // payload bytes after the fragment header
  bool more;
  u8 tc = 0;
  u32 id = 0x1234;
};

skbuff *make_frag(const frag &f) {
  std::vector<u8> ext = {NEXTHDR_UDP, 0, static_cast<u8>(f.offset >> 8), static_cast<u8>((f.offset & 0xf8) | f.more),
                         static_cast<u8>(f.id >> 24), static_cast<u8>(f.id >> 16), static_cast<u8>(f.id >> 8),
                         static_cast<u8>(f.id)};
  for (int i = 0; i < f.len; i++)
    ext.push_back(pattern(f.offset + i));
  skbuff *skb = make_packet(NEXTHDR_FRAGMENT, ext, false, -1, f.tc);
  to_transport(skb);
  return skb;
}

std::vector<int> feed(const std::vector<frag> &frags, skbuff **out) {
  std::vector<int> res;
  *out = nullptr;
  for (const frag &f : frags) {
    skbuff *skb = make_frag(f);
    int r = ipv6_frag_rcv(skb);
    res.push_back(r);
    if (r == 1)
      *out = skb;
  }
  return res;
}

TEST_F(Ip6Rx, AtomicFragmentPassesAsUnfragmented) {
  skbuff *out;
  EXPECT_EQ(feed({{0, 16, false}}, &out), std::vector<int>{1});
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(skb_network_header_len(out), 48u);
  EXPECT_EQ(IP6CB(out)->nhoff, 40);
  EXPECT_TRUE(IP6CB(out)->flags & IP6SKB_FRAGMENTED);
  kfree_skb(out);
  EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("ip6-frags")), 0) << "no queue for it";
}

TEST_F(Ip6Rx, Reassembly) {
  constexpr int Q = -EINPROGRESS, BAD = -EINVAL;
  struct {
    const char *what;
    std::vector<frag> frags;
    std::vector<int> results;
    int payload;  // of the datagram completed by the last fragment, or -1
  } cases[] = {
      {"in order", {{0, 16, true}, {16, 8, false}}, {Q, 1}, 24},
      {"last first", {{16, 8, false}, {0, 16, true}}, {Q, 1}, 24},
      {"an exact duplicate is ignored", {{0, 16, true}, {0, 16, true}, {16, 8, false}}, {Q, BAD, 1}, 24},
      // The overlap drops the queue: [0,16) is new again afterwards.
      {"an overlap of one block drops the queue",
       {{0, 16, true}, {8, 16, false}, {16, 8, false}, {0, 16, true}},
       {Q, BAD, Q, 1},
       24},
      {"a second last fragment with another end", {{16, 8, false}, {16, 16, false}, {0, 16, true}, {16, 8, false}},
       {Q, BAD, Q, 1}, 24},
      // A disagreeing end drops the queue even where nothing overlaps; the
      // holes filled afterwards start a new one.
      {"a second last fragment past the first one's end", {{16, 8, false}, {32, 8, false}, {0, 16, true}, {16, 8, false}},
       {Q, BAD, Q, 1}, 24},
      {"a fragment with more to follow past the known end", {{16, 8, false}, {24, 8, true}, {0, 16, true}, {16, 8, false}},
       {Q, BAD, Q, 1}, 24},
      {"not-ECT mixed with ECT(0) is dropped", {{0, 16, true, 0}, {16, 8, false, 2}}, {Q, -1}, -1},
      {"ECT(0) with CE comes out CE", {{0, 16, true, 2}, {16, 8, false, 3}}, {Q, 1}, 24},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    skbuff *out;
    EXPECT_EQ(feed(c.frags, &out), c.results);
    if (c.payload < 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    const ipv6hdr *h = ipv6_hdr(out);
    EXPECT_EQ(be16_to_cpu(h->payload_len), c.payload);
    // The fragment header is gone: the byte that named it names UDP.
    EXPECT_EQ(h->nexthdr, NEXTHDR_UDP);
    EXPECT_EQ(IP6CB(out)->nhoff, 6);
    EXPECT_TRUE(IP6CB(out)->flags & IP6SKB_FRAGMENTED);
    EXPECT_EQ(IP6CB(out)->frag_max_size, 40 + 8 + 16);
    EXPECT_EQ(skb_network_header_len(out), 40u);
    if (c.frags[0].tc == 2) {
      EXPECT_EQ((h->flow_lbl[0] >> 4) & 3, 3) << "CE";
    }
    ASSERT_EQ(out->len, static_cast<unsigned int>(40 + c.payload));
    std::vector<u8> data(static_cast<size_t>(c.payload));
    ASSERT_EQ(skb_copy_bits(out, 40, data.data(), c.payload), 0);
    for (int i = 0; i < c.payload; i++)
      ASSERT_EQ(data[static_cast<size_t>(i)], pattern(i)) << "payload byte " << i;
    kfree_skb(out);
  }
}

TEST_F(Ip6Rx, FragmentChecksAnswerWithPointers) {
  struct {
    const char *what;
    frag f;
    u32 pointer;
  } cases[] = {
      {"a non-last fragment of 1001 bytes: the payload length", {0, 1001, true}, 4},
      {"offset plus length past 65535: the offset field", {65528, 16, false}, 42},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    EXPECT_EQ(ipv6_frag_rcv(make_frag(c.f)), -1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 4);
    EXPECT_EQ(sent[0].code, 0);
    EXPECT_EQ(sent[0].info, c.pointer);
  }
  // A second fragment header after a first: code 0 at it.
  sent.clear();
  skbuff *skb = make_frag({8, 8, true});
  IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
  EXPECT_EQ(ipv6_frag_rcv(skb), -1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].info, 40u);
  // Those queues stay until they expire, unanswered without a first
  // fragment.
  sent.clear();
  ASSERT_TRUE(host::run_timer(host::last_mod_timer()));
  EXPECT_TRUE(sent.empty());
}

TEST_F(Ip6Rx, ExpiryAnswersOnlyWithTheFirstFragment) {
  skbuff *out;
  EXPECT_EQ(feed({{16, 8, false}}, &out), std::vector<int>{-EINPROGRESS});
  timer_list *t = host::last_mod_timer();
  ASSERT_TRUE(host::timer_pending(t));
  EXPECT_EQ(t->expires, static_cast<unsigned long>(jiffies + 6000));
  ASSERT_TRUE(host::run_timer(t));
  EXPECT_TRUE(sent.empty());

  EXPECT_EQ(feed({{0, 16, true, 0, 0x99}}, &out), std::vector<int>{-EINPROGRESS});
  ASSERT_TRUE(host::run_timer(host::last_mod_timer()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 3);
  EXPECT_EQ(sent[0].code, 1);
}

}  // namespace
