// Virtual file system records and services used outside fs/.
#pragma once

#include <zavik/atomic.h>
#include <zavik/delayed_call.h>
#include <zavik/errseq.h>
#include <zavik/list_lru.h>
#include <zavik/shrinker.h>
#include <zavik/wait.h>
#include <zavik/fcntl.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/llist.h>
#include <zavik/lockref.h>
#include <zavik/mutex.h>
#include <zavik/rcupdate.h>
#include <zavik/radix-tree.h>
#include <zavik/rbtree.h>
#include <zavik/rwsem.h>
#include <zavik/stat.h>
#include <zavik/task_work.h>
#include <zavik/time.h>
#include <zavik/types.h>

namespace zavik {

struct backing_dev_info;
struct block_device;
struct dentry;
struct user_namespace;
struct file;
struct inode;
struct iov_iter;
struct file_io_control;
struct list_head;
struct module;
struct page;
struct seq_file;
struct super_block;
struct xattr_handler;
struct workqueue;
struct vfsmount;
struct writeback_control;

// Macros because host C headers define the same names with the same values.
#ifndef PATH_MAX
#define PATH_MAX 4096
#endif
#ifndef NAME_MAX
#define NAME_MAX 255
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
inline constexpr u32 FMODE_EXEC = 0x20;
inline constexpr u32 FMODE_NDELAY = 0x40;
inline constexpr u32 FMODE_EXCL = 0x80;         // a block device opened exclusively
inline constexpr u32 FMODE_WRITE_IOCTL = 0x100;
inline constexpr u32 FMODE_UNSIGNED_OFFSET = 0x2000;
inline constexpr u32 FMODE_PATH = 0x4000;
inline constexpr u32 FMODE_ATOMIC_POS = 0x8000;
inline constexpr u32 FMODE_WRITER = 0x10000;
inline constexpr u32 FMODE_CAN_READ = 0x20000;
inline constexpr u32 FMODE_CAN_WRITE = 0x40000;
inline constexpr u32 FMODE_OPENED = 0x80000;
inline constexpr u32 FMODE_STREAM = 0x200000;
inline constexpr u32 FMODE_NONOTIFY = 0x4000000;
inline constexpr u32 FMODE_NOWAIT = 0x8000000;

struct path {
  struct vfsmount *mnt;
  struct dentry *dentry;
};

inline bool path_equal(const path *a, const path *b) { return a->mnt == b->mnt && a->dentry == b->dentry; }
// Takes / drops a reference on both the mount and the dentry.
void path_get(const path *p);
void path_put(const path *p);

struct iov_iter;
struct poll_table_struct;
struct vm_area_struct;
struct pipe_info;
struct file_lock_context;
struct dir_context;
struct address_space;
struct cred;

// A read or write request handed to read_iter and write_iter.
struct file_io_control {
  struct file *ki_filp;
  loff_t ki_pos;
  void (*ki_complete)(file_io_control *req, long res, long res2);
  void *private_data;
  int ki_flags;
  int ki_hint;
};

// Request flags of a file_io_control.
inline constexpr int IOCB_APPEND = 0x2;
inline constexpr int IOCB_DIRECT = 0x4;
inline constexpr int IOCB_HIPRI = 0x8;
inline constexpr int IOCB_DSYNC = 0x10;
inline constexpr int IOCB_SYNC = 0x20;
inline constexpr int IOCB_NOWAIT = 0x80;

// Emits one directory entry; returns non-zero when the caller's buffer is full.
using filldir_t = int (*)(dir_context *ctx, const char *name, int namelen, loff_t offset, u64 ino, unsigned type);
struct dir_context {
  filldir_t actor;
  loff_t pos;
};

// Directory-entry types (the file-type bits of a mode shifted down by 12).
inline constexpr unsigned DT_UNKNOWN = 0;
inline constexpr unsigned DT_DIR = 4;
inline constexpr unsigned DT_REG = 8;
inline constexpr unsigned DT_LNK = 10;

inline bool dir_emit(dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type) {
  return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
// "." and ".." at positions 0 and 1; false when the reader stopped.
bool dir_emit_dots(file *file, dir_context *ctx);
// Runs the directory's walk from the file's position under its inode lock
// (shared for iterate_shared); 0, the walk's result or a negative error
// (-ENOTDIR, -EINTR, -ENOENT for a removed directory).
int iterate_dir(file *file, dir_context *ctx);

struct file_operations {
  module *owner = nullptr;
  loff_t (*llseek)(file *file, loff_t offset, int whence) = nullptr;
  ssize_t (*read)(file *file, char __user *buf, size_t size, loff_t *ppos) = nullptr;
  ssize_t (*write)(file *file, const char __user *buf, size_t size, loff_t *ppos) = nullptr;
  ssize_t (*read_iter)(file_io_control *req, iov_iter *to) = nullptr;
  ssize_t (*write_iter)(file_io_control *req, iov_iter *from) = nullptr;
  int (*iterate)(file *file, dir_context *ctx) = nullptr;
  int (*iterate_shared)(file *file, dir_context *ctx) = nullptr;
  unsigned (*poll)(file *file, poll_table_struct *pt) = nullptr;
  long (*unlocked_ioctl)(file *file, unsigned cmd, unsigned long arg) = nullptr;
  long (*compat_ioctl)(file *file, unsigned cmd, unsigned long arg) = nullptr;
  int (*mmap)(file *file, vm_area_struct *vma) = nullptr;
  int (*open)(inode *inode, file *file) = nullptr;
  int (*flush)(file *file, void *owner) = nullptr;
  int (*release)(inode *inode, file *file) = nullptr;
  int (*fsync)(file *file, loff_t start, loff_t end, int datasync) = nullptr;
  int (*fasync)(int fd, file *file, int on) = nullptr;
  int (*lock)(file *file, int cmd, void *fl) = nullptr;
  ssize_t (*sendpage)(file *file, void *page, int offset, size_t size, loff_t *ppos, int more) = nullptr;
  unsigned long (*get_unmapped_area)(file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags) = nullptr;
  int (*check_flags)(int flags) = nullptr;
  int (*flock)(file *file, int cmd, void *fl) = nullptr;
  ssize_t (*splice_write)(pipe_info *pipe, file *out, loff_t *ppos, size_t len, unsigned flags) = nullptr;
  ssize_t (*splice_read)(file *in, loff_t *ppos, pipe_info *pipe, size_t len, unsigned flags) = nullptr;
  int (*setlease)(file *file, long arg, void **lease, void **priv) = nullptr;
  long (*fallocate)(file *file, int mode, loff_t offset, loff_t len) = nullptr;
  void (*show_fdinfo)(seq_file *m, file *f) = nullptr;
  ssize_t (*copy_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len, unsigned flags) = nullptr;
  int (*clone_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, u64 len) = nullptr;
  ssize_t (*dedupe_file_range)(file *src, u64 loff, u64 len, file *dst, u64 dst_loff) = nullptr;
};

// Every slot empty: path-only files get it.
extern const file_operations empty_file_operations;

// Per-open-file readahead window, in pages.
struct file_ra_state {
  unsigned int start;       // first page of the current window
  unsigned int size;        // pages in the window
  unsigned int async_size;  // the next window starts when this many remain unread
  unsigned int ra_pages;    // largest window for this file
  unsigned int mmap_miss;   // recent fault misses
  loff_t prev_pos;          // byte just after the last read; -1 before any
};

struct pid;

// Who is signalled when asynchronous notification fires on a file. Changed
// with interrupts masked: the signalling side may run in an interrupt.
struct file_owner {
  ::zavik::pid *pid;  // NULL: nobody
  int pid_type;       // PIDTYPE_PID, PIDTYPE_PGID, or PIDTYPE_MAX for one thread
  u32 uid, euid;      // of the task that set the owner
  int signum;         // 0: plain SIGIO
};

// An open file. The reference count is atomic because lock-free descriptor
// lookups raise it; the record is freed one grace period after its release.
struct file {
  // The delayed-release link, then the release's task work, then the RCU
  // callback that frees the record.
  union {
    llist_node fu_llist;
    callback_head fu_twork;
    rcu_head fu_rcuhead;
  } f_u;
  path f_path;
  inode *f_inode;
  const file_operations *f_op;
  int f_write_hint;
  atomic_t f_count;
  u32 f_flags;
  u32 f_mode;
  mutex f_pos_lock;
  loff_t f_pos;
  const cred *f_cred;
  u64 f_version;
  void *private_data;
  list_head f_ep_links;
  list_head f_tfile_llink;
  address_space *f_mapping;
  file_ra_state f_ra;
  errseq_t f_wb_err;  // writeback error sample taken at open
  file_owner f_owner;
};

inline file *get_file(file *f) {
  atomic_inc(&f->f_count);
  return f;
}
// Drops a reference; the last one releases the file from task context.
void fput(file *file);
// The same, releasing at once in the caller (kernel threads only).
void __fput_sync(file *file);
// Drops a record that never finished opening.
void put_filp(file *file);
// A new zeroed record holding the caller's credentials, or ERR_PTR(-ENFILE / -ENOMEM).
file *get_empty_filp();
// A record over path (whose references it takes over) with mode and ops.
file *alloc_file(const path *path, u32 mode, const file_operations *fop);
// Runs every release queued for later now.
void flush_delayed_fput();
unsigned long get_max_files();
void files_init();
void files_maxfiles_init();
// fs.file-nr (count, 0, fs.file-max); fs.file-max is NR_FILE until memory is sized.
extern unsigned long files_stat[3];
inline constexpr unsigned long NR_FILE = 8192;
// The count of existing file records.
long get_nr_files();

int nonseekable_open(inode *inode, file *filp);
int stream_open(inode *inode, file *filp);

inline inode *file_inode(const file *f) { return f->f_inode; }

// Open-file mode bit set by file advice: reads are random, no readahead.
inline constexpr u32 FMODE_RANDOM = 0x1000;

// The operations of a mapping, in their fixed slot order. An empty slot is
// an unsupported operation or the caller's default.
struct address_space_operations {
  int (*writepage)(page *page, writeback_control *wbc) = nullptr;
  int (*readpage)(file *file, page *page) = nullptr;
  int (*writepages)(address_space *mapping, writeback_control *wbc) = nullptr;
  int (*set_page_dirty)(page *page) = nullptr;
  int (*readpages)(file *file, address_space *mapping, list_head *pages, unsigned nr_pages) = nullptr;
  int (*write_begin)(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     page **pagep, void **fsdata) = nullptr;
  int (*write_end)(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   page *page, void *fsdata) = nullptr;
  sector_t (*bmap)(address_space *mapping, sector_t block) = nullptr;
  void (*invalidatepage)(page *page, unsigned int offset, unsigned int length) = nullptr;
  int (*releasepage)(page *page, gfp_t gfp) = nullptr;
  void (*freepage)(page *page) = nullptr;
  ssize_t (*direct_IO)(file_io_control *iocb, iov_iter *iter) = nullptr;
  int (*migratepage)(address_space *mapping, page *newpage, page *page, int mode) = nullptr;
  bool (*isolate_page)(page *page, int mode) = nullptr;
  void (*putback_page)(page *page) = nullptr;
  int (*launder_page)(page *page) = nullptr;
  int (*is_partially_uptodate)(page *page, unsigned long from, unsigned long count) = nullptr;
  void (*is_dirty_writeback)(page *page, bool *dirty, bool *writeback) = nullptr;
  int (*error_remove_page)(address_space *mapping, page *page) = nullptr;
  int (*swap_activate)(void *sis, file *file, sector_t *span) = nullptr;
  void (*swap_deactivate)(file *file) = nullptr;
};

// The page cache of one object: its pages by index, and what maps them.
struct address_space {
  inode *host;                  // NULL for swap-cache spaces
  radix_tree_root page_tree;    // index -> page or exceptional entry
  int i_mmap_writable;          // shared writable mappings
  rb_root_cached i_mmap;        // the areas that map the object
  rw_semaphore i_mmap_rwsem;    // protects i_mmap
  unsigned long nrpages;        // page entries in page_tree
  unsigned long nrexceptional;  // shadow and swap entries in page_tree
  unsigned long writeback_index;  // where the next cyclic writeback resumes
  const address_space_operations *a_ops;
  unsigned long flags;          // MAPPING_* bit numbers
  gfp_t gfp_mask;               // for this object's page-cache pages
  list_head private_list;
  void *private_data;
  errseq_t wb_err;              // writeback error sequence
};

// Bit numbers of address_space.flags.
inline constexpr unsigned MAPPING_EIO = 0;
inline constexpr unsigned MAPPING_ENOSPC = 1;
inline constexpr unsigned MAPPING_MM_ALL_LOCKS = 2;
inline constexpr unsigned MAPPING_UNEVICTABLE = 3;
inline constexpr unsigned MAPPING_EXITING = 4;
inline constexpr unsigned MAPPING_NO_WRITEBACK_TAGS = 5;

// An empty mapping: no pages, no operations, page-cache allocations with
// GFP_HIGHUSER_MOVABLE; tree nodes are allocated atomically (the tree is
// changed with interrupts masked).
inline void address_space_init_once(address_space *mapping) {
  mapping->host = nullptr;
  INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC | __GFP_ACCOUNT);
  mapping->i_mmap_writable = 0;
  mapping->i_mmap = rb_root_cached{{nullptr}, nullptr};
  init_rwsem(&mapping->i_mmap_rwsem);
  mapping->nrpages = 0;
  mapping->nrexceptional = 0;
  mapping->writeback_index = 0;
  mapping->a_ops = nullptr;
  mapping->flags = 0;
  mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
  INIT_LIST_HEAD(&mapping->private_list);
  mapping->private_data = nullptr;
  mapping->wb_err = 0;
}

// Asynchronous notification. A driver object (pipe, socket, terminal) keeps a
// list of these entries, one per file that asked for SIGIO.
struct fasync_struct {
  int magic;  // 0x4601
  int fa_fd;  // the descriptor reported in the signal
  fasync_struct *fa_next;
  file *fa_file;  // NULL once the entry is being removed
  rcu_head fa_rcu;
};
// on: add or update the file's entry (1 added, 0 updated, -ENOMEM); off:
// remove it (1 removed, 0 none). FASYNC in the file's flags follows.
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp);
// The halves of fasync_helper for callers that allocate entries themselves:
// insert returns the existing entry (only its descriptor updated) or NULL
// when n was linked.
fasync_struct *fasync_insert_entry(int fd, file *filp, fasync_struct **fapp, fasync_struct *n);
int fasync_remove_entry(file *filp, fasync_struct **fapp);
fasync_struct *fasync_alloc();
void fasync_free(fasync_struct *n);
// Signals every entry's owner (band: POLL_IN 1 .. POLL_HUP 6); safe in interrupts.
void kill_fasync(fasync_struct **fp, int sig, int band);
void send_sigio(file_owner *fown, int fd, int band);
// 1 when an owner is set, else 0.
int send_sigurg(file_owner *fown);
// arg < 0: process group -arg; 0: nobody; else that process (-ESRCH, -EINVAL).
int f_setown(file *filp, long arg, int force);
void __f_setown(file *filp, ::zavik::pid *pid, int type, int force);
void f_delown(file *filp);
int f_getown(file *filp);
int fcntl_init();

