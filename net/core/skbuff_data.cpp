// Data area operations of packet buffers: moving the boundaries, reallocating
// the head, pulling paged bytes into the linear area, trimming, byte copies at
// any offset, and the copy operations.
#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/netdevice.h>
#include <net/sock.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include "skbuff_internal.h"

namespace zavik {

namespace {
// Manages the storage behind a packet buffer: a linear area bounded by head, data, tail and end,
// then page fragments, then a chain of further buffers. len counts all bytes and data_len those
// outside the linear area, and the two must stay in step. pskb_expand_head is the base, giving the
// buffer a private linear area; pulling, trimming, padding and the write helpers call it when the
// area is cloned or too small. Since it moves the head, raw pointers into the packet must be
// reloaded after such calls.
constexpr int PULL_TAIL_SLACK = 128;  // repeated small pulls do not reallocate each time
}

// Called once the pointers have already moved, so the values printed include the failed request.
[[noreturn]] void skb_panic(skbuff *skb, unsigned int sz, void *addr, const char *msg) {
  pr_emerg("skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
           static_cast<int>(skb->len), static_cast<int>(sz), skb->head, skb->data,
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(skb->tail)),
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(skb->end)), skb->dev ? skb->dev->name : "<NULL>");
  BUG();
}

// Returns the old tail, where the caller writes the new bytes. Paged data is refused because bytes
// added at tail would then land in the middle of the packet.
unsigned char *skb_put(skbuff *skb, unsigned int len) {
  unsigned char *tmp = skb->tail;
  BUG_ON(skb_is_nonlinear(skb));
  skb->tail += len;
  skb->len += len;
  if (unlikely(skb->tail > skb->end))
    skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
  return tmp;
}

// tail is a buffer in skb's chain or skb itself. skb_put counts the bytes in tail, so the parent's
// totals grow only if the two differ; otherwise the bytes would count twice.
unsigned char *pskb_put(skbuff *skb, skbuff *tail, int len) {
  if (tail != skb) {
    skb->data_len += len;
    skb->len += len;
  }
  return skb_put(tail, static_cast<unsigned int>(len));
}

unsigned char *skb_push(skbuff *skb, unsigned int len) {
  skb->data -= len;
  skb->len += len;
  if (unlikely(skb->data < skb->head))
    skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
  return skb->data;
}

unsigned char *skb_pull(skbuff *skb, unsigned int len) {
  if (len > skb->len)
    return nullptr;
  return __skb_pull(skb, len);
}

// Only for linear buffers: a paged one draws a warning and keeps its length. pskb_trim handles
// those.
void skb_trim(skbuff *skb, unsigned int len) {
  if (skb->len <= len)
    return;
  if (WARN_ON_AT("./include/zavik/skbuff", __LINE__, skb->data_len))
    return;
  __skb_trim(skb, len);
}

// These positions count from head, so they shift when the content moves within a new area. An
// unset mac_header is a marker, and shifting it would make it look set.
void skb_headers_offset_update(skbuff *skb, int off) {
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    skb->csum_start = static_cast<u16>(skb->csum_start + off);
  skb->transport_header = static_cast<u16>(skb->transport_header + off);
  skb->network_header = static_cast<u16>(skb->network_header + off);
  if (skb_mac_header_was_set(skb))
    skb->mac_header = static_cast<u16>(skb->mac_header + off);
  skb->inner_transport_header = static_cast<u16>(skb->inner_transport_header + off);
  skb->inner_network_header = static_cast<u16>(skb->inner_network_header + off);
  skb->inner_mac_header = static_cast<u16>(skb->inner_mac_header + off);
}

