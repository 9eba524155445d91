// The on-flash format, node checks, LEB scanning, superblock and master node
// reading and writing, LPT geometry and compressors over a RAM volume that is
// loaded LEB by LEB from images made by Debian's mkfs.ubifs.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <host/printk.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/shrinker.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/writeback.h>

#include "../../../crypto/internal.h"
#include "../../../fs/ubifs/debug.h"
#include "../../../fs/ubifs/ubifs.h"

namespace zavik {

// A RAM volume: one vector per LEB, empty when unmapped.
struct fake_volume {
  int leb_size = 0;
  std::vector<std::vector<u8>> lebs;
  int fail_writes = 0;  // error returned by the next writes, 0 for none
  int writes = 0, unmaps = 0;
  int cut_after = -1;   // writes and changes after this many fail, as after a power cut
  std::vector<int> changed;  // length of the last atomic change per LEB, -1 for none
};
fake_volume fake;

int ubi_leb_read(ubi_volume_desc *, int lnum, char *buf, int offset, int len, int) {
  auto &leb = fake.lebs.at(lnum);
  for (int i = 0; i < len; i++)
    buf[i] = leb.empty() ? '\xff' : static_cast<char>(leb[offset + i]);
  return 0;
}
int ubi_leb_write(ubi_volume_desc *, int lnum, const void *buf, int offset, int len) {
  if (fake.fail_writes)
    return fake.fail_writes;
  if (fake.cut_after >= 0 && fake.writes >= fake.cut_after)
    return -EIO;
  auto &leb = fake.lebs.at(lnum);
  if (leb.empty())
    leb.assign(fake.leb_size, 0xFF);
  memcpy(leb.data() + offset, buf, len);
  fake.writes++;
  return 0;
}
int ubi_leb_change(ubi_volume_desc *, int lnum, const void *buf, int len) {
  if (fake.fail_writes)
    return fake.fail_writes;
  if (fake.cut_after >= 0 && fake.writes >= fake.cut_after)
    return -EIO;
  fake.writes++;
  auto &leb = fake.lebs.at(lnum);
  leb.assign(fake.leb_size, 0xFF);
  memcpy(leb.data(), buf, len);
  if (fake.changed.size() < fake.lebs.size())
    fake.changed.resize(fake.lebs.size(), -1);
  fake.changed[lnum] = len;
  return 0;
}
int ubi_leb_unmap(ubi_volume_desc *, int lnum) {
  fake.lebs.at(lnum).clear();
  fake.unmaps++;
  return 0;
}
int ubi_leb_map(ubi_volume_desc *, int lnum) {
  fake.lebs.at(lnum).assign(fake.leb_size, 0xFF);
  return 0;
}
int ubi_is_mapped(ubi_volume_desc *, int lnum) { return !fake.lebs.at(lnum).empty(); }

// The wall clock a new file system's root inode is stamped with.
s64 ktime_get_real_seconds() { return 1700000000; }
s64 ktime_get_seconds() { return 1000; }

// Commit requests are only counted: no commit runs in these tests.
int commits_required = 0;
void ubifs_commit_required(ubifs_info *) { commits_required++; }
// Background commit requests are counted (the shrinker asks for them).
int bg_commits = 0;
void ubifs_request_bg_commit(ubifs_info *) { bg_commits++; }

// Budgeting's view of the caller and of the ways it makes room: the task's
// file-system user, writeback that can give back a held budget, garbage
// collection that never frees a LEB, and a counted commit.
kuid_t budget_fsuid = 0;
kuid_t current_fsuid() { return budget_fsuid; }
bool in_group_p(kgid_t) { return false; }
struct {
  ubifs_info *c = nullptr;
  ubifs_budget_req *held = nullptr;  // released by the next writeback
  int writebacks = 0, commits = 0, commit_err = 0;
  int gc_anyway = 1, gc_calls = 0;  // the argument expected, and the calls seen
} room;
void writeback_inodes_sb(super_block *, wb_reason reason) {
  EXPECT_EQ(reason, WB_REASON_FS_FREE_SPACE);
  room.writebacks++;
  if (room.held) {
    ubifs_release_budget(room.c, room.held);
    room.held = nullptr;
  }
}
int ubifs_garbage_collect(ubifs_info *, int anyway) {
  EXPECT_EQ(anyway, room.gc_anyway);
  room.gc_calls++;
  return -ENOSPC;
}
// No index LEB is ever collected here.
int ubifs_get_idx_gc_leb(ubifs_info *) { return -ENOSPC; }
int ubifs_garbage_collect_leb(ubifs_info *, ubifs_lprops *) { return -EAGAIN; }
// No inode cache here: no attribute inode to drop with its host.
void ubifs_evict_xattr_inode(ubifs_info *, u32) {}
// No inode cache: the file-system check takes every inode from flash.
inode *ilookup(super_block *, unsigned long) { return nullptr; }
// Nor inodes for a read-only mount's size correction to pin.
inode *ubifs_iget(super_block *, unsigned long) { return ERR_PTR<inode>(-ENOMEM); }
void iput(inode *) {}
// The debug files are served on the board; the switch files' helpers and
// the tick conversion of the power-cut delay are plain here.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available) {
  if (*ppos < 0 || static_cast<size_t>(*ppos) >= available)
    return 0;
  size_t n = std::min(count, available - static_cast<size_t>(*ppos));
  memcpy(to, static_cast<const u8 *>(from) + *ppos, n);
  *ppos += static_cast<loff_t>(n);
  return static_cast<ssize_t>(n);
}
int nonseekable_open(inode *, file *) { return 0; }
loff_t no_llseek(file *, loff_t, int) { return -ESPIPE; }
unsigned long __msecs_to_jiffies(unsigned int m) { return m / 10; }
int ubifs_run_commit(ubifs_info *) {
  room.commits++;
  return room.commit_err;
}

// The write-buffer timer: the last arming is recorded, expiry is driven by
// the test.
struct {
  int starts = 0, cancels = 0;
  u64 soft_ns = 0, slack_ns = 0;
} timer_log;
unsigned int dirty_writeback_interval = 500;
void hrtimer_init(hrtimer *timer, clockid_t, hrtimer_mode) { memset(timer, 0, sizeof *timer); }
void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode) {
  timer->state = HRTIMER_STATE_ENQUEUED;
  timer_log.starts++;
  timer_log.soft_ns = static_cast<u64>(tim);
  timer_log.slack_ns = delta_ns;
}
int hrtimer_cancel(hrtimer *timer) {
  int was = timer->state == HRTIMER_STATE_ENQUEUED;
  timer->state = HRTIMER_STATE_INACTIVE;
  timer_log.cancels++;
  return was;
}

namespace {

class CompressorsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(crypto_algapi_init(), 0);
    ASSERT_EQ(deflate_mod_init(), 0);
    ASSERT_EQ(ubifs_compressors_init(), 0);
    // The "all_checks" run repeats every test with every self-check on.
    if (getenv("UBIFS_TEST_ALL_CHECKS"))
      ubifs_dbg.chk_gen = ubifs_dbg.chk_index = ubifs_dbg.chk_orph = ubifs_dbg.chk_lprops = ubifs_dbg.chk_fs = 1;
  }
};
const auto *compr_env = ::testing::AddGlobalTestEnvironment(new CompressorsEnvironment);

std::string printed() { return host::printk_messages.text; }

struct geometry {
  int min_io, leb_size, lebs;
  const char *compr;
  bool fixup;
};

// Builds an image with mkfs.ubifs from a small tree and loads it into the
// RAM volume of `vol_lebs` LEBs; returns false when the tool failed.
bool load_image(const geometry &g, int vol_lebs, const char *extra = "", const std::string &populate = "") {
  char dir[] = "/tmp/ubifs_testXXXXXX";
  if (!mkdtemp(dir))
    return false;
  std::string d = dir;
  std::string cmd = "mkdir -p " + d + "/root/sub && head -c 20000 /dev/urandom > " + d +
                    "/root/rand && yes hello | head -c 30000 > " + d + "/root/sub/text && ln -s rand " + d +
                    "/root/link && " + (populate.empty() ? "" : "(cd " + d + "/root && " + populate + ") && ") +
                    MKFS_UBIFS " -q -m " + std::to_string(g.min_io) + " -e " +
                    std::to_string(g.leb_size) + " -c " + std::to_string(g.lebs) + " -x " + g.compr +
                    (g.fixup ? " -F" : "") + " " + extra + " -r " + d + "/root -o " + d + "/img 2>/dev/null";
  int rc = system(cmd.c_str());
  std::vector<u8> img;
  if (FILE *f = fopen((d + "/img").c_str(), "rb")) {
    u8 b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
      img.insert(img.end(), b, b + n);
    fclose(f);
  }
  system(("rm -rf " + d).c_str());
  if (rc != 0 || img.empty())
    return false;
  fake = fake_volume{};
  fake.leb_size = g.leb_size;
  fake.lebs.assign(vol_lebs, {});
  for (size_t off = 0, l = 0; off < img.size(); off += g.leb_size, l++) {
    std::vector<u8> leb(img.begin() + off, img.begin() + std::min(img.size(), off + g.leb_size));
    leb.resize(g.leb_size, 0xFF);
    bool erased = true;
    for (u8 v : leb)
      erased = erased && v == 0xFF;
    if (!erased)
      fake.lebs.at(l) = leb;
  }
  return true;
}

// A mount record over the RAM volume.
struct mount {
  ubifs_info c{};
  ubi_volume_desc desc{};
  explicit mount(int min_io, bool ro = false) {
    c.ubi = &desc;
    c.vi.size = static_cast<int>(fake.lebs.size());
    c.leb_size = fake.leb_size;
    c.leb_cnt = c.vi.size;
    c.min_io_size = min_io;
    c.max_write_size = min_io;
    c.ro_mount = ro;
    ubifs_init_constants(&c);
    INIT_LIST_HEAD(&c.idx_gc);
    c.sbuf = kmalloc(c.leb_size, GFP_KERNEL);
  }
  ~mount() {
    kfree(c.sbuf);
    kfree(c.mst_node);
  }
  int read_all() {
    int err = ubifs_read_superblock(&c);
    if (!err)
      err = ubifs_calc_lpt_geom(&c);
    if (!err)
      err = ubifs_read_master(&c);
    return err;
  }
};

void recrc(u8 *node) { put_le32(node, ubifs_off::crc, ubifs_node_crc(node, ubifs_node_len(node))); }

