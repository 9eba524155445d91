// Bios and bio sets: the record and its segment arrays by pool index, the
// shared "bio-%d" caches, the rescuer that keeps stacked allocations from
// waiting on bios their own task holds, completion with chains, clones,
// splits, and adding pages.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/cacheflush.h>
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/mutex.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uio.h>

#include "blk.h"

namespace zavik {

namespace {

// Alignment of the shared bio caches' objects.
constexpr size_t BIO_SLAB_ALIGN = 128;

struct biovec_slab {
  int nr_vecs;
  const char *name;
  kmem_cache *slab;
};

// Indices 0 and 1 are served by inline segments and get no cache.
biovec_slab bvec_slabs[BVEC_POOL_NR] = {
    {1, "biovec-1", nullptr},    {4, "biovec-4", nullptr},     {16, "biovec-16", nullptr},
    {64, "biovec-64", nullptr},  {128, "biovec-128", nullptr}, {BIO_MAX_PAGES, "biovec-max", nullptr},
};

// The bio cache registry shared by all sets, by object size.
struct bio_slab {
  kmem_cache *slab;
  unsigned int slab_ref;
  unsigned int slab_size;
  char name[8];
};
bio_slab *bio_slabs;
unsigned int bio_slab_nr, bio_slab_max;
DEFINE_MUTEX(bio_slab_lock);

// Returns the cache for objects of sizeof(bio) + extra_size bytes, sharing one between sets of
// equal size. The lock is held through creation, so two sets cannot both create a cache of one
// size.
kmem_cache *bio_find_or_create_slab(unsigned int extra_size) {
  const unsigned int sz = static_cast<unsigned int>(sizeof(bio) + extra_size);
  kmem_cache *slab = nullptr;
  bio_slab *bslab = nullptr, *new_bio_slabs;
  unsigned int i, entry = ~0u;

  mutex_lock(&bio_slab_lock);
  for (i = 0; i < bio_slab_nr; i++) {
    bslab = &bio_slabs[i];
    // Remembers the first slot freed by bio_put_slab; ~0u means none yet. The scan goes on, since
    // a matching cache may sit further along.
    if (!bslab->slab && entry == ~0u)
      entry = i;
    else if (bslab->slab && bslab->slab_size == sz) {
      slab = bslab->slab;
      bslab->slab_ref++;
      break;
    }
  }
  if (slab)
    goto out_unlock;
  if (bio_slab_nr == bio_slab_max && entry == ~0u) {
    unsigned int new_max = bio_slab_max << 1;
    new_bio_slabs = static_cast<bio_slab *>(krealloc(bio_slabs, new_max * sizeof(bio_slab), GFP_KERNEL));
    if (!new_bio_slabs)
      goto out_unlock;
    bio_slab_max = new_max;
    bio_slabs = new_bio_slabs;
  }
  if (entry == ~0u)
    entry = bio_slab_nr++;
  bslab = &bio_slabs[entry];
  snprintf(bslab->name, sizeof(bslab->name), "bio-%d", entry);
  slab = kmem_cache_create(bslab->name, sz, BIO_SLAB_ALIGN, SLAB_HWCACHE_ALIGN, nullptr);
  if (!slab)
    goto out_unlock;
  bslab->slab = slab;
  bslab->slab_ref = 1;
  bslab->slab_size = sz;
out_unlock:
  mutex_unlock(&bio_slab_lock);
  return slab;
}

void bio_put_slab(bio_set *bs) {
  bio_slab *bslab = nullptr;
  mutex_lock(&bio_slab_lock);
  for (unsigned int i = 0; i < bio_slab_nr; i++) {
    if (bs->bio_slab == bio_slabs[i].slab) {
      bslab = &bio_slabs[i];
      break;
    }
  }
  if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
    goto out;
  WARN_ON(!bslab->slab_ref);
  if (--bslab->slab_ref)
    goto out;
  kmem_cache_destroy(bslab->slab);
  // A null cache marks the slot as free for bio_find_or_create_slab; bio_slab_nr does not shrink.
  bslab->slab = nullptr;
out:
  mutex_unlock(&bio_slab_lock);
}

void bio_free(bio *b) {
  bio_set *bs = b->bi_pool;
  bio_uninit(b);
  if (bs) {
    // bio_pool_idx is one more than the bvec_slabs index; 0 means that no separate segment array
    // is held, and bvec_free does nothing. The index is read from the bio, so the array goes back
    // before the bio does.
    bvec_free(bs->bvec_pool, b->bi_io_vec, bio_pool_idx(b));
    void *p = reinterpret_cast<char *>(b) - bs->front_pad;
    mempool_free(p, bs->bio_pool);
  } else {
    kfree(b);
  }
}

void bio_alloc_rescue(work_struct *work) {
  bio_set *bs = container_of(work, bio_set, rescue_work);
  for (;;) {
    bio *b = bio_list_pop(&bs->rescue_list);
    if (!b)
      break;
    // This runs on the workqueue's thread, so the bios go out even while the task that held them
    // sleeps in mempool_alloc, waiting for their memory.
    generic_make_request(b);
  }
}

// Hands the set's bios that this task holds unsubmitted to the set's
// rescuer, so that an allocation waiting on the set's reserve can finish
// once those bios complete.
void punt_bios_to_rescuer(bio_set *bs) {
  if (WARN_ON_ONCE(!bs->rescue_workqueue))
    return;
  bio_list punt, nopunt;
  bio_list_init(&punt);
  bio_list_init(&nopunt);
  bio_list *lists = current->bio_list;
  for (int i = 0; i < 2; i++) {
    bio_list_init(&nopunt);
    // Both of the task's lists are split, keeping their order. Bios of other sets stay: submitting
    // one from this rescuer could need a bio from this very set and block the thread meant to
    // refill it.
    while (bio *b = bio_list_pop(&lists[i]))
      bio_list_add(b->bi_pool == bs ? &punt : &nopunt, b);
    lists[i] = nopunt;
  }
  bio_list_merge(&bs->rescue_list, &punt);
  queue_work(bs->rescue_workqueue, &bs->rescue_work);
}

void bio_chain_endio(bio *b);

// One step of a chain: the parent takes the first error, the child goes.
bio *__bio_chain_endio(bio *b) {
  bio *parent = static_cast<bio *>(b->bi_private);
  // Only the first error sticks: a later child, failed or not, leaves it unchanged. The status is
  // read before bio_put, which may free the child.
  if (!parent->bi_status)
    parent->bi_status = b->bi_status;
  bio_put(b);
  return parent;
}

// bio_endio recognises this function by its address and does the same step in its own loop, so
// this body runs only when something calls bi_end_io directly.
void bio_chain_endio(bio *b) { bio_endio(__bio_chain_endio(b)); }

// Whether this completion is the last one a chained bio waits for.
bool bio_remaining_done(bio *b) {
  // Without BIO_CHAIN the count is not used and the first completion is the last. With it,
  // __bi_remaining starts at 1 and bio_chain adds 1 per child: two children make 3, so the bio's
  // own completion and both children's must arrive, in any order.
  if (!bio_flagged(b, BIO_CHAIN))
    return true;
  BUG_ON(atomic_read(&b->__bi_remaining) <= 0);
  if (atomic_dec_and_test(&b->__bi_remaining)) {
    // The count is now 0; clearing the flag lets a later bio_endio on this bio pass at once
    // instead of hitting the BUG_ON.
    bio_clear_flag(b, BIO_CHAIN);
    return true;
  }
  return false;
}

struct submit_bio_ret {
  completion event;
  int error;
};

void submit_bio_wait_endio(bio *b) {
  auto *ret = static_cast<submit_bio_ret *>(b->bi_private);
  // The error is stored before complete, since ret lives on the waiter's stack and may be gone
  // once the waiter wakes.
  ret->error = blk_status_to_errno(b->bi_status);
  complete(&ret->event);
}

}  // namespace

bio_set *fs_bio_set;

unsigned int bvec_nr_vecs(unsigned short idx) { return static_cast<unsigned int>(bvec_slabs[--idx].nr_vecs); }

void bvec_free(mempool_t *pool, bio_vec *bv, unsigned int idx) {
  if (!idx)
    return;
  idx--;
  BUG_ON(idx >= BVEC_POOL_NR);
  // The largest size always comes from the mempool, also when bvec_alloc fell back to it for a
  // smaller request, so the index alone says where the array returns to.
  if (idx == BVEC_POOL_MAX)
    mempool_free(bv, pool);
  else
    kmem_cache_free(bvec_slabs[idx].slab, bv);
}

// Rounds nr up to a size class and stores the class plus one in *idx: nr = 20 picks index 3 (64
// segments) and returns 4. nr must exceed BIO_INLINE_VECS, because the classes up to that size
// have no cache. Zero, or more than BIO_MAX_PAGES, yields null.
bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool) {
  bio_vec *bvl;
  switch (nr) {
    case 1: *idx = 0; break;
    case 2 ... 4: *idx = 1; break;
    case 5 ... 16: *idx = 2; break;
    case 17 ... 64: *idx = 3; break;
    case 65 ... 128: *idx = 4; break;
    case 129 ... BIO_MAX_PAGES: *idx = 5; break;
    default: return nullptr;
  }
  if (*idx == BVEC_POOL_MAX) {
  fallback:
    bvl = static_cast<bio_vec *>(mempool_alloc(pool, gfp_mask));
  } else {
    // The size cache without sleeping first; the pool's reserve is the
    // fall-back only for callers that may wait for it.
    const gfp_t gfp = (gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
    bvl = static_cast<bio_vec *>(kmem_cache_alloc(bvec_slabs[*idx].slab, gfp));
    // Pool arrays have the largest size and so serve any accepted nr. *idx is changed to match, so
    // that bvec_free returns the array to the pool.
    if (unlikely(!bvl && (gfp_mask & __GFP_DIRECT_RECLAIM))) {
      *idx = BVEC_POOL_MAX;
      goto fallback;
    }
  }
  (*idx)++;
  return bvl;
}

void bio_init(bio *b, bio_vec *table, unsigned short max_vecs) {
  memset(b, 0, sizeof(*b));
  atomic_set(&b->__bi_remaining, 1);
  atomic_set(&b->__bi_cnt, 1);
  b->bi_io_vec = table;
  b->bi_max_vecs = max_vecs;
}

void bio_reset(bio *b) {
  // The upper flag bits hold the segment array's pool index, which bio_free needs to return the
  // array, so they are saved before the memset and put back. Fields from bi_max_vecs on are kept.
  const u16 pool_bits = static_cast<u16>(b->bi_flags & ~((1u << BVEC_POOL_OFFSET) - 1));
  bio_uninit(b);
  memset(b, 0, offsetof(bio, bi_max_vecs));
  b->bi_flags = pool_bits;
  atomic_set(&b->__bi_remaining, 1);
}

// Without a set, one kmalloc holds the bio and all its segments. With one, the bio comes from the
// set's pool with front_pad bytes ahead of it and BIO_INLINE_VECS segments behind, and a longer
// segment array is fetched separately by bvec_alloc.
bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, bio_set *bs) {
  const gfp_t saved_gfp = gfp_mask;
  unsigned int front_pad, inline_vecs;
  bio_vec *bvl = nullptr;
  void *p;
  bio *b;

  if (!bs) {
    if (nr_iovecs > BIO_UIO_MAXIOV)
      return nullptr;
    p = kmalloc(sizeof(bio) + nr_iovecs * sizeof(bio_vec), gfp_mask);
    front_pad = 0;
    inline_vecs = nr_iovecs;
  } else {
    if (WARN_ON_ONCE(!bs->bvec_pool && nr_iovecs > 0))
      return nullptr;
    // Inside a make-request function this task may hold bios of this set
    // that only complete once submitted: allocate without sleeping first and
    // hand those bios to the rescuer before waiting on the reserve.
    if (current->bio_list &&
        (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])) &&
        bs->rescue_workqueue)
      gfp_mask &= ~__GFP_DIRECT_RECLAIM;
    p = mempool_alloc(bs->bio_pool, gfp_mask);
    // A mask that differs from saved_gfp means this attempt was not allowed to sleep. Restoring it
    // also records that the bios were handed over, so they are punted at most once per call.
    if (!p && gfp_mask != saved_gfp) {
      punt_bios_to_rescuer(bs);
      gfp_mask = saved_gfp;
      p = mempool_alloc(bs->bio_pool, gfp_mask);
    }
    front_pad = bs->front_pad;
    inline_vecs = BIO_INLINE_VECS;
  }
  if (unlikely(!p))
    return nullptr;

  b = reinterpret_cast<bio *>(static_cast<char *>(p) + front_pad);
  bio_init(b, nullptr, 0);

  if (nr_iovecs > inline_vecs) {
    unsigned long idx = 0;
    bvl = bvec_alloc(gfp_mask, static_cast<int>(nr_iovecs), &idx, bs->bvec_pool);
    if (!bvl && gfp_mask != saved_gfp) {
      punt_bios_to_rescuer(bs);
      gfp_mask = saved_gfp;
      bvl = bvec_alloc(gfp_mask, static_cast<int>(nr_iovecs), &idx, bs->bvec_pool);
    }
    // Reached only with a set: without one, inline_vecs equals nr_iovecs, so bs is not null here.
    // The pool gets back p, the start of the object, not b.
    if (unlikely(!bvl)) {
      mempool_free(p, bs->bio_pool);
      return nullptr;
    }
    b->bi_flags |= static_cast<u16>(idx << BVEC_POOL_OFFSET);
  } else if (nr_iovecs) {
    bvl = b->bi_inline_vecs;
  }
  b->bi_pool = bs;
  // The limit is the requested count, not the array's capacity: a request for 20 stays at 20 even
  // in an array of 64.
  b->bi_max_vecs = static_cast<u16>(nr_iovecs);
  b->bi_io_vec = bvl;
  return b;
}

