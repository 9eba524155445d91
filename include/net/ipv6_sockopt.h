// The IPv6 socket options of level 41 (net/ipv6/ipv6_sockglue.cpp), the
// flow-label manager (net/ipv6/ip6_flowlabel.cpp) and the IPv6 statistics
// files (net/ipv6/proc.cpp). The option calls themselves are declared in
// net/ip6_datagram.h.
#pragma once

#include <net/igmp.h>
#include <net/inet_connection_sock.h>
#include <net/ip6_datagram.h>
#include <net/ipv6_exthdrs.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>

namespace zavik {

struct pid;
struct inet6_dev;

// ---- Option numbers of level 41 beyond those of the datagram sockets --------------------------------

inline constexpr int IPV6_ADDRFORM = 1, IPV6_UNICAST_HOPS = 16, IPV6_MULTICAST_IF = 17, IPV6_MULTICAST_HOPS = 18,
                     IPV6_MULTICAST_LOOP = 19, IPV6_ADD_MEMBERSHIP = 20, IPV6_DROP_MEMBERSHIP = 21,
                     IPV6_ROUTER_ALERT = 22, IPV6_MTU_DISCOVER = 23, IPV6_MTU = 24, IPV6_V6ONLY = 26,
                     IPV6_JOIN_ANYCAST = 27, IPV6_LEAVE_ANYCAST = 28, IPV6_FLOWLABEL_MGR = 32,
                     IPV6_FLOWINFO_SEND = 33, IPV6_IPSEC_POLICY = 34, IPV6_XFRM_POLICY = 35,
                     IPV6_RECVPKTINFO = 49, IPV6_RECVHOPLIMIT = 51, IPV6_RECVHOPOPTS = 53, IPV6_RECVRTHDR = 56,
                     IPV6_RECVDSTOPTS = 58, IPV6_RECVPATHMTU = 60, IPV6_RECVTCLASS = 66, IPV6_AUTOFLOWLABEL = 70,
                     IPV6_ADDR_PREFERENCES = 72, IPV6_MINHOPCOUNT = 73, IPV6_RECVORIGDSTADDR = 74,
                     IPV6_TRANSPARENT = 75, IPV6_UNICAST_IF = 76;
// The multicast routing options, handed to multicast routing whole.
inline constexpr int MRT6_BASE = 200, MRT6_MAX = 211;

// Source preferences (the stored bits) and the option's request bits.
inline constexpr u8 IPV6_PREFER_SRC_TMP = 1, IPV6_PREFER_SRC_PUBLIC = 2, IPV6_PREFER_SRC_COA = 4;
inline constexpr u32 IPV6_PREFER_SRC_REQ_TMP = 0x001, IPV6_PREFER_SRC_REQ_PUBLIC = 0x002,
                     IPV6_PREFER_SRC_REQ_COA = 0x004, IPV6_PREFER_SRC_HOME = 0x400,
                     IPV6_PREFER_SRC_CGA = 0x008, IPV6_PREFER_SRC_NONCGA = 0x800,
                     IPV6_PREFER_SRC_PUBTMP_DEFAULT = 0x100;

// The multicast and anycast request of options 20, 21, 27 and 28.
struct ipv6_mreq {
  in6_addr ipv6mr_multiaddr;
  int ipv6mr_ifindex;
};
static_assert(sizeof(ipv6_mreq) == 20, "the membership request");

// Installs a sticky option set and returns the old one.
ipv6_txoptions *ipv6_update_options(sock *sk, ipv6_txoptions *opt);

// What the options ask of anycast and multicast routing.
int ipv6_sock_ac_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_ac_drop(sock *sk, int ifindex, const in6_addr *addr);
// Leaves every anycast address of the socket, with RTNL held.
void __ipv6_sock_ac_close(sock *sk);
int ip6_mroute_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen);
int ip6_mroute_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen);
// Segment routing: whether a routing header of type 4 is well formed.
bool seg6_validate_srh(ipv6_sr_hdr *srh, int len);
// The IPv6 TCP family operations, against which a TCP socket is checked
// before it turns IPv4.
extern const inet_connection_sock_af_ops ipv6_specific;

// ---- Flow labels --------------------------------------------------------------------------------------------

inline constexpr u8 IPV6_FL_A_GET = 0, IPV6_FL_A_PUT = 1, IPV6_FL_A_RENEW = 2;
inline constexpr u16 IPV6_FL_F_CREATE = 1, IPV6_FL_F_EXCL = 2, IPV6_FL_F_REFLECT = 4, IPV6_FL_F_REMOTE = 8;
inline constexpr u8 IPV6_FL_S_NONE = 0, IPV6_FL_S_EXCL = 1, IPV6_FL_S_PROCESS = 2, IPV6_FL_S_USER = 3,
                    IPV6_FL_S_ANY = 255;

// The request of option 32.
struct in6_flowlabel_req {
  in6_addr flr_dst;
  __be32 flr_label;
  u8 flr_action;
  u8 flr_share;
  u16 flr_flags;
  u16 flr_expires;
  u16 flr_linger;
  u32 __flr_pad;
};
static_assert(sizeof(in6_flowlabel_req) == 32, "the flow-label request");

struct ip6_flowlabel {
  ip6_flowlabel *next;
  __be32 label;
  atomic_t users;  // 0: released and lingering
  in6_addr dst;
  ipv6_txoptions *opt;
  unsigned long linger;  // ticks
  rcu_head rcu;
  u8 share;
  union {
    ::zavik::pid *pid;
    u32 uid;
  } owner;
  unsigned long lastuse;
  unsigned long expires;
  net *fl_net;
};

struct ipv6_fl_socklist {
  ipv6_fl_socklist *next;
  ip6_flowlabel *fl;
  rcu_head rcu;
};

int ipv6_flowlabel_opt(sock *sk, char __user *optval, int optlen);
int ipv6_flowlabel_opt_get(sock *sk, in6_flowlabel_req *freq, int flags);


}  // namespace zavik
