// What the receive path, the extension headers, reassembly and forwarding
// share: the parameter-problem answer (through the ICMPv6 error
// indirection) and small packet helpers. Their hook points run the family
// runner of <net/netfilter.h>.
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

// MLD message types: delivered whether or not the group is joined.
inline bool mld_type(u8 type) { return type == 130 || type == 131 || type == 132 || type == 143; }

}  // namespace ip6rx

}  // namespace zavik
