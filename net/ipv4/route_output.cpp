// IPv4 route entries and output resolution: the destination operations of
// IPv4 routes, their allocation and caching in next hops and exceptions,
// the choice of device, source and next hop for locally sent packets, and
// what ICMP errors about such packets teach their routes.
#include <net/ip.h>
#include <net/route.h>

#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/slab.h>

#include <net/arp.h>
#include <net/igmp.h>
#include <net/mroute.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>

namespace zavik {

namespace {

// rt_dst_alloc starts each route at DST_OBSOLETE_FORCE_CHK, so a holder such as
// ipv4_sk_update_pmtu runs this check before it reuses one. The cookie argument is ignored;
// nullptr means the route is stale and must be looked up again.
dst_entry *ipv4_dst_check(dst_entry *dst, u32) {
  return ipv4_route_current(dst) ? dst : nullptr;
}

// The 40 bytes are an IPv4 and a TCP header without options. An MTU of 1500 gives 1460; an MTU of
// 40 or less gives 0 instead of wrapping, and is then raised to ip_rt_min_advmss. The result never
// exceeds 65495.
unsigned int ipv4_default_advmss(const dst_entry *dst) {
  unsigned int mtu = ipv4_mtu(dst);
  unsigned int advmss = mtu > 40 ? mtu - 40 : 0;
  if (advmss < static_cast<unsigned int>(ip_rt_min_advmss))
    advmss = static_cast<unsigned int>(ip_rt_min_advmss);
  return advmss < 65535 - 40 ? advmss : 65535 - 40;
}

u32 *ipv4_cow_metrics(dst_entry *, unsigned long) {
  // IPv4 routes share the read-only metrics of their route information.
  WARN_ON(1);
  return nullptr;
}

void ipv4_dst_destroy(dst_entry *dst) {
  auto *rt = reinterpret_cast<ipv4_route *>(dst);
  // Metrics without this flag are shared read-only and are not counted, so they must not be freed
  // here.
  if (dst->_metrics & DST_METRICS_REFCOUNTED) {
    auto *p = reinterpret_cast<dst_metrics *>(dst_metrics_ptr(dst));
    if (atomic_dec_and_test(&p->refcnt))
      kfree(p);
  }
  // The pointer is set only by rt_add_uncached_list, so non-null means the route is linked.
  // Leaving it linked would let rt_flush_dev walk into freed memory.
  if (rt->rt_uncached_list) {
    bh_guard bh;  // the uncached list's lock
    list_del(&rt->rt_uncached);
  }
}

// A nullptr result means the caller's reference has been dropped here; otherwise the caller keeps
// it. The initial DST_OBSOLETE_FORCE_CHK is not above zero, so a route with no redirect and no
// expiry is kept.
dst_entry *ipv4_negative_advice(dst_entry *dst) {
  auto *rt = reinterpret_cast<ipv4_route *>(dst);
  if (rt && (dst->obsolete > 0 || (rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires)) {
    dst_release(dst);
    return nullptr;
  }
  return dst;
}

void ipv4_link_failure(skbuff *skb) {
  icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
  ipv4_route *rt = skb_rtable(skb);
  // Only pulls the expiry forward: a time already past stays as it is. Zero stands for "no
  // expiry", so 1 is stored when jiffies happens to be 0.
  if (rt && (!rt->dst.expires || time_after(rt->dst.expires, jiffies)))
    rt->dst.expires = jiffies ? jiffies : 1;
}

void ip_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  auto *rt = reinterpret_cast<ipv4_route *>(dst);
  flowi4 fl4 = {};
  if (skb) {
    // Bytes 12 and 16 of the IPv4 header hold the source and destination addresses.
    memcpy(&fl4.saddr, skb_network_header(skb) + 12, 4);
    memcpy(&fl4.daddr, skb_network_header(skb) + 16, 4);
    fl4.flowi4_mark = skb->mark;
  } else if (sk) {
    // A socket's own update (TCP's path-MTU work after an error) comes
    // without a packet: its connection gives the flow, to the first
    // source-route hop when it has one.
    const inet_sock *inet = inet_sk(sk);
    fl4.saddr = inet->inet_saddr;
    fl4.daddr = sk->daddr;
    fl4.flowi4_oif = sk->bound_dev_if;
    fl4.flowi4_mark = sk->mark;
    fl4.flowi4_tos = RT_CONN_FLAGS(sk);
    fl4.flowi4_proto = static_cast<u8>(sk->protocol);
    rcu_read_guard rcu;
    const ip_options_rcu *opt = rcu_dereference(inet->inet_opt);
    if (opt && opt->opt.srr)
      fl4.daddr = opt->opt.faddr;
  }
  // Without packet and socket, or with a socket that has no peer, there is no destination whose
  // path the MTU could describe.
  if (!fl4.daddr)
    return;
  __ip_rt_update_pmtu(rt, &fl4, mtu);
}

// The key is the gateway, else the packet's destination, else daddr, so daddr must be valid when
// the route has no gateway and skb is null. A failed creation comes back as nullptr, not as an
// error pointer.
neighbour *ipv4_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr) {
  auto *rt = reinterpret_cast<const ipv4_route *>(dst);
  net_device *dev = dst->dev;
  __be32 key;
  if (rt->rt_gateway)
    key = rt->rt_gateway;
  else if (skb)
    memcpy(&key, skb_network_header(skb) + 16, 4);
  else
    memcpy(&key, daddr, 4);
  // Such devices need no address resolution, so all their destinations share one entry under key
  // 0. ipv4_confirm_neigh must choose the same key, or it would miss the entry made here.
  if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
    key = 0;
  neighbour *n = neigh_lookup(&arp_tbl, &key, dev);
  if (n)
    return n;
  n = neigh_create(&arp_tbl, &key, dev);
  return IS_ERR(n) ? nullptr : n;
}

// Refreshes an entry that already exists and never creates one. Without a gateway, multicast,
// broadcast and local routes have no single neighbour to confirm, so they return early.
void ipv4_confirm_neigh(const dst_entry *dst, const void *daddr) {
  auto *rt = reinterpret_cast<const ipv4_route *>(dst);
  __be32 key;
  if (rt->rt_gateway)
    key = rt->rt_gateway;
  else if (daddr && !(rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST | RTCF_LOCAL)))
    memcpy(&key, daddr, 4);
  else
    return;
  if (dst->dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
    key = 0;
  neighbour *n = neigh_lookup(&arp_tbl, &key, dst->dev);
  if (n) {
    n->confirmed = jiffies;
    neigh_release(n);
  }
}

}  // namespace

