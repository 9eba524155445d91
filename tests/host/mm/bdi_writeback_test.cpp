// Dirty-page accounting and writeback of mappings on the host, over the real
// page allocator and page cache: the page states with their tags and
// counters, write functions that keep a page, the dirty limits and their
// settings, each device's share of them, the bandwidth estimate and the
// throttle that makes a dirtying task pause. Sleeps are recorded instead of
// taken, and time moves only when a test moves it.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/device.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/sysctl.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>
#include <host/kservices.h>
#include <host/services.h>

#include "internal.h"

namespace zavik {
// Throttle sleeps: recorded, and a test's hook may act on them (write pages
// back, send a kill). A run-away loop is stopped by a kill after 100 sleeps.
std::vector<long> sleeps;
void (*on_sleep)();
long io_schedule_timeout(long timeout) {
  sleeps.push_back(timeout);
  if (on_sleep)
    on_sleep();
  if (sleeps.size() >= 100) {
    sigaddset(&current->pending.signal, SIGKILL);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
  }
  __set_current_state(TASK_RUNNING);
  return 0;
}
}  // namespace zavik

using namespace zavik;
using pagecache_env::free_pages_now;

namespace {

// Pages handed to the write function, the one it keeps (returns with
// WRITEPAGE_ACTIVATE, redirtied and still locked), and those it fails with
// an error (unlocked, not written).
std::vector<pgoff_t> written;
pgoff_t kept = ~0ul;
std::map<pgoff_t, int> failing;

int test_writepage(page *p, writeback_control *wbc) {
  if (p->index == kept) {
    redirty_page_for_writepage(wbc, p);
    return WRITEPAGE_ACTIVATE;
  }
  if (auto f = failing.find(p->index); f != failing.end()) {
    unlock_page(p);
    return f->second;
  }
  set_page_writeback(p);
  unlock_page(p);
  written.push_back(p->index);
  end_page_writeback(p);
  return 0;
}

const address_space_operations test_aops = {
    .writepage = test_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};


// A counter set to a value for one test and put back after it.
void set_node_state(node_stat_item item, long value) {
  irq_save_guard guard;
  __mod_node_page_state(&contig_page_data, item, value - global_node_page_state(item));
}

class Dirty : public ::testing::Test, protected pagecache_env::test_file {
 protected:
  static void SetUpTestSuite() { pagecache_env::boot_once(); }

  void SetUp() override {
    free_before = free_pages_now();
    open_test_file(&test_aops);
    wb = &bdi->wb;
    written.clear();
    kept = ~0ul;
    sleeps.clear();
    on_sleep = nullptr;
    task_struct *t = current;
    t->nr_dirtied = 0;
    t->nr_dirtied_pause = 32;
    t->dirty_paused_when = 0;
    t->flags = 0;
    t->prio = 120;
  }

  void TearDown() override {
    truncate_inode_pages_final(mapping);
    lru_add_drain();
    for (s64 &s : wb->stat)
      s = 0;
    close_test_file();
    set_node_state(NR_FILE_DIRTY, 0);
    set_node_state(NR_WRITEBACK, 0);
    sigdelset(&current->pending.signal, SIGKILL);
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    vm_dirty_ratio = 20;
    vm_dirty_bytes = 0;
    dirty_background_ratio = 10;
    dirty_background_bytes = 0;
    exited_dirtied_pages = 0;
    writeback_set_ratelimit();
    EXPECT_EQ(free_pages_now(), free_before);
  }

  // A dirty page of the mapping at index, through the page's dirtying path.
  page *dirty_page(pgoff_t index) {
    page *p = alloc_page(GFP_KERNEL);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(add_to_page_cache_lru(p, mapping, index, GFP_KERNEL), 0);
    SetPageUptodate(p);
    EXPECT_EQ(set_page_dirty(p), 1);
    unlock_page(p);
    put_page(p);
    return p;
  }

  bool tagged(page *p, unsigned tag) {
    return radix_tree_tag_get(&mapping->page_tree, static_cast<u32>(p->index), tag);
  }

