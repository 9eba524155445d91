// Kernel addresses for physical ranges that behave like memory.
#pragma once

#include <zavik/ioport.h>
#include <zavik/types.h>

namespace zavik {

struct device;

// Acceptable cache modes, tried in this order.
inline constexpr unsigned long MEMREMAP_WB = 1;  // write-back (cached)
inline constexpr unsigned long MEMREMAP_WT = 2;  // write-through
inline constexpr unsigned long MEMREMAP_WC = 4;  // write-combining

// NULL when no acceptable mode fits (RAM only ever gets the direct map).
void *memremap(resource_size_t offset, size_t size, unsigned long flags);
void memunmap(void *addr);
// An error pointer: -ENOMEM (no managed record) or -ENXIO (no mapping).
void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags);
void devm_memunmap(device *dev, void *addr);

}  // namespace zavik
