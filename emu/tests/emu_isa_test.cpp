// Instruction semantics by table: each case is assembled by the cross
// assembler, executed for one instruction, and its results checked.
#include <map>

#include "emu_test_util.h"

namespace zemu::test {
namespace {

struct IsaCase {
  const char* text;
  // Registers left out of this map keep the fill pattern from the test loop, or 0 for hi and lo.
  std::map<int, u32> in;   // register -> value; 32 = hi, 33 = lo
  // Only the registers listed here are compared; the keys are the same as in the input map.
  std::map<int, u32> out;
};

// Each text must assemble to exactly one word, because words are matched to cases by position.
// Several cases sit on an edge: sllv by 33 uses only the low five bits, so 1 << 1 gives 2; div of
// -7 by 2 truncates towards zero, giving lo = -3 and hi = -1; madd adds 6 to 0x00000000:FFFFFFFF
// and carries into hi, giving 1:5.
const IsaCase kCases[] = {
    {"addu $3, $1, $2", {{1, 0xFFFFFFFF}, {2, 2}}, {{3, 1}}},
    {"subu $3, $1, $2", {{1, 1}, {2, 2}}, {{3, 0xFFFFFFFF}}},
    {"addiu $3, $1, -1", {{1, 0}}, {{3, 0xFFFFFFFF}}},
    {"addi $3, $1, 1", {{1, 5}}, {{3, 6}}},
    {"and $3, $1, $2", {{1, 0xF0F0}, {2, 0xFF00}}, {{3, 0xF000}}},
    {"andi $3, $1, 0xffff", {{1, 0xFFFF8001}}, {{3, 0x8001}}},
    {"ori $3, $1, 0x8000", {{1, 1}}, {{3, 0x8001}}},
    {"xori $3, $1, 0xffff", {{1, 0x12345678}}, {{3, 0x1234A987}}},
    {"lui $3, 0x8001", {}, {{3, 0x80010000}}},
    {"nor $3, $1, $2", {{1, 0xF0}, {2, 0x0F}}, {{3, 0xFFFFFF00}}},
    {"slt $3, $1, $2", {{1, 0xFFFFFFFF}, {2, 0}}, {{3, 1}}},
    {"sltu $3, $1, $2", {{1, 0xFFFFFFFF}, {2, 0}}, {{3, 0}}},
    {"slti $3, $1, -1", {{1, 0x80000000}}, {{3, 1}}},
    {"sltiu $3, $1, -1", {{1, 0xFFFFFFFE}}, {{3, 1}}},
    {"sll $3, $1, 31", {{1, 3}}, {{3, 0x80000000}}},
    {"srl $3, $1, 4", {{1, 0x80000000}}, {{3, 0x08000000}}},
    {"sra $3, $1, 4", {{1, 0x80000000}}, {{3, 0xF8000000}}},
    {"rotr $3, $1, 8", {{1, 0x12345678}}, {{3, 0x78123456}}},
    {"sllv $3, $1, $2", {{1, 1}, {2, 33}}, {{3, 2}}},
    {"srav $3, $1, $2", {{1, 0x80000000}, {2, 31}}, {{3, 0xFFFFFFFF}}},
    {"rotrv $3, $1, $2", {{1, 0x12345678}, {2, 4}}, {{3, 0x81234567}}},
    {"movz $3, $1, $2", {{1, 7}, {2, 0}, {3, 9}}, {{3, 7}}},
    {"movn $3, $1, $2", {{1, 7}, {2, 0}, {3, 9}}, {{3, 9}}},
    {"mult $1, $2", {{1, 0xFFFFFFFF}, {2, 2}}, {{32, 0xFFFFFFFF}, {33, 0xFFFFFFFE}}},
    {"multu $1, $2", {{1, 0xFFFFFFFF}, {2, 2}}, {{32, 1}, {33, 0xFFFFFFFE}}},
    {"div $zero, $1, $2", {{1, 0xFFFFFFF9}, {2, 2}}, {{32, 0xFFFFFFFF}, {33, 0xFFFFFFFD}}},
    {"divu $zero, $1, $2", {{1, 7}, {2, 2}}, {{32, 1}, {33, 3}}},
    {"div $zero, $1, $2", {{1, 0x80000000}, {2, 0xFFFFFFFF}}, {{32, 0}, {33, 0x80000000}}},
    {"mul $3, $1, $2", {{1, 0x10000}, {2, 0x10001}}, {{3, 0x10000}}},
    {"madd $1, $2", {{1, 2}, {2, 3}, {32, 0}, {33, 0xFFFFFFFF}}, {{32, 1}, {33, 5}}},
    {"maddu $1, $2", {{1, 0xFFFFFFFF}, {2, 2}, {32, 0}, {33, 0}}, {{32, 1}, {33, 0xFFFFFFFE}}},
    {"msub $1, $2", {{1, 1}, {2, 1}, {32, 0}, {33, 0}}, {{32, 0xFFFFFFFF}, {33, 0xFFFFFFFF}}},
    {"msubu $1, $2", {{1, 1}, {2, 2}, {32, 0}, {33, 3}}, {{32, 0}, {33, 1}}},
    {"mfhi $3", {{32, 0x55}}, {{3, 0x55}}},
    {"mtlo $1", {{1, 0x66}}, {{33, 0x66}}},
    {"clz $3, $1", {{1, 0x00010000}}, {{3, 15}}},
    {"clz $3, $1", {{1, 0}}, {{3, 32}}},
    {"clo $3, $1", {{1, 0xFFF00000}}, {{3, 12}}},
    {"ext $3, $1, 4, 8", {{1, 0x12345678}}, {{3, 0x67}}},
    {"ins $3, $1, 8, 4", {{1, 0xABCD}, {3, 0xFFFFFFFF}}, {{3, 0xFFFFFDFF}}},
    {"wsbh $3, $1", {{1, 0x11223344}}, {{3, 0x22114433}}},
    {"seb $3, $1", {{1, 0x80}}, {{3, 0xFFFFFF80}}},
    {"seh $3, $1", {{1, 0x18000}}, {{3, 0xFFFF8000}}},
    {"addu $0, $1, $2", {{1, 1}, {2, 2}}, {{0, 0}}},
    {"lw $0, 0($1)", {{1, 0x80020000}}, {{0, 0}}},
};

// Adds nothing to the fixture; it gives the tests below their suite name.
class IsaTable : public CpuFixture {};

TEST_F(IsaTable, EachCaseMatchesItsEncodingAndResult) {
  std::string src;
  for (const auto& c : kCases)
    src += std::string(c.text) + "\n";
  auto words = assemble(src);
  // Must stop the test on a mismatch, since the loop indexes words by case number and a text that
  // expanded to two words would shift every later pair.
  ASSERT_EQ(words.size(), std::size(kCases)) << "one word per case from the cross assembler";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const IsaCase& c = kCases[i];
    SCOPED_TRACE(c.text);
    load(kCode, {words[i], 0});
    // The CPU is shared by all cases, so this wipes the previous results. Each register gets a
    // distinct value, $3 for example 0xA5A50003, so a missing write or a wrong source register
    // shows up. $0 is left out.
    for (int r = 1; r < 32; ++r)
      cpu.r[r] = 0xA5A50000u + r;
    cpu.hi = cpu.lo = 0;
    // Runs after the fill so that the listed inputs replace the pattern.
    for (auto [r, v] : c.in)
      r == 32 ? cpu.hi = v : r == 33 ? cpu.lo = v : cpu.r[r] = v;
    cpu.pc = kCode;
    cpu.step();
    // An exception would have sent pc to a vector instead of the next word.
    EXPECT_EQ(cpu.pc, kCode + 4) << "no exception";
    for (auto [r, v] : c.out) {
      u32 got = r == 32 ? cpu.hi : r == 33 ? cpu.lo : cpu.r[r];
      EXPECT_EQ(got, v) << "register " << r;
    }
  }
}

struct BranchCase {
  const char* text;  // the branch, at kCode, with its target label "t" at kCode + 16
  std::map<int, u32> in;
  bool taken;
  bool likely;
  // The link is written even if the branch is not taken, as in the bltzal case with $1 = 1.
  bool links;
};

// The comparisons with zero are signed: 0x80000000 is negative, so bgtz falls through and bltz is
// taken. Zero itself takes both blez and bgez.
const BranchCase kBranches[] = {
    {"beq $1, $2, t", {{1, 1}, {2, 1}}, true, false, false},
    {"beq $1, $2, t", {{1, 1}, {2, 2}}, false, false, false},
    {"bne $1, $2, t", {{1, 1}, {2, 2}}, true, false, false},
    {"blez $1, t", {{1, 0}}, true, false, false},
    {"bgtz $1, t", {{1, 0x80000000}}, false, false, false},
    {"bltz $1, t", {{1, 0x80000000}}, true, false, false},
    {"bgez $1, t", {{1, 0}}, true, false, false},
    {"bltzal $1, t", {{1, 1}}, false, false, true},
    {"bgezal $1, t", {{1, 1}}, true, false, true},
    {"beql $1, $2, t", {{1, 1}, {2, 2}}, false, true, false},
    {"bnel $1, $2, t", {{1, 1}, {2, 2}}, true, true, false},
    {"blezl $1, t", {{1, 1}}, false, true, false},
    {"bgtzl $1, t", {{1, 1}}, true, true, false},
    {"bltzl $1, t", {{1, 1}}, false, true, false},
    {"bgezl $1, t", {{1, 1}}, true, true, false},
    {"bgezall $1, t", {{1, 0x80000000}}, false, true, true},
    {"jal t", {}, true, false, true},
    {"j t", {}, true, false, false},
};

TEST_F(IsaTable, BranchesRunTheirDelaySlotAsTheArchitectureSays) {
  for (const auto& b : kBranches) {
    SCOPED_TRACE(b.text);
    // The branch is at offset 0, its delay slot at 4, the fall-through at 8 and t at 16.
    load_code(std::string(".org 0\n") + b.text + "\n addiu $9, $9, 1\n nop\n nop\nt: nop\n");
    for (auto [r, v] : b.in)
      cpu.r[r] = v;
    // $9 counts runs of the delay slot; it and $31 are cleared so that nothing from an earlier
    // case can satisfy the checks.
    cpu.r[9] = 0;
    cpu.r[31] = 0;
    cpu.step();  // the branch
    // An untaken likely branch skips its delay slot, so a single step already ends at the
    // fall-through.
    if (b.likely && !b.taken) {
      EXPECT_EQ(cpu.pc, kCode + 8) << "nullified delay slot";
      EXPECT_EQ(cpu.r[9], 0u);
    } else {
      cpu.step();  // the delay slot
      EXPECT_EQ(cpu.r[9], 1u) << "delay slot executed";
      // j/jal carry an absolute target: the unlinked object puts "t" at 0x10
      // of the current 256 MiB region.
      bool absolute = b.text[0] == 'j';
      // Only pc is compared, so nothing needs to be loaded at the absolute target.
      u32 target = absolute ? (kCode & 0xF0000000u) | 16 : kCode + 16;
      EXPECT_EQ(cpu.pc, b.taken ? target : kCode + 8);
    }
    if (b.links) {
      // The return address lies past the delay slot, hence 8 and not 4.
      EXPECT_EQ(cpu.r[31], kCode + 8);
    }
  }
}

TEST_F(IsaTable, JumpRegisterTakesTheValueBeforeTheDelaySlot) {
  // The delay slot clears $1, so a jump that read the register late would go to 0 instead of kCode
  // + 12.
  load_code("jalr $2, $1\n move $1, $0\n nop\n nop\n nop\n");
  cpu.r[1] = kCode + 12;
  cpu.step();
  cpu.step();
  EXPECT_EQ(cpu.pc, kCode + 12);
  EXPECT_EQ(cpu.r[2], kCode + 8);
}

TEST_F(IsaTable, UnalignedWordPiecesMergeBigEndian) {
  // Memory holds 11 22 33 44 55 66 77 88. lwl at offset 1 puts 22 33 44 in the top three bytes of
  // $2, and lwr at offset 4 puts 55 in the lowest. The stores mirror this: swl writes AA BB CC
  // from offset 1, and swr writes DD at offset 4.
  load_code("lwl $2, 1($1)\n lwr $2, 4($1)\n swl $3, 1($4)\n swr $3, 4($4)\n");
  u32 data = 0x80030000;
  store_be32(bus.ram_ptr(0x30000), 0x11223344);
  store_be32(bus.ram_ptr(0x30004), 0x55667788);
  // Zeroed first, so bytes the stores must not touch read back as 00.
  store_be32(bus.ram_ptr(0x30010), 0);
  store_be32(bus.ram_ptr(0x30014), 0);
  cpu.r[1] = data;
  cpu.r[4] = data + 0x10;
  cpu.r[3] = 0xAABBCCDD;
  for (int i = 0; i < 4; ++i)
    cpu.step();
  EXPECT_EQ(cpu.r[2], 0x22334455u);
  EXPECT_EQ(word(0x80030010), 0x00AABBCCu);
  EXPECT_EQ(word(0x80030014), 0xDD000000u);
}

}  // namespace
}  // namespace zemu::test
