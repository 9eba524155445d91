// IPv4 multicast group membership and the IGMP host engine: device groups
// with their merged source filters, socket memberships and their filters,
// the receive-path checks, and the messages, timers and device events of
// IGMPv1, v2 and v3 (net/ipv4/igmp.cpp).
#pragma once

#include <net/mcast_sources.h>
#include <zavik/cred.h>
#include <zavik/inet.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/rcupdate.h>
#include <zavik/socket.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct in_device;
struct net;
struct skbuff;
struct sock;

// ---- User records (socket options) ------------------------------------------------------

inline constexpr int IP_UNBLOCK_SOURCE = 37, IP_BLOCK_SOURCE = 38, IP_ADD_SOURCE_MEMBERSHIP = 39,
                     IP_DROP_SOURCE_MEMBERSHIP = 40, IP_MSFILTER = 41, MCAST_JOIN_GROUP = 42,
                     MCAST_BLOCK_SOURCE = 43, MCAST_UNBLOCK_SOURCE = 44, MCAST_LEAVE_GROUP = 45,
                     MCAST_JOIN_SOURCE_GROUP = 46, MCAST_LEAVE_SOURCE_GROUP = 47;

struct ip_mreq {
  __be32 imr_multiaddr;
  __be32 imr_interface;
};
struct ip_mreqn {
  __be32 imr_multiaddr;  // group
  __be32 imr_address;  // local address of the interface
  int imr_ifindex;  // 0: any
};
static_assert(sizeof(ip_mreqn) == 12, "the membership request");
struct ip_mreq_source {
  __be32 imr_multiaddr;
  __be32 imr_interface;
  __be32 imr_sourceaddr;
};
static_assert(sizeof(ip_mreq_source) == 12, "the source request");
struct ip_msfilter {
  __be32 imsf_multiaddr;
  __be32 imsf_interface;
  u32 imsf_fmode;
  u32 imsf_numsrc;
  __be32 imsf_slist[1];
};
inline constexpr unsigned int IP_MSFILTER_SIZE(unsigned int numsrc) { return 16 + 4 * numsrc; }
struct group_req {
  u32 gr_interface;
  sockaddr_storage gr_group;
};
static_assert(sizeof(group_req) == 132, "the protocol-independent membership request");
struct group_source_req {
  u32 gsr_interface;
  sockaddr_storage gsr_group;
  sockaddr_storage gsr_source;
};
static_assert(sizeof(group_source_req) == 260, "the protocol-independent source request");
struct group_filter {
  u32 gf_interface;
  sockaddr_storage gf_group;
  u32 gf_fmode;
  u32 gf_numsrc;
  sockaddr_storage gf_slist[1];
};
inline constexpr unsigned int GROUP_FILTER_SIZE(unsigned int numsrc) { return 140 + 128 * numsrc; }
static_assert(__builtin_offsetof(group_filter, gf_slist) == 140, "the filter head");

// ---- Wire formats --------------------------------------------------------------------------

inline constexpr u8 IGMP_HOST_MEMBERSHIP_QUERY = 0x11, IGMP_HOST_MEMBERSHIP_REPORT = 0x12,
                    IGMPV2_HOST_MEMBERSHIP_REPORT = 0x16, IGMP_HOST_LEAVE_MESSAGE = 0x17,
                    IGMPV3_HOST_MEMBERSHIP_REPORT = 0x22;

struct igmphdr {
  u8 type;
  u8 code;  // maximum response time, tenths of a second
  u16 csum;
  __be32 group;
};
static_assert(sizeof(igmphdr) == 8, "the IGMPv1/v2 message");
struct igmpv3_query {
  u8 type;
  u8 code;
  u16 csum;
  __be32 group;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u8 resv : 4, suppress : 1, qrv : 3;
#else
  u8 qrv : 3, suppress : 1, resv : 4;
#endif
  u8 qqic;
  __be16 nsrcs;
  __be32 srcs[];
};
static_assert(sizeof(igmpv3_query) == 12, "the IGMPv3 query head");
struct igmpv3_grec {
  u8 grec_type;
  u8 grec_auxwords;
  __be16 grec_nsrcs;
  __be32 grec_mca;
  __be32 grec_src[];
};
static_assert(sizeof(igmpv3_grec) == 8, "the IGMPv3 group record head");
struct igmpv3_report {
  u8 type;
  u8 resv1;
  u16 csum;
  __be16 resv2;
  __be16 ngrec;
  igmpv3_grec grec[];
};
static_assert(sizeof(igmpv3_report) == 8, "the IGMPv3 report head");

// The maximum response time of an IGMPv3 query code, in tenths of a second:
// codes from 128 on are a floating-point value (3-bit exponent, 4-bit mantissa).
constexpr unsigned int igmpv3_mrc_tenths(u8 code) {
  return code < 128 ? code : ((code & 0x0Fu) | 0x10u) << (((code >> 4) & 7u) + 3);
}

// ---- Device groups and socket memberships ------------------------------------------------

// One source address of a device group.
struct ip_sf_list {
  ip_sf_list *sf_next;
  __be32 sf_inaddr;
  unsigned long sf_count[2];  // filters naming it in exclude and include mode
  u8 sf_gsresp;  // to answer a source-specific query
  u8 sf_oldin;  // was in the reported set before the current change
  u8 sf_crcount;  // change reports still to send
};

