// Journal replay at mount: the buds the log names applied in order, bad
// journals refused, orphans of a commit removed, and the log's bud and
// commit records (fs/ubifs/replay.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// Writes journal nodes the way the journal would: into a bud that a
// reference node after the log's commit-start node names.
struct journal_writer {
  ubifs_info *c;
  int bud, offs = 0;
  u64 sqnum;
  std::vector<u8> node;
  journal_writer(ubifs_info *ci, int bud_lnum) : c(ci), bud(bud_lnum), sqnum(ci->max_sqnum + 10) {
    fake.lebs[bud].assign(fake.leb_size, 0xFF);
  }
  u8 *start(int type, int len) {
    node.assign(len, 0);
    put_le32(node.data(), ubifs_off::magic, UBIFS_NODE_MAGIC);
    node[ubifs_off::node_type] = static_cast<u8>(type);
    put_le32(node.data(), ubifs_off::len, len);
    return node.data();
  }
  void put(u8 *lnum_out = nullptr) {
    (void)lnum_out;
    put_le64(node.data(), ubifs_off::sqnum, sqnum++);
    recrc(node.data());
    memcpy(fake.lebs[bud].data() + offs, node.data(), node.size());
    offs += ubifs_align(static_cast<int>(node.size()), 8);
  }
  void ino(u32 inum, u32 nlink, u64 size, u32 flags = 0) {
    u8 *n = start(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
    ubifs_key k;
    ino_key_init(&k, inum);
    key_write(n, ubifs_off::ino_key, &k, true);
    put_le32(n, ubifs_off::ino_nlink, nlink);
    put_le64(n, ubifs_off::ino_size, size);
    put_le32(n, ubifs_off::ino_mode, 0100644);
    put_le32(n, ubifs_off::ino_flags, flags);
    put();
  }
  void data(u32 inum, u32 block, int size) {
    u8 *n = start(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + size);
    ubifs_key k;
    data_key_init(&k, inum, block);
    key_write(n, ubifs_off::dn_key, &k, true);
    put_le32(n, ubifs_off::dn_size, size);
    put();
  }
  void ent(int type, u32 dir, const std::string &name, u32 target, int len_override = 0, int nlen_override = -1) {
    int nlen = static_cast<int>(name.size());
    u8 *n = start(type, len_override ? len_override : UBIFS_DENT_NODE_SZ + nlen + 1);
    ubifs_key k;
    u32 h = key_r5_hash(name.data(), nlen);
    if (type == UBIFS_DENT_NODE)
      dent_key_init_hash(&k, dir, h);
    else
      xent_key_init_hash(&k, dir, h);
    key_write(n, ubifs_off::dent_key, &k, true);
    put_le64(n, ubifs_off::dent_inum, target);
    put_le16(n, ubifs_off::dent_nlen, nlen_override >= 0 ? nlen_override : nlen);
    memcpy(n + ubifs_off::dent_name, name.data(), std::min<size_t>(name.size(), node.size() - 57));
    put();
  }
  void trun(u32 inum, u64 old_size, u64 new_size) {
    u8 *n = start(UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ);
    put_le32(n, ubifs_off::trun_inum, inum);
    put_le64(n, ubifs_off::trun_old_size, old_size);
    put_le64(n, ubifs_off::trun_new_size, new_size);
    put();
  }
  // Pads the bud to the I/O unit and names it in the log after the
  // commit-start group.
  void finish(int log_offs = -1) {
    int end = ubifs_align(offs, c->min_io_size);
    if (end > offs)
      ubifs_pad(c, fake.lebs[bud].data() + offs, end - offs);
    ref(bud, 0, log_offs);
  }
  void ref(int lnum, int start, int log_offs = -1, int log_lnum = -1) {
    if (log_lnum < 0)
      log_lnum = c->lhead_lnum;
    if (log_offs < 0)
      log_offs = c->min_io_size;
    std::vector<u8> r(c->min_io_size, 0);
    put_le32(r.data(), ubifs_off::magic, UBIFS_NODE_MAGIC);
    r[ubifs_off::node_type] = UBIFS_REF_NODE;
    put_le32(r.data(), ubifs_off::len, UBIFS_REF_NODE_SZ);
    put_le64(r.data(), ubifs_off::sqnum, sqnum++);
    put_le32(r.data(), ubifs_off::ref_lnum, lnum);
    put_le32(r.data(), ubifs_off::ref_offs, start);
    put_le32(r.data(), ubifs_off::ref_jhead, BASEHD);
    recrc(r.data());
    ubifs_pad(c, r.data() + UBIFS_REF_NODE_SZ, c->min_io_size - UBIFS_REF_NODE_SZ);
    if (fake.lebs[log_lnum].empty())
      fake.lebs[log_lnum].assign(fake.leb_size, 0xFF);
    memcpy(fake.lebs[log_lnum].data() + log_offs, r.data(), r.size());
  }
};

class UbifsReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100));
    m = std::make_unique<tnc_mount>(2048);
    ASSERT_TRUE(m->ok);
    c = &m->c;
    c->max_inode_sz = 1LL << 41;
    ASSERT_EQ(ubifs_alloc_jheads(c), 0);
    for (int l = c->main_first; l < c->leb_cnt && bud < 0; l++) {
      ubifs_lprops lp;
      ASSERT_EQ(ubifs_read_one_lp(c, l, &lp), 0);
      if (lp.free == c->leb_size && l != c->gc_lnum && l != c->ihead_lnum)
        bud = l;
    }
    ASSERT_GE(bud, 0);
    jw = std::make_unique<journal_writer>(c, bud);
  }
  void TearDown() override { ubifs_free_jheads(c); }
  bool found(const ubifs_key &k) {
    std::vector<u8> node(UBIFS_MAX_NODE_SZ);
    return ubifs_tnc_lookup(c, &k, node.data()) == 0;
  }
  bool has_ino(u32 inum) {
    ubifs_key k;
    ino_key_init(&k, inum);
    return found(k);
  }
  bool has_block(u32 inum, u32 block) {
    ubifs_key k;
    data_key_init(&k, inum, block);
    return found(k);
  }
  std::unique_ptr<tnc_mount> m;
  ubifs_info *c = nullptr;
  int bud = -1;
  std::unique_ptr<journal_writer> jw;
};

