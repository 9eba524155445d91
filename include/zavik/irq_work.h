// Interrupt work: a function queued from any context (even with interrupts
// masked) that runs soon after from interrupt context. Lazy records wait for
// the next tick.
#pragma once

#include <zavik/llist.h>
#include <zavik/types.h>

namespace zavik {

struct irq_work;
using irq_work_func_t = void (*)(irq_work *work);

inline constexpr unsigned long IRQ_WORK_PENDING = 0x1;  // queued, not yet started
inline constexpr unsigned long IRQ_WORK_BUSY = 0x2;     // queued or running
inline constexpr unsigned long IRQ_WORK_LAZY = 0x4;     // run only from the tick
inline constexpr unsigned long IRQ_WORK_CLAIMED = IRQ_WORK_PENDING | IRQ_WORK_BUSY;

// Three words: flags, the queue link and the function.
struct irq_work {
  unsigned long flags;
  llist_node llnode;
  irq_work_func_t func;
};

#define IRQ_WORK_INIT(fn) {0, {nullptr}, (fn)}
#define IRQ_WORK_INIT_LAZY(fn) {::zavik::IRQ_WORK_LAZY, {nullptr}, (fn)}

inline void init_irq_work(irq_work *work, irq_work_func_t func) {
  work->flags = 0;
  work->llnode.next = nullptr;
  work->func = func;
}

// Queues work unless it is already pending; returns whether it queued it.
// Callable from any context.
bool irq_work_queue(irq_work *work);
// Runs the queued work (interrupts masked): the raised list, then the lazy one.
void irq_work_run();
// The same from the tick.
void irq_work_tick();
bool irq_work_needs_cpu();
// Waits until the work's function is not running.
void irq_work_sync(irq_work *work);
void arch_irq_work_raise();

}  // namespace zavik
