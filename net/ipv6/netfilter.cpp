// IPv6 helpers of packet-filter modules, published to the hook core's
// family dispatchers as the IPv6 operations table at IPv6 start-up: routing
// a locally sent packet again after a module changed it, the route lookup
// (strict when asked), and the transport checksum checks.
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/nf_queue.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

in6_addr header_addr(const skbuff *skb, int offset) {
  in6_addr a;
  memcpy(&a, skb_network_header(skb) + offset, sizeof(a));
  return a;
}

int chk_addr(net *n, const u8 *addr, const net_device *dev, int strict) {
  in6_addr a;
  memcpy(&a, addr, sizeof(a));
  return ipv6_chk_addr(n, &a, dev, strict);
}

int route_input(skbuff *skb) {
  ip6_route_input(skb);
  return 0;
}

// Strict: the route must leave through the flow's interface, as for a
// socket bound to one (the flag such a socket would set, without a socket
// record the lookup would read further).
int nf_ip6_route(net *n, dst_entry **dst, flowi6 *fl, bool strict) {
  dst_entry *result = ip6_route_output_flags(n, nullptr, fl, strict ? RT6_LOOKUP_F_IFACE : 0);
  if (int err = result->error) {
    dst_release(result);
    return err;
  }
  *dst = result;
  return 0;
}

int nf_ip6_reroute(skbuff *skb, const nf_queue_entry *entry) {
  if (entry->state.hook_point != 3)
    return 0;
  const auto *key =
      static_cast<const nf_queue_route_key6 *>(nf_queue_entry_reroute(const_cast<nf_queue_entry *>(entry)));
  const u8 *nh = skb_network_header(skb);
  if (!memcmp(nh + 24, key->daddr, 16) && !memcmp(nh + 8, key->saddr, 16) && skb->mark == key->mark)
    return 0;
  return ip6_route_me_harder(entry->state.net_, entry->state.sk, skb);
}

const nf_ipv6_ops_table ipv6_ops_table = {
    .chk_addr = chk_addr,
    .route_input = route_input,
    .fragment = ip6_fragment,
    .checksum = nf_ip6_checksum,
    .checksum_partial = nf_ip6_checksum_partial,
    .route = nf_ip6_route,
    .reroute = nf_ip6_reroute,
};

}  // namespace

int ip6_route_me_harder(net *n, sock *sk, skbuff *skb) {
  // A socket still answering a connection request routes as none, as the
  // IPv4 helper does.
  if (sk && sk->state == 12)
    sk = nullptr;
  flowi6 fl6 = {};
  fl6.daddr = header_addr(skb, 24);
  fl6.saddr = header_addr(skb, 8);
  const bool strict = (ipv6_addr_type(&fl6.daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) != 0;
  const dst_entry *old = reinterpret_cast<const dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
  if (sk && sk->bound_dev_if)
    fl6.flowi6_oif = sk->bound_dev_if;
  else if (strict && old && old->dev)
    fl6.flowi6_oif = old->dev->ifindex;
  fl6.flowi6_mark = skb->mark;
  fl6.flowi6_uid = sk ? sk->uid : 0;
  dst_entry *dst = ip6_route_output(n, sk, &fl6);
  if (int err = dst->error) {
    dst_release(dst);
    return err;
  }
  // The old route goes, the new one stays with its reference.
  if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
  skb->refdst = reinterpret_cast<unsigned long>(dst);
  unsigned int hh_len = dst->dev->hard_header_len;
  if (skb_headroom(skb) < hh_len) {
    unsigned int grow = (hh_len - skb_headroom(skb) + 15) & ~15U;
    if (pskb_expand_head(skb, static_cast<int>(grow), 0, GFP_ATOMIC))
      return -ENOMEM;
  }
  return 0;
}

int ipv6_netfilter_init() {
  __atomic_store_n(&nf_ipv6_ops, &ipv6_ops_table, __ATOMIC_RELEASE);
  return 0;
}

void ipv6_netfilter_fini() { __atomic_store_n(&nf_ipv6_ops, nullptr, __ATOMIC_RELEASE); }

}  // namespace zavik
