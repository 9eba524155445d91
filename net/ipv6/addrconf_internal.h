// What the address files of the family share: the system-wide address
// hash, the scope classes of an address record, and the address messages
// that notifications send (net/ipv6/addrconf.cpp, addrconf_netlink.cpp,
// addrconf_saddr.cpp).
#pragma once

#include <net/if_inet6.h>
#include <net/ipv6.h>

namespace zavik {

// Scope classes of `inet6_ifaddr::scope` (the scope bits of the type).
inline constexpr u16 IFA_GLOBAL = 0x00, IFA_HOST = 0x10, IFA_LINK = 0x20, IFA_SITE = 0x40;

// The 16 hash chains of every address of the system.
inline constexpr int IN6_ADDR_HSIZE_SHIFT = 4;
inline constexpr int IN6_ADDR_HSIZE = 1 << IN6_ADDR_HSIZE_SHIFT;
extern hlist_head inet6_addr_lst[IN6_ADDR_HSIZE];
unsigned int inet6_addr_hash(const in6_addr *addr);

// The source scope of an address type (the full type word): the scope of
// the type, -1 for ::.
inline int ipv6_addr_src_scope(int type) { return (type == IPV6_ADDR_ANY) ? -1 : (type >> 16) & 0xff; }
// A lifetime in seconds capped so that its ticks fit in a signed 32 bits;
// the infinite value stays.
u32 addrconf_timeout_fixup(u32 timeout, unsigned int unit);

// What happens to ifp's prefix route when ifp no longer holds it (deleted,
// or no longer owning one): kept, given an expiry, or deleted.
void addrconf_prefix_route_decide(inet6_ifaddr *ifp);

// Sends the address message of event (RTM_NEWADDR or RTM_DELADDR) for ifp
// to the IPv6 address group.
void inet6_ifa_send(int event, inet6_ifaddr *ifp);

}  // namespace zavik
