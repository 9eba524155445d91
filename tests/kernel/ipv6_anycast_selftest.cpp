// IPv6 anycast on devices of the test's own, through kernel sockets: the
// refusals of a join (a unicast or multicast address, off the device's
// prefixes or without a route on a host, no such device), two sockets
// sharing one record with users 2 and its /proc/net/anycast6 line, leaves
// that are not joined, the record and its route going with the last user,
// a router taking what a host refuses, a link-local anycast address found
// only on its own device, and the records of a device going with it.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/ip6_anycast.h>
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/inetdevice.h>
#include <zavik/kernel.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "pseudo_read.h"
#include "test_netdev.h"

namespace zavik {

namespace {

in6_addr addr6(u16 a0, u16 a1, u16 a2, u16 a7) {
  in6_addr a = {};
  const u16 w[8] = {a0, a1, a2, 0, 0, 0, 0, a7};
  for (int i = 0; i < 8; i++) {
    a.s6_addr[2 * i] = static_cast<u8>(w[i] >> 8);
    a.s6_addr[2 * i + 1] = static_cast<u8>(w[i]);
  }
  return a;
}

int users_of(inet6_dev *idev, const in6_addr &a, int *records = nullptr) {
  int users = 0, n = 0;
  for (ifacaddr6 *aca = ipv6_ac_first(idev); aca; aca = aca->aca_next) {
    n++;
    if (ipv6_addr_equal(&aca->aca_addr, &a))
      users = aca->aca_users;
  }
  if (records)
    *records = n;
  return users;
}

char proc_text[1024];

}  // namespace

ZAVIK_SELFTEST(ipv6_anycast_sockets, selftest_stage::late) {
  net_device *dev = test_netdev::add("v6ac0");
  net_device *dev2 = test_netdev::add("v6ac1");
  SELFTEST_CHECK(dev && dev2);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK(idev && __in6_dev_get(dev2));
  socket *a = nullptr, *b = nullptr;
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &a), 0);
  SELFTEST_CHECK_EQ(sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &b), 0);
  const in6_addr unicast = addr6(0x2001, 0xdb8, 1, 1), any = addr6(0x2001, 0xdb8, 1, 0x99),
                 off = addr6(0x2001, 0xdb8, 2, 5), unrouted = addr6(0x2001, 0xdb8, 0x77, 1),
                 group = addr6(0xff02, 0, 0, 1), ll = addr6(0xfe80, 0, 0, 0xabcd);

  rtnl_lock();
  inet6_ifaddr *ifp = ipv6_add_addr(idev, &unicast, nullptr, 64, 0, IFA_F_PERMANENT | IFA_F_NODAD,
                                    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  SELFTEST_CHECK(!IS_ERR(ifp));
  in6_ifa_put(ifp);

  // A host refuses these.
  struct {
    const in6_addr *addr;
    int ifindex;
    int err;
  } refused[] = {
      {&unicast, dev->ifindex, -EINVAL},  // already the host's own unicast address
      {&group, dev->ifindex, -EINVAL},
      {&off, dev->ifindex, -EADDRNOTAVAIL},  // outside the device's prefixes
      {&unrouted, 0, -EADDRNOTAVAIL},  // no route and no device named
      {&any, 9999, -ENODEV},
  };
  for (auto &r : refused)
    SELFTEST_CHECK_EQ(ipv6_sock_ac_join(a->sk, r.ifindex, r.addr), r.err);
  SELFTEST_CHECK(!ipv6_ac_first(idev));

  // Two sockets, one record.
  SELFTEST_CHECK_EQ(ipv6_sock_ac_join(a->sk, dev->ifindex, &any), 0);
  SELFTEST_CHECK_EQ(ipv6_sock_ac_join(b->sk, dev->ifindex, &any), 0);
  int records = 0;
  SELFTEST_CHECK_EQ(users_of(idev, any, &records), 2);
  SELFTEST_CHECK_EQ(records, 1);
  ifacaddr6 *aca = ipv6_ac_first(idev);
  SELFTEST_CHECK(aca && aca->aca_rt && (aca->aca_rt->rt6i_flags & RTF_ANYCAST) && aca->aca_rt->rt6i_node);
  rt6_info *rt = aca ? aca->aca_rt : nullptr;
  if (rt)
    dst_hold(&rt->dst);
  SELFTEST_CHECK(ipv6_chk_acast_addr(&init_net, dev, &any));
  SELFTEST_CHECK(ipv6_chk_acast_addr(&init_net, nullptr, &any));
  SELFTEST_CHECK(!ipv6_chk_acast_addr(&init_net, dev2, &any));
  SELFTEST_CHECK(!ipv6_chk_acast_addr(&init_net, nullptr, &off));
  rtnl_unlock();

  char want[96];
  snprintf(want, sizeof(want), "%-4d %-15s %s %5d\n", dev->ifindex, "v6ac0", "20010db8000100000000000000000099", 2);
  SELFTEST_CHECK(read_pseudo("proc", "1/net/anycast6", proc_text, sizeof(proc_text)) > 0);
  SELFTEST_CHECK(strstr(proc_text, want) != nullptr);

  rtnl_lock();
  // Leaves: the first user goes, then nothing of a's is left to leave.
  SELFTEST_CHECK_EQ(ipv6_sock_ac_drop(a->sk, 0, &any), 0);
  SELFTEST_CHECK_EQ(users_of(idev, any), 1);
  SELFTEST_CHECK_EQ(ipv6_sock_ac_drop(a->sk, 0, &any), -ENOENT);
  SELFTEST_CHECK_EQ(ipv6_sock_ac_drop(a->sk, dev->ifindex, &off), -ENOENT);
  rtnl_unlock();
  // The last user closes: the record and its route go.
  sock_release(b);
  SELFTEST_CHECK(!ipv6_chk_acast_addr(&init_net, nullptr, &any));
  SELFTEST_CHECK(!ipv6_ac_first(idev));
  SELFTEST_CHECK(rt && !rt->rt6i_node);
  if (rt)
    ip6_rt_put(rt);

  // A router takes an address off its prefixes, and a link-local one.
  rtnl_lock();
  idev->cnf.forwarding = 1;
  SELFTEST_CHECK_EQ(ipv6_sock_ac_join(a->sk, dev->ifindex, &off), 0);
  SELFTEST_CHECK_EQ(ipv6_sock_ac_join(a->sk, dev->ifindex, &ll), 0);
  idev->cnf.forwarding = 0;
  SELFTEST_CHECK(ipv6_chk_acast_addr_src(&init_net, dev, &ll));
  SELFTEST_CHECK(!ipv6_chk_acast_addr_src(&init_net, dev2, &ll));
  SELFTEST_CHECK(ipv6_chk_acast_addr_src(&init_net, dev2, &off));
  // A record address configuration made stays until the device goes.
  SELFTEST_CHECK_EQ(__ipv6_dev_ac_inc(idev, &any), 0);
  SELFTEST_CHECK_EQ(__ipv6_dev_ac_dec(idev, &unrouted), -ENOENT);
  rtnl_unlock();
  sock_release(a);
  SELFTEST_CHECK(!ipv6_chk_acast_addr(&init_net, nullptr, &off));
  SELFTEST_CHECK_EQ(users_of(idev, any, &records), 1);
  SELFTEST_CHECK_EQ(records, 1);

  // Unregistering ends only once the record gave its references back.
  test_netdev::remove(dev);
  test_netdev::remove(dev2);
  SELFTEST_CHECK(!ipv6_chk_acast_addr(&init_net, nullptr, &any));
  return 0;
}

}  // namespace zavik
