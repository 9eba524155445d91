// The identity calls (user and group ids with their saved-id rules), the
// process-group and session calls, and times. Every identity change edits a
// prepared copy of the credentials and either commits it whole or drops it.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/sys.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

// Once prepare_creds has succeeded, each id-setting call must end in exactly one commit or one
// abort of that copy. The numbers passed in are mapped through the caller's user namespace, and
// permission is judged against the old credentials, not the half-edited copy. Uid changes end in
// cap_task_fix_setuid, and a changed real uid also goes through set_user; gid changes do neither.
// The process-group and session calls relink pids with interrupts masked from the checks to the
// move, while reading those ids takes only an RCU read section.
constexpr u32 UNCHANGED = 0xffffffff;  // "leave it" in the set calls

// ns_capable tests the running task; c only supplies the namespace in which the capability must
// hold.
bool setuid_capable(const cred *c) { return ns_capable(c->user_ns, CAP_SETUID); }
bool setgid_capable(const cred *c) { return ns_capable(c->user_ns, CAP_SETGID); }

// The new real uid's accounting record; the process limit only marks the
// task for exec to check.
int set_user(cred *new_cred) {
  // The new record is obtained before the old one is let go, so on -EAGAIN new_cred still has the
  // user it came with and the caller can abort it normally.
  user_struct *new_user = alloc_uid(new_cred->uid);
  if (!new_user)
    return -EAGAIN;
  // Reaching the limit is enough: with a limit of 100, a user with 100 processes sets the flag and
  // one with 99 clears it. root_user is exempt.
  if (static_cast<u32>(atomic_read(&new_user->processes)) >= task_rlimit(current, RLIMIT_NPROC) &&
      new_user != &root_user)
    current->flags |= PF_NPROC_EXCEEDED;
  else
    current->flags &= ~PF_NPROC_EXCEEDED;
  free_uid(new_cred->user);
  new_cred->user = new_user;
  return 0;
}

// Commits new_cred after the capability rules adjusted it for a uid change
// of kind, or drops it with their error.
long fix_and_commit(cred *new_cred, const cred *old, int kind) {
  // Takes both sets of ids, so every id in new_cred must be final before this call.
  int retval = cap_task_fix_setuid(new_cred, old, kind);
  if (retval < 0) {
    abort_creds(new_cred);
    return retval;
  }
  return commit_creds(new_cred);
}

// Lets a refusal be a single return statement; new_cred must not be touched afterwards.
long abort_with(cred *new_cred, long retval) {
  abort_creds(new_cred);
  return retval;
}

// copy_to_user returns the number of bytes it could not copy, so a partial copy also becomes
// -EFAULT.
int put_id(u32 __user *to, u32 id) { return copy_to_user(to, &id, sizeof(id)) ? -EFAULT : 0; }

}  // namespace

// ---- Reading identities --------------------------------------------------

long sys_getuid() { return from_kuid_munged(current_user_ns(), current_uid()); }
// The munged conversion gives the overflow id when the caller's namespace has no mapping, so there
// is no error to return.
long sys_geteuid() { return from_kuid_munged(current_user_ns(), current_euid()); }
long sys_getgid() { return from_kgid_munged(current_user_ns(), current_gid()); }
long sys_getegid() { return from_kgid_munged(current_user_ns(), current_egid()); }

long sys_getresuid(u32 __user *ruidp, u32 __user *euidp, u32 __user *suidp) {
  const cred *c = current_cred();
  user_namespace *ns = c->user_ns;
  int retval = put_id(ruidp, from_kuid_munged(ns, c->uid));
  // The first fault ends the sequence; ids already written to user memory stay there.
  if (!retval)
    retval = put_id(euidp, from_kuid_munged(ns, c->euid));
  if (!retval)
    retval = put_id(suidp, from_kuid_munged(ns, c->suid));
  return retval;
}

long sys_getresgid(u32 __user *rgidp, u32 __user *egidp, u32 __user *sgidp) {
  const cred *c = current_cred();
  user_namespace *ns = c->user_ns;
  int retval = put_id(rgidp, from_kgid_munged(ns, c->gid));
  if (!retval)
    retval = put_id(egidp, from_kgid_munged(ns, c->egid));
  if (!retval)
    retval = put_id(sgidp, from_kgid_munged(ns, c->sgid));
  return retval;
}

