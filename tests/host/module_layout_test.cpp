// The module loader's placement arithmetic: alignments that are not powers
// of two or pass a page, sizes that wrap 32 bits or pass the area's bound,
// the edges that still fit, and a model over seeded random section lists
// that every placement keeps its promise: aligned, after the section before,
// inside the bound; and that a refusal happens only where exact arithmetic
// says the section cannot be placed.
#include <gtest/gtest.h>

#include <random>

#include "../../kernel/module_layout.h"

using namespace zavik;

namespace {

constexpr unsigned long long MAX = 64ull << 20;  // a 64 MiB board

TEST(ModuleLayout, PlacementEdges) {
  struct {
    const char *what;
    unsigned int size;
    u32 align, sec;
    bool placed;
    unsigned int offset, end;
  } cases[] = {
      {"alignment 0 is 1", 5, 0, 3, true, 5, 8},
      {"rounded up to 16", 0x11, 16, 4, true, 0x20, 0x24},
      {"a page's alignment", 1, 4096, 1, true, 4096, 4097},
      {"two pages' alignment", 1, 8192, 1, false, 0, 0},
      {"alignment 3", 4, 3, 1, false, 0, 0},
      {"alignment 0xffffffff", 0x3000, 0xffffffffu, 4, false, 0, 0},
      {"alignment 2^31", 0, 0x80000000u, 4, false, 0, 0},
      {"a size wrapping past 2^32", 0x3150, 16, 0xffffceb0u, false, 0, 0},
      {"a size of 2^32 - 1", 1, 1, 0xffffffffu, false, 0, 0},
      {"ending at the bound", 16, 16, u32(MAX - 16), true, 16, u32(MAX)},
      {"ending a byte past it", 16, 16, u32(MAX - 15), false, 0, 0},
      {"rounded up to the bound, then a byte", u32(MAX - 1), 4096, 1, false, 0, 0},
      {"rounded up to the bound, empty", u32(MAX - 1), 4096, 0, true, u32(MAX), u32(MAX)},
      {"an empty section at the bound", u32(MAX), 1, 0, true, u32(MAX), u32(MAX)},
  };
  for (const auto &c : cases) {
    unsigned int size = c.size, off = 0xdeadbeef;
    EXPECT_EQ(module_area_place(&size, c.align, c.sec, MAX, &off), c.placed) << c.what;
    EXPECT_EQ(size, c.placed ? c.end : c.size) << c.what;
    EXPECT_EQ(off, c.placed ? c.offset : 0xdeadbeef) << c.what;
  }
}

TEST(ModuleLayout, GrowthStopsAtTheBound) {
  unsigned int size = 100;
  EXPECT_TRUE(module_area_grow(&size, MAX - 100, MAX));
  EXPECT_EQ(size, MAX);
  EXPECT_FALSE(module_area_grow(&size, 1, MAX));
  EXPECT_FALSE(module_area_grow(&size, ~0ull - 200, MAX));  // would wrap 64 bits too
  EXPECT_EQ(size, MAX);
}

// Random lists of sections, with alignments good and bad and sizes from
// tiny to nearly 4 GiB, each placed in turn as the loader does.
TEST(ModuleLayout, ModelOverRandomSections) {
  std::mt19937 rng(0x6d6f64);
  const u32 aligns[] = {0, 1, 2, 4, 8, 16, 64, 4096, 3, 12, 8192, 0x80000000u, 0xffffffffu};
  unsigned placed = 0, refused = 0;
  for (int list = 0; list < 2000; list++) {
    unsigned int size = 0;
    for (int i = 0; i < 12; i++) {
      u32 align = aligns[rng() % (sizeof aligns / sizeof aligns[0])];
      u32 sec;
      switch (rng() % 4) {
        case 0: sec = rng() % 256; break;
        case 1: sec = rng() % (8u << 20); break;
        case 2: sec = ~0u - rng() % 0x10000; break;
        default: sec = rng(); break;
      }
      unsigned __int128 a = align ? align : 1;
      bool good_align = (a & (a - 1)) == 0 && a <= 4096;
      unsigned __int128 at = (size + a - 1) / a * a;
      bool fits = good_align && at + sec <= MAX;
      unsigned int before = size, off = 0;
      bool ok = module_area_place(&size, align, sec, MAX, &off);
      ASSERT_EQ(ok, fits) << "list " << list << " section " << i << " size " << before << " align " << align
                          << " sec " << sec;
      if (!ok) {
        ASSERT_EQ(size, before);
        refused++;
        continue;
      }
      placed++;
      ASSERT_GE(off, before);
      ASSERT_EQ(off % a, 0u);
      ASSERT_EQ(static_cast<unsigned long long>(off) + sec, size);
      ASSERT_LE(size, MAX);
    }
  }
  // Both outcomes are common, so neither side of the rule goes untried.
  EXPECT_GT(placed, 5000u);
  EXPECT_GT(refused, 5000u);
}

}  // namespace