// Unlinks, re-links, truncations and an inode with extended attributes,
// replayed in sequence-number order.
TEST_F(UbifsReplay, AppliesTheJournalInOrder) {
  // Inode 70: unlinked, then linked again by a newer inode node.
  jw->ino(70, 1, 10);
  jw->data(70, 0, 10);
  jw->ent(UBIFS_DENT_NODE, 1, "x", 70);
  jw->ino(70, 0, 10);
  jw->ino(70, 1, 10);
  // Inode 71 with two blocks, truncated from 8192 to 4000.
  jw->ino(71, 1, 8192);
  jw->data(71, 0, 4096);
  jw->data(71, 1, 4096);
  jw->trun(71, 8192, 4000);
  jw->ino(71, 1, 4000);
  // Inode 72 with an extended attribute (inode 73), then its last unlink.
  jw->ino(72, 1, 0);
  jw->data(72, 0, 100);
  jw->ino(73, 1, 5, UBIFS_XATTR_FL);
  jw->ent(UBIFS_XENT_NODE, 72, "user.a", 73);
  jw->ino(72, 0, 0);
  // The entry "x" removed and written again.
  jw->ent(UBIFS_DENT_NODE, 1, "x", 0);
  jw->ent(UBIFS_DENT_NODE, 1, "x", 70);
  jw->finish();
  u64 last = jw->sqnum - 1;
  host::reset_printk();
  ASSERT_EQ(ubifs_replay_journal(c), 0) << printed();
  EXPECT_TRUE(has_ino(70));
  EXPECT_TRUE(has_block(70, 0)) << "a newer inode node with links keeps the inode's data";
  EXPECT_TRUE(has_ino(71));
  EXPECT_TRUE(has_block(71, 0));
  EXPECT_FALSE(has_block(71, 1));
  EXPECT_FALSE(has_ino(72));
  EXPECT_FALSE(has_block(72, 0));
  EXPECT_FALSE(has_ino(73)) << "its extended attributes go with it";
  ubifs_key k;
  xent_key_init_hash(&k, 72, key_r5_hash("user.a", 6));
  EXPECT_FALSE(found(k));
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  ubifs_nm x{"x", 1};
  dent_key_init_hash(&k, 1, key_r5_hash("x", 1));
  ASSERT_EQ(ubifs_tnc_lookup_nm(c, &k, node.data(), &x), 0);
  EXPECT_EQ(get_le64(node.data(), ubifs_off::dent_inum), 70u);
  EXPECT_EQ(c->max_sqnum, last);
  EXPECT_GE(c->highest_inum, 73u);
  // The bud is taken, the head sits at its end, and its dirt is what the
  // replayed nodes left obsolete.
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, bud, &lp), 0);
  EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
  EXPECT_EQ(lp.free, c->leb_size - ubifs_align(jw->offs, 2048));
  EXPECT_EQ(c->jheads[BASEHD].wbuf.lnum, bud);
  EXPECT_EQ(c->jheads[BASEHD].wbuf.offs, ubifs_align(jw->offs, 2048));
  EXPECT_EQ(c->lhead_offs, 4096);
  EXPECT_EQ(ubifs_search_bud(c, bud)->jhead, BASEHD);
  EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
}

