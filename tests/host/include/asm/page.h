// Host half of the page geometry: pages of 4 KiB, and a "direct mapping"
// that is a page-aligned arena of host memory standing in for RAM, so page
// descriptors and kernel addresses convert into each other as on the target.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned int PAGE_SHIFT = 12;
inline constexpr unsigned long PAGE_SIZE = 1ul << PAGE_SHIFT;
inline constexpr unsigned long PAGE_MASK = ~(PAGE_SIZE - 1);

namespace host {
// Start of the RAM arena (physical address 0).
extern unsigned char *ram_base;
}  // namespace host

#define PAGE_OFFSET (reinterpret_cast<unsigned long>(::zavik::host::ram_base))

inline unsigned long __pa(const volatile void *x) { return reinterpret_cast<unsigned long>(x) - PAGE_OFFSET; }
inline void *__va(unsigned long pa) { return reinterpret_cast<void *>(pa + PAGE_OFFSET); }

// Generated at boot on the target; a test that reaches it defines it.
ZAVIK_ASM_LINKAGE void clear_page(void *page);
// The generators of clear_page and copy_page (the cache set-up runs them).
void build_clear_page();
void build_copy_page();

}  // namespace zavik
