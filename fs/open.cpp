// Opening and closing files by path, and the system calls that change a
// file's size, space, mode and owner or the task's working and root directory.
#include <zavik/bug.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/filelock.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/filelock.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/fs_struct.h>
#include <zavik/module.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/pagemap.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/security.h>
#include <zavik/syscalls.h>
#include <zavik/tty.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

// Turns open flags into requests, fills in file objects, and wraps size, space, mode, owner and
// directory changes in the checks they need. Opens by name build an open_request first and hand it
// to the path walk; dentry_open and filp_clone_open already have a path and go straight through
// vfs_open to do_dentry_open. Truncate, access, chdir, chroot, chmod and chown by name run inside
// with_path, which owns the path reference and the retry. Truncate, chmod and chown end in
// notify_change under the inode lock, with write access to the mount or superblock held around it.
int filp_close(file *filp, files_struct *id) {
  // With no reference left there is nothing to drop, so flush and fput are skipped and the close
  // reports success.
  if (!atomic_read(&filp->f_count)) {
    printk(KERN_ERR "VFS: Close: file count is 0\n");
    return 0;
  }
  int retval = 0;
  if (filp->f_op->flush)
    retval = filp->f_op->flush(filp, id);
  // POSIX locks go when their owner closes the file, even if other references keep it open, so
  // this cannot wait for the last fput. A path-only file holds none.
  if (!(filp->f_mode & FMODE_PATH))
    locks_remove_posix(filp, id);
  // The caller's reference is dropped even when flush failed; the error is only passed back.
  fput(filp);
  return retval;
}

// Open flags that reach the file: the seventeen open flags without O_CLOEXEC.
constexpr int VALID_OPEN_FLAGS = 0x67ff9b;
// Ties the hex mask to the named flags, so changing one without the other breaks the build.
// O_CLOEXEC is left out because it belongs to the descriptor: do_sys_open gives the unmasked flags
// to get_unused_fd_flags.
static_assert(VALID_OPEN_FLAGS ==
              (O_ACCMODE | O_APPEND | O_DSYNC | O_NONBLOCK | O_CREAT | O_TRUNC | O_EXCL | O_NOCTTY | FASYNC |
               O_LARGEFILE | __O_SYNC | O_DIRECT | O_DIRECTORY | O_NOFOLLOW | O_NOATIME | O_PATH | __O_TMPFILE));

// Splits the caller's flags into what the walk needs: open_flag for the file, acc_mode for the
// permission check, intent for the last component and lookup_flags for the whole walk. Returns 0
// or -EINVAL; after an error op is only partly filled and must not be used.
int build_open_flags(int flags, umode_t mode, open_request *op) {
  // Indexed by the two access bits: O_RDWR, 2, gives read and write. The value 3 also demands both
  // permissions here, although do_dentry_open then grants the file neither mode.
  static constexpr int acc_table[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE};
  int lookup_flags = 0;
  int acc_mode = acc_table[flags & O_ACCMODE];
  if (flags & (O_CREAT | __O_TMPFILE))
    op->create_mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
  else
    op->create_mode = 0;
  flags &= VALID_OPEN_FLAGS;
  // Full sync implies data sync, so later code can test O_DSYNC alone to cover both.
  if (flags & __O_SYNC)
    flags |= O_DSYNC;
  if (flags & __O_TMPFILE) {
    // O_TMPFILE is __O_TMPFILE together with O_DIRECTORY. The comparison therefore rejects
    // __O_TMPFILE without O_DIRECTORY, and also any mix with O_CREAT.
    if ((flags & (O_TMPFILE | O_CREAT)) != O_TMPFILE)
      return -EINVAL;
    // An unnamed file opened read-only could never be given any content, so write access is
    // required.
    if (!(acc_mode & PERM_WRITE))
      return -EINVAL;
  } else if (flags & O_PATH) {
    // A path-only open reads, writes, creates and truncates nothing.
    flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
    // No access is asked of the object itself, so a path-only open can succeed on a file the
    // caller may not read.
    acc_mode = 0;
    op->intent = 0;
    goto lookup;
  }
  // Truncation changes the file whatever the access mode: O_RDONLY with O_TRUNC ends up needing
  // both read and write permission.
  if (flags & O_TRUNC)
    acc_mode |= PERM_WRITE;
  if (flags & O_APPEND)
    acc_mode |= PERM_APPEND;
  op->intent = WALK_OPEN;
  if (flags & O_CREAT) {
    op->intent |= WALK_CREATE;
    // O_EXCL counts only together with O_CREAT; alone it adds nothing to the intent.
    if (flags & O_EXCL)
      op->intent |= WALK_EXCL;
  }
lookup:
  op->open_flag = flags;
  op->acc_mode = acc_mode;
  if (flags & O_DIRECTORY)
    lookup_flags |= WALK_DIRECTORY;
  if (!(flags & O_NOFOLLOW))
    lookup_flags |= WALK_FOLLOW;
  op->lookup_flags = lookup_flags;
  return 0;
}

