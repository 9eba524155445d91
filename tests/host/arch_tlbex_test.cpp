// The generated TLB handlers of the 24Kc and 74Kc, word for word against the
// cross assembler's encoding of the listing they must match (with the
// addresses of current_page_dir, the save area and the slow paths this
// program has), and the size checks of the generator.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <gtest/gtest.h>
#include <host/cross_asm.h>

#include <cstdio>
#include <string>
#include <vector>

// The reserved areas as the kernel text has them: each symbol followed by
// its end symbol, and the slow-path entries the fast paths jump to.
asm(".data\n.balign 4096\n"
    // clang-format off
    ".globl _ZN5zavik11handle_tlblE\n_ZN5zavik11handle_tlblE:\n.fill 128, 4, 0\n"
    ".globl _ZN5zavik15handle_tlbl_endE\n_ZN5zavik15handle_tlbl_endE:\n.fill 1, 4, 0\n"
    ".globl _ZN5zavik11handle_tlbsE\n_ZN5zavik11handle_tlbsE:\n.fill 128, 4, 0\n"
    ".globl _ZN5zavik15handle_tlbs_endE\n_ZN5zavik15handle_tlbs_endE:\n.fill 1, 4, 0\n"
    ".globl _ZN5zavik11handle_tlbmE\n_ZN5zavik11handle_tlbmE:\n.fill 128, 4, 0\n"
    ".globl _ZN5zavik15handle_tlbm_endE\n_ZN5zavik15handle_tlbm_endE:\n.fill 1, 4, 0\n"
    ".globl _ZN5zavik31tlbmiss_handler_setup_pgd_startE\n_ZN5zavik31tlbmiss_handler_setup_pgd_startE:\n"
    ".fill 18, 4, 0\n"
    ".globl _ZN5zavik29tlbmiss_handler_setup_pgd_endE\n_ZN5zavik29tlbmiss_handler_setup_pgd_endE:\n"
    ".fill 1, 4, 0\n"
    ".balign 16\n.globl _ZN5zavik19tlb_do_page_fault_0E\n_ZN5zavik19tlb_do_page_fault_0E:\n.fill 4, 4, 0\n"
    ".globl _ZN5zavik19tlb_do_page_fault_1E\n_ZN5zavik19tlb_do_page_fault_1E:\n.fill 4, 4, 0\n"
    // clang-format on
    ".text\n");

namespace zavik {

// The generator links against these definitions; SetUp points ebase at the vectors array below.
unsigned long ebase;
pgd_t kernel_page_dir[PTRS_PER_PGD];

namespace {
// Start and end of each flush the generator asks for, in the order of the calls.
std::vector<std::pair<unsigned long, unsigned long>> icache_flushes;
void record_icache_flush(unsigned long start, unsigned long end) { icache_flushes.push_back({start, end}); }
}  // namespace

// Starts out as the recorder, so generating code leaves a list to inspect and no real cache
// operation is needed.
void (*local_flush_icache_range)(unsigned long, unsigned long) = record_icache_flush;

namespace {

// 0x100 words are four times the 64 the refill handler may fill, which leaves room to notice an
// overrun.
alignas(4096) u32 vectors[0x100];

std::string hex(unsigned long v) {
  char b[24];
  snprintf(b, sizeof(b), "0x%lx", v);
  return b;
}
// The low half is added as a signed number, so the high half is rounded up when bit 15 is set:
// 0x12348000 splits into 0x1235 and -32768. Use hi and lo as a pair.
std::string hi(const volatile void *p) { return hex(uasm_rel_hi(reinterpret_cast<long>(p)) & 0xffff); }
std::string lo(const volatile void *p) { return std::to_string(uasm_rel_lo(reinterpret_cast<long>(p))); }

class TlbexTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    memset(&current_cpu_data, 0, sizeof(current_cpu_data));
    current_cpu_data.cputype = GetParam();
    // Without this reset the fast paths would be generated for the first test alone, and the
    // second core would be compared with the first one's code.
    tlb_handlers_built = 0;
    ebase = reinterpret_cast<unsigned long>(vectors);
    // Filled with ones so that a word the generator never touched cannot pass for a zero it wrote.
    memset(vectors, 0xff, sizeof(vectors));
    icache_flushes.clear();
    build_tlb_refill_handler();
  }
  bool is_24k() const { return GetParam() == CPU_24K; }
  // The 24K needs the hazard barrier between the mtc0 writes and the TLB write, which makes its
  // handlers one word longer than those of the 74K.
  std::string ehb() const { return is_24k() ? "ehb\n" : ""; }

  // The area holds the listing, then zero words to its end.
  static void expect_area(const u32 *start, const u32 *end, const std::vector<u32> &want) {
    // Has to come first: the resize below would silently cut a listing longer than the area.
    ASSERT_LE(want.size(), size_t(end - start));
    std::vector<u32> w(start, end), padded = want;
    padded.resize(w.size(), 0);
    EXPECT_EQ(w, padded);
  }

