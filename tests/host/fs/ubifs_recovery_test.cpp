// Recovery of LEBs torn by a power cut, the log's last LEB and the
// emulated power cut (fs/ubifs/recovery.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// A LEB image built node by node for the recovery of torn writes.
struct leb_image {
  ubifs_info *c;
  std::vector<u8> b;
  explicit leb_image(ubifs_info *ci) : c(ci), b(ci->leb_size, 0xFF) {}
  // A node of `type` and `len` bytes at `offs` in `group`; the next offset.
  int node(int offs, int type, int len, int group = UBIFS_NO_NODE_GROUP) {
    u8 *p = b.data() + offs;
    memset(p, 0, len);
    p[ubifs_off::node_type] = static_cast<u8>(type);
    if (type == UBIFS_INO_NODE) {
      ubifs_key k;
      ino_key_init(&k, 100 + offs);
      key_write(p, 24, &k, true);
    }
    if (type == UBIFS_CS_NODE)
      put_le64(p, ubifs_off::cs_cmt_no, c->cmt_no);
    if (group == UBIFS_NO_NODE_GROUP)
      ubifs_prepare_node(c, p, len, 0);
    else
      ubifs_prep_grp_node(c, p, len, group == UBIFS_LAST_OF_NODE_GROUP);
    return offs + ubifs_align(len, 8);
  }
  int ino(int offs, int group = UBIFS_NO_NODE_GROUP) { return node(offs, UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, group); }
  void pad(int offs, int to) { ubifs_pad(c, b.data() + offs, to - offs); }
  void garbage(int offs, int len) { memset(b.data() + offs, 0x5A, len); }
};

class UbifsRecoverLeb : public ::testing::Test {
 protected:
  static constexpr int LNUM = 10;
  std::unique_ptr<mount> m;
  ubifs_jhead jheads[3]{};
  void SetUp() override {
    fake = fake_volume{};
    fake.leb_size = 16384;
    fake.lebs.assign(20, {});
    m = std::make_unique<mount>(2048);
    m->c.jheads = jheads;
    m->c.jhead_cnt = 3;
    jheads[BASEHD].grouped = jheads[DATAHD].grouped = 1;
    m->c.max_sqnum = 1000;
  }
  // Nodes a quiet scan of the LEB as it stands now finds, or -1 when it fails.
  int clean_nodes() {
    ubifs_scan_leb *sleb = ubifs_scan(&m->c, LNUM, 0, m->c.sbuf, 1);
    if (IS_ERR(sleb))
      return -1;
    int n = sleb->nodes_cnt;
    ubifs_scan_destroy(sleb);
    return n;
  }
};

// What each kind of torn end keeps: a half-written group is dropped, the
// GC head gives up the whole write unit the damage starts in, and damage
// that is followed by more writes is corruption.
TEST_F(UbifsRecoverLeb, KeepsOnlyWhatPrecedesATornLastWrite) {
  // One node in the first write unit, two good ones and garbage in the next.
  auto torn_second_unit = [](leb_image &l) {
    int o = l.ino(0);
    l.pad(o, 2048);
    o = l.ino(2048);
    o = l.ino(o);
    l.garbage(o, 50);
  };
  struct {
    const char *what;
    int jhead;
    std::function<void(leb_image &)> build;
    int kept;     // nodes kept, or -1 for EUCLEAN
    int len;      // length the LEB is rewritten with
    const char *message;
  } cases[] = {
      {"half-written group", BASEHD,
       [](leb_image &l) {
         int o = l.ino(0);
         o = l.ino(o, UBIFS_IN_NODE_GROUP);
         o = l.ino(o, UBIFS_IN_NODE_GROUP);
         l.garbage(o, 50);
       },
       1, 2048, nullptr},
      {"complete group then garbage", BASEHD,
       [](leb_image &l) {
         int o = l.ino(0);
         o = l.ino(o, UBIFS_IN_NODE_GROUP);
         o = l.ino(o, UBIFS_LAST_OF_NODE_GROUP);
         l.garbage(o, 50);
       },
       3, 2048, nullptr},
      {"GC head drops the damaged unit", GCHD,
       torn_second_unit,
       1, 2048, nullptr},
      {"another writer keeps the unit's good nodes", -1,
       torn_second_unit,
       3, 4096, nullptr},
      {"node with bad contents last", -1,
       [](leb_image &l) {
         int o = l.ino(0);
         int last = l.ino(o);
         l.b[last - 8] ^= 0xFF;
       },
       1, 2048, nullptr},
      {"erased LEB end", -1, [](leb_image &l) { l.ino(0); }, 1, 2048, nullptr},
      {"garbage before data past the next write unit", BASEHD,
       [](leb_image &l) {
         int o = l.ino(0);
         l.garbage(o, 50);
         l.ino(4096);
       },
       -1, 0, "corruption 0"},
      {"written bytes in the erased space", -1,
       [](leb_image &l) {
         l.ino(0);
         l.b[5000] = 0;
       },
       -1, 0, "corrupt empty space LEB 10:160, corruption starts at 4840"},
  };
  for (const auto &t : cases) {
    leb_image l(&m->c);
    t.build(l);
    fake.lebs[LNUM] = l.b;
    fake.changed.assign(fake.lebs.size(), -1);
    host::reset_printk();
    ubifs_scan_leb *sleb = ubifs_recover_leb(&m->c, LNUM, 0, m->c.sbuf, t.jhead);
    if (t.kept < 0) {
      ASSERT_TRUE(IS_ERR(sleb)) << t.what;
      EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN) << t.what;
      EXPECT_NE(printed().find(t.message), std::string::npos) << t.what << printed();
      EXPECT_EQ(fake.changed[LNUM], -1) << t.what << ": a corrupt LEB is left as it is";
      continue;
    }
    ASSERT_FALSE(IS_ERR(sleb)) << t.what << printed();
    EXPECT_EQ(sleb->nodes_cnt, t.kept) << t.what;
    EXPECT_EQ(sleb->endpt, t.len) << t.what;
    ubifs_scan_destroy(sleb);
    EXPECT_EQ(fake.changed[LNUM], t.len) << t.what;
    EXPECT_EQ(clean_nodes(), t.kept) << t.what << ": the rewritten LEB scans clean";
  }
}

