// Extended attributes: the system calls, the name-space rules, dispatch to a
// file system's handlers by prefix, and the in-memory list RAM file systems use.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fsnotify.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/security.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/uaccess.h>
#include <zavik/xattr.h>

#include "internal.h"

namespace zavik {

namespace {

// A name shorter than the prefix stops matching at its own terminator, so nothing past its end is
// read. len must be the prefix length without the terminator.
bool has_prefix(const char *name, const char *prefix, size_t len) { return strncmp(name, prefix, len) == 0; }

// The handler for name, with *name moved to the suffix it is given.
const xattr_handler *xattr_resolve_name(inode *inode, const char **name) {
  // This flag gates each handler lookup, and a bad inode is reported as -EIO only when the flag is
  // clear.
  if (!(inode->i_opflags & OPF_XATTR))
    return ERR_PTR<const xattr_handler>(is_bad_inode(inode) ? -EIO : -EOPNOTSUPP);
  // The array ends with a null pointer and may itself be null; both cases run out of handlers and
  // give -EOPNOTSUPP.
  const xattr_handler *const *handlers = inode->i_sb->s_xattr;
  for (; handlers && *handlers; handlers++) {
    const xattr_handler *h = *handlers;
    const char *p = xattr_prefix(h);
    size_t len = strlen(p);
    if (strncmp(*name, p, len) != 0)
      continue;
    const char *rest = *name + len;
    // A handler with a prefix serves a family and needs a suffix: with prefix "user.", the name
    // "user.a" leaves "a", while a bare "user." ends the search with -EINVAL. A handler without a
    // prefix must match the whole name, so leftover characters mean another attribute and the
    // search goes on.
    if (h->prefix) {
      if (!*rest)
        return ERR_PTR<const xattr_handler>(-EINVAL);
    } else if (*rest) {
      continue;
    }
    *name = rest;
    return h;
  }
  return ERR_PTR<const xattr_handler>(-EOPNOTSUPP);
}

// The write checks on the inode come first and hold for every name, then the prefix picks the
// rule. Setting and removing both arrive with PERM_WRITE.
int xattr_permission(inode *inode, const char *name, int mask) {
  if (mask & PERM_WRITE) {
    if (inode->i_flags & (IFL_IMMUTABLE | IFL_APPEND))
      return -EPERM;
    if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
      return -EPERM;
  }
  // These two skip the mode check below. For "security." names, the cap_inode_* calls made by the
  // vfs_* functions still follow.
  if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
      has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
    return 0;
  if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
    // Without the capability a read answers -ENODATA, as if the attribute were not there, which
    // matches simple_xattr_list leaving such names out.
    if (!capable(CAP_SYS_ADMIN))
      return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
    return 0;
  }
  if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
      return (mask & PERM_WRITE) ? -EPERM : -ENODATA;
    // In a sticky directory such as one with mode 1777, write permission alone would let anybody
    // change its attributes, so the owner or a suitable capability is required.
    if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & PERM_WRITE) &&
        !inode_owner_or_capable(inode))
      return -EPERM;
  }
  // Reached by "user." names that passed the checks above and by names with none of the four
  // prefixes.
  return inode_permission(inode, mask);
}

}  // namespace

// Works only on the suffix pointer that xattr_resolve_name produced, because it steps back inside
// the same string: for "user.a" the suffix is at offset 5, and going back 5 gives the full name. A
// copied suffix must not be passed in.
const char *xattr_full_name(const xattr_handler *h, const char *name) {
  return name - strlen(xattr_prefix(h));
}

// Makes no permission check and takes no lock; vfs_setxattr does both before coming here. name is
// moved to the suffix before the handler sees it.
int __vfs_setxattr(dentry *d, inode *inode, const char *name, const void *value, size_t size, int flags) {
  const xattr_handler *h = xattr_resolve_name(inode, &name);
  if (IS_ERR(h))
    return PTR_ERR<int>(h);
  if (!h->set)
    return -EOPNOTSUPP;
  // Handlers take a null value as a removal, which is what __vfs_removexattr passes, so an empty
  // value needs a non-null pointer.
  if (size == 0)
    value = "";  // an empty value, not a removal
  return h->set(h, d, inode, name, value, size, flags);
}

ssize_t __vfs_getxattr(dentry *d, inode *inode, const char *name, void *value, size_t size) {
  const xattr_handler *h = xattr_resolve_name(inode, &name);
  if (IS_ERR(h))
    return PTR_ERR(h);
  if (!h->get)
    return -EOPNOTSUPP;
  return h->get(h, d, inode, name, value, size);
}

