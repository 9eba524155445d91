// The sender's loss bookkeeping shared by the SACK scoreboard
// (tcp_sack.cpp), the recovery state machine (tcp_recovery.cpp) and
// retransmission (tcp_retrans.cpp).
#pragma once

#include <net/tcp.h>

namespace zavik {

struct delivery_sample;

// The state of one ACK's walk over the scoreboard.
struct tcp_sacktag_state {
  u32 reord;  // least forward-acknowledged position seen out of order
  u32 fack_count;  // segments counted from the queue head so far
  u64 first_sackt;  // send times (µs) of newly SACKed never-retransmitted packets; 0 = none
  u64 last_sackt;
  delivery_sample *rate;
  int flag;
};

// Recovery-transmission requests of the state machine.
inline constexpr int REXMIT_NONE = 0, REXMIT_LOST = 1, REXMIT_NEW = 2;
// `sysctl_tcp_recovery` bit: time-based loss detection.
inline constexpr int TCP_RACK_LOSS_DETECTION = 1;
// A packet never grows past this by merging SACKed data: the smallest
// segment size times the 16-bit segment count.
inline constexpr u32 TCP_SHIFT_MAX_BYTES = 65535u * 8;
inline constexpr u32 TCP_SHIFT_MAX_SEGS = 65535;
inline constexpr u8 TCPCB_TAGBITS = TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST;

inline bool tcp_is_sack(const tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
inline bool tcp_is_reno(const tcp_sock *tp) { return !tcp_is_sack(tp); }
inline bool tcp_is_fack(const tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_FACK_ENABLED; }
inline u32 tcp_left_out(const tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }
inline u32 tcp_wnd_end(const tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
inline bool tcp_in_cwnd_reduction(const struct sock *sk) {
  return inet_csk(sk)->ca_state == TCP_CA_CWR || inet_csk(sk)->ca_state == TCP_CA_Recovery;
}
// The ssthresh to restore: kept while reducing, else three quarters of the window.
inline u32 tcp_current_ssthresh(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  if (tcp_in_cwnd_reduction(sk))
    return tp->snd_ssthresh;
  u32 q = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
  return tp->snd_ssthresh > q ? tp->snd_ssthresh : q;
}
// Duplicate ACKs seen: forward-acknowledged segments with FACK, else SACKed ones plus one.
inline u32 tcp_dupack_heuristics(const tcp_sock *tp) {
  return tcp_is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1;
}
// The same count as the SACK tests see it: FACK's count whenever SACK is on.
inline u32 tcp_fackets_out(const tcp_sock *tp) { return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fackets_out; }

// The write queue: its end marker, head and the packet after one.
inline skbuff *tcp_wq_end(const struct sock *sk) {
  return reinterpret_cast<skbuff *>(const_cast<skbuff_queue *>(&sk->write_queue));
}
inline skbuff *tcp_wq_head(const struct sock *sk) {
  skbuff *skb = sk->write_queue.next;
  return skb == tcp_wq_end(sk) ? nullptr : skb;
}
// Whether skb is a sent packet (not the end marker nor the send head onwards).
inline bool tcp_wq_sent(const struct sock *sk, const skbuff *skb) {
  return skb && skb != tcp_wq_end(sk) && skb != sk->send_head;
}
// The size of each of a packet's segments.
inline u32 tcp_skb_seglen(const skbuff *skb) { return tcp_skb_pcount(skb) == 1 ? skb->len : TCP_SKB_CB(skb)->tcp_gso_size; }
inline u32 tcp_skb_mss(const skbuff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }
inline u64 tcp_skb_xmit_us(const skbuff *skb) { return static_cast<u64>(skb->tstamp); }

// The highest SACKed packet's successor and sequence (`highest_sack`).
inline u32 tcp_highest_sack_seq(const tcp_sock *tp) {
  if (!tp->sacked_out)
    return tp->snd_una;
  if (!tp->highest_sack)
    return tp->snd_nxt;
  return TCP_SKB_CB(tp->highest_sack)->seq;
}
inline void tcp_clear_all_retrans_hints(tcp_sock *tp) {
  tp->lost_skb_hint = nullptr;
  tp->retransmit_skb_hint = nullptr;
}

// ---- The scoreboard (tcp_sack.cpp) ---------------------------------------------------------

int tcp_match_skb_to_sack(struct sock *sk, skbuff *skb, u32 start_seq, u32 end_seq);
void tcp_update_reordering(struct sock *sk, int metric);
void tcp_add_reno_sack(struct sock *sk);
void tcp_remove_reno_sacks(struct sock *sk, int acked);
void tcp_check_reno_reordering(struct sock *sk, int addend);
// Caps the emulated SACK count below the holes; whether it had to.
bool tcp_limit_reno_sacked(tcp_sock *tp);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_skb_mark_lost(tcp_sock *tp, skbuff *skb);
void tcp_skb_mark_lost_uncond_verify(tcp_sock *tp, skbuff *skb);
void tcp_disable_fack(tcp_sock *tp);
bool tcp_skb_shift(skbuff *to, skbuff *from, int pcount, int shiftlen);
// Frees a packet unlinked from the write queue, with its memory charge.
void tcp_wmem_free_skb(struct sock *sk, skbuff *skb);

// ---- Loss recovery (tcp_recovery.cpp) ------------------------------------------------------

void tcp_init_cwnd_reduction(struct sock *sk);
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int flag);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_try_keep_open(struct sock *sk);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
// Whether the packet sent at t1 ending at seq1 left after the one sent at
// t2 ending at seq2 (the sequence breaks a tie of the clock).
inline bool tcp_rack_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2) {
  return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}
// The RTT in microseconds of a packet sent at xmit_time, by the socket's
// clock (0 when the send time is not before it).
inline u32 tcp_rack_rtt_us(const tcp_sock *tp, u64 xmit_time) {
  s64 rtt = static_cast<s64>(tp->tcp_mstamp - xmit_time);
  return rtt > 0 ? static_cast<u32>(rtt) : 0;
}
// A delivered packet moves the time-based detector's reference when it was
// sent after the reference (inline: it runs for every packet acknowledged).
inline void tcp_rack_advance(tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time) {
  if (tp->rack_xmit_us && !tcp_rack_sent_after(xmit_time, tp->rack_xmit_us, end_seq, tp->rack_end_seq))
    return;
  const u32 rtt_us = tcp_rack_rtt_us(tp, xmit_time);
  // An RTT below the minimum for a retransmitted packet is the original's ACK.
  if ((sacked & TCPCB_RETRANS) && rtt_us < tcp_min_rtt(tp))
    return;
  tp->rack_rtt_us = rtt_us;
  tp->rack_xmit_us = xmit_time;
  tp->rack_end_seq = end_seq;
  tp->rack_advanced = 1;
}
void tcp_rack_mark_lost(struct sock *sk);
void tcp_xmit_recovery(struct sock *sk, int rexmit);

// ---- Retransmission (tcp_retrans.cpp) ------------------------------------------------------

int __tcp_retransmit_skb(struct sock *sk, skbuff *skb, int segs);

// The write scheduler's tests the retransmission walk and the loss probe share.
bool tcp_small_queue_check(struct sock *sk, const skbuff *skb, unsigned int factor);
bool tcp_snd_wnd_test(const tcp_sock *tp, const skbuff *skb, unsigned int cur_mss);

}  // namespace zavik
