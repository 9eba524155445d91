// The processor side of a thread's life: the running task (gp), the set-up
// of a new thread's kernel stack, and the steps of a task switch around the
// register switch in switch.S. These cores have no FPU: the floating-point
// context is a record in memory and no hardware register is loaded from it.
#include <asm/cpu-features.h>
#include <asm/dsp.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/watch.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/list.h>
#include <zavik/preempt.h>
#include <zavik/sched.h>
#include <zavik/string.h>

namespace zavik {

// Where new threads start (entry.S).
ZAVIK_ASM_LINKAGE void ret_from_kernel_thread();
ZAVIK_ASM_LINKAGE void ret_from_fork();

static_assert(__builtin_offsetof(thread_struct, reg16) == 0 && __builtin_offsetof(thread_struct, reg29) == 32 &&
                  __builtin_offsetof(thread_struct, reg30) == 36 &&
                  __builtin_offsetof(thread_struct, reg31) == 40 &&
                  __builtin_offsetof(thread_struct, cp0_status) == 44,
              "switch.S saves and loads these offsets");

// The user register frame of a task, at the top of its kernel stack.
pt_regs *task_pt_regs(task_struct *p) {
  return reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned char *>(p->stack) + PT_FRAME_OFFSET);
}

u32 preempt_count() { return static_cast<u32>(current_thread_info()->preempt_count); }
void preempt_count_add(u32 val) { current_thread_info()->preempt_count += val; }
void preempt_count_sub(u32 val) { current_thread_info()->preempt_count -= val; }
void preempt_count_set(u32 pc) { current_thread_info()->preempt_count = pc; }

// The child starts with the parent's DSP state: the live registers go to the
// parent's record first, which the copy then carries.
int arch_dup_task_struct(task_struct *dst, task_struct *src) {
  if (cpu_has_dsp())
    save_dsp_regs(current->thread.dsp);
  memcpy(dst, src, sizeof(*dst));
  return 0;
}

void exit_thread(task_struct *) {}

int copy_thread_tls(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, task_struct *p,
                    unsigned long tls) {
  thread_info *ti = task_thread_info(p);
  pt_regs *childregs = task_pt_regs(p);

  p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
  if (p->flags & PF_KTHREAD) {
    memset(childregs, 0, sizeof(*childregs));
    ti->addr_limit = 0;
    p->thread.reg16 = usp;  // the thread function
    p->thread.reg17 = kthread_arg;
    p->thread.reg29 = reinterpret_cast<unsigned long>(childregs);
    p->thread.reg31 = reinterpret_cast<unsigned long>(ret_from_kernel_thread);
    childregs->cp0_status = p->thread.cp0_status | ST0_EXL;
    return 0;
  }

  // A user thread returns from the system call with a result of 0.
  *childregs = *task_pt_regs(current);
  childregs->regs[7] = 0;
  childregs->regs[2] = 0;
  if (usp)
    childregs->regs[29] = usp;
  ti->addr_limit = USER_ADDR_LIMIT;
  p->thread.reg29 = reinterpret_cast<unsigned long>(childregs);
  p->thread.reg31 = reinterpret_cast<unsigned long>(ret_from_fork);
  childregs->cp0_status &= ~(ST0_CU1 | ST0_CU2);
  clear_tsk_thread_flag(p, TIF_USEDFPU);
  clear_tsk_thread_flag(p, TIF_USEDMSA);
  clear_tsk_thread_flag(p, TIF_MSA_CTX_LIVE);
  p->thread.bd_emu_frame = BD_EMUFRAME_NONE;
  if (clone_flags & CLONE_SETTLS)
    ti->tp_value = tls;
  return 0;
}

// Gives up the FPU for the task: there is none, so nobody may own it.
void lose_fpu(task_struct *p) {
  unsigned long status = read_c0_status();
  if (unlikely(status & ST0_CU1)) {
    WARN(1, "Orphaned FPU left enabled");
    write_c0_status(status & ~ST0_CU1);
  }
  pt_regs *regs = task_pt_regs(p);
  if (unlikely(regs->cp0_status & ST0_CU1))
    regs->cp0_status &= ~ST0_CU1;
  if (unlikely(test_tsk_thread_flag(p, TIF_USEDFPU)))
    clear_tsk_thread_flag(p, TIF_USEDFPU);
}

// The user frame of the current thread for a new program: user mode, no
// coprocessors, no floating-point context yet.
void start_thread(pt_regs *regs, unsigned long pc, unsigned long sp) {
  task_struct *p = current;
  regs->cp0_status = (regs->cp0_status & ~(ST0_CU0 | ST0_CU1 | ST0_FR | ST0_KSU)) | KSU_USER;
  lose_fpu(p);
  clear_tsk_thread_flag(p, TIF_MSA_CTX_LIVE);
  p->flags &= ~PF_USED_MATH;
  p->thread.bd_emu_frame = BD_EMUFRAME_NONE;
  if (cpu_has_dsp())
    clear_dsp_regs();  // a new program starts with clear accumulators
  regs->cp0_epc = pc;
  regs->regs[29] = sp;
}

int mips_get_process_fp_mode(task_struct *task) {
  int mode = 0;
  if (!test_tsk_thread_flag(task, TIF_32BIT_FPREGS))
    mode |= 1;  // FR
  if (test_tsk_thread_flag(task, TIF_HYBRID_FPREGS))
    mode |= 2;  // FRE
  return mode;
}

// The mode never changes: there is no FPU to switch.
int mips_set_process_fp_mode(task_struct *task, unsigned int value) {
  return static_cast<int>(value) == mips_get_process_fp_mode(task) ? 0 : -EOPNOTSUPP;
}

// Exceptions pending in the saved FCSR whose enable bits are set, and an
// unimplemented operation, give the task its signal once, at its saved EPC;
// they are cleared so that it cannot loop on them.
void __sanitize_fcr31(task_struct *p) {
  u32 fcr31 = p->thread.fpu.fcr31;
  u32 pending = fcr31_pending(fcr31);
  if (likely(!pending))
    return;
  p->thread.fpu.fcr31 = fcr31 & ~pending;
  force_fcr31_sig(pending, reinterpret_cast<void __user *>(task_pt_regs(p)->cp0_epc), p);
}

// First use of a thread's floating-point context: every register a NaN.
bool init_fp_ctx(task_struct *target) {
  if (target->flags & PF_USED_MATH)
    return false;
  memset(target->thread.fpu.fpr, 0xff, sizeof(target->thread.fpu.fpr));
  target->flags |= PF_USED_MATH;
  return true;
}

}  // namespace zavik
