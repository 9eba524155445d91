// Priority-inheritance mutexes. The owner word holds the owning task with
// bit 0 marking waiters (or a take attempt in progress), so that the
// uncontended lock and unlock are one compare-exchange each. Waiters sit in
// the lock's tree by priority (deadline for deadline tasks); each owned
// lock's top waiter sits in its owner's pi tree, whose top task the owner's
// priority follows. A change of a top waiter is carried along the chain of
// owners blocked on further locks, at most max_lock_depth steps, and a
// cycle found on the way is a deadlock. Interrupt masking stands for the
// wait lock and the tasks' pi locks on the one processor.
#include <zavik/rtmutex.h>

#include <zavik/atomic.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/hrtimer.h>
#include <zavik/irqflags.h>
#include <zavik/preempt.h>
#include <zavik/printk.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

// Hands a lock from task to task in order of urgency and lends its owner the priority of the most
// urgent task held up. A locker tries to swap the owner word from 0 to itself; failing that, it
// queues a waiter, boosts the owner, then alternates between sleeping and trying to take the lock.
// An unlock with waiters ends the loan, leaves the lock ownerless and wakes the top waiter, which
// must still take the lock itself. The proxy functions split this sequence, so that one task can
// queue another, which later waits or cleans up.
enum class chainwalk { min, full };

// A smaller number is more urgent, so deadline tasks, with their negative numbers, come before the
// rest.
inline bool dl_prio_(int prio) { return prio < 0; }

