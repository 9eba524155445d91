// The IPv4 socket record and the services its protocols share: the family
// layer (net/ipv4/af_inet.cpp), the IP-level options, control messages and
// error queue (ip_sockglue.cpp), corked datagram assembly (ip_output.cpp) and
// the datagram connect (datagram.cpp). UDP, raw, ping and TCP sockets extend
// `inet_sock`.
#pragma once

#include <net/flow.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/inet.h>
#include <zavik/net.h>
#include <zavik/skbuff.h>

namespace zavik {

struct ip_mc_socklist;
struct ipv6_pinfo;
struct msghdr;
struct page;

// The corked-datagram state: kept in the socket, or on the stack for a
// one-shot send.
struct inet_cork {
  u32 flags;  // IPCORK_OPT: `opt` holds options
  __be32 addr;  // the destination put into the last source-route slot
  ip_options *opt;  // room for 40 option bytes, kept for later corks
  u32 fragsize;  // the MTU the data is cut for
  int length;  // data appended so far, transport header included
  dst_entry *dst;
  u8 tx_flags;
  u8 ttl;  // 0: not set
  s16 tos;  // -1: not set
  s8 priority;
  u32 tskey;
};
inline constexpr u32 IPCORK_OPT = 1;

// The cork with the flow its datagram goes to.
struct inet_cork_full {
  inet_cork base;
  flowi4 fl4;
};

// Send parameters, from the socket and the control messages of one send.
struct ipcm_cookie {
  sockcm_cookie sockc;
  __be32 addr;  // source address to use
  int oif;  // output interface index
  ip_options_rcu *opt;  // owned by the caller when ip_cmsg_send allocated it
  u8 tx_flags;
  u8 ttl;  // 0: not set
  s16 tos;  // -1: not set
  u8 priority;
};

// The SOL_IP option names (setsockopt, getsockopt and control messages).
inline constexpr int IP_TOS = 1, IP_TTL = 2, IP_HDRINCL = 3, IP_OPTIONS = 4, IP_ROUTER_ALERT = 5, IP_RECVOPTS = 6,
                     IP_RETOPTS = 7, IP_PKTINFO = 8, IP_PKTOPTIONS = 9, IP_MTU_DISCOVER = 10, IP_RECVERR = 11,
                     IP_RECVTTL = 12, IP_RECVTOS = 13, IP_MTU = 14, IP_FREEBIND = 15, IP_IPSEC_POLICY = 16,
                     IP_XFRM_POLICY = 17, IP_PASSSEC = 18, IP_TRANSPARENT = 19, IP_RECVORIGDSTADDR = 20,
                     IP_MINTTL = 21, IP_NODEFRAG = 22, IP_CHECKSUM = 23, IP_BIND_ADDRESS_NO_PORT = 24,
                     IP_RECVFRAGSIZE = 25, IP_MULTICAST_IF = 32, IP_MULTICAST_TTL = 33, IP_MULTICAST_LOOP = 34,
                     IP_ADD_MEMBERSHIP = 35, IP_DROP_MEMBERSHIP = 36, MCAST_MSFILTER = 48, IP_MULTICAST_ALL = 49,
                     IP_UNICAST_IF = 50, MRT_BASE = 200, MRT_MAX = 211;
inline constexpr int SOL_IP = 0;

// The packet information of IP_PKTINFO; received packets carry it in their
// control block (over the IPv4 one) from ipv4_pktinfo_prepare on.
struct in_pktinfo {
  int ipi_ifindex;
  __be32 ipi_spec_dst;
  __be32 ipi_addr;
};
inline in_pktinfo *PKTINFO_SKB_CB(skbuff *skb) { return reinterpret_cast<in_pktinfo *>(skb->cb); }

// The origin of an error a socket queued for itself.
inline constexpr u8 SO_EE_ORIGIN_NONE = 0, SO_EE_ORIGIN_LOCAL = 1;

// Receive control messages a socket asked for (`cmsg_flags`).
inline constexpr u16 IP_CMSG_PKTINFO = 0x1, IP_CMSG_TTL = 0x2, IP_CMSG_TOS = 0x4, IP_CMSG_RECVOPTS = 0x8,
                     IP_CMSG_RETOPTS = 0x10, IP_CMSG_PASSSEC = 0x20, IP_CMSG_ORIGDSTADDR = 0x40,
                     IP_CMSG_CHECKSUM = 0x80, IP_CMSG_RECVFRAGSIZE = 0x100;

struct inet_sock {
  // The generic socket; its common part holds the peer address and port
  // (`daddr`, `dport`), the bound receive address (`rcv_saddr`) and the local
  // port in host order (`num`).
  struct sock sk;
  ipv6_pinfo *pinet6;
  __be32 inet_saddr;  // source address for sending; 0 after binding to broadcast or multicast
  s16 uc_ttl;  // -1: the route's hop limit
  u16 cmsg_flags;
  __be16 inet_sport;  // the local port, network order
  u16 inet_id;
  ip_options_rcu *inet_opt;
  int rx_dst_ifindex;
  u8 tos;
  u8 min_ttl;
  u8 mc_ttl;
  u8 pmtudisc;  // IP_PMTUDISC_*
  u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
      nodefrag : 1;
  u8 bind_address_no_port : 1, defer_connect : 1;
  u8 rcv_tos;
  u8 convert_csum;
  int uc_index;
  int mc_index;
  __be32 mc_addr;
  ip_mc_socklist *mc_list;
  inet_cork_full cork;
};

inline inet_sock *inet_sk(const struct sock *sk) {
  return reinterpret_cast<inet_sock *>(const_cast<struct sock *>(sk));
}
// The common-part names the protocols use.
inline __be32 &inet_daddr(struct sock *sk) { return sk->daddr; }
inline __be32 &inet_rcv_saddr(struct sock *sk) { return sk->rcv_saddr; }
inline __be16 &inet_dport(struct sock *sk) { return sk->dport; }
inline u16 &inet_num(struct sock *sk) { return sk->num; }

inline constexpr u8 IP_PMTUDISC_DONT = 0, IP_PMTUDISC_WANT = 1, IP_PMTUDISC_DO = 2, IP_PMTUDISC_PROBE = 3,
                    IP_PMTUDISC_INTERFACE = 4, IP_PMTUDISC_OMIT = 5;

// Whether the socket's datagrams follow the path MTU, and whether they may be
// fragmented on the way.
inline bool ip_sk_use_pmtu(const struct sock *sk) { return inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE; }
inline bool ip_sk_ignore_df(const struct sock *sk) {
  u8 mode = inet_sk(sk)->pmtudisc;
  return mode < IP_PMTUDISC_DO || mode == IP_PMTUDISC_OMIT;
}
// Whether the socket's datagrams by dst carry DF.
bool ip_dont_fragment(const struct sock *sk, const dst_entry *dst);
// The hop limit of a unicast datagram: the socket's, else the route's, else
// net.ipv4.ip_default_ttl.
int ip_select_ttl(const inet_sock *inet, const dst_entry *dst);

inline constexpr u8 IPTOS_TOS_MASK = 0x1E, IPTOS_RT_MASK = IPTOS_TOS_MASK & ~3;

// The TOS a socket's routes are looked up with, and its routing scope.
inline u8 RT_CONN_FLAGS(const struct sock *sk) {
  return static_cast<u8>((inet_sk(sk)->tos & IPTOS_RT_MASK) | sock_flag(sk, SOCK_LOCALROUTE));
}

// The output flow of a connected socket: its device, mark, TOS, protocol,
// addresses and ports, toward the peer or the first hop of its source route.
void inet_sk_connected_flow(const struct sock *sk, flowi4 *fl4);

// ---- The socket switch (af_inet.cpp) ----------------------------------------------

struct inet_protosw {
  list_head list;
  u16 type;
  u16 protocol;  // 0: wildcard
  proto *prot;
  const proto_ops *ops;
  u8 flags;
};
inline constexpr u8 INET_PROTOSW_REUSE = 0x01, INET_PROTOSW_PERMANENT = 0x02, INET_PROTOSW_ICSK = 0x04;

void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);

