// The IPv6 part of a socket (`ipv6_pinfo`) and the family's socket layer:
// the switch from (type, protocol) to a transport, creation and the common
// socket calls (net/ipv6/af_inet6.cpp).
#pragma once

#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <zavik/skbuff.h>

namespace zavik {

struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;

// The receive options a socket asked for (`rxopt`), from the most
// significant bit of the 16.
inline constexpr u16 RXOPT_SRCRT = 0x8000, RXOPT_OSRCRT = 0x4000, RXOPT_RXINFO = 0x2000, RXOPT_RXOINFO = 0x1000,
                     RXOPT_RXHLIM = 0x0800, RXOPT_RXOHLIM = 0x0400, RXOPT_HOPOPTS = 0x0200,
                     RXOPT_OHOPOPTS = 0x0100, RXOPT_DSTOPTS = 0x0080, RXOPT_ODSTOPTS = 0x0040,
                     RXOPT_RXFLOW = 0x0020, RXOPT_RXTCLASS = 0x0010, RXOPT_RXPMTU = 0x0008,
                     RXOPT_RXORIGDSTADDR = 0x0004, RXOPT_RECVFRAGSIZE = 0x0002;

inline constexpr u8 IPV6_PMTUDISC_DONT = 0, IPV6_PMTUDISC_WANT = 1, IPV6_PMTUDISC_DO = 2;

// The IPv6 part of a datagram's cork: a private copy of the transmit
// options, the hop limit and class, and the flow the datagram goes to.
struct inet6_cork {
  ipv6_txoptions *opt;
  u8 hop_limit;
  u8 tclass;
  flowi6 fl6;
};

// The IPv6 record at the end of every IPv6-capable socket object.
struct ipv6_pinfo {
  in6_addr saddr;  // source for sending
  struct {
    in6_addr addr;
    s32 ifindex;
  } sticky_pktinfo;  // IPV6_PKTINFO
  const in6_addr *daddr_cache;
  const in6_addr *saddr_cache;
  __be32 flow_label;
  u32 frag_size;  // IPV6_MTU; 0: the path MTU
  s16 hop_limit;  // -1: the route's or the device's
  s16 mcast_hops;  // -1: 1
  u8 mc_loop : 1;
  s32 ucast_oif;
  s32 mcast_oif;
  u16 rxopt;  // RXOPT_*
  // Socket option flags.
  u16 recverr : 1, sndflow : 1, repflow : 1, pmtudisc : 3, srcprefs : 3, dontfrag : 1, autoflowlabel : 1,
      autoflowlabel_set : 1;
  u8 min_hopcount;
  u8 tclass;
  __be32 rcv_flowinfo;
  u32 dst_cookie;
  u32 rx_dst_cookie;
  ipv6_mc_socklist *ipv6_mc_list;
  ipv6_ac_socklist *ipv6_ac_list;
  ipv6_fl_socklist *ipv6_fl_list;
  ipv6_txoptions *opt;  // read under RCU
  skbuff *pktoptions;
  skbuff *rxpmtu;
  inet6_cork cork;
};

// The socket's IPv6 record, or NULL for a socket of another family.
inline ipv6_pinfo *inet6_sk(const struct sock *sk) {
  return sk->family == AF_INET6 ? inet_sk(sk)->pinet6 : nullptr;
}

// The UDP and UDP-Lite socket objects of the family.
struct udp6_sock {
  udp_sock udp;
  ipv6_pinfo inet6;
};

// ---- The socket switch ------------------------------------------------------------------------

// 0; -EINVAL for a type outside the switch, -EPERM when a permanent entry
// holds the protocol.
int inet6_register_protosw(inet_protosw *p);
// Unlinks a non-permanent entry and returns after a grace period.
void inet6_unregister_protosw(inet_protosw *p);

// ---- Family socket calls ----------------------------------------------------------------------

int inet6_release(socket *sock);
int inet6_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet6_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
// The common part of the transports' destroy operations.
void inet6_destroy_sock(struct sock *sk);
// Revalidates a connected socket's route: 0 or the lookup's error.
int inet6_sk_rebuild_header(struct sock *sk);
bool ipv6_opt_accepted(const struct sock *sk, const skbuff *skb, const inet6_skb_parm *opt);

extern const proto_ops inet6_stream_ops;
extern const proto_ops inet6_dgram_ops;

// 127.0.0.6: the IPv4 address of a socket bound to an address that has no
// IPv4 equivalent.
inline constexpr u32 LOOPBACK4_IPV6 = 0x7f000006;

// The transports' socket protocols and start-up routines, called by the
// family's start-up.
extern proto tcpv6_prot, udpv6_prot, udplitev6_prot, rawv6_prot, pingv6_prot;

}  // namespace zavik