// No garbage collector is set, and the threshold is the largest value. kmem_cachep stays null
// until ip_rt_dst_ops_init, which therefore has to run before the first rt_dst_alloc.
dst_ops ipv4_dst_ops = {
    .family = 2,
    .gc_thresh = ~0u,
    .gc = nullptr,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    .local_out = nullptr,
    .neigh_lookup = ipv4_neigh_lookup,
    .confirm_neigh = ipv4_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
    .ipv4_route = true,
};

namespace {

// Routes that are not cached in a next hop, for devices going away.
LIST_HEAD(rt_uncached_list);

// Accepts null, so an empty cache slot can be passed straight in. Comparing generations means that
// a change of the namespace's number invalidates every older cached route without visiting the
// slots.
bool rt_cache_valid(const ipv4_route *rt) {
  return rt && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK && rt->rt_genid == rt_genid_ipv4(dev_net(rt->dst.dev));
}

}  // namespace

void rt_add_uncached_list(ipv4_route *rt) {
  bh_guard bh;  // the uncached list's lock
  rt->rt_uncached_list = &rt_uncached_list;
  list_add_tail(&rt->rt_uncached, &rt_uncached_list);
}

// Moves uncached routes from dev to the loopback device, so that routes still held by someone do
// not keep dev referenced. When loopback itself goes, or there is none, there is nothing to move
// them to.
void rt_flush_dev(net_device *dev) {
  net_device *lo = dev_net(dev)->loopback_dev;
  if (!lo || lo == dev)
    return;
  bh_guard bh;  // the uncached list's lock
  ipv4_route *rt;
  list_for_each_entry(rt, &rt_uncached_list, rt_uncached) {
    if (rt->dst.dev != dev)
      continue;
    rt->dst.dev = lo;
    // The route's device reference moves with the pointer: one taken on loopback, one given back
    // on dev.
    dev_hold(lo);
    dev_put(dev);
  }
}

