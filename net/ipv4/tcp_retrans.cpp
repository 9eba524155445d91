// Sending again what was sent: one packet on demand (trimmed to what is
// unacknowledged, cut to the window's segments, small ones merged), the
// walk over the packets marked lost, and tail loss probes: when a flight's
// tail is not acknowledged after about two round trips, one segment goes
// early so that the peer's SACK reports the loss before the RTO would.
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>

namespace zavik {

namespace {

inline constexpr u32 PACING_INTERNAL = 1;
inline constexpr u32 USECS_PER_JIFFY = 1000000 / HZ;

// The packet's fast clone, sent earlier, still sits below TCP.
bool skb_still_in_host_queue(const struct sock *sk, const skbuff *skb) {
  if (skb->fclone != SKB_FCLONE_ORIG)
    return false;
  const skbuff_fclones *fclones = reinterpret_cast<const skbuff_fclones *>(skb);
  return atomic_read(&fclones->fclone_ref) > 1 && fclones->skb2.sk == sk;
}

int skb_availroom(const skbuff *skb) { return skb_is_nonlinear(skb) ? 0 : skb_tailroom(skb); }

bool tcp_can_collapse(const struct sock *sk, const skbuff *skb) {
  return tcp_skb_pcount(skb) == 1 && !skb_cloned(skb) && skb != sk->send_head &&
         !(TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED);
}

// Merges the packet after skb into skb; false when its data cannot move.
bool tcp_collapse_retrans(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *next_skb = skb->next;
  int skb_size = static_cast<int>(skb->len), next_size = static_cast<int>(next_skb->len);
  if (next_size) {
    if (next_size <= skb_availroom(skb)) {
      if (skb_copy_bits(next_skb, 0, skb_put(skb, static_cast<unsigned int>(next_size)), next_size))
        return false;
    } else if (!tcp_skb_shift(skb, next_skb, 1, next_size)) {
      return false;
    }
  }
  if (next_skb == tp->highest_sack)
    tp->highest_sack = skb;
  __skb_unlink(next_skb, &sk->write_queue);
  if (next_skb->ip_summed == CHECKSUM_PARTIAL)
    skb->ip_summed = CHECKSUM_PARTIAL;
  if (skb->ip_summed != CHECKSUM_PARTIAL)
    skb->csum = csum_block_add(skb->csum, next_skb->csum, skb_size);
  tcp_seg_cb *cb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next_skb);
  cb->end_seq = ncb->end_seq;
  cb->tcp_flags |= ncb->tcp_flags;
  cb->sacked |= ncb->sacked & TCPCB_EVER_RETRANS;
  cb->eor = ncb->eor;
  tp->lost_skb_hint = nullptr;
  if (next_skb == tp->retransmit_skb_hint)
    tp->retransmit_skb_hint = skb;
  tcp_adjust_pcount(sk, next_skb, static_cast<int>(tcp_skb_pcount(next_skb)));
  tcp_skb_collapse_tstamp(skb, next_skb);
  tcp_wmem_free_skb(sk, next_skb);
  return true;
}

// Merges single-segment packets after `to` into it while they fit in space.
void tcp_retrans_try_collapse(struct sock *sk, skbuff *to, int space) {
  tcp_sock *tp = tcp_sk(sk);
  if (!sysctl_tcp_retrans_collapse)
    return;
  if (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN)
    return;
  bool first = true;
  for (skbuff *skb = to; skb != tcp_wq_end(sk);) {
    skbuff *next = skb->next;
    if (!tcp_can_collapse(sk, skb) || TCP_SKB_CB(to)->eor)
      break;
    space -= static_cast<int>(skb->len);
    if (first) {
      first = false;
      skb = next;
      continue;
    }
    if (space < 0)
      break;
    if (after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
      break;
    if (!tcp_collapse_retrans(sk, to))
      break;
    skb = next;
  }
}

void tcp_ecn_clear_syn(struct sock *sk, skbuff *skb) {
  if (sock_net(sk)->ipv4.sysctl_tcp_ecn_fallback)
    TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~(TCPHDR_ECE | TCPHDR_CWR));
}

bool tcp_pacing_check(const struct sock *sk) {
  return sk->pacing_status == PACING_INTERNAL && hrtimer_is_queued(&tcp_sk(sk)->pacing_timer);
}

}  // namespace

