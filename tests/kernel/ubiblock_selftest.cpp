// The UBI block device ubiblock0_0 on the qvfen-c board's NAND holding the
// ubiblock image of the boot tests: a read crossing a LEB boundary gives the
// bytes of both LEBs, a write request fails with an I/O error, and the
// instructions of a 4 KiB read less the UBI read beneath it (the "bench"
// target).
#include <asm/cp0.h>
#include <zavik/bio.h>
#include <zavik/blkdev.h>
#include <zavik/err.h>
#include <zavik/fs.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/mount_root.h>
#include <zavik/mtd/ubi.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/string.h>

namespace zavik {

namespace {

constexpr int LEB_SIZE = 126976;  // 128 KiB blocks less two 2 KiB pages of headers
u8 expect_buf[8192];

template <typename Op>
u32 count(Op &&op) {
  write_c0_perfctl0((1u << 5) | 0xf);
  u32 t0 = read_c0_perfcnt0();
  op();
  return read_c0_perfcnt0() - t0;
}

// LEN bytes (at most two pages) at byte POS through the block layer.
int block_io(block_device *bdev, u64 pos, page **pages, unsigned int len, unsigned int op) {
  bio *b = bio_alloc(GFP_KERNEL, 2);
  b->bi_disk = bdev->bd_disk;
  b->bi_iter.bi_sector = pos >> 9;
  b->bi_opf = op;
  for (unsigned int i = 0; i * 4096 < len; i++)
    bio_add_page(b, pages[i], min(4096u, len - i * 4096), 0);
  const int ret = submit_bio_wait(b);
  bio_put(b);
  return ret;
}

bool pages_hold(page **pages, const u8 *want, unsigned int len) {
  for (unsigned int i = 0; i * 4096 < len; i++)
    if (memcmp(page_address(pages[i]), want + i * 4096, min(4096u, len - i * 4096)))
      return false;
  return true;
}

}  // namespace

ZAVIK_SELFTEST(ubiblock_bench, selftest_stage::late) {
  const u32 devt = blk_lookup_devt("ubiblock0_0", 0);
  SELFTEST_CHECK(devt != 0);
  if (!devt)
    return -1;
  block_device *bdev = blkdev_get_by_dev(devt, FMODE_READ, nullptr);
  SELFTEST_CHECK(!IS_ERR(bdev));
  if (IS_ERR(bdev))
    return -1;
  ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
  SELFTEST_CHECK(!IS_ERR(desc));
  if (IS_ERR(desc)) {
    blkdev_put(bdev, FMODE_READ);
    return -1;
  }
  page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
  SELFTEST_CHECK(pages[0] && pages[1]);
  if (!pages[0] || !pages[1])
    return -1;

  // 8 KiB ending 4 KiB into LEB 1: one request, two UBI reads.
  int ret = ubi_leb_read(desc, 0, reinterpret_cast<char *>(expect_buf), LEB_SIZE - 4096, 4096, 0);
  SELFTEST_CHECK_EQ(ret, 0);
  ret = ubi_leb_read(desc, 1, reinterpret_cast<char *>(expect_buf) + 4096, 0, 4096, 0);
  SELFTEST_CHECK_EQ(ret, 0);
  SELFTEST_CHECK_EQ(block_io(bdev, LEB_SIZE - 4096, pages, 8192, REQ_OP_READ), 0);
  SELFTEST_CHECK(pages_hold(pages, expect_buf, 8192));

  // The device serves reads only.
  SELFTEST_CHECK_EQ(block_io(bdev, 0, pages, 4096, REQ_OP_WRITE), -EIO);

  // A 4 KiB read at 8 KiB into LEB 1 through the block layer, and a UBI read
  // of the same size from LEB 2 (another page: the chip's page buffer would
  // serve a repeat).
  const u32 block_read = count([&] { ret = block_io(bdev, LEB_SIZE + 8192, pages, 4096, REQ_OP_READ); });
  SELFTEST_CHECK_EQ(ret, 0);
  const u32 ubi_read =
      count([&] { ret = ubi_leb_read(desc, 2, reinterpret_cast<char *>(expect_buf), 8192, 4096, 0); });
  SELFTEST_CHECK_EQ(ret, 0);
  pr_info("ubiblock bench: 4 KiB read from a UBI block device, block layer and ubiblock share %u instructions "
          "(report)\n",
          block_read > ubi_read ? block_read - ubi_read : 0);
  __free_page(pages[0]);
  __free_page(pages[1]);
  ubi_close_volume(desc);
  blkdev_put(bdev, FMODE_READ);
  return 0;
}

}  // namespace zavik
