// The flash layer on the emulated qvsil board's 16 MiB SPI NOR chip: the
// board's six partitions, a read of "hard_config" through the window, an
// erase and program of "soft_config" read back, and the refusals of the
// checked wrappers on a read-only partition; the character device's OTP and
// OOB layout ioctls on devices of the test's own.
#include <asm/cp0.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fcntl.h>
#include <zavik/kernel.h>
#include <zavik/fs.h>
#include <zavik/kdev_t.h>
#include <zavik/stat.h>
#include <zavik/syscalls.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

ZAVIK_ASM_LINKAGE long sys_read(unsigned int fd, char __user *buf, size_t count);
ZAVIK_ASM_LINKAGE long sys_lseek(unsigned int fd, long offset, unsigned int whence);
ZAVIK_ASM_LINKAGE long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);

namespace {

struct mtd_ref {
  mtd_info *mtd;
  explicit mtd_ref(const char *name) : mtd(get_mtd_device_nm(name)) {}
  ~mtd_ref() {
    if (!IS_ERR(mtd))
      put_mtd_device(mtd);
  }
};

}  // namespace

ZAVIK_SELFTEST(mtd_qvsil_nor, selftest_stage::late) {
  static const struct {
    const char *name;
    u64 offset, size;
    bool writeable;
  } parts[] = {
      {"ruskwell", 0, 0xb000, false},      {"hard_config", 0xb000, 0x1000, false}, {"bios", 0xc000, 0x1000, false},
      {"ruskwell2", 0xd000, 0x2000, false}, {"soft_config", 0xf000, 0x1000, true}, {"firmware", 0x10000, 0xff0000, true},
  };
  for (auto &p : parts) {
    mtd_ref r(p.name);
    SELFTEST_CHECK(!IS_ERR(r.mtd));
    SELFTEST_CHECK_EQ(mtdpart_get_offset(r.mtd), p.offset);
    SELFTEST_CHECK_EQ(r.mtd->size, p.size);
    SELFTEST_CHECK_EQ(!!(r.mtd->flags & MTD_WRITEABLE), p.writeable);
    SELFTEST_CHECK_EQ(r.mtd->type, MTD_NORFLASH);
  }

  static u8 buf[4096], back[4096];
  size_t retlen;
  mtd_ref hard("hard_config");
  SELFTEST_CHECK_EQ(mtd_read(hard.mtd, 0, 4, &retlen, buf), 0);
  SELFTEST_CHECK_EQ(retlen, 4u);
  SELFTEST_CHECK(!memcmp(buf, "draH", 4));
  SELFTEST_CHECK_EQ(mtd_write(hard.mtd, 0, 0, &retlen, buf), -EROFS);
  SELFTEST_CHECK_EQ(mtd_read(hard.mtd, 0x1000, 0, &retlen, buf), -EINVAL);

  // "soft_config" shares its 64 KiB block with the boot loader's partitions:
  // its erase keeps their bytes.
  mtd_ref soft("soft_config");
  mtd_ref boot("ruskwell2");
  SELFTEST_CHECK(soft.mtd->flags & MTD_ERASE_PARTIAL);
  static u8 before[0x2000];
  SELFTEST_CHECK_EQ(mtd_read(boot.mtd, 0, sizeof(before), &retlen, before), 0);
  erase_info e{};
  e.mtd = soft.mtd;
  e.len = 0x1000;
  SELFTEST_CHECK_EQ(mtd_erase(soft.mtd, &e), 0);
  SELFTEST_CHECK_EQ(e.state, MTD_ERASE_DONE);
  SELFTEST_CHECK_EQ(mtd_read(soft.mtd, 0, sizeof(back), &retlen, back), 0);
  for (u32 i = 0; i < sizeof(back); i++)
    SELFTEST_CHECK_EQ(back[i], 0xff);
  static u8 after[0x2000];
  SELFTEST_CHECK_EQ(mtd_read(boot.mtd, 0, sizeof(after), &retlen, after), 0);
  SELFTEST_CHECK(!memcmp(before, after, sizeof(before)));
  for (u32 i = 0; i < 300; i++)
    buf[i] = static_cast<u8>(i * 7 + 1);
  SELFTEST_CHECK_EQ(mtd_write(soft.mtd, 200, 300, &retlen, buf), 0);
  SELFTEST_CHECK_EQ(retlen, 300u);
  SELFTEST_CHECK_EQ(mtd_read(soft.mtd, 200, 300, &retlen, back), 0);
  SELFTEST_CHECK(!memcmp(buf, back, 300));
  return 0;
}

