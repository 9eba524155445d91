// The index: lookups of every node of an image, bulk reads and index node
// checks (fs/ubifs/tnc.cpp).
#include "ubifs_env.h"

#include <host/alloc.h>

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
      {"no branches", [](u8 *idx, int) { put_le16(idx, ubifs_off::idx_child_cnt, 0); }, "branch count 0"},
      // Branches past the node's own bytes would be read from what follows.
      {"one branch more than its bytes hold",
       [](u8 *idx, int) { put_le16(idx, ubifs_off::idx_child_cnt, get_le16(idx, ubifs_off::idx_child_cnt) + 1); },
       "branches take"},
      // The child is read into a buffer of the largest index node.
      {"a child longer than an index node", [](u8 *idx, int) { put_le32(idx, ubifs_off::idx_branches + 8, 9000); },
       "bad target node (type 9) length (9000)"},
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

// An index node on flash, by the position a branch gives it.
struct idx_pos {
  int lnum, offs, len;
};
u8 *idx_at(idx_pos p) { return fake.lebs.at(p.lnum).data() + p.offs; }
constexpr int BRANCH = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
u8 *branch_of(u8 *idx, int i) { return idx + ubifs_off::idx_branches + i * BRANCH; }
int last_of(const u8 *idx) { return get_le16(idx, ubifs_off::idx_child_cnt) - 1; }
idx_pos child_of(u8 *idx, int i) {
  const u8 *b = branch_of(idx, i);
  return {static_cast<int>(get_le32(b, 0)), static_cast<int>(get_le32(b, 4)), static_cast<int>(get_le32(b, 8))};
}
void point(u8 *idx, int i, idx_pos to) {
  u8 *b = branch_of(idx, i);
  put_le32(b, 0, to.lnum);
  put_le32(b, 4, to.offs);
  put_le32(b, 8, to.len);
}
ubifs_key key_of(u8 *idx, int i) {
  ubifs_key k;
  key_read(branch_of(idx, i) + UBIFS_BRANCH_SZ, &k);
  return k;
}
// Gives a level-0 branch a key, and a length its type's nodes may have.
void set_key(u8 *idx, int i, const ubifs_key &k) {
  key_write(branch_of(idx, i) + UBIFS_BRANCH_SZ, &k, false);
  static const int lens[] = {UBIFS_INO_NODE_SZ, UBIFS_DATA_NODE_SZ + 8, UBIFS_DENT_NODE_SZ + 8, UBIFS_DENT_NODE_SZ + 8};
  put_le32(branch_of(idx, i), 8, lens[key_type(&k)]);
}

// Every level-0 branch in key order from the lowest key, as a walk over the
// whole index: the error that ended it (ENOENT at the end) and the branches
// passed; ELOOP when it passes `cap` of them.
int walk_index(ubifs_info *c, int cap, int *steps) {
  mutex_guard tnc(&c->tnc_mutex);
  ubifs_key key;
  ino_key_init(&key, 0);
  ubifs_znode *zn;
  int n;
  *steps = 0;
  int err = ubifs_lookup_level0(c, &key, &zn, &n);
  if (err < 0)
    return err;
  while ((err = tnc_next(c, &zn, &n)) == 0)
    if (++*steps > cap)
      return -ELOOP;
  return err;
}

