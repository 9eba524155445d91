// The sender's timing estimates: the smoothed RTT, its variation and the
// retransmission timeout, the windowed minimum RTT, the pacing rate, and the
// delivery-rate sample of each ACK with the stamps every sent packet carries
// and the detection of application-limited periods.
#include <net/tcp_cong.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>

namespace zavik {

namespace {

constexpr int RTAX_RTO_MIN = 13;
// The true size of a one-byte packet: less than that in the qdisc and device
// means nothing of the socket's waits there.
constexpr int ONE_BYTE_PACKET_TRUESIZE = 385;

minmax *rtt_min_filter(tcp_sock *tp) { return reinterpret_cast<minmax *>(tp->rtt_min); }
static_assert(sizeof(tcp_sock::rtt_min) == sizeof(minmax), "rtt_min is a minmax filter");

}  // namespace

u32 tcp_rto_min(const struct sock *sk) {
  const dst_entry *dst = sk->dst_cache;
  if (dst && tcp_dst_metric_locked(dst, RTAX_RTO_MIN)) {
    u32 ms = dst_metric_raw(dst, RTAX_RTO_MIN);
    if (ms)
      return static_cast<u32>(msecs_to_jiffies(ms));
  }
  return TCP_RTO_MIN;
}

namespace {

u32 tcp_rto_min_us(const struct sock *sk) { return tcp_rto_min(sk) * (1000000 / HZ); }

void tcp_update_rtt_min(struct sock *sk, u32 rtt_us) {
  tcp_sock *tp = tcp_sk(sk);
  u32 wlen = static_cast<u32>(sysctl_tcp_min_rtt_wlen) * HZ;
  // A zero sample counts as one jiffy.
  minmax_running_min(rtt_min_filter(tp), wlen, static_cast<u32>(jiffies), rtt_us ? rtt_us : 1000000 / HZ);
}

void tcp_rtt_estimator(struct sock *sk, long mrtt_us) {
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
      tp->mdev_max_us = tcp_rto_min_us(sk);
    }
  } else {
    srtt = static_cast<u32>(m << 3);
    tp->mdev_us = static_cast<u32>(m << 1);
    u32 rto_min = tcp_rto_min_us(sk);
    tp->rttvar_us = tp->mdev_us > rto_min ? tp->mdev_us : rto_min;
    tp->mdev_max_us = tp->rttvar_us;
    tp->rtt_seq = tp->snd_nxt;
  }
  tp->srtt_us = srtt > 1 ? srtt : 1;
}

void tcp_set_rto(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  unsigned long rto = usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
  inet_csk(sk)->rto = static_cast<u32>(rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX);
}

}  // namespace

int tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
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
  tcp_update_rtt_min(sk, static_cast<u32>(ca_rtt_us));
  tcp_rtt_estimator(sk, seq_rtt_us);
  tcp_set_rto(sk);
  inet_csk(sk)->backoff = 0;
  return 1;
}

int tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us) {
  return tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, nullptr);
}

void tcp_synack_rtt_meas(struct sock *sk, request_sock *req) {
  tcp_sock *tp = tcp_sk(sk);
  long rtt_us = -1;
  if (req && !req->num_retrans) {
    u64 sent = tcp_rsk(req)->snt_synack;
    if (sent) {
      s64 d = static_cast<s64>(tp->tcp_mstamp - sent);
      rtt_us = d > 0 ? static_cast<long>(d) : 0;
    }
  }
  tcp_ack_update_rtt(sk, FLAG_SYN_ACKED, rtt_us, -1, rtt_us);
}

void tcp_update_pacing_rate(struct sock *sk) {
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

// ---- Delivery-rate samples ----------------------------------------------------------------

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, delivery_sample *rs) {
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

void tcp_rate_check_app_limited(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->write_seq - tp->snd_nxt < tp->mss_cache && sk_wmem_alloc_get(sk) < ONE_BYTE_PACKET_TRUESIZE &&
      tcp_packets_in_flight(tp) < tp->snd_cwnd && tp->lost_out <= tp->retrans_out) {
    u32 end = tp->delivered + tcp_packets_in_flight(tp);
    tp->app_limited = end ? end : 1;
  }
}

}  // namespace zavik
