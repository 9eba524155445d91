// Swap areas over the real page allocator and page cache: areas are built
// from headers made by mkswap on a test swap file that its file system
// manages (its pages go to host memory), then the slot map, the slot caches,
// the cluster lists, the area order, the swap cache and swap I/O run on it.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <zavik/backing-dev.h>
#include <zavik/cpumask.h>
#include <zavik/err.h>
#include <zavik/highmem.h>
#include <zavik/kobject.h>
#include <zavik/mm.h>
#include <zavik/pagemap.h>
#include <zavik/slab.h>
#include <zavik/swap.h>
#include <zavik/swapfile.h>
#include <zavik/sys.h>
#include <zavik/uio.h>
#include <zavik/writeback.h>

#include "../../../mm/swap_internal.h"

namespace zavik {

// The maps of these areas live in the page arena, so their pages are found
// as the kernel finds the pages of virtually contiguous memory.
page *vmalloc_to_page(const void *addr) { return virt_to_page(addr); }
kobject *mm_kobj;
__weak int migrate_page(address_space *, page *, page *, int) { return -EAGAIN; }

}  // namespace zavik

using namespace zavik;

namespace {

// ---- The swap file: its pages in host memory ------------------------------------

std::map<loff_t, std::vector<unsigned char>> disk;  // byte position -> page
std::vector<loff_t> reads;
int write_error;  // the next write fails with this

ssize_t file_direct_io(file_io_control *iocb, iov_iter *iter) {
  if (write_error) {
    int err = write_error;
    write_error = 0;
    return err;
  }
  std::vector<unsigned char> data(PAGE_SIZE);
  memcpy(data.data(), iter->kvec->iov_base, PAGE_SIZE);
  disk[iocb->ki_pos] = data;
  return PAGE_SIZE;
}

int file_readpage(file *, page *p) {
  loff_t pos = static_cast<loff_t>(swp_offset(swp_entry_t{p->private_data})) << PAGE_SHIFT;
  reads.push_back(pos);
  auto it = disk.find(pos);
  if (it != disk.end())
    memcpy(page_address(p), it->second.data(), PAGE_SIZE);
  else
    memset(page_address(p), 0, PAGE_SIZE);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int file_swap_activate(void *, file *, sector_t *) { return 0; }

const address_space_operations swapfile_aops = {
    .readpage = file_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .direct_IO = file_direct_io,
    .swap_activate = file_swap_activate,
};

// Page 0 of an area of n pages, as mkswap writes it.
bool mkswap_header(unsigned long n, swap_header *hdr) {
  char name[] = "/tmp/swapareaXXXXXX";
  int fd = mkstemp(name);
  if (fd < 0)
    return false;
  bool ok = ftruncate(fd, static_cast<off_t>(n * 4096)) == 0;
  std::string cmd = std::string("mkswap -q ") + name + " >/dev/null 2>&1";
  ok = ok && system(cmd.c_str()) == 0 && pread(fd, hdr, 4096, 0) == 4096;
  close(fd);
  unlink(name);
  return ok;
}

class Swap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pagecache_env::boot_once();
    static bool inited;
    if (!inited) {
      // The processor is up, as at start-up, so the slot caches get arrays.
      boot_cpu_init();
      boot_cpu_hotplug_init();
      ASSERT_EQ(swapfile_init(), 0);
      inited = true;
    }
  }

  void SetUp() override {
    if (access("/usr/sbin/mkswap", X_OK) && access("/sbin/mkswap", X_OK))
      GTEST_SKIP() << "no mkswap";
    disk.clear();
    reads.clear();
    write_error = 0;
    free_before = pagecache_env::free_pages_now();
  }

  void TearDown() override {
    for (auto it = areas.rbegin(); it != areas.rend(); ++it)
      deactivate(*it);
    areas.clear();
    for (auto &f : files)
      delete f;  // closing the file puts its backing device
    files.clear();
    EXPECT_EQ(get_nr_swap_pages(), 0);
    EXPECT_EQ(total_swap_pages, 0);
    lru_add_drain();
    EXPECT_EQ(pagecache_env::free_pages_now(), free_before);
  }

