// Budgeting: growths granted and given back, index LEBs, the reserved pool
// and making room (fs/ubifs/budget.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// A 100-LEB main area with 10000 bytes left for budgets after the LEBs
// budgeting keeps back (two index LEBs, three heads, one spare).
class UbifsBudget : public ::testing::Test {
 protected:
  ubifs_info c{};
  super_block sb{};
  void SetUp() override {
    c.leb_size = 126976;
    c.fanout = 8;
    c.key_len = 8;
    c.max_idx_node_sz = 192;
    c.idx_leb_size = c.leb_size - c.max_idx_node_sz;
    c.main_lebs = 100;
    c.main_bytes = static_cast<s64>(c.main_lebs) * c.leb_size;
    c.jhead_cnt = 3;
    c.dark_wm = 4096;
    c.leb_overhead = 0;
    c.lst.empty_lebs = 4;
    c.lst.idx_lebs = 2;
    c.lst.total_used = c.main_bytes - 6LL * c.leb_size - 10000;
    c.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c.inode_budget = UBIFS_INO_NODE_SZ;
    c.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c.rp_size = 4000;
    c.rp_uid = 1000;
    c.vfs_sb = &sb;
    init_rwsem(&c.commit_sem);
    init_rwsem(&sb.s_umount);
    c.min_idx_lebs = ubifs_calc_min_idx_lebs(&c);
    room = {};
    room.c = &c;
    budget_fsuid = 0;
  }
  static ubifs_budget_req page(bool fast) {
    ubifs_budget_req req{};
    req.dirtied_page = 1;
    req.fast = fast;
    return req;
  }
};

TEST_F(UbifsBudget, GrowthsAreGrantedAndGivenBack) {
  struct {
    const char *what;
    void (*fill)(ubifs_budget_req *);
    int idx, data, dd;
  } cases[] = {
      {"nothing", [](ubifs_budget_req *) {}, 0, 0, 0},
      {"dirtied_ino 1", [](ubifs_budget_req *r) { r->dirtied_ino = 1; }, 0, 0, 160},
      {"dirtied_ino 3", [](ubifs_budget_req *r) { r->dirtied_ino = 3; }, 0, 0, 640},
      {"dirtied_ino 4 with data", [](ubifs_budget_req *r) { r->dirtied_ino = 4, r->dirtied_ino_d = 24; }, 0, 0, 1304},
      {"mod_dent", [](ubifs_budget_req *r) { r->mod_dent = 1; }, 0, 0, 312},
      {"new_page", [](ubifs_budget_req *r) { r->new_page = 1; }, 192, 4144, 0},
      {"new inode and entry",
       [](ubifs_budget_req *r) { r->new_ino = 1, r->new_dent = 1, r->new_ino_d = 16, r->dirtied_ino = 1; }, 384,
       160 + 312 + 16, 160},
  };
  for (auto &t : cases) {
    ubifs_budget_req req{};
    t.fill(&req);
    s64 uncommitted = c.uncommitted_idx;
    ASSERT_EQ(ubifs_budget_space(&c, &req), 0) << t.what;
    EXPECT_EQ(req.idx_growth, t.idx) << t.what;
    EXPECT_EQ(req.data_growth, t.data) << t.what;
    EXPECT_EQ(req.dd_growth, t.dd) << t.what;
    EXPECT_EQ(c.idx_growth, t.idx) << t.what;
    EXPECT_EQ(c.data_growth, t.data) << t.what;
    EXPECT_EQ(c.dd_growth, t.dd) << t.what;
    ubifs_release_budget(&c, &req);
    EXPECT_EQ(c.idx_growth + c.data_growth + c.dd_growth, 0) << t.what;
    EXPECT_EQ(c.uncommitted_idx, uncommitted + t.idx) << t.what;
  }
  // A request that costs nothing is granted even on a full file system.
  c.nospace = c.nospace_rp = 1;
  ubifs_budget_req none{};
  EXPECT_EQ(ubifs_budget_space(&c, &none), 0);
  ubifs_release_budget(&c, &none);
  EXPECT_TRUE(c.nospace);
  EXPECT_EQ(room.commits, 0);
}

