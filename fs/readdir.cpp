// Directory reading: the walk a directory's file system drives through a
// dir_context, and the three calls that format its entries into the caller's
// buffer (getdents64, getdents and the one-entry readdir).
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/rwsem.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

int iterate_dir(file *file, dir_context *ctx) {
  inode *dir = file_inode(file);
  bool shared = file->f_op->iterate_shared != nullptr;
  if (!shared && !file->f_op->iterate)
    return -ENOTDIR;
  if (shared) {
    inode_lock_shared(dir);
  } else if (down_write_killable(&dir->i_rwsem)) {
    return -EINTR;
  }
  int res = -ENOENT;
  if (!(dir->i_flags & IFL_DEAD)) {
    ctx->pos = file->f_pos;
    res = shared ? file->f_op->iterate_shared(file, ctx) : file->f_op->iterate(file, ctx);
    file->f_pos = ctx->pos;
    fsnotify_access(file);
    file_accessed(file);
  }
  if (shared)
    inode_unlock_shared(dir);
  else
    inode_unlock(dir);
  return res;
}

namespace {

// Big-endian stores into records built in kernel memory before the copy out.
void put16(u8 *p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void put32(u8 *p, u32 v) {
  put16(p, static_cast<u16>(v >> 16));
  put16(p + 2, static_cast<u16>(v));
}
void put64(u8 *p, u64 v) {
  put32(p, static_cast<u32>(v >> 32));
  put32(p + 4, static_cast<u32>(v));
}

// A file system handed out an empty name or one with a '/' in it.
bool verify_dirent_name(const char *name, int len) {
  return len > 0 && !memchr(name, '/', static_cast<size_t>(len));
}

// The state of one getdents or getdents64 call around its dir_context.
struct getdents_callback {
  dir_context ctx;
  u8 __user *current_dir;
  u8 __user *previous;
  int count;
  int error;
};

// The record header (up to the name) in each layout, and where the offset sits.
constexpr int DIRENT64_NAME = 19;
constexpr int DIRENT64_OFF = 8;
constexpr int DIRENT_NAME = 10;
constexpr int DIRENT_OFF = 4;

// Writes the offset word of the previous record; false on a fault.
bool store_offset(u8 __user *rec, int off, bool wide, loff_t pos) {
  u8 buf[8];
  if (wide)
    put64(buf, static_cast<u64>(pos));
  else
    put32(buf, static_cast<u32>(pos));
  return !copy_to_user(rec + off, buf, wide ? 8 : 4);
}

// The common actor: wide selects the 64-bit record.
int fill_entry(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned type, bool wide) {
  auto *buf = container_of(ctx, getdents_callback, ctx);
  if (!verify_dirent_name(name, namlen)) {
    buf->error = -EIO;
    return -EIO;
  }
  int reclen = wide ? (namlen + 27) & ~7 : (namlen + 15) & ~3;
  buf->error = -EINVAL;  // reported when this entry does not fit
  if (reclen > buf->count)
    return -EINVAL;
  if (!wide && ino > 0xffffffffull) {
    buf->error = -EOVERFLOW;
    return -EOVERFLOW;
  }
  if (buf->previous) {
    if (signal_pending(current))
      return -EINTR;
    if (!store_offset(buf->previous, wide ? DIRENT64_OFF : DIRENT_OFF, wide, offset)) {
      buf->error = -EFAULT;
      return -EFAULT;
    }
  }
  // Header, name, NUL and (in the 32-bit layout) the type byte at the end.
  u8 rec[NAME_MAX + 32];
  u8 *dst = rec;
  if (static_cast<size_t>(reclen) > sizeof(rec)) {
    // A name longer than NAME_MAX: the record needs a buffer of its own.
    dst = static_cast<u8 *>(kmalloc(static_cast<size_t>(reclen), GFP_KERNEL));
    if (!dst) {
      buf->error = -ENOMEM;
      return -ENOMEM;
    }
  }
  memset(dst, 0, static_cast<size_t>(reclen));
  if (wide) {
    put64(dst, ino);
    put16(dst + 16, static_cast<u16>(reclen));
    dst[18] = static_cast<u8>(type);
    memcpy(dst + DIRENT64_NAME, name, static_cast<size_t>(namlen));
  } else {
    put32(dst, static_cast<u32>(ino));
    put16(dst + 8, static_cast<u16>(reclen));
    memcpy(dst + DIRENT_NAME, name, static_cast<size_t>(namlen));
    dst[reclen - 1] = static_cast<u8>(type);
  }
  bool fault = copy_to_user(buf->current_dir, dst, static_cast<unsigned long>(reclen)) != 0;
  if (dst != rec)
    kfree(dst);
  if (fault) {
    buf->error = -EFAULT;
    return -EFAULT;
  }
  buf->previous = buf->current_dir;
  buf->current_dir += reclen;
  buf->count -= reclen;
  return 0;
}

int filldir64(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned type) {
  return fill_entry(ctx, name, namlen, offset, ino, type, true);
}

int filldir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned type) {
  return fill_entry(ctx, name, namlen, offset, ino, type, false);
}

long do_getdents(unsigned int fd, void __user *dirent, unsigned int count, bool wide) {
  if (!access_ok(dirent, count))
    return -EFAULT;
  fd_pos_ref f(fdget_pos(fd));
  if (!f)
    return -EBADF;
  // The room left is an int: a larger buffer is used as far as one reaches.
  int room = static_cast<int>(count > 0x7fffffffu ? 0x7fffffffu : count);
  getdents_callback buf = {
      .ctx = {.actor = wide ? filldir64 : filldir, .pos = 0},
      .current_dir = static_cast<u8 __user *>(dirent),
      .previous = nullptr,
      .count = room,
      .error = 0,
  };
  long error = iterate_dir(f.get(), &buf.ctx);
  if (error >= 0)
    error = buf.error;
  if (buf.previous) {
    // Whatever stopped the walk, what was stored is returned.
    if (!store_offset(buf.previous, wide ? DIRENT64_OFF : DIRENT_OFF, wide, buf.ctx.pos))
      error = -EFAULT;
    else
      error = room - buf.count;
  }
  return error;
}

// The one-entry readdir.
struct readdir_callback {
  dir_context ctx;
  u8 __user *dirent;
  int result;
};

int fillonedir(dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino, unsigned) {
  auto *buf = container_of(ctx, readdir_callback, ctx);
  if (buf->result)
    return -EINVAL;
  if (ino > 0xffffffffull) {
    buf->result = -EOVERFLOW;
    return -EOVERFLOW;
  }
  buf->result = 1;
  unsigned long len = DIRENT_NAME + static_cast<unsigned long>(namlen) + 1;
  if (!access_ok(buf->dirent, len)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  u8 hdr[DIRENT_NAME];
  put32(hdr, static_cast<u32>(ino));
  put32(hdr + 4, static_cast<u32>(offset));
  put16(hdr + 8, static_cast<u16>(namlen));
  const u8 nul = 0;
  if (copy_to_user(buf->dirent, hdr, sizeof(hdr)) ||
      copy_to_user(buf->dirent + DIRENT_NAME, name, static_cast<unsigned long>(namlen)) ||
      copy_to_user(buf->dirent + DIRENT_NAME + namlen, &nul, 1)) {
    buf->result = -EFAULT;
    return -EFAULT;
  }
  return 0;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_getdents64(unsigned int fd, void __user *dirent, unsigned int count) {
  return do_getdents(fd, dirent, count, true);
}

ZAVIK_ASM_LINKAGE long sys_getdents(unsigned int fd, void __user *dirent, unsigned int count) {
  return do_getdents(fd, dirent, count, false);
}

ZAVIK_ASM_LINKAGE long sys_old_readdir(unsigned int fd, void __user *dirent, unsigned int) {
  fd_pos_ref f(fdget_pos(fd));
  if (!f)
    return -EBADF;
  readdir_callback buf = {.ctx = {.actor = fillonedir, .pos = 0}, .dirent = static_cast<u8 __user *>(dirent),
                          .result = 0};
  long error = iterate_dir(f.get(), &buf.ctx);
  if (buf.result)
    error = buf.result;
  return error;
}

}  // namespace zavik
