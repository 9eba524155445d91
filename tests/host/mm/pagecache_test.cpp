// The page cache on the host over the real page allocator: a test inode
// whose mapping is backed by a byte array ("the disk"), read and written
// through the cache's own paths; lookups and tags, readahead windows,
// truncation, writeback of a mapping, and the backing-device files.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <utility>
#include <vector>

#include <zavik/jiffies.h>
#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/dcache.h>
#include <zavik/device.h>
#include <zavik/errseq.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/pagevec.h>
#include <zavik/radix-tree.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/sysctl.h>
#include <zavik/timekeeping.h>
#include <zavik/uio.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <host/kservices.h>

namespace zavik {
// The fault code's entry installer, recording what fault-around maps.
std::vector<std::pair<pgoff_t, unsigned long>> *installed;
unsigned int alloc_set_pte(vm_fault *vmf, page *p) {
  installed->push_back({p->index, vmf->address});
  return 0;
}
}  // namespace zavik

using namespace zavik;
using pagecache_env::free_pages_now;
using pagecache_env::device_made;
using pagecache_env::device_refs;
using pagecache_env::freeze_level_depth;

namespace {

// The file behind the test mapping: its bytes, the pages read and written,
// and a page index whose write fails.
struct ram_disk {
  std::vector<unsigned char> bytes;
  std::vector<pgoff_t> reads;
  std::vector<pgoff_t> writes;
  pgoff_t fail_write = ~0ul;
};
ram_disk *disk;

int ram_readpage(file *, page *p) {
  unsigned char *dst = static_cast<unsigned char *>(page_address(p));
  size_t off = p->index * PAGE_SIZE;
  for (size_t i = 0; i < PAGE_SIZE; i++)
    dst[i] = off + i < disk->bytes.size() ? disk->bytes[off + i] : 0;
  disk->reads.push_back(p->index);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int ram_writepage(page *p, writeback_control *) {
  set_page_writeback(p);
  unlock_page(p);
  if (p->index == disk->fail_write) {
    page_endio(p, true, -EIO);
    return -EIO;
  }
  size_t off = p->index * PAGE_SIZE;
  if (disk->bytes.size() < off + PAGE_SIZE)
    disk->bytes.resize(off + PAGE_SIZE);
  memcpy(&disk->bytes[off], page_address(p), PAGE_SIZE);
  disk->writes.push_back(p->index);
  end_page_writeback(p);
  return 0;
}

int ram_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep,
                    void **) {
  page *p = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), flags);
  if (!p)
    return -ENOMEM;
  if (!PageUptodate(p)) {
    memset(page_address(p), 0, PAGE_SIZE);
    SetPageUptodate(p);
  }
  *pagep = p;
  return 0;
}

int ram_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *p, void *) {
  inode *ino = mapping->host;
  if (pos + copied > ino->i_size)
    i_size_write(ino, pos + copied);
  set_page_dirty(p);
  unlock_page(p);
  put_page(p);
  return static_cast<int>(copied);
}

const address_space_operations ram_aops = {
    .writepage = ram_writepage,
    .readpage = ram_readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = ram_write_begin,
    .write_end = ram_write_end,
};

// Free pages with the per-processor lists drained back to the buddy lists.

class PageCache : public ::testing::Test, protected pagecache_env::test_file {
 protected:
  static void SetUpTestSuite() { pagecache_env::boot_once(); }

  void SetUp() override {
    free_before = free_pages_now();
    disk = &backing;
    open_test_file(&ram_aops);
  }

  void TearDown() override {
    close_test_file();
    EXPECT_EQ(mapping->nrpages, 0u);
    EXPECT_EQ(mapping->nrexceptional, 0u);
    // Every page the cache took went back to the allocator.
    EXPECT_EQ(free_pages_now(), free_before);
  }

  // A file of n bytes whose byte i is (i * 7 + i / 4096) & 0xff.
  void fill_disk(size_t n) {
    backing.bytes.resize(n);
    for (size_t i = 0; i < n; i++)
      backing.bytes[i] = static_cast<unsigned char>(i * 7 + i / PAGE_SIZE);
    ino.i_size = static_cast<loff_t>(n);
  }

  ssize_t read_at(loff_t pos, void *buf, size_t n) {
    kvec v = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, &v, 1, n);
    file_io_control kio = {};
    kio.ki_filp = &filp;
    kio.ki_pos = pos;
    return generic_file_read_iter(&kio, &it);
  }

  ssize_t write_at(loff_t pos, const void *buf, size_t n) {
    kvec v = {const_cast<void *>(buf), n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &v, 1, n);
    file_io_control kio = {};
    kio.ki_filp = &filp;
    kio.ki_pos = pos;
    return generic_file_write_iter(&kio, &it);
  }

  // A new locked page inserted at index, with the caller's reference.
  page *insert(pgoff_t index) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
    return p;
  }

  // Evicts a new page at index, leaving its shadow entry behind.
  void leave_shadow(pgoff_t index) {
    page *p = insert(index);
    SetPageUptodate(p);
    void *shadow = workingset_eviction(mapping, p);
    {
      irq_save_guard guard;
      __delete_from_page_cache(p, shadow);
    }
    unlock_page(p);
    put_page(p);  // the cache's reference
    put_page(p);  // ours
  }

  bool cached(pgoff_t index) {
    page *p = find_get_page(mapping, index);
    if (p)
      put_page(p);
    return p;
  }

  unsigned long free_before = 0;
  ram_disk backing;
};

