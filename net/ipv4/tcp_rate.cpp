// The sender's timing estimates: the smoothed RTT, its variation and the
// retransmission timeout, the windowed minimum RTT, the pacing rate, and the
// delivery-rate sample of each ACK with the stamps every sent packet carries
// and the detection of application-limited periods.
#include <net/tcp_cong.h>
#include <zavik/jiffies.h>
#include <zavik/math64.h>
#include "tcp_ack_rtt.h"

namespace zavik {

namespace {

constexpr int RTAX_RTO_MIN = 13;
// The true size of a one-byte packet: less than that in the qdisc and device
// means nothing of the socket's waits there.
constexpr int ONE_BYTE_PACKET_TRUESIZE = 385;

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

int tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
                       delivery_sample *rs) {
  return ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, rs);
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
