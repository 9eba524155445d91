// Address-space numbers (ASIDs) and the address-space switch. asid_cache's
// low 8 bits are the last ASID handed out, the bits above its generation; an
// address space whose context is from an older generation gets a new one at
// its next switch-in. Call with interrupts masked.
#pragma once

#include <asm/cpu-info.h>
#include <zavik/mm_struct.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

inline constexpr u64 ASID_MASK = 0xff;

// Hands out the next ASID; the first of a generation flushes the TLB first.
void mmu_context_new(mm_struct *mm);
// Makes next the current address space (a new ASID when its own is stale).
void mmu_context_switch(mm_struct *prev, mm_struct *next);
// The same with a new ASID whatever the generation (exec).
void mmu_context_activate(mm_struct *next);
// A fresh ASID when loaded, else none (the next switch-in allocates).
void mmu_context_drop(mm_struct *mm);

// A new address space has no ASID yet.
inline int init_new_context(task_struct *, mm_struct *mm) {
  mm->context.asid = 0;
  return 0;
}

void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk);
inline void activate_mm(mm_struct *, mm_struct *next) { mmu_context_activate(next); }

}  // namespace zavik
