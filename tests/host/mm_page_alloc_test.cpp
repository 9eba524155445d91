// The page allocator on a 32 MiB machine booted the way start-up boots the
// board: memory blocks, the boot bitmap, the zones and the hand-over. Every
// test leaves the allocator as it found it, and a full invariant check of
// the free lists runs after each one.

#include <gtest/gtest.h>

#include "mm/boot_allocator.h"
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/memblock.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <host/kservices.h>
#include <host/printk.h>

#include "../../mm/internal.h"

namespace zavik {
// Set by the architecture's boot-memory set-up on the target.
unsigned long min_low_pfn;
unsigned long max_low_pfn;
}  // namespace zavik

using namespace zavik;

namespace {

constexpr unsigned long RAM_PAGES = 8192;  // 32 MiB
constexpr unsigned long KERNEL_PAGES = 96;  // the "image" at frame 0
alignas(4096) unsigned char arena[RAM_PAGES * PAGE_SIZE];

zone *normal() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// Boots the machine once per process; tests share it and restore it.
void boot_once() {
  static bool booted;
  if (booted)
    return;
  booted = true;
  ASSERT_TRUE(host::boot_page_allocator(arena, RAM_PAGES, KERNEL_PAGES));
}

// Every free list entry is a marked, aligned block head of its order in its
// zone; blocks never overlap; the counters add up.
void check_free_lists() {
  std::set<unsigned long> seen;
  long total = 0;
  for_each_populated_zone(z) {
    long zone_free = 0;
    for (unsigned order = 0; order < MAX_ORDER; order++) {
      unsigned long n = 0;
      for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
        page *p;
        list_for_each_entry(p, &z->free_area[order].free_list[mt], lru) {
          unsigned long pfn = page_to_pfn(p);
          ASSERT_TRUE(PageBuddy(p)) << "pfn " << pfn;
          ASSERT_EQ(p->private_data, order) << "pfn " << pfn;
          ASSERT_EQ(pfn & ((1ul << order) - 1), 0u) << "pfn " << pfn;
          ASSERT_EQ(page_zone(p), z);
          for (unsigned long i = 0; i < (1ul << order); i++)
            ASSERT_TRUE(seen.insert(pfn + i).second) << "frame " << pfn + i << " on two lists";
          n++;
        }
      }
      ASSERT_EQ(n, z->free_area[order].nr_free) << "order " << order;
      zone_free += static_cast<long>(n << order);
    }
    ASSERT_EQ(zone_free, z->vm_stat[NR_FREE_PAGES]);
    total += zone_free;
  }
  ASSERT_EQ(total, vm_zone_stat[NR_FREE_PAGES]);
}

// Gives the Normal zone a per-CPU record of its own while it lives.
struct own_pcp {
  per_cpu_pages pcp;
  per_cpu_pages *saved;
  own_pcp(int high, int batch) : saved(normal()->pageset) {
    ::memset(&pcp, 0, sizeof(pcp));
    for (auto &l : pcp.lists)
      INIT_LIST_HEAD(&l);
    pcp.high = high;
    pcp.batch = batch;
    normal()->pageset = &pcp;
  }
  ~own_pcp() { normal()->pageset = saved; }
};

class PageAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_once();
    free_before_ = nr_free_pages();
    host::reset_printk();
  }
  void TearDown() override {
    drain_local_pages(nullptr);
    check_free_lists();
    if (expect_balanced_)
      EXPECT_EQ(nr_free_pages(), free_before_);
  }
  std::string printed() const { return host::printk_messages.text; }

  unsigned long free_before_ = 0;
  bool expect_balanced_ = true;
};

TEST_F(PageAlloc, BootHandsEveryFreeFrameOver) {
  // Everything but the image and the descriptor array is free: the bitmap
  // itself came back at the hand-over.
  unsigned long memmap = (RAM_PAGES * sizeof(page) + PAGE_SIZE - 1) / PAGE_SIZE;
  unsigned long usemap = 1;  // the page-block bits share one frame with nothing else
  EXPECT_GE(nr_free_pages(), RAM_PAGES - KERNEL_PAGES - memmap - usemap - 1);
  EXPECT_LE(nr_free_pages(), RAM_PAGES - KERNEL_PAGES - memmap);
  EXPECT_EQ(normal()->managed_pages, nr_free_pages());
  EXPECT_EQ(totalram_pages, nr_free_pages());
  EXPECT_EQ(normal()->present_pages, RAM_PAGES);
  EXPECT_EQ(page_group_by_mobility_disabled, 0);
  // The free memory above the image sits in whole order-10 blocks.
  EXPECT_GE(normal()->free_area[MAX_ORDER - 1].nr_free, 6u);
}

