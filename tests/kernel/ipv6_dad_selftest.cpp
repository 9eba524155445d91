// Duplicate address detection on Ethernet devices of the tests' own, timed
// by the board's clock: the link-local address leaves probation one
// retransmission time after a random delay below "router_solicitation_delay"
// and a socket can then bind to it; no probes, three probes and DAD switched
// off; a duplicate failing a permanent address, disabling IPv6 under
// "accept_dad" 2, and replacing a stable-privacy address with the next one
// of its prefix.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/net.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/timer.h>
#include "test_netdev.h"

namespace zavik {

namespace {

constexpr long TICKS = HZ;  // ticks per second, signed for the bounds below
// The polling below sees a change up to one sleep (10 ms) late, and each
// run of a work item or timer may come a tick or two after its time.
constexpr long SLACK = 25;
const u8 mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// fe80::/64 with the MAC's EUI-64 identifier.
const in6_addr linklocal = {{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}}};

// A registered device whose settings set() adjusts before it comes up.
template <typename Set>
net_device *add_dev(const char *name, u8 last, Set set) {
  net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, test_netdev::setup, 1, 1);
  if (!dev)
    return nullptr;
  memcpy(dev->dev_addr, mac, sizeof(mac));
  memcpy(dev->perm_addr, mac, sizeof(mac));
  dev->dev_addr[5] = dev->perm_addr[5] = last;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  set(__in6_dev_get(dev));
  return dev;
}

int open_dev(net_device *dev) {
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  return err;
}

// The device's link-local address (or, with want, the one equal to it).
inet6_ifaddr *linklocal_of(net_device *dev, const in6_addr *want = nullptr) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return nullptr;
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ifa->scope == IPV6_ADDR_LINKLOCAL && (!want || ipv6_addr_equal(&ifa->addr, want)))
      return ifa;
  }
  return nullptr;
}

size_t addresses_of(net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  size_t n = 0;
  const list_head *p;
  if (idev)
    list_for_each(p, &idev->addr_list) n++;
  return n;
}

// Ticks from start until pred holds (checked every tick), or -1 after ten
// seconds of board time.
template <typename Pred>
long ticks_until(unsigned long start, Pred pred) {
  while (!pred()) {
    if (time_after(jiffies, start + 10 * HZ))
      return -1;
    msleep(10);
  }
  return static_cast<long>(jiffies - start);
}

bool usable(net_device *dev) {
  const inet6_ifaddr *ifa = linklocal_of(dev);
  return ifa && !(ifa->flags & IFA_F_TENTATIVE);
}

// A datagram socket bound to addr on dev: 0 or the bind's error.
int bind_to(net_device *dev, const in6_addr *addr) {
  socket *sock;
  int err = sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, 0, &sock);
  if (err)
    return err;
  sockaddr_in6 sa = {};
  sa.sin6_family = AF_INET6;
  memcpy(sa.sin6_addr, addr, 16);
  sa.sin6_scope_id = static_cast<u32>(dev->ifindex);
  err = kernel_bind(sock, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
  sock_release(sock);
  return err;
}

// An on-link autoconfiguration prefix 2001:db8:THIRD::/64, valid for
// two hours, preferred for one.
prefix_info autoconf_prefix(u8 third) {
  prefix_info pi = {};
  pi.type = 3;
  pi.length = 4;
  pi.prefix_len = 64;
  pi.flags = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
  pi.valid = cpu_to_be32(7200);
  pi.prefered = cpu_to_be32(3600);
  pi.prefix.in6_u.u6_addr8[0] = 0x20;
  pi.prefix.in6_u.u6_addr8[1] = 0x01;
  pi.prefix.in6_u.u6_addr8[2] = 0x0d;
  pi.prefix.in6_u.u6_addr8[3] = 0xb8;
  pi.prefix.in6_u.u6_addr8[5] = third;
  return pi;
}

}  // namespace

