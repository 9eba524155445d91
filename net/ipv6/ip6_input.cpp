// IPv6 receive: the header checks of every packet, the hand-over to input
// routing, local delivery through the next-header table with raw sockets
// beside it, and multicast delivery.
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

#include "ip6_rx.h"

namespace zavik {

namespace {

bool addr_multicast(const in6_addr *a) { return a->s6_addr[0] == 0xff; }
unsigned int mc_scope(const in6_addr *a) { return a->s6_addr[1] & 0x0f; }

// Whether the header at offset nh (from the IPv6 header) of type nexthdr is
// an MLD message, which is taken whatever the groups joined.
bool ipv6_is_mld(const skbuff *skb, int nexthdr, int offset) {
  if (nexthdr != IPPROTO_ICMPV6)
    return false;
  u8 type;
  if (skb_copy_bits(skb, skb_network_offset(skb) + offset, &type, 1) < 0)
    return false;
  return ip6rx::mld_type(type);
}

int drop(skbuff *skb) {
  kfree_skb(skb);
  return NET_RX_DROP;
}

}  // namespace

int ipv6_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  if (skb->pkt_type == PACKET_OTHERHOST)
    return drop(skb);
  rcu_read_guard rcu;
  inet6_dev *idev = __in6_dev_get(skb->dev);
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return NET_RX_DROP;
  if (!idev || idev->cnf.disable_ipv6)
    return drop(skb);

  inet6_skb_parm *cb = IP6CB(skb);
  memset(cb, 0, sizeof(*cb));
  // A packet looped back to a local address names the interface of its
  // route, not the loopback device.
  dst_entry *dst = skb_dst(skb);
  if (dst && !(dst->flags & DST_METADATA)) {
    inet6_dev *rt_idev = dst_rt6_info(dst)->rt6i_idev;
    cb->iif = rt_idev ? rt_idev->dev->ifindex : dst->dev->ifindex;
  } else {
    cb->iif = dev->ifindex;
  }

  if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
    return drop(skb);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  if ((hdr->version_tc >> 4) != 6)
    return drop(skb);
  bool dev_loopback = dev->flags & IFF_LOOPBACK;
  if ((ipv6_addr_loopback(&hdr->saddr) || ipv6_addr_loopback(&hdr->daddr)) && !dev_loopback)
    return drop(skb);
  bool mcast = addr_multicast(&hdr->daddr);
  // Interface-local multicast never crosses a wire.
  if (skb->pkt_type != PACKET_LOOPBACK && !dev_loopback && mcast && mc_scope(&hdr->daddr) == IPV6_ADDR_SCOPE_NODELOCAL)
    return drop(skb);
  if (!mcast && (skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
      idev->cnf.drop_unicast_in_l2_multicast)
    return drop(skb);
  if (mcast && mc_scope(&hdr->daddr) == 0)
    return drop(skb);
  if (addr_multicast(&hdr->saddr) || ipv6_addr_v4mapped(&hdr->saddr))
    return drop(skb);

  skb->transport_header = static_cast<u16>(skb->network_header + sizeof(ipv6hdr));
  cb->nhoff = offsetof(ipv6hdr, nexthdr);

  unsigned int pkt_len = be16_to_cpu(hdr->payload_len);
  // A zero length with a hop-by-hop header waits for the jumbo option.
  if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
    if (pkt_len + sizeof(ipv6hdr) > skb->len)
      return drop(skb);
    if (pskb_trim_rcsum(skb, pkt_len + sizeof(ipv6hdr)))
      return drop(skb);
    hdr = ipv6_hdr(skb);
  }
  if (hdr->nexthdr == NEXTHDR_HOP && ipv6_parse_hopopts(skb) < 0)
    return NET_RX_DROP;

  skb_orphan(skb);
  return nf_inet_hook<NFPROTO_IPV6>(NF_INET_PRE_ROUTING, dev_net(dev), nullptr, skb, dev, nullptr, ip6_rcv_finish);
}

