// The receive engine's top: option parsing, the acceptability tests with
// challenge ACKs, acknowledgement processing, header prediction and the
// connection state machine.
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/net.h>
#include <zavik/random.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>
#include "tcp_ack_rtt.h"
#include "tcp_data_recv.h"
#include "tcp_rcv_rtt.h"

namespace zavik {

// Takes each TCP segment handed to a socket and decides whether it is acceptable, what it
// acknowledges and which state the connection enters next. A segment matching the header
// prediction goes through the short path of tcp_rcv_established; the others are parsed, validated
// by tcp_validate_incoming, passed to tcp_ack and only then queued as data. tcp_rcv_state_process
// keeps the same order for the other states and adds the handshake and closing transitions. The
// steps share the tcp_sock: option parsing leaves its results in rx_opt, which the timestamp
// checks and tcp_ack read afterwards, and a changed send window rebuilds pred_flags.
int sysctl_tcp_dsack = 1;
// Scales the random per-second budget drawn in tcp_send_challenge_ack; at 0 the budget is 0 and no
// challenge ACK is sent.
int sysctl_tcp_challenge_ack_limit = 1000;
int sysctl_tcp_invalid_ratelimit = 50;  // jiffies
int sysctl_tcp_fack;
int sysctl_tcp_slow_start_after_idle = 1;

namespace {

inline u32 seconds_clock() { return static_cast<u32>(get_seconds()); }

// True when the payload's checksum, still unverified, is wrong.
__always_inline bool tcp_checksum_complete_user(skbuff *skb) {
  // The cheap tests come first: a checksum already verified or not needing a check ends the
  // expression before __skb_checksum_complete has to sum the data.
  return skb->ip_summed != CHECKSUM_UNNECESSARY && skb->ip_summed != CHECKSUM_PARTIAL && !skb->csum_valid &&
         __skb_checksum_complete(skb) != 0;
}

}  // namespace

// ---- Options ----------------------------------------------------------------------------

void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, tcp_fastopen_cookie *foc, bool exp) {
  // An early return leaves foc untouched, so the caller's initial value still stands. Only a SYN
  // may carry the option, and a negative or odd length is ignored.
  if (!foc || !syn || len < 0 || (len & 1))
    return;
  // Three results reach foc->len: 4 to 16 when a cookie was copied, 0 for an option without a
  // cookie, and -1 for an even length outside the range. A length of 2 or 18 therefore gives -1
  // and val is not written.
  if (len >= 4 && len <= 16)
    memcpy(foc->val, cookie, static_cast<size_t>(len));
  else if (len != 0)
    len = -1;
  foc->len = static_cast<s8>(len);
  foc->exp = exp;
}

