// Segmentation offload: the GSO type bits of a packet, the merge of received
// segments into one packet (GRO) and the split of one large packet into
// segments that fit the device (GSO), with the length checks against an MTU.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

inline constexpr u32 SKB_GSO_TCPV4 = 0x1;
inline constexpr u32 SKB_GSO_DODGY = 0x2;  // gso_size comes from an untrusted source
inline constexpr u32 SKB_GSO_TCPV6 = 0x10;
inline constexpr u32 SKB_GSO_PARTIAL = 0x1000;  // the device finishes what fills whole segments
inline constexpr u32 SKB_GSO_SCTP = 0x4000;
// gso_size meaning "each frag-list member is one segment".
inline constexpr u16 GSO_BY_FRAGS = 0xffff;

// Merges skb into the held packet *head: 0 with skb's same_flow set, or
// -E2BIG when the result would reach 64 KiB or skb must not be merged.
[[nodiscard]] int skb_gro_receive(skbuff **head, skbuff *skb);
// Warns (rate-limited) that a packet merged by the device is being forwarded.
void __skb_warn_lro_forwarding(const skbuff *skb);
inline bool skb_warn_if_lro(const skbuff *skb) {
  const skb_shared_info *sh = skb_shinfo(skb);
  if (skb_is_nonlinear(skb) && sh->gso_size != 0 && sh->gso_type == 0) {
    __skb_warn_lro_forwarding(skb);
    return true;
  }
  return false;
}

// The segments of head_skb (next-linked, the first one's prev pointing at the
// last), or -EINVAL (unknown network protocol, a segment needing more than
// 17 fragments) or -ENOMEM as an error pointer. head_skb itself is not freed.
[[nodiscard]] skbuff *skb_segment(skbuff *head_skb, netdev_features_t features);
// Transport header plus payload of one segment.
unsigned int skb_gso_transport_seglen(const skbuff *skb);
// Whether every segment fits mtu from the network header on (mac_len from
// the MAC header).
bool skb_gso_validate_mtu(const skbuff *skb, unsigned int mtu);
// The sum of the bytes from the transport header to where segmentation's
// recorded sum starts, with that sum: the segment's checksum, folded. The
// record then starts at the transport header with res.
u16 gso_make_checksum(skbuff *skb, u32 res);
bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len);

}  // namespace zavik
