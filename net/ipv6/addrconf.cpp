// IPv6 device state: the per-device record `inet6_dev` with its creation
// and undo, the device events (`addrconf_notify`), taking a device's IPv6
// state down (`addrconf_ifdown`), the link-local address of a device that
// comes up, the address hash the records' addresses live in, the
// "ipv6_addrconf" workqueue and the address-configuration start-up.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/dev_core.h>
#include <net/ipv6_modules.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/rculist.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

#include "addrconf_internal.h"

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/addrconf"

namespace zavik {

// Null until addrconf_init creates it and again once addrconf_cleanup has destroyed it.
// addrconf_verify_rtnl and addrconf_verify test it before queueing. It is single-threaded, so the
// work items queued on it run one at a time.
workqueue *addrconf_wq;

namespace {

// Hardware types of the tunnels and of devices without a link layer.
inline constexpr u16 ARPHRD_ARCNET = 7, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_TUNNEL = 768,
                     ARPHRD_TUNNEL6 = 769, ARPHRD_SIT = 776, ARPHRD_IPGRE = 778, ARPHRD_FDDI = 774,
                     ARPHRD_IP6GRE = 823, ARPHRD_6LOWPAN = 825, ARPHRD_NONE = 0xFFFE;

}  // namespace

// ---- The address hash and the address records ---------------------------------------------------

hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];

// Folds the four 32-bit words together and keeps the top IN6_ADDR_HSIZE_SHIFT bits of the product,
// where the multiplication has mixed in the low bits, so the result is a chain index. Different
// addresses can share a chain (two with the same words in another order do), so a lookup must
// still compare the full address.
unsigned int inet6_addr_hash(const in6_addr *addr) {
  u32 v = ipv6_addr_word(addr, 0) ^ ipv6_addr_word(addr, 1) ^ ipv6_addr_word(addr, 2) ^ ipv6_addr_word(addr, 3);
  return (v * 0x61C88647u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

// Caps a finite lifetime so that the result times unit stays within 0x7FFFFFFF. With a unit of
// 1000 the cap is 2147483: a timeout of 3000000 comes back as 2147483, and one of 3600 is
// unchanged. Infinity passes through as it is, so a caller must test for it before multiplying. A
// unit of zero would divide by zero.
u32 addrconf_timeout_fixup(u32 timeout, unsigned int unit) {
  if (timeout == INFINITY_LIFE_TIME)
    return timeout;
  u32 max = 0x7FFFFFFF / unit;
  return timeout < max ? timeout : max;
}

namespace {

// The validation record the validator chain gets before an address is
// added.
struct in6_validator_info {
  in6_addr i6vi_addr;
  inet6_dev *i6vi_dev;
  void *extack;
};

void inet6_ifa_free_rcu(rcu_head *head) { kfree(container_of(head, inet6_ifaddr, rcu)); }

// Keeps the list in decreasing source scope, newest first within one.
void ipv6_link_dev_addr(inet6_dev *idev, inet6_ifaddr *ifp) {
  // The walk stops at the first entry whose scope is not above the new one, and the address goes
  // in just before it. With a global and a link-local address listed, a new global one goes to the
  // front and a new link-local one between the two. When no entry stops the walk, p is the list
  // head and the address goes to the end. __ipv6_get_lladdr relies on this order.
  int ifp_scope = ipv6_addr_src_scope(__ipv6_addr_type(&ifp->addr));
  list_head *p;
  list_for_each(p, &idev->addr_list) {
    inet6_ifaddr *ifa = list_entry(p, inet6_ifaddr, if_list);
    if (ifp_scope >= ipv6_addr_src_scope(__ipv6_addr_type(&ifa->addr)))
      break;
  }
  list_add_tail_rcu(&ifp->if_list, p);
}

// Whether addr is already hashed on dev.
bool ipv6_chk_same_addr(const in6_addr *addr, const net_device *dev) {
  inet6_ifaddr *ifp;
  hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (ipv6_addr_equal(&ifp->addr, addr) && (!dev || ifp->idev->dev == dev))
      return true;
  }
  return false;
}

// Whether the device must give up this address on a down even when it
// keeps addresses: the loopback and link-local ones.
bool addr_is_local(const in6_addr *addr) {
  return ipv6_addr_type(addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

}  // namespace

// Runs when the last reference to an address is gone, by which time it must be out of the hash. It
// gives back the device record reference taken in ipv6_add_addr and the reference on the host
// route. The memory itself is released through RCU, since lookups walk the lists under
// rcu_read_guard.
void inet6_ifa_finish_destroy(inet6_ifaddr *ifp) {
  WARN_ON(!hlist_unhashed(&ifp->addr_lst));
  in6_dev_put(ifp->idev);
  if (cancel_delayed_work(&ifp->dad_work))
    pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", static_cast<void *>(ifp));
  // Only a record marked DEAD is freed, so the paths that remove an address (ipv6_del_addr and
  // addrconf_ifdown) set that state before they drop their references.
  if (ifp->state != INET6_IFADDR_STATE_DEAD) {
    pr_warn("IPv6: Freeing alive inet6 address %p\n", static_cast<void *>(ifp));
    return;
  }
  if (ifp->rt)
    ip6_rt_put(ifp->rt);
  ifp->rt = nullptr;
  call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

// Creates an address, hashes it and lists it on the device. On success the caller owns one
// reference and must drop it with in6_ifa_put; on failure the result is an ERR_PTR, never null.
// Neither the prefix route nor duplicate detection is started here: callers such as
// addrconf_add_linklocal do both afterwards.
inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, const in6_addr *addr, const in6_addr *peer_addr, int plen, int scope,
                            u32 flags, u32 valid_lft, u32 prefered_lft) {
  int addr_type = ipv6_addr_type(addr);
  // The unspecified address and multicast groups can't be assigned to a device, and ::1 is
  // accepted on a loopback device alone.
  if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST) ||
      (!(idev->dev->flags & IFF_LOOPBACK) && (addr_type & IPV6_ADDR_LOOPBACK)))
    return ERR_PTR<inet6_ifaddr>(-EADDRNOTAVAIL);
  int err = 0;
  inet6_ifaddr *ifa = nullptr;
  rt6_info *rt = nullptr;
  // Held for the length of this function and dropped at the out label on success and failure
  // alike. The new address takes a second reference of its own further down, which
  // inet6_ifa_finish_destroy returns.
  in6_dev_hold(idev);
  {
    bh_guard guard;
    if (idev->dead)
      err = -ENODEV;
    else if (idev->cnf.disable_ipv6)
      err = -EACCES;
  }
  if (err)
    goto out;
  {
    // The validator chain can veto the address before anything is allocated, so a refusal here has
    // nothing to undo except the device reference.
    in6_validator_info i6vi = {*addr, idev, nullptr};
    err = notifier_to_errno(inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi));
    if (err)
      goto out;
  }
  {
    bh_guard guard;  // the hash chains
    // The same address may exist on other devices; only a second copy on this device is refused.
    // init_loopback relies on that when the loopback comes up while ::1 is still there: it gets
    // -EEXIST and leaves the address alone.
    if (ipv6_chk_same_addr(addr, idev->dev))
      err = -EEXIST;
  }
  if (err)
    goto out;
  ifa = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), GFP_ATOMIC));
  if (!ifa) {
    err = -ENOBUFS;
    goto out;
  }
  // Makes the host route but does not put it in the routing tree. That happens in
  // __ipv6_ifa_notify when the address is announced with RTM_NEWADDR.
  rt = addrconf_dst_alloc(idev, addr, false);
  if (IS_ERR(rt)) {
    err = PTR_ERR<int>(rt);
    kfree(ifa);
    goto out;
  }
  if (rt && (dev_net(idev->dev)->ipv6.devconf_all->disable_policy || idev->cnf.disable_policy))
    rt->dst.flags |= DST_NOPOLICY;
  // A configured address pins the device's neighbour parameters.
  if (idev->nd_parms)
    for (int i = 0; i < NEIGH_VAR_DATA_MAX; i++)
      idev->nd_parms->data_state |= 1ul << i;

  ifa->addr = *addr;
  if (peer_addr)
    ifa->peer_addr = *peer_addr;
  // The work item and list nodes must be initialised before the address is published below:
  // ipv6_del_addr and addrconf_ifdown act on them whether or not the address was ever probed or
  // put on the temporary list.
  INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
  INIT_HLIST_NODE(&ifa->addr_lst);
  INIT_LIST_HEAD(&ifa->if_list);
  INIT_LIST_HEAD(&ifa->tmp_list);
  ifa->scope = static_cast<u16>(scope);
  ifa->prefix_len = static_cast<u32>(plen);
  ifa->flags = flags;
  // An address waits for duplicate detection unless it is exempt.
  if (!(flags & IFA_F_NODAD))
    ifa->flags |= IFA_F_TENTATIVE;
  ifa->valid_lft = valid_lft;
  ifa->prefered_lft = prefered_lft;
  ifa->cstamp = ifa->tstamp = jiffies;
  ifa->tokenized = false;
  ifa->state = INET6_IFADDR_STATE_PREDAD;
  ifa->rt = rt;
  ifa->idev = idev;
  in6_dev_hold(idev);
  // The caller's reference and the device list's.
  refcount_set(&ifa->refcnt, 2);
  {
    bh_guard guard;
    hlist_add_head(&ifa->addr_lst, &inet6_addr_lst[inet6_addr_hash(addr)]);
    ipv6_link_dev_addr(idev, ifa);
    // A temporary address is on a second device list, and that list owns a third reference.
    // ipv6_del_addr and the loop over tempaddr_list in addrconf_ifdown each give it back when they
    // unlink the address.
    if (ifa->flags & IFA_F_TEMPORARY) {
      list_add(&ifa->tmp_list, &idev->tempaddr_list);
      in6_ifa_hold(ifa);
    }
  }
