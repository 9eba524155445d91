// Tristate numbers: each operation's result on the cases where a carry, a
// disagreement or a width decides it.
#include <gtest/gtest.h>
#include <string.h>
#include <zavik/tnum.h>

#include <string>

namespace zavik {
namespace {

constexpr u64 ALL = ~0ull;

void expect_tnum(tnum got, u64 value, u64 mask) {
  EXPECT_EQ(got.value, value);
  EXPECT_EQ(got.mask, mask);
}

struct range_case {
  u64 min, max, value, mask;
};

TEST(Tnum, RangeCoversMinToMaxWithTheLowestUnknownBits) {
  const range_case cases[] = {
      {0, 0, 0, 0},                          // a single value is constant
      {4, 7, 4, 3},                          // the low two bits vary
      {5, 8, 0, 0xf},                        // the highest differing bit is bit 3
      {0x100000000ull, 0x100000001ull, 0x100000000ull, 1},  // upper word kept
      {0, 1ull << 63, 0, ALL},               // bit 63 differs: unknown
      {0, ALL, 0, ALL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max);
    expect_tnum(tnum_range(c.min, c.max), c.value, c.mask);
  }
}

struct binop_case {
  const char *what;
  tnum (*op)(tnum, tnum);
  tnum a, b;
  u64 value, mask;
};

TEST(Tnum, BinaryOperations) {
  const binop_case cases[] = {
      {"carry out of an unknown bit", tnum_add, {0, 1}, {1, 0}, 0, 3},
      {"constant add", tnum_add, {3, 0}, {5, 0}, 8, 0},
      {"add wraps", tnum_add, {ALL, 0}, {1, 0}, 0, 0},
      {"constant sub", tnum_sub, {8, 0}, {3, 0}, 5, 0},
      {"borrow into unknown bits", tnum_sub, {4, 0}, {0, 1}, 0, 7},
      {"and with unknown", tnum_and, {0, ALL}, {0xff, 0}, 0, 0xff},
      {"and of constants", tnum_and, {0xf0, 0}, {0x3c, 0}, 0x30, 0},
      {"or sets known ones", tnum_or, {0x1, 0x6}, {0x4, 0}, 0x5, 0x2},
      {"xor of unknown", tnum_xor, {0x3, 0}, {0x1, 0x4}, 0x2, 0x4},
      {"mul of constants", tnum_mul, {6, 0}, {7, 0}, 42, 0},
      {"mul of [0, 3] by 4", tnum_mul, {0, 3}, {4, 0}, 0, 0xc},
      {"intersect disagreement is known 1", tnum_intersect, {1, 0}, {0, 0}, 1, 0},
      {"intersect narrows", tnum_intersect, {0, 0xff}, {0x10, 0x0f}, 0x10, 0x0f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_tnum(c.op(c.a, c.b), c.value, c.mask);
  }
}

TEST(Tnum, ShiftsAndCasts) {
  expect_tnum(tnum_lshift({0x3, 0x4}, 4), 0x30, 0x40);
  expect_tnum(tnum_rshift({0x30, 0x40}, 4), 0x3, 0x4);
  expect_tnum(tnum_lshift({1, 0}, 63), 1ull << 63, 0);
  expect_tnum(tnum_cast({0x1f0, 0xf}, 1), 0xf0, 0xf);
  expect_tnum(tnum_cast({0x100, 0x200}, 1), 0, 0);
  expect_tnum(tnum_cast({0x123456789ull, 0}, 4), 0x23456789, 0);
  expect_tnum(tnum_cast(tnum_unknown, 2), 0, 0xffff);
}

TEST(Tnum, AlignmentAndContainment) {
  EXPECT_TRUE(tnum_is_aligned({8, 0}, 4));
  EXPECT_FALSE(tnum_is_aligned({2, 0}, 4));
  EXPECT_FALSE(tnum_is_aligned({0, 4}, 8));
  EXPECT_TRUE(tnum_is_aligned({3, 0}, 0));
  EXPECT_TRUE(tnum_in({0, 0xff}, {0x10, 0xf}));
  EXPECT_FALSE(tnum_in({0, 0xf}, {0, 0xff}));
  EXPECT_FALSE(tnum_in({0x1, 0xe}, {0x0, 0xe}));  // a known bit differs
  EXPECT_TRUE(tnum_in({5, 0}, {5, 0}));
}

TEST(Tnum, TextForms) {
  char buf[TNUM_STR_SIZE];
  EXPECT_EQ(tnum_strn(buf, sizeof(buf), {1, 0xfe}), 11);
  EXPECT_STREQ(buf, "(0x1; 0xfe)");
  tnum_strn(buf, sizeof(buf), {0, 0xf});
  EXPECT_STREQ(buf, "(0x0; 0xf)");  // the prefix goes before zero too
  EXPECT_EQ(tnum_strn(buf, 6, {1, 0xfe}), 11);  // the untruncated length
  EXPECT_STREQ(buf, "(0x1;");

  char bin[66];
  memset(bin, '#', sizeof(bin));
  EXPECT_EQ(tnum_sbin(bin, 65, {0x5, 0x2}), 64);
  EXPECT_EQ(std::string(bin), std::string(61, '0') + "1x1");
  memset(bin, '#', sizeof(bin));
  tnum_sbin(bin, 4, {1ull << 63, 1ull << 61});
  EXPECT_STREQ(bin, "10x");
  EXPECT_EQ(bin[4], '#');  // nothing past the terminator
  tnum_sbin(bin, 1, tnum_unknown);
  EXPECT_STREQ(bin, "");
}

}  // namespace
}  // namespace zavik
