// UDP's entry in the IPv6 offload table: software fragmentation of large
// datagrams into IPv6 fragments, segmentation of UDP-encapsulated tunnel
// packets, and receive merging of tunnel traffic for sockets that install
// tunnel GRO operations (plain UDP is never merged).
#include <net/ip6_offload.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/udp.h>
#include <net/udplite.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/string.h>

namespace zavik {

namespace {


u32 udp6_gro_pseudo(const u8 *nh, u32 len) {
  auto *iph = reinterpret_cast<const ipv6hdr *>(nh);
  return csum_ipv6_partial(&iph->saddr, &iph->daddr, len, IPPROTO_UDP);
}

// Makes room for the fragment header in front of the tunnel's headers.
bool udp6_frag_headroom(skbuff *skb, unsigned int need) {
  if (skb->mac_header >= need)
    return true;
  unsigned int nhead = need - skb->mac_header;
  if (pskb_expand_head(skb, static_cast<int>(nhead), 0, GFP_ATOMIC))
    return false;
  // The segmentation record counts from the head like the header offsets.
  SKB_GSO_CB(skb)->mac_offset += static_cast<int>(nhead);
  return true;
}

}  // namespace

skbuff *udp6_ufo_fragment(skbuff *skb, netdev_features_t features) {
  u32 mss = skb_shinfo(skb)->gso_size;
  if (skb->len <= mss)
    return ERR_PTR<skbuff>(-EINVAL);
  if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return skb_udp_tunnel_segment(skb, features, true);
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP) || !pskb_may_pull(skb, sizeof(udphdr)))
    return ERR_PTR<skbuff>(-EINVAL);

  // The fragments carry one UDP header between them, which no device can
  // sum: complete the sum over the whole datagram here.
  udphdr *uh = udp_hdr(skb);
  const ipv6hdr *ipv6h = ipv6_hdr(skb);
  uh->check = 0;
  u32 csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
  u16 check = csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len, IPPROTO_UDP, csum);
  uh->check = cpu_to_be16(check ? check : CSUM_MANGLED_0);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  // Nothing is left to sum unless an outer header wants its own sum.
  if (!skb->encap_hdr_csum)
    features |= NETIF_F_HW_CSUM;

  // Put a fragment header behind the unfragmentable headers: everything in
  // front of it moves back by 8 bytes.
  unsigned int tnl_hlen = static_cast<unsigned int>(skb->mac_header - SKB_GSO_CB(skb)->mac_offset);
  if (!udp6_frag_headroom(skb, tnl_hlen + sizeof(frag_hdr)))
    return ERR_PTR<skbuff>(-ENOMEM);
  u8 *prevhdr;
  int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
  if (unfrag_ip6hlen < 0)
    return ERR_PTR<skbuff>(unfrag_ip6hlen);
  u8 nexthdr = *prevhdr;
  *prevhdr = NEXTHDR_FRAGMENT;
  unsigned int unfrag_len =
      static_cast<unsigned int>(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
  u8 *packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;
  memmove(packet_start - sizeof(frag_hdr), packet_start, unfrag_len);
  SKB_GSO_CB(skb)->mac_offset -= static_cast<int>(sizeof(frag_hdr));
  skb->mac_header = static_cast<u16>(skb->mac_header - sizeof(frag_hdr));
  skb->network_header = static_cast<u16>(skb->network_header - sizeof(frag_hdr));
  auto *fptr = reinterpret_cast<frag_hdr *>(skb_network_header(skb) + unfrag_ip6hlen);
  fptr->nexthdr = nexthdr;
  fptr->reserved = 0;
  fptr->frag_off = 0;
  fptr->identification = ipv6_proxy_select_ident(dev_net(skb->dev), skb);
  // ipv6_gso_segment sets each piece's fragment offset.
  return skb_segment(skb, features);
}

skbuff **udp6_gro_receive(skbuff **head, skbuff *skb) {
  return udp_gro_receive_checked(head, skb, udp6_gro_pseudo, udp6_lib_lookup_skb, true);
}

int udp6_gro_complete(skbuff *skb, int nhoff) {
  const ipv6hdr *ipv6h = ipv6_hdr(skb);
  auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
  if (uh->check) {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
    // The pseudo-header part of the merged packet's sum, for segmentation.
    uh->check = cpu_to_be16(static_cast<u16>(
        ~csum_ipv6_magic(&ipv6h->saddr, &ipv6h->daddr, skb->len - static_cast<u32>(nhoff), IPPROTO_UDP, 0)));
  } else {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
  }
  return udp_gro_complete(skb, nhoff, udp6_lib_lookup_skb);
}

namespace {

const net_offload udpv6_offload = {
    .gso_segment = udp6_ufo_fragment, .gro_receive = udp6_gro_receive, .gro_complete = udp6_gro_complete, .flags = 0};

}  // namespace

int udpv6_offload_init() { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

int udpv6_offload_exit() { return inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }

}  // namespace zavik
