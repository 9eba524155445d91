// What the receive path, the extension headers, reassembly and forwarding
// share: the parameter-problem answer (through the ICMPv6 error
// indirection), the hook runner and small packet helpers.
#pragma once

#include <net/checksum.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/skb_rcsum.h>
#include <zavik/skbuff.h>

namespace zavik {

struct inet_peer_base;

namespace ip6rx {

// Answers skb with a parameter problem pointing at byte pos and frees it.
inline void param_prob(skbuff *skb, u8 code, int pos) {
  icmpv6_send(skb, ICMPV6_PARAMPROB, code, static_cast<u32>(pos));
  kfree_skb(skb);
}

// Runs IPv6 hook point hook, then okfn when the hooks let the packet on
// (at once when none is registered).
inline int nf_hook(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in, net_device *out,
                   int (*okfn)(net *, sock *, skbuff *)) {
  if (nf_hook_entries *e = rcu_dereference(n->nf_hooks_ipv6[hook])) {
    nf_hook_state st{hook, NFPROTO_IPV6, in, out, sk, n, okfn};
    int ret = nf_hook_slow(skb, &st, e, 0);
    if (ret != 1)
      return ret;
  }
  return okfn(n, sk, skb);
}

// MLD message types: delivered whether or not the group is joined.
inline bool mld_type(u8 type) { return type == 130 || type == 131 || type == 132 || type == 143; }

}  // namespace ip6rx

}  // namespace zavik
