// IPv4 device state: creation and destruction with the device, address
// insertion and deletion with primaries, secondaries and promotion, address
// lifetimes, the local-address hash and the source-address look-ups.
#include <zavik/inetdevice.h>

#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include <net/arp.h>
#include <net/dev_core.h>
#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>

namespace zavik {

namespace {

// Keeps one in_device per network device and, on it, a singly linked list of addresses in which
// the primaries come first and the secondaries follow. Device events create and destroy this
// state; insertion and deletion change the list and a global hash under RTNL, then send a netlink
// message and call the address notifier chain, through which the FIB adds and removes routes.
// Readers walk list and hash under RCU, so entries are freed only after a grace period. A
// self-rearming work item expires addresses whose lifetime has run out.
constexpr int IN4_ADDR_HSIZE_SHIFT = 8;
constexpr int IN4_ADDR_HSIZE = 1 << IN4_ADDR_HSIZE_SHIFT;
constexpr unsigned int IPV4_MIN_MTU = 68;
constexpr u32 ADDR_CHECK_FREQUENCY = 120 * HZ;
// Slack of a fiftieth of a second, added to an address's age so that a timer firing slightly early
// still counts the full second.
constexpr u32 ADDRCONF_TIMER_FUZZ_MINUS = HZ > 50 ? HZ / 50 : 1;
constexpr u32 ADDRCONF_TIMER_FUZZ = HZ / 4;
constexpr u32 ADDRCONF_TIMER_FUZZ_MAX = HZ;

// Holds the listed addresses of all devices, keyed by ifa_local; changed under RTNL together with
// the device lists.
hlist_head inet_addr_lst[IN4_ADDR_HSIZE];

BLOCKING_NOTIFIER_HEAD(inetaddr_chain);
BLOCKING_NOTIFIER_HEAD(inetaddr_validator_chain);

// Multiplicative hash: the top 8 bits of the 32-bit product select one of 256 buckets.
u32 inet_addr_hash(__be32 addr) {
  // One namespace: its hash mix is 0.
  return static_cast<u32>(addr * 0x61C88647u) >> (32 - IN4_ADDR_HSIZE_SHIFT);
}

// Readers walk the chains without a lock: one processor, and a removed
// address is freed only after a grace period.
void inet_hash_insert(in_ifaddr *ifa) { hlist_add_head(&ifa->hash, &inet_addr_lst[inet_addr_hash(ifa->ifa_local)]); }
// A null pprev marks an entry that is not hashed, which makes a second removal harmless.
void inet_hash_remove(in_ifaddr *ifa) {
  if (ifa->hash.pprev)
    hlist_del_init(&ifa->hash);
}

void rtmsg_ifa(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
  if (devinet_conf)
    devinet_conf->rtmsg_ifa(event, ifa, nlh, portid);
}

// The address held a reference on its in_device, dropped here after the grace period because
// readers may still follow ifa_dev until then. An address that was never attached has no ifa_dev.
void inet_rcu_free_ifa(rcu_head *head) {
  in_ifaddr *ifa = container_of(head, in_ifaddr, rcu_head_);
  if (ifa->ifa_dev)
    in_dev_put(ifa->ifa_dev);
  kfree(ifa);
}

}  // namespace

void inet_free_ifa(in_ifaddr *ifa) { call_rcu(&ifa->rcu_head_, inet_rcu_free_ifa); }

namespace {

void in_dev_rcu_put(rcu_head *head) { in_dev_put(container_of(head, in_device, rcu_head_)); }

// Takes IPv4 off the device. Setting dead first makes __inet_del_ifa skip promotion, so each round
// of the loop removes exactly the head of the list. The final reference is dropped through RCU,
// after ip_ptr has been cleared, so that readers who fetched the pointer earlier can finish.
void inetdev_destroy(in_device *in_dev) {
  ASSERT_RTNL();
  net_device *dev = in_dev->dev;
  in_dev->dead = 1;
  ip_mc_destroy_dev(in_dev);
  in_ifaddr *ifa;
  while ((ifa = in_dev->ifa_list) != nullptr)
  {
    // A destroy argument of 0 leaves the entry allocated, and the saved pointer is freed on the
    // next line.
    inet_del_ifa(in_dev, &in_dev->ifa_list, 0);
    inet_free_ifa(ifa);
  }
  rcu_assign_pointer(dev->ip_ptr, nullptr);
  if (devinet_conf)
    devinet_conf->sysctl_unregister(in_dev);
  neigh_parms_release(&arp_tbl, in_dev->arp_parms);
  arp_ifdown(dev);
  call_rcu(&in_dev->rcu_head_, in_dev_rcu_put);
}

// Relabels the addresses after a rename. The first gets the plain device name; later ones keep
// their old ":suffix" or, lacking one, get their position. With eth0 renamed to lan0, "eth0:web"
// becomes "lan0:web" and an unsuffixed second address becomes "lan0:2".
void inetdev_changename(net_device *dev, in_device *in_dev) {
  int named = 0;
  for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    char old[IFNAMSIZ];
    memcpy(old, ifa->ifa_label, IFNAMSIZ);
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (named++ == 0)
      goto skip;
    {
      char buf[IFNAMSIZ];
      const char *dot = strchr(old, ':');
      if (!dot) {
        snprintf(buf, sizeof(buf), ":%d", named);
        dot = buf;
      }
      size_t len = strlen(dot);
      // If name and suffix do not fit, the suffix overwrites the end of the name. With an IFNAMSIZ
      // of 16, a 14-character name and ":2" put the suffix at offset 13, leaving one byte for the
      // terminator.
      if (strlen(dev->name) + len < IFNAMSIZ)
        strcat(ifa->ifa_label, dot);
      else
        strcpy(ifa->ifa_label + (IFNAMSIZ - len - 1), dot);
    }
  skip:
    rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
  }
}

// Whether the device may carry IPv4 at this MTU.
bool inetdev_valid_mtu(unsigned int mtu) { return mtu >= IPV4_MIN_MTU; }

// Runs under RTNL for each device event. Without an in_device only registration, or an MTU change
// to a usable value, has an effect: both create the state. IPv4 thus returns when an MTU that fell
// below 68 is raised again.
int inetdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  in_device *in_dev = __in_dev_get_rtnl(dev);
  ASSERT_RTNL();
  if (!in_dev) {
    if (event == NETDEV_REGISTER) {
      in_dev = inetdev_init(dev);
      if (IS_ERR(in_dev))
        return notifier_from_errno(PTR_ERR<int>(in_dev));
      if (dev->flags & IFF_LOOPBACK) {
        ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOXFRM, 1);
        ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY, 1);
      }
    } else if (event == NETDEV_CHANGEMTU) {
      if (inetdev_valid_mtu(dev->mtu))
        (void)inetdev_init(dev);
    }
    return NOTIFY_DONE;
  }
  switch (event) {
    case NETDEV_REGISTER:
      rcu_assign_pointer(dev->ip_ptr, nullptr);
      break;
    case NETDEV_UP:
      if (!inetdev_valid_mtu(dev->mtu))
        break;
      if (dev->flags & IFF_LOOPBACK) {
        in_ifaddr *ifa = inet_alloc_ifa();
        if (ifa) {
          ifa->ifa_local = ifa->ifa_address = cpu_to_be32(0x7f000001);
          ifa->ifa_prefixlen = 8;
          ifa->ifa_mask = inet_make_mask(8);
          // This reference belongs to the address and is given back in inet_rcu_free_ifa.
          in_dev_hold(in_dev);
          ifa->ifa_dev = in_dev;
          ifa->ifa_scope = RT_SCOPE_HOST;
          memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
          set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
          ipv4_devconf_setall(in_dev);
          inet_insert_ifa(ifa);
        }
      }
      ip_mc_up(in_dev);
      // Peers learn each address from a gratuitous request when asked to.
      if (in_dev_conf_all_max(in_dev, IPV4_DEVCONF_ARP_NOTIFY))
        for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
          arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
      break;
    case NETDEV_DOWN:
      ip_mc_down(in_dev);
      break;
    case NETDEV_PRE_TYPE_CHANGE:
      ip_mc_unmap(in_dev);
      break;
    case NETDEV_POST_TYPE_CHANGE:
      ip_mc_remap(in_dev);
      break;
    case NETDEV_CHANGEMTU:
      if (inetdev_valid_mtu(dev->mtu))
        break;
      // Below the minimum MTU the device loses its whole IPv4 state, addresses included, just as
      // on unregistration.
      inetdev_destroy(in_dev);
      break;
    case NETDEV_UNREGISTER:
      inetdev_destroy(in_dev);
      break;
    case NETDEV_CHANGENAME:
      inetdev_changename(dev, in_dev);
      // The configuration directories carry the device's name.
      if (devinet_conf) {
        devinet_conf->sysctl_unregister(in_dev);
        (void)devinet_conf->sysctl_register(in_dev);
      }
      break;
    default:
      break;
  }
  return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

}  // namespace

