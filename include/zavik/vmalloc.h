// Virtually contiguous kernel allocations, for blocks too large for kmalloc.
#pragma once

#include <zavik/types.h>

namespace zavik {

// size bytes of virtually contiguous memory, or NULL.
[[nodiscard]] void *vmalloc(unsigned long size);
// Frees a vmalloc block; NULL is ignored.
void vfree(const void *addr);

}  // namespace zavik
