// The tracing call: attach, seize and trace-me, the freeze of a stopped
// tracee while a request runs, the generic requests, detach, the clean-up
// when a tracer exits, and the access check that /proc and remote memory
// access share. The tracee's side of a stop lives with the signal code.
#include <asm/thread_info.h>
#include <zavik/bug.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dumpable.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mutex.h>
#include <zavik/pid.h>
#include <zavik/ptrace.h>
#include <zavik/rcupdate.h>
#include <zavik/regset.h>
#include <zavik/sched.h>
#include <zavik/sched/mm.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/siginfo.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/wait_bit.h>

namespace zavik {

namespace {

// Lets one task control another: sys_ptrace finds the target, then either links it to the caller
// through ptrace_attach, or has ptrace_check_attach prove that it already is the caller's tracee
// and passes the request to arch_ptrace. During most requests the tracee sits in the bare
// __TASK_TRACED state, so ptrace_unfreeze_traced has to follow unless a detach succeeded. The link
// consists of child->ptrace, child->parent, an entry in the tracer's ptraced list and a held
// credential; __ptrace_unlink undoes all of it. Tracee memory is reached through ptrace_access_vm,
// which checks the link again.
constexpr unsigned long MMF_DUMPABLE_MASK = 3;

inline int get_dumpable(const mm_struct *mm) { return static_cast<int>(mm->flags & MMF_DUMPABLE_MASK); }

// Tests one bit instead of comparing, so TASK_TRACED and the frozen __TASK_TRACED both match.
inline bool task_is_traced(const task_struct *t) { return (t->state & __TASK_TRACED) != 0; }

// True when the parent wants no zombies, by ignoring SIGCHLD or by SA_NOCLDWAIT. Signals count
// from 1, so signal n has its action at index n - 1.
bool ignoring_children(sighand_struct *sigh) {
  const sigaction_t &sa = sigh->action[SIGCHLD - 1].sa;
  return sa.sa_handler == SIG_IGN || (sa.sa_flags & SA_NOCLDWAIT);
}

// Detaches p from tracer (the task list held); true when p is a zombie
// nobody else will reap, now EXIT_DEAD and to be released by the caller.
bool __ptrace_detach(task_struct *tracer, task_struct *p) {
  // From here p->parent is the real parent again, before any notice of the death is sent.
  __ptrace_unlink(p);
  if (p->exit_state != EXIT_ZOMBIE)
    return false;
  // A non-leader thread is dead at once, since no parent waits for it after the tracer. A leader
  // with threads left stays a zombie.
  bool dead = !thread_group_leader(p);
  if (!dead && thread_group_empty(p)) {
    // A real parent in another process is notified, and the result decides. If it shares the
    // tracer's process, p stays a zombie for that process to reap, unless it ignores its children.
    if (!same_thread_group(p->real_parent, tracer)) {
      dead = do_notify_parent(p, p->exit_signal);
    } else if (ignoring_children(tracer->sighand)) {
      __wake_up_parent(p, tracer);
      dead = true;
    }
  }
  if (dead)
    p->exit_state = EXIT_DEAD;
  return dead;
}

// The child must be a tracee of the caller; for most requests it must also
// be stopped, and it is frozen in the bare traced state so that a fatal
// signal cannot wake it while the request runs.
int ptrace_check_attach(task_struct *child, bool ignore_state) {
  // One error covers every refusal: not traced, traced by another task, not stopped, listening, or
  // about to be killed.
  int ret = -ESRCH;
  irq_save_guard guard;  // the task list and the child's handler lock
  if (child->ptrace && child->parent == current) {
    // Finding the bare state here would mean that an earlier request never unfroze the child.
    WARN_ON(child->state == __TASK_TRACED);
    if (ignore_state) {
      ret = 0;
    } else if (!(child->jobctl & JOBCTL_LISTENING) && task_is_traced(child) && !sigkill_pending(child)) {
      child->state = __TASK_TRACED;
      ret = 0;
    }
  }
  return ret;
}

// Ends the freeze. If the request resumed the child, its state no longer matches and nothing is
// done. A SIGKILL that came during the freeze could not wake the child, so the wake-up is made up
// for here; otherwise TASK_TRACED makes it killable again.
void ptrace_unfreeze_traced(task_struct *child) {
  irq_save_guard guard;
  if (child->state != __TASK_TRACED)
    return;
  WARN_ON(!child->ptrace || child->parent != current);
  if (sigkill_pending(child))
    wake_up_state(child, __TASK_TRACED);
  else
    child->state = TASK_TRACED;
}

int ptrace_attach(task_struct *task, long request, unsigned long addr, unsigned long flags) {
  bool seize = request == PTRACE_SEIZE;
  unsigned int word;
  if (seize) {
    // Seizing takes its options in flags, which are shifted into the upper part of the ptrace
    // word, and demands a zero address. A plain attach looks at neither argument.
    if (addr != 0 || (flags & ~PTRACE_O_MASK))
      return -EIO;
    word = PT_PTRACED | PT_SEIZED | static_cast<unsigned int>(flags << PTRACE_OPT_SHIFT);
  } else {
    word = PT_PTRACED;
  }
  if ((task->flags & PF_KTHREAD) || same_thread_group(task, current))
    return -EPERM;
  // Holds off an exec of the task, which could change its credentials between the access check and
  // the link.
  mutex *guard_mutex = &task->signal->cred_guard_mutex;
  if (mutex_lock_interruptible(guard_mutex))
    return -ERESTARTNOINTR;
  int ret;
  {
    irq_save_guard guard;  // the task list
    ret = __ptrace_may_access(task, PTRACE_MODE_ATTACH_REALCREDS);
    if (!ret) {
      // A task has at most one tracer, so an already traced one is refused, as is one that is
      // exiting.
      if (task->exit_state || task->ptrace) {
        ret = -EPERM;
      } else {
        task->ptrace = word;
        __ptrace_link(task, current, current_cred());
        if (!seize)
          send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
        // A task in a group stop re-enters it as a traced stop, so that
        // the tracer sees it stopped at once.
        if ((task->state & __TASK_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
          signal_wake_up_state(task, __TASK_STOPPED);
      }
    }
  }
  mutex_unlock(guard_mutex);
  // Waits until the move from group stop to traced stop is over, so the tracer does not catch the
  // task running in between. A fatal signal may cut the wait short; the attach stands all the
  // same.
  if (!ret)
    wait_on_bit(&task->jobctl, JOBCTL_TRAPPING_BIT, TASK_KILLABLE);
  return ret;
}

// Makes the caller a tracee of its real parent without stopping it. A caller that is already
// traced gets -EPERM.
int ptrace_traceme() {
  int ret = -EPERM;
  irq_save_guard guard;  // the task list
  if (!current->ptrace) {
    ret = cap_ptrace_traceme(current->parent);
    if (!ret && !(current->real_parent->flags & PF_EXITING)) {
      current->ptrace = PT_PTRACED;
      __ptrace_link(current, current->real_parent, current_cred());
    }
  }
  return ret;
}

// Zero passes too: it stands for resuming without a signal.
bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

int ptrace_detach(task_struct *child, unsigned long data) {
  if (!valid_signal(data))
    return -EIO;
  ptrace_disable(child);
  bool dead;
  {
    irq_save_guard guard;  // the task list
    WARN_ON(!child->ptrace || child->exit_state);
    // Stored before the unlink, because that may wake the child, which then picks up the signal
    // number.
    child->exit_code = static_cast<int>(data);
    dead = __ptrace_detach(current, child);
  }
  // __ptrace_detach only marks the task EXIT_DEAD; the release waits until the guard's scope has
  // ended.
  if (dead)
    release_task(child);
  return 0;
}

int ptrace_resume(task_struct *child, long request, unsigned long data) {
  if (!valid_signal(data))
    return -EIO;
  // Set or cleared on every resume, so a PTRACE_SYSCALL holds only until the next resume request.
  if (request == PTRACE_SYSCALL)
    set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
  else
    clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
  if (request == PTRACE_SINGLESTEP)
    return -EIO;  // the processor cannot step one instruction
  irq_save_guard guard;  // the child's handler lock
  // Must precede the wake-up, since the child may run at once and read it.
  child->exit_code = static_cast<int>(data);
  wake_up_state(child, __TASK_TRACED);
  return 0;
}

int ptrace_setoptions(task_struct *child, unsigned long data) {
  if (data & ~PTRACE_SETOPTIONS_MASK)
    return -EINVAL;
  // The new word is built in a local and stored once, so the child never sees its options half
  // replaced. Bits outside the option field, such as PT_SEIZED, survive.
  unsigned int flags = child->ptrace;
  flags &= ~static_cast<unsigned int>(PTRACE_O_MASK << PTRACE_OPT_SHIFT);
  flags |= static_cast<unsigned int>(data << PTRACE_OPT_SHIFT);
  child->ptrace = flags;
  return 0;
}

// Copies into kernel memory under the guard; the caller does the user copy afterwards, as that may
// fault and sleep. A missing sighand means the child is gone, a missing last_siginfo that it is
// not in a stop that carries signal information.
int ptrace_getsiginfo(task_struct *child, siginfo *info) {
  irq_save_guard guard;
  if (!child->sighand)
    return -ESRCH;
  if (!child->last_siginfo)
    return -EINVAL;
  *info = *child->last_siginfo;
  return 0;
}

int ptrace_setsiginfo(task_struct *child, const siginfo *info) {
  irq_save_guard guard;
  if (!child->sighand)
    return -ESRCH;
  if (!child->last_siginfo)
    return -EINVAL;
  *child->last_siginfo = *info;
  return 0;
}

// Read whole from user memory: off is the number of queue entries to skip, nr the most to return,
// and flags selects the shared queue.
struct ptrace_peeksiginfo_args {
  u64 off;
  u32 flags;
  s32 nr;
};
// 8 + 4 + 4 bytes, with no padding.
static_assert(sizeof(ptrace_peeksiginfo_args) == 16, "user argument block is 16 bytes");

// Copies queued signals to the array at data without removing them, and returns how many were
// copied.
int ptrace_peek_siginfo(task_struct *child, unsigned long addr, unsigned long data) {
  ptrace_peeksiginfo_args arg;
  if (copy_from_user(&arg, reinterpret_cast<const void __user *>(addr), sizeof(arg)))
    return -EFAULT;
  if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
    return -EINVAL;
  if (arg.nr < 0)
    return -EINVAL;
  if (arg.off > 0xffffffffull)
    return 0;
  sigpending *pending = (arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
  int i, ret = 0;
  for (i = 0; i < arg.nr;) {
    siginfo info;
    bool found = false;
    {
      // Held for one entry at a time, because the user copy below may sleep. The queue can change
      // in between, so each round counts again from the head.
      irq_save_guard guard;
      u64 off = arg.off + static_cast<u64>(i);
      sigqueue *q;
      list_for_each_entry(q, &pending->list, list) {
        // With arg.off 2 and i 1, off starts at 3: three entries are passed as it falls to 0, and
        // the fourth is taken.
        if (!off--) {
          info = q->info;
          found = true;
          break;
        }
      }
    }
    if (!found)
      break;
    siginfo __user *slot = reinterpret_cast<siginfo __user *>(data) + i;
    if (copy_siginfo_to_user(slot, &info)) {
      ret = -EFAULT;
      break;
    }
    i++;
    // Checked after an entry is stored, so an interrupted call has still made progress.
    if (signal_pending(current))
      break;
    cond_resched();
  }
  // A partial count wins over an error; -EFAULT is returned only if the very first copy fails.
  return i > 0 ? i : ret;
}

const user_regset *find_regset(const user_regset_view *view, unsigned int type) {
  for (unsigned int i = 0; i < view->n; i++)
    if (view->regsets[i].core_note_type == type)
      return &view->regsets[i];
  return nullptr;
}

int ptrace_regset(task_struct *child, long request, unsigned int type, unsigned long data) {
  u32 iov[2];  // base, length
  if (copy_from_user(iov, reinterpret_cast<const void __user *>(data), sizeof(iov)))
    return -EFAULT;
  const user_regset *regset = find_regset(task_user_regset_view(child), type);
  // Only whole registers are accepted: with a size of 4, a length of 10 gives -EINVAL.
  if (!regset || (iov[1] % regset->size) != 0)
    return -EINVAL;
  unsigned int size = regset->n * regset->size;
  // A larger buffer is cut to the set: 16 registers of 4 bytes and a length of 100 give 64.
  unsigned int len = iov[1] < size ? iov[1] : size;
  int ret;
  if (request == PTRACE_GETREGSET)
    ret = regset->get ? regset->get(child, regset, 0, len, nullptr, reinterpret_cast<void __user *>(iov[0]))
                      : -EOPNOTSUPP;
  else
    ret = regset->set ? regset->set(child, regset, 0, len, nullptr, reinterpret_cast<const void __user *>(iov[0]))
                      : -EOPNOTSUPP;
  if (!ret) {
    // Reports the length used. Only the second word, at offset 4, is written back; the base stays
    // untouched.
    iov[1] = len;
    if (copy_to_user(reinterpret_cast<char __user *>(data) + 4, &iov[1], 4))
      ret = -EFAULT;
  }
  return ret;
}

}  // namespace

// ---- the tree of tracers and tracees (the task list held) ------------------

void __ptrace_link(task_struct *child, task_struct *new_parent, const cred *ptracer_cred) {
  // Linking a child that is still on a tracer's list would corrupt both lists.
  BUG_ON(!list_empty(&child->ptrace_entry));
  list_add(&child->ptrace_entry, &new_parent->ptraced);
  child->parent = new_parent;
  // Takes a reference that __ptrace_unlink drops.
  child->ptracer_cred = get_cred(ptracer_cred);
}

void __ptrace_unlink(task_struct *child) {
  BUG_ON(!child->ptrace);
  clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
  child->parent = child->real_parent;
  list_del_init(&child->ptrace_entry);
  const cred *old_cred = child->ptracer_cred;
  child->ptracer_cred = nullptr;
  if (old_cred)
    put_cred(old_cred);
  irq_save_guard guard;  // the child's handler lock
  child->ptrace = 0;
  // Drops traps meant for the tracer and releases anyone waiting for the trapping bit.
  task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
  task_clear_jobctl_trapping(child);
  // A thread of a stopped or stopping process joins the stop as an
  // untraced thread.
  if (!(child->flags & PF_EXITING) &&
      ((child->signal->flags & SIGNAL_STOP_STOPPED) || child->signal->group_stop_count)) {
    child->jobctl |= JOBCTL_STOP_PENDING;
    // A stop needs a signal number; SIGSTOP fills in if none was recorded.
    if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
      child->jobctl |= SIGSTOP;
  }
  // Without this wake-up the child would stay in a traced stop that no tracer can end. It now
  // either joins the group stop or runs on.
  if ((child->jobctl & JOBCTL_STOP_PENDING) || task_is_traced(child))
    signal_wake_up_state(child, __TASK_TRACED);
}

void exit_ptrace(task_struct *tracer, list_head *dead) {
  task_struct *p, *n;
  // The safe form is needed because __ptrace_detach takes p off this list.
  list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
    if (unlikely(p->ptrace & PT_EXITKILL))
      send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
    // The detach left ptrace_entry free, so it can chain the dead tasks for the caller to release.
    if (__ptrace_detach(tracer, p))
      list_add(&p->ptrace_entry, dead);
  }
}

// ---- the access check -------------------------------------------------------

int __ptrace_may_access(task_struct *task, unsigned int mode) {
  // Exactly one of the two credential flags must be given; both or neither is refused.
  if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
    WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
    return -EPERM;
  }
  // The threads of one process may always look at each other.
  if (same_thread_group(task, current))
    return 0;
  const cred *c = current_cred();
  kuid_t caller_uid;
  kgid_t caller_gid;
  if (mode & PTRACE_MODE_FSCREDS) {
    caller_uid = c->fsuid;
    caller_gid = c->fsgid;
  } else {
    caller_uid = c->uid;
    caller_gid = c->gid;
  }
  // Keeps the target's credentials from being freed while they are compared.
  rcu_read_lock();
  const cred *tcred = __task_cred(task);
  // All three target ids must match. A set-uid program with uid 1000 and euid 0 therefore fails
  // for a caller with uid 1000, who then needs the capability.
  bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
                  uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
                  gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
  bool allowed = same_ids || ptrace_has_cap(c, tcred->user_ns, mode);
  rcu_read_unlock();
  if (!allowed)
    return -EPERM;
  // A space that is not dumpable by its user (a set-id program) needs the
  // capability over the space's own namespace.
  mm_struct *mm = task->mm;
  // A task without a space, such as a kernel thread, skips this test.
  if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(c, mm->user_ns, mode))
    return -EPERM;
  return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct *task, unsigned int mode) {
  irq_save_guard guard;  // the task's lock: its credentials and space stay
  return __ptrace_may_access(task, mode) == 0;
}

// ---- tracee memory ------------------------------------------------------------

int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags) {
  // Takes a reference on the space, so every later return must pass through mmput.
  mm_struct *mm = get_task_mm(tsk);
  if (!mm)
    return 0;
  // Zero here means that nothing was transferred; the callers turn it into -EIO.
  if (!tsk->ptrace || current != tsk->parent ||
      (get_dumpable(mm) != SUID_DUMP_USER && !ptracer_capable(tsk, mm->user_ns))) {
    mmput(mm);
    return 0;
  }
  int ret = __access_remote_vm(tsk, mm, addr, buf, len, gup_flags);
  mmput(mm);
  return ret;
}

