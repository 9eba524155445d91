// The MTD core, partitions and firmware splitters on the host over the real
// device model, on RAM flash devices whose reads can report bit-flips.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <asm/mach-ath79/dev-flash.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kdev_t.h>
#include <zavik/mount_root.h>
#include <zavik/mtd/concat.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/mtdsplit.h>
#include <zavik/mtd/partitions.h>
#include <zavik/radix-tree.h>
#include <zavik/reboot.h>

namespace zavik {

// The character device and the reboot chain are not part of this program.
int init_mtdchar() { return 0; }
int register_reboot_notifier(notifier_block *) { return 0; }
int unregister_reboot_notifier(notifier_block *) { return 0; }

// The board's SPI records, as the board code hands them to the SPI core.
std::vector<spi_board_info> spi_records;
// The records are copied because the caller's array need not outlive the call. A second call
// replaces the earlier records instead of adding to them.
int spi_register_board_info(const spi_board_info *info, unsigned n) {
  spi_records.assign(info, info + n);
  return 0;
}

namespace {

// A RAM flash device: erase sets 0xff, reads report `bitflips` as the
// driver's corrected count, and every call is counted.
struct ram_flash {
  mtd_info mtd{};
  std::vector<u8> bytes;
  // ram_read returns this unchanged: zero or more is a count of corrected bits, a negative value
  // is an errno such as -EIO.
  int bitflips = 0;
  bool erase_fails = false;  // the erase completes as failed at its start
  int reads = 0, writes = 0, erases = 0;
};

// Works for the chip's own mtd_info only, whose priv make_ram points at the ram_flash. The three
// driver hooks below rely on being handed that one and not a partition's.
ram_flash *to_ram(mtd_info *mtd) { return static_cast<ram_flash *>(mtd->priv); }

// There is no range check here, so from + len must already lie inside bytes; for calls through
// mtd_read the wrapper refuses bad ranges first. Data and retlen are filled in even when the
// configured result is an error.
int ram_read(mtd_info *mtd, s64 from, size_t len, size_t *retlen, u8 *buf) {
  ram_flash *r = to_ram(mtd);
  r->reads++;
  memcpy(buf, r->bytes.data() + from, len);
  *retlen = len;
  return r->bitflips;
}

// Overwrites the bytes as plain RAM does, so a test can write to a place that was not erased
// before.
int ram_write(mtd_info *mtd, s64 to, size_t len, size_t *retlen, const u8 *buf) {
  ram_flash *r = to_ram(mtd);
  r->writes++;
  memcpy(r->bytes.data() + to, buf, len);
  *retlen = len;
  return 0;
}

// The erase finishes before the function returns. State, and fail_addr on failure, are set ahead
// of mtd_erase_callback, since whoever is called back reads them from the request.
int ram_erase(mtd_info *mtd, erase_info *instr) {
  ram_flash *r = to_ram(mtd);
  r->erases++;
  if (r->erase_fails) {
    // This is a chip address. A caller that came through a partition has to get it back relative
    // to the partition's start.
    instr->fail_addr = instr->addr;
    instr->state = MTD_ERASE_FAILED;
    mtd_erase_callback(instr);
    // The caller learns of the failure twice, through the callback and through this result, so
    // clean-up tied to the request must not run for both.
    return -EIO;
  }
  memset(r->bytes.data() + instr->addr, 0xff, instr->len);
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
}

// Stores the address of r in priv, so r must stay where it is while the device is in use. The
// memory starts erased, and a writesize of 1 lets tests write single bytes.
void make_ram(ram_flash &r, const char *name, u64 size, u32 erasesize, u32 flags = MTD_WRITEABLE) {
  r.bytes.assign(size, 0xff);
  r.mtd.type = MTD_RAM;
  r.mtd.flags = flags;
  r.mtd.size = size;
  r.mtd.erasesize = erasesize;
  r.mtd.writesize = 1;
  r.mtd.name = name;
  r.mtd.priv = &r;
  r.mtd._read = ram_read;
  r.mtd._write = ram_write;
  r.mtd._erase = ram_erase;
}

std::vector<std::string> users_seen;
// Logs each device's arrival and departure in call order. It is registered once for the process,
// so SetUp empties the list before each test.
mtd_notifier test_user = {[](mtd_info *m) { users_seen.push_back(std::string("add ") + m->name); },
                          [](mtd_info *m) { users_seen.push_back(std::string("remove ") + m->name); }, {}};

std::string log_text() { return host::printk_messages.text; }

// Drops the reference it has just taken, so the result is borrowed: good while the device stays
// registered, and no obstacle to deleting it. Gives nullptr instead of an error pointer.
mtd_info *find(const char *name) {
  mtd_info *m = get_mtd_device_nm(name);
  if (IS_ERR(m))
    return nullptr;
  put_mtd_device(m);
  return m;
}

// Devices, the log and the notifier list are global, so each test has to leave the device table
// empty for the next one. The fixture owns its chips through `chips`.
class MtdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registrations below must happen once per process, and the suite set-up can run again
    // when tests are repeated. The flag is set last, so a failed ASSERT leaves it false.
    static bool inited;
    if (!inited) {
      radix_tree_init();
      driver_init();
      ASSERT_EQ(class_register(&mtd_class), 0);
      ASSERT_EQ(mtdsplit_squashfs_init(), 0);
      ASSERT_EQ(mtdsplit_minor_init(), 0);
      register_mtd_user(&test_user);
    }
    inited = true;
  }
  void SetUp() override {
    host::reset_printk();
    users_seen.clear();
  }
  // All chips are unregistered before the first is freed. A chip that a test never registered goes
  // through the same call and must give 0 as well.
  void TearDown() override {
    for (ram_flash *r : chips)
      EXPECT_EQ(mtd_device_unregister(&r->mtd), 0);
    for (ram_flash *r : chips)
      delete r;
    // An empty table makes the next test's numbering start at 0, which the index checks in these
    // tests count on.
    EXPECT_EQ(__mtd_next_device(0), nullptr);
  }
  // Each chip is allocated on its own, so its address holds while the vector grows. TearDown frees
  // it; tests must not.
  ram_flash *chip(const char *name, u64 size, u32 erasesize, u32 flags = MTD_WRITEABLE) {
    auto *r = new ram_flash;
    make_ram(*r, name, size, erasesize, flags);
    chips.push_back(r);
    return r;
  }
  std::vector<ram_flash *> chips;
};

