// Basic types and helpers shared by every part of the board emulator.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zemu {

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

#define ZEMU_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZEMU_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define ZEMU_NOINLINE __attribute__((noinline))

// Guest memory holds the guest's big-endian byte order; the host is little-endian.
inline u32 load_be32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline u16 load_be16(const u8* p) {
  u16 v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline void store_be32(u8* p, u32 v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be16(u8* p, u16 v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}

// Sub-word access to a 32-bit big-endian register: the byte at offset 3 is the
// least significant one, so an 8-bit read of a register's low byte uses offset 3.
inline u32 lane_read(u32 word, u32 offset, unsigned size) {
  unsigned shift = (4 - size - (offset & 3)) * 8;
  u32 mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8)) - 1);
  return (word >> shift) & mask;
}
inline u32 lane_merge(u32 word, u32 offset, unsigned size, u32 value) {
  if (size == 4)
    return value;
  unsigned shift = (4 - size - (offset & 3)) * 8;
  u32 mask = ((1u << (size * 8)) - 1) << shift;
  return (word & ~mask) | ((value << shift) & mask);
}

}  // namespace zemu