// The services fcntl hands commands to: file locks and leases (rec is the
// user's record copied in: 36 bytes, or 32 for the 64-bit commands), pipe
// sizes and memory-file seals.
long fcntl_getlk(file *filp, unsigned cmd, void *rec);
long fcntl_setlk(unsigned fd, file *filp, unsigned cmd, void *rec);
long fcntl_getlk64(file *filp, unsigned cmd, void *rec);
long fcntl_setlk64(unsigned fd, file *filp, unsigned cmd, void *rec);
long fcntl_getlease(file *filp);
long fcntl_setlease(unsigned fd, file *filp, long arg);
long pipe_fcntl(file *filp, unsigned cmd, unsigned long arg);
long shmem_fcntl(file *filp, unsigned cmd, unsigned long arg);

// ioctl: the commands the file layer answers, then vfs_ioctl, which hands the
// rest to the unlocked_ioctl slot (-ENOTTY without one, or for -ENOIOCTLCMD).
long do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(file *filp, unsigned cmd, unsigned long arg);
// FS_IOC_RESVSP: the user's 48-byte record, whence 0, 1 or 2.
int ioctl_preallocate(file *filp, void __user *argp);

// An extent-map request as a file system's fiemap operation sees it.
struct fiemap_extent_info {
  u32 fi_flags;             // FIEMAP_FLAG_*
  u32 fi_extents_mapped;    // extents filled in (or counted)
  u32 fi_extents_max;       // capacity of the user array; 0: only count
  void __user *fi_extents_start;  // the user array of 56-byte extents
};
inline constexpr u32 FIEMAP_FLAG_SYNC = 0x1;
inline constexpr u32 FIEMAP_FLAG_XATTR = 0x2;
inline constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;
inline constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
inline constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
inline constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
inline constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
inline constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
inline constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
inline constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
inline constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
inline constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
// Adds one extent: 1 when the array is full or the extent is the last, 0 to
// go on, -EFAULT.
int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags);
// -EBADR with the unsupported flags left in the request.
int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags);

