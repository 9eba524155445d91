// The transmit engine's base: one segment out with its options and window,
// the window rules, the active open, and the control segments (SYN-ACK of a
// simultaneous open, FIN, reset, ACKs and probes).
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/dev_core.h>
#include <zavik/bug.h>
#include <zavik/math64.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

#include "ip_output_internal.h"

namespace zavik {

int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_adv_win_scale = 1;

namespace {

inline u32 ms_of_us(u64 us) { return static_cast<u32>(div_u64(us, 1000)); }

}  // namespace

void tcp_init_nondata_skb(skbuff *skb, u32 seq, u8 flags) {
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  cb->tcp_flags = flags;
  cb->sacked = 0;
  tcp_skb_pcount_set(skb, 1);
  cb->tcp_gso_size = 0;
  cb->seq = seq;
  if (flags & (TCPHDR_SYN | TCPHDR_FIN))
    seq++;
  cb->end_seq = seq;
}

// The MSS a SYN announces: lowered to the route's advertised-MSS metric.
u16 tcp_advertise_mss(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 mss = tp->advmss;
  if (const dst_entry *dst = sk->dst_cache) {
    u32 metric = dst_metric_raw(dst, RTAX_ADVMSS);
    if (metric && metric < mss) {
      mss = metric;
      tp->advmss = static_cast<u16>(mss);
    }
  }
  return static_cast<u16>(mss);
}

u16 tcp_mss_clamp(const tcp_sock *tp, u32 mss) {
  u32 user_mss = tp->rx_opt.user_mss;
  return static_cast<u16>(user_mss && user_mss < mss ? user_mss : mss);
}

// ---- Options ----------------------------------------------------------------------------

void tcp_options_write(__be32 *ptr, tcp_sock *tp, tcp_out_options *opts) {
  u16 options = opts->options;
  auto word = [&ptr](u32 w) { *ptr++ = cpu_to_be32(w); };
  if (opts->mss)
    word((static_cast<u32>(TCPOPT_MSS) << 24) | (TCPOLEN_MSS << 16) | opts->mss);
  if (options & OPTION_TS) {
    if (options & OPTION_SACK_ADVERTISE) {
      word((static_cast<u32>(TCPOPT_SACK_PERM) << 24) | (TCPOLEN_SACK_PERM << 16) | (TCPOPT_TIMESTAMP << 8) |
           TCPOLEN_TIMESTAMP);
      options &= static_cast<u16>(~OPTION_SACK_ADVERTISE);
    } else {
      word(TCP_TS_OPTION_WORD);
    }
    word(opts->tsval);
    word(opts->tsecr);
  }
  if (options & OPTION_SACK_ADVERTISE)
    word((static_cast<u32>(TCPOPT_NOP) << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK_PERM << 8) | TCPOLEN_SACK_PERM);
  if (options & OPTION_WSCALE)
    word((static_cast<u32>(TCPOPT_NOP) << 24) | (TCPOPT_WINDOW << 16) | (TCPOLEN_WINDOW << 8) | opts->ws);
  if (opts->num_sack_blocks) {
    const tcp_sack_block *sp = tp->rx_opt.dsack ? tp->duplicate_sack : tp->selective_acks;
    word((static_cast<u32>(TCPOPT_NOP) << 24) | (TCPOPT_NOP << 16) | (TCPOPT_SACK << 8) |
         (TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
    for (unsigned int i = 0; i < opts->num_sack_blocks; i++) {
      word(sp[i].start_seq);
      word(sp[i].end_seq);
    }
    tp->rx_opt.dsack = 0;
  }
  if (options & OPTION_FAST_OPEN_COOKIE) {
    tcp_fastopen_cookie *foc = opts->fastopen_cookie;
    u8 *p = reinterpret_cast<u8 *>(ptr);
    u32 len;
    if (foc->exp) {
      len = TCPOLEN_EXP_FASTOPEN_BASE + foc->len;
      p[0] = TCPOPT_EXP;
      p[1] = static_cast<u8>(len);
      put_be16(TCPOPT_FASTOPEN_MAGIC, p + 2);
      p += TCPOLEN_EXP_FASTOPEN_BASE;
    } else {
      len = TCPOLEN_FASTOPEN_BASE + foc->len;
      p[0] = TCPOPT_FASTOPEN;
      p[1] = static_cast<u8>(len);
      p += TCPOLEN_FASTOPEN_BASE;
    }
    memcpy(p, foc->val, static_cast<size_t>(foc->len));
    p += foc->len;
    if ((len & 3) == 2) {
      p[0] = p[1] = TCPOPT_NOP;
    }
  }
}

unsigned int tcp_syn_options(struct sock *sk, skbuff *skb, tcp_out_options *opts) {
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  unsigned int remaining = MAX_TCP_OPTION_SPACE;
  opts->mss = tcp_advertise_mss(sk);
  remaining -= TCPOLEN_MSS;
  if (n->sysctl_tcp_timestamps) {
    opts->options |= OPTION_TS;
    opts->tsval = ms_of_us(static_cast<u64>(skb->tstamp)) + tp->tsoffset;
    opts->tsecr = tp->rx_opt.ts_recent;
    remaining -= TCPOLEN_TSTAMP_ALIGNED;
  }
  if (n->ipv4.sysctl_tcp_window_scaling) {
    opts->ws = tp->rx_opt.rcv_wscale;
    opts->options |= OPTION_WSCALE;
    remaining -= 4;
  }
  if (n->ipv4.sysctl_tcp_sack) {
    opts->options |= OPTION_SACK_ADVERTISE;
    if (!(opts->options & OPTION_TS))
      remaining -= 4;
  }
  tcp_fastopen_cookie *foc = tcp_fastopen_send_cookie(tp);
  if (tcp_plan_fastopen_cookie(opts, foc, &remaining)) {
    tp->syn_fastopen = 1;
    tp->syn_fastopen_exp = foc->exp ? 1 : 0;
  }
  return MAX_TCP_OPTION_SPACE - remaining;
}

bool tcp_plan_fastopen_cookie(tcp_out_options *opts, tcp_fastopen_cookie *foc, unsigned int *remaining) {
  if (!foc || foc->len < 0)
    return false;
  u32 need = static_cast<u32>(foc->len) + (foc->exp ? TCPOLEN_EXP_FASTOPEN_BASE : TCPOLEN_FASTOPEN_BASE);
  need = (need + 3) & ~3u;
  if (*remaining < need)
    return false;
  opts->options |= OPTION_FAST_OPEN_COOKIE;
  opts->fastopen_cookie = foc;
  *remaining -= need;
  return true;
}

namespace {

// The options of an established connection's segment sent at stamp (its
// send time in microseconds). Inline in __tcp_transmit_skb, which runs it
// for every segment and ACK.
__always_inline unsigned int established_options(struct sock *sk, u64 stamp, tcp_out_options *opts) {
  tcp_sock *tp = tcp_sk(sk);
  opts->options = 0;
  if (tp->rx_opt.tstamp_ok) {
    opts->options |= OPTION_TS;
    opts->tsval = ms_of_us(stamp) + tp->tsoffset;
    opts->tsecr = tp->rx_opt.ts_recent;
  }
  return tcp_established_options_size(tp, &opts->num_sack_blocks);
}

}  // namespace

unsigned int tcp_established_options(struct sock *sk, skbuff *skb, tcp_out_options *opts) {
  tcp_sock *tp = tcp_sk(sk);
  return established_options(sk, skb ? static_cast<u64>(skb->tstamp) : tp->tcp_mstamp, opts);
}

// ---- Windows ----------------------------------------------------------------------------

int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk->rcvbuf); }

namespace {

// Inline in the transmit path's window rule, which runs for every segment.
__always_inline u32 select_window(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int mss = icsk->ack.rcv_mss;
  // tcp_win_from_space of the free and the whole buffer, with the scale
  // setting read once and its usual positive value taken first.
  const int scale = sysctl_tcp_adv_win_scale;
  const int rcvbuf = sk->rcvbuf, room = rcvbuf - atomic_read(&sk->rmem_alloc);
  int free_space, allowed_space;
  if (likely(scale > 0)) {
    free_space = room - (room >> scale);
    allowed_space = rcvbuf - (rcvbuf >> scale);
  } else {
    free_space = room >> -scale;
    allowed_space = rcvbuf >> -scale;
  }
  int full_space = static_cast<int>(tp->window_clamp) < allowed_space ? static_cast<int>(tp->window_clamp)
                                                                      : allowed_space;
  if (mss > full_space) {
    mss = full_space;
    if (mss <= 0)
      return 0;
  }
  if (free_space < full_space / 2) {
    icsk->ack.quick = 0;
    if (tcp_under_memory_pressure()) {
      u32 cap = 4u * tp->advmss;
      if (tp->rcv_ssthresh > cap)
        tp->rcv_ssthresh = cap;
    }
    free_space &= ~((1 << tp->rx_opt.rcv_wscale) - 1);
    if (free_space < allowed_space / 16 || free_space < mss)
      return 0;
  }
  if (free_space > static_cast<int>(tp->rcv_ssthresh))
    free_space = static_cast<int>(tp->rcv_ssthresh);
  int window;
  if (tp->rx_opt.rcv_wscale) {
    window = free_space;
    int unit = 1 << tp->rx_opt.rcv_wscale;
    window = (window + unit - 1) & ~(unit - 1);
  } else {
    window = static_cast<int>(tp->rcv_wnd);
    if (window <= free_space - mss || window > free_space)
      window = (free_space / mss) * mss;
    else if (mss == full_space && free_space > window + (full_space >> 1))
      window = free_space;
  }
  return static_cast<u32>(window);
}

}  // namespace

u32 __tcp_select_window(struct sock *sk) { return select_window(sk); }

namespace {

u16 tcp_select_window(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  u32 cur_win = tcp_receive_window(tp);
  u32 new_win = select_window(sk);
  if (new_win < cur_win) {
    u32 unit = 1u << tp->rx_opt.rcv_wscale;
    new_win = (cur_win + unit - 1) & ~(unit - 1);
  }
  tp->rcv_wnd = new_win;
  tp->rcv_wup = tp->rcv_nxt;
  const unsigned int wscale = tp->rx_opt.rcv_wscale;
  u32 cap = 65535u << wscale;
  if (unlikely(!wscale) && sysctl_tcp_workaround_signed_windows)
    cap = 32767;
  new_win = (new_win < cap ? new_win : cap) >> wscale;
  if (!new_win)
    tp->pred_flags = 0;
  return static_cast<u16>(new_win);
}

constexpr u8 INET_ECN_MASK = 3, INET_ECN_ECT_0 = 2;

void tcp_ecn_send(struct sock *sk, skbuff *skb, tcphdr *th, unsigned int tcp_header_len) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(tp->ecn_flags & TCP_ECN_OK))
    return;
  inet_sock *inet = inet_sk(sk);
  if (skb->len != tcp_header_len && !before(TCP_SKB_CB(skb)->seq, tp->snd_nxt)) {
    inet->tos = static_cast<u8>((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    if (tp->ecn_flags & TCP_ECN_QUEUE_CWR) {
      tp->ecn_flags &= static_cast<u8>(~TCP_ECN_QUEUE_CWR);
      th->flags |= TCPHDR_CWR;
      skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
    }
  } else if (!tcp_ca_needs_ecn(sk)) {
    inet->tos &= static_cast<u8>(~INET_ECN_MASK);
  }
  if (tp->ecn_flags & TCP_ECN_DEMAND_CWR)
    th->flags |= TCPHDR_ECE;
}

}  // namespace

void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok, u8 *rcv_wscale,
                               u32 init_rcv_wnd) {
  if (space < 0)
    space = 0;
  if (*window_clamp == 0)
    *window_clamp = 65535u << TCP_MAX_WSCALE;
  u32 sp = static_cast<u32>(space) < *window_clamp ? static_cast<u32>(space) : *window_clamp;
  if (sp > mss)
    sp = (sp / mss) * mss;
  *rcv_wnd = sysctl_tcp_workaround_signed_windows ? (sp < 32767 ? sp : 32767) : sp;
  *rcv_wscale = 0;
  if (wscale_ok) {
    u32 s = sp;
    if (static_cast<u32>(sysctl_tcp_rmem[2]) > s)
      s = static_cast<u32>(sysctl_tcp_rmem[2]);
    if (static_cast<u32>(sysctl_rmem_max) > s)
      s = static_cast<u32>(sysctl_rmem_max);
    if (s > *window_clamp)
      s = *window_clamp;
    while (s > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
      s >>= 1;
      (*rcv_wscale)++;
    }
  }
  if (mss > (1u << *rcv_wscale)) {
    u32 init_cwnd = init_rcv_wnd ? init_rcv_wnd : tcp_default_init_rwnd(mss);
    if (*rcv_wnd > init_cwnd * mss)
      *rcv_wnd = init_cwnd * mss;
  }
  u32 cap = 65535u << *rcv_wscale;
  if (*window_clamp > cap)
    *window_clamp = cap;
}

