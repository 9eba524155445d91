// Signals: the pending queues and their entries, sending with the permission
// check and the choice of the thread to wake, forced delivery, masks,
// dequeueing, get_signal's decision at the return to user space, job-control
// stops and the parent's SIGCHLD, and the signal system calls.
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <zavik/posix-timers.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/pid.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/restart_block.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/task_work.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>
#include <zavik/wait_bit.h>

#include <zavik/sched/task.h>
#include "signal_internal.h"

namespace zavik {

// Sending goes through __send_signal: prepare_signal applies the stop and continue effects and
// drops ignored signals, an entry joins the private or shared queue, the signal's bit is raised
// and complete_signal picks a thread to wake. The receiver finds TIF_SIGPENDING set, and
// get_signal takes entries through dequeue_signal until it has a handler to run, a stop to make or
// a death to carry out. Queues, jobctl bits and group flags are shared by both sides and change
// with interrupts masked by irq_save_guard. Stops and their parent notices give that mask up, so
// get_signal starts its checks again afterwards.
sighand_struct init_sighand = {
    .count = ATOMIC_INIT(1),
    .action = {},
    .signalfd_wqh = {LIST_HEAD_INIT(init_sighand.signalfd_wqh.head)},
};

// Process creation sets RLIMIT_NPROC and RLIMIT_SIGPENDING from the thread
// limit at boot; until then they are unlimited.
signal_struct init_signals = {
    .sigcnt = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .nr_threads = 1,
    .thread_head = {&init_task.thread_node, &init_task.thread_node},
    .wait_chldexit = {LIST_HEAD_INIT(init_signals.wait_chldexit.head)},
    .curr_target = &init_task,
    .shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {}},
    .rlim =
        {
            {RLIM_INFINITY, RLIM_INFINITY},  // CPU
            {RLIM_INFINITY, RLIM_INFINITY},  // FSIZE
            {RLIM_INFINITY, RLIM_INFINITY},  // DATA
            {0x800000, RLIM_INFINITY},       // STACK
            {0, RLIM_INFINITY},              // CORE
            {1024, 4096},                    // NOFILE
            {RLIM_INFINITY, RLIM_INFINITY},  // AS
            {RLIM_INFINITY, RLIM_INFINITY},  // RSS
            {RLIM_INFINITY, RLIM_INFINITY},  // NPROC
            {65536, 65536},                  // MEMLOCK
            {RLIM_INFINITY, RLIM_INFINITY},  // LOCKS
            {RLIM_INFINITY, RLIM_INFINITY},  // SIGPENDING
            {819200, 819200},                // MSGQUEUE
            {0, 0},                          // NICE
            {0, 0},                          // RTPRIO
            {RLIM_INFINITY, RLIM_INFINITY},  // RTTIME
        },
    .cred_guard_mutex = {0, LIST_HEAD_INIT(init_signals.cred_guard_mutex.wait_list)},
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .cpu_timers = {LIST_HEAD_INIT(init_signals.cpu_timers[0]), LIST_HEAD_INIT(init_signals.cpu_timers[1]),
                   LIST_HEAD_INIT(init_signals.cpu_timers[2])},
};

namespace {

// Null until signals_init has run. __send_signal and sigqueue_alloc test it, so an early send can
// raise the signal's bit without a queue entry.
kmem_cache *sigqueue_cachep;

DEFINE_RATELIMIT_STATE(sigpending_drop_rs, 5 * HZ, 10);

// Counted, so a thread not yet on the group's list counts too.
bool alone_in_group(const task_struct *t) { return t->signal->nr_threads <= 1; }

// t's threads, t first; a task not (yet) linked to the list counts as alone.
template <typename F>
void for_each_thread_of(task_struct *p, F fn) {
  signal_struct *sig = p->signal;
  // A first walk only looks for p. Without it, a task that is not linked would have fn run on the
  // listed threads but never on itself.
  bool linked = false;
  task_struct *t;
  list_for_each_entry(t, &sig->thread_head, thread_node) {
    if (t == p)
      linked = true;
  }
  if (!linked) {
    fn(p);
    return;
  }
  // A linked p is visited at its own place in the list. fn must not unlink the thread it is given,
  // because the walk reads that thread's next pointer after fn returns.
  list_for_each_entry(t, &sig->thread_head, thread_node) fn(t);
}

bool sig_handler_ignored(unsigned long handler, int sig) {
  return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// Signals count from 1 and the table from 0, so signal 9 is read from action[8] and sig must be at
// least 1.
unsigned long sig_handler(task_struct *t, int sig) { return t->sighand->action[sig - 1].sa.sa_handler; }

// Looks at the action alone: blocking, tracing and a running group exit are left to
// complete_signal, which combines them with this result.
bool sig_fatal(task_struct *t, int sig) {
  return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig_handler(t, sig) == SIG_DFL;
}

bool sig_task_ignored(task_struct *t, int sig, bool force) {
  unsigned long handler = sig_handler(t, sig);
  // Process 1 does not get these signals even from a forced send, which is why the test stands
  // before the one that honours force.
  if (t->tgid == 1 && sig_kernel_only(sig))
    return true;
  if ((t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !(force && sig_kernel_only(sig)))
    return true;
  // A kernel thread with this handler takes the signal only from a forced send, meaning
  // SEND_SIG_PRIV or SEND_SIG_FORCED in __send_signal.
  if ((t->flags & PF_KTHREAD) && handler == SIG_KTHREAD_KERNEL && !force)
    return true;
  return sig_handler_ignored(handler, sig);
}

bool sig_ignored(task_struct *t, int sig, bool force) {
  // A blocked signal is kept even when its action is to ignore it, since the action may change
  // before it is unblocked. real_blocked holds the ordinary mask while sys_rt_sigtimedwait has
  // opened up blocked, so the signals it waits for are kept as well.
  if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
    return false;
  // The tracer is shown the signal before its action is looked at, so it has to be queued even if
  // the tracee ignores it.
  if (t->ptrace && sig != SIGKILL)
    return false;
  return sig_task_ignored(t, sig, force);
}

// Whether a signal of signal is not in blocked (all four words at once).
bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked) {
  static_assert(_NSIG_WORDS == 4, "four set words");
  return ((signal->sig[0] & ~blocked->sig[0]) | (signal->sig[1] & ~blocked->sig[1]) |
          (signal->sig[2] & ~blocked->sig[2]) | (signal->sig[3] & ~blocked->sig[3])) != 0;
}

// The next signal to take from pending: in the first word a synchronous
// one before the others, else the lowest number.
int next_signal(const sigpending *pending, const sigset_t *mask) {
  if (!has_pending_signals(&pending->signal, mask))
    return 0;
  for (int i = 0; i < _NSIG_WORDS; i++) {
    u32 x = pending->signal.sig[i] & ~mask->sig[i];
    if (!x)
      continue;
    if (i == 0 && (x & SIG_SYNCHRONOUS_MASK))
      x &= SIG_SYNCHRONOUS_MASK;
    // Bit 0 of the first word is signal 1. With 32-bit words, bit 0 of word 1 gives 1 * 32 + 0 + 1
    // = 33.
    return i * _NSIG_BPW + __builtin_ctz(x) + 1;
  }
  return 0;
}

// Queue entries are charged to the target's real user: its count of queued
// signals, held to the target process's RLIMIT_SIGPENDING. The first entry
// takes a reference on the user record, the last one gives it back.
void uncharge_sigqueue(user_struct *user) {
  if (atomic_dec_and_test(&user->sigpending))
    free_uid(user);
}

sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t flags, bool override_rlimit) {
  // The read section keeps the credentials, and through them the user record, in place until the
  // count is raised. From then on the reference held for the queued entries keeps the record.
  rcu_read_lock();
  user_struct *user = __task_cred(t)->user;
  // Charged before the limit is checked, so two senders cannot both take the last place. When no
  // entry comes of it, uncharge_sigqueue below gives the charge back.
  u32 count = static_cast<u32>(atomic_inc_return(&user->sigpending));
  if (count == 1)
    get_uid(user);
  rcu_read_unlock();
  u32 limit = t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
  sigqueue *q = nullptr;
  // count already includes the new entry: a limit of 3 admits the third entry and refuses the
  // fourth.
  if (override_rlimit || count <= limit) {
    q = static_cast<sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
  } else if (print_fatal_signals && __ratelimit(&sigpending_drop_rs)) {
    pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, task_pid_nr(current), sig);
  }
  if (!q) {
    uncharge_sigqueue(user);
    return nullptr;
  }
  INIT_LIST_HEAD(&q->list);
  q->flags = 0;
  // Remembered in the entry because the target may change its user while the entry is queued, and
  // the charge must go back to the user who bore it.
  q->user = user;
  return q;
}

