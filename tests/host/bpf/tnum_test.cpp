// Tristate numbers: each operation's result on the cases where a carry, a
// disagreement or a width decides it, then every operation swept over all
// tnums of four bits against brute force on their values.
#include <gtest/gtest.h>
#include <string.h>
#include <zavik/tnum.h>

#include <string>
#include <vector>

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

// The sweep: every tnum of the low four bits (81 of them) against the
// concrete values it stands for. A result is sound when it holds every value
// the operation gives on those values; where a tnum operation is exact or
// optimal the result must also be the tightest tnum holding them, so a lost
// bit of precision fails as well as a wrong one.

std::vector<tnum> four_bit_tnums() {
  std::vector<tnum> all;
  for (u64 mask = 0; mask < 16; mask++)
    for (u64 value = 0; value < 16; value++)
      if (!(value & mask))
        all.push_back({value, mask});
  return all;
}

std::vector<u64> values_of(tnum a) {
  std::vector<u64> out;
  for (u64 v = 0; v < 16; v++)
    if ((v & ~a.mask) == a.value)
      out.push_back(v);
  return out;
}

bool holds(tnum t, u64 v) { return (v & ~t.mask) == t.value; }

// The smallest tnum holding every value of a non-empty set.
tnum tightest(const std::vector<u64> &vals) {
  u64 differ = 0;
  for (u64 v : vals)
    differ |= v ^ vals[0];
  return {vals[0] & ~differ, differ};
}

std::string show(tnum t) {
  char buf[TNUM_STR_SIZE];
  tnum_strn(buf, sizeof(buf), t);
  return buf;
}

struct sweep_op {
  const char *name;
  tnum (*op)(tnum, tnum);
  u64 (*concrete)(u64, u64);
  bool tightest;  // the operation is known to give the tightest tnum
};

TEST(TnumSweep, BinaryOperationsAreSoundOnEveryPairOfFourBitTnums) {
  const sweep_op ops[] = {
      {"add", tnum_add, [](u64 x, u64 y) { return x + y; }, true},
      {"sub", tnum_sub, [](u64 x, u64 y) { return x - y; }, true},
      {"and", tnum_and, [](u64 x, u64 y) { return x & y; }, true},
      {"or", tnum_or, [](u64 x, u64 y) { return x | y; }, true},
      {"xor", tnum_xor, [](u64 x, u64 y) { return x ^ y; }, true},
      {"mul", tnum_mul, [](u64 x, u64 y) { return x * y; }, false},
  };
  const std::vector<tnum> all = four_bit_tnums();
  ASSERT_EQ(all.size(), 81u);
  for (const sweep_op &o : ops) {
    int failures = 0;
    for (tnum a : all)
      for (tnum b : all) {
        tnum r = o.op(a, b);
        std::vector<u64> results;
        for (u64 x : values_of(a))
          for (u64 y : values_of(b))
            results.push_back(o.concrete(x, y));
        bool ok = !(r.value & r.mask);
        for (u64 v : results)
          ok = ok && holds(r, v);
        if (o.tightest) {
          tnum best = tightest(results);
          ok = ok && r.value == best.value && r.mask == best.mask;
        }
        if (!ok && failures++ < 5)
          ADD_FAILURE() << o.name << " " << show(a) << " " << show(b) << " gave " << show(r);
      }
    EXPECT_EQ(failures, 0) << o.name;
  }
}

TEST(TnumSweep, ShiftsCastsAndRangesAreExact) {
  for (tnum a : four_bit_tnums()) {
    std::vector<u64> vals = values_of(a);
    for (u8 s = 0; s < 64; s++) {
      std::vector<u64> left, right;
      for (u64 v : vals) {
        left.push_back(v << s);
        right.push_back(v >> s);
      }
      tnum l = tnum_lshift(a, s), r = tnum_rshift(a, s), tl = tightest(left), tr = tightest(right);
      EXPECT_TRUE(l.value == tl.value && l.mask == tl.mask) << show(a) << " << " << int(s) << " gave " << show(l);
      EXPECT_TRUE(r.value == tr.value && r.mask == tr.mask) << show(a) << " >> " << int(s) << " gave " << show(r);
    }
    // Moved across each byte boundary a cast may cut: bits 6 to 9, 14 to 17
    // and 30 to 33.
    for (u8 size : {1, 2, 4}) {
      u8 at = u8(size * 8 - 2);
      tnum moved = tnum_lshift(a, at);
      std::vector<u64> cut;
      u64 keep = (1ull << (size * 8)) - 1;
      for (u64 v : vals)
        cut.push_back((v << at) & keep);
      tnum c = tnum_cast(moved, size), tc = tightest(cut);
      EXPECT_TRUE(c.value == tc.value && c.mask == tc.mask) << show(moved) << " cast to " << int(size);
    }
  }
  for (u64 min = 0; min < 16; min++)
    for (u64 max = min; max < 16; max++) {
      std::vector<u64> vals;
      for (u64 v = min; v <= max; v++)
        vals.push_back(v);
      tnum r = tnum_range(min, max), best = tightest(vals);
      EXPECT_TRUE(r.value == best.value && r.mask == best.mask) << "range " << min << ".." << max << " gave " << show(r);
    }
}

TEST(TnumSweep, ContainmentAlignmentAndIntersectionAgreeWithTheValues) {
  const std::vector<tnum> all = four_bit_tnums();
  for (tnum a : all) {
    std::vector<u64> va = values_of(a);
    for (u64 size : {1, 2, 4, 8}) {
      bool aligned = true;
      for (u64 v : va)
        aligned = aligned && v % size == 0;
      EXPECT_EQ(tnum_is_aligned(a, size), aligned) << show(a) << " to " << size;
    }
    for (tnum b : all) {
      std::vector<u64> vb = values_of(b), both;
      bool subset = true;
      for (u64 v : vb)
        subset = subset && holds(a, v);
      EXPECT_EQ(tnum_in(a, b), subset) << show(b) << " in " << show(a);
      for (u64 v : va)
        if (holds(b, v))
          both.push_back(v);
      if (both.empty())
        continue;  // the values say nothing where the two disagree
      tnum r = tnum_intersect(a, b), best = tightest(both);
      EXPECT_TRUE(r.value == best.value && r.mask == best.mask)
          << show(a) << " with " << show(b) << " gave " << show(r);
    }
  }
}

}  // namespace
}  // namespace zavik
