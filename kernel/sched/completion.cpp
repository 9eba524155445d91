// Completions on wait queues: waiters queue exclusively and complete wakes
// one, so each complete lets exactly one waiter through; a complete before
// any wait is remembered in done.
#include <zavik/completion.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>

#include "sched.h"

namespace zavik {

namespace {

// Called with interrupts masked; they are unmasked only while sleeping. A
// signal is tested only while done is 0, so -ERESTARTSYS never consumes a
// completion.
long do_wait_for_common(completion *x, long (*action)(long), long timeout, long state) {
  if (!x->done) {
    wait_queue_entry wait = {WQ_FLAG_EXCLUSIVE, current, default_wake_function, LIST_HEAD_INIT(wait.entry)};
    __add_wait_queue_entry_tail(&x->wait, &wait);
    do {
      if (signal_pending_state(state, current)) {
        timeout = -ERESTARTSYS;
        break;
      }
      __set_current_state(state);
      local_irq_enable();
      timeout = action(timeout);
      local_irq_disable();
    } while (!x->done && timeout);
    __remove_wait_queue(&x->wait, &wait);
    if (!x->done)
      return timeout;
  }
  if (x->done != U32_MAX)
    x->done--;
  // A complete that came with the time-out still counts as success.
  return timeout ? timeout : 1;
}

long wait_for_common(completion *x, long timeout, long state) {
  irq_save_guard guard;
  return do_wait_for_common(x, schedule_timeout, timeout, state);
}

long wait_for_common_io(completion *x, long timeout, long state) {
  irq_save_guard guard;
  return do_wait_for_common(x, io_schedule_timeout, timeout, state);
}

}  // namespace

void complete(completion *x) {
  irq_save_guard guard;
  if (x->done != U32_MAX)
    x->done++;
  __wake_up_locked(&x->wait, TASK_NORMAL, 1);
}

void complete_all(completion *x) {
  irq_save_guard guard;
  x->done = U32_MAX;
  __wake_up_locked(&x->wait, TASK_NORMAL, 0);
}

void wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

void wait_for_completion_io(completion *x) { wait_for_common_io(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_for_common(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout) {
  return static_cast<unsigned long>(wait_for_common_io(x, static_cast<long>(timeout), TASK_UNINTERRUPTIBLE));
}

int wait_for_completion_interruptible(completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
  return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

int wait_for_completion_killable(completion *x) {
  long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
  return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout) {
  return wait_for_common(x, static_cast<long>(timeout), TASK_INTERRUPTIBLE);
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout) {
  return wait_for_common(x, static_cast<long>(timeout), TASK_KILLABLE);
}

bool try_wait_for_completion(completion *x) {
  if (!__atomic_load_n(&x->done, __ATOMIC_RELAXED))
    return false;
  irq_save_guard guard;
  if (!x->done)
    return false;
  if (x->done != U32_MAX)
    x->done--;
  return true;
}

bool completion_done(completion *x) { return __atomic_load_n(&x->done, __ATOMIC_RELAXED) != 0; }

}  // namespace zavik
