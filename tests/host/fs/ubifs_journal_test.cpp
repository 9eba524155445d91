// The journal: head reservation, the space searches it uses and groups of
// nodes written whole and indexed (fs/ubifs/journal.cpp).
#include "ubifs_env.h"
#include "ubifs_test_inode.h"

namespace zavik::ubifs_host {
namespace {

using flash_test::test_inode;

// A mounted image's LEB properties, log and journal heads, for the LEB
// searches and the journal's reservations.
class UbifsJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(img.loaded);
    ASSERT_EQ(m.read_all(), 0);
    ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 1), 0) << printed();
    ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
    ASSERT_EQ(ubifs_alloc_jheads(&m.c), 0);
    init_rwsem(&m.c.commit_sem);
    mutex_init(&m.c.log_mutex);
    mutex_init(&m.c.write_reserve_mutex);
    m.c.buds = RB_ROOT;
    INIT_LIST_HEAD(&m.c.old_buds);
    // The figures a mount derives.
    m.c.idx_leb_size = m.c.leb_size - m.c.max_idx_node_sz;
    m.c.min_log_bytes = m.c.leb_size;
    m.c.bg_bud_bytes = m.c.max_bud_bytes;
    m.c.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    m.c.inode_budget = UBIFS_INO_NODE_SZ;
    m.c.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    m.c.min_idx_lebs = ubifs_calc_min_idx_lebs(&m.c);
    m.c.ltail_lnum = m.c.lhead_lnum;  // a fresh image: the log is empty
    // Every record in memory and in its category, as after a scan.
    for (int l = m.c.main_first; l < m.c.leb_cnt; l++)
      ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup(&m.c, l)));
    room = {};
    room.gc_anyway = 0;
    host::reset_printk();
  }
  void TearDown() override {
    // The index nodes the journal operations loaded or added, off the
    // count of clean znodes all mounts share.
    ubifs_tnc_close(&m.c);
    ubifs_destroy_buds(&m.c);
    ubifs_free_jheads(&m.c);
    ubifs_lpt_free(&m.c, 0);
    ubifs_lprops_free(&m.c);
  }
  int empty_available() const {
    return m.c.lst.empty_lebs + m.c.freeable_cnt + m.c.idx_gc_cnt - m.c.lst.taken_empty_lebs;
  }
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      n++;
    return n;
  }
  // Loaded before the mount record, which takes the volume's size.
  struct image {
    bool loaded = load_image({2048, 126976, 100, "zlib", false}, 100);
  } img;
  mount m{2048};
};

