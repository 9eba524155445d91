// kfifo: element and record ring buffers, user copies and DMA descriptions.
// Data is written before in advances and read before out advances, so the
// single producer and single consumer never see a half-copied element.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kfifo.h>
#include <zavik/kernel.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

// in and out count elements and run freely through the 32-bit range; only their masked values are
// positions. The unsigned difference is the fill level even after in has wrapped: in = 2 and out =
// 0xfffffffe give 4 stored elements, so with mask 7 another 4 are free.
inline unsigned int unused(const kfifo *fifo) { return (fifo->mask + 1) - (fifo->in - fifo->out); }

// n must not be 0, for which __builtin_clz is undefined; __kfifo_init rejects sizes below 2 first.
// For n = 10 the clz is 28, so the result is 1 << 3 = 8.
inline unsigned int rounddown_pow_of_two(unsigned int n) { return 1u << (31 - __builtin_clz(n)); }

inline unsigned char *bytes(const kfifo *fifo) { return static_cast<unsigned char *>(fifo->data); }

// Stores len elements at position off but leaves in alone. The caller has already limited len to
// the free space; a larger len would overwrite unread data.
void copy_in(kfifo *fifo, const void *src, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  // From here on all three values are bytes. With mask 7 and esize 4, off 6 and len 3 become off
  // 24, size 32 and len 12.
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  // l is the part that fits before the buffer's end: in the example min(12, 32 - 24) = 8 bytes go
  // to the end and the other 4 to the start. Without a wrap the second memcpy has length 0.
  unsigned int l = min(len, size - off);
  memcpy(bytes(fifo) + off, src, l);
  memcpy(bytes(fifo), static_cast<const unsigned char *>(src) + l, len - l);
  barrier();  // the data is in place before the caller moves in
}

// The mirror of copy_in. The caller limits len to what is stored, and out stays where it is, which
// is what lets __kfifo_out_peek share this code.
void copy_out(kfifo *fifo, void *dst, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min(len, size - off);
  memcpy(dst, bytes(fifo) + off, l);
  memcpy(static_cast<unsigned char *>(dst) + l, bytes(fifo), len - l);
  barrier();  // the data is read before the caller moves out
}

// Returns the elements not copied (a partly copied element counts as not
// copied); the bytes copied in *copied.
unsigned long copy_from_user_at(kfifo *fifo, const void __user *from, unsigned int len, unsigned int off,
                                unsigned int *copied) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min(len, size - off);
  // copy_from_user returns the number of bytes it could not copy, so any nonzero value is a fault.
  unsigned long ret = copy_from_user(bytes(fifo) + off, from, l);
  if (unlikely(ret)) {
    // The second part was not tried, so its len - l bytes are missing too. With esize 4, len 12, l
    // 8 and 3 bytes left over, 3 + 4 = 7 bytes round up to 2 elements and *copied becomes 4, the
    // one element that arrived whole.
    ret = DIV_ROUND_UP(ret + len - l, esize);
  } else {
    ret = copy_from_user(bytes(fifo), static_cast<const char __user *>(from) + l, len - l);
    if (unlikely(ret))
      ret = DIV_ROUND_UP(ret, esize);
  }
  barrier();
  *copied = static_cast<unsigned int>(len - ret * esize);
  return ret;
}

// Counts exactly as copy_from_user_at does: the result is in elements, *copied in bytes.
unsigned long copy_to_user_at(kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
                              unsigned int *copied) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l = min(len, size - off);
  unsigned long ret = copy_to_user(to, bytes(fifo) + off, l);
  if (unlikely(ret)) {
    ret = DIV_ROUND_UP(ret + len - l, esize);
  } else {
    ret = copy_to_user(static_cast<char __user *>(to) + l, bytes(fifo), len - l);
    if (unlikely(ret))
      ret = DIV_ROUND_UP(ret, esize);
  }
  barrier();
  *copied = static_cast<unsigned int>(len - ret * esize);
  return ret;
}

