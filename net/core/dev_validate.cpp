// Validation of packets on their way to a driver: the offload features that
// apply to each packet, an out-of-band VLAN tag moved into the frame, software
// segmentation through the offload table, linearising, and checksums the
// device cannot compute.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/etherdevice.h>
#include <zavik/ratelimit.h>

namespace zavik {

namespace {

constexpr u16 ETH_P_FCOE = 0x8906;
constexpr u32 SKB_GSO_TCPV4 = 0x1;
constexpr u32 SKB_GSO_PARTIAL = 0x1000;
constexpr int VLAN_MAX_HEADERS = 7;
constexpr unsigned int VLAN_ETH_HLEN = 18;
constexpr netdev_features_t NETIF_F_FCOE_CRC = NETIF_F(NETIF_F_FCOE_CRC_BIT);

bool vlan_tag_present(const skbuff *skb) { return skb->vlan_tci & VLAN_TAG_PRESENT; }

// Reads a 16-bit field in network order at offset off of the packet; false
// when the bytes are not there.
bool read_be16(const skbuff *skb, unsigned int off, __be16 *v) {
  return skb_copy_bits(skb, static_cast<int>(off), v, sizeof(*v)) == 0;
}

bool gso_ok(const skbuff *skb, netdev_features_t features) {
  netdev_features_t need = static_cast<netdev_features_t>(skb_shinfo(skb)->gso_type) << NETIF_F_GSO_SHIFT;
  return (features & need) == need && (!skb_has_frag_list(skb) || (features & NETIF_F_FRAGLIST));
}

bool needs_gso(const skbuff *skb, netdev_features_t features) {
  return skb_shinfo(skb)->gso_size &&
         (!gso_ok(skb, features) || (skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY));
}

netdev_features_t gso_features_check(const skbuff *skb, const net_device *dev, netdev_features_t features) {
  const skb_shared_info *sh = skb_shinfo(skb);
  if (sh->gso_segs > dev->gso_max_segs)
    return features & ~NETIF_F_GSO_MASK;
  if (!(sh->gso_type & SKB_GSO_PARTIAL))
    features &= ~dev->gso_partial_features;
  if (sh->gso_type & SKB_GSO_TCPV4) {
    // The fragment field of the (inner) IPv4 header: without don't-fragment
    // the identifiers must not be mangled.
    unsigned int nh = skb->encapsulation ? skb->inner_network_header : skb->network_header;
    __be16 frag_off = 0;
    if (read_be16(skb, nh + 6 - static_cast<unsigned int>(skb_headroom(skb)), &frag_off) &&
        !(frag_off & htons(0x4000)))
      features &= ~NETIF_F_TSO_MANGLEID;
  }
  return features;
}

// One side's NETIF_F_HW_CSUM stands for both protocol checksums.
netdev_features_t intersect_features(netdev_features_t f1, netdev_features_t f2) {
  if ((f1 ^ f2) & NETIF_F_HW_CSUM) {
    if (f1 & NETIF_F_HW_CSUM)
      f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    else
      f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
  }
  return f1 & f2;
}

bool vlan_tagged_multi(skbuff *skb) {
  __be16 protocol = skb->protocol;
  if (!vlan_tag_present(skb)) {
    if (!eth_type_vlan(protocol) || !pskb_may_pull(skb, VLAN_ETH_HLEN))
      return false;
    memcpy(&protocol, skb->data + 16, sizeof(protocol));
  }
  return eth_type_vlan(protocol);
}

netdev_features_t dflt_features_check(skbuff *skb, netdev_features_t features) {
  if (vlan_tagged_multi(skb))
    features &= NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_HW_CSUM | NETIF_F_FRAGLIST | NETIF_F_HW_VLAN_CTAG_TX |
                NETIF_F_HW_VLAN_STAG_TX;
  return features;
}

bool can_checksum_protocol(netdev_features_t features, __be16 protocol) {
  if (protocol == htons(ETH_P_FCOE))
    return features & NETIF_F_FCOE_CRC;
  if (features & NETIF_F_HW_CSUM)
    return true;
  if (protocol == htons(ETH_P_IP))
    return features & NETIF_F_IP_CSUM;
  if (protocol == htons(ETH_P_IPV6))
    return features & NETIF_F_IPV6_CSUM;
  return false;
}

// Moves the out-of-band tag into the frame; NULL when that failed (the
// packet is freed).
skbuff *vlan_push_inside(skbuff *skb) {
  if (skb_cow_head(skb, VLAN_HLEN)) {
    kfree_skb(skb);
    return nullptr;
  }
  __skb_push(skb, VLAN_HLEN);
  memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
  skb->mac_header = static_cast<u16>(skb->mac_header - VLAN_HLEN);
  __be16 tci = htons(static_cast<u16>(skb->vlan_tci & ~VLAN_TAG_PRESENT));
  memcpy(skb->data + 2 * ETH_ALEN, &skb->vlan_proto, 2);
  memcpy(skb->data + 2 * ETH_ALEN + 2, &tci, 2);
  skb->protocol = skb->vlan_proto;
  skb->vlan_tci = 0;
  return skb;
}

bool needs_linearize(const skbuff *skb, netdev_features_t features) {
  return skb->data_len && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                           (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)));
}

}  // namespace

