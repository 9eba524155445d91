// The drive geometry a disk driver reports for HDIO_GETGEO, in the layout
// user space reads (big-endian, 32-bit long).
#pragma once

#include <zavik/types.h>

namespace zavik {

struct hd_geometry {
  u8 heads;
  u8 sectors;
  u16 cylinders;
  u32 start;  // first sector of the partition
};
static_assert(sizeof(hd_geometry) == 8);

}  // namespace zavik