// ---- User ids --------------------------------------------------------------

long sys_setuid(u32 uid) {
  user_namespace *ns = current_user_ns();
  kuid_t kuid = make_kuid(ns, uid);
  if (!uid_valid(kuid))
    return -EINVAL;
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  // A capable caller changes all the ids, leaving no saved id to return to. Others change only the
  // effective and filesystem ids: with real 1000 and saved 2000, setuid(2000) makes the effective
  // id 2000 and keeps real 1000, while setuid(3000) gets -EPERM.
  if (setuid_capable(old)) {
    n->suid = n->uid = kuid;
    // Processes are accounted to the real uid, so the record is swapped only when that id changes.
    if (!uid_eq(kuid, old->uid)) {
      int retval = set_user(n);
      if (retval < 0)
        return abort_with(n, retval);
    }
  } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
    return abort_with(n, -EPERM);
  }
  n->fsuid = n->euid = kuid;
  return fix_and_commit(n, old, SETID_ID);
}

long sys_setreuid(u32 ruid, u32 euid) {
  user_namespace *ns = current_user_ns();
  kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid);
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  if (ruid != UNCHANGED) {
    n->uid = kruid;
    // The real id may become the old real or effective id, but the saved id does not qualify here.
    // Writing n->uid before the test does no harm, because a refusal drops the whole copy.
    if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !setuid_capable(old))
      return abort_with(n, -EPERM);
  }
  if (euid != UNCHANGED) {
    n->euid = keuid;
    // The effective id may also come from the saved id. Comparing with old rather than n is what
    // lets one call swap the real and effective ids.
    if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
        !setuid_capable(old))
      return abort_with(n, -EPERM);
  }
  if (!uid_eq(n->uid, old->uid)) {
    int retval = set_user(n);
    if (retval < 0)
      return abort_with(n, retval);
  }
  // Swapping real 1000 and effective 2000 with (2000, 1000) names a real id, so the saved id
  // becomes 1000. With real 1000, effective and saved 2000, (UNCHANGED, 1000) leaves saved at
  // 2000, and the caller can switch back later.
  if (ruid != UNCHANGED || (euid != UNCHANGED && !uid_eq(keuid, old->uid)))
    n->suid = n->euid;
  // Runs even when euid is UNCHANGED, so a filesystem id set apart earlier is pulled back to the
  // effective id.
  n->fsuid = n->euid;
  return fix_and_commit(n, old, SETID_RE);
}

long sys_setresuid(u32 ruid, u32 euid, u32 suid) {
  user_namespace *ns = current_user_ns();
  kuid_t kruid = make_kuid(ns, ruid), keuid = make_kuid(ns, euid), ksuid = make_kuid(ns, suid);
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  if (!setuid_capable(old)) {
    // Each given id must be one the caller already has.
    const u32 ids[] = {ruid, euid, suid};
    for (u32 id : ids) {
      if (id != UNCHANGED && !uid_eq(id, old->uid) && !uid_eq(id, old->euid) && !uid_eq(id, old->suid))
        return abort_with(n, -EPERM);
    }
  }
  if (ruid != UNCHANGED) {
    n->uid = kruid;
    if (!uid_eq(kruid, old->uid)) {
      int retval = set_user(n);
      if (retval < 0)
        return abort_with(n, retval);
    }
  }
  if (euid != UNCHANGED)
    n->euid = keuid;
  // The saved id changes only when given; unlike in sys_setreuid, it is not derived from the
  // others.
  if (suid != UNCHANGED)
    n->suid = ksuid;
  n->fsuid = n->euid;
  return fix_and_commit(n, old, SETID_RES);
}

// Returns the previous filesystem uid on success and failure alike, so the result alone does not
// tell whether the change took place.
long sys_setfsuid(u32 uid) {
  const cred *old = current_cred();
  u32 old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
  kuid_t kuid = make_kuid(old->user_ns, uid);
  if (!uid_valid(kuid))
    return old_fsuid;
  cred *n = prepare_creds();
  if (!n)
    return old_fsuid;
  // The final test sends a request for the id already in force to the abort below, as there is
  // nothing to commit.
  if ((uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
       uid_eq(kuid, old->fsuid) || setuid_capable(old)) &&
      !uid_eq(kuid, old->fsuid)) {
    n->fsuid = kuid;
    if (cap_task_fix_setuid(n, old, SETID_FS) == 0) {
      commit_creds(n);
      return old_fsuid;
    }
  }
  abort_creds(n);
  return old_fsuid;
}

