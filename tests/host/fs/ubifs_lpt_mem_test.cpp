// The LPT in memory: lookups, dirtying, single-LEB changes and scans
// (fs/ubifs/lpt_mem.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// The tree that mkfs.ubifs wrote, read lazily: every main-area record, and
// the totals of the master node agree with them.
TEST(UbifsLptMemory, LookupsAgreeWithMaster) {
  // Two shapes of volume: 100 LEBs of 126976 bytes and 3000 of 15872 bytes, so the lookups run
  // over trees of quite different size.
  const geometry geos[] = {{2048, 126976, 100, "zlib", false}, {512, 15872, 3000, "none", false}};
  for (const auto &g : geos) {
    SCOPED_TRACE(g.lebs);
    ASSERT_TRUE(load_image(g, g.lebs));
    mount m(g.min_io);
    ASSERT_EQ(m.read_all(), 0);
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
    ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
    s64 free = 0, dirty = 0;
    int empty = 0, idx = 0;
    // Visiting each main LEB loads the whole tree, which is why pnodes_have reaches pnode_cnt
    // below and each record ends up in a category.
    for (int l = m.c.main_first; l < m.c.leb_cnt; l++) {
      ubifs_lprops *lp = ubifs_lpt_lookup(&m.c, l);
      ASSERT_FALSE(IS_ERR(lp)) << l << printed();
      EXPECT_EQ(lp->lnum, l);
      free += lp->free;
      dirty += lp->dirty;
      empty += lp->free == m.c.leb_size;
      idx += !!(lp->flags & LPROPS_INDEX);
    }
    EXPECT_EQ(free, m.c.lst.total_free);
    EXPECT_EQ(dirty, m.c.lst.total_dirty);
    EXPECT_EQ(empty, m.c.lst.empty_lebs);
    EXPECT_EQ(idx, m.c.lst.idx_lebs);
    EXPECT_EQ(m.c.pnodes_have, m.c.pnode_cnt);
    EXPECT_EQ(m.c.in_a_category_cnt, m.c.main_lebs);
    // One LEB below the main area has no record; the result is an error pointer, not null, so
    // callers test it with IS_ERR.
    EXPECT_EQ(ubifs_lpt_lookup(&m.c, m.c.main_first - 1), ERR_PTR(-EINVAL));
    ubifs_lpt_free(&m.c, 0);
    ubifs_lprops_free(&m.c);
  }
}

// In the big model the write side preloads the pnodes of the LEBs that the
// lsave table lists.
TEST(UbifsLptMemory, WriteSidePreloadsLsaveLebs) {
  ASSERT_TRUE(load_image({512, 15872, 20000, "none", false}, 20000));
  mount m(512);
  ASSERT_EQ(m.read_all(), 0);
  ASSERT_EQ(m.c.big_lpt, 1u);
  // Set up before the write-side init, which already puts the records it preloads into categories.
  ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
  ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
  EXPECT_EQ(m.c.pnodes_have, 0);
  ASSERT_EQ(ubifs_lpt_init(&m.c, 0, 1), 0) << printed();
  // Four consecutive LEBs share a pnode: main_first + 4 to main_first + 7 all divide down to 1.
  // Listed LEBs in the same pnode load it once, hence the sort and unique before counting.
  std::vector<int> pnodes;
  for (int i = 0; i < m.c.lsave_cnt; i++)
    pnodes.push_back((m.c.lsave[i] - m.c.main_first) / UBIFS_LPT_FANOUT);
  std::sort(pnodes.begin(), pnodes.end());
  pnodes.erase(std::unique(pnodes.begin(), pnodes.end()), pnodes.end());
  // With a single pnode the counts below would prove little about walking the table.
  EXPECT_GT(pnodes.size(), 1u);
  EXPECT_EQ(m.c.pnodes_have, static_cast<int>(pnodes.size()));
  EXPECT_EQ(m.c.in_a_category_cnt, m.c.pnodes_have * UBIFS_LPT_FANOUT);
  ubifs_lpt_free(&m.c, 0);
  ubifs_lprops_free(&m.c);
}

// A small volume whose LEBs all start out empty. One mount record reads it first and is gone
// before the second, which the tests use, starts with nothing of the LPT in memory.
class UbifsLptTree : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      mount fmt(2048);
      ASSERT_EQ(fmt.read_all(), 0);
    }
    ASSERT_EQ(m.read_all(), 0);
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
    ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
  }
  void TearDown() override {
    ubifs_lpt_free(&m.c, 0);
    ubifs_lprops_free(&m.c);
  }
  // Members are built in declaration order, so vol must stay above m: the mount record takes its
  // figures from the fake volume when it is constructed.
  struct big_volume {
    big_volume() {
      fake = fake_volume{};
      fake.leb_size = 126976;
      fake.lebs.assign(300, {});
    }
  } vol;
  mount m{2048};
};

