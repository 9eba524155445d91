// Deferred work: a work item runs its function later in a worker thread
// (process context, may sleep). Queueing an item that is still pending does
// nothing; an item never runs twice at once. Workers belong to pools: two
// bound pools for processor 0 (nice 0 and nice -20) and unbound pools shared
// by unbound workqueues with equal attributes (kernel/workqueue.cpp).
#pragma once

#include <zavik/cpumask.h>
#include <zavik/list.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct work_struct;
using work_func_t = void (*)(work_struct *work);

// data is the state word: queued, it holds the pool_workqueue's address
// (bits 8-31), the flush colour (4-7) and flags; off every queue it holds the
// id of the pool that last ran the item (bits 5-31).
struct work_struct {
  unsigned long data;
  list_head entry;
  work_func_t func;
};

inline constexpr unsigned long WORK_STRUCT_PENDING = 0x1;
inline constexpr unsigned long WORK_STRUCT_DELAYED = 0x2;
inline constexpr unsigned long WORK_STRUCT_PWQ = 0x4;
inline constexpr unsigned long WORK_STRUCT_LINKED = 0x8;
inline constexpr unsigned WORK_STRUCT_COLOR_SHIFT = 4;
inline constexpr int WORK_NR_COLORS = 15;
inline constexpr int WORK_NO_COLOR = 15;
inline constexpr unsigned WORK_STRUCT_FLAG_BITS = 8;
inline constexpr unsigned long WORK_STRUCT_FLAG_MASK = 0xff;
inline constexpr unsigned long WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK;
inline constexpr unsigned long WORK_OFFQ_CANCELING = 0x10;
inline constexpr unsigned WORK_OFFQ_POOL_SHIFT = 5;
inline constexpr unsigned long WORK_OFFQ_POOL_NONE = 0x7ffffff;
inline constexpr unsigned long WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT;
// "Any processor": one past the last processor of this system.
inline constexpr int WORK_CPU_UNBOUND = 1;
// Bits of work_busy.
inline constexpr unsigned WORK_BUSY_PENDING = 1;
inline constexpr unsigned WORK_BUSY_RUNNING = 2;

inline void INIT_WORK(work_struct *work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}

inline bool work_pending(const work_struct *work) { return work->data & WORK_STRUCT_PENDING; }

struct workqueue;
using workqueue_struct = workqueue;

// A work item queued when its timer fires.
struct delayed_work {
  work_struct work;
  timer_list timer;
  workqueue *wq;  // target, set while the timer waits
  int cpu;
};

void delayed_work_timer_fn(unsigned long data);
// The timer runs with interrupts masked so that it can queue directly.
inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func) {
  INIT_WORK(&dwork->work, func);
  setup_timer(&dwork->timer, delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork), TIMER_IRQSAFE);
}
inline bool delayed_work_pending(const delayed_work *dwork) { return work_pending(&dwork->work); }
inline delayed_work *to_delayed_work(work_struct *work) { return container_of(work, delayed_work, work); }

// A record for execute_in_process_context.
struct execute_work {
  work_struct work;
};

// Nice level and processors of an unbound pool's workers.
struct workqueue_attrs {
  int nice;
  ::zavik::cpumask cpumask;
  bool no_numa;
};

// Workqueue flags.
inline constexpr unsigned WQ_UNBOUND = 0x2;
inline constexpr unsigned WQ_FREEZABLE = 0x4;
inline constexpr unsigned WQ_MEM_RECLAIM = 0x8;
inline constexpr unsigned WQ_HIGHPRI = 0x10;
inline constexpr unsigned WQ_CPU_INTENSIVE = 0x20;
inline constexpr unsigned WQ_SYSFS = 0x40;
inline constexpr unsigned WQ_POWER_EFFICIENT = 0x80;
inline constexpr unsigned WQ_DRAINING = 0x10000;
inline constexpr unsigned WQ_ORDERED = 0x20000;
inline constexpr unsigned WQ_LEGACY = 0x40000;
inline constexpr unsigned WQ_ORDERED_EXPLICIT = 0x80000;

inline constexpr int WQ_MAX_ACTIVE = 512;
inline constexpr int WQ_DFL_ACTIVE = 256;

extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;

struct lock_class_key;
// A new workqueue named from fmt, or null; max_active 0 means 256, others
// are clamped into 1..512.
__printf(1, 6) workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                                 lock_class_key *key, const char *lock_name, ...);
#define alloc_workqueue(fmt, flags, max_active, ...) \
  ::zavik::__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...)                                                       \
  alloc_workqueue(fmt, ::zavik::WQ_UNBOUND | ::zavik::WQ_ORDERED | ::zavik::WQ_ORDERED_EXPLICIT | (flags), \
                  1, ##__VA_ARGS__)
#define create_workqueue(name) \
  alloc_workqueue("%s", ::zavik::WQ_LEGACY | ::zavik::WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) \
  alloc_ordered_workqueue("%s", ::zavik::WQ_LEGACY | ::zavik::WQ_MEM_RECLAIM, name)
void destroy_workqueue(workqueue *wq);

workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(workqueue_attrs *attrs);
int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs);
int workqueue_set_unbound_cpumask(cpumask *cpumask);
void workqueue_set_max_active(workqueue *wq, int max_active);

// Queues work unless it is already pending; returns whether it queued it.
bool queue_work_on(int cpu, workqueue *wq, work_struct *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
// Queues the item anew after delay whatever its state; true when it had been pending.
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);

void flush_workqueue(workqueue *wq);
void drain_workqueue(workqueue *wq);
// Waits until the item is idle; returns whether it had to wait.
bool flush_work(work_struct *work);
bool flush_delayed_work(delayed_work *dwork);
// Takes a pending item off its queue without waiting; true when it was pending.
bool cancel_work(work_struct *work);
bool cancel_delayed_work(delayed_work *dwork);
// The same, then waits for a running instance; the item ends in its initial state.
bool cancel_work_sync(work_struct *work);
bool cancel_delayed_work_sync(delayed_work *dwork);

int execute_in_process_context(work_func_t fn, execute_work *ew);
int schedule_on_each_cpu(work_func_t func);
bool workqueue_congested(int cpu, workqueue *wq);
unsigned int work_busy(work_struct *work);

inline bool queue_work(workqueue *wq, work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool mod_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay) {
  return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay) {
  return queue_delayed_work(system_wq, dwork, delay);
}
inline void flush_scheduled_work() { flush_workqueue(system_wq); }

// The item the running worker executes (null outside a worker).
work_struct *current_work();
bool current_is_workqueue_rescuer();
// Inside a work function: a description shown in task dumps (23 characters).
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
struct task_struct;
void print_worker_info(const char *log_lvl, task_struct *task);
void show_workqueue_state();

// Scheduler hooks for tasks flagged PF_WQ_WORKER.
task_struct *wq_worker_sleeping(task_struct *task);
void wq_worker_waking_up(task_struct *task, int cpu);

// Start-up: the pools and system workqueues before interrupts, the first
// workers once kernel threads can be created.
int workqueue_init_early();
int workqueue_init();

}  // namespace zavik