TEST(UbifsFormat, NameHashes) {
  EXPECT_EQ(key_r5_hash("abc", 3), 0x0022D0AAu);
  EXPECT_EQ(key_r5_hash("\xff", 1), 0x1FFFFF45u);
  EXPECT_EQ(key_r5_hash("", 0), 3u);
  EXPECT_EQ(key_test_hash("abc", 3), 0x01626300u);
  EXPECT_EQ(key_test_hash("", 0), 3u);
  ubifs_key k;
  data_key_init(&k, 7, 0x3FFFFFFF);
  EXPECT_EQ(key_type(&k), UBIFS_DATA_KEY);
  EXPECT_EQ(key_block(&k), 0x1FFFFFFFu);
  u8 field[16];
  memset(field, 0xAA, sizeof field);
  key_write(field, 0, &k, true);
  EXPECT_EQ(field[0], 7);
  EXPECT_EQ(field[15], 0);
  ubifs_key back;
  key_read(field, 0, &back);
  EXPECT_EQ(back.u32_[1], k.u32_[1]);
  // Key text as the dumps print it.
  ubifs_info c{};
  char buf[48];
  EXPECT_STREQ(dbg_snprintf_key(&c, &k, buf, sizeof buf), "(7, data, 536870911)");
  dent_key_init_hash(&k, 1, key_r5_hash("abc", 3));
  EXPECT_STREQ(dbg_snprintf_key(&c, &k, buf, sizeof buf), "(1, direntry, 0x22d0aa)");
  k.u32_[1] = 6u << 29;
  EXPECT_STREQ(dbg_snprintf_key(&c, &k, buf, sizeof buf), "(bad key type: 0x000001, 0xc0000000)");
}

// The dumps of nodes, LEB properties and scanned LEBs print the fields of
// what they are given and never read past a corrupt node's buffer.
TEST(UbifsDump, NodesPropertiesAndLebs) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100));
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  std::vector<u8> n(512, 0);
  auto header = [&](int type, int len) {
    memset(n.data(), 0, n.size());
    put_le32(n.data(), ubifs_off::magic, UBIFS_NODE_MAGIC);
    n[ubifs_off::node_type] = static_cast<u8>(type);
    put_le32(n.data(), ubifs_off::len, len);
  };
  struct {
    int type, len;
    void (*fill)(u8 *);
    const char *want, *not_want;
  } cases[] = {
      {UBIFS_DENT_NODE, 57 + 3, [](u8 *b) { put_le16(b, ubifs_off::dent_nlen, 3); memcpy(b + 56, "a\x01" "c", 3); },
       "a?c", nullptr},
      {UBIFS_DENT_NODE, 312, [](u8 *b) { put_le16(b, ubifs_off::dent_nlen, 300); memset(b + 56, 'x', 256); },
       "(bad name length, not printing, bad or corrupted node)", "xxxx"},
      {UBIFS_ORPH_NODE, 56,
       [](u8 *b) {
         put_le64(b, ubifs_off::orph_cmt_no, 7 | 1ULL << 63);
         for (int i = 0; i < 3; i++)
           put_le64(b, 32 + 8 * i, 100 + i);
       },
       "3 orphan inode numbers:\n\0013\t  ino 100\n\0013\t  ino 101\n\0013\t  ino 102", nullptr},
      {UBIFS_INO_NODE, 160,
       [](u8 *b) {
         put_le32(b, ubifs_off::ino_nlink, 2);
         put_le64(b, ubifs_off::ino_mtime_sec, 1700000000);
         put_le32(b, ubifs_off::ino_mtime_nsec, 5);
         put_le16(b, ubifs_off::ino_compr_type, 2);
       },
       "1700000000.5", nullptr},
      {UBIFS_TRUN_NODE, 56, [](u8 *b) { put_le64(b, ubifs_off::trun_new_size, 4000); }, "4000", nullptr},
  };
  for (auto &t : cases) {
    header(t.type, t.len);
    t.fill(n.data());
    host::reset_printk();
    ubifs_dump_node(&m.c, n.data());
    EXPECT_NE(printed().find(t.want), std::string::npos) << t.type << printed();
    if (t.not_want) {
      EXPECT_EQ(printed().find(t.not_want), std::string::npos) << printed();
    }
  }
  header(UBIFS_ORPH_NODE, 56);
  put_le64(n.data(), ubifs_off::orph_cmt_no, 7 | 1ULL << 63);
  host::reset_printk();
  ubifs_dump_node(&m.c, n.data());
  EXPECT_NE(printed().find("last node flag 1"), std::string::npos) << printed();
  EXPECT_NE(printed().find("commit number  7"), std::string::npos) << printed();

  // A data LEB with 8192 free and 4096 dirty bytes, and an index LEB.
  ubifs_lprops lp{8192, 4096, LPROPS_FREE, m.c.main_first, {}};
  m.c.gc_lnum = m.c.main_first;
  host::reset_printk();
  ubifs_dump_lprop(&m.c, &lp);
  EXPECT_NE(printed().find("dark 6144 dead 0    nodes fit 2   flags 0x3  (free, GC LEB)"), std::string::npos)
      << printed();
  lp.flags = LPROPS_INDEX | LPROPS_DIRTY_IDX;
  host::reset_printk();
  ubifs_dump_lprop(&m.c, &lp);
  EXPECT_NE(printed().find("flags 0x22 (dirty index, GC LEB)"), std::string::npos) << printed();

  // A scanned LEB of the image: the master LEB holds master nodes only.
  host::reset_printk();
  ubifs_dump_leb(&m.c, UBIFS_MST_LNUM);
  EXPECT_NE(printed().find("LEB 1 has 1 nodes ending at 2048"), std::string::npos) << printed();
  EXPECT_NE(printed().find("finish dumping LEB 1"), std::string::npos);
  ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
  host::reset_printk();
  ubifs_dump_lpt_info(&m.c);
  EXPECT_NE(printed().find("LPT root is at"), std::string::npos);
  EXPECT_NE(printed().find("LPT LEB " + std::to_string(m.c.lpt_first) + " free"), std::string::npos);
  ubifs_lpt_free(&m.c, 0);
}

TEST(UbifsFormat, PaddingFillsGaps) {
  fake = fake_volume{};
  fake.leb_size = 16384;
  fake.lebs.assign(20, {});
  mount m(2048);
  struct {
    int gap;
    bool pad_node;
  } cases[] = {{27, false}, {28, true}, {36, true}, {8, false}};
  for (auto &t : cases) {
    u8 buf[64];
    memset(buf, 0x11, sizeof buf);
    ubifs_pad(&m.c, buf, t.gap);
    if (t.pad_node) {
      EXPECT_EQ(ubifs_node_type(buf), UBIFS_PAD_NODE) << t.gap;
      EXPECT_EQ(get_le32(buf, ubifs_off::pad_len), static_cast<u32>(t.gap - 28));
      EXPECT_EQ(ubifs_check_node(&m.c, buf, 5, 0, 1, 1), 0);
      for (int i = 28; i < t.gap; i++)
        EXPECT_EQ(buf[i], 0);
    } else {
      for (int i = 0; i < t.gap; i++)
        EXPECT_EQ(buf[i], UBIFS_PADDING_BYTE) << t.gap;
    }
    EXPECT_EQ(buf[t.gap], 0x11) << t.gap;
  }
}

TEST(UbifsFormat, PreparedNodeCrcIsPresetWithoutComplement) {
  fake = fake_volume{};
  fake.leb_size = 16384;
  fake.lebs.assign(20, {});
  mount m(2048);
  m.c.max_sqnum = 41;
  std::vector<u8> node(2048, 0x55);
  node[ubifs_off::node_type] = UBIFS_CS_NODE;
  ubifs_prepare_node(&m.c, node.data(), UBIFS_CS_NODE_SZ, 1);
  EXPECT_EQ(ubifs_node_sqnum(node.data()), 42u);
  EXPECT_EQ(ubifs_check_node(&m.c, node.data(), 3, 0, 1, 1), 0);
  // The stored CRC is the complement of the ordinary CRC-32 of bytes 8..len-1,
  // here checked against python3's zlib.
  std::string hex;
  for (int i = 8; i < UBIFS_CS_NODE_SZ; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", node[i]);
    hex += b;
  }
  std::string cmd = "python3 -c \"import zlib;print(zlib.crc32(bytes.fromhex('" + hex + "')) ^ 0xffffffff)\"";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  unsigned long want = 0;
  ASSERT_EQ(fscanf(p, "%lu", &want), 1);
  pclose(p);
  EXPECT_EQ(get_le32(node.data(), ubifs_off::crc), want);
  // The padding after the 32-byte node up to the I/O unit is one pad node.
  EXPECT_EQ(ubifs_node_type(node.data() + 32), UBIFS_PAD_NODE);
  EXPECT_EQ(get_le32(node.data() + 32, ubifs_off::pad_len), 2048u - 32 - 28);
}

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

