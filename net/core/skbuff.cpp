// Packet buffers: the two header caches, allocation, cloning, header copies,
// freeing by fast-clone state, and the interrupt-safe queue operations.
#include <asm/thread_info.h>

#include <zavik/bug.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#if !defined(ZAVIK_HOST) || defined(ZAVIK_HOST_REAL_SLAB)
#include <zavik/slab_records.h>
#endif

#include "skbuff_internal.h"

namespace zavik {

kmem_cache *skbuff_head_cache;

namespace {
kmem_cache *skbuff_fclone_cache;

using skb_fresh::skb_init_fresh;

// The flag byte with the bits set sets, the rest clear.
template <typename Set>
__always_inline u8 flag_byte_with(Set set) {
  struct flag_byte {
    ZAVIK_SKB_FLAG_BYTE
  } b{};
  static_assert(sizeof(b) == 1);
  set(b);
  u8 v;
  __builtin_memcpy(&v, &b, 1);
  return v;
}

// The flag byte with cloned, fclone and head_frag as given, the rest clear.
__always_inline u8 flag_byte_of(unsigned cloned, unsigned fclone, unsigned head_frag) {
  return flag_byte_with([&](auto &b) {
    b.cloned = cloned & 1;
    b.fclone = fclone & 3;
    b.head_frag = head_frag & 1;
  });
}

// The nohdr bit, and the pfmemalloc and head_frag bits, of the flag byte.
__always_inline u8 flag_byte_nohdr() {
  return flag_byte_with([](auto &b) { b.nohdr = 1; });
}
__always_inline u8 flag_byte_of_pf_hf() {
  return flag_byte_with([](auto &b) {
    b.pfmemalloc = 1;
    b.head_frag = 1;
  });
}

// The flag byte of a header.
__always_inline u8 &flag_byte(skbuff *skb) {
  return reinterpret_cast<u8 *>(skb)[__builtin_offsetof(skbuff, queue_mapping) + sizeof(skb->queue_mapping)];
}

// The share of a data area a holder with this flag byte drops: a
// payload-only (nohdr) holder counts in both halves of the count. Written
// as arithmetic on the bit, which folds to a mask and a shift.
__always_inline int dataref_bias(u8 flags) {
  const unsigned nohdr = flag_byte_nohdr();
  return 1 + static_cast<int>((flags & nohdr) * ((1u << SKB_DATAREF_SHIFT) / nohdr));
}

skbuff_fclones *fclones_of_orig(skbuff *skb) { return reinterpret_cast<skbuff_fclones *>(skb); }
skbuff_fclones *fclones_of_clone(skbuff *skb) {
  return reinterpret_cast<skbuff_fclones *>(reinterpret_cast<char *>(skb) - __builtin_offsetof(skbuff_fclones, skb2));
}
}  // namespace

int memalloc_socks_count;

void skb_init() {
  skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  skbuff_fclone_cache =
      kmem_cache_create("skbuff_fclone_cache", sizeof(skbuff_fclones), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  // SLAB_PANIC already stops the system; this holds where it cannot.
  BUG_ON(!skbuff_head_cache || !skbuff_fclone_cache);
}

namespace {

// A data area of size bytes: first without the emergency reserves, then, if
// the context may use them, from the reserves (noted in *pfmemalloc); its
// usable size in *usable.
__always_inline void *reserve_alloc(size_t size, gfp_t gfp, bool *pfmemalloc, size_t *usable) {
  void *obj = kmalloc_with_size(size, gfp | __GFP_NOMEMALLOC | __GFP_NOWARN, usable);
  bool ret_pfmemalloc = false;
  if (unlikely(!obj) && gfp_pfmemalloc_allowed(gfp)) {
    obj = kmalloc_with_size(size, gfp, usable);
    ret_pfmemalloc = obj != nullptr;
  }
  if (pfmemalloc)
    *pfmemalloc = ret_pfmemalloc;
  return obj;
}

}  // namespace

void *kmalloc_reserve(size_t size, gfp_t gfp, bool *pfmemalloc) {
  size_t usable;
  return reserve_alloc(size, gfp, pfmemalloc, &usable);
}


namespace {

// The header's and the data area's flags: the data first without the reserves.
__always_inline gfp_t alloc_data_gfp(gfp_t gfp, int flags) {
  return memalloc_socks_count && (flags & SKB_ALLOC_RX) ? gfp | __GFP_MEMALLOC : gfp;
}
__always_inline gfp_t alloc_head_flags(gfp_t data_gfp) { return data_gfp & ~__GFP_DMA; }
__always_inline gfp_t alloc_block_flags(gfp_t data_gfp) { return data_gfp | __GFP_NOMEMALLOC | __GFP_NOWARN; }

// A fresh header around its data area of usable bytes (the size class's
// slack becomes tail room); a fast-clone pair's companion is marked.
__always_inline skbuff *alloc_skb_fresh(skbuff *skb, void *data, size_t usable, bool pfmemalloc, bool fclone) {
  skb_init_fresh(skb, static_cast<unsigned char *>(data), static_cast<unsigned int>(usable) - SKB_SHINFO_SIZE,
                 pfmemalloc, false, fclone ? SKB_FCLONE_ORIG : SKB_FCLONE_UNAVAILABLE);
  if (fclone) {
    skbuff_fclones *fclones = fclones_of_orig(skb);
    atomic_set(&fclones->fclone_ref, 1);
    // The companion's whole flag byte: a clone sets every other flag in it.
    reinterpret_cast<u8 *>(&fclones->skb2)[__builtin_offsetof(skbuff, queue_mapping) + sizeof(skb->queue_mapping)] =
        flag_byte_of(0, SKB_FCLONE_CLONE, 0);
  }
  return skb;
}

// No header, or no data area without the emergency reserves: the data from
// the reserves where the context may use them, else the header goes back.
// Out of line, so that the usual allocation keeps few values across its call.
noinline skbuff *alloc_skb_reserve(skbuff *skb, unsigned int size, gfp_t gfp, int flags) {
  gfp = alloc_data_gfp(gfp, flags);
  if (!skb)
    return nullptr;
  const bool fclone = flags & SKB_ALLOC_FCLONE;
  kmem_cache *cache = fclone ? skbuff_fclone_cache : skbuff_head_cache;
  if (gfp_pfmemalloc_allowed(gfp)) {
    size_t usable;
    void *data = kmalloc_with_size(SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE, gfp, &usable);
    if (data)
      return alloc_skb_fresh(skb, data, usable, true, fclone);
  }
  kmem_cache_free(cache, skb);
  return nullptr;
}

// What follows the pair's allocation: the reserves when a part is missing,
// else the fresh header.
__always_inline skbuff *alloc_skb_finish(void *head, void *data, size_t usable, unsigned int size, gfp_t gfp,
                                         int flags) {
  auto *skb = static_cast<skbuff *>(head);
  if (unlikely(!skb || !data))
    return alloc_skb_reserve(skb, size, gfp, flags);
  return alloc_skb_fresh(skb, data, usable, false, flags & SKB_ALLOC_FCLONE);
}

#if !defined(ZAVIK_HOST) || defined(ZAVIK_HOST_REAL_SLAB)
// The allocation when the processor lists cannot give the pair at once:
// the refill under the caller's masking (irqflags), or the two apart when
// there is no class block b (NULL).
noinline skbuff *alloc_skb_slow(unsigned int size, gfp_t gfp, int flags, kmem_cache *b, unsigned long irqflags) {
  kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
  const gfp_t data_gfp = alloc_data_gfp(gfp, flags);
  void *data;
  size_t usable;
  void *head = b ? kmem_cache_alloc_with_block_refill(cache, alloc_head_flags(data_gfp), b, alloc_block_flags(data_gfp),
                                                      &data, &usable, irqflags)
                 : kmem_cache_alloc_with_block_apart(cache, alloc_head_flags(data_gfp),
                                                     SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE,
                                                     alloc_block_flags(data_gfp), &data, &usable);
  return alloc_skb_finish(head, data, usable, size, gfp, flags);
}
#endif

}  // namespace

// Header and data area in one step. Where the real allocator is built (the
// host's stand-in has no caches to read) the pair comes off the two
// processor lists inline, so the usual allocation makes no call; anything
// else takes the slow step.
skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int) {
  kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
  const gfp_t data_gfp = alloc_data_gfp(gfp, flags);
  const size_t data_size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
#if !defined(ZAVIK_HOST) || defined(ZAVIK_HOST_REAL_SLAB)
  kmem_cache *b = kmem_cache_pair_class(cache, alloc_head_flags(data_gfp), data_size, alloc_block_flags(data_gfp));
  if (unlikely(!b))
    return alloc_skb_slow(size, gfp, flags, nullptr, 0);
  const unsigned long irqflags = arch_local_irq_save();
  slab_pair r;
  if (unlikely(!kmem_cache_take_pair_masked(cache, b, &r)))
    return alloc_skb_slow(size, gfp, flags, b, irqflags);
  arch_local_irq_restore(irqflags);
  return alloc_skb_fresh(static_cast<skbuff *>(r.object), r.block, r.usable, false, flags & SKB_ALLOC_FCLONE);
#else
  void *data;
  size_t usable;
  void *head = kmem_cache_alloc_with_block(cache, alloc_head_flags(data_gfp), data_size, alloc_block_flags(data_gfp),
                                           &data, &usable);
  return alloc_skb_finish(head, data, usable, size, gfp, flags);
#endif
}

namespace {

// The header around a given data area; build_skb takes it inline, so a
// received frame costs one call less.
__always_inline skbuff *build_skb_around(void *data, unsigned int frag_size) {
  unsigned int size = frag_size ? frag_size : static_cast<unsigned int>(ksize(data));
  if (size < SKB_SHINFO_SIZE)
    return nullptr;
  auto *skb = static_cast<skbuff *>(kmem_cache_alloc_noclear(skbuff_head_cache, GFP_ATOMIC));
  if (!skb)
    return nullptr;
  size -= SKB_SHINFO_SIZE;
  // Charged as it stands: the whole area (shared record included) plus the header.
  skb_init_fresh(skb, static_cast<unsigned char *>(data), size, false);
  return skb;
}

}  // namespace

skbuff *__build_skb(void *data, unsigned int frag_size) { return build_skb_around(data, frag_size); }


// ---- Header state and freeing ------------------------------------------------

namespace {

// Inline: every release of a header's state tests for an entry.
__always_inline void nf_conntrack_put(unsigned long nfct) {
  auto *use = reinterpret_cast<atomic_t *>(nfct & NFCT_PTRMASK);
  if (use && atomic_dec_and_test(use))
    nf_conntrack_destroy(use);
}

void nf_conntrack_get(unsigned long nfct) {
  auto *use = reinterpret_cast<atomic_t *>(nfct & NFCT_PTRMASK);
  if (use)
    atomic_inc(use);
}

}  // namespace

namespace {

__always_inline void free_head(skbuff *skb) {
  if (skb->head_frag)
    page_frag_free(skb->head);
  else
    kfree(skb->head);
}

// Fragments, a fragment list and a zerocopy descriptor, which few buffers
// carry: out of line.
noinline void release_data_extras(skbuff *skb, skb_shared_info *sh) {
  for (int i = 0; i < sh->nr_frags; i++)
    put_page(sh->frags[i].page_p);
  if (sh->frag_list) {
    kfree_skb_list(sh->frag_list);
    sh->frag_list = nullptr;
  }
  if (sh->tx_flags & SKBTX_DEV_ZEROCOPY)
    skb_zcopy_clear(skb, true);
}

// Drops this holder's share of the data area and frees it with the last one.
// Inline in the frees: a linear buffer of one holder costs a few loads.
__always_inline void release_data(skbuff *skb) {
  skb_shared_info *sh = skb_shinfo(skb);
  if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &sh->dataref))
    return;
  if (sh->nr_frags | reinterpret_cast<unsigned long>(sh->frag_list) | (sh->tx_flags & SKBTX_DEV_ZEROCOPY))
    release_data_extras(skb, sh);
  free_head(skb);
}

}  // namespace

