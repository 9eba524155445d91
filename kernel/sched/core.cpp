// The scheduler's core: the run queue and its start-up, schedule and the
// context switch, wake-ups, fork-time set-up, the tick, yields and the task
// dumps. The kernel is not preemptible: the processor changes hands only in
// __schedule, called by a task that blocks, at cond_resched and yields, and
// on the return to user space while TIF_NEED_RESCHED is set.
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/mm.h>
#include <zavik/module.h>
#include <zavik/rcupdate.h>
#include <zavik/sched/mm.h>
#include <zavik/capability.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/blkdev.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/panic.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched/loadavg.h>
#include <zavik/sched/signal.h>
#include <zavik/sched_clock.h>
#include <zavik/spinlock.h>
#include <zavik/sched/task.h>
#include <zavik/uaccess.h>
#include <zavik/wait.h>
#include <zavik/wait_bit.h>
#include <zavik/workqueue.h>

#include <asm/stacktrace.h>

#include <asm/mmu_context.h>
#include <asm/switch_to.h>

#include "sched.h"

namespace zavik {

// The boot context runs as the initial task until sched_init makes it the idle task.
rq runqueue = {
    .nr_running = 0,
    .load = {},
    .nr_switches = 0,
    .cfs = {},
    .rt = {},
    .dl = {},
    .nr_uninterruptible = 0,
    .curr = &init_task,
    .idle = nullptr,
    .prev_mm = nullptr,
    .clock_update_flags = 0,
    .clock = 0,
    .clock_task = 0,
    .nr_iowait = {},
    .calc_load_update = 0,
    .calc_load_active = 0,
    .hrtick_timer = {},
};
int scheduler_running;

// Nice-to-weight: each step of nice is a factor of about 1.25 in weight.
const int sched_prio_to_weight[40] = {
    /* -20 */ 88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    /* -10 */ 9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    /*   0 */ 1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    /*  10 */ 110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight, so that dividing by a weight is a multiplication.
const u32 sched_prio_to_wmult[40] = {
    /* -20 */ 48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,    287308,    360437,
    /* -10 */ 449829,    563644,    704093,    875809,    1099582,   1376151,   1717300,   2157191,   2708050,   3363326,
    /*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,  12820798,  15790321,  19976592,  24970740,  31350126,
    /*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

namespace {

void __schedule(bool preempt);

// The scheduler clock, read in place on the board (host tests supply their own).
__always_inline u64 rq_clock_read() {
#if defined(ZAVIK_TARGET)
  return sched_clock_inline();
#else
  return sched_clock();
#endif
}

// The run queue's clocks moved to now. One processor with one counter: the
// processor's scheduler clock is sched_clock itself, read directly. Inline
// for the switch, which reads it once.
__always_inline void __update_rq_clock(rq *rq) {
  if (rq->clock_update_flags & RQCF_ACT_SKIP)
    return;
  s64 delta = static_cast<s64>(rq_clock_read() - rq->clock);
  if (delta < 0)
    return;
  rq->clock += static_cast<u64>(delta);
  rq->clock_task += static_cast<u64>(delta);
}

int __normal_prio(const task_struct *p) { return p->static_prio; }

// A boosted (real-time) priority stays until the booster lets go.
int effective_prio(task_struct *p) {
  p->normal_prio = normal_prio(p);
  if (!rt_prio(p->prio))
    return p->normal_prio;
  return p->prio;
}

// Clears the scheduling state of a new task (or of the idle task).
void __sched_fork(task_struct *p) {
  p->on_rq = 0;
  p->se.on_rq = 0;
  p->se.exec_start = 0;
  p->se.sum_exec_runtime = 0;
  p->se.prev_sum_exec_runtime = 0;
  p->se.vruntime = 0;
  RB_CLEAR_NODE(&p->se.run_node);
  INIT_LIST_HEAD(&p->rt.run_list);
  p->rt.timeout = 0;
  p->rt.time_slice = static_cast<unsigned int>(sched_rr_timeslice);
  p->rt.on_rq = 0;
  p->rt.on_list = 0;
  RB_CLEAR_NODE(&p->dl.rb_node);
  init_dl_task_timer(&p->dl);
  init_dl_inactive_task_timer(&p->dl);
  __dl_clear_params(p);
  p->dl.runtime = 0;
  p->dl.deadline = 0;
  p->dl.dl_boosted = 0;
}

void __schedule_bug(task_struct *prev) {
  if (oops_in_progress)
    return;
  printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
         task_thread_info(prev)->preempt_count);
  print_modules();
  if (panic_on_warn)
    panic("scheduling while atomic\n");
  dump_stack();
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

// Picks the task to run next; each class's pick puts prev back itself.
task_struct *pick_next_task(rq *rq, task_struct *prev) {
  task_struct *p;
  // Only fair tasks runnable: no walk over the chain.
  const sched_class *prev_class = prev->sched_class;
  const bool prev_idle = prev_class == &idle_sched_class;
  if (likely((prev_idle || prev_class == &fair_sched_class) && rq->nr_running == rq->cfs.h_nr_running)) {
    // Nothing runnable (a task went to sleep and none waits): the fair
    // pick would return nothing, so the idle class's pick comes at once,
    // in place: put prev back, take the idle task.
    if (!rq->cfs.nr_running) {
      prev_class->put_prev_task(rq, prev);
      return rq->idle;
    }
    // The fair pick, which knows from here whether prev is the idle task.
    return pick_next_task_fair_fast(rq, prev, prev_idle);
  }
again:
  for (const sched_class *cls = sched_class_highest; cls; cls = cls->next) {
    p = cls->pick_next_task(rq, prev, nullptr);
    if (p) {
      if (unlikely(p == RETRY_TASK))
        goto again;
      return p;
    }
  }
  BUG();  // the idle class always has the idle task
}

// The end of every switch, in the task switched to.
__always_inline void finish_task_switch(task_struct *prev) {
  rq *rq = this_rq();
  thread_info *ti = task_thread_info(rq->curr);
  if (WARN_ONCE(ti->preempt_count != 0, "corrupted preempt_count: %s/%d/0x%x\n", rq->curr->comm,
                rq->curr->pid, ti->preempt_count))
    ti->preempt_count = 0;
  mm_struct *mm = rq->prev_mm;
  rq->prev_mm = nullptr;
  long prev_state = prev->state;
  local_irq_enable();
  if (mm)
    mmdrop(mm);
  if (unlikely(prev_state == TASK_DEAD)) {
    if (prev->sched_class->task_dead)
      prev->sched_class->task_dead(prev);
    put_task_struct(prev);
  }
}

void context_switch(rq *rq, task_struct *prev, task_struct *next) {
  mm_struct *mm = next->mm;
  mm_struct *oldmm = prev->active_mm;
  // A kernel thread borrows the address space that is loaded. Between two
  // kernel threads the borrowed reference passes on as it is.
  if (!mm) {
    next->active_mm = oldmm;
    if (!prev->mm)
      prev->active_mm = nullptr;
    else if (oldmm)
      mmgrab(oldmm);
  } else {
    switch_mm(oldmm, mm, next);
    if (!prev->mm) {
      prev->active_mm = nullptr;
      rq->prev_mm = oldmm;
    }
  }
  rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
  prev = switch_to(prev, next);
  finish_task_switch(prev);
}

__section(".sched.text") noinline void __schedule(bool preempt) {
  rq *rq = this_rq();
  task_struct *prev = rq->curr;
  thread_info *ti = task_thread_info(prev);

  if (unlikely(ti->preempt_count)) {
    __schedule_bug(prev);
    ti->preempt_count = 0;
  }

  local_irq_disable();
#if defined(ZAVIK_TARGET)
  // The quiescent state, called only when it has callbacks to make ready.
  if (!rcu_qs_nothing_waits())
    rcu_sched_qs_irqoff();
#else
  rcu_sched_qs_irqoff();
#endif

  // A skip requested by the wake-up that asked for this schedule takes effect now.
  rq->clock_update_flags <<= 1;
  __update_rq_clock(rq);

  unsigned long *switch_count = &prev->nivcsw;
  // With interrupts masked nobody else changes the state: read it once.
  long prev_state = prev->state;
  if (!preempt && prev_state) {
    if (unlikely((prev_state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && signal_pending_state(prev_state, prev))) {
      prev->state = TASK_RUNNING;
    } else {
      deactivate_task(rq, prev, DEQUEUE_SLEEP | DEQUEUE_NOCLOCK);
      prev->on_rq = 0;
      if (prev->in_iowait)
        atomic_inc(&rq->nr_iowait);
      // A sleeping workqueue worker may hand its pool's work to another.
      if (prev->flags & PF_WQ_WORKER) {
        task_struct *to_wakeup = wq_worker_sleeping(prev);
        if (to_wakeup && !WARN_ONCE(to_wakeup == prev, "waking the sleeping worker itself\n") &&
            (to_wakeup->state & TASK_NORMAL)) {
          if (!task_on_rq_queued(to_wakeup)) {
            if (to_wakeup->in_iowait)
              atomic_dec(&rq->nr_iowait);
            activate_task(rq, to_wakeup, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
            to_wakeup->on_rq = TASK_ON_RQ_QUEUED;
            if (to_wakeup->flags & PF_WQ_WORKER)
              wq_worker_waking_up(to_wakeup, 0);
          }
          check_preempt_curr(rq, to_wakeup, 0);
          to_wakeup->state = TASK_RUNNING;
        }
      }
    }
    switch_count = &prev->nvcsw;
  }

  task_struct *next = pick_next_task(rq, prev);
  // Interrupts are masked: a plain update of the flag word cannot race.
  ti->flags &= ~(1UL << TIF_NEED_RESCHED);

  if (likely(prev != next)) {
    rq->nr_switches++;
    rq->curr = next;
    ++*switch_count;
    context_switch(rq, prev, next);
  } else {
    rq->clock_update_flags &= ~(RQCF_ACT_SKIP | RQCF_REQ_SKIP);
    local_irq_enable();
  }
}

}  // namespace

int io_schedule_prepare() {
  task_struct *p = current;
  int old_iowait = p->in_iowait;
  p->in_iowait = 1;
  // The requests this task waits for may still sit on its plug.
  blk_schedule_flush_plug(p);
  return old_iowait;
}

void io_schedule_finish(int token) { current->in_iowait = token & 1; }

extern "C" char __sched_text_start[], __sched_text_end[];

bool in_sched_functions(unsigned long addr) {
  return addr >= reinterpret_cast<unsigned long>(__sched_text_start) &&
         addr < reinterpret_cast<unsigned long>(__sched_text_end);
}

bool signal_pending_state(long state, task_struct *p) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
    return false;
  if (!signal_pending(p))
    return false;
  return (state & TASK_INTERRUPTIBLE) || sigismember(&p->pending.signal, SIGKILL);
}

// ---- Run queue ---------------------------------------------------------------

void set_load_weight(task_struct *p) {
  load_weight *load = &p->se.load;
  if (idle_policy(p->policy)) {
    load->weight = 3;
    load->inv_weight = 0x55555555;
    return;
  }
  int prio = p->static_prio - MAX_RT_PRIO;
  load->weight = static_cast<unsigned long>(sched_prio_to_weight[prio]);
  load->inv_weight = sched_prio_to_wmult[prio];
}

void update_rq_clock(rq *rq) { __update_rq_clock(rq); }

// Called with the run queue locked (interrupts masked), so a plain update of
// the flag word cannot race.
void resched_curr(rq *rq) {
  task_thread_info(rq->curr)->flags |= 1UL << TIF_NEED_RESCHED;
}

void resched_cpu(int cpu) {
  irq_save_guard guard;
  if (cpu == 0)
    resched_curr(this_rq());
}

namespace {

// Inline in the wake-up, which asks once a wait.
__always_inline void __check_preempt_curr(rq *rq, task_struct *p, int flags) {
  const sched_class *curr_class = rq->curr->sched_class;
  if (p->sched_class == curr_class) {
    curr_class->check_preempt_curr(rq, p, flags);
  } else if (curr_class == &idle_sched_class) {
    // The lowest class: a task of any other preempts it (the walk below
    // would meet that task's class first).
    resched_curr(rq);
  } else {
    for (const sched_class *cls = sched_class_highest; cls; cls = cls->next) {
      if (cls == curr_class)
        break;
      if (cls == p->sched_class) {
        resched_curr(rq);
        break;
      }
    }
  }
  // The schedule this asks for need not read the clock again.
  if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
    rq->clock_update_flags |= RQCF_REQ_SKIP;
}

}  // namespace

void check_preempt_curr(rq *rq, task_struct *p, int flags) { __check_preempt_curr(rq, p, flags); }

u64 to_ratio(u64 period, u64 runtime) {
  if (runtime == RUNTIME_INF)
    return 1ULL << 20;
  if (period == 0)
    return 0;
  return div64_u64(runtime << 20, period);
}

u64 global_rt_period() { return static_cast<u64>(sysctl_sched_rt_period) * 1000; }

u64 global_rt_runtime() {
  if (sysctl_sched_rt_runtime < 0)
    return RUNTIME_INF;
  return static_cast<u64>(sysctl_sched_rt_runtime) * 1000;
}

void sched_init() {
  sched_clock_init();
  wait_bit_init();
  init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
  init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());

  rq *rq = this_rq();
  rq->nr_running = 0;
  rq->calc_load_active = 0;
  rq->calc_load_update = jiffies + LOAD_FREQ;
  init_cfs_rq(&rq->cfs);
  init_rt_rq(&rq->rt);
  init_dl_rq(&rq->dl);
  rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
  hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  rq->hrtick_timer.function = hrtick;
  atomic_set(&rq->nr_iowait, 0);

  set_load_weight(&init_task);
  // The idle task borrows the kernel's space.
  mmgrab(&init_mm);
  init_idle(current, 0);
  calc_load_update = jiffies + LOAD_FREQ;
  init_sched_fair_class();
  scheduler_running = 1;
}

// One processor: the tunables keep their normalized values (factor 1).
void sched_init_smp() {
  sysctl_sched_latency = normalized_sysctl_sched_latency;
  sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity;
  sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity;
}

// ---- Scheduling --------------------------------------------------------------

__section(".sched.text") void schedule() {
  // A task about to sleep hands its plugged requests to their queues, so
  // nothing it waits for stays behind on its own plug.
  task_struct *tsk = current;
  if (tsk->state && blk_needs_flush_plug(tsk))
    blk_schedule_flush_plug(tsk);
  do {
    __schedule(false);
  } while (curr_need_resched());
}

__section(".sched.text") void schedule_preempt_disabled() { schedule(); }

__section(".sched.text") void schedule_idle() {
  WARN_ON_ONCE(current->state);
  do {
    __schedule(false);
  } while (curr_need_resched());
}

int _cond_resched() {
  if (task_thread_info(current)->preempt_count == 0 && curr_need_resched()) {
    do {
      __schedule(true);
    } while (curr_need_resched());
    return 1;
  }
  return 0;
}

// No spin locks to drop on this system.
int __cond_resched_lock(spinlock_t *) { return _cond_resched(); }

// From a section with exactly one bottom-half disable: runs the pending
// softirqs, reschedules and disables bottom halves again.
int __cond_resched_softirq() {
  BUG_ON(!in_softirq());
  if (task_thread_info(current)->preempt_count == SOFTIRQ_DISABLE_OFFSET && curr_need_resched()) {
    local_bh_enable();
    _cond_resched();
    local_bh_disable();
    return 1;
  }
  return 0;
}

__section(".sched.text") void io_schedule() {
  int token = io_schedule_prepare();
  schedule();
  io_schedule_finish(token);
}

__section(".sched.text") long io_schedule_timeout(long timeout) {
  int token = io_schedule_prepare();
  long ret = schedule_timeout(timeout);
  io_schedule_finish(token);
  return ret;
}

long sys_sched_yield() {
  {
    irq_save_guard guard;
    rq *rq = this_rq();
    if (rq->curr->sched_class->yield_task)
      rq->curr->sched_class->yield_task(rq);
  }
  schedule();
  return 0;
}

void yield() {
  __set_current_state(TASK_RUNNING);
  sys_sched_yield();
}

int yield_to(task_struct *p, bool preempt) {
  int yielded = 0;
  {
    irq_save_guard guard;
    rq *rq = this_rq();
    task_struct *curr = rq->curr;
    if (rq->nr_running == 1)
      yielded = -ESRCH;
    else if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class && !task_running(rq, p) &&
             p->state == TASK_RUNNING)
      yielded = curr->sched_class->yield_to_task(rq, p, preempt);
  }
  if (yielded > 0)
    schedule();
  return yielded;
}

__noreturn void do_task_dead() {
  {
    irq_save_guard guard;
    current->state = TASK_DEAD;
  }
  current->flags |= PF_NOFREEZE;
  __schedule(false);
  BUG();
}

// ---- Wake-ups ----------------------------------------------------------------

int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags) {
  irq_save_guard guard;
  rq *rq = this_rq();

  if (!(p->state & static_cast<long>(state)))
    return 0;
  if (p->on_rq) {
    while (__atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) == TASK_ON_RQ_MIGRATING)
      barrier();
    // Still queued: it set its sleeping state but has not yet slept.
    if (p->on_rq == TASK_ON_RQ_QUEUED) {
      update_rq_clock(rq);
      check_preempt_curr(rq, p, wake_flags);
      p->state = TASK_RUNNING;
      return 1;
    }
  }
  if (p->in_iowait)
    atomic_dec(&rq->nr_iowait);
  // Inline: a sleeper's wake-up reads the clock once a wait.
  __update_rq_clock(rq);
  activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK);
  p->on_rq = TASK_ON_RQ_QUEUED;
  if (p->flags & PF_WQ_WORKER)
    wq_worker_waking_up(p, 0);
  __check_preempt_curr(rq, p, wake_flags);
  // Last: a sleeper that tests its own state sees the wake-up.
  p->state = TASK_RUNNING;
  return 1;
}

int wake_up_process(task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }

int wake_up_state(task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

void wake_q_add(wake_q_head *head, task_struct *task) {
  wake_q_node *node = &task->wake_q;
  {
    // A task is on at most one list.
    irq_save_guard guard;
    if (node->next)
      return;
    node->next = WAKE_Q_TAIL;
  }
  get_task_struct(task);
  *head->lastp = node;
  head->lastp = &node->next;
}

void wake_up_q(wake_q_head *head) {
  wake_q_node *node = head->first;
  while (node != WAKE_Q_TAIL) {
    task_struct *task = container_of(node, task_struct, wake_q);
    node = node->next;
    task->wake_q.next = nullptr;
    wake_up_process(task);
    put_task_struct(task);
  }
}

// ---- Task creation -----------------------------------------------------------

int sched_fork(task_struct *p) {
  __sched_fork(p);
  // No wake-up mask contains TASK_NEW: only wake_up_new_task makes it runnable.
  p->state = TASK_NEW;
  // An inheritance boost is not passed on.
  p->prio = current->normal_prio;

  if (unlikely(p->sched_reset_on_fork)) {
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
      p->policy = SCHED_NORMAL;
      p->static_prio = NICE_TO_PRIO(0);
      p->rt_priority = 0;
    } else if (PRIO_TO_NICE(p->static_prio) < 0) {
      p->static_prio = NICE_TO_PRIO(0);
    }
    p->prio = p->normal_prio = __normal_prio(p);
    set_load_weight(p);
    p->sched_reset_on_fork = 0;
  }

  if (dl_prio(p->prio))
    return -EAGAIN;
  p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
  {
    irq_save_guard guard;
    if (p->sched_class->task_fork)
      p->sched_class->task_fork(p);
  }
  task_thread_info(p)->preempt_count = 0;
  return 0;
}

void wake_up_new_task(task_struct *p) {
  irq_save_guard guard;
  rq *rq = this_rq();
  p->state = TASK_RUNNING;
  update_rq_clock(rq);
  activate_task(rq, p, ENQUEUE_NOCLOCK);
  p->on_rq = TASK_ON_RQ_QUEUED;
  check_preempt_curr(rq, p, WF_FORK);
}

void schedule_tail(task_struct *prev) {
  finish_task_switch(prev);
  // A child made with CLONE_CHILD_SETTID stores its id; a bad address only
  // loses the store.
  if (int __user *tid = current->set_child_tid) {
    const int nr = task_pid_vnr(current);
    (void)copy_to_user(tid, &nr, sizeof(nr));
  }
}

void init_idle(task_struct *idle, int) {
  __sched_fork(idle);
  irq_save_guard guard;
  rq *rq = this_rq();
  idle->state = TASK_RUNNING;
  idle->se.exec_start = sched_clock();
  idle->flags |= PF_IDLE;
  rq->curr = rq->idle = idle;
  // Marks it runnable; the idle task is never on a class queue.
  idle->on_rq = TASK_ON_RQ_QUEUED;
  task_thread_info(idle)->preempt_count = 0;
  idle->sched_class = &idle_sched_class;
}

// ---- Tick and accounting -----------------------------------------------------

// The high-resolution tick: the running task's tick, flagged as queued
// (from the timer, not the periodic tick); not restarted.
hrtimer_restart hrtick(hrtimer *timer) {
  rq *rq = container_of(timer, struct rq, hrtick_timer);
  irq_save_guard guard;
  __update_rq_clock(rq);
  rq->curr->sched_class->task_tick(rq, rq->curr, 1);
  return HRTIMER_NORESTART;
}

void scheduler_tick() {
  rq *rq = this_rq();
  task_struct *curr = rq->curr;
  __update_rq_clock(rq);
  curr->sched_class->task_tick(rq, curr, 0);
  calc_global_load_tick(rq);
}

u64 task_sched_runtime(task_struct *p) {
  irq_save_guard guard;
  rq *rq = this_rq();
  if (task_running(rq, p) && task_on_rq_queued(p)) {
    update_rq_clock(rq);
    p->sched_class->update_curr(rq);
  }
  return p->se.sum_exec_runtime;
}

void set_user_nice(task_struct *p, long nice) {
  if (PRIO_TO_NICE(p->static_prio) == nice || nice < MIN_NICE || nice > MAX_NICE)
    return;
  irq_save_guard guard;
  rq *rq = this_rq();
  update_rq_clock(rq);
  // A real-time or deadline task takes the nice value on return to a fair policy.
  if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
    p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
    return;
  }
  bool queued = task_on_rq_queued(p);
  bool running = task_running(rq, p);
  if (queued)
    dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
  if (running)
    p->sched_class->put_prev_task(rq, p);
  p->static_prio = NICE_TO_PRIO(static_cast<int>(nice));
  set_load_weight(p);
  int old_prio = p->prio;
  p->prio = effective_prio(p);
  int delta = p->prio - old_prio;
  if (queued) {
    enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    // Better: may preempt; worse for the running task: gives way.
    if (delta < 0 || (delta > 0 && task_running(rq, p)))
      resched_curr(rq);
  }
  if (running)
    p->sched_class->set_curr_task(rq);
}

u64 current_timer_slack_ns() {
  task_struct *p = current;
  // Real-time and deadline sleeps are not stretched.
  if (dl_prio(p->prio) || rt_prio(p->prio))
    return 0;
  return p->timer_slack_ns;
}

bool can_nice(const task_struct *p, int nice) {
  // The limit counts from 1 (nice 19) to 40 (nice -20).
  unsigned long nice_rlim = static_cast<unsigned long>(20 - nice);
  return nice_rlim <= p->signal->rlim[RLIMIT_NICE].rlim_cur || capable(CAP_SYS_NICE);
}

// ---- Queries -----------------------------------------------------------------

unsigned long nr_running() { return runqueue.nr_running; }
bool single_task_running() { return runqueue.nr_running == 1; }
unsigned long long nr_context_switches() { return runqueue.nr_switches; }
unsigned long nr_iowait() { return static_cast<unsigned long>(atomic_read(&runqueue.nr_iowait)); }
bool idle_cpu(int) { return runqueue.curr == runqueue.idle && runqueue.nr_running == 0; }
task_struct *idle_task(int) { return runqueue.idle; }
bool task_curr(const task_struct *p) { return runqueue.curr == p; }
int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

// ---- Task dumps --------------------------------------------------------------

namespace {

// "RSDTtXZPI": R when the reported state is 0, else the letter after the
// position of its highest bit; a TASK_IDLE sleeper shows I.
char task_state_to_char(const task_struct *p) {
  static const char letters[] = "RSDTtXZPI";
  if (p->state == TASK_IDLE)
    return 'I';
  unsigned long state = static_cast<unsigned long>(p->state | p->exit_state) & TASK_REPORT;
  if (!state)
    return letters[0];
  return letters[fls(static_cast<unsigned int>(state))];
}

}  // namespace

void sched_show_task(task_struct *p) {
  if (!p->stack)
    return;
  printk(KERN_INFO "%-15.15s %c", p->comm, task_state_to_char(p));
  if (p->state == TASK_RUNNING)
    printk(KERN_CONT "  running task    ");
  printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, p->real_parent ? p->real_parent->pid : 0,
         task_thread_info(p)->flags);
  print_worker_info(KERN_INFO, p);
  show_stack(p, nullptr);
}

void show_state_filter(unsigned long state_filter) {
  printk(KERN_INFO "  task                PC stack   pid father\n");
  // Every thread of every process, the initial one first.
  task_struct *p = &init_task;
  do {
    task_struct *t;
    for_each_thread(p, t) {
      if (!state_filter || (static_cast<unsigned long>(t->state) & state_filter)) {
        if (!(state_filter == TASK_UNINTERRUPTIBLE && t->state == TASK_IDLE))
          sched_show_task(t);
      }
    }
    p = container_of(p->tasks.next, task_struct, tasks);
  } while (p != &init_task);
}

void dump_cpu_task(int cpu) {
  printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
  sched_show_task(runqueue.curr);
}

}  // namespace zavik
