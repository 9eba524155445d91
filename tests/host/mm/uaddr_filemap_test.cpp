// The generic file read, write and fault paths on the host over the real
// page allocator and page cache: a test inode whose data lives in a byte
// array ("the disk") with a direct-I/O operation on the same bytes. The
// write checks, direct reads and writes that keep the cache coherent,
// faulting user buffers, fatal signals, read errors in reads and faults, a
// fault on a page truncated while it waited, and the kernel page reads.
#include <gtest/gtest.h>

#include "pagecache_env.h"

#include <string.h>

#include <vector>

#include <host/kservices.h>
#include <host/services.h>
#include <host/uaccess.h>
#include <zavik/backing-dev.h>
#include <zavik/bootmem.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mmzone.h>
#include <zavik/pagemap.h>
#include <zavik/radix-tree.h>
#include <zavik/sched/signal.h>
#include <zavik/seq_file.h>
#include <zavik/swap.h>
#include <zavik/uio.h>
#include <zavik/workingset.h>
#include <zavik/writeback.h>

namespace zavik {
signal_struct test_signal;
// The one task, with a signal record whose file-size limit the write checks read.
task_struct *get_current() {
  alignas(8) static unsigned char stack[THREAD_SIZE];
  static task_struct task;
  if (!task.stack) {
    task.stack = stack;
    task.nr_dirtied_pause = 32;
    task.prio = 120;
    task.signal = &test_signal;
    for (auto &r : test_signal.rlim)
      r.rlim_cur = r.rlim_max = RLIM_INFINITY;
  }
  return &task;
}
// Signals sent, and the error the modification-time update returns.
std::vector<int> signals_sent;
int send_sig(int sig, task_struct *, int) {
  signals_sent.push_back(sig);
  return 0;
}
int update_time_error;
int file_update_time(file *) { return update_time_error; }
// The file syncs asked for, and the error they return.
struct fsync_call {
  loff_t start, end;
  int datasync;
  bool operator==(const fsync_call &) const = default;
};
std::vector<fsync_call> fsyncs;
int fsync_error;
int vfs_fsync_range(file *, loff_t start, loff_t end, int datasync) {
  fsyncs.push_back({start, end, datasync});
  return fsync_error;
}
}  // namespace zavik

using namespace zavik;
using pagecache_env::free_pages_now;

