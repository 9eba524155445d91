// The primary-cache probe and the maintenance routines over the host record
// of cache instructions: geometry and aliasing rules with their report, the
// colour mask, the coherency attribute, and which lines each hook touches.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/dma-cache.h>
#include <asm/pgtable.h>
#include <asm/r4kcache.h>
#include <asm/traps.h>
#include <gtest/gtest.h>
#include <host/cache.h>
#include <host/cp0.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

asm(".data\n.balign 32\n"
    ".globl __clear_page_start\n__clear_page_start:\n.fill 74, 4, 0\n"
    ".globl __clear_page_end\n__clear_page_end:\n.fill 1, 4, 0\n"
    ".balign 32\n.globl __copy_page_start\n__copy_page_start:\n.fill 338, 4, 0\n"
    ".globl __copy_page_end\n__copy_page_end:\n.fill 1, 4, 0\n"
    ".globl except_vec2_generic\nexcept_vec2_generic:\n.fill 32, 4, 0\n.text\n");

namespace zavik {

void (*board_cache_error_setup)();
void set_uncached_handler(unsigned long, const void *, unsigned long) {}
int kmaps;
void *kmap_coherent(page *p, unsigned long) {
  kmaps++;
  return page_address(p);
}
void kunmap_coherent() { kmaps--; }
pte_t invalid_pte_table[PTRS_PER_PTE];
task_struct the_cache_task;
task_struct *get_current() { return &the_cache_task; }

namespace {

using host::cache_log;

// Config1 of both emulated cores: 64 KiB 4-way I, 32 KiB 4-way D, 32-byte lines.
constexpr u32 kConfig1 = (3u << 22) | (4u << 19) | (3u << 16) | (2u << 13) | (4u << 10) | (3u << 7);

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::reset_cp0();
    memset(&current_cpu_data, 0, sizeof(current_cpu_data));
    current_cpu_data.scache.flags = MIPS_CACHE_NOT_PRESENT;
    current_cpu_data.tlbsize = 16;
    host::cp0.value[16][0] = 0x80000000u | 3;  // Config: M, K0 = 3
    host::cp0.writable[16][0] = 7;
    host::cp0.value[16][1] = kConfig1;
    host::cp0.writable[16][6] = 0xffffffff;
    mips_cca = -1;
    host::reset_printk();
    host::reset_warnings();
  }
  void init(int cputype, u32 prid, u32 config7) {
    current_cpu_data.cputype = cputype;
    current_cpu_data.processor_id = prid;
    host::cp0.value[16][7] = config7;
    r4k_cache_init();
    host::reset_cache_log();
  }
  std::string log() const { return host::printk_messages.text; }
};

TEST_F(CacheTest, AliasingDataCacheIsReportedAndSetsTheColourMask) {
  init(CPU_24K, 0x00019374, 0);
  EXPECT_NE(log().find("Primary instruction cache 64kB, VIPT, 4-way, linesize 32 bytes.\n"), std::string::npos)
      << log();
  EXPECT_NE(log().find("Primary data cache 32kB, 4-way, VIPT, cache aliases, linesize 32 bytes\n"), std::string::npos)
      << log();
  EXPECT_EQ(shm_align_mask, 0x1fffu);
  EXPECT_EQ(current_cpu_data.dcache.waysize, 8192u);
  EXPECT_EQ(current_cpu_data.dcache.sets, 256u);
  EXPECT_EQ(current_cpu_data.dcache.waybit, 13u);
  EXPECT_TRUE(current_cpu_data.options & MIPS_CPU_PREFETCH);
  EXPECT_EQ(_page_cachable_default, 3u << 9);
}

TEST_F(CacheTest, PhysicallyIndexedDataCacheHasNoAliases) {
  init(CPU_24K, 0x00019374, 1u << 16);
  EXPECT_NE(log().find("Primary data cache 32kB, 4-way, PIPT, no aliases, linesize 32 bytes\n"), std::string::npos)
      << log();
  EXPECT_EQ(host::cp0.value[16][6] & (1u << 13), 0u);
}

// The 74K erratum overrides the physically indexed data cache; revision 0x50
// also turns off the synonym tag update.
TEST_F(CacheTest, Early74KRevisionsAlias) {
  init(CPU_74K, 0x00019750, 1u << 16);
  EXPECT_NE(log().find("VIPT, cache aliases"), std::string::npos) << log();
  EXPECT_NE(host::cp0.value[16][6] & (1u << 13), 0u);
  host::cp0.value[16][6] = 0;
  init(CPU_74K, 0x00019751, 1u << 16);
  EXPECT_NE(log().find("PIPT, no aliases"), std::string::npos) << log();
  EXPECT_EQ(host::cp0.value[16][6] & (1u << 13), 0u);
}

