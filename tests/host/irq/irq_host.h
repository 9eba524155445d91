// Test controls of the host halves that the interrupt core, the softirqs
// and RCU call: kernel threads that a test runs by hand, the softirq
// thread's state, the tick's reschedule flag and the processor's counters.
#pragma once

#include <stddef.h>

#include <zavik/sched.h>
#include <zavik/types.h>

namespace zavik::irq_host {

// A kernel thread made by kthread_create_on_node: a task record with its
// thread information, and what the test checks of it.
struct thread {
  task_struct task;
  thread_info info;
  char name[32];
  int (*fn)(void *data);
  void *data;
  int policy, priority;
  int wakeups;   // wake_up_process calls
  bool stopped;  // kthread_stop ran
};

thread *thread_of(task_struct *t);
// Threads created so far, in order (NULL past the end).
thread *created_thread(size_t i);
size_t threads_created();
// Runs the thread's function until it would sleep with nothing to do,
// then asks it to stop so that the function returns. Returns its result.
int run_thread_once(task_struct *t);
// Makes kthread_create_on_node fail with this error (0: off).
extern int kthread_create_error;

// The softirq thread: registered by spawn_ksoftirqd; runnable or not.
task_struct *make_task(const char *name);
void set_task_running(task_struct *t, bool running);

// Reschedule requests (resched_cpu calls).
extern int resched_cpu_calls;

extern int tick_irq_enter_calls;
extern int dump_stack_calls;

// Completions waited for; the test's schedule hook usually runs the work
// that completes them.
extern int completion_waits;

// High-resolution timer starts: how many, and the last one's start, slack and mode.
extern int hrtimer_starts;
extern ktime_t hrtimer_last_start;
extern u64 hrtimer_last_slack;
extern int hrtimer_last_mode;

void reset();

}  // namespace zavik::irq_host
