// IPv6 route housekeeping: the host routes of the system's own addresses,
// default routers learnt from advertisements, routes that follow device
// events (down, MTU, loopback), the net.ipv6.route settings,
// /proc/net/rt6_stats, and the start-up and shutdown of IPv6 routing.
#include <net/ip6_route_config.h>

#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/if_inet6.h>
#include <net/inetpeer.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>

namespace zavik {

namespace {

// Used as a mask and compared for equality, so a route counts only when all three bits are set:
// configured from an advertisement, default, and through a gateway.
constexpr u32 RTF_RA_ROUTER = RTF_ADDRCONF | RTF_DEFAULT | RTF_GATEWAY;

// The namespace's placeholder route. The tree walkers below compare against it, because it must
// neither be altered nor deleted with the ordinary routes.
inline rt6_info *null_entry(net *n) { return net_fib6(n)->ip6_null_entry; }

}  // namespace

// ---- Address configuration's routes ----------------------------------------------------------------

rt6_info *addrconf_dst_alloc(inet6_dev *idev, const in6_addr *addr, bool anycast) {
  // Builds the /128 route for one of the system's own addresses but does not insert it; that is
  // left to the caller. Failure comes back as an ERR_PTR value, never as null, so test it with
  // IS_ERR.
  net_device *dev = idev->dev;
  net *n = dev_net(dev);
  // DST_NOCOUNT keeps these entries out of the dst count, so that configuring many addresses does
  // not push the route cache towards its limits.
  rt6_info *rt = ip6_dst_alloc(n, dev, DST_NOCOUNT);
  if (!rt)
    return ERR_PTR<rt6_info>(-ENOMEM);
  // This reference belongs to rt->rt6i_idev. It is taken after the allocation has succeeded, so
  // the error return above has nothing to give back.
  in6_dev_hold(idev);
  rt->dst.flags |= DST_HOST;
  // Packets that match are delivered to this host instead of being forwarded.
  rt->dst.input = ip6_input;
  rt->dst.output = ip6_output;
  rt->rt6i_idev = idev;
  rt->rt6i_protocol = RTPROT_KERNEL;
  rt->rt6i_flags = RTF_UP | RTF_NONEXTHOP | (anycast ? RTF_ANYCAST : RTF_LOCAL);
  rt->rt6i_gateway = *addr;
  rt->rt6i_dst.addr = *addr;
  rt->rt6i_dst.plen = 128;
  rt->rt6i_table = fib6_get_table(n, RT6_TABLE_LOCAL);
  return rt;
}

// The route of an address's prefix: main table, metric 256, kernel origin.
void addrconf_prefix_route(const in6_addr *pfx, int plen, net_device *dev, unsigned long expires, u32 flags) {
  // Fields not set here stay zero, so the route has no gateway. The result of the add is dropped,
  // so callers do not learn of a failure.
  fib6_config cfg = {};
  cfg.fc_table = RT6_TABLE_MAIN;
  cfg.fc_metric = 256;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_expires = expires;
  cfg.fc_dst_len = plen;
  cfg.fc_flags = RTF_UP | flags;
  cfg.fc_protocol = RTPROT_KERNEL;
  cfg.fc_nlinfo.nl_net = dev_net(dev);
  cfg.fc_dst = *pfx;
  (void)ip6_route_add(&cfg, nullptr);
}

// Finds the default route learnt from router addr on dev, or returns null. The route comes back
// with a reference that the caller must release.
rt6_info *rt6_get_dflt_router(const in6_addr *addr, net_device *dev) {
  fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
  if (!table)
    return nullptr;
  fib6_table_lock(table);
  rt6_info *rt;
  // Default routes have prefix length 0 and so hang from the root node; no deeper walk of the tree
  // is needed.
  for (rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
    // Both flags must be present, so a default route set by hand through the same gateway is
    // passed over.
    if (dev == rt->dst.dev && (rt->rt6i_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
        ipv6_addr_equal(&rt->rt6i_gateway, addr))
      break;
  }
  // Taken before the lock is dropped, since the route could otherwise be removed and freed before
  // the caller uses it.
  if (rt)
    dst_hold(&rt->dst);
  fib6_table_unlock(table);
  return rt;
}

// Adds the route and then looks it up, because ip6_route_add returns only a status. The lookup
// also runs after a failed add, so the result may be a matching route that was already there, or
// null. A non-null result carries a reference.
rt6_info *rt6_add_dflt_router(const in6_addr *gwaddr, net_device *dev, unsigned int pref) {
  fib6_config cfg = {};
  cfg.fc_table = RT6_TABLE_MAIN;
  cfg.fc_metric = 1024;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
  cfg.fc_protocol = RTPROT_RA;
  cfg.fc_nlinfo.nl_net = dev_net(dev);
  cfg.fc_gateway = *gwaddr;
  // No lifetime yet: the caller sets the advertised one.
  if (!ip6_route_add(&cfg, nullptr)) {
    fib6_table *table = fib6_get_table(dev_net(dev), cfg.fc_table);
    // rt6_purge_dflt_routers visits only tables with this flag; without it the new route would be
    // missed.
    if (table)
      table->flags |= RT6_TABLE_HAS_DFLT_ROUTER;
  }
  return rt6_get_dflt_router(gwaddr, dev);
}

namespace {

// Deletes learnt default routes one at a time. The table lock is dropped for each deletion, so the
// list may change meanwhile and the walk starts again from its head.
void __rt6_purge_dflt_routers(fib6_table *table) {
restart:
  fib6_table_lock(table);
  for (rt6_info *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt)) {
    // Either flag is enough here, unlike in rt6_get_dflt_router. An accept_ra of 2 on the route's
    // interface spares it; a route with no inet6_dev is not spared.
    if ((rt->rt6i_flags & (RTF_DEFAULT | RTF_ADDRCONF)) && (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2)) {
      // Keeps rt valid between the unlock and ip6_del_rt.
      dst_hold(&rt->dst);
      fib6_table_unlock(table);
      // A route that will not go would be found again for ever.
      if (ip6_del_rt(rt))
        return;
      goto restart;
    }
  }
  fib6_table_unlock(table);
  // Reached only after a whole pass found nothing to delete. The early return above leaves the
  // flag set, so a later purge tries the table again.
  table->flags &= ~RT6_TABLE_HAS_DFLT_ROUTER;
}

}  // namespace

void rt6_purge_dflt_routers(net *n) {
  fib6_netns *f = net_fib6(n);
  // A namespace without table hash has no routes to purge.
  if (!f->fib_table_hash)
    return;
  for (unsigned int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
    fib6_table *table;
    hlist_for_each_entry(table, &f->fib_table_hash[h], tb6_hlist) {
      if (table->flags & RT6_TABLE_HAS_DFLT_ROUTER)
        __rt6_purge_dflt_routers(table);
    }
  }
}

// ---- Routes that follow addresses, neighbours and devices ------------------------------------------

namespace {

// What fib6_remove_prefsrc needs, passed through the walker's void pointer. A null dev matches
// every device.
struct prefsrc_arg {
  net_device *dev;
  const in6_addr *addr;
  net *n;
};

// Callback for fib6_clean_all: 0 keeps the route, -1 has it deleted. This one edits in place and
// always keeps; a prefix length of 0 marks the preferred source as unset.
int fib6_remove_prefsrc(rt6_info *rt, void *p) {
  auto *arg = static_cast<prefsrc_arg *>(p);
  if ((!arg->dev || rt->dst.dev == arg->dev) && rt != null_entry(arg->n) &&
      ipv6_addr_equal(arg->addr, &rt->rt6i_prefsrc.addr))
    rt->rt6i_prefsrc.plen = 0;
  return 0;
}

// Deletes two kinds of route through the given gateway: default routes learnt from its
// advertisements, and cached routes that go through it. Static routes through the same address
// stay.
int fib6_clean_tohost(rt6_info *rt, void *p) {
  auto *gateway = static_cast<const in6_addr *>(p);
  if (((rt->rt6i_flags & RTF_RA_ROUTER) == RTF_RA_ROUTER ||
       (rt->rt6i_flags & (RTF_CACHE | RTF_GATEWAY)) == (RTF_CACHE | RTF_GATEWAY)) &&
      ipv6_addr_equal(gateway, &rt->rt6i_gateway))
    return -1;
  return 0;
}

// idev supplies the interface's stored IPv6 MTU, which is compared with each route's own.
struct mtu_change_arg {
  net_device *dev;
  unsigned int mtu;
  inet6_dev *idev;
};

// Adjusts a route to the device's new MTU and never deletes it. Routes without an MTU metric are
// left alone, as they hold no value of their own to correct.
int rt6_mtu_change_route(rt6_info *rt, void *p) {
  auto *arg = static_cast<mtu_change_arg *>(p);
  if (rt->dst.dev != arg->dev || !dst_metric_raw(&rt->dst, RTAX_MTU))
    return 0;
  // A locked MTU is the administrator's.
  if (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU))
    return 0;
  // A cached route's path MTU is only ever lowered: 1400 becomes 1300 when the device drops to
  // 1300, but stays 1400 when the device rises to 1500.
  if (rt->rt6i_flags & RTF_CACHE) {
    if (rt->rt6i_pmtu && rt->rt6i_pmtu > arg->mtu)
      rt->rt6i_pmtu = arg->mtu;
    return 0;
  }
  unsigned int cur = dst_metric_raw(&rt->dst, RTAX_MTU);
  // Lowering the device from 1500 to 1400 cuts a route at 1500 to 1400. Raising it from 1400 to
  // 1500 lifts a route at 1400, which was following the device, but leaves one at 1300. The second
  // test works only while cnf.mtu6 still holds the old value, so call rt6_mtu_change before
  // updating it.
  if (cur >= arg->mtu || cur == static_cast<unsigned int>(arg->idev->cnf.mtu6)) {
    // Null when the metrics cannot be made writable; the route then keeps its old MTU. Metrics are
    // numbered from 1, hence the index less one.
    u32 *mp = dst_metrics_write_ptr(&rt->dst);
    if (mp)
      mp[RTAX_MTU - 1] = arg->mtu;
  }
  return 0;
}

// A null dev stands for all devices.
struct ifdown_arg {
  net_device *dev;
  net *n;
};

int fib6_ifdown(rt6_info *rt, void *p) {
  auto *arg = static_cast<ifdown_arg *>(p);
  net_device *dev = arg->dev;
  if ((rt->dst.dev != dev && dev) || rt == null_entry(arg->n))
    return 0;
  // A route is kept only if it has multipath siblings and its interface ignores routes with link
  // down. Even then it goes once the device is unregistering, since nothing may keep pointing at
  // it.
  if (!rt->rt6i_nsiblings || (dev && dev->reg_state == NETREG_UNREGISTERING) || !rt->rt6i_idev ||
      !rt->rt6i_idev->cnf.ignore_routes_with_linkdown)
    return -1;
  return 0;
}

// Routes outside the trees that still point at a device going away move
// to the loopback device.
void rt6_uncached_list_flush_dev(net *n, net_device *dev) {
  net_device *loopback_dev = n->loopback_dev;
  // Loopback is the destination of the move, so its own routes have nowhere to go.
  if (!loopback_dev || dev == loopback_dev)
    return;
  // Keeps softirq work on this processor away from the list during the walk.
  bh_guard uncached_lock;
  rt6_info *rt;
  list_for_each_entry(rt, &rt6_uncached_list.head, rt6i_uncached) {
    inet6_dev *rt_idev = rt->rt6i_idev;
    net_device *rt_dev = rt->dst.dev;
    // The inet6_dev and the device are tested separately because they may belong to different
    // devices, as with a local address's route.
    if (rt_idev && rt_idev->dev == dev) {
      inet6_dev *lo_idev = in6_dev_get(loopback_dev);
      // The new reference is in hand before the old one is dropped. If loopback has no inet6_dev,
      // the route keeps its present one.
      if (lo_idev) {
        rt->rt6i_idev = lo_idev;
        in6_dev_put(rt_idev);
      }
    }
    if (rt_dev == dev) {
      rt->dst.dev = loopback_dev;
      // The route's device reference moves too: one is taken on loopback and the one on the
      // departing device is given back, or its unregistration would wait on it.
      dev_hold(loopback_dev);
      dev_put(rt_dev);
    }
  }
}

}  // namespace