// Walks the options by kind and length and stores what it accepts in opt_rx. With estab set, the
// options negotiated in the handshake (MSS, window scale, SACK permitted) are skipped, so a later
// segment cannot change them. Only saw_tstamp is cleared at the start; the other fields keep their
// old values when the option is absent, so a caller that reuses opt_rx must reset them itself.
void tcp_parse_options(const net *n, const skbuff *skb, tcp_rx_options *opt_rx, int estab, tcp_fastopen_cookie *foc) {
  const tcphdr *th = tcp_hdr(skb);
  const unsigned char *ptr = reinterpret_cast<const unsigned char *>(th + 1);
  int length = static_cast<int>(__tcp_hdrlen(th)) - static_cast<int>(sizeof(tcphdr));
  bool syn = th->flags & TCPHDR_SYN;
  opt_rx->saw_tstamp = 0;
  while (length > 0) {
    int opcode = *ptr++;
    if (opcode == TCPOPT_EOL)
      return;
    if (opcode == TCPOPT_NOP) {
      length--;
      continue;
    }
    // Kinds other than EOL and NOP need a length byte. With a single byte left, reading one would
    // go past the header.
    if (length < 2)
      return;
    int opsize = *ptr++;
    if (opsize < 2 || opsize > length)
      return;  // a malformed or partial option ends the walk
    switch (opcode) {
    case TCPOPT_MSS:
      if (opsize == TCPOLEN_MSS && syn && !estab) {
        u16 in_mss = get_be16(ptr);
        // An MSS of 0 is ignored, and the user's own limit wins when it is smaller: a peer's 1460
        // with user_mss 1200 gives a clamp of 1200, while user_mss 0 means no limit.
        if (in_mss) {
          if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
            in_mss = opt_rx->user_mss;
          opt_rx->mss_clamp = in_mss;
        }
      }
      break;
    case TCPOPT_WINDOW:
      if (opsize == TCPOLEN_WINDOW && syn && !estab && n->ipv4.sysctl_tcp_window_scaling) {
        unsigned int snd_wscale = *ptr;
        opt_rx->wscale_ok = 1;
        // An oversized shift is reduced to TCP_MAX_WSCALE rather than refused, so the connection
        // still gets scaling. The message is rate limited because the peer controls how often it
        // would appear.
        if (snd_wscale > TCP_MAX_WSCALE) {
          if (net_ratelimit())
            pr_info("TCP: %s: Illegal window scaling value %d > %u received\n", "tcp_parse_options", snd_wscale,
                    TCP_MAX_WSCALE);
          snd_wscale = TCP_MAX_WSCALE;
        }
        opt_rx->snd_wscale = snd_wscale & 0xf;
      }
      break;
    case TCPOPT_TIMESTAMP:
      // On an established connection the option counts only if it was negotiated; during the
      // handshake the sysctl decides.
      if (opsize == TCPOLEN_TIMESTAMP &&
          ((estab && opt_rx->tstamp_ok) || (!estab && n->sysctl_tcp_timestamps))) {
        opt_rx->saw_tstamp = 1;
        opt_rx->rcv_tsval = get_be32(ptr);
        opt_rx->rcv_tsecr = get_be32(ptr + 4);
      }
      break;
    case TCPOPT_SACK_PERM:
      if (opsize == TCPOLEN_SACK_PERM && syn && !estab && n->ipv4.sysctl_tcp_sack) {
        opt_rx->sack_ok = TCP_SACK_SEEN;
        opt_rx->num_sacks = 0;
        opt_rx->dsack = 0;
      }
      break;
    case TCPOPT_SACK:
      // The blocks are not decoded here. The option's offset from the start of the TCP header is
      // saved in the segment's own sacked field, and tcp_ack takes a non-zero value as the sign
      // that SACK blocks are present. After a 20-byte header and two NOPs the offset is 22. The
      // length must hold a whole number of blocks.
      if (opsize >= TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK &&
          !((opsize - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK) && opt_rx->sack_ok)
        TCP_SKB_CB(skb)->sacked = static_cast<u8>((ptr - 2) - reinterpret_cast<const unsigned char *>(th));
      break;
    case TCPOPT_FASTOPEN:
      tcp_parse_fastopen_option(opsize - TCPOLEN_FASTOPEN_BASE, ptr, syn, foc, false);
      break;
    case TCPOPT_EXP:
      if (opsize >= TCPOLEN_EXP_FASTOPEN_BASE && get_be16(ptr) == TCPOPT_FASTOPEN_MAGIC)
        tcp_parse_fastopen_option(opsize - TCPOLEN_EXP_FASTOPEN_BASE, ptr + 2, syn, foc, true);
      break;
    default:
      break;
    }
    // Kind and length were consumed above, hence the minus 2. This also steps over unknown options
    // and those whose case refused them.
    ptr += opsize - 2;
    length -= opsize;
  }
}

namespace {

// The established form: the aligned timestamp block is read in place.
bool tcp_fast_parse_options(const net *n, const skbuff *skb, const tcphdr *th, tcp_sock *tp) {
  // No options at all, so saw_tstamp must be cleared by hand: a value left from an earlier segment
  // would otherwise be put through the PAWS test again.
  if (tcp_doff(th) == sizeof(tcphdr) / 4) {
    tp->rx_opt.saw_tstamp = 0;
    return false;
  }
  // Expects 8 header words, 20 bytes of header plus 12 of padded timestamp, and checks the first
  // option word before trusting the layout. Any other shape falls through to the full parser.
  if (tp->rx_opt.tstamp_ok && tcp_doff(th) == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 4) {
    const u8 *p = reinterpret_cast<const u8 *>(th + 1);
    if (get_be32(p) == TCP_TS_OPTION_WORD) {
      tp->rx_opt.saw_tstamp = 1;
      tp->rx_opt.rcv_tsval = get_be32(p + 4);
      u32 ecr = get_be32(p + 8);
      // The peer echoes our timestamp with this socket's offset added, so the offset is taken off
      // again. Zero means that nothing was echoed and must stay zero, or later checks would take
      // it for a real time.
      tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
      return true;
    }
  }
  tcp_parse_options(n, skb, &tp->rx_opt, 1, nullptr);
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
    tp->rx_opt.rcv_tsecr -= tp->tsoffset;
  return true;
}

}  // namespace

// ---- PAWS and acceptability -------------------------------------------------------------

bool tcp_paws_check(const tcp_rx_options *rx_opt, int paws_win) {
  // The signed difference keeps the comparison right across wraparound. With paws_win 1 and
  // ts_recent 1000, a tsval of 999 passes and 998 goes on to the tests below.
  if (static_cast<s32>(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
    return true;
  // After 24 days without an update the 32-bit timestamp may have moved so far that the sign of
  // the difference means nothing, so the old value no longer refuses a segment. A ts_recent of 0
  // means none is recorded, which also passes.
  if (static_cast<s32>(seconds_clock()) >= rx_opt->ts_recent_stamp + TCP_PAWS_24DAYS)
    return true;
  return !rx_opt->ts_recent;
}

namespace {

// A pure ACK that only arrived out of order: accepted despite PAWS.
bool tcp_disordered_ack(const struct sock *sk, const skbuff *skb) {
  const tcp_sock *tp = tcp_sk(sk);
  const tcphdr *th = tcp_hdr(skb);
  u32 seq = TCP_SKB_CB(skb)->seq, ack = TCP_SKB_CB(skb)->ack_seq;
  // The segment must carry no data, sit exactly at rcv_nxt, repeat snd_una and not raise the send
  // window, so nothing is lost by treating it as a plain duplicate. Its timestamp may lag by about
  // one RTO, converted from jiffies to timestamp units: an rto of 30 allows 30 * 1024 / 100 = 307.
  return (th->flags & TCPHDR_ACK) && seq == TCP_SKB_CB(skb)->end_seq && seq == tp->rcv_nxt && ack == tp->snd_una &&
         !after(seq, tp->snd_wl1) &&
         !(seq == tp->snd_wl1 && (static_cast<u32>(ntohs(th->window)) << tp->rx_opt.snd_wscale) > tp->snd_wnd) &&
         static_cast<s32>(tp->rx_opt.ts_recent - tp->rx_opt.rcv_tsval) <=
             static_cast<s32>(inet_csk(sk)->rto * 1024 / 100);
}

bool tcp_paws_discard(const struct sock *sk, const skbuff *skb) {
  const tcp_sock *tp = tcp_sk(sk);
  return !tcp_paws_check(&tp->rx_opt, 1) && !tcp_disordered_ack(sk, skb);
}

// Accepts a segment that touches the receive window. The left edge is rcv_wup, not rcv_nxt, so a
// segment is still taken when it only repeats data received since the last window was sent. With
// rcv_wup 1000, rcv_nxt 1500 and 4000 bytes of window left, it must end at 1000 or later and start
// at 5500 or earlier.
bool tcp_sequence(const tcp_sock *tp, u32 seq, u32 end_seq) {
  return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + tcp_receive_window(tp));
}

// Shared by all sockets: the second the budget belongs to, and how many challenge ACKs are left in
// it.
u32 challenge_second, challenge_left;

// Returns true when the last reply was less than the limit ago, and leaves the stamp alone then,
// so a steady stream of bad segments still gets one reply per interval. A stamp of 0 means no
// reply yet. A negative elapsed time, after the 32-bit clock wrapped past the stamp, does not
// limit.
bool __tcp_oow_rate_limited(u32 *last_oow_ack_time) {
  if (*last_oow_ack_time) {
    s32 elapsed = static_cast<s32>(static_cast<u32>(jiffies) - *last_oow_ack_time);
    if (elapsed >= 0 && elapsed < sysctl_tcp_invalid_ratelimit)
      return true;
  }
  *last_oow_ack_time = static_cast<u32>(jiffies);
  return false;
}

}  // namespace

// Returning true tells the caller to stay silent. Two ends that each consider the other's pure ACK
// invalid could otherwise answer one another without end.
bool tcp_oow_rate_limited(net *, const skbuff *skb, u32 *last_oow_ack_time) {
  // Data without SYN cannot be part of an ACK loop.
  if (TCP_SKB_CB(skb)->seq != TCP_SKB_CB(skb)->end_seq && !(tcp_hdr(skb)->flags & TCPHDR_SYN))
    return false;
  return __tcp_oow_rate_limited(last_oow_ack_time);
}

// Two limits apply: the socket's own interval, which shares its stamp with the duplicate ACKs of
// tcp_validate_incoming, and then the global budget per second. The socket's stamp is renewed even
// if the global budget turns out to be spent.
void tcp_send_challenge_ack(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (__tcp_oow_rate_limited(&tp->last_oow_ack_time))
    return;
  u32 now = static_cast<u32>(jiffies / 100);
  if (now != challenge_second) {
    u32 limit = static_cast<u32>(sysctl_tcp_challenge_ack_limit);
    challenge_second = now;
    // Half the limit plus a random part below the limit. With 1000 that is 500 plus 0 to 999, so
    // between 500 and 1499 in a second. The 64-bit product shifted by 32 scales the random number
    // without a division.
    challenge_left = (limit + 1) / 2 + static_cast<u32>((static_cast<u64>(limit) * get_random_u32()) >> 32);
  }
  if (challenge_left > 0) {
    challenge_left--;
    tcp_send_ack(sk);
  }
}

void tcp_send_dupack(struct sock *sk, const skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  const tcp_seg_cb *cb = TCP_SKB_CB(skb);
  // Data starting before rcv_nxt is at least partly a repeat, a hint that our ACK was lost, so
  // quick ACKs are switched on.
  if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
    tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
    if (tp->rx_opt.sack_ok && sysctl_tcp_dsack) {
      // The D-SACK block reports only the part already received. With rcv_nxt 2000, a segment 1000
      // to 2500 is reported as 1000 to 2000.
      u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
      tp->rx_opt.dsack = 1;
      tp->duplicate_sack[0] = {cb->seq, end_seq};
    }
  }
  tcp_send_ack(sk);
}

namespace {

bool rst_seq_acceptable(const struct sock *sk, const tcp_sock *tp, u32 seq) {
  if (seq == tp->rcv_nxt)
    return true;
  // After the peer's FIN, which used one sequence number, a RST may still carry the number of that
  // FIN, one below rcv_nxt.
  if (seq == tp->rcv_nxt - 1 && (tcpf(sk->state) & (tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_LAST_ACK) | tcpf(TCP_CLOSING))))
    return true;
  // With a hole in the received data, the peer's next sequence number can be the end of the
  // highest SACKed block rather than rcv_nxt, so a RST exactly there counts too. The blocks are
  // not assumed to be in order; the highest end is searched for.
  if (tp->rx_opt.sack_ok && tp->rx_opt.num_sacks > 0) {
    u32 max_sack = tp->selective_acks[0].end_seq;
    for (unsigned int i = 1; i < tp->rx_opt.num_sacks; i++)
      if (after(tp->selective_acks[i].end_seq, max_sack))
        max_sack = tp->selective_acks[i].end_seq;
    return seq == max_sack;
  }
  return false;
}

}  // namespace

