// Search for set and clear bits in bitmaps, in native and little-endian
// (byte-numbered) bit order.
#include <zavik/bitops.h>
#include <zavik/kernel.h>

namespace zavik {

namespace {

// Bits at and above start within its word.
inline unsigned long first_word_mask(unsigned long start) { return ~0UL << (start % BITS_PER_LONG); }

// invert is XORed into each word read: 0 looks for set bits, ~0UL for clear ones, so one loop
// serves both. Returns nbits when nothing is found.
unsigned long _find_next_bit(const unsigned long *addr, unsigned long nbits, unsigned long start,
                             unsigned long invert) {
  if (unlikely(start >= nbits))
    return nbits;

  // Bits below start are masked off in this first word only; later words are taken whole.
  unsigned long tmp = (addr[start / BITS_PER_LONG] ^ invert) & first_word_mask(start);
  start = round_down(start, BITS_PER_LONG);
  while (!tmp) {
    start += BITS_PER_LONG;
    if (start >= nbits)
      return nbits;
    tmp = addr[start / BITS_PER_LONG] ^ invert;
  }
  // The last word may hold bits past nbits, and inverted padding counts as a hit, so the result is
  // capped: with nbits 40, a hit at 45 gives 40.
  return min(start + __ffs(tmp), nbits);
}

// Word i of a little-endian bitmap, with bit k % BITS_PER_LONG of the result
// being bit k of the map.
inline unsigned long le_word(const void *addr, unsigned long i) {
  unsigned long w;
  __builtin_memcpy(&w, static_cast<const unsigned long *>(addr) + i, sizeof(w));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Swapping puts the map's first byte into the lowest bits, where __ffs expects bit 0.
  w = sizeof(w) == 4 ? __builtin_bswap32(static_cast<u32>(w)) : __builtin_bswap64(w);
#endif
  return w;
}

unsigned long _find_next_bit_le(const void *addr, unsigned long nbits, unsigned long start,
                                unsigned long invert) {
  if (unlikely(start >= nbits))
    return nbits;

  unsigned long tmp = (le_word(addr, start / BITS_PER_LONG) ^ invert) & first_word_mask(start);
  start = round_down(start, BITS_PER_LONG);
  while (!tmp) {
    start += BITS_PER_LONG;
    if (start >= nbits)
      return nbits;
    tmp = le_word(addr, start / BITS_PER_LONG) ^ invert;
  }
  return min(start + __ffs(tmp), nbits);
}

}  // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset) {
  return _find_next_bit(addr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset) {
  return _find_next_bit(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size) {
  if (size) {
    // Drops the unused top bits of the last word. With 32-bit longs and size 40, -size % 32 is 24,
    // leaving mask 0xff for bits 32 to 39; a size of 64 shifts by 0 and keeps the whole word.
    unsigned long val = ~0UL >> (-size % BITS_PER_LONG);
    unsigned long idx = (size - 1) / BITS_PER_LONG;
    do {
      val &= addr[idx];
      if (val)
        return idx * BITS_PER_LONG + __fls(val);
      // Only the last word is partial; the ones below count in full.
      val = ~0UL;
    } while (idx--);
  }
  return size;
}

unsigned long find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset) {
  return _find_next_bit_le(addr, size, offset, ~0UL);
}

unsigned long find_next_bit_le(const void *addr, unsigned long size, unsigned long offset) {
  return _find_next_bit_le(addr, size, offset, 0UL);
}

}  // namespace zavik
