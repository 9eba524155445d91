// The LRU lists and page batches over the real page allocator: pages reach
// their lists a batch at a time, accesses promote in two steps, deactivated
// pages land where reclaim looks for them, and released pages come off the
// lists and go back to the allocator. Every test drains and frees what it
// used, so the free-page count returns to where it started.
#include <gtest/gtest.h>

#include "mm/boot_allocator.h"

#include <vector>

#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm_inline.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/swap.h>
#include <zavik/vmstat.h>
#include <host/kservices.h>
#include <host/services.h>

namespace zavik {
unsigned long min_low_pfn;
unsigned long max_low_pfn;
}  // namespace zavik

using namespace zavik;

namespace {

constexpr unsigned long RAM_PAGES = 2048;  // 8 MiB
constexpr unsigned long KERNEL_PAGES = 64;
alignas(4096) unsigned char arena[RAM_PAGES * PAGE_SIZE];

void boot_once() {
  static bool booted;
  if (booted)
    return;
  booted = true;
  ASSERT_TRUE(host::boot_page_allocator(arena, RAM_PAGES, KERNEL_PAGES));
}

lruvec *lists() { return node_lruvec(&contig_page_data); }

// The pages of one list, head first.
std::vector<page *> on_list(lru_list l) {
  std::vector<page *> v;
  page *p;
  list_for_each_entry(p, &lists()->lists[l], lru) v.push_back(p);
  return v;
}

unsigned long free_pages_now() {
  drain_local_pages(nullptr);
  return global_zone_page_state(NR_FREE_PAGES);
}

class Lru : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { boot_once(); }
  void SetUp() override { free_before = free_pages_now(); }
  void TearDown() override {
    lru_add_drain();
    for (page *p : pages)
      put_page(p);
    for (int l = 0; l < NR_LRU_LISTS; l++)
      EXPECT_TRUE(list_empty(&lists()->lists[l])) << l;
    EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE) + global_node_page_state(NR_ACTIVE_FILE) +
                  global_node_page_state(NR_UNEVICTABLE),
              0);
    EXPECT_TRUE(host::irq_status & ARCH_IRQ_ENABLED);
    EXPECT_EQ(free_pages_now(), free_before);
  }

  // A new file page with the test's reference (dropped at the end).
  page *file_page() {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    pages.push_back(p);
    return p;
  }

  unsigned long free_before = 0;
  std::vector<page *> pages;
};

// A page on a list, through a full batch of pages that go first.
void drained_add(page *p) {
  lru_cache_add(p);
  lru_add_drain();
}

TEST_F(Lru, FourteenthPageOrACompoundPageProcessesTheBatch) {
  unsigned long scanned = lists()->recent_scanned[1];
  for (int i = 0; i < 13; i++)
    lru_cache_add(file_page());
  for (page *p : pages)
    EXPECT_FALSE(PageLRU(p));
  EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), 0);
  lru_cache_add(file_page());
  EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), 14);
  EXPECT_EQ(lists()->recent_scanned[1], scanned + 14);
  std::vector<page *> listed = on_list(LRU_INACTIVE_FILE);
  ASSERT_EQ(listed.size(), 14u);
  // Each page was linked at the head: the newest first.
  for (size_t i = 0; i < 14; i++) {
    EXPECT_EQ(listed[i], pages[13 - i]);
    EXPECT_TRUE(PageLRU(pages[i]));
    EXPECT_EQ(page_count(pages[i]), 1);  // the batch's reference is gone
  }

  page *waiting = file_page();
  lru_cache_add(waiting);
  EXPECT_FALSE(PageLRU(waiting));
  page *big = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
  ASSERT_NE(big, nullptr);
  pages.push_back(big);
  lru_cache_add(big);
  EXPECT_TRUE(PageLRU(waiting));
  EXPECT_TRUE(PageLRU(big));
}

// A batch whose pages change kind part-way (runs of one list, broken and
// taken up again) counts every page on its own list, zone and reclaim side.
TEST_F(Lru, MixedBatchCountsEveryPageOnItsList) {
  enum kind { file, active_file, anon, active_anon, unevictable };
  static const kind order[] = {file,        file, active_file, active_anon, active_anon, unevictable, anon,
                               active_anon, file, file,        active_file, unevictable, file,        anon};
  static_assert(sizeof(order) / sizeof(order[0]) == PAGEVEC_SIZE);
  long node_before[NR_LRU_LISTS], zone_before[NR_LRU_LISTS], expect[NR_LRU_LISTS] = {};
  zone *z = nullptr;
  const unsigned long scanned[2] = {lists()->recent_scanned[0], lists()->recent_scanned[1]};
  const unsigned long rotated[2] = {lists()->recent_rotated[0], lists()->recent_rotated[1]};
  unsigned long scanned_add[2] = {}, rotated_add[2] = {};
  for (kind k : order) {
    page *p = file_page();
    z = page_zone(p);
    if (k == anon || k == active_anon)
      SetPageSwapBacked(p);
    if (k == active_file || k == active_anon)
      SetPageActive(p);
    if (k == unevictable)
      SetPageUnevictable(p);
    const int is_file = k == file || k == active_file || k == unevictable;
    scanned_add[is_file]++;
    if (k == active_file || k == active_anon)
      rotated_add[is_file]++;
    expect[page_lru(p)]++;
  }
  for (int l = 0; l < NR_LRU_LISTS; l++) {
    node_before[l] = global_node_page_state(static_cast<node_stat_item>(NR_INACTIVE_ANON + l));
    zone_before[l] = zone_page_state(z, static_cast<zone_stat_item>(NR_ZONE_INACTIVE_ANON + l));
  }
  for (page *p : pages)
    lru_cache_add(p);  // the last one processes the batch
  for (int l = 0; l < NR_LRU_LISTS; l++) {
    EXPECT_EQ(global_node_page_state(static_cast<node_stat_item>(NR_INACTIVE_ANON + l)) - node_before[l], expect[l])
        << l;
    EXPECT_EQ(zone_page_state(z, static_cast<zone_stat_item>(NR_ZONE_INACTIVE_ANON + l)) - zone_before[l], expect[l])
        << l;
    EXPECT_EQ(on_list(static_cast<lru_list>(l)).size(), static_cast<size_t>(expect[l])) << l;
  }
  for (int file_side = 0; file_side < 2; file_side++) {
    EXPECT_EQ(lists()->recent_scanned[file_side] - scanned[file_side], scanned_add[file_side]);
    EXPECT_EQ(lists()->recent_rotated[file_side] - rotated[file_side], rotated_add[file_side]);
  }
  for (page *p : pages)
    EXPECT_TRUE(PageLRU(p));
}

