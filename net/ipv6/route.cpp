// IPv6 route lookup: the reject routes of the namespace, the route
// operations the network core calls, the lookups of received and sent
// packets and of plain queries, the choice among a node's routes (reachable
// routers first, round-robin among equal ones, multipath hashing), and the
// per-CPU copies through which forwarding routes are handed out, so that
// the packet path allocates nothing after a route's first packet.
#include <net/ip6_route.h>

#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/percpu.h>
#include <zavik/ratelimit.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include <net/addrconf.h>
#include <net/flow_dissector.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/ip.h>
#include <net/ip6_route_config.h>
#include <net/ipv6.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace zavik {

// Finds the route for a packet or a query and hands it out held. The entry points build a flow and
// pass one of the ip6_pol_route functions to fib6_rule_lookup; these start at the best matching
// node and climb towards the root until a usable route turns up. Holders on the packet path get
// copies tied to their parent by dst.from, and ip6_dst_check later compares the node's serial to
// see whether a copy still counts. The table lock guards trees and per-CPU slots and is dropped
// around allocation. ip6_route_net_init must run first, as failed lookups return its null entry.
kmem_cache *ip6_dst_cachep;
// Clones that sit in no tree. Being on the list takes no reference; ip6_dst_destroy takes a route
// off when its last holder lets go.
uncached_list rt6_uncached_list = {LIST_HEAD_INIT(rt6_uncached_list.head)};

namespace {

// The largest packet: the largest payload and the fixed header.
constexpr unsigned int IP6_MAX_MTU = 0xffff + 40;
constexpr unsigned int IPV6_MAXPLEN = 65535;
constexpr unsigned int TCP_HEADER = 20;
constexpr int LOOPBACK_IFINDEX = 1;
constexpr u16 ARPHRD_PIMREG = 779;
// The ICMPv6 errors that quote a packet: destination unreachable (1),
// packet too big, time exceeded and parameter problem (4).
constexpr u8 ICMPV6_DEST_UNREACH = 1, ICMPV6_PARAMPROB = 4;
constexpr u8 ICMPV6_NOROUTE = 0, ICMPV6_ADM_PROHIBITED = 1, ICMPV6_POLICY_FAIL = 5;

inline fib6_netns *fib6_of_ops(dst_ops *ops) { return container_of(ops, fib6_netns, ip6_dst_ops); }

inline void dst_use(dst_entry *dst, unsigned long time) {
  dst_hold(dst);
  dst->__use++;
  dst->lastuse = time;
}

// A destination that takes an interface: multicast, link-local, loopback.
inline bool rt6_need_strict(const in6_addr *daddr) {
  return ipv6_addr_type(daddr) & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

// A copy shares its parent's metrics, read-only, until the parent's change.
void rt6_dst_from_metrics_check(rt6_info *rt) {
  // Comparing the array pointers is enough: a parent that got writable metrics of its own has a
  // different pointer, and the copy is set to follow it.
  if (rt->dst.from && dst_metrics_ptr(&rt->dst) != dst_metrics_ptr(rt->dst.from))
    dst_init_metrics(&rt->dst, dst_metrics_ptr(rt->dst.from), true);
}

inline bool rt6_is_gw_or_nonexthop(const rt6_info *rt) { return rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP); }

// Looks at the route's own expiry alone, while rt6_check_expired also asks the parent of a copy.
bool __rt6_check_expired(const rt6_info *rt) {
  return (rt->rt6i_flags & RTF_EXPIRES) && time_after(jiffies, rt->dst.expires);
}

// The key of a route's neighbour: its gateway, else the packet's
// destination, else the given address.
const void *choose_neigh_daddr(const rt6_info *rt, skbuff *skb, const void *daddr) {
  // The result points into rt, skb or the caller's daddr and lives no longer than they do. It is
  // null when there is no gateway, no packet and no address, which ip6_confirm_neigh tests for.
  const in6_addr *p = &rt->rt6i_gateway;
  if (!ipv6_addr_any(p))
    return p;
  if (skb)
    return &ipv6_hdr(skb)->daddr;
  return daddr;
}

// The neighbour table of IPv6 is the one registered in its slot; before
// neighbour discovery registers it no entry exists.
neighbour *nd_lookup(const net_device *dev, const void *pkey) {
  neigh_table *tbl = neigh_tables[NEIGH_ND_TABLE];
  if (!tbl)
    return nullptr;
  // An entry comes back held, so a caller that finds one has to release it or pass the reference
  // on.
  return neigh_lookup(tbl, pkey, const_cast<net_device *>(dev));
}

}  // namespace

// ---- The uncached list ------------------------------------------------------------------------------

void rt6_uncached_list_add(rt6_info *rt) {
  bh_guard uncached_lock;
  rt->rt6i_uncached_list = &rt6_uncached_list;
  list_add_tail(&rt->rt6i_uncached, &rt6_uncached_list.head);
}

void rt6_uncached_list_del(rt6_info *rt) {
  // ip6_dst_destroy comes here for routes that were not listed too. The list head set up at
  // allocation makes the empty test hold for them.
  if (!list_empty(&rt->rt6i_uncached)) {
    bh_guard uncached_lock;
    list_del_init(&rt->rt6i_uncached);
  }
}

// ---- Route operations ---------------------------------------------------------------------------------

bool rt6_check_expired(const rt6_info *rt) {
  // ip6_rt_copy_init strips RTF_EXPIRES, so for a copy the parent's expiry decides. A copy whose
  // obsolete mark has changed counts as expired whatever the parent says.
  if (rt->rt6i_flags & RTF_EXPIRES) {
    if (time_after(jiffies, rt->dst.expires))
      return true;
  } else if (rt->dst.from) {
    return rt->dst.obsolete != DST_OBSOLETE_FORCE_CHK ||
           rt6_check_expired(reinterpret_cast<const rt6_info *>(rt->dst.from));
  }
  return false;
}

// The serial a holder keeps and later gives to ip6_dst_check. Per-CPU and uncached copies have no
// tree node, so their parent's node supplies it; a route outside the trees yields 0.
u32 rt6_get_cookie(const rt6_info *rt) {
  if ((rt->rt6i_flags & RTF_PCPU) || (!list_empty(&rt->rt6i_uncached) && rt->dst.from))
    rt = reinterpret_cast<const rt6_info *>(rt->dst.from);
  fib6_node *fn = rcu_dereference(rt->rt6i_node);
  return fn ? static_cast<u32>(fn->sernum) : 0;
}

namespace {

// The route while it is in a tree whose node still has the holder's serial.
dst_entry *rt6_check(rt6_info *rt, u32 cookie) {
  fib6_node *fn = rcu_dereference(rt->rt6i_node);
  if (!fn || static_cast<u32>(fn->sernum) != cookie)
    return nullptr;
  if (rt6_check_expired(rt))
    return nullptr;
  return &rt->dst;
}

// A copy is valid while it has neither expired nor been marked obsolete and its parent is still in
// the tree under the same serial. The copy is returned, not the parent.
dst_entry *rt6_dst_from_check(rt6_info *rt, u32 cookie) {
  if (!__rt6_check_expired(rt) && rt->dst.obsolete == DST_OBSOLETE_FORCE_CHK &&
      rt6_check(dst_rt6_info(rt->dst.from), cookie))
    return &rt->dst;
  return nullptr;
}

}  // namespace

