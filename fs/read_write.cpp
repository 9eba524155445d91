// Reading, writing and seeking open files: the system calls, their checks and
// the seek helpers file systems use.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/splice.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

#include <asm/page.h>
#include <asm/thread_info.h>

#include "internal.h"

namespace zavik {

// The last step of the generic seeks. An offset equal to maxsize is still accepted. For files with
// FMODE_UNSIGNED_OFFSET a negative value is a position in the upper half of the 64-bit range; it
// passes the second test too, being below maxsize.
loff_t vfs_setpos(file *file, loff_t offset, loff_t maxsize) {
  if (offset < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
    return -EINVAL;
  if (offset > maxsize)
    return -EINVAL;
  if (offset != file->f_pos) {
    file->f_pos = offset;
    // A file system may keep in f_version the state for which the old position was checked; zero
    // makes it check again.
    file->f_version = 0;
  }
  return offset;
}

// maxsize bounds the result and eof is where SEEK_END counts from. With eof 100 and maxsize 1000,
// SEEK_END with 20 gives 120, while -101 gives -1 and -EINVAL. SEEK_SET has no case and goes to
// vfs_setpos with its offset unchanged.
loff_t generic_file_llseek_size(file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof) {
  switch (whence) {
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR:
      // Reading the position needs no update (and no lock in the caller).
      if (offset == 0)
        return file->f_pos;
      return vfs_setpos(file, file->f_pos + offset, maxsize);
    // Here and for SEEK_HOLE the comparison is unsigned, so a negative offset becomes a huge one
    // and gets -ENXIO from the same test.
    case SEEK_DATA:
      // Everything up to the end of file counts as data.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof))
        return -ENXIO;
      break;
    case SEEK_HOLE:
      // The only hole is the virtual one at the end of file.
      if (static_cast<u64>(offset) >= static_cast<u64>(eof))
        return -ENXIO;
      offset = eof;
      break;
  }
  return vfs_setpos(file, offset, maxsize);
}

// i_size_read is used because a 32-bit machine cannot load the 64-bit size in one piece while a
// writer changes it.
loff_t generic_file_llseek(file *file, loff_t offset, int whence) {
  inode *inode = file->f_inode;
  return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

// size is both the bound and the end: with 4096, SEEK_END with 0 gives 4096 and with 1 gives
// -EINVAL. SEEK_DATA and SEEK_HOLE are refused.
loff_t fixed_size_llseek(file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
      return generic_file_llseek_size(file, offset, whence, size, size);
    default:
      return -EINVAL;
  }
}

loff_t no_seek_end_llseek(file *file, loff_t offset, int whence) {
  return no_seek_end_llseek_size(file, offset, whence, MAX_LFS_FILESIZE);
}

loff_t no_seek_end_llseek_size(file *file, loff_t offset, int whence, loff_t size) {
  switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
      // The end passed as 0 is never used, as the cases let through do not look at it.
      return generic_file_llseek_size(file, offset, whence, size, 0);
    default:
      return -EINVAL;
  }
}

// Any request succeeds and moves nothing, whereas no_llseek refuses with -ESPIPE.
loff_t noop_llseek(file *file, loff_t, int) { return file->f_pos; }
loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }

// The inode lock keeps the size and the position steady between reading and storing them, so every
// path after it has to leave through out. Unlike generic_file_llseek there is no upper limit on
// the result.
loff_t default_llseek(file *file, loff_t offset, int whence) {
  inode *inode = file_inode(file);
  loff_t retval;
  inode_lock(inode);
  switch (whence) {
    case SEEK_END:
      offset += i_size_read(inode);
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = file->f_pos;
        goto out;
      }
      offset += file->f_pos;
      break;
    case SEEK_DATA:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      break;
    case SEEK_HOLE:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      offset = inode->i_size;
      break;
  }
  // The answer if the computed offset is negative and the file does not take unsigned offsets.
  retval = -EINVAL;
  if (offset >= 0 || (file->f_mode & FMODE_UNSIGNED_OFFSET)) {
    if (offset != file->f_pos) {
      file->f_pos = offset;
      file->f_version = 0;
    }
    retval = offset;
  }