ipv4_devconf ipv4_devconf_all = {
    nullptr, {0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0}, 0};
// Template that inetdev_init copies into each new device's configuration.
ipv4_devconf ipv4_devconf_dflt = {
    nullptr, {0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10000, 1000, 0, 0, 0}, 0};
// Hooks for netlink messages and sysctl entries. The pointer may be null, so each use here tests
// it first.
const devinet_conf_ops *devinet_conf;

void ipv4_devconf_setall(in_device *in_dev) {
  in_dev->cnf.state = 0x7fffffff;
  in_dev->arp_parms->data_state = (1ul << NEIGH_VAR_DATA_MAX) - 1;
}

// The memory is zeroed, so the entry starts unhashed, without a device and without a creation
// stamp; other functions here rely on these zeros.
in_ifaddr *inet_alloc_ifa() { return static_cast<in_ifaddr *>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL)); }

// Final teardown of an in_device, whose address and multicast lists must be empty by now. If dead
// was not set, the structure is reported and left allocated, since something may still be using
// it.
void in_dev_finish_destroy(in_device *idev) {
  WARN_ON(idev->ifa_list);
  WARN_ON(idev->mc_list);
  kfree(idev->mc_hash);
  dev_put(idev->dev);
  if (!idev->dead) {
    printk(KERN_ERR "Freeing alive in_device %p\n", static_cast<void *>(idev));
    return;
  }
  kfree(idev);
}