// A child must sit exactly one level below its parent with its keys inside
// its branch's range. A branch naming its own node, its parent or the root,
// one skipping a level, and keys in order inside each node but not across
// them are each refused where a walk meets them, with EINVAL: the walk ends
// within the index's size and keeps nothing.
TEST(UbifsTnc, IndexNodesInTheirPlace) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "", "for i in $(seq 1 40); do echo $i > f$i; done"));
  const auto saved = fake.lebs;
  int leaves;
  idx_pos root;
  {
    tnc_mount m(2048);
    ASSERT_TRUE(m.ok);
    root = {m.c.zroot.lnum, m.c.zroot.offs, m.c.zroot.len};
    ASSERT_EQ(walk_index(&m.c, 100000, &leaves), -ENOENT);
    ASSERT_EQ(get_le16(idx_at(root), ubifs_off::idx_level), 2) << "three levels of index";
  }
  // The first and the last level-1 node; a key one inode above another.
  auto first1 = [&] { return idx_at(child_of(idx_at(root), 0)); };
  auto last1 = [&] { return idx_at(child_of(idx_at(root), last_of(idx_at(root)))); };
  auto inum_moved = [](ubifs_key k, int by) {
    k.u32_[0] += by;
    return k;
  };
  struct {
    const char *what;
    std::function<u8 *()> corrupt;  // returns the node to re-sign
  } cases[] = {
      {"nothing", [&] { return nullptr; }},
      {"the root's last branch names the root",
       [&] {
         point(idx_at(root), last_of(idx_at(root)), root);
         return idx_at(root);
       }},
      {"the last level-1 node's last branch names its parent",
       [&] {
         point(last1(), last_of(last1()), root);
         return last1();
       }},
      {"the first level-1 node's first branch names itself",
       [&] {
         point(first1(), 0, child_of(idx_at(root), 0));
         return first1();
       }},
      {"the root's last branch skips a level",
       [&] {
         point(idx_at(root), last_of(idx_at(root)), child_of(last1(), 0));
         return idx_at(root);
       }},
      {"the last level-0 node starts below its branch's key",
       [&] {
         u8 *leaf = idx_at(child_of(last1(), last_of(last1())));
         set_key(leaf, 0, inum_moved(key_of(last1(), last_of(last1())), -1));
         return leaf;
       }},
      {"a level-0 node ends above the root's next branch",
       [&] {
         // The last leaf under the first level-1 node: its bound is the
         // root's branch 1, two levels up.
         u8 *leaf = idx_at(child_of(first1(), last_of(first1())));
         set_key(leaf, last_of(leaf), inum_moved(key_of(idx_at(root), 1), 1));
         return leaf;
       }},
      {"a level-0 node ends at its next branch's inode key",
       [&] {
         // Equal keys across nodes are colliding names only.
         for (int i = 0; i < last_of(first1()); i++) {
           ubifs_key next = key_of(first1(), i + 1);
           if (is_hash_key(&next))
             continue;
           u8 *leaf = idx_at(child_of(first1(), i));
           set_key(leaf, last_of(leaf), next);
           return leaf;
         }
         ADD_FAILURE() << "no unhashed branch key after the first";
         return static_cast<u8 *>(nullptr);
       }},
  };
  for (auto &t : cases) {
    SCOPED_TRACE(t.what);
    fake.lebs = saved;
    if (u8 *idx = t.corrupt())
      recrc(idx);
    long live = host::kmalloc_live();
    host::reset_printk();
    {
      tnc_mount m(2048);
      ASSERT_TRUE(m.ok);
      // An index that loops would go on for ever: a failed allocation
      // far past the index's size ends it.
      host::kmalloc_fail_nth(100000);
      int steps;
      int err = walk_index(&m.c, 10 * leaves, &steps);
      host::kmalloc_fail_nth(0);
      if (t.what == cases[0].what) {
        EXPECT_EQ(err, -ENOENT);
        EXPECT_EQ(steps, leaves);
        continue;
      }
      EXPECT_EQ(err, -EINVAL) << printed();
      EXPECT_LT(steps, leaves);
      EXPECT_NE(printed().find("bad index node"), std::string::npos) << printed();
      EXPECT_EQ(ubifs_clean_zn_cnt, m.c.clean_zn_cnt);
    }
    EXPECT_EQ(host::kmalloc_live(), live);
    EXPECT_EQ(ubifs_clean_zn_cnt, 0);
  }
}

}  // namespace
}  // namespace zavik::ubifs_host
