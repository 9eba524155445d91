// The UDP and UDP-Lite sums over the IPv6 pseudo-header: the receive-side
// set-up (short datagrams verified at once, zero sums, UDP-Lite coverage)
// and the send side's fill, both against a word-by-word reference sum.
#include <net/checksum.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <zavik/inet.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

in6_addr addr(const char *text) {
  in6_addr a = {};
  (void)in6_pton(text, -1, a.in6_u.u6_addr8, -1, nullptr);
  return a;
}

// The folded one's-complement sum of pseudo-header and data, complemented.
u16 reference_sum(const in6_addr &s, const in6_addr &d, const u8 *data, size_t len, u8 proto) {
  u64 sum = 0;
  const u8 *sa = s.in6_u.u6_addr8, *da = d.in6_u.u6_addr8;
  for (int i = 0; i < 16; i += 2)
    sum += static_cast<u32>(sa[i] << 8 | sa[i + 1]) + static_cast<u32>(da[i] << 8 | da[i + 1]);
  sum += (len >> 16) + (len & 0xffff) + proto;
  for (size_t i = 0; i < len; i += 2)
    sum += static_cast<u32>(data[i] << 8 | (i + 1 < len ? data[i + 1] : 0));
  while (sum >> 16)
    sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<u16>(~sum);
}

const in6_addr src = addr("2001:db8::1"), dst = addr("2001:db8::2");

// A datagram as the receive path hands it on: data at the UDP header, the
// IPv6 header before it. sum: 0 good, 1 wrong, 2 zero.
skbuff *datagram(size_t payload, u8 proto, u16 len_field, int sum) {
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 16);
  auto *ip6 = reinterpret_cast<ipv6hdr *>(skb_put(skb, sizeof(ipv6hdr)));
  *ip6 = {};
  ip6->saddr = src;
  ip6->daddr = dst;
  ip6->nexthdr = proto;
  skb_reset_network_header(skb);
  __skb_pull(skb, sizeof(ipv6hdr));
  size_t len = sizeof(udphdr) + payload;
  u8 *p = skb_put(skb, static_cast<unsigned int>(len));
  for (size_t i = 0; i < len; i++)
    p[i] = static_cast<u8>(i * 7 + 1);
  auto *uh = reinterpret_cast<udphdr *>(p);
  uh->len = htons(len_field);
  uh->check = 0;
  skb_reset_transport_header(skb);
  skb->ip_summed = CHECKSUM_NONE;
  if (sum != 2) {
    u16 good = reference_sum(src, dst, p, len, proto);
    uh->check = htons(sum == 0 ? good : static_cast<u16>(good ^ 0x0100));
  }
  return skb;
}

// udp6_csum_init's verdict on a datagram, or -1 when none could be made.
int verdict(size_t payload, u8 proto, u16 len_field, int sum, u8 *partial = nullptr) {
  skbuff *skb = datagram(payload, proto, len_field, sum);
  if (!skb)
    return -1;
  int r = udp6_csum_init(skb, udp_hdr(skb), proto) ? 1 : 0;
  if (partial)
    *partial = UDP_SKB_CB(skb)->partial_cov;
  kfree_skb(skb);
  return r;
}

}  // namespace

ZAVIK_SELFTEST(ipv6_udp_csum_init, selftest_stage::late) {
  // Short datagrams are checked on arrival; longer ones when read.
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDP, 28, 0), 0);
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDP, 28, 1), 1);
  SELFTEST_CHECK_EQ(verdict(100, IPPROTO_UDP, 108, 1), 0);
  // A zero field passes UDP (the socket decides) but not UDP-Lite.
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDP, 28, 2), 0);
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDPLITE, 0, 2), 1);
  // UDP-Lite coverage: 0 is everything, under 8 or past the end is bad,
  // in between is partial.
  u8 partial = 9;
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDPLITE, 0, 0, &partial), 0);
  SELFTEST_CHECK_EQ(partial, 0);
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDPLITE, 4, 0), 1);
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDPLITE, 29, 0), 1);
  SELFTEST_CHECK_EQ(verdict(20, IPPROTO_UDPLITE, 12, 0, &partial), 0);
  SELFTEST_CHECK_EQ(partial, 1);
  return 0;
}

ZAVIK_SELFTEST(ipv6_udp_set_csum, selftest_stage::late) {
  // Without offload the field holds the pseudo-header sum for the device
  // to finish; completing it by hand gives the reference sum.
  skbuff *skb = datagram(30, IPPROTO_UDP, 38, 2);
  SELFTEST_CHECK(skb);
  udphdr *uh = udp_hdr(skb);
  udp6_set_csum(false, skb, &src, &dst, 38);
  SELFTEST_CHECK_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  SELFTEST_CHECK_EQ(skb->csum_offset, 6u);
  // The device sums from the UDP header on, over the field as it stands.
  u16 full = csum_fold(csum_partial(skb->data, 38, 0));
  uh->check = 0;
  u16 want = reference_sum(src, dst, skb->data, 38, IPPROTO_UDP);
  // No-check sends 0.
  udp6_set_csum(true, skb, &src, &dst, 38);
  u16 none = uh->check;
  kfree_skb(skb);
  SELFTEST_CHECK_EQ(full, want);
  SELFTEST_CHECK_EQ(none, 0);
  return 0;
}

}  // namespace zavik
