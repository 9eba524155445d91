// The bridge device: its set-up and defaults, the device operations (open,
// stop, transmit, address and MTU changes, statistics, enslaving, the
// flow-offload query), the ethtool information, and bridges made and
// deleted by name.
#include "br_private.h"

#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/random.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// Implements the bridge as a network device: br_dev_setup fills in defaults, br_dev_init and
// br_dev_uninit manage what lives as long as the registration, and open and stop switch STP and
// multicast handling. A packet sent through the bridge enters br_dev_xmit, where this hook may
// take it first; otherwise the VLAN check and destination address decide between forwarding to one
// port and flooding. br_add_bridge and br_del_bridge create and delete bridges by name, and
// br_dev_delete does the teardown shared with namespace exit.
int (*br_nf_transmit_hook)(skbuff *skb, net_device *dev);

namespace {

constexpr netdev_features_t COMMON_FEATURES =
    NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HIGHDMA | NETIF_F_GSO_MASK | NETIF_F_HW_CSUM;

// Allocates statistics, VLAN state and multicast statistics in that order. A failure undoes the
// earlier steps and clears br->stats, which br_stats_add and br_get_stats64 test before use.
int br_dev_init(net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  br->stats = static_cast<br_vlan_stats *>(kzalloc(sizeof(br_vlan_stats), GFP_KERNEL));
  if (!br->stats)
    return -ENOMEM;
  int err = br_vlan_init(br);
  if (err) {
    kfree(br->stats);
    br->stats = nullptr;
    return err;
  }
  err = br_multicast_init_stats(br);
  if (err) {
    br_vlan_flush(br);
    kfree(br->stats);
    br->stats = nullptr;
  }
  return err;
}

void br_dev_uninit(net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  br_multicast_dev_del(br);
  br_multicast_uninit_stats(br);
  br_vlan_flush(br);
  kfree(br->stats);
  br->stats = nullptr;
}

int br_dev_open(net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  netdev_update_features(dev);
  netif_tx_wake_all_queues(dev);
  br_stp_enable_bridge(br);
  br_multicast_open(br);
  return 0;
}

// Stops in the order br_dev_open starts, except that the transmit queues are stopped last instead
// of woken first.
int br_dev_stop(net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  br_stp_disable_bridge(br);
  br_multicast_stop(br);
  netif_tx_stop_all_queues(dev);
  return 0;
}

// Returns the features unchanged so that the core does not restrict offloads at the bridge; the
// port's device makes its own check when the packet goes out.
netdev_features_t br_passthru_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

void br_dev_change_rx_flags(net_device *dev, int change) {
  if (change & static_cast<int>(IFF_PROMISC))
    br_manage_promisc(netdev_bridge(dev));
}

void br_dev_set_multicast_list(net_device *) {}

int br_set_mac_address(net_device *dev, void *p) {
  net_bridge *br = netdev_bridge(dev);
  auto *addr = static_cast<sockaddr *>(p);
  const u8 *a = reinterpret_cast<const u8 *>(addr->sa_data);
  if (!is_valid_ether_addr(a))
    return -EADDRNOTAVAIL;
  // A bridge not yet registered has no FDB to move the address in.
  if (dev->reg_state != NETREG_REGISTERED)
    return -EBUSY;
  bh_guard lock;  // the bridge lock
  if (!ether_addr_equal(dev->dev_addr, a)) {
    // The administrator's address: the bridge ID follows no port after this.
    br_stp_change_bridge_id(br, a);
  }
  return 0;
}

int br_change_mtu(net_device *dev, int new_mtu) {
  net_bridge *br = netdev_bridge(dev);
  // The bridge may not accept packets larger than its ports can carry. Equality is allowed, which
  // br_device_event relies on when it sets the MTU to br_min_mtu.
  if (new_mtu > br_min_mtu(br))
    return -EINVAL;
  dev->mtu = static_cast<unsigned int>(new_mtu);
  return 0;
}

void br_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  net_bridge *br = netdev_bridge(dev);
  // Fills the error and other fields from the device's counters; the four packet and byte totals
  // are then replaced by the bridge's own.
  netdev_stats_to_stats64(stats, &dev->stats);
  br_vlan_stats sum{};
  if (br->stats) {
    bh_guard bh;  // the counters change in softirq context only
    // Copying the whole record with softirqs held off keeps packets and bytes from the same
    // moment.
    sum = *br->stats;
  }
  stats->tx_bytes = sum.tx_bytes;
  stats->tx_packets = sum.tx_packets;
  stats->rx_bytes = sum.rx_bytes;
  stats->rx_packets = sum.rx_packets;
}

