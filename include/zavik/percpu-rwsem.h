// Read-write semaphores for data read very often and written rarely:
// readers only count themselves in a per-processor counter while no writer
// is about; a writer first moves readers to a slow path through an rcu_sync
// state and waits for those inside to leave.
#pragma once

#include <zavik/lockdep.h>
#include <zavik/percpu.h>
#include <zavik/rcu_sync.h>
#include <zavik/rwsem.h>

namespace zavik {

struct percpu_rw_semaphore {
  rcu_sync rss;
  int *read_count;      // per-processor: readers inside
  rw_semaphore rw_sem;  // held by writers; blocked readers queue on it
  task_struct *writer;  // waiting for the readers to drain, or nullptr
  int readers_block;    // 1 while a writer holds or is taking the lock
};

// 0, or -ENOMEM when the counter cannot be allocated (nothing else is set).
[[nodiscard]] int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, lock_class_key *key);
#define percpu_init_rwsem(sem)                         \
  ({                                                   \
    static ::zavik::lock_class_key __key;              \
    ::zavik::__percpu_init_rwsem((sem), #sem, &__key); \
  })
// May be called more than once.
void percpu_free_rwsem(percpu_rw_semaphore *sem);

// The readers' slow paths: 1 when the reader holds the lock.
int __percpu_down_read(percpu_rw_semaphore *sem, int try_only);
void __percpu_up_read(percpu_rw_semaphore *sem);

inline void percpu_down_read(percpu_rw_semaphore *sem) {
  ++*this_cpu_ptr(sem->read_count);
  barrier();
  if (!rcu_sync_is_idle(&sem->rss))
    (void)__percpu_down_read(sem, 0);
}

// 1 when taken; never sleeps.
inline int percpu_down_read_trylock(percpu_rw_semaphore *sem) {
  ++*this_cpu_ptr(sem->read_count);
  barrier();
  if (!rcu_sync_is_idle(&sem->rss))
    return __percpu_down_read(sem, 1);
  return 1;
}

inline void percpu_up_read(percpu_rw_semaphore *sem) {
  barrier();
  if (rcu_sync_is_idle(&sem->rss))
    --*this_cpu_ptr(sem->read_count);
  else
    __percpu_up_read(sem);
}

void percpu_down_write(percpu_rw_semaphore *sem);
void percpu_up_write(percpu_rw_semaphore *sem);

}  // namespace zavik
