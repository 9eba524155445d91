// Bitmaps of n bits: arrays of BITS_TO_LONGS(n) unsigned longs (32-bit words
// on the target), bit k in word k / BITS_PER_LONG. Bits of the last word at or
// above n are "beyond the end": questions and counts mask them off, whole-map
// results (complement, or, xor, shifts) may leave anything there.
//
// The plain operations take no lock and are not atomic: callers serialise.
#pragma once

#include <zavik/bitops.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

// Bits at and above start within its word; bits below nbits within the last word.
constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start) {
  return ~0UL << (start & (BITS_PER_LONG - 1));
}
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits) {
  return ~0UL >> (-nbits & (BITS_PER_LONG - 1));
}

// kmalloc'ed bitmaps; NULL when memory runs out.
[[nodiscard]] unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
[[nodiscard]] unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const unsigned long *bitmap);

// Whole-map operations (lib/bitmap.cpp).
int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                    unsigned int nbits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_weight(const unsigned long *map, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);

inline void bitmap_zero(unsigned long *dst, unsigned int nbits) {
  memset(dst, 0, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_fill(unsigned long *dst, unsigned int nbits) {
  memset(dst, 0xff, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  memcpy(dst, src, BITS_TO_LONGS(nbits) * sizeof(unsigned long));
}
inline int bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                      unsigned int nbits) {
  return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                      unsigned int nbits) {
  __bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                       unsigned int nbits) {
  __bitmap_xor(dst, a, b, nbits);
}
inline int bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                         unsigned int nbits) {
  return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits) {
  __bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b,
                              unsigned int nbits) {
  return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits) {
  return __bitmap_subset(a, b, nbits);
}
inline bool bitmap_empty(const unsigned long *src, unsigned nbits) {
  return find_first_bit(src, nbits) == nbits;
}
inline bool bitmap_full(const unsigned long *src, unsigned int nbits) {
  return find_first_zero_bit(src, nbits) == nbits;
}
inline int bitmap_weight(const unsigned long *src, unsigned int nbits) {
  return __bitmap_weight(src, nbits);
}
inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits) {
  __bitmap_set(map, start, static_cast<int>(nbits));
}
inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits) {
  __bitmap_clear(map, start, static_cast<int>(nbits));
}
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                               unsigned int nbits) {
  __bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                              unsigned int nbits) {
  __bitmap_shift_left(dst, src, shift, nbits);
}

// The first run of nr clear bits at or after start whose index i satisfies
// ((i + align_offset) & align_mask) == 0; a result above size means none.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                unsigned long start, unsigned int nr,
                                                unsigned long align_mask) {
  return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Aligned regions of 2^order bits.
int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);

// Conversions to and from arrays of 32-bit words; return min(nbits, 32 x nwords).
unsigned int bitmap_from_u32array(unsigned long *bitmap, unsigned int nbits, const u32 *buf,
                                  unsigned int nwords);
unsigned int bitmap_to_u32array(u32 *buf, unsigned int nwords, const unsigned long *bitmap,
                                unsigned int nbits);
// Copies the whole words of src into little-endian (byte-numbered) order.
void bitmap_copy_le(unsigned long *dst, const unsigned long *src, unsigned int nbits);

// Remapping; each does nothing when dst is the source array.
int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *new_map, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_map, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
                 unsigned int nbits);

// Text forms. The mask form: comma-separated 32-bit hex chunks, most
// significant first. The list form: "a", "a-b" and "a-b:used/group" items.
// 0, -EINVAL, -EOVERFLOW, -ERANGE or -EFAULT; the map holds what was parsed
// before an error.
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits);
inline int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *maskp,
                        int nmaskbits) {
  return __bitmap_parse(buf, buflen, 0, maskp, nmaskbits);
}
int bitmap_parse_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                      int nmaskbits);
// Parses up to the first newline or the end of buf.
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(const char __user *ubuf, unsigned int ulen, unsigned long *maskp,
                          int nmaskbits);
// Writes "%*pbl\n" (list) or "%*pb\n" into the rest of buf's page; returns
// the characters written, 0 when fewer than 2 bytes remain.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

}  // namespace zavik
