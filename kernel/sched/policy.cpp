// Scheduling parameters: policy, priority, nice and deadline changes from
// the kernel (kernel threads, priority inheritance, SysRq) and through the
// scheduling system calls. Every change takes the task off its queue (and
// hands a running task back to its class), changes its fields and class,
// puts it back, and lets the classes react.
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/jiffies.h>
#include <zavik/pid.h>
#include <zavik/preempt.h>
#include <zavik/rtmutex.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/time.h>
#include <zavik/uaccess.h>

#include "sched.h"

namespace zavik {

namespace {

// Turns requests to change how a task is scheduled into one common sequence, and answers queries
// about the current settings. The setters meet in __sched_setscheduler, which settles the policy,
// runs sched_check_change without altering the task, and then lets sched_apply_change do the
// update with interrupts off. rt_mutex_setprio follows the same take-off, modify, put-back order
// for priority inheritance, but alters the effective priority and class and leaves the task's own
// policy and parameters alone. System calls that take a pid look the task up under RCU, and those
// that may change it hold a reference once the RCU section ends.
constexpr int SETPARAM_POLICY = -1;

// A number that still carries the SCHED_RESET_ON_FORK bit fails this test, so _sched_setscheduler
// has to strip the bit first.
bool valid_policy(int policy) {
  return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR || policy == SCHED_BATCH ||
         policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

// The caller's effective user is the target's effective or real user.
bool check_same_owner(task_struct *p) {
  kuid_t euid = current_euid();
  const cred *pcred = __task_cred(p);
  return uid_eq(euid, pcred->euid) || uid_eq(euid, pcred->uid);
}

// Stores the task's own parameters, without regard to any boost. A real-time policy leaves
// static_prio alone, so the nice value is still there when the task returns to a fair policy.
void __setscheduler_params(task_struct *p, const sched_attr *attr) {
  int policy = static_cast<int>(attr->sched_policy);
  if (policy == SETPARAM_POLICY)
    policy = static_cast<int>(p->policy);
  p->policy = static_cast<unsigned>(policy);
  if (dl_policy(p->policy))
    __setparam_dl(p, attr);
  else if (fair_policy(p->policy))
    p->static_prio = NICE_TO_PRIO(attr->sched_nice);
  p->rt_priority = attr->sched_priority;
  // normal_prio reads the policy, rt_priority and static_prio, so it must come after all three are
  // stored.
  p->normal_prio = normal_prio(p);
  set_load_weight(p);
}

// Derives the effective priority and from it the class. The class follows prio and not policy: a
// SCHED_NORMAL task that keeps a real-time boost lands in rt_sched_class. The task must be off its
// queue here, since the queues are indexed by the old values.
void __setscheduler(task_struct *p, const sched_attr *attr, bool keep_boost) {
  __setscheduler_params(p, attr);
  p->prio = normal_prio(p);
  if (keep_boost)
    p->prio = rt_effective_prio(p, p->prio);
  if (dl_prio(p->prio))
    p->sched_class = &dl_sched_class;
  else if (rt_prio(p->prio))
    p->sched_class = &rt_sched_class;
  else
    p->sched_class = &fair_sched_class;
}

// Runs once the task is back on its queue, so that the hooks can decide on rescheduling from the
// final state. Either the class hooks run or prio_changed does, not both.
void check_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio) {
  if (prev_class != p->sched_class) {
    if (prev_class->switched_from)
      prev_class->switched_from(rq, p);
    // A class may leave a hook null, as rt_sched_class does with switched_from, hence the tests.
    if (p->sched_class->switched_to)
      p->sched_class->switched_to(rq, p);
  } else if (oldprio != p->prio || dl_prio(p->prio)) {
    // Deadline tasks get here even with an equal prio, because they all share one prio value and
    // the deadline itself may have changed.
    if (p->sched_class->prio_changed)
      p->sched_class->prio_changed(rq, p, oldprio);
  }
}

// The checks of a change, unlocked: 0, or the error to return.
int sched_check_change(task_struct *p, const sched_attr *attr, int policy, int reset_on_fork, bool user) {
  if (attr->sched_flags & ~(SCHED_FLAG_RESET_ON_FORK | SCHED_FLAG_RECLAIM))
    return -EINVAL;
  // The field is unsigned here, so a priority of -1 from a sched_param arrives as 4294967295 and
  // is refused by this single comparison.
  if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
    return -EINVAL;
  unsigned upolicy = static_cast<unsigned>(policy);
  if (dl_policy(upolicy) && !__checkparam_dl(attr))
    return -EINVAL;
  // Real-time policies need a non-zero priority and the others need zero: SCHED_FIFO with 0 and
  // SCHED_NORMAL with 5 both fail.
  if (rt_policy(upolicy) != (attr->sched_priority != 0))
    return -EINVAL;
  // Callers inside the kernel stop here: their parameters are validated, but no permission is
  // asked for.
  if (!user)
    return 0;
  if (!capable(CAP_SYS_NICE)) {
    // Raising the nice value is free; lowering it needs room in the limit that can_nice tests.
    if (fair_policy(upolicy) && attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
      return -EPERM;
    if (rt_policy(upolicy)) {
      unsigned long rlim_rtprio = task_rlimit(p, RLIMIT_RTPRIO);
      // With a zero limit a task cannot enter a real-time policy, nor switch between SCHED_FIFO
      // and SCHED_RR, even at an unchanged priority.
      if (upolicy != p->policy && !rlim_rtprio)
        return -EPERM;
      // Only an increase is measured against the limit. With a limit of 20, going from 10 to 15
      // passes and from 10 to 25 fails, while going from 30 down to 25 passes although it is still
      // above the limit.
      if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
        return -EPERM;
    }
    if (dl_policy(upolicy))
      return -EPERM;
    // Leaving SCHED_IDLE counts as a gain in priority, so it needs the same permission as reaching
    // the task's present nice value.
    if (idle_policy(p->policy) && !idle_policy(upolicy) && !can_nice(p, task_nice(p)))
      return -EPERM;
    if (!check_same_owner(p))
      return -EPERM;
    // Without the capability the flag can be set but not cleared; otherwise a task could drop it
    // and let its children inherit the policy.
    if (p->sched_reset_on_fork && !reset_on_fork)
      return -EPERM;
  }
  return cap_task_setscheduler(p);
}

// The change itself, with the run queue locked.
int sched_apply_change(task_struct *p, const sched_attr *attr, int policy, int reset_on_fork, bool pi) {
  irq_save_guard guard;
  rq *rq = this_rq();
  // The clock is brought up to date once here, which is why the queue flags below carry
  // DEQUEUE_NOCLOCK.
  update_rq_clock(rq);
  unsigned upolicy = static_cast<unsigned>(policy);

  // Nothing to change: only the reset-on-fork flag is stored.
  if (upolicy == p->policy) {
    bool same = true;
    if (fair_policy(upolicy) && attr->sched_nice != task_nice(p))
      same = false;
    if (rt_policy(upolicy) && attr->sched_priority != p->rt_priority)
      same = false;
    if (dl_policy(upolicy) && dl_param_changed(p, attr))
      same = false;
    // Setting SCHED_FIFO 10 on a task that already has it ends here. The task is not taken off its
    // list, so it keeps its place among its equals.
    if (same) {
      p->sched_reset_on_fork = reset_on_fork;
      return 0;
    }
  }
  // Deadline bandwidth is admitted before any field is written, so a refusal leaves the task as it
  // was. A task that is leaving the deadline class passes through too, as its old share has to be
  // accounted for.
  if ((dl_policy(upolicy) || dl_prio(p->prio)) && sched_dl_overflow(p, policy, attr))
    return -EBUSY;

  p->sched_reset_on_fork = reset_on_fork;
  int oldprio = p->prio;
  // Internal priorities run the other way round: with MAX_RT_PRIO at 100, a sched_priority of 50
  // becomes 49 and 99 becomes 0, and the lower number wins.
  int newprio = dl_policy(upolicy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - static_cast<int>(attr->sched_priority);
  // The same flag word goes to the dequeue and the enqueue, so both sides agree on whether the
  // entity leaves its list.
  int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
  if (pi) {
    // A boosted task whose effective priority stays keeps its place.
    newprio = rt_effective_prio(p, newprio);
    if (newprio == oldprio)
      queue_flags &= ~DEQUEUE_MOVE;
  }
  // Both states are sampled before anything moves. The put-back steps must mirror the take-off
  // steps exactly, and the dequeue changes what these tests would return.
  bool queued = task_on_rq_queued(p);
  bool running = task_running(rq, p);
  if (queued)
    dequeue_task(rq, p, queue_flags);
  if (running)
    p->sched_class->put_prev_task(rq, p);
  // Remembered because __setscheduler overwrites the class: put_prev_task above goes to the old
  // class, set_curr_task below to the new one.
  const sched_class *prev_class = p->sched_class;
  sched_attr a = *attr;
  a.sched_policy = upolicy;
  __setscheduler(p, &a, pi);
  if (queued) {
    // A larger number is a lower priority. A task going from 49 to 59 is put at the head of its
    // new list, so that lowering its own priority does not also send it behind its new equals.
    if (oldprio < p->prio)
      queue_flags |= ENQUEUE_HEAD;
    enqueue_task(rq, p, queue_flags);
  }
  if (running)
    p->sched_class->set_curr_task(rq);
  check_class_changed(rq, p, prev_class, oldprio);
  return 0;
}

int __sched_setscheduler(task_struct *p, const sched_attr *attr, bool user, bool pi) {
  // With pi set, the priority inheritance chain may be walked afterwards, which must not happen in
  // an interrupt. Callers that can run there pass false.
  BUG_ON(pi && in_interrupt());
  int policy = static_cast<int>(attr->sched_policy);
  int reset_on_fork;
  if (policy < 0) {
    // Keep the policy: nothing sleeps between the checks and the change
    // on this processor, so the policy read here is the one changed.
    reset_on_fork = p->sched_reset_on_fork;
    policy = static_cast<int>(p->policy);
  } else {
    reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
    if (!valid_policy(policy))
      return -EINVAL;
  }
  int ret = sched_check_change(p, attr, policy, reset_on_fork, user);
  if (ret)
    return ret;
  ret = sched_apply_change(p, attr, policy, reset_on_fork, pi);
  // Done after the change and outside its interrupt-off section: the new priority may alter the
  // task's standing among the waiters of a lock it is blocked on.
  if (!ret && pi)
    rt_mutex_adjust_pi(p);
  return ret;
}

// Adapts the older policy-plus-priority interface to sched_attr. It passes pi as true, so none of
// its callers may run in an interrupt.
int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check) {
  sched_attr attr = {};
  attr.sched_policy = static_cast<u32>(policy);
  attr.sched_priority = static_cast<u32>(param->sched_priority);
  // Carries the present nice value along, so that a change to a fair policy through this interface
  // does not reset it.
  attr.sched_nice = PRIO_TO_NICE(p->static_prio);
  // SETPARAM_POLICY is -1 and has every bit set, so it must be excluded before the flag bit is
  // tested.
  if (policy != SETPARAM_POLICY && (policy & SCHED_RESET_ON_FORK)) {
    attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    policy &= ~SCHED_RESET_ON_FORK;
    attr.sched_policy = static_cast<u32>(policy);
  }
  return __sched_setscheduler(p, &attr, check, true);
}

task_struct *find_process_by_pid(int pid) { return pid ? find_task_by_vpid(pid) : current; }

long do_sched_setscheduler(int pid, int policy, const sched_param __user *param) {
  if (!param || pid < 0)
    return -EINVAL;
  sched_param lparam;
  if (copy_from_user(&lparam, param, sizeof(lparam)))
    return -EFAULT;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  // The reference is taken inside the RCU section, while the task is sure to exist, and keeps the
  // structure valid for the change, which runs outside that section.
  get_task_struct(p);
  rcu_read_unlock();
  long ret = _sched_setscheduler(p, policy, &lparam, true);
  put_task_struct(p);
  return ret;
}

// Copies a sched_attr of any size the caller knows: a larger record must be
// zero beyond what this kernel knows; a smaller one is refused.
int sched_copy_attr(sched_attr __user *uattr, sched_attr *attr) {
  *attr = {};
  if (!access_ok(uattr, SCHED_ATTR_SIZE_VER0))
    return -EFAULT;
  u32 size;
  if (copy_from_user(&size, &uattr->size, sizeof(size)))
    return -EFAULT;
  // The bound also limits the byte-by-byte scan below.
  if (size > 4096)
    goto err_size;
  // A size of zero stands for the first published layout.
  if (!size)
    size = SCHED_ATTR_SIZE_VER0;
  if (size < SCHED_ATTR_SIZE_VER0)
    goto err_size;
  if (size > sizeof(*attr)) {
    const unsigned char __user *addr = reinterpret_cast<const unsigned char __user *>(uattr) + sizeof(*attr);
    const unsigned char __user *end = reinterpret_cast<const unsigned char __user *>(uattr) + size;
    for (; addr < end; addr++) {
      unsigned char val;
      if (copy_from_user(&val, addr, 1))
        return -EFAULT;
      if (val)
        goto err_size;
    }
  }
  if (copy_from_user(attr, uattr, SCHED_ATTR_SIZE_VER0))
    return -EFAULT;
  // The copy above also brought in the caller's size field, so the checked value is put back. A
  // caller that passed 0 ends up with SCHED_ATTR_SIZE_VER0.
  attr->size = size;
  // An out-of-range nice value is pulled to the nearest limit rather than refused.
  attr->sched_nice = clamp(attr->sched_nice, MIN_NICE, MAX_NICE);
  return 0;
// Both too large and too small sizes end here. The accepted size is written back to the caller's
// record, so that it can try again with that.
err_size : {
  u32 known = SCHED_ATTR_SIZE_VER0;
  if (copy_to_user(&uattr->size, &known, sizeof(known)))
    return -EFAULT;
  return -E2BIG;
}
}

}  // namespace

// The priority from the task's own policy, ignoring any boost. Deadline tasks get a value below
// all real-time ones, and fair tasks use static_prio.
int normal_prio(const task_struct *p) {
  if (task_has_dl_policy(p))
    return MAX_DL_PRIO - 1;
  if (task_has_rt_policy(p))
    return MAX_RT_PRIO - 1 - static_cast<int>(p->rt_priority);
  return p->static_prio;
}

int sched_setscheduler(task_struct *p, int policy, const sched_param *param) {
  return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param) {
  return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(task_struct *p, const sched_attr *attr) { return __sched_setscheduler(p, attr, true, true); }

void rt_mutex_setprio(task_struct *p, task_struct *pi_task) {
  // The smaller number is the higher priority, so a donor can only raise the task. With a
  // normal_prio of 120, a donor at 49 gives 49; without a donor the task falls back to 120.
  int prio = pi_task ? min(p->normal_prio, pi_task->prio) : p->normal_prio;
  // Deadline priorities are excluded from both shortcuts, since an equal prio can hide a different
  // deadline.
  if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
    return;
  irq_save_guard guard;
  rq *rq = this_rq();
  update_rq_clock(rq);
  // Recorded even when the priority turns out to be unchanged, because the top waiter may be a
  // different task of equal priority.
  p->pi_top_task = pi_task;
  if (prio == p->prio && !dl_prio(prio))
    return;
  // The idle task is never boosted.
  if (unlikely(p == rq->idle)) {
    WARN_ON(p != rq->curr);
    WARN_ON(p->pi_blocked_on);
    return;
  }
  int queue_flag = DEQUEUE_SAVE | DEQUEUE_NOCLOCK;
  int oldprio = p->prio;
  if (oldprio == prio)
    queue_flag &= ~DEQUEUE_MOVE;
  else
    queue_flag |= DEQUEUE_MOVE;
  const sched_class *prev_class = p->sched_class;
  bool queued = task_on_rq_queued(p);
  bool running = task_running(rq, p);
  if (queued)
    dequeue_task(rq, p, queue_flag);
  if (running)
    p->sched_class->put_prev_task(rq, p);
  if (dl_prio(prio)) {
    // The task counts as boosted if it has no deadline priority of its own, or if the donor's
    // deadline is earlier. The signed difference keeps the comparison right when the 64-bit clock
    // wraps.
    if (!dl_prio(p->normal_prio) || (pi_task && static_cast<s64>(pi_task->dl.deadline - p->dl.deadline) < 0)) {
      p->dl.dl_boosted = 1;
      queue_flag |= ENQUEUE_REPLENISH;
    } else {
      p->dl.dl_boosted = 0;
    }
    p->sched_class = &dl_sched_class;
  } else if (rt_prio(prio)) {
    if (dl_prio(oldprio))
      p->dl.dl_boosted = 0;
    // A task that loses its boost goes to the head of its list, so it is not penalised for having
    // held the lock.
    if (oldprio < prio)
      queue_flag |= ENQUEUE_HEAD;
    p->sched_class = &rt_sched_class;
  } else {
    if (dl_prio(oldprio))
      p->dl.dl_boosted = 0;
    // Leaving the real-time range clears the tick count that the RLIMIT_RTTIME watchdog keeps.
    if (rt_prio(oldprio))
      p->rt.timeout = 0;
    p->sched_class = &fair_sched_class;
  }
  p->prio = prio;
  if (queued)
    enqueue_task(rq, p, queue_flag);
  if (running)
    p->sched_class->set_curr_task(rq);
  check_class_changed(rq, p, prev_class, oldprio);
}

void normalize_rt_tasks() {
  sched_attr attr = {};
  attr.sched_policy = SCHED_NORMAL;
  irq_save_guard guard;  // the task list
  for (list_head *l = init_task.tasks.next; l != &init_task.tasks; l = l->next) {
    task_struct *g = list_entry(l, task_struct, tasks), *p;
    for_each_thread(g, p) {
      if (p->flags & PF_KTHREAD)
        continue;
      p->se.exec_start = 0;
      // Looks at the effective priority, so a fair task that is boosted at this moment takes the
      // full reset below.
      if (!dl_prio(p->prio) && !rt_task(p)) {
        // Fair tasks are only made nice 0 again.
        if (task_nice(p) < 0)
          set_user_nice(p, 0);
        continue;
      }
      // Passing false twice skips the permission checks and drops any inherited boost; it also
      // permits a call from interrupt context.
      __sched_setscheduler(p, &attr, false, false);
    }
  }
}

// ---- System calls ------------------------------------------------------------

long sys_nice(int increment) {
  // Clamping first keeps the addition below from overflowing, and 40 steps already span the whole
  // nice range. From nice 10, an increment of 1000 becomes 40, the sum 50, and the result
  // MAX_NICE.
  increment = clamp(increment, -40, 40);
  int nice = clamp(task_nice(current) + increment, MIN_NICE, MAX_NICE);
  if (increment < 0 && !can_nice(current, nice))
    return -EPERM;
  int retval = cap_task_setnice(current, nice);
  if (retval)
    return retval;
  set_user_nice(current, nice);
  return 0;
}

long sys_sched_setscheduler(int pid, int policy, const sched_param __user *param) {
  // Keeps a caller from passing -1, which do_sched_setscheduler would take as a request to keep
  // the policy.
  if (policy < 0)
    return -EINVAL;
  return do_sched_setscheduler(pid, policy, param);
}

long sys_sched_setparam(int pid, const sched_param __user *param) {
  return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

long sys_sched_setattr(int pid, sched_attr __user *uattr, unsigned int flags) {
  if (!uattr || pid < 0 || flags)
    return -EINVAL;
  sched_attr attr;
  int retval = sched_copy_attr(uattr, &attr);
  if (retval)
    return retval;
  // A negative policy would mean "keep the current one" further down, which this call does not
  // offer.
  if (static_cast<int>(attr.sched_policy) < 0)
    return -EINVAL;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  get_task_struct(p);
  rcu_read_unlock();
  retval = sched_setattr(p, &attr);
  put_task_struct(p);
  return retval;
}

long sys_sched_getscheduler(int pid) {
  if (pid < 0)
    return -EINVAL;
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  long retval = -ESRCH;
  // The flag is merged into the result in the same form in which sys_sched_setscheduler accepts
  // it.
  if (p)
    retval = static_cast<long>(p->policy) | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
  rcu_read_unlock();
  return retval;
}

long sys_sched_getparam(int pid, sched_param __user *param) {
  if (!param || pid < 0)
    return -EINVAL;
  sched_param lp = {0};
  {
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
      rcu_read_unlock();
      return -ESRCH;
    }
    // For other policies the priority stays 0, which is not an error.
    if (task_has_rt_policy(p))
      lp.sched_priority = static_cast<int>(p->rt_priority);
    rcu_read_unlock();
  }
  return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_getattr(int pid, sched_attr __user *uattr, unsigned int size, unsigned int flags) {
  if (!uattr || pid < 0 || size > 4096 || size < SCHED_ATTR_SIZE_VER0 || flags)
    return -EINVAL;
  sched_attr attr = {};
  attr.size = SCHED_ATTR_SIZE_VER0;
  {
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
      rcu_read_unlock();
      return -ESRCH;
    }
    attr.sched_policy = p->policy;
    if (p->sched_reset_on_fork)
      attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    // Only the fields that belong to the task's policy are filled in; the others read as zero.
    if (task_has_dl_policy(p))
      __getparam_dl(p, &attr);
    else if (task_has_rt_policy(p))
      attr.sched_priority = p->rt_priority;
    else
      attr.sched_nice = task_nice(p);
    rcu_read_unlock();
  }
  return copy_to_user(uattr, &attr, SCHED_ATTR_SIZE_VER0) ? -EFAULT : 0;
}

// Policies without a static priority report 0 here and in the minimum, matching the rule in
// sched_check_change that they accept no other value.
long sys_sched_get_priority_max(int policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return MAX_USER_RT_PRIO - 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
      return 0;
    default:
      return -EINVAL;
  }
}

long sys_sched_get_priority_min(int policy) {
  switch (policy) {
    case SCHED_FIFO:
    case SCHED_RR:
      return 1;
    case SCHED_NORMAL:
    case SCHED_BATCH:
    case SCHED_IDLE:
    case SCHED_DEADLINE:
      return 0;
    default:
      return -EINVAL;
  }
}

long sys_sched_rr_get_interval(int pid, s32 __user *interval) {
  if (pid < 0)
    return -EINVAL;
  unsigned int time_slice = 0;
  {
    rcu_read_lock();
    task_struct *p = find_process_by_pid(pid);
    if (!p) {
      rcu_read_unlock();
      return -ESRCH;
    }
    irq_save_guard guard;
    // A class without this hook reports a zero interval, as does SCHED_FIFO, which has no slice.
    if (p->sched_class->get_rr_interval)
      time_slice = p->sched_class->get_rr_interval(this_rq(), p);
    rcu_read_unlock();
  }
  timespec64 t;
  jiffies_to_timespec64(time_slice, &t);
  s32 out[2] = {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)};
  return copy_to_user(interval, out, sizeof(out)) ? -EFAULT : 0;
}

long sched_setaffinity(int pid, u32 mask) {
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  get_task_struct(p);
  rcu_read_unlock();
  long retval = 0;
  if (p->flags & PF_NO_SETAFFINITY) {
    retval = -EINVAL;
  } else if (!check_same_owner(p) && !ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE)) {
    retval = -EPERM;
  } else {
    retval = cap_task_setscheduler(p);
    // Bit 0 is the one processor. A mask of 3 is accepted and a mask of 2 is not; nothing is
    // stored, as there is no other place to run.
    if (!retval && !(mask & 1))
      retval = -EINVAL;
  }
  put_task_struct(p);
  return retval;
}

