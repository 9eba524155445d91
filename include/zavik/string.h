// String and memory routines of the kernel library.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

// The compiler emits calls to these four on the target, so they have C linkage there.
ZAVIK_ASM_LINKAGE void *memcpy(void *dst, const void *src, size_t n);
ZAVIK_ASM_LINKAGE void *memmove(void *dst, const void *src, size_t n);
ZAVIK_ASM_LINKAGE void *memset(void *dst, int c, size_t n);
ZAVIK_ASM_LINKAGE int memcmp(const void *a, const void *b, size_t n);

}  // namespace zavik