TEST_F(UbifsLptTree, DirtyingCountsOldCopiesAndCopiesCommittedNodes) {
  // Second record of the first pnode, so the descent below can follow branch 0 at each level and
  // find it at lprops[1].
  int lnum = m.c.main_first + 1;
  int ltab_dirty = m.c.ltab[m.c.lpt_lnum - m.c.lpt_first].dirty;
  ubifs_lprops *lp = ubifs_lpt_lookup_dirty(&m.c, lnum);
  ASSERT_FALSE(IS_ERR(lp));
  // One pnode and lpt_hght nnodes became dirt, and the ltab once.
  EXPECT_EQ(m.c.dirty_pn_cnt, 1);
  EXPECT_EQ(m.c.dirty_nn_cnt, m.c.lpt_hght);
  EXPECT_EQ(m.c.ltab[m.c.lpt_lnum - m.c.lpt_first].dirty - ltab_dirty,
            m.c.pnode_sz + m.c.lpt_hght * m.c.nnode_sz + m.c.ltab_sz);
  EXPECT_EQ(ubifs_lpt_lookup_dirty(&m.c, lnum), lp) << "a dirty node is changed in place";
  EXPECT_EQ(m.c.dirty_pn_cnt, 1);

  // A commit is writing the pnode: the change goes to a copy that takes the
  // record's place in its category.
  ubifs_nnode *n = m.c.nroot;
  // Only nnodes of level 1 have pnodes as children; above that the branches lead to further
  // nnodes.
  while (n->cn.level > 1)
    n = n->nbranch[0].nnode;
  ubifs_pnode *pnode = n->nbranch[0].pnode;
  ASSERT_EQ(&pnode->lprops[1], lp);
  // Assigning the whole word also drops DIRTY_CNODE, leaving only the copy-on-write mark.
  pnode->cn.flags = 1ul << COW_CNODE;
  int cat = lp->flags & LPROPS_CAT_MASK;
  ASSERT_EQ(cat, LPROPS_FREE);
  ubifs_lprops *copy = ubifs_lpt_lookup_dirty(&m.c, lnum);
  ASSERT_FALSE(IS_ERR(copy));
  EXPECT_NE(copy, lp);
  EXPECT_TRUE(pnode->cn.flags >> OBSOLETE_CNODE & 1);
  // Heaps are indexed by category less one. The slot must point at the copy, or the heap would
  // keep a pointer into the node freed at the end.
  EXPECT_EQ(m.c.lpt_heap[LPROPS_FREE - 1].arr[copy->hpos], copy);
  int before = lp->free;
  ubifs_change_lp(&m.c, copy, 0, LPROPS_NC, LPROPS_NC, 0);
  EXPECT_EQ(lp->free, before) << "the committed copy stays as it was";
  EXPECT_EQ(ubifs_lpt_lookup(&m.c, lnum), copy);
  // The lookup above returned the copy, so the tree no longer leads here. lp points into this node
  // and must not be used after it.
  kfree(pnode);  // the commit would free the obsolete node
}