int br_add_slave(net_device *dev, net_device *slave_dev) { return br_add_if(netdev_bridge(dev), slave_dev); }
int br_del_slave(net_device *dev, net_device *slave_dev) { return br_del_if(netdev_bridge(dev), slave_dev); }

netdev_features_t br_fix_features(net_device *dev, netdev_features_t features) {
  return br_features_recompute(netdev_bridge(dev), features);
}

int br_fdb_add_op(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags) {
  return br_fdb_add(ndm, tb, dev, addr, vid, flags);
}

int br_flow_offload_check_op(void *path) { return br_flow_offload_check(path); }

void br_getinfo(net_device *, ethtool_drvinfo *info) {
  (void)strscpy(info->driver, "bridge", sizeof(info->driver));
  (void)strscpy(info->version, "2.3", sizeof(info->version));
  (void)strscpy(info->fw_version, "N/A", sizeof(info->fw_version));
  (void)strscpy(info->bus_info, "N/A", sizeof(info->bus_info));
}

const ethtool_ops br_ethtool_ops = {
    .get_drvinfo = br_getinfo,
    .get_link = ethtool_op_get_link,
};

const net_device_ops br_netdev_ops = {
    .ndo_init = br_dev_init,
    .ndo_uninit = br_dev_uninit,
    .ndo_open = br_dev_open,
    .ndo_stop = br_dev_stop,
    .ndo_start_xmit = br_dev_xmit,
    .ndo_features_check = br_passthru_features_check,
    .ndo_change_rx_flags = br_dev_change_rx_flags,
    .ndo_set_rx_mode = br_dev_set_multicast_list,
    .ndo_set_mac_address = br_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = br_dev_ioctl,
    .ndo_change_mtu = br_change_mtu,
    .ndo_get_stats64 = br_get_stats64,
    .ndo_add_slave = br_add_slave,
    .ndo_del_slave = br_del_slave,
    .ndo_fix_features = br_fix_features,
    .ndo_fdb_add = br_fdb_add_op,
    .ndo_fdb_del = br_fdb_delete,
    .ndo_fdb_dump = br_fdb_dump,
    .ndo_bridge_setlink = br_ndo_bridge_setlink,
    .ndo_bridge_getlink = br_ndo_bridge_getlink,
    .ndo_bridge_dellink = br_ndo_bridge_dellink,
    .ndo_flow_offload_check = br_flow_offload_check_op,
};

const device_type br_type = {.name = "bridge"};

}  // namespace

