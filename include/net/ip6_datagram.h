// The IPv6 datagram sockets: what UDP, UDP-Lite, raw and ping sockets of
// the family share (net/ipv6/datagram.cpp: connect, the connected route,
// control messages, the error queue, the listing line), UDP and UDP-Lite
// over IPv6 (net/ipv6/udp.cpp, udplite.cpp), raw IPv6 sockets
// (net/ipv6/raw.cpp) and ICMPv6 echo sockets (net/ipv6/ping.cpp).
#pragma once

#include <net/flow.h>
#include <net/icmp.h>
#include <net/inet6_sock.h>
#include <net/ip6_output.h>
#include <net/ip6_route_config.h>
#include <net/udp.h>

namespace zavik {

struct seq_file;
struct seq_operations;
struct sockcm_cookie;
struct inode;
struct file;

// ---- Option and message numbers of level 41 -----------------------------------------------------------

inline constexpr int SOL_IPV6 = 41, SOL_ICMPV6 = 58;
inline constexpr int IPV6_2292PKTINFO = 2, IPV6_2292HOPOPTS = 3, IPV6_2292DSTOPTS = 4, IPV6_2292RTHDR = 5,
                     IPV6_2292PKTOPTIONS = 6, IPV6_CHECKSUM = 7, IPV6_2292HOPLIMIT = 8, IPV6_FLOWINFO = 11,
                     IPV6_RECVERR = 25, IPV6_PKTINFO = 50, IPV6_HOPLIMIT = 52, IPV6_PATHMTU = 61,
                     IPV6_DONTFRAG = 62, IPV6_TCLASS = 67, IPV6_ORIGDSTADDR = 74, IPV6_RECVFRAGSIZE = 77,
                     IPV6_HDRINCL = 36;
inline constexpr int ICMPV6_FILTER = 1;
inline constexpr __be32 IPV6_FLOWINFO_MASK = cpu_to_be32(0x0fffffff), IPV6_FLOWLABEL_MASK = cpu_to_be32(0x000fffff),
                        IPV6_TCLASS_MASK = cpu_to_be32(0x0ff00000);
inline constexpr int IPV6_TCLASS_SHIFT = 20;

struct in6_pktinfo {
  in6_addr ipi6_addr;
  int ipi6_ifindex;
};
static_assert(sizeof(in6_pktinfo) == 20, "the packet-info message");

// The path-MTU notice: the destination, then the MTU.
struct ip6_mtuinfo {
  sockaddr_in6 ip6m_addr;
  u32 ip6m_mtu;
};
static_assert(sizeof(ip6_mtuinfo) == 32, "the path-MTU notice");

// The traffic class and flow label of a flow word, and the word of a class.
inline __be32 ip6_make_flowinfo(unsigned int tclass, __be32 flowlabel) {
  return cpu_to_be32(tclass << IPV6_TCLASS_SHIFT) | flowlabel;
}

// The socket's peer and bound addresses, kept as bytes in the socket.
inline in6_addr sk_v6_daddr(const sock *sk) {
  in6_addr a;
  memcpy(&a, sk->v6_daddr, sizeof(a));
  return a;
}
inline in6_addr sk_v6_rcv_saddr(const sock *sk) {
  in6_addr a;
  memcpy(&a, sk->v6_rcv_saddr, sizeof(a));
  return a;
}
inline void sk_set_v6_daddr(sock *sk, const in6_addr *a) { memcpy(sk->v6_daddr, a, sizeof(*a)); }
inline void sk_set_v6_rcv_saddr(sock *sk, const in6_addr *a) { memcpy(sk->v6_rcv_saddr, a, sizeof(*a)); }
inline in6_addr in6_loopback() {
  in6_addr a = {};
  a.s6_addr[15] = 1;
  return a;
}
// The receiving interface of a packet for scope ids: its input interface.
inline int inet6_iif(const skbuff *skb) { return IP6CB(skb)->iif; }

// ---- Common operations (datagram.cpp) ------------------------------------------------------------------

int ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *uaddr, int addr_len);
int __ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len);
int ip6_datagram_dst_update(sock *sk, bool fix_sk_saddr);
void ip6_datagram_release_cb(sock *sk);
// Stores dst as the socket's route with its cookie; the address caches
// only where the flow's addresses are the socket's own.
void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr);

int ip6_datagram_send_ctl(net *n, sock *sk, msghdr *msg, flowi6 *fl6, ipcm6_cookie *ipc6, sockcm_cookie *sockc);
void ip6_datagram_recv_ctl(sock *sk, msghdr *msg, skbuff *skb);
void ip6_datagram_recv_common_ctl(sock *sk, msghdr *msg, skbuff *skb);
void ip6_datagram_recv_specific_ctl(sock *sk, msghdr *msg, skbuff *skb);

