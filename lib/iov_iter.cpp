// The I/O vector iterator (see uio.h). Every operation walks the segments
// from the iterator's position with one step function per kind: user
// segments get checked user copies that may come out short, kernel and page
// segments plain copies. Pipe iterators fill the pipe's ring of buffers.
#include <zavik/bug.h>
#include <zavik/checksum.h>
#include <zavik/errno.h>
#include <zavik/highmem.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

// The processor's checksum-and-copy routines: they add the checksum of the
// bytes copied to sum and return it; the user forms store -EFAULT through
// err_ptr on a fault (the callers check the user range first).

namespace {

// Misuse reports name the sites as this file's reports always have.
void iov_warn(int line) { warn_slowpath_null("lib/iov_iter", line); }

// ---- Primitives -------------------------------------------------------------

// The bytes NOT copied; a range outside user memory faults entirely.
size_t copyout(void __user *to, const void *from, size_t n) {
  if (access_ok(to, n))
    n = raw_copy_to_user(to, from, n);
  return n;
}

size_t copyin(void *to, const void __user *from, size_t n) {
  if (access_ok(from, n))
    n = raw_copy_from_user(to, from, n);
  return n;
}

void memcpy_from_page(void *to, page *p, size_t offset, size_t len) {
  char *from = static_cast<char *>(kmap_atomic(p));
  memcpy(to, from + offset, len);
  kunmap_atomic(from);
}

void memcpy_to_page(page *p, size_t offset, const void *from, size_t len) {
  char *to = static_cast<char *>(kmap_atomic(p));
  memcpy(to + offset, from, len);
  kunmap_atomic(to);
}

void memzero_page(page *p, size_t offset, size_t len) {
  char *addr = static_cast<char *>(kmap_atomic(p));
  memset(addr + offset, 0, len);
  kunmap_atomic(addr);
}

// The bytes of a compound page (its tail pages point back at the head).
size_t page_span(page *head) {
  unsigned long n = 1;
  unsigned long link = reinterpret_cast<unsigned long>(head) | 1;
  while (page_to_pfn(head) + n < max_mapnr && head[n].compound_head == link)
    n++;
  return n << PAGE_SHIFT;
}

// offset + n must lie within the page (the whole compound page for one).
bool page_copy_sane(page *p, size_t offset, size_t n) {
  page *head = compound_head(p);
  size_t v = n + offset + static_cast<size_t>(static_cast<char *>(page_address(p)) -
                                              static_cast<char *>(page_address(head)));
  if (likely(n <= v && v <= page_span(head)))
    return true;
  iov_warn(708);
  return false;
}

// ---- Segment walks ----------------------------------------------------------

// Walks iovec or kvec segments from *segp at *skipp over n bytes, calling
// step(base, len, left) for each non-empty chunk, where left counts the bytes
// still to walk including the chunk; step returns the bytes it could not do,
// which ends the walk. Afterwards *segp and *skipp are the position reached
// (a segment done to its end is left behind). Returns the bytes done.
template <typename Seg, typename Step>
size_t walk_vec(const Seg **segp, size_t *skipp, unsigned long nr_segs, size_t n, Step step) {
  const Seg *p = *segp;
  const Seg *end = p + nr_segs;
  size_t skip = *skipp;
  size_t wanted = n;
  size_t left = 0;
  if (p == end)
    return 0;
  size_t len = min(n, p->iov_len - skip);
  if (likely(len)) {
    left = step(static_cast<char *>(p->iov_base) + skip, len, n);
    len -= left;
    skip += len;
    n -= len;
  }
  while (!left && n && p + 1 < end) {
    p++;
    len = min(n, p->iov_len);
    if (unlikely(!len))
      continue;
    left = step(static_cast<char *>(p->iov_base), len, n);
    len -= left;
    skip = len;
    n -= len;
  }
  // A segment done to its end is left behind.
  if (skip == p->iov_len) {
    p++;
    skip = 0;
  }
  *segp = p;
  *skipp = skip;
  return wanted - n;
}

// The same for page segments, which never come out short:
// step(page, offset, len, left).
template <typename Step>
size_t walk_bvec(const bio_vec **segp, size_t *skipp, unsigned long nr_segs, size_t n, Step step) {
  const bio_vec *bvec = *segp;
  bvec_iter bi = {0, static_cast<unsigned int>(n), 0, 0, static_cast<unsigned int>(*skipp)};
  while (bi.bi_size && bi.bi_idx < nr_segs) {
    unsigned int len = bvec_iter_len(bvec, bi);
    if (unlikely(!len)) {
      // An empty segment is skipped.
      bi.bi_idx++;
      bi.bi_bvec_done = 0;
      continue;
    }
    step(bvec_iter_page(bvec, bi), bvec_iter_offset(bvec, bi), len, bi.bi_size);
    bvec_iter_advance(bvec, &bi, len);
  }
  *segp = __bvec_iter_bvec(bvec, bi);
  *skipp = bi.bi_bvec_done;
  return n - bi.bi_size;
}

// Walks the segments of a non-pipe iterator over at most bytes (clamped to
// count) with the step of its kind: user(base, len, left) and
// kernel(base, len, left) return the bytes not done, pages(page, offset,
// len, left) always does all. With advance the iterator moves past what
// was done. Returns the bytes done.
template <typename UserStep, typename KernelStep, typename PageStep>
size_t iterate(iov_iter *i, size_t bytes, bool advance, UserStep user, KernelStep kernel, PageStep pages) {
  if (bytes > i->count)
    bytes = i->count;
  if (!bytes)
    return 0;
  size_t skip = i->iov_offset;
  size_t done;
  if (i->type & ITER_BVEC) {
    const bio_vec *p = i->bvec;
    done = walk_bvec(&p, &skip, i->nr_segs, bytes, pages);
    if (advance) {
      i->nr_segs -= static_cast<unsigned long>(p - i->bvec);
      i->bvec = p;
    }
  } else if (i->type & ITER_KVEC) {
    const kvec *p = i->kvec;
    done = walk_vec(&p, &skip, i->nr_segs, bytes, [&](char *base, size_t len, size_t left) -> size_t {
      return kernel(static_cast<void *>(base), len, left);
    });
    if (advance) {
      i->nr_segs -= static_cast<unsigned long>(p - i->kvec);
      i->kvec = p;
    }
  } else {
    const iovec *p = i->iov;
    done = walk_vec(&p, &skip, i->nr_segs, bytes, [&](char *base, size_t len, size_t left) -> size_t {
      return user(static_cast<void __user *>(base), len, left);
    });
    if (advance) {
      i->nr_segs -= static_cast<unsigned long>(p - i->iov);
      i->iov = p;
    }
  }
  if (advance) {
    i->count -= done;
    i->iov_offset = skip;
  }
  return done;
}

// ---- Pipes ------------------------------------------------------------------

int next_idx(int idx, const pipe_info *pipe) { return (idx + 1) & static_cast<int>(pipe->buffers - 1); }

// A buffer of the pipe's own making, which may be filled further.
bool allocated(const pipe_buffer *buf) { return buf->ops == &default_pipe_buf_ops; }

// The iterator's position must be the end of the pipe's data.
bool sanity(const iov_iter *i) {
  pipe_info *pipe = i->pipe;
  int idx = i->idx;
  int next = static_cast<int>(pipe->curbuf + pipe->nrbufs);
  int mask = static_cast<int>(pipe->buffers - 1);
  bool good;
  if (i->iov_offset) {
    // Within the last buffer, at the end of its data.
    good = pipe->nrbufs && idx == ((next - 1) & mask) &&
           pipe->bufs[idx].offset + pipe->bufs[idx].len == i->iov_offset;
  } else {
    // Right after the last buffer.
    good = idx == (next & mask);
  }
  if (good)
    return true;
  printk(KERN_ERR "idx = %d, offset = %zd\n", i->idx, static_cast<ssize_t>(i->iov_offset));
  printk(KERN_ERR "curbuf = %d, nrbufs = %d, buffers = %d\n", pipe->curbuf, pipe->nrbufs, pipe->buffers);
  for (unsigned int b = 0; b < pipe->buffers; b++)
    printk(KERN_ERR "[%p %p %d %d]\n", static_cast<const void *>(pipe->bufs[b].ops),
           static_cast<void *>(pipe->bufs[b].page), pipe->bufs[b].offset, pipe->bufs[b].len);
  iov_warn(350);
  return false;
}

// Where new data goes: on in the current buffer when it is the pipe's own
// and not full, else at the start of the next slot.
void data_start(const iov_iter *i, int *idxp, size_t *offp) {
  size_t off = i->iov_offset;
  int idx = i->idx;
  if (off && (!allocated(&i->pipe->bufs[idx]) || off == PAGE_SIZE)) {
    idx = next_idx(idx, i->pipe);
    off = 0;
  }
  *idxp = idx;
  *offp = off;
}

// Makes room for up to size bytes (at most count): tops up the current
// buffer, then puts new pages into free slots. Returns the bytes it made
// room for, with the first slot and offset to write at.
size_t push_pipe(iov_iter *i, size_t size, int *idxp, size_t *offp) {
  pipe_info *pipe = i->pipe;
  if (unlikely(size > i->count))
    size = i->count;
  if (unlikely(!size))
    return 0;

  ssize_t left = static_cast<ssize_t>(size);
  int idx;
  size_t off;
  data_start(i, &idx, &off);
  *idxp = idx;
  *offp = off;
  if (off) {
    left -= static_cast<ssize_t>(PAGE_SIZE - off);
    if (left <= 0) {
      pipe->bufs[idx].len += static_cast<unsigned int>(size);
      return size;
    }
    pipe->bufs[idx].len = PAGE_SIZE;
    idx = next_idx(idx, pipe);
  }
  while (idx != static_cast<int>(pipe->curbuf) || !pipe->nrbufs) {
    page *p = alloc_page(GFP_USER);
    if (!p)
      break;
    pipe->nrbufs++;
    pipe->bufs[idx].ops = &default_pipe_buf_ops;
    pipe->bufs[idx].page = p;
    pipe->bufs[idx].offset = 0;
    if (left <= static_cast<ssize_t>(PAGE_SIZE)) {
      pipe->bufs[idx].len = static_cast<unsigned int>(left);
      return size;
    }
    pipe->bufs[idx].len = PAGE_SIZE;
    left -= static_cast<ssize_t>(PAGE_SIZE);
    idx = next_idx(idx, pipe);
  }
  return size - static_cast<size_t>(left);
}

// Fills the room push_pipe made, chunk by chunk: fill(page, offset, len).
template <typename Fill>
size_t fill_pipe(iov_iter *i, size_t bytes, Fill fill) {
  if (!sanity(i))
    return 0;
  int idx;
  size_t off;
  size_t n = push_pipe(i, bytes, &idx, &off);
  if (unlikely(!n))
    return 0;
  bytes = n;
  for (; n; idx = next_idx(idx, i->pipe), off = 0) {
    size_t chunk = min<size_t>(n, PAGE_SIZE - off);
    fill(i->pipe->bufs[idx].page, off, chunk);
    i->idx = idx;
    i->iov_offset = off + chunk;
    n -= chunk;
  }
  i->count -= bytes;
  return bytes;
}

// Releases every buffer after the iterator's position and cuts a partly
// consumed current buffer to it.
void pipe_truncate(iov_iter *i) {
  pipe_info *pipe = i->pipe;
  if (!pipe->nrbufs)
    return;
  size_t off = i->iov_offset;
  int idx = i->idx;
  unsigned int nrbufs = static_cast<unsigned int>(idx - static_cast<int>(pipe->curbuf)) & (pipe->buffers - 1);
  if (off) {
    pipe->bufs[idx].len = static_cast<unsigned int>(off - pipe->bufs[idx].offset);
    idx = next_idx(idx, pipe);
    nrbufs++;
  }
  while (pipe->nrbufs > nrbufs) {
    pipe_buf_release(pipe, &pipe->bufs[idx]);
    idx = next_idx(idx, pipe);
    pipe->nrbufs--;
  }
}

void pipe_advance(iov_iter *i, size_t size) {
  pipe_info *pipe = i->pipe;
  if (unlikely(i->count < size))
    size = i->count;
  if (size) {
    size_t off = i->iov_offset, left = size;
    int idx = i->idx;
    // Count from the start of the current buffer.
    if (off)
      left += off - pipe->bufs[idx].offset;
    pipe_buffer *buf;
    for (;;) {
      buf = &pipe->bufs[idx];
      if (left <= buf->len)
        break;
      left -= buf->len;
      idx = next_idx(idx, pipe);
    }
    i->idx = idx;
    i->iov_offset = buf->offset + left;
  }
  i->count -= size;
  pipe_truncate(i);
}

// Hands the page itself to the pipe: no copy.
size_t copy_page_to_iter_pipe(page *p, size_t offset, size_t bytes, iov_iter *i) {
  pipe_info *pipe = i->pipe;
  if (unlikely(bytes > i->count))
    bytes = i->count;
  if (unlikely(!bytes))
    return 0;
  if (!sanity(i))
    return 0;

  size_t off = i->iov_offset;
  int idx = i->idx;
  pipe_buffer *buf = &pipe->bufs[idx];
  if (off) {
    if (offset == off && buf->page == p) {
      // The data continues the current buffer's.
      buf->len += static_cast<unsigned int>(bytes);
      i->iov_offset += bytes;
      i->count -= bytes;
      return bytes;
    }
    idx = next_idx(idx, pipe);
    buf = &pipe->bufs[idx];
  }
  if (idx == static_cast<int>(pipe->curbuf) && pipe->nrbufs)
    return 0;  // full
  pipe->nrbufs++;
  buf->ops = &page_cache_pipe_buf_ops;
  get_page(p);
  buf->page = p;
  buf->offset = static_cast<unsigned int>(offset);
  buf->len = static_cast<unsigned int>(bytes);
  i->iov_offset = offset + bytes;
  i->idx = idx;
  i->count -= bytes;
  return bytes;
}

// Buffers from the first one to write into up to the last free slot.
int pipe_space_pages(const iov_iter *i, int idx) {
  return static_cast<int>((static_cast<unsigned int>(static_cast<int>(i->pipe->curbuf) - idx - 1) &
                           (i->pipe->buffers - 1)) +
                          1);
}

ssize_t __pipe_get_pages(iov_iter *i, size_t maxsize, page **pages, size_t *start) {
  pipe_info *pipe = i->pipe;
  int idx;
  ssize_t n = static_cast<ssize_t>(push_pipe(i, maxsize, &idx, start));
  if (!n)
    return -EFAULT;
  maxsize = static_cast<size_t>(n);
  n += static_cast<ssize_t>(*start);
  while (n > 0) {
    get_page(*pages++ = pipe->bufs[idx].page);
    idx = next_idx(idx, pipe);
    n -= static_cast<ssize_t>(PAGE_SIZE);
  }
  return static_cast<ssize_t>(maxsize);
}

ssize_t pipe_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages, size_t *start) {
  if (!maxsize)
    return 0;
  if (!sanity(i))
    return -EFAULT;
  int idx;
  data_start(i, &idx, start);
  size_t npages = min(static_cast<size_t>(pipe_space_pages(i, idx)), static_cast<size_t>(maxpages));
  size_t capacity = npages * PAGE_SIZE - *start;
  return __pipe_get_pages(i, min(maxsize, capacity), pages, start);
}

