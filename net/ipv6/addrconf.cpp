// IPv6 device state: the per-device record `inet6_dev` with its creation
// and undo, the device events (`addrconf_notify`), taking a device's IPv6
// state down (`addrconf_ifdown`), the link-local address of a device that
// comes up, the address hash the records' addresses live in, the
// "ipv6_addrconf" workqueue and the address-configuration start-up.
#include <net/addrconf.h>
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
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rculist.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/workqueue.h>

#undef RTNL_SRC
#define RTNL_SRC "net/ipv6/addrconf"

namespace zavik {

workqueue *addrconf_wq;

namespace {

// Hardware types of the tunnels and of devices without a link layer.
inline constexpr u16 ARPHRD_ARCNET = 7, ARPHRD_IEEE1394 = 24, ARPHRD_INFINIBAND = 32, ARPHRD_TUNNEL = 768,
                     ARPHRD_TUNNEL6 = 769, ARPHRD_SIT = 776, ARPHRD_IPGRE = 778, ARPHRD_FDDI = 774,
                     ARPHRD_IP6GRE = 823, ARPHRD_6LOWPAN = 825, ARPHRD_NONE = 0xFFFE;

// ---- The address hash -------------------------------------------------------------------------

constexpr int IN6_ADDR_HSIZE_SHIFT = 4;
constexpr int IN6_ADDR_HSIZE = 1 << IN6_ADDR_HSIZE_SHIFT;

hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];

unsigned int inet6_addr_hash(const in6_addr *addr) {
  u32 v = ipv6_addr_word(addr, 0) ^ ipv6_addr_word(addr, 1) ^ ipv6_addr_word(addr, 2) ^ ipv6_addr_word(addr, 3);
  return (v * 0x61C88647u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

// The validation record the validator chain gets before an address is
// added.
struct in6_validator_info {
  in6_addr i6vi_addr;
  inet6_dev *i6vi_dev;
  void *extack;
};

void inet6_ifa_free_rcu(rcu_head *head) {
  inet6_ifaddr *ifp = container_of(head, inet6_ifaddr, rcu);
  in6_dev_put(ifp->idev);
  kfree(ifp);
}


}  // namespace

void in6_ifa_put(inet6_ifaddr *ifp) {
  if (refcount_dec_and_test(&ifp->refcnt))
    call_rcu(&ifp->rcu, inet6_ifa_free_rcu);
}

namespace {

// The source scope an address sorts by in its device's list.
int ipv6_addr_src_scope(int type) { return (type == IPV6_ADDR_ANY) ? 0x10 : (type >> 16) & 0xff; }

// Keeps the list in decreasing source scope, newest first within one.
void ipv6_link_dev_addr(inet6_dev *idev, inet6_ifaddr *ifp) {
  int ifp_scope = ipv6_addr_src_scope(__ipv6_addr_type(&ifp->addr));
  list_head *p;
  list_for_each(p, &idev->addr_list) {
    inet6_ifaddr *ifa = list_entry(p, inet6_ifaddr, if_list);
    if (ifp_scope >= ipv6_addr_src_scope(__ipv6_addr_type(&ifa->addr)))
      break;
  }
  list_add_tail_rcu(&ifp->if_list, p);
}

void addrconf_dad_work(work_struct *) {}

// Adds addr to idev: the address with one reference for the caller, or an
// encoded error. Requires RTNL.
inet6_ifaddr *ipv6_add_addr(inet6_dev *idev, const in6_addr *addr, u32 plen, int scope, u32 flags, u32 valid_lft,
                            u32 prefered_lft) {
  ASSERT_RTNL();
  if (idev->dead)
    return ERR_PTR<inet6_ifaddr>(-ENODEV);
  if (idev->cnf.disable_ipv6)
    return ERR_PTR<inet6_ifaddr>(-EACCES);
  in6_validator_info i6vi = {*addr, idev, nullptr};
  int err = notifier_to_errno(inet6addr_validator_notifier_call_chain(NETDEV_UP, &i6vi));
  if (err)
    return ERR_PTR<inet6_ifaddr>(err);
  unsigned int hash = inet6_addr_hash(addr);
  {
    bh_guard guard;  // the hash chains
    inet6_ifaddr *ifa;
    hlist_for_each_entry(ifa, &inet6_addr_lst[hash], addr_lst) {
      if (ipv6_addr_equal(&ifa->addr, addr) && ifa->idev->dev == idev->dev)
        return ERR_PTR<inet6_ifaddr>(-EEXIST);
    }
  }
  auto *ifa = static_cast<inet6_ifaddr *>(kzalloc(sizeof(inet6_ifaddr), GFP_KERNEL));
  if (!ifa)
    return ERR_PTR<inet6_ifaddr>(-ENOBUFS);
  ifa->addr = *addr;
  INIT_DELAYED_WORK(&ifa->dad_work, addrconf_dad_work);
  INIT_HLIST_NODE(&ifa->addr_lst);
  INIT_LIST_HEAD(&ifa->tmp_list);
  ifa->scope = static_cast<u16>(scope);
  ifa->prefix_len = plen;
  ifa->flags = flags;
  // An address waits for duplicate detection unless it is exempt.
  if (!(flags & IFA_F_NODAD))
    ifa->flags |= IFA_F_TENTATIVE;
  ifa->valid_lft = valid_lft;
  ifa->prefered_lft = prefered_lft;
  ifa->cstamp = ifa->tstamp = jiffies;
  ifa->state = INET6_IFADDR_STATE_PREDAD;
  in6_dev_hold(idev);
  ifa->idev = idev;
  // One reference for the hash and the device's list, one for the caller.
  refcount_set(&ifa->refcnt, 2);
  // FIXME: `addrconf_dst_alloc`: the address's host route, once routes
  // can be added.
  {
    bh_guard guard;
    hlist_add_head(&ifa->addr_lst, &inet6_addr_lst[hash]);
    ipv6_link_dev_addr(idev, ifa);
  }
  return ifa;
}

// Whether the device must give up this address on a down: all but
// permanent addresses when the device keeps addresses, and always the
// loopback and link-local ones.
bool addr_is_local(const in6_addr *addr) {
  return ipv6_addr_type(addr) & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK);
}

}  // namespace

int ipv6_chk_addr(net *, const in6_addr *addr, const net_device *dev, int strict) {
  unsigned int hash = inet6_addr_hash(addr);
  rcu_read_guard rcu;
  inet6_ifaddr *ifp;
  hlist_for_each_entry(ifp, &inet6_addr_lst[hash], addr_lst) {
    if (!ipv6_addr_equal(&ifp->addr, addr))
      continue;
    // Addresses still on probation are not ours yet.
    if ((ifp->flags & IFA_F_TENTATIVE) && !(ifp->flags & IFA_F_OPTIMISTIC))
      continue;
    if (!dev || ifp->idev->dev == dev || !(ifp->scope & (IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK) || strict))
      return 1;
  }
  return 0;
}

// ---- Device records -----------------------------------------------------------------------------

namespace {

// Whether dev can carry IPv6 traffic now: operationally up (or unknown)
// and sending through a real queueing discipline.
bool addrconf_link_ready(const net_device *dev) {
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

void free_stats(inet6_dev *idev) {
  kfree(idev->stats.icmpv6msg);
  kfree(idev->stats.icmpv6);
  kfree(idev->stats.ipv6);
  idev->stats = {};
}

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
    free_stats(ndev);
    neigh_parms_release(&nd_tbl, ndev->nd_parms);
    dev_put(dev);
    kfree(ndev);
    return ERR_PTR<inet6_dev>(-ENOMEM);
  }
  atomic_set(&ndev->refcnt, 1);
  if (dev->flags & (IFF_NOARP | IFF_LOOPBACK))
    ndev->cnf.accept_dad = -1;
  INIT_LIST_HEAD(&ndev->tempaddr_list);
  ndev->desync_factor = 0xFFFFFFFF;
  if ((dev->flags & IFF_LOOPBACK) || dev->type == ARPHRD_TUNNEL || dev->type == ARPHRD_TUNNEL6 ||
      dev->type == ARPHRD_SIT || dev->type == ARPHRD_NONE) {
    ndev->cnf.use_tempaddr = -1;
  } else {
    // The identifier of temporary addresses: random, never the universal
    // form.
    get_random_bytes(ndev->rndid, sizeof(ndev->rndid));
    ndev->rndid[0] &= static_cast<u8>(~0x02);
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
    ndev->dead = 1;
    in6_dev_put(ndev);
    return ERR_PTR<inet6_dev>(err);
  }
  rcu_assign_pointer(dev->ip6_ptr, ndev);
  (void)ipv6_dev_mc_inc(dev, &in6addr_interfacelocal_allnodes);
  (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allnodes);
  if (ndev->cnf.forwarding && (dev->flags & IFF_MULTICAST))
    (void)ipv6_dev_mc_inc(dev, &in6addr_linklocal_allrouters);
  return ndev;
}

}  // namespace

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

