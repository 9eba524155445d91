// The IPv4 header as it stands on the wire, and the helpers that read and
// check it.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/compiler.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

// The fixed 20 bytes of an IPv4 header; options, if any, follow. Version
// is the high nibble of the first byte (bit-field order follows the byte
// order, so host tests on little-endian machines read the same header).
// A MAC that stores frames at a word-aligned offset leaves the header 2
// bytes past a word boundary: at 2-byte alignment the 32-bit fields are
// read in halves instead of trapping into the unaligned-access emulation.
struct __attribute__((packed, aligned(2))) iphdr {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u8 version : 4, ihl : 4;
#else
  u8 ihl : 4, version : 4;
#endif
  u8 tos;
  __be16 tot_len;
  __be16 id;
  __be16 frag_off;
  u8 ttl;
  u8 protocol;
  __be16 check;
  __be32 saddr;
  __be32 daddr;
};
static_assert(sizeof(iphdr) == 20, "the IPv4 header is 20 bytes");

// frag_off bits (host order).
inline constexpr u16 IP_CE = 0x8000, IP_DF = 0x4000, IP_MF = 0x2000, IP_OFFSET = 0x1fff;

inline constexpr int IPVERSION = 4;
inline constexpr int IP_MAXPACKET = 65535;

inline iphdr *ip_hdr(const skbuff *skb) { return reinterpret_cast<iphdr *>(skb_network_header(skb)); }
inline unsigned int ip_hdrlen(const skbuff *skb) { return ip_hdr(skb)->ihl * 4u; }

// Whether the header is one fragment of a larger datagram.
inline bool ip_is_fragment(const iphdr *iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }

// The one's-complement checksum of an IPv4 header of ihl 32-bit words:
// 0 when a header that carries its checksum is intact. A header on an
// even address (every header this system sees: one built here, or one a
// MAC stored on a word boundary, which leaves it 2 bytes past a word) is
// summed as its 16-bit halves with plain adds: up to 30 of them stay
// under 2^21, so no carry is lost before the fold, and no test of the
// header's alignment within a word is needed. Any other is summed as
// words with an end-around carry.
__always_inline __be16 ip_fast_csum(const void *iph, unsigned int ihl) {
  const u8 *p = static_cast<const u8 *>(iph);
  u32 sum = 0;
  if (!(reinterpret_cast<unsigned long>(p) & 1) && ihl >= 5) {
    using half = u16 __attribute__((may_alias));
    const half *h = static_cast<const half *>(__builtin_assume_aligned(p, 2));
    sum = static_cast<u32>(h[0]) + h[1] + h[2] + h[3] + h[4] + h[5] + h[6] + h[7] + h[8] + h[9];
    for (unsigned int i = 10; i < 2 * ihl; i++)
      sum += h[i];
  } else {
    for (unsigned int i = 0; i < ihl; i++) {
      u32 x;
      __builtin_memcpy(&x, p + 4 * i, 4);
      sum += x;
      sum += sum < x;
    }
  }
  // Folding the native-order halves and words gives the sum in native
  // order, which is what is stored back (the one's-complement sum is
  // byte-order neutral). Adding the sum rotated by 16 bits leaves the
  // folded sum in the upper half: the carry out of the lower half is the
  // end-around carry.
  sum += (sum << 16) | (sum >> 16);
  return static_cast<__be16>(~sum >> 16);
}

// Lowers the TTL by one, updating the checksum in place.
inline int ip_decrease_ttl(iphdr *iph) {
  u32 check = ntohs(iph->check);
  check += 0x0100;
  iph->check = htons(static_cast<u16>(check + (check >= 0xFFFF)));
  return --iph->ttl;
}

}  // namespace zavik