// Runs the checks in order: timestamp, window, RST, SYN. On false the segment has already been
// dropped, and tcp_reset may have closed the socket, so a caller must return without touching skb
// again.
bool tcp_validate_incoming(struct sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  const tcp_seg_cb *cb = TCP_SKB_CB(skb);
  bool rst = th->flags & TCPHDR_RST, syn = th->flags & TCPHDR_SYN;

  if (tcp_fast_parse_options(sock_net(sk), skb, th, tp) && tp->rx_opt.saw_tstamp && tcp_paws_discard(sk, skb)) {
    if (!rst) {
      if (!tcp_oow_rate_limited(sock_net(sk), skb, &tp->last_oow_ack_time))
        tcp_send_dupack(sk, skb);
      goto discard;
    }
    // A RST is not refused by PAWS: its sequence number decides.
  }

  if (!tcp_sequence(tp, cb->seq, cb->end_seq)) {
    if (!rst) {
      // A SYN outside the window takes the same way as one inside it: a challenge ACK, not a
      // duplicate ACK.
      if (syn)
        goto syn_challenge;
      if (!tcp_oow_rate_limited(sock_net(sk), skb, &tp->last_oow_ack_time))
        tcp_send_dupack(sk, skb);
    } else if (cb->seq == tp->rcv_nxt - 1 &&
               (tcpf(sk->state) & (tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_LAST_ACK) | tcpf(TCP_CLOSING)))) {
      tcp_reset(sk);
    }
    goto discard;
  }

  // Being inside the window is not enough for a RST. One that matches no expected number gets a
  // challenge ACK; a peer that really lost the connection answers that with a RST carrying the
  // exact number.
  if (rst) {
    if (rst_seq_acceptable(sk, tp, cb->seq)) {
      tcp_reset(sk);
    } else {
      if (tp->syn_fastopen && !tp->data_segs_in && sk->state == TCP_ESTABLISHED)
        tcp_fastopen_active_disable(sk);
      tcp_send_challenge_ack(sk);
    }
    goto discard;
  }

  if (syn) {
  syn_challenge:
    tcp_send_challenge_ack(sk);
    goto discard;
  }
  return true;

discard:
  tcp_drop(sk, skb);
  return false;
}

// ---- Acknowledgements --------------------------------------------------------------------

namespace {

void tcp_snd_una_update(tcp_sock *tp, u32 ack) {
  // The unsigned difference survives wraparound: from 0xFFFFFF00 to 0x100 is 512 bytes. This must
  // be computed before snd_una moves.
  tp->bytes_acked += ack - tp->snd_una;
  tp->snd_una = ack;
}

void tcp_store_ts_recent(tcp_sock *tp) {
  tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
  tp->rx_opt.ts_recent_stamp = static_cast<s32>(seconds_clock());
}

bool tcp_may_update_window(const tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin) {
  // Keeps an old, delayed segment from bringing back an outdated window. The segment must
  // acknowledge new data, carry newer sequence numbers, or be at the same sequence with a larger
  // window: at equal numbers 5000 may grow to 8000 but not shrink to 3000.
  return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(struct sock *sk, const skbuff *skb, u32 ack, u32 ack_seq) {
  tcp_sock *tp = tcp_sk(sk);
  const tcphdr *th = tcp_hdr(skb);
  u32 nwin = ntohs(th->window);
  // The window field of a SYN is never scaled, whatever shift was negotiated.
  if (!(th->flags & TCPHDR_SYN))
    nwin <<= tp->rx_opt.snd_wscale;
  int flag = 0;
  if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
    flag |= FLAG_WIN_UPDATE;
    tp->snd_wl1 = ack_seq;
    if (tp->snd_wnd != nwin) {
      tp->snd_wnd = nwin;
      // The prediction includes the send window, so the old one is void. It is cleared first
      // because tcp_fast_path_check sets it again only if its conditions hold.
      tp->pred_flags = 0;
      tcp_fast_path_check(sk);
      // The new window may release data after a pause longer than one RTO with nothing in flight;
      // the congestion window is then restarted, as it describes the path of some time ago.
      if (sk->send_head && sysctl_tcp_slow_start_after_idle && !tcp_packets_in_flight(tp) &&
          !tcp_ca_has_rate_control(sk) &&
          static_cast<s32>(static_cast<u32>(jiffies) - tp->lsndtime) > static_cast<s32>(inet_csk(sk)->rto))
        tcp_cwnd_restart(sk);
      if (nwin > tp->max_window) {
        tp->max_window = nwin;
        tcp_sync_mss(sk, inet_csk(sk)->last_pmtu);
      }
    }
  }
  // Moves snd_una only after the window test, which compares ack with the old value.
  tcp_snd_una_update(tp, ack);
  return flag;
}

// An acknowledgement timestamp for a packet that asked for one, when the
// byte it reports on is among those this ACK covers.
void tcp_ack_tstamp(struct sock *sk, skbuff *skb, u32 prior_snd_una) {
  if (likely(!TCP_SKB_CB(skb)->txstamp_ack))
    return;
  u32 key = skb_shinfo(skb)->tskey;
  if (!before(key, prior_snd_una) && before(key, tcp_sk(sk)->snd_una))
    __skb_tstamp_tx(skb, nullptr, sk, SCM_TSTAMP_ACK);
}

// A probe of a larger MTU got through: the search's floor rises to it and
// the window keeps its size in bytes at the new MSS.
void tcp_mtup_probe_success(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tp->prior_ssthresh = tcp_current_ssthresh(sk);
  // Example: 10 packets at an MTU of 1500 and a successful probe of 3000 give 10 * 1500 / 3000 = 5
  // packets. The product is 64 bits wide so that a large window cannot overflow it.
  u64 bytes = static_cast<u64>(tp->snd_cwnd) * static_cast<u32>(tcp_mss_to_mtu(sk, static_cast<int>(tp->mss_cache)));
  tp->snd_cwnd = static_cast<u32>(div_u64(bytes, static_cast<u32>(icsk->mtup.probe_size)));
  tp->snd_cwnd_cnt = 0;
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  tp->snd_ssthresh = tcp_current_ssthresh(sk);
  icsk->mtup.search_low = icsk->mtup.probe_size;
  icsk->mtup.probe_size = 0;
  tcp_sync_mss(sk, icsk->last_pmtu);
}

// Whether an acknowledged packet is offered to the time-based detector:
// not a retransmission the timestamps show needless, nor one whose RTT
// below the minimum shows the original's ACK (tcp_rack_advance's own test).
__always_inline bool rack_offered(const tcp_sock *tp, const skbuff *skb, u8 sacked) {
  if (likely(!(sacked & TCPCB_RETRANS)))
    return true;
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
      before(tp->rx_opt.rcv_tsecr, static_cast<u32>(div_u64(static_cast<u64>(skb->tstamp), 1000))))
    return false;
  return tcp_rack_rtt_us(tp, static_cast<u64>(skb->tstamp)) >= tcp_min_rtt(tp);
}