ZAVIK_SELFTEST(ipv6_dad_linklocal, selftest_stage::late) {
  net_device *dev = add_dev("v6a0", 0x55, [](inet6_dev *) {});
  SELFTEST_CHECK(dev);
  unsigned long start = jiffies;
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  const inet6_ifaddr *ll = linklocal_of(dev, &linklocal);
  SELFTEST_CHECK(ll);
  // On probation: not the host's yet, so nothing binds to it.
  SELFTEST_CHECK(ll->flags & IFA_F_TENTATIVE);
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &linklocal, dev, 1), 0);
  SELFTEST_CHECK_EQ(bind_to(dev, &linklocal), -EADDRNOTAVAIL);
  // Probes carry a nonce ("enhanced_dad" is on by default): six random
  // bytes, never all zero, at the start of its slot.
  SELFTEST_CHECK(ticks_until(start, [ll] { return ll->state == INET6_IFADDR_STATE_DAD; }) >= 0);
  u8 nonce[8];
  memcpy(nonce, &ll->dad_nonce, 8);
  SELFTEST_CHECK(ll->dad_nonce != 0);
  SELFTEST_CHECK(nonce[6] == 0 && nonce[7] == 0);
  // One probe a second after a delay below "router_solicitation_delay".
  long t = ticks_until(start, [dev] { return usable(dev); });
  SELFTEST_CHECK(t >= TICKS);
  SELFTEST_CHECK(t <= 2 * TICKS + SLACK);
  SELFTEST_CHECK_EQ(ll->state, INET6_IFADDR_STATE_POSTDAD);
  SELFTEST_CHECK_EQ(ll->flags & (IFA_F_PERMANENT | IFA_F_DADFAILED), IFA_F_PERMANENT);
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &linklocal, dev, 1), 1);
  SELFTEST_CHECK_EQ(bind_to(dev, &linklocal), 0);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_dad_transmits, selftest_stage::late) {
  struct dad_case {
    const char *name;
    int dad_transmits, accept_dad;
    long min, max;  // ticks from the up until the address is usable
  };
  const dad_case cases[] = {
      {"v6t0", 0, 1, 0, TICKS + SLACK},  // only the random delay
      {"v6t3", 3, 1, 3 * TICKS, 4 * TICKS + SLACK},  // three probes a second apart
      {"v6t9", 1, 0, 0, SLACK},  // DAD skipped: the first run completes
  };
  net_device *devs[3];
  ipv6_devconf *all = init_net.ipv6.devconf_all;
  int saved_all = all->accept_dad, saved_enhanced = all->enhanced_dad;
  all->accept_dad = 0;
  all->enhanced_dad = 0;
  for (size_t i = 0; i < 3; i++) {
    const dad_case &c = cases[i];
    devs[i] = add_dev(c.name, static_cast<u8>(0x60 + i), [&c](inet6_dev *idev) {
      idev->cnf.dad_transmits = c.dad_transmits;
      idev->cnf.accept_dad = c.accept_dad;
      idev->cnf.enhanced_dad = 0;
    });
    SELFTEST_CHECK(devs[i]);
  }
  unsigned long start = jiffies;
  for (net_device *dev : devs)
    SELFTEST_CHECK_EQ(open_dev(dev), 0);
  long t[3] = {-1, -1, -1};
  long end = ticks_until(start, [&] {
    for (size_t i = 0; i < 3; i++) {
      if (t[i] < 0 && usable(devs[i]))
        t[i] = static_cast<long>(jiffies - start);
    }
    return t[0] >= 0 && t[1] >= 0 && t[2] >= 0;
  });
  all->accept_dad = saved_all;
  all->enhanced_dad = saved_enhanced;
  SELFTEST_CHECK(end >= 0);
  // Without "enhanced_dad" (device and "all") probes carry no nonce.
  SELFTEST_CHECK_EQ(linklocal_of(devs[1])->dad_nonce, 0u);
  for (size_t i = 0; i < 3; i++) {
    if (t[i] < cases[i].min || t[i] > cases[i].max) {
      pr_err("%s: usable after %ld ticks, expected %ld to %ld\n", cases[i].name, t[i], cases[i].min, cases[i].max);
      return 1;
    }
  }
  for (net_device *dev : devs)
    test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_dad_failure, selftest_stage::late) {
  // A permanent address that met a duplicate stays, tentative and failed.
  net_device *dev = add_dev("v6f0", 0x55, [](inet6_dev *idev) { idev->cnf.dad_transmits = 3; });
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  inet6_ifaddr *ll = linklocal_of(dev, &linklocal);
  SELFTEST_CHECK(ll);
  SELFTEST_CHECK(ticks_until(jiffies, [ll] { return ll->state == INET6_IFADDR_STATE_DAD; }) >= 0);
  in6_ifa_hold(ll);
  addrconf_dad_failure(ll);
  SELFTEST_CHECK(ticks_until(jiffies, [ll] { return (ll->flags & IFA_F_DADFAILED) != 0; }) >= 0);
  SELFTEST_CHECK_EQ(ll->flags & (IFA_F_TENTATIVE | IFA_F_PERMANENT), IFA_F_TENTATIVE | IFA_F_PERMANENT);
  SELFTEST_CHECK_EQ(ll->state, INET6_IFADDR_STATE_POSTDAD);
  SELFTEST_CHECK_EQ(addresses_of(dev), 1u);
  // A second report for an address already past DAD changes nothing.
  in6_ifa_hold(ll);
  addrconf_dad_failure(ll);
  msleep(50);
  SELFTEST_CHECK_EQ(ll->state, INET6_IFADDR_STATE_POSTDAD);
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &linklocal, dev, 1), 0);
  SELFTEST_CHECK_EQ(__in6_dev_get(dev)->cnf.disable_ipv6, 0);
  test_netdev::remove(dev);

  // Under "accept_dad" 2 a duplicate of the MAC-derived address switches
  // IPv6 off on the device and takes its addresses away.
  dev = add_dev("v6f2", 0x55, [](inet6_dev *idev) {
    idev->cnf.accept_dad = 2;
    idev->cnf.dad_transmits = 3;
  });
  SELFTEST_CHECK(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  ll = linklocal_of(dev, &linklocal);
  SELFTEST_CHECK(ll);
  SELFTEST_CHECK(ticks_until(jiffies, [ll] { return ll->state == INET6_IFADDR_STATE_DAD; }) >= 0);
  in6_ifa_hold(ll);
  addrconf_dad_failure(ll);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK(ticks_until(jiffies, [idev] { return idev->cnf.disable_ipv6 != 0; }) >= 0);
  SELFTEST_CHECK_EQ(addresses_of(dev), 0u);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_dad_stable_privacy, selftest_stage::late) {
  // A stable-privacy link-local address that met a duplicate is replaced
  // by the identifier of the next DAD count, probed after "idgen_delay".
  net_device *dev = add_dev("v6s0", 0x77, [](inet6_dev *idev) {
    for (int i = 0; i < 16; i++)
      idev->cnf.stable_secret.secret.in6_u.u6_addr8[i] = static_cast<u8>(0x30 + i);
    idev->cnf.stable_secret.initialized = true;
    idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    idev->cnf.dad_transmits = 3;
  });
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  in6_addr first = {{{0xfe, 0x80}}}, second = {{{0xfe, 0x80}}};
  SELFTEST_CHECK_EQ(ipv6_generate_stable_address(&first, 0, idev), 0);
  SELFTEST_CHECK_EQ(ipv6_generate_stable_address(&second, 1, idev), 0);
  SELFTEST_CHECK(!ipv6_addr_equal(&first, &second));
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  inet6_ifaddr *ll = linklocal_of(dev, &first);
  SELFTEST_CHECK(ll);
  SELFTEST_CHECK(ll->flags & IFA_F_STABLE_PRIVACY);
  SELFTEST_CHECK(ticks_until(jiffies, [ll] { return ll->state == INET6_IFADDR_STATE_DAD; }) >= 0);
  // Marked as learnt from a router, as an address made from a prefix is:
  // the replacement carries the mark, so it stands as its router's.
  constexpr u32 router_mark = 0x1230;
  {
    bh_guard guard;
    ll->ra_learnt = true;
    ll->ra_src = router_mark;
  }
  unsigned long failed_at = jiffies;
  in6_ifa_hold(ll);
  addrconf_dad_failure(ll);
  SELFTEST_CHECK(ticks_until(failed_at, [dev, &second] { return linklocal_of(dev, &second) != nullptr; }) >= 0);
  inet6_ifaddr *next = linklocal_of(dev, &second);
  SELFTEST_CHECK_EQ(next->stable_privacy_retry, 1);
  SELFTEST_CHECK(next->flags & IFA_F_STABLE_PRIVACY);
  SELFTEST_CHECK(next->ra_learnt);
  SELFTEST_CHECK_EQ(next->ra_src, router_mark);
  SELFTEST_CHECK(ll->flags & IFA_F_DADFAILED);
  // Its probes start "idgen_delay" (a second) after the conflict: three
  // probes a second apart end no sooner than four seconds after it.
  long t = ticks_until(failed_at, [next] { return !(next->flags & IFA_F_TENTATIVE); });
  SELFTEST_CHECK(t >= 4 * TICKS);
  SELFTEST_CHECK(t <= 5 * TICKS + SLACK);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_rs_backoff, selftest_stage::late) {
  // Many draws of each step stay within their factors of the interval,
  // and together reach near both ends.
  struct step {
    s32 rt, mrt;
    bool first;
    s32 lo, hi;
  };
  const step steps[] = {
      {400, 0, true, 360, 440},  // the first interval: 0.9 to 1.1 times the setting
      {400, 360000, false, 760, 840},  // doubling: 1.9 to 2.1 times
      {300000, 360000, false, 324000, 396000},  // past the maximum: 0.9 to 1.1 times the maximum
      // The largest maximum: twice the interval passes 2^31 and is still
      // past it; 1.1 times it is held at the largest interval the timer takes.
      {1500000000, S32_MAX, false, 1932735282, S32_MAX},
  };
  for (const step &st : steps) {
    s32 lo = st.hi, hi = st.lo;
    for (int i = 0; i < 2000; i++) {
      s32 t = st.first ? rfc3315_s14_backoff_init(st.rt) : rfc3315_s14_backoff_update(st.rt, st.mrt);
      if (t < st.lo || t > st.hi) {
        pr_err("ipv6_rs_backoff: %d from %d outside %d..%d\n", t, st.rt, st.lo, st.hi);
        return 1;
      }
      lo = t < lo ? t : lo;
      hi = t > hi ? t : hi;
    }
    s32 span = st.hi - st.lo;
    SELFTEST_CHECK(lo < st.lo + span / 10);
    SELFTEST_CHECK(hi > st.hi - span / 10);
  }
  return 0;
}

