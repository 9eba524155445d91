// ICMP for IPv4 (net/ipv4/icmp.cpp), raw sockets (raw.cpp) and ping sockets
// (ping.cpp): the message header, the error table the transports share, and
// the entry points the packet path and the socket family call.
#pragma once

#include <net/inet_sock.h>
#include <net/ip.h>
#include <zavik/errno.h>
#include <zavik/types.h>

namespace zavik {

struct seq_file;
struct seq_operations;
struct inode;
struct file;

// The 8-byte ICMP header; `un` is the rest-of-header word.
struct icmphdr {
  u8 type;
  u8 code;
  __be16 checksum;
  union {
    struct {
      __be16 id;
      __be16 sequence;
    } echo;
    __be32 gateway;
    struct {
      __be16 unused;
      __be16 mtu;
    } frag;
  } un;
};
static_assert(sizeof(icmphdr) == 8, "the ICMP header");

inline icmphdr *icmp_hdr(const skbuff *skb) { return reinterpret_cast<icmphdr *>(skb_transport_header(skb)); }

inline constexpr int ICMP_ECHOREPLY = 0, ICMP_SOURCE_QUENCH = 4, ICMP_ECHO = 8, ICMP_TIMESTAMP = 13,
                     ICMP_TIMESTAMPREPLY = 14, ICMP_ADDRESS = 17, ICMP_ADDRESSREPLY = 18, NR_ICMP_TYPES = 18;
inline constexpr int ICMP_PORT_UNREACH = 3, NR_ICMP_UNREACH = 15, ICMP_EXC_FRAGTIME = 1;

// The error and whether it is fatal (a connection gives up) for each
// destination-unreachable code 0..15.
struct icmp_err_code {
  int errno_;
  unsigned int fatal : 1;
};
// Net and host unreachable, fragmentation needed, source route failed and the
// two "for TOS" codes can pass (a route changes): not fatal. Protocol and port
// unreachable, unknown or isolated networks and hosts and every
// administrative prohibition stand: fatal.
inline constexpr icmp_err_code icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0},  {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1},  {ECONNREFUSED, 1},
    {EMSGSIZE, 0},     {EOPNOTSUPP, 0},   {ENETUNREACH, 1},  {EHOSTDOWN, 1},
    {ENONET, 1},       {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
    {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

// A send that bypasses routing's gateways (the destination is on link).
inline constexpr unsigned int MSG_DONTROUTE = 0x4;
// Disconnects a datagram socket (UDP).
int __udp_disconnect(struct sock *sk, int flags);

// ---- ICMP (icmp.cpp) -------------------------------------------------------------

// 0 when the packet was consumed, 1 when dropped.
int icmp_rcv(skbuff *skb);
// The error handler of protocol 1: an ICMP error quoting an ICMP message.
void icmp_err(skbuff *skb, u32 info);
// Sends one ICMP error about skb_in with the reversed options opt, or nothing.
void __icmp_send(skbuff *skb_in, int type, int code, __be32 info, const ip_options *opt);
// Takes a credit from the bucket shared by every ICMP sender: false when
// none is left.
bool icmp_global_allow();
void icmp_out_count(net *n, unsigned char type);
// Registers the per-namespace control socket; 0 or the error.
int icmp_init();
// The global bucket's settings (net.ipv4.icmp_msgs_per_sec and _burst).
extern int sysctl_icmp_msgs_per_sec, sysctl_icmp_msgs_burst;

// ---- Raw sockets (raw.cpp) -------------------------------------------------------

struct raw_sock {
  inet_sock inet;
  u32 filter;  // ICMP types 0..31 to reject (ICMP sockets only)
  u32 ipmr_table;
};
inline raw_sock *raw_sk(const struct sock *sk) { return reinterpret_cast<raw_sock *>(const_cast<struct sock *>(sk)); }

inline constexpr int RAW_HTABLE_SIZE = 256;
struct raw_hashinfo {
  hlist_head ht[RAW_HTABLE_SIZE];
};
extern raw_hashinfo raw_v4_hashinfo;

inline constexpr int SOL_RAW = 255, ICMP_FILTER = 1;

// What raw and ping sends share. The socket's options, copied into copy for
// one send that brought none of its own:
struct ip_options_copy {
  ip_options_rcu opt;
  u8 data[MAX_IPOPTLEN];
};
void ip_sock_options_copy(inet_sock *inet, ipcm_cookie *ipc, ip_options_copy *copy);
// The routing TOS of a send to daddr, with the on-link flag for the
// local-route option, MSG_DONTROUTE and (with strict) a strict source route;
// sets the interface (and for multicast the source) the socket chose.
u8 ip_send_route_params(struct sock *sk, const msghdr *msg, ipcm_cookie *ipc, __be32 daddr, __be32 *saddr,
                        bool strict);

// The table of the socket's protocol record (IPv4's or IPv6's).
int raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);
struct sock *__raw_v4_lookup(net *n, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
                             int sdif);
// Hands an ICMP error about a datagram of protocol to the matching raw sockets.
void raw_icmp_error(skbuff *skb, int protocol, u32 info);
int raw_rcv_skb(struct sock *sk, skbuff *skb);
int raw_abort(struct sock *sk, int err);
// A raw send's message with the leading bytes read ahead for the flow (the
// ICMP type and code, or a mobility header's first four); the copy
// callback writes them before the rest.
struct raw_frag_vec {
  msghdr *msg;
  u8 hdr[4];
  int hlen;
};
int raw_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);
int raw_proc_init();
void raw_proc_exit();
// The /proc iterator, shared with the IPv6 raw sockets; the file's private
// data holds a `raw_iter_state`.
struct raw_iter_state {
  net *n;
  int bucket;
  raw_hashinfo *h;
};
int raw_seq_open(inode *ino, file *f, raw_hashinfo *h, const seq_operations *ops);
void *raw_seq_start(seq_file *seq, loff_t *pos);
void *raw_seq_next(seq_file *seq, void *v, loff_t *pos);
void raw_seq_stop(seq_file *seq, void *v);

// ---- Ping sockets (ping.cpp) -----------------------------------------------------

void ping_init();
// true when a ping socket took the echo reply in skb (data at the ICMP body).
bool ping_rcv(skbuff *skb);
// An ICMP error whose quoted ICMP header starts offset bytes into skb's data.
void ping_err(skbuff *skb, int offset, u32 info);
int ping_proc_init();
void ping_proc_exit();

}  // namespace zavik