// Frees what the ACK covers from the head of the write queue.
int tcp_clean_rtx_queue(struct sock *sk, u32 prior_snd_una, u32 prior_fackets, delivery_sample *rs,
                        const tcp_sacktag_state *sack) {
  tcp_sock *tp = tcp_sk(sk);
  int flag = 0;
  u32 pkts_acked = 0;
  u32 prior_sacked = tp->sacked_out;
  // Will hold the lowest position in the queue of an acknowledged packet that was neither
  // retransmitted nor SACKed. It starts at packets_out, past any position the walk can reach.
  u32 reord = tp->packets_out;
  // The first and the last packet the ACK times (neither retransmitted nor
  // SACKed): the walk remembers which, their send state is read after it.
  const skbuff *first_timed = nullptr, *last_timed = nullptr;
  // Compared with wmem_queued after the walk to find how much memory the freed packets return.
  // Memory a trim gives back is deducted from this value too, so it is not returned twice.
  int prior_queued = sk->wmem_queued;
  bool fully_acked = true;
  // The packets fully acknowledged stay linked while the walk reads them,
  // then leave the queue in one step and are freed in order: no call in
  // the walk.
  skbuff *const end = reinterpret_cast<skbuff *>(&sk->write_queue);
  skbuff *const first = end->next;
  u32 done = 0;
  // Of the packets the time-based detector may learn from, the one sent
  // last moves its reference, once after the walk: the same result as
  // offering each packet in turn.
  skbuff *rack_skb = nullptr;
  // What the walk reads and does not change, read once: its stores to the
  // socket would make the compiler read these again for every packet.
  const u32 snd_una = tp->snd_una, high_seq = tp->high_seq;
  const bool is_sack = tcp_is_sack(tp);
  const skbuff *const send_head = sk->send_head;
  const skbuff *const rtx_hint = tp->retransmit_skb_hint, *const lost_hint = tp->lost_skb_hint;
  skbuff *skb = first;
  for (; skb != end && skb != send_head; skb = skb->next) {
    tcp_seg_cb *scb = TCP_SKB_CB(skb);
    u32 acked_pcount;
    tcp_ack_tstamp(sk, skb, prior_snd_una);
    if (after(scb->end_seq, snd_una)) {
      // A packet of one segment cannot be acknowledged in part. One of several can: with segments
      // of 1000, a packet 1000 to 5000 and snd_una 3000, the first 2000 bytes are trimmed and 2
      // segments count as acknowledged.
      if (tcp_skb_pcount(skb) == 1 || !after(snd_una, scb->seq))
        break;
      u32 before_segs = tcp_skb_pcount(skb);
      int queued = sk->wmem_queued;
      int trim_err = tcp_trim_head(sk, skb, snd_una - scb->seq);
      prior_queued -= queued - sk->wmem_queued;  // the trim gives its memory back itself
      if (trim_err)
        break;
      acked_pcount = before_segs - tcp_skb_pcount(skb);
      if (!acked_pcount)
        break;
      fully_acked = false;
    } else {
      acked_pcount = tcp_skb_pcount(skb);
    }
    u8 sacked = scb->sacked;
    // A retransmitted packet gives no RTT sample, since the ACK could be for either copy. The flag
    // set here suppresses the cumulative RTT for the whole ACK.
    if (sacked & TCPCB_RETRANS) {
      if (sacked & TCPCB_SACKED_RETRANS)
        tp->retrans_out -= acked_pcount;
      flag |= FLAG_RETRANS_DATA_ACKED;
    } else if (!(sacked & TCPCB_SACKED_ACKED)) {
      last_timed = skb;
      if (!first_timed || !first_timed->tstamp)
        first_timed = skb;
      if (pkts_acked < reord)
        reord = pkts_acked;
      if (!after(scb->end_seq, high_seq))
        flag |= FLAG_ORIG_SACK_ACKED;
    }
    // SACKed segments were counted as delivered when the SACK arrived; here they only leave
    // sacked_out. Counting them again would inflate the delivery rate.
    if (sacked & TCPCB_SACKED_ACKED) {
      tp->sacked_out -= acked_pcount;
    } else if (is_sack) {
      tp->delivered += acked_pcount;
      // Of two packets sent once each, the later in the queue was sent
      // later (or at once, with the higher sequence): no comparison.
      if (rack_offered(tp, skb, sacked) &&
          (!rack_skb || !((sacked | TCP_SKB_CB(rack_skb)->sacked) & TCPCB_RETRANS) ||
           tcp_rack_sent_after(static_cast<u64>(skb->tstamp), static_cast<u64>(rack_skb->tstamp), scb->end_seq,
                               TCP_SKB_CB(rack_skb)->end_seq)))
        rack_skb = skb;
    }
    if (sacked & TCPCB_LOST)
      tp->lost_out -= acked_pcount;
    tp->packets_out -= acked_pcount;
    pkts_acked += acked_pcount;
    tcp_rate_skb_delivered(sk, skb, rs);
    if (scb->tcp_flags & TCPHDR_SYN) {
      flag |= FLAG_SYN_ACKED;
      tp->retrans_stamp = 0;
    } else {
      flag |= FLAG_DATA_ACKED;
    }
    // The rest of a partly acknowledged packet stays at the head of the queue, so it must not be
    // counted in done.
    if (!fully_acked)
      break;
    done++;
    sk->wmem_queued -= static_cast<int>(skb->truesize);
    // The hints point into the queue and would dangle once this packet is freed.
    if (skb == rtx_hint)
      tp->retransmit_skb_hint = nullptr;
    if (skb == lost_hint)
      tp->lost_skb_hint = nullptr;
  }
  if (rack_skb)
    tcp_rack_advance(tp, TCP_SKB_CB(rack_skb)->sacked, TCP_SKB_CB(rack_skb)->end_seq,
                     static_cast<u64>(rack_skb->tstamp));
  // Read now because the packets remembered by the walk may be among those freed just below.
  const u64 first_ackt = first_timed ? static_cast<u64>(first_timed->tstamp) : 0;
  const u64 last_ackt = last_timed ? static_cast<u64>(last_timed->tstamp) : 0;
  const u32 last_in_flight = last_timed ? TCP_SKB_CB(last_timed)->tx.in_flight : 0;
  if (done) {
    // skb is the first packet left, or the queue's head when none is.
    sk->write_queue.qlen -= done;
    end->next = skb;
    skb->prev = end;
    for (skbuff *p = first; p != skb;) {
      skbuff *next = p->next;
      p->next = p->prev = nullptr;
      __kfree_skb(p);
      p = next;
    }
  }
  if (skb == end)
    skb = nullptr;
  // The memory of the packets freed goes back to the socket's allowance once.
  if (int freed = prior_queued - sk->wmem_queued) {
    sk_mem_uncharge(sk, freed);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  }
  if (skb_queue_empty(&sk->write_queue))
    tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
  if (between(tp->snd_up, prior_snd_una, tp->snd_una))
    tp->snd_up = tp->snd_una;
  // The packet now at the head was SACKed earlier, yet the cumulative ACK stops in front of it:
  // the receiver has given up data it had reported.
  if (skb && (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED))
    flag |= FLAG_SACK_RENEGING;
  // -1 means no sample. A measured time that comes out negative is raised to 0, so it cannot be
  // confused with that.
  long seq_rtt_us = -1, ca_rtt_us = -1, sack_rtt_us = -1;
  if (first_ackt && !(flag & FLAG_RETRANS_DATA_ACKED)) {
    s64 d1 = static_cast<s64>(tp->tcp_mstamp - first_ackt), d2 = static_cast<s64>(tp->tcp_mstamp - last_ackt);
    seq_rtt_us = d1 > 0 ? static_cast<long>(d1) : 0;
    ca_rtt_us = d2 > 0 ? static_cast<long>(d2) : 0;
  }
  if (sack->first_sackt) {
    s64 d1 = static_cast<s64>(tp->tcp_mstamp - sack->first_sackt), d2 = static_cast<s64>(tp->tcp_mstamp - sack->last_sackt);
    sack_rtt_us = d1 > 0 ? static_cast<long>(d1) : 0;
    ca_rtt_us = d2 > 0 ? static_cast<long>(d2) : 0;
  }
  bool rtt_update = ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us, ca_rtt_us, rs);
  if (inet_csk(sk)->ca_ops->on_acked) {
    ack_sample sample = {pkts_acked, static_cast<s32>(rs->rtt_us), last_in_flight};
    inet_csk(sk)->ca_ops->on_acked(sk, &sample);
  }
  if (flag & FLAG_ACKED) {
    flag |= FLAG_SET_XMIT_TIMER;
    if (unlikely(inet_csk(sk)->mtup.probe_size && !after(tp->mtu_probe_seq_end, tp->snd_una)))
      tcp_mtup_probe_success(sk);
    if (tcp_is_reno(tp)) {
      tcp_remove_reno_sacks(sk, static_cast<int>(pkts_acked));
      // Without SACK there are no marks telling which packets had arrived, so after a
      // retransmission the ACK does not prove that the originals got through.
      if (flag & FLAG_RETRANS_DATA_ACKED)
        flag &= ~FLAG_ORIG_SACK_ACKED;
    } else {
      // A packet never retransmitted was acknowledged although later ones had been SACKed before,
      // so it was late and not lost. With fackets_out 8 and the packet at position 2, the
      // reordering distance is 6.
      if (reord < prior_fackets && reord <= tp->fackets_out)
        tcp_update_reordering(sk, static_cast<int>(tp->fackets_out - reord));
      // lost_cnt_hint counts packets before the lost hint: all of them with FACK, else only SACKed
      // ones. The subtraction is capped so that it does not go below zero.
      int delta = static_cast<int>(tcp_is_fack(tp) ? pkts_acked : prior_sacked - tp->sacked_out);
      tp->lost_cnt_hint -= delta < tp->lost_cnt_hint ? delta : tp->lost_cnt_hint;
    }
    tp->fackets_out -= pkts_acked < tp->fackets_out ? pkts_acked : tp->fackets_out;
  } else if (skb && skb != sk->send_head && rtt_update && sack_rtt_us >= 0 &&
             sack_rtt_us > static_cast<long>(tp->tcp_mstamp - static_cast<u64>(skb->tstamp))) {
    // A SACK of data sent after the head's last transmission must not re-arm the timer.
    flag |= FLAG_SET_XMIT_TIMER;
  }
  if (static_cast<s32>(tp->sacked_out) < 0 || static_cast<s32>(tp->lost_out) < 0 ||
      static_cast<s32>(tp->retrans_out) < 0) {
    WARN_ON(1);
  }
  // With nothing in flight the partial counters must be zero as well, so drift cannot carry over
  // into the next flight.
  if (!tp->packets_out && tp->rx_opt.sack_ok)
    tp->lost_out = tp->sacked_out = tp->retrans_out = 0;
  return flag;
}