// Every path comes through here. On an error path the address was either not allocated or already
// freed, so only the device reference is left to drop.
out:
  in6_dev_put(idev);
  if (err)
    return ERR_PTR<inet6_ifaddr>(err);
  (void)inet6addr_notifier_call_chain(NETDEV_UP, ifa);
  return ifa;
}

namespace {

enum cleanup_prefix_rt_t { CLEANUP_PREFIX_RT_NOP, CLEANUP_PREFIX_RT_DEL, CLEANUP_PREFIX_RT_EXPIRE };

// What the prefix route of ifp becomes when ifp goes: kept while another
// address of the prefix is permanent or manages no route of its own, or
// has an infinite valid lifetime (the route must not expire under it);
// else it expires with the last of the other addresses, or goes at once
// when there is none.
cleanup_prefix_rt_t check_cleanup_prefix_route(inet6_ifaddr *ifp, unsigned long *expires) {
  inet6_dev *idev = ifp->idev;
  cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_DEL;
  *expires = jiffies;
  inet6_ifaddr *ifa;
  // Suppose 2001:db8::1/64 goes while two other addresses of that /64 remain, both stamped now,
  // with 100 and 300 seconds left. The action becomes EXPIRE and expires ends at now plus 300
  // seconds. If either were permanent the answer would be NOP, and with neither present it stays
  // DEL.
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ifa == ifp)
      continue;
    // Two addresses share a prefix route only when both the length and the leading bits agree:
    // 2001:db8::1/64 and 2001:db8::2/128 do not.
    if (ifa->prefix_len != ifp->prefix_len || !ipv6_prefix_equal(&ifa->addr, &ifp->addr, ifp->prefix_len))
      continue;
    if (ifa->flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE))
      return CLEANUP_PREFIX_RT_NOP;
    if (ifa->valid_lft == INFINITY_LIFE_TIME)
      return CLEANUP_PREFIX_RT_NOP;
    action = CLEANUP_PREFIX_RT_EXPIRE;
    // The cap keeps the product with HZ below within 0x7FFFFFFF ticks, so time_before still orders
    // the two times correctly.
    unsigned long lifetime = addrconf_timeout_fixup(ifa->valid_lft, HZ);
    if (time_before(*expires, ifa->tstamp + lifetime * HZ))
      *expires = ifa->tstamp + lifetime * HZ;
  }
  return action;
}

// Deletes the prefix route of ifp or gives it an expiry time. Gateway and default routes are
// excluded from the lookup, since they may share the prefix without belonging to the address. The
// lookup returns a referenced route: ip6_del_rt uses that reference up, and the other path has to
// drop it itself.
void cleanup_prefix_route(inet6_ifaddr *ifp, unsigned long expires, bool del_rt) {
  in6_addr pfx;
  ipv6_addr_prefix(&pfx, &ifp->addr, static_cast<int>(ifp->prefix_len));
  rt6_info *rt = addrconf_get_prefix_route(&pfx, static_cast<int>(ifp->prefix_len), ifp->idev->dev, 0,
                                           RTF_GATEWAY | RTF_DEFAULT);
  if (!rt)
    return;
  if (del_rt) {
    (void)ip6_del_rt(rt);
    return;
  }
  // A route that already expires keeps its own time; only one without an expiry gets the new one.
  if (!(rt->rt6i_flags & RTF_EXPIRES))
    rt6_set_expires(rt, expires);
  ip6_rt_put(rt);
}

}  // namespace

// Applies the same decision as ipv6_del_addr without deleting the address. ifp is skipped when the
// remaining addresses are counted, so it may still be on the device list.
void addrconf_prefix_route_decide(inet6_ifaddr *ifp) {
  unsigned long expires;
  cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &expires);
  if (action != CLEANUP_PREFIX_RT_NOP)
    cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
}

// Removes an address for good. The caller must hold RTNL and a reference on ifp, and that
// reference is used up here, which is why callers that found the address on a list call
// in6_ifa_hold first. ifp must not be used afterwards unless the caller has another reference.
void ipv6_del_addr(inet6_ifaddr *ifp) {
  ASSERT_RTNL();
  int state;
  {
    bh_guard guard;
    // Reading the old state and marking the address DEAD in one step lets a single caller do the
    // removal. A later caller finds DEAD, drops its own reference and leaves the lists and routes
    // alone.
    state = ifp->state;
    ifp->state = INET6_IFADDR_STATE_DEAD;
  }
  if (state == INET6_IFADDR_STATE_DEAD) {
    in6_ifa_put(ifp);
    return;
  }
  {
    bh_guard guard;  // the hash chains
    hlist_del_init(&ifp->addr_lst);
  }
  cleanup_prefix_rt_t action = CLEANUP_PREFIX_RT_NOP;
  unsigned long expires = 0;
  {
    bh_guard guard;  // the device's lists
    if (ifp->flags & IFA_F_TEMPORARY) {
      list_del_init(&ifp->tmp_list);
      if (ifp->ifpub) {
        in6_ifa_put(ifp->ifpub);
        ifp->ifpub = nullptr;
      }
      // This is the reference of the temporary list, and the one dropped below is that of the
      // device list. Neither can be the last, because the caller's reference is held until the end
      // of the function.
      __in6_ifa_put(ifp);
    }
    // Decided here, while the device's list is protected, but carried out only after the address
    // has been announced as gone. Addresses that are not permanent, or that manage no prefix
    // route, leave the route untouched.
    if ((ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE))
      action = check_cleanup_prefix_route(ifp, &expires);
    list_del_rcu(&ifp->if_list);
    __in6_ifa_put(ifp);
  }
  addrconf_del_dad_work(ifp);
  ipv6_ifa_notify(RTM_DELADDR, ifp);
  (void)inet6addr_notifier_call_chain(NETDEV_DOWN, ifp);
  if (action != CLEANUP_PREFIX_RT_NOP)
    cleanup_prefix_route(ifp, expires, action == CLEANUP_PREFIX_RT_DEL);
  // Routes may no longer name it as their source.
  rt6_remove_prefsrc(ifp);
  in6_ifa_put(ifp);
}

