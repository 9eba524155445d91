// The receive bookkeeping of an in-order data segment (the peer's segment
// size, the receiver's RTT without timestamps, the delayed-ACK timeout and
// window growth), inline so that the established fast path takes it
// without a call; tcp_event_data_recv is the same steps for the others.
#pragma once

#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/netdevice.h>
#include "tcp_rcv_rtt.h"

namespace zavik {

void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks);
// The once-a-boot report of a segment larger than any options explain.
void tcp_warn_suspect_gro(const net_device *dev, unsigned int len);

// The segment's payload in sequence numbers, without SYN and FIN.
__always_inline u32 tcp_seg_payload(const skbuff *skb) {
  const tcp_seg_cb *cb = TCP_SKB_CB(skb);
  u32 len = cb->end_seq - cb->seq;
  if (cb->tcp_flags & TCPHDR_FIN)
    len--;
  if (cb->tcp_flags & TCPHDR_SYN)
    len--;
  return len;
}

__always_inline int tcp_rcv_free_space(const struct sock *sk) {
  return tcp_win_from_space(sk->rcvbuf - atomic_read(&sk->rmem_alloc));
}

// payload: the segment's tcp_seg_payload, which the caller has at hand.
__always_inline void tcp_measure_rcv_mss(struct sock *sk, const skbuff *skb, u32 payload) {
  constexpr unsigned int min_mss = 88;
  inet_connection_sock *icsk = inet_csk(sk);
  const tcp_sock *tp = tcp_sk(sk);
  unsigned int lss = icsk->ack.last_seg_size;
  icsk->ack.last_seg_size = 0;
  unsigned int len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : payload;
  if (len >= icsk->ack.rcv_mss) {
    icsk->ack.rcv_mss = static_cast<u16>(len < tp->advmss ? len : tp->advmss);
    // Larger than any options explain: the device merged segments badly.
    if (unlikely(len > icsk->ack.rcv_mss + MAX_TCP_OPTION_SPACE))
      tcp_warn_suspect_gro(skb->dev, len);
    return;
  }
  len += tcp_hdrlen(skb);
  if (len >= TCP_MSS_DEFAULT + sizeof(tcphdr) ||
      (len >= min_mss + sizeof(tcphdr) &&
       !(tcp_flag_word(tcp_hdr(skb)) & cpu_to_be32((TCPHDR_FIN | TCPHDR_URG | TCPHDR_SYN | TCPHDR_PSH) << 16)))) {
    // A short segment that looks full-sized: the peer's MSS may be smaller.
    len -= tp->tcp_header_len;
    icsk->ack.last_seg_size = static_cast<u16>(len);
    if (len == lss) {
      icsk->ack.rcv_mss = static_cast<u16>(len);
      return;
    }
  }
  if (icsk->ack.pending & ICSK_ACK_PUSHED)
    icsk->ack.pending |= ICSK_ACK_PUSHED2;
  icsk->ack.pending |= ICSK_ACK_PUSHED;
}

__always_inline void tcp_rcv_rtt_measure(tcp_sock *tp) {
  if (tp->rcv_rtt_est.time == 0)
    goto new_measure;
  if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
    return;
  {
    u32 delta_us = static_cast<u32>(tp->tcp_mstamp) - tp->rcv_rtt_est.time;
    tcp_rcv_rtt_update(tp, delta_us ? delta_us : 1, true);
  }
new_measure:
  tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
  tp->rcv_rtt_est.time = static_cast<u32>(tp->tcp_mstamp);
}

// len: the segment's tcp_seg_payload.
__always_inline void tcp_grow_window_inline(struct sock *sk, const skbuff *skb, int len) {
  tcp_sock *tp = tcp_sk(sk);
  int space = tcp_rcv_free_space(sk);
  int limit = static_cast<int>(tp->window_clamp) < space ? static_cast<int>(tp->window_clamp) : space;
  int room = limit - static_cast<int>(tp->rcv_ssthresh);
  if (room <= 0 || tcp_under_memory_pressure())
    return;
  int incr;
  if (tcp_win_from_space(static_cast<int>(skb->truesize)) <= len) {
    incr = 2 * tp->advmss;
  } else {
    // A segment of poor payload per true size earns growth only while the
    // window is small against the buffer limit.
    int truesize = tcp_win_from_space(static_cast<int>(skb->truesize)) >> 1;
    int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;
    incr = 0;
    while (static_cast<int>(tp->rcv_ssthresh) <= window) {
      if (truesize <= len) {
        incr = 2 * inet_csk(sk)->ack.rcv_mss;
        break;
      }
      truesize >>= 1;
      window >>= 1;
    }
  }
  if (incr) {
    if (incr < 2 * len)
      incr = 2 * len;
    tp->rcv_ssthresh += static_cast<u32>(incr < room ? incr : room);
    inet_csk(sk)->ack.quick |= 1;
  }
}

__always_inline void tcp_event_data_recv_inline(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->ack.pending |= ICSK_ACK_SCHED;
  const u32 payload = tcp_seg_payload(skb);
  tcp_measure_rcv_mss(sk, skb, payload);
  tcp_rcv_rtt_measure(tp);
  u32 now = static_cast<u32>(jiffies);
  if (!icsk->ack.ato) {
    // The first data: start with quick ACKs and the shortest timeout.
    tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
    icsk->ack.ato = TCP_ATO_MIN;
  } else {
    u32 m = now - icsk->ack.lrcvtime;
    if (m <= TCP_ATO_MIN / 2) {
      icsk->ack.ato = (icsk->ack.ato >> 1) + TCP_ATO_MIN / 2;
    } else if (m < icsk->ack.ato) {
      icsk->ack.ato = (icsk->ack.ato >> 1) + m;
      if (icsk->ack.ato > icsk->rto)
        icsk->ack.ato = icsk->rto;
    } else if (m > icsk->rto) {
      // The sender stalled: it may be in slow start again.
      tcp_incr_quickack(sk, TCP_MAX_QUICKACKS);
      sk_mem_reclaim(sk);
    }
  }
  icsk->ack.lrcvtime = now;
  if (tp->ecn_flags & TCP_ECN_OK)
    __tcp_ecn_check_ce(sk, skb);
  if (payload >= 128)
    tcp_grow_window_inline(sk, skb, static_cast<int>(payload));
}

__always_inline bool tcp_in_quickack_mode(const struct sock *sk) {
  constexpr int rtax_quickack = 15;
  const inet_connection_sock *icsk = inet_csk(sk);
  const dst_entry *dst = sk->dst_cache;
  return (dst && dst_metric_raw(dst, rtax_quickack)) || (icsk->ack.quick && !icsk->ack.pingpong);
}

// The ACK now or later.
__always_inline void tcp_ack_snd_check_inline(struct sock *sk, int ofo_possible) {
  tcp_sock *tp = tcp_sk(sk);
  if (((tp->rcv_nxt - tp->rcv_wup) > inet_csk(sk)->ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
      tcp_in_quickack_mode(sk) || (ofo_possible && !RB_EMPTY_ROOT(&tp->out_of_order_queue))) {
    __tcp_send_ack(sk, tp->rcv_nxt);
    return;
  }
  tcp_send_delayed_ack(sk);
}

}  // namespace zavik
