// The interpreter: instruction decoding into ops, the op handlers of the
// MIPS32r2 integer ISA, decoded blocks, and the run and single-step loops.
#include <cstdio>
#include <cstdlib>

#include "cpu.h"

namespace zemu {

namespace {

// A bit in Op::flags that shares the field with kOpBranch and kOpDelaySlot and so must differ from
// both. decode sets it on ops whose handlers leave the block on every path, and lookup_block stops
// decoding after such an op.
constexpr u8 kOpEnds = 4;  // the block ends after this op

// Each handler comes in two forms: T = 0 goes on with the next op; T = 1 is
// the form decoded into a branch's delay slot, which ends the block itself
// (the op after it, the block's terminal, is then never reached).
#define H(name) template <int T> int name(Cpu& c, const Op& o)
#define PLAIN(name) int name(Cpu& c, const Op& o)
// Source fields may name register 0. It reads as zero because the decoder sends writes of $0 to
// r[32], so a handler that wrote r[0] would break every later use of $0.
#define RS c.r[o.rs]
#define RT c.r[o.rt]
#define RD c.r[o.rd]
#define WT c.r[o.rt]  // destination rt (already redirected from $0 by the decoder)

// c.cycles isn't advanced while a block runs, so an op adds its index to get its own tick: with
// cycles at 1000, the sixth op (idx 5) sees 1005. Reading c.cycles alone would give all ops of a
// block the same time.
inline u64 now_at(const Cpu& c, const Op& o) { return c.cycles + o.idx; }
// EXL or ERL forces kernel mode whatever the mode field in bits 4..3 says. Status 0x10 has mode 2
// and counts as user; 0x12 has EXL set too and counts as kernel. Supervisor mode, a nonzero field,
// is treated like user mode.
inline bool user_mode(const Cpu& c) { return (c.status & (st::EXL | st::ERL)) == 0 && ((c.status >> 3) & 3) != 0; }
template <int T> inline int go(Cpu& c, const Op& o);
// Ends a load or store that missed the fast path. If the access set mmio_touched, the block is
// left so that the run loop can look at interrupts and the deadline again before the next
// instruction. The flag is cleared first, or it would also cut short the next slow access to plain
// memory.
template <int T>
inline int after_slow(Cpu& c, const Op& o) {
  if (ZEMU_UNLIKELY(c.mmio_touched)) {
    c.mmio_touched = false;
    return c.exit_after(o);
  }
  return go<T>(c, o);
}

// ------------------------------------------------ ALU
H(op_nop) { (void)c; (void)o; return go<T>(c, o); }
H(op_sll) { RD = RT << o.sa; return go<T>(c, o); }
H(op_srl) { RD = RT >> o.sa; return go<T>(c, o); }
H(op_sra) { RD = u32(s32(RT) >> o.sa); return go<T>(c, o); }
// A rotate by 0 needs its own case, because a shift by 32 is undefined in C++. Rotating 0x80000001
// by 1 gives 0x40000000 | 0x80000000 = 0xC0000000.
H(op_rotr) { RD = o.sa ? (RT >> o.sa) | (RT << (32 - o.sa)) : RT; return go<T>(c, o); }
H(op_sllv) { RD = RT << (RS & 31); return go<T>(c, o); }
H(op_srlv) { RD = RT >> (RS & 31); return go<T>(c, o); }
H(op_srav) { RD = u32(s32(RT) >> (RS & 31)); return go<T>(c, o); }
H(op_rotrv) {
  unsigned s = RS & 31;
  RD = s ? (RT >> s) | (RT << (32 - s)) : RT;
  return go<T>(c, o);
}
H(op_movz) { if (RT == 0) RD = RS; return go<T>(c, o); }
H(op_movn) { if (RT != 0) RD = RS; return go<T>(c, o); }
H(op_mfhi) { RD = c.hi; return go<T>(c, o); }
H(op_mthi) { c.hi = RS; return go<T>(c, o); }
H(op_mflo) { RD = c.lo; return go<T>(c, o); }
H(op_mtlo) { c.lo = RS; return go<T>(c, o); }
// The operands are widened with their sign before multiplying, so the product can't overflow: -1
// times 1 leaves 0xFFFFFFFF in both hi and lo, where multu would leave 0 in hi.
H(op_mult) {
  s64 p = s64(s32(RS)) * s64(s32(RT));
  c.lo = u32(p);
  c.hi = u32(u64(p) >> 32);
  return go<T>(c, o);
}
H(op_multu) {
  u64 p = u64(RS) * u64(RT);
  c.lo = u32(p);
  c.hi = u32(p >> 32);
  return go<T>(c, o);
}
// Division raises no exception in this ISA, so the two cases C++ leaves undefined are settled
// here: a zero divisor gets fixed results, and INT32_MIN / -1 gives back the dividend with
// remainder 0. Otherwise the quotient is cut toward zero: -7 / 2 leaves -3 in lo and -1 in hi.
H(op_div) {
  s32 a = s32(RS), b = s32(RT);
  if (b == 0) {
    c.lo = a < 0 ? 1u : 0xFFFFFFFFu;
    c.hi = u32(a);
  } else if (a == INT32_MIN && b == -1) {
    c.lo = u32(a);
    c.hi = 0;
  } else {
    c.lo = u32(a / b);
    c.hi = u32(a % b);
  }
  return go<T>(c, o);
}
H(op_divu) {
  u32 a = RS, b = RT;
  if (b == 0) {
    c.lo = 0xFFFFFFFFu;
    c.hi = a;
  } else {
    c.lo = a / b;
    c.hi = a % b;
  }
  return go<T>(c, o);
}
H(op_add) {
  s32 res;
  // The sum goes to a local first, so on overflow, for example 0x7FFFFFFF + 1, the exception is
  // raised with rd unchanged.
  if (__builtin_add_overflow(s32(RS), s32(RT), &res))
    return c.fault(o, EXC_OV);
  RD = u32(res);
  return go<T>(c, o);
}
H(op_addu) { RD = RS + RT; return go<T>(c, o); }
H(op_sub) {
  s32 res;
  if (__builtin_sub_overflow(s32(RS), s32(RT), &res))
    return c.fault(o, EXC_OV);
  RD = u32(res);
  return go<T>(c, o);
}
H(op_subu) { RD = RS - RT; return go<T>(c, o); }
H(op_and) { RD = RS & RT; return go<T>(c, o); }
H(op_or) { RD = RS | RT; return go<T>(c, o); }
H(op_move) { RD = RS; return go<T>(c, o); }
H(op_xor) { RD = RS ^ RT; return go<T>(c, o); }
H(op_nor) { RD = ~(RS | RT); return go<T>(c, o); }
H(op_slt) { RD = s32(RS) < s32(RT); return go<T>(c, o); }
H(op_sltu) { RD = RS < RT; return go<T>(c, o); }
H(op_addi) {
  s32 res;
  if (__builtin_add_overflow(s32(RS), s32(o.imm), &res))
    return c.fault(o, EXC_OV);
  WT = u32(res);
  return go<T>(c, o);
}
H(op_addiu) { WT = RS + o.imm; return go<T>(c, o); }
H(op_slti) { WT = s32(RS) < s32(o.imm); return go<T>(c, o); }
// The immediate was sign-extended by the decoder and is then compared unsigned. An immediate of -1
// becomes 0xFFFFFFFF, so the result is 1 for every value but 0xFFFFFFFF itself.
H(op_sltiu) { WT = RS < o.imm; return go<T>(c, o); }
H(op_andi) { WT = RS & o.imm; return go<T>(c, o); }
H(op_ori) { WT = RS | o.imm; return go<T>(c, o); }
H(op_xori) { WT = RS ^ o.imm; return go<T>(c, o); }
H(op_li) { WT = o.imm; return go<T>(c, o); }  // lui, and ori/addiu from $0
H(op_mul) { RD = u32(s64(s32(RS)) * s64(s32(RT))); return go<T>(c, o); }  // low word; no signed overflow
H(op_madd) {
  // Wrapping 64-bit accumulate, done unsigned so overflow is defined.
  u64 acc = ((u64(c.hi) << 32) | c.lo) + u64(s64(s32(RS)) * s64(s32(RT)));
  c.lo = u32(acc);
  c.hi = u32(u64(acc) >> 32);
  return go<T>(c, o);
}
H(op_maddu) {
  u64 acc = ((u64(c.hi) << 32) | c.lo) + u64(RS) * u64(RT);
  c.lo = u32(acc);
  c.hi = u32(acc >> 32);
  return go<T>(c, o);
}
H(op_msub) {
  // Unsigned subtraction wraps with the borrow running into hi: from hi:lo = 0, taking off 1 * 1
  // leaves 0xFFFFFFFF in both halves.
  u64 acc = ((u64(c.hi) << 32) | c.lo) - u64(s64(s32(RS)) * s64(s32(RT)));
  c.lo = u32(acc);
  c.hi = u32(u64(acc) >> 32);
  return go<T>(c, o);
}
H(op_msubu) {
  u64 acc = ((u64(c.hi) << 32) | c.lo) - u64(RS) * u64(RT);
  c.lo = u32(acc);
  c.hi = u32(acc >> 32);
  return go<T>(c, o);
}
// ------------------------------------------------ DSP extension
// Only what programs need to keep their state: the accumulators ac1-ac3
// (moves and multiplies with an ac field; ac0 is hi/lo and decodes to the
// ops above) and DSPControl (rddsp/wrdsp). A core without the extension
// takes them as reserved; with Status.MX clear they raise DSP-disabled.
// o.sa holds the accumulator's index into dsp_hi/dsp_lo (ac - 1).
inline u32 dsp_unusable(const Cpu& c) {
  // The order matters: a core without the extension reports a reserved instruction even when MX is
  // clear. Zero means usable.
  if (!c.has_dsp())
    return EXC_RI;
  return (c.status & st::MX) ? 0u : u32(EXC_DSPDIS);
}
inline u64 acc_get(const Cpu& c, unsigned i) { return (u64(c.dsp_hi[i]) << 32) | c.dsp_lo[i]; }
inline void acc_set(Cpu& c, unsigned i, u64 v) {
  c.dsp_lo[i] = u32(v);
  c.dsp_hi[i] = u32(v >> 32);
}
// The check comes before the body, so a refused op changes no register. Commas in a body must
// stand inside parentheses, or the preprocessor splits it into further arguments.
#define DSP_OP(name, body)               \
  H(name) {                              \
    if (u32 e = dsp_unusable(c))         \
      return c.fault(o, e);              \
    body;                                \
    return go<T>(c, o);                  \
  }
DSP_OP(op_mfhi_ac, RD = c.dsp_hi[o.sa])
DSP_OP(op_mflo_ac, RD = c.dsp_lo[o.sa])
DSP_OP(op_mthi_ac, c.dsp_hi[o.sa] = RS)
DSP_OP(op_mtlo_ac, c.dsp_lo[o.sa] = RS)
DSP_OP(op_mult_ac, acc_set(c, o.sa, u64(s64(s32(RS)) * s64(s32(RT)))))
DSP_OP(op_multu_ac, acc_set(c, o.sa, u64(RS) * u64(RT)))
DSP_OP(op_madd_ac, acc_set(c, o.sa, acc_get(c, o.sa) + u64(s64(s32(RS)) * s64(s32(RT)))))
DSP_OP(op_maddu_ac, acc_set(c, o.sa, acc_get(c, o.sa) + u64(RS) * u64(RT)))
DSP_OP(op_msub_ac, acc_set(c, o.sa, acc_get(c, o.sa) - u64(s64(s32(RS)) * s64(s32(RT)))))
DSP_OP(op_msubu_ac, acc_set(c, o.sa, acc_get(c, o.sa) - u64(RS) * u64(RT)))
// DSPControl fields by mask bit: pos, scount, c, ouflag, ccond, EFI.
inline u32 dsp_fields(u32 mask) {
  // Mask 3 selects the first two fields and yields 0x00001FBF. The decoder passes ten mask bits,
  // of which the upper four select nothing.
  constexpr u32 field[6] = {0x0000003Fu, 0x00001F80u, 0x00002000u, 0x00FF0000u, 0x0F000000u, 0x00004000u};
  u32 m = 0;
  for (unsigned i = 0; i < 6; ++i)
    if (mask & (1u << i))
      m |= field[i];
  return m;
}
// decode has already widened the instruction's mask to a bit mask in imm. rddsp returns zeros
// outside it, and wrdsp keeps the old bits there.
DSP_OP(op_rddsp, RD = c.dspcontrol & o.imm)
DSP_OP(op_wrdsp, c.dspcontrol = (c.dspcontrol & ~o.imm) | (RS & o.imm))
#undef DSP_OP

H(op_clz) { RD = RS ? __builtin_clz(RS) : 32; return go<T>(c, o); }
// __builtin_clz is undefined for 0, which ~RS is when the register is all ones, hence the explicit
// 32. For 0xF0000000 the inverse is 0x0FFFFFFF, which has 4 leading zeros.
H(op_clo) { RD = ~RS ? __builtin_clz(~RS) : 32; return go<T>(c, o); }
H(op_ext) {  // sa = lsb, rd = msbd
  // With lsb 8 and msbd 7 the size is 8, so 0x12345678 gives 0x00123456 & 0xFF = 0x56. A size of
  // 32 skips the mask, since 1u << 32 is undefined.
  u32 size = o.rd + 1u;
  u32 v = RS >> o.sa;
  WT = size >= 32 ? v : v & ((1u << size) - 1);
  return go<T>(c, o);
}
H(op_ins) {  // sa = lsb, rd = msb
  if (o.rd < o.sa)
    return go<T>(c, o);  // unpredictable: leave rt
  u32 size = o.rd - o.sa + 1u;
  // lsb 8 and msb 15 give size 8 and mask 0x0000FF00: the low byte of rs lands in bits 15..8 and
  // the other bits come from rt. The old value is read through rt but written through imm, so an
  // insert into $0 reads zero and writes the sink.
  u32 mask = (size >= 32 ? 0xFFFFFFFFu : ((1u << size) - 1)) << o.sa;
  c.r[o.imm] = (c.r[o.rt] & ~mask) | ((RS << o.sa) & mask);
  return go<T>(c, o);
}
// Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
H(op_wsbh) { RD = ((RT & 0x00FF00FFu) << 8) | ((RT >> 8) & 0x00FF00FFu); return go<T>(c, o); }
H(op_seb) { RD = u32(s32(s8(RT))); return go<T>(c, o); }
H(op_seh) { RD = u32(s32(s16(RT))); return go<T>(c, o); }

// ------------------------------------------------ traps and system
H(op_syscall) { return c.fault(o, EXC_SYS); }
H(op_break) { return c.fault(o, EXC_BP); }
H(op_ri) { return c.fault(o, EXC_RI); }
// Raises coprocessor unusable for the unit named in imm. Despite the handler's name the decoder
// uses it for coprocessor 2 as well, with imm = 2.
H(op_cpu1) {
  c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, o.imm);
  return not_done(o);
}
// A trap writes no register, so it either faults or goes on. In the immediate forms imm is
// sign-extended, for the unsigned comparisons too.
#define TRAP(name, cond) \
  H(name) {                \
    if (cond)              \
      return c.fault(o, EXC_TR); \
    return go<T>(c, o);      \
  }
TRAP(op_tge, s32(RS) >= s32(RT))
TRAP(op_tgeu, RS >= RT)
TRAP(op_tlt, s32(RS) < s32(RT))
TRAP(op_tltu, RS < RT)
TRAP(op_teq, RS == RT)
TRAP(op_tne, RS != RT)
TRAP(op_tgei, s32(RS) >= s32(o.imm))
TRAP(op_tgeiu, RS >= o.imm)
TRAP(op_tlti, s32(RS) < s32(o.imm))
TRAP(op_tltiu, RS < o.imm)
TRAP(op_teqi, RS == o.imm)
TRAP(op_tnei, RS != o.imm)

H(op_rdhwr) {
  // Kernel mode and Status.CU0 open every register; user code otherwise needs the register's bit
  // in hwrena. An unknown register and a refused one raise the same exception, so it doesn't
  // matter that the switch runs before this result is tested.
  bool allowed = !user_mode(c) || (c.status & st::CU0) || ((c.hwrena >> o.rd) & 1);
  u32 v;
  switch (o.rd) {
    case 0: v = 0; break;           // CPUNum
    case 1: v = 32; break;          // SYNCI step: the cache line
    case 2: v = c.rdhwr_count_frozen ? Cpu::kFrozenRdhwrCount : c.count_at(now_at(c, o)); break;
    case 3: v = 2; break;           // Count advances every second cycle
    default: return c.fault(o, EXC_RI);  // no user-local register
  }
  if (!allowed)
    return c.fault(o, EXC_RI);
  WT = v;
  return go<T>(c, o);
}

H(op_sdbbp) {
  // Debug exception: into debug mode at the EJTAG vector.
  if (c.debug & (1u << 30)) {
    c.halted = true;
    c.halt_reason = "sdbbp in debug mode";
    return not_done(o);
  }
  u32 pc = c.op_pc(o);
  bool bd = c.op_bd(o);
  // In a delay slot the saved address is that of the branch, 4 below, and bit 31 of debug records
  // this. The branch is then executed again on return, which the slot alone couldn't do.
  c.depc = bd ? pc - 4 : pc;
  c.debug = (c.debug & ~0x80000003u) | (1u << 30) | 2u | (bd ? 0x80000000u : 0);
  c.in_delay = false;
  c.pc = 0xBFC00480u;
  c.update_mode();
  return not_done(o);
}

// ------------------------------------------------ branches
inline u32 rel_target(const Cpu& c, const Op& o) { return c.op_pc(o) + 4 + o.imm; }
// A branch only records its decision and target; the pc changes after the delay slot. The
// condition is settled before the slot runs, so a slot that overwrites rs or rt can't change the
// outcome.
#define BRANCH(name, cond)        \
  H(name) {                       \
    c.btaken = (cond);            \
    c.btarget = rel_target(c, o); \
    return go<T>(c, o);             \
  }
// The condition is read before r31 is written, because rs may itself be r31. The link is the
// address after the delay slot and is written whether or not the branch is taken.
#define BRANCH_LINK(name, cond)   \
  H(name) {                       \
    bool t = (cond);              \
    c.r[31] = c.op_pc(o) + 8;     \
    c.btaken = t;                 \
    c.btarget = rel_target(c, o); \
    return go<T>(c, o);             \
  }
// A likely branch that isn't taken skips its delay slot: the pc moves 8 ahead and the handler
// returns to its caller itself, so neither the slot nor the block's terminal runs.
#define BRANCH_LIKELY(name, cond) \
  H(name) {                       \
    if (cond) {                   \
      c.btaken = true;            \
      c.btarget = rel_target(c, o); \
      return go<T>(c, o);           \
    }                             \
    c.pc = c.op_pc(o) + 8;        \
    c.in_delay = false;           \
    return done(o);                 \
  }
// Combines both rules: r31 is written on both paths, with the condition read first, and the slot
// runs only when the branch is taken.
#define BRANCH_LIKELY_LINK(name, cond) \
  H(name) {                       \
    bool t = (cond);              \
    c.r[31] = c.op_pc(o) + 8;     \
    if (t) {                      \
      c.btaken = true;            \
      c.btarget = rel_target(c, o); \
      return go<T>(c, o);           \
    }                             \
    c.pc = c.op_pc(o) + 8;        \
    c.in_delay = false;           \
    return done(o);                 \
  }
BRANCH(op_beq, RS == RT)
BRANCH(op_bne, RS != RT)
BRANCH(op_blez, s32(RS) <= 0)
BRANCH(op_bgtz, s32(RS) > 0)
BRANCH(op_bltz, s32(RS) < 0)
BRANCH(op_bgez, s32(RS) >= 0)
BRANCH_LINK(op_bltzal, s32(RS) < 0)
BRANCH_LINK(op_bgezal, s32(RS) >= 0)
BRANCH_LIKELY(op_beql, RS == RT)
BRANCH_LIKELY(op_bnel, RS != RT)
BRANCH_LIKELY(op_blezl, s32(RS) <= 0)
BRANCH_LIKELY(op_bgtzl, s32(RS) > 0)
BRANCH_LIKELY(op_bltzl, s32(RS) < 0)
BRANCH_LIKELY(op_bgezl, s32(RS) >= 0)
BRANCH_LIKELY_LINK(op_bltzall, s32(RS) < 0)
BRANCH_LIKELY_LINK(op_bgezall, s32(RS) >= 0)
H(op_b) {
  c.btaken = true;
  c.btarget = rel_target(c, o);
  return go<T>(c, o);
}
H(op_j) {
  c.btaken = true;
  // The upper four bits come from the delay slot's address, not the jump's own. For a jump at
  // 0x8FFFFFFC that address is 0x90000000, so the target lies in the 0x9 region.
  c.btarget = ((c.op_pc(o) + 4) & 0xF0000000u) | o.imm;
  return go<T>(c, o);
}
H(op_jal) {
  c.r[31] = c.op_pc(o) + 8;
  c.btaken = true;
  c.btarget = ((c.op_pc(o) + 4) & 0xF0000000u) | o.imm;
  return go<T>(c, o);
}
H(op_jr) {
  c.btaken = true;
  // The target isn't tested for alignment here. A misaligned one fails the tag test in chain, and
  // the address error is raised when lookup_block or step fetches from it.
  c.btarget = RS;
  return go<T>(c, o);
}
H(op_jalr) {
  // The target is read before the link is written, since rd and rs may be the same register.
  u32 t = RS;
  RD = c.op_pc(o) + 8;
  c.btaken = true;
  c.btarget = t;
  return go<T>(c, o);
}

// Block terminals.
// The block ran through (no op left it early: no exception, device access
// or state change): with the pc set, the block at the pc follows at once
// when the run loop would run it next, else the loop takes over. Its checks
// that a plain block cannot change (a stop, single-stepping, wait) need not
// be repeated; the deadline and the interrupts are. No interrupt was pending
// when the block began, and a plain block changes none of Status, the lines
// or the software bits: only a read of Cause can set the timer's bit, so the
// full test is needed only while that bit is set.
inline int chain(Cpu& c, unsigned n) {
  u32 pc = c.pc;
  // n is the length of the block just finished and isn't in c.cycles yet, so it is added for the
  // comparison. Returning n leaves it to the run loop to count that block.
  if (ZEMU_UNLIKELY(c.chain_left == 0) || c.cycles + n >= c.run_deadline ||
      (ZEMU_UNLIKELY(c.cause & ca::TI) && c.interrupt_pending()))
    return int(n);
  // The mask keeps the two low address bits, so a misaligned pc can't match a page address. The
  // generation test catches a page that was remembered before the fetch mappings changed.
  if ((pc & 0xFFFFF003u) != c.page_va || c.page_gen != c.fetch_gen) {
    // Another page: its decoded code through the soft TLB, as the run loop's look-up finds it.
    FetchEntry& f = c.cur->fx[(pc >> 12) & (kStlbSize - 1)];
    if (f.tag != (pc & 0xFFFFF003u))
      return int(n);
    c.page_va = f.tag;
    c.page_cp = f.page;
    c.page_gen = c.fetch_gen;
  }
  // There is an entry only where a block has already been decoded to start; for any other address
  // the run loop takes over and decodes one.
  Block* b = c.page_cp->entry[(pc & 0xFFFu) >> 2];
  if (!b)
    return int(n);
  // A finished block has to be counted here, because the value that comes back to run covers just
  // the last block of the chain. If a block of 5 ops chains to one of 3, this adds 5 and run adds
  // 3.
  --c.chain_left;
  c.cycles += n;
  c.retired += n;
  // Wrapping by mask works only while kPcRing is a power of two.
  c.pc_ring[c.pc_ring_pos++ & (Cpu::kPcRing - 1)] = pc;
  // Must be set before the first op runs: op_end and go work out the next pc from block_pc and the
  // op's index.
  c.block_pc = pc;
  return b->ops[0].fn(c, b->ops[0]);
}
PLAIN(op_end) {
  // The terminal's index equals the number of ops before it, so a block of 3 at 0x80001000
  // continues at 0x8000100C.
  c.pc = c.block_pc + 4u * o.idx;
  return chain(c, o.idx);
}
PLAIN(op_branch_end) {
  c.pc = c.btaken ? c.btarget : c.block_pc + 4u * o.idx;
  c.in_delay = false;
  return chain(c, o.idx);
}
// Goes on after an op: with the next op, or after a delay slot with the
// block's end.
template <int T>
inline int go(Cpu& c, const Op& o) {
  if constexpr (T == 0) {
    return next(c, o);
  } else {
    // Same result as op_branch_end: the delay slot's index is one below the terminal's, hence the
    // + 1 here and in the count passed to chain.
    c.pc = c.btaken ? c.btarget : c.block_pc + 4u * (o.idx + 1u);
    c.in_delay = false;
    return chain(c, o.idx + 1u);
  }
}
PLAIN(op_xpage_delay);  // below
// Follows a lone op (single step, a delay slot fetched across a page): the op went on.
PLAIN(op_fell_through) {
  (void)c;
  (void)o;
  // A marker and not an op count; step and op_xpage_delay compare against it to learn that the op
  // neither left nor set the pc.
  return kFellThrough;
}

// ------------------------------------------------ loads and stores
inline StlbEntry& rd_entry(Cpu& c, u32 va) { return c.cur->rd[(va >> 12) & (kStlbSize - 1)]; }
// Loads and stores have separate tables, so a page can take the fast path for reads while its
// writes still go through mem_write.
inline StlbEntry& wr_entry(Cpu& c, u32 va) { return c.cur->wr[(va >> 12) & (kStlbSize - 1)]; }
// The addend is relative to virtual address 0, so adding the full address gives the host pointer
// without masking out the page offset.
inline u8* host_of(const StlbEntry& e, u32 va) { return reinterpret_cast<u8*>(e.addend + va); }

// The slow half of each load lives apart, so that the fast half, which has
// no addressable locals, ends in a tail call to the next op.
#define LOAD(name, size, fast_expr, slow_expr)                          \
  template <int T>                                                      \
  ZEMU_NOINLINE int name##_slow(Cpu& c, const Op& o) {                  \
    u32 va = RS + o.imm;                                                \
    u32 v;                                                              \
    if (!c.mem_read(o, va, size, v))                                    \
      return not_done(o);                                               \
    WT = (slow_expr);                                                   \
    return after_slow<T>(c, o);                                         \
  }                                                                     \
  H(name) {                                                             \
    u32 va = RS + o.imm;                                                \
    StlbEntry& e = rd_entry(c, va);                                     \
    if (ZEMU_LIKELY(e.tag == (va & (0xFFFFF000u | (size - 1))))) {      \
      const u8* p = host_of(e, va);                                     \
      WT = (fast_expr);                                                 \
      return go<T>(c, o);                                               \
    }                                                                   \
    return name##_slow<T>(c, o);                                        \
  }
