// The deadline class: SCHED_DEADLINE tasks ordered by absolute deadline
// (earliest first), each isolated by a constant-bandwidth server whose
// budget is refilled by a replenishment timer at the next period; a blocked
// task's bandwidth stays active until its zero-lag time (a second timer).
// Admission control keeps the admitted bandwidth within the real-time
// share; reclaiming tasks are charged at the active utilisation (GRUB).
// Bandwidths are ratios scaled by 2^20.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/hrtimer.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/sched/cputime.h>
#include <zavik/timekeeping.h>

#include "sched.h"

namespace zavik {

dl_bandwidth def_dl_bandwidth;

namespace {

constexpr int BW_SHIFT = 20;
constexpr u64 BW_UNIT = 1ULL << BW_SHIFT;
constexpr int RATIO_SHIFT = 8;
constexpr int DL_SCALE = 10;

inline task_struct *dl_task_of(sched_dl_entity *dl_se) { return container_of(dl_se, task_struct, dl); }
inline bool dl_time_before(u64 a, u64 b) { return static_cast<s64>(a - b) < 0; }
inline bool on_dl_rq(const sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
inline bool dl_task(const task_struct *p) { return dl_prio(p->prio); }
inline dl_rq *dl_rq_of() { return &runqueue.dl; }

void add_running_bw(u64 bw, dl_rq *dl_rq) { dl_rq->running_bw += bw; }
void sub_running_bw(u64 bw, dl_rq *dl_rq) {
  u64 old = dl_rq->running_bw;
  dl_rq->running_bw -= bw;
  if (dl_rq->running_bw > old)
    dl_rq->running_bw = 0;
}
void add_rq_bw(u64 bw, dl_rq *dl_rq) { dl_rq->this_bw += bw; }
void sub_rq_bw(u64 bw, dl_rq *dl_rq) {
  u64 old = dl_rq->this_bw;
  dl_rq->this_bw -= bw;
  if (dl_rq->this_bw > old)
    dl_rq->this_bw = 0;
}
void __dl_add(dl_bw *b, u64 tsk_bw) {
  b->total_bw += tsk_bw;
  runqueue.dl.extra_bw -= tsk_bw;
}
void __dl_sub(dl_bw *b, u64 tsk_bw) {
  b->total_bw -= tsk_bw;
  runqueue.dl.extra_bw += tsk_bw;
}
bool __dl_overflow(const dl_bw *b, u64 old_bw, u64 new_bw) {
  return b->bw != ~0ULL && b->bw < b->total_bw - old_bw + new_bw;
}

void cancel_inactive_timer(task_struct *p) {
  if (hrtimer_try_to_cancel(&p->dl.inactive_timer) == 1)
    put_task_struct(p);
}

void task_non_contending(task_struct *p) {
  sched_dl_entity *dl_se = &p->dl;
  rq *rq = &runqueue;
  dl_rq *dl_rq = &rq->dl;
  if (dl_se->dl_runtime == 0)
    return;
  if (WARN_ON(dl_se->dl_non_contending))
    return;
  s64 zerolag = static_cast<s64>(dl_se->deadline) -
                div64_s64(dl_se->runtime * static_cast<s64>(dl_se->dl_period), static_cast<s64>(dl_se->dl_runtime)) -
                static_cast<s64>(rq->clock);
  if (zerolag < 0 || hrtimer_active(&dl_se->inactive_timer)) {
    if (dl_task(p))
      sub_running_bw(dl_se->dl_bw, dl_rq);
    if (!dl_task(p) || p->state == TASK_DEAD) {
      if (p->state == TASK_DEAD)
        sub_rq_bw(dl_se->dl_bw, dl_rq);
      __dl_sub(&dl_rq->dl_bw, dl_se->dl_bw);
      __dl_clear_params(p);
    }
    return;
  }
  dl_se->dl_non_contending = 1;
  get_task_struct(p);
  hrtimer_start(&dl_se->inactive_timer, ns_to_ktime(static_cast<u64>(zerolag)), HRTIMER_MODE_REL);
}

void task_contending(sched_dl_entity *dl_se, int) {
  if (dl_se->dl_runtime == 0)
    return;
  if (dl_se->dl_non_contending) {
    dl_se->dl_non_contending = 0;
    cancel_inactive_timer(dl_task_of(dl_se));
  } else {
    add_running_bw(dl_se->dl_bw, dl_rq_of());
  }
}

bool is_leftmost(sched_dl_entity *dl_se) { return runqueue.dl.root.rb_leftmost == &dl_se->rb_node; }

void __enqueue_dl_entity(sched_dl_entity *dl_se) {
  dl_rq *dl_rq = dl_rq_of();
  BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
  rb_node **link = &dl_rq->root.rb_root.rb_node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    sched_dl_entity *entry = rb_entry(parent, sched_dl_entity, rb_node);
    if (dl_time_before(dl_se->deadline, entry->deadline)) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  rb_link_node(&dl_se->rb_node, parent, link);
  rb_insert_color_cached(&dl_se->rb_node, &dl_rq->root, leftmost);
  dl_rq->dl_nr_running++;
  WARN_ON(!dl_prio(dl_task_of(dl_se)->prio));
  runqueue.nr_running++;
}

void __dequeue_dl_entity(sched_dl_entity *dl_se) {
  dl_rq *dl_rq = dl_rq_of();
  if (RB_EMPTY_NODE(&dl_se->rb_node))
    return;
  rb_erase_cached(&dl_se->rb_node, &dl_rq->root);
  RB_CLEAR_NODE(&dl_se->rb_node);
  dl_rq->dl_nr_running--;
  runqueue.nr_running--;
}

void replenish_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se) {
  rq *rq = &runqueue;
  BUG_ON(static_cast<s64>(pi_se->dl_runtime) <= 0);
  if (dl_se->dl_deadline == 0) {
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
  }
  if (dl_se->dl_yielded && dl_se->runtime > 0)
    dl_se->runtime = 0;
  while (dl_se->runtime <= 0) {
    dl_se->deadline += pi_se->dl_period;
    dl_se->runtime += static_cast<s64>(pi_se->dl_runtime);
  }
  if (dl_time_before(dl_se->deadline, rq->clock)) {
    printk_deferred_once("sched: DL replenish lagged too much\n");
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
  }
  dl_se->dl_yielded = 0;
  dl_se->dl_throttled = 0;
}

// Whether the remaining run time over the remaining time exceeds the
// reserved bandwidth.
bool dl_entity_overflow(sched_dl_entity *dl_se, sched_dl_entity *pi_se, u64 t) {
  u64 left = (pi_se->dl_deadline >> DL_SCALE) * (static_cast<u64>(dl_se->runtime) >> DL_SCALE);
  u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);
  return dl_time_before(right, left);
}

inline bool dl_is_implicit(const sched_dl_entity *dl_se) { return dl_se->dl_deadline == dl_se->dl_period; }

void update_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se) {
  rq *rq = &runqueue;
  if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock)) {
    if (unlikely(!dl_is_implicit(dl_se) && !dl_time_before(dl_se->deadline, rq->clock) && !dl_se->dl_boosted)) {
      // Revised wake-up: keep the deadline, trim the budget to the density.
      u64 laxity = dl_se->deadline - rq->clock;
      dl_se->runtime = static_cast<s64>((dl_se->dl_density * laxity) >> BW_SHIFT);
      return;
    }
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = static_cast<s64>(pi_se->dl_runtime);
  }
}

