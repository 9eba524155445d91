// Truncation and invalidation on the host over the real page allocator and
// page cache: the cut parts of partial pages handed to the owner's
// invalidatepage, shadow entries removed only inside the range, the results
// of the owner's launder operation in strict invalidation, busy pages left
// and deactivated by opportunistic invalidation, and the single-page removals.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <algorithm>
#include <vector>

#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/device.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/radix-tree.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/timekeeping.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <host/kservices.h>

using namespace zavik;
using pagecache_env::free_pages_now;

namespace {

// What the owner's operations saw, and what its launder operation answers.
struct invalidation {
  pgoff_t index;
  unsigned offset, length;
  bool operator==(const invalidation &o) const {
    return index == o.index && offset == o.offset && length == o.length;
  }
};
std::vector<invalidation> invalidations;
std::vector<pgoff_t> laundered;
int launder_result;

// Drops the private data when the whole page goes, as buffer heads do.
void record_invalidatepage(page *p, unsigned offset, unsigned length) {
  invalidations.push_back({p->index, offset, length});
  if (offset == 0 && length == PAGE_SIZE)
    ClearPagePrivate(p);
}
int release_private(page *p, gfp_t) {
  ClearPagePrivate(p);
  return 1;
}
// Writes the page out at once (result 0) or reports launder_result.
int record_launder(page *p) {
  laundered.push_back(p->index);
  if (launder_result == 0)
    ClearPageDirty(p);
  return launder_result;
}

const address_space_operations test_aops = {
    .set_page_dirty = __set_page_dirty_no_writeback,
    .invalidatepage = record_invalidatepage,
    .releasepage = release_private,
    .launder_page = record_launder,
};


class Truncate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pagecache_env::boot_once(); }

  void SetUp() override {
    free_before = free_pages_now();
    invalidations.clear();
    laundered.clear();
    launder_result = 0;
    inode_init_once(&ino);
    ino.i_sb = &sb;
    sb.s_bdi = &noop_backing_dev_info;
    INIT_LIST_HEAD(&sb.s_inodes_wb);
    ino.i_mode = S_IFREG | 0644;
    ino.i_blkbits = PAGE_SHIFT;
    mapping = &ino.i_data;
    mapping->host = &ino;
    mapping->a_ops = &test_aops;
    mapping->gfp_mask = GFP_KERNEL;
    ino.i_mapping = mapping;
  }

  void TearDown() override {
    truncate_inode_pages_final(mapping);
    EXPECT_EQ(mapping->nrpages, 0u);
    EXPECT_EQ(mapping->nrexceptional, 0u);
    lru_add_drain();
    EXPECT_EQ(free_pages_now(), free_before);
  }

  // A cached, up-to-date, unlocked page at index whose bytes are all fill.
  page *cache_page(pgoff_t index, unsigned char fill = 0xaa) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
    memset(page_address(p), fill, PAGE_SIZE);
    SetPageUptodate(p);
    unlock_page(p);
    put_page(p);
    return p;
  }

  // An evicted page's shadow entry at index.
  void leave_shadow(pgoff_t index) {
    page *p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
    void *shadow = workingset_eviction(mapping, p);
    {
      irq_save_guard guard;
      __delete_from_page_cache(p, shadow);
    }
    unlock_page(p);
    put_page(p);
    put_page(p);
  }

  bool shadow_at(pgoff_t index) {
    void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
    return entry && radix_tree_exceptional_entry(entry);
  }
  bool cached(pgoff_t index) {
    page *p = find_get_page(mapping, index);
    if (p)
      put_page(p);
    return p;
  }
  // The bytes [from, to) of the cached page at index all equal v.
  bool bytes_are(pgoff_t index, unsigned from, unsigned to, unsigned char v) {
    page *p = find_get_page(mapping, index);
    if (!p)
      return false;
    bool same = true;
    for (unsigned i = from; i < to; i++)
      same = same && static_cast<unsigned char *>(page_address(p))[i] == v;
    put_page(p);
    return same;
  }

  unsigned long free_before = 0;
  super_block sb{};
  inode ino{};
  address_space *mapping = nullptr;
};

// Each range cuts pages 0-2, which carry private data: what was zeroed and
// what the owner was asked to invalidate.
TEST_F(Truncate, PartialPagesAreZeroedAndInvalidatedOverTheirCutPart) {
  struct {
    loff_t lstart, lend;
    std::vector<invalidation> invalidated;
    std::vector<bool> kept;  // pages 0-2
  } cases[] = {
      // Inside one page: only [10, 20] of page 0.
      {10, 20, {{0, 10, 11}}, {true, true, true}},
      // From inside page 0 to inside page 2: page 1 goes whole.
      {100, 2 * PAGE_SIZE + 49, {{1, 0, PAGE_SIZE}, {0, 100, PAGE_SIZE - 100}, {2, 0, 50}}, {true, false, true}},
      // Exactly page 1: removed, nothing partial.
      {PAGE_SIZE, 2 * PAGE_SIZE - 1, {{1, 0, PAGE_SIZE}}, {true, false, true}},
      // From inside page 1 to the end.
      {PAGE_SIZE + 1000, -1, {{2, 0, PAGE_SIZE}, {1, 1000, PAGE_SIZE - 1000}}, {true, true, false}},
  };
  for (const auto &c : cases) {
    for (pgoff_t i = 0; i < 3; i++)
      SetPagePrivate(cache_page(i));
    invalidations.clear();
    truncate_inode_pages_range(mapping, c.lstart, c.lend);
    EXPECT_EQ(invalidations, c.invalidated) << c.lstart;
    for (pgoff_t i = 0; i < 3; i++) {
      ASSERT_EQ(cached(i), c.kept[i]) << c.lstart << " page " << i;
      if (!c.kept[i])
        continue;
      // Every byte of the range is zero, every other byte kept.
      loff_t first = static_cast<loff_t>(i * PAGE_SIZE), last = first + PAGE_SIZE - 1;
      loff_t z0 = std::max(first, c.lstart), z1 = c.lend == -1 ? last : std::min(last, c.lend);
      if (z0 > z1) {
        EXPECT_TRUE(bytes_are(i, 0, PAGE_SIZE, 0xaa)) << c.lstart << " page " << i;
      } else {
        unsigned a = static_cast<unsigned>(z0 - first), b = static_cast<unsigned>(z1 - first + 1);
        EXPECT_TRUE(bytes_are(i, 0, a, 0xaa) && bytes_are(i, a, b, 0) && bytes_are(i, b, PAGE_SIZE, 0xaa))
            << c.lstart << " page " << i;
      }
    }
    truncate_inode_pages(mapping, 0);
  }
}

