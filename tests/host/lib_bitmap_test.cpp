// Bitmaps: whole-map operations, bit search, counts, regions, conversions,
// remapping, the two text forms and the interrupt-safe bit operations.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include <host/uaccess.h>
#include <zavik/bitmap.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>

namespace zavik {
namespace {

// 200 is 192 + 8, so with 32-bit or 64-bit words alike the last word holds 8 map bits and the rest
// of it lies outside the map.
constexpr unsigned N = 200;  // bits of the test maps; not a multiple of a word

// The spare word is not checked by the type itself; a test has to look at it, through bits() with
// a larger n or by reading w[BITS_TO_LONGS(N)]. Copying a Map copies the array, so a copy can be
// changed without touching its source.
struct Map {
  unsigned long w[BITS_TO_LONGS(N) + 1];  // one extra word to catch overruns
  Map() { memset(w, 0, sizeof(w)); }
  // Delegating to the default constructor clears the words first, which __set_bit relies on. A bit
  // may be N or above as long as it lies inside w; some tests use 200 to place a bit just past the
  // map.
  explicit Map(std::initializer_list<unsigned> bits) : Map() {
    for (unsigned b : bits)
      __set_bit(b, w);
  }
  // Reads bit by bit with test_bit, so the expected sets do not depend on the search functions
  // that are tested elsewhere. An n above N exposes the tail of the last word and the spare word;
  // it must not exceed the bits that w holds.
  std::set<unsigned> bits(unsigned n = N) const {
    std::set<unsigned> s;
    for (unsigned b = 0; b < n; b++)
      if (test_bit(b, w))
        s.insert(b);
    return s;
  }
};

TEST(BitmapTest, QuestionsMaskTheLastWord) {
  Map a({1, 5, 199}), b({1, 5, 199});
  // Bits beyond the end differ but do not count.
  a.w[BITS_TO_LONGS(N) - 1] |= BIT(N % BITS_PER_LONG);
  // a now also has bit 200 while b does not. Over N bits they are equal; with N + 1 bit 200 joins
  // the comparison and they differ.
  EXPECT_TRUE(bitmap_equal(a.w, b.w, N));
  EXPECT_FALSE(bitmap_equal(a.w, b.w, N + 1));
  EXPECT_EQ(bitmap_weight(a.w, N), 3);
  EXPECT_TRUE(bitmap_subset(a.w, b.w, N));
  Map c({200});
  // Bit 200 is the only bit a and c share, so the answer depends entirely on whether the size
  // includes it.
  EXPECT_FALSE(bitmap_intersects(a.w, c.w, N));
  EXPECT_TRUE(bitmap_intersects(a.w, c.w, N + 1));

  Map d;
  // The return value tells whether the result has a bit inside the map. The shared bit 200 is
  // outside, hence 0 here and 1 for the next call, where 1, 5 and 199 are common.
  EXPECT_EQ(bitmap_and(d.w, a.w, c.w, N), 0);
  EXPECT_EQ(bitmap_and(d.w, a.w, b.w, N), 1);
  // Reads to the end of the last word, so a bit 200 left in d by the AND with c would show up.
  EXPECT_EQ(d.bits(BITS_TO_LONGS(N) * BITS_PER_LONG), (std::set<unsigned>{1, 5, 199}));
  // a without b leaves just bit 200, which counts neither for the return value nor for
  // bitmap_empty.
  EXPECT_EQ(bitmap_andnot(d.w, a.w, b.w, N), 0);
  EXPECT_TRUE(bitmap_empty(d.w, N));
  bitmap_or(d.w, a.w, Map({7}).w, N);
  EXPECT_EQ(d.bits(), (std::set<unsigned>{1, 5, 7, 199}));
  // Destination and first source are the same map here and in the complement below, so both must
  // work in place. {1, 5, 7, 199} xor {1, 5, 199} leaves 7, and the complement then has 199 of the
  // 200 bits.
  bitmap_xor(d.w, d.w, b.w, N);
  EXPECT_EQ(d.bits(), (std::set<unsigned>{7}));
  bitmap_complement(d.w, d.w, N);
  EXPECT_EQ(bitmap_weight(d.w, N), static_cast<int>(N - 1));
  EXPECT_EQ(d.w[BITS_TO_LONGS(N)], 0u);  // no word past the map
}

TEST(BitmapTest, SetAndClearRuns) {
  // The starts and lengths sit on and around 32 and 64, so runs begin and end inside a word,
  // exactly on a border, and across one or more borders. Length 0 must change nothing.
  for (unsigned start : {0u, 3u, 31u, 32u, 63u, 64u, 100u}) {
    for (unsigned len : {0u, 1u, 5u, 31u, 32u, 33u, 64u, 90u}) {
      if (start + len > N)
        continue;
      Map m;
      bitmap_set(m.w, start, len);
      std::set<unsigned> want;
      for (unsigned b = start; b < start + len; b++)
        want.insert(b);
      // The range covers the last word's tail and the spare word, so a bit set too far shows up as
      // well as a missing one.
      ASSERT_EQ(m.bits(BITS_TO_LONGS(N) * BITS_PER_LONG + BITS_PER_LONG), want) << start << "+" << len;
      // Clearing is checked on a full map by count: a run of 33 must leave 200 - 33 = 167 bits.
      bitmap_fill(m.w, N);
      bitmap_clear(m.w, start, len);
      ASSERT_EQ(bitmap_weight(m.w, N), static_cast<int>(N - len)) << start << "+" << len;
    }
  }
}

TEST(BitmapTest, ShiftsInPlace) {
  // Covers no shift, shifts within a word, by whole words and by a mix of both, then the last
  // shift that keeps a bit (199), the exact size and one far beyond it.
  for (unsigned shift : {0u, 1u, 31u, 32u, 33u, 64u, 100u, 199u, 200u, 1000u}) {
    Map src({0, 1, 40, 63, 64, 150, 199});
    Map r = src;
    bitmap_shift_right(r.w, r.w, shift, N);
    Map l = src;
    bitmap_shift_left(l.w, l.w, shift, N);
    std::set<unsigned> want_r, want_l;
    // Right moves bit b to b - shift, left to b + shift, and whatever leaves 0..199 is dropped.
    // For shift 64 the right result is {0, 86, 135} and the left one {64, 65, 104, 127, 128}; 150
    // + 64 = 214 falls out.
    for (unsigned b : src.bits()) {
      if (b >= shift)
        want_r.insert(b - shift);
      if (b + shift < N)
        want_l.insert(b + shift);
    }
    EXPECT_EQ(r.bits(), want_r) << shift;
    EXPECT_EQ(l.bits(), want_l) << shift;
    EXPECT_EQ(r.w[BITS_TO_LONGS(N)], 0u);  // huge shifts stay inside the map
    EXPECT_EQ(l.w[BITS_TO_LONGS(N)], 0u);
  }
  // Bits beyond nbits in the last word (bitmap_complement leaves them set)
  // are not shifted into the map.
  Map c;
  bitmap_complement(c.w, c.w, N);
  bitmap_shift_right(c.w, c.w, 3, N);
  // Bits 197..199 must be filled with zeros. If the set bits past the end moved down, the count
  // would stay above 197 and the search from 197 would find one of them.
  EXPECT_EQ(bitmap_weight(c.w, N), static_cast<int>(N - 3));
  EXPECT_EQ(find_next_bit(c.w, N, N - 3), N);
}

TEST(FindBitTest, NextLastAndZero) {
  Map m({3, 64, 65, 199});
  EXPECT_EQ(find_first_bit(m.w, N), 3u);
  // The third argument is where the search starts, the second is the size. A result equal to the
  // size means that no bit was found.
  EXPECT_EQ(find_next_bit(m.w, N, 4), 64u);
  EXPECT_EQ(find_next_bit(m.w, N, 66), 199u);
  EXPECT_EQ(find_next_bit(m.w, 199, 66), 199u);  // beyond size: size
  EXPECT_EQ(find_next_bit(m.w, N, N), N);
  // A start beyond the size gives the size, not the start, so comparing the result with the size
  // stays a valid test.
  EXPECT_EQ(find_next_bit(m.w, N, 5000), N);
  EXPECT_EQ(find_last_bit(m.w, N), 199u);
  // Size 199 excludes bit 199, so the next lower set bit is found.
  EXPECT_EQ(find_last_bit(m.w, 199), 65u);
  // With size 0 the "not found" value, the size, is 0 as well; a caller cannot tell it from bit 0
  // without checking the size.
  EXPECT_EQ(find_last_bit(m.w, 0), 0u);
  Map empty;
  EXPECT_EQ(find_last_bit(empty.w, N), N);
  EXPECT_EQ(find_first_bit(empty.w, N), N);
  EXPECT_EQ(find_next_zero_bit(m.w, N, 3), 4u);
  EXPECT_EQ(find_next_zero_bit(m.w, N, 64), 66u);
  Map full;
  bitmap_fill(full.w, N);
  EXPECT_EQ(find_first_zero_bit(full.w, N), N);

  unsigned long bit;
  std::set<unsigned> seen;
  // The loop must visit the same bits that test_bit reports one at a time.
  for_each_set_bit(bit, m.w, N)
    seen.insert(bit);
  EXPECT_EQ(seen, m.bits());
}

TEST(FindBitTest, LittleEndianMapsNumberBitsByBytes) {
  // Bit n lives in byte n / 8 at position n % 8, whatever the byte order of the machine: 5 * 8 + 7
  // = 47 and 12 * 8 = 96.
  u8 bytes[16] = {};
  bytes[0] = 0x04;   // bit 2
  bytes[5] = 0x80;   // bit 47
  bytes[12] = 0x01;  // bit 96
  EXPECT_EQ(find_next_bit_le(bytes, 128, 0), 2u);
  EXPECT_EQ(find_next_bit_le(bytes, 128, 3), 47u);
  EXPECT_EQ(find_next_bit_le(bytes, 128, 48), 96u);
  // Bit 96 is outside a size of 96; the 96 returned here is the size, meaning nothing was found.
  EXPECT_EQ(find_next_bit_le(bytes, 96, 48), 96u);
  memset(bytes, 0xff, sizeof(bytes));
  // 0xef lacks bit 4, and 9 * 8 + 4 = 76.
  bytes[9] = 0xef;  // bit 76 clear
  EXPECT_EQ(find_next_zero_bit_le(bytes, 128, 0), 76u);
  EXPECT_EQ(find_next_zero_bit_le(bytes, 128, 77), 128u);
}

TEST(HweightTest, Counts) {
  EXPECT_EQ(hweight32(0), 0u);
  EXPECT_EQ(hweight32(0xffffffff), 32u);
  EXPECT_EQ(hweight32(0x80000001), 2u);
  EXPECT_EQ(hweight16(0xffff), 16u);
  EXPECT_EQ(hweight16(0x1ffff), 16u);  // only the 16 bits count
  EXPECT_EQ(hweight8(0xa5), 4u);
  EXPECT_EQ(hweight64(~0ull), 64u);
  EXPECT_EQ(hweight64(0x8000000000000001ull), 2u);
  // The sequence 1, 4, 13, 40, 121 and so on gives varied bit patterns of up to 17 bits.
  for (u32 v = 1; v < 100000; v = v * 3 + 1)
    ASSERT_EQ(hweight32(v), static_cast<unsigned>(__builtin_popcount(v)));

  alignas(8) u8 buf[64];
  for (size_t i = 0; i < sizeof(buf); i++)
    buf[i] = static_cast<u8>(i * 37);
  // Every start offset within 8 aligned bytes is combined with lengths in steps of 3, so the count
  // meets unaligned heads and tails of different sizes.
  for (size_t off = 0; off < 8; off++) {
    for (size_t len = 0; off + len <= sizeof(buf); len += 3) {
      size_t want = 0;
      for (size_t i = 0; i < len; i++)
        want += __builtin_popcount(buf[off + i]);
      ASSERT_EQ(memweight(buf + off, len), want) << off << " " << len;
    }
  }
}

TEST(RegionTest, AllocateAndRelease) {
  unsigned long map[2] = {};
  // Order 2 on 10 bits tries positions 0 and 4 only.
  EXPECT_EQ(bitmap_find_free_region(map, 10, 2), 0);
  // An order 2 region is 4 bits at a multiple of 4. After 0 and 4 the next candidate is 8, which
  // would need bits 8..11 of a 10-bit map, so the third request fails although bits 8 and 9 are
  // free.
  EXPECT_EQ(bitmap_find_free_region(map, 10, 2), 4);
  EXPECT_EQ(bitmap_find_free_region(map, 10, 2), -ENOMEM);
  EXPECT_EQ(map[0], 0xffu);
  bitmap_release_region(map, 0, 2);
  EXPECT_EQ(map[0], 0xf0u);
  // Bits 4..7 are still taken. The refused call must leave the map as it was: the order 1 region
  // then adds bits 0 and 1, giving 0xf0 | 0x03 = 0xf3.
  EXPECT_EQ(bitmap_allocate_region(map, 4, 2), -EBUSY);
  EXPECT_EQ(bitmap_allocate_region(map, 0, 1), 0);
  EXPECT_EQ(map[0], 0xf3u);

  // Regions of whole words.
  unsigned long big[BITS_TO_LONGS(256)] = {};
  // Order 6 is 64 bits, here 64..127. Order 7 cannot start at 0 because it would overlap them, so
  // it gets 128; order 5 needs 32 bits and fits at 0. Releasing 128..255 leaves 64 + 32 = 96.
  EXPECT_EQ(bitmap_allocate_region(big, 64, 6), 0);
  EXPECT_EQ(bitmap_weight(big, 256), 64);
  EXPECT_EQ(find_first_bit(big, 256), 64u);
  EXPECT_EQ(bitmap_find_free_region(big, 256, 7), 128);
  EXPECT_EQ(bitmap_find_free_region(big, 256, 5), 0);
  bitmap_release_region(big, 128, 7);
  EXPECT_EQ(bitmap_weight(big, 256), 96);
}

TEST(RegionTest, NextZeroAreaWithAlignment) {
  // The arguments after the size are start, length and alignment mask. With mask 7 the candidates
  // are multiples of 8: 0 is taken, 8..11 contains bit 10, so 16 is the first that fits.
  Map m({0, 1, 2, 10});
  EXPECT_EQ(bitmap_find_next_zero_area(m.w, N, 0, 4, 0), 3u);
  EXPECT_EQ(bitmap_find_next_zero_area(m.w, N, 0, 8, 0), 11u);   // 3..9 is too short
  EXPECT_EQ(bitmap_find_next_zero_area(m.w, N, 0, 4, 7), 16u);   // aligned to 8
  EXPECT_EQ(bitmap_find_next_zero_area_off(m.w, N, 0, 2, 3, 1), 3u);  // (i + 1) % 4 == 0
  // Failure is reported as a value above the size, not as a negative error, so callers must
  // compare with the size before using the result.
  EXPECT_GT(bitmap_find_next_zero_area(m.w, N, 0, N, 0), N);     // no room: above size
  // A free area that ends at the map's last bit fits; one bit longer does not.
  Map tail;
  bitmap_set(tail.w, 0, N - 4);
  EXPECT_EQ(bitmap_find_next_zero_area(tail.w, N, 0, 4, 0), N - 4);
  EXPECT_GT(bitmap_find_next_zero_area(tail.w, N, 0, 5, 0), N);
}

TEST(BitmapConversionTest, U32Arrays) {
  unsigned long map[BITS_TO_LONGS(64)];
  // Starting from all ones makes it visible which bits the conversion clears and which it leaves
  // alone.
  memset(map, 0xff, sizeof(map));
  const u32 one[1] = {0x12345678};
  // Into 40 bits: bits 32..39 are cleared, the bits beyond the end kept.
  EXPECT_EQ(bitmap_from_u32array(map, 40, one, 1), 32u);
  EXPECT_EQ(find_next_bit(map, 40, 32), 40u);
  EXPECT_TRUE(test_bit(40, map));
  EXPECT_TRUE(test_bit(63, map));
  EXPECT_TRUE(test_bit(3, map));  // 0x8 of 0x78
  EXPECT_FALSE(test_bit(0, map));

  const u32 two[2] = {0xdeadbeef, 0x000000ff};
  EXPECT_EQ(bitmap_from_u32array(map, 64, two, 2), 64u);
  u32 out[3] = {1, 1, 1};
  // Element 0 receives bits 0..31 and element 1 bits 32..39. The surplus element is cleared, not
  // left at its old value 1.
  EXPECT_EQ(bitmap_to_u32array(out, 3, map, 40), 40u);
  EXPECT_EQ(out[0], 0xdeadbeefu);
  EXPECT_EQ(out[1], 0xffu);
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(bitmap_to_u32array(out, 3, map, 36), 36u);
  EXPECT_EQ(out[1], 0x0fu);  // masked at the end

  unsigned long le[2];
  // Bit 0 of the first word and bit 7 of the second must keep their numbers when the copy is read
  // as a byte-ordered map.
  unsigned long src[2] = {0x1, 0x80};
  bitmap_copy_le(le, src, 2 * BITS_PER_LONG);
  EXPECT_EQ(find_next_bit_le(le, 2 * BITS_PER_LONG, 0), 0u);
  EXPECT_EQ(find_next_bit_le(le, 2 * BITS_PER_LONG, 1), BITS_PER_LONG + 7);
}

TEST(RemapTest, RemapOntoAndFold) {
  Map old({0, 1, 2, 3}), new_map({10, 11}), src({1, 2, 5});
  Map dst;
  // Bit 1 is old's 2nd -> new's (1 % 2)nd = 11; 2 -> 10; 5 is not in old: itself.
  bitmap_remap(dst.w, src.w, old.w, new_map.w, N);
  EXPECT_EQ(dst.bits(), (std::set<unsigned>{5, 10, 11}));
  Map none;
  bitmap_remap(dst.w, src.w, old.w, none.w, N);  // an empty new map: unchanged
  EXPECT_EQ(dst.bits(), src.bits());
  // The result for src would be {5, 10, 11}, so an unchanged map shows that the call did nothing.
  // Callers need a separate destination.
  Map same = src;
  bitmap_remap(same.w, same.w, old.w, new_map.w, N);  // in place: nothing happens
  EXPECT_EQ(same.bits(), src.bits());

  // The single-bit form follows the same rule: 3 has ordinal 3 in old, 3 % 2 = 1 picks 11, and 7
  // is not in old and maps to itself.
  EXPECT_EQ(bitmap_bitremap(3, old.w, new_map.w, N), 11);
  EXPECT_EQ(bitmap_bitremap(7, old.w, new_map.w, N), 7);
  EXPECT_EQ(bitmap_pos_to_ord(old.w, 2, N), 2);
  // Ordinals count set bits from 0. An unset position has none and gives -1, while an ordinal past
  // the last set bit gives the map size.
  EXPECT_EQ(bitmap_pos_to_ord(old.w, 9, N), -1);
  EXPECT_EQ(bitmap_ord_to_pos(new_map.w, 1, N), 11u);
  EXPECT_EQ(bitmap_ord_to_pos(new_map.w, 5, N), N);

  // Bit n of orig selects the set bit with ordinal n in relmap: 0 gives 4 and 2 gives 9.
  Map relmap({4, 7, 9}), orig({0, 2});
  bitmap_onto(dst.w, orig.w, relmap.w, N);
  EXPECT_EQ(dst.bits(), (std::set<unsigned>{4, 9}));

  Map many({3, 13, 25});
  // Each bit is taken modulo 10, so 3 and 13 merge into 3, and 25 becomes 5.
  bitmap_fold(dst.w, many.w, 10, N);
  EXPECT_EQ(dst.bits(), (std::set<unsigned>{3, 5}));
}

// Passes the length without the terminating zero, as bitmap_parse takes a counted text. nbits must
// not exceed what a Map holds.
int parse_mask(const char *text, Map *m, int nbits = 64) {
  return bitmap_parse(text, static_cast<unsigned>(strlen(text)), m->w, nbits);
}

TEST(BitmapTextTest, MaskForm) {
  // Groups are 32 bits each, most significant first, so "ff,00000001" is 0xff << 32 | 1. Too many
  // digits in one group overflow even if the map has room, as with the 16-digit case; leading zero
  // groups such as in "0,0,5" do no harm.
  struct Case {
    const char *text;
    int ret;
    std::set<unsigned> bits;
  } cases[] = {
      {"ff,00000001", 0, {0, 32, 33, 34, 35, 36, 37, 38, 39}},
      {"1,00000000,00000000", -EOVERFLOW, {}},
      {"abcdef012", -EOVERFLOW, {}},
      {"0,0,5", 0, {0, 2}},
      {"ff 1", -EINVAL, {}},
      {" ff\n", 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"", -EINVAL, {}},
      {"1,", 0, {0}},  // nothing after the comma ends the text
      {"x1", -EINVAL, {}},
      {"ffffffff,ffffffff", 0, {}},
      {"8000000000000000", -EOVERFLOW, {}},
  };
  for (const Case &c : cases) {
    Map m;
    EXPECT_EQ(parse_mask(c.text, &m), c.ret) << '"' << c.text << '"';
    // An empty set beside a return of 0 means the bits are not compared here; the full mask is
    // checked by its weight below.
    if (!c.ret && !c.bits.empty())
      EXPECT_EQ(m.bits(64), c.bits) << c.text;
  }
  Map m;
  ASSERT_EQ(parse_mask("ffffffff,ffffffff", &m), 0);
  EXPECT_EQ(bitmap_weight(m.w, 64), 64);
  EXPECT_EQ(parse_mask("1ff", &m, 8), -EOVERFLOW);  // 9 significant bits into 8
  EXPECT_EQ(parse_mask("ff", &m, 8), 0);
  // Only buflen characters are read: the rest is not part of the text.
  EXPECT_EQ(bitmap_parse("5,zz", 1, m.w, 64), 0);
  // m was full before, so this also shows that parsing replaces the old bits up to nbits.
  EXPECT_EQ(m.bits(64), (std::set<unsigned>{0, 2}));
}

TEST(BitmapTextTest, ListForm) {
  // In a-b:used/group the range is cut into groups from its start, and the first "used" bits of
  // each are set. 0-9:3/4 gives 0..2, 4..6 and then 8, 9, the last group being cut off by the end
  // of the range.
  struct Case {
    const char *text;
    int ret;
    std::set<unsigned> bits;
  } cases[] = {
      {"0-3,8", 0, {0, 1, 2, 3, 8}},
      {"0-15:2/4", 0, {0, 1, 4, 5, 8, 9, 12, 13}},
      {"0-9:3/4", 0, {0, 1, 2, 4, 5, 6, 8, 9}},
      {"5-3", -EINVAL, {}},
      {"64", -ERANGE, {}},
      {"1-", -EINVAL, {}},
      {"-1", -EINVAL, {}},
      {"1--3", -EINVAL, {}},
      {"", 0, {}},
      {"1,,2,", 0, {1, 2}},
      {" 7 , 9", 0, {7, 9}},
      {"7 9", -EINVAL, {}},
      {"0-7:0/4", 0, {}},          // used 0 is allowed and sets nothing
      {"0-7:5/4", -EINVAL, {}},    // used above group
      {"0-7:2/0", -EINVAL, {}},
      {"1,2\n3", 0, {1, 2}},       // stops at the newline
      {"4294967297", -ERANGE, {}}, // does not wrap to bit 1
      {"0-63:1/4294967295", 0, {0}},
      {"a", -EINVAL, {}},
  };
  for (const Case &c : cases) {
    Map m;
    EXPECT_EQ(bitmap_parselist(c.text, m.w, 64), c.ret) << '"' << c.text << '"';
    // Unlike the mask test this also compares empty sets, since an empty list is valid and must
    // leave no bit set. After an error the map's content is not checked.
    if (!c.ret)
      EXPECT_EQ(m.bits(64), c.bits) << c.text;
  }
}

TEST(BitmapTextTest, UserBuffersAndPageBuffers) {
  alignas(64) char user[16] = "0-3,8";
  Map m;
  EXPECT_EQ(bitmap_parselist_user(user, 5, m.w, 64), 0);
  EXPECT_EQ(m.bits(64), (std::set<unsigned>{0, 1, 2, 3, 8}));
  // Reading from the fourth character on now faults, so a text of 5 fails and one of 2 succeeds.
  host::user_fault_from(user + 3);
  EXPECT_EQ(bitmap_parselist_user(user, 5, m.w, 64), -EFAULT);
  strcpy(user, "f0,1");
  EXPECT_EQ(bitmap_parse_user(user, 2, m.w, 64), 0);  // all before the fault
  EXPECT_EQ(bitmap_parse_user(user, 4, m.w, 64), -EFAULT);
  // The fault address is shared state of the host; left set, it would make later tests fail.
  host::user_fault_from(nullptr);

  // The print function finds the end of the page from the address it is given, so the buffer must
  // be page aligned. The second page keeps an overrun inside the allocation.
  char *page = static_cast<char *>(aligned_alloc(4096, 8192));
  ASSERT_NE(page, nullptr);
  unsigned long map[1] = {0x10f};
  EXPECT_EQ(bitmap_print_to_pagebuf(true, page, map, 16), 6);
  EXPECT_STREQ(page, "0-3,8\n");
  // 16 bits print as 4 hex digits and a newline; the count leaves out the terminating zero.
  EXPECT_EQ(bitmap_print_to_pagebuf(false, page, map, 16), 5);
  EXPECT_STREQ(page, "010f\n");
  // Near the end of the page only what fits is written.
  EXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4092, map, 16), 3);
  EXPECT_STREQ(page + 4092, "0-3");
  EXPECT_EQ(bitmap_print_to_pagebuf(true, page + 4095, map, 16), 0);
  free(page);
}

