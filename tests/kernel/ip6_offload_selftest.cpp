// Self-test of IPv6 segmentation and receive merging on built packets: a
// large TCP packet behind hop-by-hop and routing headers cut into segments
// that each carry the extension headers, their own payload length and a
// good sum; software UDP fragmentation of 3000 bytes at 1232 (offsets 0,
// 1232 and 2464, one identification, M on all but the last, with and
// without a hop-by-hop header); merging that keeps a flow only while its
// version, flow label, addresses and extension headers match and flushes it
// on another traffic class; one tunnel level merged, a second refused; and
// the completion's payload length and transport offset past a hop-by-hop
// header.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip6_offload.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr u8 TEST_PROTO = 253;

in6_addr addr6(u16 a0, u16 a7) {
  in6_addr a = {};
  a.s6_addr[0] = static_cast<u8>(a0 >> 8);
  a.s6_addr[1] = static_cast<u8>(a0);
  a.s6_addr[2] = 0x0d;
  a.s6_addr[3] = 0xb8;
  a.s6_addr[14] = static_cast<u8>(a7 >> 8);
  a.s6_addr[15] = static_cast<u8>(a7);
  return a;
}

void put_ipv6(u8 *p, u8 nexthdr, unsigned int payload, u32 flow = 0x12345, u8 tclass = 0) {
  auto *h = reinterpret_cast<ipv6hdr *>(p);
  memset(h, 0, sizeof(*h));
  u32 w = (6u << 28) | (static_cast<u32>(tclass) << 20) | flow;
  w = cpu_to_be32(w);
  memcpy(h, &w, 4);
  h->payload_len = htons(static_cast<u16>(payload));
  h->nexthdr = nexthdr;
  h->hop_limit = 64;
  h->saddr = addr6(0x2001, 1);
  h->daddr = addr6(0x2001, 2);
}

// An 8-byte hop-by-hop (or destination) header of padding.
void put_opts8(u8 *p, u8 nexthdr) {
  memset(p, 0, 8);
  p[0] = nexthdr;
  p[2] = 1;  // PadN over the remaining 4 bytes
  p[3] = 4;
}

// A type-0 routing header with one segment, no segment left (24 bytes).
void put_rthdr24(u8 *p, u8 nexthdr) {
  memset(p, 0, 24);
  p[0] = nexthdr;
  p[1] = 2;
  p[2] = 0;
  p[3] = 0;
  p[23] = 9;
}

// A frame (Ethernet header first) with hlen header bytes already written
// by fill and payload bytes of a counting pattern behind them.
skbuff *frame(unsigned int hlen, unsigned int payload, void (*fill)(u8 *), unsigned int thoff) {
  unsigned int len = ETH_HLEN + hlen + payload;
  skbuff *skb = alloc_skb(len + 128, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 64);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, ETH_HLEN);
  put_be16(ETH_P_IPV6, p + 12);
  fill(p + ETH_HLEN);
  for (unsigned int i = 0; i < payload; i++)
    p[ETH_HLEN + hlen + i] = static_cast<u8>(i * 7 + 3);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, static_cast<int>(ETH_HLEN + thoff));
  skb->mac_len = ETH_HLEN;
  skb->protocol = htons(ETH_P_IPV6);
  skb->dev = init_net.loopback_dev;
  return skb;
}

// Whether the transport sum of the len bytes at th verifies over the pseudo
// header of ip6.
bool sum_ok(const ipv6hdr *ip6, const u8 *th, unsigned int len, u8 proto) {
  return csum_ipv6_magic(&ip6->saddr, &ip6->daddr, len, proto, csum_partial(th, len, 0)) == 0;
}

constexpr unsigned int TCP_EXT = 8 + 24, TCP_HLEN = 40 + TCP_EXT + 20, TCP_PAYLOAD = 2500, TCP_MSS = 1000;

void fill_tcp(u8 *p) {
  put_ipv6(p, NEXTHDR_HOP, TCP_EXT + 20 + TCP_PAYLOAD);
  put_opts8(p + 40, NEXTHDR_ROUTING);
  put_rthdr24(p + 48, IPPROTO_TCP);
  auto *th = reinterpret_cast<tcphdr *>(p + 40 + TCP_EXT);
  th->source = htons(4000);
  th->dest = htons(80);
  th->seq = cpu_to_be32(1000000);
  th->doff_res = 5 << 4;
  th->flags = TCPHDR_ACK | TCPHDR_PSH;
  th->window = htons(1000);
}

