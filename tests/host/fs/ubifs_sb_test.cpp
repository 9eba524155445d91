// Images made by mkfs.ubifs read back, the superblock's checks, the default
// file system made on an empty volume and the free-space fixup
// (fs/ubifs/sb.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// Every node outside the LPT area checks, and superblock, LPT geometry and
// master node read, for several geometries and compressors.
TEST(UbifsImage, ReadsWhatMkfsWrote) {
  const geometry geos[] = {{2048, 126976, 100, "zlib", false},
                           {2048, 126976, 60, "none", false},
                           {512, 15872, 300, "zlib", true},
                           {2048, 129024, 2000, "none", false}};
  for (const auto &g : geos) {
    SCOPED_TRACE(std::to_string(g.leb_size) + " " + g.compr);
    ASSERT_TRUE(load_image(g, g.lebs));
    mount m(g.min_io);
    ASSERT_EQ(m.read_all(), 0) << printed();
    EXPECT_EQ(m.c.leb_cnt, g.lebs);
    EXPECT_EQ(m.c.default_compr, std::string(g.compr) == "zlib" ? UBIFS_COMPR_ZLIB : UBIFS_COMPR_NONE);
    EXPECT_EQ(m.c.space_fixup, g.fixup ? 1u : 0u);
    EXPECT_EQ(m.c.jhead_cnt, 3);
    EXPECT_GE(m.c.highest_inum, 4u);
    int nodes = 0;
    for (int l = 0; l < m.c.leb_cnt; l++) {
      if (l >= m.c.lpt_first && l <= m.c.lpt_last)
        continue;
      ubifs_scan_leb *sleb = ubifs_scan(&m.c, l, 0, m.c.sbuf, 0);
      ASSERT_FALSE(IS_ERR(sleb)) << "LEB " << l << printed();
      nodes += sleb->nodes_cnt;
      ubifs_scan_destroy(sleb);
    }
    EXPECT_GT(nodes, 10);
  }
}

TEST(UbifsImage, GrowsWithTheVolume) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 120, "-c 110"));
  mount m(2048, true);
  ASSERT_EQ(m.read_all(), 0) << printed();
  // mkfs records only the LEBs it used; a read-only mount grows in memory only.
  EXPECT_EQ(m.c.leb_cnt, 110);
  EXPECT_LT(m.c.old_leb_cnt, 110);
  EXPECT_EQ(get_le32(fake.lebs[0].data(), ubifs_off::sb_leb_cnt), static_cast<u32>(m.c.old_leb_cnt));
}

// The superblock with one field changed and its CRC made good again.
class UbifsSuperblock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100)); }
  u8 *sb() { return fake.lebs[0].data(); }
};

TEST_F(UbifsSuperblock, BadFieldsAreNumberedErrors) {
  struct {
    int off, width;
    u64 value;
    const char *message;
  } cases[] = {
      {ubifs_off::sb_key_hash, 1, 2, "bad superblock, error 2"},
      {ubifs_off::sb_jhead_cnt, 4, 2, "bad superblock, error 9"},
      {ubifs_off::sb_time_gran, 4, 0, "bad superblock, error 15"},
      {ubifs_off::sb_fanout, 4, 2, "bad superblock, error 10"},
      {ubifs_off::sb_default_compr, 2, 3, "bad superblock, error 13"},
      {ubifs_off::sb_log_lebs, 4, 1, "bad superblock, error 4"},
      {ubifs_off::sb_log_lebs, 4, 0x7FFFFFFF, "bad superblock, error 4"},
      {ubifs_off::sb_min_io_size, 4, 512, "min. I/O unit mismatch: 512 in superblock, 2048 real"},
      {ubifs_off::sb_flags, 4, 1, "Unknown feature flags found: 0x1"},
      {ubifs_off::sb_fmt_version, 4, 2, "on-flash format version 2 is not supported"},
  };
  std::vector<u8> orig = fake.lebs[0];
  for (auto &t : cases) {
    fake.lebs[0] = orig;
    if (t.width == 1)
      sb()[t.off] = static_cast<u8>(t.value);
    else if (t.width == 2)
      put_le16(sb(), t.off, static_cast<u16>(t.value));
    else
      put_le32(sb(), t.off, static_cast<u32>(t.value));
    recrc(sb());
    host::reset_printk();
    mount m(2048);
    EXPECT_EQ(ubifs_read_superblock(&m.c), -EINVAL) << t.message;
    EXPECT_NE(printed().find(t.message), std::string::npos) << t.message << "\n" << printed();
  }
}

