// Byte order. Network byte order: big-endian values held in plain integers;
// the target is big-endian, so those conversions vanish there and the host
// swaps. Little-endian fields of records whose layout a flash format fixes:
// types that hold the bytes as stored.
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
// The 32-bit forms follow the same contract: get_be32 returns the value in
// host order, put_be32 takes a host-order value and stores it big-endian.
// Never pass or expect a network-order word (__be32) here.
inline u32 get_be32(const void *p) {
  const u8 *b = static_cast<const u8 *>(p);
  return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3];
}
inline void put_be32(u32 v, void *p) {
  u8 *b = static_cast<u8 *>(p);
  b[0] = static_cast<u8>(v >> 24);
  b[1] = static_cast<u8>(v >> 16);
  b[2] = static_cast<u8>(v >> 8);
  b[3] = static_cast<u8>(v);
}
inline u64 get_be64(const void *p) {
  const u8 *b = static_cast<const u8 *>(p);
  u64 v = 0;
  for (int i = 0; i < 8; i++)
    v = v << 8 | b[i];
  return v;
}
inline void put_be64(u64 v, void *p) {
  u8 *b = static_cast<u8 *>(p);
  for (int i = 7; i >= 0; i--, v >>= 8)
    b[i] = static_cast<u8>(v);
}

// A little-endian field: its bytes in the order the medium stores them. A
// record of these has no padding and no alignment, so it may be laid over
// any byte of a buffer, and reads the same on the big-endian target and a
// little-endian host. Read with leN_to_cpu, written with cpu_to_leN.
struct __le16 {
  u8 b[2];
};
struct __le32 {
  u8 b[4];
};
struct __le64 {
  u8 b[8];
};
static_assert(sizeof(__le16) == 2 && alignof(__le16) == 1 && sizeof(__le32) == 4 && alignof(__le32) == 1 &&
                  sizeof(__le64) == 8 && alignof(__le64) == 1,
              "little-endian fields are bare bytes");

constexpr u16 le16_to_cpu(__le16 v) { return static_cast<u16>(v.b[0] | v.b[1] << 8); }
constexpr u32 le32_to_cpu(__le32 v) {
  return static_cast<u32>(v.b[0]) | static_cast<u32>(v.b[1]) << 8 | static_cast<u32>(v.b[2]) << 16 |
         static_cast<u32>(v.b[3]) << 24;
}
constexpr u64 le64_to_cpu(__le64 v) {
  u64 x = 0;
  for (int i = 7; i >= 0; i--)
    x = x << 8 | v.b[i];
  return x;
}
constexpr __le16 cpu_to_le16(u16 x) { return {{static_cast<u8>(x), static_cast<u8>(x >> 8)}}; }
constexpr __le32 cpu_to_le32(u32 x) {
  return {{static_cast<u8>(x), static_cast<u8>(x >> 8), static_cast<u8>(x >> 16), static_cast<u8>(x >> 24)}};
}
constexpr __le64 cpu_to_le64(u64 x) {
  __le64 v = {};
  for (int i = 0; i < 8; i++, x >>= 8)
    v.b[i] = static_cast<u8>(x);
  return v;
}

}  // namespace zavik
