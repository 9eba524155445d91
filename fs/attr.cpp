// Attribute changes: the generic rules every setattr shares, the checks a file
// system makes before changing anything, and the copy into the inode.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/security.h>
#include <zavik/sys.h>
#include <zavik/xattr.h>

#include "internal.h"

namespace zavik {

namespace {

// Checks and applies changes to an inode's owner, group, mode, size and times. notify_change is
// the entry: with the inode's lock held it fills in times, turns kill requests into a plain mode,
// and hands the result to the file system's setattr or to simple_setattr. setattr_prepare holds
// the permission checks and must run before setattr_copy, which stores the values without refusing
// any. Times are rounded down to the file system's granularity, so with 100 a nanosecond count of
// 1234 becomes 1200.
timespec64 timespec64_trunc(timespec64 t, u32 gran) {
  if (gran == 1000000000u)
    t.tv_nsec = 0;
  else if (gran > 1)
    t.tv_nsec -= t.tv_nsec % gran;
  return t;
}

// The set-group-ID bit may stay if the caller belongs to the group or holds CAP_FSETID over the
// inode.
bool may_keep_sgid(const inode *inode, u32 gid) {
  return in_group_p(gid) || capable_wrt_inode_uidgid(inode, CAP_FSETID);
}

}  // namespace

// Growth is checked against the caller's file size limit, which also raises SIGXFSZ, and then
// against the file system's maximum. A size that shrinks or stays equal is refused just for a swap
// file.
int inode_newsize_ok(const inode *inode, loff_t offset) {
  if (inode->i_size < offset) {
    unsigned long limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY && static_cast<u64>(offset) > limit) {
      send_sig(SIGXFSZ, current, 0);
      return -EFBIG;
    }
    if (offset > inode->i_sb->s_maxbytes)
      return -EFBIG;
  } else if (inode->i_flags & IFL_SWAPFILE) {
    return -ETXTBSY;
  }
  return 0;
}

int setattr_prepare(dentry *d, iattr *attr) {
  inode *inode = d->d_inode;
  unsigned ia_valid = attr->ia_valid;
  if (ia_valid & IA_SIZE) {
    int error = inode_newsize_ok(inode, attr->ia_size);
    if (error)
      return error;
  }
  // IA_FORCE skips the ownership checks below, but not the size check above nor the removal of
  // file capabilities.
  if (ia_valid & IA_FORCE)
    goto kill_priv;
  // Without CAP_CHOWN an owner can only "change" the user to the present one, so giving a file
  // away fails.
  if ((ia_valid & IA_UID) && !((current_fsuid() == inode->i_uid && attr->ia_uid == inode->i_uid) ||
                               capable_wrt_inode_uidgid(inode, CAP_CHOWN)))
    return -EPERM;
  if ((ia_valid & IA_GID) &&
      !((current_fsuid() == inode->i_uid && (in_group_p(attr->ia_gid) || attr->ia_gid == inode->i_gid)) ||
        capable_wrt_inode_uidgid(inode, CAP_CHOWN)))
    return -EPERM;
  if (ia_valid & IA_MODE) {
    if (!inode_owner_or_capable(inode))
      return -EPERM;
    // When the group changes in the same call, the new group decides. The bit is dropped silently
    // from the request rather than failing it.
    if (!may_keep_sgid(inode, (ia_valid & IA_GID) ? attr->ia_gid : inode->i_gid))
      attr->ia_mode &= ~S_ISGID;
  }
  if ((ia_valid & (IA_ATIME_SET | IA_MTIME_SET | IA_TIMES_SET)) && !inode_owner_or_capable(inode))
    return -EPERM;
kill_priv:
  // File capabilities go with a change that drops privilege; a file system
  // without extended attributes has none to lose.
  if (ia_valid & IA_KILL_PRIV) {
    int error = __vfs_removexattr(d, XATTR_NAME_CAPS);
    if (error && error != -EOPNOTSUPP)
      return error;
  }
  return 0;
}

