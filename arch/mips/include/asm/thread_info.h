/*
 * Kernel stacks: 8 KiB per task, the thread information record at the bottom,
 * the user register frame 32 bytes below the top. The exception entries find
 * the record by clearing the low 13 bits of the kernel stack pointer, so the
 * offsets and flag bits below are shared with assembly.
 */
#pragma once

/* Stack size and the mask that finds its base. */
#define _THREAD_SIZE 8192
#define _THREAD_MASK 0x1fff

/* thread_info field offsets (assembly reads them). */
#define TI_TASK 0
#define TI_FLAGS 4
#define TI_TP_VALUE 8
#define TI_CPU 12
#define TI_PRE_COUNT 16
#define TI_ADDR_LIMIT 20
#define TI_REGS 24
#define TI_SYSCALL 28
#define TI_SIZE 32

/* Work-flag bits of thread_info.flags. */
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_SYSCALL_AUDIT 3
#define TIF_SECCOMP 4
#define TIF_NOTIFY_RESUME 5
#define TIF_UPROBE 6
#define TIF_RESTORE_SIGMASK 9
#define TIF_USEDFPU 16
#define TIF_MEMDIE 18  /* an OOM victim: may use the memory reserves */
#define TIF_SYSCALL_TRACEPOINT 19
#define TIF_FIXADE 20
#define TIF_LOGADE 21
#define TIF_LOAD_WATCH 25
#define TIF_32BIT_FPREGS 27
#define TIF_HYBRID_FPREGS 28
#define TIF_USEDMSA 29
#define TIF_MSA_CTX_LIVE 30
#define TIF_SYSCALL_TRACE 31

/* The masks the return paths test. */
#define _TIF_WORK_MASK 0x66            /* return-to-user work: bits 1, 2, 5, 6 */
#define _TIF_WORK_SYSCALL_EXIT 0x8408006e  /* system-call exit work */
#define _TIF_WORK_SYSCALL_ENTRY 0x84080018 /* system-call entry work (trace path) */
#define _TIF_SYSCALL_EXIT_TRACE 0x84080008 /* exit trace work */

/* Address limits: a user thread may reach addresses below 0x80000000. */
#define USER_ADDR_LIMIT 0x80000000

#ifndef __ASSEMBLER__

#include <zavik/bitops.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr u32 THREAD_SIZE = _THREAD_SIZE;

struct task_struct;
struct pt_regs;

// The low end of every kernel stack.
struct thread_info {
  task_struct *task;       // the owning task
  unsigned long flags;     // work flags (TIF_*), changed by ll/sc loops
  unsigned long tp_value;  // user thread pointer (set_thread_area, RDHWR $29)
  u32 cpu;
  u32 preempt_count;       // nesting word
  unsigned long addr_limit;  // mask: USER_ADDR_LIMIT for user threads, 0 for kernel addressing
  pt_regs *regs;           // the latest register frame
  long syscall;            // the system call being traced, -1 when none
};

// The layout is the processor's (32-bit words); host builds only reuse the names.
#if defined(ZAVIK_TARGET)
static_assert(__builtin_offsetof(thread_info, flags) == TI_FLAGS, "entry code reads flags");
static_assert(__builtin_offsetof(thread_info, tp_value) == TI_TP_VALUE, "RDHWR fast path reads tp_value");
static_assert(__builtin_offsetof(thread_info, preempt_count) == TI_PRE_COUNT, "nesting word offset");
static_assert(__builtin_offsetof(thread_info, addr_limit) == TI_ADDR_LIMIT, "argument fetch reads addr_limit");
static_assert(__builtin_offsetof(thread_info, regs) == TI_REGS, "interrupt entry swaps regs");
static_assert(__builtin_offsetof(thread_info, syscall) == TI_SYSCALL, "trace path stores syscall");
static_assert(sizeof(thread_info) == TI_SIZE, "thread_info layout");
#endif

union thread_union {
  thread_info info;
  unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};

// The initial task's stack; the entry code points gp and sp into it.
ZAVIK_ASM_DATA thread_union init_thread_union;

// The current task's kernel stack pointer, loaded by exception entry from user mode.
ZAVIK_ASM_DATA unsigned long kernelsp;

#if defined(ZAVIK_TARGET)
// The kernel keeps the current thread_info in gp ($28).
__always_inline thread_info *current_thread_info() {
  thread_info *ti;
  __asm__("move %0, $28" : "=r"(ti));
  return ti;
}
#else
thread_info *current_thread_info();
#endif

// Work-flag updates: single words that interrupt handlers also change.
inline void set_ti_thread_flag(thread_info *ti, int flag) { set_bit(flag, &ti->flags); }
inline void clear_ti_thread_flag(thread_info *ti, int flag) { clear_bit(flag, &ti->flags); }
inline bool test_ti_thread_flag(const thread_info *ti, int flag) {
  return (*reinterpret_cast<const volatile unsigned long *>(&ti->flags) >> flag) & 1;
}
inline void set_thread_flag(int flag) { set_ti_thread_flag(current_thread_info(), flag); }
inline void clear_thread_flag(int flag) { clear_ti_thread_flag(current_thread_info(), flag); }
inline bool test_thread_flag(int flag) { return test_ti_thread_flag(current_thread_info(), flag); }

}  // namespace zavik

#endif /* __ASSEMBLER__ */