TEST_F(UbifsBudget, IndexLebsAndReportedSpace) {
  c.lst.total_used = 0;
  EXPECT_EQ(ubifs_calc_min_idx_lebs(&c), 2);
  EXPECT_EQ(ubifs_reported_space(&c, 1 << 20), 990536u);
  // A converted page budget moves from new to dirtied.
  ubifs_budget_req req{};
  req.new_page = 1;
  ASSERT_EQ(ubifs_budget_space(&c, &req), 0);
  ubifs_convert_page_budget(&c);
  EXPECT_EQ(c.idx_growth, 0);
  EXPECT_EQ(c.data_growth, 0);
  EXPECT_EQ(c.dd_growth, 4144);
  // Free space: what is left after the budgets, plus the dark space of the
  // LEBs the index may still take, in user bytes.
  s64 avail = ubifs_calc_available(&c, c.min_idx_lebs) + 4LL * c.dark_wm - 4144;
  EXPECT_EQ(ubifs_get_free_space(&c), static_cast<s64>(ubifs_reported_space(&c, avail)));
  req = {};
  req.dirtied_page = 1;
  ubifs_release_budget(&c, &req);
  // Used space beyond the main area leaves nothing, not a negative figure.
  c.lst.total_used = c.main_bytes;
  c.lst.empty_lebs = 0;
  EXPECT_EQ(ubifs_calc_available(&c, 2), 0);
  EXPECT_EQ(ubifs_get_free_space(&c), 0);
}

TEST_F(UbifsBudget, ReservedPoolIsKeptForItsUser) {
  ubifs_budget_req a = page(true), b = page(true), x = page(true);
  ASSERT_EQ(ubifs_budget_space(&c, &a), 0);
  EXPECT_EQ(ubifs_budget_space(&c, &b), -ENOSPC);  // 1712 left, below the pool
  EXPECT_EQ(c.dd_growth, 4144);
  budget_fsuid = 1000;
  EXPECT_EQ(ubifs_budget_space(&c, &b), 0);
  EXPECT_EQ(ubifs_budget_space(&c, &x), -ENOSPC);  // would pass 0
  EXPECT_EQ(room.commits, 0);                      // fast requests make no room
  EXPECT_EQ(c.dd_growth, 8288);
  ubifs_release_budget(&c, &a);
  ubifs_release_budget(&c, &b);
  EXPECT_EQ(c.dd_growth, 0);
}

TEST_F(UbifsBudget, MakingRoomRetriesThenMarksTheVolumeFull) {
  ubifs_budget_req a = page(false), b = page(false);
  ASSERT_EQ(ubifs_budget_space(&c, &a), 0);
  // Four rounds of writeback, GC and commit, then the whole search once more.
  EXPECT_EQ(ubifs_budget_space(&c, &b), -ENOSPC);
  EXPECT_EQ(room.writebacks, 8);
  EXPECT_EQ(room.commits, 8);
  EXPECT_TRUE(c.nospace);
  EXPECT_FALSE(c.nospace_rp);  // the pool's user may still try
  EXPECT_EQ(ubifs_budget_space(&c, &b), -ENOSPC);
  EXPECT_EQ(room.commits, 8);  // refused at once
  budget_fsuid = 1000;
  EXPECT_EQ(ubifs_budget_space(&c, &b), 0);
  EXPECT_TRUE(c.nospace);
  // Any release clears the mark, so others try again.
  ubifs_release_budget(&c, &b);
  EXPECT_FALSE(c.nospace);
  budget_fsuid = 0;
  // Writeback that gives back a budget lets the request through.
  room.held = &a;
  room.writebacks = 0;
  ubifs_budget_req big = page(false);
  big.dirtied_ino = 1;
  EXPECT_EQ(ubifs_budget_space(&c, &big), 0);
  EXPECT_EQ(room.writebacks, 1);
  EXPECT_EQ(c.dd_growth, 4144 + 160);
  ubifs_release_budget(&c, &big);
  // A commit error is reported and returned.
  host::reset_printk();
  room.commit_err = -EIO;
  ubifs_budget_req d = page(false), e = page(false);
  ASSERT_EQ(ubifs_budget_space(&c, &d), 0);
  EXPECT_EQ(ubifs_budget_space(&c, &e), -EIO);
  EXPECT_NE(printed().find("cannot budget space, error -5"), std::string::npos) << printed();
  EXPECT_FALSE(c.nospace);
  ubifs_release_budget(&c, &d);
}

}  // namespace
}  // namespace zavik::ubifs_host
