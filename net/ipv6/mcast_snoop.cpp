// Validation of MLD messages a multicast snooper sees in passing: the IPv6
// header, a hop-by-hop chain ending in ICMPv6, the checksum over exactly the
// payload the header announces, and each message type's length and
// addressing rules. Nothing is delivered.
#include <net/mld.h>

#include <net/checksum.h>
#include <net/icmpv6.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// Pulls the IPv6 header: its version, and a payload end inside the packet.
int ipv6_mc_check_ip6hdr(skbuff *skb) {
  unsigned int offset = skb_network_offset(skb) + sizeof(ipv6hdr);
  if (!pskb_may_pull(skb, offset))
    return -EINVAL;
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  if ((ip6h->version_tc >> 4) != 6)
    return -EINVAL;
  unsigned int len = offset + ntohs(ip6h->payload_len);
  if (skb->len < len || len <= offset)
    return -EINVAL;
  return 0;
}

int ipv6_mc_check_exthdrs(skbuff *skb) {
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  if (ip6h->nexthdr != NEXTHDR_HOP)
    return -ENOMSG;
  u8 nexthdr = ip6h->nexthdr;
  __be16 frag_off;
  int offset = ipv6_skip_exthdr(skb, static_cast<int>(skb_network_offset(skb) + sizeof(ipv6hdr)), &nexthdr,
                                &frag_off);
  if (offset < 0)
    return -EINVAL;
  if (nexthdr != NEXTHDR_ICMP)
    return -ENOMSG;
  skb_set_transport_header(skb, offset);
  return 0;
}

u16 ipv6_mc_csum_check(skbuff *skb) { return static_cast<u16>(ipv6_mc_validate_checksum(skb)); }

int mld_check_query(skbuff *skb, unsigned int transport_len) {
  if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
    return -EINVAL;
  if (transport_len < sizeof(mld_msg))
    return -EINVAL;
  unsigned int off = static_cast<unsigned int>(skb_transport_offset(skb));
  if (transport_len != sizeof(mld_msg)) {
    // Longer than MLDv1: an MLDv2 query.
    if (transport_len < sizeof(mld2_query) || !pskb_may_pull(skb, off + sizeof(mld2_query)))
      return -EINVAL;
  }
  const mld_msg *mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
  // A general query goes to all nodes.
  if (ipv6_addr_any(&mld->mca) && !ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &all_nodes))
    return -EINVAL;
  return 0;
}

int mld_check_msg(skbuff *skb, unsigned int transport_len) {
  unsigned int off = static_cast<unsigned int>(skb_transport_offset(skb));
  if (transport_len < sizeof(mld_msg) || !pskb_may_pull(skb, off + sizeof(mld_msg)))
    return -EINVAL;
  const mld_msg *mld = reinterpret_cast<const mld_msg *>(skb_transport_header(skb));
  switch (mld->type) {
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
      return 0;
    case ICMPV6_MLD2_REPORT:
      return pskb_may_pull(skb, off + sizeof(mld2_report)) ? 0 : -EINVAL;
    case ICMPV6_MGM_QUERY:
      return mld_check_query(skb, transport_len);
    default:
      return -ENOMSG;
  }
}

}  // namespace

int ipv6_mc_validate_checksum(skbuff *skb) {
  // The packet's data starts at the ICMPv6 header and ends with its payload.
  const ipv6hdr *ip6h = ipv6_hdr(skb);
  u32 len = skb->len;
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_ICMPV6, skb->csum))
    return 0;
  u32 sum = skb_checksum(skb, 0, static_cast<int>(len), 0);
  return csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_ICMPV6, sum) ? -EINVAL : 0;
}

int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed) {
  int ret = ipv6_mc_check_ip6hdr(skb);
  if (ret < 0)
    return ret;
  ret = ipv6_mc_check_exthdrs(skb);
  if (ret < 0)
    return ret;
  unsigned int end = skb_network_offset(skb) + sizeof(ipv6hdr) + ntohs(ipv6_hdr(skb)->payload_len);
  unsigned int transport_len = end - static_cast<unsigned int>(skb_transport_offset(skb));
  skbuff *skb_chk = skb_checksum_trimmed(skb, transport_len, ipv6_mc_csum_check);
  if (!skb_chk)
    return -EINVAL;
  ret = mld_check_msg(skb_chk, transport_len);
  if (skb_chk != skb) {
    if (ret == 0 && skb_trimmed)
      *skb_trimmed = skb_chk;
    else
      kfree_skb(skb_chk);
  } else if (ret == 0 && skb_trimmed) {
    *skb_trimmed = skb_chk;
  }
  return ret;
}

}  // namespace zavik