  // Builds and switches on an area of n pages (header included), as swapon
  // does after opening the file.
  swap_info_struct *activate(unsigned long n, bool ssd = false, int prio = -1) {
    swap_header hdr;
    EXPECT_TRUE(mkswap_header(n, &hdr));
    auto *tf = new pagecache_env::test_file;
    files.push_back(tf);
    tf->open_test_file(&swapfile_aops);
    tf->ino.i_size = static_cast<loff_t>(n) << PAGE_SHIFT;
    swap_info_struct *si = alloc_swap_info();
    EXPECT_FALSE(IS_ERR(si));
    si->swap_file = &tf->filp;
    unsigned long maxpages = read_swap_header(&hdr, max_swapfile_size(), n, true);
    EXPECT_EQ(maxpages, n);
    si->lowest_bit = 1;
    si->cluster_next = 1;
    si->highest_bit = static_cast<unsigned>(maxpages - 1);
    unsigned order = 0;
    while ((PAGE_SIZE << order) < maxpages)
      order++;
    page *map_pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
    EXPECT_NE(map_pages, nullptr);
    for (unsigned i = 0; i < (1u << order); i++)
      map_pages[i].private_data = 0;
    auto *map = static_cast<unsigned char *>(page_address(map_pages));
    swap_cluster_info *ci = nullptr;
    if (ssd) {
      EXPECT_EQ(swap_setup_clusters(si, maxpages, &ci), 0);
      si->cluster_next = 1;  // a known column for the test
    }
    sector_t span;
    int nr_extents;
    EXPECT_GT(setup_swap_map_and_extents(si, &hdr, map, ci, maxpages, &span, &nr_extents), 0);
    EXPECT_EQ(nr_extents, 1);
    EXPECT_EQ(init_swap_address_space(static_cast<unsigned>(si->type), maxpages), 0);
    enable_swap_info(si, prio, map, ci);
    enable_swap_slots_cache();
    areas.push_back(si);
    map_orders[si] = order;
    return si;
  }

  // swapoff's release of an area whose slots are all free again.
  void deactivate(swap_info_struct *si) {
    disable_swap_slots_cache_lock();
    reenable_swap_slots_cache_unlock();
    if (si->flags & SWP_WRITEOK)
      disable_swap_info(si);
    disable_swap_slots_cache_lock();
    EXPECT_EQ(si->inuse_pages, 0u) << "area " << int(si->type);
    reenable_swap_slots_cache_unlock();
    flush_work(&si->discard_work);
    swap_area_release_map(si);
    destroy_swap_extents(si);
    free_pages(reinterpret_cast<unsigned long>(si->swap_map), map_orders[si]);
    kvfree(si->cluster_info);
    kfree(si->percpu_cluster);
    exit_swap_address_space(static_cast<unsigned>(si->type));
    si->flags = 0;
    si->swap_map = nullptr;
  }

  static unsigned char map_byte(swp_entry_t e) { return swap_info[swp_type(e)]->swap_map[swp_offset(e)]; }

  // An anonymous page full of fill, locked and up to date.
  static page *anon_page(unsigned char fill) {
    page *p = alloc_page(GFP_KERNEL);
    memset(page_address(p), fill, PAGE_SIZE);
    __SetPageLocked(p);
    __SetPageSwapBacked(p);
    SetPageUptodate(p);
    return p;
  }

  std::vector<swap_info_struct *> areas;
  std::vector<pagecache_env::test_file *> files;
  std::map<swap_info_struct *, unsigned> map_orders;
  unsigned long free_before = 0;
};

