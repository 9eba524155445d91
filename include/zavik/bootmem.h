// Boot-time memory: allocations made before the page allocator runs, never freed.
#pragma once

namespace zavik {

// size bytes aligned to align (at or above goal when possible); failure is fatal.
[[nodiscard]] void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
// The same, NULL on failure.
[[nodiscard]] void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align,
                                            unsigned long goal);

}  // namespace zavik
