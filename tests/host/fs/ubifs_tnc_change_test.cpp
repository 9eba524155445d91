// Index changes: appends, removals and copies of committed znodes
// (fs/ubifs/tnc_change.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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

// A branch naming a node in a LEB's free space (an image can say so):
// replacing the node would count its bytes as dirt the LEB cannot hold, and
// the LPT the next commit writes would not read again. The change is
// refused and the LEB keeps its figures; within its used bytes it is taken.
TEST_F(UbifsTncChange, DirtBeyondALebsUsedSpaceIsRefused) {
  const int empty = c->main_first + 40;
  ubifs_lprops lp;
  ASSERT_EQ(ubifs_read_one_lp(c, empty, &lp), 0);
  ASSERT_EQ(lp.free, c->leb_size);
  ubifs_key key;
  data_key_init(&key, 300, 0);
  ASSERT_EQ(ubifs_tnc_add(c, &key, empty, 0, 4144), 0);
  host::reset_printk();
  EXPECT_EQ(ubifs_tnc_add(c, &key, data_lnum, 0, 4144), -EINVAL);
  EXPECT_NE(printed().find("LEB " + std::to_string(empty) + ": 4144 bytes of dirt over 126976 free and 0 dirty"),
            std::string::npos)
      << printed();
  ASSERT_EQ(ubifs_read_one_lp(c, empty, &lp), 0);
  EXPECT_EQ(lp.free, c->leb_size);
  EXPECT_EQ(lp.dirty, 0);
  // The same in a LEB with 8192 bytes used: the old node's dirt is counted.
  ASSERT_EQ(ubifs_change_one_lp(c, empty, c->leb_size - 8192, 0, 0, 0, 0), 0);
  data_key_init(&key, 300, 1);
  ASSERT_EQ(ubifs_tnc_add(c, &key, empty, 0, 4144), 0);
  ASSERT_EQ(ubifs_tnc_add(c, &key, data_lnum, 4144, 4144), 0);
  ASSERT_EQ(ubifs_read_one_lp(c, empty, &lp), 0);
  EXPECT_EQ(lp.dirty, 4144);
}

}  // namespace
}  // namespace zavik::ubifs_host
