// Block majors, device names and the partition table (block/genhd.cpp,
// block/partition-generic.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Checks how block majors are claimed and released, then how a disk's partition table grows, finds
// sectors and builds names. The first test fills the major table until it refuses and gives
// everything back; the second works on a bare gendisk on the stack, so it fills slots and frees
// the table by hand. Both run as one sequence: later expectations rely on the registrations and
// tables that earlier lines left behind.
TEST_F(Block, BlockMajorsRegisterOnceAndDynamicOnesComeFromTheTop) {
  struct {
    unsigned int major;
    const char *name;
    int result;
    const char *message;
  } cases[] = {
      {511, "top", 0, nullptr},
      {512, "over", -EINVAL, "register_blkdev: major requested (512) is greater than the maximum (512) for over\n"},
      {511, "again", -EBUSY, "register_blkdev: cannot get major 511 for again\n"},
      {259, "blkext", 0, nullptr},
  };
  for (auto &c : cases) {
    host::reset_printk();
    EXPECT_EQ(c.result, register_blkdev(c.major, c.name)) << c.major << " " << c.name;
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << host::printk_messages.text;
    }
  }
  // Dynamic majors take the highest empty bucket: 511 and 259 fill buckets 1
  // and 4, so those are never handed out.
  std::vector<int> got;
  for (;;) {
    const int m = register_blkdev(0, "dyn");
    if (m < 0) {
      EXPECT_EQ(-EBUSY, m);
      break;
    }
    got.push_back(m);
  }
  // The numbers from 254 down to 2 are 253 majors; without 4, whose bucket 259 holds, 252 remain.
  ASSERT_EQ(252u, got.size());
  EXPECT_EQ(254, got.front());
  EXPECT_EQ(2, got.back());
  EXPECT_TRUE(std::find(got.begin(), got.end(), 4) == got.end());
  EXPECT_TRUE(logged("register_blkdev: failed to get major for dyn\n"));
  for (int m : got)
    unregister_blkdev(static_cast<unsigned int>(m), "dyn");

  // A wrong name warns and keeps the registration.
  host::reset_warnings();
  unregister_blkdev(511, "again");
  EXPECT_EQ(1, host::warnings.count);
  EXPECT_EQ(-EBUSY, register_blkdev(511, "x"));
  unregister_blkdev(511, "top");
  unregister_blkdev(259, "blkext");
  EXPECT_EQ(0, register_blkdev(511, "x"));
  unregister_blkdev(511, "x");

  char buf[BDEVNAME_SIZE];
  EXPECT_STREQ("unknown-block(31,2)", __bdevname(MKDEV(31, 2), buf));
}

TEST_F(Block, ThePartitionTableGrowsWithinTheDisksLimitAndNamesFollowTheDiskName) {
  gendisk disk{};
  disk.minors = 4;
  // A table for this number needs partno + 1 slots, which no longer fits in an int.
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 0x7fffffff));
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 4)) << "minors 4: slots 0..3";
  ASSERT_EQ(0, disk_expand_part_tbl(&disk, 1));
  disk.part_tbl->part[0] = &disk.part0;
  disk_part_tbl *first = disk.part_tbl;
  EXPECT_EQ(0, disk_expand_part_tbl(&disk, 0)) << "already large enough";
  EXPECT_EQ(first, disk.part_tbl);
  // The flag lifts the limit from the disk's minors to 256 slots, so 255 is the last partition
  // number accepted.
  disk.flags |= GENHD_FL_EXT_DEVT;
  ASSERT_EQ(0, disk_expand_part_tbl(&disk, 255));
  EXPECT_EQ(256, disk.part_tbl->len);
  EXPECT_EQ(&disk.part0, disk.part_tbl->part[0]) << "slots carried over";
  EXPECT_EQ(-EINVAL, disk_expand_part_tbl(&disk, 256));

  // Sector lookups remember the last partition they hit.
  hd_struct p2{};
  p2.partno = 2;
  p2.start_sect = 100;
  p2.nr_sects = 50;
  p2.disk = &disk;
  disk.part_tbl->part[2] = &p2;
  // p2 covers sectors 100 to 100 + 50 - 1 = 149, so 150 is the first one that falls back to part0.
  EXPECT_EQ(&p2, disk_map_sector_rcu(&disk, 149));
  EXPECT_EQ(&p2, disk.part_tbl->last_lookup);
  EXPECT_EQ(&disk.part0, disk_map_sector_rcu(&disk, 150));

  char buf[BDEVNAME_SIZE];
  ::snprintf(disk.disk_name, sizeof(disk.disk_name), "disk0");
  // A disk name ending in a digit gets a "p" before the partition number, and partition 0 gives
  // the bare name.
  EXPECT_STREQ("disk0p2", disk_name(&disk, 2, buf));
  ::snprintf(disk.disk_name, sizeof(disk.disk_name), "disk");
  EXPECT_STREQ("disk2", disk_name(&disk, 2, buf));
  EXPECT_STREQ("disk", disk_name(&disk, 0, buf));

  // One table is pending: the first expansion replaced nothing and the call for slot 0 kept the
  // table.
  EXPECT_EQ(1u, host::rcu_pending()) << "the replaced table waits for readers";
  host::rcu_grace_period();
  kfree(disk.part_tbl);
}

}  // namespace
}  // namespace zavik::blk_host