// One processor: the compare-exchange needs no ordering beyond the
// compiler's.
__always_inline bool cmpxchg_owner(rt_mutex *lock, unsigned long old, unsigned long val) {
#if defined(ZAVIK_TARGET)
  return cmpxchg(&lock->owner, old, val) == old;
#else
  return __atomic_compare_exchange_n(&lock->owner, &old, val, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
#endif
}

// Setting the bit makes both fast paths miss: a free lock no longer reads as the 0 that a lock
// expects, and an owned one no longer equals the bare task pointer that an unlock expects.
// Contenders then have to come through the slow paths.
inline void mark_rt_mutex_waiters(rt_mutex *lock) {
  __atomic_fetch_or(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

inline bool rt_mutex_has_waiters(const rt_mutex *lock) { return lock->waiters.rb_root.rb_node != nullptr; }

inline rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex *lock) {
  rb_node *leftmost = rb_first_cached(&lock->waiters);
  return leftmost ? rb_entry(leftmost, rt_mutex_waiter, tree_entry) : nullptr;
}

inline bool task_has_pi_waiters(const task_struct *p) { return p->pi_waiters.rb_root.rb_node != nullptr; }

// There is no empty case here: the callers make sure that the pi tree holds a waiter before they
// ask for the top one.
inline rt_mutex_waiter *task_top_pi_waiter(task_struct *p) {
  return rb_entry(rb_first_cached(&p->pi_waiters), rt_mutex_waiter, pi_tree_entry);
}

// The bit follows the tree. An owner that takes the lock while others wait is thereby sent to the
// slow unlock, which wakes the next one. A null owner with waiters leaves a word that holds just
// the bit.
void rt_mutex_set_owner(rt_mutex *lock, task_struct *owner) {
  unsigned long val = reinterpret_cast<unsigned long>(owner);
  if (rt_mutex_has_waiters(lock))
    val |= RT_MUTEX_HAS_WAITERS;
  __atomic_store_n(&lock->owner, val, __ATOMIC_RELEASE);
}

// The waiter bit goes when the tree is empty after an attempt.
void fixup_rt_mutex_waiters(rt_mutex *lock) {
  unsigned long owner = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
  if (rt_mutex_has_waiters(lock))
    return;
  // The bit is set at the start of an attempt, before it is known whether anyone waits. Left on an
  // empty tree, it would push the next unlock through the slow path for nothing.
  __atomic_store_n(&lock->owner, owner & ~RT_MUTEX_HAS_WAITERS, __ATOMIC_RELAXED);
}

// a precedes b: a higher priority, or an earlier deadline at a deadline priority.
bool rt_mutex_waiter_less(const rt_mutex_waiter *a, const rt_mutex_waiter *b) {
  if (a->prio < b->prio)
    return true;
  // The signed difference keeps the order when the deadline value wraps: with a at 5 and b at 2^64
  // - 10 the difference is 15, so a counts as the later one.
  if (dl_prio_(a->prio))
    return static_cast<s64>(a->deadline - b->deadline) < 0;
  return false;
}

// Tells whether a queued waiter still carries its task's present key. If so, the waiter is already
// in the right place and need not be requeued.
bool rt_mutex_waiter_equal(const rt_mutex_waiter *a, const rt_mutex_waiter *b) {
  if (a->prio != b->prio)
    return false;
  if (dl_prio_(a->prio))
    return a->deadline == b->deadline;
  return true;
}

void waiter_insert(rb_root_cached *root, rb_node *node, rt_mutex_waiter *w, bool pi) {
  rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
  // Stays true only while the descent has never gone right, which is when the new node becomes the
  // cached first one.
  bool leftmost = true;
  while (*link) {
    parent = *link;
    rt_mutex_waiter *entry = pi ? rb_entry(parent, rt_mutex_waiter, pi_tree_entry)
                                : rb_entry(parent, rt_mutex_waiter, tree_entry);
    // An equal waiter is not less and goes to the right, so waiters of the same priority are
    // served in the order in which they queued.
    if (rt_mutex_waiter_less(w, entry)) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  rb_link_node(node, parent, link);
  rb_insert_color_cached(node, root, leftmost);
}

void rt_mutex_enqueue(rt_mutex *lock, rt_mutex_waiter *w) { waiter_insert(&lock->waiters, &w->tree_entry, w, false); }
// A cleared node means not queued, so taking a waiter off twice, or one that never got on, does
// nothing. This relies on rt_mutex_init_waiter having cleared the nodes first.
void rt_mutex_dequeue(rt_mutex *lock, rt_mutex_waiter *w) {
  if (RB_EMPTY_NODE(&w->tree_entry))
    return;
  rb_erase_cached(&w->tree_entry, &lock->waiters);
  RB_CLEAR_NODE(&w->tree_entry);
}
void rt_mutex_enqueue_pi(task_struct *task, rt_mutex_waiter *w) {
  waiter_insert(&task->pi_waiters, &w->pi_tree_entry, w, true);
}
void rt_mutex_dequeue_pi(task_struct *task, rt_mutex_waiter *w) {
  if (RB_EMPTY_NODE(&w->pi_tree_entry))
    return;
  rb_erase_cached(&w->pi_tree_entry, &task->pi_waiters);
  RB_CLEAR_NODE(&w->pi_tree_entry);
}

// The owner's priority follows its top pi waiter.
void rt_mutex_adjust_prio(task_struct *p) {
  // Null stands for nobody to borrow from. The pi tree must be up to date before this runs, since
  // the top waiter is read from it here.
  task_struct *pi_task = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;
  rt_mutex_setprio(p, pi_task);
}

inline rt_mutex *task_blocked_on_lock(task_struct *p) { return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr; }

// Carries the sort key alone. The result is good for comparing with a queued waiter, not for
// queuing.
rt_mutex_waiter task_to_waiter(task_struct *p) {
  rt_mutex_waiter w = {};
  w.prio = p->prio;
  w.deadline = p->dl.deadline;
  return w;
}

int last_reported_depth;

// The chain walk, with interrupts masked; task carries a reference that
// the walk drops.
int rt_mutex_adjust_prio_chain(task_struct *task, chainwalk mode, rt_mutex *orig_lock, rt_mutex *next_lock,
                               rt_mutex_waiter *orig_waiter, task_struct *top_task) {
  rt_mutex_waiter *top_waiter = orig_waiter;
  bool full = mode == chainwalk::full;
  int depth = 0;
  for (;;) {
    // The limit counts passes: at 1024 the 1025th ends the walk. It also stops a full walk caught
    // in a cycle that touches neither orig_lock nor top_task, which the deadlock test below would
    // not notice.
    if (++depth > max_lock_depth) {
      // The depth last reported is remembered, so the message comes once for a given limit and
      // again after the limit has changed.
      if (last_reported_depth != max_lock_depth) {
        last_reported_depth = max_lock_depth;
        printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
               task_pid_nr(top_task));
      }
      put_task_struct(task);
      return -EDEADLK;
    }
    rt_mutex_waiter *waiter = task->pi_blocked_on;
    // The walk ends quietly once its premise is gone: task no longer waits, the original lock lost
    // its owner, or task waits on another lock than expected. The last test also keeps
    // task_top_pi_waiter below from meeting an empty tree.
    if (!waiter || (orig_waiter && !rt_mutex_owner(orig_lock)) || next_lock != waiter->lock ||
        (top_waiter && !task_has_pi_waiters(task))) {
      put_task_struct(task);
      return 0;
    }
    bool requeue = true;
    // If top_waiter is not the top of task's pi tree, task's priority does not rest on it and
    // nothing needs reordering. A full walk still goes on, only to look for a cycle.
    if (top_waiter && top_waiter != task_top_pi_waiter(task)) {
      if (!full) {
        put_task_struct(task);
        return 0;
      }
      requeue = false;
    }
    rt_mutex_waiter self = task_to_waiter(task);
    if (rt_mutex_waiter_equal(waiter, &self)) {
      if (!full) {
        put_task_struct(task);
        return 0;
      }
      requeue = false;
    }
    rt_mutex *lock = waiter->lock;
    // Example: A blocks on L1, owned by B, while B waits on L2, owned by A. The walk starts at B
    // with top_task A, finds that A owns L2, and reports the cycle.
    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
      put_task_struct(task);
      return -EDEADLK;
    }
    // Looking for a cycle needs no tree changes, only the step to the lock's owner. The reference
    // moves along with the step, so the walk holds one task at a time.
    if (!requeue) {
      put_task_struct(task);
      task = rt_mutex_owner(lock);
      if (!task)
        return 0;
      get_task_struct(task);
      next_lock = task_blocked_on_lock(task);
      top_waiter = rt_mutex_top_waiter(lock);
      if (!next_lock) {
        put_task_struct(task);
        return 0;
      }
      continue;
    }
    // The old top has to be noted before the requeue, because the cases below are told apart by
    // comparing it with the new one.
    rt_mutex_waiter *prerequeue_top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue(lock, waiter);
    // The key is changed while the waiter is out of the tree. Changed in place, it would break the
    // order by which later insertions find their way.
    waiter->prio = task->prio;
    waiter->deadline = task->dl.deadline;
    rt_mutex_enqueue(lock, waiter);
    put_task_struct(task);
    if (!rt_mutex_owner(lock)) {
      // The lock is on its way to its top waiter: wake a new one.
      if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
        wake_up_process(rt_mutex_top_waiter(lock)->task);
      return 0;
    }
    task = rt_mutex_owner(lock);
    get_task_struct(task);
    // Take waiters at 10 and 20. If the 20 rises to 5, it replaces the 10 in the owner's pi tree.
    // If the 10 sinks to 30 instead, the second branch puts the 20 there. A waiter that stays on
    // top with a new key is taken out and put back in its new place.
    if (waiter == rt_mutex_top_waiter(lock)) {
      rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
      rt_mutex_enqueue_pi(task, waiter);
      rt_mutex_adjust_prio(task);
    } else if (prerequeue_top_waiter == waiter) {
      rt_mutex_dequeue_pi(task, waiter);
      waiter = rt_mutex_top_waiter(lock);
      rt_mutex_enqueue_pi(task, waiter);
      rt_mutex_adjust_prio(task);
    }
    next_lock = task_blocked_on_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    // In min mode a waiter that is not on top ends the walk, since the owner's priority does not
    // depend on it and nothing further up can change.
    if (!next_lock || (!full && waiter != top_waiter)) {
      put_task_struct(task);
      return 0;
    }
  }
}

// A take attempt for task, with its queued waiter or none; interrupts masked.
bool try_to_take_rt_mutex(rt_mutex *lock, task_struct *task, rt_mutex_waiter *waiter) {
  // Marking comes before the look at the owner, so that from here on no fast unlock can release
  // the lock unnoticed by the slow path.
  mark_rt_mutex_waiters(lock);
  if (rt_mutex_owner(lock))
    return false;
  if (waiter) {
    // A woken waiter may have been overtaken by a more urgent one. It then leaves the lock alone
    // and goes on waiting.
    if (waiter != rt_mutex_top_waiter(lock))
      return false;
    rt_mutex_dequeue(lock, waiter);
  } else if (rt_mutex_has_waiters(lock)) {
    // A task that is not queued may take an ownerless lock ahead of the waiters, but only if it is
    // strictly more urgent than the top one: against a top waiter at 10, a 9 succeeds and another
    // 10 does not.
    rt_mutex_waiter self = task_to_waiter(task);
    if (!rt_mutex_waiter_less(&self, rt_mutex_top_waiter(lock)))
      return false;
  } else {
    rt_mutex_set_owner(lock, task);
    return true;
  }
  task->pi_blocked_on = nullptr;
  // The waiters left behind now wait for the new owner, so their top one moves into its pi tree.
  // No boost is needed, as none of them comes before the task that was just let through.
  if (rt_mutex_has_waiters(lock))
    rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
  rt_mutex_set_owner(lock, task);
  return true;
}

// Queues waiter for task on lock and boosts the owner; interrupts masked.
int task_blocks_on_rt_mutex(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task, chainwalk mode) {
  task_struct *owner = rt_mutex_owner(lock);
  // The owner asking again is refused before anything is queued. The waiter's nodes are still
  // clear at that point, and remove_waiter can cope with that.
  if (owner == task)
    return -EDEADLK;
  waiter->task = task;
  waiter->lock = lock;
  waiter->prio = task->prio;
  waiter->deadline = task->dl.deadline;
  rt_mutex_waiter *top_waiter = rt_mutex_has_waiters(lock) ? rt_mutex_top_waiter(lock) : nullptr;
  rt_mutex_enqueue(lock, waiter);
  task->pi_blocked_on = waiter;
  // An ownerless lock has nobody to boost, and its top waiter was woken by the unlock. The new
  // waiter just queues up.
  if (!owner)
    return 0;
  bool chain_walk = false;
  // A new top waiter replaces the former one in the owner's pi tree, which holds one waiter for
  // this lock at a time. If the owner is itself blocked, its new priority has to travel further.
  if (waiter == rt_mutex_top_waiter(lock)) {
    if (top_waiter)
      rt_mutex_dequeue_pi(owner, top_waiter);
    rt_mutex_enqueue_pi(owner, waiter);
    rt_mutex_adjust_prio(owner);
    if (owner->pi_blocked_on)
      chain_walk = true;
  } else if (mode == chainwalk::full) {
    chain_walk = true;
  }
  if (!chain_walk)
    return 0;
  rt_mutex *next_lock = task_blocked_on_lock(owner);
  if (!next_lock)
    return 0;
  get_task_struct(owner);
  return rt_mutex_adjust_prio_chain(owner, mode, lock, next_lock, waiter, task);
}

// Takes the current task's waiter off lock; interrupts masked.
void remove_waiter(rt_mutex *lock, rt_mutex_waiter *waiter) {
  // This must be asked before the dequeue. Only the top waiter has a place in the owner's pi tree,
  // and only its departure can lower the owner's priority.
  bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
  task_struct *owner = rt_mutex_owner(lock);
  rt_mutex_dequeue(lock, waiter);
  current->pi_blocked_on = nullptr;
  if (!owner || !is_top_waiter)
    return;
  rt_mutex_dequeue_pi(owner, waiter);
  if (rt_mutex_has_waiters(lock))
    rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
  rt_mutex_adjust_prio(owner);
  // An owner that waits for another lock may now be queued there with too high a priority, so the
  // walk carries the drop along.
  rt_mutex *next_lock = task_blocked_on_lock(owner);
  if (!next_lock)
    return;
  get_task_struct(owner);
  rt_mutex_adjust_prio_chain(owner, chainwalk::min, lock, next_lock, nullptr, current);
}

// The waiting loop of a queued waiter; interrupts masked, dropped to sleep.
int __rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout, rt_mutex_waiter *waiter) {
  for (;;) {
    if (try_to_take_rt_mutex(lock, current, waiter))
      return 0;
    // For an uninterruptible caller the loop ends only with the lock. For the others the lock wins
    // over a timeout, and a timeout over a signal, by the order of the tests. A null timeout->task
    // means that the timer has expired.
    if (state == TASK_INTERRUPTIBLE) {
      if (timeout && !timeout->task)
        return -ETIMEDOUT;
      if (signal_pending(current))
        return -EINTR;
    }
    // The sleeping state was set with interrupts masked. A wake-up that arrives once they are
    // enabled makes the task runnable again, so schedule does not sleep through it.
    local_irq_enable();
    schedule();
    local_irq_disable();
    set_current_state(state);
  }
}

