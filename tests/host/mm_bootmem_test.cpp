// The boot-time bitmap allocator over 256 frames of host memory: rounding of
// free and reserve, exclusive reserves, packing of small allocations, goals
// and exhaustion. Each test restores the bitmap it changed.

#include <gtest/gtest.h>

#include <zavik/bootmem.h>
#include <zavik/errno.h>
#include <zavik/mmzone.h>
#include <host/kservices.h>

namespace zavik {
unsigned long min_low_pfn;
unsigned long max_low_pfn;
}  // namespace zavik

using namespace zavik;

namespace {

constexpr unsigned long FRAMES = 256;
constexpr unsigned long MAP_FRAME = 0;  // the bitmap lives in frame 0
alignas(4096) unsigned char arena[FRAMES * PAGE_SIZE];

class Bootmem : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool ready;
    host::ram_base = arena;
    host::slab_available = false;
    if (!ready) {
      ready = true;
      ASSERT_EQ(init_bootmem_node(NODE_DATA(0), MAP_FRAME, 0, FRAMES), bootmap_bytes(FRAMES));
    }
    // Everything in use, as after the set-up.
    reserve_bootmem(0, FRAMES * PAGE_SIZE, BOOTMEM_DEFAULT);
  }
  void TearDown() override { host::slab_available = true; }

  bool in_use(unsigned long pfn) const {
    const u32 *map = static_cast<const u32 *>(NODE_DATA(0)->bdata->node_bootmem_map);
    return (map[pfn / 32] >> (pfn % 32)) & 1;
  }
};

TEST_F(Bootmem, MapSizeIsWholeWords) {
  EXPECT_EQ(bootmap_bytes(1), 4u);
  EXPECT_EQ(bootmap_bytes(32), 4u);
  EXPECT_EQ(bootmap_bytes(33), 8u);
  EXPECT_EQ(bootmem_bootmap_pages(32768), 1u);
  EXPECT_EQ(bootmem_bootmap_pages(32769), 2u);
}

TEST_F(Bootmem, FreeTakesWholeFramesReserveEveryFrameTouched) {
  free_bootmem(0x1800, 0x2000);
  EXPECT_TRUE(in_use(1));
  EXPECT_FALSE(in_use(2));
  EXPECT_TRUE(in_use(3));
  free_bootmem(0x1000, 0x1000);
  free_bootmem(0x3000, 0x1000);
  ASSERT_FALSE(in_use(1) || in_use(2) || in_use(3));
  // Freeing a free frame again is a fatal error.
  EXPECT_DEATH(free_bootmem(0x2000, 0x1000), "kernel BUG");
  EXPECT_EQ(reserve_bootmem(0x1800, 0x2000, BOOTMEM_DEFAULT), 0);
  EXPECT_TRUE(in_use(1) && in_use(2) && in_use(3));
}

TEST_F(Bootmem, ExclusiveReserveOfAPartlyReservedRangeFailsAndChangesNothing) {
  free_bootmem(10 * PAGE_SIZE, 10 * PAGE_SIZE);
  ASSERT_EQ(reserve_bootmem(15 * PAGE_SIZE, PAGE_SIZE, BOOTMEM_EXCLUSIVE), 0);
  EXPECT_EQ(reserve_bootmem(10 * PAGE_SIZE, 10 * PAGE_SIZE, BOOTMEM_EXCLUSIVE), -EBUSY);
  for (unsigned long pfn = 10; pfn < 20; pfn++)
    EXPECT_EQ(in_use(pfn), pfn == 15) << pfn;
  // A default reserve accepts the overlap.
  EXPECT_EQ(reserve_bootmem(10 * PAGE_SIZE, 10 * PAGE_SIZE, BOOTMEM_DEFAULT), 0);
}

TEST_F(Bootmem, SmallAllocationsShareAFrame) {
  free_bootmem(100 * PAGE_SIZE, 20 * PAGE_SIZE);
  auto *a = static_cast<unsigned char *>(__alloc_bootmem_nopanic(100, 32, 0));
  auto *b = static_cast<unsigned char *>(__alloc_bootmem_nopanic(100, 32, 0));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(__pa(a) % PAGE_SIZE, 0u);
  EXPECT_EQ(b - a, 128);
  EXPECT_TRUE(in_use(__pa(a) / PAGE_SIZE));
  EXPECT_FALSE(in_use(__pa(a) / PAGE_SIZE + 1));
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(a[i] | b[i], 0);
  // A page-aligned request does not pack into the shared frame.
  auto *c = static_cast<unsigned char *>(__alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 0));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(__pa(c) / PAGE_SIZE, __pa(a) / PAGE_SIZE + 1);
}

TEST_F(Bootmem, GoalAboveAllFreeMemoryFallsBackToTheBottom) {
  free_bootmem(30 * PAGE_SIZE, 4 * PAGE_SIZE);
  void *p = __alloc_bootmem_nopanic(2 * PAGE_SIZE, PAGE_SIZE, 200 * PAGE_SIZE);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(__pa(p) / PAGE_SIZE, 30u);
  EXPECT_LT(__pa(p) / PAGE_SIZE, 34u);
  // With the goal inside free memory the block starts there.
  void *q = __alloc_bootmem_nopanic(PAGE_SIZE, PAGE_SIZE, 33 * PAGE_SIZE);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(__pa(q) / PAGE_SIZE, 33u);
}

TEST_F(Bootmem, ExhaustionIsNullOrTheOutOfMemoryPanic) {
  free_bootmem(50 * PAGE_SIZE, 2 * PAGE_SIZE);
  EXPECT_EQ(__alloc_bootmem_nopanic(3 * PAGE_SIZE, PAGE_SIZE, 0), nullptr);
  EXPECT_DEATH((void)__alloc_bootmem(3 * PAGE_SIZE, PAGE_SIZE, 0), "Kernel panic - not syncing: Out of memory");
}

}  // namespace
