// kernfs inodes: made on demand for the nodes a mount looks at, refreshed
// from the node (mode, owner, times, link count) under the tree mutex, with
// attribute changes kept on the node so they outlive the inode.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/pagemap.h>
#include <zavik/kernfs.h>
#include <zavik/mutex.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>

#include "kernfs-internal.h"

namespace zavik {

namespace {

// Guards only the one-time creation of attribute records.
DEFINE_MUTEX(iattr_mutex);

// Rounds the nanoseconds down to a multiple of gran: with 1000, 123456789 becomes 123456000. A
// gran of 0 or 1 returns early, which also avoids a division by zero, and a second or more clears
// the fraction.
timespec64 timespec64_trunc(timespec64 t, u32 gran) {
  if (gran <= 1)
    return t;
  if (gran >= 1000000000u)
    t.tv_nsec = 0;
  else
    t.tv_nsec -= t.tv_nsec % static_cast<long>(gran);
  return t;
}

// Copies node state into the inode, with kernfs_mutex held by the callers so that mode, owner and
// times come from one consistent moment. A node without an attribute record leaves the inode's
// owner and times as they are.
void kernfs_refresh_inode(kernfs_node *kn, inode *inode) {
  kernfs_iattrs *attrs = kn->iattr;
  inode->i_mode = kn->mode;
  if (attrs) {
    u32 gran = inode->i_sb->s_time_gran;
    inode->i_uid = attrs->ia_iattr.ia_uid;
    inode->i_gid = attrs->ia_iattr.ia_gid;
    inode->i_atime = timespec64_trunc(attrs->ia_iattr.ia_atime, gran);
    inode->i_mtime = timespec64_trunc(attrs->ia_iattr.ia_mtime, gran);
    inode->i_ctime = timespec64_trunc(attrs->ia_iattr.ia_ctime, gran);
  }
  // A directory is linked from its parent's entry, its own "." and the ".." of each subdirectory,
  // so 3 subdirectories give a count of 5.
  if (kernfs_type(kn) == KERNFS_DIR)
    set_nlink(inode, static_cast<unsigned>(kn->dir.subdirs + 2));
}

}  // namespace

// Returns the node's attribute record, creating it on first use, or NULL when memory runs out.
// Check and creation share one mutex, so two first users get the same record.
kernfs_iattrs *kernfs_iattrs_of(kernfs_node *kn) {
  mutex_guard guard(&iattr_mutex);
  if (kn->iattr)
    return kn->iattr;
  auto *attrs = static_cast<kernfs_iattrs *>(kzalloc(sizeof(kernfs_iattrs), GFP_KERNEL));
  if (!attrs)
    return nullptr;
  iattr *iattrs = &attrs->ia_iattr;
  // Starts from the node's mode, owner 0 and the current time, so a later change of one field
  // leaves sensible values in the others.
  iattrs->ia_mode = kn->mode;
  iattrs->ia_uid = 0;
  iattrs->ia_gid = 0;
  timespec64 now = current_kernel_time64();
  iattrs->ia_atime = iattrs->ia_mtime = iattrs->ia_ctime = now;
  simple_xattrs_init(&attrs->xattrs);
  // Stored after the record is filled, because kernfs_refresh_inode reads this pointer without
  // taking iattr_mutex.
  kn->iattr = attrs;
  return attrs;
}

// Applies just the fields marked in ia_valid; a size change is not recorded here. Both callers in
// these files hold kernfs_mutex. The record is obtained first, so -ENOMEM leaves the node
// unchanged.
int __kernfs_setattr(kernfs_node *kn, const iattr *iattr) {
  kernfs_iattrs *attrs = kernfs_iattrs_of(kn);
  if (!attrs)
    return -ENOMEM;
  struct iattr *iattrs = &attrs->ia_iattr;
  unsigned int ia_valid = iattr->ia_valid;
  if (ia_valid & IA_UID)
    iattrs->ia_uid = iattr->ia_uid;
  if (ia_valid & IA_GID)
    iattrs->ia_gid = iattr->ia_gid;
  if (ia_valid & IA_ATIME)
    iattrs->ia_atime = iattr->ia_atime;
  if (ia_valid & IA_MTIME)
    iattrs->ia_mtime = iattr->ia_mtime;
  if (ia_valid & IA_CTIME)
    iattrs->ia_ctime = iattr->ia_ctime;
  if (ia_valid & IA_MODE) {
    umode_t mode = iattr->ia_mode;
    // The mode is kept in two places and kernfs_refresh_inode reads kn->mode, so both have to
    // change together.
    iattrs->ia_mode = kn->mode = mode;
  }
  return 0;
}

int kernfs_setattr(kernfs_node *kn, const iattr *iattr) {
  mutex_guard guard(&kernfs_mutex);
  return __kernfs_setattr(kn, iattr);
}

// Checks the request, stores it on the node, then copies it to the inode. A failure in either of
// the first two steps returns before setattr_copy.
int kernfs_iop_setattr(dentry *d, iattr *iattr) {
  inode *inode = d->d_inode;
  kernfs_node *kn = inode ? static_cast<kernfs_node *>(inode->i_private) : nullptr;
  if (!kn)
    return -EINVAL;
  mutex_guard guard(&kernfs_mutex);
  int error = setattr_prepare(d, iattr);
  if (error)
    return error;
  error = __kernfs_setattr(kn, iattr);
  if (error)
    return error;
  setattr_copy(inode, iattr);
  return 0;
}

int kernfs_iop_getattr(const path *path, stat_info *stat, u32, unsigned int) {
  inode *inode = path->dentry->d_inode;
  kernfs_node *kn = static_cast<kernfs_node *>(inode->i_private);
  mutex_lock(&kernfs_mutex);
  // Another super block's inode for the same node may have changed its attributes, so the node is
  // read again before the inode is reported.
  kernfs_refresh_inode(kn, inode);
  mutex_unlock(&kernfs_mutex);
  generic_fillattr(inode, stat);
  return 0;
}

int kernfs_iop_permission(inode *inode, int mask) {
  // The caller may not sleep here, but kernfs_mutex can. -ECHILD makes the path walk start over in
  // a mode that may block.
  if (mask & PERM_NOT_BLOCK)
    return -ECHILD;
  kernfs_node *kn = static_cast<kernfs_node *>(inode->i_private);
  mutex_lock(&kernfs_mutex);
  kernfs_refresh_inode(kn, inode);
  mutex_unlock(&kernfs_mutex);
  return generic_permission(inode, mask);
}

// Returns the super block's inode for the node, or NULL without memory. An inode found in the
// cache comes back as it is; a new one is locked until it is filled in.
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn) {
  inode *inode = iget_locked(sb, kn->id.ino);
  if (!inode || !(inode->i_state & ISTATE_NEW))
    return inode;
  // The inode holds this reference for its whole life and kernfs_evict_inode drops it.
  kernfs_get(kn);
  inode->i_private = kn;
  inode->i_op = &kernfs_file_iops;
  inode->i_generation = kn->id.generation;
  inode->i_mode = kn->mode;
  // Defaults for nodes without an attribute record; the refresh that follows overwrites them when
  // there is one.
  inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
  kernfs_refresh_inode(kn, inode);
  switch (kernfs_type(kn)) {
    case KERNFS_DIR:
      inode->i_op = &kernfs_dir_iops;
      inode->i_fop = &kernfs_dir_fops;
      // Must follow the two assignments above, since it installs its own operations over them.
      if (kn->flags & KERNFS_EMPTY_DIR)
        make_empty_dir_inode(inode);
      break;
    case KERNFS_FILE:
      inode->i_size = kn->attr.size;
      inode->i_fop = &kernfs_file_fops;
      break;
    case KERNFS_LINK:
      inode->i_op = &kernfs_symlink_iops;
      break;
    default:
      BUG();
  }
  // Wakes lookups of the same inode number that are waiting for it to be filled, so it has to come
  // after every field is set.
  unlock_new_inode(inode);
  return inode;
}

