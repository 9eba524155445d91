// Self-tests of block devices on the test image's RAM disk: the buffer
// cache over a device's page cache, opening with claims and partitions,
// block sizes, and the operations of a device node (reads, writes at the
// end, direct I/O, fallocate, fsync, write errors and the sync calls).
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/buffer_head.h>
#include <zavik/capability.h>
#include <zavik/cred.h>
#include <zavik/dcache.h>
#include <zavik/mount.h>
#include <zavik/namei.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fdtable.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syslog.h>
#include <zavik/syscalls.h>
#include <zavik/uio.h>
#include <zavik/vmalloc.h>

#include "ramdisk.h"
#include "user_program.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long,
                                    unsigned long high, unsigned long low);
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long,
                                   unsigned long high, unsigned long low);

namespace {

u8 pattern_byte(u64 off) { return static_cast<u8>(off * 7 + (off >> 9)); }

test_ramdisk *patterned_disk(const char *name, u64 sectors, u64 data_sectors, int minors) {
  test_ramdisk *rd = ramdisk_create(name, sectors, data_sectors, minors);
  if (rd)
    for (u64 i = 0; i < (data_sectors << 9); i++)
      rd->data[i] = pattern_byte(i);
  return rd;
}

bool matches_pattern(const u8 *buf, u64 off, size_t len) {
  for (size_t i = 0; i < len; i++)
    if (buf[i] != pattern_byte(off + i))
      return false;
  return true;
}

long pwrite(long fd, const void *buf, size_t len, loff_t pos) {
  return sys_pwrite64(static_cast<unsigned>(fd), static_cast<const char *>(buf), len, 0,
                      static_cast<unsigned long>(static_cast<u64>(pos) >> 32), static_cast<unsigned long>(pos));
}

long pread(long fd, void *buf, size_t len, loff_t pos) {
  return sys_pread64(static_cast<unsigned>(fd), static_cast<char *>(buf), len, 0,
                     static_cast<unsigned long>(static_cast<u64>(pos) >> 32), static_cast<unsigned long>(pos));
}

long sync_file_range(int fd, u64 off, u64 n, unsigned flags) {
  return sys_sync_file_range(fd, 0, static_cast<unsigned long>(off >> 32), static_cast<unsigned long>(off),
                             static_cast<unsigned long>(n >> 32), static_cast<unsigned long>(n), flags);
}

}  // namespace