// Builds the IPv4 state of a device and returns it or an error pointer, never null. The state is
// published in ip_ptr last, so readers cannot see it half built.
in_device *inetdev_init(net_device *dev) {
  ASSERT_RTNL();
  auto *in_dev = static_cast<in_device *>(kzalloc(sizeof(in_device), GFP_KERNEL));
  if (!in_dev)
    return ERR_PTR<in_device>(-ENOMEM);
  memcpy(&in_dev->cnf, &ipv4_devconf_dflt, sizeof(in_dev->cnf));
  // The copy brought along the template's sysctl pointer, which does not belong to this device.
  in_dev->cnf.sysctl = nullptr;
  in_dev->dev = dev;
  in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
  if (!in_dev->arp_parms) {
    kfree(in_dev);
    return ERR_PTR<in_device>(-ENOMEM);
  }
  // Large receive offload merges packets in a way that is unsuitable for forwarding them.
  if (ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING))
    dev_disable_lro(dev);
  dev_hold(dev);
  in_dev->refcnt = 1;
  if (devinet_conf) {
    int err = devinet_conf->sysctl_register(in_dev);
    if (err) {
      neigh_parms_release(&arp_tbl, in_dev->arp_parms);
      // in_dev_finish_destroy frees only dead state, so the flag must be set before the sole
      // reference is dropped; that path also releases the device reference taken above.
      in_dev->dead = 1;
      in_dev_put(in_dev);
      return ERR_PTR<in_device>(err);
    }
  }
  ip_mc_init_dev(in_dev);
  if (dev->flags & IFF_UP)
    ip_mc_up(in_dev);
  rcu_assign_pointer(dev->ip_ptr, in_dev);
  return in_dev;
}

// The result comes back after the read section has ended and without a reference, so the caller
// must keep it alive by other means, such as holding RTNL. Null means no such device or no IPv4 on
// it.
in_device *inetdev_by_index(net *net, int ifindex) {
  rcu_read_guard rcu;
  net_device *dev = dev_get_by_index_rcu(net, ifindex);
  in_device *in_dev = dev ? __in_dev_get_rcu(dev) : nullptr;
  return in_dev;
}

