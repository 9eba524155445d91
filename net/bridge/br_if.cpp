// Bridge ports: attaching a device to a bridge and detaching it, the
// automatic path cost, carrier changes, the promiscuous-mode policy, and the
// bridge values its ports decide (MTU, segmentation limits, headroom,
// features).
#include "br_private.h"

#include <net/rtnetlink.h>
#include <net/switchdev.h>
#include <zavik/bitops.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#undef RTNL_SRC
#define RTNL_SRC "net/bridge/br_if"

namespace zavik {

namespace {

unsigned int netdev_get_fwd_headroom(const net_device *dev) {
  return (dev->priv_flags & IFF_PHONY_HEADROOM) ? 0 : dev->needed_headroom;
}

void netdev_set_rx_headroom(net_device *dev, int new_hr) {
  if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_headroom)
    dev->netdev_ops->ndo_set_rx_headroom(dev, new_hr);
}

void netdev_reset_rx_headroom(net_device *dev) { netdev_set_rx_headroom(dev, -1); }

unsigned int get_max_headroom(const net_bridge *br) {
  unsigned int max_hr = 0;
  const net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    unsigned int hr = netdev_get_fwd_headroom(p->dev);
    if (hr > max_hr)
      max_hr = hr;
  }
  return max_hr;
}

void update_headroom(net_bridge *br, unsigned int new_hr) {
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) netdev_set_rx_headroom(p->dev, static_cast<int>(new_hr));
  br->dev->needed_headroom = static_cast<unsigned short>(new_hr);
}

bool br_promisc_port(const net_bridge_port *p) { return p->flags & BR_PROMISC; }

void br_port_set_promisc(net_bridge_port *p) {
  if (br_promisc_port(p))
    return;
  if (dev_set_promiscuity(p->dev, 1))
    return;
  br_fdb_unsync_static(p->br, p);
  p->flags |= BR_PROMISC;
}

void br_port_clear_promisc(net_bridge_port *p) {
  // Only a device that filters unicast can leave promiscuous mode: it must
  // then receive the static addresses through its filter.
  if (!br_promisc_port(p) || !(p->dev->priv_flags & IFF_UNICAST_FLT))
    return;
  if (br_fdb_sync_static(p->br, p))
    return;
  (void)dev_set_promiscuity(p->dev, -1);
  p->flags &= ~BR_PROMISC;
}

void nbp_delete_promisc(net_bridge_port *p) {
  (void)dev_set_allmulti(p->dev, -1);
  if (br_promisc_port(p))
    (void)dev_set_promiscuity(p->dev, -1);
  else
    br_fdb_unsync_static(p->br, p);
}

void destroy_nbp_rcu(rcu_head *head) {
  net_bridge_port *p = container_of(head, net_bridge_port, rcu);
  net_device *dev = p->dev;
  p->dev = nullptr;
  dev_put(dev);
  kfree(p);
}

// The port goes with the last reference to its directory.
void release_nbp(kobject *kobj) {
  net_bridge_port *p = container_of(kobj, net_bridge_port, kobj);
  call_rcu(&p->rcu, destroy_nbp_rcu);
}

const kobj_type brport_ktype = {
    .release = release_nbp, .sysfs_ops = &brport_sysfs_ops, .default_attrs = nullptr, .child_ns_type = nullptr,
    .namespace_ = nullptr};

// Takes the port's directory away; the port is freed after a grace period
// once nothing holds the directory.
void put_nbp(net_bridge_port *p) {
  br_sysfs_delif(p);
  if (p->kobj.state_in_sysfs)
    kobject_del(&p->kobj);
  kobject_put(&p->kobj);
}

// The lowest free port number (1 to 1023), or an error.
int find_portno(net_bridge *br) {
  unsigned long *inuse = static_cast<unsigned long *>(
      kcalloc(BITS_TO_LONGS(BR_MAX_PORTS), sizeof(unsigned long), GFP_KERNEL));
  if (!inuse)
    return -ENOMEM;
  __set_bit(0, inuse);  // zero means no port
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) __set_bit(p->port_no, inuse);
  unsigned long index = find_first_zero_bit(inuse, BR_MAX_PORTS);
  kfree(inuse);
  return index >= BR_MAX_PORTS ? -EXFULL : static_cast<int>(index);
}