inline u64 dl_next_period(const sched_dl_entity *dl_se) {
  return dl_se->deadline - dl_se->dl_deadline + dl_se->dl_period;
}

int start_dl_timer(task_struct *p) {
  sched_dl_entity *dl_se = &p->dl;
  hrtimer *timer = &dl_se->dl_timer;
  rq *rq = &runqueue;
  ktime_t now = hrtimer_cb_get_time(timer);
  ktime_t act = ns_to_ktime(dl_next_period(dl_se));
  act = ktime_add(act, ktime_sub(now, ns_to_ktime(rq->clock)));
  s64 delta = ktime_to_us(ktime_sub(act, now));
  if (delta < 0)
    return 0;
  if (!hrtimer_is_queued(timer)) {
    get_task_struct(p);
    hrtimer_start(timer, act, HRTIMER_MODE_ABS);
  }
  return 1;
}

void enqueue_dl_entity(sched_dl_entity *dl_se, sched_dl_entity *pi_se, int flags) {
  BUG_ON(on_dl_rq(dl_se));
  if (flags & ENQUEUE_WAKEUP) {
    task_contending(dl_se, flags);
    update_dl_entity(dl_se, pi_se);
  } else if (flags & ENQUEUE_REPLENISH) {
    replenish_dl_entity(dl_se, pi_se);
  } else if ((flags & ENQUEUE_RESTORE) && dl_time_before(dl_se->deadline, runqueue.clock)) {
    WARN_ON_ONCE(dl_se->dl_boosted);
    if (!dl_se->dl_throttled) {
      dl_se->deadline = runqueue.clock + dl_se->dl_deadline;
      dl_se->runtime = static_cast<s64>(dl_se->dl_runtime);
    }
  }
  __enqueue_dl_entity(dl_se);
}

