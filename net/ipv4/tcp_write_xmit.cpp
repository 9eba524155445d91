// The write scheduler: which queued, never-sent packets leave now and in
// what sizes (congestion-window quota, send window, Nagle, deferral of
// multi-segment packets, the split point), the per-socket limit on data held
// below TCP with its tasklet, the pacing-timer kick, the work a socket owner
// finds deferred at release, the limit chronographs and congestion-window
// validation after sending.
#include <net/tcp.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/hrtimer.h>
#include <zavik/interrupt.h>
#include <zavik/irqflags.h>
#include <zavik/jiffies.h>
#include <zavik/list.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

inline constexpr u32 PACING_INTERNAL = 1;  // `pacing_status`: TCP paces with its own timer
// A socket whose data below TCP reach this many bytes (the base reference
// included) refills from the tasklet only when the softirq daemon is idle.
inline constexpr int TSQ_SOFTIRQ_BACKOFF = 385;
inline constexpr int CA_EVENT_CWND_RESTART = 1;

bool skb_is_last(const struct sock *sk, const skbuff *skb) {
  return skb->next == reinterpret_cast<const skbuff *>(&sk->write_queue);
}

// Atomic read-modify-write of `tsq_flags`: they change from transmit
// completion and the pacing handler too.
unsigned long tsq_fetch_or(struct sock *sk, unsigned long bits) {
  return __atomic_fetch_or(&sk->tsq_flags, bits, __ATOMIC_SEQ_CST);
}
unsigned long tsq_fetch_and(struct sock *sk, unsigned long mask) {
  return __atomic_fetch_and(&sk->tsq_flags, mask, __ATOMIC_SEQ_CST);
}
bool tsq_cas(struct sock *sk, unsigned long *expected, unsigned long desired) {
  return __atomic_compare_exchange_n(&sk->tsq_flags, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Drops the write-memory reference a queued socket or a sent packet held
// (sk_free's steps inline: the last reference is rarely this one).
__always_inline void wmem_ref_put(struct sock *sk) {
  if (atomic_dec_and_test(&sk->wmem_alloc))
    sk_destruct(sk);
}

// ---- The small-queue list and its tasklet ---------------------------------------------------

void tcp_tasklet_func(unsigned long);
constinit list_head tsq_list = {&tsq_list, &tsq_list};
DECLARE_TASKLET(tsq_tasklet, tcp_tasklet_func, 0);

// Puts the socket on the list (the caller holds a write-memory reference
// for it) and schedules the tasklet when the list was empty (inline: a
// socket at its limit comes here on every transmit completion).
__always_inline void tsq_enqueue(struct sock *sk) {
  irq_save_guard guard;
  bool empty = list_empty(&tsq_list);
  list_add(&tcp_sk(sk)->tsq_node, &tsq_list);
  if (empty)
    tasklet_schedule(&tsq_tasklet);
}

bool write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);

// tcp_tsq_handler, inline in the tasklet: lost packets first while the
// window has room, then tcp_write_xmit's clock refresh and run without its
// call level.
__always_inline void tsq_handler(struct sock *sk) {
  if (!(tcpf(sk->state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_FIN_WAIT1) | tcpf(TCP_CLOSING) |
                           tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_LAST_ACK))))
    return;
  tcp_sock *tp = tcp_sk(sk);
  if (tp->lost_out > tp->retrans_out && tp->snd_cwnd > tcp_packets_in_flight(tp)) [[unlikely]] {
    tcp_mstamp_refresh(tp);
    if (tp->packets_out)
      tcp_xmit_retransmit_queue(sk);
  }
  tcp_mstamp_refresh(tp);
  write_xmit(sk, __tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC);
}

void tcp_tasklet_func(unsigned long) {
  list_head list;
  {
    irq_save_guard guard;
    INIT_LIST_HEAD(&list);
    list_splice_init(&tsq_list, &list);
  }
  while (!list_empty(&list)) {
    tcp_sock *tp = list_first_entry(&list, tcp_sock, tsq_node);
    struct sock *sk = reinterpret_cast<struct sock *>(tp);
    list_del(&tp->tsq_node);
    // One processor without preemption: the owner test cannot race the
    // tasklet. Unowned, the list bit and a pending run are taken in one
    // step: the run is this one.
    if (sock_owned_by_user(sk)) {
      tsq_fetch_and(sk, ~TSQF_QUEUED);
    } else if (tsq_fetch_and(sk, ~(TSQF_QUEUED | TCPF_TSQ_DEFERRED)) & TCPF_TSQ_DEFERRED) {
      tsq_handler(sk);
    }
    wmem_ref_put(sk);  // the last reference frees the socket
  }
}

