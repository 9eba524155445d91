// The register frame of the interrupt being handled: the interrupt entry
// sets it around the dispatch, and the tick reads it to learn whether user
// or kernel mode was interrupted.
#pragma once

#include <asm/ptrace.h>

namespace zavik {

// NULL outside an interrupt.
pt_regs *get_irq_regs();
// Installs regs and returns the frame it replaces (nested interrupts restore it).
pt_regs *set_irq_regs(pt_regs *regs);

}  // namespace zavik
