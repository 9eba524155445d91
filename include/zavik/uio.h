// The I/O vector iterator: the cursor every read and write path moves data
// through, whatever the caller's memory is: user segments (iovec), kernel
// segments (kvec), page segments (bio_vec) or a pipe being filled. Each
// operation picks the copy primitive of the kind and advances the cursor by
// what was really done. A fault on user memory is not an error here: the
// copy comes out short, and the caller turns that into -EFAULT or a
// partial result.
#pragma once

#include <zavik/bvec.h>
#include <zavik/checksum.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>
#include <zavik/uaccess.h>

namespace zavik {

struct page;
struct pipe_info;

// A user segment; the layout user space passes in readv/writev.
struct iovec {
  void __user *iov_base;
  size_t iov_len;
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(iovec) == 8);
#endif

// A kernel segment, with the same shape.
struct kvec {
  void *iov_base;
  size_t iov_len;
};

// Kinds; the direction is bit 0.
inline constexpr int ITER_IOVEC = 0;
inline constexpr int ITER_KVEC = 2;
inline constexpr int ITER_BVEC = 4;
inline constexpr int ITER_PIPE = 8;
// READ: data is copied into the iterator's memory; WRITE: taken from it.
inline constexpr int READ = 0;
inline constexpr int WRITE = 1;

inline constexpr unsigned int UIO_FASTIOV = 8;
inline constexpr unsigned int UIO_MAXIOV = 1024;
// The most one read or write moves: the largest positive 32-bit value
// rounded down to a page.
inline constexpr size_t MAX_RW_COUNT = 0x7ffff000;

struct iov_iter {
  int type;
  // Bytes consumed in the current segment; for a pipe, the end of the data
  // in the current buffer (0: the next data starts a new buffer).
  size_t iov_offset;
  size_t count;  // bytes left in the whole iterator
  union {
    const iovec *iov;
    const struct kvec *kvec;
    const bio_vec *bvec;
    pipe_info *pipe;
  };
  union {
    unsigned long nr_segs;  // segments left, the current one included
    struct {
      int idx;        // the current pipe buffer slot
      int start_idx;  // where the iterator started
    };
  };
};

inline int iov_iter_rw(const iov_iter *i) { return i->type & (READ | WRITE); }
inline size_t iov_iter_count(const iov_iter *i) { return i->count; }
inline bool iter_is_iovec(const iov_iter *i) { return !(i->type & (ITER_KVEC | ITER_BVEC | ITER_PIPE)); }

// ---- Initialisers -----------------------------------------------------------

// User segments; with the kernel's address limit they are taken as kvecs.
void iov_iter_init(iov_iter *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count);
// Kernel or page segments; type must carry the kind (a fatal check).
void iov_iter_kvec(iov_iter *i, int type, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_bvec(iov_iter *i, int type, const bio_vec *bvec, unsigned long nr_segs, size_t count);
// A pipe to fill; type must be ITER_PIPE | READ (a fatal check).
void iov_iter_pipe(iov_iter *i, int type, pipe_info *pipe, size_t count);

// Copies and checks the user's vector (in *iov when it has room for
// nr_segs, else in an allocated array) and sets up i. On success *iov is
// the array the caller must kfree (NULL when *iov's own array was used);
// on failure *iov is NULL and the error is returned.
[[nodiscard]] int import_iovec(int type, const iovec __user *uvector, unsigned int nr_segs, unsigned int fast_segs,
                               iovec **iov, iov_iter *i);
// One user buffer, its length clamped to MAX_RW_COUNT; -EFAULT when it is
// not accessible user memory.
[[nodiscard]] int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i);
// Copies the iterator and duplicates its remaining segments (kmemdup);
// returns the new array to free, or NULL (also for pipes, with a warning).
const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags);

// ---- Cursor -----------------------------------------------------------------

void iov_iter_advance(iov_iter *i, size_t bytes);
// Moves back; more than MAX_RW_COUNT warns and does nothing.
void iov_iter_revert(iov_iter *i, size_t bytes);

// ---- Copies (each returns the bytes done and advances by them) -------------

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i);

// The cursor moved on by done bytes copied from skip within the current
// user or kernel segment of seg_len bytes: a segment done to its end is
// left behind, as the walk leaves it.
__always_inline void iov_iter_step_in_segment(iov_iter *i, size_t skip, size_t done, size_t seg_len) {
  i->count -= done;
  if (skip + done == seg_len) {
    if (i->type & ITER_KVEC)
      i->kvec++;
    else
      i->iov++;
    i->nr_segs--;
    i->iov_offset = 0;
  } else {
    i->iov_offset = skip + done;
  }
}

