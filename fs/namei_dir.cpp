// Directory changes: creating files, device nodes, directories and links,
// hard links, removal, rename with its variants, and reading link targets.
// Each vfs_ function checks permissions and calls the directory's inode
// operation with the parent locked; the system calls find and lock the parent.
//
// Delegation breaks do not join these paths: no delegation is ever granted
// here (only a file server hands them out; F_SETLEASE makes plain leases).
#include <zavik/capability.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/fs_struct.h>
#include <zavik/kdev_t.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/nsproxy.h>
#include <zavik/sched.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

namespace {

// Something of the caller's mount namespace sits on d.
bool is_local_mountpoint(dentry *d) {
  // A clear flag spares the list walk. A set flag does not say whose namespace the mount belongs
  // to, so the walk below decides.
  if (!(d->d_flags & DENTRY_MOUNTED))
    return false;
  // A task without an nsproxy has no mount list to search, so nothing counts as local for it.
  mnt_namespace *ns = current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
  if (!ns)
    return false;
  mount *mnt;
  list_for_each_entry(mnt, &ns->list, mnt_list) {
    if (mnt->mnt_mountpoint == d)
      return true;
  }
  return false;
}

// A removed or replaced dentry can no longer be mounted on.
void dont_mount(dentry *d) { d->d_flags |= DENTRY_CANT_MOUNT; }

// Mounts sitting on a removed dentry go with it.
void detach_mounts(dentry *d) {
  if (d_mountpoint(d))
    __detach_mounts(d);
}

}  // namespace

// Locks two inodes that are not directories, lower address first, each once.
void lock_two_nondirectories(inode *a, inode *b) {
  // Sorting by address gives two tasks that pass the same pair in opposite order the same locking
  // sequence, so they cannot deadlock. A null pointer sorts first and is skipped by the tests
  // below.
  if (a > b) {
    inode *t = a;
    a = b;
    b = t;
  }
  if (a && !S_ISDIR(a->i_mode))
    inode_lock(a);
  // When both arguments are the same inode, as with two hard links, a second lock would wait on
  // itself forever.
  if (b && b != a && !S_ISDIR(b->i_mode))
    inode_lock(b);
}

// No sorting is needed, since release order cannot deadlock. The tests must stay the mirror of
// those in lock_two_nondirectories, or an inode would stay locked or be unlocked without having
// been locked.
void unlock_two_nondirectories(inode *a, inode *b) {
  if (a && !S_ISDIR(a->i_mode))
    inode_unlock(a);
  if (b && b != a && !S_ISDIR(b->i_mode))
    inode_unlock(b);
}

int vfs_create(inode *dir, dentry *d, umode_t mode, bool want_excl) {
  int error = may_create(dir, d);
  if (error)
    return error;
  if (!dir->i_op->create)
    return -EACCES;
  // Drops whatever type bits came in and forces a regular file, so a mode of 0644 with type 0 from
  // mknod becomes 0100644.
  mode = (mode & S_IALLUGO) | S_IFREG;
  error = dir->i_op->create(dir, d, mode, want_excl);
  if (!error)
    fsnotify_create(dir, d);
  return error;
}

int vfs_mknod(inode *dir, dentry *d, umode_t mode, dev_t dev) {
  int error = may_create(dir, d);
  if (error)
    return error;
  // FIFOs and sockets need no capability; only character and block devices do.
  if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
    return -EPERM;
  if (!dir->i_op->mknod)
    return -EPERM;
  error = dir->i_op->mknod(dir, d, mode, dev);
  if (!error)
    fsnotify_create(dir, d);
  return error;
}

