// The generated clear_page and copy_page of the supported processors, word
// for word against the cross assembler's encoding of their listings, and
// the run-once rule of the generators.
#include <asm/cpu-info.h>
#include <gtest/gtest.h>
#include <host/cross_asm.h>

#include <string>
#include <vector>

// Runs the two page-routine generators once with 74K processor data and compares what they wrote
// with assembled listings. The code lands in the zeroed .data areas reserved here, each bounded by
// a start and an end label. The suite set-up does the building, and the last test relies on it
// having happened when it calls the generators again.
asm(".data\n.balign 32\n"
    ".globl __clear_page_start\n__clear_page_start:\n.fill 74, 4, 0\n"
    ".globl __clear_page_end\n__clear_page_end:\n.fill 1, 4, 0\n"
    ".balign 32\n.globl __copy_page_start\n__copy_page_start:\n.fill 338, 4, 0\n"
    ".globl __copy_page_end\n__copy_page_end:\n.fill 1, 4, 0\n.text\n");
extern "C" zavik::u32 __clear_page_start[], __clear_page_end[], __copy_page_start[], __copy_page_end[];

namespace zavik {

void build_clear_page();
void build_copy_page();

namespace {

// The word count guards the listing itself; the padded comparison then also catches stray words
// written after the routine's end.
void expect_area(const u32 *start, const u32 *end, const std::string &listing, size_t words) {
  std::vector<u32> want = host::assemble_mips(listing);
  ASSERT_EQ(want.size(), words);
  std::vector<u32> area(start, end);
  want.resize(area.size(), 0);
  EXPECT_EQ(area, want);
}

// The end is exclusive: 0 to 128 in steps of 32 gives offsets 0, 32, 64 and 96.
std::string repeat(const char *fmt, int from, int to, int step) {
  std::string s;
  char line[64];
  for (int off = from; off < to; off += step) {
    snprintf(line, sizeof(line), fmt, off);
    s += line;
  }
  return s;
}

class PageGenTest : public ::testing::Test {
 protected:
  // Done per suite because a later build has no effect; the processor fields must be set before
  // the first one.
  static void SetUpTestSuite() {
    memset(&current_cpu_data, 0, sizeof(current_cpu_data));
    current_cpu_data.cputype = CPU_74K;
    current_cpu_data.isa_level = MIPS_CPU_ISA_M32R2;
    build_clear_page();
    build_copy_page();
  }
};

TEST_F(PageGenTest, ClearPageMatchesTheListing) {
  std::string stores = "sw $0, 0($4)\nsw $0, 4($4)\nsw $0, 8($4)\nsw $0, 12($4)\n";
  std::string second = "addiu $4, $4, 32\nsw $0, -16($4)\nsw $0, -12($4)\nsw $0, -8($4)\n";
  // The first loop ends at 0xf80, 3968 bytes in, after 124 passes of 32 bytes. Its hint reaches
  // 128 bytes ahead, so the last 128 bytes get four passes without one. The store after each bne
  // fills the delay slot.
  std::string listing = "ori $6, $4, 0xf80\n" + repeat("pref 30, %d($4)\n", 0, 128, 32) +
                        "1: pref 30, 128($4)\n" + stores + second + "bne $4, $6, 1b\nsw $0, -4($4)\n" +
                        "addiu $6, $4, 128\n" + "2:\n" + stores + second + "bne $4, $6, 2b\nsw $0, -4($4)\n" +
                        "jr $31\nnop\n";
  expect_area(__clear_page_start, __clear_page_end, listing, 29);
}

TEST_F(PageGenTest, CopyPageMatchesTheListing) {
  auto loop = [](const char *label, bool load_pref, bool store_pref) {
    std::string s = std::string(label) + ":\n";
    if (load_pref)
      s += "pref 4, 256($5)\n";
    s += "lw $8, 0($5)\nlw $9, 4($5)\nlw $10, 8($5)\nlw $11, 12($5)\n";
    if (store_pref)
      s += "pref 30, 128($4)\n";
    s += "sw $8, 0($4)\nsw $9, 4($4)\nsw $10, 8($4)\nsw $11, 12($4)\n"
         "addiu $5, $5, 32\naddiu $4, $4, 32\n"
         "lw $8, -16($5)\nlw $9, -12($5)\nlw $10, -8($5)\nlw $11, -4($5)\n"
         "sw $8, -16($4)\nsw $9, -12($4)\nsw $10, -8($4)\n"
         "bne $6, $4, " + std::string(label) + "b\nsw $11, -4($4)\n";
    return s;
  };
  // Loads are hinted 256 bytes ahead and stores 128, hence three loops: 3840 bytes with both
  // hints, 128 with the store hint alone and 128 with none, so no hint goes past the page.
  std::string listing = "ori $6, $4, 0xf00\n" + repeat("pref 4, %d($5)\n", 0, 256, 32) +
                        repeat("pref 30, %d($4)\n", 0, 128, 32) + loop("1", true, true) +
                        "addiu $6, $4, 128\n" + loop("2", false, true) + "addiu $6, $4, 128\n" +
                        loop("3", false, false) + "jr $31\nnop\n";
  expect_area(__copy_page_start, __copy_page_end, listing, 77);
}

TEST_F(PageGenTest, SecondBuildChangesNothing) {
  std::vector<u32> clear(__clear_page_start, __clear_page_end), copy(__copy_page_start, __copy_page_end);
  current_cpu_data.isa_level = MIPS_CPU_ISA_M32R6;  // would change the store hint if rebuilt
  build_clear_page();
  build_copy_page();
  // Put back so that tests running later see the processor the areas were built for.
  current_cpu_data.isa_level = MIPS_CPU_ISA_M32R2;
  EXPECT_EQ(std::vector<u32>(__clear_page_start, __clear_page_end), clear);
  EXPECT_EQ(std::vector<u32>(__copy_page_start, __copy_page_end), copy);
}

}  // namespace
}  // namespace zavik