// Instructions of a 4 KiB mtd_read of a partition through the flash window,
// and of one 256-byte page program.
ZAVIK_SELFTEST(mtd_bench, selftest_stage::late) {
  mtd_ref firmware("firmware");
  SELFTEST_CHECK(!IS_ERR(firmware.mtd));
  static u8 buf[4096];
  size_t retlen;
  auto count = [](auto &&op) {
    write_c0_perfctl0((1u << 5) | 0xf);
    u32 t0 = read_c0_perfcnt0();
    op();
    return read_c0_perfcnt0() - t0;
  };
  (void)mtd_read(firmware.mtd, 0, sizeof(buf), &retlen, buf);
  u32 read_insns = count([&] { (void)mtd_read(firmware.mtd, 0x1000, sizeof(buf), &retlen, buf); });
  SELFTEST_CHECK_EQ(retlen, sizeof(buf));
  pr_info("mtd bench: 4 KiB mtd_read from SPI NOR through the flash window %u instructions (budget 8000)\n",
          read_insns);

  memset(buf, 0x5a, 256);
  int ret = 0;
  u32 program_insns = count([&] { ret = mtd_write(firmware.mtd, 0x20000, 256, &retlen, buf); });
  SELFTEST_CHECK_EQ(ret, 0);
  pr_info("mtd bench: 256-byte page program %u instructions (report)\n", program_insns);
  SELFTEST_CHECK(read_insns < 8000);
  return 0;
}

namespace {

// A fresh node for minor N of the MTD character device; the open's result.
long open_mtd(unsigned minor, int flags) {
  char name[32];
  snprintf(name, sizeof name, "/mtdchar/%u", minor);
  (void)sys_unlink(name);
  long err = sys_mknod(name, S_IFCHR | 0600, new_encode_dev(MKDEV(MTD_CHAR_MAJOR, minor)));
  if (err)
    return err;
  return sys_open(name, flags, 0);
}

template <typename T>
unsigned long arg(T *p) {
  return reinterpret_cast<unsigned long>(p);
}

constexpr unsigned MEMGETINFO = 0x40204D01, MEMERASE = 0x80084D02, MEMREADOOB = 0xC00C4D04;
constexpr unsigned MEMLOCK = 0x80084D05, MEMUNLOCK = 0x80084D06, MEMSETBADBLOCK = 0x80084D0C;
constexpr unsigned MTDFILEMODE = 0x20004D13, BLKRRPART = 0x2000125F;
constexpr unsigned MEMGETOOBSEL = 0x40C84D0A, OTPSELECT = 0x40044D0D, OTPGETREGIONCOUNT = 0x80044D0E,
                   OTPGETREGIONINFO = 0x800C4D0F, OTPLOCK = 0x400C4D10, ECCGETLAYOUT = 0x41484D11;

// A 4 KiB device with two user OTP regions and no factory ones.
const otp_info otp_regions[2] = {{0, 32, 1}, {32, 32, 0}};
s64 otp_locked_from = -1;
size_t otp_locked_len;

int otp_data_read(mtd_info *, s64, size_t len, size_t *retlen, u8 *buf) {
  memset(buf, 0, len);
  *retlen = len;
  return 0;
}
int otp_user_info(mtd_info *, size_t len, size_t *retlen, otp_info *buf) {
  if (len < sizeof(otp_regions))
    return -ENOSPC;
  memcpy(buf, otp_regions, sizeof(otp_regions));
  *retlen = sizeof(otp_regions);
  return 0;
}
int otp_user_read(mtd_info *, s64 from, size_t len, size_t *retlen, u8 *buf) {
  for (size_t i = 0; i < len; i++)
    buf[i] = static_cast<u8>(0x50 + from + static_cast<s64>(i));
  *retlen = len;
  return 0;
}
int otp_user_lock(mtd_info *, s64 from, size_t len) {
  otp_locked_from = from;
  otp_locked_len = len;
  return 0;
}

// An OOB layout the test sets: up to two ECC sections (a length of 0 ends
// them) laid one after the other from byte 2, one free section behind them.
u32 ecc_lengths[2];

int layout_ecc(mtd_info *, int section, mtd_oob_region *r) {
  if (section >= 2 || !ecc_lengths[section])
    return -ERANGE;
  r->offset = section ? 2 + ecc_lengths[0] : 2;
  r->length = ecc_lengths[section];
  return 0;
}
int layout_free(mtd_info *, int section, mtd_oob_region *r) {
  if (section > 0)
    return -ERANGE;
  r->offset = 2 + ecc_lengths[0] + ecc_lengths[1];
  r->length = 128 - r->offset;
  return 0;
}
const mtd_ooblayout_ops test_layout = {layout_ecc, layout_free};

}  // namespace