void rt6_remove_prefsrc(inet6_ifaddr *ifp) {
  net_device *dev = ifp->idev->dev;
  prefsrc_arg arg = {dev, &ifp->addr, dev_net(dev)};
  fib6_clean_all(arg.n, fib6_remove_prefsrc, &arg);
}

void rt6_clean_tohost(net *n, const in6_addr *gateway) {
  // The cast only fits the walker's void pointer; the callback turns it back to const and does not
  // write through it.
  fib6_clean_all(n, fib6_clean_tohost, const_cast<in6_addr *>(gateway));
}

void rt6_mtu_change(net_device *dev, unsigned int mtu) {
  // Takes no reference, so the caller must keep the inet6_dev alive for the whole walk. Null means
  // the device has no IPv6 state and there is nothing to adjust.
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return;
  mtu_change_arg arg = {dev, mtu, idev};
  fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

void rt6_ifdown(net *n, net_device *dev) {
  if (!net_fib6(n)->fib_table_hash)
    return;
  ifdown_arg arg = {dev, n};
  // The trees are cleaned first; routes outside them are then moved by the uncached list flush,
  // which needs a particular device and is skipped when dev is null.
  fib6_clean_all(n, fib6_ifdown, &arg);
  if (dev)
    rt6_uncached_list_flush_dev(n, dev);
}

// ---- The loopback device ----------------------------------------------------------------------------

namespace {

// Ties the namespace's four special routes to its loopback device when that registers and releases
// their inet6_dev when it goes. Other devices, and namespaces whose special routes do not exist
// yet, are ignored.
int ip6_route_dev_notify(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  net *n = dev_net(dev);
  fib6_netns *f = net_fib6(n);
  if (!(dev->flags & IFF_LOOPBACK) || !f->ip6_null_entry)
    return NOTIFY_OK;
  rt6_info *routes[] = {f->ip6_null_entry, f->ip6_prohibit_entry, f->ip6_blk_hole_entry, f->ip6_policy_failed_entry};
  if (event == NETDEV_REGISTER) {
    for (rt6_info *rt : routes) {
      rt->dst.dev = dev;
      // Only an empty slot takes a reference, so a repeated event does not leak one.
      if (!rt->rt6i_idev)
        rt->rt6i_idev = in6_dev_get(dev);
    }
  } else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
    for (rt6_info *rt : routes) {
      inet6_dev *idev = rt->rt6i_idev;
      // The unregister event can be sent more than once; clearing the pointer makes the second
      // pass find null and not drop the reference twice.
      rt->rt6i_idev = nullptr;
      if (idev)
        in6_dev_put(idev);
    }
  }
  return NOTIFY_OK;
}

// A priority of -10 runs this after notifiers at the default 0, so the loopback's inet6_dev can
// already exist when in6_dev_get asks for it.
notifier_block ip6_route_dev_notifier = {ip6_route_dev_notify, nullptr, -10};

// ---- net.ipv6.route --------------------------------------------------------------------------------------

int ipv6_sysctl_rtcache_flush(sysctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  if (!write)
    return -EINVAL;
  net *n = static_cast<net *>(ctl->extra1);
  int delay = net_fib6(n)->sysctl.flush_delay;
  int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
  if (ret)
    return ret;
  // The clamp keeps a negative delay from turning into a huge unsigned one.
  fib6_run_gc(delay <= 0 ? 0 : static_cast<unsigned long>(delay), n, delay > 0);
  return 0;
}

// Order matters: ipv6_route_sysctl_init points the entries by index.
const sysctl_table ipv6_route_table_template[] = {
    {"flush", nullptr, sizeof(int), 0200, nullptr, ipv6_sysctl_rtcache_flush, nullptr, nullptr, nullptr},
    {"gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"max_size", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_timeout", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_interval", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"gc_elasticity", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"mtu_expires", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_jiffies, nullptr, nullptr, nullptr},
    {"min_adv_mss", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {"gc_min_interval_ms", nullptr, sizeof(int), 0644, nullptr, proc_dointvec_ms_jiffies, nullptr, nullptr,
     nullptr},
    {},
};

}  // namespace

// Each namespace needs its own copy, since the entries point into its own state. The caller owns
// the returned table; null means out of memory.
sysctl_table *ipv6_route_sysctl_init(net *n) {
  auto *table = static_cast<sysctl_table *>(
      kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template), GFP_KERNEL));
  if (!table)
    return nullptr;
  fib6_netns *f = net_fib6(n);
  table[0].data = &f->sysctl.flush_delay;
  // The flush handler finds its namespace through extra1.
  table[0].extra1 = n;
  table[1].data = &f->ip6_dst_ops.gc_thresh;
  table[2].data = &f->sysctl.ip6_rt_max_size;
  table[3].data = &f->sysctl.ip6_rt_gc_min_interval;
  table[4].data = &f->sysctl.ip6_rt_gc_timeout;
  table[5].data = &f->sysctl.ip6_rt_gc_interval;
  table[6].data = &f->sysctl.ip6_rt_gc_elasticity;
  table[7].data = &f->sysctl.ip6_rt_mtu_expires;
  table[8].data = &f->sysctl.ip6_rt_min_advmss;
  // Shares its variable with entry 3, which shows it in seconds while this one uses milliseconds:
  // 500 written here reads as 0 there.
  table[9].data = &f->sysctl.ip6_rt_gc_min_interval;
  return table;
}

