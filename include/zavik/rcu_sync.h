// A switch for read-mostly structures: readers take a fast path while no
// writer is inside, and go back to it one grace period after the last
// writer left.
#pragma once

#include <zavik/rcupdate.h>
#include <zavik/wait.h>

namespace zavik {

enum rcu_sync_type : int { RCU_SYNC = 0, RCU_SCHED_SYNC = 1, RCU_BH_SYNC = 2 };

struct rcu_sync {
  int gp_state;  // GP_IDLE, GP_PENDING, GP_PASSED
  int gp_count;  // writers inside
  wait_queue_head gp_wait;
  int cb_state;  // CB_IDLE, CB_PENDING, CB_REPLAY
  rcu_head cb_head;
  rcu_sync_type gp_type;
};

// Readers may use the fast path.
inline bool rcu_sync_is_idle(const rcu_sync *rsp) { return !rsp->gp_state; }

void rcu_sync_init(rcu_sync *rsp, rcu_sync_type type);
void rcu_sync_enter_start(rcu_sync *rsp);
void rcu_sync_enter(rcu_sync *rsp);
void rcu_sync_exit(rcu_sync *rsp);
void rcu_sync_dtor(rcu_sync *rsp);

}  // namespace zavik
