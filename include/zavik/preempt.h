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
inline constexpr u32 NMI_MASK = 0x00100000;

// The current task's nesting word, and changes of it. Interrupt entry and
// softirq processing nest and unnest through these.
u32 preempt_count();
void preempt_count_add(u32 val);
void preempt_count_sub(u32 val);
// Puts the word back where a callee left it unbalanced.
void preempt_count_set(u32 pc);

// In a hard interrupt, a softirq, or a section with bottom halves disabled.
inline u32 softirq_count() { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_interrupt() { return preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK); }
inline bool in_irq() { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq() { return preempt_count() & SOFTIRQ_MASK; }
// Running a softirq handler (not merely with bottom halves disabled).
inline bool in_serving_softirq() { return preempt_count() & SOFTIRQ_OFFSET; }

}  // namespace zavik
