// I/O priorities: ioprio_set and ioprio_get over a thread, a process group
// or a user's processes.
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/gfp.h>
#include <zavik/iocontext.h>
#include <zavik/irqflags.h>
#include <zavik/numa.h>
#include <zavik/pid.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/sys.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

// The priority a task shows: its context's, or class none level 4 without one.
int get_task_ioprio(task_struct *p) {
  int ret = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, IOPRIO_NORM);
  // Interrupts stay off until the return, so the null test and the read of ioprio see the same
  // context.
  irq_save_guard guard;  // the task's context pointer
  if (p->io_context)
    ret = p->io_context->ioprio;
  return ret;
}

// Narrows both values to the u16 that ioprio_best takes. Callers must pass real priorities, not a
// negative error code, which is why sys_ioprio_get stores its first result directly.
int ioprio_best_of(int a, int b) { return ioprio_best(static_cast<u16>(a), static_cast<u16>(b)); }

}  // namespace

// Allowed when the target's real uid equals the caller's effective or real uid, or with
// CAP_SYS_NICE. A nonzero answer from cap_task_setioprio also ends the call before anything is
// changed.
int set_task_ioprio(task_struct *task, int ioprio) {
  const cred *c = current_cred();
  const cred *tcred = __task_cred(task);
  if (!uid_eq(tcred->uid, c->euid) && !uid_eq(tcred->uid, c->uid) && !capable(CAP_SYS_NICE))
    return -EPERM;
  int err = cap_task_setioprio(task, ioprio);
  if (err)
    return err;
  // GFP_ATOMIC because sys_ioprio_set calls this with interrupts off, where an allocation must not
  // sleep. The reference obtained here is dropped by put_io_context once the priority is stored.
  io_context *ioc = get_task_io_context(task, GFP_ATOMIC, NUMA_NO_NODE);
  if (ioc) {
    ioc->ioprio = static_cast<u16>(ioprio);
    put_io_context(ioc);
  }
  return 0;
}

long sys_ioprio_set(int which, int who, int ioprio) {
  // ioprio packs the class in the high bits and the level in the low ones. Both are checked before
  // any task is looked up, so a malformed value fails the same way whether or not a target exists.
  const int cls = ioprio >> IOPRIO_CLASS_SHIFT;
  const int data = ioprio & IOPRIO_PRIO_MASK;
  switch (cls) {
    case IOPRIO_CLASS_RT:
      if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
      // The real-time class needs the privilege above and then obeys the same level range as best
      // effort, 0 to IOPRIO_BE_NR - 1.
      [[fallthrough]];
    case IOPRIO_CLASS_BE:
      if (data >= IOPRIO_BE_NR || data < 0)
        return -EINVAL;
      break;
    case IOPRIO_CLASS_IDLE:
      // The level is not examined for the idle class.
      break;
    case IOPRIO_CLASS_NONE:
      if (data)
        return -EINVAL;
      break;
    default:
      return -EINVAL;
  }

  // Stays in place when no thread is reached: an unknown pid, group or user, or a user without
  // visible processes.
  long ret = -ESRCH;
  // Declared after the checks and released at the return, so it covers the whole walk, including
  // the jump to user_done.
  irq_save_guard guard;  // the task list
  switch (which) {
    case IOPRIO_WHO_PROCESS: {
      task_struct *p = who ? find_task_by_vpid(who) : current;
      if (p)
        ret = set_task_ioprio(p, ioprio);
      break;
    }
    case IOPRIO_WHO_PGRP: {
      ::zavik::pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
      if (!pgrp)
        break;
      task_struct *p;
      do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        // The threads of each process until one refuses; then the next process.
        task_struct *t;
        for_each_thread(p, t) {
          ret = set_task_ioprio(t, ioprio);
          if (ret)
            break;
        }
      }
      while_each_pid_task(pgrp, PIDTYPE_PGID, p);
      break;
    }
    case IOPRIO_WHO_USER: {
      const cred *c = current_cred();
      kuid_t uid = make_kuid(c->user_ns, static_cast<u32>(who));
      if (!uid_valid(uid))
        break;
      user_struct *user = nullptr;
      if (!who)
        uid = c->uid;
      else if (!(user = find_user(uid)))
        break;
      task_struct *p;
      list_for_each_entry(p, &init_task.tasks, tasks) {
        // task_pid_vnr gives 0 for a process that has no pid in the caller's namespace; such
        // processes are passed over.
        if (!uid_eq(task_uid(p), uid) || !task_pid_vnr(p))
          continue;
        task_struct *t;
        for_each_thread(p, t) {
          ret = set_task_ioprio(t, ioprio);
          // The first refusal ends the whole walk; a plain break would leave only the thread loop.
          // Threads already handled keep their new priority.
          if (ret)
            goto user_done;
        }
      }
    user_done:
      // Reached both after a full walk and after a refusal, so the reference from find_user is
      // dropped either way. user is still null when who is 0, as the caller's own uid needs no
      // lookup.
      free_uid(user);
      break;
    }
    default:
      ret = -EINVAL;
  }
  return ret;
}

long sys_ioprio_get(int which, int who) {
  long ret = -ESRCH;
  irq_save_guard guard;  // the task list
  switch (which) {
    case IOPRIO_WHO_PROCESS: {
      task_struct *p = who ? find_task_by_vpid(who) : current;
      if (p)
        ret = get_task_ioprio(p);
      break;
    }
    case IOPRIO_WHO_PGRP: {
      ::zavik::pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
      if (!pgrp)
        break;
      task_struct *p;
      do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
        task_struct *t;
        for_each_thread(p, t) {
          int tmpio = get_task_ioprio(t);
          // -ESRCH doubles as the mark for "nothing found yet", since no priority is negative. The
          // first thread's value replaces it, and later ones are merged through ioprio_best_of.
          ret = ret == -ESRCH ? tmpio : ioprio_best_of(static_cast<int>(ret), tmpio);
        }
      }
      while_each_pid_task(pgrp, PIDTYPE_PGID, p);
      break;
    }
    case IOPRIO_WHO_USER: {
      const cred *c = current_cred();
      kuid_t uid = make_kuid(c->user_ns, static_cast<u32>(who));
      user_struct *user = nullptr;
      if (!who)
        uid = c->uid;
      else if (!(user = find_user(uid)))
        break;
      task_struct *p;
      list_for_each_entry(p, &init_task.tasks, tasks) {
        if (!uid_eq(task_uid(p), uid) || !task_pid_vnr(p))
          continue;
        task_struct *t;
        for_each_thread(p, t) {
          int tmpio = get_task_ioprio(t);
          // Combined as for a process group, over the threads of each visible process of the user.
          ret = ret == -ESRCH ? tmpio : ioprio_best_of(static_cast<int>(ret), tmpio);
        }
      }
      free_uid(user);
      break;
    }
    default:
      ret = -EINVAL;
  }
  return ret;
}

}  // namespace zavik