// A key's inode number at or past the watermark (an entry in directory
// 0xFFFFFFFF, an inode 0xFFFFFF00) raises no highest number: the next commit
// would write it into the master node, which the next mount refuses.
TEST_F(UbifsReplay, KeysAtTheWatermarkRaiseNoNumber) {
  jw->ino(70, 1, 0);
  jw->ent(UBIFS_DENT_NODE, 0xFFFFFFFF, "x", 70);
  jw->ino(static_cast<u32>(INUM_WATERMARK), 1, 0);
  jw->ino(static_cast<u32>(INUM_WATERMARK) - 1, 1, 0);
  jw->finish();
  host::reset_printk();
  ASSERT_EQ(ubifs_replay_journal(c), 0) << printed();
  EXPECT_EQ(c->highest_inum, INUM_WATERMARK - 1);
  EXPECT_TRUE(has_ino(static_cast<u32>(INUM_WATERMARK)));
}

TEST_F(UbifsReplay, AHighestNumberBehindTheIndexIsRaisedToIt) {
  // mkfs recorded the greatest number its index holds; a master node saying
  // less would hand those numbers out again.
  const u64 made = c->highest_inum;
  ASSERT_GT(made, static_cast<u64>(UBIFS_FIRST_INO));
  c->highest_inum = UBIFS_FIRST_INO;
  jw->finish();
  ASSERT_EQ(ubifs_replay_journal(c), 0) << printed();
  EXPECT_EQ(c->highest_inum, made);
}

TEST_F(UbifsReplay, LogCases) {
  // A reference at the very end of a LEB, and a second commit-start node at
  // the start of the next log LEB repeating the reference.
  jw->ino(80, 1, 0);
  jw->finish();
  int full = -1;
  for (int l = bud + 1; l < c->leb_cnt && full < 0; l++)
    if (fake.lebs[l].empty() && l != c->gc_lnum)
      full = l;
  ASSERT_GE(full, 0);
  jw->ref(full, c->leb_size, 4096);
  int next_log = c->lhead_lnum + 1;
  std::vector<u8> cs(c->min_io_size, 0);
  put_le32(cs.data(), ubifs_off::magic, UBIFS_NODE_MAGIC);
  cs[ubifs_off::node_type] = UBIFS_CS_NODE;
  put_le32(cs.data(), ubifs_off::len, UBIFS_CS_NODE_SZ);
  put_le64(cs.data(), ubifs_off::sqnum, jw->sqnum++);
  put_le64(cs.data(), ubifs_off::cs_cmt_no, c->cmt_no);
  recrc(cs.data());
  ubifs_pad(c, cs.data() + UBIFS_CS_NODE_SZ, c->min_io_size - UBIFS_CS_NODE_SZ);
  fake.lebs[next_log].assign(fake.leb_size, 0xFF);
  memcpy(fake.lebs[next_log].data(), cs.data(), cs.size());
  jw->ref(bud, 0, c->min_io_size, next_log);
  host::reset_printk();
  ASSERT_EQ(ubifs_replay_journal(c), 0) << printed();
  EXPECT_TRUE(has_ino(80));
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, full, &lp), 0);
  EXPECT_EQ(lp.free, 0);
  EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
  EXPECT_EQ(c->lhead_lnum, next_log);
  EXPECT_EQ(c->lhead_offs, 2 * c->min_io_size);
}