void enqueue_task_dl(rq *rq, task_struct *p, int flags) {
  task_struct *pi_task = p->pi_top_task;
  sched_dl_entity *pi_se = &p->dl;
  if (pi_task && dl_prio(pi_task->normal_prio) && p->dl.dl_boosted) {
    pi_se = &pi_task->dl;
  } else if (!dl_prio(p->normal_prio)) {
    // A boosted non-deadline task being unboosted: nothing to queue.
    BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
    return;
  }
  // A constrained task woken after its deadline but before its next
  // period waits for the period (the budget would break its density).
  if (!p->dl.dl_throttled && !dl_is_implicit(&p->dl) && dl_time_before(p->dl.deadline, rq->clock) &&
      dl_time_before(rq->clock, dl_next_period(&p->dl))) {
    if (!p->dl.dl_boosted && start_dl_timer(p)) {
      p->dl.dl_throttled = 1;
      if (p->dl.runtime > 0)
        p->dl.runtime = 0;
    }
  }
  if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & ENQUEUE_RESTORE)) {
    add_rq_bw(p->dl.dl_bw, &rq->dl);
    add_running_bw(p->dl.dl_bw, &rq->dl);
  }
  if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH)) {
    if (flags & ENQUEUE_WAKEUP)
      task_contending(&p->dl, flags);
    return;
  }
  enqueue_dl_entity(&p->dl, pi_se, flags);
}

void update_curr_dl(rq *rq);

void dequeue_task_dl(rq *rq, task_struct *p, int flags) {
  update_curr_dl(rq);
  __dequeue_dl_entity(&p->dl);
  if (p->on_rq == TASK_ON_RQ_MIGRATING || (flags & DEQUEUE_SAVE)) {
    sub_running_bw(p->dl.dl_bw, &rq->dl);
    sub_rq_bw(p->dl.dl_bw, &rq->dl);
  }
  if (flags & DEQUEUE_SLEEP)
    task_non_contending(p);
}

// GRUB: a reclaiming task is charged at the active utilisation, at least
// its own bandwidth scaled by the real-time share.
u64 grub_reclaim(u64 delta, rq *rq, sched_dl_entity *dl_se) {
  dl_rq *d = &rq->dl;
  u64 u_inact = d->this_bw - d->running_bw;
  u64 u_min = (dl_se->dl_bw * d->bw_ratio) >> RATIO_SHIFT;
  u64 u_act;
  if (u_inact + d->extra_bw > BW_UNIT - u_min)
    u_act = u_min;
  else
    u_act = BW_UNIT - u_inact - d->extra_bw;
  return (delta * u_act) >> BW_SHIFT;
}