u32 tcp_default_init_rwnd(u32 mss) {
  u32 init_rwnd = TCP_INIT_CWND * 2;
  if (mss > 1460) {
    init_rwnd = 29200 / mss;
    if (init_rwnd < 2)
      init_rwnd = 2;
  }
  return init_rwnd;
}

// ---- One segment ------------------------------------------------------------------------

// Once TCP paces by itself (a maximum pacing rate was set and no queueing
// discipline paces for it), a data packet holds the next one back for as
// long as it takes to leave at the pacing rate.
namespace {

noinline void tcp_pacing_start(struct sock *sk, const skbuff *skb, u32 rate) {
  const u64 len_ns = div_u64(static_cast<u64>(skb->len) * 1000000000ull, rate);
  hrtimer_start(&tcp_sk(sk)->pacing_timer, ktime_add_ns(ktime_get(), len_ns), HRTIMER_MODE_ABS_PINNED);
}

// Inline in __tcp_transmit_skb: most sockets do not pace by themselves.
__always_inline void tcp_internal_pacing(struct sock *sk, const skbuff *skb) {
  const u32 rate = sk->pacing_rate;
  if (sk->pacing_status != 1 || !rate || rate == ~0u)
    return;
  tcp_pacing_start(sk, skb, rate);
}

// tcp_v4_send_check's software sum of a segment with the timestamps alone,
// taken from the values its header was just built from instead of read
// back from it: the 32-bit words with an end-around carry, the 16-bit ones
// in a sum of their own that cannot overflow. Only the flag byte is read
// back (ECN marking may have changed it). Values are in host order; the
// folded, complemented result is too.
__always_inline u16 ts_segment_check(const skbuff *skb, const tcphdr *th, const struct sock *sk, u32 seq, u32 ack,
                                     u16 window, u16 urg_ptr, u32 tsval, u32 tsecr) {
  constexpr u32 doff = (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4;
  u32 halves = skb->len + IPPROTO_TCP + ntohs(inet_sk(sk)->inet_sport) + ntohs(sk->dport) +
               ((doff << 12) | th->flags) + window + urg_ptr + (TCP_TS_OPTION_WORD >> 16) +
               (TCP_TS_OPTION_WORD & 0xffff);
  u32 sum = csum_add(halves, seq);
  sum = csum_add(sum, ack);
  sum = csum_add(sum, tsval);
  sum = csum_add(sum, tsecr);
  sum = csum_add(sum, skb->csum);
  sum = csum_add(sum, be32_to_cpu(inet_sk(sk)->inet_saddr));
  sum = csum_add(sum, be32_to_cpu(sk->daddr));
  // The fold: the upper half of the sum plus itself rotated by 16 bits
  // holds the halves' end-around sum.
  sum += ror32(sum, 16);
  return static_cast<u16>(~sum >> 16);
}

}  // namespace

int __tcp_transmit_skb(struct sock *sk, skbuff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  inet_sock *inet = inet_sk(sk);
  BUG_ON(!skb || !tcp_skb_pcount(skb));
  skbuff *oskb = nullptr;
  if (clone_it) {
    TCP_SKB_CB(skb)->tx.in_flight = (TCP_SKB_CB(skb)->end_seq - tp->snd_una) & 0x3FFFFFFF;
    oskb = skb;
    skb = skb_cloned(oskb) ? __pskb_copy_fclone(oskb, static_cast<int>(skb_headroom(oskb)), gfp_mask, true)
                           : skb_clone(oskb, gfp_mask);
    if (!skb)
      return -ENOBUFS;
  }
  tcp_seg_cb *tcb = TCP_SKB_CB(skb);
  // The usual established segment carries the timestamps alone (no SACK
  // blocks due): its two values are kept apart, and the options record is
  // made only for the others.
  const bool ts_only = likely(!(tcb->tcp_flags & TCPHDR_SYN)) && tp->rx_opt.tstamp_ok &&
                       !(tp->rx_opt.num_sacks + tp->rx_opt.dsack);
  tcp_out_options opts;
  u32 tsval = 0, tsecr = 0;
  unsigned int tcp_options_size;
  if (ts_only) {
    tsval = ms_of_us(tp->tcp_mstamp) + tp->tsoffset;
    tsecr = tp->rx_opt.ts_recent;
    tcp_options_size = TCPOLEN_TSTAMP_ALIGNED;
  } else {
    tcp_zero_words<sizeof(opts)>(&opts);
    if (tcb->tcp_flags & TCPHDR_SYN) {
      // The SYN's options read its send time from the packet.
      skb->tstamp = static_cast<s64>(tp->tcp_mstamp);
      tcp_options_size = tcp_syn_options(sk, skb, &opts);
    } else {
      tcp_options_size = established_options(sk, tp->tcp_mstamp, &opts);
    }
  }
  unsigned int tcp_header_size = tcp_options_size + sizeof(tcphdr);

  // With nothing else of the socket queued below TCP (its write-memory
  // count less the base 1 under the true size of a one-byte packet), the
  // packet cannot overtake one of its own on another transmit queue.
  skb->ooo_okay = atomic_read(&sk->wmem_alloc) - 1 < static_cast<int>(SKB_TRUESIZE(1));
  skb->pfmemalloc = 0;
  skb_push_inline(skb, tcp_header_size);
  skb_reset_transport_header(skb);
  skb_orphan(skb);
  skb->sk = sk;
  skb->destructor = skb->truesize == TCP_PURE_ACK_TRUESIZE ? __sock_wfree : tcp_wfree;
  if (sk->txhash) {
    skb->hash = sk->txhash;
    skb->l4_hash = 1;
    skb->sw_hash = 0;
  }
  atomic_add(static_cast<int>(skb->truesize), &sk->wmem_alloc);
  skb->dst_pending_confirm = sk->dst_pending_confirm;

  tcphdr *th = reinterpret_cast<tcphdr *>(skb->data);
  th->source = inet->inet_sport;
  th->dest = sk->dport;
  th->seq = cpu_to_be32(tcb->seq);
  th->ack_seq = cpu_to_be32(rcv_nxt);
  th->doff_res = static_cast<u8>((tcp_header_size >> 2) << 4);
  th->flags = tcb->tcp_flags;
  th->check = 0;
  th->urg_ptr = 0;
  u16 urg_ptr = 0;  // host order, for the inline checksum below
  if (unlikely(tp->snd_up != tp->snd_una) && before(tcb->seq, tp->snd_up)) {
    if (before(tp->snd_up, tcb->seq + 0x10000)) {
      urg_ptr = static_cast<u16>(tp->snd_up - tcb->seq);
      th->flags |= TCPHDR_URG;
    } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
      urg_ptr = 0xFFFF;
      th->flags |= TCPHDR_URG;
    }
    th->urg_ptr = htons(urg_ptr);
  }
  // The timestamps alone: the three words tcp_options_write would write.
  if (ts_only) {
    __be32 *ptr = reinterpret_cast<__be32 *>(th + 1);
    ptr[0] = cpu_to_be32(TCP_TS_OPTION_WORD);
    ptr[1] = cpu_to_be32(tsval);
    ptr[2] = cpu_to_be32(tsecr);
  } else {
    tcp_options_write(reinterpret_cast<__be32 *>(th + 1), tp, &opts);
  }
  skb_shinfo(skb)->gso_type = static_cast<unsigned short>(sk->gso_type);
  u16 window;  // host order
  if (likely(!(tcb->tcp_flags & TCPHDR_SYN))) {
    window = tcp_select_window(sk);
    th->window = htons(window);
    tcp_ecn_send(sk, skb, th, tcp_header_size);
  } else {
    window = static_cast<u16>(tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535);
    th->window = htons(window);
  }
  // IPv4's software check of the usual segment runs inline, from the
  // values the header was built from.
  const inet_connection_sock_af_ops *af_ops = icsk->af_ops;
  if (likely(ts_only) && af_ops->ipv4_send_check && skb->ip_summed != CHECKSUM_PARTIAL)
    th->check = cpu_to_be16(ts_segment_check(skb, th, sk, tcb->seq, rcv_nxt, window, urg_ptr, tsval, tsecr));
  else
    af_ops->send_check(sk, skb);