TEST_F(Lru, SecondAccessPromotesInTheBatchOrOnTheList) {
  // Still in the batch: the second access marks it active there.
  page *batched = file_page();
  lru_cache_add(batched);
  mark_page_accessed(batched);
  EXPECT_TRUE(PageReferenced(batched));
  EXPECT_FALSE(PageActive(batched));
  int clock = atomic_read(&lists()->eviction_clock);
  mark_page_accessed(batched);
  EXPECT_TRUE(PageActive(batched));
  EXPECT_FALSE(PageReferenced(batched));
  EXPECT_EQ(atomic_read(&lists()->eviction_clock), clock + 1);  // a file page's activation
  lru_add_drain();
  EXPECT_EQ(on_list(LRU_ACTIVE_FILE), std::vector<page *>{batched});

  // On the inactive list: moved to the active one.
  page *listed = file_page();
  drained_add(listed);
  mark_page_accessed(listed);
  EXPECT_EQ(on_list(LRU_INACTIVE_FILE), std::vector<page *>{listed});
  mark_page_accessed(listed);
  EXPECT_EQ(on_list(LRU_ACTIVE_FILE), (std::vector<page *>{listed, batched}));
  EXPECT_EQ(global_node_page_state(NR_ACTIVE_FILE), 2);
  EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), 0);

  // Active and unevictable pages only get the referenced mark.
  page *unevictable = file_page();
  add_page_to_unevictable_list(unevictable);
  for (page *p : {listed, unevictable}) {
    mark_page_accessed(p);
    mark_page_accessed(p);
    EXPECT_TRUE(PageReferenced(p));
  }
  EXPECT_EQ(on_list(LRU_UNEVICTABLE), std::vector<page *>{unevictable});
  EXPECT_FALSE(PageActive(unevictable));
  EXPECT_EQ(on_list(LRU_ACTIVE_FILE), (std::vector<page *>{listed, batched}));
}

TEST_F(Lru, DeactivationPutsCleanPagesAtTheTailAndMarksDirtyOnes) {
  page *dirty = file_page(), *clean = file_page(), *mapped = file_page(), *other = file_page();
  for (page *p : {dirty, clean, mapped}) {
    SetPageActive(p);
    lru_cache_add(p);
  }
  lru_cache_add(other);
  lru_add_drain();
  SetPageReferenced(clean);
  SetPageDirty(dirty);
  atomic_set(&mapped->_mapcount, 0);
  for (page *p : {dirty, clean, mapped})
    deactivate_file_page(p);
  EXPECT_TRUE(PageActive(clean));  // waits in its batch
  lru_add_drain();
  EXPECT_EQ(on_list(LRU_INACTIVE_FILE), (std::vector<page *>{dirty, other, clean}));
  EXPECT_TRUE(PageReclaim(dirty));
  EXPECT_FALSE(PageReclaim(clean));
  EXPECT_FALSE(PageActive(clean) || PageReferenced(clean));
  EXPECT_EQ(on_list(LRU_ACTIVE_FILE), std::vector<page *>{mapped});
  page_mapcount_reset(mapped);
  ClearPageDirty(dirty);
  ClearPageReclaim(dirty);
}

TEST_F(Lru, ReleasedPagesLeaveTheirListsAndGoBack) {
  constexpr int N = 40;
  page *array[N];
  for (int i = 0; i < N; i++) {
    array[i] = alloc_page(GFP_KERNEL);
    ASSERT_NE(array[i], nullptr);
    if (i % 2)
      SetPageActive(array[i]);
    lru_cache_add(array[i]);
  }
  lru_add_drain();
  // Every fourth page has a second holder and stays.
  for (int i = 0; i < N; i += 4) {
    get_page(array[i]);
    pages.push_back(array[i]);
  }
  unsigned long free_mid = free_pages_now();
  release_pages(array, N, false);
  EXPECT_EQ(free_pages_now(), free_mid + N - N / 4);
  EXPECT_EQ(on_list(LRU_INACTIVE_FILE).size() + on_list(LRU_ACTIVE_FILE).size(), static_cast<size_t>(N / 4));
  EXPECT_EQ(global_node_page_state(NR_INACTIVE_FILE), N / 4);
  EXPECT_EQ(global_node_page_state(NR_ACTIVE_FILE), 0);
  for (page *p : pages)
    EXPECT_TRUE(PageLRU(p) && page_count(p) == 1);
}

TEST_F(Lru, DrainAllBeforeItsWorkQueueOnlyWarns) {
  ASSERT_EQ(mm_percpu_wq, nullptr);
  page *p = file_page();
  lru_cache_add(p);
  host::reset_warnings();
  lru_add_drain_all();
  EXPECT_FALSE(PageLRU(p));
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "lru_add_drain_all called before mm_percpu_wq exists\n");
}

}  // namespace
