// TCP's socket timers: the retransmit timer with its four events
// (retransmission timeout, zero-window probe, loss probe, reorder timeout),
// the delayed-ACK timer, and the keepalive timer that also ends orphaned
// FIN_WAIT_2 sockets; the back-off of the timeout and the rules by which a
// connection is given up.
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

inline unsigned long min_ul(unsigned long a, unsigned long b) { return a < b ? a : b; }

inline unsigned int keepalive_time_when(const tcp_sock *tp, const sock *sk) {
  return tp->keepalive_time ? tp->keepalive_time
                            : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
}
inline unsigned int keepalive_intvl_when(const tcp_sock *tp, const sock *sk) {
  return tp->keepalive_intvl ? tp->keepalive_intvl
                             : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_intvl);
}
inline unsigned int keepalive_probes(const tcp_sock *tp, const sock *sk) {
  return tp->keepalive_probes ? tp->keepalive_probes
                              : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_probes);
}

// The write queue's first packet when it has been sent.
skbuff *rtx_head(const sock *sk) {
  skbuff *head = skb_peek(&sk->write_queue);
  return head && head != sk->send_head ? head : nullptr;
}

// A new random transmit hash (never 0), so that the next packet may take
// another path.
void rethink_txhash(sock *sk) {
  if (sk->txhash)
    sk->txhash = get_random_u32() ?: 1;
}

// Asks the cached route whether it should be replaced.
void dst_negative_advice(sock *sk) {
  dst_entry *dst = sk->dst_cache;
  rethink_txhash(sk);
  if (!dst || !dst->ops->negative_advice)
    return;
  dst_entry *ndst = dst->ops->negative_advice(dst);
  if (ndst != dst) {
    sk->dst_cache = ndst;
    sk->tx_queue_mapping = -1;
    sk->dst_pending_confirm = 0;
  }
}

void reclaim_spare(sock *sk) {
  if (sk_has_account(sk) && sk->forward_alloc >= SK_MEM_QUANTUM)
    sk_mem_reclaim(sk);
}

}  // namespace

void tcp_write_err(sock *sk) {
  sk->err = sk->err_soft ? sk->err_soft : ETIMEDOUT;
  sk->error_report(sk);
  tcp_write_queue_purge(sk);
  tcp_done(sk);
}

int tcp_out_of_resources(sock *sk, bool do_reset) {
  tcp_sock *tp = tcp_sk(sk);
  int shift = 0;
  // An idle orphan, or one the caller would not reset, counts twice.
  if (static_cast<s32>(static_cast<u32>(jiffies) - tp->lsndtime) > 2 * static_cast<s32>(TCP_RTO_MAX) || !do_reset)
    shift++;
  // A dubious ICMP error makes it weigh more.
  if (sk->err_soft)
    shift++;
  if (!tcp_check_oom(sk, shift))
    return 0;
  // Reset when the peer is likely to hear it: a recent send, a closed
  // window with nothing outstanding, or the caller asked.
  if (static_cast<s32>(static_cast<u32>(jiffies) - tp->lsndtime) <= static_cast<s32>(TCP_TIMEWAIT_LEN) ||
      (!tp->snd_wnd && !tp->packets_out) || do_reset)
    tcp_send_active_reset(sk, GFP_ATOMIC);
  tcp_done(sk);
  return 1;
}

int tcp_orphan_retries(sock *sk, bool alive) {
  int retries = sock_net(sk)->ipv4.sysctl_tcp_orphan_retries;
  // A socket an ICMP error hit is given up at once when it is also dead.
  if (sk->err_soft && !alive)
    retries = 0;
  // 0 means the default, as long as the socket is alive.
  if (retries == 0 && alive)
    retries = 8;
  return retries;
}

bool retransmits_timed_out(sock *sk, unsigned int boundary, unsigned int timeout) {
  if (!inet_csk(sk)->retransmits)
    return false;
  u32 start_ts = tcp_sk(sk)->retrans_stamp;
  if (!start_ts) {
    skbuff *head = skb_peek(&sk->write_queue);
    // No retransmission time and nothing queued: no start, not passed.
    if (!head || !head->tstamp)
      return false;
    start_ts = static_cast<u32>(div_u64(static_cast<u64>(head->tstamp), 1000));
  }
  if (!timeout) {
    constexpr unsigned int linear_threshold = 9;  // ilog2(TCP_RTO_MAX / TCP_RTO_MIN)
    unsigned long t = boundary <= linear_threshold
                          ? ((2ul << boundary) - 1) * TCP_RTO_MIN
                          : ((2ul << linear_threshold) - 1) * TCP_RTO_MIN + (boundary - linear_threshold) * TCP_RTO_MAX;
    timeout = jiffies_to_msecs(t);
  }
  return static_cast<s32>(tcp_time_stamp(tcp_sk(sk)) - start_ts - timeout) >= 0;
}

