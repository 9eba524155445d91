// The slow paths of the per-processor read-write semaphore: readers that met
// a writer, and the writer, which pays for excluding readers.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/percpu-rwsem.h>
#include <zavik/sched.h>

namespace zavik {

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, lock_class_key *key) {
  sem->read_count = static_cast<int *>(__alloc_percpu(sizeof(int), alignof(int)));
  if (!sem->read_count)
    return -ENOMEM;
  rcu_sync_init(&sem->rss, RCU_SCHED_SYNC);
  __init_rwsem(&sem->rw_sem, name, key);
  sem->writer = nullptr;
  sem->readers_block = 0;
  return 0;
}

void percpu_free_rwsem(percpu_rw_semaphore *sem) {
  if (!sem->read_count)
    return;
  rcu_sync_dtor(&sem->rss);
  free_percpu(sem->read_count);
  sem->read_count = nullptr;
}

void __percpu_up_read(percpu_rw_semaphore *sem) {
  irq_save_guard guard;
  --*this_cpu_ptr(sem->read_count);
  if (task_struct *writer = sem->writer)
    wake_up_process(writer);
}

int __percpu_down_read(percpu_rw_semaphore *sem, int try_only) {
  if (!__atomic_load_n(&sem->readers_block, __ATOMIC_RELAXED))
    return 1;
  // A writer is about: step out again, letting it see the count drop.
  __percpu_up_read(sem);
  if (try_only)
    return 0;
  // Waits for the writer to release; once it has, counts this reader in.
  down_read(&sem->rw_sem);
  {
    irq_save_guard guard;
    ++*this_cpu_ptr(sem->read_count);
  }
  up_read(&sem->rw_sem);
  return 1;
}

void percpu_down_write(percpu_rw_semaphore *sem) {
  // From here on readers take the slow path (after a grace period).
  rcu_sync_enter(&sem->rss);
  down_write(&sem->rw_sem);
  __atomic_store_n(&sem->readers_block, 1, __ATOMIC_RELAXED);
  WARN_ON(current->flags & PF_EXITING);
  sem->writer = current;
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (__atomic_load_n(per_cpu_ptr(sem->read_count, 0), __ATOMIC_RELAXED) == 0)
      break;
    schedule();
  }
  sem->writer = nullptr;
  __set_current_state(TASK_RUNNING);
}

void percpu_up_write(percpu_rw_semaphore *sem) {
  __atomic_store_n(&sem->readers_block, 0, __ATOMIC_RELAXED);
  up_write(&sem->rw_sem);
  // Readers go back to the fast path one grace period after the last writer.
  rcu_sync_exit(&sem->rss);
}

}  // namespace zavik