// The wrappers take the mutex and look the record up themselves; a record
// from a read-only lookup is dirtied by the change itself.
TEST_F(UbifsLptTree, OneLebChangesAndReads) {
  int lnum = m.c.main_first + 5;
  ubifs_lprops rec;
  ASSERT_EQ(ubifs_read_one_lp(&m.c, lnum, &rec), 0);
  ASSERT_EQ(rec.free, m.c.leb_size);
  EXPECT_EQ(m.c.dirty_pn_cnt, 0) << "reading dirties nothing";

  // LPROPS_NC leaves free and dirty as they are; the next two arguments are the flags to set and
  // to clear, and the last goes to idx_gc_cnt.
  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
  EXPECT_EQ(m.c.lst.taken_empty_lebs, 1);
  EXPECT_EQ(m.c.dirty_pn_cnt, 1);
  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 2), 0);
  EXPECT_EQ(m.c.lst.taken_empty_lebs, 0);
  EXPECT_EQ(m.c.idx_gc_cnt, 2);

  // Gives the sums below a known start: dirty 0 + 100 is rounded up to 104, then 104 + 4000 makes
  // 4104, already a multiple of 8.
  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, 8192, 0, 0, 0, 0), 0);
  int idx_lebs = m.c.lst.idx_lebs;
  ASSERT_EQ(ubifs_update_one_lp(&m.c, lnum, LPROPS_NC, 100, LPROPS_INDEX, 0), 0);
  ASSERT_EQ(ubifs_update_one_lp(&m.c, lnum, LPROPS_NC, 4000, 0, 0), 0);
  ASSERT_EQ(ubifs_read_one_lp(&m.c, lnum, &rec), 0);
  EXPECT_EQ(rec.dirty, 104 + 4000) << "dirt adds up, each change rounded to 8";
  EXPECT_EQ(rec.flags & LPROPS_INDEX, LPROPS_INDEX);
  EXPECT_EQ(m.c.lst.idx_lebs, idx_lebs + 1);
  ubifs_lp_stats st;
  ubifs_get_lp_stats(&m.c, &st);
  EXPECT_EQ(st.total_dirty, m.c.lst.total_dirty);
  EXPECT_EQ(st.empty_lebs, m.c.lst.empty_lebs);

  // A clean record passed to the change is looked up again for change.
  int other = m.c.main_first + 40;
  // Direct lookups and ubifs_change_lp need lp_mutex held by the caller, unlike the one-LEB
  // wrappers above.
  mutex_lock(&m.c.lp_mutex);
  ubifs_lprops *clean = ubifs_lpt_lookup(&m.c, other);
  ASSERT_FALSE(IS_ERR(clean));
  // LEB main_first + 40 is in pnode 10, and the changes so far touched only pnode 1, so exactly
  // one more pnode becomes dirty.
  int dirty_before = m.c.dirty_pn_cnt;
  const ubifs_lprops *changed = ubifs_change_lp(&m.c, clean, 0, LPROPS_NC, LPROPS_NC, 0);
  mutex_unlock(&m.c.lp_mutex);
  // No commit is writing this pnode, so it is dirtied in place and the pointer stays valid.
  EXPECT_EQ(changed, clean);
  EXPECT_EQ(m.c.dirty_pn_cnt, dirty_before + 1);

  host::reset_printk();
  // leb_cnt is one past the last LEB, while 1 and 2 lie before the main area; both ends of the
  // range are refused.
  EXPECT_EQ(ubifs_change_one_lp(&m.c, m.c.leb_cnt, 0, 0, 0, 0, 0), -EINVAL);
  EXPECT_EQ(ubifs_update_one_lp(&m.c, 1, 0, 0, 0, 0), -EINVAL);
  EXPECT_EQ(ubifs_read_one_lp(&m.c, 2, &rec), -EINVAL);
  for (const char *msg : {"cannot change properties of LEB 300, error -22",
                          "cannot update properties of LEB 1, error -22", "cannot read properties of LEB 2, error -22"})
    EXPECT_NE(printed().find(msg), std::string::npos) << msg;
  EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
}

TEST_F(UbifsLptTree, ScanVisitsEveryLebWithoutFillingMemory) {
  struct seen {
    std::vector<int> lnums;
    int add_at;
  } s{{}, -1};
  auto cb = [](ubifs_info *, const ubifs_lprops *lp, int, void *data) {
    auto *sn = static_cast<seen *>(data);
    sn->lnums.push_back(lp->lnum);
    return lp->lnum == sn->add_at ? LPT_SCAN_ADD : LPT_SCAN_CONTINUE;
  };
  // The callback never asks to stop, so -ENOSPC is the normal end of a full walk. No LEB has
  // number -1, so add_at keeps nothing in memory.
  EXPECT_EQ(ubifs_lpt_scan_nolock(&m.c, -1, m.c.leb_cnt - 1, cb, &s), -ENOSPC);
  ASSERT_EQ(static_cast<int>(s.lnums.size()), m.c.main_lebs);
  EXPECT_EQ(s.lnums.front(), m.c.main_first);
  EXPECT_EQ(s.lnums.back(), m.c.leb_cnt - 1);
  EXPECT_EQ(m.c.pnodes_have, 0);
  // Wrapping from the end to the start; the LEB asked for is kept.
  s = {{}, m.c.main_first + 9};
  // The walk takes the last two LEBs, then main_first to main_first + 9: 2 + 10 = 12 visits, the
  // third being main_first.
  EXPECT_EQ(ubifs_lpt_scan_nolock(&m.c, m.c.leb_cnt - 2, m.c.main_first + 9, cb, &s), -ENOSPC);
  EXPECT_EQ(static_cast<int>(s.lnums.size()), 12);
  EXPECT_EQ(s.lnums[2], m.c.main_first);
  // Keeping one LEB keeps its whole pnode, here main_first + 8 to main_first + 11, so four records
  // enter categories.
  EXPECT_EQ(m.c.pnodes_have, 1);
  EXPECT_EQ(m.c.in_a_category_cnt, 4);
}

}  // namespace
}  // namespace zavik::ubifs_host