// The caller already owns the lock or closed a cycle: it cannot learn that
// it does not hold the lock, so it is reported loudly and never returns.
[[noreturn]] void rt_mutex_handle_deadlock(rt_mutex *lock) {
  WARN(1, "rt_mutex_lock: deadlock on lock %p, %s (%d) stops here\n", lock, current->comm, task_pid_nr(current));
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
  }
}

int rt_mutex_slowlock(rt_mutex *lock, long state, hrtimer_sleeper *timeout, chainwalk mode, bool report_deadlock) {
  rt_mutex_waiter waiter;
  rt_mutex_init_waiter(&waiter);
  unsigned long flags;
  local_irq_save(flags);
  if (try_to_take_rt_mutex(lock, current, nullptr)) {
    local_irq_restore(flags);
    return 0;
  }
  set_current_state(state);
  if (timeout)
    hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);
  int ret = task_blocks_on_rt_mutex(lock, &waiter, current, mode);
  if (!ret)
    ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
  if (unlikely(ret)) {
    __set_current_state(TASK_RUNNING);
    remove_waiter(lock, &waiter);
    if (ret == -EDEADLK && report_deadlock) {
      fixup_rt_mutex_waiters(lock);
      local_irq_restore(flags);
      rt_mutex_handle_deadlock(lock);
    }
  }
  fixup_rt_mutex_waiters(lock);
  local_irq_restore(flags);
  if (timeout)
    hrtimer_cancel(&timeout->timer);
  return ret;
}

