// The micro-assembler: writes MIPS instruction words into a caller's buffer
// at run time. A code cursor (u32 *, passed by reference) advances one word
// per emitter; branches to labels are recorded as relocations and patched by
// uasm_resolve_relocs once every label is known. Operands come in assembly
// order (destination first; loads, stores, cache and pref: register or
// operation, offset, base).
//
// An operand that does not fit its field is reported ("Micro-assembler field
// overflow") and counted; a generator checks uasm_failures() after it built a
// routine and refuses to install code with a truncated field.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Operand kinds of the instruction table, in the encoder's value order.
inline constexpr u32 UASM_RS = 0x001;
inline constexpr u32 UASM_RT = 0x002;
inline constexpr u32 UASM_RD = 0x004;
inline constexpr u32 UASM_SA = 0x008;
inline constexpr u32 UASM_SIMM = 0x010;
inline constexpr u32 UASM_UIMM = 0x020;
inline constexpr u32 UASM_BIMM = 0x040;
inline constexpr u32 UASM_JIMM = 0x080;
inline constexpr u32 UASM_FUNC = 0x100;
inline constexpr u32 UASM_SEL = 0x200;
inline constexpr u32 UASM_CODE = 0x400;
inline constexpr u32 UASM_SIMM9 = 0x800;

// Relocation types (the ELF MIPS numbers): only the 16-bit PC-relative
// branch is ever created; a 26-bit jump is recognised as having a delay slot.
inline constexpr unsigned int R_MIPS_26 = 4;
inline constexpr unsigned int R_MIPS_PC16 = 10;

// Caller-owned, zero-filled arrays; an entry with label id 0 ends them, so
// id 0 is never a real label.
struct uasm_label_entry {
  u32 *addr;
  int lab;
};
struct uasm_reloc_entry {
  u32 *addr;
  unsigned int type;
  int lab;
};

// One row per opcode number: fixed bits and operand kinds.
struct uasm_insn {
  u32 match;
  u32 fields;
};