skbuff *segment(skbuff *skb) { return __skb_gso_segment(skb, 0, true); }

const net_offload tcp_segment_only = {.gso_segment = tcp_gso_segment, .gro_receive = nullptr, .gro_complete = nullptr,
                                      .flags = 0};

}  // namespace

ZAVIK_SELFTEST(ip6_gso_tcp_exthdrs, selftest_stage::late) {
  // TCP over IPv6 provides its entry; without it the family-independent
  // segmentation stands in, on a sum set up as the entry would.
  bool own = !inet6_offloads[IPPROTO_TCP];
  if (own)
    SELFTEST_CHECK_EQ(inet6_add_offload(&tcp_segment_only, IPPROTO_TCP), 0);
  skbuff *skb = frame(TCP_HLEN, TCP_PAYLOAD, fill_tcp, 40 + TCP_EXT);
  SELFTEST_CHECK(skb);
  u8 orig[ETH_HLEN + TCP_HLEN];
  memcpy(orig, skb->data, sizeof(orig));
  const ipv6hdr *oip = reinterpret_cast<const ipv6hdr *>(orig + ETH_HLEN);
  tcphdr *th = tcp_hdr(skb);
  put_be16(static_cast<u16>(~csum_ipv6_magic(&oip->saddr, &oip->daddr, 20 + TCP_PAYLOAD, IPPROTO_TCP, 0)), &th->check);
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
  skb->csum_offset = offsetof(tcphdr, check);
  skb_shinfo(skb)->gso_size = TCP_MSS;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV6;
  skbuff *segs = segment(skb);
  if (own)
    (void)inet6_del_offload(&tcp_segment_only, IPPROTO_TCP);
  SELFTEST_CHECK(!IS_ERR_OR_NULL(segs));
  unsigned int n = 0, data = 0;
  for (skbuff *seg = segs; seg; seg = seg->next, n++) {
    SELFTEST_CHECK_EQ(skb_linearize(seg), 0);
    if (seg->ip_summed == CHECKSUM_PARTIAL)
      SELFTEST_CHECK_EQ(skb_checksum_help(seg), 0);
    const u8 *p = skb_mac_header(seg);
    unsigned int want = n < 2 ? TCP_MSS : TCP_PAYLOAD - 2 * TCP_MSS;
    SELFTEST_CHECK_EQ(seg->len, ETH_HLEN + TCP_HLEN + want);
    auto *ip6 = reinterpret_cast<const ipv6hdr *>(p + ETH_HLEN);
    SELFTEST_CHECK_EQ(ntohs(ip6->payload_len), TCP_EXT + 20 + want);
    // The Ethernet header, the rest of the base header and both extension
    // headers travel unchanged in every segment.
    SELFTEST_CHECK(memcmp(p, orig, ETH_HLEN + 4) == 0);
    SELFTEST_CHECK(memcmp(p + ETH_HLEN + 6, orig + ETH_HLEN + 6, 34 + TCP_EXT) == 0);
    auto *sth = reinterpret_cast<const tcphdr *>(p + ETH_HLEN + 40 + TCP_EXT);
    SELFTEST_CHECK_EQ(be32_to_cpu(sth->seq), 1000000u + n * TCP_MSS);
    SELFTEST_CHECK_EQ((sth->flags & TCPHDR_PSH) != 0, n == 2);
    SELFTEST_CHECK(sum_ok(ip6, reinterpret_cast<const u8 *>(sth), 20 + want, IPPROTO_TCP));
    for (unsigned int i = 0; i < want; i++, data++) {
      if (reinterpret_cast<const u8 *>(sth)[20 + i] != static_cast<u8>(data * 7 + 3)) {
        SELFTEST_CHECK(false);
        break;
      }
    }
  }
  SELFTEST_CHECK_EQ(n, 3u);
  SELFTEST_CHECK_EQ(data, TCP_PAYLOAD);
  kfree_skb_list(segs);
  kfree_skb(skb);
  return 0;
}

