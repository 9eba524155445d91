// Masking of interrupts on the one processor: the save/restore pair and the
// RAII guard that C++ code uses so the restore cannot be forgotten. The
// processor half (asm/irqflags.h) reads and changes the interrupt-enable bit.
#pragma once

#include <asm/irqflags.h>
#include <zavik/compiler.h>

namespace zavik {

#define local_irq_save(flags) ((flags) = ::zavik::arch_local_irq_save())
#define local_irq_restore(flags) ::zavik::arch_local_irq_restore(flags)
#define local_irq_disable() ::zavik::arch_local_irq_disable()
#define local_irq_enable() ::zavik::arch_local_irq_enable()
#define irqs_disabled() ::zavik::arch_irqs_disabled()
#define irqs_disabled_flags(flags) ::zavik::arch_irqs_disabled_flags(flags)

// Masks interrupts for the lifetime of the guard and then restores the state
// that was current when it was made. Guards' constructors are [[nodiscard]]:
// a guard made as a throwaway temporary would end its section at once.
//
// A function that must give the mask up for a stretch that sleeps takes the
// caller's guard by reference and calls unlock() before and relock() after
// it; a guard left unlocked restores nothing when it ends.
class irq_save_guard {
 public:
  [[nodiscard]] irq_save_guard() : flags_(arch_local_irq_save()) {}
  ~irq_save_guard() {
    if (held_)
      arch_local_irq_restore(flags_);
  }
  irq_save_guard(const irq_save_guard &) = delete;
  irq_save_guard &operator=(const irq_save_guard &) = delete;

  // Restores the state saved when the mask was taken.
  void unlock() {
    held_ = false;
    arch_local_irq_restore(flags_);
  }
  // Masks interrupts again after unlock().
  void relock() {
    flags_ = arch_local_irq_save();
    held_ = true;
  }

 private:
  unsigned long flags_;
  bool held_ = true;
};

}  // namespace zavik