void __sigqueue_free(sigqueue *q) {
  // A preallocated entry belongs to its timer and outlives each delivery, charge included.
  // sigqueue_free takes the flag off first when the entry is really to go.
  if (q->flags & SIGQUEUE_PREALLOC)
    return;
  uncharge_sigqueue(q->user);
  kmem_cache_free(sigqueue_cachep, q);
}

// Copies info as a queue entry keeps it: all of it for a user-space code,
// the fixed head otherwise.
// The fixed head a kernel-built siginfo keeps: up to the child layout's last
// field (32 bytes on the target).
constexpr unsigned long SIGINFO_HEAD = __builtin_offsetof(siginfo, si_stime) + sizeof(s32);

__always_inline void copy_siginfo(siginfo *to, const siginfo *from) {
  // For codes of 0 and above the bytes of to past the head keep what they held.
  // copy_siginfo_to_user writes no more than 32 bytes for such codes, so the tail does not reach
  // user space from there.
  if (from->si_code < 0) {
    memcpy(to, from, sizeof(*to));
    return;
  }
#if defined(ZAVIK_TARGET)
  // The head by words: this copy sits on every send and delivery.
  static_assert(SIGINFO_HEAD == 32, "eight words");
  u32 *d = reinterpret_cast<u32 *>(to);
  const u32 *s = reinterpret_cast<const u32 *>(from);
  u32 w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3], w4 = s[4], w5 = s[5], w6 = s[6], w7 = s[7];
  d[0] = w0, d[1] = w1, d[2] = w2, d[3] = w3, d[4] = w4, d[5] = w5, d[6] = w6, d[7] = w7;
#else
  memcpy(to, from, SIGINFO_HEAD);  // the host's wider pointers move the fields
#endif
}

void clear_siginfo(siginfo *info) { memset(info, 0, sizeof(*info)); }

// Removes the signals of mask from a queue, entries too.
bool flush_sigqueue_mask_locked(const sigset_t *mask, sigpending *s) {
  // The bits decide, not the entries: when no signal of mask is set in s, the list is not walked
  // and the result is false.
  sigset_t m;
  sigandsets(&m, mask, &s->signal);
  if (sigisemptyset(&m))
    return false;
  sigandnsets(&s->signal, &s->signal, mask);
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &s->list, list) {
    if (sigismember(mask, q->info.si_signo)) {
      // Unlinked with its list head reset, because a preallocated entry survives the free, and
      // send_sigqueue tells by list_empty whether it may be queued again.
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  return true;
}

// The signals of mask removed from the process queue and every thread's.
void flush_process_mask(task_struct *p, const sigset_t *mask) {
  // The threads' TIF_SIGPENDING flags are not touched here. A thread left with the flag but no
  // signal finds nothing in dequeue_signal, which recalculates it.
  flush_sigqueue_mask_locked(mask, &p->signal->shared_pending);
  for_each_thread_of(p, [&](task_struct *t) { flush_sigqueue_mask_locked(mask, &t->pending); });
}

// The exit status of a death by sig. Signal 128 does not fit the 7-bit
// signal field, where it would read as a clean exit: such a death is
// reported as an exit with status 128, which never reads as success.
int death_status(int sig) { return sig == 128 ? 128 << 8 : sig; }

bool wants_signal(int sig, task_struct *p) {
  if (sigismember(&p->blocked, sig))
    return false;
  if (p->flags & PF_EXITING)
    return false;
  // Placed before the state test so that SIGKILL also picks a stopped or traced thread, but after
  // the exiting test, since an exiting thread will not act on it.
  if (sig == SIGKILL)
    return true;
  if (p->state & (__TASK_STOPPED | __TASK_TRACED))
    return false;
  // A thread that already has a signal to see to is passed over unless it is on a CPU, which
  // spreads process signals over the threads that are free to take them.
  return task_curr(p) || !signal_pending(p);
}

__always_inline void complete_signal(int sig, task_struct *p, bool group) {
  signal_struct *signal = p->signal;
  task_struct *t;
  if (wants_signal(sig, p)) {
    t = p;
  } else if (!group || alone_in_group(p)) {
    // Nobody is woken, but the signal stays queued. It is noticed when p changes its mask and
    // recalc_sigpending looks at the queues again.
    return;
  } else {
    // The search starts where the last one ended, so that one thread does not get all the
    // process's signals. n limits the walk to one round of the group even if it does not come back
    // to curr_target.
    t = signal->curr_target;
    int n = signal->nr_threads;
    while (!wants_signal(sig, t)) {
      t = next_thread(t);
      if (t == signal->curr_target || --n <= 0)
        return;
    }
    signal->curr_target = t;
  }

  // The shortcut is left out where someone must act first: a thread waiting for sig in
  // sys_rt_sigtimedwait, the tracer of p, or, for a signal that dumps core, the receiving thread,
  // which calls do_coredump from get_signal.
  if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) && !sigismember(&t->real_blocked, sig) &&
      (sig == SIGKILL || !p->ptrace) && !sig_kernel_coredump(sig)) {
    // The whole process dies: every thread gets SIGKILL now.
    signal->flags = SIGNAL_GROUP_EXIT;
    // Signal 9 is stored as 9 and signal 128 as 0x8000, which do_notify_parent reads as an exit
    // with status 128.
    signal->group_exit_code = death_status(sig);
    // A stop under way is given up. The loop below clears the threads' stop bits, so none of them
    // would count itself off any more.
    signal->group_stop_count = 0;
    for_each_thread_of(p, [](task_struct *th) {
      task_clear_jobctl_pending(th, JOBCTL_PENDING_MASK);
      // Only the bit is set, without an entry. get_signal sees SIGNAL_GROUP_EXIT before it
      // dequeues anything and clears the bit itself.
      sigaddset(&th->pending.signal, SIGKILL);
      signal_wake_up(th, true);
    });
    return;
  }
  signal_wake_up(t, sig == SIGKILL);
}

// The thread's stop and continue side effects before a signal is queued;
// whether the signal is wanted at all.
__always_inline bool prepare_signal(int sig, task_struct *p, bool force) {
  signal_struct *signal = p->signal;
  if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
    // During a core dump only SIGKILL is let in. Once the group is exiting, the stop and continue
    // effects are skipped and only the ignore test at the end still applies.
    if (!(signal->flags & SIGNAL_GROUP_EXIT))
      return sig == SIGKILL;
  } else if (sig_kernel_stop(sig)) {
    // Stop signals and SIGCONT cancel each other at the send: this branch drops a waiting SIGCONT
    // and the next one drops waiting stops, so the later of the two wins.
    sigset_t cont = sigset_of(SIGCONT);
    flush_process_mask(p, &cont);
  } else if (sig == SIGCONT) {
    sigset_t stops = {{SIG_STOP_MASK, 0, 0, 0}};
    flush_process_mask(p, &stops);
    // The threads are resumed here, before the ignore test, so SIGCONT continues a process that
    // blocks or ignores it. A seized tracee is not woken from its stop but gets a trap that tells
    // its tracer.
    for_each_thread_of(p, [](task_struct *t) {
      task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
      if (likely(!(t->ptrace & PT_SEIZED)))
        wake_up_state(t, __TASK_STOPPED);
      else
        ptrace_trap_notify(t);
    });
    // The parent is not notified from the sender. The reason is left in the group flags, and the
    // next thread of the group to pass through get_signal turns it into a SIGCHLD: continued if
    // the stop was complete, stopped if it was only under way.
    unsigned why = 0;
    if (signal->flags & SIGNAL_STOP_STOPPED)
      why |= SIGNAL_CLD_CONTINUED;
    else if (signal->group_stop_count)
      why |= SIGNAL_CLD_STOPPED;
    if (why) {
      signal->flags = why | SIGNAL_STOP_CONTINUED;
      signal->group_stop_count = 0;
      signal->group_exit_code = 0;
    }
  }
  return !sig_ignored(p, sig, force);
}

// A standard signal is pending at most once per queue, so a second SIGTERM sent before the first
// is taken is dropped. Real-time signals get an entry for each send.
bool legacy_queue(const sigpending *signals, int sig) { return sig < SIGRTMIN && sigismember(&signals->signal, sig); }