TEST_F(PageCache, InsertLookupTagAndDelete) {
  page *a = insert(3);
  page *b = insert(5);
  EXPECT_EQ(mapping->nrpages, 2u);
  // A second page at the same index is refused.
  page *dup = alloc_page(GFP_KERNEL);
  EXPECT_EQ(add_to_page_cache_locked(dup, mapping, 3, GFP_KERNEL), -EEXIST);
  EXPECT_EQ(dup->mapping, nullptr);
  put_page(dup);

  void *e = find_get_entry(mapping, 3);
  EXPECT_EQ(e, a);
  put_page(a);
  EXPECT_EQ(find_get_entry(mapping, 4), nullptr);
  EXPECT_EQ(page_cache_next_hole(mapping, 3, 10), 4u);
  EXPECT_EQ(page_cache_prev_hole(mapping, 5, 10), 4u);
  EXPECT_TRUE(filemap_range_has_page(mapping, 5 * PAGE_SIZE + 100, 6 * PAGE_SIZE));
  EXPECT_FALSE(filemap_range_has_page(mapping, 4 * PAGE_SIZE, 5 * PAGE_SIZE - 1));

  SetPageUptodate(a);
  SetPageUptodate(b);
  unlock_page(a);
  unlock_page(b);
  // Dirtying tags the pages; find_get_pages_tag collects them in order.
  EXPECT_TRUE(set_page_dirty(a));
  EXPECT_TRUE(set_page_dirty(b));
  EXPECT_TRUE(mapping_tagged(mapping, TAG_DIRTY));
  page *pages[4];
  pgoff_t index = 0;
  ASSERT_EQ(find_get_pages_tag(mapping, &index, TAG_DIRTY, 4, pages), 2u);
  EXPECT_EQ(pages[0], a);
  EXPECT_EQ(pages[1], b);
  EXPECT_EQ(index, 6u);
  put_page(pages[0]);
  put_page(pages[1]);

  // Cancelling the dirty state drops the tag with it.
  lock_page(a);
  cancel_dirty_page(a);
  EXPECT_FALSE(PageDirty(a));
  delete_from_page_cache(a);
  unlock_page(a);
  put_page(a);
  EXPECT_EQ(mapping->nrpages, 1u);
  EXPECT_EQ(find_get_page(mapping, 3), nullptr);
  index = 0;
  ASSERT_EQ(find_get_pages_tag(mapping, &index, TAG_DIRTY, 4, pages), 1u);
  EXPECT_EQ(pages[0], b);
  put_page(pages[0]);
  put_page(b);
}

TEST_F(PageCache, RangeLookupsStopAtTheirEnd) {
  page *ps[6];
  for (pgoff_t i = 0; i < 6; i++) {
    ps[i] = insert(i * 2);  // 0 2 4 6 8 10
    SetPageUptodate(ps[i]);
    unlock_page(ps[i]);
    EXPECT_TRUE(set_page_dirty(ps[i]));
  }
  page *got[14];
  // At most nr tagged pages from the cursor, which moves past the last.
  pagevec pvec;
  pagevec_init(&pvec, false);
  pgoff_t index = 3;
  unsigned n = pagevec_lookup_tag(&pvec, mapping, &index, TAG_DIRTY, 2);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pvec.pages[0]->index, 4u);
  EXPECT_EQ(pvec.pages[1]->index, 6u);
  EXPECT_EQ(index, 7u);
  pagevec_release(&pvec);

  index = 1;
  ASSERT_EQ(find_get_pages_range(mapping, &index, 7, 14, got), 3u);
  EXPECT_EQ(got[2]->index, 6u);
  EXPECT_EQ(index, 8u);  // end + 1: the range was exhausted
  for (unsigned i = 0; i < 3; i++)
    put_page(got[i]);
  // An end of all ones with fewer pages than asked leaves the cursor there.
  index = 5;
  ASSERT_EQ(find_get_pages_range(mapping, &index, ~0ul, 14, got), 3u);
  EXPECT_EQ(index, ~0ul);
  for (unsigned i = 0; i < 3; i++)
    put_page(got[i]);
  // nr reached: the cursor is just past the last page returned.
  index = 0;
  ASSERT_EQ(find_get_pages_range(mapping, &index, ~0ul, 2, got), 2u);
  EXPECT_EQ(index, 3u);
  put_page(got[0]);
  put_page(got[1]);
  // A shadow entry past the end is neither returned nor released.
  leave_shadow(20);
  index = 9;
  ASSERT_EQ(find_get_pages_range(mapping, &index, 12, 14, got), 1u);
  EXPECT_EQ(got[0]->index, 10u);
  EXPECT_EQ(index, 13u);
  put_page(got[0]);
  // Contiguous pages stop at the first gap.
  EXPECT_EQ(find_get_pages_contig(mapping, 2, 14, got), 1u);
  put_page(got[0]);
  // A hole at the top of the index space is found where it is.
  EXPECT_EQ(page_cache_next_hole(mapping, ~0ul, 5), ~0ul);
  for (page *p : ps) {
    lock_page(p);
    cancel_dirty_page(p);
    unlock_page(p);
    put_page(p);
  }
}

TEST_F(PageCache, ShadowEntryIsReplacedByAPage) {
  page *p = insert(7);
  SetPageUptodate(p);
  // Eviction leaves a shadow entry in the slot.
  void *shadow = workingset_eviction(mapping, p);
  {
    irq_save_guard guard;
    __delete_from_page_cache(p, shadow);
  }
  unlock_page(p);
  put_page(p);  // the cache's reference
  put_page(p);  // ours
  EXPECT_EQ(mapping->nrpages, 0u);
  EXPECT_EQ(mapping->nrexceptional, 1u);
  EXPECT_EQ(find_get_entry(mapping, 7), shadow);
  EXPECT_EQ(find_get_page(mapping, 7), nullptr);
  // The page-only lookup skips it; the entry lookup reports it.
  page *entries[4];
  pgoff_t indices[4];
  ASSERT_EQ(find_get_entries(mapping, 0, 4, entries, indices), 1u);
  EXPECT_EQ(indices[0], 7u);
  EXPECT_TRUE(radix_tree_exceptional_entry(entries[0]));

  // Read back soon: the new page takes the slot and starts active.
  page *q = alloc_page(GFP_KERNEL);
  ASSERT_EQ(add_to_page_cache_lru(q, mapping, 7, GFP_KERNEL), 0);
  EXPECT_EQ(mapping->nrpages, 1u);
  EXPECT_EQ(mapping->nrexceptional, 0u);
  EXPECT_TRUE(PageActive(q));
  EXPECT_EQ(find_get_entry(mapping, 7), q);
  put_page(q);
  unlock_page(q);
  put_page(q);
}

