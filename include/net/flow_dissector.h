// The flow dissector: which flow a packet belongs to, parsed from its link,
// network and transport headers into a caller-chosen target record, and the
// keyed flow hash built on the result.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/siphash.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

enum flow_dissector_key_id : u8 {
  FLOW_DISSECTOR_KEY_CONTROL = 0,
  FLOW_DISSECTOR_KEY_BASIC = 1,
  FLOW_DISSECTOR_KEY_IPV4_ADDRS = 2,
  FLOW_DISSECTOR_KEY_IPV6_ADDRS = 3,
  FLOW_DISSECTOR_KEY_PORTS = 4,
  FLOW_DISSECTOR_KEY_ICMP = 5,
  FLOW_DISSECTOR_KEY_ETH_ADDRS = 6,
  FLOW_DISSECTOR_KEY_TIPC_ADDRS = 7,
  FLOW_DISSECTOR_KEY_ARP = 8,
  FLOW_DISSECTOR_KEY_VLAN = 9,
  FLOW_DISSECTOR_KEY_FLOW_LABEL = 10,
  FLOW_DISSECTOR_KEY_GRE_KEYID = 11,
  FLOW_DISSECTOR_KEY_MPLS_ENTROPY = 12,
  FLOW_DISSECTOR_KEY_MPLS = 18,
  FLOW_DISSECTOR_KEY_TCP = 19,
  FLOW_DISSECTOR_KEY_IP = 20,
  FLOW_DISSECTOR_KEY_MAX = 21,
};

// Control flags.
inline constexpr u32 FLOW_DIS_IS_FRAGMENT = 0x1;
inline constexpr u32 FLOW_DIS_FIRST_FRAG = 0x2;
inline constexpr u32 FLOW_DIS_ENCAPSULATION = 0x4;

// Parse flags.
inline constexpr unsigned int FLOW_DISSECTOR_F_PARSE_1ST_FRAG = 0x1;
inline constexpr unsigned int FLOW_DISSECTOR_F_STOP_AT_L3 = 0x2;
inline constexpr unsigned int FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL = 0x4;
inline constexpr unsigned int FLOW_DISSECTOR_F_STOP_AT_ENCAP = 0x8;

// Headers parsed behind the first before the parse stops (as a success).
inline constexpr int MAX_FLOW_DISSECT_HDRS = 15;

struct flow_dissector_key_control {
  u16 thoff;      // transport header offset
  u16 addr_type;  // id of the address key that was filled
  u32 flags;      // FLOW_DIS_*
};
struct flow_dissector_key_basic {
  __be16 n_proto;  // network protocol reached
  u8 ip_proto;     // transport protocol
  u8 padding;
};
struct flow_dissector_key_tags {
  u32 flow_label;  // IPv6 flow label, host order
};
struct flow_dissector_key_vlan {
  u16 vlan_id;        // 12 bits
  u8 vlan_priority;   // 3 bits
  u8 padding;
};
struct flow_dissector_key_keyid {
  __be32 keyid;
};
struct flow_dissector_key_ports {
  union {
    __be32 ports;
    struct {
      __be16 src;
      __be16 dst;
    };
  };
};
struct flow_dissector_key_ipv4_addrs {
  __be32 src;
  __be32 dst;
};
struct flow_dissector_key_ipv6_addrs {
  u8 src[16];
  u8 dst[16];
};
struct flow_dissector_key_tipc_addrs {
  __be32 srcnode;
};
struct flow_dissector_key_addrs {
  union {
    flow_dissector_key_ipv4_addrs v4addrs;
    flow_dissector_key_ipv6_addrs v6addrs;
    flow_dissector_key_tipc_addrs tipcaddrs;
  };
};
struct flow_dissector_key_icmp {
  __be16 icmp;  // type and code
};
struct flow_dissector_key_eth_addrs {
  u8 dst[6];
  u8 src[6];
};
struct flow_dissector_key_arp {
  __be32 sip;
  __be32 tip;
  u8 op;
  u8 sha[6];
  u8 tha[6];
};
struct flow_dissector_key_mpls {
  u32 mpls_label;  // 20 bits
  u8 mpls_tc;      // 3 bits
  u8 mpls_bos;     // 1 bit
  u8 mpls_ttl;
};
struct flow_dissector_key_tcp {
  __be16 flags;  // the low 12 bits of the flag word
};
struct flow_dissector_key_ip {
  u8 tos;  // IPv4 TOS or IPv6 traffic class
  u8 ttl;  // TTL or hop limit
};

