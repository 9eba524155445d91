// The ioctl system call: the commands the file layer answers itself
// (descriptor and status flags, freezing, block size, extent maps, clones,
// deduplication, preallocation), the rest handed to the file's ioctl slot.
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/pagemap.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

// Commands as encoded on this processor.
constexpr unsigned FIOCLEX = 0x6601;
constexpr unsigned FIONCLEX = 0x6602;
constexpr unsigned FIONBIO = 0x667e;
constexpr unsigned FIOASYNC = 0x667d;
constexpr unsigned FIOQSIZE = 0x667f;
constexpr unsigned FIFREEZE = 0xc0045877;
constexpr unsigned FITHAW = 0xc0045878;
constexpr unsigned FS_IOC_FIEMAP = 0xc020660b;
constexpr unsigned FIGETBSZ = 0x20000002;
constexpr unsigned FICLONE = 0x80049409;
constexpr unsigned FICLONERANGE = 0x8020940d;
constexpr unsigned FIDEDUPERANGE = 0xc0189436;
constexpr unsigned FIBMAP = 0x20000001;
constexpr unsigned FIONREAD = 0x467f;
constexpr unsigned FS_IOC_RESVSP = 0x80305828;
constexpr unsigned FS_IOC_RESVSP64 = 0x8030582a;

// Extent-map records.
constexpr unsigned long FIEMAP_HEADER = 32;
constexpr unsigned long FIEMAP_EXTENT_SIZE = 56;
constexpr u32 FIEMAP_MAX_EXTENTS = 0xffffffffu / FIEMAP_EXTENT_SIZE;
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// Deduplication request: 24-byte header, 32 bytes per destination.
constexpr unsigned long DEDUPE_HEADER = 24;
constexpr unsigned long DEDUPE_DEST = 32;

// fallocate mode: allocate without changing the size.
constexpr int KEEP_SIZE = 0x1;


// The value travels as four big-endian bytes built in a local buffer, so the layout in user memory
// is fixed by put_be32 and not by how an int is stored. A failed copy becomes -EFAULT.
int put_int(unsigned long arg, int v) {
  u8 b[4];
  put_be32(static_cast<u32>(v), b);
  return copy_to_user(reinterpret_cast<void __user *>(arg), b, 4) ? -EFAULT : 0;
}

// Counterpart of put_int. *v is written only on success, so a caller must check the result before
// using it.
int get_int(unsigned long arg, int *v) {
  u8 b[4];
  if (copy_from_user(b, reinterpret_cast<const void __user *>(arg), 4))
    return -EFAULT;
  *v = static_cast<int>(get_be32(b));
  return 0;
}

// The user's int serves both ways: it brings in a block number within the file and takes back the
// one bmap returns. The mapping is checked before the capability, so a file without bmap gives
// -EINVAL even to an unprivileged caller.
int ioctl_fibmap(file *filp, unsigned long arg) {
  address_space *mapping = filp->f_mapping;
  if (!mapping || !mapping->a_ops || !mapping->a_ops->bmap)
    return -EINVAL;
  if (!capable(CAP_SYS_RAWIO))
    return -EPERM;
  int block;
  int res = get_int(arg, &block);
  if (res)
    return res;
  block = static_cast<int>(mapping->a_ops->bmap(mapping, static_cast<sector_t>(block)));
  return put_int(arg, block);
}