void bio_put(bio *b) {
  if (!bio_flagged(b, BIO_REFFED)) {
    bio_free(b);
    return;
  }
  BUG_ON(!atomic_read(&b->__bi_cnt));
  if (atomic_dec_and_test(&b->__bi_cnt))
    bio_free(b);
}

void bio_endio(bio *b) {
again:
  if (!bio_remaining_done(b))
    return;
  // Chains are walked here rather than by recursion through the chain
  // completion, so a long chain does not grow the stack.
  if (b->bi_end_io == bio_chain_endio) {
    b = __bio_chain_endio(b);
    goto again;
  }
  if (b->bi_disk && bio_flagged(b, BIO_TRACE_COMPLETION))
    bio_clear_flag(b, BIO_TRACE_COMPLETION);
  if (b->bi_end_io)
    b->bi_end_io(b);
}

// The parent's own completion handler runs only after b has completed too. Both completion fields
// of b are taken by the chain and must be unused. Call this before b is submitted, or b could
// finish without the parent being told.
void bio_chain(bio *b, bio *parent) {
  BUG_ON(b->bi_private || b->bi_end_io);
  b->bi_private = parent;
  b->bi_end_io = bio_chain_endio;
  bio_set_flag(parent, BIO_CHAIN);
  atomic_inc(&parent->__bi_remaining);
}