int __send_signal(int sig, siginfo *info, task_struct *t, bool group) {
  // Only these two special values force. A caller's own siginfo does not, even when its code is
  // one the kernel uses.
  bool force = info == SEND_SIG_PRIV || info == SEND_SIG_FORCED;
  // A dropped signal returns 0 like a delivered one, here and for a duplicate below, so the sender
  // cannot tell the difference.
  if (!prepare_signal(sig, t, force))
    return 0;
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  if (legacy_queue(pending, sig))
    return 0;
  if (info != SEND_SIG_FORCED) {
    // A standard signal from the kernel or from kill gets its entry past the limit, so that its
    // details are not lost. Real-time signals, and those with a negative code, are held to the
    // limit.
    bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
    sigqueue *q = sigqueue_cachep ? __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit) : nullptr;
    if (q) {
      list_add_tail(&q->list, &pending->list);
      if (info == SEND_SIG_NOINFO) {
        clear_siginfo(&q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_USER;
        q->info.si_pid = current->tgid;
        q->info.si_uid = current_uid();
      } else if (info == SEND_SIG_PRIV) {
        clear_siginfo(&q->info);
        q->info.si_signo = sig;
        q->info.si_code = SI_KERNEL;
      } else {
        copy_siginfo(&q->info, info);
      }
    } else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
      // Left before the bit is raised. Otherwise the signal would arrive without its entry, and
      // collect_signal would hand over an invented siginfo instead of the sender's data. In the
      // other cases a missing entry is accepted and the bare signal is sent.
      return -EAGAIN;
    }
  }
  if (waitqueue_active(&t->sighand->signalfd_wqh))
    __wake_up(&t->sighand->signalfd_wqh, TASK_INTERRUPTIBLE, 0, nullptr);
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

// The first entry of sig in list is taken; the bit stays while another follows.
void collect_signal(int sig, sigpending *list, siginfo *info, bool *resched_timer) {
  // The walk goes on past the first match only to see whether a second exists. With two entries of
  // signal 34, the first call jumps over sigdelset and leaves the bit set; the next call finds one
  // entry and clears it.
  sigqueue *first = nullptr;
  sigqueue *q;
  list_for_each_entry(q, &list->list, list) {
    if (q->info.si_signo == sig) {
      if (first)
        goto still_pending;
      first = q;
    }
  }
  sigdelset(&list->signal, sig);
  if (first) {
  still_pending:
    list_del_init(&first->list);
    copy_siginfo(info, &first->info);
    *resched_timer = (first->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->si_sys_private;
    __sigqueue_free(first);
  } else {
    // The bit was raised without an entry, as for SEND_SIG_FORCED or a failed allocation. The
    // receiver sees a SI_USER record with pid and uid 0.
    clear_siginfo(info);
    info->si_signo = sig;
    info->si_code = SI_USER;
  }
}

int __dequeue_signal(sigpending *pending, sigset_t *mask, siginfo *info, bool *resched_timer) {
  int sig = next_signal(pending, mask);
  if (sig)
    collect_signal(sig, pending, info, resched_timer);
  return sig;
}

// A synchronous fault signal in the private queue, taken before the rest.
int dequeue_synchronous_signal(siginfo *info) {
  task_struct *t = current;
  sigpending *pending = &t->pending;
  // Only the private queue is searched. A fault belongs to the instruction the thread stands at,
  // and running another handler first would change the context the fault's handler is to see.
  u32 sync = pending->signal.sig[0] & ~t->blocked.sig[0] & SIG_SYNCHRONOUS_MASK;
  if (!sync)
    return 0;
  sigqueue *q;
  list_for_each_entry(q, &pending->list, list) {
    // The code must be above SI_USER, so a SIGSEGV sent with kill gets no precedence here and
    // waits for the ordinary dequeue.
    if (q->info.si_code > SI_USER && sig_synchronous(q->info.si_signo)) {
      int sig = q->info.si_signo;
      // The bit may be cleared only if no later entry carries the same signal, the rule
      // collect_signal follows too. Earlier entries need no look, as the walk would have stopped
      // at a matching one.
      bool more = false;
      for (list_head *n = q->list.next; n != &pending->list; n = n->next)
        if (list_entry(n, sigqueue, list)->info.si_signo == sig)
          more = true;
      if (!more)
        sigdelset(&pending->signal, sig);
      list_del_init(&q->list);
      copy_siginfo(info, &q->info);
      __sigqueue_free(q);
      recalc_sigpending();
      return sig;
    }
  }
  return 0;
}

void retarget_shared_pending(task_struct *tsk, sigset_t *which) {
  // tsk may have been the thread woken for these shared signals. If it blocks them or exits
  // without passing them on, they could wait while other threads able to take them sleep.
  sigset_t retarget;
  sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
  if (sigisemptyset(&retarget))
    return;
  task_struct *t = tsk;
  for (int n = tsk->signal->nr_threads - 1; n > 0; n--) {
    t = next_thread(t);
    if (t == tsk)
      break;
    if (t->flags & PF_EXITING)
      continue;
    if (!has_pending_signals(&retarget, &t->blocked))
      continue;
    // What stays is what t blocks: if signals 10 and 16 are left and t blocks only 16, t is woken
    // for 10 and the search goes on for 16.
    sigandsets(&retarget, &retarget, &t->blocked);
    if (!signal_pending(t))
      signal_wake_up(t, false);
    if (sigisemptyset(&retarget))
      break;
  }
}

int check_kill_permission(int sig, siginfo *info, task_struct *t) {
  // Signal 0 passes: group_send_sig_info and do_send_specific use it to check existence and
  // permission without sending anything.
  if (sig < 0 || sig > _NSIG)
    return -EINVAL;
  if (!si_fromuser(info))
    return 0;
  if (t->signal == current->signal)
    return 0;
  u32 uid = current_uid(), euid = current_euid();
  u32 tuid = task_uid(t), tsuid = task_suid(t);
  // The sender's real or effective uid must match the target's real or saved one. The target's
  // effective uid does not count, so a process running with changed rights can still be signalled
  // by the user who started it.
  if (euid == tsuid || euid == tuid || uid == tsuid || uid == tuid || capable(CAP_KILL))
    return 0;
  // SIGCONT is allowed throughout the session, so that a shell can continue a job whose processes
  // have changed their user.
  if (sig == SIGCONT) {
    // The session records, not their numbers: init's session is number 0.
    pid *sid = task_session(t);
    if (!sid || sid == task_session(current))
      return 0;
  }
  return -EPERM;
}

// The SIGCHLD information about tsk for its parent; the times in ns.
void fill_child_info(siginfo *info, task_struct *tsk, int sig, int code, int status, u64 utime, u64 stime) {
  clear_siginfo(info);
  info->si_signo = sig;
  info->si_code = code;
  info->si_pid = task_pid_nr(tsk);
  info->si_uid = task_uid(tsk);
  info->si_status = status;
  // Clock ticks of 10 ms.
  info->si_utime = static_cast<s32>(div_u64(utime, 10000000));
  // Division rounds down: 25,000,000 ns is reported as 2 ticks and anything under 10,000,000 ns as
  // 0.
  info->si_stime = static_cast<s32>(div_u64(stime, 10000000));
}

void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why) {
  task_struct *parent;
  // A tracer follows single threads, so it is told about tsk itself. The real parent knows only
  // the process, so the record for it is filled from the group leader.
  if (for_ptracer) {
    parent = tsk->parent;
  } else {
    tsk = tsk->group_leader;
    parent = tsk->real_parent;
  }
  int status;
  switch (why) {
    case CLD_CONTINUED: status = SIGCONT; break;
    case CLD_STOPPED: status = tsk->signal->group_exit_code & 0x7f; break;
    case CLD_TRAPPED: status = tsk->exit_code & 0x7f; break;
    default: BUG();
  }
  siginfo info;
  fill_child_info(&info, tsk, SIGCHLD, why, status, tsk->utime, tsk->stime);
  irq_save_guard guard;
  sigaction_t *sa = &parent->sighand->action[SIGCHLD - 1].sa;
  // SIG_IGN and SA_NOCLDSTOP suppress only the signal. A parent sleeping in wait is woken below in
  // either case.
  if (sa->sa_handler != SIG_IGN && !(sa->sa_flags & SA_NOCLDSTOP))
    __group_send_sig_info(SIGCHLD, &info, parent);
  __wake_up_parent(tsk, parent);
}

bool task_participate_group_stop(task_struct *task) {
  signal_struct *sig = task->signal;
  // Read before the call below, which clears this bit together with JOBCTL_STOP_PENDING.
  bool consume = task->jobctl & JOBCTL_STOP_CONSUME;
  WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
  task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
  if (!consume)
    return false;
  if (!WARN_ON_ONCE(sig->group_stop_count == 0))
    sig->group_stop_count--;
  // True only for the thread that brings the count to zero, so the parent hears of one stop,
  // however many threads take part.
  if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
    sig->flags = SIGNAL_STOP_STOPPED;
    return true;
  }
  return false;
}

