// IPv6 anycast addresses: a device's records, each backed by a local route
// so the host takes packets for it and joined to its solicited-node group
// so neighbour discovery answers for it; the memberships that let a socket
// add one; the queries of the other parts; and /proc/net/anycast6.
#include <net/ip6_anycast.h>

#include <net/addrconf.h>
#include <net/inet6_sock.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/anycast"

namespace zavik {

namespace {

// The reference count governs only the record's lifetime and is separate from aca_users, which
// counts joins. Call this only while the record cannot go away, as under the guard that protects
// the list.
void aca_get(ifacaddr6 *aca) { refcount_inc(&aca->aca_refcnt); }

// The last put releases what the record owns: its route reference if it has one, its hold on the
// inet6_dev, then its memory.
void aca_put(ifacaddr6 *aca) {
  if (!refcount_dec_and_test(&aca->aca_refcnt))
    return;
  if (aca->aca_rt)
    ip6_rt_put(aca->aca_rt);
  in6_dev_put(aca->aca_idev);
  kfree(aca);
}

// The record's route leaves the table; the table's reference goes with it.
void aca_del_route(ifacaddr6 *aca) {
  if (!aca->aca_rt)
    return;
  // The extra hold is handed to the ip6_del_rt call, so the record's own reference is still there
  // for aca_put to drop.
  dst_hold(&aca->aca_rt->dst);
  (void)ip6_del_rt(aca->aca_rt);
}

}  // namespace

// ---- Socket memberships ----------------------------------------------------------------------

int ipv6_sock_ac_join(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL();
  if (!capable(CAP_NET_ADMIN))
    return -EPERM;
  net *n = sock_net(sk);
  // A multicast address, or one the namespace already has as an address of its own, cannot be
  // joined as anycast. No device is named, so the check is not tied to one.
  if (ipv6_addr_is_multicast(addr) || ipv6_chk_addr(n, addr, nullptr, 0))
    return -EINVAL;
  // Allocated before any device state changes, so running out of memory leaves nothing to undo.
  // While pac is non-null this function still owns it, and the exit path frees it.
  auto *pac = static_cast<ipv6_ac_socklist *>(sock_kmalloc(sk, sizeof(ipv6_ac_socklist), GFP_KERNEL));
  if (!pac)
    return -ENOMEM;
  pac->acl_next = nullptr;
  pac->acl_addr = *addr;

  int err = 0;
  bool ishost = !n->ipv6.devconf_all->forwarding;
  net_device *dev = nullptr;
  inet6_dev *idev;
  if (ifindex == 0) {
    rt6_info *rt = rt6_lookup(n, addr, nullptr, 0, 0);
    if (rt) {
      dev = rt->dst.dev;
      // The route is released but its device pointer stays in use; RTNL, held by the caller, keeps
      // the device from being unregistered meanwhile.
      ip6_rt_put(rt);
    } else if (ishost) {
      err = -EADDRNOTAVAIL;
      goto error;
    } else {
      // A router takes the first device that is up and not a loopback.
      dev = __dev_get_by_flags(n, IFF_UP, IFF_UP | IFF_LOOPBACK);
    }
  } else {
    dev = __dev_get_by_index(n, ifindex);
  }
  if (!dev) {
    err = -ENODEV;
    goto error;
  }
  idev = __in6_dev_get(dev);
  if (!idev) {
    // A device the caller named that has no IPv6 state is reported as a device error, while one
    // picked by the code above becomes an address error.
    err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
    goto error;
  }
  // From here on the device's own setting decides.
  ishost = !idev->cnf.forwarding;
  pac->acl_ifindex = dev->ifindex;
  // A host takes anycast only inside its on-link prefixes.
  if (!ipv6_chk_prefix(addr, dev) && ishost) {
    err = -EADDRNOTAVAIL;
    goto error;
  }
  err = __ipv6_dev_ac_inc(idev, addr);
  // Only a successful join links the membership, at the head of the socket's list. Clearing pac
  // passes ownership to the socket, so the shared exit below does not free it.
  if (!err) {
    ipv6_pinfo *np = inet6_sk(sk);
    pac->acl_next = np->ipv6_ac_list;
    np->ipv6_ac_list = pac;
    pac = nullptr;
  }
error:
  if (pac)
    sock_kfree_s(sk, pac, sizeof(*pac));
  return err;
}

// Removes the newest matching membership, where an ifindex of 0 matches on any device, and gives
// back one use of the device's record. Two joins of the same address make two entries and need two
// drops.
int ipv6_sock_ac_drop(sock *sk, int ifindex, const in6_addr *addr) {
  ASSERT_RTNL();
  ipv6_pinfo *np = inet6_sk(sk);
  ipv6_ac_socklist *pac, *prev = nullptr;
  for (pac = np->ipv6_ac_list; pac; pac = pac->acl_next) {
    if ((ifindex == 0 || pac->acl_ifindex == ifindex) && ipv6_addr_equal(&pac->acl_addr, addr))
      break;
    prev = pac;
  }
  if (!pac)
    return -ENOENT;
  if (prev)
    prev->acl_next = pac->acl_next;
  else
    np->ipv6_ac_list = pac->acl_next;
  // The device may have gone since the join. The socket's entry is then simply freed, and the drop
  // still succeeds.
  net_device *dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
  if (dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
      (void)__ipv6_dev_ac_dec(idev, &pac->acl_addr);
  }
  sock_kfree_s(sk, pac, sizeof(*pac));
  return 0;
}

void __ipv6_sock_ac_close(sock *sk) {
  ASSERT_RTNL();
  ipv6_pinfo *np = inet6_sk(sk);
  ipv6_ac_socklist *pac = np->ipv6_ac_list;
  np->ipv6_ac_list = nullptr;
  // Zero can start the comparison because a stored acl_ifindex comes from a real device, so the
  // first entry triggers a look-up.
  int prev_index = 0;
  net_device *dev = nullptr;
  while (pac) {
    ipv6_ac_socklist *next = pac->acl_next;
    // One device look-up per run of equal indexes.
    if (pac->acl_ifindex != prev_index) {
      dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
      prev_index = pac->acl_ifindex;
    }
    inet6_dev *idev = dev ? __in6_dev_get(dev) : nullptr;
    if (idev)
      (void)__ipv6_dev_ac_dec(idev, &pac->acl_addr);
    sock_kfree_s(sk, pac, sizeof(*pac));
    pac = next;
  }
}

// A socket without memberships returns before taking RTNL; otherwise the lock is taken here, so
// the caller must not already hold it.
void ipv6_sock_ac_close(sock *sk) {
  if (!inet6_sk(sk)->ipv6_ac_list)
    return;
  rtnl_lock();
  __ipv6_sock_ac_close(sk);
  rtnl_unlock();
}

// ---- Device records --------------------------------------------------------------------------

int __ipv6_dev_ac_inc(inet6_dev *idev, const in6_addr *addr) {
  ASSERT_RTNL();
  ifacaddr6 *aca;
  {
    bh_guard guard;  // the device's list
    // Tested under the same guard as the insertion, so no record is added to a device already
    // marked dead.
    if (idev->dead)
      return -ENODEV;
    for (aca = idev->ac_list; aca; aca = aca->aca_next) {
      if (ipv6_addr_equal(&aca->aca_addr, addr)) {
        // A repeated join only counts: users goes from 1 to 2, and the route and group set up by
        // the first join serve both.
        aca->aca_users++;
        return 0;
      }
    }
    rt6_info *rt = addrconf_dst_alloc(idev, addr, true);
    if (IS_ERR(rt))
      return PTR_ERR<int>(rt);
    // The allocation must not sleep, because the guard has bottom halves disabled.
    aca = static_cast<ifacaddr6 *>(kzalloc(sizeof(ifacaddr6), GFP_ATOMIC));
    if (!aca) {
      if (rt)
        ip6_rt_put(rt);
      return -ENOMEM;
    }
    aca->aca_addr = *addr;
    in6_dev_hold(idev);
    aca->aca_idev = idev;
    aca->aca_rt = rt;
    aca->aca_users = 1;
    aca->aca_cstamp = aca->aca_tstamp = jiffies;
    // This first reference belongs to the list. The aca_get below makes it 2 for the unlocked
    // part, and the final aca_put brings it back to 1.
    refcount_set(&aca->aca_refcnt, 1);
    aca->aca_next = idev->ac_list;
    idev->ac_list = aca;
    // Kept over the unlocked part below, where a leave may take it off.
    aca_get(aca);
  }
  if (aca->aca_rt)
    (void)ip6_ins_rt(aca->aca_rt);
  addrconf_join_solict(idev->dev, &aca->aca_addr);
  aca_put(aca);
  return 0;
}

// Undoes one __ipv6_dev_ac_inc, returning -ENOENT if the device has no such record. The record is
// unlinked under the guard and torn down after it, so a new walk of the list cannot find it half
// dismantled.
int __ipv6_dev_ac_dec(inet6_dev *idev, const in6_addr *addr) {
  ASSERT_RTNL();
  ifacaddr6 *aca;
  {
    bh_guard guard;
    ifacaddr6 *prev = nullptr;
    for (aca = idev->ac_list; aca; aca = aca->aca_next) {
      if (ipv6_addr_equal(&aca->aca_addr, addr))
        break;
      prev = aca;
    }
    if (!aca)
      return -ENOENT;
    // With 2 users the count drops to 1 and the record stays; from 1 it reaches 0 and the teardown
    // follows.
    if (--aca->aca_users > 0)
      return 0;
    if (prev)
      prev->aca_next = aca->aca_next;
    else
      idev->ac_list = aca->aca_next;
  }
  addrconf_leave_solict(idev, &aca->aca_addr);
  aca_del_route(aca);
  // Comes last because the group leave and the route removal both still read the record.
  aca_put(aca);
  return 0;
}

// Empties the list whatever aca_users says. Sockets keep their membership entries, and a later
// drop or close ignores the -ENOENT it gets for a missing record.
void ipv6_ac_destroy_dev(inet6_dev *idev) {
  ASSERT_RTNL();
  for (;;) {
    ifacaddr6 *aca;
    {
      bh_guard guard;
      aca = idev->ac_list;
      if (!aca)
        break;
      idev->ac_list = aca->aca_next;
    }
    addrconf_leave_solict(idev, &aca->aca_addr);
    aca_del_route(aca);
    aca_put(aca);
  }
}

// ---- Queries ---------------------------------------------------------------------------------

bool ipv6_chk_acast_dev(net_device *dev, const in6_addr *addr) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return false;
  bh_guard guard;
  for (ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
    if (ipv6_addr_equal(&aca->aca_addr, addr))
      return true;
  }
  return false;
}