TEST_F(UbifsReplay, RefusesBadJournals) {
  // A log error's message is followed by where in the log it is and the
  // node's dump.
  static const char *const LOG_ERROR_AT_4096[] = {"log error detected while replaying the log at LEB 3:4096",
                                                  "node_type      8 (reference node)", nullptr};
  static const char *const NOTHING_MORE[] = {nullptr};
  struct {
    const char *what;
    void (*write)(journal_writer *jw, ubifs_info *c);
    const char *msg;
    const char *const *then = NOTHING_MORE;
  } cases[] = {
      {"empty tail", [](journal_writer *, ubifs_info *c) { fake.lebs[c->lhead_lnum].clear(); },
       "no UBIFS nodes found at the log head LEB 3:0, possibly corrupted"},
      {"256-byte name",
       [](journal_writer *jw, ubifs_info *) {
         jw->ent(UBIFS_DENT_NODE, 1, std::string(255, 'n'), 90, UBIFS_MAX_DENT_NODE_SZ, 256);
         jw->finish();
       },
       "bad directory entry node"},
      {"upper inode bits",
       [](journal_writer *jw, ubifs_info *) {
         jw->ent(UBIFS_DENT_NODE, 1, "y", 0);
         put_le32(fake.lebs[jw->bud].data(), ubifs_off::dent_inum + 4, 1);
         recrc(fake.lebs[jw->bud].data());
         jw->finish();
       },
       "bad directory entry node"},
      {"bad truncation",
       [](journal_writer *jw, ubifs_info *) {
         jw->trun(71, 4000, 8192);
         jw->finish();
       },
       "bad truncation node"},
      {"reference named twice by another head",
       [](journal_writer *jw, ubifs_info *c) {
         jw->ino(81, 1, 0);
         jw->finish();
         jw->ref(jw->bud, 0, 4096);
         put_le32(fake.lebs[c->lhead_lnum].data() + 4096, ubifs_off::ref_jhead, DATAHD);
         recrc(fake.lebs[c->lhead_lnum].data() + 4096);
       },
       "was already referred", LOG_ERROR_AT_4096},
      {"reference named again below its start",
       [](journal_writer *jw, ubifs_info *) {
         jw->ref(jw->bud, 2048);
         jw->ref(jw->bud, 0, 4096);
       },
       "was already referred", LOG_ERROR_AT_4096},
      // Sequence numbers are unique and grow along the log; an image can
      // say otherwise, which no assertion may take for a slip of the code.
      {"two nodes of one sequence number",
       [](journal_writer *jw, ubifs_info *) {
         jw->ino(81, 1, 0);
         jw->sqnum--;
         jw->ino(82, 1, 0);
         jw->finish();
       },
       "two journal nodes of sqnum"},
      {"a bud named at an older sequence number than the one before",
       [](journal_writer *jw, ubifs_info *) {
         jw->ino(81, 1, 0);
         jw->finish();
         jw->sqnum -= 5;
         jw->ref(jw->bud + 1, 0, 4096);
       },
       "named at sqnum"},
      {"two buds named at one sequence number",
       [](journal_writer *jw, ubifs_info *) {
         jw->ino(81, 1, 0);
         jw->finish();
         jw->sqnum -= 1;  // the sequence number of the reference finish() wrote
         jw->ref(jw->bud + 1, 0, 4096);
       },
       "named at sqnum"},
  };
  // Each case starts from the image as mkfs wrote it.
  const auto saved = fake.lebs;
  for (auto &t : cases) {
    SCOPED_TRACE(t.what);
    fake.lebs = saved;
    TearDown();
    m = std::make_unique<tnc_mount>(2048);
    c = &m->c;
    c->max_inode_sz = 1LL << 41;
    ASSERT_EQ(ubifs_alloc_jheads(c), 0);
    jw = std::make_unique<journal_writer>(c, bud);
    t.write(jw.get(), c);
    host::reset_printk();
    EXPECT_EQ(ubifs_replay_journal(c), -EINVAL);
    const std::string out = printed();
    EXPECT_EQ(out.find("assert failed"), std::string::npos) << out;
    size_t at = out.find(t.msg);
    EXPECT_NE(at, std::string::npos) << out;
    for (const char *const *next = t.then; *next && at != std::string::npos; next++) {
      at = out.find(*next, at);
      EXPECT_NE(at, std::string::npos) << "then \"" << *next << "\":\n" << out;
    }
  }
}