int vfs_mkdir(inode *dir, dentry *d, umode_t mode) {
  int error = may_create(dir, d);
  if (error)
    return error;
  if (!dir->i_op->mkdir)
    return -EPERM;
  // Keeps the permission and sticky bits and drops setuid and setgid: 07777 becomes 01777.
  mode &= (S_IRWXUGO | S_ISVTX);
  unsigned max_links = dir->i_sb->s_max_links;
  // The ".." of a new subdirectory counts as a link to its parent, so it is the parent's count
  // that is held to the limit. A limit of 0 means none is set.
  if (max_links && dir->i_nlink >= max_links)
    return -EMLINK;
  error = dir->i_op->mkdir(dir, d, mode);
  if (!error)
    fsnotify_mkdir(dir, d);
  return error;
}

int vfs_symlink(inode *dir, dentry *d, const char *oldname) {
  int error = may_create(dir, d);
  if (error)
    return error;
  if (!dir->i_op->symlink)
    return -EPERM;
  error = dir->i_op->symlink(dir, d, oldname);
  if (!error)
    fsnotify_create(dir, d);
  return error;
}

int vfs_whiteout(inode *dir, dentry *d) {
  int error = may_create(dir, d);
  if (error)
    return error;
  if (!dir->i_op->mknod)
    return -EPERM;
  // A whiteout is a character device with device number 0. Calling the inode operation directly
  // skips the CAP_MKNOD check and the create event of vfs_mknod.
  return dir->i_op->mknod(dir, d, S_IFCHR, 0);
}

int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry, inode **) {
  inode *in = old_dentry->d_inode;
  if (!in)
    return -ENOENT;
  int error = may_create(dir, new_dentry);
  if (error)
    return error;
  // A directory entry refers to an inode of its own file system, so a hard link cannot cross to
  // another.
  if (dir->i_sb != in->i_sb)
    return -EXDEV;
  if (in->i_flags & (IFL_APPEND | IFL_IMMUTABLE))
    return -EPERM;
  // A new link changes the inode's link count and so gets the inode written back, which must not
  // happen while its owner or group is not a valid id.
  if (in->i_uid == INVALID_ID || in->i_gid == INVALID_ID)
    return -EPERM;
  if (!dir->i_op->link)
    return -EPERM;
  if (S_ISDIR(in->i_mode))
    return -EPERM;

  // Holding the inode's lock keeps the link count from changing between the tests below and the
  // link operation.
  inode_lock(in);
  unsigned max_links = dir->i_sb->s_max_links;
  // A count of 0 means that no name is left, though the inode may still be in use. It may gain a
  // name again only while ISTATE_LINKABLE is set.
  if (in->i_nlink == 0 && !(in->i_state & ISTATE_LINKABLE))
    error = -ENOENT;
  else if (max_links && in->i_nlink >= max_links)
    error = -EMLINK;
  else
    error = dir->i_op->link(old_dentry, dir, new_dentry);
  // The permission is used up by the first successful link. If the count falls back to 0 later,
  // the test above refuses to bring the inode back.
  if (!error && (in->i_state & ISTATE_LINKABLE))
    in->i_state &= ~ISTATE_LINKABLE;
  inode_unlock(in);
  if (!error)
    fsnotify_link(dir, in, new_dentry);
  return error;
}

int vfs_unlink(inode *dir, dentry *d, inode **) {
  // Kept in a local so that the lock, the unlock and the event all use the same inode, whatever d
  // points to by then.
  inode *target = d->d_inode;
  int error = may_delete(dir, d, false);
  if (error)
    return error;
  if (!dir->i_op->unlink)
    return -EPERM;
  inode_lock(target);
  // A mount in the caller's own namespace blocks the removal. One that exists only in other
  // namespaces does not: it is detached once the file system has removed the name.
  if (is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    error = dir->i_op->unlink(dir, d);
    if (!error) {
      dont_mount(d);
      detach_mounts(d);
    }
  }
  inode_unlock(target);
  // With DENTRY_REMOTE_RENAMED set, the unlink still returns success, but the dentry is left in
  // place and no link count event is sent. Otherwise the event goes out before d_delete may let go
  // of the inode.
  if (!error && !(d->d_flags & DENTRY_REMOTE_RENAMED)) {
    fsnotify_link_count(target);
    d_delete(d);
  }
  return error;
}

