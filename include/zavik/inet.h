// Network helpers: the shared rate limit of network warnings, IPv4 and IPv6
// addresses parsed from text, and checksum fix-ups after a header field is
// rewritten.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/socket.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct skbuff;
struct ratelimit_state;

// Whether a network warning may be printed now: at most message_burst per
// message_cost ticks, one limit shared by all network messages.
[[nodiscard]] int net_ratelimit();
extern ratelimit_state net_ratelimit_state;

inline constexpr int INET_ADDRSTRLEN = 16;
inline constexpr int INET6_ADDRSTRLEN = 48;

struct sockaddr_in {
  u16 sin_family;
  __be16 sin_port;
  __be32 sin_addr;
  u8 sin_zero[8];
};
struct sockaddr_in6 {
  u16 sin6_family;
  __be16 sin6_port;
  __be32 sin6_flowinfo;
  u8 sin6_addr[16];
  u32 sin6_scope_id;
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr_in6) == 28, "the user's socket address layouts");

// Dotted decimal without validation (missing fields are 0).
__be32 in_aton(const char *str);
// 1 and the address in dst on success, 0 (dst untouched) on failure; end,
// when given, gets where parsing stopped. srclen < 0: up to the NUL. delim
// ends the text; -1 lets any character outside the address's classes end it.
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
// An IPv4 (af 2), IPv6 (af 10) or either (af 0) address with an optional
// port text and, for link-local IPv6, a "%scope" device name or number.
// 0, or -EINVAL with addr untouched.
int inet_pton_with_scope(net *n, int af, const char *src, const char *port, sockaddr_storage *addr);

// Updates the transport checksum at sum (a big-endian field in the packet)
// after a field changed; pseudohdr says whether the field is part of the
// pseudo-header.
void inet_proto_csum_replace4(u8 *sum, skbuff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(u8 *sum, skbuff *skb, const __be32 *from, const __be32 *to, bool pseudohdr);
void inet_proto_csum_replace_by_diff(u8 *sum, skbuff *skb, u32 diff, bool pseudohdr);

}  // namespace zavik
