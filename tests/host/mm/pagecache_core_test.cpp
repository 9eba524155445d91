// The page cache's core on the host over the real page allocator: inserting
// over shadow entries, removing pages that are still mapped or dirty,
// replacing a page in its slot, the lookups around shadow entries, locked
// and truncated pages, the hole searches at the ends of the index space, and
// releasing a page's private data.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <stdlib.h>
#include <string.h>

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
#include <zavik/panic.h>
#include <zavik/radix-tree.h>
#include <zavik/rmap.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/timekeeping.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <host/kservices.h>
#include <host/services.h>

using namespace zavik;
using pagecache_env::free_pages_now;

namespace {

// The top of the 32-bit page-index space.
constexpr pgoff_t TOP_INDEX = 0xffffffffu;

// What the owner's operations saw.
std::vector<page *> freed_pages;
std::vector<page *> released_pages;
int release_result;

void record_freepage(page *p) { freed_pages.push_back(p); }
int record_releasepage(page *p, gfp_t) {
  released_pages.push_back(p);
  return release_result;
}

const address_space_operations owner_aops = {
    .set_page_dirty = __set_page_dirty_nobuffers,
    .releasepage = record_releasepage,
    .freepage = record_freepage,
};


// A file's mapping on a backing device that accounts dirty pages.
class PageCacheCore : public ::testing::Test, protected pagecache_env::test_file {
 protected:
  static void SetUpTestSuite() { pagecache_env::boot_once(); }

  void SetUp() override {
    free_before = free_pages_now();
    freed_pages.clear();
    released_pages.clear();
    open_test_file(&owner_aops);
  }

  void TearDown() override {
    host::schedule_hook = nullptr;
    clear_bit(MAPPING_EXITING, &mapping->flags);
    close_test_file();
    EXPECT_EQ(mapping->nrpages, 0u);
    EXPECT_EQ(mapping->nrexceptional, 0u);
    EXPECT_EQ(free_pages_now(), free_before);
  }

 public:  // the other task of a test calls these too
  // A new page inserted (locked) at index, with the caller's reference; on
  // the LRU, so that the count is the caller's and the cache's only.
  page *insert(pgoff_t index) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
    lru_add_drain();
    return p;
  }

  // insert, then unlocked and without the caller's reference.
  void insert_unlocked(pgoff_t index) {
    page *p = insert(index);
    SetPageUptodate(p);
    unlock_page(p);
    put_page(p);
  }

  // A page at index evicted at once, its shadow entry left in the slot.
  void *leave_shadow(pgoff_t index) {
    page *p = insert(index);
    SetPageUptodate(p);
    void *shadow = workingset_eviction(mapping, p);
    {
      irq_save_guard guard;
      __delete_from_page_cache(p, shadow);
    }
    unlock_page(p);
    put_page(p);
    put_page(p);
    return shadow;
  }

  unsigned long free_before = 0;
};

// A page read back soon after its eviction starts active, unless it was
// created to be written (the write intent reaches the insertion only when
// the device accounts dirty pages).
TEST_F(PageCacheCore, RefaultOverAShadowActivatesUnlessCreatedForAWrite) {
  struct {
    const char *what;
    int flags;
    unsigned capabilities;
    bool active;
  } cases[] = {
      {"read", FIND_LOCK | FIND_CREATE, 0, true},
      {"write", FIND_LOCK | FIND_CREATE | FIND_WRITE, 0, false},
      {"write, no dirty accounting", FIND_LOCK | FIND_CREATE | FIND_WRITE, BDI_NO_DIRTY_ACCT, true},
  };
  pgoff_t index = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    bdi->capabilities = c.capabilities;
    leave_shadow(index);
    ASSERT_EQ(mapping->nrexceptional, 1u);
    page *p = pagecache_get_page(mapping, index, c.flags, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mapping->nrexceptional, 0u);
    EXPECT_EQ(find_get_entry(mapping, index), p);
    put_page(p);
    EXPECT_TRUE(PageLocked(p));
    EXPECT_EQ(PageActive(p), c.active);
    unlock_page(p);
    put_page(p);
    index++;
  }
  // Inserting directly with the write bit behaves alike.
  leave_shadow(index);
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL | __GFP_WRITE), 0);
  EXPECT_FALSE(PageActive(p));
  unlock_page(p);
  put_page(p);
}

