// Device state changes: open and close, flags, promiscuity and all-multicast
// counts, the receive filter, MTU, hardware address, carrier, features and
// presence.
#include <net/net_namespace.h>
#include <zavik/interrupt.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/string.h>

#include "dev.h"

#undef RTNL_SRC
#define RTNL_SRC "net/core/dev"

namespace zavik {

// ---- Open and close ---------------------------------------------------------------------------

int __dev_open(net_device *dev) {
  const net_device_ops *ops = dev->netdev_ops;
  ASSERT_RTNL();
  if (!netif_device_present(dev))
    return -ENODEV;
  int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRE_UP, dev));
  if (ret)
    return ret;
  set_bit(__LINK_STATE_START, &dev->state);
  if (ops->ndo_validate_addr)
    ret = ops->ndo_validate_addr(dev);
  if (!ret && ops->ndo_open)
    ret = ops->ndo_open(dev);
  if (ret) {
    clear_bit(__LINK_STATE_START, &dev->state);
    return ret;
  }
  dev->flags |= IFF_UP;
  dev_set_rx_mode(dev);
  dev_activate(dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  return 0;
}

int dev_open(net_device *dev) {
  if (dev->flags & IFF_UP)
    return 0;
  int ret = __dev_open(dev);
  if (ret < 0)
    return ret;
  rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
  call_netdevice_notifiers(NETDEV_UP, dev);
  return ret;
}

void __dev_close_many(list_head *head) {
  ASSERT_RTNL();
  net_device *dev;
  list_for_each_entry(dev, head, close_list) {
    call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
    clear_bit(__LINK_STATE_START, &dev->state);
  }
  dev_deactivate_many(head);
  list_for_each_entry(dev, head, close_list) {
    if (dev->netdev_ops->ndo_stop)
      dev->netdev_ops->ndo_stop(dev);
    dev->flags &= ~IFF_UP;
  }
}

void dev_close_many(list_head *head, bool unlink) {
  net_device *dev, *tmp;
  list_for_each_entry_safe(dev, tmp, head, close_list) if (!(dev->flags & IFF_UP)) list_del_init(&dev->close_list);
  __dev_close_many(head);
  list_for_each_entry_safe(dev, tmp, head, close_list) {
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_DOWN, dev);
    if (unlink)
      list_del_init(&dev->close_list);
  }
}

void dev_close(net_device *dev) {
  if (dev->flags & IFF_UP) {
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_close_many(&single, true);
    list_del(&single);
  }
}

// ---- Flags -------------------------------------------------------------------------------------

unsigned int dev_get_flags(const net_device *dev) {
  unsigned int flags =
      (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
      (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
  if (netif_running(dev)) {
    if (netif_oper_up(dev))
      flags |= IFF_RUNNING;
    if (netif_carrier_ok(dev))
      flags |= IFF_LOWER_UP;
    if (netif_dormant(dev))
      flags |= IFF_DORMANT;
  }
  return flags;
}

int __dev_change_flags(net_device *dev, unsigned int flags) {
  unsigned int old_flags = dev->flags;
  ASSERT_RTNL();
  dev->flags = (flags & IFF_CHANGEABLE) | (dev->flags & IFF_KEPT);

  if ((old_flags ^ flags) & IFF_MULTICAST)
    if (dev->netdev_ops->ndo_change_rx_flags)
      dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
  dev_set_rx_mode(dev);

  int ret = 0;
  if ((old_flags ^ flags) & IFF_UP) {
    if (old_flags & IFF_UP) {
      LIST_HEAD(single);
      list_add(&dev->close_list, &single);
      __dev_close_many(&single);
      list_del(&single);
    } else {
      ret = __dev_open(dev);
    }
  }

  if ((flags ^ dev->gflags) & IFF_PROMISC) {
    int inc = (flags & IFF_PROMISC) ? 1 : -1;
    unsigned int old = dev->flags;
    dev->gflags ^= IFF_PROMISC;
    if (__dev_set_promiscuity(dev, inc, false) >= 0)
      if (dev->flags != old)
        dev_set_rx_mode(dev);
  }
  if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
    int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
    dev->gflags ^= IFF_ALLMULTI;
    __dev_set_allmulti(dev, inc, false);
  }
  return ret;
}

void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges) {
  unsigned int changes = dev->flags ^ old_flags;
  if (gchanges)
    rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
  if (changes & IFF_UP) {
    call_netdevice_notifiers(dev->flags & IFF_UP ? NETDEV_UP : NETDEV_DOWN, dev);
  }
  if ((dev->flags & IFF_UP) && (changes & ~IFF_KEPT)) {
    netdev_notifier_change_info change_info = {};
    change_info.flags_changed = changes;
    call_netdevice_notifiers_info(NETDEV_CHANGE, dev, &change_info.info);
  }
}

