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

}  // namespace
}  // namespace zavik::ubifs_host
