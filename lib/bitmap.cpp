// Bitmap operations: whole-map logic and shifts, runs and aligned regions,
// conversions, remapping, and the mask and list text forms.
#include <zavik/bitmap.h>
#include <zavik/ctype.h>
#include <zavik/errno.h>
#include <zavik/kernel.h>
#include <zavik/slab.h>
#include <zavik/uaccess.h>

namespace zavik {

// Keeps sets of bits in arrays of unsigned long and combines, searches, moves, converts and parses
// them. Whole words are handled first; the last partial word is masked where its spare bits could
// change an answer, but some operations leave junk in those bits, so readers must mask them too.
// Remapping goes from a position to its ordinal in one map and back to a position in another. The
// parsers clear the map and then fill it character by character, so a failed parse can leave it
// partly filled. No lock is taken here; callers must serialise changes.
unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags) {
  return static_cast<unsigned long *>(__kmalloc(BITS_TO_LONGS(nbits) * sizeof(unsigned long), flags));
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags) {
  return bitmap_alloc(nbits, flags | __GFP_ZERO);
}

void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; ++k)
    if (a[k] != b[k])
      return 0;
  // k has stopped at the partial word. The mask drops differences past nbits, so junk there cannot
  // make equal maps differ.
  if (nbits % BITS_PER_LONG)
    if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
      return 0;
  return 1;
}

// Inverts whole words, so spare bits past nbits that were zero become ones in dst.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); ++k)
    dst[k] = ~src[k];
}

// Works upwards, so dst may be src.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits) {
  // With 64-bit words, shifting a 128-bit map by 70 gives lim 2, off 1 and rem 6: dst[0] becomes
  // src[1] >> 6 and dst[1] is cleared. A shift beyond the map makes off equal lim, and every word
  // is cleared.
  unsigned int lim = BITS_TO_LONGS(nbits);
  unsigned int off = min(shift / BITS_PER_LONG, lim);
  unsigned int rem = shift % BITS_PER_LONG;
  unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);

  for (unsigned int k = 0; off + k < lim; ++k) {
    // The low rem bits of the word above become the top bits of the result.
    unsigned long upper = 0;
    // With rem 0 the shift below would be by a full word, which the language leaves undefined; the
    // second test keeps the read inside src.
    if (rem && off + k + 1 < lim) {
      upper = src[off + k + 1];
      if (off + k + 1 == lim - 1)
        upper &= mask;
      upper <<= BITS_PER_LONG - rem;
    }
    unsigned long lower = src[off + k];
    // Spare bits must go before the shift, or they would move down into valid positions.
    if (off + k == lim - 1)
      lower &= mask;
    lower >>= rem;
    dst[k] = lower | upper;
  }
  if (off)
    memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

// Works downwards, so dst may be src.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits) {
  unsigned int lim = BITS_TO_LONGS(nbits);
  unsigned int off = min(shift / BITS_PER_LONG, lim);
  unsigned int rem = shift % BITS_PER_LONG;

  // k is signed so that the loop can end below zero, or not run at all when off equals lim. Bits
  // pushed past nbits may remain in the last word, as the result is not masked.
  for (int k = static_cast<int>(lim - off) - 1; k >= 0; --k) {
    // The top rem bits of the word below become the bottom bits of the result.
    unsigned long lower = (rem && k > 0) ? src[k - 1] >> (BITS_PER_LONG - rem) : 0;
    unsigned long upper = src[k] << rem;
    dst[k + off] = lower | upper;
  }
  if (off)
    memset(dst, 0, off * sizeof(unsigned long));
}

// One pass both stores the result and gathers its words, so the return value tells whether any bit
// is left. Masking the last word also clears the spare bits of dst.
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long result = 0;
  for (k = 0; k < lim; k++)
    result |= (dst[k] = a[k] & b[k]);
  if (nbits % BITS_PER_LONG)
    result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
    dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits) {
  for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
    dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                    unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  unsigned long result = 0;
  for (k = 0; k < lim; k++)
    result |= (dst[k] = a[k] & ~b[k]);
  if (nbits % BITS_PER_LONG)
    result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
  return result != 0;
}

int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; ++k)
    if (a[k] & b[k])
      return 1;
  if (nbits % BITS_PER_LONG)
    if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
      return 1;
  return 0;
}

