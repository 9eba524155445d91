// The loopback device "lo": every frame sent on it is received again through
// the backlog. It is the first device of the namespace (index 1).
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/bug.h>
#include <zavik/etherdevice.h>
#include <zavik/ethtool.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/panic.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Hands each transmitted frame straight back to the receive side of the same device, so a packet
// sent here never reaches hardware. The transmit drops the sender's socket tie, makes the route
// reference its own, parses the Ethernet header and queues the frame through netif_rx. Frames that
// were accepted are counted in one record hung on ml_priv, which the init hook allocates, the
// statistics hook reads and the destructor frees. Per namespace, loopback_net_init allocates the
// device, registers it and publishes it as loopback_dev.
struct lo_counters {
  u64 packets;
  u64 bytes;
};

int loopback_xmit(skbuff *skb, net_device *dev) {
  // A software transmit stamp is due now, while the frame still has its
  // socket: this is where it leaves.
  if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SW_TSTAMP))
    skb_tstamp_tx(skb, nullptr);
  // The destructor needs skb->sk, so it runs before both fields are cleared; a socket without a
  // destructor would leave its accounting unsettled.
  if (skb->sk) {
    BUG_ON(!skb->destructor);
    skb->destructor(skb);
  } else if (skb->destructor) {
    skb->destructor(skb);
  }
  skb->destructor = nullptr;
  skb->sk = nullptr;
  if (skb->refdst & SKB_DST_NOREF) {
    // Keep the route past this call: take the reference the packet lacks.
    skb->refdst &= ~SKB_DST_NOREF;
    dst_clone(reinterpret_cast<dst_entry *>(skb->refdst));
  }
  skb->protocol = eth_type_trans(skb, dev);
  // Read before netif_rx, which takes the frame over; eth_type_trans has already pulled the
  // Ethernet header, so bytes are counted without it.
  unsigned int len = skb->len;
  if (netif_rx(skb) == NET_RX_SUCCESS) {
    auto *c = static_cast<lo_counters *>(dev->ml_priv);
    c->packets++;
    c->bytes += len;
  }
  // A frame the backlog refused is gone too, so the sender is told it was sent and only the
  // counters show the difference.
  return NETDEV_TX_OK;
}

int loopback_dev_init(net_device *dev) {
  dev->ml_priv = kzalloc(sizeof(lo_counters), GFP_KERNEL);
  return dev->ml_priv ? 0 : -ENOMEM;
}

void loopback_get_stats64(net_device *dev, rtnl_link_stats64 *stats) {
  // With interrupts off, packets and bytes are read as a pair that no local transmit can change
  // halfway.
  irq_save_guard g;
  auto *c = static_cast<lo_counters *>(dev->ml_priv);
  // Each frame sent is also one received, so a single pair of counters serves both directions.
  stats->rx_packets = stats->tx_packets = c->packets;
  stats->rx_bytes = stats->tx_bytes = c->bytes;
}

u32 always_on(net_device *) { return 1; }

int loopback_get_ts_info(net_device *, ethtool_ts_info *info) {
  info->so_timestamping = SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
  info->phc_index = -1;
  return 0;
}

void loopback_dev_free(net_device *dev) {
  dev_net(dev)->loopback_dev = nullptr;
  kfree(dev->ml_priv);
  dev->ml_priv = nullptr;
}

const ethtool_ops loopback_ethtool_ops = {.get_link = always_on, .get_ts_info = loopback_get_ts_info};

const net_device_ops loopback_ops = [] {
  net_device_ops ops{};
  ops.ndo_init = loopback_dev_init;
  ops.ndo_start_xmit = loopback_xmit;
  ops.ndo_set_mac_address = eth_mac_addr;
  ops.ndo_get_stats64 = loopback_get_stats64;
  return ops;
}();

}  // namespace

void loopback_setup(net_device *dev) {
  dev->mtu = 64 * 1024;
  dev->hard_header_len = ETH_HLEN;
  dev->min_header_len = ETH_HLEN;
  dev->addr_len = ETH_ALEN;
  dev->type = ARPHRD_LOOPBACK;
  dev->flags = IFF_LOOPBACK;
  dev->priv_flags |= IFF_LIVE_ADDR_CHANGE | IFF_NO_QUEUE;
  dev->priv_flags &= ~(IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
  netdev_features_t segs = NETIF_F_GSO_SOFTWARE;
  dev->hw_features = segs;
  dev->features = segs | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM | NETIF_F_RXCSUM | NETIF_F_SCTP_CRC |
                  NETIF_F_HIGHDMA | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL | NETIF_F_VLAN_CHALLENGED |
                  NETIF_F(NETIF_F_LOOPBACK_BIT);
  dev->ethtool_ops_ = &loopback_ethtool_ops;
  dev->header_ops_ = &eth_header_ops;
  dev->netdev_ops = &loopback_ops;
  dev->needs_free_netdev = true;
  // Runs when the device goes away; needs_free_netdev leaves freeing the net_device itself to the
  // core.
  dev->priv_destructor = loopback_dev_free;
}

int loopback_net_init(net *n) {
  net_device *dev = alloc_netdev_mqs(0, "lo", 0, loopback_setup, 1, 1);
  int err = -ENOMEM;
  if (dev) {
    err = register_netdev(dev);
    if (!err) {
      // The index is fixed at 1, so no other device of the namespace may be registered earlier.
      BUG_ON(dev->ifindex != 1);
      n->loopback_dev = dev;
      return 0;
    }
    free_netdev(dev);
  }
  // Reached with -ENOMEM or the registration error; there is no return from here.
  panic("loopback: Failed to register netdevice: %d\n", err);
}

namespace {
pernet_operations loopback_net_ops = {.init = loopback_net_init};
}  // namespace

// After the device core's start-up, before any driver registers a device.
int loopback_init() { return register_pernet_device(&loopback_net_ops); }
fs_initcall(loopback_init);

}  // namespace zavik
