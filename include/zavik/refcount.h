// Reference counts (refcount_t): one 32-bit word. Increments and the plain
// decrement-and-test are ordinary atomic operations; the out-of-line
// decrements below treat 0xffffffff as saturated and warn on underflow.
#pragma once

#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/spinlock.h>

namespace zavik {

struct mutex;

struct refcount_t {
  atomic_t refs;
};

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}

inline void refcount_set(refcount_t *r, unsigned int n) { atomic_set(&r->refs, static_cast<int>(n)); }
inline unsigned int refcount_read(const refcount_t *r) { return static_cast<unsigned int>(atomic_read(&r->refs)); }
inline void refcount_inc(refcount_t *r) { atomic_inc(&r->refs); }
inline void refcount_add(unsigned int i, refcount_t *r) { atomic_add(static_cast<int>(i), &r->refs); }
inline bool refcount_inc_not_zero(refcount_t *r) { return atomic_inc_not_zero(&r->refs); }
inline void refcount_dec(refcount_t *r) { atomic_dec(&r->refs); }
[[nodiscard]] inline bool refcount_dec_and_test(refcount_t *r) { return atomic_dec_and_test(&r->refs); }
[[nodiscard]] inline bool refcount_sub_and_test(unsigned int i, refcount_t *r) {
  return atomic_sub_and_test(static_cast<int>(i), &r->refs);
}

// 1 to 0 in one step; false (nothing changed) for any other value.
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
// Decrements unless the value is 1 (false, nothing changed). A saturated
// value stays and gives true; 0 is left alone with a one-time underflow
// warning and gives true.
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
// Decrements; when that reaches 0 returns true with lock held (a mutex or the
// empty spin lock), otherwise false without it.
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);

// The same for a plain atomic counter: 1 with lock held when the count
// reached 0, else 0.
[[nodiscard]] int _atomic_dec_and_lock(atomic_t *v, spinlock_t *lock);
#define atomic_dec_and_lock(v, lock) ::zavik::_atomic_dec_and_lock((v), (lock))

}  // namespace zavik