void ip_rt_dst_ops_init() {
  // SLAB_PANIC stops the system if the cache can't be created, so the result needs no check.
  ipv4_dst_ops.kmem_cachep =
      kmem_cache_create("ip_dst_cache", sizeof(ipv4_route), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  ipv4_dst_ops.gc_thresh = ~0u;
  ip_rt_max_size = 2147483647;
}

// The returned route carries one reference, which belongs to the caller. will_cache only selects
// DST_HOST; putting the route in a slot or on the uncached list is left to rt_set_nexthop.
ipv4_route *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
                         bool will_cache) {
  auto *rt = static_cast<ipv4_route *>(dst_alloc(&ipv4_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK,
                                                 static_cast<unsigned short>((will_cache ? 0 : DST_HOST) |
                                                                             (nopolicy ? DST_NOPOLICY : 0) |
                                                                             (noxfrm ? DST_NOXFRM : 0))));
  if (!rt)
    return nullptr;
  // The generation is stamped at allocation; rt_cache_valid later compares it with the namespace's
  // current one.
  rt->rt_genid = rt_genid_ipv4(dev_net(dev));
  rt->rt_flags = flags;
  rt->rt_type = type;
  rt->rt_is_input = 0;
  rt->rt_iif = 0;
  rt->rt_pmtu = 0;
  rt->rt_mtu_locked = 0;
  rt->rt_gateway = 0;
  rt->rt_uses_gateway = 0;
  rt->rt_table_id = 0;
  INIT_LIST_HEAD(&rt->rt_uncached);
  rt->rt_uncached_list = nullptr;
  rt->dst.output = ip_output;
  if (flags & RTCF_LOCAL)
    rt->dst.input = ip_local_deliver;
  return rt;
}

