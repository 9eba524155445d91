// Duplicate address detection and router solicitation: every new address
// probes the link from its DAD work item before it is used, a duplicate
// reported by neighbour discovery fails it (or replaces a stable-privacy
// address), and the first usable link-local address of a device starts
// soliciting routers with a randomised exponential back-off.
#include <net/addrconf.h>
#include <net/addrconf_auto.h>
#include <net/ip_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_modules.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netns_ipv6.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/timer.h>
#include <zavik/workqueue.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/addrconf"

namespace zavik {

namespace {

const in6_addr in6addr_any = {};
const in6_addr in6addr_linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
const in6_addr in6addr_linklocal_allrouters = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}};

ipv6_devconf *devconf_all(const inet6_dev *idev) { return dev_net(idev->dev)->ipv6.devconf_all; }

// Whether the device takes router advertisements: a router only when
// "accept_ra" is 2.
bool accepts_ra(const inet6_dev *idev) {
  return idev->cnf.forwarding ? idev->cnf.accept_ra == 2 : idev->cnf.accept_ra != 0;
}

// (Re)schedules the DAD work after delay; the queued work holds an address
// reference, which a work already pending had taken.
void addrconf_mod_dad_work(inet6_ifaddr *ifp, unsigned long delay) {
  in6_ifa_hold(ifp);
  if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
    in6_ifa_put(ifp);
}

// Arms the solicitation timer; a timer that was not pending takes a
// record reference, which its run drops.
void addrconf_mod_rs_timer(inet6_dev *idev, unsigned long when) {
  if (!timer_pending(&idev->rs_timer))
    in6_dev_hold(idev);
  mod_timer(&idev->rs_timer, jiffies + when);
}

// (offset + r mod 200001) / 1000000 of base, in 64 bits: 0.9 to 1.1 times
// for 900000. Twice a large interval does not fit 32 bits.
s64 scale(s32 base, u32 offset) {
  u64 tmp = (offset + prandom_u32() % 200001) * static_cast<u64>(static_cast<u32>(base));
  return static_cast<s64>(div_u64(tmp, 1000000));
}

// The interval the solicitation timer can take: a tick count beyond
// S32_MAX would read as one already past and fire at once.
s32 rs_interval_of(s64 t) { return t > S32_MAX ? S32_MAX : static_cast<s32>(t); }

}  // namespace

unsigned long addrconf_nd_retrans_time(const inet6_dev *idev) {
  if (!idev->nd_parms)
    return HZ;
  int t = neigh_var(idev->nd_parms, NEIGH_VAR_RETRANS_TIME);
  return t > 0 ? static_cast<unsigned long>(t) : 1;
}

s32 rfc3315_s14_backoff_init(s32 irt) { return rs_interval_of(scale(irt, 900000)); }

s32 rfc3315_s14_backoff_update(s32 rt, s32 mrt) {
  s64 t = scale(rt, 1900000);
  if (t > mrt)
    t = scale(mrt, 900000);
  return rs_interval_of(t);
}

void addrconf_del_dad_work(inet6_ifaddr *ifp) {
  if (cancel_delayed_work(&ifp->dad_work))
    in6_ifa_put(ifp);
}