// More than 2^30 pointers would not fit the 32-bit address space.
page **get_pages_array(size_t n) {
  if (n > (1u << 30))
    return nullptr;
  return static_cast<page **>(kvmalloc_node(n * sizeof(page *), GFP_KERNEL, -1));
}

}  // namespace

// ---- Initialisers -------------------------------------------------------------

void iov_iter_init(iov_iter *i, int direction, const iovec *iov, unsigned long nr_segs, size_t count) {
  // With the kernel's address limit the "user" segments are kernel memory.
  if (uaccess_kernel()) {
    i->type = direction | ITER_KVEC;
    i->kvec = reinterpret_cast<const kvec *>(iov);
  } else {
    i->type = direction;
    i->iov = iov;
  }
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_kvec(iov_iter *i, int type, const kvec *kv, unsigned long nr_segs, size_t count) {
  BUG_ON(!(type & ITER_KVEC));
  i->type = type;
  i->kvec = kv;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_bvec(iov_iter *i, int type, const bio_vec *bvec, unsigned long nr_segs, size_t count) {
  BUG_ON(!(type & ITER_BVEC));
  i->type = type;
  i->bvec = bvec;
  i->nr_segs = nr_segs;
  i->iov_offset = 0;
  i->count = count;
}

void iov_iter_pipe(iov_iter *i, int type, pipe_info *pipe, size_t count) {
  BUG_ON(type != (ITER_PIPE | READ));
  if (pipe->nrbufs == pipe->buffers)
    iov_warn(977);
  i->type = type;
  i->pipe = pipe;
  i->idx = static_cast<int>((pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1));
  i->iov_offset = 0;
  i->count = count;
  i->start_idx = i->idx;
}

int import_iovec(int type, const iovec __user *uvector, unsigned int nr_segs, unsigned int fast_segs, iovec **iov,
                 iov_iter *i) {
  iovec *p;
  ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
  if (n < 0) {
    if (p != *iov)
      kfree(p);
    *iov = nullptr;
    return static_cast<int>(n);
  }
  iov_iter_init(i, type, p, nr_segs, static_cast<size_t>(n));
  *iov = p == *iov ? nullptr : p;
  return 0;
}

int import_single_range(int type, void __user *buf, size_t len, iovec *iov, iov_iter *i) {
  if (len > MAX_RW_COUNT)
    len = MAX_RW_COUNT;
  if (unlikely(!access_ok(buf, len)))
    return -EFAULT;
  iov->iov_base = buf;
  iov->iov_len = len;
  iov_iter_init(i, type, iov, 1, len);
  return 0;
}

const void *dup_iter(iov_iter *new_iter, iov_iter *old, gfp_t flags) {
  *new_iter = *old;
  if (unlikely(new_iter->type & ITER_PIPE)) {
    iov_warn(1368);
    return nullptr;
  }
  if (new_iter->type & ITER_BVEC)
    return new_iter->bvec =
               static_cast<const bio_vec *>(kmemdup(new_iter->bvec, new_iter->nr_segs * sizeof(bio_vec), flags));
  // iovec and kvec have the same layout.
  return new_iter->iov =
             static_cast<const iovec *>(kmemdup(new_iter->iov, new_iter->nr_segs * sizeof(iovec), flags));
}

// ---- Cursor -------------------------------------------------------------------

void iov_iter_advance(iov_iter *i, size_t size) {
  if (unlikely(i->type & ITER_PIPE)) {
    pipe_advance(i, size);
    return;
  }
  if (!size && i->count && !(i->type & ITER_BVEC)) {
    // Empty segments at the cursor count as consumed to their end, also by
    // an advance of nothing: a caller that goes segment by segment (the
    // readv/writev loop) moves on instead of meeting the same one forever.
    auto leave_empty = [i](auto *&seg) {
      while (i->nr_segs > 1 && seg->iov_len == i->iov_offset) {
        seg++;
        i->nr_segs--;
        i->iov_offset = 0;
      }
    };
    if (i->type & ITER_KVEC)
      leave_empty(i->kvec);
    else
      leave_empty(i->iov);
    return;
  }
  auto none = [](auto...) -> size_t { return 0; };
  iterate(i, size, true, none, none, [](page *, unsigned int, unsigned int, size_t) {});
}

void iov_iter_revert(iov_iter *i, size_t unroll) {
  if (!unroll)
    return;
  if (unlikely(unroll > MAX_RW_COUNT)) {
    iov_warn(870);
    return;
  }
  i->count += unroll;
  if (unlikely(i->type & ITER_PIPE)) {
    pipe_info *pipe = i->pipe;
    int idx = i->idx;
    size_t off = i->iov_offset;
    for (;;) {
      size_t n = off - pipe->bufs[idx].offset;
      if (unroll < n) {
        off -= unroll;
        break;
      }
      unroll -= n;
      // Never before the slot the iterator started at.
      if (!unroll && idx == i->start_idx) {
        off = 0;
        break;
      }
      if (!idx--)
        idx = static_cast<int>(pipe->buffers - 1);
      off = pipe->bufs[idx].offset + pipe->bufs[idx].len;
    }
    i->iov_offset = off;
    i->idx = idx;
    pipe_truncate(i);
    return;
  }
  if (unroll <= i->iov_offset) {
    i->iov_offset -= unroll;
    return;
  }
  unroll -= i->iov_offset;
  if (i->type & ITER_BVEC) {
    const bio_vec *bvec = i->bvec;
    for (;;) {
      size_t n = (--bvec)->bv_len;
      i->nr_segs++;
      if (unroll <= n) {
        i->bvec = bvec;
        i->iov_offset = n - unroll;
        return;
      }
      unroll -= n;
    }
  }
  // iovec and kvec alike.
  const iovec *iov = i->iov;
  for (;;) {
    size_t n = (--iov)->iov_len;
    i->nr_segs++;
    if (unroll <= n) {
      i->iov = iov;
      i->iov_offset = n - unroll;
      return;
    }
    unroll -= n;
  }
}

// ---- Copies -------------------------------------------------------------------

namespace {

// The general copy: pipes and the segment walk.
noinline size_t copy_to_iter_walk(const void *addr, size_t bytes, iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE)) {
    const char *from = static_cast<const char *>(addr);
    return fill_pipe(i, bytes, [&](page *p, size_t off, size_t len) {
      memcpy_to_page(p, off, from, len);
      from += len;
    });
  }
  const char *from = static_cast<const char *>(addr);
  return iterate(
      i, bytes, true,
      [&](void __user *base, size_t len, size_t) {
        size_t left = copyout(base, from, len);
        from += len;
        return left;
      },
      [&](void *base, size_t len, size_t) -> size_t {
        memcpy(base, from, len);
        from += len;
        return 0;
      },
      [&](page *p, unsigned int off, unsigned int len, size_t) {
        memcpy_to_page(p, off, from, len);
        from += len;
      });
}

}  // namespace