// ---- Lookups --------------------------------------------------------------------------------------

int ipv6_chk_addr_and_flags(net *n, const in6_addr *addr, const net_device *dev, int strict, u32 banned_flags) {
  // Returns 1 when the address is assigned in the namespace and has none of the banned flags. The
  // hash is shared by all namespaces, so each entry's device has to be checked against n.
  rcu_read_guard rcu;
  bh_guard bh;
  inet6_ifaddr *ifp;
  hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (dev_net(ifp->idev->dev) != n || !ipv6_addr_equal(&ifp->addr, addr))
      continue;
    // An optimistic address is usable while it is still being probed.
    u32 ifp_flags = (ifp->flags & IFA_F_OPTIMISTIC) ? ifp->flags & ~IFA_F_TENTATIVE : ifp->flags;
    if (ifp_flags & banned_flags)
      continue;
    // With no device given, or the right one, the address matches. On another device it matches
    // only if it is neither link nor host scope and strict is off: a global address on one device
    // is found when asking for a second, a link-local one is not, and strict rules out both.
    if (!dev || ifp->idev->dev == dev || !((ifp->scope & (IFA_LINK | IFA_HOST)) || strict))
      return 1;
  }
  return 0;
}

// A tentative address does not count as ours, except an optimistic one, whose tentative flag is
// masked out by the function called here.
int ipv6_chk_addr(net *n, const in6_addr *addr, const net_device *dev, int strict) {
  return ipv6_chk_addr_and_flags(n, addr, dev, strict, IFA_F_TENTATIVE);
}

// Matches devices as ipv6_chk_addr_and_flags does but looks at no flags, so a tentative or
// deprecated address is returned too. The result carries a reference that the caller must drop
// with in6_ifa_put; null means no match.
inet6_ifaddr *ipv6_get_ifaddr(net *n, const in6_addr *addr, net_device *dev, int strict) {
  rcu_read_guard rcu;
  bh_guard bh;
  inet6_ifaddr *ifp;
  hlist_for_each_entry(ifp, &inet6_addr_lst[inet6_addr_hash(addr)], addr_lst) {
    if (dev_net(ifp->idev->dev) != n || !ipv6_addr_equal(&ifp->addr, addr))
      continue;
    if (!dev || ifp->idev->dev == dev || !((ifp->scope & (IFA_LINK | IFA_HOST)) || strict)) {
      in6_ifa_hold(ifp);
      return ifp;
    }
  }
  return nullptr;
}

int ipv6_count_addresses(inet6_dev *idev) {
  int cnt = 0;
  rcu_read_guard rcu;
  inet6_ifaddr *ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) cnt++;
  return cnt;
}

// Walks from the tail, where ipv6_link_dev_addr puts the narrowest scopes, and gives up at the
// first address wider than link scope. The caller must protect the list, as ipv6_get_lladdr does.
// When nothing matches, *addr is left unwritten.
int __ipv6_get_lladdr(inet6_dev *idev, in6_addr *addr, u32 banned_flags) {
  inet6_ifaddr *ifp;
  list_for_each_entry_reverse(ifp, &idev->addr_list, if_list) {
    if (ifp->scope > IFA_LINK)
      break;
    if (ifp->scope == IFA_LINK && !(ifp->flags & banned_flags)) {
      *addr = ifp->addr;
      return 0;
    }
  }
  return -EADDRNOTAVAIL;
}

int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags) {
  int err = -EADDRNOTAVAIL;
  rcu_read_guard rcu;
  inet6_dev *idev = __in6_dev_get(dev);
  if (idev) {
    bh_guard bh;
    err = __ipv6_get_lladdr(idev, addr, banned_flags);
  }
  return err;
}

// Whether addr is on-link for the device, judged by each address's own prefix length. With
// 2001:db8:1::5/64 configured, 2001:db8:1::99 matches and 2001:db8:2::99 does not.
int ipv6_chk_prefix(const in6_addr *addr, net_device *dev) {
  rcu_read_guard rcu;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return 0;
  bh_guard bh;
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ipv6_prefix_equal(addr, &ifa->addr, ifa->prefix_len))
      return 1;
  }
  return 0;
}

// As ipv6_chk_prefix, but the caller's length replaces that of the configured addresses. With
// 2001:db8:1::5/64 on the device, 2001:db8:2::99 matches for a length of 32 and not for 48.
bool ipv6_chk_custom_prefix(const in6_addr *addr, unsigned int prefix_len, net_device *dev) {
  rcu_read_guard rcu;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return false;
  bh_guard bh;
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ipv6_prefix_equal(addr, &ifa->addr, prefix_len))
      return true;
  }
  return false;
}

// ---- Routes and memberships of an address ---------------------------------------------------------

rt6_info *addrconf_get_prefix_route(const in6_addr *pfx, int plen, const net_device *dev, u32 flags, u32 noflags) {
  // Before the route state starts there are no tables to look in.
  if (!net_fib6(dev_net(dev))->fib6_started)
    return nullptr;
  fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
  if (!table)
    return nullptr;
  rcu_read_guard rcu;
  fib6_table_lock(table);
  rt6_info *found = nullptr;
  fib6_node *fn = fib6_locate(&table->tb6_root, pfx, plen, nullptr, 0);
  if (fn) {
    for (rt6_info *rt = fn->leaf; rt; rt = rt6_next(rt)) {
      if (rt->dst.dev->ifindex != dev->ifindex)
        continue;
      // All bits of flags must be set and no bit of noflags may be. Passing zero for both accepts
      // any route of the prefix on this device other than a cached copy.
      if ((rt->rt6i_flags & flags) != flags)
        continue;
      if (rt->rt6i_flags & noflags)
        continue;
      if (rt->rt6i_flags & RTF_CACHE)
        continue;
      // The reference is taken while the table is still locked, before the route could be removed.
      // The caller must release it with ip6_rt_put or hand it over to ip6_del_rt.
      dst_hold(&rt->dst);
      found = rt;
      break;
    }
  }
  fib6_table_unlock(table);
  return found;
}

void addrconf_addr_solict_mult(const in6_addr *addr, in6_addr *solicited) {
  *solicited = in6_addr{{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, addr->s6_addr[13], addr->s6_addr[14],
                          addr->s6_addr[15]}}};
}

// Devices without neighbour resolution have no use for the solicited-node group. For others it is
// ff02::1:ff00:0 with the last three bytes of the address: fe80::9abc:def0 gives
// ff02::1:ffbc:def0. Addresses that end in the same three bytes share one group.
void addrconf_join_solict(net_device *dev, const in6_addr *addr) {
  if (dev->flags & (IFF_LOOPBACK | IFF_NOARP))
    return;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)ipv6_dev_mc_inc(dev, &maddr);
}

void addrconf_leave_solict(inet6_dev *idev, const in6_addr *addr) {
  if (idev->dev->flags & (IFF_LOOPBACK | IFF_NOARP))
    return;
  in6_addr maddr;
  addrconf_addr_solict_mult(addr, &maddr);
  (void)ipv6_dev_mc_dec(idev->dev, &maddr);
}

