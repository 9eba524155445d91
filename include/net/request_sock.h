// Embryonic connections of a listening socket: the request records and the
// listener's queue with its Fast Open part. Creating, timing and accepting
// requests is the connection protocol's; the network core initialises the
// queue and takes a Fast Open request off its listener (net/core/request_sock.cpp).
#pragma once

#include <zavik/atomic.h>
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

struct request_sock {
  request_sock *dl_next;
  sock *rsk_listener;      // holds a reference
  sock *sk;                // the child until it is accepted
  const request_sock_ops *rsk_ops;
  u32 *saved_syn;          // a copy of the SYN, or nullptr
  atomic_t rsk_refcnt;
  timer_list rsk_timer;
  u8 num_retrans;
  u8 num_timeout;
  bool tfo_listener;       // counted against the listener's Fast Open limit
};

// Requests whose Fast Open connection the peer reset, kept counted for a while.
struct fastopen_queue {
  request_sock *rst_head;
  request_sock *rst_tail;
  int qlen;      // Fast Open requests counted against max_qlen, reset ones included
  int max_qlen;
};

struct request_sock_queue {
  request_sock *accept_head;
  request_sock *accept_tail;
  fastopen_queue fastopenq;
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