TEST_F(Swap, CountsPastSixtyTwoContinueInAttachedPagesAndComeBackExactly) {
  activate(64);
  swp_entry_t e = get_swap_page(nullptr);
  ASSERT_NE(e.val, 0u);
  EXPECT_EQ(map_byte(e), SWAP_HAS_CACHE);
  // Past one continuation page's range (63 x 128) into a second page.
  constexpr int TOP = 63 * 128 + 70;
  for (int n = 1; n <= TOP; n++) {
    ASSERT_EQ(swap_duplicate(e), 0) << n;
    ASSERT_EQ(swp_swapcount(e), n);
    if (n <= SWAP_MAP_MAX) {
      ASSERT_EQ(__swp_swapcount(e), n);
    }
    if (n == SWAP_MAP_MAX + 1) {
      // The map count restarts at 0 with the continuation bit; digit 1.
      EXPECT_EQ(map_byte(e), COUNT_CONTINUED | SWAP_HAS_CACHE);
      EXPECT_TRUE(swap_info[swp_type(e)]->flags & SWP_CONTINUED);
    }
  }
  for (int n = TOP; n > 0; n--) {
    ASSERT_EQ(swp_swapcount(e), n);
    if (n == SWAP_MAP_MAX) {
      EXPECT_EQ(map_byte(e), SWAP_MAP_MAX | SWAP_HAS_CACHE) << "back to a plain count";
    }
    swap_free(e);
  }
  EXPECT_EQ(swp_swapcount(e), 0);
  EXPECT_EQ(map_byte(e), SWAP_HAS_CACHE);
  put_swap_page(nullptr, e);
  EXPECT_EQ(map_byte(e), 0);
}

TEST_F(Swap, EntryChecksRefuseBadTypesOffsetsAndFreeSlots) {
  swap_info_struct *si = activate(64);
  unsigned t = static_cast<unsigned>(si->type);
  EXPECT_EQ(swap_duplicate(swp_entry(t, 64)), -EINVAL);  // past max
  EXPECT_EQ(swap_duplicate(swp_entry(t, 0)), -ENOENT);   // the header slot
  EXPECT_EQ(swap_duplicate(swp_entry(t, 5)), -ENOENT);   // free
  EXPECT_EQ(swap_duplicate(swp_entry(MAX_SWAPFILES - 1, 5)), -EINVAL);
  EXPECT_EQ(swapcache_prepare(swp_entry(t, 5)), -ENOENT);
  swp_entry_t e = get_swap_page(nullptr);
  EXPECT_EQ(swapcache_prepare(e), -EEXIST);
  EXPECT_EQ(free_swap_and_cache(swp_entry(SWP_MIGRATION_READ, 1)), 1);  // not a slot
  put_swap_page(nullptr, e);
}

TEST_F(Swap, AFreedSlotStaysReservedUntilTheReturnArrayFills) {
  activate(1024);  // enough free slots for the caches to work
  std::vector<swp_entry_t> held;
  for (int i = 0; i < 80; i++)
    held.push_back(get_swap_page(nullptr));
  long free_now = get_nr_swap_pages();
  for (int i = 0; i < SWAP_SLOTS_CACHE_SIZE; i++) {
    put_swap_page(nullptr, held[i]);
    EXPECT_EQ(map_byte(held[i]), SWAP_HAS_CACHE) << i;
  }
  EXPECT_EQ(get_nr_swap_pages(), free_now);
  // Reserved slots are not handed out again meanwhile.
  std::set<unsigned long> reserved;
  for (int i = 0; i < SWAP_SLOTS_CACHE_SIZE; i++)
    reserved.insert(held[i].val);
  for (int i = 0; i < 100; i++) {
    swp_entry_t e = get_swap_page(nullptr);
    EXPECT_EQ(reserved.count(e.val), 0u);
    held.push_back(e);
  }
  free_now = get_nr_swap_pages();
  // The 65th release empties the array first.
  put_swap_page(nullptr, held[SWAP_SLOTS_CACHE_SIZE]);
  for (int i = 0; i < SWAP_SLOTS_CACHE_SIZE; i++)
    EXPECT_EQ(map_byte(held[i]), 0) << i;
  EXPECT_EQ(get_nr_swap_pages(), free_now + SWAP_SLOTS_CACHE_SIZE);
  for (size_t i = SWAP_SLOTS_CACHE_SIZE + 1; i < held.size(); i++)
    put_swap_page(nullptr, held[i]);
}

