// The micro-assembler: one table of 112 instructions, one encoder that checks
// and places every operand, thin emitters that only permute their operands,
// and the label/relocation bookkeeping that patches branches afterwards.
#include <asm/uasm.h>
#include <zavik/bug.h>
#include <zavik/panic.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The operand kinds of each emitter form, and where its operands (a, b, c, d
// in call order) go in the encoder's kind order.
constexpr u32 F_rt_rs_simm = UASM_RS | UASM_RT | UASM_SIMM;
constexpr u32 F_rt_rs_uimm = UASM_RS | UASM_RT | UASM_UIMM;
constexpr u32 F_rt_simm = UASM_RT | UASM_SIMM;
constexpr u32 F_rd_rs_rt = UASM_RS | UASM_RT | UASM_RD;
// The same mask as the form above: a mask says which fields exist, while the argument order lives
// in the E_ macro with the same suffix.
constexpr u32 F_rd_rt_rs = UASM_RS | UASM_RT | UASM_RD;
constexpr u32 F_rd_rt_sa = UASM_RT | UASM_RD | UASM_SA;
constexpr u32 F_rt_simm_rs = UASM_RS | UASM_RT | UASM_SIMM;
constexpr u32 F_rs_rt_bimm = UASM_RS | UASM_RT | UASM_BIMM;
constexpr u32 F_rs_bimm = UASM_RS | UASM_BIMM;
constexpr u32 F_jimm = UASM_JIMM;
constexpr u32 F_rs = UASM_RS;
constexpr u32 F_rd = UASM_RD;
constexpr u32 F_rt = UASM_RT;
constexpr u32 F_rd_rs = UASM_RS | UASM_RD;
constexpr u32 F_rs_rt = UASM_RS | UASM_RT;
constexpr u32 F_rt_rd_sel = UASM_RT | UASM_RD | UASM_SEL;
constexpr u32 F_rt_rd = UASM_RT | UASM_RD;
constexpr u32 F_sa_rd = UASM_RD | UASM_SA;
constexpr u32 F_rd_rt = UASM_RT | UASM_RD;
constexpr u32 F_ext = UASM_RS | UASM_RT | UASM_RD | UASM_SA;
constexpr u32 F_ins = F_ext;
constexpr u32 F_dinsm = F_ext;
constexpr u32 F_dinsu = F_ext;
constexpr u32 F_code = UASM_CODE;
constexpr u32 F_sa = UASM_SA;
// For instructions whose match word is already complete. A row with both match and fields zero
// counts as unsupported in uasm_build_insn.
constexpr u32 F_none = 0;
constexpr u32 F_rt_rs_rd = UASM_RS | UASM_RT | UASM_RD;
constexpr u32 F_rs_rd = UASM_RS | UASM_RD;

// Counts rejected operands since the last uasm_clear_failures. Encoding goes on with the operand
// cut to its field, so a builder must look at this count before its code is used.
unsigned int failures;

// The file names the warnings report: operands in general, and branch
// offsets and jump targets.
constexpr const char *UASM_FILE = "arch/mips/mm/uasm";
constexpr const char *UASM_MIPS_FILE = "arch/mips/mm/uasm-mips";

bool check(bool ok, const char *file, int line, const char *msg) {
  if (!ok) {
    failures++;
    warn_slowpath_fmt(file, line, "%s", msg);
  }
  return ok;
}

// Takes a byte offset measured from the delay slot and yields the 16-bit word offset, with the
// sign moved to bit 15. For -8 the two halves are 0x8000 and 0x7ffe, together 0xfffe, which is -2
// words.
u32 place_bimm(long off) {
  check(off >= -0x20000 && off <= 0x1ffff, UASM_MIPS_FILE, __LINE__, "Micro-assembler field overflow\n");
  check(!(off & 3), UASM_MIPS_FILE, __LINE__, "Invalid micro-assembler branch target\n");
  return ((static_cast<unsigned long>(off) >> 16) & 0x8000) | ((static_cast<unsigned long>(off) >> 2) & 0x7fff);
}

