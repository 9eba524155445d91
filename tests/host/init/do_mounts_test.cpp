// Root device naming and the root mount loop, against a table of registered
// disks and a scripted mount call.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/dcache.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/fs_struct.h>
#include <zavik/genhd.h>
#include <zavik/kdev_t.h>
#include <zavik/mount_root.h>
#include <zavik/panic.h>
#include <zavik/sched.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

namespace {

// Registered disks: (name, partition) -> device.
std::map<std::pair<std::string, int>, u32> disks;

// One recorded sys_mount call. The strings are copies, so they stay valid after the caller reuses
// or frees its buffers, and a null type is stored as an empty string.
struct mount_call {
  std::string dev, dir, type;
  unsigned long flags;
};
std::vector<mount_call> mounts;
// Result of a mount by type; a missing type gives -EINVAL.
std::map<std::string, std::vector<long>> mount_results;
std::vector<std::string> nodes;  // "/dev/root" etc. made by mknod, with the device

// These three objects form the chain dentry, superblock, type that get_fs_pwd hands out. sys_mount
// fills in the last two when a scripted mount succeeds, and the "VFS: Mounted root" line is
// checked against those values.
file_system_type mounted_type;
super_block mounted_sb;
dentry mounted_root;

std::string text() { return host::printk_messages.text; }

}  // namespace

