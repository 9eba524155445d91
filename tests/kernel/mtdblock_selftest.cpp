// The MTD block device and its translation layer over RAM flash devices the
// test registers: the erase-block cache and its write-back, corrected reads,
// a failed write-back reported and retried, flash without erase, read-only
// devices, removal while open, the names of a partitioned translation
// driver, and mounts by MTD name, number and block node.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/dcache.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/genhd.h>
#include <zavik/gfp.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/mount.h>
#include <zavik/mtd/blktrans.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/mtd/super.h>
#include <zavik/printk.h>
#include <zavik/sched.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>
#include <zavik/vmalloc.h>

#include "ramdisk.h"

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long,
                                    unsigned long high, unsigned long low);

namespace {

constexpr unsigned BLKFLSBUF = 0x20001261;
constexpr u32 ERASE = 4096;

// A flash device in memory that counts its operations and fails on request.
struct ram_flash {
  mtd_info mtd;
  u8 *data;
  int erases, writes, syncs;
  int bitflips;     // reported by every read
  bool fail_erase;  // erases fail with -EIO
};

ram_flash *ram_of(mtd_info *mtd) { return container_of(mtd, ram_flash, mtd); }

int ram_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  memcpy(buf, ram_of(mtd)->data + from, len);
  *retlen = len;
  return ram_of(mtd)->bitflips;
}

int ram_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  ram_flash *r = ram_of(mtd);
  r->writes++;
  memcpy(r->data + to, buf, len);
  *retlen = len;
  return 0;
}

int ram_erase(mtd_info *mtd, erase_info *e) {
  ram_flash *r = ram_of(mtd);
  if (r->fail_erase) {
    e->state = MTD_ERASE_FAILED;
    mtd_erase_callback(e);
    return -EIO;
  }
  r->erases++;
  memset(r->data + e->addr, 0xff, e->len);
  e->state = MTD_ERASE_DONE;
  mtd_erase_callback(e);
  return 0;
}

void ram_sync(mtd_info *mtd) { ram_of(mtd)->syncs++; }

u8 pattern(u32 off) { return static_cast<u8>(off * 13 + (off >> 8)); }

ram_flash *ram_flash_add(const char *name, u32 size, u32 flags) {
  auto *r = static_cast<ram_flash *>(kzalloc(sizeof(ram_flash), GFP_KERNEL));
  if (!r)
    return nullptr;
  r->data = static_cast<u8 *>(vmalloc(size));
  for (u32 i = 0; i < size; i++)
    r->data[i] = pattern(i);
  r->mtd.type = MTD_RAM;
  r->mtd.flags = flags;
  r->mtd.size = size;
  r->mtd.erasesize = ERASE;
  r->mtd.writesize = 1;
  r->mtd.ecc_strength = 4;
  r->mtd.bitflip_threshold = 1;
  r->mtd.name = name;
  r->mtd._read = ram_read;
  r->mtd._write = ram_write;
  r->mtd._erase = ram_erase;
  r->mtd._sync = ram_sync;
  if (add_mtd_device(&r->mtd)) {
    vfree(r->data);
    kfree(r);
    return nullptr;
  }
  return r;
}

void ram_flash_remove(ram_flash *r) {
  if (r->mtd.dev.type)
    (void)del_mtd_device(&r->mtd);
  vfree(r->data);
  kfree(r);
}

u32 block_devt(const ram_flash *r) { return MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(r->mtd.index)); }

// One sector read or written through the block layer.
int sector_io(block_device *bdev, u64 sector, u8 *buf, bool write) {
  page *pg = alloc_page(GFP_KERNEL);
  if (!pg)
    return -ENOMEM;
  u8 *mem = static_cast<u8 *>(page_address(pg));
  if (write)
    memcpy(mem, buf, 512);
  bio *b = bio_alloc(GFP_KERNEL, 1);
  b->bi_disk = bdev->bd_disk;
  b->bi_iter.bi_sector = sector;
  b->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
  bio_add_page(b, pg, 512, 0);
  const int ret = submit_bio_wait(b);
  bio_put(b);
  if (!write && !ret)
    memcpy(buf, mem, 512);
  __free_page(pg);
  return ret;
}

