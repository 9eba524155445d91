// IPv4 input resolution and RTM_GETROUTE: the route of a received packet,
// with the martian-address rules, local delivery, broadcasts, forwarding
// and unreachable routes; and the route netlink request that resolves a
// route on demand for user space.
#include <net/ip.h>
#include <net/route.h>

#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>

#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/mroute.h>
#include <net/rtnetlink.h>

#include "fib_validate.h"

namespace zavik {

namespace {

// The mark in the IPv4 control block that asks forwarding for a redirect.
inline u16 &ipcb_flags(skbuff *skb) { return IPCB(skb)->flags; }

constexpr u16 ETH_P_IP = 0x0800;

inline int ip_rt_bug(net *, sock *, skbuff *skb) {
  pr_warn("%s: bad route use\n", __FILE__);
  kfree_skb(skb);
  return 0;
}

void ip_handle_martian_source(net_device *dev, in_device *in_dev, skbuff *skb, __be32 daddr, __be32 saddr) {
  if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit()) {
    pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
    if (dev->hard_header_len && skb_mac_header_was_set(skb))
      print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
                     dev->hard_header_len, false);
  }
}

// Takes the addresses by value, so that the input path keeps its copies in
// registers.
noinline __attribute__((cold)) void log_martian_destination(const net_device *dev, __be32 daddr, __be32 saddr) {
  pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

inline void skb_dst_set(skbuff *skb, ipv4_route *rt) { skb->refdst = reinterpret_cast<unsigned long>(rt); }
inline void skb_dst_set_noref(skbuff *skb, ipv4_route *rt) {
  skb->refdst = reinterpret_cast<unsigned long>(rt) | SKB_DST_NOREF;
}
// An address outside the zero network, loopback and multicast and above:
// the martian rules never apply to a pair of these, one test each.
inline bool ipv4_is_plain_unicast(__be32 a) {
  u32 top = be32_to_cpu(a) >> 24;
  return top - 1 < 223 && top != 127;
}
inline bool rt_valid(const ipv4_route *rt) {
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->rt_genid == rt_genid_ipv4(dev_net(rt->dst.dev));
}

// Inline: the FIB lookups of the forwarding path run in place, else as
// calls (the copy that serves route requests stays small).
// main: fib_main_unruled of the input lookup, for the inline validation.
template <bool Inline>
__always_inline int __mkroute_input(skbuff *skb, const fib_lookup_result *res, in_device *in_dev, __be32 daddr,
                                    __be32 saddr, u8 tos, fib_table *main) {
  fib_nh *nh = &FIB_RES_NH(*res);
  in_device *out_dev = __in_dev_get_rcu(nh->nh_dev);
  if (!out_dev) {
    if (net_ratelimit())
      pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
    return -EINVAL;
  }
  u32 itag = 0;
  int err = Inline ? fib_validate_source_inline(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev, &itag, main)
                   : fib_validate_source(skb, saddr, daddr, tos, nh->nh_oif, in_dev->dev, in_dev, &itag);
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

// Whether the device, and the host as a whole, forward multicast.
bool mc_forwarding(const in_device *in_dev) {
  return ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING) &&
         in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING);
}

// The input route of a group datagram: local delivery when this host
// listens (our), the multicast router when the device forwards multicast.
int ip_route_input_mc(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, int our) {
  in_device *in_dev = __in_dev_get_rcu(dev);
  u32 itag = 0;
  int err = ip_mc_validate_source(skb, daddr, saddr, tos, dev, in_dev, &itag);
  if (err)
    return err;
  unsigned int flags = RTCF_MULTICAST;
  if (our)
    flags |= RTCF_LOCAL;
  net *n = dev_net(dev);
  net_device *lo = n->loopback_dev ? n->loopback_dev : dev;
  ipv4_route *rth = rt_dst_alloc(lo, flags, RTN_MULTICAST, ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY),
                                 false, false);
  if (!rth)
    return -ENOBUFS;
  rth->dst.output = ip_rt_bug;
  rth->dst.tclassid = itag;
  rth->rt_is_input = 1;
  if (!ipv4_is_local_multicast(daddr) && mc_forwarding(in_dev))
    rth->dst.input = ip_mr_input;
  rt_add_uncached_list(rth);
  skb_dst_set(skb, rth);
  return 0;
}

}  // namespace

int ip_mc_validate_source(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, in_device *in_dev,
                          u32 *itag) {
  if (!in_dev)
    return -EINVAL;
  if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != cpu_to_be16(ETH_P_IP))
    return -EINVAL;
  if (ipv4_is_loopback(saddr) && !in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
    return -EINVAL;
  if (ipv4_is_zeronet(saddr)) {
    if (!ipv4_is_local_multicast(daddr))
      return -EINVAL;
    return 0;
  }
  int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, itag);
  return err < 0 ? err : 0;
}

