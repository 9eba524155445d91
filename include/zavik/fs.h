// Virtual file system records and services used outside fs/.
#pragma once

#include <zavik/list.h>
#include <zavik/lockref.h>
#include <zavik/mutex.h>
#include <zavik/rwsem.h>
#include <zavik/time.h>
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

struct dir_context;
struct poll_table_struct;
struct vm_area_struct;

// Directory-entry types reported by directory reads (the mode's type >> 12).
inline constexpr unsigned DT_UNKNOWN = 0;
inline constexpr unsigned DT_DIR = 4;
inline constexpr unsigned DT_REG = 8;
inline constexpr unsigned DT_LNK = 10;

struct file_operations {
  module *owner = nullptr;
  loff_t (*llseek)(file *file, loff_t offset, int whence) = nullptr;
  ssize_t (*read)(file *file, char __user *buf, size_t size, loff_t *ppos) = nullptr;
  ssize_t (*write)(file *file, const char __user *buf, size_t size, loff_t *ppos) = nullptr;
  int (*iterate_shared)(file *file, dir_context *ctx) = nullptr;
  unsigned int (*poll)(file *file, poll_table_struct *wait) = nullptr;
  long (*unlocked_ioctl)(file *file, unsigned int cmd, unsigned long arg) = nullptr;
  int (*mmap)(file *file, vm_area_struct *vma) = nullptr;
  int (*open)(inode *inode, file *file) = nullptr;
  int (*release)(inode *inode, file *file) = nullptr;
  int (*fsync)(file *file, loff_t start, loff_t end, int datasync) = nullptr;
  unsigned long (*get_unmapped_area)(file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) = nullptr;
};

// Emits one directory entry; returns non-zero when the caller's buffer is full.
using filldir_t = int (*)(dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned type);
struct dir_context {
  filldir_t actor;
  loff_t pos;
};

inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
// "." and ".." at positions 0 and 1; false when the reader stopped.
bool dir_emit_dots(file *file, dir_context *ctx);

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

struct iattr;
struct stat_info;

struct inode_operations {
  dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags) = nullptr;
  const char *(*get_link)(dentry *d, inode *inode, void *done) = nullptr;
  int (*permission)(inode *inode, int mask) = nullptr;
  int (*create)(inode *dir, dentry *d, umode_t mode, bool excl) = nullptr;
  int (*link)(dentry *old_dentry, inode *dir, dentry *d) = nullptr;
  int (*unlink)(inode *dir, dentry *d) = nullptr;
  int (*symlink)(inode *dir, dentry *d, const char *target) = nullptr;
  int (*mkdir)(inode *dir, dentry *d, umode_t mode) = nullptr;
  int (*rmdir)(inode *dir, dentry *d) = nullptr;
  int (*mknod)(inode *dir, dentry *d, umode_t mode, dev_t dev) = nullptr;
  int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags) = nullptr;
  int (*setattr)(dentry *d, iattr *attr) = nullptr;
  int (*getattr)(const path *path, stat_info *stat, u32 request_mask, unsigned int flags) = nullptr;
};

// Access bits asked of a permission check.
inline constexpr int PERM_EXEC = 0x1;
inline constexpr int PERM_WRITE = 0x2;
inline constexpr int PERM_READ = 0x4;
inline constexpr int PERM_NOT_BLOCK = 0x80;

// Attribute-change request (setattr): ia_valid says which fields count.
inline constexpr unsigned IA_MODE = 0x1;
inline constexpr unsigned IA_UID = 0x2;
inline constexpr unsigned IA_GID = 0x4;
inline constexpr unsigned IA_SIZE = 0x8;
inline constexpr unsigned IA_ATIME = 0x10;
inline constexpr unsigned IA_MTIME = 0x20;
inline constexpr unsigned IA_CTIME = 0x40;

struct iattr {
  unsigned ia_valid;
  umode_t ia_mode;
  u32 ia_uid;
  u32 ia_gid;
  loff_t ia_size;
  timespec64 ia_atime;
  timespec64 ia_mtime;
  timespec64 ia_ctime;
  file *ia_file;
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
  u32 i_uid;
  u32 i_gid;
  u32 i_generation;
  timespec64 i_atime;
  timespec64 i_mtime;
  timespec64 i_ctime;
};

// The time to stamp on an inode now, cut to its super block's granularity.
timespec64 current_time(inode *inode);
// Owner of a new inode: the current task, the group of a set-group-id dir.
void inode_init_owner(inode *inode, const struct inode *dir, umode_t mode);
// The mode-bit check with the superuser's overrides: 0 or -EACCES.
int generic_permission(inode *inode, int mask);
// Checks an attribute change against the caller's rights.
int setattr_prepare(dentry *d, iattr *attr);
// Copies the attributes of a checked change into the inode.
void setattr_copy(inode *inode, const iattr *attr);
// A directory that stays empty: every change in it is refused.
void make_empty_dir_inode(inode *inode);
// Frees a link body handed out by get_link.
void kfree_link(void *p);
// Copies the generic attributes of an inode into stat.
void generic_fillattr(inode *inode, stat_info *stat);
void set_nlink(inode *inode, unsigned nlink);
void inc_nlink(inode *inode);
void drop_nlink(inode *inode);
void clear_nlink(inode *inode);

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

// The once-per-object set-up of an inode embedded in a file system's own
// record (a slab constructor calls it).
void inode_init_once(inode *inode);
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
bool simple_positive(const dentry *d);
// 1 when the directory has no positive child.
int simple_empty(dentry *d);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
// -ENOTEMPTY for a directory that still has entries.
int simple_rmdir(inode *dir, dentry *d);
// Only the counts and times: the caller moves the dentry.
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags);

// Start-up: the dentry and inode hash tables from boot memory, then the caches
// and the first mount.
void vfs_caches_init_early();
void vfs_caches_init();

}  // namespace zavik