// tcp_in_ack_event inline: most modules have no hook for it.
__always_inline void ca_in_ack_event(struct sock *sk, u32 flags) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  if (ca->ack_event)
    ca->ack_event(sk, flags);
}

void tcp_ack_probe(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  skbuff *head = sk->send_head;
  // The next packet does not fit the peer's window, so a probe timer has to run: should the ACK
  // that reopens the window get lost, nothing else would restart sending. Otherwise the pending
  // timer and its backoff are cleared.
  if (head && after(TCP_SKB_CB(head)->end_seq, tp->snd_una + tp->snd_wnd)) {
    unsigned long when = icsk->rto > TCP_RTO_MIN ? icsk->rto : TCP_RTO_MIN;
    // Widened to 64 bits before the shift so that high bits survive until the cap is applied. An
    // rto of 30 with backoff 3 gives 240 jiffies.
    u64 shifted = static_cast<u64>(when) << icsk->backoff;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, static_cast<unsigned long>(shifted < TCP_RTO_MAX ? shifted : TCP_RTO_MAX),
                              TCP_RTO_MAX);
  } else {
    icsk->pending_timer = 0;
    icsk->backoff = 0;
  }
}

// tcp_rearm_rto, inline in tcp_ack, which re-arms the timer on nearly
// every ACK.
__always_inline void rearm_rto(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // While a Fast Open request is still attached, the timer is left as it is.
  if (tp->fastopen_rsk)
    return;
  if (!tp->packets_out) {
    inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
    return;
  }
  u32 rto = icsk->rto;
  // A loss probe or reordering timer is being replaced, and it started when the head was sent.
  // Only the remainder of the RTO is armed: with rto 30, or 300 ms, and a head sent 100 ms ago,
  // 200 ms or 20 jiffies remain. At least 1 microsecond is passed on if the time is already over.
  if (icsk->pending_timer == ICSK_TIME_LOSS_PROBE || icsk->pending_timer == ICSK_TIME_REO_TIMEOUT) {
    skbuff *head = skb_peek(&sk->write_queue);
    s64 left = head ? static_cast<s64>(static_cast<u64>(head->tstamp) + static_cast<u64>(rto) * 10000 - tp->tcp_mstamp)
                    : 1;
    rto = static_cast<u32>(usecs_to_jiffies(static_cast<u32>(left > 1 ? left : 1)));
  }
  inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

}  // namespace

// Returns 1 for an ACK that was processed, 0 for an old one and -1 for one outside the plausible
// range. Callers differ: tcp_rcv_established drops only on a negative value, while
// tcp_rcv_state_process accepts only a positive one. The segment is not freed here.
int tcp_ack(struct sock *sk, const skbuff *skb, int flag) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  u32 prior_snd_una = tp->snd_una;
  u32 prior_packets = tp->packets_out;
  u32 ack_seq = TCP_SKB_CB(skb)->seq, ack = TCP_SKB_CB(skb)->ack_seq;
  u32 prior_delivered = tp->delivered, prior_lost = tp->lost;
  bool prior_sack_reneg = tp->is_sack_reneg;
  delivery_sample rs;
  tcp_zero_words<sizeof(rs)>(&rs);
  rs.prior_in_flight = tcp_packets_in_flight(tp);
  u32 prior_fackets = tp->fackets_out;
  // Without a SACK walk only the walk's first SACK time is read: the rest
  // is set up for the walk.
  tcp_sacktag_state sack_state;
  sack_state.first_sackt = 0;
  int rexmit = REXMIT_NONE;

  // Older than snd_una. Within the largest window the peer ever offered it is just late, and its
  // SACK blocks may still carry news; further back it cannot belong to current traffic and earns a
  // challenge ACK unless the caller sends its own.
  if (before(ack, prior_snd_una)) {
    if (before(ack, prior_snd_una - tp->max_window)) {
      if (!(flag & FLAG_NO_CHALLENGE_ACK))
        tcp_send_challenge_ack(sk);
      return -1;
    }
    if (TCP_SKB_CB(skb)->sacked)
      tcp_sacktag_old_ack(sk, skb, prior_snd_una);
    if (sock_flag(sk, SOCK_DBG))
      pr_debug("Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
    return 0;
  }
  // Acknowledges data not yet sent.
  if (after(ack, tp->snd_nxt)) {
    if (sock_flag(sk, SOCK_DBG))
      pr_debug("Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
    return -1;
  }
  if (after(ack, prior_snd_una)) {
    flag |= FLAG_SND_UNA_ADVANCED;
    icsk->retransmits = 0;
  }
  // The timestamp is recorded only from a segment that starts at or before the last point we
  // acknowledged. Taking it from later data would echo a newer time and make the peer's RTT come
  // out too short.
  if ((flag & FLAG_UPDATE_TS_RECENT) && tp->rx_opt.saw_tstamp && !after(ack_seq, tp->rcv_wup) &&
      tcp_paws_check(&tp->rx_opt, 0))
    tcp_store_ts_recent(tp);

  // Header prediction has already shown that the window is unchanged, so only snd_wl1 and snd_una
  // move. If ack does not advance, even the fast caller goes through the full branch, because the
  // ACK may be a duplicate.
  if (!(flag & FLAG_SLOWPATH) && after(ack, prior_snd_una)) {
    tp->snd_wl1 = ack_seq;
    tcp_snd_una_update(tp, ack);
    flag |= FLAG_WIN_UPDATE;
    ca_in_ack_event(sk, 2);
  } else {
    if (ack_seq != TCP_SKB_CB(skb)->end_seq)
      flag |= FLAG_DATA;
    flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
    if (TCP_SKB_CB(skb)->sacked) {
      tcp_zero_words<sizeof(sack_state)>(&sack_state);
      sack_state.rate = &rs;
      flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_state);
    }
    if ((tcp_hdr(skb)->flags & TCPHDR_ECE) && !(tcp_hdr(skb)->flags & TCPHDR_SYN) && (tp->ecn_flags & TCP_ECN_OK))
      flag |= FLAG_ECE;
    // The bits given to the congestion module are 1 for this slower branch, 2 for a window update
    // and 4 for an ECN echo; the fast branch passes 2 alone.
    ca_in_ack_event(sk, 1 | ((flag & FLAG_WIN_UPDATE) ? 2 : 0) | ((flag & FLAG_ECE) ? 4 : 0));
  }

  sk->err_soft = 0;
  icsk->probes_out = 0;
  tp->rcv_tstamp = static_cast<u32>(jiffies);
  // Nothing was in flight, so there is no queue to clean, but the window may have opened or closed
  // for data waiting to be sent.
  if (!prior_packets) {
    // A D-SACK may undo a reduction even with nothing in flight.
    if (flag & FLAG_DSACKING_ACK)
      tcp_fastretrans_alert(sk, 0, false, &flag, &rexmit);
    tcp_ack_probe(sk);
    if (tp->tlp_high_seq)
      tcp_process_tlp_ack(sk, ack, flag);
    return 1;
  }
  u32 acked = tp->packets_out;
  flag |= tcp_clean_rtx_queue(sk, prior_snd_una, prior_fackets, &rs, &sack_state);
  acked -= tp->packets_out;
  // Under memory pressure what the acknowledged data held goes back to the
  // pool rather than stay prepaid to this socket.
  if (unlikely(tcp_under_memory_pressure()))
    sk_mem_reclaim_partial(sk);
  if (tp->tlp_high_seq)
    tcp_process_tlp_ack(sk, ack, flag);
  // The loss probe gets the first chance at the timer; the RTO is armed only when no probe was
  // scheduled.
  if ((flag & FLAG_SET_XMIT_TIMER) && !tcp_schedule_loss_probe(sk, true))
    rearm_rto(sk);
  // The ACK needs a closer look if it looks like a duplicate, signals congestion or arrives while
  // recovery is under way. An ordinary advancing ACK in the Open state skips this.
  if (!(flag & FLAG_NOT_DUP) || (flag & FLAG_CA_ALERT) || icsk->ca_state != TCP_CA_Open)
    tcp_fastretrans_alert(sk, static_cast<int>(acked), !(flag & FLAG_SND_UNA_ADVANCED) && !(flag & FLAG_NOT_DUP),
                          &flag, &rexmit);
  // The peer answers: its neighbour entry needs no probing.
  if (((flag & FLAG_FORWARD_PROGRESS) || !(flag & FLAG_NOT_DUP)) && !sk->dst_pending_confirm)
    sk->dst_pending_confirm = 1;
  u32 delivered = tp->delivered - prior_delivered;
  __tcp_rate_gen(sk, delivered, tp->lost - prior_lost, prior_sack_reneg, &rs);
  // One owner decides the window: the module's rate_control if it has one, else the reduction in
  // progress, else normal growth. Where reordering is above the configured value, any forward
  // progress allows growth; otherwise data must be acknowledged cumulatively.
  if (inet_csk(sk)->ca_ops->rate_control) {
    inet_csk(sk)->ca_ops->rate_control(sk, &rs);
  } else if (tcp_in_cwnd_reduction(sk)) {
    tcp_cwnd_reduction(sk, static_cast<int>(delivered), flag);
  } else if (tp->reordering > static_cast<u32>(sock_net(sk)->ipv4.sysctl_tcp_reordering)
                 ? (flag & FLAG_FORWARD_PROGRESS) : (flag & FLAG_DATA_ACKED)) {
    // tcp_cong_avoid's two steps: the module's growth and the window's stamp.
    inet_csk(sk)->ca_ops->cong_avoid(sk, ack, delivered);
    tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
  }
  if (!inet_csk(sk)->ca_ops->rate_control)
    __tcp_update_pacing_rate(sk);
  // Retransmission waits until the congestion window and pacing rate have been settled for this
  // ACK.
  if (rexmit != REXMIT_NONE)
    tcp_xmit_recovery(sk, rexmit);
  return 1;
}