// Clone and deduplicate ranges (FICLONE, FICLONERANGE, FIDEDUPERANGE). The
// deduplication request is the user's record copied in (big-endian), its
// per-destination results filled in place.
int do_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, u64 len);
int vfs_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, u64 len);
long vfs_dedupe_file_range(file *file, u8 *same);


// Writes the file's path at the end of buf (buflen bytes) and returns its
// start, or an error pointer when it does not fit.
char *file_path(file *file, char *buf, int buflen);
// Path names, written at the end of buf and ending with its last byte (a NUL);
// the result points at the name's start or is an error pointer
// (-ENAMETOOLONG, never a truncated name).
// Relative to the current task's root; " (deleted)" follows an unlinked file.
char *d_path(const path *p, char *buf, int buflen);
// Relative to root; NULL when the path is not below it.
char *__d_path(const path *p, const path *root, char *buf, int buflen);
// From the top of the path's mount tree; -EINVAL outside any mounted tree.
char *d_absolute_path(const path *p, char *buf, int buflen);
// Within the dentry's own file system ("/" for its root); dentry_path adds
// "//deleted" to an unlinked dentry.
char *__dentry_path(dentry *d, char *buf, int buflen);
char *dentry_path_raw(dentry *d, char *buf, int buflen);
char *dentry_path(dentry *d, char *buf, int buflen);
// d_dname helpers: "/name (deleted)", and a formatted name of at most 63 bytes.
char *simple_dname(dentry *d, char *buf, int buflen);
__printf(4, 5) char *dynamic_dname(dentry *d, char *buf, int buflen, const char *fmt, ...);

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

// Opening files: the common step that turns a looked-up inode into an open
// file, the openers of kernel code, and the helpers file systems call.
struct filename;
int do_dentry_open(file *f, inode *ino, int (*open_fn)(inode *, file *));
[[nodiscard]] int vfs_open(const path *p, file *f);
int finish_open(file *f, dentry *d, int (*open_fn)(inode *, file *), int *opened);
int finish_no_open(file *f, dentry *d);
int open_check_o_direct(file *f);
int generic_file_open(inode *ino, file *filp);
[[nodiscard]] file *dentry_open(const path *p, int flags, const cred *cred);
[[nodiscard]] file *filp_clone_open(file *oldfile);
[[nodiscard]] file *filp_open(const char *name, int flags, umode_t mode);
[[nodiscard]] file *file_open_name(filename *name, int flags, umode_t mode);
[[nodiscard]] file *file_open_root(dentry *d, vfsmount *mnt, const char *name, int flags, umode_t mode);
long do_sys_open(int dfd, const char __user *name, int flags, umode_t mode);
int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp);
long vfs_truncate(const path *p, loff_t length);
int vfs_fallocate(file *f, int mode, loff_t offset, loff_t len);
// The set-id bits (IA_KILL_*) a change by the caller must clear, or 0.
int should_remove_suid(dentry *d);
// True when programs may not be run from the path's mount.
bool path_noexec(const path *p);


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
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#define S_ISUID 04000
#define S_ISGID 02000
#define S_ISVTX 01000
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#endif
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)

// The largest file offset a page-indexed file can reach.
inline constexpr loff_t MAX_LFS_FILESIZE = 0x7fffffffffffffffll;
inline constexpr loff_t MAX_NON_LFS = 0x7fffffff;

// Inode state bits.
inline constexpr unsigned long ISTATE_NEW = 0x8;
inline constexpr unsigned long ISTATE_WILL_FREE = 0x10;
inline constexpr unsigned long ISTATE_FREEING = 0x20;
inline constexpr unsigned long ISTATE_CLEAR = 0x40;
inline constexpr unsigned long ISTATE_SYNC = 0x80;
inline constexpr unsigned long ISTATE_REFERENCED = 0x100;
// An unnamed file (O_TMPFILE) that linkat may still give a name.
inline constexpr unsigned long ISTATE_LINKABLE = 0x400;
// A directory in use as the upper or work directory of an overlay mount.
inline constexpr unsigned long ISTATE_OVL_INUSE = 0x4000;