void skb_free_head(skbuff *skb) { free_head(skb); }

void skb_release_data(skbuff *skb) { release_data(skb); }

namespace {

// Returns the header to its cache, or its fast-clone pair once both are free.
__always_inline void kfree_skbmem(skbuff *skb) {
  skbuff_fclones *fclones;
  switch (skb->fclone) {
  case SKB_FCLONE_UNAVAILABLE:
    kmem_cache_free(skbuff_head_cache, skb);
    return;
  case SKB_FCLONE_ORIG:
    fclones = fclones_of_orig(skb);
    // The companion was never used: no other holder can race this.
    if (atomic_read(&fclones->fclone_ref) == 1) {
      kmem_cache_free(skbuff_fclone_cache, fclones);
      return;
    }
    break;
  default:
    fclones = fclones_of_clone(skb);
    break;
  }
  if (atomic_dec_and_test(&fclones->fclone_ref))
    kmem_cache_free(skbuff_fclone_cache, fclones);
}

// Most buffers freed carry no route, destructor or tracking entry.
__always_inline void skb_release_all(skbuff *skb) {
  if (skb->refdst | reinterpret_cast<unsigned long>(skb->destructor) | skb->nfct)
    skb_release_head_state(skb);
  if (skb->head)
    release_data(skb);
}

// True when the caller held the last reference to the header.
bool skb_unref(skbuff *skb) {
  if (atomic_read(&skb->users) == 1)
    return true;
  return atomic_dec_and_test(&skb->users);
}

}  // namespace