TEST_F(Swap, BelowOneHundredTwentyEightFreeSlotsTheCachesStandAsideUntilAboveThreeHundredTwenty) {
  activate(400);
  std::vector<swp_entry_t> held;
  while (get_nr_swap_pages() >= 128)
    held.push_back(get_swap_page(nullptr));
  // The next allocation finds too few free slots: the caches drain.
  held.push_back(get_swap_page(nullptr));
  swp_entry_t e = held.back();
  held.pop_back();
  long free_now = get_nr_swap_pages();
  put_swap_page(nullptr, e);
  EXPECT_EQ(map_byte(e), 0) << "freed at once";
  EXPECT_EQ(get_nr_swap_pages(), free_now + 1);
  for (auto h : held)
    put_swap_page(nullptr, h);
  ASSERT_GT(get_nr_swap_pages(), 320);
  // Back above 320: an allocation switches them on again.
  e = get_swap_page(nullptr);
  put_swap_page(nullptr, e);
  EXPECT_EQ(map_byte(e), SWAP_HAS_CACHE) << "held in the return array";
}

TEST_F(Swap, AFullAreaLeavesTheAvailableListAndReturnsWhenASlotIsFreed) {
  swap_info_struct *si = activate(16);  // 15 usable slots
  std::vector<swp_entry_t> held;
  for (swp_entry_t e; (e = get_swap_page(nullptr)).val;)
    held.push_back(e);
  ASSERT_EQ(held.size(), 15u);
  EXPECT_EQ(si->highest_bit, 0u);
  EXPECT_TRUE(list_empty(&si->avail_list));
  EXPECT_EQ(get_nr_swap_pages(), 0);
  put_swap_page(nullptr, held.back());
  EXPECT_FALSE(list_empty(&si->avail_list));
  swp_entry_t again = get_swap_page(nullptr);
  EXPECT_EQ(again.val, held.back().val);
  for (auto e : held)
    put_swap_page(nullptr, e);
}

TEST_F(Swap, SolidStateAreasAllocateClusterByClusterInColumnOrder) {
  swap_info_struct *si = activate(4 * SWAPFILE_CLUSTER + 10, true);
  // Clusters 0..3 are partly used (slot 0), 4 holds the 10 last slots and
  // the rest of its 256 counts as used.
  EXPECT_EQ(si->cluster_info[0].word >> 8, 1u);
  EXPECT_EQ(si->cluster_info[4].word >> 8, SWAPFILE_CLUSTER - 10);
  // Free clusters listed from column 0: 1, 2, 3 (0 and 4 are not free).
  EXPECT_EQ(si->free_clusters.head.word >> 8, 1u);
  std::vector<swp_entry_t> held;
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
    held.push_back(get_swap_page(nullptr));
  // The processor's cluster is filled before the next is taken.
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
    EXPECT_EQ(swp_offset(held[i]) / SWAPFILE_CLUSTER, 1u) << i;
  EXPECT_EQ(si->cluster_info[1].word >> 8, SWAPFILE_CLUSTER);
  swp_entry_t next = get_swap_page(nullptr);
  EXPECT_EQ(swp_offset(next) / SWAPFILE_CLUSTER, 2u);
  held.push_back(next);
  // A cluster whose slots all come back goes to the tail of the free list.
  for (auto e : held)
    put_swap_page(nullptr, e);
  disable_swap_slots_cache_lock();  // drains the return array
  reenable_swap_slots_cache_unlock();
  // Cluster 1 emptied first, then cluster 2 (whose cached slots the drain
  // gave back): the free list runs 3, 1, 2.
  EXPECT_EQ(si->cluster_info[1].word & 0xff, CLUSTER_FLAG_FREE);
  EXPECT_EQ(si->free_clusters.head.word >> 8, 3u);
  EXPECT_EQ(si->cluster_info[3].word >> 8, 1u);
  EXPECT_EQ(si->cluster_info[1].word >> 8, 2u);
  EXPECT_EQ(si->free_clusters.tail.word >> 8, 2u);
  EXPECT_EQ(si->inuse_pages, 0u);
}

