// The dumps of nodes, LEB properties and scanned LEBs (fs/ubifs/debug.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// The dumps of nodes, LEB properties and scanned LEBs print the fields of
// what they are given and never read past a corrupt node's buffer.
TEST(UbifsDump, NodesPropertiesAndLebs) {
  ASSERT_TRUE(load_image({2048, 126976, 100, "zlib", false}, 100));
  // The mount takes its LEB size and count from the RAM volume, so the image has to be loaded
  // first.
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  std::vector<u8> n(512, 0);
  // Clears the whole buffer, so that no case sees the fields of the one before; the case's own
  // fields have to be filled in afterwards. The CRC stays zero.
  auto header = [&](int type, int len) {
    memset(n.data(), 0, n.size());
    put_le32(n.data(), ubifs_off::magic, UBIFS_NODE_MAGIC);
    n[ubifs_off::node_type] = static_cast<u8>(type);
    put_le32(n.data(), ubifs_off::len, len);
  };
  struct {
    // The first entry takes 60 bytes: 56 before the name, 3 of name and a terminator. The second
    // claims a 300-byte name where the node has room for 312 - 56 = 256, so none of its name may
    // be printed.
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
         // The numbers sit at 32, 40 and 48 and the node ends at 56, so (56 - 32) / 8 gives the
         // expected count of three.
         for (int i = 0; i < 3; i++)
           put_le64(b, 32 + 8 * i, 100 + i);
       },
       "3 orphan inode numbers:\n\0013\t  ino 100\n\0013\t  ino 101\n\0013\t  ino 102", nullptr},
      {UBIFS_INO_NODE, 160,
       [](u8 *b) {
         put_le32(b, ubifs_off::ino_nlink, 2);
         put_le64(b, ubifs_off::ino_mtime_sec, 1700000000);
         // Nanoseconds are expected without zero padding, so 5 follows the seconds as .5.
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
  // The dumped LEB is made the collector's own, which puts the GC LEB note into both expected
  // texts.
  m.c.gc_lnum = m.c.main_first;
  host::reset_printk();
  ubifs_dump_lprop(&m.c, &lp);
  EXPECT_NE(printed().find("dark 6144 dead 0    nodes fit 2   flags 0x3  (free, GC LEB)"), std::string::npos)
      << printed();
  // Assigned rather than ORed in, because the category is a number in the low bits and the old
  // one, 3 for free, has to go. Index 0x20 with dirty index 2 gives 0x22.
  lp.flags = LPROPS_INDEX | LPROPS_DIRTY_IDX;
  host::reset_printk();
  ubifs_dump_lprop(&m.c, &lp);
  EXPECT_NE(printed().find("flags 0x22 (dirty index, GC LEB)"), std::string::npos) << printed();

  // A scanned LEB of the image: the master LEB holds master nodes only.
  host::reset_printk();
  ubifs_dump_leb(&m.c, UBIFS_MST_LNUM);
  EXPECT_NE(printed().find("LEB 1 has 1 nodes ending at 2048"), std::string::npos) << printed();
  EXPECT_NE(printed().find("finish dumping LEB 1"), std::string::npos);
  // Relies on the geometry and master fields that read_all filled in. The mount's destructor does
  // not release the LPT, hence the explicit free at the end.
  ASSERT_EQ(ubifs_lpt_init(&m.c, 1, 0), 0);
  host::reset_printk();
  ubifs_dump_lpt_info(&m.c);
  EXPECT_NE(printed().find("LPT root is at"), std::string::npos);
  EXPECT_NE(printed().find("LPT LEB " + std::to_string(m.c.lpt_first) + " free"), std::string::npos);
  ubifs_lpt_free(&m.c, 0);
}

}  // namespace
}  // namespace zavik::ubifs_host
