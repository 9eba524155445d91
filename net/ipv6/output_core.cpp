// What IPv6 output shares with the offloads and forwarding: the fragment
// identification, where the fragment header goes, the hop limit of a route
// and the local-out step.
#include <net/ip6_output.h>

#include <zavik/errno.h>
#include <zavik/random.h>
#include <zavik/siphash.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include <net/dev_core.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netns_ipv6.h>
#include <net/route.h>

namespace zavik {

namespace {

u32 __ipv6_select_ident(const in6_addr *dst, const in6_addr *src) {
  struct {
    in6_addr dst;
    in6_addr src;
  } __aligned(8) combined = {*dst, *src};
  if (!ip_id_key.key[0] && !ip_id_key.key[1])
    get_random_bytes(&ip_id_key, sizeof(ip_id_key));
  u32 hash = static_cast<u32>(__siphash_aligned(&combined, sizeof(combined), &ip_id_key));
  u32 id = ip_idents_reserve(hash, 1);
  return id ? id : 0x80000000u;
}

}  // namespace

__be32 ipv6_select_ident(net *, const in6_addr *daddr, const in6_addr *saddr) {
  return cpu_to_be32(__ipv6_select_ident(daddr, saddr));
}

__be32 ipv6_proxy_select_ident(net *, skbuff *skb) {
  in6_addr addrs[2];
  if (skb_copy_bits(skb, skb_network_offset(skb) + static_cast<int>(offsetof(ipv6hdr, saddr)), addrs,
                    sizeof(addrs)))
    return 0;
  return cpu_to_be32(__ipv6_select_ident(&addrs[1], &addrs[0]));
}

int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr) {
  unsigned int offset = sizeof(ipv6hdr);
  unsigned int packet_len = static_cast<unsigned int>(skb_tail_pointer(skb) - skb_network_header(skb));
  bool found_rhdr = false;
  *nexthdr = &ipv6_hdr(skb)->nexthdr;
  while (offset <= packet_len) {
    switch (**nexthdr) {
      case NEXTHDR_HOP:
        break;
      case NEXTHDR_ROUTING:
        found_rhdr = true;
        break;
      case NEXTHDR_DEST:
        // Destination options before a routing header are for every hop of
        // the route; after it they travel in the fragments.
        if (found_rhdr)
          return static_cast<int>(offset);
        break;
      default:
        return static_cast<int>(offset);
    }
    if (offset + sizeof(ipv6_opt_hdr) > packet_len)
      return -EINVAL;
    auto *exthdr = reinterpret_cast<ipv6_opt_hdr *>(skb_network_header(skb) + offset);
    offset += (exthdr->hdrlen + 1u) * 8;
    if (offset > 0xffff)
      return -EINVAL;
    *nexthdr = &exthdr->nexthdr;
  }
  return -EINVAL;
}

int ip6_dst_hoplimit(dst_entry *dst) {
  int hoplimit = static_cast<int>(dst_metric_raw(dst, RTAX_HOPLIMIT));
  if (hoplimit)
    return hoplimit;
  if (inet6_dev *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr)
    return idev->cnf.hop_limit;
  net *n = dev_net(dst->dev);
  return n->ipv6.devconf_all->hop_limit;
}

namespace {

int dst_output(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

}  // namespace

int __ip6_local_out(net *n, sock *sk, skbuff *skb) {
  unsigned int len = skb->len - sizeof(ipv6hdr);
  if (len > 0xffff)
    len = 0;  // a jumbogram carries its length in an option
  ipv6_hdr(skb)->payload_len = htons(static_cast<u16>(len));
  IP6CB(skb)->nhoff = offsetof(ipv6hdr, nexthdr);
  skb->protocol = htons(ETH_P_IPV6);
  return nf_inet_local_out<NFPROTO_IPV6>(n, sk, skb, dst_output);
}

int ip6_local_out(net *n, sock *sk, skbuff *skb) {
  int err = __ip6_local_out(n, sk, skb);
  if (err == 1)
    err = dst_output(n, sk, skb);
  return err;
}

}  // namespace zavik