namespace {

// How the disk's readpage ends for one page index.
enum class read_mode { ok, fails_unlocked, returns_error, truncated_once };

// The file's bytes and what the paths asked of them.
struct ram_disk {
  std::vector<unsigned char> bytes;
  std::vector<pgoff_t> reads;
  pgoff_t bad_index = ~0ul;
  read_mode bad_mode = read_mode::ok;
  long direct_limit = -1;  // bytes a direct transfer moves at most; -1: all
  int direct_error = 0;
  int direct_calls = 0;
  int write_begins = 0;
  const void *fault_at_begin = nullptr;  // faults from the first write_begin to its write_end
};
ram_disk *disk;

void fill_page(page *p) {
  auto *dst = static_cast<unsigned char *>(page_address(p));
  size_t off = p->index * PAGE_SIZE;
  for (size_t i = 0; i < PAGE_SIZE; i++)
    dst[i] = off + i < disk->bytes.size() ? disk->bytes[off + i] : 0;
}

int ram_readpage(file *, page *p) {
  disk->reads.push_back(p->index);
  if (p->index == disk->bad_index) {
    switch (disk->bad_mode) {
      case read_mode::ok:
        break;
      case read_mode::fails_unlocked:
        SetPageError(p);
        unlock_page(p);
        return 0;
      case read_mode::returns_error:
        unlock_page(p);
        return -ENOSPC;
      case read_mode::truncated_once:
        disk->bad_mode = read_mode::ok;
        delete_from_page_cache(p);
        unlock_page(p);
        return READPAGE_TRUNCATED;
    }
  }
  fill_page(p);
  SetPageUptodate(p);
  unlock_page(p);
  return 0;
}

int ram_writepage(page *p, writeback_control *) {
  set_page_writeback(p);
  unlock_page(p);
  size_t off = p->index * PAGE_SIZE;
  if (disk->bytes.size() < off + PAGE_SIZE)
    disk->bytes.resize(off + PAGE_SIZE);
  memcpy(&disk->bytes[off], page_address(p), PAGE_SIZE);
  end_page_writeback(p);
  return 0;
}

int ram_write_begin(file *, address_space *mapping, loff_t pos, unsigned, unsigned flags, page **pagep, void **) {
  if (disk->fault_at_begin && disk->write_begins == 0)
    host::user_fault_from(disk->fault_at_begin);
  disk->write_begins++;
  page *p = grab_cache_page_write_begin(mapping, static_cast<pgoff_t>(pos >> PAGE_SHIFT), flags);
  if (!p)
    return -ENOMEM;
  if (!PageUptodate(p)) {
    fill_page(p);
    SetPageUptodate(p);
  }
  *pagep = p;
  return 0;
}

int ram_write_end(file *, address_space *mapping, loff_t pos, unsigned, unsigned copied, page *p, void *) {
  if (disk->fault_at_begin)
    host::user_fault_from(nullptr);
  inode *ino = mapping->host;
  if (pos + copied > ino->i_size)
    i_size_write(ino, pos + copied);
  set_page_dirty(p);
  unlock_page(p);
  put_page(p);
  return static_cast<int>(copied);
}

// Moves bytes between the iterator and the disk at the request's position,
// up to the size for reads.
ssize_t ram_direct_IO(file_io_control *iocb, iov_iter *iter) {
  disk->direct_calls++;
  size_t n = iov_iter_count(iter);
  if (disk->direct_error) {
    iov_iter_advance(iter, std::min<size_t>(n, 10));  // some bytes went before the error
    return disk->direct_error;
  }
  if (disk->direct_limit >= 0 && n > static_cast<size_t>(disk->direct_limit))
    n = static_cast<size_t>(disk->direct_limit);
  size_t pos = static_cast<size_t>(iocb->ki_pos);
  if (iov_iter_rw(iter) == READ) {
    size_t size = static_cast<size_t>(i_size_read(iocb->ki_filp->f_mapping->host));
    n = pos >= size ? 0 : std::min(n, size - pos);
    return static_cast<ssize_t>(copy_to_iter(&disk->bytes[pos], n, iter));
  }
  if (disk->bytes.size() < pos + n)
    disk->bytes.resize(pos + n);
  return static_cast<ssize_t>(copy_from_iter(&disk->bytes[pos], n, iter));
}

int refuse_release(page *, gfp_t) { return 0; }

const address_space_operations ram_aops = {
    .writepage = ram_writepage,
    .readpage = ram_readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .write_begin = ram_write_begin,
    .write_end = ram_write_end,
    .releasepage = refuse_release,
    .direct_IO = ram_direct_IO,
};


task_struct *me() { return get_current(); }

void kill_me() {
  sigaddset(&me()->pending.signal, SIGKILL);
  set_tsk_thread_flag(me(), TIF_SIGPENDING);
}

void unkill_me() {
  sigdelset(&me()->pending.signal, SIGKILL);
  clear_tsk_thread_flag(me(), TIF_SIGPENDING);
}

class FileIO : public ::testing::Test, protected pagecache_env::test_file {
 protected:
  static void SetUpTestSuite() { pagecache_env::boot_once(); }

  void SetUp() override {
    free_before = free_pages_now();
    disk = &backing;
    signals_sent.clear();
    update_time_error = 0;
    fsyncs.clear();
    fsync_error = 0;
    open_test_file(&ram_aops);
  }

  void TearDown() override {
    host::user_fault_from(nullptr);
    host::schedule_hook = nullptr;
    host::cond_resched_hook = nullptr;
    unkill_me();
    for (auto &r : test_signal.rlim)
      r.rlim_cur = RLIM_INFINITY;
    EXPECT_EQ(filemap_write_and_wait(mapping), 0);
    close_test_file();
    EXPECT_EQ(mapping->nrpages, 0u);
    EXPECT_EQ(free_pages_now(), free_before);
  }

  // A file of n bytes whose byte i is (i * 7 + i / 4096) & 0xff.
  void fill_disk(size_t n) {
    backing.bytes.resize(n);
    for (size_t i = 0; i < n; i++)
      backing.bytes[i] = static_cast<unsigned char>(i * 7 + i / PAGE_SIZE);
    ino.i_size = static_cast<loff_t>(n);
  }

  // One transfer through a kernel buffer; pos is updated.
  ssize_t io(int dir, loff_t *pos, void *buf, size_t n, int flags = 0) {
    kvec v = {buf, n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | dir, &v, 1, n);
    return io_iter(dir, pos, &it, flags);
  }

  ssize_t io_iter(int dir, loff_t *pos, iov_iter *it, int flags = 0) {
    file_io_control kio = {};
    kio.ki_filp = &filp;
    kio.ki_pos = *pos;
    kio.ki_flags = flags;
    ssize_t r = dir == READ ? generic_file_read_iter(&kio, it) : generic_file_write_iter(&kio, it);
    *pos = kio.ki_pos;
    return r;
  }

  ssize_t read_at(loff_t pos, void *buf, size_t n) { return io(READ, &pos, buf, n); }

  bool cached(pgoff_t index) {
    page *p = find_get_page(mapping, index);
    if (p)
      put_page(p);
    return p;
  }

