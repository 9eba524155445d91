// The DMA syncs of one buffer done in their caller: when the hooks are the
// processor's line walks and the buffer is under the data cache's size, the
// walk and its sync inline, which spares a frame's or a receive buffer's
// map the hook's load, its call and its size tests. Any other buffer (empty,
// or as large as the cache) goes through the hook.
#pragma once

#include <asm/cacheflush.h>
#include <asm/r4kcache.h>
#include <zavik/compiler.h>

namespace zavik {

// Set with the DMA hooks: the data cache's size - 1 when they are the
// processor's line walks; 0 (no buffer walks inline) before or without a
// data cache.
extern unsigned long dma_cache_lines_max;

// Every line from addr's to the one holding its last byte (size at least 1,
// the range not wrapping), then the sync that completes the write-backs:
// under eight lines one by one, else sixteen a pass.
template <unsigned op>
__always_inline void dma_cache_lines(unsigned long addr, unsigned long size) {
  const unsigned long a = addr & ~31ul, stop = ((addr + size - 1) & ~31ul) + 32;
  if (likely(stop - a < 8 * 32))
    cache_op_lines<op>(a, stop);
  else
    cache_op_lines16<op>(a, stop);
  cache_sync();
}

// The same for a buffer of 8 lines or more (its span is at least its size):
// sixteen lines a pass, without the test for a short one.
template <unsigned op>
__always_inline void dma_cache_lines_long(unsigned long addr, unsigned long size) {
  cache_op_lines16<op>(addr & ~31ul, ((addr + size - 1) & ~31ul) + 32);
  cache_sync();
}

// The sync of a buffer: inline while 1 <= size <= dma_cache_lines_max, else
// the hook.
template <unsigned op>
__always_inline void dma_cache_sync_inline(void (*hook)(unsigned long, unsigned long), unsigned long addr,
                                           unsigned long size) {
  if (likely(size - 1 < dma_cache_lines_max)) {
    dma_cache_lines<op>(addr, size);
    return;
  }
  hook(addr, size);
}

}  // namespace zavik
