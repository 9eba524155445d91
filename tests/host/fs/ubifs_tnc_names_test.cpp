// Entries whose names collide under the test hash (fs/ubifs/tnc_names.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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
  // Its properties say it is used, as the journal's would.
  ASSERT_EQ(ubifs_change_one_lp(&m.c, lnum, 0, 0, 0, 0, 0), 0);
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

// An index node whose branches of one hash stand out of name order, or hold
// one name twice, is refused when it is read: a walk of the directory stops
// with the error instead of going round the run for ever or listing the
// name twice, and the volume as made loads.
TEST(UbifsTncNames, ARunOutOfNameOrderIsRefusedWhenItsIndexNodeIsRead) {
  const char *populate = "for i in $(seq 10 29); do echo $i > keys$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "-k test", populate));
  // The walk of the root directory's entries: their names, or the error.
  auto walk = [](ubifs_info *c, std::vector<std::string> &names) {
    ubifs_key key;
    lowest_dent_key(&key, UBIFS_ROOT_INO);
    ubifs_nm nm{nullptr, 0};
    while (names.size() < 100) {
      void *d = ubifs_tnc_next_ent(c, &key, &nm);
      if (IS_ERR(d))
        return PTR_ERR<int>(d);
      const u8 *b = static_cast<const u8 *>(d);
      key_read(b, ubifs_off::dent_key, &key);
      names.emplace_back(reinterpret_cast<const char *>(b + ubifs_off::dent_name), get_le16(b, ubifs_off::dent_nlen));
      nm = {names.back().data(), static_cast<int>(names.back().size())};
      kfree(d);
    }
    return 0;
  };
  u8 *idx = nullptr;
  int first = -1;
  size_t all = 0;
  {
    tnc_mount m(2048);
    ASSERT_TRUE(m.ok) << printed();
    std::vector<std::string> names;
    ASSERT_EQ(walk(&m.c, names), -ENOENT);
    all = names.size();
    ASSERT_GE(all, 20u);
    // A level-0 index node holding two branches of the colliding hash.
    ubifs_key key{};
    for (auto &lf : m.leaves())
      if (lf.name == "keys10")
        key = lf.key;
    ubifs_znode *zn;
    int n;
    ASSERT_EQ(ubifs_lookup_level0(&m.c, &key, &zn, &n), 1);
    for (int steps = 0; first < 0 && steps < 20; steps++) {
      for (int i = 0; i + 1 < zn->child_cnt; i++)
        if (!keys_cmp(&zn->zbranch[i].key, &key) && !keys_cmp(&zn->zbranch[i + 1].key, &key))
          first = i;
      if (first < 0) {
        n = zn->child_cnt - 1;
        ASSERT_EQ(tnc_next(&m.c, &zn, &n), 0);
      }
    }
    ASSERT_GE(first, 0);
    const ubifs_zbranch &at = zn->parent ? zn->parent->zbranch[zn->iip] : m.c.zroot;
    idx = fake.lebs[at.lnum].data() + at.offs;
  }
  // On the flash, branches `first` and `first + 1` keep their keys but
  // lead to entries in the wrong name order (swapped), or both to the
  // first one's entry (doubled).
  u8 *a = idx + ubifs_off::idx_branches + first * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN);
  u8 *b = a + UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
  const std::vector<u8> made(idx, idx + ubifs_off::idx_branches + (first + 2) * (UBIFS_BRANCH_SZ + UBIFS_SK_LEN));
  for (const bool doubled : {false, true}) {
    SCOPED_TRACE(doubled ? "doubled" : "swapped");
    memcpy(idx, made.data(), made.size());
    for (int i = 0; i < UBIFS_BRANCH_SZ; i++) {
      if (doubled)
        b[i] = a[i];
      else
        std::swap(a[i], b[i]);
    }
    recrc(idx);
    host::reset_printk();
    tnc_mount m(2048);
    ASSERT_TRUE(m.ok) << printed();
    std::vector<std::string> names;
    EXPECT_EQ(walk(&m.c, names), -EINVAL);
    EXPECT_LT(names.size(), all);
    EXPECT_NE(printed().find("entries " + std::to_string(first) + " and " + std::to_string(first + 1) +
                             " of one hash are out of name order"),
              std::string::npos)
        << printed();
  }
}

