// Credential records: copying, committing, overriding and releasing them.
// Published records are immutable and freed one RCU grace period after the
// last reference, unless no lock-free reader can ever have seen them.
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/dumpable.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/nsproxy.h>
#include <zavik/panic.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

kmem_cache *cred_jar;

// Made by cred_init, or on first use by a thread the test image starts
// before it.
kmem_cache *cred_cache() {
  if (unlikely(!cred_jar))
    cred_jar = kmem_cache_create("cred_jar", sizeof(cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  return cred_jar;
}

void put_cred_rcu(rcu_head *rcu) {
  cred *c = container_of(rcu, cred, rcu);
  if (atomic_read(&c->usage) != 0)
    panic("CRED: put_cred_rcu() sees %p with usage %d\n", static_cast<void *>(c), atomic_read(&c->usage));
  if (c->group_info)
    put_group_info(c->group_info);
  free_uid(c->user);
  kmem_cache_free(cred_jar, c);
}

// A copy of old with one reference, new references on its user and groups.
cred *copy_cred(const cred *old) {
  auto *c = static_cast<cred *>(kmem_cache_alloc(cred_cache(), GFP_KERNEL));
  if (!c)
    return nullptr;
  memcpy(c, old, sizeof(*c));
  atomic_set(&c->usage, 1);
  c->non_rcu = 0;
  get_uid(c->user);
  if (c->group_info)
    get_group_info(c->group_info);
  return c;
}

}  // namespace

// The first task's credentials: root with every capability.
cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = GLOBAL_ROOT_UID,
    .gid = GLOBAL_ROOT_GID,
    .suid = GLOBAL_ROOT_UID,
    .sgid = GLOBAL_ROOT_GID,
    .euid = GLOBAL_ROOT_UID,
    .egid = GLOBAL_ROOT_GID,
    .fsuid = GLOBAL_ROOT_UID,
    .fsgid = GLOBAL_ROOT_GID,
    .securebits = 0,
    .cap_inheritable = CAP_EMPTY_SET,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .cap_ambient = CAP_EMPTY_SET,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
    .non_rcu = 0,
};

void cred_init() { cred_cache(); }

void __put_cred(cred *c) {
  BUG_ON(atomic_read(&c->usage) != 0);
  BUG_ON(c == current->cred || c == current->real_cred);
  if (c->non_rcu)
    put_cred_rcu(&c->rcu);
  else
    call_rcu(&c->rcu, put_cred_rcu);
}

kuid_t current_euid() { return current_cred()->euid; }
kuid_t current_fsuid() { return current_cred()->fsuid; }
kgid_t current_fsgid() { return current_cred()->fsgid; }

cred *cred_alloc_blank() {
  auto *c = static_cast<cred *>(kmem_cache_zalloc(cred_cache(), GFP_KERNEL));
  if (!c)
    return nullptr;
  atomic_set(&c->usage, 1);
  // The only namespace there is: capability checks over the record need one.
  c->user_ns = &init_user_ns;
  return c;
}

cred *prepare_creds() { return copy_cred(current->cred); }

cred *prepare_exec_creds() { return prepare_creds(); }

cred *prepare_kernel_cred(task_struct *daemon) {
  const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
  cred *c = copy_cred(old);
  put_cred(old);
  return c;
}

int commit_creds(cred *new_cred) {
  task_struct *task = current;
  const cred *old = task->real_cred;
  BUG_ON(task->cred != old);
  BUG_ON(atomic_read(&new_cred->usage) < 1);

  get_cred(new_cred);  // one reference for each of the two pointers

  // A change of identity or a gain of capabilities may expose what the old
  // identity kept: no core dump by default, no death signal from the parent.
  if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
      !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
      !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) {
    if (task->mm)
      set_dumpable(task->mm, suid_dumpable);
    task->pdeath_signal = 0;
  }

  if (new_cred->user != old->user)
    atomic_inc(&new_cred->user->processes);
  rcu_assign_pointer(task->real_cred, new_cred);
  rcu_assign_pointer(task->cred, new_cred);
  if (new_cred->user != old->user)
    atomic_dec(&old->user->processes);

  put_cred(old);
  put_cred(old);
  return 0;
}

void abort_creds(cred *new_cred) {
  BUG_ON(atomic_read(&new_cred->usage) < 1);
  put_cred(new_cred);
}

const cred *override_creds(const cred *new_cred) {
  const cred *old = current->cred;
  // The record may have been made for this override only: its no-RCU mark
  // stays, so it can be freed at once after revert_creds.
  get_new_cred(const_cast<cred *>(new_cred));
  rcu_assign_pointer(current->cred, new_cred);
  return old;
}

void revert_creds(const cred *old) {
  const cred *override = current->cred;
  rcu_assign_pointer(current->cred, old);
  put_cred(override);
}

const cred *get_task_cred(task_struct *task) {
  rcu_read_lock();
  const cred *c;
  // A record whose count already reached 0 is being released: read the
  // pointer again until a live one is found.
  do {
    c = __task_cred(task);
  } while (!atomic_inc_not_zero(&const_cast<cred *>(c)->usage));
  const_cast<cred *>(c)->non_rcu = 0;
  rcu_read_unlock();
  return c;
}

int copy_creds(task_struct *p, unsigned long clone_flags) {
  if (clone_flags & CLONE_THREAD) {
    p->real_cred = get_cred(p->cred);
    get_cred(p->cred);
    atomic_inc(&p->cred->user->processes);
    return 0;
  }
  cred *c = prepare_creds();
  if (!c)
    return -ENOMEM;
  if (clone_flags & CLONE_NEWUSER) {
    // There is only the initial user namespace.
    abort_creds(c);
    return -EINVAL;
  }
  atomic_inc(&c->user->processes);
  p->cred = p->real_cred = get_cred(c);
  return 0;
}

void exit_creds(task_struct *tsk) {
  const cred *real = tsk->real_cred;
  const cred *subj = tsk->cred;
  tsk->real_cred = nullptr;
  tsk->cred = nullptr;
  put_cred(real);
  put_cred(subj);
}

int set_create_files_as(cred *new_cred, inode *inode) {
  if (!uid_valid(inode->i_uid) || !gid_valid(inode->i_gid))
    return -EINVAL;
  new_cred->fsuid = inode->i_uid;
  new_cred->fsgid = inode->i_gid;
  return 0;
}

int set_security_override(cred *, u32) { return 0; }

int set_security_override_from_ctx(cred *, const char *) { return -EOPNOTSUPP; }

}  // namespace zavik
