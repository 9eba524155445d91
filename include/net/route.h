// IPv4 routes beyond the tables: the settings of net.ipv4.route and the
// identification field of outgoing headers.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/jiffies.h>
#include <zavik/list.h>
#include <zavik/siphash.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

#include <net/dst.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>

namespace zavik {

struct net;

// Route flags beyond the route netlink ones a route carries.
inline constexpr u32 RTCF_NOTIFY = 0x00010000, RTCF_REDIRECTED = 0x00040000, RTCF_DOREDIRECT = 0x01000000,
                     RTCF_BROADCAST = 0x10000000, RTCF_MULTICAST = 0x20000000, RTCF_LOCAL = 0x80000000;

// A cached IPv4 routing decision: the destination entry and what IPv4
// adds to it.
struct ipv4_route {
  dst_entry dst;
  int rt_genid;
  u32 rt_flags;
  u16 rt_type;
  u8 rt_is_input;
  u8 rt_uses_gateway;
  int rt_iif;
  __be32 rt_gateway;
  u32 rt_mtu_locked : 1, rt_pmtu : 31;
  u32 rt_table_id;
  list_head rt_uncached;
  void *rt_uncached_list;
};

// Whether the route's MTU is never to be probed or lowered.
inline bool ip_mtu_locked(const dst_entry *dst) {
  return reinterpret_cast<const ipv4_route *>(dst)->rt_mtu_locked ||
         (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

// Fills each 16-bit half of the route's class id from tag while that
// half is still 0.
inline void rt_set_class_tag(ipv4_route *rt, u32 tag) {
  if (!(rt->dst.tclassid & 0xffff))
    rt->dst.tclassid |= tag & 0xffff;
  if (!(rt->dst.tclassid & 0xffff0000))
    rt->dst.tclassid |= tag & 0xffff0000;
}
// Points a route at its route information's metrics, holding them: a
// route a socket keeps may outlive the information.
inline void rt_share_metrics(dst_entry *dst, dst_metrics *m) {
  atomic_inc(&m->refcnt);
  dst->_metrics = reinterpret_cast<unsigned long>(m->metrics) | DST_METRICS_READ_ONLY | DST_METRICS_REFCOUNTED;
}

// The IPv4 routes' operations (a connected socket's send tests its cached
// route against them inline).
extern dst_ops ipv4_dst_ops;

// An IPv4 route stays usable while nothing asked its holders to look at it
// again: marked for the check and of the current route-cache generation.
// The route operations' check, inline where a cached route is used per packet.
inline bool ipv4_route_current(const dst_entry *dst) {
  return dst->obsolete == DST_OBSOLETE_FORCE_CHK &&
         reinterpret_cast<const ipv4_route *>(dst)->rt_genid == rt_genid_ipv4(dev_net(dst->dev));
}

// The MTU of an IPv4 route: its path MTU while learned and not expired,
// else its MTU metric, else its device's (576 at most for a locked route
// through a gateway), at most 65535. The route operations' mtu, inline
// where a route's MTU is asked per packet.
inline unsigned int ipv4_route_mtu(const dst_entry *dst) {
  auto *rt = reinterpret_cast<const ipv4_route *>(dst);
  unsigned int mtu = rt->rt_pmtu;
  if (!mtu || time_after_eq(jiffies, rt->dst.expires))
    mtu = dst_metric_raw(dst, RTAX_MTU);
  if (mtu)
    return mtu;
  mtu = dst->dev ? dst->dev->mtu : 0;
  if (ip_mtu_locked(dst) && rt->rt_uses_gateway && mtu > 576)
    mtu = 576;
  return mtu < 65535 ? mtu : 65535;
}

// A route's MTU through its operations; an IPv4 route's without the call.
inline unsigned int dst_ops_mtu(const dst_entry *dst) {
  return dst->ops->ipv4_route ? ipv4_route_mtu(dst) : dst->ops->mtu(dst);
}

inline ipv4_route *skb_rtable(const skbuff *skb) {
  return reinterpret_cast<ipv4_route *>(skb->refdst & SKB_DST_PTRMASK);
}

// ---- Next-hop exceptions ------------------------------------------------------------------------

struct fib_nh;
struct flowi4;

// What was learned about one destination behind a next hop: a path MTU or
// a redirected gateway.
struct fib_nh_exception {
  fib_nh_exception *fnhe_next;
  int fnhe_genid;
  __be32 fnhe_daddr;
  u32 fnhe_pmtu;
  u8 fnhe_mtu_locked;
  __be32 fnhe_gw;
  unsigned long fnhe_expires;
  ipv4_route *fnhe_rth_input;
  ipv4_route *fnhe_rth_output;
  unsigned long fnhe_stamp;
  rcu_head rcu;
};

struct fnhe_hash_bucket {
  fib_nh_exception *chain;
};

inline constexpr int FNHE_HASH_SHIFT = 11, FNHE_HASH_SIZE = 1 << FNHE_HASH_SHIFT, FNHE_RECLAIM_DEPTH = 5;

// The bucket of daddr in a next hop's exception table.
u32 fnhe_hashfun(__be32 daddr);
// The live exception of daddr behind nh (expired ones are removed), or NULL.
fib_nh_exception *find_exception(fib_nh *nh, __be32 daddr);
// Creates or updates daddr's exception; nothing when memory is short.
void update_or_create_fnhe(fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, bool lock, unsigned long expires);
// The device under nh changed its MTU from orig_mtu (0: unknown) to new_mtu.
void fnhe_sync_mtu(fib_nh *nh, u32 orig_mtu, u32 new_mtu);
// Releases a next hop's exceptions and their routes.
void fnhe_free_table(fib_nh *nh);

// The MTU of a route: a learned one while it lasts, else the metric, else
// the device's, never above 65535.
unsigned int ipv4_mtu(const dst_entry *dst);
// Learns mtu for the flow's destination from an ICMP fragmentation-needed
// about a packet that took rt.
void __ip_rt_update_pmtu(ipv4_route *rt, flowi4 *fl4, u32 mtu);
// Gives rt what the exception holds (path MTU, its lock and expiry, a
// redirected gateway) and, with do_cache, stores it as the exception's
// cached route: true when it did.
bool rt_bind_exception(ipv4_route *rt, fib_nh_exception *fnhe, __be32 daddr, bool do_cache);

// ---- Route entries and output resolution (net/ipv4/route_output.cpp) --------------------------

struct fib_lookup_result;
struct in_device;
struct sock;

// Creates the route cache and sets the IPv4 destination operations up.
void ip_rt_dst_ops_init();
// A new route with one reference on dev, or NULL.
[[nodiscard]] ipv4_route *rt_dst_alloc(net_device *dev, unsigned int flags, u16 type, bool nopolicy, bool noxfrm,
                                       bool will_cache);
// Stores rt as nh's cached route of its direction; false when another
// writer got there first.
bool rt_cache_route(fib_nh *nh, ipv4_route *rt);
void rt_add_uncached_list(ipv4_route *rt);
// The route of a locally sent flow, held, or an error pointer; fl4 gets the
// chosen source (and device for local and zero destinations).
[[nodiscard]] ipv4_route *ip_route_output_key_hash(net *n, flowi4 *fl4, const skbuff *skb);
[[nodiscard]] ipv4_route *ip_route_output_key_hash_rcu(net *n, flowi4 *fl4, fib_lookup_result *res,
                                                       const skbuff *skb);
[[nodiscard]] ipv4_route *ip_route_output_flow(net *n, flowi4 *fl4, const sock *sk);
// The route of a received packet, attached to it (without a reference when
// it came from a cache); 0 or a negative error.
[[nodiscard]] int ip_route_input_noref(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev);
[[nodiscard]] int ip_route_input_rcu(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                     fib_lookup_result *res);
// Checks the source of a datagram to a group: 0, or -EINVAL for a source no
// group datagram may carry, or the source validation's error. *itag gets the
// validation's class tag.
[[nodiscard]] int ip_mc_validate_source(skbuff *skb, __be32 daddr, __be32 saddr, u8 tos, net_device *dev,
                                        in_device *in_dev, u32 *itag);
// Registers the RTM_GETROUTE request.
void ip_rt_getroute_init();
inline void ip_rt_put(ipv4_route *rt) {
  if (rt)
    dst_release(&rt->dst);
}

// ICMP types and codes the routing layer sends.
inline constexpr int ICMP_DEST_UNREACH = 3, ICMP_REDIRECT = 5;
inline constexpr int ICMP_NET_UNREACH = 0, ICMP_HOST_UNREACH = 1, ICMP_PKT_FILTERED = 13;
inline constexpr int ICMP_REDIR_HOST = 1;
// Sends an ICMP error about skb_in (from IPv4 sockets).
void icmp_send(skbuff *skb_in, int type, int code, __be32 info);

// The input of routes made for packets that cannot be routed: a
// rate-limited ICMP unreachable, then the packet is freed. Always 0.
int ip_error(skbuff *skb);
// Takes in the ICMP redirect in skb (transport header set) for rt's flow
// fl4: a new gateway from the route's own router becomes an exception.
void __ip_do_redirect(ipv4_route *rt, skbuff *skb, flowi4 *fl4, bool kill_route);
void ip_do_redirect(dst_entry *dst, sock *sk, skbuff *skb);
// Bytes and packets of each route class (the low byte of a route's class
// id), one record per class.
struct ip_rt_acct_record {
  u32 o_bytes, o_packets, i_bytes, i_packets;
};
inline constexpr unsigned int IP_RT_ACCT_CLASSES = 256;
extern ip_rt_acct_record *ip_rt_acct;

struct in_device;
// Multicast membership of in_dev changed: cached routes are stale.
void ip_rt_multicast_event(in_device *in_dev);

// An ICMP fragmentation-needed or redirect about the IPv4 header at
// skb->data (a packet this host sent): resolves that packet's output route
// with the caller's interface, mark, protocol and flow flags, and learns the
// path MTU or the new gateway for it.
void ipv4_update_pmtu(skbuff *skb, net *n, u32 mtu, int oif, u32 mark, u8 protocol, u8 flow_flags);
void ipv4_redirect(skbuff *skb, net *n, int oif, u32 mark, u8 protocol, u8 flow_flags);
// The same for a socket's packet: its flow, and its cached route kept
// current (a route resolved anew replaces it).
void ipv4_sk_update_pmtu(skbuff *skb, sock *sk, u32 mtu);
void ipv4_sk_redirect(skbuff *skb, sock *sk);
// Writes to addr (4 bytes) the address this host records for itself in a
// record-route or timestamp option of skb, which takes rt.
void ip_rt_get_source(u8 *addr, skbuff *skb, ipv4_route *rt);
// Tells the sender of skb, which this host forwards back out of the
// interface it came in on, to use the route's gateway instead.
void ip_rt_send_redirect(skbuff *skb);

extern int ip_rt_gc_thresh, ip_rt_max_size, ip_rt_gc_min_interval, ip_rt_gc_timeout, ip_rt_gc_interval,
    ip_rt_redirect_load, ip_rt_redirect_number, ip_rt_redirect_silence, ip_rt_error_cost, ip_rt_error_burst,
    ip_rt_gc_elasticity, ip_rt_mtu_expires, ip_rt_min_pmtu, ip_rt_min_advmss;

// The fields of an IPv4 header that choosing its identification reads and
// writes.
struct iphdr_id_fields {
  __be16 id;
  u8 protocol;
  __be32 saddr;
  __be32 daddr;
};

// Registers the net.ipv4.route table.
void ip_static_sysctl_init();

// The first of segs consecutive identifiers of hash's bucket.
u32 ip_idents_reserve(u32 hash, int segs);
// The identifier key IPv4 and IPv6 share; all zero until first use.
extern siphash_key_t ip_id_key;
// Writes the identification for (daddr, saddr, protocol), network order.
void __ip_select_ident(net *n, iphdr_id_fields *iph, int segs);

}  // namespace zavik
