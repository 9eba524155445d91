// The IPv6 address record and the comparisons on it that routing and the
// packet path share. Addresses are 16 bytes aligned to 2, so that headers at
// 2-byte offsets of a frame need no copying: nothing here reads a 32-bit
// word directly.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

struct in6_addr {
  union {
    u8 u6_addr8[16];
    __be16 u6_addr16[8];
  } in6_u;
};
static_assert(sizeof(in6_addr) == 16 && alignof(in6_addr) == 2, "the address layout of headers and sockets");

// Word i (0 to 3) of the address in host order, whatever its alignment.
inline u32 ipv6_addr_word(const in6_addr *a, int i) {
  const u8 *p = a->in6_u.u6_addr8 + 4 * i;
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 | p[3];
}

inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b) { return !memcmp(a, b, sizeof(in6_addr)); }

inline bool ipv6_addr_any(const in6_addr *a) {
  for (int i = 0; i < 4; i++)
    if (ipv6_addr_word(a, i))
      return false;
  return true;
}

inline bool ipv6_addr_is_multicast(const in6_addr *a) { return a->in6_u.u6_addr8[0] == 0xff; }

// Whether the first plen bits of a and b agree: whole words first, then
// the top plen mod 32 bits of the next one.
inline bool ipv6_prefix_equal(const in6_addr *a, const in6_addr *b, unsigned int plen) {
  unsigned int words = plen >> 5, bits = plen & 31;
  for (unsigned int i = 0; i < words; i++)
    if (ipv6_addr_word(a, static_cast<int>(i)) != ipv6_addr_word(b, static_cast<int>(i)))
      return false;
  if (bits) {
    u32 mask = ~0u << (32 - bits);
    if ((ipv6_addr_word(a, static_cast<int>(words)) ^ ipv6_addr_word(b, static_cast<int>(words))) & mask)
      return false;
  }
  return true;
}

// pfx = the first plen bits of addr, the rest zero.
inline void ipv6_addr_prefix(in6_addr *pfx, const in6_addr *addr, int plen) {
  int o = plen >> 3, b = plen & 7;
  memset(pfx->in6_u.u6_addr8, 0, sizeof(pfx->in6_u.u6_addr8));
  memcpy(pfx->in6_u.u6_addr8, addr->in6_u.u6_addr8, static_cast<size_t>(o));
  if (b != 0)
    pfx->in6_u.u6_addr8[o] = static_cast<u8>(addr->in6_u.u6_addr8[o] & (0xff00 >> b));
}

}  // namespace zavik