out:
  inode_unlock(inode);
  return retval;
}

// Without FMODE_LSEEK the result is -ESPIPE even if the file's operations have an llseek.
loff_t vfs_llseek(file *file, loff_t offset, int whence) {
  if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
    return file->f_op->llseek(file, offset, whence);
  return no_llseek(file, offset, whence);
}


// Transfers.

namespace {

// Per-call flags of preadv2 and pwritev2.
constexpr int RWF_HIPRI = 0x1;
constexpr int RWF_DSYNC = 0x2;
constexpr int RWF_SYNC = 0x4;
constexpr int RWF_NOWAIT = 0x8;
// Bits outside this set are refused in kiocb_set_rw_flags, so a caller can tell an unknown flag
// from one that took effect.
constexpr int RWF_SUPPORTED = RWF_HIPRI | RWF_DSYNC | RWF_SYNC | RWF_NOWAIT;

// Turns the flags of the open file into request flags. O_SYNC contains both O_DSYNC and __O_SYNC
// and so sets two bits; a synchronous mount or inode sets IOCB_DSYNC even if the file was opened
// without either.
int iocb_flags(file *f) {
  int res = 0;
  if (f->f_flags & O_APPEND)
    res |= IOCB_APPEND;
  if (f->f_flags & O_DIRECT)
    res |= IOCB_DIRECT;
  if (f->f_flags & O_DSYNC)
    res |= IOCB_DSYNC;
  if (f->f_inode && ((f->f_inode->i_sb->s_flags & SBF_SYNCHRONOUS) || (f->f_inode->i_flags & IFL_SYNC)))
    res |= IOCB_DSYNC;
  if (f->f_flags & __O_SYNC)
    res |= IOCB_SYNC;
  return res;
}

void init_sync_kiocb(file_io_control *req, file *f) {
  *req = {};
  req->ki_filp = f;
  req->ki_flags = iocb_flags(f);
  req->ki_hint = f->f_write_hint;
}

int kiocb_set_rw_flags(file_io_control *req, int flags) {
  if (unlikely(flags & ~RWF_SUPPORTED))
    return -EOPNOTSUPP;
  if (flags & RWF_NOWAIT) {
    // The file has to declare that it can avoid blocking; otherwise the call might wait in spite
    // of the flag.
    if (!(req->ki_filp->f_mode & FMODE_NOWAIT))
      return -EOPNOTSUPP;
    req->ki_flags |= IOCB_NOWAIT;
  }
  if (flags & RWF_HIPRI)
    req->ki_flags |= IOCB_HIPRI;
  if (flags & RWF_DSYNC)
    req->ki_flags |= IOCB_DSYNC;
  // Full sync includes data sync, so both bits are set.
  if (flags & RWF_SYNC)
    req->ki_flags |= IOCB_DSYNC | IOCB_SYNC;
  return 0;
}

// Serves files that have only read_iter by wrapping the one buffer in a single-segment iterator
// and a request on the stack.
ssize_t new_sync_read(file *filp, char __user *buf, size_t len, loff_t *ppos) {
  iovec iov = {buf, len};
  file_io_control req;
  iov_iter iter;
  init_sync_kiocb(&req, filp);
  req.ki_pos = *ppos;
  iov_iter_init(&iter, READ, &iov, 1, len);
  ssize_t ret = filp->f_op->read_iter(&req, &iter);
  // The request lives in this stack frame, so a file that queued it and finished later would write
  // into a dead frame. A synchronous request must complete before read_iter returns.
  BUG_ON(ret == -EIOCBQUEUED);
  *ppos = req.ki_pos;
  return ret;
}

ssize_t new_sync_write(file *filp, const char __user *buf, size_t len, loff_t *ppos) {
  iovec iov = {const_cast<char __user *>(buf), len};
  file_io_control req;
  iov_iter iter;
  init_sync_kiocb(&req, filp);
  req.ki_pos = *ppos;
  iov_iter_init(&iter, WRITE, &iov, 1, len);
  ssize_t ret = filp->f_op->write_iter(&req, &iter);
  BUG_ON(ret == -EIOCBQUEUED);
  // A failed or empty write leaves the caller's position alone, while new_sync_read copies it back
  // in every case.
  if (ret > 0)
    *ppos = req.ki_pos;
  return ret;
}

}  // namespace

