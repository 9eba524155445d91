// Sleepable read-copy update: readers may sleep inside their read section;
// synchronize_srcu waits for the sections of one domain that began before it.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

// Readers count themselves into one of two slots; the grace period flips
// which slot new readers use and waits for the old one to drain.
struct srcu_struct {
  unsigned int idx;
  int lock_nesting[2];
};

// 0, or a negative error when the domain cannot be set up.
[[nodiscard]] int init_srcu_struct(srcu_struct *sp);
void cleanup_srcu_struct(srcu_struct *sp);

// Enters a read section; the index goes to the matching unlock.
int __srcu_read_lock(srcu_struct *sp);
void __srcu_read_unlock(srcu_struct *sp, int idx);
inline int srcu_read_lock(srcu_struct *sp) { return __srcu_read_lock(sp); }
inline void srcu_read_unlock(srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }

// Process context; may sleep.
void synchronize_srcu(srcu_struct *sp);

}  // namespace zavik
