// The flash file system's on-flash structures read from the qvfen-c board's
// NAND through UBI: the superblock, the master node and the LPT's own table
// of a volume made by mkfs.ubifs and ubinize, and the instructions of a scan
// of one LEB full of data nodes (the "bench" target).
#include <asm/cp0.h>
#include <zavik/err.h>
#include <zavik/list.h>
#include <zavik/mtd/ubi.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

#include "../../fs/ubifs/ubifs.h"

namespace zavik {

namespace {

template <typename Op>
u32 count(Op &&op) {
  write_c0_perfctl0((1u << 5) | 0xf);
  u32 t0 = read_c0_perfcnt0();
  op();
  return read_c0_perfcnt0() - t0;
}

// Whether every node of the scan is a data node and they reach the LEB's end.
bool all_data_nodes(const ubifs_info *c, ubifs_scan_leb *sleb) {
  if (sleb->nodes_cnt == 0 || sleb->endpt < c->leb_size - UBIFS_MAX_DATA_NODE_SZ)
    return false;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) if (snod->type != UBIFS_DATA_NODE) return false;
  return true;
}

}  // namespace

ZAVIK_SELFTEST(ubifs_ondisk, selftest_stage::late) {
  ubi_volume_desc *desc = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
  SELFTEST_CHECK(!IS_ERR(desc));
  if (IS_ERR(desc))
    return -1;
  auto *c = static_cast<ubifs_info *>(kzalloc(sizeof(ubifs_info), GFP_KERNEL));
  SELFTEST_CHECK(c != nullptr);
  if (!c) {
    ubi_close_volume(desc);
    return -1;
  }
  c->ubi = desc;
  ubi_get_volume_info(desc, &c->vi);
  ubi_get_device_info(c->vi.ubi_num, &c->di);
  c->leb_size = c->vi.usable_leb_size;
  c->leb_cnt = c->vi.size;
  c->leb_start = c->di.leb_start;
  c->min_io_size = c->di.min_io_size;
  c->max_write_size = c->di.max_write_size;
  c->ro_mount = 1;
  c->mounting = 1;
  ubifs_init_constants(c);
  c->sbuf = vmalloc(c->leb_size);
  SELFTEST_CHECK(c->sbuf != nullptr);

  int err = ubifs_read_superblock(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_calc_lpt_geom(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_read_master(c);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err)
    err = ubifs_lpt_init(c, 1, 0);
  SELFTEST_CHECK_EQ(err, 0);
  if (!err) {
    SELFTEST_CHECK_EQ(c->default_compr, UBIFS_COMPR_ZLIB);
    SELFTEST_CHECK_EQ(c->min_io_size, 2048);
    SELFTEST_CHECK_EQ(c->leb_size, 126976);
    SELFTEST_CHECK(c->highest_inum >= 3);
    pr_info("ubifs selftest: %d LEBs, main area from LEB %d, master at offset %d, ltab at %d:%d\n", c->leb_cnt,
            c->main_first, c->mst_offs, c->ltab_lnum, c->ltab_offs);

    // The first main-area LEB filled with data nodes.
    int found = -1;
    for (int lnum = c->main_first; lnum < c->leb_cnt && found < 0; lnum++) {
      ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
      if (IS_ERR(sleb))
        continue;
      if (all_data_nodes(c, sleb))
        found = lnum;
      ubifs_scan_destroy(sleb);
    }
    SELFTEST_CHECK(found >= 0);
    if (found >= 0) {
      ubifs_scan_leb *sleb = nullptr;
      u32 n = count([&] { sleb = ubifs_scan(c, found, 0, c->sbuf, 0); });
      SELFTEST_CHECK(!IS_ERR(sleb));
      if (!IS_ERR(sleb))
        ubifs_scan_destroy(sleb);
      pr_info("ubifs bench: scan of a %d-byte LEB of data nodes %u instructions\n", c->leb_size, n);
    }
  }
  ubifs_lpt_free(c, 0);
  kfree(c->mst_node);
  vfree(c->sbuf);
  kfree(c);
  ubi_close_volume(desc);
  return err ? -1 : 0;
}

}  // namespace zavik