// Stops the current thread for a group stop; true when it stopped (the
// handler lock, i.e. the caller's interrupt mask, was given up for the sleep).
bool do_signal_stop(int signr, irq_save_guard &irqs) {
  signal_struct *sig = current->signal;
  // With the bit set, the thread joins a stop another thread began and signr is not used. Without
  // it, the thread has itself dequeued the stop signal and starts the stop.
  if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
    unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
    WARN_ON_ONCE(signr & ~JOBCTL_STOP_SIGMASK);
    // A SIGCONT or SIGKILL that came while the mask was given up has cleared JOBCTL_STOP_DEQUEUED
    // by way of task_clear_jobctl_pending. The stop is then out of date and must not begin.
    if (!(current->jobctl & JOBCTL_STOP_DEQUEUED) || (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task)
      return false;
    if (!(sig->flags & SIGNAL_STOP_STOPPED))
      sig->group_exit_code = signr;
    // Counted afresh from the threads that accept the bits. With three threads of which one is
    // stopped already, the count becomes 2.
    sig->group_stop_count = 0;
    if (task_set_jobctl_pending(current, static_cast<unsigned long>(signr) | gstop))
      sig->group_stop_count++;
    for_each_thread_of(current, [&](task_struct *t) {
      if (t == current || (t->state & __TASK_STOPPED))
        return;
      if (task_set_jobctl_pending(t, static_cast<unsigned long>(signr) | gstop)) {
        sig->group_stop_count++;
        if (likely(!(t->ptrace & PT_SEIZED)))
          signal_wake_up(t, false);
        else
          ptrace_trap_notify(t);
      }
    });
  }
  // A traced thread stops for its tracer instead. The mask is still held and false returned, and
  // get_signal meets the trap bit on its next round and calls do_jobctl_trap.
  if (current->ptrace) {
    task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
    return false;
  }
  bool notify = task_participate_group_stop(current);
  // Set before the mask is given up: a SIGCONT that arrives between there and schedule() finds the
  // thread in the stopped state, so its wake-up is not lost.
  set_current_state(TASK_STOPPED);
  irqs.unlock();
  if (notify)
    do_notify_parent_cldstop(current, false, CLD_STOPPED);
  schedule();
  irqs.relock();
  return true;
}

// Stops the current thread for its tracer, which reads exit_code and info
// and resumes it with a signal in exit_code. Called and returning with the
// handler lock (the caller's interrupt mask) held; it is given up for the stop.
void ptrace_stop(int exit_code, int why, bool clear_code, siginfo *info, irq_save_guard &irqs) {
  bool gstop_done = false;
  // Marked as traced while the mask is still held, so that a tracer which resumes the thread
  // before it reaches schedule() is not missed.
  set_current_state(TASK_TRACED);
  current->last_siginfo = info;
  current->exit_code = exit_code;
  // A trap for a group stop counts as this thread's part in it.
  if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
    gstop_done = task_participate_group_stop(current);
  task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
  if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
    task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
  // Releases a tracer waiting for the attach to finish. It comes after the state change, so that
  // tracer finds the thread already in TASK_TRACED.
  task_clear_jobctl_trapping(current);
  irqs.unlock();
  if (current->ptrace) {
    do_notify_parent_cldstop(current, true, why);
    // If the tracer is not in the real parent's process, the end of the group stop has to be
    // reported to the real parent separately.
    if (gstop_done && current->real_parent->signal != current->parent->signal)
      do_notify_parent_cldstop(current, false, why);
    schedule();
  } else {
    // The tracer went away meanwhile: no stop.
    if (gstop_done)
      do_notify_parent_cldstop(current, false, why);
    __set_current_state(TASK_RUNNING);
    if (clear_code)
      current->exit_code = 0;
  }
  irqs.relock();
  // info is a local of one of the callers, so the pointer must be gone before this returns.
  current->last_siginfo = nullptr;
  current->jobctl &= ~JOBCTL_LISTENING;
  // Signals may have been queued during the stop, and the flag has to show them before the thread
  // goes on.
  recalc_sigpending_tsk(current);
}

void ptrace_do_notify(int signr, int exit_code, int why, irq_save_guard &irqs) {
  siginfo info;
  clear_siginfo(&info);
  info.si_signo = signr;
  // The exit code doubles as si_code. For a stop event it is signr | (PTRACE_EVENT_STOP << 8), and
  // ptrace_stop recognises that by shifting si_code down by 8.
  info.si_code = exit_code;
  info.si_pid = task_pid_nr(current);
  info.si_uid = current_uid();
  ptrace_stop(exit_code, why, true, &info, irqs);
}

// A pending job-control trap: a seized tracee reports a stop event, an
// attached one a plain stop with the stop signal.
void do_jobctl_trap(irq_save_guard &irqs) {
  signal_struct *signal = current->signal;
  int signr = static_cast<int>(current->jobctl & JOBCTL_STOP_SIGMASK);
  if (current->ptrace & PT_SEIZED) {
    // With no group stop under way or complete, SIGTRAP replaces the old stop signal, which tells
    // the tracer that the trap is not a stop.
    if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
      signr = SIGTRAP;
    WARN_ON_ONCE(!signr);
    ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, irqs);
  } else {
    WARN_ON_ONCE(!signr);
    ptrace_stop(signr, CLD_STOPPED, false, nullptr, irqs);
    current->exit_code = 0;
  }
}

// A traced thread shows the signal it dequeued to its tracer, which may
// cancel it (0), let it through or put another in its place.
int ptrace_signal(int signr, siginfo *info, irq_save_guard &irqs) {
  // The tracer may answer with a stop signal, and do_signal_stop refuses to start a stop without
  // this bit. A SIGCONT during the trap clears it again, which cancels that stop.
  current->jobctl |= JOBCTL_STOP_DEQUEUED;
  ptrace_stop(signr, CLD_TRAPPED, false, info, irqs);
  signr = current->exit_code;
  if (!signr)
    return 0;
  current->exit_code = 0;
  // The old record describes a signal that is no longer delivered, so the replacement is shown as
  // sent by the tracer.
  if (signr != info->si_signo) {
    task_struct *tracer = current->parent;
    clear_siginfo(info);
    info->si_signo = signr;
    info->si_code = SI_USER;
    info->si_pid = task_pid_nr(tracer);
    info->si_uid = task_uid(tracer);
  }
  // A blocked replacement waits in the thread's own queue.
  if (sigismember(&current->blocked, signr)) {
    __send_signal(signr, info, current, false);
    return 0;
  }
  return signr;
}

}  // namespace

void ptrace_notify(int exit_code) {
  // The low seven bits must be SIGTRAP and nothing may be set above bit 15: SIGTRAP alone passes,
  // and so does SIGTRAP with an event number in bits 8 to 15.
  BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
  if (unlikely(current->task_works))
    task_work_run();
  irq_save_guard irqs;
  ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, irqs);
}

// ---------------------------------------------------------------- start-up

void signals_init() {
  sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), alignof(sigqueue), SLAB_PANIC, nullptr);
}

// ---------------------------------------------------------------- pending state

bool recalc_sigpending_tsk(task_struct *t) {
  if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
      has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
    if (!test_tsk_thread_flag(t, TIF_SIGPENDING))
      set_tsk_thread_flag(t, TIF_SIGPENDING);
    return true;
  }
  // The flag is not cleared here, because t may be another thread. recalc_sigpending clears it,
  // and only for the current one.
  return false;
}

void recalc_sigpending() {
  if (!recalc_sigpending_tsk(current) && test_thread_flag(TIF_SIGPENDING))
    clear_thread_flag(TIF_SIGPENDING);
}

void recalc_sigpending_and_wake(task_struct *t) {
  if (recalc_sigpending_tsk(t))
    signal_wake_up(t, false);
}

void signal_wake_up_state(task_struct *t, unsigned int state) {
  set_tsk_thread_flag(t, TIF_SIGPENDING);
  // A running thread sees the flag on its way back to user space.
  wake_up_state(t, state | TASK_INTERRUPTIBLE);
}

bool task_set_jobctl_pending(task_struct *t, unsigned long mask) {
  // A dying thread will not stop. The false result keeps do_signal_stop from counting it, as the
  // group stop would otherwise wait for a thread that never arrives.
  if (unlikely(fatal_signal_pending(t) || (t->flags & PF_EXITING)))
    return false;
  // The stop signal is a number, not a set of flags, so the old one has to go first: 20 or-ed with
  // 19 would read as 23.
  if (mask & JOBCTL_STOP_SIGMASK)
    t->jobctl &= ~JOBCTL_STOP_SIGMASK;
  t->jobctl |= mask;
  return true;
}

void task_clear_jobctl_trapping(task_struct *t) {
  if (unlikely(t->jobctl & JOBCTL_TRAPPING)) {
    t->jobctl &= ~JOBCTL_TRAPPING;
    wake_up_bit(&t->jobctl, JOBCTL_TRAPPING_BIT);  // the tracer waits for the trap
  }
}

