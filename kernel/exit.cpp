// Process exit and wait: do_exit takes the current task apart in a fixed
// order, hands its children to a new parent, tells its own parent and
// leaves a zombie (or releases itself); release_task removes a dead task
// from every table; wait4 and waitid find, report and reap children.
#include <asm/page.h>
#include <asm/thread_info.h>
#include <zavik/coredump.h>
#include <zavik/posix-timers.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/futex.h>
#include <zavik/hrtimer.h>
#include <zavik/iocontext.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/mm.h>
#include <zavik/mm_types.h>
#include <zavik/oom.h>
#include <zavik/slab.h>
#include <zavik/mm_struct.h>
#include <zavik/panic.h>
#include <zavik/pid.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/rcupdate.h>
#include <zavik/resource.h>
#include <zavik/rwsem.h>
#include <zavik/splice.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/string.h>
#include <zavik/sys.h>
#include <zavik/task_work.h>
#include <zavik/uaccess.h>
#include <zavik/rculist.h>
#include <zavik/wait.h>
#include <zavik/writeback.h>

namespace zavik {

extern int process_counts;

namespace {

bool ptrace_reparented(const task_struct *child) { return !same_thread_group(child->real_parent, child->parent); }

bool delay_group_leader(const task_struct *p) { return thread_group_leader(p) && !thread_group_empty(p); }

void __unhash_process(task_struct *p, bool group_dead) {
  nr_threads--;
  detach_pid(p, PIDTYPE_PID);
  if (group_dead) {
    detach_pid(p, PIDTYPE_PGID);
    detach_pid(p, PIDTYPE_SID);
    list_del_rcu(&p->tasks);
    list_del_init(&p->sibling);
    process_counts--;
  }
  list_del_rcu(&p->thread_group);
  list_del_rcu(&p->thread_node);
}

// The signal side of the release: the group's accounting, the pid links
// and lists, the handler table. Interrupts masked.
void __exit_signal(task_struct *tsk) {
  signal_struct *sig = tsk->signal;
  bool group_dead = thread_group_leader(tsk);
  sighand_struct *sighand = tsk->sighand;
  tty_struct *tty = nullptr;

  posix_cpu_timers_exit(tsk);
  if (group_dead)
    posix_cpu_timers_exit_group(tsk);
  if (group_dead) {
    tty = sig->tty;
    sig->tty = nullptr;
  } else {
    // exec waits for the other threads to be released.
    if (sig->notify_count > 0 && !--sig->notify_count)
      wake_up_process(sig->group_exit_task);
    if (tsk == sig->curr_target)
      sig->curr_target = next_thread(tsk);
  }
  add_device_randomness(&tsk->se.sum_exec_runtime, sizeof(tsk->se.sum_exec_runtime));

  write_seqlock(&sig->stats_lock);
  sig->utime += tsk->utime;
  sig->stime += tsk->stime;
  sig->gtime += tsk->gtime;
  sig->min_flt += tsk->min_flt;
  sig->maj_flt += tsk->maj_flt;
  sig->nvcsw += tsk->nvcsw;
  sig->nivcsw += tsk->nivcsw;
  sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
  write_sequnlock(&sig->stats_lock);
  sig->nr_threads--;
  __unhash_process(tsk, group_dead);

  flush_sigqueue(&tsk->pending);
  tsk->sighand = nullptr;
  __cleanup_sighand(sighand);
  clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
  if (group_dead) {
    flush_sigqueue(&sig->shared_pending);
    tty_kref_put(tty);
  }
}

void delayed_put_task_struct(rcu_head *rhp) { put_task_struct(container_of(rhp, task_struct, rcu)); }

task_struct *find_alive_thread(task_struct *p) {
  task_struct *t;
  for_each_thread(p, t) {
    if (!(t->flags & PF_EXITING))
      return t;
  }
  return nullptr;
}

// The namespace's reaper, or another live thread of father's group when
// father is the reaper itself.
task_struct *find_child_reaper(task_struct *father) {
  pid_namespace *pid_ns = task_active_pid_ns(father);
  task_struct *reaper = pid_ns->child_reaper;
  if (likely(reaper != father))
    return reaper;
  reaper = find_alive_thread(father);
  if (reaper) {
    pid_ns->child_reaper = reaper;
    return reaper;
  }
  // The initial namespace's init panicked before it got here.
  panic("exit: the last thread of the pid namespace's init exited");
}

// A live thread of father's group; else the nearest subreaper ancestor's;
// else the namespace's reaper.
task_struct *find_new_reaper(task_struct *father, task_struct *child_reaper) {
  if (task_struct *thread = find_alive_thread(father))
    return thread;
  if (father->signal->has_child_subreaper) {
    unsigned ns_level = task_pid(father)->level;
    for (task_struct *reaper = father->real_parent; task_pid(reaper)->level == ns_level;
         reaper = reaper->real_parent) {
      if (reaper == &init_task)
        break;
      if (!reaper->signal->is_child_subreaper)
        continue;
      if (task_struct *thread = find_alive_thread(reaper))
        return thread;
    }
  }
  return child_reaper;
}

bool has_stopped_jobs(pid *pgrp) {
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    if (p->signal->flags & SIGNAL_STOP_STOPPED)
      return true;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return false;
}

// A process group losing its last link to another group of its session
// while a member is stopped gets SIGHUP and SIGCONT, or it would stay
// stopped with nobody to continue it.
void kill_orphaned_pgrp(task_struct *tsk, task_struct *parent) {
  pid *pgrp = task_pgrp(tsk);
  task_struct *ignored_task = tsk;
  if (!parent)
    parent = tsk->real_parent;  // exit: our parent, without ourselves
  else
    ignored_task = nullptr;  // reparenting: our child's group
  if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
      will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
    __kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
    __kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
  }
}

void reparent_leader(task_struct *father, task_struct *p, list_head *dead) {
  if (unlikely(p->exit_state == EXIT_DEAD))
    return;
  // The new parent knows nothing of a clone child's special exit signal.
  p->exit_signal = SIGCHLD;
  if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
    if (do_notify_parent(p, p->exit_signal)) {
      p->exit_state = EXIT_DEAD;
      list_add(&p->ptrace_entry, dead);
    }
  }
  kill_orphaned_pgrp(p, father);
}

