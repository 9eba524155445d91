// Family dispatch of the route and checksum helpers, and the IPv6
// checksum check. IPv6 is reached through the table its start-up
// publishes, so that the hook core does not need IPv6 present.
#include <net/checksum.h>
#include <net/nf_queue.h>
#include <zavik/rcupdate.h>

namespace zavik {

// Sends checksum, route and reroute requests to the IPv4 helpers directly or to IPv6 through this
// pointer, which each call loads afresh with acquire order. While it is null, or for another
// family, the dispatchers return 0, which nf_reinject takes as a successful reroute. The IPv6
// checksum functions also return 0 for a correct sum.
const nf_ipv6_ops_table *nf_ipv6_ops;

namespace {

const nf_ipv6_ops_table *ipv6_ops() { return __atomic_load_n(&nf_ipv6_ops, __ATOMIC_ACQUIRE); }

const u8 *ip6_saddr(const skbuff *skb) { return skb_network_header(skb) + 8; }
const u8 *ip6_daddr(const skbuff *skb) { return skb_network_header(skb) + 24; }

// Hooks at which a sum supplied by the device is checked; at others nf_ip6_checksum accepts such a
// packet unchecked.
bool rx_hook(unsigned int hook) { return hook == 0 || hook == 1; }

}  // namespace

u16 nf_ip6_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol) {
  u32 len = skb->len - dataoff;
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    if (!rx_hook(hook))
      return 0;
    // The device summed the headers before dataoff too: take them out.
    if (!csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), len, protocol,
                         csum_sub(skb->csum, skb_checksum(skb, 0, static_cast<int>(dataoff), 0)))) {
      // Later checks of this packet then take the default case and skip the work.
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      return 0;
    }
    // A mismatch is not final: the sum is worked out again in software.
    [[fallthrough]];
  case CHECKSUM_NONE:
    // The seed holds the pseudo-header minus the sum of the first dataoff bytes. The completion
    // sums the packet from byte 0, so those bytes cancel out.
    skb->csum = ~csum_unfold(csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), len, protocol,
                                             csum_sub(0, skb_checksum(skb, 0, static_cast<int>(dataoff), 0))));
    return __skb_checksum_complete(skb);
  default:
    return 0;
  }
}

u16 nf_ip6_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol) {
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    // With skb->len 100 and dataoff 40, a len of 60 covers the whole payload and gets the full
    // check; a len of 20 goes on below.
    if (len == skb->len - dataoff)
      return nf_ip6_checksum(skb, hook, dataoff, protocol);
    [[fallthrough]];
  case CHECKSUM_NONE: {
    u32 hsum = skb_checksum(skb, 0, static_cast<int>(dataoff), 0);
    // The pseudo-header takes the full payload length, 60 in that example, although just 40 + 20
    // bytes are summed.
    skb->csum = ~csum_unfold(
        csum_ipv6_magic(ip6_saddr(skb), ip6_daddr(skb), skb->len - dataoff, protocol, csum_sub(0, hsum)));
    // skb->csum now holds a seed instead of the device's sum, so the state must no longer claim a
    // complete one.
    skb->ip_summed = CHECKSUM_NONE;
    return __skb_checksum_complete_head(skb, static_cast<int>(dataoff + len));
  }
  default:
    return 0;
  }
}

u16 nf_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, u8 family) {
  if (family == NFPROTO_IPV4)
    return nf_ip_checksum(skb, hook, dataoff, protocol);
  const nf_ipv6_ops_table *v6 = family == NFPROTO_IPV6 ? ipv6_ops() : nullptr;
  return v6 ? v6->checksum(skb, hook, dataoff, protocol) : 0;
}

u16 nf_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol,
                        u8 family) {
  if (family == NFPROTO_IPV4)
    return nf_ip_checksum_partial(skb, hook, dataoff, len, protocol);
  const nf_ipv6_ops_table *v6 = family == NFPROTO_IPV6 ? ipv6_ops() : nullptr;
  return v6 ? v6->checksum_partial(skb, hook, dataoff, len, protocol) : 0;
}

// fl must point to a flowi4 for IPv4 and a flowi6 for IPv6; the cast relies on family alone. A
// return of 0 without IPv6 support leaves *dst unset.
int nf_route(net *n, dst_entry **dst, void *fl, bool strict, u8 family) {
  if (family == NFPROTO_IPV4)
    return nf_ip_route(n, dst, static_cast<flowi4 *>(fl), strict);
  const nf_ipv6_ops_table *v6 = family == NFPROTO_IPV6 ? ipv6_ops() : nullptr;
  return v6 ? v6->route(n, dst, static_cast<flowi6 *>(fl), strict) : 0;
}

int nf_reroute(skbuff *skb, nf_queue_entry *entry) {
  u8 family = entry->state.family;
  if (family == NFPROTO_IPV4)
    return nf_ip_reroute(skb, entry);
  const nf_ipv6_ops_table *v6 = family == NFPROTO_IPV6 ? ipv6_ops() : nullptr;
  return v6 ? v6->reroute(skb, entry) : 0;
}

}  // namespace zavik