// On success the slot holds a reference of its own beside the caller's. On false the caller still
// owns the route and has to track it elsewhere, as rt_set_nexthop does with the uncached list.
bool rt_cache_route(fib_nh *nh, ipv4_route *rt) {
  ipv4_route **p = rt->rt_is_input ? &nh->nh_rth_input : &nh->nh_rth_output;
  ipv4_route *orig = *p;
  // Taken before the exchange, because once the route is visible another writer may replace it and
  // release the slot's reference.
  dst_hold(&rt->dst);
  if (!__atomic_compare_exchange_n(p, &orig, rt, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // Another writer changed the slot first: this route stays uncached.
    dst_release(&rt->dst);
    return false;
  }
  if (orig)
    dst_release(&orig->dst);
  return true;
}

namespace {

void rt_set_nexthop(ipv4_route *rt, __be32 daddr, const fib_lookup_result *res, fib_nh_exception *fnhe,
                    fib_info *fi, u16 type, u32 itag, bool do_cache) {
  bool cached = false;
  if (fi) {
    fib_nh *nh = &FIB_RES_NH(*res);
    // Only a gateway directly on the link is a real next hop; otherwise rt_gateway stays zero for
    // now.
    if (nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK) {
      rt->rt_gateway = nh->nh_gw;
      rt->rt_uses_gateway = 1;
    }
    rt_share_metrics(&rt->dst, fi->fib_metrics);
    rt->dst.tclassid = nh->nh_tclassid;
  }
  // The class: the next hop's, then the rule's and the source check's
  // for the halves still empty; complete before the route is published.
  rt_set_class_tag(rt, res->tclassid);
  rt_set_class_tag(rt, itag);
  if (fi) {
    fib_nh *nh = &FIB_RES_NH(*res);
    if (fnhe) {
      cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
    } else if (do_cache) {
      cached = rt_cache_route(nh, rt);
    }
    if (!cached) {
      // An uncached route serves this one destination, so the address can be stored in it. A route
      // in the next hop's slot is shared by many destinations: its gateway stays zero and
      // ipv4_neigh_lookup takes the address from each packet.
      if (!rt->rt_gateway)
        rt->rt_gateway = daddr;
      rt_add_uncached_list(rt);
    }
  } else {
    rt_add_uncached_list(rt);
  }
  (void)type;
}

// Returns a route with a reference for the caller, either reused from a cache slot or newly built,
// or an error pointer. It reads device and next-hop state under the caller's RCU section.
ipv4_route *__mkroute_output(const fib_lookup_result *res, const flowi4 *fl4, int orig_oif, net_device *dev_out,
                             unsigned int flags) {
  fib_info *fi = res->fi;
  u16 type = res->type;
  in_device *in_dev = __in_dev_get_rcu(dev_out);
  if (!in_dev)
    return ERR_PTR<ipv4_route>(-EINVAL);
  // A loopback source may leave through another kind of device only where ROUTE_LOCALNET allows
  // it.
  if (ipv4_is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) &&
      !in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ROUTE_LOCALNET))
    return ERR_PTR<ipv4_route>(-EINVAL);
  // The destination address overrides the type found by the lookup, which some callers' paths skip
  // altogether.
  if (ipv4_is_lbcast(fl4->daddr))
    type = RTN_BROADCAST;
  else if (ipv4_is_multicast(fl4->daddr))
    type = RTN_MULTICAST;
  else if (ipv4_is_zeronet(fl4->daddr))
    return ERR_PTR<ipv4_route>(-EINVAL);
  if (dev_out->flags & IFF_LOOPBACK)
    flags |= RTCF_LOCAL;
  bool do_cache = true;
  if (type == RTN_BROADCAST) {
    flags |= RTCF_BROADCAST | RTCF_LOCAL;
    // Without route information there is no next hop to cache in, so do_cache becomes false below.
    fi = nullptr;
  } else if (type == RTN_MULTICAST) {
    flags |= RTCF_MULTICAST | RTCF_LOCAL;
    // A copy loops back only to groups this device listens to.
    if (!ip_check_mc_rcu(in_dev, fl4->daddr, fl4->saddr, fl4->flowi4_proto))
      flags &= ~RTCF_LOCAL;
    else
      do_cache = false;
    // A prefix shorter than 4 bits is wider than the multicast range, such as a default route with
    // length 0. Its gateway must not be applied to a group.
    if (fi && res->prefixlen < 4)
      fi = nullptr;
  } else if (type == RTN_LOCAL && orig_oif && orig_oif != dev_out->ifindex) {
    do_cache = false;
  }
  fib_nh_exception *fnhe = nullptr;
  do_cache &= fi != nullptr;
  if (fi) {
    fib_nh *nh = &FIB_RES_NH(*res);
    ipv4_route **prth;
    fnhe = find_exception(nh, fl4->daddr);
    if (!do_cache)
      goto add;
    if (fnhe) {
      prth = &fnhe->fnhe_rth_output;
    } else {
      // A caller with this flag relies on rt_gateway being filled in. The shared slot's route
      // would leave it zero, so an uncached one is built, in which rt_set_nexthop stores the
      // destination.
      if ((fl4->flowi4_flags & FLOWI_FLAG_KNOWN_NH) && !(nh->nh_gw && nh->nh_scope == RT_SCOPE_LINK)) {
        do_cache = false;
        goto add;
      }
      prth = &nh->nh_rth_output;
    }
    ipv4_route *rth = *prth;
    // The slot's route may be losing its last reference at this moment. atomic_inc_not_zero
    // refuses to revive it, and a new route is built instead.
    if (rt_cache_valid(rth) && atomic_inc_not_zero(&rth->dst.__refcnt))
      return rth;
  }
add : {
  bool nopolicy = ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY);
  bool noxfrm = ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_NOXFRM);
  ipv4_route *rth = rt_dst_alloc(dev_out, flags, type, nopolicy, noxfrm, do_cache);
  if (!rth)
    return ERR_PTR<ipv4_route>(-ENOBUFS);
  rth->rt_iif = orig_oif;
  if (res->table)
    rth->rt_table_id = res->table->tb_id;
  if ((flags & RTCF_LOCAL) && (flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && !(dev_out->flags & IFF_LOOPBACK))
    rth->dst.output = ip_mc_output;
  // A group beyond the link on a device that forwards multicast goes to the
  // router as well.
  if (type == RTN_MULTICAST && !ipv4_is_local_multicast(fl4->daddr) &&
      ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_MC_FORWARDING) &&
      in_dev_conf(in_dev, IPV4_DEVCONF_MC_FORWARDING)) {
    rth->dst.input = ip_mr_input;
    rth->dst.output = ip_mc_output;
  }
  // Has to come last: it may publish the route in a shared slot, where other senders can pick it
  // up at once, so the handlers and rt_iif must already be set.
  rt_set_nexthop(rth, fl4->daddr, res, fnhe, fi, type, 0, do_cache);
  return rth;
}
}

}  // namespace

