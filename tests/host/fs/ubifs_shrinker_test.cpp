// The index shrinker's ages and commit requests (fs/ubifs/shrinker.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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
}  // namespace zavik::ubifs_host