int open_check_o_direct(file *f) {
  // No mapping here offers direct I/O.
  if ((f->f_flags & O_DIRECT) && !(f->f_mode & FMODE_PATH))
    return -EINVAL;
  return 0;
}

// Refuses a file too big for a caller without O_LARGEFILE, whose offsets could not reach all of
// it.
int generic_file_open(inode *inode, file *filp) {
  if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
    return -EOVERFLOW;
  return 0;
}

namespace {

bool special_file(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

}  // namespace

// Fills in a file whose f_flags and f_path are already set, taking a path reference, write access,
// a module reference and then calling the open method. On failure the labels at the end undo what
// was taken and clear the path, so the caller only has to free the bare file. A null open argument
// selects the inode's own method.
int do_dentry_open(file *f, inode *inode, int (*open)(struct inode *, file *)) {
  // Adding one turns the access value into mode bits: O_RDONLY 0 becomes 1 (read), O_WRONLY 1
  // becomes 2 (write), O_RDWR 2 becomes 3 (both), and 3 wraps to 0 (neither).
  f->f_mode = ((f->f_flags + 1) & O_ACCMODE) | (f->f_flags & FMODE_NONOTIFY_FLAG) | FMODE_LSEEK | FMODE_PREAD |
              FMODE_PWRITE;
  path_get(&f->f_path);
  f->f_inode = inode;
  f->f_mapping = inode->i_mapping;
  // Only write-back errors after this open are this file's to report.
  f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
  int error;
  // A path-only file stops here with just its path reference: no write access, no module
  // reference, no lease break, and no call to the inode's open method.
  if (unlikely(f->f_flags & O_PATH)) {
    f->f_mode = FMODE_PATH;
    f->f_op = &empty_file_operations;
    return 0;
  }
  if ((f->f_flags & __FMODE_EXEC) && !S_ISREG(inode->i_mode)) {
    error = -EACCES;
    goto cleanup_all;
  }
  // Devices, FIFOs and sockets are exempt because writing to them does not change the file system,
  // so they can be opened for writing on a read-only mount.
  if ((f->f_mode & FMODE_WRITE) && !special_file(inode->i_mode)) {
    error = get_write_access(inode);
    if (unlikely(error))
      goto cleanup_file;
    error = __mnt_want_write(f->f_path.mnt);
    if (unlikely(error)) {
      put_write_access(inode);
      goto cleanup_file;
    }
    // Records that both counts are held, so that cleanup gives back exactly what was taken.
    f->f_mode |= FMODE_WRITER;
  }
  if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
    f->f_mode |= FMODE_ATOMIC_POS;
  f->f_op = inode->i_fop;
  // No operations, or an owner on its way out: both are the warning's case.
  if (WARN_ON_AT("fs/open", 761, !f->f_op || !try_module_get(f->f_op->owner))) {
    f->f_op = nullptr;
    error = -ENODEV;
    goto cleanup_all;
  }
  // Conflicting leases are broken before the open method runs; the flags tell whether this is a
  // read or a write open, and whether it may block.
  error = break_lease(file_inode(f), f->f_flags);
  if (error)
    goto cleanup_all;
  if (!open)
    open = f->f_op->open;
  // This is the last step that can fail, so the cleanup below never has to undo a successful open
  // method.
  if (open) {
    error = open(inode, f);
    if (error)
      goto cleanup_all;
  }
  // The CAN bits combine the mode asked for with a method that can serve it, so a file may be open
  // for reading and still lack FMODE_CAN_READ.
  if ((f->f_mode & FMODE_READ) && likely(f->f_op->read || f->f_op->read_iter))
    f->f_mode |= FMODE_CAN_READ;
  if ((f->f_mode & FMODE_WRITE) && likely(f->f_op->write || f->f_op->write_iter))
    f->f_mode |= FMODE_CAN_WRITE;
  f->f_write_hint = 0;
  // These flags matter only during the open itself; the ones left are the lasting status of the
  // file.
  f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
  file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
  return 0;

// Reached from before and after the module reference and write access were taken, hence the tests
// on f_op and FMODE_WRITER.
cleanup_all:
  if (f->f_op)
    module_put(f->f_op->owner);
  if (f->f_mode & FMODE_WRITER) {
    put_write_access(inode);
    __mnt_drop_write(f->f_path.mnt);
  }
// Entered directly when write access was refused: by then only the path reference is held.
cleanup_file:
  path_put(&f->f_path);
  f->f_path.mnt = nullptr;
  f->f_path.dentry = nullptr;
  f->f_inode = nullptr;
  f->f_op = nullptr;
  f->f_mode &= ~FMODE_WRITER;
  return error;
}

// Opens the inode that d_real picks but stores the caller's path in the file, so on a stacked file
// system f_inode and the inode of f_path.dentry can differ.
int vfs_open(const path *p, file *f) {
  // A stacked file system names the layer's dentry (copying the object up
  // first when the open will change it); the file keeps the path opened.
  dentry *real = d_real(p->dentry, nullptr, f->f_flags, 0);
  if (IS_ERR(real))
    return PTR_ERR(real);
  f->f_path = *p;
  return do_dentry_open(f, d_backing_inode(real), nullptr);
}

file *dentry_open(const path *p, int flags, const cred *) {
  BUG_ON(!p->mnt);
  file *f = get_empty_filp();
  if (IS_ERR(f))
    return f;
  f->f_flags = static_cast<u32>(flags);
  int error = vfs_open(p, f);
  if (!error) {
    // From here the file is fully open and must go through fput, which releases it properly. When
    // vfs_open fails there is nothing to release, and put_filp just frees the object.
    error = open_check_o_direct(f);
    if (error) {
      fput(f);
      return ERR_PTR<file>(error);
    }
    return f;
  }
  put_filp(f);
  return ERR_PTR<file>(error);
}

// Gives a second, independent file on the same path with the same flags, rather than another
// reference to oldfile.
file *filp_clone_open(file *oldfile) {
  file *f = get_empty_filp();
  if (IS_ERR(f))
    return f;
  f->f_flags = oldfile->f_flags;
  int error = vfs_open(&oldfile->f_path, f);
  if (error) {
    put_filp(f);
    return ERR_PTR<file>(error);
  }
  return f;
}

file *file_open_name(filename *name, int flags, umode_t mode) {
  open_request op;
  int err = build_open_flags(flags, mode, &op);
  return err ? ERR_PTR<file>(err) : do_filp_open(AT_FDCWD, name, &op);
}

file *filp_open(const char *name, int flags, umode_t mode) {
  filename *n = getname_kernel(name);
  file *f = IS_ERR(n) ? ERR_CAST<file>(n) : file_open_name(n, flags, mode);
  if (!IS_ERR(n))
    putname(n);
  return f;
}

file *file_open_root(dentry *d, vfsmount *mnt, const char *name, int flags, umode_t mode) {
  open_request op;
  int err = build_open_flags(flags, mode, &op);
  if (err)
    return ERR_PTR<file>(err);
  return do_file_open_root(d, mnt, name, &op);
}

// Reserves the descriptor before opening, so a full table fails before a file can be created or
// truncated. Returns the descriptor or a negative error, and releases the copied name on each path
// after getname succeeds.
long do_sys_open(int dfd, const char __user *name, int flags, umode_t mode) {
  open_request op;
  int fd = build_open_flags(flags, mode, &op);
  if (fd)
    return fd;
  filename *tmp = getname(name);
  if (IS_ERR(tmp))
    return PTR_ERR(tmp);
  fd = get_unused_fd_flags(static_cast<unsigned>(flags));
  if (fd >= 0) {
    file *f = do_filp_open(dfd, tmp, &op);
    if (IS_ERR(f)) {
      put_unused_fd(static_cast<unsigned>(fd));
      fd = PTR_ERR<int>(f);
    } else {
      // Notify comes before install: once fd_install publishes the file, another thread may close
      // the descriptor and drop the last reference.
      fsnotify_open(f);
      fd_install(static_cast<unsigned>(fd), f);
    }
  }
  putname(tmp);
  return fd;
}

ZAVIK_ASM_LINKAGE long sys_open(const char __user *filename, int flags, umode_t mode) {
  return do_sys_open(AT_FDCWD, filename, flags, mode);
}

ZAVIK_ASM_LINKAGE long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode) {
  return do_sys_open(dfd, filename, flags, mode);
}