  if (likely(tcb->tcp_flags & TCPHDR_ACK) && rcv_nxt == tp->rcv_nxt) {
    if (icsk->ack.quick) {
      if (tcp_skb_pcount(skb) >= icsk->ack.quick) {
        icsk->ack.quick = 0;
        icsk->ack.ato = TCP_ATO_MIN;
      } else {
        icsk->ack.quick = static_cast<u8>(icsk->ack.quick - tcp_skb_pcount(skb));
      }
    }
    icsk->ack.pending = 0;
    icsk->ack.blocked = 0;
  }
  if (skb->len != tcp_header_size) {
    if (!tcp_packets_in_flight(tp))
      tcp_ca_event(sk, 0);  // the first data after idle
    u32 now = static_cast<u32>(jiffies);
    tp->lsndtime = now;
    if (now - icsk->ack.lrcvtime < icsk->ack.ato)
      icsk->ack.pingpong = 1;
    tp->data_segs_out += tcp_skb_pcount(skb);
    tcp_internal_pacing(sk, skb);
  }
  tp->segs_out += tcp_skb_pcount(skb);
  skb_shinfo(skb)->gso_segs = static_cast<unsigned short>(tcp_skb_pcount(skb));
  skb_shinfo(skb)->gso_size = tcb->tcp_gso_size;
  skb->tstamp = 0;
  tcp_zero_words<24>(skb->cb);

