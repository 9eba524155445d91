// Lock-plus-count pairs. With an empty lock every operation is the locked
// slow path of a multi-processor kernel: test and change the count.
#include <zavik/lockref.h>

namespace zavik {

void lockref_get(lockref *lr) {
  spin_lock(&lr->lock);
  lr->count++;
  spin_unlock(&lr->lock);
}

bool lockref_get_not_zero(lockref *lr) {
  bool got = false;
  spin_lock(&lr->lock);
  if (lr->count > 0) {
    lr->count++;
    got = true;
  }
  spin_unlock(&lr->lock);
  return got;
}

bool lockref_get_or_lock(lockref *lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 0)
    return false;  // with the lock held
  lr->count++;
  spin_unlock(&lr->lock);
  return true;
}

int lockref_put_return(lockref *) { return -1; }

bool lockref_put_or_lock(lockref *lr) {
  spin_lock(&lr->lock);
  if (lr->count <= 1)
    return false;  // with the lock held
  lr->count--;
  spin_unlock(&lr->lock);
  return true;
}

void lockref_mark_dead(lockref *lr) { lr->count = LOCKREF_DEAD; }

bool lockref_get_not_dead(lockref *lr) {
  bool got = false;
  spin_lock(&lr->lock);
  if (lr->count >= 0) {
    lr->count++;
    got = true;
  }
  spin_unlock(&lr->lock);
  return got;
}

}  // namespace zavik
