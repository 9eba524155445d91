// The processor's steps of a task switch around the register switch in
// switch.S, inline in the scheduler's switch. The FPU-ownership repairs and
// the FCSR check are out of line in process.cpp: these cores have no FPU, so
// the first never runs and the second only for a task whose saved FCSR
// tracing or a signal frame has set.
#pragma once

#include <asm/cpu-features.h>
#include <asm/dsp.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/watch.h>
#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/sched.h>

namespace zavik {

ZAVIK_ASM_LINKAGE unsigned long __stack_chk_guard;

// The register switch (switch.S): returns, on next's stack, prev's record.
ZAVIK_ASM_LINKAGE thread_struct *__resume(thread_struct *prev, thread_struct *next, thread_info *next_ti);
// Gives up the FPU for the task (process.cpp).
void lose_fpu(task_struct *p);
// Raises the floating-point signal for exceptions pending and enabled in the
// task's saved FCSR, or an unimplemented operation, and clears them
// (process.cpp).
void __sanitize_fcr31(task_struct *p);

// The FPU enabled, in the task's user frame or marked used: lose_fpu has work.
__always_inline bool fpu_owned(task_struct *p) {
  const pt_regs *regs =
      reinterpret_cast<const pt_regs *>(static_cast<const unsigned char *>(p->stack) + PT_FRAME_OFFSET);
  return (read_c0_status() & ST0_CU1) || (regs->cp0_status & ST0_CU1) || test_tsk_thread_flag(p, TIF_USEDFPU);
}

__always_inline task_struct *switch_to(task_struct *prev, task_struct *next) {
  if (unlikely(fpu_owned(prev)))
    lose_fpu(prev);
  if (unlikely(next->flags & PF_USED_MATH))
    __sanitize_fcr31(next);
  // The DSP accumulators and control are per thread: prev's go to its record,
  // next's come back.
  if (cpu_has_dsp()) {
    save_dsp_regs(prev->thread.dsp);
    restore_dsp_regs(next->thread.dsp);
  }
  if (test_tsk_thread_flag(next, TIF_LOAD_WATCH))
    mips_install_watch_registers_state(&next->thread.watch);
  // The stack guard becomes next's: every frame below us on prev's stack was
  // entered with prev's, which the switch back to prev brings back.
  __stack_chk_guard = next->stack_canary;
  thread_struct *last = __resume(&prev->thread, &next->thread, task_thread_info(next));
  return container_of(last, task_struct, thread);
}

}  // namespace zavik