// Null sends the holder to look up again. The condition that picks out copies must match the one
// in rt6_get_cookie: if one took the serial from the parent and the other from the copy, valid
// routes would fail the check.
dst_entry *ip6_dst_check(dst_entry *dst, u32 cookie) {
  rt6_info *rt = dst_rt6_info(dst);
  rt6_dst_from_metrics_check(rt);
  if ((rt->rt6i_flags & RTF_PCPU) || (!list_empty(&rt->rt6i_uncached) && rt->dst.from))
    return rt6_dst_from_check(rt, cookie);
  return rt6_check(rt, cookie);
}

// A learnt path MTU wins, then the MTU metric, then the device's IPv6 MTU, with IPV6_MIN_MTU where
// the device has no IPv6 state. The result is capped at 65575.
unsigned int ip6_mtu(const dst_entry *dst) {
  const auto *rt = reinterpret_cast<const rt6_info *>(dst);
  unsigned int mtu = rt->rt6i_pmtu;
  if (!mtu)
    mtu = dst_metric_raw(dst, RTAX_MTU);
  if (!mtu) {
    mtu = IPV6_MIN_MTU;
    rcu_read_guard rcu;
    inet6_dev *idev = dst->dev ? __in6_dev_get(dst->dev) : nullptr;
    if (idev)
      mtu = static_cast<unsigned int>(idev->cnf.mtu6);
  }
  return min(mtu, IP6_MAX_MTU);
}

// Takes the IPv6 and TCP headers off the MTU: 1500 - 60 gives 1440. The floor is a setting, by
// default 1280 - 60 = 1220.
unsigned int ip6_default_advmss(const dst_entry *dst) {
  unsigned int mtu = dst->ops->mtu(dst);
  unsigned int min_advmss = static_cast<unsigned int>(net_fib6(&init_net)->sysctl.ip6_rt_min_advmss);
  mtu -= 40 + TCP_HEADER;
  if (mtu < min_advmss)
    mtu = min_advmss;
  // The largest payload less a TCP header, or more, means "any MSS".
  if (mtu > IPV6_MAXPLEN - TCP_HEADER)
    mtu = IPV6_MAXPLEN;
  return mtu;
}

namespace {

// A per-CPU copy has its parent's metrics written, so that the change reaches the parent's other
// holders through rt6_dst_from_metrics_check. A cache route gets null, which refuses the write;
// other routes get a private array.
u32 *ipv6_cow_metrics(dst_entry *dst, unsigned long old) {
  rt6_info *rt = dst_rt6_info(dst);
  if (rt->rt6i_flags & RTF_PCPU)
    return dst_metrics_write_ptr(rt->dst.from);
  if (rt->rt6i_flags & RTF_CACHE)
    return nullptr;
  return dst_cow_metrics_generic(dst, old);
}

}  // namespace

// ---- Learnt routes per device ----------------------------------------------------------------------

namespace {

// The kind of place a route built with these flags takes, 0 none.
u8 rt6_ra_kind(u32 flags) {
  if (!(flags & RTF_ADDRCONF))
    return 0;
  if (flags & RTF_DEFAULT)
    return RT6_RA_ROUTER;
  return (flags & RTF_PREFIX_RT) ? RT6_RA_PREFIX : 0;
}

atomic_t &rt6_ra_count(inet6_dev *idev, u8 kind) {
  return kind == RT6_RA_ROUTER ? idev->ra_routers : idev->ra_prefixes;
}

int rt6_ra_max(u8 kind) { return kind == RT6_RA_ROUTER ? RT6_RA_MAX_ROUTERS : RT6_RA_MAX_PREFIXES; }

}  // namespace

// Claims nothing: the count may change before the route goes in, so rt6_ra_take_place tests again
// when it takes the place.
bool rt6_ra_room(inet6_dev *idev, u8 kind) { return atomic_read(&rt6_ra_count(idev, kind)) < rt6_ra_max(kind); }

bool rt6_ra_take_place(rt6_info *rt, inet6_dev *idev) {
  u8 kind = rt6_ra_kind(rt->rt6i_flags);
  if (!kind || !idev)
    return true;
  // Counting first and testing the result keeps two claims from both winning the last place; the
  // one that goes over the limit takes its increment back.
  if (atomic_inc_return(&rt6_ra_count(idev, kind)) > rt6_ra_max(kind)) {
    atomic_dec(&rt6_ra_count(idev, kind));
    pr_warn_ratelimited("IPv6: %s: too many learnt %s, %pI6c/%d not added\n", idev->dev->name,
                        kind == RT6_RA_ROUTER ? "default routers" : "prefixes", &rt->rt6i_dst.addr,
                        rt->rt6i_dst.plen);
    return false;
  }
  // The kind is kept in the route so that the same counter is decremented later, without working
  // it out from the flags again.
  rt->rt6i_ra_place = kind;
  rt->rt6i_ra_heard = jiffies;
  rt->rt6i_ra_src = idev->ra_cur;
  return true;
}

// Clearing rt6i_ra_place makes a second call do nothing. That matters because rt6_ra_make_room
// gives a place back early and ip6_dst_destroy comes here again for the same route.
void rt6_ra_give_place(rt6_info *rt, inet6_dev *idev) {
  if (rt->rt6i_ra_place && idev)
    atomic_dec(&rt6_ra_count(idev, rt->rt6i_ra_place));
  rt->rt6i_ra_place = 0;
}

namespace {

// The learnt route that gives its place up first among those of one kind
// on one device: only what an advertisement made (a router's protocol is
// RTPROT_RA, a prefix's RTPROT_KERNEL; a user's route with the same flags
// is RTPROT_BOOT) that the router being taken in may take
// (ipv6_ra_may_take), in the order of its router's standing
// (ipv6_ra_goes_before).
struct rt6_ra_victim {
  inet6_dev *idev;
  u8 kind;
  // The best candidate so far, null until one qualifies. It is borrowed from the tree, so it needs
  // a reference before the table lock is dropped.
  rt6_info *rt;
};

// Returns 0 so that the table walk goes on to the end; the choice is left in v->rt. A later route
// replaces it only if ipv6_ra_goes_before puts it ahead.
int rt6_ra_consider(rt6_info *rt, void *p) {
  auto *v = static_cast<rt6_ra_victim *>(p);
  if (rt->rt6i_ra_place == v->kind && rt->rt6i_idev == v->idev &&
      rt->rt6i_protocol == (v->kind == RT6_RA_ROUTER ? RTPROT_RA : RTPROT_KERNEL) &&
      ipv6_ra_may_take(v->idev, rt->rt6i_ra_src, rt->rt6i_ra_heard) &&
      (!v->rt || ipv6_ra_goes_before(v->idev, rt->rt6i_ra_src, rt->rt6i_ra_heard, v->rt->rt6i_ra_src,
                                     v->rt->rt6i_ra_heard)))
    v->rt = rt;
  return 0;
}

}  // namespace