// Reads the request header, lets the file system report its extents through
// fiemap_fill_next_extent, then writes the header back with the flags and the number of extents
// mapped. The extent records themselves go straight to user memory, right behind the header.
int ioctl_fiemap(file *filp, unsigned long arg) {
  inode *ino = file_inode(filp);
  super_block *sb = ino->i_sb;
  if (!ino->i_op->fiemap)
    return -EOPNOTSUPP;
  u8 hdr[FIEMAP_HEADER];
  auto __user *ufiemap = reinterpret_cast<u8 __user *>(arg);
  if (copy_from_user(hdr, ufiemap, sizeof(hdr)))
    return -EFAULT;
  u64 start = get_be64(hdr), len = get_be64(hdr + 8);
  fiemap_extent_info info = {.fi_flags = get_be32(hdr + 16), .fi_extents_mapped = 0,
                             .fi_extents_max = get_be32(hdr + 24),
                             .fi_extents_start = ufiemap + FIEMAP_HEADER};
  // The limit keeps the record array's size within 32 bits: 76695844 records of 56 bytes take
  // 4294967264 bytes.
  if (info.fi_extents_max > FIEMAP_MAX_EXTENTS)
    return -EINVAL;
  if (len == 0)
    return -EINVAL;
  // The range check subtracts from maxbytes because start + len could wrap around. With maxbytes
  // 1000, start 900 and len 200, 1000 - 200 = 800 is below 900, so len becomes 100.
  u64 maxbytes = static_cast<u64>(sb->s_maxbytes);
  if (start > maxbytes)
    return -EFBIG;
  // A range reaching past the largest size is cut at it.
  if (len > maxbytes || maxbytes - len < start)
    len = maxbytes - start;
  // A maximum of 0 asks only for the number of extents, so there is no array to check.
  if (info.fi_extents_max &&
      !access_ok(info.fi_extents_start, static_cast<unsigned long>(info.fi_extents_max) * FIEMAP_EXTENT_SIZE))
    return -EFAULT;
  // Writing dirty pages out first gives delayed data its blocks before the extents are listed.
  if (info.fi_flags & FIEMAP_FLAG_SYNC)
    filemap_write_and_wait(ino->i_mapping);
  int error = ino->i_op->fiemap(ino, &info, start, len);
  // The header goes back even when fiemap failed, because fiemap_check_flags leaves the refused
  // flags in fi_flags for the caller to see. Start and length keep the values the caller passed
  // in.
  put_be32(info.fi_flags, hdr + 16);
  put_be32(info.fi_extents_mapped, hdr + 20);
  if (copy_to_user(ufiemap, hdr, sizeof(hdr)))
    error = -EFAULT;
  return error;
}

// The file the ioctl was issued on is the destination; srcfd names the source. Both must be open
// through the same mount, so two mounts of one file system still give -EXDEV.
long ioctl_file_clone(file *dst, unsigned long srcfd, u64 off, u64 olen, u64 destoff) {
  fd_ref src(fdget(static_cast<unsigned>(srcfd)));
  if (!src)
    return -EBADF;
  if (src->f_path.mnt != dst->f_path.mnt)
    return -EXDEV;
  return vfs_clone_file_range(src.get(), static_cast<loff_t>(off), dst, static_cast<loff_t>(destoff), olen);
}

// The 32-byte record holds four 64-bit fields in this order: source descriptor, source offset,
// length, destination offset.
long ioctl_file_clone_range(file *filp, unsigned long arg) {
  u8 rec[32];
  if (copy_from_user(rec, reinterpret_cast<const void __user *>(arg), sizeof(rec)))
    return -EFAULT;
  return ioctl_file_clone(filp, static_cast<unsigned long>(get_be64(rec)), get_be64(rec + 8), get_be64(rec + 16),
                          get_be64(rec + 24));
}

// The request has a variable length, so its destination count is read first, from offset 16, to
// size the buffer; then the whole request is copied in. vfs_dedupe_file_range works on that kernel
// copy, which is copied back to the user only when it returns 0.
long ioctl_file_dedupe_range(file *filp, unsigned long arg) {
  auto __user *argp = reinterpret_cast<u8 __user *>(arg);
  u8 cnt[2];
  if (copy_from_user(cnt, argp + 16, 2))
    return -EFAULT;
  u16 count = get_be16(cnt);
  unsigned long size = DEDUPE_HEADER + DEDUPE_DEST * count;
  // One page bounds the allocation a caller can ask for. With 4096-byte pages 127 destinations fit
  // (24 + 32 * 127 = 4088), while 128 need 4120 bytes and get -ENOMEM.
  if (size > PAGE_SIZE)
    return -ENOMEM;
  auto *same = static_cast<u8 *>(kmalloc(size, GFP_KERNEL));
  if (!same)
    return -ENOMEM;
  if (copy_from_user(same, argp, size)) {
    kfree(same);
    return -EFAULT;
  }
  // The request may have changed since the count was read: keep that count.
  same[16] = cnt[0];
  same[17] = cnt[1];
  long ret = vfs_dedupe_file_range(filp, same);
  if (!ret && copy_to_user(argp, same, size))
    ret = -EFAULT;
  kfree(same);
  return ret;
}

