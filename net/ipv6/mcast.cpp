// IPv6 multicast membership: the groups each device listens to, joined by
// sockets and by the kernel, each with the source filter merged from all its
// listeners; the sockets' memberships and their source lists; the
// receive-side checks; /proc/net/igmp6 and /proc/net/mcfilter6. Every change
// is handed to the protocol engine (mcast_report.cpp), which reports it.
#include <net/mld.h>

#include <net/inet6_sock.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/jiffies.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/mcast"

namespace zavik {

// Checked only where pointers are 4 bytes wide; elsewhere the first operand is true and the
// assertion passes at once. The sum pairs one device record with one socket membership, so a field
// added to either type can stop a 32-bit build.
static_assert(sizeof(void *) != 4 || 2 * (sizeof(ifmcaddr6) + sizeof(ipv6_mc_socklist)) <= mem_share::MCAST_JOIN_COST,
              "the membership cost the users' bound is scaled by");

namespace {

// Groups never reported: all-nodes, and scopes below link-local.
bool group_noreport(const in6_addr *addr) {
  static const in6_addr all_nodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  // The scope is the low nibble of the second address byte: ff01::1 gives 1 and is never reported,
  // ff02::1:3 gives 2 and is. All-nodes has scope 2 as well, so it needs the comparison of its
  // own.
  return ipv6_addr_equal(addr, &all_nodes) || (addr->s6_addr[1] & 0x0f) < IPV6_ADDR_SCOPE_LINKLOCAL;
}

// What the shared source-record code calls on IPv6's side of the merge.
struct mld_filter_engine : mld_sf_ops {
  // Both calls read the device's robustness afresh, so a value learned from a query applies to the
  // next count taken from it.
  static u8 qrv(const group *g) { return g->idev->mc_qrv; }
  static u8 robustness(const group *g) { return g->idev->mc_qrv; }
  // Deleted sources are kept to report only for a reported group in MLDv2.
  static bool reports_changes(const group *g) { return !(g->mca_flags & MAF_NOREPORT) && !mld_in_v1_mode(g->idev); }
  static void filter_count_changed(group *) {}
  // The count belongs to the device, not to the group: a filter change in one group sets how many
  // change reports the whole interface still owes.
  static void set_ifc_count(group *g, u8 count) { g->idev->mc_ifc_count = count; }
  static void ifc_event(group *g) { mld_ifc_event(g->idev); }
};

bool is_noreport_group(const in6_addr *a) { return group_noreport(a); }

}  // namespace

// ---- The merge ---------------------------------------------------------------------------------

ifmcaddr6 *ip6_mc_find_group(inet6_dev *idev, const in6_addr *addr) {
  // Takes neither lock nor reference: the result stays valid only while the caller holds RTNL, the
  // list's lock or RCU. A null result means the device has not joined the group.
  for (ifmcaddr6 *pmc = idev->mc_list; pmc; pmc = pmc->next)
    if (ipv6_addr_equal(&pmc->mca_addr, addr))
      return pmc;
  return nullptr;
}

// Adds one listener's share to the group's merged filter. The callers pass delta 0 when a whole
// filter, its mode and its sources, enters the merge, and 1 when one source is added to a filter
// already counted.
int ip6_mc_add_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta) {
  if (!idev)
    return -ENODEV;
  ifmcaddr6 *pmc = ip6_mc_find_group(idev, pmca);
  if (!pmc)
    return -ESRCH;
  bh_guard bh;  // the group's lock
  return mc_add_src_locked<mld_filter_engine>(pmc, sfmode, sfcount, psfsrc, delta);
}

// The reverse of ip6_mc_add_src: mode, sources and delta must match what was added, or the merged
// counts drift. A null idev is an expected input, since a socket may leave after its device went;
// the answer is then -ENODEV.
int ip6_mc_del_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta) {
  if (!idev)
    return -ENODEV;
  ifmcaddr6 *pmc = ip6_mc_find_group(idev, pmca);
  if (!pmc)
    return -ESRCH;
  bh_guard bh;
  return mc_del_src_locked<mld_filter_engine>(pmc, sfmode, sfcount, psfsrc, delta);
}

