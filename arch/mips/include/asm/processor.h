// The processor part of every task (thread_struct): the registers saved at a
// context switch, the in-memory floating-point and DSP context, watch and
// fault state. These cores have no FPU; the floating-point record is only
// read and written by tracing, signal frames and program start.
#pragma once

#include <asm/watch.h>
#include <zavik/types.h>

namespace zavik {

struct mips_abi;

struct mips_fpu_struct {
  u64 fpr[32];  // floating-point registers
  u32 fcr31;    // control and status word (FCSR)
  u32 msacsr;   // vector-extension control word (unused here)
};

struct mips_dsp_state {
  u32 dspr[6];  // ac1 HI, ac1 LO, ac2 HI, ac2 LO, ac3 HI, ac3 LO
  u32 dspcontrol;
};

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

}  // namespace zavik
