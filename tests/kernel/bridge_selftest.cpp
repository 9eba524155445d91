// The bridge's forwarding cost: a bridge of two test Ethernet devices, the
// destination learnt from a frame it sent, then 64-byte frames received on
// the other port and forwarded to it, without and with VLAN filtering.
#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/bottom_half.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "../../net/bridge/br_private.h"

namespace zavik {

namespace {

__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

unsigned int br_sent[2];
int stbr_xmit(skbuff *skb, net_device *dev) {
  br_sent[dev->dev_addr[5] & 1]++;
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops stbr_ops = {.ndo_start_xmit = stbr_xmit};
void stbr_setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &stbr_ops;
  dev->tx_queue_len = 0;
  dev->priv_flags |= IFF_NO_QUEUE;
}

// A 64-byte frame (60 without the check sequence) from src to dst received on dev.
skbuff *frame(net_device *dev, const u8 *dst, const u8 *src) {
  skbuff *skb = alloc_skb(60 + 64, GFP_ATOMIC);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(skb_put(skb, 60));
  memset(p, 0, 60);
  memcpy(p, dst, ETH_ALEN);
  memcpy(p + ETH_ALEN, src, ETH_ALEN);
  p[12] = 0x88, p[13] = 0xb5;
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

// Instructions of one forwarded frame from a to b, the best of rounds.
u32 forward_cost(net_device *a, const u8 *dst, const u8 *src) {
  u32 best = ~0u;
  for (int i = 0; i < 32; i++) {
    skbuff *skb = frame(a, dst, src);
    if (!skb)
      return 0;
    local_bh_disable();
    retired_start();
    u32 t0 = retired();
    netif_receive_skb(skb);
    u32 cost = retired() - t0;
    local_bh_enable();
    if (cost < best)
      best = cost;
  }
  return best;
}

}  // namespace

ZAVIK_SELFTEST(bridge_bench, selftest_stage::late) {
  const u8 mac[2][ETH_ALEN] = {{0x02, 0x5a, 0x00, 0x00, 0x00, 0x10}, {0x02, 0x5a, 0x00, 0x00, 0x00, 0x11}};
  net_device *port[2];
  for (int i = 0; i < 2; i++) {
    port[i] = alloc_netdev(0, i ? "stbr1" : "stbr0", NET_NAME_USER, stbr_setup);
    SELFTEST_CHECK(port[i]);
    memcpy(port[i]->dev_addr, mac[i], ETH_ALEN);
    SELFTEST_CHECK_EQ(register_netdev(port[i]), 0);
  }
  SELFTEST_CHECK_EQ(br_add_bridge(&init_net, "stbrbr0"), 0);
  rtnl_lock();
  net_device *brdev = __dev_get_by_name(&init_net, "stbrbr0");
  net_bridge *br = brdev ? netdev_bridge(brdev) : nullptr;
  int err = br ? br_add_if(br, port[0]) : -ENODEV;
  if (!err)
    err = br_add_if(br, port[1]);
  net_device *up[] = {port[0], port[1], brdev};
  for (net_device *d : up) {
    if (!err && d)
      err = dev_change_flags(d, d->flags | IFF_UP);
  }
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);

  // Port 1's station speaks first, so its address is learnt behind port 1.
  const u8 station[2][ETH_ALEN] = {{0x02, 0x77, 0, 0, 0, 0x20}, {0x02, 0x77, 0, 0, 0, 0x21}};
  skbuff *hello = frame(port[1], station[0], station[1]);
  SELFTEST_CHECK(hello);
  local_bh_disable();
  netif_receive_skb(hello);
  local_bh_enable();
  net_bridge_fdb_entry *f = br_fdb_find_rcu(br, station[1], 0);
  SELFTEST_CHECK(f && f->dst && f->dst->dev == port[1]);

  br_sent[0] = br_sent[1] = 0;
  u32 plain = forward_cost(port[0], station[1], station[0]);
  SELFTEST_CHECK(br_sent[1] >= 32 && br_sent[0] == 0);  // known: nothing floods
  pr_info("bridge bench: forwarded 64-byte frame, learned destination %u instructions (report)\n", plain);

  rtnl_lock();
  err = br_vlan_filter_toggle(br, 1);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  u32 filtered = forward_cost(port[0], station[1], station[0]);
  SELFTEST_CHECK(br_sent[1] >= 64);
  pr_info("bridge bench: the same with VLAN filtering %u instructions (report)\n", filtered);

  rtnl_lock();
  (void)dev_change_flags(brdev, brdev->flags & ~IFF_UP);
  br_dev_delete(brdev, nullptr);
  unregister_netdevice(port[0]);
  unregister_netdevice(port[1]);
  rtnl_unlock();
  return 0;
}

}  // namespace zavik