namespace {

// Probes left for ifp, its nonce, and the first run after a random delay
// below "router_solicitation_delay" (none for an optimistic address).
void addrconf_dad_kick(inet6_ifaddr *ifp) {
  inet6_dev *idev = ifp->idev;
  unsigned long delay = 0;
  if (!(ifp->flags & IFA_F_OPTIMISTIC) && idev->cnf.rtr_solicit_delay > 0)
    delay = prandom_u32() % static_cast<u32>(idev->cnf.rtr_solicit_delay);
  u64 nonce = 0;
  if (idev->cnf.enhanced_dad || devconf_all(idev)->enhanced_dad) {
    do
      get_random_bytes(&nonce, 6);
    while (nonce == 0);
  }
  ifp->dad_nonce = nonce;
  ifp->dad_probes = static_cast<u8>(idev->cnf.dad_transmits);
  addrconf_mod_dad_work(ifp, delay);
}

// Whether ifp is the only usable permanent link-local address of its
// device: the one that starts router solicitation and MLD's reports.
bool ipv6_lonely_lladdr(const inet6_ifaddr *ifp) {
  const inet6_ifaddr *it;
  list_for_each_entry(it, &ifp->idev->addr_list, if_list) {
    if (it == ifp || it->scope != IPV6_ADDR_LINKLOCAL)
      continue;
    if ((it->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) == IFA_F_PERMANENT)
      return false;
  }
  return true;
}

// DAD ended well (or was skipped): announce the address, and start router
// solicitation when it is the device's first link-local one. flush: the
// address was tentative, so cached routes may have chosen another source;
// announce: tell the link with an unsolicited advertisement.
void addrconf_dad_completed(inet6_ifaddr *ifp, bool flush, bool announce) {
  inet6_dev *idev = ifp->idev;
  net_device *dev = idev->dev;
  addrconf_del_dad_work(ifp);
  ipv6_ifa_notify(RTM_NEWADDR, ifp);
  bool lonely = ifp->scope == IPV6_ADDR_LINKLOCAL && ipv6_lonely_lladdr(ifp);
  bool send_rs = lonely && accepts_ra(idev) && idev->cnf.rtr_solicits != 0 && !(dev->flags & IFF_LOOPBACK);
  if (lonely)
    ipv6_mc_dad_complete(idev);
  if (announce && (idev->cnf.ndisc_notify || devconf_all(idev)->ndisc_notify))
    ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifp->addr, idev->cnf.forwarding != 0, false, true, true);
  if (send_rs) {
    in6_addr lladdr;
    if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
      return;
    ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
    bh_guard guard;  // the record's solicitation state
    idev->rs_interval = rfc3315_s14_backoff_init(idev->cnf.rtr_solicit_interval);
    idev->rs_probes = 1;
    idev->if_flags |= IF_RS_SENT;
    addrconf_mod_rs_timer(idev, static_cast<unsigned long>(idev->rs_interval));
  }
  if (flush)
    rt_genid_bump_ipv6(dev_net(dev));
  // A temporary address's successor is planned from its lifetimes.
  if (ifp->flags & IFA_F_TEMPORARY)
    addrconf_verify_rtnl();
}

// Ends DAD without success; consumes one reference. A temporary address
// is replaced and goes; a permanent one (or one whose device was not
// ready) stays tentative and unused; any other failed address goes.
void addrconf_dad_stop(inet6_ifaddr *ifp, bool failed) {
  if (failed) {
    bh_guard guard;  // the address's fields
    ifp->flags |= IFA_F_DADFAILED;
  }
  if (ifp->flags & IFA_F_TEMPORARY) {
    inet6_ifaddr *ifpub;
    {
      bh_guard guard;
      ifpub = ifp->ifpub;
      if (ifpub)
        in6_ifa_hold(ifpub);
    }
    if (ifpub) {
      (void)ipv6_create_tempaddr(ifpub, ifp);
      in6_ifa_put(ifpub);
    }
    ipv6_del_addr(ifp);
  } else if ((ifp->flags & IFA_F_PERMANENT) || !failed) {
    {
      bh_guard guard;
      addrconf_del_dad_work(ifp);
      ifp->flags |= IFA_F_TENTATIVE;
    }
    if (failed)
      ipv6_ifa_notify(0, ifp);
    in6_ifa_put(ifp);
  } else {
    ipv6_del_addr(ifp);
  }
}

// Clears what probation set and completes: DAD was skipped or succeeded.
void addrconf_dad_succeeded(inet6_ifaddr *ifp) {
  bool tentative, optimistic;
  {
    bh_guard guard;  // the address's fields
    tentative = ifp->flags & IFA_F_TENTATIVE;
    optimistic = ifp->flags & IFA_F_OPTIMISTIC;
    ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
  }
  addrconf_dad_completed(ifp, tentative, tentative && !optimistic);
}

