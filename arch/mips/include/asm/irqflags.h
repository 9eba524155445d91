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

// ei when the saved state had IE set, else di; then ehb. The branch-likely
// runs its delay slot (ei) only when taken: four instructions either way,
// with no empty slot.
__always_inline void arch_local_irq_restore(unsigned long flags) {
  unsigned long ie;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n\t"
      "andi %0, %1, 1\n\t"
      "bnezl %0, 1f\n\t"
      " ei\n\t"
      "di\n"
      "1:\tehb\n\t"
      ".set pop"
      : "=&r"(ie)
      : "r"(flags)
      : "memory");
}

__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ARCH_IRQ_ENABLED); }

__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(arch_local_save_flags()); }

}  // namespace zavik
