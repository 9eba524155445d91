// What the receive paths of TCP over IPv4 and IPv6 share
// (net/ipv4/tcp_ipv4.cpp), and the IPv6 glue's own calls
// (net/ipv6/tcp_ipv6.cpp, inet6_hashtables.cpp, inet6_connection_sock.cpp,
// syncookies.cpp, tcpv6_offload.cpp).
#pragma once

#include <net/flow.h>
#include <net/ipv6.h>
#include <net/tcp.h>

namespace zavik {


// The family's steps a shared receive step calls.
struct tcp_rcv_family {
  void (*fill_cb)(skbuff *skb);     // from the network header and the TCP header at data
  void (*restore_cb)(skbuff *skb);  // gives the network layer its control block back
  bool (*below_min_hops)(const struct sock *sk, const skbuff *skb);
  int (*do_rcv)(struct sock *sk, skbuff *skb);
  void (*send_reset)(const struct sock *sk, skbuff *skb);
  bool (*checksum_init)(skbuff *skb);  // true: known bad
  struct sock *(*lookup_established)(skbuff *skb, const tcphdr *th);  // with a reference
  struct sock *(*lookup_listener)(skbuff *skb, const tcphdr *th, int iif);  // without one
  int (*input_iif)(const skbuff *skb);     // before fill_cb
  int (*cb_input_iif)(const skbuff *skb);  // after it
  void (*before_filter)(struct sock *sk, skbuff *skb);  // or null
  // A TIME-WAIT record's verdict: true when a listener is to take the
  // segment, else it was answered or dropped and freed.
  bool (*timewait_rcv)(struct sock *tw, skbuff *skb);
};

// The receive entry of both families: a TCP segment to its socket, request
// or TIME-WAIT record, or a RST when there is none.
int tcp_rcv(const tcp_rcv_family *fam, skbuff *skb);

// Checksum initialisation with the family's pseudo-header sum (over an
// empty payload): true when the packet is known bad already.
bool tcp_checksum_init_pseudo(skbuff *skb, u32 pseudo);
// Verifies a checksum still pending: true when it is bad.
bool tcp_checksum_complete(skbuff *skb);
// A segment for a request record: 1 when it is to be looked up again.
int tcp_reqsk_rcv(const tcp_rcv_family *fam, struct sock *req, skbuff *skb);
// After the lookup: to the backlog handler or the backlog; false when the
// backlog refused the segment.
bool tcp_rcv_deliver(const tcp_rcv_family *fam, struct sock *sk, skbuff *skb);
// The MTU reduction now, or at the owner's release.
void tcp_mtu_reduced_or_defer(struct sock *sk);
// A converted ICMP error: opening connections fail, others record it.
void tcp_err_deliver(struct sock *sk, int err, bool recverr);
int tcp_filter(struct sock *sk, skbuff *skb);
// A child's congestion control and segment sizes from its route and the
// listener's MSS setting.
void tcp_child_size(const struct sock *sk, struct sock *newsk, const dst_entry *dst);
bool tcp_add_backlog(struct sock *sk, skbuff *skb);

// ---- TCP over IPv6 ------------------------------------------------------------------------

extern inet_connection_sock_af_ops ipv6_specific, ipv4_mapped_specific;

// The IPv6 block moved behind TCP's fields keeps the input interface.
static_assert(sizeof(inet6_skb_parm) <= sizeof(inet_skb_parm), "the IPv6 block fits where TCP keeps IPv4's");
inline inet6_skb_parm *tcp_h6(const skbuff *skb) { return reinterpret_cast<inet6_skb_parm *>(&TCP_SKB_CB(skb)->h4); }
// The input interface of a segment once TCP's block was filled.
inline int tcp_v6_iif(const skbuff *skb) { return tcp_h6(skb)->iif; }
extern request_sock_ops tcp6_request_sock_ops;
extern const tcp_request_sock_af_ops tcp_request_sock_ipv6_ops;

int tcp_v6_rcv(skbuff *skb);
void tcp_v6_early_demux(skbuff *skb);
int tcp_v6_do_rcv(struct sock *sk, skbuff *skb);
void tcp_v6_send_reset(const struct sock *sk, skbuff *skb);
void tcp_v6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_send_check(struct sock *sk, skbuff *skb);
// The send-side sum rule with explicit addresses.
void __tcp_v6_send_check(skbuff *skb, const in6_addr *saddr, const in6_addr *daddr);
void inet6_sk_rx_dst_set(struct sock *sk, const skbuff *skb);
int tcp_v6_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
int tcp_v6_conn_request(struct sock *sk, skbuff *skb);
struct sock *tcp_v6_syn_recv_sock(const struct sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                                  request_sock *req_unhash, bool *own_req);
void tcp_v6_init_req(request_sock *req, const struct sock *sk, skbuff *skb);

// Hash lookups (inet6_hashtables.cpp).
u32 inet6_ehashfn(const net *n, const in6_addr *laddr, u16 lport, const in6_addr *faddr, __be16 fport);
struct sock *__inet6_lookup_established(net *n, inet_hashinfo *hashinfo, const in6_addr *saddr, __be16 sport,
                                        const in6_addr *daddr, u16 hnum, int dif, int sdif);
struct sock *inet6_lookup_listener(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const in6_addr *saddr,
                                   __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif);
struct sock *inet6_lookup(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const in6_addr *saddr,
                          __be16 sport, const in6_addr *daddr, __be16 dport, int dif);
int inet6_hash(struct sock *sk);
int inet6_hash_connect(inet_timewait_death_row *death_row, struct sock *sk);
int __inet6_check_established(inet_timewait_death_row *death_row, struct sock *sk, u16 lport, struct sock **twp);

// Connection-socket routes (inet6_connection_sock.cpp).
dst_entry *inet6_csk_route_req(const struct sock *sk, flowi6 *fl6, const request_sock *req, u8 proto);
dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
int inet6_csk_xmit(struct sock *sk, skbuff *skb, flowi4 *fl);
void inet6_csk_addr2sockaddr(struct sock *sk, sockaddr *uaddr);

// SYN cookies over IPv6 (net/ipv6/syncookies.cpp).
extern const u16 cookie6_mss_table[4];
u32 cookie6_hash(const in6_addr *saddr, const in6_addr *daddr, __be16 sport, __be16 dport, u32 count, int c);
u32 __cookie_v6_init_sequence(const ipv6hdr *iph, const tcphdr *th, u16 *mssp);
u32 __cookie_v6_init_sequence_at(const ipv6hdr *iph, const tcphdr *th, u16 *mssp, u32 count);
u32 cookie_v6_init_sequence(const skbuff *skb, u16 *mssp);
int __cookie_v6_check(const ipv6hdr *iph, const tcphdr *th, u32 cookie);
int __cookie_v6_check_at(const ipv6hdr *iph, const tcphdr *th, u32 cookie, u32 count);
struct sock *cookie_v6_check(struct sock *sk, skbuff *skb);

// The coalescing checksum check with the family's pseudo-header sum over
// the network header at nh (net/ipv4/tcp_offload.cpp).
bool tcp_gro_checksum_ok(skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len));

// Offload over IPv6 (net/ipv6/tcpv6_offload.cpp).
int tcpv6_offload_init();

}  // namespace zavik
