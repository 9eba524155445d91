// Receive buffers for drivers: data areas carved from two page-fragment
// caches (one used with interrupts masked, one for the NAPI poll), buffers
// with page fragments, and the helpers that attach fragments to a buffer.
// The bulk free of headers released during a poll is in skbuff.cpp.
#include <zavik/gfp.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <net/dev_core.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

page_frag_cache netdev_alloc_cache;

constexpr unsigned int NET_IP_ALIGN = 2;
constexpr unsigned int NAPI_HEADROOM = NET_SKB_PAD + NET_IP_ALIGN;
// The largest data area a fragment cache serves: one page less its shared record.
constexpr unsigned int FRAG_AREA_LIMIT = PAGE_SIZE - SKB_SHINFO_SIZE;
constexpr u32 SKB_FRAG_ALIGN = 32;

bool page_from_reserves(const page *p) { return compound_head(const_cast<page *>(p))->index == ~0ul; }

// A buffer around a data area from cache nc, or one from __alloc_skb when
// the frame is too large or the caller may sleep or needs the DMA zone.
skbuff *alloc_rx_skb(page_frag_cache *nc, bool mask_irqs, unsigned int len, unsigned int headroom, gfp_t gfp) {
  len += headroom;
  skbuff *skb;
  if (len > FRAG_AREA_LIMIT || (gfp & (__GFP_DIRECT_RECLAIM | __GFP_DMA))) {
    skb = __alloc_skb(len, gfp, SKB_ALLOC_RX, -1);
    if (!skb)
      return nullptr;
  } else {
    // No socket uses the emergency reserves, so the request never asks for them.
    unsigned int size = SKB_DATA_ALIGN(len) + SKB_SHINFO_SIZE;
    void *data;
    bool pfmemalloc;
    if (mask_irqs) {
      irq_save_guard g;
      data = page_frag_alloc(nc, size, gfp);
      pfmemalloc = nc->pfmemalloc;
    } else {
      data = page_frag_alloc(nc, size, gfp);
      pfmemalloc = nc->pfmemalloc;
    }
    if (!data)
      return nullptr;
    skb = __build_skb(data, size);
    if (!skb) {
      page_frag_free(data);
      return nullptr;
    }
    if (pfmemalloc)
      skb->pfmemalloc = 1;
    skb->head_frag = 1;
  }
  skb_reserve(skb, static_cast<int>(headroom));
  return skb;
}

}  // namespace

void *netdev_alloc_frag(unsigned int fragsz) {
  fragsz = (fragsz + SKB_FRAG_ALIGN - 1) & ~(SKB_FRAG_ALIGN - 1);
  irq_save_guard g;
  return page_frag_alloc(&netdev_alloc_cache, fragsz, GFP_ATOMIC | __GFP_COLD);
}

page_frag_cache napi_alloc_cache;

// napi_alloc_frag once the current block has no room (fragsz is aligned).
void *napi_alloc_frag_refill(unsigned int fragsz) {
  static_assert(SKB_FRAG_ALIGN == 32, "napi_alloc_frag aligns to 32");
  return page_frag_alloc(&napi_alloc_cache, fragsz, GFP_ATOMIC | __GFP_COLD);
}

skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp) {
  skbuff *skb = alloc_rx_skb(&netdev_alloc_cache, true, len, NET_SKB_PAD, gfp);
  if (skb)
    skb->dev = dev;
  return skb;
}

skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int len, gfp_t gfp) {
  skbuff *skb = __netdev_alloc_skb(dev, len + NET_IP_ALIGN, gfp);
  if (skb && !(dev && (dev->priv_flags & IFF_NO_IP_ALIGN)))
    skb_reserve(skb, NET_IP_ALIGN);
  return skb;
}

skbuff *__napi_alloc_skb(napi_struct *napi, unsigned int len, gfp_t gfp) {
  skbuff *skb = alloc_rx_skb(&napi_alloc_cache, false, len, NAPI_HEADROOM, gfp);
  if (skb)
    skb->dev = napi->dev;
  return skb;
}

void napi_consume_skb_any(skbuff *skb) {
  if (skb)
    dev_consume_skb_any(skb);
}

skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int *errcode,
                             gfp_t gfp) {
  unsigned long npages = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
  *errcode = -EMSGSIZE;
  if (npages > MAX_SKB_FRAGS)
    return nullptr;
  *errcode = -ENOBUFS;
  skbuff *skb = alloc_skb(static_cast<unsigned int>(header_len), gfp);
  if (!skb)
    return nullptr;
  skb->truesize += static_cast<unsigned int>(npages << PAGE_SHIFT);
  gfp_t high_gfp = (gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NORETRY | __GFP_NOWARN;
  int i = 0;
  while (npages > 0) {
    int order = max_page_order;
    page *p = nullptr;
    while (order) {
      if (npages >= (1ul << order)) {
        p = alloc_pages(high_gfp, static_cast<unsigned int>(order));
        if (p)
          break;
        // A failed high order is not retried in this call.
        max_page_order = 0;
      }
      order--;
    }
    if (!p) {
      p = alloc_page(gfp);
      if (!p) {
        kfree_skb(skb);
        return nullptr;
      }
    }
    unsigned long chunk = data_len < (PAGE_SIZE << order) ? data_len : (PAGE_SIZE << order);
    skb_fill_page_desc(skb, i, p, 0, static_cast<int>(chunk));
    if (page_from_reserves(p))
      skb->pfmemalloc = 1;
    data_len -= chunk;
    npages -= 1ul << order;
    i++;
  }
  return skb;
}

void skb_add_rx_frag(skbuff *skb, int i, page *p, int off, int size, unsigned int truesize) {
  skb_fill_page_desc(skb, i, p, off, size);
  if (page_from_reserves(p))
    skb->pfmemalloc = 1;
  skb->len += size;
  skb->data_len += size;
  skb->truesize += truesize;
}

void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize) {
  skb_frag *f = &skb_shinfo(skb)->frags[i];
  f->size = static_cast<u16>(f->size + size);
  skb->len += size;
  skb->data_len += size;
  skb->truesize += truesize;
}

int skb_append_pagefrags(skbuff *skb, page *p, int offset, size_t size) {
  skb_shared_info *sh = skb_shinfo(skb);
  int i = sh->nr_frags;
  if (i && !(sh->tx_flags & SKBTX_DEV_ZEROCOPY)) {
    skb_frag *last = &sh->frags[i - 1];
    if (last->page_p == p && last->page_offset + last->size == offset) {
      last->size = static_cast<u16>(last->size + size);
      return 0;
    }
  }
  if (i >= MAX_SKB_FRAGS)
    return -EMSGSIZE;
  get_page(p);
  skb_fill_page_desc(skb, i, p, offset, static_cast<int>(size));
  if (page_from_reserves(p))
    skb->pfmemalloc = 1;
  return 0;
}

}  // namespace zavik