void update_curr_dl(rq *rq) {
  task_struct *curr = rq->curr;
  sched_dl_entity *dl_se = &curr->dl;
  if (!dl_task(curr) || !on_dl_rq(dl_se))
    return;
  s64 delta_exec = static_cast<s64>(rq->clock_task - curr->se.exec_start);
  if (delta_exec <= 0) {
    if (!dl_se->dl_yielded)
      return;
    delta_exec = 0;
  } else {
    curr->se.sum_exec_runtime += static_cast<u64>(delta_exec);
    if (curr->signal)
      account_group_exec_runtime(curr, static_cast<u64>(delta_exec));
    curr->se.exec_start = rq->clock_task;
    if (dl_se->flags & SCHED_FLAG_RECLAIM)
      delta_exec = static_cast<s64>(grub_reclaim(static_cast<u64>(delta_exec), rq, dl_se));
    dl_se->runtime -= delta_exec;
  }
  if (dl_se->runtime <= 0 || dl_se->dl_yielded) {
    dl_se->dl_throttled = 1;
    __dequeue_dl_entity(dl_se);
    if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr)))
      enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
    if (!is_leftmost(dl_se))
      resched_curr(rq);
  }
  // Deadline run time also uses the real-time allowance.
  if (sysctl_sched_rt_runtime >= 0) {
    rt_rq *rt_rq = &rq->rt;
    if (sched_rt_bandwidth_account(rt_rq))
      rt_rq->rt_time += static_cast<u64>(delta_exec);
  }
}

hrtimer_restart dl_task_timer(hrtimer *timer) {
  sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, dl_timer);
  task_struct *p = dl_task_of(dl_se);
  rq *rq = &runqueue;
  {
    irq_save_guard guard;
    if (dl_task(p) && !dl_se->dl_boosted && dl_se->dl_throttled) {
      update_rq_clock(rq);
      if (!task_on_rq_queued(p)) {
        replenish_dl_entity(dl_se, dl_se);
      } else {
        enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
        if (!dl_task(rq->curr) || dl_time_before(p->dl.deadline, rq->curr->dl.deadline))
          resched_curr(rq);
      }
    }
  }
  put_task_struct(p);
  return HRTIMER_NORESTART;
}

hrtimer_restart inactive_task_timer(hrtimer *timer) {
  sched_dl_entity *dl_se = container_of(timer, sched_dl_entity, inactive_timer);
  task_struct *p = dl_task_of(dl_se);
  rq *rq = &runqueue;
  {
    irq_save_guard guard;
    if (!dl_task(p) || p->state == TASK_DEAD) {
      if (p->state == TASK_DEAD && dl_se->dl_non_contending) {
        sub_running_bw(dl_se->dl_bw, &rq->dl);
        sub_rq_bw(dl_se->dl_bw, &rq->dl);
        dl_se->dl_non_contending = 0;
      }
      __dl_sub(&rq->dl.dl_bw, dl_se->dl_bw);
      __dl_clear_params(p);
    } else if (dl_se->dl_non_contending) {
      update_rq_clock(rq);
      sub_running_bw(dl_se->dl_bw, &rq->dl);
      dl_se->dl_non_contending = 0;
    }
  }
  put_task_struct(p);
  return HRTIMER_NORESTART;
}

void yield_task_dl(rq *rq) {
  rq->curr->dl.dl_yielded = 1;
  update_rq_clock(rq);
  update_curr_dl(rq);
  rq->clock_update_flags |= RQCF_REQ_SKIP;
}

void check_preempt_curr_dl(rq *rq, task_struct *p, int) {
  if (dl_time_before(p->dl.deadline, rq->curr->dl.deadline))
    resched_curr(rq);
}

