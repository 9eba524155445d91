// Software segmentation: one large packet split into segments of at most
// gso_size payload bytes, each with a copy of the headers, sharing the
// source's pages where the device can gather; and the checks of whether
// the segments of a GSO packet fit an MTU.
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/string.h>
#include "skbuff_internal.h"

namespace zavik {

namespace {

constexpr u16 ETH_P_FCOE = 0x8906;
constexpr netdev_features_t NETIF_F_FCOE_CRC = NETIF_F(NETIF_F_FCOE_CRC_BIT);

// FCoE is tested first because it is covered by a CRC, so a general NETIF_F_HW_CSUM does not vouch
// for it. The per-protocol bits count only for their own protocol: IPv6 on a device with just
// NETIF_F_IP_CSUM gives false.
bool can_checksum(netdev_features_t features, __be16 protocol) {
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

// The device segments every GSO type bit of gso_type itself.
bool net_gso_ok(netdev_features_t features, u32 gso_type) {
  // Bit n of gso_type maps to feature bit NETIF_F_GSO_SHIFT + n, so both sets must keep the same
  // order. The cast comes before the shift so that high bits are not lost in 32 bits.
  netdev_features_t need = static_cast<netdev_features_t>(gso_type) << NETIF_F_GSO_SHIFT;
  return (features & need) == need;
}

// Bytes of outer headers in front of the current MAC header: mac_header 92 with mac_offset 42
// gives 50.
int tnl_header_len(skbuff *skb) { return skb->mac_header - SKB_GSO_CB(skb)->mac_offset; }

bool has_shared_frag(const skbuff *skb) {
  return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

// Zerocopy user pages cannot be shared with a segment: copy them first.
int orphan_frags(skbuff *skb) {
  if (!(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY))
    return 0;
  return skb_copy_ubufs(skb, GFP_ATOMIC);
}

// The header state of head_skb, keeping the segment's own GSO fields.
void copy_header_state(skbuff *nskb, const skbuff *head_skb) {
  // The GSO fields live in the shared info, so they are saved around copy_skb_header and put back.
  skb_shared_info *sh = skb_shinfo(nskb);
  u16 size = sh->gso_size, segs = sh->gso_segs;
  u32 type = sh->gso_type;
  copy_skb_header(nskb, head_skb);
  sh->gso_size = size;
  sh->gso_segs = segs;
  sh->gso_type = type;
}

}  // namespace

// Walks the payload with two cursors, both counted from the MAC header: offset is where the next
// segment starts, pos where the current source fragment starts. Returns a list linked through
// next, or an ERR_PTR. head_skb is not freed on success or failure, and its data pointer stays
// moved back to the MAC header.
skbuff *skb_segment(skbuff *head_skb, netdev_features_t features) {
  skbuff *segs = nullptr;
  skbuff *tail = nullptr;
  skbuff *list_skb = skb_shinfo(head_skb)->frag_list;
  skb_frag *frag = skb_shinfo(head_skb)->frags;
  unsigned int mss = skb_shinfo(head_skb)->gso_size;
  auto doffset = static_cast<unsigned int>(head_skb->data - skb_mac_header(head_skb));
  skbuff *frag_skb = head_skb;
  unsigned int offset = doffset;
  auto tnl_hlen = static_cast<unsigned int>(tnl_header_len(head_skb));
  unsigned int partial_segs = 0;
  unsigned int len = head_skb->len;
  int nfrags = skb_shinfo(head_skb)->nr_frags;
  int err = -ENOMEM;
  int i = 0;
  int dummy;

  if (list_skb && !list_skb->head_frag && skb_headlen(list_skb) &&
      (skb_shinfo(head_skb)->gso_type & SKB_GSO_DODGY)) {
    // An untrusted gso_size with kmalloc'd member heads: the members need
    // not end on segment boundaries, so their pages cannot be shared.
    if (mss != GSO_BY_FRAGS && mss != skb_headlen(head_skb))
      features &= ~NETIF_F_SG;
  }

  // From here head_skb->len and skb_headlen include the doffset header bytes. The comparison of
  // mss with the head length above and the payload length saved in len both rely on being taken
  // before this.
  __skb_push(head_skb, doffset);
  __be16 proto = skb_network_protocol(head_skb, &dummy);
  if (!proto)
    return ERR_PTR<skbuff>(-EINVAL);

  bool sg = features & NETIF_F_SG;
  bool csum = can_checksum(features, proto);

  if (sg && csum && mss != GSO_BY_FRAGS) {
    bool partial = true;
    if (!(features & NETIF_F_GSO_PARTIAL)) {
      // The device does all but the frag list: split into GSO packets
      // without one when the members are equal, page-only pieces.
      if (!list_skb || !net_gso_ok(features, skb_shinfo(head_skb)->gso_type)) {
        partial = false;
      } else {
        unsigned int frag_len = list_skb->len;
        for (skbuff *iter = list_skb; iter; iter = iter->next) {
          // Only the last member may be shorter than the others, and linear data is accepted only
          // in a page-fragment head.
          if ((frag_len != iter->len && iter->next) || (skb_headlen(iter) && !iter->head_frag)) {
            partial = false;
            break;
          }
          len -= iter->len;
        }
        // What remains in len is the head's own payload. It must match a member too, so that each
        // output packet takes the head's part or one member.
        if (partial && len != frag_len)
          partial = false;
      }
    }
    if (partial) {
      // Only the part that fills whole segments is split here.
      partial_segs = len / mss;
      // With 45000 payload bytes and a gso_size of 1448, partial_segs is 31 and mss becomes 44888,
      // leaving a last segment of 112 bytes. One whole segment or less gains nothing, so normal
      // splitting applies.
      if (partial_segs > 1)
        mss *= partial_segs;
      else
        partial_segs = 0;
    }
  }

  // Measured after the push, so it spans whatever lies before the MAC header, tunnel headers
  // included. Each segment gets at least this much room.
  unsigned int headroom = skb_headroom(head_skb);
  int pos = static_cast<int>(skb_headlen(head_skb));

  do {
    skbuff *nskb;
    int size;

    // Here each segment is one frag-list member, whatever its length; running out of members while
    // payload remains is an error.
    if (mss == GSO_BY_FRAGS) {
      if (!list_skb) {
        err = -EINVAL;
        goto err;
      }
      len = list_skb->len;
    } else {
      len = head_skb->len - offset;
      if (len > mss)
        len = mss;
    }

    // Payload bytes to copy from the head's linear area. With a linear length of 1054, offset 54
    // and len 1448, 1000 bytes are copied and 448 come from fragments. Signed arithmetic matters:
    // once offset passes the linear area the result is negative and becomes 0.
    int hsize = static_cast<int>(skb_headlen(head_skb)) - static_cast<int>(offset);
    if (hsize < 0)
      hsize = 0;
    // Without gathering the whole piece goes into the linear area, so the buffer is sized for all
    // of it.
    if (hsize > static_cast<int>(len) || !sg)
      hsize = static_cast<int>(len);

    if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) && (skb_headlen(list_skb) == len || sg)) {
      // Reuse the next frag-list member as the segment.
      i = 0;
      nfrags = skb_shinfo(list_skb)->nr_frags;
      frag = skb_shinfo(list_skb)->frags;
      frag_skb = list_skb;
      pos += static_cast<int>(skb_headlen(list_skb));
      // Skip the fragments that end inside this segment, since the clone already carries them. One
      // that crosses the end stays current for the next segment.
      while (pos < static_cast<int>(offset + len) && i < nfrags) {
        size = static_cast<int>(skb_frag_size(frag));
        if (pos + size > static_cast<int>(offset + len))
          break;
        i++;
        pos += size;
        frag++;
      }
      nskb = skb_clone(list_skb, GFP_ATOMIC);
      list_skb = list_skb->next;
      if (!nskb)
        goto err;
      // Until nskb is linked into segs, each failure must free it here; the err label frees only
      // the list.
      if (pskb_trim(nskb, len)) {
        kfree_skb(nskb);
        goto err;
      }
      unsigned int old_end = skb_end_offset(nskb);
      // The clone shares its head with the member, so it needs a private one with room before the
      // segment's headers are written.
      if (skb_cow_head(nskb, doffset + headroom)) {
        kfree_skb(nskb);
        goto err;
      }
      nskb->truesize += skb_end_offset(nskb) - old_end;
      skb_release_head_state(nskb);
      __skb_push(nskb, doffset);
    } else {
      nskb = __alloc_skb(static_cast<unsigned int>(hsize) + doffset + headroom, GFP_ATOMIC,
                         skb_pfmemalloc(head_skb) ? SKB_ALLOC_RX : 0, -1);
      if (!nskb)
        goto err;
      skb_reserve(nskb, static_cast<int>(headroom));
      __skb_put(nskb, doffset);
    }

    // Link the segment before the steps below that can fail, so that err releases it with the
    // rest.
    if (segs)
      tail->next = nskb;
    else
      segs = nskb;
    tail = nskb;

    copy_header_state(nskb, head_skb);
    // The copied header offsets assume head_skb's headroom. A reused member may have more, for
    // example 192 against 128, and its offsets then move by 64.
    skb_headers_offset_update(nskb, static_cast<int>(skb_headroom(nskb)) - static_cast<int>(headroom));
    nskb->mac_len = static_cast<u16>(nskb->network_header - nskb->mac_header);
    // The tunnel headers land in the headroom in front of data, so nskb->len does not count them.
    memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

    // Equal only when a reused member already holds the whole piece; a new buffer holds just the
    // headers so far.
    if (nskb->len != len + doffset) {
      if (!sg) {
        nskb->ip_summed = CHECKSUM_NONE;
        SKB_GSO_CB(nskb)->csum =
            skb_copy_and_csum_bits(head_skb, static_cast<int>(offset), skb_put(nskb, len), static_cast<int>(len), 0);
        // The saved sum covers the payload alone and csum_start marks its first byte, leaving the
        // headers to be added later.
        SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
        // The loop condition still runs on continue, so offset advances.
        continue;
      }

      skb_frag *nskb_frag = skb_shinfo(nskb)->frags;
      memcpy(skb_put(nskb, static_cast<unsigned int>(hsize)), head_skb->data + offset, static_cast<size_t>(hsize));
      skb_shinfo(nskb)->tx_flags |= skb_shinfo(head_skb)->tx_flags & SKBTX_SHARED_FRAG;
      if (orphan_frags(frag_skb))
        goto err;

      while (pos < static_cast<int>(offset + len)) {
        if (i >= nfrags) {
          // The next member must bring only fragments.
          if (!list_skb || skb_headlen(list_skb) || !skb_shinfo(list_skb)->nr_frags) {
            err = -EINVAL;
            goto err;
          }
          i = 0;
          nfrags = skb_shinfo(list_skb)->nr_frags;
          frag = skb_shinfo(list_skb)->frags;
          frag_skb = list_skb;
          if (orphan_frags(frag_skb))
            goto err;
          list_skb = list_skb->next;
        }
        if (skb_shinfo(nskb)->nr_frags >= MAX_SKB_FRAGS) {
          if (net_ratelimit())
            pr_warn("skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
          err = -EINVAL;
          goto err;
        }
        *nskb_frag = *frag;
        // Each copied descriptor needs its own page reference, because the segment drops one per
        // fragment when freed.
        get_page(nskb_frag->page_p);
        size = static_cast<int>(skb_frag_size(nskb_frag));
        // The fragment began in an earlier segment: skip the bytes already sent. For a 4096-byte
        // fragment at pos 54 and offset 1502, page_offset grows by 1448 and 2648 bytes remain.
        if (pos < static_cast<int>(offset)) {
          nskb_frag->page_offset = static_cast<u16>(nskb_frag->page_offset + (offset - static_cast<unsigned int>(pos)));
          nskb_frag->size = static_cast<u16>(nskb_frag->size - (offset - static_cast<unsigned int>(pos)));
        }
        skb_shinfo(nskb)->nr_frags++;
        if (pos + size <= static_cast<int>(offset + len)) {
          i++;
          frag++;
          pos += size;
        } else {
          // size is still the untrimmed length, so pos + size is the fragment's true end. In that
          // example with len 1448, 4150 - 2950 = 1200 bytes are cut, leaving 1448. i and pos stay
          // put so the next segment resumes in this fragment.
          nskb_frag->size = static_cast<u16>(nskb_frag->size - (static_cast<unsigned int>(pos + size) - (offset + len)));
          break;
        }
        nskb_frag++;
      }
      nskb->data_len = len - static_cast<unsigned int>(hsize);
      nskb->len += nskb->data_len;
      nskb->truesize += nskb->data_len;
    }

    if (!csum) {
      // Shared pages can still be written by others, which would make the sum stale, so the data
      // is made private first.
      if (has_shared_frag(nskb)) {
        err = skb_linearize(nskb);
        if (err)
          goto err;
      }
      nskb->ip_summed = CHECKSUM_NONE;
      SKB_GSO_CB(nskb)->csum = skb_checksum(nskb, static_cast<int>(doffset), static_cast<int>(nskb->len - doffset), 0);
      SKB_GSO_CB(nskb)->csum_start = static_cast<u16>(skb_headroom(nskb) + doffset);
    }
  } while ((offset += len) < head_skb->len);

  // Callers that queue the list find its end here.
  segs->prev = tail;

  if (partial_segs) {
    u32 type = skb_shinfo(head_skb)->gso_type;
    u16 gso_size = skb_shinfo(head_skb)->gso_size;
    if (features & NETIF_F_GSO_PARTIAL)
      type |= SKB_GSO_PARTIAL;
    type &= ~SKB_GSO_DODGY;
    for (skbuff *iter = segs; iter; iter = iter->next) {
      skb_shinfo(iter)->gso_size = gso_size;
      skb_shinfo(iter)->gso_segs = static_cast<u16>(partial_segs);
      skb_shinfo(iter)->gso_type = type;
      // Stores where the payload starts, counted from skb->head.
      SKB_GSO_CB(iter)->mac_offset = static_cast<int>(skb_headroom(iter) + doffset);
    }
    // A tail of at most one gso_size needs no further split. A shorter last piece gets its own
    // count, rounded up: 2000 bytes at 1448 make 2.
    if (tail->len - doffset <= gso_size)
      skb_shinfo(tail)->gso_size = 0;
    else if (tail != segs)
      skb_shinfo(tail)->gso_segs = static_cast<u16>((tail->len - doffset + gso_size - 1) / gso_size);
  }

  // The socket's send charge goes with the last segment, so it is released
  // only when that leaves.
  if (head_skb->destructor == sock_wfree) {
    // sock_wfree returns skb->truesize to the socket, so truesize, destructor and sk must change
    // places together for the amount released to equal the amount charged.
    u32 ts = tail->truesize;
    tail->truesize = head_skb->truesize;
    head_skb->truesize = ts;
    auto *d = tail->destructor;
    tail->destructor = head_skb->destructor;
    head_skb->destructor = d;
    sock *sk = tail->sk;
    tail->sk = head_skb->sk;
    head_skb->sk = sk;
  }
  return segs;

err:
  kfree_skb_list(segs);
  return ERR_PTR<skbuff>(err);
}

unsigned int skb_gso_transport_seglen(const skbuff *skb) {
  const skb_shared_info *sh = skb_shinfo(skb);
  unsigned int thlen = 0;
  if (skb->encapsulation) {
    thlen = static_cast<unsigned int>(skb->inner_transport_header - skb->transport_header);
    // The high four bits of byte 12 of a TCP header give its length in 32-bit words: 8 means 32
    // bytes. The inner header is added to everything between the outer and inner transport
    // headers.
    if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
      thlen += static_cast<unsigned int>(skb->head[skb->inner_transport_header + 12] >> 4) * 4;
  } else if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
    thlen = static_cast<unsigned int>(skb->head[skb->transport_header + 12] >> 4) * 4;
  } else if (sh->gso_type & SKB_GSO_SCTP) {
    thlen = 12;
  }
  // With GSO_BY_FRAGS the payload lengths are the members' own.
  if (sh->gso_size == GSO_BY_FRAGS)
    return thlen;
  return thlen + sh->gso_size;
}

namespace {

// hdr_len: the headers in front of the transport header that count.
bool gso_fits(const skbuff *skb, unsigned int hdr_len, unsigned int max_len) {
  const skb_shared_info *sh = skb_shinfo(skb);
  // A 20-byte IPv4 header, a 32-byte TCP header and a gso_size of 1448 make 1500, which just fits
  // a max_len of 1500.
  unsigned int seglen = hdr_len + skb_gso_transport_seglen(skb);
  if (sh->gso_size != GSO_BY_FRAGS)
    return seglen <= max_len;
  // Each member is one segment: its linear part behind the headers.
  for (const skbuff *iter = sh->frag_list; iter; iter = iter->next)
    if (seglen + skb_headlen(iter) > max_len)
      return false;
  return true;
}

}  // namespace

// Counts from the network header, as an MTU does; link-layer bytes are left out.
bool skb_gso_validate_mtu(const skbuff *skb, unsigned int mtu) {
  return gso_fits(skb, static_cast<unsigned int>(skb->transport_header - skb->network_header), mtu);
}

// Counts from the MAC header, so the same segment behind a 14-byte Ethernet header measures 1514.
bool skb_gso_validate_mac_len(const skbuff *skb, unsigned int len) {
  return gso_fits(skb, static_cast<unsigned int>(skb->transport_header - skb->mac_header), len);
}

}  // namespace zavik
