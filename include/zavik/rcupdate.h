// Read-copy update: lock-free readers and deferred reclamation. Readers bracket
// their accesses with rcu_read_lock/rcu_read_unlock; writers publish with
// rcu_assign_pointer and free what readers may still see through call_rcu.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// A func value below 4096 is not a function: it is the offset of the head
// inside an object that is released with kfree (kfree_rcu).
struct rcu_head {
  rcu_head *next;
  void (*func)(rcu_head *head);
};
using rcu_callback_t = void (*)(rcu_head *head);

// Runs func(head) after a grace period: once every read section that was
// running at the call has ended. Callable from any context; never sleeps.
// The normal flavour is the sched flavour here (one processor, no
// preemption): a context switch or a tick in user mode ends a grace period.
void call_rcu(rcu_head *head, rcu_callback_t func);
void call_rcu_sched(rcu_head *head, rcu_callback_t func);
// The bottom-half flavour: also ended by a tick outside softirq processing
// and by the end of every softirq pass.
void call_rcu_bh(rcu_head *head, rcu_callback_t func);
// Waits for a grace period. Process context only.
void synchronize_rcu();
void synchronize_sched();
void synchronize_rcu_bh();
// Waits until every callback queued so far has run.
void rcu_barrier();
void rcu_barrier_sched();
void rcu_barrier_bh();

// Frees the object that holds head at offset (below 4096) after a grace period.
#define kfree_rcu(ptr, field)                                                                  \
  ::zavik::call_rcu((&(ptr)->field),                                                           \
                    reinterpret_cast<::zavik::rcu_callback_t>(                                 \
                        static_cast<unsigned long>(__builtin_offsetof(__typeof__(*(ptr)), field))))

// Quiescent states: the scheduler reports a context switch, the softirq
// loop the end of a pass, the tick whether it interrupted user mode.
void rcu_sched_qs();
// The same with interrupts already masked by the caller (the scheduler).
void rcu_sched_qs_irqoff();

// A flavour's callbacks: those up to donetail are ready, the rest wait for a
// quiescent state.
struct rcu_ctrlblk {
  rcu_head *rcucblist;
  rcu_head **donetail;
  rcu_head **curtail;
};
extern rcu_ctrlblk rcu_sched_ctrlblk;
extern rcu_ctrlblk rcu_bh_ctrlblk;

// Nothing was queued in either flavour since the last quiescent state, so
// noting one now would make nothing ready. Interrupts masked.
inline bool rcu_qs_nothing_waits() {
  return rcu_sched_ctrlblk.donetail == rcu_sched_ctrlblk.curtail && rcu_bh_ctrlblk.donetail == rcu_bh_ctrlblk.curtail;
}
// A bottom-half quiescent state. Nothing queued since the last one, the
// usual case, needs no masking: a callback an interrupt queues after this
// test waits for the next quiescent state, as it would had it come just
// after this one. The test is inline (every softirq run and tick makes it);
// the rest is rcu_bh_qs_queued.
void rcu_bh_qs_queued();
inline void rcu_bh_qs() {
  if (__atomic_load_n(&rcu_bh_ctrlblk.curtail, __ATOMIC_RELAXED) == rcu_bh_ctrlblk.donetail)
    return;
  rcu_bh_qs_queued();
}
void rcu_check_callbacks(int user);
void rcu_init();
void rcu_scheduler_starting();
extern int rcu_scheduler_active;

// A waiter for one grace period, on the waiter's stack.
struct rcu_synchronize;
void wakeme_after_rcu(rcu_head *head);
using call_rcu_func_t = void (*)(rcu_head *head, rcu_callback_t func);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, rcu_synchronize *rs_array);

// One processor and no preemption: a reader cannot be interrupted by a writer's
// grace period, so a read section only has to keep the compiler from moving
// its accesses outside it.
inline void rcu_read_lock() { barrier(); }
inline void rcu_read_unlock() { barrier(); }

// Holds a read section for the lifetime of the guard.
class rcu_read_guard {
 public:
  [[nodiscard]] rcu_read_guard() { rcu_read_lock(); }
  ~rcu_read_guard() { rcu_read_unlock(); }
  rcu_read_guard(const rcu_read_guard &) = delete;
  rcu_read_guard &operator=(const rcu_read_guard &) = delete;
};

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
