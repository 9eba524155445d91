// IPv6 multicast listener discovery, host side: the groups each device
// listens to with their merged source filters, the sockets' memberships and
// filters, the receive-side checks (net/ipv6/mcast.cpp); the reports,
// queries, timers and device hooks of MLDv1 and MLDv2
// (net/ipv6/mcast_report.cpp); the validator multicast snoopers call
// (net/ipv6/mcast_snoop.cpp).
#pragma once

#include <net/if_inet6.h>
#include <net/igmp.h>
#include <zavik/in6.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct skbuff;
struct sock;
struct user_struct;
struct dst_entry;
struct flowi6;

// ---- Wire formats --------------------------------------------------------------------------

// MLDv2 record types.
inline constexpr u8 MLD2_MODE_IS_INCLUDE = 1, MLD2_MODE_IS_EXCLUDE = 2, MLD2_CHANGE_TO_INCLUDE = 3,
                    MLD2_CHANGE_TO_EXCLUDE = 4, MLD2_ALLOW_NEW_SOURCES = 5, MLD2_BLOCK_OLD_SOURCES = 6;
static_assert(MLD2_MODE_IS_INCLUDE == IGMPV3_MODE_IS_INCLUDE && MLD2_MODE_IS_EXCLUDE == IGMPV3_MODE_IS_EXCLUDE &&
                  MLD2_CHANGE_TO_INCLUDE == IGMPV3_CHANGE_TO_INCLUDE &&
                  MLD2_CHANGE_TO_EXCLUDE == IGMPV3_CHANGE_TO_EXCLUDE &&
                  MLD2_ALLOW_NEW_SOURCES == IGMPV3_ALLOW_NEW_SOURCES &&
                  MLD2_BLOCK_OLD_SOURCES == IGMPV3_BLOCK_OLD_SOURCES,
              "the shared source-record code numbers record types as IGMPv3 does");

// MLDv1 query, report and done; the start of every MLD message.
struct mld_msg {
  u8 type;
  u8 code;
  u16 csum;
  __be16 maxdelay;  // ms
  __be16 reserved;
  in6_addr mca;
};
static_assert(sizeof(mld_msg) == 24, "the MLDv1 message");

struct mld2_query {
  u8 type;
  u8 code;
  u16 csum;
  __be16 mrc;  // maximum response code
  __be16 resv1;
  in6_addr mca;
  u8 resv2_s_qrv;  // low 3 bits: robustness
  u8 qqic;
  __be16 nsrcs;
  in6_addr srcs[];
};
static_assert(sizeof(mld2_query) == 28, "the MLDv2 query head");

struct mld2_grec {
  u8 grec_type;
  u8 grec_auxwords;
  __be16 grec_nsrcs;
  in6_addr grec_mca;
  in6_addr grec_src[];
};
static_assert(sizeof(mld2_grec) == 20, "the MLDv2 group record head");

struct mld2_report {
  u8 type;
  u8 resv1;
  u16 csum;
  __be16 resv2;
  __be16 ngrec;
  mld2_grec grec[];
};
static_assert(sizeof(mld2_report) == 8, "the MLDv2 report head");

// The maximum response delay of an MLDv2 query code, in ms: codes from
// 32768 on are a floating-point value (3-bit exponent, 12-bit mantissa).
constexpr unsigned long mldv2_mrc_ms(u16 code) {
  return code < 0x8000 ? code : static_cast<unsigned long>((code & 0x0FFFu) | 0x1000u) << (((code >> 12) & 7u) + 3);
}
// The querier's query interval of an MLDv2 QQIC, in seconds.
constexpr unsigned long mldv2_qqi_s(u8 code) {
  return code < 0x80 ? code : static_cast<unsigned long>((code & 0x0Fu) | 0x10u) << (((code >> 4) & 7u) + 3);
}

// ---- Device groups and socket memberships ------------------------------------------------------

// One source of a device group.
struct ip6_sf_list {
  ip6_sf_list *sf_next;
  in6_addr sf_addr;
  unsigned long sf_count[2];  // filters naming it, by mode [exclude, include]
  u8 sf_gsresp;  // marked by a group-and-source query
  u8 sf_oldin;  // reported before the current change
  u8 sf_crcount;  // change records still to send
};

