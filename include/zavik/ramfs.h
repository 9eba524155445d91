// ramfs: a writable file system that lives only in the dentry and page caches.
#pragma once

#include <zavik/fs.h>

namespace zavik {

// A new inode of the mode (owner from dir and the task), or NULL.
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, dev_t dev);
// Fills a new super block; options "mode=%o" (others ignored). 0, -ENOMEM,
// -EINVAL for a bad mode.
int ramfs_fill_super(super_block *sb, void *data, int silent);
// Registers "ramfs" on the first call only; 0 on later calls.
int init_ramfs_fs();
// The mount options shown for the super block (",mode=%o" unless 0755).
int ramfs_show_options(seq_file *m, dentry *root);

}  // namespace zavik