int __vfs_removexattr(dentry *d, const char *name) {
  inode *inode = d->d_inode;
  const xattr_handler *h = xattr_resolve_name(inode, &name);
  if (IS_ERR(h))
    return PTR_ERR<int>(h);
  if (!h->set)
    return -EOPNOTSUPP;
  // XATTR_REPLACE makes removal of an absent attribute an error; simple_xattr_set answers -ENODATA
  // for it.
  return h->set(h, d, inode, name, nullptr, 0, XATTR_REPLACE);
}

// For callers that have already checked permission; vfs_setxattr calls it with the inode lock
// held.
int __vfs_setxattr_noperm(dentry *d, const char *name, const void *value, size_t size, int flags) {
  inode *inode = d->d_inode;
  // The flag is cleared before the set is tried, so it stays cleared even when the set fails.
  if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
    inode->i_flags &= ~IFL_NOSEC;
  if (!(inode->i_opflags & OPF_XATTR))
    return is_bad_inode(inode) ? -EIO : -EOPNOTSUPP;
  int error = __vfs_setxattr(d, inode, name, value, size, flags);
  if (!error)
    fsnotify_xattr(d);
  return error == -EAGAIN ? -EOPNOTSUPP : error;
}

// Delegations would be broken before a change and the change retried; none
// is ever granted here (only a file server hands them out).
int vfs_setxattr(dentry *d, const char *name, const void *value, size_t size, int flags) {
  inode *inode = d->d_inode;
  // Held from the permission check to the handler's update, so changes made under the same lock
  // cannot slip in between.
  inode_lock(inode);
  int error = xattr_permission(inode, name, PERM_WRITE);
  if (!error)
    error = cap_inode_setxattr(d, name, value, size, flags);
  if (!error)
    error = __vfs_setxattr_noperm(d, name, value, size, flags);
  inode_unlock(inode);
  return error;
}

namespace {

// A "security." attribute as the security layer shows it.
ssize_t xattr_getsecurity(inode *inode, const char *name, void *value, size_t size) {
  void *buffer = nullptr;
  // A size query: false asks for the length alone, so there is no buffer to free.
  if (!value || !size)
    return cap_inode_getsecurity(inode, name, &buffer, false);
  int len = cap_inode_getsecurity(inode, name, &buffer, true);
  if (len < 0)
    return len;
  ssize_t error = len;
  // The buffer belongs to this function once the call succeeds, so a value too large for the
  // caller still goes through the kfree below.
  if (static_cast<size_t>(len) > size)
    error = -ERANGE;
  else
    memcpy(value, buffer, static_cast<size_t>(len));
  kfree(buffer);
  return error;
}

}  // namespace

ssize_t vfs_getxattr(dentry *d, const char *name, void *value, size_t size) {
  inode *inode = d->d_inode;
  int error = xattr_permission(inode, name, PERM_READ);
  if (error)
    return error;
  if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
    // The security layer gets the suffix only, for example "capability" for "security.capability".
    ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
    // Only -EOPNOTSUPP falls through to the file system's handler, which gets the full name; other
    // errors, -ERANGE included, are final.
    if (ret != -EOPNOTSUPP)
      return ret;
  }
  return __vfs_getxattr(d, inode, name, value, size);
}

ssize_t vfs_listxattr(dentry *d, char *list, size_t size) {
  inode *inode = d->d_inode;
  if (inode->i_op && inode->i_op->listxattr && (inode->i_opflags & OPF_XATTR))
    return inode->i_op->listxattr(d, list, size);
  // A file system that cannot list attributes reports an empty list, not an error.
  return 0;
}

int vfs_removexattr(dentry *d, const char *name) {
  inode *inode = d->d_inode;
  inode_lock(inode);
  int error = xattr_permission(inode, name, PERM_WRITE);
  if (!error)
    error = cap_inode_removexattr(d, name);
  if (!error) {
    error = __vfs_removexattr(d, name);
    if (!error)
      fsnotify_xattr(d);
  }
  inode_unlock(inode);
  return error;
}

// Measures the value, then reads it into *xattr_value, which is reused if it is large enough. A
// non-null *xattr_value must come from kmalloc, since it may be freed here, and the caller owns
// whatever is left there.
ssize_t vfs_getxattr_alloc(dentry *d, const char *name, char **xattr_value, size_t xattr_size, gfp_t flags) {
  inode *inode = d->d_inode;
  int error = xattr_permission(inode, name, PERM_READ);
  if (error)
    return error;
  ssize_t len = __vfs_getxattr(d, inode, name, nullptr, 0);
  if (len < 0)
    return len;
  char *value = *xattr_value;
  if (!value || static_cast<size_t>(len) > xattr_size) {
    // The old contents are overwritten anyway: a fresh zeroed buffer.
    value = static_cast<char *>(kmalloc(static_cast<size_t>(len) + 1, flags | __GFP_ZERO));
    if (!value)
      return -ENOMEM;
    kfree(*xattr_value);
  }
  // The limit is the length just measured, not the buffer's capacity. *xattr_value is stored even
  // if this read fails, because the old buffer may already be gone.
  len = __vfs_getxattr(d, inode, name, value, static_cast<size_t>(len));
  *xattr_value = value;
  return len;
}