void forget_original_parent(task_struct *father, list_head *dead) {
  if (unlikely(!list_empty(&father->ptraced)))
    exit_ptrace(father, dead);
  task_struct *reaper = find_child_reaper(father);
  if (list_empty(&father->children))
    return;
  reaper = find_new_reaper(father, reaper);
  task_struct *p;
  list_for_each_entry(p, &father->children, sibling) {
    task_struct *t;
    for_each_thread(p, t) {
      t->real_parent = reaper;
      if (likely(!t->ptrace))
        t->parent = t->real_parent;
      if (t->pdeath_signal)
        group_send_sig_info(t->pdeath_signal, SEND_SIG_PRIV, t);
    }
    if (!same_thread_group(reaper, father))
      reparent_leader(father, p, dead);
  }
  list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(task_struct *tsk, bool group_dead) {
  LIST_HEAD(dead);
  {
    irq_save_guard guard;  // the task list, for writing
    forget_original_parent(tsk, &dead);
    if (group_dead)
      kill_orphaned_pgrp(tsk->group_leader, nullptr);

    bool autoreap;
    if (unlikely(tsk->ptrace)) {
      int sig = (thread_group_leader(tsk) && thread_group_empty(tsk) && !ptrace_reparented(tsk)) ? tsk->exit_signal
                                                                                              : SIGCHLD;
      autoreap = do_notify_parent(tsk, sig);
    } else if (thread_group_leader(tsk)) {
      // A leader with live threads stays a zombie; the last thread's
      // release tells the parent.
      autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
    } else {
      autoreap = true;
    }
    tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
    if (tsk->exit_state == EXIT_DEAD)
      list_add(&tsk->ptrace_entry, &dead);
    if (unlikely(tsk->signal->notify_count < 0))
      wake_up_process(tsk->signal->group_exit_task);
  }
  task_struct *p, *n;
  list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
    list_del_init(&p->ptrace_entry);
    release_task(p);
  }
}

