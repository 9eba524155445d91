// Setting the access and modification times of a file: utime, utimes,
// futimesat and utimensat, all through do_utimes.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/stat.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

constexpr long UTIME_NOW = 0x3fffffff;
constexpr long UTIME_OMIT = 0x3ffffffe;

bool nsec_valid(long nsec) {
  if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
    return true;
  return nsec >= 0 && nsec <= 999999999;
}

int utimes_common(const path *p, timespec64 *times) {
  int error = mnt_want_write(p->mnt);
  if (error)
    return error;
  if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
    times = nullptr;
  iattr newattrs = {};
  newattrs.ia_valid = IA_CTIME | IA_MTIME | IA_ATIME;
  if (times) {
    if (times[0].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~IA_ATIME;
    } else if (times[0].tv_nsec != UTIME_NOW) {
      newattrs.ia_atime = times[0];
      newattrs.ia_valid |= IA_ATIME_SET;
    }
    if (times[1].tv_nsec == UTIME_OMIT) {
      newattrs.ia_valid &= ~IA_MTIME;
    } else if (times[1].tv_nsec != UTIME_NOW) {
      newattrs.ia_mtime = times[1];
      newattrs.ia_valid |= IA_MTIME_SET;
    }
    newattrs.ia_valid |= IA_TIMES_SET;
  } else {
    newattrs.ia_valid |= IA_TOUCH;
  }
  inode *in = p->dentry->d_inode;
  // No delegation is ever handed out, so notify_change never asks for the
  // wait-and-retry of a broken one.
  inode_lock(in);
  error = notify_change(p->dentry, &newattrs, nullptr);
  inode_unlock(in);
  mnt_drop_write(p->mnt);
  return error;
}

}  // namespace

long do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags) {
  if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
    return -EINVAL;
  if (flags & ~AT_SYMLINK_NOFOLLOW)
    return -EINVAL;
  if (!filename && dfd != AT_FDCWD) {
    if (flags & AT_SYMLINK_NOFOLLOW)
      return -EINVAL;
    fd_ref f(fdget(static_cast<unsigned>(dfd)));
    if (!f)
      return -EBADF;
    int error = utimes_common(&f->f_path, times);
    return error;
  }
  unsigned lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
  return retry_estale([&](unsigned reval) -> long {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags | reval, &p);
    if (!error) {
      error = utimes_common(&p, times);
      path_put(&p);
    }
    return error;
  });
}

namespace {

// Two {seconds, fraction} pairs of 32-bit words; scale turns the fraction
// into nanoseconds. 0 or -EFAULT.
int get_times(const void __user *utimes, timespec64 *t, long scale) {
  s32 w[4];
  if (copy_from_user(w, utimes, sizeof w))
    return -EFAULT;
  for (int i = 0; i < 2; i++) {
    t[i].tv_sec = w[2 * i];
    t[i].tv_nsec = w[2 * i + 1];
    if (scale != 1) {
      if (t[i].tv_nsec < 0 || t[i].tv_nsec >= 1000000)
        return -EINVAL;
      t[i].tv_nsec *= scale;
    }
  }
  return 0;
}

long do_futimesat(int dfd, const char __user *filename, const void __user *utimes) {
  timespec64 t[2];
  if (utimes) {
    int error = get_times(utimes, t, 1000);
    if (error)
      return error;
  }
  return do_utimes(dfd, filename, utimes ? t : nullptr, 0);
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_utimensat(int dfd, const char __user *filename, const void __user *utimes, int flags) {
  timespec64 t[2];
  if (utimes) {
    int error = get_times(utimes, t, 1);
    if (error)
      return error;
    if (t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT)
      return 0;
  }
  return do_utimes(dfd, filename, utimes ? t : nullptr, flags);
}

ZAVIK_ASM_LINKAGE long sys_futimesat(int dfd, const char __user *filename, const void __user *utimes) {
  return do_futimesat(dfd, filename, utimes);
}

ZAVIK_ASM_LINKAGE long sys_utimes(const char __user *filename, const void __user *utimes) {
  return do_futimesat(AT_FDCWD, filename, utimes);
}

ZAVIK_ASM_LINKAGE long sys_utime(const char __user *filename, const void __user *times) {
  timespec64 t[2];
  if (times) {
    s32 w[2];
    if (copy_from_user(w, times, sizeof w))
      return -EFAULT;
    t[0] = {w[0], 0};
    t[1] = {w[1], 0};
  }
  return do_utimes(AT_FDCWD, filename, times ? t : nullptr, 0);
}

}  // namespace zavik
