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

// Wakes every non-exclusive waiter whose state matches mode and at most
// nr_exclusive exclusive ones (0: all).
void __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);

#define wake_up(x) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) ::zavik::__wake_up(x, ::zavik::TASK_NORMAL, 0, nullptr)

// Sleeping: init_wait_entry once, then prepare_to_wait*/schedule until the
// condition holds, then finish_wait.
void init_wait_entry(wait_queue_entry *wq_entry, int flags);
void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state);
void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry);
// Wakes the entry's task and takes the entry off the queue.
int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key);

}  // namespace zavik