// Scanning a hand-made LEB: each row places bytes after one valid node.
TEST(UbifsScan, ClassifiesWhatFollowsANode) {
  const int leb = 16384;
  fake = fake_volume{};
  fake.leb_size = leb;
  fake.lebs.assign(20, {});
  mount m(8);
  auto cs_node = [&](u8 *at) {
    memset(at, 0, UBIFS_CS_NODE_SZ);
    at[ubifs_off::node_type] = UBIFS_CS_NODE;
    ubifs_prepare_node(&m.c, at, UBIFS_CS_NODE_SZ, 0);
  };
  enum { PAD_BYTES_16, PAD_BYTES_12, PAD_TO_END, PAD_PAST_END, PAD_ODD, STRAY_BYTE, BAD_DATA_CRC, EMPTY };
  struct {
    int kind;
    int err;
    int nodes;
    const char *message;
  } cases[] = {
      {PAD_BYTES_16, 0, 2, nullptr},
      {PAD_BYTES_12, -EUCLEAN, 0, "garbage"},
      {PAD_TO_END, 0, 1, nullptr},
      {PAD_PAST_END, -EUCLEAN, 0, "bad pad node at LEB 4:32"},
      {PAD_ODD, -EUCLEAN, 0, "bad padding length 32 - "},
      {STRAY_BYTE, -EUCLEAN, 0, "corrupt empty space at LEB 4:100"},
      {BAD_DATA_CRC, -EUCLEAN, 0, "bad CRC"},
      {EMPTY, 0, 1, nullptr},
  };
  for (auto &t : cases) {
    std::vector<u8> l(leb, 0xFF);
    cs_node(l.data());
    u8 *p = l.data() + 32;
    switch (t.kind) {
      case PAD_BYTES_16:
        memset(p, UBIFS_PADDING_BYTE, 16);
        cs_node(p + 16);
        break;
      case PAD_BYTES_12:
        memset(p, UBIFS_PADDING_BYTE, 12);
        cs_node(p + 16);
        break;
      case PAD_TO_END:
      case PAD_PAST_END:
        ubifs_pad(&m.c, p, leb - 32);
        if (t.kind == PAD_PAST_END) {
          put_le32(p, ubifs_off::pad_len, leb - 32 - 28 + 8);
          recrc(p);
        }
        break;
      case PAD_ODD:
        ubifs_pad(&m.c, p, 64);
        put_le32(p, ubifs_off::pad_len, 64 - 28 + 3);
        recrc(p);
        break;
      case STRAY_BYTE:
        l[100] = 0x7F;
        break;
      case BAD_DATA_CRC: {
        memset(p, 0, 64);
        p[ubifs_off::node_type] = UBIFS_DATA_NODE;
        put_le32(p, ubifs_off::dn_size, 16);
        ubifs_prepare_node(&m.c, p, 64, 0);
        p[60] ^= 0xFF;
        m.c.no_chk_data_crc = 1;
        break;
      }
      case EMPTY:
        break;
    }
    fake.lebs[4] = l;
    host::reset_printk();
    ubifs_scan_leb *sleb = ubifs_scan(&m.c, 4, 0, m.c.sbuf, 0);
    if (t.err) {
      ASSERT_TRUE(IS_ERR(sleb)) << t.kind;
      EXPECT_EQ(PTR_ERR(sleb), t.err) << t.kind;
      EXPECT_NE(printed().find(t.message), std::string::npos) << t.kind << printed();
      EXPECT_NE(printed().find("corruption at LEB 4:"), std::string::npos) << t.kind;
    } else {
      ASSERT_FALSE(IS_ERR(sleb)) << t.kind << printed();
      EXPECT_EQ(sleb->nodes_cnt, t.nodes) << t.kind;
      ubifs_scan_destroy(sleb);
    }
  }
}

TEST(UbifsScan, ErasedLebEndsAtStartOffset) {
  fake = fake_volume{};
  fake.leb_size = 16384;
  fake.lebs.assign(20, {});
  mount m(2048);
  ubifs_scan_leb *sleb = ubifs_scan(&m.c, 6, 4096, m.c.sbuf, 0);
  ASSERT_FALSE(IS_ERR(sleb));
  EXPECT_EQ(sleb->nodes_cnt, 0);
  EXPECT_EQ(sleb->endpt, 4096);
  ubifs_scan_destroy(sleb);
}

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

// A blank RAM volume of 20 LEBs of 16 KiB, made before the mount that reads it.
struct blank_volume {
  blank_volume() {
    fake = fake_volume{};
    fake.leb_size = 16384;
    fake.lebs.assign(20, {});
  }
};

class UbifsWbuf : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_log = {};
    ASSERT_EQ(ubifs_wbuf_init(&m.c, &wbuf), 0);
    ASSERT_EQ(ubifs_wbuf_seek_nolock(&wbuf, 10, 0), 0);
  }
  void TearDown() override {
    kfree(wbuf.buf);
    kfree(wbuf.inodes);
  }
  // A data node of `len` bytes with a good CRC.
  std::vector<u8> node(int len) {
    std::vector<u8> n(len, 0);
    n[ubifs_off::node_type] = UBIFS_DATA_NODE;
    put_le32(n.data(), ubifs_off::dn_size, 1);
    ubifs_prepare_node(&m.c, n.data(), len, 0);
    return n;
  }
  blank_volume vol;
  mount m{2048};
  ubifs_wbuf wbuf{};
};

TEST_F(UbifsWbuf, FlushPadsToTheIoUnit) {
  struct {
    int used;
    bool pad_node;
  } cases[] = {{24 + 24, true}, {2040, false}};
  for (auto &t : cases) {
    fake.lebs[10].clear();
    wbuf.lnum = -1;
    ASSERT_EQ(ubifs_wbuf_seek_nolock(&wbuf, 10, 0), 0);
    std::vector<u8> n = node(t.used);
    ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), t.used), 0);
    EXPECT_TRUE(fake.lebs[10].empty()) << "nothing written before the flush";
    ASSERT_EQ(ubifs_wbuf_sync_nolock(&wbuf), 0);
    const u8 *l = fake.lebs[10].data();
    EXPECT_EQ(memcmp(l, n.data(), t.used), 0);
    if (t.pad_node) {
      EXPECT_EQ(ubifs_node_type(l + t.used), UBIFS_PAD_NODE);
      EXPECT_EQ(get_le32(l + t.used, ubifs_off::pad_len), static_cast<u32>(2048 - t.used - 28));
      for (int i = t.used + 28; i < 2048; i++)
        ASSERT_EQ(l[i], 0) << i;
    } else {
      for (int i = t.used; i < 2048; i++)
        EXPECT_EQ(l[i], UBIFS_PADDING_BYTE) << i;
    }
    EXPECT_EQ(l[2048], 0xFF);
    EXPECT_EQ(wbuf.offs, 2048);
    EXPECT_EQ(wbuf.used, 0);
    // What the buffer wrote scans back cleanly.
    ubifs_scan_leb *sleb = ubifs_scan(&m.c, 10, 0, m.c.sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb));
    EXPECT_EQ(sleb->nodes_cnt, 1);
    EXPECT_EQ(sleb->endpt, 2048);
    ubifs_scan_destroy(sleb);
  }
}

TEST_F(UbifsWbuf, FullBufferIsWrittenAtOnceAndTimerArmsOtherwise) {
  std::vector<u8> n = node(1000);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), 1000), 0);
  EXPECT_EQ(timer_log.starts, 1);
  EXPECT_EQ(timer_log.soft_ns, 5000000000ull);
  EXPECT_EQ(timer_log.slack_ns, 500000000ull);
  std::vector<u8> rest = node(2048 - 1000);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, rest.data(), 1048), 0);
  EXPECT_EQ(timer_log.starts, 1) << "an empty buffer arms no timer";
  EXPECT_EQ(wbuf.used, 0);
  EXPECT_EQ(wbuf.offs, 2048);
  EXPECT_EQ(memcmp(fake.lebs[10].data() + 1000, rest.data(), 1048), 0);
  // A node larger than the buffer: units go out whole, the tail stays in RAM.
  std::vector<u8> big = node(4100);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, big.data(), 4100), 0);
  EXPECT_EQ(wbuf.offs, 2048 + 4096);
  EXPECT_EQ(wbuf.used, 8);
  EXPECT_EQ(memcmp(fake.lebs[10].data() + 2048, big.data(), 4096), 0);
  EXPECT_EQ(memcmp(wbuf.buf, big.data() + 4096, 4), 0);
}

// A node that starts on flash and ends in the buffer.
TEST_F(UbifsWbuf, ReadThroughBufferJoinsFlashAndRam) {
  std::vector<u8> pre = node(1536);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, pre.data(), 1536), 0);
  std::vector<u8> n = node(1000);
  ASSERT_EQ(ubifs_wbuf_write_nolock(&wbuf, n.data(), 1000), 0);
  ASSERT_EQ(wbuf.offs, 2048);
  ASSERT_EQ(wbuf.used, 1536 + 1000 - 2048);
  ASSERT_NE(memcmp(fake.lebs[10].data() + 2048, n.data() + 512, 16), 0) << "the tail is only in RAM";
  std::vector<u8> back(1000);
  ASSERT_EQ(ubifs_read_node_wbuf(&wbuf, back.data(), UBIFS_DATA_NODE, 1000, 10, 1536), 0);
  EXPECT_EQ(back, n);
  EXPECT_EQ(ubifs_read_node_wbuf(&wbuf, back.data(), UBIFS_INO_NODE, 1000, 10, 1536), -EINVAL);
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

TEST(UbifsLpt, LtabCorruptionIsRefused) {
  blank_volume vol;
  {
    mount m(2048);
    ASSERT_EQ(m.read_all(), 0);
  }
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  fake.lebs.at(m.c.ltab_lnum).at(m.c.ltab_offs + 3) ^= 0x10;
  host::reset_printk();
  EXPECT_EQ(ubifs_lpt_init(&m.c, 1, 0), -EINVAL);
  EXPECT_NE(printed().find("invalid crc in LPT node"), std::string::npos);
  EXPECT_EQ(m.c.ltab, nullptr);
}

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

