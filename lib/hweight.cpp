// Population counts by parallel bit summing: pairs, then nibbles, then bytes.
#include <zavik/bitops.h>

namespace zavik {

// Counts set bits with no loop or table, for 8 to 64 bits; the 64-bit count adds those of its two
// halves.
unsigned int __sw_hweight32(unsigned int w) {
  w -= (w >> 1) & 0x55555555u;
  w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
  w = (w + (w >> 4)) & 0x0f0f0f0fu;
  // The multiply adds all four byte sums into the top byte; at most 32, the total cannot overflow
  // it.
  return (w * 0x01010101u) >> 24;
}

unsigned int __sw_hweight16(unsigned int w) {
  unsigned int res = (w & 0xffff) - ((w >> 1) & 0x5555);
  res = (res & 0x3333) + ((res >> 2) & 0x3333);
  res = (res + (res >> 4)) & 0x0f0f;
  return (res + (res >> 8)) & 0x00ff;
}

unsigned int __sw_hweight8(unsigned int w) {
  unsigned int res = (w & 0xff) - ((w >> 1) & 0x55);
  res = (res & 0x33) + ((res >> 2) & 0x33);
  return (res + (res >> 4)) & 0x0f;
}

unsigned long __sw_hweight64(u64 w) {
  return __sw_hweight32(static_cast<u32>(w >> 32)) + __sw_hweight32(static_cast<u32>(w));
}

}  // namespace zavik
