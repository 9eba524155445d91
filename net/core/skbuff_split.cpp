// Moving payload between packet buffers without copying bytes where the
// layout allows: splitting a buffer at an offset, shifting paged data to the
// buffer before it, coalescing a buffer into the previous one, extracting a
// private cut of a buffer, and filling one buffer from another's pages.
#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {

constexpr unsigned int L1_CACHE_BYTES_SKB = 32;

// The page allocator marks a page from the emergency reserves by index ~0.
bool page_from_reserve(page *p) { return compound_head(p)->index == ~0ul; }

// A linear area that may be handed over as a fragment: a page fragment
// whose data no clone shares.
bool skb_head_is_locked(const skbuff *skb) { return !skb->head_frag || skb_cloned(skb); }

// The page of the linear area and the offset of data in it.
page *head_page(const skbuff *skb, unsigned int *offset) {
  page *p = compound_head(virt_to_page(skb->head));
  *offset = static_cast<unsigned int>(skb->data - static_cast<unsigned char *>(page_address(p)));
  return p;
}

// Fragment i continues at (pg, off): the last fragment of skb ends there.
bool skb_can_coalesce(const skbuff *skb, int i, const page *pg, unsigned int off) {
  if (skb_zcopy(skb) || !i)
    return false;
  const skb_frag *f = &skb_shinfo(skb)->frags[i - 1];
  return pg == f->page_p && off == static_cast<unsigned int>(f->page_offset + f->size);
}

// A cloned buffer gets its own data area before its fragments change.
int skb_prepare_for_shift(skbuff *skb) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, GFP_ATOMIC) : 0; }

void skb_split_inside_header(skbuff *skb, skbuff *skb1, u32 len, u32 pos) {
  memcpy(skb_put(skb1, pos - len), skb->data + len, pos - len);
  skb_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
  for (int i = 0; i < sh->nr_frags; i++)
    sh1->frags[i] = sh->frags[i];
  sh1->nr_frags = sh->nr_frags;
  sh->nr_frags = 0;
  skb1->data_len = skb->data_len;
  skb1->len += skb1->data_len;
  skb->data_len = 0;
  skb->len = len;
  skb_set_tail_pointer(skb, static_cast<int>(len));
}

void skb_split_no_header(skbuff *skb, skbuff *skb1, u32 len, u32 pos) {
  skb_shared_info *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
  int nfrags = sh->nr_frags;
  int k = 0;
  sh->nr_frags = 0;
  skb1->len = skb1->data_len = skb->len - len;
  skb->len = len;
  skb->data_len = len - pos;
  for (int i = 0; i < nfrags; i++) {
    u32 size = sh->frags[i].size;
    if (pos + size > len) {
      sh1->frags[k] = sh->frags[i];
      if (pos < len) {
        // The fragment straddles the cut: both keep a part of the page.
        get_page(sh->frags[i].page_p);
        sh1->frags[0].page_offset = static_cast<u16>(sh1->frags[0].page_offset + len - pos);
        sh1->frags[0].size = static_cast<u16>(sh1->frags[0].size - (len - pos));
        sh->frags[i].size = static_cast<u16>(len - pos);
        sh->nr_frags++;
      }
      k++;
    } else {
      sh->nr_frags++;
    }
    pos += size;
  }
  sh1->nr_frags = static_cast<u8>(k);
}

}  // namespace

void skb_split(skbuff *skb, skbuff *skb1, u32 len) {
  u32 pos = skb_headlen(skb);
  skb_shinfo(skb1)->tx_flags |= skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
  // Without an allocation mask this only refuses (and warns) when skb1
  // carries another descriptor; skb1 then keeps its own.
  (void)skb_zerocopy_clone(skb1, skb, 0);
  if (len < pos)
    skb_split_inside_header(skb, skb1, len, pos);
  else
    skb_split_no_header(skb, skb1, len, pos);
}

