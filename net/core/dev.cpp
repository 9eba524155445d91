// Network devices: allocation, registration, batch unregistration and the
// todo list that waits for the last reference; the device notifier chain;
// RTNL; the device fields of init_net.
#include <net/net_namespace.h>
#include <zavik/bug.h>
#include <zavik/ethtool.h>
#include <zavik/init.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/mutex.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "dev.h"

#undef RTNL_SRC
#define RTNL_SRC "net/core/dev"

namespace zavik {

net init_net = {
    .count = REFCOUNT_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_name_head = {},
    .dev_index_head = {},
    .dev_base_seq = 0,
    .ifindex = 0,
    .dev_unreg_count = 0,
    .loopback_dev = nullptr,
    .gen = nullptr,
    .netns_ids = IDR_INIT,
    .sysctl_somaxconn = 128,
    .sysctl_tcp_timestamps = 1,
    .core_sysctl_hdr = nullptr,
    .nf_hooks_ipv4 = {},
    .nf_hooks_ipv6 = {},
    .proc_netfilter = nullptr,
    .nf_loggers = {},
    .nf_log_dir_header = nullptr,
    .nf_qh = nullptr,
    .proc_net = nullptr,
    .proc_net_stat = nullptr,
    .sysctls = {},
    .unix_max_dgram_qlen = 0,
    .unix_ctl = nullptr,
    .ipv4 = {},
    .ipv6 = {},
    .hash_mix = 0,
};

bool dev_boot_phase = true;
DECLARE_WAIT_QUEUE_HEAD(netdev_unregistering_wq);

namespace {

DEFINE_MUTEX(rtnl_mutex);
RAW_NOTIFIER_HEAD(netdev_chain);
LIST_HEAD(net_todo_list);
const ethtool_ops default_ethtool_ops = {};

constexpr unsigned long REBROADCAST_TICKS = HZ;   // NETDEV_UNREGISTER again every second
constexpr unsigned long WARNING_TICKS = 10 * HZ;  // the "waiting for" line every 10 seconds

}  // namespace

// ---- RTNL ------------------------------------------------------------------------------------

namespace {
// Buffers freed once the mutex is released.
skbuff *defer_kfree_skb_list;
}  // namespace

void rtnl_lock() { mutex_lock(&rtnl_mutex); }
void __rtnl_unlock() {
  skbuff *head = defer_kfree_skb_list;
  defer_kfree_skb_list = nullptr;
  mutex_unlock(&rtnl_mutex);
  while (head) {
    skbuff *next = head->next;
    kfree_skb(head);
    cond_resched();
    head = next;
  }
}
void rtnl_kfree_skbs(skbuff *head, skbuff *tail) {
  if (head && tail) {
    tail->next = defer_kfree_skb_list;
    defer_kfree_skb_list = head;
  }
}
mutex *rtnl_mutex_ptr() { return &rtnl_mutex; }
void rtnl_unlock() { netdev_run_todo(); }
int rtnl_trylock() { return mutex_trylock(&rtnl_mutex); }
bool rtnl_is_locked() { return mutex_is_locked(&rtnl_mutex); }
void rtnl_assert_failed(const char *file, int line) {
  pr_err("RTNL: assertion failed at %s (%d)\n", file, line);
  dump_stack();
}


void synchronize_net() { synchronize_rcu(); }

// ---- Notifier chain ------------------------------------------------------------------------------

namespace {

int call_netdevice_notifier(notifier_block *nb, unsigned long val, net_device *dev) {
  netdev_notifier_info info = {.dev = dev};
  return nb->notifier_call(nb, val, &info);
}

}  // namespace

int call_netdevice_notifiers_info(unsigned long val, net_device *dev, netdev_notifier_info *info) {
  ASSERT_RTNL();
  info->dev = dev;
  return raw_notifier_call_chain(&netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev) {
  netdev_notifier_info info = {.dev = dev};
  return call_netdevice_notifiers_info(val, dev, &info);
}

int register_netdevice_notifier(notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_register(&netdev_chain, nb);
  if (err || dev_boot_phase) {
    rtnl_unlock();
    return err;
  }
  net_device *dev, *last = nullptr;
  for_each_netdev(&init_net, dev) {
    err = notifier_to_errno(call_netdevice_notifier(nb, NETDEV_REGISTER, dev));
    if (err) {
      last = dev;
      break;
    }
    if (dev->flags & IFF_UP)
      call_netdevice_notifier(nb, NETDEV_UP, dev);
  }
  if (last) {
    // Take back what the devices before the refusing one were told.
    for_each_netdev(&init_net, dev) {
      if (dev == last)
        break;
      if (dev->flags & IFF_UP) {
        call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
        call_netdevice_notifier(nb, NETDEV_DOWN, dev);
      }
      call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
    }
    raw_notifier_chain_unregister(&netdev_chain, nb);
  }
  rtnl_unlock();
  return err;
}

int unregister_netdevice_notifier(notifier_block *nb) {
  rtnl_lock();
  int err = raw_notifier_chain_unregister(&netdev_chain, nb);
  if (!err) {
    net_device *dev;
    for_each_netdev(&init_net, dev) {
      if (dev->flags & IFF_UP) {
        call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
        call_netdevice_notifier(nb, NETDEV_DOWN, dev);
      }
      call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
    }
  }
  rtnl_unlock();
  return err;
}

void netdev_state_change(net_device *dev) {
  if (!(dev->flags & IFF_UP))
    return;
  netdev_notifier_change_info change_info = {};
  call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
  rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
}

void netdev_features_change(net_device *dev) { call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev); }

void netdev_notify_peers(net_device *dev) {
  rtnl_lock();
  call_netdevice_notifiers(NETDEV_NOTIFY_PEERS, dev);
  call_netdevice_notifiers(NETDEV_RESEND_IGMP, dev);
  rtnl_unlock();
}

void netdev_bonding_info_change(net_device *dev, const netdev_bonding_info *bonding_info) {
  netdev_notifier_bonding_info info = {};
  memcpy(&info.bonding_info, bonding_info, sizeof(*bonding_info));
  call_netdevice_notifiers_info(NETDEV_BONDING_INFO, dev, &info.info);
}

void netdev_lower_state_changed(net_device *lower, void *lower_state_info) {
  ASSERT_RTNL();
  netdev_notifier_changelowerstate_info info = {};
  info.lower_state_info = lower_state_info;
  call_netdevice_notifiers_info(NETDEV_CHANGELOWERSTATE, lower, &info.info);
}

// ---- Allocation and freeing ---------------------------------------------------------------------

namespace {

void netdev_init_one_queue(net_device *dev, netdev_queue *queue) {
  queue->xmit_lock_owner = -1;
  queue->dev = dev;
  dql_init(&queue->dql_, HZ);
}

void netif_free_tx_queues(net_device *dev) { kvfree(dev->_tx); }

int netif_alloc_netdev_queues(net_device *dev) {
  unsigned int count = dev->num_tx_queues;
  if (count < 1 || count > 0xffff)
    return -EINVAL;
  auto *tx = static_cast<netdev_queue *>(kvzalloc(count * sizeof(netdev_queue), GFP_KERNEL));
  if (!tx)
    return -ENOMEM;
  dev->_tx = tx;
  for (unsigned int i = 0; i < count; i++)
    netdev_init_one_queue(dev, &tx[i]);
  return 0;
}

int netif_alloc_rx_queues(net_device *dev) {
  unsigned int count = dev->num_rx_queues;
  auto *rx = static_cast<netdev_rx_queue *>(kvzalloc(count * sizeof(netdev_rx_queue), GFP_KERNEL));
  if (!rx)
    return -ENOMEM;
  dev->_rx = rx;
  for (unsigned int i = 0; i < count; i++)
    rx[i].dev = dev;
  return 0;
}

}  // namespace

void *netdev_freemem(net_device *dev) { return reinterpret_cast<char *>(dev) - dev->padded; }

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs) {
  BUG_ON(strlen(name) >= IFNAMSIZ);
  if (txqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero queues\n");
    return nullptr;
  }
  if (rxqs < 1) {
    pr_err("alloc_netdev: Unable to allocate device with zero RX queues\n");
    return nullptr;
  }
  size_t alloc_size = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~static_cast<size_t>(NETDEV_ALIGN - 1);
  if (sizeof_priv)
    alloc_size += static_cast<size_t>(sizeof_priv);
  alloc_size += NETDEV_ALIGN - 1;
  void *p = kvzalloc(alloc_size, GFP_KERNEL | __GFP_NOWARN);
  if (!p)
    return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + NETDEV_ALIGN - 1) & ~static_cast<uintptr_t>(NETDEV_ALIGN - 1);
  auto *dev = reinterpret_cast<net_device *>(aligned);
  dev->padded = static_cast<unsigned short>(aligned - reinterpret_cast<uintptr_t>(p));

  dev->pcpu_refcnt = static_cast<int *>(kzalloc(sizeof(int), GFP_KERNEL));
  if (!dev->pcpu_refcnt) {
    kvfree(p);
    return nullptr;
  }
  if (dev_addr_init(dev)) {
    kfree(dev->pcpu_refcnt);
    kvfree(p);
    return nullptr;
  }
  dev_mc_init(dev);
  dev_uc_init(dev);

  dev->gso_max_size = 65536;
  dev->gso_max_segs = 65535;
  INIT_LIST_HEAD(&dev->napi_list);
  INIT_LIST_HEAD(&dev->unreg_list);
  INIT_LIST_HEAD(&dev->close_list);
  INIT_LIST_HEAD(&dev->link_watch_list);
  INIT_LIST_HEAD(&dev->todo_list);
  INIT_LIST_HEAD(&dev->dev_list);
  INIT_LIST_HEAD(&dev->adj_list.upper);
  INIT_LIST_HEAD(&dev->adj_list.lower);
  INIT_LIST_HEAD(&dev->ptype_all);
  INIT_LIST_HEAD(&dev->ptype_specific);
  INIT_HLIST_NODE(&dev->name_hlist);
  INIT_HLIST_NODE(&dev->index_hlist);
  for (hlist_head &h : dev->qdisc_hash)
    h.first = nullptr;
  dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
  setup(dev);

  if (!dev->tx_queue_len) {
    dev->priv_flags |= IFF_NO_QUEUE;
    dev->tx_queue_len = 1000;
  }
  dev->num_tx_queues = txqs;
  dev->real_num_tx_queues = txqs;
  if (netif_alloc_netdev_queues(dev))
    goto free_all;
  dev->num_rx_queues = rxqs;
  dev->real_num_rx_queues = rxqs;
  if (netif_alloc_rx_queues(dev))
    goto free_all;

  strcpy(dev->name, name);
  dev->name_assign_type = name_assign_type;
  dev->group = 0;
  if (!dev->ethtool_ops_)
    dev->ethtool_ops_ = &default_ethtool_ops;
  dev->nf_hooks_ingress = nullptr;
  return dev;

