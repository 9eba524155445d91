// The nesting word of the running task (preempt_count): preemption bits 0-7,
// softirq bits 8-15 (disabling bottom halves adds 0x200), hard-interrupt
// nesting bits 16-19, and the context tests built on it.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u32 PREEMPT_MASK = 0x000000ff;
inline constexpr u32 SOFTIRQ_MASK = 0x0000ff00;
inline constexpr u32 HARDIRQ_MASK = 0x000f0000;
inline constexpr u32 SOFTIRQ_OFFSET = 0x100;
inline constexpr u32 SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;
inline constexpr u32 HARDIRQ_OFFSET = 0x10000;

// The current task's nesting word.
u32 preempt_count();

// In a hard interrupt, a softirq, or a section with bottom halves disabled.
inline bool in_interrupt() { return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK); }
inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }

}  // namespace zavik
