// System-call handlers and the C halves of the entry and return paths that
// assembly calls. A handler takes up to eight word arguments and returns a
// result or a negative error number; handle_sys converts it for user space.
#pragma once

#include <asm/ptrace.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;
struct thread_struct;

ZAVIK_ASM_LINKAGE long sys_ni_syscall();
ZAVIK_ASM_LINKAGE long sys_set_thread_area(unsigned long addr);
ZAVIK_ASM_LINKAGE long sys_cachectl(unsigned long addr, unsigned long nbytes, unsigned long op);
ZAVIK_ASM_LINKAGE long sys_sysmips(long cmd, unsigned long arg1, unsigned long arg2);
ZAVIK_ASM_LINKAGE long sysm_pipe();
// Byte offset (a multiple of 4096) or page offset.
ZAVIK_ASM_LINKAGE long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                                     unsigned long fd, long offset);
ZAVIK_ASM_LINKAGE long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot,
                                      unsigned long flags, unsigned long fd, unsigned long pgoff);

// The services behind them (file system, memory management).
int do_pipe_flags(int *fd, int flags);
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);

// The trace path: returns the number, or a negative value to skip the call.
ZAVIK_ASM_LINKAGE long syscall_trace_enter(pt_regs *regs, long syscall);
ZAVIK_ASM_LINKAGE void syscall_trace_leave(pt_regs *regs);
// Return-to-user work other than rescheduling: signals, notify-resume.
ZAVIK_ASM_LINKAGE void do_notify_resume(pt_regs *regs, void *unused, u32 thread_info_flags);
// The scheduler calls of the return paths and of a new thread's first run.
// A new thread gets from the register switch the saved state (thread_struct)
// of the task it was switched in from, not that task's record.
ZAVIK_ASM_LINKAGE void entry_schedule();
ZAVIK_ASM_LINKAGE void entry_schedule_tail(thread_struct *prev);

// Signal delivery on the way back to user mode.
void do_signal(pt_regs *regs);

}  // namespace zavik
