// The scheduler's private records: the one run queue, the class operation
// table and the queues of each class. Locking the run queue means masking
// interrupts on the one processor; nothing else.
#pragma once

#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/rbtree.h>
#include <zavik/sched.h>

namespace zavik {

struct rq;

inline constexpr unsigned ENQUEUE_WAKEUP = 0x01;
inline constexpr unsigned ENQUEUE_RESTORE = 0x02;
inline constexpr unsigned ENQUEUE_NOCLOCK = 0x08;
inline constexpr unsigned ENQUEUE_HEAD = 0x10;
inline constexpr unsigned ENQUEUE_REPLENISH = 0x20;
inline constexpr unsigned DEQUEUE_SLEEP = 0x01;
inline constexpr unsigned DEQUEUE_SAVE = 0x02;
inline constexpr unsigned DEQUEUE_MOVE = 0x04;
inline constexpr unsigned DEQUEUE_NOCLOCK = 0x08;
inline constexpr int WF_SYNC = 0x01;
inline constexpr int WF_FORK = 0x02;

inline constexpr unsigned RQCF_REQ_SKIP = 0x01;
inline constexpr unsigned RQCF_ACT_SKIP = 0x02;

// Returned by pick_next_task to restart the class walk.
#define RETRY_TASK (reinterpret_cast<::zavik::task_struct *>(~0UL))

inline constexpr unsigned long NICE_0_LOAD = 1024;
inline constexpr u64 RUNTIME_INF = ~0ULL;

struct sched_class {
  const sched_class *next;
  void (*enqueue_task)(rq *rq, task_struct *p, int flags);
  void (*dequeue_task)(rq *rq, task_struct *p, int flags);
  void (*yield_task)(rq *rq);
  bool (*yield_to_task)(rq *rq, task_struct *p, bool preempt);
  void (*check_preempt_curr)(rq *rq, task_struct *p, int flags);
  task_struct *(*pick_next_task)(rq *rq, task_struct *prev, void *rf);
  void (*put_prev_task)(rq *rq, task_struct *p);
  void (*set_curr_task)(rq *rq);
  void (*task_tick)(rq *rq, task_struct *p, int queued);
  void (*task_fork)(task_struct *p);
  void (*task_dead)(task_struct *p);
  void (*switched_from)(rq *rq, task_struct *p);
  void (*switched_to)(rq *rq, task_struct *p);
  void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
  unsigned int (*get_rr_interval)(rq *rq, task_struct *task);
  void (*update_curr)(rq *rq);
};

extern const sched_class dl_sched_class;
extern const sched_class rt_sched_class;
extern const sched_class fair_sched_class;
extern const sched_class idle_sched_class;
// The fair pick of the fast path in pick_next_task: prev a fair task or
// the idle task, at least one fair task runnable (fair.cpp).
task_struct *pick_next_task_fair_fast(rq *rq, task_struct *prev, bool prev_idle);

// The highest class; a walk goes through next down to the idle class.
#define sched_class_highest (&::zavik::dl_sched_class)
#define for_each_class(class_) for (class_ = sched_class_highest; class_; class_ = class_->next)

struct cfs_rq {
  load_weight load;
  unsigned int nr_running;
  unsigned int h_nr_running;
  u64 min_vruntime;
  rb_root_cached tasks_timeline;
  sched_entity *curr, *next, *last, *skip;
};

inline constexpr unsigned MAX_RT_PRIO_BITMAP_WORDS = 4;  // 101 bits

struct rt_prio_array {
  unsigned long bitmap[MAX_RT_PRIO_BITMAP_WORDS];
  list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
  rt_prio_array active;
  unsigned int rt_nr_running;
  unsigned int rr_nr_running;
  int rt_queued;
  int rt_throttled;
  u64 rt_time;
  u64 rt_runtime;
};

struct dl_bw {
  u64 bw;
  u64 total_bw;
};

struct dl_rq {
  rb_root_cached root;
  unsigned long dl_nr_running;
  ::zavik::dl_bw dl_bw;
  u64 running_bw;
  u64 this_bw;
  u64 extra_bw;
  u64 bw_ratio;
};

struct rq {
  unsigned int nr_running;
  load_weight load;
  u64 nr_switches;
  cfs_rq cfs;
  rt_rq rt;
  dl_rq dl;
  unsigned long nr_uninterruptible;
  task_struct *curr;
  task_struct *idle;
  mm_struct *prev_mm;
  unsigned int clock_update_flags;
  u64 clock;
  u64 clock_task;
  atomic_t nr_iowait;
  unsigned long calc_load_update;
  long calc_load_active;
  // The high-resolution tick, run by `hrtick`. Only the HRTICK scheduler
  // feature starts it, and this build's fixed feature set has it off.
  hrtimer hrtick_timer;
};

hrtimer_restart hrtick(hrtimer *timer);

// The real-time class's allowance and its period timer.
struct rt_bandwidth {
  s64 rt_period;
  u64 rt_runtime;
  unsigned int rt_period_active;
  hrtimer rt_period_timer;
};
struct dl_bandwidth {
  u64 dl_runtime;
  u64 dl_period;
};
extern rt_bandwidth def_rt_bandwidth;
extern dl_bandwidth def_dl_bandwidth;

// The run queue of the one processor.
extern rq runqueue;

// The scheduler reads the running task from the run queue: one load instead
// of a call. It is the same task except inside __schedule between picking
// the next task and switching to it, where nothing here uses it.
#undef current
#define current (::zavik::runqueue.curr)
inline bool curr_need_resched() { return test_tsk_need_resched(runqueue.curr); }
inline rq *this_rq() { return &runqueue; }
inline rq *task_rq(const task_struct *) { return &runqueue; }
inline rq *cpu_rq(int) { return &runqueue; }

// Tunables.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;
extern unsigned int normalized_sysctl_sched_latency;
extern unsigned int normalized_sysctl_sched_min_granularity;
extern unsigned int normalized_sysctl_sched_wakeup_granularity;
extern unsigned int sysctl_sched_tunable_scaling;
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sysctl_sched_rr_timeslice;
extern int sched_rr_timeslice;

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];

