// The IPv4 packet path: the control block a packet carries inside IPv4,
// compiled options, the protocol and offload tables, and the receive,
// forward and output entry points.
#pragma once

#include <zavik/ip.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/types.h>

#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <zavik/netdevice.h>

namespace zavik {

struct net;
struct sock;
struct net_device;
struct nf_hook_entries;

inline constexpr u8 IPPROTO_ICMP = 1, IPPROTO_IGMP = 2, IPPROTO_IPIP = 4, IPPROTO_UDP = 17,
                        IPPROTO_GRE = 47;

// ICMP messages this path sends (beyond those of routing).
inline constexpr int ICMP_TIME_EXCEEDED = 11, ICMP_PARAMETERPROB = 12;
inline constexpr int ICMP_PROT_UNREACH = 2, ICMP_FRAG_NEEDED = 4, ICMP_SR_FAILED = 5, ICMP_EXC_TTL = 0;

// Option types (the top bit marks an option copied into every fragment).
inline constexpr u8 IPOPT_END = 0, IPOPT_NOOP = 1, IPOPT_RR = 7, IPOPT_TIMESTAMP = 68, IPOPT_LSRR = 131,
                    IPOPT_CIPSO = 134, IPOPT_SSRR = 137, IPOPT_RA = 148;
inline constexpr u8 IPOPT_COPY = 0x80;
inline constexpr u8 IPOPT_TS_TSONLY = 0, IPOPT_TS_TSANDADDR = 1, IPOPT_TS_PRESPEC = 3;
inline constexpr int MAX_IPOPTLEN = 40;

// The options of one datagram, compiled, or of a socket (bytes follow).
struct ip_options {
  __be32 faddr;    // first source-route hop of a socket's route
  __be32 nexthop;  // the source-route hop found on receive
  u8 optlen;
  u8 srr, rr, ts;  // offsets from the header start, 0 when absent
  u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
  u8 router_alert;
  u8 cipso;
  u8 __pad2;
};
static_assert(sizeof(ip_options) == 16, "compiled options");

// The option bytes a socket's record, or a reply's, carries after it.
inline u8 *ip_options_data(ip_options *opt) { return reinterpret_cast<u8 *>(opt + 1); }

// Compiled options with room for their bytes.
struct ip_options_buf {
  ip_options opt;
  u8 data[MAX_IPOPTLEN];
};

// A socket's options record, freed after a grace period.
struct ip_options_rcu {
  rcu_head rcu;
  ip_options opt;
};

// What a packet carries in its control area while inside IPv4.
struct inet_skb_parm {
  int iif;
  ip_options opt;
  u16 flags;
  u16 frag_max_size;
};
static_assert(sizeof(inet_skb_parm) <= sizeof(skbuff::cb), "the IPv4 control block fits the control area");

inline constexpr u16 IPSKB_FORWARDED = 0x01, IPSKB_FRAG_COMPLETE = 0x08, IPSKB_REROUTED = 0x10,
                     IPSKB_DOREDIRECT = 0x20, IPSKB_FRAG_PMTU = 0x40;

inline inet_skb_parm *IPCB(const skbuff *skb) {
  return reinterpret_cast<inet_skb_parm *>(const_cast<char *>(skb->cb));
}

// Clears a packet's IPv4 control block and sets its input interface: six
// word stores (a call to the fill routine costs several times that).
inline void ip_cb_init(skbuff *skb, int iif) {
  using word = u32 __attribute__((may_alias));
  static_assert(sizeof(inet_skb_parm) == 6 * sizeof(word) && offsetof(inet_skb_parm, iif) == 0,
                "the control block is six words, the interface first");
  word *w = reinterpret_cast<word *>(skb->cb);
  w[0] = static_cast<u32>(iif);
  w[1] = 0;
  w[2] = 0;
  w[3] = 0;
  w[4] = 0;
  w[5] = 0;
}

// ---- Protocol and offload tables ----------------------------------------------------------------

struct net_protocol {
  int (*early_demux)(skbuff *skb);
  int (*early_demux_handler)(skbuff *skb);
  int (*handler)(skbuff *skb);
  void (*err_handler)(skbuff *skb, u32 info);
  u32 no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};

struct net_offload {
  skbuff *(*gso_segment)(skbuff *skb, u64 features);
  skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
  int (*gro_complete)(skbuff *skb, int nhoff);
  unsigned int flags;
};

inline constexpr int MAX_INET_PROTOS = 256;
extern const net_protocol *inet_protos[MAX_INET_PROTOS];
// The records whose early demultiplexing "tcp_early_demux" and
// "udp_early_demux" switch (net/ipv4/af_inet_init.cpp).
extern net_protocol tcp_protocol, udp_protocol;
extern const net_offload *inet_offloads[MAX_INET_PROTOS];

// 0, -1 when the slot is taken, -EINVAL for a protocol not namespace aware.
int inet_add_protocol(const net_protocol *prot, unsigned char protocol);
// 0 when the slot held prot, -1 otherwise; returns after a grace period.
int inet_del_protocol(const net_protocol *prot, unsigned char protocol);
int inet_add_offload(const net_offload *prot, unsigned char protocol);
int inet_del_offload(const net_offload *prot, unsigned char protocol);

// Raw sockets that asked for datagrams with the router-alert option.
struct ip_ra_chain {
  ip_ra_chain *next;
  sock *sk;  // NULL once the socket left; readers skip the entry
  sock *saved_sk;  // the reference dropped after the grace period
  void (*destructor)(sock *sk);
  rcu_head rcu;
};
extern ip_ra_chain *ip_ra_chain_head;

// Route-class accounting (`ip_rt_acct`, set up by routing) is in net/route.h.

// ---- Settings the path reads ---------------------------------------------------------------------

extern int sysctl_ip_early_demux;
extern int sysctl_ip_fwd_use_pmtu;

// ---- Receive and local delivery (net/ipv4/ip_input.cpp) -------------------------------------------

struct packet_type;
int ip_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int ip_rcv_finish(net *n, sock *sk, skbuff *skb);
int ip_local_deliver(skbuff *skb);
int ip_local_deliver_finish(net *n, sock *sk, skbuff *skb);
bool ip_call_ra_chain(skbuff *skb);
void ip_init();
extern packet_type ip_packet_type;

// Reassembly users.
inline constexpr u32 IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1;
// Adds a fragment to its datagram: 0 with skb the complete datagram, or
// non-zero when the fragment was kept (or dropped) for now.
int ip_defrag(net *n, skbuff *skb, u32 user);

// Gives copies to the raw sockets bound to protocol: whether any took one.
int raw_local_deliver(skbuff *skb, int protocol);
// Queues skb to the raw socket sk.
int raw_rcv(sock *sk, skbuff *skb);

// ---- Forwarding and options (net/ipv4/ip_forward.cpp, ip_options.cpp) ---------------------------

int ip_forward(skbuff *skb);
int ip_forward_finish(net *n, sock *sk, skbuff *skb);
extern const u8 ip_tos2prio[16];
inline u8 rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & 0x1E) >> 1]; }