free_all:
  free_netdev(dev);
  return nullptr;
}

void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops) {
  if (dev->ethtool_ops_ == &default_ethtool_ops)
    dev->ethtool_ops_ = ops;
}

void netdev_release_memory(net_device *dev) {
  kfree(dev->ifalias);
  kvfree(netdev_freemem(dev));
}

void free_netdev(net_device *dev) {
  netif_free_tx_queues(dev);
  dev->_tx = nullptr;
  kvfree(dev->_rx);
  dev->_rx = nullptr;
  kfree(dev->ingress_queue);
  dev->ingress_queue = nullptr;
  dev_addr_flush(dev);
  netif_napi_del_all(dev);
  kfree(dev->pcpu_refcnt);
  dev->pcpu_refcnt = nullptr;
  if (dev->xdp_prog) {
    bpf_prog_put(dev->xdp_prog);
    generic_xdp_dec();
    dev->xdp_prog = nullptr;
  }
  if (dev->reg_state == NETREG_UNINITIALIZED) {
    netdev_release_memory(dev);
    return;
  }
  BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
  dev->reg_state = NETREG_RELEASED;
  // The embedded device's release frees the memory.
  put_device(&dev->dev);
}

int init_dummy_netdev(net_device *dev) {
  memset(dev, 0, sizeof(net_device));
  dev->reg_state = NETREG_DUMMY;
  INIT_LIST_HEAD(&dev->napi_list);
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  set_bit(__LINK_STATE_START, &dev->state);
  return 0;
}

