// The VLAN device: transmit with the tag put out of band (or built into the
// header when header reordering is off), the priority maps, following the
// real device's addresses and filters, features, counters and ethtool.
#include <net/flow_offload.h>
#include <zavik/etherdevice.h>
#include <zavik/ethtool.h>
#include <zavik/if.h>
#include <zavik/mii.h>
#include <zavik/percpu.h>
#include <zavik/phy.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "vlan.h"

namespace zavik {

// Runs the VLAN device as a thin layer over its real_dev, to which most operations forward. On
// transmit, the header builder picked by vlan_dev_set_header_ops comes first;
// vlan_dev_hard_start_xmit then adds the tag if needed and queues the frame on the real device.
// Addresses and receive modes that vlan_dev_open registers on the real device are given back by
// vlan_dev_stop, so changes made while the device is up must keep both sides in step. vlan_setup
// installs the operations, vlan_dev_init copies the real device's properties, and vlan_dev_uninit
// and vlan_dev_free release the memory.
inline constexpr unsigned SIOCGHWTSTAMP = 0x89b1;

// ---- Priority maps --------------------------------------------------------------------

void vlan_dev_set_ingress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  // The counter holds the number of slots with a nonzero priority, so it moves just when a slot
  // changes between zero and nonzero. The tag priority is cut to three bits: 9 lands in slot 1.
  u32 old = vlan->ingress_priority_map[vlan_prio & 7];
  if (old && !skb_prio)
    vlan->nr_ingress_mappings--;
  else if (!old && skb_prio)
    vlan->nr_ingress_mappings++;
  vlan->ingress_priority_map[vlan_prio & 7] = skb_prio;
}

