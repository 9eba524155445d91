// Garbage collection and commits over a RAM volume loaded from images made
// by Debian's mkfs.ubifs: what a commit writes is read back by a fresh
// mount, index nodes fill the gaps of dirty index LEBs, and GC moves live
// nodes first fit in its sort orders.
#include "ubifs_rw_env.h"

namespace zavik::ubifs_rw {
namespace {

// Data nodes of inode 200 filling one LEB: 31 slots of 4096 bytes, each
// holding on flash the last block indexed there, so that a recount of the
// LEB finds it fully used.
struct fake_blocks {
  static constexpr int SLOT = 4096, SLOTS = 31;
  ubifs_info *c;
  int lnum;
  int add(u32 block, int variant = 0) {
    ubifs_key key;
    data_key_init(&key, 200, block);
    int offs = pos(block, variant).second;
    std::vector<u8> node(SLOT, 0);
    node[ubifs_off::node_type] = UBIFS_DATA_NODE;
    key_write(node.data(), ubifs_off::dn_key, &key, true);
    put_le32(node.data(), ubifs_off::dn_size, SLOT - UBIFS_DATA_NODE_SZ);
    ubifs_prepare_node(c, node.data(), SLOT, 0);
    auto &leb = vol.lebs.at(lnum);
    if (leb.empty())
      leb.assign(vol.leb_size, 0xFF);
    memcpy(leb.data() + offs, node.data(), SLOT);
    return ubifs_tnc_add(c, &key, lnum, offs, SLOT);
  }
  std::pair<int, int> pos(u32 block, int variant = 0) const {
    return {lnum, SLOT * static_cast<int>((block + variant) % SLOTS)};
  }
};

int first_empty_leb(ubifs_info *c, int after) {
  for (int l = std::max(after + 1, c->main_first); l < c->leb_cnt; l++) {
    ubifs_lprops lp;
    if (ubifs_read_one_lp(c, l, &lp) == 0 && lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN))
      return l;
  }
  return -1;
}

// A commit writes the changed index and LEB properties; a fresh mount reads
// them back, and a commit with nothing dirty writes nothing.
TEST(UbifsCommit, WhatACommitWritesIsReadBack) {
  ASSERT_TRUE(load_image("mkdir d && echo hi > d/f"));
  int data_lnum;
  u64 cmt_no;
  {
    rw_mount m;
    ASSERT_TRUE(m.ok) << printed();
    ubifs_info *c = &m.c;
    data_lnum = first_empty_leb(c, c->gc_lnum);
    ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
    fake_blocks fb{c, data_lnum};
    for (u32 b = 0; b < 600; b++)
      ASSERT_EQ(fb.add(b), 0);
    ASSERT_GT(c->dirty_zn_cnt, 60);
    cmt_no = c->cmt_no;
    ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
    EXPECT_EQ(c->cmt_state, COMMIT_RESTING);
    EXPECT_EQ(c->cmt_no, cmt_no + 1);
    EXPECT_EQ(c->dirty_zn_cnt, 0);
    EXPECT_EQ(c->dirty_pn_cnt + c->dirty_nn_cnt, 0);
    EXPECT_EQ(c->cnext, nullptr);
    EXPECT_EQ(c->lpt_cnext, nullptr);
    EXPECT_EQ(c->old_idx_sz, c->calc_idx_sz);
    m.expect_lprops_consistent();

    auto before = vol.lebs;
    ASSERT_EQ(ubifs_run_commit(c), 0);
    EXPECT_EQ(c->cmt_no, cmt_no + 1) << "nothing was dirty";
    EXPECT_TRUE(vol.lebs == before);
  }
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  EXPECT_EQ(m.c.cmt_no, cmt_no + 1);
  fake_blocks fb{&m.c, data_lnum};
  for (u32 b = 0; b < 600; b++)
    ASSERT_EQ(m.where(200, b), fb.pos(b)) << b;
  ubifs_key key;
  ino_key_init(&key, UBIFS_ROOT_INO);
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  EXPECT_EQ(ubifs_tnc_lookup(&m.c, &key, node.data()), 0) << "the image's own nodes are still indexed";
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(&m.c, data_lnum, &lp), 0);
  EXPECT_EQ(lp.free, 0);
  m.expect_lprops_consistent();
}