void tcp_rearm_rto(struct sock *sk) { rearm_rto(sk); }

u32 tcp_init_cwnd(const tcp_sock *tp, const dst_entry *dst) {
  // A route metric of 0, or no route at all, selects the default; the socket's clamp limits either
  // one.
  u32 cwnd = dst ? dst_metric_raw(dst, RTAX_INITCWND) : 0;
  if (!cwnd)
    cwnd = TCP_INIT_CWND;
  return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

// ---- The fast path and the state machine -----------------------------------------------------

void tcp_fast_path_check(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // Prediction is valid only while in-order data can be taken without special care: no
  // out-of-order queue, an open window, room in the receive buffer and no urgent data.
  if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd && atomic_read(&sk->rmem_alloc) < sk->rcvbuf &&
      !tp->urg_data)
    tcp_fast_path_on(tp);
}

namespace {

void tcp_ack_snd_check(struct sock *sk) {
  if (inet_csk(sk)->ack.pending & ICSK_ACK_SCHED)
    __tcp_ack_snd_check(sk, 1);
}

}  // namespace

// Handles a segment in the established state and disposes of skb on each path. The prediction
// admits two plain cases, a pure ACK and in-order data; anything unusual jumps to slow_path. The
// time stamp is refreshed first because the RTT measurements below use it.
void tcp_rcv_established(struct sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  unsigned int len = skb->len;
  tcp_mstamp_refresh(tp);
  if (!sk->rx_dst)
    inet_csk(sk)->af_ops->sk_rx_dst_set(sk, skb);
  tp->rx_opt.saw_tstamp = 0;

  // A single masked comparison covers header length, flags and window. With pred_flags at 0 it
  // cannot match, so clearing that field is enough to send segments down the slow path.
  if ((tcp_flag_word(th) & cpu_to_be32(TCP_HP_BITS)) == tp->pred_flags && TCP_SKB_CB(skb)->seq == tp->rcv_nxt &&
      !after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt)) {
    unsigned int tcp_header_len = tp->tcp_header_len;
    if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
      const u8 *p = reinterpret_cast<const u8 *>(th + 1);
      if (get_be32(p) != TCP_TS_OPTION_WORD)
        goto slow_path;
      tp->rx_opt.saw_tstamp = 1;
      tp->rx_opt.rcv_tsval = get_be32(p + 4);
      u32 ecr = get_be32(p + 8);
      tp->rx_opt.rcv_tsecr = ecr ? ecr - tp->tsoffset : 0;
      // An older timestamp needs the full PAWS decision, which the slow path makes.
      if (static_cast<s32>(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
        goto slow_path;
    }
    if (len <= tcp_header_len) {
      if (len == tcp_header_len) {
        // Matches the rule in tcp_ack: since seq equals rcv_nxt, the segment starts at the last
        // acknowledged point only if nothing has arrived since.
        if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
          tcp_store_ts_recent(tp);
        tcp_ack(sk, skb, 0);
        __kfree_skb(skb);
        tcp_push_and_check(sk);
        return;
      }
      tcp_drop(sk, skb);
      return;
    }
    bool eaten = false, fragstolen = false;
    if (tcp_checksum_complete_user(skb)) {
      tcp_drop(sk, skb);
      return;
    }
    // The memory already reserved does not cover this packet. step5 skips validation, which the
    // prediction and the checksum have replaced, but still runs the full ACK and queueing code.
    if (static_cast<int>(skb->truesize) > sk->forward_alloc)
      goto step5;
    if (tcp_header_len == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED && tp->rcv_nxt == tp->rcv_wup)
      tcp_store_ts_recent(tp);
    rcv_rtt_measure_ts(sk, skb);
    eaten = tcp_queue_rcv(sk, skb, tcp_header_len, &fragstolen);
    tcp_event_data_recv_inline(sk, skb);
    // The ACK is processed after the data is queued, so anything sent in response can acknowledge
    // this data as well. If no ACK is scheduled any more afterwards, the check for one is skipped.
    if (TCP_SKB_CB(skb)->ack_seq != tp->snd_una) {
      tcp_ack(sk, skb, FLAG_DATA);
      tcp_push_and_check(sk);
      if (!(inet_csk(sk)->ack.pending & ICSK_ACK_SCHED))
        goto no_ack;
    } else {
      // Keeps snd_wl1 moving while the peer sends and acknowledges nothing new. Left behind by
      // more than 2^31 bytes, it would seem to lie ahead of new segments, and
      // tcp_may_update_window would refuse their windows.
      tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
    }
    tcp_ack_snd_check_inline(sk, 0);
  no_ack:
    if (eaten)
      kfree_skb_partial(skb, fragstolen);
    sk->data_ready(sk);
    return;
  }

slow_path:
  if (len < __tcp_hdrlen(th) || tcp_checksum_complete_user(skb)) {
    tcp_drop(sk, skb);
    return;
  }
  // A segment without ACK, RST or SYN has no meaning on a synchronized connection.
  if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN))) {
    tcp_drop(sk, skb);
    return;
  }
  if (!tcp_validate_incoming(sk, skb, th))
    return;
step5:
  if (tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT) < 0) {
    tcp_drop(sk, skb);
    return;
  }
  tcp_rcv_rtt_measure_ts(sk, skb);
  tcp_urg(sk, skb, th);
  // Data is queued only after the ACK was accepted, so a segment with an impossible
  // acknowledgement cannot deliver its payload.
  tcp_data_queue(sk, skb);
  tcp_push_and_check(sk);
  tcp_ack_snd_check(sk);
}

// Picks the error the user will see by state: refused while connecting, a broken pipe once the
// peer has closed, a reset otherwise. A closed socket is left untouched. The error is set before
// tcp_done and error_report so that it is in place when waiters are woken.
void tcp_reset(struct sock *sk) {
  switch (sk->state) {
  case TCP_SYN_SENT:
    sk->err = ECONNREFUSED;
    break;
  case TCP_CLOSE_WAIT:
    sk->err = EPIPE;
    break;
  case TCP_CLOSE:
    return;
  default:
    sk->err = ECONNRESET;
  }
  tcp_write_queue_purge(sk);
  tcp_done(sk);
  if (!sock_flag(sk, SOCK_DEAD))
    sk->error_report(sk);
}

