// Multicast routing: the route input of multicast datagrams this host
// forwards and the controls of the routing daemon's raw IGMP socket.
#pragma once

#include <zavik/compiler.h>
#include <zavik/types.h>

struct sock;
struct skbuff;

// The input function of a multicast input route on a forwarding device.
int ip_mr_input(skbuff *skb);
// The MRT socket options (MRT_BASE..MRT_MAX) of a raw IGMP socket.
int ip_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen);
// The counter ioctls (SIOCGETVIFCNT, SIOCGETSGCNT) of a raw socket.
int ipmr_ioctl(sock *sk, int cmd, void __user *arg);