// Counts from bi_iter, so parts already advanced over are left out. A write-same has one segment
// however large bi_size is.
unsigned int bio_segments(bio *b) {
  switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
      return 0;
    case REQ_OP_WRITE_SAME:
      return 1;
    default:
      break;
  }
  unsigned int segs = 0;
  bio_vec bv;
  bvec_iter iter;
  bio_for_each_segment(bv, b, iter) segs++;
  return segs;
}

void __bio_clone_fast(bio *dst, bio *src) {
  // dst must not own a segment array, since its pointer is replaced below and bio_free would hand
  // src's array back under dst's index. The array is shared from here on, so it must outlive dst.
  BUG_ON(dst->bi_pool && bio_pool_idx(dst));
  dst->bi_disk = src->bi_disk;
  dst->bi_partno = src->bi_partno;
  bio_set_flag(dst, BIO_CLONED);
  dst->bi_opf = src->bi_opf;
  dst->bi_write_hint = src->bi_write_hint;
  dst->bi_iter = src->bi_iter;
  dst->bi_io_vec = src->bi_io_vec;
}

bio *bio_clone_fast(bio *src, gfp_t gfp_mask, bio_set *bs) {
  bio *b = bio_alloc_bioset(gfp_mask, 0, bs);
  if (!b)
    return nullptr;
  __bio_clone_fast(b, src);
  return b;
}