// Inode opflags cached by the dentry cache and the permission check.
inline constexpr unsigned short OPF_FAST_PERMISSION = 0x1;
inline constexpr unsigned short OPF_HAS_LOOKUP = 0x2;
inline constexpr unsigned short OPF_NO_FOLLOW = 0x4;
inline constexpr unsigned short OPF_XATTR = 0x8;
inline constexpr unsigned short OPF_DEFAULT_READLINK = 0x10;
// Inode flags.
inline constexpr unsigned IFL_SYNC = 0x1;
inline constexpr unsigned IFL_NOATIME = 0x2;
inline constexpr unsigned IFL_APPEND = 0x4;
inline constexpr unsigned IFL_IMMUTABLE = 0x8;
inline constexpr unsigned IFL_DEAD = 0x10;
inline constexpr unsigned IFL_PRIVATE = 0x200;
inline constexpr unsigned IFL_SWAPFILE = 0x100;
inline constexpr unsigned IFL_DIRSYNC = 0x40;
inline constexpr unsigned IFL_NOCMTIME = 0x80;
inline constexpr unsigned IFL_AUTOMOUNT = 0x800;
inline constexpr unsigned IFL_NOSEC = 0x1000;
// Inode state: every dirty bit.
inline constexpr unsigned long ISTATE_DIRTY_SYNC = 0x1;
inline constexpr unsigned long ISTATE_DIRTY_DATASYNC = 0x2;
inline constexpr unsigned long ISTATE_DIRTY_PAGES = 0x4;
inline constexpr unsigned long ISTATE_DIRTY_TIME = 0x800;
inline constexpr unsigned long ISTATE_DIRTY =
    ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES | ISTATE_DIRTY_TIME;
// Writeback: the time-stamp dirt is due; the flusher has it on its I/O list.
inline constexpr unsigned long ISTATE_DIRTY_TIME_EXPIRED = 0x1000;
inline constexpr unsigned long ISTATE_SYNC_QUEUED = 0x20000;

// Attribute-change request (setattr): ia_valid says which fields count.
inline constexpr unsigned IA_MODE = 0x1;
inline constexpr unsigned IA_UID = 0x2;
inline constexpr unsigned IA_GID = 0x4;
inline constexpr unsigned IA_SIZE = 0x8;
inline constexpr unsigned IA_ATIME = 0x10;
inline constexpr unsigned IA_MTIME = 0x20;
inline constexpr unsigned IA_CTIME = 0x40;
inline constexpr unsigned IA_ATIME_SET = 0x80;
inline constexpr unsigned IA_MTIME_SET = 0x100;
inline constexpr unsigned IA_FORCE = 0x200;
inline constexpr unsigned IA_KILL_SUID = 0x800;
inline constexpr unsigned IA_KILL_SGID = 0x1000;
inline constexpr unsigned IA_FILE = 0x2000;
inline constexpr unsigned IA_KILL_PRIV = 0x4000;
inline constexpr unsigned IA_OPEN = 0x8000;
inline constexpr unsigned IA_TIMES_SET = 0x10000;
inline constexpr unsigned IA_TOUCH = 0x20000;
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

// What statfs reports.
struct statfs_info {
  long f_type;
  long f_bsize;
  u64 f_blocks;
  u64 f_bfree;
  u64 f_bavail;
  u64 f_files;
  u64 f_ffree;
  u32 f_fsid[2];
  long f_namelen;
  long f_frsize;
  long f_flags;
};

struct inode_operations {
  dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags) = nullptr;
  // The link's text; done is set to what releases it, when given.
  const char *(*get_link)(dentry *d, inode *inode, delayed_call *done) = nullptr;
  int (*permission)(inode *inode, int mask) = nullptr;
  void *(*get_acl)(inode *inode, int type) = nullptr;
  int (*readlink)(dentry *d, char __user *buf, int len) = nullptr;
  int (*create)(inode *dir, dentry *d, umode_t mode, bool excl) = nullptr;
  int (*link)(dentry *old_dentry, inode *dir, dentry *d) = nullptr;
  int (*unlink)(inode *dir, dentry *d) = nullptr;
  int (*symlink)(inode *dir, dentry *d, const char *target) = nullptr;
  int (*mkdir)(inode *dir, dentry *d, umode_t mode) = nullptr;
  int (*rmdir)(inode *dir, dentry *d) = nullptr;
  int (*mknod)(inode *dir, dentry *d, umode_t mode, dev_t dev) = nullptr;
  int (*rename)(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags) = nullptr;
  int (*setattr)(dentry *d, iattr *attr) = nullptr;
  int (*getattr)(const path *p, stat_info *stat, u32 request_mask, unsigned flags) = nullptr;
  ssize_t (*listxattr)(dentry *d, char *list, size_t size) = nullptr;
  int (*fiemap)(inode *inode, void *info, u64 start, u64 len) = nullptr;
  int (*update_time)(inode *inode, timespec64 *time, int flags) = nullptr;
  // 0 with the file opened (finish_open), 1 when only looked up (finish_no_open);
  // *opened gets bit 0x1 when the file was created.
  int (*atomic_open)(inode *dir, dentry *d, file *f, unsigned open_flag, umode_t create_mode, int *opened) = nullptr;
  int (*tmpfile)(inode *dir, dentry *d, umode_t mode) = nullptr;
  int (*set_acl)(inode *inode, void *acl, int type) = nullptr;
};

struct inode {
  umode_t i_mode;
  unsigned short i_opflags;
  u32 i_uid;
  u32 i_gid;
  unsigned i_flags;
  const inode_operations *i_op;
  super_block *i_sb;
  address_space *i_mapping;
  unsigned long i_ino;
  unsigned i_nlink;
  dev_t i_rdev;
  loff_t i_size;
  timespec64 i_atime;
  timespec64 i_mtime;
  timespec64 i_ctime;
  unsigned short i_bytes;
  unsigned i_blkbits;
  u64 i_blocks;
  unsigned long i_state;
  rw_semaphore i_rwsem;
  hlist_node i_hash;
  list_head i_lru;
  list_head i_sb_list;
  hlist_head i_dentry;
  int i_count;
  atomic_t i_writecount;
  const file_operations *i_fop;
  union {
    char *i_link;
    u32 i_dir_seq;
  };
  u32 i_generation;
  u64 i_sequence;  // the futex key's name for the inode, 0 until first needed
  void *i_private;
  list_head i_devices;  // link in the cached character device's inode list
  struct cdev *i_cdev;
  block_device *i_bdev;  // a block-device node's record while acquired
  address_space i_data;     // the inode's own page cache
  list_head i_io_list;      // on its device's dirty-inode lists
  unsigned long dirtied_when;  // jiffies when it was first dirtied
  unsigned long dirtied_time_when;  // jiffies when its time stamps were first dirtied
  list_head i_wb_list;      // on its super block's list of inodes under writeback
  int i_write_hint;         // the write-lifetime hint (0 to 5), under i_rwsem
  int i_dio_count;          // direct I/O requests in flight
  u64 i_version;            // raised by time updates that carry the version bit
  u32 i_fsnotify_mask;      // events watched on this inode
  struct fsnotify_mark_connector *i_fsnotify_marks;  // its marks, or NULL
  struct pipe_info *i_pipe;               // a FIFO's pipe while it is open
  struct file_lock_context *i_flctx;      // its locks and leases, made on the first lock
  rcu_head i_rcu;           // frees the inode a grace period after eviction
};

