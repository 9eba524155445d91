// Path names copied into the kernel, the path walk and the opener built on it.
#pragma once

#include <zavik/compiler.h>
#include <zavik/fs.h>
#include <zavik/types.h>

namespace zavik {

struct dentry;
struct vfsmount;
struct hashlen_name;

// A path name copied into the kernel: one 4096-byte "names_cache" object.
// A name too long for the inline part gets a separate header, and then the
// whole object holds the name.
struct filename {
  const char *name;
  const char __user *uptr;
  const void *aname;
  int refcnt;
  char iname[];
};

// Walk flags: what callers ask for, and the walk's own state bits.
inline constexpr unsigned WALK_FOLLOW = 0x1;
inline constexpr unsigned WALK_DIRECTORY = 0x2;
inline constexpr unsigned WALK_AUTOMOUNT = 0x4;
inline constexpr unsigned WALK_PARENT = 0x10;
inline constexpr unsigned WALK_REVAL = 0x20;
inline constexpr unsigned WALK_RCU = 0x40;
inline constexpr unsigned WALK_NO_REVAL = 0x80;
inline constexpr unsigned WALK_OPEN = 0x100;
inline constexpr unsigned WALK_CREATE = 0x200;
inline constexpr unsigned WALK_EXCL = 0x400;
inline constexpr unsigned WALK_RENAME_TARGET = 0x800;
inline constexpr unsigned WALK_JUMPED = 0x1000;
inline constexpr unsigned WALK_ROOT = 0x2000;
inline constexpr unsigned WALK_EMPTY = 0x4000;
inline constexpr unsigned WALK_DOWN = 0x8000;

// Kinds of the last component.
enum walk_kind : int {
  KIND_NORMAL = 0,
  KIND_ROOT = 1,
  KIND_DOT = 2,
  KIND_DOTDOT = 3,
  KIND_BIND = 4,  // a walk that ended on a jump (a magic link), not on a name
};

// Links followed in one walk, nested walks included.
inline constexpr int MAXSYMLINKS = 40;

// Copies a user path name: ENOMEM, EFAULT, ENAMETOOLONG, or ENOENT for an
// empty name unless WALK_EMPTY is in flags (*empty is set for an empty name).
[[nodiscard]] filename *getname_flags(const char __user *name, unsigned flags, int *empty);
[[nodiscard]] filename *getname(const char __user *name);
[[nodiscard]] filename *getname_kernel(const char *name);
void putname(filename *name);

// The walks; each takes over the filename it is given.
[[nodiscard]] int filename_lookup(int dfd, filename *name, unsigned flags, path *result, path *root);
[[nodiscard]] int kern_path(const char *name, unsigned flags, path *result);
[[nodiscard]] int vfs_path_lookup(dentry *d, vfsmount *mnt, const char *name, unsigned flags, path *result);
[[nodiscard]] int user_path_at_empty(int dfd, const char __user *name, unsigned flags, path *result, int *empty);
[[nodiscard]] inline int user_path_at(int dfd, const char __user *name, unsigned flags, path *result) {
  return user_path_at_empty(dfd, name, flags, result, nullptr);
}
// The parent of the last component; the name stays with the caller on success
// (last points into it).
[[nodiscard]] filename *filename_parentat(int dfd, filename *name, unsigned flags, path *parent, hashlen_name *last,
                                          walk_kind *type);
[[nodiscard]] int kern_path_mountpoint(int dfd, const char *name, path *result, unsigned flags);
[[nodiscard]] int user_path_mountpoint_at(int dfd, const char __user *name, unsigned flags, path *result);
// A negative dentry for a new name, with its parent locked and write access
// to the mount held; done_path_create ends it.
[[nodiscard]] dentry *filename_create(int dfd, filename *name, path *result, unsigned flags);
[[nodiscard]] dentry *kern_path_create(int dfd, const char *name, path *result, unsigned flags);
[[nodiscard]] dentry *user_path_create(int dfd, const char __user *name, path *result, unsigned flags);
void done_path_create(path *p, dentry *d);
[[nodiscard]] dentry *kern_path_locked(const char *name, path *result);
[[nodiscard]] dentry *lookup_one_len(const char *name, dentry *base, int len);
[[nodiscard]] dentry *lookup_one_len_unlocked(const char *name, dentry *base, int len);

// For a magic link's get_link: the walk continues from p, whose references
// it takes over.
void nd_jump_link(path *p);
// Copies a link text to user space as readlink does: its length or an error.
int readlink_copy(char __user *buffer, int buflen, const char *link);

// Mount crossing.
int follow_up(path *p);
int follow_down_one(path *p);
int follow_down(path *p);
bool path_connected(const path *p);
// Moves to the root of whatever is mounted on the dentry, mount over mount.
void follow_mount(path *p);
// Moves to the parent directory: 0, or -ENOENT when that lies outside the mount.
int path_parent_directory(path *p);

// A validated open (built by the open calls, carried out by do_filp_open).
struct open_request {
  int open_flag;
  umode_t create_mode;
  int acc_mode;
  int intent;
  int lookup_flags;
};
// Builds the request from open flags and mode; 0 or -EINVAL.
[[nodiscard]] int build_open_flags(int flags, umode_t mode, open_request *op);
[[nodiscard]] file *do_filp_open(int dfd, filename *pathname, const open_request *op);
[[nodiscard]] file *do_file_open_root(dentry *d, vfsmount *mnt, const char *name, const open_request *op);
[[nodiscard]] int may_open(const path *p, int acc_mode, int flag);
dentry *vfs_tmpfile(dentry *d, umode_t mode, int open_flag);

// Permission rules of directory changes.
[[nodiscard]] int may_delete(inode *dir, dentry *victim, bool isdir);
[[nodiscard]] int may_create(inode *dir, dentry *child);
[[nodiscard]] int may_linkat(const path *link);
[[nodiscard]] bool may_open_dev(const path *p);
bool __check_sticky(inode *dir, inode *inode);

// fs.protected_* settings.
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

}  // namespace zavik