// ---- /proc/net/rt6_stats ---------------------------------------------------------------------------------

namespace {

int rt6_stats_seq_show(seq_file *seq, void *) {
  fib6_netns *f = net_fib6(&init_net);
  const rt6_statistics *s = f->rt6_stats;
  // Seven hexadecimal columns without labels; readers know them by position, so the order must not
  // change.
  seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes, s->fib_rt_alloc,
             s->fib_rt_entries, s->fib_rt_cache, dst_entries_get_fast(&f->ip6_dst_ops), s->fib_discarded_routes);
  return 0;
}

int rt6_stats_seq_open(inode *inode, file *file) { return single_open_net(inode, file, rt6_stats_seq_show); }

const file_operations rt6_stats_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rt6_stats_seq_open,
    .release = single_release_net,
};

// ---- Start-up ----------------------------------------------------------------------------------------------

// The namespace's IPv6 peer store: ICMPv6 may have made it already (its
// start-up runs first); each frees only what it made.
bool inetpeer_made_here;

int ipv6_inetpeer_init(net *n) {
  // An existing store counts as success but leaves the flag clear, so the exit below will not free
  // it.
  if (n->ipv6.peers)
    return 0;
  auto *bp = static_cast<inet_peer_base *>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
  if (!bp)
    return -ENOMEM;
  inet_peer_base_init(bp);
  n->ipv6.peers = bp;
  inetpeer_made_here = true;
  return 0;
}

