// Page segments of block I/O (bio_vec) and the cursor that walks an array of
// them (bvec_iter) by byte ranges.
#pragma once

#include <zavik/bug.h>
#include <zavik/compiler.h>
#include <zavik/kernel.h>
#include <zavik/types.h>

namespace zavik {

struct page;

struct bio_vec {
  page *bv_page;
  unsigned int bv_len;
  unsigned int bv_offset;  // within the page
};

struct bvec_iter {
  u64 bi_sector;              // device address in 512-byte sectors
  unsigned int bi_size;       // bytes left
  unsigned int bi_idx;        // current segment
  unsigned int bi_done;       // bytes passed since the cursor was set up
  unsigned int bi_bvec_done;  // bytes done in the current segment
};

inline const bio_vec *__bvec_iter_bvec(const bio_vec *bvec, const bvec_iter &iter) { return &bvec[iter.bi_idx]; }

// The current range: the rest of the current segment, at most bi_size.
inline page *bvec_iter_page(const bio_vec *bvec, const bvec_iter &iter) { return __bvec_iter_bvec(bvec, iter)->bv_page; }
inline unsigned int bvec_iter_len(const bio_vec *bvec, const bvec_iter &iter) {
  return min(iter.bi_size, __bvec_iter_bvec(bvec, iter)->bv_len - iter.bi_bvec_done);
}
inline unsigned int bvec_iter_offset(const bio_vec *bvec, const bvec_iter &iter) {
  return __bvec_iter_bvec(bvec, iter)->bv_offset + iter.bi_bvec_done;
}
inline bio_vec bvec_iter_bvec(const bio_vec *bvec, const bvec_iter &iter) {
  return {bvec_iter_page(bvec, iter), bvec_iter_len(bvec, iter), bvec_iter_offset(bvec, iter)};
}

// Moves the cursor bytes on; going past its end warns once (reported as
// include/zavik/bvec line 76), empties the cursor and returns false.
inline bool bvec_iter_advance(const bio_vec *bv, bvec_iter *iter, unsigned int bytes) {
  if (WARN_ONCE_AT("include/zavik/bvec", 76, bytes > iter->bi_size,
                   "Attempted to advance past end of bvec iter\n")) {
    iter->bi_size = 0;
    return false;
  }
  while (bytes) {
    unsigned int len = min(bytes, bvec_iter_len(bv, *iter));
    bytes -= len;
    iter->bi_size -= len;
    iter->bi_bvec_done += len;
    iter->bi_done += len;
    if (iter->bi_bvec_done == __bvec_iter_bvec(bv, *iter)->bv_len) {
      iter->bi_bvec_done = 0;
      iter->bi_idx++;
    }
  }
  return true;
}

}  // namespace zavik
