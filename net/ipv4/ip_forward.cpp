// IPv4 forwarding: a datagram that input routing sends on leaves with its
// TTL lowered, its options updated and, when it is too big for a DF path,
// an ICMP fragmentation-needed in its place.

#include <net/dev_core.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>

#include "ip_output_internal.h"

namespace zavik {

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

__always_inline bool ip_exceeds_mtu(const skbuff *skb, unsigned int mtu) {
  if (skb->len <= mtu)
    return false;
  if (!(ip_hdr(skb)->frag_off & htons(IP_DF)))
    return false;
  // A reassembled datagram keeps the size of its largest fragment.
  if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)
    return true;
  if (skb->ignore_df)
    return false;
  if (skb_is_gso(skb) && skb_gso_validate_mtu(skb, mtu))
    return false;
  return true;
}

__always_inline int ip_forward_finish_inline(net *n, sock *sk, skbuff *skb) {
  if (IPCB(skb)->opt.optlen)
    ip_forward_options(skb);
  return skb_dst(skb)->output(n, sk, skb);
}

// Makes the header private with room for the outgoing link header: 0, or
// non-zero when there is no memory.
noinline __attribute__((cold)) int ip_forward_expand(skbuff *skb, unsigned int need) {
  unsigned int delta = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
  return pskb_expand_head(skb, static_cast<int>((delta + 63) & ~63u), 0, GFP_ATOMIC);
}

// Runs the forward hooks, then the continuation when they let the packet on.
noinline __attribute__((cold)) int ip_forward_hooked(skbuff *skb, net_device *out) {
  net *n = dev_net(out);
  int ret = ip_nf_hook_run(NF_INET_FORWARD, n, nullptr, skb, skb->dev, out, ip_forward_finish);
  return ret == 1 ? ip_forward_finish_inline(n, nullptr, skb) : ret;
}

}  // namespace

int ip_forward_finish(net *n, sock *sk, skbuff *skb) { return ip_forward_finish_inline(n, sk, skb); }

int ip_forward(skbuff *skb) {
  // Packet type and owner as one branch (the compiler would test them
  // one by one).
  {
    unsigned long other = skb->pkt_type | reinterpret_cast<unsigned long>(skb->sk);
    OPTIMIZER_HIDE_VAR(other);
    if (other)
      goto drop;
  }
  if (skb_warn_if_lro(skb))
    goto drop;
  if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
    return NET_RX_SUCCESS;

  // A checksum the device took over the received frame no longer holds
  // once the header changes.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->ip_summed = CHECKSUM_NONE;

  {
    iphdr *iph = ip_hdr(skb);
    if (iph->ttl <= 1) {
      icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
      goto drop;
    }
    ipv4_route *rt = skb_rtable(skb);
    if (IPCB(skb)->opt.is_strictroute && rt->rt_uses_gateway) {
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
      goto drop;
    }
    IPCB(skb)->flags |= IPSKB_FORWARDED;
    unsigned int mtu = ip_dst_mtu_maybe_forward(&rt->dst, true);
    if (ip_exceeds_mtu(skb, mtu)) {
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
      goto drop;
    }
    // Room for the outgoing link header, and a private header to change.
    unsigned int hh_len = ll_reserved_space(rt->dst.dev), need = hh_len + rt->dst.header_len;
    if (unlikely(skb_headroom(skb) < need || skb_cloned(skb))) {
      if (ip_forward_expand(skb, need))
        goto drop;
      iph = ip_hdr(skb);
    }
    ip_decrease_ttl(iph);
    if ((IPCB(skb)->flags & IPSKB_DOREDIRECT) && !IPCB(skb)->opt.srr) {
      ip_rt_send_redirect(skb);
      iph = ip_hdr(skb);
    }
    skb->priority = rt_tos2priority(iph->tos);
    if (unlikely(rcu_dereference(dev_net(rt->dst.dev)->nf_hooks_ipv4[NF_INET_FORWARD])))
      return ip_forward_hooked(skb, rt->dst.dev);
    if (IPCB(skb)->opt.optlen)
      ip_forward_options(skb);
    // The unicast output goes on with the MTU and link room found here.
    if (likely(rt->dst.output == ip_output))
      return ip_forward_output(skb, rt, mtu, hh_len);
    return rt->dst.output(dev_net(rt->dst.dev), nullptr, skb);
  }

drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

}  // namespace zavik
