// Kernel threads: tasks that run one kernel function. A created thread is
// stopped until it is first woken.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

struct task_struct;

// A stopped thread named from the format, or an error pointer.
__printf(4, 5) task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                                   const char *namefmt, ...);
#define kthread_create(threadfn, data, namefmt, ...) \
  ::zavik::kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// True when the running kernel thread was asked to stop.
bool kthread_should_stop();
// Asks the thread to stop, wakes it and waits for its function's result.
int kthread_stop(task_struct *k);
// The data pointer given at creation.
void *kthread_data(task_struct *k);

}  // namespace zavik