// Flags of `ifmcaddr6::mca_flags`.
inline constexpr u32 MAF_TIMER_RUNNING = 0x01, MAF_LAST_REPORTER = 0x02, MAF_LOADED = 0x04, MAF_NOREPORT = 0x08,
                     MAF_GSQUERY = 0x10;

// One group joined on one device; also, partly filled, a group left whose
// removal is still to be reported (the device's tombstone list).
struct ifmcaddr6 {
  in6_addr mca_addr;
  inet6_dev *idev;  // holds a reference while the group lives
  ifmcaddr6 *next;
  ip6_sf_list *mca_sources;
  ip6_sf_list *mca_tomb;
  unsigned int mca_sfmode;
  u8 mca_crcount;
  unsigned long mca_sfcount[2];
  timer_list mca_timer;
  u32 mca_flags;
  int mca_users;
  refcount_t mca_refcnt;
  unsigned long mca_cstamp;
  unsigned long mca_tstamp;
  rcu_head rcu;
};

// A socket's source list for one membership.
struct ip6_sf_socklist {
  u32 sl_max;
  u32 sl_count;
  rcu_head rcu;
  in6_addr sl_addr[];
};
inline constexpr int IP6_SFLSIZE(u32 count) { return static_cast<int>(sizeof(ip6_sf_socklist) + 16 * count); }
inline constexpr u32 IP6_SFBLOCK = 10;

// One membership of a socket.
struct ipv6_mc_socklist {
  in6_addr addr;
  int ifindex;
  ipv6_mc_socklist *next;
  unsigned int sfmode;
  ip6_sf_socklist *sflist;
  rcu_head rcu;
  user_struct *user;  // charged with the membership (unprivileged users), counted
};

// The requests of the source and filter calls.
struct group_source_req6 {
  int ifindex;
  in6_addr group;
  in6_addr source;
};
struct ip6_filter_req {
  int ifindex;
  in6_addr group;
  unsigned int fmode;
  unsigned int numsrc;
  const in6_addr *slist;
};

// How the source-record code shared with IGMPv3 reaches IPv6's records.
struct mld_sf_ops {
  using group = ifmcaddr6;
  using source = ip6_sf_list;
  using addr = in6_addr;
  using grec = mld2_grec;
  using report = mld2_report;
  static int sfmode(const group *g) { return static_cast<int>(g->mca_sfmode); }
  static void set_sfmode(group *g, int mode) { g->mca_sfmode = static_cast<unsigned int>(mode); }
  static unsigned long *sfcount(group *g) { return g->mca_sfcount; }
  static const unsigned long *sfcount(const group *g) { return g->mca_sfcount; }
  static bool gsquery(const group *g) { return g->mca_flags & MAF_GSQUERY; }
  static void end_gsquery(group *g) { g->mca_flags &= ~MAF_GSQUERY; }
  static u8 &crcount(group *g) { return g->mca_crcount; }
  static source **sources(group *g) { return &g->mca_sources; }
  static source **tomb(group *g) { return &g->mca_tomb; }
  static const addr &src_addr(const source *s) { return s->sf_addr; }
  static void set_src_addr(source *s, const addr &a) { s->sf_addr = a; }
  static const addr &group_addr(const group *g) { return g->mca_addr; }
};

// ---- Membership (net/ipv6/mcast.cpp) ---------------------------------------------------------

// net.ipv6 "mld_max_msf" and "mld_qrv".
extern int sysctl_mld_max_msf;
extern int sysctl_mld_qrv;

// Device groups, RTNL held: 0, -EINVAL without IPv6 state, -ENODEV when it
// is dead, -ENOMEM; the leave -ENOENT when not joined.
int ipv6_dev_mc_inc(net_device *dev, const in6_addr *addr);
int ipv6_dev_mc_dec(net_device *dev, const in6_addr *addr);
int __ipv6_dev_mc_dec(inet6_dev *idev, const in6_addr *addr);
// Whether dev listens to group from src (none or :: for any source).
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr);

