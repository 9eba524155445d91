// Exception tables: sorting and binary search.
#include <zavik/extable.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace zavik;

namespace {

// Sorts tables of instruction address and fixup pairs in place and then looks addresses up in
// them. The search relies on ascending order, so sort_extable has to run first. Fixups serve as
// tags that show which original entry a lookup reached. A lookup matches exact addresses only and
// returns a pointer into the table, or null.
TEST(Extable, SortsAndFindsFirstAndLast) {
  // Kernel addresses above 0x80000000 must sort as unsigned.
  std::vector<exception_table_entry> table = {
      {0x80061010, 1}, {0x80060ff0, 2}, {0x8012a000, 3}, {0x80060400, 4}, {0x00400000, 5}, {0xffff0000, 6},
  };
  sort_extable(table.data(), table.data() + table.size());
  for (size_t i = 1; i < table.size(); i++)
    EXPECT_LT(table[i - 1].insn, table[i].insn);
  // Tag 5 belongs to 0x00400000 and tag 6 to 0xffff0000. A signed comparison would put 0x80060400
  // first and 0x00400000 last.
  EXPECT_EQ(table.front().fixup, 5u);
  EXPECT_EQ(table.back().fixup, 6u);

  const exception_table_entry *e = search_extable(table.data(), table.size(), 0x00400000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, &table.front());
  e = search_extable(table.data(), table.size(), 0xffff0000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e, &table.back());
  EXPECT_EQ(search_extable(table.data(), table.size(), 0x80061010)->fixup, 1u);
  // Between two entries, and outside the table.
  EXPECT_EQ(search_extable(table.data(), table.size(), 0x80061000), nullptr);
  EXPECT_EQ(search_extable(table.data(), table.size(), 0x003ffffc), nullptr);
  EXPECT_EQ(search_extable(table.data(), table.size(), 0xfffffffc), nullptr);
  EXPECT_EQ(search_extable(table.data(), 0, 0x00400000), nullptr);
}

TEST(Extable, LargeShuffledTable) {
  // The size of the kernel's own table.
  std::vector<exception_table_entry> table;
  for (u32 i = 0; i < 841; i++)
    table.push_back({0x80060000u + i * 12, i});
  std::mt19937 rng(7);
  std::shuffle(table.begin(), table.end(), rng);
  sort_extable(table.data(), table.data() + table.size());
  // Entries are 12 bytes apart, so an address plus 4 lies between two entries, or past the last
  // one at 0x80062760, and must not be found.
  for (u32 i = 0; i < 841; i++) {
    const exception_table_entry *e = search_extable(table.data(), table.size(), 0x80060000u + i * 12);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->fixup, i);
    EXPECT_EQ(search_extable(table.data(), table.size(), 0x80060000u + i * 12 + 4), nullptr);
  }
}

}  // namespace