int dev_change_flags(net_device *dev, unsigned int flags) {
  unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
  int ret = __dev_change_flags(dev, flags);
  if (ret < 0)
    return ret;
  unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
  __dev_notify_flags(dev, old_flags, changes);
  return ret;
}

// ---- Promiscuity and all-multicast ---------------------------------------------------------------

int __dev_set_promiscuity(net_device *dev, int inc, bool notify) {
  unsigned int old_flags = dev->flags;
  ASSERT_RTNL();
  dev->flags |= IFF_PROMISC;
  dev->promiscuity += static_cast<unsigned int>(inc);
  if (dev->promiscuity == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_PROMISC;
    } else {
      dev->promiscuity -= static_cast<unsigned int>(inc);
      dev->flags = old_flags;
      pr_warn("%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of device might be broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags != old_flags) {
    pr_info("device %s %s promiscuous mode\n", dev->name, dev->flags & IFF_PROMISC ? "entered" : "left");
    if (dev->netdev_ops->ndo_change_rx_flags)
      dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
  }
  if (notify)
    __dev_notify_flags(dev, old_flags, IFF_PROMISC);
  return 0;
}

int dev_set_promiscuity(net_device *dev, int inc) {
  unsigned int old_flags = dev->flags;
  int err = __dev_set_promiscuity(dev, inc, true);
  if (err < 0)
    return err;
  if (dev->flags != old_flags)
    dev_set_rx_mode(dev);
  return err;
}

int __dev_set_allmulti(net_device *dev, int inc, bool notify) {
  unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
  ASSERT_RTNL();
  dev->flags |= IFF_ALLMULTI;
  dev->allmulti += static_cast<unsigned int>(inc);
  if (dev->allmulti == 0) {
    if (inc < 0) {
      dev->flags &= ~IFF_ALLMULTI;
    } else {
      dev->allmulti -= static_cast<unsigned int>(inc);
      dev->flags = old_flags;
      pr_warn("%s: allmulti touches roof, set allmulti failed. allmulti feature of device might be broken.\n",
              dev->name);
      return -EOVERFLOW;
    }
  }
  if (dev->flags ^ old_flags) {
    if (dev->netdev_ops->ndo_change_rx_flags)
      dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
    dev_set_rx_mode(dev);
    if (notify)
      __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
  }
  return 0;
}

int dev_set_allmulti(net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

// ---- Receive filter ----------------------------------------------------------------------------

void __dev_set_rx_mode(net_device *dev) {
  const net_device_ops *ops = dev->netdev_ops;
  if (!(dev->flags & IFF_UP))
    return;
  if (!netif_device_present(dev))
    return;
  if (!(dev->priv_flags & IFF_UNICAST_FLT)) {
    // Without a unicast filter, secondary unicast addresses need promiscuity.
    if (dev->uc.count > 0 && !dev->uc_promisc) {
      __dev_set_promiscuity(dev, 1, false);
      dev->uc_promisc = true;
    } else if (dev->uc.count == 0 && dev->uc_promisc) {
      __dev_set_promiscuity(dev, -1, false);
      dev->uc_promisc = false;
    }
  }
  if (ops->ndo_set_rx_mode)
    ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device *dev) {
  bh_guard bh;
  __dev_set_rx_mode(dev);
}

// ---- MTU and address ---------------------------------------------------------------------------

int __dev_set_mtu(net_device *dev, int new_mtu) {
  if (dev->netdev_ops->ndo_change_mtu)
    return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
  dev->mtu = static_cast<unsigned int>(new_mtu);
  return 0;
}

int dev_validate_mtu(net_device *dev, int new_mtu) {
  if (new_mtu < 0 || static_cast<unsigned int>(new_mtu) < dev->min_mtu) {
    if (printk_ratelimit())
      pr_err("%s: Invalid MTU %d requested, hw min %d\n", dev->name, new_mtu, static_cast<int>(dev->min_mtu));
    return -EINVAL;
  }
  if (dev->max_mtu > 0 && static_cast<unsigned int>(new_mtu) > dev->max_mtu) {
    if (printk_ratelimit())
      pr_err("%s: Invalid MTU %d requested, hw max %d\n", dev->name, new_mtu, static_cast<int>(dev->max_mtu));
    return -EINVAL;
  }
  return 0;
}

int dev_set_mtu(net_device *dev, int new_mtu) {
  ASSERT_RTNL();
  if (static_cast<unsigned int>(new_mtu) == dev->mtu)
    return 0;
  int err = dev_validate_mtu(dev, new_mtu);
  if (err)
    return err;
  if (!netif_device_present(dev))
    return -ENODEV;
  err = notifier_to_errno(call_netdevice_notifiers(NETDEV_PRECHANGEMTU, dev));
  if (err)
    return err;
  int orig_mtu = static_cast<int>(dev->mtu);
  err = __dev_set_mtu(dev, new_mtu);
  if (!err) {
    err = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGEMTU, dev));
    if (err) {
      // Put the old MTU back and tell everyone again.
      __dev_set_mtu(dev, orig_mtu);
      call_netdevice_notifiers(NETDEV_CHANGEMTU, dev);
    }
  }
  return err;
}