// A failed tree-node preload changes nothing: the page stays out of the
// cache unlocked with only its own reference, the shadow entry stays, and a
// creating lookup returns NULL without keeping the page it allocated.
TEST_F(PageCacheCore, PreloadFailureChangesNothing) {
  // Pages far apart whose tree nodes come from the preload reserve (the
  // atomic allocations failing), so that the next preload has to allocate.
  host::kmem_cache_fail_nonblocking(true);
  insert_unlocked(0x10000);
  void *shadow = leave_shadow(0x20000);
  host::kmem_cache_fail_nonblocking(false);
  page *p = alloc_page(GFP_KERNEL);
  host::kmem_cache_fail_nth(1);
  EXPECT_EQ(add_to_page_cache_lru(p, mapping, 0x20000, GFP_KERNEL), -ENOMEM);
  host::kmem_cache_fail_nth(0);
  EXPECT_FALSE(PageLocked(p));
  EXPECT_EQ(p->mapping, nullptr);
  EXPECT_EQ(page_count(p), 1);
  put_page(p);
  EXPECT_EQ(find_get_entry(mapping, 0x20000), shadow);
  EXPECT_EQ(mapping->nrpages, 1u);
  EXPECT_EQ(mapping->nrexceptional, 1u);
  host::kmem_cache_fail_nth(1);
  EXPECT_EQ(pagecache_get_page(mapping, 0x20000, FIND_LOCK | FIND_CREATE, GFP_KERNEL), nullptr);
  host::kmem_cache_fail_nth(0);
  EXPECT_EQ(find_get_entry(mapping, 0x20000), shadow);
  EXPECT_EQ(mapping->nrpages, 1u);
}

// Removal of a page some process still maps is reported and goes ahead;
// for an exiting mapping with references enough for the stale map count,
// the count is dropped with those references.
TEST_F(PageCacheCore, RemovingAMappedPageReportsItAndDropsAStaleCountOnExit) {
  for (bool exiting : {false, true}) {
    SCOPED_TRACE(exiting ? "exiting" : "live");
    host::taint_mask = 0;
    page *p = insert(1);
    atomic_set(&p->_mapcount, 1);  // mapped twice
    get_page(p);
    get_page(p);  // the two mappings' references
    if (exiting)
      set_bit(MAPPING_EXITING, &mapping->flags);
    delete_from_page_cache(p);
    EXPECT_TRUE(host::taint_mask & (1ul << TAINT_BAD_PAGE));
    EXPECT_EQ(mapping->nrpages, 0u);
    EXPECT_EQ(p->mapping, nullptr);
    EXPECT_EQ(find_get_entry(mapping, 1), nullptr);
    if (exiting) {
      EXPECT_FALSE(page_mapped(p));
      EXPECT_EQ(page_count(p), 1);  // ours
    } else {
      EXPECT_EQ(page_mapcount(p), 2);
      EXPECT_EQ(page_count(p), 3);
      page_mapcount_reset(p);
      put_page(p);
      put_page(p);
    }
    clear_bit(MAPPING_EXITING, &mapping->flags);
    unlock_page(p);
    put_page(p);
  }
  host::taint_mask = 0;
}

// A page removed while still dirty warns and takes its dirty accounting
// with it; the file-page and shared-memory counts follow the page.
TEST_F(PageCacheCore, RemovalUndoesDirtyAccountingAndPageCounts) {
  long file0 = global_node_page_state(NR_FILE_PAGES);
  long shmem0 = global_node_page_state(NR_SHMEM);
  long dirty0 = global_node_page_state(NR_FILE_DIRTY);
  page *p = insert(2);
  SetPageSwapBacked(p);
  EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), file0 + 1);
  SetPageUptodate(p);
  unlock_page(p);
  ASSERT_TRUE(set_page_dirty(p));
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0 + 1);
  EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 1);

  // Raised by hand, as tmpfs does when it inserts a page.
  __mod_node_page_state(&contig_page_data, NR_SHMEM, 1);
  host::reset_warnings();
  lock_page(p);
  delete_from_page_cache(p);
  static bool first_time = true;  // the warning comes once per boot
  EXPECT_EQ(host::warnings.count, first_time ? 1 : 0);
  first_time = false;
  EXPECT_EQ(global_node_page_state(NR_FILE_DIRTY), dirty0);
  EXPECT_EQ(wb_stat(&bdi->wb, WB_RECLAIMABLE), 0);
  EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), file0);
  EXPECT_EQ(global_node_page_state(NR_SHMEM), shmem0);
  EXPECT_FALSE(mapping_tagged(mapping, TAG_DIRTY));
  ClearPageDirty(p);
  ClearPageSwapBacked(p);
  unlock_page(p);
  put_page(p);
}