// The tag test keeps the low address bits of the access size: lw at 0x80001002 compares 0x80001002
// with the tag 0x80001000, misses, and mem_read deals with the address. One comparison thus covers
// both page and alignment. On the slow path the destination is written only after mem_read
// succeeds, so a fault leaves it unchanged.
LOAD(op_lw, 4, load_be32(p), v)
LOAD(op_lh, 2, u32(s32(s16(load_be16(p)))), u32(s32(s16(v))))
LOAD(op_lhu, 2, load_be16(p), v)
LOAD(op_lb, 1, u32(s32(s8(*p))), u32(s32(s8(v))))
LOAD(op_lbu, 1, *p, v)

#define STORE(name, size, fast_stmt)                                    \
  H(name) {                                                             \
    u32 va = RS + o.imm;                                                \
    StlbEntry& e = wr_entry(c, va);                                     \
    if (ZEMU_LIKELY(e.tag == (va & (0xFFFFF000u | (size - 1))))) {      \
      u8* p = host_of(e, va);                                           \
      fast_stmt;                                                        \
      return go<T>(c, o);                                               \
    }                                                                   \
    if (!c.mem_write(o, va, size, RT))                                  \
      return not_done(o);                                               \
    return after_slow<T>(c, o);                                         \
  }
STORE(op_sw, 4, store_be32(p, RT))
STORE(op_sh, 2, store_be16(p, u16(RT)))
STORE(op_sb, 1, *p = u8(RT))

