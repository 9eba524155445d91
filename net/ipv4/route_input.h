// Input routing of a received packet: the route, the martian-address rules,
// local delivery, broadcasts, forwarding and unreachable routes. IPv4
// receive runs it inline, ip_route_input_noref and ip_route_input_rcu for
// every other caller; the rare parts are out of line in route_input.cpp.
#pragma once

#include <net/ip.h>
#include <net/route.h>

#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>

#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/mroute.h>

#include "fib_validate.h"

namespace zavik::route_in {

// Out of line in route_input.cpp.
// The output of an input route: warns, frees skb.
int ip_rt_bug(net *, sock *, skbuff *skb);
void ip_handle_martian_source(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr, __be32 saddr);
// Takes the addresses by value, so that the input path keeps its copies in
// registers.
__attribute__((cold)) void log_martian_destination(const net_device *dev, __be32 daddr, __be32 saddr);
// Whether the device, and the host as a whole, forward multicast.
bool mc_forwarding(const in_device *in_dev);
// The input route of a group datagram: local delivery when this host
// listens (our), the multicast router when the device forwards multicast.
int ip_route_input_mc(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, int our);

// The mark in the IPv4 control block that asks forwarding for a redirect.
inline u16 &ipcb_flags(skbuff *skb) { return IPCB(skb)->flags; }

constexpr u16 ETH_P_IP = 0x0800;

inline void skb_dst_set(skbuff *skb, ipv4_route *rt) { skb->refdst = reinterpret_cast<unsigned long>(rt); }
inline void skb_dst_set_noref(skbuff *skb, ipv4_route *rt) {
  skb->refdst = reinterpret_cast<unsigned long>(rt) | SKB_DST_NOREF;
}
// Whether an address with this first byte is outside the zero network,
// loopback and multicast and above (1 to 223, but 127).
struct ipv4_octet_table {
  u8 plain[256];
};
inline constexpr ipv4_octet_table ipv4_octets = [] {
  ipv4_octet_table t{};
  for (unsigned int o = 1; o <= 223; o++)
    t.plain[o] = o != 127;
  return t;
}();
// Both addresses outside the zero network, loopback and multicast and
// above: neither is multicast and the martian rules never apply. The tests
// are a table entry for each first byte, combined without branches.
inline bool ipv4_pair_is_plain_unicast(__be32 a, __be32 b) {
  u32 plain = static_cast<u32>(ipv4_octets.plain[be32_to_cpu(a) >> 24] & ipv4_octets.plain[be32_to_cpu(b) >> 24]);
  OPTIMIZER_HIDE_VAR(plain);
  return plain;
}
inline bool rt_valid(const ipv4_route *rt) {
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->rt_genid == rt_genid_ipv4(dev_net(rt->dst.dev));
}

// Inline: the FIB lookups of the forwarding path run in place, else as
// calls (the copy that serves route requests stays small).
// Fast (IPv4 receive): only the usual case, a route cached in its next hop
// with nothing to tell about the packet, is taken here, with no call;
// every other case starts again in ip_route_input_noref. Nothing done
// before that is undone or done twice in a way that shows: the walks only
// mark aliases accessed.
// main: fib_main_unruled of the input lookup, for the inline validation;
// nh: the result's next hop.
template <bool Inline, bool Fast = false>
__always_inline int __mkroute_input(skbuff *skb, const fib_lookup_result *res, fib_nh *nh, in_device *in_dev,
                                    __be32 daddr, __be32 saddr, u8 tos, fib_table *main) {
  in_device *out_dev = __in_dev_get_rcu(nh->nh_dev);
  if (Fast && !out_dev)
    return ip_route_input_noref(skb, daddr, saddr, tos, in_dev->dev);
  if (!out_dev) {
    if (net_ratelimit())
      pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
    return -EINVAL;
  }
  u32 itag = 0;
  int err = Inline ? fib_validate_source_inline<Fast>(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev, &itag,
                                                      main)
                   : fib_validate_source(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev, &itag);
  // A failed validation and a redirect to decide (the packet leaves by
  // the device it came in on) go the whole way.
  if (Fast && (err < 0 || err == FIB_VALIDATE_AGAIN || out_dev == in_dev || nh->nh_exceptions || itag))
    return ip_route_input_noref(skb, daddr, saddr, tos, in_dev->dev);
  if (err < 0) {
    ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
    return err;
  }
  bool do_cache = res->fi && !itag;
  if (out_dev == in_dev && err && skb->protocol == cpu_to_be16(ETH_P_IP) &&
      in_dev_conf_all_or(out_dev, IPV4_DEVCONF_SEND_REDIRECTS) &&
      (in_dev_conf_all_or(out_dev, IPV4_DEVCONF_SHARED_MEDIA) || inet_addr_onlink(out_dev, saddr, nh->nh_gw)))
    ipcb_flags(skb) |= IPSKB_DOREDIRECT;
  if (skb->protocol != cpu_to_be16(ETH_P_IP) && out_dev == in_dev &&
      !ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_PROXY_ARP_PVLAN))
    return -EINVAL;
  // Most next hops never learn an exception: test for the table here.
  fib_nh_exception *fnhe = nh->nh_exceptions ? find_exception(nh, daddr) : nullptr;
  if (do_cache) {
    ipv4_route *rth = fnhe ? fnhe->fnhe_rth_input : nh->nh_rth_input;
    if (rt_valid(rth)) {
      skb_dst_set_noref(skb, rth);
      return 0;
    }
  }
  if (Fast)
    return ip_route_input_noref(skb, daddr, saddr, tos, in_dev->dev);
  ipv4_route *rth = rt_dst_alloc(out_dev->dev, 0, res->type, ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY),
                                 ipv4_devconf_get(&out_dev->cnf, IPV4_DEVCONF_NOXFRM), do_cache);
  if (!rth)
    return -ENOBUFS;
  rth->rt_is_input = 1;
  if (res->table)
    rth->rt_table_id = res->table->tb_id;
  rth->dst.input = ip_forward;
  // rt_set_nexthop's work, for the input direction.
  if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
    rth->rt_gateway = nh->nh_gw;
    rth->rt_uses_gateway = 1;
  }
  rt_share_metrics(&rth->dst, res->fi->fib_metrics);
  rth->dst.tclassid = nh->nh_tclassid;
  rt_set_class_tag(rth, res->tclassid);
  rt_set_class_tag(rth, itag);
  bool cached = false;
  if (fnhe)
    cached = rt_bind_exception(rth, fnhe, daddr, do_cache);
  else if (do_cache)
    cached = rt_cache_route(nh, rth);
  if (!cached) {
    if (!rth->rt_gateway)
      rth->rt_gateway = daddr;
    rt_add_uncached_list(rth);
  }
  skb_dst_set(skb, rth);
  return 0;
}

