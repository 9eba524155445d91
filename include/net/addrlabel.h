// The address-label policy table of source-address selection
// (net/ipv6/addrlabel.cpp).
#pragma once

#include <zavik/in6.h>
#include <zavik/types.h>

namespace zavik {

struct net;

// The label of no matching entry.
inline constexpr u32 IPV6_ADDR_LABEL_DEFAULT = 0xFFFFFFFF;

// The label of addr (of address type type) on the device of ifindex.
u32 ipv6_addr_label(net *n, const in6_addr *addr, int type, int ifindex);
// Registers the three label requests of route netlink.
void ipv6_addr_label_rtnl_register();
void ipv6_addr_label_rtnl_unregister();

}  // namespace zavik