ZAVIK_ASM_LINKAGE long sys_creat(const char __user *pathname, umode_t mode) {
  return do_sys_open(AT_FDCWD, pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ZAVIK_ASM_LINKAGE long sys_close(unsigned int fd) {
  int retval = __close_fd(current->files, fd);
  // The descriptor is gone whatever the flush said: an interrupted flush
  // must not make the caller retry the close.
  if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR || retval == -ERESTARTNOHAND ||
               retval == -ERESTART_RESTARTBLOCK))
    retval = -EINTR;
  return retval;
}

ZAVIK_ASM_LINKAGE long sys_vhangup() {
  if (!capable(CAP_SYS_TTY_CONFIG))
    return -EPERM;
  tty_vhangup_self();
  return 0;
}

bool path_noexec(const path *p) {
  return (p->mnt->mnt_flags & MNTF_NOEXEC) || (p->mnt->mnt_sb->s_flags & SBF_NOEXEC) ||
         (p->mnt->mnt_sb->s_iflags & SBI_NOEXEC);
}

// Size changes.

int should_remove_suid(dentry *d) {
  umode_t mode = d->d_inode->i_mode;
  int kill = 0;
  if (unlikely(mode & S_ISUID))
    kill = IA_KILL_SUID;
  // Set-group-id without group execute marks mandatory locking, not a privilege.
  if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
    kill |= IA_KILL_SGID;
  if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
    return kill;
  return 0;
}

