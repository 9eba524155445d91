// TIME-WAIT records: what is left of a closed connection for the rest of
// its wait, standing in the established chain and the bind bucket in the
// full socket's place (net/ipv4/inet_timewait_sock.cpp).
#pragma once

#include <net/request_sock.h>
#include <zavik/timer.h>

namespace zavik {

struct inet_bind_bucket;
struct inet_hashinfo;
struct inet_timewait_death_row;
struct kmem_cache;

// A protocol's TIME-WAIT operations (`proto.twsk_prot`).
struct timewait_sock_ops {
  kmem_cache *twsk_slab;
  char *twsk_slab_name;
  unsigned int twsk_obj_size;
  bool (*twsk_unique)(sock *sk, sock *sktw, sock **twp);
  void (*twsk_destructor)(sock *sk);
};

struct inet_timewait_sock {
  ZAVIK_SOCK_COMMON_FIELDS(tw_refcnt);  // three while alive: bind list, chain, timer
  inet_timewait_death_row *tw_dr;  // the registry that counts it
  u32 tw_rcv_nxt;
  u32 tw_snd_nxt;
  int tw_timeout;  // the full wait, jiffies
  u8 tw_substate;  // TCP_FIN_WAIT2 or TCP_TIME_WAIT
  u8 tw_rcv_wscale;
  __be16 tw_sport;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u32 tw_kill : 1, tw_transparent : 1, tw_flowlabel : 20, tw_tos : 8, tw_unused : 2;
#else
  u32 tw_unused : 2, tw_tos : 8, tw_flowlabel : 20, tw_transparent : 1, tw_kill : 1;
#endif
  timer_list tw_timer;
  inet_bind_bucket *tw_tb;  // the bucket it owns a place in; none after release
  // TCP's part, in the same record so that it packs to 176 bytes.
  u32 tw_rcv_wnd;  // what was still offered when the socket was replaced
  u32 tw_ts_offset;
  u32 tw_ts_recent;
  u32 tw_last_oow_ack_time;  // jiffies of the last reply to an out-of-window segment
  s32 tw_ts_recent_stamp;  // seconds clock when tw_ts_recent was stored; 0 = no timestamps
};
using tcp_timewait_sock = inet_timewait_sock;
inline constexpr unsigned int TCP_TIMEWAIT_SOCK_SIZE = 176;
static_assert(sizeof(void *) != 4 || sizeof(tcp_timewait_sock) == TCP_TIMEWAIT_SOCK_SIZE,
              "a TCP TIME-WAIT record is 176 bytes");

inline inet_timewait_sock *inet_twsk(const struct sock *sk) {
  return reinterpret_cast<inet_timewait_sock *>(const_cast<struct sock *>(sk));
}
inline tcp_timewait_sock *tcp_twsk(const struct sock *sk) {
  return reinterpret_cast<tcp_timewait_sock *>(const_cast<struct sock *>(sk));
}
inline sock *tw_to_sk(inet_timewait_sock *tw) { return reinterpret_cast<sock *>(tw); }

// The verdicts of TIME-WAIT processing.
enum tcp_tw_status { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };

extern timewait_sock_ops tcp_timewait_sock_ops, tcp6_timewait_sock_ops;

// A record for sk in `state` (reference count 0), or none when the registry
// is full or memory is short.
inet_timewait_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int state);
// Arms (rearm false) or moves the timer `timeo` jiffies ahead.
void __inet_twsk_schedule(inet_timewait_sock *tw, int timeo, bool rearm);
inline void inet_twsk_schedule(inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, false); }
inline void inet_twsk_reschedule(inet_timewait_sock *tw, int timeo) { __inet_twsk_schedule(tw, timeo, true); }
// Puts tw in sk's place in the established chain and joins sk's bind bucket.
void __inet_twsk_hashdance(inet_timewait_sock *tw, sock *sk, inet_hashinfo *hashinfo);
void inet_twsk_put(inet_timewait_sock *tw);

enum tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, skbuff *skb, const struct tcphdr *th);

}  // namespace zavik
