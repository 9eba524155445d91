// Receive aggregation of GRE-carried packets: only plain headers (at most
// a checksum and a key) of one flow, protocol and key are merged.
#include <net/gre.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <zavik/byteorder.h>
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/string.h>

namespace zavik {

unsigned int skb_gro_offset(skbuff *skb);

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

}  // namespace zavik
