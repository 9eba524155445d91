/* Arithmetic, logic, shifts, multiply/divide and the release 2 bit operations
 * over a table of operands; every result is printed. */
#include "rt.h"

/* Runs MIPS instructions on fixed operands and prints what each one leaves behind. Macros and
   hand-written functions wrap the instructions in inline assembly behind one of two signatures,
   taking two operands or one. The tables ops2 and ops1 pair these functions with printed names,
   and main walks them over vals: every pair of values for ops2, each single value for ops1. Output
   gathers in the buffer of rt.h, so main has to end with flush. */
static const u32 vals[] = {0, 1, 2, 3, 7, 31, 32, 33, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                           0x12345678, 0x7fffffff, 0x80000000, 0x80000001, 0xfffffffe, 0xffffffff,
                           0xdeadbeef, 0x0000ff00, 0xa5a5a5a5};
#define N (sizeof vals / sizeof vals[0])

/* The instruction sits in volatile asm with a and b in registers, so the compiler cannot work out
   the result itself. For the variable shifts b is the count and its low five bits alone matter: b
   = 33 shifts by 1, b = 32 by 0. */
#define R3(fn, insn) \
  static u32 fn(u32 a, u32 b) { u32 r; __asm__ volatile(insn " %0, %1, %2" : "=r"(r) : "r"(a), "r"(b)); return r; }
R3(op_addu, "addu") R3(op_subu, "subu") R3(op_and, "and") R3(op_or, "or") R3(op_xor, "xor")
R3(op_nor, "nor") R3(op_slt, "slt") R3(op_sltu, "sltu") R3(op_sllv, "sllv") R3(op_srlv, "srlv")
R3(op_srav, "srav") R3(op_rotrv, "rotrv") R3(op_mul, "mul")
static u32 op_movz(u32 a, u32 b) { u32 r = 0x5555; __asm__ volatile("movz %0, %1, %2" : "+r"(r) : "r"(a), "r"(b)); return r; }
/* movn writes r when b is nonzero, movz when b is zero. Otherwise r keeps 0x5555, so it has to be
   a read-write operand ("+r"), or the compiler could drop the starting value. */
static u32 op_movn(u32 a, u32 b) { u32 r = 0x5555; __asm__ volatile("movn %0, %1, %2" : "+r"(r) : "r"(a), "r"(b)); return r; }
/* The multiply and the read of hi or lo share one asm statement, so no generated code can
   overwrite the pair in between. The clobbers tell the compiler that both registers are lost. */