namespace {

// Whether the connection is given up (it then is closed).
bool tcp_write_timeout(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  int retry_until;
  bool do_reset, syn_set = false;
  if (tcpf(sk->state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV))) {
    if (icsk->retransmits) {
      dst_negative_advice(sk);
      // The SYN with data or a cookie may be what a middlebox drops.
      if (tp->syn_fastopen || tp->syn_data)
        tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
    } else if (!tp->syn_fastopen && !tp->syn_data) {
      rethink_txhash(sk);
    }
    retry_until = icsk->syn_retries ? icsk->syn_retries : n->ipv4.sysctl_tcp_syn_retries;
    syn_set = true;
  } else {
    if (retransmits_timed_out(sk, static_cast<unsigned int>(n->ipv4.sysctl_tcp_retries1), 0)) {
      // Middleboxes may drop a Fast Open connection after its handshake.
      if (tp->syn_data_acked)
        tcp_fastopen_cache_set(sk, 0, nullptr, true, 0);
      tcp_mtu_probing(icsk, sk);
      dst_negative_advice(sk);
    } else {
      rethink_txhash(sk);
    }
    retry_until = n->ipv4.sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
      bool alive = icsk->rto < TCP_RTO_MAX;
      retry_until = tcp_orphan_retries(sk, alive);
      do_reset = alive || !retransmits_timed_out(sk, static_cast<unsigned int>(retry_until), 0);
      if (tcp_out_of_resources(sk, do_reset))
        return true;
    }
  }
  bool expired;
  if (syn_set)
    expired = icsk->retransmits >= retry_until;
  else
    expired = retransmits_timed_out(sk, static_cast<unsigned int>(retry_until), jiffies_to_msecs(icsk->user_timeout));
  if (expired) {
    tcp_write_err(sk);
    return true;
  }
  return false;
}

// The zero-window probe: the peer's window stayed closed.
void tcp_probe_timer(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  skbuff *head = sk->send_head;
  if (tp->packets_out || !head) {
    icsk->probes_out = 0;
    return;
  }
  u32 start_ts = static_cast<u32>(div_u64(static_cast<u64>(head->tstamp), 1000));
  if (!start_ts) {
    head->tstamp = static_cast<s64>(tp->tcp_mstamp);
  } else if (icsk->user_timeout &&
             static_cast<s32>(tcp_time_stamp(tp) - start_ts) > static_cast<s32>(jiffies_to_msecs(icsk->user_timeout))) {
    tcp_write_err(sk);
    return;
  }
  int max_probes = sock_net(sk)->ipv4.sysctl_tcp_retries2;
  if (sock_flag(sk, SOCK_DEAD)) {
    unsigned long backed = static_cast<unsigned long>(icsk->rto) << icsk->backoff;
    bool alive = min_ul(backed, TCP_RTO_MAX) < TCP_RTO_MAX;
    max_probes = tcp_orphan_retries(sk, alive);
    if (!alive && icsk->backoff >= max_probes) {
      tcp_write_err(sk);
      return;
    }
    if (tcp_out_of_resources(sk, true))
      return;
  }
  if (icsk->probes_out >= max_probes)
    tcp_write_err(sk);
  else
    tcp_send_probe0(sk);
}

// A passive Fast Open socket whose SYN-ACK is not acknowledged yet: only
// the SYN-ACK is resent.
void tcp_fastopen_synack_timer(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  request_sock *req = tcp_sk(sk)->fastopen_rsk;
  int max_retries = icsk->syn_retries ? icsk->syn_retries : sock_net(sk)->ipv4.sysctl_tcp_synack_retries + 1;
  req->rsk_ops->syn_ack_timeout(req);
  if (req->num_timeout >= max_retries) {
    tcp_write_err(sk);
    return;
  }
  inet_rtx_syn_ack(sk, req);
  req->num_timeout++;
  icsk->retransmits++;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min_ul(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX),
                            TCP_RTO_MAX);
}

