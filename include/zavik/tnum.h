// Tristate numbers: what is known about the bits of a 64-bit value. Each bit
// is known 0, known 1 or unknown; `value` holds the known ones, `mask` the
// unknown ones, and no bit is set in both. The verifier follows scalars and
// pointer offsets with them (kernel/bpf/tnum.cpp). Pure functions, no
// allocation.
#pragma once

#include <zavik/types.h>

namespace zavik {

struct tnum {
  u64 value;
  u64 mask;
};

inline constexpr tnum tnum_unknown = {0, ~0ull};

// The constant v.
inline constexpr tnum tnum_const(u64 v) { return {v, 0}; }
// The smallest tnum holding every value from min to max (unsigned).
tnum tnum_range(u64 min, u64 max);
// Logical shifts by shift (below 64).
tnum tnum_lshift(tnum a, u8 shift);
tnum tnum_rshift(tnum a, u8 shift);
tnum tnum_add(tnum a, tnum b);
tnum tnum_sub(tnum a, tnum b);
tnum tnum_and(tnum a, tnum b);
tnum tnum_or(tnum a, tnum b);
tnum tnum_xor(tnum a, tnum b);
tnum tnum_mul(tnum a, tnum b);
// What both a and b say; where they disagree on a known bit it is known 1.
tnum tnum_intersect(tnum a, tnum b);
// The low size bytes (1, 2 or 4); the rest known 0.
tnum tnum_cast(tnum a, u8 size);
// Whether every value of a is a multiple of size (a power of two; 0 passes).
bool tnum_is_aligned(tnum a, u64 size);
// Whether every value of b is also a value of a.
bool tnum_in(tnum a, tnum b);
// "(value; mask)" in hexadecimal, bounded by size and terminated; returns
// the untruncated length.
int tnum_strn(char *str, size_t size, tnum a);
// The 64 bits as 'x', '1' or '0', most significant first, of which those
// below size - 1 are stored; the terminator goes to min(size - 1, 64).
// size must be at least 1. Returns 64.
int tnum_sbin(char *str, size_t size, tnum a);

inline constexpr bool tnum_is_const(tnum a) { return a.mask == 0; }
inline constexpr bool tnum_is_unknown(tnum a) { return a.mask == ~0ull; }
inline constexpr bool tnum_equals_const(tnum a, u64 b) { return tnum_is_const(a) && a.value == b; }

// Room for tnum_strn's longest text.
inline constexpr size_t TNUM_STR_SIZE = 48;

}  // namespace zavik
