// IPv6 segmentation and receive merging (net/ipv6/ip6_offload.cpp,
// udp_offload.cpp): the handlers of EtherType 0x86DD, the tunnel entries
// and UDP over IPv6.
#pragma once

#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

skbuff *ipv6_gso_segment(skbuff *skb, netdev_features_t features);
skbuff **ipv6_gro_receive(skbuff **head, skbuff *skb);
int ipv6_gro_complete(skbuff *skb, int nhoff);

skbuff *udp6_ufo_fragment(skbuff *skb, netdev_features_t features);
skbuff **udp6_gro_receive(skbuff **head, skbuff *skb);
int udp6_gro_complete(skbuff *skb, int nhoff);
// UDP's entry (next header 17), made by the family's start-up.
int udpv6_offload_init();
int udpv6_offload_exit();

// The socket a received UDP datagram is for (UDP over IPv6), which decides
// whether tunnel traffic is merged.
struct sock *udp6_lib_lookup_skb(skbuff *skb, __be16 sport, __be16 dport);

// TCP's entry (next header 6), which TCP over IPv6 provides.
int tcpv6_offload_init();

// The registrations of the fs-level start-up; what the last one made goes
// again when a later step fails. 0, or the error of the packet handler's
// table entries.
int ipv6_offload_init();

}  // namespace zavik