TEST_F(PageAlloc, FreeingEveryFrameOfAnOrder10BlockMergesItBack) {
  unsigned long blocks = normal()->free_area[10].nr_free;
  page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(page_to_pfn(p) % 1024, 0u);
  EXPECT_EQ(normal()->free_area[10].nr_free, blocks - 1);
  split_page(p, 10);
  // Odd frames first, then the even ones from the top: merges happen late.
  for (unsigned long i = 1; i < 1024; i += 2)
    __free_pages(p + i, 0);
  for (unsigned long i = 1024; i > 0; i -= 2)
    __free_pages(p + i - 2, 0);
  EXPECT_EQ(normal()->free_area[10].nr_free, blocks);
  EXPECT_TRUE(PageBuddy(p));
  EXPECT_EQ(p->private_data, 10u);
}

TEST_F(PageAlloc, BlocksComeBackWithOneReferenceAndNoState) {
  for (unsigned order : {0u, 1u, 3u, 10u}) {
    page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
    ASSERT_NE(p, nullptr) << order;
    EXPECT_EQ(page_ref_count(p), 1);
    EXPECT_EQ(p->private_data, 0u);
    EXPECT_EQ(p->flags & PAGE_FLAGS_CHECK_AT_PREP, 0u);
    EXPECT_EQ(p->index, 0u);
    for (unsigned long i = 1; i < (1ul << order); i++)
      EXPECT_EQ(page_ref_count(p + i), 0);
    const unsigned char *data = static_cast<unsigned char *>(page_address(p));
    for (unsigned long i = 0; i < (PAGE_SIZE << order); i++)
      ASSERT_EQ(data[i], 0) << "order " << order << " byte " << i;
    __free_pages(p, order);
  }
  EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
}

TEST_F(PageAlloc, CompoundPagesPointBackAndFreeAsOneBlock) {
  page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(PageHead(p));
  EXPECT_EQ(compound_order(p), 2u);
  EXPECT_EQ(compound_dtor(p), unsigned{COMPOUND_PAGE_DTOR});
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(compound_head(p + i), p);
    if (i > 1)
      EXPECT_EQ(p[i].mapping, TAIL_MAPPING);
  }
  get_page(p + 3);
  EXPECT_EQ(page_count(p), 2);
  put_page(p + 3);
  put_page(p);  // the last reference frees all four frames
}

TEST_F(PageAlloc, AllocPagesExactKeepsOnlyTheFramesAsked) {
  struct {
    size_t size;
    unsigned long kept;
  } cases[] = {{1, 1}, {4096, 1}, {5000, 2}, {8192, 2}, {8292, 3}, {5 * 4096, 5}};
  for (const auto &c : cases) {
    unsigned long before = nr_free_pages();
    void *v = alloc_pages_exact(c.size, GFP_KERNEL);
    ASSERT_NE(v, nullptr) << c.size;
    drain_local_pages(nullptr);
    EXPECT_EQ(before - nr_free_pages(), c.kept) << c.size;
    page *p = virt_to_page(v);
    for (unsigned long i = 0; i < c.kept; i++)
      EXPECT_EQ(page_ref_count(p + i), 1) << c.size;
    free_pages_exact(v, c.size);
    drain_local_pages(nullptr);
    EXPECT_EQ(nr_free_pages(), before) << c.size;
  }
  // On a node, the only one or any: the same exact block.
  for (int nid : {0, -1}) {
    unsigned long before = nr_free_pages();
    void *v = alloc_pages_exact_nid(nid, 8292, GFP_KERNEL);
    ASSERT_NE(v, nullptr) << nid;
    drain_local_pages(nullptr);
    EXPECT_EQ(before - nr_free_pages(), 3u) << nid;
    free_pages_exact(v, 8292);
  }
}

