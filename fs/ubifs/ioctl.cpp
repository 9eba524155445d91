// The inode-flags ioctl: UBIFS flags shown and taken in the common
// file-attribute encoding.
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/uaccess.h>

#include "ubifs.h"

namespace zavik {

namespace {

constexpr unsigned IOC_GETFLAGS = 0x40046601, IOC_SETFLAGS = 0x80046602;
constexpr unsigned IOC_SET_ENCRYPTION_POLICY = 0x400C6613, IOC_GET_ENCRYPTION_POLICY = 0x800C6615;

// User attribute flags.
constexpr unsigned FL_COMPR = 0x00000004, FL_SYNC = 0x00000008, FL_IMMUTABLE = 0x00000010,
                   FL_APPEND = 0x00000020, FL_DIRSYNC = 0x00010000;

}  // namespace

unsigned ubifs2ioctl(int ubifs_flags) {
  unsigned flags = 0;
  if (ubifs_flags & UBIFS_COMPR_FL)
    flags |= FL_COMPR;
  if (ubifs_flags & UBIFS_SYNC_FL)
    flags |= FL_SYNC;
  if (ubifs_flags & UBIFS_IMMUTABLE_FL)
    flags |= FL_IMMUTABLE;
  if (ubifs_flags & UBIFS_APPEND_FL)
    flags |= FL_APPEND;
  if (ubifs_flags & UBIFS_DIRSYNC_FL)
    flags |= FL_DIRSYNC;
  return flags;
}

long ubifs_ioctl(file *f, unsigned cmd, unsigned long arg) {
  inode *in = file_inode(f);
  switch (cmd) {
    case IOC_GETFLAGS: {
      unsigned flags = ubifs2ioctl(ubifs_inode_of(in)->flags);
      if (copy_to_user(reinterpret_cast<void __user *>(arg), &flags, sizeof flags))
        return -EFAULT;
      return 0;
    }
    case IOC_SETFLAGS:
      return ubifs_ioctl_setflags(f, arg);
    case IOC_SET_ENCRYPTION_POLICY:
    case IOC_GET_ENCRYPTION_POLICY:
      return -EOPNOTSUPP;
    default:
      return -ENOTTY;
  }
}

}  // namespace zavik