// A null dev searches each device of the namespace. The RCU guard keeps the devices and their IPv6
// state valid during the search.
bool ipv6_chk_acast_addr(net *n, net_device *dev, const in6_addr *addr) {
  rcu_read_guard rcu;
  if (dev)
    return ipv6_chk_acast_dev(dev, addr);
  for_each_netdev_rcu(n, dev) {
    if (ipv6_chk_acast_dev(dev, addr))
      return true;
  }
  return false;
}

// A link-local address has meaning only on its own link, so it is looked up on dev alone; other
// addresses may sit on any device.
bool ipv6_chk_acast_addr_src(net *n, net_device *dev, const in6_addr *addr) {
  return ipv6_chk_acast_addr(n, (ipv6_addr_type(addr) & IPV6_ADDR_LINKLOCAL) ? dev : nullptr, addr);
}

// ---- /proc/net/anycast6 ----------------------------------------------------------------------

namespace {

// The pos-th record over the devices of the namespace, in their order.
ifacaddr6 *ac6_get(net *n, loff_t pos) {
  net_device *dev;
  for_each_netdev_rcu(n, dev) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
      continue;
    for (ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
      // With two records on the first device, pos 3 counts down past both and one more, and
      // returns the second record of the next device.
      if (pos-- == 0)
        return aca;
    }
  }
  return nullptr;
}

