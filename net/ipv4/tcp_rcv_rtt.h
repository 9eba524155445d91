// The receiver's RTT estimate, inline where the established fast path
// takes a timestamp sample from every full-sized segment.
#pragma once

#include <net/tcp.h>

namespace zavik {

// The receiver's RTT is a minimum without timestamps and smoothed with them.
__always_inline void tcp_rcv_rtt_update(tcp_sock *tp, u32 sample, bool win_dep) {
  u32 new_sample = tp->rcv_rtt_est.rtt_us;
  long m = sample;
  if (new_sample != 0) {
    if (!win_dep) {
      m -= static_cast<long>(new_sample >> 3);
      new_sample = static_cast<u32>(static_cast<long>(new_sample) + m);
    } else {
      m <<= 3;
      if (m < static_cast<long>(new_sample))
        new_sample = static_cast<u32>(m);
    }
  } else {
    new_sample = static_cast<u32>(m << 3);
  }
  tp->rcv_rtt_est.rtt_us = new_sample;
}

// tcp_rcv_rtt_measure_ts' body.
__always_inline void rcv_rtt_measure_ts(struct sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.rcv_tsecr && TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->ack.rcv_mss) {
    u32 delta = tcp_time_stamp(tp) - tp->rx_opt.rcv_tsecr;
    if (!delta)
      delta = 1;
    tcp_rcv_rtt_update(tp, delta * 1000, false);
  }
}

}  // namespace zavik
