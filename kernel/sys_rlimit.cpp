// Resource limits (32-bit pairs, unlimited 0x7fffffff) with their three
// calls, and resource usage of a thread, a process or its reaped children.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/fdtable.h>
#include <zavik/irqflags.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

// Keeps the resource limits of a process and reports what it has used. The three limit calls meet
// in do_prlimit, which checks a request and then reads and replaces the pair with interrupts off;
// sys_prlimit64 adds the lookup of another process, the permission check and the conversion from
// and to 64-bit pairs. Usage is gathered by getrusage, which joins the totals stored in the signal
// structure with the counters of the live threads and takes the larger of several memory peaks.
unsigned long rlimit(unsigned int resource) { return task_rlimit(current, static_cast<int>(resource)); }
unsigned long rlimit_max(unsigned int resource) { return current->signal->rlim[resource].rlim_max; }
unsigned long task_stack_limit(task_struct *tsk) { return task_rlimit(tsk, RLIMIT_STACK); }

// Reads a limit, sets it, or does both in one step; either pointer may be null. A new CPU limit
// may be adjusted in the caller's own structure.
int do_prlimit(task_struct *tsk, unsigned int resource, struct rlimit *new_rlim, struct rlimit *old_rlim) {
  if (resource >= RLIM_NLIMITS)
    return -EINVAL;
  if (new_rlim) {
    if (new_rlim->rlim_cur > new_rlim->rlim_max)
      return -EINVAL;
    // Comes before the capability test, so the capability does not lift this ceiling.
    // sysctl_nr_open is the variable behind nr_open in the fs sysctl table.
    if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > sysctl_nr_open)
      return -EPERM;
  }
  {
    irq_save_guard guard;  // the task list: the process keeps its handlers meanwhile
    // A task far enough into its exit has no sighand any more, so its limits are neither read nor
    // changed.
    if (!tsk->sighand)
      return -ESRCH;
    struct rlimit *rlim = tsk->signal->rlim + resource;
    if (new_rlim) {
      // Raising the hard limit needs the capability; lowering it is for good.
      if (new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
        return -EPERM;
      // A CPU limit of 0 would read as never set: the nearest is 1 s.
      if (resource == RLIMIT_CPU && new_rlim->rlim_cur == 0)
        new_rlim->rlim_cur = 1;
    }
    // Copied out before the store below, so the caller gets the limit that is being replaced.
    if (old_rlim)
      *old_rlim = *rlim;
    if (new_rlim)
      *rlim = *new_rlim;
  }
  // Uses the value as adjusted above: a requested 0 arrives as 1. An unlimited value has no time
  // to set up and is left out.
  if (new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
    update_rlimit_cpu(tsk, new_rlim->rlim_cur);
  return 0;
}

long sys_getrlimit(unsigned int resource, struct rlimit __user *rlim) {
  struct rlimit value;
  int ret = do_prlimit(current, resource, nullptr, &value);
  if (!ret && copy_to_user(rlim, &value, sizeof(value)))
    ret = -EFAULT;
  return ret;
}

long sys_setrlimit(unsigned int resource, struct rlimit __user *rlim) {
  struct rlimit new_rlim;
  if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
    return -EFAULT;
  return do_prlimit(current, resource, &new_rlim, nullptr);
}

namespace {

// Values that do not fit become unlimited: 5 GiB, or 0x140000000, is above 0xffffffff and turns
// into RLIM_INFINITY, while 0x10000 is kept as it is.
void rlim64_to_rlim(const rlimit64 *r64, struct rlimit *r) {
  r->rlim_cur = r64->rlim_cur >= 0xffffffffull ? RLIM_INFINITY : static_cast<u32>(r64->rlim_cur);
  r->rlim_max = r64->rlim_max >= 0xffffffffull ? RLIM_INFINITY : static_cast<u32>(r64->rlim_max);
}

// The narrow mark for unlimited must be widened, or a 64-bit caller would take 0x7fffffff for a
// real limit just under 2 GiB.
void rlim_to_rlim64(const struct rlimit *r, rlimit64 *r64) {
  r64->rlim_cur = r->rlim_cur == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_cur;
  r64->rlim_max = r->rlim_max == RLIM_INFINITY ? RLIM64_INFINITY : r->rlim_max;
}

// Another process's limits: only with all its user and group ids, or the capability.
int check_prlimit_permission(task_struct *task) {
  if (current == task)
    return 0;
  const cred *c = current_cred();
  const cred *tcred = __task_cred(task);
  // The caller's real ids are held against the target's real, effective and saved ones. A target
  // with real user id 1000 but effective id 0 therefore fails for user 1000, who then needs the
  // capability in the target's user namespace.
  if (uid_eq(c->uid, tcred->euid) && uid_eq(c->uid, tcred->suid) && uid_eq(c->uid, tcred->uid) &&
      gid_eq(c->gid, tcred->egid) && gid_eq(c->gid, tcred->sgid) && gid_eq(c->gid, tcred->gid))
    return 0;
  return ns_capable(tcred->user_ns, CAP_SYS_RESOURCE) ? 0 : -EPERM;
}

}  // namespace

long sys_prlimit64(s32 pid, unsigned int resource, const rlimit64 __user *new_rlim, rlimit64 __user *old_rlim) {
  struct rlimit new_value, old_value;
  if (new_rlim) {
    rlimit64 new64;
    if (copy_from_user(&new64, new_rlim, sizeof(new64)))
      return -EFAULT;
    rlim64_to_rlim(&new64, &new_value);
  }
  task_struct *tsk;
  {
    irq_save_guard guard;  // the task list
    // A pid of 0 stands for the caller, and the permission check lets that case through at once.
    tsk = pid ? find_task_by_vpid(pid) : current;
    if (!tsk)
      return -ESRCH;
    int ret = check_prlimit_permission(tsk);
    if (ret)
      return ret;
    // Keeps tsk valid after the guard ends, through do_prlimit and up to put_task_struct. The
    // error returns above come before it and have nothing to release.
    get_task_struct(tsk);
  }
  int ret = do_prlimit(tsk, resource, new_rlim ? &new_value : nullptr, old_rlim ? &old_value : nullptr);
  if (!ret && old_rlim) {
    rlimit64 old64;
    rlim_to_rlim64(&old_value, &old64);
    // By now a new limit is already in force, so -EFAULT here does not mean that nothing was
    // changed.
    if (copy_to_user(old_rlim, &old64, sizeof(old64)))
      ret = -EFAULT;
  }
  put_task_struct(tsk);
  return ret;
}

// ---- Resource usage ----------------------------------------------------------

namespace {

// Adds to r instead of storing, so getrusage can call it once per thread on top of totals already
// there.
void accumulate_thread_rusage(task_struct *t, rusage *r) {
  r->ru_nvcsw += static_cast<s32>(t->nvcsw);
  r->ru_nivcsw += static_cast<s32>(t->nivcsw);
  r->ru_minflt += static_cast<s32>(t->min_flt);
  r->ru_majflt += static_cast<s32>(t->maj_flt);
}

}  // namespace

void getrusage(task_struct *p, int who, rusage *r) {
  // Fields that nothing below fills in then read as zero, and sys_getrusage can copy out the whole
  // structure without exposing old stack contents.
  memset(r, 0, sizeof(*r));
  u64 utime = 0, stime = 0;
  unsigned long maxrss = 0;
  signal_struct *sig = p->signal;
  if (who == RUSAGE_THREAD) {
    task_cputime_adjusted(p, &utime, &stime);
    accumulate_thread_rusage(p, r);
    maxrss = sig->maxrss;
  } else {
    irq_save_guard guard;  // the handler lock
    if (who == RUSAGE_BOTH || who == RUSAGE_CHILDREN) {
      utime = sig->cutime;
      stime = sig->cstime;
      r->ru_nvcsw = static_cast<s32>(sig->cnvcsw);
      r->ru_nivcsw = static_cast<s32>(sig->cnivcsw);
      r->ru_minflt = static_cast<s32>(sig->cmin_flt);
      r->ru_majflt = static_cast<s32>(sig->cmaj_flt);
      r->ru_inblock = static_cast<s32>(sig->cinblock);
      r->ru_oublock = static_cast<s32>(sig->coublock);
      maxrss = sig->cmaxrss;
    }
    // RUSAGE_BOTH passes through this branch as well as the one above, which is why the sums here
    // add to what is there.
    if (who != RUSAGE_CHILDREN) {
      u64 tgutime, tgstime;
      thread_group_cputime_adjusted(p, &tgutime, &tgstime);
      utime += tgutime;
      stime += tgstime;
      r->ru_nvcsw += static_cast<s32>(sig->nvcsw);
      r->ru_nivcsw += static_cast<s32>(sig->nivcsw);
      r->ru_minflt += static_cast<s32>(sig->min_flt);
      r->ru_majflt += static_cast<s32>(sig->maj_flt);
      r->ru_inblock += static_cast<s32>(sig->inblock);
      r->ru_oublock += static_cast<s32>(sig->oublock);
      if (maxrss < sig->maxrss)
        maxrss = sig->maxrss;
      task_struct *t;
      // The stored totals stand for threads that have exited; those still alive are added one by
      // one.
      for_each_thread(p, t) accumulate_thread_rusage(t, r);
    }
  }
  r->ru_utime = ns_to_rusage_time(utime);
  r->ru_stime = ns_to_rusage_time(stime);
  if (who != RUSAGE_CHILDREN) {
    // Null for a task without an address space, which keeps the peak found so far. The reference
    // is given back by mmput.
    if (mm_struct *mm = get_task_mm(p)) {
      unsigned long rss = get_mm_rss(mm);
      // The recorded high-water mark can lag behind the present size, so both are compared.
      if (maxrss < mm->hiwater_rss)
        maxrss = mm->hiwater_rss;
      if (maxrss < rss)
        maxrss = rss;
      mmput(mm);
    }
  }
  // maxrss counts pages and the result is in KiB: with 4096-byte pages the factor is 4, and 250
  // pages read as 1000.
  r->ru_maxrss = static_cast<s32>(maxrss * (PAGE_SIZE / 1024));
}

long sys_getrusage(int who, rusage __user *ru) {
  // RUSAGE_BOTH is refused here, so it is left to callers inside the kernel.
  if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN && who != RUSAGE_THREAD)
    return -EINVAL;
  rusage r;
  getrusage(current, who, &r);
  return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

}  // namespace zavik
