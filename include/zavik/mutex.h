// Sleeping locks held by tasks (process context only).
#pragma once

#include <zavik/list.h>
#include <zavik/lockdep.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

// count: 1 unlocked, 0 locked, negative locked with waiters.
struct mutex {
  int count;
  list_head wait_list;
  task_struct *owner;
};

// Initialises the mutex unlocked with no waiters; name labels it.
void __mutex_init(mutex *lock, const char *name, lock_class_key *key);

#define mutex_init(lock)                            \
  do {                                              \
    static ::zavik::lock_class_key __key;           \
    ::zavik::__mutex_init((lock), #lock, &__key);   \
  } while (0)

// A mutex defined unlocked, with no waiters.
#define DEFINE_MUTEX(name) ::zavik::mutex name = {1, LIST_HEAD_INIT(name.wait_list), nullptr}

void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
inline bool mutex_is_locked(const mutex *lock) { return lock->count != 1; }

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