size_t _copy_to_iter(const void *addr, size_t bytes, iov_iter *i) {
  const size_t done = copy_to_iter_in_segment(addr, bytes, i);
  if (done != COPY_NOT_IN_SEGMENT)
    return done;
  return copy_to_iter_walk(addr, bytes, i);
}

namespace {

// The copy out of an iterator: advancing, or walking only (all or nothing).
size_t copy_from_iter_walk(void *addr, size_t bytes, iov_iter *i, bool advance, bool check_object, bool *faulted) {
  char *to = static_cast<char *>(addr);
  return iterate(
      i, bytes, advance,
      [&](void __user *base, size_t len, size_t) {
        if (check_object)
          __check_object_size(to, len, false);
        size_t left = copyin(to, base, len);
        if (left)
          *faulted = true;
        to += len;
        return left;
      },
      [&](void *base, size_t len, size_t) -> size_t {
        memcpy(to, base, len);
        to += len;
        return 0;
      },
      [&](page *p, unsigned int off, unsigned int len, size_t) {
        memcpy_from_page(to, p, off, len);
        to += len;
      });
}

size_t copy_from_iter_common(void *addr, size_t bytes, iov_iter *i, bool check_object, int warn_line) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(warn_line);
    return 0;
  }
  bool faulted = false;
  return copy_from_iter_walk(addr, bytes, i, true, check_object, &faulted);
}

