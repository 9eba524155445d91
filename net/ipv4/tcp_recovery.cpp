// The sender's loss recovery: after each dubious ACK the state machine
// keeps the connection open, enters fast recovery, continues a recovery or
// a timeout recovery, or undoes a reduction that proved needless (D-SACK,
// timestamps, F-RTO). The window shrinks by proportional rate reduction;
// time-based loss detection marks packets overtaken by later deliveries;
// an acknowledged loss probe that repaired a loss still reduces the window.
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/jiffies.h>

namespace zavik {

namespace {

// The counter covers retransmissions still outstanding. The head's sticky flag also catches one
// that is no longer counted but whose packet is not yet cumulatively acknowledged.
bool tcp_any_retrans_done(const struct sock *sk) {
  if (tcp_sk(sk)->retrans_out)
    return true;
  const skbuff *head = tcp_wq_head(sk);
  return head && (TCP_SKB_CB(head)->sacked & TCPCB_EVER_RETRANS);
}

void tcp_ecn_queue_cwr(tcp_sock *tp) {
  if (tp->ecn_flags & TCP_ECN_OK)
    tp->ecn_flags |= TCP_ECN_QUEUE_CWR;
}

// undo_retrans counts retransmissions not yet shown needless, and zero permits an undo. With none
// outstanding it starts at -1 instead, so that an episode which has resent nothing does not look
// fully disproved; tcp_retransmit_skb turns the -1 into 0 before counting.
void tcp_init_undo(tcp_sock *tp) {
  tp->undo_marker = tp->snd_una;
  tp->undo_retrans = tp->retrans_out ? static_cast<int>(tp->retrans_out) : -1;
}

// The first transmission got through: the ACK echoes a time before the first retransmission.
bool tcp_packet_delayed(const tcp_sock *tp) {
  // A zero retrans_stamp also answers true. Whoever clears the stamp therefore permits an undo,
  // which is why the callers first check that no retransmission remains.
  return !tp->retrans_stamp ||
         (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

bool tcp_may_undo(const tcp_sock *tp) { return tp->undo_marker && (!tp->undo_retrans || tcp_packet_delayed(tp)); }

// Restores the window from before the reduction. A zero prior_ssthresh means there is nothing to
// restore: the window stays, but the undo marker is still cleared, so the same episode cannot be
// undone twice. With unmark_loss the loss marks, their count and the hints go together, since the
// count must match the marks.
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss) {
  tcp_sock *tp = tcp_sk(sk);
  if (unmark_loss) {
    for (skbuff *skb = tcp_wq_head(sk); tcp_wq_sent(sk, skb); skb = skb->next)
      TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_LOST);
    tp->lost_out = 0;
    tcp_clear_all_retrans_hints(tp);
  }
  if (tp->prior_ssthresh) {
    tp->snd_cwnd = inet_csk(sk)->ca_ops->undo_cwnd(sk);
    if (tp->prior_ssthresh > tp->snd_ssthresh) {
      tp->snd_ssthresh = tp->prior_ssthresh;
      tp->ecn_flags &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);  // the CWR is withdrawn
    }
  }
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  tp->undo_marker = 0;
}

// Holds the state for a Reno peer at exactly recover_seq (RFC 6582).
bool tcp_try_undo_recovery(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_may_undo(tp))
    tcp_undo_cwnd_reduction(sk, false);
  // Without SACK, duplicate ACKs at exactly this point could come from needless retransmissions
  // and start a false recovery. The true return tells tcp_fastretrans_alert to stop there until
  // snd_una moves past high_seq.
  if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
    if (!tcp_any_retrans_done(sk))
      tp->retrans_stamp = 0;
    return true;
  }
  tcp_set_ca_state(sk, TCP_CA_Open);
  tp->is_sack_reneg = 0;
  return false;
}