// Detaches the deleted and the live sources under the lock and frees them after it is released, so
// a reader under the lock finds whole lists or none. Clearing mca_crcount also cancels the group's
// own outstanding change records.
void ip6_mc_clear_src(ifmcaddr6 *pmc) {
  ip6_sf_list *tomb, *sources;
  {
    bh_guard bh;
    mc_reset_filter_locked<mld_sf_ops>(pmc, &tomb, &sources);
    pmc->mca_crcount = 0;
  }
  mc_free_sf_list(tomb);
  mc_free_sf_list(sources);
}

// The device list holds one reference and a pending mca_timer another, so the last put may come
// from the timer handler. The record goes after a grace period because RCU readers may still stand
// on it.
void ma_put(ifmcaddr6 *mc) {
  if (refcount_dec_and_test(&mc->mca_refcnt)) {
    in6_dev_put(mc->idev);
    kfree_rcu(mc, rcu);
  }
}

// ---- Device groups -----------------------------------------------------------------------------

int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr) {
  ASSERT_RTNL();
  // This reference must be given back on each path that creates no group; a new group keeps it
  // until its last ma_put.
  inet6_dev *idev = in6_dev_get(dev);
  if (!idev)
    return -EINVAL;
  ifmcaddr6 *mc;
  {
    bh_guard bh;  // the state's list lock
    if (idev->dead) {
      in6_dev_put(idev);
      return -ENODEV;
    }
    mc = ip6_mc_find_group(idev, addr);
    if (mc) {
      // A further join counts as a listener that excludes nothing, so it adds an empty EXCLUDE
      // filter to the merge. A new group gets the same effect below by starting
      // mca_sfcount[MCAST_EXCLUDE] at 1.
      mc->mca_users++;
      (void)ip6_mc_add_src(idev, &mc->mca_addr, MCAST_EXCLUDE, 0, nullptr, 0);
      in6_dev_put(idev);
      return 0;
    }
    // Bottom halves are off here, so the allocation must not sleep.
    mc = static_cast<ifmcaddr6 *>(kzalloc(sizeof(ifmcaddr6), GFP_ATOMIC));
    if (!mc) {
      in6_dev_put(idev);
      return -ENOMEM;
    }
    // The group keeps the reference taken above.
    mc->mca_addr = *addr;
    mc->idev = idev;
    mc->mca_users = 1;
    mc->mca_sfmode = MCAST_EXCLUDE;
    mc->mca_sfcount[MCAST_EXCLUDE] = 1;
    refcount_set(&mc->mca_refcnt, 1);
    setup_timer(&mc->mca_timer, igmp6_timer_handler, reinterpret_cast<unsigned long>(mc));
    mc->mca_cstamp = mc->mca_tstamp = jiffies;
    if (is_noreport_group(addr))
      mc->mca_flags |= MAF_NOREPORT;
    // The link to the old head is set before the group is published, or a reader arriving at the
    // new head would lose the rest of the list.
    mc->next = idev->mc_list;
    rcu_assign_pointer(idev->mc_list, mc);
  }
  // A tombstone from a recent leave is taken back before the join is announced; otherwise the next
  // change report would carry both the leave and the join of the same group.
  mld_del_delrec(idev, mc);
  igmp6_group_added(mc);
  return 0;
}

// Takes the IPv6 state itself, so ipv6_mc_destroy_dev can leave groups without looking the state
// up through the device.
int __ipv6_dev_mc_dec(inet6_dev *idev, const in6_addr *addr) {
  ASSERT_RTNL();
  ifmcaddr6 *ma;
  {
    bh_guard bh;
    ifmcaddr6 **map;
    for (map = &idev->mc_list; (ma = *map) != nullptr; map = &ma->next)
      if (ipv6_addr_equal(&ma->mca_addr, addr))
        break;
    if (!ma)
      return -ENOENT;
    // With two sockets joined, the first leave takes mca_users from 2 to 1 and stops here; the
    // second takes it to 0 and unlinks the group.
    if (--ma->mca_users)
      return 0;
    *map = ma->next;
  }
  // The drop must precede the clearing: it moves the sources into a tombstone for the leave
  // report, and ip6_mc_clear_src would have freed them. The final put gives up the list's
  // reference.
  igmp6_group_dropped(ma);
  ip6_mc_clear_src(ma);
  ma_put(ma);
  return 0;
}

