// SipHash-2-4 and HalfSipHash-1-3. On this 32-bit processor each 64-bit
// rotation is composed of 32-bit shifts, so the 32-bit variant is the cheap one.
#include <zavik/bitops.h>
#include <zavik/siphash.h>

namespace zavik {

namespace {

// Computes keyed hashes of 64 bits (sip_state) and 32 bits (hsip_state) over buffers or integers
// passed by value. Both take the same path: the constructor mixes in the key, block absorbs each
// full little-endian word, and finish absorbs a last block of leftover bytes and length, then
// returns the hash. A state serves one hash, since finish changes it. The integer forms return
// what the buffer forms give for the same words stored little-endian.
inline u64 rol64(u64 x, unsigned n) { return (x << n) | (x >> (64 - n)); }

// Byte i lands at bit 8 * i, so 01 02 03 gives 0x030201 at any alignment and byte order. n runs
// from 0, which gives 0, to 8; more would shift past 64 bits.
inline u64 le64_bytes(const u8 *p, size_t n) {
  u64 v = 0;
  for (size_t i = 0; i < n; i++)
    v |= static_cast<u64>(p[i]) << (8 * i);
  return v;
}

// The compiler is told to assume SIPHASH_ALIGNMENT, so a misaligned p is undefined behaviour. The
// big-endian swap makes the value equal le64_bytes(p, 8).
inline u64 load_le64_aligned(const u8 *p) {
  u64 v;
  __builtin_memcpy(&v, __builtin_assume_aligned(p, SIPHASH_ALIGNMENT), sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

inline u32 load_le32_aligned(const u8 *p) {
  u32 v;
  __builtin_memcpy(&v, __builtin_assume_aligned(p, HSIPHASH_ALIGNMENT), sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

struct sip_state {
  u64 v0, v1, v2, v3;

  explicit sip_state(const siphash_key_t *key)
      : v0(0x736f6d6570736575ULL ^ key->key[0]),
        v1(0x646f72616e646f6dULL ^ key->key[1]),
        v2(0x6c7967656e657261ULL ^ key->key[0]),
        v3(0x7465646279746573ULL ^ key->key[1]) {}

  // Inlined: called out of line the state goes through memory every round.
  [[gnu::always_inline]] void round() {
    v0 += v1;
    v1 = rol64(v1, 13);
    v1 ^= v0;
    v0 = rol64(v0, 32);
    v2 += v3;
    v3 = rol64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rol64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rol64(v1, 17);
    v1 ^= v2;
    v2 = rol64(v2, 32);
  }

  [[gnu::always_inline]] void block(u64 m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }

  // b is the last block: trailing bytes with the length in its top byte.
  [[gnu::always_inline]] u64 finish(u64 b) {
    block(b);
    v2 ^= 0xff;
    round();
    round();
    round();
    round();
    return (v0 ^ v1) ^ (v2 ^ v3);
  }
};

// The trailing bytes of an aligned buffer: a whole word first when there is one.
inline u64 le64_tail_aligned(const u8 *p, size_t n) {
  if (n < 4)
    return le64_bytes(p, n);
  // For n = 6 the word fills bits 0 to 31 and bytes 4 and 5 fill bits 32 to 47; for n = 4 the
  // second part is 0.
  return load_le32_aligned(p) | le64_bytes(p + 4, n - 4) << 32;
}

// Only the low 8 bits of len survive: 260 gives the same as 4. At most 7 trailing bytes fill bits
// 0 to 55, so OR joins the two without overlap. The cast comes first because a 32-bit size_t
// cannot be shifted by 56.
inline u64 sip_last(size_t len) { return static_cast<u64>(len) << 56; }

// Aligned picks the loads at compile time and does not change the hash. A 13-byte buffer runs one
// block and leaves 5 bytes for finish; when no bytes are left over, finish still runs on a block
// holding just the length.
template <bool Aligned>
u64 siphash_buffer(const void *data, size_t len, const siphash_key_t *key) {
  const auto *p = static_cast<const u8 *>(data);
  sip_state s(key);
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; i++, p += 8)
    s.block(Aligned ? load_le64_aligned(p) : le64_bytes(p, 8));
  return s.finish(sip_last(len) | (Aligned ? le64_tail_aligned(p, len & 7) : le64_bytes(p, len & 7)));
}

struct hsip_state {
  u32 v0, v1, v2, v3;

  explicit hsip_state(const hsiphash_key_t *key)
      : v0(key->key[0]), v1(key->key[1]), v2(0x6c796765 ^ key->key[0]),
        v3(0x74656462 ^ key->key[1]) {}

  void round() {
    v0 += v1;
    v1 = rol32(v1, 5);
    v1 ^= v0;
    v0 = rol32(v0, 16);
    v2 += v3;
    v3 = rol32(v3, 8);
    v3 ^= v2;
    v0 += v3;
    v3 = rol32(v3, 7);
    v3 ^= v0;
    v2 += v1;
    v1 = rol32(v1, 13);
    v1 ^= v2;
    v2 = rol32(v2, 16);
  }

  void block(u32 m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  u32 finish(u32 b) {
    block(b);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v1 ^ v3;
  }
};

// At most 3 trailing bytes fill bits 0 to 23, leaving the top byte for len modulo 256.
inline u32 hsip_last(size_t len) { return static_cast<u32>(len) << 24; }

template <bool Aligned>
u32 hsiphash_buffer(const void *data, size_t len, const hsiphash_key_t *key) {
  const auto *p = static_cast<const u8 *>(data);
  hsip_state s(key);
  const size_t blocks = len / 4;
  for (size_t i = 0; i < blocks; i++, p += 4)
    s.block(Aligned ? load_le32_aligned(p) : static_cast<u32>(le64_bytes(p, 4)));
  return s.finish(hsip_last(len) | static_cast<u32>(le64_bytes(p, len & 3)));
}

}  // namespace

u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key) {
  return siphash_buffer<true>(data, len, key);
}

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key) {
  return siphash_buffer<false>(data, len, key);
}

u64 siphash_1u64(u64 a, const siphash_key_t *key) {
  sip_state s(key);
  s.block(a);
  return s.finish(sip_last(8));
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key) {
  sip_state s(key);
  s.block(a);
  s.block(b);
  return s.finish(sip_last(16));
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key) {
  sip_state s(key);
  s.block(a);
  s.block(b);
  s.block(c);
  return s.finish(sip_last(24));
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key) {
  sip_state s(key);
  s.block(a);
  s.block(b);
  s.block(c);
  s.block(d);
  return s.finish(sip_last(32));
}

u64 siphash_1u32(u32 a, const siphash_key_t *key) {
  sip_state s(key);
  // Four bytes are less than a block, so a goes straight into the last one, below the length byte.
  return s.finish(sip_last(4) | a);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key) {
  sip_state s(key);
  // a takes the low half because it comes first in little-endian memory order; c is the remainder
  // of the 12 bytes and joins the last block.
  s.block(static_cast<u64>(b) << 32 | a);
  return s.finish(sip_last(12) | c);
}

u32 __hsiphash_aligned(const void *data, size_t len, const hsiphash_key_t *key) {
  return hsiphash_buffer<true>(data, len, key);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key) {
  return hsiphash_buffer<false>(data, len, key);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key) {
  hsip_state s(key);
  s.block(a);
  return s.finish(hsip_last(4));
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key) {
  hsip_state s(key);
  s.block(a);
  s.block(b);
  return s.finish(hsip_last(8));
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key) {
  hsip_state s(key);
  s.block(a);
  s.block(b);
  s.block(c);
  return s.finish(hsip_last(12));
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key) {
  hsip_state s(key);
  s.block(a);
  s.block(b);
  s.block(c);
  s.block(d);
  return s.finish(hsip_last(16));
}

}  // namespace zavik