// Every retransmission was shown needless by D-SACKs.
bool tcp_try_undo_dsack(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->undo_marker && !tp->undo_retrans) {
    tcp_undo_cwnd_reduction(sk, false);
    return true;
  }
  return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo) {
  tcp_sock *tp = tcp_sk(sk);
  if (frto_undo || tcp_may_undo(tp)) {
    tcp_undo_cwnd_reduction(sk, true);
    inet_csk(sk)->retransmits = 0;
    // A Reno connection undone by timestamps gets its window back but stays in the Loss state;
    // F-RTO evidence or SACK opens it at once.
    if (frto_undo || tcp_is_sack(tp)) {
      tcp_set_ca_state(sk, TCP_CA_Open);
      tp->is_sack_reneg = 0;
    }
    return true;
  }
  return false;
}

// A partial ACK whose timestamps show the original arrived: reordering, not loss.
bool tcp_try_undo_partial(struct sock *sk, int acked) {
  tcp_sock *tp = tcp_sk(sk);
  if (tp->undo_marker && tcp_packet_delayed(tp)) {
    tcp_update_reordering(sk, static_cast<int>(tcp_fackets_out(tp)) + acked);
    // Retransmissions are still out, so the undo waits for a later ACK. Returning true still ends
    // the caller's processing, and no more packets are marked lost meanwhile.
    if (tp->retrans_out)
      return true;
    if (!tcp_any_retrans_done(sk))
      tp->retrans_stamp = 0;
    tcp_undo_cwnd_reduction(sk, true);
    tcp_try_keep_open(sk);
    return true;
  }
  return false;
}

void tcp_try_to_open(struct sock *sk, int flag) {
  if (!tcp_any_retrans_done(sk))
    tcp_sk(sk)->retrans_stamp = 0;
  if (flag & FLAG_ECE)
    tcp_enter_cwr(sk);
  // While the window is being reduced the CWR state must last until high_seq is passed, so it is
  // not replaced by Open or Disorder here.
  if (inet_csk(sk)->ca_state != TCP_CA_CWR)
    tcp_try_keep_open(sk);
}

bool tcp_time_to_recover(const tcp_sock *tp) {
  return tp->lost_out || tcp_dupack_heuristics(tp) > tp->reordering;
}

// Marks what the counters say is lost.
void tcp_update_scoreboard(struct sock *sk, bool fast_rexmit) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcp_is_reno(tp)) {
    tcp_mark_head_lost(sk, 1, 1);
  } else if (tcp_is_fack(tp)) {
    // FACK takes everything further than the reordering distance below the highest SACK as lost: 7
    // packets out to that point with a reordering of 3 gives 4. At least one is marked.
    int lost = static_cast<int>(tp->fackets_out) - static_cast<int>(tp->reordering);
    tcp_mark_head_lost(sk, lost > 0 ? lost : 1, 0);
  } else {
    // Without FACK only packets actually SACKed count: 5 SACKed with a reordering of 3 passes 2
    // on. When the difference is negative, only entry into fast recovery marks anything, and then
    // just the head.
    int sacked_upto = static_cast<int>(tp->sacked_out) - static_cast<int>(tp->reordering);
    if (sacked_upto >= 0)
      tcp_mark_head_lost(sk, sacked_upto, 0);
    else if (fast_rexmit)
      tcp_mark_head_lost(sk, 1, 1);
  }
}

// A SACKed head means the peer dropped what it had SACKed: wait a little
// for an ACK before the retransmit timer resends.
bool tcp_check_sack_reneging(struct sock *sk, int flag) {
  if (!(flag & FLAG_SACK_RENEGING))
    return false;
  // srtt_us holds eight times the smoothed RTT, so a shift by 4 yields half a round trip: 80 ms is
  // stored as 640000 µs and gives 40 ms. A delay that rounds to zero is raised to one jiffy.
  unsigned long delay = usecs_to_jiffies(tcp_sk(sk)->srtt_us >> 4);
  if (delay < 1)
    delay = 1;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, delay, TCP_RTO_MAX);
  return true;
}

