// The per-device IPv6 record `inet6_dev`, its settings `ipv6_devconf` and
// the address record `inet6_ifaddr` (net/ipv6/addrconf.cpp,
// addrconf_sysctl.cpp, addrconf_core.cpp).
#pragma once

#include <net/ipv6.h>
#include <zavik/atomic.h>
#include <zavik/inetdevice.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/refcount.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct proc_dir_entry;

struct net_device;
struct neigh_parms;
struct ifacaddr6;
struct ctl_table_header;
struct rt6_info;

// The settings of a device (and of the "all" and "default" copies), in
// the order of their sysctl directory; "stable_secret" is the block after
// them.
struct ipv6_devconf {
  s32 forwarding;
  s32 hop_limit;
  s32 mtu6;
  s32 accept_ra;
  s32 accept_redirects;
  s32 autoconf;
  s32 dad_transmits;
  s32 rtr_solicits;
  s32 rtr_solicit_interval;  // ticks
  s32 rtr_solicit_max_interval;  // ticks
  s32 rtr_solicit_delay;  // ticks
  s32 force_mld_version;
  s32 mldv1_unsolicited_report_interval;  // ticks
  s32 mldv2_unsolicited_report_interval;  // ticks
  s32 use_tempaddr;
  s32 temp_valid_lft;
  s32 temp_prefered_lft;
  s32 regen_max_retry;
  s32 max_desync_factor;
  s32 max_addresses;
  s32 accept_ra_defrtr;
  s32 accept_ra_min_hop_limit;
  s32 accept_ra_pinfo;
  s32 proxy_ndp;
  s32 accept_source_route;
  s32 mc_forwarding;
  s32 disable_ipv6;
  s32 accept_dad;
  s32 force_tllao;
  s32 ndisc_notify;
  s32 suppress_frag_ndisc;
  s32 accept_ra_from_local;
  s32 accept_ra_mtu;
  s32 use_oif_addrs_only;
  s32 ignore_routes_with_linkdown;
  s32 drop_unicast_in_l2_multicast;
  s32 drop_unsolicited_na;
  s32 keep_addr_on_down;
  s32 seg6_enabled;
  s32 enhanced_dad;
  s32 addr_gen_mode;
  s32 disable_policy;
  struct {
    bool initialized;
    in6_addr secret;
  } stable_secret;
  void *sysctl_header;  // the registered directory, or NULL
};

// Address generation modes ("addr_gen_mode").
inline constexpr s32 IN6_ADDR_GEN_MODE_EUI64 = 0, IN6_ADDR_GEN_MODE_NONE = 1, IN6_ADDR_GEN_MODE_STABLE_PRIVACY = 2,
                     IN6_ADDR_GEN_MODE_RANDOM = 3;

// Interface flags of `inet6_dev::if_flags`.
inline constexpr u32 IF_RA_OTHERCONF = 0x80, IF_RA_MANAGED = 0x40, IF_RA_RCVD = 0x20, IF_RS_SENT = 0x10,
                     IF_READY = 0x80000000;

// A temporary (privacy) address: the bit IPv4 calls secondary.
inline constexpr u32 IFA_F_TEMPORARY = IFA_F_SECONDARY;

// Address states.
enum inet6_ifaddr_state : u8 { INET6_IFADDR_STATE_PREDAD, INET6_IFADDR_STATE_DAD, INET6_IFADDR_STATE_POSTDAD,
                               INET6_IFADDR_STATE_ERRDAD, INET6_IFADDR_STATE_DEAD };

struct inet6_dev;
struct ifmcaddr6;

// A router heard again on a device's link (net/ipv6/ra_source.cpp). How
// long and how regularly it has advertised decides which learnt routes and
// addresses give their places up first when the device's bounds are full.
struct ra_source {
  in6_addr addr;  // its link-local source address
  u32 id;  // (serial << 5) | slot, new whenever the record goes to a router (bit 31 clear); 0 free
  unsigned long since;  // ticks: its standing, when it became a router (heard again; see ra_source.cpp)
  unsigned long last;  // ticks: last heard (hearings under 50 ms apart count once)
  unsigned long gap;  // ticks: the longest gap between its hearings (capped), at least 50 ms
  u32 order;  // the serial of the advertisement its standing comes from: of two of one since, the lower stands above
};
constexpr int RA_MAX_SOURCES = 32;
// A source heard on a device's link that holds no record: heard once, or
// again while it stood too low for one. Remembered until RA_HEARD_ONCE
// sources new to the ring have been heard after it.
struct ra_heard_once {
  u32 key;  // a keyed hash of its address, bit 0 set (0: free)
  u32 heard;  // ticks, the low 32 bits: last heard
  u32 first;  // ticks, the low 32 bits: first heard
  u32 order;  // the serial of the advertisement it was first heard in
};
constexpr int RA_HEARD_ONCE = 160;
// What an advertisement from a source heard once adds is marked with this
// bit and a serial of the advertisement's own, which no record has.
constexpr u32 RA_HEARD_ONCE_MARK = 0x80000000;

