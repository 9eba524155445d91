// IPv6 route configuration and housekeeping: the route request record
// that route messages, the route ioctls and the kernel's own callers fill,
// adding and deleting routes, route messages, the entry points of address
// configuration and neighbour discovery, path MTU and redirect updates,
// and the special-purpose route makers.
#pragma once

#include <zavik/in6.h>
#include <zavik/types.h>

#include <net/ip6_fib.h>

namespace zavik {

struct net;
struct net_device;
struct inet6_dev;
struct inet6_ifaddr;
struct nlattr;
struct netlink_ext_ack;
struct skbuff;
struct sock;
struct flowi6;
struct dst_entry;

inline constexpr unsigned int RTNLGRP_IPV6_ROUTE = 11, RTNLGRP_IPV6_RULE = 19;
inline constexpr u8 RTPROT_RA = 9;
inline constexpr u8 RTN_POLICY_FAILED = 12;

// One route request.
struct fib6_config {
  u32 fc_table;
  u32 fc_metric;
  int fc_dst_len;
  int fc_src_len;
  int fc_ifindex;
  u32 fc_flags;
  u32 fc_protocol;
  u16 fc_type;
  unsigned int fc_delete_all_nh : 1;
  in6_addr fc_dst;
  in6_addr fc_src;
  in6_addr fc_prefsrc;
  in6_addr fc_gateway;
  unsigned long fc_expires;  // ticks from now, with RTF_EXPIRES
  nlattr *fc_mx;
  int fc_mx_len;
  int fc_mp_len;
  nlattr *fc_mp;
  nl_info6 fc_nlinfo;
  nlattr *fc_encap;
  u16 fc_encap_type;
};

// The old route ioctls' record (big-endian, 72 bytes).
struct in6_rtmsg {
  in6_addr rtmsg_dst;
  in6_addr rtmsg_src;
  in6_addr rtmsg_gateway;
  u32 rtmsg_type;
  u16 rtmsg_dst_len;
  u16 rtmsg_src_len;
  u32 rtmsg_metric;
  u32 rtmsg_info;  // expiry in ticks
  u32 rtmsg_flags;
  s32 rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg) == 72, "the route ioctl record");

int ip6_route_add(fib6_config *cfg, netlink_ext_ack *extack);
int ip6_route_del(fib6_config *cfg, netlink_ext_ack *extack);

// Formats one route message; -EMSGSIZE when it does not fit.
int rt6_fill_node(net *n, skbuff *skb, rt6_info *rt, const in6_addr *dst, const in6_addr *src, int iif, int type,
                  u32 portid, u32 seq, unsigned int flags);

// Route netlink handlers (route start-up registers them).
int ip6_route_rtnl_register();

// ---- Housekeeping: what address configuration and ND call -----------------------------------------

rt6_info *addrconf_dst_alloc(inet6_dev *idev, const in6_addr *addr, bool anycast);
rt6_info *rt6_add_dflt_router(const in6_addr *gwaddr, net_device *dev, unsigned int pref);
rt6_info *rt6_get_dflt_router(const in6_addr *addr, net_device *dev);
void rt6_purge_dflt_routers(net *n);
void rt6_remove_prefsrc(inet6_ifaddr *ifp);
void rt6_clean_tohost(net *n, const in6_addr *gateway);
void rt6_mtu_change(net_device *dev, unsigned int mtu);
void rt6_ifdown(net *n, net_device *dev);

// ---- Clones, path MTU and redirects -----------------------------------------------------------------

void ip6_update_pmtu(skbuff *skb, net *n, __be32 mtu, int oif, u32 mark, u32 uid);
void ip6_sk_update_pmtu(skbuff *skb, sock *sk, __be32 mtu);
void ip6_redirect(skbuff *skb, net *n, int oif, u32 mark, u32 uid);
void ip6_sk_redirect(skbuff *skb, sock *sk);
void ip6_redirect_no_header(skbuff *skb, net *n, int oif, u32 mark);
// The held route whose gateway is the redirect's sender, else the null route.
dst_entry *ip6_route_redirect(net *n, const flowi6 *fl6, const in6_addr *gateway);
dst_entry *ip6_blackhole_route(net *n, dst_entry *dst_orig);
dst_entry *icmp6_dst_alloc(net_device *dev, flowi6 *fl6);

// ---- Policy rules -----------------------------------------------------------------------------------

int fib6_rules_init();
void fib6_rules_cleanup();
struct fib_rule;
bool fib6_rule_default(const fib_rule *rule);

}  // namespace zavik