TEST_F(MtdTest, WrapperRulesOnAWholeDevice) {
  ram_flash *r = chip("ram0", 0x10000, 0x1000);
  r->mtd.ecc_strength = 4;
  // The threshold lies below the strength of 4, so the table that follows can show it deciding: 3
  // corrected bits give -EUCLEAN, 2 give 0. A negative driver result passes through as it is.
  r->mtd.bitflip_threshold = 3;
  ASSERT_EQ(add_mtd_device(&r->mtd), 0);
  EXPECT_EQ(add_mtd_device(&r->mtd), -EEXIST);

  u8 buf[16];
  size_t retlen = 99;
  struct {
    int bitflips;
    int want;
  } flips[] = {{3, -EUCLEAN}, {2, 0}, {-EIO, -EIO}};
  for (auto &c : flips) {
    r->bitflips = c.bitflips;
    EXPECT_EQ(mtd_read(&r->mtd, 0, 16, &retlen, buf), c.want) << c.bitflips;
    if (c.want != -EIO) {
      EXPECT_EQ(retlen, 16u);
    }
  }
  r->bitflips = 0;

  // The count is compared after the next four calls, to show that neither an empty request nor a
  // refused one reaches the driver.
  int reads = r->reads;
  EXPECT_EQ(mtd_read(&r->mtd, 0x8000, 0, &retlen, buf), 0);
  // An offset equal to the size is out of range even for zero bytes. In the next check 0xfff0 + 17
  // = 0x10001 is one byte too far.
  EXPECT_EQ(mtd_read(&r->mtd, 0x10000, 0, &retlen, buf), -EINVAL);
  EXPECT_EQ(mtd_read(&r->mtd, 0xfff0, 17, &retlen, buf), -EINVAL);
  EXPECT_EQ(mtd_write(&r->mtd, 0x10000, 0, &retlen, buf), -EINVAL);
  EXPECT_EQ(r->reads, reads);

  // A lambda that converts to a plain function pointer cannot capture, hence a static counter. It
  // is cleared by hand because it keeps its value when the test is repeated.
  static int callbacks;
  callbacks = 0;
  // len stays 0, so the erase completes as done and calls back once while the chip's own erase
  // count remains 0.
  erase_info e{};
  e.mtd = &r->mtd;
  e.addr = 0x1000;
  e.callback = [](erase_info *) { callbacks++; };
  EXPECT_EQ(mtd_erase(&r->mtd, &e), 0);
  EXPECT_EQ(e.state, MTD_ERASE_DONE);
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(r->erases, 0);

  r->mtd.flags &= ~MTD_WRITEABLE;
  // Even an empty write fails here, so the read-only check comes before the shortcut for zero
  // length.
  EXPECT_EQ(mtd_write(&r->mtd, 0, 0, &retlen, buf), -EROFS);
  EXPECT_EQ(mtd_erase(&r->mtd, &e), -EROFS);
  r->mtd.flags |= MTD_WRITEABLE;
}

