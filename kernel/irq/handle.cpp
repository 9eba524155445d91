// The walk of a line's handlers that every flow handler ends in, the flow
// handler of the processor's lines, the wake-up of handler threads, and the
// handler of lines nobody set up.
#include <asm/irq_cpu.h>
#include <zavik/bug.h>
#include <zavik/kallsyms.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/sched.h>

#include "internals.h"

namespace zavik {

namespace {

void print_symbol(const char *fmt, const void *addr) {
  char buf[KSYM_SYMBOL_LEN];
  sprint_symbol(buf, reinterpret_cast<unsigned long>(addr));
  printk(fmt, buf);
}

void warn_no_thread(unsigned int irq, irq_action *action) {
  if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
    return;
  printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
         action->name);
}

// A handler came back with interrupts enabled: warn once and mask them
// again. Out of line, so the walk keeps its registers for the handlers.
noinline __attribute__((cold)) void handler_enabled_irqs(unsigned int irq, irq_action *action) {
  WARN_ONCE_AT("kernel/irq/handle", 151, true, "irq %u handler %pF enabled interrupts\n", irq,
               reinterpret_cast<void *>(action->handler));
  local_irq_disable();
}

}  // namespace

void print_irq_desc(unsigned int irq, irq_desc *desc) {
  static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);
  if (!___ratelimit(&ratelimit, "print_irq_desc"))
    return;
  printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, static_cast<void *>(desc),
         desc->depth, desc->irq_count, desc->irqs_unhandled);
  printk("->handle_irq():  %p, ", reinterpret_cast<void *>(desc->handle_irq));
  print_symbol("%s\n", reinterpret_cast<const void *>(desc->handle_irq));
  printk("->irq_data.chip(): %p, ", static_cast<const void *>(desc->irq_data.chip));
  print_symbol("%s\n", desc->irq_data.chip);
  printk("->action(): %p\n", static_cast<void *>(desc->action));
  if (desc->action) {
    printk("->action->handler(): %p, ", reinterpret_cast<void *>(desc->action->handler));
    print_symbol("%s\n", reinterpret_cast<const void *>(desc->action->handler));
  }
  static constexpr struct {
    bool istate;
    u32 bit;
    const char *name;
  } bits[] = {
      {false, IRQ_LEVEL, "IRQ_LEVEL"},         {false, IRQ_PER_CPU, "IRQ_PER_CPU"},
      {false, IRQ_NOPROBE, "IRQ_NOPROBE"},     {false, IRQ_NOREQUEST, "IRQ_NOREQUEST"},
      {false, IRQ_NOTHREAD, "IRQ_NOTHREAD"},   {false, IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
      {true, IRQS_AUTODETECT, "IRQS_AUTODETECT"}, {true, IRQS_REPLAY, "IRQS_REPLAY"},
      {true, IRQS_WAITING, "IRQS_WAITING"},    {true, IRQS_PENDING, "IRQS_PENDING"},
  };
  for (const auto &b : bits)
    if ((b.istate ? desc->istate : desc->status) & b.bit)
      printk("%14s set\n", b.name);
}

void handle_bad_irq(irq_desc *desc) {
  unsigned int irq = irq_desc_get_irq(desc);
  print_irq_desc(irq, desc);
  kstat_incr_irqs_this_cpu(desc);
  ack_bad_irq(irq);
}

irqreturn_t no_action(int, void *) { return IRQ_NONE; }

void __irq_wake_thread(irq_desc *desc, irq_action *action) {
  // A thread on its way out must not be woken for a new event.
  if (action->thread->flags & PF_EXITING)
    return;
  // Already marked: the thread has not run yet and sees this event too.
  if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
    return;
  desc->threads_oneshot |= action->thread_mask;
  atomic_inc(&desc->threads_active);
  wake_up_process(action->thread);
}

namespace {

// One handler's run and the bookkeeping of its answer.
__always_inline irqreturn_t handle_one_action(irq_desc *desc, unsigned int irq, irq_action *action,
                                              unsigned int *flags) {
  irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
  if (unlikely(!irqs_disabled()))
    handler_enabled_irqs(irq, action);
  switch (res) {
    case IRQ_WAKE_THREAD:
      // A primary handler asked for a thread it does not have: nothing to wake.
      if (unlikely(!action->thread_fn)) {
        warn_no_thread(irq, action);
        break;
      }
      __irq_wake_thread(desc, action);
      [[fallthrough]];
    case IRQ_HANDLED:
      *flags |= static_cast<unsigned int>(action->flags);
      break;
    default:
      break;
  }
  return res;
}

// A shared line's chain of handlers, in order.
noinline irqreturn_t handle_event_chain(irq_desc *desc, irq_action *action, unsigned int *flags) {
  irqreturn_t retval = IRQ_NONE;
  const unsigned int irq = desc->irq_data.irq;
  for (; action; action = action->next)
    retval |= handle_one_action(desc, irq, action, flags);
  return retval;
}

// The walk, inlined into the dispatch path: a line with one handler (the
// usual case) runs it in place, without the loop's registers.
__always_inline irqreturn_t handle_event_walk(irq_desc *desc, unsigned int *flags) {
  irq_action *action = desc->action;
  if (likely(action && !action->next))
    return handle_one_action(desc, desc->irq_data.irq, action, flags);
  return handle_event_chain(desc, action, flags);
}

__always_inline irqreturn_t handle_event_percpu(irq_desc *desc) {
  unsigned int flags = 0;
  irqreturn_t retval = handle_event_walk(desc, &flags);
  add_interrupt_randomness(static_cast<int>(desc->irq_data.irq), static_cast<int>(flags));
  if (!noirqdebug) {
    if (likely(note_interrupt_counts_only(desc, retval)))
      desc->irq_count++;
    else
      note_interrupt(desc, retval);
  }
  return retval;
}

}  // namespace

irqreturn_t __handle_irq_event_percpu(irq_desc *desc, unsigned int *flags) { return handle_event_walk(desc, flags); }

irqreturn_t handle_irq_event_percpu(irq_desc *desc) { return handle_event_percpu(desc); }

// The flow handler of the processor's own lines: no masking around the
// handlers, only acknowledge and end. Here rather than with the other flow
// handlers, so that the walk is inline in it.
void handle_percpu_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  (*desc->kstat_irqs)++;
  kstat.irqs_sum++;
  if (chip->irq_ack)
    chip->irq_ack(&desc->irq_data);
  handle_event_percpu(desc);
  if (chip->irq_eoi)
    chip->irq_eoi(&desc->irq_data);
}

irqreturn_t handle_irq_event(irq_desc *desc) {
  desc->istate &= ~IRQS_PENDING;
  irqd_set(desc, IRQD_IRQ_INPROGRESS);
  irqreturn_t ret = handle_event_percpu(desc);
  irqd_clear(desc, IRQD_IRQ_INPROGRESS);
  return ret;
}

}  // namespace zavik