netdev_queue *dev_ingress_queue_create(net_device *dev) {
  if (dev->ingress_queue)
    return dev->ingress_queue;
  auto *queue = static_cast<netdev_queue *>(kzalloc(sizeof(netdev_queue), GFP_KERNEL));
  if (!queue)
    return nullptr;
  netdev_init_one_queue(dev, queue);
  queue->qdisc = noop_qdisc_ptr();
  queue->qdisc_sleeping = noop_qdisc_ptr();
  dev->ingress_queue = queue;
  return queue;
}

int dev_change_net_namespace(net_device *dev, net *, const char *) {
  ASSERT_RTNL();
  if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->reg_state != NETREG_REGISTERED)
    return -EINVAL;
  return 0;
}

// ---- Registration -----------------------------------------------------------------------------

namespace {

int dev_new_index(net *net) {
  int ifindex = net->ifindex;
  for (;;) {
    if (++ifindex <= 0)
      ifindex = 1;
    if (!__dev_get_by_index(net, ifindex)) {
      net->ifindex = ifindex;
      return ifindex;
    }
  }
}

void dev_base_seq_inc(net *net) {
  while (++net->dev_base_seq == 0) {
  }
}

void list_netdevice(net_device *dev) {
  net *net = dev_net(dev);
  ASSERT_RTNL();
  local_bh_disable();
  list_add_tail(&dev->dev_list, &net->dev_base_head);
  netdev_name_hash_add(net, dev);
  hlist_add_head(&dev->index_hlist, &net->dev_index_head[dev->ifindex & (NETDEV_HASHENTRIES - 1)]);
  local_bh_enable();
  dev_base_seq_inc(net);
}

void unlist_netdevice(net_device *dev) {
  ASSERT_RTNL();
  local_bh_disable();
  list_del_init(&dev->dev_list);
  hlist_del_init(&dev->name_hlist);
  hlist_del_init(&dev->index_hlist);
  local_bh_enable();
  dev_base_seq_inc(dev_net(dev));
}

void rollback_registered_many(list_head *head) {
  BUG_ON(dev_boot_phase);
  ASSERT_RTNL();
  net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, unreg_list) {
    if (dev->reg_state == NETREG_UNINITIALIZED) {
      pr_debug("unregister_netdevice: device %s/%p never was registered\n", dev->name, static_cast<void *>(dev));
      WARN_ON(1);
      list_del(&dev->unreg_list);
      continue;
    }
    dev->dismantle = true;
    BUG_ON(dev->reg_state != NETREG_REGISTERED);
  }