TEST_F(PageCache, BufferedWriteThenReadRoundTrips) {
  std::vector<unsigned char> data(3 * PAGE_SIZE + 123);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<unsigned char>(i * 13 + 1);
  ASSERT_EQ(write_at(100, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(ino.i_size, static_cast<loff_t>(100 + data.size()));
  EXPECT_EQ(mapping->nrpages, 4u);
  std::vector<unsigned char> back(data.size() + 500, 0xee);
  // A read past the end stops at the size.
  ASSERT_EQ(read_at(100, back.data(), back.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
  unsigned char head[100];
  ASSERT_EQ(read_at(0, head, sizeof head), 100);
  for (unsigned char c : head)
    ASSERT_EQ(c, 0);
  EXPECT_EQ(read_at(ino.i_size, head, sizeof head), 0);

  // The data reaches the disk through an integrity writeback.
  EXPECT_EQ(filemap_write_and_wait(mapping), 0);
  EXPECT_EQ(backing.writes.size(), 4u);
  EXPECT_EQ(memcmp(&backing.bytes[100], data.data(), data.size()), 0);
  EXPECT_FALSE(mapping_tagged(mapping, TAG_DIRTY));
}

TEST_F(PageCache, ReadsComeFromTheDiskOnce) {
  fill_disk(5 * PAGE_SIZE);
  std::vector<unsigned char> buf(5 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  EXPECT_EQ(buf, backing.bytes);
  size_t reads = backing.reads.size();
  EXPECT_EQ(reads, 5u);
  ASSERT_EQ(read_at(PAGE_SIZE + 10, buf.data(), 100), 100);
  EXPECT_EQ(memcmp(buf.data(), &backing.bytes[PAGE_SIZE + 10], 100), 0);
  EXPECT_EQ(backing.reads.size(), reads);
}

TEST_F(PageCache, SequentialReaderGrowsTheWindowRandomReaderLeavesIt) {
  fill_disk(256 * PAGE_SIZE);
  unsigned char buf[PAGE_SIZE];
  // First read of one page at 0: a window of 4 with the marker on page 1.
  ASSERT_EQ(read_at(0, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(filp.f_ra.start, 0u);
  EXPECT_EQ(filp.f_ra.size, 4u);
  EXPECT_EQ(filp.f_ra.async_size, 3u);
  EXPECT_EQ(backing.reads.size(), 4u);
  page *marked = find_get_page(mapping, 1);
  ASSERT_NE(marked, nullptr);
  EXPECT_TRUE(PageReadahead(marked));
  put_page(marked);
  // Reading page 1 meets the marker: the next window is 8 pages at 4.
  ASSERT_EQ(read_at(PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(filp.f_ra.start, 4u);
  EXPECT_EQ(filp.f_ra.size, 8u);
  EXPECT_EQ(filp.f_ra.async_size, 8u);
  EXPECT_TRUE(cached(11));
  EXPECT_FALSE(cached(12));
  marked = find_get_page(mapping, 4);
  ASSERT_NE(marked, nullptr);
  EXPECT_TRUE(PageReadahead(marked));
  put_page(marked);
  // Reading on through page 4 doubles it again: 16 at 12.
  for (int i = 2; i <= 4; i++)
    ASSERT_EQ(read_at(i * PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(filp.f_ra.start, 12u);
  EXPECT_EQ(filp.f_ra.size, 16u);

  // A random read far away reads exactly its page; the window stays.
  size_t before = backing.reads.size();
  ASSERT_EQ(read_at(200 * PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(backing.reads.size(), before + 1);
  EXPECT_EQ(memcmp(buf, &backing.bytes[200 * PAGE_SIZE], PAGE_SIZE), 0);
  EXPECT_EQ(filp.f_ra.start, 12u);
  EXPECT_EQ(filp.f_ra.size, 16u);
  EXPECT_FALSE(cached(201));
  // A miss right after it looks sequential: a fresh initial window there.
  ASSERT_EQ(read_at(201 * PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(filp.f_ra.start, 201u);
  EXPECT_EQ(filp.f_ra.size, 4u);
}

TEST_F(PageCache, NoReadaheadWithoutAWindow) {
  fill_disk(64 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  unsigned char buf[PAGE_SIZE];
  ASSERT_EQ(read_at(0, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(backing.reads.size(), 1u);
  // A file of size 0 submits nothing at all.
  ino.i_size = 0;
  EXPECT_EQ(__do_page_cache_readahead(mapping, &filp, 0, 8, 0), 0u);
}

TEST_F(PageCache, TruncateInsideAPageZeroesItsTailAndDropsLaterPages) {
  fill_disk(4 * PAGE_SIZE);
  std::vector<unsigned char> buf(4 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  ASSERT_EQ(mapping->nrpages, 4u);
  loff_t newsize = PAGE_SIZE + 1000;
  truncate_setsize(&ino, newsize);
  EXPECT_EQ(ino.i_size, newsize);
  EXPECT_EQ(mapping->nrpages, 2u);
  EXPECT_FALSE(cached(2));
  EXPECT_FALSE(cached(3));
  page *p = find_get_page(mapping, 1);
  ASSERT_NE(p, nullptr);
  const unsigned char *bytes = static_cast<const unsigned char *>(page_address(p));
  EXPECT_EQ(memcmp(bytes, &backing.bytes[PAGE_SIZE], 1000), 0);
  bool tail_zero = true;
  for (size_t i = 1000; i < PAGE_SIZE; i++)
    tail_zero &= bytes[i] == 0;
  EXPECT_TRUE(tail_zero);
  put_page(p);
  // Growing the file again reads zeroes past the old size, not stale bytes.
  ino.i_size = 3 * PAGE_SIZE;
  ASSERT_EQ(read_at(PAGE_SIZE, buf.data(), PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(buf[999], backing.bytes[PAGE_SIZE + 999]);
  EXPECT_EQ(buf[1000], 0);
}

TEST_F(PageCache, HolePunchesInsideAndAcrossPages) {
  fill_disk(3 * PAGE_SIZE);
  std::vector<unsigned char> buf(3 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  // Within one page: only [10, 20] zeroed, nothing removed.
  truncate_pagecache_range(&ino, 10, 20);
  EXPECT_EQ(mapping->nrpages, 3u);
  ASSERT_EQ(read_at(0, buf.data(), 32), 32);
  for (int i = 0; i < 32; i++)
    EXPECT_EQ(buf[i], (i >= 10 && i <= 20) ? 0 : backing.bytes[i]) << i;
  // Exactly one whole page: removed, its neighbours untouched.
  truncate_pagecache_range(&ino, PAGE_SIZE, 2 * PAGE_SIZE - 1);
  EXPECT_EQ(mapping->nrpages, 2u);
  EXPECT_FALSE(cached(1));
  ASSERT_EQ(read_at(2 * PAGE_SIZE, buf.data(), 16), 16);
  EXPECT_EQ(memcmp(buf.data(), &backing.bytes[2 * PAGE_SIZE], 16), 0);
}

TEST_F(PageCache, InvalidationKeepsBusyPages) {
  fill_disk(4 * PAGE_SIZE);
  std::vector<unsigned char> buf(4 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  lru_add_drain();
  // Page 1 dirty, page 2 locked; 0 and 3 clean and idle.
  page *dirty = find_lock_page(mapping, 1);
  ASSERT_NE(dirty, nullptr);
  EXPECT_TRUE(set_page_dirty(dirty));
  unlock_page(dirty);
  page *locked = find_lock_page(mapping, 2);
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(invalidate_mapping_pages(mapping, 0, ~0ul), 2u);
  EXPECT_TRUE(cached(1));
  EXPECT_TRUE(cached(2));
  EXPECT_FALSE(cached(0));
  unlock_page(locked);
  put_page(locked);
  // Strict invalidation of a dirty page without a launder operation fails.
  EXPECT_EQ(invalidate_inode_pages2_range(mapping, 0, ~0ul), -EBUSY);
  EXPECT_TRUE(cached(1));
  EXPECT_FALSE(cached(2));
  lock_page(dirty);
  cancel_dirty_page(dirty);
  unlock_page(dirty);
  put_page(dirty);
  EXPECT_EQ(invalidate_inode_pages2(mapping), 0);
  EXPECT_EQ(mapping->nrpages, 0u);
}

// A file that lives only in memory, on the simple library's page
// operations, as ramfs files are.
const address_space_operations memory_file_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

TEST_F(PageCache, MemoryFileKeepsItsDataAndReadsHolesAsZeroes) {
  mapping->a_ops = &memory_file_aops;
  sb.s_bdi = &noop_backing_dev_info;
  file_ra_state_init(&filp.f_ra, mapping);
  constexpr size_t n = 1 << 20;
  constexpr loff_t at = 5000;
  std::vector<unsigned char> data(n), back(n + at, 0xee);
  for (size_t i = 0; i < n; i++)
    data[i] = static_cast<unsigned char>((i >> 12) ^ (i * 31));
  ASSERT_EQ(write_at(at, data.data(), n), static_cast<ssize_t>(n));
  EXPECT_EQ(ino.i_size, at + static_cast<loff_t>(n));
  // Dirty, but without tags or accounting: nothing will write it back.
  EXPECT_FALSE(mapping_tagged(mapping, TAG_DIRTY));
  page *first = find_get_page(mapping, 1);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(PageDirty(first));
  put_page(first);
  ASSERT_EQ(read_at(0, back.data(), back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(memcmp(&back[at], data.data(), n), 0);
  for (loff_t i = 0; i < at; i++)
    ASSERT_EQ(back[i], 0) << i;
  // A page past the data that was never written reads as a hole.
  ino.i_size = at + static_cast<loff_t>(n) + 3 * PAGE_SIZE;
  unsigned char hole[PAGE_SIZE];
  memset(hole, 0xee, sizeof hole);
  ASSERT_EQ(read_at(ino.i_size - PAGE_SIZE, hole, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  for (unsigned char c : hole)
    ASSERT_EQ(c, 0);
  // Cancelling the dirty bits lets the teardown drop the pages.
  for (pgoff_t i = 0; i <= static_cast<pgoff_t>(ino.i_size >> PAGE_SHIFT); i++) {
    page *p = find_lock_page(mapping, i);
    if (!p)
      continue;
    cancel_dirty_page(p);
    unlock_page(p);
    put_page(p);
  }
}

class Faults : public PageCache {
 protected:
  void SetUp() override {
    PageCache::SetUp();
    vma.vm_file = &filp;
    vma.vm_start = 0x400000;
    vma.vm_end = 0x400000 + 64 * PAGE_SIZE;
    installed = &maps;
  }
  unsigned int fault_at(pgoff_t index) {
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.gfp_mask = GFP_KERNEL;
    vmf.pgoff = index;
    vmf.address = vma.vm_start + index * PAGE_SIZE;
    unsigned int ret = filemap_fault(&vmf);
    faulted = vmf.page;
    return ret;
  }
  vm_area_struct vma{};
  page *faulted = nullptr;
  std::vector<std::pair<pgoff_t, unsigned long>> maps;
};

TEST_F(Faults, MissReadsAroundAndReturnsTheLockedPage) {
  fill_disk(64 * PAGE_SIZE);
  ASSERT_EQ(fault_at(20), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  ASSERT_NE(faulted, nullptr);
  EXPECT_EQ(faulted->index, 20u);
  EXPECT_TRUE(PageLocked(faulted));
  EXPECT_EQ(memcmp(page_address(faulted), &backing.bytes[20 * PAGE_SIZE], PAGE_SIZE), 0);
  unlock_page(faulted);
  put_page(faulted);
  // The window around the fault: 32 pages from 4, the marker 8 before its end.
  EXPECT_EQ(filp.f_ra.start, 4u);
  EXPECT_EQ(filp.f_ra.size, 32u);
  EXPECT_TRUE(cached(4));
  EXPECT_TRUE(cached(35));
  EXPECT_FALSE(cached(36));
  // A hit is no major fault; past the end is a bus error.
  EXPECT_EQ(fault_at(30), VM_FAULT_LOCKED);
  unlock_page(faulted);
  put_page(faulted);
  EXPECT_EQ(fault_at(64), VM_FAULT_SIGBUS);
}

TEST_F(Faults, ManyMissesReadOnlyTheFaultingPage) {
  fill_disk(64 * PAGE_SIZE);
  filp.f_ra.mmap_miss = 100;
  ASSERT_EQ(fault_at(10), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  EXPECT_EQ(backing.reads, (std::vector<pgoff_t>{10}));
  unlock_page(faulted);
  put_page(faulted);
  // A random-access area gets no read-around at all.
  filp.f_ra.mmap_miss = 0;
  vma.vm_flags |= VM_RAND_READ;
  ASSERT_EQ(fault_at(40), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  EXPECT_EQ(backing.reads, (std::vector<pgoff_t>{10, 40}));
  unlock_page(faulted);
  put_page(faulted);
}

TEST_F(Faults, FaultAroundMapsOnlyReadyPages) {
  fill_disk(6 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  std::vector<unsigned char> buf(6 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  page *locked = find_lock_page(mapping, 2);
  ASSERT_NE(locked, nullptr);
  vm_fault vmf = {};
  vmf.vma = &vma;
  vmf.address = vma.vm_start + PAGE_SIZE;
  // Pages 1..8 asked; 6..8 lie past the end of the file and are not cached.
  filemap_map_pages(&vmf, 1, 8);
  ASSERT_EQ(maps.size(), 4u);
  const pgoff_t want[] = {1, 3, 4, 5};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(maps[i].first, want[i]);
    EXPECT_EQ(maps[i].second, vma.vm_start + want[i] * PAGE_SIZE);
  }
  unlock_page(locked);
  put_page(locked);
  // Each mapped page keeps the reference fault-around took for it.
  for (pgoff_t i : want) {
    page *p = find_get_page(mapping, i);
    EXPECT_FALSE(PageLocked(p));
    put_page(p);
    put_page(p);
  }
}

// The page-fault freeze depth seen when page-mkwrite dirtied the page.
int mkwrite_dirty_depth = -1;
int dirty_noting_freeze(page *p) {
  mkwrite_dirty_depth = freeze_level_depth[SB_FREEZE_PAGEFAULT];
  return __set_page_dirty_nobuffers(p);
}

TEST_F(Faults, PageMkwriteDirtiesUnderFreezeProtectionAndLeavesIt) {
  static address_space_operations aops = ram_aops;
  aops.set_page_dirty = dirty_noting_freeze;
  mapping->a_ops = &aops;
  ino.i_flags |= IFL_NOCMTIME;
  fill_disk(2 * PAGE_SIZE);
  std::vector<unsigned char> buf(2 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
  page *pages[2] = {find_get_page(mapping, 0), find_get_page(mapping, 1)};
  ASSERT_NE(pages[0], nullptr);
  ASSERT_NE(pages[1], nullptr);
  // A page still in the file is dirtied inside the protection and returned locked.
  vm_fault vmf = {};
  vmf.vma = &vma;
  vmf.page = pages[0];
  EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_LOCKED);
  EXPECT_EQ(mkwrite_dirty_depth, 1);
  EXPECT_EQ(freeze_level_depth[SB_FREEZE_PAGEFAULT], 0);
  EXPECT_TRUE(PageDirty(pages[0]));
  EXPECT_TRUE(PageLocked(pages[0]));
  unlock_page(pages[0]);
  put_page(pages[0]);
  // A page truncated meanwhile is not dirtied, and the protection is left too.
  lock_page(pages[1]);
  delete_from_page_cache(pages[1]);
  unlock_page(pages[1]);
  mkwrite_dirty_depth = -1;
  vmf.page = pages[1];
  EXPECT_EQ(filemap_page_mkwrite(&vmf), VM_FAULT_NOPAGE);
  EXPECT_EQ(mkwrite_dirty_depth, -1);
  EXPECT_EQ(freeze_level_depth[SB_FREEZE_PAGEFAULT], 0);
  EXPECT_FALSE(PageDirty(pages[1]));
  EXPECT_FALSE(PageLocked(pages[1]));
  put_page(pages[1]);
}

TEST(FileMmap, NeedsReadpageAndRefusesSharedWritableReadOnly) {
  static const address_space_operations no_read = {};
  static const address_space_operations with_read = {.readpage = simple_readpage};
  address_space m{};
  file f{};
  f.f_mapping = &m;
  f.f_flags = O_NOATIME;
  vm_area_struct vma{};
  m.a_ops = &no_read;
  EXPECT_EQ(generic_file_mmap(&f, &vma), -ENOEXEC);
  m.a_ops = &with_read;
  EXPECT_EQ(generic_file_mmap(&f, &vma), 0);
  EXPECT_EQ(vma.vm_ops, &generic_file_vm_ops);
  vma.vm_flags = VM_SHARED | VM_MAYWRITE;
  EXPECT_EQ(generic_file_readonly_mmap(&f, &vma), -EINVAL);
}

class Writeback : public PageCache {
 protected:
  // n dirty pages at indices 0..n-1 written through the buffered path.
  void dirty_pages(unsigned n) {
    std::vector<unsigned char> data(n * PAGE_SIZE, 0x5a);
    ASSERT_EQ(write_at(0, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(mapping_tagged(mapping, TAG_DIRTY));
  }
};

// The flusher of a registered device: dirtying queues it; a request or the
// background rule (a device with little share of the writeouts is soon over
// its background share) writes the oldest inode's pages in index order, and
// once the data is written and expired the device has no dirty inodes left.
TEST_F(Writeback, FlusherWritesRequestsThenExpiredData) {
  ASSERT_EQ(bdi_register(bdi, "flusher-test"), 0);
  ino.i_count = 1;  // the test's own reference
  const unsigned long start = jiffies;
  dirty_pages(4);
  EXPECT_TRUE(wb_has_dirty_io(&bdi->wb));
  wb_start_writeback(&bdi->wb, 2, false, WB_REASON_SYNC);
  EXPECT_EQ(pagecache_env::run_delayed_work(), 1);
  ASSERT_GE(backing.writes.size(), 2u);
  EXPECT_EQ(backing.writes[0], 0u);
  EXPECT_EQ(backing.writes[1], 1u);
  jiffies = start + msecs_to_jiffies(dirty_expire_interval * 10) + 1;
  (void)pagecache_env::run_delayed_work();
  jiffies = start;
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{0, 1, 2, 3}));
  EXPECT_FALSE(mapping_tagged(mapping, TAG_DIRTY));
  EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));
  EXPECT_TRUE(list_empty(&ino.i_io_list));
  EXPECT_EQ(ino.i_count, 1);
  EXPECT_EQ(filemap_fdatawait_range(mapping, 0, LLONG_MAX_OFFSET), 0);
  bdi_unregister(bdi);
  EXPECT_EQ(pagecache_env::run_delayed_work(), 0);
}

TEST_F(Writeback, NothingToWriteWritesNothing) {
  dirty_pages(3);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 0;
  wbc.range_end = LLONG_MAX_OFFSET;
  EXPECT_EQ(do_writepages(mapping, &wbc), 0);
  EXPECT_TRUE(backing.writes.empty());
  EXPECT_TRUE(mapping_tagged(mapping, TAG_DIRTY));
  EXPECT_EQ(filemap_write_and_wait(mapping), 0);
}

TEST_F(Writeback, IntegrityPassWritesPastAnErrorAndReportsTheFirst) {
  dirty_pages(4);
  backing.fail_write = 1;
  file other{};
  other.f_mapping = mapping;
  other.f_wb_err = errseq_sample(&mapping->wb_err);
  filp.f_wb_err = errseq_sample(&mapping->wb_err);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 1000;
  wbc.range_end = LLONG_MAX_OFFSET;
  EXPECT_EQ(do_writepages(mapping, &wbc), -EIO);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{0, 2, 3}));
  // The error is also kept for the mapping's checkers and each open file.
  EXPECT_EQ(filemap_check_errors(mapping), -EIO);
  EXPECT_EQ(filemap_check_errors(mapping), 0);
  EXPECT_EQ(file_check_and_advance_wb_err(&filp), -EIO);
  EXPECT_EQ(file_check_and_advance_wb_err(&filp), 0);
  EXPECT_EQ(file_check_and_advance_wb_err(&other), -EIO);
}

TEST_F(Writeback, RangedWriteStopsAtItsEndIndex) {
  dirty_pages(5);
  EXPECT_EQ(filemap_fdatawrite_range(mapping, PAGE_SIZE, 3 * PAGE_SIZE - 1), 0);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{1, 2}));
  EXPECT_EQ(filemap_fdatawait_range(mapping, 0, LLONG_MAX_OFFSET), 0);
  EXPECT_EQ(filemap_write_and_wait(mapping), 0);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{1, 2, 0, 3, 4}));
}

TEST_F(Writeback, BackgroundPassStopsAtAnErrorAndResumesAfterIt) {
  dirty_pages(4);
  backing.fail_write = 1;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 1000;
  wbc.range_cyclic = 1;
  EXPECT_EQ(do_writepages(mapping, &wbc), -EIO);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{0}));
  EXPECT_EQ(mapping->writeback_index, 2u);
  // The next cyclic pass starts after the bad page and wraps at the end.
  EXPECT_EQ(do_writepages(mapping, &wbc), 0);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{0, 2, 3}));
  EXPECT_EQ(mapping->writeback_index, 0u);
  (void)filemap_check_errors(mapping);
}

TEST_F(Writeback, CyclicPassStoppedByItsBudgetRemembersWhere) {
  dirty_pages(5);
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_NONE;
  wbc.nr_to_write = 2;
  wbc.range_cyclic = 1;
  EXPECT_EQ(do_writepages(mapping, &wbc), 0);
  EXPECT_EQ(backing.writes.size(), 2u);
  EXPECT_EQ(mapping->writeback_index, 1u);
  EXPECT_EQ(wbc.nr_to_write, 0);
}

// Where dirtying puts an inode: time-stamp dirt alone on b_dirty_time with
// no dirty I/O; metadata dirt moves it to b_dirty as newly dirtied; more
// dirt leaves its place and time alone; an inode the flusher has queued
// stays where the flusher put it.
TEST_F(Writeback, DirtyingPlacesTheInodeByItsDirt) {
  ASSERT_EQ(bdi_register(bdi, "lists-test"), 0);
  bdi_writeback *wb = &bdi->wb;
  const unsigned long start = jiffies;
  auto on = [&](list_head *head) {
    for (list_head *pos = head->next; pos != head; pos = pos->next)
      if (pos == &ino.i_io_list)
        return true;
    return false;
  };
  __mark_inode_dirty(&ino, static_cast<int>(ISTATE_DIRTY_TIME));
  EXPECT_TRUE(on(&wb->b_dirty_time));
  EXPECT_FALSE(wb_has_dirty_io(wb));
  EXPECT_EQ(ino.dirtied_time_when, start);
  jiffies = start + 10;
  __mark_inode_dirty(&ino, static_cast<int>(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_TIME));
  EXPECT_TRUE(on(&wb->b_dirty));
  EXPECT_TRUE(wb_has_dirty_io(wb));
  EXPECT_EQ(ino.i_state & (ISTATE_DIRTY | ISTATE_DIRTY_TIME), ISTATE_DIRTY_SYNC);
  EXPECT_EQ(ino.dirtied_when, start + 10);
  jiffies = start + 20;
  __mark_inode_dirty(&ino, static_cast<int>(ISTATE_DIRTY_PAGES));
  EXPECT_TRUE(on(&wb->b_dirty));
  EXPECT_EQ(ino.dirtied_when, start + 10);
  // Time dirt on a metadata-dirty inode adds nothing.
  __mark_inode_dirty(&ino, static_cast<int>(ISTATE_DIRTY_TIME));
  EXPECT_FALSE(ino.i_state & ISTATE_DIRTY_TIME);
  inode_io_list_del(&ino);
  EXPECT_FALSE(wb_has_dirty_io(wb));
  ino.i_state = ISTATE_SYNC_QUEUED;
  __mark_inode_dirty(&ino, static_cast<int>(ISTATE_DIRTY_SYNC));
  EXPECT_TRUE(list_empty(&ino.i_io_list));
  EXPECT_TRUE(ino.i_state & ISTATE_DIRTY_SYNC);
  ino.i_state = 0;
  jiffies = start;
  bdi_unregister(bdi);
  (void)pagecache_env::run_delayed_work();
}

// With dirty_writeback_centisecs 0 the flusher makes no periodic pass over
// expired data and does not rearm itself; an explicit request still writes.
TEST_F(Writeback, NoPeriodicWritebackWithAZeroInterval) {
  ASSERT_EQ(bdi_register(bdi, "periodic-test"), 0);
  ino.i_count = 1;
  const unsigned long start = jiffies;
  const unsigned saved = dirty_writeback_interval;
  // A device share of the background threshold its few pages stay below.
  ASSERT_EQ(bdi_set_min_ratio(bdi, 50), 0);
  dirty_writeback_interval = 0;
  dirty_pages(2);
  (void)pagecache_env::run_delayed_work();
  jiffies = start + msecs_to_jiffies(dirty_expire_interval * 10) + HZ;
  EXPECT_EQ(pagecache_env::run_delayed_work(), 0);
  EXPECT_TRUE(backing.writes.empty());
  EXPECT_TRUE(wb_has_dirty_io(&bdi->wb));
  // Back to 5 s: the next flusher run writes the expired inode.
  dirty_writeback_interval = saved;
  wb_start_background_writeback(&bdi->wb);
  EXPECT_EQ(pagecache_env::run_delayed_work(), 1);
  EXPECT_EQ(backing.writes, (std::vector<pgoff_t>{0, 1}));
  EXPECT_FALSE(wb_has_dirty_io(&bdi->wb));
  EXPECT_EQ(bdi_set_min_ratio(bdi, 0), 0);
  jiffies = start;
  EXPECT_EQ(filemap_fdatawait_range(mapping, 0, LLONG_MAX_OFFSET), 0);
  bdi_unregister(bdi);
  (void)pagecache_env::run_delayed_work();
}

TEST_F(Writeback, WaitOnEmptyMappingReportsAndClearsAStoredError) {
  mapping_set_error(mapping, -ENOSPC);
  mapping_set_error(mapping, -EIO);
  EXPECT_EQ(filemap_write_and_wait(mapping), -EIO);
  EXPECT_EQ(filemap_check_errors(mapping), 0);
}

// The dirty settings through their /proc/sys handlers: a refused value
// changes neither member of a ratio/bytes pair; a stored one clears its twin.
int setting(sysctl_table *t, const char *text) {
  size_t len = strlen(text);
  loff_t pos = 0;
  return t->proc_handler(t, 1, const_cast<char *>(text), &len, &pos);
}

TEST(DirtySettings, RatioAndBytesReplaceEachOther) {
  pagecache_env::boot_once();
  static int zero = 0, hundred = 100;
  static unsigned long two_pages = 2 * PAGE_SIZE;
  sysctl_table ratio = {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = 4, .mode = 0644,
                        .child = nullptr, .proc_handler = dirty_ratio_handler, .poll = nullptr,
                        .extra1 = &zero, .extra2 = &hundred};
  sysctl_table bytes = {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
                        .mode = 0644, .child = nullptr, .proc_handler = dirty_bytes_handler, .poll = nullptr,
                        .extra1 = &two_pages, .extra2 = nullptr};
  sysctl_table interval = {.procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
                           .maxlen = 4, .mode = 0644, .child = nullptr,
                           .proc_handler = dirty_writeback_centisecs_handler, .poll = nullptr,
                           .extra1 = nullptr, .extra2 = nullptr};
  EXPECT_EQ(setting(&ratio, "30"), 0);
  EXPECT_EQ(vm_dirty_ratio, 30);
  EXPECT_EQ(setting(&ratio, "101"), -EINVAL);
  EXPECT_EQ(vm_dirty_ratio, 30);
  EXPECT_EQ(setting(&bytes, "4096"), -EINVAL);
  EXPECT_EQ(vm_dirty_bytes, 0u);
  EXPECT_EQ(vm_dirty_ratio, 30);
  EXPECT_EQ(setting(&bytes, "8192"), 0);
  EXPECT_EQ(vm_dirty_bytes, 8192u);
  EXPECT_EQ(vm_dirty_ratio, 0);
  unsigned long bg, hard;
  global_dirty_limits(&bg, &hard);
  EXPECT_EQ(hard, 2u);
  EXPECT_EQ(setting(&ratio, "20"), 0);
  EXPECT_EQ(vm_dirty_bytes, 0u);
  // A negative writeback interval is refused; 0 (periodic writeback off) is not.
  EXPECT_EQ(setting(&interval, "-1"), -EINVAL);
  EXPECT_EQ(dirty_writeback_interval, 500u);
  EXPECT_EQ(setting(&interval, "0"), 0);
  EXPECT_EQ(dirty_writeback_interval, 0u);
  dirty_writeback_interval = 500;
}

TEST(BackingDevice, ObsoleteFlusherCountReadsZeroOnce) {
  sysctl_table t = {.procname = "nr_pdflush_threads", .data = nullptr, .maxlen = 0, .mode = 0444,
                    .child = nullptr, .proc_handler = pdflush_proc_obsolete, .poll = nullptr,
                    .extra1 = nullptr, .extra2 = nullptr};
  char buf[8] = {};
  size_t len = 2;
  loff_t pos = 0;
  EXPECT_EQ(pdflush_proc_obsolete(&t, 0, buf, &len, &pos), 0);
  EXPECT_EQ(len, 0u);
  len = sizeof buf;
  EXPECT_EQ(pdflush_proc_obsolete(&t, 0, buf, &len, &pos), 0);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(pos, 2);
  EXPECT_STREQ(buf, "0\n");
  len = sizeof buf;
  EXPECT_EQ(pdflush_proc_obsolete(&t, 0, buf, &len, &pos), 0);
  EXPECT_EQ(len, 0u);
}

TEST(BackingDevice, ReadAheadKbAndRatios) {
  pagecache_env::boot_once();
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(bdi, nullptr);
  char buf[PAGE_SIZE];
  EXPECT_EQ(read_ahead_kb_store(bdi, "130", 3), 3);
  EXPECT_EQ(bdi->ra_pages, 32u);
  ASSERT_EQ(read_ahead_kb_show(bdi, buf), 4);
  EXPECT_STREQ(buf, "128\n");
  EXPECT_EQ(read_ahead_kb_store(bdi, "12x", 3), -EINVAL);
  EXPECT_EQ(bdi->ra_pages, 32u);
  // A max_ratio below min_ratio is refused and changes neither.
  EXPECT_EQ(min_ratio_store(bdi, "10\n", 3), 3);
  EXPECT_EQ(max_ratio_store(bdi, "5", 1), -EINVAL);
  EXPECT_EQ(bdi->min_ratio, 10u);
  EXPECT_EQ(bdi->max_ratio, 100u);
  EXPECT_EQ(min_ratio_store(bdi, "0", 1), 1);
  // Registering twice keeps the first registration: one class device, named
  // by the first format, whose data is the record.
  EXPECT_EQ(bdi_register(bdi, "test-%d", 1), 0);
  device *dev = bdi->dev;
  EXPECT_EQ(bdi_register(bdi, "again"), 0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bdi->dev, dev);
  EXPECT_STREQ(dev_name(dev), "test-1");
  EXPECT_STREQ(dev->cls->name, "bdi");
  EXPECT_EQ(dev_get_drvdata(dev), bdi);
  unsigned on_list = 0;
  backing_dev_info *b;
  list_for_each_entry(b, &bdi_list, bdi_list) on_list += b == bdi;
  EXPECT_EQ(on_list, 1u);
  bdi_unregister(bdi);
  EXPECT_EQ(bdi->dev, nullptr);
  EXPECT_EQ(device_refs[dev], 0);
  bdi_put(bdi);
}

// The stats file counts the inodes on each list; of the dirty-time list only
// those whose state still has the dirty-time flag.
TEST(BackingDevice, StatsCountOnlyInodesWithDirtyTimes) {
  pagecache_env::boot_once();
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(bdi, nullptr);
  inode a{}, b{}, c{};
  for (inode *i : {&a, &b, &c})
    inode_init_once(i);
  a.i_state = ISTATE_DIRTY_TIME;
  b.i_state = ISTATE_DIRTY_SYNC;
  list_add_tail(&a.i_io_list, &bdi->wb.b_dirty_time);
  list_add_tail(&b.i_io_list, &bdi->wb.b_dirty_time);
  list_add_tail(&c.i_io_list, &bdi->wb.b_io);
  static char text[2048];
  seq_file m{};
  m.buf = text;
  m.size = sizeof text;
  m.private_data = bdi;
  ASSERT_EQ(bdi_debug_stats_show(&m, nullptr), 0);
  ASSERT_LT(m.count, m.size);
  text[m.count] = '\0';
  EXPECT_NE(strstr(text, "b_io:                        1\n"), nullptr) << text;
  EXPECT_NE(strstr(text, "b_dirty_time:                1\n"), nullptr) << text;
  EXPECT_NE(strstr(text, "bdi_list:                    0\n"), nullptr) << text;
  for (inode *i : {&a, &b, &c})
    list_del_init(&i->i_io_list);
  bdi_put(bdi);
}

// A device registered for its owner is named by the owner's number and holds
// a reference on it until unregistration.
TEST(BackingDevice, RegisterOwner) {
  pagecache_env::boot_once();
  device owner{};
  owner.devt = MKDEV(31, 3);
  device_refs[&owner] = 1;
  backing_dev_info *bdi = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(bdi, nullptr);
  ASSERT_EQ(bdi_register_owner(bdi, &owner), 0);
  EXPECT_STREQ(dev_name(bdi->dev), "31:3");
  EXPECT_EQ(bdi->owner, &owner);
  EXPECT_EQ(device_refs[&owner], 2);
  bdi_unregister(bdi);
  EXPECT_EQ(bdi->owner, nullptr);
  EXPECT_EQ(device_refs[&owner], 1);
  bdi_put(bdi);
}

}  // namespace
