// Shared inside fs/kernfs: the tree mutex, attribute records, super-block
// records, and the operation tables the mount installs.
#pragma once

#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/spinlock.h>
#include <zavik/stat.h>
#include <zavik/xattr.h>

namespace zavik {

// The active count of a deactivated node with no active references left.
inline constexpr int KN_DEACTIVATED_BIAS = static_cast<int>(0x80000001u);

// Owner, group and times of a node that user space changed.
struct kernfs_iattrs {
  iattr ia_iattr;
  void *ia_secdata;
  u32 ia_secdata_len;
  simple_xattrs xattrs;
};

struct kernfs_super_info {
  super_block *sb;
  kernfs_root *root;
  const void *ns;
  list_head node;  // in root->supers
};

inline kernfs_super_info *kernfs_info(super_block *sb) { return static_cast<kernfs_super_info *>(sb->s_fs_info); }

inline kernfs_node *kernfs_dentry_node(dentry *d) {
  // A negative dentry has no node; a positive one's inode holds it.
  return d->d_inode ? static_cast<kernfs_node *>(d->d_inode->i_private) : nullptr;
}

inline bool kernfs_active(kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

// The tree mutex: every change of the tree and every walk of a children tree.
extern mutex kernfs_mutex;

// dir.cpp
extern const dentry_operations kernfs_dops;
extern const file_operations kernfs_dir_fops;
extern const inode_operations kernfs_dir_iops;
kernfs_node *kernfs_new_node(kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
int kernfs_add_one(kernfs_node *kn);

// file.cpp
extern const file_operations kernfs_file_fops;
void kernfs_drain_open_files(kernfs_node *kn);

// inode.cpp
extern const super_operations kernfs_sops;
extern const inode_operations kernfs_file_iops;
extern const inode_operations kernfs_symlink_iops;
// The "trusted." and "security." handlers of every kernfs super block.
extern const xattr_handler *const kernfs_xattr_handlers[];
ssize_t kernfs_iop_listxattr(dentry *d, char *buf, size_t size);
kernfs_iattrs *kernfs_iattrs_of(kernfs_node *kn);
int __kernfs_setattr(kernfs_node *kn, const iattr *iattr);
inode *kernfs_get_inode(super_block *sb, kernfs_node *kn);
void kernfs_evict_inode(inode *inode);
int kernfs_iop_permission(inode *inode, int mask);
int kernfs_iop_setattr(dentry *d, iattr *iattr);
int kernfs_iop_getattr(const path *path, stat_info *stat, u32 request_mask, unsigned int query_flags);

// symlink.cpp
const char *kernfs_iop_get_link(dentry *d, inode *inode, delayed_call *done);

}  // namespace zavik