// The inode lock (directory changes, attribute changes, writes).
inline void inode_lock(inode *inode) { down_write(&inode->i_rwsem); }
inline void inode_unlock(inode *inode) { up_write(&inode->i_rwsem); }
inline void inode_lock_shared(inode *inode) { down_read(&inode->i_rwsem); }
inline void inode_unlock_shared(inode *inode) { up_read(&inode->i_rwsem); }

inline loff_t i_size_read(const inode *inode) { return inode->i_size; }
inline void i_size_write(inode *inode, loff_t size) { inode->i_size = size; }
void set_nlink(inode *inode, unsigned nlink);
void inc_nlink(inode *inode);
void drop_nlink(inode *inode);
void clear_nlink(inode *inode);
// The time to stamp on an inode now, cut to its super block's granularity.
timespec64 current_time(inode *inode);
// Records that the inode (flags: ISTATE_DIRTY_* bits) needs writing back.
void __mark_inode_dirty(inode *inode, int flags);
inline void mark_inode_dirty(inode *inode) {
  __mark_inode_dirty(inode, static_cast<int>(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES));
}
inline void mark_inode_dirty_sync(inode *inode) { __mark_inode_dirty(inode, static_cast<int>(ISTATE_DIRTY_SYNC)); }
// An inode time as the attribute record keeps it.
inline stat_time to_stat_time(const timespec64 &t) {
  return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)};
}
// Copies the generic attributes of an inode into stat.
int vfs_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned query_flags);
int vfs_getattr_nosec(const path *p, stat_info *stat, u32 request_mask, unsigned query_flags);
int vfs_statfs(const path *p, statfs_info *buf);
super_block *user_get_super(dev_t dev);
void drop_super(super_block *sb);
void inode_add_bytes(inode *in, loff_t bytes);
void __inode_add_bytes(inode *in, loff_t bytes);
void inode_sub_bytes(inode *in, loff_t bytes);
void __inode_sub_bytes(inode *in, loff_t bytes);
loff_t inode_get_bytes(inode *in);
void inode_set_bytes(inode *in, loff_t bytes);
void generic_fillattr(inode *inode, stat_info *stat);
// Checks an attribute change against the caller's rights.
int setattr_prepare(dentry *d, iattr *attr);
int inode_newsize_ok(const inode *inode, loff_t offset);
// Applies a checked attribute change (caller holds the inode lock).
int notify_change(dentry *d, iattr *attr, inode **delegated_inode);
// Copies the attributes of a checked change into the inode.
void setattr_copy(inode *inode, const iattr *attr);
// Owner of a new inode: the current task, the group of a set-group-id dir.
void inode_init_owner(inode *inode, const struct inode *dir, umode_t mode);
// Write access to an inode against deniers of it (running programs).
int get_write_access(inode *inode);
inline void put_write_access(inode *inode) { atomic_dec(&inode->i_writecount); }
int deny_write_access(file *file);
void allow_write_access(file *file);

// Services of the file layer the page cache calls.
// Updates the access time unless the inode, super block or mount says not
// to (noatime, read-only, relatime with a recent stamp, frozen).
void touch_atime(const path *path);
bool atime_needs_update(const path *path, inode *inode);
// Sets the stamps of which (0x1 access, 0x2 modification, 0x4 change, 0x8
// version) to time and marks the inode dirty; 0.
int generic_update_time(inode *inode, timespec64 *time, int which);
// should_remove_suid plus IA_KILL_PRIV for file capabilities; 0 for IFL_NOSEC.
int dentry_needs_remove_privs(dentry *d);
inline void file_accessed(file *file) {
  if (!(file->f_flags & O_NOATIME))
    touch_atime(&file->f_path);
}
// Clears set-user-ID and set-group-ID bits before a write; 0 or an error.
int file_remove_privs(file *file);
// Sets the modification and change times to now; 0 or an error.
int file_update_time(file *file);
// The file's fsync over [start, end]; -EINVAL when it has none.
int vfs_fsync_range(file *file, loff_t start, loff_t end, int datasync);
int vfs_fsync(file *file, int datasync);

// Directory changes with their permission checks (the parent's inode lock
// held by the caller); stacked file systems call them on their layers.
int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl);
int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev);
int vfs_mkdir(inode *dir, dentry *d, umode_t mode);
int vfs_symlink(inode *dir, dentry *d, const char *oldname);
int vfs_whiteout(inode *dir, dentry *d);
int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry, inode **delegated_inode);
int vfs_unlink(inode *dir, dentry *d, inode **delegated_inode);
int vfs_rmdir(inode *dir, dentry *d);
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, inode **delegated_inode,
               unsigned flags);
// Locks two parents for a rename: the ancestor of the other among them, or NULL.
dentry *lock_rename(dentry *p1, dentry *p2);
void unlock_rename(dentry *p1, dentry *p2);
// A link's text (done releases it), or an error.
const char *vfs_get_link(dentry *d, delayed_call *done);
// Copies a link's text (no NUL) to buffer, at most buflen bytes: the length
// copied or a negative error.
int vfs_readlink(dentry *d, char __user *buffer, int buflen);
// Buffer heads of a page: freed when all are clean and unused (1), the
// default invalidation and dirtying for mappings with buffers.
int try_to_free_buffers(page *page);
void block_invalidatepage(page *page, unsigned int offset, unsigned int length);
int __set_page_dirty_buffers(page *page);


struct super_operations {
  inode *(*alloc_inode)(super_block *sb) = nullptr;
  void (*destroy_inode)(inode *inode) = nullptr;
  void (*dirty_inode)(inode *inode, int flags) = nullptr;
  int (*write_inode)(inode *inode, void *wbc) = nullptr;
  int (*drop_inode)(inode *inode) = nullptr;
  void (*evict_inode)(inode *inode) = nullptr;
  void (*put_super)(super_block *sb) = nullptr;
  int (*sync_fs)(super_block *sb, int wait) = nullptr;
  int (*freeze_super)(super_block *sb) = nullptr;
  int (*freeze_fs)(super_block *sb) = nullptr;
  int (*thaw_super)(super_block *sb) = nullptr;
  int (*unfreeze_fs)(super_block *sb) = nullptr;
  int (*statfs)(dentry *d, statfs_info *buf) = nullptr;
  int (*remount_fs)(super_block *sb, int *flags, char *data) = nullptr;
  void (*umount_begin)(super_block *sb) = nullptr;
  int (*show_options)(seq_file *m, dentry *root) = nullptr;
  int (*show_devname)(seq_file *m, dentry *root) = nullptr;
  int (*show_path)(seq_file *m, dentry *root) = nullptr;
  int (*show_stats)(seq_file *m, dentry *root) = nullptr;
  int (*bdev_try_to_free_page)(super_block *sb, page *p, gfp_t wait) = nullptr;
  long (*nr_cached_objects)(super_block *sb, shrink_control *sc) = nullptr;
  long (*free_cached_objects)(super_block *sb, shrink_control *sc) = nullptr;
};