int do_truncate(dentry *d, loff_t length, unsigned time_attrs, file *filp) {
  if (length < 0)
    return -EINVAL;
  iattr newattrs = {};
  newattrs.ia_size = length;
  newattrs.ia_valid = IA_SIZE | time_attrs;
  if (filp) {
    newattrs.ia_file = filp;
    newattrs.ia_valid |= IA_FILE;
  }
  int ret = should_remove_suid(d);
  if (ret)
    newattrs.ia_valid |= static_cast<unsigned>(ret) | IA_FORCE;
  inode_lock(d->d_inode);
  ret = notify_change(d, &newattrs, nullptr);
  inode_unlock(d->d_inode);
  return ret;
}

long vfs_truncate(const path *p, loff_t length) {
  inode *inode = p->dentry->d_inode;
  if (S_ISDIR(inode->i_mode))
    return -EISDIR;
  if (!S_ISREG(inode->i_mode))
    return -EINVAL;
  long error = mnt_want_write(p->mnt);
  if (error)
    return error;
  error = inode_permission(inode, PERM_WRITE);
  if (error)
    goto mnt_drop;
  error = -EPERM;
  if (inode->i_flags & IFL_APPEND)
    goto mnt_drop;
  error = get_write_access(inode);
  if (error)
    goto mnt_drop;
  error = break_lease(inode, O_WRONLY);
  if (!error)
    error = do_truncate(p->dentry, length, 0, nullptr);
  put_write_access(inode);
mnt_drop:
  mnt_drop_write(p->mnt);
  return error;
}