// Device blocks through the buffer cache: size checks, the lookup cache,
// the device end, a read bio cut at the end, and a write reaching the disk.
ZAVIK_SELFTEST(bdev_buffer_cache, selftest_stage::late) {
  // 2001 sectors: the last 1024-byte block is half beyond the end.
  test_ramdisk *rd = patterned_disk("bhdisk", 2001, 2001, 1);
  SELFTEST_CHECK(rd);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  SELFTEST_CHECK_EQ(bdev->bd_block_size, 512u);
  SELFTEST_CHECK_EQ(set_blocksize(bdev, 1024), 0);

  const unsigned bad_sizes[] = {256, 768, 8192};
  for (unsigned size : bad_sizes)
    SELFTEST_CHECK(!__getblk(bdev, 0, size));

  buffer_head *bh = __bread(bdev, 3, 1024);
  SELFTEST_CHECK(bh && buffer_uptodate(bh) && buffer_mapped(bh));
  SELFTEST_CHECK(matches_pattern(reinterpret_cast<u8 *>(bh->b_data), 3072, 1024));
  // The lookup cache holds one reference: it goes when sixteen newer
  // buffers have pushed the block out, not before.
  brelse(bh);
  SELFTEST_CHECK_EQ(atomic_read(&bh->b_count), 1);
  for (u64 b = 100; b < 115; b++)
    brelse(__bread(bdev, b, 1024));
  SELFTEST_CHECK_EQ(atomic_read(&bh->b_count), 1);
  brelse(__bread(bdev, 115, 1024));
  SELFTEST_CHECK_EQ(atomic_read(&bh->b_count), 0);
  // A hit moves the block first again: found, it is in the cache once more.
  buffer_head *again = __find_get_block(bdev, 3, 1024);
  SELFTEST_CHECK(again == bh);
  SELFTEST_CHECK_EQ(atomic_read(&bh->b_count), 2);
  brelse(again);

  // Block 999 is whole; block 1000 runs past the end and is not handed out.
  buffer_head *last = __bread(bdev, 999, 1024);
  SELFTEST_CHECK(last && matches_pattern(reinterpret_cast<u8 *>(last->b_data), 999 * 1024, 1024));
  brelse(last);
  SELFTEST_CHECK(!__getblk(bdev, 1000, 1024));

  // A read submitted for that block anyway is cut at the end: the part
  // beyond it comes back zeroed.
  page *pg = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(pg);
  memset(page_address(pg), 0xee, PAGE_SIZE);
  buffer_head *tail = alloc_buffer_head(GFP_KERNEL);
  SELFTEST_CHECK(tail);
  set_bh_page(tail, pg, 0);
  tail->b_size = 1024;
  tail->b_blocknr = 1000;
  tail->b_bdev = bdev;
  set_buffer_mapped(tail);
  lock_buffer(tail);
  get_bh(tail);
  tail->b_end_io = end_buffer_read_sync;
  submit_bh(REQ_OP_READ, 0, tail);
  wait_on_buffer(tail);
  const u8 *t = static_cast<const u8 *>(page_address(pg));
  SELFTEST_CHECK(buffer_uptodate(tail));
  SELFTEST_CHECK(matches_pattern(t, 1000 * 1024, 512));
  bool zeroed = true;
  for (int i = 512; i < 1024; i++)
    zeroed = zeroed && !t[i];
  SELFTEST_CHECK(zeroed);
  SELFTEST_CHECK_EQ(t[1024], 0xee);
  free_buffer_head(tail);
  __free_page(pg);

  // A modified block written synchronously reaches the disk; a clean one
  // is not written again.
  bh = __bread(bdev, 5, 1024);
  SELFTEST_CHECK(bh);
  bh->b_data[10] = 0x5a;
  mark_buffer_dirty(bh);
  SELFTEST_CHECK(buffer_dirty(bh));
  SELFTEST_CHECK_EQ(sync_dirty_buffer(bh), 0);
  SELFTEST_CHECK_EQ(rd->data[5 * 1024 + 10], 0x5a);
  SELFTEST_CHECK(!buffer_dirty(bh));
  rd->data[5 * 1024 + 10] = 0;
  SELFTEST_CHECK_EQ(sync_dirty_buffer(bh), 0);
  SELFTEST_CHECK_EQ(rd->data[5 * 1024 + 10], 0);
  rd->data[5 * 1024 + 10] = pattern_byte(5 * 1024 + 10);
  brelse(bh);

  // Holes and data as the cache knows them: a range with no cached page is
  // a hole and has no data; in a page of up-to-date buffers there is no hole.
  inode *bd_inode = bdev->bd_inode;
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 500 * 1024, 4096, SEEK_HOLE), 500 * 1024);
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 500 * 1024, 4096, SEEK_DATA), -ENOENT);
  for (u64 b = 0; b < 4; b++)
    brelse(__bread(bdev, b, 1024));
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 0, 4096, SEEK_HOLE), -ENOENT);
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 100, 4096, SEEK_DATA), 100);
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 0, 0, SEEK_DATA), -ENOENT);
  // Only part of page 2 was read: the hole starts after its last read block.
  brelse(__bread(bdev, 8, 1024));
  SELFTEST_CHECK_EQ(page_cache_seek_hole_data(bd_inode, 8192, 4096, SEEK_HOLE), 9 * 1024);

  // Another block size drops the cached buffers of the old one.
  SELFTEST_CHECK_EQ(set_blocksize(bdev, 4096), 0);
  SELFTEST_CHECK(!__find_get_block(bdev, 3, 1024));
  bh = __bread(bdev, 1, 4096);
  SELFTEST_CHECK(bh && matches_pattern(reinterpret_cast<u8 *>(bh->b_data), 4096, 4096));
  brelse(bh);

  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  ramdisk_destroy(rd);
  return 0;
}