namespace {

// The input route; ip_route_input_noref runs it inline with a result that
// stays in registers, ip_route_input_rcu for callers that read the result.
template <bool Inline>
__always_inline int route_input(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                fib_lookup_result *res) {
  net *n = dev_net(dev);
  in_device *in_dev = __in_dev_get_rcu(dev);
  unsigned int flags = 0;
  u32 itag = 0;
  int err = -EINVAL;
  bool do_cache;
  fib_table *main;

  if (!in_dev)
    return -EINVAL;
  if (ipv4_is_multicast(daddr)) {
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
  if (!ipv4_is_plain_unicast(saddr) || !ipv4_is_plain_unicast(daddr)) {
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
  if (Inline) {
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
  if (res->fi->fib_nhs > 1) {
    flowi4 fl4;
    flowi4_set(&fl4, 0, dev->ifindex, skb->mark, tos, RT_SCOPE_UNIVERSE, saddr, daddr);
    fib_lookup_result mp = *res;  // res itself never leaves this function
    fib_select_multipath(&mp, fib_multipath_hash(res->fi, &fl4, skb));
    *res = mp;
  }
  return __mkroute_input<Inline>(skb, res, in_dev, daddr, saddr, tos, main);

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

}  // namespace

int ip_route_input_rcu(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, fib_lookup_result *res) {
  return route_input<false>(skb, daddr, saddr, tos, dev, res);
}

int ip_route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
  fib_lookup_result res = {};  // the lookup fills what is read
  tos &= 0x1c;
  rcu_read_guard rcu;
  int err = route_input<true>(skb, daddr, saddr, tos, dev, &res);
  return err;
}

// ---- RTM_GETROUTE -------------------------------------------------------------------------------------

namespace {

int rt_fill_info(net *n, __be32 dst, __be32 src, u32 table_id, flowi4 *fl4, skbuff *skb, u32 portid, u32 seq,
                 u8 tos, bool redirect) {
  ipv4_route *rt = skb_rtable(skb);
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), 0);
  if (!nlh)
    return -EMSGSIZE;
  auto *r = static_cast<rtmsg *>(nlmsg_data(nlh));
  r->rtm_family = 2;
  r->rtm_dst_len = 32;
  r->rtm_src_len = src ? 32 : 0;
  r->rtm_tos = tos;
  r->rtm_table = table_id < 256 ? static_cast<u8>(table_id) : RT_TABLE_COMPAT;
  r->rtm_type = static_cast<u8>(rt->rt_type);
  r->rtm_scope = RT_SCOPE_UNIVERSE;
  r->rtm_protocol = RTPROT_UNSPEC;
  r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
  if (rt->rt_flags & RTCF_NOTIFY)
    r->rtm_flags |= RTM_F_NOTIFY;
  if (redirect)
    r->rtm_flags |= RTCF_DOREDIRECT;
  if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put_u32(skb, RTA_DST, dst))
    goto nla_put_failure;
  if (src && nla_put_u32(skb, RTA_SRC, src))
    goto nla_put_failure;
  if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, static_cast<u32>(rt->dst.dev->ifindex)))
    goto nla_put_failure;
  if (rt->dst.tclassid && nla_put_u32(skb, RTA_FLOW, rt->dst.tclassid))
    goto nla_put_failure;
  if (!rt->rt_is_input && fl4->saddr != src && nla_put_u32(skb, RTA_PREFSRC, fl4->saddr))
    goto nla_put_failure;
  if (rt->rt_uses_gateway && nla_put_u32(skb, RTA_GATEWAY, rt->rt_gateway))
    goto nla_put_failure;
  {
    u32 metrics[RTAX_MAX];
    memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
    long expires = 0;
    if (rt->rt_pmtu && time_before(jiffies, rt->dst.expires)) {
      metrics[RTAX_MTU - 1] = rt->rt_pmtu;
      if (rt->rt_mtu_locked)
        metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
    }
    if (rt->dst.expires) {
      expires = static_cast<long>(rt->dst.expires - jiffies);
      if (expires <= 0)
        expires = 0;
    }
    if (rtnetlink_put_metrics(skb, metrics) < 0)
      goto nla_put_failure;
    if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
      goto nla_put_failure;
    if (uid_valid(fl4->flowi4_uid) && nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
      goto nla_put_failure;
    if (rt->rt_is_input && ipv4_is_multicast(dst) && !ipv4_is_local_multicast(dst) &&
        ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING)) {
      // The forwarding entry's part; a request parked until the router
      // resolves the entry is answered from there.
      int err = ipmr_get_route(n, skb, fl4->saddr, fl4->daddr, r, portid);
      if (err == 0) {
        nlmsg_cancel(skb, nlh);
        return 1;
      }
      if (err < 0)
        goto nla_put_failure;
    } else if (rt->rt_is_input && nla_put_u32(skb, RTA_IIF, static_cast<u32>(skb->dev->ifindex))) {
      goto nla_put_failure;
    }
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, static_cast<u32>(rt->dst.error)) < 0)
      goto nla_put_failure;
  }
  nlmsg_end(skb, nlh);
  return 0;
