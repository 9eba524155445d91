// Mounting a file system that works on an MTD device directly: by the name
// "mtd:NAME", by the number "mtdN" or through a /dev/mtdblockN node, with one
// super block per MTD device and file-system type.
#include <zavik/backing-dev.h>
#include <zavik/ctype.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/super.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

int mtd_test_super(super_block *sb, void *data) { return sb->s_mtd == data; }

int mtd_set_super(super_block *sb, void *data) {
  auto *mtd = static_cast<mtd_info *>(data);
  sb->s_mtd = mtd;
  sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned>(mtd->index));
  sb->s_bdi = bdi_get(mtd_bdi);
  return 0;
}

// The super block of this device: shared when one exists, else filled.
// The device reference is the super block's from here on, or released.
dentry *mount_mtd_aux(file_system_type *fs_type, int flags, void *data, mtd_info *mtd,
                      int (*fill_super)(super_block *, void *, int)) {
  super_block *sb = sget(fs_type, mtd_test_super, mtd_set_super, flags, mtd);
  if (IS_ERR(sb)) {
    put_mtd_device(mtd);
    return ERR_CAST<dentry>(sb);
  }
  if (sb->s_root) {
    // The shared super block holds its own reference.
    put_mtd_device(mtd);
  } else {
    int ret = fill_super(sb, data, flags & static_cast<int>(SBF_SILENT) ? 1 : 0);
    if (ret < 0) {
      deactivate_locked_super(sb);
      return ERR_PTR<dentry>(ret);
    }
    sb->s_flags |= SBF_ACTIVE;
  }
  return dget(sb->s_root);
}

dentry *mount_mtd_nr(file_system_type *fs_type, int flags, void *data, int mtdnr,
                     int (*fill_super)(super_block *, void *, int)) {
  mtd_info *mtd = get_mtd_device(nullptr, mtdnr);
  if (IS_ERR(mtd))
    return ERR_CAST<dentry>(mtd);
  return mount_mtd_aux(fs_type, flags, data, mtd, fill_super);
}

}  // namespace

dentry *mount_mtd(file_system_type *fs_type, int flags, const char *dev_name, void *data,
                  int (*fill_super)(super_block *, void *, int)) {
  if (!dev_name)
    return ERR_PTR<dentry>(-EINVAL);

  if (dev_name[0] == 'm' && dev_name[1] == 't' && dev_name[2] == 'd') {
    if (dev_name[3] == ':') {
      mtd_info *mtd = get_mtd_device_nm(dev_name + 4);
      if (!IS_ERR(mtd))
        return mount_mtd_aux(fs_type, flags, data, mtd, fill_super);
      pr_notice("MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
    } else if (isdigit(dev_name[3])) {
      // The whole rest must be a number; "mtd3x" is tried as a path.
      unsigned long mtdnr;
      if (!strchr(dev_name + 3, '\n') && !kstrtoul(dev_name + 3, 0, &mtdnr) && mtdnr <= 0x7fffffff)
        return mount_mtd_nr(fs_type, flags, data, static_cast<int>(mtdnr), fill_super);
    }
  }

  // A block-device node: only the MTD block device's, which is not opened.
  block_device *bdev = lookup_bdev(dev_name);
  if (IS_ERR(bdev))
    return ERR_CAST<dentry>(bdev);
  const unsigned major = MAJOR(bdev->bd_dev), minor = MINOR(bdev->bd_dev);
  bdput(bdev);
  if (major != MTD_BLOCK_MAJOR) {
    if (!(flags & static_cast<int>(SBF_SILENT)))
      pr_notice("MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
    return ERR_PTR<dentry>(-EINVAL);
  }
  return mount_mtd_nr(fs_type, flags, data, static_cast<int>(minor), fill_super);
}

void kill_mtd_super(super_block *sb) {
  generic_shutdown_super(sb);
  put_mtd_device(static_cast<mtd_info *>(sb->s_mtd));
  sb->s_mtd = nullptr;
}

}  // namespace zavik