  // IPv4 output inline: a call level less for every segment and ACK.
  int err = af_ops->ipv4_queue_xmit ? ip_queue_xmit_inline(sk, skb, &inet->cork.fl4)
                                    : af_ops->queue_xmit(sk, skb, &inet->cork.fl4);
  if (unlikely(err > 0)) {
    tcp_enter_cwr(sk);
    err = err == NET_XMIT_CN ? 0 : err;
  }
  if (!err && oskb) {
    oskb->tstamp = static_cast<s64>(tp->tcp_mstamp);
    tcp_rate_skb_sent(sk, oskb);
  }
  return err;
}

void tcp_event_new_data_sent(struct sock *sk, skbuff *skb) {
  if (tcp_new_data_sent(sk, skb))
    tcp_rearm_rto(sk);
}

// ---- The active open ---------------------------------------------------------------------

void tcp_connect_queue_skb(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_seg_cb *tcb = TCP_SKB_CB(skb);
  tcb->end_seq += skb->len;
  __skb_queue_tail(&sk->write_queue, skb);
  sk->wmem_queued += static_cast<int>(skb->truesize);
  sk_mem_charge(sk, static_cast<int>(skb->truesize));
  tp->write_seq = tcb->end_seq;
  tp->packets_out += tcp_skb_pcount(skb);
}

