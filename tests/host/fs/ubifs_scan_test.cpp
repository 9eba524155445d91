// LEB scanning: what may follow a node, and an erased LEB (fs/ubifs/scan.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

// Scanning a hand-made LEB: each row places bytes after one valid node.
TEST(UbifsScan, ClassifiesWhatFollowsANode) {
  const int leb = 16384;
  fake = fake_volume{};
  fake.leb_size = leb;
  fake.lebs.assign(20, {});
  // The fake volume must be set up first: the mount copies its LEB size and count and sizes sbuf
  // from them.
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
        // The 16 bytes end at offset 48, a multiple of 8, so the scan steps over them and lists
        // the second node.
        memset(p, UBIFS_PADDING_BYTE, 16);
        cs_node(p + 16);
        break;
      case PAD_BYTES_12:
        // These end at 44, off the 8-byte grid, and 44 to 47 stay 0xFF before the node at 48.
        memset(p, UBIFS_PADDING_BYTE, 12);
        cs_node(p + 16);
        break;
      case PAD_TO_END:
      case PAD_PAST_END:
        ubifs_pad(&m.c, p, leb - 32);
        if (t.kind == PAD_PAST_END) {
          // The padding would end at 32 + 28 + 16332 = 16392, 8 bytes past the LEB. The CRC is
          // redone so that the length, not the checksum, is refused.
          put_le32(p, ubifs_off::pad_len, leb - 32 - 28 + 8);
          recrc(p);
        }
        break;
      case PAD_ODD:
        ubifs_pad(&m.c, p, 64);
        // 28 + 39 = 67 bytes in all, which is not a multiple of 8.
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
        // Flipped after the CRC was stored. The scan must report it even with no_chk_data_crc set.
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
      // Only a successful scan is freed; on failure sleb is an error code, not a list.
      ubifs_scan_destroy(sleb);
    }
  }
}

TEST(UbifsScan, ErasedLebEndsAtStartOffset) {
  fake = fake_volume{};
  fake.leb_size = 16384;
  fake.lebs.assign(20, {});
  mount m(2048);
  // LEB 6 is unmapped and reads as 0xFF, so no node moves the end past the starting offset.
  ubifs_scan_leb *sleb = ubifs_scan(&m.c, 6, 4096, m.c.sbuf, 0);
  ASSERT_FALSE(IS_ERR(sleb));
  EXPECT_EQ(sleb->nodes_cnt, 0);
  EXPECT_EQ(sleb->endpt, 4096);
  ubifs_scan_destroy(sleb);
}

}  // namespace
}  // namespace zavik::ubifs_host