int ipv6_generate_eui64(u8 *eui, net_device *dev) {
  switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
      // The 48-bit MAC address with ff:fe in the middle and the
      // universal/local bit flipped.
      if (dev->addr_len != ETH_ALEN)
        return -1;
      memcpy(eui, dev->dev_addr, 3);
      eui[3] = 0xFF;
      eui[4] = 0xFE;
      memcpy(eui + 5, dev->dev_addr + 3, 3);
      eui[0] ^= 2;
      return 0;
    default:
      // FIXME: `addrconf_ifid_ip6tnl`: the identifiers of tunnels,
      // InfiniBand, ARCnet and IEEE 1394 devices.
      return -1;
  }
}

namespace {

void addrconf_add_linklocal(inet6_dev *idev, const in6_addr *addr, u32 flags) {
  inet6_ifaddr *ifp = ipv6_add_addr(idev, addr, 64, IPV6_ADDR_LINKLOCAL, flags | IFA_F_PERMANENT,
                                    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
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
  in6_addr addr = {{{0xfe, 0x80}}};
  switch (idev->cnf.addr_gen_mode) {
    case IN6_ADDR_GEN_MODE_RANDOM:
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
  inet6_ifaddr *ifp = ipv6_add_addr(idev, &lo, 128, IPV6_ADDR_LOOPBACK, IFA_F_PERMANENT | IFA_F_NODAD,
                                    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  if (IS_ERR(ifp))
    return;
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
  if (dev->type == ARPHRD_NONE && idev->cnf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
    idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_RANDOM;
  addrconf_addr_gen(idev);
}

// ---- Taking a device down -------------------------------------------------------------------------

int addrconf_ifdown(net_device *dev, int how) {
  ASSERT_RTNL();
  net *n = dev_net(dev);
  rt6_ifdown(n, dev);
  neigh_ifdown(&nd_tbl, dev);
  inet6_dev *idev = __in6_dev_get(dev);
  if (!idev)
    return -ENODEV;
  if (how) {
    idev->dead = 1;
    rcu_assign_pointer(dev->ip6_ptr, nullptr);
    snmp6_unregister_dev(idev);
  }
  bool keep = false;
  if (!how && !idev->cnf.disable_ipv6) {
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
      p = p->next;
      if (ifa->idev != idev)
        continue;
      cancel_delayed_work(&ifa->dad_work);
      if (!retained(ifa)) {
        bh_guard guard;  // the hash chains
        hlist_del_init(&ifa->addr_lst);
      }
    }
  }
  if (del_timer(&idev->rs_timer))
    in6_dev_put(idev);
  if (!how)
    idev->if_flags &= ~(IF_RS_SENT | IF_RA_RCVD | IF_READY);

  while (!list_empty(&idev->tempaddr_list)) {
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
    cancel_delayed_work(&ifa->dad_work);
    if (retained(ifa)) {
      // Kept for the next up, where it is probed again.
      ifa->state = INET6_IFADDR_STATE_PREDAD;
      if (!(ifa->flags & IFA_F_NODAD))
        ifa->flags |= IFA_F_TENTATIVE;
      // FIXME: `addrconf_dst_alloc`: drop the kept address's host route and leave
      // its solicited-node and subnet-router anycast groups.
      continue;
    }
    bool was_dead = ifa->state == INET6_IFADDR_STATE_DEAD;
    ifa->state = INET6_IFADDR_STATE_DEAD;
    {
      bh_guard guard;  // the device's lists
      list_move(&ifa->if_list, &del_list);
    }
    if (!was_dead) {
      ipv6_ifa_notify(RTM_DELADDR, ifa);
      (void)inet6addr_notifier_call_chain(NETDEV_DOWN, ifa);
    }
  }
  while (!list_empty(&del_list)) {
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
    in6_dev_put(idev);
  } else {
    ipv6_mc_down(idev);
    idev->tstamp = jiffies;
  }
  return 0;
}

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
  if (idev->cnf.mtu6 != static_cast<s32>(dev->mtu) && dev->mtu >= IPV6_MIN_MTU) {
    rt6_mtu_change(dev, dev->mtu);
    idev->cnf.mtu6 = static_cast<s32>(dev->mtu);
  }
  idev->tstamp = jiffies;
  inet6_ifinfo_notify(RTM_NEWLINK, idev);
  if (dev->mtu < IPV6_MIN_MTU)
    addrconf_ifdown(dev, dev != dev_net(dev)->loopback_dev);
}

}  // namespace

int addrconf_notify_dev(unsigned long event, net_device *dev, void *ptr) {
  inet6_dev *idev = __in6_dev_get(dev);
  net *n = dev_net(dev);
  switch (event) {
    case NETDEV_REGISTER:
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
  err = register_netdevice_notifier(&ipv6_dev_notf);
  if (err)
    goto out_lo;
  addrconf_verify();
  err = addrconf_rtnl_init();
  if (err)
    goto out_notifier;
  return 0;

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
  unregister_netdevice_notifier(&ipv6_dev_notf);
  unregister_pernet_subsys(&addrconf_ops);
  ipv6_addr_label_cleanup();
  rtnl_lock();
  addrconf_rtnl_exit();
  net_device *dev;
  for_each_netdev(&init_net, dev) {
    if (dev != init_net.loopback_dev && __in6_dev_get(dev))
      addrconf_ifdown(dev, 1);
  }
  addrconf_ifdown(init_net.loopback_dev, 1);
  for (int i = 0; i < IN6_ADDR_HSIZE; i++)
    WARN_ON(!hlist_empty(&inet6_addr_lst[i]));
  addrconf_verify_stop();
  rtnl_unlock();
  destroy_workqueue(addrconf_wq);
  addrconf_wq = nullptr;
}

}  // namespace zavik