TEST_F(PageAlloc, FallbackOrderFollowsTheTable) {
  // Only the lists named are non-empty; the first fallback that has blocks wins.
  struct {
    int request;
    std::vector<int> nonempty;
    int want;
  } cases[] = {
      {MIGRATE_UNMOVABLE, {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE}, MIGRATE_RECLAIMABLE},
      {MIGRATE_UNMOVABLE, {MIGRATE_MOVABLE}, MIGRATE_MOVABLE},
      {MIGRATE_MOVABLE, {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE}, MIGRATE_RECLAIMABLE},
      {MIGRATE_MOVABLE, {MIGRATE_UNMOVABLE}, MIGRATE_UNMOVABLE},
      {MIGRATE_RECLAIMABLE, {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE}, MIGRATE_UNMOVABLE},
      {MIGRATE_RECLAIMABLE, {MIGRATE_MOVABLE}, MIGRATE_MOVABLE},
      // HighAtomic blocks are never a fallback.
      {MIGRATE_UNMOVABLE, {MIGRATE_HIGHATOMIC}, -1},
      {MIGRATE_MOVABLE, {MIGRATE_MOVABLE}, -1},
  };
  for (const auto &c : cases) {
    free_area area;
    list_head nodes[MIGRATE_TYPES];
    for (int mt = 0; mt < MIGRATE_TYPES; mt++)
      INIT_LIST_HEAD(&area.free_list[mt]);
    for (int mt : c.nonempty)
      list_add(&nodes[mt], &area.free_list[mt]);
    area.nr_free = c.nonempty.size();
    bool can_steal;
    EXPECT_EQ(find_suitable_fallback(&area, 0, c.request, false, &can_steal), c.want)
        << "request " << c.request;
  }
}

TEST_F(PageAlloc, OnlyLargeOrNonMovableRequestsMayStealAPageBlock) {
  free_area area;
  list_head node;
  for (auto &l : area.free_list)
    INIT_LIST_HEAD(&l);
  list_add(&node, &area.free_list[MIGRATE_UNMOVABLE]);
  area.nr_free = 1;
  bool can_steal;
  EXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_MOVABLE, false, &can_steal), MIGRATE_UNMOVABLE);
  EXPECT_FALSE(can_steal);
  EXPECT_EQ(find_suitable_fallback(&area, 4, MIGRATE_MOVABLE, true, &can_steal), -1);
  EXPECT_EQ(find_suitable_fallback(&area, 5, MIGRATE_MOVABLE, true, &can_steal), MIGRATE_UNMOVABLE);
  EXPECT_TRUE(can_steal);
  list_del(&node);
  list_add(&node, &area.free_list[MIGRATE_MOVABLE]);
  EXPECT_EQ(find_suitable_fallback(&area, 0, MIGRATE_RECLAIMABLE, true, &can_steal), MIGRATE_MOVABLE);
  EXPECT_TRUE(can_steal);
}

TEST_F(PageAlloc, UnmovableRequestTakesOverAWholeMovableBlock) {
  // Every block starts Movable, so the first unmovable frame re-tags the
  // page block it is split from, and the next ones come from the same block.
  page *a = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(a), MIGRATE_UNMOVABLE);
  page *b = alloc_pages(GFP_KERNEL, 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(page_to_pfn(b) / 1024, page_to_pfn(a) / 1024);
  // A movable request stays out of that block while Movable ones have room.
  page *m = alloc_pages(GFP_HIGHUSER_MOVABLE, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(get_pageblock_migratetype(m), MIGRATE_MOVABLE);
  __free_pages(m, 0);
  __free_pages(b, 3);
  __free_pages(a, 0);
}

TEST_F(PageAlloc, PerCpuListsHandOutHotFirstAndColdLast) {
  own_pcp own(100, 4);
  per_cpu_pages &pcp = own.pcp;

  page *first = alloc_pages(GFP_HIGHUSER_MOVABLE & ~__GFP_HIGHMEM, 0);  // refills 4 frames
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pcp.count, 3);
  page *last = list_last_entry(&pcp.lists[MIGRATE_MOVABLE], page, lru);
  page *cold = alloc_pages(__GFP_MOVABLE | __GFP_COLD, 0);
  EXPECT_EQ(cold, last);
  EXPECT_EQ(pcp.count, 2);
  // A freed hot frame is the next one handed out.
  __free_pages(first, 0);
  EXPECT_EQ(alloc_pages(__GFP_MOVABLE, 0), first);
  __free_pages(first, 0);
  __free_pages(cold, 0);
  EXPECT_EQ(pcp.count, 4);
  // Frames on the lists do not count as free.
  EXPECT_EQ(nr_free_pages(), free_before_ - 4);
  drain_local_pages(normal());
  EXPECT_EQ(pcp.count, 0);
}

