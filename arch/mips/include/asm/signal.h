// The o32 signal frames as user space sees them (big-endian; the 64-bit
// register slots hold the 32-bit value zero-extended), and the system-call
// ABI record that names a thread's frame builders.
#pragma once

#include <zavik/sched/signal.h>
#include <zavik/siginfo.h>
#include <zavik/signal.h>
#include <zavik/types.h>

namespace zavik {

struct sigcontext {
  u32 sc_regmask;  // neither written nor read
  u32 sc_status;   // neither written nor read
  u64 sc_pc;
  u64 sc_regs[32];
  u64 sc_fpregs[32];
  u32 sc_acx;
  u32 sc_fpc_csr;
  u32 sc_fpc_eir;
  u32 sc_used_math;  // USED_* bits
  u32 sc_dsp;
  u32 sc_pad;
  u64 sc_mdhi;
  u64 sc_mdlo;
  u32 sc_hi1, sc_lo1, sc_hi2, sc_lo2, sc_hi3, sc_lo3;
};

struct ucontext {
  u32 uc_flags;
  u32 uc_link;
  stack_t uc_stack;
  u32 uc_pad;
  sigcontext uc_mcontext;
  sigset_t uc_sigmask;
};

struct sigframe {
  u32 sf_ass[4];  // the handler's argument save area
  u32 sf_pad[2];
  sigcontext sf_sc;
  sigset_t sf_mask;
};

struct rt_sigframe {
  u32 rs_ass[4];
  u32 rs_pad[2];
  siginfo rs_info;
  ucontext rs_uc;
};

#if defined(ZAVIK_TARGET)
static_assert(sizeof(sigcontext) == 592 && alignof(sigcontext) == 8, "user sigcontext layout");
static_assert(__builtin_offsetof(sigcontext, sc_fpregs) == 272 && __builtin_offsetof(sigcontext, sc_fpc_csr) == 532 &&
                  __builtin_offsetof(sigcontext, sc_used_math) == 540 &&
                  __builtin_offsetof(sigcontext, sc_mdhi) == 552 && __builtin_offsetof(sigcontext, sc_hi1) == 568,
              "user sigcontext field offsets");
static_assert(sizeof(sigframe) == 632 && __builtin_offsetof(sigframe, sf_sc) == 24 &&
                  __builtin_offsetof(sigframe, sf_mask) == 616,
              "classic frame layout");
static_assert(sizeof(rt_sigframe) == 784 && __builtin_offsetof(rt_sigframe, rs_info) == 24 &&
                  __builtin_offsetof(rt_sigframe, rs_uc) == 152 &&
                  __builtin_offsetof(rt_sigframe, rs_uc.uc_stack) == 160 &&
                  __builtin_offsetof(rt_sigframe, rs_uc.uc_mcontext) == 176 &&
                  __builtin_offsetof(rt_sigframe, rs_uc.uc_sigmask) == 768,
              "real-time frame layout");
#endif

struct vdso_image;

// A thread's system-call ABI: its frame builders and restart call.
struct mips_abi {
  int (*setup_frame)(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set);
  int (*setup_rt_frame)(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set);
  u32 restart;
  u32 off_sc_fpregs;
  u32 off_sc_fpc_csr;
  u32 off_sc_used_math;
  const vdso_image *vdso;
};

// The o32 ABI, the only one; the ABI of the running thread.
extern const mips_abi mips_abi_o32;
const mips_abi *current_abi();
// Where the frame of size bytes for ksig goes.
unsigned long get_sigframe(ksignal *ksig, pt_regs *regs, size_t frame_size);

}  // namespace zavik