// The top waiter is chosen and queued for waking; the lock stays ownerless
// (waiter bit only) until it takes it. Interrupts masked.
void mark_wakeup_next_waiter(wake_q_head *wake_q, rt_mutex *lock) {
  rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
  rt_mutex_dequeue_pi(current, waiter);
  rt_mutex_adjust_prio(current);
  // The word stays non-zero, so a newcomer's fast path fails and it has to pass the priority test
  // in try_to_take_rt_mutex. The woken waiter is still in the lock's tree and keeps its claim
  // there.
  __atomic_store_n(&lock->owner, RT_MUTEX_HAS_WAITERS, __ATOMIC_RELEASE);
  wake_q_add(wake_q, waiter->task);
}

bool rt_mutex_slowunlock(rt_mutex *lock, wake_q_head *wake_q) {
  irq_save_guard guard;
  // The release goes through only if the word is still the bare owner. If the bit has come back in
  // between, the tree is looked at again, so that a waiter is not left asleep.
  while (!rt_mutex_has_waiters(lock)) {
    unsigned long owner = reinterpret_cast<unsigned long>(current);
    __atomic_store_n(&lock->owner, owner, __ATOMIC_RELAXED);  // waiter bit cleared
    if (cmpxchg_owner(lock, owner, 0))
      return false;
  }
  mark_wakeup_next_waiter(wake_q, lock);
  return true;
}

}  // namespace