// The new page takes the old one's slot, mapping and index; the old one
// leaves through the owner's freepage with the cache's reference.
TEST_F(PageCacheCore, ReplaceTakesTheOldPagesSlot) {
  page *old = insert(4);
  long file0 = global_node_page_state(NR_FILE_PAGES);
  long shmem0 = global_node_page_state(NR_SHMEM);
  radix_tree_tag_set(&mapping->page_tree, 4, TAG_TOWRITE);
  page *fresh = alloc_page(GFP_KERNEL);
  __SetPageLocked(fresh);
  SetPageSwapBacked(fresh);
  int old_count = page_count(old);
  ASSERT_EQ(replace_page_cache_page(old, fresh, GFP_KERNEL), 0);
  EXPECT_EQ(find_get_entry(mapping, 4), fresh);
  put_page(fresh);
  EXPECT_EQ(fresh->mapping, mapping);
  EXPECT_EQ(fresh->index, 4u);
  EXPECT_EQ(old->mapping, nullptr);
  EXPECT_EQ(page_count(old), old_count - 1);
  EXPECT_EQ(page_count(fresh), 2);  // ours and the cache's
  EXPECT_EQ(freed_pages, std::vector<page *>{old});
  EXPECT_EQ(mapping->nrpages, 1u);
  EXPECT_FALSE(mapping_tagged(mapping, TAG_TOWRITE));
  EXPECT_EQ(global_node_page_state(NR_FILE_PAGES), file0);
  EXPECT_EQ(global_node_page_state(NR_SHMEM), shmem0 + 1);
  unlock_page(old);
  put_page(old);
  // Out of the cache the way tmpfs pages leave it.
  delete_from_page_cache(fresh);
  ClearPageSwapBacked(fresh);
  unlock_page(fresh);
  put_page(fresh);
}

// Pages at 0, 1 and 3, a shadow entry at 2: what each lookup returns.
TEST_F(PageCacheCore, LookupsAroundAShadowEntryAndALockedPage) {
  insert_unlocked(0);
  page *locked = insert(1);
  void *shadow = leave_shadow(2);
  insert_unlocked(3);
  radix_tree_tag_set(&mapping->page_tree, 0, TAG_TOWRITE);
  radix_tree_tag_set(&mapping->page_tree, 3, TAG_TOWRITE);

  // The entry lookups hand the shadow over and take no lock for it.
  EXPECT_EQ(find_get_entry(mapping, 2), shadow);
  EXPECT_EQ(find_lock_entry(mapping, 2), shadow);
  EXPECT_EQ(pagecache_get_page(mapping, 2, FIND_LOCK, 0), nullptr);
  page *entries[14];
  pgoff_t indices[14];
  ASSERT_EQ(find_get_entries(mapping, 1, 14, entries, indices), 3u);
  EXPECT_EQ(entries[0], locked);
  EXPECT_EQ(entries[1], shadow);
  EXPECT_EQ(indices[1], 2u);
  EXPECT_EQ(indices[2], 3u);
  put_page(entries[0]);
  put_page(entries[2]);
  ASSERT_EQ(find_get_entries_tag(mapping, 0, TAG_TOWRITE, 14, entries, indices), 2u);
  EXPECT_EQ(indices[0], 0u);
  EXPECT_EQ(indices[1], 3u);
  put_page(entries[0]);
  put_page(entries[1]);

  // A contiguous run ends at the shadow entry; holes include it.
  page *pages[14];
  ASSERT_EQ(find_get_pages_contig(mapping, 0, 14, pages), 2u);
  EXPECT_EQ(pages[1], locked);
  put_page(pages[0]);
  put_page(pages[1]);
  EXPECT_EQ(page_cache_next_hole(mapping, 0, 10), 2u);
  EXPECT_EQ(page_cache_prev_hole(mapping, 3, 10), 2u);
  EXPECT_EQ(page_cache_next_hole(mapping, 0, 1), 1u);  // max_scan reached

  // A held lock: no-wait fails and keeps no reference; a plain lookup
  // returns the page and marks it accessed when asked.
  int count = page_count(locked);
  EXPECT_EQ(pagecache_get_page(mapping, 1, FIND_LOCK | FIND_NOWAIT, 0), nullptr);
  EXPECT_EQ(page_count(locked), count);
  ClearPageReferenced(locked);
  EXPECT_EQ(pagecache_get_page(mapping, 1, FIND_ACCESSED, 0), locked);
  EXPECT_TRUE(PageReferenced(locked));
  put_page(locked);

  // Removal clears every tag of the slot: a page inserted there later
  // carries none.
  page *p = find_lock_page(mapping, 3);
  ASSERT_NE(p, nullptr);
  radix_tree_tag_set(&mapping->page_tree, 3, TAG_DIRTY);
  radix_tree_tag_set(&mapping->page_tree, 3, TAG_WRITEBACK);
  delete_from_page_cache(p);
  unlock_page(p);
  put_page(p);
  insert_unlocked(3);
  for (unsigned tag : {TAG_DIRTY, TAG_WRITEBACK, TAG_TOWRITE})
    EXPECT_EQ(radix_tree_tag_get(&mapping->page_tree, 3, tag), 0) << tag;
  pgoff_t index = 1;
  EXPECT_EQ(find_get_pages_tag(mapping, &index, TAG_TOWRITE, 14, pages), 0u);
  EXPECT_EQ(index, 1u);  // nothing found: the cursor stays
  unlock_page(locked);
  put_page(locked);
}