bool copy_from_iter_full_common(void *addr, size_t bytes, iov_iter *i, bool check_object, int warn_line) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(warn_line);
    return false;
  }
  if (unlikely(i->count < bytes))
    return false;
  bool faulted = false;
  copy_from_iter_walk(addr, bytes, i, false, check_object, &faulted);
  if (faulted)
    return false;
  iov_iter_advance(i, bytes);
  return true;
}

}  // namespace

size_t _copy_from_iter(void *addr, size_t bytes, iov_iter *i) { return copy_from_iter_common(addr, bytes, i, false, 580); }

size_t _copy_from_iter_nocache(void *addr, size_t bytes, iov_iter *i) {
  return copy_from_iter_common(addr, bytes, i, true, 627);
}

bool _copy_from_iter_full(void *addr, size_t bytes, iov_iter *i) {
  return copy_from_iter_full_common(addr, bytes, i, false, 600);
}

bool _copy_from_iter_full_nocache(void *addr, size_t bytes, iov_iter *i) {
  return copy_from_iter_full_common(addr, bytes, i, true, 668);
}

size_t copy_page_to_iter(struct page *pg, size_t offset, size_t bytes, iov_iter *i) {
  if (unlikely(!page_copy_sane(pg, offset, bytes)))
    return 0;
  if (unlikely(i->type & ITER_PIPE))
    return copy_page_to_iter_pipe(pg, offset, bytes, i);
  if (i->type & (ITER_BVEC | ITER_KVEC)) {
    char *kaddr = static_cast<char *>(kmap_atomic(pg));
    size_t done = _copy_to_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return done;
  }
  // User copies may sleep to service faults: no atomic mapping.
  char *kaddr = static_cast<char *>(kmap(pg));
  size_t done = _copy_to_iter(kaddr + offset, bytes, i);
  kunmap(pg);
  return done;
}