// Describes len bytes at buf: one entry per run of physically adjacent
// pages, at most nents. Returns the entries used.
unsigned int setup_sgl_buf(scatterlist *sgl, unsigned char *buf, int nents, unsigned int len) {
  // setup_sgl relies on this for its second call, where len is 0 if the data does not wrap and
  // nents is 0 if the first part used every entry.
  if (nents <= 0 || !len)
    return 0;
  int n = 0;
  page *pg = virt_to_page(buf);
  unsigned int off = static_cast<unsigned int>(offset_in_page(buf));
  unsigned int l = 0;
  // l is measured from the start of page pg, so the current run holds l - off bytes. With
  // 4096-byte pages, off 1000 and len 5000, the first test is 5000 >= 3096 and steps to the next
  // page; the second is 5000 >= 7192 and ends the loop.
  while (len >= l + PAGE_SIZE - off) {
    l += PAGE_SIZE;
    buf += PAGE_SIZE;
    page *npage = virt_to_page(buf);
    // Pages that follow each other in virtual addresses need not do so physically, so the frame
    // numbers are compared. In the example a gap here closes an entry of 3096 bytes and leaves
    // 1904 for a new run starting at offset 0.
    if (page_to_pfn(npage) != page_to_pfn(pg) + l / PAGE_SIZE) {
      sg_set_page(sgl, pg, l - off, off);
      sgl = sg_next(sgl);
      // When the entries run out the description ends early, so it can cover fewer bytes than were
      // asked for.
      if (++n == nents || !sgl)
        return n;
      pg = npage;
      len -= l - off;
      l = off = 0;
    }
  }
  sg_set_page(sgl, pg, len, off);
  return n + 1;
}

// The run of len elements from position off: up to the buffer's end, then
// from its start.
unsigned int setup_sgl(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len, unsigned int off) {
  unsigned int size = fifo->mask + 1, esize = fifo->esize;
  off &= fifo->mask;
  if (esize != 1) {
    off *= esize;
    size *= esize;
    len *= esize;
  }
  unsigned int l1 = min(len, size - off);
  unsigned int n = setup_sgl_buf(sgl, bytes(fifo) + off, nents, l1);
  // The second part continues in the entry after the last one used and may use only what is left
  // of nents.
  n += setup_sgl_buf(sgl + n, bytes(fifo), nents - static_cast<int>(n), len - l1);
  return n;
}

// A record's length prefix, least significant byte first, wrapping.
unsigned int peek_n(const kfifo *fifo, size_t recsize) {
  unsigned int mask = fifo->mask;
  // The prefix is indexed in bytes with the same counters as the data, so the record functions
  // need a fifo whose esize is 1.
  unsigned int l = bytes(fifo)[fifo->out & mask];
  // Each byte is masked on its own because the prefix may straddle the end: with mask 7 and out 7
  // the low byte is at 7 and the high byte at 0. Bytes 0x2c and 0x01 read as 300.
  if (recsize > 1)
    l |= static_cast<unsigned int>(bytes(fifo)[(fifo->out + 1) & mask]) << 8;
  return l;
}

// Writes the prefix at in without moving in, so a reader does not see it yet. Bits of n beyond the
// prefix are dropped, which is why the callers check n against __kfifo_max_r first.
void poke_n(kfifo *fifo, unsigned int n, size_t recsize) {
  unsigned int mask = fifo->mask;
  bytes(fifo)[fifo->in & mask] = static_cast<unsigned char>(n);
  if (recsize > 1)
    bytes(fifo)[(fifo->in + 1) & mask] = static_cast<unsigned char>(n >> 8);
}

// Whether a record of len bytes fits behind its prefix (no wrap-around in
// the sum).
inline bool record_fits(const kfifo *fifo, unsigned long len, size_t recsize) {
  return static_cast<u64>(len) + recsize <= unused(fifo);
}

// *n receives the record's full length while the return value is what was copied; __kfifo_out_r
// needs the former to step over the whole record.
unsigned int out_copy_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize, unsigned int *n) {
  *n = peek_n(fifo, recsize);
  if (len > *n)
    len = *n;
  copy_out(fifo, buf, len, fifo->out + static_cast<unsigned int>(recsize));
  return len;
}

}  // namespace