// The unnamed first argument is ignored, so reads and writes get the same test. A count with its
// top bit set would look like an error code when returned as ssize_t and is refused. The end is
// added up unsigned, where wrapping is defined: position 2^63 - 10 with count 20 turns negative
// and gives -EINVAL.
int rw_verify_area(int, file *f, const loff_t *ppos, size_t count) {
  if (unlikely(static_cast<ssize_t>(count) < 0))
    return -EINVAL;
  loff_t pos = *ppos;
  if (unlikely(pos < 0)) {
    if (!(f->f_mode & FMODE_UNSIGNED_OFFSET))
      return -EINVAL;
    if (count >= static_cast<size_t>(-pos))
      return -EOVERFLOW;
  } else if (unlikely(static_cast<loff_t>(static_cast<u64>(pos) + count) < 0)) {
    if (!(f->f_mode & FMODE_UNSIGNED_OFFSET))
      return -EINVAL;
  }
  return 0;
}

// A file's own read comes first and read_iter is the fallback; -EINVAL means it has neither.
ssize_t __vfs_read(file *f, char __user *buf, size_t count, loff_t *pos) {
  if (f->f_op->read)
    return f->f_op->read(f, buf, count, pos);
  if (f->f_op->read_iter)
    return new_sync_read(f, buf, count, pos);
  return -EINVAL;
}

ssize_t __vfs_write(file *f, const char __user *p, size_t count, loff_t *pos) {
  if (f->f_op->write)
    return f->f_op->write(f, p, count, pos);
  if (f->f_op->write_iter)
    return new_sync_write(f, p, count, pos);
  return -EINVAL;
}

// -EBADF says that the file was not opened for reading, -EINVAL that it was but has no way to
// read.
ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos) {
  if (!(f->f_mode & FMODE_READ))
    return -EBADF;
  if (!(f->f_mode & FMODE_CAN_READ))
    return -EINVAL;
  if (unlikely(!access_ok(buf, count)))
    return -EFAULT;
  ssize_t ret = rw_verify_area(READ, f, pos, count);
  if (!ret) {
    // Cut down after the range check, which therefore judges the full request. The caller sees an
    // ordinary short read.
    if (count > MAX_RW_COUNT)
      count = MAX_RW_COUNT;
    ret = __vfs_read(f, buf, count, pos);
    if (ret > 0)
      fsnotify_access(f);
  }
  return ret;
}

ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos) {
  if (!(f->f_mode & FMODE_WRITE))
    return -EBADF;
  if (!(f->f_mode & FMODE_CAN_WRITE))
    return -EINVAL;
  if (unlikely(!access_ok(buf, count)))
    return -EFAULT;
  ssize_t ret = rw_verify_area(WRITE, f, pos, count);
  if (!ret) {
    if (count > MAX_RW_COUNT)
      count = MAX_RW_COUNT;
    // Keeps the file system from being frozen during the write. The two calls must pair up, so
    // nothing may return between them.
    file_start_write(f);
    ret = __vfs_write(f, buf, count, pos);
    file_end_write(f);
    if (ret > 0)
      fsnotify_modify(f);
  }
  return ret;
}

// access_ok in vfs_read would reject a kernel address. with_kernel_ds widens the address limit
// while the callback runs, and the cast to a user pointer is valid only inside it.
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos) {
  return with_kernel_ds([&] { return vfs_read(f, static_cast<char __user *>(buf), count, pos); });
}

ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos) {
  return with_kernel_ds([&] { return vfs_write(f, static_cast<const char __user *>(buf), count, pos); });
}

// Goes straight to __vfs_write, without vfs_write's FMODE_WRITE test, range check or
// file_start_write. A caller that already holds the freeze protection can therefore use it without
// taking it twice.
ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos) {
  if (!(f->f_mode & FMODE_CAN_WRITE))
    return -EINVAL;
  if (count > MAX_RW_COUNT)
    count = MAX_RW_COUNT;
  return with_kernel_ds([&] { return __vfs_write(f, static_cast<const char __user *>(buf), count, pos); });
}

