// UBI on the qvfen-c board's NAND holding the ubinize image of the boot tests
// (attached on its own as ubi0): the instructions of a whole attach per PEB,
// and of a 4 KiB LEB read less the flash read beneath it (the "bench" target).
#include <asm/cp0.h>
#include <zavik/err.h>
#include <zavik/mtd/mtd.h>
#include <zavik/mtd/ubi.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>

#include "../../drivers/mtd/ubi/ubi.h"

namespace zavik {

namespace {

u8 leb_buf[4096];

template <typename Op>
u32 count(Op &&op) {
  write_c0_perfctl0((1u << 5) | 0xf);
  u32 t0 = read_c0_perfcnt0();
  op();
  return read_c0_perfcnt0() - t0;
}

}  // namespace

ZAVIK_SELFTEST(ubi_bench, selftest_stage::late) {
  ubi_device *ubi = ubi_get_device(0);
  SELFTEST_CHECK(ubi != nullptr);
  if (!ubi)
    return -1;
  mtd_info *mtd = ubi->mtd;
  ubi_put_device(ubi);

  // Detach and attach again, the way the boot did.
  mutex_lock(&ubi_devices_mutex);
  (void)get_mtd_device(mtd, -1);  // the attach below takes over this reference
  int err = ubi_detach_mtd_dev(0, 0);
  SELFTEST_CHECK_EQ(err, 0);
  int num = -1;
  const u32 attach = count([&] { num = ubi_attach_mtd_dev(mtd, -1, 0, 0); });
  mutex_unlock(&ubi_devices_mutex);
  SELFTEST_CHECK_EQ(num, 0);
  if (num != 0)
    return -1;
  ubi = ubi_get_device(0);
  const int pebs = ubi->peb_count;
  pr_info("ubi bench: attach of 128 MiB of NAND %u instructions per PEB (report)\n", attach / pebs);

  // A 4 KiB read from LEB 1 of the static volume, and the same bytes read
  // from the flash directly at another page (the chip's page buffer would
  // serve a repeat).
  ubi_volume_desc *desc = ubi_open_volume_nm(0, "data", UBI_READONLY);
  SELFTEST_CHECK(!IS_ERR(desc));
  if (IS_ERR(desc)) {
    ubi_put_device(ubi);
    return -1;
  }
  int ret = 0;
  const u32 leb_read = count([&] { ret = ubi_leb_read(desc, 1, reinterpret_cast<char *>(leb_buf), 8192, 4096, 0); });
  SELFTEST_CHECK_EQ(ret, 0);
  const int pnum = desc->vol->eba_tbl->entries[1].pnum;
  size_t retlen = 0;
  const s64 addr = static_cast<s64>(pnum) * ubi->peb_size + ubi->leb_start + 16384;
  const u32 flash_read = count([&] { ret = mtd_read(mtd, addr, 4096, &retlen, leb_buf); });
  SELFTEST_CHECK(ret >= 0);
  pr_info("ubi bench: 4 KiB LEB read, UBI share %u instructions (report)\n",
          leb_read > flash_read ? leb_read - flash_read : 0);
  ubi_close_volume(desc);
  ubi_put_device(ubi);
  return 0;
}

}  // namespace zavik