// X(mnemonic, match, emitter form). The row order is the opcode numbering.
#define UASM_OPCODES(X)                                                                          \
  X(addiu, 0x24000000, rt_rs_simm) X(addu, 0x00000021, rd_rs_rt) X(and, 0x00000024, rd_rs_rt)  \
  X(andi, 0x30000000, rt_rs_uimm) X(bbit0, 0xC8000000, rs_rt_bimm)                             \
  X(bbit1, 0xE8000000, rs_rt_bimm) X(beq, 0x10000000, rs_rt_bimm)                              \
  X(beql, 0x50000000, rs_rt_bimm) X(bgez, 0x04010000, rs_bimm) X(bgezl, 0x04030000, rs_bimm)   \
  X(bgtz, 0x1C000000, rs_bimm) X(blez, 0x18000000, rs_bimm) X(bltz, 0x04000000, rs_bimm)       \
  X(bltzl, 0x04020000, rs_bimm) X(bne, 0x14000000, rs_rt_bimm) X(break, 0x0000000D, code)      \
  X(cache, 0xBC000000, rt_simm_rs) X(cfc1, 0x44400000, rt_rd) X(cfcmsa, 0x787E0019, sa_rd)     \
  X(ctc1, 0x44C00000, rt_rd) X(ctcmsa, 0x783E0019, sa_rd) X(daddiu, 0x64000000, rt_rs_simm)    \
  X(daddu, 0x0000002D, rd_rs_rt) X(ddivu, 0x0000001F, rs_rt) X(di, 0x41606000, rt)             \
  X(dins, 0x7C000007, ins) X(dinsm, 0x7C000005, dinsm) X(dinsu, 0x7C000006, dinsu)             \
  X(divu, 0x0000001B, rs_rt) X(dmfc0, 0x40200000, rt_rd_sel) X(dmtc0, 0x40A00000, rt_rd_sel)   \
  X(dmultu, 0x0000001D, rs_rt) X(drotr, 0x0020003A, rd_rt_sa) X(drotr32, 0x0020003E, rd_rt_sa) \
  X(dsbh, 0x7C0000A4, rd_rt) X(dshd, 0x7C000164, rd_rt) X(dsll, 0x00000038, rd_rt_sa)          \
  X(dsll32, 0x0000003C, rd_rt_sa) X(dsllv, 0x00000014, rd_rt_rs) X(dsra, 0x0000003B, rd_rt_sa) \
  X(dsra32, 0x0000003F, rd_rt_sa) X(dsrav, 0x00000017, rd_rt_rs) X(dsrl, 0x0000003A, rd_rt_sa) \
  X(dsrl32, 0x0000003E, rd_rt_sa) X(dsrlv, 0x00000016, rd_rt_rs) X(dsubu, 0x0000002F, rd_rs_rt) \
  X(eret, 0x42000018, none) X(ext, 0x7C000000, ext) X(ins, 0x7C000004, ins)                    \
  X(j, 0x08000000, jimm) X(jal, 0x0C000000, jimm) X(jalr, 0x00000009, rd_rs)                   \
  X(jr, 0x00000008, rs) X(lb, 0x80000000, rt_simm_rs) X(lbu, 0x90000000, rt_simm_rs)           \
  X(ld, 0xDC000000, rt_simm_rs) X(lddir, 0xC8000098, rt_rs_rd) X(ldpte, 0xC80000D8, rs_rd)     \
  X(ldx, 0x7C00020A, rd_rs_rt) X(lh, 0x84000000, rt_simm_rs) X(lhu, 0x94000000, rt_simm_rs)    \
  X(ll, 0xC0000000, rt_simm_rs) X(lld, 0xD0000000, rt_simm_rs) X(lui, 0x3C000000, rt_simm)     \
  X(lw, 0x8C000000, rt_simm_rs) X(lwu, 0x9C000000, rt_simm_rs) X(lwx, 0x7C00000A, rd_rs_rt)    \
  X(mfc0, 0x40000000, rt_rd_sel) X(mfhc0, 0x40400000, rt_rd_sel) X(mfhi, 0x00000010, rd)       \
  X(mflo, 0x00000012, rd) X(movn, 0x0000000B, rd_rs_rt) X(movz, 0x0000000A, rd_rs_rt)          \
  X(mtc0, 0x40800000, rt_rd_sel) X(mthc0, 0x40C00000, rt_rd_sel) X(mthi, 0x00000011, rs)       \
  X(mtlo, 0x00000013, rs) X(mul, 0x70000002, rd_rs_rt) X(multu, 0x00000019, rs_rt)             \
  X(nor, 0x00000027, rd_rs_rt) X(or, 0x00000025, rd_rs_rt) X(ori, 0x34000000, rt_rs_uimm)      \
  X(pref, 0xCC000000, rt_simm_rs) X(rfe, 0x42000010, none) X(rotr, 0x00200002, rd_rt_sa)       \
  X(sb, 0xA0000000, rt_simm_rs) X(sc, 0xE0000000, rt_simm_rs) X(scd, 0xF0000000, rt_simm_rs)   \
  X(sd, 0xFC000000, rt_simm_rs) X(sh, 0xA4000000, rt_simm_rs) X(sll, 0x00000000, rd_rt_sa)     \
  X(sllv, 0x00000004, rd_rt_rs) X(slt, 0x0000002A, rd_rs_rt) X(slti, 0x28000000, rt_rs_simm)   \
  X(sltiu, 0x2C000000, rt_rs_simm) X(sltu, 0x0000002B, rd_rs_rt) X(sra, 0x00000003, rd_rt_sa)  \
  X(srl, 0x00000002, rd_rt_sa) X(srlv, 0x00000006, rd_rt_rs) X(subu, 0x00000023, rd_rs_rt)     \
  X(sw, 0xAC000000, rt_simm_rs) X(sync, 0x0000000F, sa) X(syscall, 0x0000000C, code)           \
  X(tlbp, 0x42000008, none) X(tlbr, 0x42000001, none) X(tlbwi, 0x42000002, none)               \
  X(tlbwr, 0x42000006, none) X(wait, 0x42000020, code) X(wsbh, 0x7C0000A0, rd_rt)              \
  X(xor, 0x00000026, rd_rs_rt) X(xori, 0x38000000, rt_rs_uimm) X(yield, 0x7C000009, rd_rs)