namespace {

// The position a transfer starts from; stream files have none.
loff_t *file_ppos(file *f) { return (f->f_mode & FMODE_STREAM) ? nullptr : &f->f_pos; }

// High word 1 and low word 0x10 give 0x100000010. The u32 cast keeps stray upper bits of a wider
// long out of the high half.
inline loff_t merge_64(unsigned long high, unsigned long low) {
  return static_cast<loff_t>((static_cast<u64>(high) << 32) | static_cast<u32>(low));
}

// Runs fn on a copy of the file position. fdget_pos holds the position lock until f goes out of
// scope, so two threads sharing the file do not start from the same place.
template <typename Fn>
long with_pos(unsigned int fd, Fn &&fn) {
  fd_pos_ref f(fdget_pos(fd));
  if (unlikely(!f))
    return -EBADF;
  loff_t *ppos = file_ppos(f.get());
  // A stream file gets a local zero, which is thrown away afterwards.
  loff_t pos = ppos ? *ppos : 0;
  long ret = fn(f.get(), &pos);
  // After an error the file position stays where it was, whatever fn did to its copy.
  if (ret >= 0 && ppos)
    *ppos = pos;
  return ret;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count) {
  return with_pos(fd, [&](file *f, loff_t *pos) { return vfs_read(f, buf, count, pos); });
}

ZAVIK_ASM_LINKAGE long sys_write(unsigned int fd, const char __user *buf, size_t count) {
  return with_pos(fd, [&](file *f, loff_t *pos) { return vfs_write(f, buf, count, pos); });
}

// 64-bit positions arrive in an aligned register pair, high word first.
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long, unsigned long high,
                                   unsigned long low) {
  loff_t pos = merge_64(high, low);
  if (pos < 0)
    return -EINVAL;
  // The plain fdget is enough: f_pos is neither read nor written, so threads can read at their own
  // positions without waiting for each other.
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  if (!(f->f_mode & FMODE_PREAD))
    return -ESPIPE;
  return vfs_read(f.get(), buf, count, &pos);
}

ZAVIK_ASM_LINKAGE long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long,
                                    unsigned long high, unsigned long low) {
  loff_t pos = merge_64(high, low);
  if (pos < 0)
    return -EINVAL;
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  // Pipes and the like have no positions, hence -ESPIPE and not -EBADF.
  if (!(f->f_mode & FMODE_PWRITE))
    return -ESPIPE;
  return vfs_write(f.get(), buf, count, &pos);
}

// Vectors.

