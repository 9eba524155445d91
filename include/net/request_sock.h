// Embryonic connections of a listening socket: the request records and the
// listener's queue with its Fast Open part. Creating, timing and accepting
// requests is the connection protocol's; the network core initialises the
// queue and takes a Fast Open request off its listener (net/core/request_sock.cpp).
#pragma once

#include <zavik/atomic.h>
#include <zavik/byteorder.h>
#include <zavik/list.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct sock;
struct skbuff;
struct kmem_cache;
struct request_sock;

struct request_sock_ops {
  int family;
  unsigned int obj_size;
  kmem_cache *slab;
  const char *slab_name;
  int (*rtx_syn_ack)(const sock *sk, request_sock *req);
  void (*send_ack)(const sock *sk, skbuff *skb, request_sock *req);
  void (*send_reset)(const sock *sk, skbuff *skb);
  void (*destructor)(request_sock *req);
  void (*syn_ack_timeout)(const request_sock *req);
};

// The fields every record in the connection hashes begins with, in the
// places `sock` has them: the established lookup and the reference drop read
// a request or TIME-WAIT record through a `sock` pointer.
#define ZAVIK_SOCK_COMMON_FIELDS(refcnt_name)                                                                 \
  __be32 daddr;       /* the peer */                                                                         \
  __be32 rcv_saddr;   /* the local address */                                                                \
  u32 hash;                                                                                                  \
  __be16 dport;       /* the peer's port */                                                                  \
  u16 num;            /* the local port, host order */                                                       \
  u16 family;                                                                                                \
  volatile u8 state;                                                                                         \
  u8 reuse_bits;                                                                                             \
  int bound_dev_if;                                                                                          \
  hlist_node bind_node;                                                                                      \
  proto *prot;                                                                                               \
  struct net *net;                                                                                           \
  u8 v6_daddr[16];                                                                                           \
  u8 v6_rcv_saddr[16];                                                                                       \
  atomic64_t cookie;                                                                                         \
  unsigned long common_flags;                                                                                \
  hlist_node node;                                                                                           \
  int tx_queue_mapping;                                                                                      \
  int incoming_cpu;                                                                                          \
  atomic_t refcnt_name

struct proto;
struct user_struct;

// One embryonic connection of a listener, in the established hash as state
// `TCP_NEW_SYN_RECV` (`bound_dev_if` is the interface the SYN came in on).
struct request_sock {
  ZAVIK_SOCK_COMMON_FIELDS(rsk_refcnt);
  sock *rsk_listener;  // holds a reference; none for a request rebuilt from a cookie
  u32 rsk_rcv_wnd;     // the initial receive window offered
  u32 rsk_window_clamp;
  request_sock *dl_next;  // the accept queue or the Fast Open reset list
  u16 mss;                // the peer's MSS, clamped
  u8 num_retrans;         // SYN-ACKs retransmitted
  u8 cookie_ts : 1, num_timeout : 7;
  u32 ts_recent;
  timer_list rsk_timer;
  const request_sock_ops *rsk_ops;
  sock *sk;          // the child until it is accepted
  u32 *saved_syn;    // a copy of the SYN's headers, or nullptr
  bool tfo_listener;  // counted against the listener's Fast Open limit
  user_struct *rsk_user;  // the listener's owner, charged with this connection (unprivileged), counted
};

inline sock *req_to_sk(request_sock *req) { return reinterpret_cast<sock *>(req); }
inline request_sock *inet_reqsk(const sock *sk) {
  return reinterpret_cast<request_sock *>(const_cast<sock *>(sk));
}

// What IPv4 and IPv6 add: the negotiated options and the SYN's IP options.
struct ip_options_rcu;
struct ipv6_txoptions;
struct inet_request_sock {
  request_sock req;
  u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
      no_srccheck : 1, unused : 2;
  u32 ir_mark;
  ip_options_rcu *ireq_opt;  // the SYN's options prepared for echoing, or nullptr
  // IPv6: the input interface of a link-local peer, the SYN kept for the
  // child's latched packet options, and transmit extension headers.
  int ir_iif;
  skbuff *pktopts;
  ipv6_txoptions *ipv6_opt;
};
inline inet_request_sock *inet_rsk(const request_sock *req) {
  return reinterpret_cast<inet_request_sock *>(const_cast<request_sock *>(req));
}

struct tcp_request_sock_af_ops;
struct tcp_request_sock {
  inet_request_sock req;
  const tcp_request_sock_af_ops *af_specific;
  u64 snt_synack;  // clock_us of the first SYN-ACK
  u32 txhash;
  u32 rcv_isn;
  u32 snt_isn;
  u32 ts_off;
  u32 last_oow_ack_time;
  u32 rcv_nxt;  // the SYN-ACK's acknowledgement number
};
inline tcp_request_sock *tcp_rsk(const request_sock *req) {
  return reinterpret_cast<tcp_request_sock *>(const_cast<request_sock *>(req));
}
// The request record's size in the cache (the target's, pointers of 4 bytes).
inline constexpr unsigned int TCP_REQUEST_SOCK_SIZE = 240;

// Requests whose Fast Open connection the peer reset, kept counted for a while.
struct fastopen_queue {
  request_sock *rst_head;
  request_sock *rst_tail;
  int qlen;      // Fast Open requests counted against max_qlen, reset ones included
  int max_qlen;
};

struct request_sock_queue {
  u8 rskq_defer_accept;  // SYN-ACK expiries a bare final ACK waits for data; 0 = off
  u32 synflood_warned;
  atomic_t qlen;   // this listener's requests in the established hash
  atomic_t young;  // of them, those whose timer has not fired yet
  request_sock *accept_head;
  request_sock *accept_tail;
  fastopen_queue fastopenq;
  // The user that made the socket listen, when unprivileged: each request
  // and child it holds counts against that user's bound. Counted.
  user_struct *user;
};

// How long a reset Fast Open request keeps counting: 60 seconds.
inline constexpr unsigned long TCP_FASTOPEN_RST_HOLD = 6000;

// Drops the request's reference; the last runs its destructor, drops the
// listener, frees the saved SYN and returns the record to its cache.
void reqsk_put(request_sock *req);
void reqsk_free(request_sock *req);

// Empties the Fast Open reset list and the accept queue.
void reqsk_queue_alloc(request_sock_queue *queue);
// The child's Fast Open request goes: uncounted, or, when the peer reset a
// connection whose listener still listens, kept on the reset list.
void reqsk_fastopen_remove(sock *sk, request_sock *req, bool reset);

// The connection-socket layer's: a listener's request queue and the slot in
// which a child keeps its Fast Open request.
request_sock_queue *inet_csk_reqsk_queue(sock *listener);
request_sock **tcp_fastopen_rsk_slot(sock *child);

}  // namespace zavik
