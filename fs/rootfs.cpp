// The root file system type "rootfs": a ramfs or tmpfs instance that
// start-up mounts first and unpacks the initial image into.
#include <zavik/bitops.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/mount_root.h>
#include <zavik/ramfs.h>
#include <zavik/shmem_fs.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

namespace {

unsigned long rootfs_mounted;
// Chosen at registration: tmpfs when no real root is named and no other type asked for.
bool rootfs_is_tmpfs;

// Only start-up's mount of the root succeeds; any later one is refused.
dentry *rootfs_mount(file_system_type *type, int flags, const char *, void *data) {
  if (test_and_set_bit(0, &rootfs_mounted))
    return static_cast<dentry *>(ERR_PTR(-ENODEV));
  return mount_nodev(type, flags, data, rootfs_is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

}  // namespace

__init int init_rootfs() {
  int err = register_filesystem(&rootfs_fs_type);
  if (err)
    return err;
  if (!root_name_text[0] && (!root_fs_list || strstr(root_fs_list, "tmpfs"))) {
    err = shmem_init();
    rootfs_is_tmpfs = true;
  } else {
    err = init_ramfs_fs();
  }
  if (err)
    (void)unregister_filesystem(&rootfs_fs_type);
  return err;
}

}  // namespace zavik
