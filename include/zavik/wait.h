// Wait queues: tasks sleep on a head until a wake-up calls their entry's wake
// function. Exclusive waiters are woken one at a time, the others all at once.
#pragma once

#include <zavik/list.h>
#include <zavik/lockdep.h>
#include <zavik/sched.h>

namespace zavik {

struct wait_queue_entry;
using wait_queue_func_t = int (*)(wait_queue_entry *wq_entry, unsigned mode, int flags, void *key);

inline constexpr unsigned WQ_FLAG_EXCLUSIVE = 0x01;
inline constexpr unsigned WQ_FLAG_WOKEN = 0x02;
inline constexpr unsigned WQ_FLAG_BOOKMARK = 0x04;

struct wait_queue_entry {
  unsigned int flags;
  void *priv;
  wait_queue_func_t func;
  list_head entry;
};

// The head's lock is empty on this one-processor system.
struct wait_queue_head {
  list_head head;
};

// Makes the head empty; name and key label it for the lock checker.
void __init_waitqueue_head(wait_queue_head *wq_head, const char *name, lock_class_key *key);

#define DECLARE_WAIT_QUEUE_HEAD(name) ::zavik::wait_queue_head name = {LIST_HEAD_INIT(name.head)}

#define init_waitqueue_head(wq_head)                            \
  do {                                                          \
    static ::zavik::lock_class_key __key;                       \
    ::zavik::__init_waitqueue_head((wq_head), #wq_head, &__key); \
  } while (0)

inline bool waitqueue_active(const wait_queue_head *wq_head) { return !list_empty(&wq_head->head); }

inline void __add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  list_add(&wq_entry->entry, &wq_head->head);
}
inline void __add_wait_queue_entry_tail(wait_queue_head *wq_head, wait_queue_entry *wq_entry) {
  list_add_tail(&wq_entry->entry, &wq_head->head);
}
inline void __remove_wait_queue(wait_queue_head *, wait_queue_entry *wq_entry) {
  list_del(&wq_entry->entry);
}

// Each masks interrupts for its list change and restores the caller's state.
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry);

// Wakes every non-exclusive waiter whose state matches mode and at most
// nr_exclusive exclusive ones (0: all), in passes of at most 64 entries with
// interrupts allowed in between.
void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
// The same with the WF_SYNC hint when one exclusive waiter is woken.
void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive);
// For callers that hold the queue (interrupts masked): one walk.
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key);
// One walk of at most 64 entries that leaves bookmark flagged
// WQ_FLAG_BOOKMARK where it stopped; the caller walks again while it is.
void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key,
                                   wait_queue_entry *bookmark);

#define wake_up(x) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) ::zavik::__wake_up_locked((x), ::zavik::TASK_NORMAL, 1)
#define wake_up_all_locked(x) ::zavik::__wake_up_locked((x), ::zavik::TASK_NORMAL, 0)
#define wake_up_interruptible(x) ::zavik::__wake_up(x, ::zavik::TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_all(x) ::zavik::__wake_up(x, ::zavik::TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) ::zavik::__wake_up_sync((x), ::zavik::TASK_INTERRUPTIBLE, 1)

// Sleeping: init_wait_entry once, then prepare_to_wait*/schedule until the
// condition holds, then finish_wait.
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// 0 with the entry queued and the state set, or -ERESTARTSYS with the entry
// taken off when a signal would abort a sleep in state.
long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
// With the queue held: queue at the back, sleep interruptibly; -ERESTARTSYS
// with a signal pending. The _irq form unmasks interrupts around the sleep.
int do_wait_intr(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
int do_wait_intr_irq(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Sleeps in mode unless woken_wake_function ran since the last call; returns
// the timeout left.
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout);

// Wake callbacks.
int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *key);
// Wakes the entry's task and takes the entry off the queue.
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

#define DEFINE_WAIT_FUNC(name, function)                                              \
  ::zavik::wait_queue_entry name = {0, ::zavik::get_current(), function, LIST_HEAD_INIT((name).entry)}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, ::zavik::autoremove_wake_function)

// Sleeps in state until condition holds: the state is set before the test,
// so a wake-up that follows the waker's change is never lost. cmd sleeps.
// Interruptible and killable forms end early with -ERESTARTSYS.
#define ___wait_event(wq_head, condition, state, exclusive, cmd)                               \
  ({                                                                                          \
    ::zavik::wait_queue_entry __wq_entry;                                                     \
    long __ret = 0;                                                                           \
    ::zavik::init_wait_entry(&__wq_entry, (exclusive) ? ::zavik::WQ_FLAG_EXCLUSIVE : 0);      \
    for (;;) {                                                                                \
      long __int = ::zavik::prepare_to_wait_event(&(wq_head), &__wq_entry, state);           \
      if (condition)                                                                          \
        break;                                                                                \
      if (((state) & (::zavik::TASK_INTERRUPTIBLE | ::zavik::TASK_WAKEKILL)) && __int) {      \
        __ret = __int;                                                                        \
        break;                                                                                \
      }                                                                                       \
      cmd;                                                                                    \
    }                                                                                         \
    ::zavik::finish_wait(&(wq_head), &__wq_entry);                                            \
    __ret;                                                                                    \
  })

#define wait_event(wq_head, condition)                                                            \
  do {                                                                                            \
    if (!(condition))                                                                             \
      (void)___wait_event(wq_head, condition, ::zavik::TASK_UNINTERRUPTIBLE, 0, ::zavik::schedule()); \
  } while (0)

#define wait_event_interruptible(wq_head, condition) \
  ((condition) ? 0L : ___wait_event(wq_head, condition, ::zavik::TASK_INTERRUPTIBLE, 0, ::zavik::schedule()))

#define wait_event_killable(wq_head, condition) \
  ((condition) ? 0L : ___wait_event(wq_head, condition, ::zavik::TASK_KILLABLE, 0, ::zavik::schedule()))

// 0 when the time ran out with the condition still false, else the ticks
// left (at least 1).
#define wait_event_timeout(wq_head, condition, timeout)                               \
  ({                                                                                  \
    long __t = (timeout);                                                             \
    if (!(condition)) {                                                               \
      ::zavik::wait_queue_entry __wq_entry;                                           \
      ::zavik::init_wait_entry(&__wq_entry, 0);                                       \
      for (;;) {                                                                      \
        (void)::zavik::prepare_to_wait_event(&(wq_head), &__wq_entry,                 \
                                             ::zavik::TASK_UNINTERRUPTIBLE);           \
        if (condition) {                                                              \
          if (!__t)                                                                   \
            __t = 1;                                                                  \
          break;                                                                      \
        }                                                                             \
        if (!__t)                                                                     \
          break;                                                                      \
        __t = ::zavik::schedule_timeout(__t);                                         \
      }                                                                               \
      ::zavik::finish_wait(&(wq_head), &__wq_entry);                                  \
    }                                                                                 \
    __t;                                                                              \
  })

}  // namespace zavik