// The input route; ip_route_input_noref runs it inline with a result that
// stays in registers, ip_route_input_rcu for callers that read the result.
// Fast: the usual cases in place (see __mkroute_input), the others started
// again in ip_route_input_noref, for a packet that holds no route.
template <bool Inline, bool Fast = false>
__always_inline int route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                fib_lookup_result *res) {
  net *n = dev_net(dev);
  in_device *in_dev = __in_dev_get_rcu(dev);
  unsigned int flags = 0;
  u32 itag = 0;
  int err = -EINVAL;
  bool do_cache;
  fib_table *main;
  fib_nh *nh;


  if (!in_dev)
    return -EINVAL;
  const bool plain = ipv4_pair_is_plain_unicast(saddr, daddr);
  if (Fast && !plain)
    return ip_route_input_noref(skb, daddr, saddr, tos, dev);
  if (!plain && ipv4_is_multicast(daddr)) {
    int our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
    if (!our && (ipv4_is_local_multicast(daddr) || !mc_forwarding(in_dev)))
      return -EINVAL;
    return ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
  }
  res->fi = nullptr;
  res->table = nullptr;
  if (skb->refdst & SKB_DST_PTRMASK) {
    if (!(skb->refdst & SKB_DST_NOREF))
      dst_release(&skb_rtable(skb)->dst);
    skb->refdst = 0;
  }
  if (!plain) {
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
      goto martian_source;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
      goto brd_input;
    if (ipv4_is_zeronet(saddr))
      goto martian_source;
    if (ipv4_is_zeronet(daddr))
      goto martian_destination;
    if (ipv4_is_loopback(daddr)) {
      if (!in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
        goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
      if (!in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
        goto martian_source;
    }
  }
  // The main table, read once for the lookup and the validation.
  main = Inline ? fib_main_unruled(n) : nullptr;
  if (Fast) {
    // The main table answers, or the rules and the default table are asked
    // the whole way.
    if (!main)
      return ip_route_input_noref(skb, daddr, saddr, tos, dev);
    res->tclassid = 0;
    err = fib_trie_lookup(main, daddr, tos, RT_SCOPE_UNIVERSE, 0, 0, res, FIB_FLAG_NO_REF);
    if (err)
      return ip_route_input_noref(skb, daddr, saddr, tos, dev);
  } else if (Inline) {
    err = fib_lookup_flow_in(n, main, daddr, tos, RT_SCOPE_UNIVERSE, 0, res, 0, [&](flowi4 *fl4) {
      flowi4_set(fl4, 0, dev->ifindex, skb->mark, tos, RT_SCOPE_UNIVERSE, saddr, daddr);
    });
  } else {
    flowi4 fl4;
    flowi4_set(&fl4, 0, dev->ifindex, skb->mark, tos, RT_SCOPE_UNIVERSE, saddr, daddr);
    err = fib_lookup(n, &fl4, res, 0);
  }
  if (err) {
    if (!ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING))
      err = -EHOSTUNREACH;
    goto no_route;
  }
  // A unicast route on a forwarding device, the usual case, is told apart
  // first; the others in their order.
  if (likely(res->type == RTN_UNICAST && ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)))
    goto forward;
  // A local address is routed here too; the rest go the whole way.
  if (Fast && res->type != RTN_LOCAL)
    return ip_route_input_noref(skb, daddr, saddr, tos, dev);
  if (res->type == RTN_BROADCAST)
    goto brd_input;
  if (res->type == RTN_LOCAL) {
    u32 tag = 0;  // its own slot: itag stays in a register
    err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &tag);
    itag = tag;
    if (err < 0)
      goto martian_source;
    goto local_input;
  }
  if (!ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)) {
    err = -EHOSTUNREACH;
    goto no_route;
  }
  if (res->type != RTN_UNICAST)
    goto martian_destination;