// An unregistered pair gives 0, the same value the tests expect from name_to_dev_t for a name it
// cannot resolve.
u32 blk_lookup_devt(const char *name, int partno) {
  auto it = disks.find({name, partno});
  return it == disks.end() ? 0 : it->second;
}
// The death tests match this exact text, for example unknown-block(0,0) while no root device is
// set.
const char *__bdevname(u32 dev, char *buffer) {
  snprintf(buffer, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
  return buffer;
}
void printk_all_partitions() {}

// The block class holds one disk with three partitions; the second and third
// carry UUIDs.
namespace {
gendisk uuid_disk;
hd_struct uuid_parts[4];
partition_meta_info uuid_info[4];
// Entry 0 is the part0 embedded in the gendisk, so uuid_parts[0] stays unused. The two UUIDs
// differ in letter case and the tests look each up in the opposite case, which makes the
// comparison prove that case is ignored.
void setup_uuid_disk() {
  const char *uuids[4] = {"", "", "0A1B2C3D-02", "0a1b2c3d-03"};
  for (int i = 0; i < 4; i++) {
    hd_struct *p = i ? &uuid_parts[i] : &uuid_disk.part0;
    p->partno = i;
    p->disk = &uuid_disk;
    p->__dev.devt = MKDEV(31, static_cast<u32>(i));
    strlcpy(uuid_info[i].uuid, uuids[i], sizeof(uuid_info[i].uuid));
    // An entry whose string starts with a zero byte gets a null info pointer, so the match
    // callback also meets partitions without any UUID record.
    p->info = uuids[i][0] ? &uuid_info[i] : nullptr;
  }
}
// Balance of references: class_find_device and disk_get_part add one for what they return,
// put_device and disk_put_part take one off. A lookup that leaves it nonzero has leaked or dropped
// one too many.
int devices_held;
}  // namespace
class_ block_class;
// Rebuilds the disk on each call, then offers entries 0 to 3 to match in that order. The first hit
// is returned with a reference the caller must drop; no hit returns null and takes none.
device *class_find_device(class_ *cls, device *, const void *data, int (*match)(device *, const void *)) {
  EXPECT_EQ(cls, &block_class);
  setup_uuid_disk();
  for (int i = 0; i < 4; i++) {
    device *dev = i ? &uuid_parts[i].__dev : &uuid_disk.part0.__dev;
    if (match(dev, data)) {
      devices_held++;
      return dev;
    }
  }
  return nullptr;
}
hd_struct *disk_get_part(gendisk *disk, int partno) {
  EXPECT_EQ(disk, &uuid_disk);
  // Only 1 to 3 exist. UUID ...-03 with PARTNROFF=1 asks for partition 4, gets null here, and the
  // lookup ends in 0.
  if (partno < 1 || partno > 3)
    return nullptr;
  devices_held++;
  return &uuid_parts[partno];
}
void disk_put_part(hd_struct *part) {
  if (part)
    devices_held--;
}
void put_device(device *) { devices_held--; }
void wait_for_device_probe() {}
int driver_probe_done() { return 0; }
void async_synchronize_full() {}

// Every call is recorded before its result is chosen, so failed attempts count in mounts too. A
// call with a null type succeeds without using up a scripted result or touching the mounted
// superblock.
long sys_mount(char *dev_name, char *dir_name, char *type, unsigned long flags, void *) {
  mounts.push_back({dev_name, dir_name, type ? type : "", flags});
  if (!type)
    return 0;
  // Each call takes one result off the front of its type's list. With {-EACCES, 0} the first call
  // fails, the second succeeds and a third would get -EINVAL, as does a type that was never
  // scripted.
  auto &r = mount_results[type];
  if (r.empty())
    return -EINVAL;
  long res = r.front();
  r.erase(r.begin());
  if (res == 0) {
    mounted_sb.s_type = &mounted_type;
    // String literals outlive the call, whereas type may point into a buffer of the caller. Any
    // successful type other than ubifs is reported as squashfs.
    mounted_type.name = type == std::string("ubifs") ? "ubifs" : "squashfs";
    mounted_sb.s_flags = flags & ROOT_MOUNT_RDONLY;
    // The device is fixed at 31:3 whatever dev_name says, which is why the expected log lines name
    // that device.
    mounted_sb.s_dev = MKDEV(31, 3);
  }
  return res;
}
long sys_chdir(const char *) { return 0; }
long sys_chroot(const char *) { return 0; }
long sys_unlink(const char *) { return 0; }
long sys_mknod(const char *filename, umode_t, unsigned int dev) {
  nodes.push_back(std::string(filename) + " " + std::to_string(dev));
  return 0;
}
void get_fs_pwd(fs_struct *, path *pwd) {
  mounted_root.d_sb = &mounted_sb;
  pwd->dentry = &mounted_root;
  pwd->mnt = nullptr;
}
void path_put(const path *) {}
// Root mounting reads the caller's fs_struct through a whole task record.
task_struct *get_current() {
  static task_struct task;
  return &task;
}
int get_filesystem_list(char *buf) {
  // Lines marked nodev are the types that need no device. The mount loop has to pass over them,
  // leaving squashfs and ext4 in this order.
  return sprintf(buf, "nodev\tramfs\n\tsquashfs\nnodev\tproc\n\text4\n");
}
void msleep(unsigned int) {}

// The log goes out ahead of the panic message so death tests see both.
void panic(const char *fmt, ...) {
  fputs(host::printk_messages.text, stderr);
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "Kernel panic - not syncing: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  // panic must not return to the mount code, and EXPECT_DEATH needs the child process to end here.
  abort();
}

namespace {

// Puts the globals of the mount code and the records of the fakes back to a known state before
// each test, since both outlive a single test.
class RootMount : public ::testing::Test {
 protected:
  void SetUp() override {
    disks.clear();
    mounts.clear();
    mount_results.clear();
    nodes.clear();
    root_wait_flag = 0;
    // Tests point this at a local array, so a value left from an earlier test would dangle. Null
    // also selects the types from get_filesystem_list.
    root_fs_list = nullptr;
    root_device_number = 0;
    root_mount_flags = ROOT_MOUNT_RDONLY | ROOT_MOUNT_SILENT;
    host::reset_printk();
  }
};

TEST_F(RootMount, NamesOfDevices) {
  // Partition 0 stands for the whole disk, so sda is found by its full name, while the mtdblock
  // and mmcblk0 entries can be reached only after the name is split into disk and number.
  disks[{"mtdblock", 3}] = MKDEV(31, 3);
  disks[{"mmcblk0", 2}] = MKDEV(179, 2);
  disks[{"sda", 0}] = MKDEV(8, 0);
  disks[{"cciss!c0d0", 0}] = MKDEV(104, 0);
  struct {
    const char *name;
    u32 dev;
  } cases[] = {
      {"/dev/mtdblock3", MKDEV(31, 3)},   // not registered whole: disk mtdblock, partition 3
      {"/dev/mmcblk0p2", MKDEV(179, 2)},  // mmcblk0p2, mmcblk0p part 2, then mmcblk0 part 2
      {"/dev/sda", MKDEV(8, 0)},
      {"/dev/sda0", 0},                   // partition numbers do not start with 0
      {"/dev/cciss/c0d0", MKDEV(104, 0)},  // '/' in the name reads as '!'
      {"/dev/nfs", MKDEV(0, 255)},
      {"/dev/ram", MKDEV(1, 0)},
      {"/dev/abcdefghijklmnopqrstuvwxyz012345", 0},  // longer than 31
      {"/dev/nosuch1", 0},
      {"31:3", MKDEV(31, 3)},
      {"8:1:7", MKDEV(8, 1)},
      {"1f:03", 0},   // neither numbers nor pure hexadecimal
      {"1f03", MKDEV(31, 3)},
      {"4096:0", 0},  // major does not survive the encoding
      {"1:1048576", 0},
      {"31:3x", 0},
      {"", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(name_to_dev_t(c.name), c.dev) << c.name;
}

TEST_F(RootMount, InvalidPartuuidTurnsOffRootwait) {
  for (const char *name : {"PARTUUID=abc/PARTNROFF=x", "PARTUUID=", "PARTUUID=abc/PARTNROFF=1x",
                           "PARTUUID=abc/other"}) {
    host::reset_printk();
    // Set again for each name, because the previous invalid one has cleared it.
    root_wait_flag = 1;
    EXPECT_EQ(name_to_dev_t(name), 0u) << name;
    EXPECT_EQ(root_wait_flag, 0) << name;
    EXPECT_NE(text().find("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]"),
              std::string::npos);
    EXPECT_NE(text().find("Disabling rootwait; root= is invalid."), std::string::npos);
  }
  // A well-formed one is looked up and leaves rootwait alone.
  root_wait_flag = 1;
  // No partition carries the UUID ending in -04, so the result is 0, but the syntax is valid and
  // the device could still appear; rootwait must stay on.
  EXPECT_EQ(name_to_dev_t("PARTUUID=0a1b2c3d-04/PARTNROFF=-1"), 0u);
  EXPECT_EQ(root_wait_flag, 1);
}

TEST_F(RootMount, PartuuidFindsThePartitionOrOneAtAnOffsetOnTheSameDisk) {
  const struct {
    const char *name;
    u32 dev;
  } cases[] = {
      {"PARTUUID=0a1b2c3d-02", MKDEV(31, 2)},
      {"PARTUUID=0A1B2C3D-03", MKDEV(31, 3)},
      {"PARTUUID=0a1b2c3d-02/PARTNROFF=-1", MKDEV(31, 1)},
      {"PARTUUID=0a1b2c3d-02/PARTNROFF=1", MKDEV(31, 3)},
      {"PARTUUID=0a1b2c3d-03/PARTNROFF=1", 0},
      {"PARTUUID=0a1b2c3d-05", 0},
  };
  for (const auto &c : cases) {
    devices_held = 0;
    EXPECT_EQ(name_to_dev_t(c.name), c.dev) << c.name;
    // Failed lookups must balance as well: with ...-03/PARTNROFF=1 the reference on partition 3 is
    // already held when partition 4 turns out not to exist.
    EXPECT_EQ(devices_held, 0) << c.name;
  }
}

TEST_F(RootMount, FlashVolumeRetriedReadOnlyOnAccessError) {
  mount_results["ubifs"] = {-EACCES, 0};
  mount_root();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].dev, "ubi0:rootfs");
  // The first flash attempt is writable even though SetUp asked for a read-only root; the
  // read-only flag appears only in the retry after -EACCES.
  EXPECT_EQ(mounts[0].flags, static_cast<unsigned long>(ROOT_MOUNT_SILENT));
  EXPECT_EQ(mounts[1].flags, static_cast<unsigned long>(ROOT_MOUNT_SILENT | ROOT_MOUNT_RDONLY));
  EXPECT_TRUE(nodes.empty());  // the block road is not taken
  EXPECT_NE(text().find("VFS: Mounted root (ubifs filesystem) readonly on device 31:3."),
            std::string::npos);
}

TEST_F(RootMount, BlockRootFromTypeListAfterFlashFails) {
  char list[] = "ext4,squashfs";
  root_fs_list = list;
  root_device_number = MKDEV(31, 3);
  root_mount_flags = ROOT_MOUNT_SILENT;  // "rw"
  mount_results["ubifs"] = {-ENODEV};
  mount_results["ext4"] = {-EINVAL};
  mount_results["squashfs"] = {0};
  mount_root();
  ASSERT_EQ(nodes.size(), 1u);
  // The node number packs the major above an 8-bit minor: 31 * 256 + 3 = 7939, or 0x1f03, the same
  // form that name_to_dev_t reads from "1f03".
  EXPECT_EQ(nodes[0], "/dev/root " + std::to_string((31 << 8) | 3));
  // Entry 0 is the failed ubifs attempt, so the block device attempts start at entry 1.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].dev, "/dev/root");
  EXPECT_EQ(mounts[1].dir, "/root");
  EXPECT_EQ(mounts[1].type, "ext4");
  EXPECT_EQ(mounts[2].type, "squashfs");
  EXPECT_NE(text().find("VFS: Mounted root (squashfs filesystem) on device 31:3."), std::string::npos);
  EXPECT_EQ(root_device_number, MKDEV(31, 3));
}

TEST_F(RootMount, NoTypeMountsTriesListTwiceThenPanics) {
  char list[] = "squashfs";
  root_fs_list = list;
  root_mount_flags = ROOT_MOUNT_SILENT;
  // The statement runs in a child process, so its mounts are not seen in this one, and the count
  // of two further down covers only the later direct call.
  EXPECT_DEATH(
      {
        mount_block_root("/dev/root", root_mount_flags);
      },
      "No filesystem could mount root, tried:  squashfs\n(.|\n)*VFS: Unable to mount root fs on "
      "unknown-block\\(0,0\\)");
  // The same loop, counted: read-write then read-only before giving up.
  mount_results["squashfs"] = {-EINVAL, 0};
  mount_block_root("/dev/root", ROOT_MOUNT_SILENT);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].flags & ROOT_MOUNT_RDONLY, 0u);
  EXPECT_EQ(mounts[1].flags & ROOT_MOUNT_RDONLY, static_cast<unsigned long>(ROOT_MOUNT_RDONLY));
}

