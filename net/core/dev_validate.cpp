// Validation of packets on their way to a driver: checksums the device
// cannot compute are filled in here.
#include <net/checksum.h>
#include <net/dev_core.h>

namespace zavik {

// Fills in a partial checksum in software. A sum folding to 0 is written as
// 0xffff, which receivers read as the same sum; 0 would mean "no checksum"
// to UDP.
int skb_checksum_help(skbuff *skb) {
  if (skb->ip_summed != CHECKSUM_PARTIAL)
    return 0;
  int offset = skb->csum_start - static_cast<int>(skb_headroom(skb));
  if (offset < 0 || offset >= static_cast<int>(skb_headlen(skb)))
    return -EINVAL;
  int where = offset + skb->csum_offset;
  if (where + 2 > static_cast<int>(skb_headlen(skb)))
    return -EINVAL;
  if (int err = skb_ensure_writable(skb, where + 2))
    return err;
  u32 sum = skb_checksum(skb, offset, static_cast<int>(skb->len) - offset, 0);
  u16 folded = csum_fold(sum);
  if (folded == 0)
    folded = 0xffff;
  // The sum is of big-endian words: store it most significant byte first.
  skb->data[where] = static_cast<u8>(folded >> 8);
  skb->data[where + 1] = static_cast<u8>(folded);
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}

namespace {

bool can_checksum(const skbuff *skb, netdev_features_t features) {
  if (features & NETIF_F_HW_CSUM)
    return true;
  if (skb->protocol == htons(ETH_P_IP))
    return features & NETIF_F_IP_CSUM;
  if (skb->protocol == htons(ETH_P_IPV6))
    return features & NETIF_F_IPV6_CSUM;
  return false;
}

skbuff *validate_xmit_skb(skbuff *skb, net_device *dev) {
  netdev_features_t features = dev->features;
  if (dev->netdev_ops->ndo_features_check)
    features = dev->netdev_ops->ndo_features_check(skb, dev, features);
  if (skb_shinfo(skb)->gso_size) {
    // Segmentation in software needs the protocols' segment handlers; until
    // they register, a packet the device cannot segment is dropped.
    u64 need = static_cast<u64>(skb_shinfo(skb)->gso_type) << NETIF_F_GSO_SHIFT;
    if ((features & need) != need)
      goto drop;
  } else if (skb->ip_summed == CHECKSUM_PARTIAL && !can_checksum(skb, features)) {
    if (skb_checksum_help(skb))
      goto drop;
  }
  return skb;
drop:
  kfree_skb(skb);
  atomic_inc(&dev->tx_dropped);
  return nullptr;
}

}  // namespace

skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *) {
  skbuff *head = nullptr, *tail = nullptr;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    skb = validate_xmit_skb(skb, dev);
    if (skb) {
      if (tail)
        tail->next = skb;
      else
        head = skb;
      tail = skb;
    }
    skb = next;
  }
  return head;
}

}  // namespace zavik