int __tcp_retransmit_skb(struct sock *sk, skbuff *skb, int segs) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // A retransmission leaves an MTU probe inconclusive.
  icsk->mtup.probe_size = 0;
  // A quarter above the queued bytes is headroom for copies made below TCP.
  u32 limit = static_cast<u32>(sk->wmem_queued) + (static_cast<u32>(sk->wmem_queued) >> 2);
  if (limit > static_cast<u32>(sk->sndbuf))
    limit = static_cast<u32>(sk->sndbuf);
  if (static_cast<u32>(atomic_read(&sk->wmem_alloc)) > limit)
    return -EAGAIN;
  if (skb_still_in_host_queue(sk, skb))
    return -EBUSY;
  if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
    if (WARN_ON_ONCE(before(TCP_SKB_CB(skb)->end_seq, tp->snd_una)))
      return -EINVAL;
    if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
      return -ENOMEM;
  }
  if (icsk->af_ops->rebuild_header(sk))
    return -EHOSTUNREACH;
  unsigned int cur_mss = tcp_current_mss(sk);
  // Outside a shrunk window only the first unacknowledged packet goes, as a window probe.
  if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
    return -EAGAIN;
  u32 len = cur_mss * static_cast<u32>(segs);
  if (skb->len > len) {
    if (tcp_fragment(sk, skb, len, cur_mss, GFP_ATOMIC))
      return -ENOMEM;
  } else {
    if (skb_unclone(skb, GFP_ATOMIC))
      return -ENOMEM;
    int diff = static_cast<int>(tcp_skb_pcount(skb));
    tcp_set_skb_tso_segs(skb, cur_mss);
    diff -= static_cast<int>(tcp_skb_pcount(skb));
    if (diff)
      tcp_adjust_pcount(sk, skb, diff);
    if (skb->len < cur_mss)
      tcp_retrans_try_collapse(sk, skb, static_cast<int>(cur_mss));
  }
  // A retransmitted SYN drops its ECN set-up (RFC 3168 6.1.1.1).
  constexpr u8 syn_ecn = TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR;
  if ((TCP_SKB_CB(skb)->tcp_flags & syn_ecn) == syn_ecn)
    tcp_ecn_clear_syn(sk, skb);
  tp->total_retrans += tcp_skb_pcount(skb);

  int err;
  // Trimming and merging may leave the data misaligned or too far from the
  // head for the checksum-start field: send a fresh copy instead.
  if ((reinterpret_cast<uintptr_t>(skb->data) & 3) || skb_headroom(skb) >= 0xFFFF) {
    skbuff *nskb = __pskb_copy_fclone(skb, MAX_TCP_HEADER, GFP_ATOMIC, false);
    err = nskb ? __tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC, tp->rcv_nxt) : -ENOBUFS;
    if (!err) {
      skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
      tcp_rate_skb_sent(sk, skb);
    }
  } else {
    err = __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
  }
  if (!err)
    TCP_SKB_CB(skb)->sacked |= TCPCB_EVER_RETRANS;
  return err;
}

int tcp_retransmit_skb(struct sock *sk, skbuff *skb, int segs) {
  tcp_sock *tp = tcp_sk(sk);
  int err = __tcp_retransmit_skb(sk, skb, segs);
  if (!err) {
    TCP_SKB_CB(skb)->sacked |= TCPCB_RETRANS;
    tp->retrans_out += tcp_skb_pcount(skb);
    if (!tp->retrans_stamp)
      tp->retrans_stamp = static_cast<u32>(div_u64(tcp_skb_xmit_us(skb), 1000));
  }
  if (tp->undo_retrans < 0)
    tp->undo_retrans = 0;
  tp->undo_retrans += static_cast<int>(tcp_skb_pcount(skb));
  return err;
}

void tcp_xmit_retransmit_queue(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (!tp->packets_out)
    return;
  skbuff *skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : tcp_wq_head(sk);
  skbuff *hole = nullptr;
  int max_segs = static_cast<int>(tcp_tso_segs(sk, tcp_current_mss(sk)));
  for (; tcp_wq_sent(sk, skb); skb = skb->next) {
    if (tcp_pacing_check(sk))
      break;
    if (!hole)
      tp->retransmit_skb_hint = skb;
    int segs = static_cast<int>(tp->snd_cwnd) - static_cast<int>(tcp_packets_in_flight(tp));
    if (segs <= 0)
      return;
    if (segs > max_segs)
      segs = max_segs;
    u8 sacked = TCP_SKB_CB(skb)->sacked;
    if (tp->retrans_out >= tp->lost_out)
      break;
    if (!(sacked & TCPCB_LOST)) {
      if (!hole && !(sacked & (TCPCB_SACKED_RETRANS | TCPCB_SACKED_ACKED)))
        hole = skb;
      continue;
    }
    if (sacked & (TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS))
      continue;
    // Retransmissions may queue twice what new data may below TCP.
    if (tcp_small_queue_check(sk, skb, 1))
      return;
    if (tcp_retransmit_skb(sk, skb, segs))
      return;
    if (tcp_in_cwnd_reduction(sk))
      tp->prr_out += tcp_skb_pcount(skb);
    if (skb == tcp_wq_head(sk) && icsk->pending_timer != ICSK_TIME_REO_TIMEOUT)
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
  }
}

