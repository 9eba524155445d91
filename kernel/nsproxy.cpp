// Namespace proxies: the record of the namespaces a task lives in, shared by
// every task made without a namespace flag. Only mount namespaces can be
// made anew; the other kinds exist once and requests for new ones fail.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/ipc.h>
#include <zavik/irqflags.h>
#include <zavik/mm_struct.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/proc_ns.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/slab.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

kmem_cache *nsproxy_cachep;

nsproxy *create_nsproxy() {
  auto *ns = static_cast<nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
  if (ns)
    ns->count = 1;
  return ns;
}

}  // namespace

// The first task's namespaces; the mount code fills in the mount namespace
// when it makes the first one.
nsproxy init_nsproxy = {
    .count = 1,
    .uts_ns = nullptr,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = nullptr,
    .pid_ns_for_children = nullptr,
    .net_ns = nullptr,
    .cgroup_ns = nullptr,
};

void nsproxy_cache_init() {
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 0, SLAB_PANIC, nullptr);
}

nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns,
                               fs_struct *new_fs) {
  nsproxy *new_nsp = create_nsproxy();
  if (!new_nsp)
    return ERR_PTR<nsproxy>(-ENOMEM);
  new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
  if (IS_ERR(new_nsp->mnt_ns)) {
    long err = PTR_ERR(new_nsp->mnt_ns);
    kmem_cache_free(nsproxy_cachep, new_nsp);
    return ERR_PTR<nsproxy>(err);
  }
  // Only the initial instances of the other kinds exist.
  if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET)) {
    put_mnt_ns(new_nsp->mnt_ns);
    kmem_cache_free(nsproxy_cachep, new_nsp);
    return ERR_PTR<nsproxy>(-EINVAL);
  }
  new_nsp->uts_ns = tsk->nsproxy->uts_ns;
  new_nsp->ipc_ns = tsk->nsproxy->ipc_ns;
  new_nsp->pid_ns_for_children = tsk->nsproxy->pid_ns_for_children;
  new_nsp->cgroup_ns = tsk->nsproxy->cgroup_ns;
  new_nsp->net_ns = tsk->nsproxy->net_ns;
  return new_nsp;
}

int copy_namespaces(unsigned long flags, task_struct *tsk) {
  nsproxy *old_ns = tsk->nsproxy;
  if (likely(!(flags & CLONE_NAMESPACES_MASK))) {
    get_nsproxy(old_ns);
    return 0;
  }
  user_namespace *user_ns = tsk->cred->user_ns;
  if (!ns_capable(user_ns, CAP_SYS_ADMIN))
    return -EPERM;
  // A new IPC namespace cannot keep the semaphore undo list of the old one.
  if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
    return -EINVAL;
  nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
  if (IS_ERR(new_ns))
    return PTR_ERR<int>(new_ns);
  tsk->nsproxy = new_ns;
  return 0;
}

void free_nsproxy(nsproxy *ns) {
  if (ns->mnt_ns)
    put_mnt_ns(ns->mnt_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(task_struct *p, nsproxy *new_ns) {
  nsproxy *ns;
  {
    // Readers of another task's proxy hold its task lock; on this one
    // processor masking interrupts keeps them out.
    irq_save_guard guard;
    ns = p->nsproxy;
    p->nsproxy = new_ns;
  }
  if (ns)
    put_nsproxy(ns);
}

void exit_task_namespaces(task_struct *p) { switch_task_namespaces(p, nullptr); }

int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp, cred *new_cred,
                               fs_struct *new_fs) {
  if (!(unshare_flags & CLONE_NAMESPACES_MASK))
    return 0;
  user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
  if (!ns_capable(user_ns, CAP_SYS_ADMIN))
    return -EPERM;
  *new_nsp = create_new_namespaces(unshare_flags, current, user_ns, new_fs ? new_fs : current->fs);
  if (IS_ERR(*new_nsp)) {
    int err = PTR_ERR<int>(*new_nsp);
    *new_nsp = nullptr;
    return err;
  }
  return 0;
}

namespace {

// The flags unshare knows.
constexpr unsigned long UNSHARE_FLAGS = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
                                        CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
                                        CLONE_NEWNET | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWCGROUP;
static_assert(UNSHARE_FLAGS == 0x7e070f00, "unshare flags");

// A thread cannot leave its group, nor a group its handler table or
// address space, while others share them.
int check_unshare_flags(unsigned long unshare_flags) {
  if (unshare_flags & ~UNSHARE_FLAGS)
    return -EINVAL;
  if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->signal->nr_threads > 1)
    return -EINVAL;
  if ((unshare_flags & (CLONE_SIGHAND | CLONE_VM)) && atomic_read(&current->sighand->count) > 1)
    return -EINVAL;
  if ((unshare_flags & CLONE_VM) && current->mm && atomic_read(&current->mm->mm_users) > 1)
    return -EINVAL;
  return 0;
}

// A private copy of the caller's file-system context when it is shared.
int unshare_fs(unsigned long unshare_flags, fs_struct **new_fsp) {
  fs_struct *fs = current->fs;
  if (!(unshare_flags & CLONE_FS) || !fs || fs->users == 1)
    return 0;
  *new_fsp = copy_fs_struct(fs);
  return *new_fsp ? 0 : -ENOMEM;
}

}  // namespace

