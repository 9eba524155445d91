// IPv6 output: route lookups for a flow, the transmit routine of
// connection sockets, local out, the route output operation, fragmentation
// with its identifiers, and the building of datagrams under a cork
// (net/ipv6/ip6_output.cpp, output_core.cpp).
#pragma once

#include <zavik/byteorder.h>
#include <zavik/in6.h>
#include <zavik/string.h>
#include <zavik/types.h>

#include <net/flow.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>

namespace zavik {

struct dst_entry;
struct net;
struct rt6_info;
struct sock;
struct skbuff;
struct ipv6_pinfo;

// The fragment-everything feature bit of a route's features metric.
inline constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8;
inline constexpr u8 IPV6_PMTUDISC_PROBE = 3, IPV6_PMTUDISC_INTERFACE = 4, IPV6_PMTUDISC_OMIT = 5;

// ---- Route lookup -------------------------------------------------------------------------------

// 0 with *dst the route, or the error with *dst NULL (a route is released).
int ip6_dst_lookup(net *n, sock *sk, dst_entry **dst, flowi6 *fl6);
// The route or an error pointer; final_dst, when given, goes into the
// flow's destination after the lookup.
dst_entry *ip6_dst_lookup_flow(net *n, const sock *sk, flowi6 *fl6, const in6_addr *final_dst);
// The socket's cached route when it still fits the flow, else a fresh one.
dst_entry *ip6_sk_dst_lookup_flow(sock *sk, flowi6 *fl6, const in6_addr *final_dst);
int ip6_dst_hoplimit(dst_entry *dst);

// ---- Sending -----------------------------------------------------------------------------------

// The flow label word (network order) of an outgoing packet: the flow's
// label, else an automatic one derived from the flow when allowed.
__be32 ip6_make_flowlabel(net *n, skbuff *skb, __be32 flowlabel, bool autolabel, flowi6 *fl6);
bool ip6_autoflowlabel(net *n, const ipv6_pinfo *np);
// Writes the first word of an IPv6 header: version 6, class, label.
inline void ip6_flow_hdr(ipv6hdr *hdr, unsigned int tclass, __be32 flowlabel) {
  __be32 w = cpu_to_be32(0x60000000u | (tclass << 20)) | (flowlabel & cpu_to_be32(0xfffff));
  memcpy(hdr, &w, 4);
}

int ip6_xmit(const sock *sk, skbuff *skb, flowi6 *fl6, u32 mark, ipv6_txoptions *opt, int tclass);
int ip6_local_out(net *n, sock *sk, skbuff *skb);
int ip6_output(net *n, sock *sk, skbuff *skb);
int ip6_finish_output(net *n, sock *sk, skbuff *skb);
int ip6_finish_output2(net *n, sock *sk, skbuff *skb);

// ---- Fragmentation -----------------------------------------------------------------------------

int ip6_fragment(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *));
// The length of the unfragmentable part, with *nexthdr the byte that is to
// name the fragment header; -EINVAL when the chain is unreadable.
int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr);
__be32 ipv6_select_ident(net *n, const in6_addr *daddr, const in6_addr *saddr);
__be32 ipv6_proxy_select_ident(net *n, skbuff *skb);

// The fragment header (`frag_hdr`) is in net/ipv6_exthdrs.h.

// ---- Datagrams under a cork ------------------------------------------------------------------------

struct inet_cork_full;
struct inet6_cork;
struct skbuff_queue;

// Per-send parameters: hop limit and class (-1: the socket's), don't
// fragment (-1: the socket's), transmit options, and the time stamps the
// datagram's first packet asks for (the SKBTX_ flags of the send's
// SO_TIMESTAMPING settings, 0 for none).
struct ipcm6_cookie {
  s16 hlimit;
  s16 tclass;
  s8 dontfrag;
  ipv6_txoptions *opt;
  u8 tx_flags;
};
inline constexpr u32 IPCORK_ALLFRAG = 2;

using ip6_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int ip6_append_data(sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, ipcm6_cookie *ipc6,
                    flowi6 *fl6, rt6_info *rt, unsigned int flags);
int ip6_push_pending_frames(sock *sk);
// The socket's corked datagram as one packet (NULL when nothing is queued);
// the cork is released.
skbuff *ip6_finish_skb(sock *sk);
void ip6_flush_pending_frames(sock *sk);
// The finished packet, NULL with MSG_PROBE, or an error pointer.
skbuff *ip6_make_skb(sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, ipcm6_cookie *ipc6,
                     flowi6 *fl6, rt6_info *rt, unsigned int flags, inet_cork_full *cork);
int ip6_send_skb(skbuff *skb);

}  // namespace zavik
