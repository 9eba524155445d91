// The receiving side's tuning: the estimate of the peer's segment size,
// quick-ACK mode and the delayed-ACK timeout, the receiver's own RTT,
// growth of the window it may advertise, receive-buffer autotuning as the
// application reads, the choice between an ACK now and a delayed one, and
// the reaction to ECN marks on arriving data.
#include <net/tcp_cong.h>
#include "tcp_data_recv.h"
#include "tcp_rcv_rtt.h"
#include <zavik/math64.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

// Floor of the starting segment-size estimate. tcp_incr_quickack divides by that estimate, so it
// must not begin at zero, as it otherwise would with a zero receive window.
constexpr unsigned int TCP_MIN_MSS = 88;
constexpr u8 INET_ECN_MASK = 3, INET_ECN_NOT_ECT = 0, INET_ECN_CE = 3;

}  // namespace

// The budget is one ACK for every two segments of the window: a 29200-byte window with 1460-byte
// segments gives 10, which a limit of 2 cuts to 2. A window below two segments still gets 2 before
// the limit applies.
void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks) {
  inet_connection_sock *icsk = inet_csk(sk);
  unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * icsk->ack.rcv_mss);
  if (quickacks == 0)
    quickacks = 2;
  if (quickacks > max_quickacks)
    quickacks = max_quickacks;
  // The budget is only raised here, so a larger allowance already granted survives a later call
  // with a smaller limit.
  if (quickacks > icsk->ack.quick)
    icsk->ack.quick = static_cast<u8>(quickacks);
}

void tcp_warn_suspect_gro(const net_device *dev, unsigned int len) {
  static bool warned;
  // A null device counts as suspect whatever the length. The flag is static, so one warning covers
  // all devices and sockets.
  if (!warned && (!dev || len >= dev->mtu)) {
    warned = true;
    pr_warn("TCP: %s: Driver has suspect GRO implementation, TCP performance may be compromised.\n",
            dev ? dev->name : "Unknown driver");
  }
}

void tcp_event_data_recv(struct sock *sk, skbuff *skb) { tcp_event_data_recv_inline(sk, skb); }

void tcp_grow_window(struct sock *sk, const skbuff *skb) {
  tcp_grow_window_inline(sk, skb, static_cast<int>(tcp_seg_payload(skb)));
}

void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_incr_quickack(sk, max_quickacks);
  icsk->ack.pingpong = 0;
  icsk->ack.ato = TCP_ATO_MIN;
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const skbuff *skb) { rcv_rtt_measure_ts(sk, skb); }

void __tcp_ecn_check_ce(struct sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  switch (TCP_SKB_CB(skb)->ip_dsfield & INET_ECN_MASK) {
  case INET_ECN_NOT_ECT:
    // A peer that marked before and stops may be losing packets: ACK at once.
    if (tp->ecn_flags & TCP_ECN_SEEN)
      tcp_enter_quickack_mode(sk, 2);
    break;
  case INET_ECN_CE:
    if (tcp_ca_needs_ecn(sk))
      tcp_ca_event(sk, CC_EVENT_ECN_IS_CE);
    // Further CE marks while the demand for a CWR stands grant no new quick ACKs; only the mark
    // that raises the demand does.
    if (!(tp->ecn_flags & TCP_ECN_DEMAND_CWR)) {
      tcp_enter_quickack_mode(sk, 2);
      tp->ecn_flags |= TCP_ECN_DEMAND_CWR;
    }
    tp->ecn_flags |= TCP_ECN_SEEN;
    break;
  // Both ECT codepoints, 1 and 2, land here: the packet was ECN-capable and not marked on the way.
  default:
    if (tcp_ca_needs_ecn(sk))
      tcp_ca_event(sk, CC_EVENT_ECN_NO_CE);
    tp->ecn_flags |= TCP_ECN_SEEN;
    break;
  }
}


void tcp_rcv_space_adjust(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_mstamp_refresh(tp);
  if (tcp_rcv_space_due(tp))
    tcp_rcv_space_measure(sk);
}

