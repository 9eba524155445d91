// Shared by the PF_INET family (af_inet.cpp) and the IPv4 start-up
// (af_inet_init.cpp).
#pragma once

#include <zavik/net.h>

namespace zavik {

struct net;

extern const net_proto_family inet_family_ops;
int inet_create(net *n, socket *sock, int protocol, int kern);
// Sets up the switch lists and registers the built-in entries.
void inetsw_init();
// The IPv4 reassembly start-up (net/ipv4/ip_fragment.cpp).
void ipfrag_init();

}  // namespace zavik
