// Self-tests of disks and partitions on the test image's RAM disk: the
// queue and scheduler files written through sysfs, the disk's files and
// /proc lines after real I/O, partitions added, refused, rescanned and
// removed, and allocation limits.
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/kdev_t.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

#include "pseudo_read.h"
#include "ramdisk.h"

namespace zavik {

namespace {

char page_buf[4096];

// The sysfs file's text, or "" when it cannot be read.
const char *sys(const char *fmt, const char *name) {
  char path[96];
  snprintf(path, sizeof(path), fmt, name);
  if (read_pseudo("sysfs", path, page_buf, sizeof(page_buf)) < 0)
    page_buf[0] = 0;
  return page_buf;
}

long sys_write(const char *path, const char *text) { return write_pseudo("sysfs", path, text, strlen(text)); }

const char *proc(const char *name) {
  if (read_pseudo("proc", name, page_buf, sizeof(page_buf)) < 0)
    page_buf[0] = 0;
  return page_buf;
}

// The line of /proc/partitions naming the device, as it should read.
bool partitions_has(u32 devt, unsigned long long kib, const char *name) {
  char line[64];
  snprintf(line, sizeof(line), "%4d  %7d %10llu %s\n", MAJOR(devt), MINOR(devt), kib, name);
  return strstr(proc("partitions"), line) != nullptr;
}

// The fields after the name in the device's /proc/diskstats line: reads,
// read sectors, writes, written sectors; false when it has no line.
bool diskstats_of(const char *name, unsigned long out[4]) {
  char key[40];
  snprintf(key, sizeof(key), " %s ", name);
  const char *at = strstr(proc("diskstats"), key);
  if (!at)
    return false;
  unsigned long merges[2];
  unsigned int ms[2];
  return sscanf(at + strlen(key), "%lu %lu %lu %u %lu %lu %lu %u", &out[0], &merges[0], &out[1], &ms[0], &out[2],
                &merges[1], &out[3], &ms[1]) == 8;
}

// One 4 KiB read or write of the partition (0: the whole disk) at sector.
int disk_io(gendisk *disk, int partno, u64 sector, page *pg, bool write) {
  bio *b = bio_alloc(GFP_KERNEL, 1);
  b->bi_disk = disk;
  b->bi_partno = static_cast<u8>(partno);
  b->bi_iter.bi_sector = sector;
  b->bi_opf = write ? REQ_OP_WRITE : REQ_OP_READ;
  bio_add_page(b, pg, PAGE_SIZE, 0);
  const int ret = submit_bio_wait(b);
  bio_put(b);
  return ret;
}

}  // namespace

// A registered disk's queue directory: the scheduler and its tunables, the
// queue limits and flags, each through its file.
ZAVIK_SELFTEST(disk_queue_files, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("disk0", 2048, 0, 16);
  SELFTEST_CHECK(rd != nullptr);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/scheduler", "disk0"), "noop [deadline] \n"));
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/scheduler", "bogus"), -EINVAL);
  elevator_queue *cur = rd->queue->elevator;
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/scheduler", " deadline \n"), 11);
  SELFTEST_CHECK(rd->queue->elevator == cur);
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/scheduler", "noop"), 4);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/scheduler", "disk0"), "[noop] deadline \n"));
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/scheduler", "deadline"), 8);

  // Deadline's tunables keep their units: 15 ms is two ticks, read as 20.
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/iosched/read_expire", "15"), 2);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/iosched/read_expire", "disk0"), "20\n"));
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/iosched/front_merges", "7"), 1);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/iosched/front_merges", "disk0"), "1\n"));

  const struct {
    const char *file, *text;
    long result;
    const char *reads;
  } cases[] = {
      {"nr_requests", "2", 1, "4\n"},
      {"max_sectors_kb", "3", -EINVAL, "127\n"},
      {"write_cache", "writeback", -EINVAL, "write through\n"},
      {"write_cache", "write back\n", 11, "write back\n"},
      {"write_cache", "none", 4, "write through\n"},
      {"nomerges", "5", 1, "1\n"},
      {"nomerges", "2", 1, "2\n"},
      {"rotational", "0", 1, "0\n"},
  };
  for (const auto &c : cases) {
    char path[64];
    snprintf(path, sizeof(path), "block/disk0/queue/%s", c.file);
    const long r = sys_write(path, c.text);
    if (r != c.result)
      pr_info("queue file %s: writing \"%s\" gave %ld\n", c.file, c.text, r);
    SELFTEST_CHECK_EQ(r, c.result);
    SELFTEST_CHECK(!strcmp(sys("block/disk0/queue/%s", c.file), c.reads));
  }
  ramdisk_destroy(rd);
  // Removal takes the directories down.
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/scheduler", "disk0"), ""));
  return 0;
}

