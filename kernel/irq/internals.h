// What the files of the interrupt core share among themselves: the
// descriptor lock, the state-bit helpers, the chip state changes and the
// spurious accounting hooks.
#pragma once

#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>
#include <zavik/random.h>

#if defined(ZAVIK_TARGET)
#include <zavik/irq_regs.h>

#include "../../drivers/char/random_internal.h"
#endif

namespace zavik {

// Lookup checks of __irq_get_desc_lock.
inline constexpr unsigned int _IRQ_DESC_CHECK = 1u << 0;
inline constexpr unsigned int _IRQ_DESC_PERCPU = 1u << 1;
inline constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = _IRQ_DESC_CHECK;
inline constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = _IRQ_DESC_CHECK | _IRQ_DESC_PERCPU;

// The descriptor with interrupts masked (and the chip's bus lock taken when
// bus is set), or NULL.
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);

// The same as a guard: desc() is NULL when the lookup failed.
class irq_desc_lock_guard {
 public:
  irq_desc_lock_guard(unsigned int irq, bool bus, unsigned int check)
      : desc_(__irq_get_desc_lock(irq, &flags_, bus, check)), bus_(bus) {}
  ~irq_desc_lock_guard() {
    if (desc_)
      __irq_put_desc_unlock(desc_, flags_, bus_);
  }
  irq_desc_lock_guard(const irq_desc_lock_guard &) = delete;
  irq_desc_lock_guard &operator=(const irq_desc_lock_guard &) = delete;
  irq_desc *desc() const { return desc_; }

 private:
  unsigned long flags_ = 0;
  irq_desc *desc_;
  bool bus_;
};

inline void chip_bus_lock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_lock)
    desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
