// Raw NAND on the emulated boards' 128 MiB chip of 2048-byte pages, used
// through /dev/mtdN as a user program does. On qvfen-c (the ar934x-nfc
// controller) the boot gives the chip a factory-bad block 40, one flipped bit
// in page 2176 and two in one step of page 2240.
#include <asm/cp0.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/kdev_t.h>
#include <zavik/kernel.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/rawnand.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/stat.h>
#include <zavik/string.h>
#include <zavik/syscalls.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);
ZAVIK_ASM_LINKAGE long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

constexpr unsigned MEMGETINFO = 0x40204D01, MEMERASE = 0x80084D02, MEMWRITEOOB = 0xC00C4D03,
                   MEMREADOOB = 0xC00C4D04, MEMGETBADBLOCK = 0x80084D0B, MEMSETBADBLOCK = 0x80084D0C,
                   ECCGETSTATS = 0x40104D12, MEMGETOOBSEL = 0x40C84D0A, ECCGETLAYOUT = 0x41484D11,
                   OTPSELECT = 0x40044D0D, OTPGETREGIONCOUNT = 0x80044D0E, OTPLOCK = 0x400C4D10;

// The ar934x-nfc control register, through the uncached window.
constexpr uintptr_t NFC_CTRL_REG = 0xbb000204;

struct ecc_stats {
  u32 corrected, failed, badblocks, bbtblocks;
};

template <typename T>
unsigned long arg(T *p) {
  return reinterpret_cast<unsigned long>(p);
}

// Opens the character device of the MTD device called name (read-write
// minors are even).
long open_mtd_named(const char *name, int flags) {
  mtd_info *mtd = get_mtd_device_nm(name);
  if (IS_ERR(mtd))
    return PTR_ERR<long>(mtd);
  const unsigned minor = static_cast<unsigned>(mtd->index) * 2 + ((flags & O_ACCMODE) == O_RDONLY ? 1 : 0);
  put_mtd_device(mtd);
  char path[32];
  snprintf(path, sizeof path, "/nandchar/%u", minor);
  (void)sys_unlink(path);
  long err = sys_mknod(path, S_IFCHR | 0600, new_encode_dev(MKDEV(MTD_CHAR_MAJOR, minor)));
  if (err)
    return err;
  return sys_open(path, flags, 0);
}

long pread(long fd, u8 *buf, size_t len, long off) {
  if (sys_lseek(static_cast<unsigned>(fd), off, SEEK_SET) != off)
    return -EIO;
  return sys_read(static_cast<unsigned>(fd), reinterpret_cast<char *>(buf), len);
}

long pwrite(long fd, const u8 *buf, size_t len, long off) {
  if (sys_lseek(static_cast<unsigned>(fd), off, SEEK_SET) != off)
    return -EIO;
  return sys_write(static_cast<unsigned>(fd), reinterpret_cast<const char *>(buf), len);
}

u8 page_buf[4096], back_buf[4096];

// The chip's OOB layout through ECCGETLAYOUT and MEMGETOOBSEL, against the
// layout of the "ubi" partition's chip; no OTP on these chips.
int check_layout_ioctls(long fd) {
  mtd_info *mtd = get_mtd_device_nm("ubi");
  SELFTEST_CHECK(!IS_ERR(mtd));
  static u32 eccpos[64];
  u32 ecc = 0, avail = 0, nfree = 0;
  static mtd_oob_region frees[8];
  mtd_oob_region r;
  for (int section = 0; mtd_ooblayout_ecc(mtd, section, &r) == 0; section++)
    for (u32 i = 0; i < r.length && ecc < 64; i++)
      eccpos[ecc++] = r.offset + i;
  for (; nfree < 8 && mtd_ooblayout_free(mtd, static_cast<int>(nfree), &r) == 0; nfree++) {
    frees[nfree] = r;
    avail += r.length;
  }
  put_mtd_device(mtd);
  SELFTEST_CHECK(ecc > 0 && nfree > 0);

  static struct {
    u32 eccbytes, eccpos[64], oobavail, oobfree[8][2];
  } layout;
  memset(&layout, 0xee, sizeof(layout));
  SELFTEST_CHECK_EQ(sys_ioctl(fd, ECCGETLAYOUT, arg(&layout)), 0);
  SELFTEST_CHECK_EQ(layout.eccbytes, ecc);
  SELFTEST_CHECK(!memcmp(layout.eccpos, eccpos, ecc * 4));
  SELFTEST_CHECK_EQ(layout.oobavail, avail);
  for (u32 i = 0; i < 8; i++) {
    SELFTEST_CHECK_EQ(layout.oobfree[i][0], i < nfree ? frees[i].offset : 0);
    SELFTEST_CHECK_EQ(layout.oobfree[i][1], i < nfree ? frees[i].length : 0);
  }
  for (u32 i = ecc; i < 64; i++)
    SELFTEST_CHECK_EQ(layout.eccpos[i], 0u);

  // The legacy record holds 32 positions: a longer layout is refused.
  static struct {
    u32 useecc, eccbytes, oobfree[8][2], eccpos[32];
  } legacy;
  long ret = sys_ioctl(fd, MEMGETOOBSEL, arg(&legacy));
  if (ecc > 32) {
    SELFTEST_CHECK_EQ(ret, -EINVAL);
  } else {
    SELFTEST_CHECK_EQ(ret, 0);
    SELFTEST_CHECK_EQ(legacy.useecc, 2u);
    SELFTEST_CHECK_EQ(legacy.eccbytes, ecc);
    SELFTEST_CHECK(!memcmp(legacy.eccpos, eccpos, ecc * 4));
    SELFTEST_CHECK_EQ(legacy.oobfree[0][0], frees[0].offset);
    SELFTEST_CHECK_EQ(legacy.oobfree[0][1], frees[0].length);
  }

  int mode = 1;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPSELECT, arg(&mode)), -EOPNOTSUPP);
  mode = 2;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPSELECT, arg(&mode)), -EOPNOTSUPP);
  int count;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONCOUNT, arg(&count)), -EINVAL);
  u32 lock[3] = {0, 64, 0};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPLOCK, arg(lock)), -EINVAL);
  return 0;
}