int dev_set_mac_address(net_device *dev, sockaddr *sa) {
  const net_device_ops *ops = dev->netdev_ops;
  ASSERT_RTNL();
  if (!ops->ndo_set_mac_address)
    return -EOPNOTSUPP;
  if (sa->sa_family != dev->type)
    return -EINVAL;
  if (!netif_device_present(dev))
    return -ENODEV;
  int err = ops->ndo_set_mac_address(dev, sa);
  if (err)
    return err;
  dev->addr_assign_type = NET_ADDR_SET;
  __netdev_update_addr_mask(dev);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  add_device_randomness(dev->dev_addr, dev->addr_len);
  return 0;
}

int dev_change_carrier(net_device *dev, bool new_carrier) {
  if (!dev->netdev_ops->ndo_change_carrier)
    return -EOPNOTSUPP;
  if (!netif_device_present(dev))
    return -ENODEV;
  return dev->netdev_ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(net_device *dev, bool proto_down) {
  if (!dev->netdev_ops->ndo_change_proto_down)
    return -EOPNOTSUPP;
  if (!netif_device_present(dev))
    return -ENODEV;
  return dev->netdev_ops->ndo_change_proto_down(dev, proto_down);
}

int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid) {
  if (!dev->netdev_ops->ndo_get_phys_port_id)
    return -EOPNOTSUPP;
  return dev->netdev_ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len) {
  if (!dev->netdev_ops->ndo_get_phys_port_name)
    return -EOPNOTSUPP;
  return dev->netdev_ops->ndo_get_phys_port_name(dev, name, len);
}

int dev_fill_metadata_dst(net_device *dev, skbuff *skb) {
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_fill_metadata_dst)
    return -EINVAL;
  // Tunnel metadata routes come with the routing code; no packet carries one yet.
  if (!skb_tunnel_info_unclone(skb))
    return -ENOMEM;
  return dev->netdev_ops->ndo_fill_metadata_dst(dev, skb);
}

// ---- Presence and the watchdog ---------------------------------------------------------------

void __netdev_watchdog_up(net_device *dev) {
  if (!dev->netdev_ops->ndo_tx_timeout)
    return;
  if (dev->watchdog_timeo <= 0)
    dev->watchdog_timeo = 5 * HZ;
  if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + static_cast<unsigned long>(dev->watchdog_timeo))))
    dev_hold(dev);
}

void netif_tx_stop_all_queues(net_device *dev) {
  for (unsigned int i = 0; i < dev->num_tx_queues; i++)
    set_bit(__QUEUE_STATE_DRV_XOFF, &netdev_get_tx_queue(dev, i)->state);
}

void netif_device_detach(net_device *dev) {
  if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
    netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev) {
  if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
    netif_tx_wake_all_queues(dev);
    __netdev_watchdog_up(dev);
  }
}

void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev) {
  bool dormant = rootdev->operstate == IF_OPER_DORMANT;
  if (dormant ? !test_and_set_bit(__LINK_STATE_DORMANT, &dev->state)
              : test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
    linkwatch_fire_event(dev);
  if (netif_carrier_ok(rootdev)) {
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
      if (dev->reg_state == NETREG_REGISTERED)
        atomic_inc(&dev->carrier_changes);
      linkwatch_fire_event(dev);
      if (netif_running(dev))
        __netdev_watchdog_up(dev);
    }
  } else if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
    if (dev->reg_state == NETREG_REGISTERED)
      atomic_inc(&dev->carrier_changes);
    linkwatch_fire_event(dev);
  }
}

