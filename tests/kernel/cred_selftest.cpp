// Self-tests of credentials and namespaces on the processor, in process 1
// after the initcalls: the limits of the "user" sysctl directory and who may
// write them, the process-count limit at fork for a user who is not root,
// and unshare of a shared file-system context and descriptor table.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/mount.h>
#include <zavik/nsproxy.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/user_namespace.h>

#include "fs_lookup.h"

namespace zavik {

extern int max_threads;

namespace {

// Makes c the credentials of user 1000 without capabilities.
void make_unprivileged(cred *c) {
  c->uid = c->euid = c->suid = c->fsuid = 1000;
  c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
}

int exit_now(void *) { sys_exit(0); }

// As user 1000 at its process limit a fork fails; one more allowed, it works.
int limited_parent(void *arg) {
  auto *res = static_cast<long *>(arg);
  cred *c = prepare_creds();
  user_struct *u = alloc_uid(1000);
  if (!c || !u)
    sys_exit(1);
  free_uid(c->user);
  c->user = u;
  make_unprivileged(c);
  commit_creds(c);
  current->signal->rlim[RLIMIT_NPROC].rlim_cur = static_cast<u32>(atomic_read(&u->processes));
  res[0] = kernel_thread(exit_now, nullptr, SIGCHLD);
  current->signal->rlim[RLIMIT_NPROC].rlim_cur++;
  res[1] = kernel_thread(exit_now, nullptr, SIGCHLD);
  if (res[1] > 0)
    res[2] = kernel_wait4(static_cast<int>(res[1]), nullptr, 0, nullptr);
  sys_exit(0);
}

// Started sharing its parent's file-system context and descriptor table:
// unshare gives it copies and the old records lose one user each.
struct unshare_report {
  long newns, fs_call, files_call, files_again, newuts;
  bool newns_private, fs_private, fs_released, files_private, files_released, files_kept;
};

int unsharing_child(void *arg) {
  auto *r = static_cast<unshare_report *>(arg);
  fs_struct *fs = current->fs;
  files_struct *files = current->files;
  int fs_users = fs->users;
  int files_users = atomic_read(&files->count);
  // A new mount namespace comes with a private copy of the file-system
  // context, whose root and working directory move into the copied tree.
  r->newns = sys_unshare(CLONE_NEWNS);
  r->newns_private = current->nsproxy->mnt_ns != init_mnt_ns && current->fs != fs &&
                     current->fs->root.mnt != fs->root.mnt && current->fs->root.dentry == fs->root.dentry;
  r->fs_call = sys_unshare(CLONE_FS);
  r->fs_private = current->fs != fs && current->fs->users == 1;
  r->fs_released = fs->users == fs_users - 1;
  r->files_call = sys_unshare(CLONE_FILES);
  r->files_private = current->files != files && atomic_read(&current->files->count) == 1;
  r->files_released = atomic_read(&files->count) == files_users - 1;
  files_struct *own = current->files;
  r->files_again = sys_unshare(CLONE_FILES);
  r->files_kept = current->files == own;
  r->newuts = sys_unshare(CLONE_NEWUTS);
  sys_exit(0);
}

}  // namespace

ZAVIK_SELFTEST(cred_user_sysctl, selftest_stage::late) {
  SELFTEST_CHECK_EQ(init_user_ns.ucount_max[UCOUNT_MNT_NAMESPACES], max_threads / 2);
  file_system_type *type = get_fs_type("proc");
  SELFTEST_CHECK(type);
  vfsmount *mnt = kern_mount_data(type, nullptr);
  put_filesystem(type);
  SELFTEST_CHECK(!IS_ERR(mnt));
  dentry *sys = lookup_child(mnt->mnt_root, "sys");
  SELFTEST_CHECK(sys && sys->d_inode);
  dentry *user = lookup_child(sys, "user");
  SELFTEST_CHECK(user && user->d_inode);
  dentry *limit = lookup_child(user, "max_mnt_namespaces");
  SELFTEST_CHECK(limit && limit->d_inode);
  inode *ino = limit->d_inode;
  SELFTEST_CHECK_EQ(ino->i_op->permission(ino, PERM_WRITE), 0);
  // Without CAP_SYS_RESOURCE the limits are read-only.
  cred *c = prepare_creds();
  SELFTEST_CHECK(c);
  make_unprivileged(c);
  const cred *saved = override_creds(c);
  int write = ino->i_op->permission(ino, PERM_WRITE);
  int read = ino->i_op->permission(ino, PERM_READ);
  revert_creds(saved);
  put_cred(c);
  SELFTEST_CHECK_EQ(write, -EACCES);
  SELFTEST_CHECK_EQ(read, 0);
  dput(limit);
  dput(user);
  dput(sys);
  kern_unmount(mnt);
  return 0;
}

ZAVIK_SELFTEST(cred_nproc_limit, selftest_stage::late) {
  static long res[3];
  s32 pid = kernel_thread(limited_parent, res, SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0);
  SELFTEST_CHECK_EQ(res[0], -EAGAIN);
  SELFTEST_CHECK(res[1] > 0);
  SELFTEST_CHECK_EQ(res[2], res[1]);
  // Reaped, the user's processes are no longer counted.
  if (user_struct *u = find_user(1000)) {
    int processes = atomic_read(&u->processes);
    free_uid(u);
    SELFTEST_CHECK_EQ(processes, 0);
  }
  return 0;
}

ZAVIK_SELFTEST(cred_unshare, selftest_stage::late) {
  static unshare_report r;
  s32 pid = kernel_thread(unsharing_child, &r, CLONE_FS | CLONE_FILES | SIGCHLD);
  SELFTEST_CHECK(pid > 0);
  int status = -1;
  SELFTEST_CHECK_EQ(kernel_wait4(pid, &status, 0, nullptr), pid);
  SELFTEST_CHECK_EQ(status, 0);
  SELFTEST_CHECK_EQ(r.newns, 0);
  SELFTEST_CHECK(r.newns_private);
  SELFTEST_CHECK_EQ(r.fs_call, 0);
  SELFTEST_CHECK(r.fs_private);
  SELFTEST_CHECK(r.fs_released);
  SELFTEST_CHECK_EQ(r.files_call, 0);
  SELFTEST_CHECK(r.files_private);
  SELFTEST_CHECK(r.files_released);
  SELFTEST_CHECK_EQ(r.files_again, 0);
  SELFTEST_CHECK(r.files_kept);
  SELFTEST_CHECK_EQ(r.newuts, -EINVAL);
  return 0;
}

}  // namespace zavik
