// Self-tests of credentials on the processor, in process 1 after the
// initcalls: the limits of the "user" sysctl directory and who may write
// them, and the process-count limit at fork for a user who is not root.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/mount.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/selftest.h>
#include <zavik/user_namespace.h>

namespace zavik {

extern int max_threads;

namespace {

// The dentry of name in dir as a path walk leaves it (negative when absent).
dentry *lookup_child(dentry *dir, const char *name) {
  dentry *d = d_alloc_name(dir, name);
  if (!d)
    return nullptr;
  dentry *res = dir->d_inode->i_op->lookup(dir->d_inode, d, 0);
  if (IS_ERR(res)) {
    dput(d);
    return nullptr;
  }
  return d;
}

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

}  // namespace zavik