// Gives the buffer a new linear area with nhead more bytes in front and ntail more behind; 0 and 0
// just make a clone's area private. ntail may be negative, as from __skb_pad. The buffer must not
// be shared, because its pointers change under every holder. If the allocation fails, nothing has
// changed.
int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp) {
  BUG_ON(nhead < 0);
  BUG_ON(skb_shared(skb));
  unsigned int osize = skb_end_offset(skb);
  unsigned int size = static_cast<unsigned int>(nhead) + osize + static_cast<unsigned int>(ntail);
  if (skb_pfmemalloc(skb))
    gfp |= __GFP_MEMALLOC;
  auto *data = static_cast<unsigned char *>(kmalloc_reserve(SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE, gfp, nullptr));
  if (!data)
    return -ENOMEM;
  // The allocator may have rounded up. The surplus becomes tail room, so size must be final before
  // the shared info is placed at data + size.
  size = static_cast<unsigned int>(ksize(data)) - SKB_SHINFO_SIZE;

  skb_shared_info *old = skb_shinfo(skb);
  memcpy(data + nhead, skb->head, static_cast<size_t>(skb->tail - skb->head));
  memcpy(data + size, old, __builtin_offsetof(skb_shared_info, frags) + old->nr_frags * sizeof(skb_frag));

  // User pages whose owner wants them back are copied once the new area is
  // private; until then it holds the descriptor like the old one.
  bool copy_ubufs = false;
  if (skb_cloned(skb)) {
    copy_ubufs = !skb_zcopy_shareable(skb);
    if (skb_zcopy(skb) && !skb_zcopy_is_nouarg(skb))
      sock_zerocopy_get(skb_zcopy(skb));
    // The new area holds its own references; the old holder's share goes.
    for (int i = 0; i < old->nr_frags; i++)
      get_page(old->frags[i].page_p);
    for (skbuff *list = old->frag_list; list; list = list->next)
      skb_get(list);
    // Comes after the new references are taken; the other way round, pages listed in the new area
    // could be freed.
    skb_release_data(skb);
  } else {
    // A sole owner's page and list references pass over with the copied shared info, so only the
    // old linear area is freed.
    skb_free_head(skb);
  }
  // The old area has been given up by now and only its address is used. The distance includes
  // nhead, so data and tail keep their place in the content.
  long off = (data + nhead) - skb->head;
  skb->head = data;
  skb->head_frag = 0;
  skb->data += off;
  skb->end = data + size;
  skb->tail += off;
  skb_headers_offset_update(skb, nhead);
  skb->cloned = 0;
  skb->hdr_len = 0;
  skb->nohdr = 0;
  // The new area has this one user, whatever count the old one had.
  atomic_set(&skb_shinfo(skb)->dataref, 1);
  // A buffer charged to a socket keeps its truesize, because the same amount is given back on
  // release and a change would unbalance the account.
  if (!skb->sk || skb->destructor == sock_edemux)
    skb->truesize += size - osize;
  if (copy_ubufs && skb_copy_ubufs(skb, gfp))
    return -ENOMEM;
  return 0;
}

// Moves delta bytes from the paged part to the end of the linear area: data_len falls and len
// stays. Returns the new tail, or null on failure. delta must not exceed data_len, or the copy
// below fails and hits BUG_ON.
unsigned char *__pskb_pull_tail(skbuff *skb, int delta) {
  int eat = static_cast<int>((skb->tail + delta) - skb->end);
  // A positive eat is the shortfall in tail room: with 20 bytes free and delta 50 it is 30, and
  // the area grows by 158. A clone is expanded even with room to spare, since the bytes would
  // otherwise be written into shared data.
  if (eat > 0 || skb_cloned(skb)) {
    if (pskb_expand_head(skb, 0, eat > 0 ? eat + PULL_TAIL_SLACK : 0, GFP_ATOMIC))
      return nullptr;
  }
  // All bytes are copied before any of their sources is released below.
  BUG_ON(skb_copy_bits(skb, static_cast<int>(skb_headlen(skb)), skb->tail, delta));

  // Read only now, since the expansion moves the shared info.
  skb_shared_info *sh = skb_shinfo(skb);
  if (sh->frag_list) {
    eat = delta;
    // Fragments precede the list, so the list supplies only what they cannot. It is handled before
    // the fragments are touched because this stage can fail, and the packet must then still match
    // its lengths.
    for (int i = 0; i < sh->nr_frags && eat > 0; i++)
      eat -= static_cast<int>(sh->frags[i].size);
    if (eat > 0) {
      skbuff *list = sh->frag_list;
      skbuff *clone = nullptr;
      skbuff *insp = nullptr;
      do {
        BUG_ON(!list);
        // insp ends up as the first member to keep. With eat 70 and members of 50 and 100 bytes,
        // the first goes and the second loses 20 bytes from its front.
        if (list->len <= static_cast<unsigned int>(eat)) {
          eat -= static_cast<int>(list->len);
          list = list->next;
          insp = list;
        } else {
          // A shared member's start cannot move under its other holder. A clone is pulled instead,
          // and insp is set past the original so that the loop below drops it.
          if (skb_shared(list)) {
            clone = skb_clone(list, GFP_ATOMIC);
            if (!clone)
              return nullptr;
            insp = list->next;
            list = clone;
          } else {
            insp = list;
          }
          if (!pskb_pull(list, static_cast<unsigned int>(eat))) {
            kfree_skb(clone);
            return nullptr;
          }
          break;
        }
      } while (eat);
      // Members wholly pulled go; a clone replaces the shared one it stands for.
      while ((list = sh->frag_list) != insp) {
        sh->frag_list = list->next;
        kfree_skb(list);
      }
      if (clone) {
        clone->next = list;
        sh->frag_list = clone;
      }
    }
  }

  eat = delta;
  // k is the slot for the next survivor and never passes i, so no unread entry is overwritten.
  // With delta 50 and fragments of 30 and 100, the first is released and the second moves to slot
  // 0 with its offset raised by 20 and size 80.
  int k = 0;
  for (int i = 0; i < sh->nr_frags; i++) {
    int size = sh->frags[i].size;
    if (size <= eat) {
      put_page(sh->frags[i].page_p);
      eat -= size;
    } else {
      sh->frags[k] = sh->frags[i];
      if (eat) {
        sh->frags[k].page_offset = static_cast<u16>(sh->frags[k].page_offset + eat);
        sh->frags[k].size = static_cast<u16>(size - eat);
        eat = 0;
      }
      k++;
    }
  }
  sh->nr_frags = static_cast<u8>(k);
  skb->tail += delta;
  skb->data_len -= delta;
  if (!skb->data_len && (sh->tx_flags & SKBTX_DEV_ZEROCOPY))
    skb_zcopy_clear(skb, false);
  return skb->tail;
}

