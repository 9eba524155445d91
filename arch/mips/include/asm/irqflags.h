// Interrupt masking on MIPS32r2: di/ei change Status.IE in one instruction, so
// no interrupt can slip in between reading and writing Status. ehb clears the
// execution hazard before the next instruction relies on the new state.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

inline constexpr unsigned long ARCH_IRQ_ENABLED = 0x1;  // Status.IE

__always_inline unsigned long arch_local_save_flags() {
  unsigned long flags;
  __asm__ __volatile__("mfc0 %0, $12" : "=r"(flags));
  return flags;
}

__always_inline unsigned long arch_local_irq_save() {
  unsigned long flags;
  __asm__ __volatile__("di %0\n\tehb" : "=r"(flags) : : "memory");
  return flags;
}

__always_inline void arch_local_irq_disable() { __asm__ __volatile__("di\n\tehb" : : : "memory"); }

__always_inline void arch_local_irq_enable() { __asm__ __volatile__("ei\n\tehb" : : : "memory"); }

__always_inline void arch_local_irq_restore(unsigned long flags) {
  if (flags & ARCH_IRQ_ENABLED)
    arch_local_irq_enable();
  else
    arch_local_irq_disable();
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ARCH_IRQ_ENABLED); }

__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

}  // namespace zavik