void tcp_rack_identify_loss(struct sock *sk, int *ack_flag) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(sysctl_tcp_recovery & TCP_RACK_LOSS_DETECTION))
    return;
  u32 prior_retrans = tp->retrans_out;
  tcp_rack_mark_lost(sk);
  // Marking an outstanding retransmission lost takes it out of retrans_out, so a fall in the
  // counter shows that a retransmission was lost. The flag goes into the caller's word, where the
  // window reduction can see it.
  if (prior_retrans > tp->retrans_out)
    *ack_flag |= FLAG_LOST_RETRANS;
}

// The ACK while recovering from a timeout.
void tcp_process_loss(struct sock *sk, int flag, bool is_dupack, int *rexmit) {
  tcp_sock *tp = tcp_sk(sk);
  // Must be taken before the F-RTO branch moves high_seq up to snd_nxt, or the comparison would be
  // made against the new mark.
  bool recovered = !before(tp->snd_una, tp->high_seq);
  if ((flag & FLAG_SND_UNA_ADVANCED) && tcp_try_undo_loss(sk, false))
    return;
  if (tp->frto) {
    // Never-retransmitted data got through: the timeout was spurious.
    if ((flag & FLAG_ORIG_SACK_ACKED) && tcp_try_undo_loss(sk, true))
      return;
    // New data has gone out since the timeout. A duplicate ACK or a fresh SACK now suggests a real
    // loss, so F-RTO ends and normal retransmission follows.
    if (after(tp->snd_nxt, tp->high_seq)) {
      if ((flag & FLAG_DATA_SACKED) || is_dupack)
        tp->frto = 0;
    } else if ((flag & FLAG_SND_UNA_ADVANCED) && !recovered) {
      // The first partial ACK after the timeout: F-RTO sends new data instead of retransmitting
      // and judges by the next ACK. Setting high_seq to snd_nxt lets that ACK's handling recognise
      // the new data. With nothing to send or no window room, the test is given up.
      tp->high_seq = tp->snd_nxt;
      if (sk->send_head && after(tcp_wnd_end(tp), tp->snd_nxt)) {
        *rexmit = REXMIT_NEW;
        return;
      }
      tp->frto = 0;
    }
  }
  if (recovered) {
    tcp_try_undo_recovery(sk);
    return;
  }
  if (tcp_is_reno(tp)) {
    if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
      tcp_add_reno_sack(sk);
    else if (flag & FLAG_SND_UNA_ADVANCED)
      tp->sacked_out = 0;
  }
  *rexmit = REXMIT_LOST;
}

void tcp_rack_mark_skb_lost(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_skb_mark_lost_uncond_verify(tp, skb);
  // The packet's latest retransmission is what was lost, so it stops counting as outstanding. With
  // the tag cleared, tcp_xmit_retransmit_queue, which skips packets carrying it, can send the
  // packet again.
  if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS) {
    TCP_SKB_CB(skb)->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
    tp->retrans_out -= tcp_skb_pcount(skb);
  }
}