// Frees at most one place per call. The victim is chosen under the table lock and held, then
// deleted without the lock, because ip6_del_rt takes it itself; that call also uses up the
// reference. False means that nothing could be displaced or that the place was filled again
// meanwhile.
bool rt6_ra_make_room(inet6_dev *idev, u8 kind) {
  if (rt6_ra_room(idev, kind))
    return true;
  net *n = dev_net(idev->dev);
  fib6_table *table = fib6_get_table(n, RT6_TABLE_MAIN);
  if (!table)
    return false;
  rt6_ra_victim v = {idev, kind, nullptr};
  fib6_table_lock(table);
  if (kind == RT6_RA_ROUTER) {
    // Default routers all sit at the root.
    for (rt6_info *rt = table->tb6_root.leaf; rt; rt = rt6_next(rt))
      (void)rt6_ra_consider(rt, &v);
  } else {
    fib6_table_for_each(n, table, rt6_ra_consider, &v);
  }
  if (v.rt)
    dst_hold(&v.rt->dst);
  fib6_table_unlock(table);
  if (!v.rt)
    return false;
  rt6_info *rt = v.rt;
  if (kind == RT6_RA_ROUTER)
    pr_warn_ratelimited("IPv6: %s: too many learnt default routers, %pI6c gives its place up\n", idev->dev->name,
                        &rt->rt6i_gateway);
  else
    pr_warn_ratelimited("IPv6: %s: too many learnt prefixes, %pI6c/%d gives its place up\n", idev->dev->name,
                        &rt->rt6i_dst.addr, rt->rt6i_dst.plen);
  // Out of the tree it installs nothing: its place is free at once, not
  // when the last holder of the route lets it go.
  rt6_ra_give_place(rt, idev);
  (void)ip6_del_rt(rt);
  return rt6_ra_room(idev, kind);
}

// Gives back what the route owns. Writable metrics are its own and are freed; read-only ones are
// shared and stay. The learnt place is returned before idev is put, since the counter lives there.
// The parent is released last, after the copy has stopped pointing at it.
void ip6_dst_destroy(dst_entry *dst) {
  rt6_info *rt = dst_rt6_info(dst);
  dst_entry *from = dst->from;
  if (!dst_metrics_read_only(dst))
    __dst_destroy_metrics_generic(dst, dst->_metrics);
  free_percpu(rt->rt6i_pcpu);
  rt->rt6i_pcpu = nullptr;
  rt6_uncached_list_del(rt);
  inet6_dev *idev = rt->rt6i_idev;
  if (idev) {
    rt6_ra_give_place(rt, idev);
    rt->rt6i_idev = nullptr;
    in6_dev_put(idev);
  }
  dst->from = nullptr;
  dst_release(from);
}

namespace {

// A route whose device goes away keeps the loopback device's IPv6 state.
void ip6_dst_ifdown(dst_entry *dst, net_device *dev, int) {
  rt6_info *rt = dst_rt6_info(dst);
  inet6_dev *idev = rt->rt6i_idev;
  net_device *loopback_dev = dev_net(dev)->loopback_dev;
  if (idev && loopback_dev && idev->dev != loopback_dev) {
    inet6_dev *loopback_idev = in6_dev_get(loopback_dev);
    if (loopback_idev) {
      // The place was counted on the old device, so it must be given back before rt6i_idev
      // changes; otherwise the loopback's counter would be the one decremented.
      rt6_ra_give_place(rt, idev);
      rt->rt6i_idev = loopback_idev;
      in6_dev_put(idev);
    }
  }
}

void ip6_confirm_neigh(const dst_entry *dst, const void *daddr) {
  net_device *dev = dst->dev;
  daddr = choose_neigh_daddr(reinterpret_cast<const rt6_info *>(dst), nullptr, daddr);
  if (!daddr || (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || ipv6_addr_is_multicast(static_cast<const in6_addr *>(daddr)))
    return;
  neighbour *n = nd_lookup(dev, daddr);
  if (n) {
    unsigned long now = jiffies;
    // Packets within one tick find the time already set and skip the store to the shared entry.
    if (n->confirmed != now)
      n->confirmed = now;
    neigh_release(n);
  }
}

}  // namespace

// Returns the neighbour held, creating it when the table has none. Failure comes as an error
// pointer, not null, for instance while neighbour discovery has no table registered.
neighbour *ip6_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr) {
  daddr = choose_neigh_daddr(reinterpret_cast<const rt6_info *>(dst), skb, daddr);
  neighbour *n = nd_lookup(dst->dev, daddr);
  if (n)
    return n;
  neigh_table *tbl = neigh_tables[NEIGH_ND_TABLE];
  if (!tbl)
    return ERR_PTR<neighbour>(-ENOBUFS);
  return neigh_create(tbl, daddr, dst->dev);
}

namespace {

// Route-cache size control: dst_alloc calls it above gc_thresh entries; a
// non-zero result fails that allocation.
int ip6_dst_gc(dst_ops *ops) {
  fib6_netns *f = fib6_of_ops(ops);
  const rt6_sysctl &s = f->sysctl;
  int entries = dst_entries_get_fast(ops);
  // A run is skipped while the previous one is less than ip6_rt_gc_min_interval old, unless the
  // cache is over its maximum size.
  if (!time_after(f->ip6_rt_last_gc + static_cast<unsigned long>(s.ip6_rt_gc_min_interval), jiffies) ||
      entries > s.ip6_rt_max_size) {
    f->ip6_rt_gc_expire++;
    fib6_run_gc(static_cast<unsigned long>(f->ip6_rt_gc_expire), &init_net, true);
    entries = dst_entries_get_fast(ops);
    // Once the cache is below gc_thresh the pressure is over, and the age limit goes back to half
    // the timeout: 30 seconds with the default of 60.
    if (entries < static_cast<int>(ops->gc_thresh))
      f->ip6_rt_gc_expire = s.ip6_rt_gc_timeout >> 1;
  }
  // The age limit given to fib6_run_gc shrinks with each call, so collection gets stricter while
  // allocations keep coming. With an elasticity of 9 it loses 1/512: 5120 becomes 5110, and values
  // below 512 stay as they are.
  f->ip6_rt_gc_expire -= f->ip6_rt_gc_expire >> s.ip6_rt_gc_elasticity;
  return entries > s.ip6_rt_max_size;
}

// Unlike ip6_mtu this ignores the learnt path MTU and the IPv6 settings of the device, and sets no
// cap.
unsigned int ip6_blackhole_mtu(const dst_entry *dst) {
  unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
  return mtu ? mtu : dst->dev->mtu;
}
void ip6_rt_blackhole_update_pmtu(dst_entry *, sock *, skbuff *, u32) {}
void ip6_rt_blackhole_redirect(dst_entry *, sock *, skbuff *) {}

// ip6_route_net_init copies this into fib6_netns. ip6_dst_gc finds the namespace's state from the
// address of that copy, so these operations must not be used from the template itself.
const dst_ops ip6_dst_ops_template = {
    .family = AF_INET6,
    .gc_thresh = 1024,
    .gc = ip6_dst_gc,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_mtu,
    .cow_metrics = ipv6_cow_metrics,
    .destroy = ip6_dst_destroy,
    .ifdown = ip6_dst_ifdown,
    .negative_advice = ip6_negative_advice,
    .link_failure = ip6_link_failure,
    .update_pmtu = ip6_rt_update_pmtu,
    .redirect = rt6_do_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = ip6_neigh_lookup,
    .confirm_neigh = ip6_confirm_neigh,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

}  // namespace

dst_ops ip6_dst_blackhole_ops = {
    .family = AF_INET6,
    .gc_thresh = 0,
    .gc = nullptr,
    .check = ip6_dst_check,
    .default_advmss = ip6_default_advmss,
    .mtu = ip6_blackhole_mtu,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = ip6_dst_destroy,
    .ifdown = nullptr,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = ip6_rt_blackhole_update_pmtu,
    .redirect = ip6_rt_blackhole_redirect,
    .local_out = nullptr,
    .neigh_lookup = ip6_neigh_lookup,
    .confirm_neigh = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

// ---- The reject routes ----------------------------------------------------------------------------------

namespace {

// The error quotes the packet, so it is sent before the free. The packet is used up in either
// case, and 0 reports it as handled.
int ip6_pkt_drop(skbuff *skb, u8 code) {
  icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
  kfree_skb(skb);
  return 0;
}

}  // namespace

int ip6_pkt_discard(skbuff *skb) { return ip6_pkt_drop(skb, ICMPV6_NOROUTE); }
int ip6_pkt_discard_out(net *, sock *, skbuff *skb) {
  // A packet on its way out need not have its device set yet, so the route's is filled in before
  // the error is built.
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_drop(skb, ICMPV6_NOROUTE);
}
int ip6_pkt_prohibit(skbuff *skb) { return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED); }
int ip6_pkt_prohibit_out(net *, sock *, skbuff *skb) {
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED);
}
int ip6_pkt_policy_failed(skbuff *skb) { return ip6_pkt_drop(skb, ICMPV6_POLICY_FAIL); }
int ip6_pkt_policy_failed_out(net *, sock *, skbuff *skb) {
  skb->dev = skb_dst(skb)->dev;
  return ip6_pkt_drop(skb, ICMPV6_POLICY_FAIL);
}

