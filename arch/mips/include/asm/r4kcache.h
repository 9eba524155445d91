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

// Every line from addr up to stop (exclusive; at least one line, both on
// line boundaries): three instructions a line, the operation in the
// branch's delay slot.
template <unsigned op>
__always_inline void cache_op_lines(unsigned long addr, unsigned long stop) {
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      "1:	addiu	%0, %0, 32\n"
      "	bne	%0, %2, 1b\n"
      "	 cache	%1, -32(%0)\n"
      "	.set	pop"
      : "+r"(addr)
      : "i"(op), "r"(stop)
      : "memory");
}

// The same for a longer walk: sixteen lines a pass, the first pass entered
// part-way so that it does the lines over whole passes, one jump in all.
// Two instructions a pass besides the sixteen operations.
template <unsigned op>
__always_inline void cache_op_lines16(unsigned long addr, unsigned long stop) {
  unsigned long rest = stop - addr, target;
  __asm__ __volatile__(
      "	.set	push\n"
      "	.set	noreorder\n"
      // rest = (lines - 1) % 16 * 32: the first pass starts rest / 32 + 1
      // lines before the end of its block, at the block's base addr.
      "	addiu	%[r], %[r], -32\n"
      "	andi	%[r], %[r], 0x1e0\n"
      "	addu	%[a], %[a], %[r]\n"
      "	addiu	%[a], %[a], -480\n"
      "	srl	%[r], %[r], 3\n"
      "	lui	%[t], %%hi(1f + 60)\n"
      "	addiu	%[t], %[t], %%lo(1f + 60)\n"
      "	subu	%[t], %[t], %[r]\n"
      "	jr	%[t]\n"
      "	 nop\n"
      "1:\n"
      "	cache	%[op], 0(%[a])\n"
      "	cache	%[op], 32(%[a])\n"
      "	cache	%[op], 64(%[a])\n"
      "	cache	%[op], 96(%[a])\n"
      "	cache	%[op], 128(%[a])\n"
      "	cache	%[op], 160(%[a])\n"
      "	cache	%[op], 192(%[a])\n"
      "	cache	%[op], 224(%[a])\n"
      "	cache	%[op], 256(%[a])\n"
      "	cache	%[op], 288(%[a])\n"
      "	cache	%[op], 320(%[a])\n"
      "	cache	%[op], 352(%[a])\n"
      "	cache	%[op], 384(%[a])\n"
      "	cache	%[op], 416(%[a])\n"
      "	cache	%[op], 448(%[a])\n"
      "	addiu	%[a], %[a], 512\n"
      "	bne	%[a], %[s], 1b\n"
      "	 cache	%[op], -32(%[a])\n"
      "	.set	pop"
      : [a] "+r"(addr), [r] "+r"(rest), [t] "=&r"(target)
      : [op] "i"(op), [s] "r"(stop)
      : "memory");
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