// Completes fl4 on the way (source, destination, device), so callers can read the chosen values
// from it. The caller holds the RCU read lock and passes a zeroed res, because several paths jump
// to make_route before any lookup has filled it.
ipv4_route *ip_route_output_key_hash_rcu(net *n, flowi4 *fl4, fib_lookup_result *res, const skbuff *skb) {
  net_device *dev_out = nullptr;
  int orig_oif = fl4->flowi4_oif;
  unsigned int flags = 0;
  ipv4_route *rth;
  int err;

  if (fl4->saddr) {
    if (ipv4_is_multicast(fl4->saddr) || ipv4_is_lbcast(fl4->saddr) || ipv4_is_zeronet(fl4->saddr))
      return ERR_PTR<ipv4_route>(-EINVAL);
    // A multicast or broadcast flow without a device leaves by the
    // device that owns its source.
    if (!fl4->flowi4_oif && (ipv4_is_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr))) {
      dev_out = __ip_dev_find(n, fl4->saddr, false);
      if (!dev_out)
        return ERR_PTR<ipv4_route>(-ENETUNREACH);
      fl4->flowi4_oif = dev_out->ifindex;
      goto make_route;
    }
    // The source must be an address of this host unless the flow carries FLOWI_FLAG_ANYSRC, which
    // socket_flow sets for transparent and header-writing sockets.
    if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(n, fl4->saddr, false))
      return ERR_PTR<ipv4_route>(-ENETUNREACH);
  }
  if (fl4->flowi4_oif) {
    dev_out = dev_get_by_index_rcu(n, fl4->flowi4_oif);
    if (!dev_out)
      return ERR_PTR<ipv4_route>(-ENODEV);
    if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
      return ERR_PTR<ipv4_route>(-ENETUNREACH);
    // These packets go out on the named device whatever the tables say, so the lookup is skipped.
    if (ipv4_is_local_multicast(fl4->daddr) || ipv4_is_lbcast(fl4->daddr) || fl4->flowi4_proto == 2) {
      if (!fl4->saddr)
        fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      goto make_route;
    }
    if (!fl4->saddr) {
      if (ipv4_is_multicast(fl4->daddr))
        fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
      else if (!fl4->daddr)
        fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
    }
  }
  // No destination means this host: the source address is used for both ends, or the loopback
  // address when that is empty too.
  if (!fl4->daddr) {
    fl4->daddr = fl4->saddr;
    if (!fl4->daddr)
      fl4->daddr = fl4->saddr = cpu_to_be32(0x7f000001);
    dev_out = n->loopback_dev;
    fl4->flowi4_oif = dev_out ? dev_out->ifindex : 1;
    res->type = RTN_LOCAL;
    flags |= RTCF_LOCAL;
    goto make_route;
  }
  // From here the destination is known. dev_out is non-null exactly when the flow names a device,
  // which the fallback below depends on.
  err = fib_lookup(n, fl4, res, 0);
  if (err) {
    res->fi = nullptr;
    res->table = nullptr;
    if (fl4->flowi4_oif) {
      // A device was named: assume the destination is on its link.
      if (!fl4->saddr)
        fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
      res->type = RTN_UNICAST;
      goto make_route;
    }
    return ERR_PTR<ipv4_route>(err);
  }
  if (res->type == RTN_LOCAL) {
    if (!fl4->saddr)
      fl4->saddr = res->fi->fib_prefsrc ? res->fi->fib_prefsrc : fl4->daddr;
    // Remembers the device of the matched next hop before dev_out becomes loopback; it ends up in
    // rt_iif.
    orig_oif = FIB_RES_NH(*res).nh_oif;
    dev_out = n->loopback_dev;
    fl4->flowi4_oif = dev_out ? dev_out->ifindex : 1;
    flags |= RTCF_LOCAL;
    goto make_route;
  }
  fib_select_path(n, res, fl4, skb);
  dev_out = FIB_RES_NH(*res).nh_dev;

