// The fair class: tasks run in order of virtual run time (real time scaled by
// the inverse of their weight), kept in a red-black tree whose leftmost node
// is cached. One flat queue: no groups, no balancing.
#include <zavik/irqflags.h>
#include <zavik/math64.h>
#include <zavik/sched/signal.h>

#include "sched.h"

namespace zavik {

unsigned int sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = 1;  // logarithmic
unsigned int sysctl_sched_child_runs_first;

namespace {

// Above this many runnable tasks the period grows with their number.
constexpr unsigned sched_nr_latency = 8;

inline rq *rq_of(cfs_rq *) { return &runqueue; }
inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }

// (a * mul) >> shift without losing the bits above 64 of the product.
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift) {
  u64 lo = static_cast<u64>(static_cast<u32>(a)) * mul;
  u64 hi = (a >> 32) * mul;
  return (lo >> shift) + (shift ? hi << (32 - shift) : hi << 32);
}

inline void update_load_add(load_weight *lw, unsigned long inc) {
  lw->weight += inc;
  lw->inv_weight = 0;
}

inline void update_load_sub(load_weight *lw, unsigned long dec) {
  lw->weight -= dec;
  lw->inv_weight = 0;
}

inline u64 calc_delta_fair(u64 delta, sched_entity *se) {
  if (se->load.weight != NICE_0_LOAD)
    delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
  return delta;
}

// Vruntimes wrap: they are compared by signed difference.
inline u64 max_vruntime(u64 max, u64 vruntime) {
  return static_cast<s64>(vruntime - max) > 0 ? vruntime : max;
}
inline u64 min_vruntime(u64 min, u64 vruntime) {
  return static_cast<s64>(vruntime - min) < 0 ? vruntime : min;
}
inline bool entity_before(const sched_entity *a, const sched_entity *b) {
  return static_cast<s64>(a->vruntime - b->vruntime) < 0;
}

// The queue's minimum vruntime follows the running and the leftmost
// entity, and only moves forward.
__always_inline void __update_min_vruntime(cfs_rq *cfs_rq) {
  sched_entity *curr = cfs_rq->curr;
  rb_node *leftmost = rb_first_cached(&cfs_rq->tasks_timeline);
  u64 vruntime = cfs_rq->min_vruntime;

  if (curr) {
    if (curr->on_rq)
      vruntime = curr->vruntime;
    else
      curr = nullptr;
  }
  if (leftmost) {
    sched_entity *se = rb_entry(leftmost, sched_entity, run_node);
    vruntime = curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
  }
  cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
}

u64 __sched_period(unsigned long nr_running) {
  if (nr_running > sched_nr_latency)
    return nr_running * sysctl_sched_min_granularity;
  return sysctl_sched_latency;
}

u64 sched_vslice(cfs_rq *cfs_rq, sched_entity *se) { return calc_delta_fair(sched_slice(cfs_rq, se), se); }

// Equal keys go right, so entities of equal vruntime keep their insertion order.
void __enqueue_entity(cfs_rq *cfs_rq, sched_entity *se) {
  rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
  // Into an empty tree (a task woken while none other waits): the lone
  // node is the black root and the leftmost.
  if (!*link) {
    se->run_node.__rb_parent_color = RB_BLACK;
    se->run_node.rb_left = se->run_node.rb_right = nullptr;
    *link = &se->run_node;
    cfs_rq->tasks_timeline.rb_leftmost = &se->run_node;
    return;
  }
  rb_node *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    sched_entity *entry = rb_entry(parent, sched_entity, run_node);
    if (entity_before(se, entry)) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  rb_link_node(&se->run_node, parent, link);
  rb_insert_color_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost);
}

__always_inline void __dequeue_entity(cfs_rq *cfs_rq, sched_entity *se) {
  rb_root_cached *tree = &cfs_rq->tasks_timeline;
  rb_node *node = &se->run_node;
  // The lone node (the only runnable task picked): the tree is empty after.
  if (tree->rb_root.rb_node == node && !node->rb_left && !node->rb_right) {
    tree->rb_root.rb_node = nullptr;
    tree->rb_leftmost = nullptr;
    return;
  }
  rb_erase_cached(node, tree);
}

sched_entity *__pick_next_entity(sched_entity *se) {
  rb_node *next = rb_next(&se->run_node);
  return next ? rb_entry(next, sched_entity, run_node) : nullptr;
}

