// Helpers IPv4 tunnel drivers build on: stripping an outer header,
// preparing offload state for encapsulation and the reply metadata of a
// tunnel-metadata packet.
#pragma once

#include <net/dst.h>
#include <zavik/jump_label.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

namespace zavik {

// Tunnel information mode bits.
inline constexpr u8 IP_TUNNEL_INFO_TX = 0x01, IP_TUNNEL_INFO_IPV6 = 0x02;

// Subsystems that want tunnel metadata on received packets.
extern static_key ip_tunnel_metadata_cnt;
void ip_tunnel_need_metadata();
void ip_tunnel_unneed_metadata();

struct sock;
struct ipv4_route;
struct rtnl_link_stats64;

// Puts an outer IPv4 header (proto, tos, ttl, df unless the route's MTU is
// locked) on skb and sends it on rt, whose reference skb takes; the device's
// tunnel counters count it. xnet: the packet crosses namespaces.
void iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, __be32 src, __be32 dst, u8 proto, u8 tos, u8 ttl,
                   __be16 df, bool xnet);
// The device's counters plus its tunnel counters.
void ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot);
void ip_tunnel_core_init();

// Pulls hdr_len bytes of outer header: 0, -ENOMEM or the unclone error.
[[nodiscard]] int __iptunnel_pull_header(skbuff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet);
// Marks skb as encapsulated, adding gso_type_mask to a GSO packet: 0 or an error.
[[nodiscard]] int iptunnel_handle_offloads(skbuff *skb, u32 gso_type_mask);
// Metadata for the reply to a packet received with md, or NULL.
[[nodiscard]] metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags);

}  // namespace zavik