// A root asked writable on a flash the partition table made read-only is
// mounted read-only, not a panic.
TEST_F(RootMount, ReadOnlyDeviceRetriedReadOnly) {
  char list[] = "squashfs";
  root_fs_list = list;
  mount_results["squashfs"] = {-EROFS, 0};
  mount_block_root("mtd:firmware", ROOT_MOUNT_SILENT);
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].flags & ROOT_MOUNT_RDONLY, 0u);
  EXPECT_EQ(mounts[1].flags & ROOT_MOUNT_RDONLY, static_cast<unsigned long>(ROOT_MOUNT_RDONLY));
  EXPECT_NE(text().find("VFS: Mounted root (squashfs filesystem) readonly"), std::string::npos) << text();
}

TEST_F(RootMount, RegisteredTypesThatNeedADevice) {
  // root_fs_list is still null from SetUp, so the names in the message come from
  // get_filesystem_list.
  EXPECT_DEATH(mount_block_root("/dev/root", root_mount_flags),
               "No filesystem could mount root, tried:  squashfs ext4\n");
}

TEST_F(RootMount, OtherMountErrorPanicsAtOnce) {
  char list[] = "squashfs,ext4";
  root_fs_list = list;
  root_name_shown = "mtdblock3";
  // ENXIO is 6, hence "error -6" below. Unlike -EINVAL, which moves on to the next type, this
  // error ends the loop at the first type.
  mount_results["squashfs"] = {-ENXIO};
  EXPECT_DEATH(mount_block_root("/dev/root", root_mount_flags),
               "VFS: Cannot open root device \"mtdblock3\" or unknown-block\\(0,0\\): error -6\n"
               "(.|\n)*VFS: Unable to mount root fs on unknown-block\\(0,0\\)");
}

}  // namespace
}  // namespace zavik
