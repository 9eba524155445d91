// Path names of dentries: built backwards from the end of the caller's buffer
// by walking parent links up to a root and crossing mounts upwards, for /proc
// links, mount listings, messages, exec and core-dump names, and getcwd.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include "internal.h"

namespace zavik {

extern kmem_cache *names_cachep;

namespace {

// Codes of prepend_path besides 0 (the root was reached).
constexpr int PP_OUTSIDE_ROOT = 1;  // top of a mounted tree, root not met
constexpr int PP_DETACHED = 2;      // top of a tree in no namespace
constexpr int PP_UNCONNECTED = 3;   // a dentry that is its own parent but no mount root

int prepend(char **buffer, int *buflen, const char *str, int namelen) {
  *buflen -= namelen;
  if (*buflen < 0)
    return -ENAMETOOLONG;
  *buffer -= namelen;
  memcpy(*buffer, str, static_cast<size_t>(namelen));
  return 0;
}

// '/' and the name; the name is read without locks and may be changing, so
// copying stops at a NUL (the bytes not written stay as they were).
int prepend_name(char **buffer, int *buflen, const hashlen_name *name) {
  u32 dlen = name_len(*name);
  const unsigned char *dname = name->name;
  *buflen -= static_cast<int>(dlen) + 1;
  if (*buflen < 0)
    return -ENAMETOOLONG;
  char *p = *buffer -= dlen + 1;
  *p++ = '/';
  while (dlen--) {
    char c = static_cast<char>(*dname++);
    if (!c)
      break;
    *p++ = c;
  }
  return 0;
}

int prepend_path_once(const path *p, const path *root, char **buffer, int *buflen) {
  dentry *d = p->dentry;
  vfsmount *vfsmnt = p->mnt;
  mount *mnt = real_mount(vfsmnt);
  char *bptr = *buffer;
  int blen = *buflen;
  int error = 0;
  while (d != root->dentry || vfsmnt != root->mnt) {
    if (d == vfsmnt->mnt_root || IS_ROOT(d)) {
      mount *parent = mnt->mnt_parent;
      if (d != vfsmnt->mnt_root) {
        // An unconnected dentry: nothing of the partial name is kept.
        bptr = *buffer;
        blen = *buflen;
        error = PP_UNCONNECTED;
        break;
      }
      if (mnt != parent) {
        d = mnt->mnt_mountpoint;
        mnt = parent;
        vfsmnt = &mnt->mnt;
        continue;
      }
      error = mnt->mnt_ns && !IS_ERR(mnt->mnt_ns) ? PP_OUTSIDE_ROOT : PP_DETACHED;
      break;
    }
    error = prepend_name(&bptr, &blen, &d->d_name);
    if (error)
      break;
    d = d->d_parent;
  }
  if (error >= 0 && bptr == *buffer) {
    if (--blen < 0)
      error = -ENAMETOOLONG;
    else
      *--bptr = '/';
  }
  *buffer = bptr;
  *buflen = blen;
  return error;
}

// The walk under both sequence counts: a pass that raced with a rename or a
// mount change is repeated with the lock held, so the name never mixes states.
int prepend_path(const path *p, const path *root, char **buffer, int *buflen) {
  char *start = *buffer;
  int len = *buflen;
  unsigned mseq = read_seqbegin(&mount_lock);
  unsigned rseq = read_seqbegin(&rename_lock);
  rcu_read_lock();
  int error = prepend_path_once(p, root, buffer, buflen);
  rcu_read_unlock();
  if (read_seqretry(&rename_lock, rseq) || read_seqretry(&mount_lock, mseq)) {
    *buffer = start;
    *buflen = len;
    write_seqlock(&mount_lock);
    write_seqlock(&rename_lock);
    error = prepend_path_once(p, root, buffer, buflen);
    write_sequnlock(&rename_lock);
    write_sequnlock(&mount_lock);
  }
  return error;
}

// The task's root, read consistently with its sequence count.
void get_fs_root_rcu(fs_struct *fs, path *root) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
  } while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(fs_struct *fs, path *root, path *pwd) {
  unsigned seq;
  do {
    seq = read_seqcount_begin(&fs->seq);
    *root = fs->root;
    *pwd = fs->pwd;
  } while (read_seqcount_retry(&fs->seq, seq));
}

bool d_unlinked_not_root(const dentry *d) { return d_unhashed(d) && !IS_ROOT(d); }

char *__dentry_path_once(dentry *d, char *buf, int buflen) {
  char *end = buf + buflen;
  char *retval = end;
  int len = buflen;
  prepend(&end, &len, "\0", 1);
  // The name of the file system's root, kept when the loop adds nothing.
  retval = end - 1;
  *retval = '/';
  while (!IS_ROOT(d)) {
    if (prepend_name(&end, &len, &d->d_name))
      return ERR_PTR<char>(-ENAMETOOLONG);
    retval = end;
    d = d->d_parent;
  }
  return retval;
}

}  // namespace