TEST(AtomicBitopsTest, ChangeBitsWithInterruptsMasked) {
  unsigned long map[2] = {};
  host::irq_status = ARCH_IRQ_ENABLED;
  set_bit(33, map);
  EXPECT_TRUE(test_bit(33, map));
  // The test_and_ forms return the bit's old value: 33 was set above, 34 was not.
  EXPECT_TRUE(test_and_set_bit(33, map));
  EXPECT_FALSE(test_and_set_bit(34, map));
  EXPECT_TRUE(test_and_clear_bit(34, map));
  EXPECT_FALSE(test_and_clear_bit(34, map));
  change_bit(0, map);
  EXPECT_TRUE(test_bit(0, map));
  EXPECT_TRUE(test_and_change_bit(0, map));
  EXPECT_FALSE(test_bit(0, map));
  // False means the bit was clear before, that is, the caller now holds the lock.
  EXPECT_FALSE(test_and_set_bit_lock(5, map));
  clear_bit(5, map);
  clear_bit(33, map);
  EXPECT_EQ(map[0] | map[1], 0u);
  // The interrupt state is the caller's again afterwards.
  EXPECT_EQ(host::irq_status, ARCH_IRQ_ENABLED);
  // Starting with interrupts off tells restoring the state from simply enabling them at the end.
  host::irq_status = 0;
  set_bit(1, map);
  EXPECT_EQ(host::irq_status, 0u);
  // Other tests share this variable, so it goes back to enabled.
  host::irq_status = ARCH_IRQ_ENABLED;
}

}  // namespace
}  // namespace zavik
