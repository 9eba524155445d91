// The connection-oriented IPv4 socket: what every TCP socket adds to
// `inet_sock` for its accept queue, bind bucket, transmit timers, ACK
// scheduling and the address family's operations.
#pragma once

#include <net/inet_sock.h>
#include <net/request_sock.h>
#include <zavik/jiffies.h>
#include <zavik/timer.h>

namespace zavik {

struct inet_bind_bucket;
struct tcp_congestion_ops;
struct tcp_ulp_ops;

// The address family's side of a connection (IPv4: `ipv4_specific`).
struct inet_connection_sock_af_ops {
  int (*queue_xmit)(struct sock *sk, skbuff *skb, flowi4 *fl4);
  void (*send_check)(struct sock *sk, skbuff *skb);
  int (*rebuild_header)(struct sock *sk);
  void (*sk_rx_dst_set)(struct sock *sk, const skbuff *skb);
  int (*conn_request)(struct sock *sk, skbuff *skb);
  struct sock *(*syn_recv_sock)(const struct sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                                request_sock *req_unhash, bool *own_req);
  u16 net_header_len;
  u16 net_frag_header_len;
  u16 sockaddr_len;
  int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
  int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
  void (*addr2sockaddr)(struct sock *sk, sockaddr *uaddr);
  void (*mtu_reduced)(struct sock *sk);
  // Set where the record is defined: send_check is tcp_v4_send_check, and
  // queue_xmit is ip_queue_xmit. TCP's transmit then runs their inline
  // forms instead of calling through the record, so a copy that replaces
  // one of the two hooks clears its flag.
  bool ipv4_send_check;
  bool ipv4_queue_xmit;
};

// `ack_pending` bits.
inline constexpr u8 ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8;
// What the retransmit timer is armed for (`pending_timer`).
inline constexpr u8 ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3, ICSK_TIME_LOSS_PROBE = 5,
                    ICSK_TIME_REO_TIMEOUT = 6;
// Congestion-avoidance states (`ca_state`).
inline constexpr u8 TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4;

struct inet_connection_sock {
  inet_sock icsk_inet;
  request_sock_queue accept_queue;
  inet_bind_bucket *bind_hash;
  unsigned long timeout;  // jiffies deadline of the retransmit timer's event
  timer_list retransmit_timer;
  timer_list delack_timer;
  u32 rto;
  u32 last_pmtu;
  const tcp_congestion_ops *ca_ops;
  const inet_connection_sock_af_ops *af_ops;
  const tcp_ulp_ops *ulp_ops;
  unsigned int (*sync_mss)(struct sock *sk, u32 pmtu);
  u8 ca_state : 6, ca_setsockopt : 1, ca_dst_locked : 1;
  u8 retransmits;
  u8 pending_timer;
  u8 backoff;
  u8 syn_retries;
  u8 probes_out;
  u16 ext_hdr_len;
  struct {
    u8 pending;  // ICSK_ACK_*
    u8 quick;  // quick ACKs still to send
    u8 pingpong;  // interactive mode
    u8 blocked;  // the delayed ACK found the socket owned
    u32 ato;  // delayed-ACK timeout, jiffies
    unsigned long timeout;  // delayed-ACK deadline
    u32 lrcvtime;  // jiffies of the last segment received
    u16 last_seg_size;
    u16 rcv_mss;
  } ack;
  struct {
    u8 enabled;
    int search_high;
    int search_low;
    int probe_size;
    u32 probe_timestamp;
  } mtup;
  u32 user_timeout;
  u64 ca_priv[88 / sizeof(u64)];
};

inline inet_connection_sock *inet_csk(const struct sock *sk) {
  return reinterpret_cast<inet_connection_sock *>(const_cast<struct sock *>(sk));
}

// Stops the retransmit, delayed-ACK and keepalive timers.
void inet_csk_clear_xmit_timers(struct sock *sk);
// A timer already pending for no later than expires stays where it is: when
// it fires, its handler finds the expiry still ahead and re-arms for it.
// That spares moving the timer in the wheel on every ACK and segment,
// where the deadline only ever moves later.
inline void inet_csk_rearm_unless_earlier(struct sock *sk, timer_list *timer, unsigned long expires) {
  if (!timer_pending(timer) || time_after(timer->expires, expires))
    sk_reset_timer(sk, timer, expires);
}
// Reports a timer kind inet_csk_reset_xmit_timer does not know (tcp_timer.cpp).
void inet_csk_reset_xmit_timer_unknown(int what);
// Arms the retransmit timer for `what`, at most `max_when` jiffies ahead
// (inline: ACKs and sending runs re-arm it all the time, with `what` known).
inline void inet_csk_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (when > max_when)
    when = max_when;
  if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_LOSS_PROBE ||
      what == ICSK_TIME_REO_TIMEOUT) {
    icsk->pending_timer = static_cast<u8>(what);
    icsk->timeout = jiffies + when;
    inet_csk_rearm_unless_earlier(sk, &icsk->retransmit_timer, icsk->timeout);
  } else if (what == ICSK_TIME_DACK) {
    icsk->ack.pending |= ICSK_ACK_TIMER;
    icsk->ack.timeout = jiffies + when;
    inet_csk_rearm_unless_earlier(sk, &icsk->delack_timer, icsk->ack.timeout);
  } else {
    inet_csk_reset_xmit_timer_unknown(what);
  }
}
void inet_csk_clear_xmit_timer(struct sock *sk, int what);

// ---- Listeners, the accept queue and request records (inet_connection_sock.cpp) ----

int inet_csk_listen_start(struct sock *sk, int backlog);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err, bool kern);
// Arms the request's SYN-ACK timer for `timeout` jiffies and hashes it.
void inet_csk_reqsk_queue_hash_add(struct sock *sk, request_sock *req, unsigned long timeout);
struct sock *inet_csk_reqsk_queue_add(struct sock *sk, request_sock *req, struct sock *child);
// Unhashes the request and stops its timer; whether it was hashed.
bool inet_csk_reqsk_queue_drop(struct sock *sk, request_sock *req);
void inet_csk_reqsk_queue_drop_and_put(struct sock *sk, request_sock *req);
struct sock *inet_csk_complete_hashdance(struct sock *sk, struct sock *child, request_sock *req, bool own_req);
int inet_rtx_syn_ack(const struct sock *parent, request_sock *req);
struct sock *inet_csk_clone_lock(const struct sock *sk, const request_sock *req, gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);
dst_entry *inet_csk_route_req(const struct sock *sk, flowi4 *fl4, const request_sock *req);
dst_entry *inet_csk_route_child_sock(const struct sock *sk, struct sock *newsk, const request_sock *req);
dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet_csk_addr2sockaddr(struct sock *sk, sockaddr *uaddr);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_delete_keepalive_timer(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len);

inline int inet_csk_reqsk_queue_len(const struct sock *sk) {
  return atomic_read(&inet_csk(sk)->accept_queue.qlen);
}
inline bool inet_csk_reqsk_queue_is_full(const struct sock *sk) {
  return static_cast<u32>(inet_csk_reqsk_queue_len(sk)) >= sk->max_ack_backlog;
}
inline bool sk_acceptq_is_full(const struct sock *sk) { return sk->ack_backlog > sk->max_ack_backlog; }

}  // namespace zavik