TEST_F(PageAlloc, BulkFreeTakesEverythingFromTheOnlyNonEmptyList) {
  own_pcp own(1000, 1);
  per_cpu_pages &pcp = own.pcp;
  page *frames[5];
  for (page *&f : frames) {
    f = alloc_pages(GFP_KERNEL, 0);
    ASSERT_NE(f, nullptr);
  }
  for (page *f : frames)
    __free_pages(f, 0);
  ASSERT_EQ(pcp.count, 5);
  free_pcppages_bulk(normal(), 3, &pcp);
  EXPECT_EQ(pcp.count, 2);
  drain_local_pages(normal());
  EXPECT_EQ(pcp.count, 0);
}

TEST_F(PageAlloc, ListSizesFollowTheZoneSize) {
  struct {
    unsigned long managed;
    int batch, high;
  } cases[] = {{4095, 1, 0}, {8192, 1, 6}, {16384, 3, 18}, {32768, 7, 42}, {131072, 31, 186}, {1000000, 31, 186}};
  zone z;
  ::memset(&z, 0, sizeof(z));
  for (const auto &c : cases) {
    z.managed_pages = c.managed;
    per_cpu_pages pcp;
    pageset_set_high_and_batch(&z, &pcp);
    EXPECT_EQ(pcp.batch, c.batch) << c.managed;
    EXPECT_EQ(pcp.high, c.high) << c.managed;
  }
}

TEST_F(PageAlloc, WatermarksAndReservesFromTheZoneSizes) {
  zone saved[MAX_NR_ZONES];
  ::memcpy(saved, contig_page_data.node_zones, sizeof(saved));
  zone *movable = &contig_page_data.node_zones[ZONE_MOVABLE];
  struct {
    unsigned long normal, movable;
    int scale, kbytes;
    unsigned long min, low, high, reserve, movable_min;
    long lowmem_reserve;
  } cases[] = {
      {16000, 0, 10, 1011, 252, 315, 378, 0, 0, 0},
      {16000, 0, 1000, 1011, 252, 1852, 3452, 0, 0, 0},
      {8000, 0, 10, 715, 178, 222, 266, 0, 0, 0},
      {500, 0, 10, 178, 44, 55, 66, 0, 0, 0},
      {200, 0, 10, 128, 32, 40, 48, 0, 0, 0},
      // Split zones share the min reserve; Normal keeps 1/32 of Movable back.
      {12000, 4000, 10, 876, 164, 205, 246, 125, 54, 125},
  };
  int saved_kbytes = min_free_kbytes, saved_scale = watermark_scale_factor;
  unsigned long saved_total = totalreserve_pages;
  for (const auto &c : cases) {
    ::memset(normal()->watermark, 0, sizeof(normal()->watermark));
    ::memset(movable->watermark, 0, sizeof(movable->watermark));
    normal()->managed_pages = c.normal;
    movable->managed_pages = c.movable;
    movable->present_pages = c.movable;
    watermark_scale_factor = c.scale;
    // The zone list decides what counts as Normal memory here.
    build_zonelists(&contig_page_data);
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, c.kbytes) << c.normal;
    EXPECT_EQ(normal()->watermark[WMARK_MIN], c.min) << c.normal;
    EXPECT_EQ(normal()->watermark[WMARK_LOW], c.low) << c.normal;
    EXPECT_EQ(normal()->watermark[WMARK_HIGH], c.high) << c.normal;
    EXPECT_EQ(normal()->lowmem_reserve[ZONE_MOVABLE], c.lowmem_reserve) << c.normal;
    EXPECT_EQ(movable->watermark[WMARK_MIN], c.movable_min) << c.normal;
    if (!c.movable)
      EXPECT_EQ(totalreserve_pages, c.high) << c.normal;
  }
  ::memcpy(contig_page_data.node_zones, saved, sizeof(saved));
  build_zonelists(&contig_page_data);
  min_free_kbytes = saved_kbytes;
  watermark_scale_factor = saved_scale;
  totalreserve_pages = saved_total;
}

