// Bit operations on words and on bitmaps (arrays of unsigned long: 32-bit
// words on the target, bit n in word n / BITS_PER_LONG), bit search and
// population counts.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

namespace zavik {

inline constexpr unsigned BITS_PER_BYTE = 8;
inline constexpr unsigned BITS_PER_LONG = 8 * sizeof(unsigned long);

#define BIT(nr) (1UL << (nr))
#define BIT_ULL(nr) (1ULL << (nr))
#define BIT_MASK(nr) (1UL << ((nr) % ::zavik::BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / ::zavik::BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + ::zavik::BITS_PER_LONG - 1) / ::zavik::BITS_PER_LONG)
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
// Contiguous mask of bits l..h (h >= l) of a long.
#define GENMASK(h, l) (((~0UL) << (l)) & (~0UL >> (::zavik::BITS_PER_LONG - 1 - (h))))

// ---- Single bits in memory -------------------------------------------------

// Atomic with respect to interrupts: the processor's library masks interrupts
// around the read-modify-write (arch/mips/lib/bitops.cpp).
void __mips_set_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr);

inline void set_bit(unsigned long nr, volatile unsigned long *addr) { __mips_set_bit(nr, addr); }
inline void clear_bit(unsigned long nr, volatile unsigned long *addr) { __mips_clear_bit(nr, addr); }
inline void change_bit(unsigned long nr, volatile unsigned long *addr) { __mips_change_bit(nr, addr); }
inline bool test_and_set_bit(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_set_bit(nr, addr);
}
inline bool test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_set_bit_lock(nr, addr);
}
inline bool test_and_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_clear_bit(nr, addr);
}
inline bool test_and_change_bit(unsigned long nr, volatile unsigned long *addr) {
  return __mips_test_and_change_bit(nr, addr);
}
inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr) {
  barrier();
  __mips_clear_bit(nr, addr);
}

// Non-atomic forms: the caller serialises.
inline void __set_bit(unsigned long nr, volatile unsigned long *addr) {
  addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}
inline void __clear_bit(unsigned long nr, volatile unsigned long *addr) {
  addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}
inline void __change_bit(unsigned long nr, volatile unsigned long *addr) {
  addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}
inline bool __test_and_set_bit(unsigned long nr, volatile unsigned long *addr) {
  unsigned long old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
inline bool __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr) {
  unsigned long old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
inline bool __test_and_change_bit(unsigned long nr, volatile unsigned long *addr) {
  unsigned long old = addr[BIT_WORD(nr)];
  addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
  return old & BIT_MASK(nr);
}
inline bool test_bit(unsigned long nr, const volatile unsigned long *addr) {
  return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

// ---- Bits of one word ------------------------------------------------------

// Index of the lowest set bit; word must not be 0.
inline unsigned long __ffs(unsigned long word) { return __builtin_ctzl(word); }
// Index of the highest set bit; word must not be 0.
inline unsigned long __fls(unsigned long word) {
  return BITS_PER_LONG - 1 - __builtin_clzl(word);
}
// Index of the lowest clear bit; word must not be all ones.
inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
// 1-based position of the lowest / highest set bit, 0 for 0.
inline int ffs(int x) { return x ? __builtin_ctz(static_cast<unsigned>(x)) + 1 : 0; }
inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
inline int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
inline int fls_long(unsigned long x) { return x ? BITS_PER_LONG - __builtin_clzl(x) : 0; }

constexpr u32 rol32(u32 word, unsigned shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
inline u32 ror32(u32 word, unsigned shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }

// Population counts by parallel bit summing (lib/hweight.cpp).
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

inline unsigned int hweight32(unsigned int w) { return __sw_hweight32(w); }
inline unsigned int hweight16(unsigned int w) { return __sw_hweight16(w); }
inline unsigned int hweight8(unsigned int w) { return __sw_hweight8(w); }
inline unsigned long hweight64(u64 w) { return __sw_hweight64(w); }
inline unsigned long hweight_long(unsigned long w) {
  return sizeof(w) == 4 ? __sw_hweight32(static_cast<unsigned>(w)) : __sw_hweight64(w);
}

// Set bits of a byte range.
size_t memweight(const void *ptr, size_t bytes);

// ---- Bit search (lib/find_bit.cpp) -----------------------------------------
//
// Each returns the bit number found, or size when there is none.

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size) {
  return find_next_bit(addr, size, 0);
}
inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size) {
  return find_next_zero_bit(addr, size, 0);
}
// Highest set bit below size.
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);

// Little-endian bitmaps: bit k is bit k % 8 of byte k / 8.
unsigned long find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset);
unsigned long find_next_bit_le(const void *addr, unsigned long size, unsigned long offset);

#define for_each_set_bit(bit, addr, size)                              \
  for ((bit) = ::zavik::find_first_bit((addr), (size)); (bit) < (size); \
       (bit) = ::zavik::find_next_bit((addr), (size), (bit) + 1))

#define for_each_set_bit_from(bit, addr, size)                               \
  for ((bit) = ::zavik::find_next_bit((addr), (size), (bit)); (bit) < (size); \
       (bit) = ::zavik::find_next_bit((addr), (size), (bit) + 1))

#define for_each_clear_bit(bit, addr, size)                                   \
  for ((bit) = ::zavik::find_first_zero_bit((addr), (size)); (bit) < (size); \
       (bit) = ::zavik::find_next_zero_bit((addr), (size), (bit) + 1))

}  // namespace zavik
