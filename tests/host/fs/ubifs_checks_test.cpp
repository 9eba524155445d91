// The self-checks of directories, inode sizes, the file system, the index
// and the LEB properties (fs/ubifs/checks.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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
  ASSERT_TRUE(load_image({2048, 126976, 100, "none", false}, 100, "", seeded_bytes("f", 4097, 2)));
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
  const std::string populate = "mkdir d && echo hello > d/g && " + seeded_bytes("big", 9000, 3) + " && ln -s big l";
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

}  // namespace
}  // namespace zavik::ubifs_host