size_t copy_page_from_iter(struct page *pg, size_t offset, size_t bytes, iov_iter *i) {
  if (unlikely(!page_copy_sane(pg, offset, bytes)))
    return 0;
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(735);
    return 0;
  }
  if (i->type & (ITER_BVEC | ITER_KVEC)) {
    char *kaddr = static_cast<char *>(kmap_atomic(pg));
    size_t done = _copy_from_iter(kaddr + offset, bytes, i);
    kunmap_atomic(kaddr);
    return done;
  }
  char *kaddr = static_cast<char *>(kmap(pg));
  size_t done = _copy_from_iter(kaddr + offset, bytes, i);
  kunmap(pg);
  return done;
}

size_t iov_iter_copy_from_user_atomic(struct page *pg, iov_iter *i, unsigned long offset, size_t bytes) {
  if (unlikely(!page_copy_sane(pg, offset, bytes)))
    return 0;
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(796);
    return 0;
  }
  // Page faults stay disabled while the page is mapped: a fault ends the
  // copy instead of being serviced.
  char *kaddr = static_cast<char *>(kmap_atomic(pg));
  bool faulted = false;
  size_t done = copy_from_iter_walk(kaddr + offset, bytes, i, false, false, &faulted);
  kunmap_atomic(kaddr);
  return done;
}