void ptrace_trap_notify(task_struct *t) {
  WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
  task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
  // A tracee in the listening state sleeps as TASK_TRACED, and a plain interruptible wake-up would
  // leave it asleep with the trap unreported.
  signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

void task_clear_jobctl_pending(task_struct *t, unsigned long mask) {
  // These two bits mean nothing without a pending stop. Dropping them here is also what cancels a
  // stop signal already dequeued but not yet acted on.
  if (mask & JOBCTL_STOP_PENDING)
    mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
  t->jobctl &= ~mask;
  // With nothing left pending the thread may not trap at all, so a tracer waiting for the trap is
  // released here.
  if (!(t->jobctl & JOBCTL_PENDING_MASK))
    task_clear_jobctl_trapping(t);
}

// ---------------------------------------------------------------- sending

int __group_send_sig_info(int sig, siginfo *info, task_struct *p) { return __send_signal(sig, info, p, true); }

int do_send_sig_info(int sig, siginfo *info, task_struct *p, bool group) {
  // Without a handler table there is nobody left to deliver to. kill_pid_info relies on this
  // -ESRCH to look the pid up again.
  if (!p->sighand)
    return -ESRCH;
  irq_save_guard guard;
  return __send_signal(sig, info, p, group);
}

int send_sig_info(int sig, siginfo *info, task_struct *p) {
  if (sig < 0 || sig > _NSIG)
    return -EINVAL;
  return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, task_struct *p, int priv) { return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p); }

int group_send_sig_info(int sig, siginfo *info, task_struct *p) {
  int ret = check_kill_permission(sig, info, p);
  if (!ret && sig)
    ret = do_send_sig_info(sig, info, p, true);
  return ret;
}

int kill_pid_info(int sig, siginfo *info, pid *pid) {
  // Looked up again only when the send found the task gone and another
  // holds the pid by now (an exec replaced the thread).
  task_struct *last = nullptr;
  for (;;) {
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p)
      return -ESRCH;
    int error = group_send_sig_info(sig, info, p);
    if (error != -ESRCH || p == last)
      return error;
    last = p;
  }
}

int kill_pid(pid *pid, int sig, int priv) { return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid); }

int __kill_pgrp_info(int sig, siginfo *info, pid *pgrp) {
  // One successful send makes the whole call succeed. Otherwise the last error is returned, or
  // -ESRCH for a group without members.
  int ret = -ESRCH;
  bool success = false;
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    int err = group_send_sig_info(sig, info, p);
    success |= !err;
    ret = err;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return success ? 0 : ret;
}

int kill_pgrp(pid *pgrp, int sig, int priv) {
  irq_save_guard guard;  // the task list
  return __kill_pgrp_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pgrp);
}

int force_sig_info(int sig, siginfo *info, task_struct *t) {
  irq_save_guard guard;
  sigaction_t *action = &t->sighand->action[sig - 1].sa;
  bool blocked = sigismember(&t->blocked, sig);
  // A forced signal may be neither blocked nor ignored: after a fault the thread would return to
  // the same instruction and fault again without end. Such a signal falls back to its default
  // action, while a handler whose signal is not blocked is kept.
  if (blocked || action->sa_handler == SIG_IGN) {
    action->sa_handler = SIG_DFL;
    if (blocked) {
      sigdelset(&t->blocked, sig);
      if (recalc_sigpending_tsk(t))
        signal_wake_up(t, false);
    }
  }
  // Without this, prepare_signal would drop the signal for an unkillable process whose action is
  // the default.
  if (action->sa_handler == SIG_DFL && !t->ptrace)
    t->signal->flags &= ~SIGNAL_UNKILLABLE;
  return __send_signal(sig, info, t, false);
}

int force_sig(int sig, task_struct *p) { return force_sig_info(sig, SEND_SIG_PRIV, p); }

// ---------------------------------------------------------------- timer entries

sigqueue *sigqueue_alloc() {
  // The -1 appears only in the limit message, as the entry has no signal yet. The allocation is
  // held to the limit and may sleep, so this must not be called with interrupts masked.
  sigqueue *q = sigqueue_cachep ? __sigqueue_alloc(-1, current, GFP_KERNEL, false) : nullptr;
  if (q)
    q->flags |= SIGQUEUE_PREALLOC;
  return q;
}

void sigqueue_free(sigqueue *q) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  irq_save_guard guard;
  q->flags &= ~SIGQUEUE_PREALLOC;
  // Still queued: the dequeue frees it, now an ordinary entry.
  if (list_empty(&q->list))
    __sigqueue_free(q);
}

int send_sigqueue(sigqueue *q, task_struct *t, bool group) {
  BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
  // The owner fills in q->info before the send. The result is -1 for a task already released, 1
  // for an ignored signal and 0 for one queued or counted as an overrun.
  int sig = q->info.si_signo;
  if (!t->sighand)
    return -1;
  irq_save_guard guard;
  if (!prepare_signal(sig, t, false))
    return 1;
  if (!list_empty(&q->list)) {
    // Not yet delivered: the timer expired again meanwhile.
    BUG_ON(q->info.si_code != SI_TIMER);
    // A timer has a single entry, so it cannot fill the queue: three expirations before the
    // dequeue give one signal with an overrun of 2.
    q->info.si_overrun++;
    return 0;
  }
  q->info.si_overrun = 0;
  sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
  list_add_tail(&q->list, &pending->list);
  if (waitqueue_active(&t->sighand->signalfd_wqh))
    __wake_up(&t->sighand->signalfd_wqh, TASK_INTERRUPTIBLE, 0, nullptr);
  sigaddset(&pending->signal, sig);
  complete_signal(sig, t, group);
  return 0;
}

int force_sigsegv(int sig, task_struct *p) {
  if (sig == SIGSEGV) {
    irq_save_guard guard;
    // The handler that could not be set up is that of SIGSEGV itself. If it were kept, the new
    // SIGSEGV would try the same handler and fail in the same way.
    p->sighand->action[sig - 1].sa.sa_handler = SIG_DFL;
  }
  force_sig(SIGSEGV, p);
  return 0;
}

int zap_other_threads(task_struct *p) {
  int count = 0;
  p->signal->group_stop_count = 0;
  for_each_thread_of(p, [&](task_struct *t) {
    if (t == p)
      return;
    // Counts each thread but p, including those that have already exited and get no SIGKILL.
    count++;
    task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
    if (t->exit_state)
      return;
    sigaddset(&t->pending.signal, SIGKILL);
    signal_wake_up(t, true);
  });
  return count;
}

// ---------------------------------------------------------------- masks and actions

void flush_sigqueue(sigpending *queue) {
  sigemptyset(&queue->signal);
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &queue->list, list) {
    list_del_init(&q->list);
    __sigqueue_free(q);
  }
}

bool flush_sigqueue_mask(const sigset_t *mask, sigpending *s) { return flush_sigqueue_mask_locked(mask, s); }

namespace {

// Drops the interval-timer entries of a queue; a signal's bit stays while
// another entry of it remains.
void flush_itimer_queue(sigpending *pending) {
  // If a timer entry and a kill entry are queued for one signal, signal loses the bit but retain
  // has it, and the union keeps it set. A bit without any entry survives through signal.
  sigset_t signal = pending->signal, retain = {};
  sigqueue *q, *n;
  list_for_each_entry_safe(q, n, &pending->list, list) {
    int sig = q->info.si_signo;
    if (q->info.si_code != SI_TIMER) {
      sigaddset(&retain, sig);
    } else {
      sigdelset(&signal, sig);
      list_del_init(&q->list);
      __sigqueue_free(q);
    }
  }
  sigorsets(&pending->signal, &signal, &retain);
}

}  // namespace

void flush_itimer_signals() {
  irq_save_guard guard;
  flush_itimer_queue(&current->pending);
  flush_itimer_queue(&current->signal->shared_pending);
}

void flush_signals(task_struct *t) {
  // The process queue is emptied along with t's own, so signals meant for any thread of the
  // process are lost too.
  irq_save_guard guard;
  clear_tsk_thread_flag(t, TIF_SIGPENDING);
  flush_sigqueue(&t->pending);
  flush_sigqueue(&t->signal->shared_pending);
}

void ignore_signals(task_struct *t) {
  for (k_sigaction &ka : t->sighand->action)
    ka.sa.sa_handler = SIG_IGN;
  flush_signals(t);
}

void flush_signal_handlers(task_struct *t, int force_default) {
  for (k_sigaction &ka : t->sighand->action) {
    // Without force_default an ignored signal stays ignored, while a handler address is replaced
    // by the default.
    if (force_default || ka.sa.sa_handler != SIG_IGN)
      ka.sa.sa_handler = SIG_DFL;
    ka.sa.sa_flags = 0;
    sigemptyset(&ka.sa.sa_mask);
  }
}