namespace {

constexpr unsigned int UDP_LEN = 3000, UFO_MSS = 1232;
unsigned int ufo_ext;

void fill_udp(u8 *p) {
  put_ipv6(p, ufo_ext ? NEXTHDR_HOP : IPPROTO_UDP, ufo_ext + UDP_LEN);
  if (ufo_ext)
    put_opts8(p + 40, IPPROTO_UDP);
  auto *uh = reinterpret_cast<udphdr *>(p + 40 + ufo_ext);
  uh->source = htons(5000);
  uh->dest = htons(53);
  uh->len = htons(UDP_LEN);
}

}  // namespace

ZAVIK_SELFTEST(ip6_ufo_fragments, selftest_stage::late) {
  const unsigned int exts[] = {0, 8};
  for (unsigned int ext : exts) {
    ufo_ext = ext;
    skbuff *skb = frame(40 + ext + 8, UDP_LEN - 8, fill_udp, 40 + ext);
    SELFTEST_CHECK(skb);
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    skb_shinfo(skb)->gso_size = UFO_MSS;
    skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    skbuff *segs = segment(skb);
    SELFTEST_CHECK(!IS_ERR_OR_NULL(segs));
    static u8 whole[UDP_LEN];
    unsigned int n = 0, got = 0;
    __be32 ident = 0;
    const unsigned int offsets[] = {0, 1232, 2464};
    ipv6hdr first = {};
    for (skbuff *seg = segs; seg; seg = seg->next, n++) {
      SELFTEST_CHECK(n < 3);
      if (n >= 3)
        break;
      SELFTEST_CHECK_EQ(skb_linearize(seg), 0);
      const u8 *p = skb_mac_header(seg);
      auto *ip6 = reinterpret_cast<const ipv6hdr *>(p + ETH_HLEN);
      if (n == 0)
        first = *ip6;
      // The fragment header follows the unfragmentable part.
      SELFTEST_CHECK_EQ(ip6->nexthdr, ext ? NEXTHDR_HOP : NEXTHDR_FRAGMENT);
      if (ext)
        SELFTEST_CHECK_EQ(p[ETH_HLEN + 40], NEXTHDR_FRAGMENT);
      auto *fh = reinterpret_cast<const frag_hdr *>(p + ETH_HLEN + 40 + ext);
      SELFTEST_CHECK_EQ(fh->nexthdr, IPPROTO_UDP);
      u16 off = ntohs(fh->frag_off);
      SELFTEST_CHECK_EQ(off & IP6_OFFSET, offsets[n]);
      SELFTEST_CHECK_EQ((off & IP6_MF) != 0, seg->next != nullptr);
      if (n == 0)
        ident = fh->identification;
      SELFTEST_CHECK(fh->identification == ident);
      unsigned int part = ntohs(ip6->payload_len) - ext - 8;
      SELFTEST_CHECK_EQ(seg->len, ETH_HLEN + 40 + ext + 8 + part);
      SELFTEST_CHECK_EQ(part, n < 2 ? UFO_MSS : UDP_LEN - 2 * UFO_MSS);
      if (got + part <= UDP_LEN)
        memcpy(whole + got, fh + 1, part);
      got += part;
    }
    SELFTEST_CHECK_EQ(n, 3u);
    SELFTEST_CHECK(ident != 0);
    // Put back together, the datagram carries its whole sum.
    SELFTEST_CHECK_EQ(got, UDP_LEN);
    SELFTEST_CHECK(sum_ok(&first, whole, UDP_LEN, IPPROTO_UDP));
    kfree_skb_list(segs);
    kfree_skb(skb);
  }
  return 0;
}

namespace {

int reached, completed_at;

skbuff **count_receive(skbuff **, skbuff *) {
  reached++;
  return nullptr;
}

int record_complete(skbuff *, int nhoff) {
  completed_at = nhoff;
  return 0;
}

const net_offload test_offload = {
    .gso_segment = nullptr, .gro_receive = count_receive, .gro_complete = record_complete, .flags = 0};

// A received packet at the network header: the IPv6 headers nest times
// over one another (41 in 41), then 32 bytes of the test protocol.
skbuff *gro_packet(u32 flow, u8 tclass, int nest = 1, bool bad_len = false) {
  unsigned int len = 40u * nest + 32;
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, len);
  for (int i = 0; i < nest; i++)
    put_ipv6(p + 40 * i, i + 1 < nest ? NEXTHDR_IPV6 : TEST_PROTO, len - 40 * (i + 1) + (bad_len ? 1 : 0), flow,
             tclass);
  skb_reset_mac_header(skb);
  memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
  NAPI_GRO_CB(skb)->same_flow = 1;
  NAPI_GRO_CB(skb)->count = 1;
  return skb;
}

}  // namespace