namespace {

// The destructor, which must not run in hard interrupt context.
__always_inline void run_destructor(skbuff *skb) {
  // The nesting count read in place.
#if defined(ZAVIK_TARGET)
  const u32 nesting = current_thread_info()->preempt_count;
#else
  const u32 nesting = preempt_count();
#endif
  WARN_ON_AT("net/core/skbuff", __LINE__, nesting & HARDIRQ_MASK);
  skb->destructor(skb);
}

// Inline in the frees: nearly every freed buffer has a destructor.
__always_inline void release_head_state(skbuff *skb) {
  skb_dst_drop(skb);
  if (skb->destructor)
    run_destructor(skb);
  nf_conntrack_put(skb->nfct);
}

}  // namespace

void skb_release_head_state(skbuff *skb) { release_head_state(skb); }

namespace {
// A header returned at once with its kmalloc data area (a plain header, or
// a fast-clone pair whose companion is not in use) frees both in one call.
// LastLikely: the caller usually frees the last holder of a cloned area (a
// sent TCP segment on its ACK, its clone long gone), which is told by a
// plain read: with no other holder nobody else can change the count.
template <bool LastLikely = false>
__always_inline void free_skb(skbuff *skb) {
  if (skb->refdst | reinterpret_cast<unsigned long>(skb->destructor) | skb->nfct)
    release_head_state(skb);
  if (!skb->head) {
    kfree_skbmem(skb);
    return;
  }
  skb_shared_info *sh = skb_shinfo(skb);
  if (skb->cloned) {
    const int bias = skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
    if (!(LastLikely && atomic_read(&sh->dataref) == bias) && atomic_sub_return(bias, &sh->dataref)) {
      kfree_skbmem(skb);
      return;
    }
  }
  if (sh->nr_frags | reinterpret_cast<unsigned long>(sh->frag_list) | (sh->tx_flags & SKBTX_DEV_ZEROCOPY))
    release_data_extras(skb, sh);
  if (skb->head_frag) {
    page_frag_free(skb->head);
    kfree_skbmem(skb);
    return;
  }
  if (skb->fclone == SKB_FCLONE_UNAVAILABLE) {
    kmem_cache_free_with_block(skbuff_head_cache, skb, skb->head);
    return;
  }
  if (skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones_of_orig(skb)->fclone_ref) == 1) {
    kmem_cache_free_with_block(skbuff_fclone_cache, fclones_of_orig(skb), skb->head);
    return;
  }
  kfree(skb->head);
  kfree_skbmem(skb);
}
}  // namespace