// Opening with exclusive claims on a disk and its partitions, the initial
// and explicit block sizes, and freeze counting.
ZAVIK_SELFTEST(bdev_open_claims, selftest_stage::late) {
  test_ramdisk *rd = patterned_disk("cldisk", 4096, 0, 4);
  SELFTEST_CHECK(rd);
  gendisk *disk = rd->disk;
  SELFTEST_CHECK(!IS_ERR(add_partition(disk, 1, 64, 512, 0, nullptr)));
  SELFTEST_CHECK(!IS_ERR(add_partition(disk, 2, 1024, 512, 0, nullptr)));
  const u32 whole = disk_devt(disk), p1 = whole + 1, p2 = whole + 2;
  int h1, h2;  // two holders
  constexpr u32 R = FMODE_READ, X = FMODE_READ | FMODE_EXCL;
  struct step {
    u32 dev;
    u32 mode;
    void *holder;
    int result;
  };
  // Each sequence runs with everything before it in the sequence held.
  const step partitions_first[] = {
      {p1, X, &h1, 0}, {p2, X, &h2, 0}, {whole, X, &h1, -EBUSY}, {whole, R, nullptr, 0}, {p1, X, &h2, -EBUSY},
      {p1, X, &h1, 0},
  };
  const step whole_first[] = {
      {whole, X, &h1, 0}, {p1, X, &h2, -EBUSY}, {p1, X, &h1, -EBUSY}, {p1, R, nullptr, 0}, {whole, X, &h1, 0},
  };
  const struct {
    const step *steps;
    int count;
  } sequences[] = {{partitions_first, 6}, {whole_first, 5}};
  for (const auto &seq : sequences) {
    block_device *held[8];
    u32 modes[8];
    int n = 0;
    for (int i = 0; i < seq.count; i++) {
      const step &s = seq.steps[i];
      block_device *b = blkdev_get_by_dev(s.dev, s.mode, s.holder);
      SELFTEST_CHECK_EQ(IS_ERR(b) ? PTR_ERR(b) : 0, s.result);
      if (!IS_ERR(b)) {
        held[n] = b;
        modes[n++] = s.mode;
      }
    }
    block_device *w = bdget(whole);
    SELFTEST_CHECK(w->bd_openers > 0);
    while (n--)
      blkdev_put(held[n], modes[n]);
    // The last partition's close closed the whole disk too.
    SELFTEST_CHECK_EQ(w->bd_openers, 0);
    SELFTEST_CHECK_EQ(w->bd_holders, 0);
    SELFTEST_CHECK(!w->bd_holder);
    bdput(w);
  }

  // The initial block size follows the lowest set bit of the size.
  block_device *b = blkdev_get_by_dev(whole, R, nullptr);
  SELFTEST_CHECK(!IS_ERR(b));
  SELFTEST_CHECK_EQ(b->bd_block_size, 4096u);
  const struct {
    loff_t size;
    unsigned block;
  } sizes[] = {{1000960, 512}, {1000448, 1024}, {1048576, 4096}};
  for (const auto &c : sizes) {
    bd_set_size(b, c.size);
    set_init_blocksize(b);
    SELFTEST_CHECK_EQ(b->bd_block_size, c.block);
    SELFTEST_CHECK_EQ(1u << b->bd_inode->i_blkbits, c.block);
  }
  bd_set_size(b, 4096 << 9);
  SELFTEST_CHECK_EQ(set_blocksize(b, 3000), -EINVAL);
  SELFTEST_CHECK_EQ(set_blocksize(b, 8192), -EINVAL);
  blk_queue_logical_block_size(rd->queue, 4096);
  SELFTEST_CHECK_EQ(set_blocksize(b, 2048), -EINVAL);
  SELFTEST_CHECK_EQ(set_blocksize(b, 4096), 0);
  blk_queue_logical_block_size(rd->queue, 512);

  // Thawing what was never frozen fails; a second freeze only counts.
  SELFTEST_CHECK_EQ(thaw_bdev(b, nullptr), -EINVAL);
  SELFTEST_CHECK(!freeze_bdev(b));
  SELFTEST_CHECK(!freeze_bdev(b));
  SELFTEST_CHECK_EQ(b->bd_fsfreeze_count, 2);
  SELFTEST_CHECK_EQ(thaw_bdev(b, nullptr), 0);
  SELFTEST_CHECK_EQ(thaw_bdev(b, nullptr), 0);
  SELFTEST_CHECK_EQ(thaw_bdev(b, nullptr), -EINVAL);
  blkdev_put(b, R);
  ramdisk_destroy(rd);
  return 0;
}