// Marks lost every packet sent a reordering window before the reference
// and not delivered since; the wait left for the others in *reo_timeout (µs).
void tcp_rack_detect_loss(struct sock *sk, u32 *reo_timeout) {
  tcp_sock *tp = tcp_sk(sk);
  u32 min_rtt = tcp_min_rtt(tp);
  u32 reo_wnd = 1000;
  *reo_timeout = 0;
  // The window is a quarter of the minimum RTT but at least 1000 µs: a minimum of 40000 gives
  // 10000. It stays at 1000 when no RTT is known, or when losses are marked and no reordering has
  // been seen.
  if ((tp->rack_reord || !tp->lost_out) && min_rtt != ~0u && (min_rtt >> 2) > reo_wnd)
    reo_wnd = min_rtt >> 2;
  for (skbuff *skb = tcp_wq_head(sk); tcp_wq_sent(sk, skb); skb = skb->next) {
    tcp_seg_cb *scb = TCP_SKB_CB(skb);
    if (!after(scb->end_seq, tp->snd_una) || (scb->sacked & TCPCB_SACKED_ACKED))
      continue;
    if (tcp_rack_sent_after(tp->rack_xmit_us, tcp_skb_xmit_us(skb), tp->rack_end_seq, scb->end_seq)) {
      // With a reference RTT of 40000 and a window of 10000, a packet sent 45000 µs ago has 5000
      // left; at 50001 the result is -1 and it is lost. The arithmetic is signed so that an
      // overdue packet shows as negative.
      s64 remaining = static_cast<s64>(tp->rack_rtt_us) + reo_wnd -
                      static_cast<s64>(tp->tcp_mstamp - tcp_skb_xmit_us(skb));
      if (remaining < 0) {
        tcp_rack_mark_skb_lost(sk, skb);
      } else if (!((scb->sacked & TCPCB_LOST) && !(scb->sacked & TCPCB_SACKED_RETRANS))) {
        // At exactly zero the packet is not yet lost, so one microsecond is added to get past the
        // limit. That also keeps the wait nonzero, since zero tells the callers that no timer is
        // needed. The longest wait is kept, so one expiry can judge all of these packets.
        u32 wait = static_cast<u32>(remaining) + 1;
        if (wait > *reo_timeout)
          *reo_timeout = wait;
      }
    } else if (!(scb->sacked & TCPCB_RETRANS)) {
      // Original data go out in order: the rest were sent later still.
      break;
    }
  }
}

}  // namespace

// ---- Window reduction -------------------------------------------------------------------------

void tcp_init_cwnd_reduction(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // high_seq marks the end of the data in flight now; the reduction lasts until that is
  // acknowledged. Clearing tlp_high_seq drops a pending loss probe, so the same loss does not
  // reduce the window a second time.
  tp->high_seq = tp->snd_nxt;
  tp->tlp_high_seq = 0;
  tp->snd_cwnd_cnt = 0;
  tp->prior_cwnd = tp->snd_cwnd;
  tp->prr_delivered = 0;
  tp->prr_out = 0;
  tp->snd_ssthresh = inet_csk(sk)->ca_ops->ssthresh(sk);
  tcp_ecn_queue_cwr(tp);
}

void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  // prior_cwnd is a divisor below, so tcp_init_cwnd_reduction must have run first.
  if (newly_acked_sacked <= 0 || WARN_ON_ONCE(!tp->prior_cwnd))
    return;
  tp->prr_delivered += static_cast<u32>(newly_acked_sacked);
  int in_flight = static_cast<int>(tcp_packets_in_flight(tp));
  int delta = static_cast<int>(tp->snd_ssthresh) - in_flight;
  int sndcnt;
  if (delta < 0) {
    // While more than ssthresh is in flight, sending is held to the ratio ssthresh / prior_cwnd of
    // what was delivered, rounded up. With 10 / 20, 5 delivered and 2 sent, (50 + 19) / 20 is 3,
    // so one more may go.
    u64 dividend = static_cast<u64>(tp->snd_ssthresh) * tp->prr_delivered + tp->prior_cwnd - 1;
    sndcnt = static_cast<int>(div_u64(dividend, tp->prior_cwnd)) - static_cast<int>(tp->prr_out);
  } else if ((flag & FLAG_RETRANS_DATA_ACKED) && !(flag & FLAG_LOST_RETRANS)) {
    // At or below ssthresh, an ACK for retransmitted data with no retransmission lost lets the
    // window catch up faster. With ssthresh 10, 6 in flight, 5 delivered, 4 sent and 1 newly
    // delivered, the smaller of 4 and 2 is sent, and the window becomes 8.
    int ahead = static_cast<int>(tp->prr_delivered - tp->prr_out);
    if (ahead < newly_acked_sacked)
      ahead = newly_acked_sacked;
    sndcnt = delta < ahead + 1 ? delta : ahead + 1;
  } else {
    sndcnt = delta < newly_acked_sacked ? delta : newly_acked_sacked;
  }
  // The fast retransmit always goes out.
  int floor = tp->prr_out ? 0 : 1;
  if (sndcnt < floor)
    sndcnt = floor;
  tp->snd_cwnd = static_cast<u32>(in_flight + sndcnt);
}