// Lifetimes are in seconds, counted from ifa_tstamp, which is renewed here; ifa_cstamp keeps the
// first call's time. An infinite valid lifetime is recorded as IFA_F_PERMANENT and not in
// ifa_valid_lft, so readers must test the flag first. A preferred lifetime of 0 deprecates the
// address at once.
void set_ifa_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft) {
  // The cap keeps seconds times HZ within 31 bits: with HZ at 1000 it is 2147483 seconds.
  constexpr u32 max_secs = 0x7fffffff / HZ;
  ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
  if (valid_lft == INFINITY_LIFE_TIME)
    ifa->ifa_flags |= IFA_F_PERMANENT;
  else
    ifa->ifa_valid_lft = valid_lft > max_secs ? max_secs : valid_lft;
  if (prefered_lft != INFINITY_LIFE_TIME) {
    ifa->ifa_preferred_lft = prefered_lft > max_secs ? max_secs : prefered_lft;
    if (!prefered_lft)
      ifa->ifa_flags |= IFA_F_DEPRECATED;
  }
  ifa->ifa_tstamp = jiffies;
  if (!ifa->ifa_cstamp)
    ifa->ifa_cstamp = ifa->ifa_tstamp;
}

int inet_abc_len(__be32 addr) {
  u32 a = be32_to_cpu(addr);
  if ((a >> 24) == 0 || a == 0xffffffff)
    return 0;
  if (!(a & 0x80000000))
    return 8;
  if ((a & 0xc0000000) == 0x80000000)
    return 16;
  if ((a & 0xe0000000) == 0xc0000000)
    return 24;
  if ((a & 0xf0000000) == 0xe0000000)
    return -1;
  return 32;
}

// Takes over the address whatever the outcome: each failure path frees it, and so does a zero
// ifa_local, which returns 0. The caller must not touch the entry after an error.
int __inet_insert_ifa(in_ifaddr *ifa, nlmsghdr *nlh, u32 portid, netlink_ext_ack *extack) {
  in_device *in_dev = ifa->ifa_dev;
  ASSERT_RTNL();
  if (!ifa->ifa_local) {
    inet_free_ifa(ifa);
    return 0;
  }
  ifa->ifa_flags &= 0xfffff6a0u;
  in_ifaddr **last_primary = &in_dev->ifa_list;
  in_ifaddr **ifap;
  in_ifaddr *ifa1;
  for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
      last_primary = &ifa1->ifa_next;
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
      if (ifa1->ifa_local == ifa->ifa_local) {
        inet_free_ifa(ifa);
        return -EEXIST;
      }
      if (ifa1->ifa_scope != ifa->ifa_scope) {
        inet_free_ifa(ifa);
        return -EINVAL;
      }
      ifa->ifa_flags |= IFA_F_SECONDARY;
    }
  }

  // Validators may refuse the address, so they run before the list or the hash has changed.
  in_validator_info ivi = {ifa->ifa_address, in_dev, extack};
  int ret = notifier_to_errno(blocking_notifier_call_chain(&inetaddr_validator_chain, NETDEV_UP, &ivi));
  if (ret) {
    inet_free_ifa(ifa);
    return ret;
  }

  // A primary goes in behind the last primary whose scope value is not smaller than its own, a
  // secondary at the tail where the walk ended. This keeps primaries in front, which lets look-ups
  // stop at the first secondary.
  if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    prandom_seed(ifa->ifa_local);
    ifap = last_primary;
  }
  // The new entry's next pointer is set before the entry is published, so a concurrent reader
  // always finds the rest of the list.
  ifa->ifa_next = *ifap;
  rcu_assign_pointer(*ifap, ifa);
  inet_hash_insert(ifa);

  // The new address may expire before the next planned check, so the check is run at once and
  // works out its own next time.
  cancel_delayed_work(&check_lifetime_work);
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);

  rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
  blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
  return 0;
}