TEST_F(PageAlloc, WatermarksHoldBackTheReserveFromNormalRequests) {
  zone *z = normal();
  unsigned long saved[NR_WMARK];
  ::memcpy(saved, z->watermark, sizeof(saved));
  // Low watermark just below what is free: one frame may go, not two.
  unsigned long free_now = nr_free_pages();
  z->watermark[WMARK_MIN] = free_now - 8;
  z->watermark[WMARK_LOW] = free_now - 2;
  z->watermark[WMARK_HIGH] = free_now;
  page *a = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(a, nullptr);
  // Below the low mark a plain request may still go down to min in the
  // second walk; an atomic one further.
  std::vector<page *> got;
  while (page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0))
    got.push_back(p);
  unsigned long plain_stop = nr_free_pages();
  EXPECT_LE(plain_stop, free_now - 8 + 1);
  EXPECT_GE(plain_stop, free_now - 8 - 1);
  page *atomic = alloc_pages(GFP_ATOMIC, 0);
  EXPECT_NE(atomic, nullptr);
  // Failures without __GFP_NOWARN are reported.
  z->watermark[WMARK_MIN] = free_now * 4;
  host::reset_printk();
  EXPECT_EQ(alloc_pages(GFP_KERNEL, 0), nullptr);
  EXPECT_NE(printed().find("page allocation failure: order:0, mode:0x14000c0(GFP_KERNEL)"), std::string::npos)
      << printed();
  ::memcpy(z->watermark, saved, sizeof(saved));
  __free_pages(atomic, 0);
  for (page *p : got)
    __free_pages(p, 0);
  __free_pages(a, 0);
}

TEST_F(PageAlloc, FreeingAPageInABadStateReportsItAndKeepsItOut) {
  expect_balanced_ = false;
  page *p = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(p, nullptr);
  unsigned long pfn = page_to_pfn(p);
  // A plain mapping pointer left behind: reported, never freed.
  p->mapping = reinterpret_cast<address_space *>(0x1000);
  __free_pages(p, 0);
  drain_local_pages(nullptr);
  char want[80];
  snprintf(want, sizeof(want), "BUG: Bad page state in process host-test  pfn:%05lx\n", pfn);
  EXPECT_NE(printed().find(want), std::string::npos) << printed();
  EXPECT_NE(printed().find("page dumped because: non-NULL mapping"), std::string::npos);
  EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
  EXPECT_FALSE(is_free_buddy_page(p));
  EXPECT_EQ(nr_free_pages(), free_before_ - 1);

  // An anonymous record pointer is cleared silently.
  host::reset_printk();
  page *q = alloc_pages(GFP_KERNEL, 0);
  ASSERT_NE(q, nullptr);
  q->mapping = reinterpret_cast<address_space *>(0x1001);
  __free_pages(q, 0);
  drain_local_pages(nullptr);
  EXPECT_EQ(printed().find("Bad page"), std::string::npos) << printed();

  // The last failing test names the reason: a count and an LRU flag.
  page *r = alloc_pages(GFP_KERNEL, 1);
  ASSERT_NE(r, nullptr);
  __set_page_flag(r, PG_lru);
  atomic_set(&r->_refcount, 2);
  __free_pages_ok(r, 1);
  EXPECT_NE(printed().find("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"), std::string::npos);
  EXPECT_NE(printed().find("bad because of flags: 0x20(lru)"), std::string::npos) << printed();
  EXPECT_EQ(nr_free_pages(), free_before_ - 3);
}