ZAVIK_SELFTEST(ipv6_rs_solicits, selftest_stage::late) {
  // Three solicitations: the first when the link-local address is usable,
  // the second about an interval later, the third about twice that, and
  // one "router_solicitation_delay" more before soliciting stops.
  net_device *dev = add_dev("v6q0", 0x81, [](inet6_dev *idev) {
    idev->cnf.dad_transmits = 0;
    idev->cnf.rtr_solicits = 3;
    idev->cnf.rtr_solicit_interval = 100;
    idev->cnf.rtr_solicit_max_interval = 100000;
    idev->cnf.rtr_solicit_delay = 50;
  });
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  unsigned long at[4] = {};
  SELFTEST_CHECK(ticks_until(jiffies, [idev] { return (idev->if_flags & IF_RS_SENT) != 0; }) >= 0);
  at[1] = jiffies;
  SELFTEST_CHECK_EQ(idev->rs_probes, 1);
  SELFTEST_CHECK(timer_pending(&idev->rs_timer));
  for (u8 probe = 2; probe <= 3; probe++) {
    SELFTEST_CHECK(ticks_until(jiffies, [idev, probe] { return idev->rs_probes >= probe; }) >= 0);
    at[probe] = jiffies;
  }
  SELFTEST_CHECK(ticks_until(jiffies, [idev] { return !timer_pending(&idev->rs_timer); }) >= 0);
  at[0] = jiffies;
  SELFTEST_CHECK_EQ(idev->rs_probes, 3);
  long first = static_cast<long>(at[2] - at[1]), second = static_cast<long>(at[3] - at[2]);
  long last = static_cast<long>(at[0] - at[3]);
  if (first < 90 - SLACK || first > 110 + SLACK || second < 171 - SLACK || second > 231 + SLACK ||
      last < 50 - SLACK || last > 50 + SLACK) {
    pr_err("ipv6_rs_solicits: %ld, %ld and %ld ticks apart\n", first, second, last);
    return 1;
  }
  test_netdev::remove(dev);

  // A router solicits only when "accept_ra" is 2.
  for (int accept_ra = 1; accept_ra <= 2; accept_ra++) {
    dev = add_dev(accept_ra == 1 ? "v6q1" : "v6q2", static_cast<u8>(0x81 + accept_ra), [accept_ra](inet6_dev *i) {
      i->cnf.dad_transmits = 0;
      i->cnf.forwarding = 1;
      i->cnf.accept_ra = accept_ra;
    });
    SELFTEST_CHECK(dev);
    idev = __in6_dev_get(dev);
    SELFTEST_CHECK_EQ(open_dev(dev), 0);
    SELFTEST_CHECK(ticks_until(jiffies, [dev] { return usable(dev); }) >= 0);
    msleep(20);
    SELFTEST_CHECK_EQ((idev->if_flags & IF_RS_SENT) != 0, accept_ra == 2);
    test_netdev::remove(dev);
  }
  return 0;
}