// Tag priority is stored already shifted, 5 as 0xa000, so that transmit can OR it with the VID.
// The low four bits of the packet priority pick the chain: 4 and 20 share bucket 4, which is why
// the full value is compared. Setting a mapping to zero keeps its record and lowers the count.
int vlan_dev_set_egress_priority(const net_device *dev, u32 skb_prio, u16 vlan_prio) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  u16 vlan_qos = static_cast<u16>((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
  vlan_priority_tci_mapping **bucket = &vlan->egress_priority_map[skb_prio & 0xf];
  for (vlan_priority_tci_mapping *mp = *bucket; mp; mp = mp->next) {
    if (mp->priority == skb_prio) {
      if (mp->vlan_qos && !vlan_qos)
        vlan->nr_egress_mappings--;
      else if (!mp->vlan_qos && vlan_qos)
        vlan->nr_egress_mappings++;
      mp->vlan_qos = vlan_qos;
      return 0;
    }
  }
  auto *np = static_cast<vlan_priority_tci_mapping *>(kmalloc(sizeof(vlan_priority_tci_mapping), GFP_KERNEL));
  if (!np)
    return -ENOBUFS;
  np->next = *bucket;
  np->priority = skb_prio;
  np->vlan_qos = vlan_qos;
  // Readers of the chain run without locks: the record is whole before it is linked.
  barrier();
  *bucket = np;
  if (vlan_qos)
    vlan->nr_egress_mappings++;
  return 0;
}

// A packet priority without a record gives 0, the same as one mapped to tag priority 0.
u16 vlan_dev_get_egress_qos_mask(const net_device *dev, u32 skb_prio) {
  for (vlan_priority_tci_mapping *mp = vlan_dev_priv_of(dev)->egress_priority_map[skb_prio & 0xf]; mp;
       mp = mp->next) {
    if (mp->priority == skb_prio)
      return mp->vlan_qos;
  }
  return 0;
}

// Bits outside mask keep their value: with 0101 stored, flags 0010 and mask 0011 give 0110. An
// unknown bit in mask fails the call before anything changes.
int vlan_dev_change_flags(const net_device *dev, u32 flags, u32 mask) {
  if (mask & ~VLAN_FLAG_ALL)
    return -EINVAL;
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  vlan->flags = static_cast<u16>((vlan->flags & ~mask) | (flags & mask));
  return 0;
}

void vlan_dev_get_realdev_name(const net_device *dev, char *result) {
  // The buffer must hold 24 bytes. strncpy leaves no terminator when the name fills its limit, so
  // the last byte is set by hand.
  strncpy(result, vlan_dev_priv_of(dev)->real_dev->name, 23);
  result[23] = 0;
}

// NET_ADDR_STOLEN marks an address that vlan_dev_init borrowed from the real device. Such an
// address is refreshed and announced; for a device with its own address nothing changes, and false
// tells the caller to deal with the real device's filter.
bool vlan_dev_inherit_address(net_device *dev, net_device *real_dev) {
  if (dev->addr_assign_type != NET_ADDR_STOLEN)
    return false;
  ether_addr_copy(dev->dev_addr, real_dev->dev_addr);
  call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
  return true;
}

// ---- Transmit and headers ----------------------------------------------------------

namespace {

void count_tx(vlan_dev_priv *vlan, int ret, unsigned int len) {
  vlan_pcpu_stats *stats = this_cpu_ptr(vlan->pcpu_stats);
  // NET_XMIT_CN signals congestion and is not treated as a loss of this frame, so it counts as
  // sent.
  if (ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN) {
    write_seqcount_begin(&stats->syncp);
    stats->tx_packets++;
    stats->tx_bytes += len;
    write_seqcount_end(&stats->syncp);
  } else {
    stats->tx_dropped++;
  }
}

int vlan_dev_hard_start_xmit(skbuff *skb, net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  // A frame whose header vlan_dev_hard_header built carries its tag already.
  bool tagged_in_frame = skb_headlen(skb) >= ETH_HLEN && htons(get_be16(skb->data + 12)) == vlan->vlan_proto;
  // With header reordering on, the tag goes out of band even if the frame starts with the same tag
  // protocol: that one is then an inner tag.
  if (!tagged_in_frame || (vlan->flags & VLAN_FLAG_REORDER_HDR)) {
    u16 tci = static_cast<u16>(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
    skb->vlan_proto = vlan->vlan_proto;
    skb->vlan_tci = VLAN_TAG_PRESENT | tci;
  }
  skb->dev = vlan->real_dev;
  // Read now, because dev_queue_xmit consumes the buffer.
  unsigned int len = skb->len;
  int ret = dev_queue_xmit(skb);
  count_tx(vlan, ret, len);
  return ret;
}

int vlan_dev_hard_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                         unsigned int len) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  unsigned int vhdrlen = 0;
  if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
    // The tag is written back to front: these 4 bytes are what follows the tag protocol, which the
    // real device's builder then writes as the frame's type. For IPv4 on VID 5 without a priority
    // they are 00 05 08 00. The two 802 types stand for frames that carry a length in place of a
    // type.
    unsigned char *vhdr = skb_push(skb, VLAN_HLEN);
    put_be16(static_cast<u16>(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority)), vhdr);
    put_be16(type != ETH_P_802_3 && type != ETH_P_802_2 ? type : static_cast<u16>(len), vhdr + 2);
    skb->protocol = vlan->vlan_proto;
    type = ntohs(vlan->vlan_proto);
    vhdrlen = VLAN_HLEN;
  }
  // Filled in here because the real device's builder would otherwise use its own address, which
  // can differ.
  if (!saddr)
    saddr = dev->dev_addr;
  net_device *real_dev = vlan->real_dev;
  if (!real_dev->header_ops_ || !real_dev->header_ops_->create)
    return 0;
  int rc = real_dev->header_ops_->create(skb, real_dev, type, daddr, saddr, len + vhdrlen);
  // A positive result is the header length, so the tag is added to it: 14 becomes 18. Zero and
  // errors pass through unchanged.
  if (rc > 0)
    rc += static_cast<int>(vhdrlen);
  return rc;
}

// The real device puts the tag into the frame itself: its own header builder.
int vlan_passthru_hard_header(skbuff *skb, net_device *dev, unsigned short type, const void *daddr,
                              const void *saddr, unsigned int len) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  if (!saddr)
    saddr = dev->dev_addr;
  if (!real_dev->header_ops_ || !real_dev->header_ops_->create)
    return 0;
  return real_dev->header_ops_->create(skb, real_dev, type, daddr, saddr, len);
}