// ---- Tests of the scheduler -------------------------------------------------------------------

// Whether the congestion window gives the packet a quota at all: a lone
// FIN always has one, any other packet while less than the window is in
// flight.
bool tcp_cwnd_open(const tcp_sock *tp, const skbuff *skb) {
  if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
    return true;
  return tcp_packets_in_flight(tp) < tp->snd_cwnd;
}

// The congestion-window quota for a packet of the given segments.
unsigned int tcp_cwnd_test(const tcp_sock *tp, const skbuff *skb) {
  if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
    return 1;
  u32 in_flight = tcp_packets_in_flight(tp);
  u32 cwnd = tp->snd_cwnd;
  if (in_flight >= cwnd)
    return 0;
  u32 halfcwnd = cwnd >> 1 ? cwnd >> 1 : 1;
  return halfcwnd < cwnd - in_flight ? halfcwnd : cwnd - in_flight;
}

}  // namespace

bool tcp_snd_wnd_test(const tcp_sock *tp, const skbuff *skb, unsigned int cur_mss) {
  u32 end_seq = TCP_SKB_CB(skb)->end_seq;
  if (skb->len > cur_mss)
    end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
  return !after(end_seq, tp->snd_una + tp->snd_wnd);
}

namespace {


bool tcp_minshall_check(const tcp_sock *tp) {
  return after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
}

// Whether a short segment is held.
bool tcp_nagle_check(bool partial, const tcp_sock *tp, int nonagle) {
  return partial && ((nonagle & TCP_NAGLE_CORK) || (!nonagle && tp->packets_out && tcp_minshall_check(tp)));
}

bool tcp_urg_mode(const tcp_sock *tp) { return tp->snd_up != tp->snd_una; }

bool tcp_nagle_test(const tcp_sock *tp, const skbuff *skb, unsigned int cur_mss, int nonagle) {
  if (nonagle & TCP_NAGLE_PUSH)
    return true;
  if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
    return true;
  return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

u32 tcp_mss_split_point(const struct sock *sk, const skbuff *skb, unsigned int mss_now, unsigned int max_segs,
                        int nonagle) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 window = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
  u32 max_len = mss_now * max_segs;
  if (max_len <= window && !skb_is_last(sk, skb))
    return max_len;
  u32 needed = skb->len < window ? skb->len : window;
  if (max_len <= needed)
    return max_len;
  u32 partial = needed % mss_now;
  if (tcp_nagle_check(partial != 0, tp, nonagle))
    return needed - partial;
  return needed;
}

// Whether a multi-segment packet waits for a fuller window.
bool tcp_tso_should_defer(struct sock *sk, skbuff *skb, bool *is_cwnd_limited, bool *is_rwnd_limited,
                          u32 max_segs) {
  tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->ca_state >= TCP_CA_Recovery)
    return false;
  if (static_cast<s32>(static_cast<u32>(jiffies) - tp->lsndtime) > 0)
    return false;
  u32 in_flight = tcp_packets_in_flight(tp);
  BUG_ON(tcp_skb_pcount(skb) <= 1 || tp->snd_cwnd <= in_flight);
  u32 send_win = tp->snd_una + tp->snd_wnd - TCP_SKB_CB(skb)->seq;
  u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
  u32 limit = send_win < cong_win ? send_win : cong_win;
  if (limit >= max_segs * tp->mss_cache)
    return false;
  if (!skb_is_last(sk, skb) && limit >= skb->len)
    return false;
  int win_divisor = sysctl_tcp_tso_win_divisor;
  if (win_divisor) {
    u32 chunk = tp->snd_wnd < tp->snd_cwnd * tp->mss_cache ? tp->snd_wnd : tp->snd_cwnd * tp->mss_cache;
    chunk /= static_cast<u32>(win_divisor);
    if (limit >= chunk)
      return false;
  } else if (limit > 3 * tp->mss_cache) {
    return false;
  }
  skbuff *head = skb_peek(&sk->write_queue);
  s64 age = static_cast<s64>(tp->tcp_mstamp) - head->tstamp;
  if (age < static_cast<s64>(tp->srtt_us >> 4))
    return false;
  if (cong_win < send_win) {
    if (cong_win <= skb->len) {
      *is_cwnd_limited = true;
      return true;
    }
  } else if (send_win <= skb->len) {
    *is_rwnd_limited = true;
    return true;
  }
  return !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN);
}

}  // namespace