int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr) {
  ASSERT_RTNL();
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -ENODEV;
  return __ipv6_dev_mc_dec(idev, addr);
}

bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr) {
  rcu_read_guard rcu;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return false;
  bh_guard bh;  // the list's read lock, then the group's lock
  ifmcaddr6 *mc = ip6_mc_find_group(idev, group);
  if (!mc)
    return false;
  // Without a usable source address the filter cannot be applied, so membership alone decides.
  if (!src_addr || ipv6_addr_any(src_addr))
    return true;
  // A listed source passes if some listener includes it, or if not all EXCLUDE listeners exclude
  // it. With two EXCLUDE listeners, a source excluded by one gives 1 != 2 and passes; excluded by
  // both it gives 2 == 2 and is refused.
  for (const ip6_sf_list *psf = mc->mca_sources; psf; psf = psf->sf_next)
    if (ipv6_addr_equal(&psf->sf_addr, src_addr))
      return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != mc->mca_sfcount[MCAST_EXCLUDE];
  // An unlisted source is wanted only by a listener in EXCLUDE mode; if all of them are in INCLUDE
  // mode, none asked for it.
  return mc->mca_sfcount[MCAST_EXCLUDE] != 0;
}

// ---- Socket memberships ------------------------------------------------------------------------

namespace {

// The device a membership names: the index, or for 0 the route to the
// group; its IPv6 state, alive; NULL otherwise. Under RCU.
inet6_dev *ip6_mc_find_dev_rcu(net *n, const in6_addr *group, int ifindex) {
  net_device *dev = nullptr;
  if (ifindex == 0) {
    rt6_info *rt = rt6_lookup(n, group, nullptr, 0, 0);
    if (rt) {
      dev = rt->dst.dev;
      // The route's reference can go before the device is used, because the caller's RCU section
      // keeps the device from being freed.
      ip6_rt_put(rt);
    }
  } else {
    dev = dev_get_by_index_rcu(n, ifindex);
  }
  if (!dev)
    return nullptr;
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev || idev->dead)
    return nullptr;
  return idev;
}

void free_socklist(sock *sk, ip6_sf_socklist *psl, user_struct *user) {
  // The socket's charge is returned by hand because the memory itself is freed later: an RCU
  // reader in inet6_mc_check may still be scanning the list. The size comes from sl_max, the
  // allocated room, not from sl_count.
  atomic_sub(IP6_SFLSIZE(psl->sl_max), &sk->omem_alloc);
  mc_uncharge_sources(user, psl->sl_max);
  kfree_rcu(psl, rcu);
}

// Withdraws a membership's filter from the device (idev may be NULL: the
// device went) and frees its source list.
int ip6_mc_leave_src(sock *sk, ipv6_mc_socklist *iml, inet6_dev *idev) {
  ip6_sf_socklist *psl = iml->sflist;
  int err;
  // No list means a filter of the mode alone, which still has to leave the merge. With a null idev
  // the withdrawal fails, but the list is freed and uncharged all the same.
  if (!psl) {
    err = ip6_mc_del_src(idev, &iml->addr, static_cast<int>(iml->sfmode), 0, nullptr, 0);
  } else {
    err = ip6_mc_del_src(idev, &iml->addr, static_cast<int>(iml->sfmode), static_cast<int>(psl->sl_count),
                         psl->sl_addr, 0);
    rcu_assign_pointer(iml->sflist, nullptr);
    free_socklist(sk, psl, iml->user);
  }
  return err;
}