// Reservations switch the head to a new bud once, make room by collecting
// garbage and committing, and give up with their messages.
TEST_F(UbifsJournal, ReservationRetriesAndGivesUp) {
  ubifs_info *c = &m.c;
  {
    ubifs_reservation res;
    ASSERT_EQ(make_reservation(c, BASEHD, 200, &res), 0) << printed();
  }
  int bud = c->jheads[BASEHD].wbuf.lnum;
  ASSERT_GE(bud, c->main_first);
  EXPECT_NE(ubifs_search_bud(c, bud), nullptr);
  // A head with room answers at once: no log write, no LEB taken.
  int lhead_offs = c->lhead_offs, taken = c->lst.taken_empty_lebs;
  {
    ubifs_reservation res;
    ASSERT_EQ(make_reservation(c, BASEHD, 200, &res), 0);
  }
  EXPECT_EQ(c->lhead_offs, lhead_offs);
  EXPECT_EQ(c->lst.taken_empty_lebs, taken);
  EXPECT_EQ(room.commits, 0);

  // No LEB has a whole LEB free for others than the index: two no-space
  // results become commits, the third fails with the dumps.
  c->min_idx_lebs = c->lst.idx_lebs + empty_available();
  {
    ubifs_reservation res;
    EXPECT_EQ(make_reservation(c, DATAHD, c->leb_size, &res), -ENOSPC);
  }
  EXPECT_EQ(room.commits, 2);
  EXPECT_EQ(room.gc_calls, 9);  // three passes of each of the three tries
  EXPECT_EQ(count(printed(), "cannot reserve 126976 bytes in jhead 2, error -28"), 1u) << printed();
  EXPECT_NE(printed().find("Budgeting info: data budget sum"), std::string::npos);
  EXPECT_NE(printed().find("Lprops statistics"), std::string::npos);
  EXPECT_EQ(c->jheads[DATAHD].wbuf.lnum, -1);
  EXPECT_FALSE(down_write_trylock(&c->commit_sem) == 0) << "commit_sem left held";
  up_write(&c->commit_sem);

  // A full journal asks for a commit each time; after 129 it is stuck.
  c->min_idx_lebs = ubifs_calc_min_idx_lebs(c);
  c->max_bud_bytes = 0;
  room = {};
  room.gc_anyway = 0;
  host::reset_printk();
  {
    ubifs_reservation res;
    EXPECT_EQ(make_reservation(c, DATAHD, 200, &res), -ENOSPC);
  }
  EXPECT_EQ(room.commits, 129);
  std::string out = printed();
  EXPECT_EQ(count(out, "stuck in space allocation"), 1u);
  EXPECT_EQ(count(out, "too many space allocation re-tries ("), 96u);
  EXPECT_LT(out.find("re-tries (33)"), out.find("re-tries (34)"));
  EXPECT_EQ(out.find("re-tries (32)"), std::string::npos);
  EXPECT_NE(out.find("re-tries (128)"), std::string::npos);
  EXPECT_EQ(c->lst.taken_empty_lebs, 0);  // every LEB found was given back

  // A failing commit ends the reservation with its error, silently.
  room = {};
  room.gc_anyway = 0;
  room.commit_err = -EIO;
  host::reset_printk();
  {
    ubifs_reservation res;
    EXPECT_EQ(make_reservation(c, DATAHD, 200, &res), -EIO);
  }
  EXPECT_EQ(room.commits, 1);
  EXPECT_EQ(printed().find("cannot reserve"), std::string::npos);
  // Once the volume is read-only nothing is reserved.
  c->ro_error = 1;
  room.commit_err = 0;
  {
    ubifs_reservation res;
    EXPECT_EQ(make_reservation(c, DATAHD, 200, &res), -EROFS);
  }
  c->ro_error = 0;
}

// A reservation owns the head's write-buffer until release_head and
// commit_sem until finish; leaving its scope gives back what it still holds.
TEST_F(UbifsJournal, ReservationOwnsTheHeadAndTheCommitLock) {
  ubifs_info *c = &m.c;
  auto commit_can_start = [c] {
    if (!down_write_trylock(&c->commit_sem))
      return false;
    up_write(&c->commit_sem);
    return true;
  };
  ubifs_wbuf *base = &c->jheads[BASEHD].wbuf, *data = &c->jheads[DATAHD].wbuf;
  {
    ubifs_reservation res;
    ASSERT_EQ(make_reservation(c, BASEHD, 200, &res), 0) << printed();
    EXPECT_EQ(res.wbuf(), base);
    EXPECT_TRUE(mutex_is_locked(&base->io_mutex));
    EXPECT_FALSE(commit_can_start());
    res.release_head();
    EXPECT_FALSE(mutex_is_locked(&base->io_mutex));
    EXPECT_FALSE(commit_can_start()) << "commit_sem is held until finish";
    res.release_head();  // nothing is given back twice
    res.finish();
    EXPECT_TRUE(commit_can_start());
    res.finish();
  }
  {
    ubifs_reservation res;
    ASSERT_EQ(make_reservation(c, DATAHD, 200, &res), 0) << printed();
    EXPECT_TRUE(mutex_is_locked(&data->io_mutex));
  }
  EXPECT_FALSE(mutex_is_locked(&data->io_mutex));
  EXPECT_TRUE(commit_can_start());
}