// Removes the address that *ifap points to; RTNL must be held. The destroy argument decides only
// whether this address is freed: secondaries that go with it are always freed here.
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 portid) {
  in_ifaddr *promote = nullptr;
  in_ifaddr *ifa1 = *ifap;
  in_ifaddr *last_prim = in_dev->ifa_list;
  in_ifaddr *prev_prom = nullptr;
  int do_promote = in_dev_conf_all_or(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);
  ASSERT_RTNL();

  if (in_dev->dead)
    goto no_promotions;

  // The secondaries of a primary go with it, or the first of them takes its place.
  if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
    in_ifaddr **ifap1 = &ifa1->ifa_next;
    in_ifaddr *ifa;
    while ((ifa = *ifap1) != nullptr) {
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
        last_prim = ifa;
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
          !inet_ifa_match(ifa1->ifa_address, ifa)) {
        ifap1 = &ifa->ifa_next;
        // Remembers the entry just before the candidate. It stays null if the candidate directly
        // follows the deleted address and so needs no move.
        prev_prom = ifa;
        continue;
      }
      if (!do_promote) {
        inet_hash_remove(ifa);
        *ifap1 = ifa->ifa_next;
        rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
        inet_free_ifa(ifa);
      } else {
        promote = ifa;
        break;
      }
    }
  }
  // The promoted address and the secondaries of its subnet change their
  // preferred source: drop their routes while all are still listed, and
  // add them back after the promotion.
  for (in_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next)
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
      fib_del_ifaddr(ifa, ifa1);

no_promotions:
  *ifap = ifa1->ifa_next;
  inet_hash_remove(ifa1);
  rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
  blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);

  if (promote) {
    in_ifaddr *next_sec = promote->ifa_next;
    if (prev_prom) {
      prev_prom->ifa_next = next_sec;
      if (last_prim == ifa1) {
        promote->ifa_next = in_dev->ifa_list;
        in_dev->ifa_list = promote;
      } else {
        promote->ifa_next = last_prim->ifa_next;
        last_prim->ifa_next = promote;
      }
    }
    // The flag is cleared before the notifier runs, so the FIB installs the subnet's routes as for
    // any primary.
    promote->ifa_flags &= ~IFA_F_SECONDARY;
    rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
    for (in_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next)
      if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
        fib_add_ifaddr(ifa);
  }
  if (destroy)
    inet_free_ifa(ifa1);
}

// Each bucket is scanned first under RCU alone, and RTNL is taken only if something has to change.
// The second pass judges every entry again, because the list may have changed before the lock was
// obtained.
void check_lifetime(work_struct *) {
  unsigned long now = jiffies;
  unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
  for (int i = 0; i < IN4_ADDR_HSIZE; i++) {
    bool change_needed = false;
    rcu_read_lock();
    in_ifaddr *ifa;
    hlist_for_each_entry(ifa, &inet_addr_lst[i], hash) {
      if (ifa->ifa_flags & IFA_F_PERMANENT)
        continue;
      // With HZ at 1000 the slack is 20 ticks: an address stamped 59985 ticks ago yields 60005 /
      // 1000 = 60 seconds and expires on a 60-second lifetime.
      unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
      if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
        change_needed = true;
      } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
        continue;
      } else if (age >= ifa->ifa_preferred_lft) {
        if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
          next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
        if (!(ifa->ifa_flags & IFA_F_DEPRECATED))
          change_needed = true;
      } else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
        next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
      }
    }
    rcu_read_unlock();
    if (!change_needed)
      continue;
    rtnl_lock();
    hlist_node *n;
    hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
      if (ifa->ifa_flags & IFA_F_PERMANENT)
        continue;
      unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
      if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
        in_ifaddr **ifap;
        // The list is singly linked, so deletion needs the address of the pointer that leads to
        // the entry.
        for (ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
          if (*ifap == ifa) {
            inet_del_ifa(ifa->ifa_dev, ifap, 1);
            break;
          }
        }
      } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                 !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
        ifa->ifa_flags |= IFA_F_DEPRECATED;
        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
      }
    }
    rtnl_unlock();
  }
  unsigned long next_sec = round_jiffies_up(next);
  unsigned long next_sched = next;
  // A whole-second wake-up is preferred if it costs less than a quarter second. With HZ at 1000,
  // 10800 rounded to 11000 is accepted, but 10600 stays as it is.
  if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
    next_sched = next_sec;
  // The clock is read again because waiting for RTNL may have taken long; the floor of one second
  // also keeps the unsigned delay from wrapping.
  now = jiffies;
  if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX))
    next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

delayed_work check_lifetime_work;

