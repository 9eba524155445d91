// SipHash-2-4 (64-bit result) and HalfSipHash-1-3 (32-bit result), keyed
// hashes for hash tables and identifiers that outsiders must not predict.
// Blocks and trailing bytes are read little-endian, as the reference defines.
#pragma once

#include <zavik/types.h>

namespace zavik {

// Key words are numbers: the reference algorithm's 16-byte key read as two
// little-endian words.
struct siphash_key_t {
  u64 key[2];
};
struct hsiphash_key_t {
  u32 key[2];
};

inline constexpr size_t SIPHASH_ALIGNMENT = alignof(u64);
inline constexpr size_t HSIPHASH_ALIGNMENT = alignof(u32);

// data must be SIPHASH_ALIGNMENT aligned for the aligned form; both forms give
// the same result.
[[nodiscard]] u64 __siphash_aligned(const void *data, size_t len, const siphash_key_t *key);
[[nodiscard]] u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);

// The hash of the little-endian bytes of the words, in argument order.
[[nodiscard]] u64 siphash_1u64(u64 a, const siphash_key_t *key);
[[nodiscard]] u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key);
[[nodiscard]] u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
[[nodiscard]] u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key);
[[nodiscard]] u64 siphash_1u32(u32 a, const siphash_key_t *key);
[[nodiscard]] u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key);

[[nodiscard]] u32 __hsiphash_aligned(const void *data, size_t len, const hsiphash_key_t *key);
[[nodiscard]] u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
[[nodiscard]] u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key);
[[nodiscard]] u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key);
[[nodiscard]] u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key);
[[nodiscard]] u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key);

}  // namespace zavik
