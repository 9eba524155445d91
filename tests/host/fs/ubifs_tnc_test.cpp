// The index: lookups of every node of an image, bulk reads and index node
// checks (fs/ubifs/tnc.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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

}  // namespace
}  // namespace zavik::ubifs_host
