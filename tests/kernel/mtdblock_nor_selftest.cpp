// /dev/mtdblockN on the qvsil board's SPI NOR chip, over a flash file whose
// 64 KiB erase block at chip address 0x30000 the boot script fills with a pattern: reads
// through the block node match the file, a one-sector write through the node
// lands in the file after fsync (the boot script checks the file and the
// operation log), a second boot reads it back, and a read-only partition's
// node refuses writes.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/kdev_t.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, unsigned long,
                                    unsigned long high, unsigned long low);
ZAVIK_ASM_LINKAGE long sys_pread64(unsigned int fd, char __user *buf, size_t count, unsigned long,
                                   unsigned long high, unsigned long low);

namespace {

// The "firmware" partition starts at chip address 0x10000; the pattern
// fills chip addresses 0x30000-0x3ffff.
constexpr u32 FIRMWARE = 0x10000, PATTERN = 0x30000, WRITTEN = 0x30200;

u8 chip_pattern(u32 addr) { return static_cast<u8>(addr * 7 + (addr >> 9)); }
u8 written_byte(u32 i) { return static_cast<u8>(0xc3 ^ i); }

// A node for the named partition's block device; its fd or an error.
long open_block(const char *name, const char *node, int flags) {
  mtd_info *mtd = get_mtd_device_nm(name);
  if (IS_ERR(mtd))
    return PTR_ERR(mtd);
  const u32 devt = MKDEV(MTD_BLOCK_MAJOR, static_cast<u32>(mtd->index));
  put_mtd_device(mtd);
  (void)sys_mkdir("/mbn", 0700);
  (void)sys_unlink(node);
  const long ret = sys_mknod(node, S_IFBLK | 0600, new_encode_dev(devt));
  if (ret)
    return ret;
  return sys_open(node, flags, 0);
}

long pread(long fd, void *buf, size_t len, u32 pos) {
  return sys_pread64(static_cast<unsigned>(fd), static_cast<char *>(buf), len, 0, 0, pos);
}

long pwrite(long fd, const void *buf, size_t len, u32 pos) {
  return sys_pwrite64(static_cast<unsigned>(fd), static_cast<const char *>(buf), len, 0, 0, pos);
}

}  // namespace

ZAVIK_SELFTEST(mtdblock_nor, selftest_stage::late) {
  long fd = open_block("firmware", "/mbn/fw", O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  static u8 buf[8192];
  SELFTEST_CHECK_EQ(pread(fd, buf, sizeof(buf), PATTERN - FIRMWARE), static_cast<long>(sizeof(buf)));
  for (u32 i = 0; i < sizeof(buf); i++)
    SELFTEST_CHECK_EQ(buf[i], chip_pattern(PATTERN + i));

  static u8 sector[512];
  for (u32 i = 0; i < sizeof(sector); i++)
    sector[i] = written_byte(i);
  SELFTEST_CHECK_EQ(pwrite(fd, sector, sizeof(sector), WRITTEN - FIRMWARE), 512);
  SELFTEST_CHECK_EQ(sys_fsync(static_cast<unsigned>(fd)), 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);

  // A read-only partition's disk is read-only.
  fd = open_block("hard_config", "/mbn/hc", O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(pwrite(fd, sector, sizeof(sector), 0), -EPERM);
  SELFTEST_CHECK_EQ(pread(fd, buf, 4, 0), 4);
  SELFTEST_CHECK(!memcmp(buf, "draH", 4));
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

// The second boot over the same file: the sector written is there, the rest
// of its erase block kept.
ZAVIK_SELFTEST(mtdblock_nor_again, selftest_stage::late) {
  long fd = open_block("firmware", "/mbn/fw", O_RDONLY);
  SELFTEST_CHECK(fd >= 0);
  static u8 buf[4096];
  SELFTEST_CHECK_EQ(pread(fd, buf, sizeof(buf), PATTERN - FIRMWARE), 4096);
  for (u32 i = 0; i < sizeof(buf); i++) {
    const u32 addr = PATTERN + i;
    const bool written = addr >= WRITTEN && addr < WRITTEN + 512;
    SELFTEST_CHECK_EQ(buf[i], written ? written_byte(addr - WRITTEN) : chip_pattern(addr));
  }
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

}  // namespace zavik
