// The namespace file system: one internal mount whose inodes stand for
// namespaces. A namespace's dentry is made on first use and stashed in the
// namespace; it is deleted on its last reference, and the inode's eviction
// drops the namespace reference the inode held.
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/kernel.h>
#include <zavik/mount.h>
#include <zavik/panic.h>
#include <zavik/proc_ns.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

#include "internal.h"

namespace zavik {

namespace {

vfsmount *nsfs_mnt;

// The namespace commands: type 0xB7, no data direction.
constexpr unsigned NS_GET_USERNS = 0x2000B701, NS_GET_PARENT = 0x2000B702, NS_GET_NSTYPE = 0x2000B703,
                   NS_GET_OWNER_UID = 0x2000B704;
constexpr int CLONE_NEWUSER_FLAG = 0x10000000;

char *ns_dname(dentry *d, char *buffer, int buflen) {
  inode *in = d->d_inode;
  auto *ns_ops = static_cast<const proc_ns_operations *>(d->d_fsdata);
  return dynamic_dname(d, buffer, buflen, "%s:[%lu]", ns_ops->name, in->i_ino);
}

void ns_prune_dentry(dentry *d) {
  inode *in = d->d_inode;
  if (in) {
    auto *ns = static_cast<ns_common *>(in->i_private);
    if (ns->stashed == d)
      ns->stashed = nullptr;
  }
}

const dentry_operations ns_dentry_operations = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = always_delete_dentry,
    .d_init = nullptr,
    .d_release = nullptr,
    .d_prune = ns_prune_dentry,
    .d_iput = nullptr,
    .d_dname = ns_dname,
};

void nsfs_evict(inode *in) {
  auto *ns = static_cast<ns_common *>(in->i_private);
  clear_inode(in);
  // Pseudo dentries are never hashed, so the cache kills them without
  // pruning: the stash is cleared here, when the dentry's inode goes.
  ns->stashed = nullptr;
  ns->ops->put(ns);
}

int nsfs_show_path(seq_file *m, dentry *d) {
  inode *in = d->d_inode;
  auto *ns_ops = static_cast<const proc_ns_operations *>(d->d_fsdata);
  seq_printf(m, "%s:[%lu]", ns_ops->name, in->i_ino);
  return 0;
}

const super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
    .show_path = nsfs_show_path,
};

long ns_ioctl(file *filp, unsigned ioctl, unsigned long arg);

const file_operations ns_file_operations = {
    .llseek = no_llseek,
    .unlocked_ioctl = ns_ioctl,
};

// The path of a namespace the caller holds a reference on: 0, -ENOMEM, or
// -EAGAIN when another caller stashed a dentry meanwhile.
long __ns_get_path(path *p, ns_common *ns) {
  vfsmount *mnt = nsfs_mnt;
  dentry *d = ns->stashed;
  if (d && lockref_get_not_dead(&d->d_lockref)) {
    // The dentry's inode holds the namespace already.
    ns->ops->put(ns);
    p->mnt = mntget(mnt);
    p->dentry = d;
    return 0;
  }
  inode *in = new_inode_pseudo(mnt->mnt_sb);
  if (!in) {
    ns->ops->put(ns);
    return -ENOMEM;
  }
  in->i_ino = ns->inum;
  in->i_mtime = in->i_atime = in->i_ctime = current_time(in);
  in->i_flags |= IFL_IMMUTABLE;
  in->i_mode = S_IFREG | S_IRUGO;
  in->i_fop = &ns_file_operations;
  in->i_private = ns;
  hashlen_name empty = {hashlen_create(0, 0), reinterpret_cast<const unsigned char *>("")};
  d = d_alloc_pseudo(mnt->mnt_sb, &empty);
  if (!d) {
    iput(in);  // puts the namespace through eviction
    return -ENOMEM;
  }
  d_instantiate(d, in);
  d->d_flags |= DENTRY_RCU_VISIBLE;
  d->d_fsdata = const_cast<proc_ns_operations *>(ns->ops);
  if (ns->stashed) {
    // Lost a race: the other dentry is the one.
    d_delete(d);
    dput(d);
    return -EAGAIN;
  }
  ns->stashed = d;
  p->mnt = mntget(mnt);
  p->dentry = d;
  return 0;
}

