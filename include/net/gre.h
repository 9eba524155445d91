// GRE headers, their receive aggregation and completion, and segmentation.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

// The base header: flags and version, then the carried protocol.
struct gre_base_hdr {
  __be16 flags;
  __be16 protocol;
};
static_assert(sizeof(gre_base_hdr) == 4, "the GRE base header");
inline constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000,
                     GRE_STRICT = 0x0800, GRE_REC = 0x0700, GRE_ACK = 0x0080, GRE_FLAGS = 0x0078,
                     GRE_VERSION = 0x0007;

// Encapsulation GSO types.
inline constexpr u32 SKB_GSO_GRE = 1u << 6, SKB_GSO_GRE_CSUM = 1u << 7, SKB_GSO_IPXIP4 = 1u << 8,
                     SKB_GSO_IPXIP6 = 1u << 9, SKB_GSO_UDP_TUNNEL = 1u << 10, SKB_GSO_UDP_TUNNEL_CSUM = 1u << 11;

skbuff **gre_gro_receive(skbuff **head, skbuff *skb);
int gre_gro_complete(skbuff *skb, int nhoff);
// The segments of an encapsulated GSO packet, each with its outer headers,
// or an error pointer (the packet is left as it was).
skbuff *gre_gso_segment(skbuff *skb, netdev_features_t features);
// Registers the GRE offload for IPv4: 0 or the registration's error.
int gre_offload_init();

}  // namespace zavik
