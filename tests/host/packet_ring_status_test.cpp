// Ring status words and their hand-over over the host record of cache
// instructions: on an aliasing data cache every page the kernel filled is
// written back before the status word that hands it over, and the status
// word's page is written back after the word holds its new value.
#include <asm/cacheflush.h>
#include <asm/r4kcache.h>
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <gtest/gtest.h>
#include <host/cache.h>
#include <host/cp0.h>
#include <host/printk.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/sched.h>

#include <string.h>

#include <vector>

#include "../../net/packet/internal.h"

asm(".data\n.balign 32\n"
    ".globl __clear_page_start\n__clear_page_start:\n.fill 74, 4, 0\n"
    ".globl __clear_page_end\n__clear_page_end:\n.fill 1, 4, 0\n"
    ".balign 32\n.globl __copy_page_start\n__copy_page_start:\n.fill 338, 4, 0\n"
    ".globl __copy_page_end\n__copy_page_end:\n.fill 1, 4, 0\n"
    ".globl except_vec2_generic\nexcept_vec2_generic:\n.fill 32, 4, 0\n.text\n");

namespace zavik {

void (*board_cache_error_setup)();
void set_uncached_handler(unsigned long, const void *, unsigned long) {}
void *kmap_coherent(page *p, unsigned long) { return page_address(p); }
void kunmap_coherent() {}
pte_t invalid_pte_table[PTRS_PER_PTE];
task_struct the_ring_task;
task_struct *get_current() { return &the_ring_task; }

namespace {

using host::cache_log;
using packet::block_desc;
using packet::packet_sock;

constexpr u32 kConfig1 = (3u << 22) | (4u << 19) | (3u << 16) | (2u << 13) | (4u << 10) | (3u << 7);

// A page flush as the cache code saw it: the page, and the status word's
// value at that moment.
struct flush_seen {
  unsigned long page;
  u32 status;
};
std::vector<flush_seen> flushes;
const volatile u32 *watched;
void (*real_flush)(unsigned long);

void watching_flush(unsigned long addr) {
  flushes.push_back({addr & ~4095ul, watched ? *watched : 0});
  real_flush(addr);
}

class RingStatusTest : public ::testing::Test {
 protected:
  alignas(4096) static inline u8 ring[4 * 4096];
  packet_sock po{};

  void SetUp() override {
    host::reset_cp0();
    memset(&current_cpu_data, 0, sizeof(current_cpu_data));
    current_cpu_data.scache.flags = MIPS_CACHE_NOT_PRESENT;
    current_cpu_data.tlbsize = 16;
    host::cp0.value[16][0] = 0x80000000u | 3;
    host::cp0.writable[16][0] = 7;
    host::cp0.value[16][1] = kConfig1;
    host::cp0.writable[16][6] = 0xffffffff;
    mips_cca = -1;
    current_cpu_data.cputype = CPU_24K;
    current_cpu_data.processor_id = 0x00019374;  // an aliasing 32 KiB data cache
    r4k_cache_init();
    real_flush = flush_data_cache_page;
    flush_data_cache_page = watching_flush;
    flushes.clear();
    memset(ring, 0, sizeof(ring));
    host::reset_cache_log();
  }
  void TearDown() override {
    flush_data_cache_page = real_flush;
    watched = nullptr;
  }
  unsigned long page_of(const void *p) { return reinterpret_cast<unsigned long>(p) & ~4095ul; }
  // Whether the record holds write-backs of every line of the page, and
  // the index of the last one.
  size_t last_writeback_of(unsigned long page) {
    size_t last = SIZE_MAX, lines = 0;
    for (size_t i = 0; i < cache_log.count && i < 4096; i++)
      if (cache_log.ops[i].op == Hit_Writeback_Inv_D && (cache_log.ops[i].addr & ~4095ul) == page) {
        last = i;
        lines++;
      }
    return lines == 128 ? last : SIZE_MAX;
  }
  size_t first_writeback_of(unsigned long page) {
    for (size_t i = 0; i < cache_log.count && i < 4096; i++)
      if (cache_log.ops[i].op == Hit_Writeback_Inv_D && (cache_log.ops[i].addr & ~4095ul) == page)
        return i;
    return SIZE_MAX;
  }
};

// Versions 1 and 2: status at the frame's start; a frame whose data runs
// into the next page has both pages written back, the status page last and
// only after the word was written.
TEST_F(RingStatusTest, FrameDataPagesGoBeforeTheStatusWrite) {
  for (int version : {packet::RING_V1, packet::RING_V2}) {
    SetUp();
    po.ring_version = version;
    u8 *frame = ring + 4096 - 2048;  // the second half of page 0
    watched = reinterpret_cast<u32 *>(frame);
    packet::ring_hand_over_frame(&po, frame, reinterpret_cast<char *>(ring + 4096 + 300), 0x81);
    EXPECT_EQ(*reinterpret_cast<u32 *>(frame), 0x81u);
    ASSERT_GE(flushes.size(), 3u);
    // The data pages were written back while the frame was still the kernel's.
    EXPECT_EQ(flushes[0].page, page_of(frame));
    EXPECT_EQ(flushes[0].status, 0u);
    EXPECT_EQ(flushes[1].page, page_of(ring + 4096));
    EXPECT_EQ(flushes[1].status, 0u);
    // Then the status page, with the word already set.
    EXPECT_EQ(flushes.back().page, page_of(frame));
    EXPECT_EQ(flushes.back().status, 0x81u);
    size_t data = last_writeback_of(page_of(ring + 4096));
    ASSERT_NE(data, SIZE_MAX);
    EXPECT_LT(data, last_writeback_of(page_of(frame)));
    TearDown();
  }
}

// Version 3: the status word of a packet header is at byte 20.
TEST_F(RingStatusTest, VersionThreeStatusIsAtTwenty) {
  po.ring_version = packet::RING_V3;
  u8 *hdr = ring + 4096 + 64;
  watched = reinterpret_cast<u32 *>(hdr + 20);
  packet::__packet_set_status(&po, hdr, 1);
  EXPECT_EQ(*reinterpret_cast<u32 *>(hdr + 20), 1u);
  EXPECT_EQ(*reinterpret_cast<u32 *>(hdr), 0u);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].page, page_of(hdr));
  EXPECT_EQ(flushes[0].status, 1u);
  EXPECT_NE(last_writeback_of(page_of(hdr)), SIZE_MAX);
}