dentry *nsfs_mount(file_system_type *fs_type, int, const char *, void *) {
  return mount_pseudo(fs_type, "nsfs:", &nsfs_ops, &ns_dentry_operations, NSFS_MAGIC);
}

file_system_type nsfs = {
    .name = "nsfs",
    .fs_flags = 0,
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

ns_common *ns_get_owner(ns_common *) { return ERR_PTR<ns_common>(-EPERM); }

long ns_ioctl(file *filp, unsigned ioctl, unsigned long arg) {
  auto *ns = get_proc_ns(file_inode(filp));
  switch (ioctl) {
    case NS_GET_USERNS:
      // Only the initial user namespace exists, and nobody may open it.
      return open_related_ns(ns, ns_get_owner);
    case NS_GET_PARENT:
      if (!ns->ops->get_parent)
        return -EINVAL;
      return open_related_ns(ns, ns->ops->get_parent);
    case NS_GET_NSTYPE:
      return ns->ops->type;
    case NS_GET_OWNER_UID:
      // Only a user namespace has an owner, and none can be opened here.
      if (ns->ops->type != CLONE_NEWUSER_FLAG)
        return -EINVAL;
      (void)arg;
      return -EINVAL;
    default:
      return -ENOTTY;
  }
}

}  // namespace

ns_common *get_proc_ns(const inode *inode) { return static_cast<ns_common *>(inode->i_private); }

void *ns_get_path(path *p, task_struct *task, const proc_ns_operations *ns_ops) {
  long ret;
  do {
    ns_common *ns = ns_ops->get(task);
    if (!ns)
      return ERR_PTR(-ENOENT);
    ret = __ns_get_path(p, ns);
  } while (ret == -EAGAIN);
  return ret ? ERR_PTR(ret) : nullptr;
}

int open_related_ns(ns_common *ns, ns_common *(*get_ns)(ns_common *ns)) {
  int fd = get_unused_fd_flags(O_CLOEXEC);
  if (fd < 0)
    return fd;
  path p;
  long err;
  do {
    ns_common *relative = get_ns(ns);
    if (IS_ERR(relative)) {
      put_unused_fd(static_cast<unsigned>(fd));
      return PTR_ERR<int>(relative);
    }
    err = __ns_get_path(&p, relative);
  } while (err == -EAGAIN);
  if (err) {
    put_unused_fd(static_cast<unsigned>(fd));
    return static_cast<int>(err);
  }
  file *f = dentry_open(&p, O_RDONLY, current_cred());
  path_put(&p);
  if (IS_ERR(f)) {
    put_unused_fd(static_cast<unsigned>(fd));
    return PTR_ERR<int>(f);
  }
  fd_install(static_cast<unsigned>(fd), f);
  return fd;
}

int ns_get_name(char *buf, size_t size, task_struct *task, const proc_ns_operations *ns_ops) {
  ns_common *ns = ns_ops->get(task);
  if (!ns)
    return -ENOENT;
  const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
  int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
  ns_ops->put(ns);
  return res;
}

file *proc_ns_fget(int fd) {
  file *f = fget(static_cast<unsigned>(fd));
  if (!f)
    return ERR_PTR<file>(-EBADF);
  if (f->f_op != &ns_file_operations) {
    fput(f);
    return ERR_PTR<file>(-EINVAL);
  }
  return f;
}

void nsfs_init() {
  nsfs_mnt = kern_mount_data(&nsfs, nullptr);
  if (IS_ERR(nsfs_mnt))
    panic("can't set nsfs up\n");
  // Namespace files may be bind-mounted.
  nsfs_mnt->mnt_sb->s_flags &= ~SBF_NOUSER;
}

}  // namespace zavik