TEST_F(PageAlloc, DoubleFreeAndUseAfterFreeAreCaughtWhenTheFrameIsTakenAgain) {
  expect_balanced_ = false;
  page *twice = alloc_pages(__GFP_MOVABLE, 0);
  page *used = alloc_pages(__GFP_MOVABLE, 0);
  ASSERT_TRUE(twice && used);
  __free_pages(twice, 0);
  __free_pages(twice, 0);  // the count goes below zero: nothing is freed
  __free_pages(used, 0);
  get_page(used);  // a reference taken on a free frame
  drain_local_pages(nullptr);
  check_free_lists();

  // Taking every free frame runs into both; neither is handed out.
  std::vector<page *> got;
  while (page *p = alloc_pages(__GFP_MOVABLE | __GFP_NOWARN, 0)) {
    ASSERT_NE(p, twice);
    ASSERT_NE(p, used);
    got.push_back(p);
  }
  // Meeting a bad frame never fails an allocation while others are free.
  EXPECT_EQ(got.size(), free_before_ - 2);
  EXPECT_NE(printed().find("page dumped because: nonzero _count"), std::string::npos) << printed();
  int reports = 0;
  for (size_t at = 0; (at = printed().find("BUG: Bad page state in process", at)) != std::string::npos; at++)
    reports++;
  EXPECT_EQ(reports, 2);
  for (page *p : got)
    __free_pages(p, 0);
  drain_local_pages(nullptr);
  EXPECT_EQ(nr_free_pages(), free_before_ - 2);
}

TEST_F(PageAlloc, FragmentsComeDownFromTheEndAndTheBlockGoesWithTheLastOne) {
  page_frag_cache nc;
  ::memset(&nc, 0, sizeof(nc));
  std::vector<char *> first;
  for (int i = 0; i < 32; i++) {
    char *f = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_ATOMIC));
    ASSERT_NE(f, nullptr);
    first.push_back(f);
  }
  EXPECT_EQ(nc.size, 32768u);
  EXPECT_EQ(first[0], static_cast<char *>(nc.va) + 32768 - 1000);
  EXPECT_EQ(first[1], first[0] - 1000);
  page *old_block = virt_to_page(nc.va);
  EXPECT_TRUE(PageHead(old_block));
  EXPECT_EQ(compound_order(old_block), 3u);

  // The 33rd does not fit: fragments are still in use, so a new block is taken.
  char *next = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_ATOMIC));
  ASSERT_NE(next, nullptr);
  EXPECT_NE(virt_to_page(nc.va), old_block);
  unsigned long before_free = nr_free_pages();
  for (char *f : first)
    page_frag_free(f);
  drain_local_pages(nullptr);
  EXPECT_EQ(nr_free_pages(), before_free + 8);  // the old block went with its last fragment

  // A block whose fragments all came back is used again from its end.
  page_frag_free(next);
  void *va = nc.va;
  while (nc.offset >= 1000)
    page_frag_free(page_frag_alloc(&nc, 1000, GFP_ATOMIC));
  char *again = static_cast<char *>(page_frag_alloc(&nc, 1000, GFP_ATOMIC));
  EXPECT_EQ(nc.va, va);
  EXPECT_EQ(again, static_cast<char *>(va) + 32768 - 1000);
  page_frag_free(again);

  // More than a whole block is refused without losing the block.
  EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_ATOMIC), nullptr);
  __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
}

// A bad frame inside a block keeps the whole block out: met by the fragment
// cache's refill, the block it is in is dropped and the next one taken; met
// in a tail frame on free, the block is not freed, the good tail frames lose
// their flags and the bad one keeps its state for the report.
TEST_F(PageAlloc, ABadFrameInsideABlockKeepsTheWholeBlockOut) {
  expect_balanced_ = false;
  // A page block turned Unmovable by a block taken and given back.
  page *prime = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
  ASSERT_NE(prime, nullptr);
  __free_pages(prime, 3);
  // The refill takes the first Unmovable block of the smallest order from 3 up, from its start.
  page *next = nullptr;
  for (unsigned o = 3; o < MAX_ORDER && !next; o++)
    if (!list_empty(&normal()->free_area[o].free_list[MIGRATE_UNMOVABLE]))
      next = list_first_entry(&normal()->free_area[o].free_list[MIGRATE_UNMOVABLE], page, lru);
  ASSERT_NE(next, nullptr);
  set_page_count(next + 5, 1);
  page_frag_cache nc;
  ::memset(&nc, 0, sizeof(nc));
  void *frag = page_frag_alloc(&nc, 1000, GFP_ATOMIC);
  ASSERT_NE(frag, nullptr);
  EXPECT_EQ(nc.size, 32768u);
  EXPECT_NE(virt_to_page(nc.va), next);
  EXPECT_NE(printed().find("page dumped because: nonzero _count"), std::string::npos) << printed();
  EXPECT_EQ(nr_free_pages(), free_before_ - 16);
  page_frag_free(frag);
  __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
  EXPECT_EQ(nr_free_pages(), free_before_ - 8);

  host::reset_printk();
  page *r = alloc_pages(GFP_KERNEL, 2);
  ASSERT_NE(r, nullptr);
  __set_page_flag(r + 1, PG_referenced);
  __set_page_flag(r + 2, PG_lru);
  __free_pages(r, 2);
  EXPECT_NE(printed().find("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"), std::string::npos)
      << printed();
  EXPECT_NE(printed().find("bad because of flags: 0x20(lru)"), std::string::npos) << printed();
  EXPECT_FALSE(test_page_flag(r + 1, PG_referenced));
  EXPECT_TRUE(test_page_flag(r + 2, PG_lru));
  EXPECT_FALSE(is_free_buddy_page(r));
  EXPECT_EQ(nr_free_pages(), free_before_ - 12);
}