// Unlike bio_clone_fast, this gives the clone its own segment array. The walk starts at src's
// current position, so the array begins with the first unfinished piece and the clone's iterator
// can start at index 0.
bio *bio_clone_bioset(bio *src, gfp_t gfp_mask, bio_set *bs) {
  bio *b = bio_alloc_bioset(gfp_mask, bio_segments(src), bs);
  if (!b)
    return nullptr;
  b->bi_disk = src->bi_disk;
  b->bi_opf = src->bi_opf;
  b->bi_write_hint = src->bi_write_hint;
  b->bi_iter.bi_sector = src->bi_iter.bi_sector;
  b->bi_iter.bi_size = src->bi_iter.bi_size;
  switch (bio_op(b)) {
    case REQ_OP_DISCARD:
    case REQ_OP_SECURE_ERASE:
    case REQ_OP_WRITE_ZEROES:
      break;
    case REQ_OP_WRITE_SAME:
      b->bi_io_vec[b->bi_vcnt++] = src->bi_io_vec[0];
      break;
    default: {
      bio_vec bv;
      bvec_iter iter;
      bio_for_each_segment(bv, src, iter) b->bi_io_vec[b->bi_vcnt++] = bv;
      break;
    }
  }
  return b;
}

// Returns the front part and leaves the rest in b: 6 sectors off a 16-sector bio give a split of
// 3072 bytes, and b moves on to its last 5120. Both use the same segment array, so it must outlast
// split.
bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs) {
  BUG_ON(sectors <= 0);
  BUG_ON(static_cast<unsigned int>(sectors) >= bio_sectors(b));
  bio *split = bio_clone_fast(b, gfp, bs);
  if (!split)
    return nullptr;
  split->bi_iter.bi_size = static_cast<unsigned int>(sectors) << 9;
  bio_advance(b, split->bi_iter.bi_size);
  b->bi_iter.bi_done = 0;
  if (bio_flagged(b, BIO_TRACE_COMPLETION))
    bio_set_flag(split, BIO_TRACE_COMPLETION);
  return split;
}