// Lists only handlers with a fixed name; a prefix handler cannot know its suffixes. A null buffer
// just adds up the sizes.
ssize_t generic_listxattr(dentry *d, char *buffer, size_t buffer_size) {
  const xattr_handler *const *handlers = d->d_sb->s_xattr;
  size_t size = 0;
  for (; handlers && *handlers; handlers++) {
    const xattr_handler *h = *handlers;
    if (!h->name || (h->list && !h->list(d)))
      continue;
    size_t len = strlen(h->name) + 1;
    if (buffer) {
      // size never exceeds buffer_size here, so the subtraction cannot wrap.
      if (len > buffer_size - size)
        return -ERANGE;
      memcpy(buffer + size, h->name, len);
    }
    size += len;
  }
  return static_cast<ssize_t>(size);
}

// In-memory attribute lists.

simple_xattr *simple_xattr_alloc(const void *value, size_t size) {
  size_t len = sizeof(simple_xattr) + size;
  // Catches wrap-around: a size of SIZE_MAX gives a len of sizeof(simple_xattr) - 1, which would
  // allocate far too little for the copy.
  if (len < sizeof(simple_xattr))
    return nullptr;
  auto *x = static_cast<simple_xattr *>(kmalloc(len, GFP_KERNEL));
  if (!x)
    return nullptr;
  // The caller must fill in the name before the entry goes on a list, as lookups compare it
  // unconditionally.
  x->name = nullptr;
  x->size = size;
  memcpy(x->value, value, size);
  return x;
}

namespace {

void simple_xattr_free(simple_xattr *x) {
  kfree(x->name);
  kfree(x);
}

}  // namespace

void simple_xattrs_free(simple_xattrs *xattrs) {
  simple_xattr *x, *n;
  // The safe variant fetches the next entry first, since x is freed inside the loop.
  list_for_each_entry_safe(x, n, &xattrs->head, list) {
    list_del(&x->list);
    simple_xattr_free(x);
  }
}

int simple_xattr_get(simple_xattrs *xattrs, const char *name, void *buffer, size_t size) {
  simple_xattr *x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (strcmp(name, x->name) != 0)
      continue;
    // A null buffer asks for the size only.
    if (!buffer)
      return static_cast<int>(x->size);
    if (size < x->size)
      return -ERANGE;
    memcpy(buffer, x->value, x->size);
    return static_cast<int>(x->size);
  }
  return -ENODATA;
}

int simple_xattr_set(simple_xattrs *xattrs, const char *name, const void *value, size_t size, int flags) {
  simple_xattr *new_xattr = nullptr;
  // The new entry is complete before the list is touched, so -ENOMEM leaves the old value in
  // place. A null value means removal and builds nothing.
  if (value) {
    new_xattr = simple_xattr_alloc(value, size);
    if (!new_xattr)
      return -ENOMEM;
    new_xattr->name = kstrdup(name, GFP_KERNEL);
    if (!new_xattr->name) {
      kfree(new_xattr);
      return -ENOMEM;
    }
  }
  simple_xattr *x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (strcmp(name, x->name) != 0)
      continue;
    // With both flags set nothing can succeed: an existing name gives -EEXIST here, an absent one
    // -ENODATA below.
    if (flags & XATTR_CREATE) {
      if (new_xattr)
        simple_xattr_free(new_xattr);
      return -EEXIST;
    }
    if (new_xattr)
      list_replace(&x->list, &new_xattr->list);
    else
      list_del(&x->list);
    simple_xattr_free(x);
    return 0;
  }
  if (flags & XATTR_REPLACE) {
    if (new_xattr)
      simple_xattr_free(new_xattr);
    return -ENODATA;
  }
  // A removal always asks for XATTR_REPLACE, so only a new value gets here.
  if (new_xattr)
    list_add(&new_xattr->list, &xattrs->head);
  return 0;
}

