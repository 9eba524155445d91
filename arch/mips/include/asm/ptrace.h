/*
 * The saved register frame (pt_regs): 184 bytes at the top of every kernel
 * stack, 32 bytes below its end. The exception entries fill it, so the byte
 * offsets are shared with assembly; the record below is checked against them.
 */
#pragma once

/* o32 argument save area: words 4-7 receive system-call arguments 5-8. */
#define PT_ARG4 16
#define PT_ARG5 20
#define PT_ARG6 24
#define PT_ARG7 28
#define PT_R0 32
#define PT_R1 36
#define PT_R2 40
#define PT_R3 44
#define PT_R4 48
#define PT_R5 52
#define PT_R6 56
#define PT_R7 60
#define PT_R8 64
#define PT_R9 68
#define PT_R10 72
#define PT_R11 76
#define PT_R12 80
#define PT_R13 84
#define PT_R14 88
#define PT_R15 92
#define PT_R16 96
#define PT_R17 100
#define PT_R18 104
#define PT_R19 108
#define PT_R20 112
#define PT_R21 116
#define PT_R22 120
#define PT_R23 124
#define PT_R24 128
#define PT_R25 132
#define PT_R26 136
#define PT_R27 140
#define PT_R28 144
#define PT_R29 148
#define PT_R30 152
#define PT_R31 156
#define PT_STATUS 160
#define PT_HI 164
#define PT_LO 168
#define PT_BVADDR 172
#define PT_CAUSE 176
#define PT_EPC 180
#define PT_SIZE 184

/* Where the user frame lies in a kernel stack: 32 bytes plus the frame below the top. */
#define PT_FRAME_OFFSET (8192 - 32 - PT_SIZE)

#ifndef __ASSEMBLER__

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

struct pt_regs;
// Prints the registers of a frame (the oops and warning reports).
void show_regs(pt_regs *regs);

struct pt_regs {
  unsigned long pad0[8];     // o32 outgoing-argument area (arguments 5-8 in words 4-7)
  unsigned long regs[32];    // general registers; regs[0] = restart marker
  unsigned long cp0_status;
  unsigned long hi;
  unsigned long lo;
  unsigned long cp0_badvaddr;
  unsigned long cp0_cause;
  unsigned long cp0_epc;
};

// The layout is the processor's (32-bit words); host builds only reuse the names.
#if defined(ZAVIK_TARGET)
static_assert(__builtin_offsetof(pt_regs, regs) == PT_R0, "entry code stores regs[0] at PT_R0");
static_assert(__builtin_offsetof(pt_regs, cp0_status) == PT_STATUS, "entry code stores Status at PT_STATUS");
static_assert(__builtin_offsetof(pt_regs, hi) == PT_HI, "entry code stores HI at PT_HI");
static_assert(__builtin_offsetof(pt_regs, lo) == PT_LO, "entry code stores LO at PT_LO");
static_assert(__builtin_offsetof(pt_regs, cp0_badvaddr) == PT_BVADDR, "address-error entry stores BadVAddr");
static_assert(__builtin_offsetof(pt_regs, cp0_cause) == PT_CAUSE, "entry code stores Cause at PT_CAUSE");
static_assert(__builtin_offsetof(pt_regs, cp0_epc) == PT_EPC, "entry code stores EPC at PT_EPC");
static_assert(sizeof(pt_regs) == PT_SIZE, "entry code reserves PT_SIZE bytes");
#endif

// A frame comes from user mode exactly when its saved KSU field is user (2).
inline bool user_mode(const pt_regs *regs) { return (regs->cp0_status & 0x18) == 0x10; }

// Reports a fatal kernel error with the frame and ends the current task.
__noreturn void die(const char *str, pt_regs *regs);

struct task_struct;
// The user registers a task saved at the top of its kernel stack.
pt_regs *task_pt_regs(task_struct *p);

// The frame's registers into a core dump's general-register record, in the
// processor's layout; the kernel's scratch registers k0 and k1 read 0.
void mips_dump_regs32(u32 *uregs, const pt_regs *regs);

}  // namespace zavik

#endif /* __ASSEMBLER__ */
