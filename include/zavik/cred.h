// Credentials: the identities and privileges a task acts with. A published
// record never changes: a task copies its record (prepare_creds), edits the
// copy and installs it (commit_creds) or drops it (abort_creds). Each task
// has an objective record (real_cred: what others see) and a subjective one
// (cred: what it acts with), the same record unless override_creds is in force.
#pragma once

// Host tests see the C library's limit macro first; the kernel's constant
// takes the name.
#if !defined(ZAVIK_TARGET)
#include <limits.h>
#undef NGROUPS_MAX
#endif

#include <zavik/atomic.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/uidgid.h>

namespace zavik {

struct user_namespace;

// The accounting record shared by all credentials of one uid.
struct user_struct {
  atomic_t count;          // references
  atomic_t processes;      // tasks whose credentials point here
  atomic_t sigpending;     // queued signals charged to the user
  atomic_t epoll_watches;  // watched descriptors
  unsigned long locked_shm;     // pages of locked shared memory
  unsigned long unix_inflight;  // descriptors in flight in local sockets
  atomic_t pipe_bufs;      // pages in pipe buffers
  hlist_node uidhash_node;
  kuid_t uid;
  atomic_t locked_vm;      // pages of locked memory charged by network and filter users
  // Kernel memory of kinds without a limit of their own, bounded per user
  // (include/zavik/mem_share.h); charged for unprivileged users only.
  atomic_t unix_bytes;     // buffers sent on local sockets, not yet read
  atomic_t netlink_bytes;  // buffers in the receive queues of netlink sockets
  atomic_t file_locks;     // lock records
  atomic_t sem_undo_bytes;   // SysV semaphore undo records
  atomic_t listen_children;  // connections waiting on the user's listeners
  atomic_t mcast_joins;      // multicast memberships of the user's sockets
};

extern user_struct root_user;

// The record of uid with a new reference, made if needed; nullptr when out of memory.
user_struct *alloc_uid(kuid_t uid);
// The record of uid with a new reference, or nullptr.
user_struct *find_user(kuid_t uid);
// Drops a reference (nullptr: nothing); the last one frees the record. Any context.
void free_uid(user_struct *up);
// Makes the record cache and enters the root user's record (start-up).
int uid_cache_init();
inline user_struct *get_uid(user_struct *u) {
  atomic_inc(&u->count);
  return u;
}

// Supplementary groups, sorted ascending once installed, then immutable.
struct group_info {
  atomic_t usage;
  int ngroups;
  kgid_t gid[];
};

inline constexpr int NGROUPS_MAX = 65536;

extern group_info init_groups;

// A record of gidsetsize groups (the array not filled) with usage 1, or nullptr.
group_info *groups_alloc(int gidsetsize);
void groups_free(group_info *group_info);
void groups_sort(group_info *group_info);
// Whether grp is in the sorted list (false for nullptr).
bool groups_search(const group_info *group_info, kgid_t grp);
inline group_info *get_group_info(group_info *gi) {
  atomic_inc(&gi->usage);
  return gi;
}
inline void put_group_info(group_info *gi) {
  if (atomic_dec_and_test(&gi->usage))
    groups_free(gi);
}

struct cred;
// Replaces new's groups with group_info (taking a reference, dropping the old).
void set_groups(cred *new_cred, group_info *group_info);
// Installs group_info as the current task's groups: 0 or -ENOMEM.
[[nodiscard]] int set_current_groups(group_info *group_info);
// Whether grp is the current fsgid (egid) or one of the supplementary groups.
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
// Whether the caller may set its supplementary groups (CAP_SETGID).
bool may_setgroups();
ZAVIK_ASM_LINKAGE long sys_getgroups(int gidsetsize, kgid_t __user *grouplist);
ZAVIK_ASM_LINKAGE long sys_setgroups(int gidsetsize, const kgid_t __user *grouplist);

struct cred {
  atomic_t usage;
  kuid_t uid;    // real
  kgid_t gid;
  kuid_t suid;   // saved
  kgid_t sgid;
  kuid_t euid;   // effective
  kgid_t egid;
  kuid_t fsuid;  // for file-system access checks
  kgid_t fsgid;
  unsigned securebits;
  kernel_cap cap_inheritable;
  kernel_cap cap_permitted;
  kernel_cap cap_effective;
  kernel_cap cap_bset;  // bounding set
  kernel_cap cap_ambient;
  user_struct *user;       // with a reference
  user_namespace *user_ns;  // always the initial namespace
  ::zavik::group_info *group_info;  // with a reference
  union {
    int non_rcu;  // before release: no lock-free reader ever saw the record
    rcu_head rcu;  // after release: the callback that frees it
  };
};

extern cred init_cred;

void cred_init();

// A copy of the current subjective credentials with usage 1, or nullptr.
[[nodiscard]] cred *prepare_creds();
[[nodiscard]] cred *prepare_exec_creds();
// A copy of daemon's objective credentials (init_cred when nullptr), or nullptr.
[[nodiscard]] cred *prepare_kernel_cred(task_struct *daemon);
// A zeroed record with usage 1 in the initial user namespace, or nullptr.
[[nodiscard]] cred *cred_alloc_blank();
// Installs new as the current task's objective and subjective credentials,
// taking over the caller's reference. Returns 0.
int commit_creds(cred *new_cred);
// Drops a prepared record that was not committed.
void abort_creds(cred *new_cred);
// Installs new as subjective credentials only; returns the previous ones,
// which revert_creds puts back.
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
// The task's objective credentials with a new reference.
const cred *get_task_cred(task_struct *task);
// At fork: p gets the parent's credentials (CLONE_THREAD) or a copy of
// them. 0, -ENOMEM, or -EINVAL for CLONE_NEWUSER.
[[nodiscard]] int copy_creds(task_struct *p, unsigned long clone_flags);
// At exit: drops both of the task's references.
void exit_creds(task_struct *tsk);
// Files new_cred creates get the inode's owner and group: 0, or -EINVAL
// when either is invalid.
struct inode;
int set_create_files_as(cred *new_cred, inode *inode);
// No security module: 0 without effect, and -EOPNOTSUPP for a named context.
int set_security_override(cred *new_cred, u32 secid);
int set_security_override_from_ctx(cred *new_cred, const char *secctx);

// Called when the count reaches 0.
void __put_cred(cred *c);

// A new reference on a brand-new record (its no-RCU mark kept).
inline cred *get_new_cred(cred *c) {
  atomic_inc(&c->usage);
  return c;
}
// A new reference on a published record, which lock-free readers may see.
inline const cred *get_cred(const cred *c) {
  cred *nonconst = const_cast<cred *>(c);
  nonconst->non_rcu = 0;
  return get_new_cred(nonconst);
}
inline void put_cred(const cred *c) {
  cred *nonconst = const_cast<cred *>(c);
  if (atomic_dec_and_test(&nonconst->usage))
    __put_cred(nonconst);
}

// The running task's credentials. Only the task changes its own pointers,
// so it reads them without further protection.
inline const cred *current_cred() { return current->cred; }
inline const cred *current_real_cred() { return current->real_cred; }
inline kuid_t current_uid() { return current_cred()->uid; }
inline kgid_t current_gid() { return current_cred()->gid; }
// Out of line: the /proc and file code and their tests name them on their own.
kuid_t current_euid();
kuid_t current_fsuid();
kgid_t current_fsgid();
inline kgid_t current_egid() { return current_cred()->egid; }
inline kuid_t current_suid() { return current_cred()->suid; }
inline kgid_t current_sgid() { return current_cred()->sgid; }
inline user_struct *current_user() { return current_cred()->user; }
// The caller's user when its kernel memory counts against the per-user
// bounds (an unprivileged caller), with a new reference; else nullptr.
user_struct *current_bounded_user();
// Adds n to one of a user's bounded counts, unless that takes it past
// limit: then nothing is added and the answer is false. Any context.
inline bool user_charge(atomic_t *count, unsigned long n, unsigned long limit) {
  if (n > limit)  // also what the count's own range would wrap
    return false;
  if (static_cast<unsigned long>(atomic_add_return(static_cast<int>(n), count)) > limit) {
    atomic_sub(static_cast<int>(n), count);
    return false;
  }
  return true;
}
// Charges n of a bounded count to the caller's user when it is
// unprivileged: 0 with *user the user, given a new reference that the
// charged object keeps (nullptr for a privileged caller), or -ENOMEM with
// nothing charged past limit.
inline int charge_current_user(user_struct **user, atomic_t user_struct::*count, unsigned long n,
                               unsigned long limit) {
  *user = current_bounded_user();
  if (*user && !user_charge(&((*user)->*count), n, limit)) {
    free_uid(*user);
    *user = nullptr;
    return -ENOMEM;
  }
  return 0;
}
// Gives back what charge_current_user charged, and the reference.
inline void uncharge_user(user_struct *user, atomic_t user_struct::*count, unsigned long n) {
  if (user) {
    atomic_sub(static_cast<int>(n), &(user->*count));
    free_uid(user);
  }
}
inline user_namespace *current_user_ns() { return current_cred()->user_ns; }
// Another task's objective credentials: under rcu_read_lock.
inline const cred *__task_cred(const task_struct *task) { return rcu_dereference(task->real_cred); }
inline kuid_t task_uid(const task_struct *task) {
  rcu_read_lock();
  kuid_t uid = __task_cred(task)->uid;
  rcu_read_unlock();
  return uid;
}
inline kuid_t task_euid(const task_struct *task) {
  rcu_read_lock();
  kuid_t uid = __task_cred(task)->euid;
  rcu_read_unlock();
  return uid;
}
inline kuid_t task_suid(const task_struct *task) {
  rcu_read_lock();
  kuid_t uid = __task_cred(task)->suid;
  rcu_read_unlock();
  return uid;
}

}  // namespace zavik
