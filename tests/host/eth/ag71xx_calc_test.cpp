// The SoC Ethernet MAC's arithmetic: frames cut into descriptors on a split
// ring, the MDIO clock divider and its fall-back, and ring sizes through the
// ethtool operations' rounding.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "../../../drivers/net/ethernet/ag71xx_calc.h"

namespace zavik {
namespace {

std::vector<u32> split(u32 len, u32 limit) {
  u32 seg[16];
  unsigned n = ag71xx_split(len, limit, seg, 16);
  return std::vector<u32>(seg, seg + n);
}

TEST(Ag71xxSplit, NoSegmentLeavesFourBytesOrFewer) {
  struct Case {
    u32 len;
    std::vector<u32> segs;
  } cases[] = {
      {1024, {512, 512}}, {1030, {512, 512, 6}}, {1028, {512, 508, 8}}, {600, {512, 88}},
      {515, {508, 7}},    {517, {512, 5}},       {516, {508, 8}},       {512, {512}},
      {5, {5}},           {1514, {512, 512, 490}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(split(c.len, 512), c.segs) << c.len;
  // Without splitting a frame takes one descriptor.
  EXPECT_EQ(split(1514, 0), std::vector<u32>{1514});
  // The segments always add up to the frame.
  for (u32 len = 5; len < 2100; len++) {
    u32 sum = 0;
    for (u32 s : split(len, 512)) {
      EXPECT_GT(s, 4u) << len;
      sum += s;
    }
    EXPECT_EQ(sum, len);
  }
}

// The transmit's closed form gives the walk's descriptors for every frame
// longer than the split size.
TEST(Ag71xxSplit, ShapeMatchesTheWalk) {
  for (u32 limit : {8u, 512u})
    for (u32 len = limit + 1; len <= 15 * limit; len++) {
      const ag71xx_split_shape s = ag71xx_split_of(len, limit);
      std::vector<u32> want(s.n - 1, limit);
      want.back() -= s.cut;
      want.push_back(s.last);
      EXPECT_EQ(split(len, limit), want) << len << " on " << limit;
    }
}

TEST(Ag71xxMdio, DividerTablesAndFallback) {
  // 200 MHz to at most 5 MHz: divider 42 (index 9) on the 16-entry table;
  // the 8-entry table's largest divider, 28, still gives 7.1 MHz.
  EXPECT_EQ(ag71xx_mdio_divider(ag71xx_mdio_family::ar933x_ar934x, 200000000, 5000000), 9);
  EXPECT_EQ(ag71xx_mdio_divider(ag71xx_mdio_family::ar71xx, 200000000, 5000000), -1);
  EXPECT_EQ(ag71xx_mdio_divider(ag71xx_mdio_family::ar7240, 200000000, 5000000), 9);  // 40
  EXPECT_EQ(ag71xx_mdio_divider(ag71xx_mdio_family::ar71xx, 100000000, 50000000), 0);
  EXPECT_EQ(ag71xx_mdio_divider(ag71xx_mdio_family::ar71xx, 0, 5000000), -1);
  EXPECT_EQ(ag71xx_mdio_default_select(false, false, false), 7);
  EXPECT_EQ(ag71xx_mdio_default_select(true, true, false), 2);
  EXPECT_EQ(ag71xx_mdio_default_select(false, true, false), 4);
  EXPECT_EQ(ag71xx_mdio_default_select(false, false, true), 11);
  EXPECT_EQ(ag71xx_mdio_default_select(false, true, true), 7);
}

TEST(Ag71xxRings, SetThenGet) {
  u16 rx = 8, tx = 9;
  // A split ring: 100 frames are 400 descriptors, a ring of 512 read back as 128.
  ASSERT_EQ(ag71xx_ring_set(300, 100, 0, 0, true, &rx, &tx), 0);
  EXPECT_EQ(tx, 9);
  EXPECT_EQ(rx, 8);
  ag71xx_ring_sizes s = ag71xx_ring_get(rx, tx, true);
  EXPECT_EQ(s.tx_pending, 128u);
  EXPECT_EQ(s.rx_pending, 256u);
  // Without splitting: 100 rounds up to 128; one frame is order 0.
  ASSERT_EQ(ag71xx_ring_set(1, 100, 0, 0, false, &rx, &tx), 0);
  EXPECT_EQ(tx, 7);
  EXPECT_EQ(rx, 0);
  // Refused: zero counts and mini or jumbo rings; the orders stay.
  for (auto [r, t, mini, jumbo] : {std::tuple{0u, 1u, 0u, 0u}, {1u, 0u, 0u, 0u}, {1u, 1u, 1u, 0u}, {1u, 1u, 0u, 1u}})
    EXPECT_EQ(ag71xx_ring_set(r, t, mini, jumbo, false, &rx, &tx), -22);
  EXPECT_EQ(tx, 7);
}

TEST(Ag71xxRings, TransmitThresholds) {
  struct {
    u32 size;
    bool split;
    u32 stop, wake;
  } cases[] = {
      {128, false, 126, 96},
      {512, true, 504, 384},
      {2, false, 0, 1},
      // Smaller than the reserve: stop after every frame, wake once drained.
      {1, false, 0, 1},
      {4, true, 0, 3},
  };
  for (const auto &c : cases) {
    ag71xx_tx_thresholds t = ag71xx_tx_thresholds_of(c.size, c.split);
    EXPECT_EQ(t.stop, c.stop) << c.size;
    EXPECT_EQ(t.wake, c.wake) << c.size;
  }
}

}  // namespace
}  // namespace zavik