// a is a subset when no bit of it survives removing those of b, so an empty a is a subset of any
// map.
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  for (k = 0; k < lim; ++k)
    if (a[k] & ~b[k])
      return 0;
  if (nbits % BITS_PER_LONG)
    if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
      return 0;
  return 1;
}

// Any nbits will do, not only a multiple of the word size; bitmap_pos_to_ord passes a position
// here to count the bits below it.
int __bitmap_weight(const unsigned long *map, unsigned int nbits) {
  unsigned int k, lim = nbits / BITS_PER_LONG;
  int w = 0;
  for (k = 0; k < lim; k++)
    w += hweight_long(map[k]);
  if (nbits % BITS_PER_LONG)
    w += hweight_long(map[k] & BITMAP_LAST_WORD_MASK(nbits));
  return w;
}

// With 64-bit words, start 60 and len 10 set bits 60-63 of the first word in the loop; the 6 bits
// left over are then set at the bottom of the next word.
void __bitmap_set(unsigned long *map, unsigned int start, int len) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

  while (len - bits_to_set >= 0) {
    *p |= mask_to_set;
    len -= bits_to_set;
    bits_to_set = BITS_PER_LONG;
    mask_to_set = ~0UL;
    p++;
  }
  // When the run lies within one word, the first and last masks meet here: start 3 and len 2 leave
  // bits 3 and 4. With nothing left over, p may already be past the map and must not be touched.
  if (len) {
    mask_to_set &= BITMAP_LAST_WORD_MASK(size);
    *p |= mask_to_set;
  }
}

// The same walk as __bitmap_set; the other bits of the first and last words keep their values.
void __bitmap_clear(unsigned long *map, unsigned int start, int len) {
  unsigned long *p = map + BIT_WORD(start);
  const unsigned int size = start + len;
  int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
  unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

  while (len - bits_to_clear >= 0) {
    *p &= ~mask_to_clear;
    len -= bits_to_clear;
    bits_to_clear = BITS_PER_LONG;
    mask_to_clear = ~0UL;
    p++;
  }
  if (len) {
    mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
    *p &= ~mask_to_clear;
  }
}

// Finds nr clear bits in a row. align_mask must be a power of two less one, and align_offset is
// added to the index before alignment is judged. Failure is a result above size, so callers must
// compare with size.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset) {
  for (;;) {
    unsigned long index = find_next_zero_bit(map, size, start);
    // With align_mask 7, a first zero bit at 5 is rounded up to 8; with align_offset 3 as well it
    // stays at 5, because 5 + 3 is a multiple of 8.
    index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
    unsigned long end = index + nr;
    if (end > size)
      return end;
    // Only one clear bit is known so far, and rounding may have moved index away from it, so the
    // whole window is searched for a set bit.
    unsigned long i = find_next_bit(map, end, index);
    if (i >= end)
      return index;
    // Every window covering bit i is ruled out, so the search goes on just past it and is sure to
    // advance.
    start = i + 1;
  }
}

// ---- Regions ---------------------------------------------------------------

namespace {

enum reg_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// A region of 2^order bits at pos: one mask within a word for small orders,
// else whole words (pos is then word-aligned).
int __reg_op(unsigned long *bitmap, unsigned int pos, int order, reg_op op) {
  unsigned int nbits_reg = 1U << order;
  unsigned int index = pos / BITS_PER_LONG;
  unsigned int offset = pos - index * BITS_PER_LONG;
  unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
  unsigned int nbitsinlong = min(nbits_reg, BITS_PER_LONG);

  // Not (1 << nbitsinlong) - 1: that overflows for a whole word.
  unsigned long mask = 1UL << (nbitsinlong - 1);
  // For order 2 the mask starts as 8, and adding 7 gives 15, four ones. For a whole word the top
  // bit plus all bits below it gives all ones.
  mask += mask - 1;
  mask <<= offset;

  switch (op) {
    case REG_OP_ISFREE:
      for (unsigned int i = 0; i < nlongs_reg; i++)
        if (bitmap[index + i] & mask)
          return 0;
      return 1;
    case REG_OP_ALLOC:
      for (unsigned int i = 0; i < nlongs_reg; i++)
        bitmap[index + i] |= mask;
      break;
    case REG_OP_RELEASE:
      for (unsigned int i = 0; i < nlongs_reg; i++)
        bitmap[index + i] &= ~mask;
      break;
  }
  // Allocating and releasing end here with 0, which bitmap_allocate_region passes on as success.
  return 0;
}

}  // namespace