// Leaves the device group of an unlinked membership and frees it after a
// grace period.
void drop_membership(sock *sk, ipv6_mc_socklist *mc_lst) {
  net_device *dev = __dev_get_by_index(sock_net(sk), mc_lst->ifindex);
  // The filter is withdrawn before the group is left, while the device record it was merged into
  // still exists. The membership's own charges are returned even if the device is gone.
  if (dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    (void)ip6_mc_leave_src(sk, mc_lst, idev);
    if (idev)
      (void)__ipv6_dev_mc_dec(idev, &mc_lst->addr);
  } else {
    (void)ip6_mc_leave_src(sk, mc_lst, nullptr);
  }
  atomic_sub(static_cast<int>(sizeof(*mc_lst)), &sk->omem_alloc);
  uncharge_user(mc_lst->user, &user_struct::mcast_joins, 1);
  kfree_rcu(mc_lst, rcu);
}

// The socket's membership of group on ifindex (0: any).
ipv6_mc_socklist *find_membership(ipv6_pinfo *np, const in6_addr *group, int ifindex) {
  for (ipv6_mc_socklist *pmc = np->ipv6_mc_list; pmc; pmc = pmc->next) {
    if (ifindex && pmc->ifindex != ifindex)
      continue;
    if (ipv6_addr_equal(&pmc->addr, group))
      return pmc;
  }
  return nullptr;
}

// The membership with exactly that index and group.
ipv6_mc_socklist *find_exact(ipv6_pinfo *np, const in6_addr *group, int ifindex) {
  // Unlike in find_membership, an index of 0 is no wildcard here.
  for (ipv6_mc_socklist *pmc = np->ipv6_mc_list; pmc; pmc = pmc->next)
    if (pmc->ifindex == ifindex && ipv6_addr_equal(&pmc->addr, group))
      return pmc;
  return nullptr;
}

}  // namespace

int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL();
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  if (!ipv6_addr_is_multicast(addr))
    return -EINVAL;
  // Index 0 clashes with a membership of the group on whichever device, so a socket that joined on
  // device 3 gets -EADDRINUSE when it asks again without naming one.
  for (ipv6_mc_socklist *mc = np->ipv6_mc_list; mc; mc = mc->next)
    if ((ifindex == 0 || mc->ifindex == ifindex) && ipv6_addr_equal(&mc->addr, addr))
      return -EADDRINUSE;
  auto *mc_lst = static_cast<ipv6_mc_socklist *>(sock_kmalloc(sk, sizeof(ipv6_mc_socklist), GFP_KERNEL));
  if (!mc_lst)
    return -ENOMEM;
  mc_lst->next = nullptr;
  mc_lst->addr = *addr;
  net_device *dev = nullptr;
  if (ifindex == 0) {
    rt6_info *rt = rt6_lookup(n, addr, nullptr, 0, 0);
    if (rt) {
      dev = rt->dst.dev;
      ip6_rt_put(rt);
    }
  } else {
    dev = __dev_get_by_index(n, ifindex);
  }
  if (!dev) {
    sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
    return -ENODEV;
  }
  // The index of the device actually chosen is kept, not the 0 that may have been asked for, so a
  // later leave finds the same device even if the route has changed.
  mc_lst->ifindex = dev->ifindex;
  mc_lst->sfmode = MCAST_EXCLUDE;
  mc_lst->sflist = nullptr;
  // Each membership may hold a device record of its own: an unprivileged
  // user's memberships, of all its sockets, count against its bound.
  int err = charge_current_user(&mc_lst->user, &user_struct::mcast_joins, 1,
                                mem_share::mcast_joins(totalram_pages, PAGE_SIZE));
  // The user is charged before the device group is joined, and a failed join returns the charge.
  // The membership is linked only after both succeed, so the error path has nothing to unlink.
  if (!err) {
    err = ipv6_dev_mc_inc(dev, addr);
    if (err)
      uncharge_user(mc_lst->user, &user_struct::mcast_joins, 1);
  }
  if (err) {
    sock_kfree_s(sk, mc_lst, sizeof(*mc_lst));
    return err;
  }
  mc_lst->next = np->ipv6_mc_list;
  rcu_assign_pointer(np->ipv6_mc_list, mc_lst);
  return 0;
}