namespace {

// Direct I/O of npages pages at pos through the device file, into pages of
// the kernel: bytes transferred or an error; the pages are kept in pages.
ssize_t direct_read(file *f, loff_t pos, page **pages, bio_vec *vec, int npages, unsigned first_len) {
  for (int i = 0; i < npages; i++) {
    vec[i].bv_page = pages[i];
    vec[i].bv_offset = 0;
    vec[i].bv_len = PAGE_SIZE;
  }
  vec[0].bv_len = first_len;
  iov_iter it;
  iov_iter_bvec(&it, ITER_BVEC | READ, vec, static_cast<unsigned long>(npages),
                first_len + static_cast<size_t>(npages - 1) * PAGE_SIZE);
  file_io_control iocb = {};
  iocb.ki_filp = f;
  iocb.ki_pos = pos;
  iocb.ki_flags = IOCB_DIRECT;
  return blkdev_direct_IO(&iocb, &it);
}

}  // namespace

// A device node: whole-device reads, writes at and across the end, a
// read-only disk, exclusive opens, direct I/O on both paths, fallocate,
// fsync, sync_file_range's checks and a write error reported by fsync.
ZAVIK_SELFTEST(bdev_file_ops, selftest_stage::late) {
  constexpr u64 SECTORS = 2600;  // 300 pages fit, with 100 sectors to spare
  test_ramdisk *rd = patterned_disk("fodisk", SECTORS, SECTORS, 1);
  SELFTEST_CHECK(rd);
  (void)sys_mkdir("/bdt", 0755);
  (void)sys_unlink("/bdt/disk");
  SELFTEST_CHECK_EQ(sys_mknod("/bdt/disk", S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))), 0);
  long fd = sys_open("/bdt/disk", O_RDWR, 0);
  SELFTEST_CHECK(fd >= 0);

  constexpr size_t SIZE = SECTORS << 9;
  u8 *buf = static_cast<u8 *>(vmalloc(SIZE + 4096));
  SELFTEST_CHECK(buf);
  size_t got = 0;
  for (long n; (n = sys_read(static_cast<unsigned>(fd), reinterpret_cast<char *>(buf) + got, 65536)) > 0;)
    got += static_cast<size_t>(n);
  SELFTEST_CHECK_EQ(got, SIZE);
  SELFTEST_CHECK(matches_pattern(buf, 0, SIZE));
  SELFTEST_CHECK_EQ(pread(fd, buf, 16, SIZE), 0);

  // At the end nothing fits; across it the write is shortened.
  memset(buf, 0xab, 1024);
  SELFTEST_CHECK_EQ(pwrite(fd, buf, 1024, SIZE), -ENOSPC);
  SELFTEST_CHECK_EQ(pwrite(fd, buf, 1024, SIZE - 512), 512);
  SELFTEST_CHECK_EQ(sys_fsync(static_cast<unsigned>(fd)), 0);  // the disk has no cache to flush
  SELFTEST_CHECK_EQ(rd->data[SIZE - 1], 0xab);
  SELFTEST_CHECK_EQ(rd->flushes, 0u);
  SELFTEST_CHECK_EQ(sys_fdatasync(static_cast<unsigned>(fd)), 0);

  // A read-only disk refuses writes through an open node.
  set_disk_ro(rd->disk, 1);
  SELFTEST_CHECK_EQ(pwrite(fd, buf, 512, 0), -EPERM);
  set_disk_ro(rd->disk, 0);

  // An exclusive open holds the device against a second one.
  long ex = sys_open("/bdt/disk", O_RDONLY | O_EXCL, 0);
  SELFTEST_CHECK(ex >= 0);
  SELFTEST_CHECK_EQ(sys_open("/bdt/disk", O_RDONLY | O_EXCL, 0), -EBUSY);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(ex)), 0);

  // Direct reads: 512-aligned works, 256-aligned is refused, 300 pages go
  // through the chain of bios, 5 through one bio with an allocated table.
  file *f = fget(static_cast<unsigned>(fd));
  SELFTEST_CHECK(f);
  static page *pages[300];
  static bio_vec vec[300];
  for (page *&p : pages) {
    p = alloc_page(GFP_KERNEL);
    SELFTEST_CHECK(p);
  }
  SELFTEST_CHECK_EQ(direct_read(f, 512, pages, vec, 1, 512), 512);
  SELFTEST_CHECK(matches_pattern(static_cast<u8 *>(page_address(pages[0])), 512, 512));
  SELFTEST_CHECK_EQ(direct_read(f, 256, pages, vec, 1, 512), -EINVAL);
  SELFTEST_CHECK_EQ(direct_read(f, 0, pages, vec, 1, 256), -EINVAL);
  SELFTEST_CHECK_EQ(direct_read(f, 4096, pages, vec, 5, PAGE_SIZE), 5 * 4096);
  bool ok = true;
  for (int i = 0; i < 5; i++)
    ok = ok && matches_pattern(static_cast<u8 *>(page_address(pages[i])), 4096 * (i + 1), PAGE_SIZE);
  SELFTEST_CHECK(ok);
  SELFTEST_CHECK_EQ(direct_read(f, 0, pages, vec, 300, PAGE_SIZE), 300 * 4096);
  for (int i = 0; i < 300; i++)
    ok = ok && matches_pattern(static_cast<u8 *>(page_address(pages[i])), 4096 * static_cast<u64>(i), PAGE_SIZE);
  SELFTEST_CHECK(ok);
  for (page *p : pages)
    __free_page(p);

  // fallocate: only the four supported combinations are carried out. The
  // RAM disk has neither write zeroes nor discard: zeroing falls back to
  // writing zero pages, punching (which may not fall back) is refused.
  constexpr int KEEP = 0x1, PUNCH = 0x2, ZERO = 0x10;
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), PUNCH, 0, 0, 0, 4096), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), 0x20, 0, 0, 0, 4096), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), PUNCH | KEEP, 0, 0, 0, 100), -EINVAL);
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), ZERO, 0, SIZE, 0, 512), -EINVAL);
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), PUNCH | KEEP, 0, 0, 0, 4096), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_fallocate(static_cast<int>(fd), ZERO, 0, 0, 0, 4096), 0);
  SELFTEST_CHECK(!memchr_inv(rd->data, 0, 4096));

  // sync_file_range: bad flags before the descriptor; past 16 TiB nothing
  // to do even for no descriptor; a character device cannot seek.
  SELFTEST_CHECK_EQ(sync_file_range(-1, 0, 0, 8), -EINVAL);
  SELFTEST_CHECK_EQ(sync_file_range(-1, 1ull << 44, 4096, 7), 0);
  SELFTEST_CHECK_EQ(sync_file_range(-1, 0, 0, 0), -EBADF);
  SELFTEST_CHECK_EQ(sync_file_range(static_cast<int>(fd), 0, 4096, 7), 0);
  (void)sys_unlink("/bdt/null");
  SELFTEST_CHECK_EQ(sys_mknod("/bdt/null", S_IFCHR | 0600, new_encode_dev(MKDEV(1, 3))), 0);
  long cfd = sys_open("/bdt/null", O_RDWR, 0);
  SELFTEST_CHECK(cfd >= 0);
  SELFTEST_CHECK_EQ(sync_file_range(static_cast<int>(cfd), 0, 4096, 2), -ESPIPE);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(cfd)), 0);
  SELFTEST_CHECK_EQ(sys_syncfs(-1), -EBADF);
  SELFTEST_CHECK_EQ(sys_sync(), 0);

  // A buffered write the disk fails is logged when it is written back, and
  // the file's fsync reports it.
  rd->data_sectors = 8;
  memset(buf, 0x11, 4096);
  SELFTEST_CHECK_EQ(pwrite(fd, buf, 4096, 4096), 4096);
  SELFTEST_CHECK_EQ(sys_fsync(static_cast<unsigned>(fd)), -EIO);
  SELFTEST_CHECK_EQ(sys_fsync(static_cast<unsigned>(fd)), 0);  // reported once
  rd->data_sectors = SECTORS;

  fput(f);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  vfree(buf);
  ramdisk_destroy(rd);
  return 0;
}

