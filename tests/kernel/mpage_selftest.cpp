// Self-tests of block-mapped file I/O on the test image's RAM disk: a file
// placed on the disk by a table, read ahead and written back through bios
// of many pages, the pages that only the buffer path can handle (holes
// before data, partly clean buffers, pages past the end), and direct I/O.
#include <zavik/backing-dev.h>
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/completion.h>
#include <zavik/dio.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/delay.h>
#include <zavik/gfp.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/mpage.h>
#include <zavik/pagemap.h>
#include <zavik/selftest.h>
#include <zavik/string.h>
#include <zavik/swap.h>
#include <zavik/uio.h>
#include <zavik/workqueue.h>
#include <zavik/writeback.h>

#include "ramdisk.h"

namespace zavik {

namespace {

constexpr unsigned BLKBITS = 10;
constexpr unsigned BLOCKS_PER_PAGE = PAGE_SIZE >> BLKBITS;
constexpr unsigned FILE_BLOCKS = 32;
constexpr long HOLE = -1;

// Where each file block lies on the disk (in 1024-byte blocks), or HOLE.
long block_map[FILE_BLOCKS];
block_device *map_bdev;

// Maps as many blocks from iblock as continue on the disk, up to b_size;
// a write may not go to a hole.
int table_get_block(inode *, u64 iblock, buffer_head *bh, int create) {
  if (iblock >= FILE_BLOCKS || block_map[iblock] == HOLE)
    return create ? -EIO : 0;
  size_t want = bh->b_size >> BLKBITS, n = 1;
  while (n < want && iblock + n < FILE_BLOCKS && block_map[iblock + n] == block_map[iblock] + static_cast<long>(n))
    n++;
  bh->b_bdev = map_bdev;
  bh->b_blocknr = static_cast<u64>(block_map[iblock]);
  bh->b_size = n << BLKBITS;
  set_buffer_mapped(bh);
  return 0;
}

int table_writepage(page *p, writeback_control *wbc) { return block_write_full_page(p, table_get_block, wbc); }
int table_readpage(file *, page *p) { return block_read_full_page(p, table_get_block); }

const address_space_operations table_aops = {
    .writepage = table_writepage,
    .readpage = table_readpage,
};

u8 disk_byte(u64 off) { return static_cast<u8>(off * 13 + (off >> 10)); }

// The test file: a hand-made inode on a super block of its own over the
// no-op device, never hashed, so nothing but these calls writes it.
struct table_file {
  super_block sb;
  inode ino;
  address_space *mapping;
};

void table_file_init(table_file *tf, loff_t size) {
  memset(&tf->sb, 0, sizeof(tf->sb));
  INIT_LIST_HEAD(&tf->sb.s_inodes_wb);
  tf->sb.s_bdi = &noop_backing_dev_info;
  tf->sb.s_blocksize_bits = BLKBITS;
  tf->sb.s_blocksize = 1u << BLKBITS;
  memset(&tf->ino, 0, sizeof(tf->ino));
  inode_init_once(&tf->ino);
  tf->ino.i_sb = &tf->sb;
  tf->ino.i_mode = S_IFREG | 0600;
  tf->ino.i_blkbits = BLKBITS;
  tf->ino.i_size = size;
  tf->mapping = &tf->ino.i_data;
  tf->mapping->host = &tf->ino;
  tf->mapping->a_ops = &table_aops;
  tf->mapping->gfp_mask = GFP_KERNEL;
  tf->ino.i_mapping = tf->mapping;
}

void place(unsigned first_block, unsigned nr, long disk_block) {
  for (unsigned i = 0; i < nr; i++)
    block_map[first_block + i] = disk_block == HOLE ? HOLE : disk_block + static_cast<long>(i);
}

// Reads pages [first, first + nr) ahead; the read requests the disk served.
unsigned read_ahead(table_file *tf, test_ramdisk *rd, pgoff_t first, unsigned nr) {
  LIST_HEAD(pages);
  for (unsigned i = 0; i < nr; i++) {
    page *p = alloc_page(GFP_KERNEL);
    if (!p)
      return ~0u;
    p->index = first + i;
    list_add(&p->lru, &pages);
  }
  unsigned before = rd->reads;
  (void)mpage_readpages(tf->mapping, &pages, nr, table_get_block);
  for (unsigned i = 0; i < nr; i++) {
    page *p = find_get_page(tf->mapping, first + i);
    if (p) {
      wait_on_page_locked(p);
      put_page(p);
    }
  }
  return rd->reads - before;
}

// Whether file block fb of the cached page holds disk block db (or zeroes
// for db HOLE).
bool block_holds(table_file *tf, unsigned fb, long db) {
  page *p = find_get_page(tf->mapping, fb / BLOCKS_PER_PAGE);
  if (!p)
    return false;
  const u8 *d = static_cast<const u8 *>(page_address(p)) + (fb % BLOCKS_PER_PAGE) * (1u << BLKBITS);
  bool ok = PageUptodate(p);
  for (unsigned i = 0; ok && i < (1u << BLKBITS); i++)
    ok = d[i] == (db == HOLE ? 0 : disk_byte((static_cast<u64>(db) << BLKBITS) + i));
  put_page(p);
  return ok;
}

bool cached_with_buffers(table_file *tf, pgoff_t index) {
  page *p = find_get_page(tf->mapping, index);
  bool b = p && page_has_buffers(p);
  if (p)
    put_page(p);
  return b;
}

// A dirty up-to-date page at index filled with fill.
page *dirty_page(table_file *tf, pgoff_t index, u8 fill) {
  page *p = find_or_create_page(tf->mapping, index, GFP_KERNEL);
  if (!p)
    return nullptr;
  memset(page_address(p), fill, PAGE_SIZE);
  SetPageUptodate(p);
  (void)set_page_dirty(p);
  return p;
}

bool disk_filled(test_ramdisk *rd, long db, unsigned nblocks, u8 fill) {
  const u8 *d = rd->data + (static_cast<u64>(db) << BLKBITS);
  for (unsigned i = 0; i < (nblocks << BLKBITS); i++)
    if (d[i] != fill)
      return false;
  return true;
}

void drop_pages(table_file *tf) {
  (void)filemap_write_and_wait(tf->mapping);
  truncate_inode_pages(tf->mapping, 0);
}

}  // namespace

// Readahead of contiguous pages in one request, a gap starting a second,
// a page whose first block is a hole made up to date without I/O, a hole in
// the middle read through the buffers, and a last page zeroed past the size.
ZAVIK_SELFTEST(mpage_read, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("mpdisk", 2048, 2048, 1);
  SELFTEST_CHECK(rd);
  for (u64 i = 0; i < (2048ull << 9); i++)
    rd->data[i] = disk_byte(i);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  map_bdev = bdev;
  static table_file tf;
  table_file_init(&tf, 4 * PAGE_SIZE);

  place(0, 16, 100);
  unsigned one = read_ahead(&tf, rd, 0, 4);
  bool contiguous = block_holds(&tf, 0, 100) && block_holds(&tf, 15, 115) && !cached_with_buffers(&tf, 3);
  drop_pages(&tf);

  place(0, 8, 200);
  place(8, 8, 400);
  unsigned two = read_ahead(&tf, rd, 0, 4);
  bool gap = block_holds(&tf, 7, 207) && block_holds(&tf, 8, 400);
  drop_pages(&tf);

  // Page 0 a hole throughout; page 1 with a hole in its second block.
  place(0, 4, HOLE);
  place(4, 4, 300);
  block_map[5] = HOLE;
  unsigned hole_reads = read_ahead(&tf, rd, 0, 1);
  bool hole_zeroed = block_holds(&tf, 0, HOLE) && block_holds(&tf, 3, HOLE) && !cached_with_buffers(&tf, 0);
  (void)read_ahead(&tf, rd, 1, 1);
  bool middle = cached_with_buffers(&tf, 1) && block_holds(&tf, 4, 300) && block_holds(&tf, 5, HOLE) &&
                block_holds(&tf, 6, 302);
  drop_pages(&tf);

  // 1500 bytes into page 1: blocks 4 and 5 are read, the rest is zero.
  tf.ino.i_size = PAGE_SIZE + 1500;
  place(0, 8, 500);
  unsigned tail_reads = read_ahead(&tf, rd, 0, 2);
  bool tail = block_holds(&tf, 5, 505) && block_holds(&tf, 6, HOLE) && block_holds(&tf, 7, HOLE);
  drop_pages(&tf);

  blkdev_put(bdev, FMODE_READ);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(one, 1u);
  SELFTEST_CHECK(contiguous);
  SELFTEST_CHECK_EQ(two, 2u);
  SELFTEST_CHECK(gap);
  SELFTEST_CHECK_EQ(hole_reads, 0u);
  SELFTEST_CHECK(hole_zeroed && middle);
  SELFTEST_CHECK_EQ(tail_reads, 1u);
  SELFTEST_CHECK(tail);
  return 0;
}

// Writeback of contiguous dirty pages in one request; a page with a clean
// buffer goes through ->writepage in a walk and is refused by the
// single-page writer; a page past the end is left to the buffer path.
ZAVIK_SELFTEST(mpage_write, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("mpwdisk", 2048, 2048, 1);
  SELFTEST_CHECK(rd);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  map_bdev = bdev;
  static table_file tf;
  table_file_init(&tf, 4 * PAGE_SIZE);
  place(0, FILE_BLOCKS, 600);

  page *ps[5];
  for (unsigned i = 0; i < 4; i++) {
    ps[i] = dirty_page(&tf, i, static_cast<u8>(0x40 + i));
    SELFTEST_CHECK(ps[i]);
    unlock_page(ps[i]);
    put_page(ps[i]);
  }
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 100;
  wbc.range_end = LLONG_MAX_OFFSET;
  unsigned before = rd->writes;
  int walk = mpage_writepages(tf.mapping, &wbc, table_get_block);
  (void)filemap_fdatawait(tf.mapping);
  unsigned one = rd->writes - before;
  bool written = disk_filled(rd, 600, 4, 0x40) && disk_filled(rd, 612, 4, 0x43);

  // Page 1 with buffers of which only the first two are dirty.
  page *p = dirty_page(&tf, 1, 0x51);
  SELFTEST_CHECK(p);
  create_empty_buffers(p, 1u << BLKBITS, 0);
  buffer_head *bh = page_buffers(p);
  for (unsigned i = 0; i < BLOCKS_PER_PAGE; i++, bh = bh->b_this_page) {
    (void)table_get_block(&tf.ino, BLOCKS_PER_PAGE + i, bh, 0);
    bh->b_size = 1u << BLKBITS;
    set_buffer_uptodate(bh);
    if (i < 2)
      set_buffer_dirty(bh);
    else
      clear_buffer_dirty(bh);  // the ring of a dirty page starts dirty
  }
  writeback_control one_page = wbc;
  int single = mpage_writepage(p, table_get_block, &one_page);
  bool still_dirty_on_disk = disk_filled(rd, 604, 4, 0x41);
  unlock_page(p);
  put_page(p);
  wbc.nr_to_write = 100;
  walk |= mpage_writepages(tf.mapping, &wbc, table_get_block);
  (void)filemap_fdatawait(tf.mapping);
  // The buffer path writes only the dirty buffers.
  bool fallback = disk_filled(rd, 604, 2, 0x51) && disk_filled(rd, 606, 2, 0x41);

  // A dirty page wholly past the end of the file reaches no disk block.
  p = dirty_page(&tf, 4, 0x66);
  SELFTEST_CHECK(p);
  unlock_page(p);
  put_page(p);
  before = rd->writes;
  wbc.nr_to_write = 100;
  walk |= mpage_writepages(tf.mapping, &wbc, table_get_block);
  (void)filemap_fdatawait(tf.mapping);
  bool past_end = rd->writes == before && disk_filled(rd, 616, 4, 0);

  truncate_inode_pages(tf.mapping, 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(walk, 0);
  SELFTEST_CHECK_EQ(one, 1u);
  SELFTEST_CHECK(written);
  SELFTEST_CHECK_EQ(single, -EAGAIN);
  SELFTEST_CHECK(still_dirty_on_disk && fallback);
  SELFTEST_CHECK(past_end);
  return 0;
}

}  // namespace zavik

namespace zavik {

namespace {

// Direct I/O over a file of 4096-byte blocks on the 512-byte RAM disk,
// placed by its own table: holes stay holes even for writes (as a file
// system that only fills them through the page cache), and blocks marked
// new are reported as just allocated.
constexpr unsigned DIO_BLOCKS = 8;
long dio_map[DIO_BLOCKS];
bool dio_new[DIO_BLOCKS];

int dio_get_block(inode *, u64 iblock, buffer_head *bh, int) {
  if (iblock >= DIO_BLOCKS || dio_map[iblock] == HOLE)
    return 0;
  size_t want = bh->b_size >> PAGE_SHIFT, n = 1;
  while (n < want && iblock + n < DIO_BLOCKS && dio_map[iblock + n] == dio_map[iblock] + static_cast<long>(n) &&
         dio_new[iblock + n] == dio_new[iblock])
    n++;
  bh->b_bdev = map_bdev;
  bh->b_blocknr = static_cast<u64>(dio_map[iblock]);
  bh->b_size = n << PAGE_SHIFT;
  set_buffer_mapped(bh);
  if (dio_new[iblock])
    set_buffer_new(bh);
  return 0;
}

unsigned fsyncs;
int counting_fsync(file *, loff_t, loff_t, int) {
  fsyncs++;
  return 0;
}
const file_operations dio_test_fops = {.fsync = counting_fsync};

struct aio_wait {
  completion done;
  long res;
  task_struct *task;
};

void aio_done(file_io_control *iocb, long res, long) {
  auto *w = static_cast<aio_wait *>(iocb->private_data);
  w->res = res;
  w->task = current;
  complete(&w->done);
}

// A bio held back until the submitter has returned, so that the request
// completes from its bio.
bio *held_bio;
void hold_bio(bio *b, inode *, loff_t) { held_bio = b; }

// One request of len bytes at pos into buf (a kernel page, at offset off);
// with w asynchronous and data-sync, its bio held with hold.
ssize_t dio_rw(file *f, bool write, loff_t pos, page *buf, unsigned off, unsigned len, aio_wait *w = nullptr,
               bool hold = false) {
  bio_vec vec = {buf, len, off};
  iov_iter it;
  iov_iter_bvec(&it, ITER_BVEC | (write ? WRITE : READ), &vec, 1, len);
  file_io_control iocb = {};
  iocb.ki_filp = f;
  iocb.ki_pos = pos;
  iocb.ki_flags = IOCB_DIRECT;
  if (w) {
    iocb.ki_flags |= IOCB_DSYNC;
    iocb.ki_complete = aio_done;
    iocb.private_data = w;
  }
  held_bio = nullptr;
  ssize_t ret = __blockdev_direct_IO(&iocb, f->f_inode, map_bdev, &it, dio_get_block, nullptr,
                                     hold ? hold_bio : nullptr, 0);
  if (held_bio)
    submit_bio(held_bio);
  if (ret == -EIOCBQUEUED)
    wait_for_completion(&w->done);
  return ret;
}

bool bytes_are(const u8 *p, size_t n, u8 v) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != v)
      return false;
  return true;
}

}  // namespace