// Unaligned word pieces (big-endian): lwl fills from the most significant byte.
// They access the aligned word holding va; faults name va itself, and swl/swr
// are stores (a missing or clean page raises TLBS or Mod).
inline u32 lwl_value(const Cpu& c, const Op& o, u32 va, u32 w) {
  // With va & 3 = 1, memory word 0x11223344 and rt 0xAABBCCDD, sh is 8: the word moves up to
  // 0x22334400 and the low byte 0xDD of rt is kept, giving 0x223344DD.
  unsigned sh = (va & 3) * 8;
  u32 keep = sh ? c.r[o.rt] & ((1u << sh) - 1) : 0;
  return (w << sh) | keep;
}
inline u32 lwr_value(const Cpu& c, const Op& o, u32 va, u32 w) {
  // The counterpart from the other end: with the same values and va & 3 = 1, sh is 16, the word
  // moves down to 0x00001122 and the upper half of rt is kept, giving 0xAABB1122.
  unsigned sh = (3 - (va & 3)) * 8;
  u32 keep = sh ? c.r[o.rt] & ~(0xFFFFFFFFu >> sh) : 0;
  return (w >> sh) | keep;
}
// Unlike LOAD, the tag test leaves out the low address bits, because these ops may start at any
// byte. The result goes through sa, as rt is still needed as a source for the bytes kept.
#define LOAD_PIECE(name, value)                                         \
  template <int T>                                                      \
  ZEMU_NOINLINE int name##_slow(Cpu& c, const Op& o) {                  \
    u32 va = RS + o.imm, w;                                             \
    if (!c.mem_read(o, va, 4, w, true))                                 \
      return not_done(o);                                               \
    c.r[o.sa] = value(c, o, va, w);                                     \
    return after_slow<T>(c, o);                                         \
  }                                                                     \
  H(name) {                                                             \
    u32 va = RS + o.imm;                                                \
    StlbEntry& e = rd_entry(c, va);                                     \
    if (ZEMU_LIKELY(e.tag == (va & 0xFFFFF000u))) {                     \
      c.r[o.sa] = value(c, o, va, load_be32(host_of(e, va & ~3u)));     \
      return go<T>(c, o);                                               \
    }                                                                   \
    return name##_slow<T>(c, o);                                        \
  }