TEST_F(PageAlloc, ZonesOfWholePageBlocksAreContiguous) {
  normal()->contiguous = false;
  set_zone_contiguous(normal());
  EXPECT_TRUE(normal()->contiguous);
  EXPECT_EQ(__pageblock_pfn_to_page(1024, 2048, normal()), pfn_to_page(1024));
  EXPECT_EQ(__pageblock_pfn_to_page(RAM_PAGES - 1, RAM_PAGES + 1, normal()), nullptr);
}

TEST_F(PageAlloc, LargeHashTablesAreSizedFromMemory) {
  // 8080 kernel frames round up to 8192; scale 14 gives one bucket per 4 frames.
  unsigned shift = 0, mask = 0;
  void *table = alloc_large_system_hash("Test", 8, 0, 14, HASH_ZERO, &shift, &mask, 0, 0);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(shift, 11u);
  EXPECT_EQ(mask, 2047u);
  EXPECT_NE(printed().find("Test hash table entries: 2048 (order: 2, 16384 bytes)\n"), std::string::npos)
      << printed();
  free_pages_exact(table, 16384);
  // A limit caps the table; a tiny request still fills one frame.
  table = alloc_large_system_hash("Small", 64, 0, 14, 0, &shift, nullptr, 0, 16);
  EXPECT_EQ(shift, 4u);
  free_pages_exact(table, 64 << 4);
  table = alloc_large_system_hash("Given", 16, 3, 0, 0, &shift, nullptr, 0, 0);
  EXPECT_EQ(shift, 2u);  // three entries round up to four
  free_pages_exact(table, 16 << 2);
}

TEST(VmStat, FragmentationFiguresAndTheVmstatTable) {
  boot_once();
  zone z;
  ::memset(&z, 0, sizeof(z));
  // Nothing free at all: index 0 for every order.
  EXPECT_EQ(fragmentation_index(&z, 0), 0);
  EXPECT_EQ(fragmentation_index(&z, 3), 0);
  // 1000 free single frames: an order-0 request would not fail; order 1 fails
  // from fragmentation.
  z.free_area[0].nr_free = 1000;
  EXPECT_EQ(fragmentation_index(&z, 0), -1000);
  EXPECT_EQ(fragmentation_index(&z, 1), 499);

  int named = 0;
  for (const char *name : vmstat_text)
    named += name[0] != 0;
  EXPECT_EQ(named, 41);
  EXPECT_STREQ(vmstat_text[0], "nr_free_pages");
  EXPECT_STREQ(vmstat_text[NR_VMSTAT_ITEMS - 1], "nr_dirty_background_threshold");
  long v[NR_VMSTAT_ITEMS];
  vmstat_snapshot(v);
  EXPECT_EQ(v[NR_FREE_PAGES], static_cast<long>(nr_free_pages()));
  // No page cache or reclaimable slab yet: what is free above the reserves.
  EXPECT_EQ(si_mem_available(), nr_free_pages() - totalreserve_pages);
}

