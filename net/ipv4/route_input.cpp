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

#include "route_input.h"

namespace zavik {

namespace route_in {

int ip_rt_bug(net *, sock *, skbuff *skb) {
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

noinline void log_martian_destination(const net_device *dev, __be32 daddr, __be32 saddr) {
  pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

bool mc_forwarding(const in_device *in_dev) {
  return ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING) &&
         in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING);
}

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

}  // namespace route_in

using route_in::ETH_P_IP;
using route_in::ipcb_flags;
using route_in::skb_dst_set;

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

int ip_route_input_rcu(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev, fib_lookup_result *res) {
  return route_in::route_input<false>(skb, daddr, saddr, tos, dev, res);
}

int ip_route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev) {
  rcu_read_guard rcu;
  return route_in::route_input_noref(skb, daddr, saddr, tos, dev);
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