// /dev/mtdN on the "soft_config" (mtd4) and "hard_config" (mtd1) partitions.
ZAVIK_SELFTEST(mtd_qvsil_char, selftest_stage::late) {
  (void)sys_mkdir("/mtdchar", 0700);
  SELFTEST_CHECK_EQ(open_mtd(9, O_RDWR), -EACCES);
  SELFTEST_CHECK_EQ(open_mtd(2, O_WRONLY), -EACCES);
  SELFTEST_CHECK_EQ(open_mtd(40, O_RDONLY), -ENODEV);

  long ro = open_mtd(9, O_RDONLY);
  SELFTEST_CHECK(ro >= 0);
  struct {
    u8 type;
    u32 flags, size, erasesize, writesize, oobsize;
    u64 padding;
  } info;
  SELFTEST_CHECK_EQ(sys_ioctl(ro, MEMGETINFO, arg(&info)), 0);
  SELFTEST_CHECK_EQ(info.type, MTD_NORFLASH);
  SELFTEST_CHECK_EQ(info.size, 0x1000u);
  SELFTEST_CHECK_EQ(info.writesize, 1u);
  u32 range[2] = {0, 0x1000};
  static const unsigned writers[] = {MEMERASE, MEMLOCK, MEMUNLOCK, MEMSETBADBLOCK};
  for (unsigned cmd : writers)
    SELFTEST_CHECK_EQ(sys_ioctl(ro, cmd, arg(range)), -EPERM);
  static u8 oob[8];
  u32 oobreq[3] = {0, 4097, static_cast<u32>(reinterpret_cast<uintptr_t>(oob))};
  SELFTEST_CHECK_EQ(sys_ioctl(ro, MEMREADOOB, arg(oobreq)), -EINVAL);
  SELFTEST_CHECK_EQ(sys_ioctl(ro, MTDFILEMODE, 3), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_ioctl(ro, MTDFILEMODE, 7), -EINVAL);
  SELFTEST_CHECK_EQ(sys_ioctl(ro, BLKRRPART, 0), 0);
  SELFTEST_CHECK_EQ(sys_ioctl(ro, 0x40044D7F, arg(range)), -ENOTTY);
  // NOR flash has no OOB layout and this chip no OTP.
  static u8 layout[328];
  SELFTEST_CHECK_EQ(sys_ioctl(ro, ECCGETLAYOUT, arg(layout)), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_ioctl(ro, MEMGETOOBSEL, arg(layout)), -EOPNOTSUPP);
  int mode = 1;
  SELFTEST_CHECK_EQ(sys_ioctl(ro, OTPSELECT, arg(&mode)), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_close(ro), 0);

  long rw = open_mtd(8, O_RDWR);
  SELFTEST_CHECK(rw >= 0);
  SELFTEST_CHECK_EQ(sys_ioctl(rw, MEMERASE, arg(range)), 0);
  static u8 buf[64], back[64];
  for (u32 i = 0; i < sizeof(buf); i++)
    buf[i] = static_cast<u8>(0xa0 + i);
  SELFTEST_CHECK_EQ(sys_lseek(rw, 0xfe0, SEEK_SET), 0xfe0);
  SELFTEST_CHECK_EQ(sys_write(rw, reinterpret_cast<const char *>(buf), sizeof(buf)), 32);
  SELFTEST_CHECK_EQ(sys_write(rw, reinterpret_cast<const char *>(buf), sizeof(buf)), -ENOSPC);
  SELFTEST_CHECK_EQ(sys_lseek(rw, 0xfe0, SEEK_SET), 0xfe0);
  SELFTEST_CHECK_EQ(sys_read(rw, reinterpret_cast<char *>(back), sizeof(back)), 32);
  SELFTEST_CHECK(!memcmp(buf, back, 32));
  SELFTEST_CHECK_EQ(sys_close(rw), 0);
  return 0;
}

