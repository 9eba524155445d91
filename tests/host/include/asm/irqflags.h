// Host half of interrupt masking: a simulated interrupt-enable bit, so tests
// can check that code masks interrupts around its critical sections and puts
// the previous state back.
#pragma once

namespace zavik {

namespace host {
// Bit 0 set: interrupts enabled. Starts enabled.
extern unsigned long irq_status;
}  // namespace host

inline constexpr unsigned long ARCH_IRQ_ENABLED = 0x1;

inline unsigned long arch_local_save_flags() { return host::irq_status; }

inline unsigned long arch_local_irq_save() {
  unsigned long flags = host::irq_status;
  host::irq_status &= ~ARCH_IRQ_ENABLED;
  return flags;
}

inline void arch_local_irq_disable() { host::irq_status &= ~ARCH_IRQ_ENABLED; }
inline void arch_local_irq_enable() { host::irq_status |= ARCH_IRQ_ENABLED; }

inline void arch_local_irq_restore(unsigned long flags) {
  host::irq_status = (host::irq_status & ~ARCH_IRQ_ENABLED) | (flags & ARCH_IRQ_ENABLED);
}

inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ARCH_IRQ_ENABLED); }
inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(host::irq_status); }

}  // namespace zavik