LOAD_PIECE(op_lwl, lwl_value)
LOAD_PIECE(op_lwr, lwr_value)
template <int T>
inline int merge_word(Cpu& c, const Op& o, u32 va, u32 mask, u32 bits) {
  // mask marks the bits to replace in the aligned word. The fast path merges in host memory; the
  // slow path passes va unrounded, so that a fault can name the address the program used.
  StlbEntry& e = wr_entry(c, va);
  if (ZEMU_LIKELY(e.tag == (va & 0xFFFFF000u))) {
    u8* p = host_of(e, va & ~3u);
    store_be32(p, (load_be32(p) & ~mask) | (bits & mask));
    return go<T>(c, o);
  }
  if (!c.mem_merge(o, va, mask, bits))
    return not_done(o);
  return after_slow<T>(c, o);
}
H(op_swl) {
  u32 va = RS + o.imm;
  unsigned sh = (va & 3) * 8;
  // With va & 3 = 1 the mask is 0x00FFFFFF: rt 0xAABBCCDD stored over 0x11223344 leaves
  // 0x11AABBCC.
  return merge_word<T>(c, o, va, 0xFFFFFFFFu >> sh, RT >> sh);
}
H(op_swr) {
  u32 va = RS + o.imm;
  unsigned sh = (3 - (va & 3)) * 8;
  // With va & 3 = 1, sh is 16 and the mask 0xFFFF0000: rt 0xAABBCCDD stored over 0x11223344 leaves
  // 0xCCDD3344.
  return merge_word<T>(c, o, va, 0xFFFFFFFFu << sh, RT << sh);
}
H(op_ll) {
  u32 va = RS + o.imm, v;
  if (!c.mem_read(o, va, 4, v))
    return not_done(o);
  u32 pa = 0;
  // The address is translated a second time just to learn the physical one. The result isn't
  // tested, because the read of the same address has succeeded by now.
  c.translate(va, Access::Read, pa, &o, 0, false);
  // The link address is kept in units of 16 bytes: physical 0x1234 is stored as 0x123.
  c.lladdr = pa >> 4;
  c.llbit = true;
  WT = v;
  return after_slow<T>(c, o);
}
H(op_sc) {
  u32 va = RS + o.imm;
  // Without a link nothing is stored and 0 is returned through sa, but a misaligned address must
  // still raise its error, which mem_write would otherwise have been the one to find.
  if (!c.llbit) {
    if (va & 3) {
      c.raise_addr(EXC_ADES, c.op_pc(o), c.op_bd(o), va);
      return not_done(o);
    }
    c.r[o.sa] = 0;
    return go<T>(c, o);
  }
  if (!c.mem_write(o, va, 4, RT))
    return not_done(o);
  c.r[o.sa] = 1;
  return after_slow<T>(c, o);
}

