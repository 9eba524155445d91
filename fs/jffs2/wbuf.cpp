// Flash access: reads that see the bytes still held in the page buffer, the
// per-kind flash setups (NAND, DataFlash, ECC'd NOR, UBI volumes) and the
// NAND clean marker kept in the first page's out-of-band area.
#define pr_fmt(fmt) "jffs2: " fmt

#include <zavik/errno.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "nodelist.h"

namespace zavik {

namespace {

constexpr u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};

u32 oob_marker_len(const jffs2_sb_info *c) { return c->mtd->oobavail < 8 ? c->mtd->oobavail : 8; }

int alloc_wbuf(jffs2_sb_info *c) {
  c->wbuf_ofs = 0xffffffff;
  c->wbuf_len = 0;
  c->wbuf = static_cast<u8 *>(kmalloc(c->wbuf_pagesize, GFP_KERNEL));
  return c->wbuf ? 0 : -ENOMEM;
}

}  // namespace

int jffs2_flash_read(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, u8 *buf) {
  const int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
  // Corrected bit flips are not an error to the file system.
  if (ret == -EUCLEAN)
    return 0;
  if (ret || !c->wbuf_pagesize || !c->wbuf_len || c->wbuf_ofs == 0xffffffff)
    return ret;
  // Overlay what is still in the buffer.
  const s64 wstart = c->wbuf_ofs, wend = wstart + c->wbuf_len;
  const s64 rend = ofs + static_cast<s64>(len);
  if (rend <= wstart || ofs >= wend)
    return 0;
  const s64 from = ofs > wstart ? ofs : wstart;
  const s64 to = rend < wend ? rend : wend;
  memcpy(buf + (from - ofs), c->wbuf + (from - wstart), static_cast<size_t>(to - from));
  return 0;
}

int jffs2_check_oob_empty(jffs2_sb_info *c, jffs2_eraseblock *jeb, int mode) {
  const u32 oobsize = 4 * c->mtd->oobavail;
  u8 *oob = static_cast<u8 *>(kmalloc(oobsize ? oobsize : 1, GFP_KERNEL));
  if (!oob)
    return -ENOMEM;
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oobsize;
  ops.oobbuf = oob;
  int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
  if ((ret && ret != -EUCLEAN && ret != -EBADMSG) || ops.oobretlen != ops.ooblen) {
    kfree(oob);
    return ret ? ret : -EIO;
  }
  const u32 skip = mode ? oob_marker_len(c) : 0;
  ret = 0;
  for (u32 i = skip; i < oobsize; i++) {
    if (oob[i] != 0xff) {
      ret = 1;
      break;
    }
  }
  kfree(oob);
  return ret;
}

int jffs2_check_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  u8 oob[8];
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oob_marker_len(c);
  ops.oobbuf = oob;
  const int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
  if ((ret && ret != -EUCLEAN && ret != -EBADMSG) || ops.oobretlen != ops.ooblen)
    return ret ? ret : -EIO;
  return memcmp(oob, oob_cleanmarker, ops.ooblen) ? 1 : 0;
}

int jffs2_write_nand_cleanmarker(jffs2_sb_info *c, jffs2_eraseblock *jeb) {
  u8 oob[8];
  memcpy(oob, oob_cleanmarker, sizeof(oob));
  mtd_oob_ops ops{};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oob_marker_len(c);
  ops.oobbuf = oob;
  const int ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
  if (ret || ops.oobretlen != ops.ooblen)
    return ret ? ret : -EIO;
  return 0;
}

int jffs2_nand_flash_setup(jffs2_sb_info *c) {
  if (!c->mtd->oobsize)
    return 0;
  c->cleanmarker_size = 0;
  if (!c->mtd->oobavail) {
    pr_err("inconsistent device description\n");
    return -EINVAL;
  }
  c->wbuf_pagesize = c->mtd->writesize;
  return alloc_wbuf(c);
}

void jffs2_nand_flash_cleanup(jffs2_sb_info *c) {
  kfree(c->wbuf);
  c->wbuf = nullptr;
}

int jffs2_dataflash_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = 0;
  c->wbuf_pagesize = c->mtd->erasesize;
  c->sector_size = 8 * c->mtd->erasesize;
  while (c->sector_size < 8192)
    c->sector_size *= 2;
  c->flash_size = static_cast<u32>(c->mtd->size);
  if (c->flash_size % c->sector_size) {
    c->flash_size = c->flash_size / c->sector_size * c->sector_size;
    pr_warn("flash size adjusted to %dKiB\n", c->flash_size / 1024);
  }
  const int ret = alloc_wbuf(c);
  if (!ret)
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
  return ret;
}

int jffs2_nor_wbuf_flash_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = c->mtd->writesize > 16 ? c->mtd->writesize : 16;
  c->wbuf_pagesize = c->mtd->writesize;
  return alloc_wbuf(c);
}

void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info *c) {
  kfree(c->wbuf);
  c->wbuf = nullptr;
}

int jffs2_ubivol_setup(jffs2_sb_info *c) {
  c->cleanmarker_size = 0;
  if (c->mtd->writesize == 1)
    return 0;
  c->wbuf_pagesize = c->mtd->writesize;
  const int ret = alloc_wbuf(c);
  if (!ret)
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
  return ret;
}

void jffs2_flash_cleanup(jffs2_sb_info *c) {
  switch (c->mtd->type) {
    case MTD_NANDFLASH:
      jffs2_nand_flash_cleanup(c);
      break;
    case MTD_DATAFLASH:
    case MTD_UBIVOLUME:
      kfree(c->wbuf);
      c->wbuf = nullptr;
      break;
    case MTD_NORFLASH:
      if (!(c->mtd->flags & MTD_BIT_WRITEABLE))
        jffs2_nor_wbuf_flash_cleanup(c);
      break;
  }
}

int jffs2_flush_wbuf_pad(jffs2_sb_info *) { return 0; }

int jffs2_flash_direct_write(jffs2_sb_info *c, s64 ofs, size_t len, size_t *retlen, const u8 *buf) {
  return mtd_write(c->mtd, ofs, len, retlen, buf);
}

}  // namespace zavik
