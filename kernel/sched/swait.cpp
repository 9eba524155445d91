// Simple wait queues: a list of waiting tasks, woken one at a time or all
// at once, with interrupts masked around every list change.
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/swait.h>

#include "sched.h"

namespace zavik {

void __init_swait_queue_head(swait_queue_head *q, const char *, lock_class_key *) { INIT_LIST_HEAD(&q->task_list); }

void swake_up_locked(swait_queue_head *q) {
  if (list_empty(&q->task_list))
    return;
  swait_queue *curr = list_first_entry(&q->task_list, swait_queue, task_list);
  wake_up_process(curr->task);
  list_del_init(&curr->task_list);
}

void swake_up(swait_queue_head *q) {
  irq_save_guard guard;
  swake_up_locked(q);
}

// Wakes the tasks queued at the call, each once; those that queue meanwhile
// wait for the next wake-up. Interrupts are allowed between two wake-ups.
void swake_up_all(swait_queue_head *q) {
  LIST_HEAD(tmp);
  local_irq_disable();
  list_splice_init(&q->task_list, &tmp);
  while (!list_empty(&tmp)) {
    swait_queue *curr = list_first_entry(&tmp, swait_queue, task_list);
    wake_up_state(curr->task, TASK_NORMAL);
    list_del_init(&curr->task_list);
    if (list_empty(&tmp))
      break;
    local_irq_enable();
    local_irq_disable();
  }
  local_irq_enable();
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait) {
  wait->task = current;
  if (list_empty(&wait->task_list))
    list_add(&wait->task_list, &q->task_list);
}

void prepare_to_swait(swait_queue_head *q, swait_queue *wait, int state) {
  irq_save_guard guard;
  __prepare_to_swait(q, wait);
  __set_current_state(state);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state) {
  if (signal_pending_state(state, current))
    return -ERESTARTSYS;
  prepare_to_swait(q, wait, state);
  return 0;
}

void __finish_swait(swait_queue_head *, swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list))
    list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait) {
  __set_current_state(TASK_RUNNING);
  if (!list_empty(&wait->task_list)) {
    irq_save_guard guard;
    __finish_swait(q, wait);
  }
}

}  // namespace zavik