// Tries only multiples of the region size: order 2 looks at 0, 4, 8 and so on. A free run lying
// across such a boundary is not found, and a tail shorter than the region is not used.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order) {
  unsigned int end;
  for (unsigned int pos = 0; (end = pos + (1U << order)) <= bits; pos = end) {
    if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
      continue;
    // The test and the setting are separate passes, so another user of the map must be kept out
    // between them.
    __reg_op(bitmap, pos, order, REG_OP_ALLOC);
    return static_cast<int>(pos);
  }
  return -ENOMEM;
}

// Clears the bits without checking that they were set; pos and order must be those of the
// allocation, or bits of a neighbouring region are lost.
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order) {
  __reg_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order) {
  if (!__reg_op(bitmap, pos, order, REG_OP_ISFREE))
    return -EBUSY;
  return __reg_op(bitmap, pos, order, REG_OP_ALLOC);
}

// ---- Conversions -----------------------------------------------------------

unsigned int bitmap_from_u32array(unsigned long *bitmap, unsigned int nbits, const u32 *buf,
                                  unsigned int nwords) {
  // On 64-bit words two array elements fill one word, low half first. Once buf runs out the
  // missing elements count as zero, so the rest of the map is cleared.
  unsigned int src_idx = 0;
  for (unsigned int dst_idx = 0; dst_idx < BITS_TO_LONGS(nbits); ++dst_idx) {
    unsigned long part = 0;
    if (src_idx < nwords)
      part = buf[src_idx++];
    if constexpr (BITS_PER_LONG == 64) {
      if (src_idx < nwords)
        part |= static_cast<unsigned long>(buf[src_idx++]) << (BITS_PER_LONG / 2);
    }
    if (dst_idx < nbits / BITS_PER_LONG) {
      bitmap[dst_idx] = part;
    } else {
      // The bits beyond the end keep their values.
      unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
      bitmap[dst_idx] = (bitmap[dst_idx] & ~mask) | (part & mask);
    }
  }
  // The number of bits really supplied: a 100-bit map and 2 elements give 64.
  return min(nbits, 32 * nwords);
}

unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *bitmap,
                                unsigned int nbits) {
  unsigned int dst_idx = 0, src_idx = 0;
  // Runs to the end of buf, not of the map, so elements beyond the map are written as zero.
  while (dst_idx < nwords) {
    unsigned long part = 0;
    if (src_idx < BITS_TO_LONGS(nbits)) {
      part = bitmap[src_idx];
      if (src_idx >= nbits / BITS_PER_LONG)
        part &= BITMAP_LAST_WORD_MASK(nbits);
      src_idx++;
    }
    buf[dst_idx++] = static_cast<u32>(part);
    if constexpr (BITS_PER_LONG == 64) {
      // An odd nwords ends with a low half; writing the high half would run past buf.
      if (dst_idx < nwords)
        buf[dst_idx++] = static_cast<u32>(part >> (BITS_PER_LONG / 2));
    }
  }
  return min(nbits, 32 * nwords);
}

// Copies whole words only; the bits of a partial last word are not written to dst.
void bitmap_copy_le(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  for (unsigned int i = 0; i < nbits / BITS_PER_LONG; i++) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if constexpr (BITS_PER_LONG == 64)
      dst[i] = __builtin_bswap64(src[i]);
    else
      dst[i] = __builtin_bswap32(static_cast<u32>(src[i]));
#else
    dst[i] = src[i];
#endif
  }
}

// ---- Remapping -------------------------------------------------------------

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits) {
  if (pos >= nbits || !test_bit(pos, buf))
    return -1;
  // The ordinal is the number of set bits below pos: with bits 4, 7 and 9 set, position 7 gives 1.
  return __bitmap_weight(buf, pos);
}

// The reverse of bitmap_pos_to_ord: with bits 4, 7 and 9 set, ord 2 gives 9. An ord with no
// matching set bit gives nbits.
unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits) {
  unsigned long pos;
  for (pos = find_first_bit(buf, nbits); pos < nbits && ord; pos = find_next_bit(buf, nbits, pos + 1))
    ord--;
  return static_cast<unsigned int>(pos);
}

