// Bad-block lists: merging, splitting at 512 blocks, clearing inside an
// entry, checks over acknowledged and unacknowledged ranges, a full list,
// block sizes above one sector, and the text form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <zavik/badblocks.h>
#include <zavik/errno.h>

namespace zavik {
namespace {

using ranges = std::vector<std::pair<u64, int>>;  // start, length in blocks

ranges entries(const badblocks &bb) {
  ranges out;
  for (int i = 0; i < bb.count; i++)
    out.emplace_back(BB_OFFSET(bb.page[i]), BB_LEN(bb.page[i]));
  return out;
}

class BadBlocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(badblocks_init(&bb, 1), 0); }
  void TearDown() override { badblocks_exit(&bb); }
  std::string show(int unack = 0) {
    static char page[4096];
    ssize_t n = badblocks_show(&bb, page, unack);
    return std::string(page, static_cast<size_t>(n));
  }
  badblocks bb{};
};

TEST_F(BadBlocks, SetMergesAndSplitsAt512) {
  struct {
    std::vector<std::pair<u64, int>> sets;  // each acknowledged
    ranges want;
  } cases[] = {
      {{{100, 10}, {110, 10}}, {{100, 20}}},              // touching: one entry
      {{{0, 600}}, {{0, 512}, {512, 88}}},                // longer than one entry
      {{{200, 10}, {100, 10}, {150, 5}}, {{100, 10}, {150, 5}, {200, 10}}},  // kept in order
      {{{100, 10}, {95, 10}}, {{95, 15}}},                // growing the next one down
      {{{100, 10}, {120, 10}, {105, 20}}, {{100, 30}}},   // bridging two
      {{{0, 500}, {500, 20}}, {{0, 512}, {512, 8}}},      // a merge past 512 keeps the rest
  };
  for (const auto &c : cases) {
    TearDown();
    SetUp();
    for (auto [s, n] : c.sets)
      EXPECT_EQ(badblocks_set(&bb, s, n, 1), 0);
    EXPECT_EQ(entries(bb), c.want) << c.want.size();
  }
}

TEST_F(BadBlocks, ClearChecksAndAcknowledgements) {
  EXPECT_EQ(badblocks_set(&bb, 100, 10, 1), 0);
  EXPECT_EQ(badblocks_clear(&bb, 105, 2), 0);
  EXPECT_EQ(entries(bb), (ranges{{100, 5}, {107, 3}}));
  EXPECT_EQ(badblocks_clear(&bb, 90, 16), 0);  // the first whole, nothing of the second
  EXPECT_EQ(entries(bb), (ranges{{107, 3}}));

  // One acknowledged and one unacknowledged overlap: -1 and the lower entry.
  EXPECT_EQ(badblocks_set(&bb, 200, 4, 0), 0);
  EXPECT_EQ(bb.unacked_exist, 1);
  sector_t first = 0;
  int len = 0;
  EXPECT_EQ(badblocks_check(&bb, 100, 150, &first, &len), -1);
  EXPECT_EQ(first, 107u);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(badblocks_check(&bb, 105, 4, &first, &len), 1);
  EXPECT_EQ(badblocks_check(&bb, 110, 90, &first, &len), 0);

  // Nothing is acknowledged while the owner has not saved the change.
  EXPECT_EQ(show(1), "200 4\n");
  ack_all_badblocks(&bb);
  EXPECT_EQ(bb.unacked_exist, 1);
  bb.changed = 0;
  ack_all_badblocks(&bb);
  EXPECT_EQ(bb.unacked_exist, 0);
  EXPECT_EQ(show(1), "");
  EXPECT_EQ(show(), "107 3\n200 4\n");
}

TEST_F(BadBlocks, AFullListAndADisabledOne) {
  const u64 base = 1000000000000ull;  // long lines: 512 of them overflow the page
  for (int i = 0; i < MAX_BADBLOCKS; i++)
    ASSERT_EQ(badblocks_set(&bb, base + static_cast<u64>(i) * 4, 1, 1), 0);
  EXPECT_EQ(badblocks_set(&bb, base + 4 * MAX_BADBLOCKS + 10, 1, 1), 1);
  EXPECT_EQ(bb.count, MAX_BADBLOCKS);
  // Splitting needs a free entry; a merge does not.
  EXPECT_EQ(badblocks_set(&bb, base + 1, 1, 1), 0);
  EXPECT_EQ(badblocks_clear(&bb, base, 1), 0);
  EXPECT_EQ(badblocks_set(&bb, base + 8, 3, 1), 0);
  EXPECT_EQ(badblocks_clear(&bb, base + 9, 1), -ENOSPC);
  EXPECT_EQ(bb.count, MAX_BADBLOCKS);
  // The listing stops at the end of the page, which ends in a zero byte.
  EXPECT_EQ(show().size(), 4095u);

  badblocks off{};
  ASSERT_EQ(badblocks_init(&off, 0), 0);
  EXPECT_EQ(badblocks_set(&off, 0, 8, 1), 1);
  char page[16];
  EXPECT_EQ(badblocks_show(&off, page, 0), 0);
  badblocks_exit(&off);
  badblocks_exit(nullptr);
}

TEST_F(BadBlocks, BlocksOfEightSectors) {
  bb.shift = 3;
  // Setting widens to whole blocks, clearing narrows.
  EXPECT_EQ(badblocks_set(&bb, 10, 4, 1), 0);
  EXPECT_EQ(entries(bb), (ranges{{1, 1}}));
  EXPECT_EQ(badblocks_clear(&bb, 9, 10), 0);  // covers no whole block
  EXPECT_EQ(entries(bb), (ranges{{1, 1}}));
  EXPECT_EQ(show(), "8 8\n");
  sector_t first;
  int len;
  EXPECT_EQ(badblocks_check(&bb, 15, 1, &first, &len), 1);
  EXPECT_EQ(badblocks_clear(&bb, 8, 8), 0);
  EXPECT_TRUE(entries(bb).empty());
}

TEST_F(BadBlocks, TheTextForm) {
  struct {
    const char *text;
    ssize_t result;
  } cases[] = {
      {"100 8\n", 6}, {"300 8", 5}, {"400 0\n", -EINVAL}, {"500 8x", -EINVAL}, {"abc", -EINVAL}, {"7", -EINVAL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(badblocks_store(&bb, c.text, strlen(c.text), 0), c.result) << c.text;
  EXPECT_EQ(show(), "100 8\n300 8\n");
  // Stored as unacknowledged.
  EXPECT_EQ(badblocks_store(&bb, "600 2\n", 6, 1), 6);
  EXPECT_EQ(show(1), "600 2\n");
}

}  // namespace
}  // namespace zavik