namespace {

// A file system whose first block must start with "BDFS"; its root is an
// empty directory.
int bdfs_fill_super(super_block *sb, void *, int) {
  buffer_head *bh = sb_bread(sb, 0);
  if (!bh)
    return -EIO;
  const bool ours = !memcmp(bh->b_data, "BDFS", 4);
  brelse(bh);
  if (!ours)
    return -EINVAL;
  inode *root = new_inode(sb);
  if (!root)
    return -ENOMEM;
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  root->i_op = &simple_dir_inode_operations;
  root->i_fop = &simple_dir_operations;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}

dentry *bdfs_mount(file_system_type *type, int flags, const char *dev_name, void *data) {
  return mount_bdev(type, flags, dev_name, data, bdfs_fill_super);
}

file_system_type bdfs_type = {.name = "bdfs", .mount = bdfs_mount, .kill_sb = kill_block_super};

}  // namespace

// A file system mounted on a device holds it exclusively and reads its
// blocks through the buffer cache; mounting it again shares the super block.
ZAVIK_SELFTEST(bdev_mount, selftest_stage::late) {
  test_ramdisk *rd = patterned_disk("mtdisk", 64, 64, 1);
  SELFTEST_CHECK(rd);
  (void)sys_mkdir("/bdt", 0755);
  (void)sys_unlink("/bdt/mt");
  SELFTEST_CHECK_EQ(sys_mknod("/bdt/mt", S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))), 0);
  // Not this file system's device yet: the mount fails and lets it go.
  vfsmount *m = vfs_kern_mount(&bdfs_type, 0, "/bdt/mt", nullptr);
  SELFTEST_CHECK(IS_ERR(m) && PTR_ERR(m) == -EINVAL);
  memcpy(rd->data, "BDFS", 4);
  m = vfs_kern_mount(&bdfs_type, 0, "/bdt/mt", nullptr);
  SELFTEST_CHECK(!IS_ERR(m));
  block_device *bdev = m->mnt_sb->s_bdev;
  SELFTEST_CHECK(bdev && bdev->bd_super == m->mnt_sb);
  SELFTEST_CHECK(!strcmp(m->mnt_sb->s_id, "mtdisk"));
  SELFTEST_CHECK_EQ(m->mnt_sb->s_blocksize, bdev->bd_block_size);
  SELFTEST_CHECK_EQ(sys_open("/bdt/mt", O_RDONLY | O_EXCL, 0), -EBUSY);
  vfsmount *again = vfs_kern_mount(&bdfs_type, 0, "/bdt/mt", nullptr);
  SELFTEST_CHECK(!IS_ERR(again) && again->mnt_sb == m->mnt_sb);
  SELFTEST_CHECK(IS_ERR(vfs_kern_mount(&bdfs_type, static_cast<int>(SBF_RDONLY), "/bdt/mt", nullptr)));
  kern_unmount(again);
  kern_unmount(m);
  // The last reference of a mount dropped by a kernel thread goes a tick
  // later; then the device is free again.
  long fd = -EBUSY;
  for (int i = 0; i < 20 && fd == -EBUSY; i++) {
    schedule_timeout_uninterruptible(1);
    fd = sys_open("/bdt/mt", O_RDONLY | O_EXCL, 0);
  }
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  ramdisk_destroy(rd);
  return 0;
}