// Direct reads and writes: 512-byte alignment accepted and 256 refused,
// reads at and across the end of file, a hole read as zeroes, a write
// stopping before a hole, a sub-block write into a new block zeroing the
// rest of it, and an asynchronous data-sync write completed by the queue.
ZAVIK_SELFTEST(dio_block_mapped, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("diodisk", 2048, 2048, 1);
  SELFTEST_CHECK(rd);
  for (u64 i = 0; i < (2048ull << 9); i++)
    rd->data[i] = disk_byte(i);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  map_bdev = bdev;
  static table_file tf;
  table_file_init(&tf, 3 * PAGE_SIZE + 1000);
  tf.ino.i_blkbits = PAGE_SHIFT;
  strlcpy(tf.sb.s_id, "diotest", sizeof(tf.sb.s_id));
  static file f;
  memset(&f, 0, sizeof(f));
  f.f_inode = &tf.ino;
  f.f_mapping = tf.mapping;
  f.f_op = &dio_test_fops;
  for (unsigned i = 0; i < DIO_BLOCKS; i++) {
    dio_map[i] = 20 + static_cast<long>(i);
    dio_new[i] = false;
  }
  dio_map[1] = HOLE;
  page *buf = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(buf);
  u8 *b = static_cast<u8 *>(page_address(buf));
  const u64 blk0 = 20ull << PAGE_SHIFT;

  // 1024 bytes from 512 inside block 0.
  memset(b, 0xee, PAGE_SIZE);
  ssize_t aligned = dio_rw(&f, false, 512, buf, 0, 1024);
  bool aligned_data = true;
  for (unsigned i = 0; i < 1024; i++)
    aligned_data &= b[i] == disk_byte(blk0 + 512 + i);
  ssize_t misaligned = dio_rw(&f, false, 256, buf, 0, 512);

  // Block 1 is a hole: zeroes.
  memset(b, 0xee, PAGE_SIZE);
  ssize_t hole = dio_rw(&f, false, PAGE_SIZE, buf, 0, PAGE_SIZE);
  bool hole_zero = bytes_are(b, PAGE_SIZE, 0);
  // Past and across the end of file (3 pages and 1000 bytes).
  ssize_t past = dio_rw(&f, false, 4 * PAGE_SIZE, buf, 0, PAGE_SIZE);
  ssize_t across = dio_rw(&f, false, 3 * PAGE_SIZE, buf, 0, PAGE_SIZE);
  bool across_data = b[999] == disk_byte((23ull << PAGE_SHIFT) + 999);

  // A write of blocks 0 and 1 stops at the hole.
  memset(b, 0x5a, PAGE_SIZE);
  ssize_t before_hole = dio_rw(&f, true, PAGE_SIZE - 512, buf, 0, 1024);
  bool before_hole_data = bytes_are(rd->data + blk0 + PAGE_SIZE - 512, 512, 0x5a) &&
                          rd->data[blk0 + PAGE_SIZE] == disk_byte(blk0 + PAGE_SIZE);

  // 512 bytes at 1024 in new block 2: the rest of the block becomes zero.
  dio_new[2] = true;
  memset(b, 0x77, PAGE_SIZE);
  ssize_t sub_block = dio_rw(&f, true, 2 * PAGE_SIZE + 1024, buf, 0, 512);
  const u8 *blk2 = rd->data + (22ull << PAGE_SHIFT);
  bool zeroed = bytes_are(blk2, 1024, 0) && bytes_are(blk2 + 1024, 512, 0x77) && bytes_are(blk2 + 1536, 2560, 0);
  dio_new[2] = false;

  // Asynchronous data-sync write of block 3: synced and completed by the
  // super block's queue, not the submitter.
  static aio_wait w;
  init_completion(&w.done);
  w.res = 0;
  w.task = nullptr;
  fsyncs = 0;
  memset(b, 0x33, PAGE_SIZE);
  // A write past the size completes synchronously: it extends the file.
  ssize_t extending = dio_rw(&f, true, 3 * PAGE_SIZE, buf, 0, 1024, &w);
  unsigned extend_syncs = fsyncs;
  ssize_t queued = dio_rw(&f, true, 3 * PAGE_SIZE, buf, 0, 512, &w, true);
  bool async_ok = w.res == 512 && fsyncs == 1 && w.task && w.task != current &&
                  bytes_are(rd->data + (23ull << PAGE_SHIFT), 1024, 0x33) && tf.sb.s_dio_done_wq;
  int dio_count = tf.ino.i_dio_count;

  if (tf.sb.s_dio_done_wq)
    destroy_workqueue(tf.sb.s_dio_done_wq);
  __free_page(buf);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(aligned, 1024);
  SELFTEST_CHECK(aligned_data);
  SELFTEST_CHECK_EQ(misaligned, -EINVAL);
  SELFTEST_CHECK_EQ(hole, static_cast<ssize_t>(PAGE_SIZE));
  SELFTEST_CHECK(hole_zero);
  SELFTEST_CHECK_EQ(past, 0);
  SELFTEST_CHECK_EQ(across, 1000);
  SELFTEST_CHECK(across_data);
  SELFTEST_CHECK_EQ(before_hole, 512);
  SELFTEST_CHECK(before_hole_data);
  SELFTEST_CHECK_EQ(sub_block, 512);
  SELFTEST_CHECK(zeroed);
  SELFTEST_CHECK_EQ(extending, 1024);
  SELFTEST_CHECK_EQ(extend_syncs, 0u);
  SELFTEST_CHECK_EQ(queued, -EIOCBQUEUED);
  SELFTEST_CHECK(async_ok);
  SELFTEST_CHECK_EQ(dio_count, 0);
  return 0;
}

}  // namespace zavik