// A multi-queue disk: its "mq" directory, no scheduler, and reads and writes
// through the multi-queue path counted like any others.
ZAVIK_SELFTEST(disk_mq, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create_mq("mqdisk0", 2048, 64, 16);
  SELFTEST_CHECK(rd != nullptr);
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/nr_tags", "mqdisk0"), "64\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/nr_reserved_tags", "mqdisk0"), "0\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/cpu_list", "mqdisk0"), "0\n"));
  SELFTEST_CHECK(sys_write("block/mqdisk0/mq/0/nr_tags", "32") < 0);
  SELFTEST_CHECK(sys_write("block/mqdisk0/mq/0/cpu_list", "1") < 0);
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/nr_tags", "mqdisk0"), "64\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/scheduler", "mqdisk0"), "[none] \n"));
  SELFTEST_CHECK_EQ(sys_write("block/mqdisk0/queue/scheduler", "deadline"), -EINVAL);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/nr_requests", "mqdisk0"), "64\n"));
  // More requests than tags: the count is kept, the depth stays.
  SELFTEST_CHECK_EQ(sys_write("block/mqdisk0/queue/nr_requests", "128"), 3);
  SELFTEST_CHECK(!strcmp(sys("block/%s/queue/nr_requests", "mqdisk0"), "128\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/nr_tags", "mqdisk0"), "64\n"));

  page *out = alloc_page(GFP_KERNEL);
  page *in = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(out && in);
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    static_cast<u8 *>(page_address(out))[i] = static_cast<u8>(i * 5 + 3);
  SELFTEST_CHECK_EQ(disk_io(rd->disk, 0, 8, out, true), 0);
  SELFTEST_CHECK_EQ(disk_io(rd->disk, 0, 8, in, false), 0);
  SELFTEST_CHECK(!memcmp(page_address(in), page_address(out), PAGE_SIZE));
  // Reads count the partition scan's first page at registration too.
  unsigned long st[4];
  SELFTEST_CHECK(diskstats_of("mqdisk0", st));
  SELFTEST_CHECK_EQ(st[0], 2u);
  SELFTEST_CHECK_EQ(st[1], 16u);
  SELFTEST_CHECK_EQ(st[2], 1u);
  SELFTEST_CHECK_EQ(st[3], 8u);
  SELFTEST_CHECK(!strcmp(sys("block/%s/inflight", "mqdisk0"), "       0        0\n"));
  SELFTEST_CHECK_EQ(disk_io(rd->disk, 0, 1024, in, false), -EIO);
  __free_page(out);
  __free_page(in);

  ramdisk_destroy(rd);
  SELFTEST_CHECK(!strcmp(sys("block/%s/mq/0/nr_tags", "mqdisk0"), ""));
  return 0;
}

