// Wait queues: a sleeper queues an entry, sets its state and schedules; the
// waker runs each entry's wake callback. Non-exclusive entries sit at the
// front, exclusive ones at the back, so a wake-up reaches every
// non-exclusive waiter before it counts exclusive ones. The queue's lock is
// the masking of interrupts.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/kthread.h>
#include <zavik/wait.h>

#include "sched.h"

namespace zavik {

namespace {

// Entries after this many callbacks are left for the next pass, with
// interrupts allowed in between.
constexpr int WAITQUEUE_WALK_BREAK_CNT = 64;

// Inline in each wake-up, so that a wake-up of one waiter makes one call
// frame (a socket's data-ready wakes its reader once a segment).
__always_inline int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                                     void *key, wait_queue_entry *bookmark) {
  wait_queue_entry *curr;
  if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
    curr = list_next_entry(bookmark, entry);
    list_del(&bookmark->entry);
    bookmark->flags = 0;
  } else {
    curr = list_first_entry(&wq_head->head, wait_queue_entry, entry);
  }
  if (&curr->entry == &wq_head->head)
    return nr_exclusive;

  int cnt = 0;
  while (&curr->entry != &wq_head->head) {
    // The callback may unlink or free its own entry.
    wait_queue_entry *next = list_next_entry(curr, entry);
    unsigned flags = curr->flags;
    if (!(flags & WQ_FLAG_BOOKMARK)) {
      int ret = curr->func(curr, mode, wake_flags, key);
      if (ret < 0)
        break;
      if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
        break;
      if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && &next->entry != &wq_head->head) {
        bookmark->flags = WQ_FLAG_BOOKMARK;
        list_add_tail(&bookmark->entry, &next->entry);
        break;
      }
    }
    curr = next;
  }
  return nr_exclusive;
}

__always_inline void __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
                           void *key) {
  wait_queue_entry bookmark = {0, nullptr, nullptr, LIST_HEAD_INIT(bookmark.entry)};
  do {
    irq_save_guard guard;
    nr_exclusive = __wake_up_common(wq_head, mode, nr_exclusive, wake_flags, key, &bookmark);
  } while (bookmark.flags & WQ_FLAG_BOOKMARK);
}

// The bookmarked walk, out of line: a wake-up of a lone waiter keeps a
// small frame without the bookmark.
noinline void wake_up_walk(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void *key) {
  __wake_up_common_lock(wq_head, mode, nr_exclusive, wake_flags, key);
}

// A queue of one waiter (a socket's reader, woken once a segment) takes its
// callback alone: the walk would make that one call and end. Longer queues
// take the walk.
__always_inline void wake_up_lone_or_walk(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
                                          int wake_flags, void *key) {
  {
    irq_save_guard guard;
    list_head *first = wq_head->head.next;
    if (first == &wq_head->head)
      return;
    if (first->next == &wq_head->head) {
      wait_queue_entry *curr = list_entry(first, wait_queue_entry, entry);
      if (!(curr->flags & WQ_FLAG_BOOKMARK))
        (void)curr->func(curr, mode, wake_flags, key);
      return;
    }
  }
  wake_up_walk(wq_head, mode, nr_exclusive, wake_flags, key);
}

// The rule a sleep in state is aborted by (see signal_pending_state).
inline bool signal_aborts(long state) {
  return (state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && signal_pending_state(state, current);
}

}  // namespace

void __init_waitqueue_head(wait_queue_head *wq_head, const char *, lock_class_key *) {
  INIT_LIST_HEAD(&wq_head->head);
}

void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  irq_save_guard guard;
  __add_wait_queue(wq_head, wq_entry);
}

void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  irq_save_guard guard;
  __add_wait_queue_entry_tail(wq_head, wq_entry);
}

void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  irq_save_guard guard;
  __remove_wait_queue(wq_head, wq_entry);
}

void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key) {
  wake_up_lone_or_walk(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr) {
  __wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key) {
  __wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry *bookmark) {
  __wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key) {
  if (unlikely(!wq_head))
    return;
  wake_up_lone_or_walk(wq_head, mode, nr_exclusive, nr_exclusive == 1 ? WF_SYNC : 0, key);
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive) {
  __wake_up_sync_key(wq_head, mode, nr_exclusive, nullptr);
}

void init_wait_entry(wait_queue_entry *wq_entry, int flags) {
  wq_entry->flags = static_cast<unsigned>(flags);
  wq_entry->priv = current;
  wq_entry->func = autoremove_wake_function;
  INIT_LIST_HEAD(&wq_entry->entry);
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
  irq_save_guard guard;
  if (list_empty(&wq_entry->entry))
    __add_wait_queue(wq_head, wq_entry);
  __set_current_state(state);
}

void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
  irq_save_guard guard;
  if (list_empty(&wq_entry->entry))
    __add_wait_queue_entry_tail(wq_head, wq_entry);
  __set_current_state(state);
}

long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state) {
  irq_save_guard guard;
  if (unlikely(signal_aborts(state))) {
    // An exclusive waiter chosen by a wake-up loses its turn here: the
    // caller re-tests its condition before failing.
    list_del_init(&wq_entry->entry);
    return -ERESTARTSYS;
  }
  if (list_empty(&wq_entry->entry)) {
    if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
      __add_wait_queue_entry_tail(wq_head, wq_entry);
    else
      __add_wait_queue(wq_head, wq_entry);
  }
  __set_current_state(state);
  return 0;
}

namespace {

// With the queue held: queue at the back, sleep interruptibly (unmasking
// interrupts around the sleep when the caller holds them masked).
int wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry, bool unmask) {
  if (list_empty(&wq_entry->entry))
    __add_wait_queue_entry_tail(wq_head, wq_entry);
  __set_current_state(TASK_INTERRUPTIBLE);
  if (signal_pending(current))
    return -ERESTARTSYS;
  if (unmask)
    local_irq_enable();
  schedule();
  if (unmask)
    local_irq_disable();
  return 0;
}

}  // namespace

int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry) { return wait_intr(wq_head, wq_entry, false); }

int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  return wait_intr(wq_head, wq_entry, true);
}

void finish_wait(wait_queue_head *, wait_queue_entry *wq_entry) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wq_entry->entry)) {
    irq_save_guard guard;
    list_del_init(&wq_entry->entry);
  }
}

int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *) {
  return try_to_wake_up(static_cast<task_struct *>(wq_entry->priv), mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key) {
  int ret = default_wake_function(wq_entry, mode, sync, key);
  if (ret)
    list_del_init(&wq_entry->entry);
  return ret;
}

// Flags the entry before waking, so that a wake-up between the caller's
// condition test and its sleep in wait_woken is not lost.
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key) {
  wq_entry->flags |= WQ_FLAG_WOKEN;
  return default_wake_function(wq_entry, mode, sync, key);
}

long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout) {
  __set_current_state(static_cast<long>(mode));
  // A kernel thread told to stop does not sleep either: it must get back to
  // its loop to see the request.
  const bool stopping = is_kthread_should_stop();
  if (!(wq_entry->flags & WQ_FLAG_WOKEN) && !stopping)
    timeout = schedule_timeout(timeout);
  __set_current_state(TASK_RUNNING);
  {
    irq_save_guard guard;
    wq_entry->flags &= ~WQ_FLAG_WOKEN;
  }
  return timeout;
}

}  // namespace zavik
