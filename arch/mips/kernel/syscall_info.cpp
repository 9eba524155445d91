// The system call a task is in, as its saved registers and thread record
// show it: its number, its arguments in o32 order, the user stack pointer
// and program counter.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/ptrace.h>
#include <zavik/sched.h>
#include <zavik/uaccess.h>

namespace zavik {

namespace {

constexpr long NR_syscall = 4000;  // the indirect call: its arguments shift by one

// Arguments 0-3 come from a0-a3, 4 and 5 from the user stack at sp+16 and
// sp+20 (0 when they cannot be read). Another task's stack is read in its
// own address space.
unsigned long syscall_arg(task_struct *target, const pt_regs *regs, unsigned n) {
  if (n < 4)
    return regs->regs[4 + n];
  u32 word = 0;
  unsigned long addr = regs->regs[29] + 16 + (n - 4) * 4;
  if (target == current) {
    if (copy_from_user(&word, reinterpret_cast<const void __user *>(addr), 4))
      return 0;
  } else if (access_process_vm(target, addr, &word, 4, 0) != 4) {
    return 0;
  }
  return word;
}

void collect_syscall(task_struct *target, long *callno, unsigned long *args, unsigned maxargs, unsigned long *sp,
                     unsigned long *pc) {
  if (!target->stack) {
    *callno = -1;
    *sp = *pc = 0;
    return;
  }
  pt_regs *regs = task_pt_regs(target);
  *sp = regs->regs[29];
  *pc = regs->cp0_epc;
  *callno = task_thread_info(target)->syscall;
  if (*callno == -1)
    return;
  unsigned shift = *callno == NR_syscall ? 1 : 0;
  for (unsigned i = 0; i < maxargs; i++)
    args[i] = syscall_arg(target, regs, i + shift);
}

}  // namespace

int task_current_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned maxargs,
                         unsigned long *sp, unsigned long *pc) {
  if (maxargs > 6)
    return -EINVAL;
  if (target != current && target->state == TASK_RUNNING)
    return -EAGAIN;
  collect_syscall(target, callno, args, maxargs, sp, pc);
  return 0;
}

}  // namespace zavik