__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope) {
  __be32 addr = 0;
  rcu_read_guard rcu;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (in_dev) {
    for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
      if (ifa->ifa_scope > scope)
        continue;
      if (!dst || inet_ifa_match(dst, ifa)) {
        addr = ifa->ifa_local;
        break;
      }
      if (!addr)
        addr = ifa->ifa_local;
    }
  }
  if (!addr) {
    net_device *d;
    for_each_netdev_rcu(&init_net, d) {
      in_device *id = __in_dev_get_rcu(d);
      if (!id)
        continue;
      for (in_ifaddr *ifa = id->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
        if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
          addr = ifa->ifa_local;
          break;
        }
      }
      if (addr)
        break;
    }
  }
  return addr;
}

namespace {

__be32 confirm_addr_indev(in_device *in_dev, __be32 dst, __be32 local, int scope) {
  int same = 0;
  __be32 addr = 0;
  for (in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
      addr = ifa->ifa_local;
      if (same)
        break;
    }
    if (!same) {
      same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
      if (same && addr) {
        if (local || !dst)
          break;
        if (inet_ifa_match(addr, ifa))
          break;
        if (ifa->ifa_scope <= scope) {
          addr = ifa->ifa_local;
          break;
        }
        // The matching subnet holds neither the candidate nor a usable address, so the search for
        // a subnet goes on.
        same = 0;
      }
    }
  }
  return same ? addr : 0;
}

}  // namespace

// A null in_dev widens the search to the namespace's devices, and the first confirmed address
// wins.
__be32 inet_confirm_addr(net *net, in_device *in_dev, __be32 dst, __be32 local, int scope) {
  if (in_dev)
    return confirm_addr_indev(in_dev, dst, local, scope);
  __be32 addr = 0;
  rcu_read_guard rcu;
  net_device *dev;
  for_each_netdev_rcu(net, dev) {
    in_dev = __in_dev_get_rcu(dev);
    if (in_dev) {
      addr = confirm_addr_indev(in_dev, dst, local, scope);
      if (addr)
        break;
    }
  }
  return addr;
}

// Without devref the device comes back with no reference, so the caller must itself hold RCU or
// RTNL while using it.
net_device *__ip_dev_find(net *n, __be32 addr, bool devref) {
  net_device *result = nullptr;
  rcu_read_guard rcu;
  in_ifaddr *ifa;
  hlist_for_each_entry(ifa, &inet_addr_lst[inet_addr_hash(addr)], hash) {
    if (ifa->ifa_local == addr) {
      result = ifa->ifa_dev->dev;
      break;
    }
  }
  // A miss may still be local through a local route (127.0.0.5 on lo
  // holding 127.0.0.1/8).
  if (!result) {
    fib_table *local = fib_get_table(n, RT_TABLE_LOCAL);
    flowi4 fl4 = {};
    fl4.daddr = addr;
    fib_lookup_result res = {};
    if (local && !fib_table_lookup(local, &fl4, &res, FIB_FLAG_NO_REF) && res.type == RTN_LOCAL)
      result = FIB_RES_NH(res).nh_dev;
  }
  if (result && devref)
    dev_hold(result);
  return result;
}

// True if one primary's subnet holds both addresses; a zero b is ignored. Secondaries add nothing,
// since each shares its primary's subnet.
int inet_addr_onlink(in_device *in_dev, __be32 a, __be32 b) {
  rcu_read_lock();
  for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
    if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
      rcu_read_unlock();
      return 1;
    }
  }
  rcu_read_unlock();
  return 0;
}

// Returns the primary with exactly this mask; the FIB uses it to find the primary behind a
// secondary.
in_ifaddr *inet_ifa_byprefix(in_device *in_dev, __be32 prefix, __be32 mask) {
  ASSERT_RTNL();
  for (in_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
    if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
      return ifa;
  return nullptr;
}

int register_inetaddr_notifier(notifier_block *nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
int register_inetaddr_validator_notifier(notifier_block *nb) {
  return blocking_notifier_chain_register(&inetaddr_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&inetaddr_validator_chain, nb);
}

// The work item and the hash must be ready before the notifier is registered, because registration
// replays events for existing devices and these can already insert addresses.
void devinet_init() {
  INIT_DELAYED_WORK(&check_lifetime_work, check_lifetime);
  for (hlist_head &h : inet_addr_lst)
    INIT_HLIST_HEAD(&h);
  register_netdevice_notifier(&ip_netdev_notifier);
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

}  // namespace zavik
