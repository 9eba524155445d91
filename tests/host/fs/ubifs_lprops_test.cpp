// LEB properties: categories, heaps and totals (fs/ubifs/lprops.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// Category bookkeeping over a main area of 300 LEBs of 126976 bytes at
// 2048-byte I/O units (dead_wm 2048, dark_wm 6144).
class UbifsLprops : public ::testing::Test {
 protected:
  void SetUp() override {
    c.leb_size = 126976;
    c.min_io_size = 2048;
    c.main_lebs = 300;
    c.main_first = 10;
    ubifs_init_constants(&c);
    INIT_LIST_HEAD(&c.idx_gc);
    ASSERT_EQ(ubifs_lprops_init(&c), 0);
    // The records live in pnodes already dirtied, as a lookup for change
    // leaves them.
    lps.pn.resize(75);
    for (auto &pn : lps.pn)
      pn.cn.flags = 1ul << DIRTY_CNODE;
    for (int i = 0; i < 300; i++)
      lps[i] = {c.leb_size, 0, 0, c.main_first + i, {}};
    mutex_lock(&c.lp_mutex);
  }
  void TearDown() override {
    mutex_unlock(&c.lp_mutex);
    ubifs_lprops_free(&c);
  }
  int cat_of(const ubifs_lprops &lp) { return lp.flags & LPROPS_CAT_MASK; }
  ubifs_info c{};
  struct {
    std::vector<ubifs_pnode> pn;
    ubifs_lprops &operator[](int i) { return pn[i / 4].lprops[i % 4]; }
  } lps;
};

TEST_F(UbifsLprops, Categories) {
  EXPECT_EQ(c.dead_wm, 2048);
  EXPECT_EQ(c.dark_wm, 6144);
  struct {
    int free, dirty, flags, cat;
  } cases[] = {
      {126976, 0, 0, LPROPS_EMPTY},
      {126976, 0, LPROPS_TAKEN, LPROPS_UNCAT},
      {4096, 4096, 0, LPROPS_FREE},          // dirty equal to free is not dirty
      {2048, 4096, 0, LPROPS_DIRTY},
      {0, 2040, 0, LPROPS_UNCAT},           // dirt below dead_wm
      {100000, 26976, 0, LPROPS_FREEABLE},
      {100000, 26976, LPROPS_INDEX, LPROPS_FRDI_IDX},
      {0, 40, LPROPS_INDEX, LPROPS_UNCAT},  // below one index node
      {0, 48, LPROPS_INDEX, LPROPS_DIRTY_IDX},
  };
  for (auto &t : cases) {
    ubifs_lprops lp{t.free, t.dirty, t.flags, 20, {}};
    EXPECT_EQ(ubifs_categorize_lprops(&c, &lp), t.cat) << t.free << " " << t.dirty;
  }
  EXPECT_EQ(ubifs_calc_dark(&c, 4096), 4096);
  EXPECT_EQ(ubifs_calc_dark(&c, 6144), 6144 - 56);
  EXPECT_EQ(ubifs_calc_dark(&c, 6144 + 56), 6144);
}

TEST_F(UbifsLprops, ChangesKeepTotalsAndHeaps) {
  c.lst.empty_lebs = 300;
  c.lst.total_free = 300LL * c.leb_size;
  c.lst.total_dark = 300LL * c.dark_wm;
  for (int i = 0; i < 300; i++)
    ubifs_add_to_cat(&c, &lps[i], LPROPS_EMPTY);
  EXPECT_EQ(ubifs_fast_find_empty(&c)->lnum, lps[299].lnum);
  // Fill 257 LEBs partly: each wants the free heap, which holds 256.
  for (int i = 0; i < 257; i++)
    ubifs_change_lp(&c, &lps[i], 4089 + 8 * i, 0, 0, 0);
  EXPECT_EQ(lps[0].free, 4096) << "free is rounded up to 8";
  EXPECT_EQ(c.lpt_heap[LPROPS_FREE - 1].cnt, 256);
  int on_heap = 0, uncat = 0;
  for (int i = 0; i < 257; i++)
    (cat_of(lps[i]) == LPROPS_FREE ? on_heap : uncat)++;
  EXPECT_EQ(on_heap, 256);
  EXPECT_EQ(uncat, 1);
  EXPECT_EQ(ubifs_fast_find_free(&c), &lps[256]) << "the root has the most free space";
  EXPECT_EQ(c.lst.empty_lebs, 300 - 257);
  EXPECT_EQ(c.in_a_category_cnt, 300);
  // Every heap entry knows its slot and no child beats its parent.
  auto &heap = c.lpt_heap[LPROPS_FREE - 1];
  for (int i = 0; i < heap.cnt; i++) {
    EXPECT_EQ(heap.arr[i]->hpos, i);
    if (i) {
      EXPECT_LE(heap.arr[i]->free, heap.arr[(i - 1) / 2]->free);
    }
  }
  // Totals: used, dark and dead follow the records.
  s64 used = 0, dark = 0, fr = 0;
  for (int i = 0; i < 300; i++) {
    const ubifs_lprops &lp = lps[i];
    used += c.leb_size - lp.free - lp.dirty;
    dark += lp.free < c.dead_wm ? 0 : ubifs_calc_dark(&c, lp.free);
    fr += lp.free;
  }
  EXPECT_EQ(c.lst.total_used, used);
  EXPECT_EQ(c.lst.total_free, fr);
  EXPECT_EQ(c.lst.total_dark, dark);
  // Taking an empty LEB counts it; releasing it uncounts it.
  ubifs_change_lp(&c, &lps[299], LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0);
  EXPECT_EQ(c.lst.taken_empty_lebs, 1);
  EXPECT_EQ(cat_of(lps[299]), LPROPS_UNCAT);
  ubifs_change_lp(&c, &lps[299], LPROPS_NC, LPROPS_NC, 0, 0);
  EXPECT_EQ(c.lst.taken_empty_lebs, 0);
  EXPECT_EQ(cat_of(lps[299]), LPROPS_EMPTY);
  // Emptying the heap one by one leaves it consistent down to the last.
  for (int i = 0; i < 257; i++)
    ubifs_change_lp(&c, &lps[i], c.leb_size, 0, LPROPS_NC, 0);
  EXPECT_EQ(heap.cnt, 0);
  EXPECT_EQ(c.lst.empty_lebs, 300);
  EXPECT_EQ(c.lst.total_used, 0);
}

}  // namespace
}  // namespace zavik::ubifs_host