  // The head shared by the load, store and modify handlers.
  std::string head() const {
    long save = reinterpret_cast<long>(tlb_handler_save);
    std::string s = "lui $26, " + hi(tlb_handler_save) + "\n";
    // The generator leaves this instruction out when the low half of the address is zero, so the
    // handler's length depends on where the save area was linked.
    if (uasm_rel_lo(save))
      s += "addiu $26, $26, " + lo(tlb_handler_save) + "\n";
    // $1 and $2 belong to the interrupted code and are saved before use; $26 keeps the save area's
    // address for the tail. The walk for fault address 0x00403000: shifting right by 22 and left
    // by 2 gives byte offset 4 in the page directory, and shifting right by 10 and masking with
    // 0xffc gives 0xc, entry 3 of the page table. The closing tlbp finds the TLB entry that the
    // tail rewrites.
    return s +
           "sw $1, 0($26)\n"
           "sw $2, 4($26)\n"
           "lui $1, " + hi(&current_page_dir) + "\n"
           "mfc0 $27, $8\n"
           "lw $1, " + lo(&current_page_dir) + "($1)\n"
           "srl $27, $27, 22\n"
           "sll $27, $27, 2\n"
           "addu $1, $1, $27\n"
           "mfc0 $27, $8\n"
           "lw $1, 0($1)\n"
           "srl $27, $27, 10\n"
           "andi $27, $27, 0xffc\n"
           "addu $1, $1, $27\n"
           "lw $27, 0($1)\n"
           "tlbp\n";
  }
  std::string tail(const u32 *slow_entry) const {
    // The ori and xori pair clears bit 2 of the entry's address, so offset 0xc becomes 8 and the
    // even and odd entries of the pair are loaded together. Shifting right by 6 drops the software
    // bits before EntryLo0 and EntryLo1 are written. Label 1 is the way out for a failed test: it
    // restores $1 and $2 and jumps to the slow path, with the target cut to the 28 bits a j
    // instruction can express.
    return "ori $1, $1, 4\n"
           "xori $1, $1, 4\n"
           "lw $27, 0($1)\n"
           "lw $1, 4($1)\n"
           "srl $27, $27, 6\n"
           "mtc0 $27, $2\n"
           "srl $1, $1, 6\n"
           "mtc0 $1, $3\n" +
           ehb() +
           "tlbwi\n"
           "lw $1, 0($26)\n"
           "lw $2, 4($26)\n"
           "addu $26, $0, $0\n"
           "eret\n"
           "1:\n"
           "lw $1, 0($26)\n"
           "lw $2, 4($26)\n"
           "j " + hex(reinterpret_cast<unsigned long>(slow_entry) & 0x0fffffff) + "\n"
           "nop\n";
  }
};

TEST_P(TlbexTest, RefillHandlerMatchesTheListing) {
  // Uses just $26 and $27, so nothing has to be saved. The second index comes from the Context
  // register: for address 0x00403000 its page-pair field reads 0x2010, half of that is 0x1008, and
  // the mask 0xff8 leaves 8, the offset of the pair holding entries 2 and 3.
  std::string listing = "lui $27, " + hi(&current_page_dir) + "\n"
                        "mfc0 $26, $8\n"
                        "lw $27, " + lo(&current_page_dir) + "($27)\n"
                        "srl $26, $26, 22\n"
                        "sll $26, $26, 2\n"
                        "addu $27, $27, $26\n"
                        "mfc0 $26, $4\n"
                        "lw $27, 0($27)\n"
                        "srl $26, $26, 1\n"
                        "andi $26, $26, 0xff8\n"
                        "addu $27, $27, $26\n"
                        "lw $26, 0($27)\n"
                        "lw $27, 4($27)\n"
                        "srl $26, $26, 6\n"
                        "mtc0 $26, $2\n"
                        "srl $27, $27, 6\n"
                        "mtc0 $27, $3\n" +
                        ehb() + "tlbwr\neret\n";
  std::vector<u32> want = host::assemble_mips(listing);
  ASSERT_EQ(want.size(), is_24k() ? 20u : 19u);
  // The handler's slot is 64 words, and those after the code must have been written as zero over
  // the 0xff fill.
  for (size_t i = 0; i < 64; i++)
    EXPECT_EQ(vectors[i], i < want.size() ? want[i] : 0u) << "word " << i;
  EXPECT_EQ(vectors[64], 0xffffffffu) << "the refill handler writes 64 words only";
  // Refill handler copied to ebase and made visible to instruction fetch.
  ASSERT_FALSE(icache_flushes.empty());
  // Looks at the last record, so the refill flush has to follow those of the other areas; 0x100 is
  // in bytes, the same 64 words.
  EXPECT_EQ(icache_flushes.back(), std::make_pair(ebase, ebase + 0x100));
}

