// Virtual file system records and services used outside fs/.
#pragma once

#include <zavik/list.h>
#include <zavik/lockref.h>
#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/types.h>

namespace zavik {

struct dentry;
struct file;
struct inode;
struct module;
struct seq_file;
struct super_block;
struct vfsmount;

// Macros because host C headers define the same names with the same values.
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// File mode bits of an open file.
inline constexpr u32 FMODE_READ = 0x1;
inline constexpr u32 FMODE_WRITE = 0x2;
inline constexpr u32 FMODE_LSEEK = 0x4;
inline constexpr u32 FMODE_PREAD = 0x8;
inline constexpr u32 FMODE_PWRITE = 0x10;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

struct file_operations {
  module *owner;
  loff_t (*llseek)(file *file, loff_t offset, int whence);
  ssize_t (*read)(file *file, char __user *buf, size_t size, loff_t *ppos);
  ssize_t (*write)(file *file, const char __user *buf, size_t size, loff_t *ppos);
  int (*open)(inode *inode, file *file);
  int (*release)(inode *inode, file *file);
};

// FIXME: the open-file record's remaining fields (reference count, flags,
// credentials, ...) arrive with open file objects.
struct file {
  path f_path;
  inode *f_inode;
  const file_operations *f_op;
  u32 f_mode;
  u32 f_flags;
  loff_t f_pos;
  u64 f_version;
  void *private_data;
};

// Writes the file's path at the end of buf (buflen bytes) and returns its
// start, or an error pointer when it does not fit.
char *file_path(file *file, char *buf, int buflen);

// File-system type flags.
inline constexpr u32 FSF_REQUIRES_DEV = 0x1;
inline constexpr u32 FSF_HAS_SUBTYPE = 0x4;
inline constexpr u32 FSF_USERNS_MOUNT = 0x8;
inline constexpr u32 FSF_RENAME_MOVES_DENTRY = 0x8000;

struct file_system_type {
  const char *name;
  u32 fs_flags;
  dentry *(*mount)(file_system_type *type, int flags, const char *dev_name, void *data);
  void (*kill_sb)(super_block *sb);
  module *owner;
  file_system_type *next;
  hlist_head fs_supers;
};

int register_filesystem(file_system_type *fs);
int unregister_filesystem(file_system_type *fs);
file_system_type *get_fs_type(const char *name);
void get_filesystem(file_system_type *fs);
void put_filesystem(file_system_type *fs);
int get_filesystem_list(char *buf);
int filesystems_proc_show(seq_file *m, void *v);

// Start-up: the dentry and inode hash tables from boot memory, then the caches
// and the first mount.
void vfs_caches_init_early();
void vfs_caches_init();

}  // namespace zavik