// The usual caller frees a sent TCP segment on its ACK: the original of a
// fast-clone pair whose clone is gone, with no route, destructor or
// tracking entry, the last holder of its linear kmalloc area. Its two
// blocks go back in one call after two tests; any other buffer takes the
// general free.
void __kfree_skb(skbuff *skb) {
  const u8 flags = flag_byte(skb);
  unsigned char *head = skb->head;
  if (likely((flags & flag_byte_of(1, 3, 1)) == flag_byte_of(1, SKB_FCLONE_ORIG, 0) && head)) {
    skbuff_fclones *fclones = fclones_of_orig(skb);
    const skb_shared_info *sh = skb_shinfo(skb);
    const int bias = dataref_bias(flags);
    const unsigned long other = skb->refdst | reinterpret_cast<unsigned long>(skb->destructor) | skb->nfct |
                                static_cast<unsigned>(atomic_read(&fclones->fclone_ref) ^ 1) |
                                static_cast<unsigned>(atomic_read(&sh->dataref) ^ bias) | sh->nr_frags |
                                reinterpret_cast<unsigned long>(sh->frag_list) | (sh->tx_flags & SKBTX_DEV_ZEROCOPY);
    if (likely(!other)) {
      kmem_cache_free_with_block(skbuff_fclone_cache, fclones, head);
      return;
    }
  }
  free_skb<true>(skb);
}