ssize_t rw_copy_check_uvector(int type, const iovec __user *uvector, unsigned long nr_segs, unsigned long fast_segs,
                              iovec *fast_pointer, iovec **ret_pointer) {
  // *ret_pointer is set on every path, errors included. The caller frees it when it differs from
  // fast_pointer; after a failed kmalloc it is null.
  iovec *iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0)
    goto out;
  // Must come before the allocation, since the bound keeps the multiplication below from
  // overflowing.
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec *>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
    ret = -EFAULT;
    goto out;
  }
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    void __user *buf = iov[seg].iov_base;
    ssize_t len = static_cast<ssize_t>(iov[seg].iov_len);
    if (len < 0) {
      ret = -EINVAL;
      goto out;
    }
    // A negative type asks for the lengths to be checked but not the addresses.
    if (type >= 0 && unlikely(!access_ok(buf, static_cast<size_t>(len)))) {
      ret = -EFAULT;
      goto out;
    }
    // The sum stops at MAX_RW_COUNT; later elements then add nothing.
    if (static_cast<size_t>(len) > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = static_cast<ssize_t>(MAX_RW_COUNT - static_cast<size_t>(ret));
      iov[seg].iov_len = static_cast<size_t>(len);
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

// Cuts the vector to at most to bytes and returns how many segments remain in use. Lengths 100,
// 200, 300 with to 250: the first leaves len at 100, the second reaches the limit and is cut to
// 150, and the result is 2.
unsigned long iov_shorten(iovec *iov, unsigned long nr_segs, size_t to) {
  unsigned long seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = to - len;
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}

namespace {

ssize_t do_iter_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags) {
  file_io_control req;
  init_sync_kiocb(&req, filp);
  // Adds the flags of this call to those of the open file; an unsupported one ends the call before
  // any data moves.
  int ret = kiocb_set_rw_flags(&req, flags);
  if (ret)
    return ret;
  req.ki_pos = ppos ? *ppos : 0;
  ssize_t r = type == READ ? filp->f_op->read_iter(&req, iter) : filp->f_op->write_iter(&req, iter);
  BUG_ON(r == -EIOCBQUEUED);
  // The position is handed back even after an error. with_pos discards it then, but a direct
  // caller has to look at the result first.
  if (ppos)
    *ppos = req.ki_pos;
  return r;
}

// The rest of the iterator's current user segment.
iovec iov_iter_iovec(const iov_iter *iter) {
  // With a segment of 100 bytes, 30 of them used, and 50 left in the whole iterator, this gives
  // base + 30 and length 50.
  size_t left = iter->iov->iov_len - iter->iov_offset;
  return {static_cast<char __user *>(iter->iov->iov_base) + iter->iov_offset,
          left < iter->count ? left : iter->count};
}

// Element by element through read or write, for files without iterator slots.
ssize_t do_loop_readv_writev(file *filp, iov_iter *iter, loff_t *ppos, int type, int flags) {
  // The plain read and write slots cannot take per-call flags. RWF_HIPRI is a mere hint and may be
  // dropped; ignoring the others would break a promise.
  if (flags & ~RWF_HIPRI)
    return -EOPNOTSUPP;
  ssize_t ret = 0;
  while (iov_iter_count(iter)) {
    iovec iovec = iov_iter_iovec(iter);
    ssize_t nr = type == READ ? filp->f_op->read(filp, static_cast<char __user *>(iovec.iov_base), iovec.iov_len, ppos)
                              : filp->f_op->write(filp, static_cast<const char __user *>(iovec.iov_base),
                                                  iovec.iov_len, ppos);
    if (nr < 0) {
      // An error after some progress is held back: 100 bytes followed by -EFAULT returns 100.
      if (!ret)
        ret = nr;
      break;
    }
    ret += nr;
    // Going on after a short transfer would put the next bytes into the next segment and leave a
    // gap in this one.
    if (static_cast<size_t>(nr) != iovec.iov_len)
      break;
    iov_iter_advance(iter, static_cast<size_t>(nr));
  }
  return ret;
}

ssize_t do_iter_read(file *f, iov_iter *iter, loff_t *pos, int flags) {
  if (!(f->f_mode & FMODE_READ))
    return -EBADF;
  if (!(f->f_mode & FMODE_CAN_READ))
    return -EINVAL;
  size_t tot_len = iov_iter_count(iter);
  if (!tot_len)
    return 0;
  // pos may be null for a file without a position; the range check then works from zero.
  loff_t zero = 0;
  ssize_t ret = rw_verify_area(READ, f, pos ? pos : &zero, tot_len);
  if (ret < 0)
    return ret;
  // The choice is made per file: read_iter takes the whole vector in one request, the loop makes
  // one call per segment.
  if (f->f_op->read_iter)
    ret = do_iter_readv_writev(f, iter, pos, READ, flags);
  else
    ret = do_loop_readv_writev(f, iter, pos, READ, flags);
  if (ret > 0)
    fsnotify_access(f);
  return ret;
}

// Takes no freeze protection itself; vfs_rw_vector puts file_start_write and file_end_write around
// the call, and vfs_iter_write leaves that to its caller.
ssize_t do_iter_write(file *f, iov_iter *iter, loff_t *pos, int flags) {
  if (!(f->f_mode & FMODE_WRITE))
    return -EBADF;
  if (!(f->f_mode & FMODE_CAN_WRITE))
    return -EINVAL;
  size_t tot_len = iov_iter_count(iter);
  if (!tot_len)
    return 0;
  loff_t zero = 0;
  ssize_t ret = rw_verify_area(WRITE, f, pos ? pos : &zero, tot_len);
  if (ret < 0)
    return ret;
  if (f->f_op->write_iter)
    ret = do_iter_readv_writev(f, iter, pos, WRITE, flags);
  else
    ret = do_loop_readv_writev(f, iter, pos, WRITE, flags);
  if (ret > 0)
    fsnotify_modify(f);
  return ret;
}

ssize_t vfs_rw_vector(int type, file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags) {
  // Up to UIO_FASTIOV segments fit here and need no allocation.
  iovec iovstack[UIO_FASTIOV];
  iovec *iov = iovstack;
  iov_iter iter;
  ssize_t ret = import_iovec(type, vec, static_cast<unsigned>(vlen), UIO_FASTIOV, &iov, &iter);
  if (ret >= 0) {
    if (type == READ) {
      ret = do_iter_read(f, &iter, pos, flags);
    } else {
      file_start_write(f);
      ret = do_iter_write(f, &iter, pos, flags);
      file_end_write(f);
    }
    // import_iovec sets iov to null when the stack array was enough, so this frees only an
    // allocated copy. After a failure it has already cleaned up.
    kfree(iov);
  }
  return ret;
}

long do_readv_writev(int type, unsigned long fd, const iovec __user *vec, unsigned long vlen, int flags) {
  return with_pos(static_cast<unsigned>(fd),
                  [&](file *f, loff_t *pos) { return vfs_rw_vector(type, f, vec, vlen, pos, flags); });
}

long do_preadv_pwritev(int type, unsigned long fd, const iovec __user *vec, unsigned long vlen, loff_t pos,
                       int flags) {
  if (pos < 0)
    return -EINVAL;
  fd_ref f(fdget(static_cast<unsigned>(fd)));
  if (!f)
    return -EBADF;
  // Access at a position is a separate right from reading or writing as such, which do_iter_read
  // and do_iter_write check later.
  if (!(f->f_mode & (type == READ ? FMODE_PREAD : FMODE_PWRITE)))
    return -ESPIPE;
  return vfs_rw_vector(type, f.get(), vec, vlen, &pos, flags);
}

}  // namespace

ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos, int flags) {
  // The element loop needs user segments, which other kinds of iterator do not have, so there is
  // no fallback to it here.
  if (!f->f_op->read_iter)
    return -EINVAL;
  return do_iter_read(f, iter, ppos, flags);
}

ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos, int flags) {
  if (!f->f_op->write_iter)
    return -EINVAL;
  return do_iter_write(f, iter, ppos, flags);
}