size_t iov_iter_zero(size_t bytes, iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE))
    return fill_pipe(i, bytes, [](page *p, size_t off, size_t len) { memzero_page(p, off, len); });
  return iterate(
      i, bytes, true, [](void __user *base, size_t len, size_t) -> size_t { return clear_user(base, len); },
      [](void *base, size_t len, size_t) -> size_t {
        memset(base, 0, len);
        return 0;
      },
      [](page *p, unsigned int off, unsigned int len, size_t) { memzero_page(p, off, len); });
}

// ---- Pinning and measuring ----------------------------------------------------

ssize_t iov_iter_get_pages(iov_iter *i, page **pages, size_t maxsize, unsigned int maxpages, size_t *start) {
  if (maxsize > i->count)
    maxsize = i->count;
  if (unlikely(i->type & ITER_PIPE))
    return pipe_get_pages(i, pages, maxsize, maxpages, start);

  // The first non-empty segment decides; the walk stops after it.
  ssize_t result = 0;
  bool found = false;
  iterate(
      i, maxsize, false,
      [&](void __user *base, size_t chunk, size_t) -> size_t {
        if (found)
          return chunk;
        found = true;
        unsigned long addr = reinterpret_cast<unsigned long>(base);
        *start = addr & (PAGE_SIZE - 1);
        size_t len = chunk + *start;
        if (len > maxpages * PAGE_SIZE)
          len = maxpages * PAGE_SIZE;
        addr &= PAGE_MASK;
        int n = static_cast<int>(DIV_ROUND_UP(len, PAGE_SIZE));
        int res = get_user_pages_fast(addr, n, (i->type & WRITE) != WRITE, pages);
        if (unlikely(res < 0))
          result = res;
        else
          result = static_cast<ssize_t>((res == n ? len : static_cast<size_t>(res) * PAGE_SIZE) - *start);
        return chunk;  // the first segment decides: stop
      },
      [&](void *, size_t len, size_t) -> size_t {
        if (!found) {
          found = true;
          result = -EFAULT;
        }
        return len;
      },
      [&](page *p, unsigned int off, unsigned int len, size_t) {
        if (found)
          return;
        found = true;
        *start = off;
        get_page(*pages = p);
        result = len;
      });
  return result;
}

namespace {

ssize_t pipe_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start) {
  if (!maxsize)
    return 0;
  if (!sanity(i))
    return -EFAULT;
  int idx;
  data_start(i, &idx, start);
  size_t npages = static_cast<size_t>(pipe_space_pages(i, idx));
  size_t n = npages * PAGE_SIZE - *start;
  if (maxsize > n)
    maxsize = n;
  else
    npages = DIV_ROUND_UP(maxsize + *start, PAGE_SIZE);
  page **p = get_pages_array(npages);
  if (!p)
    return -ENOMEM;
  ssize_t got = __pipe_get_pages(i, maxsize, p, start);
  if (got > 0)
    *pages = p;
  else
    kvfree(p);
  return got;
}

}  // namespace

ssize_t iov_iter_get_pages_alloc(iov_iter *i, page ***pages, size_t maxsize, size_t *start) {
  if (maxsize > i->count)
    maxsize = i->count;
  if (unlikely(i->type & ITER_PIPE))
    return pipe_get_pages_alloc(i, pages, maxsize, start);

  ssize_t result = 0;
  bool found = false;
  iterate(
      i, maxsize, false,
      [&](void __user *base, size_t chunk, size_t) -> size_t {
        if (found)
          return chunk;
        found = true;
        unsigned long addr = reinterpret_cast<unsigned long>(base);
        *start = addr & (PAGE_SIZE - 1);
        size_t len = chunk + *start;
        addr &= PAGE_MASK;
        size_t n = DIV_ROUND_UP(len, PAGE_SIZE);
        page **p = get_pages_array(n);
        if (!p) {
          result = -ENOMEM;
          return chunk;
        }
        int res = get_user_pages_fast(addr, static_cast<int>(n), (i->type & WRITE) != WRITE, p);
        if (unlikely(res < 0)) {
          kvfree(p);
          result = res;
          return chunk;
        }
        *pages = p;
        result = static_cast<ssize_t>((static_cast<size_t>(res) == n ? len : static_cast<size_t>(res) * PAGE_SIZE) -
                                      *start);
        return chunk;
      },
      [&](void *, size_t len, size_t) -> size_t {
        if (!found) {
          found = true;
          result = -EFAULT;
        }
        return len;
      },
      [&](page *pg, unsigned int off, unsigned int len, size_t) {
        if (found)
          return;
        found = true;
        *start = off;
        page **p = get_pages_array(1);
        if (!p) {
          result = -ENOMEM;
          return;
        }
        get_page(*p = pg);
        *pages = p;
        result = len;
      });
  return result;
}