nla_put_failure:
  nlmsg_cancel(skb, nlh);
  return -EMSGSIZE;
}

int inet_rtm_getroute(skbuff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack) {
  net *n = &init_net;
  nlattr *tb[RTA_MAX + 1];
  int err = nlmsg_parse(nlh, sizeof(rtmsg), tb, RTA_MAX, rtm_ipv4_policy, extack);
  if (err < 0)
    return err;
  auto *rtm = static_cast<rtmsg *>(nlmsg_data(nlh));
  skbuff *skb = alloc_skb(NLMSG_GOODSIZE, GFP_KERNEL);
  if (!skb)
    return -ENOBUFS;
  __be32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
  __be32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
  int iif = tb[RTA_IIF] ? static_cast<int>(nla_get_u32(tb[RTA_IIF])) : 0;
  u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
  // The asker's user id unless the lookup is for a received packet.
  u32 uid = tb[RTA_UID] ? nla_get_u32(tb[RTA_UID]) : iif ? INVALID_UID : current_uid();
  // A fake IPv4 header of a UDP packet between the two addresses.
  skb_reset_mac_header(skb);
  skb_reset_network_header(skb);
  unsigned char *h = skb_put(skb, 20);
  memset(h, 0, 20);
  h[0] = 0x45;
  h[9] = 17;
  memcpy(h + 12, &src, 4);
  memcpy(h + 16, &dst, 4);
  skb_reserve(skb, 0);
  flowi4 fl4 = {};
  fl4.daddr = dst;
  fl4.saddr = src;
  fl4.flowi4_tos = rtm->rtm_tos & 0x1c;
  fl4.flowi4_oif = tb[RTA_OIF] ? static_cast<int>(nla_get_u32(tb[RTA_OIF])) : 0;
  fl4.flowi4_mark = mark;
  fl4.flowi4_uid = uid;
  fib_lookup_result res = {};
  ipv4_route *rt = nullptr;
  bool noref = false;
  rcu_read_lock();
  if (iif) {
    net_device *dev = dev_get_by_index_rcu(n, iif);
    if (!dev) {
      err = -ENODEV;
      goto errout_free;
    }
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->dev = dev;
    skb->mark = mark;
    err = ip_route_input_rcu(skb, dst, src, rtm->rtm_tos & 0x1c, dev, &res);
    rt = skb_rtable(skb);
    noref = skb->refdst & SKB_DST_NOREF;
    if (!err && rt->dst.error)
      err = -rt->dst.error;
  } else {
    fl4.flowi4_iif = 1;
    rt = ip_route_output_key_hash_rcu(n, &fl4, &res, skb);
    err = 0;
    if (IS_ERR(rt)) {
      err = PTR_ERR<int>(rt);
      rt = nullptr;
    } else {
      skb_dst_set(skb, rt);
    }
  }
  if (err)
    goto errout_free;
  if (rtm->rtm_flags & RTM_F_NOTIFY)
    rt->rt_flags |= RTCF_NOTIFY;
  {
    u32 table_id = (rtm->rtm_flags & RTM_F_LOOKUP_TABLE) ? rt->rt_table_id : RT_TABLE_MAIN;
    // The header stays ahead of the reply: drop it from the buffer.
    skb_trim(skb, 0);
    if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
      if (!res.fi) {
        err = fib_props[res.type].error;
        if (!err)
          err = -EHOSTUNREACH;
        goto errout_free;
      }
      err = fib_dump_info(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, table_id, rt->rt_type,
                          res.prefix, res.prefixlen, fl4.flowi4_tos, res.fi, 0);
    } else {
      err = rt_fill_info(n, dst, src, table_id, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                         rtm->rtm_tos, ipcb_flags(skb) & IPSKB_DOREDIRECT);
    }
    if (err < 0)
      goto errout_free;
    if (err > 0) {
      // Parked with the multicast router: its reply follows later.
      err = 0;
      goto errout_free;
    }
  }
  rcu_read_unlock();
  if (skb->refdst && !noref)
    dst_release(&skb_rtable(skb)->dst);
  skb->refdst = 0;
  return rtnl_unicast(skb, n, NETLINK_CB(in_skb).portid);
errout_free:
  rcu_read_unlock();
  if ((skb->refdst & SKB_DST_PTRMASK) && !(skb->refdst & SKB_DST_NOREF))
    dst_release(&skb_rtable(skb)->dst);
  skb->refdst = 0;
  kfree_skb(skb);
  return err;
}

}  // namespace

void ip_rt_getroute_init() { rtnl_register(2, RTM_GETROUTE, inet_rtm_getroute, nullptr, RTNL_FLAG_DOIT_UNLOCKED); }

}  // namespace zavik