// Super-block flags.
inline constexpr unsigned long SBF_RDONLY = 0x1;
inline constexpr unsigned long SBF_NOSUID = 0x2;
inline constexpr unsigned long SBF_NODEV = 0x4;
inline constexpr unsigned long SBF_NOEXEC = 0x8;
inline constexpr unsigned long SBF_SYNCHRONOUS = 0x10;
inline constexpr unsigned long SBF_MANDLOCK = 0x40;
inline constexpr unsigned long SBF_DIRSYNC = 0x80;
inline constexpr unsigned long SBF_NOATIME = 0x400;
inline constexpr unsigned long SBF_NODIRATIME = 0x800;
inline constexpr unsigned long SBF_SILENT = 0x8000;
inline constexpr unsigned long SBF_POSIXACL = 0x10000;
inline constexpr unsigned long SBF_I_VERSION = 0x800000;
inline constexpr unsigned long SBF_LAZYTIME = 0x2000000;
inline constexpr unsigned long SBF_NOSEC = 0x10000000;
inline constexpr unsigned long SBF_NOUSER = 0x80000000;
inline constexpr unsigned long SBF_SUBMOUNT = 0x4000000;
inline constexpr unsigned long SBF_BORN = 0x20000000;
inline constexpr unsigned long SBF_ACTIVE = 0x40000000;
inline constexpr unsigned long SBF_KERNMOUNT = 0x400000;
// The flags a remount may change.
inline constexpr unsigned long SBF_RMT_MASK = SBF_RDONLY | SBF_SYNCHRONOUS | SBF_MANDLOCK | SBF_I_VERSION | SBF_LAZYTIME;

// Internal super-block flags.
inline constexpr unsigned SBI_NOEXEC = 0x2;
inline constexpr unsigned SBI_NODEV = 0x4;
inline constexpr unsigned SBI_MULTIROOT = 0x8;
inline constexpr unsigned SBI_USERNS_VISIBLE = 0x10;  // mountable in a user namespace
// The deepest a file system may be stacked on others.
inline constexpr int FILESYSTEM_MAX_STACK_DEPTH = 2;

// Freeze levels: writers of level L (1 to 3) hold that level's lock shared;
// freezing takes the levels one by one for writing.
enum : int {
  SB_UNFROZEN = 0,
  SB_FREEZE_WRITE = 1,
  SB_FREEZE_PAGEFAULT = 2,
  SB_FREEZE_FS = 3,
  SB_FREEZE_COMPLETE = 4,
};
inline constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
  int frozen;
  wait_queue_head wait_unfrozen;
  rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// Quota support is not built; only the semaphore of its state is kept.
struct quota_info {
  rw_semaphore dqio_sem;
};

// A disk or partition named by number: paired with an inode of the "bdev"
// pseudo file system whose page cache caches the device's contents.
struct hd_struct;
struct gendisk;
struct request_queue;
struct backing_dev_info;
struct block_device {
  u32 bd_dev;                  // major in the top 12 bits, minor below
  int bd_openers;
  inode *bd_inode;             // the paired inode; its mapping caches the device
  super_block *bd_super;       // the file system mounted on it, or NULL
  mutex bd_mutex;              // held around opens, closes and rescans
  void *bd_claiming;           // the holder in the middle of claiming (whole disk)
  void *bd_holder;             // the exclusive holder
  int bd_holders;              // exclusive claims held
  bool bd_write_holder;        // an exclusive writer blocked event polling
  list_head bd_holder_disks;   // stacked disks holding this device
  block_device *bd_contains;   // the whole-disk device (itself for a disk)
  unsigned bd_block_size;      // block size of the device's cache
  u8 bd_partno;
  hd_struct *bd_part;
  unsigned int bd_part_count;  // opens of its partitions (whole disk only)
  bool bd_invalidated;         // the partitions must be scanned again
  gendisk *bd_disk;
  request_queue *bd_queue;
  backing_dev_info *bd_bdi;
  list_head bd_list;           // on the list of all records
  unsigned long bd_private;    // for the holder
  int bd_fsfreeze_count;
  mutex bd_fsfreeze_mutex;
};

// Block-device records by device number, referenced; bdput drops one.
block_device *bdget(u32 dev);
void bdput(block_device *bdev);
block_device *bdgrab(block_device *bdev);
// The record paired with a "bdev" inode.
block_device *I_BDEV(inode *inode);
// The record of a block-device node, with a reference, or NULL.
block_device *bd_acquire(inode *inode);
void bd_forget(inode *inode);
// Forgets the cached record of a removed device number.
void bdev_unhash_inode(u32 dev);
long nr_blockdev_pages();
void iterate_bdevs(void (*func)(block_device *, void *), void *arg);
extern super_block *blockdev_superblock;
inline bool sb_is_blkdev_sb(const super_block *sb) { return sb == blockdev_superblock; }
// Opening (FMODE_* bits) and closing; blkdev_get consumes the caller's
// reference on failure.
int blkdev_get(block_device *bdev, u32 mode, void *holder);
block_device *blkdev_get_by_path(const char *path, u32 mode, void *holder);
block_device *blkdev_get_by_dev(u32 dev, u32 mode, void *holder);
block_device *lookup_bdev(const char *path);
void blkdev_put(block_device *bdev, u32 mode);
// Block size and size.
int set_blocksize(block_device *bdev, int size);
int sb_set_blocksize(super_block *sb, int size);
int sb_min_blocksize(super_block *sb, int size);
void bd_set_size(block_device *bdev, loff_t size);
void set_init_blocksize(block_device *bdev);
int revalidate_disk(gendisk *disk);
int check_disk_change(block_device *bdev);
// Cache maintenance.
void kill_bdev(block_device *bdev);
void invalidate_bdev(block_device *bdev);
int sync_blockdev(block_device *bdev);
int __sync_blockdev(block_device *bdev, int wait);
int fsync_bdev(block_device *bdev);
// Drops the device's cached pages; -EBUSY while a file system holds them.
int __invalidate_device(block_device *bdev, bool kill_dirty);
// Updates the device's size after the disk's capacity changed.
void check_disk_size_change(gendisk *disk, block_device *bdev);
// Freezing the file system on a device.
super_block *freeze_bdev(block_device *bdev);
int thaw_bdev(block_device *bdev, super_block *sb);
void emergency_thaw_all();
// Page read and write through a driver's page operation.
int bdev_read_page(block_device *bdev, u64 sector, page *p);
int bdev_write_page(block_device *bdev, u64 sector, page *p, writeback_control *wbc);
void bdev_cache_init();
// A file system on the block device at dev_name, opened exclusively, and
// its kill_sb.
dentry *mount_bdev(file_system_type *fs_type, int flags, const char *dev_name, void *data,
                   int (*fill_super)(super_block *, void *, int));
void kill_block_super(super_block *sb);
// fsync of simple files: the range, the associated buffers and the inode;
// generic_file_fsync then flushes the device's cache.
int __generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
int generic_file_fsync(file *f, loff_t start, loff_t end, int datasync);
// The operations of block-device nodes and of each device's own mapping.
extern const file_operations def_blk_fops;
extern const address_space_operations def_blk_aops;
ssize_t blkdev_direct_IO(file_io_control *iocb, iov_iter *iter);
int ioctl_by_bdev(block_device *bdev, unsigned cmd, unsigned long arg);

