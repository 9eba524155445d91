// The rules every file system shares for time stamps and set-id bits: when a
// read updates the access time (relatime, read-only and noatime mounts, frozen
// file systems), the modification and change times of a write, and the
// removal of set-user-id and set-group-id bits when a file is written.
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/security.h>

#include "internal.h"

namespace zavik {

namespace {

// Which time stamps an update touches.
constexpr int UPDATE_ATIME = 0x1;
constexpr int UPDATE_MTIME = 0x2;
constexpr int UPDATE_CTIME = 0x4;
constexpr int UPDATE_VERSION = 0x8;

bool time_equal(const timespec64 &a, const timespec64 &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// a earlier than b.
bool time_before(const timespec64 &a, const timespec64 &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// With relatime the access time moves only when it is older than the last
// change or a day old.
bool relatime_need_update(const vfsmount *mnt, const inode *inode, const timespec64 &now) {
  if (!(mnt->mnt_flags & MNTF_RELATIME))
    return true;
  if (!time_before(inode->i_mtime, inode->i_atime))
    return true;
  if (!time_before(inode->i_ctime, inode->i_atime))
    return true;
  if (now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60)
    return true;
  return false;
}

int update_time(inode *inode, timespec64 *time, int flags) {
  if (inode->i_op->update_time)
    return inode->i_op->update_time(inode, time, flags);
  return generic_update_time(inode, time, flags);
}

bool is_sxid(umode_t mode) { return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP)); }

}  // namespace

int generic_update_time(inode *inode, timespec64 *time, int flags) {
  if (flags & UPDATE_ATIME)
    inode->i_atime = *time;
  if (flags & UPDATE_VERSION)
    inode->i_version++;
  if (flags & UPDATE_CTIME)
    inode->i_ctime = *time;
  if (flags & UPDATE_MTIME)
    inode->i_mtime = *time;
  unsigned long dirty = ISTATE_DIRTY_TIME;
  if (!(inode->i_sb->s_flags & SBF_LAZYTIME) || (flags & UPDATE_VERSION))
    dirty |= ISTATE_DIRTY_SYNC;
  __mark_inode_dirty(inode, static_cast<int>(dirty));
  return 0;
}

bool atime_needs_update(const path *path, inode *inode) {
  const vfsmount *mnt = path->mnt;
  if (inode->i_flags & IFL_NOATIME)
    return false;
  // An owner that maps to no id would be written back as something else.
  if (inode->i_uid == INVALID_ID || inode->i_gid == INVALID_ID)
    return false;
  unsigned long sb_flags = inode->i_sb->s_flags;
  if ((sb_flags & (SBF_RDONLY | SBF_NOATIME)) || ((sb_flags & SBF_NODIRATIME) && S_ISDIR(inode->i_mode)))
    return false;
  if ((mnt->mnt_flags & MNTF_NOATIME) || ((mnt->mnt_flags & MNTF_NODIRATIME) && S_ISDIR(inode->i_mode)))
    return false;
  timespec64 now = current_time(inode);
  if (!relatime_need_update(mnt, inode, now))
    return false;
  return !time_equal(inode->i_atime, now);
}

void touch_atime(const path *path) {
  inode *inode = path->dentry->d_inode;
  if (!atime_needs_update(path, inode))
    return;
  // A frozen file system or a read-only mount simply keeps the old stamp.
  if (!sb_start_write_trylock(inode->i_sb))
    return;
  if (__mnt_want_write(path->mnt) == 0) {
    timespec64 now = current_time(inode);
    (void)update_time(inode, &now, UPDATE_ATIME);
    __mnt_drop_write(path->mnt);
  }
  sb_end_write(inode->i_sb);
}

int file_update_time(file *file) {
  inode *inode = file_inode(file);
  if (inode->i_flags & IFL_NOCMTIME)
    return 0;
  timespec64 now = current_time(inode);
  int sync_it = 0;
  if (!time_equal(inode->i_mtime, now))
    sync_it = UPDATE_MTIME;
  if (!time_equal(inode->i_ctime, now))
    sync_it |= UPDATE_CTIME;
  if (inode->i_sb->s_flags & SBF_I_VERSION)
    sync_it |= UPDATE_VERSION;
  if (!sync_it)
    return 0;
  if (__mnt_want_write_file(file))
    return 0;
  int ret = update_time(inode, &now, sync_it);
  __mnt_drop_write_file(file);
  return ret;
}

int dentry_needs_remove_privs(dentry *d) {
  inode *inode = d->d_inode;
  if (inode->i_flags & IFL_NOSEC)
    return 0;
  int mask = should_remove_suid(d);
  if (cap_inode_need_killpriv(d))
    mask |= static_cast<int>(IA_KILL_PRIV);
  return mask;
}

int file_remove_privs(file *file) {
  dentry *d = file->f_path.dentry;
  inode *inode = file_inode(file);
  if (!S_ISREG(inode->i_mode) || (inode->i_flags & IFL_NOSEC))
    return 0;
  int kill = dentry_needs_remove_privs(d);
  if (kill < 0)
    return kill;
  int error = 0;
  if (kill) {
    iattr newattrs = {};
    newattrs.ia_valid = IA_FORCE | static_cast<unsigned>(kill);
    error = notify_change(d, &newattrs, nullptr);
  }
  // Without set-id bits later writes can skip all this.
  if (!error && !is_sxid(inode->i_mode) && (inode->i_sb->s_flags & SBF_NOSEC))
    inode->i_flags |= IFL_NOSEC;
  return error;
}

}  // namespace zavik
