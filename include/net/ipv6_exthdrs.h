// The IPv6 receive path and extension headers: the receive entry points
// (net/ipv6/ip6_input.cpp), the extension-header handlers and the sockets'
// transmit options (exthdrs.cpp), the header walkers (exthdrs_core.cpp),
// reassembly (reassembly.cpp) and forwarding (ip6_forward.cpp).
#pragma once

#include <net/inet6_sock.h>
#include <net/ipv6.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/types.h>

namespace zavik {

struct sock;
struct net;
struct net_device;
struct packet_type;
struct flowi6;
struct inet_peer_base;

// ---- Wire formats -------------------------------------------------------------------------------

inline constexpr int NEXTHDR_AUTH = 51;

inline constexpr unsigned int ipv6_optlen(const ipv6_opt_hdr *h) { return (h->hdrlen + 1u) << 3; }
// The length of an authentication header (32-bit units, less 2).
inline constexpr unsigned int ipv6_authlen(const ipv6_opt_hdr *h) { return (h->hdrlen + 2u) << 2; }

inline constexpr u8 IPV6_SRCRT_TYPE_0 = 0, IPV6_SRCRT_TYPE_2 = 2, IPV6_SRCRT_TYPE_4 = 4;

// Routing types 0 and 2: 32 reserved bits, then the addresses.
struct rt0_hdr {
  ipv6_rt_hdr rt_hdr;
  u32 reserved;
  in6_addr addr[];
};

// The segment routing header: the segment list in reverse order of visit.
struct ipv6_sr_hdr {
  u8 nexthdr;
  u8 hdrlen;
  u8 type;
  u8 segments_left;
  u8 first_segment;  // index of the list's last entry
  u8 flags;
  __be16 tag;
  in6_addr segments[];
};

struct frag_hdr {
  u8 nexthdr;
  u8 reserved;
  __be16 frag_off;  // offset in 8-byte units (high 13 bits), M in bit 0
  __be32 identification;
};
inline constexpr u16 IP6_MF = 0x0001, IP6_OFFSET = 0xFFF8;

// Option types of hop-by-hop and destination options.
inline constexpr u8 IPV6_TLV_PAD1 = 0, IPV6_TLV_PADN = 1, IPV6_TLV_ROUTERALERT = 5, IPV6_TLV_CALIPSO = 7,
                    IPV6_TLV_JUMBO = 0xC2;

// ---- Transmit options (the record is in net/ipv6.h) ---------------------------------------------------------------------------

// The socket's options for one send, with a reference the sender drops with
// txopt_put; NULL when it has none (or they are being freed).
inline ipv6_txoptions *txopt_get(const ipv6_pinfo *np) {
  rcu_read_guard rcu;
  ipv6_txoptions *opt = rcu_dereference(np->opt);
  if (opt && !refcount_inc_not_zero(&opt->refcnt))
    opt = nullptr;
  return opt;
}

inline void txopt_put(ipv6_txoptions *opt) {
  if (opt && refcount_dec_and_test(&opt->refcnt))
    kfree_rcu(opt, rcu);
}

// The socket option numbers that name a header kind.
inline constexpr int IPV6_HOPOPTS = 54, IPV6_RTHDRDSTOPTS = 55, IPV6_RTHDR = 57, IPV6_DSTOPTS = 59;

// A new record: opt with the header of kind newtype replaced by newopt
// (removed when NULL); NULL when nothing is left, -ENOBUFS as an error
// pointer when the allocation fails.
ipv6_txoptions *ipv6_renew_options(sock *sk, ipv6_txoptions *opt, int newtype, ipv6_opt_hdr *newopt);
ipv6_txoptions *ipv6_dup_options(sock *sk, ipv6_txoptions *opt);
// opt, or a copy in *space without dst0opt when there is no routing header.
ipv6_txoptions *ipv6_fixup_options(ipv6_txoptions *space, ipv6_txoptions *opt);
// The flow's destination saved in *orig and replaced by the routing
// header's first hop; NULL when the options route nothing.
const in6_addr *fl6_update_dst(flowi6 *fl6, const ipv6_txoptions *opt, in6_addr *orig);

// ---- Receive -------------------------------------------------------------------------------------

int ipv6_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int ip6_rcv_finish(net *n, sock *sk, skbuff *skb);
int ip6_input(skbuff *skb);
int ip6_input_finish(net *n, sock *sk, skbuff *skb);
int ip6_mc_input(skbuff *skb);
int ip6_forward(skbuff *skb);
int ip6_forward_finish(net *n, sock *sk, skbuff *skb);

// 1 with the transport offset past the hop-by-hop header, -1 with the
// packet gone.
int ipv6_parse_hopopts(skbuff *skb);
int ipv6_destopt_rcv(skbuff *skb);
int ipv6_rthdr_rcv(skbuff *skb);
int ipv6_frag_rcv(skbuff *skb);

// Sockets that asked for router-alert packets of one value.
struct ip6_ra_chain {
  ip6_ra_chain *next;
  sock *sk;
  int sel;
  void (*destructor)(sock *sk);
  rcu_head rcu;
};
extern ip6_ra_chain *ip6_ra_chain_head;

// ---- Calls of the receive path into multicast listener discovery, raw sockets,
// multicast routing and neighbour discovery

// Built by multicast listener discovery, raw sockets, multicast routing
// and neighbour discovery.
bool ipv6_chk_mcast_addr(net_device *dev, const in6_addr *group, const in6_addr *src_addr);
int raw6_local_deliver(skbuff *skb, int nexthdr);
int rawv6_rcv(sock *sk, skbuff *skb);
int ip6_mr_input(skbuff *skb);
void ndisc_send_redirect(skbuff *skb, const in6_addr *target);
// The namespace's store of IPv6 peers (redirect limits).
inet_peer_base *net_ipv6_peers(const net *n);

// ---- Walkers ------------------------------------------------------------------------------------

bool ipv6_ext_hdr(u8 nexthdr);
inline constexpr int IP6_FH_F_FRAG = 1, IP6_FH_F_AUTH = 2, IP6_FH_F_SKIP_RH = 4;
// The type of the header found (target, or the first non-extension header
// for target -1) with its offset in *offset, or -ENOENT / -EBADMSG.
int ipv6_find_hdr(const skbuff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
// The offset of the first option of type inside the option header at
// offset, or -1.
int ipv6_find_tlv(const skbuff *skb, int offset, int type);

}  // namespace zavik

namespace zavik {

// ---- Reassembly ---------------------------------------------------------------------------------

struct inet_frags_net;

struct frag_v6_compare_key {
  in6_addr saddr;
  in6_addr daddr;
  u32 user;
  __be32 id;
  u32 iif;  // the receiving interface for multicast and link-local destinations
};
static_assert(sizeof(frag_v6_compare_key) == 44, "the IPv6 key is compared bytewise");
inline constexpr u32 IP6_DEFRAG_LOCAL_DELIVER = 0;

// The namespace's IPv6 reassembly state.
inet_frags_net *ipv6_frags_net(net *n);
// The net.ipv6 reassembly settings: the global table, and the namespace's
// (0 or -ENOMEM).
int ipv6_frags_sysctl_init();
void ipv6_frags_sysctl_exit();
[[nodiscard]] int ipv6_frags_sysctl_register(net *n, inet_frags_net *fn);
void ipv6_frags_sysctl_unregister(net *n);

}  // namespace zavik