void kfree_skb(skbuff *skb) {
  if (!skb || !skb_unref(skb))
    return;
  free_skb(skb);
}

void consume_skb(skbuff *skb) {
  if (!skb || !skb_unref(skb))
    return;
  free_skb(skb);
}

void kfree_skb_list(skbuff *segs) {
  while (segs) {
    skbuff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

void kfree_skb_partial(skbuff *skb, bool head_stolen) {
  if (head_stolen) {
    skb_release_head_state(skb);
    kmem_cache_free(skbuff_head_cache, skb);
  } else {
    __kfree_skb(skb);
  }
}

void __consume_stateless_skb(skbuff *skb) {
  release_data(skb);
  kfree_skbmem(skb);
}

void skb_scrub_packet(skbuff *skb, bool xnet) {
  skb->tstamp = 0;
  skb->pkt_type = PACKET_HOST;
  skb->skb_iif = 0;
  skb->ignore_df = 0;
  skb_dst_drop(skb);
  nf_conntrack_put(skb->nfct);
  skb->nfct = 0;
  skb->offload_fwd_mark = 0;
  if (!xnet)
    return;
  // Leaving the namespace: the socket's charge goes with its destructor.
  if (skb->destructor) {
    skb->destructor(skb);
    skb->destructor = nullptr;
    skb->sk = nullptr;
  } else {
    BUG_ON(skb->sk);
  }
  skb->mark = 0;
}

unsigned int skb_rbtree_purge(rb_root *root) {
  unsigned int sum = 0;
  rb_node *p = rb_first(root);
  while (p) {
    skbuff *skb = rb_entry(p, skbuff, rbnode);
    p = rb_next(p);
    rb_erase(&skb->rbnode, root);
    sum += skb->truesize;
    kfree_skb(skb);
  }
  return sum;
}

// ---- Clones and header copies ------------------------------------------------

namespace {

// Moves Bytes (whole words) between word-aligned records through
// registers: at a header's sizes a call to memcpy costs twice the moves.
template <size_t Bytes>
__always_inline void copy_words(void *to, const void *from) {
  static_assert(Bytes % 4 == 0);
  using word = u32 __attribute__((may_alias));
  const word *s = static_cast<const word *>(from);
  word *d = static_cast<word *>(to);
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
  for (size_t i = 0; i < Bytes / 4; i++)
    d[i] = s[i];
}

// Inline in the clone every sent TCP segment makes. TakeDst false: the
// caller made sure the route needs no reference of its own.
template <bool TakeDst = true>
__always_inline void __copy_skb_header(skbuff *n, const skbuff *old) {
  n->tstamp = old->tstamp;
  n->dev = old->dev;
  copy_words<sizeof(old->cb)>(n->cb, old->cb);
  n->refdst = old->refdst;
  if (TakeDst && n->refdst && !(n->refdst & SKB_DST_NOREF))
    dst_clone(skb_dst(n));
  n->nfct = old->nfct;
  nf_conntrack_get(n->nfct);
  n->queue_mapping = old->queue_mapping;
  copy_words<__builtin_offsetof(skbuff, headers_end) - __builtin_offsetof(skbuff, headers_start)>(n->headers_start,
                                                                                                old->headers_start);
}

// n becomes a clone of skb; flags is skb's flag byte as read before any
// store to n, n_fclone the fast-clone state n keeps.
template <bool TakeDst = true>
__always_inline skbuff *__skb_clone(skbuff *n, skbuff *skb, u8 flags, unsigned n_fclone) {
  n->next = n->prev = nullptr;
  n->sk = nullptr;
  __copy_skb_header<TakeDst>(n, skb);
  n->len = skb->len;
  n->data_len = skb->data_len;
  n->mac_len = skb->mac_len;
  n->hdr_len = (flags & flag_byte_nohdr()) ? static_cast<u16>(skb_headroom(skb)) : skb->hdr_len;
  // cloned set, nohdr, peeked and xmit_more clear, pfmemalloc and head_frag
  // from the source: one store.
  flag_byte(n) = static_cast<u8>((flags & flag_byte_of_pf_hf()) | flag_byte_of(1, n_fclone, 0));
  n->destructor = nullptr;
  n->tail = skb->tail;
  n->end = skb->end;
  n->head = skb->head;
  n->data = skb->data;
  n->truesize = skb->truesize;
  atomic_set(&n->users, 1);
  atomic_inc(&skb_shinfo(skb)->dataref);
  flag_byte(skb) = static_cast<u8>(flags | flag_byte_of(1, 0, 0));
  return n;
}

// Any clone but the usual fast one: user pages copied first where the
// descriptor may not be shared, a header from the plain cache when the pair's
// companion is taken, and the route's reference.
noinline skbuff *skb_clone_general(skbuff *skb, gfp_t gfp) {
  if (skb_orphan_frags(skb, gfp))
    return nullptr;
  skbuff *n;
  unsigned n_fclone;
  skbuff_fclones *fclones = fclones_of_orig(skb);
  if (skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fclones->fclone_ref) == 1) {
    n = &fclones->skb2;
    atomic_set(&fclones->fclone_ref, 2);
    n_fclone = SKB_FCLONE_CLONE;
  } else {
    if (skb_pfmemalloc(skb))
      gfp |= __GFP_MEMALLOC;
    n = static_cast<skbuff *>(kmem_cache_alloc(skbuff_head_cache, gfp));
    if (!n)
      return nullptr;
    n_fclone = SKB_FCLONE_UNAVAILABLE;
  }
  return __skb_clone(n, skb, flag_byte(skb), n_fclone);
}

}  // namespace

// The usual clone (a TCP segment's: the pair's companion free, no zerocopy
// data, no route reference to take) makes no call, so it keeps no frame but
// the return address.
skbuff *skb_clone(skbuff *skb, gfp_t gfp) {
  const u8 flags = flag_byte(skb);
  skbuff_fclones *fclones = fclones_of_orig(skb);
  const unsigned long refdst = skb->refdst;
  if (unlikely((flags & flag_byte_of(0, 3, 0)) != flag_byte_of(0, SKB_FCLONE_ORIG, 0) ||
               atomic_read(&fclones->fclone_ref) != 1 || (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) ||
               (refdst && !(refdst & SKB_DST_NOREF))))
    return skb_clone_general(skb, gfp);
  atomic_set(&fclones->fclone_ref, 2);
  return __skb_clone<false>(&fclones->skb2, skb, flags, SKB_FCLONE_CLONE);
}

skbuff *skb_morph(skbuff *dst, skbuff *src) {
  skb_release_all(dst);
  return __skb_clone(dst, src, flag_byte(src), dst->fclone);
}

void copy_skb_header(skbuff *n, const skbuff *old) {
  __copy_skb_header(n, old);
  skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
  skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
  skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

// ---- Queues -------------------------------------------------------------------

skbuff *__skb_dequeue(skbuff_queue *list) {
  skbuff *skb = skb_peek(list);
  if (skb)
    __skb_unlink(skb, list);
  return skb;
}

skbuff *__skb_dequeue_tail(skbuff_queue *list) {
  skbuff *skb = skb_peek_tail(list);
  if (skb)
    __skb_unlink(skb, list);
  return skb;
}

void skb_queue_head(skbuff_queue *list, skbuff *newsk) {
  irq_save_guard guard;  // the queue lock
  __skb_queue_head(list, newsk);
}

void skb_queue_tail(skbuff_queue *list, skbuff *newsk) {
  irq_save_guard guard;
  __skb_queue_tail(list, newsk);
}

skbuff *skb_dequeue(skbuff_queue *list) {
  irq_save_guard guard;
  return __skb_dequeue(list);
}

skbuff *skb_dequeue_tail(skbuff_queue *list) {
  irq_save_guard guard;
  return __skb_dequeue_tail(list);
}

void skb_unlink(skbuff *skb, skbuff_queue *list) {
  irq_save_guard guard;
  __skb_unlink(skb, list);
}

void skb_append(skbuff *old, skbuff *newsk, skbuff_queue *list) {
  irq_save_guard guard;
  __skb_insert(newsk, old, old->next, list);
}

void skb_insert(skbuff *old, skbuff *newsk, skbuff_queue *list) {
  irq_save_guard guard;
  __skb_insert(newsk, old->prev, old, list);
}

void skb_queue_purge(skbuff_queue *list) {
  while (skbuff *skb = skb_dequeue(list))
    kfree_skb(skb);
}

}  // namespace zavik

// ---- Deferred header frees ----------------------------------------------------

namespace zavik {

napi_skb_cache_t napi_skb_cache;

namespace {

// The header's state and data go at once, the header into the cache.
__always_inline void kfree_skb_defer(skbuff *skb) {
  skb_release_all(skb);
  napi_skb_cache.heads[napi_skb_cache.count++] = skb;
  if (napi_skb_cache.count == NAPI_SKB_CACHE_SIZE)
    __kfree_skb_flush_parked();
}

}  // namespace

void __kfree_skb_flush_parked() {
  const unsigned int n = napi_skb_cache.count;
  napi_skb_cache.count = 0;
  // A poll that completed one frame (an ACK sent) frees it without the bulk
  // walk's set-up.
  if (n == 1)
    kmem_cache_free(skbuff_head_cache, napi_skb_cache.heads[0]);
  else
    kmem_cache_free_bulk(skbuff_head_cache, n, napi_skb_cache.heads);
}

void __kfree_skb_defer(skbuff *skb) { kfree_skb_defer(skb); }

namespace {

// Everything the consume would do, inline, except that the header waits for
// the bulk return.
noinline void napi_consume_skb_general(skbuff *skb) {
  if (!skb_unref(skb))
    return;
  if (skb->fclone != SKB_FCLONE_UNAVAILABLE) {
    free_skb(skb);
    return;
  }
  kfree_skb_defer(skb);
}

// A fast clone (a TCP segment's sent copy, its original still queued) of
// one holder: the clone shares the data area, so it drops its share and its
// half of the pair, and only the last holder of either frees anything. A
// clone without a route or tracking entry has at most its destructor to
// run. Any other takes the general consume.
noinline void napi_consume_fast_clone(skbuff *skb, u8 flags) {
  if (unlikely(static_cast<unsigned>(atomic_read(&skb->users) ^ 1) |
               ((flags & flag_byte_of(1, 3, 0)) ^ flag_byte_of(1, SKB_FCLONE_CLONE, 0)) | !skb->head)) {
    napi_consume_skb_general(skb);
    return;
  }
  if (unlikely(skb->refdst | skb->nfct))
    release_head_state(skb);
  else if (skb->destructor)
    run_destructor(skb);
  skb_shared_info *sh = skb_shinfo(skb);
  if (unlikely(!atomic_sub_return(dataref_bias(flag_byte(skb)), &sh->dataref))) {
    if (sh->nr_frags | reinterpret_cast<unsigned long>(sh->frag_list) | (sh->tx_flags & SKBTX_DEV_ZEROCOPY))
      release_data_extras(skb, sh);
    free_head(skb);
  }
  skbuff_fclones *fclones = fclones_of_clone(skb);
  if (atomic_dec_and_test(&fclones->fclone_ref))
    kmem_cache_free(skbuff_fclone_cache, fclones);
}

// The cache filled with this header: the bulk return, then the release of
// the data's fragment reference, which the caller left to the end.
noinline void napi_park_full(page *frag_block) {
  __kfree_skb_flush_parked();
  if (put_page_testzero(frag_block))
    page_frag_free_block(frag_block);
}

// The consume of a header of one holder whose data area is not shared: the
// header state only when there is some, the data area's release, and the
// header parked. Any other buffer takes the general consume.
noinline void napi_consume_skb_rest(skbuff *skb, u8 flags) {
  if (unlikely(static_cast<unsigned>(atomic_read(&skb->users) ^ 1) | (flags & flag_byte_of(1, 3, 0)))) {
    napi_consume_skb_general(skb);
    return;
  }
  if (skb->refdst | reinterpret_cast<unsigned long>(skb->destructor) | skb->nfct)
    skb_release_head_state(skb);
  if (skb->head)
    release_data(skb);
  napi_skb_cache.heads[napi_skb_cache.count++] = skb;
  if (napi_skb_cache.count == NAPI_SKB_CACHE_SIZE)
    __kfree_skb_flush_parked();
}

}  // namespace

// The usual transmitted frame (one holder, a plain header, no route,
// destructor or tracking entry, a private page-fragment data area without
// fragments) is released after one test: its header is parked first and its
// fragment reference dropped last, so that it makes no call. Other buffers
// take the steps they need out of line.
void napi_consume_skb_in_poll(skbuff *skb) {
  if (!skb)
    return;
  // cloned, fclone and head_frag of the flag byte (the masks fold to constants).
  const u8 flags = reinterpret_cast<const u8 *>(skb)[__builtin_offsetof(skbuff, queue_mapping) + sizeof(skb->queue_mapping)];
  // A fast clone (a TCP segment's sent copy) takes its own free.
  if (flags & flag_byte_of(0, 3, 0)) {
    napi_consume_fast_clone(skb, flags);
    return;
  }
  const unsigned long state = static_cast<unsigned>(atomic_read(&skb->users) ^ 1) |
                              ((flags & flag_byte_of(1, 3, 1)) ^ flag_byte_of(0, 0, 1)) | skb->refdst |
                              reinterpret_cast<unsigned long>(skb->destructor) | skb->nfct;
  unsigned char *head = skb->head;
  if (likely(!state && head)) {
    const skb_shared_info *sh = skb_shinfo(skb);
    if (likely(!(sh->nr_frags | reinterpret_cast<unsigned long>(sh->frag_list) | (sh->tx_flags & SKBTX_DEV_ZEROCOPY)))) {
      page *block = compound_head(virt_to_page(head));
      napi_skb_cache.heads[napi_skb_cache.count++] = skb;
      if (unlikely(napi_skb_cache.count == NAPI_SKB_CACHE_SIZE)) {
        napi_park_full(block);
        return;
      }
      if (put_page_testzero(block))
        page_frag_free_block(block);
      return;
    }
  }
  napi_consume_skb_rest(skb, flags);
}

}  // namespace zavik