// Acts on the peer's FIN: receiving is shut down, an ACK is scheduled and the state moves on. In
// CLOSE_WAIT, CLOSING and LAST_ACK the FIN is a repeat and the state stays.
void tcp_fin(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED;
  sk->shutdown |= RCV_SHUTDOWN;
  sock_set_flag(sk, SOCK_DONE);
  switch (sk->state) {
  case TCP_SYN_RECV:
  case TCP_ESTABLISHED:
    tcp_set_state(sk, TCP_CLOSE_WAIT);
    inet_csk(sk)->ack.pingpong = 1;
    break;
  case TCP_CLOSE_WAIT:
  case TCP_CLOSING:
  case TCP_LAST_ACK:
    break;
  // Our own FIN is not acknowledged yet, so both ends are closing at once; CLOSING waits for that
  // ACK.
  case TCP_FIN_WAIT1:
    tcp_send_ack(sk);
    tcp_set_state(sk, TCP_CLOSING);
    break;
  case TCP_FIN_WAIT2:
    tcp_send_ack(sk);
    tcp_time_wait(sk, TCP_TIME_WAIT, 0);
    break;
  default:
    pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", "tcp_fin", sk->state);
    break;
  }
  // Nothing can follow a FIN, so data still waiting behind a hole is discarded along with the SACK
  // blocks that describe it.
  skb_rbtree_purge(&tp->out_of_order_queue);
  if (tp->rx_opt.sack_ok) {
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
  }
  sk_mem_reclaim(sk);
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->state_change(sk);
    if (sk->shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || sk->state == TCP_CLOSE)
      sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
    else
      sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
  }
}

// Completes an active open. skb may be null, in which case no receive route is cached from it.
void tcp_finish_connect(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_set_state(sk, TCP_ESTABLISHED);
  icsk->ack.lrcvtime = static_cast<u32>(jiffies);
  if (skb)
    icsk->af_ops->sk_rx_dst_set(sk, skb);
  icsk->af_ops->rebuild_header(sk);
  tcp_init_metrics(sk);
  tcp_init_congestion_control(sk);
  tp->lsndtime = static_cast<u32>(jiffies);
  tcp_init_buffer_space(sk);
  if (sock_flag(sk, SOCK_KEEPOPEN)) {
    unsigned int t = tp->keepalive_time ? tp->keepalive_time
                                        : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
    inet_csk_reset_keepalive_timer(sk, t);
  }
  // The prediction is prepared here only for an unscaled window. Otherwise it stays off until
  // tcp_fast_path_check enables it.
  if (!tp->rx_opt.snd_wscale)
    __tcp_fast_path_on(tp, tp->snd_wnd);
  else
    tp->pred_flags = 0;
}

namespace {

void tcp_undo_syn_options(tcp_sock *tp, u16 saved_clamp) {
  tcp_clear_options(&tp->rx_opt);
  tp->rx_opt.mss_clamp = saved_clamp;
}

// Zero and positive results are returned unchanged by tcp_rcv_state_process; the negative one
// tells it to go on with urgent data, free the segment and push pending output.
enum { SYNSENT_QUEUED = 0, SYNSENT_RESET = 1, SYNSENT_CONTINUE = -1 };

int tcp_rcv_synsent_state_process(struct sock *sk, skbuff *skb, const tcphdr *th) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  // A length of -1 stands for no usable cookie option, which differs from 0, an option present
  // without a cookie.
  tcp_fastopen_cookie foc = {{}, -1, false};
  u16 saved_clamp = tp->rx_opt.mss_clamp;
  tcp_parse_options(sock_net(sk), skb, &tp->rx_opt, 0, &foc);
  if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
    tp->rx_opt.rcv_tsecr -= tp->tsoffset;

  if (th->flags & TCPHDR_ACK) {
    u32 ack = TCP_SKB_CB(skb)->ack_seq;
    // The ACK must cover something we sent: above snd_una and no further than snd_nxt. Otherwise 1
    // is returned and skb is not freed but left to the caller.
    if (!after(ack, tp->snd_una) || after(ack, tp->snd_nxt))
      goto reset_and_undo;
    // An echoed timestamp has to lie between our first SYN and now, or the reply belongs to some
    // earlier connection.
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
        !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp(tp)))
      goto reset_and_undo;
    // A RST counts only after the acknowledgement has proved to be for our SYN.
    if (th->flags & TCPHDR_RST) {
      tcp_reset(sk);
      goto discard;
    }
    if (!(th->flags & TCPHDR_SYN))
      goto discard_and_undo;

    if ((tp->ecn_flags & TCP_ECN_OK) && ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != TCPHDR_ECE))
      tp->ecn_flags &= static_cast<u8>(~TCP_ECN_OK);
    tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
    tcp_ack(sk, skb, FLAG_SLOWPATH);
    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tp->rcv_wup = tp->rcv_nxt;
    tp->snd_wnd = ntohs(th->window);
    // Scaling works only if both ends offered it, so both shifts go to zero and the window must
    // fit the 16-bit header field.
    if (!tp->rx_opt.wscale_ok) {
      tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
      if (tp->window_clamp > 65535)
        tp->window_clamp = 65535;
    }
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
      // The timestamp takes 12 bytes of each segment: an advertised MSS of 1460 leaves 1448 for
      // data.
      tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
      tcp_store_ts_recent(tp);
    } else {
      tp->tcp_header_len = sizeof(tcphdr);
    }
    if (tp->rx_opt.sack_ok && sysctl_tcp_fack)
      tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->last_pmtu);
    tcp_initialize_rcv_mss(sk);
    tp->copied_seq = tp->rcv_nxt;
    tcp_finish_connect(sk, skb);

    bool fastopen_fail = (tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc);
    if (!sock_flag(sk, SOCK_DEAD)) {
      sk->state_change(sk);
      sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    }
    if (fastopen_fail)
      return SYNSENT_CONTINUE;
    // Data is about to be written or the socket is in interactive mode, so the final handshake ACK
    // is left to the delayed-ACK timer and can travel with that data.
    if (sk->write_pending || icsk->ack.pingpong) {
      inet_csk(sk)->ack.pending |= ICSK_ACK_SCHED;
      tcp_enter_quickack_mode(sk, TCP_MAX_QUICKACKS);
      icsk->ack.pending |= ICSK_ACK_TIMER;
      icsk->ack.timeout = jiffies + TCP_DELACK_MAX;
      inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
      goto discard;
    }
    tcp_send_ack(sk);
    return SYNSENT_CONTINUE;
  }

  if (th->flags & TCPHDR_RST)
    goto discard_and_undo;
  if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && !tcp_paws_check(&tp->rx_opt, 0))
    goto discard_and_undo;
  // A SYN without ACK means both ends opened at once. We answer with a SYN-ACK and wait in
  // SYN_RECV for the ACK.
  if (th->flags & TCPHDR_SYN) {
    // Simultaneous open (or a connection to itself).
    tcp_set_state(sk, TCP_SYN_RECV);
    if (tp->rx_opt.saw_tstamp) {
      tp->rx_opt.tstamp_ok = 1;
      tcp_store_ts_recent(tp);
      tp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
      tp->tcp_header_len = sizeof(tcphdr);
    }
    tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tp->copied_seq = tp->rcv_nxt;
    tp->rcv_wup = tp->rcv_nxt;
    tp->snd_wnd = ntohs(th->window);
    tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
    tp->max_window = tp->snd_wnd;
    if ((tp->ecn_flags & TCP_ECN_OK) && ((th->flags & (TCPHDR_ECE | TCPHDR_CWR)) != (TCPHDR_ECE | TCPHDR_CWR)))
      tp->ecn_flags &= static_cast<u8>(~TCP_ECN_OK);
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, icsk->last_pmtu);
    tcp_initialize_rcv_mss(sk);
    tcp_send_synack(sk);
    goto discard;
  }

// Options parsed from a refused segment must not influence the next reply, so they are cleared and
// the earlier MSS clamp is put back.
discard_and_undo:
  tcp_undo_syn_options(tp, saved_clamp);
