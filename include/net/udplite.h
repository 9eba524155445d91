// UDP-Lite over IPv4 (net/ipv4/udplite.cpp): the UDP socket code with its own
// table and protocol record, and checksums that cover only the head of a
// datagram; and the UDP segmentation and receive-merging entries
// (net/ipv4/udp_offload.cpp).
#pragma once

#include <net/udp.h>

namespace zavik {

extern struct udp_table udplite_table;
extern proto udplite_prot;

int udplite_rcv(skbuff *skb);
void udplite_err(skbuff *skb, u32 info);
int udplite_sk_init(struct sock *sk);
// Copies len bytes of the message without summing them: the sum is taken
// over the covered part only when the datagram is sent.
int udplite_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);
void udplite4_register();

// Receive: checks the checksum field and the coverage of a UDP-Lite
// datagram and records the coverage in its control block; 0 to go on,
// else drop.
int udplite_checksum_init(skbuff *skb, const udphdr *uh);
// Send: the sum of the covered bytes from the UDP header on, setting the
// length field to the coverage when the socket asks for partial coverage.
u32 udplite_csum(skbuff *skb);

// ---- Offloads (udp_offload.cpp) ---------------------------------------------------

inline constexpr u32 SKB_GSO_TUNNEL_REMCSUM = 0x2000, SKB_GSO_UDP = 0x10000;

int udpv4_offload_init();
skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features);
skbuff *skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6);
skbuff **udp4_gro_receive(skbuff **head, skbuff *skb);
skbuff **udp_gro_receive(skbuff **head, skbuff *skb, udphdr *uh,
                         struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport));
int udp4_gro_complete(skbuff *skb, int nhoff);
int udp_gro_complete(skbuff *skb, int nhoff, struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport));
// The receive merge of either family: the header made readable, its sum
// checked (unless the packet is flushed anyway) over the pseudo-header sum
// pseudo gives for a datagram of len bytes behind the network header nh,
// then udp_gro_receive.
skbuff **udp_gro_receive_checked(skbuff **head, skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len),
                                 struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport), bool is_ipv6);

}  // namespace zavik