// Cuts the packet to len bytes. With a head of 100, fragments of 200 and 300 and len 250, the
// first fragment shrinks to 150, the second is released and data_len becomes 150. A clone gets its
// own area first, because the fragment array is edited in place.
int ___pskb_trim(skbuff *skb, unsigned int len) {
  if (skb_cloned(skb)) {
    if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
      return err;
  }
  skb_shared_info *sh = skb_shinfo(skb);
  unsigned int offset = skb_headlen(skb);
  int nfrags = sh->nr_frags;
  int i = 0;
  // A cut within the head skips the loop, leaving i at 0, so every fragment is released.
  bool cut = offset >= len;
  for (; !cut && i < nfrags; i++) {
    unsigned int end = offset + sh->frags[i].size;
    if (end < len) {
      offset = end;
      continue;
    }
    sh->frags[i].size = static_cast<u16>(len - offset);
    cut = true;
  }
  if (cut) {
    // i is one past the fragment that now ends the packet.
    sh->nr_frags = static_cast<u8>(i);
    for (; i < nfrags; i++)
      put_page(sh->frags[i].page_p);
    if (sh->frag_list) {
      kfree_skb_list(sh->frag_list);
      sh->frag_list = nullptr;
    }
  } else {
    // Reached only if the cut lies beyond all fragments. A shared member is swapped for a clone
    // before its length or next pointer may change.
    for (skbuff **fragp = &sh->frag_list, *frag; (frag = *fragp); fragp = &frag->next) {
      unsigned int end = offset + frag->len;
      if (skb_shared(frag)) {
        skbuff *nfrag = skb_clone(frag, GFP_ATOMIC);
        if (!nfrag)
          return -ENOMEM;
        nfrag->next = frag->next;
        consume_skb(frag);
        frag = nfrag;
        *fragp = frag;
      }
      if (end < len) {
        offset = end;
        continue;
      }
      if (end > len) {
        if (int err = pskb_trim(frag, len - offset))
          return err;
      }
      if (frag->next) {
        kfree_skb_list(frag->next);
        frag->next = nullptr;
      }
      break;
    }
  }
  if (len > skb_headlen(skb)) {
    // Must precede the store to len, whose old value it needs.
    skb->data_len -= skb->len - len;
    skb->len = len;
  } else {
    skb->len = len;
    skb->data_len = 0;
    skb_set_tail_pointer(skb, static_cast<int>(len));
  }
  // Condensing rewrites truesize, so a buffer charged to a socket is left out.
  if (!skb->sk || skb->destructor == sock_edemux)
    skb_condense(skb);
  return 0;
}