task_struct *pick_next_task_dl(rq *rq, task_struct *prev, void *) {
  if (prev->sched_class == &dl_sched_class)
    update_curr_dl(rq);
  if (!rq->dl.dl_nr_running)
    return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  rb_node *left = rb_first_cached(&rq->dl.root);
  BUG_ON(!left);
  task_struct *p = dl_task_of(rb_entry(left, sched_dl_entity, rb_node));
  p->se.exec_start = rq->clock_task;
  return p;
}

void put_prev_task_dl(rq *rq, task_struct *) { update_curr_dl(rq); }
void set_curr_task_dl(rq *rq) { rq->curr->se.exec_start = rq->clock_task; }
void task_tick_dl(rq *rq, task_struct *, int) { update_curr_dl(rq); }
void task_fork_dl(task_struct *) {}

void switched_from_dl(rq *rq, task_struct *p) {
  if (task_on_rq_queued(p) && p->dl.dl_runtime)
    task_non_contending(p);
  if (!task_on_rq_queued(p))
    sub_rq_bw(p->dl.dl_bw, &rq->dl);
  p->dl.dl_non_contending = 0;
}

void switched_to_dl(rq *rq, task_struct *p) {
  cancel_inactive_timer(p);
  if (!task_on_rq_queued(p)) {
    add_rq_bw(p->dl.dl_bw, &rq->dl);
    return;
  }
  if (rq->curr != p) {
    if (!dl_task(rq->curr))
      resched_curr(rq);
    else
      check_preempt_curr_dl(rq, p, 0);
  }
}

void prio_changed_dl(rq *rq, task_struct *p, int) {
  if (task_on_rq_queued(p) || rq->curr == p)
    resched_curr(rq);
}

// A parameter change of a task that is not queued.
void dl_change_utilization(task_struct *p, u64 new_bw) {
  dl_rq *d = &runqueue.dl;
  if (p->dl.dl_non_contending) {
    sub_running_bw(p->dl.dl_bw, d);
    p->dl.dl_non_contending = 0;
    cancel_inactive_timer(p);
  }
  sub_rq_bw(p->dl.dl_bw, d);
  add_rq_bw(new_bw, d);
}

}  // namespace

void init_dl_bandwidth(dl_bandwidth *dl_b, u64 period, u64 runtime) {
  dl_b->dl_period = period;
  dl_b->dl_runtime = runtime;
}

void init_dl_rq_bw_ratio(dl_rq *dl_rq) {
  if (global_rt_runtime() == RUNTIME_INF) {
    dl_rq->bw_ratio = 1ULL << RATIO_SHIFT;
    dl_rq->extra_bw = 1ULL << BW_SHIFT;
    return;
  }
  dl_rq->bw_ratio = to_ratio(global_rt_runtime(), global_rt_period()) >> (BW_SHIFT - RATIO_SHIFT);
  dl_rq->extra_bw = to_ratio(global_rt_period(), global_rt_runtime());
}

void init_dl_rq(dl_rq *dl_rq) {
  dl_rq->root = RB_ROOT_CACHED;
  dl_rq->dl_nr_running = 0;
  dl_rq->dl_bw.bw = global_rt_runtime() == RUNTIME_INF ? ~0ULL : to_ratio(global_rt_period(), global_rt_runtime());
  dl_rq->dl_bw.total_bw = 0;
  dl_rq->running_bw = 0;
  dl_rq->this_bw = 0;
  init_dl_rq_bw_ratio(dl_rq);
}

void init_dl_task_timer(sched_dl_entity *dl_se) {
  hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  dl_se->dl_timer.function = dl_task_timer;
}