namespace {

// Every path-based call repeats its lookup once with revalidation on ESTALE.
template <typename Fn>
long with_path(int dfd, const char __user *name, unsigned lookup_flags, Fn &&fn) {
  path p;
  long error;
  for (;;) {
    error = user_path_at(dfd, name, lookup_flags, &p);
    if (!error) {
      error = fn(&p);
      path_put(&p);
    }
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
      lookup_flags |= WALK_REVAL;
      continue;
    }
    return error;
  }
}

long do_sys_truncate(const char __user *pathname, loff_t length) {
  if (length < 0)
    return -EINVAL;
  return with_path(AT_FDCWD, pathname, WALK_FOLLOW, [&](path *p) { return vfs_truncate(p, length); });
}

long do_sys_ftruncate(unsigned int fd, loff_t length, bool small) {
  if (length < 0)
    return -EINVAL;
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  dentry *d = f->f_path.dentry;
  inode *inode = d->d_inode;
  // O_LARGEFILE lifts the 32-bit limit.
  if (f->f_flags & O_LARGEFILE)
    small = false;
  if (!S_ISREG(inode->i_mode) || !(f->f_mode & FMODE_WRITE))
    return -EINVAL;
  if (small && length > MAX_NON_LFS)
    return -EINVAL;
  if (inode->i_flags & IFL_APPEND)
    return -EPERM;
  sb_start_write(inode->i_sb);
  long error = do_truncate(d, length, IA_MTIME | IA_CTIME, f.get());
  sb_end_write(inode->i_sb);
  return error;
}

