// Sleeping locks held by tasks (process context only): one owner at a time,
// released by the owner, contended lockers sleep first-in first-out.
#pragma once

#include <zavik/atomic.h>
#include <zavik/list.h>
#include <zavik/lockdep.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct ww_acquire_ctx;

// Low bits of the owner word (task records are 8-byte aligned).
inline constexpr unsigned long MUTEX_FLAG_WAITERS = 0x01;  // the wait list is not empty
inline constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x02;  // the first waiter asks for a hand-off
inline constexpr unsigned long MUTEX_FLAG_PICKUP = 0x04;   // handed off: the named task takes it up
inline constexpr unsigned long MUTEX_FLAGS = 0x07;

// owner: the owning task's address with the flags above in its low bits;
// 0 is free with no flags.
struct mutex {
  unsigned long owner;
  list_head wait_list;
};

// A sleeper's record, on its own stack while it waits.
struct mutex_waiter {
  list_head list;
  task_struct *task;
  ww_acquire_ctx *ww_ctx;  // only wound/wait lockers set it
};

// Initialises the mutex unlocked with no waiters; name labels it.
void __mutex_init(mutex *lock, const char *name, lock_class_key *key);

#define mutex_init(lock)                            \
  do {                                              \
    static ::zavik::lock_class_key __key;           \
    ::zavik::__mutex_init((lock), #lock, &__key);   \
  } while (0)

// A mutex defined unlocked, with no waiters.
#define DEFINE_MUTEX(name) ::zavik::mutex name = {0, LIST_HEAD_INIT(name.wait_list)}

// The task part of the owner word (nullptr when free).
inline task_struct *__mutex_owner(const mutex *lock) {
  return reinterpret_cast<task_struct *>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~MUTEX_FLAGS);
}
inline bool mutex_is_locked(const mutex *lock) { return __mutex_owner(lock) != nullptr; }

// Sleeps uninterruptibly until the caller owns the lock.
void mutex_lock(mutex *lock);
// 0 when owned, -EINTR when a signal (any, or only SIGKILL) ended the wait.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock);
[[nodiscard]] int mutex_lock_killable(mutex *lock);
// As mutex_lock, the sleep counted as waiting for I/O.
void mutex_lock_io(mutex *lock);
// 1 when the caller now owns the lock, 0 otherwise; never sleeps.
[[nodiscard]] int mutex_trylock(mutex *lock);
// By the owner only.
void mutex_unlock(mutex *lock);
// Decrements cnt; when it reaches 0 returns 1 with the lock held, else 0
// without it.
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

// Holds the mutex for the lifetime of the guard.
class mutex_guard {
 public:
  [[nodiscard]] explicit mutex_guard(mutex *lock) : lock_(lock) { mutex_lock(lock_); }
  ~mutex_guard() { mutex_unlock(lock_); }
  mutex_guard(const mutex_guard &) = delete;
  mutex_guard &operator=(const mutex_guard &) = delete;

 private:
  mutex *lock_;
};

}  // namespace zavik