void kernel_sigaction(int sig, unsigned long handler) {
  irq_save_guard guard;
  current->sighand->action[sig - 1].sa.sa_handler = handler;
  if (handler == SIG_IGN) {
    sigset_t mask = sigset_of(sig);
    flush_sigqueue_mask_locked(&mask, &current->signal->shared_pending);
    flush_sigqueue_mask_locked(&mask, &current->pending);
    recalc_sigpending();
  }
}

bool unhandled_signal(task_struct *t, int sig) {
  unsigned long handler = t->sighand->action[sig - 1].sa.sa_handler;
  if (t->tgid == 1)
    return true;
  if (handler != SIG_IGN && handler != SIG_DFL)
    return false;
  return !t->ptrace;
}

void __set_current_blocked(const sigset_t *newset) {
  task_struct *tsk = current;
  if (sigequalsets(&tsk->blocked, newset))
    return;
  irq_save_guard guard;
  // Signals newly blocked here may have been meant for this thread and are offered to the others.
  // The difference needs the old mask, so this comes before the assignment: from {2} to {2, 15},
  // only 15 is offered.
  if (signal_pending(tsk) && !alone_in_group(tsk)) {
    sigset_t newblocked;
    sigandnsets(&newblocked, newset, &tsk->blocked);
    retarget_shared_pending(tsk, &newblocked);
  }
  tsk->blocked = *newset;
  recalc_sigpending();
}

void set_current_blocked(sigset_t *newset) {
  // SIGKILL and SIGSTOP cannot be blocked. __set_current_blocked and sigprocmask do not filter
  // them out, so a mask from user space has to lose them before it gets there.
  sigdelsetmask(newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
  __set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset) {
  task_struct *tsk = current;
  sigset_t newset;
  if (oldset)
    *oldset = tsk->blocked;
  switch (how) {
    case SIG_BLOCK: sigorsets(&newset, &tsk->blocked, set); break;
    case SIG_UNBLOCK: sigandnsets(&newset, &tsk->blocked, set); break;
    case SIG_SETMASK: newset = *set; break;
    default: return -EINVAL;
  }
  __set_current_blocked(&newset);
  return 0;
}

int do_sigaction(int sig, k_sigaction *act, k_sigaction *oact) {
  if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig)))
    return -EINVAL;
  task_struct *p = current;
  irq_save_guard guard;
  k_sigaction *k = &p->sighand->action[sig - 1];
  if (oact)
    *oact = *k;
  if (act) {
    sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    *k = *act;
    // Pending instances are discarded in all threads, blocked ones included, when the new action
    // ignores the signal. SIG_DFL counts as ignoring for a signal whose default is to be ignored,
    // such as SIGCHLD.
    if (sig_handler_ignored(sig_handler(p, sig), sig)) {
      sigset_t mask = sigset_of(sig);
      flush_process_mask(p, &mask);
    }
  }
  return 0;
}

void signal_setup_done(int failed, ksignal *ksig, int stepping) {
  if (failed) {
    force_sigsegv(ksig->sig, current);
    return;
  }
  // If the flag stayed set, the mask saved by sys_rt_sigsuspend would be put back over the one the
  // handler is to run with.
  if (test_thread_flag(TIF_RESTORE_SIGMASK))
    clear_thread_flag(TIF_RESTORE_SIGMASK);
  sigset_t blocked;
  // While the handler runs, its own mask is added to the current one, and the signal itself too
  // unless SA_NODEFER lets it nest.
  sigorsets(&blocked, &current->blocked, &ksig->ka.sa.sa_mask);
  if (!(ksig->ka.sa.sa_flags & SA_NODEFER))
    sigaddset(&blocked, ksig->sig);
  set_current_blocked(&blocked);
  if (stepping)
    ptrace_notify(SIGTRAP);
}

// ---------------------------------------------------------------- alternate stack

int do_sigaltstack(const stack_t *ss, stack_t *oss, unsigned long sp) {
  task_struct *t = current;
  // Filled in before anything is changed, so the caller gets the old settings even when the new
  // ones are refused.
  if (oss) {
    oss->ss_sp = static_cast<u32>(t->sas_ss_sp);
    oss->ss_size = static_cast<u32>(t->sas_ss_size);
    oss->ss_flags = static_cast<u32>(sas_ss_flags(t, sp)) | (t->sas_ss_flags & SS_AUTODISARM);
  }
  if (ss) {
    // The stack in use cannot be replaced, because the frames on it are still needed.
    if (on_sig_stack(t, sp))
      return -EPERM;
    // SS_AUTODISARM only modifies a mode, so it is masked out before the mode is compared.
    u32 mode = ss->ss_flags & ~SS_AUTODISARM;
    if (mode != SS_DISABLE && mode != SS_ONSTACK && mode != 0)
      return -EINVAL;
    unsigned long ss_sp = ss->ss_sp;
    size_t ss_size = ss->ss_size;
    if (mode == SS_DISABLE) {
      ss_size = 0;
      ss_sp = 0;
    } else if (ss_size < MINSIGSTKSZ) {
      return -ENOMEM;
    }
    t->sas_ss_sp = ss_sp;
    t->sas_ss_size = ss_size;
    t->sas_ss_flags = ss->ss_flags;
  }
  return 0;
}

int __save_altstack(stack_t __user *uss, unsigned long sp) {
  task_struct *t = current;
  stack_t ks = {static_cast<u32>(t->sas_ss_sp), static_cast<u32>(t->sas_ss_size),
                static_cast<u32>(sas_ss_flags(t, sp)) | (t->sas_ss_flags & SS_AUTODISARM)};
  int err = put_user_bytes(uss, &ks, sizeof(ks));
  if (err)
    return err;
  // Disarmed only after the settings were written out, so a failed copy leaves them in force. A
  // signal that comes while the handler has switched away cannot then overwrite this stack.
  if (t->sas_ss_flags & SS_AUTODISARM) {
    t->sas_ss_sp = 0;
    t->sas_ss_size = 0;
    t->sas_ss_flags = SS_DISABLE;
  }
  return 0;
}

int restore_altstack(const stack_t __user *uss) {
  stack_t new_ss;
  // A bad address is the only failure passed on. Settings that do_sigaltstack refuses are dropped
  // without an error and the current ones remain.
  if (get_user_bytes(&new_ss, uss, sizeof(new_ss)))
    return -EFAULT;
  (void)do_sigaltstack(&new_ss, nullptr, current_user_sp());
  return 0;
}

// ---------------------------------------------------------------- dequeue and delivery

int dequeue_signal(task_struct *tsk, sigset_t *mask, siginfo *info) {
  bool resched_timer = false;
  // The thread's own queue comes before the process's, so a private signal 30 is taken before a
  // shared signal 2.
  int signr = __dequeue_signal(&tsk->pending, mask, info, &resched_timer);
  if (!signr) {
    signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info, &resched_timer);
    // A repeating real-time interval timer is started again only when its signal is taken, so a
    // process that is slow to take SIGALRM is not flooded. The new expiry is moved on past now in
    // steps of the interval.
    if (signr == SIGALRM) {
      hrtimer *tmr = &tsk->signal->real_timer;
      if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
        hrtimer_forward_now(tmr, tsk->signal->it_real_incr);
        hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
      }
    }
  }
  recalc_sigpending();
  if (!signr)
    return 0;
  // Set on the current thread to show that a stop signal is in hand. do_signal_stop checks it
  // later, and a SIGCONT in between clears it.
  if (sig_kernel_stop(signr))
    current->jobctl |= JOBCTL_STOP_DEQUEUED;
  if (resched_timer)
    posixtimer_rearm(info);
  return signr;
}