int __ip_options_compile(net *n, ip_options *opt, skbuff *skb, __be32 *info);
int ip_options_compile(net *n, ip_options *opt, skbuff *skb);
int ip_options_rcv_srr(skbuff *skb, net_device *dev);
void ip_forward_options(skbuff *skb);
void ip_options_build(skbuff *skb, ip_options *opt, __be32 daddr, ipv4_route *rt, int is_frag);
void ip_options_fragment(skbuff *skb);
int __ip_options_echo(net *n, ip_options *dopt, skbuff *skb, const ip_options *sopt);
int ip_options_get(net *n, ip_options_rcu **optp, const unsigned char *data, int optlen);
int ip_options_get_from_user(net *n, ip_options_rcu **optp, const void __user *data, int optlen);
void ip_options_undo(ip_options *opt);
// Milliseconds since midnight UTC, network order.
__be32 inet_current_timestamp();
// This host's address toward a packet's sender (`fib_compute_spec_dst`,
// net/ip_fib.h) and for a datagram leaving by a route (`ip_rt_get_source`,
// net/route.h) come with routing.

// ---- Output (net/ipv4/ip_output.cpp) ------------------------------------------------------------

void ip_send_check(iphdr *iph);
int __ip_local_out(net *n, sock *sk, skbuff *skb);
int ip_local_out(net *n, sock *sk, skbuff *skb);
struct flowi4;
// Routes (through the socket's cached route, else fl4, which is filled) and
// sends a connection socket's segment with its IPv4 header: the send's
// result, or -EHOSTUNREACH with skb freed.
int ip_queue_xmit(sock *sk, skbuff *skb, flowi4 *fl4);
// Puts the header on a connection-setup reply that carries its route, and
// sends it.
int ip_build_and_send_pkt(skbuff *skb, const sock *sk, __be32 saddr, __be32 daddr, ip_options_rcu *opt);
int ip_output(net *n, sock *sk, skbuff *skb);
int ip_mc_output(net *n, sock *sk, skbuff *skb);
int ip_finish_output(net *n, sock *sk, skbuff *skb);
int ip_finish_output2(net *n, sock *sk, skbuff *skb);
int ip_do_fragment(net *n, sock *sk, skbuff *skb, int (*output)(net *, sock *, skbuff *));
// The MTU a forwarded or local datagram may use (`ip_dst_mtu_maybe_forward`)
// and the link-layer room a device wants (`ll_reserved_space`) are below.

}  // namespace zavik