int iov_iter_npages(const iov_iter *i, int maxpages) {
  size_t size = i->count;
  if (!size)
    return 0;
  if (unlikely(i->type & ITER_PIPE)) {
    if (!sanity(i))
      return 0;
    int idx;
    size_t off;
    data_start(i, &idx, &off);
    int npages = pipe_space_pages(i, idx);
    return npages >= maxpages ? maxpages : npages;
  }
  int npages = 0;
  auto span = [&](void *base, size_t len, size_t) -> size_t {
    unsigned long p = reinterpret_cast<unsigned long>(base);
    npages += static_cast<int>(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
    if (npages >= maxpages) {
      npages = maxpages;
      return len;  // enough: stop the walk
    }
    return 0;
  };
  iterate(
      const_cast<iov_iter *>(i), size, false,
      [&](void __user *base, size_t len, size_t left) { return span(static_cast<void *>(base), len, left); }, span,
      [&](page *, unsigned int, unsigned int, size_t) {
        if (npages < maxpages)
          npages++;
      });
  return npages;
}

unsigned long iov_iter_alignment(const iov_iter *i) {
  size_t size = i->count;
  if (unlikely(i->type & ITER_PIPE)) {
    if (size && i->iov_offset && allocated(&i->pipe->bufs[i->idx]))
      return size | i->iov_offset;
    return size;
  }
  unsigned long res = 0;
  iterate(
      const_cast<iov_iter *>(i), size, false,
      [&](void __user *base, size_t len, size_t) -> size_t {
        res |= reinterpret_cast<unsigned long>(base) | len;
        return 0;
      },
      [&](void *base, size_t len, size_t) -> size_t {
        res |= reinterpret_cast<unsigned long>(base) | len;
        return 0;
      },
      [&](page *, unsigned int off, unsigned int len, size_t) { res |= off | len; });
  return res;
}

unsigned long iov_iter_gap_alignment(const iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(1012);
    return ~0ul;
  }
  unsigned long res = 0;
  // Each segment's start but the first, and what is left whenever a segment
  // does not cover all of it.
  auto gap = [&](unsigned long start, size_t len, size_t left) {
    res |= (!res ? 0 : start) | (left != len ? left : 0);
  };
  iterate(
      const_cast<iov_iter *>(i), i->count, false,
      [&](void __user *base, size_t len, size_t left) -> size_t {
        gap(reinterpret_cast<unsigned long>(base), len, left);
        return 0;
      },
      [&](void *base, size_t len, size_t left) -> size_t {
        gap(reinterpret_cast<unsigned long>(base), len, left);
        return 0;
      },
      [&](page *, unsigned int off, unsigned int len, size_t left) { gap(off, len, left); });
  return res;
}

size_t iov_iter_single_seg_count(const iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE))
    return i->count;
  if (i->nr_segs == 1)
    return i->count;
  if (i->type & ITER_BVEC)
    return min(i->count, static_cast<size_t>(i->bvec->bv_len) - i->iov_offset);
  return min(i->count, i->iov->iov_len - i->iov_offset);
}

namespace {

// Reads the first byte of the range and every byte a page further on, then
// the last byte when its page was not reached, so the pages get faulted in.
int fault_in_pages_readable(const char __user *uaddr, size_t size) {
  if (!size)
    return 0;
  uintptr_t a = reinterpret_cast<uintptr_t>(uaddr);
  uintptr_t end = a + size - 1;
  if (unlikely(end < a))
    return -EFAULT;  // wraps around the address space
  char c;
  for (;;) {
    if (copyin(&c, reinterpret_cast<const char __user *>(a), 1))
      return -EFAULT;
    if (end - a < PAGE_SIZE)
      break;
    a += PAGE_SIZE;
  }
  if ((a & PAGE_MASK) != (end & PAGE_MASK) && copyin(&c, reinterpret_cast<const char __user *>(end), 1))
    return -EFAULT;
  return 0;
}

}  // namespace

int iov_iter_fault_in_readable(iov_iter *i, size_t bytes) {
  if (i->type & (ITER_BVEC | ITER_KVEC | ITER_PIPE))
    return 0;
  int err = 0;
  iterate(
      i, bytes, false,
      [&](void __user *base, size_t len, size_t) -> size_t {
        err = fault_in_pages_readable(static_cast<const char __user *>(base), len);
        return err ? len : 0;
      },
      [](void *, size_t, size_t) -> size_t { return 0; }, [](page *, unsigned int, unsigned int, size_t) {});
  return err;
}

// ---- Copies with a checksum -------------------------------------------------

bool csum_copy_from_user(const void __user *from, void *to, size_t len, u32 *block) {
  int err = 0;
  if (!access_ok(from, len))
    return false;
  *block = __csum_partial_copy_from_user(from, to, static_cast<int>(len), 0, &err);
  return !err;
}