namespace {

void tcp_connect_init(struct sock *sk) {
  dst_entry *dst = sk->dst_cache;
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  tp->tcp_header_len = sizeof(tcphdr);
  if (n->sysctl_tcp_timestamps)
    tp->tcp_header_len += TCPOLEN_TSTAMP_ALIGNED;
  if (tp->rx_opt.user_mss)
    tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
  tp->max_window = 0;
  tcp_mtup_init(sk);
  tcp_sync_mss(sk, dst ? tcp_dst_mtu(dst) : 0);
  tcp_ca_dst_init(sk, dst);
  if (!tp->window_clamp && dst)
    tp->window_clamp = dst_metric_raw(dst, RTAX_WINDOW);
  tp->advmss = tcp_mss_clamp(tp, dst ? tcp_dst_advmss(dst) : TCP_MSS_DEFAULT);
  tcp_initialize_rcv_mss(sk);
  if ((sk->userlocks & SOCK_RCVBUF_LOCK) &&
      (tp->window_clamp > static_cast<u32>(tcp_full_space(sk)) || tp->window_clamp == 0))
    tp->window_clamp = static_cast<u32>(tcp_full_space(sk));
  u8 rcv_wscale;
  u32 mss = tp->advmss;
  if (tp->rx_opt.ts_recent_stamp)
    mss -= tp->tcp_header_len - sizeof(tcphdr);
  tcp_select_initial_window(tcp_full_space(sk), mss, &tp->rcv_wnd, &tp->window_clamp,
                            n->ipv4.sysctl_tcp_window_scaling, &rcv_wscale,
                            dst ? dst_metric_raw(dst, RTAX_INITRWND) : 0);
  tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
  tp->rcv_ssthresh = tp->rcv_wnd;
  sk->err = 0;
  sock_reset_flag(sk, SOCK_DONE);
  tp->snd_wnd = 0;
  tp->snd_wl1 = 0;
  tcp_write_queue_purge(sk);
  tp->snd_una = tp->write_seq;
  tp->snd_sml = tp->write_seq;
  tp->snd_up = tp->write_seq;
  tp->snd_nxt = tp->write_seq;
  if (likely(!tp->repair))
    tp->rcv_nxt = 0;
  else
    tp->rcv_tstamp = static_cast<u32>(jiffies);
  tp->rcv_wup = tp->rcv_nxt;
  tp->copied_seq = tp->rcv_nxt;
  inet_csk(sk)->rto = TCP_TIMEOUT_INIT;
  inet_csk(sk)->retransmits = 0;
  tcp_clear_retrans(tp);
}

void tcp_ecn_send_syn(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  bool use_ecn = sock_net(sk)->ipv4.sysctl_tcp_ecn == 1 || tcp_ca_needs_ecn(sk) || tcp_dst_wants_ecn(sk->dst_cache);
  tp->ecn_flags = 0;
  if (use_ecn) {
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
    tp->ecn_flags = TCP_ECN_OK;
    if (tcp_ca_needs_ecn(sk))
      inet_sk(sk)->tos = static_cast<u8>((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
  }
}

}  // namespace

int tcp_connect(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (inet_csk(sk)->af_ops->rebuild_header(sk))
    return -EHOSTUNREACH;
  tcp_connect_init(sk);
  if (unlikely(tp->repair)) {
    tcp_finish_connect(sk, nullptr);
    return 0;
  }
  skbuff *buff = sk_stream_alloc_skb(sk, 0, sk->allocation, true);
  if (unlikely(!buff))
    return -ENOBUFS;
  tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
  tcp_mstamp_refresh(tp);
  tp->retrans_stamp = tcp_time_stamp(tp);
  tcp_connect_queue_skb(sk, buff);
  tcp_ecn_send_syn(sk, buff);
  int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff) : __tcp_transmit_skb(sk, buff, 1, sk->allocation, tp->rcv_nxt);
  if (err == -ECONNREFUSED)
    return err;
  tp->snd_nxt = tp->write_seq;
  tp->pushed_seq = tp->write_seq;
  if (sk->send_head)
    tp->snd_nxt = tp->pushed_seq = TCP_SKB_CB(sk->send_head)->seq;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->rto, TCP_RTO_MAX);
  return 0;
}

