// kernfs mounts: one super block per (hierarchy, namespace tag), its root
// inode made from the hierarchy's root node, and the super operations.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernfs.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>

#include <asm/page.h>

#include "kernfs-internal.h"

namespace zavik {

namespace {

// Mounts a hierarchy by finding or creating the super block that matches its root and namespace
// tag. sget compares candidates with kernfs_test_super and sets up a new one with
// kernfs_set_super, after which kernfs_fill_super makes the root inode and dentry. The
// kernfs_super_info in s_fs_info ties a super block to its hierarchy and puts it on root->supers,
// which the notify worker walks under kernfs_mutex. Inodes are dropped as soon as they are unused,
// since their state lives on the nodes.
int kernfs_drop_inode(inode *) { return 1; }

// Both must match, so one hierarchy mounted with two different tags gets two super blocks, while a
// repeated mount shares one.
int kernfs_test_super(super_block *sb, void *data) {
  kernfs_super_info *sb_info = kernfs_info(sb);
  auto *info = static_cast<kernfs_super_info *>(data);
  return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(super_block *sb, void *data) {
  int error = set_anon_super(sb, data);
  // From here the super block owns data, and kernfs_kill_sb frees it.
  if (!error)
    sb->s_fs_info = data;
  return error;
}

int kernfs_fill_super(super_block *sb, unsigned long magic) {
  kernfs_super_info *info = kernfs_info(sb);
  info->sb = sb;
  sb->s_blocksize = PAGE_SIZE;
  sb->s_blocksize_bits = PAGE_SHIFT;
  sb->s_magic = magic;
  sb->s_op = &kernfs_sops;
  // One nanosecond, so timespec64_trunc leaves stored times unchanged.
  sb->s_time_gran = 1;
  sb->s_iflags |= SBI_NOEXEC | SBI_NODEV;
  sb->s_xattr = kernfs_xattr_handlers;
  // kernfs_get_inode copies node state into the inode, which needs the tree mutex.
  mutex_lock(&kernfs_mutex);
  inode *inode = kernfs_get_inode(sb, info->root->kn);
  mutex_unlock(&kernfs_mutex);
  if (!inode)
    return -ENOMEM;
  // Takes over the inode reference and drops it on failure, so no iput is needed here.
  dentry *root = d_make_root(inode);
  if (!root)
    return -ENOMEM;
  sb->s_root = root;
  sb->s_d_op = &kernfs_dops;
  return 0;
}

}  // namespace

namespace {

// Remounts and the mount table's options and paths are the hierarchy's.
int kernfs_sop_remount_fs(super_block *sb, int *flags, char *data) {
  kernfs_root *root = kernfs_info(sb)->root;
  kernfs_syscall_ops *scops = root->syscall_ops;
  // Both the table and each of its entries are optional; without them a remount succeeds and
  // changes nothing.
  if (scops && scops->remount_fs)
    return scops->remount_fs(root, flags, data);
  return 0;
}

int kernfs_sop_show_options(seq_file *sf, dentry *dentry) {
  kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
  kernfs_syscall_ops *scops = root->syscall_ops;
  if (scops && scops->show_options)
    return scops->show_options(sf, root);
  return 0;
}

int kernfs_sop_show_path(seq_file *sf, dentry *dentry) {
  kernfs_node *node = kernfs_dentry_node(dentry);
  kernfs_root *root = kernfs_root_of(node);
  kernfs_syscall_ops *scops = root->syscall_ops;
  if (scops && scops->show_path)
    return scops->show_path(sf, node, root);
  // Spaces, tabs, newlines and backslashes are escaped, because the mount table separates its
  // fields with white space.
  seq_dentry(sf, dentry, " \t\n\\");
  return 0;
}

}  // namespace

const super_operations kernfs_sops = {
    .alloc_inode = nullptr,
    .destroy_inode = nullptr,
    .drop_inode = kernfs_drop_inode,
    .evict_inode = kernfs_evict_inode,
    .put_super = nullptr,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

kernfs_root *kernfs_root_from_sb(super_block *sb) {
  // The operations table identifies a kernfs super block, so s_fs_info is interpreted just for
  // those and others give NULL.
  if (sb->s_op == &kernfs_sops)
    return kernfs_info(sb)->root;
  return nullptr;
}

const void *kernfs_super_ns(super_block *sb) { return kernfs_info(sb)->ns; }

dentry *kernfs_mount_ns(file_system_type *fs_type, int flags, kernfs_root *root, unsigned long magic,
                        bool *new_sb_created, const void *ns) {
  auto *info = static_cast<kernfs_super_info *>(kzalloc(sizeof(kernfs_super_info), GFP_KERNEL));
  if (!info)
    return ERR_PTR<dentry>(-ENOMEM);
  info->root = root;
  info->ns = ns;
  // Makes the node a list of its own, so the list_del in kernfs_kill_sb also works when filling
  // failed before info joined root->supers.
  INIT_LIST_HEAD(&info->node);
  super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
  // info is still ours if sget failed or returned an existing super block with its own record.
  // Otherwise the new super block owns it.
  if (IS_ERR(sb) || sb->s_fs_info != info)
    kfree(info);
  if (IS_ERR(sb))
    return ERR_CAST<dentry>(sb);
  if (new_sb_created)
    *new_sb_created = !sb->s_root;
  // A missing root dentry marks a super block that has not been filled yet; reused ones skip this
  // setup.
  if (!sb->s_root) {
    kernfs_super_info *sbi = kernfs_info(sb);
    int error = kernfs_fill_super(sb, magic);
    if (error) {
      deactivate_locked_super(sb);
      return ERR_PTR<dentry>(error);
    }
    sb->s_flags |= SBF_ACTIVE;
    mutex_lock(&kernfs_mutex);
    // Listed after filling succeeds, so the notify worker sees just super blocks that are ready
    // for inode lookups.
    list_add(&sbi->node, &root->supers);
    mutex_unlock(&kernfs_mutex);
  }
  return dget(sb->s_root);
}

void kernfs_kill_sb(super_block *sb) {
  kernfs_super_info *info = kernfs_info(sb);
  mutex_lock(&kernfs_mutex);
  // Unlisted first, so the notify worker no longer looks up inodes in a super block that is being
  // torn down.
  list_del(&info->node);
  mutex_unlock(&kernfs_mutex);
  kill_anon_super(sb);
  // Freed after kill_anon_super, because s_fs_info still points to it during the teardown.
  kfree(info);
}

}  // namespace zavik