void init_dl_inactive_task_timer(sched_dl_entity *dl_se) {
  hrtimer_init(&dl_se->inactive_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  dl_se->inactive_timer.function = inactive_task_timer;
}

void __dl_clear_params(task_struct *p) {
  sched_dl_entity *dl_se = &p->dl;
  dl_se->dl_runtime = 0;
  dl_se->dl_deadline = 0;
  dl_se->dl_period = 0;
  dl_se->flags = 0;
  dl_se->dl_bw = 0;
  dl_se->dl_density = 0;
  dl_se->dl_throttled = 0;
  dl_se->dl_yielded = 0;
  dl_se->dl_non_contending = 0;
}

bool __checkparam_dl(const sched_attr *attr) {
  if (attr->sched_deadline == 0)
    return false;
  if (attr->sched_runtime < (1ULL << DL_SCALE))
    return false;
  if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
    return false;
  if (attr->sched_period && attr->sched_period < attr->sched_deadline)
    return false;
  if (attr->sched_deadline < attr->sched_runtime)
    return false;
  return true;
}

void __setparam_dl(task_struct *p, const sched_attr *attr) {
  sched_dl_entity *dl_se = &p->dl;
  dl_se->dl_runtime = attr->sched_runtime;
  dl_se->dl_deadline = attr->sched_deadline;
  dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
  dl_se->flags = static_cast<unsigned int>(attr->sched_flags);
  dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
  dl_se->dl_density = to_ratio(dl_se->dl_deadline, dl_se->dl_runtime);
}

void __getparam_dl(task_struct *p, sched_attr *attr) {
  sched_dl_entity *dl_se = &p->dl;
  attr->sched_priority = p->rt_priority;
  attr->sched_runtime = dl_se->dl_runtime;
  attr->sched_deadline = dl_se->dl_deadline;
  attr->sched_period = dl_se->dl_period;
  attr->sched_flags = dl_se->flags;
}

bool dl_param_changed(task_struct *p, const sched_attr *attr) {
  sched_dl_entity *dl_se = &p->dl;
  return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
         dl_se->dl_period != attr->sched_period || dl_se->flags != attr->sched_flags;
}

int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr) {
  dl_bw *b = &runqueue.dl.dl_bw;
  u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
  u64 new_bw = dl_policy(static_cast<unsigned>(policy)) ? to_ratio(period, attr->sched_runtime) : 0;
  if (new_bw == p->dl.dl_bw && task_has_dl_policy(p))
    return 0;
  if (dl_policy(static_cast<unsigned>(policy)) && !task_has_dl_policy(p) && !__dl_overflow(b, 0, new_bw)) {
    if (hrtimer_active(&p->dl.inactive_timer))
      __dl_sub(b, p->dl.dl_bw);
    __dl_add(b, new_bw);
    return 0;
  }
  if (dl_policy(static_cast<unsigned>(policy)) && task_has_dl_policy(p) && !__dl_overflow(b, p->dl.dl_bw, new_bw)) {
    __dl_sub(b, p->dl.dl_bw);
    __dl_add(b, new_bw);
    dl_change_utilization(p, new_bw);
    return 0;
  }
  if (!dl_policy(static_cast<unsigned>(policy)) && task_has_dl_policy(p))
    return 0;
  return -1;
}

int sched_dl_global_validate() {
  u64 new_bw = global_rt_runtime() == RUNTIME_INF ? ~0ULL : to_ratio(global_rt_period(), global_rt_runtime());
  irq_save_guard guard;
  if (new_bw < runqueue.dl.dl_bw.total_bw)
    return -EBUSY;
  return 0;
}

void sched_dl_do_global() {
  def_dl_bandwidth.dl_period = global_rt_period();
  def_dl_bandwidth.dl_runtime = global_rt_runtime();
  u64 new_bw = global_rt_runtime() == RUNTIME_INF ? ~0ULL : to_ratio(global_rt_period(), global_rt_runtime());
  {
    irq_save_guard guard;
    runqueue.dl.dl_bw.bw = new_bw;
  }
  init_dl_rq_bw_ratio(&runqueue.dl);
}

const sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .yield_to_task = nullptr,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_fork = task_fork_dl,
    .task_dead = nullptr,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .get_rr_interval = nullptr,
    .update_curr = update_curr_dl,
};

}  // namespace zavik