int tcp_send_synack(struct sock *sk) {
  skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN))
    return -EFAULT;
  if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
    if (skb_cloned(skb)) {
      skbuff *nskb = skb_copy(skb, GFP_ATOMIC);
      if (!nskb)
        return -ENOMEM;
      // The private copy takes the original's place and memory charge.
      __skb_unlink(skb, &sk->write_queue);
      __skb_queue_head(&sk->write_queue, nskb);
      sk->wmem_queued -= static_cast<int>(skb->truesize);
      sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
      __kfree_skb(skb);
      sk->wmem_queued += static_cast<int>(nskb->truesize);
      sk_mem_charge(sk, static_cast<int>(nskb->truesize));
      skb = nskb;
    }
    tcp_seg_cb *cb = TCP_SKB_CB(skb);
    cb->tcp_flags |= TCPHDR_ACK;
    cb->tcp_flags &= static_cast<u8>(~TCPHDR_CWR);
    if (!(tcp_sk(sk)->ecn_flags & TCP_ECN_OK)) {
      cb->tcp_flags &= static_cast<u8>(~TCPHDR_ECE);
    } else if (tcp_ca_needs_ecn(sk)) {
      inet_sk(sk)->tos = static_cast<u8>((inet_sk(sk)->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
    }
  }
  return __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tcp_sk(sk)->rcv_nxt);
}

