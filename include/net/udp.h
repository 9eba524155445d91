// UDP over IPv4: the socket record, the two hash tables of bound sockets
// (net/ipv4/udp_table.cpp), and the receive and send paths with the
// protocol records (net/ipv4/udp.cpp).
#pragma once

#include <net/inet_sock.h>
#include <net/ip.h>
#include <zavik/list.h>
#include <zavik/skbuff.h>

namespace zavik {

struct poll_table_struct;
struct seq_file;
struct file_operations;
struct seq_operations;

struct udphdr {
  __be16 source;
  __be16 dest;
  __be16 len;
  __be16 check;
};
static_assert(sizeof(udphdr) == 8, "the UDP header is 8 bytes");
inline udphdr *udp_hdr(const skbuff *skb) { return reinterpret_cast<udphdr *>(skb_transport_header(skb)); }

inline constexpr u8 IPPROTO_UDPLITE = 136;
inline constexpr int SOL_UDP = 17, SOL_UDPLITE = 136;
inline constexpr int UDP_CORK = 1, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11, UDP_ENCAP = 100,
                     UDP_NO_CHECK6_TX = 101, UDP_NO_CHECK6_RX = 102;
inline constexpr u8 UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3;
inline constexpr u8 UDPLITE_BIT = 0x1, UDPLITE_SEND_CC = 0x2, UDPLITE_RECV_CC = 0x4;
// A primary slot longer than this sends lookups to the secondary table.
inline constexpr int UDP_HSLOT_SCAN_LIMIT = 10;
inline constexpr int UDP_HTABLE_SIZE_MIN = 256;

// One hash slot: its sockets and how many there are.
struct udp_hslot {
  hlist_head head;
  int count;
};

struct udp_table {
  udp_hslot *hash;  // by local port
  udp_hslot *hash2;  // by local address and port, in the same block
  unsigned int mask;
  unsigned int log;
};
extern struct udp_table udp_table;

struct udp_sock {
  inet_sock inet;
  // The bound port and the secondary hash of the bound address with it;
  // the primary slot links `inet.sk.node`, the secondary one this node.
  u16 udp_port_hash;
  u16 udp_portaddr_hash;
  hlist_node udp_portaddr_node;
  int pending;  // 0, or AF_INET while a corked datagram is built
  u32 corkflag;
  u8 encap_type;
  u8 no_check6_tx : 1, no_check6_rx : 1;
  u16 len;  // corked data so far, header included
  u16 pcslen, pcrlen;
  u8 pcflag;
  // 0: consumed; above 0: hand to UDP; -N: resubmit as protocol N.
  int (*encap_rcv)(struct sock *sk, skbuff *skb);
  void (*encap_destroy)(struct sock *sk);
  skbuff **(*gro_receive)(struct sock *sk, skbuff **head, skbuff *skb);
  int (*gro_complete)(struct sock *sk, skbuff *skb, int nhoff);
  skbuff_queue reader_queue;  // what readers take from, refilled from the receive queue
  int forward_deficit;  // receive memory released but not yet handed back
};
inline udp_sock *udp_sk(const struct sock *sk) {
  return reinterpret_cast<udp_sock *>(const_cast<struct sock *>(sk));
}
inline bool udp_sk_hashed(const struct sock *sk) { return !hlist_unhashed(&sk->node); }

// The UDP control block of a received datagram (after the IPv4 one).
struct udp_skb_cb {
  inet_skb_parm h4;
  u16 cscov;
  u8 partial_cov;
  // Bits 0-30: the true size charged when queued; bit 31: its route and
  // tracking references are already gone.
  u32 scratch;
};
inline udp_skb_cb *UDP_SKB_CB(const skbuff *skb) {
  return reinterpret_cast<udp_skb_cb *>(const_cast<char *>(skb->cb));
}
static_assert(sizeof(udp_skb_cb) <= 44, "the control block leaves the drop count's word alone");

// ---- The tables (udp_table.cpp) -----------------------------------------------------

extern unsigned long uhash_entries;
int set_uhash_entries(char *str);
void udp_table_init(struct udp_table *table, const char *name);
u32 udp_portaddr_hash(const net *n, __be32 saddr, unsigned int port);
int udp_v4_get_port(struct sock *sk, unsigned short snum);
// 0 bound, 1 in use or nothing free.
int udp_lib_get_port(struct sock *sk, unsigned short snum, unsigned int hash2_nulladdr);
int udp_lib_hash(struct sock *sk);
void udp_lib_unhash(struct sock *sk);
void udp_lib_rehash(struct sock *sk, u16 newhash);
void udp_v4_rehash(struct sock *sk);
struct sock *__udp4_lib_lookup(net *n, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport, int dif, int sdif,
                               struct udp_table *table, skbuff *skb);
struct sock *udp4_lib_lookup_skb(skbuff *skb, __be16 sport, __be16 dport);
// Whether sk takes a multicast or broadcast datagram (loc_addr, rmt_addr, ports) from device dif.
bool __udp_is_mcast_sock(net *n, struct sock *sk, __be16 loc_port, __be32 loc_addr, __be16 rmt_port,
                         __be32 rmt_addr, int dif, unsigned short hnum);
int udp_v4_early_demux(skbuff *skb);
u32 udp_flow_hashrnd();

struct udp_seq_afinfo {
  const char *name;
  u16 family;
  struct udp_table *udp_table;
  const file_operations *seq_fops;
  const seq_operations *seq_ops;
};
struct udp_iter_state {
  u16 family;
  int bucket;
  struct udp_table *udp_table;
  net *n;
};
// The /proc listing's operations, for a table given by the afinfo record.
extern const seq_operations udp4_seq_ops;
extern const file_operations udp_afinfo_seq_fops;
int udp_proc_register(net *n, udp_seq_afinfo *afinfo);
void udp_proc_unregister(net *n, udp_seq_afinfo *afinfo);
int udp4_proc_init();
void udp4_proc_exit();

// ---- Receive and send (udp.cpp) ------------------------------------------------------

extern long udp_memory_allocated;
extern long sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
// Sizes the table and the memory limits (inet_init, before it registers
// protocol 17 with udp_v4_early_demux, udp_rcv and udp_err).
void udp_init();

int udp_rcv(skbuff *skb);
void udp_err(skbuff *skb, u32 info);
int __udp4_lib_rcv(skbuff *skb, struct udp_table *table, int proto);
void __udp4_lib_err(skbuff *skb, u32 info, struct udp_table *table);
int udp_queue_rcv_skb(struct sock *sk, skbuff *skb);
int __udp_enqueue_schedule_skb(struct sock *sk, skbuff *skb);
skbuff *__skb_recv_udp(struct sock *sk, unsigned int flags, int noblock, int *peeked, int *off, int *err);
void skb_consume_udp(struct sock *sk, skbuff *skb, int len);
void udp_skb_destructor(struct sock *sk, skbuff *skb);
bool udp_sk_rx_dst_set(struct sock *sk, dst_entry *dst);

int udp_recvmsg(struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int udp_sendmsg(struct sock *sk, msghdr *msg, size_t len);
int udp_sendpage(struct sock *sk, page *pg, int offset, size_t size, int flags);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
int udp_lib_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen,
                       int (*push_pending_frames)(struct sock *));
int udp_lib_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int __udp_disconnect(struct sock *sk, int flags);
int udp_disconnect(struct sock *sk, int flags);
int udp_abort(struct sock *sk, int err);
void udp_encap_enable();
int udp_init_sock(struct sock *sk);
void udp_destroy_sock(struct sock *sk);
void udp_destruct_sock(struct sock *sk);
void udp_lib_close(struct sock *sk, long timeout);

// What UDP over IPv6 shares with the IPv4 receive path: whether a
// datagram's sum needs no check, its full check (0: good; partial coverage
// summed over the covered bytes), pulling the header off with the sum kept,
// dropping its route, and moving the peek offset.
// The sum needs no check when the device vouched for it, it was verified,
// or the packet is a local one whose sum is still to be filled.
inline bool udp_skb_csum_unnecessary(const skbuff *skb) {
  return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid ||
         (skb->ip_summed == CHECKSUM_PARTIAL && skb->head + skb->csum_start >= skb->data);
}
u16 udp_lib_checksum_complete(skbuff *skb);
void udp_csum_pull_header(skbuff *skb);
void udp_peek_offset_move(struct sock *sk, int val, bool forward);
// The /proc iterator over a table given by the file's afinfo record.
void *udp_seq_start(seq_file *seq, loff_t *pos);
void *udp_seq_next(seq_file *seq, void *v, loff_t *pos);
void udp_seq_stop(seq_file *seq, void *v);
void udp_set_csum(bool nocheck, skbuff *skb, __be32 saddr, __be32 daddr, int len);

}  // namespace zavik
