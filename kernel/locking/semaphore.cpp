// Counting semaphores. Every operation runs with interrupts masked, which is
// what lets up and down_trylock be called from interrupt handlers; a sleeper
// unmasks them around each call into the scheduler.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/sched.h>
#include <zavik/semaphore.h>

namespace zavik {

namespace {

// Queues the caller and sleeps in state until up hands it the semaphore,
// a signal the state admits arrives, or timeout ticks pass.
__section(".sched.text") noinline int down_common(semaphore *sem, long state, long timeout) {
  semaphore_waiter waiter;
  waiter.task = current;
  waiter.up = false;
  list_add_tail(&waiter.list, &sem->wait_list);
  for (;;) {
    if (signal_pending_state(state, current))
      break;
    if (timeout <= 0)
      break;
    __set_current_state(state);
    local_irq_enable();
    timeout = schedule_timeout(timeout);
    local_irq_disable();
    // The count was not raised: the semaphore was passed to us directly.
    if (waiter.up)
      return 0;
  }
  list_del(&waiter.list);
  __set_current_state(TASK_RUNNING);
  return timeout <= 0 ? -ETIME : -EINTR;
}

int down_state(semaphore *sem, long state, long timeout) {
  irq_save_guard guard;
  if (likely(sem->count > 0)) {
    sem->count--;
    return 0;
  }
  return down_common(sem, state, timeout);
}

}  // namespace

void down(semaphore *sem) { (void)down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_interruptible(semaphore *sem) { return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(semaphore *sem) { return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(semaphore *sem, long timeout) { return down_state(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem) {
  irq_save_guard guard;
  int count = static_cast<int>(sem->count) - 1;
  if (count < 0)
    return 1;
  sem->count = count;
  return 0;
}

void up(semaphore *sem) {
  irq_save_guard guard;
  if (likely(list_empty(&sem->wait_list))) {
    sem->count++;
    return;
  }
  semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
  list_del(&waiter->list);
  waiter->up = true;
  wake_up_process(waiter->task);
}

}  // namespace zavik