namespace {

// The subnet-router anycast address of ifp (its prefix), or false when it
// has none.
bool addrconf_subnet_router_addr(const inet6_ifaddr *ifp, in6_addr *addr) {
  // For 2001:db8:1:2::5/64 the result is 2001:db8:1:2::. On a /127 or /128 the address with zero
  // host bits can be a host's own, so there is no anycast address. A prefix that comes out as ::
  // is refused as well.
  if (ifp->prefix_len >= 127)
    return false;
  ipv6_addr_prefix(addr, &ifp->addr, static_cast<int>(ifp->prefix_len));
  return !ipv6_addr_any(addr);
}

}  // namespace

void addrconf_join_anycast(inet6_ifaddr *ifp) {
  in6_addr addr;
  if (addrconf_subnet_router_addr(ifp, &addr))
    (void)__ipv6_dev_ac_inc(ifp->idev, &addr);
}

void addrconf_leave_anycast(inet6_ifaddr *ifp) {
  in6_addr addr;
  if (addrconf_subnet_router_addr(ifp, &addr))
    (void)__ipv6_dev_ac_dec(ifp->idev, &addr);
}

// Brings the routes of addresses that already exist in line with the setting; ipv6_add_addr
// applies it to those added later. An address without a host route is passed over.
void addrconf_disable_policy_idev(inet6_dev *idev, int val) {
  bh_guard guard;  // the device's list
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    rt6_info *rt = ifa->rt;
    if (!rt)
      continue;
    // The route and the copy the output path hands out.
    rt6_info *routes[] = {rt, rt->rt6i_pcpu ? *per_cpu_ptr(rt->rt6i_pcpu, 0) : nullptr};
    for (rt6_info *r : routes) {
      if (!r)
        continue;
      if (val)
        r->dst.flags |= DST_NOPOLICY;
      else
        r->dst.flags &= static_cast<unsigned short>(~DST_NOPOLICY);
    }
  }
}

// ---- Notifications --------------------------------------------------------------------------------

namespace {

// Announces a change of ifp and brings routes and groups into line with it. Event 0 means that
// only flags or lifetimes changed: it is sent as RTM_NEWADDR but matches no case below, so routes
// and groups stay as they are.
void __ipv6_ifa_notify(int event, inet6_ifaddr *ifp) {
  // A tentative address was never announced, so its going is not either.
  if (event != RTM_DELADDR || !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_DADFAILED))
    inet6_ifa_send(event ? event : RTM_NEWADDR, ifp);
  net_device *dev = ifp->idev->dev;
  net *n = dev_net(dev);
  switch (event) {
    case RTM_NEWADDR:
      // The host route goes into the tree with the first announcement; a
      // device that is up and cannot have it is missing it.
      if (ifp->rt && !ifp->rt->rt6i_node && ip6_ins_rt(ifp->rt) < 0 && (dev->flags & IFF_UP))
        pr_warn("IPv6: BUG: Address %pI6c on device %s is missing its host route.\n", &ifp->addr, dev->name);
      if (ifp->idev->cnf.forwarding)
        addrconf_join_anycast(ifp);
      // The far end of a point-to-point address gets a /128 route through this device. The
      // RTM_DELADDR case looks up the same route and deletes it.
      if (!ipv6_addr_any(&ifp->peer_addr))
        addrconf_prefix_route(&ifp->peer_addr, 128, dev, 0, 0);
      break;
    case RTM_DELADDR:
      if (ifp->idev->cnf.forwarding)
        addrconf_leave_anycast(ifp);
      addrconf_leave_solict(ifp->idev, &ifp->addr);
      if (!ipv6_addr_any(&ifp->peer_addr)) {
        rt6_info *rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, dev, 0, 0);
        if (rt)
          (void)ip6_del_rt(rt);
      }
      if (ifp->rt && ifp->rt->rt6i_node) {
        // ip6_del_rt uses up a reference, while ifp->rt still owns one that
        // inet6_ifa_finish_destroy drops later. Without the extra hold the route would be released
        // twice.
        dst_hold(&ifp->rt->dst);
        (void)ip6_del_rt(ifp->rt);
      }
      rt_genid_bump_ipv6(n);
      break;
    default:
      break;
  }
  n->ipv6.dev_addr_genid++;
}

}  // namespace

void ipv6_ifa_notify(int event, inet6_ifaddr *ifp) {
  bh_guard bh;
  if (!ifp->idev->dead)
    __ipv6_ifa_notify(event, ifp);
}

// ---- The lifetime check ---------------------------------------------------------------------------

namespace {

constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr unsigned long ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MAX = HZ;

delayed_work addr_chk_work;

void addrconf_verify_work(work_struct *) {
  rtnl_lock();
  addrconf_verify_rtnl();
  rtnl_unlock();
}

// The ND retransmission time of the device, in ticks (one second while
// the device has no neighbour parameters).
long nd_retrans_time(const inet6_dev *idev) {
  return idev->nd_parms ? neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME) : static_cast<long>(HZ);
}

}  // namespace

// Expires, deprecates and regenerates addresses in one pass over the whole hash, then queues
// itself for the earliest moment at which another address needs attention. With nothing due sooner
// that is about two minutes away. RTNL must be held, since ipv6_del_addr requires it.
void addrconf_verify_rtnl() {
  ASSERT_RTNL();
  unsigned long now = jiffies;
  unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
  cancel_delayed_work(&addr_chk_work);
  for (hlist_head &chain : inet6_addr_lst) {
  // Deleting, announcing or regenerating can change the chain under the walk, so the chain is read
  // again from its head. Each jump follows a change that stops the same address from jumping for
  // the same reason again: it is gone, marked deprecated, or has a non-zero regen_count.
  restart:
    inet6_ifaddr *ifp;
    hlist_for_each_entry(ifp, &chain, addr_lst) {
      if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME)
        continue;
      // The small addition lets a timer that fires slightly early still count the full second.
      // With HZ at 1000, an address stamped 9985 ticks ago has age (9985 + 20) / 1000 = 10 rather
      // than 9.
      unsigned long age = (now - ifp->tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
      if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
        in6_ifa_hold(ifp);
        ipv6_del_addr(ifp);
        goto restart;
      }
      if (ifp->prefered_lft == INFINITY_LIFE_TIME)
        continue;
      if (age >= ifp->prefered_lft) {
        bool deprecate = false;
        if (!(ifp->flags & IFA_F_DEPRECATED)) {
          deprecate = true;
          ifp->flags |= IFA_F_DEPRECATED;
        }
        if (ifp->valid_lft != INFINITY_LIFE_TIME && time_before(ifp->tstamp + ifp->valid_lft * HZ, next))
          next = ifp->tstamp + ifp->valid_lft * HZ;
        if (deprecate) {
          in6_ifa_hold(ifp);
          ipv6_ifa_notify(0, ifp);
          in6_ifa_put(ifp);
          goto restart;
        }
      } else if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE)) {
        const inet6_dev *idev = ifp->idev;
        // The number of seconds before the end of the preferred lifetime at which a successor is
        // made, long enough for its duplicate detection to be retried. With 3 retries, 1 probe and
        // one second between probes it is 3, so a preferred lifetime of 86400 regenerates at age
        // 86397.
        long regen_advance = idev->cnf.regen_max_retry * idev->cnf.dad_transmits * nd_retrans_time(idev) / HZ;
        // Compared as signed values, because the advance can exceed the lifetime: 2 - 3 is -1 and
        // regeneration is due at once, where an unsigned difference would be huge and it would
        // never be due.
        if (static_cast<long>(age) >= static_cast<long>(ifp->prefered_lft) - regen_advance) {
          inet6_ifaddr *ifpub = ifp->ifpub;
          if (time_before(ifp->tstamp + ifp->prefered_lft * HZ, next))
            next = ifp->tstamp + ifp->prefered_lft * HZ;
          if (!ifp->regen_count && ifpub) {
            // Set before the successor is created, so that one temporary address starts one
            // regeneration only. Both addresses are held across the call because it may change the
            // lists that they are on.
            ifp->regen_count++;
            in6_ifa_hold(ifp);
            in6_ifa_hold(ifpub);
            ifpub->regen_count = 0;
            (void)ipv6_create_tempaddr(ifpub, ifp);
            in6_ifa_put(ifpub);
            in6_ifa_put(ifp);
            goto restart;
          }
        } else {
          unsigned long at = ifp->tstamp + ifp->prefered_lft * HZ - static_cast<unsigned long>(regen_advance) * HZ;
          if (time_before(at, next))
            next = at;
        }
      } else if (time_before(ifp->tstamp + ifp->prefered_lft * HZ, next)) {
        next = ifp->tstamp + ifp->prefered_lft * HZ;
      }
    }
  }
  // The rounded time is accepted if it is less than a quarter second later. With HZ at 1000, a
  // check due at 10.8 s moves to 11.0 s, while one due at 10.3 s stays. The last test then keeps
  // successive runs at least a second apart, however close the next deadline is.
  unsigned long next_sec = round_jiffies_up(next);
  unsigned long next_sched = next;
  // Batch the run onto the whole second when that costs little.
  if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
    next_sched = next_sec;
  if (time_before(next_sched, jiffies + ADDRCONF_TIMER_FUZZ_MAX))
    next_sched = jiffies + ADDRCONF_TIMER_FUZZ_MAX;
  if (addrconf_wq)
    (void)mod_delayed_work(addrconf_wq, &addr_chk_work, next_sched - now);
}

