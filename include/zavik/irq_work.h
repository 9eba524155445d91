// Interrupt work: a function queued from any context (even with interrupts
// masked) that runs soon after from interrupt context. Lazy records wait for
// the next tick.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct irq_work;
using irq_work_func_t = void (*)(irq_work *work);

inline constexpr unsigned long IRQ_WORK_PENDING = 0x1;  // queued, not yet claimed
inline constexpr unsigned long IRQ_WORK_BUSY = 0x2;     // function running
inline constexpr unsigned long IRQ_WORK_LAZY = 0x4;     // may wait for the next tick

// Three words: flags, the queue link and the function.
struct irq_work {
  unsigned long flags;
  irq_work *next;
  irq_work_func_t func;
};

#define IRQ_WORK_INIT(fn) {0, nullptr, (fn)}
#define IRQ_WORK_INIT_LAZY(fn) {::zavik::IRQ_WORK_LAZY, nullptr, (fn)}

inline void init_irq_work(irq_work *work, irq_work_func_t func) {
  work->flags = 0;
  work->next = nullptr;
  work->func = func;
}

// Queues work unless it is already queued; returns whether it queued it.
bool irq_work_queue(irq_work *work);

}  // namespace zavik