TEST_F(MtdTest, NumbersAreReusedAndAHeldDeviceStays) {
  ram_flash *a = chip("a", 0x10000, 0x1000), *b = chip("b", 0x10000, 0x1000), *c = chip("c", 0x10000, 0x1000);
  ASSERT_EQ(add_mtd_device(&a->mtd), 0);
  ASSERT_EQ(add_mtd_device(&b->mtd), 0);
  EXPECT_EQ(b->mtd.index, 1);
  // Deleting b frees number 1 while a keeps 0, and c then takes the lowest free number, 1.
  ASSERT_EQ(del_mtd_device(&b->mtd), 0);
  ASSERT_EQ(add_mtd_device(&c->mtd), 0);
  EXPECT_EQ(c->mtd.index, 1);

  mtd_info *held = get_mtd_device(nullptr, 1);
  ASSERT_EQ(held, &c->mtd);
  // When both a device and a number are given they must agree; number 1 is c, so asking for a with
  // it gives an error pointer.
  EXPECT_TRUE(IS_ERR(get_mtd_device(&a->mtd, 1)));
  users_seen.clear();
  // The notifiers hear of the removal before the use count stops it, so "remove c" is logged
  // although c stays registered and can still be found.
  EXPECT_EQ(del_mtd_device(&c->mtd), -EBUSY);
  EXPECT_EQ(users_seen, std::vector<std::string>{"remove c"});
  EXPECT_NE(log_text().find("Removing MTD device #1 (c) with use count 1"), std::string::npos);
  EXPECT_EQ(find("c"), &c->mtd);
  // The reference has to go before TearDown, whose unregister call would otherwise fail with
  // -EBUSY.
  put_mtd_device(held);
}