discard:
  tcp_drop(sk, skb);
  return SYNSENT_QUEUED;

reset_and_undo:
  tcp_undo_syn_options(tp, saved_clamp);
  return SYNSENT_RESET;
}

}  // namespace

// Handles the states other than the established fast case. A return of 0 means the segment has
// been consumed; with 1 it has not been freed and stays with the caller.
int tcp_rcv_state_process(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  const tcphdr *th = tcp_hdr(skb);
  bool queued = false;

  switch (sk->state) {
  case TCP_CLOSE:
    goto discard;
  case TCP_LISTEN: {
    // A listener has sent nothing that could be acknowledged, so an ACK is handed back with 1.
    if (th->flags & TCPHDR_ACK)
      return 1;
    if (th->flags & TCPHDR_RST)
      goto discard;
    if (!(th->flags & TCPHDR_SYN) || (th->flags & TCPHDR_FIN))
      goto discard;
    local_bh_disable();
    int acceptable = icsk->af_ops->conn_request(sk, skb) >= 0;
    local_bh_enable();
    if (!acceptable)
      return 1;
    consume_skb(skb);
    return 0;
  }
  case TCP_SYN_SENT: {
    tp->rx_opt.saw_tstamp = 0;
    tcp_mstamp_refresh(tp);
    int r = tcp_rcv_synsent_state_process(sk, skb, th);
    if (r >= 0)
      return r;
    tcp_urg(sk, skb, th);
    __kfree_skb(skb);
    tcp_push_and_check(sk);
    return 0;
  }
  default:
    break;
  }

  tcp_mstamp_refresh(tp);
  tp->rx_opt.saw_tstamp = 0;
  if (request_sock *req = tp->fastopen_rsk) {
    WARN_ON_ONCE(sk->state != TCP_SYN_RECV && sk->state != TCP_FIN_WAIT1);
    if (!tcp_check_req(sk, skb, req, true))
      goto discard;
  }
  if (!(th->flags & (TCPHDR_ACK | TCPHDR_RST | TCPHDR_SYN)))
    goto discard;
  if (!tcp_validate_incoming(sk, skb, th))
    return 0;

  {
    // The flag keeps tcp_ack from sending a challenge ACK, since one is sent just below. An old
    // ACK returns 0 and is refused here as well, unlike in tcp_rcv_established.
    int acceptable = tcp_ack(sk, skb, FLAG_SLOWPATH | FLAG_UPDATE_TS_RECENT | FLAG_NO_CHALLENGE_ACK) > 0;
    if (!acceptable) {
      if (sk->state == TCP_SYN_RECV)
        return 1;
      tcp_send_challenge_ack(sk);
      goto discard;
    }
  }

  switch (sk->state) {
  case TCP_SYN_RECV: {
    request_sock *req = tp->fastopen_rsk;
    if (!tp->srtt_us)
      tcp_synack_rtt_meas(sk, req);
    // A Fast Open socket has been in use since its SYN, so only the request is removed; an
    // ordinary one gets its route, congestion control and buffers set up now.
    if (req) {
      icsk->retransmits = 0;
      reqsk_fastopen_remove(sk, req, false);
    } else {
      icsk->af_ops->rebuild_header(sk);
      tcp_init_congestion_control(sk);
      tcp_mtup_init(sk);
      tp->copied_seq = tp->rcv_nxt;
      tcp_init_buffer_space(sk);
    }
    tcp_set_state(sk, TCP_ESTABLISHED);
    sk->state_change(sk);
    if (sk->socket)
      sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
    // tcp_ack has already run, but the window is set outright here, scaled, because this is the
    // first segment after the unscaled SYN.
    tp->snd_wnd = static_cast<u32>(ntohs(th->window)) << tp->rx_opt.snd_wscale;
    tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
    if (tp->rx_opt.tstamp_ok)
      tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
    if (req)
      tcp_rearm_rto(sk);
    else
      tcp_init_metrics(sk);
    if (!tcp_ca_has_rate_control(sk))
      tcp_update_pacing_rate(sk);
    tp->lsndtime = static_cast<u32>(jiffies);
    tcp_initialize_rcv_mss(sk);
    tcp_fast_path_on(tp);
    break;
  }
  case TCP_FIN_WAIT1: {
    if (request_sock *req = tp->fastopen_rsk) {
      reqsk_fastopen_remove(sk, req, false);
      tcp_rearm_rto(sk);
    }
    // Our FIN is the last byte written, so it has been acknowledged only when snd_una reaches
    // write_seq.
    if (tp->snd_una != tp->write_seq)
      break;
    tcp_set_state(sk, TCP_FIN_WAIT2);
    sk->shutdown |= SEND_SHUTDOWN;
    sk->dst_pending_confirm = 1;
    if (!sock_flag(sk, SOCK_DEAD)) {
      sk->state_change(sk);
      break;
    }
    // From here the socket has no user. A negative linger2 asks for no waiting in FIN_WAIT2.
    if (tp->linger2 < 0) {
      tcp_done(sk);
      return 1;
    }
    // New data has arrived that nobody can read. The FIN's own sequence number is taken off first:
    // with rcv_nxt 100, a bare FIN ends at 101, and 101 - 1 is not after 100, while 10 bytes plus
    // FIN give 110 and close the socket.
    if (TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
        after(TCP_SKB_CB(skb)->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
      if (tp->syn_fastopen && (th->flags & TCPHDR_FIN))
        tcp_fastopen_active_disable(sk);
      tcp_done(sk);
      return 1;
    }
    int tmo = tp->linger2 ? tp->linger2 : sock_net(sk)->ipv4.sysctl_tcp_fin_timeout;
    // At least 3.5 RTOs: with rto 30 that is 120 - 15 = 105 jiffies, which leaves time for a lost
    // FIN to be sent again.
    int min_tmo = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
    if (tmo < min_tmo)
      tmo = min_tmo;
    // A long wait keeps the full socket for the part beyond TCP_TIMEWAIT_LEN. A shorter one moves
    // to the small time-wait form at once, unless this segment's FIN must still be processed or a
    // user holds the socket.
    if (tmo > static_cast<int>(TCP_TIMEWAIT_LEN)) {
      inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
    } else if ((th->flags & TCPHDR_FIN) || sock_owned_by_user(sk)) {
      inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo));
    } else {
      tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
      goto discard;
    }
    break;
  }
  case TCP_CLOSING:
    if (tp->snd_una == tp->write_seq) {
      tcp_time_wait(sk, TCP_TIME_WAIT, 0);
      goto discard;
    }
    break;
  case TCP_LAST_ACK:
    if (tp->snd_una == tp->write_seq) {
      tcp_update_metrics(sk);
      tcp_done(sk);
      goto discard;
    }
    break;
  default:
    break;
  }

  tcp_urg(sk, skb, th);

  switch (sk->state) {
  case TCP_CLOSE_WAIT:
  case TCP_CLOSING:
  case TCP_LAST_ACK:
    // After the peer's FIN, only a segment starting before rcv_nxt, a repeat, goes on to the
    // checks and the queue; anything else is dropped at the end.
    if (!before(TCP_SKB_CB(skb)->seq, tp->rcv_nxt))
      break;
    [[fallthrough]];
  case TCP_FIN_WAIT1:
  case TCP_FIN_WAIT2:
    // The user has shut down receiving, so data beyond rcv_nxt can never be delivered; the
    // connection is reset and 1 returned.
    if ((sk->shutdown & RCV_SHUTDOWN) && TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq &&
        after(TCP_SKB_CB(skb)->end_seq - ((th->flags & TCPHDR_FIN) ? 1 : 0), tp->rcv_nxt)) {
      tcp_reset(sk);
      return 1;
    }
    [[fallthrough]];
  case TCP_ESTABLISHED:
    tcp_data_queue(sk, skb);
    queued = true;
    break;
  default:
    break;
  }

  // Queueing the data may have processed a FIN and closed the socket, so the state is tested again
  // before anything is sent.
  if (sk->state != TCP_CLOSE) {
    tcp_push_and_check(sk);
    tcp_ack_snd_check(sk);
  }
  if (!queued) {
  discard:
    tcp_drop(sk, skb);
  }
  return 0;
}

}  // namespace zavik