int skb_shift(skbuff *tgt, skbuff *skb, int shiftlen) {
  BUG_ON(static_cast<u32>(shiftlen) > skb->len);
  if (skb_headlen(skb))
    return 0;
  if (skb_zcopy(tgt) || skb_zcopy(skb))
    return 0;
  int todo = shiftlen;
  int from = 0;
  int to = skb_shinfo(tgt)->nr_frags;
  skb_frag *fragfrom = &skb_shinfo(skb)->frags[from];
  skb_frag *fragto;
  int merge;
  // The merge is committed only once the whole move is known to succeed.
  if (!to || !skb_can_coalesce(tgt, to, fragfrom->page_p, fragfrom->page_offset)) {
    merge = -1;
  } else {
    merge = to - 1;
    todo -= fragfrom->size;
    if (todo < 0) {
      if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
        return 0;
      // The areas may be new: look the fragments up again.
      fragfrom = &skb_shinfo(skb)->frags[from];
      fragto = &skb_shinfo(tgt)->frags[merge];
      fragto->size = static_cast<u16>(fragto->size + shiftlen);
      fragfrom->size = static_cast<u16>(fragfrom->size - shiftlen);
      fragfrom->page_offset = static_cast<u16>(fragfrom->page_offset + shiftlen);
      goto onlymerged;
    }
    from++;
  }
  // A whole buffer that cannot fit is not worth the work below.
  if (static_cast<u32>(shiftlen) == skb->len && skb_shinfo(skb)->nr_frags - from > MAX_SKB_FRAGS - to)
    return 0;
  if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt))
    return 0;
  while (todo > 0 && from < skb_shinfo(skb)->nr_frags) {
    if (to == MAX_SKB_FRAGS)
      return 0;
    fragfrom = &skb_shinfo(skb)->frags[from];
    fragto = &skb_shinfo(tgt)->frags[to];
    if (todo >= static_cast<int>(fragfrom->size)) {
      *fragto = *fragfrom;
      todo -= fragfrom->size;
      from++;
      to++;
    } else {
      get_page(fragfrom->page_p);
      fragto->page_p = fragfrom->page_p;
      fragto->page_offset = fragfrom->page_offset;
      fragto->size = static_cast<u16>(todo);
      fragfrom->page_offset = static_cast<u16>(fragfrom->page_offset + todo);
      fragfrom->size = static_cast<u16>(fragfrom->size - todo);
      todo = 0;
      to++;
      break;
    }
  }
  skb_shinfo(tgt)->nr_frags = static_cast<u8>(to);
  if (merge >= 0) {
    fragfrom = &skb_shinfo(skb)->frags[0];
    fragto = &skb_shinfo(tgt)->frags[merge];
    fragto->size = static_cast<u16>(fragto->size + fragfrom->size);
    put_page(fragfrom->page_p);
  }
  {
    int k = 0;
    while (from < skb_shinfo(skb)->nr_frags)
      skb_shinfo(skb)->frags[k++] = skb_shinfo(skb)->frags[from++];
    skb_shinfo(skb)->nr_frags = static_cast<u8>(k);
  }
  BUG_ON(todo > 0 && !skb_shinfo(skb)->nr_frags);
onlymerged:
  // tgt will hardly need its sum again; skb may, when it is sent again.
  tgt->ip_summed = CHECKSUM_PARTIAL;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->len -= static_cast<u32>(shiftlen);
  skb->data_len -= static_cast<u32>(shiftlen);
  skb->truesize -= static_cast<u32>(shiftlen);
  tgt->len += static_cast<u32>(shiftlen);
  tgt->data_len += static_cast<u32>(shiftlen);
  tgt->truesize += static_cast<u32>(shiftlen);
  return shiftlen;
}

bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize) {
  int len = static_cast<int>(from->len);
  *fragstolen = false;
  if (skb_cloned(to))
    return false;
  if (len <= skb_tailroom(to)) {
    if (len)
      BUG_ON(skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(len)), len));
    *delta_truesize = 0;
    return true;
  }
  if (skb_has_frag_list(to) || skb_has_frag_list(from))
    return false;
  if (skb_zcopy(to) || skb_zcopy(from))
    return false;
  skb_shared_info *tsh = skb_shinfo(to), *fsh = skb_shinfo(from);
  int delta;
  if (skb_headlen(from)) {
    if (tsh->nr_frags + fsh->nr_frags >= MAX_SKB_FRAGS)
      return false;
    if (skb_head_is_locked(from))
      return false;
    delta = static_cast<int>(from->truesize - SKB_HEAD_TRUESIZE);
    unsigned int offset;
    page *pg = head_page(from, &offset);
    skb_fill_page_desc(to, tsh->nr_frags, pg, static_cast<int>(offset), static_cast<int>(skb_headlen(from)));
    if (page_from_reserve(pg))
      to->pfmemalloc = 1;
    *fragstolen = true;
  } else {
    if (tsh->nr_frags + fsh->nr_frags > MAX_SKB_FRAGS)
      return false;
    delta = static_cast<int>(from->truesize - (skb_end_offset(from) + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE));
  }
  WARN_ON_ONCE_AT("net/core/skbuff", __LINE__, delta < len);
  memcpy(tsh->frags + tsh->nr_frags, fsh->frags, fsh->nr_frags * sizeof(skb_frag));
  tsh->nr_frags = static_cast<u8>(tsh->nr_frags + fsh->nr_frags);
  // A private from hands its page references over; a cloned one keeps them.
  if (!skb_cloned(from))
    fsh->nr_frags = 0;
  for (int i = 0; i < fsh->nr_frags; i++)
    get_page(fsh->frags[i].page_p);
  to->truesize += static_cast<u32>(delta);
  to->len += static_cast<u32>(len);
  to->data_len += static_cast<u32>(len);
  *delta_truesize = delta;
  return true;
}