namespace {

// The four reject routes: their error and packet handlers.
struct special_route_template {
  // Copied to dst.error. A lookup can thus succeed in finding a reject route, and callers such as
  // rt6_lookup turn it into a failure by this value.
  short error;
  int (*input)(skbuff *skb);
  int (*output)(net *n, sock *sk, skbuff *skb);
};
constexpr special_route_template null_template = {-ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out};
constexpr special_route_template prohibit_template = {-EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out};
constexpr special_route_template policy_failed_template = {-EACCES, ip6_pkt_policy_failed,
                                                           ip6_pkt_policy_failed_out};
// Its handlers drop the packet without an ICMPv6 error, which sets it apart from the other three.
constexpr special_route_template blk_hole_template = {-EINVAL, dst_discard, dst_discard_out};

// The all-zero metrics the special routes share, read-only.
const u32 ip6_template_metrics[RTAX_MAX] = {};

// Built with kzalloc instead of dst_alloc, so DST_NOCOUNT marks it as outside the entry count and
// ip6_route_net_exit frees it with kfree. The namespace owns the first reference, which keeps the
// puts of lookups from bringing the count to zero. The device is bound later, by
// ip6_route_init_special_entries.
rt6_info *make_special_route(fib6_netns *f, const special_route_template &t) {
  auto *rt = static_cast<rt6_info *>(kzalloc(sizeof(rt6_info), GFP_KERNEL));
  if (!rt)
    return nullptr;
  rt->dst.ops = &f->ip6_dst_ops;
  rt->dst.path = &rt->dst;
  rt->dst.input = t.input;
  rt->dst.output = t.output;
  rt->dst.error = t.error;
  rt->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
  rt->dst.flags = DST_NOCOUNT;
  atomic_set(&rt->dst.__refcnt, 1);
  rt->dst.__use = 1;
  dst_init_metrics(&rt->dst, ip6_template_metrics, true);
  rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP;
  rt->rt6i_protocol = RTPROT_KERNEL;
  rt->rt6i_metric = ~0u;
  atomic_set(&rt->rt6i_ref, 1);
  INIT_LIST_HEAD(&rt->rt6i_siblings);
  INIT_LIST_HEAD(&rt->rt6i_uncached);
  return rt;
}

}  // namespace

// ip6_dst_cachep must exist already, because its value is copied here. The operations are set up
// before the reject routes, which point at them.
int ip6_route_net_init(net *n) {
  fib6_netns *f = net_fib6(n);
  f->ip6_dst_ops = ip6_dst_ops_template;
  f->ip6_dst_ops.kmem_cachep = ip6_dst_cachep;
  atomic64_set(&f->ip6_dst_ops.pcpuc_entries, 0);
  f->ip6_null_entry = make_special_route(f, null_template);
  f->ip6_prohibit_entry = make_special_route(f, prohibit_template);
  f->ip6_blk_hole_entry = make_special_route(f, blk_hole_template);
  f->ip6_policy_failed_entry = make_special_route(f, policy_failed_template);
  // One test covers the four allocations: ip6_route_net_exit passes each pointer to kfree, which
  // accepts null.
  if (!f->ip6_null_entry || !f->ip6_prohibit_entry || !f->ip6_blk_hole_entry || !f->ip6_policy_failed_entry) {
    ip6_route_net_exit(n);
    return -ENOMEM;
  }
  f->fib6_has_custom_rules = false;
  f->sysctl.flush_delay = 0;
  f->sysctl.ip6_rt_max_size = 4096;
  f->sysctl.ip6_rt_gc_min_interval = HZ / 2;
  f->sysctl.ip6_rt_gc_timeout = 60 * HZ;
  f->sysctl.ip6_rt_gc_interval = 30 * HZ;
  f->sysctl.ip6_rt_gc_elasticity = 9;
  f->sysctl.ip6_rt_mtu_expires = 10 * 60 * HZ;
  f->sysctl.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
  f->ip6_rt_gc_expire = 30 * HZ;
  return 0;
}

void ip6_route_net_exit(net *n) {
  fib6_netns *f = net_fib6(n);
  rt6_info **routes[] = {&f->ip6_null_entry, &f->ip6_prohibit_entry, &f->ip6_blk_hole_entry,
                         &f->ip6_policy_failed_entry};
  for (rt6_info **rt : routes) {
    kfree(*rt);
    *rt = nullptr;
  }
}

void ip6_route_init_special_entries() {
  fib6_netns *f = net_fib6(&init_net);
  net_device *lo = init_net.loopback_dev;
  // Address configuration may come up before the route state is made.
  if (!f->ip6_null_entry || !lo)
    return;
  rt6_info *routes[] = {f->ip6_null_entry, f->ip6_prohibit_entry, f->ip6_blk_hole_entry, f->ip6_policy_failed_entry};
  // The loopback notifier of route start-up may have bound them already.
  for (rt6_info *rt : routes) {
    rt->dst.dev = lo;
    // in6_dev_get takes a reference, so it is called only for a route that has no state yet; a
    // repeated call would otherwise leave an extra one behind.
    if (!rt->rt6i_idev)
      rt->rt6i_idev = in6_dev_get(lo);
  }
}

