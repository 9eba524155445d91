// devpts: the file system of pseudo-terminal slave nodes, and the calls the
// pseudo-terminal driver makes on it.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct dentry;
struct file;
struct seq_file;
struct super_block;
struct vfsmount;

inline constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;

struct pts_fs_info;

// The instance a "ptmx" file belongs to, with an active reference on it, or
// an error pointer.
pts_fs_info *devpts_acquire(file *filp);
void devpts_release(pts_fs_info *fsi);
// The devpts mount of fsi as seen from the ptmx file, with a reference.
vfsmount *devpts_mntget(file *filp, pts_fs_info *fsi);
// A free index, or -ENOMEM, -ENOSPC, -EIO.
int devpts_new_index(pts_fs_info *fsi);
void devpts_kill_index(pts_fs_info *fsi, int idx);
// The slave node of index, carrying priv; or an error pointer.
dentry *devpts_pty_new(pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(dentry *dentry);
void devpts_pty_kill(dentry *dentry);
int devpts_show_options(seq_file *seq, dentry *root);

// Limits of all instances together (kernel.pty sysctls).
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;

}  // namespace zavik
