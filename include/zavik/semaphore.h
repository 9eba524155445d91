// Counting semaphores: down sleeps until the count is positive and takes one;
// up gives one back, or hands it straight to the oldest sleeper. Any context
// may up and down_trylock.
#pragma once

#include <zavik/list.h>

namespace zavik {

struct task_struct;

struct semaphore {
  unsigned int count;  // further downs that succeed without sleeping
  list_head wait_list;  // semaphore_waiter records, oldest first
};

// A sleeper's record, on its own stack.
struct semaphore_waiter {
  list_head list;
  task_struct *task;
  bool up;  // set by up when it gave the semaphore to this waiter
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), LIST_HEAD_INIT((name).wait_list)}
#define DEFINE_SEMAPHORE(name) ::zavik::semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

inline void sema_init(semaphore *sem, int val) {
  sem->count = val;
  INIT_LIST_HEAD(&sem->wait_list);
}

// Process context; sleeps uninterruptibly.
void down(semaphore *sem);
// 0, or -EINTR when a signal (any / a fatal one) ended the wait.
[[nodiscard]] int down_interruptible(semaphore *sem);
[[nodiscard]] int down_killable(semaphore *sem);
// 0, or -ETIME when timeout ticks passed first (signals are not checked).
[[nodiscard]] int down_timeout(semaphore *sem, long timeout);
// 0 when taken, 1 when the count was zero (never sleeps).
[[nodiscard]] int down_trylock(semaphore *sem);
void up(semaphore *sem);

}  // namespace zavik
