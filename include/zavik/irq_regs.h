// The register frame of the interrupt being handled: the interrupt entry
// sets it around the dispatch, and the tick reads it to learn whether user
// or kernel mode was interrupted.
#pragma once

#include <asm/ptrace.h>

#if defined(ZAVIK_TARGET)
#include <asm/thread_info.h>
#include <zavik/compiler.h>
#include <zavik/preempt.h>
#endif

namespace zavik {

// NULL outside an interrupt.
#if defined(ZAVIK_TARGET)
// Every interrupt asks (the entropy sample, the tick): inline on the board.
// A frame set by a dispatcher wins; else the one the interrupt entry
// recorded in the thread record, inside a hard interrupt.
extern pt_regs *irq_regs_current;
__always_inline pt_regs *get_irq_regs() {
  if (irq_regs_current)
    return irq_regs_current;
  const thread_info *ti = current_thread_info();
  return (ti->preempt_count & HARDIRQ_MASK) ? ti->regs : nullptr;
}
// get_irq_regs between irq_enter and irq_exit, where its nesting test holds.
__always_inline pt_regs *get_irq_regs_in_hardirq() {
  if (irq_regs_current)
    return irq_regs_current;
  return current_thread_info()->regs;
}
#else
pt_regs *get_irq_regs();
#endif
// Installs regs and returns the frame it replaces (nested interrupts restore it).
pt_regs *set_irq_regs(pt_regs *regs);

}  // namespace zavik