namespace {

// Over the limit: the first two packets always go (nothing else would
// restart the flow); any other is held with the socket marked throttled,
// unless a completion freed memory meanwhile (inline: a socket at its limit
// comes here for nearly every packet).
__always_inline bool tcp_small_queue_throttle(struct sock *sk, const skbuff *skb, u32 limit) {
  skbuff *first = skb_peek(&sk->write_queue);
  if (skb == first || skb == first->next)
    return false;
  tsq_fetch_or(sk, TSQF_THROTTLED);
  return static_cast<u32>(atomic_read(&sk->wmem_alloc)) > limit;
}

// Whether the data below TCP stop this socket's transmission (inline in the
// scheduler's loop).
__always_inline bool small_queue_check(struct sock *sk, const skbuff *skb, unsigned int factor) {
  u32 limit = 2 * skb->truesize;
  u32 paced = sk->pacing_rate >> sk->pacing_shift;
  if (paced > limit)
    limit = paced;
  if (limit > static_cast<u32>(sysctl_tcp_limit_output_bytes))
    limit = static_cast<u32>(sysctl_tcp_limit_output_bytes);
  limit <<= factor;
  if (static_cast<u32>(atomic_read(&sk->wmem_alloc)) > limit)
    return tcp_small_queue_throttle(sk, skb, limit);
  return false;
}

}  // namespace

bool tcp_small_queue_check(struct sock *sk, const skbuff *skb, unsigned int factor) {
  return small_queue_check(sk, skb, factor);
}

namespace {


// Congestion-window validation after a sending run.
void tcp_cwnd_application_limited(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->ca_state == TCP_CA_Open && sk->socket && !test_bit(SOCK_NOSPACE, &sk->socket->flags)) {
    u32 init_win = tcp_init_cwnd(tp, sk->dst_cache);
    u32 win_used = tp->snd_cwnd_used > init_win ? tp->snd_cwnd_used : init_win;
    if (win_used < tp->snd_cwnd) {
      u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
      if (tp->snd_ssthresh < three_quarters)
        tp->snd_ssthresh = three_quarters;
      tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
    }
    tp->snd_cwnd_used = 0;
  }
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
}

void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited) {
  tcp_sock *tp = tcp_sk(sk);
  if (!before(tp->snd_una, tp->max_segs_seq) || tp->packets_out > tp->max_segs_unacked || is_cwnd_limited) {
    tp->max_segs_unacked = tp->packets_out;
    tp->max_segs_seq = tp->snd_nxt;
    tp->cwnd_limited = is_cwnd_limited;
  }
  bool limited = tp->snd_cwnd < tp->snd_ssthresh ? tp->snd_cwnd < 2 * tp->max_segs_unacked : tp->cwnd_limited;
  if (limited) {
    tp->snd_cwnd_used = 0;
    tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
    return;
  }
  if (tp->packets_out > tp->snd_cwnd_used)
    tp->snd_cwnd_used = tp->packets_out;
  if (sysctl_tcp_slow_start_after_idle &&
      static_cast<u32>(jiffies) - tp->snd_cwnd_stamp >= inet_csk(sk)->rto && !tcp_ca_has_rate_control(sk))
    tcp_cwnd_application_limited(sk);
  if (!sk->send_head && sk->socket && test_bit(SOCK_NOSPACE, &sk->socket->flags) &&
      (tcpf(sk->state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))))
    tcp_chrono_start(sk, TCP_CHRONO_SNDBUF_LIMITED);
}

}  // namespace

// ---- The scheduler ------------------------------------------------------------------------

