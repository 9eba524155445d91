// The cache instruction: one operation on the line at an address (hit
// operations) or at an index address in KSEG0 (index operations), the
// exception-table-protected form for user addresses, and the sync that ends
// DMA maintenance. The host tests record the operations instead.
#pragma once

#include <asm/cacheops.h>
#include <zavik/compiler.h>

namespace zavik {

template <unsigned op>
__always_inline void cache_op(unsigned long addr) {
  __asm__ __volatile__("cache %0, 0(%1)" : : "i"(op), "r"(addr) : "memory");
}

// The same at addr + off, the offset in the instruction.
template <unsigned op, unsigned long off>
__always_inline void cache_op_at(unsigned long addr) {
  __asm__ __volatile__("cache %0, %2(%1)" : : "i"(op), "r"(addr), "i"(off) : "memory");
}

// A fault on addr skips the operation.
template <unsigned op>
__always_inline void protected_cache_op(unsigned long addr) {
  __asm__ __volatile__(
      "1:	cache %0, 0(%1)\n"
      "2:\n"
      "	.section __ex_table, \"a\"\n"
      "	.word 1b, 2b\n"
      "	.previous"
      :
      : "i"(op), "r"(addr)
      : "memory");
}

__always_inline void cache_sync() { __asm__ __volatile__("sync" ::: "memory"); }

}  // namespace zavik
