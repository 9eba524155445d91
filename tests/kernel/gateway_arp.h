// Self-test helpers: an ARP request for the user-mode network's gateway
// (10.0.2.2, asked by 10.0.2.15) and a receive handler that notes its reply.
#pragma once

#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

inline volatile bool arp_answered;
inline volatile unsigned arp_len;

inline int arp_frame(skbuff *skb, net_device *, packet_type *, net_device *) {
  const u8 *a = skb->data;
  // A reply (operation 2) from 10.0.2.2.
  if (skb->len >= 28 && a[6] == 0 && a[7] == 2 && a[14] == 10 && a[15] == 0 && a[16] == 2 && a[17] == 2) {
    arp_len = skb->len;
    arp_answered = true;
  }
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
inline packet_type arp_type = {.type = htons(0x0806), .func = arp_frame};

// The 42-byte request, broadcast from dev's address.
inline skbuff *arp_request(net_device *dev) {
  skbuff *skb = alloc_skb(42 + 32, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 16);
  u8 *p = static_cast<u8 *>(skb_put(skb, 42));
  memset(p, 0, 42);
  memset(p, 0xff, 6);
  memcpy(p + 6, dev->dev_addr, 6);
  p[12] = 0x08;
  p[13] = 0x06;
  u8 *a = p + 14;
  static constexpr u8 head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  memcpy(a, head, 8);
  memcpy(a + 8, dev->dev_addr, 6);
  static constexpr u8 spa[4] = {10, 0, 2, 15}, tpa[4] = {10, 0, 2, 2};
  memcpy(a + 14, spa, 4);
  memcpy(a + 24, tpa, 4);
  skb->dev = dev;
  return skb;
}

}  // namespace zavik
