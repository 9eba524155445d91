// IPv6 route lookup: the lookups for received and sent packets and plain
// table queries, the route-cache operations of IPv6 routes, route
// allocation, the per-CPU copies and uncached clones handed out, and
// insertion and deletion of a route in its table. Lookups never return
// nothing: a miss gives the namespace's null route (error -ENETUNREACH).
#pragma once

#include <zavik/in6.h>
#include <zavik/jiffies.h>
#include <zavik/list.h>
#include <zavik/types.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip6_fib.h>

namespace zavik {

struct net;
struct net_device;
struct sock;
struct skbuff;
struct neighbour;
struct notifier_block;

// A table lookup function of the rule layer: a held route, never NULL.
using pol_lookup_t = rt6_info *(*)(net *n, fib6_table *table, flowi6 *fl6, int flags);

// Routes handed out without a tree (per-flow clones, routes of ICMPv6 and
// ND), walked when a device goes away.
struct uncached_list {
  list_head head;
};
extern uncached_list rt6_uncached_list;
void rt6_uncached_list_add(rt6_info *rt);
void rt6_uncached_list_del(rt6_info *rt);

// ---- Lookups --------------------------------------------------------------------------------------

// Attaches the input route of a received packet.
void ip6_route_input(skbuff *skb);
dst_entry *ip6_route_input_lookup(net *n, net_device *dev, flowi6 *fl6, int flags);
// The held output route for the flow (sk may be NULL); never NULL, the
// caller tests its error.
dst_entry *ip6_route_output_flags(net *n, const sock *sk, flowi6 *fl6, int flags);
inline dst_entry *ip6_route_output(net *n, const sock *sk, flowi6 *fl6) {
  return ip6_route_output_flags(n, sk, fl6, 0);
}
// A held route through the plain per-table lookup.
dst_entry *ip6_route_lookup(net *n, flowi6 *fl6, int flags);
// A held usable route, or NULL (a route with an error is released).
rt6_info *rt6_lookup(net *n, const in6_addr *daddr, const in6_addr *saddr, int oif, int strict);

rt6_info *ip6_pol_route(net *n, fib6_table *table, int oif, flowi6 *fl6, int flags);
rt6_info *ip6_pol_route_input(net *n, fib6_table *table, flowi6 *fl6, int flags);
rt6_info *ip6_pol_route_output(net *n, fib6_table *table, flowi6 *fl6, int flags);
rt6_info *ip6_pol_route_lookup(net *n, fib6_table *table, flowi6 *fl6, int flags);
// The table dispatch without policy rules: the local table, then the main
// one; a held route, never NULL.
dst_entry *fib6_table_dispatch(net *n, flowi6 *fl6, int flags, pol_lookup_t lookup);
// The dispatch through the policy rules (the two-table path above while
// there are none).
dst_entry *fib6_rule_lookup(net *n, flowi6 *fl6, int flags, pol_lookup_t lookup);

// The multipath hash of a flow, or of a packet when one is given.
u32 rt6_multipath_hash(const flowi6 *fl6, const skbuff *skb);

// ---- Routes -----------------------------------------------------------------------------------------

// A new route with its per-CPU slot (ip6_dst_alloc) or without; NULL when
// memory runs out or the route cache is full.
rt6_info *ip6_dst_alloc(net *n, net_device *dev, int flags);
rt6_info *__ip6_dst_alloc(net *n, net_device *dev, int flags);
void ip6_rt_copy_init(rt6_info *rt, rt6_info *ort);

// What one link's router advertisements may install: at most so many
// default routers and on-link prefix routes per device. A learnt route
// (RTF_ADDRCONF with RTF_DEFAULT or RTF_PREFIX_RT) takes a place in its
// device's count when it is built and gives it back when it is destroyed
// or leaves the device for the loopback device.
constexpr int RT6_RA_MAX_ROUTERS = 16;
constexpr int RT6_RA_MAX_PREFIXES = 64;
constexpr u8 RT6_RA_ROUTER = 1;
constexpr u8 RT6_RA_PREFIX = 2;
// Whether the device's count of that kind has room for one more.
bool rt6_ra_room(inet6_dev *idev, u8 kind);
// Room for one more learnt route of that kind on the device, made when the
// count is full: the learnt route of that kind in the main table that gives
// its place up first (ipv6_ra_goes_before) among those the advertising
// router may take (ipv6_ra_may_take) is deleted, with a rate-limited line
// naming it. False when there is still no room: every place is held by
// routes that are no candidates (a user's, those the advertisement names or
// of routers above its router, or one already out of the tree).
bool rt6_ra_make_room(inet6_dev *idev, u8 kind);
// False (with a rate-limited warning) when the route is a learnt one and
// its kind is full on the device; true otherwise, the place then taken
// and the route heard now, from the router being taken in (if any).
bool rt6_ra_take_place(rt6_info *rt, inet6_dev *idev);
void rt6_ra_give_place(rt6_info *rt, inet6_dev *idev);
// The advertisement being taken in on idev named the learnt route again:
// heard now, its mark the advertising router's unless its router stands
// above that (ipv6_ra_mark).
inline void rt6_ra_heard(rt6_info *rt, const inet6_dev *idev) {
  rt->rt6i_ra_heard = jiffies;
  rt->rt6i_ra_src = ipv6_ra_mark(idev, rt->rt6i_ra_src);
}
rt6_info *ip6_rt_cache_alloc(rt6_info *ort, const in6_addr *daddr, const in6_addr *saddr);
// The device of a copy: loopback for local and anycast routes.
net_device *ip6_rt_get_dev_rcu(rt6_info *rt);
bool rt6_check_expired(const rt6_info *rt);
// The serial a holder records with the route, for ip6_dst_check.
u32 rt6_get_cookie(const rt6_info *rt);

// Insertion into rt's table under the table lock (fib6_add's result), and
// deletion (-ENOENT for the null route); __ip6_del_rt always releases the
// caller's reference, ip6_ins_rt takes one for the tree.
int __ip6_ins_rt(rt6_info *rt, nl_info6 *info, mx6_config *mxc, netlink_ext_ack *extack);
int ip6_ins_rt(rt6_info *rt);
int __ip6_del_rt(rt6_info *rt, nl_info6 *info);
int ip6_del_rt(rt6_info *rt);

// Route operations that other route kinds share.
dst_entry *ip6_dst_check(dst_entry *dst, u32 cookie);
unsigned int ip6_default_advmss(const dst_entry *dst);
unsigned int ip6_mtu(const dst_entry *dst);
void ip6_dst_destroy(dst_entry *dst);
neighbour *ip6_neigh_lookup(const dst_entry *dst, skbuff *skb, const void *daddr);

// Packet handlers of the reject routes.
int ip6_pkt_discard(skbuff *skb);
int ip6_pkt_discard_out(net *n, sock *sk, skbuff *skb);
int ip6_pkt_prohibit(skbuff *skb);
int ip6_pkt_prohibit_out(net *n, sock *sk, skbuff *skb);
int ip6_pkt_policy_failed(skbuff *skb);
int ip6_pkt_policy_failed_out(net *n, sock *sk, skbuff *skb);

// The slab of IPv6 routes ("ip6_dst_cache"); route start-up makes it.
extern kmem_cache *ip6_dst_cachep;
// Namespace start and end of the route state: operations, the four special
// routes and the settings.
int ip6_route_net_init(net *n);
void ip6_route_net_exit(net *n);
// Binds the special routes to the loopback device and its IPv6 state.
void ip6_route_init_special_entries();

// ---- What the tree calls in route configuration, rules and housekeeping --------------------------

// Sends a route message about rt to the IPv6 route group.
void inet6_rt_notify(int event, rt6_info *rt, nl_info6 *info, unsigned int nlm_flags);
// One route of the RTM_GETROUTE dump; negative when the buffer is full.
int rt6_dump_route(rt6_info *rt, void *p_arg);
// The rules' change counter, and the replay of the rules to a notifier.
unsigned int fib6_rules_seq_read(net *n);
int fib6_rules_dump(net *n, notifier_block *nb);
// Route operations of clones, path MTU and redirects.
dst_entry *ip6_negative_advice(dst_entry *dst);
void ip6_link_failure(skbuff *skb);
void ip6_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu);
void rt6_do_redirect(dst_entry *dst, sock *sk, skbuff *skb);
// The output of a locally made packet through the packet-filter hook.
int __ip6_local_out(net *n, sock *sk, skbuff *skb);
// The route operations of blackhole copies.
extern dst_ops ip6_dst_blackhole_ops;

}  // namespace zavik