// Draws a small paged remainder into the tail room so that its pages can go, then lowers truesize
// to match. If the remainder does not fit or the data is cloned, nothing changes.
void skb_condense(skbuff *skb) {
  if (skb->data_len) {
    if (skb->data_len > static_cast<unsigned int>(skb->end - skb->tail) || skb_cloned(skb))
      return;
    // Fits in the tail room of private data: this pull cannot fail.
    __pskb_pull_tail(skb, static_cast<int>(skb->data_len));
  }
  skb->truesize = skb_end_offset(skb) + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE;
}

int skb_ensure_writable(skbuff *skb, int write_len) {
  if (write_len < 0 || !pskb_may_pull(skb, static_cast<unsigned int>(write_len)))
    return -ENOMEM;
  if (!skb_cloned(skb))
    return 0;
  // A clone may still be written if its header part is not shared and the bytes lie within
  // hdr_len. That length counts from head, so the headroom is added: 64 bytes of it and a write of
  // 20 need hdr_len of at least 84.
  if (!skb_header_cloned(skb) && skb_headroom(skb) + static_cast<unsigned int>(write_len) <= skb->hdr_len)
    return 0;
  return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

int skb_cow_head(skbuff *skb, unsigned int headroom) {
  unsigned int delta = headroom > skb_headroom(skb) ? headroom - skb_headroom(skb) : 0;
  // The mask rounds delta up to a multiple of NET_SKB_PAD, which must be a power of two. A delta
  // of 0 with a shared header still reallocates, to get a private copy.
  if (delta || skb_header_cloned(skb))
    return pskb_expand_head(skb, static_cast<int>((delta + NET_SKB_PAD - 1) & ~(NET_SKB_PAD - 1)), 0, GFP_ATOMIC);
  return 0;
}

// Zeroes pad bytes behind the packet but leaves len alone; a caller who wants them counted must
// extend it. With free_on_error false, a failed buffer stays the caller's.
int __skb_pad(skbuff *skb, int pad, bool free_on_error) {
  int err;
  if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
    memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
    return 0;
  }
  // Room must cover the paged bytes, which linearizing moves in first, and then the padding:
  // data_len 100, pad 20 and 50 bytes free give 70. For a clone this can be negative, since the
  // expansion is then done for the private copy.
  int ntail = static_cast<int>(skb->data_len) + pad - static_cast<int>(skb->end - skb->tail);
  if (skb_cloned(skb) || ntail > 0) {
    err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
    if (err)
      goto free_skb;
  }
  err = skb_linearize(skb);
  if (err)
    goto free_skb;
  memset(skb->data + skb->len, 0, static_cast<size_t>(pad));
  return 0;
free_skb:
  if (free_on_error)
    kfree_skb(skb);
  return err;
}

// Prepares the whole packet for writing in place, with tailbits bytes of room (it is compared with
// tail room) behind the last buffer, which is returned in trailer. The result is the number of
// buffers. A failure midway leaves the members already replaced in the chain.
int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer) {
  skb_shared_info *sh = skb_shinfo(skb);
  if (skb_cloned(skb) || sh->nr_frags) {
    unsigned int paged = 0;
    for (int i = 0; i < sh->nr_frags; i++)
      paged += sh->frags[i].size;
    // Fragment pages may have other users, so their bytes move into the linear area. With no
    // fragments paged is 0, and the call still gives a clone a private area.
    if (!__pskb_pull_tail(skb, static_cast<int>(paged)))
      return -ENOMEM;
  }
  if (!skb_has_frag_list(skb)) {
    if (skb_tailroom(skb) < tailbits &&
        pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + PULL_TAIL_SLACK, GFP_ATOMIC))
      return -ENOMEM;
    *trailer = skb;
    return 1;
  }
  int elt = 1;
  bool copyflag = false;
  // Fetched afresh, because the pull above may have replaced the area that sh points into.
  skbuff **skb_p = &skb_shinfo(skb)->frag_list;
  while (skbuff *skb1 = *skb_p) {
    // Set once and never cleared: the other holder still reaches the later members through this
    // one's next pointer, so they are copied as well.
    if (skb_shared(skb1))
      copyflag = true;
    int ntail = 0;
    // Only the last member needs room for the trailer. The slack is added only when that member
    // has to be copied for it.
    if (!skb1->next && tailbits &&
        (skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1) || skb_tailroom(skb1) < tailbits))
      ntail = tailbits + PULL_TAIL_SLACK;
    if (copyflag || skb_cloned(skb1) || ntail || skb_shinfo(skb1)->nr_frags || skb_has_frag_list(skb1)) {
      skbuff *skb2 = ntail ? skb_copy_expand(skb1, static_cast<int>(skb_headroom(skb1)), ntail, GFP_ATOMIC)
                           : skb_copy(skb1, GFP_ATOMIC);
      if (!skb2)
        return -ENOMEM;
      if (skb1->sk)
        skb_set_owner_w(skb2, skb1->sk);
      skb2->next = skb1->next;
      *skb_p = skb2;
      kfree_skb(skb1);
      skb1 = skb2;
    }
    elt++;
    *trailer = skb1;
    skb_p = &skb1->next;
  }
  return elt;
}