TEST_F(Swap, WithPageDiscardAnEmptiedClusterIsBadUntilItsDiscardRan) {
  swap_info_struct *si = activate(4 * SWAPFILE_CLUSTER, true);
  si->flags |= SWP_DISCARDABLE | SWP_PAGE_DISCARD;
  std::vector<swp_entry_t> held;
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
    held.push_back(get_swap_page(nullptr));
  ASSERT_EQ(swp_offset(held[0]), SWAPFILE_CLUSTER);
  for (auto e : held)
    put_swap_page(nullptr, e);
  disable_swap_slots_cache_lock();
  reenable_swap_slots_cache_unlock();
  // Cluster 1 waits for its discard, every slot reserved.
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
    ASSERT_EQ(si->swap_map[SWAPFILE_CLUSTER + i], SWAP_MAP_BAD) << i;
  EXPECT_EQ(si->discard_clusters.head.word >> 8, 1u);
  EXPECT_FALSE(si->cluster_info[1].word & CLUSTER_FLAG_FREE);
  swp_entry_t meanwhile = get_swap_page(nullptr);
  EXPECT_NE(swp_offset(meanwhile) / SWAPFILE_CLUSTER, 1u);
  put_swap_page(nullptr, meanwhile);
  // The discard work frees it.
  EXPECT_TRUE(flush_work(&si->discard_work));
  EXPECT_EQ(si->cluster_info[1].word & 0xff, CLUSTER_FLAG_FREE);
  EXPECT_EQ(si->free_clusters.tail.word >> 8, 1u);
  for (unsigned i = 0; i < SWAPFILE_CLUSTER; i++)
    ASSERT_EQ(si->swap_map[SWAPFILE_CLUSTER + i], 0) << i;
}

TEST_F(Swap, TheThirtyFirstAreaRecordIsRefused) {
  std::vector<swap_info_struct *> taken;
  for (;;) {
    swap_info_struct *si = alloc_swap_info();
    if (IS_ERR(si)) {
      EXPECT_EQ(PTR_ERR(si), -EPERM);
      break;
    }
    taken.push_back(si);
  }
  EXPECT_EQ(taken.size(), MAX_SWAPFILES);
  // A freed record is the next one handed out.
  taken[3]->flags = 0;
  EXPECT_EQ(alloc_swap_info(), taken[3]);
  for (auto si : taken)
    si->flags = 0;
}

TEST_F(Swap, AutomaticPrioritiesCountDownAndCloseUpWhenOneGoes) {
  swap_info_struct *a = activate(64);
  swap_info_struct *b = activate(64);
  swap_info_struct *c = activate(64, false, 5);
  EXPECT_EQ(a->prio, -2);
  EXPECT_EQ(b->prio, -3);
  EXPECT_EQ(c->prio, 5);
  // The highest priority serves first.
  swp_entry_t e = get_swap_page(nullptr);
  EXPECT_EQ(swp_type(e), static_cast<unsigned>(c->type));
  put_swap_page(nullptr, e);
  disable_swap_info(a);
  EXPECT_EQ(b->prio, -2);
  // Back in: a fresh automatic priority below the others.
  reinsert_swap_info(a);
  EXPECT_EQ(a->prio, -3);
  EXPECT_EQ(least_priority, -3);
}

TEST_F(Swap, SiSwapinfoCountsAnAreaBeingSwitchedOffAsFreeAndTotal) {
  swap_info_struct *si = activate(64);
  swp_entry_t e = get_swap_page(nullptr);
  sysinfo val{};
  si_swapinfo(&val);
  EXPECT_EQ(val.totalswap, 63u);
  EXPECT_EQ(val.freeswap, 62u);
  disable_swap_info(si);
  si_swapinfo(&val);
  // Its slot in use still counts in the total, and as nothing free.
  EXPECT_EQ(val.totalswap, 1u);
  EXPECT_EQ(val.freeswap, 0u);
  reinsert_swap_info(si);
  put_swap_page(nullptr, e);
}