// Which keys a dissection fills and where each lies in the target record.
struct flow_dissector {
  u32 used_keys;
  u16 offset[FLOW_DISSECTOR_KEY_MAX];
};
struct flow_dissector_key {
  flow_dissector_key_id key_id;
  size_t offset;
};

inline bool dissector_uses_key(const flow_dissector *d, flow_dissector_key_id id) {
  return d->used_keys & (1u << id);
}
inline void *skb_flow_dissector_target(const flow_dissector *d, flow_dissector_key_id id, void *target) {
  return static_cast<char *>(target) + d->offset[id];
}

// The record the system's own descriptions fill; the flow hash reads it as
// bytes from `basic` on.
struct alignas(8) flow_keys {
  flow_dissector_key_control control;
  flow_dissector_key_basic basic;
  flow_dissector_key_tags tags;
  flow_dissector_key_vlan vlan;
  flow_dissector_key_keyid keyid;
  flow_dissector_key_ports ports;
  flow_dissector_key_addrs addrs;
};
static_assert(__builtin_offsetof(flow_keys, basic) == 8 && __builtin_offsetof(flow_keys, addrs) == 28 &&
                  sizeof(flow_keys) == 64,
              "the flow hash covers fixed byte ranges of flow_keys");
inline constexpr size_t FLOW_KEYS_HASH_OFFSET = __builtin_offsetof(flow_keys, basic);

// 16 bytes: protocol, transport protocol, ports and IPv4 addresses.
struct flow_keys_digest {
  u8 data[16];
};

extern flow_dissector flow_keys_dissector;
extern flow_dissector flow_keys_dissector_symmetric;
extern flow_dissector flow_keys_basic_dissector;

// Builds d from key_count (id, offset) pairs; a repeated key, an offset
// above 0xffff or a table without the control and basic keys is a bug.
void skb_flow_dissector_init(flow_dissector *d, const flow_dissector_key *key, unsigned int key_count);
int init_default_flow_dissectors();

// Parses the headers and fills target. True when they parsed cleanly (or the
// header limit was reached); false on a malformed, truncated or unknown
// header. With data NULL the packet's linear data, protocol, network offset
// and linear length are used; without a packet only data[0..hlen) is read.
bool __skb_flow_dissect(const skbuff *skb, const flow_dissector *d, void *target, const void *data, __be16 proto,
                        int nhoff, int hlen, unsigned int flags);
inline bool skb_flow_dissect_flow_keys(const skbuff *skb, flow_keys *flow, unsigned int flags) {
  __builtin_memset(flow, 0, sizeof(*flow));
  return __skb_flow_dissect(skb, &flow_keys_dissector, flow, nullptr, 0, 0, 0, flags);
}
// The 32-bit port word of the transport header at thoff; 0 when the
// protocol has no ports or the bytes are missing.
__be32 __skb_flow_get_ports(const skbuff *skb, int thoff, u8 ip_proto, const void *data, int hlen);

// The flow hash (SipHash-2-4 under a key drawn at first use), never 0; keys
// are put in canonical order first, so both directions hash alike.
u32 flow_hash_from_keys(flow_keys *keys);
void __skb_get_hash(skbuff *skb);
u32 __skb_get_hash_symmetric(const skbuff *skb);
u32 skb_get_hash_perturb(const skbuff *skb, const siphash_key_t *perturb);
inline u32 skb_get_hash(skbuff *skb) {
  if (!skb->l4_hash && !skb->sw_hash)
    __skb_get_hash(skb);
  return skb->hash;
}
void make_flow_keys_digest(flow_keys_digest *digest, const flow_keys *flow);
__be32 flow_get_u32_src(const flow_keys *flow);
__be32 flow_get_u32_dst(const flow_keys *flow);

// Offset of the payload behind the transport header; 0 when the packet
// cannot be dissected.
u32 skb_get_poff(const skbuff *skb);
u32 __skb_get_poff(const skbuff *skb, const void *data, const flow_keys *keys, int hlen);

}  // namespace zavik