void tcp_write_timer(unsigned long data) {
  sock *sk = reinterpret_cast<sock *>(data);
  if (!sock_owned_by_user(sk))
    tcp_write_timer_handler(sk);
  else if (!(__atomic_fetch_or(&sk->tsq_flags, TCPF_WRITE_TIMER_DEFERRED, __ATOMIC_SEQ_CST) &
             TCPF_WRITE_TIMER_DEFERRED))
    sock_hold(sk);  // dropped by tcp_release_cb
  sock_put(sk);
}

void tcp_delack_timer(unsigned long data) {
  sock *sk = reinterpret_cast<sock *>(data);
  if (!sock_owned_by_user(sk)) {
    tcp_delack_timer_handler(sk);
  } else {
    inet_csk(sk)->ack.blocked = 1;
    if (!(__atomic_fetch_or(&sk->tsq_flags, TCPF_DELACK_TIMER_DEFERRED, __ATOMIC_SEQ_CST) &
          TCPF_DELACK_TIMER_DEFERRED))
      sock_hold(sk);  // dropped by tcp_release_cb
  }
  sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data) {
  sock *sk = reinterpret_cast<sock *>(data);
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if (sock_owned_by_user(sk)) {
    // Try again in a moment.
    inet_csk_reset_keepalive_timer(sk, 5);  // 50 ms
    sock_put(sk);
    return;
  }
  if (sk->state == TCP_LISTEN) {
    pr_err("Hmm... keepalive on a LISTEN ???\n");
    sock_put(sk);
    return;
  }
  tcp_mstamp_refresh(tp);
  if (sk->state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
    if (tp->linger2 >= 0) {
      int fin = tp->linger2 ? tp->linger2 : sock_net(sk)->ipv4.sysctl_tcp_fin_timeout;
      int min_fin = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
      if (fin < min_fin)
        fin = min_fin;
      int left = fin - static_cast<int>(TCP_TIMEWAIT_LEN);
      if (left > 0) {
        tcp_time_wait(sk, TCP_FIN_WAIT2, left);
        sock_put(sk);
        return;
      }
    }
    tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
    sock_put(sk);
    return;
  }
  if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->state == TCP_CLOSE || sk->state == TCP_SYN_SENT) {
    sock_put(sk);
    return;
  }
  const unsigned int idle_limit = keepalive_time_when(tp, sk);
  // Data in flight or waiting: the connection shows its life without probes.
  if (tp->packets_out || sk->send_head) {
    inet_csk_reset_keepalive_timer(sk, idle_limit);
    sock_put(sk);
    return;
  }
  u32 now = static_cast<u32>(jiffies);
  u32 idle = now - icsk->ack.lrcvtime < now - tp->rcv_tstamp ? now - icsk->ack.lrcvtime : now - tp->rcv_tstamp;
  unsigned long next;
  if (idle >= idle_limit) {
    if ((icsk->user_timeout && idle >= icsk->user_timeout && icsk->probes_out > 0) ||
        (!icsk->user_timeout && icsk->probes_out >= keepalive_probes(tp, sk))) {
      tcp_send_active_reset(sk, GFP_ATOMIC);
      tcp_write_err(sk);
      sock_put(sk);
      return;
    }
    if (tcp_write_wakeup(sk, 0) <= 0) {
      icsk->probes_out++;
      next = keepalive_intvl_when(tp, sk);
    } else {
      // The local queue refused it: retry soon without counting.
      next = TCP_RESOURCE_PROBE_INTERVAL;
    }
  } else {
    next = idle_limit - idle;
  }
  reclaim_spare(sk);
  inet_csk_reset_keepalive_timer(sk, next);
  sock_put(sk);
}

}  // namespace

