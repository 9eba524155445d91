// Keyed hashes of a connection's addresses and ports: TCP initial sequence
// numbers, timestamp offsets and the start of the ephemeral port search, so
// that an off-path host can predict none of them. Addresses and ports are
// taken as they lie in the packet (network order).
#pragma once

#include <zavik/byteorder.h>
#include <zavik/types.h>

namespace zavik {

struct net;

u32 secure_tcp_seq(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u32 secure_tcpv6_seq(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport);
// 0 unless the namespace's TCP timestamps setting is exactly 1.
u32 secure_tcp_ts_off(const net *n, __be32 saddr, __be32 daddr);
u32 secure_tcpv6_ts_off(const net *n, const __be32 *saddr, const __be32 *daddr);
u32 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u32 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);

}  // namespace zavik
