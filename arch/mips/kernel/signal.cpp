// o32 signal frames: building the classic and the real-time frame on the
// user stack, the restart of interrupted system calls, delivery on the way
// back to user mode, and the two return calls that undo a frame.
#include <asm/cpu-features.h>
#include <asm/dsp.h>
#include <asm/ptrace.h>
#include <asm/signal.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <asm/mipsregs.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/mm_struct.h>
#include <zavik/restart_block.h>
#include <zavik/sched/signal.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>

#include <zavik/sched/task.h>
#include "../../../kernel/signal_internal.h"

namespace zavik {

namespace {

constexpr u32 USED_FP = 1u << 0;
constexpr u32 USED_FR1 = 1u << 1;
constexpr u32 USED_HYBRID_FPRS = 1u << 2;
constexpr u32 USED_EXTCONTEXT = 1u << 3;
constexpr u32 END_MAGIC = 0x78454e44;
constexpr u32 MSA_EXTCONTEXT_MAGIC = 0x784d5341;

constexpr u32 NR_restart_syscall = 4253;

}  // namespace

const mips_abi mips_abi_o32 = {
    .setup_frame = setup_frame,
    .setup_rt_frame = setup_rt_frame,
    .restart = NR_restart_syscall,
    .off_sc_fpregs = __builtin_offsetof(sigcontext, sc_fpregs),
    .off_sc_fpc_csr = __builtin_offsetof(sigcontext, sc_fpc_csr),
    .off_sc_used_math = __builtin_offsetof(sigcontext, sc_used_math),
    .vdso = &mips_vdso_image,
};

namespace {

// The register state as a sigcontext, in kernel memory. Only what a frame
// carries is filled: the floating-point part when the thread used it.
void fill_sigcontext(const pt_regs *regs, sigcontext *sc) {
  sc->sc_pc = regs->cp0_epc;
  sc->sc_regs[0] = 0;
#pragma clang loop unroll(full)
  for (int i = 1; i < 32; i++)
    sc->sc_regs[i] = regs->regs[i];
  sc->sc_mdhi = regs->hi;
  sc->sc_mdlo = regs->lo;
  sc->sc_pad = 0;
  if (cpu_has_dsp()) {
    // The running thread's accumulators and every DSPControl field.
    mips_dsp_state dsp;
    save_dsp_regs(dsp);
    sc->sc_hi1 = dsp.dspr[0];
    sc->sc_lo1 = dsp.dspr[1];
    sc->sc_hi2 = dsp.dspr[2];
    sc->sc_lo2 = dsp.dspr[3];
    sc->sc_hi3 = dsp.dspr[4];
    sc->sc_lo3 = dsp.dspr[5];
    sc->sc_dsp = dsp.dspcontrol;
  } else {
    sc->sc_dsp = sc->sc_hi1 = sc->sc_lo1 = sc->sc_hi2 = sc->sc_lo2 = sc->sc_hi3 = sc->sc_lo3 = 0;
  }
  sc->sc_used_math = 0;
  if (!(current->flags & PF_USED_MATH))
    return;
  u32 used = USED_FP;
  if (!test_thread_flag(TIF_32BIT_FPREGS))
    used |= USED_FR1;
  if (test_thread_flag(TIF_HYBRID_FPREGS))
    used |= USED_HYBRID_FPRS;
  memset(sc->sc_fpregs, 0, sizeof(sc->sc_fpregs));
  int step = test_thread_flag(TIF_32BIT_FPREGS) ? 2 : 1;
  for (int i = 0; i < 32; i += step)
    sc->sc_fpregs[i] = current->thread.fpu.fpr[i];
  sc->sc_acx = sc->sc_fpc_eir = 0;
  sc->sc_fpc_csr = current->thread.fpu.fcr31;
  sc->sc_used_math = used;
}

// The byte ranges of a sigcontext that move between kernel and user memory:
// the program counter and general registers, the floating-point part, and
// the tail from the usage word on. The first two words are never touched.
constexpr unsigned long SC_REGS = __builtin_offsetof(sigcontext, sc_pc);
constexpr unsigned long SC_FP = __builtin_offsetof(sigcontext, sc_fpregs);
constexpr unsigned long SC_TAIL = __builtin_offsetof(sigcontext, sc_used_math);

template <typename T>
T *byte_offset(T *p, unsigned long off) {
  return reinterpret_cast<T *>(reinterpret_cast<unsigned long>(p) + off);
}

// Both frames put the mask to restore right behind the sigcontext, so the
// sigcontext's tail and the mask move as one range.
struct sigcontext_mask {
  sigcontext sc;
  sigset_t mask;
};
static_assert(__builtin_offsetof(sigcontext_mask, mask) == sizeof(sigcontext), "mask behind the sigcontext");
static_assert(__builtin_offsetof(sigframe, sf_mask) == __builtin_offsetof(sigframe, sf_sc) + sizeof(sigcontext),
              "classic frame: mask behind the sigcontext");
static_assert(__builtin_offsetof(ucontext, uc_sigmask) ==
                  __builtin_offsetof(ucontext, uc_mcontext) + sizeof(sigcontext),
              "real-time frame: mask behind the sigcontext");
constexpr unsigned long SC_END = sizeof(sigcontext_mask);

// Stores a filled sigcontext and the mask into a frame that passed
// access_ok: 0 or -EFAULT.
int copy_sigcontext_to_user(sigcontext __user *usc, const sigcontext_mask *scm) {
  const sigcontext *sc = &scm->sc;
  unsigned long left = raw_copy_to_user(byte_offset(usc, SC_REGS), byte_offset(sc, SC_REGS), SC_FP - SC_REGS);
  if (sc->sc_used_math & USED_FP)
    left |= raw_copy_to_user(byte_offset(usc, SC_FP), byte_offset(sc, SC_FP), SC_TAIL - SC_FP);
  left |= raw_copy_to_user(byte_offset(usc, SC_TAIL), byte_offset(sc, SC_TAIL), SC_END - SC_TAIL);
  return left ? -EFAULT : 0;
}

// The sigcontext's tail and the mask from a frame that passed access_ok.
int copy_tail_from_user(sigcontext_mask *scm, const sigcontext __user *usc) {
  return raw_copy_from_user(byte_offset(&scm->sc, SC_TAIL), byte_offset(usc, SC_TAIL), SC_END - SC_TAIL) ? -EFAULT
                                                                                                        : 0;
}

// The rest a restore needs: the registers, and the floating-point part
// only when the frame says it holds it.
int copy_regs_from_user(sigcontext *sc, const sigcontext __user *usc) {
  unsigned long left = raw_copy_from_user(byte_offset(sc, SC_REGS), byte_offset(usc, SC_REGS), SC_FP - SC_REGS);
  if (!left && (sc->sc_used_math & USED_FP))
    left = raw_copy_from_user(byte_offset(sc, SC_FP), byte_offset(usc, SC_FP), SC_TAIL - SC_FP);
  return left ? -EFAULT : 0;
}

// Turns pending enabled floating-point exceptions in a frame's FCSR into
// SIGFPE, clearing them in the frame.
int fpcsr_pending(u32 __user *fcsr) {
  u32 csr;
  if (get_user_bytes(&csr, fcsr, sizeof(csr)))
    return -EFAULT;
  u32 pending = fcr31_pending(csr);
  if (!pending)
    return 0;
  csr &= ~pending;
  return put_user_bytes(fcsr, &csr, sizeof(csr)) ?: SIGFPE;
}

void lose_fpu_state() {
  pt_regs *regs = current_user_frame();
  if (regs->cp0_status & ST0_CU1) {
    WARN_AT("./arch/mips/include/asm/fpu", 0, true, "Orphaned FPU left enabled\n");
    regs->cp0_status &= ~ST0_CU1;
  }
  if (test_thread_flag(TIF_USEDFPU))
    clear_thread_flag(TIF_USEDFPU);
}

// The floating-point part of a restore: 0, -EFAULT, -EINVAL or a signal to force.
int restore_fp_context(sigcontext __user *usc, const sigcontext *sc) {
  u32 used = sc->sc_used_math;
  if (used & USED_FP)
    current->flags |= PF_USED_MATH;
  else
    current->flags &= ~PF_USED_MATH;
  int sig = 0;
  if (!(used & USED_FP)) {
    lose_fpu_state();
  } else {
    sig = fpcsr_pending(&usc->sc_fpc_csr);
    if (sig < 0)
      return sig;
    u32 csr;
    if (get_user_bytes(&csr, &usc->sc_fpc_csr, sizeof(csr)))
      return -EFAULT;
    int step = test_thread_flag(TIF_32BIT_FPREGS) ? 2 : 1;
    for (int i = 0; i < 32; i += step)
      current->thread.fpu.fpr[i] = sc->sc_fpregs[i];
    current->thread.fpu.fcr31 = csr;
  }
  if (used & USED_EXTCONTEXT) {
    // The chain starts behind the mask that follows the sigcontext.
    u32 __user *ext = reinterpret_cast<u32 __user *>(reinterpret_cast<unsigned long>(usc + 1) + sizeof(sigset_t));
    u32 magic;
    if (get_user_bytes(&magic, ext, sizeof(magic)))
      return -EFAULT;
    if (magic == MSA_EXTCONTEXT_MAGIC)
      return SIGSYS;
    if (magic != END_MAGIC)
      return -EINVAL;
  }
  return sig;
}

// Restores from the frame's sigcontext, whose tail sc already holds.
int restore_sigcontext(pt_regs *regs, sigcontext __user *usc, sigcontext &sc) {
  current_restart_block()->fn = do_no_restart_syscall;
  if (copy_regs_from_user(&sc, usc))
    return -EFAULT;
  regs->cp0_epc = static_cast<unsigned long>(sc.sc_pc);
  regs->hi = static_cast<unsigned long>(sc.sc_mdhi);
  regs->lo = static_cast<unsigned long>(sc.sc_mdlo);
  if (cpu_has_dsp()) {
    // Straight into the live registers (every field of DSPControl): the
    // switch keeps whatever is live when the thread is switched out.
    mips_dsp_state dsp;
    dsp.dspr[0] = static_cast<u32>(sc.sc_hi1);
    dsp.dspr[1] = static_cast<u32>(sc.sc_lo1);
    dsp.dspr[2] = static_cast<u32>(sc.sc_hi2);
    dsp.dspr[3] = static_cast<u32>(sc.sc_lo2);
    dsp.dspr[4] = static_cast<u32>(sc.sc_hi3);
    dsp.dspr[5] = static_cast<u32>(sc.sc_lo3);
    dsp.dspcontrol = sc.sc_dsp;
    restore_dsp_regs(dsp);
  }
#pragma clang loop unroll(full)
  for (int i = 1; i < 32; i++)
    regs->regs[i] = static_cast<unsigned long>(sc.sc_regs[i]);
  return restore_fp_context(usc, &sc);
}

// Leaves through the full return path with the frame as it stands: every
// register comes back as the signal frame held it.
__noreturn void leave_with_frame(pt_regs *regs) {
  __asm__ __volatile__("move $29, %0\n\tj syscall_exit\n\t nop" : : "r"(regs) : "memory");
  __builtin_unreachable();
}

template <typename Frame>
Frame __user *frame_at_sp(pt_regs *regs) {
  auto *frame = reinterpret_cast<Frame __user *>(regs->regs[29]);
  return access_ok(frame, sizeof(*frame)) ? frame : nullptr;
}

void restart_syscall_insn(pt_regs *regs) {
  regs->regs[7] = regs->regs[26];
  regs->regs[2] = regs->regs[0];
  regs->cp0_epc -= 4;
}

}  // namespace

unsigned long get_sigframe(ksignal *ksig, pt_regs *regs, size_t frame_size) {
  unsigned long sp = regs->regs[29] - 32;
  task_struct *t = current;
  if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && t->sas_ss_size && !on_sig_stack(t, sp))
    sp = t->sas_ss_sp + t->sas_ss_size;
  return (sp - frame_size) & ~7ul;
}

