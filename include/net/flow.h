// The flow description of a route lookup: addresses, ports (or the GRE key in
// their place) and the transport protocol, for IPv4 and IPv6.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/in6.h>
#include <zavik/types.h>

namespace zavik {

struct flow_keys;

union flowi_uli {
  struct {
    __be16 dport;
    __be16 sport;
  } ports;
  __be32 gre_key;
};

struct flowi4 {
  int flowi4_oif;
  int flowi4_iif;
  u32 flowi4_mark;
  u8 flowi4_tos;
  u8 flowi4_scope;
  u8 flowi4_proto;
  u8 flowi4_flags;
  __be32 saddr;
  __be32 daddr;
  flowi_uli uli;
  u32 flowi4_uid;  // the sender's user id for rules' uid ranges; INVALID_UID: none known
};

// Sets every field of a lookup flow (protocol, flags, ports and user id
// zero): cheaper on the packet path than zeroing it first.
inline void flowi4_set(flowi4 *fl4, int oif, int iif, u32 mark, u8 tos, u8 scope, __be32 saddr, __be32 daddr) {
  fl4->flowi4_oif = oif;
  fl4->flowi4_iif = iif;
  fl4->flowi4_mark = mark;
  fl4->flowi4_tos = tos;
  fl4->flowi4_scope = scope;
  fl4->flowi4_proto = 0;
  fl4->flowi4_flags = 0;
  fl4->saddr = saddr;
  fl4->daddr = daddr;
  fl4->uli.gre_key = 0;
  fl4->flowi4_uid = 0;
}

struct flowi6 {
  int flowi6_oif;
  int flowi6_iif;
  u32 flowi6_mark;
  u8 flowi6_proto;
  u8 flowi6_flags;
  in6_addr daddr;
  in6_addr saddr;
  __be32 flowlabel;  // traffic class and flow label, network order
  flowi_uli uli;
  u32 flowi6_uid;
  u32 mp_hash;  // multipath hash, 0 until computed
};

// The flow of either family, where one operation serves both.
union flowi {
  flowi4 ip4;
  flowi6 ip6;
};

// The flow hash of a lookup without a packet; keys is cleared and filled.
u32 __get_hash_from_flowi4(const flowi4 *fl4, flow_keys *keys);
u32 __get_hash_from_flowi6(const flowi6 *fl6, flow_keys *keys);

}  // namespace zavik
