// Unaligned loads and stores: the address-error handler emulates them byte
// by byte (or reports them, or signals), counts the ones it completed, and
// continues after the instruction through the branch emulator.
#include <asm/fault.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/thread_info.h>
#include <asm/mipsregs.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/kernel.h>
#include <zavik/kernel_extable.h>
#include <zavik/printk.h>
#include <zavik/sched/signal.h>
#include <zavik/uaccess.h>

#include "traps_internal.h"

namespace zavik {

u32 unaligned_instructions;
u32 unaligned_action = UNALIGNED_ACTION_QUIET;

namespace {

enum class outcome { done, fault, bus_error, illegal, not_counted };

// The access mode of the emulation: user frames reach the user segment only.
struct access_scope {
  unsigned long saved;
  bool kernel;
  explicit access_scope(const pt_regs *regs) : saved(current_thread_info()->addr_limit), kernel(!user_mode(regs)) {
    if (kernel)
      current_thread_info()->addr_limit = 0;
  }
  ~access_scope() {
    if (kernel)
      current_thread_info()->addr_limit = saved;
  }
};

// Big-endian loads and stores of n bytes at a possibly misaligned address.
outcome load_bytes(unsigned long addr, unsigned n, bool sign, unsigned long *value) {
  const void __user *p = reinterpret_cast<const void __user *>(addr);
  if (!access_ok(p, n))
    return outcome::bus_error;
  u8 b[4];
  if (raw_copy_from_user(b, p, n))
    return outcome::fault;
  u32 v = 0;
  for (unsigned i = 0; i < n; i++)
    v = (v << 8) | b[i];
  if (sign && n == 2)
    v = static_cast<u32>(static_cast<s32>(static_cast<s16>(v)));
  *value = v;
  return outcome::done;
}

outcome store_bytes(unsigned long addr, unsigned n, unsigned long value) {
  void __user *p = reinterpret_cast<void __user *>(addr);
  if (!access_ok(p, n))
    return outcome::bus_error;
  u8 b[4];
  for (unsigned i = 0; i < n; i++)
    b[i] = static_cast<u8>(value >> (8 * (n - 1 - i)));
  return raw_copy_to_user(p, b, n) ? outcome::fault : outcome::done;
}

struct access {
  enum kind { none, load, store } what = none;
  unsigned size = 0;
  bool sign = false;
  unsigned reg = 0;
};

// Loads: pc advanced after the read, before the register is written. Stores:
// pc advanced before the register is read (a store in a linking jump's delay
// slot stores the new link value, as the hardware does).
outcome perform(pt_regs *regs, unsigned long addr, const access &a, int (*advance)(pt_regs *)) {
  if (a.what == access::load) {
    unsigned long value;
    outcome r = load_bytes(addr, a.size, a.sign, &value);
    if (r != outcome::done)
      return r;
    if (advance(regs) < 0)
      return outcome::not_counted;
    if (a.reg)
      regs->regs[a.reg] = value;
    return outcome::done;
  }
  if (advance(regs) < 0)
    return outcome::not_counted;
  return store_bytes(addr, a.size, regs->regs[a.reg]);
}

outcome emulate_insn32(pt_regs *regs, u32 insn, unsigned long addr) {
  unsigned op = insn >> 26, rt = (insn >> 16) & 0x1f;
  access a;
  switch (op) {
    case 0x21: a = {access::load, 2, true, rt}; break;    // LH
    case 0x23: a = {access::load, 4, false, rt}; break;   // LW
    case 0x25: a = {access::load, 2, false, rt}; break;   // LHU
    case 0x29: a = {access::store, 2, false, rt}; break;  // SH
    case 0x2b: a = {access::store, 4, false, rt}; break;  // SW
    case 0x1f:
      if ((insn & 0x3f) != 0x0a)
        return outcome::illegal;
      switch ((insn >> 6) & 0x1f) {
        case 0: a = {access::load, 4, false, (insn >> 11) & 0x1f}; break;  // LWX
        case 4: a = {access::load, 2, true, (insn >> 11) & 0x1f}; break;   // LHX
        default: return outcome::illegal;
      }
      break;
    case 0x20: case 0x24: case 0x28:                      // LB, LBU, SB
    case 0x22: case 0x26: case 0x2a: case 0x2e:           // LWL, LWR, SWL, SWR
    case 0x1a: case 0x1b: case 0x2c: case 0x2d:           // LDL, LDR, SDL, SDR
    case 0x30: case 0x34: case 0x38: case 0x3c:           // LL, LLD, SC, SCD
      return outcome::bus_error;
    case 0x31: case 0x35: case 0x39: case 0x3d: case 0x13:  // floating-point loads and stores
      if (!user_mode(regs))
        die("Unaligned FP access in kernel code", regs);
      if (regs->cp0_status & ST0_CU1)
        regs->cp0_status &= ~ST0_CU1;
      clear_thread_flag(TIF_USEDFPU);
      force_sig(SIGILL, current);
      return outcome::not_counted;
    case 0x32: case 0x36: case 0x3a: case 0x3e: {  // LWC2, LDC2, SWC2, SDC2
      static constexpr unsigned long actions[] = {1, 2, 3, 4};
      cu2_notifier_call_chain(actions[(op - 0x32) / 4], regs);
      return outcome::done;
    }
    default:
      return outcome::illegal;
  }
  return perform(regs, addr, a, compute_return_epc);
}

// The pc step of a MIPS16e access outside a delay slot.
bool mips16_extended;
int mips16_advance(pt_regs *regs) {
  if (regs->cp0_cause & CAUSEF_BD_BIT)
    return __MIPS16e_compute_return_epc(regs);
  regs->cp0_epc += mips16_extended ? 4 : 2;
  return 0;
}

constexpr unsigned mips16_reg_map[8] = {16, 17, 2, 3, 4, 5, 6, 7};

outcome emulate_insn16(pt_regs *regs, unsigned long addr) {
  unsigned long pc = regs->cp0_epc & ~1ul;
  u16 insn;
  if (read_insn16(regs, pc, &insn))
    return outcome::bus_error;
  bool extended = false;
  if ((insn >> 11) == 30) {  // EXTEND: the instruction proper follows
    extended = true;
    if (read_insn16(regs, pc + 2, &insn))
      return outcome::bus_error;
  } else if (regs->cp0_cause & CAUSEF_BD_BIT) {
    // Skip the jump (JAL/JALX take two halfwords).
    pc += (insn >> 11) == 3 ? 4 : 2;
    if (read_insn16(regs, pc, &insn))
      return outcome::bus_error;
  }
  mips16_extended = extended;
  unsigned op = insn >> 11;
  unsigned reg;
  switch (op) {
    case 18: case 22: case 26: reg = mips16_reg_map[(insn >> 8) & 7]; break;  // LWSP, LWPC, SWSP
    case 12:  // I8: only SWRASP
      if (((insn >> 8) & 7) != 2)
        return outcome::bus_error;
      reg = 31;
      break;
    case 31:  // I64
      switch ((insn >> 8) & 7) {
        case 0: case 1: case 2: case 4: return outcome::illegal;
        default: return outcome::bus_error;
      }
    default: reg = mips16_reg_map[(insn >> 5) & 7]; break;
  }
  access a;
  switch (op) {
    case 17: a = {access::load, 2, true, reg}; break;    // LH
    case 21: a = {access::load, 2, false, reg}; break;   // LHU
    case 19: case 18: case 22: a = {access::load, 4, false, reg}; break;  // LW, LWSP, LWPC
    case 25: a = {access::store, 2, false, reg}; break;  // SH
    case 27: case 26: case 12: a = {access::store, 4, false, reg}; break;  // SW, SWSP, SWRASP
    case 16: case 20: case 24: return outcome::bus_error;  // LB, LBU, SB
    default: return outcome::illegal;                      // LWU, LD, SD and the rest
  }
  return perform(regs, addr, a, mips16_advance);
}

__noreturn void kernel_die(pt_regs *regs, const char *why) { die(why, regs); }

}  // namespace

ZAVIK_ASM_LINKAGE void do_ade(pt_regs *regs) {
  unsigned long addr = regs->cp0_badvaddr;
  unsigned long old_epc = regs->cp0_epc, old31 = regs->regs[31];
  bool user = user_mode(regs);

  if (addr == regs->cp0_epc)
    goto sigbus;
  if (user ? (!test_thread_flag(TIF_FIXADE) || unaligned_action == UNALIGNED_ACTION_SIGNAL)
           : unaligned_action == UNALIGNED_ACTION_SIGNAL)
    goto sigbus;

  {
    outcome r;
    if (regs->cp0_epc & 1) {
      if (addr == (regs->cp0_epc & ~1ul))
        goto sigbus;
      if (unaligned_action == UNALIGNED_ACTION_SHOW)
        show_registers(regs);
      access_scope scope(regs);
      r = emulate_insn16(regs, addr);
    } else {
      if (unaligned_action == UNALIGNED_ACTION_SHOW)
        show_registers(regs);
      access_scope scope(regs);
      u32 insn;
      if (read_insn(regs, exception_epc(regs), &insn))
        r = outcome::fault;
      else
        r = emulate_insn32(regs, insn, addr);
    }
    switch (r) {
      case outcome::done:
        unaligned_instructions++;
        return;
      case outcome::not_counted:
        return;
      case outcome::fault:
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        if (fixup_exception(regs))
          return;
        if (!user)
          kernel_die(regs, "Unhandled kernel unaligned access");
        force_sig(SIGSEGV, current);
        return;
      case outcome::bus_error:
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        if (!user)
          kernel_die(regs, "Unhandled kernel unaligned access");
        force_sig(SIGBUS, current);
        return;
      case outcome::illegal:
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        if (!user)
          kernel_die(regs, "Unhandled kernel unaligned access or invalid instruction");
        force_sig(SIGILL, current);
        return;
    }
  }

sigbus:
  if (!user)
    kernel_die(regs, "Kernel unaligned instruction access");
  force_sig(SIGBUS, current);
}

// The debugfs files of the two settings are made in arch/mips/kernel/debugfs.cpp.

}  // namespace zavik