// With no empty LEB to be had, a commit whose nodes do not fit after the
// index head rewrites a dirty index LEB with them in its gaps.
TEST(UbifsCommit, IndexNodesFillTheGapsOfADirtyIndexLeb) {
  ASSERT_TRUE(load_image("echo hi > f"));
  int data_lnum, gap_lnum, churn;
  {
    rw_mount m;
    ASSERT_TRUE(m.ok) << printed();
    ubifs_info *c = &m.c;
    // The churn below indexes nodes that are not on flash, so no recount
    // of the LEB properties could agree with them.
    m.dbg.chk_lprops = 0;
    data_lnum = first_empty_leb(c, c->gc_lnum);
    ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
    fake_blocks fb{c, data_lnum};
    for (u32 b = 0; b < 2000; b++)
      ASSERT_EQ(fb.add(b), 0);
    ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
    // Rewriting block 0 again and again dirties one path per commit until
    // the index head has moved to a second LEB and that is almost full. The
    // rewrites pretend to be empty data nodes in a LEB of their own.
    const int first_lnum = c->ihead_lnum, churn_lnum = first_empty_leb(c, data_lnum);
    ASSERT_EQ(ubifs_change_one_lp(c, churn_lnum, 0, 0, 0, 0, 0), 0);
    int path = 0;
    for (int i = 1; i < 400; i++) {
      ubifs_key key;
      data_key_init(&key, 200, 0);
      ASSERT_EQ(ubifs_tnc_add(c, &key, churn_lnum, UBIFS_DATA_NODE_SZ * i, UBIFS_DATA_NODE_SZ), 0);
      path = static_cast<int>(c->dirty_zn_cnt);
      if (c->ihead_lnum != first_lnum && (c->leb_size - c->ihead_offs) / c->max_idx_node_sz < path)
        break;
      ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
      m.expect_lprops_consistent();
      ASSERT_FALSE(HasFatalFailure()) << i;
    }
    ASSERT_NE(c->ihead_lnum, first_lnum);
    ASSERT_LT((c->leb_size - c->ihead_offs) / c->max_idx_node_sz, path);
    gap_lnum = first_lnum;
    churn = churn_lnum;
    // Every empty LEB is taken by someone else.
    for (int l = c->main_first; l < c->leb_cnt; l++) {
      ubifs_lprops lp;
      ASSERT_EQ(ubifs_read_one_lp(c, l, &lp), 0);
      if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN)) {
        ASSERT_EQ(ubifs_change_one_lp(c, l, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
      }
    }
    const int ihead_lnum = c->ihead_lnum, ihead_offs = c->ihead_offs;
    ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
    ASSERT_GE(vol.changed[gap_lnum], 0) << "the dirty index LEB was rewritten";
    EXPECT_EQ(vol.changed[gap_lnum] % c->min_io_size, 0);
    EXPECT_LT(vol.changed[gap_lnum], c->leb_size) << "the last gap is padded to the I/O unit only";
    EXPECT_EQ(c->zroot.lnum, gap_lnum);
    EXPECT_EQ(c->ihead_lnum, ihead_lnum);
    EXPECT_EQ(c->ihead_offs, ihead_offs) << "nothing went to empty space";
    EXPECT_EQ(c->gap_lebs, nullptr);
    m.expect_lprops_consistent();
    ubifs_lprops lp;
    ASSERT_EQ(ubifs_read_one_lp(c, gap_lnum, &lp), 0);
    EXPECT_FALSE(lp.flags & LPROPS_TAKEN);
    EXPECT_EQ(lp.free, c->leb_size - vol.changed[gap_lnum]);
  }
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  fake_blocks fb{&m.c, data_lnum};
  for (u32 b = 1; b < 2000; b++)
    ASSERT_EQ(m.where(200, b), fb.pos(b)) << b;
  EXPECT_EQ(m.where(200, 0).first, churn);
  m.expect_lprops_consistent();
}