int max_lock_depth = 1024;

void __rt_mutex_init(rt_mutex *lock, const char *) {
  lock->owner = 0;
  lock->waiters = RB_ROOT_CACHED;
}

void rt_mutex_destroy(rt_mutex *lock) { WARN_ON(rt_mutex_is_locked(lock)); }

void rt_mutex_init_waiter(rt_mutex_waiter *waiter) {
  RB_CLEAR_NODE(&waiter->pi_tree_entry);
  RB_CLEAR_NODE(&waiter->tree_entry);
  waiter->task = nullptr;
  waiter->lock = nullptr;
  waiter->prio = 0;
  waiter->deadline = 0;
}

// The slow paths of the plain lock and unlock.
extern "C" void rt_mutex_lock_slowpath(rt_mutex *lock) {
  rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE, nullptr, chainwalk::min, true);
}

extern "C" void rt_mutex_unlock_slowpath(rt_mutex *lock) {
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  // The wake-up is made after rt_mutex_slowunlock has returned and its interrupt guard has ended.
  if (rt_mutex_slowunlock(lock, &wake_q))
    rt_mutex_postunlock(&wake_q);
}

#if defined(ZAVIK_TARGET)
// The uncontended lock and unlock: one compare-exchange of the owner word
// with the running task ($28 holds its thread_info, whose first word is the
// task), and a jump to the slow path otherwise, without a stack frame. One
// processor: no barrier beyond the compiler's.
static_assert(__builtin_offsetof(rt_mutex, owner) == 8);
__asm__(
    "\t.section .text._ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE,\"ax\",@progbits\n"
    "\t.globl _ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE\n"
    "\t.type _ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE,@function\n"
    "\t.set push\n\t.set noreorder\n"
    "_ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE:\n"
    "\tlw $8, 0($28)\n"
    "1:\tll $9, 8($4)\n"
    "\tbnez $9, 2f\n"
    "\t move $10, $8\n"
    "\tsc $10, 8($4)\n"
    "\tbeqz $10, 1b\n"
    "\t nop\n"
    "\tjr $31\n"
    "\t nop\n"
    "2:\tj rt_mutex_lock_slowpath\n"
    "\t nop\n"
    "\t.set pop\n"
    "\t.size _ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE, .-_ZN5zavik13rt_mutex_lockEPNS_8rt_mutexE\n"
    "\t.section .text._ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE,\"ax\",@progbits\n"
    "\t.globl _ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE\n"
    "\t.type _ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE,@function\n"
    "\t.set push\n\t.set noreorder\n"
    "_ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE:\n"
    "\tlw $8, 0($28)\n"
    "1:\tll $9, 8($4)\n"
    "\tbne $9, $8, 2f\n"
    "\t move $10, $0\n"
    "\tsc $10, 8($4)\n"
    "\tbeqz $10, 1b\n"
    "\t nop\n"
    "\tjr $31\n"
    "\t nop\n"
    "2:\tj rt_mutex_unlock_slowpath\n"
    "\t nop\n"
    "\t.set pop\n"
    "\t.size _ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE, .-_ZN5zavik15rt_mutex_unlockEPNS_8rt_mutexE\n"
    "\t.previous\n");