// Unsigned fields are tested through u, so a negative operand turns into a huge value and fails
// the upper bound; signed fields are tested through v.
u32 place(u32 kind, long v) {
  unsigned long u = static_cast<unsigned long>(v);
  auto reg = [&](unsigned shift) {
    check(u <= 31, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
    return static_cast<u32>((u & 0x1f) << shift);
  };
  switch (kind) {
    case UASM_RS: return reg(21);
    case UASM_RT: return reg(16);
    case UASM_RD: return reg(11);
    case UASM_SA: return reg(6);
    case UASM_SIMM:
      check(v >= -0x8000 && v <= 0x7fff, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return u & 0xffff;
    case UASM_UIMM:
      check(u <= 0xffff, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return u & 0xffff;
    case UASM_BIMM: return place_bimm(v);
    case UASM_JIMM:
      // The target must be word-aligned with its top four bits already removed by the caller:
      // 0x00123450 is encoded as 0x48d14.
      check(!(u & 0xf0000003ul) && u <= 0xfffffffful, UASM_MIPS_FILE, __LINE__, "Micro-assembler field overflow\n");
      return (u >> 2) & 0x3ffffff;
    case UASM_FUNC:
      check(u <= 0x3f, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return u & 0x3f;
    case UASM_SEL:
      check(u <= 7, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return u & 7;
    case UASM_CODE:
      check(u <= 0xfffff, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return (u << 6) & 0x03ffffc0;
    // Nine signed bits placed at bits 15..7, so -1 becomes 0xff80.
    case UASM_SIMM9:
      check(v >= -0x100 && v <= 0xff, UASM_FILE, __LINE__, "Micro-assembler field overflow\n");
      return (u << 7) & 0xff80;
    default: return 0;
  }
}

}  // namespace

// Indexed by the uasm_op_ values. The form name in a row picks the F_ mask here and the E_ emitter
// below, so changing it changes both together.
const uasm_insn uasm_insn_table[uasm_op_count] = {
#define UASM_ROW(name, match, form) {match, F_##form},
    UASM_OPCODES(UASM_ROW)
#undef UASM_ROW
};

unsigned int uasm_failures() { return failures; }
void uasm_clear_failures() { failures = 0; }

// Walks the kind bits from UASM_RS up to UASM_SIMM9 and takes the next value for each bit the row
// has set. The values must therefore come in that order, not in call order, and there must be one
// for each set bit; nothing here checks their number. The buffer pointer ends one word further on,
// and the caller must have room for it.
void uasm_build_insn(u32 **buf, unsigned int opc, const long *vals) {
  if (opc >= uasm_op_count || (!uasm_insn_table[opc].match && !uasm_insn_table[opc].fields))
    panic("Unsupported Micro-assembler instruction %d", opc);
  const uasm_insn &ip = uasm_insn_table[opc];
  u32 op = ip.match;
  for (u32 kind = UASM_RS; kind <= UASM_SIMM9; kind <<= 1)
    if (ip.fields & kind)
      op |= place(kind, *vals++);
  **buf = op;
  (*buf)++;
}

// ---------------------------------------------------------------- emitters

#define L(x) static_cast<long>(x)
// The leading 0 keeps the array from being empty for forms without operands; v + 1 skips it again.
#define EMIT(name, ...)                     \
  {                                         \
    const long v[] = {0, ##__VA_ARGS__};    \
    uasm_build_insn(buf, uasm_op_##name, v + 1); \
  }
#define E_rt_rs_simm(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, int c) EMIT(name, L(b), L(a), L(c))
#define E_rt_rs_uimm(name) \
  void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(b), L(a), L(c))
#define E_rt_simm(name) void uasm_i_##name(u32 **buf, unsigned a, int b) EMIT(name, L(a), L(b))
// Assembler order is rd, rs, rt, but the encoder wants rs, rt, rd: a call with (2, 4, 5) passes 4,
// 5, 2.
#define E_rd_rs_rt(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(b), L(c), L(a))
#define E_rd_rt_rs(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(c), L(b), L(a))
#define E_rd_rt_sa(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(b), L(a), L(c))
#define E_rt_simm_rs(name) void uasm_i_##name(u32 **buf, unsigned a, int b, unsigned c) EMIT(name, L(c), L(a), L(b))
#define E_rs_rt_bimm(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, int c) EMIT(name, L(a), L(b), L(c))
#define E_rs_bimm(name) void uasm_i_##name(u32 **buf, unsigned a, int b) EMIT(name, L(a), L(b))
#define E_jimm(name) void uasm_i_##name(u32 **buf, unsigned long a) EMIT(name, L(a))
#define E_rs(name) void uasm_i_##name(u32 **buf, unsigned a) EMIT(name, L(a))
// Forms with a single unsigned operand can share one emitter, because the row's F_ mask decides
// which field the value goes to.
#define E_rd E_rs
#define E_rt E_rs
#define E_sa E_rs
#define E_code E_rs
#define E_rd_rs(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(b), L(a))
#define E_rs_rt(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(a), L(b))
#define E_rt_rd_sel(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(a), L(b), L(c))
#define E_rt_rd(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(a), L(b))
#define E_sa_rd(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(b), L(a))
#define E_rd_rt(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(b), L(a))
#define E_rt_rs_rd(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c) EMIT(name, L(b), L(a), L(c))
#define E_rs_rd(name) void uasm_i_##name(u32 **buf, unsigned a, unsigned b) EMIT(name, L(a), L(b))
// Bit fields: rt, rs, position c, size d; rd carries the last bit, sa the first.
#define E_ext(name) \
  void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c, unsigned d) EMIT(name, L(b), L(a), L(d) - 1, L(c))
// Inserting 8 bits at position 4 gives a last bit of 11 in rd and a first bit of 4 in sa.
#define E_ins(name) \
  void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c, unsigned d) EMIT(name, L(b), L(a), L(c) + L(d) - 1, L(c))
// For a field that starts below bit 32 and ends at or above it; the last bit is stored less 32.
// Position 4 and size 40 end at bit 43, so rd is 11.
#define E_dinsm(name) \
  void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c, unsigned d) EMIT(name, L(b), L(a), L(c) + L(d) - 33, L(c))
// For a field that lies wholly in the upper word, so both ends are stored less 32: position 36 and
// size 8 give rd 11 and sa 4.
#define E_dinsu(name)                                                               \
  void uasm_i_##name(u32 **buf, unsigned a, unsigned b, unsigned c, unsigned d)     \
      EMIT(name, L(b), L(a), L(c) + L(d) - 33, L(c) - 32)
#define E_none(name) void uasm_i_##name(u32 **buf) EMIT(name)

#define UASM_EMITTER(name, match, form) E_##form(name)
// Defines one uasm_i_ function for each row of the opcode list, the same list that fills
// uasm_insn_table.
UASM_OPCODES(UASM_EMITTER)
#undef UASM_EMITTER

// ---------------------------------------------------------------- labels and branches

void uasm_build_label(uasm_label_entry **lab, u32 *addr, int lid) {
  (*lab)->addr = addr;
  (*lab)->lab = lid;
  (*lab)++;
}

// addr must be the branch instruction itself. The uasm_il_ helpers therefore record *p before
// emitting, since the emitter advances it.
void uasm_r_mips_pc16(uasm_reloc_entry **rel, u32 *addr, int lid) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = lid;
  (*rel)++;
}

// Joins relocations to labels by id and ORs the offset into the branch, which relies on the branch
// having been emitted with offset 0. An id should be placed once in a handler: the search does not
// stop at the first match, and two different offsets would be ORed together. Forward and backward
// branches work alike, as all labels are known by now.
void uasm_resolve_relocs(uasm_reloc_entry *rel, uasm_label_entry *lab) {
  for (; rel->lab; rel++) {
    for (uasm_label_entry *l = lab; l->lab; l++) {
      if (rel->lab != l->lab)
        continue;
      if (rel->type != R_MIPS_PC16)
        panic("Unsupported Micro-assembler relocation %d", rel->type);
      // The hardware counts from the delay slot, hence the 4: a branch at 0x100 to a label at
      // 0x110 has offset 0xc, stored as 3 words.
      long off = (reinterpret_cast<long>(l->addr) - (reinterpret_cast<long>(rel->addr) + 4));
      *rel->addr |= place_bimm(off);
    }
  }
}

// off counts instructions, not bytes, because it is added to a u32 pointer. Entries outside first
// up to, but not including, end keep their address.
void uasm_move_relocs(uasm_reloc_entry *rel, u32 *first, u32 *end, long off) {
  for (; rel->lab; rel++)
    if (rel->addr >= first && rel->addr < end)
      rel->addr += off;
}

// A label placed exactly at end is not moved, so a label that has to travel with the code needs an
// instruction after it, as label_leave has with the eret in the refill handler.
void uasm_move_labels(uasm_label_entry *lab, u32 *first, u32 *end, long off) {
  for (; lab->lab; lab++)
    if (lab->addr >= first && lab->addr < end)
      lab->addr += off;
}

// Call it before uasm_resolve_relocs: afterwards both lists refer to the copy at target, and the
// branch words at first remain unpatched. The two areas must not overlap, as memcpy is used.
void uasm_copy_handler(uasm_reloc_entry *rel, uasm_label_entry *lab, u32 *first, u32 *end, u32 *target) {
  long off = target - first;
  memcpy(target, first, (end - first) * sizeof(u32));
  uasm_move_relocs(rel, first, end, off);
  uasm_move_labels(lab, first, end, off);
}

// Finds branches through their relocations, so a jump emitted directly, such as uasm_i_jr, is not
// reported even though it has a delay slot too.
int uasm_insn_has_bdelay(uasm_reloc_entry *rel, u32 *addr) {
  for (; rel->lab; rel++)
    if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
      return 1;
  return 0;
}

// Register 0 always equals itself, so this beq is an unconditional branch. As with the other
// helpers here, the delay slot is left for the caller to fill.
void uasm_il_b(u32 **p, uasm_reloc_entry **r, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, 0, 0, 0);
}
void uasm_il_beq(u32 **p, uasm_reloc_entry **r, unsigned r1, unsigned r2, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beq(p, r1, r2, 0);
}
void uasm_il_bne(u32 **p, uasm_reloc_entry **r, unsigned r1, unsigned r2, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bne(p, r1, r2, 0);
}
void uasm_il_beqz(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) { uasm_il_beq(p, r, reg, 0, lid); }
// The likely form cancels its delay slot when the branch is not taken, so an instruction placed
// there runs on the taken path alone.
void uasm_il_beqzl(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_beql(p, reg, 0, 0);
}
void uasm_il_bnez(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) { uasm_il_bne(p, r, reg, 0, lid); }
void uasm_il_bltz(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bltz(p, reg, 0);
}
void uasm_il_bgez(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgez(p, reg, 0);
}
void uasm_il_bgezl(u32 **p, uasm_reloc_entry **r, unsigned reg, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bgezl(p, reg, 0);
}
// Taken when the given bit of reg is clear; uasm_il_bbit1 is the opposite. Testing the bit in the
// branch saves an andi and a work register.
void uasm_il_bbit0(u32 **p, uasm_reloc_entry **r, unsigned reg, unsigned bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit0(p, reg, bit, 0);
}
void uasm_il_bbit1(u32 **p, uasm_reloc_entry **r, unsigned reg, unsigned bit, int lid) {
  uasm_r_mips_pc16(r, *p, lid);
  uasm_i_bbit1(p, reg, bit, 0);
}

// ---------------------------------------------------------------- addresses

void UASM_i_LA_mostly(u32 **buf, unsigned rs, long addr) { uasm_i_lui(buf, rs, uasm_rel_hi(addr)); }

// Emits one or two instructions depending on the address, so handler lengths vary with it. addiu
// sign-extends its operand, and the upper half must allow for that: 0x80018004 is built as
// 0x80020000 minus 0x7ffc.
void UASM_i_LA(u32 **buf, unsigned rs, long addr) {
  UASM_i_LA_mostly(buf, rs, addr);
  if (uasm_rel_lo(addr))
    uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

}  // namespace zavik