inline loff_t merge_64(unsigned long high, unsigned long low) {
  return static_cast<loff_t>((static_cast<u64>(high) << 32) | static_cast<u32>(low));
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_truncate(const char __user *path, long length) { return do_sys_truncate(path, length); }

ZAVIK_ASM_LINKAGE long sys_ftruncate(unsigned int fd, unsigned long length) {
  return do_sys_ftruncate(fd, static_cast<loff_t>(length), true);
}

// 64-bit lengths arrive in an aligned register pair, high word first.
ZAVIK_ASM_LINKAGE long sys_truncate64(const char __user *path, unsigned long, unsigned long a2, unsigned long a3) {
  return do_sys_truncate(path, merge_64(a2, a3));
}

ZAVIK_ASM_LINKAGE long sys_ftruncate64(unsigned int fd, unsigned long, unsigned long a2, unsigned long a3) {
  return do_sys_ftruncate(fd, merge_64(a2, a3), false);
}

int vfs_fallocate(file *f, int mode, loff_t offset, loff_t len) {
  constexpr int KEEP_SIZE = 0x1, PUNCH_HOLE = 0x2, COLLAPSE_RANGE = 0x8, ZERO_RANGE = 0x10, INSERT_RANGE = 0x20,
                UNSHARE_RANGE = 0x40;
  inode *inode = file_inode(f);
  if (offset < 0 || len <= 0)
    return -EINVAL;
  if (mode & ~(KEEP_SIZE | PUNCH_HOLE | COLLAPSE_RANGE | ZERO_RANGE | INSERT_RANGE | UNSHARE_RANGE))
    return -EOPNOTSUPP;
  if ((mode & (PUNCH_HOLE | ZERO_RANGE)) == (PUNCH_HOLE | ZERO_RANGE))
    return -EOPNOTSUPP;
  if ((mode & PUNCH_HOLE) && !(mode & KEEP_SIZE))
    return -EOPNOTSUPP;
  if ((mode & COLLAPSE_RANGE) && (mode & ~COLLAPSE_RANGE))
    return -EINVAL;
  if ((mode & INSERT_RANGE) && (mode & ~INSERT_RANGE))
    return -EINVAL;
  if ((mode & UNSHARE_RANGE) && (mode & ~(UNSHARE_RANGE | KEEP_SIZE)))
    return -EINVAL;
  if (!(f->f_mode & FMODE_WRITE))
    return -EBADF;
  if ((mode & ~KEEP_SIZE) && (inode->i_flags & IFL_APPEND))
    return -EPERM;
  if (inode->i_flags & IFL_IMMUTABLE)
    return -EPERM;
  if (inode->i_flags & IFL_SWAPFILE)
    return -ETXTBSY;
  if (S_ISFIFO(inode->i_mode))
    return -ESPIPE;
  if (S_ISDIR(inode->i_mode))
    return -EISDIR;
  if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
    return -ENODEV;
  // Checked so that the sum cannot wrap.
  if (len > inode->i_sb->s_maxbytes - offset || offset + len < 0)
    return -EFBIG;
  if (!f->f_op->fallocate)
    return -EOPNOTSUPP;
  file_start_write(f);
  long ret = f->f_op->fallocate(f, mode, offset, len);
  if (ret == 0)
    fsnotify_modify(f);
  file_end_write(f);
  return static_cast<int>(ret);
}

ZAVIK_ASM_LINKAGE long sys_fallocate(int fd, int mode, unsigned long off_high, unsigned long off_low,
                                     unsigned long len_high, unsigned long len_low) {
  fd_ref f(fdget(static_cast<unsigned>(fd)));
  if (!f)
    return -EBADF;
  return vfs_fallocate(f.get(), mode, merge_64(off_high, off_low), merge_64(len_high, len_low));
}

// Access checks with the real ids.

ZAVIK_ASM_LINKAGE long sys_faccessat(int dfd, const char __user *filename, int mode) {
  if (mode & ~7)
    return -EINVAL;
  // The check is made with the real ids, and with the capabilities that
  // real uid 0 would have (unless set-id fix-ups are switched off).
  cred *override = prepare_creds();
  if (!override)
    return -ENOMEM;
  override->fsuid = override->uid;
  override->fsgid = override->gid;
  if (!issecure_mask(override->securebits, SECURE_NO_SETUID_FIXUP)) {
    if (override->uid != GLOBAL_ROOT_UID)
      override->cap_effective = CAP_EMPTY_SET;
    else
      override->cap_effective = override->cap_permitted;
  }
  const cred *old = override_creds(override);
  long res = with_path(dfd, filename, WALK_FOLLOW, [&](path *p) -> long {
    inode *inode = d_backing_inode(p->dentry);
    if ((mode & PERM_EXEC) && S_ISREG(inode->i_mode) && path_noexec(p))
      return -EACCES;
    long r = inode_permission(inode, mode | PERM_ACCESS);
    if (r || !(mode & PERM_WRITE) || special_file(inode->i_mode))
      return r;
    if (__mnt_is_readonly(p->mnt))
      return -EROFS;
    return 0;
  });
  revert_creds(old);
  put_cred(override);
  return res;
}

ZAVIK_ASM_LINKAGE long sys_access(const char __user *filename, int mode) {
  return sys_faccessat(AT_FDCWD, filename, mode);
}

// Working and root directory.

ZAVIK_ASM_LINKAGE long sys_chdir(const char __user *filename) {
  return with_path(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, [&](path *p) -> long {
    long error = inode_permission(p->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
    if (!error)
      set_fs_pwd(current->fs, p);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_fchdir(unsigned int fd) {
  fd_ref f(fdget_raw(fd));
  if (!f)
    return -EBADF;
  if (!S_ISDIR(file_inode(f.get())->i_mode))
    return -ENOTDIR;
  long error = inode_permission(file_inode(f.get()), PERM_EXEC | PERM_CHDIR);
  if (!error)
    set_fs_pwd(current->fs, &f->f_path);
  return error;
}

ZAVIK_ASM_LINKAGE long sys_chroot(const char __user *filename) {
  return with_path(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, [&](path *p) -> long {
    long error = inode_permission(p->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
    if (error)
      return error;
    if (!capable(CAP_SYS_CHROOT))
      return -EPERM;
    set_fs_root(current->fs, p);
    return 0;
  });
}

// Mode and owner.

namespace {

long chmod_common(const path *p, umode_t mode) {
  inode *inode = p->dentry->d_inode;
  long error = mnt_want_write(p->mnt);
  if (error)
    return error;
  iattr newattrs = {};
  inode_lock(inode);
  newattrs.ia_mode = static_cast<umode_t>((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
  newattrs.ia_valid = IA_MODE | IA_CTIME;
  // No delegation is ever granted here (only a file server hands them out;
  // F_SETLEASE makes plain leases), so there is none to break and wait for.
  error = notify_change(p->dentry, &newattrs, nullptr);
  inode_unlock(inode);
  mnt_drop_write(p->mnt);
  return error;
}

long chown_common(const path *p, u32 user, u32 group) {
  inode *inode = p->dentry->d_inode;
  iattr newattrs = {};
  newattrs.ia_valid = IA_CTIME;
  if (user != INVALID_ID) {
    newattrs.ia_valid |= IA_UID;
    newattrs.ia_uid = user;
  }
  if (group != INVALID_ID) {
    newattrs.ia_valid |= IA_GID;
    newattrs.ia_gid = group;
  }
  if (!S_ISDIR(inode->i_mode))
    newattrs.ia_valid |= IA_KILL_SUID | IA_KILL_SGID | IA_KILL_PRIV;
  inode_lock(inode);
  long error = notify_change(p->dentry, &newattrs, nullptr);
  inode_unlock(inode);
  return error;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_fchmod(unsigned int fd, umode_t mode) {
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  return chmod_common(&f->f_path, mode);
}

ZAVIK_ASM_LINKAGE long sys_fchmodat(int dfd, const char __user *filename, umode_t mode) {
  return with_path(dfd, filename, WALK_FOLLOW, [&](path *p) { return chmod_common(p, mode); });
}

ZAVIK_ASM_LINKAGE long sys_chmod(const char __user *filename, umode_t mode) {
  return sys_fchmodat(AT_FDCWD, filename, mode);
}

ZAVIK_ASM_LINKAGE long sys_fchownat(int dfd, const char __user *filename, u32 user, u32 group, int flag) {
  if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
    return -EINVAL;
  unsigned lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
  if (flag & AT_EMPTY_PATH)
    lookup_flags |= WALK_EMPTY;
  return with_path(dfd, filename, lookup_flags, [&](path *p) -> long {
    long error = mnt_want_write(p->mnt);
    if (error)
      return error;
    error = chown_common(p, user, group);
    mnt_drop_write(p->mnt);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_chown(const char __user *filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

ZAVIK_ASM_LINKAGE long sys_lchown(const char __user *filename, u32 user, u32 group) {
  return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

ZAVIK_ASM_LINKAGE long sys_fchown(unsigned int fd, u32 user, u32 group) {
  fd_ref f(fdget(fd));
  if (!f)
    return -EBADF;
  long error = mnt_want_write_file(f.get());
  if (error)
    return error;
  error = chown_common(&f->f_path, user, group);
  mnt_drop_write_file(f.get());
  return error;
}

}  // namespace zavik