void tcp_rcv_space_measure(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // Unsigned subtraction keeps the byte count right when the sequence numbers wrap between the two
  // readings.
  int copied = static_cast<int>(tp->copied_seq - tp->rcvq_space.seq);
  // The stored space is replaced only by a larger count, so it is a high-water mark, and an
  // interval in which the application read less changes no buffer size.
  if (copied > static_cast<int>(tp->rcvq_space.space)) {
    if (sysctl_tcp_moderate_rcvbuf && !(sk->userlocks & SOCK_RCVBUF_LOCK)) {
      // With 40000 bytes copied, 20000 before and an advmss of 1460, the base is 80000 + 23360 =
      // 103360; the growth of 20000 passes the half test, so the window becomes 206720.
      u64 rcvwin = (static_cast<u64>(copied) << 1) + 16 * tp->advmss;
      u64 grow = static_cast<u64>(copied) - tp->rcvq_space.space;
      // Faster growth than a quarter per RTT doubles the window (a half: x1.5).
      if (grow * 4 >= tp->rcvq_space.space) {
        if (grow * 2 >= tp->rcvq_space.space)
          rcvwin <<= 1;
        else
          rcvwin += rcvwin >> 1;
      }
      int rcvmem = tp->advmss + 640;
      // Finds, in steps of 128, the memory to charge per segment so that its usable share still
      // holds advmss bytes. The window's whole segments are then multiplied by it: 206720 / 1460
      // gives 141.
      while (tcp_win_from_space(rcvmem) < tp->advmss)
        rcvmem += 128;
      u64 rcvbuf = div_u64(rcvwin, tp->advmss) * static_cast<u64>(rcvmem);
      if (rcvbuf > static_cast<u64>(sysctl_tcp_rmem[2]))
        rcvbuf = static_cast<u64>(sysctl_tcp_rmem[2]);
      // The buffer only grows, and the clamp moves with it; otherwise the old clamp would keep
      // holding the window down.
      if (static_cast<int>(rcvbuf) > sk->rcvbuf) {
        sk->rcvbuf = static_cast<int>(rcvbuf);
        tp->window_clamp = static_cast<u32>(tcp_win_from_space(static_cast<int>(rcvbuf)));
      }
    }
    tp->rcvq_space.space = static_cast<u32>(copied);
  }
  // The next interval starts here even when nothing grew, so every measurement covers only its own
  // bytes.
  tp->rcvq_space.seq = tp->copied_seq;
  tp->rcvq_space.time = static_cast<u32>(tp->tcp_mstamp);
}

void tcp_init_buffer_space(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(sk->userlocks & SOCK_RCVBUF_LOCK)) {
    int rcvmem = 2 * (tp->advmss + 640) * static_cast<int>(tcp_default_init_rwnd(tp->advmss));
    if (sysctl_tcp_moderate_rcvbuf)
      rcvmem <<= 2;
    if (sk->rcvbuf < rcvmem)
      sk->rcvbuf = rcvmem < sysctl_tcp_rmem[2] ? rcvmem : sysctl_tcp_rmem[2];
  }
  if (!(sk->userlocks & SOCK_SNDBUF_LOCK))
    tcp_sndbuf_expand(sk);
  // Seeding with the initial window means that the first growth needs an interval in which the
  // application reads more than that window.
  tp->rcvq_space.space = tp->rcv_wnd;
  tcp_mstamp_refresh(tp);
  tp->rcvq_space.time = static_cast<u32>(tp->tcp_mstamp);
  tp->rcvq_space.seq = tp->copied_seq;

  int maxwin = tcp_full_space(sk);
  u32 advmss = tp->advmss;
  if (tp->window_clamp >= static_cast<u32>(maxwin)) {
    tp->window_clamp = static_cast<u32>(maxwin);
    if (sysctl_tcp_app_win && maxwin > 4 * static_cast<int>(advmss)) {
      // With maxwin 65536 and a shift of 4, 4096 bytes are held back and the clamp is 61440. It
      // does not fall below four segments.
      int w = maxwin - (maxwin >> sysctl_tcp_app_win);
      tp->window_clamp = static_cast<u32>(w > 4 * static_cast<int>(advmss) ? w : 4 * static_cast<int>(advmss));
    }
  }
  // One segment of the buffer stays in reserve.
  if (sysctl_tcp_app_win && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > static_cast<u32>(maxwin)) {
    int w = maxwin - static_cast<int>(advmss);
    tp->window_clamp = static_cast<u32>(w > 2 * static_cast<int>(advmss) ? w : 2 * static_cast<int>(advmss));
  }
  if (tp->rcv_ssthresh > tp->window_clamp)
    tp->rcv_ssthresh = tp->window_clamp;
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
}

// The estimate starts as the smallest of both MSS values, half the window and the default, then is
// raised to the floor if needed. The floor comes last, so it wins over a tiny window.
void tcp_initialize_rcv_mss(struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  unsigned int hint = tp->mss_cache < tp->advmss ? tp->mss_cache : tp->advmss;
  if (hint > tp->rcv_wnd / 2)
    hint = tp->rcv_wnd / 2;
  if (hint > TCP_MSS_DEFAULT)
    hint = TCP_MSS_DEFAULT;
  if (hint < TCP_MIN_MSS)
    hint = TCP_MIN_MSS;
  inet_csk(sk)->ack.rcv_mss = static_cast<u16>(hint);
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible) { tcp_ack_snd_check_inline(sk, ofo_possible); }

}  // namespace zavik
