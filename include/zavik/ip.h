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
// 0 when a header that carries its checksum is intact. Words are added
// with an end-around carry; a header on a word boundary (one built here)
// is read with aligned loads, one 2 bytes past a word (one received by a
// MAC that stores frames on a word boundary) as its first and last 16-bit
// halves and the aligned words between them: the sum of 16-bit halves is
// the same however they are grouped.
__always_inline __be16 ip_fast_csum(const void *iph, unsigned int ihl) {
  const u8 *p = static_cast<const u8 *>(iph);
  u32 sum = 0;
  auto add = [&sum](u32 w) {
    sum += w;
    sum += sum < w;
  };
  if ((reinterpret_cast<unsigned long>(p) & 3) == 2 && ihl >= 5) {
    using half = u16 __attribute__((may_alias));
    using word = u32 __attribute__((may_alias));
    const half *h = static_cast<const half *>(__builtin_assume_aligned(p, 2));
    const word *w = static_cast<const word *>(__builtin_assume_aligned(p + 2, 4));
    sum = static_cast<u32>(h[0]) + h[2 * ihl - 1];  // under 2^17: no carry yet
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    for (unsigned int i = 4; i < ihl - 1; i++)
      add(w[i]);
  } else if (!(reinterpret_cast<unsigned long>(p) & 3) && ihl >= 5) {
    const u8 *a = static_cast<const u8 *>(__builtin_assume_aligned(p, 4));
    u32 w[5];
    __builtin_memcpy(w, a, 20);
    add(w[0]);
    add(w[1]);
    add(w[2]);
    add(w[3]);
    add(w[4]);
    for (unsigned int i = 5; i < ihl; i++) {
      u32 x;
      __builtin_memcpy(&x, a + 4 * i, 4);
      add(x);
    }
  } else {
    for (unsigned int i = 0; i < ihl; i++) {
      u32 x;
      __builtin_memcpy(&x, p + 4 * i, 4);
      add(x);
    }
  }
  // Folding the native-order words gives the sum in native order, which
  // is what is stored back (the one's-complement sum is byte-order neutral).
  // Adding the sum rotated by 16 bits leaves the folded sum in the upper
  // half: the carry out of the lower half is the end-around carry.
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
