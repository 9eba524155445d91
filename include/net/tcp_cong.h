// TCP congestion control: the algorithm table, the registry of algorithms,
// the per-socket life cycle and the shared window helpers (tcp_cong.cpp),
// with the built-in Reno and CUBIC (tcp_cubic.cpp).
#pragma once

#include <net/tcp.h>
#include <zavik/list.h>

namespace zavik {

struct module;
struct ack_sample;
struct delivery_sample;

// `flags`: unprivileged users may select it; it wants ECT on every packet.
inline constexpr u32 CC_FLAG_NON_RESTRICTED = 1, CC_FLAG_NEEDS_ECN = 2;
inline constexpr unsigned int TCP_CA_NAME_MAX = 16;
inline constexpr unsigned int TCP_CA_BUF_MAX = 2048;

// Events passed to `cwnd_event`.
enum tcp_ca_event_t : int {
  CC_EVENT_TX_START = 0,  // the first transmission with nothing in flight
  CC_EVENT_CWND_RESTART = 1,  // window restart after idle
  CC_EVENT_CWR_DONE = 2,  // a window reduction ended
  CC_EVENT_LOSS = 3,  // the Loss state was entered
  CC_EVENT_ECN_NO_CE = 4,  // ECT seen on received data
  CC_EVENT_ECN_IS_CE = 5,  // CE seen on received data
};

// Bits of the ACK events passed to `in_ack_event`.
inline constexpr u32 CA_ACK_SLOWPATH = 1, CA_ACK_WIN_UPDATE = 2, CA_ACK_ECE = 4;

// One ACK's sample for `on_acked`.
struct ack_sample {
  u32 pkts_acked;
  s32 rtt_us;  // negative: no sample
  u32 in_flight;
};

// One ACK's delivery-rate sample.
struct delivery_sample {
  u64 prior_time;  // tx_delivered_time of the chosen packet; 0 = no timing
  u32 prior_delivered;
  s32 delivered;  // -1 = invalid
  long interval_us;  // -1 = invalid
  long rtt_us;  // -1 = none
  int losses;
  u32 acked_sacked;
  u32 prior_in_flight;
  bool app_limited_flag;
  bool retrans_flag;
};

// A delivered packet's part in the ACK's rate sample: the most recently
// delivered packet's send state is the sample's start (inline: it runs for
// every packet acknowledged or SACKed).
inline void tcp_rate_skb_delivered(struct sock *sk, skbuff *skb, delivery_sample *rs) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_seg_cb *scb = TCP_SKB_CB(skb);
  if (!scb->tx.delivered_mstamp)
    return;
  if (!rs->prior_delivered || after(scb->tx.delivered, rs->prior_delivered)) {
    rs->prior_delivered = scb->tx.delivered;
    rs->prior_time = scb->tx.delivered_mstamp;
    rs->app_limited_flag = scb->tx.is_app_limited;
    rs->retrans_flag = scb->sacked & TCPCB_RETRANS;
    u64 sent = static_cast<u64>(skb->tstamp);
    s64 phase = static_cast<s64>(sent - scb->tx.first_tx_mstamp);
    rs->interval_us = phase > 0 ? static_cast<long>(phase) : 0;
    tp->first_tx_mstamp = sent;
  }
  // A SACKed packet is not counted again when the cumulative ACK covers it.
  if (scb->sacked & TCPCB_SACKED_ACKED)
    scb->tx.delivered_mstamp = 0;
}

struct tcp_congestion_ops {
  list_head list;
  u32 key;
  u32 flags;
  void (*init)(struct sock *sk);
  void (*release)(struct sock *sk);
  u32 (*ssthresh)(struct sock *sk);
  void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
  void (*on_state_change)(struct sock *sk, u8 new_state);
  void (*cwnd_event)(struct sock *sk, tcp_ca_event_t ev);
  void (*ack_event)(struct sock *sk, u32 flags);
  u32 (*undo_cwnd)(struct sock *sk);
  void (*on_acked)(struct sock *sk, const ack_sample *sample);
  u32 (*tso_segs_target)(struct sock *sk);
  u32 (*buf_factor)(struct sock *sk);
  void (*rate_control)(struct sock *sk, const delivery_sample *rs);
  size_t (*info_fill)(struct sock *sk, u32 ext, int *attr, void *info);
  char name[TCP_CA_NAME_MAX];
  module *owner;
};

inline void *inet_csk_ca(const struct sock *sk) { return inet_csk(sk)->ca_priv; }

int tcp_register_congestion_control(tcp_congestion_ops *type);
void tcp_unregister_congestion_control(tcp_congestion_ops *type);
tcp_congestion_ops *tcp_ca_find(const char *name);
tcp_congestion_ops *tcp_ca_find_key(u32 key);
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
bool tcp_ca_get_name_by_key(u32 key, char *buffer);
void tcp_reinit_congestion_control(struct sock *sk, const tcp_congestion_ops *ca);
int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool reinit, bool cap_net_admin);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(const char *val);
int tcp_congestion_default();
inline void tcp_set_ca_state(struct sock *sk, u8 ca_state) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  if (ca && ca->on_state_change)
    ca->on_state_change(sk, ca_state);
  inet_csk(sk)->ca_state = ca_state & 0x3F;
}

u32 tcp_slow_start(tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(tcp_sock *tp, u32 w, u32 acked);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);
u32 tcp_reno_undo_cwnd(struct sock *sk);
extern tcp_congestion_ops tcp_reno;

inline bool tcp_in_slow_start(const tcp_sock *tp) { return tp->snd_cwnd < tp->snd_ssthresh; }
// Whether the sender used its whole window (slow start: up to twice what it
// kept unacknowledged at its peak). Inline: the window's growth asks on
// every ACK.
inline bool tcp_is_cwnd_limited(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  if (tcp_in_slow_start(tp))
    return tp->snd_cwnd < 2 * tp->max_segs_unacked;
  return tp->cwnd_limited;
}

// CUBIC: its registration, and the cube root its curve uses.
int cubictcp_register();
u32 cubic_root(u64 a);

}  // namespace zavik