// The "ubi" partition of a 128 MiB chip of 2048 + 64-byte pages through
// /dev/mtdN: geometry, two pages and some OOB bytes of block 36 written and
// read back; "booter" refuses writers. The open descriptor, or -1.
long check_board_chip() {
  (void)sys_mkdir("/nandchar", 0700);
  SELFTEST_CHECK_EQ(open_mtd_named("booter", O_RDWR), -EACCES);
  long fd = open_mtd_named("ubi", O_RDWR);
  SELFTEST_CHECK(fd >= 0);
  struct {
    u8 type;
    u32 flags, size, erasesize, writesize, oobsize;
    u64 padding;
  } info;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMGETINFO, arg(&info)), 0);
  SELFTEST_CHECK_EQ(info.type, MTD_NANDFLASH);
  SELFTEST_CHECK_EQ(info.size, 0x8000000u - 0x400000u);
  SELFTEST_CHECK_EQ(info.erasesize, 0x20000u);
  SELFTEST_CHECK_EQ(info.writesize, 2048u);
  SELFTEST_CHECK_EQ(info.oobsize, 64u);

  u32 range[2] = {0x80000, 0x20000};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMERASE, arg(range)), 0);
  // 0xA5 first: on the pin-driven boards every data line toggles.
  for (u32 i = 0; i < sizeof(page_buf); i++)
    page_buf[i] = i < 16 ? 0xa5 : static_cast<u8>(i * 7 + (i >> 8));
  SELFTEST_CHECK_EQ(pwrite(fd, page_buf, sizeof(page_buf), 0x80000), static_cast<long>(sizeof(page_buf)));
  memset(back_buf, 0, sizeof(back_buf));
  SELFTEST_CHECK_EQ(pread(fd, back_buf, sizeof(back_buf), 0x80000), static_cast<long>(sizeof(back_buf)));
  SELFTEST_CHECK(!memcmp(page_buf, back_buf, sizeof(page_buf)));
  static u8 oob[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, oob_back[8];
  u32 oobreq[3] = {0x80000 + 2 * 2048 + 8, sizeof(oob), static_cast<u32>(reinterpret_cast<uintptr_t>(oob))};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMWRITEOOB, arg(oobreq)), 0);
  u32 oobread[3] = {0x80000 + 2 * 2048 + 8, sizeof(oob_back), static_cast<u32>(reinterpret_cast<uintptr_t>(oob_back))};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMREADOOB, arg(oobread)), 0);
  SELFTEST_CHECK_EQ(oobread[1], sizeof(oob_back));
  SELFTEST_CHECK(!memcmp(oob, oob_back, sizeof(oob)));
  if (check_layout_ioctls(fd))
    return -1;
  return fd;
}

}  // namespace

