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

void tcp_update_pacing_rate(struct sock *sk) { __tcp_update_pacing_rate(sk); }

// ---- Delivery-rate samples ----------------------------------------------------------------

void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, delivery_sample *rs) {
  __tcp_rate_gen(sk, delivered, lost, is_sack_reneg, rs);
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
