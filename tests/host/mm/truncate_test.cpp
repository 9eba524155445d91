// Truncation and invalidation on the host over the real page allocator and
// page cache: the cut parts of partial pages handed to the owner's
// invalidatepage, shadow entries removed only inside the range, the results
// of the owner's launder operation in strict invalidation, busy pages left
// and deactivated by opportunistic invalidation, and the single-page removals.
#include <gtest/gtest.h>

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

// What the page-cache sources reach in other subsystems, in the simplest
// form that lets them run: one task, root credentials, no buffer heads, no
// character devices, class devices that are only records.
namespace zavik {
unsigned long min_low_pfn;
unsigned long max_low_pfn;
int default_bdi_init();
int bdi_class_init();
task_struct *get_current() {
  alignas(8) static unsigned char stack[THREAD_SIZE];
  static task_struct task;
  if (!task.stack) {
    task.stack = stack;
    task.nr_dirtied_pause = 32;
    task.prio = 120;
  }
  return &task;
}
int __set_page_dirty_buffers(page *p) { return __set_page_dirty_nobuffers(p); }
u32 current_fsuid() { return 0; }
u32 current_fsgid() { return 0; }
bool in_group_p(u32 gid) { return gid == 0; }
bool capable_wrt_inode_uidgid(const inode *, int) { return true; }
unsigned int alloc_set_pte(vm_fault *, page *) { return 0; }
int __sb_start_write(super_block *, int, bool) { return 1; }
void __sb_end_write(super_block *, int) {}
void seq_printf(seq_file *, const char *, ...) {}
void cd_forget(inode *) {}
extern const file_operations def_chr_fops;
const file_operations def_chr_fops = {};
int suid_dumpable;
char core_pattern[128] = "core";
bool capable(int) { return true; }
unsigned long get_taint() { return 0; }
unsigned int jiffies_to_msecs(unsigned long j) { return static_cast<unsigned int>(j * 10); }
unsigned long __msecs_to_jiffies(unsigned int m) { return (m + 9) / 10; }
timespec64 current_kernel_time64() { return {1000, 0}; }
class_ *__class_create(module *, const char *name, lock_class_key *) {
  auto *cls = new class_{};
  cls->name = name;
  return cls;
}
device *device_create_vargs(class_ *cls, device *, u32 devt, void *drvdata, const char *, va_list) {
  auto *dev = new device{};
  dev->cls = cls;
  dev->devt = devt;
  dev->driver_data = drvdata;
  return dev;
}
device *get_device(device *dev) { return dev; }
void put_device(device *) {}
void device_unregister(device *) {}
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
  host::ram_base = arena;
  host::slab_available = false;
  system_state = SYSTEM_BOOTING;
  min_low_pfn = 0;
  max_low_pfn = RAM_PAGES;
  unsigned long mapstart = KERNEL_PAGES;
  unsigned long mapsize = init_bootmem_node(NODE_DATA(0), mapstart, 0, RAM_PAGES);
  ASSERT_EQ(memblock_add_node(0, RAM_PAGES * PAGE_SIZE, 0), 0);
  free_bootmem(KERNEL_PAGES * PAGE_SIZE, (RAM_PAGES - KERNEL_PAGES) * PAGE_SIZE);
  ASSERT_EQ(reserve_bootmem(mapstart * PAGE_SIZE, mapsize, BOOTMEM_DEFAULT), 0);
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {RAM_PAGES, 0};
  free_area_init_nodes(max_zone_pfns);
  build_all_zonelists(nullptr);
  max_mapnr = RAM_PAGES;
  free_all_bootmem();
  host::slab_available = true;
  system_state = SYSTEM_RUNNING;
  gfp_allowed_mask = __GFP_BITS_MASK;
  radix_tree_init();
  pagecache_init();
  ASSERT_EQ(bdi_class_init(), 0);
  ASSERT_EQ(default_bdi_init(), 0);
  ASSERT_EQ(workingset_init(), 0);
}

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

unsigned long free_pages_now() {
  drain_local_pages(nullptr);
  return global_zone_page_state(NR_FREE_PAGES);
}

class Truncate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { boot_once(); }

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
