// The micro-assembler against the cross assembler: each emitter call is
// compared word for word with llvm-mc's encoding of the same instruction, so
// the table and its test cannot share a mistake. Then the operand checks, the
// address halves, and labels with their relocations.
#include <asm/uasm.h>
#include <gtest/gtest.h>
#include <host/services.h>
#include <host/cross_asm.h>

#include <string>
#include <vector>

namespace zavik {
namespace {

using emit_fn = void (*)(u32 **);
// One table row pairs a line of assembler text with an emitter call that should produce the same
// word. The two argument orders can differ: the lwx row reads "$3, $4($5)" but passes 3, 5, 4,
// because the emitter takes the base before the index.
struct enc_case {
  const char *text;  // the instruction for llvm-mc
  emit_fn emit;
};

// Wraps the emitter call in a lambda without captures, which converts to the plain function
// pointer emit_fn. The call in a row has to use the name p, the lambda's parameter.
#define C(text, ...) {text, [](u32 **p) { __VA_ARGS__; }}

// Instructions of the processors this system runs on (MIPS32r2, with the
// vector-unit and multithreading control moves).
const enc_case kMips32[] = {
    C("addiu $3, $4, -32768", uasm_i_addiu(p, 3, 4, -32768)),
    C("addiu $31, $0, 32767", uasm_i_addiu(p, 31, 0, 32767)),
    C("addu $3, $4, $5", uasm_i_addu(p, 3, 4, 5)),
    C("and $3, $4, $5", uasm_i_and(p, 3, 4, 5)),
    C("andi $3, $4, 0xffff", uasm_i_andi(p, 3, 4, 0xffff)),
    C("beq $3, $4, -8", uasm_i_beq(p, 3, 4, -8)),
    C("beql $3, $0, 131068", uasm_i_beql(p, 3, 0, 131068)),
    C("bgez $3, 12", uasm_i_bgez(p, 3, 12)),
    C("bgezl $3, -131072", uasm_i_bgezl(p, 3, -131072)),
    C("bgtz $7, 4", uasm_i_bgtz(p, 7, 4)),
    C("blez $7, 4", uasm_i_blez(p, 7, 4)),
    C("bltz $7, -4", uasm_i_bltz(p, 7, -4)),
    C("bltzl $7, 16", uasm_i_bltzl(p, 7, 16)),
    C("bne $3, $4, 40", uasm_i_bne(p, 3, 4, 40)),
    C("break 0, 3", uasm_i_break(p, 3)),
    C("cache 0x15, -4($5)", uasm_i_cache(p, 0x15, -4, 5)),
    C("cfc1 $3, $31", uasm_i_cfc1(p, 3, 31)),
    C("cfcmsa $3, $1", uasm_i_cfcmsa(p, 3, 1)),
    C("ctc1 $3, $31", uasm_i_ctc1(p, 3, 31)),
    C("ctcmsa $1, $3", uasm_i_ctcmsa(p, 1, 3)),
    C("di $3", uasm_i_di(p, 3)),
    C("divu $zero, $3, $4", uasm_i_divu(p, 3, 4)),
    C("eret", uasm_i_eret(p)),
    C("ext $3, $4, 12, 17", uasm_i_ext(p, 3, 4, 12, 17)),
    C("ins $3, $4, 8, 4", uasm_i_ins(p, 3, 4, 8, 4)),
    C("j 0x0ffffffc", uasm_i_j(p, 0x0ffffffc)),
    C("jal 0x400", uasm_i_jal(p, 0x400)),
    C("jalr $3, $4", uasm_i_jalr(p, 3, 4)),
    C("jr $31", uasm_i_jr(p, 31)),
    C("lb $3, -1($4)", uasm_i_lb(p, 3, -1, 4)),
    C("lbu $3, 1($4)", uasm_i_lbu(p, 3, 1, 4)),
    C("lh $3, 2($4)", uasm_i_lh(p, 3, 2, 4)),
    C("lhu $3, 2($4)", uasm_i_lhu(p, 3, 2, 4)),
    C("ll $3, 0($4)", uasm_i_ll(p, 3, 0, 4)),
    C("lui $3, 0x8001", uasm_i_lui(p, 3, -0x7fff)),
    C("lw $26, 0x7ffc($27)", uasm_i_lw(p, 26, 0x7ffc, 27)),
    C("lwx $3, $4($5)", uasm_i_lwx(p, 3, 5, 4)),
    C("mfc0 $3, $12, 2", uasm_i_mfc0(p, 3, 12, 2)),
    C("mfhi $3", uasm_i_mfhi(p, 3)),
    C("mflo $3", uasm_i_mflo(p, 3)),
    C("movn $3, $4, $5", uasm_i_movn(p, 3, 4, 5)),
    C("movz $3, $4, $5", uasm_i_movz(p, 3, 4, 5)),
    C("mtc0 $3, $31, 7", uasm_i_mtc0(p, 3, 31, 7)),
    C("mthi $3", uasm_i_mthi(p, 3)),
    C("mtlo $3", uasm_i_mtlo(p, 3)),
    C("mul $3, $4, $5", uasm_i_mul(p, 3, 4, 5)),
    C("multu $3, $4", uasm_i_multu(p, 3, 4)),
    C("nor $3, $4, $5", uasm_i_nor(p, 3, 4, 5)),
    C("or $3, $4, $5", uasm_i_or(p, 3, 4, 5)),
    C("ori $3, $4, 0x8000", uasm_i_ori(p, 3, 4, 0x8000)),
    C("pref 30, 128($4)", uasm_i_pref(p, 30, 128, 4)),
    C("rotr $3, $4, 31", uasm_i_rotr(p, 3, 4, 31)),
    C("sb $3, 1($4)", uasm_i_sb(p, 3, 1, 4)),
    C("sc $3, 0($4)", uasm_i_sc(p, 3, 0, 4)),
    C("sh $3, 2($4)", uasm_i_sh(p, 3, 2, 4)),
    C("sll $3, $4, 2", uasm_i_sll(p, 3, 4, 2)),
    C("sllv $3, $4, $5", uasm_i_sllv(p, 3, 4, 5)),
    C("slt $3, $4, $5", uasm_i_slt(p, 3, 4, 5)),
    C("slti $3, $4, -1", uasm_i_slti(p, 3, 4, -1)),
    C("sltiu $3, $4, 7", uasm_i_sltiu(p, 3, 4, 7)),
    C("sltu $3, $4, $5", uasm_i_sltu(p, 3, 4, 5)),
    C("sra $3, $4, 1", uasm_i_sra(p, 3, 4, 1)),
    C("srl $3, $4, 22", uasm_i_srl(p, 3, 4, 22)),
    C("srlv $3, $4, $5", uasm_i_srlv(p, 3, 4, 5)),
    C("subu $3, $4, $5", uasm_i_subu(p, 3, 4, 5)),
    C("sw $0, -4($4)", uasm_i_sw(p, 0, -4, 4)),
    C("sync 3", uasm_i_sync(p, 3)),
    C("syscall 74565", uasm_i_syscall(p, 74565)),
    C("tlbp", uasm_i_tlbp(p)),
    C("tlbr", uasm_i_tlbr(p)),
    C("tlbwi", uasm_i_tlbwi(p)),
    C("tlbwr", uasm_i_tlbwr(p)),
    C("wsbh $3, $4", uasm_i_wsbh(p, 3, 4)),
    C("xor $3, $4, $5", uasm_i_xor(p, 3, 4, 5)),
    C("xori $3, $4, 0xffff", uasm_i_xori(p, 3, 4, 0xffff)),
    C("yield $3, $4", uasm_i_yield(p, 3, 4)),
    C("nop", uasm_i_nop(p)),
    C("ehb", uasm_i_ehb(p)),
};

// The 64-bit rows, for the processors the table also serves.
const enc_case kMips64[] = {
    C("daddiu $3, $4, -5", uasm_i_daddiu(p, 3, 4, -5)),
    C("daddu $3, $4, $5", uasm_i_daddu(p, 3, 4, 5)),
    C("ddivu $zero, $3, $4", uasm_i_ddivu(p, 3, 4)),
    C("dins $3, $4, 4, 8", uasm_i_dins(p, 3, 4, 4, 8)),
    C("dinsm $3, $4, 4, 36", uasm_i_dinsm(p, 3, 4, 4, 36)),
    C("dinsu $3, $4, 36, 8", uasm_i_dinsu(p, 3, 4, 36, 8)),
    C("dmfc0 $3, $5, 2", uasm_i_dmfc0(p, 3, 5, 2)),
    C("dmtc0 $3, $5, 2", uasm_i_dmtc0(p, 3, 5, 2)),
    C("dmultu $3, $4", uasm_i_dmultu(p, 3, 4)),
    C("drotr $3, $4, 5", uasm_i_drotr(p, 3, 4, 5)),
    C("drotr32 $3, $4, 5", uasm_i_drotr32(p, 3, 4, 5)),
    C("dsbh $3, $4", uasm_i_dsbh(p, 3, 4)),
    C("dshd $3, $4", uasm_i_dshd(p, 3, 4)),
    C("dsll $3, $4, 5", uasm_i_dsll(p, 3, 4, 5)),
    C("dsll32 $3, $4, 5", uasm_i_dsll32(p, 3, 4, 5)),
    C("dsllv $3, $4, $5", uasm_i_dsllv(p, 3, 4, 5)),
    C("dsra $3, $4, 5", uasm_i_dsra(p, 3, 4, 5)),
    C("dsra32 $3, $4, 5", uasm_i_dsra32(p, 3, 4, 5)),
    C("dsrav $3, $4, $5", uasm_i_dsrav(p, 3, 4, 5)),
    C("dsrl $3, $4, 5", uasm_i_dsrl(p, 3, 4, 5)),
    C("dsrl32 $3, $4, 5", uasm_i_dsrl32(p, 3, 4, 5)),
    C("dsrlv $3, $4, $5", uasm_i_dsrlv(p, 3, 4, 5)),
    C("dsubu $3, $4, $5", uasm_i_dsubu(p, 3, 4, 5)),
    C("ld $3, -8($4)", uasm_i_ld(p, 3, -8, 4)),
    C("lld $3, 8($4)", uasm_i_lld(p, 3, 8, 4)),
    C("lwu $3, 4($4)", uasm_i_lwu(p, 3, 4, 4)),
    C("scd $3, 8($4)", uasm_i_scd(p, 3, 8, 4)),
    C("sd $3, 8($4)", uasm_i_sd(p, 3, 8, 4)),
};

// The bit-test branches of one more processor family.
const enc_case kOcteon[] = {
    C("bbit0 $3, 5, 8", uasm_i_bbit0(p, 3, 5, 8)),
    C("bbit1 $3, 31, -4", uasm_i_bbit1(p, 3, 31, -4)),
};

#undef C

// Emits the whole table into one vector and hands all the texts to llvm-mc in a single run, so the
// two results are matched by index alone. The order of the rows does not matter, but each text
// must assemble to exactly one word.
void expect_like_assembler(const enc_case *cases, size_t n, const char *cpu) {
  std::string src;
  std::vector<u32> ours(n);
  for (size_t i = 0; i < n; i++) {
    src += std::string(cases[i].text) + "\n";
    // Each row starts from its own slot, not from where the last emitter stopped. An emitter that
    // moves the pointer by the wrong amount is reported for its own row and does not shift the
    // rows after it.
    u32 *p = &ours[i];
    cases[i].emit(&p);
    EXPECT_EQ(p, &ours[i] + 1) << cases[i].text << ": one word per emitter";
  }
  std::vector<u32> theirs = host::assemble_mips(src, cpu);
  // The size has to be settled before theirs[i] is read below. A failed ASSERT returns from this
  // helper only, so the calling test still goes on to its next table.
  ASSERT_EQ(theirs.size(), n) << "llvm-mc refused the cases for " << cpu;
  for (size_t i = 0; i < n; i++)
    EXPECT_EQ(ours[i], theirs[i]) << cases[i].text << std::hex << ": 0x" << ours[i] << " != 0x" << theirs[i];
}

TEST(Uasm, EncodingsMatchTheAssembler) {
  // Warnings and failures are counted in global state that earlier tests may have changed, so both
  // counts start from zero here.
  host::reset_warnings();
  uasm_clear_failures();
  expect_like_assembler(kMips32, std::size(kMips32), "mips32r2");
  expect_like_assembler(kMips64, std::size(kMips64), "mips64r2");
  expect_like_assembler(kOcteon, std::size(kOcteon), "octeon");
  // Several rows sit at the edge of their field, such as addiu with -32768 and 32767, or branches
  // of 131068 and -131072 bytes. Zero counts show that these limits are still accepted without a
  // warning.
  EXPECT_EQ(host::warnings.count, 0);
  EXPECT_EQ(uasm_failures(), 0u);
}

// Rows the cross assembler does not know: their words from the instruction
// formats (rs, rt, rd, sa fields over the fixed bits).
TEST(Uasm, RowsWithoutAnAssemblerSpelling) {
  // The seven emitters share one pointer, so their words land one after another in buf[0] to
  // buf[6].
  u32 buf[8];
  u32 *p = buf;
  uasm_i_lddir(&p, 26, 27, 3);  // rt, rs, level
  uasm_i_ldpte(&p, 27, 1);      // rs, odd half
  uasm_i_ldx(&p, 3, 4, 5);
  uasm_i_mfhc0(&p, 3, 2, 0);
  uasm_i_mthc0(&p, 3, 2, 0);
  uasm_i_wait(&p, 0x12);
  uasm_i_rfe(&p);
  // Register operands go to bit 21 (rs), bit 16 (rt) and bit 11 (rd). In the first word 27 << 21
  // is 0x03600000, 26 << 16 is 0x001a0000 and 3 << 11 is 0x1800, which together with 0xC8000098
  // gives 0xCB7A1898.
  const u32 want[] = {0xC8000098u | 27u << 21 | 26u << 16 | 3u << 11, 0xC80000D8u | 27u << 21 | 1u << 11,
                      0x7C00020Au | 4u << 21 | 5u << 16 | 3u << 11,   0x40400000u | 3u << 16 | 2u << 11,
                      0x40C00000u | 3u << 16 | 2u << 11,              0x42000020u | 0x12u << 6,
                      0x42000010u};
  ASSERT_EQ(p, buf + 7);
  for (int i = 0; i < 7; i++)
    EXPECT_EQ(buf[i], want[i]) << i;
}

// A zero match is not enough to call a row empty, because an instruction such as sll has no fixed
// bits set. Only a row that also has no operand fields counts as missing.
TEST(Uasm, TableHasNoEmptyRow) {
  for (unsigned i = 0; i < uasm_op_count; i++)
    EXPECT_TRUE(uasm_insn_table[i].match || uasm_insn_table[i].fields) << i;
}

// An operand out of range is warned about, counted and truncated.
TEST(Uasm, FieldOverflowIsReportedAndCounted) {
  // The expected words show how each field is cut. For addiu, 32768 keeps its low 16 bits, 0x8000,
  // and -32769 becomes 0x7fff; register 32 and select 8 both become 0. The branch of 131072 bytes
  // is 0x8000 words but leaves offset 0, so only 15 bits of the distance survive. The branch of 6
  // bytes is rounded down to one word and gets a message of its own. Jump and branch targets are
  // reported from a different source file than the plain fields.
  struct {
    emit_fn emit;
    u32 word;  // what is still emitted
    const char *file;
    const char *message;
  } cases[] = {
      {[](u32 **p) { uasm_i_addiu(p, 3, 4, 32768); }, 0x24838000, "arch/mips/mm/uasm",
       "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_addiu(p, 3, 4, -32769); }, 0x24837fff, "arch/mips/mm/uasm",
       "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_ori(p, 3, 4, 0x10000); }, 0x34830000, "arch/mips/mm/uasm",
       "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_addu(p, 32, 4, 5); }, 0x00850021, "arch/mips/mm/uasm", "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_mfc0(p, 3, 12, 8); }, 0x40036000, "arch/mips/mm/uasm", "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_j(p, 0x80000400); }, 0x08000100, "arch/mips/mm/uasm-mips",
       "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_beq(p, 0, 0, 131072); }, 0x10000000, "arch/mips/mm/uasm-mips",
       "Micro-assembler field overflow\n"},
      {[](u32 **p) { uasm_i_beq(p, 0, 0, 6); }, 0x10000001, "arch/mips/mm/uasm-mips",
       "Invalid micro-assembler branch target\n"},
  };
  for (auto &c : cases) {
    // Resetting inside the loop ties the expected count of exactly one warning and one failure to
    // the current row.
    host::reset_warnings();
    uasm_clear_failures();
    u32 w, *p = &w;
    c.emit(&p);
    EXPECT_EQ(w, c.word) << c.message;
    EXPECT_EQ(host::warnings.count, 1) << std::hex << c.word;
    EXPECT_STREQ(host::warnings.file, c.file) << std::hex << c.word;
    EXPECT_STREQ(host::warnings.message, c.message) << std::hex << c.word;
    EXPECT_EQ(uasm_failures(), 1u) << std::hex << c.word;
  }
  // Leaves no failures behind for later tests, and checks at the same time that clearing really
  // brings the count to zero.
  uasm_clear_failures();
  EXPECT_EQ(uasm_failures(), 0u);
}

TEST(Uasm, LoadAddressHalves) {
  u32 buf[4] = {}, *p = buf;
  // addiu sign-extends its immediate, so a low half of 0x8000 subtracts 0x8000. The upper half is
  // raised by one to make up for it: 0x56790000 - 0x8000 = 0x56788000.
  UASM_i_LA(&p, 26, 0x56788000);
  ASSERT_EQ(p, buf + 2);
  EXPECT_EQ(buf[0], 0x3c1a5679u);  // lui k0, 0x5679
  EXPECT_EQ(buf[1], 0x275a8000u);  // addiu k0, k0, -0x8000
  p = buf;
  // With a low half of zero the lui alone is enough and no addiu is emitted, so the pointer moves
  // by one word only.
  UASM_i_LA(&p, 26, 0x56780000);
  ASSERT_EQ(p, buf + 1);
  EXPECT_EQ(buf[0], 0x3c1a5678u);
  // The signed halves must add up to the value again. For 0x12348000 they are 0x1235 and -0x8000;
  // for -0x8000 the upper half is 0. 0x7fff7fff is the largest value whose upper half still fits a
  // signed 16-bit number.
  for (long v : {0x56788000l, 0x7fff7fffl, 0x12348000l, 0x8000l, -0x8000l, 0x7fffl})
    EXPECT_EQ(static_cast<long>(uasm_rel_hi(v)) * 65536 + uasm_rel_lo(v), v) << std::hex << v;
  EXPECT_EQ(uasm_in_compat_space_p(0x80000000), 1);
}

// Branches resolved to labels, relative to their delay slot.
TEST(Uasm, LabelsAndRelocations) {
  // The farthest labels below point at words 32772 and 32769, so 0x8010 (32784) words keep both
  // inside the array. At 128 KiB it is static to stay off the stack.
  static u32 code[0x8010];
  // uasm_resolve_relocs is given no counts, so the end of each table has to be told from its
  // entries. Both are zeroed and have room beyond the 3 labels and 5 relocations used here.
  uasm_label_entry labels[8] = {};
  uasm_reloc_entry relocs[8] = {};
  uasm_label_entry *l = labels;
  uasm_reloc_entry *r = relocs;
  u32 *p = code;

  host::reset_warnings();
  // The uasm_il_ emitters write the branch with an offset of 0 and record its address and label
  // number. The offset is filled in later by uasm_resolve_relocs, so a label may be built after
  // the branches that use it.
  uasm_il_bnez(&p, &r, 3, 1);  // to the word after its delay slot
  uasm_i_nop(&p);
  uasm_build_label(&l, p, 1);
  uasm_il_b(&p, &r, 2);  // to its own delay slot
  uasm_build_label(&l, p, 2);
  uasm_i_nop(&p);
  uasm_il_beqz(&p, &r, 4, 3);  // 131068 bytes after its delay slot
  uasm_build_label(&l, p + 32767, 3);
  uasm_il_bltz(&p, &r, 5, 1);  // backwards
  uasm_il_bgez(&p, &r, 5, 9);  // a label never built
  uasm_resolve_relocs(relocs, labels);

  // The delay slot is word 1 and label 1 is word 2, so the offset is 1. The branch at word 2
  // targets its own delay slot, word 3, and keeps offset 0.
  EXPECT_EQ(code[0], 0x14600001u);
  EXPECT_EQ(code[2], 0x10000000u);
  EXPECT_EQ(code[4], 0x10807fffu);
  // The delay slot is word 6, so the distance is 2 - 6 = -4 words, or 0xfffc in the offset field.
  EXPECT_EQ(code[5], 0x04a0fffcu);  // back from word 6 to word 2
  // Label 9 has no entry, so the branch keeps its offset of 0 and no warning is raised.
  EXPECT_EQ(code[6], 0x04a10000u);
  EXPECT_EQ(host::warnings.count, 0);

  // The answer comes from the relocation table: words 0 and 6 were recorded as branches, word 1 is
  // a nop. Word 6 counts although its label was never found.
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, code), 1);
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, code + 1), 0);
  EXPECT_EQ(uasm_insn_has_bdelay(relocs, code + 6), 1);

  // One word further is out of reach.
  uasm_label_entry far_labels[2] = {};
  uasm_reloc_entry far_relocs[2] = {};
  l = far_labels;
  r = far_relocs;
  p = code;
  uasm_il_b(&p, &r, 1);
  // Building a label only records an address, so nothing needs to be emitted there. The branch is
  // word 0 and its delay slot word 1, which makes the distance 32768 words, one more than the
  // largest positive offset, 0x7fff.
  uasm_build_label(&l, code + 1 + 32768, 1);
  uasm_clear_failures();
  uasm_resolve_relocs(far_relocs, far_labels);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "Micro-assembler field overflow\n");
  EXPECT_EQ(uasm_failures(), 1u);
  uasm_clear_failures();
}