// Rows placed by -1, -2 and -3, a row out of reach and one past the end.
TEST_F(MtdTest, PlacementOfTableRows) {
  ram_flash *r = chip("chip", 0x100000, 0x10000);
  // Each row is name, size, offset, masked flags. a ends at 0x30100, so b moves up to the next
  // block at 0x40000; c would start at 0x50000, already a boundary, and does not move. d follows
  // at 0x60000. e starts at 0x80000 and leaves 0x10000 free at the end: 0x100000 - 0x80000 -
  // 0x10000 = 0x70000.
  mtd_partition parts[] = {
      {"a", 0x30100, 0, 0},
      {"b", 0x10000, MTDPART_OFS_NXTBLK, 0},
      {"c", 0x10000, MTDPART_OFS_NXTBLK, 0},
      {"d", 0x20000, MTDPART_OFS_APPEND, 0},
      {"e", 0x10000, MTDPART_OFS_RETAIN, 0},
      {"f", 0, 0x200000, 0},
      {"g", 0x20000, 0xf0000, 0},
  };
  ASSERT_EQ(mtd_device_register(&r->mtd, parts, ARRAY_SIZE(parts)), 0);
  struct {
    const char *name;
    u64 offset, size;
    // A disabled row still takes a number: f has offset and size 0 but index 5, so g gets 6. g
    // asks for 0xf0000 + 0x20000 = 0x110000 and is cut to the 0x10000 that remain.
    int index;
  } want[] = {
      {"a", 0, 0x30100, 0},       {"b", 0x40000, 0x10000, 1}, {"c", 0x50000, 0x10000, 2},
      {"d", 0x60000, 0x20000, 3}, {"e", 0x80000, 0x70000, 4}, {"f", 0, 0, 5},
      {"g", 0xf0000, 0x10000, 6},
  };
  for (auto &w : want) {
    mtd_info *m = find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(mtdpart_get_offset(m), w.offset) << w.name;
    EXPECT_EQ(m->size, w.size) << w.name;
    EXPECT_EQ(m->index, w.index) << w.name;
    EXPECT_EQ(mtdpart_get_master(m), &r->mtd);
  }
  std::string log = log_text();
  EXPECT_NE(log.find("Moving partition 1: 0x000000030100 -> 0x000000040000"), std::string::npos);
  EXPECT_EQ(log.find("Moving partition 2"), std::string::npos);
  EXPECT_NE(log.find("mtd: partition \"f\" is out of reach -- disabled"), std::string::npos);
  EXPECT_NE(log.find("mtd: partition \"g\" extends beyond the end of device \"chip\" -- size truncated to 0x10000"),
            std::string::npos);
  EXPECT_NE(log.find("0x000000080000-0x0000000f0000 : \"e\""), std::string::npos);
  // The whole chip is not registered itself; its partitions are.
  EXPECT_EQ(find("chip"), nullptr);
  // An offset of -1 means append in a table row, but adding a single partition needs a real
  // offset.
  EXPECT_EQ(mtd_add_partition(&r->mtd, "x", -1, 0x1000), -EINVAL);
}

// A partition that ends mid-block keeps the rest of the block through an erase.
TEST_F(MtdTest, PartialBlockPartitions) {
  ram_flash *r = chip("chip", 0x40000, 0x10000);
  // boot and cfg share block 0, half each. big runs from 0x18000 to 0x38000, so both its ends fall
  // inside blocks and it is too long for the one-block exception.
  mtd_partition parts[] = {{"boot", 0x8000, 0, 0}, {"cfg", 0x8000, MTDPART_OFS_APPEND, 0},
                           {"big", 0x20000, 0x18000, 0}};
  ASSERT_EQ(mtd_device_register(&r->mtd, parts, ARRAY_SIZE(parts)), 0);
  mtd_info *cfg = find("cfg"), *big = find("big"), *boot = find("boot");
  ASSERT_TRUE(cfg && big && boot);
  EXPECT_TRUE(cfg->flags & MTD_ERASE_PARTIAL);
  EXPECT_TRUE(cfg->flags & MTD_WRITEABLE);
  EXPECT_EQ(cfg->erasesize, 0x8000u);
  EXPECT_FALSE(big->flags & MTD_WRITEABLE);

  memset(r->bytes.data(), 0x11, 0x10000);
  // cfg goes first, with boot's half holding 0x11, which must survive. That half is then set to
  // 0x22 for boot's turn, when the half to keep is cfg's, by now 0xff.
  for (mtd_info *m : {cfg, boot}) {
    erase_info e{};
    e.mtd = m;
    e.len = 0x8000;
    ASSERT_EQ(mtd_erase(m, &e), 0) << m->name;
    EXPECT_EQ(e.state, MTD_ERASE_DONE);
    // The address is again counted from the partition's start, although cfg begins at 0x8000 on
    // the chip.
    EXPECT_EQ(e.addr, 0u);
    u8 *base = r->bytes.data();
    const u8 *erased = m == cfg ? base + 0x8000 : base;
    const u8 *kept = m == cfg ? base : base + 0x8000;
    EXPECT_EQ(erased[0], 0xff);
    EXPECT_EQ(erased[0x7fff], 0xff);
    EXPECT_EQ(kept[0], m == cfg ? 0x11 : 0xff) << m->name;
    EXPECT_EQ(kept[0x7fff], m == cfg ? 0x11 : 0xff) << m->name;
    if (m == cfg)
      memset(base, 0x22, 0x8000);
  }

  // A chip that completes a failed erase: the request comes back with the
  // partition's own addresses, translated once, and the saved block freed once.
  r->erase_fails = true;
  mtd_info *last = nullptr;
  mtd_partition more[] = {{"tail", 0x10000, 0x30000, 0}};
  ASSERT_EQ(add_mtd_partitions(&r->mtd, more, 1), 0);
  last = find("tail");
  ASSERT_NE(last, nullptr);
  for (mtd_info *m : {cfg, last}) {
    erase_info e{};
    e.mtd = m;
    e.len = 0x8000;
    EXPECT_EQ(mtd_erase(m, &e), -EIO) << m->name;
    EXPECT_EQ(e.state, MTD_ERASE_FAILED);
    EXPECT_EQ(e.addr, 0u) << m->name;
    // For cfg the chip fails at the start of the shared block, address 0. Taking off the
    // partition's offset gives 0 - 0x8000, which wraps in 64 bits to 0xffffffffffff8000. tail
    // starts on a block, so 0x30000 - 0x30000 = 0.
    EXPECT_EQ(e.fail_addr, m == cfg ? 0xffffffffffff8000ull : 0u) << m->name;
  }
}