int setup_frame(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set) {
  auto *frame = reinterpret_cast<sigframe __user *>(get_sigframe(ksig, regs, sizeof(sigframe)));
  if (!access_ok(frame, sizeof(*frame)))
    return -EFAULT;
  sigcontext_mask scm;
  fill_sigcontext(regs, &scm.sc);
  scm.mask = *set;
  if (copy_sigcontext_to_user(&frame->sf_sc, &scm))
    return -EFAULT;
  unsigned long handler = ksig->ka.sa.sa_handler;
  regs->regs[4] = static_cast<unsigned long>(ksig->sig);
  regs->regs[5] = 0;
  regs->regs[6] = reinterpret_cast<unsigned long>(&frame->sf_sc);
  regs->regs[29] = reinterpret_cast<unsigned long>(frame);
  regs->regs[31] = sig_return;
  regs->regs[25] = regs->cp0_epc = handler;
  return 0;
}

int setup_rt_frame(unsigned long sig_return, ksignal *ksig, pt_regs *regs, sigset_t *set) {
  auto *frame = reinterpret_cast<rt_sigframe __user *>(get_sigframe(ksig, regs, sizeof(rt_sigframe)));
  if (!access_ok(frame, sizeof(*frame)))
    return -EFAULT;
  int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
  const u32 flags_link[2] = {0, 0};
  err |= raw_copy_to_user(&frame->rs_uc.uc_flags, flags_link, sizeof(flags_link)) ? -EFAULT : 0;
  err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[29]);
  sigcontext_mask scm;
  fill_sigcontext(regs, &scm.sc);
  scm.mask = *set;
  err |= copy_sigcontext_to_user(&frame->rs_uc.uc_mcontext, &scm);
  if (err)
    return -EFAULT;
  unsigned long handler = ksig->ka.sa.sa_handler;
  regs->regs[4] = static_cast<unsigned long>(ksig->sig);
  regs->regs[5] = reinterpret_cast<unsigned long>(&frame->rs_info);
  regs->regs[6] = reinterpret_cast<unsigned long>(&frame->rs_uc);
  regs->regs[29] = reinterpret_cast<unsigned long>(frame);
  regs->regs[31] = sig_return;
  regs->regs[25] = regs->cp0_epc = handler;
  return 0;
}

