// Waiting for grace periods: the barriers queue one callback per flavour and
// sleep until it has run.
#include <zavik/completion.h>
#include <zavik/init.h>
#include <zavik/rcupdate.h>

namespace zavik {

struct rcu_synchronize {
  rcu_head head;
  zavik::completion completion;
};

void wakeme_after_rcu(rcu_head *head) {
  rcu_synchronize *rcu = container_of(head, rcu_synchronize, head);
  complete(&rcu->completion);
}

namespace {
// The tiny flavours need no wait for a grace period of their own kind.
bool skipped(bool checktiny, call_rcu_func_t f) { return checktiny && (f == call_rcu_sched || f == call_rcu_bh); }

bool listed_before(int i, call_rcu_func_t *crcu_array) {
  for (int j = 0; j < i; j++)
    if (crcu_array[j] == crcu_array[i])
      return true;
  return false;
}
}  // namespace

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array) {
  for (int i = 0; i < n; i++) {
    if (skipped(checktiny, crcu_array[i]))
      continue;
    init_completion(&rs_array[i].completion);
    if (!listed_before(i, crcu_array))
      crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
  }
  for (int i = 0; i < n; i++) {
    if (skipped(checktiny, crcu_array[i]) || listed_before(i, crcu_array))
      continue;
    wait_for_completion(&rs_array[i].completion);
  }
}

namespace {
void wait_one(call_rcu_func_t f) {
  rcu_synchronize rs;
  __wait_rcu_gp(false, 1, &f, &rs);
}
}  // namespace

void rcu_barrier_sched() { wait_one(call_rcu_sched); }
void rcu_barrier_bh() { wait_one(call_rcu_bh); }
void rcu_barrier() { rcu_barrier_sched(); }

int rcu_set_runtime_mode() {
  rcu_scheduler_active = 2;
  return 0;
}
core_initcall(rcu_set_runtime_mode);

}  // namespace zavik
