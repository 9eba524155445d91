// Branch emulation: where execution continues after an instruction that sat
// in a branch or jump's delay slot, with the link register written as the
// branch would have written it; 32-bit and MIPS16e code.
#include <asm/cpu-features.h>
#include <asm/ptrace.h>
#include <zavik/errno.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>

#include "traps_internal.h"

namespace zavik {

namespace {

// MIPS16e 3-bit register fields to register numbers.
constexpr unsigned mips16_reg_map[8] = {16, 17, 2, 3, 4, 5, 6, 7};

// The immediate counts instructions, so it is sign-extended before scaling to bytes: 0x0003 gives
// 12 and 0xffff gives -4. The result is relative to the delay slot at epc + 4, not to the branch.
constexpr long br_offset(u32 insn) { return static_cast<long>(static_cast<s16>(insn & 0xffff)) * 4; }

// DSPControl's position field: live on the processor.
unsigned long dsp_pos() {
#if defined(ZAVIK_TARGET)
  unsigned long v;
  __asm__ __volatile__(".set push\n\t.set dsp\n\trddsp %0, 0x01\n\t.set pop" : "=r"(v));
  return v & 0x3f;
#else
  return current->thread.dsp.dspcontrol & 0x3f;
#endif
}

}  // namespace

// Moves cp0_epc from the branch to its target, or to epc + 8 past the delay slot. Returns 1 for a
// taken branch-likely and 0 otherwise; the SIGILL path returns -EFAULT with cp0_epc unchanged. A
// word that matches no case also leaves cp0_epc alone and returns 0.
int __compute_return_epc_for_insn(pt_regs *regs, u32 insn) {
  unsigned long epc = regs->cp0_epc;
  unsigned op = insn >> 26, rs = (insn >> 21) & 0x1f, rt = (insn >> 16) & 0x1f, rd = (insn >> 11) & 0x1f;
  // Sampled before any case writes the link, so a BGEZAL that tests register 31 sees its old value
  // rather than epc + 8.
  s32 srs = static_cast<s32>(regs->regs[rs]);  // registers are 32 bits
  // With epc 0x1000 and an immediate of 3, taken is 0x1010 and not_taken is 0x1008.
  unsigned long taken = epc + 4 + static_cast<unsigned long>(br_offset(insn)), not_taken = epc + 8;
  int ret = 0;
  auto branch = [&](bool cond, bool likely) {
    if (cond) {
      regs->cp0_epc = taken;
      if (likely)
        ret = 1;
    } else {
      regs->cp0_epc = not_taken;
    }
  };
  switch (op) {
    case 0x00:
      switch (insn & 0x3f) {
        case 0x09: {  // JALR: the target is read before the link is written
          unsigned long target = regs->regs[rs];
          regs->regs[rd] = epc + 8;
          regs->cp0_epc = target;
          break;
        }
        case 0x08:  // JR
          regs->cp0_epc = regs->regs[rs];
          break;
        default:
          break;
      }
      break;
    case 0x01:
      switch (rt) {
        case 0x00: branch(srs < 0, false); break;   // BLTZ
        case 0x02: branch(srs < 0, true); break;    // BLTZL
        case 0x01: branch(srs >= 0, false); break;  // BGEZ
        case 0x03: branch(srs >= 0, true); break;   // BGEZL
        case 0x10:                                  // BLTZAL, NAL
        case 0x12:                                  // BLTZALL
          regs->regs[31] = epc + 8;
          if (rs == 0 && rt == 0x10)
            regs->cp0_epc = taken;
          else
            branch(srs < 0, rt == 0x12);
          break;
        case 0x11:  // BGEZAL, BAL
        case 0x13:  // BGEZALL
          regs->regs[31] = epc + 8;
          if (rs == 0 && rt == 0x11)
            regs->cp0_epc = taken;
          else
            branch(srs >= 0, rt == 0x13);
          break;
        case 0x1c:  // BPOSGE32
          if (!cpu_has_dsp())
            goto sigill;
          branch(dsp_pos() >= 32, false);
          break;
        default:
          break;
      }
      break;
    case 0x03:  // JAL
      regs->regs[31] = epc + 8;
      [[fallthrough]];
    case 0x02:  // J
      // The top four bits come from the delay slot's address: a jump at 0x0ffffffc has its slot at
      // 0x10000000 and so lands in that next 256 MiB region.
      regs->cp0_epc = ((epc + 4) & 0xf0000000ul) | ((insn & 0x03ffffff) << 2);
      break;
    case 0x1d:  // JALX
      regs->regs[31] = epc + 8;
      // Bit 0 marks the switch to compressed code; compute_return_epc tests the same bit to pick
      // the decoder.
      regs->cp0_epc = (((epc + 4) & 0xf0000000ul) | ((insn & 0x03ffffff) << 2)) | 1;
      break;
    case 0x04: branch(regs->regs[rs] == regs->regs[rt], false); break;  // BEQ
    case 0x14: branch(regs->regs[rs] == regs->regs[rt], true); break;   // BEQL
    case 0x05: branch(regs->regs[rs] != regs->regs[rt], false); break;  // BNE
    case 0x15: branch(regs->regs[rs] != regs->regs[rt], true); break;   // BNEL
    case 0x06: branch(srs <= 0, false); break;                          // BLEZ
    case 0x16: branch(srs <= 0, true); break;                           // BLEZL
    case 0x07: branch(srs > 0, false); break;                           // BGTZ
    case 0x17: branch(srs > 0, true); break;                            // BGTZL
    case 0x11:
      if (rs == 0x08) {  // BC1F, BC1T, BC1FL, BC1TL
        // Condition 0 sits at bit 23 and conditions 1 to 7 at bits 25 to 31, so cc 1 selects bit
        // 25. Bit 0 of rt says which value takes the branch, bit 1 whether it is the likely form.
        unsigned cc = (rt >> 2) & 7;
        u32 bit = cc == 0 ? 1u << 23 : 1u << (24 + cc);
        bool set = current->thread.fpu.fcr31 & bit;
        bool want_set = rt & 1;
        branch(set == want_set, rt & 2);
      }
      break;
    case 0x08: case 0x18: case 0x32: case 0x36: case 0x3a: case 0x3e:
      // Compact branches of a later release: reserved here.
      goto sigill;
    default:
      break;
  }
  return ret;

sigill:
  pr_debug("%s: DSP branch but not DSP ASE - sending SIGILL.\n", current->comm);
  force_sig(SIGILL, current);
  return -EFAULT;
}

// Fetches the word at cp0_epc for the decoder above. A misaligned address raises SIGBUS and an
// unreadable one SIGSEGV; both return -EFAULT before cp0_epc changes.
int __compute_return_epc(pt_regs *regs) {
  unsigned long epc = regs->cp0_epc;
  if (epc & 3) {
    printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
    force_sig(SIGBUS, current);
    return -EFAULT;
  }
  u32 insn;
  if (read_insn(regs, epc, &insn)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  return __compute_return_epc_for_insn(regs, insn);
}

int __MIPS16e_compute_return_epc(pt_regs *regs) {
  // Bit 0 is stripped for fetching only. cp0_epc keeps it, so the additions below stay in 16-bit
  // mode.
  unsigned long epc = regs->cp0_epc & ~1ul;
  u16 first;
  if (read_insn16(regs, epc, &first)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  unsigned op = first >> 11;
  if (op == 30) {  // EXTEND
    // The prefix and the instruction it extends are stepped over as one four-byte unit.
    regs->cp0_epc += 4;
    return 0;
  }
  if (op == 3) {  // JAL, JALX
    u16 second;
    if (read_insn16(regs, epc + 2, &second)) {
      force_sig(SIGSEGV, current);
      return -EFAULT;
    }
    unsigned long old = regs->cp0_epc;
    // Six bytes skip the four-byte JAL and a two-byte delay slot; bit 0 of old carries over, so
    // the callee returns to 16-bit mode.
    regs->regs[31] = old + 6;
    // The two five-bit fields of the first halfword are stored swapped: its bits 9..5 become
    // target bits 22..18 and its bits 4..0 become bits 27..23.
    unsigned long target = ((old + 4) & 0xf0000000ul) | (static_cast<unsigned long>(second) << 2) |
                           (static_cast<unsigned long>((first >> 5) & 0x1f) << 18) |
                           (static_cast<unsigned long>(first & 0x1f) << 23);
    if (!(first & (1u << 10)))  // JAL stays in 16-bit mode
      target |= 1;
    regs->cp0_epc = target;
    return 0;
  }
  if (op == 29 && (first & 0x1f) == 0) {  // the JR family
    unsigned long old = regs->cp0_epc;
    if (first & (1u << 5))
      regs->cp0_epc = regs->regs[31];
    else
      regs->cp0_epc = regs->regs[mips16_reg_map[(first >> 8) & 7]];
    // Bit 6 asks for a link. Bit 7 marks the form without a delay slot, which returns to the next
    // halfword; otherwise the two-byte slot is skipped as well.
    if (first & (1u << 6))
      regs->regs[31] = old + ((first & (1u << 7)) ? 2 : 4);
    return 0;
  }
  regs->cp0_epc += 2;
  return 0;
}

// Bit 0 is tested first, so 16-bit code takes its own decoder whatever the delay-slot flag says.
// For 32-bit code outside a delay slot the step is one word.
int compute_return_epc(pt_regs *regs) {
  if (regs->cp0_epc & 1)
    return __MIPS16e_compute_return_epc(regs);
  if (regs->cp0_cause & CAUSEF_BD_BIT)
    return __compute_return_epc(regs);
  regs->cp0_epc += 4;
  return 0;
}

// Computes the address after the instruction without changing regs. JAL and JALX take four bytes,
// the rest two; a failed fetch raises SIGSEGV and returns epc unchanged.
unsigned long __isa_exception_epc(pt_regs *regs) {
  unsigned long epc = regs->cp0_epc;
  u16 half;
  if (read_insn16(regs, epc & ~1ul, &half)) {
    force_sig(SIGSEGV, current);
    return epc;
  }
  return (half >> 11) == 3 ? epc + 4 : epc + 2;
}

int __mm_isBranchInstr(pt_regs *, u32, unsigned long *) { return 0; }

int __microMIPS_compute_return_epc(pt_regs *regs) {
  unsigned long pc = regs->cp0_epc & ~1ul;
  u16 first;
  if (read_insn16(regs, pc, &first)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  unsigned size_bits = (first >> 10) & 7;
  pc += (size_bits >= 1 && size_bits <= 3) ? 2 : 4;
  u16 next;
  // The value is not used: the read only proves that the next instruction can be fetched before
  // cp0_epc is moved to it.
  if (read_insn16(regs, pc, &next)) {
    force_sig(SIGSEGV, current);
    return -EFAULT;
  }
  regs->cp0_epc = pc | 1;
  return 0;
}

}  // namespace zavik