TEST_F(UbifsSuperblock, NewerFormatIsReadOnlyOnly) {
  put_le32(sb(), ubifs_off::sb_fmt_version, 6);
  // Version 5 rules apply to it too: double hashing is required.
  put_le32(sb(), ubifs_off::sb_flags, get_le32(sb(), ubifs_off::sb_flags) | UBIFS_FLG_DOUBLE_HASH);
  recrc(sb());
  {
    mount m(2048);
    EXPECT_EQ(ubifs_read_superblock(&m.c), -EROFS);
  }
  {
    mount m(2048, true);
    EXPECT_EQ(ubifs_read_superblock(&m.c), 0) << printed();
    EXPECT_EQ(m.c.rw_incompat, 1u);
  }
  put_le32(sb(), ubifs_off::sb_ro_compat_version, 1);
  recrc(sb());
  mount m(2048, true);
  EXPECT_EQ(ubifs_read_superblock(&m.c), -EINVAL);
}

// A node whose header claims more than the read asked for is refused
// before its CRC would be taken past the buffer.
TEST_F(UbifsSuperblock, LongerNodeThanExpectedIsRefused) {
  mount m(2048);
  std::vector<u8> small(UBIFS_CS_NODE_SZ);
  host::reset_printk();
  // The superblock read as a 32-byte commit-start node.
  sb()[ubifs_off::node_type] = UBIFS_CS_NODE;
  EXPECT_EQ(ubifs_read_node(&m.c, small.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 0, 0), -EINVAL);
  EXPECT_NE(printed().find("bad node length 4096, expected 32"), std::string::npos) << printed();
}

TEST_F(UbifsSuperblock, CorruptNodeIsRefused) {
  sb()[200] ^= 1;
  host::reset_printk();
  mount m(2048);
  EXPECT_EQ(ubifs_read_superblock(&m.c), -EUCLEAN);
  EXPECT_NE(printed().find("bad CRC"), std::string::npos);
}

TEST(UbifsImage, ZstdImageIsError13) {
  if (!load_image({2048, 126976, 100, "zstd", false}, 100))
    GTEST_SKIP() << "this mkfs.ubifs cannot write zstd";
  host::reset_printk();
  mount m(2048);
  EXPECT_EQ(ubifs_read_superblock(&m.c), -EINVAL);
  EXPECT_NE(printed().find("bad superblock, error 13"), std::string::npos);
}

// A new file system on an unmapped volume: its layout, and it reads back in
// full (superblock, LPT geometry and table, master node, root index node).
TEST(UbifsCreate, DefaultLayouts) {
  struct {
    int lebs;
    int log_lebs, orph_lebs, lpt_lebs, main_first;
    s64 max_bud_bytes, rp_size, total_free, total_dirty, total_dark;
  } cases[] = {
      {17, 2, 1, 2, 8, 3 * 126976LL, 9 * 126976LL * 5 / 100, 9 * 126976LL - 4096, 3888, 8 * 6144LL},
      {100, 3, 2, 2, 10, 380928, 571392, 11423744, 3888, 546816},
      {10000, 11, 2, 2, 0, 0, 5242880, 0, 3888, 0},
  };
  for (auto &t : cases) {
    SCOPED_TRACE(t.lebs);
    fake = fake_volume{};
    fake.leb_size = 126976;
    fake.lebs.assign(t.lebs, {});
    host::reset_printk();
    mount m(2048);
    ASSERT_EQ(m.read_all(), 0) << printed();
    EXPECT_NE(printed().find("default file-system created"), std::string::npos);
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 1), 0) << printed();
    EXPECT_EQ(m.c.log_lebs, t.log_lebs);
    EXPECT_EQ(m.c.orph_lebs, t.orph_lebs);
    EXPECT_EQ(m.c.lpt_lebs, t.lpt_lebs);
    EXPECT_EQ(m.c.rp_size, t.rp_size);
    EXPECT_EQ(m.c.lst.total_dirty, t.total_dirty);
    EXPECT_EQ(m.c.highest_inum, 64u);
    EXPECT_EQ(m.c.default_compr, UBIFS_COMPR_ZLIB);
    EXPECT_EQ(m.c.gc_lnum, m.c.main_first + 2);
    EXPECT_EQ(m.c.lst.empty_lebs, m.c.main_lebs - 2);
    if (t.main_first) {
      EXPECT_EQ(m.c.main_first, t.main_first);
      EXPECT_EQ(m.c.max_bud_bytes, t.max_bud_bytes);
      EXPECT_EQ(m.c.lst.total_free, t.total_free);
      EXPECT_EQ(m.c.lst.total_dark, t.total_dark);
    } else {
      // 10,000 LEBs: the journal stops at 32 MiB, 264 LEBs, less the log.
      EXPECT_EQ(m.c.max_bud_bytes, (264 - t.log_lebs) * 126976LL);
    }
    // The table describes the written LPT LEB and the untouched ones.
    EXPECT_EQ(m.c.ltab[m.c.nhead_lnum - m.c.lpt_first].free, 126976 - m.c.nhead_offs);
    EXPECT_EQ(m.c.ltab[m.c.lpt_lebs - 1].free, m.c.nhead_lnum == m.c.lpt_last ? 126976 - m.c.nhead_offs : 126976);
    // The root inode: a directory stamped with the clock.
    std::vector<u8> ino(UBIFS_INO_NODE_SZ);
    ASSERT_EQ(ubifs_read_node(&m.c, ino.data(), UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, m.c.main_first + 1, 0), 0);
    EXPECT_EQ(get_le32(ino.data(), 104), 0x41EDu);
    EXPECT_EQ(get_le64(ino.data(), 72), 1700000000u);
    ubifs_lpt_free(&m.c, 0);
  }
}