// The OTP ioctls on a device with user OTP regions only.
ZAVIK_SELFTEST(mtd_otp_char, selftest_stage::late) {
  static mtd_info otp_dev;
  otp_dev.name = "otp-test";
  otp_dev.type = MTD_RAM;
  otp_dev.size = 4096;
  otp_dev.erasesize = 4096;
  otp_dev.writesize = 1;
  otp_dev._read = otp_data_read;
  otp_dev._get_user_prot_info = otp_user_info;
  otp_dev._read_user_prot_reg = otp_user_read;
  otp_dev._lock_user_prot_reg = otp_user_lock;
  SELFTEST_CHECK_EQ(add_mtd_device(&otp_dev), 0);
  (void)sys_mkdir("/mtdchar", 0700);
  long fd = open_mtd(static_cast<unsigned>(otp_dev.index) * 2 + 1, O_RDONLY);
  SELFTEST_CHECK(fd >= 0);

  static otp_info regions[4];
  otp_info lock = {32, 32, 0};
  int count = -1;
  // Normal mode has no OTP regions to count, list or lock.
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONCOUNT, arg(&count)), -EINVAL);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONINFO, arg(regions)), -EINVAL);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPLOCK, arg(&lock)), -EINVAL);
  static const struct {
    int mode;
    long ret;
  } selects[] = {{1, -EOPNOTSUPP}, {3, -EINVAL}, {-1, -EINVAL}, {0, 0}, {2, 0}};
  for (auto &c : selects) {
    int mode = c.mode;
    SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPSELECT, arg(&mode)), c.ret);
  }
  // User OTP mode: the regions, a lock, reads from the OTP area from 0.
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONCOUNT, arg(&count)), 0);
  SELFTEST_CHECK_EQ(count, 2);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONINFO, arg(regions)), 0);
  SELFTEST_CHECK(!memcmp(regions, otp_regions, sizeof(otp_regions)));
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPLOCK, arg(&lock)), 0);
  SELFTEST_CHECK_EQ(otp_locked_from, 32);
  SELFTEST_CHECK_EQ(otp_locked_len, 32u);
  static u8 buf[4];
  SELFTEST_CHECK_EQ(sys_read(fd, reinterpret_cast<char *>(buf), sizeof(buf)), 4);
  SELFTEST_CHECK_EQ(buf[0], 0x50);
  SELFTEST_CHECK_EQ(buf[3], 0x53);
  // A failed selection leaves normal mode behind.
  int factory = 1;
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPSELECT, arg(&factory)), -EOPNOTSUPP);
  SELFTEST_CHECK_EQ(sys_ioctl(fd, OTPGETREGIONCOUNT, arg(&count)), -EINVAL);
  SELFTEST_CHECK_EQ(sys_close(fd), 0);
  flush_delayed_fput();  // a kernel thread's last reference goes through the delayed list
  SELFTEST_CHECK_EQ(del_mtd_device(&otp_dev), 0);
  return 0;
}