TEST_F(CacheTest, CcaOptionRewritesConfigK0) {
  mips_cca = 2;
  init(CPU_24K, 0x00019374, 0);
  EXPECT_EQ(host::cp0.value[16][0] & 7, 2u);
  EXPECT_EQ(_page_cachable_default, 2u << 9);
}

TEST_F(CacheTest, DmaInvalidateCoversEveryTouchedLine) {
  init(CPU_24K, 0x00019374, 0);
  _dma_cache_inv(0x80001018, 16);  // 8 bytes before a line boundary
  ASSERT_EQ(cache_log.count, 3u);
  EXPECT_EQ(cache_log.ops[0].op, Hit_Invalidate_D);
  EXPECT_EQ(cache_log.ops[0].addr, 0x80001000u);
  EXPECT_EQ(cache_log.ops[1].addr, 0x80001020u);
  EXPECT_EQ(cache_log.ops[2].op, host::CACHE_SYNC);

  host::reset_cache_log();
  _dma_cache_wback(0x8000101f, 2);  // straddles a boundary: two write-backs
  ASSERT_EQ(cache_log.count, 3u);
  EXPECT_EQ(cache_log.ops[0].op, Hit_Writeback_Inv_D);
  EXPECT_EQ(cache_log.ops[1].addr, 0x80001020u);

  host::reset_cache_log();
  _dma_cache_wback_inv(0x80001000, 0);
  EXPECT_EQ(cache_log.count, 0u);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "arch/mips/mm/c-r4k");
}

// Line walks of 1 to 40 lines from three offsets into the first line: each
// touched line once, in order (the walk goes sixteen lines a pass, then a
// rest under eight line by line and a longer rest by a jump into an unrolled
// run); user ranges the same, protected.
TEST_F(CacheTest, LineWalksTouchEachLineOnceInOrder) {
  init(CPU_24K, 0x00019374, 0);
  const u32 base = 0x80002000;
  for (u32 lines = 1; lines <= 40; lines++) {
    for (u32 off : {0u, 8u, 31u}) {
      host::reset_cache_log();
      _dma_cache_inv(base + off, lines * 32 - off);
      ASSERT_EQ(cache_log.count, lines + 1) << lines << " lines from +" << off;
      for (u32 i = 0; i < lines; i++) {
        EXPECT_EQ(cache_log.ops[i].op, Hit_Invalidate_D);
        EXPECT_EQ(cache_log.ops[i].addr, base + 32 * i) << lines << " lines from +" << off << ", line " << i;
      }
      EXPECT_EQ(cache_log.ops[lines].op, host::CACHE_SYNC);
    }
    host::reset_cache_log();
    __flush_icache_user_range(0x00400000, 0x00400000 + lines * 32);
    ASSERT_EQ(cache_log.count, 2 * lines);  // data write-back, then instruction invalidate
    for (u32 i = 0; i < 2 * lines; i++) {
      EXPECT_TRUE(cache_log.ops[i].is_protected);
      EXPECT_EQ(cache_log.ops[i].addr, 0x00400000u + 32 * (i % lines)) << lines << " user lines, op " << i;
    }
  }
}

// The maps' in-place walk against the hooks it stands for, with the bound
// the set-up gives it: the same operations in the same order on each side of
// the short and long walks and of the cache's size, and the empty buffer's
// warning from the hook.
TEST_F(CacheTest, InPlaceDmaSyncMatchesItsHook) {
  init(CPU_24K, 0x00019374, 0);
  EXPECT_EQ(dma_cache_lines_max, 32767u);
  struct sample {
    unsigned long addr, size;
  };
  const sample samples[] = {{0x8000101f, 1},   {0x80001018, 16},   {0x80001000, 255},  {0x80001001, 255},
                            {0x80001000, 256}, {0x80001008, 1600}, {0x80000000, 32767}, {0x80000010, 32768},
                            {0x80001000, 0}};
  auto record = [](auto &&sync) {
    host::reset_cache_log();
    host::reset_warnings();
    sync();
    std::vector<host::cache_record> ops(cache_log.ops, cache_log.ops + std::min<size_t>(cache_log.count, 4096));
    return std::make_tuple(cache_log.count, host::warnings.count, ops);
  };
  auto same = [](const auto &a, const auto &b) {
    const auto &[na, wa, oa] = a;
    const auto &[nb, wb, ob] = b;
    if (na != nb || wa != wb || oa.size() != ob.size())
      return false;
    for (size_t i = 0; i < oa.size(); i++)
      if (oa[i].op != ob[i].op || oa[i].addr != ob[i].addr)
        return false;
    return true;
  };
  for (const sample &t : samples) {
    const auto hook_inv = record([&] { _dma_cache_inv(t.addr, t.size); });
    EXPECT_TRUE(same(hook_inv, record([&] { dma_cache_sync_inline<Hit_Invalidate_D>(_dma_cache_inv, t.addr, t.size); })))
        << t.size << " bytes at " << std::hex << t.addr;
    const auto hook_wb = record([&] { _dma_cache_wback(t.addr, t.size); });
    EXPECT_TRUE(same(hook_wb, record([&] { dma_cache_sync_inline<Hit_Writeback_Inv_D>(_dma_cache_wback, t.addr, t.size); })))
        << t.size << " bytes at " << std::hex << t.addr;
    // The long walk serves buffers of 8 lines up to the bound.
    if (t.size >= 256 && t.size <= dma_cache_lines_max)
      EXPECT_TRUE(same(hook_inv, record([&] { dma_cache_lines_long<Hit_Invalidate_D>(t.addr, t.size); })))
          << t.size << " bytes at " << std::hex << t.addr;
  }
}