int ip6_rcv_finish(net *n, sock *, skbuff *skb) {
  // Until the route state and its tables are started (route start-up is
  // not built yet) nothing can be routed: the packet is dropped.
  if (!net_fib6(n)->fib6_started)
    return drop(skb);
  if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
    const inet6_protocol *ipprot = rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);
    if (ipprot && ipprot->early_demux)
      ipprot->early_demux(skb);
  }
  dst_entry *dst = skb_dst(skb);
  if (!dst || (dst->flags & DST_METADATA))
    ip6_route_input(skb);
  return skb_dst(skb)->input(skb);
}

int ip6_input_finish(net *, sock *, skbuff *skb) {
  rcu_read_guard rcu;
  bool have_final = false;
  int nexthdr;
  for (;;) {
    // Each extension header's handler has moved the transport offset past
    // itself and nhoff to the byte naming the next header.
    if (!pskb_pull(skb, static_cast<unsigned int>(skb_transport_offset(skb))))
      goto discard;
    nexthdr = skb_network_header(skb)[IP6CB(skb)->nhoff];
    for (;;) {
      int raw = raw6_local_deliver(skb, nexthdr);
      const inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
      if (!ipprot) {
        if (!raw) {
          ip6rx::param_prob(skb, ICMPV6_UNK_NEXTHDR, IP6CB(skb)->nhoff);
        } else {
          consume_skb(skb);
        }
        return 0;
      }
      if (have_final) {
        // Nothing but a transport follows a transport.
        if (!(ipprot->flags & INET6_PROTO_FINAL))
          goto discard;
      } else if (ipprot->flags & INET6_PROTO_FINAL) {
        have_final = true;
        ip_nf_reset_ct(skb);
        skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
        const ipv6hdr *hdr = ipv6_hdr(skb);
        if (addr_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
            !ipv6_is_mld(skb, nexthdr, static_cast<int>(skb_network_header_len(skb))))
          goto discard;
      }
      int ret = ipprot->handler(skb);
      if (ret <= 0)
        return 0;
      if (!(ipprot->flags & INET6_PROTO_FINAL))
        break;  // an extension header: on from the new transport offset
      nexthdr = ret;  // an encapsulation inside the transport
    }
  }
discard:
  kfree_skb(skb);
  return 0;
}

int ip6_input(skbuff *skb) {
  return nf_inet_hook<NFPROTO_IPV6>(NF_INET_LOCAL_IN, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
                                    ip6_input_finish);
}

int ip6_mc_input(skbuff *skb) {
  net_device *dev = skb->dev;
  const ipv6hdr *hdr = ipv6_hdr(skb);
  bool deliver = ipv6_chk_mcast_addr(dev, &hdr->daddr, nullptr);
  net *n = dev_net(dev);
  unsigned int scope = mc_scope(&hdr->daddr);
  if (n->ipv6.devconf_all && n->ipv6.devconf_all->mc_forwarding && scope != IPV6_ADDR_SCOPE_NODELOCAL &&
      scope != IPV6_ADDR_SCOPE_LINKLOCAL && !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
    // Router alert 0 is MLD: never forwarded, only taken when it is MLD.
    if ((IP6CB(skb)->flags & IP6SKB_ROUTERALERT) && IP6CB(skb)->ra == 0) {
      u8 nexthdr = hdr->nexthdr;
      deliver = false;
      if (ipv6_ext_hdr(nexthdr)) {
        __be16 frag_off;
        int offset = ipv6_skip_exthdr(skb, static_cast<int>(sizeof(ipv6hdr)), &nexthdr, &frag_off);
        if (offset >= 0 && ipv6_is_mld(skb, nexthdr, offset))
          deliver = true;
      }
    } else {
      skbuff *skb2 = skb;
      if (deliver) {
        skb2 = skb_clone(skb, GFP_ATOMIC);
      } else {
        skb = nullptr;
      }
      if (skb2)
        ip6_mr_input(skb2);
    }
  }
  if (deliver)
    ip6_input(skb);
  else if (skb)
    kfree_skb(skb);
  return 0;
}

}  // namespace zavik