  unsigned long free_before = 0;
  ram_disk backing;
};

// ---- Write checks ---------------------------------------------------------------------

TEST_F(FileIO, WriteChecksBoundThePositionAndLength) {
  constexpr loff_t NON_LFS = 0x7fffffff;
  struct check {
    const char *what;
    int flags;
    loff_t pos;
    size_t count;
    u32 fsize_limit;
    bool largefile;
    loff_t maxbytes;
    ssize_t result;
    loff_t pos_after;
    bool sigxfsz;
  } cases[] = {
      {"empty request", IOCB_APPEND, 5, 0, RLIM_INFINITY, true, 1ll << 40, 0, 5, false},
      {"append moves to the size", IOCB_APPEND, 5, 10, RLIM_INFINITY, true, 1ll << 40, 10, 3000, false},
      {"no-wait buffered", IOCB_NOWAIT, 0, 10, RLIM_INFINITY, true, 1ll << 40, -EINVAL, 0, false},
      {"no-wait direct", IOCB_NOWAIT | IOCB_DIRECT, 0, 10, RLIM_INFINITY, true, 1ll << 40, 10, 0, false},
      {"at the resource limit", 0, 1000, 10, 1000, true, 1ll << 40, -EFBIG, 1000, true},
      {"across the resource limit", 0, 900, 500, 1000, true, 1ll << 40, 100, 900, false},
      {"appending at the limit", IOCB_APPEND, 0, 1, 3000, true, 1ll << 40, -EFBIG, 3000, true},
      {"at 2 GiB without large files", 0, NON_LFS, 10, RLIM_INFINITY, false, 1ll << 40, -EFBIG, NON_LFS, false},
      {"across 2 GiB without large files", 0, NON_LFS - 15, 100, RLIM_INFINITY, false, 1ll << 40, 15,
       NON_LFS - 15, false},
      {"across 2 GiB with large files", 0, NON_LFS - 15, 100, RLIM_INFINITY, true, 1ll << 40, 100, NON_LFS - 15,
       false},
      {"at the file system's maximum", 0, 8192, 10, RLIM_INFINITY, true, 8192, -EFBIG, 8192, false},
      {"across the file system's maximum", 0, 8000, 500, RLIM_INFINITY, true, 8192, 192, 8000, false},
  };
  ino.i_size = 3000;
  static char buf[512];
  for (const check &c : cases) {
    SCOPED_TRACE(c.what);
    signals_sent.clear();
    test_signal.rlim[RLIMIT_FSIZE].rlim_cur = c.fsize_limit;
    filp.f_flags = c.largefile ? O_LARGEFILE : 0;
    sb.s_maxbytes = c.maxbytes;
    kvec v = {buf, c.count};
    iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &v, 1, c.count);
    file_io_control kio = {};
    kio.ki_filp = &filp;
    kio.ki_pos = c.pos;
    kio.ki_flags = c.flags;
    EXPECT_EQ(generic_write_checks(&kio, &it), c.result);
    EXPECT_EQ(kio.ki_pos, c.pos_after);
    if (c.result >= 0) {
      EXPECT_EQ(iov_iter_count(&it), static_cast<size_t>(c.result));
    }
    EXPECT_EQ(signals_sent, c.sigxfsz ? std::vector<int>{SIGXFSZ} : std::vector<int>{});
  }
}

// A failed modification-time update ends the write before any byte moves.
TEST_F(FileIO, TimeUpdateErrorEndsTheWrite) {
  update_time_error = -EROFS;
  char data[100] = {1};
  loff_t pos = 0;
  EXPECT_EQ(io(WRITE, &pos, data, sizeof data), -EROFS);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(ino.i_size, 0);
  EXPECT_EQ(mapping->nrpages, 0u);
  EXPECT_EQ(me()->backing_dev_info, nullptr);
}

// A write with the data-sync flag syncs exactly its bytes, data only
// unless the sync flag is set too; a sync error replaces the count.
TEST_F(FileIO, SyncedWritesSyncTheirBytes) {
  char data[300] = {};
  struct synced {
    int flags;
    int error;
    ssize_t result;
    std::vector<fsync_call> calls;
  } cases[] = {
      {0, 0, 300, {}},
      {IOCB_DSYNC, 0, 300, {{1000, 1299, 1}}},
      {IOCB_DSYNC | IOCB_SYNC, 0, 300, {{1000, 1299, 0}}},
      {IOCB_DSYNC, -EIO, -EIO, {{1000, 1299, 1}}},
  };
  for (const synced &c : cases) {
    SCOPED_TRACE(c.flags);
    fsyncs.clear();
    fsync_error = c.error;
    loff_t pos = 1000;
    EXPECT_EQ(io(WRITE, &pos, data, sizeof data, c.flags), c.result);
    EXPECT_EQ(pos, 1300);
    EXPECT_EQ(fsyncs, c.calls);
  }
}