  LIST_HEAD(close_head);
  list_for_each_entry(dev, head, unreg_list) list_add_tail(&dev->close_list, &close_head);
  dev_close_many(&close_head, true);

  list_for_each_entry(dev, head, unreg_list) {
    unlist_netdevice(dev);
    dev->reg_state = NETREG_UNREGISTERING;
  }
  flush_backlog_devices();
  synchronize_net();

  list_for_each_entry(dev, head, unreg_list) {
    dev_shutdown(dev);
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    skbuff *skb = nullptr;
    if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
      skb = rtmsg_ifinfo_build_skb(RTM_DELLINK, dev, ~0u, GFP_KERNEL);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    if (dev->netdev_ops->ndo_uninit)
      dev->netdev_ops->ndo_uninit(dev);
    if (skb)
      rtmsg_ifinfo_send(skb, dev, GFP_KERNEL);
    WARN_ON(netdev_has_any_upper_dev(dev));
    WARN_ON(!list_empty(&dev->adj_list.lower));
    netdev_unregister_kobject(dev);
  }
  synchronize_net();
  list_for_each_entry(dev, head, unreg_list) dev_put(dev);
}

void rollback_registered(net_device *dev) {
  LIST_HEAD(single);
  list_add(&dev->unreg_list, &single);
  rollback_registered_many(&single);
  list_del(&single);
}