namespace zavik {

// A block modified in a device's cache is written by the flusher, woken a
// writeback interval after the first dirtying: not at once, and within
// 35 seconds.
ZAVIK_SELFTEST(writeback_periodic_reaches_disk, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("wbdisk", 64, 64, 1);
  SELFTEST_CHECK(rd);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  buffer_head *bh = __bread(bdev, 3, 512);
  SELFTEST_CHECK(bh);
  memset(bh->b_data, 0xa5, 512);
  mark_buffer_dirty(bh);
  brelse(bh);
  const u8 *on_disk = rd->data + 3 * 512;
  bool at_once = bytes_are(on_disk, 512, 0xa5);
  unsigned waited = 0;
  while (waited < 35 && !bytes_are(on_disk, 512, 0xa5)) {
    msleep(1000);
    waited++;
  }
  bool reached = bytes_are(on_disk, 512, 0xa5);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK(!at_once);
  SELFTEST_CHECK(reached);
  // The flusher runs a writeback interval (5 s) after the first dirtying.
  SELFTEST_CHECK(waited >= 4);
  return 0;
}

}  // namespace zavik

namespace zavik {

// A short copy into a page that was not up to date commits nothing; an
// fdatasync leaves time-stamp dirt alone, an fsync turns it into metadata
// dirt for the file system to write.
ZAVIK_SELFTEST(block_write_short_copy_and_fsync_time, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("scdisk", 256, 256, 1);
  SELFTEST_CHECK(rd);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  map_bdev = bdev;
  static table_file tf;
  table_file_init(&tf, 0);
  place(0, FILE_BLOCKS, 10);
  page *p = nullptr;
  int begun = block_write_begin(tf.mapping, 0, 3000, 0, &p, table_get_block);
  int committed = -1;
  bool clean = false;
  if (!begun) {
    memset(page_address(p), 0x61, 100);
    committed = block_write_end(nullptr, tf.mapping, 0, 3000, 100, p, nullptr);
    clean = !PageDirty(p) && !PageUptodate(p);
    unlock_page(p);
    put_page(p);
  }
  truncate_inode_pages(tf.mapping, 0);

  static file f;
  memset(&f, 0, sizeof(f));
  f.f_inode = &tf.ino;
  f.f_mapping = tf.mapping;
  f.f_op = &dio_test_fops;
  tf.ino.i_state = ISTATE_DIRTY_TIME;
  int data_sync = vfs_fsync_range(&f, 0, LLONG_MAX_OFFSET, 1);
  unsigned long after_datasync = tf.ino.i_state & (ISTATE_DIRTY | ISTATE_DIRTY_TIME);
  int full_sync = vfs_fsync_range(&f, 0, LLONG_MAX_OFFSET, 0);
  unsigned long after_fsync = tf.ino.i_state & (ISTATE_DIRTY | ISTATE_DIRTY_TIME);
  tf.ino.i_state = 0;

  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(begun, 0);
  SELFTEST_CHECK_EQ(committed, 0);
  SELFTEST_CHECK(clean);
  SELFTEST_CHECK_EQ(data_sync, 0);
  SELFTEST_CHECK_EQ(after_datasync, ISTATE_DIRTY_TIME);
  SELFTEST_CHECK_EQ(full_sync, 0);
  SELFTEST_CHECK_EQ(after_fsync, ISTATE_DIRTY_SYNC);
  return 0;
}

}  // namespace zavik