namespace zavik {

// The route a packet carries.
inline unsigned int skb_network_header_len(const skbuff *skb) {
  return static_cast<unsigned int>(skb->transport_header - skb->network_header);
}
// Gives the packet the caller's reference to dst.
inline void skb_dst_set(skbuff *skb, dst_entry *dst) { skb->refdst = reinterpret_cast<unsigned long>(dst); }
// Releases the packet's connection-tracking reference.
inline void ip_nf_reset_ct(skbuff *skb) {
  auto *use = reinterpret_cast<atomic_t *>(skb->nfct & NFCT_PTRMASK);
  if (use && atomic_dec_and_test(use))
    nf_conntrack_destroy(use);
  skb->nfct = 0;
}

}  // namespace zavik

namespace zavik {

inline bool skb_is_gso(const skbuff *skb) { return skb_shinfo(skb)->gso_size != 0; }

}  // namespace zavik

namespace zavik {

// IPv4's names for the family runners of <net/netfilter.h>: the hooks of
// IPv4 hook point hook, 1 when the caller goes on with okfn (at once when
// none is registered) or else the verdict; and the same followed by okfn.
__always_inline int ip_nf_hook_run(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in, net_device *out,
                                   int (*okfn)(net *, sock *, skbuff *)) {
  return nf_inet_hook_run<NFPROTO_IPV4>(hook, n, sk, skb, in, out, okfn);
}
__always_inline int ip_nf_hook(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in, net_device *out,
                               int (*okfn)(net *, sock *, skbuff *)) {
  return nf_inet_hook<NFPROTO_IPV4>(hook, n, sk, skb, in, out, okfn);
}

// Link-layer room a device wants in front of a packet.
__always_inline unsigned int ll_reserved_space(const net_device *dev) {
  // Rounding down to 16 and adding 16 is setting the low four bits and
  // adding one.
  return ((dev->hard_header_len + dev->needed_headroom) | 15u) + 1;
}

// The MTU a forwarded or local datagram leaving by dst may use: the
// route's, unless a forwarded datagram's route has neither the path MTU
// in use nor its MTU locked; then the MTU metric, else the device's.
__always_inline unsigned int ip_dst_mtu_maybe_forward(const dst_entry *dst, bool forwarding) {
  // The four conditions are cheap loads, tested as one word (the lock test
  // is that of `ip_mtu_locked`).
  const u32 *metrics = dst_metrics_ptr(dst);
  u32 use_route_mtu = static_cast<u32>(sysctl_ip_fwd_use_pmtu) |
                      reinterpret_cast<const ipv4_route *>(dst)->rt_mtu_locked |
                      ((metrics[RTAX_LOCK - 1] >> RTAX_MTU) & 1);
  if ((!forwarding) | use_route_mtu)
    return dst_ops_mtu(dst);
  if (unsigned int mtu = metrics[RTAX_MTU - 1])
    return mtu;
  unsigned int mtu = dst->dev->mtu;
  return mtu < IP_MAXPACKET ? mtu : IP_MAXPACKET;
}

}  // namespace zavik