// Creation cut after any number of writes: the next mount either formats
// again or finds a whole file system.
TEST(UbifsCreate, CutCreationIsFormattedAgain) {
  for (int cut = 0; cut < 9; cut++) {
    SCOPED_TRACE(cut);
    fake = fake_volume{};
    fake.leb_size = 15872;
    fake.lebs.assign(40, {});
    fake.cut_after = cut;
    {
      mount m(512);
      m.read_all();
    }
    fake.cut_after = -1;
    mount m(512);
    ASSERT_EQ(m.read_all(), 0) << printed();
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
    ubifs_lpt_free(&m.c, 0);
  }
}

TEST(UbifsCreate, ReadOnlyEmptyVolumeIsRefused) {
  blank_volume vol;
  mount m(2048, true);
  EXPECT_EQ(ubifs_read_superblock(&m.c), -EROFS);
  EXPECT_EQ(fake.writes, 0);
}

// An image made with -F asks for its free space to be rewritten as erased
// flash at the first read-write use.
TEST(UbifsFixup, RewritesEachLebToItsUsedBytes) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", true}, 100));
  {
    mount m(2048);
    ASSERT_EQ(m.read_all(), 0);
    ASSERT_EQ(m.c.space_fixup, 1u);
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 1), 0);
    ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
    fake.changed.assign(100, -1);
    host::reset_printk();
    ASSERT_EQ(ubifs_fixup_free_space(&m.c), 0) << printed();
    EXPECT_NE(printed().find("free space fixup complete"), std::string::npos);
    EXPECT_EQ(m.c.space_fixup, 0u);
    EXPECT_EQ(fake.changed[1], m.c.mst_offs + 2048);
    EXPECT_EQ(fake.changed[2], m.c.mst_offs + 2048);
    EXPECT_EQ(fake.changed[m.c.lhead_lnum], 2048);
    for (int l = m.c.main_first; l < m.c.leb_cnt; l++) {
      ubifs_lprops *lp = ubifs_lpt_lookup(&m.c, l);
      ASSERT_FALSE(IS_ERR(lp));
      if (lp->free == m.c.leb_size) {
        EXPECT_TRUE(fake.lebs[l].empty()) << l;
      } else if (lp->free) {
        EXPECT_EQ(fake.changed[l], m.c.leb_size - lp->free) << l;
      }
    }
    ubifs_lpt_free(&m.c, 0);
    ubifs_lprops_free(&m.c);
  }
  // The flag is gone from flash and what was rewritten reads back.
  mount again(2048);
  ASSERT_EQ(again.read_all(), 0) << printed();
  EXPECT_EQ(again.c.space_fixup, 0u);
  for (int l = again.c.main_first; l < again.c.leb_cnt; l++) {
    ubifs_scan_leb *sleb = ubifs_scan(&again.c, l, 0, again.c.sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb)) << l;
    ubifs_scan_destroy(sleb);
  }
  // A read-only mount never fixes up.
  mount ro(2048, true);
  ro.c.space_fixup = 1;
  EXPECT_EQ(ubifs_fixup_free_space(&ro.c), -EINVAL);
}

}  // namespace
}  // namespace zavik::ubifs_host