#else
void rt_mutex_lock(rt_mutex *lock) {
  if (likely(cmpxchg_owner(lock, 0, reinterpret_cast<unsigned long>(current))))
    return;
  rt_mutex_lock_slowpath(lock);
}

void rt_mutex_unlock(rt_mutex *lock) {
  if (likely(cmpxchg_owner(lock, reinterpret_cast<unsigned long>(current), 0)))
    return;
  rt_mutex_unlock_slowpath(lock);
}
#endif

int rt_mutex_lock_interruptible(rt_mutex *lock) {
  if (likely(cmpxchg_owner(lock, 0, reinterpret_cast<unsigned long>(current))))
    return 0;
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, nullptr, chainwalk::min, false);
}

int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleeper *timeout) {
  if (likely(cmpxchg_owner(lock, 0, reinterpret_cast<unsigned long>(current))))
    return 0;
  return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, chainwalk::min, false);
}

int rt_mutex_trylock(rt_mutex *lock) {
  if (WARN_ON_ONCE_AT("kernel/locking/rtmutex", 1587, in_irq() || (preempt_count() & NMI_MASK) || in_serving_softirq()))
    return 0;
  if (likely(cmpxchg_owner(lock, 0, reinterpret_cast<unsigned long>(current))))
    return 1;
  // An owned lock is refused without masking interrupts. What remains is an ownerless lock with
  // the waiter bit set, which a more urgent caller may still take.
  if (rt_mutex_owner(lock))
    return 0;
  irq_save_guard guard;
  bool ret = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_rt_mutex_waiters(lock);
  return ret;
}

void rt_mutex_postunlock(wake_q_head *wake_q) { wake_up_q(wake_q); }

int rt_effective_prio(task_struct *p, int prio) {
  task_struct *pi_task = p->pi_top_task;
  if (!pi_task)
    return prio;
  // The more urgent of the two counts: a task at 120 with a top pi task at 50 runs at 50, while
  // one at 30 keeps its 30.
  return pi_task->prio < prio ? pi_task->prio : prio;
}

task_struct *rt_mutex_get_top_task(task_struct *p) { return p->pi_top_task; }

