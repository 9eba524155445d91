// Stack traces: the prologue analysis and one-frame unwinding the call
// traces use, and the dumps of any task's stack and of the TLB.
#pragma once

#include <asm/ptrace.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

// What a function's prologue says about its frame.
struct mips_frame_info {
  unsigned long func;       // start address
  unsigned long func_size;  // bytes known to belong to it
  int frame_size;           // bytes the prologue takes from sp
  int pc_offset;            // word index of the saved ra in the frame, -1 when none
};

// Analyses up to 128 instructions of code (the function at info->func):
// 0 with a saved return address, 1 for a leaf, -1 without a function.
int get_frame_info(mips_frame_info *info, const u32 *code);
// The caller's pc (0: stop), updating sp and ra.
unsigned long unwind_stack_by_address(unsigned long stack_page, unsigned long *sp, unsigned long pc,
                                      unsigned long *ra);
unsigned long unwind_stack(task_struct *task, unsigned long *sp, unsigned long pc, unsigned long *ra);
// Where a sleeping task waits, outside the scheduler's functions (0: none).
unsigned long get_wchan(task_struct *task);
// Stack words and call trace of task (the current one when NULL), from sp when given.
void show_stack(task_struct *task, unsigned long *sp);
void dump_tlb_regs();
void dump_tlb_all();

// Call traces in raw form only ("raw_show_trace").
extern bool raw_show_trace;
int set_raw_show_trace(char *s);

inline void *task_stack_page(const task_struct *t);

}  // namespace zavik

#include <zavik/sched.h>

namespace zavik {
inline void *task_stack_page(const task_struct *t) { return t->stack; }
}  // namespace zavik