// The task's hold on its address space: the clear-child-tid store and the
// vfork completion, then the user reference (the record reference stays
// with active_mm until the last switch).
void exit_mm() {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  exit_mm_release(tsk, mm);
  if (!mm)
    return;
  down_read(&mm->mmap_sem);
  // A user of a space being dumped joins the dumper's list and sleeps until
  // the dump is over, its registers still in place for the dump.
  if (core_state *cs = mm->core_state) {
    core_thread self;
    up_read(&mm->mmap_sem);
    self.task = tsk;
    {
      irq_save_guard guard;  // the list's other writers
      self.next = cs->dumper.next;
      cs->dumper.next = &self;
    }
    if (atomic_dec_and_test(&cs->nr_threads))
      complete(&cs->startup);
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!*static_cast<task_struct *volatile *>(&self.task))
        break;
      schedule();
    }
    __set_current_state(TASK_RUNNING);
    down_read(&mm->mmap_sem);
  }
  mmgrab(mm);
  {
    irq_save_guard guard;
    tsk->mm = nullptr;
  }
  up_read(&mm->mmap_sem);
  mmput(mm);
  if (test_thread_flag(TIF_MEMDIE))
    exit_oom_victim();
}

}  // namespace

void release_task(task_struct *p) {
  for (;;) {
    rcu_read_lock();
    atomic_dec(&__task_cred(p)->user->processes);
    rcu_read_unlock();
    proc_flush_task(p);
    task_struct *leader;
    bool zap_leader = false;
    {
      irq_save_guard guard;
      BUG_ON(!list_empty(&p->ptraced));
      if (unlikely(p->ptrace))
        __ptrace_unlink(p);
      __exit_signal(p);
      // The last thread of a zombie leader's group tells the leader's parent.
      leader = p->group_leader;
      if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
        zap_leader = do_notify_parent(leader, leader->exit_signal);
        if (zap_leader)
          leader->exit_state = EXIT_DEAD;
      }
    }
    call_rcu(&p->rcu, delayed_put_task_struct);
    if (likely(!zap_leader))
      return;
    p = leader;
  }
}

void release_unexited_task(task_struct *p) {
  irq_save_guard guard;
  if (!pid_alive(p))
    return;
  p->exit_state = EXIT_DEAD;
  __exit_signal(p);
  put_signal_struct(p->signal);
}

bool will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task) {
  task_struct *p;
  do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
    if (p == ignored_task || (p->exit_state && thread_group_empty(p)) || is_global_init(p->real_parent))
      continue;
    if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
      return false;
  }
  while_each_pid_task(pgrp, PIDTYPE_PGID, p);
  return true;
}

bool is_current_pgrp_orphaned() {
  irq_save_guard guard;
  return will_become_orphaned_pgrp(task_pgrp(current), nullptr);
}

