// User-mode stand-in for interrupt masking in programs that run kernel code
// under the emulator's user-mode harness, where coprocessor 0 is not
// accessible: a software interrupt-enable bit, updated with one load and one
// store as di/ei update Status in one instruction each.
#pragma once

#include <zavik/compiler.h>

namespace zavik {

inline constexpr unsigned long ARCH_IRQ_ENABLED = 0x1;

extern "C" volatile unsigned long user_irq_status;

__always_inline unsigned long arch_local_save_flags() { return user_irq_status; }

__always_inline unsigned long arch_local_irq_save() {
  unsigned long flags = user_irq_status;
  user_irq_status = 0;
  return flags;
}

__always_inline void arch_local_irq_disable() { user_irq_status = 0; }
__always_inline void arch_local_irq_enable() { user_irq_status = ARCH_IRQ_ENABLED; }
__always_inline void arch_local_irq_restore(unsigned long flags) { user_irq_status = flags & ARCH_IRQ_ENABLED; }
__always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ARCH_IRQ_ENABLED); }
__always_inline bool arch_irqs_disabled() { return arch_irqs_disabled_flags(user_irq_status); }

}  // namespace zavik