void net_set_todo(net_device *dev) {
  list_add_tail(&dev->todo_list, &net_todo_list);
  dev_net(dev)->dev_unreg_count++;
}

}  // namespace

int register_netdevice(net_device *dev) {
  net *net = dev_net(dev);
  BUG_ON(dev_boot_phase);
  ASSERT_RTNL();
  BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);

  int ret = dev_get_valid_name(net, dev, dev->name);
  if (ret < 0)
    return ret;

  if (dev->netdev_ops->ndo_init) {
    ret = dev->netdev_ops->ndo_init(dev);
    if (ret) {
      if (ret > 0)
        ret = -EIO;
      return ret;
    }
  }

  if (((dev->hw_features | dev->features) & NETIF_F_HW_VLAN_CTAG_FILTER) &&
      (!dev->netdev_ops->ndo_vlan_rx_add_vid || !dev->netdev_ops->ndo_vlan_rx_kill_vid)) {
    netdev_WARN(dev, "Buggy VLAN acceleration in driver!\n");
    ret = -EINVAL;
    goto err_uninit;
  }

  ret = -EBUSY;
  if (!dev->ifindex)
    dev->ifindex = dev_new_index(net);
  else if (__dev_get_by_index(net, dev->ifindex))
    goto err_uninit;

  dev->hw_features |= NETIF_F_SOFT_FEATURES;
  dev->features |= NETIF_F_SOFT_FEATURES;
  if (dev->netdev_ops->ndo_udp_tunnel_add) {
    dev->features |= NETIF_F_RX_UDP_TUNNEL_PORT;
    dev->hw_features |= NETIF_F_RX_UDP_TUNNEL_PORT;
  }
  dev->wanted_features = dev->features & dev->hw_features;
  if (!(dev->flags & IFF_LOOPBACK))
    dev->hw_features |= NETIF_F_NOCACHE_COPY;
  {
    netdev_features_t *tso_sets[] = {&dev->hw_features, &dev->vlan_features, &dev->mpls_features,
                                     &dev->hw_enc_features};
    for (netdev_features_t *f : tso_sets)
      if (*f & NETIF_F_TSO)
        *f |= NETIF_F_TSO_MANGLEID;
  }
  dev->vlan_features |= NETIF_F_HIGHDMA;
  dev->hw_enc_features |= NETIF_F_SG | NETIF_F_GSO_PARTIAL;
  dev->mpls_features |= NETIF_F_SG;

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
  if (ret)
    goto err_uninit;

  ret = netdev_register_kobject(dev);
  if (ret) {
    dev->reg_state = NETREG_UNREGISTERED;
    goto err_uninit;
  }
  dev->reg_state = NETREG_REGISTERED;

  __netdev_update_features(dev);
  set_bit(__LINK_STATE_PRESENT, &dev->state);
  linkwatch_init_dev(dev);
  dev_init_scheduler(dev);
  dev_hold(dev);
  list_netdevice(dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  if (dev->addr_assign_type == NET_ADDR_PERM)
    memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);

  ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
  if (ret) {
    rollback_registered(dev);
    rcu_barrier();
    dev->reg_state = NETREG_UNREGISTERED;
    // The reference netdev_unregister_kobject took for the todo list, which
    // this device never reaches.
    put_device(&dev->dev);
    goto out;
  }
  if (!dev->rtnl_link_ops || dev->rtnl_link_state == RTNL_LINK_INITIALIZED)
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
  return 0;