// A writeable partition keeps its write flag only when both its ends lie on
// erase-block boundaries or it fits in one block (then it erases partly).
TEST_F(MtdTest, APartitionEndingInsideABlockIsReadOnlyUnlessItFitsInIt) {
  ram_flash *r = chip("chip", 0x80000, 0x10000);
  // The fourth value masks flags out, so MTD_WRITEABLE there makes a row read-only. end_inside
  // stops at 0x28000, where start_inside begins; small_end_inside covers 0x40000 to 0x48000 within
  // one block.
  mtd_partition parts[] = {
      {"aligned", 0x10000, 0, 0},
      {"end_inside", 0x18000, 0x10000, 0},
      {"start_inside", 0x18000, 0x28000, 0},
      {"small_end_inside", 0x8000, 0x40000, 0},
      {"asked_read_only", 0x10000, 0x50000, MTD_WRITEABLE},
  };
  ASSERT_EQ(mtd_device_register(&r->mtd, parts, ARRAY_SIZE(parts)), 0);
  // The partial flag is set on the long misaligned rows too, though they lose the write flag. The
  // erase size shrinks just for the row that fits in one block, to the row's own 0x8000.
  struct {
    const char *name;
    bool writeable, partial;
    u32 erasesize;
  } want[] = {
      {"aligned", true, false, 0x10000},          {"end_inside", false, true, 0x10000},
      {"start_inside", false, true, 0x10000},     {"small_end_inside", true, true, 0x8000},
      {"asked_read_only", false, false, 0x10000},
  };
  for (auto &w : want) {
    mtd_info *m = find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ((m->flags & MTD_WRITEABLE) != 0, w.writeable) << w.name;
    EXPECT_EQ((m->flags & MTD_ERASE_PARTIAL) != 0, w.partial) << w.name;
    EXPECT_EQ(m->erasesize, w.erasesize) << w.name;
    u8 byte = 0;
    size_t retlen = 0;
    EXPECT_EQ(mtd_write(m, 0, 1, &retlen, &byte), w.writeable ? 0 : -EROFS) << w.name;
  }
}

