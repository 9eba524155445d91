// Deferred work: a work item runs its function later in a worker thread
// (process context, may sleep). Queueing an item that is still pending does
// nothing.
#pragma once

#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct work_struct;
using work_func_t = void (*)(work_struct *work);

// data: bit 0 is the pending bit; the rest is the pool, "no pool" when idle.
struct work_struct {
  unsigned long data;
  list_head entry;
  work_func_t func;
};

inline constexpr unsigned long WORK_STRUCT_PENDING = 0x1;
inline constexpr unsigned long WORK_STRUCT_NO_POOL = 0xffffffe0;
// "Any processor": one past the last processor of this system.
inline constexpr int WORK_CPU_UNBOUND = 1;

inline void INIT_WORK(work_struct *work, work_func_t func) {
  work->data = WORK_STRUCT_NO_POOL;
  INIT_LIST_HEAD(&work->entry);
  work->func = func;
}

inline bool work_pending(const work_struct *work) { return work->data & WORK_STRUCT_PENDING; }

struct workqueue_struct;
extern workqueue_struct *system_wq;
extern workqueue_struct *system_power_efficient_wq;

// Queues work unless it is already pending; returns whether it queued it.
bool queue_work_on(int cpu, workqueue_struct *wq, work_struct *work);
// Cancels a pending item and waits for a running one; returns whether it was pending.
bool cancel_work_sync(work_struct *work);
// Waits until the item is idle; returns whether it had to wait.
bool flush_work(work_struct *work);

inline bool queue_work(workqueue_struct *wq, work_struct *work) {
  return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}
inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }

}  // namespace zavik