// Charges the running entity for the task clock that passed since it was
// last charged, and moves the queue's minimum vruntime on (unless the
// caller updates it itself).
template <bool UpdateMin = true>
__always_inline void update_curr(cfs_rq *cfs_rq) {
  sched_entity *curr = cfs_rq->curr;
  if (!curr)
    return;
  u64 now = rq_of(cfs_rq)->clock_task;
  s64 delta_exec = static_cast<s64>(now - curr->exec_start);
  if (delta_exec <= 0)
    return;
  curr->exec_start = now;
  curr->sum_exec_runtime += static_cast<u64>(delta_exec);
  curr->vruntime += calc_delta_fair(static_cast<u64>(delta_exec), curr);
  if (UpdateMin)
    __update_min_vruntime(cfs_rq);
  task_struct *t = task_of(curr);
  // The process total moves only while its CPU-time timers run: the usual
  // answer without the call.
  if (t->signal && t->signal->cputimer.running)
    account_group_exec_runtime(t, static_cast<u64>(delta_exec));
}

void clear_buddies(cfs_rq *cfs_rq, sched_entity *se) {
  if (cfs_rq->last == se)
    cfs_rq->last = nullptr;
  if (cfs_rq->next == se)
    cfs_rq->next = nullptr;
  if (cfs_rq->skip == se)
    cfs_rq->skip = nullptr;
}

void set_next_buddy(sched_entity *se) {
  if (idle_policy(task_of(se)->policy))
    return;
  runqueue.cfs.next = se;
}

void set_last_buddy(sched_entity *se) {
  if (idle_policy(task_of(se)->policy))
    return;
  runqueue.cfs.last = se;
}

