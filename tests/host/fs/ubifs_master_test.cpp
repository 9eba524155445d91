// The master node's two copies: which one recovery takes, their writing
// and its failure (fs/ubifs/master.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

class UbifsMaster : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100)); }
};

// Master nodes sit in 2048-byte slots; recovery picks the newest node by
// where each LEB's copies stop, rewrites both LEBs with it alone (flagged
// as recovered) or refuses an area no single torn write explains.
TEST_F(UbifsMaster, RecoveryChoosesByTheSlotRules) {
  const std::vector<u8> tmpl(fake.lebs[1].begin(), fake.lebs[1].begin() + 2048);
  const u64 base_sqnum = get_le64(tmpl.data(), ubifs_off::sqnum);
  const u64 base_inum = get_le64(tmpl.data(), ubifs_off::mst_highest_inum);
  constexpr int G = -1, E = -2;  // a slot of garbage, an erased slot
  auto fill = [&](int lnum, std::initializer_list<int> slots) {
    fake.lebs[lnum].assign(fake.leb_size, 0xFF);
    int i = 0;
    for (int v : slots) {
      u8 *p = fake.lebs[lnum].data() + i++ * 2048;
      if (v == E)
        continue;
      if (v == G) {
        memset(p, 0x5A, 300);
        put_le32(p, ubifs_off::magic, UBIFS_NODE_MAGIC);
        continue;
      }
      memcpy(p, tmpl.data(), 2048);
      // Each copy carries its own number, so the choice can be told.
      put_le64(p, ubifs_off::sqnum, base_sqnum + v);
      put_le64(p, ubifs_off::mst_highest_inum, base_inum + v);
      recrc(p);
    }
    if (!slots.size())
      fake.lebs[lnum].clear();
  };
  std::vector<int> full;
  for (int i = 0; i < fake.leb_size / 2048; i++)
    full.push_back(i);
  struct {
    const char *what;
    std::function<void()> set;
    int from;  // LEB recovered from, 0 for a refusal
    int copy;  // the number of the copy chosen
  } cases[] = {
      {"torn sixth slot in LEB 1, equal fifth copies", [&] { fill(1, {0, 1, 2, 3, 4, G}); fill(2, {0, 1, 2, 3, 4}); }, 1, 4},
      {"cut between the two writes", [&] { fill(1, {0, 1, 2, 3, 4, 5}); fill(2, {0, 1, 2, 3, 4}); }, 1, 5},
      {"LEB 1 erased while LEB 2 is full",
       [&] {
         fill(1, {});
         fake.lebs[2].assign(fake.leb_size, 0xFF);
         for (int v : full) {
           u8 *p = fake.lebs[2].data() + v * 2048;
           memcpy(p, tmpl.data(), 2048);
           put_le64(p, ubifs_off::sqnum, base_sqnum + v);
           put_le64(p, ubifs_off::mst_highest_inum, base_inum + v);
           recrc(p);
         }
       },
       2, static_cast<int>(full.size()) - 1},
      {"LEB 1 rewritten at slot 0, LEB 2 erased", [&] { fill(1, {7}); fill(2, {}); }, 1, 7},
      {"only LEB 1 holds nodes, not at slot 0", [&] { fill(1, {0, 1, 2}); fill(2, {}); }, 0, 0},
      {"both erased", [&] { fill(1, {}); fill(2, {}); }, 0, 0},
      {"LEB 1 one ahead but torn after it", [&] { fill(1, {0, 1, 2, 3, 4, 5, G}); fill(2, {0, 1, 2, 3, 4}); }, 0, 0},
      {"garbage with data written after it", [&] { fill(1, {0, 1, 2, G, E, 4}); fill(2, {0, 1, 2}); }, 0, 0},
      {"same slot, different contents", [&] { fill(1, {0, 1, 2}); fill(2, {0, 1, 3}); }, 0, 0},
  };
  for (const auto &t : cases) {
    t.set();
    for (bool ro : {false, true}) {
      const std::vector<u8> before1 = fake.lebs[1], before2 = fake.lebs[2];
      mount m(2048, ro);
      host::reset_printk();
      int err = m.read_all();
      if (!t.from) {
        EXPECT_EQ(err, -EINVAL) << t.what;
        EXPECT_NE(printed().find("failed to recover master node"), std::string::npos) << t.what;
        EXPECT_TRUE(fake.lebs[1] == before1 && fake.lebs[2] == before2) << t.what << ": nothing is written";
        kfree(m.c.rcvrd_mst_node);
        break;
      }
      ASSERT_EQ(err, 0) << t.what << (ro ? " ro" : " rw") << printed();
      EXPECT_NE(printed().find("recovered master node from LEB " + std::to_string(t.from)), std::string::npos)
          << t.what;
      EXPECT_EQ(m.c.highest_inum, base_inum + t.copy) << t.what;
      EXPECT_EQ(m.c.mst_offs, 0) << t.what;
      const u32 flags = get_le32(m.c.mst_node, ubifs_off::mst_flags);
      if (ro) {
        EXPECT_TRUE(fake.lebs[1] == before1 && fake.lebs[2] == before2) << t.what << ": a read-only mount writes nothing";
        ASSERT_NE(m.c.rcvrd_mst_node, nullptr) << t.what;
        EXPECT_TRUE(flags & UBIFS_MST_DIRTY) << t.what << ": still needs recovery at the remount";
        kfree(m.c.rcvrd_mst_node);
        continue;
      }
      EXPECT_EQ(m.c.rcvrd_mst_node, nullptr);
      for (int lnum : {1, 2}) {
        const u8 *p = fake.lebs[lnum].data();
        EXPECT_EQ(fake.changed[lnum], 2048) << t.what << ": LEB " << lnum << " holds one slot";
        EXPECT_EQ(ubifs_scan_a_node(&m.c, const_cast<u8 *>(p), fake.leb_size, lnum, 0, 1), SCANNED_A_NODE) << t.what;
        EXPECT_TRUE(get_le32(p, ubifs_off::mst_flags) & UBIFS_MST_RCVRY) << t.what;
        EXPECT_EQ(get_le64(p, ubifs_off::sqnum), base_sqnum + t.copy) << t.what << ": the copies keep its number";
        EXPECT_EQ(get_le64(p, ubifs_off::mst_highest_inum), base_inum + t.copy) << t.what;
      }
      EXPECT_FALSE(flags & UBIFS_MST_RCVRY) << "the flag is cleared in memory";
      // A recovered area reads back as a clean one.
      mount again(2048, true);
      host::reset_printk();
      EXPECT_EQ(again.read_all(), 0) << t.what << printed();
      EXPECT_EQ(printed().find("recovered master node"), std::string::npos) << t.what;
      t.set();
    }
  }
}