void tcp_end_cwnd_reduction(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_ops->rate_control)
    return;
  // A zero undo marker outside CWR means the reduction was undone, and the restored window must
  // not be cut to ssthresh again. An infinite ssthresh is no usable window either.
  if (tp->snd_ssthresh < TCP_INFINITE_SSTHRESH && (inet_csk(sk)->ca_state == TCP_CA_CWR || tp->undo_marker)) {
    tp->snd_cwnd = tp->snd_ssthresh;
    tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  }
  tcp_ca_event(sk, CC_EVENT_CWR_DONE);
}

void tcp_enter_cwr(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // A zero here keeps a later undo from restoring the window. It is cleared even when a reduction
  // is already running and no new one starts.
  tp->prior_ssthresh = 0;
  if (inet_csk(sk)->ca_state < TCP_CA_CWR) {
    tp->undo_marker = 0;
    tcp_init_cwnd_reduction(sk);
    tcp_set_ca_state(sk, TCP_CA_CWR);
  }
}

void tcp_try_keep_open(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // Data SACKed, lost or retransmitted and still unacknowledged keeps the state at Disorder;
  // high_seq moves only when the state really changes.
  u8 state = tcp_left_out(tp) || tcp_any_retrans_done(sk) ? TCP_CA_Disorder : TCP_CA_Open;
  if (inet_csk(sk)->ca_state != state) {
    tcp_set_ca_state(sk, state);
    tp->high_seq = tp->snd_nxt;
  }
}

void tcp_enter_recovery(struct sock *sk, bool ece_ack) {
  tcp_sock *tp = tcp_sk(sk);
  tp->prior_ssthresh = 0;
  tcp_init_undo(tp);
  // If a CWR reduction is already running it carries on with its ssthresh and counters, so one
  // window of data is not cut twice. prior_ssthresh then stays zero, and an undo will not raise
  // the window.
  if (!tcp_in_cwnd_reduction(sk)) {
    // A reduction the network asked for is never undone.
    if (!ece_ack)
      tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tcp_init_cwnd_reduction(sk);
  }
  tcp_set_ca_state(sk, TCP_CA_Recovery);
}

// ---- Timeout recovery -------------------------------------------------------------------------