// True means that ksig holds a signal with a handler to run, false that nothing is left to
// deliver. For a fatal signal the call does not return.
bool get_signal(ksignal *ksig) {
  signal_struct *signal = current->signal;
  sighand_struct *sighand = current->sighand;
  int signr;

  if (unlikely(current->task_works))
    task_work_run();

  irq_save_guard irqs;
relock:
  // Reports a stop or continue that prepare_signal noted. The bits are cleared before the mask is
  // given up, so no second thread reports the same event.
  if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
    int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~SIGNAL_CLD_MASK;
    irqs.unlock();
    do_notify_parent_cldstop(current, false, why);
    irqs.relock();
    goto relock;
  }

  // Checked before any dequeue: once the group is exiting, whatever else is queued no longer
  // matters.
  if ((signal->flags & SIGNAL_GROUP_EXIT) || signal->group_exit_task) {
    ksig->info.si_signo = signr = SIGKILL;
    sigdelset(&current->pending.signal, SIGKILL);
    recalc_sigpending();
    goto fatal;
  }

  for (;;) {
    // Stops and traps are served before the queues, so a thread does not run a handler while the
    // rest of its process is stopping.
    if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0, irqs))
      goto relock;
    if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
      do_jobctl_trap(irqs);
      goto relock;
    }

    signr = dequeue_synchronous_signal(&ksig->info);
    if (!signr)
      signr = dequeue_signal(current, &current->blocked, &ksig->info);
    if (!signr)
      break;

    if (unlikely(current->ptrace) && signr != SIGKILL) {
      signr = ptrace_signal(signr, &ksig->info, irqs);
      if (!signr)
        continue;
    }

    k_sigaction *ka = &sighand->action[signr - 1];
    if (ka->sa.sa_handler == SIG_IGN)
      continue;
    // The action is copied before SA_RESETHAND puts the default back, so this delivery still runs
    // the handler and the next one does not.
    if (ka->sa.sa_handler != SIG_DFL) {
      ksig->ka.sa.sa_flags = ka->sa.sa_flags;
      ksig->ka.sa.sa_handler = ka->sa.sa_handler;
      ksig->ka.sa.sa_mask = ka->sa.sa_mask;
      if (ka->sa.sa_flags & SA_RESETHAND)
        ka->sa.sa_handler = SIG_DFL;
      break;
    }

    if (sig_kernel_ignore(signr))
      continue;
    if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
      continue;

    if (sig_kernel_stop(signr)) {
      // SIGSTOP always stops. The other stop signals are dropped in an orphaned process group,
      // where nobody is left to continue the job. The mask is given up for that test, so a SIGCONT
      // may slip in, and do_signal_stop then finds its bit cleared.
      if (signr != SIGSTOP) {
        irqs.unlock();
        bool orphaned = is_current_pgrp_orphaned();
        irqs.relock();
        if (orphaned)
          goto relock;
      }
      if (likely(do_signal_stop(ksig->info.si_signo, irqs)))
        goto relock;
      continue;
    }
    goto fatal;
  }
  irqs.unlock();
  ksig->sig = signr;
  return signr > 0;

fatal:
  irqs.unlock();
  current->flags |= PF_SIGNALED;
  if (sig_kernel_coredump(signr)) {
    if (print_fatal_signals) {
      pr_info("potentially unexpected fatal signal %d.\n", ksig->info.si_signo);
      show_regs(current_user_frame());
    }
    do_coredump(&ksig->info);
  }
  do_group_exit(death_status(ksig->info.si_signo));
}

void exit_signals(task_struct *tsk) {
  // With no other thread, or with all of them dying, there is nobody to hand signals to and no
  // stop to complete, so the flag is enough.
  if (alone_in_group(tsk) || (tsk->signal->flags & SIGNAL_GROUP_EXIT)) {
    tsk->flags |= PF_EXITING;
    return;
  }
  bool group_stop = false;
  {
    irq_save_guard guard;
    // Set first, so that wants_signal no longer picks this thread while its signals are handed to
    // the others.
    tsk->flags |= PF_EXITING;
    if (signal_pending(tsk)) {
      sigset_t unblocked;
      sigset_t all;
      sigfillset(&all);
      sigandnsets(&unblocked, &all, &tsk->blocked);
      retarget_shared_pending(tsk, &unblocked);
      // The group stop has already counted this thread. If it left without being taken off, the
      // count would not reach zero and the stop would never complete.
      if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING))
        group_stop = task_participate_group_stop(tsk);
    }
  }
  if (group_stop)
    do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
}

bool do_notify_parent(task_struct *tsk, int sig) {
  BUG_ON(sig == -1);
  task_struct *parent = tsk->parent;
  // The parent has run a new program since it chose the exit signal, and that program may not
  // expect it, so it gets SIGCHLD.
  if (sig != SIGCHLD && tsk->parent_exec_id != parent->self_exec_id)
    sig = SIGCHLD;
  siginfo info;
  int code, status;
  // An exit code of 0x300 gives CLD_EXITED with status 3, 0x0b gives CLD_KILLED with signal 11,
  // and 0x8b gives CLD_DUMPED with signal 11.
  if (tsk->exit_code & 0x80) {
    code = CLD_DUMPED;
    status = tsk->exit_code & 0x7f;
  } else if (tsk->exit_code & 0x7f) {
    code = CLD_KILLED;
    status = tsk->exit_code & 0x7f;
  } else {
    code = CLD_EXITED;
    status = (tsk->exit_code >> 8) & 0xff;
  }
  // The thread's times and those its process kept of its dead threads.
  fill_child_info(&info, tsk, sig, code, status, tsk->utime + tsk->signal->utime, tsk->stime + tsk->signal->stime);
  bool autoreap = false;
  irq_save_guard guard;
  sigaction_t *psig = &parent->sighand->action[SIGCHLD - 1].sa;
  // The parent has said it will not collect its children, so true tells the caller to reap the
  // child itself. SA_NOCLDWAIT still sends the signal, while SIG_IGN drops it.
  if (!tsk->ptrace && sig == SIGCHLD && (psig->sa_handler == SIG_IGN || (psig->sa_flags & SA_NOCLDWAIT))) {
    autoreap = true;
    if (psig->sa_handler == SIG_IGN)
      sig = 0;
  }
  if (sig > 0 && sig <= _NSIG)
    __group_send_sig_info(sig, &info, parent);
  __wake_up_parent(tsk, parent);
  return autoreap;
}

// ---------------------------------------------------------------- system calls

namespace {

void prepare_kill_siginfo(int sig, siginfo *info, int code) {
  clear_siginfo(info);
  info->si_signo = sig;
  info->si_errno = 0;
  info->si_code = code;
  info->si_pid = current->tgid;
  info->si_uid = current_uid();
}

int kill_task_info(int sig, siginfo *info, s32 pid) {
  task_struct *p = find_task_by_vpid(pid);
  if (!p)
    return -ESRCH;
  // The lookup accepts any thread's number, but permission is checked against the group leader and
  // the signal goes to the whole process.
  return group_send_sig_info(sig, info, p->group_leader);
}

// Every process of process group pgrp: success if any send succeeded.
int kill_pgrp_nr(int sig, siginfo *info, s32 pgrp) {
  int retval = -ESRCH;
  bool success = false;
  for_each_process([&](task_struct *p) {
    if (task_pgrp_vnr(p) != pgrp)
      return;
    int err = group_send_sig_info(sig, info, p);
    success |= !err;
    retval = err;
  });
  return success ? 0 : retval;
}

int kill_something_info(int sig, siginfo *info, s32 pid) {
  if (pid > 0)
    return kill_task_info(sig, info, pid);
  // This value has no positive counterpart in 32 bits, so -pid below would overflow.
  if (pid == static_cast<s32>(0x80000000))
    return -ESRCH;
  // 0 stands for the caller's own process group, and -5 for group 5.
  if (pid != -1)
    return kill_pgrp_nr(sig, info, pid ? -pid : task_pgrp_vnr(current));
  int retval = 0, count = 0;
  for_each_process([&](task_struct *p) {
    // A broadcast leaves out process 1 and the sender's own process.
    if (task_pid_nr(p) > 1 && p->tgid != current->tgid) {
      int err = group_send_sig_info(sig, info, p);
      ++count;
      // A refused permission is not reported: if all targets refuse, the result is 0, and -ESRCH
      // is returned only when there was no target at all.
      if (err != -EPERM)
        retval = err;
    }
  });
  return count ? retval : -ESRCH;
}

int do_send_specific(s32 tgid, s32 pid, int sig, siginfo *info) {
  task_struct *p = find_task_by_vpid(pid);
  // sys_tkill passes a tgid of 0, which skips the comparison. Otherwise it keeps the signal from a
  // thread of another process that has since taken over the number.
  if (!p || (tgid > 0 && p->tgid != tgid))
    return -ESRCH;
  int error = check_kill_permission(sig, info, p);
  if (!error && sig) {
    error = do_send_sig_info(sig, info, p, false);
    if (error == -ESRCH)
      error = 0;  // released meanwhile
  }
  return error;
}

int do_tkill(s32 tgid, s32 pid, int sig) {
  siginfo info;
  prepare_kill_siginfo(sig, &info, SI_TKILL);
  return do_send_specific(tgid, pid, sig, &info);
}

// A user-supplied record may not claim to come from the kernel, kill or tkill.
bool user_info_forged(const siginfo *info, s32 pid) {
  // Codes of 0 and above mark kernel or kill records and SI_TKILL marks tkill ones. A thread may
  // still use them in a record it sends to itself.
  return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_nr(current) != pid;
}

int copy_sigset_from_user(sigset_t *set, const sigset_t __user *uset) {
  return get_user_bytes(set, uset, sizeof(*set)) ? -EFAULT : 0;
}

// Sleeps until a signal is pending (the caller arranged the mask).
void sleep_until_signal() {
  while (!signal_pending(current)) {
    __set_current_state(TASK_INTERRUPTIBLE);
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

}  // namespace

long sys_kill(s32 pid, int sig) {
  siginfo info;
  prepare_kill_siginfo(sig, &info, SI_USER);
  return kill_something_info(sig, &info, pid);
}

long sys_tkill(s32 pid, int sig) {
  if (pid <= 0)
    return -EINVAL;
  return do_tkill(0, pid, sig);
}

long sys_tgkill(s32 tgid, s32 pid, int sig) {
  if (pid <= 0 || tgid <= 0)
    return -EINVAL;
  return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(s32 pid, int sig, siginfo __user *uinfo) {
  siginfo info;
  if (get_user_bytes(&info, uinfo, sizeof(info)))
    return -EFAULT;
  if (user_info_forged(&info, pid))
    return -EPERM;
  // The user's own si_signo is overwritten because collect_signal finds entries by it. With a
  // different number the entry would never match the bit raised for sig.
  info.si_signo = sig;
  return kill_task_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(s32 tgid, s32 pid, int sig, siginfo __user *uinfo) {
  siginfo info;
  if (get_user_bytes(&info, uinfo, sizeof(info)))
    return -EFAULT;
  if (pid <= 0 || tgid <= 0)
    return -EINVAL;
  if (user_info_forged(&info, pid))
    return -EPERM;
  info.si_signo = sig;
  return do_send_specific(tgid, pid, sig, &info);
}

long sys_rt_sigaction(int sig, const sigaction_t __user *act, sigaction_t __user *oact, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t))
    return -EINVAL;
  k_sigaction new_sa, old_sa;
  if (act && get_user_bytes(&new_sa.sa, act, sizeof(new_sa.sa)))
    return -EFAULT;
  int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
  if (!ret && oact && put_user_bytes(oact, &old_sa.sa, sizeof(old_sa.sa)))
    return -EFAULT;
  return ret;
}

long sys_rt_sigprocmask(int how, const sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t))
    return -EINVAL;
  // Taken before the change, so oset receives the old mask even though it is written last.
  sigset_t old_set = current->blocked;
  if (nset) {
    sigset_t new_set;
    if (copy_sigset_from_user(&new_set, nset))
      return -EFAULT;
    sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
    int error = sigprocmask(how, &new_set, nullptr);
    if (error)
      return error;
  }
  if (oset && put_user_bytes(oset, &old_set, sizeof(old_set)))
    return -EFAULT;
  return 0;
}

