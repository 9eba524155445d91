// Keys and their name hashes, padding nodes and the CRC of a prepared node
// (fs/ubifs/io.cpp and the key helpers).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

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

}  // namespace
}  // namespace zavik::ubifs_host