// The tree that mkfs.ubifs wrote, read lazily: every main-area record, and
// the totals of the master node agree with them.
TEST(UbifsLptMemory, LookupsAgreeWithMaster) {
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
  ASSERT_EQ(ubifs_lprops_init(&m.c), 0);
  ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
  EXPECT_EQ(m.c.pnodes_have, 0);
  ASSERT_EQ(ubifs_lpt_init(&m.c, 0, 1), 0) << printed();
  std::vector<int> pnodes;
  for (int i = 0; i < m.c.lsave_cnt; i++)
    pnodes.push_back((m.c.lsave[i] - m.c.main_first) / UBIFS_LPT_FANOUT);
  std::sort(pnodes.begin(), pnodes.end());
  pnodes.erase(std::unique(pnodes.begin(), pnodes.end()), pnodes.end());
  EXPECT_GT(pnodes.size(), 1u);
  EXPECT_EQ(m.c.pnodes_have, static_cast<int>(pnodes.size()));
  EXPECT_EQ(m.c.in_a_category_cnt, m.c.pnodes_have * UBIFS_LPT_FANOUT);
  ubifs_lpt_free(&m.c, 0);
  ubifs_lprops_free(&m.c);
}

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
  while (n->cn.level > 1)
    n = n->nbranch[0].nnode;
  ubifs_pnode *pnode = n->nbranch[0].pnode;
  ASSERT_EQ(&pnode->lprops[1], lp);
  pnode->cn.flags = 1ul << COW_CNODE;
  int cat = lp->flags & LPROPS_CAT_MASK;
  ASSERT_EQ(cat, LPROPS_FREE);
  ubifs_lprops *copy = ubifs_lpt_lookup_dirty(&m.c, lnum);
  ASSERT_FALSE(IS_ERR(copy));
  EXPECT_NE(copy, lp);
  EXPECT_TRUE(pnode->cn.flags >> OBSOLETE_CNODE & 1);
  EXPECT_EQ(m.c.lpt_heap[LPROPS_FREE - 1].arr[copy->hpos], copy);
  int before = lp->free;
  ubifs_change_lp(&m.c, copy, 0, LPROPS_NC, LPROPS_NC, 0);
  EXPECT_EQ(lp->free, before) << "the committed copy stays as it was";
  EXPECT_EQ(ubifs_lpt_lookup(&m.c, lnum), copy);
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

  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
  EXPECT_EQ(m.c.lst.taken_empty_lebs, 1);
  EXPECT_EQ(m.c.dirty_pn_cnt, 1);
  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 2), 0);
  EXPECT_EQ(m.c.lst.taken_empty_lebs, 0);
  EXPECT_EQ(m.c.idx_gc_cnt, 2);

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
  mutex_lock(&m.c.lp_mutex);
  ubifs_lprops *clean = ubifs_lpt_lookup(&m.c, other);
  ASSERT_FALSE(IS_ERR(clean));
  int dirty_before = m.c.dirty_pn_cnt;
  const ubifs_lprops *changed = ubifs_change_lp(&m.c, clean, 0, LPROPS_NC, LPROPS_NC, 0);
  mutex_unlock(&m.c.lp_mutex);
  EXPECT_EQ(changed, clean);
  EXPECT_EQ(m.c.dirty_pn_cnt, dirty_before + 1);

  host::reset_printk();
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
  EXPECT_EQ(ubifs_lpt_scan_nolock(&m.c, -1, m.c.leb_cnt - 1, cb, &s), -ENOSPC);
  ASSERT_EQ(static_cast<int>(s.lnums.size()), m.c.main_lebs);
  EXPECT_EQ(s.lnums.front(), m.c.main_first);
  EXPECT_EQ(s.lnums.back(), m.c.leb_cnt - 1);
  EXPECT_EQ(m.c.pnodes_have, 0);
  // Wrapping from the end to the start; the LEB asked for is kept.
  s = {{}, m.c.main_first + 9};
  EXPECT_EQ(ubifs_lpt_scan_nolock(&m.c, m.c.leb_cnt - 2, m.c.main_first + 9, cb, &s), -ENOSPC);
  EXPECT_EQ(static_cast<int>(s.lnums.size()), 12);
  EXPECT_EQ(s.lnums[2], m.c.main_first);
  EXPECT_EQ(m.c.pnodes_have, 1);
  EXPECT_EQ(m.c.in_a_category_cnt, 4);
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

TEST(UbifsLpt, WorkedGeometry) {
  ubifs_info c{};
  c.leb_size = 126976;
  c.min_io_size = 2048;
  c.leb_cnt = c.max_leb_cnt = 256;
  c.main_lebs = 240;
  c.lpt_lebs = 2;
  c.lsave_cnt = 256;
  ubifs_do_calc_lpt_geom(&c);
  EXPECT_EQ(c.lpt_hght, 3);
  EXPECT_EQ(c.pnode_cnt, 60);
  EXPECT_EQ(c.nnode_cnt, 20);
  EXPECT_EQ(c.pnode_sz, 17);
  EXPECT_EQ(c.nnode_sz, 12);
  EXPECT_EQ(c.ltab_sz, 11);
  EXPECT_EQ(c.lsave_sz, 259);
  EXPECT_EQ(c.lpt_sz, 2048);
  c.big_lpt = 1;
  ubifs_do_calc_lpt_geom(&c);
  EXPECT_EQ(c.pnode_sz, 18);
  EXPECT_EQ(c.nnode_sz, 13);
  EXPECT_EQ(c.lpt_sz, 2048);
}

TEST(UbifsCompress, ThresholdsAndTypes) {
  ubifs_info c{};
  std::vector<u8> in(4096, 0), out(8192), back(4096);
  struct {
    int len;
    bool random;
    int want_type;
  } cases[] = {{127, false, UBIFS_COMPR_NONE}, {128, false, UBIFS_COMPR_ZLIB}, {4096, true, UBIFS_COMPR_NONE},
               {4096, false, UBIFS_COMPR_ZLIB}};
  for (auto &t : cases) {
    for (int i = 0; i < t.len; i++)
      in[i] = t.random ? static_cast<u8>(rand()) : 0;
    int out_len = static_cast<int>(out.size()), type = UBIFS_COMPR_ZLIB;
    ubifs_compress(&c, in.data(), t.len, out.data(), &out_len, &type);
    EXPECT_EQ(type, t.want_type) << t.len;
    int back_len = static_cast<int>(back.size());
    ASSERT_EQ(ubifs_decompress(&c, out.data(), out_len, back.data(), &back_len, type), 0);
    ASSERT_EQ(back_len, t.len);
    EXPECT_EQ(memcmp(back.data(), in.data(), t.len), 0);
    if (type == UBIFS_COMPR_NONE) {
      EXPECT_EQ(out_len, t.len);
    }
  }
  host::reset_printk();
  int n = 100;
  EXPECT_EQ(ubifs_decompress(&c, in.data(), 10, back.data(), &n, UBIFS_COMPR_LZO), -EINVAL);
  EXPECT_NE(printed().find("lzo compression is not compiled in"), std::string::npos);
  EXPECT_EQ(ubifs_decompress(&c, in.data(), 10, back.data(), &n, 3), -EINVAL);
  EXPECT_NE(printed().find("invalid compression type 3"), std::string::npos);
}

// The stored zlib form is a raw deflate stream with a 2 KiB window.
TEST(UbifsCompress, ZlibIsRawDeflateWithWindowBits11) {
  ubifs_info c{};
  std::string text;
  for (int i = 0; i < 300; i++)
    text += "block " + std::to_string(i % 17) + ";";
  text.resize(4096, 'z');
  std::vector<u8> out(8192);
  int out_len = static_cast<int>(out.size()), type = UBIFS_COMPR_ZLIB;
  ubifs_compress(&c, text.data(), 4096, out.data(), &out_len, &type);
  ASSERT_EQ(type, UBIFS_COMPR_ZLIB);
  char path[] = "/tmp/ubifs_zXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, out.data(), out_len), out_len);
  close(fd);
  std::string cmd = std::string("python3 -c \"import zlib,sys;d=zlib.decompressobj(-11);"
                                "sys.stdout.write(d.decompress(open('") + path + "','rb').read()).decode())\"";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string got;
  char b[512];
  size_t r;
  while ((r = fread(b, 1, sizeof b, p)) > 0)
    got.append(b, r);
  EXPECT_EQ(pclose(p), 0);
  unlink(path);
  EXPECT_EQ(got, text);
}

// A mount over an image with its LEB properties and index ready for lookups.
struct tnc_mount : mount {
  explicit tnc_mount(int min_io) : mount(min_io) {
    mutex_init(&c.tnc_mutex);
    ok = read_all() == 0 && ubifs_lprops_init(&c) == 0 && ubifs_lpt_init(&c, 1, 0) == 0;
  }
  ~tnc_mount() {
    ubifs_tnc_close(&c);
    ubifs_lpt_free(&c, 0);
    ubifs_lprops_free(&c);
    ubifs_destroy_buds(&c);
    kfree(c.bottom_up_buf);
  }
  // Every leaf node the image holds, found by scanning the main area.
  struct leaf {
    ubifs_key key;
    int type, lnum, offs, len;
    std::string name;
  };
  std::vector<leaf> leaves() {
    std::vector<leaf> out;
    for (int l = c.main_first; l < c.leb_cnt; l++) {
      if (fake.lebs[l].empty())
        continue;
      ubifs_scan_leb *sleb = ubifs_scan(&c, l, 0, c.sbuf, 0);
      if (IS_ERR(sleb))
        continue;
      ubifs_scan_node *snod;
      list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->type > UBIFS_XENT_NODE)
          continue;
        leaf lf{snod->key, snod->type, l, snod->offs, snod->len, ""};
        if (snod->type >= UBIFS_DENT_NODE) {
          const u8 *d = static_cast<const u8 *>(snod->node);
          lf.name.assign(reinterpret_cast<const char *>(d + ubifs_off::dent_name), get_le16(d, ubifs_off::dent_nlen));
        }
        out.push_back(lf);
      }
      ubifs_scan_destroy(sleb);
    }
    return out;
  }
  bool ok = false;
};

// Every node of an image is found under its key at its place, entries by
// name, and a directory lists its entries in order.
TEST(UbifsTnc, FindsEveryNodeOfAnImage) {
  const char *populate = "for i in $(seq 1 40); do echo $i > f$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "", populate));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  auto leaves = m.leaves();
  ASSERT_GT(leaves.size(), 100u);
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  int dents = 0;
  for (auto &lf : leaves) {
    int lnum = -1, offs = -1;
    if (lf.type >= UBIFS_DENT_NODE) {
      ubifs_nm nm{lf.name.data(), static_cast<int>(lf.name.size())};
      ASSERT_EQ(ubifs_tnc_lookup_nm(&m.c, &lf.key, node.data(), &nm), 0) << lf.name;
      EXPECT_EQ(memcmp(node.data(), fake.lebs[lf.lnum].data() + lf.offs, lf.len), 0) << lf.name;
      dents++;
      continue;
    }
    ASSERT_EQ(ubifs_tnc_locate(&m.c, &lf.key, node.data(), &lnum, &offs), 0);
    EXPECT_EQ(lnum, lf.lnum);
    EXPECT_EQ(offs, lf.offs);
  }
  EXPECT_EQ(dents, 40 + 4);
  EXPECT_GE(m.c.zroot.znode->level, 1) << "44 entries and 50 data nodes need more than one level";

  // A key below every key, and one of an inode that does not exist.
  ubifs_key key;
  ino_key_init(&key, 0);
  ubifs_znode *zn;
  int n;
  mutex_lock(&m.c.tnc_mutex);
  EXPECT_EQ(ubifs_lookup_level0(&m.c, &key, &zn, &n), 0);
  EXPECT_EQ(n, -1);
  mutex_unlock(&m.c.tnc_mutex);
  ino_key_init(&key, 5000);
  EXPECT_EQ(ubifs_tnc_lookup(&m.c, &key, node.data()), -ENOENT);
  ubifs_nm missing{"nothere", 7};
  dent_key_init_hash(&key, 1, key_r5_hash("nothere", 7));
  EXPECT_EQ(ubifs_tnc_lookup_nm(&m.c, &key, node.data(), &missing), -ENOENT);

  // The root directory's entries one after the other, in key order.
  ubifs_nm nm{nullptr, 0};
  lowest_dent_key(&key, 1);
  int listed = 0;
  std::vector<std::string> names;
  u32 last_hash = 0;
  for (;;) {
    void *dent = ubifs_tnc_next_ent(&m.c, &key, &nm);
    if (IS_ERR(dent)) {
      EXPECT_EQ(PTR_ERR<int>(dent), -ENOENT);
      break;
    }
    const u8 *d = static_cast<const u8 *>(dent);
    key_read(d, ubifs_off::dent_key, &key);
    EXPECT_GE(key_hash(&key), last_hash);
    last_hash = key_hash(&key);
    names.emplace_back(reinterpret_cast<const char *>(d + ubifs_off::dent_name), get_le16(d, ubifs_off::dent_nlen));
    nm = {names.back().data(), static_cast<int>(names.back().size())};
    listed++;
    kfree(dent);
  }
  EXPECT_EQ(listed, 40 + 3);
  // Every znode read is counted clean and the teardown frees them all.
  EXPECT_GT(m.c.clean_zn_cnt, 1);
  EXPECT_EQ(ubifs_clean_zn_cnt, m.c.clean_zn_cnt);
  ubifs_tnc_close(&m.c);
  EXPECT_EQ(ubifs_clean_zn_cnt, 0);
  EXPECT_EQ(printed().find("assert failed"), std::string::npos);
}