// With old holding bits 4-7 and new_map bits 12-15, bit 5 of src has ordinal 1 and lands on 13.
// Bits outside old keep their positions.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits) {
  // dst is cleared before src is read, so the map cannot be remapped in place; the call then
  // changes nothing.
  if (dst == src)
    return;
  bitmap_zero(dst, nbits);

  unsigned int w = bitmap_weight(new_map, nbits);
  unsigned long oldbit;
  for_each_set_bit(oldbit, src, nbits) {
    int n = bitmap_pos_to_ord(old, static_cast<unsigned>(oldbit), nbits);
    // The test for w keeps the remainder below from dividing by zero. When new_map has fewer bits
    // than old, the remainder wraps the ordinals round, so several old bits may share one new bit.
    if (n < 0 || w == 0)
      __set_bit(oldbit, dst);  // identity
    else
      __set_bit(bitmap_ord_to_pos(new_map, n % w, nbits), dst);
  }
}

// The rule of bitmap_remap for a single bit, with no map to write.
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits) {
  int w = bitmap_weight(new_map, bits);
  int n = bitmap_pos_to_ord(old, oldbit, bits);
  if (n < 0 || w == 0)
    return oldbit;
  return static_cast<int>(bitmap_ord_to_pos(new_map, n % w, bits));
}

// Bit m of orig selects the set bit of relmap with ordinal m: with relmap 30, 33 and 36, orig bits
// 0 and 2 give 30 and 36. Bits of orig without a partner in relmap are dropped.
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits) {
  if (dst == orig)
    return;
  bitmap_zero(dst, bits);

  // m counts the set bits of relmap seen so far.
  unsigned int m = 0;
  unsigned long n;
  for_each_set_bit(n, relmap, bits) {
    if (test_bit(m, orig))
      __set_bit(n, dst);
    m++;
  }
}

// Wraps positions modulo sz, which must not be zero: with sz 8, bits 3 and 11 both land on 3.
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
                 unsigned int nbits) {
  if (dst == orig)
    return;
  bitmap_zero(dst, nbits);
  unsigned long oldbit;
  for_each_set_bit(oldbit, orig, nbits)
    __set_bit(oldbit % sz, dst);
}

// ---- Text forms ------------------------------------------------------------

namespace {

constexpr unsigned CHUNKSZ = 32;

// The next character of the text; false when a user buffer faults.
bool next_char(const char *&buf, bool is_user, int *c) {
  // Both paths convert through unsigned char, so bytes above 127 do not reach the character tests
  // as negative numbers.
  if (is_user) {
    char ch;
    if (copy_from_user(&ch, buf, 1))
      return false;
    buf++;
    *c = static_cast<unsigned char>(ch);
    return true;
  }
  *c = static_cast<unsigned char>(*buf++);
  return true;
}

// Items are n, a-b or a-b:used/group. For 0-31:2/8, ':' parks the range 0-31, '/' saves 2 as
// used_size, and 8 becomes the group size, setting bits 0, 1, 8, 9, 16, 17, 24 and 25.
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                       int nmaskbits) {
  unsigned int old_a = 0, old_b = 0;
  unsigned int group_size = 0, used_size = 0;
  int c = 0, totaldigits = 0;

  bitmap_zero(maskp, nmaskbits);
  do {
    bool at_start = true, in_range = false, in_partial_range = false;
    unsigned int a = 0, b = 0;
    // Comparing this with totaldigits later tells whether the item had a digit; blank items, as
    // between two commas, are skipped.
    int ndigits = totaldigits;

    // One number, range or range with a pattern.
    while (buflen) {
      // c outlives the pass, so old_c may be a blank skipped just before; that is how a blank
      // inside an item is noticed.
      int old_c = c;
      if (!next_char(buf, is_user, &c))
        return -EFAULT;
      buflen--;
      if (isspace(c))
        continue;
      if (c == '\0' || c == ',')
        break;
      // Blanks are allowed only before and after the whole item.
      if (totaldigits != ndigits && isspace(old_c))
        return -EINVAL;

      if (c == '/') {
        used_size = a;
        at_start = true;
        in_range = false;
        a = b = 0;
        continue;
      }
      if (c == ':') {
        old_a = a;
        old_b = b;
        at_start = true;
        in_range = false;
        in_partial_range = true;
        a = b = 0;
        continue;
      }
      if (c == '-') {
        // A number must come first and only one '-' may follow, so both -3 and 1-2-3 fail.
        if (at_start || in_range)
          return -EINVAL;
        b = 0;
        in_range = true;
        at_start = true;
        continue;
      }
      if (!isdigit(c))
        return -EINVAL;
      // A number too large for 32 bits saturates, so it fails the range
      // test instead of wrapping to a small bit number.
      unsigned int digit = c - '0';
      b = b > (~0U - digit) / 10 ? ~0U : b * 10 + digit;
      // Until a '-' is met a follows b, so a lone 5 becomes the range 5-5.
      if (!in_range)
        a = b;
      at_start = false;
      totaldigits++;
    }
    if (ndigits == totaldigits)
      continue;  // empty item

    if (in_partial_range) {
      group_size = a;
      a = old_a;
      b = old_b;
      old_a = old_b = 0;
    } else {
      // A plain range is a single group used in full: 3-6 gives 4 for both sizes, and the loop
      // below runs once.
      used_size = group_size = b - a + 1;
    }
    if (at_start && in_range)
      return -EINVAL;  // no number after '-'
    // A group size of 0 would keep the loop below from ever advancing.
    if (!(a <= b) || group_size == 0 || !(used_size <= group_size))
      return -EINVAL;
    if (b >= static_cast<unsigned>(nmaskbits))
      return -ERANGE;
    // 64-bit steps: a group larger than the map must not wrap the index.
    for (unsigned long long start = a; start <= b; start += group_size) {
      // The last group may be cut short: in 0-9:4/8 the group at 8 has only 2 bits left, so 2 are
      // set instead of 4.
      unsigned int off = min(static_cast<unsigned int>(b - start + 1), used_size);
      bitmap_set(maskp, static_cast<unsigned int>(start), off);
    }
  } while (buflen && c == ',');
  return 0;
}

}  // namespace

