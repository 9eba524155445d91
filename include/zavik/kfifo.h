// Ring buffers of fixed-size elements with free-running read and write
// counters: one producer (which alone advances in) and one consumer (which
// alone advances out) need no lock. The fill level is in - out, modulo 2^32.
// Record fifos (esize 1) prefix each record with its length in recsize (1 or
// 2) bytes, least significant byte first.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

struct scatterlist;

struct kfifo {
  unsigned int in;     // elements ever written
  unsigned int out;    // elements ever read
  unsigned int mask;   // size - 1, size a power of two
  unsigned int esize;  // element size in bytes
  void *data;
};

inline unsigned int kfifo_size(const kfifo *fifo) { return fifo->mask + 1; }
inline unsigned int kfifo_len(const kfifo *fifo) { return fifo->in - fifo->out; }
inline unsigned int kfifo_avail(const kfifo *fifo) { return kfifo_size(fifo) - kfifo_len(fifo); }
inline bool kfifo_is_empty(const kfifo *fifo) { return fifo->in == fifo->out; }
inline bool kfifo_is_full(const kfifo *fifo) { return kfifo_len(fifo) > fifo->mask; }
inline void kfifo_reset(kfifo *fifo) { fifo->in = fifo->out = 0; }

// size elements rounded up to a power of two: 0, -EINVAL (fewer than 2) or
// -ENOMEM.
[[nodiscard]] int __kfifo_alloc(kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(kfifo *fifo);
// Uses size bytes of buffer, as whole elements rounded down to a power of two.
[[nodiscard]] int __kfifo_init(kfifo *fifo, void *buffer, unsigned int size, size_t esize);

// Element counts: as many as fit (in) or are there (out).
unsigned int __kfifo_in(kfifo *fifo, const void *buf, unsigned int len);
unsigned int __kfifo_out(kfifo *fifo, void *buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo *fifo, void *buf, unsigned int len);

// User copies of len bytes (whole elements): 0 or -EFAULT, the bytes copied
// in *copied; on a fault only the elements copied in full count.
[[nodiscard]] int __kfifo_from_user(kfifo *fifo, const void __user *from, unsigned long len,
                                    unsigned int *copied);
[[nodiscard]] int __kfifo_to_user(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied);

// Scatter-list entries describing up to len free (in) or filled (out)
// elements, at most nents; the entries used.
unsigned int __kfifo_dma_in_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len);

// Records.
inline unsigned int __kfifo_max_r(unsigned int len, size_t recsize) {
  unsigned int max = (1u << (recsize << 3)) - 1;
  return len > max ? max : len;
}
unsigned int __kfifo_len_r(kfifo *fifo, size_t recsize);
// len, or 0 when the record does not fit (or is longer than its prefix can say).
unsigned int __kfifo_in_r(kfifo *fifo, const void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo *fifo, void *buf, unsigned int len, size_t recsize);
void __kfifo_skip_r(kfifo *fifo, size_t recsize);
[[nodiscard]] int __kfifo_from_user_r(kfifo *fifo, const void __user *from, unsigned long len,
                                      unsigned int *copied, size_t recsize);
[[nodiscard]] int __kfifo_to_user_r(kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied,
                                    size_t recsize);
unsigned int __kfifo_dma_in_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize);
void __kfifo_dma_in_finish_r(kfifo *fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo *fifo, scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize);
void __kfifo_dma_out_finish_r(kfifo *fifo, size_t recsize);

}  // namespace zavik
