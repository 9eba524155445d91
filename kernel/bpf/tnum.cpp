// Tristate number arithmetic for the verifier: each operation gives the
// tightest tnum it can prove for every pair of values its operands allow.
#include <zavik/kernel.h>
#include <zavik/tnum.h>

namespace zavik {

namespace {

// Index of the highest set bit plus one, over all 64 bits; 0 for 0.
int fls64(u64 x) {
  u32 hi = static_cast<u32>(x >> 32);
  if (hi)
    return 64 - __builtin_clz(hi);
  u32 lo = static_cast<u32>(x);
  return lo ? 32 - __builtin_clz(lo) : 0;
}

}  // namespace

tnum tnum_range(u64 min, u64 max) {
  u64 chi = min ^ max;
  int bits = fls64(chi);
  if (bits > 63)
    return tnum_unknown;
  u64 delta = (1ull << bits) - 1;
  return {min & ~delta, delta};
}

tnum tnum_lshift(tnum a, u8 shift) { return {a.value << shift, a.mask << shift}; }

tnum tnum_rshift(tnum a, u8 shift) { return {a.value >> shift, a.mask >> shift}; }

tnum tnum_add(tnum a, tnum b) {
  u64 sm = a.mask + b.mask;
  u64 sv = a.value + b.value;
  u64 sigma = sm + sv;
  u64 chi = sigma ^ sv;  // the bits a carry from an unknown bit may reach
  u64 mu = chi | a.mask | b.mask;
  return {sv & ~mu, mu};
}

tnum tnum_sub(tnum a, tnum b) {
  u64 dv = a.value - b.value;
  u64 alpha = dv + a.mask;
  u64 beta = dv - b.mask;
  u64 chi = alpha ^ beta;
  u64 mu = chi | a.mask | b.mask;
  return {dv & ~mu, mu};
}

tnum tnum_and(tnum a, tnum b) {
  u64 alpha = a.value | a.mask;
  u64 beta = b.value | b.mask;
  u64 v = a.value & b.value;
  return {v, alpha & beta & ~v};
}

tnum tnum_or(tnum a, tnum b) {
  u64 v = a.value | b.value;
  u64 mu = a.mask | b.mask;
  return {v, mu & ~v};
}

tnum tnum_xor(tnum a, tnum b) {
  u64 v = a.value ^ b.value;
  u64 mu = a.mask | b.mask;
  return {v & ~mu, mu};
}

namespace {

// acc plus v shifted left by each set bit position of m, each term unknown.
tnum hma(tnum acc, u64 v, u64 m) {
  while (m) {
    if (m & 1)
      acc = tnum_add(acc, tnum{0, v});
    m >>= 1;
    v <<= 1;
  }
  return acc;
}

}  // namespace

tnum tnum_mul(tnum a, tnum b) {
  u64 pi = a.value * b.value;
  tnum acc = hma(tnum_const(pi), a.mask, b.mask | b.value);
  return hma(acc, b.mask, a.value);
}

tnum tnum_intersect(tnum a, tnum b) {
  u64 v = a.value | b.value;
  u64 mu = a.mask & b.mask;
  return {v & ~mu, mu};
}

tnum tnum_cast(tnum a, u8 size) {
  u64 keep = size >= 8 ? ~0ull : (1ull << (size * 8)) - 1;
  return {a.value & keep, a.mask & keep};
}

bool tnum_is_aligned(tnum a, u64 size) {
  if (!size)
    return true;
  return ((a.value | a.mask) & (size - 1)) == 0;
}

bool tnum_in(tnum a, tnum b) {
  if (b.mask & ~a.mask)
    return false;
  b.value &= ~a.mask;
  return a.value == b.value;
}

int tnum_strn(char *str, size_t size, tnum a) {
  return snprintf(str, size, "(%#llx; %#llx)", static_cast<unsigned long long>(a.value),
                  static_cast<unsigned long long>(a.mask));
}

int tnum_sbin(char *str, size_t size, tnum a) {
  for (size_t n = 64; n; n--) {
    if (n < size) {
      if (a.mask & 1)
        str[n - 1] = 'x';
      else if (a.value & 1)
        str[n - 1] = '1';
      else
        str[n - 1] = '0';
    }
    a.mask >>= 1;
    a.value >>= 1;
  }
  str[size - 1 < 64 ? size - 1 : 64] = '\0';
  return 64;
}

}  // namespace zavik
