// The capability rules: who holds a capability, how capset and uid changes
// move the sets, the capability options of prctl, and the checks of tracing,
// re-prioritising and low mappings that rest on capabilities.
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/security.h>
#include <zavik/sysctl.h>
#include <zavik/user_namespace.h>

namespace zavik {

// Answers capability questions from the sets held in a cred and edits those sets when a task asks
// or its uids change. Direct checks end in cap_capable, which climbs from the target user
// namespace towards the one the credentials belong to. Changes take two routes: the prctl options
// validate first and then go through change_creds, while cap_capset and cap_task_fix_setuid fill
// in a new_cred that their caller supplies and leave committing to that caller. Code that changes
// permitted, inheritable or ambient has to keep ambient inside the other two.
unsigned long dac_mmap_min_addr = 4096;
// Follows dac_mmap_min_addr; cap_mmap_addr compares with that variable and not with this copy.
unsigned long mmap_min_addr = 4096;

namespace {

// The tracer's access mode bit asking for file-system credentials.
constexpr unsigned PTRACE_MODE_FSCREDS = 0x08;

// With permitted {A, B} and inheritable {B, C}, ambient may hold B or nothing.
bool cap_ambient_invariant_ok(const cred *c) {
  return cap_issubset(c->cap_ambient, cap_intersect(c->cap_permitted, c->cap_inheritable));
}

// Prepares a copy of the current credentials, lets edit change it and commits
// it: 0 or -ENOMEM.
template <typename Edit>
int change_creds(Edit edit) {
  cred *new_cred = prepare_creds();
  if (!new_cred)
    return -ENOMEM;
  // Nothing edit returns is looked at, so callers finish their checks before they get here.
  edit(new_cred);
  return commit_creds(new_cred);
}

// The fix-up of setuid, setreuid and setresuid: leaving uid 0 drops the
// sets (unless keep-caps), leaving or taking euid 0 drops or restores the
// effective set.
void cap_emulate_setxuid(cred *new_cred, const cred *old) {
  // One old uid must be 0 and none of the new three may be. Going from 0/0/0 to 1000/1000/0 does
  // not count, as the saved uid can still bring root back; permitted then survives and the euid
  // test below empties effective.
  if ((uid_eq(old->uid, GLOBAL_ROOT_UID) || uid_eq(old->euid, GLOBAL_ROOT_UID) ||
       uid_eq(old->suid, GLOBAL_ROOT_UID)) &&
      !uid_eq(new_cred->uid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->euid, GLOBAL_ROOT_UID) &&
      !uid_eq(new_cred->suid, GLOBAL_ROOT_UID)) {
    // Keep-caps spares permitted here, but effective is still emptied below if the old euid was 0.
    if (!issecure_mask(old->securebits, SECURE_KEEP_CAPS)) {
      new_cred->cap_permitted = CAP_EMPTY_SET;
      new_cred->cap_effective = CAP_EMPTY_SET;
    }
    // Outside the keep-caps test on purpose: ambient goes whenever root is left for good.
    new_cred->cap_ambient = CAP_EMPTY_SET;
  }
  if (uid_eq(old->euid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
    new_cred->cap_effective = CAP_EMPTY_SET;
  // The refill comes from permitted, so a capability given up there earlier does not return with
  // euid 0.
  if (!uid_eq(old->euid, GLOBAL_ROOT_UID) && uid_eq(new_cred->euid, GLOBAL_ROOT_UID))
    new_cred->cap_effective = new_cred->cap_permitted;
}

// Whether the caller may change p's scheduling: p's permitted set within
// the caller's, or CAP_SYS_NICE over p.
int cap_safe_nice(task_struct *p) {
  rcu_read_lock();
  const cred *pcred = __task_cred(p);
  bool is_subset = cap_issubset(pcred->cap_permitted, current_cred()->cap_permitted);
  user_namespace *ns = pcred->user_ns;
  rcu_read_unlock();
  if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
    return -EPERM;
  return 0;
}

int prctl_set_securebits(unsigned long arg2) {
  const cred *old = current_cred();
  // Each lock bit sits just above the flag it guards, so shifting the held locks right by one
  // gives the mask of frozen flags. With a lock held in bit 5, bits = 0x20 and arg2 = 0x30 give
  // 0x10 & 0x10, which is not zero, and the call is refused.
  unsigned bits = old->securebits;
  // A locked bit may not change, a lock may not be released, only the
  // defined bits exist, and the change needs CAP_SETPCAP.
  if ((((bits & SECURE_ALL_LOCKS) >> 1) & (bits ^ arg2)) || (bits & SECURE_ALL_LOCKS & ~arg2) ||
      (arg2 & ~static_cast<unsigned long>(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
      cap_capable(old, old->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0)
    return -EPERM;
  return change_creds([arg2](cred *c) { c->securebits = static_cast<unsigned>(arg2); });
}

int prctl_cap_ambient(unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  // Handled before the range check because this request names no capability: its arg3 must be 0.
  if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
    if (arg3 || arg4 || arg5)
      return -EINVAL;
    return change_creds([](cred *c) { c->cap_ambient = CAP_EMPTY_SET; });
  }
  // The bound is tested on the unsigned long, before the cast to int could cut off high bits.
  if (arg3 > static_cast<unsigned long>(CAP_LAST_CAP) || arg4 || arg5)
    return -EINVAL;
  const int cap = static_cast<int>(arg3);
  const cred *old = current_cred();
  if (arg2 == PR_CAP_AMBIENT_IS_SET)
    return cap_raised(old->cap_ambient, cap);
  if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
    return -EINVAL;
  // Asking for both permitted and inheritable keeps the ambient rule true after the raise.
  // Lowering needs no such test, since taking a bit away cannot break it.
  if (arg2 == PR_CAP_AMBIENT_RAISE &&
      (!cap_raised(old->cap_permitted, cap) || !cap_raised(old->cap_inheritable, cap) ||
       issecure_mask(old->securebits, SECURE_NO_CAP_AMBIENT_RAISE)))
    return -EPERM;
  return change_creds([arg2, cap](cred *c) {
    if (arg2 == PR_CAP_AMBIENT_RAISE)
      cap_raise(c->cap_ambient, cap);
    else
      cap_lower(c->cap_ambient, cap);
  });
}

}  // namespace

int init_mmap_min_addr() {
  mmap_min_addr = dac_mmap_min_addr;
  return 0;
}
pure_initcall(init_mmap_min_addr);

// Changing the lowest mappable address needs CAP_SYS_RAWIO; the copy the
// memory code compares against follows every access.
int mmap_min_addr_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Reads need no capability. A refused write returns before the table is touched, so both
  // variables keep their values.
  if (write && !capable(CAP_SYS_RAWIO))
    return -EPERM;
  int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
  mmap_min_addr = dac_mmap_min_addr;
  return ret;
}

// Suppose the credentials live at level 1 and the target is at level 3. The walk passes level 3,
// whose parent is another namespace, and at level 2 succeeds if the owner equals the caller's
// euid; failing that it reaches level 1, where cap_effective decides. The level test also stops
// the climb before it runs past the root. The last argument is ignored, so the audit options do
// not alter the answer.
int cap_capable(const cred *c, user_namespace *target_ns, int cap, int) {
  user_namespace *ns = target_ns;
  for (;;) {
    if (ns == c->user_ns)
      return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
    // A namespace not below the credentials' own grants nothing.
    if (ns->level <= c->user_ns->level)
      return -EPERM;
    // The owner of a child namespace holds every capability in it.
    if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
      return 0;
    ns = ns->parent;
  }
}

int cap_settime() { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_ptrace_access_check(task_struct *child, unsigned int mode) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = current_cred();
  const cred *child_cred = __task_cred(child);
  // File-system style access is judged by what the caller has switched on, other access by all it
  // could switch on.
  const kernel_cap &caller_caps = (mode & PTRACE_MODE_FSCREDS) ? c->cap_effective : c->cap_permitted;
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, caller_caps)) &&
      !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

// The roles are turned round here: the caller is the one to be traced, so the sets and
// CAP_SYS_PTRACE are looked up on parent, not on current.
int cap_ptrace_traceme(task_struct *parent) {
  int ret = 0;
  rcu_read_lock();
  const cred *c = __task_cred(parent);
  const cred *child_cred = current_cred();
  if (!(c->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, c->cap_permitted)) &&
      !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
    ret = -EPERM;
  rcu_read_unlock();
  return ret;
}

// All three sets come from one cred under one read lock, so they belong to the same moment.
int cap_capget(task_struct *target, kernel_cap *effective, kernel_cap *inheritable, kernel_cap *permitted) {
  rcu_read_lock();
  const cred *c = __task_cred(target);
  *effective = c->cap_effective;
  *inheritable = c->cap_inheritable;
  *permitted = c->cap_permitted;
  rcu_read_unlock();
  return 0;
}

int cap_capset(cred *new_cred, const cred *old, const kernel_cap *effective, const kernel_cap *inheritable,
               const kernel_cap *permitted) {
  const cred *c = current_cred();
  // Without CAP_SETPCAP inheritable grows only from what is held.
  if (cap_capable(c, c->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0 &&
      !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
    return -EPERM;
  // Holds even with CAP_SETPCAP. A bit already inheritable may stay after it has left the bounding
  // set.
  if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
    return -EPERM;
  // Permitted can shrink but not grow through this call.
  if (!cap_issubset(*permitted, old->cap_permitted))
    return -EPERM;
  if (!cap_issubset(*effective, *permitted))
    return -EPERM;
  // Assigned after the last refusal above, so a rejected request leaves new_cred as it was.
  new_cred->cap_effective = *effective;
  new_cred->cap_inheritable = *inheritable;
  new_cred->cap_permitted = *permitted;
  // Dropping A from inheritable while ambient is {A, B} leaves ambient {B}.
  new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient, cap_intersect(*permitted, *inheritable));
  if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
    return -EINVAL;
  return 0;
}

int cap_task_fix_setuid(cred *new_cred, const cred *old, int flags) {
  switch (flags) {
    case SETID_ID:
    case SETID_RE:
    case SETID_RES:
      if (!issecure_mask(old->securebits, SECURE_NO_SETUID_FIXUP))
        cap_emulate_setxuid(new_cred, old);
      return 0;
    case SETID_FS:
      if (!issecure_mask(old->securebits, SECURE_NO_SETUID_FIXUP)) {
        // The file-system group follows the fsuid in and out of 0.
        if (uid_eq(old->fsuid, GLOBAL_ROOT_UID) && !uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
          new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
        // Permitted was not reduced when fsuid left 0, so it can serve as the source for the way
        // back.
        if (!uid_eq(old->fsuid, GLOBAL_ROOT_UID) && uid_eq(new_cred->fsuid, GLOBAL_ROOT_UID))
          new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective, new_cred->cap_permitted);
      }
      return 0;
    default:
      return -EINVAL;
  }
}

int cap_task_setscheduler(task_struct *p) { return cap_safe_nice(p); }
// The requested value is not looked at: lowering a priority is judged like raising it.
int cap_task_setioprio(task_struct *p, int) { return cap_safe_nice(p); }
int cap_task_setnice(task_struct *p, int) { return cap_safe_nice(p); }

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5) {
  const cred *old = current_cred();
  switch (option) {
    case PR_CAPBSET_READ:
      if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP))
        return -EINVAL;
      return cap_raised(old->cap_bset, static_cast<int>(arg2));
    case PR_CAPBSET_DROP: {
      if (!ns_capable(current_user_ns(), CAP_SETPCAP))
        return -EPERM;
      if (arg2 > static_cast<unsigned long>(CAP_LAST_CAP))
        return -EINVAL;
      const int cap = static_cast<int>(arg2);
      // Only the bounding set changes; a copy of the capability in permitted or inheritable stays.
      return change_creds([cap](cred *c) { cap_lower(c->cap_bset, cap); });
    }
    case PR_GET_SECUREBITS:
      return static_cast<int>(old->securebits);
    case PR_SET_SECUREBITS:
      return prctl_set_securebits(arg2);
    case PR_GET_KEEPCAPS:
      return issecure_mask(old->securebits, SECURE_KEEP_CAPS);
    case PR_SET_KEEPCAPS:
      if (arg2 > 1)
        return -EINVAL;
      // The bit above the flag is its lock, and once set it refuses even a write of the present
      // value.
      if (issecure_mask(old->securebits, SECURE_KEEP_CAPS + 1))
        return -EPERM;
      return change_creds([arg2](cred *c) {
        if (arg2)
          c->securebits |= 1u << SECURE_KEEP_CAPS;
        else
          c->securebits &= ~(1u << SECURE_KEEP_CAPS);
      });
    case PR_CAP_AMBIENT:
      return prctl_cap_ambient(arg2, arg3, arg4, arg5);
    default:
      // Marks an option that is not handled here, as distinct from -EINVAL for a bad argument.
      return -ENOSYS;
  }
}

// The result is a truth value, 1 for allowed, unlike the 0 or -EPERM of the other checks.
int cap_vm_enough_memory(mm_struct *, long) {
  return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

int cap_mmap_addr(unsigned long addr) {
  if (addr >= dac_mmap_min_addr)
    return 0;
  // Measured against the initial namespace, so owning a child namespace does not help: the walk
  // starts at the root and its level test refuses.
  int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE);
  if (ret == 0)
    current->flags |= PF_SUPERPRIV;
  return ret;
}

int cap_mmap_file() { return 0; }

}  // namespace zavik
