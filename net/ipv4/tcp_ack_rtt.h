// The sender's RTT update from an ACK's samples (the smoothed RTT, its
// variation, the retransmission timeout and the windowed minimum), inline
// where the ACK processing takes a sample from nearly every ACK; the
// out-of-line forms are in tcp_rate.cpp.
#pragma once

#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_metrics.h>
#include <zavik/jiffies.h>
#include <zavik/win_minmax.h>

namespace zavik {

namespace tcp_rtt {

static_assert(sizeof(tcp_sock::rtt_min) == sizeof(minmax), "rtt_min is a minmax filter");

inline u32 rto_min_us(const struct sock *sk) { return tcp_rto_min(sk) * (1000000 / HZ); }

__always_inline void update_rtt_min(struct sock *sk, u32 rtt_us) {
  tcp_sock *tp = tcp_sk(sk);
  u32 wlen = static_cast<u32>(sysctl_tcp_min_rtt_wlen) * HZ;
  // A zero sample counts as one jiffy.
  minmax_running_min(reinterpret_cast<minmax *>(tp->rtt_min), wlen, static_cast<u32>(jiffies),
                     rtt_us ? rtt_us : 1000000 / HZ);
}

__always_inline void rtt_estimator(struct sock *sk, long mrtt_us) {
  tcp_sock *tp = tcp_sk(sk);
  long m = mrtt_us;
  u32 srtt = tp->srtt_us;
  if (srtt != 0) {
    m -= static_cast<long>(srtt >> 3);
    srtt = static_cast<u32>(static_cast<long>(srtt) + m);
    if (m < 0) {
      m = -m;
      m -= static_cast<long>(tp->mdev_us >> 2);
      // A falling RTT grows the deviation eight times more slowly.
      if (m > 0)
        m >>= 3;
    } else {
      m -= static_cast<long>(tp->mdev_us >> 2);
    }
    tp->mdev_us = static_cast<u32>(static_cast<long>(tp->mdev_us) + m);
    if (tp->mdev_us > tp->mdev_max_us) {
      tp->mdev_max_us = tp->mdev_us;
      if (tp->mdev_max_us > tp->rttvar_us)
        tp->rttvar_us = tp->mdev_max_us;
    }
    if (after(tp->snd_una, tp->rtt_seq)) {
      if (tp->mdev_max_us < tp->rttvar_us)
        tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
      tp->rtt_seq = tp->snd_nxt;
      tp->mdev_max_us = rto_min_us(sk);
    }
  } else {
    srtt = static_cast<u32>(m << 3);
    tp->mdev_us = static_cast<u32>(m << 1);
    u32 rto_min = rto_min_us(sk);
    tp->rttvar_us = tp->mdev_us > rto_min ? tp->mdev_us : rto_min;
    tp->mdev_max_us = tp->rttvar_us;
    tp->rtt_seq = tp->snd_nxt;
  }
  tp->srtt_us = srtt > 1 ? srtt : 1;
}

__always_inline void set_rto(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
  inet_csk(sk)->rto = static_cast<u32>(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
}

}  // namespace tcp_rtt

// tcp_ack_update_rtt's body: 1 when a sample updated the estimates.
__always_inline int ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                                   delivery_sample *rs) {
  tcp_sock *tp = tcp_sk(sk);
  if (seq_rtt_us < 0)
    seq_rtt_us = sack_rtt_us;
  // Without a timed packet, the echoed timestamp gives the sample.
  if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & FLAG_ACKED)) {
    u32 delta = tcp_time_stamp(tp) - tp->rx_opt.rcv_tsecr;
    seq_rtt_us = ca_rtt_us = static_cast<long>(delta) * 1000;
  }
  if (rs)
    rs->rtt_us = ca_rtt_us;
  if (seq_rtt_us < 0)
    return 0;
  tcp_rtt::update_rtt_min(sk, static_cast<u32>(ca_rtt_us));
  tcp_rtt::rtt_estimator(sk, seq_rtt_us);
  tcp_rtt::set_rto(sk);
  inet_csk(sk)->backoff = 0;
  return 1;
}

}  // namespace zavik