// Bulk read collects a file's data nodes that lie back to back, counting
// holes, and refuses a run whose LEB was collected meanwhile.
TEST(UbifsTnc, BulkRead) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok);
  // The 30000-byte text file: 8 blocks back to back.
  tnc_mount::leaf first{};
  for (auto &lf : m.leaves())
    if (lf.type == UBIFS_DATA_NODE && key_block(&lf.key) == 7)
      first = lf;
  ASSERT_NE(first.len, 0);
  std::vector<u8> buf(132608);
  bu_info bu{};
  data_key_init(&bu.key, key_inum(&first.key), 0);
  bu.buf = buf.data();
  bu.buf_len = static_cast<int>(buf.size());
  ASSERT_EQ(ubifs_tnc_get_bu_keys(&m.c, &bu), 0);
  EXPECT_EQ(bu.cnt, 8);
  EXPECT_EQ(bu.blk_cnt, 8);
  EXPECT_EQ(bu.eof, 1);
  ASSERT_EQ(ubifs_tnc_bulk_read(&m.c, &bu), 0) << printed();

  // Blocks 0, 1 and 3 (block 2 a hole): removing block 2 from the index.
  ubifs_key k2;
  data_key_init(&k2, key_inum(&first.key), 2);
  ASSERT_EQ(ubifs_tnc_remove(&m.c, &k2), 0);
  ASSERT_EQ(ubifs_tnc_get_bu_keys(&m.c, &bu), 0);
  EXPECT_EQ(bu.cnt, 2) << "block 3 no longer follows block 1 on flash";
  EXPECT_EQ(bu.eof, 0);

  // A garbage-collection pass between the halves.
  data_key_init(&bu.key, key_inum(&first.key), 3);
  ASSERT_EQ(ubifs_tnc_get_bu_keys(&m.c, &bu), 0);
  m.c.gc_last_lnum = bu.zbranch[0].lnum;
  m.c.gc_pass_cnt++;
  EXPECT_EQ(ubifs_tnc_bulk_read(&m.c, &bu), -EAGAIN);
  m.c.gc_last_lnum = -1;
  EXPECT_EQ(ubifs_tnc_bulk_read(&m.c, &bu), 0) << "another LEB was collected";
  bu.gc_pass_cnt = m.c.gc_pass_cnt - 2;
  EXPECT_EQ(ubifs_tnc_bulk_read(&m.c, &bu), -EAGAIN);
}

// The checks of an index node as it is read into the cache.
TEST(UbifsTnc, IndexNodeChecks) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "", "for i in $(seq 1 40); do echo $i > f$i; done"));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok);
  std::vector<u8> &leb = fake.lebs[m.c.root_lnum];
  const std::vector<u8> saved = leb;
  u8 *root = leb.data() + m.c.root_offs;
  int root_level = get_le16(root, ubifs_off::idx_level);
  ASSERT_GE(root_level, 1);
  const int br = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
  struct {
    const char *what;
    void (*corrupt)(u8 *idx, int br);
    const char *msg;
  } cases[] = {
      {"fanout + 1 branches", [](u8 *idx, int) { put_le16(idx, ubifs_off::idx_child_cnt, 9); },
       "current fanout 8, branch count 9"},
      {"level 513", [](u8 *idx, int) { put_le16(idx, ubifs_off::idx_level, 513); }, "error 1"},
      {"keys out of order",
       [](u8 *idx, int b) { put_le32(idx, ubifs_off::idx_branches + UBIFS_BRANCH_SZ, 0xFFFFFF); (void)b; },
       "bad key order (keys 0 and 1)"},
      {"branch outside the main area", [](u8 *idx, int) { put_le32(idx, ubifs_off::idx_branches, 1); },
       "bad branch 0"},
      {"key of type 5", [](u8 *idx, int) { put_le32(idx, ubifs_off::idx_branches + UBIFS_BRANCH_SZ + 4, 5u << 29); },
       "bad key type at slot 0: 5"},
  };
  for (auto &t : cases) {
    SCOPED_TRACE(t.what);
    leb = saved;
    root = leb.data() + m.c.root_offs;
    t.corrupt(root, br);
    recrc(root);
    ubifs_zbranch zbr = m.c.zroot;
    zbr.znode = nullptr;
    host::reset_printk();
    ubifs_znode *z = ubifs_load_znode(&m.c, &zbr, nullptr, 0);
    EXPECT_EQ(z, ERR_PTR(-EINVAL));
    EXPECT_NE(printed().find(t.msg), std::string::npos) << printed();
    EXPECT_NE(printed().find("bad indexing node at LEB"), std::string::npos);
  }
  // Level 512 is still a level.
  leb = saved;
  root = leb.data() + m.c.root_offs;
  put_le16(root, ubifs_off::idx_level, 512);
  recrc(root);
  ubifs_zbranch zbr = m.c.zroot;
  zbr.znode = nullptr;
  ubifs_znode *z = ubifs_load_znode(&m.c, &zbr, nullptr, 0);
  ASSERT_FALSE(IS_ERR(z));
  EXPECT_EQ(z->level, 512);
  m.c.clean_zn_cnt--;
  ubifs_clean_zn_cnt--;
  kfree(z);

  // A level-0 branch to an inode node of 4300 bytes: error 5.
  leb = saved;
  ubifs_znode *r = ubifs_load_znode(&m.c, &m.c.zroot, nullptr, 0);
  ASSERT_FALSE(IS_ERR(r));
  ubifs_zbranch *child = &r->zbranch[0];
  while (true) {
    u8 *idx = fake.lebs[child->lnum].data() + child->offs;
    if (get_le16(idx, ubifs_off::idx_level) == 0) {
      put_le32(idx, ubifs_off::idx_branches + 8, 4300);
      recrc(idx);
      break;
    }
    ubifs_znode *zc = ubifs_load_znode(&m.c, child, r, 0);
    ASSERT_FALSE(IS_ERR(zc));
    r = zc;
    child = &zc->zbranch[0];
  }
  host::reset_printk();
  EXPECT_EQ(ubifs_load_znode(&m.c, child, r, 0), ERR_PTR(-EINVAL));
  EXPECT_NE(printed().find("bad target node (type 0) length (4300)"), std::string::npos) << printed();
  EXPECT_NE(printed().find("have to be in range of 160-4256"), std::string::npos);
  EXPECT_NE(printed().find("error 5"), std::string::npos);
}

// Names whose first four bytes agree collide under the test hash: each is
// found by name wherever its run of equal keys lies, also when the run
// spans several znodes.
TEST(UbifsTncNames, CollidingNamesUnderTheTestHash) {
  const char *populate = "touch keysb keysab keysa && for i in $(seq 10 29); do echo $i > keys$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "-k test", populate));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ASSERT_EQ(m.c.key_hash_type, UBIFS_KEY_HASH_TEST);
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  int colliding = 0;
  for (auto &lf : m.leaves()) {
    if (lf.type != UBIFS_DENT_NODE)
      continue;
    ubifs_nm nm{lf.name.data(), static_cast<int>(lf.name.size())};
    ASSERT_EQ(ubifs_tnc_lookup_nm(&m.c, &lf.key, node.data(), &nm), 0) << lf.name;
    EXPECT_EQ(get_le64(node.data(), ubifs_off::dent_inum), get_le64(fake.lebs[lf.lnum].data() + lf.offs, 40));
    colliding += lf.name.compare(0, 4, "keys") == 0;
  }
  EXPECT_EQ(colliding, 23);

  // Two directories get "keysb" and "keysab" in opposite orders; both find
  // both names and list "keysab" first.
  int lnum = -1;
  for (int l = m.c.main_first; l < m.c.leb_cnt && lnum < 0; l++)
    if (fake.lebs[l].empty())
      lnum = l;
  ASSERT_GE(lnum, 0);
  fake.lebs[lnum].assign(fake.leb_size, 0xFF);
  int offs = 0;
  auto write_dent = [&](u32 dir, const char *name, u32 target) {
    int nlen = static_cast<int>(strlen(name)), len = UBIFS_DENT_NODE_SZ + nlen + 1;
    u8 *d = fake.lebs[lnum].data() + offs;
    memset(d, 0, len);
    put_le32(d, ubifs_off::magic, UBIFS_NODE_MAGIC);
    d[ubifs_off::node_type] = UBIFS_DENT_NODE;
    put_le32(d, ubifs_off::len, len);
    put_le64(d, ubifs_off::sqnum, 1000 + offs);
    ubifs_key key;
    dent_key_init_hash(&key, dir, key_test_hash(name, nlen));
    key_write(d, ubifs_off::dent_key, &key, true);
    put_le64(d, ubifs_off::dent_inum, target);
    put_le16(d, ubifs_off::dent_nlen, nlen);
    memcpy(d + ubifs_off::dent_name, name, nlen);
    recrc(d);
    ubifs_nm nm{name, nlen};
    EXPECT_EQ(ubifs_tnc_add_nm(&m.c, &key, lnum, offs, len, &nm), 0) << name;
    offs += ubifs_align(len, 8);
  };
  write_dent(500, "keysb", 1);
  write_dent(500, "keysab", 2);
  write_dent(501, "keysab", 3);
  write_dent(501, "keysb", 4);
  for (u32 dir : {500u, 501u}) {
    ubifs_key key;
    for (const char *name : {"keysb", "keysab"}) {
      dent_key_init_hash(&key, dir, key_test_hash(name, 5));
      ubifs_nm nm{name, static_cast<int>(strlen(name))};
      ASSERT_EQ(ubifs_tnc_lookup_nm(&m.c, &key, node.data(), &nm), 0) << dir << name;
      EXPECT_EQ(get_le16(node.data(), ubifs_off::dent_nlen), nm.len);
    }
    ubifs_nm nm{nullptr, 0};
    lowest_dent_key(&key, dir);
    std::vector<std::string> order;
    for (void *d; !IS_ERR(d = ubifs_tnc_next_ent(&m.c, &key, &nm));) {
      const u8 *b = static_cast<const u8 *>(d);
      key_read(b, ubifs_off::dent_key, &key);
      order.emplace_back(reinterpret_cast<const char *>(b + 56), get_le16(b, ubifs_off::dent_nlen));
      nm = {order.back().data(), static_cast<int>(order.back().size())};
      kfree(d);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"keysab", "keysb"})) << dir;
  }
  // Removing by name takes the right one of the two.
  ubifs_key key;
  dent_key_init_hash(&key, 500, key_test_hash("keysb", 5));
  ubifs_nm b{"keysb", 5}, ab{"keysab", 6};
  ASSERT_EQ(ubifs_tnc_remove_nm(&m.c, &key, &b), 0);
  EXPECT_EQ(ubifs_tnc_lookup_nm(&m.c, &key, node.data(), &b), -ENOENT);
  EXPECT_EQ(ubifs_tnc_lookup_nm(&m.c, &key, node.data(), &ab), 0);
  EXPECT_EQ(ubifs_tnc_lookup_dh(&m.c, &key, node.data(), 0), -EOPNOTSUPP);
}