int vfs_rmdir(inode *dir, dentry *d) {
  int error = may_delete(dir, d, true);
  if (error)
    return error;
  if (!dir->i_op->rmdir)
    return -EPERM;
  // Pins d, and through it the inode whose lock is held, until after the unlock. The extra
  // reference is given back before d_delete, when the caller's own reference still keeps d valid.
  dget(d);
  inode_lock(d->d_inode);
  if (is_local_mountpoint(d)) {
    error = -EBUSY;
  } else {
    // Unused children go first so the file system sees an empty directory.
    shrink_dcache_parent(d);
    error = dir->i_op->rmdir(dir, d);
    if (!error) {
      // Set while the directory's lock is held, so a task that was waiting for that lock to add an
      // entry can tell that the directory is gone.
      d->d_inode->i_flags |= IFL_DEAD;
      dont_mount(d);
      detach_mounts(d);
    }
  }
  inode_unlock(d->d_inode);
  dput(d);
  if (!error)
    d_delete(d);
  return error;
}

// Locks both parents and returns the dentry that may be neither source nor target of the rename,
// or null when neither parent lies below the other. With p1 = /a/b/c and p2 = /a the result is
// /a/b, the child of p2 on the way to p1. The ancestor is locked first. For one shared parent a
// single lock is enough and the result is null.
dentry *lock_rename(dentry *p1, dentry *p2) {
  if (p1 == p2) {
    inode_lock(p1->d_inode);
    return nullptr;
  }
  // Serialises renames between different directories of one file system, so the ancestry found by
  // d_ancestor cannot change before both locks are held.
  mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  dentry *p = d_ancestor(p2, p1);
  if (p) {
    inode_lock(p2->d_inode);
    inode_lock(p1->d_inode);
    return p;
  }
  // Covers both remaining cases: p1 above p2, and two unrelated parents, where p is null and the
  // mutex makes the order harmless.
  p = d_ancestor(p1, p2);
  inode_lock(p1->d_inode);
  inode_lock(p2->d_inode);
  return p;
}

// Must be given the same pair as lock_rename, because comparing the two pointers is what tells
// whether the second lock and the mutex were taken.
void unlock_rename(dentry *p1, dentry *p2) {
  inode_unlock(p1->d_inode);
  if (p1 != p2) {
    inode_unlock(p2->d_inode);
    mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
  }
}