err_uninit:
  if (dev->netdev_ops->ndo_uninit)
    dev->netdev_ops->ndo_uninit(dev);
out:
  if (ret && dev->priv_destructor)
    dev->priv_destructor(dev);
  return ret;
}

int register_netdev(net_device *dev) {
  rtnl_lock();
  int err = register_netdevice(dev);
  rtnl_unlock();
  return err;
}

void unregister_netdevice_queue(net_device *dev, list_head *head) {
  ASSERT_RTNL();
  if (head) {
    list_move_tail(&dev->unreg_list, head);
    return;
  }
  rollback_registered(dev);
  net_set_todo(dev);
}

void unregister_netdevice_many(list_head *head) {
  if (list_empty(head))
    return;
  rollback_registered_many(head);
  net_device *dev;
  list_for_each_entry(dev, head, unreg_list) net_set_todo(dev);
  list_del(head);
  INIT_LIST_HEAD(head);
}

void unregister_netdev(net_device *dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

// ---- The todo list ----------------------------------------------------------------------------

namespace {

void netdev_wait_allrefs(net_device *dev) {
  linkwatch_forget_dev(dev);
  unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
  int refcnt = netdev_refcnt_read(dev);
  while (refcnt != 0) {
    if (time_after(jiffies, rebroadcast_time + REBROADCAST_TICKS)) {
      rtnl_lock();
      // Ask the holders again to drop their references.
      call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
      __rtnl_unlock();
      rcu_barrier();
      rtnl_lock();
      call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
      if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_run_queue();
      __rtnl_unlock();
      rebroadcast_time = jiffies;
    }
    msleep(250);
    refcnt = netdev_refcnt_read(dev);
    if (time_after(jiffies, warning_time + WARNING_TICKS)) {
      pr_emerg("unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name, refcnt);
      warning_time = jiffies;
    }
  }
}

}  // namespace

void netdev_run_todo() {
  LIST_HEAD(list);
  list_splice_init(&net_todo_list, &list);
  __rtnl_unlock();
  if (!list_empty(&list))
    rcu_barrier();

  while (!list_empty(&list)) {
    net_device *dev = list_first_entry(&list, net_device, todo_list);
    list_del_init(&dev->todo_list);

    rtnl_lock();
    call_netdevice_notifiers(NETDEV_UNREGISTER_FINAL, dev);
    __rtnl_unlock();

    if (dev->reg_state != NETREG_UNREGISTERING) [[unlikely]] {
      pr_err("network todo '%s' but state %d\n", dev->name, dev->reg_state);
      dump_stack();
      continue;
    }
    dev->reg_state = NETREG_UNREGISTERED;
    netdev_wait_allrefs(dev);

    BUG_ON(netdev_refcnt_read(dev));
    BUG_ON(!list_empty(&dev->ptype_all));
    BUG_ON(!list_empty(&dev->ptype_specific));
    WARN_ON(dev->ip_ptr);
    WARN_ON(dev->ip6_ptr);
    WARN_ON(dev->dn_ptr);

    if (dev->priv_destructor)
      dev->priv_destructor(dev);
    if (dev->needs_free_netdev)
      free_netdev(dev);

    rtnl_lock();
    dev_net(dev)->dev_unreg_count--;
    __rtnl_unlock();
    wake_up(&netdev_unregistering_wq);
    // Drops the reference netdev_unregister_kobject took.
    put_device(&dev->dev);
  }
}

// ---- Start-up --------------------------------------------------------------------------------

int net_dev_init() {
  if (!dev_boot_phase)
    return 0;
  if (dev_proc_net_init() || dev_mc_net_init())
    return -ENOMEM;
  if (netdev_class_init())
    return -ENOMEM;
  dev_boot_phase = false;
  return 0;
}
subsys_initcall(net_dev_init);

}  // namespace zavik