void setattr_copy(inode *inode, const iattr *attr) {
  unsigned ia_valid = attr->ia_valid;
  u32 gran = inode->i_sb->s_time_gran;
  if (ia_valid & IA_UID)
    inode->i_uid = attr->ia_uid;
  if (ia_valid & IA_GID)
    inode->i_gid = attr->ia_gid;
  if (ia_valid & IA_ATIME)
    inode->i_atime = timespec64_trunc(attr->ia_atime, gran);
  if (ia_valid & IA_MTIME)
    inode->i_mtime = timespec64_trunc(attr->ia_mtime, gran);
  if (ia_valid & IA_CTIME)
    inode->i_ctime = timespec64_trunc(attr->ia_ctime, gran);
  if (ia_valid & IA_MODE) {
    umode_t mode = attr->ia_mode;
    // i_gid already holds the new group at this point, so the mode has to be copied after the
    // group.
    if (!may_keep_sgid(inode, inode->i_gid))
      mode &= ~S_ISGID;
    inode->i_mode = mode;
  }
}

int notify_change(dentry *d, iattr *attr, inode **) {
  inode *inode = d->d_inode;
  unsigned ia_valid = attr->ia_valid;
  WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
  if ((ia_valid & (IA_MODE | IA_UID | IA_GID | IA_TIMES_SET)) && (inode->i_flags & (IFL_IMMUTABLE | IFL_APPEND)))
    return -EPERM;
  // Setting times to now needs less than setting chosen times: write permission is enough for a
  // caller who is not the owner.
  if (ia_valid & IA_TOUCH) {
    if (inode->i_flags & IFL_IMMUTABLE)
      return -EPERM;
    if (!inode_owner_or_capable(inode)) {
      int error = inode_permission(inode, PERM_WRITE);
      if (error)
        return error;
    }
  }
  // A mode with set-id bits needs the set-id checks on the next write again.
  if ((ia_valid & IA_MODE) && ((attr->ia_mode & S_ISUID) || (attr->ia_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)))
    inode->i_flags &= ~IFL_NOSEC;
  timespec64 now = current_time(inode);
  attr->ia_ctime = now;
  if (!(ia_valid & IA_ATIME_SET))
    attr->ia_atime = now;
  if (!(ia_valid & IA_MTIME_SET))
    attr->ia_mtime = now;
  // ia_valid is a local copy of attr->ia_valid, so each change from here on is made to both.
  if ((ia_valid & IA_KILL_PRIV) && !cap_inode_need_killpriv(d))
    ia_valid = attr->ia_valid &= ~IA_KILL_PRIV;
  // The kill bits compute the mode themselves.
  BUG_ON((ia_valid & (IA_KILL_SUID | IA_KILL_SGID)) && (ia_valid & IA_MODE));
  if ((ia_valid & IA_KILL_SUID) && (inode->i_mode & S_ISUID)) {
    ia_valid = attr->ia_valid |= IA_MODE;
    attr->ia_mode = inode->i_mode & ~S_ISUID;
  }
  // Set-group-ID counts here only together with group execute. If the user bit was cleared just
  // above, its mode is taken further: 06755 becomes 02755 and then 0755.
  if ((ia_valid & IA_KILL_SGID) && (inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
    if (!(ia_valid & IA_MODE)) {
      ia_valid = attr->ia_valid |= IA_MODE;
      attr->ia_mode = inode->i_mode;
    }
    attr->ia_mode &= ~S_ISGID;
  }
  // Nothing is left to do if the kill bits found no set-id bit to clear and no other change was
  // asked for.
  if (!(attr->ia_valid & ~(IA_KILL_SUID | IA_KILL_SGID)))
    return 0;
  // An invalid ID already on the inode blocks the change too, unless this same call replaces it.
  if (((ia_valid & IA_UID) && attr->ia_uid == INVALID_ID) || ((ia_valid & IA_GID) && attr->ia_gid == INVALID_ID) ||
      (!(ia_valid & IA_UID) && inode->i_uid == INVALID_ID) || (!(ia_valid & IA_GID) && inode->i_gid == INVALID_ID))
    return -EOVERFLOW;
  // Delegations (never handed out here) are broken without waiting.
  if (inode->i_flctx) {
    int error = __break_lease(inode, O_WRONLY | O_NONBLOCK, FL_DELEG);
    if (error)
      return error;
  }
  int error = inode->i_op->setattr ? inode->i_op->setattr(d, attr) : simple_setattr(d, attr);
  if (!error)
    fsnotify_change(d, ia_valid);
  return error;
}

}  // namespace zavik