void ipv6_inetpeer_exit(net *n) {
  if (!inetpeer_made_here)
    return;
  inetpeer_made_here = false;
  inet_peer_base *bp = n->ipv6.peers;
  // The namespace lets go of the store before its peers are invalidated and the memory is freed.
  n->ipv6.peers = nullptr;
  if (bp) {
    inetpeer_invalidate_tree(bp);
    kfree(bp);
  }
}

int ip6_route_net_init_late(net *n) {
  if (!proc_create("ipv6_route", 0444, n->proc_net, &ipv6_route_proc_fops))
    return -ENOMEM;
  if (!proc_create("rt6_stats", 0444, n->proc_net, &rt6_stats_seq_fops)) {
    // A failed init gets no exit call for this namespace, so the first entry has to be removed
    // here.
    remove_proc_entry("ipv6_route", n->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void ip6_route_net_exit_late(net *n) {
  remove_proc_entry("ipv6_route", n->proc_net);
  remove_proc_entry("rt6_stats", n->proc_net);
}

pernet_operations ipv6_inetpeer_ops = {{}, ipv6_inetpeer_init, ipv6_inetpeer_exit, nullptr, nullptr, 0};
pernet_operations ip6_route_net_ops = {{}, ip6_route_net_init, ip6_route_net_exit, nullptr, nullptr, 0};
// Kept apart from ip6_route_net_ops so that the proc files appear only after fib6_init and
// fib6_rules_init have run.
pernet_operations ip6_route_net_late_ops = {{}, ip6_route_net_init_late, ip6_route_net_exit_late, nullptr, nullptr,
                                            0};

void ip6_route_rtnl_unregister() {
  rtnl_unregister(AF_INET6, RTM_NEWROUTE);
  rtnl_unregister(AF_INET6, RTM_DELROUTE);
  rtnl_unregister(AF_INET6, RTM_GETROUTE);
}

}  // namespace

// Brings IPv6 routing up in dependency order. Each failure jumps to the label that undoes only the
// steps already done, and the labels fall through in reverse order: if fib6_rules_init fails,
// out_fib6_init undoes fib6_init, the route namespaces, the peer store and the cache.
int ip6_route_init() {
  int ret = -ENOMEM;
  ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6_dst_cachep)
    return ret;
  // Blackhole entries are rt6_info objects too and share the cache, so it must exist first.
  ip6_dst_blackhole_ops.kmem_cachep = ip6_dst_cachep;
  atomic64_set(&ip6_dst_blackhole_ops.pcpuc_entries, 0);

  ret = register_pernet_subsys(&ipv6_inetpeer_ops);
  if (ret)
    goto out_kmem_cache;
  ret = register_pernet_subsys(&ip6_route_net_ops);
  if (ret)
    goto out_register_inetpeer;
  ret = fib6_init();
  if (ret)
    goto out_register_subsys;
  ret = fib6_rules_init();
  if (ret)
    goto out_fib6_init;
  ret = register_pernet_subsys(&ip6_route_net_late_ops);
  if (ret)
    goto out_fib6_rules;
  ret = ip6_route_rtnl_register();
  if (ret)
    goto out_register_late_subsys;
  // Last, so device events arrive only when everything they touch is set up.
  ret = register_netdevice_notifier(&ip6_route_dev_notifier);
  if (ret)
    goto out_rtnl;
  return 0;

out_rtnl:
  ip6_route_rtnl_unregister();
out_register_late_subsys:
  unregister_pernet_subsys(&ip6_route_net_late_ops);
out_fib6_rules:
  fib6_rules_cleanup();
out_fib6_init:
  fib6_gc_cleanup();
out_register_subsys:
  unregister_pernet_subsys(&ip6_route_net_ops);
out_register_inetpeer:
  unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_kmem_cache:
  kmem_cache_destroy(ip6_dst_cachep);
  ip6_dst_cachep = nullptr;
  return ret;
}

void ip6_route_cleanup() {
  // First, so that no device event reaches the special routes while they are torn down.
  unregister_netdevice_notifier(&ip6_route_dev_notifier);
  ip6_route_rtnl_unregister();
  unregister_pernet_subsys(&ip6_route_net_late_ops);
  fib6_rules_cleanup();
  fib6_gc_cleanup();
  unregister_pernet_subsys(&ipv6_inetpeer_ops);
  unregister_pernet_subsys(&ip6_route_net_ops);
  // Must follow the teardown of everything that allocates routes from the cache.
  kmem_cache_destroy(ip6_dst_cachep);
  ip6_dst_cachep = nullptr;
}

}  // namespace zavik
