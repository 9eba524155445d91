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

void irq_warn_no_thread(unsigned int irq, irq_action *action) {
  if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
    return;
  printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
         action->name);
}

noinline void irq_handler_enabled_irqs(unsigned int irq, irq_action *action) {
  WARN_ONCE_AT("kernel/irq/handle", 151, true, "irq %u handler %pF enabled interrupts\n", irq,
               reinterpret_cast<void *>(action->handler));
  local_irq_disable();
}

noinline irqreturn_t irq_handle_event_chain(irq_desc *desc, irq_action *action, unsigned int *flags) {
  irqreturn_t retval = IRQ_NONE;
  const unsigned int irq = desc->irq_data.irq;
  for (; action; action = action->next)
    retval |= irq_handle_one_action(desc, irq, action, flags);
  return retval;
}

irqreturn_t __handle_irq_event_percpu(irq_desc *desc, unsigned int *flags) {
  return irq_handle_event_walk(desc, desc->irq_data.irq, flags);
}

irqreturn_t handle_irq_event_percpu(irq_desc *desc) { return irq_handle_event_percpu(desc, desc->irq_data.irq); }

// The flow handler of the processor's own lines: no masking around the
// handlers, only acknowledge and end. The processor-line dispatch runs the
// same steps inline for its own chip.
void handle_percpu_irq(irq_desc *desc) {
  const irq_chip *chip = desc->irq_data.chip;
  irq_percpu_flow(
      desc, desc->irq_data.irq,
      [chip](irq_desc *d) {
        if (chip->irq_ack)
          chip->irq_ack(&d->irq_data);
      },
      [chip](irq_desc *d) {
        if (chip->irq_eoi)
          chip->irq_eoi(&d->irq_data);
      });
}

irqreturn_t handle_irq_event(irq_desc *desc) { return irq_handle_event_inline(desc); }

}  // namespace zavik