// A range of the data cache's size or more blasts it by index: every line of
// every way.
TEST_F(CacheTest, LargeDmaRangeBlastsTheWholeCache) {
  init(CPU_24K, 0x00019374, 0);
  _dma_cache_inv(0x80000000, 32768);
  ASSERT_EQ(cache_log.count, 1025u);
  EXPECT_EQ(cache_log.ops[0].op, Index_Writeback_Inv_D);
  EXPECT_EQ(cache_log.ops[1023].addr, 0x80000000u + 3 * 8192 + 8192 - 32);
}

TEST_F(CacheTest, IcacheRangeOfExactlyTheCacheSizeWalksLines) {
  init(CPU_24K, 0x00019374, 0);
  flush_icache_range(0x80100000, 0x80100000 + 65536);
  // Data part: blast (1024 ops); instruction part: a line walk (2048 ops).
  ASSERT_EQ(cache_log.count, 1024u + 2048u);
  EXPECT_EQ(cache_log.ops[1024].op, Hit_Invalidate_I);
  EXPECT_EQ(cache_log.ops[1024].addr, 0x80100000u);
  host::reset_cache_log();
  flush_icache_range(0x80100000, 0x80100000 + 65537);
  EXPECT_EQ(cache_log.count, 1024u + 2048u);  // now a blast of the instruction cache
  EXPECT_EQ(cache_log.ops[1024].op, Index_Invalidate_I);
}

TEST_F(CacheTest, UserRangeOperationsAreProtected) {
  init(CPU_24K, 0x00019374, 0);
  __flush_icache_user_range(0x00400000, 0x00400040);
  ASSERT_EQ(cache_log.count, 4u);
  for (size_t i = 0; i < 4; i++)
    EXPECT_TRUE(cache_log.ops[i].is_protected) << i;
}

// A page of the running address space is flushed through its user address;
// one of another address space through a colour window (it is mapped and
// clean); without an ASID or a present PTE nothing is done.
TEST_F(CacheTest, CachePageFlushPicksTheAddress) {
  init(CPU_24K, 0x00019374, 0);
  static pgd_t dir[PTRS_PER_PGD];
  static pte_t table[PTRS_PER_PTE];
  for (auto &e : dir)
    e = reinterpret_cast<unsigned long>(invalid_pte_table);
  dir[pgd_index(0x00400000)] = reinterpret_cast<unsigned long>(table);
  table[pte_index(0x00400000)] = pfn_pte(5, PTE_PRESENT | PTE_VALID);
  mm_struct mm = {};
  mm.pgd = dir;
  vm_area_struct vma = {};
  vma.vm_mm = &mm;
  vma.vm_flags = VM_EXEC;
  page *pg = pfn_to_page(5);

  flush_cache_page(&vma, 0x00400123, 5);  // no ASID yet
  EXPECT_EQ(cache_log.count, 0u);

  mm.context.asid = 0x101;
  the_cache_task.active_mm = &mm;
  flush_cache_page(&vma, 0x00400123, 5);
  ASSERT_EQ(cache_log.count, 256u);
  EXPECT_EQ(cache_log.ops[0].op, Hit_Writeback_Inv_D);
  EXPECT_EQ(cache_log.ops[0].addr, 0x00400000u);
  EXPECT_EQ(cache_log.ops[128].op, Hit_Invalidate_I);
  EXPECT_EQ(cache_log.ops[255].addr, 0x00400fe0u);

  host::reset_cache_log();
  the_cache_task.active_mm = nullptr;
  atomic_set(&pg->_mapcount, 0);
  flush_cache_page(&vma, 0x00400123, 5);
  ASSERT_EQ(cache_log.count, 256u);
  EXPECT_EQ(cache_log.ops[0].addr, reinterpret_cast<unsigned long>(page_address(pg)));
  EXPECT_EQ(kmaps, 0);
  atomic_set(&pg->_mapcount, -1);

  host::reset_cache_log();
  table[pte_index(0x00400000)] = 0;
  flush_cache_page(&vma, 0x00400123, 5);
  EXPECT_EQ(cache_log.count, 0u);
}

}  // namespace
}  // namespace zavik
