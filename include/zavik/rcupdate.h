// Read-copy update: lock-free readers and deferred reclamation. Readers bracket
// their accesses with rcu_read_lock/rcu_read_unlock; writers publish with
// rcu_assign_pointer and free what readers may still see through call_rcu.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

struct rcu_head {
  rcu_head *next;
  void (*func)(rcu_head *head);
};
using rcu_callback_t = void (*)(rcu_head *head);

// Runs func(head) after a grace period: once every read section that was
// running at the call has ended. Callable from any context; never sleeps.
void call_rcu(rcu_head *head, rcu_callback_t func);
// Waits for a grace period. Process context only.
void synchronize_rcu();
// Waits until every callback queued with call_rcu so far has run.
void rcu_barrier();

// One processor and no preemption: a reader cannot be interrupted by a writer's
// grace period, so a read section only has to keep the compiler from moving
// its accesses outside it.
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }

// A reader loads a published pointer exactly once.
template <typename T>
__always_inline T rcu_load_pointer(T const &p) {
  return *static_cast<const volatile T *>(&p);
}

// A writer stores the pointer only after everything it points to is written.
template <typename T, typename V>
__always_inline void rcu_store_pointer(T &p, V v) {
  barrier();
  *static_cast<volatile T *>(&p) = v;
}

#define rcu_dereference(p) ::zavik::rcu_load_pointer(p)
#define rcu_dereference_raw(p) ::zavik::rcu_load_pointer(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) ::zavik::rcu_load_pointer(p)
#define rcu_assign_pointer(p, v) ::zavik::rcu_store_pointer(p, v)
#define RCU_INIT_POINTER(p, v) ((p) = (v))

}  // namespace zavik