// A SquashFS image of 0x2F1004 bytes in "rootfs" at 0x200000 inside a
// minor-format "firmware": "kernel", "rootfs" and "rootfs_data" at 0x500000.
TEST_F(MtdTest, FirmwareSplitters) {
  ram_flash *r = chip("chip", 0x1000000, 0x10000);
  u8 *fw = r->bytes.data() + 0x100000;
  const u8 header[20] = {0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 'k', 'e', 'r', 'n', 'e', 'l', 0};
  memcpy(fw, header, sizeof(header));
  // A SquashFS signature in the first block is never taken.
  memcpy(fw + 0x8000, "hsqs", 4);
  // Chip offset 0x200000 is 0x100000 into "firmware", which starts at 0x100000.
  u8 *sq = r->bytes.data() + 0x200000;
  memcpy(sq, "hsqs", 4);
  memset(sq + 4, 0, 44);
  // The size is little-endian from byte 40: 0x04, 0x10, 0x2f make 0x2f1004. Rounded up to 0x10000
  // blocks that is 0x300000, so "rootfs_data" starts at 0x200000 + 0x300000 = 0x500000.
  sq[40] = 0x04;
  sq[41] = 0x10;
  sq[42] = 0x2f;

  ram_flash *other = chip("other", 0x100000, 0x10000);
  u8 *ofw = other->bytes.data();
  memcpy(ofw, header, sizeof(header));
  // One changed header byte is enough for the splitter to leave this chip's "firmware" whole, in
  // spite of the SquashFS signature further on.
  ofw[3] = 2;
  memcpy(ofw + 0x20000, "hsqs", 4);

  mtd_partition parts[] = {{"boot", 0x100000, 0, MTD_WRITEABLE}, {"firmware", 0, MTDPART_OFS_APPEND, 0}};
  mtd_partition oparts[] = {{"firmware", 0, 0, 0}};
  // This chip is registered first, so that finding no "kernel" can be checked before the other
  // chip creates one.
  ASSERT_EQ(mtd_device_register(&other->mtd, oparts, 1), 0);
  EXPECT_EQ(find("kernel"), nullptr);
  root_device_number = 0;
  ASSERT_EQ(mtd_device_register(&r->mtd, parts, ARRAY_SIZE(parts)), 0);

  // "kernel" and "rootfs" divide "firmware" between them, while "rootfs_data" lies inside
  // "rootfs"; both reach the end of the chip at 0x1000000.
  struct {
    const char *name;
    u64 offset, size;
  } want[] = {{"kernel", 0x100000, 0x100000}, {"rootfs", 0x200000, 0xe00000}, {"rootfs_data", 0x500000, 0xb00000}};
  for (auto &w : want) {
    mtd_info *m = find(w.name);
    ASSERT_NE(m, nullptr) << w.name;
    EXPECT_EQ(mtdpart_get_master(m), &r->mtd) << w.name;
    EXPECT_EQ(mtdpart_get_offset(m), w.offset) << w.name;
    EXPECT_EQ(m->size, w.size) << w.name;
  }
  std::string log = log_text();
  EXPECT_NE(log.find("2 minor-fw partitions found on MTD device firmware"), std::string::npos);
  EXPECT_NE(log.find("1 squashfs-split partitions found on MTD device rootfs"), std::string::npos);
  mtd_info *rootfs = find("rootfs");
  EXPECT_EQ(root_device_number, MKDEV(MTD_BLOCK_MAJOR, static_cast<unsigned>(rootfs->index)));
  EXPECT_NE(log.find("set to be root filesystem"), std::string::npos);

  // A second "rootfs" is neither split nor the root.
  u32 root = root_device_number;
  // The log still holds the first chip's split message, which would defeat the search below.
  host::reset_printk();
  ASSERT_EQ(mtd_add_partition(&other->mtd, "rootfs", 0x20000, 0x40000), 0);
  EXPECT_EQ(root_device_number, root);
  EXPECT_EQ(log_text().find("squashfs-split"), std::string::npos);

  // Deleting "firmware" of the first chip takes nothing else: the split rows are its siblings.
  mtd_info *firmware = nullptr;
  // Two partitions are called "firmware", so a search by name could return the wrong chip's. The
  // walk also compares the master.
  for (mtd_info *m = __mtd_next_device(0); m; m = __mtd_next_device(m->index + 1))
    if (!strcmp(m->name, "firmware") && mtdpart_get_master(m) == &r->mtd)
      firmware = m;
  ASSERT_NE(firmware, nullptr);
  EXPECT_EQ(mtd_del_partition(&r->mtd, firmware->index), 0);
  EXPECT_NE(find("rootfs_data"), nullptr);
}