ZAVIK_SELFTEST(ip6_gro_flows, selftest_stage::late) {
  SELFTEST_CHECK_EQ(inet6_add_offload(&test_offload, TEST_PROTO), 0);
  struct {
    const char *what;
    u32 flow;
    u8 tclass;
    bool bad_len;
    bool same_flow;  // the held packet after the new one came
    bool held_flush;
    bool own_flush;
  } cases[] = {
      {"same flow", 0x12345, 0, false, true, false, false},
      {"another flow label", 0x12346, 0, false, false, false, false},
      {"another traffic class", 0x12345, 0x20, false, true, true, false},
      {"a payload length off the packet", 0x12345, 0, true, true, true, true},
  };
  for (auto &c : cases) {
    skbuff *held = gro_packet(0x12345, 0);
    skbuff *skb = gro_packet(c.flow, c.tclass, 1, c.bad_len);
    SELFTEST_CHECK(held && skb);
    skbuff *head = held;
    reached = 0;
    (void)ipv6_gro_receive(&head, skb);
    if (NAPI_GRO_CB(held)->same_flow != c.same_flow || (NAPI_GRO_CB(held)->flush != 0) != c.held_flush ||
        (NAPI_GRO_CB(skb)->flush != 0) != c.own_flush || reached != 1) {
      printk("ip6_gro_flows: %s: same_flow %d, held flush %d, flush %d, reached %d\n", c.what,
             NAPI_GRO_CB(held)->same_flow, NAPI_GRO_CB(held)->flush, NAPI_GRO_CB(skb)->flush, reached);
      SELFTEST_CHECK(false);
    }
    SELFTEST_CHECK_EQ(NAPI_GRO_CB(skb)->proto, TEST_PROTO);
    SELFTEST_CHECK(NAPI_GRO_CB(skb)->is_atomic);
    kfree_skb(held);
    kfree_skb(skb);
  }

  // Completion: the payload length of the merged packet, and the transport
  // offset past a hop-by-hop header.
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  SELFTEST_CHECK(skb);
  u8 *p = static_cast<u8 *>(skb_put(skb, 40 + 8 + 100));
  memset(p, 0, 148);
  put_ipv6(p, NEXTHDR_HOP, 1);
  put_opts8(p + 40, TEST_PROTO);
  completed_at = -1;
  SELFTEST_CHECK_EQ(ipv6_gro_complete(skb, 0), 0);
  SELFTEST_CHECK_EQ(completed_at, 48);
  SELFTEST_CHECK_EQ(ntohs(reinterpret_cast<ipv6hdr *>(p)->payload_len), 108);
  kfree_skb(skb);
  (void)inet6_del_offload(&test_offload, TEST_PROTO);
  return 0;
}

ZAVIK_SELFTEST(ip6_gro_tunnels, selftest_stage::late) {
  SELFTEST_CHECK_EQ(inet6_add_offload(&test_offload, TEST_PROTO), 0);
  // IPv6 in IPv6 reaches the inner transport; a second level is refused.
  const int nests[] = {2, 3};
  for (int nest : nests) {
    skbuff *skb = gro_packet(0x12345, 0, nest);
    SELFTEST_CHECK(skb);
    skbuff *head = nullptr;
    reached = 0;
    (void)ipv6_gro_receive(&head, skb);
    SELFTEST_CHECK_EQ(reached, nest == 2 ? 1 : 0);
    SELFTEST_CHECK_EQ(NAPI_GRO_CB(skb)->flush != 0, nest == 3);
    SELFTEST_CHECK(NAPI_GRO_CB(skb)->encap_mark);
    kfree_skb(skb);
  }
  (void)inet6_del_offload(&test_offload, TEST_PROTO);
  return 0;
}

}  // namespace zavik