ssize_t vfs_readv(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags) {
  return vfs_rw_vector(READ, f, vec, vlen, pos, flags);
}

ssize_t vfs_writev(file *f, const iovec __user *vec, unsigned long vlen, loff_t *pos, int flags) {
  return vfs_rw_vector(WRITE, f, vec, vlen, pos, flags);
}

ZAVIK_ASM_LINKAGE long sys_readv(unsigned long fd, const iovec __user *vec, unsigned long vlen) {
  return do_readv_writev(READ, fd, vec, vlen, 0);
}

ZAVIK_ASM_LINKAGE long sys_writev(unsigned long fd, const iovec __user *vec, unsigned long vlen) {
  return do_readv_writev(WRITE, fd, vec, vlen, 0);
}

ZAVIK_ASM_LINKAGE long sys_preadv(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                                  unsigned long pos_h) {
  // The low word comes first in this call, unlike pread64. A position of -1 has no special meaning
  // here and gets -EINVAL.
  return do_preadv_pwritev(READ, fd, vec, vlen, merge_64(pos_h, pos_l), 0);
}

ZAVIK_ASM_LINKAGE long sys_pwritev(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                                   unsigned long pos_h) {
  return do_preadv_pwritev(WRITE, fd, vec, vlen, merge_64(pos_h, pos_l), 0);
}

// A position of -1 reads or writes at the file position, as readv and writev do.
ZAVIK_ASM_LINKAGE long sys_preadv2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                                   unsigned long pos_h, int flags) {
  loff_t pos = merge_64(pos_h, pos_l);
  if (pos == -1)
    return do_readv_writev(READ, fd, vec, vlen, flags);
  return do_preadv_pwritev(READ, fd, vec, vlen, pos, flags);
}