// Across two index nodes, where no node is out of order inside itself, a
// run out of name order, or one name on both sides, is met by the walk
// itself: each entry it gives comes after the one before (never the same
// name again), and it ends.
TEST(UbifsTncNames, AWalkNeverGivesAnEntryBeforeTheOneNamed) {
  const char *populate = "for i in $(seq 10 33); do echo $i > keys$i; done";
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100, "-k test", populate));
  tnc_mount m(2048);
  ASSERT_TRUE(m.ok) << printed();
  ubifs_key key{};
  for (auto &lf : m.leaves())
    if (lf.name == "keys10")
      key = lf.key;
  // The boundaries inside the run: the last branch of a level-0 node and
  // the first of the next, both of the colliding key.
  std::vector<std::pair<ubifs_zbranch *, ubifs_zbranch *>> bounds;
  ubifs_znode *zn;
  int n;
  ASSERT_EQ(ubifs_lookup_level0(&m.c, &key, &zn, &n), 1);
  n = 0;
  for (;;) {
    ubifs_znode *next = zn;
    int nn = next->child_cnt - 1;
    if (tnc_next(&m.c, &next, &nn))
      break;
    if (!keys_cmp(&zn->zbranch[zn->child_cnt - 1].key, &key) && !keys_cmp(&next->zbranch[0].key, &key))
      bounds.emplace_back(&zn->zbranch[zn->child_cnt - 1], &next->zbranch[0]);
    zn = next;
  }
  ASSERT_FALSE(bounds.empty());
  for (size_t i = 0; i < 2 * bounds.size(); i++) {
    const size_t b = i / 2;
    const bool doubled = i % 2;
    SCOPED_TRACE(std::to_string(b) + (doubled ? " doubled" : " swapped"));
    ubifs_zbranch *first = bounds[b].first, *second = bounds[b].second;
    const ubifs_zbranch kept = *second;
    auto swap = [&] {
      std::swap(first->lnum, second->lnum);
      std::swap(first->offs, second->offs);
      std::swap(first->len, second->len);
      std::swap(first->leaf, second->leaf);
    };
    if (doubled) {
      // The second leads to the first's entry; its own cached node stays
      // aside, to be put back.
      second->lnum = first->lnum;
      second->offs = first->offs;
      second->len = first->len;
      second->leaf = nullptr;
    } else {
      swap();
    }
    ubifs_key at;
    lowest_dent_key(&at, UBIFS_ROOT_INO);
    ubifs_nm nm{nullptr, 0};
    std::vector<std::string> names;
    std::string prev;
    int err = 0;
    while (names.size() < 100) {
      void *d = ubifs_tnc_next_ent(&m.c, &at, &nm);
      if (IS_ERR(d)) {
        err = PTR_ERR<int>(d);
        break;
      }
      const u8 *e = static_cast<const u8 *>(d);
      ubifs_key k;
      key_read(e, ubifs_off::dent_key, &k);
      std::string name(reinterpret_cast<const char *>(e + ubifs_off::dent_name), get_le16(e, ubifs_off::dent_nlen));
      if (!names.empty() && !keys_cmp(&k, &at)) {
        EXPECT_GT(name, prev) << "an entry given before the one named";
      }
      at = k;
      names.push_back(name);
      prev = names.back();
      nm = {prev.data(), static_cast<int>(prev.size())};
      kfree(d);
    }
    EXPECT_TRUE(err == -ENOENT || err == -EUCLEAN) << err;
    if (err == -EUCLEAN) {
      EXPECT_NE(printed().find("does not follow"), std::string::npos) << printed();
    }
    if (doubled) {
      kfree(second->leaf);
      *second = kept;
    } else {
      swap();
    }
  }
}

}  // namespace
}  // namespace zavik::ubifs_host