// Index changes on a fresh file system whose index holds the root inode.
class UbifsTncChange : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = fake_volume{};
    fake.leb_size = 126976;
    fake.lebs.assign(300, {});
    {
      mount fmt(2048);
      ASSERT_EQ(fmt.read_all(), 0);
    }
    m = std::make_unique<tnc_mount>(2048);
    ASSERT_TRUE(m->ok);
    c = &m->c;
    data_lnum = c->main_first + 20;
    // The LEB the data nodes pretend to be in is fully used.
    ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, 0, 0, 0, 0, 0), 0);
  }
  int add_block(u32 inum, u32 block) {
    ubifs_key key;
    data_key_init(&key, inum, block);
    return ubifs_tnc_add(c, &key, data_lnum, 4144 * (block % 30), 4144);
  }
  ubifs_znode *root() { return c->zroot.znode; }
  std::unique_ptr<tnc_mount> m;
  ubifs_info *c = nullptr;
  int data_lnum = 0;
};

TEST_F(UbifsTncChange, AppendsKeepAFilesBlocksTogetherAndRemovalCollapses) {
  ubifs_key key;
  ino_key_init(&key, 1);
  std::vector<u8> node(UBIFS_MAX_NODE_SZ);
  ASSERT_EQ(ubifs_tnc_lookup(c, &key, node.data()), 0);
  ASSERT_EQ(root()->level, 0);
  ASSERT_EQ(root()->child_cnt, 1);
  const int root_lnum = c->zroot.lnum, root_offs = c->zroot.offs;
  ubifs_lprops before;
  ASSERT_EQ(ubifs_read_one_lp(c, root_lnum, &before), 0);
  const u64 idx_sz = c->calc_idx_sz;

  for (u32 b = 0; b < 7; b++)
    ASSERT_EQ(add_block(100, b), 0);
  EXPECT_EQ(root()->child_cnt, 8);
  EXPECT_EQ(c->calc_idx_sz, idx_sz - ubifs_align(c->root_len, 8)) << "the committed root node is retired";
  ubifs_lprops after;
  ASSERT_EQ(ubifs_read_one_lp(c, root_lnum, &after), 0);
  EXPECT_EQ(after.dirty, before.dirty + ubifs_align(c->root_len, 8));

  // Block 7 appends: the full znode keeps all 8, the new one holds block 7.
  ASSERT_EQ(add_block(100, 7), 0);
  ASSERT_EQ(root()->level, 1);
  ASSERT_EQ(root()->child_cnt, 2);
  EXPECT_EQ(root()->zbranch[0].znode->child_cnt, 8);
  EXPECT_EQ(root()->zbranch[1].znode->child_cnt, 1);
  EXPECT_EQ(key_block(&root()->zbranch[1].key), 7u);
  for (u32 b = 8; b < 16; b++)
    ASSERT_EQ(add_block(100, b), 0);
  EXPECT_EQ(root()->child_cnt, 3);
  EXPECT_EQ(root()->zbranch[1].znode->child_cnt, 8);
  EXPECT_EQ(root()->zbranch[2].znode->child_cnt, 1);
  // Every block is found where it was put.
  for (u32 b = 0; b < 16; b++) {
    data_key_init(&key, 100, b);
    ubifs_znode *zn;
    int n;
    mutex_lock(&c->tnc_mutex);
    EXPECT_EQ(ubifs_lookup_level0(c, &key, &zn, &n), 1) << b;
    EXPECT_EQ(zn->zbranch[n].offs, static_cast<int>(4144 * (b % 30)));
    mutex_unlock(&c->tnc_mutex);
  }
  // Overwriting a block makes the old node dirt.
  ASSERT_EQ(add_block(100, 3), 0);
  ASSERT_EQ(ubifs_read_one_lp(c, data_lnum, &after), 0);
  EXPECT_EQ(after.dirty, 4144);

  // Removing blocks 2..12 spans three znodes and keeps 0, 1 and 13..15.
  ubifs_key from, to;
  data_key_init(&from, 100, 2);
  data_key_init(&to, 100, 12);
  ASSERT_EQ(ubifs_tnc_remove_range(c, &from, &to), 0);
  for (u32 b = 0; b < 16; b++) {
    data_key_init(&key, 100, b);
    ubifs_znode *zn;
    int n;
    mutex_lock(&c->tnc_mutex);
    EXPECT_EQ(ubifs_lookup_level0(c, &key, &zn, &n), b < 2 || b > 12 ? 1 : 0) << b;
    mutex_unlock(&c->tnc_mutex);
  }
  ASSERT_EQ(ubifs_read_one_lp(c, data_lnum, &after), 0);
  EXPECT_EQ(after.dirty, 4144 * 12);

  // Removing the whole inode empties the znodes and collapses the tree; the
  // remaining znode is the first root again, still knowing its flash copy.
  ASSERT_EQ(ubifs_tnc_remove_ino(c, 100), 0);
  EXPECT_EQ(root()->level, 0);
  EXPECT_EQ(root()->child_cnt, 1);
  EXPECT_EQ(c->zroot.lnum, root_lnum);
  EXPECT_EQ(c->zroot.offs, root_offs);
  ino_key_init(&key, 1);
  EXPECT_EQ(ubifs_tnc_lookup(c, &key, node.data()), 0);
  EXPECT_TRUE(RB_EMPTY_ROOT(&c->old_idx)) << "no znode that was on flash was dropped";
  host::reset_printk();
  EXPECT_EQ(insert_old_idx(c, root_lnum, root_offs), 0);
  EXPECT_EQ(printed().find("old idx added twice!"), std::string::npos);
  EXPECT_EQ(insert_old_idx(c, root_lnum, root_offs), 0);
  EXPECT_NE(printed().find("old idx added twice!"), std::string::npos);
  EXPECT_EQ(c->dirty_zn_cnt, 1);
  EXPECT_EQ(printed().find("assert failed"), std::string::npos) << printed();
}

// A znode that the running commit is writing is copied, with every ancestor
// the commit also holds; the originals are freed when the commit ends.
TEST_F(UbifsTncChange, CommittedZnodesAreCopied) {
  for (u32 b = 0; b < 12; b++)
    ASSERT_EQ(add_block(200, b), 0);
  ASSERT_EQ(root()->level, 1);
  ubifs_znode *old_root = root(), *old_leaf = root()->zbranch[1].znode;
  // Both sit on the commit list.
  old_root->flags |= 1ul << ZNODE_COW;
  old_leaf->flags |= 1ul << ZNODE_COW;
  old_root->cnext = old_leaf;
  old_leaf->cnext = old_root;
  c->cnext = old_root;
  ASSERT_EQ(add_block(200, 100), 0);
  EXPECT_NE(root(), old_root);
  EXPECT_NE(root()->zbranch[1].znode, old_leaf);
  EXPECT_TRUE(znode_flag(old_root, ZNODE_OBSOLETE));
  EXPECT_TRUE(znode_flag(old_leaf, ZNODE_OBSOLETE));
  EXPECT_EQ(old_leaf->child_cnt, 5) << "the committed copy is left as it was";
  EXPECT_EQ(root()->zbranch[1].znode->child_cnt, 6);
  EXPECT_EQ(root()->zbranch[1].znode->parent, root());
  EXPECT_EQ(root()->zbranch[0].znode->parent, root());
}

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
    size_t at = out.find(t.msg);
    EXPECT_NE(at, std::string::npos) << out;
    for (const char *const *next = t.then; *next && at != std::string::npos; next++) {
      at = out.find(*next, at);
      EXPECT_NE(at, std::string::npos) << "then \"" << *next << "\":\n" << out;
    }
  }
}

TEST(UbifsOrphans, CapacityIsHalfTheArea) {
  ubifs_info c{};
  c.leb_size = 126976;
  c.orph_lebs = 2;
  ubifs_orphans_init(&c);
  ASSERT_EQ(ubifs_mount_orphans(&c, 0, 1), 0);
  EXPECT_EQ(c.max_orphans, 15868);
  for (u32 i = 0; i < 15868; i++)
    ASSERT_EQ(ubifs_add_orphan(&c, 100 + i), 0);
  EXPECT_EQ(ubifs_add_orphan(&c, 100000), -ENFILE);
  host::reset_printk();
  for (u32 i = 0; i < 15868; i++)
    ubifs_delete_orphan(&c, 100 + i);
  EXPECT_EQ(c.tot_orphans, 0);
  ubifs_delete_orphan(&c, 100);
  EXPECT_NE(printed().find("missing orphan ino 100"), std::string::npos);
  ubifs_free_orphans(&c);
}