#define HILO(fn, insn, which) \
  static u32 fn(u32 a, u32 b) { u32 r; __asm__ volatile(insn " %1, %2\n\t" which " %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }
/* Signed and unsigned products differ in the high word: 0xffffffff by 0xffffffff gives hi 0 with
   mult and 0xfffffffe with multu, while lo is 1 in both. */
HILO(mult_lo, "mult", "mflo") HILO(mult_hi, "mult", "mfhi") HILO(multu_lo, "multu", "mflo")
HILO(multu_hi, "multu", "mfhi")
#define ACC(fn, insn, which) \
  static u32 fn(u32 a, u32 b) { u32 r; __asm__ volatile("mthi %2\n\tmtlo %1\n\t" insn " %1, %2\n\t" which " %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }
ACC(madd_lo, "madd", "mflo") ACC(madd_hi, "madd", "mfhi") ACC(maddu_lo, "maddu", "mflo")
ACC(maddu_hi, "maddu", "mfhi") ACC(msub_lo, "msub", "mflo") ACC(msub_hi, "msub", "mfhi")
ACC(msubu_lo, "msubu", "mflo") ACC(msubu_hi, "msubu", "mfhi")
static u32 div_lo(u32 a, u32 b) { u32 r; __asm__ volatile("div $0, %1, %2\n\tmflo %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }
/* With $0 as destination the assembler emits the bare divide, without its own check for zero. hi
   receives the remainder: 0xffffffff by 2 leaves 0xffffffff here (-1) but 1 in divu_hi. */
static u32 div_hi(u32 a, u32 b) { u32 r; __asm__ volatile("div $0, %1, %2\n\tmfhi %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }
static u32 divu_lo(u32 a, u32 b) { u32 r; __asm__ volatile("divu $0, %1, %2\n\tmflo %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }
static u32 divu_hi(u32 a, u32 b) { u32 r; __asm__ volatile("divu $0, %1, %2\n\tmfhi %0" : "=r"(r) : "r"(a), "r"(b) : "hi", "lo"); return r; }

#define R2(fn, insn) static u32 fn(u32 a) { u32 r; __asm__ volatile(insn " %0, %1" : "=r"(r) : "r"(a)); return r; }
R2(op_clz, "clz") R2(op_clo, "clo") R2(op_wsbh, "wsbh") R2(op_seb, "seb") R2(op_seh, "seh")

#define SH(fn, insn, n) static u32 fn(u32 a) { u32 r; __asm__ volatile(insn " %0, %1, " #n : "=r"(r) : "r"(a)); return r; }
SH(sll0, "sll", 0) SH(sll1, "sll", 1) SH(sll31, "sll", 31) SH(srl1, "srl", 1) SH(srl31, "srl", 31)
SH(sra1, "sra", 1) SH(sra31, "sra", 31) SH(rotr1, "rotr", 1) SH(rotr17, "rotr", 17)
SH(addiu_m1, "addiu", -1) SH(addiu_p, "addiu", 0x7fff) SH(slti_m1, "slti", -1) SH(slti_p, "slti", 0x100)
SH(sltiu_m1, "sltiu", -1) SH(sltiu_p, "sltiu", 0x100) SH(andi_f, "andi", 0xf0f0) SH(ori_f, "ori", 0xf0f0)
SH(xori_f, "xori", 0xffff)
static u32 ext_3_5(u32 a) { u32 r; __asm__ volatile("ext %0, %1, 3, 5" : "=r"(r) : "r"(a)); return r; }
static u32 ext_0_32(u32 a) { u32 r; __asm__ volatile("ext %0, %1, 0, 32" : "=r"(r) : "r"(a)); return r; }
static u32 ext_16_16(u32 a) { u32 r; __asm__ volatile("ext %0, %1, 16, 16" : "=r"(r) : "r"(a)); return r; }
/* Bits 4 to 11 of r take the low byte of a and the rest stays: a = 0xff turns 0xcccccccc into
   0xcccccffc. */
static u32 ins_4_8(u32 a) { u32 r = 0xcccccccc; __asm__ volatile("ins %0, %1, 4, 8" : "+r"(r) : "r"(a)); return r; }
static u32 ins_0_32(u32 a) { u32 r = 0xcccccccc; __asm__ volatile("ins %0, %1, 0, 32" : "+r"(r) : "r"(a)); return r; }
/* Bit 0 of a lands in bit 31, so a = 1 gives 0x80000000 and a = 2 gives 0. */
static u32 ins_31_1(u32 a) { u32 r = 0x0; __asm__ volatile("ins %0, %1, 31, 1" : "+r"(r) : "r"(a)); return r; }

typedef u32 (*fn2)(u32, u32);
typedef u32 (*fn1)(u32);
/* nonzero_b marks the divisions, for which main skips pairs whose second operand is zero. */
static const struct { const char* name; fn2 f; int nonzero_b; } ops2[] = {
    {"addu", op_addu, 0}, {"subu", op_subu, 0}, {"and", op_and, 0}, {"or", op_or, 0}, {"xor", op_xor, 0},
    {"nor", op_nor, 0}, {"slt", op_slt, 0}, {"sltu", op_sltu, 0}, {"sllv", op_sllv, 0}, {"srlv", op_srlv, 0},
    {"srav", op_srav, 0}, {"rotrv", op_rotrv, 0}, {"mul", op_mul, 0}, {"movz", op_movz, 0}, {"movn", op_movn, 0},
    {"mult.lo", mult_lo, 0}, {"mult.hi", mult_hi, 0}, {"multu.lo", multu_lo, 0}, {"multu.hi", multu_hi, 0},
    {"madd.lo", madd_lo, 0}, {"madd.hi", madd_hi, 0}, {"maddu.lo", maddu_lo, 0}, {"maddu.hi", maddu_hi, 0},
    {"msub.lo", msub_lo, 0}, {"msub.hi", msub_hi, 0}, {"msubu.lo", msubu_lo, 0}, {"msubu.hi", msubu_hi, 0},
    {"div.lo", div_lo, 1}, {"div.hi", div_hi, 1}, {"divu.lo", divu_lo, 1}, {"divu.hi", divu_hi, 1},
};
static const struct { const char* name; fn1 f; } ops1[] = {
    {"clz", op_clz}, {"clo", op_clo}, {"wsbh", op_wsbh}, {"seb", op_seb}, {"seh", op_seh},
    {"sll0", sll0}, {"sll1", sll1}, {"sll31", sll31}, {"srl1", srl1}, {"srl31", srl31}, {"sra1", sra1},
    {"sra31", sra31}, {"rotr1", rotr1}, {"rotr17", rotr17}, {"addiu-1", addiu_m1}, {"addiu+", addiu_p},
    {"slti-1", slti_m1}, {"slti+", slti_p}, {"sltiu-1", sltiu_m1}, {"sltiu+", sltiu_p}, {"andi", andi_f},
    {"ori", ori_f}, {"xori", xori_f}, {"ext3.5", ext_3_5}, {"ext0.32", ext_0_32}, {"ext16.16", ext_16_16},
    {"ins4.8", ins_4_8}, {"ins0.32", ins_0_32}, {"ins31.1", ins_31_1},
};

int main(void) {
  for (u32 k = 0; k < sizeof ops2 / sizeof ops2[0]; ++k)
    for (u32 i = 0; i < N; ++i)
      for (u32 j = 0; j < N; ++j) {
        if (ops2[k].nonzero_b && vals[j] == 0)
          continue;  /* the quotient of a division by zero is unpredictable */
        line(ops2[k].name, vals[i], vals[j], ops2[k].f(vals[i], vals[j]));
      }
  /* One-operand results share the line format of the pairs, with 0 printed in the place of b. */
  for (u32 k = 0; k < sizeof ops1 / sizeof ops1[0]; ++k)
    for (u32 i = 0; i < N; ++i)
      line(ops1[k].name, vals[i], 0, ops1[k].f(vals[i]));
  /* lui has no source register, so it fits neither table; the word printed is 87650000. */
  puts_("lui ");
  u32 r;
  __asm__ volatile("lui %0, 0x8765" : "=r"(r));
  hex(r);
  putc_('\n');
  flush();
  return 0;
}
