// IPv6 addresses on a device of the test's own, over a prefix route put
// straight into the main table: what deleting a permanent address does to
// the route of its prefix (kept under another permanent address, aged to
// the last learnt address's valid lifetime, kept under an infinite one,
// deleted when none remains, untouched by a learnt address going),
// "disable_policy" reaching an address's host route, and a permanent
// global address kept over a down while the link-local one goes.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <zavik/err.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>

#include "test_netdev.h"

namespace zavik {

namespace {

constexpr u8 TEST_PROTO = 202;  // marks the test's routes for removal

in6_addr addr6(u16 a0, u16 a1, u16 a2, u16 a7) {
  in6_addr a = {};
  const u16 w[8] = {a0, a1, a2, 0, 0, 0, 0, a7};
  for (int i = 0; i < 8; i++) {
    a.s6_addr[2 * i] = static_cast<u8>(w[i] >> 8);
    a.s6_addr[2 * i + 1] = static_cast<u8>(w[i]);
  }
  return a;
}

bool start_routing() {
  if (net_fib6(&init_net)->fib6_started)
    return true;
  if (!ip6_dst_cachep)
    ip6_dst_cachep = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
  if (!ip6_dst_cachep || ip6_route_net_init(&init_net))
    return false;
  ip6_route_init_special_entries();
  if (fib6_init())
    return false;
  return net_fib6(&init_net)->fib6_started || !fib6_net_init(&init_net);
}

// The on-link route of a prefix, as address configuration adds it.
int add_prefix_route(net_device *dev, const in6_addr &pfx, int plen) {
  rt6_info *rt = ip6_dst_alloc(&init_net, dev, 0);
  if (!rt)
    return -ENOMEM;
  rt->rt6i_dst.addr = pfx;
  rt->rt6i_dst.plen = static_cast<u8>(plen);
  rt->rt6i_flags = RTF_UP | RTF_ADDRCONF;
  rt->rt6i_metric = 256;
  rt->rt6i_idev = in6_dev_get(dev);
  rt->rt6i_table = net_fib6(&init_net)->fib6_main_tbl;
  rt->rt6i_protocol = TEST_PROTO;
  rt->dst.input = dst_discard;
  rt->dst.output = dst_discard_out;
  nl_info6 info = {};
  info.nl_net = &init_net;
  return __ip6_ins_rt(rt, &info, nullptr, nullptr);
}

void remove_routes() {
  fib6_clean_all(&init_net, [](rt6_info *rt, void *) { return rt->rt6i_protocol == TEST_PROTO ? -1 : 0; },
                 nullptr);
  synchronize_rcu();
}

// The state of the prefix route: 0 gone, 1 there without an expiry, 2
// there with one (its time in *expires).
int route_state(net_device *dev, const in6_addr &pfx, unsigned long *expires = nullptr) {
  rt6_info *rt = addrconf_get_prefix_route(&pfx, 64, dev, 0, RTF_GATEWAY | RTF_DEFAULT);
  if (!rt)
    return 0;
  int state = (rt->rt6i_flags & RTF_EXPIRES) ? 2 : 1;
  if (expires)
    *expires = rt->dst.expires;
  ip6_rt_put(rt);
  return state;
}

inet6_ifaddr *add(inet6_dev *idev, const in6_addr &a, u32 flags, u32 valid) {
  inet6_ifaddr *ifp = ipv6_add_addr(idev, &a, nullptr, 64, 0, flags | IFA_F_NODAD, valid, valid);
  if (IS_ERR(ifp))
    return nullptr;
  in6_ifa_put(ifp);
  return ifp;
}

void del(inet6_ifaddr *ifp) {
  in6_ifa_hold(ifp);
  ipv6_del_addr(ifp);
}

}  // namespace

ZAVIK_SELFTEST(ipv6_addr_prefix_route, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = test_netdev::add("v6a0");
  SELFTEST_CHECK(dev);
  rtnl_lock();
  int result = [&]() -> int {
    inet6_dev *idev = __in6_dev_get(dev);
    SELFTEST_CHECK(idev);
    const in6_addr pfx = addr6(0x2001, 0xdb8, 9, 0);
    SELFTEST_CHECK_EQ(add_prefix_route(dev, pfx, 64), 0);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 1);

    // Another permanent address of the prefix keeps the route as it is.
    inet6_ifaddr *p1 = add(idev, addr6(0x2001, 0xdb8, 9, 1), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    inet6_ifaddr *p2 = add(idev, addr6(0x2001, 0xdb8, 9, 2), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    SELFTEST_CHECK(p1 && p2);
    del(p1);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 1);

    // A learnt address going leaves the route alone.
    inet6_ifaddr *l1 = add(idev, addr6(0x2001, 0xdb8, 9, 3), 0, 600);
    SELFTEST_CHECK(l1);
    del(l1);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 1);

    // Only learnt addresses remain: the route expires with the last of
    // them (the one of the longer valid lifetime).
    inet6_ifaddr *l2 = add(idev, addr6(0x2001, 0xdb8, 9, 4), 0, 600);
    inet6_ifaddr *l3 = add(idev, addr6(0x2001, 0xdb8, 9, 5), 0, 900);
    SELFTEST_CHECK(l2 && l3);
    unsigned long stamp = l3->tstamp;
    del(p2);
    unsigned long expires = 0;
    SELFTEST_CHECK_EQ(route_state(dev, pfx, &expires), 2);
    SELFTEST_CHECK_EQ(expires, stamp + 900 * HZ);
    del(l2);
    del(l3);

    // An address of the prefix on another length does not count: with
    // none left of length 64 the route goes.
    remove_routes();
    SELFTEST_CHECK_EQ(add_prefix_route(dev, pfx, 64), 0);
    inet6_ifaddr *p3 = add(idev, addr6(0x2001, 0xdb8, 9, 6), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    const in6_addr a48 = addr6(0x2001, 0xdb8, 9, 7);
    inet6_ifaddr *other = ipv6_add_addr(idev, &a48, nullptr, 48, 0, IFA_F_NODAD, 600, 600);
    SELFTEST_CHECK(p3 && !IS_ERR(other));
    in6_ifa_put(other);
    del(p3);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 0);
    del(other);

    // A remaining learnt address that never runs out keeps the route
    // without an expiry.
    SELFTEST_CHECK_EQ(add_prefix_route(dev, pfx, 64), 0);
    inet6_ifaddr *p4 = add(idev, addr6(0x2001, 0xdb8, 9, 8), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    inet6_ifaddr *l4 = add(idev, addr6(0x2001, 0xdb8, 9, 9), 0, INFINITY_LIFE_TIME);
    SELFTEST_CHECK(p4 && l4);
    del(p4);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 1);
    del(l4);

    // No-prefix-route addresses leave routes to others.
    inet6_ifaddr *p5 = add(idev, addr6(0x2001, 0xdb8, 9, 10), IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE,
                           INFINITY_LIFE_TIME);
    SELFTEST_CHECK(p5);
    del(p5);
    SELFTEST_CHECK_EQ(route_state(dev, pfx), 1);
    return 0;
  }();
  rtnl_unlock();
  remove_routes();
  test_netdev::remove(dev);
  return result;
}

