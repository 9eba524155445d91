// The IPv6 address record and the comparisons on it that routing, the flow
// key and the packet path share. An address is 16 bytes in network order,
// aligned to 2 and read without assuming more, so that headers at 2-byte
// offsets of a frame are read in place.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

// The bytes answer to both names, s6_addr and in6_u.u6_addr8.
struct in6_addr {
  union {
    u8 s6_addr[16];
    union {
      u8 u6_addr8[16];
      __be16 u6_addr16[8];
    } in6_u;
  };
};
static_assert(sizeof(in6_addr) == 16 && alignof(in6_addr) <= 2, "an IPv6 address is 16 bytes aligned to 2");

// The big-endian 32-bit word i of a, read without alignment.
inline u32 ipv6_addr_word(const in6_addr *a, int i) {
  u32 w;  // an unaligned load: two instructions on the target
  __builtin_memcpy(&w, a->s6_addr + 4 * i, 4);
  return be32_to_cpu(w);
}
inline bool ipv6_addr_equal(const in6_addr *a, const in6_addr *b) { return !memcmp(a, b, sizeof(*a)); }
// Address equality for code written once for IPv4 (a 32-bit word) and IPv6.
inline bool inet_addr_equal(u32 a, u32 b) { return a == b; }
inline bool inet_addr_equal(const in6_addr &a, const in6_addr &b) { return ipv6_addr_equal(&a, &b); }
inline bool ipv6_addr_any(const in6_addr *a) {
  for (u8 b : a->s6_addr)
    if (b)
      return false;
  return true;
}
inline bool ipv6_addr_is_multicast(const in6_addr *a) { return a->s6_addr[0] == 0xff; }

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
  memset(pfx->s6_addr, 0, sizeof(pfx->s6_addr));
  memcpy(pfx->s6_addr, addr->s6_addr, static_cast<size_t>(o));
  if (b != 0)
    pfx->s6_addr[o] = static_cast<u8>(addr->s6_addr[o] & (0xff00 >> b));
}

}  // namespace zavik