// The first run of the work: join the solicited-node group and start
// probing, or skip DAD where it does not apply.
void addrconf_dad_begin(inet6_ifaddr *ifp) {
  inet6_dev *idev = ifp->idev;
  net_device *dev = idev->dev;
  addrconf_join_solict(dev, &ifp->addr);
  prandom_seed(ipv6_addr_word(&ifp->addr, 3));
  if (ifp->state == INET6_IFADDR_STATE_DEAD)
    return;
  if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || (devconf_all(idev)->accept_dad < 1 && idev->cnf.accept_dad < 1) ||
      !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
    addrconf_dad_succeeded(ifp);
    return;
  }
  if (!(idev->if_flags & IF_READY)) {
    // Probed again once the link is ready.
    in6_ifa_hold(ifp);
    addrconf_dad_stop(ifp, false);
    return;
  }
  // An optimistic address is usable while it probes.
  if ((ifp->flags & IFA_F_OPTIMISTIC) && ifp->rt)
    (void)ip6_ins_rt(ifp->rt);
  addrconf_dad_kick(ifp);
}

// After a duplicate: a duplicate of the hardware-derived link-local
// address switches IPv6 off on the device under "accept_dad" 2. A
// stable-privacy address is replaced by the next one of its prefix first.
void addrconf_dad_abort(inet6_ifaddr *ifp) {
  inet6_dev *idev = ifp->idev;
  net_device *dev = idev->dev;
  bool disable = false;
  if ((devconf_all(idev)->accept_dad > 1 || idev->cnf.accept_dad > 1) && !idev->cnf.disable_ipv6 &&
      !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
    in6_addr eui = {{{0xfe, 0x80}}};
    if (ipv6_generate_eui64(eui.in6_u.u6_addr8 + 8, dev) == 0 && ipv6_addr_equal(&eui, &ifp->addr)) {
      idev->cnf.disable_ipv6 = 1;
      pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
      disable = true;
    }
  }
  in6_ifa_hold(ifp);
  addrconf_dad_stop(ifp, true);
  if (disable)
    addrconf_ifdown(dev, 0);
}

// A stable-privacy address met a duplicate: the identifier of the next DAD
// count replaces it, probed after "idgen_delay". Runs with RTNL, from the
// work, since adding an address needs it.
void addrconf_stable_privacy_retry(inet6_ifaddr *ifp) {
  inet6_dev *idev = ifp->idev;
  net *n = dev_net(idev->dev);
  const char *name = idev->dev->name;
  int retries = ifp->stable_privacy_retry + 1;
  if (retries > n->ipv6.sysctl.idgen_retries) {
    if (net_ratelimit())
      pr_info("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n", name);
    return;
  }
  in6_addr addr = ifp->addr;
  if (ipv6_generate_stable_address(&addr, static_cast<u8>(retries), idev))
    return;
  if (idev->cnf.max_addresses && ipv6_count_addresses(idev) >= idev->cnf.max_addresses)
    return;
  if (net_ratelimit())
    pr_info("IPv6: %s: generating new stable privacy address because of DAD conflict\n", name);
  inet6_ifaddr *ifp2 = ipv6_add_addr(idev, &addr, nullptr, static_cast<int>(ifp->prefix_len), ifp->scope,
                                     ifp->flags & ~IFA_F_DADFAILED, ifp->valid_lft, ifp->prefered_lft);
  if (IS_ERR(ifp2))
    return;
  {
    bh_guard guard;
    ifp2->stable_privacy_retry = static_cast<u8>(retries);
    ifp2->ra_learnt = ifp->ra_learnt;
    ifp2->ra_src = ifp->ra_src;
    ifp2->state = INET6_IFADDR_STATE_PREDAD;
  }
  addrconf_mod_dad_work(ifp2, static_cast<unsigned long>(n->ipv6.sysctl.idgen_delay));
  in6_ifa_put(ifp2);
}

}  // namespace

void addrconf_dad_start(inet6_ifaddr *ifp) {
  {
    bh_guard guard;  // the address's state
    if (ifp->state == INET6_IFADDR_STATE_DEAD)
      return;
    ifp->state = INET6_IFADDR_STATE_PREDAD;
  }
  addrconf_mod_dad_work(ifp, 0);
}

void addrconf_dad_run(inet6_dev *idev) {
  inet6_ifaddr *ifp;
  list_for_each_entry(ifp, &idev->addr_list, if_list) {
    bh_guard guard;
    if ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == INET6_IFADDR_STATE_DAD)
      addrconf_dad_kick(ifp);
  }
}