// Changes only the status flag of the open file, so every descriptor sharing that open file sees
// the new mode.
int ioctl_fionbio(file *filp, unsigned long arg) {
  int on;
  int error = get_int(arg, &on);
  if (error)
    return error;
  if (on)
    filp->f_flags |= O_NONBLOCK;
  else
    filp->f_flags &= ~O_NONBLOCK;
  return 0;
}

// The fasync slot is called only when the requested state differs from the current one. Asking for
// the state already set therefore succeeds even on a file without that slot.
int ioctl_fioasync(unsigned int fd, file *filp, unsigned long arg) {
  int on;
  int error = get_int(arg, &on);
  if (error)
    return error;
  unsigned flag = on ? FASYNC : 0;
  // Only the fasync implementation changes O_ASYNC, through fasync_helper.
  if ((flag ^ filp->f_flags) & FASYNC) {
    if (!filp->f_op->fasync)
      return -ENOTTY;
    error = filp->f_op->fasync(static_cast<int>(fd), filp, on != 0);
  }
  // A positive result from the fasync slot counts as success and must not reach user space, so it
  // is turned into 0.
  return error < 0 ? error : 0;
}

// A file system's own freeze_super takes precedence. The generic one is used only if the file
// system supplies freeze_fs; otherwise freezing is refused with -EOPNOTSUPP.
int ioctl_fsfreeze(file *filp) {
  super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (sb->s_op->freeze_super)
    return sb->s_op->freeze_super(sb);
  if (!sb->s_op->freeze_fs)
    return -EOPNOTSUPP;
  return freeze_super(sb);
}

// Unlike freezing, this does not test for freeze_fs: without a slot of its own, the file system is
// handed to the generic thaw_super, whose result is returned.
int ioctl_fsthaw(file *filp) {
  super_block *sb = file_inode(filp)->i_sb;
  if (!capable(CAP_SYS_ADMIN))
    return -EPERM;
  if (sb->s_op->thaw_super)
    return sb->s_op->thaw_super(sb);
  return thaw_super(sb);
}

// Reached from do_vfs_ioctl for regular files only. Commands not listed here go on to the file's
// own handler.
int file_ioctl(file *filp, unsigned cmd, unsigned long arg) {
  inode *ino = file_inode(filp);
  switch (cmd) {
    case FIBMAP:
      return ioctl_fibmap(filp, arg);
    case FIONREAD:
      return put_int(arg, static_cast<int>(i_size_read(ino) - filp->f_pos));
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
      return ioctl_preallocate(filp, reinterpret_cast<void __user *>(arg));
    default:
      return static_cast<int>(vfs_ioctl(filp, cmd, arg));
  }
}

}  // namespace

// A flag passes only if it is in both FIEMAP_FLAGS_COMPAT and fs_flags. On refusal fi_flags is
// overwritten with just the offending bits, which ioctl_fiemap copies back to the caller along
// with -EBADR.
int fiemap_check_flags(fiemap_extent_info *info, u32 fs_flags) {
  u32 incompat = info->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
  if (incompat) {
    info->fi_flags = incompat;
    return -EBADR;
  }
  return 0;
}