// Both protections stay on until ac6_seq_stop, because the record pointer returned here is used by
// the show and next calls that follow.
void *ac6_seq_start(seq_file *, loff_t *pos) {
  rcu_read_lock();
  local_bh_disable();
  return ac6_get(&init_net, *pos);
}

void *ac6_seq_next(seq_file *, void *v, loff_t *pos) {
  // Advanced even when no record follows, so a later read resumes past the end instead of
  // repeating the last line.
  ++*pos;
  auto *aca = static_cast<ifacaddr6 *>(v);
  if (aca->aca_next)
    return aca->aca_next;
  // The first record of the next device that has one.
  net_device *dev = aca->aca_idev->dev;
  list_for_each_entry_continue(dev, &init_net.dev_base_head, dev_list) {
    inet6_dev *idev = __in6_dev_get(dev);
    if (idev && idev->ac_list)
      return idev->ac_list;
  }
  return nullptr;
}

void ac6_seq_stop(seq_file *, void *) {
  local_bh_enable();
  rcu_read_unlock();
}

int ac6_seq_show(seq_file *seq, void *v) {
  auto *aca = static_cast<ifacaddr6 *>(v);
  net_device *dev = aca->aca_idev->dev;
  seq_printf(seq, "%-4d %-15s %pi6 %5d\n", dev->ifindex, dev->name, &aca->aca_addr, aca->aca_users);
  return 0;
}

const seq_operations ac6_seq_ops = {
    .start = ac6_seq_start,
    .stop = ac6_seq_stop,
    .next = ac6_seq_next,
    .show = ac6_seq_show,
};

int ac6_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &ac6_seq_ops, 0); }

const file_operations ac6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ac6_seq_open,
    .release = seq_release_net,
};

}  // namespace

int ac6_proc_init(net *n) {
  if (!proc_create("anycast6", 0444, n->proc_net, &ac6_seq_fops))
    return -ENOMEM;
  return 0;
}

void ac6_proc_exit(net *n) { remove_proc_entry("anycast6", n->proc_net); }

}  // namespace zavik
