// Self-test helpers for tests that need network devices of their own: plain
// Ethernet devices registered by name, and the retired-instruction counter
// their figures are measured with.
#pragma once

#include <net/dev_core.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>

namespace zavik::test_netdev {

// Retired instructions in every mode, counted by performance counter 0.
__always_inline u32 retired() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}
inline void retired_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tehb" : : "r"((1u << 5) | 0xf));
  __asm__ __volatile__("mtc0 $0, $25, 1\n\tehb");
}

// Frames sent on these devices (ARP requests, ICMP errors to a test's
// peers) leave on a cable to nowhere.
inline int drop_xmit(skbuff *skb, net_device *) {
  consume_skb(skb);
  return NETDEV_TX_OK;
}
inline const net_device_ops ops = {.ndo_start_xmit = drop_xmit};
inline void setup(net_device *dev) {
  ether_setup(dev);
  dev->netdev_ops = &ops;
}

// A registered Ethernet device named name, or NULL.
inline net_device *add(const char *name) {
  net_device *dev = alloc_netdev_mqs(0, name, NET_NAME_USER, setup, 1, 1);
  if (!dev)
    return nullptr;
  if (register_netdev(dev)) {
    free_netdev(dev);
    return nullptr;
  }
  return dev;
}
inline void remove(net_device *dev) {
  if (!dev)
    return;
  unregister_netdev(dev);
  free_netdev(dev);
}

}  // namespace zavik::test_netdev