// The instructions of a buffer-cache hit with all 16 slots taken (the block
// found in the last one, then moved first), and of an uncached 4 KiB read
// of a device node (the "bench" target).
ZAVIK_SELFTEST(bdev_bench, selftest_stage::late) {
  test_ramdisk *rd = patterned_disk("bndisk", 2048, 2048, 1);
  SELFTEST_CHECK(rd);
  block_device *bdev = blkdev_get_by_dev(disk_devt(rd->disk), FMODE_READ, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  for (u64 b = 0; b < 16; b++)
    brelse(__bread(bdev, b, 512));
  u32 best = ~0u, oldest = ~0u;
  for (u64 round = 0; round < 32; round++) {
    perf_start();
    buffer_head *bh = __bread(bdev, round % 16, 512);  // the oldest slot
    u32 insns = perf_read();
    SELFTEST_CHECK(bh && bh->b_blocknr == round % 16);
    brelse(bh);
    if (insns < oldest)
      oldest = insns;
  }
  for (int round = 0; round < 16; round++) {
    perf_start();
    buffer_head *bh = __bread(bdev, 15, 512);  // the newest slot
    u32 insns = perf_read();
    SELFTEST_CHECK(bh && bh->b_blocknr == 15);
    brelse(bh);
    if (insns < best)
      best = insns;
  }
  pr_info("bh bench: __bread hit in the oldest of 16 slots %u instructions (report)\n", oldest);
  pr_info("bh bench: __bread hit in the buffer cache %u instructions (budget 150)\n", best);
  SELFTEST_CHECK(best < 150);
  blkdev_put(bdev, FMODE_READ);

  (void)sys_mkdir("/bdt", 0755);
  (void)sys_unlink("/bdt/bn");
  SELFTEST_CHECK_EQ(sys_mknod("/bdt/bn", S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))), 0);
  long fd = sys_open("/bdt/bn", O_RDONLY, 0);
  SELFTEST_CHECK(fd >= 0);
  alignas(8) static u8 buf[4096];
  best = ~0u;
  for (int i = 0; i < 16; i++) {
    perf_start();
    long n = pread(fd, buf, sizeof(buf), static_cast<loff_t>(i) * 4096);
    u32 insns = perf_read();
    SELFTEST_CHECK(n == 4096 && matches_pattern(buf, static_cast<u64>(i) * 4096, 4096));
    if (insns < best)
      best = insns;
  }
  pr_info("bdev bench: uncached 4 KiB read of a block device %u instructions (report)\n", best);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  ramdisk_destroy(rd);
  return 0;
}

