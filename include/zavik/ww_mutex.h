// Wound/wait mutexes: a task that takes several of them in any order under
// one acquire context learns of a possible deadlock with an older context as
// -EDEADLK, releases what it holds and starts again.
#pragma once

#include <zavik/atomic.h>
#include <zavik/mutex.h>

namespace zavik {

// Issues the stamps of the contexts that take locks of one class.
struct ww_class {
  atomic_t stamp;
};
#define DEFINE_WW_CLASS(name) ::zavik::ww_class name = {ATOMIC_INIT(0)}

struct ww_acquire_ctx {
  task_struct *task;
  u32 stamp;          // smaller (by signed difference) is older
  unsigned acquired;  // locks held under this context
};

struct ww_mutex {
  mutex base;
  ww_acquire_ctx *ctx;  // the context it is held under, or nullptr
};

inline void ww_mutex_init(ww_mutex *lock, ww_class *) {
  static lock_class_key key;
  __mutex_init(&lock->base, "ww_mutex", &key);
  lock->ctx = nullptr;
}

// Starts a transaction: a new stamp, younger than every earlier one of the class.
void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class);
inline void ww_acquire_fini(ww_acquire_ctx *) {}

// Whether a is younger than b: a later stamp, or the same stamp and a
// record at a higher address.
inline bool __ww_ctx_stamp_after(const ww_acquire_ctx *a, const ww_acquire_ctx *b) {
  return a != b && (static_cast<s32>(a->stamp - b->stamp) > 0 || (a->stamp == b->stamp && a > b));
}

// 0 when taken; -EALREADY when ctx holds it already; -EDEADLK when ctx holds
// other locks and must yield to an older context. ctx may be nullptr.
[[nodiscard]] int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
// The same, or -EINTR when a signal ends the wait.
[[nodiscard]] int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);

}  // namespace zavik