__always_inline void set_next_entity(cfs_rq *cfs_rq, sched_entity *se) {
  if (se->on_rq)
    __dequeue_entity(cfs_rq, se);
  se->exec_start = rq_of(cfs_rq)->clock_task;
  cfs_rq->curr = se;
  se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

// The leftmost entity, unless a buddy hint names another that is not too far
// ahead of it: next wins over last, last over skipping the yielder.
__always_inline sched_entity *pick_next_entity(cfs_rq *cfs_rq) {
  sched_entity *left = __pick_first_entity(cfs_rq);
  // No hint set (the usual case): the leftmost, and no hint to clear.
  if (!cfs_rq->skip && !cfs_rq->last && !cfs_rq->next)
    return left;
  sched_entity *se = left;
  if (cfs_rq->skip == se) {
    sched_entity *second = __pick_next_entity(se);
    if (second && wakeup_preempt_entity(second, left) < 1)
      se = second;
  }
  if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
    se = cfs_rq->last;
  if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
    se = cfs_rq->next;
  clear_buddies(cfs_rq, se);
  return se;
}

void check_preempt_tick(cfs_rq *cfs_rq, sched_entity *curr) {
  rq *rq = rq_of(cfs_rq);
  u64 ideal_runtime = sched_slice(cfs_rq, curr);
  u32 delta_exec = static_cast<u32>(curr->sum_exec_runtime) - static_cast<u32>(curr->prev_sum_exec_runtime);
  if (delta_exec > ideal_runtime) {
    resched_curr(rq);
    // A task that used up its slice is not picked again through a buddy hint.
    clear_buddies(cfs_rq, curr);
    return;
  }
  if (delta_exec < sysctl_sched_min_granularity)
    return;
  sched_entity *se = __pick_first_entity(cfs_rq);
  s64 delta = static_cast<s64>(curr->vruntime - se->vruntime);
  if (delta < 0)
    return;
  if (static_cast<u64>(delta) > ideal_runtime)
    resched_curr(rq);
}

void enqueue_task_fair(rq *rq, task_struct *p, int flags) {
  cfs_rq *cfs_rq = &rq->cfs;
  sched_entity *se = &p->se;
  bool renorm = !(flags & ENQUEUE_WAKEUP);
  bool curr = cfs_rq->curr == se;

  // A relative vruntime becomes absolute against the minimum as it stands
  // after the running entity was charged (before, for the running entity).
  if (renorm && curr)
    se->vruntime += cfs_rq->min_vruntime;
  update_curr(cfs_rq);
  if (renorm && !curr)
    se->vruntime += cfs_rq->min_vruntime;

  update_load_add(&cfs_rq->load, se->load.weight);
  update_load_add(&rq->load, se->load.weight);
  cfs_rq->nr_running++;
  if (flags & ENQUEUE_WAKEUP)
    place_entity(cfs_rq, se, 0);
  if (!curr)
    __enqueue_entity(cfs_rq, se);
  se->on_rq = 1;
  cfs_rq->h_nr_running++;
  rq->nr_running++;
}

void dequeue_task_fair(rq *rq, task_struct *p, int flags) {
  cfs_rq *cfs_rq = &rq->cfs;
  sched_entity *se = &p->se;
  // A task only being saved and restored does not push the minimum back.
  const bool update_min = (flags & (DEQUEUE_SAVE | DEQUEUE_MOVE)) != DEQUEUE_SAVE;

  // When the running entity leaves a queue that holds others, the minimum
  // taken below from the leftmost one is what charging it would give too:
  // the minimum of the two is never above the leftmost. When it leaves an
  // otherwise empty queue, charging it moves the minimum for good: the
  // update below would find neither a running nor a leftmost entity and
  // keep the minimum as it is, so it is skipped.
  const bool curr_leaves = se == cfs_rq->curr;
  const bool others = rb_first_cached(&cfs_rq->tasks_timeline) != nullptr;
  if (update_min && curr_leaves && others)
    update_curr<false>(cfs_rq);
  else
    update_curr(cfs_rq);
  clear_buddies(cfs_rq, se);
  if (se != cfs_rq->curr)
    __dequeue_entity(cfs_rq, se);
  update_load_sub(&cfs_rq->load, se->load.weight);
  update_load_sub(&rq->load, se->load.weight);
  cfs_rq->nr_running--;
  se->on_rq = 0;
  // A sleeper keeps its absolute vruntime; anything else is kept relative.
  if (!(flags & DEQUEUE_SLEEP))
    se->vruntime -= cfs_rq->min_vruntime;
  if (update_min && (others || !curr_leaves))
    __update_min_vruntime(cfs_rq);
  cfs_rq->h_nr_running--;
  rq->nr_running--;
}

void yield_task_fair(rq *rq) {
  task_struct *curr = rq->curr;
  cfs_rq *cfs_rq = &rq->cfs;
  sched_entity *se = &curr->se;

  if (rq->nr_running == 1)
    return;
  clear_buddies(cfs_rq, se);
  if (curr->policy != SCHED_BATCH) {
    update_rq_clock(rq);
    update_curr(cfs_rq);
    // The schedule that follows need not read the clock again.
    rq->clock_update_flags |= RQCF_REQ_SKIP;
  }
  cfs_rq->skip = se;
}

bool yield_to_task_fair(rq *rq, task_struct *p, bool) {
  sched_entity *se = &p->se;
  if (!se->on_rq)
    return false;
  set_next_buddy(se);
  yield_task_fair(rq);
  return true;
}

void check_preempt_wakeup(rq *rq, task_struct *p, int) {
  task_struct *curr = rq->curr;
  sched_entity *se = &curr->se;
  sched_entity *pse = &p->se;
  cfs_rq *cfs_rq = &rq->cfs;

  if (se == pse)
    return;
  bool scale = cfs_rq->nr_running >= sched_nr_latency;
  if (test_tsk_need_resched(curr))
    return;
  if (!(idle_policy(curr->policy) && !idle_policy(p->policy))) {
    // Batch and idle tasks never preempt on wake-up.
    if (p->policy != SCHED_NORMAL)
      return;
    update_curr(cfs_rq);
    if (wakeup_preempt_entity(se, pse) != 1)
      return;
    set_next_buddy(pse);
  }
  resched_curr(rq);
  if (!se->on_rq || curr == rq->idle)
    return;
  if (scale)
    set_last_buddy(se);
}

task_struct *pick_next_task_fair(rq *rq, task_struct *prev, void *) {
  cfs_rq *cfs_rq = &rq->cfs;
  if (!cfs_rq->nr_running)
    return nullptr;
  prev->sched_class->put_prev_task(rq, prev);
  sched_entity *se = pick_next_entity(cfs_rq);
  set_next_entity(cfs_rq, se);
  return task_of(se);
}

void put_prev_task_fair(rq *rq, task_struct *prev) {
  cfs_rq *cfs_rq = &rq->cfs;
  sched_entity *se = &prev->se;
  if (se->on_rq) {
    update_curr(cfs_rq);
    if (se->on_rq)
      __enqueue_entity(cfs_rq, se);
  }
  cfs_rq->curr = nullptr;
}

void set_curr_task_fair(rq *rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

void task_tick_fair(rq *rq, task_struct *curr, int) {
  cfs_rq *cfs_rq = &rq->cfs;
  update_curr(cfs_rq);
  if (cfs_rq->nr_running > 1)
    check_preempt_tick(cfs_rq, &curr->se);
}

// The child starts one virtual slice behind the parent's vruntime, kept
// relative until wake_up_new_task queues it.
void task_fork_fair(task_struct *p) {
  irq_save_guard guard;
  rq *rq = this_rq();
  cfs_rq *cfs_rq = &rq->cfs;
  sched_entity *se = &p->se;
  sched_entity *curr = cfs_rq->curr;

  update_rq_clock(rq);
  if (curr) {
    update_curr(cfs_rq);
    se->vruntime = curr->vruntime;
  }
  place_entity(cfs_rq, se, 1);
  if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
    u64 v = curr->vruntime;
    curr->vruntime = se->vruntime;
    se->vruntime = v;
    resched_curr(rq);
  }
  se->vruntime -= cfs_rq->min_vruntime;
}

void switched_from_fair(rq *rq, task_struct *p) {
  sched_entity *se = &p->se;
  // A queued task is off the fair queue already, its vruntime relative.
  if (!task_on_rq_queued(p) && se->sum_exec_runtime) {
    place_entity(&rq->cfs, se, 0);
    se->vruntime -= rq->cfs.min_vruntime;
  }
}

void switched_to_fair(rq *rq, task_struct *p) {
  sched_entity *se = &p->se;
  if (!se->on_rq && se->sum_exec_runtime)
    se->vruntime += rq->cfs.min_vruntime;
  if (task_on_rq_queued(p)) {
    if (rq->curr == p)
      resched_curr(rq);
    else
      check_preempt_curr(rq, p, 0);
  }
}

void prio_changed_fair(rq *rq, task_struct *p, int oldprio) {
  if (!task_on_rq_queued(p))
    return;
  if (rq->curr == p) {
    if (p->prio > oldprio)
      resched_curr(rq);
  } else {
    check_preempt_curr(rq, p, 0);
  }
}

unsigned int get_rr_interval_fair(rq *rq, task_struct *task) {
  if (!rq->load.weight)
    return 0;
  return static_cast<unsigned int>(div_u64(sched_slice(&rq->cfs, &task->se), 10000000));
}

void update_curr_fair(rq *rq) { update_curr(&rq->cfs); }

}  // namespace