// The put comes last because it may free the node. Page cache has to be emptied before
// clear_inode.
void kernfs_evict_inode(inode *inode) {
  kernfs_node *kn = static_cast<kernfs_node *>(inode->i_private);
  truncate_inode_pages_final(&inode->i_data);
  clear_inode(inode);
  kernfs_put(kn);
}

// Extended attributes live in the node's attribute record, made on first use.

ssize_t kernfs_iop_listxattr(dentry *d, char *buf, size_t size) {
  kernfs_node *kn = kernfs_dentry_node(d);
  // Even a plain listing creates the record, so it can fail with -ENOMEM. A dentry without a node
  // gets the same error.
  kernfs_iattrs *attrs = kn ? kernfs_iattrs_of(kn) : nullptr;
  if (!attrs)
    return -ENOMEM;
  return simple_xattr_list(d->d_inode, &attrs->xattrs, buf, size);
}

namespace {

int kernfs_xattr_get(const xattr_handler *h, dentry *, inode *inode, const char *suffix, void *value,
                     size_t size) {
  kernfs_iattrs *attrs = kernfs_iattrs_of(static_cast<kernfs_node *>(inode->i_private));
  if (!attrs)
    return -ENOMEM;
  // The handler receives the name without its prefix, for example "foo" for "trusted.foo". Values
  // are stored under the full name, so names with different prefixes do not collide in the node's
  // one list.
  return simple_xattr_get(&attrs->xattrs, xattr_full_name(h, suffix), value, size);
}

int kernfs_xattr_set(const xattr_handler *h, dentry *, inode *inode, const char *suffix, const void *value,
                     size_t size, int flags) {
  kernfs_iattrs *attrs = kernfs_iattrs_of(static_cast<kernfs_node *>(inode->i_private));
  if (!attrs)
    return -ENOMEM;
  return simple_xattr_set(&attrs->xattrs, xattr_full_name(h, suffix), value, size, flags);
}

// No security module stores labels, so "security." names are never set.
int kernfs_security_xattr_set(const xattr_handler *, dentry *, inode *inode, const char *, const void *, size_t,
                              int) {
  // The record is created even though the set is refused, so low memory shows up as -ENOMEM before
  // -EOPNOTSUPP.
  if (!kernfs_iattrs_of(static_cast<kernfs_node *>(inode->i_private)))
    return -ENOMEM;
  return -EOPNOTSUPP;
}

const xattr_handler kernfs_trusted_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = kernfs_xattr_get,
    .set = kernfs_xattr_set,
};

const xattr_handler kernfs_security_xattr_handler = {
    .name = nullptr,
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = nullptr,
    .get = kernfs_xattr_get,
    .set = kernfs_security_xattr_set,
};

}  // namespace

// Matched by prefix, and the NULL entry ends the table.
const xattr_handler *const kernfs_xattr_handlers[] = {&kernfs_trusted_xattr_handler,
                                                      &kernfs_security_xattr_handler, nullptr};

// Also the starting table for every new inode in kernfs_get_inode, which replaces it for
// directories and symlinks.
const inode_operations kernfs_file_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

}  // namespace zavik
