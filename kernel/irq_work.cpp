// Interrupt work: callbacks queued from any context (even where no lock may
// be taken) on two lock-less lists, run from the next tick. No self-interrupt
// exists to run them sooner.
#include <zavik/bug.h>
#include <zavik/irq_work.h>
#include <zavik/irqflags.h>

namespace zavik {

namespace {

llist_head raised_list;
llist_head lazy_list;

// The flags word changes from any context, so only by atomic operations.
inline unsigned long flags_cmpxchg(irq_work *work, unsigned long old, unsigned long new_flags) {
  __atomic_compare_exchange_n(&work->flags, &old, new_flags, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

// Claims the item: false when it is pending already. An item whose
// function is running (BUSY without PENDING) may be queued again.
bool irq_work_claim(irq_work *work) {
  unsigned long flags = work->flags & ~IRQ_WORK_PENDING;
  for (;;) {
    unsigned long nflags = flags | IRQ_WORK_CLAIMED;
    unsigned long oflags = flags_cmpxchg(work, flags, nflags);
    if (oflags == flags)
      break;
    if (oflags & IRQ_WORK_PENDING)
      return false;
    flags = oflags;
  }
  return true;
}

// Runs the items taken off a list, newest first.
noinline void irq_work_run_items(llist_node *llnode) {
  irq_work *work, *tmp;
  llist_for_each_entry_safe(work, tmp, llnode, llnode) {
    // From now on the item may be queued again.
    unsigned long flags = __atomic_fetch_and(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST);
    flags &= ~IRQ_WORK_PENDING;
    work->func(work);
    // Someone re-queued it meanwhile: it stays busy.
    flags_cmpxchg(work, flags, flags & ~IRQ_WORK_BUSY);
  }
}

// Inline with the items out of line: both lists are tested every tick and
// are almost always empty.
__always_inline void irq_work_run_list(llist_head *list) {
  BUG_ON(!irqs_disabled());
  if (llist_empty(list))
    return;
  irq_work_run_items(llist_del_all(list));
}

}  // namespace

__weak void arch_irq_work_raise() {}

bool irq_work_queue(irq_work *work) {
  if (!irq_work_claim(work))
    return false;
  if (work->flags & IRQ_WORK_LAZY) {
    llist_add(&work->llnode, &lazy_list);
  } else if (llist_add(&work->llnode, &raised_list)) {
    arch_irq_work_raise();
  }
  return true;
}

bool irq_work_needs_cpu() { return !llist_empty(&raised_list) || !llist_empty(&lazy_list); }

void irq_work_run() {
  irq_work_run_list(&raised_list);
  irq_work_run_list(&lazy_list);
}

void irq_work_tick() {
  irq_work_run_list(&raised_list);
  irq_work_run_list(&lazy_list);
}

void irq_work_sync(irq_work *work) {
  WARN_ON_ONCE_AT("kernel/irq_work", 191, irqs_disabled());
  while (work->flags & IRQ_WORK_BUSY)
    barrier();
}

}  // namespace zavik
