// IPv6 multicast routing: the per-namespace table of multicast interfaces
// (MIFs) and (source, group) entries that a routing daemon fills through the
// MRT6 options of a raw ICMPv6 socket, and the calls the rest of IPv6 makes.
#pragma once

#include <net/mroute_base.h>
#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/in6.h>
#include <zavik/list.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct rtmsg;
struct sock;

inline constexpr int MRT6_INIT = 200, MRT6_DONE = 201, MRT6_ADD_MIF = 202, MRT6_DEL_MIF = 203, MRT6_ADD_MFC = 204,
                     MRT6_DEL_MFC = 205, MRT6_VERSION = 206, MRT6_ASSERT = 207, MRT6_ADD_MFC_PROXY = 210,
                     MRT6_DEL_MFC_PROXY = 211;
inline constexpr unsigned int SIOCGETMIFCNT_IN6 = 0x89E0, SIOCGETSGCNT_IN6 = 0x89E1;
inline constexpr int MAXMIFS = MAXVIFS;
inline constexpr u8 MRT6MSG_NOCACHE = 1, MRT6MSG_WRONGMIF = 2;
inline constexpr int RTNL_FAMILY_IP6MR = 129;
inline constexpr unsigned int RTNLGRP_IPV6_MROUTE = 10;
inline constexpr u32 RT6_TABLE_DFLT = 254;

// The argument of MRT6_ADD_MIF.
struct mif6ctl {
  u16 mif6c_mifi;
  u8 mif6c_flags;  // must be 0
  u8 vifc_threshold;
  u16 mif6c_pifi;  // interface index
  u16 pad;
  u32 vifc_rate_limit;
};
static_assert(sizeof(mif6ctl) == 12, "the MIF request");

// An IPv6 socket address as the entry requests carry it; only the address counts.
struct mr6_sockaddr {
  u16 family;
  u16 port;
  u32 flowinfo;
  in6_addr addr;
  u32 scope_id;
};
static_assert(sizeof(mr6_sockaddr) == 28, "the socket address of the requests");

// The argument of the four entry options.
struct mf6cctl {
  mr6_sockaddr mf6cc_origin;
  mr6_sockaddr mf6cc_mcastgrp;
  u16 mf6cc_parent;
  u16 pad;
  u32 mf6cc_ifset[8];  // bit n of the first word: MIF n
};
static_assert(sizeof(mf6cctl) == 92 && __builtin_offsetof(mf6cctl, mf6cc_parent) == 56, "the entry request");

// The upcall the daemon reads, at the start of an 80-byte datagram.
struct mrt6msg {
  u8 im6_mbz;
  u8 im6_msgtype;
  u16 im6_mif;
  u32 im6_pad;
  in6_addr im6_src, im6_dst;
};
static_assert(sizeof(mrt6msg) == 40, "the upcall");

// The counter ioctls' records (32-bit counters on this processor).
struct sioc_mif_req6 {
  u16 mifi;
  u16 pad;
  u32 icount, ocount, ibytes, obytes;
};
static_assert(sizeof(sioc_mif_req6) == 20, "the MIF counters request");
struct sioc_sg_req6 {
  mr6_sockaddr src, grp;
  u32 pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(sioc_sg_req6) == 68, "the source-group counters request");

struct mif6_device {
  net_device *dev;  // held; none for a free slot
  unsigned long bytes_in, bytes_out;
  unsigned long pkt_in, pkt_out;
  u32 rate_limit;
  u8 threshold;
  u16 flags;  // VIFF_STATIC when made by another socket than the daemon's
  int link;
};

struct mfc6_cache {
  list_head list;  // in its line or the unresolved queue
  in6_addr mfc_mcastgrp;  // all zeros: any group
  in6_addr mfc_origin;  // all zeros: any source
  u16 mfc_parent;  // MFC_PARENT_NONE while unresolved
  int mfc_flags;
  mfc_state mfc_un;
};

inline constexpr int MFC6_LINES = 64;

// What only IPv6's table has: its namespace, and the lines of resolved entries.
struct ip6mr_own {
  net *owner;
  list_head mfc6_cache_array[MFC6_LINES];
};

struct mr6_table : mr_table_common<mif6_device, ip6mr_own> {};

// The MRT6 options of a raw ICMPv6 socket: 0 or a negative error
// (-EOPNOTSUPP on any other socket, -ENOENT without a table).
int ip6_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip6_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen);
// The two counter ioctls; -ENOIOCTLCMD for every other command.
int ip6mr_ioctl(sock *sk, int cmd, void __user *arg);
// Ends the daemon role of sk: 0, or -EACCES when sk does not hold it.
int ip6mr_sk_done(sock *sk);
// Takes a multicast packet to forward: 0, or a negative error for a
// packet that had to be dropped. The packet is consumed either way.
int ip6_mr_input(skbuff *skb);
// Appends the entry part of the exact entry for the route's (source,
// destination) to a route reply: 1, -ENOENT without a table, -ENODEV
// without an entry, -EMSGSIZE.
int ip6mr_get_route(net *n, skbuff *skb, rtmsg *rtm, u32 portid);

}  // namespace zavik