// ---- Byte copies ----------------------------------------------------------------

int skb_copy_bits(const skbuff *skb, int offset, void *to_v, int len) {
  auto *to = static_cast<u8 *>(to_v);
  int start = static_cast<int>(skb_headlen(skb));
  // A negative offset passes and reads from the headroom, which skb_copy and skb_copy_expand
  // depend on. Comparing with len subtracted avoids overflow in offset + len.
  if (len < 0 || offset > static_cast<int>(skb->len) - len)
    return -EFAULT;
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    memcpy(to, skb->data + offset, static_cast<size_t>(copy));
    if ((len -= copy) == 0)
      return 0;
    offset += copy;
    to += copy;
  }
  const skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    const skb_frag *f = &sh->frags[i];
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      skb_frag_foreach_page(f, static_cast<u32>(offset - start), static_cast<u32>(copy),
                            [&](const u8 *vaddr, u32 n) {
                              memcpy(to, vaddr, n);
                              to += n;
                            });
      if ((len -= copy) == 0)
        return 0;
      offset += copy;
    }
    start = end;
  }
  for (const skbuff *frag = sh->frag_list; frag; frag = frag->next) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(frag->len);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      if (skb_copy_bits(frag, offset - start, to, copy))
        return -EFAULT;
      if ((len -= copy) == 0)
        return 0;
      offset += copy;
      to += copy;
    }
    start = end;
  }
  // A zero-length copy can also end here, for example at the very end of the packet, and succeeds.
  return len ? -EFAULT : 0;
}

// Mirror of skb_copy_bits. It writes in place and unshares nothing, so the caller must first see
// that the head and pages may be written. If a chained buffer fails, earlier bytes have already
// been stored.
int skb_store_bits(skbuff *skb, int offset, const void *from_v, int len) {
  auto *from = static_cast<const u8 *>(from_v);
  int start = static_cast<int>(skb_headlen(skb));
  if (len < 0 || offset > static_cast<int>(skb->len) - len)
    return -EFAULT;
  int copy = start - offset;
  if (copy > 0) {
    if (copy > len)
      copy = len;
    memcpy(skb->data + offset, from, static_cast<size_t>(copy));
    if ((len -= copy) == 0)
      return 0;
    offset += copy;
    from += copy;
  }
  skb_shared_info *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags; i++) {
    const skb_frag *f = &sh->frags[i];
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(f->size);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      skb_frag_foreach_page(f, static_cast<u32>(offset - start), static_cast<u32>(copy),
                            [&](const u8 *vaddr, u32 n) {
                              // The page walker also serves readers and so hands out const
                              // pointers.
                              memcpy(const_cast<u8 *>(vaddr), from, n);
                              from += n;
                            });
      if ((len -= copy) == 0)
        return 0;
      offset += copy;
    }
    start = end;
  }
  for (skbuff *frag = sh->frag_list; frag; frag = frag->next) {
    WARN_ON_AT("net/core/skbuff", __LINE__, start > offset + len);
    int end = start + static_cast<int>(frag->len);
    if ((copy = end - offset) > 0) {
      if (copy > len)
        copy = len;
      if (skb_store_bits(frag, offset - start, from, copy))
        return -EFAULT;
      if ((len -= copy) == 0)
        return 0;
      offset += copy;
      from += copy;
    }
    start = end;
  }
  return len ? -EFAULT : 0;
}

// ---- Copies -----------------------------------------------------------------------

