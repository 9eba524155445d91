// Sleepable RCU in its small form: readers count themselves into one of two
// slots without atomics (one processor); a grace period flips the slot new
// readers use, sleeps until the old slot drains, and runs the callbacks from
// a work item.
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/completion.h>
#include <zavik/irqflags.h>
#include <zavik/srcu.h>
#include <zavik/wait.h>

namespace zavik {

namespace {
// Defers callbacks until the readers that might still use old data have left. Readers touch only
// their slot's counter, call_srcu appends to a list, and srcu_drive_gp takes that whole list,
// waits and runs it. synchronize_srcu builds on this by queuing a callback that completes a record
// on its own stack. init_srcu_struct must run first, and the index from __srcu_read_lock has to be
// handed back to __srcu_read_unlock.
static_assert(sizeof(wait_queue_head) == sizeof(list_head), "srcu_wq holds a wait-queue head");
wait_queue_head *srcu_wq(srcu_struct *sp) { return reinterpret_cast<wait_queue_head *>(&sp->srcu_wq); }
}  // namespace

int init_srcu_struct(srcu_struct *sp) {
  sp->srcu_lock_nesting[0] = 0;
  sp->srcu_lock_nesting[1] = 0;
  sp->srcu_idx = 0;
  sp->srcu_gp_running = false;
  sp->srcu_gp_waiting = false;
  init_waitqueue_head(srcu_wq(sp));
  sp->srcu_cb_head = nullptr;
  // An empty list has its tail at the head pointer, so appending needs no special case.
  sp->srcu_cb_tail = &sp->srcu_cb_head;
  INIT_WORK(&sp->srcu_work, srcu_drive_gp);
  return 0;
}

void cleanup_srcu_struct(srcu_struct *sp) {
  constexpr const char *site = "kernel/rcu/srcutiny";
  WARN_ON_AT(site, 91, sp->srcu_lock_nesting[0] || sp->srcu_lock_nesting[1]);
  flush_work(&sp->srcu_work);
  WARN_ON_AT(site, 93, sp->srcu_gp_running);
  WARN_ON_AT(site, 94, sp->srcu_gp_waiting);
  WARN_ON_AT(site, 95, sp->srcu_cb_head);
  WARN_ON_AT(site, 96, &sp->srcu_cb_head != sp->srcu_cb_tail);
}

int __srcu_read_lock(srcu_struct *sp) {
  int idx = sp->srcu_idx;
  sp->srcu_lock_nesting[idx] = static_cast<s16>(sp->srcu_lock_nesting[idx] + 1);
  return idx;
}

void __srcu_read_unlock(srcu_struct *sp, int idx) {
  int newval = sp->srcu_lock_nesting[idx] - 1;
  sp->srcu_lock_nesting[idx] = static_cast<s16>(newval);
  // Only the last reader out wakes the worker, and only if it is waiting.
  if (!newval && sp->srcu_gp_waiting)
    wake_up(srcu_wq(sp));
}

void srcu_drive_gp(work_struct *wp) {
  srcu_struct *sp = container_of(wp, srcu_struct, srcu_work);
  if (sp->srcu_gp_running || !sp->srcu_cb_head)
    return;
  sp->srcu_gp_running = true;
  rcu_head *lh;
  {
    irq_save_guard irqs;
    lh = sp->srcu_cb_head;
    sp->srcu_cb_head = nullptr;
    sp->srcu_cb_tail = &sp->srcu_cb_head;
  }
  // New readers use the other slot; wait for the old one to drain.
  int idx = sp->srcu_idx;
  // With srcu_idx 0, new readers now count in slot 1 while slot 0 drains.
  sp->srcu_idx = static_cast<s16>(!sp->srcu_idx);
  sp->srcu_gp_waiting = true;
  wait_queue_entry wait;
  init_wait_entry(&wait, 0);
  for (;;) {
    // Queued before the count is tested, so a wake-up between test and schedule is not lost.
    prepare_to_wait(srcu_wq(sp), &wait, TASK_UNINTERRUPTIBLE);
    if (!sp->srcu_lock_nesting[idx])
      break;
    schedule();
  }
  finish_wait(srcu_wq(sp), &wait);
  sp->srcu_gp_waiting = false;
  while (lh) {
    rcu_head *rhp = lh;
    // Read before the call, since the callback may free its record.
    lh = lh->next;
    bh_guard bh;
    rhp->func(rhp);
  }
  sp->srcu_gp_running = false;
  // Callbacks queued meanwhile did not schedule the work themselves.
  if (sp->srcu_cb_head)
    schedule_work(&sp->srcu_work);
}

void call_srcu(srcu_struct *sp, rcu_head *head, rcu_callback_t func) {
  head->func = func;
  head->next = nullptr;
  {
    irq_save_guard irqs;
    *sp->srcu_cb_tail = head;
    sp->srcu_cb_tail = &head->next;
  }
  if (!sp->srcu_gp_running)
    schedule_work(&sp->srcu_work);
}

namespace {
struct srcu_synchronize {
  rcu_head head;
  completion done;
};
void wakeme_after_srcu(rcu_head *head) { complete(&container_of(head, srcu_synchronize, head)->done); }
}  // namespace

// Sleeps, and would never return inside a reader of the same structure.
void synchronize_srcu(srcu_struct *sp) {
  srcu_synchronize rs;
  init_completion(&rs.done);
  call_srcu(sp, &rs.head, wakeme_after_srcu);
  wait_for_completion(&rs.done);
}

// Callbacks run in queuing order, so earlier ones have finished by then.
void srcu_barrier(srcu_struct *sp) { synchronize_srcu(sp); }

}  // namespace zavik
