// What the files of the interrupt core share among themselves: the
// descriptor lock, the state-bit helpers, the chip state changes and the
// spurious accounting hooks.
#pragma once

#include <zavik/interrupt.h>
#include <zavik/irqdesc.h>
#include <zavik/irqflags.h>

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
