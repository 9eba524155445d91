// Path names: permission checks on inodes, the path walk in lock-free and
// reference modes, and the last-component handling of opens.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>

#include "internal.h"

namespace zavik {

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
int sysctl_protected_fifos;
int sysctl_protected_regular;

void path_get(const path *p) {
  mntget(p->mnt);
  dget(p->dentry);
}

void path_put(const path *p) {
  dput(p->dentry);
  mntput(p->mnt);
}

namespace {

int acl_permission_check(inode *inode, int mask) {
  unsigned mode = inode->i_mode;
  if (likely(current_fsuid() == inode->i_uid))
    mode >>= 6;
  else if (in_group_p(inode->i_gid))
    mode >>= 3;
  if ((mask & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
    return 0;
  return -EACCES;
}

}  // namespace

int generic_permission(inode *inode, int mask) {
  if (acl_permission_check(inode, mask) == 0)
    return 0;
  if (S_ISDIR(inode->i_mode)) {
    if (!(mask & PERM_WRITE) && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
      return 0;
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
      return 0;
    return -EACCES;
  }
  mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
  if (mask == PERM_READ && capable_wrt_inode_uidgid(inode, CAP_DAC_READ_SEARCH))
    return 0;
  // Execution needs at least one execute bit, whatever the capabilities.
  if (!(mask & PERM_EXEC) || (inode->i_mode & S_IXUGO))
    if (capable_wrt_inode_uidgid(inode, CAP_DAC_OVERRIDE))
      return 0;
  return -EACCES;
}

int __inode_permission(inode *inode, int mask) {
  if (unlikely(mask & PERM_WRITE)) {
    if (inode->i_flags & IFL_IMMUTABLE)
      return -EPERM;
    if (inode->i_uid == INVALID_ID || inode->i_gid == INVALID_ID)
      return -EACCES;
  }
  if (likely(inode->i_opflags & OPF_FAST_PERMISSION))
    return generic_permission(inode, mask);
  if (inode->i_op->permission)
    return inode->i_op->permission(inode, mask);
  inode->i_opflags |= OPF_FAST_PERMISSION;
  return generic_permission(inode, mask);
}

int inode_permission(inode *inode, int mask) {
  if (unlikely(mask & PERM_WRITE)) {
    umode_t mode = inode->i_mode;
    if ((inode->i_sb->s_flags & SBF_RDONLY) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
      return -EROFS;
  }
  return __inode_permission(inode, mask);
}

bool inode_owner_or_capable(const inode *inode) {
  return current_fsuid() == inode->i_uid || capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

bool __check_sticky(inode *dir, inode *inode) {
  u32 fsuid = current_fsuid();
  if (inode->i_uid == fsuid || dir->i_uid == fsuid)
    return false;
  return !capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

}  // namespace zavik