int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, inode **,
               unsigned flags) {
  bool is_dir = d_is_dir(old_dentry);
  inode *source = old_dentry->d_inode;
  inode *target = new_dentry->d_inode;
  bool new_is_dir = false;
  unsigned max_links = new_dir->i_sb->s_max_links;

  // Both names are hard links to one inode. The rename then succeeds without doing anything, and
  // both names remain.
  if (source == target)
    return 0;
  int error = may_delete(old_dir, old_dentry, is_dir);
  if (error)
    return error;
  if (!target) {
    error = may_create(new_dir, new_dentry);
  } else {
    new_is_dir = d_is_dir(new_dentry);
    // A plain rename replaces the target, so it must be of the same kind as the source: directory
    // over directory, or file over file. An exchange allows mixed kinds, so the target is checked
    // against its own.
    if (!(flags & RENAME_EXCHANGE))
      error = may_delete(new_dir, new_dentry, is_dir);
    else
      error = may_delete(new_dir, new_dentry, new_is_dir);
  }
  if (error)
    return error;
  if (!old_dir->i_op->rename)
    return -EPERM;

  // A directory moving to another parent rewrites its "..".
  if (new_dir != old_dir) {
    if (is_dir) {
      error = inode_permission(source, PERM_WRITE);
      if (error)
        return error;
    }
    // In an exchange the target moves the other way, so a target directory gets a new ".." as
    // well.
    if ((flags & RENAME_EXCHANGE) && new_is_dir) {
      error = inode_permission(target, PERM_WRITE);
      if (error)
        return error;
    }
  }

  name_snapshot old_name;
  // d_move gives old_dentry its new name, but the event at the end still needs the old one. After
  // a rename of "a" to "b" the snapshot still reads "a". Every path from here on must go through
  // out, which releases it.
  take_dentry_name_snapshot(&old_name, old_dentry);
  dget(new_dentry);
  // Non-directories are locked on both sides. In an exchange, directories are passed over by the
  // helper. In a plain directory rename just the directory being replaced is locked, if there is
  // one. The unlocking at out repeats the same choice.
  if (!is_dir || (flags & RENAME_EXCHANGE))
    lock_two_nondirectories(source, target);
  else if (target)
    inode_lock(target);

  error = -EBUSY;
  if (is_local_mountpoint(old_dentry) || is_local_mountpoint(new_dentry))
    goto out;

  if (max_links && new_dir != old_dir) {
    error = -EMLINK;
    // A directory arriving from another parent adds a ".." link to new_dir, unless it takes the
    // place of a directory there. With a limit and a count of 100, moving it to an unused name
    // fails with -EMLINK, while replacing a subdirectory passes because one link goes as another
    // comes.
    if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
      goto out;
    // The mirror case: exchanging a file for a directory brings that directory into old_dir, which
    // gains the link.
    if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
      goto out;
  }
  if (is_dir && !(flags & RENAME_EXCHANGE) && target)
    shrink_dcache_parent(new_dentry);
  error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
  if (error)
    goto out;

  // A replaced target is treated like a removed one in vfs_unlink and vfs_rmdir. After an exchange
  // both objects live on, so none of this applies.
  if (!(flags & RENAME_EXCHANGE) && target) {
    if (is_dir)
      target->i_flags |= IFL_DEAD;
    dont_mount(new_dentry);
    detach_mounts(new_dentry);
  }
  // File systems with this flag update the dentries within their own rename operation. Doing it
  // again here would, for an exchange, swap the two back.
  if (!(old_dir->i_sb->s_type->fs_flags & FSF_RENAME_MOVES_DENTRY)) {
    if (!(flags & RENAME_EXCHANGE))
      d_move(old_dentry, new_dentry);
    else
      d_exchange(old_dentry, new_dentry);
  }
out:
  if (!is_dir || (flags & RENAME_EXCHANGE))
    unlock_two_nondirectories(source, target);
  else if (target)
    inode_unlock(target);
  dput(new_dentry);
  if (!error) {
    const char *old = reinterpret_cast<const char *>(old_name.name);
    fsnotify_move(old_dir, new_dir, old, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr, old_dentry);
    // An exchange is reported as two moves. By now old_dentry carries the name that new_dentry had
    // before, so its current name is the old name for the second event.
    if (flags & RENAME_EXCHANGE)
      fsnotify_move(new_dir, old_dir, reinterpret_cast<const char *>(old_dentry->d_name.name), new_is_dir, nullptr,
                    new_dentry);
  }
  release_dentry_name_snapshot(&old_name);
  return error;
}

// The link text of a link dentry, with what releases it in *done.
const char *vfs_get_link(dentry *d, delayed_call *done) {
  inode *in = d->d_inode;
  if (!d_is_symlink(d))
    return ERR_PTR<const char>(-EINVAL);
  return in->i_op->get_link(d, in, done);
}

// Returns the number of bytes copied, with no terminating zero. A longer text is cut without an
// error: "abcdef" with a buflen of 4 stores "abcd" and returns 4. An error pointer in link comes
// back as its error code.
int readlink_copy(char __user *buffer, int buflen, const char *link) {
  if (IS_ERR(link))
    return PTR_ERR<int>(link);
  int len = static_cast<int>(strlen(link));
  if (len > buflen)
    len = buflen;
  if (copy_to_user(buffer, link, static_cast<unsigned long>(len)))
    return -EFAULT;
  return len;
}