// ------------------------------------------------ coprocessor 0
inline bool cp0_usable(const Cpu& c) { return !user_mode(c) || (c.status & st::CU0); }
H(op_mfc0) {
  if (!cp0_usable(c)) {
    c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);
    return not_done(o);
  }
  // Registers are numbered as register times 8 plus select, so register 16 select 1 is 129. The
  // op's own tick goes along for registers that change with time.
  WT = c.read_cp0(o.rd * 8 + o.sa, now_at(c, o));
  return go<T>(c, o);
}
H(op_mtc0) {
  if (!cp0_usable(c)) {
    c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);
    return not_done(o);
  }
  c.write_cp0(o.rd * 8 + o.sa, RT, now_at(c, o));
  return c.exit_after(o);  // translation or interrupt state may have changed
}
// Serves both di and ei. The old Status is written to rt before IE changes, and the block ends so
// that the run loop tests for interrupts with the new IE before the next instruction.
H(op_di) {
  if (!cp0_usable(c)) {
    c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);
    return not_done(o);
  }
  WT = c.status;
  if (o.imm)
    c.status |= st::IE;
  else
    c.status &= ~st::IE;
  return c.exit_after(o);
}
H(op_rdpgpr) {  // one register set: the current one
  if (!cp0_usable(c)) {
    c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);
    return not_done(o);
  }
  RD = RT;
  return go<T>(c, o);
}
// The body has to end the handler with its own return, as the macro adds none: go to continue the
// block, exit_after to leave it behind the op, or done when the body has set the pc itself.
#define CP0_OP(name, body)                                   \
  H(name) {                                                  \
    if (!cp0_usable(c)) {                                    \
      c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);    \
      return not_done(o);                                       \
    }                                                        \
    body                                                     \
  }
// Of the TLB ops only the probe goes on within the block; the others leave it, so later fetches
// and accesses are looked up afresh.
CP0_OP(op_tlbr, c.tlb_read(); return c.exit_after(o);)
CP0_OP(op_tlbp, c.tlb_probe(); return go<T>(c, o);)
CP0_OP(op_tlbwi, {
  c.tlb_write(c.index & 0x7FFFFFFFu);
  if (c.machine_check) {
    // tlb_write reports a conflict through this flag. It is cleared before the exception is
    // raised, or the next TLB write would report the same conflict again.
    c.machine_check = false;
    return c.fault(o, EXC_MCHECK);
  }
  return c.exit_after(o);
})
CP0_OP(op_tlbwr, {
  c.tlb_write(c.random_index(now_at(c, o)));
  if (c.machine_check) {
    c.machine_check = false;
    return c.fault(o, EXC_MCHECK);
  }
  return c.exit_after(o);
})
CP0_OP(op_eret, {
  if (c.status & st::ERL) {
    // ERL is tested first, so with both bits set the return goes to errorepc and EXL stays set for
    // a second eret. Clearing llbit on the way out makes a sc fail that was interrupted after its
    // ll.
    c.pc = c.errorepc;
    c.status &= ~st::ERL;
  } else {
    c.pc = c.epc;
    c.status &= ~st::EXL;
  }
  c.llbit = false;
  c.in_delay = false;
  c.update_mode();
  return done(o);
})
CP0_OP(op_deret, {
  if (!(c.debug & (1u << 30)))
    return c.fault(o, EXC_RI);
  c.pc = c.depc;
  c.debug &= ~((1u << 30) | 3u | 0x80000000u);
  c.in_delay = false;
  c.update_mode();
  return done(o);
})
CP0_OP(op_wait, {
  c.exit_after(o);
  c.waiting = true;
  return done(o);
})

H(op_cache) {
  if (!cp0_usable(c)) {
    c.raise(EXC_CPU, c.op_pc(o), c.op_bd(o), false, 0);
    return not_done(o);
  }
  u32 va = RS + o.imm;
  // The rt field holds the cache in its low two bits and the operation above them: 0x10 is
  // operation 4 on cache 0, 0x15 is operation 5 on cache 1.
  unsigned which = o.rt & 3, op = o.rt >> 2;
  if (op >= 4 && op <= 6) {  // hit operations translate the address
    u32 pa;
    if (!c.translate(va, Access::Read, pa, &o, 0, false))
      return not_done(o);
    // Only operation 4 on cache 0 drops decoded code. The other hit operations do nothing here
    // beyond translating the address, which can still fault as on hardware.
    if (which == 0 && op == 4)
      c.invalidate_code_line(pa);
  } else if (op == 1) {
    c.taglo[which == 0 ? 0 : 2] = 0;  // index load tag: no tags are kept
  }
  return c.exit_after(o);
}
H(op_synci) {
  u32 va = RS + o.imm;
  u32 pa;
  if (!c.translate(va, Access::Read, pa, &o, 0, false))
    return not_done(o);
  // Drops the code decoded from this line. The block is then left, so that even the instruction
  // right after synci is looked up again.
  c.invalidate_code_line(pa);
  return c.exit_after(o);
}

// ------------------------------------------------ decoding
struct Dec {
  Op& op;
  u32 w;
  u32 rs() const { return (w >> 21) & 31; }
  u32 rt() const { return (w >> 16) & 31; }
  u32 rd() const { return (w >> 11) & 31; }
  u32 sa() const { return (w >> 6) & 31; }
  u32 simm() const { return u32(s32(s16(w & 0xFFFF))); }
  u32 uimm() const { return w & 0xFFFF; }
};

// Maps $0 to the sink at index 32. Use it for destinations only: a source redirected to 32 would
// read whatever was last thrown away there.
inline u8 dst(u32 r) { return r ? u8(r) : u8(32); }


}  // namespace