// ---- Reads --------------------------------------------------------------------------------

TEST_F(FileIO, ReadsStopAtTheSize) {
  fill_disk(2 * PAGE_SIZE + 100);
  struct edge {
    loff_t pos;
    size_t asked;
    ssize_t result;
  } cases[] = {
      {2 * PAGE_SIZE + 100, 50, 0},    // exactly at the end, inside a page
      {2 * PAGE_SIZE + 500, 50, 0},    // past the end
      {2 * PAGE_SIZE, 300, 100},       // the last page is partly beyond the size
      {PAGE_SIZE + 10, 2 * PAGE_SIZE, PAGE_SIZE + 90},
  };
  std::vector<unsigned char> buf(2 * PAGE_SIZE, 0xee);
  for (const edge &c : cases) {
    SCOPED_TRACE(c.pos);
    loff_t pos = c.pos;
    EXPECT_EQ(io(READ, &pos, buf.data(), c.asked), c.result);
    EXPECT_EQ(pos, c.pos + c.result);
    if (c.result > 0) {
      EXPECT_EQ(memcmp(buf.data(), &backing.bytes[static_cast<size_t>(c.pos)], static_cast<size_t>(c.result)), 0);
    }
  }
  // At a page-aligned end as well.
  ino.i_size = 2 * PAGE_SIZE;
  loff_t pos = 2 * PAGE_SIZE;
  EXPECT_EQ(io(READ, &pos, buf.data(), 10), 0);
  EXPECT_EQ(pos, 2 * PAGE_SIZE);
}

