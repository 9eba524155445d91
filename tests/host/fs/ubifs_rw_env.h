// The commit and GC host tests' harness: a RAM volume that refuses a write
// over bytes already written, the services the file system calls, images
// made by Debian's mkfs.ubifs and a read-write mount as far as commits need
// it. Shared by ubifs_commit_test.cpp and the seeded image fuzz.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/kthread.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "../../../fs/ubifs/debug.h"
#include "../../../fs/ubifs/ubifs.h"
#include "seeded_bytes.h"

namespace zavik::ubifs_rw {

using flash_test::seeded_bytes;

// A RAM volume: one vector per LEB, empty when unmapped; the length of the
// last atomic change of each LEB is kept.
struct rw_volume {
  int leb_size = 0;
  std::vector<std::vector<u8>> lebs;
  std::vector<int> changed;
  int fail_writes = 0;  // error of every write while set
  int cut_lnum = -1, cut_after = 0;  // writes to cut_lnum after this many fail
};
extern rw_volume vol;

inline std::string printed() { return host::printk_messages.text; }

struct geometry {
  int min_io, leb_size, lebs;
};
inline constexpr geometry SMALL = {2048, 126976, 100};
extern geometry geo;

// Builds a "none" image of `populate` run in an empty root, with the
// further mkfs.ubifs options given, and loads it into a RAM volume of the
// geometry's LEBs.
bool load_image(const std::string &populate, geometry g = SMALL, const std::string &mkfs_args = "");

// A read-write mount of the RAM volume as far as commits and GC need it:
// superblock, master node, LEB properties, replay of the (empty) journal
// and the GC LEB taken and unmapped.
struct rw_mount {
  static constexpr int COMMIT_BUF_GUARD = 4096;
  ubifs_info c{};
  ubifs_dbg_info dbg{};
  ubi_volume_desc desc{};
  bool ok = false;
  rw_mount() {
    c.ubi = &desc;
    c.vi.size = geo.lebs;
    c.leb_size = geo.leb_size;
    c.leb_cnt = geo.lebs;
    c.min_io_size = c.max_write_size = geo.min_io;
    ubifs_init_constants(&c);
    init_rwsem(&c.commit_sem);
    mutex_init(&c.lp_mutex);
    mutex_init(&c.tnc_mutex);
    mutex_init(&c.log_mutex);
    init_waitqueue_head(&c.cmt_wq);
    c.buds = RB_ROOT;
    INIT_LIST_HEAD(&c.old_buds);
    INIT_LIST_HEAD(&c.idx_gc);
    c.old_idx = RB_ROOT;
    ubifs_orphans_init(&c);
    c.max_inode_sz = 1LL << 41;
    c.sbuf = kmalloc(c.leb_size, GFP_KERNEL);
    c.ileb_buf = kmalloc(c.leb_size, GFP_KERNEL);
    c.bottom_up_buf = static_cast<int *>(kmalloc_array(BOTTOM_UP_HEIGHT, sizeof(int), GFP_KERNEL));
    c.bottom_up_cnt = BOTTOM_UP_HEIGHT;
    int err = ubifs_read_superblock(&c);
    if (!err)
      err = ubifs_calc_lpt_geom(&c);
    if (!err) {
      // The geometry mount derives from the superblock.
      c.main_bytes = static_cast<s64>(c.main_lebs) * c.leb_size;
      c.min_idx_node_sz = ubifs_align(UBIFS_BRANCH_SZ + UBIFS_IDX_NODE_SZ + c.key_len, 8);
      c.max_idx_node_sz = ubifs_align(ubifs_idx_node_sz(c.fanout, c.key_len), 8);
      c.ranges[UBIFS_IDX_NODE].max_len = c.max_idx_node_sz;
      c.max_znode_sz = static_cast<int>(sizeof(ubifs_znode) + c.fanout * sizeof(ubifs_zbranch));
      c.idx_leb_size = c.leb_size - c.max_idx_node_sz;
      c.min_log_bytes = c.leb_size;
      c.max_bud_cnt = static_cast<int>((c.max_bud_bytes + c.leb_size - 1) / c.leb_size);
      c.bg_bud_bytes = c.max_bud_bytes;
      // Bytes past its end are watched: a commit must not write there.
      c.commit_buf = kmalloc(ubifs_commit_buf_size(&c) + COMMIT_BUF_GUARD, GFP_KERNEL);
      if (c.commit_buf)
        memset(static_cast<u8 *>(c.commit_buf) + ubifs_commit_buf_size(&c), 0x5A, COMMIT_BUF_GUARD);
      err = ubifs_alloc_jheads(&c);
    }
    if (!err)
      err = ubifs_read_master(&c);
    if (!err)
      err = ubifs_lprops_init(&c);
    if (!err)
      err = ubifs_lpt_init(&c, 1, 1);
    if (!err)
      err = ubifs_replay_journal(&c);
    if (!err) {
      c.min_idx_lebs = ubifs_calc_min_idx_lebs(&c);
      err = ubifs_change_one_lp(&c, c.gc_lnum, c.leb_size, 0, LPROPS_TAKEN, 0, 0);
    }
    if (!err)
      err = ubifs_leb_unmap(&c, c.gc_lnum);
    ok = !err;
    c.mounting = 0;
    // Each commit walks the index it replaces and checks the LPT area.
    c.dbg = &dbg;
    dbg.chk_index = 1;
    dbg.chk_lprops = 1;
  }
  ~rw_mount() {
    if (c.commit_buf) {
      const u8 *guard = static_cast<const u8 *>(c.commit_buf) + ubifs_commit_buf_size(&c);
      EXPECT_TRUE(std::all_of(guard, guard + COMMIT_BUF_GUARD, [](u8 b) { return b == 0x5A; }))
          << "a commit wrote past the end of its index buffer";
    }
    ubifs_destroy_idx_gc(&c);
    ubifs_tnc_close(&c);
    ubifs_destroy_buds(&c);
    ubifs_free_jheads(&c);
    ubifs_free_orphans(&c);
    ubifs_lpt_free(&c, 0);
    ubifs_lprops_free(&c);
    kfree(c.commit_buf);
    kfree(c.mst_node);
    kfree(c.bottom_up_buf);
    kfree(c.ileb_buf);
    kfree(c.sbuf);
  }
  // The flash position the index gives a key, or {-1, -1}.
  std::pair<int, int> where(u32 inum, u32 block) {
    ubifs_key key;
    data_key_init(&key, inum, block);
    ubifs_znode *zn;
    int n;
    mutex_lock(&c.tnc_mutex);
    int found = ubifs_lookup_level0(&c, &key, &zn, &n);
    std::pair<int, int> pos{-1, -1};
    if (found > 0)
      pos = {zn->zbranch[n].lnum, zn->zbranch[n].offs};
    mutex_unlock(&c.tnc_mutex);
    return pos;
  }
  // Every record of the main area agrees with the totals and, right after a
  // commit or mount, with the master node's.
  void expect_lprops_consistent(bool committed = true) {
    s64 free = 0, dirty = 0;
    int empty = 0, idx = 0;
    for (int l = c.main_first; l < c.leb_cnt; l++) {
      ubifs_lprops lp;
      ASSERT_EQ(ubifs_read_one_lp(&c, l, &lp), 0);
      ASSERT_LE(lp.free + lp.dirty, c.leb_size) << "LEB " << l;
      free += lp.free;
      dirty += lp.dirty;
      empty += lp.free == c.leb_size;
      idx += !!(lp.flags & LPROPS_INDEX);
    }
    EXPECT_EQ(free, c.lst.total_free);
    EXPECT_EQ(dirty, c.lst.total_dirty);
    EXPECT_EQ(empty, c.lst.empty_lebs);
    EXPECT_EQ(idx, c.lst.idx_lebs);
    if (!committed)
      return;
    EXPECT_EQ(static_cast<int>(get_le32(c.mst_node, ubifs_off::mst_idx_lebs)), c.lst.idx_lebs);
    EXPECT_EQ(static_cast<s64>(get_le64(c.mst_node, ubifs_off::mst_total_free)), c.lst.total_free);
  }
};

}  // namespace zavik::ubifs_rw
