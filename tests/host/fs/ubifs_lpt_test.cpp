// The LPT's geometry and its LEB table's checks (fs/ubifs/lpt.cpp).
#include "ubifs_env.h"

namespace zavik::ubifs_host {
namespace {

TEST(UbifsLpt, LtabCorruptionIsRefused) {
  blank_volume vol;
  {
    mount m(2048);
    ASSERT_EQ(m.read_all(), 0);
  }
  mount m(2048);
  ASSERT_EQ(m.read_all(), 0);
  // Byte 3 lies past the two-byte CRC, within the data it covers.
  fake.lebs.at(m.c.ltab_lnum).at(m.c.ltab_offs + 3) ^= 0x10;
  host::reset_printk();
  EXPECT_EQ(ubifs_lpt_init(&m.c, 1, 0), -EINVAL);
  EXPECT_NE(printed().find("invalid crc in LPT node"), std::string::npos);
  EXPECT_EQ(m.c.ltab, nullptr);
}

TEST(UbifsLpt, WorkedGeometry) {
  ubifs_info c{};
  c.leb_size = 126976;
  c.min_io_size = 2048;
  c.leb_cnt = c.max_leb_cnt = 256;
  c.main_lebs = 240;
  c.lpt_lebs = 2;
  c.lsave_cnt = 256;
  ubifs_do_calc_lpt_geom(&c);
  // 240 main LEBs, four per pnode, give 60 pnodes; nnode levels of 15, 4 and 1 make 20.
  EXPECT_EQ(c.lpt_hght, 3);
  EXPECT_EQ(c.pnode_cnt, 60);
  EXPECT_EQ(c.nnode_cnt, 20);
  EXPECT_EQ(c.pnode_sz, 17);
  EXPECT_EQ(c.nnode_sz, 12);
  // CRC and type take 20 bits, two LEBs' 17-bit free and dirty counts 68: 88 bits.
  EXPECT_EQ(c.ltab_sz, 11);
  EXPECT_EQ(c.lsave_sz, 259);
  EXPECT_EQ(c.lpt_sz, 2048);
  // The big model adds a 6-bit node number: a pnode's 136 bits become 142.
  c.big_lpt = 1;
  ubifs_do_calc_lpt_geom(&c);
  EXPECT_EQ(c.pnode_sz, 18);
  EXPECT_EQ(c.nnode_sz, 13);
  EXPECT_EQ(c.lpt_sz, 2048);
}

}  // namespace
}  // namespace zavik::ubifs_host
