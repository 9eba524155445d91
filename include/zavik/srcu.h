// Sleepable read-copy update: readers may sleep inside their read section;
// synchronize_srcu waits for the sections of one domain that began before it.
#pragma once

#include <zavik/compiler.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>
#include <zavik/list.h>
#include <zavik/workqueue.h>

namespace zavik {

// Readers count themselves into one of two slots; the grace period flips
// which slot new readers use and waits for the old one to drain. Callbacks
// run from a work item once that has happened.
struct srcu_struct {
  s16 srcu_lock_nesting[2];  // readers per index
  s16 srcu_idx;              // index new readers use
  u8 srcu_gp_running;        // a grace period is being processed
  u8 srcu_gp_waiting;        // it waits for readers
  // The grace period's wait queue: a wait-queue head (zavik/wait.h) kept as
  // its one list, so this header stays clear of the task headers.
  list_head srcu_wq;
  rcu_head *srcu_cb_head;
  rcu_head **srcu_cb_tail;
  work_struct srcu_work;
};

// 0, or a negative error when the domain cannot be set up.
[[nodiscard]] int init_srcu_struct(srcu_struct *sp);
void cleanup_srcu_struct(srcu_struct *sp);

// Enters a read section; the index goes to the matching unlock.
int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int idx);
inline int srcu_read_lock(srcu_struct *sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }

// Runs func(head) after the domain's grace period; never sleeps.
void call_srcu(srcu_struct *sp, rcu_head *head, rcu_callback_t func);
// Process context; may sleep.
void synchronize_srcu(srcu_struct *sp);
void srcu_barrier(srcu_struct *sp);
void srcu_drive_gp(work_struct *wp);

}  // namespace zavik