// One family's switch: a list of entries per socket type, permanent entries
// first (inet_protosw.cpp, for IPv4 and IPv6). The family number goes into
// the module requests of a miss, the name before the family's messages.
struct inet_protosw_table {
  list_head types[SOCK_MAX];
  int family;
  const char *name;
};

// Empties every list of t.
void inet_protosw_table_init(inet_protosw_table *t);
// Links p after the last leading permanent entry of its type, so that among
// the others the newest is found first. 0; -EINVAL for a type outside the
// switch, -EPERM when a permanent entry holds the protocol (p unlinked).
int inet_protosw_table_add(inet_protosw_table *t, inet_protosw *p);
// Unlinks a non-permanent entry and returns after a grace period; a
// permanent one stays.
void inet_protosw_table_del(inet_protosw_table *t, inet_protosw *p);
// The entry for sock's type and *protocol, a requested 0 adopting the
// entry's protocol: sets sock->ops and gives the entry's protocol and flags.
// A miss asks for the modules that may provide the entry, then looks again.
// 0; -EINVAL for a protocol outside 0..255, -ESOCKTNOSUPPORT for a type without
// entries, -EPROTONOSUPPORT for a protocol without one, -EPERM for a raw
// socket asked for by a user without CAP_NET_RAW (sock->ops untouched).
[[nodiscard]] int inet_protosw_table_pick(inet_protosw_table *t, socket *sock, int *protocol, int kern,
                                          proto **prot, u8 *flags);