// The commit states and what requests, GC's question and a run do to them.
TEST(UbifsCommit, StateMachine) {
  ubifs_info c{};
  init_rwsem(&c.commit_sem);
  init_waitqueue_head(&c.cmt_wq);
  struct {
    int from, required, bg, gc_to, gc_says;
  } cases[] = {
      {COMMIT_RESTING, COMMIT_REQUIRED, COMMIT_BACKGROUND, COMMIT_RESTING, 0},
      {COMMIT_BACKGROUND, COMMIT_REQUIRED, COMMIT_BACKGROUND, COMMIT_REQUIRED, 1},
      {COMMIT_REQUIRED, COMMIT_REQUIRED, COMMIT_REQUIRED, COMMIT_REQUIRED, 1},
      {COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_BACKGROUND, COMMIT_RUNNING_BACKGROUND, 0},
      {COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED, COMMIT_RUNNING_REQUIRED, 0},
      {COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, COMMIT_BROKEN, 0},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.from);
    c.cmt_state = t.from;
    ubifs_commit_required(&c);
    EXPECT_EQ(c.cmt_state, t.required);
    c.cmt_state = t.from;
    ubifs_request_bg_commit(&c);
    EXPECT_EQ(c.cmt_state, t.bg);
    EXPECT_EQ(c.need_bgt, 0u) << "no thread to wake";
    c.cmt_state = t.from;
    EXPECT_EQ(ubifs_gc_should_commit(&c), t.gc_says);
    EXPECT_EQ(c.cmt_state, t.gc_to);
  }
  c.cmt_state = COMMIT_BROKEN;
  EXPECT_EQ(ubifs_run_commit(&c), -EROFS);
}

// A commit that cannot write breaks: the mount turns read-only, every
// later commit fails with EROFS, and the flash keeps the last commit.
TEST(UbifsCommit, FailedCommitBreaksTheMount) {
  ASSERT_TRUE(load_image("echo hi > f"));
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  ubifs_info *c = &m.c;
  const int data_lnum = first_empty_leb(c, c->gc_lnum);
  ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
  fake_blocks fb{c, data_lnum};
  for (u32 b = 0; b < fake_blocks::SLOTS; b++)
    ASSERT_EQ(fb.add(b), 0);
  const u64 cmt_no = c->cmt_no;
  vol.fail_writes = -EIO;
  host::reset_printk();
  EXPECT_EQ(ubifs_run_commit(c), -EIO);
  vol.fail_writes = 0;
  EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
  EXPECT_TRUE(c->ro_error);
  EXPECT_NE(printed().find("commit failed, error -5"), std::string::npos) << printed();
  EXPECT_EQ(ubifs_run_commit(c), -EROFS);
  rw_mount again;
  ASSERT_TRUE(again.ok) << printed();
  EXPECT_EQ(again.c.cmt_no, cmt_no);
  EXPECT_EQ(again.where(200, 0).first, -1);
}

// An index write cut part-way breaks the commit with some znodes written and
// some not; unmounting then closes the index with the clean counts agreeing
// with the znodes, and the flash keeps the last commit.
TEST(UbifsCommit, IndexWriteCutPartWay) {
  ASSERT_TRUE(load_image("echo hi > f"));
  const long clean_before = ubifs_clean_zn_cnt;
  u64 cmt_no;
  {
    rw_mount m;
    ASSERT_TRUE(m.ok) << printed();
    ubifs_info *c = &m.c;
    const int data_lnum = first_empty_leb(c, c->gc_lnum);
    ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
    fake_blocks fb{c, data_lnum};
    for (u32 b = 0; b < 600; b++)
      ASSERT_EQ(fb.add(b), 0);
    // Every index node goes after the index head, a buffer at a time.
    ASSERT_GT((c->leb_size - c->ihead_offs) / c->max_idx_node_sz, c->dirty_zn_cnt);
    cmt_no = c->cmt_no;
    vol.cut_lnum = c->ihead_lnum;
    vol.cut_after = 2;
    host::reset_printk();
    EXPECT_EQ(ubifs_run_commit(c), -EIO);
    vol.cut_lnum = -1;
    EXPECT_EQ(c->cmt_state, COMMIT_BROKEN);
    ASSERT_NE(c->cnext, nullptr);
    int written = 0, unwritten = 0;
    ubifs_znode *zn = c->cnext;
    do {
      (znode_flag(zn, ZNODE_COW) ? unwritten : written)++;
      zn = zn->cnext;
    } while (zn != c->cnext);
    EXPECT_GT(written, 0);
    EXPECT_GT(unwritten, 0);
    ubifs_tnc_close(c);
    EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
    EXPECT_EQ(ubifs_clean_zn_cnt, clean_before);
  }
  rw_mount again;
  ASSERT_TRUE(again.ok) << printed();
  EXPECT_EQ(again.c.cmt_no, cmt_no);
  EXPECT_EQ(again.where(200, 0).first, -1);
}

