// The overlay file system: one writable upper directory over read-only lower
// directories, joined into one tree. Records shared by its files, the
// on-disk attribute names, the origin handle and the helpers every file uses.
#pragma once

#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/stat.h>
#include <zavik/types.h>

namespace zavik {

struct cred;
struct vfsmount;
struct kstatfs;

// Magic numbers identify a file system type in statfs results, so the value is visible to user
// space and must not change.
inline constexpr unsigned long OVERLAYFS_SUPER_MAGIC = 0x794c7630;
inline constexpr int OVL_MAX_STACK = 500;

// statx request bits used here.
inline constexpr u32 OVL_STATX_NLINK = 0x4;
// The numbering is that of statx masks. A caller that needs just the inode number, as the
// directory reader does, asks for this bit alone.
inline constexpr u32 OVL_STATX_INO = 0x100;
// All of the low eleven bits, so it already contains the link count bit 0x4 and the inode number
// bit 0x100.
inline constexpr u32 OVL_STATX_BASIC = 0x7ff;

// The overlay's attributes on the upper file system.
#define OVL_XATTR_PREFIX "trusted.overlay."
// The prefix is a macro because adjacent string literals join at compile time, giving
// "trusted.overlay.opaque" here; a constexpr pointer could not be joined this way.
inline constexpr const char *OVL_XATTR_OPAQUE = OVL_XATTR_PREFIX "opaque";
inline constexpr const char *OVL_XATTR_REDIRECT = OVL_XATTR_PREFIX "redirect";
inline constexpr const char *OVL_XATTR_ORIGIN = OVL_XATTR_PREFIX "origin";
inline constexpr const char *OVL_XATTR_IMPURE = OVL_XATTR_PREFIX "impure";
inline constexpr const char *OVL_XATTR_NLINK = OVL_XATTR_PREFIX "nlink";
// sizeof counts the terminating NUL, so one is taken off: 17 - 1 = 16 characters to compare when
// testing for the prefix.
inline constexpr size_t OVL_XATTR_PREFIX_LEN = sizeof(OVL_XATTR_PREFIX) - 1;

// Path type bits.
inline constexpr int OVL_PATH_UPPER = 1;
// The path type values are masks and combine: 3 is an upper directory merged with lower ones, 5 an
// upper object with a recorded origin. Zero means none of the three holds.
inline constexpr int OVL_PATH_MERGE = 2;
inline constexpr int OVL_PATH_ORIGIN = 4;
inline bool OVL_TYPE_UPPER(int t) { return t & OVL_PATH_UPPER; }
inline bool OVL_TYPE_MERGE(int t) { return t & OVL_PATH_MERGE; }
inline bool OVL_TYPE_ORIGIN(int t) { return t & OVL_PATH_ORIGIN; }

// ovl_inode flag numbers.
inline constexpr int OVL_IMPURE = 0;
// These are bit numbers for ovl_set_flag, ovl_clear_flag and ovl_test_flag, not masks like the
// path type bits. OVL_IMPURE is 0, so using it as a mask would test nothing.
inline constexpr int OVL_INDEX = 1;

// The origin file handle as stored in "trusted.overlay.origin" (21 bytes of
// header, then the layer's own handle body).
inline constexpr u8 OVL_FH_VERSION = 0;
inline constexpr u8 OVL_FH_MAGIC = 0xfb;
inline constexpr u8 OVL_FH_FLAG_BIG_ENDIAN = 1 << 0;
inline constexpr u8 OVL_FH_FLAG_ANY_ENDIAN = 1 << 1;
inline constexpr u8 OVL_FH_FLAG_PATH_UPPER = 1 << 2;
// The three flags add up to 0x07. A flags byte with any higher bit set carries something this
// header does not define.
inline constexpr u8 OVL_FH_FLAG_ALL = OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN | OVL_FH_FLAG_PATH_UPPER;
// Limits the handle body. With the 21 header bytes the largest handle is 149 bytes, which still
// fits the one-byte len field.
inline constexpr int MAX_HANDLE_SZ = 128;
// The layout is stored on disk, so fields cannot be reordered or widened without making existing
// attributes unreadable. Every member is a single byte or a byte array, which leaves no padding
// and no byte order to care about in the header.
struct ovl_fh {
  u8 version;  // 0
  u8 magic;    // 0xfb
  // The body length is len minus the header size: a len of 29 means 8 bytes of fid.
  u8 len;      // whole handle, header included
  u8 flags;    // OVL_FH_FLAG_*
  u8 type;     // the encoding file system's handle type
  u8 uuid[16]; // that file system's UUID
  u8 fid[];    // its handle body, a multiple of 4 bytes
};
// Guards the on-disk layout: a wider field or added padding stops the build instead of changing
// the stored format.
static_assert(sizeof(ovl_fh) == 21, "the handle header is 21 bytes");

struct ovl_config {
  char *lowerdir;
  char *upperdir;
  char *workdir;
  bool default_permissions;
  bool redirect_dir;
  bool index;
};

// One per mount (the super block's private data).
struct ovl_fs {
  vfsmount *upper_mnt;
  unsigned numlower;
  vfsmount **lower_mnt;
  dentry *workbasedir;
  dentry *workdir;
  dentry *indexdir;
  long namelen;
  ovl_config config;
  const cred *creator_cred;
  bool tmpfile;
  bool noxattr;
  super_block *same_sb;
  bool upperdir_locked;
  bool workdir_locked;
};

// One per overlay dentry: the lower directories (or origin) below it.
struct ovl_entry {
  // The flags and the RCU head share storage. Once the entry is queued for delayed freeing the
  // flags are overwritten, so they must not be read after that point.
  union {
    struct {
      unsigned long has_upper;
      bool opaque;
    };
    rcu_head rcu;
  };
  unsigned numlower;
  // sizeof(ovl_entry) counts no elements of this array. The allocation has to add room for
  // numlower paths, and indexes run from 0 to numlower - 1.
  path lowerstack[];
};

// Left incomplete on purpose of access: the body is in readdir.cpp, so code elsewhere can hand the
// pointer around but cannot touch the listing.
struct ovl_dir_listing;

struct ovl_inode {
  ovl_dir_listing *cache;
  const char *redirect;
  u64 version;
  unsigned long flags;
  // Embedded by value, not pointed to, which is what lets OVL_I step back from the VFS inode to
  // the record around it.
  struct inode vfs_inode;
  dentry *__upperdentry;
  struct inode *lower;
  mutex lock;
};

// Pure pointer arithmetic without a check. It is valid only for inodes that live inside an
// ovl_inode; given an inode of a layer below, it yields a pointer into unrelated memory.
inline ovl_inode *OVL_I(struct inode *in) { return container_of(in, ovl_inode, vfs_inode); }
inline ovl_fs *OVL_FS(super_block *sb) { return static_cast<ovl_fs *>(sb->s_fs_info); }
// Hands back d_fsdata as it is, so a dentry without an entry gives null and the caller has to
// allow for that.
inline ovl_entry *OVL_E(dentry *d) { return static_cast<ovl_entry *>(d->d_fsdata); }
inline dentry *ovl_upperdentry_dereference(ovl_inode *oi) { return oi->__upperdentry; }

inline bool ovl_special_file(umode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// Creation attributes.
struct cattr {
  dev_t rdev;
  umode_t mode;
  const char *link;
};

// Warnings of overlay attributes: at most 10 per 5 s per site.
#define ovl_warn_rl(fmt, ...) pr_warn_ratelimited("overlayfs: " fmt, ##__VA_ARGS__)

// super.cpp
int ovl_init();

// util.cpp
int ovl_want_write(dentry *d);
void ovl_drop_write(dentry *d);
dentry *ovl_workdir(dentry *d);
// Switches the credentials and returns the previous ones, which the caller must give to
// revert_creds on every path out.
const cred *ovl_override_creds(super_block *sb);
super_block *ovl_same_sb(super_block *sb);
bool ovl_can_decode_fh(super_block *sb);
dentry *ovl_indexdir(super_block *sb);
ovl_entry *ovl_alloc_entry(unsigned numlower);
bool ovl_dentry_remote(dentry *d);
bool ovl_dentry_weird(dentry *d);
int ovl_path_type(dentry *d);
void ovl_path_upper(dentry *d, path *p);
void ovl_path_lower(dentry *d, path *p);
int ovl_path_real(dentry *d, path *p);
// Walks the layers from the top. Start with idx 0 and pass the returned index back in; -1 says
// that the path just filled in is the last one, so it must still be used.
int ovl_path_next(int idx, dentry *d, path *p);
dentry *ovl_dentry_upper(dentry *d);
dentry *ovl_dentry_lower(dentry *d);
dentry *ovl_dentry_real(dentry *d);
dentry *ovl_i_dentry_upper(struct inode *in);
struct inode *ovl_inode_upper(struct inode *in);
struct inode *ovl_inode_lower(struct inode *in);
struct inode *ovl_inode_real(struct inode *in);
ovl_dir_listing *ovl_dir_cache(struct inode *in);
void ovl_set_dir_cache(struct inode *in, ovl_dir_listing *cache);
bool ovl_dentry_is_opaque(dentry *d);
bool ovl_dentry_is_whiteout(dentry *d);
void ovl_dentry_set_opaque(dentry *d);
bool ovl_dentry_has_upper_alias(dentry *d);
void ovl_dentry_set_upper_alias(dentry *d);
bool ovl_redirect_dir(super_block *sb);
const char *ovl_dentry_get_redirect(dentry *d);
void ovl_dentry_set_redirect(dentry *d, const char *redirect);
void ovl_inode_init(struct inode *in, dentry *upperdentry, dentry *lowerdentry);
void ovl_inode_update(struct inode *in, dentry *upperdentry);
void ovl_dentry_version_inc(dentry *d, bool impurity);
// The directory reader stamps a cached listing with this number and treats the listing as stale
// once the two differ.
u64 ovl_dentry_version_get(dentry *d);
bool ovl_is_whiteout(dentry *d);
file *ovl_path_open(const path *p, int flags);
int ovl_copy_up_start(dentry *d);
void ovl_copy_up_end(dentry *d);
bool ovl_check_dir_xattr(dentry *d, const char *name);
int ovl_check_setxattr(dentry *d, dentry *upperdentry, const char *name, const void *value, size_t size,
                       int xerr);
int ovl_set_impure(dentry *d, dentry *upperdentry);
void ovl_set_flag(int nr, struct inode *in);
void ovl_clear_flag(int nr, struct inode *in);
bool ovl_test_flag(int nr, struct inode *in);
bool ovl_inuse_trylock(dentry *d);
void ovl_inuse_unlock(dentry *d);
int ovl_lock_rename_workdir(dentry *workdir, dentry *upperdir);
int ovl_nlink_start(dentry *d, bool *locked);
void ovl_nlink_end(dentry *d, bool locked);

// namei.cpp
int ovl_get_index_name(dentry *origin, hashlen_name *name);
int ovl_verify_origin(dentry *d, vfsmount *mnt, dentry *origin, bool is_upper, bool set);
// The index clean-up takes -ESTALE and -ENOENT as grounds for removing the entry; any other error
// stops it.
int ovl_verify_index(dentry *index, path *lowerstack, unsigned numlower);
dentry *ovl_lookup(struct inode *dir, dentry *d, unsigned flags);
bool ovl_lower_positive(dentry *d);

// readdir.cpp
struct ovl_cache_entry;
extern const file_operations ovl_dir_operations;
// The caller supplies an initialised list and owns the entries put on it. It must release them
// with ovl_cache_free on failure as well, -ENOTEMPTY included.
int ovl_check_empty_dir(dentry *d, list_head *list);
void ovl_cleanup_whiteouts(dentry *upper, list_head *list);
void ovl_cache_free(list_head *list);
// Ignores the reference count and leaves the inode's pointer as it was, so it suits an inode that
// is going away or a caller that resets the pointer next.
void ovl_dir_cache_free(struct inode *in);
// Three-way result: negative on a read error, 0 if no entry had a known type, 1 otherwise.
int ovl_check_d_type_supported(path *realpath);
// Enter with the inode of dir locked. The lock may be dropped and taken again inside, but it is
// held on return.
void ovl_workdir_cleanup(struct inode *dir, vfsmount *mnt, dentry *d, int level);
int ovl_indexdir_cleanup(dentry *d, vfsmount *mnt, path *lowerstack, unsigned numlower);

// inode.cpp
int ovl_set_nlink_upper(dentry *d);
int ovl_set_nlink_lower(dentry *d);
unsigned ovl_get_nlink(dentry *lowerdentry, dentry *upperdentry, unsigned fallback);
int ovl_setattr(dentry *d, iattr *attr);
int ovl_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned flags);
int ovl_permission(struct inode *in, int mask);
int ovl_xattr_set(dentry *d, struct inode *in, const char *name, const void *value, size_t size, int flags);
int ovl_xattr_get(dentry *d, struct inode *in, const char *name, void *value, size_t size);
ssize_t ovl_listxattr(dentry *d, char *list, size_t size);
void *ovl_get_acl(struct inode *in, int type);
int ovl_open_maybe_copy_up(dentry *d, unsigned file_flags);
int ovl_update_time(struct inode *in, timespec64 *ts, int flags);
bool ovl_is_private_xattr(const char *name);
struct xattr_handler;
extern const xattr_handler *const ovl_xattr_handlers[];
struct inode *ovl_new_inode(super_block *sb, umode_t mode, dev_t rdev);
struct inode *ovl_get_inode(dentry *d, dentry *upperdentry, dentry *index);
// Copies owner, mode and the three times only. Size and link count are not touched, so a caller
// that needs them has to bring them over itself.
inline void ovl_copyattr(struct inode *from, struct inode *to) {
  to->i_uid = from->i_uid;
  to->i_gid = from->i_gid;
  to->i_mode = from->i_mode;
  to->i_atime = from->i_atime;
  to->i_mtime = from->i_mtime;
  to->i_ctime = from->i_ctime;
}

// dir.cpp
int ovl_cleanup(struct inode *dir, dentry *d);
dentry *ovl_lookup_temp(dentry *workdir);
int ovl_create_real(struct inode *dir, dentry *newdentry, cattr *attr, dentry *hardlink, bool debug);
extern const inode_operations ovl_dir_inode_operations;

// copy_up.cpp
int ovl_copy_up(dentry *d);
int ovl_copy_up_flags(dentry *d, int flags);
int ovl_copy_xattr(dentry *old, dentry *newd);
int ovl_set_attr(dentry *upper, stat_info *stat);
ovl_fh *ovl_encode_fh(dentry *lower, bool is_upper);

}  // namespace zavik