// The rest of tcp_schedule_loss_probe, which has refused a probe while new
// data can still go out.
bool __tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (tp->fastopen_rsk)
    return false;
  if (sysctl_tcp_early_retrans != 3 && sysctl_tcp_early_retrans != 4)
    return false;
  if (!tp->packets_out || !tcp_is_sack(tp) || icsk->ca_state != TCP_CA_Open)
    return false;
  unsigned long timeout;
  if (tp->srtt_us) {
    timeout = usecs_to_jiffies(tp->srtt_us >> 2);
    // A lone segment may wait for a delayed ACK.
    timeout += tp->packets_out == 1 ? TCP_RTO_MIN : 2;
  } else {
    timeout = TCP_TIMEOUT_INIT;
  }
  // The RTO bound; none when its microseconds are 0.
  if (advancing_rto && icsk->rto <= TCP_RTO_MAX) {
    // A whole RTO's microseconds convert back to the RTO itself.
    if (icsk->rto && icsk->rto < timeout)
      timeout = icsk->rto;
  } else {
    u32 rto_delta_us;
    if (advancing_rto) {
      rto_delta_us = icsk->rto * USECS_PER_JIFFY;
    } else {
      skbuff *head = tcp_wq_head(sk);
      u64 rto_at = tcp_skb_xmit_us(head) + static_cast<u64>(icsk->rto) * USECS_PER_JIFFY;
      rto_delta_us = static_cast<u32>(rto_at - tp->tcp_mstamp);  // a past moment counts as far off
    }
    // Its jiffies (rounded up) are below timeout exactly when the
    // microseconds are at most (timeout - 1) jiffies' worth: only then is
    // the conversion needed.
    if (rto_delta_us && (timeout > 0xFFFFFFFFu / USECS_PER_JIFFY ||
                         rto_delta_us <= static_cast<u32>(timeout - 1) * USECS_PER_JIFFY)) {
      unsigned long rto_j = usecs_to_jiffies(rto_delta_us);
      if (rto_j < timeout)
        timeout = rto_j;
    }
  }
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
  return true;
}

void tcp_send_loss_probe(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_mstamp_refresh(tp);
  int mss = static_cast<int>(tcp_current_mss(sk));
  if (tp->tlp_high_seq)
    goto rearm_timer;
  tp->tlp_retrans = 0;
  {
    skbuff *skb = sk->send_head;
    // New data first.
    if (skb && tcp_snd_wnd_test(tp, skb, static_cast<unsigned int>(mss))) {
      u32 pcount = tp->packets_out;
      tcp_write_xmit(sk, static_cast<unsigned int>(mss), TCP_NAGLE_OFF, 2, GFP_ATOMIC);
      if (tp->packets_out > pcount)
        goto probe_sent;
      goto rearm_timer;
    }
    skb = skb ? skb->prev : sk->write_queue.prev;
    if (skb == tcp_wq_end(sk)) {
      WARN_ONCE(tp->packets_out, "invalid inflight: %u state %u cwnd %u mss %d\n", tp->packets_out, sk->state,
                tp->snd_cwnd, mss);
      inet_csk(sk)->pending_timer = 0;
      return;
    }
    if (skb_still_in_host_queue(sk, skb))
      goto rearm_timer;
    int pcount = static_cast<int>(tcp_skb_pcount(skb));
    if (WARN_ON(!pcount))
      goto rearm_timer;
    // Only the last segment is probed.
    if (pcount > 1 && static_cast<int>(skb->len) > (pcount - 1) * mss) {
      if (tcp_fragment(sk, skb, static_cast<u32>((pcount - 1) * mss), static_cast<unsigned int>(mss), GFP_ATOMIC))
        goto rearm_timer;
      skb = skb->next;
    }
    if (WARN_ON(!tcp_skb_pcount(skb)))
      goto rearm_timer;
    if (__tcp_retransmit_skb(sk, skb, 1))
      goto rearm_timer;
    tp->tlp_retrans = 1;
  }
probe_sent:
  tp->tlp_high_seq = tp->snd_nxt;
  // The re-arm counts from now.
  inet_csk(sk)->pending_timer = 0;
rearm_timer:
  tcp_rearm_rto(sk);
}

}  // namespace zavik