// Orphans written by a commit are removed from the index by the next mount
// after an unclean stop, except an inode whose inode node has links again.
TEST_F(UbifsReplay, OrphansOfACommitAreRemovedAtMount) {
  // Inode 90 is in the index unlinked, with a data block; the image's
  // regular file is linked.
  jw->ino(90, 0, 10);
  jw->data(90, 0, 10);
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
    // The index nodes the journal operations loaded or added.
    if (m.c.zroot.znode) {
      ubifs_destroy_tnc_subtree(&m.c, m.c.zroot.znode);
      m.c.zroot.znode = nullptr;
    }
    ubifs_destroy_buds(&m.c);
    ubifs_free_jheads(&m.c);
    ubifs_lpt_free(&m.c, 0);
    ubifs_lprops_free(&m.c);
  }
  // Ends a successful reservation as a journal operation does.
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
  struct test_inode {
    ubifs_inode ui{};
    test_inode(super_block *sbp, unsigned long ino, umode_t mode, unsigned nlink) {
      ui.vfs_inode.i_sb = sbp;
      ui.vfs_inode.i_ino = ino;
      ui.vfs_inode.i_mode = mode;
      ui.vfs_inode.i_nlink = nlink;
      mutex_init(&ui.ui_mutex);
    }
    inode *in() { return &ui.vfs_inode; }
  };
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

// An in-memory inode as the self-checks see it.
struct check_inode {
  ubifs_inode ui{};
  check_inode(unsigned long ino, umode_t mode, unsigned nlink, loff_t size) {
    ui.vfs_inode.i_ino = ino;
    ui.vfs_inode.i_mode = mode;
    ui.vfs_inode.i_nlink = nlink;
    ui.vfs_inode.i_size = size;
    ui.ui_size = ui.synced_i_size = size;
    mutex_init(&ui.ui_mutex);
  }
  inode *in() { return &ui.vfs_inode; }
};

// Clears the global switches for its scope (the "all_checks" run sets them).
struct no_global_checks {
  ubifs_global_debug_info saved = ubifs_dbg;
  no_global_checks() { ubifs_dbg = {}; }
  ~no_global_checks() { ubifs_dbg = saved; }
};

// The inode number of `name` in the root directory of a tnc_mount.
u32 root_entry(ubifs_info *c, const char *name) {
  ubifs_key key;
  int len = static_cast<int>(strlen(name));
  dent_key_init_hash(&key, UBIFS_ROOT_INO, c->key_hash(name, len));
  ubifs_nm nm = {name, len};
  std::vector<u8> dent(UBIFS_MAX_DENT_NODE_SZ);
  if (ubifs_tnc_lookup_nm(c, &key, dent.data(), &nm))
    return 0;
  return static_cast<u32>(get_le64(dent.data(), ubifs_off::dent_inum));
}

// A directory with a 3-byte subdirectory name and a 5-byte file name
// counts 160 + 64 + 64 = 288 bytes and 3 links; any other figure fails,
// and nothing is checked with the switch off.
TEST(UbifsChecks, DirectoryIsCountedFromItsEntries) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "", "mkdir d d/sub && echo x > d/fiver"));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_dbg_info dbg{};
  m.c.dbg = &dbg;
  u32 d = root_entry(&m.c, "d");
  ASSERT_NE(d, 0u);
  check_inode wrong(d, S_IFDIR | 0755, 2, 280);
  {
    no_global_checks off;
    EXPECT_EQ(dbg_check_dir(&m.c, wrong.in()), 0) << "switch off";
  }
  dbg.chk_gen = 1;
  const struct {
    unsigned nlink;
    loff_t size;
    int err;
    const char *msg;
  } cases[] = {
      {3, 288, 0, nullptr},
      {3, 280, -EINVAL, "has size 280, but calculated size is 288"},
      {2, 288, -EINVAL, "has nlink 2, but calculated nlink is 3"},
  };
  for (const auto &t : cases) {
    host::reset_printk();
    check_inode dir(d, S_IFDIR | 0755, t.nlink, t.size);
    EXPECT_EQ(dbg_check_dir(&m.c, dir.in()), t.err) << t.size << " " << t.nlink;
    if (t.msg) {
      EXPECT_NE(printed().find(t.msg), std::string::npos) << printed();
    }
  }
}

// A file of 4097 bytes has blocks 0 and 1; a data node for block 2 lies
// beyond its size and is reported at offset 8192.
TEST(UbifsChecks, DataBeyondTheInodeSize) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "", "head -c 4097 /dev/urandom > f"));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_dbg_info dbg{};
  dbg.chk_gen = 1;
  m.c.dbg = &dbg;
  u32 f = root_entry(&m.c, "f");
  ASSERT_NE(f, 0u);
  check_inode file(f, S_IFREG | 0644, 1, 4097);
  EXPECT_EQ(dbg_check_inode_size(&m.c, file.in(), 4097), 0) << printed();
  host::reset_printk();
  EXPECT_EQ(dbg_check_inode_size(&m.c, file.in(), 4096), -EINVAL);
  EXPECT_NE(printed().find("has size 4096, but there are data at offset 4096"), std::string::npos) << printed();
  // Block 2 indexed at block 1's node: the index alone decides.
  ubifs_key key;
  data_key_init(&key, f, 1);
  int lnum, offs;
  std::vector<u8> node(UBIFS_MAX_DATA_NODE_SZ);
  ASSERT_EQ(ubifs_tnc_locate(&m.c, &key, node.data(), &lnum, &offs), 0);
  data_key_init(&key, f, 2);
  ASSERT_EQ(ubifs_tnc_add(&m.c, &key, lnum, offs, ubifs_node_len(node.data())), 0);
  host::reset_printk();
  EXPECT_EQ(dbg_check_inode_size(&m.c, file.in(), 4097), -EINVAL);
  EXPECT_NE(printed().find("has size 4097, but there are data at offset 8192"), std::string::npos) << printed();
  EXPECT_EQ(dbg_check_inode_size(&m.c, file.in(), 8193), 0);
  check_inode dir(UBIFS_ROOT_INO, S_IFDIR | 0755, 2, 0);
  EXPECT_EQ(dbg_check_inode_size(&m.c, dir.in(), 0), 0) << "only regular files are checked";
}

// A clean regular file whose synced size lags behind its size is caught;
// a dirty one is waiting for its write-back.
TEST(UbifsChecks, SyncedSizeOfACleanFile) {
  ubifs_info c{};
  ubifs_dbg_info dbg{};
  dbg.chk_gen = 1;
  c.dbg = &dbg;
  check_inode file(70, S_IFREG | 0644, 1, 100);
  EXPECT_EQ(dbg_check_synced_i_size(&c, file.in()), 0);
  file.ui.ui_size = 200;
  EXPECT_EQ(dbg_check_synced_i_size(&c, file.in()), -EINVAL);
  EXPECT_NE(printed().find("ui_size is 200, synced_i_size is 100, but inode is clean"), std::string::npos);
  file.ui.dirty = 1;
  EXPECT_EQ(dbg_check_synced_i_size(&c, file.in()), 0);
}

// The whole-file-system check passes an image as made, and catches each
// inode figure seeded wrong on flash.
TEST(UbifsChecks, FileSystemCheckCatchesSeededInodes) {
  const char *populate = "mkdir d && echo hello > d/g && head -c 9000 /dev/urandom > big && ln -s big l";
  const struct {
    const char *name;  // whose inode node is changed, "" for the root
    int off, delta;    // the 32-bit field and what is added to it
    const char *msg;
  } cases[] = {
      {nullptr, 0, 0, nullptr},
      {"", ubifs_off::ino_nlink, 1, "directory inode 1 nlink is 5, but calculated nlink is 4"},
      {"d", ubifs_off::ino_size, 8, "size is 232, but calculated size is 224"},
      {"big", ubifs_off::ino_nlink, 1, "nlink is 2, but calculated nlink is 1"},
      {"big", ubifs_off::ino_size, -1000, "is not within inode size 8000"},
      {"l", ubifs_off::ino_xattr_cnt, 1, "has 1 xattrs, but calculated count is 0"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name ? t.name : "clean");
    ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "", populate));
    if (t.name) {
      tnc_mount probe(2048);
      ASSERT_TRUE(probe.ok);
      u32 inum = *t.name ? root_entry(&probe.c, t.name) : UBIFS_ROOT_INO;
      ASSERT_NE(inum, 0u);
      ubifs_key key;
      ino_key_init(&key, inum);
      int lnum, offs;
      std::vector<u8> node(UBIFS_MAX_INO_NODE_SZ);
      ASSERT_EQ(ubifs_tnc_locate(&probe.c, &key, node.data(), &lnum, &offs), 0);
      u8 *ino = fake.lebs[lnum].data() + offs;
      put_le32(ino, t.off, get_le32(ino, t.off) + t.delta);
      recrc(ino);
    }
    tnc_mount m(2048);
    ASSERT_TRUE(m.ok);
    ubifs_dbg_info dbg{};
    m.c.dbg = &dbg;
    {
      no_global_checks off;
      EXPECT_EQ(dbg_check_filesystem(&m.c), 0) << "switch off";
    }
    dbg.chk_fs = 1;
    host::reset_printk();
    int err = dbg_check_filesystem(&m.c);
    if (!t.msg) {
      EXPECT_EQ(err, 0) << printed();
      continue;
    }
    EXPECT_EQ(err, -EINVAL);
    EXPECT_NE(printed().find(t.msg), std::string::npos) << printed();
    EXPECT_NE(printed().find("file-system check failed with error -22"), std::string::npos);
  }
}