// ---- FIN, reset, ACKs and probes -----------------------------------------------------------

void tcp_send_fin(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *tskb = skb_queue_empty(&sk->write_queue) ? nullptr : skb_peek_tail(&sk->write_queue);
  if (tskb && (sk->send_head || tcp_under_memory_pressure())) {
  coalesce:
    TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
    TCP_SKB_CB(tskb)->end_seq++;
    tp->write_seq++;
    if (!sk->send_head) {
      // Already sent: the FIN goes out with its retransmission.
      tp->snd_nxt++;
      return;
    }
  } else {
    skbuff *skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->allocation);
    if (unlikely(!skb)) {
      if (tskb)
        goto coalesce;
      return;
    }
    skb->rbnode = {};
    skb_reserve(skb, MAX_TCP_HEADER);
    sk_forced_mem_schedule(sk, static_cast<int>(skb->truesize));
    tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
    __skb_queue_tail(&sk->write_queue, skb);
    if (!sk->send_head) {
      sk->send_head = skb;
      tcp_chrono_start(sk, TCP_CHRONO_BUSY);
    }
    if (!tp->highest_sack)
      tp->highest_sack = skb;
    sk->wmem_queued += static_cast<int>(skb->truesize);
    sk_mem_charge(sk, static_cast<int>(skb->truesize));
    tp->write_seq = TCP_SKB_CB(skb)->end_seq;
  }
  __tcp_push_pending_frames(sk, tcp_current_mss(sk), TCP_NAGLE_OFF);
}

namespace {

__always_inline u32 acceptable_seq(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 wnd_end = tp->snd_una + tp->snd_wnd;
  if (!before(wnd_end, tp->snd_nxt) ||
      (tp->rx_opt.wscale_ok && ((tp->snd_nxt - wnd_end) < (1u << tp->rx_opt.rcv_wscale))))
    return tp->snd_nxt;
  return wnd_end;
}

}  // namespace

u32 tcp_acceptable_seq(const struct sock *sk) { return acceptable_seq(sk); }

void tcp_send_active_reset(struct sock *sk, gfp_t priority) {
  skbuff *skb = alloc_skb(MAX_TCP_HEADER, priority);
  if (!skb)
    return;
  skb_reserve(skb, MAX_TCP_HEADER);
  tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
  tcp_mstamp_refresh(tcp_sk(sk));
  __tcp_transmit_skb(sk, skb, 0, priority, tcp_sk(sk)->rcv_nxt);
}