// Code copied elsewhere takes its labels and relocations with it; branches
// resolved afterwards reach the moved labels.
TEST(Uasm, CopiedHandlerKeepsItsBranches) {
  u32 scratch[8] = {}, final_code[8] = {};
  uasm_label_entry labels[4] = {};
  uasm_reloc_entry relocs[4] = {};
  uasm_label_entry *l = labels;
  uasm_reloc_entry *r = relocs;
  u32 *p = scratch;
  uasm_il_bnez(&p, &r, 3, 5);
  uasm_i_nop(&p);
  uasm_i_nop(&p);
  uasm_build_label(&l, p, 5);
  uasm_i_eret(&p);
  // The copy has to come before the branches are resolved. It moves the recorded addresses from
  // scratch to final_code, and resolving then patches the words at the new addresses. The end
  // pointer p is one past the last word.
  uasm_copy_handler(relocs, labels, scratch, p, final_code);
  EXPECT_EQ(relocs[0].addr, final_code);
  EXPECT_EQ(labels[0].addr, final_code + 3);
  uasm_resolve_relocs(relocs, labels);
  // From the delay slot at word 1 to the eret at word 3 is 2 words. The distance is the same as in
  // scratch, since branch and label moved together.
  EXPECT_EQ(final_code[0], 0x14600002u);
  EXPECT_EQ(final_code[3], 0x42000018u);
  EXPECT_EQ(scratch[0], 0x14600000u);  // the original stays unpatched
}

}  // namespace
}  // namespace zavik