void tcp_enter_loss(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // Read before the state becomes Loss, because the F-RTO decision at the end needs to know where
  // the timeout found the connection.
  bool new_recovery = icsk->ca_state < TCP_CA_Recovery;
  // Reduce ssthresh once per window.
  if (icsk->ca_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
      (icsk->ca_state == TCP_CA_Loss && !icsk->retransmits)) {
    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_cwnd = tp->snd_cwnd;
    tp->snd_ssthresh = icsk->ca_ops->ssthresh(sk);
    tcp_ca_event(sk, CC_EVENT_LOSS);
    tcp_init_undo(tp);
  }
  // One packet may go after a timeout. The loop below leaves each sent packet either SACKed or
  // lost, so nothing counts as in flight and that single place is free for the head.
  tp->snd_cwnd = 1;
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  tp->retrans_out = 0;
  tp->lost_out = 0;
  if (tcp_is_reno(tp))
    tp->sacked_out = 0;
  skbuff *head = tcp_wq_head(sk);
  // A SACKed packet at the head should have been acknowledged cumulatively, so the peer has
  // discarded it. No SACK mark can then be relied on, and every sent packet is marked lost.
  bool is_reneg = tcp_wq_sent(sk, head) && (TCP_SKB_CB(head)->sacked & TCPCB_SACKED_ACKED);
  if (is_reneg) {
    tp->sacked_out = 0;
    tp->fackets_out = 0;
    tp->is_sack_reneg = 1;
  }
  tcp_clear_all_retrans_hints(tp);
  for (skbuff *skb = head; tcp_wq_sent(sk, skb); skb = skb->next) {
    tcp_seg_cb *cb = TCP_SKB_CB(skb);
    bool mark_lost = !(cb->sacked & TCPCB_SACKED_ACKED) || is_reneg;
    // The running total of losses skips a packet already marked lost and not resent since, as it
    // was counted then. One whose retransmission was outstanding has been lost again and counts
    // once more.
    if (mark_lost && (!(cb->sacked & TCPCB_LOST) || (cb->sacked & TCPCB_SACKED_RETRANS)))
      tp->lost += tcp_skb_pcount(skb);
    // All the tag bits go except the SACK mark, which is removed separately for packets that
    // become lost. A SACKed packet therefore stays SACKed unless the peer reneged.
    cb->sacked &= static_cast<u8>(~TCPCB_TAGBITS | TCPCB_SACKED_ACKED);
    if (mark_lost) {
      cb->sacked &= static_cast<u8>(~TCPCB_SACKED_ACKED);
      cb->sacked |= TCPCB_LOST;
      tp->lost_out += tcp_skb_pcount(skb);
    }
  }
  u32 net_reordering = static_cast<u32>(sock_net(sk)->ipv4.sysctl_tcp_reordering);
  // Enough SACKs had arrived to start fast recovery at the default threshold, yet a timeout came
  // first, so the raised reordering estimate was too high. The test needs the old state and so
  // must precede the change to Loss.
  if (icsk->ca_state <= TCP_CA_Disorder && tp->sacked_out >= net_reordering && tp->reordering > net_reordering)
    tp->reordering = net_reordering;
  tcp_set_ca_state(sk, TCP_CA_Loss);
  tp->high_seq = tp->snd_nxt;
  tcp_ecn_queue_cwr(tp);
  // F-RTO runs on the first timeout of an episode or on repeated ones, but not while an MTU probe
  // is out, as losing that probe says nothing about whether the timeout was spurious.
  tp->frto = sysctl_tcp_frto && (new_recovery || icsk->retransmits) && !icsk->mtup.probe_size;
}

void tcp_simple_retransmit(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  unsigned int mss = tcp_current_mss(sk);
  for (skbuff *skb = tcp_wq_head(sk); tcp_wq_sent(sk, skb); skb = skb->next) {
    tcp_seg_cb *cb = TCP_SKB_CB(skb);
    // Only packets with segments longer than the current MSS are resent, since those cannot pass
    // the smaller path. A resent one leaves retrans_out first, so that it can go out again.
    if (tcp_skb_seglen(skb) > mss && !(cb->sacked & TCPCB_SACKED_ACKED)) {
      if (cb->sacked & TCPCB_SACKED_RETRANS) {
        cb->sacked &= static_cast<u8>(~TCPCB_SACKED_RETRANS);
        tp->retrans_out -= tcp_skb_pcount(skb);
      }
      tcp_skb_mark_lost_uncond_verify(tp, skb);
    }
  }
  tp->lost_skb_hint = nullptr;
  if (!tp->lost_out)
    return;
  if (tcp_is_reno(tp))
    tcp_limit_reno_sacked(tp);
  // The path shrank: resend without reducing the window.
  if (icsk->ca_state != TCP_CA_Loss) {
    // Loss serves here only to drive the retransmissions. The ssthresh is kept as it is, and with
    // both undo fields zero a later ACK finds no reduction to undo.
    tp->high_seq = tp->snd_nxt;
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    tp->prior_ssthresh = 0;
    tp->undo_marker = 0;
    tcp_set_ca_state(sk, TCP_CA_Loss);
  }
  tcp_xmit_retransmit_queue(sk);
}

// ---- The state machine ------------------------------------------------------------------------