namespace {

// The scheduler's run, with clock_us already refreshed for the event that
// called it.
noinline bool write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned int sent_pkts = 0;
  bool is_cwnd_limited = false, is_rwnd_limited = false;
  // New data re-arm the retransmission timer once the run is over, unless a
  // loss probe is scheduled then (it would replace the timer at once).
  bool rearm_rto = false;
  if (!push_one && inet_csk(sk)->mtup.enabled) {
    // An MTU probe first: 0 means wait for the probe in flight. With
    // probing off the probe would only answer "not now".
    int result = tcp_mtu_probe(sk);
    if (!result)
      return false;
    if (result > 0)
      sent_pkts = 1;
  }
  // The segments one packet may carry: only a multi-segment packet needs
  // them, so they are worked out when the first one comes.
  u32 max_segs = 0;
  skbuff *skb;
  while ((skb = sk->send_head)) {
    if (sk->pacing_status == PACING_INTERNAL && hrtimer_is_queued(&tp->pacing_timer))
      break;
    unsigned int tso_segs = static_cast<unsigned int>(tcp_init_tso_segs(skb, mss_now));
    BUG_ON(!tso_segs);
    if (unlikely(tp->repair) && tp->repair_queue == 2) {
      skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
      goto repair;
    }
    {
      // The quota's size matters only to a multi-segment packet: it is
      // worked out there, after the tests that may stop the run first.
      const bool cwnd_open = tcp_cwnd_open(tp, skb);
      if (unlikely(!cwnd_open) && push_one != 2)  // a loss probe goes beyond the window
        break;
      if (unlikely(!tcp_snd_wnd_test(tp, skb, mss_now))) {
        is_rwnd_limited = true;
        break;
      }
      if (tso_segs == 1) {
        // A segment of the MSS exactly passes the Nagle test in every mode
        // and needs no cut; a shorter one takes the test, a longer one is
        // cut at the MSS.
        if (unlikely(skb->len != mss_now)) {
          if (skb->len < mss_now) {
            if (unlikely(!tcp_nagle_test(tp, skb, mss_now, skb_is_last(sk, skb) ? nonagle : TCP_NAGLE_PUSH)))
              break;
          } else if (unlikely(tcp_fragment(sk, skb, mss_now, mss_now, gfp))) {
            break;
          }
        }
      } else {
        if (!max_segs)
          max_segs = tcp_tso_segs(sk, mss_now);
        if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited, &is_rwnd_limited, max_segs))
          break;
        u32 limit = mss_now;
        if (!tcp_urg_mode(tp)) {
          const unsigned int cwnd_quota = cwnd_open ? tcp_cwnd_test(tp, skb) : 1;
          limit = tcp_mss_split_point(sk, skb, mss_now, cwnd_quota < max_segs ? cwnd_quota : max_segs, nonagle);
        }
        if (skb->len > limit && unlikely(tcp_fragment(sk, skb, limit, mss_now, gfp)))
          break;
      }
      // A run pending from the small-queue list is this one. The bit is
      // rarely set: read first, and clear it atomically only when it is.
      if (sk->tsq_flags & TCPF_TSQ_DEFERRED)
        tsq_fetch_and(sk, ~TCPF_TSQ_DEFERRED);
      if (small_queue_check(sk, skb, 0))
        break;
      // Another task is still filling an empty packet.
      if (TCP_SKB_CB(skb)->end_seq == TCP_SKB_CB(skb)->seq)
        break;
      if (unlikely(__tcp_transmit_skb(sk, skb, 1, gfp, tp->rcv_nxt)))
        break;
    }
  repair:
    rearm_rto |= tcp_new_data_sent(sk, skb);
    if (skb->len < tcp_skb_pcount(skb) * mss_now)
      tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
    sent_pkts += tcp_skb_pcount(skb);
    if (push_one)
      break;
  }
  if (is_rwnd_limited)
    tcp_chrono_start(sk, TCP_CHRONO_RWND_LIMITED);
  else
    tcp_chrono_stop(sk, TCP_CHRONO_RWND_LIMITED);
  // The packets in flight, counted once: nothing below changes them (the
  // validation may change the window).
  const u32 in_flight = tcp_packets_in_flight(tp);
  if (in_flight >= tp->snd_cwnd)
    is_cwnd_limited = true;
  if (likely(sent_pkts || is_cwnd_limited))
    tcp_cwnd_validate(sk, is_cwnd_limited);
  if (likely(sent_pkts)) {
    if (inet_csk(sk)->ca_state == TCP_CA_CWR || inet_csk(sk)->ca_state == TCP_CA_Recovery)
      tp->prr_out += sent_pkts;
    // One loss probe per tail-loss episode: the probe itself schedules none.
    // No probe while new data can still go (tcp_schedule_loss_probe's own
    // first test, with the count above).
    const bool probe_refused = tp->snd_cwnd > in_flight && sk->send_head;
    if ((push_one == 2 || probe_refused || !__tcp_schedule_loss_probe(sk, false)) && rearm_rto)
      tcp_rearm_rto(sk);
    return false;
  }
  return !tp->packets_out && sk->send_head;
}