const unsigned char br_group_address[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// Recognises a bridge by its transmit function, not by its name or flags, so br_netdev_ops must
// keep br_dev_xmit there.
bool netif_is_bridge_master(const net_device *dev) {
  return dev->netdev_ops && dev->netdev_ops->ndo_start_xmit == br_dev_xmit;
}

void br_stats_add(net_bridge *br, bool rx, unsigned int len) {
  br_vlan_stats *s = br->stats;
  if (!s)
    return;
  if (rx) {
    s->rx_packets++;
    s->rx_bytes += len;
  } else {
    s->tx_packets++;
    s->tx_bytes += len;
  }
}

// Returns NETDEV_TX_OK on each path, drops included, so the caller must not touch or resend the
// packet afterwards.
int br_dev_xmit(skbuff *skb, net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  rcu_read_guard rcu;
  if (br_nf_transmit_hook && br_nf_transmit_hook(skb, dev))
    return NETDEV_TX_OK;
  // Counted before the Ethernet header is pulled, so tx_bytes includes those 14 bytes.
  br_stats_add(br, false, skb->len);
  skb->offload_fwd_mark = 0;
  // The control buffer still holds the sender's state: start from zero so
  // that no stale flag (an isolated source) steers the flood.
  memset(skb->cb, 0, sizeof(br_input_skb_cb));
  BR_INPUT_SKB_CB(skb)->brdev = dev;
  // The MAC header position must be recorded before the pull, because eth_hdr below finds the
  // destination through it.
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN);
  u16 vid = 0;
  // The packet is passed by address because the check may replace it; the header is read again
  // from skb afterwards, and vid receives the VLAN used in the lookups.
  if (br_allowed_ingress(br, br_vlan_group_rcu(br), &skb, &vid)) {
    const unsigned char *dest = eth_hdr(skb)->h_dest;
    if (is_broadcast_ether_addr(dest)) {
      br_flood(br, skb, BR_PKT_BROADCAST, false, true);
    } else if (is_multicast_ether_addr(dest)) {
      if (br_multicast_rcv(br, nullptr, skb, vid)) {
        kfree_skb(skb);
      } else {
        net_bridge_mdb_entry *mdst = br_mdb_get(br, skb, vid);
        // Delivery is limited to group members and router ports only while a querier exists.
        // Without one, memberships may be incomplete, so the packet is flooded.
        if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) && br_multicast_querier_exists(br, skb))
          br_multicast_flood(mdst, skb, false, true);
        else
          br_flood(br, skb, BR_PKT_MULTICAST, false, true);
      }
    } else if (net_bridge_fdb_entry *dst = br_fdb_find_rcu(br, dest, vid)) {
      br_forward(dst->dst, skb, false, true);
    } else {
      br_flood(br, skb, BR_PKT_UNICAST, false, true);
    }
  }
  return NETDEV_TX_OK;
}

void br_dev_setup(net_device *dev) {
  net_bridge *br = netdev_bridge(dev);
  u8 addr[ETH_ALEN];
  get_random_bytes(addr, ETH_ALEN);
  // Bit 0 of the first byte marks multicast and bit 1 a local address: a random 0x35 becomes 0x34,
  // then 0x36.
  addr[0] &= 0xfe;  // unicast
  addr[0] |= 0x02;  // locally administered
  memcpy(dev->dev_addr, addr, ETH_ALEN);
  dev->addr_assign_type = NET_ADDR_RANDOM;
  ether_setup(dev);

  // ether_setup has set Ethernet defaults, among them IFF_TX_SKB_SHARING and the MTU limit, so the
  // bridge's own values must be assigned after it.
  dev->netdev_ops = &br_netdev_ops;
  // The core frees the device once unregistering completes, so br_dev_delete does not call
  // free_netdev.
  dev->needs_free_netdev = true;
  dev->ethtool_ops_ = &br_ethtool_ops;
  dev->dev.type = &br_type;
  dev->priv_flags = (dev->priv_flags & ~IFF_TX_SKB_SHARING) | IFF_EBRIDGE | IFF_NO_QUEUE;

  dev->features = COMMON_FEATURES | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_HW_VLAN_CTAG_TX |
                  NETIF_F_HW_VLAN_STAG_TX;
  dev->hw_features = COMMON_FEATURES | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX;
  dev->vlan_features = COMMON_FEATURES;

  br->dev = dev;
  INIT_LIST_HEAD(&br->port_list);
  for (auto &h : br->hash)
    INIT_HLIST_HEAD(&h);

  // The two bytes form priority 0x8000, or 32768, the usual STP default. The address part stays
  // zero here, and the bridge starts out naming itself as root.
  br->bridge_id_.prio[0] = 0x80;
  br->bridge_id_.prio[1] = 0x00;
  memset(br->bridge_id_.addr, 0, ETH_ALEN);
  br->designated_root = br->bridge_id_;
  ether_addr_copy(br->group_addr, br_group_address);
  br->group_addr_set = false;
  br->stp_enabled = BR_NO_STP;
  br->group_fwd_mask = 0;
  br->group_fwd_mask_required = 0;
  br->disable_eap_hack = false;
  br->vlan_proto = htons(ETH_P_8021Q);
  br->default_pvid = 1;

  // Each timer has a value in use and a configured one, equal at the start. The defaults fit the
  // STP rule 2 * (forward delay - 1) >= max age >= 2 * (hello + 1): 28 >= 20 >= 6.
  br->max_age = br->bridge_max_age = 20 * BR_HZ;
  br->hello_time = br->bridge_hello_time = 2 * BR_HZ;
  br->forward_delay = br->bridge_forward_delay = 15 * BR_HZ;
  br->ageing_time = br->bridge_ageing_time = 300 * BR_HZ;
  dev->max_mtu = ETH_MAX_MTU;

  br_stp_timer_init(br);
  br_multicast_init(br);
  INIT_DELAYED_WORK(&br->gc_work, br_fdb_cleanup);
}

