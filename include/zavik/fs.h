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

using umode_t = unsigned short;
using dev_t = u32;

// File types of a mode (macros for the same reason as above).
#ifndef S_IFMT
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif

// Inode state bits.
inline constexpr unsigned long ISTATE_NEW = 0x8;
inline constexpr unsigned long ISTATE_WILL_FREE = 0x10;
inline constexpr unsigned long ISTATE_FREEING = 0x20;
inline constexpr unsigned long ISTATE_CLEAR = 0x40;

// Inode opflags cached by the dentry cache.
inline constexpr unsigned short OPF_HAS_LOOKUP = 0x2;
inline constexpr unsigned short OPF_NO_FOLLOW = 0x4;
// Inode flag: an automount point.
inline constexpr unsigned IFL_AUTOMOUNT = 0x800;

struct inode_operations {
  dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags);
  const char *(*get_link)(dentry *d, inode *inode, void *done);
};

// FIXME: the inode's times, owners, page cache, locks and writeback state arrive
// with the rest of the inode cache.
struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  unsigned i_flags;
  const inode_operations *i_op;
  super_block *i_sb;
  unsigned long i_ino;
  unsigned i_nlink;
  dev_t i_rdev;
  loff_t i_size;
  unsigned long i_state;
  hlist_node i_hash;
  list_head i_sb_list;
  hlist_head i_dentry;
  int i_count;
  const file_operations *i_fop;
  u32 i_dir_seq;
  void *i_private;
};

struct super_operations {
  inode *(*alloc_inode)(super_block *sb);
  void (*destroy_inode)(inode *inode);
  int (*drop_inode)(inode *inode);
  void (*evict_inode)(inode *inode);
  void (*put_super)(super_block *sb);
};

// Super-block flags.
inline constexpr unsigned long SBF_RDONLY = 0x1;
inline constexpr unsigned long SBF_SUBMOUNT = 0x4000000;
inline constexpr unsigned long SBF_BORN = 0x20000000;
inline constexpr unsigned long SBF_ACTIVE = 0x40000000;
inline constexpr unsigned long SBF_KERNMOUNT = 0x400000;

// FIXME: freeze levels, the LRUs and their shrinker, quotas and the backing
// device arrive with the rest of the super-block code.
struct super_block {
  list_head s_list;
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  file_system_type *s_type;
  const super_operations *s_op;
  unsigned long s_flags;
  unsigned long s_magic;
  dentry *s_root;
  rw_semaphore s_umount;
  int s_count;
  int s_active;
  hlist_node s_instances;
  list_head s_mounts;
  list_head s_inodes;
  void *s_fs_info;
  const struct dentry_operations *s_d_op;
  char s_id[32];
  u32 s_time_gran;
};

super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data);
dentry *mount_nodev(file_system_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int));
dentry *mount_fs(file_system_type *type, int flags, const char *name, void *data);
int set_anon_super(super_block *s, void *data);
void deactivate_locked_super(super_block *sb);
void deactivate_super(super_block *sb);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);

inode *new_inode(super_block *sb);
inode *new_inode_pseudo(super_block *sb);
inode *iget_locked(super_block *sb, unsigned long ino);
void unlock_new_inode(inode *inode);
void __insert_inode_hash(inode *inode, unsigned long hashval);
void __remove_inode_hash(inode *inode);
unsigned int get_next_ino();
inode *igrab(inode *inode);
void ihold(inode *inode);
void iput(inode *inode);
// Boot option "ihash_entries=": the bucket count of the inode hash table.
int set_ihash_entries(char *str);
void inode_init_early();
void inode_init();

// Simple in-memory file systems.
extern const struct dentry_operations simple_dentry_operations;
extern const inode_operations simple_dir_inode_operations;
int always_delete_dentry(const dentry *d);
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);

// Start-up: the dentry and inode hash tables from boot memory, then the caches
// and the first mount.
void vfs_caches_init_early();
void vfs_caches_init();

}  // namespace zavik
