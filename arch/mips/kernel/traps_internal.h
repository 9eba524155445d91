// Helpers shared by the trap handlers, the oops report and the unaligned
// access and branch emulation.
#pragma once

#include <asm/ptrace.h>
#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned long CAUSEF_BD_BIT = 1ul << 31;

// Forces sig on the current task with si_code and si_addr.
void force_sig_code(int sig, int code, void __user *addr);
// The faulting instruction's address: EPC, or its delay slot.
unsigned long exception_epc(pt_regs *regs);
// Reads a user (or, for kernel frames, any) instruction word: 0 or -EFAULT.
int read_insn(pt_regs *regs, unsigned long addr, u32 *insn);
int read_insn16(pt_regs *regs, unsigned long addr, u16 *insn);

// Branch emulation (branch.cpp): move cp0_epc past the instruction at it.
int compute_return_epc(pt_regs *regs);
int __compute_return_epc(pt_regs *regs);
int __compute_return_epc_for_insn(pt_regs *regs, u32 insn);
int __MIPS16e_compute_return_epc(pt_regs *regs);
int __microMIPS_compute_return_epc(pt_regs *regs);
int __mm_isBranchInstr(pt_regs *regs, u32 insn, unsigned long *contpc);
unsigned long __isa_exception_epc(pt_regs *regs);

// The oops report (stacktrace.cpp).
void show_registers(pt_regs *regs);
void __show_regs(const pt_regs *regs);
void show_code(unsigned long pc);

// The unaligned-access settings (unaligned.cpp).
extern u32 unaligned_instructions;
extern u32 unaligned_action;
inline constexpr u32 UNALIGNED_ACTION_QUIET = 0, UNALIGNED_ACTION_SIGNAL = 1, UNALIGNED_ACTION_SHOW = 2;

}  // namespace zavik