int br_add_bridge(net *, const char *name) {
  net_device *dev = alloc_netdev(sizeof(net_bridge), name, NET_NAME_UNKNOWN, br_dev_setup);
  if (!dev)
    return -ENOMEM;
  dev->rtnl_link_ops = &br_link_ops;
  int res = register_netdev(dev);
  // A device that failed to register is still the caller's to free.
  if (res)
    free_netdev(dev);
  return res;
}

// The lookup, the checks and the deletion share one RTNL section, so the device cannot be renamed,
// brought up or removed in between. An unknown name gives -ENXIO, another kind of device -EPERM
// and a bridge that is up -EBUSY.
int br_del_bridge(net *n, const char *name) {
  int ret = 0;
  rtnl_lock();
  net_device *dev = __dev_get_by_name(n, name);
  if (!dev)
    ret = -ENXIO;
  else if (!netif_is_bridge_master(dev))
    ret = -EPERM;
  else if (dev->flags & IFF_UP)
    ret = -EBUSY;
  else
    br_dev_delete(dev, nullptr);
  rtnl_unlock();
  return ret;
}

// Needs the RTNL. With a list the device is only queued for a later batch, as br_net_exit does;
// with null it is unregistered straight away.
void br_dev_delete(net_device *dev, list_head *head) {
  net_bridge *br = netdev_bridge(dev);
  net_bridge_port *p, *n;
  // del_nbp takes the port off the list, hence the safe iterator.
  list_for_each_entry_safe(p, n, &br->port_list, list) del_nbp(p);
  br_fdb_delete_by_port(br, nullptr, 0, 1);
  // Waits for a running clean-up to finish, since the work item sits inside the bridge's private
  // area and would otherwise outlive it.
  cancel_delayed_work_sync(&br->gc_work);
  br_sysfs_delbr(br->dev);
  unregister_netdevice_queue(br->dev, head);
}

// Resolves one step of a flow's path: the bridge in path->dev is replaced by the port device
// behind the destination address. The FDB lookup needs an RCU read section held by the caller.
int br_flow_offload_check(void *arg) {
  auto *path = static_cast<flow_offload_path *>(arg);
  if (!(path->flags & BR_FLOW_PATH_ETHER))
    return -EINVAL;
  net_bridge *br = netdev_bridge(path->dev);
  net_bridge_fdb_entry *dst = br_fdb_find_rcu(br, path->dst, path->vlan_id);
  // An entry without a port belongs to the bridge itself, so there is no device to hand the flow
  // to.
  if (!dst || !dst->dst)
    return -ENOENT;
  path->dev = dst->dst->dev;
  // The port's device may be a layered one too, so it gets the same question with the updated
  // path.
  if (path->dev->netdev_ops && path->dev->netdev_ops->ndo_flow_offload_check)
    return path->dev->netdev_ops->ndo_flow_offload_check(path);
  return 0;
}

}  // namespace zavik