// Socket memberships, RTNL held.
int ipv6_sock_mc_join(sock *sk, int ifindex, const in6_addr *addr);
int ipv6_sock_mc_drop(sock *sk, int ifindex, const in6_addr *addr);
void ipv6_sock_mc_close(sock *sk);
void __ipv6_sock_mc_close(sock *sk);
// One source of a membership added (add 1) or removed in mode omode.
int ip6_mc_source(int add, int omode, sock *sk, const group_source_req6 *req);
// A membership's whole filter replaced.
int ip6_mc_msfilter(sock *sk, const ip6_filter_req *req);
// A membership's filter read back into a group_filter of user space:
// gsf is the caller's header (interface, group, count asked for).
int ip6_mc_msfget(sock *sk, group_filter *gsf, group_filter __user *optval, int __user *optlen);
// Whether the socket takes a datagram to mc_addr from rmt_addr.
bool inet6_mc_check(sock *sk, const in6_addr *mc_addr, const in6_addr *rmt_addr);

// The merge engine: one filter's contribution added or removed.
int ip6_mc_add_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta);
int ip6_mc_del_src(inet6_dev *idev, const in6_addr *pmca, int sfmode, int sfcount, const in6_addr *psfsrc,
                   int delta);
void ip6_mc_clear_src(ifmcaddr6 *pmc);
// The group record on idev, or NULL.
ifmcaddr6 *ip6_mc_find_group(inet6_dev *idev, const in6_addr *addr);
// The last reference of a group record.
void ma_put(ifmcaddr6 *mc);

// The two /proc/net files of a namespace.
int igmp6_proc_init(net *n);
void igmp6_proc_exit(net *n);

// ---- The protocol engine (net/ipv6/mcast_report.cpp) ------------------------------------------

// Called by the membership layer.
void igmp6_group_added(ifmcaddr6 *mc);
void igmp6_group_dropped(ifmcaddr6 *mc);
void mld_ifc_event(inet6_dev *idev);
void mld_del_delrec(inet6_dev *idev, ifmcaddr6 *im);
void mld_clear_delrec(inet6_dev *idev);
void igmp6_timer_handler(unsigned long data);
bool mld_in_v1_mode(const inet6_dev *idev);
u8 mld_robustness(const inet6_dev *idev);

// Device hooks.
void ipv6_mc_init_dev(inet6_dev *idev);
void ipv6_mc_destroy_dev(inet6_dev *idev);
void ipv6_mc_up(inet6_dev *idev);
void ipv6_mc_down(inet6_dev *idev);
void ipv6_mc_unmap(inet6_dev *idev);
void ipv6_mc_remap(inet6_dev *idev);
void ipv6_mc_dad_complete(inet6_dev *idev);

// Received queries and reports (ICMPv6, under RCU).
int igmp6_event_query(skbuff *skb);
int igmp6_event_report(skbuff *skb);

int igmp6_init();
void igmp6_cleanup();
int igmp6_late_init();
void igmp6_late_cleanup();

// ---- Snooping (net/ipv6/mcast_snoop.cpp) -----------------------------------------------------

// 0 for a well-formed MLD message (the transport header at the ICMPv6
// header), -ENOMSG when the packet carries no MLD message, -EINVAL when it
// is malformed. With link-layer padding the checks run on a trimmed clone,
// handed out through skb_trimmed (or freed when that is NULL).
int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed);
int ipv6_mc_validate_checksum(skbuff *skb);

// ---- Services of neighbour discovery, addresses and routing ---------------------------------

// The link-layer multicast address of an IPv6 address on dev.
int ndisc_mc_map(const in6_addr *addr, u8 *buf, net_device *dev, int dir);
// A link-scope address of dev without the banned flags: 0 or -EADDRNOTAVAIL.
int ipv6_get_lladdr(net_device *dev, in6_addr *addr, u32 banned_flags);
// The route ND and MLD send on, or an error pointer.
dst_entry *icmp6_dst_alloc(net_device *dev, flowi6 *fl6);

}  // namespace zavik
