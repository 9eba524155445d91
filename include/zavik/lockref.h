// A lock and a count in one record (dentries). The lock is empty on this
// one-processor system, so a lockref is one signed 32-bit count and every
// operation is the locked path.
#pragma once

#include <zavik/spinlock.h>

namespace zavik {

struct lockref {
  [[no_unique_address]] spinlock_t lock;
  int count;
};
static_assert(sizeof(lockref) == 4);

// The count of a dead lockref.
inline constexpr int LOCKREF_DEAD = -128;

void lockref_get(lockref *lr);
// count + 1 and true when count > 0; false otherwise.
[[nodiscard]] bool lockref_get_not_zero(lockref *lr);
// count + 1 and true when count > 0; else false with the lock held.
[[nodiscard]] bool lockref_get_or_lock(lockref *lr);
// Always -1: there is no lock-free path, so callers take the locked one.
[[nodiscard]] int lockref_put_return(lockref *lr);
// count - 1 and true when count > 1; else false with the lock held.
[[nodiscard]] bool lockref_put_or_lock(lockref *lr);
// Marks it dead; the caller holds the lock.
void lockref_mark_dead(lockref *lr);
// count + 1 and true unless it is dead (count < 0).
[[nodiscard]] bool lockref_get_not_dead(lockref *lr);

}  // namespace zavik