int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL();
  ipv6_pinfo *np = inet6_sk(sk);
  if (!ipv6_addr_is_multicast(addr))
    return -EINVAL;
  for (ipv6_mc_socklist **lnk = &np->ipv6_mc_list, *mc_lst; (mc_lst = *lnk) != nullptr; lnk = &mc_lst->next) {
    // With index 0 the first membership of the group found is dropped, whichever device it names;
    // others stay.
    if ((ifindex == 0 || mc_lst->ifindex == ifindex) && ipv6_addr_equal(&mc_lst->addr, addr)) {
      *lnk = mc_lst->next;
      drop_membership(sk, mc_lst);
      return 0;
    }
  }
  return -EADDRNOTAVAIL;
}

void __ipv6_sock_mc_close(sock *sk) {
  ASSERT_RTNL();
  ipv6_pinfo *np = inet6_sk(sk);
  ipv6_mc_socklist *mc_lst;
  // Each membership is unlinked before it is dropped, so the list head never points at a record
  // waiting to be freed.
  while ((mc_lst = np->ipv6_mc_list) != nullptr) {
    np->ipv6_mc_list = mc_lst->next;
    drop_membership(sk, mc_lst);
  }
}

void ipv6_sock_mc_close(sock *sk) {
  ipv6_pinfo *np = inet6_sk(sk);
  // A socket that joined nothing closes without taking RTNL.
  if (!np || !rcu_access_pointer(np->ipv6_mc_list))
    return;
  rtnl_lock();
  __ipv6_sock_mc_close(sk);
  rtnl_unlock();
}