int unshare_fd(unsigned long unshare_flags, files_struct **new_fdp) {
  files_struct *fd = current->files;
  if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
    int error = 0;
    *new_fdp = dup_fd(fd, &error);
    if (!*new_fdp)
      return error;
  }
  return 0;
}

long sys_unshare(unsigned long unshare_flags) {
  // What each kind of sharing implies.
  if (unshare_flags & CLONE_NEWUSER)
    unshare_flags |= CLONE_THREAD | CLONE_FS;
  if (unshare_flags & CLONE_VM)
    unshare_flags |= CLONE_SIGHAND;
  if (unshare_flags & CLONE_SIGHAND)
    unshare_flags |= CLONE_THREAD;
  if (unshare_flags & CLONE_NEWNS)
    unshare_flags |= CLONE_FS;
  int err = check_unshare_flags(unshare_flags);
  if (err)
    return err;

  fs_struct *new_fs = nullptr;
  files_struct *new_fd = nullptr;
  nsproxy *new_nsproxy = nullptr;
  const bool do_sysvsem = unshare_flags & (CLONE_SYSVSEM | CLONE_NEWIPC);
  err = unshare_fs(unshare_flags, &new_fs);
  if (err)
    return err;
  err = unshare_fd(unshare_flags, &new_fd);
  if (err)
    goto out_fs;
  // Only the initial user namespace exists.
  err = -EINVAL;
  if (unshare_flags & CLONE_NEWUSER)
    goto out_fd;
  err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, new_fs);
  if (err)
    goto out_fd;

  if (new_fs || new_fd || do_sysvsem || new_nsproxy) {
    if (do_sysvsem)
      exit_sem(current);
    if (unshare_flags & CLONE_NEWIPC)
      exit_shm(current);
    if (new_nsproxy)
      switch_task_namespaces(current, new_nsproxy);
    irq_save_guard guard;
    if (new_fs) {
      fs_struct *fs = current->fs;
      current->fs = new_fs;
      // The old record goes below if this was its last user.
      new_fs = --fs->users ? nullptr : fs;
    }
    if (new_fd) {
      files_struct *fd = current->files;
      current->files = new_fd;
      new_fd = fd;  // the caller's reference on the old table, dropped below
    }
  }

out_fd:
  if (new_fd)
    put_files_struct(new_fd);
out_fs:
  if (new_fs)
    free_fs_struct(new_fs);
  return err;
}

ZAVIK_ASM_LINKAGE long sys_setns(int fd, int nstype) {
  file *f = proc_ns_fget(fd);
  if (IS_ERR(f))
    return PTR_ERR(f);
  ns_common *ns = get_proc_ns(file_inode(f));
  long err = -EINVAL;
  if (!nstype || nstype == ns->ops->type) {
    nsproxy *new_nsproxy = create_new_namespaces(0, current, &init_user_ns, current->fs);
    if (IS_ERR(new_nsproxy)) {
      err = PTR_ERR(new_nsproxy);
    } else {
      err = ns->ops->install(new_nsproxy, ns);
      if (err)
        free_nsproxy(new_nsproxy);
      else
        switch_task_namespaces(current, new_nsproxy);
    }
  }
  fput(f);
  return err;
}

}  // namespace zavik