// The fair class's pick on the scheduler's fast path: prev is a fair task
// or the idle task (which has nothing to put back), and a fair task is
// runnable.
task_struct *pick_next_task_fair_fast(rq *rq, task_struct *prev, bool prev_idle) {
  cfs_rq *cfs_rq = &rq->cfs;
  if (!prev_idle)
    put_prev_task_fair(rq, prev);
  sched_entity *se = pick_next_entity(cfs_rq);
  set_next_entity(cfs_rq, se);
  return task_of(se);
}

u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw) {
  if (!lw->inv_weight)
    lw->inv_weight = lw->weight ? static_cast<u32>(0xffffffffu / lw->weight) : 0xffffffffu;
  u64 fact = weight;
  unsigned int shift = 32;
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  fact = static_cast<u64>(static_cast<u32>(fact)) * lw->inv_weight;
  while (fact >> 32) {
    fact >>= 1;
    shift--;
  }
  return mul_u64_u32_shr(delta_exec, static_cast<u32>(fact), shift);
}

u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se) {
  u64 slice = __sched_period(cfs_rq->nr_running + !se->on_rq);
  load_weight *load = &cfs_rq->load;
  load_weight lw;
  if (!se->on_rq) {
    lw = cfs_rq->load;
    update_load_add(&lw, se->load.weight);
    load = &lw;
  }
  return __calc_delta(slice, se->load.weight, load);
}

void update_min_vruntime(cfs_rq *cfs_rq) { __update_min_vruntime(cfs_rq); }

// A new child starts a virtual slice after the minimum; a sleeper is credited
// at most half a latency. Nobody gains by being placed backwards.
void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial) {
  u64 vruntime = cfs_rq->min_vruntime;
  if (initial)
    vruntime += sched_vslice(cfs_rq, se);
  else
    vruntime -= sysctl_sched_latency >> 1;
  se->vruntime = max_vruntime(se->vruntime, vruntime);
}

int wakeup_preempt_entity(sched_entity *curr, sched_entity *se) {
  s64 vdiff = static_cast<s64>(curr->vruntime - se->vruntime);
  if (vdiff <= 0)
    return -1;
  u64 gran = calc_delta_fair(sysctl_sched_wakeup_granularity, se);
  return static_cast<u64>(vdiff) > gran ? 1 : 0;
}

sched_entity *__pick_first_entity(cfs_rq *cfs_rq) {
  rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);
  return left ? rb_entry(left, sched_entity, run_node) : nullptr;
}

void init_cfs_rq(cfs_rq *cfs_rq) {
  cfs_rq->tasks_timeline = RB_ROOT_CACHED;
  // Starts just below the wrap, so vruntime comparisons are exercised early.
  cfs_rq->min_vruntime = static_cast<u64>(-(1LL << 20));
}

void init_sched_fair_class() {}

const sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .task_dead = nullptr,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};

}  // namespace zavik