void tcp_fastretrans_alert(struct sock *sk, int acked, bool is_dupack, int *ack_flag, int *rexmit) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  int flag = *ack_flag;
  bool fast_rexmit = false;
  // Decides whether the SACK or duplicate-ACK counters may mark more packets lost at the end. In
  // Recovery an ACK that advances snd_una decides this afresh, because the counters have changed.
  bool do_lost = is_dupack || ((flag & FLAG_DATA_SACKED) && tcp_fackets_out(tp) > tp->reordering);

  if (!tp->packets_out)
    tp->sacked_out = 0;
  if (!tp->sacked_out)
    tp->fackets_out = 0;
  // The network itself reports congestion, so a reduction in progress loses its right to be
  // undone.
  if (flag & FLAG_ECE)
    tp->prior_ssthresh = 0;
  if (tcp_check_sack_reneging(sk, flag))
    return;

  if (icsk->ca_state == TCP_CA_Open) {
    WARN_ON(tp->retrans_out != 0);
    tp->retrans_stamp = 0;
  } else if (!before(tp->snd_una, tp->high_seq)) {
    if (icsk->ca_state == TCP_CA_CWR) {
      // CWR ends only once snd_una is past high_seq, not on reaching it, so the window settles at
      // ssthresh after data sent since the reduction has been acknowledged.
      if (tp->snd_una != tp->high_seq) {
        tcp_end_cwnd_reduction(sk);
        tcp_set_ca_state(sk, TCP_CA_Open);
      }
    } else if (icsk->ca_state == TCP_CA_Recovery) {
      if (tcp_is_reno(tp))
        tp->sacked_out = 0;
      // A true return means a Reno connection held at exactly high_seq, so Recovery stays.
      // Otherwise the state is already Open, and the window is settled before the ACK is judged
      // again by the switch below.
      if (tcp_try_undo_recovery(sk))
        return;
      tcp_end_cwnd_reduction(sk);
    }
  }

  switch (icsk->ca_state) {
    case TCP_CA_Recovery:
      if (!(flag & FLAG_SND_UNA_ADVANCED)) {
        if (tcp_is_reno(tp) && is_dupack)
          tcp_add_reno_sack(sk);
      } else {
        if (tcp_try_undo_partial(sk, acked))
          return;
        do_lost = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reordering;
      }
      if (tcp_try_undo_dsack(sk)) {
        tcp_try_keep_open(sk);
        return;
      }
      tcp_rack_identify_loss(sk, ack_flag);
      break;
    case TCP_CA_Loss:
      tcp_process_loss(sk, flag, is_dupack, rexmit);
      tcp_rack_identify_loss(sk, ack_flag);
      // The caller's word is read here rather than the local copy, because tcp_rack_identify_loss
      // adds its flag only there.
      if (!(icsk->ca_state == TCP_CA_Open || (*ack_flag & FLAG_LOST_RETRANS)))
        return;
      // The window was undone or retransmissions were lost: as in the open states.
      [[fallthrough]];
    default:
      if (tcp_is_reno(tp)) {
        if (flag & FLAG_SND_UNA_ADVANCED)
          tp->sacked_out = 0;
        if (is_dupack)
          tcp_add_reno_sack(sk);
      }
      // In Open and Disorder a successful undo does not end the processing; the same ACK may still
      // show a loss.
      if (icsk->ca_state <= TCP_CA_Disorder)
        tcp_try_undo_dsack(sk);
      tcp_rack_identify_loss(sk, ack_flag);
      if (!tcp_time_to_recover(tp)) {
        tcp_try_to_open(sk, flag);
        return;
      }
      // A lost MTU probe: the path is smaller, the network not congested.
      if (icsk->ca_state < TCP_CA_CWR && icsk->mtup.probe_size && tp->snd_una == tp->mtu_probe_seq_start) {
        // The probe of this size failed, so the search goes on strictly below it: a probe of 1500
        // leaves 1499 as the upper bound.
        icsk->mtup.search_high = icsk->mtup.probe_size - 1;
        icsk->mtup.probe_size = 0;
        // Retransmission needs snd_cwnd to exceed the packets in flight, so the extra place makes
        // room for it. tcp_simple_retransmit walks the queue itself, so this path returns without
        // setting rexmit.
        tp->snd_cwnd++;
        tcp_simple_retransmit(sk);
        return;
      }
      tcp_enter_recovery(sk, flag & FLAG_ECE);
      fast_rexmit = true;
  }
  if (do_lost)
    tcp_update_scoreboard(sk, fast_rexmit);
  *rexmit = REXMIT_LOST;
}