// A read-only mount only records the repair; the remount to read-write
// rewrites the LEB from the record.
TEST_F(UbifsRecoverLeb, ReadOnlyMountDefersTheRewrite) {
  leb_image l(&m->c);
  int o = l.ino(0);
  o = l.ino(o, UBIFS_IN_NODE_GROUP);
  l.garbage(o, 50);
  fake.lebs[LNUM] = l.b;
  fake.changed.assign(fake.lebs.size(), -1);
  m->c.ro_mount = 1;
  INIT_LIST_HEAD(&m->c.unclean_leb_list);
  ubifs_scan_leb *sleb = ubifs_recover_leb(&m->c, LNUM, 0, m->c.sbuf, BASEHD);
  ASSERT_FALSE(IS_ERR(sleb)) << printed();
  EXPECT_EQ(sleb->nodes_cnt, 1);
  ubifs_scan_destroy(sleb);
  EXPECT_EQ(fake.lebs[LNUM], l.b) << "nothing is written";
  EXPECT_EQ(clean_nodes(), -1);
  m->c.ro_mount = 0;
  m->c.remounting_rw = 1;
  ASSERT_EQ(ubifs_clean_lebs(&m->c, m->c.sbuf), 0) << printed();
  EXPECT_TRUE(list_empty(&m->c.unclean_leb_list));
  EXPECT_EQ(fake.changed[LNUM], 2048);
  EXPECT_EQ(clean_nodes(), 1);
}