namespace {

// Adds a chunk's partial checksum to the running one with end-around carry;
// a chunk that starts at an odd offset of the whole has its bytes in the
// other halves of the 16-bit words, so its sum is rotated by 8 bits first.
u32 add_block_sum(u32 sum, u32 block, size_t offset) {
  if (offset & 1)
    block = (block >> 8) | (block << 24);
  sum += block;
  return sum + (sum < block);
}

// A user chunk with a checksum: false when it faulted (it then counts as
// not copied at all).
bool csum_copy_to_user(const void *from, void __user *to, size_t len, u32 *block) {
  int err = 0;
  if (!access_ok(to, len))
    return false;
  *block = __csum_partial_copy_to_user(from, to, static_cast<int>(len), 0, &err);
  return !err;
}

size_t csum_from_iter_walk(void *addr, size_t bytes, u32 *csum, iov_iter *i, bool advance, bool *faulted) {
  char *to = static_cast<char *>(addr);
  u32 sum = *csum;
  size_t off = 0;
  size_t done = iterate(
      i, bytes, advance,
      [&](void __user *base, size_t len, size_t) -> size_t {
        u32 block;
        if (!csum_copy_from_user(base, to + off, len, &block)) {
          *faulted = true;
          return len;
        }
        sum = add_block_sum(sum, block, off);
        off += len;
        return 0;
      },
      [&](void *base, size_t len, size_t) -> size_t {
        sum = add_block_sum(sum, csum_partial_copy_nocheck(base, to + off, static_cast<int>(len), 0), off);
        off += len;
        return 0;
      },
      [&](page *p, unsigned int poff, unsigned int len, size_t) {
        char *kaddr = static_cast<char *>(kmap_atomic(p));
        sum = add_block_sum(sum, csum_partial_copy_nocheck(kaddr + poff, to + off, static_cast<int>(len), 0), off);
        kunmap_atomic(kaddr);
        off += len;
      });
  *csum = sum;
  return done;
}

}  // namespace

namespace {

// The general checksum copy: every kind of segment, across segments.
noinline size_t csum_and_copy_to_iter_walk(const void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  const char *from = static_cast<const char *>(addr);
  u32 sum = *csum;
  size_t off = 0;
  size_t done = iterate(
      i, bytes, true,
      [&](void __user *base, size_t len, size_t) -> size_t {
        u32 block;
        if (!csum_copy_to_user(from + off, base, len, &block))
          return len;
        sum = add_block_sum(sum, block, off);
        off += len;
        return 0;
      },
      [&](void *base, size_t len, size_t) -> size_t {
        sum = add_block_sum(sum, csum_partial_copy_nocheck(from + off, base, static_cast<int>(len), 0), off);
        off += len;
        return 0;
      },
      [&](page *p, unsigned int poff, unsigned int len, size_t) {
        char *kaddr = static_cast<char *>(kmap_atomic(p));
        sum = add_block_sum(sum, csum_partial_copy_nocheck(from + off, kaddr + poff, static_cast<int>(len), 0), off);
        kunmap_atomic(kaddr);
        off += len;
      });
  *csum = sum;
  return done;
}

}  // namespace

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(1287);
    return 0;
  }
  // A copy that ends inside the current segment of a user or kernel vector
  // (a datagram read into one buffer) is summed and accounted without the
  // segment walk; it starts the sum at offset 0, so the block adds as it is.
  if (likely(!(i->type & ITER_BVEC)) && bytes && bytes <= i->count) {
    const size_t skip = i->iov_offset;
    u32 block;
    bool fast = false;
    if (i->type & ITER_KVEC) {
      if (bytes < i->kvec->iov_len - skip) {
        block = csum_partial_copy_nocheck(addr, static_cast<char *>(i->kvec->iov_base) + skip, static_cast<int>(bytes), 0);
        fast = true;
      }
    } else if (bytes < i->iov->iov_len - skip) {
      if (!csum_copy_to_user(addr, static_cast<char __user *>(i->iov->iov_base) + skip, bytes, &block))
        return 0;
      fast = true;
    }
    if (fast) {
      *csum = add_block_sum(*csum, block, 0);
      i->iov_offset = skip + bytes;
      i->count -= bytes;
      return bytes;
    }
  }
  return csum_and_copy_to_iter_walk(addr, bytes, csum, i);
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(1200);
    return 0;
  }
  bool faulted = false;
  return csum_from_iter_walk(addr, bytes, csum, i, true, &faulted);
}

namespace {

// The walk for bytes that span segments: one pass that advances as it
// copies; a fault puts the iterator back where it was. A non-pipe
// iterator's position is these four words (the segment pointer shared by
// every kind), kept apart so no block copy is made on the way in.
noinline bool csum_from_iter_full_walk(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  const iovec *seg = i->iov;
  unsigned long nr_segs = i->nr_segs;
  size_t offset = i->iov_offset;
  size_t count = i->count;
  bool faulted = false;
  u32 sum = *csum;
  csum_from_iter_walk(addr, bytes, &sum, i, true, &faulted);
  if (unlikely(faulted)) {
    i->iov = seg;
    i->nr_segs = nr_segs;
    i->iov_offset = offset;
    i->count = count;
    return false;
  }
  *csum = sum;
  return true;
}

}  // namespace

bool __csum_and_copy_from_iter_full(void *addr, size_t bytes, u32 *csum, iov_iter *i) {
  if (unlikely(i->type & ITER_PIPE)) {
    iov_warn(1242);
    return false;
  }
  if (unlikely(i->count < bytes))
    return false;
  return csum_from_iter_full_walk(addr, bytes, csum, i);
}

}  // namespace zavik
