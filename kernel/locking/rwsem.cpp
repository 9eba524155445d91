// Read-write semaphores, the simple kind: one activity count and one wait
// list, both guarded by masking interrupts. Readers are granted by the task
// that releases (it queues them off the list and counts them in); writers
// test the lock themselves after every wake-up.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/rwsem.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

inline rwsem_waiter *first_waiter(rw_semaphore *sem) {
  return list_first_entry(&sem->wait_list, rwsem_waiter, list);
}

// Grants the lock to the readers at the head of the list, up to the first
// writer. Interrupts masked.
void grant_readers(rw_semaphore *sem) {
  long woken = 0;
  while (!list_empty(&sem->wait_list)) {
    rwsem_waiter *waiter = first_waiter(sem);
    if (waiter->type != RWSEM_WAITING_FOR_READ)
      break;
    task_struct *tsk = waiter->task;
    list_del(&waiter->list);
    // Once task is cleared the waiter may return and its record is gone.
    barrier();
    waiter->task = nullptr;
    wake_up_process(tsk);
    put_task_struct(tsk);
    woken++;
  }
  sem->count += woken;
}

// Interrupts masked; they are unmasked around the call into the scheduler.
inline void sleep_unmasked() {
  local_irq_enable();
  schedule();
  local_irq_disable();
}

__section(".sched.text") noinline int down_write_common(rw_semaphore *sem, long state) {
  irq_save_guard guard;
  rwsem_waiter waiter;
  waiter.task = current;
  waiter.type = RWSEM_WAITING_FOR_WRITE;
  list_add_tail(&waiter.list, &sem->wait_list);
  for (;;) {
    // Tested before any sleep: a writer that finds the lock free takes it
    // even while others wait.
    if (sem->count == 0) {
      sem->count = -1;
      list_del(&waiter.list);
      return 0;
    }
    set_current_state(state);
    if (signal_pending_state(state, current)) {
      __set_current_state(TASK_RUNNING);
      list_del(&waiter.list);
      // Readers queued only behind this writer may go in now.
      if (!list_empty(&sem->wait_list) && sem->count >= 0)
        grant_readers(sem);
      return -EINTR;
    }
    sleep_unmasked();
  }
}

}  // namespace

void __init_rwsem(rw_semaphore *sem, const char *, lock_class_key *) {
  sem->count = 0;
  INIT_LIST_HEAD(&sem->wait_list);
}

__section(".sched.text") void down_read(rw_semaphore *sem) {
  irq_save_guard guard;
  if (sem->count >= 0 && list_empty(&sem->wait_list)) {
    sem->count++;
    return;
  }
  rwsem_waiter waiter;
  waiter.task = current;
  waiter.type = RWSEM_WAITING_FOR_READ;
  // The granter wakes this task after our record says we hold the lock;
  // the reference keeps the task record alive for that wake-up.
  get_task_struct(current);
  list_add_tail(&waiter.list, &sem->wait_list);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!__atomic_load_n(&waiter.task, __ATOMIC_RELAXED))
      break;
    sleep_unmasked();
  }
  __set_current_state(TASK_RUNNING);
}

int down_read_trylock(rw_semaphore *sem) {
  irq_save_guard guard;
  if (sem->count >= 0 && list_empty(&sem->wait_list)) {
    sem->count++;
    return 1;
  }
  return 0;
}

void up_read(rw_semaphore *sem) {
  irq_save_guard guard;
  // A waiter at the head of the list is a writer: readers there would have
  // been granted. It is only woken; it takes the lock itself.
  if (--sem->count == 0 && !list_empty(&sem->wait_list))
    wake_up_process(first_waiter(sem)->task);
}

void down_write(rw_semaphore *sem) { (void)down_write_common(sem, TASK_UNINTERRUPTIBLE); }

int down_write_killable(rw_semaphore *sem) { return down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rw_semaphore *sem) {
  irq_save_guard guard;
  if (sem->count != 0)
    return 0;
  sem->count = -1;
  return 1;
}

void up_write(rw_semaphore *sem) {
  irq_save_guard guard;
  sem->count = 0;
  if (list_empty(&sem->wait_list))
    return;
  rwsem_waiter *waiter = first_waiter(sem);
  if (waiter->type == RWSEM_WAITING_FOR_WRITE)
    wake_up_process(waiter->task);
  else
    grant_readers(sem);
}

void downgrade_write(rw_semaphore *sem) {
  irq_save_guard guard;
  sem->count = 1;
  if (!list_empty(&sem->wait_list) && first_waiter(sem)->type == RWSEM_WAITING_FOR_READ)
    grant_readers(sem);
}

}  // namespace zavik
