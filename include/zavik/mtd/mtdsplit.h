// Helpers of the firmware splitters: root file-system signatures and the
// used size of a SquashFS image.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct mtd_info;

enum mtdsplit_part_type {
  MTDSPLIT_PART_TYPE_UNK = 0,
  MTDSPLIT_PART_TYPE_SQUASHFS = 1,
  MTDSPLIT_PART_TYPE_JFFS2 = 2,
  MTDSPLIT_PART_TYPE_UBI = 3,
};

int mtd_check_rootfs_magic(mtd_info *mtd, size_t offset, mtdsplit_part_type *type);
int mtd_get_squashfs_len(mtd_info *master, size_t offset, size_t *squashfs_len);
int mtd_find_rootfs_from(mtd_info *mtd, size_t from, size_t limit, size_t *ret_offset, mtdsplit_part_type *type);
int mtdsplit_squashfs_init();
int mtdsplit_minor_init();

}  // namespace zavik
