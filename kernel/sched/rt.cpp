// The real-time class's place in the class chain and its queue's start-up
// state. No task can have a real-time priority until the policy calls exist.
//
// FIXME: the real-time class proper (priority lists, round-robin slices,
// bandwidth throttling: `enqueue_task_rt`) fills its slots when it is built.
#include "sched.h"

namespace zavik {

unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sysctl_sched_rr_timeslice = 100;
int sched_rr_timeslice = 10;  // ticks
rt_bandwidth def_rt_bandwidth;

namespace {

task_struct *pick_next_task_rt(rq *rq, task_struct *, void *) {
  // Nothing is ever queued here yet.
  (void)rq;
  return nullptr;
}

}  // namespace

void init_rt_rq(rt_rq *rt_rq) {
  for (int i = 0; i < MAX_RT_PRIO; i++) {
    INIT_LIST_HEAD(&rt_rq->active.queue[i]);
    __clear_bit(static_cast<unsigned long>(i), rt_rq->active.bitmap);
  }
  // The delimiter that ends a bitmap search.
  __set_bit(MAX_RT_PRIO, rt_rq->active.bitmap);
  rt_rq->rt_queued = 0;
  rt_rq->rt_throttled = 0;
  rt_rq->rt_time = 0;
  rt_rq->rt_runtime = 0;
}

void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime) {
  rt_b->rt_period = static_cast<s64>(period);
  rt_b->rt_runtime = runtime;
  rt_b->rt_period_active = 0;
}

const sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = nullptr,
    .dequeue_task = nullptr,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = nullptr,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = nullptr,
    .set_curr_task = nullptr,
    .task_tick = nullptr,
    .task_fork = nullptr,
    .task_dead = nullptr,
    .switched_from = nullptr,
    .switched_to = nullptr,
    .prio_changed = nullptr,
    .get_rr_interval = nullptr,
    .update_curr = nullptr,
};

}  // namespace zavik
