// The processor's own system calls and the C halves of the system-call entry
// and return paths: tracing hooks, the notify-resume work and the calls into
// the scheduler.
#include <asm/cacheflush.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/sched.h>

namespace zavik {

namespace {

constexpr unsigned long MIPS_FIXADE = 7;
constexpr unsigned long MIPS_ATOMIC_SET = 2001;
constexpr unsigned long FLUSH_CACHE = 3;

// Task ptrace flags: traced, and system-call stops marked with 0x80.
constexpr unsigned int PT_PTRACED = 1u << 0;
constexpr unsigned int PT_TRACESYSGOOD = 1u << 3;
constexpr int SIGTRAP = 5;

pt_regs *current_user_frame() {
  return reinterpret_cast<pt_regs *>(reinterpret_cast<unsigned long>(current_thread_info()) + PT_FRAME_OFFSET);
}

// Exchanges the user word at addr with value; -EFAULT when the access faults.
long atomic_set_user(unsigned long addr, unsigned long value, unsigned long *old) {
  long err = 0;
  unsigned long prev, tmp;
  __asm__ __volatile__(
      ".set push\n\t.set noreorder\n"
      "1:\tll %[prev], 0(%[addr])\n"
      "\tmove %[tmp], %[value]\n"
      "2:\tsc %[tmp], 0(%[addr])\n"
      "\tbeqz %[tmp], 1b\n"
      "\t nop\n"
      "3:\n"
      "\t.section .fixup, \"ax\"\n"
      "4:\tli %[err], %[efault]\n"
      "\tj 3b\n"
      "\t nop\n"
      "\t.previous\n"
      "\t.section __ex_table, \"a\"\n"
      "\t.word 1b, 4b\n"
      "\t.word 2b, 4b\n"
      "\t.previous\n"
      "\t.set pop"
      : [prev] "=&r"(prev), [tmp] "=&r"(tmp), [err] "+r"(err)
      : [addr] "r"(addr), [value] "r"(value), [efault] "i"(-EFAULT)
      : "memory");
  *old = prev;
  return err;
}

// Leaves through the full return path with the frame as it stands.
__noreturn void leave_through_syscall_exit(pt_regs *regs) {
  __asm__ __volatile__("move $29, %0\n\tj syscall_exit\n\t nop" : : "r"(regs) : "memory");
  __builtin_unreachable();
}

}  // namespace

long sys_ni_syscall() { return -ENOSYS; }

long sys_set_thread_area(unsigned long addr) {
  current_thread_info()->tp_value = addr;
  return 0;
}

long sys_cachectl(unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

// pipe(): the read end comes back in v0, the write end in v1.
long sysm_pipe() {
  int fd[2];
  int error = do_pipe_flags(fd, 0);
  if (error)
    return error;
  current_user_frame()->regs[3] = static_cast<unsigned long>(fd[1]);
  return fd[0];
}

long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset) {
  if (offset & 0xfff)
    return -EINVAL;
  return sys_mmap_pgoff(addr, len, prot, flags, fd, static_cast<unsigned long>(offset >> 12));
}

long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  return sys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long sys_sysmips(long cmd, unsigned long arg1, unsigned long arg2) {
  switch (cmd) {
    case MIPS_ATOMIC_SET: {
      thread_info *ti = current_thread_info();
      unsigned long end = arg1 + 4;
      if ((arg1 & 3) || ((arg1 | end) & ti->addr_limit) || (ti->addr_limit && end < arg1))
        return -EINVAL;
      unsigned long old;
      long err = atomic_set_user(arg1, arg2, &old);
      if (err)
        return err;
      // The old value goes back unconverted, even inside the error range.
      pt_regs *regs = current_user_frame();
      regs->regs[2] = old;
      regs->regs[7] = 0;
      leave_through_syscall_exit(regs);
    }
    case MIPS_FIXADE:
      if (arg1 & ~3ul)
        return -EINVAL;
      if (arg1 & 1)
        set_thread_flag(TIF_FIXADE);
      else
        clear_thread_flag(TIF_FIXADE);
      if (arg1 & 2)
        set_thread_flag(TIF_LOGADE);
      else
        clear_thread_flag(TIF_LOGADE);
      return 0;
    case FLUSH_CACHE:
      __flush_cache_all();
      return 0;
    default:
      return -EINVAL;
  }
}

namespace {

// Stops for the tracer of a traced task, then delivers the signal the tracer
// left in the exit code.
void tracer_stop() {
  task_struct *t = current;
  if (!(t->ptrace & PT_PTRACED))
    return;
  ptrace_notify(SIGTRAP | ((t->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
  if (t->exit_code) {
    send_sig(t->exit_code, t, 1);
    t->exit_code = 0;
  }
}

}  // namespace

long syscall_trace_enter(pt_regs *regs, long syscall) {
  current_thread_info()->syscall = syscall;
  if (test_thread_flag(TIF_SYSCALL_TRACE)) {
    tracer_stop();
    // A kill during the stop: the call is skipped.
    if (signal_pending(current) && sigismember(&current->pending.signal, SIGKILL))
      return -1;
  }
  if (syscall < 0) {
    regs->regs[2] = ENOSYS;
    regs->regs[7] = 1;
  }
  return syscall;
}

void syscall_trace_leave(pt_regs *) {
  if (test_thread_flag(TIF_SYSCALL_TRACE))
    tracer_stop();
}

void do_notify_resume(pt_regs *regs, void *, u32 thread_info_flags) {
  local_irq_enable();
  if (thread_info_flags & (1u << TIF_SIGPENDING))
    do_signal(regs);
  if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
    clear_thread_flag(TIF_NOTIFY_RESUME);
    task_work_run();
  }
}

void entry_schedule() { schedule(); }
void entry_schedule_tail(thread_struct *prev) { schedule_tail(container_of(prev, task_struct, thread)); }

}  // namespace zavik
