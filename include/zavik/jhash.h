// The Jenkins lookup3 hash: jhash over bytes, jhash2 over 32-bit words and
// the fixed-word forms. Byte keys are read as big-endian words (the
// processor's order), so the host computes the same values as the target.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr u32 JHASH_INITVAL = 0xdeadbeef;

inline constexpr u32 jhash_rol32(u32 word, unsigned shift) { return (word << shift) | (word >> (32 - shift)); }

// Mixes three words reversibly.
__always_inline void __jhash_mix(u32 &a, u32 &b, u32 &c) {
  a -= c; a ^= jhash_rol32(c, 4);  c += b;
  b -= a; b ^= jhash_rol32(a, 6);  a += c;
  c -= b; c ^= jhash_rol32(b, 8);  b += a;
  a -= c; a ^= jhash_rol32(c, 16); c += b;
  b -= a; b ^= jhash_rol32(a, 19); a += c;
  c -= b; c ^= jhash_rol32(b, 4);  b += a;
}

// Final mixing of three words into c.
__always_inline void __jhash_final(u32 &a, u32 &b, u32 &c) {
  c ^= b; c -= jhash_rol32(b, 14);
  a ^= c; a -= jhash_rol32(c, 11);
  b ^= a; b -= jhash_rol32(a, 25);
  c ^= b; c -= jhash_rol32(b, 16);
  a ^= c; a -= jhash_rol32(c, 4);
  b ^= a; b -= jhash_rol32(a, 14);
  c ^= b; c -= jhash_rol32(b, 24);
}

inline u32 __jhash_load_be32(const u8 *p) {
  return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
}

// Hash of length bytes at key.
inline u32 jhash(const void *key, u32 length, u32 initval) {
  const u8 *k = static_cast<const u8 *>(key);
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + length + initval;

  while (length > 12) {
    a += __jhash_load_be32(k);
    b += __jhash_load_be32(k + 4);
    c += __jhash_load_be32(k + 8);
    __jhash_mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // The last 1 to 12 bytes, least significant byte first.
  switch (length) {
    case 12: c += static_cast<u32>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<u32>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<u32>(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += static_cast<u32>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<u32>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<u32>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<u32>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<u32>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<u32>(k[1]) << 8; [[fallthrough]];
    case 1:
      a += k[0];
      __jhash_final(a, b, c);
      break;
    case 0:
      break;
  }
  return c;
}

// Hash of length 32-bit words at k.
inline u32 jhash2(const u32 *k, u32 length, u32 initval) {
  u32 a, b, c;
  a = b = c = JHASH_INITVAL + (length << 2) + initval;

  while (length > 3) {
    a += k[0];
    b += k[1];
    c += k[2];
    __jhash_mix(a, b, c);
    length -= 3;
    k += 3;
  }
  switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
      a += k[0];
      __jhash_final(a, b, c);
      break;
    case 0:
      break;
  }
  return c;
}

inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval) {
  a += initval;
  b += initval;
  c += initval;
  __jhash_final(a, b, c);
  return c;
}

inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
  return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3 << 2));
}
inline u32 jhash_2words(u32 a, u32 b, u32 initval) {
  return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2 << 2));
}
inline u32 jhash_1word(u32 a, u32 initval) { return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1 << 2)); }

}  // namespace zavik