// The index reserve keeps empty LEBs from other users; an empty LEB handed
// out is unmapped and written from offset 0.
TEST_F(UbifsJournal, SearchesKeepTheIndexReserve) {
  ubifs_info *c = &m.c;
  ASSERT_GT(c->lst.empty_lebs, 0);
  c->min_idx_lebs = c->lst.idx_lebs + empty_available();
  int offs = -1;
  int lnum = ubifs_find_free_space(c, 1000, &offs, 0);
  ASSERT_GE(lnum, c->main_first) << printed();
  EXPECT_GT(offs, 0);  // a partly used LEB, not an empty one
  ubifs_lprops lp;
  EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 8, 1), -ENOSPC);  // nothing dirty, no empty LEB allowed
  ASSERT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0), 0);
  // Two LEBs fewer reserved: an empty LEB is handed out, unmapped, and the
  // dirty search may take another.
  c->min_idx_lebs -= 2;
  fake.lebs[c->leb_cnt - 1].assign(c->leb_size, 0);  // stale contents of an empty LEB
  int taken = c->lst.taken_empty_lebs;
  lnum = ubifs_find_free_space(c, c->leb_size, &offs, 0);
  ASSERT_GE(lnum, c->main_first) << printed();
  EXPECT_EQ(offs, 0);
  EXPECT_TRUE(fake.lebs[lnum].empty());
  EXPECT_EQ(c->lst.taken_empty_lebs, taken + 1);
  ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
  EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
  // The dirty search may now prefer an empty LEB.
  ubifs_lprops dirty;
  ASSERT_EQ(ubifs_find_dirty_leb(c, &dirty, 8, 1), 0);
  EXPECT_EQ(dirty.free, c->leb_size);
  EXPECT_TRUE(dirty.flags & LPROPS_TAKEN);
}

// The dirty search between the dirty and dirty-index heaps: index LEBs
// must be at least half dirty, and win a tie.
TEST_F(UbifsJournal, DirtySearchOrder) {
  ubifs_info *c = &m.c;
  c->min_idx_lebs = 0;  // below idx_lebs: index LEBs are not excluded
  ubifs_lprops *e1 = ubifs_fast_find_empty(c);
  ASSERT_NE(e1, nullptr);
  int a = e1->lnum;
  ASSERT_EQ(ubifs_change_one_lp(c, a, 0, c->leb_size / 2 + 4096, LPROPS_INDEX, 0, 0), 0);
  ubifs_lprops *e2 = ubifs_fast_find_empty(c);
  ASSERT_NE(e2, nullptr);
  int b = e2->lnum;
  ASSERT_EQ(ubifs_change_one_lp(c, b, 0, c->leb_size / 2 + 4096, 0, 0, 0), 0);
  // Dirtier than any LEB of the image, except in the last case.
  struct {
    const char *what;
    int idx_dirty, data_dirty, want;  // want: 0 the index LEB, 1 the data LEB, 2 not the index LEB
  } cases[] = {
      {"tie: the index LEB", c->leb_size - 8, c->leb_size - 8, 0},
      {"dirtier data LEB", c->leb_size - 16, c->leb_size - 8, 1},
      {"index just below half a LEB", c->half_leb_size - 8, c->half_leb_size - 4096, 2},
  };
  for (auto &t : cases) {
    ASSERT_EQ(ubifs_change_one_lp(c, a, 0, t.idx_dirty, 0, LPROPS_TAKEN, 0), 0);
    ASSERT_EQ(ubifs_change_one_lp(c, b, 0, t.data_dirty, 0, LPROPS_TAKEN, 0), 0);
    ubifs_lprops lp;
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 8, 0), 0) << t.what;
    if (t.want == 2)
      EXPECT_NE(lp.lnum, a) << t.what;
    else
      EXPECT_EQ(lp.lnum, t.want ? b : a) << t.what;
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN) << t.what;
    ASSERT_EQ(ubifs_change_one_lp(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0), 0);
  }
  // Taken LEBs are never handed out twice.
  ubifs_lprops lp;
  std::vector<int> seen;
  while (ubifs_find_dirty_leb(c, &lp, 8, 0) == 0) {
    EXPECT_EQ(std::count(seen.begin(), seen.end(), lp.lnum), 0) << lp.lnum;
    seen.push_back(lp.lnum);
  }
  EXPECT_FALSE(seen.empty());
}