void addrconf_dad_failure(inet6_ifaddr *ifp) {
  {
    bh_guard guard;  // the address's state
    if (ifp->state != INET6_IFADDR_STATE_DAD) {
      in6_ifa_put(ifp);
      return;
    }
    ifp->state = INET6_IFADDR_STATE_POSTDAD;
  }
  if (net_ratelimit())
    pr_info("IPv6: %s: IPv6 duplicate address %pI6c detected!\n", ifp->idev->dev->name, &ifp->addr);
  {
    bh_guard guard;
    ifp->state = INET6_IFADDR_STATE_ERRDAD;
  }
  addrconf_mod_dad_work(ifp, 0);
  in6_ifa_put(ifp);
}

void addrconf_dad_work(work_struct *w) {
  inet6_ifaddr *ifp = container_of(to_delayed_work(w), inet6_ifaddr, dad_work);
  inet6_dev *idev = ifp->idev;
  enum { DAD_PROCESS, DAD_BEGIN, DAD_ABORT } action = DAD_PROCESS;
  rtnl_lock();
  {
    bh_guard guard;  // the address's state
    if (ifp->state == INET6_IFADDR_STATE_PREDAD) {
      action = DAD_BEGIN;
      ifp->state = INET6_IFADDR_STATE_DAD;
    } else if (ifp->state == INET6_IFADDR_STATE_ERRDAD) {
      action = DAD_ABORT;
      ifp->state = INET6_IFADDR_STATE_POSTDAD;
    }
  }
  if (action == DAD_BEGIN) {
    addrconf_dad_begin(ifp);
  } else if (action == DAD_ABORT) {
    if (ifp->flags & IFA_F_STABLE_PRIVACY)
      addrconf_stable_privacy_retry(ifp);
    addrconf_dad_abort(ifp);
  } else {
    bool done = false;
    if (!ifp->dad_probes) {
      bh_guard guard;
      if (ifp->state != INET6_IFADDR_STATE_DAD)
        done = true;
      else
        ifp->state = INET6_IFADDR_STATE_POSTDAD;
    }
    if (!done && (idev->dead || !(idev->if_flags & IF_READY) || ifp->state == INET6_IFADDR_STATE_DEAD))
      done = true;
    if (!done && !ifp->dad_probes) {
      addrconf_dad_succeeded(ifp);
      done = true;
    }
    if (!done) {
      ifp->dad_probes--;
      addrconf_mod_dad_work(ifp, addrconf_nd_retrans_time(idev));
      // One probe: from :: to the address's solicited-node group.
      in6_addr mcaddr;
      addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
      ndisc_send_ns(idev->dev, &ifp->addr, &mcaddr, &in6addr_any, ifp->dad_nonce);
    }
  }
  in6_ifa_put(ifp);
  rtnl_unlock();
}

void addrconf_rs_timer(unsigned long data) {
  auto *idev = reinterpret_cast<inet6_dev *>(data);
  net_device *dev = idev->dev;
  if (!idev->dead && (idev->if_flags & IF_READY) && accepts_ra(idev) && !(idev->if_flags & IF_RA_RCVD)) {
    if (idev->rs_probes < idev->cnf.rtr_solicits || idev->cnf.rtr_solicits < 0) {
      idev->rs_probes++;
      in6_addr lladdr;
      // No usable link-local address: stop without re-arming.
      if (!ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE)) {
        ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
        idev->rs_interval = rfc3315_s14_backoff_update(idev->rs_interval, idev->cnf.rtr_solicit_max_interval);
        // After the last solicitation one more delay, so that a late
        // advertisement still counts before soliciting stops.
        s32 next = idev->rs_probes == idev->cnf.rtr_solicits ? idev->cnf.rtr_solicit_delay : idev->rs_interval;
        addrconf_mod_rs_timer(idev, static_cast<unsigned long>(next));
      }
    } else {
      pr_debug("%s: no IPv6 routers present\n", dev->name);
    }
  }
  in6_dev_put(idev);
}

}  // namespace zavik
