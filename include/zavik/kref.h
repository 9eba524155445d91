// Plain reference counts: one atomic 32-bit word; the routine given to
// kref_put runs when the count reaches zero.
#pragma once

#include <zavik/refcount.h>

namespace zavik {

struct kref {
  refcount_t refcount;
};

inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
// Raises the count unless it is already zero (the object is dying).
[[nodiscard]] inline bool kref_get_unless_zero(kref *k) { return refcount_inc_not_zero(&k->refcount); }
// Drops one reference; release runs (and true is returned) on the last one.
inline bool kref_put(kref *k, void (*release)(kref *k)) {
  if (refcount_dec_and_test(&k->refcount)) {
    release(k);
    return true;
  }
  return false;
}

}  // namespace zavik