long sys_sigprocmask(int how, const u32 __user *nset, u32 __user *oset) {
  u32 old_set = current->blocked.sig[0];
  if (nset) {
    u32 new_word;
    if (get_user_bytes(&new_word, nset, sizeof(new_word)))
      return -EFAULT;
    // Only the first word is replaced; the state of signals 33 and above is carried over from the
    // current mask.
    sigset_t new_blocked = current->blocked;
    switch (how) {
      case SIG_BLOCK: new_blocked.sig[0] |= new_word; break;
      case SIG_UNBLOCK: new_blocked.sig[0] &= ~new_word; break;
      case SIG_SETMASK: new_blocked.sig[0] = new_word; break;
      default: return -EINVAL;
    }
    set_current_blocked(&new_blocked);
  }
  if (oset && put_user_bytes(oset, &old_set, sizeof(old_set)))
    return -EFAULT;
  return 0;
}

namespace {

void pending_set(sigset_t *pending) {
  irq_save_guard guard;
  sigorsets(pending, &current->pending.signal, &current->signal->shared_pending.signal);
  // Only blocked signals are reported as pending, since the others are about to be delivered.
  sigandsets(pending, pending, &current->blocked);
}

}  // namespace

long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize) {
  // A smaller size is accepted, unlike in the other calls here, and receives just the leading
  // bytes of the set.
  if (sigsetsize > sizeof(sigset_t))
    return -EINVAL;
  sigset_t set;
  pending_set(&set);
  return put_user_bytes(uset, &set, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(u32 __user *uset) {
  sigset_t set;
  pending_set(&set);
  return put_user_bytes(uset, &set.sig[0], sizeof(u32)) ? -EFAULT : 0;
}

long sys_rt_sigtimedwait(const sigset_t __user *uthese, siginfo __user *uinfo, const timespec __user *uts,
                         size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t))
    return -EINVAL;
  sigset_t these;
  if (copy_sigset_from_user(&these, uthese))
    return -EFAULT;
  timespec ts;
  if (uts) {
    if (get_user_bytes(&ts, uts, sizeof(ts)))
      return -EFAULT;
    // The cast catches negative values too: -1 becomes 4294967295, which is over the limit.
    if (ts.tv_sec < 0 || static_cast<u32>(ts.tv_nsec) >= 1000000000u)
      return -EINVAL;
  }
  task_struct *tsk = current;
  sigdelsetmask(&these, sigmask(SIGKILL) | sigmask(SIGSTOP));
  sigset_t mask = these;
  signotset(&mask);  // dequeue_signal takes what is not in its mask

  siginfo info;
  int sig;
  bool timed_out = false;
  {
    irq_save_guard irqs;
    sig = dequeue_signal(tsk, &mask, &info);
    bool zero = uts && ts.tv_sec == 0 && ts.tv_nsec == 0;
    if (!sig && !zero) {
      // The ordinary mask is kept in real_blocked while the awaited signals are unblocked so that
      // they can end the sleep. sig_ignored and complete_signal look at it, so an awaited signal
      // is neither dropped as ignored nor turned into an immediate death of the process.
      tsk->real_blocked = tsk->blocked;
      sigandnsets(&tsk->blocked, &tsk->blocked, &these);
      recalc_sigpending();
      irqs.unlock();
      __set_current_state(TASK_INTERRUPTIBLE);
      int ret;
      if (uts) {
        ktime_t to = ktime_set(ts.tv_sec, ts.tv_nsec);
        ret = schedule_hrtimeout_range(&to, current_timer_slack_ns(), HRTIMER_MODE_REL);
      } else {
        ret = schedule_hrtimeout_range(nullptr, 0, HRTIMER_MODE_REL);
      }
      timed_out = ret == 0;
      irqs.relock();
      // The old mask is back before the second dequeue. That dequeue goes by mask, not by blocked,
      // so it still finds the awaited signal.
      __set_current_blocked(&tsk->real_blocked);
      sigemptyset(&tsk->real_blocked);
      sig = dequeue_signal(tsk, &mask, &info);
    } else if (!sig) {
      timed_out = true;
    }
  }
  if (sig) {
    if (uinfo && copy_siginfo_to_user(uinfo, &info))
      return -EFAULT;
    return sig;
  }
  // Without a signal from the set, a finished timeout gives -EAGAIN, and a sleep ended by some
  // other signal gives -EINTR.
  return timed_out ? -EAGAIN : -EINTR;
}

long sys_rt_sigsuspend(const sigset_t __user *unewset, size_t sigsetsize) {
  if (sigsetsize != sizeof(sigset_t))
    return -EINVAL;
  sigset_t newset;
  if (copy_sigset_from_user(&newset, unewset))
    return -EFAULT;
  sigdelsetmask(&newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
  // Saved before the temporary mask is installed. The flag set at the end asks for it to be
  // restored on the way out, after get_signal has chosen a signal under the temporary mask.
  current->saved_sigmask = current->blocked;
  set_current_blocked(&newset);
  sleep_until_signal();
  WARN_ON(!signal_pending(current));
  set_thread_flag(TIF_RESTORE_SIGMASK);
  return -ERESTARTNOHAND;
}

long sys_pause() {
  sleep_until_signal();
  return -ERESTARTNOHAND;
}

long sys_sigaltstack(const stack_t __user *uss, stack_t __user *uoss) {
  stack_t new_ss, old_ss;
  if (uss && get_user_bytes(&new_ss, uss, sizeof(new_ss)))
    return -EFAULT;
  int err = do_sigaltstack(uss ? &new_ss : nullptr, &old_ss, current_user_sp());
  if (!err && uoss && put_user_bytes(uoss, &old_ss, sizeof(old_ss)))
    err = -EFAULT;
  return err;
}

// A restart function for calls with nothing to resume: sys_restart_syscall then simply returns
// -EINTR.
long do_no_restart_syscall(restart_block *) { return -EINTR; }

long sys_restart_syscall() {
  restart_block *restart = current_restart_block();
  return restart->fn(restart);
}

}  // namespace zavik
