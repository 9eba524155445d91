// Character classes of the ISO 8859-1 character set, by table look-up.
#pragma once

#include <zavik/types.h>

namespace zavik {

inline constexpr u8 CT_UPPER = 0x01;      // upper case
inline constexpr u8 CT_LOWER = 0x02;      // lower case
inline constexpr u8 CT_DIGIT = 0x04;      // decimal digit
inline constexpr u8 CT_CNTRL = 0x08;      // control
inline constexpr u8 CT_PUNCT = 0x10;      // punctuation
inline constexpr u8 CT_SPACE = 0x20;      // white space
inline constexpr u8 CT_HEX = 0x40;        // hexadecimal letter
inline constexpr u8 CT_HARDSPACE = 0x80;  // hard space (0x20, 0xA0)

// Class masks of the 256 byte values.
extern const u8 _ctype[256];

inline u8 ctype_mask(int c) { return _ctype[static_cast<u8>(c)]; }

inline bool isalnum(int c) { return ctype_mask(c) & (CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool isalpha(int c) { return ctype_mask(c) & (CT_UPPER | CT_LOWER); }
inline bool iscntrl(int c) { return ctype_mask(c) & CT_CNTRL; }
inline bool isdigit(int c) { return static_cast<unsigned>(c - '0') < 10; }
inline bool isgraph(int c) { return ctype_mask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT); }
inline bool islower(int c) { return ctype_mask(c) & CT_LOWER; }
inline bool isprint(int c) {
  return ctype_mask(c) & (CT_PUNCT | CT_UPPER | CT_LOWER | CT_DIGIT | CT_HARDSPACE);
}
inline bool ispunct(int c) { return ctype_mask(c) & CT_PUNCT; }
inline bool isspace(int c) { return ctype_mask(c) & CT_SPACE; }
inline bool isupper(int c) { return ctype_mask(c) & CT_UPPER; }
inline bool isxdigit(int c) { return ctype_mask(c) & (CT_DIGIT | CT_HEX); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }
inline int toascii(int c) { return static_cast<unsigned char>(c) & 0x7f; }
inline bool isodigit(int c) { return c >= '0' && c <= '7'; }

// Case folding over the whole table, so the Latin-1 letters fold too.
inline unsigned char fold_lower(unsigned char c) { return isupper(c) ? c + ('a' - 'A') : c; }
inline unsigned char fold_upper(unsigned char c) { return islower(c) ? c - ('a' - 'A') : c; }
inline int tolower(int c) { return fold_lower(static_cast<unsigned char>(c)); }
inline int toupper(int c) { return fold_upper(static_cast<unsigned char>(c)); }

// Fast lower-casing of ASCII letters and digits (sets bit 0x20).
inline char _tolower(char c) { return static_cast<char>(c | 0x20); }

}  // namespace zavik