char *__d_path(const path *p, const path *root, char *buf, int buflen) {
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, root, &res, &buflen);
  if (error < 0)
    return ERR_PTR<char>(error);
  if (error > 0)
    return nullptr;
  return res;
}

char *d_absolute_path(const path *p, char *buf, int buflen) {
  path root = {};
  char *res = buf + buflen;
  prepend(&res, &buflen, "\0", 1);
  int error = prepend_path(p, &root, &res, &buflen);
  if (error > PP_OUTSIDE_ROOT)
    error = -EINVAL;
  if (error < 0)
    return ERR_PTR<char>(error);
  return res;
}

char *d_path(const path *p, char *buf, int buflen) {
  dentry *d = p->dentry;
  // Pseudo files (pipes, sockets, anonymous inodes) name themselves.
  if (d->d_op && d->d_op->d_dname && (!IS_ROOT(d) || d != p->mnt->mnt_root))
    return d->d_op->d_dname(d, buf, buflen);
  path root;
  rcu_read_lock();
  get_fs_root_rcu(current->fs, &root);
  char *res = buf + buflen;
  int error = prepend(&res, &buflen, "\0", 1);
  if (!error && d_unlinked_not_root(d))
    error = prepend(&res, &buflen, " (deleted)", 10);
  char *tail = res;
  int tail_len = buflen;
  if (!error)
    error = prepend_path(p, &root, &res, &buflen);
  rcu_read_unlock();
  if (error < 0)
    return ERR_PTR<char>(error);
  if (error == PP_UNCONNECTED) {
    // The partial name was dropped: "/" before the suffix.
    res = tail;
    buflen = tail_len;
    if (prepend(&res, &buflen, "/", 1))
      return ERR_PTR<char>(-ENAMETOOLONG);
  }
  return res;
}

char *file_path(file *f, char *buf, int buflen) { return d_path(&f->f_path, buf, buflen); }

char *dynamic_dname(dentry *, char *buffer, int buflen, const char *fmt, ...) {
  char temp[64];
  va_list args;
  va_start(args, fmt);
  int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
  va_end(args);
  if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
    return ERR_PTR<char>(-ENAMETOOLONG);
  buffer += buflen - sz;
  return static_cast<char *>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

char *simple_dname(dentry *d, char *buffer, int buflen) {
  char *end = buffer + buflen;
  if (prepend(&end, &buflen, " (deleted)", 11) || prepend(&end, &buflen, reinterpret_cast<const char *>(d->d_name.name), static_cast<int>(name_len(d->d_name))) ||
      prepend(&end, &buflen, "/", 1))
    return ERR_PTR<char>(-ENAMETOOLONG);
  return end;
}

char *__dentry_path(dentry *d, char *buf, int buflen) {
  if (buflen < 2)
    return ERR_PTR<char>(-ENAMETOOLONG);
  unsigned seq = read_seqbegin(&rename_lock);
  rcu_read_lock();
  char *res = __dentry_path_once(d, buf, buflen);
  rcu_read_unlock();
  if (read_seqretry(&rename_lock, seq)) {
    write_seqlock(&rename_lock);
    res = __dentry_path_once(d, buf, buflen);
    write_sequnlock(&rename_lock);
  }
  return res;
}

char *dentry_path_raw(dentry *d, char *buf, int buflen) { return __dentry_path(d, buf, buflen); }

char *dentry_path(dentry *d, char *buf, int buflen) {
  char *p = nullptr;
  if (d_unlinked_not_root(d)) {
    // "//deleted" and its NUL; the name's own NUL lands on the first '/'.
    p = buf + buflen;
    if (prepend(&p, &buflen, "//deleted", 10) != 0)
      return ERR_PTR<char>(-ENAMETOOLONG);
    buflen++;
  }
  char *retval = __dentry_path(d, buf, buflen);
  if (!IS_ERR(retval) && p)
    *p = '/';
  return retval;
}

ZAVIK_ASM_LINKAGE long sys_getcwd(char __user *buf, unsigned long size) {
  auto *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
  if (!page)
    return -ENOMEM;
  path pwd, root;
  rcu_read_lock();
  get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
  long error = -ENOENT;
  if (!d_unlinked_not_root(pwd.dentry)) {
    char *cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    prepend(&cwd, &buflen, "\0", 1);
    error = prepend_path(&pwd, &root, &cwd, &buflen);
    rcu_read_unlock();
    if (error < 0)
      goto out;
    // A working directory outside the root (after chroot).
    if (error > 0) {
      error = prepend(&cwd, &buflen, "(unreachable)", 13);
      if (error)
        goto out;
    }
    error = -ERANGE;
    unsigned long len = static_cast<unsigned long>(PATH_MAX + page - cwd);
    if (len <= size) {
      error = static_cast<long>(len);
      if (copy_to_user(buf, cwd, len))
        error = -EFAULT;
    }
  } else {
    rcu_read_unlock();
  }
out:
  kmem_cache_free(names_cachep, page);
  return error;
}

}  // namespace zavik
