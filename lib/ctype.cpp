// The character-class table: ASCII plus the ISO 8859-1 upper half.
#include <zavik/ctype.h>

namespace zavik {

namespace {

// The tests run in ascending order and each leans on the ones above having returned, so only upper
// bounds are checked. For example 0x41 fails c <= 0x40 and stops at c <= 0x46, giving CT_UPPER |
// CT_HEX.
constexpr u8 class_of(unsigned c) {
  if (c <= 0x08) return CT_CNTRL;
  if (c <= 0x0d) return CT_CNTRL | CT_SPACE;
  if (c <= 0x1f) return CT_CNTRL;
  if (c == 0x20) return CT_SPACE | CT_HARDSPACE;
  if (c <= 0x2f) return CT_PUNCT;
  // Digits do not carry CT_HEX, so a hex-digit test has to accept CT_DIGIT as well.
  if (c <= 0x39) return CT_DIGIT;
  if (c <= 0x40) return CT_PUNCT;
  if (c <= 0x46) return CT_UPPER | CT_HEX;
  if (c <= 0x5a) return CT_UPPER;
  if (c <= 0x60) return CT_PUNCT;
  if (c <= 0x66) return CT_LOWER | CT_HEX;
  if (c <= 0x7a) return CT_LOWER;
  if (c <= 0x7e) return CT_PUNCT;
  if (c == 0x7f) return CT_CNTRL;
  if (c <= 0x9f) return 0;
  if (c == 0xa0) return CT_SPACE | CT_HARDSPACE;
  if (c <= 0xbf) return CT_PUNCT;
  // Must precede the c <= 0xde test, which would otherwise class this sign as an upper-case
  // letter.
  if (c == 0xd7) return CT_PUNCT;
  if (c <= 0xde) return CT_UPPER;
  if (c == 0xf7) return CT_PUNCT;
  return CT_LOWER;  // 0xdf-0xf6, 0xf8-0xff
}

struct ctype_table {
  u8 v[256];
  constexpr ctype_table() : v{} {
    for (unsigned c = 0; c < 256; c++)
      v[c] = class_of(c);
  }
};

constexpr ctype_table table;

}  // namespace

// The macros spell out all 256 entries from the compile-time table, so no start-up code has to
// fill the array.
constinit const u8 _ctype[256] = {
#define R4(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3]
#define R16(i) R4(i), R4(i + 4), R4(i + 8), R4(i + 12)
#define R64(i) R16(i), R16(i + 16), R16(i + 32), R16(i + 48)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R16
#undef R4
};

}  // namespace zavik
