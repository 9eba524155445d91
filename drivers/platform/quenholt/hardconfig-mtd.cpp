// The boot loader's hard configuration comes from the flash partition
// "hard_config", read whole through the flash layer.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mtd/mtd.h>
#include <zavik/slab.h>

#include "hardconfig.h"

namespace zavik {

int qv_hardconfig_read_partition(u8 **buf, size_t *len) {
  mtd_info *mtd = get_mtd_device_nm("hard_config");
  if (IS_ERR(mtd))
    return -ENODEV;
  size_t size = static_cast<size_t>(mtd->size);
  int ret = 0;
  u8 *data = size ? static_cast<u8 *>(kmalloc(size, GFP_KERNEL)) : nullptr;
  if (!data) {
    ret = size ? -ENOMEM : -EIO;
  } else {
    size_t retlen = 0;
    ret = mtd_read(mtd, 0, size, &retlen, data);
    // Corrected bit-flips still leave valid data.
    if (ret == -EUCLEAN)
      ret = 0;
    if (!ret && retlen != size)
      ret = -EIO;
    if (ret) {
      kfree(data);
      data = nullptr;
    }
  }
  put_mtd_device(mtd);
  if (ret)
    return ret;
  *buf = data;
  *len = size;
  return 0;
}

}  // namespace zavik