void bio_advance(bio *b, unsigned int bytes) { bio_advance_iter(b, &b->bi_iter, bytes); }

void bio_trim(bio *b, int offset, int size) {
  if (offset == 0 && static_cast<unsigned int>(size) << 9 == b->bi_iter.bi_size)
    return;
  // The cached segment count describes the old range. bio_advance also lowers bi_size, so the
  // final size is set after it.
  bio_clear_flag(b, BIO_SEG_VALID);
  bio_advance(b, static_cast<unsigned int>(offset) << 9);
  b->bi_iter.bi_size = static_cast<unsigned int>(size) << 9;
}

bool __bio_try_merge_page(bio *b, page *pg, unsigned int len, unsigned int off) {
  if (WARN_ON_ONCE(bio_flagged(b, BIO_CLONED)))
    return false;
  if (b->bi_vcnt > 0) {
    bio_vec *bv = &b->bi_io_vec[b->bi_vcnt - 1];
    if (pg == bv->bv_page && off == bv->bv_offset + bv->bv_len) {
      bv->bv_len += len;
      b->bi_iter.bi_size += len;
      return true;
    }
  }
  return false;
}

void __bio_add_page(bio *b, page *pg, unsigned int len, unsigned int off) {
  WARN_ON_ONCE(bio_flagged(b, BIO_CLONED));
  WARN_ON_ONCE(b->bi_vcnt >= b->bi_max_vecs);
  bio_vec *bv = &b->bi_io_vec[b->bi_vcnt];
  bv->bv_page = pg;
  bv->bv_offset = off;
  bv->bv_len = len;
  b->bi_iter.bi_size += len;
  b->bi_vcnt++;
}

int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset) {
  // Joining needs no free entry, so it is tried before the room check and a full bio can still
  // grow. The result is len or 0, never a part.
  if (!__bio_try_merge_page(b, pg, len, offset)) {
    if (b->bi_vcnt >= b->bi_max_vecs)
      return 0;
    __bio_add_page(b, pg, len, offset);
  }
  return static_cast<int>(len);
}