// One unicast address of a device.
struct inet6_ifaddr {
  in6_addr addr;
  u32 prefix_len;
  u32 valid_lft;  // seconds
  u32 prefered_lft;  // seconds
  refcount_t refcnt;
  inet6_ifaddr_state state;
  u32 flags;  // IFA_F_*
  u8 dad_probes;
  u8 stable_privacy_retry;
  u16 scope;  // IFA_* scope class: IPV6_ADDR_SCOPE_MASK bits of the type
  u64 dad_nonce;  // six random bytes sent with each DAD probe; 0 = none
  unsigned long cstamp;  // ticks at creation
  unsigned long tstamp;  // ticks at the last update
  delayed_work dad_work;
  inet6_dev *idev;  // holds a reference
  rt6_info *rt;  // the host route (held), or NULL
  hlist_node addr_lst;  // the global hash chain
  list_head if_list;  // the device's list
  list_head tmp_list;  // the device's temporary addresses
  inet6_ifaddr *ifpub;  // the public address of a temporary one
  int regen_count;  // temporary addresses made from this public one since the last reset
  bool tokenized;  // the identifier came from the device's token
  bool ra_learnt;  // made from an advertised prefix, and not taken over by a user since
  u32 ra_src;  // a learnt address's router: its record's id (ra_source), 0 none
  rcu_head rcu;
  in6_addr peer_addr;  // the other end of a point-to-point address, or ::
};

inline void in6_ifa_hold(inet6_ifaddr *ifp) { refcount_inc(&ifp->refcnt); }
// The last release of an address: refused (with a warning) unless it is
// dead, else freed after a grace period.
void inet6_ifa_finish_destroy(inet6_ifaddr *ifp);
inline void in6_ifa_put(inet6_ifaddr *ifp) {
  if (refcount_dec_and_test(&ifp->refcnt))
    inet6_ifa_finish_destroy(ifp);
}
// Drops a reference that is known not to be the last.
inline void __in6_ifa_put(inet6_ifaddr *ifp) { refcount_dec(&ifp->refcnt); }

// The per-device IPv6 record.
struct inet6_dev {
  net_device *dev;  // holds a reference for the record's life
  list_head addr_list;  // decreasing source scope, newest first within one
  ifmcaddr6 *mc_list;  // MLD's groups (include/net/mld.h)
  ifmcaddr6 *mc_tomb;  // groups left whose removal is still reported
  u8 mc_qrv;  // robustness
  u8 mc_gq_running;
  u8 mc_ifc_count;
  u8 mc_dad_count;
  unsigned long mc_v1_seen;  // ticks: MLDv1 until then (0: none)
  unsigned long mc_qi;  // query interval, ticks
  unsigned long mc_qri;  // query response interval, ticks
  unsigned long mc_maxdelay;  // ticks
  timer_list mc_gq_timer;  // general query
  timer_list mc_ifc_timer;  // interface change
  timer_list mc_dad_timer;  // DAD report
  ifacaddr6 *ac_list;  // anycast addresses (net/ipv6/anycast.cpp)
  atomic_t refcnt;
  u32 if_flags;
  int dead;
  u32 desync_factor;
  u8 rndid[8];
  list_head tempaddr_list;
  in6_addr token;
  neigh_parms *nd_parms;
  ipv6_devconf cnf;
  struct {
    u64 *ipv6;  // 37 counters
    u32 *icmpv6;  // 6 counters
    u32 *icmpv6msg;  // 512 counters
    proc_dir_entry *proc_dev_snmp;  // its /proc/net/dev_snmp6 file
  } stats;
  timer_list rs_timer;
  s32 rs_interval;  // ticks
  u8 rs_probes;
  unsigned long tstamp;  // ticks at the last configuration change
  // Routes learnt from this link's advertisements that exist now: default
  // routers and on-link prefixes (bounded, see rt6_ra_room).
  atomic_t ra_routers;
  atomic_t ra_prefixes;
  // The routers heard on the link: records of those heard again, and a
  // ring of those heard once (the next place at ra_once_next). The advertisement being
  // taken in: its mark (its router's record id, or RA_HEARD_ONCE_MARK and
  // a serial; 0 none) and when it began.
  ra_source ra_sources[RA_MAX_SOURCES];
  ra_heard_once ra_once[RA_HEARD_ONCE];
  u32 ra_once_next;
  u32 ra_serial;
  u32 ra_once_serial;
  u32 ra_cur;
  unsigned long ra_begun;
  rcu_head rcu;
};

inline inet6_dev *__in6_dev_get(const net_device *dev) { return static_cast<inet6_dev *>(dev->ip6_ptr); }
inline void in6_dev_hold(inet6_dev *idev) { atomic_inc(&idev->refcnt); }
// The last release of a record (after a grace period when it is dead).
void in6_dev_finish_destroy(inet6_dev *idev);
inline void in6_dev_put(inet6_dev *idev) {
  if (atomic_dec_and_test(&idev->refcnt))
    in6_dev_finish_destroy(idev);
}
inline void __in6_dev_put(inet6_dev *idev) { atomic_dec(&idev->refcnt); }
// The record with a reference, or NULL.
inline inet6_dev *in6_dev_get(const net_device *dev) {
  inet6_dev *idev = __in6_dev_get(dev);
  if (idev)
    in6_dev_hold(idev);
  return idev;
}

}  // namespace zavik
