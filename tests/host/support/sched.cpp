// Host half of the scheduler services and wait queues the library uses. There
// is one task; schedule() hands control to the test's hook instead of
// switching, and returns only when the hook woke the sleeper (or a signal
// ends an interruptible sleep). The scheduler's own tests link the real
// scheduler, whose definitions replace these weak ones.
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/sched.h>
#include <zavik/timer.h>
#include <zavik/wait.h>
#include <zavik/wait_bit.h>

#include <stdio.h>
#include <stdlib.h>

namespace zavik {

void (*host::schedule_hook)();
bool host::signal_pending;
int host::schedule_calls;
int host::cond_resched_calls;
void (*host::cond_resched_hook)();

namespace {
// Stands in for the one task: a zeroed record (no credentials, process 0)
// whose fields tests may set, with thread flags of its own.
alignas(task_struct) unsigned char the_task[sizeof(task_struct)];
alignas(thread_info) unsigned char the_thread_info[sizeof(thread_info)];
long task_state;
}  // namespace

__weak task_struct *get_current() {
  auto *t = reinterpret_cast<task_struct *>(the_task);
  if (!t->stack)
    t->stack = the_thread_info;
  return t;
}

__weak void schedule() {
  host::schedule_calls++;
  if (!host::schedule_hook) {
    fprintf(stderr, "schedule() with no schedule_hook: the only task would sleep forever\n");
    abort();
  }
  host::schedule_hook();
  // A sleeper comes back only when it was woken (or, in an interruptible
  // state, by a signal); otherwise the only task would never run again,
  // which a test must see rather than a schedule() that simply returns.
  if (task_state != TASK_RUNNING && !signal_pending_state(task_state, get_current())) {
    fprintf(stderr, "schedule(): the task sleeps in state %#lx and nothing woke it\n", task_state);
    abort();
  }
  task_state = TASK_RUNNING;
}

// Wakes the one task (the only one there is to wake).
__weak int wake_up_process(task_struct *p) {
  const bool was_sleeping = p->state != TASK_RUNNING;
  p->state = TASK_RUNNING;
  task_state = TASK_RUNNING;
  return was_sleeping;
}

// Yielding hands the processor to whatever the test's schedule hook runs.
__weak void yield() { schedule(); }
// A timed sleep passes at once; the ticks it asked for are counted.
__weak long schedule_timeout_interruptible(long timeout) {
  host::slept_ticks += timeout;
  return 0;
}
long host::slept_ticks;

__weak int _cond_resched() {
  host::cond_resched_calls++;
  if (host::cond_resched_hook)
    host::cond_resched_hook();
  return 0;
}

__weak bool signal_pending_state(long state, task_struct *) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
    return false;
  return host::signal_pending;
}

__weak void __init_waitqueue_head(wait_queue_head *wq_head, const char *, lock_class_key *) {
  INIT_LIST_HEAD(&wq_head->head);
}

__weak void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key) {
  list_head *pos, *n;
  list_for_each_safe(pos, n, &wq_head->head) {
    wait_queue_entry *e = list_entry(pos, wait_queue_entry, entry);
    unsigned flags = e->flags;
    int ret = e->func(e, mode, 0, key);
    if (ret < 0)
      break;
    if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
      break;
  }
}

__weak int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned, int, void *) {
  task_state = TASK_RUNNING;
  list_del_init(&wq_entry->entry);
  return 1;
}

__weak void init_wait_entry(wait_queue_entry *wq_entry, int flags) {
  wq_entry->flags = flags;
  wq_entry->priv = get_current();
  wq_entry->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

__weak void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  if (list_empty(&wq_entry->entry))
    __add_wait_queue(wq_head, wq_entry);
  task_state = state;
}

__weak void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  if (list_empty(&wq_entry->entry))
    __add_wait_queue_entry_tail(wq_head, wq_entry);
  task_state = state;
}

// As the scheduler's: queued (exclusive ones at the tail) and asleep, or
// -ERESTARTSYS at once for an interruptible sleep with a signal pending.
__weak long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  if (signal_pending_state(state, get_current())) {
    if (!list_empty(&wq_entry->entry))
      list_del_init(&wq_entry->entry);
    return -ERESTARTSYS;
  }
  if (list_empty(&wq_entry->entry)) {
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
      __add_wait_queue_entry_tail(wq_head, wq_entry);
    else
      __add_wait_queue(wq_head, wq_entry);
  }
  task_state = state;
  return 0;
}

__weak void finish_wait(wait_queue_head *, wait_queue_entry *wq_entry) {
  task_state = TASK_RUNNING;
  if (!list_empty(&wq_entry->entry))
    list_del_init(&wq_entry->entry);
}

__weak void __mutex_init(mutex *lock, const char *, lock_class_key *) {
  lock->owner = 0;
  INIT_LIST_HEAD(&lock->wait_list);
}

__weak void mutex_lock(mutex *lock) {
  if (mutex_is_locked(lock)) {
    // One task: a second lock can only be a recursive deadlock.
    fprintf(stderr, "mutex_lock of a held mutex: deadlock\n");
    abort();
  }
  lock->owner = reinterpret_cast<unsigned long>(get_current());
}

__weak int mutex_trylock(mutex *lock) {
  if (mutex_is_locked(lock))
    return 0;
  lock->owner = reinterpret_cast<unsigned long>(get_current());
  return 1;
}

// Never contended either, so no signal can end the wait.
__weak int mutex_lock_interruptible(mutex *lock) {
  mutex_lock(lock);
  return 0;
}
__weak int mutex_lock_killable(mutex *lock) {
  mutex_lock(lock);
  return 0;
}

__weak void mutex_unlock(mutex *lock) {
  if (!mutex_is_locked(lock)) {
    fprintf(stderr, "mutex_unlock of a free mutex\n");
    abort();
  }
  lock->owner = 0;
}

// Bit waits of the one task: a waiter sleeps through the schedule hook,
// which plays the task that clears the bit and wakes it.
namespace {
wait_queue_head host_bit_wq = {LIST_HEAD_INIT(host_bit_wq.head)};
}  // namespace
__weak wait_queue_head *bit_waitqueue(void *, int) { return &host_bit_wq; }
__weak void wake_up_bit(void *, int) { __wake_up(&host_bit_wq, TASK_NORMAL, 0, nullptr); }
__weak int bit_wait(wait_bit_key *, int) {
  schedule();
  return 0;
}
__weak int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f, unsigned) {
  while (test_bit(static_cast<unsigned long>(bit), static_cast<unsigned long *>(word))) {
    DEFINE_WAIT(wait);
    prepare_to_wait(&host_bit_wq, &wait, TASK_UNINTERRUPTIBLE);
    if (test_bit(static_cast<unsigned long>(bit), static_cast<unsigned long *>(word)))
      schedule();
    finish_wait(&host_bit_wq, &wait);
  }
  return 0;
}

}  // namespace zavik
