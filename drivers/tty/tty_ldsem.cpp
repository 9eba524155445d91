// The line-discipline semaphore: a read-write semaphore with time-outs, so
// that a discipline change can give up on readers that never leave. Writers
// are preferred: readers that arrive while a writer waits queue behind it and
// are admitted together when it leaves.
#include <zavik/irqflags.h>
#include <zavik/sched.h>
#include <zavik/sched/task.h>
#include <zavik/tty_ldisc.h>

namespace zavik {

namespace {

// A sleeper: the task is cleared by the waker that grants the lock.
struct ldsem_waiter {
  list_head list;
  task_struct *task;
};

inline long ldsem_atomic_update(long delta, ld_semaphore *sem) {
  irq_save_guard g;
  sem->count += delta;
  return sem->count;
}

// Replaces old by new when count still holds old; true on success (old
// gets the current value either way).
inline bool ldsem_cmpxchg(long *old, long new_value, ld_semaphore *sem) {
  irq_save_guard g;
  if (sem->count == *old) {
    sem->count = new_value;
    return true;
  }
  *old = sem->count;
  return false;
}

// Interrupts masked.
void __ldsem_wake_readers(ld_semaphore *sem) {
  long adjust = static_cast<long>(sem->wait_readers) * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  // Interrupts are masked and there is one processor: the update is atomic.
  long count = sem->count + adjust;
  if (count <= 0)
    return;  // a writer got in first
  sem->count = count;
  ldsem_waiter *waiter, *next;
  list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
    task_struct *tsk = waiter->task;
    waiter->task = nullptr;
    wake_up_process(tsk);
    put_task_struct(tsk);
  }
  INIT_LIST_HEAD(&sem->read_wait);
  sem->wait_readers = 0;
}

inline int writer_trylock(ld_semaphore *sem) {
  // Only wake this writer when the active part is ours alone.
  long count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
  do {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
      return 1;
  } while (!ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem));
  return 0;
}

void __ldsem_wake_writer(ld_semaphore *sem) {
  ldsem_waiter *waiter = list_entry(sem->write_wait.next, ldsem_waiter, list);
  wake_up_process(waiter->task);
}

// Interrupts masked: a writer first, else every reader.
void __ldsem_wake(ld_semaphore *sem) {
  if (!list_empty(&sem->write_wait))
    __ldsem_wake_writer(sem);
  else if (!list_empty(&sem->read_wait))
    __ldsem_wake_readers(sem);
}

void ldsem_wake(ld_semaphore *sem) {
  irq_save_guard g;
  __ldsem_wake(sem);
}

int down_read_failed(ld_semaphore *sem, long count, long timeout) {
  ldsem_waiter waiter;
  long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
  {
    irq_save_guard g;
    // Turn the active unit into a waiting one; if the lock was granted
    // meanwhile, keep it.
    do {
      if (ldsem_cmpxchg(&count, count + adjust, sem))
        break;
      if (count > 0)
        return 1;
    } while (1);
    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);
    if ((count & LDSEM_ACTIVE_MASK) == 0)
      __ldsem_wake(sem);
  }

  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    if (!read_once_ptr(waiter.task))
      break;
    if (!timeout)
      break;
    timeout = schedule_timeout(timeout);
  }
  __set_current_state(TASK_RUNNING);

  if (!timeout) {
    irq_save_guard g;
    // Lost the race with a waker: the lock is ours after all.
    if (waiter.task) {
      ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
      sem->wait_readers--;
      list_del(&waiter.list);
      put_task_struct(waiter.task);
      return 0;
    }
  }
  return 1;
}

int down_write_failed(ld_semaphore *sem, long count, long timeout) {
  ldsem_waiter waiter;
  long adjust = -LDSEM_ACTIVE_BIAS;
  int locked = 0;
  {
    irq_save_guard g;
    do {
      if (ldsem_cmpxchg(&count, count + adjust, sem))
        break;
      if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
        return 1;
    } while (1);
    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;
  }

  set_current_state(TASK_UNINTERRUPTIBLE);
  for (;;) {
    if (!timeout)
      break;
    timeout = schedule_timeout(timeout);
    set_current_state(TASK_UNINTERRUPTIBLE);
    {
      irq_save_guard g;
      locked = writer_trylock(sem);
    }
    if (locked)
      break;
  }
  if (!locked)
    ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
  {
    irq_save_guard g;
    list_del(&waiter.list);
    // Readers queued behind this writer may go now.
    if (!locked && list_empty(&sem->write_wait))
      __ldsem_wake_readers(sem);
  }
  __set_current_state(TASK_RUNNING);
  return locked;
}

}  // namespace

void __init_ldsem(ld_semaphore *sem, const char *) {
  sem->count = LDSEM_UNLOCKED;
  sem->wait_readers = 0;
  INIT_LIST_HEAD(&sem->read_wait);
  INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(ld_semaphore *sem, long timeout) {
  long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
  if (count <= 0)
    return down_read_failed(sem, count, timeout);
  return 1;
}

int ldsem_down_read_trylock(ld_semaphore *sem) {
  long count = sem->count;
  while (count >= 0) {
    if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
      return 1;
  }
  return 0;
}

int ldsem_down_write(ld_semaphore *sem, long timeout) {
  long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
  if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
    return down_write_failed(sem, count, timeout);
  return 1;
}

int ldsem_down_write_trylock(ld_semaphore *sem) {
  long count = sem->count;
  while ((count & LDSEM_ACTIVE_MASK) == 0) {
    if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
      return 1;
  }
  return 0;
}

void ldsem_up_read(ld_semaphore *sem) {
  long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
    ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore *sem) {
  long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
  if (count < 0)
    ldsem_wake(sem);
}

}  // namespace zavik