// A closed block: the pages after the first are written back, then the
// descriptor's status with the first page.
TEST_F(RingStatusTest, BlockPagesAfterTheFirstGoBeforeItsStatus) {
  auto *b = reinterpret_cast<block_desc *>(ring);
  b->blk_len = 3 * 4096 - 100;
  watched = &b->block_status;
  packet::ring_hand_over_block(b, packet::RING_STATUS_USER | packet::RING_STATUS_BLK_TMO);
  EXPECT_EQ(b->block_status, 0x21u);
  ASSERT_EQ(flushes.size(), 3u);
  EXPECT_EQ(flushes[0].page, page_of(ring + 4096));
  EXPECT_EQ(flushes[1].page, page_of(ring + 2 * 4096));
  EXPECT_EQ(flushes[0].status, 0u);
  EXPECT_EQ(flushes[1].status, 0u);
  EXPECT_EQ(flushes[2].page, page_of(ring));
  EXPECT_EQ(flushes[2].status, 0x21u);
  EXPECT_LT(last_writeback_of(page_of(ring + 2 * 4096)), first_writeback_of(page_of(ring)));
  EXPECT_EQ(first_writeback_of(page_of(ring + 3 * 4096)), SIZE_MAX);  // past the used end
}

// Reading a status the program wrote first drops the kernel's lines of it.
TEST_F(RingStatusTest, StatusReadFlushesFirst) {
  po.ring_version = packet::RING_V1;
  *reinterpret_cast<u32 *>(ring + 2048) = 1;
  EXPECT_EQ(packet::__packet_get_status(&po, ring + 2048), 1u);
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_NE(last_writeback_of(page_of(ring)), SIZE_MAX);
}

// The block retire timeout left to the kernel: a block's worth of the line
// rate plus one, 8 ms without a link of at least 1000 Mb/s.
TEST(RingRetireTimeout, FollowsTheLinkSpeed) {
  struct {
    u32 speed, block, ms;
  } cases[] = {
      {0, 1 << 20, 8},          {100, 1 << 20, 8},   {0xffffffffu, 1 << 20, 8},
      {1000, 1 << 20, 9},       {1000, 4096, 1},     {10000, 1 << 20, 1},
      {1000, 8u << 20, 65},
  };
  for (auto &c : cases)
    EXPECT_EQ(packet::retire_timeout_ms(c.speed, c.block), c.ms) << c.speed << " " << c.block;
}

}  // namespace
}  // namespace zavik
