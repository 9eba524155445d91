// IPv4 helpers of packet-filter modules: routing a locally sent packet
// again after a module changed it, the route lookup, and the transport
// checksum check over the IPv4 pseudo-header.
#include <net/checksum.h>
#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/nf_queue.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The header fields these helpers read, in network order.
struct ip4_fields {
  u8 tos;
  __be32 saddr;
  __be32 daddr;
};

ip4_fields ip4_fields_of(const skbuff *skb) {
  const u8 *nh = skb_network_header(skb);
  ip4_fields f;
  f.tos = nh[1];
  memcpy(&f.saddr, nh + 12, 4);
  memcpy(&f.daddr, nh + 16, 4);
  return f;
}

// The hook points where a device's complete sum covers the packet.
bool rx_hook(unsigned int hook) { return hook == 0 || hook == 1; }

}  // namespace

int ip_route_me_harder(net *n, sock *sk, skbuff *skb, unsigned int addr_type) {
  // A socket still answering a connection request has no options of its
  // own; such a socket is never a full socket here, so it routes as none.
  if (sk && sk->state == 12)
    sk = nullptr;
  ip4_fields ip = ip4_fields_of(skb);
  u8 flags = 0;
  if (addr_type == RTN_UNSPEC) {
    const dst_entry *old = reinterpret_cast<const dst_entry *>(skb->refdst & SKB_DST_PTRMASK);
    addr_type = old ? inet_dev_addr_type(n, old->dev, ip.saddr) : inet_addr_type(n, ip.saddr);
  }
  __be32 saddr = 0;
  if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
    flags |= FLOWI_FLAG_ANYSRC;
    saddr = ip.saddr;
  }
  flowi4 fl4 = {};
  fl4.daddr = ip.daddr;
  fl4.saddr = saddr;
  fl4.flowi4_tos = ip.tos & 0x1E;
  fl4.flowi4_oif = sk ? sk->bound_dev_if : 0;
  fl4.flowi4_mark = skb->mark;
  fl4.flowi4_flags = flags;
  ipv4_route *rt = ip_route_output_flow(n, &fl4, nullptr);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);

  // The old route goes, the new one stays with its reference.
  if (skb->refdst && !(skb->refdst & SKB_DST_NOREF))
    dst_release(reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK));
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  if (rt->dst.error)
    return rt->dst.error;

  unsigned int hh_len = rt->dst.dev->hard_header_len;
  if (skb_headroom(skb) < hh_len) {
    unsigned int grow = (hh_len - skb_headroom(skb) + 15) & ~15U;
    if (pskb_expand_head(skb, static_cast<int>(grow), 0, GFP_ATOMIC))
      return -ENOMEM;
  }
  return 0;
}

int nf_ip_route(net *n, dst_entry **dst, flowi4 *fl, bool) {
  ipv4_route *rt = ip_route_output_flow(n, fl, nullptr);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  *dst = &rt->dst;
  return 0;
}

int nf_ip_reroute(skbuff *skb, const nf_queue_entry *entry) {
  if (entry->state.hook_point != 3)
    return 0;
  const auto *key = static_cast<const nf_queue_route_key4 *>(
      nf_queue_entry_reroute(const_cast<nf_queue_entry *>(entry)));
  ip4_fields ip = ip4_fields_of(skb);
  if (ip.tos == key->tos && skb->mark == key->mark && ip.daddr == key->daddr && ip.saddr == key->saddr)
    return 0;
  return ip_route_me_harder(entry->state.net_, entry->state.sk, skb, RTN_UNSPEC);
}

u16 nf_ip_checksum(skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol) {
  ip4_fields ip = ip4_fields_of(skb);
  u32 len = skb->len - dataoff;
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    if (!rx_hook(hook))
      return 0;
    if ((protocol == 0 && !csum_fold(skb->csum)) ||
        !csum_tcpudp_magic(ip.saddr, ip.daddr, len, protocol, skb->csum)) {
      skb->ip_summed = CHECKSUM_UNNECESSARY;
      return 0;
    }
    [[fallthrough]];
  case CHECKSUM_NONE:
    skb->csum = protocol ? csum_tcpudp_nofold(ip.saddr, ip.daddr, len, protocol, 0) : 0;
    return __skb_checksum_complete(skb);
  default:
    return 0;
  }
}

u16 nf_ip_checksum_partial(skbuff *skb, unsigned int hook, unsigned int dataoff, unsigned int len, u8 protocol) {
  switch (skb->ip_summed) {
  case CHECKSUM_COMPLETE:
    if (len == skb->len - dataoff)
      return nf_ip_checksum(skb, hook, dataoff, protocol);
    [[fallthrough]];
  case CHECKSUM_NONE: {
    ip4_fields ip = ip4_fields_of(skb);
    // The pseudo-header carries the whole length; only len bytes are covered.
    skb->csum = csum_tcpudp_nofold(ip.saddr, ip.daddr, skb->len - dataoff, protocol, 0);
    skb->ip_summed = CHECKSUM_NONE;
    return __skb_checksum_complete_head(skb, static_cast<int>(dataoff + len));
  }
  default:
    return 0;
  }
}

}  // namespace zavik
