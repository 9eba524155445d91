// The IPv4 header as it stands on the wire.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

struct iphdr {
  // The version is the high nibble of the first byte on the wire.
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
  u16 check;
  __be32 saddr;
  __be32 daddr;
};
static_assert(sizeof(iphdr) == 20, "the IPv4 header is 20 bytes");

// Bits of frag_off, host order.
inline constexpr u16 IP_CE = 0x8000;
inline constexpr u16 IP_DF = 0x4000;
inline constexpr u16 IP_MF = 0x2000;
inline constexpr u16 IP_OFFSET = 0x1FFF;

inline iphdr *ip_hdr(const skbuff *skb) { return reinterpret_cast<iphdr *>(skb_network_header(skb)); }

}  // namespace zavik
