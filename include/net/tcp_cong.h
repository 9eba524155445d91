// TCP congestion control: the algorithm table, the registry of algorithms,
// the per-socket life cycle and the shared window helpers (tcp_cong.cpp),
// with the built-in Reno and CUBIC (tcp_cubic.cpp).
#pragma once

#include <net/tcp.h>
#include <zavik/list.h>
#include <zavik/math64.h>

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

// The ACK's rate sample completed (tcp_rate_gen) and the pacing rate
// (tcp_update_pacing_rate), inline in tcp_ack, which runs both for every ACK.
__always_inline void __tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, delivery_sample *rs) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->app_limited && after(tp->delivered, tp->app_limited))
    tp->app_limited = 0;
  if (delivered)
    tp->delivered_mstamp = tp->tcp_mstamp;
  rs->acked_sacked = delivered;
  rs->losses = static_cast<int>(lost);
  if (!rs->prior_time || is_sack_reneg) {
    rs->delivered = -1;
    rs->interval_us = -1;
    return;
  }
  rs->delivered = static_cast<s32>(tp->delivered - rs->prior_delivered);
  // The longer of the send and the acknowledgement phases.
  s64 ack_us = static_cast<s64>(tp->tcp_mstamp - rs->prior_time);
  if (ack_us > rs->interval_us)
    rs->interval_us = static_cast<long>(ack_us);
  if (rs->interval_us < static_cast<long>(tcp_min_rtt(tp))) {
    rs->interval_us = -1;
    return;
  }
  if (!rs->app_limited_flag || static_cast<u64>(rs->delivered) * tp->rate_interval_us >=
                                   static_cast<u64>(tp->rate_delivered) * static_cast<u64>(rs->interval_us)) {
    tp->rate_delivered = static_cast<u32>(rs->delivered);
    tp->rate_interval_us = static_cast<u32>(rs->interval_us);
    tp->rate_app_limited = rs->app_limited_flag;
  }
}

__always_inline void __tcp_update_pacing_rate(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  // 8 * srtt is kept, and cwnd/srtt are per 100: rate in bytes per second
  // = mss * 80000 * ratio * segments / srtt, in 64 bits.
  constexpr u32 scale = (1000000 / 100) << 3;
  u32 ratio = static_cast<u32>(tp->snd_cwnd < tp->snd_ssthresh / 2 ? sysctl_tcp_pacing_ss_ratio
                                                                    : sysctl_tcp_pacing_ca_ratio);
  // mss * ratio fits 32 bits (an MSS is below 65536, a ratio at most 1000):
  // one 32 x 32 -> 64 multiply.
  u64 k = static_cast<u64>(tp->mss_cache * ratio) * (tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out);
  const u32 srtt = tp->srtt_us;
  u64 rate;
  if (!srtt) {
    rate = k * scale;
  } else if (!(k >> 32) && srtt <= 0xFFFFFFFFu / scale + 1) {
    // The usual case, without the general 64-bit divide: with
    // k = q * srtt + r, k * scale / srtt = q * scale + r * scale / srtt,
    // and r * scale fits 32 bits for such an srtt (8 x RTT under 6.7 ms).
    const u32 q = static_cast<u32>(k) / srtt, r = static_cast<u32>(k) % srtt;
    rate = static_cast<u64>(q) * scale + r * scale / srtt;
  } else {
    rate = div_u64(k * scale, srtt);
  }
  sk->pacing_rate = static_cast<u32>(rate < sk->max_pacing_rate ? rate : sk->max_pacing_rate);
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