void addrconf_verify() {
  if (addrconf_wq)
    (void)mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}

void addrconf_verify_stop() { cancel_delayed_work(&addr_chk_work); }

// ---- Permanent addresses across a down ------------------------------------------------------------

namespace {

// Gives a kept address back its host route and prefix route; an address
// whose route cannot be made is dropped.
int fixup_permanent_addr(inet6_dev *idev, inet6_ifaddr *ifp) {
  // A kept address lost its place in the routing tree in ifdown_drop_routes. A fresh route entry
  // is made and stored before the old one is released, so ifp->rt does not point to a released
  // route in between.
  if (!ifp->rt || !ifp->rt->rt6i_node) {
    rt6_info *rt = addrconf_dst_alloc(idev, &ifp->addr, false);
    if (IS_ERR(rt))
      return PTR_ERR<int>(rt);
    rt6_info *prev = ifp->rt;
    ifp->rt = rt;
    if (prev)
      ip6_rt_put(prev);
  }
  if (!(ifp->flags & IFA_F_NOPREFIXROUTE))
    addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), idev->dev, 0, 0);
  // addrconf_ifdown puts kept addresses back to PREDAD, which has them probed again on the next
  // up. One already past that state is not probed a second time.
  if (ifp->state == INET6_IFADDR_STATE_PREDAD)
    addrconf_dad_start(ifp);
  return 0;
}

}  // namespace

void addrconf_permanent_addr(net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return;
  inet6_ifaddr *ifp, *tmp;
  // The safe form of the walk is needed because an address whose route can't be made is deleted
  // from this list inside the loop.
  list_for_each_entry_safe(ifp, tmp, &idev->addr_list, if_list) {
    if (!(ifp->flags & IFA_F_PERMANENT))
      continue;
    if (fixup_permanent_addr(idev, ifp) < 0) {
      in6_ifa_hold(ifp);
      ipv6_del_addr(ifp);
      pr_info_ratelimited("IPv6: %s: Failed to add prefix route for address %pI6c; dropping\n", dev->name,
                          &ifp->addr);
    }
  }
}

// ---- Device records -----------------------------------------------------------------------------

namespace {

// Whether dev can carry IPv6 traffic now: operationally up (or unknown)
// and sending through a real queueing discipline.
bool addrconf_link_ready(const net_device *dev) {
  // A device that is not operating has the no-op queueing discipline on its queues and would drop
  // what IPv6 sends, so one queue with a real discipline is required. A device without transmit
  // queues is never ready.
  if (!netif_oper_up(dev))
    return false;
  for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
    const Qdisc *q = dev->_tx[i].qdisc;
    if (q && q != noop_qdisc_ptr())
      return true;
  }
  return false;
}

const in6_addr in6addr_interfacelocal_allnodes = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_interfacelocal_allrouters = {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_linklocal_allrouters = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};
const in6_addr in6addr_sitelocal_allrouters = {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

constexpr size_t IPSTATS_MIB_MAX = 37, ICMP6_MIB_MAX = 6, ICMP6MSG_MIB_MAX = 512;

// Also used after a partly failed allocation: kfree ignores null pointers, and clearing the
// structure leaves no stale ones behind.
void free_stats(inet6_dev *idev) {
  kfree(idev->stats.icmpv6msg);
  kfree(idev->stats.icmpv6);
  kfree(idev->stats.ipv6);
  idev->stats = {};
}

// Builds the IPv6 record of a device and publishes it in dev->ip6_ptr once setup has succeeded.
// Each failure undoes what was done so far, in a form that depends on how far the record had got.
// RTNL must be held, and the result is an ERR_PTR on failure, never null.
inet6_dev *ipv6_add_dev(net_device *dev) {
  ASSERT_RTNL();
  if (dev->mtu < IPV6_MIN_MTU)
    return ERR_PTR<inet6_dev>(-EINVAL);
  net *n = dev_net(dev);
  auto *ndev = static_cast<inet6_dev *>(kzalloc(sizeof(inet6_dev), GFP_KERNEL));
  if (!ndev)
    return ERR_PTR<inet6_dev>(-ENOMEM);
  ndev->dev = dev;
  INIT_LIST_HEAD(&ndev->addr_list);
  setup_timer(&ndev->rs_timer, addrconf_rs_timer, reinterpret_cast<unsigned long>(ndev));
  // The record starts as a copy of the namespace's defaults. The sysctl handle copied with them
  // belongs to the defaults, so it is cleared before this device registers its own.
  memcpy(&ndev->cnf, n->ipv6.devconf_dflt, sizeof(ndev->cnf));
  ndev->cnf.sysctl_header = nullptr;
  ndev->cnf.addr_gen_mode = ndev->cnf.stable_secret.initialized ? IN6_ADDR_GEN_MODE_STABLE_PRIVACY
                                                                 : ipv6_devconf_tmpl_dflt.addr_gen_mode;
  ndev->cnf.mtu6 = static_cast<s32>(dev->mtu);
  ndev->nd_parms = neigh_parms_alloc(dev, &nd_tbl);
  if (!ndev->nd_parms) {
    kfree(ndev);
    return ERR_PTR<inet6_dev>(-ENOMEM);
  }
  if (ndev->cnf.forwarding)
    dev_disable_lro(dev);
  dev_hold(dev);
  ndev->stats.ipv6 = static_cast<u64 *>(kcalloc(IPSTATS_MIB_MAX, sizeof(u64), GFP_KERNEL));
  ndev->stats.icmpv6 = static_cast<u32 *>(kcalloc(ICMP6_MIB_MAX, sizeof(u32), GFP_KERNEL));
  ndev->stats.icmpv6msg = static_cast<u32 *>(kcalloc(ICMP6MSG_MIB_MAX, sizeof(u32), GFP_KERNEL));
  if (!ndev->stats.ipv6 || !ndev->stats.icmpv6 || !ndev->stats.icmpv6msg || snmp6_register_dev(ndev) < 0) {
    // No reference count has been set yet, so the pieces are released by hand and the record is
    // freed directly. After atomic_set below, a failure has to go through in6_dev_put instead.
    free_stats(ndev);
    neigh_parms_release(&nd_tbl, ndev->nd_parms);
    dev_put(dev);
    kfree(ndev);
    return ERR_PTR<inet6_dev>(-ENOMEM);
  }
  atomic_set(&ndev->refcnt, 1);
  // Devices without neighbour resolution can't probe for duplicates, so detection is turned off
  // for them whatever the defaults say.
  if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
    ndev->cnf.accept_dad = -1;
  INIT_LIST_HEAD(&ndev->tempaddr_list);
  ndev->desync_factor = 0xFFFFFFFF;
  if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
      dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
    ndev->cnf.use_tempaddr = -1;
  } else {
    ipv6_regen_rndid(ndev);
  }
  if (netif_running(dev) && addrconf_link_ready(dev))
    ndev->if_flags |= IF_READY;
  ipv6_mc_init_dev(ndev);
  ndev->tstamp = jiffies;
  int err = addrconf_sysctl_register(ndev);
  if (err) {
    ipv6_mc_destroy_dev(ndev);
    snmp6_unregister_dev(ndev);
    neigh_parms_release(&nd_tbl, ndev->nd_parms);
    // Marked dead before the reference set to 1 above is dropped, so that the record is seen as
    // finished when it is destroyed.
    ndev->dead = 1;
    in6_dev_put(ndev);
    return ERR_PTR<inet6_dev>(err);
  }
  // The joins below are given only the device, so the record has to be reachable from it before
  // them.
  rcu_assign_pointer(dev->ip6_ptr, ndev);
  (void)ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
  (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
  if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
    (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
  return ndev;
}

}  // namespace

// Returns the device's record, making it if there is none. Failure is reported as null, unlike
// ipv6_add_dev and addrconf_add_dev, which return an ERR_PTR, so callers must not mix up the two
// tests. On a device that is up, multicast is started as well.
inet6_dev *ipv6_find_idev(net_device *dev) {
  ASSERT_RTNL();
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev) {
    idev = ipv6_add_dev(dev);
    if (IS_ERR(idev))
      return nullptr;
  }
  if (dev->flags & IFF_UP)
    ipv6_mc_up(idev);
  return idev;
}

