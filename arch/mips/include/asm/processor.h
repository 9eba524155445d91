// The processor part of every task (thread_struct): the registers saved at a
// context switch, the in-memory floating-point and DSP context, watch and
// fault state. These cores have no FPU; the floating-point record is only
// read and written by tracing, signal frames and program start.
#pragma once

#include <asm/watch.h>
#include <zavik/types.h>

namespace zavik {

struct mips_abi;
struct pt_regs;
struct task_struct;

struct mips_fpu_struct {
  u64 fpr[32];  // floating-point registers
  u32 fcr31;    // control and status word (FCSR)
  u32 msacsr;   // vector-extension control word (unused here)
};

struct mips_dsp_state {
  u32 dspr[6];  // ac1 HI, ac1 LO, ac2 HI, ac2 LO, ac3 HI, ac3 LO
  u32 dspcontrol;
};

// The FCSR's exceptions that are due: each cause bit (12-16) whose enable
// bit (7-11) is set, and the unimplemented-operation cause (bit 17), which
// cannot be disabled.
inline constexpr u32 fcr31_pending(u32 fcr31) {
  constexpr u32 cause_ieee = 0x1f000, cause_unimplemented = 0x20000;
  return fcr31 & (((fcr31 << 5) & cause_ieee) | cause_unimplemented);
}

inline constexpr u32 BD_EMUFRAME_NONE = 0x80000000;

struct thread_struct {
  // Saved by resume at a switch-out (offsets fixed for switch.S).
  unsigned long reg16, reg17, reg18, reg19, reg20, reg21, reg22, reg23;  // s0-s7
  unsigned long reg29;  // kernel stack pointer
  unsigned long reg30;  // frame pointer
  unsigned long reg31;  // where the thread resumes when switched in
  unsigned long cp0_status;
  mips_fpu_struct fpu;
  unsigned long bd_emu_frame;  // BD_EMUFRAME_NONE: no branch-delay emulation frame
  unsigned long bd_emu_branch_pc, bd_emu_cont_pc;
  mips_dsp_state dsp;
  mips3264_watch_reg_state watch;
  unsigned long cp0_badvaddr;  // last user fault address
  unsigned long cp0_baduaddr;  // last kernel fault on a user address
  unsigned long error_code;    // 1 write fault, 0 read fault
  unsigned long trap_nr;       // exception code of the last trap
  const mips_abi *abi;
};

// Thread hooks of process creation, exit and program start.
int arch_dup_task_struct(task_struct *dst, task_struct *src);
// Builds the child's kernel context and register frame: a kernel thread
// (PF_KTHREAD) starts in usp(kthread_arg); a user thread returns 0 from
// the system call, on usp when it is non-zero.
int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                    unsigned long tls);
void exit_thread(task_struct *tsk);
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp);

// The floating-point register mode (FR bit 0, FRE bit 1); it never changes.
int mips_get_process_fp_mode(task_struct *task);
int mips_set_process_fp_mode(task_struct *task, unsigned int value);
// First use of the floating-point context: true when it was initialised now.
bool init_fp_ctx(task_struct *target);

}  // namespace zavik