TEST_F(MtdTest, SquashfsSuperBlockChecks) {
  ram_flash *r = chip("img", 0x20000, 0x10000);
  ASSERT_EQ(add_mtd_device(&r->mtd), 0);
  size_t len = 0;
  EXPECT_EQ(mtd_get_squashfs_len(&r->mtd, 0, &len), -EINVAL);
  EXPECT_NE(log_text().find("mtdsplit: no squashfs found in \"img\""), std::string::npos);
  memcpy(r->bytes.data(), "hsqs", 4);
  memset(r->bytes.data() + 4, 0, 44);
  EXPECT_EQ(mtd_get_squashfs_len(&r->mtd, 0, &len), -ENODEV);
  EXPECT_NE(log_text().find("mtdsplit: squashfs is empty in \"img\""), std::string::npos);
  // Byte 42 counts units of 0x10000: 3 gives 0x30000, more than the chip's 0x20000, and 1 below
  // gives a valid 0x10000.
  r->bytes[42] = 0x03;
  EXPECT_EQ(mtd_get_squashfs_len(&r->mtd, 0, &len), -EINVAL);
  EXPECT_NE(log_text().find("squashfs has invalid size"), std::string::npos);
  r->bytes[42] = 0x01;
  EXPECT_EQ(mtd_get_squashfs_len(&r->mtd, 0, &len), 0);
  EXPECT_EQ(len, 0x10000u);
  mtdsplit_part_type type;
  memcpy(r->bytes.data() + 0x10000, "UBI#", 4);
  size_t at = 0;
  // The search starts past the SquashFS signature at 0 and goes on at the next block boundary,
  // 0x10000, where the UBI mark is.
  EXPECT_EQ(mtd_find_rootfs_from(&r->mtd, 0x8000, 0x20000, &at, &type), 0);
  EXPECT_EQ(at, 0x10000u);
  EXPECT_EQ(type, MTDSPLIT_PART_TYPE_UBI);
}

// Two chips as one device: reads split at the member boundary, the worse
// ECC report wins, erases check the region they start and end in.
TEST_F(MtdTest, Concatenation) {
  ram_flash *a = chip("nor0", 0x1000000, 0x10000), *b = chip("nor1", 0x1000000, 0x10000);
  a->bytes[0xffffff] = 0x11;
  b->bytes[0] = 0x22;
  // With a threshold of 1, one corrected bit already makes mtd_read on a member return -EUCLEAN,
  // which the combined device counts as corrected.
  for (ram_flash *r : {a, b})
    r->mtd.ecc_strength = 1, r->mtd.bitflip_threshold = 1;
  mtd_info *members[] = {&a->mtd, &b->mtd};
  mtd_info *cat = mtd_concat_create(members, 2, "flash");
  ASSERT_NE(cat, nullptr);
  EXPECT_EQ(cat->size, 0x2000000u);
  EXPECT_EQ(cat->erasesize, 0x10000u);
  EXPECT_EQ(cat->numeraseregions, 0);
  EXPECT_NE(log_text().find("into device \"flash\""), std::string::npos);

  std::vector<u8> buf(8192);
  size_t retlen = 0;
  // The read takes 4096 bytes from each chip: buf[4095] is the last byte of the first one and
  // buf[4096] the first byte of the second.
  ASSERT_EQ(cat->_read(cat, 0xfff000, 8192, &retlen, buf.data()), 0);
  EXPECT_EQ(retlen, 8192u);
  EXPECT_EQ(buf[4095], 0x11);
  EXPECT_EQ(buf[4096], 0x22);

  a->bitflips = 1;      // corrected: -EUCLEAN through mtd_read
  b->bitflips = -EBADMSG;
  retlen = 0;
  EXPECT_EQ(cat->_read(cat, 0xfff000, 8192, &retlen, buf.data()), -EBADMSG);
  EXPECT_EQ(cat->ecc_stats.corrected, 1u);
  EXPECT_EQ(cat->ecc_stats.failed, 1u);
  a->bitflips = b->bitflips = 0;

  memset(a->bytes.data() + 0xff0000, 0, 0x10000);
  memset(b->bytes.data(), 0, 0x20000);
  erase_info e{};
  // The range covers the last block of the first chip and the first block of the second. The
  // second chip's next block was zeroed as well and must stay zero.
  e.addr = 0xff0000;
  e.len = 0x20000;
  ASSERT_EQ(cat->_erase(cat, &e), 0);
  EXPECT_EQ(e.state, MTD_ERASE_DONE);
  EXPECT_EQ(a->bytes[0xff0000], 0xff);
  EXPECT_EQ(b->bytes[0xffff], 0xff);
  EXPECT_EQ(b->bytes[0x10000], 0);
  e.addr = 0x1000;
  EXPECT_EQ(cat->_erase(cat, &e), -EINVAL);
  // The combined device refers to its members, so it goes before TearDown frees them.
  mtd_concat_destroy(cat);

  // 4 KiB and 64 KiB members: two regions; an erase 4 KiB into the second is refused.
  ram_flash *small = chip("small", 0x10000, 0x1000);
  mtd_info *mixed_members[] = {&small->mtd, &a->mtd};
  mtd_info *mixed = mtd_concat_create(mixed_members, 2, "mixed");
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->erasesize, 0x10000u);
  ASSERT_EQ(mixed->numeraseregions, 2);
  // 0x10000 / 0x1000 = 16 small blocks, then 0x1000000 / 0x10000 = 256 large ones. The device as a
  // whole reports the larger erase size.
  EXPECT_EQ(mixed->eraseregions[0].numblocks, 16u);
  EXPECT_EQ(mixed->eraseregions[1].offset, 0x10000u);
  EXPECT_EQ(mixed->eraseregions[1].numblocks, 256u);
  e.addr = 0x11000;
  e.len = 0x10000;
  EXPECT_EQ(mixed->_erase(mixed, &e), -EINVAL);
  mtd_concat_destroy(mixed);

  ram_flash *rom = chip("rom", 0x10000, 0x1000, MTD_WRITEABLE | MTD_NO_ERASE);
  mtd_info *bad_members[] = {&small->mtd, &rom->mtd};
  EXPECT_EQ(mtd_concat_create(bad_members, 2, "bad"), nullptr);
  EXPECT_NE(log_text().find("Incompatible device flags on \"rom\""), std::string::npos);
}