const header_ops vlan_header_ops = {
    .create = vlan_dev_hard_header,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
};

const header_ops vlan_passthru_header_ops = {
    .create = vlan_passthru_hard_header,
    .parse = eth_header_parse,
    .cache = nullptr,
    .cache_update = nullptr,
    .validate = nullptr,
};

bool vlan_hw_offload_capable(netdev_features_t features, __be16 proto) {
  if (proto == htons(ETH_P_8021Q) && (features & NETIF_F_HW_VLAN_CTAG_TX))
    return true;
  if (proto == htons(ETH_P_8021AD) && (features & NETIF_F_HW_VLAN_STAG_TX))
    return true;
  return false;
}

// ---- Device operations ------------------------------------------------------------------

constexpr netdev_features_t VLAN_TAG_FEATURES = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX |
                                                NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_TX |
                                                NETIF_F_HW_VLAN_STAG_RX | NETIF_F_HW_VLAN_STAG_FILTER;

int vlan_dev_init(net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  net_device *real_dev = vlan->real_dev;
  netif_carrier_off(dev);
  // Being up, the receive modes and the master or slave role are the real device's own state, so
  // the new device starts without them.
  dev->flags = real_dev->flags & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE);
  dev->state = (real_dev->state & ((1ul << __LINK_STATE_NOCARRIER) | (1ul << __LINK_STATE_DORMANT))) |
               (1ul << __LINK_STATE_PRESENT);
  dev->hw_features = NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO_SOFTWARE | NETIF_F_HIGHDMA;
  if (dev->features & VLAN_TAG_FEATURES)
    netdev_warn(real_dev, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");
  dev->features |= dev->hw_features | NETIF_F_LLTX;
  dev->gso_max_size = real_dev->gso_max_size;
  dev->gso_max_segs = real_dev->gso_max_segs;
  dev->vlan_features = real_dev->vlan_features;
  dev->dev_port = real_dev->dev_port;
  // No address was given: borrow the real device's and mark it, so that vlan_dev_inherit_address
  // can follow later changes.
  if (is_zero_ether_addr(dev->dev_addr)) {
    ether_addr_copy(dev->dev_addr, real_dev->dev_addr);
    dev->addr_assign_type = NET_ADDR_STOLEN;
  }
  if (is_zero_ether_addr(dev->broadcast))
    memcpy(dev->broadcast, real_dev->broadcast, dev->addr_len);
  dev->needed_headroom = real_dev->needed_headroom;
  vlan_dev_set_header_ops(dev);
  vlan->pcpu_stats = alloc_percpu_gfp<vlan_pcpu_stats>(GFP_KERNEL);
  if (!vlan->pcpu_stats)
    return -ENOMEM;
  return 0;
}

int vlan_dev_open(net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  net_device *real_dev = vlan->real_dev;
  // A VLAN device normally needs its real device up; loose binding lifts that.
  if (!(real_dev->flags & IFF_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
    return -ENETDOWN;
  int err = 0;
  // A borrowed address that has gone stale is refreshed by the second test. An address of the
  // device's own has to be added to the real device's unicast filter, or its frames might not be
  // received.
  if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr) && !vlan_dev_inherit_address(dev, real_dev)) {
    err = dev_uc_add(real_dev, dev->dev_addr);
    if (err < 0)
      goto out;
  }
  if (dev->flags & IFF_ALLMULTI) {
    err = dev_set_allmulti(real_dev, 1);
    if (err < 0)
      goto del_unicast;
  }
  if (dev->flags & IFF_PROMISC) {
    err = dev_set_promiscuity(real_dev, 1);
    if (err < 0)
      goto clear_allmulti;
  }
  ether_addr_copy(vlan->real_dev_addr, real_dev->dev_addr);
  if (netif_carrier_ok(real_dev))
    netif_carrier_on(dev);
  return 0;

// The labels undo the steps in reverse order and fall through, so a failure enters at the step
// before the one that failed.
clear_allmulti:
  if (dev->flags & IFF_ALLMULTI)
    dev_set_allmulti(real_dev, -1);
del_unicast:
  if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
    dev_uc_del(real_dev, dev->dev_addr);
out:
  netif_carrier_off(dev);
  return err;
}

