// Flash partitions and the board data of flash chips, as board code hands
// them to the flash drivers.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 MTD_WRITEABLE = 0x400;
inline constexpr u64 MTDPART_OFS_APPEND = ~0ull - 1;
inline constexpr u64 MTDPART_SIZ_FULL = 0;

struct mtd_partition {
  const char *name;
  u64 size;
  u64 offset;
  u32 mask_flags;  // MTD_WRITEABLE: read-only
};

// SPI NOR board data: the device name, its partitions and the chip type.
struct flash_platform_data {
  const char *name;
  mtd_partition *parts;
  unsigned nr_parts;
  const char *type;
};

}  // namespace zavik
