// The flash layer on the emulated qvsil board's 16 MiB SPI NOR chip: the
// board's six partitions, a read of "hard_config" through the window, an
// erase and program of "soft_config" read back, and the refusals of the
// checked wrappers on a read-only partition.
#include <asm/cp0.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/partitions.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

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

}  // namespace zavik