netdev_features_t passthru_features_check(skbuff *, net_device *, netdev_features_t features) { return features; }

__be16 skb_network_protocol(skbuff *skb, int *depth) {
  __be16 type = skb->protocol;
  if (type == htons(ETH_P_TEB)) {
    if (!pskb_may_pull(skb, ETH_HLEN))
      return 0;
    memcpy(&type, skb->data + 12, sizeof(type));
  }
  unsigned int at = skb->mac_len;
  if (eth_type_vlan(type)) {
    if (at) {
      if (WARN_ON(at < VLAN_HLEN))
        return 0;
      at -= VLAN_HLEN;
    } else {
      at = ETH_HLEN;
    }
    // Each 4-byte header names the next type in its last two bytes.
    int headers = 0;
    do {
      if (++headers > VLAN_MAX_HEADERS || !read_be16(skb, at + 2, &type))
        return 0;
      at += VLAN_HLEN;
    } while (eth_type_vlan(type));
  }
  if (depth)
    *depth = static_cast<int>(at);
  return type;
}

namespace {

// Inline in the validation of every packet sent; netif_skb_features is the
// same for other callers.
__always_inline netdev_features_t skb_features(skbuff *skb) {
  net_device *dev = skb->dev;
  netdev_features_t features = dev->features;
  if (skb_shinfo(skb)->gso_size)
    features = gso_features_check(skb, dev, features);
  if (skb->encapsulation)
    features &= dev->hw_enc_features;
  // Without an out-of-band tag or a tag type in front, the packet is not
  // multiply tagged either: the default check has nothing to take away.
  bool vlan = vlan_tag_present(skb) || eth_type_vlan(skb->protocol);
  if (vlan)
    features = intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
  if (dev->netdev_ops && dev->netdev_ops->ndo_features_check)
    features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
  else if (vlan)
    features &= dflt_features_check(skb, features);
  if (skb->ip_summed != CHECKSUM_NONE) {
    // Only a tunnelled Ethernet frame or tags in front hide the network
    // protocol behind skb->protocol.
    __be16 type = skb->protocol;
    if (type == htons(ETH_P_TEB) || eth_type_vlan(type)) {
      int depth;
      type = skb_network_protocol(skb, &depth);
    }
    if (!can_checksum_protocol(features, type))
      features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
  }
  return features;
}

}  // namespace

netdev_features_t netif_skb_features(skbuff *skb) { return skb_features(skb); }

void skb_warn_bad_offload(const skbuff *skb) {
  static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
  static const netdev_features_t null_features = 0;
  if (!__ratelimit(&rs))
    return;
  const net_device *dev = skb->dev;
  const char *name = "";
  if (dev)
    name = dev->dev.parent ? dev_driver_string(dev->dev.parent) : netdev_name(dev);
  // Sockets carry no route capabilities yet: the second set is empty.
  WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", name,
       dev ? &dev->features : &null_features, &null_features, skb->len, skb->data_len, skb_shinfo(skb)->gso_size,
       skb_shinfo(skb)->gso_type, skb->ip_summed);
}

skbuff *skb_mac_gso_segment(skbuff *skb, netdev_features_t features) {
  int depth = skb->mac_len;
  __be16 type = skb_network_protocol(skb, &depth);
  if (!type)
    return static_cast<skbuff *>(ERR_PTR(-EINVAL));
  __skb_pull(skb, static_cast<unsigned int>(depth));
  skbuff *segs = static_cast<skbuff *>(ERR_PTR(-EPROTONOSUPPORT));
  if (packet_offload *po = gso_find_segment_by_type(type))
    segs = po->gso_segment(skb, features);
  __skb_push(skb, static_cast<unsigned int>(skb->data - skb_mac_header(skb)));
  return segs;
}