// A padding node is skipped by the scan, never listed, so the node that can
// stand last in place of a master node is another type.
TEST_F(UbifsMaster, OtherNodeLastIsUnexpected) {
  mount m(2048);
  u8 *p = fake.lebs[1].data() + 2048;
  memset(p, 0, 2048);
  p[ubifs_off::node_type] = UBIFS_CS_NODE;
  ubifs_prepare_node(&m.c, p, UBIFS_CS_NODE_SZ, 1);
  host::reset_printk();
  EXPECT_EQ(m.read_all(), -EINVAL);
  EXPECT_NE(printed().find("unexpected node type 10 master LEB 1:2048"), std::string::npos) << printed();
}

TEST_F(UbifsMaster, CommitNumberAtSqnumIsError2) {
  // Both copies get the same body (their headers keep their own sqnum).
  u8 *n1 = fake.lebs[1].data(), *n2 = fake.lebs[2].data();
  put_le64(n1, ubifs_off::mst_cmt_no, ubifs_node_sqnum(n1));
  recrc(n1);
  memcpy(n2 + 24, n1 + 24, 512 - 24);
  recrc(n2);
  mount m(2048);
  host::reset_printk();
  EXPECT_EQ(m.read_all(), -EINVAL);
  EXPECT_NE(printed().find("bad master node at offset 0 error 2"), std::string::npos) << printed();
}

// 126976 / 2048-byte copies: 62 fit, the 63rd write starts both LEBs over.
TEST_F(UbifsMaster, WrapsAfter62Copies) {
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  for (int i = 1; i < 62; i++)
    ASSERT_EQ(ubifs_write_master(&m.c), 0);
  EXPECT_EQ(m.c.mst_offs, 61 * 2048);
  EXPECT_EQ(fake.unmaps, 0);
  ASSERT_EQ(ubifs_write_master(&m.c), 0);
  EXPECT_EQ(m.c.mst_offs, 0);
  EXPECT_EQ(fake.unmaps, 2);
  mount again(2048);
  ASSERT_EQ(again.read_all(), 0) << printed();
  EXPECT_EQ(again.c.mst_offs, 0);
  EXPECT_GT(again.c.max_sqnum, m.c.cmt_no);
}

TEST_F(UbifsMaster, WriteFailureSwitchesToReadOnly) {
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  fake.fail_writes = -EIO;
  host::reset_printk();
  EXPECT_EQ(ubifs_write_master(&m.c), -EIO);
  EXPECT_NE(printed().find("switched to read-only mode, error -5"), std::string::npos);
  fake.fail_writes = 0;
  int before = fake.writes;
  EXPECT_EQ(ubifs_write_master(&m.c), -EROFS);
  EXPECT_EQ(ubifs_leb_unmap(&m.c, 50), -EROFS);
  EXPECT_EQ(ubifs_leb_change(&m.c, 50, "x", 1), -EROFS);
  EXPECT_EQ(fake.writes, before);
}

}  // namespace
}  // namespace zavik::ubifs_host