enum uasm_opcode : unsigned int {
#define UASM_OPCODE_ENUM(name, match, form) uasm_op_##name,
  UASM_OPCODES(UASM_OPCODE_ENUM)
#undef UASM_OPCODE_ENUM
  uasm_op_count
};
static_assert(uasm_op_count == 112, "the table has 112 rows");

extern const uasm_insn uasm_insn_table[uasm_op_count];

// The shared encoder: vals holds one value per kind present in the row's
// fields, in kind order (RS, RT, RD, SA, SIMM, UIMM, BIMM, JIMM, FUNC, SEL,
// CODE, SIMM9). An unknown opcode panics.
void uasm_build_insn(u32 **buf, unsigned int opc, const long *vals);

// Number of operands found out of range since the last uasm_clear_failures.
unsigned int uasm_failures();
void uasm_clear_failures();

// Emitters, one per row, operands in assembly order.
void uasm_i_addiu(u32 **buf, unsigned int a, unsigned int b, int c);
void uasm_i_daddiu(u32 **buf, unsigned int a, unsigned int b, int c);
void uasm_i_slti(u32 **buf, unsigned int a, unsigned int b, int c);
void uasm_i_sltiu(u32 **buf, unsigned int a, unsigned int b, int c);
void uasm_i_andi(u32 **buf, unsigned int a, unsigned int b, unsigned int c);
void uasm_i_ori(u32 **buf, unsigned int a, unsigned int b, unsigned int c);
void uasm_i_xori(u32 **buf, unsigned int a, unsigned int b, unsigned int c);
void uasm_i_lui(u32 **buf, unsigned int a, int b);
#define UASM_DECL_R3(name) void uasm_i_##name(u32 **buf, unsigned int a, unsigned int b, unsigned int c);
#define UASM_R3_INSNS(X)                                                                       \
  X(addu) X(and) X(daddu) X(dsubu) X(movn) X(movz) X(mul) X(nor) X(or) X(slt) X(sltu) X(subu) \
  X(xor) X(lwx) X(ldx) X(sllv) X(srlv) X(dsllv) X(dsrlv) X(dsrav) X(sll) X(srl) X(sra) X(rotr) \
  X(dsll) X(dsll32) X(dsrl) X(dsrl32) X(dsra) X(dsra32) X(drotr) X(drotr32) X(mfc0) X(dmfc0)   \
  X(mfhc0) X(mtc0) X(dmtc0) X(mthc0) X(lddir)
UASM_R3_INSNS(UASM_DECL_R3)
#undef UASM_DECL_R3
#define UASM_DECL_MEM(name) void uasm_i_##name(u32 **buf, unsigned int a, int b, unsigned int c);
#define UASM_MEM_INSNS(X) \
  X(lb) X(lh) X(lw) X(lbu) X(lhu) X(lwu) X(sb) X(sh) X(sw) X(cache) X(ll) X(pref) X(lld) X(ld) X(sc) X(scd) X(sd)