// A lookup that sleeps for the lock of a page truncated meanwhile (and
// replaced by a new page at the index) comes back with the new page.
TEST_F(PageCacheCore, LockingLookupRetriesOnAPageTruncatedWhileItWaited) {
  static PageCacheCore *self;
  static page *old_page;
  static page *new_page;
  self = this;
  for (int use_entry = 0; use_entry < 2; use_entry++) {
    SCOPED_TRACE(use_entry ? "find_lock_entry" : "pagecache_get_page");
    old_page = insert(6);
    SetPageUptodate(old_page);
    new_page = nullptr;
    // The other task: truncates the page it holds locked, inserts another
    // at the index, and lets go of the old lock.
    host::schedule_hook = [] {
      if (new_page)
        return;
      delete_from_page_cache(old_page);
      new_page = self->insert(6);
      SetPageUptodate(new_page);
      unlock_page(new_page);
      unlock_page(old_page);
    };
    page *got = use_entry ? static_cast<page *>(find_lock_entry(mapping, 6))
                          : pagecache_get_page(mapping, 6, FIND_LOCK, 0);
    host::schedule_hook = nullptr;
    ASSERT_NE(new_page, nullptr);
    EXPECT_EQ(got, new_page);
    EXPECT_TRUE(PageLocked(new_page));
    EXPECT_EQ(new_page->mapping, mapping);
    EXPECT_FALSE(PageLocked(old_page));
    EXPECT_EQ(page_count(old_page), 1);  // only the inserter's
    put_page(old_page);
    delete_from_page_cache(got);
    unlock_page(got);
    put_page(got);
    put_page(new_page);
  }
}

// Hole searches stop at a wrap of the index: upwards at 0, downwards at
// all ones, whatever lies there.
TEST_F(PageCacheCore, HoleSearchesStopWhereTheIndexWraps) {
  insert_unlocked(TOP_INDEX);
  insert_unlocked(0);
  EXPECT_EQ(page_cache_next_hole(mapping, TOP_INDEX, 5), 0u);
  EXPECT_EQ(page_cache_prev_hole(mapping, 0, 5), TOP_INDEX);
}

// The owner drops a locked page's private data unless the page is under
// writeback; without the operation, the buffer heads go.
TEST_F(PageCacheCore, ReleaseAsksTheOwnerUnlessUnderWriteback) {
  page *p = insert(8);
  release_result = 0;
  EXPECT_EQ(try_to_release_page(p, GFP_KERNEL), 0);
  release_result = 1;
  EXPECT_EQ(try_to_release_page(p, GFP_KERNEL), 1);
  EXPECT_EQ(released_pages, (std::vector<page *>{p, p}));
  SetPageWriteback(p);
  EXPECT_EQ(try_to_release_page(p, GFP_KERNEL), 0);
  EXPECT_EQ(released_pages.size(), 2u);
  ClearPageWriteback(p);
  const address_space_operations plain = {};
  mapping->a_ops = &plain;
  EXPECT_EQ(try_to_release_page(p, GFP_KERNEL), 1);  // no buffer heads to keep it
  EXPECT_EQ(released_pages.size(), 2u);
  mapping->a_ops = &owner_aops;
  unlock_page(p);
  put_page(p);
}

}  // namespace