skbuff *__skb_gso_segment(skbuff *skb, netdev_features_t features, bool tx_path) {
  bool needs_check = tx_path ? skb->ip_summed != CHECKSUM_PARTIAL && skb->ip_summed != CHECKSUM_UNNECESSARY
                             : skb->ip_summed == CHECKSUM_NONE;
  if (needs_check) {
    if (int err = skb_cow_head(skb, 0))
      return static_cast<skbuff *>(ERR_PTR(err));
  }
  if (features & NETIF_F_GSO_PARTIAL) {
    net_device *dev = skb->dev;
    netdev_features_t partial = NETIF_F_GSO_ROBUST | (dev->features & dev->gso_partial_features);
    if (!gso_ok(skb, features | partial))
      features &= ~NETIF_F_GSO_PARTIAL;
  }
  skb_gso_cb *cb = SKB_GSO_CB(skb);
  cb->mac_offset = static_cast<int>(skb_headroom(skb));
  cb->encap_level = 0;
  skb_reset_mac_header(skb);
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  skbuff *segs = skb_mac_gso_segment(skb, features);
  if (needs_check && !IS_ERR(segs))
    skb_warn_bad_offload(skb);
  return segs;
}

// Fills in a partial checksum in software. A sum folding to 0 is written as
// 0xffff, which receivers read as the same sum; 0 would mean "no checksum"
// to UDP.
namespace {
__always_inline int checksum_help(skbuff *skb) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
  }
  if (skb->ip_summed != CHECKSUM_PARTIAL)
    return 0;
  if (skb_shinfo(skb)->gso_size) {
    skb_warn_bad_offload(skb);
    return -EINVAL;
  }
  if ((skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && skb_linearize(skb))
    return -ENOMEM;
  // Positions outside the linear part are refused rather than trusted.
  int offset = skb->csum_start - static_cast<int>(skb_headroom(skb));
  if (offset < 0 || offset >= static_cast<int>(skb_headlen(skb)))
    return -EINVAL;
  int where = offset + skb->csum_offset;
  if (where + 2 > static_cast<int>(skb_headlen(skb)))
    return -EINVAL;
  // The field lies in the linear part (checked above): only a clone has
  // anything to make writable.
  if (skb_cloned(skb)) {
    if (int err = skb_ensure_writable(skb, where + 2))
      return err;
  }
  // A linear packet is summed in one pass, without the fragment walk.
  const int len = static_cast<int>(skb->len) - offset;
  u32 sum = skb->data_len ? skb_checksum(skb, offset, len, 0) : csum_partial(skb->data + offset, len, 0);
  u16 folded = csum_fold(sum);
  if (folded == 0)
    folded = 0xffff;
  // The sum is of big-endian words: store it most significant byte first.
  skb->data[where] = static_cast<u8>(folded >> 8);
  skb->data[where + 1] = static_cast<u8>(folded);
  skb->ip_summed = CHECKSUM_NONE;
  return 0;
}
}  // namespace

int skb_checksum_help(skbuff *skb) { return checksum_help(skb); }