// ---- Group ids -------------------------------------------------------------

long sys_setgid(u32 gid) {
  user_namespace *ns = current_user_ns();
  kgid_t kgid = make_kgid(ns, gid);
  if (!gid_valid(kgid))
    return -EINVAL;
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  // Same split as sys_setuid: only a capable caller replaces the real and saved ids, while the
  // effective and filesystem ids change for whoever passes.
  if (setgid_capable(old))
    n->gid = n->sgid = kgid;
  else if (!gid_eq(kgid, old->gid) && !gid_eq(kgid, old->sgid))
    return abort_with(n, -EPERM);
  n->egid = n->fsgid = kgid;
  return commit_creds(n);
}

long sys_setregid(u32 rgid, u32 egid) {
  user_namespace *ns = current_user_ns();
  kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid);
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  if (rgid != UNCHANGED) {
    n->gid = krgid;
    if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !setgid_capable(old))
      return abort_with(n, -EPERM);
  }
  if (egid != UNCHANGED) {
    n->egid = kegid;
    if (!gid_eq(old->gid, kegid) && !gid_eq(old->egid, kegid) && !gid_eq(old->sgid, kegid) &&
        !setgid_capable(old))
      return abort_with(n, -EPERM);
  }
  // Same saved-id rule as sys_setreuid: setting just the effective id to the old real id keeps the
  // saved id, so the switch can be undone.
  if (rgid != UNCHANGED || (egid != UNCHANGED && !gid_eq(kegid, old->gid)))
    n->sgid = n->egid;
  n->fsgid = n->egid;
  return commit_creds(n);
}

long sys_setresgid(u32 rgid, u32 egid, u32 sgid) {
  user_namespace *ns = current_user_ns();
  kgid_t krgid = make_kgid(ns, rgid), kegid = make_kgid(ns, egid), ksgid = make_kgid(ns, sgid);
  cred *n = prepare_creds();
  if (!n)
    return -ENOMEM;
  const cred *old = current_cred();
  if (!setgid_capable(old)) {
    const u32 ids[] = {rgid, egid, sgid};
    for (u32 id : ids) {
      if (id != UNCHANGED && !gid_eq(id, old->gid) && !gid_eq(id, old->egid) && !gid_eq(id, old->sgid))
        return abort_with(n, -EPERM);
    }
  }
  if (rgid != UNCHANGED)
    n->gid = krgid;
  if (egid != UNCHANGED)
    n->egid = kegid;
  if (sgid != UNCHANGED)
    n->sgid = ksgid;
  n->fsgid = n->egid;
  return commit_creds(n);
}

long sys_setfsgid(u32 gid) {
  const cred *old = current_cred();
  u32 old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
  kgid_t kgid = make_kgid(old->user_ns, gid);
  if (!gid_valid(kgid))
    return old_fsgid;
  cred *n = prepare_creds();
  if (!n)
    return old_fsgid;
  // The capability is consulted only when the id matches none of the caller's four.
  if ((gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
       gid_eq(kgid, old->fsgid) || setgid_capable(old)) &&
      !gid_eq(kgid, old->fsgid)) {
    n->fsgid = kgid;
    commit_creds(n);
    return old_fsgid;
  }
  abort_creds(n);
  return old_fsgid;
}

// ---- times ---------------------------------------------------------------

