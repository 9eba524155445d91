// The deadline class's place at the head of the class chain and its queue's
// start-up state. No task can have a deadline policy until the policy calls
// exist.
//
// FIXME: the deadline class proper (constant-bandwidth servers, the
// replenishment and inactive timers, admission control: `enqueue_task_dl`)
// fills its slots when it is built; bw_ratio and extra_bw are then set as it
// specifies.
#include "sched.h"

namespace zavik {

dl_bandwidth def_dl_bandwidth;

namespace {

task_struct *pick_next_task_dl(rq *, task_struct *, void *) { return nullptr; }

}  // namespace

void init_dl_bandwidth(dl_bandwidth *dl_b, u64 period, u64 runtime) {
  dl_b->dl_period = period;
  dl_b->dl_runtime = runtime;
}

void init_dl_rq(dl_rq *dl_rq) {
  dl_rq->root = RB_ROOT_CACHED;
  dl_rq->dl_nr_running = 0;
  dl_rq->dl_bw.bw = global_rt_runtime() == RUNTIME_INF ? ~0ULL : to_ratio(global_rt_period(), global_rt_runtime());
  dl_rq->dl_bw.total_bw = 0;
  dl_rq->running_bw = 0;
  dl_rq->this_bw = 0;
}

const sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = nullptr,
    .dequeue_task = nullptr,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = nullptr,
    .pick_next_task = pick_next_task_dl,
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