// The end of both families' socket creation (af_inet.cpp): a raw socket
// (sk->num set) is hashed under its protocol at once, then the protocol's
// init runs. 0; the error of either step with sk released.
[[nodiscard]] int inet_create_finish(struct sock *sk);

extern const proto_ops inet_stream_ops, inet_dgram_ops;
int inet_release(socket *sock);
int inet_bind(socket *sock, sockaddr *uaddr, int addr_len);
int inet_dgram_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags);
int __inet_stream_connect(socket *sock, sockaddr *uaddr, int addr_len, int flags, int is_sendmsg);
int inet_accept(socket *sock, socket *newsock, int flags, bool kern);
int inet_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer);
int inet_listen(socket *sock, int backlog);
int inet_shutdown(socket *sock, int how);
int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(socket *sock, msghdr *msg, size_t size);
int inet_recvmsg(socket *sock, msghdr *msg, size_t size, int flags);
ssize_t inet_sendpage(socket *sock, page *pg, int offset, size_t size, int flags);
int inet_autobind(struct sock *sk);
int inet_recv_error(struct sock *sk, msghdr *msg, int len, int *addr_len);
int inet_ctl_sock_create(struct sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
                         net *n);
int inet_sk_rebuild_header(struct sock *sk);
void inet_sock_destruct(struct sock *sk);
__be32 inet_current_timestamp();

// Starts listening on a connection socket (the connection-socket layer).
int inet_csk_listen_start(struct sock *sk, int backlog);

// The protocols and operations the built-in switch entries name; each
// protocol's own file defines its record.
extern proto tcp_prot, udp_prot, raw_prot, ping_prot;
extern const proto_ops inet_raw_ops;
unsigned int tcp_poll(file *f, socket *sock, poll_table_struct *wait);
unsigned int udp_poll(file *f, socket *sock, poll_table_struct *wait);
ssize_t tcp_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags);
int tcp_peek_len(socket *sock);
int tcp_read_sock(struct sock *sk, void *desc, void *recv_actor);
int tcp_sendpage_locked(struct sock *sk, page *pg, int offset, size_t size, int flags);
int tcp_sendmsg_locked(struct sock *sk, msghdr *msg, size_t size);

// The receive and error handlers of the transports the IPv4 start-up adds
// to the protocol table; each protocol's own file defines them.
int icmp_rcv(skbuff *skb);
void icmp_err(skbuff *skb, u32 info);
int udp_rcv(skbuff *skb);
void udp_err(skbuff *skb, u32 info);
int udp_v4_early_demux(skbuff *skb);
int tcp_v4_rcv(skbuff *skb);
void tcp_v4_err(skbuff *skb, u32 info);
int tcp_v4_early_demux(skbuff *skb);
int igmp_rcv(skbuff *skb);
// The start-up of those protocols, called by the IPv4 start-up in order.
void tcp_init();
void udp_init();
void ping_init();
int icmp_init();
int udpv4_offload_init();
int tcpv4_offload_init();
int raw_proc_init();
void raw_proc_exit();
int tcp4_proc_init();
void tcp4_proc_exit();
int udp4_proc_init();
void udp4_proc_exit();
int ping_proc_init();
void ping_proc_exit();
int ip_mr_init();
void udplite4_register();

// ---- Corked datagrams (ip_output.cpp) -------------------------------------------

