// Shared inside fs/debugfs: the removal domain, the proxy tables and the
// default file operations.
#pragma once

#include <zavik/fs.h>
#include <zavik/srcu.h>

namespace zavik {

struct dentry;
struct seq_file;
struct super_block;

extern srcu_struct debugfs_srcu;

// Open only: full_proxy_open or open_proxy_open installs the rest.
extern const file_operations debugfs_full_proxy_file_operations;
extern const file_operations debugfs_open_proxy_file_operations;
extern const file_operations debugfs_noop_file_operations;

ssize_t debugfs_default_read_file(file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t debugfs_default_write_file(file *file, const char __user *buf, size_t count, loff_t *ppos);

// The remount slot, and the options shown for a mount (inode.cpp).
int debugfs_remount(super_block *sb, int *flags, char *data);
int debugfs_show_options(seq_file *m, dentry *root);

}  // namespace zavik