int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset) {
  int retried_segments = 0;
  bio_vec *bvec;

  if (unlikely(bio_flagged(b, BIO_CLONED)))
    return 0;
  if (((b->bi_iter.bi_size + len) >> 9) > queue_max_hw_sectors(q))
    return 0;
  if (b->bi_vcnt > 0) {
    bio_vec *prev = &b->bi_io_vec[b->bi_vcnt - 1];
    if (pg == prev->bv_page && offset == prev->bv_offset + prev->bv_len) {
      prev->bv_len += len;
      b->bi_iter.bi_size += len;
      return static_cast<int>(len);
    }
    // Without joining, a queue with a virtual boundary takes no segment
    // that would leave a gap.
    if (q->limits.virt_boundary_mask &&
        (offset || ((prev->bv_offset + prev->bv_len) & q->limits.virt_boundary_mask)))
      return 0;
  }
  if (b->bi_vcnt >= b->bi_max_vecs)
    return 0;

  bvec = &b->bi_io_vec[b->bi_vcnt];
  bvec->bv_page = pg;
  bvec->bv_len = len;
  bvec->bv_offset = offset;
  b->bi_vcnt++;
  // Counts the page as a physical segment of its own, which may be too many. Only if that exceeds
  // the queue's limit is an exact recount made, and only once: a second excess refuses the page.
  b->bi_phys_segments++;
  b->bi_iter.bi_size += len;

  while (b->bi_phys_segments > queue_max_segments(q)) {
    if (retried_segments)
      goto failed;
    retried_segments = 1;
    blk_recount_segments(q, b);
  }
  // This segment continues the previous one in memory, so the raised count may be too high;
  // bio_phys_segments then recounts.
  if (b->bi_vcnt > 1 && blk_bvec_phys_contig(bvec - 1, bvec))
    bio_clear_flag(b, BIO_SEG_VALID);
  return static_cast<int>(len);

failed:
  bvec->bv_page = nullptr;
  bvec->bv_len = 0;
  bvec->bv_offset = 0;
  // The entry must be out before the recount below, which sets bi_phys_segments back to the count
  // without it.
  b->bi_vcnt--;
  b->bi_iter.bi_size -= len;
  blk_recount_segments(q, b);
  return 0;
}

int bio_phys_segments(request_queue *q, bio *b) {
  if (unlikely(!bio_flagged(b, BIO_SEG_VALID)))
    blk_recount_segments(q, b);
  return static_cast<int>(b->bi_phys_segments);
}

// Returns 0 even when the iterator is not drained, so callers check what is left in it. An error
// comes back only when this call added nothing.
int bio_iov_iter_get_pages(bio *b, iov_iter *iter) {
  const unsigned short orig_vcnt = b->bi_vcnt;
  do {
    unsigned short nr_pages = static_cast<unsigned short>(b->bi_max_vecs - b->bi_vcnt);
    if (!nr_pages)
      break;
    bio_vec *bv = b->bi_io_vec + b->bi_vcnt;
    // The free tail of the array holds the page pointers first: a pointer
    // is smaller than a segment, so the last pointer read is never
    // overwritten before it is read when filling from the end.
    static_assert(sizeof(page *) <= sizeof(bio_vec));
    page **pages = reinterpret_cast<page **>(bv);
    size_t offset = 0;
    ssize_t size = iov_iter_get_pages(iter, pages, 0x7fffffff, nr_pages, &offset);
    if (unlikely(size <= 0)) {
      if (b->bi_vcnt != orig_vcnt)
        return 0;
      return size ? static_cast<int>(size) : -EFAULT;
    }
    // With 4 KiB pages, offset 512 and size 8192 touch 3 pages (12799 / 4096). The segments are
    // first set to whole pages, then trimmed: the first loses 512 bytes and keeps 3584, the last
    // loses 12288 - 512 - 8192 = 3584 and keeps 512, and 3584 + 4096 + 512 is 8192 again. With a
    // single page both trims hit the same segment.
    nr_pages = static_cast<unsigned short>((static_cast<size_t>(size) + offset + PAGE_SIZE - 1) / PAGE_SIZE);
    b->bi_iter.bi_size += static_cast<unsigned int>(size);
    b->bi_vcnt = static_cast<u16>(b->bi_vcnt + nr_pages);
    for (int idx = nr_pages - 1; idx >= 0; idx--) {
      page *pg = pages[idx];
      bv[idx].bv_page = pg;
      bv[idx].bv_len = PAGE_SIZE;
      bv[idx].bv_offset = 0;
    }
    bv[0].bv_offset += static_cast<unsigned int>(offset);
    bv[0].bv_len -= static_cast<unsigned int>(offset);
    bv[nr_pages - 1].bv_len -= static_cast<unsigned int>(nr_pages * PAGE_SIZE - offset - static_cast<size_t>(size));
    iov_iter_advance(iter, static_cast<size_t>(size));
  } while (iov_iter_count(iter) && b->bi_vcnt < b->bi_max_vecs);
  return 0;
}