int vlan_dev_stop(net_device *dev) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  dev_mc_unsync(real_dev, dev);
  dev_uc_unsync(real_dev, dev);
  // The flags tested are today's, not those at open; vlan_dev_change_rx_flags has passed on
  // changes made in between, so the counts on the real device balance.
  if (dev->flags & IFF_ALLMULTI)
    dev_set_allmulti(real_dev, -1);
  if (dev->flags & IFF_PROMISC)
    dev_set_promiscuity(real_dev, -1);
  if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
    dev_uc_del(real_dev, dev->dev_addr);
  netif_carrier_off(dev);
  return 0;
}

int vlan_dev_set_mac_address(net_device *dev, void *p) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  auto *addr = static_cast<sockaddr *>(p);
  const u8 *mac = reinterpret_cast<const u8 *>(addr->sa_data);
  if (!is_valid_ether_addr(mac))
    return -EADDRNOTAVAIL;
  if (dev->flags & IFF_UP) {
    // The new address is added before the old one is removed, so a failure leaves the old one
    // working. The real device's own address needs no entry. While the device is down the filter
    // is left alone, since vlan_dev_open registers the address.
    if (!ether_addr_equal(mac, real_dev->dev_addr)) {
      int err = dev_uc_add(real_dev, mac);
      if (err < 0)
        return err;
    }
    if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
      dev_uc_del(real_dev, dev->dev_addr);
  }
  ether_addr_copy(dev->dev_addr, mac);
  return 0;
}

void vlan_dev_change_rx_flags(net_device *dev, int change) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  // A device that is down holds no counts on the real device; vlan_dev_open takes them from the
  // flags. Below, change tells which bits flipped, and dev->flags already has their new values.
  if (!(dev->flags & IFF_UP))
    return;
  if (change & IFF_ALLMULTI)
    dev_set_allmulti(real_dev, dev->flags & IFF_ALLMULTI ? 1 : -1);
  if (change & IFF_PROMISC)
    dev_set_promiscuity(real_dev, dev->flags & IFF_PROMISC ? 1 : -1);
}

void vlan_dev_set_rx_mode(net_device *vlan_dev) {
  net_device *real_dev = vlan_dev_priv_of(vlan_dev)->real_dev;
  dev_mc_sync(real_dev, vlan_dev);
  dev_uc_sync(real_dev, vlan_dev);
}

int vlan_dev_ioctl(net_device *dev, ifreq *ifr, int cmd) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  const net_device_ops *ops = real_dev->netdev_ops;
  switch (static_cast<unsigned>(cmd)) {
  case SIOCGMIIPHY:
  case SIOCGMIIREG:
  case SIOCSMIIREG:
  case SIOCSHWTSTAMP:
  case SIOCGHWTSTAMP: {
    if (!netif_device_present(real_dev) || !ops->ndo_do_ioctl)
      return -EOPNOTSUPP;
    // The request is rebuilt under the real device's name, as its driver expects. The result is
    // copied back on success alone, so a failed call leaves the caller's data as it was.
    ifreq ifrr;
    memcpy(ifrr.ifr_name, real_dev->name, IFNAMSIZ);
    ifrr.ifr_ifru = ifr->ifr_ifru;
    int err = ops->ndo_do_ioctl(real_dev, &ifrr, cmd);
    if (!err)
      ifr->ifr_ifru = ifrr.ifr_ifru;
    return err;
  }
  default:
    return -EOPNOTSUPP;
  }
}

int vlan_dev_change_mtu(net_device *dev, int new_mtu) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  unsigned int max_mtu = real_dev->mtu;
  // MACsec leaves no spare room for the tag, so the tag comes out of the MTU: 1500 on the real
  // device allows 1496 here.
  if (real_dev->priv_flags & IFF_MACSEC)
    max_mtu -= VLAN_HLEN;
  if (static_cast<unsigned int>(new_mtu) > max_mtu)
    return -ERANGE;
  dev->mtu = static_cast<unsigned int>(new_mtu);
  return 0;
}