ZAVIK_SELFTEST(ipv6_dad_tempaddr_failure, selftest_stage::late) {
  // A temporary address that meets a duplicate goes, and its public
  // address gets a new one with another identifier.
  net_device *dev = add_dev("v6w0", 0x91, [](inet6_dev *idev) {
    idev->cnf.use_tempaddr = 2;
    idev->cnf.dad_transmits = 3;
  });
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  prefix_info pi = autoconf_prefix(0);
  {
    bh_guard guard;  // as the receive path hands it over
    addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(&pi), sizeof(pi), false);
  }
  SELFTEST_CHECK(!list_empty(&idev->tempaddr_list));
  inet6_ifaddr *tmp = list_first_entry(&idev->tempaddr_list, inet6_ifaddr, tmp_list);
  inet6_ifaddr *pub = tmp->ifpub;
  SELFTEST_CHECK(pub);
  in6_addr old = tmp->addr;
  SELFTEST_CHECK(ticks_until(jiffies, [tmp] { return tmp->state == INET6_IFADDR_STATE_DAD; }) >= 0);
  in6_ifa_hold(tmp);
  addrconf_dad_failure(tmp);
  // The failed one leaves the temporary list; its successor takes its place.
  SELFTEST_CHECK(ticks_until(jiffies, [idev, &old] {
    if (list_empty(&idev->tempaddr_list))
      return false;
    const inet6_ifaddr *t = list_first_entry(&idev->tempaddr_list, inet6_ifaddr, tmp_list);
    return !ipv6_addr_equal(&t->addr, &old);
  }) >= 0);
  size_t temps = 0;
  inet6_ifaddr *t;
  list_for_each_entry(t, &idev->tempaddr_list, tmp_list) {
    SELFTEST_CHECK(!ipv6_addr_equal(&t->addr, &old));
    SELFTEST_CHECK(t->ifpub == pub);
    SELFTEST_CHECK(!memcmp(t->addr.in6_u.u6_addr8, old.in6_u.u6_addr8, 8));
    temps++;
  }
  SELFTEST_CHECK_EQ(temps, 1u);
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &old, dev, 1), 0);
  test_netdev::remove(dev);
  return 0;
}