// __tcp_push_pending_frames; clock_fresh as for write_xmit.
__always_inline void push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle, bool clock_fresh) {
  if (unlikely(sk->state == TCP_CLOSE))
    return;
  gfp_t gfp = GFP_ATOMIC | (sock_flag(sk, SOCK_MEMALLOC) ? __GFP_MEMALLOC : 0);
  if (!clock_fresh)
    tcp_mstamp_refresh(tcp_sk(sk));
  if (write_xmit(sk, cur_mss, nonagle, 0, gfp)) {
    inet_connection_sock *icsk = inet_csk(sk);
    if (!tcp_sk(sk)->packets_out && !icsk->pending_timer) {
      unsigned long when = icsk->rto > TCP_RTO_MIN ? icsk->rto : TCP_RTO_MIN;
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
    }
  }
}

}  // namespace

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp) {
  tcp_mstamp_refresh(tcp_sk(sk));
  return write_xmit(sk, mss_now, nonagle, push_one, gfp);
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle) {
  push_pending_frames(sk, cur_mss, nonagle, false);
}

void tcp_push_pending_frames(struct sock *sk) {
  if (sk->send_head)
    __tcp_push_pending_frames(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle);
}

namespace {

// tcp_sndbuf_expand and tcp_check_space, inline in the push and check after
// every incoming segment (with a writer waiting for space, each ACK grows
// the send buffer with the window).
__always_inline void sndbuf_expand(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 mss = tp->mss_cache > tp->rx_opt.mss_clamp ? tp->mss_cache : tp->rx_opt.mss_clamp;
  // The power of two at or above mss + 448 (at least 449).
  u32 per_mss = (1u << fls(mss + 448 - 1)) + 192;
  u32 nr_segs = TCP_INIT_CWND;
  if (tp->snd_cwnd > nr_segs)
    nr_segs = tp->snd_cwnd;
  if (tp->reordering + 1 > nr_segs)
    nr_segs = tp->reordering + 1;
  u32 factor = tcp_ca_sndbuf_factor(sk);
  int sndmem = static_cast<int>(factor * nr_segs * per_mss);
  if (sk->sndbuf < sndmem)
    sk->sndbuf = sndmem < sysctl_tcp_wmem[2] ? sndmem : sysctl_tcp_wmem[2];
}

__always_inline void check_space(struct sock *sk) {
  if (!sock_flag(sk, SOCK_QUEUE_SHRUNK))
    return;
  sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
  socket *s = sk->socket;
  if (s && test_bit(SOCK_NOSPACE, &s->flags)) {
    tcp_sock *tp = tcp_sk(sk);
    if (!(sk->userlocks & SOCK_SNDBUF_LOCK) && !tcp_under_memory_pressure() &&
        tcp_memory_allocated < sysctl_tcp_mem[0] && tcp_packets_in_flight(tp) < tp->snd_cwnd) {
      sndbuf_expand(sk);
      tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
    }
    sk->write_space(sk);
    if (!test_bit(SOCK_NOSPACE, &s->flags))
      tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
  }
}

}  // namespace

void tcp_sndbuf_expand(struct sock *sk) { sndbuf_expand(sk); }
void tcp_check_space(struct sock *sk) { check_space(sk); }

// After an incoming segment, whose entry refreshed clock_us: the run takes
// the time as it stands (one clock read a segment), then the space the ACK
// freed goes to a waiting writer.
void tcp_push_and_check(struct sock *sk) {
  if (sk->send_head)
    push_pending_frames(sk, __tcp_current_mss(sk), tcp_sk(sk)->nonagle, true);
  check_space(sk);
}

// ---- Transmit completion, the pacing kick and deferred work ------------------------------------

void tcp_wfree(skbuff *skb) {
  struct sock *sk = skb->sk;
  const int truesize = static_cast<int>(skb->truesize);
  // A socket not throttled, or already on the list, cannot go on it here
  // (only its owner or the softirq sets the throttle bit, and neither runs
  // meanwhile; the list bit only ever spares the queueing): the packet's
  // bytes and the reference are dropped in one step.
  unsigned long oval = sk->tsq_flags;
  if ((oval & (TSQF_THROTTLED | TSQF_QUEUED)) != TSQF_THROTTLED) {
    int left = atomic_sub_return(truesize, &sk->wmem_alloc);
    WARN_ON(left == -1);
    if (left == 0)
      sk_destruct(sk);  // the last reference
    return;
  }
  // Keep one reference: the socket may go on the list with it.
  int left = atomic_sub_return(truesize - 1, &sk->wmem_alloc);
  WARN_ON(left == 0);
  if (!(left >= TSQ_SOFTIRQ_BACKOFF && get_current() == ksoftirqd)) {
    for (;;) {
      if (!(oval & TSQF_THROTTLED) || (oval & TSQF_QUEUED))
        break;
      unsigned long nval = (oval & ~TSQF_THROTTLED) | TSQF_QUEUED | TCPF_TSQ_DEFERRED;
      if (tsq_cas(sk, &oval, nval)) {
        tsq_enqueue(sk);
        return;
      }
    }
  }
  wmem_ref_put(sk);  // the last reference frees the socket
}