ZAVIK_ASM_LINKAGE long sys_pwritev2(unsigned long fd, const iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                                    unsigned long pos_h, int flags) {
  loff_t pos = merge_64(pos_h, pos_l);
  if (pos == -1)
    return do_readv_writev(WRITE, fd, vec, vlen, flags);
  return do_preadv_pwritev(WRITE, fd, vec, vlen, pos, flags);
}

// Seeking.

ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence) {
  fd_pos_ref f(fdget_pos(fd));
  if (!f)
    return -EBADF;
  // whence is unsigned, so a negative value from the caller is a large one and fails this test
  // too.
  if (whence > SEEK_HOLE)
    return -EINVAL;
  loff_t res = vfs_llseek(f.get(), offset, static_cast<int>(whence));
  long retval = static_cast<long>(res);
  // The position moved, but a 32-bit result cannot say where.
  if (res != static_cast<loff_t>(retval))
    return -EOVERFLOW;
  return retval;
}

// The position goes out through result, and the return value is only 0 or an error. That lets a
// 32-bit caller learn positions sys_lseek cannot express. If the copy fails, the seek has already
// happened.
ZAVIK_ASM_LINKAGE long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                                  loff_t __user *result, unsigned int whence) {
  fd_pos_ref f(fdget_pos(fd));
  if (!f)
    return -EBADF;
  if (whence > SEEK_HOLE)
    return -EINVAL;
  loff_t offset = vfs_llseek(f.get(), merge_64(offset_high, offset_low), static_cast<int>(whence));
  if (offset < 0)
    return static_cast<long>(offset);
  return copy_to_user(result, &offset, sizeof(offset)) ? -EFAULT : 0;
}

// sendfile and copy_file_range.