struct super_block {
  list_head s_list;
  dev_t s_dev;
  unsigned char s_blocksize_bits;
  unsigned long s_blocksize;
  loff_t s_maxbytes;
  file_system_type *s_type;
  const super_operations *s_op;
  const struct export_operations *s_export_op;  // file handles, or NULL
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
  const xattr_handler *const *s_xattr;
  mutex s_vfs_rename_mutex;  // one cross-directory rename at a time
  unsigned s_max_links;      // 0: no limit on link counts
  backing_dev_info *s_bdi;  // the device behind this file system's page cache
  workqueue *s_dio_done_wq;  // completes asynchronous direct I/O ("dio/<id>")
  list_head s_inodes_wb;    // inodes with pages under writeback
  unsigned s_iflags;        // SBI_*
  hlist_head s_roots;       // dentries obtained from file handles
  quota_info s_dquot;
  sb_writers s_writers;
  char *s_subtype;          // kmalloc'ed, shown after the type name
  shrinker s_shrink;        // reclaims the unused dentries and inodes
  long s_remove_count;      // inodes with no links not yet destroyed
  int s_readonly_remount;   // 1 while a read-only remount is being prepared
  hlist_head s_pins;        // killed before a read-only remount
  list_lru s_dentry_lru;    // unused dentries, oldest first
  list_lru s_inode_lru;     // unused inodes, oldest first
  rcu_head rcu;
  mutex s_sync_lock;        // one sync of the inodes at a time
  int s_stack_depth;
  unsigned char s_uuid[16];
  block_device *s_bdev;     // the device of a block-device file system, or NULL
  void *s_mtd;              // the flash device of flash file systems
  unsigned s_mode;          // how the block device was opened
};

// A super block of the type (locked, one active reference): the first one
// test accepts, else a new one set up by set; an error pointer on failure
// (-EPERM without CAP_SYS_ADMIN for mounts that are not the kernel's own).
super_block *sget(file_system_type *type, int (*test)(super_block *, void *), int (*set)(super_block *, void *),
                  int flags, void *data);
super_block *sget_userns(file_system_type *type, int (*test)(super_block *, void *),
                         int (*set)(super_block *, void *), int flags, user_namespace *user_ns, void *data);
dentry *mount_nodev(file_system_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int));
// One super block for the type; a second mount remounts it with its options.
dentry *mount_single(file_system_type *type, int flags, void *data, int (*fill_super)(super_block *, void *, int));
// One super block per namespace object ns.
dentry *mount_ns(file_system_type *type, int flags, void *data, void *ns, user_namespace *user_ns,
                 int (*fill_super)(super_block *, void *, int));
void free_anon_bdev(dev_t dev);
// s_umount taken shared without sleeping, for a live, rooted, born super block.
bool trylock_super(super_block *sb);
// Calls f on every live, born super block with a root, s_umount held shared.
void iterate_supers(void (*f)(super_block *, void *), void *arg);
void iterate_supers_type(file_system_type *type, void (*f)(super_block *, void *), void *arg);
super_block *get_super(block_device *bdev);
super_block *get_super_thawed(block_device *bdev);
super_block *get_super_exclusive_thawed(block_device *bdev);
super_block *get_active_super(block_device *bdev);
void drop_super_exclusive(super_block *sb);
// Changes the remountable flags (caller holds s_umount exclusively): 0 or
// -EBUSY (frozen; writers or unlinked files on a read-only remount) or the
// file system's error; force goes on despite them.
int do_remount_sb(super_block *sb, int flags, void *data, int force);
// Sets the read-only-remount mark unless a mount has writers or an unlinked
// file is still open: 0 or -EBUSY.
int sb_prepare_remount_readonly(super_block *sb);
// Queues a forced read-only remount of every block-device file system.
void emergency_remount();
// Queues a write of every file system's dirty data and of every block
// device (safe where sleeping is not: the work runs later).
void emergency_sync();
// A private backing device for the super block: 0 or an error.
int super_setup_bdi_name(super_block *sb, const char *fmt, ...) __printf(2, 3);
int super_setup_bdi(super_block *sb);
// Writes all dirty data and metadata of the file system.
int sync_filesystem(super_block *sb);