make_route:
  if (!dev_out)
    return ERR_PTR<ipv4_route>(-ENETUNREACH);
  rth = __mkroute_output(res, fl4, orig_oif, dev_out, flags);
  return rth;
}

ipv4_route *ip_route_output_key_hash(net *n, flowi4 *fl4, const skbuff *skb) {
  fib_lookup_result res = {};
  res.type = RTN_UNSPEC;
  u8 tos = fl4->flowi4_tos;
  fl4->flowi4_iif = 1;
  // Splits the TOS byte: 0x11 gives TOS 0x10 and, because bit 0 is set, link scope; 0x10 gives the
  // same TOS with universe scope.
  fl4->flowi4_tos = tos & 0x1c;
  fl4->flowi4_scope = (tos & 0x01) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rcu_read_guard rcu;
  ipv4_route *rth = ip_route_output_key_hash_rcu(n, fl4, &res, skb);
  return rth;
}

ipv4_route *ip_route_output_flow(net *n, flowi4 *fl4, const sock *) {
  ipv4_route *rt = ip_route_output_key_hash(n, fl4, nullptr);
  if (IS_ERR(rt))
    return rt;
  // Writes the chosen device back into the flow, but only for flows that name a protocol.
  if (fl4->flowi4_proto)
    fl4->flowi4_oif = rt->dst.dev->ifindex;
  return rt;
}

// ---- ICMP errors about packets this host sent -------------------------------------------------

namespace {

// The output flow of the IPv4 header quoted at skb->data (the packet an
// ICMP error is about).
flowi4 quoted_flow(const skbuff *skb, int oif, u32 mark, u8 protocol, u8 flow_flags) {
  const unsigned char *iph = skb->data;
  flowi4 fl4 = {};
  fl4.flowi4_oif = oif;
  fl4.flowi4_mark = mark;
  // Clearing bit 0 matters: ip_route_output_key_hash would read it as a request for link scope.
  fl4.flowi4_tos = iph[1] & 0x1e;
  fl4.flowi4_proto = protocol;
  fl4.flowi4_flags = flow_flags;
  memcpy(&fl4.saddr, iph + 12, 4);
  memcpy(&fl4.daddr, iph + 16, 4);
  return fl4;
}

}  // namespace

void ipv4_update_pmtu(skbuff *skb, net *n, u32 mtu, int oif, u32 mark, u8 protocol, u8 flow_flags) {
  // With mark reflection on, the error's own mark stands for the sender's.
  if (!mark && n->ipv4.sysctl_fwmark_reflect)
    mark = skb->mark;
  flowi4 fl4 = quoted_flow(skb, oif, mark, protocol, flow_flags);
  ipv4_route *rt = ip_route_output_key_hash(n, &fl4, nullptr);
  if (IS_ERR(rt))
    return;
  __ip_rt_update_pmtu(rt, &fl4, mtu);
  // The lookup returned a reference that is needed only during the update.
  ip_rt_put(rt);
}

