// Mutexes and wound/wait mutexes. One processor and no kernel preemption:
// a locker that cannot take the lock at once sleeps, there is no spinning.
// The owner word is changed by compare-exchange only; the wait list and the
// wound/wait context fields are touched by tasks alone, which cannot
// preempt each other in the kernel.
#include <zavik/errno.h>
#include <zavik/mutex.h>
#include <zavik/sched.h>
#include <zavik/ww_mutex.h>

namespace zavik {

namespace {

// Compare-exchange on the owner word; the value found.
inline unsigned long owner_cmpxchg(mutex *lock, unsigned long old, unsigned long new_value) {
  barrier();
  __atomic_compare_exchange_n(&lock->owner, &old, new_value, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  barrier();
  return old;
}

inline unsigned long owner_read(const mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }

inline unsigned long task_word(const task_struct *t) { return reinterpret_cast<unsigned long>(t); }

void owner_set_flag(mutex *lock, unsigned long flag) { __atomic_fetch_or(&lock->owner, flag, __ATOMIC_RELAXED); }
void owner_clear_flags(mutex *lock, unsigned long flags) {
  __atomic_fetch_and(&lock->owner, ~flags, __ATOMIC_RELAXED);
}

// Takes the lock when it is free or handed off to the caller.
bool mutex_try_acquire(mutex *lock) {
  const unsigned long curr = task_word(current);
  unsigned long owner = owner_read(lock);
  for (;;) {
    unsigned long task = owner & ~MUTEX_FLAGS;
    unsigned long flags = owner & MUTEX_FLAGS;
    if (task) {
      if (task != curr || !(flags & MUTEX_FLAG_PICKUP))
        return false;
      flags &= ~MUTEX_FLAG_PICKUP;
    }
    // A hand-off request never outlives the acquisition.
    flags &= ~MUTEX_FLAG_HANDOFF;
    unsigned long old = owner_cmpxchg(lock, owner, curr | flags);
    if (old == owner)
      return true;
    owner = old;
  }
}

inline bool waiter_is_first(const mutex *lock, const mutex_waiter *w) {
  return lock->wait_list.next == &w->list;
}

// ---- Wound/wait helpers ------------------------------------------------------------

inline ww_mutex *to_ww_mutex(mutex *lock) { return container_of(lock, ww_mutex, base); }

void ww_record_acquire(ww_mutex *lock, ww_acquire_ctx *ctx) {
  ctx->acquired++;
  lock->ctx = ctx;
}

// After a wound/wait lock was taken under ctx while others wait: the first
// waiter with a context is woken when it holds locks and is younger, so it
// can see that it must back off.
void ww_backoff_wakeup(ww_mutex *lock, ww_acquire_ctx *ctx) {
  list_head *pos;
  list_for_each(pos, &lock->base.wait_list) {
    mutex_waiter *w = list_entry(pos, mutex_waiter, list);
    if (!w->ww_ctx)
      continue;
    if (w->ww_ctx->acquired > 0 && __ww_ctx_stamp_after(w->ww_ctx, ctx))
      wake_up_process(w->task);
    return;
  }
}

// Queues waiter in stamp order among the context holders (waiters without
// a context are passed over, so they are not starved). -EDEADLK, without
// queuing, when ctx holds locks and an older context waits already.
int ww_queue_waiter(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx) {
  list_head *pos = &lock->wait_list;
  for (list_head *cur = lock->wait_list.prev; cur != &lock->wait_list; cur = cur->prev) {
    mutex_waiter *w = list_entry(cur, mutex_waiter, list);
    if (!w->ww_ctx)
      continue;
    if (__ww_ctx_stamp_after(ctx, w->ww_ctx)) {
      if (ctx->acquired > 0)
        return -EDEADLK;
      break;
    }
    pos = cur;
    // A younger holder of locks may have to back off for ctx.
    if (w->ww_ctx->acquired > 0)
      wake_up_process(w->task);
  }
  list_add_tail(&waiter->list, pos);
  return 0;
}

// Whether ctx, which holds locks, must yield: the lock is held under an
// older context, or an older context waits in front of waiter.
bool ww_must_back_off(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx) {
  ww_acquire_ctx *holder = __atomic_load_n(&to_ww_mutex(lock)->ctx, __ATOMIC_RELAXED);
  if (holder && __ww_ctx_stamp_after(ctx, holder))
    return true;
  for (list_head *cur = waiter->list.prev; cur != &lock->wait_list; cur = cur->prev)
    if (list_entry(cur, mutex_waiter, list)->ww_ctx)
      return true;
  return false;
}

// ---- Slow paths --------------------------------------------------------------------

// Sleeps in state until the lock is owned. ww: the lock is a wound/wait
// lock (ctx may still be nullptr).
__section(".sched.text") noinline int mutex_lock_common(mutex *lock, long state, bool ww, ww_acquire_ctx *ctx) {
  ww_mutex *wwl = ww ? to_ww_mutex(lock) : nullptr;
  if (ww && ctx && __atomic_load_n(&wwl->ctx, __ATOMIC_RELAXED) == ctx)
    return -EALREADY;

  if (mutex_try_acquire(lock)) {
    if (ctx) {
      ww_record_acquire(wwl, ctx);
      if (owner_read(lock) & MUTEX_FLAG_WAITERS)
        ww_backoff_wakeup(wwl, ctx);
    }
    return 0;
  }
  if (mutex_try_acquire(lock)) {
    if (ctx) {
      ww_backoff_wakeup(wwl, ctx);
      ww_record_acquire(wwl, ctx);
    }
    return 0;
  }

  mutex_waiter waiter;
  waiter.task = current;
  waiter.ww_ctx = ctx;
  if (ctx) {
    int ret = ww_queue_waiter(lock, &waiter, ctx);
    if (ret)
      return ret;
  } else {
    list_add_tail(&waiter.list, &lock->wait_list);
  }
  if (waiter_is_first(lock, &waiter))
    owner_set_flag(lock, MUTEX_FLAG_WAITERS);

  set_current_state(state);
  bool first = false;
  int ret = 0;
  for (;;) {
    if (mutex_try_acquire(lock))
      break;
    if (signal_pending_state(state, current)) {
      ret = -EINTR;
      break;
    }
    if (ctx && ctx->acquired > 0 && ww_must_back_off(lock, &waiter, ctx)) {
      ret = -EDEADLK;
      break;
    }
    schedule_preempt_disabled();
    // The first waiter asks for the lock to be handed to it, so that
    // newcomers cannot starve it; a wound/wait waiter asks again after
    // every wake-up, since the stamp order may have moved it to the head.
    if ((!first || ctx) && waiter_is_first(lock, &waiter)) {
      owner_set_flag(lock, MUTEX_FLAG_HANDOFF);
      first = true;
    }
    set_current_state(state);
    if (mutex_try_acquire(lock))
      break;
  }
  __set_current_state(TASK_RUNNING);
  list_del(&waiter.list);
  if (ret)
    // A waiter that gives up leaves MUTEX_FLAG_WAITERS to the next release.
    return ret;
  if (list_empty(&lock->wait_list))
    owner_clear_flags(lock, MUTEX_FLAGS);
  if (ctx)
    ww_record_acquire(wwl, ctx);
  return 0;
}

__section(".sched.text") noinline void mutex_unlock_slowpath(mutex *lock) {
  unsigned long owner = owner_read(lock);
  for (;;) {
    // A requested hand-off keeps the lock owned until it names the waiter.
    if (owner & MUTEX_FLAG_HANDOFF)
      break;
    unsigned long old = owner_cmpxchg(lock, owner, owner & MUTEX_FLAGS);
    if (old == owner) {
      if (owner & MUTEX_FLAG_WAITERS)
        break;
      return;
    }
    owner = old;
  }

  wake_q_head wake_q;
  wake_q_init(&wake_q);
  task_struct *next = nullptr;
  if (!list_empty(&lock->wait_list)) {
    next = list_first_entry(&lock->wait_list, mutex_waiter, list)->task;
    wake_q_add(&wake_q, next);
  }

  if (owner & MUTEX_FLAG_HANDOFF) {
    for (;;) {
      // With nobody left to take it (the asker gave up), the lock is free.
      unsigned long new_owner = next ? task_word(next) | (owner & MUTEX_FLAG_WAITERS) | MUTEX_FLAG_PICKUP : 0;
      unsigned long old = owner_cmpxchg(lock, owner, new_owner);
      if (old == owner)
        break;
      owner = old;
    }
  } else if (!next) {
    // Only a waiter that gave up was left: nobody to wake, no flag to keep.
    owner_clear_flags(lock, MUTEX_FLAG_WAITERS);
  }
  wake_up_q(&wake_q);
}

}  // namespace

void __mutex_init(mutex *lock, const char *, lock_class_key *) {
  lock->owner = 0;
  INIT_LIST_HEAD(&lock->wait_list);
}

// The entry points: one compare-exchange each when the lock is uncontended.

void mutex_lock(mutex *lock) {
  if (owner_cmpxchg(lock, 0, task_word(current)) != 0)
    (void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, false, nullptr);
}

int mutex_lock_interruptible(mutex *lock) {
  if (owner_cmpxchg(lock, 0, task_word(current)) == 0)
    return 0;
  return mutex_lock_common(lock, TASK_INTERRUPTIBLE, false, nullptr);
}

int mutex_lock_killable(mutex *lock) {
  if (owner_cmpxchg(lock, 0, task_word(current)) == 0)
    return 0;
  return mutex_lock_common(lock, TASK_KILLABLE, false, nullptr);
}

void mutex_lock_io(mutex *lock) {
  int token = io_schedule_prepare();
  mutex_lock(lock);
  io_schedule_finish(token);
}

int mutex_trylock(mutex *lock) { return mutex_try_acquire(lock); }

void mutex_unlock(mutex *lock) {
  const unsigned long curr = task_word(current);
  if (owner_cmpxchg(lock, curr, 0) != curr)
    mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) {
  // Not the last reference: drop it without the lock.
  if (atomic_add_unless(cnt, -1, 1))
    return 0;
  mutex_lock(lock);
  if (atomic_sub_return(1, cnt) != 0) {
    // Someone raised the count meanwhile.
    mutex_unlock(lock);
    return 0;
  }
  return 1;
}

void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class) {
  ctx->task = current;
  ctx->stamp = static_cast<u32>(atomic_inc_return(&ww_class->stamp));
  ctx->acquired = 0;
}

namespace {

int ww_lock(ww_mutex *lock, ww_acquire_ctx *ctx, long state) {
  if (owner_cmpxchg(&lock->base, 0, task_word(current)) == 0) {
    if (ctx) {
      ww_record_acquire(lock, ctx);
      if (owner_read(&lock->base) & MUTEX_FLAG_WAITERS)
        ww_backoff_wakeup(lock, ctx);
    }
    return 0;
  }
  return mutex_lock_common(&lock->base, state, true, ctx);
}

}  // namespace

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) { return ww_lock(lock, ctx, TASK_UNINTERRUPTIBLE); }

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx) {
  return ww_lock(lock, ctx, TASK_INTERRUPTIBLE);
}

void ww_mutex_unlock(ww_mutex *lock) {
  if (ww_acquire_ctx *ctx = lock->ctx) {
    if (ctx->acquired > 0)
      ctx->acquired--;
    lock->ctx = nullptr;
  }
  mutex_unlock(&lock->base);
}

}  // namespace zavik