TEST(BadPageReports, SixtyPerMinuteThenASuppressedCount) {
  boot_once();
  page frames[2];
  ::memset(frames, 0, sizeof(frames));
  jiffies = 100000;
  // Reports go on until the window's 60 are used up (earlier tests may
  // have used some); the frame never reaches the free lists.
  int printed = 0;
  for (;;) {
    host::reset_printk();
    bad_page(&frames[0], "test", 0);
    if (!strstr(host::printk_messages.text, "BUG: Bad page state in process"))
      break;
    ASSERT_LE(++printed, 120);  // at most one stale window, then a full one
  }
  EXPECT_EQ(atomic_read(&frames[0]._mapcount), -1);
  host::reset_printk();
  bad_page(&frames[1], "test", 0);  // still inside the window
  EXPECT_STREQ(host::printk_messages.text, "");
  jiffies = jiffies + 60 * HZ + 1;
  host::reset_printk();
  bad_page(&frames[1], "test", 0);
  std::string out = host::printk_messages.text;
  EXPECT_EQ(out.find("BUG: Bad page state: 2 messages suppressed\n"), out.find("BUG: Bad page state")) << out;
  EXPECT_NE(out.find("BUG: Bad page state in process"), std::string::npos);
}

TEST(Memblock, AddMergesAndRefusesThe129thRegion) {
  memblock_type saved = memblock.reserved;
  memblock_region regions_saved[INIT_MEMBLOCK_REGIONS];
  ::memcpy(regions_saved, memblock.reserved.regions, sizeof(regions_saved));
  memblock.reserved.cnt = 1;
  memblock.reserved.total_size = 0;
  memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};

  ASSERT_EQ(memblock_reserve(0x2000, 0x1000), 0);
  ASSERT_EQ(memblock_reserve(0x1000, 0x4000), 0);  // covers it: one region
  EXPECT_EQ(memblock.reserved.cnt, 1u);
  EXPECT_EQ(memblock.reserved.regions[0].base, 0x1000u);
  EXPECT_EQ(memblock.reserved.regions[0].size, 0x4000u);
  ASSERT_EQ(memblock_reserve(0x5000, 0x1000), 0);  // touches it: merged
  EXPECT_EQ(memblock.reserved.cnt, 1u);
  ASSERT_EQ(memblock_free(0x2000, 0x1000), 0);  // a hole splits it
  EXPECT_EQ(memblock.reserved.cnt, 2u);
  EXPECT_EQ(memblock_reserved_size(), 0x4000u);
  ASSERT_EQ(memblock_reserve(0xfffff000, 0x2000), 0);  // clipped at the top
  EXPECT_EQ(memblock.reserved.regions[2].size, 0xfffu);

  memblock.reserved.cnt = 1;
  memblock.reserved.total_size = 0;
  memblock.reserved.regions[0] = {0, 0, 0, MAX_NUMNODES};
  for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
    ASSERT_EQ(memblock_reserve(0x10000000 + i * 0x2000, 0x1000), 0) << i;
  EXPECT_EQ(memblock_reserve(0x10000000 + INIT_MEMBLOCK_REGIONS * 0x2000, 0x1000), -ENOMEM);
  EXPECT_EQ(memblock.reserved.cnt, unsigned{INIT_MEMBLOCK_REGIONS});
  EXPECT_FALSE(memblock_is_reserved(0x10000000 + INIT_MEMBLOCK_REGIONS * 0x2000));
  // A range already covered needs no new region.
  EXPECT_EQ(memblock_reserve(0x10000000, 0x1000), 0);

  ::memcpy(memblock.reserved.regions, regions_saved, sizeof(regions_saved));
  memblock.reserved = saved;
}

TEST(Memblock, TopDownSearchReturnsTheHighestFreeRangeAboveTheFirstFrame) {
  boot_once();
  // All of memory is registered; nothing is reserved in the tables.
  EXPECT_EQ(memblock_find_in_range(0, 0x10000, 0x1000, 0x1000), 0xf000u);
  EXPECT_EQ(memblock_find_in_range(0, 0x1800, 0x1000, 0x1000), 0u + 0);  // would need frame 0
  EXPECT_EQ(memblock_find_in_range(0, 0x2000, 0x1000, 0x1000), 0x1000u);
}

}  // namespace