// The word goes to the user address in data, not into the return value, so it cannot be confused
// with an error.
int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 word;
  if (ptrace_access_vm(tsk, addr, &word, sizeof(word), FOLL_FORCE) != sizeof(word))
    return -EIO;
  return copy_to_user(reinterpret_cast<void __user *>(data), &word, sizeof(word)) ? -EFAULT : 0;
}

// Here data is the value itself, cut to 32 bits, and not an address.
int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data) {
  u32 word = static_cast<u32>(data);
  int copied = ptrace_access_vm(tsk, addr, &word, sizeof(word), FOLL_FORCE | FOLL_WRITE);
  return copied == sizeof(word) ? 0 : -EIO;
}

int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[128];
    // Goes through a small stack buffer: a length of 300 is done as 128, 128 and 44.
    int this_len = len > static_cast<int>(sizeof(buf)) ? static_cast<int>(sizeof(buf)) : len;
    int retval = ptrace_access_vm(tsk, src, buf, this_len, FOLL_FORCE);
    // An unreadable address ends the copy; bytes already delivered count as success.
    if (!retval)
      return copied ? copied : -EIO;
    if (copy_to_user(dst, buf, static_cast<unsigned long>(retval)))
      return -EFAULT;
    copied += retval;
    src += static_cast<unsigned long>(retval);
    dst += retval;
    len -= retval;
  }
  return copied;
}