// Freeze protection: 1 when entered; with wait false, 0 instead of sleeping
// while the level is being frozen.
int __sb_start_write(super_block *sb, int level, bool wait);
void __sb_end_write(super_block *sb, int level);
inline void sb_start_write(super_block *sb) { (void)__sb_start_write(sb, SB_FREEZE_WRITE, true); }
inline bool sb_start_write_trylock(super_block *sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
inline void sb_end_write(super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
inline void sb_start_pagefault(super_block *sb) { (void)__sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
inline void sb_end_pagefault(super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
inline void sb_start_intwrite(super_block *sb) { (void)__sb_start_write(sb, SB_FREEZE_FS, true); }
inline void sb_end_intwrite(super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }
// The write level of a regular file's super block around a change of its data.
void file_start_write(file *f);
void file_end_write(file *f);
// Holds every writer off level by level and syncs: 0, -EBUSY when already
// frozen, or the file system's error. thaw_super: 0 or -EINVAL when not frozen.
int freeze_super(super_block *sb);
int thaw_super(super_block *sb);
dentry *mount_fs(file_system_type *type, int flags, const char *name, void *data);
int set_anon_super(super_block *s, void *data);
void deactivate_locked_super(super_block *sb);
void deactivate_super(super_block *sb);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);

// The once-per-object set-up of an inode embedded in a file system's own
// record (a slab constructor calls it).
void init_special_inode(inode *inode, umode_t mode, dev_t rdev);
void inode_init_once(inode *inode);
inode *new_inode(super_block *sb);
inode *new_inode_pseudo(super_block *sb);
// A cached inode with a reference once its creator is done with it, or a
// new one (ISTATE_NEW, hashed) for the caller to fill and unlock; NULL when
// out of memory.
inode *iget_locked(super_block *sb, unsigned long ino);
inode *iget5_locked(super_block *sb, unsigned long hashval, int (*test)(inode *, void *),
                    int (*set)(inode *, void *), void *data);
// Lookups that never allocate.
inode *ilookup(super_block *sb, unsigned long ino);
inode *ilookup5(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
inode *ilookup5_nowait(super_block *sb, unsigned long hashval, int (*test)(inode *, void *), void *data);
// match: 0 go on, 1 this one, anything else stop with NULL; never sleeps.
inode *find_inode_nowait(super_block *sb, unsigned long hashval, int (*match)(inode *, unsigned long, void *),
                         void *data);
// Hashes a new inode with ISTATE_NEW: 0, or -EBUSY when a live one has the key.
int insert_inode_locked(inode *inode);
int insert_inode_locked4(inode *in, unsigned long hashval, int (*test)(inode *, void *), void *data);
void unlock_new_inode(inode *inode);
// Bad inodes: every operation fails with EIO. make_bad_inode unhashes the
// inode and swaps its tables; iget_failed does that to a new inode whose
// reading failed, unlocks and drops it.
void make_bad_inode(inode *inode);
bool is_bad_inode(const inode *inode);
void iget_failed(inode *inode);
// Stacked file systems: size and block count, or every attribute, of src.
void fsstack_copy_inode_size(inode *dst, inode *src);
void fsstack_copy_attr_all(inode *dest, const inode *src);
// A number above max_reserved no hashed inode of sb uses.
unsigned long iunique(super_block *sb, unsigned long max_reserved);
void __iget(inode *inode);
void clear_inode(inode *inode);
void free_inode_nonrcu(inode *inode);
void inode_sb_list_add(inode *inode);
int generic_delete_inode(inode *inode);
// Caches an unused clean inode of an active super block on its LRU.
void inode_add_lru(inode *inode);
// The shrinker's inode pass: frees up to sc->nr_to_scan LRU entries.
long prune_icache_sb(super_block *sb, shrink_control *sc);
// 1 when some inode stayed busy (dirty ones count unless kill_dirty).
int invalidate_inodes(super_block *sb, bool kill_dirty);
long get_nr_dirty_inodes();
// Inodes in existence, and those of them on LRU lists.
long inode_count();
long inode_unused_count();
bool inode_needs_sync(const inode *inode);
void inode_nohighmem(inode *inode);
sector_t bmap(inode *inode, sector_t block);
void inode_set_flags(inode *inode, unsigned flags, unsigned mask);
void inode_dio_wait(inode *inode);
extern const address_space_operations empty_aops;
// Writes an inode's dirty pages and metadata (waiting when sync).
int write_inode_now(inode *inode, int sync);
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
extern const inode_operations simple_symlink_inode_operations;
extern const file_operations simple_dir_operations;
extern const super_operations libfs_default_super_ops;
int always_delete_dentry(const dentry *d);
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags);
ssize_t generic_read_dir(file *file, char __user *buf, size_t size, loff_t *ppos);
int noop_fsync(file *file, loff_t start, loff_t end, int datasync);
int simple_nosetlease(file *file, long arg, void **lease, void **priv);
const char *simple_get_link(dentry *d, inode *inode, delayed_call *done);
void kfree_link(void *p);
// A link target read through the page cache (page 0, cut at the size).
const char *page_get_link(dentry *d, inode *inode, delayed_call *done);
// Writes a link target of len bytes (its NUL included) into page 0;
// __page_symlink allocates without file-system reclaim when nofs is set.
int __page_symlink(inode *inode, const char *symname, int len, bool nofs);
int page_symlink(inode *inode, const char *symname, int len);
extern const inode_operations page_symlink_inode_operations;
// Seeking and reading through the page cache, read-only mapping.
extern const file_operations generic_ro_fops;
int simple_open(inode *inode, file *file);
// A child that has an inode and is hashed.
bool simple_positive(const dentry *d);
// True when the directory has no positive child.
bool simple_empty(dentry *d);
int simple_link(dentry *old_dentry, inode *dir, dentry *d);
int simple_unlink(inode *dir, dentry *d);
// -ENOTEMPTY for a directory that still has entries.
int simple_rmdir(inode *dir, dentry *d);
// Rename flags (macros for the same reason as PATH_MAX).
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 0x1u
#define RENAME_EXCHANGE 0x2u
#define RENAME_WHITEOUT 0x4u
#endif
// Only the counts and times: the caller moves the dentry.
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned flags);
int simple_setattr(dentry *d, iattr *attr);
int simple_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned flags);
int simple_statfs(dentry *d, statfs_info *buf);
int dcache_dir_open(inode *inode, file *file);
int dcache_dir_close(inode *inode, file *file);
loff_t dcache_dir_lseek(file *file, loff_t offset, int whence);
int dcache_readdir(file *file, dir_context *ctx);

// One file of a table-built super block; the index is the inode number, a
// NULL name skips it and an empty name ends the table.
struct simple_file_descr {
  const char *name;
  const file_operations *ops;
  int mode;
};
int simple_fill_super(super_block *s, unsigned long magic, const simple_file_descr *files);
// A kernel-internal super block whose root dentry is named by name.
dentry *mount_pseudo_xattr(file_system_type *fs_type, const char *name, const super_operations *ops,
                           const xattr_handler *const *xattr, const dentry_operations *dops,
                           unsigned long magic);
inline dentry *mount_pseudo(file_system_type *fs_type, const char *name, const super_operations *ops,
                            const dentry_operations *dops, unsigned long magic) {
  return mount_pseudo_xattr(fs_type, name, ops, nullptr, dops, magic);
}
// An internal mount kept while *count is above zero.
int simple_pin_fs(file_system_type *type, vfsmount **mount, int *count);
void simple_release_fs(vfsmount **mount, int *count);
inode *alloc_anon_inode(super_block *s);
void make_empty_dir_inode(inode *inode);
bool is_empty_dir_inode(const inode *inode);
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks);

// A file handle's body in 32-bit words.
inline constexpr int FILEID_INO32_GEN = 1;
inline constexpr int FILEID_INO32_GEN_PARENT = 2;
struct fid {
  struct {
    u32 ino;
    u32 gen;
    u32 parent_ino;
    u32 parent_gen;
  } i32;
};
dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *, u64, u32));
dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *, u64, u32));

// Copies between a buffer of available bytes and user (or kernel) memory at *ppos.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count);

// One-shot transaction files: a request written, the answer read back.
inline constexpr size_t SIMPLE_TRANSACTION_LIMIT = 4096 - sizeof(u32);
char *simple_transaction_get(file *file, const char __user *buf, size_t size);
void simple_transaction_set(file *file, size_t n);
ssize_t simple_transaction_read(file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(inode *inode, file *file);

// Numeric attribute files.
int simple_attr_open(inode *inode, file *file, int (*get)(void *, u64 *), int (*set)(void *, u64), const char *fmt);
int simple_attr_release(inode *inode, file *file);
ssize_t simple_attr_read(file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(file *file, const char __user *buf, size_t len, loff_t *ppos);

// Permission checks on the mode bits (mask: PERM_* bits).
inline constexpr int PERM_EXEC = 0x1;
inline constexpr int PERM_WRITE = 0x2;
inline constexpr int PERM_READ = 0x4;
inline constexpr int PERM_APPEND = 0x8;
inline constexpr int PERM_ACCESS = 0x10;
inline constexpr int PERM_OPEN = 0x20;
inline constexpr int PERM_CHDIR = 0x40;
inline constexpr int PERM_NOT_BLOCK = 0x80;
[[nodiscard]] int generic_permission(inode *inode, int mask);
[[nodiscard]] int inode_permission(inode *inode, int mask);

// Reading and writing. Each gives the bytes moved or a negative error.
struct iovec;
int rw_verify_area(int rw, file *f, const loff_t *ppos, size_t count);
ssize_t __vfs_read(file *f, char __user *buf, size_t count, loff_t *pos);
ssize_t __vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos);
// The same on kernel buffers; __kernel_write skips the write-mode and range checks.
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags);
ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_copy_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, size_t len, unsigned flags);
// Cuts a vector to cover at most `to` bytes; the elements kept.
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to);

// Seeking helpers for implementations.
loff_t vfs_setpos(file *file, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek(file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t fixed_size_llseek(file *file, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *file, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *file, loff_t offset, int whence, loff_t size);
loff_t default_llseek(file *file, loff_t offset, int whence);
loff_t noop_llseek(file *file, loff_t offset, int whence);
loff_t no_llseek(file *file, loff_t offset, int whence);
loff_t vfs_llseek(file *file, loff_t offset, int whence);
#ifndef SEEK_DATA
#define SEEK_DATA 3
#define SEEK_HOLE 4
#endif

// Start-up: the dentry and inode hash tables from boot memory, then the caches
// and the first mount.
void vfs_caches_init_early();
void vfs_caches_init();

}  // namespace zavik
