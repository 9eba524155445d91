// Counting semaphores: down sleeps until the count is positive and takes one;
// up gives one back and wakes a sleeper. Any context may up.
#pragma once

#include <zavik/list.h>

namespace zavik {

struct semaphore {
  unsigned int count;
  list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {(n), LIST_HEAD_INIT((name).wait_list)}

inline void sema_init(semaphore *sem, int val) {
  sem->count = val;
  INIT_LIST_HEAD(&sem->wait_list);
}

// Process context; may sleep.
void down(semaphore *sem);
// 0 when taken, 1 when the count was zero (never sleeps).
[[nodiscard]] int down_trylock(semaphore *sem);
void up(semaphore *sem);

}  // namespace zavik