// The multicast route ff00::/8 on the device, in the local table: without
// it a packet to a group finds no route and is dropped on input.
void addrconf_add_mroute(net_device *dev) {
  fib6_config cfg = {};
  cfg.fc_table = RT6_TABLE_LOCAL;
  cfg.fc_metric = 256;
  cfg.fc_ifindex = dev->ifindex;
  cfg.fc_dst_len = 8;
  cfg.fc_flags = RTF_UP;
  cfg.fc_type = RTN_UNICAST;
  cfg.fc_nlinfo.nl_net = dev_net(dev);
  cfg.fc_dst.s6_addr[0] = 0xff;
  (void)ip6_route_add(&cfg, nullptr);
}

inet6_dev *addrconf_add_dev(net_device *dev) {
  ASSERT_RTNL();
  inet6_dev *idev = ipv6_find_idev(dev);
  if (!idev)
    return ERR_PTR<inet6_dev>(-ENOBUFS);
  if (idev->cnf.disable_ipv6)
    return ERR_PTR<inet6_dev>(-EACCES);
  if (!(dev->flags & IFF_LOOPBACK))
    addrconf_add_mroute(dev);
  return idev;
}

// ---- The link-local address ----------------------------------------------------------------------


namespace {

// Adds a permanent /64 link-scope address, then its prefix route, then starts duplicate detection.
// The reference from ipv6_add_addr is held across all three steps and dropped at the end. If the
// address exists already, nothing is done.
void addrconf_add_linklocal(inet6_dev *idev, const in6_addr *addr, u32 flags) {
  inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, nullptr, 64, IFA_LINK, flags | IFA_F_PERMANENT, INFINITY_LIFE_TIME,
                                    INFINITY_LIFE_TIME);
  if (IS_ERR(ifp))
    return;
  addrconf_prefix_route(&ifp->addr, static_cast<int>(ifp->prefix_len), idev->dev, 0, 0);
  addrconf_dad_start(ifp);
  in6_ifa_put(ifp);
}

void addrconf_addr_gen(inet6_dev *idev) {
  net_device *dev = idev->dev;
  // A bonding slave speaks through its master.
  if (dev->flags & IFF_SLAVE)
    return;
  // Starts as fe80:: with the remaining bytes zero; the generators below supply the interface
  // identifier in the lower eight.
  in6_addr addr = {{{0xfe, 0x80}}};
  switch (idev->cnf.addr_gen_mode) {
    case IN6_ADDR_GEN_MODE_RANDOM:
      // The random mode makes a secret once and keeps it in the device's configuration, then
      // continues as the stable mode does. Later ups therefore generate from the same secret.
      if (!idev->cnf.stable_secret.initialized) {
        get_random_bytes(&idev->cnf.stable_secret.secret, sizeof(in6_addr));
        idev->cnf.stable_secret.initialized = true;
      }
      [[fallthrough]];
    case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
      if (!ipv6_generate_stable_address(&addr, 0, idev))
        addrconf_add_linklocal(idev, &addr, IFA_F_STABLE_PRIVACY);
      break;
    case IN6_ADDR_GEN_MODE_EUI64:
      if (ipv6_generate_eui64(addr.in6_u.u6_addr8 + 8, dev) == 0)
        addrconf_add_linklocal(idev, &addr, 0);
      break;
    default:
      // No link-local address in mode none.
      break;
  }
}

// ::1 on the loopback device: permanent and never on probation.
void init_loopback(net_device *dev) {
  inet6_dev *idev = ipv6_find_idev(dev);
  if (!idev) {
    pr_debug("%s: add_dev failed\n", "init_loopback");
    return;
  }
  const in6_addr lo = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  inet6_ifaddr *ifp = ipv6_add_addr(idev, &lo, nullptr, 128, IFA_HOST, IFA_F_PERMANENT | IFA_F_NODAD,
                                    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  if (IS_ERR(ifp))
    return;
  // No probe will run for this address, so it is moved past detection by hand. The announcement
  // that follows is what puts its host route into the tree.
  ifp->state = INET6_IFADDR_STATE_POSTDAD;
  ipv6_ifa_notify(RTM_NEWADDR, ifp);
  in6_ifa_put(ifp);
}

}  // namespace

void addrconf_dev_config(net_device *dev) {
  ASSERT_RTNL();
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_ARCNET:
    case ARPHRD_INFINIBAND:
    case ARPHRD_IEEE1394:
    case ARPHRD_TUNNEL6:
    case ARPHRD_6LOWPAN:
    case ARPHRD_IP6GRE:
    case ARPHRD_IPGRE:
    case ARPHRD_TUNNEL:
    case ARPHRD_NONE:
      break;
    default: {
      // Not autoconfigured; MLD may still run on it.
      inet6_dev *idev = __in6_dev_get(dev);
      if (idev && (dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST))
        ipv6_mc_up(idev);
      return;
    }
  }
  inet6_dev *idev = addrconf_add_dev(dev);
  if (IS_ERR(idev))
    return;
  // A device of this type has no link-layer address to build an EUI-64 identifier from, so that
  // mode is replaced by the random one before the address is generated.
  if (dev->type == ARPHRD_NONE && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
    idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
  addrconf_addr_gen(idev);
}

// ---- Taking a device down -------------------------------------------------------------------------

