// Host half of RCU: callbacks wait in a queue until the test ends a grace period.
#include <host/services.h>
#include <zavik/rcupdate.h>
#include <zavik/slab.h>

namespace zavik {

namespace {
rcu_head *queue_head;
rcu_head **queue_tail = &queue_head;
size_t queued;
}  // namespace

__weak void call_rcu(rcu_head *head, rcu_callback_t func) {
  head->func = func;
  head->next = nullptr;
  *queue_tail = head;
  queue_tail = &head->next;
  queued++;
}

// One processor: a scheduler grace period is an ordinary one.
__weak void call_rcu_sched(rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }

size_t host::rcu_grace_period() {
  rcu_head *list = queue_head;
  queue_head = nullptr;
  queue_tail = &queue_head;
  queued = 0;
  size_t ran = 0;
  while (list) {
    rcu_head *next = list->next;
    // kfree_rcu queues the head's offset in its object instead of a function.
    auto offset = reinterpret_cast<unsigned long>(list->func);
    if (offset < 4096)
      kfree(reinterpret_cast<char *>(list) - offset);
    else
      list->func(list);
    list = next;
    ran++;
  }
  return ran;
}

size_t host::rcu_pending() { return queued; }

__weak void synchronize_rcu() { host::rcu_grace_period(); }

__weak void rcu_barrier() {
  while (host::rcu_pending())
    host::rcu_grace_period();
}

}  // namespace zavik