// The disk's files and /proc lines after a write and a read, its numbers
// looked up by name, and the boot listing.
ZAVIK_SELFTEST(disk_files, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("disk0", 2048, 64, 16);
  SELFTEST_CHECK(rd != nullptr);
  gendisk *disk = rd->disk;
  const u32 devt = disk_devt(disk);
  SELFTEST_CHECK_EQ(MAJOR(devt), static_cast<u32>(disk->major));
  SELFTEST_CHECK(!strcmp(sys("block/%s/size", "disk0"), "2048\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/range", "disk0"), "16\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/ext_range", "disk0"), "16\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/capability", "disk0"), "10\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/ro", "disk0"), "0\n"));
  char want[16];
  snprintf(want, sizeof(want), "%u:%u\n", MAJOR(devt), MINOR(devt));
  SELFTEST_CHECK(!strcmp(sys("block/%s/dev", "disk0"), want));
  SELFTEST_CHECK(partitions_has(devt, 1024, "disk0"));
  SELFTEST_CHECK(!strncmp(proc("partitions"), "major minor  #blocks  name\n\n", 28));

  // A write and a read of 8 sectors come back intact and are counted.
  page *out = alloc_page(GFP_KERNEL);
  page *in = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(out && in);
  for (unsigned i = 0; i < PAGE_SIZE; i++)
    static_cast<u8 *>(page_address(out))[i] = static_cast<u8>(i * 7 + 1);
  SELFTEST_CHECK_EQ(disk_io(disk, 0, 16, out, true), 0);
  SELFTEST_CHECK_EQ(disk_io(disk, 0, 16, in, false), 0);
  SELFTEST_CHECK(!memcmp(page_address(in), page_address(out), PAGE_SIZE));
  // Reads count the partition scan's first page at registration too.
  unsigned long st[4];
  SELFTEST_CHECK(diskstats_of("disk0", st));
  SELFTEST_CHECK_EQ(st[0], 2u);
  SELFTEST_CHECK_EQ(st[1], 16u);
  SELFTEST_CHECK_EQ(st[2], 1u);
  SELFTEST_CHECK_EQ(st[3], 8u);
  unsigned long reads, rmerges, rsect;
  SELFTEST_CHECK_EQ(sscanf(sys("block/%s/stat", "disk0"), "%lu %lu %lu", &reads, &rmerges, &rsect), 3);
  SELFTEST_CHECK_EQ(reads, 2u);
  SELFTEST_CHECK_EQ(rsect, 16u);
  SELFTEST_CHECK(!strcmp(sys("block/%s/inflight", "disk0"), "       0        0\n"));
  // Past the memory the driver fails the request.
  SELFTEST_CHECK_EQ(disk_io(disk, 0, 1024, in, false), -EIO);

  // Numbers by name: the disk, and a partition number it reserves.
  SELFTEST_CHECK_EQ(blk_lookup_devt("disk0", 0), devt);
  SELFTEST_CHECK_EQ(blk_lookup_devt("disk0", 3), devt + 3);
  SELFTEST_CHECK_EQ(blk_lookup_devt("disk", 0), 0u);
  char name[BDEVNAME_SIZE];
  SELFTEST_CHECK(!strcmp(__bdevname(MKDEV(8, 1), name), "unknown-block(8,1)"));
  int partno = -1;
  gendisk *found = get_gendisk(devt + 2, &partno);
  SELFTEST_CHECK(found == disk);
  SELFTEST_CHECK_EQ(partno, 2);
  put_disk(found);

  // A cache flush reaches the driver only when the disk has a write cache;
  // a device without a disk has nothing to flush.
  block_device bdev = {};
  bdev.bd_disk = disk;
  bdev.bd_part = &disk->part0;
  SELFTEST_CHECK_EQ(blkdev_issue_flush(&bdev, GFP_KERNEL, nullptr), 0);
  SELFTEST_CHECK_EQ(rd->flushes, 0u);
  SELFTEST_CHECK_EQ(sys_write("block/disk0/queue/write_cache", "write back"), 10);
  u64 error_sector = ~0ull;
  SELFTEST_CHECK_EQ(blkdev_issue_flush(&bdev, GFP_KERNEL, &error_sector), 0);
  SELFTEST_CHECK_EQ(rd->flushes, 1u);
  SELFTEST_CHECK_EQ(error_sector, 0u);
  block_device no_disk = {};
  SELFTEST_CHECK_EQ(blkdev_issue_flush(&no_disk, GFP_KERNEL, nullptr), -ENXIO);

  // Read-only: the disk, its partitions, and the file.
  set_disk_ro(disk, 1);
  SELFTEST_CHECK(!strcmp(sys("block/%s/ro", "disk0"), "1\n"));
  set_disk_ro(disk, 0);

  printk_all_partitions();
  __free_page(out);
  __free_page(in);
  ramdisk_destroy(rd);
  SELFTEST_CHECK(!partitions_has(devt, 1024, "disk0"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/size", "disk0"), ""));
  SELFTEST_CHECK_EQ(blk_lookup_devt("disk0", 0), 0u);
  return 0;
}

// Partitions: names after the disk's, numbers inside the disk's range and
// extended ones, files, I/O mapped into them, an occupied slot, a rescan
// refused while one is open and one that drops them.
ZAVIK_SELFTEST(disk_partitions, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("disk0", 4096, 1024, 4);
  SELFTEST_CHECK(rd != nullptr);
  gendisk *disk = rd->disk;
  disk->flags |= GENHD_FL_EXT_DEVT;  // numbers past the 4 reserved come from blkext
  partition_meta_info info = {};
  strlcpy(info.uuid, "0a1b2c3d-01", sizeof(info.uuid));
  hd_struct *p1 = add_partition(disk, 1, 64, 512, 0, &info);
  SELFTEST_CHECK(!IS_ERR(p1));
  SELFTEST_CHECK(!strcmp(dev_name(part_to_dev(p1)), "disk0p1"));
  SELFTEST_CHECK_EQ(part_devt(p1), disk_devt(disk) + 1);
  SELFTEST_CHECK(PTR_ERR(add_partition(disk, 1, 1024, 8, 0, nullptr)) == -EBUSY);
  hd_struct *p6 = add_partition(disk, 6, 1024, 2048, ADDPART_FLAG_WHOLEDISK, nullptr);
  SELFTEST_CHECK(!IS_ERR(p6));
  SELFTEST_CHECK_EQ(MAJOR(part_devt(p6)), BLOCK_EXT_MAJOR);
  SELFTEST_CHECK(PTR_ERR(add_partition(disk, 300, 0, 8, 0, nullptr)) == -EINVAL);

  SELFTEST_CHECK(!strcmp(sys("block/%s/disk0p1/start", "disk0"), "64\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/disk0p1/size", "disk0"), "512\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/disk0p1/partition", "disk0"), "1\n"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/disk0p6/whole_disk", "disk0"), ""));
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "block/disk0/disk0p6/whole_disk", page_buf, sizeof(page_buf)), 0);
  SELFTEST_CHECK_EQ(read_pseudo("sysfs", "block/disk0/disk0p1/whole_disk", page_buf, sizeof(page_buf)), -ENOENT);
  SELFTEST_CHECK(partitions_has(part_devt(p1), 256, "disk0p1"));
  SELFTEST_CHECK(partitions_has(part_devt(p6), 1024, "disk0p6"));
  SELFTEST_CHECK_EQ(blk_lookup_devt("disk0", 6), part_devt(p6));
  // An empty partition is listed nowhere, but a rescan removes it too.
  SELFTEST_CHECK(!IS_ERR(add_partition(disk, 2, 128, 0, 0, nullptr)));
  SELFTEST_CHECK(strstr(proc("partitions"), "disk0p2") == nullptr);
  SELFTEST_CHECK(strstr(proc("diskstats"), "disk0p2") == nullptr);
  // The boot listing: partitions indented, with their UUIDs; an extended
  // number as major:minor.
  printk_all_partitions();
  int partno = -1;
  gendisk *found = get_gendisk(part_devt(p6), &partno);
  SELFTEST_CHECK(found == disk);
  SELFTEST_CHECK_EQ(partno, 6);
  put_disk(found);

  // A write to sector 0 of the partition lands at its start on the disk and
  // is counted for both.
  page *pg = alloc_page(GFP_KERNEL);
  SELFTEST_CHECK(pg != nullptr);
  memset(page_address(pg), 0x5a, PAGE_SIZE);
  SELFTEST_CHECK_EQ(disk_io(disk, 1, 0, pg, true), 0);
  SELFTEST_CHECK_EQ(rd->data[64 << 9], 0x5a);
  SELFTEST_CHECK_EQ(rd->data[(64 << 9) - 1], 0);
  unsigned long st[4];
  SELFTEST_CHECK(diskstats_of("disk0p1", st));
  SELFTEST_CHECK_EQ(st[2], 1u);
  SELFTEST_CHECK(diskstats_of("disk0", st));
  SELFTEST_CHECK_EQ(st[2], 1u);
  __free_page(pg);

  // While a partition is open the table stays; closed, a rescan finding no
  // table drops every partition.
  block_device *whole = bdget_disk(disk, 0);
  SELFTEST_CHECK(whole);
  SELFTEST_CHECK_EQ(blkdev_get(whole, FMODE_READ, nullptr), 0);
  block_device *part = bdget_disk(disk, 1);
  SELFTEST_CHECK(part);
  SELFTEST_CHECK_EQ(blkdev_get(part, FMODE_READ, nullptr), 0);
  SELFTEST_CHECK_EQ(whole->bd_part_count, 1u);
  whole->bd_invalidated = true;
  mutex_lock(&whole->bd_mutex);
  SELFTEST_CHECK_EQ(rescan_partitions(disk, whole), -EBUSY);
  mutex_unlock(&whole->bd_mutex);
  SELFTEST_CHECK(__disk_get_part(disk, 1) == p1);
  blkdev_put(part, FMODE_READ);
  SELFTEST_CHECK_EQ(whole->bd_part_count, 0u);
  mutex_lock(&whole->bd_mutex);
  SELFTEST_CHECK_EQ(rescan_partitions(disk, whole), 0);
  mutex_unlock(&whole->bd_mutex);
  SELFTEST_CHECK(!whole->bd_invalidated);
  blkdev_put(whole, FMODE_READ);
  SELFTEST_CHECK(__disk_get_part(disk, 1) == nullptr);
  SELFTEST_CHECK(__disk_get_part(disk, 6) == nullptr);
  SELFTEST_CHECK(__disk_get_part(disk, 2) == nullptr);
  SELFTEST_CHECK(!partitions_has(disk_devt(disk) + 1, 256, "disk0p1"));
  SELFTEST_CHECK(!strcmp(sys("block/%s/disk0p1/start", "disk0"), ""));

  // A disk whose name ends in a letter numbers its partitions right after it.
  test_ramdisk *rd2 = ramdisk_create("rdisk", 1024, 0, 4);
  SELFTEST_CHECK(rd2 != nullptr);
  hd_struct *q2 = add_partition(rd2->disk, 2, 8, 8, 0, nullptr);
  SELFTEST_CHECK(!IS_ERR(q2));
  SELFTEST_CHECK(!strcmp(dev_name(part_to_dev(q2)), "rdisk2"));
  // Removing the disk removes its partitions.
  const u32 q2_devt = part_devt(q2);
  ramdisk_destroy(rd2);
  SELFTEST_CHECK(!partitions_has(q2_devt, 4, "rdisk2"));
  ramdisk_destroy(rd);
  return 0;
}

// An empty disk is listed in /proc/diskstats but not in /proc/partitions;
// more than 256 minors are cut to 256.
ZAVIK_SELFTEST(disk_limits, selftest_stage::late) {
  test_ramdisk *rd = ramdisk_create("empty0", 0, 0, 1);
  SELFTEST_CHECK(rd != nullptr);
  unsigned long st[4];
  SELFTEST_CHECK(diskstats_of("empty0", st));
  SELFTEST_CHECK(strstr(proc("partitions"), " empty0\n") == nullptr);
  ramdisk_destroy(rd);

  gendisk *disk = alloc_disk(300);
  SELFTEST_CHECK(disk != nullptr);
  SELFTEST_CHECK_EQ(disk->minors, 256);
  SELFTEST_CHECK_EQ(disk_expand_part_tbl(disk, 0x7fffffff), -EINVAL);
  put_disk(disk);
  return 0;
}

}  // namespace zavik