namespace {

// The global address of dev (the first one), or NULL.
inet6_ifaddr *global_of(net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  inet6_ifaddr *ifa;
  list_for_each_entry(ifa, &idev->addr_list, if_list) {
    if (ifa->scope == 0)
      return ifa;
  }
  return nullptr;
}

bool source_is(net_device *dev, const in6_addr &dst, const in6_addr &want) {
  in6_addr got = {};
  return ipv6_dev_get_saddr(&init_net, dev, &dst, 0, &got) == 0 && ipv6_addr_equal(&got, &want);
}

}  // namespace

ZAVIK_SELFTEST(ipv6_dad_optimistic, selftest_stage::late) {
  // An optimistic address is a source while it probes, but not a
  // preferred one; once DAD succeeds it is neither tentative nor
  // optimistic, and wins on its longer match.
  net_device *dev = add_dev("v6o0", 0xa1, [](inet6_dev *idev) { idev->cnf.dad_transmits = 1; });
  SELFTEST_CHECK(dev);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  SELFTEST_CHECK(ticks_until(jiffies, [dev] { return usable(dev); }) >= 0);
  const in6_addr opt = {{{0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  const in6_addr other = {{{0x20, 0x01, 0x0d, 0xb8, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  const in6_addr dst = {{{0x20, 0x01, 0x0d, 0xb8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}}};
  rtnl_lock();
  inet6_ifaddr *plain = ipv6_add_addr(idev, &other, nullptr, 64, 0, IFA_F_NODAD, 0xFFFFFFFF, 0xFFFFFFFF);
  inet6_ifaddr *ifp = ipv6_add_addr(idev, &opt, nullptr, 64, 0, IFA_F_OPTIMISTIC, 0xFFFFFFFF, 0xFFFFFFFF);
  if (!IS_ERR_OR_NULL(ifp))
    addrconf_dad_start(ifp);
  rtnl_unlock();
  SELFTEST_CHECK(!IS_ERR_OR_NULL(plain));
  SELFTEST_CHECK(!IS_ERR_OR_NULL(ifp));
  in6_ifa_put(plain);
  SELFTEST_CHECK_EQ(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_TENTATIVE), IFA_F_OPTIMISTIC | IFA_F_TENTATIVE);
  SELFTEST_CHECK(source_is(dev, dst, other));
  SELFTEST_CHECK(ticks_until(jiffies, [ifp] { return !(ifp->flags & IFA_F_TENTATIVE); }) >= 0);
  SELFTEST_CHECK_EQ(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_TENTATIVE | IFA_F_DADFAILED), 0u);
  SELFTEST_CHECK(source_is(dev, dst, opt));
  in6_ifa_put(ifp);
  test_netdev::remove(dev);
  return 0;
}

ZAVIK_SELFTEST(ipv6_dad_link_not_ready, selftest_stage::late) {
  // An autoconfigured address whose DAD begins before the link is ready
  // stays, tentative, and is probed once the carrier comes.
  net_device *dev = add_dev("v6n0", 0xb1, [](inet6_dev *idev) { idev->cnf.dad_transmits = 1; });
  SELFTEST_CHECK(dev);
  netif_carrier_off(dev);
  SELFTEST_CHECK_EQ(open_dev(dev), 0);
  inet6_dev *idev = __in6_dev_get(dev);
  SELFTEST_CHECK(!(idev->if_flags & IF_READY));
  prefix_info pi = autoconf_prefix(7);
  {
    bh_guard guard;  // as the receive path hands it over
    addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(&pi), sizeof(pi), false);
  }
  inet6_ifaddr *ifp = global_of(dev);
  SELFTEST_CHECK(ifp);
  in6_addr a = ifp->addr;
  SELFTEST_CHECK(!(ifp->flags & IFA_F_PERMANENT));
  in6_ifa_hold(ifp);
  long begun = ticks_until(jiffies, [ifp] { return ifp->state != INET6_IFADDR_STATE_PREDAD; });
  rtnl_lock();  // the DAD work's first run has ended
  rtnl_unlock();
  bool listed = global_of(dev) == ifp;
  u32 flags = ifp->flags;
  in6_ifa_put(ifp);
  SELFTEST_CHECK(begun >= 0);
  SELFTEST_CHECK(listed);
  SELFTEST_CHECK_EQ(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED), IFA_F_TENTATIVE);
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &a, dev, 1), 0);
  netif_carrier_on(dev);
  SELFTEST_CHECK(ticks_until(jiffies, [dev] {
    inet6_ifaddr *g = global_of(dev);
    return g && !(g->flags & IFA_F_TENTATIVE);
  }) >= 0);
  SELFTEST_CHECK(ipv6_addr_equal(&global_of(dev)->addr, &a));
  SELFTEST_CHECK_EQ(ipv6_chk_addr(&init_net, &a, dev, 1), 1);
  test_netdev::remove(dev);
  return 0;
}

}  // namespace zavik
