// File status: attributes gathered into a stat_info record and written out in
// the user layouts of the stat, stat64 and statx calls; readlink; the
// file-system statistics calls; the byte accounting of inodes.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/uidgid.h>

#include "internal.h"

namespace zavik {

namespace {

// The low eleven bits ask for the basic attributes and STATX_ALL adds one bit above them.
// vfs_getattr_nosec cuts a request down to STATX_ALL before a file system sees it.
constexpr u32 STATX_BASIC_STATS = 0x7ff;
constexpr u32 STATX_ALL = 0xfff;
constexpr u32 STATX__RESERVED = 0x80000000;
// A two-bit field within the AT_ flags. It selects how fresh the attributes must be, and sys_statx
// refuses a value with both bits set.
constexpr int AT_STATX_SYNC_TYPE = 0x6000;
constexpr long EOVERFLOW_ERR = -EOVERFLOW;

// Big-endian stores into a user record built in kernel memory.
void put32(u8 *p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
// The high word goes first, so 0x0000000100000002 is stored as 00 00 00 01 00 00 00 02. The target
// needs eight writable bytes.
void put64(u8 *p, u64 v) {
  put32(p, static_cast<u32>(v >> 32));
  put32(p + 4, static_cast<u32>(v));
}
void put16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// An id without a valid value is reported as the overflow id, so that INVALID_ID does not reach
// user space in a record.
u32 munged_uid(u32 id) { return id == INVALID_ID ? static_cast<u32>(overflowuid) : id; }
u32 munged_gid(u32 id) { return id == INVALID_ID ? static_cast<u32>(overflowgid) : id; }

long copy_record(void __user *to, const void *from, unsigned long n) {
  // copy_to_user returns the number of bytes it could not copy, so even a partial copy ends as
  // -EFAULT.
  return copy_to_user(to, from, n) ? -EFAULT : 0;
}

}  // namespace

// Fills stat either through the inode's own getattr or, without one, from the inode's fields by
// generic_fillattr. The record is cleared first, so attributes that neither path sets read as
// zero.
int vfs_getattr_nosec(const path *p, stat_info *stat, u32 request_mask, unsigned query_flags) {
  inode *in = p->dentry->d_inode;
  memset(stat, 0, sizeof(*stat));
  // The basic set is claimed before getattr runs, which leaves a file system free to add bits or
  // take some away.
  stat->result_mask |= STATX_BASIC_STATS;
  if (in->i_op->getattr)
    return in->i_op->getattr(p, stat, request_mask & STATX_ALL, query_flags & AT_STATX_SYNC_TYPE);
  generic_fillattr(in, stat);
  return 0;
}

int vfs_getattr(const path *p, stat_info *stat, u32 request_mask, unsigned query_flags) {
  return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

int vfs_statx_fd(unsigned int fd, stat_info *stat, u32 request_mask, unsigned query_flags) {
  // A descriptor needs no path walk, so lookup flags have no meaning here and any bit outside the
  // sync field is refused.
  if (query_flags & ~static_cast<unsigned>(AT_STATX_SYNC_TYPE))
    return -EINVAL;
  // The fd_ref has to outlive the vfs_getattr call, because the path passed on lies inside the
  // open file.
  fd_ref f(fdget_raw(fd));
  if (!f)
    return -EBADF;
  return vfs_getattr(&f->f_path, stat, request_mask, query_flags);
}

// Translates AT_ flags into walk flags, resolves the name and reads the attributes. Following
// links and automounting are on by default and are switched off by a flag, while an empty name has
// to be switched on.
int vfs_statx(int dfd, const char __user *filename, int flags, stat_info *stat, u32 request_mask) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
    return -EINVAL;
  unsigned lookup_flags = WALK_FOLLOW | WALK_AUTOMOUNT;
  if (flags & AT_SYMLINK_NOFOLLOW)
    lookup_flags &= ~WALK_FOLLOW;
  if (flags & AT_NO_AUTOMOUNT)
    lookup_flags &= ~WALK_AUTOMOUNT;
  if (flags & AT_EMPTY_PATH)
    lookup_flags |= WALK_EMPTY;
  // Lookup and attribute read form one callable, so a repeated attempt walks the path again with
  // the reval bits added. Each attempt drops the path it took, and a failed lookup leaves none to
  // drop.
  return static_cast<int>(retry_estale([&](unsigned reval) -> long {
    path p;
    int error = user_path_at(dfd, filename, lookup_flags | reval, &p);
    if (!error) {
      error = vfs_getattr(&p, stat, request_mask, static_cast<unsigned>(flags));
      path_put(&p);
    }
    return error;
  }));
}

namespace {

// The 144-byte record of stat, lstat and fstat.
long cp_new_stat(const stat_info *st, void __user *buf) {
  // The old device format has eight bits each for major and minor. Without the check, major 8 with
  // minor 300 would be packed as 0x92c and read back as major 9, minor 44.
  if (MAJOR(st->dev) >= 256 || MINOR(st->dev) >= 256 || MAJOR(st->rdev) >= 256 || MINOR(st->rdev) >= 256)
    return EOVERFLOW_ERR;
  // The size field is a signed 32-bit number for the caller: 0x7fffffff still fits, and one byte
  // more gives the overflow error instead of a truncated size.
  if (st->size > 0x7fffffff)
    return EOVERFLOW_ERR;
  if (st->ino > 0xffffffffull)
    return EOVERFLOW_ERR;
  // The gaps between the fields and the tail are copied out too. Zeroing the array keeps old stack
  // contents out of user memory.
  u8 r[144] = {};
  // Device 8:1 becomes 0x0801. The range check above guarantees that the two halves do not
  // overlap.
  put32(r + 0, (MAJOR(st->dev) << 8) | MINOR(st->dev));
  put32(r + 16, static_cast<u32>(st->ino));
  put32(r + 20, st->mode);
  put32(r + 24, st->nlink);
  put32(r + 28, munged_uid(st->uid));
  put32(r + 32, munged_gid(st->gid));
  put32(r + 36, (MAJOR(st->rdev) << 8) | MINOR(st->rdev));
  put32(r + 48, static_cast<u32>(st->size));
  put32(r + 56, static_cast<u32>(st->atime.tv_sec));
  put32(r + 60, static_cast<u32>(st->atime.tv_nsec));
  put32(r + 64, static_cast<u32>(st->mtime.tv_sec));
  put32(r + 68, static_cast<u32>(st->mtime.tv_nsec));
  put32(r + 72, static_cast<u32>(st->ctime.tv_sec));
  put32(r + 76, static_cast<u32>(st->ctime.tv_nsec));
  put32(r + 80, st->blksize);
  put32(r + 84, static_cast<u32>(st->blocks));
  return copy_record(buf, r, sizeof r);
}

// The 104-byte record of the 64-bit calls.
long cp_new_stat64(const stat_info *st, void __user *buf) {
  // Inode number, size and block count have 64-bit slots here, so the overflow checks of
  // cp_new_stat are not needed for them. Bytes without a field are sent as zero.
  u8 r[104] = {};
  put32(r + 0, new_encode_dev(st->dev));
  put64(r + 16, st->ino);
  put32(r + 24, st->mode);
  put32(r + 28, st->nlink);
  put32(r + 32, munged_uid(st->uid));
  put32(r + 36, munged_gid(st->gid));
  put32(r + 40, new_encode_dev(st->rdev));
  put64(r + 56, static_cast<u64>(st->size));
  put32(r + 64, static_cast<u32>(st->atime.tv_sec));
  put32(r + 68, static_cast<u32>(st->atime.tv_nsec));
  put32(r + 72, static_cast<u32>(st->mtime.tv_sec));
  put32(r + 76, static_cast<u32>(st->mtime.tv_nsec));
  put32(r + 80, static_cast<u32>(st->ctime.tv_sec));
  put32(r + 84, static_cast<u32>(st->ctime.tv_nsec));
  put32(r + 88, st->blksize);
  put64(r + 96, st->blocks);
  return copy_record(buf, r, sizeof r);
}

// Seconds are widened as a signed number, so a time before 1970 keeps its value: -1 is stored as
// eight 0xff bytes. Twelve bytes are written of the sixteen between two times in the record, and
// the last four stay zero.
void put_statx_time(u8 *p, stat_time t) {
  put64(p, static_cast<u64>(static_cast<s64>(t.tv_sec)));
  put32(p + 8, static_cast<u32>(t.tv_nsec));
}

long cp_statx(const stat_info *st, void __user *buf) {
  u8 r[256] = {};
  // The mask tells the caller which fields carry a real value. Fields are stored whether or not
  // their bit is set.
  put32(r + 0, st->result_mask);
  put32(r + 4, st->blksize);
  put64(r + 8, st->attributes);
  put32(r + 16, st->nlink);
  put32(r + 20, munged_uid(st->uid));
  put32(r + 24, munged_gid(st->gid));
  put16(r + 28, st->mode);
  put64(r + 32, st->ino);
  put64(r + 40, static_cast<u64>(st->size));
  put64(r + 48, st->blocks);
  put64(r + 56, st->attributes_mask);
  put_statx_time(r + 64, st->atime);
  put_statx_time(r + 80, st->btime);
  put_statx_time(r + 96, st->ctime);
  put_statx_time(r + 112, st->mtime);
  // Major and minor have a word each, so this layout needs neither device packing nor a range
  // check.
  put32(r + 128, MAJOR(st->rdev));
  put32(r + 132, MINOR(st->rdev));
  put32(r + 136, MAJOR(st->dev));
  put32(r + 140, MINOR(st->dev));
  return copy_record(buf, r, sizeof r);
}

// Shared body of the calls that take a name: conv turns the kernel record into one user layout. It
// runs only on success, since st is not initialised when vfs_statx refuses the flags.
template <typename Conv>
long stat_path(int dfd, const char __user *filename, int flags, void __user *buf, Conv conv) {
  stat_info st;
  // Automounting is suppressed whatever the caller passed, so these calls report on the mount
  // point itself without triggering a mount.
  int error = vfs_statx(dfd, filename, flags | AT_NO_AUTOMOUNT, &st, STATX_BASIC_STATS);
  return error ? error : conv(&st, buf);
}

// The descriptor counterpart of stat_path. No sync flags are passed, so the file system gets zero
// in that field.
template <typename Conv>
long stat_fd(unsigned int fd, void __user *buf, Conv conv) {
  stat_info st;
  int error = vfs_statx_fd(fd, &st, STATX_BASIC_STATS, 0);
  return error ? error : conv(&st, buf);
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_newstat(const char __user *filename, void __user *statbuf) {
  return stat_path(AT_FDCWD, filename, 0, statbuf, cp_new_stat);
}
ZAVIK_ASM_LINKAGE long sys_newlstat(const char __user *filename, void __user *statbuf) {
  return stat_path(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf, cp_new_stat);
}
ZAVIK_ASM_LINKAGE long sys_newfstat(unsigned int fd, void __user *statbuf) {
  return stat_fd(fd, statbuf, cp_new_stat);
}
ZAVIK_ASM_LINKAGE long sys_stat64(const char __user *filename, void __user *statbuf) {
  return stat_path(AT_FDCWD, filename, 0, statbuf, cp_new_stat64);
}
ZAVIK_ASM_LINKAGE long sys_lstat64(const char __user *filename, void __user *statbuf) {
  return stat_path(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf, cp_new_stat64);
}
ZAVIK_ASM_LINKAGE long sys_fstat64(unsigned long fd, void __user *statbuf) {
  return stat_fd(static_cast<unsigned>(fd), statbuf, cp_new_stat64);
}
// The flag word comes straight from the user and is checked in vfs_statx, which answers unknown
// bits with -EINVAL.
ZAVIK_ASM_LINKAGE long sys_fstatat64(int dfd, const char __user *filename, void __user *statbuf, int flag) {
  return stat_path(dfd, filename, flag, statbuf, cp_new_stat64);
}

ZAVIK_ASM_LINKAGE long sys_statx(int dfd, const char __user *filename, unsigned flags, unsigned int mask,
                                 void __user *buffer) {
  // The top mask bit is reserved, and refusing it keeps it free for a later meaning.
  if (mask & STATX__RESERVED)
    return -EINVAL;
  // The two sync bits ask for opposite things, so setting both is an error. Other unknown flags
  // are caught by vfs_statx.
  if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
    return -EINVAL;
  stat_info st;
  int error = vfs_statx(dfd, filename, static_cast<int>(flags), &st, mask);
  return error ? error : cp_statx(&st, buffer);
}

// Reads the target of a link without following it: the walk flags lack WALK_FOLLOW, so the last
// component stays the link itself. An empty name is allowed and then refers to dfd.
ZAVIK_ASM_LINKAGE long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz) {
  if (bufsiz <= 0)
    return -EINVAL;
  return retry_estale([&](unsigned reval) -> long {
    path p;
    int empty = 0;
    long error = user_path_at_empty(dfd, pathname, WALK_EMPTY | reval, &p, &empty);
    if (!error) {
      inode *in = p.dentry->d_inode;
      // The answer if the object turns out not to be a link: -ENOENT when the name was empty,
      // -EINVAL when a real name led to something else.
      error = empty ? -ENOENT : -EINVAL;
      // An inode that is not a symlink but has its own readlink operation is accepted as well.
      if (d_is_symlink(p.dentry) || in->i_op->readlink) {
        touch_atime(&p);
        error = vfs_readlink(p.dentry, buf, bufsiz);
      }
      path_put(&p);
    }
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_readlink(const char __user *path, char __user *buf, int bufsiz) {
  return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// ---- File-system statistics -------------------------------------------------

namespace {

// Asks the file system for its figures through a dentry. The buffer is cleared first, so values
// the file system leaves out read as zero. There is no mount at hand here, so the mount flags are
// left to vfs_statfs.
int statfs_by_dentry(dentry *d, statfs_info *buf) {
  if (!d->d_sb->s_op->statfs)
    return -ENOSYS;
  memset(buf, 0, sizeof(*buf));
  int retval = d->d_sb->s_op->statfs(d, buf);
  // A file system that reports no fragment size is taken to use its block size for it. Programs
  // multiply the block counts by this field, and zero would make each total zero.
  if (retval == 0 && buf->f_frsize == 0)
    buf->f_frsize = buf->f_bsize;
  return retval;
}

// Merges per-mount and per-super-block settings into the user's flag word. A read-only, nosuid
// mount gives 0x20 | 0x1 | 0x2 = 0x23.
long calculate_f_flags(vfsmount *mnt) {
  long flags = 0x20;  // valid
  int m = mnt->mnt_flags;
  unsigned long s = mnt->mnt_sb->s_flags;
  // Either level is enough: a writable file system can be mounted read-only at one place, and a
  // read-only one is so at each of its mounts.
  if ((m & MNTF_READONLY) || (s & SBF_RDONLY))
    flags |= 0x1;
  if (m & MNTF_NOSUID)
    flags |= 0x2;
  if (m & MNTF_NODEV)
    flags |= 0x4;
  if (m & MNTF_NOEXEC)
    flags |= 0x8;
  if (s & SBF_SYNCHRONOUS)
    flags |= 0x10;
  if (s & SBF_MANDLOCK)
    flags |= 0x40;
  if (m & MNTF_NOATIME)
    flags |= 0x400;
  if (m & MNTF_NODIRATIME)
    flags |= 0x800;
  if (m & MNTF_RELATIME)
    flags |= 0x1000;
  return flags;
}

long do_statfs_native(const statfs_info *st, void __user *p) {
  // Or-ing the three counts tests their upper halves at once: a bit above 31 in one of them shows
  // up in the result.
  if (((st->f_blocks | st->f_bfree | st->f_bavail) & 0xffffffff00000000ull) || st->f_bsize < 0 ||
      st->f_frsize < 0)
    return EOVERFLOW_ERR;
  // All ones stands for an unknown count and is let through. Its low half is again all ones, so
  // the meaning survives the cut to 32 bits.
  if ((st->f_files != ~0ull && (st->f_files >> 32)) || (st->f_ffree != ~0ull && (st->f_ffree >> 32)))
    return EOVERFLOW_ERR;
  // The fields end at byte 48, and the remaining twenty bytes are spare and go out as zero.
  u8 r[68] = {};
  put32(r + 0, static_cast<u32>(st->f_type));
  put32(r + 4, static_cast<u32>(st->f_bsize));
  put32(r + 8, static_cast<u32>(st->f_frsize));
  put32(r + 12, static_cast<u32>(st->f_blocks));
  put32(r + 16, static_cast<u32>(st->f_bfree));
  put32(r + 20, static_cast<u32>(st->f_files));
  put32(r + 24, static_cast<u32>(st->f_ffree));
  put32(r + 28, static_cast<u32>(st->f_bavail));
  put32(r + 32, st->f_fsid[0]);
  put32(r + 36, st->f_fsid[1]);
  put32(r + 40, static_cast<u32>(st->f_namelen));
  put32(r + 44, static_cast<u32>(st->f_flags));
  return copy_record(p, r, sizeof r);
}

long do_statfs64(const statfs_info *st, void __user *p) {
  // Bytes 12 to 15 stay empty so that the 64-bit counts start on an eight-byte boundary.
  u8 r[96] = {};
  put32(r + 0, static_cast<u32>(st->f_type));
  put32(r + 4, static_cast<u32>(st->f_bsize));
  put32(r + 8, static_cast<u32>(st->f_frsize));
  put64(r + 16, st->f_blocks);
  put64(r + 24, st->f_bfree);
  put64(r + 32, st->f_files);
  put64(r + 40, st->f_ffree);
  put64(r + 48, st->f_bavail);
  put32(r + 56, st->f_fsid[0]);
  put32(r + 60, st->f_fsid[1]);
  put32(r + 64, static_cast<u32>(st->f_namelen));
  put32(r + 68, static_cast<u32>(st->f_flags));
  return copy_record(p, r, sizeof r);
}

int user_statfs(const char __user *pathname, statfs_info *st) {
  return static_cast<int>(retry_estale([&](unsigned reval) -> long {
    path p;
    int error = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW | WALK_AUTOMOUNT | reval, &p);
    if (!error) {
      error = vfs_statfs(&p, st);
      path_put(&p);
    }
    return error;
  }));
}

int fd_statfs(unsigned int fd, statfs_info *st) {
  fd_ref f(fdget_raw(fd));
  if (!f)
    return -EBADF;
  return vfs_statfs(&f->f_path, st);
}

}  // namespace

// Adds what the file system cannot know, the flags of the mount through which it was reached. They
// are set only after a successful query.
int vfs_statfs(const path *p, statfs_info *buf) {
  int error = statfs_by_dentry(p->dentry, buf);
  if (!error)
    buf->f_flags = calculate_f_flags(p->mnt);
  return error;
}

ZAVIK_ASM_LINKAGE long sys_statfs(const char __user *pathname, void __user *buf) {
  statfs_info st;
  int error = user_statfs(pathname, &st);
  return error ? error : do_statfs_native(&st, buf);
}
ZAVIK_ASM_LINKAGE long sys_fstatfs(unsigned int fd, void __user *buf) {
  statfs_info st;
  int error = fd_statfs(fd, &st);
  return error ? error : do_statfs_native(&st, buf);
}
ZAVIK_ASM_LINKAGE long sys_statfs64(const char __user *pathname, size_t sz, void __user *buf) {
  // The caller states the size of its structure, and only the exact 96 bytes that do_statfs64
  // writes are accepted.
  if (sz != 96)
    return -EINVAL;
  statfs_info st;
  int error = user_statfs(pathname, &st);
  return error ? error : do_statfs64(&st, buf);
}
ZAVIK_ASM_LINKAGE long sys_fstatfs64(unsigned int fd, size_t sz, void __user *buf) {
  if (sz != 96)
    return -EINVAL;
  statfs_info st;
  int error = fd_statfs(fd, &st);
  return error ? error : do_statfs64(&st, buf);
}

// Finds the file system by device number instead of by path. There is no mount involved, so
// f_flags stays as statfs_by_dentry left it.
int vfs_ustat(dev_t dev, statfs_info *sbuf) {
  super_block *s = user_get_super(dev);
  if (!s)
    return -EINVAL;
  int err = statfs_by_dentry(s->s_root, sbuf);
  // user_get_super returned with s_umount held for reading and a passive reference, and both are
  // given back here on success and failure alike.
  drop_super(s);
  return err;
}

ZAVIK_ASM_LINKAGE long sys_ustat(unsigned dev, void __user *ubuf) {
  statfs_info sbuf;
  int err = vfs_ustat(new_decode_dev(dev), &sbuf);
  if (err)
    return err;
  // Only the two free counts are filled in, and the other twelve bytes are zero.
  u8 r[20] = {};
  put32(r + 0, static_cast<u32>(sbuf.f_bfree));
  put32(r + 4, static_cast<u32>(sbuf.f_ffree));
  return copy_record(ubuf, r, sizeof r);
}

// ---- Byte accounting ----------------------------------------------------------

void __inode_add_bytes(inode *in, loff_t bytes) {
  // Usage is kept as whole 512-byte blocks plus a remainder below 512. Adding 1000 to 3 blocks and
  // 400 bytes gives 4 blocks and 400 + 488 = 888, which carries over to 5 blocks and 376 bytes.
  in->i_blocks += static_cast<u64>(bytes >> 9);
  bytes &= 511;
  in->i_bytes = static_cast<unsigned short>(in->i_bytes + bytes);
  // One carry is enough, because two remainders of at most 511 add up to at most 1022.
  if (in->i_bytes >= 512) {
    in->i_blocks++;
    in->i_bytes -= 512;
  }
}
void inode_add_bytes(inode *in, loff_t bytes) { __inode_add_bytes(in, bytes); }

void __inode_sub_bytes(inode *in, loff_t bytes) {
  in->i_blocks -= static_cast<u64>(bytes >> 9);
  bytes &= 511;
  // Borrows a block before subtracting, since i_bytes is unsigned and would wrap. Taking 1000 from
  // 5 blocks and 376 bytes gives 4 blocks, then 3 blocks and 888 bytes, and finally 3 blocks and
  // 400 bytes.
  if (in->i_bytes < bytes) {
    in->i_blocks--;
    in->i_bytes += 512;
  }
  in->i_bytes = static_cast<unsigned short>(in->i_bytes - bytes);
}
void inode_sub_bytes(inode *in, loff_t bytes) { __inode_sub_bytes(in, bytes); }

loff_t inode_get_bytes(inode *in) { return static_cast<loff_t>((in->i_blocks << 9) + in->i_bytes); }

// Splits a total into the same two parts, so 1000 is stored as 1 block and 488 bytes, and
// inode_get_bytes returns 1000 again.
void inode_set_bytes(inode *in, loff_t bytes) {
  in->i_blocks = static_cast<u64>(bytes >> 9);
  in->i_bytes = static_cast<unsigned short>(bytes & 511);
}

}  // namespace zavik
