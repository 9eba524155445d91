// Process tracing: the requests of the tracing call, the tracing word and
// its options, the access check that /proc and remote memory access share.
#pragma once

#include <zavik/compiler.h>
#include <zavik/sched/signal.h>
#include <zavik/sched/task.h>
#include <zavik/security.h>
#include <zavik/types.h>

namespace zavik {

struct task_struct;

// Requests (o32 numbers).
inline constexpr long PTRACE_TRACEME = 0;
inline constexpr long PTRACE_PEEKTEXT = 1;
inline constexpr long PTRACE_PEEKDATA = 2;
inline constexpr long PTRACE_PEEKUSR = 3;
inline constexpr long PTRACE_POKETEXT = 4;
inline constexpr long PTRACE_POKEDATA = 5;
inline constexpr long PTRACE_POKEUSR = 6;
inline constexpr long PTRACE_CONT = 7;
inline constexpr long PTRACE_KILL = 8;
inline constexpr long PTRACE_SINGLESTEP = 9;
inline constexpr long PTRACE_GETREGS = 12;
inline constexpr long PTRACE_SETREGS = 13;
inline constexpr long PTRACE_GETFPREGS = 14;
inline constexpr long PTRACE_SETFPREGS = 15;
inline constexpr long PTRACE_ATTACH = 16;
inline constexpr long PTRACE_DETACH = 17;
inline constexpr long PTRACE_OLDSETOPTIONS = 21;
inline constexpr long PTRACE_SYSCALL = 24;
inline constexpr long PTRACE_GET_THREAD_AREA = 25;
inline constexpr long PTRACE_GET_WATCH_REGS = 0xd0;
inline constexpr long PTRACE_SET_WATCH_REGS = 0xd1;
inline constexpr long PTRACE_SETOPTIONS = 0x4200;
inline constexpr long PTRACE_GETEVENTMSG = 0x4201;
inline constexpr long PTRACE_GETSIGINFO = 0x4202;
inline constexpr long PTRACE_SETSIGINFO = 0x4203;
inline constexpr long PTRACE_GETREGSET = 0x4204;
inline constexpr long PTRACE_SETREGSET = 0x4205;
inline constexpr long PTRACE_SEIZE = 0x4206;
inline constexpr long PTRACE_INTERRUPT = 0x4207;
inline constexpr long PTRACE_LISTEN = 0x4208;
inline constexpr long PTRACE_PEEKSIGINFO = 0x4209;
inline constexpr long PTRACE_GETSIGMASK = 0x420a;
inline constexpr long PTRACE_SETSIGMASK = 0x420b;
inline constexpr long PTRACE_SECCOMP_GET_FILTER = 0x420c;

// Options; the tracing word holds them shifted left by PTRACE_OPT_SHIFT.
inline constexpr unsigned long PTRACE_O_TRACESYSGOOD = 0x00000001;
inline constexpr unsigned long PTRACE_O_EXITKILL = 0x00100000;
inline constexpr unsigned long PTRACE_O_SUSPEND_SECCOMP = 0x00200000;
inline constexpr unsigned long PTRACE_O_MASK = 0x003000ff;
inline constexpr unsigned long PTRACE_SETOPTIONS_MASK = 0x001000ff;
inline constexpr unsigned PT_EXITKILL = 0x00800000;

inline constexpr unsigned PTRACE_PEEKSIGINFO_SHARED = 1;

// Access modes of ptrace_may_access: exactly one of the two credential
// bits must be given.
inline constexpr unsigned PTRACE_MODE_READ = 0x01;
inline constexpr unsigned PTRACE_MODE_ATTACH = 0x02;
inline constexpr unsigned PTRACE_MODE_REALCREDS = 0x10;
inline constexpr unsigned PTRACE_MODE_READ_FSCREDS = PTRACE_MODE_READ | PTRACE_MODE_FSCREDS;
inline constexpr unsigned PTRACE_MODE_READ_REALCREDS = PTRACE_MODE_READ | PTRACE_MODE_REALCREDS;
inline constexpr unsigned PTRACE_MODE_ATTACH_FSCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS;
inline constexpr unsigned PTRACE_MODE_ATTACH_REALCREDS = PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS;

// 0 when the caller may trace (or read) task, else -EPERM.
int __ptrace_may_access(task_struct *task, unsigned int mode);
bool ptrace_may_access(task_struct *task, unsigned int mode);

// Reads or writes a tracee's memory; the bytes moved (0 when not allowed).
int ptrace_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int generic_ptrace_peekdata(task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(task_struct *tsk, unsigned long addr, unsigned long data);
int ptrace_readdata(task_struct *tsk, unsigned long src, char __user *dst, int len);
int ptrace_writedata(task_struct *tsk, char __user *src, unsigned long dst, int len);

// The generic requests; the processor's arch_ptrace passes on the others.
long ptrace_request(task_struct *child, long request, unsigned long addr, unsigned long data);
long arch_ptrace(task_struct *child, long request, unsigned long addr, unsigned long data);
// Tracing of child ends: the processor's per-tracee state is dropped.
void ptrace_disable(task_struct *child);

ZAVIK_ASM_LINKAGE long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);

// The system call target is in: its number (-1 when none), up to maxargs
// (at most 6) arguments, the user stack pointer and program counter. 0, or
// -EAGAIN for another task that is running, -EINVAL for more than 6 arguments.
int task_current_syscall(task_struct *target, long *callno, unsigned long args[6], unsigned maxargs,
                         unsigned long *sp, unsigned long *pc);

}  // namespace zavik