void tcp_sacktag_old_ack(struct sock *sk, const skbuff *ack_skb, u32 prior_snd_una) {
  // An old ACK acknowledges nothing new, but its SACK blocks may still reveal losses. It therefore
  // runs through the state machine with zero packets acked and a throwaway delivery sample.
  delivery_sample rs = {};
  tcp_sacktag_state state = {};
  state.rate = &rs;
  int flag = tcp_sacktag_write_queue(sk, ack_skb, prior_snd_una, &state);
  int rexmit = REXMIT_NONE;
  tcp_fastretrans_alert(sk, 0, false, &flag, &rexmit);
  tcp_xmit_recovery(sk, rexmit);
}

void tcp_xmit_recovery(struct sock *sk, int rexmit) {
  tcp_sock *tp = tcp_sk(sk);
  if (rexmit == REXMIT_NONE)
    return;
  if (rexmit == REXMIT_NEW) {
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
    // New data went out beyond high_seq, so F-RTO can wait for its ACK. If nothing could be sent,
    // the test is dropped and the lost packets are resent instead.
    if (after(tp->snd_nxt, tp->high_seq))
      return;
    tp->frto = 0;
  }
  tcp_xmit_retransmit_queue(sk);
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  if (before(ack, tp->tlp_high_seq))
    return;
  if (!tp->tlp_retrans || (flag & FLAG_DSACKING_ACK)) {
    // New data probed, or the peer had the original: no loss.
    tp->tlp_high_seq = 0;
  } else if (after(ack, tp->tlp_high_seq)) {
    // The probe repaired a loss: reduce the window once.
    tcp_init_cwnd_reduction(sk);
    // tcp_end_cwnd_reduction lowers the window to ssthresh in this state even without an undo
    // marker, so CWR is entered just for that call. tcp_try_keep_open then picks Open or Disorder.
    tcp_set_ca_state(sk, TCP_CA_CWR);
    tcp_end_cwnd_reduction(sk);
    tcp_try_keep_open(sk);
  } else if (!(flag & (FLAG_SND_UNA_ADVANCED | FLAG_NOT_DUP | FLAG_DATA_SACKED))) {
    tp->tlp_high_seq = 0;
  }
}

// ---- Time-based loss detection ----------------------------------------------------------------

void tcp_rack_mark_lost(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // Without a newer delivery to compare against, a rescan on this ACK is skipped. Packets that
  // were merely waiting for time to pass are left to the reordering timer.
  if (!tp->rack_advanced)
    return;
  tp->rack_advanced = 0;
  u32 timeout;
  tcp_rack_detect_loss(sk, &timeout);
  // The extra two jiffies keep the timer from firing before the wait is over, and the RTO bounds
  // it.
  if (timeout)
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_REO_TIMEOUT, usecs_to_jiffies(timeout) + 2, inet_csk(sk)->rto);
}

void tcp_rack_reo_timeout(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_mstamp_refresh(tp);
  u32 prior_inflight = tcp_packets_in_flight(tp);
  u32 timeout;
  tcp_rack_detect_loss(sk, &timeout);
  // A packet marked lost no longer counts as in flight, so any change in the figure means the scan
  // found a loss.
  if (prior_inflight != tcp_packets_in_flight(tp)) {
    if (inet_csk(sk)->ca_state != TCP_CA_Recovery) {
      tcp_enter_recovery(sk, false);
      // No ACK drives this path, so one delivery is passed in; with zero, tcp_cwnd_reduction would
      // return at once. As prr_out has just been reset, at least one packet may then be sent.
      if (!inet_csk(sk)->ca_ops->rate_control)
        tcp_cwnd_reduction(sk, 1, 0);
    }
    tcp_xmit_retransmit_queue(sk);
  }
  // The expired timer was not the retransmit timer, so that one must be armed again unless the
  // retransmission above already did so.
  if (inet_csk(sk)->pending_timer != ICSK_TIME_RETRANS)
    tcp_rearm_rto(sk);
}

}  // namespace zavik