// Journal groups as they reach flash: node types, group marks and lengths,
// and the index pointed at the new nodes.
TEST_F(UbifsJournal, GroupsAreWrittenWholeAndIndexed) {
  ubifs_info *c = &m.c;
  ubifs_orphans_init(c);
  ASSERT_EQ(ubifs_mount_orphans(c, 0, 0), 0);
  super_block sb{};
  test_inode dir(&sb, UBIFS_ROOT_INO, S_IFDIR | 0755, 2), file(&sb, 200, S_IFREG | 0644, 1);
  // The nodes written to a head since offset `from` of its bud.
  struct written {
    int type, len, group;
    u64 inum;  // an entry's target
    u32 dn_size;
  };
  auto nodes_since = [&](int jhead, int from) {
    ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
    int lnum = wbuf->lnum;
    EXPECT_EQ(ubifs_wbuf_sync(wbuf), 0);
    std::vector<written> out;
    ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    if (IS_ERR(sleb))
      return out;
    ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
      if (snod->offs < from)
        continue;
      const u8 *n = static_cast<const u8 *>(snod->node);
      out.push_back({snod->type, snod->len, n[ubifs_off::group_type],
                     snod->type == UBIFS_DENT_NODE ? get_le64(n, ubifs_off::dent_inum) : 0,
                     snod->type == UBIFS_DATA_NODE ? get_le32(n, ubifs_off::dn_size) : 0});
    }
    ubifs_scan_destroy(sleb);
    return out;
  };
  auto head_pos = [&](int jhead) {
    ubifs_wbuf *wbuf = &c->jheads[jhead].wbuf;
    return wbuf->lnum < 0 ? 0 : wbuf->offs + wbuf->used;
  };
  constexpr int IN = UBIFS_IN_NODE_GROUP, LAST = UBIFS_LAST_OF_NODE_GROUP, NONE = UBIFS_NO_NODE_GROUP;
  auto expect_nodes = [&](const std::vector<written> &got, std::vector<std::array<int, 3>> want, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(got[i].type, want[i][0]) << what << " node " << i;
      EXPECT_EQ(got[i].len, want[i][1]) << what << " node " << i;
      EXPECT_EQ(got[i].group, want[i][2]) << what << " node " << i;
    }
  };

  // A new name: entry, the inode, its directory.
  std::string longname(255, 'n');
  ubifs_nm f{"f", 1}, lng{longname.c_str(), 255};
  {
    ubifs_reservation res;
    ASSERT_EQ(make_reservation(c, BASEHD, 8, &res), 0);  // open a bud first
  }
  int from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_update(c, dir.in(), &f, file.in(), 0, 0), 0) << printed();
  auto got = nodes_since(BASEHD, from);
  expect_nodes(got, {{UBIFS_DENT_NODE, 58, IN}, {UBIFS_INO_NODE, 160, IN}, {UBIFS_INO_NODE, 160, LAST}}, "create");
  EXPECT_EQ(got[0].inum, 200u);
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  ubifs_key key;
  dent_key_init_hash(&key, UBIFS_ROOT_INO, c->key_hash("f", 1));
  ASSERT_EQ(ubifs_tnc_lookup_nm(c, &key, node.data(), &f), 0);
  from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_update(c, dir.in(), &lng, file.in(), 0, 0), 0);
  expect_nodes(nodes_since(BASEHD, from), {{UBIFS_DENT_NODE, 312, IN}, {UBIFS_INO_NODE, 160, IN},
                                           {UBIFS_INO_NODE, 160, LAST}}, "255-byte name");

  // Three blocks, then 10000 bytes cut to 5000: block 1 shortened to 904
  // bytes, block 2 gone; cutting to 4096 writes no data node.
  static u8 block[4096];
  memset(block, 'b', sizeof block);
  for (u32 b = 0; b < 3; b++) {
    data_key_init(&key, 200, b);
    from = head_pos(DATAHD);
    ASSERT_EQ(ubifs_jnl_write_data(c, file.in(), &key, block, b < 2 ? 4096 : 1808), 0);
    expect_nodes(nodes_since(DATAHD, from), {{UBIFS_DATA_NODE, 48 + (b < 2 ? 4096 : 1808), NONE}}, "data");
  }
  file.ui.ui_size = file.in()->i_size = 5000;
  mutex_lock(&file.ui.ui_mutex);
  from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_truncate(c, file.in(), 10000, 5000), 0) << printed();
  got = nodes_since(BASEHD, from);
  expect_nodes(got, {{UBIFS_INO_NODE, 160, IN}, {UBIFS_TRUN_NODE, 56, IN}, {UBIFS_DATA_NODE, 48 + 904, LAST}},
               "truncate to 5000");
  EXPECT_EQ(got[2].dn_size, 904u);
  data_key_init(&key, 200, 2);
  EXPECT_EQ(ubifs_tnc_lookup(c, &key, node.data()), -ENOENT);
  data_key_init(&key, 200, 1);
  ASSERT_EQ(ubifs_tnc_lookup(c, &key, node.data()), 0);
  EXPECT_EQ(get_le32(node.data(), ubifs_off::dn_size), 904u);
  file.ui.ui_size = file.in()->i_size = 4096;
  from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_truncate(c, file.in(), 5000, 4096), 0);
  expect_nodes(nodes_since(BASEHD, from), {{UBIFS_INO_NODE, 160, IN}, {UBIFS_TRUN_NODE, 56, LAST}}, "to 4096");
  EXPECT_EQ(ubifs_tnc_lookup(c, &key, node.data()), -ENOENT);
  mutex_unlock(&file.ui.ui_mutex);

  // The last link goes: a deletion entry, the unlinked inode node without
  // its inline data, an orphan; eviction before a commit writes nothing.
  u8 inline_data[16] = {};
  file.ui.data = inline_data;
  file.ui.data_len = 16;
  ASSERT_EQ(ubifs_jnl_update(c, dir.in(), &lng, file.in(), 1, 0), 0);
  file.in()->i_nlink = 0;
  from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_update(c, dir.in(), &f, file.in(), 1, 0), 0);
  got = nodes_since(BASEHD, from);
  expect_nodes(got, {{UBIFS_DENT_NODE, 58, IN}, {UBIFS_INO_NODE, 160, IN}, {UBIFS_INO_NODE, 160, LAST}}, "unlink");
  EXPECT_EQ(got[0].inum, 0u);
  EXPECT_EQ(file.ui.del_cmtno, c->cmt_no);
  EXPECT_EQ(c->tot_orphans, 1);
  dent_key_init_hash(&key, UBIFS_ROOT_INO, c->key_hash("f", 1));
  EXPECT_EQ(ubifs_tnc_lookup_nm(c, &key, node.data(), &f), -ENOENT);
  from = head_pos(BASEHD);
  ASSERT_EQ(ubifs_jnl_delete_inode(c, file.in()), 0);
  EXPECT_EQ(head_pos(BASEHD), from);
  EXPECT_EQ(c->tot_orphans, 0);
  ino_key_init(&key, 200);
  EXPECT_EQ(ubifs_tnc_lookup(c, &key, node.data()), -ENOENT);
  file.ui.data = nullptr;
}