bool sector_is_pattern(const u8 *buf, u32 off) {
  for (u32 i = 0; i < 512; i++)
    if (buf[i] != pattern(off + i))
      return false;
  return true;
}

}  // namespace

// Reads from the flash, writes gathered in the erase-block cache and written
// back whole when another block is written, on BLKFLSBUF and on release.
ZAVIK_SELFTEST(mtdblock_cache, selftest_stage::late) {
  ram_flash *r = ram_flash_add("mbt-ram", 4 * ERASE, MTD_WRITEABLE);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  int part;
  gendisk *disk = get_gendisk(block_devt(r), &part);
  SELFTEST_CHECK(disk);
  char want[32];
  snprintf(want, sizeof(want), "mtdblock%d", r->mtd.index);
  SELFTEST_CHECK(!strcmp(disk->disk_name, want));
  SELFTEST_CHECK_EQ(get_capacity(disk), 32u);
  SELFTEST_CHECK(!get_disk_ro(disk));

  block_device *bdev = blkdev_get_by_dev(block_devt(r), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  bool open = true;
  scope_exit close([&] {
    r->fail_erase = false;
    if (open)
      blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  });
  static u8 buf[512], mine[512];
  SELFTEST_CHECK_EQ(sector_io(bdev, 1, buf, false), 0);
  SELFTEST_CHECK(sector_is_pattern(buf, 512));

  // One sector into block 0: cached, the flash untouched, read back from
  // the cache beside the block's other sectors.
  memset(mine, 0x5a, sizeof(mine));
  SELFTEST_CHECK_EQ(sector_io(bdev, 1, mine, true), 0);
  SELFTEST_CHECK_EQ(r->erases, 0);
  SELFTEST_CHECK(sector_is_pattern(r->data + 512, 512));
  SELFTEST_CHECK_EQ(sector_io(bdev, 1, buf, false), 0);
  SELFTEST_CHECK(!memcmp(buf, mine, 512));
  SELFTEST_CHECK_EQ(sector_io(bdev, 2, buf, false), 0);
  SELFTEST_CHECK(sector_is_pattern(buf, 1024));

  // A sector of block 1 writes block 0 back: one erase, one program of the
  // whole block, its other sectors kept.
  memset(mine, 0xa5, sizeof(mine));
  SELFTEST_CHECK_EQ(sector_io(bdev, 9, mine, true), 0);
  SELFTEST_CHECK_EQ(r->erases, 1);
  SELFTEST_CHECK_EQ(r->writes, 1);
  SELFTEST_CHECK_EQ(r->data[512], 0x5a);
  SELFTEST_CHECK_EQ(r->data[1023], 0x5a);
  SELFTEST_CHECK(sector_is_pattern(r->data, 0));
  SELFTEST_CHECK(sector_is_pattern(r->data + 1024, 1024));

  // Corrected bit flips leave valid data: the read succeeds.
  r->bitflips = 1;
  SELFTEST_CHECK_EQ(sector_io(bdev, 20, buf, false), 0);
  SELFTEST_CHECK(sector_is_pattern(buf, 20 * 512));
  r->bitflips = 0;

  // A failed write-back fails BLKFLSBUF and keeps the data cached; the next
  // one writes it.
  r->fail_erase = true;
  SELFTEST_CHECK_EQ(ioctl_by_bdev(bdev, BLKFLSBUF, 0), -EIO);
  SELFTEST_CHECK(sector_is_pattern(r->data + 9 * 512, 9 * 512));
  SELFTEST_CHECK_EQ(sector_io(bdev, 9, buf, false), 0);
  SELFTEST_CHECK(!memcmp(buf, mine, 512));
  r->fail_erase = false;
  SELFTEST_CHECK_EQ(ioctl_by_bdev(bdev, BLKFLSBUF, 0), 0);
  SELFTEST_CHECK_EQ(r->erases, 2);
  SELFTEST_CHECK_EQ(r->data[9 * 512], 0xa5);
  SELFTEST_CHECK_EQ(ioctl_by_bdev(bdev, 0x58ff, 0), -ENOTTY);

  // Past the end: an I/O error, nothing read.
  SELFTEST_CHECK(sector_io(bdev, 32, buf, false) != 0);

  // The release writes the cache back and syncs a device opened for writing.
  SELFTEST_CHECK_EQ(sector_io(bdev, 30, mine, true), 0);
  SELFTEST_CHECK_EQ(r->erases, 2);
  open = false;
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  SELFTEST_CHECK_EQ(r->erases, 3);
  SELFTEST_CHECK_EQ(r->data[30 * 512], 0xa5);
  SELFTEST_CHECK(r->syncs >= 1);
  return 0;
}

// Flash without erase gets no cache; a read-only device a read-only disk;
// removal while open releases the device once and fails later requests.
ZAVIK_SELFTEST(mtdblock_devices, selftest_stage::late) {
  ram_flash *direct = ram_flash_add("mbt-noerase", 2 * ERASE, MTD_WRITEABLE | MTD_NO_ERASE);
  SELFTEST_CHECK(direct);
  scope_exit drop_direct([&] { ram_flash_remove(direct); });
  block_device *bdev = blkdev_get_by_dev(block_devt(direct), FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  static u8 buf[512];
  memset(buf, 0x33, sizeof(buf));
  SELFTEST_CHECK_EQ(sector_io(bdev, 3, buf, true), 0);
  SELFTEST_CHECK_EQ(direct->erases, 0);
  SELFTEST_CHECK_EQ(direct->writes, 1);
  SELFTEST_CHECK_EQ(direct->data[3 * 512 + 511], 0x33);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);

  ram_flash *ro = ram_flash_add("mbt-ro", 2 * ERASE, 0);
  SELFTEST_CHECK(ro);
  scope_exit drop_ro([&] { ram_flash_remove(ro); });
  int part;
  SELFTEST_CHECK(get_disk_ro(get_gendisk(block_devt(ro), &part)));
  (void)sys_mkdir("/mbt", 0700);
  (void)sys_unlink("/mbt/ro");
  SELFTEST_CHECK_EQ(sys_mknod("/mbt/ro", S_IFBLK | 0600, new_encode_dev(block_devt(ro))), 0);
  SELFTEST_CHECK(PTR_ERR(blkdev_get_by_path("/mbt/ro", FMODE_READ | FMODE_WRITE, nullptr)) == -EACCES);
  long fd = sys_open("/mbt/ro", O_RDWR, 0);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_pwrite64(static_cast<unsigned>(fd), reinterpret_cast<const char *>(buf), 512, 0, 0, 0),
                    -EPERM);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  // Removal while open: the release (its sync) runs at removal, not again
  // at the close; requests after it fail.
  ram_flash *gone = ram_flash_add("mbt-gone", 2 * ERASE, MTD_WRITEABLE);
  SELFTEST_CHECK(gone);
  scope_exit drop_gone([&] { ram_flash_remove(gone); });
  const u32 devt = block_devt(gone);
  bdev = blkdev_get_by_dev(devt, FMODE_READ | FMODE_WRITE, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  SELFTEST_CHECK_EQ(gone->mtd.usecount, 1);
  SELFTEST_CHECK_EQ(sector_io(bdev, 1, buf, true), 0);
  SELFTEST_CHECK_EQ(del_mtd_device(&gone->mtd), 0);
  SELFTEST_CHECK_EQ(gone->erases, 1);  // the cache was written back first
  SELFTEST_CHECK_EQ(gone->syncs, 1);
  SELFTEST_CHECK(sector_io(bdev, 1, buf, false) != 0);
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  SELFTEST_CHECK_EQ(gone->syncs, 1);
  return 0;
}

namespace {

// A translation driver with partitions whose devices the test adds itself.
void tst_add_mtd(mtd_blktrans_ops *, mtd_info *) {}
void tst_remove_dev(mtd_blktrans_dev *dev) { (void)del_mtd_blktrans_dev(dev); }
int tst_readsect(mtd_blktrans_dev *, unsigned long, u8 *buf) {
  memset(buf, 0, 512);
  return 0;
}

mtd_blktrans_ops tst_tr = {
    .name = "mbt", .major = 0, .part_bits = 1, .blksize = 512, .blkshift = 0, .readsect = tst_readsect,
    .writesect = nullptr, .discard = nullptr, .background = nullptr, .getgeo = nullptr, .flush = nullptr,
    .open = nullptr, .release = nullptr, .add_mtd = tst_add_mtd, .remove_dev = tst_remove_dev,
    .devs = {}, .list = {}, .owner = nullptr,
};

int tst_add(mtd_info *mtd, int devnum, mtd_blktrans_dev **out) {
  auto *dev = static_cast<mtd_blktrans_dev *>(kzalloc(sizeof(mtd_blktrans_dev), GFP_KERNEL));
  dev->tr = &tst_tr;
  dev->mtd = mtd;
  dev->devnum = devnum;
  // Zero-sized: a disk with partitions would otherwise be scanned at once,
  // and the scan's open waits for the table mutex held here.
  dev->size = 0;
  mutex_lock(&mtd_table_mutex);
  const int ret = add_mtd_blktrans_dev(dev);
  mutex_unlock(&mtd_table_mutex);
  if (ret)
    kfree(dev);
  else
    *out = dev;
  return ret;
}

}  // namespace

// Device names of a driver with partitions: a to z, then aa to zz; 702 and
// a taken number refused, -1 taking the first free one. Without partitions
// the number follows the name (mtdblockN, above).
ZAVIK_SELFTEST(mtdblock_names, selftest_stage::late) {
  ram_flash *r = ram_flash_add("mbt-names", 2 * ERASE, MTD_WRITEABLE);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  SELFTEST_CHECK_EQ(register_mtd_blktrans(&tst_tr), 0);
  scope_exit dereg([&] { (void)deregister_mtd_blktrans(&tst_tr); });
  SELFTEST_CHECK(tst_tr.major > 0);

  static const struct {
    int devnum;
    const char *name;
  } rows[] = {{0, "mbta"}, {25, "mbtz"}, {26, "mbtaa"}, {701, "mbtzz"}};
  for (auto &row : rows) {
    mtd_blktrans_dev *dev = nullptr;
    SELFTEST_CHECK_EQ(tst_add(&r->mtd, row.devnum, &dev), 0);
    SELFTEST_CHECK(!strcmp(dev->disk->disk_name, row.name));
    SELFTEST_CHECK_EQ(dev->disk->first_minor, row.devnum << 1);
    SELFTEST_CHECK(get_disk_ro(dev->disk));  // no writesect
  }
  mtd_blktrans_dev *dev = nullptr;
  SELFTEST_CHECK_EQ(tst_add(&r->mtd, 702, &dev), -EBUSY);
  SELFTEST_CHECK_EQ(tst_add(&r->mtd, 25, &dev), -EBUSY);
  SELFTEST_CHECK_EQ(tst_add(&r->mtd, -1, &dev), 0);
  SELFTEST_CHECK_EQ(dev->devnum, 1);
  SELFTEST_CHECK(!strcmp(dev->disk->disk_name, "mbtb"));
  int n = 0, last = -1;
  mtd_blktrans_dev *d;
  list_for_each_entry(d, &tst_tr.devs, list) {
    SELFTEST_CHECK(d->devnum > last);
    last = d->devnum;
    n++;
  }
  SELFTEST_CHECK_EQ(n, 5);
  return 0;
}

namespace {

// A file system on an MTD device; data "fail" makes its fill fail.
int mtdt_fill_super(super_block *sb, void *data, int) {
  if (data && !strcmp(static_cast<const char *>(data), "fail"))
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

dentry *mtdt_mount(file_system_type *type, int flags, const char *dev_name, void *data) {
  return mount_mtd(type, flags, dev_name, data, mtdt_fill_super);
}

file_system_type mtdt_type = {.name = "mtdt", .mount = mtdt_mount, .kill_sb = kill_mtd_super};

long mount_err(int flags, const char *name, const char *data = nullptr) {
  vfsmount *m = vfs_kern_mount(&mtdt_type, flags, name, const_cast<char *>(data));
  if (!IS_ERR(m)) {
    kern_unmount(m);
    return 0;
  }
  return PTR_ERR(m);
}

}  // namespace

// Mounts by "mtd:NAME", "mtdN" and a /dev/mtdblockN node share one super
// block; other names and nodes of other disks are refused.
ZAVIK_SELFTEST(mtd_mount, selftest_stage::late) {
  ram_flash *r = ram_flash_add("mbt-mount", 2 * ERASE, MTD_WRITEABLE);
  SELFTEST_CHECK(r);
  scope_exit drop([&] { ram_flash_remove(r); });
  test_ramdisk *rd = ramdisk_create("mbtdisk", 64, 0, 1);
  SELFTEST_CHECK(rd);
  scope_exit drop_rd([&] { ramdisk_destroy(rd); });
  (void)sys_mkdir("/mbt", 0700);
  (void)sys_unlink("/mbt/blk");
  (void)sys_unlink("/mbt/disk");
  (void)sys_unlink("/mbt/disk2");
  SELFTEST_CHECK_EQ(sys_mknod("/mbt/blk", S_IFBLK | 0600, new_encode_dev(block_devt(r))), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/mbt/disk", S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))), 0);
  SELFTEST_CHECK_EQ(sys_mknod("/mbt/disk2", S_IFBLK | 0600, new_encode_dev(disk_devt(rd->disk))), 0);

  vfsmount *m = vfs_kern_mount(&mtdt_type, 0, "mtd:mbt-mount", nullptr);
  SELFTEST_CHECK(!IS_ERR(m));
  SELFTEST_CHECK(m->mnt_sb->s_mtd == &r->mtd);
  SELFTEST_CHECK_EQ(m->mnt_sb->s_dev, block_devt(r));
  SELFTEST_CHECK(m->mnt_sb->s_bdi == mtd_bdi);
  SELFTEST_CHECK_EQ(r->mtd.usecount, 1);
  char num[16], numx[16];
  snprintf(num, sizeof(num), "mtd%d", r->mtd.index);
  snprintf(numx, sizeof(numx), "mtd%dx", r->mtd.index);
  const char *const shared[] = {"mtd:mbt-mount", num, "/mbt/blk"};
  for (const char *name : shared) {
    vfsmount *again = vfs_kern_mount(&mtdt_type, 0, name, nullptr);
    SELFTEST_CHECK(!IS_ERR(again));
    SELFTEST_CHECK(again->mnt_sb == m->mnt_sb);
    kern_unmount(again);
  }
  SELFTEST_CHECK_EQ(r->mtd.usecount, 1);  // the shared super block's one reference
  kern_unmount(m);
  // The last reference of a kernel mount goes a tick later.
  for (int i = 0; i < 20 && r->mtd.usecount; i++)
    schedule_timeout_uninterruptible(1);
  SELFTEST_CHECK_EQ(r->mtd.usecount, 0);

  static const struct {
    int flags;
    const char *name;
    long err;
  } refused[] = {
      {0, "mtd:mbt-nosuch", -ENOENT},  // with the not-found notice, then tried as a path
      {0, "mtd9999", -ENODEV},
      {0, "/mbt/disk", -EINVAL},  // with the non-MTD notice
      {static_cast<int>(SBF_SILENT), "/mbt/disk2", -EINVAL},  // silent: no notice
      {0, "/mbt/none", -ENOENT},
  };
  for (auto &row : refused)
    SELFTEST_CHECK_EQ(mount_err(row.flags, row.name), row.err);
  SELFTEST_CHECK_EQ(mount_err(0, numx), -ENOENT);
  SELFTEST_CHECK(PTR_ERR(mount_mtd(&mtdt_type, 0, nullptr, nullptr, mtdt_fill_super)) == -EINVAL);
  // A failed fill releases the device it took.
  SELFTEST_CHECK_EQ(mount_err(0, "mtd:mbt-mount", "fail"), -EINVAL);
  SELFTEST_CHECK_EQ(r->mtd.usecount, 0);
  return 0;
}

}  // namespace zavik