void rt_mutex_adjust_pi(task_struct *task) {
  irq_save_guard guard;
  rt_mutex_waiter *waiter = task->pi_blocked_on;
  rt_mutex_waiter self = task_to_waiter(task);
  if (!waiter || rt_mutex_waiter_equal(waiter, &self))
    return;
  rt_mutex *next_lock = waiter->lock;
  get_task_struct(task);
  // No waiter was newly queued, so there is no original lock or waiter to check. The walk starts
  // by moving task's own waiter to its new place and consumes the reference taken above.
  rt_mutex_adjust_prio_chain(task, chainwalk::min, nullptr, next_lock, nullptr, task);
}

task_struct *rt_mutex_next_owner(rt_mutex *lock) {
  if (!rt_mutex_has_waiters(lock))
    return nullptr;
  return rt_mutex_top_waiter(lock)->task;
}

void rt_mutex_init_proxy_locked(rt_mutex *lock, task_struct *proxy_owner) {
  __rt_mutex_init(lock, nullptr);
  rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex *lock, task_struct *) { rt_mutex_set_owner(lock, nullptr); }

// Returns 1 if task got the lock at once, 0 if the waiter is queued, and a negative error
// otherwise. The full walk lets a cycle be found even when no priority changes. Interrupts must be
// masked.
int __rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task) {
  if (try_to_take_rt_mutex(lock, task, nullptr))
    return 1;
  int ret = task_blocks_on_rt_mutex(lock, waiter, task, chainwalk::full);
  // The lock lost its owner meanwhile: the waiter sorts it out when it runs.
  if (ret && !rt_mutex_owner(lock))
    ret = 0;
  return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task) {
  irq_save_guard guard;
  int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
  if (unlikely(ret < 0)) {
    // remove_waiter acts for the current task: stand it in for task.
    rt_mutex_dequeue(lock, waiter);
    task->pi_blocked_on = nullptr;
    task_struct *owner = rt_mutex_owner(lock);
    // A pi node still in a tree shows that the waiter had reached the top and boosted the owner.
    // The next waiter takes its place there and the owner's priority is worked out again.
    if (owner && !RB_EMPTY_NODE(&waiter->pi_tree_entry)) {
      rt_mutex_dequeue_pi(owner, waiter);
      if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
      rt_mutex_adjust_prio(owner);
    }
    fixup_rt_mutex_waiters(lock);
  }
  return ret;
}

// On failure the waiter is left queued. The caller then has to call rt_mutex_cleanup_proxy_lock,
// which takes it off or finds that the lock was obtained after all.
int rt_mutex_wait_proxy_lock(rt_mutex *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter) {
  irq_save_guard guard;
  set_current_state(TASK_INTERRUPTIBLE);
  int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
  __set_current_state(TASK_RUNNING);
  fixup_rt_mutex_waiters(lock);
  return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex *lock, rt_mutex_waiter *waiter) {
  irq_save_guard guard;
  bool cleanup = false;
  // The result is not needed: the lock may also have been taken by the wait before, and the owner
  // test below covers both cases. A false return thus means that the current task holds the lock.
  try_to_take_rt_mutex(lock, current, waiter);
  if (rt_mutex_owner(lock) != current) {
    remove_waiter(lock, waiter);
    cleanup = true;
  }
  fixup_rt_mutex_waiters(lock);
  return cleanup;
}

int __rt_mutex_futex_trylock(rt_mutex *lock) { return try_to_take_rt_mutex(lock, current, nullptr); }

int rt_mutex_futex_trylock(rt_mutex *lock) {
  irq_save_guard guard;
  if (rt_mutex_owner(lock))
    return 0;
  int ret = try_to_take_rt_mutex(lock, current, nullptr);
  fixup_rt_mutex_waiters(lock);
  return ret;
}

// Needs interrupts masked. After a true return the caller still has to pass wake_q to
// rt_mutex_postunlock, or the chosen waiter sleeps on.
bool __rt_mutex_futex_unlock(rt_mutex *lock, wake_q_head *wake_q) {
  if (!rt_mutex_has_waiters(lock)) {
    lock->owner = 0;
    return false;
  }
  mark_wakeup_next_waiter(wake_q, lock);
  return true;
}

void rt_mutex_futex_unlock(rt_mutex *lock) {
  wake_q_head wake_q;
  wake_q_init(&wake_q);
  bool postunlock;
  {
    irq_save_guard guard;
    postunlock = __rt_mutex_futex_unlock(lock, &wake_q);
  }
  if (postunlock)
    rt_mutex_postunlock(&wake_q);
}

}  // namespace zavik