hrtimer_restart tcp_pace_kick(hrtimer *timer) {
  tcp_sock *tp = container_of(timer, tcp_sock, pacing_timer);
  struct sock *sk = reinterpret_cast<struct sock *>(tp);
  unsigned long oval = sk->tsq_flags;
  for (;;) {
    if (oval & TSQF_QUEUED)
      break;
    unsigned long nval = (oval & ~TSQF_THROTTLED) | TSQF_QUEUED | TCPF_TSQ_DEFERRED;
    if (tsq_cas(sk, &oval, nval)) {
      if (!atomic_inc_not_zero(&sk->wmem_alloc))
        break;  // the socket is being freed
      tsq_enqueue(sk);
      break;
    }
  }
  return HRTIMER_NORESTART;
}

void tcp_tsq_handler(struct sock *sk) { tsq_handler(sk); }

namespace {

constexpr unsigned long release_deferred =
    TCPF_TSQ_DEFERRED | TCPF_WRITE_TIMER_DEFERRED | TCPF_DELACK_TIMER_DEFERRED | TCPF_MTU_REDUCED_DEFERRED;

// The deferred work the owner found flagged, out of line: the usual release
// finds none and returns without a stack frame.
noinline void tcp_release_deferred(struct sock *sk) {
  constexpr unsigned long deferred = release_deferred;
  unsigned long flags = sk->tsq_flags;
  do {
    if (!(flags & deferred))
      return;
  } while (!tsq_cas(sk, &flags, flags & ~deferred));
  if (flags & TCPF_TSQ_DEFERRED)
    tcp_tsq_handler(sk);
  // The handlers below run as from bottom-half context.
  sk->owned = 0;
  if (flags & TCPF_WRITE_TIMER_DEFERRED) {
    tcp_write_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & TCPF_DELACK_TIMER_DEFERRED) {
    tcp_delack_timer_handler(sk);
    __sock_put(sk);
  }
  if (flags & TCPF_MTU_REDUCED_DEFERRED) {
    inet_csk(sk)->af_ops->mtu_reduced(sk);
    __sock_put(sk);
  }
}

}  // namespace

void tcp_release_cb(struct sock *sk) {
  if (__atomic_load_n(&sk->tsq_flags, __ATOMIC_RELAXED) & release_deferred)
    tcp_release_deferred(sk);
}

// ---- Chronographs and the restart after idle ----------------------------------------------------

void tcp_chrono_set(tcp_sock *tp, int type) {
  u32 now = static_cast<u32>(jiffies);
  if (tp->chrono_type > TCP_CHRONO_UNSPEC)
    tp->chrono_stat[tp->chrono_type - 1] += now - tp->chrono_start;
  tp->chrono_start = now;
  tp->chrono_type = static_cast<u8>(type) & 3;
}

void tcp_cwnd_restart(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 delta = static_cast<u32>(jiffies) - tp->lsndtime;
  u32 restart_cwnd = tcp_init_cwnd(tp, sk->dst_cache);
  tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
  u8 ca_state = inet_csk(sk)->ca_state;
  if (ca_state != TCP_CA_CWR && ca_state != TCP_CA_Recovery) {
    u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    if (tp->snd_ssthresh < three_quarters)
      tp->snd_ssthresh = three_quarters;
  }
  if (restart_cwnd > tp->snd_cwnd)
    restart_cwnd = tp->snd_cwnd;
  u32 cwnd = tp->snd_cwnd;
  u32 rto = inet_csk(sk)->rto;
  while ((delta -= rto) > 0 && delta < 0x80000000u && cwnd > restart_cwnd)
    cwnd >>= 1;
  tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  tp->snd_cwnd_used = 0;
}

}  // namespace zavik
