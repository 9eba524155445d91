// Pages of 4 KiB and the directly mapped kernel segment: the first 512 MiB
// of physical memory appear at 0x80000000 (cached), so a RAM page's kernel
// address is its physical address + PAGE_OFFSET.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int PAGE_SHIFT = 12;
inline constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
inline constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

inline constexpr unsigned long PAGE_OFFSET = 0x80000000ul;

// Kernel address <-> physical address of the direct mapping.
inline unsigned long __pa(const volatile void *x) { return reinterpret_cast<unsigned long>(x) - PAGE_OFFSET; }
inline void *__va(unsigned long pa) { return reinterpret_cast<void *>(pa + PAGE_OFFSET); }

}  // namespace zavik

namespace zavik {

// Generated at boot (build_clear_page, build_copy_page): zero or copy one
// 4 KiB page at 4 KiB-aligned kernel addresses. They use no stack and change
// only a0-a2 and t0-t3.
ZAVIK_ASM_LINKAGE void clear_page(void *page);
ZAVIK_ASM_LINKAGE void copy_page(void *to, void *from);
void build_clear_page();
void build_copy_page();

}  // namespace zavik