// Field conventions: rs and rt name source registers. A destination register
// is stored with $0 replaced by the sink r[32], so handlers write without a
// test: rd for R-type ops, rt for I-type ops that do not read rt; lwl, lwr and
// sc, which read rt too, keep it and carry the destination in sa, and ins
// carries it in imm.
void Cpu::decode(u32 w, Op& op, bool slot) {
// Picks the handler form. step and op_xpage_delay decode a delay slot with slot false on purpose,
// as they finish the branch themselves and need the op to fall through to op_fell_through.
#define F(h) (slot ? h<1> : h<0>)
  Dec d{op, w};
  op.raw = w;
  op.flags = 0;
  op.imm = 0;
  op.rs = u8(d.rs());
  op.rt = u8(d.rt());
  op.rd = u8(d.rd());
  op.sa = u8(d.sa());
  u32 opc = w >> 26;
  auto R = [&](OpFn fn) {
    op.fn = fn;
    op.rd = dst(d.rd());
  };
  auto I = [&](OpFn fn, u32 imm) {  // destination rt
    op.fn = fn;
    op.imm = imm;
    op.rt = dst(d.rt());
  };
  // The 16-bit offset counts words, so it is sign-extended and shifted here once: 0xFFFF becomes
  // 0xFFFFFFFC, or -4.
  auto br = [&](OpFn fn) {
    op.fn = fn;
    op.imm = d.simm() << 2;
    op.flags |= kOpBranch;
  };
  // Leaves rt alone, which is right for stores, where it is a source. Plain loads redirect rt
  // after this call, while lwl, lwr and sc put their destination in sa.
  auto mem = [&](OpFn fn) {
    op.fn = fn;
    op.imm = d.simm();
  };
  auto ends = [&]() { op.flags |= kOpEnds; };
  switch (opc) {
    case 0x00: {  // SPECIAL
      u32 f = w & 63;
      switch (f) {
        case 0x00:
          if (d.rd() == 0)
            op.fn = F(op_nop);  // nop, ssnop, ehb
          else
            R(F(op_sll));
          return;
        case 0x01: op.fn = F(op_cpu1); op.imm = 1; return;  // movf/movt need the FPU
        case 0x02:
          // The rs field tells rotr (1) from srl (0); any other value is reserved. The variable
          // shifts below use the sa field in the same way.
          if (d.rs() == 1)
            R(F(op_rotr));
          else if (d.rs() == 0)
            R(F(op_srl));
          else
            op.fn = F(op_ri);
          return;
        case 0x03: R(F(op_sra)); return;
        case 0x04: R(F(op_sllv)); return;
        case 0x06:
          if (d.sa() == 1)
            R(F(op_rotrv));
          else if (d.sa() == 0)
            R(F(op_srlv));
          else
            op.fn = F(op_ri);
          return;
        case 0x07: R(F(op_srav)); return;
        case 0x08: op.fn = F(op_jr); op.flags |= kOpBranch; return;
        case 0x09: R(F(op_jalr)); op.flags |= kOpBranch; return;
        case 0x0A: R(F(op_movz)); return;
        case 0x0B: R(F(op_movn)); return;
        case 0x0C: op.fn = F(op_syscall); ends(); return;
        case 0x0D: op.fn = F(op_break); ends(); return;
        case 0x0F: op.fn = F(op_nop); return;  // sync
        case 0x10: case 0x12: {  // mfhi/mflo; a DSP accumulator in bits 22..21
          u32 ac = (w >> 21) & 3;
          if (ac) {
            R(f == 0x10 ? F(op_mfhi_ac) : F(op_mflo_ac));
            // The accumulator number becomes an index from 0: ac3 is stored as 2. ac0 is hi/lo and
            // keeps the plain handlers.
            op.sa = u8(ac - 1);
          } else {
            R(f == 0x10 ? F(op_mfhi) : F(op_mflo));
          }
          return;
        }
        case 0x11: case 0x13: case 0x18: case 0x19: {  // mthi/mtlo/mult/multu; ac in bits 12..11
          u32 ac = (w >> 11) & 3;
          if (ac) {
            op.fn = f == 0x11 ? F(op_mthi_ac) : f == 0x13 ? F(op_mtlo_ac) : f == 0x18 ? F(op_mult_ac) : F(op_multu_ac);
            op.sa = u8(ac - 1);
          } else {
            op.fn = f == 0x11 ? F(op_mthi) : f == 0x13 ? F(op_mtlo) : f == 0x18 ? F(op_mult) : F(op_multu);
          }
          return;
        }
        case 0x1A: op.fn = F(op_div); return;
        case 0x1B: op.fn = F(op_divu); return;
        case 0x20: R(F(op_add)); return;
        case 0x21:
          if (d.rt() == 0)
            R(F(op_move));
          else
            R(F(op_addu));
          return;
        case 0x22: R(F(op_sub)); return;
        case 0x23: R(F(op_subu)); return;
        case 0x24: R(F(op_and)); return;
        case 0x25:
          if (d.rt() == 0)
            R(F(op_move));
          else
            R(F(op_or));
          return;
        case 0x26: R(F(op_xor)); return;
        case 0x27: R(F(op_nor)); return;
        case 0x2A: R(F(op_slt)); return;
        case 0x2B: R(F(op_sltu)); return;
        case 0x30: op.fn = F(op_tge); return;
        case 0x31: op.fn = F(op_tgeu); return;
        case 0x32: op.fn = F(op_tlt); return;
        case 0x33: op.fn = F(op_tltu); return;
        case 0x34: op.fn = F(op_teq); return;
        case 0x36: op.fn = F(op_tne); return;
        default: op.fn = F(op_ri); return;
      }
    }
    case 0x01: {  // REGIMM
      switch (d.rt()) {
        case 0x00: br(F(op_bltz)); return;
        // Comparing $0 with zero is always true, so the unconditional handler saves the test; beq
        // of a register with itself is treated alike.
        case 0x01: br(d.rs() == 0 ? F(op_b) : F(op_bgez)); return;
        case 0x02: br(F(op_bltzl)); return;
        case 0x03: br(F(op_bgezl)); return;
        case 0x08: op.fn = F(op_tgei); op.imm = d.simm(); return;
        case 0x09: op.fn = F(op_tgeiu); op.imm = d.simm(); return;
        case 0x0A: op.fn = F(op_tlti); op.imm = d.simm(); return;
        case 0x0B: op.fn = F(op_tltiu); op.imm = d.simm(); return;
        case 0x0C: op.fn = F(op_teqi); op.imm = d.simm(); return;
        case 0x0E: op.fn = F(op_tnei); op.imm = d.simm(); return;
        case 0x10: br(F(op_bltzal)); return;
        case 0x11: br(F(op_bgezal)); return;
        case 0x12: br(F(op_bltzall)); return;
        case 0x13: br(F(op_bgezall)); return;
        case 0x1F: mem(F(op_synci)); ends(); return;
        default: op.fn = F(op_ri); return;
      }
    }
    // 26 bits shifted by 2 give the low 28 bits of the target. The upper four depend on where the
    // jump runs, so the handler adds them.
    case 0x02: op.fn = F(op_j); op.imm = (w & 0x03FFFFFFu) << 2; op.flags |= kOpBranch; return;
    case 0x03: op.fn = F(op_jal); op.imm = (w & 0x03FFFFFFu) << 2; op.flags |= kOpBranch; return;
    case 0x04: br(d.rs() == d.rt() ? F(op_b) : F(op_beq)); return;
    case 0x05: br(F(op_bne)); return;
    case 0x06: br(F(op_blez)); return;
    case 0x07: br(F(op_bgtz)); return;
    case 0x08: I(F(op_addi), d.simm()); return;
    case 0x09:
      if (d.rs() == 0)
        I(F(op_li), d.simm());
      else
        I(F(op_addiu), d.simm());
      return;
    case 0x0A: I(F(op_slti), d.simm()); return;
    case 0x0B: I(F(op_sltiu), d.simm()); return;
    case 0x0C: I(F(op_andi), d.uimm()); return;
    case 0x0D:
      if (d.rs() == 0)
        I(F(op_li), d.uimm());
      else
        I(F(op_ori), d.uimm());
      return;
    case 0x0E: I(F(op_xori), d.uimm()); return;
    case 0x0F: I(F(op_li), d.uimm() << 16); return;
    case 0x10: {  // COP0
      u32 rs = d.rs();
      if (rs == 0x00) { op.fn = F(op_mfc0); op.rt = dst(d.rt()); op.sa = w & 7; return; }
      if (rs == 0x04) { op.fn = F(op_mtc0); op.sa = w & 7; ends(); return; }
      if (rs == 0x0A) { op.fn = F(op_rdpgpr); op.rd = dst(d.rd()); return; }
      if (rs == 0x0E) { op.fn = F(op_rdpgpr); op.rd = dst(d.rd()); return; }  // wrpgpr: same set
      // Bit 5 is masked out of the comparison because it alone separates the two instructions:
      // 0x6000 is di and 0x6020 is ei.
      if (rs == 0x0B && (w & 0xFFDF) == 0x6000) {
        op.fn = F(op_di);
        op.rt = dst(d.rt());
        op.imm = (w >> 5) & 1;  // 1: ei
        ends();
        return;
      }
      if (rs >= 0x10) {
        switch (w & 63) {
          case 0x01: op.fn = F(op_tlbr); ends(); return;
          case 0x02: op.fn = F(op_tlbwi); ends(); return;
          case 0x06: op.fn = F(op_tlbwr); ends(); return;
          case 0x08: op.fn = F(op_tlbp); return;
          case 0x18: op.fn = F(op_eret); ends(); return;
          case 0x1F: op.fn = F(op_deret); ends(); return;
          case 0x20: op.fn = F(op_wait); ends(); return;
          default: break;
        }
      }
      op.fn = F(op_ri);
      return;
    }
    case 0x11: case 0x13: case 0x31: case 0x35: case 0x39: case 0x3D:
      op.fn = F(op_cpu1); op.imm = 1; return;  // no FPU: coprocessor 1 unusable
    case 0x12: case 0x32: case 0x36: case 0x3A: case 0x3E:
      op.fn = F(op_cpu1); op.imm = 2; return;
    case 0x14: br(F(op_beql)); return;
    case 0x15: br(F(op_bnel)); return;
    case 0x16: br(F(op_blezl)); return;
    case 0x17: br(F(op_bgtzl)); return;
    case 0x1C: {  // SPECIAL2
      u32 ac = (w >> 11) & 3;  // the DSP accumulator of madd/maddu/msub/msubu
      op.sa = u8(ac ? ac - 1 : 0);
      switch (w & 63) {
        case 0x00: op.fn = ac ? F(op_madd_ac) : F(op_madd); return;
        case 0x01: op.fn = ac ? F(op_maddu_ac) : F(op_maddu); return;
        case 0x02: R(F(op_mul)); return;
        case 0x04: op.fn = ac ? F(op_msub_ac) : F(op_msub); return;
        case 0x05: op.fn = ac ? F(op_msubu_ac) : F(op_msubu); return;
        case 0x20: R(F(op_clz)); return;
        case 0x21: R(F(op_clo)); return;
        case 0x3F: op.fn = F(op_sdbbp); ends(); return;
        default: op.fn = F(op_ri); return;
      }
    }
    case 0x1F: {  // SPECIAL3
      switch (w & 63) {
        // Only rt is a register here; rd and sa hold the field's size and position and must not be
        // redirected, or a size code of 0 would turn into 32.
        case 0x00: op.fn = F(op_ext); op.rt = dst(d.rt()); return;
        case 0x04: op.fn = F(op_ins); op.imm = dst(d.rt()); return;
        case 0x20:
          switch (d.sa()) {
            case 0x02: R(F(op_wsbh)); return;
            case 0x10: R(F(op_seb)); return;
            case 0x18: R(F(op_seh)); return;
            default: op.fn = F(op_ri); return;
          }
        case 0x38:  // the DSP's accumulator and control group: only rddsp and wrdsp
          if (d.sa() == 0x12) {
            R(F(op_rddsp));
            // The mask sits in different places: from bit 16 for rddsp, where rd is the
            // destination, and from bit 11 for wrdsp, where rs is the source.
            op.imm = dsp_fields((w >> 16) & 0x3FF);
          } else if (d.sa() == 0x13) {
            op.fn = F(op_wrdsp);
            op.imm = dsp_fields((w >> 11) & 0x3FF);
          } else {
            op.fn = F(op_ri);
          }
          return;
        // rd stays as decoded, since it names the hardware register to read and 0 is one of them.
        case 0x3B: op.fn = F(op_rdhwr); op.rt = dst(d.rt()); return;
        default: op.fn = F(op_ri); return;
      }
    }
    case 0x20: mem(F(op_lb)); op.rt = dst(d.rt()); return;
    case 0x21: mem(F(op_lh)); op.rt = dst(d.rt()); return;
    case 0x22: mem(F(op_lwl)); op.sa = dst(d.rt()); return;
    case 0x23: mem(F(op_lw)); op.rt = dst(d.rt()); return;
    case 0x24: mem(F(op_lbu)); op.rt = dst(d.rt()); return;
    case 0x25: mem(F(op_lhu)); op.rt = dst(d.rt()); return;
    case 0x26: mem(F(op_lwr)); op.sa = dst(d.rt()); return;
    case 0x28: mem(F(op_sb)); return;
    case 0x29: mem(F(op_sh)); return;
    case 0x2A: mem(F(op_swl)); return;
    case 0x2B: mem(F(op_sw)); return;
    case 0x2E: mem(F(op_swr)); return;
    case 0x2F: mem(F(op_cache)); ends(); return;
    case 0x30: mem(F(op_ll)); op.rt = dst(d.rt()); return;
    case 0x33: op.fn = F(op_nop); return;  // pref
    case 0x38: mem(F(op_sc)); op.sa = dst(d.rt()); return;
    default: op.fn = F(op_ri); return;
  }
}
#undef F

}  // namespace zemu