// Orphans written by a commit are removed from the index by the next mount
// after an unclean stop, except an inode whose inode node has links again.
TEST_F(UbifsReplay, OrphansOfACommitAreRemovedAtMount) {
  // Inode 90 is in the index unlinked, with a data block; the image's
  // regular file is linked.
  jw->ino(90, 0, 10);
  jw->data(90, 0, 10);
  // Indexed as a commit would leave them: in a LEB counted as used.
  ASSERT_EQ(ubifs_change_one_lp(c, bud, 0, 0, 0, 0, 0), 0);
  ubifs_key k;
  ino_key_init(&k, 90);
  ASSERT_EQ(ubifs_tnc_add(c, &k, bud, 0, UBIFS_INO_NODE_SZ), 0);
  data_key_init(&k, 90, 0);
  ASSERT_EQ(ubifs_tnc_add(c, &k, bud, ubifs_align(UBIFS_INO_NODE_SZ, 8), UBIFS_DATA_NODE_SZ + 10), 0);
  u32 linked = 0;
  for (auto &lf : m->leaves())
    if (lf.type == UBIFS_DATA_NODE)
      linked = key_inum(&lf.key);
  ASSERT_NE(linked, 0u);

  ubifs_orphans_init(c);
  ASSERT_EQ(ubifs_mount_orphans(c, 0, 0), 0);
  ASSERT_EQ(ubifs_add_orphan(c, 90), 0);
  ASSERT_EQ(ubifs_add_orphan(c, linked), 0);
  ASSERT_EQ(ubifs_add_orphan(c, 91), 0);
  ubifs_delete_orphan(c, 91);  // added and deleted between commits
  host::reset_printk();
  ASSERT_EQ(ubifs_add_orphan(c, 90), 0);
  EXPECT_NE(printed().find("orphaned twice"), std::string::npos);
  c->cmt_no++;
  ASSERT_EQ(ubifs_orphan_start_commit(c), 0);
  EXPECT_EQ(c->no_orphs, 0u);
  // Deleted while the commit writes it: written, then forgotten.
  ubifs_delete_orphan(c, linked);
  EXPECT_EQ(c->tot_orphans, 2);
  ASSERT_EQ(ubifs_orphan_end_commit(c), 0) << printed();
  EXPECT_EQ(c->tot_orphans, 1);
  ubifs_scan_leb *sleb = ubifs_scan(c, c->orph_first, 0, c->sbuf, 0);
  ASSERT_FALSE(IS_ERR(sleb));
  ASSERT_EQ(sleb->nodes_cnt, 1);
  auto *snod = list_first_entry(&sleb->nodes, ubifs_scan_node, list);
  EXPECT_EQ(snod->len, UBIFS_ORPH_NODE_SZ + 16);
  EXPECT_EQ(get_le64(snod->node, ubifs_off::orph_cmt_no), c->cmt_no | 1ULL << 63);
  ubifs_scan_destroy(sleb);
  ubifs_free_orphans(c);

  // The next mount after an unclean stop.
  ubifs_orphans_init(c);
  c->no_orphs = 0;
  ASSERT_EQ(ubifs_mount_orphans(c, 1, 1), 0) << printed();
  EXPECT_FALSE(has_ino(90));
  EXPECT_FALSE(has_block(90, 0));
  EXPECT_TRUE(has_ino(linked)) << "an inode with links stays";
  EXPECT_EQ(c->tot_orphans, 1);
  EXPECT_EQ(c->ohead_lnum, c->orph_first);
  EXPECT_EQ(c->ohead_offs, c->min_io_size);
  ubifs_free_orphans(c);
}