void ipv6_icmp_error(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
void ipv6_local_error(sock *sk, int err, flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(sock *sk, flowi6 *fl6, u32 mtu);
int ipv6_recv_error(sock *sk, msghdr *msg, int len, int *addr_len);
int ipv6_recv_rxpmtu(sock *sk, msghdr *msg, int len, int *addr_len);

void __ip6_dgram_sock_seq_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int rqueue, int bucket);
// The header line of the udp6, udplite6, raw6 and icmp6 listings.
extern const char ip6_dgram_seq_header[];

// The socket options of level 41 and the flow-label calls, built with the
// option and label managers.
int ipv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
struct ip6_flowlabel;
ip6_flowlabel *fl6_sock_lookup(sock *sk, __be32 label);
// Drops a reference fl6_sock_lookup gave.
void fl6_sock_release(ip6_flowlabel *fl);
// The label's transmit options, or NULL.
ipv6_txoptions *fl6_options(ip6_flowlabel *fl);
ipv6_txoptions *fl6_merge_options(ipv6_txoptions *opt_space, ip6_flowlabel *fl, ipv6_txoptions *fopt);

// The flow of a datagram send to the name sin6 (addr_len bytes), whose
// address is *daddr: the name's flow label where the socket sends its own
// (looked up into *flowlabel), the connected peer's stored address when the
// name is the peer's, and a scoped name's interface. 0, or -EINVAL for a
// label the socket does not hold.
__always_inline int ip6_datagram_tx_named(sock *sk, const sockaddr_in6 *sin6, int addr_len, flowi6 *fl6,
                                          const in6_addr **daddr, ip6_flowlabel **flowlabel) {
  if (inet6_sk(sk)->sndflow) {
    fl6->flowlabel = sin6->sin6_flowinfo & IPV6_FLOWINFO_MASK;
    if (fl6->flowlabel & IPV6_FLOWLABEL_MASK) {
      *flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
      if (!*flowlabel)
        return -EINVAL;
    }
  }
  in6_addr peer = sk_v6_daddr(sk);
  if (sk->state == TCP_ESTABLISHED && ipv6_addr_equal(*daddr, &peer))
    *daddr = reinterpret_cast<const in6_addr *>(sk->v6_daddr);
  if (addr_len >= static_cast<int>(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
      __ipv6_addr_needs_scope_id(ipv6_addr_type(*daddr)))
    fl6->flowi6_oif = static_cast<int>(sin6->sin6_scope_id);
  return 0;
}

// The transmit options of one datagram send, into *opt: those its control
// messages name in opt_space (the messages may also set the flow label,
// looked up into *flowlabel unless the address named one), else the
// socket's own, with the reference left in *opt_to_free for txopt_put;
// then merged with the flow label's options and fixed up. 0, the control
// messages' error, or -EINVAL for a label the socket does not hold; the
// caller releases *flowlabel and *opt_to_free either way.
__always_inline int ip6_datagram_tx_options(net *n, sock *sk, msghdr *msg, flowi6 *fl6, ipcm6_cookie *ipc6,
                                            sockcm_cookie *sockc, ipv6_txoptions *opt_space,
                                            ip6_flowlabel **flowlabel, ipv6_txoptions **opt,
                                            ipv6_txoptions **opt_to_free) {
  if (msg->msg_controllen) {
    *opt = opt_space;
    memset(opt_space, 0, sizeof(*opt_space));
    opt_space->tot_len = sizeof(*opt_space);
    ipc6->opt = opt_space;
    int err = ip6_datagram_send_ctl(n, sk, msg, fl6, ipc6, sockc);
    if (err < 0)
      return err;
    if ((fl6->flowlabel & IPV6_FLOWLABEL_MASK) && !*flowlabel) {
      *flowlabel = fl6_sock_lookup(sk, fl6->flowlabel);
      if (!*flowlabel)
        return -EINVAL;
    }
    if (!(opt_space->opt_nflen | opt_space->opt_flen))
      *opt = nullptr;
  }
  if (!*opt) {
    *opt = txopt_get(inet6_sk(sk));
    *opt_to_free = *opt;
  }
  if (*flowlabel)
    *opt = fl6_merge_options(opt_space, *flowlabel, *opt);
  *opt = ipv6_fixup_options(opt_space, *opt);
  return 0;
}
// Whether the socket's multicast filter admits source for group.
bool inet6_mc_check(sock *sk, const in6_addr *mc_addr, const in6_addr *src_addr);
// Joins (sel 0 or more) or leaves (sel negative) the router-alert chain.
int ip6_ra_control(sock *sk, int sel);
// The multicast routing session of a socket, and its ioctls.
int ip6mr_sk_done(sock *sk);
int ip6mr_ioctl(sock *sk, int cmd, void __user *arg);

// ---- UDP and UDP-Lite over IPv6 (udp.cpp, udplite.cpp) -------------------------------------------------------

sock *__udp6_lib_lookup(net *n, const in6_addr *saddr, __be16 sport, const in6_addr *daddr, __be16 dport, int dif,
                        int sdif, struct udp_table *table, skbuff *skb);
sock *udp6_lib_lookup_skb(skbuff *skb, __be16 sport, __be16 dport);
u32 udp6_portaddr_hash(const net *n, const in6_addr *addr, unsigned int port);
int __udp6_lib_rcv(skbuff *skb, struct udp_table *table, int proto);
void __udp6_lib_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info, struct udp_table *table);
// Registers a protocol of the UDP family (UDP, UDP-Lite): its handler for
// next header proto, then its socket switch entry. 0, or the first error
// with nothing left registered. Called at start-up only.
int udp6_register(const inet6_protocol *prot, inet_protosw *sw, u8 proto);
// Undoes udp6_register.
void udp6_unregister(const inet6_protocol *prot, inet_protosw *sw, u8 proto);
int udpv6_queue_rcv_skb(sock *sk, skbuff *skb);
int udpv6_sendmsg(sock *sk, msghdr *msg, size_t len);
int udpv6_recvmsg(sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udp_v6_push_pending_frames(sock *sk);
int udp_v6_get_port(sock *sk, unsigned short snum);
void udp_v6_rehash(sock *sk);
int udpv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udpv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udpv6_destroy_sock(sock *sk);
void udpv6_encap_enable();
void udp_v6_early_demux(skbuff *skb);
int udpv6_rcv(skbuff *skb);
void udpv6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int udplitev6_rcv(skbuff *skb);
void udplitev6_err(skbuff *skb, inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
int udp6_seq_show(seq_file *seq, void *v);

// ---- Raw IPv6 sockets (raw.cpp) ----------------------------------------------------------------------------------

// The 256 bits of ICMPv6 types a raw ICMPv6 socket blocks.
struct icmp6_filter {
  u32 data[8];
};
struct raw6_sock {
  inet_sock inet;
  u32 checksum;  // the stack sums and verifies
  u32 offset;  // of the sum in the payload
  icmp6_filter filter;
  u32 ip6mr_table;
  ipv6_pinfo inet6;
};
inline raw6_sock *raw6_sk(const sock *sk) { return reinterpret_cast<raw6_sock *>(const_cast<sock *>(sk)); }
extern raw_hashinfo raw_v6_hashinfo;
sock *__raw_v6_lookup(net *n, sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr,
                      int dif, int sdif);
int rawv6_rcv(sock *sk, skbuff *skb);
extern const proto_ops inet6_sockraw_ops;

// ---- ICMPv6 echo sockets (ping.cpp; the shared part in net/ipv4/ping.cpp) --------------------------------

// The IPv6 calls of the shared ping code.
struct pingv6_ops_t {
  int (*ipv6_recv_error)(sock *sk, msghdr *msg, int len, int *addr_len);
  void (*ip6_datagram_recv_common_ctl)(sock *sk, msghdr *msg, skbuff *skb);
  void (*ip6_datagram_recv_specific_ctl)(sock *sk, msghdr *msg, skbuff *skb);
  int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
  void (*ipv6_icmp_error)(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
  int (*ipv6_chk_addr)(net *n, const in6_addr *addr, const net_device *dev, int strict);
};
extern pingv6_ops_t pingv6_ops;
// Puts the stand-by calls back.
void pingv6_ops_reset();
// The shared send checks: the length, the flags and the user's header
// (icmph_len bytes), which must be an echo request of the family.
int ping_common_sendmsg(int family, msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, skbuff *skb);
// What the shared iterator of the icmp listings keeps.
struct ping_iter_state {
  net *n;
  int bucket;
  int family;
};
void *ping_seq_start(seq_file *seq, loff_t *pos);
void *ping_seq_next(seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(seq_file *seq, void *v);
int ping_seq_open_family(inode *ino, file *f, const seq_operations *ops, int family);
// The request being built: its header, the user's data and their sum.
struct pingfakehdr {
  icmphdr icmph;
  msghdr *msg;
  u32 wcheck;
  int family;
};
extern proto ping_prot;
int ping_init_sock(sock *sk);
void ping_close(sock *sk, long timeout);
int ping_bind(sock *sk, sockaddr *uaddr, int addr_len);
int ping_recvmsg(sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int ping_queue_rcv_skb(sock *sk, skbuff *skb);
int ping_hash(sock *sk);
void ping_unhash(sock *sk);
int ping_get_port(sock *sk, unsigned short ident);

}  // namespace zavik