ssize_t simple_xattr_list(inode *, simple_xattrs *xattrs, char *buffer, size_t size) {
  bool trusted = capable(CAP_SYS_ADMIN);
  size_t used = 0;
  simple_xattr *x;
  list_for_each_entry(x, &xattrs->head, list) {
    if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
      continue;
    size_t len = strlen(x->name) + 1;
    if (buffer) {
      // used stays at or below size, so the subtraction cannot wrap. Each name is counted with its
      // terminator: "user.a" takes 7 bytes.
      if (size - used < len)
        return -ERANGE;
      memcpy(buffer + used, x->name, len);
    }
    used += len;
  }
  return static_cast<ssize_t>(used);
}

// Does not look for an entry of the same name, and takes no copy: the list owns new_xattr from
// here on.
void simple_xattr_list_add(simple_xattrs *xattrs, simple_xattr *new_xattr) { list_add(&new_xattr->list, &xattrs->head); }

// The system calls.

namespace {

// Copies an attribute name into a 256-byte buffer: 0, -ERANGE for an empty
// or too long name, -EFAULT.
int copy_xattr_name(char *kname, const char __user *name) {
  long len = __strncpy_from_user_asm(kname, name, XATTR_NAME_LIMIT + 1);
  if (len < 0)
    return static_cast<int>(len);
  // A result equal to the buffer size means no terminator was found: 255 characters fit, 256 do
  // not.
  if (len == 0 || len >= static_cast<long>(XATTR_NAME_LIMIT + 1))
    return -ERANGE;
  return 0;
}

long setxattr(dentry *d, const char __user *name, const void __user *value, size_t size, int flags) {
  if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
    return -EINVAL;
  char kname[XATTR_NAME_LIMIT + 1];
  int error = copy_xattr_name(kname, name);
  if (error)
    return error;
  void *kvalue = nullptr;
  if (size) {
    if (size > XATTR_SIZE_LIMIT)
      return -E2BIG;
    kvalue = kvmalloc_node(size, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE);
    if (!kvalue)
      return -ENOMEM;
    // copy_from_user returns the number of bytes not copied, so any nonzero result is a failure.
    if (copy_from_user(kvalue, value, size)) {
      kvfree(kvalue);
      return -EFAULT;
    }
    // The conversion may replace kvalue, hence its address is passed, and a non-negative result is
    // the new size to store.
    if (strcmp(kname, XATTR_NAME_CAPS) == 0) {
      error = cap_convert_nscap(d, &kvalue, size);
      if (error < 0) {
        kvfree(kvalue);
        return error;
      }
      size = static_cast<size_t>(error);
    }
  }
  error = vfs_setxattr(d, kname, kvalue, size, flags);
  kvfree(kvalue);
  return error;
}

ssize_t getxattr(dentry *d, const char __user *name, void __user *value, size_t size) {
  char kname[XATTR_NAME_LIMIT + 1];
  int error = copy_xattr_name(kname, name);
  if (error)
    return error;
  void *kvalue = nullptr;
  // A size of 0 leaves kvalue null, which turns the call into a size query with nothing copied
  // out.
  if (size) {
    if (size > XATTR_SIZE_LIMIT)
      size = XATTR_SIZE_LIMIT;
    kvalue = kvmalloc_node(size, GFP_KERNEL | __GFP_ZERO | __GFP_NOWARN, NUMA_NO_NODE);
    if (!kvalue)
      return -ENOMEM;
  }
  ssize_t ret = vfs_getxattr(d, kname, kvalue, size);
  if (ret > 0 && size && copy_to_user(value, kvalue, static_cast<size_t>(ret)))
    ret = -EFAULT;
  else if (ret == -ERANGE && size >= XATTR_SIZE_LIMIT)
    ret = -E2BIG;  // no attribute can be that large
  kvfree(kvalue);
  return ret;
}

ssize_t listxattr(dentry *d, char __user *list, size_t size) {
  char *klist = nullptr;
  if (size) {
    // Capping the size bounds the kernel allocation; -ERANGE at the cap becomes -E2BIG below,
    // since a larger user buffer would not help.
    if (size > XATTR_LIST_LIMIT)
      size = XATTR_LIST_LIMIT;
    klist = static_cast<char *>(kvmalloc_node(size, GFP_KERNEL | __GFP_NOWARN, NUMA_NO_NODE));
    if (!klist)
      return -ENOMEM;
  }
  ssize_t ret = vfs_listxattr(d, klist, size);
  if (ret > 0 && size && copy_to_user(list, klist, static_cast<size_t>(ret)))
    ret = -EFAULT;
  else if (ret == -ERANGE && size >= XATTR_LIST_LIMIT)
    ret = -E2BIG;
  kvfree(klist);
  return ret;
}

long removexattr(dentry *d, const char __user *name) {
  char kname[XATTR_NAME_LIMIT + 1];
  int error = copy_xattr_name(kname, name);
  if (error)
    return error;
  return vfs_removexattr(d, kname);
}

// A path call, looked up again with revalidation on ESTALE; write calls take
// the mount's write access around fn.
template <typename Fn>
long with_xattr_path(const char __user *pathname, unsigned lookup_flags, bool write, Fn &&fn) {
  for (;;) {
    path p;
    long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
    if (!error) {
      if (write)
        error = mnt_want_write(p.mnt);
      // Write access is dropped only if it was obtained, and before path_put releases the mount
      // reference it relies on.
      if (!error) {
        error = fn(p.dentry);
        if (write)
          mnt_drop_write(p.mnt);
      }
      path_put(&p);
    }
    // One retry at most: the flag set here makes a second -ESTALE final. The error may come from
    // the lookup or from fn, so fn must be able to run twice.
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
      lookup_flags |= WALK_REVAL;
      continue;
    }
    return error;
  }
}