TEST_F(Swap, APageWrittenToItsSlotReadsBackThroughTheSwapCache) {
  activate(64);
  page *p = anon_page(0x5a);
  ASSERT_TRUE(add_to_swap(p));
  EXPECT_TRUE(PageSwapCache(p));
  EXPECT_TRUE(PageDirty(p));
  swp_entry_t e = {p->private_data};
  EXPECT_EQ(page_mapping(p), swap_address_space(e));
  ASSERT_EQ(swap_duplicate(e), 0);  // a page-table entry names the slot
  ClearPageDirty(p);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.for_reclaim = 1;
  EXPECT_EQ(swap_writepage(p, &wbc), 0);
  EXPECT_FALSE(PageLocked(p));
  ASSERT_EQ(disk.count(static_cast<loff_t>(swp_offset(e)) << PAGE_SHIFT), 1u);
  // Reclaim drops the clean page from the cache.
  lock_page(p);
  delete_from_swap_cache(p);
  unlock_page(p);
  put_page(p);
  EXPECT_EQ(lookup_swap_cache(e, nullptr, 0), nullptr);

  page_cluster = 0;  // no readahead: one read of this slot only
  page *back = swapin_readahead(e, GFP_KERNEL, nullptr, 0);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(PageUptodate(back));
  EXPECT_EQ(static_cast<unsigned char *>(page_address(back))[100], 0x5a);
  EXPECT_EQ(reads.size(), 1u);
  EXPECT_EQ(lookup_swap_cache(e, nullptr, 0), back);
  put_page(back);
  // The fault's unmap: the entry goes, and the unmapped cache page with it.
  EXPECT_EQ(free_swap_and_cache(e), 1);
  EXPECT_EQ(lookup_swap_cache(e, nullptr, 0), nullptr);
  put_page(back);
}

TEST_F(Swap, ClusterReadaheadReadsTheWindowButNeverTheHeader) {
  activate(64);
  std::vector<swp_entry_t> held;
  for (int i = 0; i < 8; i++) {
    swp_entry_t e = get_swap_page(nullptr);
    ASSERT_EQ(swap_duplicate(e), 0);
    put_swap_page(nullptr, e);  // only the page-table use is left
    held.push_back(e);
  }
  ASSERT_EQ(swp_offset(held[0]), 1u);
  page_cluster = 3;
  page *p = swapin_readahead(held[2], GFP_KERNEL, nullptr, 0);
  ASSERT_NE(p, nullptr);
  std::set<loff_t> read_at(reads.begin(), reads.end());
  EXPECT_EQ(read_at.count(0), 0u) << "the header page";
  EXPECT_GT(read_at.size(), 1u);
  EXPECT_TRUE(read_at.count(static_cast<loff_t>(swp_offset(held[2])) << PAGE_SHIFT));
  put_page(p);
  for (auto e : held)
    free_swap_and_cache(e);
}

TEST_F(Swap, AFailedWriteLeavesThePageDirtyInTheSwapCache) {
  activate(64);
  page *p = anon_page(0x11);
  ASSERT_TRUE(add_to_swap(p));
  swp_entry_t e = {p->private_data};
  ASSERT_EQ(swap_duplicate(e), 0);
  ClearPageDirty(p);
  write_error = -EIO;
  writeback_control wbc = {};
  wbc.for_reclaim = 1;
  EXPECT_EQ(swap_writepage(p, &wbc), -EIO);
  EXPECT_TRUE(PageDirty(p));
  EXPECT_TRUE(PageSwapCache(p));
  EXPECT_FALSE(PageWriteback(p));
  EXPECT_EQ(disk.size(), 0u);
  // The only user now: the page is reused in place and leaves the cache.
  lock_page(p);
  swap_free(e);
  atomic_set(&p->_mapcount, 0);
  int total = -1;
  EXPECT_TRUE(reuse_swap_page(p, &total));
  EXPECT_EQ(total, 1);
  EXPECT_FALSE(PageSwapCache(p));
  atomic_set(&p->_mapcount, -1);
  unlock_page(p);
  put_page(p);
}

}  // namespace