// size is a number of elements. The fields are reset before the checks, so a failed call leaves
// data null and mask 0.
int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned int>(esize);
  fifo->data = nullptr;
  fifo->mask = 0;
  if (size < 2 || !esize)
    return -EINVAL;
  if (size > 0x80000000u)
    return -ENOMEM;  // no power of two of elements that large
  // Positions are found by masking, so the capacity must be a power of two. It is rounded up: for
  // 100, the clz of 99 is 25 and size becomes 1 << 7 = 128.
  if (size & (size - 1))
    size = 1u << (32 - __builtin_clz(size - 1));
  // The copy functions scale offsets and lengths to bytes in unsigned int, so the whole buffer
  // must be countable in 32 bits.
  if (static_cast<u64>(size) * esize > 0xffffffffu)
    return -ENOMEM;
  fifo->data = __kmalloc(size * esize, gfp_mask);
  if (!fifo->data)
    return -ENOMEM;
  fifo->mask = size - 1;
  return 0;
}

// Passes data to kfree wherever it came from, so a buffer given to __kfifo_init may end up here
// only if it was kmalloc'ed.
void __kfifo_free(kfifo *fifo) {
  kfree(fifo->data);
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = 0;
  fifo->data = nullptr;
  fifo->mask = 0;
}

// size is in bytes here, unlike in __kfifo_alloc, and the capacity is rounded down to stay inside
// the caller's buffer. 100 bytes of 4-byte elements make 25, then 16, and the last 36 bytes go
// unused.
int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize) {
  fifo->in = 0;
  fifo->out = 0;
  fifo->esize = static_cast<unsigned int>(esize);
  fifo->data = buffer;
  if (!esize) {
    fifo->mask = 0;
    return -EINVAL;
  }
  size /= static_cast<unsigned int>(esize);
  if (size < 2) {
    fifo->mask = 0;
    return -EINVAL;
  }
  size = rounddown_pow_of_two(size);
  fifo->mask = size - 1;
  return 0;
}

// Stores as many elements as fit and returns that number, 0 when full. in moves only after the
// copy, which is what makes the new elements visible to the reader.
unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len) {
  unsigned int l = unused(fifo);
  if (len > l)
    len = l;
  copy_in(fifo, buf, len, fifo->in);
  fifo->in += len;
  return len;
}

unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len) {
  unsigned int l = fifo->in - fifo->out;
  if (len > l)
    len = l;
  copy_out(fifo, buf, len, fifo->out);
  return len;
}

unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len) {
  len = __kfifo_out_peek(fifo, buf, len);
  fifo->out += len;
  return len;
}

// len and *copied are bytes, while the counters move in elements. A trailing part of an element is
// ignored: 10 bytes with esize 4 are taken as 2 elements.
int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied) {
  if (fifo->esize != 1)
    len /= fifo->esize;
  unsigned int l = unused(fifo);
  if (len > l)
    len = l;
  unsigned int n = static_cast<unsigned int>(len);
  unsigned long ret = copy_from_user_at(fifo, from, n, fifo->in, copied);
  int err = 0;
  if (unlikely(ret)) {
    // Elements that arrived whole before the fault are kept: in moves over them and *copied
    // reports them, although the call returns -EFAULT.
    n -= static_cast<unsigned int>(ret);
    err = -EFAULT;
  }
  fifo->in += n;
  return err;
}

int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied) {
  if (fifo->esize != 1)
    len /= fifo->esize;
  unsigned int l = fifo->in - fifo->out;
  if (len > l)
    len = l;
  unsigned int n = static_cast<unsigned int>(len);
  unsigned long ret = copy_to_user_at(fifo, to, n, fifo->out, copied);
  int err = 0;
  if (unlikely(ret)) {
    // As on the way in, elements delivered whole before the fault count as consumed and are not
    // offered again.
    n -= static_cast<unsigned int>(ret);
    err = -EFAULT;
  }
  fifo->out += n;
  return err;
}

// Only describes the free space. in stays put, so the reader sees nothing of the transfer until in
// is advanced after it.
unsigned int __kfifo_dma_in_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = unused(fifo);
  if (len > l)
    len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len) {
  unsigned int l = fifo->in - fifo->out;
  if (len > l)
    len = l;
  return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

// There is no test for an empty fifo, in which case the bytes at out are not a prefix; the caller
// checks first.
unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize) { return peek_n(fifo, recsize); }

