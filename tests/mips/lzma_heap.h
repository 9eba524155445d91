// The allocations the LZMA decoder makes, for the freestanding test and
// benchmark programs: a bump allocator over a static arena, reset between
// runs.
#pragma once

#include <zavik/slab.h>
#include <zavik/vmalloc.h>

namespace lzma_heap {

inline unsigned char arena[3 << 20] __attribute__((aligned(16)));
inline unsigned long top;
inline long live;

inline void *take(unsigned long n) {
  n = (n + 15) & ~15ul;
  if (n > sizeof(arena) - top)
    return nullptr;
  void *p = arena + top;
  top += n;
  live++;
  return p;
}

inline void give(const void *p) {
  if (p && --live == 0)
    top = 0;
}

}  // namespace lzma_heap

namespace zavik {

void *__kmalloc(size_t size, gfp_t) { return lzma_heap::take(size); }
void kfree(const void *p) { lzma_heap::give(p); }
void *vmalloc(unsigned long size) { return lzma_heap::take(size); }
void vfree(const void *p) { lzma_heap::give(p); }

}  // namespace zavik
