// rcu_sync: readers of a read-mostly structure take the fast path while no
// writer is inside; the first writer waits for one grace period, and one
// grace period after the last writer leaves the fast path opens again.
#include <zavik/bug.h>
#include <zavik/irqflags.h>
#include <zavik/rcu_sync.h>
#include <zavik/sched.h>
#include <zavik/string.h>

namespace zavik {

namespace {

enum : int { GP_IDLE = 0, GP_PENDING, GP_PASSED };
enum : int { CB_IDLE = 0, CB_PENDING, CB_REPLAY };

struct rcu_sync_ops {
  void (*sync)();
  call_rcu_func_t call;
  void (*wait)();
};

const rcu_sync_ops gp_ops[] = {
    {synchronize_rcu, call_rcu_sched, rcu_barrier},
    {synchronize_sched, call_rcu_sched, rcu_barrier_sched},
    {synchronize_rcu_bh, call_rcu_bh, rcu_barrier_bh},
};

void rcu_sync_func(rcu_head *rhp) {
  rcu_sync *rsp = container_of(rhp, rcu_sync, cb_head);
  BUG_ON(rsp->gp_state != GP_PASSED);
  BUG_ON(rsp->cb_state == CB_IDLE);
  irq_save_guard irqs;
  if (rsp->gp_count) {
    // A writer came back: readers stay on the slow path.
    rsp->cb_state = CB_IDLE;
  } else if (rsp->cb_state == CB_REPLAY) {
    // Another exit since the callback was queued: one more grace period.
    rsp->cb_state = CB_PENDING;
    gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
  } else {
    rsp->cb_state = CB_IDLE;
    rsp->gp_state = GP_IDLE;
  }
}

}  // namespace

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type) {
  memset(rsp, 0, sizeof(*rsp));
  init_waitqueue_head(&rsp->gp_wait);
  rsp->gp_type = type;
}

void rcu_sync_enter_start(rcu_sync *rsp) {
  rsp->gp_count++;
  rsp->gp_state = GP_PASSED;
}

void rcu_sync_enter(rcu_sync *rsp) {
  bool need_wait, need_sync;
  {
    irq_save_guard irqs;
    need_wait = rsp->gp_count++;
    need_sync = rsp->gp_state == GP_IDLE;
    if (need_sync)
      rsp->gp_state = GP_PENDING;
  }
  BUG_ON(need_wait && need_sync);
  if (need_sync) {
    gp_ops[rsp->gp_type].sync();
    rsp->gp_state = GP_PASSED;
    wake_up_all(&rsp->gp_wait);
  } else if (need_wait) {
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
      prepare_to_wait(&rsp->gp_wait, &wait, TASK_UNINTERRUPTIBLE);
      if (rsp->gp_state == GP_PASSED)
        break;
      schedule();
    }
    finish_wait(&rsp->gp_wait, &wait);
  } else {
    // The callback of an earlier exit is still pending; it will be dropped.
    BUG_ON(rsp->gp_state != GP_PASSED);
  }
}

void rcu_sync_exit(rcu_sync *rsp) {
  irq_save_guard irqs;
  if (!--rsp->gp_count) {
    if (rsp->cb_state == CB_IDLE) {
      rsp->cb_state = CB_PENDING;
      gp_ops[rsp->gp_type].call(&rsp->cb_head, rcu_sync_func);
    } else if (rsp->cb_state == CB_PENDING) {
      rsp->cb_state = CB_REPLAY;
    }
  }
}

void rcu_sync_dtor(rcu_sync *rsp) {
  BUG_ON(rsp->gp_count);
  int cb_state;
  {
    irq_save_guard irqs;
    if (rsp->cb_state == CB_REPLAY)
      rsp->cb_state = CB_PENDING;
    cb_state = rsp->cb_state;
  }
  if (cb_state != CB_IDLE) {
    gp_ops[rsp->gp_type].wait();
    BUG_ON(rsp->cb_state != CB_IDLE);
  }
}

}  // namespace zavik