// ---- Carving a buffer's front off ---------------------------------------------------

namespace {

int pskb_carve(skbuff *skb, u32 off, gfp_t gfp);

// A new private data area of the buffer's size: NULL when memory runs out.
unsigned char *carve_alloc(const skbuff *skb, gfp_t gfp, unsigned int *size) {
  if (skb_pfmemalloc(skb))
    gfp |= __GFP_MEMALLOC;
  auto *data = static_cast<unsigned char *>(kmalloc_reserve(SKB_DATA_ALIGN(skb_end_offset(skb)) + SKB_SHINFO_SIZE, gfp, nullptr));
  if (data)
    *size = static_cast<unsigned int>(ksize(data)) - SKB_SHINFO_SIZE;
  return data;
}

void carve_install(skbuff *skb, unsigned char *data, unsigned int size) {
  skb->head = data;
  skb->data = data;
  skb->head_frag = 0;
  skb->end = data + size;
  skb->cloned = 0;
  skb->hdr_len = 0;
  skb->nohdr = 0;
  atomic_set(&skb_shinfo(skb)->dataref, 1);
}

int pskb_carve_inside_header(skbuff *skb, u32 off, u32 headlen, gfp_t gfp) {
  unsigned int size;
  unsigned char *data = carve_alloc(skb, gfp, &size);
  if (!data)
    return -ENOMEM;
  skb_shared_info *old = skb_shinfo(skb);
  memcpy(data, skb->data + off, headlen - off);
  memcpy(data + size, old, __builtin_offsetof(skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag));
  if (skb_cloned(skb)) {
    // Release the old area as a reallocated head does: the new one takes
    // its own references.
    if (skb_orphan_frags(skb, gfp)) {
      kfree(data);
      return -ENOMEM;
    }
    old = skb_shinfo(skb);
    memcpy(data + size, old, __builtin_offsetof(skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag));
    if (skb_zcopy(skb) && !skb_zcopy_is_nouarg(skb))
      sock_zerocopy_get(skb_zcopy(skb));
    for (int i = 0; i < old->nr_frags; i++)
      get_page(old->frags[i].page_p);
    for (skbuff *list = old->frag_list; list; list = list->next)
      skb_get(list);
    skb_release_data(skb);
  } else {
    skb_free_head(skb);
  }
  skb->len -= off;
  carve_install(skb, data, size);
  skb_set_tail_pointer(skb, static_cast<int>(skb_headlen(skb)));
  return 0;
}

// Cuts eat bytes off the front of the new area's frag list, as pulling does.
int pskb_carve_frag_list(skb_shared_info *shinfo, int eat, gfp_t gfp) {
  skbuff *list = shinfo->frag_list;
  skbuff *clone = nullptr;
  skbuff *insp = nullptr;
  do {
    if (!list) {
      pr_err("skbuff: Not enough bytes to eat. Want %d\n", eat);
      return -EFAULT;
    }
    if (list->len <= static_cast<u32>(eat)) {
      eat -= static_cast<int>(list->len);
      list = list->next;
      insp = list;
    } else {
      if (skb_shared(list)) {
        clone = skb_clone(list, gfp);
        if (!clone)
          return -ENOMEM;
        insp = list->next;
        list = clone;
      } else {
        insp = list;
      }
      if (pskb_carve(list, static_cast<u32>(eat), gfp) < 0) {
        kfree_skb(clone);
        return -ENOMEM;
      }
      break;
    }
  } while (eat);
  while ((list = shinfo->frag_list) != insp) {
    shinfo->frag_list = list->next;
    kfree_skb(list);
  }
  if (clone) {
    clone->next = list;
    shinfo->frag_list = clone;
  }
  return 0;
}

int pskb_carve_inside_nonlinear(skbuff *skb, u32 off, u32 pos, gfp_t gfp) {
  unsigned int size;
  unsigned char *data = carve_alloc(skb, gfp, &size);
  if (!data)
    return -ENOMEM;
  if (skb_orphan_frags(skb, gfp)) {
    kfree(data);
    return -ENOMEM;
  }
  skb_shared_info *old = skb_shinfo(skb);
  auto *shinfo = reinterpret_cast<skb_shared_info *>(data + size);
  memcpy(shinfo, old, __builtin_offsetof(skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag));
  int k = 0;
  for (int i = 0; i < old->nr_frags; i++) {
    u32 fsize = old->frags[i].size;
    if (pos + fsize > off) {
      shinfo->frags[k] = old->frags[i];
      if (pos < off) {
        shinfo->frags[0].page_offset = static_cast<u16>(shinfo->frags[0].page_offset + off - pos);
        shinfo->frags[0].size = static_cast<u16>(shinfo->frags[0].size - (off - pos));
      }
      get_page(old->frags[i].page_p);
      k++;
    }
    pos += fsize;
  }
  shinfo->nr_frags = static_cast<u8>(k);
  for (skbuff *list = old->frag_list; list; list = list->next)
    skb_get(list);
  if (!k) {
    // The cut lies in the frag list.
    if (pskb_carve_frag_list(shinfo, static_cast<int>(off - pos), gfp)) {
      for (skbuff *list = shinfo->frag_list; list;) {
        skbuff *next = list->next;
        kfree_skb(list);
        list = next;
      }
      kfree(data);
      return -ENOMEM;
    }
  }
  // The new area holds the zerocopy descriptor as well as the old one did.
  if (skb_zcopy(skb) && !skb_zcopy_is_nouarg(skb))
    sock_zerocopy_get(skb_zcopy(skb));
  skb_release_data(skb);
  carve_install(skb, data, size);
  skb_reset_tail_pointer(skb);
  skb->len -= off;
  skb->data_len = skb->len;
  return 0;
}

// Cuts off bytes from the front into a new private data area; -ENOMEM
// leaves the buffer as it was.
int pskb_carve(skbuff *skb, u32 off, gfp_t gfp) {
  u32 headlen = skb_headlen(skb);
  if (off < headlen)
    return pskb_carve_inside_header(skb, off, headlen, gfp);
  return pskb_carve_inside_nonlinear(skb, off, headlen, gfp);
}

}  // namespace

skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp) {
  skbuff *clone = skb_clone(skb, gfp);
  if (!clone)
    return nullptr;
  if (pskb_carve(clone, static_cast<u32>(off), gfp) < 0 || pskb_trim(clone, static_cast<unsigned int>(to_copy))) {
    kfree_skb(clone);
    return nullptr;
  }
  return clone;
}

// ---- Filling one buffer from another ---------------------------------------------------

unsigned int skb_zerocopy_headlen(const skbuff *from) {
  unsigned int hlen = 0;
  if (!from->head_frag || skb_headlen(from) < L1_CACHE_BYTES_SKB || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
    hlen = skb_headlen(from);
  if (skb_has_frag_list(from))
    hlen = from->len;
  return hlen;
}

int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen) {
  BUG_ON(!from->head_frag && !hlen);
  // Small payloads are cheaper copied.
  if (len <= skb_tailroom(to))
    return skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(len)), len);
  // User pages that may not be shared are copied before to takes any
  // reference, so that a failure leaves to as it was.
  if (skb_orphan_frags(from, GFP_ATOMIC)) {
    skb_tx_error(from);
    return -ENOMEM;
  }
  int j = 0, plen = 0;
  if (hlen) {
    int ret = skb_copy_bits(from, 0, skb_put(to, static_cast<unsigned int>(hlen)), hlen);
    if (ret)
      return ret;
    len -= hlen;
  } else {
    plen = static_cast<int>(skb_headlen(from)) < len ? static_cast<int>(skb_headlen(from)) : len;
    if (plen) {
      unsigned int offset;
      page *pg = head_page(from, &offset);
      __skb_fill_page_desc(to, 0, pg, static_cast<int>(offset), plen);
      get_page(pg);
      if (page_from_reserve(pg))
        to->pfmemalloc = 1;
      j = 1;
      len -= plen;
    }
  }
  to->truesize += static_cast<u32>(len + plen);
  to->len += static_cast<u32>(len + plen);
  to->data_len += static_cast<u32>(len + plen);
  (void)skb_zerocopy_clone(to, from, GFP_ATOMIC);
  skb_shared_info *fsh = skb_shinfo(from), *tsh = skb_shinfo(to);
  for (int i = 0; i < fsh->nr_frags && len; i++) {
    tsh->frags[j] = fsh->frags[i];
    if (tsh->frags[j].size > len)
      tsh->frags[j].size = static_cast<u16>(len);
    len -= tsh->frags[j].size;
    get_page(tsh->frags[j].page_p);
    j++;
  }
  tsh->nr_frags = static_cast<u8>(j);
  return 0;
}

}  // namespace zavik
