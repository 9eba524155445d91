// The IPv6 pseudo-header sums of UDP and UDP-Lite: filling the sum of a
// datagram being sent and setting up the check of one received.
#include <net/checksum.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

constexpr u16 CSUM_MANGLED_0 = 0xFFFF;  // a computed 0 goes out as all ones
constexpr unsigned int UDP_CHECKSUM_BREAK = 76;  // datagrams up to this size are verified on arrival

// Whether the packet's sum needs no check: the device vouched for it, it
// was verified, or it is a local packet whose sum is still to be filled.
bool csum_unnecessary(const skbuff *skb) {
  return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
         (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start >= skb->data);
}

}  // namespace

u32 csum_ipv6_partial(const in6_addr *saddr, const in6_addr *daddr, u32 len, u8 proto) {
  // The folded sum complemented back: a running sum equal to the
  // pseudo-header's.
  return static_cast<u16>(~csum_ipv6_magic(saddr, daddr, len, proto, 0));
}

void udp6_set_csum(bool nocheck, skbuff *skb, const in6_addr *saddr, const in6_addr *daddr, int len) {
  udphdr *uh = udp_hdr(skb);
  if (nocheck) {
    uh->check = 0;
  } else if (skb_is_gso(skb)) {
    uh->check = static_cast<__be16>(~csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
  } else if (skb->ip_summed == CHECKSUM_PARTIAL) {
    uh->check = 0;
    u32 csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
    uh->check = csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, csum);
    if (uh->check == 0)
      uh->check = CSUM_MANGLED_0;
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    uh->check = static_cast<__be16>(~csum_ipv6_magic(saddr, daddr, static_cast<u32>(len), IPPROTO_UDP, 0));
  }
}

int udp6_csum_init(skbuff *skb, udphdr *uh, int proto) {
  UDP_SKB_CB(skb)->partial_cov = 0;
  UDP_SKB_CB(skb)->cscov = static_cast<u16>(skb->len);
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  if (proto == IPPROTO_UDPLITE) {
    if (udplite_checksum_init(skb, uh))
      return 1;
    if (UDP_SKB_CB(skb)->partial_cov) {
      // Verified later, over the covered bytes.
      skb->csum = csum_ipv6_partial(&ip6h->saddr, &ip6h->daddr, skb->len, static_cast<u8>(proto));
      return 0;
    }
  }
  if (csum_unnecessary(skb) || !uh->check) {
    // A zero field: whether the socket takes it is decided on delivery.
    skb->csum_valid = 1;
    return 0;
  }
  u32 psum = csum_ipv6_partial(&ip6h->saddr, &ip6h->daddr, skb->len, static_cast<u8>(proto));
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
    skb->csum_valid = 1;
    return 0;
  }
  bool hw_complete = skb->ip_summed == CHECKSUM_COMPLETE && !skb->csum_complete_sw;
  skb->csum = psum;
  skb->csum_valid = 0;
  if (hw_complete)
    skb->ip_summed = CHECKSUM_NONE;  // the device's sum is wrong: verify in software later
  else if (skb->ip_summed == CHECKSUM_COMPLETE)
    return 1;  // software found it wrong
  if (skb->len <= UDP_CHECKSUM_BREAK)
    return __skb_checksum_complete(skb) ? 1 : 0;
  return 0;
}

}  // namespace zavik