namespace {

// ppos, if given, is the input position to use and update in place of the file's own. max is the
// highest input position allowed, and 0 means the smaller limit of the two file systems.
long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max) {
  fd_ref in(fdget(static_cast<unsigned>(in_fd)));
  if (!in)
    return -EBADF;
  if (!(in->f_mode & FMODE_READ))
    return -EBADF;
  loff_t pos;
  if (!ppos) {
    pos = in->f_pos;
  } else {
    pos = *ppos;
    if (!(in->f_mode & FMODE_PREAD))
      return -ESPIPE;
  }
  long retval = rw_verify_area(READ, in.get(), &pos, count);
  if (retval < 0)
    return retval;
  if (count > MAX_RW_COUNT)
    count = MAX_RW_COUNT;
  fd_ref out(fdget(static_cast<unsigned>(out_fd)));
  if (!out)
    return -EBADF;
  if (!(out->f_mode & FMODE_WRITE))
    return -EBADF;
  retval = rw_verify_area(WRITE, out.get(), &out->f_pos, count);
  if (retval < 0)
    return retval;
  if (!max) {
    loff_t a = in->f_inode->i_sb->s_maxbytes, b = out->f_inode->i_sb->s_maxbytes;
    max = a < b ? a : b;
  }
  if (unlikely(pos + static_cast<loff_t>(count) > max)) {
    // With max 1000, position 900 and count 200 are cut to 100 bytes, while position 1000 leaves
    // nothing to send and fails.
    if (pos >= max)
      return -EOVERFLOW;
    count = static_cast<size_t>(max - pos);
  }
  // The splice works on copies of both positions, so the files' own move only after data has
  // moved.
  loff_t out_pos = out->f_pos;
  retval = do_splice_direct(in.get(), &pos, out.get(), &out_pos, count, 0);
  if (retval > 0) {
    fsnotify_access(in.get());
    fsnotify_modify(out.get());
    out->f_pos = out_pos;
    if (ppos)
      *ppos = pos;
    else
      in->f_pos = pos;
  }
  if (pos > max)
    retval = -EOVERFLOW;
  return retval;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_sendfile(int out_fd, int in_fd, s32 __user *offset, size_t count) {
  if (offset) {
    s32 off;
    if (copy_from_user(&off, offset, sizeof(off)))
      return -EFAULT;
    loff_t pos = off;
    // The MAX_NON_LFS limit keeps the position within 31 bits, so narrowing it for the caller
    // loses nothing.
    long ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
    off = static_cast<s32>(pos);
    // Written back after a failure as well, when the value is usually the one read in. If this
    // copy fails, the caller gets -EFAULT although data may have been sent.
    if (copy_to_user(offset, &off, sizeof(off)))
      return -EFAULT;
    return ret;
  }
  return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

ZAVIK_ASM_LINKAGE long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count) {
  if (offset) {
    loff_t pos;
    if (copy_from_user(&pos, offset, sizeof(pos)))
      return -EFAULT;
    long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
    if (copy_to_user(offset, &pos, sizeof(pos)))
      return -EFAULT;
    return ret;
  }
  return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

// Tries three ways in turn: clone, the output file's own copy, then a splice through the kernel.
// The positions are passed by value, so moving them on is the caller's job.
ssize_t vfs_copy_file_range(file *file_in, loff_t pos_in, file *file_out, loff_t pos_out, size_t len,
                            unsigned flags) {
  inode *inode_in = file_inode(file_in);
  inode *inode_out = file_inode(file_out);
  if (flags != 0)
    return -EINVAL;
  if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
    return -EISDIR;
  if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
    return -EINVAL;
  ssize_t ret = rw_verify_area(READ, file_in, &pos_in, len);
  if (unlikely(ret))
    return ret;
  ret = rw_verify_area(WRITE, file_out, &pos_out, len);
  if (unlikely(ret))
    return ret;
  // Appending is refused because the data would not land at pos_out.
  if (!(file_in->f_mode & FMODE_READ) || !(file_out->f_mode & FMODE_WRITE) || (file_out->f_flags & O_APPEND))
    return -EBADF;
  if (inode_in->i_sb != inode_out->i_sb)
    return -EXDEV;
  if (len == 0)
    return 0;
  // From here on -EOPNOTSUPP means "not done yet" and lets the next way run.
  ret = -EOPNOTSUPP;
  if (file_in->f_op->clone_file_range) {
    ret = file_in->f_op->clone_file_range(file_in, pos_in, file_out, pos_out, len);
    // A clone covers the whole range or fails, so success counts as len bytes. Any error from it
    // just moves on to the next way.
    if (ret == 0)
      ret = static_cast<ssize_t>(len);
    else
      ret = -EOPNOTSUPP;
  }
  if (ret == -EOPNOTSUPP && file_out->f_op->copy_file_range)
    ret = file_out->f_op->copy_file_range(file_in, pos_in, file_out, pos_out, len, flags);
  // Only the splice is held to MAX_RW_COUNT, so a longer request may come back short and has to be
  // repeated by the caller.
  if (ret == -EOPNOTSUPP)
    ret = do_splice_direct(file_in, &pos_in, file_out, &pos_out, len < MAX_RW_COUNT ? len : MAX_RW_COUNT, 0);
  if (ret > 0) {
    fsnotify_access(file_in);
    fsnotify_modify(file_out);
  }
  return ret;
}

ZAVIK_ASM_LINKAGE long sys_copy_file_range(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out,
                                           size_t len, unsigned int flags) {
  fd_ref f_in(fdget(static_cast<unsigned>(fd_in)));
  if (!f_in)
    return -EBADF;
  fd_ref f_out(fdget(static_cast<unsigned>(fd_out)));
  if (!f_out)
    return -EBADF;
  loff_t pos_in, pos_out;
  if (off_in) {
    if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
      return -EFAULT;
  } else {
    pos_in = f_in->f_pos;
  }
  if (off_out) {
    if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
      return -EFAULT;
  } else {
    pos_out = f_out->f_pos;
  }
  long ret = vfs_copy_file_range(f_in.get(), pos_in, f_out.get(), pos_out, len, flags);
  // Both positions advance by the bytes really copied, not by len. Each goes back where it came
  // from: to the caller's variable if one was given, otherwise to the file. A failed copy-out
  // turns the result into -EFAULT, but the other position is still stored.
  if (ret > 0) {
    pos_in += ret;
    pos_out += ret;
    if (off_in) {
      if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
        ret = -EFAULT;
    } else {
      f_in->f_pos = pos_in;
    }
    if (off_out) {
      if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
        ret = -EFAULT;
    } else {
      f_out->f_pos = pos_out;
    }
  }
  return ret;
}

}  // namespace zavik