// Called once per extent by a file system's fiemap slot. 0 means go on, 1 means stop without error
// (array full or last extent), and a negative value is an error. With fi_extents_max 0 it only
// counts and stores nothing.
int fiemap_fill_next_extent(fiemap_extent_info *info, u64 logical, u64 phys, u64 len, u32 flags) {
  if (info->fi_extents_max == 0) {
    info->fi_extents_mapped++;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
  }
  if (info->fi_extents_mapped >= info->fi_extents_max)
    return 1;
  // Some flags imply a more general one, which is added here so that a caller testing only the
  // general flag still gets the right answer.
  if (flags & FIEMAP_EXTENT_DELALLOC)
    flags |= FIEMAP_EXTENT_UNKNOWN;
  if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
    flags |= FIEMAP_EXTENT_ENCODED;
  if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
    flags |= FIEMAP_EXTENT_NOT_ALIGNED;
  // Zeroing the record first means the bytes not filled in below reach user space as zeros and not
  // as old stack contents.
  u8 extent[FIEMAP_EXTENT_SIZE] = {};
  put_be64(logical, extent);
  put_be64(phys, extent + 8);
  put_be64(len, extent + 16);
  put_be32(flags, extent + 40);
  auto __user *dest = static_cast<u8 __user *>(info->fi_extents_start) +
                      static_cast<unsigned long>(info->fi_extents_mapped) * FIEMAP_EXTENT_SIZE;
  if (copy_to_user(dest, extent, sizeof(extent)))
    return -EFAULT;
  // Counted only after the copy succeeded, so the number reported never includes a record that
  // failed to arrive. Filling the last slot returns 1 at once, sparing the file system a search
  // for an extent that would not fit.
  info->fi_extents_mapped++;
  if (info->fi_extents_mapped == info->fi_extents_max)
    return 1;
  return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

// Of the 48-byte record only whence (offset 2), start (8) and length (16) are used. Start is made
// absolute before the call: with SEEK_CUR, a position of 4096 and a start of 100 give 4196.
int ioctl_preallocate(file *filp, void __user *argp) {
  u8 rec[48];
  if (copy_from_user(rec, argp, sizeof(rec)))
    return -EFAULT;
  s16 whence = static_cast<s16>(get_be16(rec + 2));
  loff_t start = static_cast<loff_t>(get_be64(rec + 8));
  loff_t len = static_cast<loff_t>(get_be64(rec + 16));
  switch (whence) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      start += filp->f_pos;
      break;
    case SEEK_END:
      start += i_size_read(file_inode(filp));
      break;
    default:
      return -EINVAL;
  }
  return vfs_fallocate(filp, KEEP_SIZE, start, len);
}

long vfs_ioctl(file *filp, unsigned cmd, unsigned long arg) {
  if (!filp->f_op->unlocked_ioctl)
    return -ENOTTY;
  long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
  // -ENOIOCTLCMD is a kernel-internal code for an unknown command; user space must see -ENOTTY
  // instead.
  return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

// Commands matched here never reach the file's own ioctl slot, so a driver cannot redefine these
// numbers.
long do_vfs_ioctl(file *filp, unsigned int fd, unsigned int cmd, unsigned long arg) {
  inode *ino = file_inode(filp);
  switch (cmd) {
    // Close-on-exec belongs to the descriptor and not to the open file, which is why fd is passed
    // down beside filp.
    case FIOCLEX:
      set_close_on_exec(fd, 1);
      return 0;
    case FIONCLEX:
      set_close_on_exec(fd, 0);
      return 0;
    case FIONBIO:
      return ioctl_fionbio(filp, arg);
    case FIOASYNC:
      return ioctl_fioasync(fd, filp, arg);
    // Reports the space the inode occupies, as a 64-bit value, and not the file's length; the two
    // differ for a sparse file.
    case FIOQSIZE: {
      if (!S_ISDIR(ino->i_mode) && !S_ISREG(ino->i_mode) && !S_ISLNK(ino->i_mode))
        return -ENOTTY;
      u8 b[8];
      put_be64(static_cast<u64>(inode_get_bytes(ino)), b);
      return copy_to_user(reinterpret_cast<void __user *>(arg), b, 8) ? -EFAULT : 0;
    }
    case FIFREEZE:
      return ioctl_fsfreeze(filp);
    case FITHAW:
      return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
      return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
      return put_int(arg, static_cast<int>(ino->i_sb->s_blocksize));
    case FICLONE:
      // A whole-file clone is the range clone with both offsets and the length 0, where length 0
      // stands for everything up to the end of the source.
      return ioctl_file_clone(filp, arg, 0, 0, 0);
    case FICLONERANGE:
      return ioctl_file_clone_range(filp, arg);
    case FIDEDUPERANGE:
      return ioctl_file_dedupe_range(filp, arg);
    default:
      if (S_ISREG(ino->i_mode))
        return file_ioctl(filp, cmd, arg);
      return vfs_ioctl(filp, cmd, arg);
  }
}

ZAVIK_ASM_LINKAGE long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg) {
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  return do_vfs_ioctl(f.get(), fd, cmd, arg);
}

}  // namespace zavik