// ---- Zero-filling writes, mapped-page writes and pages without buffers ----

namespace zavik {

namespace {

// The size up to which the zero-filling test file is initialised; its
// write_end advances it as a file system without holes would.
loff_t cont_initialised;

int cont_test_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned flags, page **pagep,
                          void **fsdata) {
  return cont_write_begin(f, mapping, pos, len, flags, pagep, fsdata, table_get_block, &cont_initialised);
}

int cont_test_write_end(file *f, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *p,
                        void *fsdata) {
  int n = generic_write_end(f, mapping, pos, len, copied, p, fsdata);
  if (pos + n > cont_initialised)
    cont_initialised = pos + n;
  return n;
}

const address_space_operations cont_test_aops = {
    .writepage = table_writepage,
    .readpage = table_readpage,
    .write_begin = cont_test_write_begin,
    .write_end = cont_test_write_end,
};

// File block nobh_new_block is allocated afresh (new) on a write; the rest
// as the table says.
constexpr unsigned NOBH_NEW_BLOCK = 8;
constexpr long NOBH_NEW_DISK_BLOCK = 900;

int nobh_get_block(inode *ino, u64 iblock, buffer_head *bh, int create) {
  if (iblock == NOBH_NEW_BLOCK && create) {
    bh->b_bdev = map_bdev;
    bh->b_blocknr = NOBH_NEW_DISK_BLOCK;
    set_buffer_mapped(bh);
    set_buffer_new(bh);
    return 0;
  }
  return table_get_block(ino, iblock, bh, create);
}

int nobh_test_writepage(page *p, writeback_control *wbc) { return nobh_writepage(p, nobh_get_block, wbc); }
int nobh_test_readpage(file *, page *p) { return mpage_readpage(p, nobh_get_block); }

const address_space_operations nobh_test_aops = {
    .writepage = nobh_test_writepage,
    .readpage = nobh_test_readpage,
};

// Whether file bytes [from, to) on the disk (through the block table) are
// v, or the disk's own pattern for v < 0.
bool file_on_disk(test_ramdisk *rd, u64 from, u64 to, int v) {
  for (u64 off = from; off < to; off++) {
    long db = block_map[off >> BLKBITS];
    u64 at = (static_cast<u64>(db) << BLKBITS) + (off & ((1u << BLKBITS) - 1));
    if (rd->data[at] != (v < 0 ? disk_byte(at) : static_cast<u8>(v)))
      return false;
  }
  return true;
}

bool page_bytes(page *p, unsigned from, unsigned to, int v, u64 disk_off) {
  const u8 *d = static_cast<const u8 *>(page_address(p));
  for (unsigned i = from; i < to; i++)
    if (d[i] != (v < 0 ? disk_byte(disk_off + i) : static_cast<u8>(v)))
      return false;
  return true;
}

// Writes the file's dirty pages through its writepage and waits (the no-op
// device's files are not written by the flusher's calls).
int write_back(table_file *tf) {
  writeback_control wbc = {};
  wbc.sync_mode = WB_SYNC_ALL;
  wbc.nr_to_write = 100;
  wbc.range_end = LLONG_MAX_OFFSET;
  int err = do_writepages(tf->mapping, &wbc);
  return err ? err : filemap_fdatawait(tf->mapping);
}

test_ramdisk *patterned_disk(const char *name, block_device **bdev) {
  test_ramdisk *rd = ramdisk_create(name, 2048, 2048, 1);
  if (!rd)
    return nullptr;
  for (u64 i = 0; i < (2048ull << 9); i++)
    rd->data[i] = disk_byte(i);
  *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  if (IS_ERR(*bdev)) {
    ramdisk_destroy(rd);
    return nullptr;
  }
  map_bdev = *bdev;
  return rd;
}

}  // namespace

