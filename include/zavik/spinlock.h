// Spin locks on a one-processor kernel without preemption: taking a lock is
// nothing (only a compiler barrier), and the _irqsave/_irq forms mask
// interrupts, which is what actually guards data shared with handlers.
#pragma once

#include <zavik/compiler.h>
#include <zavik/irqflags.h>

namespace zavik {

// Empty: holds no state. Embed it as [[no_unique_address]] to keep records
// the size they have without it.
struct spinlock_t {};

#define DEFINE_SPINLOCK(x) ::zavik::spinlock_t x
#define spin_lock_init(lock) ((void)(lock))

inline void spin_lock(spinlock_t *) { barrier(); }
inline void spin_unlock(spinlock_t *) { barrier(); }
inline void spin_lock_irq(spinlock_t *) { arch_local_irq_disable(); }
inline void spin_unlock_irq(spinlock_t *) { arch_local_irq_enable(); }

#define spin_lock_irqsave(lock, flags) \
  do {                                 \
    (void)(lock);                      \
    local_irq_save(flags);             \
  } while (0)
#define spin_unlock_irqrestore(lock, flags) \
  do {                                      \
    (void)(lock);                           \
    local_irq_restore(flags);               \
  } while (0)

}  // namespace zavik
