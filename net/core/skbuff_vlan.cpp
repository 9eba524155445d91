// VLAN tags on packets: moving a tag between the frame and the out-of-band
// vlan_proto/vlan_tci fields, pushing and popping tags, and untagging on
// receive, with protocol, header offsets and a complete sum kept right.
#include <net/checksum.h>
#include <zavik/bug.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

constexpr __be16 ETH_P_8021Q = 0x8100;
constexpr __be16 ETH_P_8021AD = 0x88A8;
constexpr unsigned int ETH_HLEN = 14;
constexpr unsigned int ETH_ALEN2 = 12;  // destination and source addresses
constexpr unsigned int VLAN_HLEN = 4;
constexpr unsigned int VLAN_ETH_HLEN = 18;
constexpr u16 VLAN_TAG_PRESENT = 0x1000;

bool eth_type_vlan(__be16 proto) { return proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD); }

// The EtherType for an encapsulated value; hdr points at it.
__be16 vlan_encap_proto(const u8 *hdr) {
  u16 proto = get_be16(hdr);
  if (proto >= 0x600)
    return htons(proto);
  // An 802.3 length: raw 802.3 when 0xFFFF follows, else 802.2 LLC.
  return htons(get_be16(hdr + 2) == 0xFFFF ? 0x0001 : 0x0004);
}

void vlan_set_encap_proto(skbuff *skb, const u8 *hdr) { skb->protocol = vlan_encap_proto(hdr); }

}  // namespace

int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci) {
  int offset = static_cast<int>(skb->data - skb_mac_header(skb));
  if (WARN_ONCE_AT("net/core/skbuff", __LINE__, offset,
                   "__skb_vlan_pop got skb with skb->data not at mac header (offset %d)\n", offset))
    return -EINVAL;
  if (int err = skb_ensure_writable(skb, VLAN_ETH_HLEN))
    return err;
  // The tag leaves the frame: take its bytes out of a complete sum.
  if (skb->ip_summed == CHECKSUM_COMPLETE)
    skb->csum = csum_sub(skb->csum, csum_partial(skb->data + ETH_ALEN2, VLAN_HLEN, 0));
  else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
    skb->ip_summed = CHECKSUM_NONE;
  *vlan_tci = get_be16(skb->data + ETH_ALEN2 + 2);
  memmove(skb->data + VLAN_HLEN, skb->data, ETH_ALEN2);
  __skb_pull(skb, VLAN_HLEN);
  vlan_set_encap_proto(skb, skb->data + ETH_ALEN2);
  skb->mac_header = static_cast<u16>(skb->mac_header + VLAN_HLEN);
  if (skb_network_offset(skb) < static_cast<int>(ETH_HLEN))
    skb_set_network_header(skb, ETH_HLEN);
  skb->mac_len = static_cast<u16>(skb->network_header - skb->mac_header);
  return 0;
}

int skb_vlan_pop(skbuff *skb) {
  u16 vlan_tci;
  if (skb_vlan_tag_present(skb)) {
    skb->vlan_tci = 0;
  } else {
    if (!eth_type_vlan(skb->protocol))
      return 0;
    if (int err = __skb_vlan_pop(skb, &vlan_tci))
      return err;
  }
  // The next in-frame tag, if any, moves out of band.
  if (!eth_type_vlan(skb->protocol))
    return 0;
  __be16 vlan_proto = skb->protocol;
  if (int err = __skb_vlan_pop(skb, &vlan_tci))
    return err;
  skb->vlan_proto = vlan_proto;
  skb->vlan_tci = VLAN_TAG_PRESENT | vlan_tci;
  return 0;
}

int skb_vlan_push(skbuff *skb, __be16 vlan_proto, u16 vlan_tci) {
  if (skb_vlan_tag_present(skb)) {
    int offset = static_cast<int>(skb->data - skb_mac_header(skb));
    if (WARN_ONCE_AT("net/core/skbuff", __LINE__, offset,
                     "skb_vlan_push got skb with skb->data not at mac header (offset %d)\n", offset))
      return -EINVAL;
    // The present tag goes into the frame, in front of the EtherType.
    if (skb_cow_head(skb, VLAN_HLEN))
      return -ENOMEM;
    skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, ETH_ALEN2);
    skb->mac_header = static_cast<u16>(skb->mac_header - VLAN_HLEN);
    put_be16(ntohs(skb->vlan_proto), skb->data + ETH_ALEN2);
    put_be16(skb_vlan_tag_get(skb), skb->data + ETH_ALEN2 + 2);
    skb->protocol = skb->vlan_proto;
    skb->mac_len = static_cast<u16>(skb->mac_len + VLAN_HLEN);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_add(skb->csum, csum_partial(skb->data + ETH_ALEN2, VLAN_HLEN, 0));
  }
  skb->vlan_proto = vlan_proto;
  skb->vlan_tci = VLAN_TAG_PRESENT | vlan_tci;
  return 0;
}

skbuff *skb_vlan_untag(skbuff *skb) {
  if (skb_vlan_tag_present(skb))
    return skb;
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);  // our reference of the shared packet
    if (!nskb)
      return nullptr;
    skb = nskb;
  }
  if (!pskb_may_pull(skb, VLAN_HLEN + 2))
    goto err_free;
  skb->vlan_proto = skb->protocol;
  skb->vlan_tci = VLAN_TAG_PRESENT | get_be16(skb->data);
  skb_pull_rcsum(skb, VLAN_HLEN);
  vlan_set_encap_proto(skb, skb->data - 2);
  // The addresses move up against the encapsulated EtherType.
  if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
    goto err_free;
  {
    int mac_len = static_cast<int>(skb->data - skb_mac_header(skb));
    if (mac_len > static_cast<int>(VLAN_HLEN + 2))
      memmove(skb_mac_header(skb) + VLAN_HLEN, skb_mac_header(skb), static_cast<size_t>(mac_len) - VLAN_HLEN - 2);
    skb->mac_header = static_cast<u16>(skb->mac_header + VLAN_HLEN);
  }
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  skb->mac_len = static_cast<u16>(skb->data - skb_mac_header(skb));
  return skb;
err_free:
  kfree_skb(skb);
  return nullptr;
}

}  // namespace zavik