long sched_getaffinity(int pid, u32 *mask) {
  rcu_read_lock();
  task_struct *p = find_process_by_pid(pid);
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  {
    irq_save_guard guard;
    *mask = 1;  // one processor, always allowed and active
  }
  rcu_read_unlock();
  return 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, const u32 __user *user_mask_ptr) {
  if (pid < 0)
    return -EINVAL;
  // Starts at zero so that a short buffer leaves the remaining bits clear; a length of 0 therefore
  // ends in -EINVAL.
  u32 mask = 0;
  if (copy_from_user(&mask, user_mask_ptr, len < sizeof(mask) ? len : sizeof(mask)))
    return -EFAULT;
  return sched_setaffinity(pid, mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, u32 __user *user_mask_ptr) {
  // Any length of at least one bit per processor (one) will do.
  if (pid < 0 || !len || (len & 3))
    return -EINVAL;
  u32 mask;
  long ret = sched_getaffinity(pid, &mask);
  if (ret)
    return ret;
  unsigned int n = len < sizeof(mask) ? len : sizeof(mask);
  if (copy_to_user(user_mask_ptr, &mask, n))
    return -EFAULT;
  // Success returns the number of bytes written. The length is a non-zero multiple of 4, so this
  // is 4 even for a larger buffer.
  return n;
}

}  // namespace zavik