// One group a device has joined; also, partly filled, a deleted group whose
// changes are still to be reported (the device's `mc_tomb` list).
struct ip_mc_list {
  in_device *interface;
  __be32 multiaddr;
  int sfmode;
  ip_sf_list *sources;
  ip_sf_list *tomb;
  unsigned long sfcount[2];
  ip_mc_list *next_rcu;
  ip_mc_list *next_hash;
  timer_list timer;
  int users;
  int refcnt;
  u8 tm_running;
  u8 reporter;
  u8 unsolicit_count;
  u8 loaded;
  u8 gsquery;
  u8 crcount;
  rcu_head rcu;
};

// A membership's source list (IPv4's or IPv6's): each slot may hold a device
// source record, so the slots count as memberships of the user charged with
// the membership (none when it charged nobody). False past the user's bound.
inline bool mc_charge_sources(user_struct *user, u32 slots) {
  return !user || user_charge(&user->mcast_joins, slots, mem_share::mcast_joins(totalram_pages, PAGE_SIZE));
}
inline void mc_uncharge_sources(user_struct *user, u32 slots) {
  if (user)
    atomic_sub(static_cast<int>(slots), &user->mcast_joins);
}

// A socket's source list for one membership.
struct ip_sf_socklist {
  u32 sl_max;
  u32 sl_count;
  rcu_head rcu;
  __be32 sl_addr[];
};
inline constexpr int IP_SFLSIZE(u32 count) { return static_cast<int>(16 + 4 * count); }
inline constexpr u32 IP_SFBLOCK = 10;  // a list grows by this many places

// One membership of a socket.
struct ip_mc_socklist {
  ip_mc_socklist *next_rcu;
  ip_mreqn multi;
  int sfmode;
  ip_sf_socklist *sflist;
  rcu_head rcu;
  user_struct *user;  // charged with the membership (unprivileged users), counted
};

// How the source-record code shared with MLDv2 reaches IPv4's records.
struct igmp_sf_ops {
  using group = ip_mc_list;
  using source = ip_sf_list;
  using addr = __be32;
  using grec = igmpv3_grec;
  using report = igmpv3_report;
  static int sfmode(const group *g) { return g->sfmode; }
  static void set_sfmode(group *g, int mode) { g->sfmode = mode; }
  static unsigned long *sfcount(group *g) { return g->sfcount; }
  static const unsigned long *sfcount(const group *g) { return g->sfcount; }
  static bool gsquery(const group *g) { return g->gsquery; }
  static void end_gsquery(group *g) { g->gsquery = 0; }
  static u8 &crcount(group *g) { return g->crcount; }
  static source **sources(group *g) { return &g->sources; }
  static source **tomb(group *g) { return &g->tomb; }
  static const addr &src_addr(const source *s) { return s->sf_inaddr; }
  static void set_src_addr(source *s, const addr &a) { s->sf_inaddr = a; }
  static const addr &group_addr(const group *g) { return g->multiaddr; }
};

// Whether a source belongs in a group record of the given type (gdel: the
// group is being deleted; sdel: the source is from the deleted list).
inline bool igmp_src_in_record(const ip_mc_list *pmc, const ip_sf_list *psf, int type, bool gdel, bool sdel) {
  return mc_src_in_record<igmp_sf_ops>(pmc, psf, type, gdel, sdel);
}

// ---- Operations ------------------------------------------------------------------------------

// Socket options, RTNL held. Errors as each option documents them.
[[nodiscard]] int ip_mc_join_group(sock *sk, ip_mreqn *imr);
[[nodiscard]] int ip_mc_leave_group(sock *sk, ip_mreqn *imr);
[[nodiscard]] int ip_mc_source(int add, int omode, sock *sk, ip_mreq_source *mreqs, int ifindex);
[[nodiscard]] int ip_mc_msfilter(sock *sk, ip_msfilter *msf, int ifindex);
[[nodiscard]] int ip_mc_msfget(sock *sk, ip_msfilter *msf, ip_msfilter __user *optval, int __user *optlen);
[[nodiscard]] int ip_mc_gsfget(sock *sk, group_filter *gsf, group_filter __user *optval, int __user *optlen);
// Drops every membership of a released socket; takes the RTNL lock itself.
void ip_mc_drop_socket(sock *sk);

// Receive paths, under RCU. 1 when the socket takes a datagram to loc_addr
// from rmt_addr arriving on dif (or sdif).
int ip_mc_sf_allow(sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
// 1 when the device listens to the group for that source and protocol.
int ip_check_mc_rcu(in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);

// Device group users and filters, RTNL held.
void ip_mc_inc_group(in_device *in_dev, __be32 addr);
void ip_mc_dec_group(in_device *in_dev, __be32 addr);

// Device events, RTNL held.
void ip_mc_init_dev(in_device *in_dev);
void ip_mc_up(in_device *in_dev);
void ip_mc_down(in_device *in_dev);
void ip_mc_destroy_dev(in_device *in_dev);
void ip_mc_unmap(in_device *in_dev);
void ip_mc_remap(in_device *in_dev);

// Validation for multicast snooping: 0 for a well-formed IGMP message,
// -EINVAL for a malformed one, -ENOMSG when it is not IGMP or of an unknown
// type. *skb_trimmed (when asked for) receives the packet cut to its IPv4 length.
int ip_mc_check_igmp(skbuff *skb, skbuff **skb_trimmed);

// The protocol handler (always 0) and the start-up called by ip_init.
int igmp_rcv(skbuff *skb);
int igmp_mc_init();

}  // namespace zavik