// A descriptor call (path-only descriptors count as not open).
template <typename Fn>
long with_xattr_fd(int fd, bool write, Fn &&fn) {
  // A negative fd becomes a very large unsigned number and so fails as not open.
  fd_ref f(fdget(static_cast<unsigned>(fd)));
  if (!f)
    return -EBADF;
  long error = write ? mnt_want_write_file(f.get()) : 0;
  if (!error) {
    error = fn(f->f_path.dentry);
    if (write)
      mnt_drop_write_file(f.get());
  }
  return error;
}

}  // namespace

ZAVIK_ASM_LINKAGE long sys_setxattr(const char __user *pathname, const char __user *name, const void __user *value,
                                    size_t size, int flags) {
  // WALK_FOLLOW makes the call act on the target of a final symbolic link.
  return with_xattr_path(pathname, WALK_FOLLOW, true,
                         [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
ZAVIK_ASM_LINKAGE long sys_lsetxattr(const char __user *pathname, const char __user *name, const void __user *value,
                                     size_t size, int flags) {
  // Without WALK_FOLLOW a final symbolic link is itself the object, and xattr_permission then
  // refuses "user." names on it.
  return with_xattr_path(pathname, 0, true, [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
ZAVIK_ASM_LINKAGE long sys_fsetxattr(int fd, const char __user *name, const void __user *value, size_t size,
                                     int flags) {
  return with_xattr_fd(fd, true, [&](dentry *d) { return setxattr(d, name, value, size, flags); });
}
ZAVIK_ASM_LINKAGE long sys_getxattr(const char __user *pathname, const char __user *name, void __user *value,
                                    size_t size) {
  // Reads pass false, so they also work on a read-only mount.
  return with_xattr_path(pathname, WALK_FOLLOW, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
ZAVIK_ASM_LINKAGE long sys_lgetxattr(const char __user *pathname, const char __user *name, void __user *value,
                                     size_t size) {
  return with_xattr_path(pathname, 0, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
ZAVIK_ASM_LINKAGE long sys_fgetxattr(int fd, const char __user *name, void __user *value, size_t size) {
  return with_xattr_fd(fd, false, [&](dentry *d) { return getxattr(d, name, value, size); });
}
ZAVIK_ASM_LINKAGE long sys_listxattr(const char __user *pathname, char __user *list, size_t size) {
  return with_xattr_path(pathname, WALK_FOLLOW, false, [&](dentry *d) { return listxattr(d, list, size); });
}
ZAVIK_ASM_LINKAGE long sys_llistxattr(const char __user *pathname, char __user *list, size_t size) {
  return with_xattr_path(pathname, 0, false, [&](dentry *d) { return listxattr(d, list, size); });
}
ZAVIK_ASM_LINKAGE long sys_flistxattr(int fd, char __user *list, size_t size) {
  return with_xattr_fd(fd, false, [&](dentry *d) { return listxattr(d, list, size); });
}
ZAVIK_ASM_LINKAGE long sys_removexattr(const char __user *pathname, const char __user *name) {
  return with_xattr_path(pathname, WALK_FOLLOW, true, [&](dentry *d) { return removexattr(d, name); });
}
ZAVIK_ASM_LINKAGE long sys_lremovexattr(const char __user *pathname, const char __user *name) {
  return with_xattr_path(pathname, 0, true, [&](dentry *d) { return removexattr(d, name); });
}
ZAVIK_ASM_LINKAGE long sys_fremovexattr(int fd, const char __user *name) {
  // Removal changes the inode, so it takes the mount's write access just as setting does.
  return with_xattr_fd(fd, true, [&](dentry *d) { return removexattr(d, name); });
}

}  // namespace zavik