UASM_MEM_INSNS(UASM_DECL_MEM)
#undef UASM_DECL_MEM
#define UASM_DECL_CBR(name) void uasm_i_##name(u32 **buf, unsigned int a, unsigned int b, int c);
UASM_DECL_CBR(beq) UASM_DECL_CBR(bne) UASM_DECL_CBR(beql) UASM_DECL_CBR(bbit0) UASM_DECL_CBR(bbit1)
#undef UASM_DECL_CBR
#define UASM_DECL_SBR(name) void uasm_i_##name(u32 **buf, unsigned int a, int b);
UASM_DECL_SBR(bltz) UASM_DECL_SBR(bgez) UASM_DECL_SBR(bltzl) UASM_DECL_SBR(bgezl) UASM_DECL_SBR(blez)
UASM_DECL_SBR(bgtz)
#undef UASM_DECL_SBR
void uasm_i_j(u32 **buf, unsigned long target);
void uasm_i_jal(u32 **buf, unsigned long target);
#define UASM_DECL_R1(name) void uasm_i_##name(u32 **buf, unsigned int a);
UASM_DECL_R1(jr) UASM_DECL_R1(mthi) UASM_DECL_R1(mtlo) UASM_DECL_R1(mfhi) UASM_DECL_R1(mflo) UASM_DECL_R1(di)
UASM_DECL_R1(sync)
#undef UASM_DECL_R1
#define UASM_DECL_R2(name) void uasm_i_##name(u32 **buf, unsigned int a, unsigned int b);
UASM_DECL_R2(jalr) UASM_DECL_R2(yield) UASM_DECL_R2(multu) UASM_DECL_R2(divu) UASM_DECL_R2(dmultu)
UASM_DECL_R2(ddivu) UASM_DECL_R2(cfc1) UASM_DECL_R2(ctc1) UASM_DECL_R2(cfcmsa) UASM_DECL_R2(ctcmsa)
UASM_DECL_R2(wsbh) UASM_DECL_R2(dsbh) UASM_DECL_R2(dshd) UASM_DECL_R2(ldpte)
#undef UASM_DECL_R2
#define UASM_DECL_BF(name) void uasm_i_##name(u32 **buf, unsigned int a, unsigned int b, unsigned int c, unsigned int d);
UASM_DECL_BF(ext) UASM_DECL_BF(ins) UASM_DECL_BF(dins) UASM_DECL_BF(dinsm) UASM_DECL_BF(dinsu)
#undef UASM_DECL_BF
void uasm_i_syscall(u32 **buf, unsigned int a);
void uasm_i_break(u32 **buf, unsigned int a);
void uasm_i_wait(u32 **buf, unsigned int a);
#define UASM_DECL_NONE(name) void uasm_i_##name(u32 **buf);
UASM_DECL_NONE(tlbr) UASM_DECL_NONE(tlbwi) UASM_DECL_NONE(tlbwr) UASM_DECL_NONE(tlbp) UASM_DECL_NONE(rfe)
UASM_DECL_NONE(eret)
#undef UASM_DECL_NONE

// Pseudo-instructions.
inline void uasm_i_nop(u32 **buf) { uasm_i_sll(buf, 0, 0, 0); }
inline void uasm_i_ehb(u32 **buf) { uasm_i_sll(buf, 0, 0, 3); }

// Labels and relocations.
void uasm_build_label(uasm_label_entry **lab, u32 *addr, int lid);
void uasm_r_mips_pc16(uasm_reloc_entry **rel, u32 *addr, int lid);
void uasm_resolve_relocs(uasm_reloc_entry *rel, uasm_label_entry *lab);
void uasm_move_relocs(uasm_reloc_entry *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(uasm_label_entry *lab, u32 *first, u32 *end, long off);
void uasm_copy_handler(uasm_reloc_entry *rel, uasm_label_entry *lab, u32 *first, u32 *end, u32 *target);
int uasm_insn_has_bdelay(uasm_reloc_entry *rel, u32 *addr);

// Branches to labels: a relocation at the cursor, then the branch with offset 0.
void uasm_il_b(u32 **p, uasm_reloc_entry **r, int lid);
void uasm_il_beq(u32 **p, uasm_reloc_entry **r, unsigned int r1, unsigned int r2, int lid);
void uasm_il_bne(u32 **p, uasm_reloc_entry **r, unsigned int r1, unsigned int r2, int lid);
void uasm_il_beqz(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_beqzl(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_bnez(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_bltz(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_bgez(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_bgezl(u32 **p, uasm_reloc_entry **r, unsigned int reg, int lid);
void uasm_il_bbit0(u32 **p, uasm_reloc_entry **r, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **p, uasm_reloc_entry **r, unsigned int reg, unsigned int bit, int lid);

// Address halves: uasm_rel_hi(v) * 65536 + uasm_rel_lo(v) == v.
inline int uasm_rel_hi(long val) { return static_cast<s16>(((static_cast<unsigned long>(val) + 0x8000) >> 16) & 0xffff); }
inline int uasm_rel_lo(long val) { return static_cast<s16>(static_cast<unsigned long>(val) & 0xffff); }
// lui only; the caller puts uasm_rel_lo(addr) into the next load or addiu.
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, long addr);
// lui, and addiu when the low half is not 0.
void UASM_i_LA(u32 **buf, unsigned int rs, long addr);
// Every address of this 32-bit system is a sign-extended 32-bit value.
inline int uasm_in_compat_space_p(long) { return 1; }

}  // namespace zavik