// ---- Allocation and copies ----------------------------------------------------------------------------

rt6_info *__ip6_dst_alloc(net *n, net_device *dev, int flags) {
  // dst_alloc fills in just the dst_entry, so the rest is zeroed from its end onwards. This needs
  // dst to stay the first member. The one initial reference goes to the caller.
  auto *rt = static_cast<rt6_info *>(
      dst_alloc(&net_fib6(n)->ip6_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, static_cast<unsigned short>(flags)));
  if (rt) {
    memset(reinterpret_cast<char *>(rt) + sizeof(dst_entry), 0, sizeof(*rt) - sizeof(dst_entry));
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    INIT_LIST_HEAD(&rt->rt6i_uncached);
  }
  return rt;
}

// For routes that go into a tree: adds the per-CPU slot from which the packet path takes its
// copies. Copies come from __ip6_dst_alloc and have no slot.
rt6_info *ip6_dst_alloc(net *n, net_device *dev, int flags) {
  rt6_info *rt = __ip6_dst_alloc(n, dev, flags);
  if (rt) {
    rt->rt6i_pcpu = alloc_percpu_gfp<rt6_info *>(GFP_ATOMIC);
    if (!rt->rt6i_pcpu) {
      dst_release_immediate(&rt->dst);
      return nullptr;
    }
    *per_cpu_ptr(rt->rt6i_pcpu, 0) = nullptr;
  }
  return rt;
}

// Traffic to the host's own addresses runs over the loopback device, so copies of local and
// anycast routes get that one. rt6i_idev is copied unchanged and still names the interface of the
// address. The device comes without a reference.
net_device *ip6_rt_get_dev_rcu(rt6_info *rt) {
  net_device *dev = rt->dst.dev;
  if ((rt->rt6i_flags & (RTF_LOCAL | RTF_ANYCAST)) && dev_net(dev)->loopback_dev)
    dev = dev_net(dev)->loopback_dev;
  return dev;
}

// Expects rt fresh from __ip6_dst_alloc. It takes a reference on the parent and one on its IPv6
// state, which ip6_dst_destroy returns. RTF_EXPIRES is left out because the parent's expiry is
// asked for instead.
void ip6_rt_copy_init(rt6_info *rt, rt6_info *ort) {
  rt->dst.input = ort->dst.input;
  rt->dst.output = ort->dst.output;
  rt->rt6i_dst = ort->rt6i_dst;
  rt->dst.error = ort->dst.error;
  rt->rt6i_idev = ort->rt6i_idev;
  if (rt->rt6i_idev)
    in6_dev_hold(rt->rt6i_idev);
  rt->dst.lastuse = jiffies;
  rt->rt6i_gateway = ort->rt6i_gateway;
  rt->rt6i_flags = ort->rt6i_flags & ~RTF_EXPIRES;
  // A copy of a copy would outlive the check that ties it to the tree.
  BUG_ON(ort->dst.from);
  dst_hold(&ort->dst);
  rt->dst.from = &ort->dst;
  dst_init_metrics(&rt->dst, dst_metrics_ptr(&ort->dst), true);
  rt->rt6i_metric = ort->rt6i_metric;
  rt->rt6i_src = ort->rt6i_src;
  rt->rt6i_prefsrc = ort->rt6i_prefsrc;
  rt->rt6i_table = ort->rt6i_table;
}

rt6_info *ip6_rt_cache_alloc(rt6_info *ort, const in6_addr *daddr, const in6_addr *saddr) {
  // Goes back to the original route, since ip6_rt_copy_init halts on a route that has a parent
  // itself.
  if (ort->rt6i_flags & (RTF_CACHE | RTF_PCPU))
    ort = dst_rt6_info(ort->dst.from);
  rt6_info *rt = __ip6_dst_alloc(&init_net, ip6_rt_get_dev_rcu(ort), 0);
  if (!rt)
    return nullptr;
  ip6_rt_copy_init(rt, ort);
  rt->rt6i_flags |= RTF_CACHE;
  rt->rt6i_metric = 0;
  rt->dst.flags |= DST_HOST;
  rt->rt6i_dst.addr = *daddr;
  rt->rt6i_dst.plen = 128;
  if (!rt6_is_gw_or_nonexthop(ort)) {
    // A destination equal to the prefix address, for a /64 one whose lower 64 bits are zero, is
    // the subnet-router anycast address.
    if (ort->rt6i_dst.plen != 128 && ipv6_addr_equal(&ort->rt6i_dst.addr, daddr))
      rt->rt6i_flags |= RTF_ANYCAST;
    if (rt->rt6i_src.plen && saddr) {
      rt->rt6i_src.addr = *saddr;
      rt->rt6i_src.plen = 128;
    }
  }
  return rt;
}

namespace {

rt6_info *ip6_rt_pcpu_alloc(rt6_info *rt) {
  rt6_info *pcpu_rt = __ip6_dst_alloc(&init_net, ip6_rt_get_dev_rcu(rt), rt->dst.flags);
  if (!pcpu_rt)
    return nullptr;
  ip6_rt_copy_init(pcpu_rt, rt);
  pcpu_rt->rt6i_protocol = rt->rt6i_protocol;
  // This flag sends the cookie, the validity check and metric writes to the parent.
  pcpu_rt->rt6i_flags |= RTF_PCPU;
  return pcpu_rt;
}

// The held per-CPU copy of rt, if it has one (table lock held).
rt6_info *rt6_get_pcpu_route(rt6_info *rt) {
  rt6_info *pcpu_rt = *per_cpu_ptr(rt->rt6i_pcpu, 0);
  if (pcpu_rt) {
    // The slot keeps its own reference; this one is for the caller. The slot is read without a
    // null test, so rt must come from ip6_dst_alloc.
    dst_hold(&pcpu_rt->dst);
    rt6_dst_from_metrics_check(pcpu_rt);
  }
  return pcpu_rt;
}

// Makes the copy without the table lock (allocation may run the route
// GC, which takes it) and publishes it under the lock.
rt6_info *rt6_make_pcpu_route(rt6_info *rt) {
  fib6_table *table = rt->rt6i_table;
  rt6_info *pcpu_rt = ip6_rt_pcpu_alloc(rt);
  if (!pcpu_rt) {
    // When memory runs out the caller gets the null entry, held like any other result, and so has
    // no null pointer to test for.
    rt6_info *null = net_fib6(&init_net)->ip6_null_entry;
    dst_hold(&null->dst);
    return null;
  }
  fib6_table_lock(table);
  if (rt->rt6i_pcpu) {
    // One processor: under the lock nobody else fills the slot, but a
    // lookup that ran while it was dropped may have.
    rt6_info **p = per_cpu_ptr(rt->rt6i_pcpu, 0);
    if (*p) {
      // This copy was not published, so nobody else can hold it and it may go at once.
      dst_release_immediate(&pcpu_rt->dst);
      pcpu_rt = *p;
    } else {
      rcu_assign_pointer(*p, pcpu_rt);
    }
  } else {
    // rt left the tree meanwhile: it is handed out itself, and its next
    // check sends the holder to look up again.
    dst_release_immediate(&pcpu_rt->dst);
    pcpu_rt = rt;
  }
  // The reference from the allocation stays with the slot, and this adds the caller's. If rt
  // itself is handed out, it is likewise the caller's own.
  dst_hold(&pcpu_rt->dst);
  rt6_dst_from_metrics_check(pcpu_rt);
  fib6_table_unlock(table);
  return pcpu_rt;
}

}  // namespace