int ptrace_writedata(task_struct *tsk, char __user *src, unsigned long dst, int len) {
  int copied = 0;
  while (len > 0) {
    char buf[128];
    int this_len = len > static_cast<int>(sizeof(buf)) ? static_cast<int>(sizeof(buf)) : len;
    if (copy_from_user(buf, src, static_cast<unsigned long>(this_len)))
      return -EFAULT;
    int retval = ptrace_access_vm(tsk, dst, buf, this_len, FOLL_FORCE | FOLL_WRITE);
    if (!retval)
      return copied ? copied : -EIO;
    copied += retval;
    // Advances by what was written, not by what was read in, so the rest of a short write is
    // fetched again.
    src += retval;
    dst += static_cast<unsigned long>(retval);
    len -= retval;
  }
  return copied;
}

// ---- the generic requests ----------------------------------------------------

long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data) {
  void __user *datavp = reinterpret_cast<void __user *>(data);
  bool seized = child->ptrace & PT_SEIZED;
  switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
      return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
      return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_OLDSETOPTIONS:
    case PTRACE_SETOPTIONS:
      return ptrace_setoptions(child, data);
    case PTRACE_GETEVENTMSG: {
      u32 msg = static_cast<u32>(child->ptrace_message);
      return copy_to_user(datavp, &msg, sizeof(msg)) ? -EFAULT : 0;
    }
    case PTRACE_PEEKSIGINFO:
      return ptrace_peek_siginfo(child, addr, data);
    case PTRACE_GETSIGINFO: {
      siginfo info;
      int ret = ptrace_getsiginfo(child, &info);
      if (!ret)
        ret = copy_siginfo_to_user(static_cast<siginfo __user *>(datavp), &info);
      return ret;
    }
    case PTRACE_SETSIGINFO: {
      siginfo info;
      if (copy_from_user(&info, datavp, sizeof(info)))
        return -EFAULT;
      return ptrace_setsiginfo(child, &info);
    }
    case PTRACE_GETSIGMASK: {
      // For both mask requests addr carries the caller's idea of the mask size.
      if (addr != sizeof(sigset_t))
        return -EINVAL;
      // While a temporary mask is in force, the task's lasting mask is the saved one.
      const sigset_t *mask =
          test_tsk_thread_flag(child, TIF_RESTORE_SIGMASK) ? &child->saved_sigmask : &child->blocked;
      return copy_to_user(datavp, mask, sizeof(sigset_t)) ? -EFAULT : 0;
    }
    case PTRACE_SETSIGMASK: {
      if (addr != sizeof(sigset_t))
        return -EINVAL;
      sigset_t new_set;
      if (copy_from_user(&new_set, datavp, sizeof(new_set)))
        return -EFAULT;
      // These two signals can never be blocked, so they are silently dropped from the new mask.
      sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
      {
        irq_save_guard guard;  // the child's handler lock; it recomputes when resumed
        child->blocked = new_set;
      }
      // Otherwise the saved mask would later be restored over the new one.
      clear_tsk_thread_flag(child, TIF_RESTORE_SIGMASK);
      return 0;
    }
    case PTRACE_INTERRUPT: {
      if (unlikely(!seized))
        return -EIO;
      irq_save_guard guard;
      if (!child->sighand)
        return -EIO;
      // A listening child sits in a traced stop and must be woken out of it; for others no extra
      // state is added to the wake-up.
      if (task_set_jobctl_pending(child, JOBCTL_TRAP_STOP))
        signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
      return 0;
    }
    case PTRACE_LISTEN: {
      if (unlikely(!seized))
        return -EIO;
      irq_save_guard guard;
      siginfo *si = child->last_siginfo;
      // The event number lies above the low 8 bits of si_code. Listening is possible only from a
      // PTRACE_EVENT_STOP.
      if (!si || (si->si_code >> 8) != PTRACE_EVENT_STOP)
        return -EIO;
      child->jobctl |= JOBCTL_LISTENING;
      // A notification already pending ends the listening at once.
      if (child->jobctl & JOBCTL_TRAP_NOTIFY)
        signal_wake_up_state(child, __TASK_TRACED);
      return 0;
    }
    case PTRACE_DETACH:
      return ptrace_detach(child, data);
    case PTRACE_SINGLESTEP:
    case PTRACE_SYSCALL:
    case PTRACE_CONT:
      return ptrace_resume(child, request, data);
    case PTRACE_KILL:
      // A child that has already exited counts as killed.
      if (child->exit_state)
        return 0;
      return ptrace_resume(child, request, SIGKILL);
    case PTRACE_GETREGSET:
    case PTRACE_SETREGSET:
      return ptrace_regset(child, request, static_cast<unsigned int>(addr), data);
    case PTRACE_SECCOMP_GET_FILTER:
      return -EINVAL;
    default:
      return -EIO;
  }
}

ZAVIK_ASM_LINKAGE long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data) {
  if (request == PTRACE_TRACEME)
    return ptrace_traceme();
  task_struct *child;
  {
    rcu_read_lock();
    child = find_task_by_vpid(static_cast<int>(pid));
    // The reference must be taken before the RCU section ends, or the task could be freed. It is
    // dropped at the end of the call.
    if (child)
      get_task_struct(child);
    rcu_read_unlock();
  }
  if (!child)
    return -ESRCH;
  long ret;
  if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
    ret = ptrace_attach(child, request, addr, data);
  } else {
    // Killing and interrupting must work on a running tracee, so they skip the stop check and the
    // freeze.
    ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
    if (!ret) {
      ret = arch_ptrace(child, request, addr, data);
      // After a successful detach the child is no longer the caller's and may be running or
      // released, so it must not be unfrozen. A failed detach still needs it.
      if (ret || request != PTRACE_DETACH)
        ptrace_unfreeze_traced(child);
    }
  }
  put_task_struct(child);
  return ret;
}

}  // namespace zavik