namespace {

// An address that stays through a down (or was already deleted) gives up
// its host route and its groups.
void ifdown_drop_routes(inet6_dev *idev, inet6_ifaddr *ifa) {
  // Out of the tree; the next up replaces it (addrconf_permanent_addr).
  if (ifa->rt && ifa->rt->rt6i_node) {
    dst_hold(&ifa->rt->dst);
    (void)ip6_del_rt(ifa->rt);
  }
  if (idev->cnf.forwarding)
    addrconf_leave_anycast(ifa);
  addrconf_leave_solict(idev, &ifa->addr);
}

}  // namespace

// With how zero the device goes down but keeps its record, and perhaps its permanent addresses,
// for the next up. With how non-zero the record is detached and released too. RTNL must be held.
// Routes and neighbours of the device are flushed even when it has no record and the result is
// -ENODEV.
int addrconf_ifdown(net_device *dev, int how) {
  ASSERT_RTNL();
  net *n = dev_net(dev);
  rt6_ifdown(n, dev);
  neigh_ifdown(&nd_tbl, dev);
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -ENODEV;
  if (how) {
    // From here on ipv6_add_addr refuses the record with -ENODEV, and clearing the device's
    // pointer stops new lookups from finding it.
    idev->dead = 1;
    rcu_assign_pointer(dev->ip6_ptr, nullptr);
    snmp6_unregister_dev(idev);
  }
  bool keep = false;
  if (!how && !idev->cnf.disable_ipv6) {
    // The namespace-wide value decides unless it is zero. With -1 there and 1 on the device
    // nothing is kept; with 0 there and 1 on the device, permanent addresses are.
    int k = n->ipv6.devconf_all->keep_addr_on_down;
    if (!k)
      k = idev->cnf.keep_addr_on_down;
    keep = k > 0;
  }
  auto retained = [keep](const inet6_ifaddr *ifa) {
    return keep && (ifa->flags & IFA_F_PERMANENT) && !addr_is_local(&ifa->addr);
  };
  for (hlist_head &chain : inet6_addr_lst) {
    hlist_node *p = chain.first;
    while (p) {
      inet6_ifaddr *ifa = hlist_entry(p, inet6_ifaddr, addr_lst);
      // The next entry is read before this one can be unlinked, because hlist_del_init clears the
      // links. Retained addresses stay hashed during the down.
      p = p->next;
      if (ifa->idev != idev)
        continue;
      addrconf_del_dad_work(ifa);
      if (!retained(ifa)) {
        bh_guard guard;  // the hash chains
        hlist_del_init(&ifa->addr_lst);
      }
    }
  }
  // A pending timer owns a reference to the record. It is dropped only if the timer was really
  // stopped here.
  if (del_timer(&idev->rs_timer))
    in6_dev_put(idev);
  if (!how)
    idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);

  while (!list_empty(&idev->tempaddr_list)) {
    // Takes over the temporary list's reference to each address and the address's reference to the
    // public one it was made from. The addresses themselves stay on the device list and are dealt
    // with below.
    inet6_ifaddr *ifa = list_first_entry(&idev->tempaddr_list, inet6_ifaddr, tmp_list);
    list_del(&ifa->tmp_list);
    if (ifa->ifpub) {
      in6_ifa_put(ifa->ifpub);
      ifa->ifpub = nullptr;
    }
    in6_ifa_put(ifa);
  }

  LIST_HEAD(del_list);
  inet6_ifaddr *ifa, *tmp;
  list_for_each_entry_safe(ifa, tmp, &idev->addr_list, if_list) {
    addrconf_del_dad_work(ifa);
    if (retained(ifa)) {
      // Kept for the next up, where it is probed again.
      ifa->state = INET6_IFADDR_STATE_PREDAD;
      if (!(ifa->flags & IFA_F_NODAD))
        ifa->flags |= IFA_F_TENTATIVE;
      ifdown_drop_routes(idev, ifa);
      continue;
    }
    bool was_dead = ifa->state == INET6_IFADDR_STATE_DEAD;
    // Set before the final reference goes, because inet6_ifa_finish_destroy frees only dead
    // addresses.
    ifa->state = INET6_IFADDR_STATE_DEAD;
    {
      bh_guard guard;  // the device's lists
      list_move(&ifa->if_list, &del_list);
    }
    if (!was_dead) {
      ipv6_ifa_notify(RTM_DELADDR, ifa);
      (void)inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
    } else {
      ifdown_drop_routes(idev, ifa);
    }
  }
  while (!list_empty(&del_list)) {
    // The device list's reference moved along with the address to del_list and is dropped here,
    // after the walk over the device list has finished.
    ifa = list_first_entry(&del_list, inet6_ifaddr, if_list);
    list_del_init(&ifa->if_list);
    in6_ifa_put(ifa);
  }

  if (how) {
    ipv6_ac_destroy_dev(idev);
    ipv6_mc_destroy_dev(idev);
    idev->tstamp = jiffies;
    addrconf_sysctl_unregister(idev);
    neigh_parms_release(&nd_tbl, idev->nd_parms);
    neigh_ifdown(&nd_tbl, dev);
    // Drops the reference that ipv6_add_dev set for the device. The record may be freed here, so
    // it is not touched afterwards.
    in6_dev_put(idev);
  } else {
    ipv6_mc_down(idev);
    idev->tstamp = jiffies;
  }
  return 0;
}

// Carries out a change of the forwarding setting. cnf.forwarding must already hold the new value:
// it decides whether the all-routers groups and the subnet-router anycast addresses are joined or
// left.
void dev_forward_change(inet6_dev *idev) {
  net_device *dev = idev->dev;
  if (idev->cnf.forwarding)
    dev_disable_lro(dev);
  if (dev->flags & IFF_MULTICAST) {
    const in6_addr *groups[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
                                &in6addr_sitelocal_allrouters};
    for (const in6_addr *g : groups) {
      if (idev->cnf.forwarding)
        (void)ipv6_dev_mc_inc(dev, g);
      else
        (void)ipv6_dev_mc_dec(dev, g);
    }
  }
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    // A tentative address has not joined its anycast address yet; __ipv6_ifa_notify does that when
    // the address is announced, if forwarding is on by then.
    if (ifa->flags & IFA_F_TENTATIVE)
      continue;
    if (idev->cnf.forwarding)
      addrconf_join_anycast(ifa);
    else
      addrconf_leave_anycast(ifa);
  }
  inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

// ---- Device events --------------------------------------------------------------------------------

namespace {

// The steps of an up or a change event once the link is ready, and of an
// MTU raised back to carry IPv6.
void addrconf_link_up(net_device *dev, inet6_dev *idev, bool run_pending) {
  if (dev->type == ARPHRD_LOOPBACK)
    init_loopback(dev);
  else
    addrconf_dev_config(dev);
  // The configuration may have made the record.
  idev = __in6_dev_get(dev);
  if (!idev)
    return;
  if (run_pending)
    addrconf_dad_run(idev);
  // The recorded MTU may be out of date when the device comes up. If it says 1500 and the device
  // now has 9000, the routes are updated first and then the record.
  if (idev->cnf.mtu6 != static_cast<s32>(dev->mtu) && dev->mtu >= IPV6_MIN_MTU) {
    rt6_mtu_change(dev, dev->mtu);
    idev->cnf.mtu6 = static_cast<s32>(dev->mtu);
  }
  idev->tstamp = jiffies;
  inet6_ifinfo_notify(RTM_NEWLINK, idev);
  // Below the minimum MTU the device can't carry IPv6, so the state just set up is taken down
  // again. The loopback device of the namespace keeps its record; other devices lose theirs.
  if (dev->mtu < IPV6_MIN_MTU)
    addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
}

}  // namespace