// A truncation inside a block shortens its data node only when a read takes
// that node: one whose size names more bytes than it holds (stored, or
// expanding to fewer), or one no newer than its inode (an earlier inode's),
// is refused as a bad node, left as it was, and nothing of it or of the
// memory past it is written again.
TEST_F(UbifsJournal, ATruncationShortensOnlyADataNodeAReadTakes) {
  ubifs_info *c = &m.c;
  int lnum = -1;
  for (int l = c->main_first; l < c->leb_cnt && lnum < 0; l++)
    if (fake.lebs[l].empty())
      lnum = l;
  ASSERT_GE(lnum, 0);
  fake.lebs[lnum].assign(fake.leb_size, 0xFF);
  ASSERT_EQ(ubifs_change_one_lp(c, lnum, 0, 0, 0, 0, 0), 0);
  const struct {
    const char *what;
    u32 size;  // in the node's header
    int bytes;  // of data it holds
    u64 sqnum;
    int err;
    bool compressed = false;  // the bytes stored compressed
  } cases[] = {
      {"a node a read takes", 3000, 3000, 2000, 0},
      {"a compressed node a read takes", 3000, 3000, 2000, 0, true},
      {"a size past its bytes", 3000, 3, 2000, -EINVAL},
      {"a compressed node expanding to a byte short of its size", 3000, 2999, 2000, -EINVAL, true},
      {"a node older than its inode", 3000, 3000, 500, -EINVAL},
      {"a node of its inode's creating sequence number", 3000, 3000, 1000, -EINVAL},
  };
  super_block sb{};
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  int offs = 0;
  u32 inum = 300;
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    host::reset_printk();
    std::vector<u8> payload(static_cast<size_t>(t.bytes), 'd');
    int compr_type = t.compressed ? UBIFS_COMPR_ZLIB : UBIFS_COMPR_NONE;
    if (t.compressed) {
      std::vector<u8> out(payload.size() + 64);
      int out_len = static_cast<int>(out.size());
      ubifs_compress(c, payload.data(), t.bytes, out.data(), &out_len, &compr_type);
      ASSERT_EQ(compr_type, UBIFS_COMPR_ZLIB);
      out.resize(static_cast<size_t>(out_len));
      payload = out;
    }
    int len = UBIFS_DATA_NODE_SZ + static_cast<int>(payload.size());
    u8 *dn = fake.lebs[lnum].data() + offs;
    memset(dn, 0, len);
    put_le32(dn, ubifs_off::magic, UBIFS_NODE_MAGIC);
    dn[ubifs_off::node_type] = UBIFS_DATA_NODE;
    put_le32(dn, ubifs_off::len, len);
    put_le64(dn, ubifs_off::sqnum, t.sqnum);
    ubifs_key key;
    data_key_init(&key, inum, 0);
    key_write(dn + ubifs_off::dn_key, &key, true);
    put_le32(dn, ubifs_off::dn_size, t.size);
    dn[ubifs_off::dn_compr_type] = static_cast<u8>(compr_type);
    memcpy(dn + UBIFS_DATA_NODE_SZ, payload.data(), payload.size());
    recrc(dn);
    ASSERT_EQ(ubifs_tnc_add(c, &key, lnum, offs, len), 0);
    test_inode file(&sb, inum++, S_IFREG | 0644, 1);
    file.ui.creat_sqnum = 1000;
    file.ui.ui_size = file.in()->i_size = 1000;
    mutex_lock(&file.ui.ui_mutex);
    EXPECT_EQ(ubifs_jnl_truncate(c, file.in(), t.size, 1000), t.err) << printed();
    mutex_unlock(&file.ui.ui_mutex);
    int at_lnum, at_offs;
    ASSERT_EQ(ubifs_tnc_locate(c, &key, node.data(), &at_lnum, &at_offs), 0);
    if (t.err) {
      EXPECT_EQ(std::make_pair(at_lnum, at_offs), std::make_pair(lnum, offs)) << "the node was replaced";
      EXPECT_NE(printed().find("bad data node (block 0, inode " + std::to_string(inum - 1) + ")"), std::string::npos)
          << printed();
    } else {
      EXPECT_EQ(get_le32(node.data(), ubifs_off::dn_size), 1000u);
      std::vector<u8> back(UBIFS_BLOCK_SIZE, 0);
      int back_len = UBIFS_BLOCK_SIZE;
      ASSERT_EQ(ubifs_decompress(c, node.data() + UBIFS_DATA_NODE_SZ, ubifs_node_len(node.data()) - UBIFS_DATA_NODE_SZ,
                                 back.data(), &back_len, node[ubifs_off::dn_compr_type]),
                0);
      EXPECT_EQ(back_len, 1000);
      EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 1000, [](u8 b) { return b == 'd'; }));
    }
    offs += ubifs_align(len, 8);
  }
}

}  // namespace
}  // namespace zavik::ubifs_host
