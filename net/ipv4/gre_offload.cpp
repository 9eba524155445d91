// GRE offloads: segmentation of encapsulated GSO packets, and receive
// aggregation of GRE-carried packets, where only plain headers (at most a
// checksum and a key) of one flow, protocol and key are merged.
#include <net/gre.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/ip.h>
#include <zavik/err.h>
#include <zavik/init.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Length of a GRE header with these flags.
unsigned int gre_hdr_len(u16 flags) { return 4u + ((flags & GRE_KEY) ? 4u : 0u) + ((flags & GRE_CSUM) ? 4u : 0u); }

// hlen bytes from the GRO offset on, readable in place, or NULL.
const u8 *gro_header(skbuff *skb, unsigned int hlen) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  unsigned int off = static_cast<unsigned int>(cb->data_offset);
  if (cb->frag0 && cb->frag0_len >= off + hlen)
    return static_cast<const u8 *>(cb->frag0) + off;
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  if (!pskb_may_pull(skb, off + hlen))
    return nullptr;
  return skb->data + off;
}

}  // namespace

u16 gso_make_checksum(skbuff *skb, u32 res) {
  skb_gso_cb *cb = SKB_GSO_CB(skb);
  unsigned char *start = skb_transport_header(skb);
  int plen = static_cast<int>(skb->head + cb->csum_start - start);
  u32 partial = cb->csum;
  cb->csum = res;
  cb->csum_start = static_cast<u16>(start - skb->head);
  return csum_fold(csum_partial(start, plen, partial));
}

skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features) {
  int tnl_hlen = skb->inner_mac_header - skb->transport_header;
  if (!skb->encapsulation || tnl_hlen < static_cast<int>(sizeof(gre_base_hdr)) ||
      !pskb_may_pull(skb, static_cast<unsigned int>(tnl_hlen)))
    return ERR_PTR<skbuff>(-EINVAL);
  u16 mac_offset = skb->mac_header;
  u16 mac_len = skb->mac_len;
  __be16 protocol = skb->protocol;

  // Present the inner frame.
  skb->encapsulation = 0;
  SKB_GSO_CB(skb)->encap_level += tnl_hlen;
  __skb_pull(skb, static_cast<unsigned int>(tnl_hlen));
  skb_reset_mac_header(skb);
  skb->network_header = skb->inner_network_header;
  skb->mac_len = static_cast<u16>(skb->inner_network_header - skb->inner_mac_header);
  skb->protocol = skb->inner_protocol;

  bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
  features &= skb->dev->hw_enc_features;
  // The outer sum covers the inner segment: have it summed here, where it
  // can be read back, rather than left to the device.
  if (need_csum)
    features &= ~NETIF_F_CSUM_MASK;
  skbuff *segs = skb_mac_gso_segment(skb, features);
  if (IS_ERR_OR_NULL(segs)) {
    skb->encapsulation = 1;
    SKB_GSO_CB(skb)->encap_level -= tnl_hlen;
    skb->network_header = static_cast<u16>(mac_offset + mac_len);
    __skb_push(skb, static_cast<unsigned int>(tnl_hlen));
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->mac_len = mac_len;
    skb->protocol = protocol;
    return segs;
  }

  bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
  bool csum_not_inet = skb->csum_not_inet;
  int outer_hlen = skb->mac_header - SKB_GSO_CB(skb)->mac_offset;
  int gre_offset = outer_hlen - tnl_hlen;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    if (seg->ip_summed == CHECKSUM_PARTIAL) {
      seg->inner_mac_header = seg->mac_header;
      seg->inner_network_header = seg->network_header;
      seg->inner_transport_header = seg->transport_header;
      seg->encapsulation = 1;
    }
    seg->mac_len = mac_len;
    seg->protocol = protocol;
    __skb_push(seg, static_cast<unsigned int>(outer_hlen));
    skb_reset_mac_header(seg);
    skb_set_network_header(seg, mac_len);
    skb_set_transport_header(seg, gre_offset);
    if (!need_csum)
      continue;
    u8 *greh = skb_transport_header(seg);
    u16 preset = 0;
    if (gso_partial && skb_is_gso(seg)) {
      // The device sums each segment it cuts: take out what it will add back.
      u32 adj = seg->len + skb_headroom(seg) - static_cast<u32>(SKB_GSO_CB(seg)->mac_offset) -
                skb_shinfo(seg)->gso_size;
      preset = static_cast<u16>(~csum_fold(adj));
    }
    // Sums are big-endian words read as numbers.
    __be16 field = cpu_to_be16(preset);
    memcpy(greh + 4, &field, 2);
    memset(greh + 6, 0, 2);
    u16 sum;
    if (csum_not_inet && !skb_is_gso(seg))
      sum = csum_fold(skb_checksum(seg, gre_offset, static_cast<int>(seg->len) - gre_offset, 0));
    else
      sum = gso_make_checksum(seg, 0);
    field = cpu_to_be16(sum);
    memcpy(greh + 4, &field, 2);
  }
  return segs;
}