// ---- Choosing among a node's routes ------------------------------------------------------------------

namespace {

// Failures are negative, which keeps them apart from the interface scores 0 to 2 that
// rt6_score_route returns.
enum rt6_nud_state { RT6_NUD_FAIL_HARD = -3, RT6_NUD_FAIL_PROBE = -2, RT6_NUD_FAIL_DO_RR = -1, RT6_NUD_SUCCEED = 1 };

// 2 is a full match or no interface asked for, 1 a loopback route whose address belongs to the
// wanted interface, 0 no match. Only RT6_LOOKUP_F_IFACE turns the 0 into a failure.
int rt6_check_dev(const rt6_info *rt, int oif) {
  const net_device *dev = rt->dst.dev;
  if (!oif || dev->ifindex == oif)
    return 2;
  if ((dev->flags & IFF_LOOPBACK) && rt->rt6i_idev && rt->rt6i_idev->dev->ifindex == oif)
    return 1;
  return 0;
}

// A router without a neighbour entry is unknown and may be tried in turn; one whose entry is not
// valid is passed over while reachability is asked for. Routes without a gateway have no router to
// fail.
rt6_nud_state rt6_check_neigh(const rt6_info *rt) {
  if ((rt->rt6i_flags & RTF_NONEXTHOP) || !(rt->rt6i_flags & RTF_GATEWAY))
    return RT6_NUD_SUCCEED;
  neighbour *n = nd_lookup(rt->dst.dev, &rt->rt6i_gateway);
  if (!n)
    return RT6_NUD_FAIL_DO_RR;
  rt6_nud_state ret = (n->nud_state & NUD_VALID) ? RT6_NUD_SUCCEED : RT6_NUD_FAIL_HARD;
  neigh_release(n);
  return ret;
}

int rt6_score_route(const rt6_info *rt, int oif, int strict) {
  int m = rt6_check_dev(rt, oif);
  if (!m && (strict & RT6_LOOKUP_F_IFACE))
    return RT6_NUD_FAIL_HARD;
  if (strict & RT6_LOOKUP_F_REACHABLE) {
    int n = rt6_check_neigh(rt);
    if (n < 0)
      return n;
  }
  return m;
}

// Returns rt if its score beats *mpri, else the earlier match. A tie keeps the earlier route, so
// the order of the walk decides among equals; that is what lets find_rr_leaf rotate them. *do_rr
// follows the winner, not the last route looked at.
rt6_info *find_match(rt6_info *rt, int oif, int strict, int *mpri, rt6_info *match, bool *do_rr) {
  inet6_dev *idev = rt->rt6i_idev;
  net_device *dev = rt->dst.dev;
  if (dev && !netif_carrier_ok(dev) && idev && idev->cnf.ignore_routes_with_linkdown &&
      !(strict & RT6_LOOKUP_F_IGNORE_LINKSTATE))
    return match;
  if (rt6_check_expired(rt))
    return match;
  bool match_do_rr = false;
  int m = rt6_score_route(rt, oif, strict);
  if (m == RT6_NUD_FAIL_DO_RR) {
    match_do_rr = true;
    m = 0;  // the lowest valid score
  } else if (m == RT6_NUD_FAIL_HARD) {
    return match;
  }
  if (m > *mpri) {
    *do_rr = match_do_rr;
    *mpri = m;
    match = rt;
  }
  return match;
}

// Goes round the routes of one metric starting at rr_head: with R1, R2, R3 in the list and rr_head
// at R2 the order is R2, R3, R1. Other metrics, from cont on, are tried only if none of these
// qualifies. mpri starts at -1 so that a score of 0 can still win.
rt6_info *find_rr_leaf(rt6_info *leaf, rt6_info *rr_head, u32 metric, int oif, int strict, bool *do_rr) {
  rt6_info *match = nullptr, *cont = nullptr;
  int mpri = -1;
  rt6_info *rt;
  for (rt = rr_head; rt; rt = rt6_next(rt)) {
    if (rt->rt6i_metric != metric) {
      cont = rt;
      break;
    }
    match = find_match(rt, oif, strict, &mpri, match, do_rr);
  }
  for (rt = leaf; rt && rt != rr_head; rt = rt6_next(rt)) {
    if (rt->rt6i_metric != metric) {
      cont = rt;
      break;
    }
    match = find_match(rt, oif, strict, &mpri, match, do_rr);
  }
  if (match || !cont)
    return match;
  for (rt = cont; rt; rt = rt6_next(rt))
    match = find_match(rt, oif, strict, &mpri, match, do_rr);
  return match;
}

rt6_info *rt6_select(net *n, fib6_node *fn, int oif, int strict) {
  rt6_info *null = net_fib6(n)->ip6_null_entry;
  rt6_info *leaf = fn->leaf;
  if (!leaf || leaf == null)
    return null;
  rt6_info *rt0 = fn->rr_ptr;
  // The first lookup on a node has no starting point yet and begins at the first route.
  if (!rt0)
    fn->rr_ptr = rt0 = leaf;
  bool do_rr = false;
  rt6_info *match = find_rr_leaf(leaf, rt0, rt0->rt6i_metric, oif, strict, &do_rr);
  if (do_rr) {
    // The winner has no neighbour entry: the next lookup starts at the next
    // router of the same metric.
    rt6_info *next = rt6_next(rt0);
    if (!next || next->rt6i_metric != rt0->rt6i_metric)
      next = leaf;
    if (next != rt0) {
      bh_guard table_lock;
      // A route that has left the tree has no node, and rr_ptr must not be moved to it.
      if (next->rt6i_node)
        fn->rr_ptr = next;
    }
  }
  return match ? match : null;
}

rt6_info *rt6_multipath_select(rt6_info *match, flowi6 *fl6, int oif, int strict) {
  // An ICMPv6 error came with the hash of the packet it is about.
  if (!fl6->mp_hash)
    fl6->mp_hash = rt6_multipath_hash(fl6, nullptr);
  // match itself counts as choice 0. With two siblings the modulus is 3: a hash of 6 keeps match,
  // 7 takes the first sibling and 8 the second, so a flow stays on one route while the set is
  // unchanged.
  unsigned int route_chosen = fl6->mp_hash % (match->rt6i_nsiblings + 1);
  if (route_chosen) {
    rt6_info *sibling;
    list_for_each_entry(sibling, &match->rt6i_siblings, rt6i_siblings) {
      if (--route_chosen == 0) {
        // A chosen sibling that fails the interface or reachability test is not replaced by
        // another; the flow stays on match.
        if (rt6_score_route(sibling, oif, strict) >= 0)
          match = sibling;
        break;
      }
    }
  }
  return match;
}

}  // namespace

