// Self-test helpers: read or write a file of a pseudo file system ("proc",
// "sysfs") through a private mount of it.
#pragma once

#include <zavik/err.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/mount.h>
#include <zavik/sysfs.h>

namespace zavik {

// Reads up to n - 1 bytes of path into buf and terminates it; the length,
// or a negative error. A chunk other than 0 reads that many bytes a call.
inline long read_pseudo(const char *fstype, const char *path, char *buf, size_t n, size_t chunk = 0) {
  file_system_type *type = get_fs_type(fstype);
  if (!type)
    return -ENODEV;
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt))
    return PTR_ERR(mnt);
  file *f = file_open_root(mnt->mnt_root, mnt, path, O_RDONLY, 0);
  long len = 0;
  if (IS_ERR(f)) {
    len = PTR_ERR(f);
  } else {
    loff_t pos = 0;
    while (static_cast<size_t>(len) < n - 1) {
      size_t want = n - 1 - static_cast<size_t>(len);
      ssize_t r = kernel_read(f, buf + len, chunk && chunk < want ? chunk : want, &pos);
      if (r <= 0) {
        if (r < 0)
          len = r;
        break;
      }
      len += r;
    }
    __fput_sync(f);
  }
  kern_unmount(mnt);
  if (len >= 0)
    buf[len] = 0;
  return len;
}

// Writes n bytes to path in one write at offset at; its result, or the
// open's error.
inline long write_pseudo(const char *fstype, const char *path, const char *buf, size_t n, loff_t at = 0) {
  file_system_type *type = get_fs_type(fstype);
  if (!type)
    return -ENODEV;
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  if (IS_ERR(mnt))
    return PTR_ERR(mnt);
  file *f = file_open_root(mnt->mnt_root, mnt, path, O_WRONLY, 0);
  long ret;
  if (IS_ERR(f)) {
    ret = PTR_ERR(f);
  } else {
    loff_t pos = at;
    ret = kernel_write(f, buf, n, &pos);
    __fput_sync(f);
  }
  kern_unmount(mnt);
  return ret;
}

// Whether /sys/PATH exists (links are not followed).
inline bool sysfs_has(const char *path) {
  kernfs_node *kn = kernfs_walk_and_get_ns(sysfs_root_kn, path, nullptr);
  if (!kn)
    return false;
  kernfs_put(kn);
  return true;
}

}  // namespace zavik
