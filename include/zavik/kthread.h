// Kernel threads: tasks that run one kernel function, forked by the daemon
// kthreadd on request. A created thread is stopped until it is first woken.
// Also the kthread worker, a kernel thread that runs queued work items in
// order.
#pragma once

#include <zavik/compiler.h>
#include <zavik/completion.h>
#include <zavik/list.h>
#include <zavik/timer.h>

namespace zavik {

struct task_struct;
struct cpumask;

// The daemon that forks every kernel thread (set by start-up).
extern task_struct *kthreadd_task;
int kthreadd(void *unused);

// A stopped thread named from the format (cut to 15 characters), or an error
// pointer: -ENOMEM, or -EINTR when a fatal signal ended the wait.
__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                   const char *namefmt, ...);
#define kthread_create(threadfn, data, namefmt, ...) \
  ::zavik::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)
// The same, named from namefmt and the processor number, bound to cpu.
task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                   const char *namefmt);

void kthread_bind(task_struct *k, unsigned int cpu);
void kthread_bind_mask(task_struct *k, const cpumask *mask);

// True when the running kernel thread was asked to stop (or park).
bool kthread_should_stop();
bool kthread_should_park();
// Either of the two, in one read: for loops that test both on every pass.
bool kthread_should_stop_or_park();
// The same for any task: false for a user task or a kernel thread without a
// kthread record.
bool is_kthread_should_stop();
bool kthread_freezable_should_stop(bool *was_frozen);
// Asks the thread to stop, wakes it and waits for its function's result
// (-EINTR when it was never woken and its function never ran).
int kthread_stop(task_struct *k);
// Parks the thread (0) and waits until it is parked unless it is the caller;
// -ENOSYS for an exiting thread.
int kthread_park(task_struct *k);
void kthread_unpark(task_struct *k);
// The parking loop, for threads that check kthread_should_park.
void kthread_parkme();
// The data pointer given at creation; the probing form reads it without
// trusting the task record (NULL when that faults).
void *kthread_data(task_struct *k);
void *kthread_probe_data(task_struct *k);
// Frees the thread's kernel-thread record (task release).
void free_kthread_struct(task_struct *k);
int tsk_fork_get_node(task_struct *tsk);

// ---- Kthread workers ----------------------------------------------------------

inline constexpr unsigned int KTW_FREEZABLE = 0x1;  // no freezer here: no effect

struct kthread_work;
using kthread_work_func_t = void (*)(kthread_work *work);

// Lists are changed with interrupts masked: the delayed-work timer runs in
// interrupt context.
struct kthread_worker {
  unsigned int flags;
  list_head work_list;
  list_head delayed_work_list;  // newest first
  task_struct *task;
  kthread_work *current_work;
};

struct kthread_work {
  list_head node;  // empty when not queued
  kthread_work_func_t func;
  kthread_worker *worker;  // set on first queueing
  int canceling;           // non-zero while a cancel waits: queueing refused
};

struct kthread_delayed_work {
  kthread_work work;
  timer_list timer;
};

void kthread_delayed_work_timer_fn(unsigned long data);

inline void kthread_init_work(kthread_work *work, kthread_work_func_t fn) {
  INIT_LIST_HEAD(&work->node);
  work->func = fn;
  work->worker = nullptr;
  work->canceling = 0;
}
inline void kthread_init_delayed_work(kthread_delayed_work *dwork, kthread_work_func_t fn) {
  kthread_init_work(&dwork->work, fn);
  setup_timer(&dwork->timer, kthread_delayed_work_timer_fn, reinterpret_cast<unsigned long>(dwork),
              TIMER_IRQSAFE);
}

void __kthread_init_worker(kthread_worker *worker, const char *name, void *key);
inline void kthread_init_worker(kthread_worker *worker) { __kthread_init_worker(worker, nullptr, nullptr); }
// A worker with its running thread, or an error pointer.
__printf(2, 3) kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...);
__printf(3, 4) kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...);
int kthread_worker_fn(void *worker_ptr);

// False when the work is already queued or being cancelled.
bool kthread_queue_work(kthread_worker *worker, kthread_work *work);
bool kthread_queue_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);
// Re-queues with the new delay; whether it was pending.
bool kthread_mod_delayed_work(kthread_worker *worker, kthread_delayed_work *dwork, unsigned long delay);

// Waits until the work's current queueing has run / every earlier item has run.
void kthread_flush_work(kthread_work *work);
void kthread_flush_worker(kthread_worker *worker);
// Cancels and waits for a running item; whether it was pending.
bool kthread_cancel_work_sync(kthread_work *work);
bool kthread_cancel_delayed_work_sync(kthread_delayed_work *dwork);
void kthread_destroy_worker(kthread_worker *worker);

}  // namespace zavik