inline constexpr unsigned long LOAD_FREQ = 5 * 100 + 1;

inline bool idle_policy(unsigned policy) { return policy == SCHED_IDLE; }
inline bool fair_policy(unsigned policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
inline bool rt_policy(unsigned policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
inline bool dl_policy(unsigned policy) { return policy == SCHED_DEADLINE; }
inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool task_has_rt_policy(const task_struct *p) { return rt_policy(p->policy); }
inline bool task_has_dl_policy(const task_struct *p) { return dl_policy(p->policy); }
inline bool task_on_rq_queued(const task_struct *p) { return p->on_rq == TASK_ON_RQ_QUEUED; }
inline bool task_running(const rq *rq, const task_struct *p) { return rq->curr == p; }
inline bool task_contributes_to_load(const task_struct *p) {
  return (p->state & TASK_UNINTERRUPTIBLE) && !(p->state & TASK_NOLOAD) && !(p->flags & PF_FROZEN);
}

// Run queue helpers (core.cpp, policy.cpp).
int normal_prio(const task_struct *p);
void set_load_weight(task_struct *p);
void update_rq_clock(rq *rq);
void resched_curr(rq *rq);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
u64 to_ratio(u64 period, u64 runtime);
void init_rt_bandwidth(rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_dl_bandwidth(dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_cfs_rq(cfs_rq *cfs_rq);
void init_rt_rq(rt_rq *rt_rq);
void init_dl_rq(dl_rq *dl_rq);
void init_sched_fair_class();
u64 global_rt_period();
u64 global_rt_runtime();
// The scheduler's view of the clock.
u64 sched_clock_cpu(int cpu);
void sched_clock_init();

inline void enqueue_task(rq *rq, task_struct *p, int flags) {
  if (!(flags & ENQUEUE_NOCLOCK))
    update_rq_clock(rq);
  p->sched_class->enqueue_task(rq, p, flags);
}

inline void dequeue_task(rq *rq, task_struct *p, int flags) {
  if (!(flags & DEQUEUE_NOCLOCK))
    update_rq_clock(rq);
  p->sched_class->dequeue_task(rq, p, flags);
}

// A task becomes runnable or stops being runnable; the load average counts
// the uninterruptible sleepers.
inline void activate_task(rq *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p))
    rq->nr_uninterruptible--;
  enqueue_task(rq, p, flags);
}

inline void deactivate_task(rq *rq, task_struct *p, int flags) {
  if (task_contributes_to_load(p))
    rq->nr_uninterruptible++;
  dequeue_task(rq, p, flags);
}

// Fair-class helpers that the core and the tests use (fair.cpp).
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw);
u64 sched_slice(cfs_rq *cfs_rq, sched_entity *se);
int wakeup_preempt_entity(sched_entity *curr, sched_entity *se);
void update_min_vruntime(cfs_rq *cfs_rq);
void place_entity(cfs_rq *cfs_rq, sched_entity *se, int initial);
sched_entity *__pick_first_entity(cfs_rq *cfs_rq);

// The load average's per-queue fold (loadavg.cpp): from scheduler_tick, and
// the change of the queue's active count since it was last folded.
void calc_global_load_tick(rq *rq);
long calc_load_fold_active(rq *rq, long adjust);
extern unsigned long calc_load_update;
extern long calc_load_tasks;
// Set once the scheduler is initialised; the clock reads 0 until then.
extern int sched_clock_running;

// Real-time and deadline helpers (rt.cpp, deadline.cpp).
bool sched_rt_bandwidth_account(rt_rq *rt_rq);
void init_dl_task_timer(sched_dl_entity *dl_se);
void init_dl_inactive_task_timer(sched_dl_entity *dl_se);
void __dl_clear_params(task_struct *p);
bool __checkparam_dl(const sched_attr *attr);
void __setparam_dl(task_struct *p, const sched_attr *attr);
void __getparam_dl(task_struct *p, sched_attr *attr);
bool dl_param_changed(task_struct *p, const sched_attr *attr);
int sched_dl_overflow(task_struct *p, int policy, const sched_attr *attr);
int sched_dl_global_validate();
void sched_dl_do_global();
void init_dl_rq_bw_ratio(dl_rq *dl_rq);
inline bool dl_entity_is_special(const sched_dl_entity *) { return false; }

// The idle loop's scheduling entry (core.cpp).
void schedule_idle();

}  // namespace zavik