TEST_F(Truncate, ShadowEntriesGoOnlyInsideTheRange) {
  for (pgoff_t i : {1, 3, 5, 7})
    leave_shadow(i);
  cache_page(4);
  // Pages 3-4 wholly inside, 2 and 5 partial.
  truncate_inode_pages_range(mapping, 2 * PAGE_SIZE + 1, 5 * PAGE_SIZE + 10);
  EXPECT_TRUE(shadow_at(1));
  EXPECT_FALSE(shadow_at(3));
  EXPECT_FALSE(cached(4));
  EXPECT_TRUE(shadow_at(5));
  EXPECT_EQ(invalidate_mapping_pages(mapping, 5, 5), 0u);
  EXPECT_FALSE(shadow_at(5));
  EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, 6), 0);
  EXPECT_FALSE(shadow_at(1));
  EXPECT_TRUE(shadow_at(7));
  EXPECT_EQ(mapping->nrexceptional, 1u);
}

// A dirty page and the owner's launder result: the call's result, and
// whether the page stays.
TEST_F(Truncate, StrictInvalidationFollowsTheLaunderResult) {
  struct {
    int launder;
    int result;
    bool kept;
  } cases[] = {{0, 0, false}, {1, 0, true}, {-EIO, -EIO, true}};
  for (const auto &c : cases) {
    cache_page(0);
    page *dirty = cache_page(1);
    cache_page(2);
    set_page_dirty(dirty);
    launder_result = c.launder;
    laundered.clear();
    // The whole range is walked even after a failure.
    EXPECT_EQ(invalidate_inode_pages2(mapping), c.result) << c.launder;
    EXPECT_EQ(laundered, std::vector<pgoff_t>{1});
    EXPECT_EQ(cached(1), c.kept) << c.launder;
    EXPECT_FALSE(cached(0) || cached(2)) << c.launder;
    if (c.kept) {
      lock_page(dirty);
      cancel_dirty_page(dirty);
      unlock_page(dirty);
      truncate_inode_pages(mapping, 0);
    }
  }
  // Without a launder operation a dirty page always fails.
  address_space_operations no_launder = test_aops;
  no_launder.launder_page = nullptr;
  mapping->a_ops = &no_launder;
  page *dirty = cache_page(0);
  set_page_dirty(dirty);
  EXPECT_EQ(invalidate_inode_pages2(mapping), -EBUSY);
  EXPECT_TRUE(cached(0));
  lock_page(dirty);
  cancel_dirty_page(dirty);
  unlock_page(dirty);
  truncate_inode_pages(mapping, 0);
  mapping->a_ops = &test_aops;
}

TEST_F(Truncate, OpportunisticInvalidationKeepsBusyPagesAndDeactivatesThem) {
  page *writeback = cache_page(0), *dirty = cache_page(1), *idle = cache_page(2);
  for (page *p : {writeback, dirty, idle})
    mark_page_accessed(p), mark_page_accessed(p);
  lru_add_drain();
  ASSERT_TRUE(PageActive(dirty) && PageLRU(dirty));
  lock_page(writeback);
  set_page_writeback(writeback);
  unlock_page(writeback);
  set_page_dirty(dirty);
  EXPECT_EQ(invalidate_mapping_pages(mapping, 0, ~0ul), 1u);
  EXPECT_FALSE(cached(2));
  EXPECT_TRUE(cached(0) && cached(1));
  lru_add_drain();
  for (page *p : {writeback, dirty}) {
    EXPECT_FALSE(PageActive(p));
    EXPECT_TRUE(PageReclaim(p));  // rotated to the tail once clean
  }
  end_page_writeback(writeback);
  lock_page(dirty);
  cancel_dirty_page(dirty);
  ClearPageReclaim(dirty);
  unlock_page(dirty);
}

TEST_F(Truncate, SinglePageRemovals) {
  page *p = cache_page(0);
  // A regular file's page goes; other objects' pages and no mapping are refused.
  EXPECT_EQ(generic_error_remove_page(nullptr, p), -EINVAL);
  ino.i_mode = S_IFDIR | 0755;
  EXPECT_EQ(generic_error_remove_page(mapping, p), -EIO);
  ino.i_mode = S_IFREG | 0644;
  get_page(p);
  lock_page(p);
  EXPECT_EQ(generic_error_remove_page(mapping, p), 0);
  EXPECT_FALSE(cached(0));
  // Removed already: nothing more to do.
  EXPECT_EQ(truncate_inode_page(mapping, p), -EIO);
  unlock_page(p);
  put_page(p);
}

}  // namespace
