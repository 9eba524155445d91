// The namespace proxy: the shared record naming the namespaces a task lives
// in. Only mount namespaces can be made anew; every other kind exists once.
#pragma once

#include <zavik/sched.h>
#include <zavik/types.h>

namespace zavik {

struct cgroup_namespace;
struct cred;
struct fs_struct;
struct files_struct;
struct sysv_ns;
struct mnt_namespace;
struct net;
struct pid_namespace;
struct task_struct;
struct user_namespace;
struct uts_namespace;

// The clone and unshare flags that ask for new namespaces.
inline constexpr unsigned long CLONE_NAMESPACES_MASK =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;
static_assert(CLONE_NAMESPACES_MASK == 0x6e020000, "namespace flags of clone and unshare");

struct nsproxy {
  int count;  // tasks sharing it
  uts_namespace *uts_ns;
  sysv_ns *ipc_ns;
  mnt_namespace *mnt_ns;
  pid_namespace *pid_ns_for_children;
  net *net_ns;
  cgroup_namespace *cgroup_ns;
};

extern nsproxy init_nsproxy;

void nsproxy_cache_init();

// At fork: tsk shares the parent's proxy, or gets new namespaces for the
// namespace flags. 0, -EPERM without CAP_SYS_ADMIN, -EINVAL, -ENOMEM.
[[nodiscard]] int copy_namespaces(unsigned long flags, task_struct *tsk);
// A proxy with the namespaces of tsk, a new mount namespace for
// CLONE_NEWNS; an error pointer for the kinds that cannot be made.
nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns,
                               fs_struct *new_fs);
void free_nsproxy(nsproxy *ns);
// Installs new_ns (or nullptr at exit) and drops the task's old proxy.
void switch_task_namespaces(task_struct *p, nsproxy *new_ns);
void exit_task_namespaces(task_struct *p);
// For unshare: a new proxy through *new_nsp when flags ask for namespaces
// (nullptr otherwise). 0, -EPERM, -EINVAL or -ENOMEM.
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, cred *new_cred,
                                             fs_struct *new_fs);

inline void get_nsproxy(nsproxy *ns) { ns->count++; }
inline void put_nsproxy(nsproxy *ns) {
  if (--ns->count == 0)
    free_nsproxy(ns);
}

// For unshare and exec: a private copy of the caller's descriptor table
// through *new_fdp when CLONE_FILES asks and the table is shared; 0 or the
// copy's error.
int unshare_fd(unsigned long unshare_flags, files_struct **new_fdp);

ZAVIK_ASM_LINKAGE long sys_unshare(unsigned long unshare_flags);
ZAVIK_ASM_LINKAGE long sys_setns(int fd, int nstype);

}  // namespace zavik
