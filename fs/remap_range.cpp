// Clone and deduplicate range operations: the checks around a file system's
// clone_file_range and dedupe_file_range slots, behind the FICLONE,
// FICLONERANGE and FIDEDUPERANGE ioctls.
#include <zavik/byteorder.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/mount.h>
#include <zavik/sched/signal.h>

#include "internal.h"

namespace zavik {

namespace {

// Checks requests to clone or deduplicate file ranges, then hands them to the file system's own
// operation. A clone has one source and one destination and succeeds or fails as a whole;
// vfs_clone_file_range adds the write bracket around do_clone_file_range. A dedupe checks its
// source once, then walks an array of destination records in a big-endian buffer and stores each
// outcome in the record itself, so one bad destination does not stop those after it.
bool all_zero(const u8 *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i])
      return false;
  return true;
}

// Positions and lengths that wrap or go negative.
bool range_wraps(loff_t pos, u64 len) {
  // The sign test comes first because the casts would turn -1 into a huge offset. With pos 4096
  // and len 2^64 - 1 the sum wraps to 4095, which is below pos, so the range is refused.
  return pos < 0 || static_cast<u64>(pos) + len < static_cast<u64>(pos) ||
         static_cast<u64>(pos) + len > static_cast<u64>(MAX_LFS_FILESIZE);
}

}  // namespace

int do_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, u64 len) {
  inode *inode_in = file_inode(file_in);
  inode *inode_out = file_inode(file_out);
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
    return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
    return -EINVAL;
  if (inode_in->i_sb != inode_out->i_sb)
    return -EXDEV;
  if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
    return -EBADF;
  if (!file_in->f_op->clone_file_range)
    return -EOPNOTSUPP;
  // range_wraps runs first so that the sum compared with the source size cannot wrap. The source
  // range must end within its file; the destination's size is not consulted.
  if (range_wraps(pos_in, len) || range_wraps(pos_out, len) ||
      static_cast<u64>(pos_in) + len > static_cast<u64>(i_size_read(inode_in)))
    return -EINVAL;
  int ret = file_in->f_op->clone_file_range(file_in, pos_in, file_out, pos_out, len);
  if (!ret) {
    fsnotify_access(file_in);
    fsnotify_modify(file_out);
  }
  return ret;
}

int vfs_clone_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, u64 len) {
  // do_clone_file_range does not take this bracket itself. The end call below runs on failure too,
  // so the two stay paired.
  file_start_write(file_out);
  int ret = do_clone_file_range(file_in, pos_in, file_out, pos_out, len);
  file_end_write(file_out);
  return ret;
}

long vfs_dedupe_file_range(file *file, u8 *same) {
  // Header: source offset, source length, count, reserved u16, reserved u32.
  loff_t off = static_cast<loff_t>(get_be64(same));
  u64 len = get_be64(same + 8);
  u16 count = static_cast<u16>((same[16] << 8) | same[17]);
  inode *src = file_inode(file);
  if (!(file->f_mode & FMODE_READ) || !all_zero(same + 18, 6))
    return -EINVAL;
  if (S_ISDIR(src->i_mode))
    return -EISDIR;
  if (!S_ISREG(src->i_mode))
    return -EINVAL;
  if (range_wraps(off, len) || static_cast<u64>(off) + len > static_cast<u64>(i_size_read(src)))
    return -EINVAL;
  bool is_admin = capable(CAP_SYS_ADMIN);
  // Destination records: fd, offset, bytes deduplicated (out), status (out), reserved.
  for (int i = 0; i < count; i++) {
    u8 *d = same + 24 + 32 * i;
    // The outputs of all records are cleared before any is processed, so a loop cut short by a
    // fatal signal leaves zeros in the rest instead of the caller's old values.
    put_be64(0, d + 16);
    put_be32(0, d + 24);
  }
  long ret = 0;
  for (int i = 0; i < count; i++) {
    // Records of 32 bytes follow a 24-byte header: record 2 starts at byte 88 and its status is at
    // byte 112.
    u8 *d = same + 24 + 32 * i;
    s32 status;
    u64 deduped = 0;
    struct fd dst = fdget(static_cast<unsigned>(get_be64(d)));
    loff_t dst_off = static_cast<loff_t>(get_be64(d + 8));
    if (!dst.file) {
      status = -EBADF;
      put_be32(static_cast<u32>(status), d + 24);
      // With no file obtained there is nothing to put, so the jump goes past fdput.
      goto next_loop;
    }
    {
      struct file *dst_file = dst.file;
      inode *dst_inode = file_inode(dst_file);
      // On success each branch below falls through to the matching mnt_drop_write_file; on failure
      // the jump skips that but still reaches fdput.
      ret = mnt_want_write_file(dst_file);
      if (ret) {
        status = static_cast<s32>(ret);
        goto next_fdput;
      }
      if (range_wraps(dst_off, len)) {
        status = -EINVAL;
        ret = -EINVAL;
      } else if (!all_zero(d + 28, 4) || (!is_admin && !(dst_file->f_mode & FMODE_WRITE))) {
        status = -EINVAL;
      } else if (file->f_path.mnt != dst_file->f_path.mnt) {
        status = -EXDEV;
      } else if (S_ISDIR(dst_inode->i_mode)) {
        status = -EISDIR;
      } else if (!dst_file->f_op->dedupe_file_range) {
        status = -EINVAL;
      } else {
        ssize_t r = dst_file->f_op->dedupe_file_range(file, static_cast<u64>(off), len, dst_file,
                                                      static_cast<u64>(dst_off));
        // A mismatch is a normal answer, reported as status 1 with no bytes counted. Errors from
        // the file system go into the record's status and leave ret alone.
        if (r == -EBADE) {
          status = 1;  // the ranges differ
        } else if (r < 0) {
          status = static_cast<s32>(r);
        } else {
          status = 0;
          deduped = static_cast<u64>(r);
        }
      }
      mnt_drop_write_file(dst_file);
      put_be64(get_be64(d + 16) + deduped, d + 16);
    }
  next_fdput:
    put_be32(static_cast<u32>(status), d + 24);
    fdput(dst);
  next_loop:
    if (fatal_signal_pending(current))
      break;
  }
  return ret;
}

}  // namespace zavik