namespace {
// A packet that drew on the emergency memory reserves lets its copy do so too.
int skb_alloc_rx_flag(const skbuff *skb) { return skb_pfmemalloc(skb) ? SKB_ALLOC_RX : 0; }
}  // namespace

// The copy is private and wholly linear. It keeps the same headroom and copies its content too, by
// starting at -headerlen, so positions counted from head hold without adjustment.
skbuff *skb_copy(const skbuff *skb, gfp_t gfp) {
  int headerlen = static_cast<int>(skb_headroom(skb));
  unsigned int size = skb_end_offset(skb) + skb->data_len;
  skbuff *n = __alloc_skb(size, gfp, skb_alloc_rx_flag(skb), -1);
  if (!n)
    return nullptr;
  skb_reserve(n, headerlen);
  skb_put(n, skb->len);
  BUG_ON(skb_copy_bits(skb, -headerlen, n->head, headerlen + static_cast<int>(skb->len)));
  copy_skb_header(n, skb);
  return n;
}

skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp) {
  skbuff *n = __alloc_skb(static_cast<unsigned int>(newheadroom) + skb->len + static_cast<unsigned int>(newtailroom),
                          gfp, skb_alloc_rx_flag(skb), -1);
  if (!n)
    return nullptr;
  int oldheadroom = static_cast<int>(skb_headroom(skb));
  skb_reserve(n, newheadroom);
  skb_put(n, skb->len);
  // As much of the old headroom as fits, right-aligned against the data.
  int head_copy_len = oldheadroom, head_copy_off = 0;
  // With an old headroom of 64, a new one of 100 takes all 64 bytes at head + 36, while a new one
  // of 16 takes only the 16 nearest the data.
  if (newheadroom <= head_copy_len)
    head_copy_len = newheadroom;
  else
    head_copy_off = newheadroom - head_copy_len;
  BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, static_cast<int>(skb->len) + head_copy_len));
  copy_skb_header(n, skb);
  // The copied positions still count from the old head; the shift is negative when the headroom
  // shrinks.
  skb_headers_offset_update(n, newheadroom - oldheadroom);
  return n;
}

// Only the linear part is copied. Fragments and list members are shared by reference, so paged
// bytes must not be written through the result without unsharing them.
skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone) {
  unsigned int size = skb_headlen(skb) + static_cast<unsigned int>(headroom);
  int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
  skbuff *n = __alloc_skb(size, gfp, flags, -1);
  if (!n)
    return nullptr;
  skb_reserve(n, headroom);
  skb_put(n, skb_headlen(skb));
  memcpy(n->data, skb->data, n->len);
  n->truesize += skb->data_len;
  n->data_len = skb->data_len;
  n->len = skb->len;
  skb_shared_info *sh = skb_shinfo(skb), *nsh = skb_shinfo(n);
  if (sh->nr_frags) {
    // Done before n lists any page, so that freeing n on failure drops no page reference it never
    // took.
    if (skb_orphan_frags(skb, gfp) || skb_zerocopy_clone(n, skb, gfp)) {
      kfree_skb(n);
      return nullptr;
    }
    for (int i = 0; i < sh->nr_frags; i++) {
      nsh->frags[i] = sh->frags[i];
      get_page(sh->frags[i].page_p);
    }
    nsh->nr_frags = sh->nr_frags;
  }
  if (sh->frag_list) {
    nsh->frag_list = sh->frag_list;
    for (skbuff *list = sh->frag_list; list; list = list->next)
      skb_get(list);
  }
  copy_skb_header(n, skb);
  return n;
}

// Returns a new buffer or null, and skb stays the caller's to free. With enough headroom already,
// the head is copied as it is; otherwise a clone is expanded, which leaves skb on the old area. A
// headroom of 32 and a request for 50 give a delta of 18, rounded up for alignment.
skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom) {
  int delta = static_cast<int>(headroom) - static_cast<int>(skb_headroom(skb));
  if (delta <= 0)
    return __pskb_copy_fclone(skb, static_cast<int>(skb_headroom(skb)), GFP_ATOMIC, false);
  skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
  if (skb2 && pskb_expand_head(skb2, static_cast<int>(SKB_DATA_ALIGN(static_cast<unsigned int>(delta))), 0, GFP_ATOMIC)) {
    kfree_skb(skb2);
    skb2 = nullptr;
  }
  return skb2;
}

}  // namespace zavik