int ip6_mc_source(int add, int omode, sock *sk, const group_source_req6 *req) {
  const in6_addr *group = &req->group, *source = &req->source;
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  if (!ipv6_addr_is_multicast(group))
    return -EINVAL;
  // The leave is only noted inside the RCU section and carried out after it. ipv6_sock_mc_drop
  // asserts RTNL, so the caller must already hold it.
  bool leavegroup = false;
  int err = 0;
  {
    rcu_read_guard rcu;
    inet6_dev *idev = ip6_mc_find_dev_rcu(n, group, req->ifindex);
    if (!idev)
      return -ENODEV;
    ipv6_mc_socklist *pmc = find_membership(np, group, req->ifindex);
    if (!pmc)
      return -EINVAL;
    // Once a list exists its mode is fixed, and a request in the other mode fails. Without a list
    // the mode may switch: the new one enters the merge before the old one leaves it, so the group
    // is never without a listener in between.
    if (pmc->sflist) {
      if (pmc->sfmode != static_cast<unsigned int>(omode))
        return -EINVAL;
    } else if (pmc->sfmode != static_cast<unsigned int>(omode)) {
      // The first source of a membership sets its mode.
      (void)ip6_mc_add_src(idev, group, omode, 0, nullptr, 0);
      (void)ip6_mc_del_src(idev, group, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
      pmc->sfmode = static_cast<unsigned int>(omode);
    }
    ip6_sf_socklist *psl = pmc->sflist;
    if (!add) {
      if (!psl)
        return -EADDRNOTAVAIL;
      u32 i;
      for (i = 0; i < psl->sl_count; i++)
        if (ipv6_addr_equal(&psl->sl_addr[i], source))
          break;
      if (i == psl->sl_count)
        return -EADDRNOTAVAIL;
      // An include filter without sources would receive nothing. In EXCLUDE mode the last source
      // may go, since an empty list then means everything is wanted.
      if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
        // Dropping the last wanted source leaves the group.
        leavegroup = true;
      } else {
        (void)ip6_mc_del_src(idev, group, omode, 1, source, 1);
        // Closes the gap in order: removing index 1 of A, B, C moves C down and leaves A, C with a
        // count of 2. The room in sl_max stays for later sources.
        for (u32 j = i + 1; j < psl->sl_count; j++)
          psl->sl_addr[j - 1] = psl->sl_addr[j];
        psl->sl_count--;
      }
    } else {
      if (psl && psl->sl_count >= static_cast<u32>(sysctl_mld_max_msf))
        return -ENOBUFS;
      // The list grows by IP6_SFBLOCK when it is missing or full. The user is charged for the
      // whole new list first, and the old list's charge comes back when it is freed, so for a
      // moment both count against the bound.
      if (!psl || psl->sl_count == psl->sl_max) {
        u32 count = psl ? psl->sl_max + IP6_SFBLOCK : IP6_SFBLOCK;
        if (!mc_charge_sources(pmc->user, count))
          return -ENOBUFS;
        auto *newpsl = static_cast<ip6_sf_socklist *>(sock_kmalloc(sk, IP6_SFLSIZE(count), GFP_ATOMIC));
        if (!newpsl) {
          mc_uncharge_sources(pmc->user, count);
          return -ENOBUFS;
        }
        newpsl->sl_max = count;
        newpsl->sl_count = 0;
        if (psl) {
          for (u32 i = 0; i < psl->sl_count; i++)
            newpsl->sl_addr[i] = psl->sl_addr[i];
          newpsl->sl_count = psl->sl_count;
          free_socklist(sk, psl, pmc->user);
        }
        rcu_assign_pointer(pmc->sflist, newpsl);
        psl = newpsl;
      }
      // A source already listed is refused, so one socket cannot count twice for it in the merge.
      for (u32 i = 0; i < psl->sl_count; i++)
        if (ipv6_addr_equal(&psl->sl_addr[i], source))
          return -EADDRNOTAVAIL;
      psl->sl_addr[psl->sl_count++] = *source;
      (void)ip6_mc_add_src(idev, group, omode, 1, source, 1);
    }
  }
  if (leavegroup)
    err = ipv6_sock_mc_drop(sk, req->ifindex, group);
  return err;
}