// The board drivers' chip (qvlyn-f behind the CPLD, qvpim on the SoC pins).
ZAVIK_SELFTEST(nand_board_chip, selftest_stage::late) {
  long fd = check_board_chip();
  SELFTEST_CHECK(fd >= 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

// qvtama: the chip on the SoC pins behind the board latch. Besides the board
// chip's checks, a page of 0xE3 bytes (data pins 0xE003) at ubi offset
// 0xA0000 for the boot test to find in the NAND file.
ZAVIK_SELFTEST(nand_qvdov, selftest_stage::late) {
  long fd = check_board_chip();
  SELFTEST_CHECK(fd >= 0);
  u32 range[2] = {0xA0000, 0x20000};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMERASE, arg(range)), 0);
  memset(page_buf, 0xe3, 2048);
  SELFTEST_CHECK_EQ(pwrite(fd, page_buf, 2048, 0xA0000), 2048);
  memset(back_buf, 0, 2048);
  SELFTEST_CHECK_EQ(pread(fd, back_buf, 2048, 0xA0000), 2048);
  SELFTEST_CHECK(!memcmp(page_buf, back_buf, 2048));
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

ZAVIK_SELFTEST(nand_qvfen, selftest_stage::late) {
  // 2048-byte pages (code 3), 64 pages a block (1), 4 and 2 address cycles.
  const u32 ctrl = *reinterpret_cast<volatile u32 *>(NFC_CTRL_REG);
  SELFTEST_CHECK_EQ(ctrl & ~0x10u, 0x80B44u);
  long fd = check_board_chip();
  SELFTEST_CHECK(fd >= 0);

  // One flipped bit (page 2176, ubi offset 0x40000) is corrected and counted.
  ecc_stats before, after;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, ECCGETSTATS, arg(&before)), 0);
  SELFTEST_CHECK_EQ(pread(fd, back_buf, 2048, 0x40000), 2048);
  for (u32 i = 0; i < 2048; i++)
    SELFTEST_CHECK_EQ(back_buf[i], 0xff);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, ECCGETSTATS, arg(&after)), 0);
  SELFTEST_CHECK_EQ(after.corrected, before.corrected + 1);
  SELFTEST_CHECK_EQ(after.failed, before.failed);

  // Two in one step (page 2240, ubi offset 0x60000) are not.
  // The read still hands the data over; the counters tell the failure.
  SELFTEST_CHECK_EQ(pread(fd, back_buf, 2048, 0x60000), 2048);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, ECCGETSTATS, arg(&before)), 0);
  SELFTEST_CHECK_EQ(before.failed, after.failed + 1);

  // The factory-bad block 40 (ubi offset 0x100000) cannot be erased.
  s64 bad = 0x100000, good = 0x120000;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMGETBADBLOCK, arg(&bad)), 1);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMGETBADBLOCK, arg(&good)), 0);
  u32 bad_range[2] = {0x100000, 0x20000};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMERASE, arg(bad_range)), -EIO);

  // A block marked bad through an offset three pages into it carries the
  // marker in its first page's OOB, where the start-up scan reads it.
  s64 inside = good + 3 * 2048;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMSETBADBLOCK, arg(&inside)), 0);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMGETBADBLOCK, arg(&good)), 1);
  static u8 marker[2];
  u32 first_oob[3] = {static_cast<u32>(good), sizeof(marker), static_cast<u32>(reinterpret_cast<uintptr_t>(marker))};
  SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMREADOOB, arg(first_oob)), 0);
  SELFTEST_CHECK_EQ(marker[0], 0);
  SELFTEST_CHECK_EQ(sys_close(static_cast<unsigned>(fd)), 0);
  return 0;
}

// Instructions of the Hamming code of a 2048-byte page (eight 256-byte
// steps), and of a 2048-byte page read through the ar934x-nfc controller
// less that code's share (the "bench" target).
ZAVIK_SELFTEST(nand_bench, selftest_stage::late) {
  auto count = [](auto &&op) {
    write_c0_perfctl0((1u << 5) | 0xf);
    u32 t0 = read_c0_perfcnt0();
    op();
    return read_c0_perfcnt0() - t0;
  };
  static u8 ecc[24];
  for (u32 i = 0; i < 2048; i++)
    page_buf[i] = static_cast<u8>(i * 13);
  const u32 hamming = count([] {
    for (int step = 0; step < 8; step++)
      __nand_calculate_ecc(page_buf + 256 * step, 256, ecc + 3 * step);
  });
  pr_info("nand bench: Hamming check of a 2048-byte page %u instructions (budget 5000)\n", hamming);

  mtd_info *mtd = get_mtd_device_nm("ubi");
  SELFTEST_CHECK(!IS_ERR(mtd));
  size_t retlen = 0;
  int ret = 0;
  (void)mtd_read(mtd, 0x80000, 2048, &retlen, back_buf);
  // A different page each time: the page cache would serve a repeat.
  const u32 read = count([&] { ret = mtd_read(mtd, 0x80800, 2048, &retlen, back_buf); });
  put_mtd_device(mtd);
  SELFTEST_CHECK(ret >= 0);
  SELFTEST_CHECK_EQ(retlen, 2048u);
  pr_info("nand bench: 2048-byte page read on the AR934x controller, driver share %u instructions (report)\n",
          read > hamming ? read - hamming : 0);
  SELFTEST_CHECK(hamming < 5000);
  return 0;
}

}  // namespace zavik