// A board with two SPI chips: they become one "flash" device with the
// board's partitions once both exist, in whichever order they come.
TEST_F(MtdTest, TwoBoardChipsJoinIntoOneFlashDevice) {
  mtd_partition parts[] = {{"loader", 0x40000, 0, MTD_WRITEABLE}, {"firmware", MTDPART_SIZ_FULL, MTDPART_OFS_NXTBLK, 0}};
  flash_platform_data pdata = {nullptr, parts, 2, nullptr};
  ath79_register_m25p80_multi(&pdata);
  ASSERT_EQ(spi_records.size(), 2u);
  EXPECT_EQ(spi_records[0].chip_select, 0);
  EXPECT_EQ(spi_records[1].chip_select, 1);
  EXPECT_EQ(spi_records[0].platform_data, nullptr);

  ram_flash *second = chip("spi0.1", 0x400000, 0x10000), *other = chip("nor9", 0x10000, 0x1000);
  // The second chip and an unrelated one come first, and no work may be queued until "spi0.0"
  // turns up as well.
  ASSERT_EQ(mtd_device_register(&second->mtd, nullptr, 0), 0);
  ASSERT_EQ(mtd_device_register(&other->mtd, nullptr, 0), 0);
  EXPECT_EQ(host::work_queued(), 0u);
  ram_flash *first = chip("spi0.0", 0x400000, 0x10000);
  ASSERT_EQ(mtd_device_register(&first->mtd, nullptr, 0), 0);
  EXPECT_EQ(host::work_queued(), 1u);
  // The join runs from queued work and not inside the registration, so the partitions appear only
  // after this call.
  host::run_work();

  mtd_info *fw = find("firmware");
  ASSERT_NE(fw, nullptr);
  // The two chips give 0x800000 bytes; less the loader's 0x40000, which already ends on a block
  // boundary, 0x7c0000 remain.
  EXPECT_EQ(fw->size, 0x7c0000u);
  EXPECT_NE(fw->flags & MTD_WRITEABLE, 0u);
  mtd_info *loader = find("loader");
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->flags & MTD_WRITEABLE, 0u);
  mtd_info *flash = mtdpart_get_master(fw);
  EXPECT_STREQ(flash->name, "flash");
  EXPECT_EQ(flash->size, 0x800000u);
  // The joined device is not in `chips`, so the test takes it down itself, before TearDown
  // unregisters and frees its members.
  EXPECT_EQ(mtd_device_unregister(flash), 0);
  mtd_concat_destroy(flash);
}

}  // namespace
}  // namespace zavik