// A collected index LEB: its znodes are dirtied, it waits on the GC list,
// and the next commit writes them elsewhere, then unmaps and releases it.
TEST(UbifsGc, IndexLebIsReleasedByTheNextCommit) {
  ASSERT_TRUE(load_image("echo hi > f"));
  int data_lnum, victim;
  {
    rw_mount m;
    ASSERT_TRUE(m.ok) << printed();
    ubifs_info *c = &m.c;
    data_lnum = first_empty_leb(c, c->gc_lnum);
    ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
    fake_blocks fb{c, data_lnum};
    for (u32 b = 0; b < 5000; b++)
      ASSERT_EQ(fb.add(b), 0);
    victim = c->ihead_lnum;
    ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
    ASSERT_NE(c->ihead_lnum, victim) << "the index spilled into a second LEB";
    ubifs_lprops lp;
    ASSERT_EQ(ubifs_read_one_lp(c, victim, &lp), 0);
    ASSERT_TRUE(lp.flags & LPROPS_INDEX);
    ASSERT_FALSE(lp.flags & LPROPS_TAKEN);
    ASSERT_EQ(ubifs_change_one_lp(c, victim, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    lp.flags |= LPROPS_TAKEN;
    ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
    mutex_lock(&wbuf->io_mutex);
    EXPECT_EQ(ubifs_garbage_collect_leb(c, &lp), 1) << printed();
    mutex_unlock(&wbuf->io_mutex);
    EXPECT_GT(c->dirty_zn_cnt, 0);
    ASSERT_FALSE(list_empty(&c->idx_gc));
    auto *rec = list_first_entry(&c->idx_gc, ubifs_gced_idx_leb, list);
    EXPECT_EQ(rec->lnum, victim);
    EXPECT_EQ(rec->unmap, 0);
    EXPECT_EQ(c->idx_gc_cnt, 1);
    ASSERT_EQ(ubifs_read_one_lp(c, victim, &lp), 0);
    EXPECT_EQ(lp.free, c->leb_size);
    EXPECT_EQ(lp.flags & (LPROPS_INDEX | LPROPS_TAKEN), LPROPS_TAKEN);
    EXPECT_FALSE(vol.lebs[victim].empty()) << "the old index still needs it";

    ASSERT_EQ(ubifs_run_commit(c), 0) << printed();
    EXPECT_TRUE(list_empty(&c->idx_gc));
    EXPECT_EQ(c->idx_gc_cnt, 0);
    EXPECT_TRUE(vol.lebs[victim].empty());
    ASSERT_EQ(ubifs_read_one_lp(c, victim, &lp), 0);
    EXPECT_EQ(lp.flags & (LPROPS_INDEX | LPROPS_TAKEN), 0);
    EXPECT_EQ(lp.free, c->leb_size);
    m.expect_lprops_consistent();
  }
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  fake_blocks fb{&m.c, data_lnum};
  for (u32 b = 0; b < 5000; b++)
    ASSERT_EQ(m.where(200, b), fb.pos(b)) << b;
  m.expect_lprops_consistent();
}

// Each commit writes the dirty pnodes and the ltab (and in the big model the
// lsave table) after the previous ones. Changes at pseudo-random places
// leave live nodes in every LPT LEB, so the area is gone round only when the
// small model rewrites its whole tree and the big model's LPT GC moves live
// nodes out; the LPT checks hold after each commit and a fresh mount reads
// every record back.
TEST(UbifsCommit, LptAreaIsGoneRoundInBothModels) {
  const struct {
    geometry g;
    int per_round, window, rounds;
  } cases[] = {{{2048, 126976, 100}, 3, 60, 300}, {{512, 15872, 20000}, 150, 4500, 300}};
  for (const auto &t : cases) {
    SCOPED_TRACE(t.g.lebs);
    ASSERT_TRUE(load_image("echo hi > f", t.g));
    std::vector<int> used(geo.lebs, -1);
    {
      rw_mount m;
      ASSERT_TRUE(m.ok) << printed();
      ubifs_info *c = &m.c;
      ASSERT_EQ(c->big_lpt, t.g.lebs > 1000);
      const int first = first_empty_leb(c, c->ihead_lnum);
      const int stride = c->big_lpt ? 4 : 1;
      std::vector<int> nhead_lnums;
      u32 seed = 1;
      for (int round = 0; round < t.rounds; round++) {
        for (int k = 0; k < t.per_round; k++) {
          seed = seed * 1103515245u + 12345u;
          int l = first + stride * static_cast<int>((seed >> 8) % static_cast<u32>(t.window));
          if (l == c->gc_lnum)
            continue;
          // A filled LEB is all dirty and taken, so that nothing reuses it:
          // a recount takes such a record as it stands, whatever the
          // (erased) LEB holds.
          bool fill = used[l] != 1;
          ASSERT_EQ(ubifs_change_one_lp(c, l, fill ? 0 : c->leb_size, fill ? c->leb_size : 0,
                                        fill ? LPROPS_TAKEN : 0, fill ? 0 : LPROPS_TAKEN, 0),
                    0);
          used[l] = fill;
        }
        ASSERT_EQ(ubifs_run_commit(c), 0) << round << printed();
        if (nhead_lnums.empty() || nhead_lnums.back() != c->nhead_lnum)
          nhead_lnums.push_back(c->nhead_lnum);
      }
      EXPECT_GT(nhead_lnums.size(), static_cast<size_t>(c->lpt_lebs)) << "the LPT area was gone round";
      m.expect_lprops_consistent();
      for (int i = 0; c->big_lpt && i < c->lsave_cnt; i++) {
        ASSERT_GE(c->lsave[i], c->main_first);
        ASSERT_LT(c->lsave[i], c->leb_cnt);
      }
    }
    rw_mount m;
    ASSERT_TRUE(m.ok) << printed();
    for (int l = m.c.main_first; l < m.c.leb_cnt; l++) {
      if (used[l] < 0)
        continue;
      ubifs_lprops lp;
      ASSERT_EQ(ubifs_read_one_lp(&m.c, l, &lp), 0);
      ASSERT_EQ(lp.free, used[l] ? 0 : m.c.leb_size) << l;
    }
    m.expect_lprops_consistent();
  }
}

ubifs_scan_leb *scan(ubifs_info *c, int lnum, std::vector<ubifs_scan_node> *out, int from = 0) {
  ubifs_scan_leb *sleb = ubifs_scan(c, lnum, from, c->sbuf, 0);
  if (IS_ERR(sleb))
    return sleb;
  ubifs_scan_node *snod;
  list_for_each_entry(snod, &sleb->nodes, list) out->push_back(*snod);
  return sleb;
}

bool nondata_before(const ubifs_scan_node &a, const ubifs_scan_node &b) {
  int ta = key_type(&a.key), tb = key_type(&b.key);
  if (ta == UBIFS_INO_KEY || tb == UBIFS_INO_KEY)
    return ta == UBIFS_INO_KEY && (tb != UBIFS_INO_KEY || a.len >= b.len);
  if (key_inum(&a.key) != key_inum(&b.key))
    return key_inum(&a.key) < key_inum(&b.key);
  return key_hash(&a.key) <= key_hash(&b.key);
}

// GC copies the live nodes of a LEB first fit: when the GC head has 2 KiB
// left, no 4 KiB data node goes there but the small inode and entry nodes
// do, largest inode first; the data nodes follow in the reserve LEB in
// (inode, block) order, then the other nodes in their order.
TEST(UbifsGc, MovesLiveNodesFirstFitInSortOrder) {
  std::string populate = "mkdir a b";
  for (int i = 1; i <= 6; i++)
    populate += " && " + seeded_bytes("a/f" + std::to_string(i), i * 5000, 10 + i) + " && ln -s f" + std::to_string(i) +
                " b/l" + std::to_string(i);
  ASSERT_TRUE(load_image(populate + " && for i in $(seq 1 20); do mkdir b/d$i; done"));
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  ubifs_info *c = &m.c;
  // The LEB with the most data nodes.
  int victim = -1;
  size_t most = 0;
  for (int l = c->main_first; l < c->leb_cnt; l++) {
    if (vol.lebs[l].empty() || l == c->ihead_lnum)
      continue;
    std::vector<ubifs_scan_node> nodes;
    ubifs_scan_leb *sleb = scan(c, l, &nodes);
    ASSERT_FALSE(IS_ERR(sleb));
    ubifs_scan_destroy(sleb);
    if (!nodes.empty() && nodes[0].type != UBIFS_IDX_NODE && nodes.size() > most) {
      most = nodes.size();
      victim = l;
    }
  }
  ASSERT_GE(victim, 0);
  std::vector<ubifs_scan_node> before;
  ubifs_scan_leb *sleb = scan(c, victim, &before);
  ASSERT_FALSE(IS_ERR(sleb));
  ubifs_scan_destroy(sleb);
  size_t ndata = std::count_if(before.begin(), before.end(), [](auto &s) { return s.type == UBIFS_DATA_NODE; });
  ASSERT_GE(ndata, 3u);
  ASSERT_GT(before.size() - ndata, 12u) << "more small nodes than fit in 2 KiB";

  // The GC head continues in an empty LEB with one I/O unit left.
  const int head = first_empty_leb(c, c->gc_lnum), reserve = c->gc_lnum;
  ASSERT_EQ(ubifs_change_one_lp(c, head, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
  ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
  const int tail = c->leb_size - c->min_io_size;
  ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, head, tail), 0);

  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, victim, &lp), 0);
  ASSERT_EQ(ubifs_change_one_lp(c, victim, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
  lp.flags |= LPROPS_TAKEN;
  const int pass = c->gc_pass_cnt;
  c->dbg->chk_gen = 1;  // the sorted lists are checked too
  mutex_lock(&wbuf->io_mutex);
  int ret = ubifs_garbage_collect_leb(c, &lp);
  EXPECT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
  mutex_unlock(&wbuf->io_mutex);
  ASSERT_EQ(ret, 2) << "the collected LEB becomes the new reserve" << printed();
  EXPECT_EQ(c->gc_lnum, victim);
  EXPECT_EQ(c->gc_last_lnum, victim);
  EXPECT_EQ(c->gc_pass_cnt, pass + 1);
  ASSERT_EQ(ubifs_read_one_lp(c, victim, &lp), 0);
  EXPECT_EQ(lp.free, c->leb_size);

  std::vector<ubifs_scan_node> in_tail, in_reserve;
  ubifs_scan_leb *s1 = scan(c, head, &in_tail, tail);
  ubifs_scan_leb *s2 = scan(c, reserve, &in_reserve);
  ASSERT_FALSE(IS_ERR(s1));
  ASSERT_FALSE(IS_ERR(s2));
  EXPECT_FALSE(in_tail.empty());
  for (auto &s : in_tail)
    EXPECT_NE(s.type, UBIFS_DATA_NODE) << "no data node fits in the 2 KiB left";
  EXPECT_EQ(in_tail.size() + in_reserve.size(), before.size()) << "every live node moved";
  ASSERT_GE(in_reserve.size(), ndata);
  for (size_t i = 0; i < ndata; i++) {
    ASSERT_EQ(in_reserve[i].type, UBIFS_DATA_NODE) << i;
    if (i) {
      EXPECT_LT(std::make_pair(key_inum(&in_reserve[i - 1].key), key_block(&in_reserve[i - 1].key)),
                std::make_pair(key_inum(&in_reserve[i].key), key_block(&in_reserve[i].key)));
    }
  }
  for (auto *list : {&in_tail, &in_reserve})
    for (size_t i = list == &in_reserve ? ndata + 1 : 1; i < list->size(); i++)
      EXPECT_TRUE(nondata_before((*list)[i - 1], (*list)[i])) << i;
  // The tail's pass ended at a node that did not fit, a bare inode or an
  // entry, which then led the rest in the reserve.
  int tail_end = in_tail.empty() ? tail : ubifs_align(in_tail.back().offs + in_tail.back().len, 8);
  ASSERT_GT(in_reserve.size(), ndata);
  const ubifs_scan_node &next = in_reserve[ndata];
  EXPECT_GT(next.len, c->leb_size - tail_end);
  EXPECT_TRUE(next.len == UBIFS_INO_NODE_SZ || key_type(&next.key) == UBIFS_DENT_KEY) << next.len;
  ubifs_scan_destroy(s1);
  ubifs_scan_destroy(s2);

  // The index follows the copies, and they read back intact.
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  for (auto &s : before) {
    if (s.type != UBIFS_DATA_NODE && s.type != UBIFS_INO_NODE)
      continue;
    int lnum, offs;
    ASSERT_EQ(ubifs_tnc_locate(c, &s.key, node.data(), &lnum, &offs), 0) << printed();
    EXPECT_TRUE(lnum == head || lnum == reserve);
    EXPECT_EQ(ubifs_node_len(node.data()), s.len);
  }
}

// GC under the commit lock: a commit that is due comes first, a broken
// mount is refused; otherwise the first dirty LEB becomes the reserve and
// the next one is freed for the caller, both copied to the GC head.
TEST(UbifsGc, FreesALebAfterTakingTheReserve) {
  ASSERT_TRUE(load_image(seeded_bytes("a", 300000, 4) + " && " + seeded_bytes("b", 300000, 5)));
  rw_mount m;
  ASSERT_TRUE(m.ok) << printed();
  ubifs_info *c = &m.c;
  down_read(&c->commit_sem);
  c->cmt_state = COMMIT_REQUIRED;
  EXPECT_EQ(ubifs_garbage_collect(c, 1), -EAGAIN);
  c->cmt_state = COMMIT_RESTING;
  c->ro_error = 1;
  EXPECT_EQ(ubifs_garbage_collect(c, 1), -EROFS);
  c->ro_error = 0;

  // Three blocks of every four are deleted: the data LEBs are mostly dirt.
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  std::vector<int> data_lebs;
  for (u32 inum = UBIFS_FIRST_INO; inum < UBIFS_FIRST_INO + 4; inum++)
    for (u32 b = 0; b < 300000 / UBIFS_BLOCK_SIZE + 1; b++) {
      ubifs_key key;
      data_key_init(&key, inum, b);
      int lnum, offs;
      if (ubifs_tnc_locate(c, &key, node.data(), &lnum, &offs))
        continue;
      if (std::find(data_lebs.begin(), data_lebs.end(), lnum) == data_lebs.end())
        data_lebs.push_back(lnum);
      if (b % 4) {
        ASSERT_EQ(ubifs_tnc_remove(c, &key), 0);
      }
    }
  ASSERT_GE(data_lebs.size(), 4u);
  const int reserve = c->gc_lnum;
  int lnum = ubifs_garbage_collect(c, 1);
  up_read(&c->commit_sem);
  ASSERT_GE(lnum, 0) << printed();
  EXPECT_NE(std::find(data_lebs.begin(), data_lebs.end(), lnum), data_lebs.end());
  EXPECT_TRUE(vol.lebs[lnum].empty());
  EXPECT_NE(c->gc_lnum, reserve) << "a collected LEB is the new reserve";
  EXPECT_NE(std::find(data_lebs.begin(), data_lebs.end(), c->gc_lnum), data_lebs.end());
  EXPECT_TRUE(vol.lebs[c->gc_lnum].empty());
  EXPECT_EQ(c->jheads[GCHD].wbuf.lnum, reserve) << "the GC head went on in the old reserve";
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
  EXPECT_EQ(lp.free, c->leb_size);
  EXPECT_TRUE(lp.flags & LPROPS_TAKEN) << "the caller releases it";
  for (u32 inum = UBIFS_FIRST_INO; inum < UBIFS_FIRST_INO + 4; inum++)
    for (u32 b = 0; b < 300000 / UBIFS_BLOCK_SIZE; b += 4) {
      ubifs_key key;
      data_key_init(&key, inum, b);
      int l, o;
      int err = ubifs_tnc_locate(c, &key, node.data(), &l, &o);
      if (err == -ENOENT)
        continue;
      ASSERT_EQ(err, 0) << printed();
      EXPECT_NE(l, lnum);
      EXPECT_NE(l, c->gc_lnum);
    }
  m.expect_lprops_consistent(false);
}

}  // namespace
}  // namespace zavik::ubifs_rw