ZAVIK_SELFTEST(ipv6_addr_disable_policy, selftest_stage::late) {
  SELFTEST_CHECK(start_routing());
  net_device *dev = test_netdev::add("v6a2");
  SELFTEST_CHECK(dev);
  rtnl_lock();
  int result = [&]() -> int {
    inet6_dev *idev = __in6_dev_get(dev);
    SELFTEST_CHECK(idev);
    inet6_ifaddr *ifp = add(idev, addr6(0x2001, 0xdb8, 11, 1), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    SELFTEST_CHECK(ifp);
    // The address's host route, as route housekeeping would give it one.
    if (!ifp->rt)
      ifp->rt = ip6_dst_alloc(&init_net, dev, DST_NOCOUNT);
    SELFTEST_CHECK(ifp->rt);
    addrconf_disable_policy_idev(idev, 1);
    SELFTEST_CHECK(ifp->rt->dst.flags & DST_NOPOLICY);
    addrconf_disable_policy_idev(idev, 0);
    SELFTEST_CHECK(!(ifp->rt->dst.flags & DST_NOPOLICY));
    del(ifp);
    return 0;
  }();
  rtnl_unlock();
  test_netdev::remove(dev);
  return result;
}

ZAVIK_SELFTEST(ipv6_addr_keep_on_down, selftest_stage::late) {
  net_device *dev = test_netdev::add("v6a1");
  SELFTEST_CHECK(dev);
  rtnl_lock();
  int result = [&]() -> int {
    inet6_dev *idev = __in6_dev_get(dev);
    SELFTEST_CHECK(idev);
    idev->cnf.keep_addr_on_down = 1;
    SELFTEST_CHECK_EQ(dev_open(dev), 0);
    inet6_ifaddr *global = add(idev, addr6(0x2001, 0xdb8, 10, 1), IFA_F_PERMANENT, INFINITY_LIFE_TIME);
    inet6_ifaddr *learnt = add(idev, addr6(0x2001, 0xdb8, 10, 2), 0, 600);
    SELFTEST_CHECK(global && learnt);
    SELFTEST_CHECK_EQ(ipv6_count_addresses(idev), 3);  // with the link-local one
    const in6_addr g = global->addr;
    SELFTEST_CHECK(ipv6_chk_addr(&init_net, &g, dev, 1));

    // The permanent global address stays, to be probed again; the learnt
    // and link-local ones go.
    dev_close(dev);
    SELFTEST_CHECK_EQ(ipv6_count_addresses(idev), 1);
    SELFTEST_CHECK(list_first_entry(&idev->addr_list, inet6_ifaddr, if_list) == global);
    SELFTEST_CHECK_EQ(global->state, INET6_IFADDR_STATE_PREDAD);
    SELFTEST_CHECK_EQ(global->flags & (IFA_F_TENTATIVE | IFA_F_PERMANENT), IFA_F_PERMANENT);
    SELFTEST_CHECK(ipv6_chk_addr(&init_net, &g, dev, 1));
    in6_addr ll;
    SELFTEST_CHECK_EQ(ipv6_get_lladdr(dev, &ll, 0), -EADDRNOTAVAIL);

    // Up again: the link-local address is back, after the global one.
    SELFTEST_CHECK_EQ(dev_open(dev), 0);
    SELFTEST_CHECK_EQ(ipv6_count_addresses(idev), 2);
    SELFTEST_CHECK_EQ(ipv6_get_lladdr(dev, &ll, 0), 0);
    SELFTEST_CHECK(list_first_entry(&idev->addr_list, inet6_ifaddr, if_list) == global);
    dev_close(dev);
    return 0;
  }();
  rtnl_unlock();
  test_netdev::remove(dev);
  return result;
}

}  // namespace zavik
