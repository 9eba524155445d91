// Multicast routing: the route input of multicast datagrams this host
// forwards and the controls of the routing daemon's raw IGMP socket.
#pragma once

#include <net/mroute_base.h>
#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/rhashtable.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct rtmsg;
struct sock;
struct skbuff;

// The input function of a multicast input route on a forwarding device.
int ip_mr_input(skbuff *skb);
// The MRT socket options (MRT_BASE..MRT_MAX) of a raw IGMP socket.
int ip_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen);
// The counter ioctls (SIOCGETVIFCNT, SIOCGETSGCNT) of a raw socket;
// -ENOIOCTLCMD for every other command.
int ipmr_ioctl(sock *sk, int cmd, void __user *arg);

inline constexpr int MRT_INIT = 200, MRT_DONE = 201, MRT_ADD_VIF = 202, MRT_DEL_VIF = 203, MRT_ADD_MFC = 204,
                     MRT_DEL_MFC = 205, MRT_VERSION = 206, MRT_ASSERT = 207, MRT_PIM = 208, MRT_TABLE = 209,
                     MRT_ADD_MFC_PROXY = 210, MRT_DEL_MFC_PROXY = 211;
inline constexpr unsigned int SIOCGETVIFCNT = 0x89E0, SIOCGETSGCNT = 0x89E1;
inline constexpr u8 VIFF_TUNNEL = 0x1, VIFF_USE_IFINDEX = 0x8;
inline constexpr u8 IGMPMSG_NOCACHE = 1, IGMPMSG_WRONGVIF = 2;
inline constexpr int RTNL_FAMILY_IPMR = 128;
inline constexpr unsigned int RTNLGRP_IPV4_MROUTE = 6;
inline constexpr u32 MRT_TABLE_LIMIT = 1000000000;

// The argument of MRT_ADD_VIF and MRT_DEL_VIF.
struct vifctl {
  u16 vifc_vifi;
  u8 vifc_flags;
  u8 vifc_threshold;
  u32 vifc_rate_limit;
  union {
    __be32 vifc_lcl_addr;
    s32 vifc_lcl_ifindex;
  };
  __be32 vifc_rmt_addr;
};
static_assert(sizeof(vifctl) == 16, "the VIF request");

// The argument of the cache options.
struct mfcctl {
  __be32 mfcc_origin;
  __be32 mfcc_mcastgrp;
  u16 mfcc_parent;
  u8 mfcc_ttls[MAXVIFS];
  u32 mfcc_pkt_cnt;
  u32 mfcc_byte_cnt;
  u32 mfcc_wrong_if;
  s32 mfcc_expire;
};
static_assert(sizeof(mfcctl) == 60, "the cache request");

// The counter ioctls' records.
struct sioc_vif_req {
  u16 vifi;
  unsigned long icount, ocount, ibytes, obytes;
};
struct sioc_sg_req {
  __be32 src, grp;
  unsigned long pktcnt, bytecnt, wrong_if;
};
static_assert(sizeof(long) != 4 || (sizeof(sioc_vif_req) == 20 && sizeof(sioc_sg_req) == 20), "the counter requests");

// The upcall header, laid over an IPv4 header: the type sits where the TTL
// is and a zero where the protocol is.
struct igmpmsg {
  u32 unused1, unused2;
  u8 im_msgtype;
  u8 im_mbz;
  u8 im_vif;
  u8 unused3;
  __be32 im_src, im_dst;
};
static_assert(sizeof(igmpmsg) == 20, "the upcall header");

struct vif_device {
  net_device *dev;
  unsigned long bytes_in, bytes_out;
  unsigned long pkt_in, pkt_out;
  unsigned long rate_limit;
  u8 threshold;
  u16 flags;
  __be32 local, remote;
  int link;
};

struct mfc_cache {
  rhlist_head mnode;
  __be32 mfc_mcastgrp;
  __be32 mfc_origin;
  u16 mfc_parent;  // MFC_PARENT_NONE while unresolved
  int mfc_flags;
  mfc_state mfc_un;
  list_head list;  // in mfc_cache_list or mfc_unres_queue
  rcu_head rcu;
};

// What only IPv4's tables have: several tables per namespace, and
// resolved entries in a hash table beside a list in insertion order.
struct ipmr_own {
  list_head list;  // in the namespace's tables
  rhltable mfc_hash;
  list_head mfc_cache_list;
  bool mroute_do_pim;  // always false
  int mroute_reg_vif_num;  // always -1
};

struct mr_table : mr_table_common<vif_device, ipmr_own> {};

// The table of the number, or NULL.
mr_table *ipmr_get_table(net *n, u32 id);
// The operations behind the daemon's options and route netlink, with the
// RTNL lock held. vif_add: 0, -EADDRINUSE (slot in use), -EADDRNOTAVAIL (no
// such device or no IPv4 on it), -ENOBUFS (no tunnel), -EINVAL (flags).
// mrtsock says the request came from the daemon: without it VIFs and
// entries are static and outlive the daemon.
int vif_add(net *n, mr_table *mrt, const vifctl *vifc, bool mrtsock);
// Removes a VIF (-EADDRNOTAVAIL when free); a tunnel's device is
// unregistered (queued on head when given) unless notify says the device
// itself is going.
int vif_delete(mr_table *mrt, int vifi, bool notify, list_head *head);
// Adds or updates the entry of (origin, group) [with parent, unless -1],
// releasing what waited for it: 0, -ENFILE (parent), -EINVAL (group), -ENOMEM.
int ipmr_mfc_add(net *n, mr_table *mrt, const mfcctl *mfc, bool mrtsock, int parent);
// 0 or -ENOENT.
int ipmr_mfc_delete(mr_table *mrt, const mfcctl *mfc, int parent);

// Fills the multicast part of a route reply for (saddr, daddr) arriving on
// skb->dev: 1 when the entry's part was added to the message rtm heads, 0
// when the request was parked until the entry is resolved (the reply then
// follows by itself, and the caller sends nothing now), else an error.
int ipmr_get_route(net *n, skbuff *skb, __be32 saddr, __be32 daddr, rtmsg *rtm, u32 portid);

}  // namespace zavik