const mips_abi *current_abi() {
  const mips_abi *abi = current->thread.abi;
  return abi ? abi : &mips_abi_o32;
}

void do_signal(pt_regs *regs) {
  ksignal ksig;
  if (get_signal(&ksig)) {
    sigset_t *oldset = test_thread_flag(TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
    if (regs->regs[0]) {
      switch (regs->regs[2]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
          regs->regs[2] = EINTR;
          break;
        case ERESTARTSYS:
          if (!(ksig.ka.sa.sa_flags & SA_RESTART)) {
            regs->regs[2] = EINTR;
            break;
          }
          [[fallthrough]];
        case ERESTARTNOINTR:
          restart_syscall_insn(regs);
          break;
        default:
          break;
      }
      regs->regs[0] = 0;
    }
    // The handler returns into the vdso's trampolines. Every program gets
    // a vdso at exec; a space without one (base 0) makes the return fault.
    const mips_abi *abi = current_abi();
    const unsigned long vdso = current->mm ? current->mm->context.vdso : 0;
    bool rt = ksig.ka.sa.sa_flags & SA_SIGINFO;
    int ret = rt ? abi->setup_rt_frame(vdso + abi->vdso->off_rt_sigreturn, &ksig, regs, oldset)
                 : abi->setup_frame(vdso + abi->vdso->off_sigreturn, &ksig, regs, oldset);
    signal_setup_done(ret, &ksig, 0);
    return;
  }
  if (regs->regs[0]) {
    switch (regs->regs[2]) {
      case ERESTARTNOHAND:
      case ERESTARTSYS:
      case ERESTARTNOINTR:
        restart_syscall_insn(regs);
        break;
      case ERESTART_RESTARTBLOCK:
        restart_syscall_insn(regs);
        regs->regs[2] = current_abi()->restart;
        break;
      default:
        break;
    }
    regs->regs[0] = 0;
  }
  if (test_thread_flag(TIF_RESTORE_SIGMASK)) {
    clear_thread_flag(TIF_RESTORE_SIGMASK);
    __set_current_blocked(&current->saved_sigmask);
  }
}

long sys_sigreturn() {
  pt_regs *regs = current_user_frame();
  sigframe __user *frame = frame_at_sp<sigframe>(regs);
  sigcontext_mask scm;
  if (frame && !copy_tail_from_user(&scm, &frame->sf_sc)) {
    set_current_blocked(&scm.mask);
    int sig = restore_sigcontext(regs, &frame->sf_sc, scm.sc);
    if (sig >= 0) {
      if (sig)
        force_sig(sig, current);
      leave_with_frame(regs);
    }
  }
  force_sig(SIGSEGV, current);
  return 0;
}

long sys_rt_sigreturn() {
  pt_regs *regs = current_user_frame();
  rt_sigframe __user *frame = frame_at_sp<rt_sigframe>(regs);
  sigcontext_mask scm;
  if (frame && !copy_tail_from_user(&scm, &frame->rs_uc.uc_mcontext)) {
    set_current_blocked(&scm.mask);
    int sig = restore_sigcontext(regs, &frame->rs_uc.uc_mcontext, scm.sc);
    if (sig >= 0) {
      if (sig)
        force_sig(sig, current);
      if (!restore_altstack(&frame->rs_uc.uc_stack))
        leave_with_frame(regs);
    }
  }
  force_sig(SIGSEGV, current);
  return 0;
}

// The old action record: flags, handler and a four-word mask of which only
// the first word counts.
long sys_sigaction(int sig, const sigaction_t __user *act, sigaction_t __user *oact) {
  k_sigaction new_ka, old_ka;
  if (act) {
    if (get_user_bytes(&new_ka.sa, act, sizeof(new_ka.sa)))
      return -EFAULT;
    new_ka.sa.sa_mask.sig[1] = new_ka.sa.sa_mask.sig[2] = new_ka.sa.sa_mask.sig[3] = 0;
  }
  int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
  if (!ret && oact) {
    old_ka.sa.sa_mask.sig[1] = old_ka.sa.sa_mask.sig[2] = old_ka.sa.sa_mask.sig[3] = 0;
    if (put_user_bytes(oact, &old_ka.sa, sizeof(old_ka.sa)))
      return -EFAULT;
  }
  return ret;
}

long sys_sigsuspend(const sigset_t __user *mask) { return sys_rt_sigsuspend(mask, sizeof(sigset_t)); }

}  // namespace zavik
