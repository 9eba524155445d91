// IPv4 forwarding: a datagram that input routing sends on leaves with its
// TTL lowered, its options updated and, when it is too big for a DF path,
// an ICMP fragmentation-needed in its place.

#include "ip_forward.h"

namespace zavik {

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace ip_fwd {

int ip_forward_expand(skbuff *skb, unsigned int need) {
  unsigned int delta = need > skb_headroom(skb) ? need - skb_headroom(skb) : 0;
  return pskb_expand_head(skb, static_cast<int>((delta + 63) & ~63u), 0, GFP_ATOMIC);
}

int ip_forward_hooks(skbuff *skb, ipv4_route *rt, unsigned int mtu, unsigned int hh_len) {
  net_device *out = rt->dst.dev;
  net *n = dev_net(out);
  if (rcu_dereference(n->nf_hooks_ipv4[NF_INET_FORWARD])) {
    int ret = ip_nf_hook_run(NF_INET_FORWARD, n, nullptr, skb, skb->dev, out, ip_forward_finish);
    return ret == 1 ? ip_forward_finish_inline(n, nullptr, skb) : ret;
  }
  if (IPCB(skb)->opt.optlen)
    ip_forward_options(skb);
  if (rt->dst.output == ip_output)
    return ip_forward_output(skb, rt, mtu, hh_len);
  return rt->dst.output(n, nullptr, skb);
}

}  // namespace ip_fwd

int ip_forward_finish(net *n, sock *sk, skbuff *skb) { return ip_fwd::ip_forward_finish_inline(n, sk, skb); }

int ip_forward(skbuff *skb) { return ip_forward_inline(skb); }

}  // namespace zavik