void tcp_retransmit_timer(sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  net *n = sock_net(sk);
  if (tp->fastopen_rsk) {
    WARN_ON_ONCE(sk->state != TCP_SYN_RECV && sk->state != TCP_FIN_WAIT1);
    tcp_fastopen_synack_timer(sk);
    return;
  }
  if (!tp->packets_out)
    return;
  skbuff *head = rtx_head(sk);
  if (WARN_ON_ONCE(!head))
    return;
  tp->tlp_high_seq = 0;
  if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !(tcpf(sk->state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))) {
    // The peer shrank its window to 0: the retransmissions probe it and
    // neither count nor back off.
    if (static_cast<s32>(static_cast<u32>(jiffies) - tp->rcv_tstamp) > static_cast<s32>(TCP_RTO_MAX)) {
      tcp_write_err(sk);
      return;
    }
    tcp_enter_loss(sk);
    tcp_retransmit_skb(sk, head, 1);
    sk_dst_reset(sk);
  } else {
    if (tcp_write_timeout(sk))
      return;
    tcp_enter_loss(sk);
    if (tcp_retransmit_skb(sk, head, 1) > 0) {
      // Local congestion: retry soon, without backing off.
      if (!icsk->retransmits)
        icsk->retransmits = 1;
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, min_ul(icsk->rto, TCP_RESOURCE_PROBE_INTERVAL), TCP_RTO_MAX);
      return;
    }
    icsk->backoff++;
    icsk->retransmits++;
  }
  // A thin stream (few packets in flight, past the initial slow start)
  // retries at a linear pace for its first six timeouts.
  if (sk->state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
      tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH && icsk->retransmits <= 6) {
    icsk->backoff = 0;
    icsk->rto = static_cast<u32>(min_ul(usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us), TCP_RTO_MAX));
  } else {
    icsk->rto = static_cast<u32>(min_ul(static_cast<unsigned long>(icsk->rto) << 1, TCP_RTO_MAX));
  }
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->rto, TCP_RTO_MAX);
  if (retransmits_timed_out(sk, static_cast<unsigned int>(n->ipv4.sysctl_tcp_retries1) + 1, 0))
    sk_dst_reset(sk);
}

void tcp_write_timer_handler(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  if ((tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))) || !icsk->pending_timer)
    goto out;
  if (time_after(icsk->timeout, jiffies)) {
    sk_reset_timer(sk, &icsk->retransmit_timer, icsk->timeout);
    goto out;
  }
  tcp_mstamp_refresh(tcp_sk(sk));
  switch (icsk->pending_timer) {
  case ICSK_TIME_REO_TIMEOUT:
    tcp_rack_reo_timeout(sk);
    break;
  case ICSK_TIME_LOSS_PROBE:
    tcp_send_loss_probe(sk);
    break;
  case ICSK_TIME_RETRANS:
    icsk->pending_timer = 0;
    tcp_retransmit_timer(sk);
    break;
  case ICSK_TIME_PROBE0:
    icsk->pending_timer = 0;
    tcp_probe_timer(sk);
    break;
  }
out:
  reclaim_spare(sk);
}

void tcp_delack_timer_handler(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  sk_mem_reclaim_partial(sk);
  if ((tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN))) || !(icsk->ack.pending & ICSK_ACK_TIMER))
    goto out;
  if (time_after(icsk->ack.timeout, jiffies)) {
    sk_reset_timer(sk, &icsk->delack_timer, icsk->ack.timeout);
    goto out;
  }
  icsk->ack.pending &= static_cast<u8>(~ICSK_ACK_TIMER);
  if (icsk->ack.pending & ICSK_ACK_SCHED) {
    if (!icsk->ack.pingpong) {
      // A missed delayed ACK: the peer waits longer than it should.
      icsk->ack.ato = static_cast<u32>(min_ul(static_cast<unsigned long>(icsk->ack.ato) << 1, icsk->rto));
    } else {
      // It ends interactive mode.
      icsk->ack.pingpong = 0;
      icsk->ack.ato = TCP_ATO_MIN;
    }
    tcp_mstamp_refresh(tcp_sk(sk));
    tcp_send_ack(sk);
  }
out:
  if (tcp_under_memory_pressure())
    sk_mem_reclaim(sk);
}

void tcp_set_keepalive(sock *sk, int val) {
  if (tcpf(sk->state) & (tcpf(TCP_CLOSE) | tcpf(TCP_LISTEN)))
    return;
  if (val && !sock_flag(sk, SOCK_KEEPOPEN))
    inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tcp_sk(sk), sk));
  else if (!val)
    inet_csk_delete_keepalive_timer(sk);
}

void tcp_init_xmit_timers(sock *sk) {
  inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
  hrtimer *t = &tcp_sk(sk)->pacing_timer;
  hrtimer_init(t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
  t->function = tcp_pace_kick;
}

void inet_csk_reset_xmit_timer_unknown(int what) {
  pr_debug("TCP: reset_xmit_timer: unknown timer value %d\n", what);
}

void inet_csk_clear_xmit_timer(sock *sk, int what) {
  inet_connection_sock *icsk = inet_csk(sk);
  if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0) {
    icsk->pending_timer = 0;
  } else if (what == ICSK_TIME_DACK) {
    icsk->ack.pending = 0;
    icsk->ack.blocked = 0;
  }
}

}  // namespace zavik