skbuff **gre_gro_receive(skbuff **head, skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  // One encapsulation level at most.
  if (cb->encap_mark) {
    cb->flush = 1;
    return nullptr;
  }
  cb->encap_mark = 1;
  const u8 *p = gro_header(skb, sizeof(gre_base_hdr));
  if (!p) {
    cb->flush = 1;
    return nullptr;
  }
  gre_base_hdr greh;
  memcpy(&greh, p, sizeof(greh));
  u16 flags = be16_to_cpu(greh.flags);
  // Version 0 with nothing but a checksum and a key: a sequence number,
  // routing or other flags keep every packet as it is.
  if (flags & ~(GRE_CSUM | GRE_KEY)) {
    cb->flush = 1;
    return nullptr;
  }
  if ((flags & GRE_CSUM) && cb->is_fou) {
    cb->flush = 1;
    return nullptr;
  }
  packet_offload *ptype = gro_find_receive_by_type(greh.protocol);
  if (!ptype) {
    cb->flush = 1;
    return nullptr;
  }
  unsigned int grehlen = gre_hdr_len(flags);
  p = gro_header(skb, grehlen);
  if (!p) {
    cb->flush = 1;
    return nullptr;
  }
  if ((flags & GRE_CSUM) && !cb->flush) {
    // The checksum covers the GRE header and everything after it.
    if (!cb->csum_valid && __skb_gro_checksum_complete(skb)) {
      cb->flush = 1;
      return nullptr;
    }
  }

  for (skbuff *q = *head; q; q = q->next) {
    if (!NAPI_GRO_CB(q)->same_flow)
      continue;
    // Held packets are linear up to here: their GRE header sits at the same offset.
    const u8 *qh = q->data + cb->data_offset;
    gre_base_hdr qgreh;
    memcpy(&qgreh, qh, sizeof(qgreh));
    if (qgreh.flags != greh.flags || qgreh.protocol != greh.protocol) {
      NAPI_GRO_CB(q)->same_flow = 0;
      continue;
    }
    if ((flags & GRE_KEY) && memcmp(qh + grehlen - 4, p + grehlen - 4, 4))
      NAPI_GRO_CB(q)->same_flow = 0;
  }

  cb->data_offset += static_cast<int>(grehlen);
  if (cb->csum_valid)
    cb->csum = csum_sub(cb->csum, csum_partial(p, static_cast<int>(grehlen), 0));
  if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
    cb->flush = 1;
    return nullptr;
  }
  return ptype->gro_receive(head, skb);
}

int gre_gro_complete(skbuff *skb, int nhoff) {
  gre_base_hdr greh;
  memcpy(&greh, skb->data + nhoff, sizeof(greh));
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
  packet_offload *ptype = gro_find_complete_by_type(greh.protocol);
  if (!ptype)
    return -ENOENT;
  unsigned int grehlen = gre_hdr_len(be16_to_cpu(greh.flags));
  int err = ptype->gro_complete(skb, nhoff + static_cast<int>(grehlen));
  skb->inner_mac_header = static_cast<u16>(skb->data - skb->head + nhoff + static_cast<int>(grehlen));
  return err;
}

namespace {

const net_offload gre_offload = {gre_gso_segment, gre_gro_receive, gre_gro_complete, 0};

}  // namespace

// There is no IPv6 offload table in this system: GRE over IPv6 is never
// segmented or aggregated here.
int gre_offload_init() { return inet_add_offload(&gre_offload, IPPROTO_GRE); }
device_initcall(gre_offload_init);

}  // namespace zavik