// A copy that fits in the current segment of a user or kernel vector (a read
// into one buffer), done and accounted without the segment walk: the bytes
// done (0 when a user range faults at once), or COPY_NOT_IN_SEGMENT for any
// other copy, which the walk of _copy_to_iter takes. A segment filled to its
// end is left behind, as the walk leaves it.
inline constexpr size_t COPY_NOT_IN_SEGMENT = ~static_cast<size_t>(0);
__always_inline size_t copy_to_iter_in_segment(const void *addr, size_t bytes, iov_iter *i) {
  if (!(i->type & (ITER_PIPE | ITER_BVEC)) && bytes && bytes <= i->count) {
    const size_t skip = i->iov_offset;
    size_t done, seg_len;
    if (i->type & ITER_KVEC) {
      seg_len = i->kvec->iov_len;
      if (bytes > seg_len - skip)
        return COPY_NOT_IN_SEGMENT;
      __builtin_memcpy(static_cast<char *>(i->kvec->iov_base) + skip, addr, bytes);
      done = bytes;
    } else {
      seg_len = i->iov->iov_len;
      if (bytes > seg_len - skip)
        return COPY_NOT_IN_SEGMENT;
      void __user *to = static_cast<char __user *>(i->iov->iov_base) + skip;
      done = access_ok(to, bytes) ? bytes - raw_copy_to_user(to, addr, bytes) : 0;
      if (unlikely(!done))
        return 0;
    }
    iov_iter_step_in_segment(i, skip, done, seg_len);
    return done;
  }
  return COPY_NOT_IN_SEGMENT;
}
size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i);
// All or nothing: false when fewer bytes are left or a user fault occurs
// (bytes before the fault may already be in addr); advances only on success.
bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i);
bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i);

inline size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i) { return _copy_to_iter(addr, bytes, i); }
inline size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i) { return _copy_from_iter(addr, bytes, i); }
inline bool copy_from_iter_full(void *addr, size_t bytes, iov_iter *i) {
  return _copy_from_iter_full(addr, bytes, i);
}

// Page copies; offset + bytes must lie within the (compound) page, else
// they warn and do nothing. Into a pipe the page itself is handed over.
size_t copy_page_to_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter(page *page, size_t offset, size_t bytes, iov_iter *i);
// Copies with page faults disabled, so a fault ends it at once; does not advance.
size_t iov_iter_copy_from_user_atomic(page *page, iov_iter *i, unsigned long offset, size_t bytes);
size_t iov_iter_zero(size_t bytes, iov_iter *i);

// Copies with an Internet checksum: *csum accumulates the checksum of what
// was copied. A user segment that faults counts as not copied.
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i);
// A user chunk copied with its checksum into *block: false when it faulted.
bool csum_copy_from_user(const void __user *from, void *to, size_t len, u32 *block);
// csum_and_copy_from_iter_full for any iterator and any span.
bool __csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i);
// All or nothing, as _copy_from_iter_full. Inline for the usual case, the
// bytes within the current user or kernel segment (a send of one buffer):
// one copy, then the position moves on as the walk would move it (a
// segment done to its end is left behind). A fault leaves it unmoved.
__always_inline bool csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (!(i->type & (ITER_BVEC | ITER_PIPE)) && likely(bytes && bytes <= i->count && i->nr_segs) &&
      bytes <= i->iov->iov_len - i->iov_offset) {
    const size_t skip = i->iov_offset;
    const char *base = static_cast<const char *>(i->iov->iov_base) + skip;
    u32 block;
    if (!(i->type & ITER_KVEC)) {
      if (!csum_copy_from_user(reinterpret_cast<const void __user *>(base), addr, bytes, &block))
        return false;
    } else {
      block = csum_partial_copy_nocheck(base, addr, static_cast<int>(bytes), 0);
    }
    u32 sum = *csum + block;
    *csum = sum + (sum < block);
    iov_iter_step_in_segment(i, skip, bytes, i->iov->iov_len);
    return true;
  }
  return __csum_and_copy_from_iter_full(addr, bytes, csum, i);
}

// ---- Pinning and measuring --------------------------------------------------

// Pins the pages under the first non-empty segment (at most maxsize bytes,
// maxpages pages); returns the bytes they cover from *start within the first
// page, or a negative error. Does not advance.
ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages, size_t *start);
// The same, allocating the page array (kvfree it).
ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start);
// Pages the remaining data touches, counting up to maxpages.
int iov_iter_npages(const iov_iter *i, int maxpages);
unsigned long iov_iter_alignment(const iov_iter *i);
unsigned long iov_iter_gap_alignment(const iov_iter *i);
size_t iov_iter_single_seg_count(const iov_iter *i);
// Faults in the pages of the next bytes of a user iterator; -EFAULT when a
// range wraps or cannot be read.
int iov_iter_fault_in_readable(iov_iter *i, size_t bytes);

// Copies the user's vector of nr_segs segments (at most UIO_MAXIOV) into
// fast_pointer when it holds fast_segs, else into an allocated array; for
// type >= 0 checks each segment's range. Returns the total length (at most
// MAX_RW_COUNT) or a negative error, and always stores the array in use.
ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, iovec *fast_pointer, iovec **ret_pointer);

}  // namespace zavik
