// Priority-inheritance mutexes: while a task waits for an rt_mutex, its
// owner runs at least at the waiter's priority (or deadline), carried along
// chains of owners that are blocked on further rt_mutexes. The lock behind
// priority-inheritance futexes, which drive it through the proxy calls.
#pragma once

#include <zavik/rbtree.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

// owner: the owning task's address; bit 0 (RT_MUTEX_HAS_WAITERS) forces
// every locker and the owner's release onto the slow path.
struct rt_mutex {
  rb_root_cached waiters;
  unsigned long owner;
};
inline constexpr unsigned long RT_MUTEX_HAS_WAITERS = 1;

// A waiter, on the waiting task's stack or in the futex code's records.
struct rt_mutex_waiter {
  rb_node tree_entry;     // in the lock's waiter tree
  rb_node pi_tree_entry;  // in the owner's tree of top waiters
  task_struct *task;
  rt_mutex *lock;
  int prio;
  u64 deadline;
};

#define DEFINE_RT_MUTEX(name) ::zavik::rt_mutex name = {RB_ROOT_CACHED, 0}

extern int max_lock_depth;

inline task_struct *rt_mutex_owner(const rt_mutex *lock) {
  return reinterpret_cast<task_struct *>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}
inline bool rt_mutex_is_locked(const rt_mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != 0; }

void __rt_mutex_init(rt_mutex *lock, const char *name);
#define rt_mutex_init(lock) ::zavik::__rt_mutex_init((lock), #lock)
void rt_mutex_destroy(rt_mutex *lock);
void rt_mutex_lock(rt_mutex *lock);
int rt_mutex_lock_interruptible(rt_mutex *lock);
int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout);
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

// The scheduler's side: the priority p inherits, and a new chain walk after
// p's own priority changed.
int rt_effective_prio(task_struct *p, int prio);
task_struct *rt_mutex_get_top_task(task_struct *p);
void rt_mutex_adjust_pi(task_struct *p);

// The futex side.
task_struct *rt_mutex_next_owner(rt_mutex *lock);
void rt_mutex_init_waiter(rt_mutex_waiter *waiter);
void rt_mutex_postunlock(wake_q_head *wake_q);
void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *proxy_owner);
int __rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task);
int rt_mutex_wait_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter);
int rt_mutex_futex_trylock(rt_mutex *lock);
int __rt_mutex_futex_trylock(rt_mutex *lock);
bool __rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wake_q);
void rt_mutex_futex_unlock(rt_mutex *lock);

}  // namespace zavik
