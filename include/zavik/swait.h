// Simple wait queues: tasks only, no callbacks and no exclusive counting;
// a wake-up wakes the first waiter or all of them.
#pragma once

#include <zavik/list.h>
#include <zavik/lockdep.h>
#include <zavik/sched.h>

namespace zavik {

struct swait_queue_head {
  list_head task_list;
};

struct swait_queue {
  task_struct *task;
  list_head task_list;  // empty when not queued
};

void __init_swait_queue_head(swait_queue_head *q, const char *name, lock_class_key *key);
#define init_swait_queue_head(q)                               \
  do {                                                         \
    static ::zavik::lock_class_key __key;                      \
    ::zavik::__init_swait_queue_head((q), #q, &__key);         \
  } while (0)
#define DECLARE_SWAIT_QUEUE_HEAD(name) ::zavik::swait_queue_head name = {LIST_HEAD_INIT(name.task_list)}

inline void init_swait_queue(swait_queue *wait) {
  wait->task = current;
  INIT_LIST_HEAD(&wait->task_list);
}

inline bool swait_active(const swait_queue_head *q) { return !list_empty(&q->task_list); }

void prepare_to_swait(swait_queue_head *q, swait_queue *wait, int state);
// With the queue held (interrupts masked), without setting the state.
void __prepare_to_swait(swait_queue_head *q, swait_queue *wait);
// -ERESTARTSYS, with the queue untouched, when a signal would abort a sleep in state.
long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state);
void finish_swait(swait_queue_head *q, swait_queue *wait);
void __finish_swait(swait_queue_head *q, swait_queue *wait);

void swake_up(swait_queue_head *q);
void swake_up_locked(swait_queue_head *q);
// Ends with interrupts unmasked: never call it with interrupts masked.
void swake_up_all(swait_queue_head *q);

}  // namespace zavik