forward:
  // A route of one next hop has it first (the lookup chose index 0).
  nh = res->fi->fib_nh_;
  if (Fast && res->fi->fib_nhs > 1)
    return ip_route_input_noref(skb, daddr, saddr, tos, dev);
  if (res->fi->fib_nhs > 1) {
    // The choice reads the route and sets the next hop only: a copy of
    // those two, so that res itself never leaves this function and the
    // fields this path never reads need not be kept.
    fib_lookup_result mp = {};
    mp.fi = res->fi;
    mp.nh_sel = res->nh_sel;
    fib_select_multipath(&mp, fib_multipath_hash(res->fi, nullptr, skb));
    res->nh_sel = mp.nh_sel;
    nh = &FIB_RES_NH(*res);
  }
  return __mkroute_input<Inline, Fast>(skb, res, nh, in_dev, daddr, saddr, tos, main);

brd_input:
  if (skb->protocol != cpu_to_be16(ETH_P_IP))
    return -EINVAL;
  if (!ipv4_is_zeronet(saddr)) {
    u32 tag = 0;
    err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &tag);
    itag = tag;
    if (err < 0)
      goto martian_source;
  }
  flags |= RTCF_BROADCAST;
  res->type = RTN_BROADCAST;

local_input:
  do_cache = false;
  if (res->fi && !itag) {
    fib_nh *nh = &FIB_RES_NH(*res);
    if (rt_valid(nh->nh_rth_input)) {
      skb_dst_set_noref(skb, nh->nh_rth_input);
      return 0;
    }
    do_cache = true;
  }
  {
    net_device *lo = n->loopback_dev ? n->loopback_dev : dev;
    ipv4_route *rth = rt_dst_alloc(lo, flags | RTCF_LOCAL, res->type,
                                   ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY), false, do_cache);
    if (!rth)
      return -ENOBUFS;
    rth->dst.output = ip_rt_bug;
    rth->dst.tclassid = itag;
    rth->rt_is_input = 1;
    if (res->table)
      rth->rt_table_id = res->table->tb_id;
    if (res->type == RTN_UNREACHABLE) {
      rth->dst.input = ip_error;
      rth->dst.error = static_cast<short>(-err);
      rth->rt_flags &= ~RTCF_LOCAL;
    }
    bool cached = do_cache && rt_cache_route(&FIB_RES_NH(*res), rth);
    if (!cached)
      rt_add_uncached_list(rth);
    skb_dst_set(skb, rth);
  }
  return 0;

no_route:
  res->type = RTN_UNREACHABLE;
  res->fi = nullptr;
  res->table = nullptr;
  goto local_input;

martian_destination:
  if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
    log_martian_destination(dev, daddr, saddr);
  return -EINVAL;

martian_source:
  ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
  return err < 0 && err != -EINVAL ? err : -EINVAL;
}

// ip_route_input_noref's body, for a caller in an RCU read-side section.
// Fast: the usual cases only, in place and without a call, for a packet
// that holds no route.
template <bool Fast = false>
__always_inline int route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
  fib_lookup_result res = {};  // the lookup fills what is read
  return route_input<true, Fast>(skb, daddr, saddr, tos & 0x1c, dev, &res);
}

}  // namespace zavik::route_in
