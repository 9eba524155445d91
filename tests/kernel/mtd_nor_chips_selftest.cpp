// The flash layer on the qvsil board with each of the emulator's NOR chip
// models: erases and writes at the far end of "firmware" (above 16 MiB on
// the 32 MiB chips, so through 4-byte addresses), an odd-sized write at an
// odd address (SST's byte and word programs), a write across a page, and a
// chip whose busy bit never clears; /proc/mtd printed for the boot script.
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mtd/mtd.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

struct firmware_ref {
  mtd_info *mtd = get_mtd_device_nm("firmware");
  ~firmware_ref() {
    if (!IS_ERR(mtd))
      put_mtd_device(mtd);
  }
};

int erase_block(mtd_info *mtd, u64 at) {
  erase_info e = {};
  e.addr = at;
  e.len = mtd->erasesize;
  return mtd_erase(mtd, &e);
}

u8 pattern(u32 i) { return static_cast<u8>(i * 13 + 7); }

}  // namespace

// The last erase block of "firmware": erased, then 5 bytes at offset 1 and
// 300 at offset 200 (across a page), read back beside erased bytes; the
// block before it untouched. On a chip whose sectors are larger than the
// board's 64 KiB layout, "firmware" is read-only: its erase is refused, and
// "hard_config" reads through the chip's own read command.
ZAVIK_SELFTEST(mtd_nor_chip_rw, selftest_stage::late) {
  firmware_ref fw;
  SELFTEST_CHECK(!IS_ERR(fw.mtd));
  if (IS_ERR(fw.mtd))
    return 0;
  mtd_info *mtd = fw.mtd;
  if (!(mtd->flags & MTD_WRITEABLE)) {
    SELFTEST_CHECK(mtd->erasesize > 0x10000);
    SELFTEST_CHECK_EQ(erase_block(mtd, 0), -EROFS);
    mtd_info *hard = get_mtd_device_nm("hard_config");
    SELFTEST_CHECK(!IS_ERR(hard));
    if (!IS_ERR(hard)) {
      u8 magic[4];
      size_t retlen = 0;
      SELFTEST_CHECK_EQ(mtd_read(hard, 0, 4, &retlen, magic), 0);
      SELFTEST_CHECK(!memcmp(magic, "draH", 4));
      put_mtd_device(hard);
    }
    return 0;
  }
  const u64 block = mtd->size - mtd->erasesize;
  const u32 span = 1024;
  u8 *buf = static_cast<u8 *>(kmalloc(2 * span, GFP_KERNEL));
  SELFTEST_CHECK(buf != nullptr);
  if (!buf)
    return 0;
  u8 *back = buf + span;
  size_t retlen = 0;
  SELFTEST_CHECK_EQ(mtd_read(mtd, block - span, span, &retlen, buf), 0);

  SELFTEST_CHECK_EQ(erase_block(mtd, block), 0);
  for (u32 i = 0; i < span; ++i)
    back[i] = pattern(i);
  SELFTEST_CHECK_EQ(mtd_write(mtd, block + 1, 5, &retlen, back + 1), 0);
  SELFTEST_CHECK_EQ(retlen, 5u);
  SELFTEST_CHECK_EQ(mtd_write(mtd, block + 200, 300, &retlen, back + 200), 0);
  SELFTEST_CHECK_EQ(retlen, 300u);

  u8 *got = static_cast<u8 *>(kmalloc(span, GFP_KERNEL));
  SELFTEST_CHECK(got != nullptr);
  if (got) {
    SELFTEST_CHECK_EQ(mtd_read(mtd, block, span, &retlen, got), 0);
    SELFTEST_CHECK_EQ(retlen, span);
    unsigned wrong = 0;
    for (u32 i = 0; i < span; ++i) {
      const bool written = (i >= 1 && i < 6) || (i >= 200 && i < 500);
      if (got[i] != (written ? pattern(i) : 0xff))
        ++wrong;
    }
    SELFTEST_CHECK_EQ(wrong, 0u);
    // The block before it is as it was.
    SELFTEST_CHECK_EQ(mtd_read(mtd, block - span, span, &retlen, got), 0);
    SELFTEST_CHECK(!memcmp(got, buf, span));
    kfree(got);
  }
  kfree(buf);
  return 0;
}

// The chip stays busy after its first erase: the wait gives up after 40 s
// with ETIMEDOUT (and "flash operation timed out") rather than hanging.
ZAVIK_SELFTEST(mtd_nor_stuck_busy, selftest_stage::late) {
  firmware_ref fw;
  SELFTEST_CHECK(!IS_ERR(fw.mtd));
  if (IS_ERR(fw.mtd))
    return 0;
  const u64 t0 = get_jiffies_64();
  SELFTEST_CHECK_EQ(erase_block(fw.mtd, 0), -ETIMEDOUT);
  const u64 waited = get_jiffies_64() - t0;
  SELFTEST_CHECK(waited >= 40 * HZ);
  SELFTEST_CHECK(waited < 42 * HZ);
  return 0;
}

// /proc/mtd read whole: its heading, then each line on the console as
// "mtd list: LINE" for the boot script to compare with the flash layout.
ZAVIK_SELFTEST(mtd_proc_list, selftest_stage::late) {
  static char text[2048];
  const long len = read_pseudo("proc", "mtd", text, sizeof(text));
  SELFTEST_CHECK(len > 0);
  if (len <= 0)
    return 0;
  static constexpr char heading[] = "dev:    size   erasesize  name\n";
  SELFTEST_CHECK(!strncmp(text, heading, sizeof(heading) - 1));
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    SELFTEST_CHECK(end != nullptr);
    if (!end)
      break;
    *end = 0;
    pr_info("mtd list: %s\n", line);
    line = end + 1;
  }
  return 0;
}

}  // namespace zavik