int vlan_dev_neigh_setup(net_device *dev, void *pa) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  if (netif_device_present(real_dev) && real_dev->netdev_ops->ndo_neigh_setup)
    return real_dev->netdev_ops->ndo_neigh_setup(real_dev, pa);
  return 0;
}

void vlan_dev_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  const vlan_pcpu_stats *p = this_cpu_ptr(vlan_dev_priv_of(dev)->pcpu_stats);
  u64 rxpackets, rxbytes, rxmulticast, txpackets, txbytes;
  unsigned int start;
  // The values are copied to locals and read again if a writer was active meanwhile, so packets
  // and bytes come from the same moment.
  do {
    start = read_seqcount_begin(&p->syncp);
    rxpackets = p->rx_packets;
    rxbytes = p->rx_bytes;
    rxmulticast = p->rx_multicast;
    txpackets = p->tx_packets;
    txbytes = p->tx_bytes;
  } while (read_seqcount_retry(&p->syncp, start));
  stats->rx_packets += rxpackets;
  stats->rx_bytes += rxbytes;
  stats->multicast += rxmulticast;
  stats->tx_packets += txpackets;
  stats->tx_bytes += txbytes;
  stats->rx_errors = p->rx_errors;
  stats->tx_dropped = p->tx_dropped;
}

// An intersection in which a generic checksum on one side stands for the
// IP-specific ones it covers.
netdev_features_t intersect(netdev_features_t f1, netdev_features_t f2) {
  // If one side has the generic checksum and the other just the IPv4 one, the first is widened
  // with both IP bits and the result is the IPv4 checksum. A plain AND would have lost it.
  if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
    if (f1 & NETIF_F_HW_CSUM)
      f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    else
      f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  }
  return f1 & f2;
}

netdev_features_t vlan_dev_fix_features(net_device *dev, netdev_features_t features) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  netdev_features_t old_features = features;
  netdev_features_t lower_features = intersect(real_dev->vlan_features | NETIF_F_RXCSUM, real_dev->features);
  // The generic checksum stays, so that the user keeps control of checksum
  // offload on the VLAN device.
  if (lower_features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))
    lower_features |= NETIF_F_HW_CSUM;
  features = intersect(features, lower_features);
  // Software features need nothing from the real device, so those that were requested survive the
  // intersection. Lockless transmit is then forced on, whatever was asked for.
  features |= old_features & (NETIF_F_SOFT_FEATURES | NETIF_F_GSO_SOFTWARE);
  features |= NETIF_F_LLTX;
  return features;
}

int vlan_dev_get_iflink(const net_device *dev) { return vlan_dev_priv_of(dev)->real_dev->ifindex; }

int vlan_dev_get_lock_subclass(net_device *dev) { return static_cast<int>(vlan_dev_priv_of(dev)->nest_level); }

int vlan_dev_flow_offload_check(void *p) {
  auto *path = static_cast<flow_offload_hw_path *>(p);
  net_device *dev = path->dev;
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  // The path has room for one VLAN tag, so a second VLAN device on the way down ends the check
  // with -EEXIST.
  if (path->flags & FLOW_OFFLOAD_PATH_VLAN)
    return -EEXIST;
  path->flags |= FLOW_OFFLOAD_PATH_VLAN;
  path->vlan_proto = vlan->vlan_proto;
  path->vlan_id = vlan->vlan_id;
  // Moves the path one device down before the real device's own check, if it has one, continues
  // from there.
  path->dev = vlan->real_dev;
  if (vlan->real_dev->netdev_ops->ndo_flow_offload_check)
    return vlan->real_dev->netdev_ops->ndo_flow_offload_check(path);
  return 0;
}

const net_device_ops vlan_netdev_ops = {
    .ndo_init = vlan_dev_init,
    .ndo_uninit = vlan_dev_uninit,
    .ndo_open = vlan_dev_open,
    .ndo_stop = vlan_dev_stop,
    .ndo_start_xmit = vlan_dev_hard_start_xmit,
    .ndo_change_rx_flags = vlan_dev_change_rx_flags,
    .ndo_set_rx_mode = vlan_dev_set_rx_mode,
    .ndo_set_mac_address = vlan_dev_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_do_ioctl = vlan_dev_ioctl,
    .ndo_change_mtu = vlan_dev_change_mtu,
    .ndo_neigh_setup = vlan_dev_neigh_setup,
    .ndo_get_stats64 = vlan_dev_get_stats64,
    .ndo_fix_features = vlan_dev_fix_features,
    .ndo_flow_offload_check = vlan_dev_flow_offload_check,
    .ndo_get_lock_subclass = vlan_dev_get_lock_subclass,
    .ndo_get_iflink = vlan_dev_get_iflink,
};

