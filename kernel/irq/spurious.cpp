// Spurious interrupt detection: a line whose events nearly all go unclaimed
// (more than 99,900 of 100,000) is reported and disabled, then polled every
// 100 ms so its shared handlers still run. "irqfixup" and "irqpoll" also try
// every other line's handlers when an event is unclaimed (a misrouted
// interrupt).
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/kallsyms.h>
#include <zavik/printk.h>
#include <zavik/smp.h>
#include <zavik/timer.h>

#include "internals.h"

namespace zavik {

namespace {

constexpr int POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;
constexpr int SPURIOUS_DEFERRED = static_cast<int>(0x80000000u);

void poll_spurious_irqs_cb(unsigned long data) { poll_spurious_irqs(data); }

timer_list poll_spurious_irq_timer = {{TIMER_ENTRY_STATIC, nullptr}, 0, poll_spurious_irqs_cb, 0, 0};
atomic_t irq_poll_active;
int irq_poll_cpu;
int bad_return_budget = 100;

// Runs a line's handlers outside its flow handler (the poller and the
// misrouted search). True when they handled an event.
bool try_one_irq(irq_desc *desc, bool force) {
  if (irq_settings_has(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
    return false;
  if (irqd_has(desc, IRQD_IRQ_DISABLED) && !force)
    return false;
  // All actions of a line agree on sharing; a timer is never polled.
  irq_action *action = desc->action;
  if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER))
    return false;
  if (irqd_has(desc, IRQD_IRQ_INPROGRESS)) {
    desc->istate |= IRQS_PENDING;
    return false;
  }
  bool ret = false;
  desc->istate |= IRQS_POLL_INPROGRESS;
  do {
    if (handle_irq_event(desc) == IRQ_HANDLED)
      ret = true;
  } while ((desc->istate & IRQS_PENDING) && desc->action);
  desc->istate &= ~IRQS_POLL_INPROGRESS;
  return ret;
}

bool misrouted_irq(unsigned int irq) {
  bool ok = false;
  if (atomic_inc_return(&irq_poll_active) != 1)
    goto out;
  irq_poll_cpu = static_cast<int>(smp_processor_id());
  for (unsigned int i = 1; i < nr_irqs; i++) {
    if (i == irq)
      continue;
    if (try_one_irq(irq_to_desc(i), false))
      ok = true;
  }
out:
  atomic_dec(&irq_poll_active);
  return ok;
}

void __report_bad_irq(irq_desc *desc, irqreturn_t action_ret) {
  unsigned int irq = irq_desc_get_irq(desc);
  if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD))
    printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, action_ret);
  else
    printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
  dump_stack();
  printk(KERN_ERR "handlers:\n");
  irq_save_guard irqs;
  for (irq_action *action = desc->action; action; action = action->next) {
    printk(KERN_ERR "[<%p>] %pf", reinterpret_cast<void *>(action->handler),
           reinterpret_cast<void *>(action->handler));
    if (action->thread_fn)
      printk(KERN_CONT " threaded [<%p>] %pf", reinterpret_cast<void *>(action->thread_fn),
             reinterpret_cast<void *>(action->thread_fn));
    printk(KERN_CONT "\n");
  }
}

void report_bad_irq(irq_desc *desc, irqreturn_t action_ret) {
  if (bad_return_budget > 0) {
    bad_return_budget--;
    __report_bad_irq(desc, action_ret);
  }
}

bool try_misrouted_irq(unsigned int irq, irq_desc *desc, irqreturn_t action_ret) {
  if (!irqfixup)
    return false;
  if (action_ret == IRQ_NONE)
    return true;
  // "irqpoll": line 0 and lines marked for polling search on every event.
  if (irqfixup < 2)
    return false;
  if (!irq)
    return true;
  irq_action *action = desc->action;
  return action && (action->flags & IRQF_IRQPOLL);
}

}  // namespace

// One processor: the poll that runs the line is the code this event
// interrupted, so the line must not run now.
bool irq_wait_for_poll(irq_desc *desc) {
  WARN_ONCE_AT("kernel/irq/spurious", 43, static_cast<unsigned int>(irq_poll_cpu) == smp_processor_id(),
               "irq poll in progress on cpu %d for irq %d\n", static_cast<int>(smp_processor_id()),
               irq_desc_get_irq(desc));
  return false;
}

void poll_spurious_irqs(unsigned long) {
  if (atomic_inc_return(&irq_poll_active) != 1)
    goto out;
  irq_poll_cpu = static_cast<int>(smp_processor_id());
  for (unsigned int i = 1; i < nr_irqs; i++) {
    irq_desc *desc = irq_to_desc(i);
    if (!(desc->istate & IRQS_SPURIOUS_DISABLED))
      continue;
    irq_save_guard irqs;
    try_one_irq(desc, true);
  }
out:
  atomic_dec(&irq_poll_active);
  mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

namespace {

noinline void note_interrupt_slow(irq_desc *desc, irqreturn_t action_ret);

}  // namespace

// The usual event moves only the event count, without a frame of our own.
void note_interrupt(irq_desc *desc, irqreturn_t action_ret) {
  if (likely(note_interrupt_counts_only(desc, action_ret))) {
    desc->irq_count++;
    return;
  }
  note_interrupt_slow(desc, action_ret);
}

namespace {

noinline void note_interrupt_slow(irq_desc *desc, irqreturn_t action_ret) {
  if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_has(desc, IRQ_IS_POLLED))
    return;
  if (action_ret & ~(IRQ_HANDLED | IRQ_WAKE_THREAD)) {
    report_bad_irq(desc, action_ret);
    return;
  }

  if (action_ret & IRQ_WAKE_THREAD) {
    if (action_ret == IRQ_WAKE_THREAD) {
      // Only a thread was woken: its verdict on this event arrives later,
      // so the previous event is judged now.
      if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
        desc->threads_handled_last |= SPURIOUS_DEFERRED;
        return;
      }
      int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
      if (handled != desc->threads_handled_last) {
        action_ret = IRQ_HANDLED;
        desc->threads_handled_last = handled;
      } else {
        action_ret = IRQ_NONE;
      }
    } else {
      desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
    }
  }

  unsigned int irq = irq_desc_get_irq(desc);
  if (unlikely(action_ret == IRQ_NONE)) {
    // Unhandled events more than 100 ms apart never add up.
    if (time_after(jiffies, desc->last_unhandled + HZ / 10))
      desc->irqs_unhandled = 1;
    else
      desc->irqs_unhandled++;
    desc->last_unhandled = jiffies;
  }

  if (unlikely(try_misrouted_irq(irq, desc, action_ret))) {
    bool handled_elsewhere = misrouted_irq(irq);
    if (handled_elsewhere && action_ret == IRQ_NONE)
      desc->irqs_unhandled -= 1;
  }

  if (likely(++desc->irq_count < 100000))
    return;

  desc->irq_count = 0;
  if (unlikely(desc->irqs_unhandled > 99900)) {
    __report_bad_irq(desc, action_ret);
    printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
    desc->istate |= IRQS_SPURIOUS_DISABLED;
    desc->depth++;
    irq_disable(desc);
    mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
  }
  desc->irqs_unhandled = 0;
}

}  // namespace

}  // namespace zavik