long sys_times(tms __user *tbuf) {
  // A null buffer is accepted: the caller then gets only the tick count.
  if (tbuf) {
    u64 tgutime, tgstime;
    thread_group_cputime_adjusted(current, &tgutime, &tgstime);
    u64 cutime = current->signal->cutime, cstime = current->signal->cstime;
    tms t = {
        .tms_utime = static_cast<s32>(nsec_to_clock_t(tgutime)),
        .tms_stime = static_cast<s32>(nsec_to_clock_t(tgstime)),
        .tms_cutime = static_cast<s32>(nsec_to_clock_t(cutime)),
        .tms_cstime = static_cast<s32>(nsec_to_clock_t(cstime)),
    };
    if (copy_to_user(tbuf, &t, sizeof(t)))
      return -EFAULT;
  }
  // Cut to 32 bits and sign-extended, so the count wraps: 0x80000000 ticks come back as
  // -2147483648. Elapsed time is the difference between two calls.
  return static_cast<long>(static_cast<s32>(jiffies_64_to_clock_t(get_jiffies_64())));
}

// ---- Process groups and sessions ------------------------------------------

long sys_setpgid(s32 pid, s32 pgid) {
  task_struct *group_leader = current->group_leader;
  // The order of the two defaults matters, since pgid takes the pid already resolved: setpgid(0,
  // 0) on process 42 becomes (42, 42), a group of its own.
  if (!pid)
    pid = task_pid_vnr(group_leader);
  if (!pgid)
    pgid = pid;
  if (pgid < 0)
    return -EINVAL;
  irq_save_guard guard;  // the task list, from the lookup to the move
  task_struct *p = find_task_by_vpid(pid);
  if (!p)
    return -ESRCH;
  if (!thread_group_leader(p))
    return -EINVAL;
  // The target must be the caller's own process or its child. A child must also share the caller's
  // session and not have called exec yet, which PF_FORKNOEXEC shows; an unrelated process is
  // reported as -ESRCH, as if absent.
  if (same_thread_group(p->real_parent, group_leader)) {
    if (task_session(p) != task_session(group_leader))
      return -EPERM;
    if (!(p->flags & PF_FORKNOEXEC))
      return -EACCES;
  } else if (p != group_leader) {
    return -ESRCH;
  }
  if (p->signal->leader)
    return -EPERM;
  ::zavik::pid *pgrp = task_pid(p);
  // With pgid equal to pid the process leads a group under its own id. Any other group must
  // already have a member, and that member must be in the caller's session.
  if (pgid != pid) {
    pgrp = find_vpid(pgid);
    task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
    if (!g || task_session(g) != task_session(group_leader))
      return -EPERM;
  }
  if (task_pgrp(p) != pgrp)
    change_pid(p, PIDTYPE_PGID, pgrp);
  return 0;
}

namespace {

// The group (PIDTYPE_PGID) or session id of pid's process, 0 meaning the caller.
long get_special_id(s32 pid, pid_type type) {
  // Held until pid_vnr has read the number, because no reference is taken on the task or its pid.
  rcu_read_lock();
  task_struct *p = current;
  if (pid) {
    p = find_task_by_vpid(pid);
    if (!p) {
      rcu_read_unlock();
      return -ESRCH;
    }
  }
  ::zavik::pid *id = type == PIDTYPE_PGID ? task_pgrp(p) : task_session(p);
  // A task that no longer has the link yields -ESRCH.
  long retval = id ? pid_vnr(id) : -ESRCH;
  rcu_read_unlock();
  return retval;
}

}  // namespace

long sys_getpgid(s32 pid) { return get_special_id(pid, PIDTYPE_PGID); }
long sys_getpgrp() { return sys_getpgid(0); }
long sys_getsid(s32 pid) { return get_special_id(pid, PIDTYPE_SID); }

long sys_setsid() {
  // The whole process changes session, whichever of its threads makes the call.
  task_struct *group_leader = current->group_leader;
  ::zavik::pid *sid = task_pid(group_leader);
  s32 session = pid_vnr(sid);
  {
    irq_save_guard guard;  // the task list
    // Neither a session leader already nor the leader of a group: a group
    // of that id would end up split across two sessions.
    if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID))
      return -EPERM;
    // Nothing below can fail, so the mark is set only once the move is certain.
    group_leader->signal->leader = 1;
    if (task_session(group_leader) != sid)
      change_pid(group_leader, PIDTYPE_SID, sid);
    if (task_pgrp(group_leader) != sid)
      change_pid(group_leader, PIDTYPE_PGID, sid);
  }
  // Reached only on success: a refused call keeps its controlling terminal.
  proc_clear_tty(group_leader);
  return session;
}

}  // namespace zavik