// Copies `len` bytes of `from` at `offset` into `to`, folding their sum into
// the buffer's unless the device sums (`odd`: the buffer's length so far).
using ip_getfrag_t = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Appends to the socket's pending datagram (the first call sets up the cork
// and takes the route from *rtp). After a failure the caller flushes the
// pending frames.
int ip_append_data(struct sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipcm_cookie *ipc, ipv4_route **rtp, unsigned int flags);
ssize_t ip_append_page(struct sock *sk, flowi4 *fl4, page *pg, int offset, size_t size, int flags);
skbuff *__ip_make_skb(struct sock *sk, flowi4 *fl4, skbuff_queue *queue, inet_cork *cork);
int ip_send_skb(net *n, skbuff *skb);
int ip_push_pending_frames(struct sock *sk, flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
skbuff *ip_make_skb(struct sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                    ipcm_cookie *ipc, ipv4_route **rtp, unsigned int flags);
inline skbuff *ip_finish_skb(struct sock *sk, flowi4 *fl4) {
  return __ip_make_skb(sk, fl4, &sk->write_queue, &inet_sk(sk)->cork.base);
}

// Sends a connection socket's segment: routes it unless it carries a route,
// writes the header (flow from the socket, or fl4 when routed) and sends it.
// -EHOSTUNREACH, the packet freed, without a route.
int ip_queue_xmit(struct sock *sk, skbuff *skb, flowi4 *fl4);
// Writes the header of a connection-setup reply that carries its route.
int ip_build_and_send_pkt(skbuff *skb, const struct sock *sk, __be32 saddr, __be32 daddr, ip_options_rcu *opt);

// A reply from a control socket to a received packet (TCP resets and ACKs).
struct ip_reply_arg {
  kvec iov[1];
  int flags;  // IP_REPLY_ARG_NOSRCCHECK
  u32 csum;  // a partial sum to add
  int csumoffset;  // in 16-bit words; negative: no sum to finish
  int bound_dev_if;
  u8 tos;
  u32 uid;
};
inline constexpr int IP_REPLY_ARG_NOSRCCHECK = 1;
void ip_send_unicast_reply(struct sock *sk, skbuff *skb, const ip_options *sopt, __be32 daddr, __be32 saddr,
                           const ip_reply_arg *arg, unsigned int len);

// ---- IP-level options, control messages and the error queue (ip_sockglue.cpp) ----

int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ip_cmsg_send(struct sock *sk, msghdr *msg, ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv_offset(msghdr *msg, struct sock *sk, skbuff *skb, int tlen, int offset);
inline void ip_cmsg_recv(msghdr *msg, skbuff *skb) { ip_cmsg_recv_offset(msg, skb->sk, skb, 0, 0); }
void ipv4_pktinfo_prepare(const struct sock *sk, skbuff *skb);
int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
void ip_icmp_error(struct sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, __be32 daddr, __be16 dport, u32 info);
int ip_recv_error(struct sock *sk, msghdr *msg, int len, int *addr_len);

// The send parameters a socket gives before its control messages are read.
inline void ipcm_init_sk(ipcm_cookie *ipcm, const inet_sock *inet) {
  *ipcm = {};
  ipcm->sockc.tsflags = inet->sk.tsflags;
  ipcm->oif = inet->sk.bound_dev_if;
  ipcm->addr = inet->inet_saddr;
  ipcm->tos = -1;
}

// ---- Datagram connect (datagram.cpp) -----------------------------------------------

int __ip4_datagram_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
int ip4_datagram_connect(struct sock *sk, sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);

// ---- Per-namespace IPv4 settings (net->ipv4) --------------------------------------

// The namespace's IPv4 defaults and SNMP blocks (af_inet_init.cpp).
int inet_init_net(net *n);
void inet_exit_net(net *n);
void ipv4_mib_exit_net(net *n);
// One counter of an SNMP block; the 64-bit read is consistent against
// updates from interrupts (syncp_offset is kept for callers' layouts).
unsigned long snmp_get_cpu_field(const u32 *mib, int offt);
unsigned long snmp_fold_field(const u32 *mib, int offt);
u64 snmp_get_cpu_field64(const u64 *mib, int offt, size_t syncp_offset);
u64 snmp_fold_field64(const u64 *mib, int offt, size_t syncp_offset);

// The IPv4 segmentation and receive-merging entries (EtherType 0x0800).
skbuff *inet_gso_segment(skbuff *skb, u64 features);
skbuff **inet_gro_receive(skbuff **head, skbuff *skb);
int inet_gro_complete(skbuff *skb, int nhoff);

// Read a port pair consistently.
void inet_get_local_port_range(net *n, int *low, int *high);
// Whether `port` is in net.ipv4.ip_local_reserved_ports.
bool inet_is_local_reserved_port(net *n, unsigned short port);

}  // namespace zavik