__noreturn void do_exit(long code) {
  task_struct *tsk = current;
  if (unlikely(in_interrupt()))
    panic("Aiee, killing interrupt handler!");
  if (unlikely(!tsk->pid))
    panic("Attempted to kill the idle task!");

  task_thread_info(tsk)->addr_limit = USER_ADDR_LIMIT;
  if (unlikely(preempt_count())) {
    pr_info("note: %s[%d] exited with preempt_count %d\n", tsk->comm, task_pid_nr(tsk), preempt_count());
    preempt_count_sub(preempt_count());
  }

  if (unlikely(tsk->ptrace & (1u << (PTRACE_EVENT_EXIT + PTRACE_OPT_SHIFT)))) {
    tsk->ptrace_message = static_cast<unsigned long>(code);
    ptrace_notify((PTRACE_EVENT_EXIT << 8) | SIGTRAP);
  }

  // A fault inside our own exit: stop here for good.
  if (unlikely(tsk->flags & PF_EXITING)) {
    pr_alert("Fixing recursive fault but reboot is needed!\n");
    futex_exit_recursive(tsk);
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }

  exit_signals(tsk);  // sets PF_EXITING

  bool group_dead = atomic_dec_and_test(&tsk->signal->live);
  if (group_dead) {
    if (unlikely(is_global_init(tsk)))
      panic("Attempted to kill init! exitcode=0x%08x\n",
            tsk->signal->group_exit_code ? tsk->signal->group_exit_code : static_cast<int>(code));
    hrtimer_cancel(&tsk->signal->real_timer);
    exit_itimers(tsk->signal);
    if (mm_struct *mm = tsk->mm) {
      unsigned long rss = max(mm->hiwater_rss, get_mm_rss(mm));
      if (tsk->signal->maxrss < rss)
        tsk->signal->maxrss = rss;
    }
  }
  tsk->exit_code = static_cast<int>(code);

  exit_mm();
  exit_sem(tsk);
  exit_shm(tsk);
  exit_files(tsk);
  exit_fs(tsk);
  if (group_dead)
    disassociate_ctty(1);
  exit_task_namespaces(tsk);
  task_work_run();
  exit_thread(tsk);

  exit_notify(tsk, group_dead);
  // A PI state kept for a lock the task never took.
  kfree(tsk->pi_state_cache);
  tsk->pi_state_cache = nullptr;
  if (tsk->task_frag.pg) {
    put_page(tsk->task_frag.pg);
    tsk->task_frag.pg = nullptr;
  }
  exit_io_context(tsk);
  free_splice_pipe(tsk);
  // Pages dirtied since the last throttle check are charged to the next
  // task that dirties pages.
  exited_dirtied_pages += tsk->nr_dirtied;
  do_task_dead();
}

__noreturn void complete_and_exit(completion *comp, long code) {
  if (comp)
    complete(comp);
  do_exit(code);
}

__noreturn void do_group_exit(int exit_code) {
  // A death by signal 128 carries 0x80 here, which also is the core-dump
  // mark; it is reported as it stands rather than stopping the system.
  signal_struct *sig = current->signal;
  if (signal_group_exit(sig)) {
    exit_code = sig->group_exit_code;
  } else if (!thread_group_empty(current)) {
    irq_save_guard guard;  // the handler lock
    if (signal_group_exit(sig)) {
      exit_code = sig->group_exit_code;  // another thread won
    } else {
      sig->group_exit_code = exit_code;
      sig->flags = SIGNAL_GROUP_EXIT;
      zap_other_threads(current);
    }
  }
  do_exit(exit_code);
}

ZAVIK_ASM_LINKAGE long sys_exit(int error_code) { do_exit(EXIT_CODE(error_code)); }
ZAVIK_ASM_LINKAGE long sys_exit_group(int error_code) { do_group_exit(EXIT_CODE(error_code)); }

ZAVIK_ASM_LINKAGE long sys_getpid() { return task_tgid_vnr(current); }
ZAVIK_ASM_LINKAGE long sys_gettid() { return task_pid_vnr(current); }
ZAVIK_ASM_LINKAGE long sys_getppid() {
  rcu_read_lock();
  long pid = task_tgid_vnr(rcu_dereference(current->real_parent));
  rcu_read_unlock();
  return pid;
}

// ---- Wait ------------------------------------------------------------------------

