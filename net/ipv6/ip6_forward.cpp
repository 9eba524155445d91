// IPv6 forwarding: whether a received packet may go on, router-alert
// packets for the sockets that asked, the errors a router answers with,
// redirects, and the hop limit.
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <net/ip6_fib.h>
#include <net/ip_fib.h>
#include <net/ipv6_exthdrs.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>

#include "ip6_rx.h"

namespace zavik {

// Changed by the socket-option code; read under RCU (the packet path runs
// in bottom halves only).
ip6_ra_chain *ip6_ra_chain_head;

namespace {

inet_peer_base ipv6_peers;
bool ipv6_peers_ready;

inet_peer *inet_getpeer_v6(inet_peer_base *base, const in6_addr *v6daddr, int create) {
  if (!base)
    return nullptr;
  inetpeer_addr daddr;
  memcpy(daddr.a, v6daddr, sizeof(daddr.a));
  daddr.l3mdev = 0;
  daddr.family = 10;  // AF_INET6
  return inet_getpeer(base, &daddr, create);
}

// Offers the packet to the router-alert sockets of value sel: true when
// one took it.
bool ip6_call_ra_chain(skbuff *skb, int sel) {
  sock *last = nullptr;
  rcu_read_guard rcu;
  for (ip6_ra_chain *ra = rcu_dereference(ip6_ra_chain_head); ra; ra = rcu_dereference(ra->next)) {
    sock *sk = ra->sk;
    if (!sk || ra->sel != sel || (sk->bound_dev_if && sk->bound_dev_if != skb->dev->ifindex))
      continue;
    if (last) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
        rawv6_rcv(last, skb2);
    }
    last = sk;
  }
  if (!last)
    return false;
  rawv6_rcv(last, skb);
  return true;
}

// For a destination this host answers neighbour discovery for: 1 when the
// packet is a discovery message to take locally, -1 when it was answered
// with a link failure, 0 to forward it.
int ip6_forward_proxy_check(skbuff *skb) {
  const ipv6hdr *hdr = ipv6_hdr(skb);
  u8 nexthdr = hdr->nexthdr;
  int offset = sizeof(ipv6hdr);
  if (ipv6_ext_hdr(nexthdr)) {
    __be16 frag_off;
    offset = ipv6_skip_exthdr(skb, offset, &nexthdr, &frag_off);
    if (offset < 0)
      return 0;
  }
  if (nexthdr == IPPROTO_ICMPV6) {
    u8 type;
    if (skb_copy_bits(skb, skb_network_offset(skb) + offset, &type, 1) < 0)
      return 0;
    if (type >= 133 && type <= 137)  // solicitations, advertisements, redirect
      return 1;
  }
  // Only the proxied host itself answers for its link-local address.
  if (ipv6_addr_type(&hdr->daddr) & IPV6_ADDR_LINKLOCAL) {
    dst_entry *dst = skb_dst(skb);
    if (dst && dst->ops && dst->ops->link_failure)
      dst->ops->link_failure(skb);
    return -1;
  }
  return 0;
}

unsigned int ip6_dst_mtu_forward(const dst_entry *dst) {
  unsigned int mtu = 0;
  if (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU))
    mtu = dst_metric_raw(dst, RTAX_MTU);
  if (!mtu) {
    mtu = IPV6_MIN_MTU;
    if (inet6_dev *idev = __in6_dev_get(dst->dev))
      mtu = static_cast<unsigned int>(idev->cnf.mtu6);
  }
  return max(mtu, IPV6_MIN_MTU);
}

bool ip6_pkt_too_big(const skbuff *skb, unsigned int mtu) {
  if (skb->len <= mtu)
    return false;
  // A reassembled datagram leaves in fragments no larger than it came in.
  if (IP6CB(const_cast<skbuff *>(skb))->frag_max_size && IP6CB(const_cast<skbuff *>(skb))->frag_max_size > mtu)
    return true;
  if (skb->ignore_df)
    return false;
  if (skb_is_gso(skb) && skb_gso_validate_mtu(skb, mtu))
    return false;
  return true;
}

int drop(skbuff *skb) {
  kfree_skb(skb);
  return -EINVAL;
}

}  // namespace

inet_peer_base *net_ipv6_peers(const net *) {
  if (!ipv6_peers_ready) {
    inet_peer_base_init(&ipv6_peers);
    ipv6_peers_ready = true;
  }
  return &ipv6_peers;
}

int ip6_forward_finish(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

int ip6_forward(skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  net *n = dev_net(dst->dev);
  const ipv6_devconf *all = n->ipv6.devconf_all;
  if (!all || !all->forwarding || skb->pkt_type != PACKET_HOST || skb->sk)
    return drop(skb);
  if (skb_warn_if_lro(skb))
    return drop(skb);
  // The header changes: a sum the device took over the frame no longer holds.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->ip_summed = CHECKSUM_NONE;

  inet6_skb_parm *opt = IP6CB(skb);
  if ((opt->flags & IP6SKB_ROUTERALERT) && ip6_call_ra_chain(skb, be16_to_cpu(opt->ra)))
    return 0;

  ipv6hdr *hdr = ipv6_hdr(skb);
  if (hdr->hop_limit <= 1) {
    // The answer's source is an address of the outgoing interface.
    skb->dev = dst->dev;
    icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
    kfree_skb(skb);
    return -ETIMEDOUT;
  }

  if (all->proxy_ndp) {
    neigh_table *nd_tbl = neigh_tables[NEIGH_ND_TABLE];
    if (nd_tbl && pneigh_lookup(nd_tbl, n, &hdr->daddr, skb->dev, 0)) {
      int proxied = ip6_forward_proxy_check(skb);
      if (proxied > 0)
        return ip6_input(skb);
      if (proxied < 0)
        return drop(skb);
    }
  }

  rt6_info *rt = dst_rt6_info(dst);
  if (opt->iif == dst->dev->ifindex && !opt->srcrt) {
    // Back out of the interface it came in on: the sender has a better
    // first hop. The packet still goes on.
    const in6_addr *target = (rt->rt6i_flags & RTF_GATEWAY) ? &rt->rt6i_gateway : &hdr->daddr;
    inet_peer *peer = inet_getpeer_v6(net_ipv6_peers(n), &hdr->daddr, 1);
    if (inet_peer_xrlim_allow(peer, 1 * HZ))
      ndisc_send_redirect(skb, target);
    if (peer)
      inet_putpeer(peer);
  } else {
    int addrtype = ipv6_addr_type(&hdr->saddr);
    if (addrtype == IPV6_ADDR_ANY || (addrtype & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
      return drop(skb);
    if (addrtype & IPV6_ADDR_LINKLOCAL) {
      icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
      return drop(skb);
    }
  }

  unsigned int mtu = ip6_dst_mtu_forward(dst);
  if (ip6_pkt_too_big(skb, mtu)) {
    skb->dev = dst->dev;
    icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
    kfree_skb(skb);
    return -EMSGSIZE;
  }

  // A private header with room for the outgoing link header.
  unsigned int need = dst->dev->hard_header_len;
  if (skb_headroom(skb) < need || skb_cloned(skb)) {
    unsigned int delta = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
    if (pskb_expand_head(skb, static_cast<int>((delta + 63u) & ~63u), 0, GFP_ATOMIC))
      return drop(skb);
    hdr = ipv6_hdr(skb);
  }
  hdr->hop_limit--;
  return nf_inet_hook<NFPROTO_IPV6>(NF_INET_FORWARD, n, nullptr, skb, skb->dev, dst->dev, ip6_forward_finish);
}

}  // namespace zavik