  unsigned long free_before = 0;
  bdi_writeback *wb = nullptr;
};

// The counters a page's state changes move, in one record.
struct counts {
  long nr_dirty, nr_writeback, nr_dirtied, nr_written, write_pending;
  s64 wb_reclaimable, wb_writeback, wb_dirtied, wb_written;
  int task_dirtied;
  bool operator==(const counts &) const = default;
};

counts counts_now(bdi_writeback *wb) {
  return {global_node_page_state(NR_FILE_DIRTY), global_node_page_state(NR_WRITEBACK),
          global_node_page_state(NR_DIRTIED),    global_node_page_state(NR_WRITTEN),
          global_zone_page_state(NR_ZONE_WRITE_PENDING),
          wb->stat[WB_RECLAIMABLE], wb->stat[WB_WRITEBACK], wb->stat[WB_DIRTIED], wb->stat[WB_WRITTEN],
          current->nr_dirtied};
}

counts operator-(const counts &a, const counts &b) {
  return {a.nr_dirty - b.nr_dirty, a.nr_writeback - b.nr_writeback, a.nr_dirtied - b.nr_dirtied,
          a.nr_written - b.nr_written, a.write_pending - b.write_pending,
          a.wb_reclaimable - b.wb_reclaimable, a.wb_writeback - b.wb_writeback, a.wb_dirtied - b.wb_dirtied,
          a.wb_written - b.wb_written, a.task_dirtied - b.task_dirtied};
}

void PrintTo(const counts &c, std::ostream *os) {
  *os << "{dirty " << c.nr_dirty << ", writeback " << c.nr_writeback << ", dirtied " << c.nr_dirtied
      << ", written " << c.nr_written << ", pending " << c.write_pending << ", wb reclaimable "
      << c.wb_reclaimable << ", wb writeback " << c.wb_writeback << ", wb dirtied " << c.wb_dirtied
      << ", wb written " << c.wb_written << ", task " << c.task_dirtied << "}";
}

// ---- Page states -----------------------------------------------------------------------

// dirty, cleaned for I/O, under writeback, written: each step moves the node,
// zone, device and task counters and the tags together.
TEST_F(Dirty, PageStatesMoveTagsAndCountersTogether) {
  counts c0 = counts_now(wb);
  page *p = dirty_page(3);
  EXPECT_EQ(counts_now(wb) - c0, (counts{1, 0, 1, 0, 1, 1, 0, 1, 0, 1}));
  EXPECT_TRUE(tagged(p, TAG_DIRTY));
  EXPECT_TRUE(ino.i_state & I_DIRTY_PAGES);
  EXPECT_EQ(set_page_dirty(p), 0);  // already dirty: counted once

  counts c1 = counts_now(wb);
  lock_page(p);
  EXPECT_EQ(clear_page_dirty_for_io(p), 1);
  EXPECT_EQ(counts_now(wb) - c1, (counts{-1, 0, 0, 0, -1, -1, 0, 0, 0, 0}));
  EXPECT_EQ(clear_page_dirty_for_io(p), 0);

  counts c2 = counts_now(wb);
  EXPECT_EQ(__test_set_page_writeback(p, false), 0);
  EXPECT_EQ(counts_now(wb) - c2, (counts{0, 1, 0, 0, 1, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(tagged(p, TAG_WRITEBACK));
  EXPECT_FALSE(tagged(p, TAG_DIRTY));
  unlock_page(p);

  counts c3 = counts_now(wb);
  end_page_writeback(p);
  EXPECT_EQ(counts_now(wb) - c3, (counts{0, -1, 0, 1, -1, 0, -1, 0, 1, 0}));
  EXPECT_FALSE(mapping_tagged(mapping, TAG_WRITEBACK));
  EXPECT_EQ(counts_now(wb) - c0, (counts{0, 0, 1, 1, 0, 0, 0, 1, 1, 1}));
}

// A page dirtied again before or during its writeback keeps its dirty tag
// for the next pass.
TEST_F(Dirty, PageRedirtiedAroundItsWritebackKeepsTheDirtyTag) {
  page *before = dirty_page(0);
  page *during = dirty_page(1);
  for (page *p : {before, during}) {
    lock_page(p);
    ASSERT_EQ(clear_page_dirty_for_io(p), 1);
  }
  EXPECT_EQ(set_page_dirty(before), 1);
  set_page_writeback(before);
  set_page_writeback(during);
  EXPECT_TRUE(tagged(before, TAG_DIRTY));
  EXPECT_FALSE(tagged(during, TAG_DIRTY));
  EXPECT_EQ(set_page_dirty(during), 1);
  for (page *p : {before, during}) {
    unlock_page(p);
    end_page_writeback(p);
    EXPECT_TRUE(PageDirty(p));
    EXPECT_TRUE(tagged(p, TAG_DIRTY));
  }
}

// Redirtying a page a write function did not write counts it dirty again but
// not as newly dirtied; cancelling a dirty page uncounts it.
TEST_F(Dirty, RedirtyAndCancelKeepTheCountsRight) {
  page *p = dirty_page(0);
  lock_page(p);
  ASSERT_EQ(clear_page_dirty_for_io(p), 1);
  counts c0 = counts_now(wb);
  writeback_control wbc = {};
  EXPECT_EQ(redirty_page_for_writepage(&wbc, p), 1);
  EXPECT_EQ(wbc.pages_skipped, 1);
  EXPECT_EQ(counts_now(wb) - c0, (counts{1, 0, 0, 0, 1, 1, 0, 0, 0, 0}));
  counts c1 = counts_now(wb);
  cancel_dirty_page(p);
  EXPECT_FALSE(PageDirty(p));
  EXPECT_EQ(counts_now(wb) - c1, (counts{-1, 0, 0, 0, -1, -1, 0, 0, 0, 0}));
  unlock_page(p);
}

// A device without dirty accounting: tags but no counters, and no throttle.
TEST_F(Dirty, DeviceWithoutDirtyAccountingIsNeitherCountedNorThrottled) {
  bdi->capabilities = BDI_NO_DIRTY_ACCT;
  counts c0 = counts_now(wb);
  page *p = dirty_page(0);
  EXPECT_TRUE(tagged(p, TAG_DIRTY));
  EXPECT_EQ(counts_now(wb) - c0, (counts{}));
  set_node_state(NR_FILE_DIRTY, 100000);  // far over every limit
  current->nr_dirtied = 1000;
  balance_dirty_pages_ratelimited(mapping);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(current->nr_dirtied, 1000);
}

// ---- Writing a mapping -------------------------------------------------------------------

// A page its write function keeps is unlocked by the pass, which goes on
// with the rest; keeping a page is no write error.
TEST_F(Dirty, PageKeptByTheWriteFunctionIsUnlockedAndIsNoError) {
  page *p[3];
  for (pgoff_t i = 0; i < 3; i++)
    p[i] = dirty_page(i);
  kept = 1;
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 100;
  wbc.range_end = LLONG_MAX_OFFSET;
  int warnings_before = host::warnings.count;
  EXPECT_EQ(do_writepages(mapping, &wbc), 0);
  EXPECT_EQ(written, (std::vector<pgoff_t>{0, 2}));
  EXPECT_FALSE(PageLocked(p[1]));
  EXPECT_TRUE(PageDirty(p[1]));
  EXPECT_TRUE(tagged(p[1], TAG_DIRTY));
  EXPECT_EQ(wbc.pages_skipped, 1);
  EXPECT_EQ(wbc.nr_to_write, 97);
  EXPECT_FALSE(test_bit(MAPPING_EIO, &mapping->flags));
  EXPECT_EQ(filemap_check_errors(mapping), 0);
  EXPECT_EQ(host::warnings.count, warnings_before);
}

// Several failing pages: an integrity pass writes all the others and returns
// the first error, each error also kept in the mapping's flags; a background
// pass over the whole file stops at the first and resumes after it.
TEST_F(Dirty, FirstOfSeveralWriteErrorsIsReturned) {
  struct {
    writeback_sync_modes mode;
    std::vector<pgoff_t> written;
    bool enospc_kept;
  } cases[] = {
      {WB_SYNC_ALL, {0, 2, 4}, true},
      {WB_SYNC_NONE, {0}, false},
  };
  failing = {{1, -EIO}, {3, -ENOSPC}};
  for (const auto &c : cases) {
    truncate_inode_pages(mapping, 0);
    for (pgoff_t i = 0; i < 5; i++)
      dirty_page(i);
    written.clear();
    writeback_control wbc = {};
    wbc.sync_mode = c.mode;
    wbc.nr_to_write = 100;
    wbc.range_end = LLONG_MAX_OFFSET;
    EXPECT_EQ(do_writepages(mapping, &wbc), -EIO) << c.mode;
    EXPECT_EQ(written, c.written) << c.mode;
    EXPECT_TRUE(test_bit(MAPPING_EIO, &mapping->flags)) << c.mode;
    EXPECT_EQ(test_bit(MAPPING_ENOSPC, &mapping->flags), c.enospc_kept) << c.mode;
    if (c.mode == WB_SYNC_NONE) {
      EXPECT_EQ(mapping->writeback_index, 2u);
    }
    EXPECT_EQ(filemap_check_errors(mapping), -EIO) << c.mode;
  }
  failing.clear();
}

// ---- Limits and settings ----------------------------------------------------------------

constexpr unsigned long pages_bytes(unsigned long n) { return n * PAGE_SIZE; }

// Byte settings give the thresholds in whole pages (rounded up); a
// background threshold at or over the hard one becomes half of it; tasks
// that write for others or run in real time get a quarter more plus a
// 32nd of the domain's limit.
TEST_F(Dirty, ThresholdsFromTheSettings) {
  struct {
    unsigned long bg_bytes, bytes;
    unsigned flags;
    int prio;
    unsigned long bg, hard;
  } cases[] = {
      {pages_bytes(40), pages_bytes(100), 0, 120, 40, 100},
      {pages_bytes(40) + 1, pages_bytes(100) - 1, 0, 120, 41, 100},
      {pages_bytes(100), pages_bytes(100), 0, 120, 50, 100},
      {pages_bytes(300), pages_bytes(100), 0, 120, 50, 100},
      {pages_bytes(40), pages_bytes(100), PF_LESS_THROTTLE, 120, 40 + 10 + 3, 100 + 25 + 3},
      {pages_bytes(40), pages_bytes(100), 0, 50, 40 + 10 + 3, 100 + 25 + 3},
  };
  for (const auto &c : cases) {
    dirty_background_bytes = c.bg_bytes;
    vm_dirty_bytes = c.bytes;
    current->flags = 0;
    current->prio = 120;
    writeback_set_ratelimit();  // the domain's limit follows the hard threshold: 100
    current->flags = c.flags;
    current->prio = c.prio;
    unsigned long bg = 0, hard = 0;
    global_dirty_limits(&bg, &hard);
    EXPECT_EQ(bg, c.bg) << c.bg_bytes << " " << c.bytes << " " << c.flags << " " << c.prio;
    EXPECT_EQ(hard, c.hard) << c.bg_bytes << " " << c.bytes << " " << c.flags << " " << c.prio;
  }
  // The ratios: a background ratio at or over the hard one gives half.
  current->flags = 0;
  current->prio = 120;
  vm_dirty_bytes = 0;
  dirty_background_bytes = 0;
  vm_dirty_ratio = 20;
  dirty_background_ratio = 30;
  unsigned long bg = 0, hard = 0;
  global_dirty_limits(&bg, &hard);
  EXPECT_GT(hard, 0u);
  EXPECT_EQ(bg, hard / 2);
  // /proc/vmstat shows the same two thresholds.
  long v[NR_VMSTAT_ITEMS];
  vmstat_snapshot(v);
  EXPECT_EQ(v[NR_VMSTAT_ITEMS - 2], static_cast<long>(hard));
  EXPECT_EQ(v[NR_VMSTAT_ITEMS - 1], static_cast<long>(bg));
}

int setting(sysctl_table *t, const char *text) {
  size_t len = strlen(text);
  loff_t pos = 0;
  return t->proc_handler(t, 1, const_cast<char *>(text), &len, &pos);
}

// Switching from a byte limit back to a ratio recomputes the rate limit from
// the ratio, not from the byte limit it replaces.
TEST_F(Dirty, RatioReplacingByteLimitRecomputesTheRateLimitFromTheRatio) {
  static int zero = 0, hundred = 100;
  static unsigned long two_pages = 2 * PAGE_SIZE;
  sysctl_table ratio = {.procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = 4, .mode = 0644,
                        .child = nullptr, .proc_handler = dirty_ratio_handler, .poll = nullptr,
                        .extra1 = &zero, .extra2 = &hundred};
  sysctl_table bytes = {.procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
                        .mode = 0644, .child = nullptr, .proc_handler = dirty_bytes_handler, .poll = nullptr,
                        .extra1 = &two_pages, .extra2 = nullptr};
  ASSERT_EQ(setting(&bytes, "8192"), 0);
  EXPECT_EQ(dirty_ratelimit_pages, 16);  // 2 pages: the floor
  ASSERT_EQ(setting(&ratio, "20"), 0);
  EXPECT_EQ(vm_dirty_bytes, 0u);
  unsigned long bg, hard;
  global_dirty_limits(&bg, &hard);
  ASSERT_GT(hard / 32, 16u);  // the test memory is large enough to tell
  EXPECT_EQ(dirty_ratelimit_pages, static_cast<int>(hard / 32));
  ASSERT_EQ(setting(&bytes, "13107200"), 0);  // 3200 pages
  EXPECT_EQ(vm_dirty_ratio, 0);
  EXPECT_EQ(dirty_ratelimit_pages, 100);
}

// A node is fit for pages about to be dirtied while its dirty, unstable and
// writeback pages stay within its share of the hard limit; the allocator's
// zone walk skips it otherwise, and the allocation still succeeds.
TEST_F(Dirty, NodeOverItsDirtyShareIsSkippedForPagesAboutToBeDirtied) {
  vm_dirty_bytes = pages_bytes(100);
  // One node holds all dirtyable memory but the global count's extra page.
  set_node_state(NR_FILE_DIRTY, 60);
  set_node_state(NR_WRITEBACK, 39);
  EXPECT_TRUE(node_dirty_ok(&contig_page_data));
  alloc_context ac = {
      .zonelist = &contig_page_data.node_zonelists[0],
      .nodemask = nullptr,
      .preferred_zoneref = nullptr,
      .migratetype = gfpflags_to_migratetype(GFP_KERNEL),
      .high_zoneidx = gfp_zone(GFP_KERNEL),
      .spread_dirty_pages = true,
  };
  ac.preferred_zoneref = __next_zones_zonelist(ac.zonelist->_zonerefs, ac.high_zoneidx, ac.nodemask);
  page *p = get_page_from_freelist(GFP_KERNEL | __GFP_WRITE, 0, ALLOC_WMARK_LOW, &ac);
  ASSERT_NE(p, nullptr);
  __free_pages(p, 0);
  set_node_state(NR_WRITEBACK, 40);
  EXPECT_FALSE(node_dirty_ok(&contig_page_data));
  p = get_page_from_freelist(GFP_KERNEL | __GFP_WRITE, 0, ALLOC_WMARK_LOW, &ac);
  EXPECT_EQ(p, nullptr);
  if (p)
    __free_pages(p, 0);
  p = alloc_page(GFP_KERNEL | __GFP_WRITE);
  ASSERT_NE(p, nullptr);
  __free_pages(p, 0);
}

// ---- Device shares ---------------------------------------------------------------------

// Each device's share of a threshold follows its recent writeouts; a
// minimum share is added on top of the proportional part, which shrinks by
// the sum of all minimums; a maximum caps the share.
TEST_F(Dirty, DeviceSharesFollowWriteoutsWithinTheirBounds) {
  backing_dev_info *other = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(other, nullptr);
  constexpr unsigned long T = 1000000;
  EXPECT_EQ(wb_calc_thresh(&other->wb, T), 0u);  // no writeouts yet
  for (int i = 0; i < 300; i++)
    wb_writeout_inc(wb);
  for (int i = 0; i < 100; i++)
    wb_writeout_inc(&other->wb);
  EXPECT_EQ(wb->stat[WB_WRITTEN], 300);
  unsigned long mine = wb_calc_thresh(wb, T), theirs = wb_calc_thresh(&other->wb, T);
  EXPECT_GT(theirs, T / 10);
  EXPECT_NEAR(static_cast<double>(mine), 3.0 * static_cast<double>(theirs), 3.0);
  ASSERT_EQ(bdi_set_min_ratio(other, 10), 0);
  EXPECT_NEAR(static_cast<double>(wb_calc_thresh(&other->wb, T)), theirs * 0.9 + T / 10, 2.0);
  EXPECT_NEAR(static_cast<double>(wb_calc_thresh(wb, T)), mine * 0.9, 2.0);
  ASSERT_EQ(bdi_set_max_ratio(bdi, 1), 0);
  EXPECT_EQ(bdi->max_prop_frac, 1024u / 100);
  EXPECT_EQ(wb_calc_thresh(wb, T), T / 100);
  ASSERT_EQ(bdi_set_max_ratio(bdi, 100), 0);
  EXPECT_EQ(bdi_set_min_ratio(other, 0), 0);
  bdi_put(other);
}

// The minimums of all devices stay below 100 together; a minimum above the
// maximum, or a maximum below the minimum or above 100, is refused and
// changes nothing.
TEST_F(Dirty, ShareBoundsAreRefusedWhenTheyCannotHold) {
  backing_dev_info *other = bdi_alloc(GFP_KERNEL);
  ASSERT_NE(other, nullptr);
  struct {
    backing_dev_info *dev;
    bool min;
    unsigned ratio;
    int result;
  } steps[] = {
      {bdi, true, 50, 0},
      {other, true, 50, -EINVAL},  // 100 in all
      {other, true, 49, 0},        // 99
      {other, true, 20, 0},        // lowered: 70
      {bdi, true, 80, -EINVAL},    // 80 + 20
      {bdi, false, 101, -EINVAL},
      {bdi, false, 10, -EINVAL},   // below its minimum
      {other, false, 30, 0},
      {other, true, 31, -EINVAL},  // above its maximum
  };
  for (const auto &s : steps) {
    unsigned before_min = s.dev->min_ratio, before_max = s.dev->max_ratio;
    int r = s.min ? bdi_set_min_ratio(s.dev, s.ratio) : bdi_set_max_ratio(s.dev, s.ratio);
    EXPECT_EQ(r, s.result) << (s.min ? "min " : "max ") << s.ratio;
    if (r) {
      EXPECT_EQ(s.dev->min_ratio, before_min);
      EXPECT_EQ(s.dev->max_ratio, before_max);
    } else {
      EXPECT_EQ(s.min ? s.dev->min_ratio : s.dev->max_ratio, s.ratio);
    }
  }
  EXPECT_EQ(bdi->min_ratio, 50u);
  EXPECT_EQ(other->min_ratio, 20u);
  EXPECT_EQ(other->max_ratio, 30u);
  EXPECT_EQ(bdi_set_min_ratio(bdi, 0), 0);
  EXPECT_EQ(bdi_set_min_ratio(other, 0), 0);
  bdi_put(other);
}

// ---- Bandwidth estimate ------------------------------------------------------------------

// Pages written over time: nothing happens within 200 ms, a long interval is
// measured on its own, a short one blends into the old estimate and moves
// the smoothed one an eighth of the way, and an idle device only restarts
// its stamps.
TEST_F(Dirty, WriteBandwidthEstimate) {
  struct {
    unsigned long elapsed;
    s64 pages;
    bool idle;  // the device's stamp is older than the writer's start
    unsigned long old_bw, old_avg;
    unsigned long bw, avg;
  } cases[] = {
      {19, 500, false, 200, 300, 200, 300},
      {600, 1200, false, 200, 300, 200, 200},
      {256, 0, false, 200, 300, 100, 288},
      {256, 1024, false, 200, 100, 300, 112},
      {256, 256, false, 200, 200, 150, 200},
      {200, 1200, true, 200, 300, 200, 300},
  };
  for (const auto &c : cases) {
    jiffies = 100000;
    wb->bandwidth_stamp = jiffies;
    wb->written_stamp = static_cast<unsigned long>(wb->stat[WB_WRITTEN]);
    wb->write_bandwidth = c.old_bw;
    wb->avg_write_bandwidth = c.old_avg;
    wb->stat[WB_WRITTEN] += c.pages;
    unsigned long start = c.idle ? jiffies + 1 : jiffies;
    jiffies = jiffies + c.elapsed;
    wb_update_bandwidth(wb, start);
    EXPECT_EQ(wb->write_bandwidth, c.bw) << c.elapsed << " " << c.pages;
    EXPECT_EQ(wb->avg_write_bandwidth, c.avg) << c.elapsed << " " << c.pages;
    bool stamped = c.elapsed >= 20;
    EXPECT_EQ(wb->bandwidth_stamp, stamped ? jiffies : jiffies - c.elapsed) << c.elapsed;
    EXPECT_EQ(wb->written_stamp == static_cast<unsigned long>(wb->stat[WB_WRITTEN]), stamped) << c.elapsed;
  }
  // A device with dirty inodes carries its smoothed figure in the device
  // total.
  set_bit(WB_has_dirty_io, &wb->state);
  bdi->tot_write_bandwidth = 300;
  jiffies = 100000;
  wb->bandwidth_stamp = jiffies;
  wb->written_stamp = static_cast<unsigned long>(wb->stat[WB_WRITTEN]);
  wb->write_bandwidth = 200;
  wb->avg_write_bandwidth = 300;
  jiffies = jiffies + 256;
  wb_update_bandwidth(wb, jiffies - 256);
  EXPECT_EQ(wb->avg_write_bandwidth, 288u);
  EXPECT_EQ(bdi->tot_write_bandwidth, 288);
  clear_bit(WB_has_dirty_io, &wb->state);
  jiffies = 0;
}

// ---- Throttling ------------------------------------------------------------------------

bdi_writeback *throttled_wb;

// Limits of 1000 (hard) and 500 (background) pages, so the free-run line is
// at 750 dirty pages.
class Throttle : public Dirty {
 protected:
  void SetUp() override {
    Dirty::SetUp();
    jiffies = 50000;
    vm_dirty_bytes = pages_bytes(1000);
    dirty_background_bytes = pages_bytes(500);
    writeback_set_ratelimit();
    wb->bandwidth_stamp = jiffies;
    // A task's own check resets the processor's count of dirtied pages,
    // which earlier tests left behind.
    current->nr_dirtied = 32;
    balance_dirty_pages_ratelimited(mapping);
    current->nr_dirtied = 0;
    current->nr_dirtied_pause = 32;
    current->dirty_paused_when = 0;
  }
  void TearDown() override {
    Dirty::TearDown();
    jiffies = 0;
  }
};

// Below the free-run line nobody sleeps; the next check comes after
// 2^(floor(log2(thresh - dirty)) / 2) pages.
TEST_F(Throttle, BelowTheFreeRunLineNoPauseAndTheNextCheckFollowsTheHeadroom) {
  struct {
    long dirty;
    int next_check;
  } cases[] = {{0, 16}, {700, 16}, {745, 8}, {750, 8}};
  for (const auto &c : cases) {
    set_node_state(NR_FILE_DIRTY, c.dirty);
    current->nr_dirtied = 32;
    current->nr_dirtied_pause = 32;
    current->dirty_paused_when = 1;
    balance_dirty_pages_ratelimited(mapping);
    EXPECT_TRUE(sleeps.empty()) << c.dirty;
    EXPECT_EQ(current->nr_dirtied, 0) << c.dirty;
    EXPECT_EQ(current->nr_dirtied_pause, c.next_check) << c.dirty;
    EXPECT_EQ(current->dirty_paused_when, jiffies) << c.dirty;
  }
  // Below its allowance a task is not checked at all.
  set_node_state(NR_FILE_DIRTY, 100000);
  current->nr_dirtied = 7;
  current->nr_dirtied_pause = 8;
  balance_dirty_pages_ratelimited(mapping);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(current->nr_dirtied, 7);
}

// A strict-limit device is measured against its own share: with the domain
// over its free-run line, its writers still run free while the device's
// dirty pages stay below the middle of its own two thresholds.
TEST_F(Throttle, StrictLimitDeviceRunsFreeBelowItsOwnLine) {
  bdi->capabilities = BDI_STRICT_LIMIT;
  ASSERT_EQ(bdi_set_min_ratio(bdi, 10), 0);  // share 100 of 1000, background 50: line at 75
  set_node_state(NR_FILE_DIRTY, 900);
  struct {
    s64 wb_dirty;
    int next_check;
  } cases[] = {{70, 4}, {75, 4}, {10, 8}};
  for (const auto &c : cases) {
    wb->stat[WB_RECLAIMABLE] = c.wb_dirty;
    current->nr_dirtied = 32;
    current->nr_dirtied_pause = 32;
    balance_dirty_pages_ratelimited(mapping);
    EXPECT_TRUE(sleeps.empty()) << c.wb_dirty;
    EXPECT_EQ(current->nr_dirtied, 0) << c.wb_dirty;
    EXPECT_EQ(current->nr_dirtied_pause, c.next_check) << c.wb_dirty;
  }
  EXPECT_EQ(bdi_set_min_ratio(bdi, 0), 0);
}

// Pages left by exited tasks are charged to the next task that dirties
// pages, up to its allowance, and can bring on its check.
TEST_F(Throttle, PagesOfExitedTasksAreChargedToTheNextWriter) {
  set_node_state(NR_FILE_DIRTY, 100);
  exited_dirtied_pages = 20;
  current->nr_dirtied = 20;
  balance_dirty_pages_ratelimited(mapping);
  EXPECT_EQ(exited_dirtied_pages, 8);
  EXPECT_EQ(current->nr_dirtied, 0);  // checked: 32 pages reached
  EXPECT_EQ(current->nr_dirtied_pause, 16);
}

// With the device's task rate at 0 (dirty pages at the hard limit) the task
// sleeps the longest pause again and again until its device has at most one
// dirty page left, or it is killed.
TEST_F(Throttle, ZeroRateSleepsTheLongestPauseUntilDrainedOrKilled) {
  wb->avg_write_bandwidth = 16;  // longest pause: min(20, dirty / 2 + 1)
  for (bool kill : {false, true}) {
    sleeps.clear();
    set_node_state(NR_FILE_DIRTY, 1100);
    wb->stat[WB_RECLAIMABLE] = 100;
    current->nr_dirtied = 32;
    if (kill) {
      on_sleep = [] {
        if (sleeps.size() == 3) {
          sigaddset(&current->pending.signal, SIGKILL);
          set_tsk_thread_flag(current, TIF_SIGPENDING);
        }
      };
      balance_dirty_pages_ratelimited(mapping);
      EXPECT_EQ(sleeps, (std::vector<long>{20, 20, 20}));
      EXPECT_EQ(wb->stat[WB_RECLAIMABLE], 100);
    } else {
      // Each sleep the device writes some pages back: 60 left, then 1.
      throttled_wb = wb;
      on_sleep = [] { throttled_wb->stat[WB_RECLAIMABLE] = sleeps.size() == 1 ? 60 : 1; };
      balance_dirty_pages_ratelimited(mapping);
      EXPECT_EQ(sleeps, (std::vector<long>{20, 20, 1}));
    }
    EXPECT_EQ(current->nr_dirtied, 0);
    // Over its share with the domain over its limit: the device is marked,
    // and its writers are checked every 8 pages from now on.
    EXPECT_EQ(wb->dirty_exceeded, 1);
    on_sleep = nullptr;
  }
  set_node_state(NR_FILE_DIRTY, 0);
  wb->stat[WB_RECLAIMABLE] = 0;
  current->nr_dirtied = 8;
  current->nr_dirtied_pause = 32;
  sigdelset(&current->pending.signal, SIGKILL);
  clear_tsk_thread_flag(current, TIF_SIGPENDING);
  balance_dirty_pages_ratelimited(mapping);
  EXPECT_EQ(current->nr_dirtied, 0);  // checked at 8, not 32
  EXPECT_EQ(wb->dirty_exceeded, 0);   // and the mark is gone once below
}

// Between the free-run line and the limit with a fast device, the pause
// owed for 32 pages rounds to nothing. A task whose last pause ended more
// than a second ago starts afresh instead of saving up a burst; one that
// paused recently gets a larger allowance instead.
TEST_F(Throttle, LongIdleTaskHasItsPauseBookkeepingReset) {
  struct {
    unsigned long idle;
    unsigned long paused_when;
    int nr_dirtied, nr_dirtied_pause;
  } cases[] = {
      {500, 50000, 0, 32},
      {50, 50000 - 50, 32, 64},
  };
  for (const auto &c : cases) {
    set_node_state(NR_FILE_DIRTY, 800);
    wb->stat[WB_RECLAIMABLE] = 10;
    current->nr_dirtied = 32;
    current->nr_dirtied_pause = 32;
    current->dirty_paused_when = jiffies - c.idle;
    balance_dirty_pages_ratelimited(mapping);
    EXPECT_TRUE(sleeps.empty()) << c.idle;
    EXPECT_EQ(current->dirty_paused_when, c.paused_when) << c.idle;
    EXPECT_EQ(current->nr_dirtied, c.nr_dirtied) << c.idle;
    EXPECT_EQ(current->nr_dirtied_pause, c.nr_dirtied_pause) << c.idle;
  }
}

}  // namespace