// Announcing buds in the log, a full log, and a commit's three log steps.
TEST_F(UbifsReplay, LogAnnouncesBudsAndCommits) {
  ASSERT_EQ(ubifs_replay_journal(c), 0) << printed();
  INIT_LIST_HEAD(&c->old_buds);
  c->min_log_bytes = c->leb_size;
  static ubifs_dbg_info dbg;
  dbg.chk_gen = 1;
  c->dbg = &dbg;
  const int log_lnum = c->lhead_lnum, log_offs = c->lhead_offs;
  fake.lebs[bud].clear();
  ASSERT_EQ(ubifs_add_bud_to_log(c, BASEHD, bud, 0), 0) << printed();
  EXPECT_FALSE(fake.lebs[bud].empty()) << "a bud from offset 0 is mapped first";
  ubifs_scan_leb *sleb = ubifs_scan(c, log_lnum, 0, c->sbuf, 0);
  ASSERT_FALSE(IS_ERR(sleb));
  auto *snod = list_last_entry(&sleb->nodes, ubifs_scan_node, list);
  EXPECT_EQ(snod->type, UBIFS_REF_NODE);
  EXPECT_EQ(snod->offs, log_offs);
  EXPECT_EQ(get_le32(snod->node, ubifs_off::ref_lnum), static_cast<u32>(bud));
  ubifs_scan_destroy(sleb);
  EXPECT_EQ(c->lhead_offs, log_offs + c->ref_node_alsz);
  EXPECT_EQ(c->bud_bytes, c->leb_size);
  ASSERT_NE(ubifs_search_bud(c, bud), nullptr);
  EXPECT_EQ(ubifs_get_wbuf(c, bud), &c->jheads[BASEHD].wbuf);
  EXPECT_EQ(dbg_check_bud_bytes(c), 0);

  // One LEB of the log always stays for the next commit's start.
  const int saved_lnum = c->lhead_lnum, saved_offs = c->lhead_offs;
  c->lhead_lnum = c->log_last;
  c->lhead_offs = c->leb_size - c->ref_node_alsz;
  commits_required = 0;
  EXPECT_EQ(ubifs_add_bud_to_log(c, BASEHD, bud + 1, 0), -EAGAIN);
  EXPECT_EQ(commits_required, 1);
  c->min_log_bytes = 0;  // while a commit runs
  c->lhead_lnum = saved_lnum;
  c->lhead_offs = saved_offs;

  // The commit: the commit-start group goes to the next log LEB, the bud the
  // head left is retired, and after the commit the old log LEB is unmapped.
  c->jheads[BASEHD].wbuf.lnum = -1;
  c->cmt_no++;
  int ltail = -1;
  ASSERT_EQ(ubifs_log_start_commit(c, &ltail), 0) << printed();
  EXPECT_EQ(ltail, log_lnum + 1);
  EXPECT_EQ(c->min_log_bytes, 0);
  EXPECT_EQ(ubifs_search_bud(c, bud), nullptr);
  EXPECT_FALSE(list_empty(&c->old_buds));
  sleb = ubifs_scan(c, ltail, 0, c->sbuf, 0);
  ASSERT_FALSE(IS_ERR(sleb));
  EXPECT_EQ(list_first_entry(&sleb->nodes, ubifs_scan_node, list)->type, UBIFS_CS_NODE);
  ubifs_scan_destroy(sleb);
  ASSERT_EQ(ubifs_log_end_commit(c, ltail), 0) << printed();
  EXPECT_EQ(c->min_log_bytes, c->leb_size);
  EXPECT_EQ(c->bud_bytes, 0);
  ASSERT_EQ(ubifs_log_post_commit(c, log_lnum), 0);
  EXPECT_TRUE(fake.lebs[log_lnum].empty());
  EXPECT_TRUE(list_empty(&c->old_buds));
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, bud, &lp), 0);
  EXPECT_FALSE(lp.flags & LPROPS_TAKEN);
  c->bud_bytes = 1;
  host::reset_printk();
  EXPECT_EQ(dbg_check_bud_bytes(c), -EINVAL);
  EXPECT_NE(printed().find("bad bud_bytes 1, calculated 0"), std::string::npos);
}

}  // namespace
}  // namespace zavik::ubifs_host
