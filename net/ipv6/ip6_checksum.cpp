// The IPv6 pseudo-header sums of UDP and UDP-Lite: filling the sum of a
// datagram being sent and setting up the check of one received.
#include <net/checksum.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/skbuff.h>

#include "../ipv4/udp_recv.h"

namespace zavik {

namespace {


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
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  return udp_csum_init_rx(skb, uh, proto,
                          [&](u8 p) { return csum_ipv6_partial(&ip6h->saddr, &ip6h->daddr, skb->len, p); });
}

}  // namespace zavik
