// The real-time class: SCHED_FIFO and SCHED_RR tasks at priorities 0-99 on
// one list per priority with a 101-bit map of the non-empty lists (bit 100
// always set so that a search ends), round-robin slices, and bandwidth
// limiting: the class as a whole runs at most sched_rt_runtime_us of every
// sched_rt_period_us; beyond that it is hidden until the period timer
// refills it.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/hrtimer.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/mutex.h>
#include <zavik/printk.h>
#include <zavik/sched/cputime.h>
#include <zavik/sched/signal.h>
#include <zavik/sysctl.h>

#include "sched.h"

namespace zavik {

// Keeps runnable real-time tasks in priority order, picks the first of the best list, and charges
// their running time against a shared budget. Enqueue and dequeue first hide the class from the
// run queue's total, then change the counts, then show it again. update_curr_rt does the charging
// and hides the class once the budget is spent; from then on pick_next_task_rt returns null and
// lower classes run. The period timer, started by an enqueue, pays the time back and makes the
// class visible again. The sysctl handlers at the end change the budget and the round-robin slice.
unsigned int sysctl_sched_rt_period = 1000000;
// Microseconds out of each period: 950000 of 1000000 leaves 5 percent for other classes. A value
// of -1 turns the limit off.
int sysctl_sched_rt_runtime = 950000;
// In milliseconds, as the user sees it; sched_rr_handler converts it to the tick count below.
int sysctl_sched_rr_timeslice = 100;
int sched_rr_timeslice = 10;  // ticks
rt_bandwidth def_rt_bandwidth;

namespace {

// Never cleared here, so the message appears once and not at every throttling.
bool rt_throttling_reported;

inline task_struct *rt_task_of(sched_rt_entity *rt_se) { return container_of(rt_se, task_struct, rt); }
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

// Show and hide the class: its tasks count in the run queue's total only
// while it is visible.
void dequeue_top_rt_rq(rt_rq *rt_rq) {
  rq *rq = &runqueue;
  // The amount subtracted must equal the amount added earlier. Callers therefore hide the class
  // before they change rt_nr_running and show it afterwards; a second call in a row does nothing.
  if (!rt_rq->rt_queued)
    return;
  BUG_ON(rq->nr_running < rt_rq->rt_nr_running);
  rq->nr_running -= rt_rq->rt_nr_running;
  rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(rt_rq *rt_rq) {
  rq *rq = &runqueue;
  // A throttled class stays hidden even as tasks join it. They are counted in rt_nr_running and
  // appear in the total after the refill.
  if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
    return;
  rq->nr_running += rt_rq->rt_nr_running;
  rt_rq->rt_queued = 1;
}

void start_rt_bandwidth(rt_bandwidth *rt_b) {
  if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
    return;
  // The flag says that the timer is already running, so each enqueue may call this without
  // restarting it.
  if (rt_b->rt_period_active)
    return;
  rt_b->rt_period_active = 1;
  // Expires now, so the first period starts here.
  hrtimer_forward_now(&rt_b->rt_period_timer, ns_to_ktime(0));
  hrtimer_start_expires(&rt_b->rt_period_timer, HRTIMER_MODE_ABS_PINNED);
}

void list_del_rt_entity(rt_rq *rt_rq, sched_rt_entity *rt_se) {
  // The list is found through the task's current prio, so prio must not change while the entity is
  // queued. That is why priority changes dequeue first.
  int prio = rt_task_of(rt_se)->prio;
  if (WARN_ON_ONCE(!rt_se->on_list))
    return;
  list_del_init(&rt_se->run_list);
  // The bit must go with the last entry, or the picker would take an entity from an empty list.
  if (list_empty(&rt_rq->active.queue[prio]))
    __clear_bit(static_cast<unsigned long>(prio), rt_rq->active.bitmap);
  rt_se->on_list = 0;
}

// DEQUEUE_SAVE without DEQUEUE_MOVE: a parameter change that keeps the
// entity's place in its list.
inline bool move_entity(unsigned flags) { return (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE; }

void __dequeue_rt_entity(rt_rq *rt_rq, sched_rt_entity *rt_se, unsigned flags) {
  task_struct *p = rt_task_of(rt_se);
  // Without a move the entity stays on its list while on_rq drops to 0, and the matching enqueue
  // leaves the list alone too.
  if (move_entity(flags))
    list_del_rt_entity(rt_rq, rt_se);
  rt_se->on_rq = 0;
  WARN_ON_ONCE(p->prio < 0 || p->prio >= MAX_RT_PRIO);
  if (!WARN_ON_ONCE(!rt_rq->rt_nr_running))
    rt_rq->rt_nr_running--;
  // Relies on the policy still being the one the task was queued with, otherwise rr_nr_running
  // would drift.
  if (p->policy == SCHED_RR && !WARN_ON_ONCE(!rt_rq->rr_nr_running))
    rt_rq->rr_nr_running--;
}

// Charges the time since exec_start to the running task and to the class budget, then restarts the
// interval so that no time is charged twice.
void update_curr_rt(rq *rq) {
  task_struct *curr = rq->curr;
  if (curr->sched_class != &rt_sched_class)
    return;
  // Taken as signed, so a clock that has not advanced or lies behind exec_start charges nothing.
  s64 delta = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta <= 0)
    return;
  curr->se.sum_exec_runtime += static_cast<u64>(delta);
  if (curr->signal)
    account_group_exec_runtime(curr, static_cast<u64>(delta));
  curr->se.exec_start = rq->clock_task;

  rt_rq *rt_rq = &rq->rt;
  if (!rt_bandwidth_enabled() || rt_rq->rt_runtime == RUNTIME_INF)
    return;
  rt_rq->rt_time += static_cast<u64>(delta);
  // Already over budget but still running: ask again for a switch.
  if (rt_rq->rt_throttled) {
    resched_curr(rq);
    return;
  }
  // Using the budget exactly is allowed; throttling begins beyond it. A runtime as long as the
  // period can never be exceeded for good, so it is not enforced.
  if (rt_rq->rt_runtime >= static_cast<u64>(def_rt_bandwidth.rt_period) || rt_rq->rt_time <= rt_rq->rt_runtime)
    return;
  if (def_rt_bandwidth.rt_runtime == 0) {
    rt_rq->rt_time = 0;
    return;
  }
  rt_rq->rt_throttled = 1;
  if (!rt_throttling_reported) {
    rt_throttling_reported = true;
    printk_deferred("sched: RT throttling activated\n");
  }
  // Once hidden, the class has rt_queued at 0, which is what makes pick_next_task_rt pass it over.
  dequeue_top_rt_rq(rt_rq);
  resched_curr(rq);
}

void enqueue_task_rt(rq *rq, task_struct *p, int flags) {
  rt_rq *rt_rq = &rq->rt;
  sched_rt_entity *rt_se = &p->rt;
  unsigned f = static_cast<unsigned>(flags);
  // The task has slept, so its count of ticks without sleeping starts again.
  if (f & ENQUEUE_WAKEUP)
    rt_se->timeout = 0;
  dequeue_top_rt_rq(rt_rq);
  // An entity that is still queued is taken off first, so it is not counted twice.
  if (rt_se->on_rq)
    __dequeue_rt_entity(rt_rq, rt_se, f);
  if (move_entity(f)) {
    if (WARN_ON_ONCE(rt_se->on_list))
      list_del_rt_entity(rt_rq, rt_se);
    list_head *queue = &rt_rq->active.queue[p->prio];
    // The head is for tasks that should run before their equals, such as one whose priority has
    // just been lowered.
    if (f & ENQUEUE_HEAD)
      list_add(&rt_se->run_list, queue);
    else
      list_add_tail(&rt_se->run_list, queue);
    __set_bit(static_cast<unsigned long>(p->prio), rt_rq->active.bitmap);
    rt_se->on_list = 1;
  }
  rt_se->on_rq = 1;
  WARN_ON(p->prio >= MAX_RT_PRIO);
  rt_rq->rt_nr_running++;
  if (p->policy == SCHED_RR)
    rt_rq->rr_nr_running++;
  start_rt_bandwidth(&def_rt_bandwidth);
  enqueue_top_rt_rq(rt_rq);
}

void dequeue_task_rt(rq *rq, task_struct *p, int flags) {
  rt_rq *rt_rq = &rq->rt;
  // Charges the running task up to now before the queue changes; this may itself throttle the
  // class.
  update_curr_rt(rq);
  dequeue_top_rt_rq(rt_rq);
  if (p->rt.on_rq)
    __dequeue_rt_entity(rt_rq, &p->rt, static_cast<unsigned>(flags));
  enqueue_top_rt_rq(rt_rq);
}

void requeue_task_rt(rq *rq, task_struct *p) {
  sched_rt_entity *rt_se = &p->rt;
  // Changes only the order within one priority; counts and bitmap stay as they are.
  if (rt_se->on_rq && rt_se->on_list)
    list_move_tail(&rt_se->run_list, &rq->rt.active.queue[p->prio]);
}

void yield_task_rt(rq *rq) { requeue_task_rt(rq, rq->curr); }

void check_preempt_curr_rt(rq *rq, task_struct *p, int) {
  // Lower numbers win, and an equal priority does not preempt: a waking task at 49 waits behind a
  // running one at 49.
  if (p->prio < rq->curr->prio)
    resched_curr(rq);
}

task_struct *pick_next_task_rt(rq *rq, task_struct *prev, void *) {
  rt_rq *rt_rq = &rq->rt;
  // Must precede the rt_queued test, since this charge may be the one that throttles the class.
  if (prev->sched_class == &rt_sched_class)
    update_curr_rt(rq);
  if (!rt_rq->rt_queued)
    return nullptr;
  // The previous task is put back only once it is certain that this class supplies the next one;
  // on a null return that is left to another class.
  prev->sched_class->put_prev_task(rq, prev);
  // The lowest set bit is the best priority: with bits 49 and 60 set, 49 is taken. Finding only
  // the delimiter at 100 would mean the counts and the lists disagree.
  unsigned long idx = find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
  BUG_ON(idx >= MAX_RT_PRIO);
  sched_rt_entity *rt_se = list_first_entry(&rt_rq->active.queue[idx], sched_rt_entity, run_list);
  task_struct *p = rt_task_of(rt_se);
  // The task's running time counts from here. It stays on its list while it runs.
  p->se.exec_start = rq->clock_task;
  return p;
}

void put_prev_task_rt(rq *rq, task_struct *) { update_curr_rt(rq); }

void set_curr_task_rt(rq *rq) { rq->curr->se.exec_start = rq->clock_task; }

// The RLIMIT_RTTIME watchdog: ticks run without sleeping, counted at most
// once per tick; past the limit the CPU-timer check acts at its next look.
void watchdog(task_struct *p) {
  if (!p->signal)
    return;
  unsigned long soft = p->signal->rlim[RLIMIT_RTTIME].rlim_cur;
  if (soft == RLIM_INFINITY)
    return;
  unsigned long hard = p->signal->rlim[RLIMIT_RTTIME].rlim_max;
  // The stamp makes a second call within the same jiffy count nothing.
  if (p->rt.watchdog_stamp != jiffies) {
    p->rt.timeout++;
    p->rt.watchdog_stamp = jiffies;
  }
  // Converts the limit from microseconds to ticks, rounded up. At HZ 100 a tick is 10000
  // microseconds, so a limit of 25000 gives 3 ticks.
  unsigned long limit = DIV_ROUND_UP(min(soft, hard), 1000000UL / HZ);
  if (p->rt.timeout > limit)
    p->cpu_expiry_cache[CPUCLOCK_SCHED] = p->se.sum_exec_runtime;
}

void task_tick_rt(rq *rq, task_struct *p, int) {
  update_curr_rt(rq);
  watchdog(p);
  if (p->policy != SCHED_RR)
    return;
  // SCHED_FIFO tasks never get this far; a SCHED_RR task keeps running until its count reaches
  // zero.
  if (--p->rt.time_slice)
    return;
  p->rt.time_slice = static_cast<unsigned int>(sched_rr_timeslice);
  // Alone on its list: it keeps the processor.
  if (p->rt.run_list.prev != p->rt.run_list.next) {
    // The list is circular, so a lone entry has the list head on both sides. Only with company
    // does the task go to the tail and give up the processor.
    requeue_task_rt(rq, p);
    resched_curr(rq);
  }
}

void prio_changed_rt(rq *rq, task_struct *p, int oldprio) {
  if (!task_on_rq_queued(p))
    return;
  if (rq->curr == p) {
    // The running task has dropped in priority, so something queued may now be better; the picker
    // decides.
    if (oldprio < p->prio)
      resched_curr(rq);
  } else if (p->prio < rq->curr->prio) {
    resched_curr(rq);
  }
}

void switched_to_rt(rq *rq, task_struct *p) {
  if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
    resched_curr(rq);
}

unsigned int get_rr_interval_rt(rq *, task_struct *p) {
  return p->policy == SCHED_RR ? static_cast<unsigned int>(sched_rr_timeslice) : 0;
}

// One period's refill; returns whether the period was idle.
bool do_sched_rt_period_timer(rt_bandwidth *rt_b, u64 overrun) {
  rq *rq = &runqueue;
  rt_rq *rt_rq = &rq->rt;
  bool idle = true;
  if (rt_rq->rt_time || rt_rq->rt_nr_running) {
    bool enqueue = false;
    update_rq_clock(rq);
    if (rt_rq->rt_time) {
      u64 runtime = rt_rq->rt_runtime;
      // Each elapsed period pays back one runtime, never below zero. With a runtime of 950 ms and
      // 2000 ms used, one period leaves 1050 and the class stays throttled; the next leaves 100
      // and releases it.
      rt_rq->rt_time -= min(rt_rq->rt_time, overrun * runtime);
      if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
        rt_rq->rt_throttled = 0;
        enqueue = true;
        // The idle time before the switch is not charged.
        if (rt_rq->rt_nr_running && rq->curr == rq->idle)
          rq->clock_update_flags &= ~RQCF_REQ_SKIP;
      }
      if (rt_rq->rt_time || rt_rq->rt_nr_running)
        idle = false;
    } else if (rt_rq->rt_nr_running) {
      idle = false;
      // Nothing is owed but tasks are waiting, so make sure that the class is visible.
      if (!rt_rq->rt_throttled)
        enqueue = true;
    }
    if (enqueue && rt_rq->rt_nr_running) {
      enqueue_top_rt_rq(rt_rq);
      resched_curr(rq);
    }
  }
  // With the limit switched off the timer has no more work and may stop, unless the class still
  // has to be released.
  if (!rt_rq->rt_throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
    idle = true;
  return idle;
}

hrtimer_restart sched_rt_period_timer(hrtimer *timer) {
  rt_bandwidth *rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
  bool idle = false;
  for (;;) {
    // Moves the expiry past the present and returns how many periods went by. The loop repeats
    // because another period may end while the refill runs.
    u64 overrun = hrtimer_forward_now(timer, ns_to_ktime(static_cast<u64>(rt_b->rt_period)));
    if (!overrun)
      break;
    idle = do_sched_rt_period_timer(rt_b, overrun);
  }
  // Clearing the flag lets the next enqueue start the timer again through start_rt_bandwidth.
  if (idle)
    rt_b->rt_period_active = 0;
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

}  // namespace

bool sched_rt_bandwidth_account(rt_rq *rt_rq) {
  return def_rt_bandwidth.rt_period_active || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

int sched_rt_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  // Held over the write, the check and the roll-back, so that two writers cannot restore each
  // other's values.
  mutex_lock(&rt_sysctl_mutex);
  unsigned int old_period = sysctl_sched_rt_period;
  int old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    // The new values are already in the variables at this point, so a refusal has to undo them.
    // Only -1 is a valid negative runtime: -2 converts to 4294967294 and exceeds the period.
    if (sysctl_sched_rt_period == 0 ||
        (sysctl_sched_rt_runtime != -1 && static_cast<unsigned int>(sysctl_sched_rt_runtime) > sysctl_sched_rt_period))
      ret = -EINVAL;
    else
      ret = sched_dl_global_validate();
    if (ret) {
      sysctl_sched_rt_period = old_period;
      sysctl_sched_rt_runtime = old_runtime;
    } else {
      {
        // Interrupts are off so that the tick and the period timer do not see a new runtime with
        // an old period.
        irq_save_guard guard;
        runqueue.rt.rt_runtime = global_rt_runtime();
        def_rt_bandwidth.rt_runtime = global_rt_runtime();
        def_rt_bandwidth.rt_period = static_cast<s64>(global_rt_period());
      }
      sched_dl_do_global();
    }
  }
  mutex_unlock(&rt_sysctl_mutex);
  return ret;
}

int sched_rr_handler(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos) {
  mutex_lock(&rr_sysctl_mutex);
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  // Zero or a negative value restores the default of 10 ticks.
  if (!ret && write)
    sched_rr_timeslice = sysctl_sched_rr_timeslice <= 0
                             ? 10
                             : static_cast<int>(__msecs_to_jiffies(static_cast<unsigned int>(sysctl_sched_rr_timeslice)));
  mutex_unlock(&rr_sysctl_mutex);
  return ret;
}

void init_rt_rq(rt_rq *rt_rq) {
  for (int i = 0; i < MAX_RT_PRIO; i++) {
    INIT_LIST_HEAD(&rt_rq->active.queue[i]);
    __clear_bit(static_cast<unsigned long>(i), rt_rq->active.bitmap);
  }
  // The delimiter that ends a bitmap search.
  __set_bit(MAX_RT_PRIO, rt_rq->active.bitmap);
  rt_rq->rt_nr_running = 0;
  rt_rq->rr_nr_running = 0;
  rt_rq->rt_queued = 0;
  rt_rq->rt_throttled = 0;
  rt_rq->rt_time = 0;
  rt_rq->rt_runtime = 0;
}

// Only prepares the timer; the first enqueue of a real-time task starts it.
void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime) {
  rt_b->rt_period = static_cast<s64>(period);
  rt_b->rt_runtime = runtime;
  rt_b->rt_period_active = 0;
  hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  rt_b->rt_period_timer.function = sched_rt_period_timer;
}

// The next pointer places the fair class directly below this one. Callers must test the null hooks
// before use.
const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};

}  // namespace zavik