void __tcp_send_ack(struct sock *sk, u32 rcv_nxt) {
  if (sk->state == TCP_CLOSE)
    return;
  skbuff *buff = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN);
  if (unlikely(!buff)) {
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->ack.ato = TCP_ATO_MIN;
    icsk->ack.timeout = jiffies + TCP_DELACK_MAX;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
    return;
  }
  skb_reserve(buff, MAX_TCP_HEADER);
  tcp_init_nondata_skb(buff, acceptable_seq(sk), TCPHDR_ACK);
  buff->truesize = TCP_PURE_ACK_TRUESIZE;
  __tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC, rcv_nxt);
}

void tcp_send_ack(struct sock *sk) { __tcp_send_ack(sk, tcp_sk(sk)->rcv_nxt); }

void tcp_send_delayed_ack(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  unsigned long ato = icsk->ack.ato;
  if (ato > TCP_DELACK_MIN) {
    unsigned long max_ato = 50;
    if (icsk->ack.pingpong || (icsk->ack.pending & ICSK_ACK_PUSHED))
      max_ato = TCP_DELACK_MAX;
    if (tp->srtt_us) {
      unsigned long rtt = usecs_to_jiffies(tp->srtt_us >> 3);
      if (rtt < TCP_DELACK_MIN)
        rtt = TCP_DELACK_MIN;
      if (rtt < max_ato)
        max_ato = rtt;
    }
    if (ato > max_ato)
      ato = max_ato;
  }
  unsigned long timeout = jiffies + ato;
  if (icsk->ack.pending & ICSK_ACK_TIMER) {
    if (icsk->ack.blocked || time_before_eq(icsk->ack.timeout, jiffies + (ato >> 2))) {
      tcp_send_ack(sk);
      return;
    }
    if (!time_before(timeout, icsk->ack.timeout))
      timeout = icsk->ack.timeout;
  }
  icsk->ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
  icsk->ack.timeout = timeout;
  sk_reset_timer(sk, &icsk->delack_timer, timeout);
}

namespace {

int tcp_xmit_probe_skb(struct sock *sk, int urgent) {
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC | __GFP_NOWARN);
  if (!skb)
    return -1;
  skb_reserve(skb, MAX_TCP_HEADER);
  tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
  return __tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC, tp->rcv_nxt);
}

}  // namespace

void tcp_send_window_probe(struct sock *sk) {
  if (sk->state == TCP_ESTABLISHED) {
    tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
    tcp_mstamp_refresh(tcp_sk(sk));
    tcp_xmit_probe_skb(sk, 0);
  }
}

int tcp_write_wakeup(struct sock *sk, int) {
  tcp_sock *tp = tcp_sk(sk);
  if (sk->state == TCP_CLOSE)
    return -1;
  skbuff *skb = sk->send_head;
  u32 wnd_end = tp->snd_una + tp->snd_wnd;
  if (skb && before(TCP_SKB_CB(skb)->seq, wnd_end)) {
    unsigned int mss = tcp_current_mss(sk);
    unsigned int seg_size = wnd_end - TCP_SKB_CB(skb)->seq;
    if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
      tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
    if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
      seg_size = seg_size < mss ? seg_size : mss;
      TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
      if (tcp_fragment(sk, skb, seg_size, mss, GFP_ATOMIC))
        return -1;
    } else if (!tcp_skb_pcount(skb)) {
      tcp_skb_pcount_set(skb, 1);
    }
    TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
    int err = __tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC, tp->rcv_nxt);
    if (!err)
      tcp_event_new_data_sent(sk, skb);
    return err;
  }
  if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
    tcp_xmit_probe_skb(sk, 1);
  return tcp_xmit_probe_skb(sk, 0);
}

void tcp_send_probe0(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int err = tcp_write_wakeup(sk, 0);
  if (tp->packets_out || !sk->send_head) {
    icsk->probes_out = 0;
    icsk->backoff = 0;
    return;
  }
  unsigned long cap;
  if (err <= 0) {
    if (icsk->backoff < sock_net(sk)->ipv4.sysctl_tcp_retries2)
      icsk->backoff++;
    icsk->probes_out++;
    cap = TCP_RTO_MAX;
  } else {
    if (!icsk->probes_out)
      icsk->probes_out = 1;
    cap = TCP_RESOURCE_PROBE_INTERVAL;
  }
  unsigned long base = icsk->rto > TCP_RTO_MIN ? icsk->rto : TCP_RTO_MIN;
  u64 when = static_cast<u64>(base) << icsk->backoff;
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, static_cast<unsigned long>(when < cap ? when : cap), TCP_RTO_MAX);
}

}  // namespace zavik