// A read continuing exactly where the last one ended does not count as a
// new access of its page; any other read does.
TEST_F(FileIO, OnlyANewReadPositionMarksThePageAccessed) {
  fill_disk(2 * PAGE_SIZE);
  char buf[100];
  ASSERT_EQ(read_at(0, buf, 100), 100);
  page *p = find_get_page(mapping, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(PageReferenced(p));
  ClearPageReferenced(p);
  ASSERT_EQ(read_at(100, buf, 100), 100);
  EXPECT_FALSE(PageReferenced(p));
  ASSERT_EQ(read_at(1000, buf, 100), 100);
  EXPECT_TRUE(PageReferenced(p));
  put_page(p);
}

// A no-wait read copies what is cached and up to date, and stops with
// EAGAIN where it would have to read or wait.
TEST_F(FileIO, NoWaitReadsStopWhereTheyWouldBlock) {
  fill_disk(3 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  std::vector<unsigned char> buf(3 * PAGE_SIZE);
  ASSERT_EQ(read_at(0, buf.data(), PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  size_t reads = backing.reads.size();
  loff_t pos = 0;
  EXPECT_EQ(io(READ, &pos, buf.data(), buf.size(), IOCB_NOWAIT), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(pos, static_cast<loff_t>(PAGE_SIZE));
  EXPECT_EQ(io(READ, &pos, buf.data(), 10, IOCB_NOWAIT), -EAGAIN);
  EXPECT_EQ(backing.reads.size(), reads);
  EXPECT_FALSE(cached(1));
  // A cached page that is not up to date would be waited for.
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(add_to_page_cache_lru(p, mapping, 1, GFP_KERNEL), 0);
  unlock_page(p);
  put_page(p);
  EXPECT_EQ(io(READ, &pos, buf.data(), 10, IOCB_NOWAIT), -EAGAIN);
  EXPECT_EQ(pos, static_cast<loff_t>(PAGE_SIZE));
  EXPECT_EQ(backing.reads.size(), reads);
}

// Blocks smaller than a page: a page not up to date as a whole is copied
// without a read when the blocks the read covers are.
int partly_answer;
unsigned long partly_from, partly_count;
int partly_uptodate(page *, unsigned long from, unsigned long count) {
  partly_from = from;
  partly_count = count;
  return partly_answer;
}

TEST_F(FileIO, PartlyUpToDatePagesAreCopiedWithoutARead) {
  static address_space_operations aops = ram_aops;
  aops.is_partially_uptodate = partly_uptodate;
  mapping->a_ops = &aops;
  ino.i_blkbits = 10;
  fill_disk(2 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  page *p = alloc_page(GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(add_to_page_cache_lru(p, mapping, 0, GFP_KERNEL), 0);
  fill_page(p);
  unlock_page(p);
  unsigned char buf[100];
  partly_answer = 1;
  ASSERT_EQ(read_at(1024, buf, sizeof buf), 100);
  EXPECT_EQ(partly_from, 1024u);
  EXPECT_EQ(partly_count, 100u);
  EXPECT_TRUE(backing.reads.empty());
  EXPECT_FALSE(PageLocked(p));
  EXPECT_EQ(memcmp(buf, &backing.bytes[1024], sizeof buf), 0);
  // Not up to date where the read goes: the page is read.
  partly_answer = 0;
  ASSERT_EQ(read_at(3000, buf, sizeof buf), 100);
  EXPECT_EQ(backing.reads, std::vector<pgoff_t>{0});
  EXPECT_TRUE(PageUptodate(p));
  put_page(p);
}

TEST_F(FileIO, UserDestinationFaultsEndTheRead) {
  fill_disk(3 * PAGE_SIZE);
  std::vector<unsigned char> buf(3 * PAGE_SIZE);
  struct fault {
    size_t at;
    ssize_t result;
  } cases[] = {{PAGE_SIZE + 40, static_cast<ssize_t>(PAGE_SIZE + 40)}, {0, -EFAULT}};
  for (const fault &c : cases) {
    SCOPED_TRACE(c.at);
    host::user_fault_from(buf.data() + c.at);
    iovec v = {buf.data(), buf.size()};
    iov_iter it;
    iov_iter_init(&it, READ, &v, 1, buf.size());
    loff_t pos = 0;
    EXPECT_EQ(io_iter(READ, &pos, &it), c.result);
    EXPECT_EQ(pos, c.result > 0 ? c.result : 0);
    host::user_fault_from(nullptr);
  }
}

TEST_F(FileIO, FatalSignalEndsReadsAndWrites) {
  fill_disk(4 * PAGE_SIZE);
  std::vector<unsigned char> buf(3 * PAGE_SIZE);
  // Killed before the first page: nothing moves.
  kill_me();
  loff_t pos = 0;
  EXPECT_EQ(io(READ, &pos, buf.data(), buf.size()), -EINTR);
  EXPECT_EQ(io(WRITE, &pos, buf.data(), buf.size()), -EINTR);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(ino.i_size, static_cast<loff_t>(4 * PAGE_SIZE));
  unkill_me();
  // Killed once the first page has moved: the count of what moved.
  static unsigned char *first;
  first = buf.data();
  buf[0] = 0xee;  // the file's byte 0 is 0
  host::cond_resched_hook = [] {
    if (*first != 0xee)
      kill_me();
  };
  EXPECT_EQ(io(READ, &pos, buf.data(), buf.size()), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(pos, static_cast<loff_t>(PAGE_SIZE));
  unkill_me();
  backing.write_begins = 0;
  host::cond_resched_hook = [] {
    if (disk->write_begins > 0)
      kill_me();
  };
  pos = 4 * PAGE_SIZE;
  EXPECT_EQ(io(WRITE, &pos, buf.data(), buf.size()), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(ino.i_size, static_cast<loff_t>(5 * PAGE_SIZE));
}

// A page whose read fails: the error, and for a page that did not come up
// to date a quarter of the readahead window.
TEST_F(FileIO, ReadErrorsEndTheReadAndShrinkTheWindow) {
  fill_disk(4 * PAGE_SIZE);
  std::vector<unsigned char> buf(4 * PAGE_SIZE);
  struct bad {
    read_mode mode;
    unsigned ra_pages;
    ssize_t result;
    unsigned ra_after;
    int alone;  // the error of a read of the bad page alone
  } cases[] = {
      {read_mode::fails_unlocked, 8, static_cast<ssize_t>(2 * PAGE_SIZE), 2, -EIO},
      {read_mode::returns_error, 8, static_cast<ssize_t>(2 * PAGE_SIZE), 8, -ENOSPC},
      // No readahead: the read's own readpage meets the truncation.
      {read_mode::truncated_once, 0, static_cast<ssize_t>(4 * PAGE_SIZE), 0, 0},
  };
  for (const bad &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    truncate_inode_pages(mapping, 0);
    file_ra_state_init(&filp.f_ra, mapping);
    filp.f_ra.ra_pages = c.ra_pages;
    backing.bad_index = 2;
    backing.bad_mode = c.mode;
    loff_t pos = 0;
    EXPECT_EQ(io(READ, &pos, buf.data(), buf.size()), c.result);
    EXPECT_EQ(pos, c.result);
    EXPECT_EQ(filp.f_ra.ra_pages, c.ra_after);
    EXPECT_EQ(memcmp(buf.data(), backing.bytes.data(), static_cast<size_t>(c.result)), 0);
    if (c.alone) {
      pos = 2 * PAGE_SIZE;
      EXPECT_EQ(io(READ, &pos, buf.data(), PAGE_SIZE), c.alone);
      EXPECT_EQ(pos, static_cast<loff_t>(2 * PAGE_SIZE));
    }
  }
}

// ---- Direct I/O ---------------------------------------------------------------------------

TEST_F(FileIO, DirectReadFallsBackToTheCacheOnlyBeforeTheEnd) {
  fill_disk(3 * PAGE_SIZE);
  std::vector<unsigned char> buf(2 * PAGE_SIZE, 0xee);
  // A short direct transfer before the end: the rest comes through the cache.
  backing.direct_limit = 1000;
  loff_t pos = 100;
  EXPECT_EQ(io(READ, &pos, buf.data(), 5000, IOCB_DIRECT), 5000);
  EXPECT_EQ(pos, 5100);
  EXPECT_EQ(memcmp(buf.data(), &backing.bytes[100], 5000), 0);
  EXPECT_EQ(backing.direct_calls, 1);
  EXPECT_TRUE(cached(1));
  // One that reaches the end: nothing more.
  truncate_inode_pages(mapping, 0);
  backing.direct_limit = -1;
  pos = 2 * PAGE_SIZE;
  EXPECT_EQ(io(READ, &pos, buf.data(), 2 * PAGE_SIZE, IOCB_DIRECT), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(pos, static_cast<loff_t>(3 * PAGE_SIZE));
  EXPECT_EQ(mapping->nrpages, 0u);
  // An error: returned, the iterator wound back, the position kept.
  backing.direct_error = -EIO;
  kvec v = {buf.data(), 100};
  iov_iter it;
  iov_iter_kvec(&it, ITER_KVEC | READ, &v, 1, 100);
  pos = 0;
  EXPECT_EQ(io_iter(READ, &pos, &it, IOCB_DIRECT), -EIO);
  EXPECT_EQ(iov_iter_count(&it), 100u);
  EXPECT_EQ(pos, 0);
  // No-wait with a cached page in the range would block.
  backing.direct_error = 0;
  ASSERT_EQ(read_at(PAGE_SIZE, buf.data(), 10), 10);
  ASSERT_FALSE(cached(0));
  int calls = backing.direct_calls;
  pos = PAGE_SIZE - 100;
  EXPECT_EQ(io(READ, &pos, buf.data(), 200, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
  EXPECT_EQ(backing.direct_calls, calls);
  pos = 0;
  EXPECT_EQ(io(READ, &pos, buf.data(), 100, IOCB_DIRECT | IOCB_NOWAIT), 100);
  // The direct bytes count even when the rest lies past the file system's
  // maximum.
  sb.s_maxbytes = 1000;
  backing.direct_limit = 1000;
  pos = 0;
  EXPECT_EQ(io(READ, &pos, buf.data(), 5000, IOCB_DIRECT), 1000);
  EXPECT_EQ(pos, 1000);
}

TEST_F(FileIO, DirectWriteKeepsTheCacheCoherent) {
  fill_disk(2 * PAGE_SIZE);
  std::vector<unsigned char> old(2 * PAGE_SIZE), data(3 * PAGE_SIZE);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<unsigned char>(i * 11 + 3);
  // A dirty cached page in the range is written back first, then dropped,
  // so the direct bytes win on the disk and later reads see them.
  loff_t pos = 0;
  std::vector<unsigned char> dirty(PAGE_SIZE, 0x77);
  ASSERT_EQ(io(WRITE, &pos, dirty.data(), dirty.size()), static_cast<ssize_t>(PAGE_SIZE));
  pos = 100;
  EXPECT_EQ(io(WRITE, &pos, data.data(), data.size(), IOCB_DIRECT), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(pos, static_cast<loff_t>(100 + data.size()));
  EXPECT_EQ(ino.i_size, pos);
  EXPECT_TRUE(ino.i_state & ISTATE_DIRTY_SYNC);
  EXPECT_EQ(mapping->nrpages, 0u);
  EXPECT_EQ(backing.bytes[0], 0x77);
  EXPECT_EQ(memcmp(&backing.bytes[100], data.data(), data.size()), 0);
  ASSERT_EQ(read_at(0, old.data(), old.size()), static_cast<ssize_t>(old.size()));
  EXPECT_EQ(memcmp(&old[100], data.data(), old.size() - 100), 0);

  // A short direct write: the rest goes through the cache, reaches the disk
  // and leaves the cache again.
  truncate_inode_pages(mapping, 0);
  backing.direct_limit = 1000;
  pos = 0;
  EXPECT_EQ(io(WRITE, &pos, data.data(), data.size(), IOCB_DIRECT), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(pos, static_cast<loff_t>(data.size()));
  EXPECT_EQ(memcmp(backing.bytes.data(), data.data(), data.size()), 0);
  EXPECT_EQ(mapping->nrpages, 0u);

  // No-wait with a cached page in the range would block.
  backing.direct_limit = -1;
  ASSERT_EQ(read_at(PAGE_SIZE, old.data(), 10), 10);
  int calls = backing.direct_calls;
  pos = 0;
  EXPECT_EQ(io(WRITE, &pos, data.data(), 2 * PAGE_SIZE, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
  EXPECT_EQ(backing.direct_calls, calls);

  // A cached page that cannot be dropped: the whole write goes buffered.
  page *p = find_lock_page(mapping, 1);
  ASSERT_NE(p, nullptr);
  SetPagePrivate(p);
  unlock_page(p);
  std::vector<unsigned char> again(PAGE_SIZE, 0x42);
  pos = PAGE_SIZE;
  EXPECT_EQ(io(WRITE, &pos, again.data(), again.size(), IOCB_DIRECT), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(backing.direct_calls, calls);
  EXPECT_EQ(backing.bytes[PAGE_SIZE], 0x42);
  EXPECT_EQ(backing.bytes[2 * PAGE_SIZE - 1], 0x42);
  lock_page(p);
  ClearPagePrivate(p);
  unlock_page(p);
  put_page(p);
}

// ---- Buffered writes from user memory ----------------------------------------------------

TEST_F(FileIO, UserSourceFaults) {
  std::vector<unsigned char> src(2 * PAGE_SIZE);
  for (size_t i = 0; i < src.size(); i++)
    src[i] = static_cast<unsigned char>(i * 5 + 1);
  auto write_user = [&](iovec *v, unsigned long nr, loff_t at) {
    size_t n = 0;
    for (unsigned long k = 0; k < nr; k++)
      n += v[k].iov_len;
    iov_iter it;
    iov_iter_init(&it, WRITE, v, nr, n);
    return io_iter(WRITE, &at, &it);
  };
  // An unmapped second page: the first is written, then the write stops.
  host::user_fault_from(&src[PAGE_SIZE]);
  iovec whole = {src.data(), src.size()};
  EXPECT_EQ(write_user(&whole, 1, 0), static_cast<ssize_t>(PAGE_SIZE));
  EXPECT_EQ(ino.i_size, static_cast<loff_t>(PAGE_SIZE));
  // Unmapped from the start: nothing is written.
  host::user_fault_from(src.data());
  EXPECT_EQ(write_user(&whole, 1, PAGE_SIZE), -EFAULT);
  EXPECT_EQ(ino.i_size, static_cast<loff_t>(PAGE_SIZE));
  host::user_fault_from(nullptr);

  // The source faults after it was faulted in (it was reclaimed meanwhile):
  // nothing is copied, and the step is retried with the first segment alone.
  iovec two[2] = {{&src[0], 100}, {&src[200], 100}};
  backing.write_begins = 0;
  backing.fault_at_begin = &src[0];
  EXPECT_EQ(write_user(two, 2, 0), 200);
  EXPECT_EQ(backing.write_begins, 3);
  unsigned char back[200];
  ASSERT_EQ(read_at(0, back, sizeof back), 200);
  EXPECT_EQ(memcmp(back, &src[0], 100), 0);
  EXPECT_EQ(memcmp(back + 100, &src[200], 100), 0);
}

// ---- Faults -------------------------------------------------------------------------------

class Faults : public FileIO {
 protected:
  void SetUp() override {
    FileIO::SetUp();
    vma.vm_file = &filp;
    vma.vm_start = 0x400000;
    vma.vm_end = 0x400000 + 64 * PAGE_SIZE;
    vma.vm_mm = &mm;
  }
  unsigned int fault_at(pgoff_t index, unsigned int flags = 0) {
    vm_fault vmf = {};
    vmf.vma = &vma;
    vmf.gfp_mask = GFP_KERNEL;
    vmf.pgoff = index;
    vmf.flags = flags;
    vmf.address = vma.vm_start + index * PAGE_SIZE;
    faulted = nullptr;
    unsigned int ret = filemap_fault(&vmf);
    faulted = vmf.page;
    return ret;
  }
  void release() {
    unlock_page(faulted);
    put_page(faulted);
  }
  mm_struct mm{};
  vm_area_struct vma{};
  page *faulted = nullptr;
};

// The page was truncated while the fault waited for its lock: the fault
// looks again and, the page now lying past the end, is a bus error.
page *truncating;
void truncate_while_waiting() {
  host::schedule_hook = nullptr;
  truncating->mapping->host->i_size = 3 * PAGE_SIZE;
  delete_from_page_cache(truncating);
  unlock_page(truncating);
}

TEST_F(Faults, PageTruncatedWhileWaitingForItsLock) {
  fill_disk(8 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  unsigned char buf[PAGE_SIZE];
  ASSERT_EQ(read_at(5 * PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  truncating = find_lock_page(mapping, 5);
  ASSERT_NE(truncating, nullptr);
  host::schedule_hook = truncate_while_waiting;
  EXPECT_EQ(fault_at(5), VM_FAULT_SIGBUS);
  EXPECT_EQ(host::schedule_hook, nullptr);  // it did wait
  put_page(truncating);
  // A page still inside the file after the cut is found as before.
  EXPECT_EQ(fault_at(2), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  EXPECT_EQ(memcmp(page_address(faulted), &backing.bytes[2 * PAGE_SIZE], PAGE_SIZE), 0);
  release();
}

TEST_F(Faults, ContendedLockRetriesAndReadErrorsAreBusErrors) {
  fill_disk(8 * PAGE_SIZE);
  filp.f_ra.ra_pages = 0;
  unsigned char buf[PAGE_SIZE];
  ASSERT_EQ(read_at(1 * PAGE_SIZE, buf, PAGE_SIZE), static_cast<ssize_t>(PAGE_SIZE));
  // A contended page with retry allowed: the fault is to be repeated.
  page *locked = find_lock_page(mapping, 1);
  ASSERT_NE(locked, nullptr);
  int refs = page_count(locked);
  EXPECT_EQ(fault_at(1, FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT), VM_FAULT_RETRY);
  EXPECT_EQ(faulted, nullptr);
  EXPECT_EQ(page_count(locked), refs);  // the fault kept no reference
  unlock_page(locked);
  put_page(locked);
  // A page that cannot be read: a bus error; one that did not come up to
  // date also takes a quarter of the window.
  filp.f_ra.ra_pages = 8;
  vma.vm_flags = VM_RAND_READ;
  for (read_mode mode : {read_mode::fails_unlocked, read_mode::returns_error}) {
    SCOPED_TRACE(static_cast<int>(mode));
    truncate_inode_pages(mapping, 0);
    backing.bad_index = 4;
    backing.bad_mode = mode;
    filp.f_ra.ra_pages = 8;
    EXPECT_EQ(fault_at(4), VM_FAULT_SIGBUS);
    EXPECT_EQ(faulted, nullptr);
    EXPECT_EQ(filp.f_ra.ra_pages, mode == read_mode::fails_unlocked ? 2u : 8u);
  }
  // The page read once more after a truncation race.
  truncate_inode_pages(mapping, 0);
  backing.bad_mode = read_mode::truncated_once;
  EXPECT_EQ(fault_at(4), VM_FAULT_MAJOR | VM_FAULT_LOCKED);
  EXPECT_EQ(memcmp(page_address(faulted), &backing.bytes[4 * PAGE_SIZE], PAGE_SIZE), 0);
  release();
}

// ---- Kernel page reads --------------------------------------------------------------------

int filler_calls;
int filler_result;
int counting_filler(void *data, page *p) {
  filler_calls++;
  EXPECT_EQ(data, &filler_calls);
  if (filler_result) {
    unlock_page(p);
    return filler_result;
  }
  return ram_readpage(nullptr, p);
}

TEST_F(FileIO, KernelPageReads) {
  fill_disk(4 * PAGE_SIZE);
  filler_calls = 0;
  filler_result = 0;
  // Missing: filled once, then found.
  for (int round = 0; round < 2; round++) {
    page *p = read_cache_page(mapping, 1, counting_filler, &filler_calls);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_FALSE(PageLocked(p));
    EXPECT_EQ(memcmp(page_address(p), &backing.bytes[PAGE_SIZE], PAGE_SIZE), 0);
    put_page(p);
  }
  EXPECT_EQ(filler_calls, 1);
  // The filler's error, and a page the filler could not bring up to date.
  filler_result = -ENOSPC;
  EXPECT_EQ(PTR_ERR(read_cache_page(mapping, 2, counting_filler, &filler_calls)), -ENOSPC);
  filler_result = 0;
  backing.bad_index = 2;
  backing.bad_mode = read_mode::fails_unlocked;
  EXPECT_EQ(PTR_ERR(read_cache_page(mapping, 2, counting_filler, &filler_calls)), -EIO);
  // The failed page stayed cached, not up to date: the next read fills it again.
  ASSERT_TRUE(cached(2));
  backing.bad_mode = read_mode::ok;
  page *p = read_cache_page(mapping, 2, counting_filler, &filler_calls);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_FALSE(PageError(p));
  EXPECT_EQ(memcmp(page_address(p), &backing.bytes[2 * PAGE_SIZE], PAGE_SIZE), 0);
  put_page(p);
  // The mask variant reads through readpage.
  size_t reads = backing.reads.size();
  p = read_cache_page_gfp(mapping, 3, GFP_KERNEL);
  ASSERT_FALSE(IS_ERR(p));
  EXPECT_EQ(backing.reads.size(), reads + 1);
  EXPECT_EQ(memcmp(page_address(p), &backing.bytes[3 * PAGE_SIZE], PAGE_SIZE), 0);
  put_page(p);
}

}  // namespace