namespace zemu {
namespace {

// A branch in the last word of a page: its delay slot is fetched from the next
// page each time (that page's mapping may differ between runs of the block).
int op_xpage_delay(Cpu& c, const Op& o) {
  // This terminal's index equals the number of ops before it, which is also the index the delay
  // slot would have, so the address is that of the first word on the next page.
  u32 dva = c.block_pc + 4u * o.idx;
  u32 pa;
  if (!c.translate(dva, Access::Fetch, pa, nullptr, dva, true))
    return not_done(o);
  u8* p = c.bus.ram_ptr(pa);
  if (!p) {
    if (c.bus_error_hook)
      c.bus_error_hook(c, pa, dva, Access::Fetch, 4, dva);
    c.raise(EXC_IBE, dva, true);
    return not_done(o);
  }
  // The slot's op is followed by op_fell_through, so an op that goes on comes back here with
  // kFellThrough. It takes over this terminal's index, which keeps its tick and its address right.
  Op ds[2];
  Cpu::decode(load_be32(p), ds[0]);
  ds[0].idx = o.idx;
  ds[0].flags |= kOpDelaySlot;
  ds[1].fn = op_fell_through;
  int rc = ds[0].fn(c, ds[0]);
  if (rc == kFellThrough) {
    c.pc = c.btaken ? c.btarget : dva + 4;
    c.in_delay = false;
    return done(o);
  }
  // The op left on its own, through an exception or a device access, so its return value is passed
  // on and the pc it set is kept.
  return rc;
}

constexpr unsigned kMaxBlock = 128;

}  // namespace

// Finds the block that starts at va, decoding it on first use. A null result means an exception
// was raised on the way, so the caller only has to go round its loop again.
Block* Cpu::lookup_block(u32 va) {
  FetchEntry& f = cur->fx[(va >> 12) & (kStlbSize - 1)];
  CodePage* cp;
  if (ZEMU_LIKELY(f.tag == (va & 0xFFFFF003u))) {
    cp = f.page;
  } else {
    if (va & 3) {
      raise_addr(EXC_ADEL, va, false, va);
      return nullptr;
    }
    u32 pa;
    if (!translate(va, Access::Fetch, pa, nullptr, va, false))
      return nullptr;
    u8* host;
    cp = code_page_for(pa, host);
    if (!cp) {
      if (bus_error_hook)
        bus_error_hook(*this, pa, va, Access::Fetch, 4, va);
      raise(EXC_IBE, va, false);
      return nullptr;
    }
    // While a watch is active the entry isn't filled, so later fetches from this page go through
    // translate again.
    if (!watch_active()) {
      if (fetch_asid_bound_)
        track_asid_slot(&f.tag);
      f.tag = va & 0xFFFFF000u;
      f.page = cp;
    }
  }
  u32 off = va & 0xFFFu;
  // Blocks are keyed by their first instruction. A jump into the middle of a decoded block finds
  // no entry there and gets a block of its own, overlapping the first.
  Block* b = cp->entry[off >> 2];
  if (ZEMU_LIKELY(b))
    return b;

  // Decode a new block: straight-line code up to a branch and its delay slot,
  // an op that always leaves the block, the end of the page or kMaxBlock ops.
  const u8* host = bus.ram_ptr(cp->pa);
  // Room for the worst case: a branch as op 128, its delay slot and the terminal make 130.
  Op ops[kMaxBlock + 2];
  unsigned n = 0;
  u32 o = off;
  OpFn term = op_end;
  for (;;) {
    Op& op = ops[n];
    decode(load_be32(host + o), op);
    op.idx = u16(n);
    ++n;
    o += 4;
    if (op.flags & kOpBranch) {
      // The branch was the last word of the page, so its delay slot isn't decoded into the block:
      // the next page may be mapped elsewhere by the time this block runs again.
      if (o >= Bus::kPageSize) {
        term = op_xpage_delay;
        break;
      }
      Op& ds = ops[n];
      decode(load_be32(host + o), ds, true);
      ds.idx = u16(n);
      ds.flags |= kOpDelaySlot;
      ++n;
      o += 4;
      term = op_branch_end;
      break;
    }
    if ((op.flags & kOpEnds) || o >= Bus::kPageSize || n >= kMaxBlock)
      break;
  }
  Op& t = ops[n];
  std::memset(&t, 0, sizeof t);
  t.fn = term;
  t.idx = u16(n);
  // n + 1 ops are copied, the last being the terminal; the size is right because Block itself has
  // room for one op.
  size_t bytes = sizeof(Block) + n * sizeof(Op);
  b = static_cast<Block*>(std::malloc(bytes));
  b->offset = off;
  b->n = u16(n);
  std::memcpy(b->ops, ops, (n + 1) * sizeof(Op));
  cp->entry[off >> 2] = b;
  cp->blocks.push_back(b);
  // Marks exactly the bytes that were decoded, from off up to but not including o, with the delay
  // slot when it lies on this page.
  mark_code(cp, off, o);
  return b;
}

// Runs until the deadline, a halt, a wait or a stop reported by step. The slow test is made once
// per call, so tracing, breakpoints or watches switched on during a run take effect with the next
// call. The deadline is tested between blocks, so cycles may end up past it by part of a block.
StopReason Cpu::run(u64 deadline) {
  bool slow = trace_insns || !breakpoints.empty() || watch_active();
  run_deadline = deadline;
  page_va = kStlbEmpty;
  page_cp = nullptr;
  page_gen = fetch_gen;
  // Bounds the chain of blocks one call runs, should the compiler not turn
  // the calls from block to block into jumps.
  constexpr unsigned kChain = 64;
  // Profiling turns chaining off, because instructions are booked on the block that returned, and
  // a chain would hide the blocks before it.
  const unsigned chain = slow || profile ? 0 : kChain;
  while (cycles < run_deadline) {
    if (ZEMU_UNLIKELY(stop_request || halted))
      return StopReason::Halt;
    // A block can't start in a delay slot, since its first op would run without finishing the
    // branch; step does that with btaken and btarget.
    if (slow || in_delay) {
      StopReason s = step();
      if (s != StopReason::Step)
        return s;
      continue;
    }
    if (interrupt_pending())
      take_interrupt_if_pending();
    // With nothing to wake it the core stays in wait and the caller gets the reason, so it can
    // move time on to the next event.
    if (waiting) {
      if (!wake_pending())
        return StopReason::Wait;
      waiting = false;  // a pending interrupt ends wait even while IE is clear
    }
    Block* b;
    if ((pc & 0xFFFFF003u) == page_va && page_gen == fetch_gen && (b = page_cp->entry[(pc & 0xFFFu) >> 2])) {
    } else {
      b = lookup_block(pc);
      if (!b)
        continue;
      // lookup_block may have left the entry unfilled, so it is tested again before the page is
      // remembered for the quick test above and for chain.
      FetchEntry& f = cur->fx[(pc >> 12) & (kStlbSize - 1)];
      if (f.tag == (pc & 0xFFFFF000u)) {
        page_va = f.tag;
        page_cp = f.page;
        page_gen = fetch_gen;
      } else {
        page_va = kStlbEmpty;
      }
    }
    pc_ring[pc_ring_pos++ & (kPcRing - 1)] = pc;
    block_pc = pc;
    chain_left = chain;
    u64 n = u64(b->ops[0].fn(*this, b->ops[0]));
    cycles += n;
    retired += n;
    if (ZEMU_UNLIKELY(profile != nullptr) && (perfctl[0] & 0xFu))
      (*profile)[block_pc] += n;
    // Blocks dropped while running are freed only here, once no handler is working on them any
    // more; freeing them at once would pull the ops from under the running block.
    if (ZEMU_UNLIKELY(!deferred_free.empty()))
      free_deferred();
  }
  chain_left = 0;
  return StopReason::Deadline;
}

// Runs one instruction without the block cache. A branch and its delay slot take two calls: the
// first leaves in_delay, btaken and btarget set, and the second runs the slot and moves the pc to
// the target. run relies on this for tracing, breakpoints, watches and stray delay slots.
StopReason Cpu::step() {
  if (halted)
    return StopReason::Halt;
  // No interrupt is taken between a branch and its delay slot.
  if (!in_delay && take_interrupt_if_pending())
    return StopReason::Step;
  if (waiting) {
    if (!wake_pending())
      return StopReason::Wait;
    waiting = false;
  }
  u32 va = pc;
  if (!breakpoints.empty() && !step_over_breakpoint) {
    for (u32 bp : breakpoints)
      if (bp == va) {
        // The flag lets the next call pass this same address. Without it, resuming would report
        // the breakpoint again and never run the instruction.
        step_over_breakpoint = true;
        return StopReason::Breakpoint;
      }
  }
  step_over_breakpoint = false;
  bool bd = in_delay;
  // An instruction watch takes priority over the fetch's address, TLB and bus errors.
  if (ZEMU_UNLIKELY(watch_active()) && watch_hit(va, 4)) {
    raise(EXC_WATCH, va, bd);
    return StopReason::Step;
  }
  if (va & 3) {
    raise_addr(EXC_ADEL, va, bd, va);
    return StopReason::Step;
  }
  u32 pa;
  if (!translate(va, Access::Fetch, pa, nullptr, va, bd))
    return StopReason::Step;
  u8* p = bus.ram_ptr(pa);
  if (!p) {
    if (bus_error_hook)
      bus_error_hook(*this, pa, va, Access::Fetch, 4, va);
    raise(EXC_IBE, va, bd);
    return StopReason::Step;
  }
  u32 w = load_be32(p);
  Op ops[2];
  Op& op = ops[0];
  // Decoded in the plain form even in a delay slot: the other form would finish the branch itself
  // and could chain into further blocks.
  decode(w, op);
  op.idx = 0;
  if (bd)
    op.flags |= kOpDelaySlot;
  ops[1].fn = op_fell_through;
  block_pc = va;
  pc_ring[pc_ring_pos++ & (kPcRing - 1)] = va;
  if (trace_insns && trace_file)
    std::fprintf(trace_file, "%08x: %08x\n", va, w);
  int rc = op.fn(*this, op);
  // Cleared in case the op left it set, so that it can't end an unrelated block later.
  mmio_touched = false;
  if (rc == kFellThrough) {
    if (op.flags & kOpBranch) {
      in_delay = true;
      // Only the pc moves to the slot; btaken and btarget wait for the next call.
      pc = va + 4;
    } else if (bd) {
      pc = btaken ? btarget : va + 4;
      in_delay = false;
    } else {
      pc = va + 4;
    }
  } else if (rc == 0) {
    // With index 0 a result of 0 means the op didn't complete, so it adds nothing to cycles or
    // retired. The pc already points at the exception's handler or wherever the op left it.
    in_delay = false;
    free_deferred();
    return StopReason::Step;
  }
  // Reached by ops that fell through and by those that completed and set the pc themselves, such
  // as eret or a likely branch not taken.
  ++cycles;
  ++retired;
  if (ZEMU_UNLIKELY(profile != nullptr) && (perfctl[0] & 0xFu))
    (*profile)[va] += 1;
  free_deferred();
  return StopReason::Step;
}

}  // namespace zemu