TEST_P(TlbexTest, LoadHandlerMatchesTheListing) {
  // The fast path goes on when bit 0 of the entry is set and bit 5 is clear: 0x01 gives 0 after
  // the xori, while 0x00 gives 1 and 0x21 gives 0x20, and both branch away. The ori sits in the
  // delay slot and runs either way, which does no harm because the sw is skipped when the branch
  // is taken.
  std::string listing = head() +
                        "andi $2, $27, 0x21\n"
                        "xori $2, $2, 1\n"
                        "bnez $2, 1f\n"
                        "ori $27, $27, 0x84\n"
                        "sw $27, 0($1)\n" +
                        tail(tlb_do_page_fault_0);
  std::vector<u32> want = host::assemble_mips(listing);
  // 39 words for the 24K, or 40 with the extra addiu in the head; the 74K has one fewer for want
  // of the ehb.
  size_t words_24k = uasm_rel_lo(reinterpret_cast<long>(tlb_handler_save)) ? 40 : 39;
  EXPECT_EQ(want.size(), is_24k() ? words_24k : words_24k - 1);
  expect_area(handle_tlbl, handle_tlbl_end, want);
}

TEST_P(TlbexTest, StoreHandlerMatchesTheListing) {
  // Both low bits must be set here: 3 gives 0 and goes on, 1 gives 2 and leaves for the slow path.
  std::string listing = head() +
                        "andi $2, $27, 3\n"
                        "xori $2, $2, 3\n"
                        "bnez $2, 1f\n"
                        "nop\n"
                        "ori $27, $27, 0x18c\n"
                        "sw $27, 0($1)\n" +
                        tail(tlb_do_page_fault_1);
  expect_area(handle_tlbs, handle_tlbs_end, host::assemble_mips(listing));
}

TEST_P(TlbexTest, ModifyHandlerMatchesTheListing) {
  // Tests bit 1 alone, with the branch sense reversed: an entry ending in 3 yields 1 and goes on,
  // one ending in 1 yields 0 and leaves.
  std::string listing = head() +
                        "srl $2, $27, 1\n"
                        "andi $2, $2, 1\n"
                        "beqz $2, 1f\n"
                        "ori $27, $27, 0x18c\n"
                        "sw $27, 0($1)\n" +
                        tail(tlb_do_page_fault_1);
  expect_area(handle_tlbm, handle_tlbm_end, host::assemble_mips(listing));
}

TEST_P(TlbexTest, SetupPgdMatchesTheListing) {
  // Stores its first argument, $4, in the variable from which the refill handler and the fast
  // paths load the page directory.
  std::string listing = "lui $6, " + hi(&current_page_dir) + "\n"
                        "sw $4, " + lo(&current_page_dir) + "($6)\n"
                        "jr $31\n"
                        "nop\n";
  expect_area(tlbmiss_handler_setup_pgd_start, tlbmiss_handler_setup_pgd_end, host::assemble_mips(listing));
  // Both stay at -1 because the listing keeps the directory pointer in memory and takes no scratch
  // register for it.
  EXPECT_EQ(pgd_reg, -1);
  EXPECT_EQ(kscratch_work_reg, -1);
}

// The fast paths and the set-up routine are generated once; the refill
// handler again on every call.
TEST_P(TlbexTest, SecondCallRebuildsOnlyTheRefillHandler) {
  // SetUp has already built everything once, so this marker survives only if the next call leaves
  // the fast path alone.
  handle_tlbl[0] = 0x12345678;
  memset(vectors, 0, sizeof(vectors));
  build_tlb_refill_handler();
  EXPECT_EQ(handle_tlbl[0], 0x12345678u);
  EXPECT_NE(vectors[0], 0u);
  EXPECT_EQ(tlb_handlers_built, 1);
}

// Every generated area is flushed for instruction fetch up to its end.
TEST_P(TlbexTest, GeneratedAreasAreFlushed) {
  // Wants a record with exactly these bounds, at any position; one larger flush covering several
  // areas would not match.
  auto flushed = [](const u32 *s, const u32 *e) {
    auto want = std::make_pair(reinterpret_cast<unsigned long>(s), reinterpret_cast<unsigned long>(e));
    for (auto &f : icache_flushes)
      if (f == want)
        return true;
    return false;
  };
  EXPECT_TRUE(flushed(handle_tlbl, handle_tlbl_end));
  EXPECT_TRUE(flushed(handle_tlbs, handle_tlbs_end));
  EXPECT_TRUE(flushed(handle_tlbm, handle_tlbm_end));
  EXPECT_TRUE(flushed(tlbmiss_handler_setup_pgd_start, tlbmiss_handler_setup_pgd_end));
}

INSTANTIATE_TEST_SUITE_P(Cores, TlbexTest, ::testing::Values(CPU_24K, CPU_74K),
                         [](const auto &info) { return info.param == CPU_24K ? "24K" : "74K"; });

}  // namespace
}  // namespace zavik