// ---- ethtool --------------------------------------------------------------------------

void vlan_ethtool_get_drvinfo(net_device *, ethtool_drvinfo *info) {
  strlcpy(info->driver, "802.1Q VLAN Support", sizeof(info->driver));
  strlcpy(info->version, "1.8", sizeof(info->version));
}

// The real device's PHY stamps first (it sees the frames last), then its
// driver; without either, software receive stamps and no clock.
int vlan_ethtool_get_ts_info(net_device *dev, ethtool_ts_info *info) {
  net_device *real_dev = vlan_dev_priv_of(dev)->real_dev;
  const ethtool_ops *ops = real_dev->ethtool_ops_;
  phy_device *phydev = real_dev->phydev;
  if (phydev && phydev->drv && phydev->drv->ts_info)
    return phydev->drv->ts_info(phydev, info);
  if (ops && ops->get_ts_info)
    return ops->get_ts_info(real_dev, info);
  info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

int vlan_ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *cmd) {
  return __ethtool_get_link_ksettings(vlan_dev_priv_of(dev)->real_dev, cmd);
}

const ethtool_ops vlan_ethtool_ops = {
    .get_drvinfo = vlan_ethtool_get_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_ts_info = vlan_ethtool_get_ts_info,
    .get_link_ksettings = vlan_ethtool_get_link_ksettings,
};

// Runs as the priv_destructor, after vlan_dev_uninit, so the counters outlive the unregistering of
// the device.
void vlan_dev_free(net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  free_percpu(vlan->pcpu_stats);
  vlan->pcpu_stats = nullptr;
}

}  // namespace

// The builder and the header length must change together: over a 14-byte Ethernet header, 14 if
// the real device inserts the tag and 18 if it is built here. The choice rests on the real
// device's current features and must be made again when they change.
void vlan_dev_set_header_ops(net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  net_device *real_dev = vlan->real_dev;
  if (vlan_hw_offload_capable(real_dev->features, vlan->vlan_proto)) {
    dev->header_ops_ = &vlan_passthru_header_ops;
    dev->hard_header_len = real_dev->hard_header_len;
  } else {
    dev->header_ops_ = &vlan_header_ops;
    dev->hard_header_len = static_cast<unsigned short>(real_dev->hard_header_len + VLAN_HLEN);
  }
}

void vlan_dev_uninit(net_device *dev) {
  vlan_dev_priv *vlan = vlan_dev_priv_of(dev);
  for (auto &bucket : vlan->egress_priority_map) {
    // bucket refers to the head in the map itself, so moving it on unlinks the record before it is
    // freed.
    while (vlan_priority_tci_mapping *pm = bucket) {
      bucket = pm->next;
      kfree(pm);
    }
  }
}

void vlan_setup(net_device *dev) {
  // Comes first, since the lines below override some of its Ethernet defaults.
  ether_setup(dev);
  dev->priv_flags |= IFF_802_1Q_VLAN | IFF_NO_QUEUE | IFF_UNICAST_FLT;
  // Transmit writes to the buffer, so it must not be shared with another sender. The route stays
  // attached because the real device's transmit path may still need it.
  dev->priv_flags &= ~(IFF_TX_SKB_SHARING | IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  dev->netdev_ops = &vlan_netdev_ops;
  dev->needs_free_netdev = true;
  dev->priv_destructor = vlan_dev_free;
  dev->ethtool_ops_ = &vlan_ethtool_ops;
  dev->min_mtu = 0;
  dev->max_mtu = ETH_MAX_MTU;
  // Clears the address set by ether_setup, so that vlan_dev_init sees it as unset and copies the
  // real device's.
  memset(dev->broadcast, 0, sizeof(dev->broadcast));
}

}  // namespace zavik
