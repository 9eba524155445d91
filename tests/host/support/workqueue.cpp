// Host half of the workqueues: queued items run when the test calls run_work().
#include <host/services.h>
#include <zavik/workqueue.h>

#include <stdio.h>
#include <stdlib.h>

namespace zavik {

struct workqueue {
  list_head pending;
};

namespace {
workqueue system_queue = {{&system_queue.pending, &system_queue.pending}};
work_struct *running;
size_t queued;
}  // namespace

workqueue_struct *system_wq = &system_queue;
workqueue_struct *system_power_efficient_wq = &system_queue;
workqueue_struct *system_freezable_power_efficient_wq = &system_queue;
__weak workqueue_struct *system_freezable_wq = &system_queue;

// A queue of its own, run by run_work() like the system queue; weak, for
// programs with the real workqueues.
__weak workqueue *__alloc_workqueue_key(const char *, unsigned int, int, lock_class_key *, const char *, ...) {
  auto *wq = static_cast<workqueue *>(calloc(1, sizeof(workqueue)));
  if (wq)
    INIT_LIST_HEAD(&wq->pending);
  return wq;
}

bool queue_work_on(int, workqueue_struct *wq, work_struct *work) {
  if (work->data & WORK_STRUCT_PENDING)
    return false;
  work->data |= WORK_STRUCT_PENDING;
  list_add_tail(&work->entry, &wq->pending);
  queued++;
  return true;
}

bool cancel_work_sync(work_struct *work) {
  if (work == running) {
    // A single-threaded host cannot wait for the item that is calling us.
    fprintf(stderr, "cancel_work_sync from the work item itself\n");
    abort();
  }
  if (!(work->data & WORK_STRUCT_PENDING))
    return false;
  list_del_init(&work->entry);
  work->data &= ~WORK_STRUCT_PENDING;
  queued--;
  return true;
}

bool flush_work(work_struct *work) {
  if (!(work->data & WORK_STRUCT_PENDING))
    return false;
  list_del_init(&work->entry);
  work->data &= ~WORK_STRUCT_PENDING;
  queued--;
  running = work;
  work->func(work);
  running = nullptr;
  return true;
}

size_t host::run_work() { return run_work(&system_queue); }

size_t host::run_work(workqueue_struct *wq) {
  size_t ran = 0;
  while (!list_empty(&wq->pending)) {
    work_struct *work = list_first_entry(&wq->pending, work_struct, entry);
    list_del_init(&work->entry);
    work->data &= ~WORK_STRUCT_PENDING;
    queued--;
    running = work;
    work->func(work);
    running = nullptr;
    ran++;
  }
  return ran;
}

size_t host::work_queued() { return queued; }

// Host items run on the test's own thread: never a rescuer, with no worker
// to describe.
__weak bool current_is_workqueue_rescuer() { return false; }
__weak void set_worker_desc(const char *, ...) {}
// A queue of the host's own is freed with whatever it still holds unrun.
__weak void destroy_workqueue(workqueue *wq) { free(wq); }

}  // namespace zavik