// Without skb the hash comes from the flow; with skb it comes from the packet's headers and fl6 is
// not read.
u32 rt6_multipath_hash(const flowi6 *fl6, const skbuff *skb) {
  flow_keys keys;
  if (!skb)
    return __get_hash_from_flowi6(fl6, &keys);
  // An ICMPv6 error is hashed on the header it quotes, so that it follows
  // the path of the flow it reports on.
  ipv6hdr hdr;
  memcpy(&hdr, skb_network_header(skb), sizeof(hdr));
  if (hdr.nexthdr == IPPROTO_ICMPV6) {
    u8 icmp_type;
    int off = skb_transport_offset(skb);
    ipv6hdr inner;
    // skb_copy_bits returns 0 on success. The quoted header starts behind the 8 bytes of the
    // ICMPv6 header; a packet too short to hold it is hashed on its own header.
    if (!skb_copy_bits(skb, off, &icmp_type, 1) && icmp_type >= ICMPV6_DEST_UNREACH &&
        icmp_type <= ICMPV6_PARAMPROB && !skb_copy_bits(skb, off + 8, &inner, sizeof(inner)))
      hdr = inner;
  }
  // The keys are hashed as a block, so the fields not set below must hold the same value for
  // packets of one flow.
  memset(&keys, 0, sizeof(keys));
  keys.control.addr_type = FLOW_DISSECTOR_KEY_IPV6_ADDRS;
  memcpy(keys.addrs.v6addrs.src, &hdr.saddr, 16);
  memcpy(keys.addrs.v6addrs.dst, &hdr.daddr, 16);
  keys.tags.flow_label = be32_to_cpu(ip6_flowinfo(&hdr)) & 0xfffff;
  keys.basic.ip_proto = hdr.nexthdr;
  return flow_hash_from_keys(&keys);
}

// ---- Table lookups ---------------------------------------------------------------------------------------

namespace {

// With an interface given, a route on that device wins, then a loopback route; without one, the
// first route whose device has the source address. If nothing fits, the first route is returned,
// or the null entry when RT6_LOOKUP_F_IFACE makes the interface binding.
rt6_info *rt6_device_match(net *n, rt6_info *rt, const in6_addr *saddr, int oif, int flags) {
  if (!oif && ipv6_addr_any(saddr))
    return rt;
  rt6_info *local = nullptr;
  for (rt6_info *sprt = rt; sprt; sprt = rt6_next(sprt)) {
    net_device *dev = sprt->dst.dev;
    if (oif) {
      if (dev->ifindex == oif)
        return sprt;
      if (dev->flags & IFF_LOOPBACK) {
        if (!sprt->rt6i_idev || sprt->rt6i_idev->dev->ifindex != oif) {
          if (flags & RT6_LOOKUP_F_IFACE)
            continue;
          // A loopback route already tied to the wanted interface is not given up for one that is
          // not.
          if (local && local->rt6i_idev && local->rt6i_idev->dev->ifindex == oif)
            continue;
        }
        local = sprt;
      }
    } else if (ipv6_chk_addr(n, saddr, dev, flags & RT6_LOOKUP_F_IFACE)) {
      return sprt;
    }
  }
  if (oif) {
    if (local)
      return local;
    if (flags & RT6_LOOKUP_F_IFACE)
      return net_fib6(n)->ip6_null_entry;
  }
  return rt;
}

}  // namespace

// Returns the route from the tree itself, held, where ip6_pol_route would hand out a copy.
// Multipath choice applies only when no interface was asked for.
rt6_info *ip6_pol_route_lookup(net *n, fib6_table *table, flowi6 *fl6, int flags) {
  rt6_info *null = net_fib6(n)->ip6_null_entry;
  fib6_table_lock(table);
  fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
  rt6_info *rt;
  for (;;) {
    rt = rt6_device_match(n, fn->leaf, &fl6->saddr, fl6->flowi6_oif, flags);
    if (rt->rt6i_nsiblings && fl6->flowi6_oif == 0)
      rt = rt6_multipath_select(rt, fl6, fl6->flowi6_oif, flags);
    if (rt != null)
      break;
    // Climbs to a shorter prefix. At the top there is no node left, and rt, by then the null
    // entry, becomes the result.
    fn = fib6_backtrack(fn, &fl6->saddr);
    if (!fn)
      break;
  }
  // The reference is taken before the lock is dropped; afterwards the route could leave the tree
  // and be freed.
  dst_use(&rt->dst, jiffies);
  fib6_table_unlock(table);
  return rt;
}

// The result is held and not null. The null entry and cache routes are handed out themselves, a
// known next hop without a gateway gets a clone of its own, and the rest goes through the per-CPU
// copy.
rt6_info *ip6_pol_route(net *n, fib6_table *table, int oif, flowi6 *fl6, int flags) {
  rt6_info *null = net_fib6(n)->ip6_null_entry;
  int strict = flags & (RT6_LOOKUP_F_IFACE | RT6_LOOKUP_F_IGNORE_LINKSTATE);
  // A host prefers routers it knows to be reachable.
  if (!n->ipv6.devconf_all || !n->ipv6.devconf_all->forwarding)
    strict |= RT6_LOOKUP_F_REACHABLE;

  fib6_table_lock(table);
  fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
  // If the climb ends without a reachable router, the second pass starts here again, so the
  // longest prefix is once more tried first.
  fib6_node *saved_fn = fn;
  if (fl6->flowi6_flags & FLOWI_FLAG_SKIP_NH_OIF)
    oif = 0;
  rt6_info *rt;
  for (;;) {
    rt = rt6_select(n, fn, oif, strict);
    if (rt->rt6i_nsiblings)
      rt = rt6_multipath_select(rt, fl6, oif, strict);
    if (rt != null)
      break;
    fn = fib6_backtrack(fn, &fl6->saddr);
    if (fn)
      continue;
    if (!(strict & RT6_LOOKUP_F_REACHABLE))
      break;
    // Unreachable routers are acceptable in the end.
    strict &= ~RT6_LOOKUP_F_REACHABLE;
    fn = saved_fn;
  }

  if (rt == null || (rt->rt6i_flags & RTF_CACHE)) {
    dst_use(&rt->dst, jiffies);
    fib6_table_unlock(table);
    rt6_dst_from_metrics_check(rt);
    return rt;
  }
  if ((fl6->flowi6_flags & FLOWI_FLAG_KNOWN_NH) && !(rt->rt6i_flags & RTF_GATEWAY)) {
    // The caller resolves the neighbour of another address than the
    // flow's: a clone of its own, outside the tree.
    dst_use(&rt->dst, jiffies);
    fib6_table_unlock(table);
    rt6_info *uncached_rt = ip6_rt_cache_alloc(rt, &fl6->daddr, nullptr);
    // The hold kept rt alive while the lock was off. A clone has its own reference through
    // dst.from, so this one can go.
    dst_release(&rt->dst);
    if (uncached_rt) {
      rt6_uncached_list_add(uncached_rt);
    } else {
      uncached_rt = null;
      dst_hold(&uncached_rt->dst);
    }
    return uncached_rt;
  }
  rt->dst.lastuse = jiffies;
  rt->dst.__use++;
  rt6_info *pcpu_rt = rt6_get_pcpu_route(rt);
  if (pcpu_rt) {
    fib6_table_unlock(table);
    return pcpu_rt;
  }
  // Keeps rt in memory while rt6_make_pcpu_route allocates without the lock, during which rt may
  // leave the tree.
  dst_hold(&rt->dst);
  fib6_table_unlock(table);
  pcpu_rt = rt6_make_pcpu_route(rt);
  dst_release(&rt->dst);
  return pcpu_rt;
}