net_bridge_port *new_nbp(net_bridge *br, net_device *dev) {
  int index = find_portno(br);
  if (index < 0)
    return static_cast<net_bridge_port *>(ERR_PTR(index));
  auto *p = static_cast<net_bridge_port *>(kzalloc(sizeof(net_bridge_port), GFP_KERNEL));
  if (!p)
    return static_cast<net_bridge_port *>(ERR_PTR(-ENOMEM));
  p->br = br;
  dev_hold(dev);
  p->dev = dev;
  kobject_init(&p->kobj, &brport_ktype);
  p->path_cost = port_cost(dev);
  p->priority = 0x8000 >> BR_PORT_BITS;
  p->port_no = static_cast<u16>(index);
  p->flags = BR_PORT_DEFAULT_FLAGS;
  br_init_port(p);
  br_set_state(p, BR_STATE_DISABLED);
  br_stp_port_timer_init(p);
  int err = br_multicast_add_port(p);
  if (err) {
    dev_put(dev);
    kfree(p);
    return static_cast<net_bridge_port *>(ERR_PTR(err));
  }
  return p;
}

}  // namespace

u32 port_cost(net_device *dev) {
  ethtool_link_ksettings ecmd{};
  if (!__ethtool_get_link_ksettings(dev, &ecmd)) {
    switch (ecmd.base.speed) {
    case 10000:
      return 2;
    case 1000:
      return 4;
    case 100:
      return 19;
    case 10:
      return 100;
    }
  }
  // Old guesses by name.
  if (!strncmp(dev->name, "lec", 3))
    return 7;
  if (!strncmp(dev->name, "plip", 4))
    return 2500;
  return 100;
}

void br_port_carrier_check(net_bridge_port *p) {
  net_device *dev = p->dev;
  net_bridge *br = p->br;
  if (!(p->flags & BR_ADMIN_COST) && netif_running(dev) && netif_oper_up(dev))
    p->path_cost = port_cost(dev);
  if (!netif_running(br->dev))
    return;
  bh_guard lock;  // the bridge lock
  if (netif_running(dev) && netif_oper_up(dev)) {
    if (p->state == BR_STATE_DISABLED)
      br_stp_enable_port(p);
  } else if (p->state != BR_STATE_DISABLED) {
    br_stp_disable_port(p);
  }
}

void br_manage_promisc(net_bridge *br) {
  bool set_all = (br->dev->flags & IFF_PROMISC) || !br_vlan_enabled(br->dev);
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (set_all) {
      br_port_set_promisc(p);
    } else if (br->auto_cnt == 0 || (br->auto_cnt == 1 && (p->flags & BR_AUTO_MASK))) {
      // With one automatic port (or none), the static entries in the
      // filters tell every other address apart.
      br_port_clear_promisc(p);
    } else {
      br_port_set_promisc(p);
    }
  }
}

void nbp_update_port_count(net_bridge *br) {
  u32 cnt = 0;
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->flags & BR_AUTO_MASK)
      cnt++;
  }
  if (br->auto_cnt != cnt) {
    br->auto_cnt = cnt;
    br_manage_promisc(br);
  }
}

void br_port_flags_change(net_bridge_port *p, u32 mask) {
  if (mask & BR_AUTO_MASK)
    nbp_update_port_count(p->br);
}

void del_nbp(net_bridge_port *p) {
  net_bridge *br = p->br;
  net_device *dev = p->dev;
  nbp_delete_promisc(p);
  {
    bh_guard lock;
    br_stp_disable_port(p);
  }
  br_ifinfo_notify(RTM_DELLINK, nullptr, p);
  list_del_rcu(&p->list);
  if (netdev_get_fwd_headroom(dev) == br->dev->needed_headroom)
    update_headroom(br, get_max_headroom(br));
  netdev_reset_rx_headroom(dev);
  nbp_vlan_flush(p);
  br_fdb_delete_by_port(br, p, 0, 1);
  switchdev_deferred_process();
  nbp_update_port_count(br);
  netdev_upper_dev_unlink(dev, br->dev);
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
  br_multicast_del_port(p);
  put_nbp(p);
}

int br_min_mtu(const net_bridge *br) {
  ASSERT_RTNL();
  if (list_empty(&br->port_list))
    return ETH_DATA_LEN;
  int mtu = 0;
  const net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (!mtu || static_cast<int>(p->dev->mtu) < mtu)
      mtu = static_cast<int>(p->dev->mtu);
  }
  return mtu;
}

void br_set_gso_limits(net_bridge *br) {
  unsigned int gso_max_size = 65536;
  u16 gso_max_segs = 65535;
  const net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    if (p->dev->gso_max_size < gso_max_size)
      gso_max_size = p->dev->gso_max_size;
    if (p->dev->gso_max_segs < gso_max_segs)
      gso_max_segs = p->dev->gso_max_segs;
  }
  br->dev->gso_max_size = gso_max_size;
  br->dev->gso_max_segs = gso_max_segs;
}