void zero_fill_bio(bio *b) {
  bio_vec bv;
  bvec_iter iter;
  bio_for_each_segment(bv, b, iter) {
    char *data = static_cast<char *>(kmap_atomic(bv.bv_page));
    memset(data + bv.bv_offset, 0, bv.bv_len);
    // The zeros were written through a kernel mapping; where the data cache has aliases, other
    // mappings see them only after this flush.
    flush_dcache_page(bv.bv_page);
    kunmap_atomic(data);
  }
}

void bio_flush_dcache_pages(bio *b) {
  bio_vec bv;
  bvec_iter iter;
  bio_for_each_segment(bv, b, iter) flush_dcache_page(bv.bv_page);
}

// Sleeps until the bio completes, so it cannot be used in interrupt context. bi_private and
// bi_end_io are overwritten, and the bio's reference stays with the caller.
int submit_bio_wait(bio *b) {
  submit_bio_ret ret;
  init_completion(&ret.event);
  ret.error = 0;
  b->bi_private = &ret;
  b->bi_end_io = submit_bio_wait_endio;
  b->bi_opf |= REQ_SYNC;
  submit_bio(b);
  wait_for_completion_io(&ret.event);
  return ret.error;
}

// Also takes a half-built set from bioset_create, where kzalloc left the missing parts null. The
// rescuer stops first, as it may still handle the set's bios; the pools go next, since they give
// their objects back to the cache that bio_put_slab may destroy.
void bioset_free(bio_set *bs) {
  if (bs->rescue_workqueue)
    destroy_workqueue(bs->rescue_workqueue);
  if (bs->bio_pool)
    mempool_destroy(bs->bio_pool);
  if (bs->bvec_pool)
    mempool_destroy(bs->bvec_pool);
  bio_put_slab(bs);
  kfree(bs);
}

bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad, int flags) {
  const unsigned int back_pad = BIO_INLINE_VECS * sizeof(bio_vec);
  auto *bs = static_cast<bio_set *>(kzalloc(sizeof(bio_set), GFP_KERNEL));
  if (!bs)
    return nullptr;
  bs->front_pad = front_pad;
  bio_list_init(&bs->rescue_list);
  INIT_WORK(&bs->rescue_work, bio_alloc_rescue);

  bs->bio_slab = bio_find_or_create_slab(front_pad + back_pad);
  if (!bs->bio_slab) {
    // bioset_free is not used here, because bio_put_slab needs a cache to look up.
    kfree(bs);
    return nullptr;
  }
  bs->bio_pool = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab, bs->bio_slab);
  if (!bs->bio_pool)
    goto bad;
  if (flags & BIOSET_NEED_BVECS) {
    bs->bvec_pool = mempool_create(static_cast<int>(pool_size), mempool_alloc_slab, mempool_free_slab,
                                   bvec_slabs[BVEC_POOL_MAX].slab);
    if (!bs->bvec_pool)
      goto bad;
  }
  if (!(flags & BIOSET_NEED_RESCUER))
    return bs;
  // WQ_MEM_RECLAIM guarantees a thread even when memory is too short to start one, which is just
  // when the rescuer is needed.
  bs->rescue_workqueue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
  if (!bs->rescue_workqueue)
    goto bad;
  return bs;
bad:
  bioset_free(bs);
  return nullptr;
}

namespace {
void biovec_init_slabs() {
  for (unsigned int i = 0; i < BVEC_POOL_NR; i++) {
    biovec_slab *bvs = &bvec_slabs[i];
    if (bvs->nr_vecs <= BIO_INLINE_VECS) {
      bvs->slab = nullptr;
      continue;
    }
    bvs->slab = kmem_cache_create(bvs->name, static_cast<size_t>(bvs->nr_vecs) * sizeof(bio_vec), 0,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  }
}
}  // namespace

int init_bio() {
  // Must not be 0, because the registry grows by doubling it.
  bio_slab_max = 2;
  bio_slab_nr = 0;
  bio_slabs = static_cast<bio_slab *>(kcalloc(bio_slab_max, sizeof(bio_slab), GFP_KERNEL));
  if (!bio_slabs)
    panic("bio: can't allocate bios\n");
  // Must come before bioset_create, which builds its reserve of segment arrays on the largest of
  // these caches.
  biovec_init_slabs();
  fs_bio_set = bioset_create(BIO_POOL_SIZE, 0, BIOSET_NEED_BVECS);
  if (!fs_bio_set)
    panic("bio: can't allocate bios\n");
  return 0;
}
blk_subsys_initcall(init_bio, "410");

}  // namespace zavik