inline void chip_bus_sync_unlock(irq_desc *desc) {
  if (desc->irq_data.chip->irq_bus_sync_unlock)
    desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

// State bits of the line.
inline u32 &irqd_state(irq_desc *desc) { return desc->irq_common_data.state_flags; }
inline bool irqd_has(irq_desc *desc, u32 bits) { return irqd_state(desc) & bits; }
inline void irqd_set(irq_desc *desc, u32 bits) { irqd_state(desc) |= bits; }
inline void irqd_clear(irq_desc *desc, u32 bits) { irqd_state(desc) &= ~bits; }
inline bool irq_settings_has(irq_desc *desc, u32 bits) { return desc->status & bits; }

// Counts one event: the line's count, the sum and (not per-CPU) the total.
inline void kstat_incr_irqs_this_cpu(irq_desc *desc) {
  (*desc->kstat_irqs)++;
  kstat.irqs_sum++;
  desc->tot_count++;
}

// Chip state changes keeping the state bits consistent (chip.cpp).
int irq_startup(irq_desc *desc, bool resend, bool force);
void irq_shutdown(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
void check_irq_resend(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
extern irq_action chained_action;

// Handlers and threads (handle.cpp, manage.cpp).
void __irq_wake_thread(irq_desc *desc, irq_action *action);
void __disable_irq(irq_desc *desc);
void __enable_irq(irq_desc *desc);
irq_action *__free_irq(unsigned int irq, void *dev_id);
void irq_finalize_oneshot(irq_desc *desc, irq_action *action);
irqreturn_t irq_thread_fn(irq_desc *desc, irq_action *action);
irqreturn_t irq_forced_thread_fn(irq_desc *desc, irq_action *action);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
int irq_thread(void *data);
void wake_threads_waitq(irq_desc *desc);

// Spurious detection and polling (spurious.cpp).
extern bool noirqdebug;
extern int irqfixup;
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
// Nearly every event is handled by its primary handler with no fixing up
// asked for, inside a window: then only the event count moves. The dispatch
// tests this inline and calls note_interrupt for the rest.
inline bool note_interrupt_counts_only(const irq_desc *desc, irqreturn_t action_ret) {
  return action_ret == IRQ_HANDLED && irqfixup < 2 && !(desc->istate & IRQS_POLL_INPROGRESS) &&
         !(desc->status & IRQ_IS_POLLED) && desc->irq_count < 100000 - 1;
}
bool irq_wait_for_poll(irq_desc *desc);

// ---- The handler walk and the per-CPU flow, inline in the flow handlers
// and in the processor-line dispatch ------------------------------------------

// The walk's rare cases, out of line so that the walk keeps its registers
// for the handlers (handle.cpp): the missing-thread warning (once per
// action), a handler that came back with interrupts enabled (warned once,
// masked again), and a shared line's chain.
void irq_warn_no_thread(unsigned int irq, irq_action *action);
__attribute__((cold)) void irq_handler_enabled_irqs(unsigned int irq, irq_action *action);
irqreturn_t irq_handle_event_chain(irq_desc *desc, irq_action *action, unsigned int *flags);

// One handler's run and the bookkeeping of its answer.
__always_inline irqreturn_t irq_handle_one_action(irq_desc *desc, unsigned int irq, irq_action *action,
                                                  unsigned int *flags) {
  irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
  if (unlikely(!irqs_disabled()))
    irq_handler_enabled_irqs(irq, action);
  switch (res) {
    case IRQ_WAKE_THREAD:
      // A primary handler asked for a thread it does not have: nothing to wake.
      if (unlikely(!action->thread_fn)) {
        irq_warn_no_thread(irq, action);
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

// A line with one handler (the usual case) runs it in place, without the
// chain's loop.
__always_inline irqreturn_t irq_handle_event_walk(irq_desc *desc, unsigned int irq, unsigned int *flags) {
  irq_action *action = desc->action;
  if (likely(action && !action->next))
    return irq_handle_one_action(desc, irq, action, flags);
  // The chain's flags in a word of their own, so that the caller's stay in a
  // register.
  unsigned int chain_flags = 0;
  irqreturn_t ret = irq_handle_event_chain(desc, action, &chain_flags);
  *flags |= chain_flags;
  return ret;
}

// The handlers, the entropy event and the spurious accounting; irq is the
// line's number. kInHardirq: the caller runs between irq_enter and irq_exit,
// so the event's register frame is the one the interrupt entry recorded.
template <bool kInHardirq = false>
__always_inline irqreturn_t irq_handle_event_percpu(irq_desc *desc, unsigned int irq) {
  unsigned int flags = 0;
  irqreturn_t retval = irq_handle_event_walk(desc, irq, &flags);
#if defined(ZAVIK_TARGET)
  if constexpr (kInHardirq)
    add_interrupt_randomness_regs(static_cast<int>(irq), static_cast<int>(flags), get_irq_regs_in_hardirq());
  else
    add_interrupt_randomness_inline(static_cast<int>(irq), static_cast<int>(flags));
#else
  add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(flags));
#endif
  if (!noirqdebug) {
    if (likely(note_interrupt_counts_only(desc, retval)))
      desc->irq_count++;
    else
      note_interrupt(desc, retval);
  }
  return retval;
}

// handle_irq_event's steps: the line in progress around its handlers.
__always_inline irqreturn_t irq_handle_event_inline(irq_desc *desc) {
  desc->istate &= ~IRQS_PENDING;
  irqd_set(desc, IRQD_IRQ_INPROGRESS);
  irqreturn_t ret = irq_handle_event_percpu(desc, desc->irq_data.irq);
  irqd_clear(desc, IRQD_IRQ_INPROGRESS);
  return ret;
}

// The per-CPU flow: count the event without the total, acknowledge, run the
// handlers, end. irq is the line's number; ack and eoi are the chip's
// operations as the caller knows them (handle_percpu_irq calls the chip's,
// when present).
template <bool kInHardirq = false, typename Ack, typename Eoi>
__always_inline void irq_percpu_flow(irq_desc *desc, unsigned int irq, Ack ack, Eoi eoi) {
  (*desc->kstat_irqs)++;
  kstat.irqs_sum++;
  ack(desc);
  irq_handle_event_percpu<kInHardirq>(desc, irq);
  eoi(desc);
}
void poll_spurious_irqs(unsigned long dummy);

// Debug output of a line (handle.cpp): rate limited to 5 per 5 seconds.
void print_irq_desc(unsigned int irq, irq_desc *desc);

// The /proc registration points: nothing here has a /proc/irq tree.
inline void register_irq_proc(unsigned int, irq_desc *) {}
inline void unregister_irq_proc(unsigned int, irq_desc *) {}
inline void register_handler_proc(unsigned int, irq_action *) {}
inline void unregister_handler_proc(unsigned int, irq_action *) {}

// Resets a descriptor to its boot defaults (irqdesc.cpp).
void desc_set_defaults(unsigned int irq, irq_desc *desc, module *owner);

}  // namespace zavik
