// Bios: allocation from bio sets, segment arrays, completion and chaining,
// clones and splits, adding pages, and bio lists.
#pragma once

#include <zavik/blk_types.h>
#include <zavik/bug.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/mempool.h>
#include <zavik/workqueue.h>

namespace zavik {

struct iov_iter;
struct page;
struct request_queue;
struct kmem_cache;

inline constexpr int BIO_INLINE_VECS = 4;
inline constexpr int BIO_MAX_PAGES = 256;
inline constexpr int BIO_POOL_SIZE = 2;
inline constexpr int BIO_UIO_MAXIOV = 1024;

// Creation flags of bioset_create.
inline constexpr int BIOSET_NEED_BVECS = 1 << 0;
inline constexpr int BIOSET_NEED_RESCUER = 1 << 1;

// A singly linked list of bios through bi_next, appended at the tail.
struct bio_list {
  bio *head;
  bio *tail;
};

inline void bio_list_init(bio_list *bl) { bl->head = bl->tail = nullptr; }
inline bool bio_list_empty(const bio_list *bl) { return !bl->head; }
inline void bio_list_add(bio_list *bl, bio *b) {
  b->bi_next = nullptr;
  if (bl->tail)
    bl->tail->bi_next = b;
  else
    bl->head = b;
  bl->tail = b;
}
inline void bio_list_merge(bio_list *bl, bio_list *bl2) {
  if (!bl2->head)
    return;
  if (bl->tail)
    bl->tail->bi_next = bl2->head;
  else
    bl->head = bl2->head;
  bl->tail = bl2->tail;
}
inline bio *bio_list_pop(bio_list *bl) {
  bio *b = bl->head;
  if (b) {
    bl->head = b->bi_next;
    if (!bl->head)
      bl->tail = nullptr;
    b->bi_next = nullptr;
  }
  return b;
}

struct bio_set {
  kmem_cache *bio_slab;       // front_pad + record + 4 inline segments
  unsigned int front_pad;     // owner's bytes in front of each bio
  mempool_t *bio_pool;
  mempool_t *bvec_pool;       // 256-segment arrays, or NULL
  bio_list rescue_list;       // bios waiting for the rescuer
  work_struct rescue_work;
  workqueue_struct *rescue_workqueue;
};

extern bio_set *fs_bio_set;

inline bool bio_flagged(const bio *b, unsigned int bit) { return b->bi_flags & (1u << bit); }
inline void bio_set_flag(bio *b, unsigned int bit) { b->bi_flags |= static_cast<u16>(1u << bit); }
inline void bio_clear_flag(bio *b, unsigned int bit) { b->bi_flags &= static_cast<u16>(~(1u << bit)); }
inline unsigned int bio_pool_idx(const bio *b) { return b->bi_flags >> BVEC_POOL_OFFSET; }

inline unsigned int bio_sectors(const bio *b) { return b->bi_iter.bi_size >> 9; }
inline u64 bio_end_sector(const bio *b) { return b->bi_iter.bi_sector + bio_sectors(b); }
inline int bio_data_dir(const bio *b) { return op_is_write(bio_op(b)) ? 1 : 0; }
// Discard, secure erase and write zeroes name a sector range and carry no
// segments; write same repeats its one segment.
inline bool bio_no_advance_iter(const bio *b) {
  u32 op = bio_op(b);
  return op == REQ_OP_DISCARD || op == REQ_OP_SECURE_ERASE || op == REQ_OP_WRITE_SAME ||
         op == REQ_OP_WRITE_ZEROES;
}
inline bool bio_has_data(const bio *b) {
  u32 op = bio_op(b);
  return b && b->bi_iter.bi_size && op != REQ_OP_DISCARD && op != REQ_OP_SECURE_ERASE &&
         op != REQ_OP_WRITE_ZEROES;
}
inline bool bio_is_passthrough(const bio *b) { return bio_op(b) >= REQ_OP_SCSI_IN && bio_op(b) <= REQ_OP_DRV_OUT; }

// The current segment through an iterator.
inline bio_vec bio_iter_iovec(const bio *b, const bvec_iter &it) { return bvec_iter_bvec(b->bi_io_vec, it); }
inline void bio_advance_iter(bio *b, bvec_iter *it, unsigned int bytes) {
  it->bi_sector += bytes >> 9;
  if (bio_no_advance_iter(b)) {
    it->bi_size -= bytes;
    it->bi_done += bytes;
  } else {
    bvec_iter_advance(b->bi_io_vec, it, bytes);
  }
}

#define bio_for_each_segment(bvl, b, it)                                  \
  for ((it) = (b)->bi_iter; (it).bi_size && (((bvl) = ::zavik::bio_iter_iovec((b), (it))), 1); \
       ::zavik::bio_advance_iter((b), &(it), (bvl).bv_len))

// Segments as the iterator presents them: 0 for the range operations, 1
// for write same.
unsigned int bio_segments(bio *b);

// A reference beyond the first: sets BIO_REFFED.
inline void bio_get(bio *b) {
  b->bi_flags |= static_cast<u16>(1u << BIO_REFFED);
  atomic_inc(&b->__bi_cnt);
}

void bio_init(bio *b, bio_vec *table, unsigned short max_vecs);
// Nothing is attached to a bio here that would need releasing before reuse.
inline void bio_uninit(bio *) {}
void bio_reset(bio *b);
// A bio with room for nr segments from the set, or from the general
// allocator when bs is NULL (at most 1024 segments); NULL on failure. With a
// blocking mask a set allocation waits for its reserve instead of failing.
[[nodiscard]] bio *bio_alloc_bioset(gfp_t gfp_mask, unsigned int nr_iovecs, bio_set *bs);
inline bio *bio_alloc(gfp_t gfp_mask, unsigned int nr_iovecs) { return bio_alloc_bioset(gfp_mask, nr_iovecs, fs_bio_set); }
inline bio *bio_kmalloc(gfp_t gfp_mask, unsigned int nr_iovecs) { return bio_alloc_bioset(gfp_mask, nr_iovecs, nullptr); }
void bio_put(bio *b);
void bio_endio(bio *b);
inline void bio_io_error(bio *b) {
  b->bi_status = BLK_STS_IOERR;
  bio_endio(b);
}
void bio_chain(bio *b, bio *parent);
void __bio_clone_fast(bio *dst, bio *src);
[[nodiscard]] bio *bio_clone_fast(bio *src, gfp_t gfp_mask, bio_set *bs);
[[nodiscard]] bio *bio_clone_bioset(bio *src, gfp_t gfp_mask, bio_set *bs);
// The front `sectors` of the bio as a new bio; the bio itself then starts
// after them. NULL when no clone could be allocated.
[[nodiscard]] bio *bio_split(bio *b, int sectors, gfp_t gfp, bio_set *bs);
void bio_advance(bio *b, unsigned int bytes);
void bio_trim(bio *b, int offset, int size);
bool __bio_try_merge_page(bio *b, page *pg, unsigned int len, unsigned int off);
void __bio_add_page(bio *b, page *pg, unsigned int len, unsigned int off);
// Extends the last segment or appends one: len, or 0 when the bio is full.
int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_phys_segments(request_queue *q, bio *b);
[[nodiscard]] int bio_iov_iter_get_pages(bio *b, iov_iter *iter);
void zero_fill_bio(bio *b);
void bio_flush_dcache_pages(bio *b);
// Submits the bio and sleeps until it completes: 0 or a negative error number.
[[nodiscard]] int submit_bio_wait(bio *b);

[[nodiscard]] bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_free(bio_set *bs);

// Segment arrays by pool index (internal to the block layer).
bio_vec *bvec_alloc(gfp_t gfp_mask, int nr, unsigned long *idx, mempool_t *pool);
void bvec_free(mempool_t *pool, bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);

// Kernel buffers for pass-through requests, mapped in place or copied
// (bio_copy_kern copies reads back at completion); error pointers.
[[nodiscard]] bio *bio_map_kern(request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
[[nodiscard]] bio *bio_copy_kern(request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
// A new page for every segment, or -ENOMEM with none kept.
[[nodiscard]] int bio_alloc_pages(bio *b, gfp_t gfp_mask);
void bio_free_pages(bio *b);
// Copies data between two bio chains, as far as the shorter reaches.
void bio_copy_data(bio *dst, bio *src);
// Dirties the pages of a direct read; the check form runs at completion,
// perhaps in interrupt context, and hands clean pages to a work item.
void bio_set_pages_dirty(bio *b);
void bio_check_pages_dirty(bio *b);

int init_bio();

}  // namespace zavik