int vfs_readlink(dentry *d, char __user *buffer, int buflen) {
  inode *in = d->d_inode;
  // The flag remembers that this inode is a symlink without a readlink operation of its own, so
  // later calls skip both tests.
  if (!(in->i_opflags & OPF_DEFAULT_READLINK)) {
    if (in->i_op->readlink)
      return in->i_op->readlink(d, buffer, buflen);
    if (!d_is_symlink(d))
      return -EINVAL;
    in->i_opflags |= OPF_DEFAULT_READLINK;
  }
  // Starts out empty because do_delayed_call runs even when the text came from i_link and get_link
  // was never called to fill it in.
  delayed_call done = {nullptr, nullptr};
  const char *link = in->i_link;
  if (!link) {
    link = in->i_op->get_link(d, in, &done);
    if (IS_ERR(link))
      return PTR_ERR<int>(link);
  }
  int res = readlink_copy(buffer, buflen, link);
  // Must come after the copy, since the link text may live in memory that this call releases.
  do_delayed_call(&done);
  return res;
}

// ---- System calls ----------------------------------------------------------

namespace {

// Type 0 is accepted and treated as a regular file by do_mknodat. Directories get -EPERM, and
// other types, such as symlinks, -EINVAL.
int may_mknod(umode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0:
      return 0;
    case S_IFDIR:
      return -EPERM;
    default:
      return -EINVAL;
  }
}

// The creation mode less the task's umask, unless the file system applies
// its own access lists.
umode_t apply_umask(const path *p, umode_t mode) {
  // With a umask of 022, a mode of 0666 becomes 0644.
  if (!(p->dentry->d_inode->i_sb->s_flags & SBF_POSIXACL))
    mode &= static_cast<umode_t>(~current_umask());
  return mode;
}

// The name points into the whole path string, so the character after its length shows what
// follows. For "a/b/" the last component is "b" with length 1, and name[1] is '/', which gives
// true.
bool trailing_slashes(const hashlen_name &last) { return last.name[name_len(last)] != '\0'; }

}  // namespace

long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev) {
  mode &= 0xffff;
  int error = may_mknod(mode);
  if (error)
    return error;
  // The body can run a second time with other flags when the first ends in a stale handle error,
  // so each run must take and release all of its own references and locks.
  return retry_estale([&](unsigned flags) -> long {
    path p;
    dentry *d = user_path_create(dfd, filename, &p, flags);
    if (IS_ERR(d))
      return PTR_ERR(d);
    umode_t m = apply_umask(&p, mode);
    inode *dir = p.dentry->d_inode;
    int err;
    switch (m & S_IFMT) {
      case 0:
      case S_IFREG:
        err = vfs_create(dir, d, m, true);
        break;
      case S_IFCHR:
      case S_IFBLK:
        err = vfs_mknod(dir, d, m, new_decode_dev(dev));
        break;
      // FIFOs and sockets land here. They have no device number, so the caller's dev is ignored.
      default:
        err = vfs_mknod(dir, d, m, 0);
        break;
    }
    // Undoes what user_path_create set up, and so must run whether or not the creation worked.
    done_path_create(&p, d);
    return err;
  });
}

ZAVIK_ASM_LINKAGE long sys_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned int dev) {
  return do_mknodat(dfd, filename, mode, dev);
}

ZAVIK_ASM_LINKAGE long sys_mknod(const char __user *filename, umode_t mode, unsigned int dev) {
  return do_mknodat(AT_FDCWD, filename, mode, dev);
}

long do_mkdirat(int dfd, const char __user *pathname, umode_t mode) {
  mode &= 0xffff;
  return retry_estale([&](unsigned flags) -> long {
    path p;
    dentry *d = user_path_create(dfd, pathname, &p, flags | WALK_DIRECTORY);
    if (IS_ERR(d))
      return PTR_ERR(d);
    int err = vfs_mkdir(p.dentry->d_inode, d, apply_umask(&p, mode));
    done_path_create(&p, d);
    return err;
  });
}