// Reads hexadecimal chunks of 32 bits, the highest first: 1,00000003 sets bits 32, 1 and 0.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits) {
  int c = 0, totaldigits = 0, nchunks = 0, nbits = 0;

  bitmap_zero(maskp, nmaskbits);
  do {
    u32 chunk = 0;
    int ndigits = totaldigits;

    // One chunk: up to the next ',' or NUL.
    while (buflen) {
      int old_c = c;
      if (!next_char(buf, is_user, &c))
        return -EFAULT;
      buflen--;
      if (isspace(c))
        continue;
      // White space inside the text (not at its end) is an error.
      if (totaldigits && c && isspace(old_c))
        return -EINVAL;
      if (c == '\0' || c == ',')
        break;
      if (!isxdigit(c))
        return -EINVAL;
      // A ninth digit would not fit the 32-bit chunk.
      if (chunk & ~((1UL << (CHUNKSZ - 4)) - 1))
        return -EOVERFLOW;
      chunk = (chunk << 4) | hex_to_bin(static_cast<char>(c));
      totaldigits++;
    }
    // Unlike in the list form, a chunk without digits is an error, and so is an empty text.
    if (ndigits == totaldigits)
      return -EINVAL;
    // Goes on to the loop's condition with nchunks still 0, so zeros in front do not count towards
    // the width.
    if (nchunks == 0 && chunk == 0)
      continue;  // leading zero chunks

    // Each new chunk is lower than those before it, so they move up 32 bits to make room.
    __bitmap_shift_left(maskp, maskp, CHUNKSZ, nmaskbits);
    *maskp |= chunk;
    nchunks++;
    // The top chunk counts only up to its highest set bit: f fits a 4-bit map, while 1f needs 5
    // bits and fails.
    nbits += (nchunks == 1) ? fls(chunk) : CHUNKSZ;
    if (nbits > nmaskbits)
      return -EOVERFLOW;
  } while (buflen && c == ',');
  return 0;
}

int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                      int nmaskbits) {
  // Passing this range test does not mean that the memory can be read; a later fault on a
  // character also ends in -EFAULT.
  if (!access_ok(ubuf, ulen))
    return -EFAULT;
  return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits) {
  // Without a newline, end is the closing NUL, so the length is right either way.
  const char *end = strchrnul(buf, '\n');
  return __bitmap_parselist(buf, static_cast<unsigned int>(end - buf), 0, maskp, nmaskbits);
}

int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits) {
  if (!access_ok(ubuf, ulen))
    return -EFAULT;
  return __bitmap_parselist(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits) {
  constexpr uintptr_t PAGE_SIZE = 4096;
  // The rest of buf's page (a whole page for a page-aligned buffer).
  ptrdiff_t len = static_cast<ptrdiff_t>(PAGE_SIZE - reinterpret_cast<uintptr_t>(buf) % PAGE_SIZE);
  // A single byte would hold only the closing NUL.
  if (len <= 1)
    return 0;
  return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
              : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

}  // namespace zavik