// Turns device events into changes of IPv6 state. Only a failed registration or rename is returned
// as an error; the other events answer NOTIFY_DONE even if a step inside them failed.
int addrconf_notify_dev(unsigned long event, net_device *dev, void *ptr) {
  inet6_dev *idev = __in6_dev_get(dev);
  net *n = dev_net(dev);
  switch (event) {
    case NETDEV_REGISTER:
      // A device whose MTU is too small gets no record and no error. The record is made later,
      // when NETDEV_CHANGEMTU reports a sufficient MTU or the device comes up with one.
      if (!idev && dev->mtu >= IPV6_MIN_MTU) {
        idev = ipv6_add_dev(dev);
        if (IS_ERR(idev))
          return notifier_from_errno(PTR_ERR<int>(idev));
      }
      break;
    case NETDEV_CHANGEMTU:
      if (dev->mtu < IPV6_MIN_MTU) {
        addrconf_ifdown(dev, dev != n->loopback_dev);
        break;
      }
      if (idev) {
        rt6_mtu_change(dev, dev->mtu);
        idev->cnf.mtu6 = static_cast<s32>(dev->mtu);
        break;
      }
      // The MTU can carry IPv6 again: a record, and when the link is
      // ready, what an up would have done.
      idev = ipv6_find_idev(dev);
      if (!idev || !(idev->if_flags & IF_READY))
        break;
      addrconf_link_up(dev, idev, true);
      break;
    case NETDEV_UP:
    case NETDEV_CHANGE: {
      if (dev->flags & IFF_SLAVE)
        break;
      if (idev && idev->cnf.disable_ipv6)
        break;
      bool run_pending = false;
      if (event == NETDEV_UP) {
        // Runs before the link test, so kept addresses get their routes back on an up even while
        // the link is not ready. The remaining configuration then waits for a NETDEV_CHANGE.
        addrconf_permanent_addr(dev);
        if (!addrconf_link_ready(dev)) {
          pr_info("ADDRCONF(NETDEV_UP): %s: link is not ready\n", dev->name);
          break;
        }
        if (!idev && dev->mtu >= IPV6_MIN_MTU)
          idev = ipv6_add_dev(dev);
        if (!IS_ERR_OR_NULL(idev)) {
          idev->if_flags |= IF_READY;
          run_pending = true;
        }
      } else {
        if (!addrconf_link_ready(dev))
          break;
        if (idev) {
          // IF_READY tells a link that has just become ready from one that was configured before.
          // addrconf_ifdown clears it, so the full configuration runs again after a down.
          if (idev->if_flags & IF_READY) {
            // Already configured: only MLD starts again.
            ipv6_mc_up(idev);
            break;
          }
          idev->if_flags |= IF_READY;
        }
        pr_info("ADDRCONF(NETDEV_CHANGE): %s: link becomes ready\n", dev->name);
        run_pending = true;
      }
      addrconf_link_up(dev, IS_ERR_OR_NULL(idev) ? nullptr : idev, run_pending);
      break;
    }
    case NETDEV_DOWN:
      addrconf_ifdown(dev, 0);
      break;
    case NETDEV_UNREGISTER:
      addrconf_ifdown(dev, 1);
      break;
    case NETDEV_CHANGENAME:
      if (idev) {
        // The statistics and sysctl entries carry the device's name, so both are removed and made
        // again. If the second registration fails, the first is undone, leaving the device with
        // neither rather than one.
        snmp6_unregister_dev(idev);
        addrconf_sysctl_unregister(idev);
        int err = addrconf_sysctl_register(idev);
        if (err)
          return notifier_from_errno(err);
        err = snmp6_register_dev(idev);
        if (err) {
          addrconf_sysctl_unregister(idev);
          return notifier_from_errno(err);
        }
      }
      break;
    case NETDEV_PRE_TYPE_CHANGE:
      // The link-layer form of a multicast group depends on the device type. The groups are
      // unmapped while the old type still holds and mapped again after the change.
      if (idev)
        ipv6_mc_unmap(idev);
      break;
    case NETDEV_POST_TYPE_CHANGE:
      if (idev)
        ipv6_mc_remap(idev);
      break;
    case NETDEV_CHANGEUPPER: {
      // A layer-3 master takes its lower devices' IPv6 state down; no such
      // device type exists here.
      (void)ptr;
      break;
    }
    default:
      break;
  }
  return NOTIFY_DONE;
}

namespace {

int addrconf_notify(notifier_block *, unsigned long event, void *ptr) {
  return addrconf_notify_dev(event, netdev_notifier_info_to_dev(ptr), ptr);
}

notifier_block ipv6_dev_notf = {addrconf_notify, nullptr, 0};

pernet_operations addrconf_ops = {
    .list = {}, .init = addrconf_init_net, .exit = addrconf_exit_net, .exit_batch = nullptr, .id = nullptr,
    .size = 0};

}  // namespace

// ---- Start-up --------------------------------------------------------------------------------------

int addrconf_init() {
  int err = ipv6_addr_label_init();
  if (err < 0) {
    pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
    return err;
  }
  err = register_pernet_subsys(&addrconf_ops);
  if (err < 0)
    goto out_addrlabel;
  addrconf_wq = create_singlethread_workqueue("ipv6_addrconf");
  if (!addrconf_wq) {
    err = -ENOMEM;
    goto out_nowq;
  }
  {
    // The loopback record is made before device events are accepted. ipv6_add_dev requires RTNL,
    // which is released again before the error check because the undo path takes it itself.
    rtnl_lock();
    inet6_dev *idev = ipv6_add_dev(init_net.loopback_dev);
    rtnl_unlock();
    if (IS_ERR(idev)) {
      err = PTR_ERR<int>(idev);
      goto out_wq;
    }
  }
  ip6_route_init_special_entries();
  for (hlist_head &h : inet6_addr_lst)
    INIT_HLIST_HEAD(&h);
  INIT_DELAYED_WORK(&addr_chk_work, addrconf_verify_work);
  // Events can reach addrconf_notify from here on, so the hash heads, the work item and the
  // workqueue have to be ready before this call.
  err = register_netdevice_notifier(&ipv6_dev_notf);
  if (err)
    goto out_lo;
  addrconf_verify();
  err = addrconf_rtnl_init();
  if (err)
    goto out_notifier;
  return 0;

// The labels undo the steps in reverse order, and each falls through to the next, so a failure
// jumps to the label for the last step that succeeded.
out_notifier:
  unregister_netdevice_notifier(&ipv6_dev_notf);
out_lo:
  rtnl_lock();
  addrconf_ifdown(init_net.loopback_dev, 1);
  rtnl_unlock();
out_wq:
  destroy_workqueue(addrconf_wq);
  addrconf_wq = nullptr;
out_nowq:
  unregister_pernet_subsys(&addrconf_ops);
out_addrlabel:
  ipv6_addr_label_cleanup();
  return err;
}

void addrconf_cleanup() {
  // Goes first, so that no device event can create a record again while the existing ones are
  // being taken down.
  unregister_netdevice_notifier(&ipv6_dev_notf);
  unregister_pernet_subsys(&addrconf_ops);
  ipv6_addr_label_cleanup();
  rtnl_lock();
  addrconf_rtnl_exit();
  net_device *dev;
  for_each_netdev(&init_net, dev) {
    // The loopback device is left for last, after the other devices have given up their addresses
    // and routes.
    if (dev != init_net.loopback_dev && __in6_dev_get(dev))
      addrconf_ifdown(dev, 1);
  }
  addrconf_ifdown(init_net.loopback_dev, 1);
  // Each addrconf_ifdown above unhashed the addresses of its device, so an entry still here
  // belongs to a record that was not taken down.
  for (int i = 0; i < IN6_ADDR_HSIZE; i++)
    WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
  addrconf_verify_stop();
  rtnl_unlock();
  destroy_workqueue(addrconf_wq);
  addrconf_wq = nullptr;
}

}  // namespace zavik
