// Network byte order: big-endian values held in plain integers. The target is
// big-endian, so the conversions vanish there; the host swaps.
#pragma once

#include <zavik/types.h>

namespace zavik {

using __be16 = u16;
using __be32 = u32;

constexpr u16 cpu_to_be16(u16 x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return x;
#else
  return __builtin_bswap16(x);
#endif
}
constexpr u32 cpu_to_be32(u32 x) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return x;
#else
  return __builtin_bswap32(x);
#endif
}
constexpr u16 be16_to_cpu(u16 x) { return cpu_to_be16(x); }
constexpr u32 be32_to_cpu(u32 x) { return cpu_to_be32(x); }
constexpr u16 htons(u16 x) { return cpu_to_be16(x); }
constexpr u16 ntohs(u16 x) { return cpu_to_be16(x); }

// Big-endian loads and stores at any alignment.
inline u16 get_be16(const void *p) {
  const u8 *b = static_cast<const u8 *>(p);
  return static_cast<u16>(b[0] << 8 | b[1]);
}
inline void put_be16(u16 v, void *p) {
  u8 *b = static_cast<u8 *>(p);
  b[0] = static_cast<u8>(v >> 8);
  b[1] = static_cast<u8>(v);
}

}  // namespace zavik