namespace {

struct waitid_info {
  int pid;
  u32 uid;
  int status;
  int cause;
};

struct wait_opts {
  int wo_type;  // pid_type, or PIDTYPE_MAX for any child
  int wo_flags;
  pid *wo_pid;
  waitid_info *wo_info;
  int wo_stat;
  rusage *wo_rusage;
  wait_queue_entry child_wait;
  int notask_error;
};

pid *task_pid_type(task_struct *task, int type) {
  if (type != PIDTYPE_PID)
    task = task->group_leader;
  return task->pids[type].pid;
}

bool eligible_pid(wait_opts *wo, task_struct *p) {
  return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(wait_opts *wo, bool ptrace, task_struct *p) {
  if (!eligible_pid(wo, p))
    return false;
  // A tracer and __WALL see every child; otherwise __WCLONE picks the
  // children whose exit signal is not SIGCHLD.
  if (ptrace || (wo->wo_flags & __WALL))
    return true;
  return (p->exit_signal != SIGCHLD) == ((wo->wo_flags & __WCLONE) != 0);
}

// The child's real user id as the caller's namespace numbers it.
u32 child_uid(task_struct *p) { return from_kuid_munged(current_user_ns(), task_uid(p)); }

// Resource usage of p's group and its reaped children.
void child_rusage(task_struct *p, rusage *r) { getrusage(p, RUSAGE_BOTH, r); }

void fill_info(wait_opts *wo, int pid, u32 uid, int status, int cause) {
  if (waitid_info *infop = wo->wo_info) {
    infop->pid = pid;
    infop->uid = uid;
    infop->status = status;
    infop->cause = cause;
  }
}

int wait_task_zombie(wait_opts *wo, task_struct *p) {
  if (!(wo->wo_flags & WEXITED))
    return 0;
  int pid = task_pid_vnr(p);
  u32 uid = child_uid(p);
  int status;
  if (unlikely(wo->wo_flags & WNOWAIT)) {
    // Reported, but left in place for a later wait.
    status = p->exit_code;
    if (wo->wo_rusage)
      child_rusage(p, wo->wo_rusage);
  } else {
    // The first waiter to move it out of EXIT_ZOMBIE reaps it.
    int state = (ptrace_reparented(p) && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
    if (p->exit_state != EXIT_ZOMBIE)
      return 0;
    p->exit_state = state;
    if (state == EXIT_DEAD && thread_group_leader(p)) {
      signal_struct *psig = current->signal, *sig = p->signal;
      u64 tgutime, tgstime;
      thread_group_cputime_adjusted(p, &tgutime, &tgstime);
      psig->cutime += tgutime + sig->cutime;
      psig->cstime += tgstime + sig->cstime;
      psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
      psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
      psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
      psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
      psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
      psig->cinblock += sig->inblock + sig->cinblock;
      psig->coublock += sig->oublock + sig->coublock;
      unsigned long maxrss = max(sig->cmaxrss, sig->maxrss);
      if (psig->cmaxrss < maxrss)
        psig->cmaxrss = maxrss;
    }
    if (wo->wo_rusage)
      child_rusage(p, wo->wo_rusage);
    status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
    wo->wo_stat = status;
    if (state == EXIT_TRACE) {
      // Reaped by its tracer; the real parent still hears of it.
      __ptrace_unlink(p);
      state = do_notify_parent(p, p->exit_signal) ? EXIT_DEAD : EXIT_ZOMBIE;
      p->exit_state = state;
    }
    if (state == EXIT_DEAD)
      release_task(p);
  }
  if ((status & 0x7f) == 0)
    fill_info(wo, pid, uid, status >> 8, CLD_EXITED);
  else
    fill_info(wo, pid, uid, status & 0x7f, (status & 0x80) ? CLD_DUMPED : CLD_KILLED);
  return pid;
}

int *task_stopped_code(task_struct *p, bool ptrace) {
  if (ptrace) {
    if ((p->state & __TASK_TRACED) && !(p->jobctl & JOBCTL_LISTENING))
      return &p->exit_code;
  } else if (p->signal->flags & SIGNAL_STOP_STOPPED) {
    return &p->signal->group_exit_code;
  }
  return nullptr;
}

int wait_task_stopped(wait_opts *wo, bool ptrace, task_struct *p) {
  if (!ptrace && !(wo->wo_flags & WUNTRACED))
    return 0;
  int *p_code = task_stopped_code(p, ptrace);
  if (!p_code || !*p_code)
    return 0;
  // Reported once per stop: the code is consumed.
  int exit_code = *p_code;
  if (!(wo->wo_flags & WNOWAIT))
    *p_code = 0;
  int pid = task_pid_vnr(p);
  if (wo->wo_rusage)
    child_rusage(p, wo->wo_rusage);
  if (!(wo->wo_flags & WNOWAIT))
    wo->wo_stat = (exit_code << 8) | 0x7f;
  fill_info(wo, pid, child_uid(p), exit_code, ptrace ? CLD_TRAPPED : CLD_STOPPED);
  return pid;
}

int wait_task_continued(wait_opts *wo, task_struct *p) {
  if (!(wo->wo_flags & WCONTINUED))
    return 0;
  if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
    return 0;
  if (!(wo->wo_flags & WNOWAIT))
    p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
  int pid = task_pid_vnr(p);
  if (wo->wo_rusage)
    child_rusage(p, wo->wo_rusage);
  if (!wo->wo_info)
    wo->wo_stat = 0xffff;
  else
    fill_info(wo, pid, child_uid(p), SIGCONT, CLD_CONTINUED);
  return pid;
}

int wait_consider_task(wait_opts *wo, bool ptrace, task_struct *p) {
  int exit_state = p->exit_state;
  if (unlikely(exit_state == EXIT_DEAD))
    return 0;
  if (!eligible_child(wo, ptrace, p))
    return 0;
  if (unlikely(exit_state == EXIT_TRACE)) {
    // Its tracer reaps it first; it will be ours after that.
    if (likely(!ptrace))
      wo->notask_error = 0;
    return 0;
  }
  // The real parent acts as tracer when the tracer is of its own group.
  if (likely(!ptrace) && unlikely(p->ptrace) && !ptrace_reparented(p))
    ptrace = true;

  if (exit_state == EXIT_ZOMBIE) {
    if (!delay_group_leader(p) && (unlikely(ptrace) || likely(!p->ptrace)))
      return wait_task_zombie(wo, p);
    if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
      wo->notask_error = 0;
  } else {
    wo->notask_error = 0;
  }
  if (int ret = wait_task_stopped(wo, ptrace, p))
    return ret;
  return wait_task_continued(wo, p);
}

int do_wait_thread(wait_opts *wo, task_struct *tsk) {
  task_struct *p;
  list_for_each_entry(p, &tsk->children, sibling) {
    if (int ret = wait_consider_task(wo, false, p))
      return ret;
  }
  return 0;
}

int ptrace_do_wait(wait_opts *wo, task_struct *tsk) {
  task_struct *p;
  list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
    if (int ret = wait_consider_task(wo, true, p))
      return ret;
  }
  return 0;
}

int child_wait_callback(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  wait_opts *wo = container_of(wait, wait_opts, child_wait);
  auto *p = static_cast<task_struct *>(key);
  if (!eligible_pid(wo, p))
    return 0;
  if ((wo->wo_flags & __WNOTHREAD) && wait->priv != p->parent)
    return 0;
  return default_wake_function(wait, mode, sync, key);
}

long do_wait(wait_opts *wo) {
  wo->child_wait = {0, current, child_wait_callback, LIST_HEAD_INIT(wo->child_wait.entry)};
  add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  long retval;
  for (;;) {
    wo->notask_error = -ECHILD;
    if (wo->wo_type < PIDTYPE_MAX && (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type]))) {
      retval = wo->notask_error;
      break;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    retval = 0;
    {
      irq_save_guard guard;  // the task list, for reading
      task_struct *tsk = current;
      do {
        retval = do_wait_thread(wo, tsk);
        if (!retval)
          retval = ptrace_do_wait(wo, tsk);
        if (retval || (wo->wo_flags & __WNOTHREAD))
          break;
        tsk = next_thread(tsk);
      } while (tsk != current);
    }
    if (retval)
      break;
    retval = wo->notask_error;
    if (retval || (wo->wo_flags & WNOHANG))
      break;
    retval = -ERESTARTSYS;
    if (signal_pending(current))
      break;
    schedule();
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
  return retval;
}

long kernel_waitid(int which, int upid, waitid_info *infop, int options, rusage *ru) {
  if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
    return -EINVAL;
  if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
    return -EINVAL;
  int type;
  pid *p = nullptr;
  switch (which) {
    case P_ALL:
      type = PIDTYPE_MAX;
      break;
    case P_PID:
    case P_PGID:
      type = which == P_PID ? PIDTYPE_PID : PIDTYPE_PGID;
      if (upid <= 0)
        return -EINVAL;
      p = find_get_pid(upid);
      break;
    default:
      return -EINVAL;
  }
  wait_opts wo = {};
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = options;
  wo.wo_info = infop;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  put_pid(p);
  return ret;
}

}  // namespace

void __wake_up_parent(task_struct *p, task_struct *parent) {
  __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

long kernel_wait4(int upid, int __user *stat_addr, int options, rusage *ru) {
  if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
    return -EINVAL;
  // -INT_MIN has no positive counterpart.
  if (upid == static_cast<int>(0x80000000u))
    return -ESRCH;
  int type;
  pid *p = nullptr;
  if (upid == -1) {
    type = PIDTYPE_MAX;
  } else if (upid < 0) {
    type = PIDTYPE_PGID;
    p = find_get_pid(-upid);
  } else if (upid == 0) {
    type = PIDTYPE_PGID;
    p = get_task_pid(current, PIDTYPE_PGID);
  } else {
    type = PIDTYPE_PID;
    p = find_get_pid(upid);
  }
  wait_opts wo = {};
  wo.wo_type = type;
  wo.wo_pid = p;
  wo.wo_flags = options | WEXITED;
  wo.wo_rusage = ru;
  long ret = do_wait(&wo);
  put_pid(p);
  if (ret > 0 && stat_addr && copy_to_user(stat_addr, &wo.wo_stat, sizeof(wo.wo_stat)))
    ret = -EFAULT;
  return ret;
}

ZAVIK_ASM_LINKAGE long sys_wait4(int upid, int __user *stat_addr, int options, void __user *ru) {
  rusage r;
  long ret = kernel_wait4(upid, stat_addr, options, ru ? &r : nullptr);
  if (ret > 0 && ru && copy_to_user(ru, &r, sizeof(r)))
    return -EFAULT;
  return ret;
}

ZAVIK_ASM_LINKAGE long sys_waitpid(int upid, int __user *stat_addr, int options) {
  return kernel_wait4(upid, stat_addr, options, nullptr);
}

ZAVIK_ASM_LINKAGE long sys_waitid(int which, int upid, void __user *infop, int options, void __user *ru) {
  rusage r;
  waitid_info info = {};
  long err = kernel_waitid(which, upid, &info, options, ru ? &r : nullptr);
  int signo = 0;
  if (err > 0) {
    signo = SIGCHLD;
    err = 0;
    if (ru && copy_to_user(ru, &r, sizeof(r)))
      return -EFAULT;
  }
  if (!infop)
    return err;
  // The o32 siginfo head: signo, code, errno, then pid, uid, status.
  const s32 head[6] = {signo, info.cause, 0, info.pid, static_cast<s32>(info.uid), info.status};
  if (!access_ok(infop, 128) || copy_to_user(infop, head, sizeof(head)))
    return -EFAULT;
  return err;
}

}  // namespace zavik