// ---- Features ----------------------------------------------------------------------------------

namespace {

netdev_features_t netdev_fix_features(net_device *dev, netdev_features_t features) {
  if ((features & NETIF_F_HW_CSUM) && (features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
    netdev_warn(dev, "mixed HW and IP checksum settings.\n");
    features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
  }
  if (!(features & NETIF_F_SG)) {
    features &= ~NETIF_F_ALL_TSO;
  } else {
    if (!(features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM)))
      features &= ~(NETIF_F_TSO | NETIF_F_TSO_ECN);
    if (!(features & (NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)))
      features &= ~NETIF_F_TSO6;
  }
  if (!(features & NETIF_F_TSO))
    features &= ~NETIF_F_TSO_MANGLEID;
  if ((features & NETIF_F_ALL_TSO) == NETIF_F_TSO_ECN)
    features &= ~NETIF_F_TSO_ECN;
  if ((features & NETIF_F_GSO) && !(features & NETIF_F_SG))
    features &= ~NETIF_F_GSO;
  if (!(features & NETIF_F_GSO_PARTIAL))
    features &= ~dev->gso_partial_features;
  return features;
}

void netdev_sync_lower_features(net_device *upper, net_device *lower, netdev_features_t features) {
  if (!(features & NETIF_F_LRO) && (lower->features & NETIF_F_LRO)) {
    lower->wanted_features &= ~NETIF_F_LRO;
    netdev_update_features(lower);
    if (lower->features & NETIF_F_LRO) [[unlikely]] {
      netdev_features_t lro = NETIF_F_LRO;
      netdev_WARN(upper, "failed to disable %pNF on %s!\n", &lro, lower->name);
    } else {
      netdev_features_change(lower);
    }
  }
}

}  // namespace

int __netdev_update_features(net_device *dev) {
  ASSERT_RTNL();
  netdev_features_t features = (dev->features & ~dev->hw_features) | dev->wanted_features;
  if (dev->netdev_ops->ndo_fix_features)
    features = dev->netdev_ops->ndo_fix_features(dev, features);
  features = netdev_fix_features(dev, features);

  net_device *upper, *lower;
  list_head *iter = &dev->adj_list.upper;
  while ((upper = netdev_upper_get_next_dev_rcu(dev, &iter)))
    if (!(upper->wanted_features & NETIF_F_LRO))
      features &= ~NETIF_F_LRO;

  netdev_features_t old_features = dev->features;
  bool changed = old_features != features;
  if (changed && dev->netdev_ops->ndo_set_features) {
    int err = dev->netdev_ops->ndo_set_features(dev, features);
    if (err < 0) [[unlikely]] {
      netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", err, &features, &dev->features);
      return -1;
    }
  }
  iter = &dev->adj_list.lower;
  while ((lower = netdev_lower_get_next(dev, &iter)))
    netdev_sync_lower_features(dev, lower, features);

  if (!changed)
    return 0;
  {
    netdev_features_t diff = features ^ old_features;
    if (diff & NETIF_F_RX_UDP_TUNNEL_PORT) {
      if (features & NETIF_F_RX_UDP_TUNNEL_PORT) {
        dev->features = features;
        call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
      } else {
        call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
      }
    }
  }
  dev->features = features;
  return 1;
}

void netdev_update_features(net_device *dev) {
  if (__netdev_update_features(dev))
    netdev_features_change(dev);
}

void netdev_change_features(net_device *dev) {
  __netdev_update_features(dev);
  netdev_features_change(dev);
}

void dev_disable_lro(net_device *dev) {
  dev->wanted_features &= ~NETIF_F_LRO;
  netdev_update_features(dev);
  if (dev->features & NETIF_F_LRO) [[unlikely]]
    netdev_WARN(dev, "failed to disable LRO!\n");
  net_device *lower;
  list_head *iter = &dev->adj_list.lower;
  while ((lower = netdev_lower_get_next(dev, &iter)))
    dev_disable_lro(lower);
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask) {
  if (mask & NETIF_F_HW_CSUM)
    mask |= NETIF_F_CSUM_MASK;
  mask |= NETIF_F_VLAN_CHALLENGED;
  all |= one & (NETIF_F_ONE_FOR_ALL | NETIF_F_CSUM_MASK) & mask;
  all &= one | ~NETIF_F_ALL_FOR_ALL;
  if (all & NETIF_F_HW_CSUM)
    all &= ~(NETIF_F_CSUM_MASK & ~NETIF_F_HW_CSUM);
  return all;
}

}  // namespace zavik