// The index of an image passes the structure, size and LEB-property
// checks; each seeded fault is caught by the check that exists for it.
TEST(UbifsChecks, IndexAndLebPropertiesFaults) {
  const char *populate = "for i in $(seq 1 300); do echo $i > f$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "", populate));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_dbg_info dbg{};
  dbg.chk_index = dbg.chk_lprops = 1;
  m.c.dbg = &dbg;
  ubifs_info *c = &m.c;
  // Walking the index loads all of it.
  ASSERT_EQ(dbg_check_idx_size(c, static_cast<long long>(c->old_idx_sz)), 0) << printed();
  ASSERT_GT(c->zroot.znode->level, 0);
  mutex_lock(&c->tnc_mutex);
  EXPECT_EQ(dbg_check_tnc(c, 1), 0) << printed();
  ubifs_znode *leaf = ubifs_tnc_postorder_first(c->zroot.znode);
  const int child_cnt = leaf->child_cnt, leaf_lnum = leaf->zbranch[1].lnum;
  const struct {
    const char *what;
    std::function<void(bool)> seed;  // true seeds, false restores
    const char *msg;
  } cases[] = {
      {"no children", [&](bool on) { leaf->child_cnt = on ? 0 : child_cnt; }, "failed, error 1"},
      {"wrong level", [&](bool on) { leaf->level = on ? 5 : 0; }, "failed, error 6"},
      {"keys out of order", [&](bool) { std::swap(leaf->zbranch[0].key, leaf->zbranch[1].key); },
       "failed, error 13"},
      {"leaf without a position", [&](bool on) { leaf->zbranch[1].lnum = on ? 0 : leaf_lnum; }, "failed, error 16"},
      {"dirty under a clean parent", [&](bool on) { leaf->flags = on ? 1ul << ZNODE_DIRTY : 0; }, "failed, error 5"},
      {"clean count", [&](bool on) { c->clean_zn_cnt += on ? 1 : -1; }, "incorrect clean_zn_cnt"},
  };
  for (const auto &t : cases) {
    SCOPED_TRACE(t.what);
    t.seed(true);
    host::reset_printk();
    EXPECT_EQ(dbg_check_tnc(c, 1), -EINVAL);
    EXPECT_NE(printed().find(t.msg), std::string::npos) << printed();
    t.seed(false);
    EXPECT_EQ(dbg_check_tnc(c, 1), 0) << printed();
  }
  mutex_unlock(&c->tnc_mutex);

  host::reset_printk();
  EXPECT_EQ(dbg_check_idx_size(c, static_cast<long long>(c->old_idx_sz) + 8), -EINVAL);
  EXPECT_NE(printed().find("index size check failed: calculated size is"), std::string::npos);

  EXPECT_EQ(dbg_check_lprops(c), 0) << printed();
  // A record that claims more dirt than its LEB holds: the totals still
  // agree, the recount of that LEB does not.
  int data_lnum = -1;
  for (int l = c->main_first; l < c->leb_cnt && data_lnum < 0; l++) {
    ubifs_lprops lp;
    ASSERT_EQ(ubifs_read_one_lp(c, l, &lp), 0);
    if (lp.free < c->leb_size && !(lp.flags & LPROPS_INDEX) && lp.free + lp.dirty < c->leb_size - 8)
      data_lnum = l;
  }
  ASSERT_GE(data_lnum, 0);
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, data_lnum, &lp), 0);
  ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, lp.free, lp.dirty + 8, 0, 0, 0), 0);
  host::reset_printk();
  EXPECT_EQ(dbg_check_lprops(c), -EINVAL);
  EXPECT_NE(printed().find("bad accounting of LEB " + std::to_string(data_lnum)), std::string::npos) << printed();
  ASSERT_EQ(ubifs_change_one_lp(c, data_lnum, lp.free, lp.dirty, 0, 0, 0), 0);
  EXPECT_EQ(dbg_check_lprops(c), 0) << printed();
  // The lists and their counters.
  c->freeable_cnt++;
  host::reset_printk();
  EXPECT_EQ(dbg_check_cats(c), -EINVAL);
  EXPECT_NE(printed().find("freeable list count 0 expected 1"), std::string::npos) << printed();
  c->freeable_cnt--;
  c->idx_gc_cnt = 2;
  EXPECT_EQ(dbg_check_cats(c), -EINVAL);
  EXPECT_NE(printed().find("idx_gc list count 0 expected 2"), std::string::npos) << printed();
  c->idx_gc_cnt = 0;
  EXPECT_EQ(dbg_check_cats(c), 0);
}

// Colliding entries must stand in name order, and each entry's stored key
// must be the one its branch files it under; the message names the entry's
// own position.
TEST(UbifsChecks, CollidingEntriesInNameOrder) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "-k test", "touch keysa keysb keysc other"));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_dbg_info dbg{};
  dbg.chk_index = 1;
  m.c.dbg = &dbg;
  ubifs_info *c = &m.c;
  ASSERT_EQ(dbg_walk_index(c, nullptr, nullptr, nullptr), 0);
  ubifs_key other_key{};
  for (auto &lf : m.leaves())
    if (lf.name == "other")
      other_key = lf.key;
  mutex_lock(&c->tnc_mutex);
  EXPECT_EQ(dbg_check_tnc(c, 0), 0) << printed();
  ubifs_zbranch *first = nullptr, *other = nullptr;
  for (ubifs_znode *z = ubifs_tnc_postorder_first(c->zroot.znode); z; z = ubifs_tnc_postorder_next(c, z))
    for (int i = 0; z->level == 0 && i < z->child_cnt; i++) {
      if (!first && i + 1 < z->child_cnt && keys_eq(&z->zbranch[i].key, &z->zbranch[i + 1].key))
        first = &z->zbranch[i];
      if (keys_eq(&z->zbranch[i].key, &other_key))
        other = &z->zbranch[i];
    }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(other, nullptr);
  ubifs_zbranch *second = first + 1;
  auto swap_places = [&] {
    std::swap(first->lnum, second->lnum);
    std::swap(first->offs, second->offs);
    std::swap(first->len, second->len);
  };
  swap_places();
  host::reset_printk();
  EXPECT_EQ(dbg_check_tnc(c, 0), -EINVAL);
  EXPECT_NE(printed().find("bad order of colliding key"), std::string::npos) << printed();
  swap_places();
  const ubifs_zbranch saved = *second;
  second->lnum = other->lnum;
  second->offs = other->offs;
  second->len = other->len;
  host::reset_printk();
  EXPECT_EQ(dbg_check_tnc(c, 0), -EINVAL);
  std::string at = "2nd entry at " + std::to_string(other->lnum) + ":" + std::to_string(other->offs) + " has key";
  EXPECT_NE(printed().find(at), std::string::npos) << printed();
  EXPECT_NE(printed().find("but it should have key"), std::string::npos);
  *second = saved;
  EXPECT_EQ(dbg_check_tnc(c, 0), 0) << printed();
  mutex_unlock(&c->tnc_mutex);
}

// The shrinker frees clean subtrees not younger than the pass's age, all
// over the index of every mount, and lookups read them back; with no clean
// znode anywhere it asks a resting mount with dirty znodes to commit.
TEST(UbifsShrinker, AgesAndCommitRequests) {
  const char *populate = "for i in $(seq 1 300); do echo $i > f$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "", populate));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_info *c = &m.c;
  mutex_init(&c->umount_mutex);
  ASSERT_EQ(dbg_walk_index(c, nullptr, nullptr, nullptr), 0);
  const long loaded = c->clean_zn_cnt;
  ASSERT_GT(loaded, 20);
  // Clean znodes of records that are not on the mount list.
  const long others = ubifs_clean_zn_cnt - loaded;
  list_add_tail(&c->infos_link, &ubifs_mounts);
  shrink_control sc{};
  // Last used 10 seconds ago (the clock stands at 1000), the root just now.
  for (ubifs_znode *z = ubifs_tnc_postorder_first(c->zroot.znode); z; z = ubifs_tnc_postorder_next(c, z))
    z->time = 990;
  c->zroot.znode->time = 1000;
  EXPECT_EQ(ubifs_shrink_count(nullptr, &sc), static_cast<unsigned long>(others + loaded));
  int contention = 0;
  EXPECT_EQ(shrink_tnc_trees(10, 20, &contention), 0) << "nothing is 20 seconds old";
  // A scan for 10 frees whole subtrees below the root in the 5-second pass,
  // at least 10 znodes.
  sc.nr_to_scan = 10;
  unsigned long freed = ubifs_shrink_scan(nullptr, &sc);
  EXPECT_GE(freed, 10u);
  EXPECT_LT(static_cast<long>(freed), loaded);
  EXPECT_EQ(c->clean_zn_cnt, loaded - static_cast<long>(freed));
  EXPECT_EQ(ubifs_clean_zn_cnt, others + c->clean_zn_cnt);
  ASSERT_NE(c->zroot.znode, nullptr);
  mutex_lock(&c->tnc_mutex);
  EXPECT_EQ(dbg_check_tnc(c, 1), 0) << printed();
  mutex_unlock(&c->tnc_mutex);
  // A busy mount is skipped as contention.
  ASSERT_TRUE(mutex_trylock(&c->tnc_mutex));
  contention = 0;
  EXPECT_EQ(shrink_tnc_trees(1000, 0, &contention), 0);
  EXPECT_EQ(contention, 1);
  mutex_unlock(&c->tnc_mutex);
  // Older than 20 seconds: the first pass frees everything, root included.
  for (ubifs_znode *z = ubifs_tnc_postorder_first(c->zroot.znode); z; z = ubifs_tnc_postorder_next(c, z))
    z->time = 975;
  contention = 0;
  EXPECT_EQ(shrink_tnc_trees(100000, 20, &contention), loaded - static_cast<long>(freed));
  EXPECT_EQ(c->zroot.znode, nullptr);
  EXPECT_EQ(c->clean_zn_cnt, 0);
  // Lookups read the index again.
  for (const char *name : {"f1", "f150", "f300"})
    EXPECT_NE(root_entry(c, name), 0u) << name;
  EXPECT_GT(c->clean_zn_cnt, 0);
  // No clean znode: a resting mount with dirty znodes is asked to commit,
  // a committing one or a read-only one is not.
  ubifs_tnc_close(c);
  ASSERT_EQ(ubifs_clean_zn_cnt, others);
  ubifs_clean_zn_cnt = 0;
  c->dirty_zn_cnt = 3;
  const struct {
    int cmt_state;
    bool ro;
    unsigned long result;
    int requests;
  } cases[] = {{COMMIT_RESTING, false, SHRINK_STOP, 1},
               {COMMIT_RUNNING_BACKGROUND, false, SHRINK_STOP, 0},
               {COMMIT_RESTING, true, 0, 0}};
  for (const auto &t : cases) {
    c->cmt_state = t.cmt_state;
    c->ro_mount = t.ro;
    bg_commits = 0;
    EXPECT_EQ(ubifs_shrink_scan(nullptr, &sc), t.result) << t.cmt_state << t.ro;
    EXPECT_EQ(bg_commits, t.requests);
  }
  c->dirty_zn_cnt = 0;
  c->ro_mount = 0;
  ubifs_clean_zn_cnt = -3;
  EXPECT_EQ(ubifs_shrink_count(nullptr, &sc), 1u) << "a count briefly below zero";
  ubifs_clean_zn_cnt = others;
  list_del_init(&c->infos_link);
}

}  // namespace
}  // namespace zavik
