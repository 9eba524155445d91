// Fixed-width kernel types. Only the compiler's freestanding headers are used.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zavik {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

using ssize_t = ptrdiff_t;
using sector_t = u64;  // a 512-byte block number of a device
using pgoff_t = unsigned long;  // a page index within a file

using phys_addr_t = u32;
using dma_addr_t = u32;
using gfp_t = u32;
using loff_t = s64;
using ktime_t = s64;

}  // namespace zavik
