// The inode-flags ioctl: UBIFS flags shown and taken in the common
// file-attribute encoding.
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/stat.h>
#include <zavik/uaccess.h>

#include "../internal.h"

#include "ubifs.h"

namespace zavik {

namespace {

constexpr unsigned IOC_GETFLAGS = 0x40046601, IOC_SETFLAGS = 0x80046602;
constexpr unsigned IOC_SET_ENCRYPTION_POLICY = 0x400C6613, IOC_GET_ENCRYPTION_POLICY = 0x800C6615;

// User attribute flags.
constexpr unsigned FL_COMPR = 0x00000004, FL_SYNC = 0x00000008, FL_IMMUTABLE = 0x00000010,
                   FL_APPEND = 0x00000020, FL_DIRSYNC = 0x00010000;
// Works out to 0x1003C; ubifs_ioctl_setflags refuses a request with any bit outside it.
constexpr unsigned FL_SUPPORTED = FL_COMPR | FL_SYNC | FL_IMMUTABLE | FL_APPEND | FL_DIRSYNC;
// The capability to change the immutable and append-only flags.
constexpr int CAP_IMMUTABLE_CHANGE = 9;

// The UBIFS flags for the user attribute flags.
int ioctl2ubifs(unsigned flags) {
  int ubifs_flags = 0;
  if (flags & FL_COMPR)
    ubifs_flags |= UBIFS_COMPR_FL;
  if (flags & FL_SYNC)
    ubifs_flags |= UBIFS_SYNC_FL;
  if (flags & FL_IMMUTABLE)
    ubifs_flags |= UBIFS_IMMUTABLE_FL;
  if (flags & FL_APPEND)
    ubifs_flags |= UBIFS_APPEND_FL;
  if (flags & FL_DIRSYNC)
    ubifs_flags |= UBIFS_DIRSYNC_FL;
  return ubifs_flags;
}

// Budgets for one dirty inode first, then changes the flags under ui_mutex, and finally gives the
// budget back if it was not needed.
int setflags(inode *in, unsigned flags) {
  ubifs_info *c = static_cast<ubifs_info *>(in->i_sb->s_fs_info);
  ubifs_inode *ui = ubifs_inode_of(in);
  ubifs_budget_req req{};
  req.dirtied_ino = 1;
  req.dirtied_ino_d = ubifs_align(ui->data_len, 8);
  int err = ubifs_budget_space(c, &req);
  if (err)
    return err;
  bool release = false;
  {
    mutex_guard ui_lock(&ui->ui_mutex);
    int oldflags = ubifs2ioctl(ui->flags);
    // The XOR leaves the bits that differ: going from 0x30 to 0x10 gives 0x20, so dropping
    // append-only needs the capability, while resending unchanged flags does not.
    if (((flags ^ oldflags) & (FL_APPEND | FL_IMMUTABLE)) && !capable(CAP_IMMUTABLE_CHANGE)) {
      ubifs_err(c, "can't modify inode %lu attributes", in->i_ino);
      err = -EPERM;
    } else {
      constexpr int LOW = UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_IMMUTABLE_FL | UBIFS_APPEND_FL | UBIFS_DIRSYNC_FL;
      // Replaces only the five user-visible bits; other bits in ui->flags survive.
      ui->flags = (ui->flags & ~LOW) | ioctl2ubifs(flags);
      ubifs_set_inode_flags(in);
      in->i_ctime = current_time(in);
      // Must be read before the inode is marked dirty. An inode that was dirty already has its
      // budget, so this request is surplus; otherwise the budget stays with the newly dirty inode
      // until it is written back.
      release = ui->dirty;
      mark_inode_dirty_sync(in);
    }
  }
  if (err) {
    ubifs_release_budget(c, &req);
    return err;
  }
  if (release)
    ubifs_release_budget(c, &req);
  // On a synchronous mount or inode the change is written out before returning, and a write error
  // becomes the result.
  if ((in->i_sb->s_flags & SBF_SYNCHRONOUS) || (in->i_flags & IFL_SYNC))
    err = write_inode_now(in, 1);
  return err;
}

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

long ubifs_ioctl_setflags(file *f, unsigned long arg) {
  inode *in = file_inode(f);
  if (in->i_sb->s_flags & SBF_RDONLY)
    return -EROFS;
  if (!inode_owner_or_capable(in))
    return -EACCES;
  unsigned flags;
  if (copy_from_user(&flags, reinterpret_cast<const void __user *>(arg), sizeof flags))
    return -EFAULT;
  // Refuses the whole request rather than dropping unknown bits silently.
  if (flags & ~FL_SUPPORTED)
    return -EOPNOTSUPP;
  // Directory-sync has no meaning for other inodes, so it is cleared without an error.
  if (!S_ISDIR(in->i_mode))
    flags &= ~FL_DIRSYNC;
  // Holds off a remount to read-only until the matching drop, which must also run when setflags
  // fails.
  int err = mnt_want_write_file(f);
  if (err)
    return err;
  err = setflags(in, flags);
  mnt_drop_write_file(f);
  return err;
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
    // Recognised but not supported, hence a different error from the -ENOTTY for unknown commands.
    case IOC_GET_ENCRYPTION_POLICY:
      return -EOPNOTSUPP;
    default:
      return -ENOTTY;
  }
}

}  // namespace zavik