int ip6_mc_msfilter(sock *sk, const ip6_filter_req *req) {
  const in6_addr *group = &req->group;
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  if (!ipv6_addr_is_multicast(group))
    return -EINVAL;
  if (req->fmode != MCAST_INCLUDE && req->fmode != MCAST_EXCLUDE)
    return -EINVAL;
  int fmode = static_cast<int>(req->fmode);
  {
    rcu_read_guard rcu;
    inet6_dev *idev = ip6_mc_find_dev_rcu(n, group, req->ifindex);
    if (!idev)
      return -ENODEV;
    // An INCLUDE filter without sources skips this block and ends in the leave below; an EXCLUDE
    // filter without sources is a full filter and is set here.
    if (!(fmode == MCAST_INCLUDE && req->numsrc == 0)) {
      ipv6_mc_socklist *pmc = find_exact(np, group, req->ifindex);
      if (!pmc)
        return -EINVAL;
      ip6_sf_socklist *newpsl = nullptr;
      if (req->numsrc) {
        // A count whose list size does not fit an int cannot be allocated.
        if (req->numsrc > (0x7fffffffu - sizeof(ip6_sf_socklist)) / sizeof(in6_addr))
          return -ENOBUFS;
        // Charge, allocation and merge come in this order, and each failure undoes the steps
        // before it. The old filter is untouched until the new one is merged, so an error leaves
        // the membership as it was.
        if (!mc_charge_sources(pmc->user, req->numsrc))
          return -ENOBUFS;
        newpsl = static_cast<ip6_sf_socklist *>(sock_kmalloc(sk, IP6_SFLSIZE(req->numsrc), GFP_ATOMIC));
        if (!newpsl) {
          mc_uncharge_sources(pmc->user, req->numsrc);
          return -ENOBUFS;
        }
        newpsl->sl_max = newpsl->sl_count = req->numsrc;
        memcpy(newpsl->sl_addr, req->slist, req->numsrc * sizeof(in6_addr));
        int err = ip6_mc_add_src(idev, group, fmode, static_cast<int>(newpsl->sl_count), newpsl->sl_addr, 0);
        if (err) {
          mc_uncharge_sources(pmc->user, newpsl->sl_max);
          sock_kfree_s(sk, newpsl, IP6_SFLSIZE(newpsl->sl_max));
          return err;
        }
      } else {
        (void)ip6_mc_add_src(idev, group, fmode, 0, nullptr, 0);
      }
      // The old filter leaves the merge only now, after the new one is in: a source named by both
      // keeps a count throughout and is not reported as dropped.
      ip6_sf_socklist *psl = pmc->sflist;
      if (psl) {
        (void)ip6_mc_del_src(idev, group, static_cast<int>(pmc->sfmode), static_cast<int>(psl->sl_count),
                             psl->sl_addr, 0);
        free_socklist(sk, psl, pmc->user);
      } else {
        (void)ip6_mc_del_src(idev, group, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
      }
      rcu_assign_pointer(pmc->sflist, newpsl);
      pmc->sfmode = static_cast<unsigned int>(fmode);
      return 0;
    }
  }
  // An empty include filter is a leave.
  return ipv6_sock_mc_drop(sk, req->ifindex, group);
}

int ip6_mc_msfget(sock *sk, group_filter *gsf, group_filter __user *optval, int __user *optlen) {
  sockaddr_in6 grp;
  memcpy(&grp, &gsf->gf_group, sizeof(grp));
  in6_addr group;
  memcpy(&group, grp.sin6_addr, sizeof(group));
  if (!ipv6_addr_is_multicast(&group))
    return -EINVAL;
  ipv6_pinfo *np = inet6_sk(sk);
  u32 total, count;
  in6_addr *copy = nullptr;
  unsigned int mode;
  {
    rcu_read_guard rcu;
    if (!ip6_mc_find_dev_rcu(sock_net(sk), &group, static_cast<int>(gsf->gf_interface)))
      return -ENODEV;
    ipv6_mc_socklist *pmc = find_exact(np, &group, static_cast<int>(gsf->gf_interface));
    if (!pmc)
      return -EADDRNOTAVAIL;
    mode = pmc->sfmode;
    ip6_sf_socklist *psl = pmc->sflist;
    total = psl ? psl->sl_count : 0;
    // The caller's gf_numsrc is the room it has. With 5 sources and room for 3, 3 are copied but 5
    // is returned, which tells the caller to ask again with more room.
    count = total < gsf->gf_numsrc ? total : gsf->gf_numsrc;
    // The copies to user space may fault and sleep: take the sources out first.
    if (count) {
      copy = static_cast<in6_addr *>(kmalloc(count * sizeof(in6_addr), GFP_ATOMIC));
      if (!copy)
        return -ENOMEM;
      memcpy(copy, psl->sl_addr, count * sizeof(in6_addr));
    }
  }
  gsf->gf_fmode = mode;
  gsf->gf_numsrc = total;
  // The length covers the entries really copied. The same macro gives each entry's offset below:
  // GROUP_FILTER_SIZE(0) is the header, and entry i starts at GROUP_FILTER_SIZE(i).
  int len = static_cast<int>(GROUP_FILTER_SIZE(count));
  int err = 0;
  if (copy_to_user(optlen, &len, sizeof(int)) || copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
    err = -EFAULT;
  for (u32 i = 0; !err && i < count; i++) {
    // Zeroed in full, because the storage is larger than the IPv6 address and its remaining bytes
    // also reach user space.
    sockaddr_storage ss = {};
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    memcpy(sin6.sin6_addr, &copy[i], sizeof(sin6.sin6_addr));
    memcpy(&ss, &sin6, sizeof(sin6));
    if (copy_to_user(reinterpret_cast<u8 __user *>(optval) + GROUP_FILTER_SIZE(i), &ss, sizeof(ss)))
      err = -EFAULT;
  }
  kfree(copy);
  return err;
}

bool inet6_mc_check(sock *sk, const in6_addr *mc_addr, const in6_addr *rmt_addr) {
  ipv6_pinfo *np = inet6_sk(sk);
  rcu_read_guard rcu;
  ipv6_mc_socklist *mc;
  // The first membership of the group decides, whatever its device. A socket without one is not
  // filtered here and accepts the packet.
  for (mc = rcu_dereference(np->ipv6_mc_list); mc; mc = rcu_dereference(mc->next))
    if (ipv6_addr_equal(&mc->addr, mc_addr))
      break;
  if (!mc)
    return true;
  const ip6_sf_socklist *psl = rcu_dereference(mc->sflist);
  // No list means no sources: EXCLUDE then accepts all senders, INCLUDE none.
  if (!psl)
    return mc->sfmode == MCAST_EXCLUDE;
  bool listed = false;
  for (u32 i = 0; i < psl->sl_count; i++)
    if (ipv6_addr_equal(&psl->sl_addr[i], rmt_addr)) {
      listed = true;
      break;
    }
  return mc->sfmode == MCAST_INCLUDE ? listed : !listed;
}

// ---- /proc/net/igmp6 and /proc/net/mcfilter6 -------------------------------------------------------

namespace {

int igmp6_mc_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  rcu_read_guard rcu;
  net_device *dev;
  for_each_netdev_rcu(n, dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
      continue;
    bh_guard bh;
    for (ifmcaddr6 *im = idev->mc_list; im; im = im->next) {
      // The expiry is meaningful only while the timer runs; otherwise 0 is shown.
      long left = (im->mca_flags & MAF_TIMER_RUNNING)
                      ? static_cast<long>(jiffies_to_clock_t(im->mca_timer.expires - jiffies))
                      : 0;
      seq_printf(seq, "%-4d %-15s %pi6 %5d %08X %ld\n", dev->ifindex, dev->name, &im->mca_addr, im->mca_users,
                 im->mca_flags, left);
    }
  }
  return 0;
}

int igmp6_mcf_seq_show(seq_file *seq, void *) {
  net *n = static_cast<net *>(seq->private_data);
  seq_puts(seq,
           "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
  rcu_read_guard rcu;
  net_device *dev;
  for_each_netdev_rcu(n, dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
      continue;
    bh_guard bh;
    // A group without source records prints no line here, though it appears in igmp6.
    for (ifmcaddr6 *im = idev->mc_list; im; im = im->next)
      for (ip6_sf_list *psf = im->mca_sources; psf; psf = psf->sf_next)
        seq_printf(seq, "%3d %6.6s %pi6 %pi6 %6lu %6lu\n", dev->ifindex, dev->name, &im->mca_addr, &psf->sf_addr,
                   psf->sf_count[MCAST_INCLUDE], psf->sf_count[MCAST_EXCLUDE]);
  }
  return 0;
}

int igmp6_mc_open(inode *ino, file *f) { return single_open_net(ino, f, igmp6_mc_seq_show); }
int igmp6_mcf_open(inode *ino, file *f) { return single_open_net(ino, f, igmp6_mcf_seq_show); }

const file_operations igmp6_mc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp6_mc_open,
    .release = single_release_net,
};
const file_operations igmp6_mcf_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = igmp6_mcf_open,
    .release = single_release_net,
};

}  // namespace

int igmp6_proc_init(net *n) {
  if (!proc_create("igmp6", 0444, n->proc_net, &igmp6_mc_fops))
    return -ENOMEM;
  // Either both entries exist or neither does: a failure of the second removes the first.
  if (!proc_create("mcfilter6", 0444, n->proc_net, &igmp6_mcf_fops)) {
    remove_proc_entry("igmp6", n->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void igmp6_proc_exit(net *n) {
  remove_proc_entry("mcfilter6", n->proc_net);
  remove_proc_entry("igmp6", n->proc_net);
}

}  // namespace zavik