namespace {

int count_in(const char *text, const char *what) {
  int n = 0;
  for (const char *at = text; (at = strstr(at, what)); at += strlen(what))
    n++;
  return n;
}

}  // namespace

// The obsolete bdflush call: refused without the administration capability,
// otherwise a no-op that warns on its first five calls only.
ZAVIK_SELFTEST(bdev_bdflush, selftest_stage::late) {
  cred *c = prepare_creds();
  SELFTEST_CHECK(c);
  cap_lower(c->cap_effective, CAP_SYS_ADMIN);
  const cred *old = override_creds(c);
  long refused = sys_bdflush(0, 0);
  revert_creds(old);
  put_cred(c);
  SELFTEST_CHECK_EQ(refused, -EPERM);
  for (int i = 0; i < 6; i++)
    SELFTEST_CHECK_EQ(sys_bdflush(2, 0), 0);
  static char log[16384];
  int len = do_syslog(3, log, sizeof(log) - 1, 0);
  SELFTEST_CHECK(len > 0);
  log[len] = 0;
  SELFTEST_CHECK_EQ(count_in(log, "used the obsolete bdflush system call"), 5);
  SELFTEST_CHECK_EQ(count_in(log, "Fix your initscripts?"), 5);
  return 0;
}

}  // namespace zavik