ZAVIK_ASM_LINKAGE long sys_mkdirat(int dfd, const char __user *pathname, umode_t mode) {
  return do_mkdirat(dfd, pathname, mode);
}

ZAVIK_ASM_LINKAGE long sys_mkdir(const char __user *pathname, umode_t mode) {
  return do_mkdirat(AT_FDCWD, pathname, mode);
}

long do_rmdir(int dfd, const char __user *pathname) {
  return retry_estale([&](unsigned flags) -> long {
    path p;
    hashlen_name last;
    walk_kind type;
    // Resolves the path up to the parent and leaves the final component in last, because that one
    // has to be looked up under the parent's lock.
    filename *name = filename_parentat(dfd, getname(pathname), flags, &p, &last, &type);
    if (IS_ERR(name))
      return PTR_ERR(name);
    long error;
    // These names have no entry that could be removed from the parent. "a/.." gets -ENOTEMPTY,
    // since that directory holds at least "a"; "a/." gets -EINVAL, and "/" gets -EBUSY.
    switch (type) {
      case KIND_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
      case KIND_DOT:
        error = -EINVAL;
        goto exit1;
      case KIND_ROOT:
        error = -EBUSY;
        goto exit1;
      default:
        break;
    }
    // Write access to the mount is taken before the parent's lock and dropped after it, around the
    // whole change.
    error = mnt_want_write(p.mnt);
    if (error)
      goto exit1;
    inode_lock(p.dentry->d_inode);
    {
      // Looking the name up with the parent locked keeps the entry from changing before vfs_rmdir
      // acts on it.
      dentry *d = __lookup_hash(&last, p.dentry, flags);
      error = PTR_ERR(d);
      if (!IS_ERR(d)) {
        // A lookup of a missing name succeeds with a dentry that has no inode, so absence needs
        // its own test.
        if (!d->d_inode)
          error = -ENOENT;
        else
          error = vfs_rmdir(p.dentry->d_inode, d);
        dput(d);
      }
    }
    inode_unlock(p.dentry->d_inode);
    mnt_drop_write(p.mnt);
  exit1:
    path_put(&p);
    putname(name);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_rmdir(const char __user *pathname) { return do_rmdir(AT_FDCWD, pathname); }

long do_unlinkat(int dfd, const char __user *pathname) {
  return retry_estale([&](unsigned flags) -> long {
    path p;
    hashlen_name last;
    walk_kind type;
    inode *victim = nullptr;
    filename *name = filename_parentat(dfd, getname(pathname), flags, &p, &last, &type);
    if (IS_ERR(name))
      return PTR_ERR(name);
    long error = -EISDIR;
    // "." and ".." and "/" are all directories, which unlink does not remove.
    if (type != KIND_NORMAL)
      goto exit1;
    error = mnt_want_write(p.mnt);
    if (error)
      goto exit1;
    inode_lock(p.dentry->d_inode);
    {
      dentry *d = __lookup_hash(&last, p.dentry, flags);
      error = PTR_ERR(d);
      if (!IS_ERR(d)) {
        if (trailing_slashes(last)) {
          // "name/" names a directory.
          error = !d->d_inode ? -ENOENT : d_is_dir(d) ? -EISDIR : -ENOTDIR;
        } else if (!d->d_inode) {
          error = -ENOENT;
        } else {
          victim = d->d_inode;
          // Without this extra reference, vfs_unlink or dput could drop the last one and free the
          // file's data while the parent is still locked.
          ihold(victim);
          error = vfs_unlink(p.dentry->d_inode, d, nullptr);
        }
        dput(d);
      }
    }
    inode_unlock(p.dentry->d_inode);
    // The last reference, and with it the file's data, goes outside the lock.
    if (victim)
      iput(victim);
    mnt_drop_write(p.mnt);
  exit1:
    path_put(&p);
    putname(name);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_unlinkat(int dfd, const char __user *pathname, int flag) {
  if (flag & ~AT_REMOVEDIR)
    return -EINVAL;
  if (flag & AT_REMOVEDIR)
    return do_rmdir(dfd, pathname);
  return do_unlinkat(dfd, pathname);
}

ZAVIK_ASM_LINKAGE long sys_unlink(const char __user *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname) {
  // Copied from user space once, outside the retried body. The text is stored as given and never
  // looked up here, so it may name something that does not exist.
  filename *from = getname(oldname);
  if (IS_ERR(from))
    return PTR_ERR(from);
  long error = retry_estale([&](unsigned flags) -> long {
    path p;
    dentry *d = user_path_create(newdfd, newname, &p, flags);
    if (IS_ERR(d))
      return PTR_ERR(d);
    int err = vfs_symlink(p.dentry->d_inode, d, from->name);
    done_path_create(&p, d);
    return err;
  });
  putname(from);
  return error;
}

ZAVIK_ASM_LINKAGE long sys_symlinkat(const char __user *oldname, int newdfd, const char __user *newname) {
  return do_symlinkat(oldname, newdfd, newname);
}

ZAVIK_ASM_LINKAGE long sys_symlink(const char __user *oldname, const char __user *newname) {
  return do_symlinkat(oldname, AT_FDCWD, newname);
}

long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags) {
  if (flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
    return -EINVAL;
  unsigned how = 0;
  // With an empty name the link is made from the descriptor itself. A caller without the
  // capability gets -ENOENT.
  if (flags & AT_EMPTY_PATH) {
    if (!capable(CAP_DAC_READ_SEARCH))
      return -ENOENT;
    how = WALK_EMPTY;
  }
  // Without this flag a symlink given as the last component is not followed, and the new name is
  // linked to the symlink itself.
  if (flags & AT_SYMLINK_FOLLOW)
    how |= WALK_FOLLOW;
  return retry_estale([&](unsigned reval) -> long {
    path old_path, new_path;
    long error = user_path_at_empty(olddfd, oldname, how | reval, &old_path, nullptr);
    if (error)
      return error;
    dentry *d = user_path_create(newdfd, newname, &new_path, reval);
    error = PTR_ERR(d);
    if (!IS_ERR(d)) {
      error = -EXDEV;
      // Compares mounts, not file systems. Two bind mounts of one file system therefore give
      // -EXDEV, although the check in vfs_link would let them pass.
      if (old_path.mnt == new_path.mnt) {
        error = may_linkat(&old_path);
        if (!error)
          error = vfs_link(old_path.dentry, new_path.dentry->d_inode, d, nullptr);
      }
      done_path_create(&new_path, d);
    }
    path_put(&old_path);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                                  int flags) {
  return do_linkat(olddfd, oldname, newdfd, newname, flags);
}

ZAVIK_ASM_LINKAGE long sys_link(const char __user *oldname, const char __user *newname) {
  return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                  unsigned flags) {
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
    return -EINVAL;
  // An exchange needs an existing target, which RENAME_NOREPLACE forbids, and it fills the old
  // name with the target, where RENAME_WHITEOUT would leave a whiteout.
  if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
    return -EINVAL;
  // The whiteout left behind is a device node, hence the same capability as for creating one.
  if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
    return -EPERM;
  unsigned target_flags = (flags & RENAME_EXCHANGE) ? 0 : WALK_RENAME_TARGET;

  return retry_estale([&](unsigned reval) -> long {
    path old_path, new_path;
    hashlen_name old_last, new_last;
    walk_kind old_type, new_type;
    long error;
    filename *from = filename_parentat(olddfd, getname(oldname), reval, &old_path, &old_last, &old_type);
    if (IS_ERR(from))
      return PTR_ERR(from);
    filename *to = filename_parentat(newdfd, getname(newname), reval, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
      error = PTR_ERR(to);
      goto exit1;
    }
    error = -EXDEV;
    // With both parents on one mount, a single mnt_want_write covers both, and lock_rename can
    // rely on one file system's mutex.
    if (old_path.mnt != new_path.mnt)
      goto exit2;
    error = -EBUSY;
    if (old_type != KIND_NORMAL)
      goto exit2;
    if (new_type != KIND_NORMAL) {
      // Such a name always refers to an existing directory, so RENAME_NOREPLACE reports that it
      // exists.
      error = (flags & RENAME_NOREPLACE) ? -EEXIST : -EBUSY;
      goto exit2;
    }
    error = mnt_want_write(old_path.mnt);
    if (error)
      goto exit2;
    {
      // Both parents are locked before either name is looked up, so neither entry can change
      // before vfs_rename. The pair is passed in the same order to unlock_rename.
      dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
      dentry *old_dentry = __lookup_hash(&old_last, old_path.dentry, reval);
      dentry *new_dentry = nullptr;
      error = PTR_ERR(old_dentry);
      if (IS_ERR(old_dentry))
        goto exit3;
      error = -ENOENT;
      if (d_is_negative(old_dentry))
        goto exit4;
      new_dentry = __lookup_hash(&new_last, new_path.dentry, reval | target_flags);
      error = PTR_ERR(new_dentry);
      if (IS_ERR(new_dentry)) {
        // The variable held an error code, not a dentry, so the jump also goes past the dput of
        // new_dentry.
        new_dentry = nullptr;
        goto exit4;
      }
      error = -EEXIST;
      if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
        goto exit5;
      if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry))
          goto exit5;
        error = -ENOTDIR;
        // For an exchange the target becomes the new object under the old name, so "name/" is
        // checked against the target's own kind, not the source's.
        if (!d_is_dir(new_dentry) && trailing_slashes(new_last))
          goto exit5;
      }
      // A file cannot be named with a trailing slash, nor renamed to "new/". For an exchange the
      // new name has already been checked above.
      if (!d_is_dir(old_dentry)) {
        error = -ENOTDIR;
        if (trailing_slashes(old_last))
          goto exit5;
        if (!(flags & RENAME_EXCHANGE) && trailing_slashes(new_last))
          goto exit5;
      }
      // The source is an ancestor of the target.
      error = -EINVAL;
      // Renaming /a to /a/b/c has the parents / and /a/b, so the trap is /a, the source itself.
      // Going on would cut the directory off from the tree by placing it below itself.
      if (old_dentry == trap)
        goto exit5;
      // The target is an ancestor of the source.
      if (!(flags & RENAME_EXCHANGE))
        error = -ENOTEMPTY;
      // Renaming /a/b/c to /a makes the trap /a, this time the target. It still contains b, so a
      // plain rename gets -ENOTEMPTY, while an exchange keeps the -EINVAL set above.
      if (new_dentry == trap)
        goto exit5;
      error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry, nullptr,
                         flags);
    exit5:
      // The labels release in reverse order of acquisition, and each failure jumps to the first
      // one whose resource it already holds. Success falls through all of them.
      dput(new_dentry);
    exit4:
      dput(old_dentry);
    exit3:
      unlock_rename(new_path.dentry, old_path.dentry);
    }
    mnt_drop_write(old_path.mnt);
  exit2:
    path_put(&new_path);
    putname(to);
  exit1:
    path_put(&old_path);
    putname(from);
    return error;
  });
}

ZAVIK_ASM_LINKAGE long sys_renameat2(int olddfd, const char __user *oldname, int newdfd,
                                     const char __user *newname, unsigned int flags) {
  return do_renameat2(olddfd, oldname, newdfd, newname, flags);
}

ZAVIK_ASM_LINKAGE long sys_renameat(int olddfd, const char __user *oldname, int newdfd,
                                    const char __user *newname) {
  return do_renameat2(olddfd, oldname, newdfd, newname, 0);
}

ZAVIK_ASM_LINKAGE long sys_rename(const char __user *oldname, const char __user *newname) {
  return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

}  // namespace zavik