// The legacy OOB layout record lists at most 32 ECC positions: a layout with
// more is refused, however its sections fall, while ECCGETLAYOUT lists them
// all.
ZAVIK_SELFTEST(mtd_oob_layout_char, selftest_stage::late) {
  static mtd_info nand;
  nand.name = "oobsel-test";
  nand.type = MTD_NANDFLASH;
  nand.size = 4096;
  nand.erasesize = 4096;
  nand.writesize = 512;
  nand.oobsize = 128;
  nand._read = otp_data_read;
  nand.ooblayout = &test_layout;
  SELFTEST_CHECK_EQ(add_mtd_device(&nand), 0);
  (void)sys_mkdir("/mtdchar", 0700);
  long fd = open_mtd(static_cast<unsigned>(nand.index) * 2 + 1, O_RDONLY);
  SELFTEST_CHECK(fd >= 0);

  static const struct {
    u32 lengths[2];
    long ret;
  } cases[] = {
      {{32, 0}, 0},       {{24, 8}, 0},       {{24, 9}, -EINVAL},
      {{32, 1}, -EINVAL},  // a full list, then one more
      {{33, 0}, -EINVAL}, {{40, 24}, -EINVAL},
  };
  static struct {
    u32 useecc, eccbytes, oobfree[8][2], eccpos[32];
  } legacy;
  static struct {
    u32 eccbytes, eccpos[64], oobavail, oobfree[8][2];
  } layout;
  for (auto &c : cases) {
    ecc_lengths[0] = c.lengths[0];
    ecc_lengths[1] = c.lengths[1];
    const u32 ecc = c.lengths[0] + c.lengths[1];
    memset(&layout, 0xee, sizeof(layout));
    SELFTEST_CHECK_EQ(sys_ioctl(fd, ECCGETLAYOUT, arg(&layout)), 0);
    SELFTEST_CHECK_EQ(layout.eccbytes, ecc);
    SELFTEST_CHECK_EQ(layout.eccpos[ecc - 1], 2 + ecc - 1);
    SELFTEST_CHECK_EQ(layout.oobfree[0][0], 2 + ecc);
    SELFTEST_CHECK_EQ(layout.oobavail, 128 - 2 - ecc);

    memset(&legacy, 0xee, sizeof(legacy));
    SELFTEST_CHECK_EQ(sys_ioctl(fd, MEMGETOOBSEL, arg(&legacy)), c.ret);
    if (c.ret)
      continue;
    SELFTEST_CHECK_EQ(legacy.useecc, 2u);
    SELFTEST_CHECK_EQ(legacy.eccbytes, 32u);
    for (u32 i = 0; i < 32; i++)
      SELFTEST_CHECK_EQ(legacy.eccpos[i], 2 + i);
    SELFTEST_CHECK_EQ(legacy.oobfree[0][0], 34u);
    SELFTEST_CHECK_EQ(legacy.oobfree[0][1], 94u);
    SELFTEST_CHECK_EQ(legacy.oobfree[1][1], 0u);
  }
  SELFTEST_CHECK_EQ(sys_close(fd), 0);
  flush_delayed_fput();
  SELFTEST_CHECK_EQ(del_mtd_device(&nand), 0);
  return 0;
}

}  // namespace zavik