rt6_info *ip6_pol_route_input(net *n, fib6_table *table, flowi6 *fl6, int flags) {
  return ip6_pol_route(n, table, fl6->flowi6_iif, fl6, flags);
}

rt6_info *ip6_pol_route_output(net *n, fib6_table *table, flowi6 *fl6, int flags) {
  return ip6_pol_route(n, table, fl6->flowi6_oif, fl6, flags);
}

// The local table is asked first, so the host's own addresses win over the main table. A null
// entry or -EAGAIN from it leads on to the main table, whose null entry is final. Results come
// held, so a rejected one is put before going on.
dst_entry *fib6_table_dispatch(net *n, flowi6 *fl6, int flags, pol_lookup_t lookup) {
  fib6_netns *f = net_fib6(n);
  rt6_info *rt = lookup(n, f->fib6_local_tbl, fl6, flags);
  if (rt != f->ip6_null_entry && rt->dst.error != -EAGAIN)
    return &rt->dst;
  ip6_rt_put(rt);
  rt = lookup(n, f->fib6_main_tbl, fl6, flags);
  if (rt->dst.error != -EAGAIN)
    return &rt->dst;
  ip6_rt_put(rt);
  dst_hold(&f->ip6_null_entry->dst);
  return &f->ip6_null_entry->dst;
}

dst_entry *ip6_route_input_lookup(net *n, net_device *dev, flowi6 *fl6, int flags) {
  // Such a destination means something only on its own link, so a route over another interface
  // must not match.
  if (rt6_need_strict(&fl6->daddr) && dev->type != ARPHRD_PIMREG)
    flags |= RT6_LOOKUP_F_IFACE;
  return fib6_rule_lookup(n, fl6, flags, ip6_pol_route_input);
}

void ip6_route_input(skbuff *skb) {
  ipv6hdr iph;
  memcpy(&iph, skb_network_header(skb), sizeof(iph));
  net *n = dev_net(skb->dev);
  flowi6 fl6 = {};
  fl6.flowi6_iif = skb->dev->ifindex;
  fl6.daddr = iph.daddr;
  fl6.saddr = iph.saddr;
  fl6.flowlabel = ip6_flowinfo(&iph);
  fl6.flowi6_mark = skb->mark;
  fl6.flowi6_proto = iph.nexthdr;
  // For other packets mp_hash stays 0, and rt6_multipath_select works it out from the flow only
  // when there is a choice to make.
  if (fl6.flowi6_proto == IPPROTO_ICMPV6)
    fl6.mp_hash = rt6_multipath_hash(&fl6, skb);
  if (skb->refdst) {
    // An earlier route marked SKB_DST_NOREF was only borrowed, so there is no reference to return.
    if (!(skb->refdst & SKB_DST_NOREF))
      dst_release(skb_dst(skb));
    skb->refdst = 0;
  }
  skb_dst_set(skb, ip6_route_input_lookup(n, skb->dev, &fl6, RT6_LOOKUP_F_HAS_SADDR));
}

dst_entry *ip6_route_output_flags(net *n, const sock *sk, flowi6 *fl6, int flags) {
  fl6->flowi6_iif = LOOPBACK_IFINDEX;
  bool any_src = ipv6_addr_any(&fl6->saddr);
  if ((sk && sk->bound_dev_if) || rt6_need_strict(&fl6->daddr) || (fl6->flowi6_oif && any_src))
    flags |= RT6_LOOKUP_F_IFACE;
  // With a source given, its preferences no longer matter. Otherwise the socket's three preference
  // bits move up to bits 3 to 5, so that 2 becomes 16; a socket that is not full has no IPv6 part
  // to read them from.
  if (!any_src)
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  else if (sk && sk_fullsock(sk))
    flags |= static_cast<int>(inet6_sk(sk)->srcprefs & 7) << 3;
  return fib6_rule_lookup(n, fl6, flags, ip6_pol_route_output);
}

dst_entry *ip6_route_lookup(net *n, flowi6 *fl6, int flags) {
  return fib6_rule_lookup(n, fl6, flags, ip6_pol_route_lookup);
}

// A route whose error is set counts as not found: it is released and null returned. A route that
// is found comes held, and the caller has to put it.
rt6_info *rt6_lookup(net *n, const in6_addr *daddr, const in6_addr *saddr, int oif, int strict) {
  flowi6 fl6 = {};
  fl6.flowi6_oif = oif;
  fl6.daddr = *daddr;
  int flags = strict ? RT6_LOOKUP_F_IFACE : 0;
  if (saddr) {
    fl6.saddr = *saddr;
    flags |= RT6_LOOKUP_F_HAS_SADDR;
  }
  dst_entry *dst = fib6_rule_lookup(n, &fl6, flags, ip6_pol_route_lookup);
  if (dst->error == 0)
    return dst_rt6_info(dst);
  dst_release(dst);
  return nullptr;
}

// ---- Insertion and deletion ----------------------------------------------------------------------------

int __ip6_ins_rt(rt6_info *rt, nl_info6 *info, mx6_config *mxc, netlink_ext_ack *extack) {
  // The caller must have set rt6i_table, which names both the lock and the tree.
  fib6_table *table = rt->rt6i_table;
  fib6_table_lock(table);
  int err = fib6_add(&table->tb6_root, rt, info, mxc, extack);
  fib6_table_unlock(table);
  return err;
}

int ip6_ins_rt(rt6_info *rt) {
  nl_info6 info = {};
  info.nl_net = &init_net;
  // The tree's own reference.
  dst_hold(&rt->dst);
  return __ip6_ins_rt(rt, &info, nullptr, nullptr);
}

// Uses up the caller's reference whether or not the deletion succeeds, so rt must not be touched
// afterwards without another one. The null entry is not deleted and gives -ENOENT.
int __ip6_del_rt(rt6_info *rt, nl_info6 *info) {
  int err = -ENOENT;
  if (rt != net_fib6(&init_net)->ip6_null_entry) {
    fib6_table *table = rt->rt6i_table;
    fib6_table_lock(table);
    err = fib6_del(rt, info);
    fib6_table_unlock(table);
  }
  ip6_rt_put(rt);
  return err;
}

int ip6_del_rt(rt6_info *rt) {
  nl_info6 info = {};
  info.nl_net = &init_net;
  return __ip6_del_rt(rt, &info);
}

}  // namespace zavik
