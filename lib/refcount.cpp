// The out-of-line reference-count decrements: the ones that must not take the
// count from 1 to 0 by themselves, and those that take a lock for the last put.
#include <zavik/bug.h>
#include <zavik/mutex.h>
#include <zavik/refcount.h>

namespace zavik {

bool refcount_dec_if_one(refcount_t *r) { return atomic_cmpxchg(&r->refs, 1, 0) == 1; }

bool refcount_dec_not_one(refcount_t *r) {
  unsigned int val = refcount_read(r);
  for (;;) {
    if (unlikely(val == 0xffffffffu))
      return true;
    if (val == 1)
      return false;
    if (val == 0) {
      WARN_ONCE(true, "refcount_t: underflow; use-after-free.\n");
      return true;
    }
    unsigned int old = static_cast<unsigned int>(
        atomic_cmpxchg(&r->refs, static_cast<int>(val), static_cast<int>(val - 1)));
    if (old == val)
      return true;
    val = old;
  }
}

bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock) {
  if (refcount_dec_not_one(r))
    return false;
  mutex_lock(lock);
  if (!refcount_dec_and_test(r)) {
    mutex_unlock(lock);
    return false;
  }
  return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) {
  if (refcount_dec_not_one(r))
    return false;
  spin_lock(lock);
  if (!refcount_dec_and_test(r)) {
    spin_unlock(lock);
    return false;
  }
  return true;
}

int _atomic_dec_and_lock(atomic_t *v, spinlock_t *lock) {
  // Fast path: not the last reference, no lock needed.
  if (atomic_add_unless(v, -1, 1))
    return 0;
  spin_lock(lock);
  if (atomic_dec_and_test(v))
    return 1;
  spin_unlock(lock);
  return 0;
}

}  // namespace zavik