int skb_crc32c_csum_help(skbuff *skb) {
  if (skb->ip_summed != CHECKSUM_PARTIAL || skb_shinfo(skb)->gso_size)
    return 0;
  if ((skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && skb_linearize(skb))
    return -ENOMEM;
  int start = skb->csum_start - static_cast<int>(skb_headroom(skb));
  int offset = start + 8;  // the SCTP header's checksum field
  if (WARN_ON_ONCE(start < 0 || offset + 4 > static_cast<int>(skb_headlen(skb))))
    return -EINVAL;
  if (int err = skb_ensure_writable(skb, offset + 4))
    return err;
  u32 crc = ~__skb_checksum(skb, start, static_cast<int>(skb->len) - start, ~0u, crc32c_csum_stub);
  for (int i = 0; i < 4; i++)
    skb->data[offset + i] = static_cast<u8>(crc >> (8 * i));  // little-endian
  skb->ip_summed = CHECKSUM_NONE;
  skb->csum_not_inet = 0;
  return 0;
}

namespace {

__always_inline int csum_hwoffload_help(skbuff *skb, netdev_features_t features) {
  if (skb->csum_not_inet)
    return (features & NETIF_F_SCTP_CRC) ? 0 : skb_crc32c_csum_help(skb);
  return (features & NETIF_F_CSUM_MASK) ? 0 : skb_checksum_help(skb);
}

}  // namespace

int skb_csum_hwoffload_help(skbuff *skb, netdev_features_t features) { return csum_hwoffload_help(skb, features); }

namespace {

__always_inline skbuff *validate_one(skbuff *skb, net_device *dev) {
  netdev_features_t features = skb_features(skb);
  if (vlan_tag_present(skb)) {
    netdev_features_t insert = skb->vlan_proto == htons(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
    if (!(features & insert)) {
      skb = vlan_push_inside(skb);
      if (!skb)
        goto counted;
    }
  }
  if (needs_gso(skb, features)) {
    skbuff *segs = __skb_gso_segment(skb, features, true);
    if (IS_ERR(segs))
      goto drop;
    if (segs) {
      consume_skb(skb);
      skb = segs;
    }
  } else {
    if (needs_linearize(skb, features) && skb_linearize(skb))
      goto drop;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
      u16 start = static_cast<u16>(skb->csum_start);
      if (skb->encapsulation)
        skb->inner_transport_header = start;
      else
        skb->transport_header = start;
      if (skb_csum_hwoffload_help(skb, features))
        goto drop;
    }
  }
  return skb;
drop:
  kfree_skb(skb);
counted:
  atomic_inc(&dev->tx_dropped);
  return nullptr;
}

// A packet whose feature set decides only its checksum: not segmented, not
// encapsulated, linear, with neither a tag to insert nor a tag type in front,
// on a device without its own feature check. The checks of validate_one that
// cannot apply to it are left out.
__always_inline bool checksum_decides(const skbuff *skb, const net_device *dev) {
  const __be16 type = skb->protocol;
  unsigned long other = skb_xmit_shape_bits(skb) | skb->encapsulation;
  return !other && dev_xmit_features_fixed(dev) && !eth_type_vlan(type) && type != htons(ETH_P_TEB);
}

__always_inline skbuff *validate_checksum(skbuff *skb, net_device *dev) {
  netdev_features_t features = dev->features;
  if (skb->ip_summed != CHECKSUM_NONE && !can_checksum_protocol(features, skb->protocol))
    features &= ~(NETIF_F_CSUM_MASK | NETIF_F_GSO_MASK);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    skb->transport_header = static_cast<u16>(skb->csum_start);
    if (csum_hwoffload_help(skb, features)) {
      kfree_skb(skb);
      atomic_inc(&dev->tx_dropped);
      return nullptr;
    }
  }
  return skb;
}

}  // namespace

skbuff *validate_xmit_skb(skbuff *skb, net_device *dev) { return validate_one(skb, dev); }

// A packet for which skb_xmit_sw_csum_only holds: unless it is encapsulated,
// carries a non-Internet checksum or has a tag type in front, no feature
// decides anything but that the checksum is computed here.
skbuff *validate_xmit_sw_csum(skbuff *skb, net_device *dev) {
  const __be16 type = skb->protocol;
  if (skb->encapsulation || skb->csum_not_inet || eth_type_vlan(type) || type == htons(ETH_P_TEB)) [[unlikely]] {
    bool again = false;
    return validate_xmit_skb_list(skb, dev, &again);
  }
  skb->prev = skb;
  skb->transport_header = static_cast<u16>(skb->csum_start);
  if (checksum_help(skb)) {
    kfree_skb(skb);
    atomic_inc(&dev->tx_dropped);
    return nullptr;
  }
  return skb;
}

skbuff *validate_xmit_skb_list(skbuff *skb, net_device *dev, bool *) {
  // The common case, one packet, validated inline.
  if (likely(skb && !skb->next)) {
    skb->prev = skb;
    if (likely(checksum_decides(skb, dev)))
      return validate_checksum(skb, dev);
    skb = validate_one(skb, dev);
    if (skb) {
      skbuff *tail = skb;
      while (tail->next)
        tail = tail->next;
      skb->prev = tail;
    }
    return skb;
  }
  skbuff *head = nullptr, *tail = nullptr;
  while (skb) {
    skbuff *next = skb->next;
    skb->next = nullptr;
    skb->prev = skb;
    skb = validate_xmit_skb(skb, dev);
    if (skb) {
      if (tail)
        tail->next = skb;
      else
        head = skb;
      // A segment list ends at its last segment.
      while (skb->next)
        skb = skb->next;
      tail = skb;
    }
    skb = next;
  }
  if (head)
    head->prev = tail;
  return head;
}

}  // namespace zavik