// A write two pages past the initialised size zero-fills from it (rounded
// to its block) up to the write, keeping the initialised bytes; an
// expansion zero-fills to the new size, and one past the file system's
// limit is refused.
ZAVIK_SELFTEST(cont_write_zero_fill, selftest_stage::late) {
  block_device *bdev;
  test_ramdisk *rd = patterned_disk("cwdisk", &bdev);
  SELFTEST_CHECK(rd);
  static table_file tf;
  table_file_init(&tf, 1500);
  tf.mapping->a_ops = &cont_test_aops;
  tf.sb.s_maxbytes = FILE_BLOCKS << BLKBITS;
  place(0, FILE_BLOCKS, 100);
  cont_initialised = 1500;

  const loff_t pos = 2 * PAGE_SIZE + 808;
  page *p = nullptr;
  void *fsdata = nullptr;
  int begun = cont_write_begin(nullptr, tf.mapping, pos, 100, 0, &p, &fsdata, table_get_block, &cont_initialised);
  loff_t rounded = cont_initialised;
  int copied = -1;
  if (!begun) {
    memset(static_cast<u8 *>(page_address(p)) + 808, 0xc4, 100);
    copied = cont_test_write_end(nullptr, tf.mapping, pos, 100, 100, p, fsdata);
  }
  int synced = write_back(&tf);
  bool filled = file_on_disk(rd, 0, 1500, -1) && file_on_disk(rd, 1500, static_cast<u64>(pos), 0) &&
                file_on_disk(rd, static_cast<u64>(pos), static_cast<u64>(pos) + 100, 0xc4);
  loff_t size_after_write = tf.ino.i_size;

  int expanded = generic_cont_expand_simple(&tf.ino, 6 * PAGE_SIZE + 10);
  synced |= write_back(&tf);
  bool expand_zeroed = file_on_disk(rd, static_cast<u64>(pos) + 100, 6 * PAGE_SIZE + 10, 0);
  loff_t size_after_expand = tf.ino.i_size;
  int too_big = generic_cont_expand_simple(&tf.ino, (FILE_BLOCKS << BLKBITS) + 1);

  truncate_inode_pages(tf.mapping, 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(begun, 0);
  SELFTEST_CHECK_EQ(rounded, 2 * PAGE_SIZE + 1024);
  SELFTEST_CHECK_EQ(copied, 100);
  SELFTEST_CHECK_EQ(synced, 0);
  SELFTEST_CHECK(filled);
  SELFTEST_CHECK_EQ(size_after_write, pos + 100);
  SELFTEST_CHECK_EQ(expanded, 0);
  SELFTEST_CHECK(expand_zeroed);
  SELFTEST_CHECK_EQ(size_after_expand, 6 * PAGE_SIZE + 10);
  SELFTEST_CHECK_EQ(too_big, -EFBIG);
  return 0;
}

// Making a mapped page writable: a page past the end gives -EFAULT and is
// left unlocked; the last, partial page is prepared only up to the end of
// file (its blocks past the end are holes that could not be allocated) and
// stays locked and dirty; a block that cannot be allocated fails the call
// with the page unlocked.
ZAVIK_SELFTEST(block_page_mkwrite_pages, selftest_stage::late) {
  block_device *bdev;
  test_ramdisk *rd = patterned_disk("mwdisk", &bdev);
  SELFTEST_CHECK(rd);
  static table_file tf;
  table_file_init(&tf, PAGE_SIZE + 1500);
  place(0, FILE_BLOCKS, 200);
  place(6, 2, HOLE);
  place(12, 4, HOLE);
  static file f;
  memset(&f, 0, sizeof(f));
  f.f_inode = &tf.ino;
  f.f_mapping = tf.mapping;
  static vm_area_struct vma;
  memset(&vma, 0, sizeof(vma));
  vma.vm_file = &f;
  vm_fault vmf = {};
  vmf.vma = &vma;

  page *past = find_or_create_page(tf.mapping, 2, GFP_KERNEL);
  SELFTEST_CHECK(past);
  unlock_page(past);
  vmf.page = past;
  int beyond = block_page_mkwrite(&vma, &vmf, table_get_block);
  bool beyond_unlocked = !PageLocked(past) && !PageDirty(past);
  put_page(past);

  page *last = find_or_create_page(tf.mapping, 1, GFP_KERNEL);
  SELFTEST_CHECK(last);
  (void)table_readpage(nullptr, last);
  wait_on_page_locked(last);
  vmf.page = last;
  int made = block_page_mkwrite(&vma, &vmf, table_get_block);
  bool locked_dirty = PageLocked(last) && PageDirty(last);
  memset(page_address(last), 0x3e, PAGE_SIZE);
  unlock_page(last);
  put_page(last);
  int synced = write_back(&tf);
  // The bytes past the end are zeroed on the way out.
  bool written = file_on_disk(rd, PAGE_SIZE, PAGE_SIZE + 1500, 0x3e) &&
                 file_on_disk(rd, PAGE_SIZE + 1500, PAGE_SIZE + 2048, 0);

  tf.ino.i_size = 4 * PAGE_SIZE;
  page *hole = find_or_create_page(tf.mapping, 3, GFP_KERNEL);
  SELFTEST_CHECK(hole);
  unlock_page(hole);
  vmf.page = hole;
  int unallocated = block_page_mkwrite(&vma, &vmf, table_get_block);
  bool hole_unlocked = !PageLocked(hole) && !PageDirty(hole);
  put_page(hole);

  truncate_inode_pages(tf.mapping, 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(beyond, -EFAULT);
  SELFTEST_CHECK(beyond_unlocked);
  SELFTEST_CHECK_EQ(made, 0);
  SELFTEST_CHECK(locked_dirty);
  SELFTEST_CHECK_EQ(synced, 0);
  SELFTEST_CHECK(written);
  SELFTEST_CHECK_EQ(unallocated, -EIO);
  SELFTEST_CHECK(hole_unlocked);
  return 0;
}

// Writes into pages kept without buffers: a partial-block write reads the
// rest of the page first and leaves the page without buffers, written back
// whole, also where an earlier read failed; a failing allocation leaves a normal buffer page whose new block
// shows zeroes, never what the page held; truncation zeroes the tail of the
// block through a read of the page.
ZAVIK_SELFTEST(nobh_write, selftest_stage::late) {
  block_device *bdev;
  test_ramdisk *rd = patterned_disk("nbdisk", &bdev);
  SELFTEST_CHECK(rd);
  static table_file tf;
  table_file_init(&tf, 4 * PAGE_SIZE);
  tf.mapping->a_ops = &nobh_test_aops;
  place(0, FILE_BLOCKS, 300);
  place(NOBH_NEW_BLOCK, 4, HOLE);

  const loff_t pos = PAGE_SIZE + 1100;
  page *p = nullptr;
  void *fsdata = nullptr;
  unsigned reads = rd->reads;
  int begun = nobh_write_begin(tf.mapping, pos, 500, 0, &p, &fsdata, nobh_get_block);
  reads = rd->reads - reads;
  bool chain = fsdata != nullptr;
  int copied = -1;
  bool whole = false;
  if (!begun) {
    whole = page_bytes(p, 0, 1100, -1, 304u << BLKBITS) && page_bytes(p, 1600, PAGE_SIZE, -1, 304u << BLKBITS);
    memset(static_cast<u8 *>(page_address(p)) + 1100, 0xab, 500);
    copied = nobh_write_end(nullptr, tf.mapping, pos, 500, 500, p, fsdata);
  }
  bool no_buffers = !cached_with_buffers(&tf, 1);
  int synced = write_back(&tf);
  bool on_disk = file_on_disk(rd, PAGE_SIZE, static_cast<u64>(pos), -1) &&
                 file_on_disk(rd, static_cast<u64>(pos), static_cast<u64>(pos) + 500, 0xab) &&
                 file_on_disk(rd, static_cast<u64>(pos) + 500, 2 * PAGE_SIZE, -1);

  // Page 0 as a failed read leaves it: mapped to disk, not up to date.
  page *unread = find_or_create_page(tf.mapping, 0, GFP_KERNEL);
  SELFTEST_CHECK(unread);
  memset(page_address(unread), 0x5a, PAGE_SIZE);
  SetPageMappedToDisk(unread);
  unlock_page(unread);
  put_page(unread);
  int rewritten = nobh_write_begin(tf.mapping, 10, 20, 0, &p, &fsdata, nobh_get_block);
  if (!rewritten) {
    memset(static_cast<u8 *>(page_address(p)) + 10, 0xab, 20);
    rewritten = nobh_write_end(nullptr, tf.mapping, 10, 20, 20, p, fsdata) == 20 ? 0 : -1;
  }
  rewritten |= write_back(&tf);
  bool unread_kept = file_on_disk(rd, 0, 10, -1) && file_on_disk(rd, 10, 30, 0xab) &&
                     file_on_disk(rd, 30, PAGE_SIZE, -1);

  // Page 2: block 8 is allocated new, block 9 cannot be: the write fails.
  page *stale = find_or_create_page(tf.mapping, 2, GFP_KERNEL);
  SELFTEST_CHECK(stale);
  memset(page_address(stale), 0x5a, PAGE_SIZE);
  unlock_page(stale);
  p = reinterpret_cast<page *>(1);
  int failed = nobh_write_begin(tf.mapping, 2 * PAGE_SIZE + 100, 3000, 0, &p, &fsdata, nobh_get_block);
  bool released = p == nullptr && !PageLocked(stale);
  bool buffer_page = page_has_buffers(stale);
  bool new_zeroed = false;
  if (buffer_page) {
    buffer_head *bh = page_buffers(stale);
    new_zeroed = !buffer_new(bh) && buffer_uptodate(bh) && buffer_dirty(bh) && page_bytes(stale, 0, 1024, 0, 0);
  }
  put_page(stale);

  // Truncation to 1300 bytes into page 3 of a page not yet read.
  int boundary = nobh_truncate_page(tf.mapping, 3 * PAGE_SIZE + 1024, nobh_get_block);
  int truncated = nobh_truncate_page(tf.mapping, 3 * PAGE_SIZE + 1300, nobh_get_block);
  page *t = find_get_page(tf.mapping, 3);
  bool tail = t && PageUptodate(t) && PageDirty(t) && !page_has_buffers(t) &&
              page_bytes(t, 0, 1300, -1, 312u << BLKBITS) && page_bytes(t, 1300, 2048, 0, 0) &&
              page_bytes(t, 2048, PAGE_SIZE, -1, 312u << BLKBITS);
  if (t)
    put_page(t);

  truncate_inode_pages(tf.mapping, 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  SELFTEST_CHECK_EQ(begun, 0);
  SELFTEST_CHECK(reads >= 1);
  SELFTEST_CHECK(chain && whole);
  SELFTEST_CHECK_EQ(copied, 500);
  SELFTEST_CHECK(no_buffers);
  SELFTEST_CHECK_EQ(synced, 0);
  SELFTEST_CHECK(on_disk);
  SELFTEST_CHECK_EQ(rewritten, 0);
  SELFTEST_CHECK(unread_kept);
  SELFTEST_CHECK_EQ(failed, -EIO);
  SELFTEST_CHECK(released);
  SELFTEST_CHECK(buffer_page && new_zeroed);
  SELFTEST_CHECK_EQ(boundary, 0);
  SELFTEST_CHECK_EQ(truncated, 0);
  SELFTEST_CHECK(tail);
  return 0;
}

}  // namespace zavik