// A record goes in whole or not at all, and 0 means that nothing was written. It takes len +
// recsize bytes of space.
unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize) {
  // A record longer than its prefix can state would break the framing of
  // every record after it.
  if (len > __kfifo_max_r(len, recsize) || !record_fits(fifo, len, recsize))
    return 0;
  poke_n(fifo, len, recsize);
  copy_in(fifo, buf, len, fifo->in + static_cast<unsigned int>(recsize));
  // Prefix and payload become visible in one step, so a reader never finds a prefix without its
  // data.
  fifo->in += len + static_cast<unsigned int>(recsize);
  return len;
}

unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out)
    return 0;
  unsigned int n;
  return out_copy_r(fifo, buf, len, recsize, &n);
}

// A record longer than buf is cut and its rest is lost, since out moves by the full length.
// Reading a 10-byte record with recsize 1 into 4 bytes returns 4 and moves out by 11.
unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize) {
  if (fifo->in == fifo->out)
    return 0;
  unsigned int n;
  len = out_copy_r(fifo, buf, len, recsize, &n);
  fifo->out += n + static_cast<unsigned int>(recsize);
  return len;
}

void __kfifo_skip_r(kfifo *fifo, size_t recsize) {
  unsigned int n = peek_n(fifo, recsize);
  fifo->out += n + static_cast<unsigned int>(recsize);
}

int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
                        size_t recsize) {
  // The length is capped before it is narrowed; a bare cast would turn 0x100000005 into 5. A
  // length beyond what the prefix can state is cut here, where __kfifo_in_r refuses it.
  unsigned int n = __kfifo_max_r(len > 0xffffffffu ? 0xffffffffu : static_cast<unsigned int>(len), recsize);
  // Lack of room is not an error: the caller sees 0 with *copied = 0.
  if (!record_fits(fifo, n, recsize)) {
    *copied = 0;
    return 0;
  }
  poke_n(fifo, n, recsize);
  // After a fault in has not moved, so the prefix and the partial payload stay invisible and the
  // next record overwrites them. Unlike in __kfifo_from_user, nothing is kept.
  if (unlikely(copy_from_user_at(fifo, from, n, fifo->in + static_cast<unsigned int>(recsize), copied))) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->in += n + static_cast<unsigned int>(recsize);
  return 0;
}

int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied, size_t recsize) {
  if (fifo->in == fifo->out) {
    *copied = 0;
    return 0;
  }
  unsigned int n = peek_n(fifo, recsize);
  if (len > n)
    len = n;
  // After a fault out has not moved, so the whole record can be read again. On success a buffer
  // that was too short still loses the record's rest.
  if (unlikely(copy_to_user_at(fifo, to, static_cast<unsigned int>(len), fifo->out + static_cast<unsigned int>(recsize),
                               copied))) {
    *copied = 0;
    return -EFAULT;
  }
  fifo->out += n + static_cast<unsigned int>(recsize);
  return 0;
}

unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (!record_fits(fifo, len, recsize))
    return 0;
  // The entries cover only the payload. The recsize bytes before it stay free for the prefix,
  // which __kfifo_dma_in_finish_r writes once the length is final.
  return setup_sgl(fifo, sgl, nents, len, fifo->in + static_cast<unsigned int>(recsize));
}

// Call this after the transfer, with a len no larger than the one prepared, because the free space
// is not checked again.
void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize) {
  len = __kfifo_max_r(len, recsize);
  poke_n(fifo, len, recsize);
  fifo->in += len + static_cast<unsigned int>(recsize);
}

// len is the caller's figure and is not compared with the record's prefix; __kfifo_len_r supplies
// the real length.
unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize) {
  BUG_ON(!nents);
  len = __kfifo_max_r(len, recsize);
  if (static_cast<u64>(len) + recsize > fifo->in - fifo->out)
    return 0;
  return setup_sgl(fifo, sgl, nents, len, fifo->out + static_cast<unsigned int>(recsize));
}

// Consumes the whole record by its prefix, however much of it was transferred.
void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize) {
  unsigned int len = peek_n(fifo, recsize);
  fifo->out += len + static_cast<unsigned int>(recsize);
}

}  // namespace zavik