void ipv4_redirect(skbuff *skb, net *n, int oif, u32 mark, u8 protocol, u8 flow_flags) {
  flowi4 fl4 = quoted_flow(skb, oif, mark, protocol, flow_flags);
  ipv4_route *rt = ip_route_output_key_hash(n, &fl4, nullptr);
  if (IS_ERR(rt))
    return;
  __ip_do_redirect(rt, skb, &fl4, false);
  ip_rt_put(rt);
}

namespace {

// The flow of sk's packets towards the header quoted at skb->data: the
// socket's device, mark, TOS and protocol (255 for raw sockets writing
// their own headers), to its first source-route hop when it has one.
flowi4 socket_flow(const skbuff *skb, const sock *sk) {
  const inet_sock *inet = inet_sk(sk);
  u8 flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  flowi4 fl4 = quoted_flow(skb, sk->bound_dev_if, sk->mark, inet->hdrincl ? 255 : static_cast<u8>(sk->protocol),
                           flags);
  fl4.flowi4_tos = RT_CONN_FLAGS(sk);
  rcu_read_guard rcu;
  const ip_options_rcu *opt = rcu_dereference(inet->inet_opt);
  if (opt && opt->opt.srr)
    fl4.daddr = opt->opt.faddr;
  return fl4;
}

}  // namespace

void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu) {
  const inet_sock *inet = inet_sk(sk);
  // These modes keep to the interface's MTU whatever ICMP says.
  if (inet->pmtudisc == IP_PMTUDISC_INTERFACE || inet->pmtudisc == IP_PMTUDISC_OMIT)
    return;
  net *n = sock_net(sk);
  bh_guard bh;
  flowi4 fl4 = socket_flow(skb, sk);
  dst_entry *odst = sk->dst_cache;
  if (sock_owned_by_user(sk) || !odst) {
    // The owner's route is not touched under it: update the path's.
    ipv4_route *rt = ip_route_output_key_hash(n, &fl4, nullptr);
    if (!IS_ERR(rt)) {
      __ip_rt_update_pmtu(rt, &fl4, mtu);
      ip_rt_put(rt);
    }
    return;
  }
  auto *rt = reinterpret_cast<ipv4_route *>(odst);
  bool fresh = false;
  // rt is borrowed from the socket at this point. fresh records whether it was replaced by a
  // looked-up route, whose reference this function then owns.
  if (odst->obsolete && !odst->ops->check(odst, 0)) {
    rt = ip_route_output_flow(n, &fl4, sk);
    if (IS_ERR(rt))
      return;
    fresh = true;
  }
  __ip_rt_update_pmtu(rt, &fl4, mtu);
  // The update itself can leave the route stale, so it is checked again and looked up once more if
  // needed. A fresh route is released first; the socket's own is not.
  if (!dst_check(&rt->dst, 0)) {
    if (fresh)
      ip_rt_put(rt);
    rt = ip_route_output_flow(n, &fl4, sk);
    if (IS_ERR(rt))
      return;
    fresh = true;
  }
  if (fresh) {
    // Drops the socket's old route, then hands the fresh route's reference over to the socket, so
    // no ip_rt_put follows.
    sk_dst_reset(sk);
    sk->dst_cache = &rt->dst;
  }
}

// The redirect is applied to a route looked up for the socket's flow; sk->dst_cache is not touched
// here.
void ipv4_sk_redirect(skbuff *skb, sock *sk) {
  flowi4 fl4 = socket_flow(skb, sk);
  ipv4_route *rt = ip_route_output_key_hash(sock_net(sk), &fl4, nullptr);
  if (IS_ERR(rt))
    return;
  __ip_do_redirect(rt, skb, &fl4, false);
  ip_rt_put(rt);
}

}  // namespace zavik