netdev_features_t br_features_recompute(net_bridge *br, netdev_features_t features) {
  if (list_empty(&br->port_list))
    return features;
  netdev_features_t mask = features;
  features &= ~NETIF_F_ONE_FOR_ALL;
  const net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) features = netdev_increment_features(features, p->dev->features, mask);
  features = netdev_increment_features(features, 0, mask);  // no change; folds the all-for-all bits
  return features;
}

int br_add_if(net_bridge *br, net_device *dev) {
  // Only real Ethernet devices with a usable address.
  if ((dev->flags & IFF_LOOPBACK) || dev->type != ARPHRD_ETHER || dev->addr_len != ETH_ALEN ||
      !is_valid_ether_addr(dev->dev_addr))
    return -EINVAL;
  if (netif_is_bridge_master(dev))
    return -ELOOP;
  if (netdev_master_upper_dev_get(dev))
    return -EBUSY;
  if (dev->priv_flags & IFF_DONT_BRIDGE)
    return -EOPNOTSUPP;

  net_bridge_port *p = new_nbp(br, dev);
  if (IS_ERR(p))
    return PTR_ERR<int>(p);

  call_netdevice_notifiers(NETDEV_JOIN, dev);
  int err = dev_set_allmulti(dev, 1);
  if (err)
    goto put_back;
  err = kobject_add(&p->kobj, &dev->dev.kobj, "%s", "brport");
  if (err)
    goto err_allmulti;
  err = br_sysfs_addif(p);
  if (err)
    goto err_allmulti;
  err = netdev_rx_handler_register(dev, br_handle_frame, p);
  if (err)
    goto err_allmulti;
  dev->priv_flags |= IFF_BRIDGE_PORT;
  err = netdev_master_upper_dev_link(dev, br->dev, nullptr, nullptr);
  if (err)
    goto err_unreg_handler;
  err = nbp_switchdev_mark_set(p);
  if (err)
    goto err_unlink;

  dev_disable_lro(dev);
  list_add_rcu(&p->list, &br->port_list);
  nbp_update_port_count(br);
  netdev_update_features(br->dev);
  {
    unsigned int br_hr = br->dev->needed_headroom;
    unsigned int dev_hr = netdev_get_fwd_headroom(dev);
    if (br_hr < dev_hr)
      update_headroom(br, dev_hr);
    else
      netdev_set_rx_headroom(dev, static_cast<int>(br_hr));
  }
  if (br_fdb_insert(br, p, dev->dev_addr, 0))
    netdev_err(dev, "failed insert local address bridge forwarding table\n");
  err = nbp_vlan_init(p);
  if (err) {
    netdev_err(dev, "failed to initialize vlan filtering on this port\n");
    list_del_rcu(&p->list);
    br_fdb_delete_by_port(br, p, 0, 1);
    nbp_update_port_count(br);
    goto err_unlink;
  }
  {
    bool changed_addr;
    {
      bh_guard lock;  // the bridge lock
      changed_addr = br_stp_recalculate_bridge_id(br);
      if (netif_running(dev) && netif_oper_up(dev) && (br->dev->flags & IFF_UP))
        br_stp_enable_port(p);
    }
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    if (changed_addr)
      call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
  }
  (void)dev_set_mtu(br->dev, br_min_mtu(br));
  br_set_gso_limits(br);
  return 0;

err_unlink:
  netdev_upper_dev_unlink(dev, br->dev);
err_unreg_handler:
  dev->priv_flags &= ~IFF_BRIDGE_PORT;
  netdev_rx_handler_unregister(dev);
err_allmulti:
  (void)dev_set_allmulti(dev, -1);
put_back:
  br_multicast_del_port(p);
  // The receive path may have seen the port: it is freed after a grace period.
  put_nbp(p);
  return err;
}

int br_del_if(net_bridge *br, net_device *dev) {
  net_bridge_port *p = br_port_get_rtnl(dev);
  if (!p || p->br != br)
    return -EINVAL;
  del_nbp(p);
  (void)dev_set_mtu(br->dev, br_min_mtu(br));
  br_set_gso_limits(br);
  bool changed_addr;
  {
    bh_guard lock;
    changed_addr = br_stp_recalculate_bridge_id(br);
  }
  if (changed_addr)
    call_netdevice_notifiers(NETDEV_CHANGEADDR, br->dev);
  netdev_update_features(br->dev);
  return 0;
}

}  // namespace zavik
