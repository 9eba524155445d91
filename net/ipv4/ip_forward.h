// IPv4 forwarding of a routed datagram, inline in IPv4 receive (which
// calls it for a route whose input is ip_forward) and in ip_forward.
#pragma once

#include <net/dev_core.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>

#include "ip_output_internal.h"

namespace zavik {

namespace ip_fwd {

// Out of line in ip_forward.cpp.
// Makes the header private with room for the outgoing link header: 0, or
// non-zero when there is no memory.
__attribute__((cold)) int ip_forward_expand(skbuff *skb, unsigned int need);
// The rest of forwarding with forward or post-routing hooks registered,
// for a datagram with its MTU and the link room of its route rt.
__attribute__((cold)) int ip_forward_hooks(skbuff *skb, ipv4_route *rt, unsigned int mtu, unsigned int hh_len);

// over: skb->len > mtu.
__always_inline bool ip_exceeds_mtu(const skbuff *skb, unsigned int mtu, bool over) {
  if (!over)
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

}  // namespace ip_fwd

// ip_forward's body. Options false: IPv4 receive, for an orphaned packet
// whose header rcv_iph is known to carry no options (20 bytes), so none of
// the option tests can hold and they are left out, with the destination
// address daddr it read (forwarding leaves it as it is).
template <bool Options = true>
__always_inline int ip_forward_inline(skbuff *skb, const iphdr *rcv_iph = nullptr, __be32 daddr = 0) {
  // Packet type and owner as one branch (the compiler would test them
  // one by one).
  {
    unsigned long other = skb->pkt_type | (Options ? reinterpret_cast<unsigned long>(skb->sk) : 0);
    OPTIMIZER_HIDE_VAR(other);
    if (other)
      goto drop;
  }
  if (skb_warn_if_lro(skb))
    goto drop;
  if (Options && IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
    return NET_RX_SUCCESS;

  // A checksum the device took over the received frame no longer holds
  // once the header changes.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->ip_summed = CHECKSUM_NONE;

  {
    iphdr *iph = Options ? ip_hdr(skb) : const_cast<iphdr *>(rcv_iph);
    if (iph->ttl <= 1) {
      icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
      goto drop;
    }
    ipv4_route *rt = skb_rtable(skb);
    if (Options && IPCB(skb)->opt.is_strictroute && rt->rt_uses_gateway) {
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
      goto drop;
    }
    // The control block's flags, kept for the redirect and fragment tests
    // below (a header made private keeps its control block).
    const u16 cb_flags = IPCB(skb)->flags | IPSKB_FORWARDED;
    IPCB(skb)->flags = cb_flags;
    unsigned int mtu = ip_dst_mtu_maybe_forward(&rt->dst, true);
    // The length stays as it is up to the output.
    const bool over = skb->len > mtu;
    if (ip_fwd::ip_exceeds_mtu(skb, mtu, over)) {
      icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, cpu_to_be32(mtu));
      goto drop;
    }
    // Room for the outgoing link header, and a private header to change.
    unsigned int hh_len = ll_reserved_space(rt->dst.dev), need = hh_len + rt->dst.header_len;
    if (unlikely(skb_headroom(skb) < need || skb_cloned(skb))) {
      if (ip_fwd::ip_forward_expand(skb, need))
        goto drop;
      iph = ip_hdr(skb);
    }
    ip_decrease_ttl(iph);
    if ((cb_flags & IPSKB_DOREDIRECT) && !(Options && IPCB(skb)->opt.srr)) {
      ip_rt_send_redirect(skb);
      iph = ip_hdr(skb);
    }
    skb->priority = rt_tos2priority(iph->tos);
    net_device *dev = rt->dst.dev;
    net *n = dev_net(dev);
    // The forward and post-routing hooks, tested as one word: without
    // either the datagram goes straight on.
    unsigned long hooks = reinterpret_cast<unsigned long>(rcu_dereference(n->nf_hooks_ipv4[NF_INET_FORWARD])) |
                          reinterpret_cast<unsigned long>(rcu_dereference(n->nf_hooks_ipv4[NF_INET_POST_ROUTING]));
    if (unlikely(hooks))
      return ip_fwd::ip_forward_hooks(skb, rt, mtu, hh_len);
    if (Options && IPCB(skb)->opt.optlen)
      ip_forward_options(skb);
    // The unicast output goes on with the MTU and link room found here.
    if (likely(rt->dst.output == ip_output)) {
      skb->dev = dev;
      skb->protocol = htons(ETH_P_IP);
      return ip_finish_output_mtu<true>(n, nullptr, skb, rt, dev, mtu, hh_len, Options ? ip_hdr(skb)->daddr : daddr,
                                        over | (cb_flags & IPSKB_FRAG_PMTU));
    }
    return rt->dst.output(n, nullptr, skb);
  }

drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

}  // namespace zavik