// Only the last log LEB may be torn: the next one must hold nothing newer
// than the commit start.
TEST_F(UbifsRecoverLeb, LogLebMustBeTheLast) {
  m->c.log_lebs = 4;
  m->c.cmt_no = 7;
  struct {
    const char *what;
    u64 known_cs;     // the commit start replay knows, 0 for none
    u64 next_sqnum;   // sequence number of the next LEB's node, 0 for an erased LEB
    int tail;         // the log tail
    u64 cs_cmt_no;
    int err;
    const char *message;
  } cases[] = {
      {"newer nodes after it", 500, 2000, 3, 7, -EUCLEAN, "unrecoverable log corruption in LEB 4"},
      {"older nodes after it", 500, 100, 3, 7, 0, nullptr},
      {"next LEB erased", 500, 0, 3, 7, 0, nullptr},
      {"next LEB is the tail", 500, 2000, 5, 7, 0, nullptr},
      {"commit start read from the LEB", 0, 2000, 3, 7, -EUCLEAN, "unrecoverable log corruption in LEB 4"},
      {"commit start of another commit", 0, 2000, 3, 6, -EINVAL, "CS node cmt_no 6 != current cmt_no 7"},
  };
  for (const auto &t : cases) {
    m->c.cs_sqnum = t.known_cs;
    m->c.ltail_lnum = t.tail;
    m->c.max_sqnum = 1000;
    leb_image torn(&m->c);
    const u64 keep = m->c.cmt_no;
    m->c.cmt_no = t.cs_cmt_no;
    int o = torn.node(0, UBIFS_CS_NODE, UBIFS_CS_NODE_SZ);
    m->c.cmt_no = keep;
    o = torn.node(o, UBIFS_REF_NODE, UBIFS_REF_NODE_SZ);
    torn.garbage(o, 20);
    fake.lebs[4] = torn.b;
    fake.lebs[5].clear();
    if (t.next_sqnum) {
      leb_image next(&m->c);
      m->c.max_sqnum = t.next_sqnum - 1;
      next.pad(next.node(0, UBIFS_REF_NODE, UBIFS_REF_NODE_SZ), 2048);
      fake.lebs[5] = next.b;
    }
    host::reset_printk();
    ubifs_scan_leb *sleb = ubifs_recover_log_leb(&m->c, 4, 0, m->c.sbuf);
    if (t.err) {
      ASSERT_TRUE(IS_ERR(sleb)) << t.what;
      EXPECT_EQ(PTR_ERR(sleb), t.err) << t.what;
      EXPECT_NE(printed().find(t.message), std::string::npos) << t.what << printed();
      continue;
    }
    ASSERT_FALSE(IS_ERR(sleb)) << t.what << printed();
    EXPECT_EQ(sleb->nodes_cnt, 2) << t.what;
    ubifs_scan_destroy(sleb);
  }
}

// An emulated power cut tears the write it hits: the start reaches the
// flash, the rest of that write unit is damaged, nothing after it is
// written, and from then on every medium change of the mount fails.
TEST_F(UbifsRecoverLeb, PowerCutTearsOneWriteAndStopsEveryChange) {
  ubifs_dbg_info dbg{};
  m->c.dbg = &dbg;
  dbg.tst_rcvry = 1;
  dbg.cut_calls = 1;  // the delay was decided: none
  std::vector<u8> data(3 * 2048 + 100);
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<u8>(i % 200 + 1);
  int err = 0;
  for (int tries = 0; !err && tries < 10000; tries++) {
    fake.lebs[1].clear();
    host::reset_printk();
    err = ubifs_leb_write(&m->c, 1, data.data(), 0, static_cast<int>(data.size()));
  }
  ASSERT_EQ(err, -EROFS);
  const std::string out = printed();
  EXPECT_NE(out.find("failing in master LEB 1"), std::string::npos) << out;
  EXPECT_NE(out.find("========== Power cut emulated =========="), std::string::npos);
  unsigned from = 0, last = 0;
  char kind[16] = "";
  const size_t at = out.find("filled bytes ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + at, "filled bytes %u-%u with %15s", &from, &last, kind), 3);
  const unsigned to = last + 1;
  EXPECT_EQ(to, std::min<unsigned>(ubifs_align(from + 1, 2048), data.size())) << "up to the next write unit";
  EXPECT_NE(out.find("actually write " + std::to_string(to) + " bytes to LEB 1:0 (the buffer was corrupted)"),
            std::string::npos);
  const auto &leb = fake.lebs[1];
  ASSERT_FALSE(leb.empty());
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + from, leb.begin())) << "the start is intact";
  if (std::string(kind) == "0xFFs")
    EXPECT_TRUE(std::all_of(leb.begin() + from, leb.begin() + to, [](u8 v) { return v == 0xFF; }));
  else
    EXPECT_EQ(std::string(kind), "random");
  EXPECT_TRUE(std::all_of(leb.begin() + to, leb.end(), [](u8 v) { return v == 0xFF; })) << "nothing after the unit";
  EXPECT_TRUE(m->c.ro_error) << "the failed write switched the mount to read-only";
  EXPECT_TRUE(dbg_is_power_cut(&m->c));
  const int writes = fake.writes, unmaps = fake.unmaps;
  EXPECT_EQ(dbg_leb_write(&m->c, 5, data.data(), 0, 2048), -EROFS);
  EXPECT_EQ(dbg_leb_change(&m->c, 5, data.data(), 2048), -EROFS);
  EXPECT_EQ(dbg_leb_unmap(&m->c, 1), -EROFS);
  EXPECT_EQ(dbg_leb_map(&m->c, 5), -EROFS);
  EXPECT_EQ(fake.writes, writes);
  EXPECT_EQ(fake.unmaps, unmaps);
  EXPECT_TRUE(fake.lebs[5].empty());
  m->c.dbg = nullptr;
}

}  // namespace
}  // namespace zavik::ubifs_host
