// Segment sizing: the sending MSS from the path MTU, the fixed options and
// the peer's window; the path-MTU search by probes and the fall-back after a
// black hole; how many segments one queued packet stands for; and cutting
// queued packets (at a length, or off their acknowledged head) with the
// in-flight counters kept right.
#include <net/checksum.h>
#include <net/tcp_cong.h>
#include <net/tcp_recovery.h>
#include <zavik/bug.h>
#include <zavik/mm_types.h>

namespace zavik {

namespace {

tcp_sock *tp_of(struct sock *sk) { return tcp_sk(sk); }

int mtu_to_mss_min(struct sock *sk) { return sock_net(sk)->ipv4.sysctl_tcp_min_snd_mss; }

// Drops len bytes from the head, linear part first; returns the paged
// bytes freed (their true size leaves the packet).
int pskb_trim_head(skbuff *skb, int len) {
  int eat = len < static_cast<int>(skb_headlen(skb)) ? len : static_cast<int>(skb_headlen(skb));
  if (eat) {
    __skb_pull(skb, static_cast<unsigned int>(eat));
    len -= eat;
    if (!len)
      return 0;
  }
  eat = len;
  skb_shared_info *sh = skb_shinfo(skb);
  int k = 0;
  for (int i = 0; i < sh->nr_frags; i++) {
    int size = sh->frags[i].size;
    if (size <= eat) {
      put_page(sh->frags[i].page_p);
      eat -= size;
    } else {
      sh->frags[k] = sh->frags[i];
      if (eat) {
        sh->frags[k].page_offset = static_cast<u16>(sh->frags[k].page_offset + eat);
        sh->frags[k].size = static_cast<u16>(size - eat);
        eat = 0;
      }
      k++;
    }
  }
  sh->nr_frags = static_cast<u8>(k);
  skb->data_len -= static_cast<unsigned int>(len);
  skb->len = skb->data_len;
  return len;
}

skbuff *write_queue_end(struct sock *sk) { return reinterpret_cast<skbuff *>(&sk->write_queue); }

// The last packet already sent, or none.
skbuff *last_sent(struct sock *sk) {
  skbuff *head = sk->send_head;
  skbuff *prev = head ? head->prev : sk->write_queue.prev;
  return prev == write_queue_end(sk) ? nullptr : prev;
}

bool has_txstamp(const skbuff *skb) {
  return TCP_SKB_CB(skb)->txstamp_ack || (skb_shinfo(skb)->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP));
}

}  // namespace

// ---- MSS and MTU ----------------------------------------------------------------------------

int __tcp_mtu_to_mss(struct sock *sk, int pmtu) {
  const tcp_sock *tp = tcp_sk(sk);
  const inet_connection_sock *icsk = inet_csk(sk);
  int mss = pmtu - icsk->af_ops->net_header_len - static_cast<int>(sizeof(tcphdr));
  if (mss > tp->rx_opt.mss_clamp)
    mss = tp->rx_opt.mss_clamp;
  mss -= icsk->ext_hdr_len;
  int floor = mtu_to_mss_min(sk);
  return mss < floor ? floor : mss;
}

int tcp_mtu_to_mss(struct sock *sk, int pmtu) {
  return __tcp_mtu_to_mss(sk, pmtu) - (tp_of(sk)->tcp_header_len - static_cast<int>(sizeof(tcphdr)));
}

int tcp_mss_to_mtu(struct sock *sk, int mss) {
  const inet_connection_sock *icsk = inet_csk(sk);
  return mss + tp_of(sk)->tcp_header_len + icsk->ext_hdr_len + icsk->af_ops->net_header_len;
}

void tcp_mtup_init(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  net *n = sock_net(sk);
  icsk->mtup.enabled = n->ipv4.sysctl_tcp_mtu_probing > 1;
  icsk->mtup.search_high = tcp_sk(sk)->rx_opt.mss_clamp + static_cast<int>(sizeof(tcphdr)) + icsk->af_ops->net_header_len;
  icsk->mtup.search_low = tcp_mss_to_mtu(sk, n->ipv4.sysctl_tcp_base_mss);
  icsk->mtup.probe_size = 0;
  if (icsk->mtup.enabled)
    icsk->mtup.probe_timestamp = static_cast<u32>(jiffies);
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  if (icsk->mtup.search_high > static_cast<int>(pmtu))
    icsk->mtup.search_high = static_cast<int>(pmtu);
  int mss = tcp_mtu_to_mss(sk, static_cast<int>(pmtu));
  // Never more than half the largest window the peer offered.
  int cutoff = tp->max_window > TCP_MSS_DEFAULT ? static_cast<int>(tp->max_window >> 1) : static_cast<int>(tp->max_window);
  if (cutoff && mss > cutoff) {
    int floor = 68 - tp->tcp_header_len;
    mss = cutoff > floor ? cutoff : floor;
  }
  icsk->last_pmtu = pmtu;
  if (icsk->mtup.enabled) {
    int proven = tcp_mtu_to_mss(sk, icsk->mtup.search_low);
    if (mss > proven)
      mss = proven;
  }
  tp->mss_cache = static_cast<u32>(mss);
  return static_cast<unsigned int>(mss);
}

unsigned int tcp_current_mss(struct sock *sk) { return __tcp_current_mss(sk); }

// ---- Path-MTU probing -----------------------------------------------------------------------

namespace {

void tcp_mtu_check_reprobe(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  net *n = sock_net(sk);
  u32 interval = n->ipv4.sysctl_tcp_probe_interval * HZ;
  if (static_cast<u32>(jiffies) - icsk->mtup.probe_timestamp >= interval) {
    icsk->mtup.probe_size = 0;
    icsk->mtup.search_high = tcp_sk(sk)->rx_opt.mss_clamp + static_cast<int>(sizeof(tcphdr)) + icsk->af_ops->net_header_len;
    icsk->mtup.search_low = tcp_mss_to_mtu(sk, static_cast<int>(tcp_current_mss(sk)));
    icsk->mtup.probe_timestamp = static_cast<u32>(jiffies);
  }
}

// Whether the unsent packets from the send head cover len bytes with
// nothing in between that must stay a packet boundary.
bool can_coalesce_send_head(struct sock *sk, int len) {
  skbuff *end = write_queue_end(sk);
  for (skbuff *skb = sk->send_head; skb && skb != end; skb = skb->next) {
    if (len <= static_cast<int>(skb->len))
      return true;
    if (TCP_SKB_CB(skb)->eor || has_txstamp(skb))
      return false;
    len -= static_cast<int>(skb->len);
  }
  return false;
}

}  // namespace

int tcp_mtu_probe(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  net *n = sock_net(sk);
  if (!icsk->mtup.enabled || icsk->mtup.probe_size || icsk->ca_state != TCP_CA_Open || tp->snd_cwnd < 11 ||
      tp->rx_opt.num_sacks || tp->rx_opt.dsack)
    return -1;
  unsigned int mss_now = tcp_current_mss(sk);
  int probe_size = tcp_mtu_to_mss(sk, (icsk->mtup.search_high + icsk->mtup.search_low) >> 1);
  u32 size_needed = static_cast<u32>(probe_size) + (tp->reordering + 1) * tp->mss_cache;
  int interval = icsk->mtup.search_high - icsk->mtup.search_low;
  if (probe_size > tcp_mtu_to_mss(sk, icsk->mtup.search_high) || interval < n->ipv4.sysctl_tcp_probe_threshold) {
    tcp_mtu_check_reprobe(sk);
    return -1;
  }
  if (tp->write_seq - tp->snd_nxt < size_needed || tp->snd_wnd < size_needed)
    return -1;
  if (after(tp->snd_nxt + size_needed, tp->snd_una + tp->snd_wnd))
    return 0;
  if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
    return tcp_packets_in_flight(tp) ? 0 : -1;
  if (!sk->send_head || !can_coalesce_send_head(sk, probe_size))
    return -1;

  skbuff *nskb = sk_stream_alloc_skb(sk, probe_size, GFP_ATOMIC, false);
  if (!nskb)
    return -1;
  sk->wmem_queued += static_cast<int>(nskb->truesize);
  sk_mem_charge(sk, static_cast<int>(nskb->truesize));
  skbuff *skb = sk->send_head;
  tcp_seg_cb *ncb = TCP_SKB_CB(nskb);
  ncb->seq = TCP_SKB_CB(skb)->seq;
  ncb->end_seq = ncb->seq + static_cast<u32>(probe_size);
  ncb->tcp_flags = TCPHDR_ACK;
  ncb->sacked = 0;
  nskb->csum = 0;
  nskb->ip_summed = skb->ip_summed;
  __skb_insert(nskb, skb->prev, skb, &sk->write_queue);
  sk->send_head = nskb;
  if (tp->highest_sack == skb)
    tp->highest_sack = nskb;

  int len = 0;
  skbuff *end = write_queue_end(sk);
  while (skb != end && len < probe_size) {
    skbuff *next = skb->next;
    int copy = static_cast<int>(skb->len) < probe_size - len ? static_cast<int>(skb->len) : probe_size - len;
    if (nskb->ip_summed) {
      if (skb_copy_bits(skb, 0, skb_put(nskb, static_cast<unsigned int>(copy)), copy))
        WARN_ON_ONCE(1);
    } else {
      nskb->csum = skb_copy_and_csum_bits(skb, 0, skb_put(nskb, static_cast<unsigned int>(copy)), copy, nskb->csum);
    }
    if (static_cast<int>(skb->len) <= copy) {
      // Taken whole: its flags and marks go to the probe.
      ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
      ncb->eor = TCP_SKB_CB(skb)->eor;
      tcp_skb_collapse_tstamp(nskb, skb);
      __skb_unlink(skb, &sk->write_queue);
      sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
      sk->wmem_queued -= static_cast<int>(skb->truesize);
      sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
      __kfree_skb(skb);
    } else {
      ncb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags & static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
      if (!skb_shinfo(skb)->nr_frags) {
        __skb_pull(skb, static_cast<unsigned int>(copy));
        if (skb->ip_summed != CHECKSUM_PARTIAL)
          skb->csum = csum_partial(skb->data, static_cast<int>(skb->len), 0);
      } else {
        pskb_trim_head(skb, copy);
        tcp_set_skb_tso_segs(skb, mss_now);
      }
      TCP_SKB_CB(skb)->seq += static_cast<u32>(copy);
    }
    len += copy;
    skb = next;
  }
  tcp_init_tso_segs(nskb, nskb->len);
  if (__tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC, tp->rcv_nxt))
    return -1;
  // The probe stands for two segments' worth of the window.
  tp->snd_cwnd--;
  tcp_event_new_data_sent(sk, nskb);
  icsk->mtup.probe_size = tcp_mss_to_mtu(sk, static_cast<int>(nskb->len));
  tp->mtu_probe_seq_start = ncb->seq;
  tp->mtu_probe_seq_end = ncb->end_seq;
  return 1;
}

void tcp_mtu_probing(inet_connection_sock *icsk, struct sock *sk) {
  net *n = sock_net(sk);
  if (!n->ipv4.sysctl_tcp_mtu_probing)
    return;
  if (!icsk->mtup.enabled) {
    icsk->mtup.enabled = 1;
    icsk->mtup.probe_timestamp = static_cast<u32>(jiffies);
  } else {
    int mss = tcp_mtu_to_mss(sk, icsk->mtup.search_low) >> 1;
    if (mss > n->ipv4.sysctl_tcp_base_mss)
      mss = n->ipv4.sysctl_tcp_base_mss;
    int floor = 68 - tcp_sk(sk)->tcp_header_len;
    if (floor < n->ipv4.sysctl_tcp_min_snd_mss)
      floor = n->ipv4.sysctl_tcp_min_snd_mss;
    if (mss < floor)
      mss = floor;
    icsk->mtup.search_low = tcp_mss_to_mtu(sk, mss);
  }
  tcp_sync_mss(sk, icsk->last_pmtu);
}

// ---- Segments per packet --------------------------------------------------------------------

u32 tcp_tso_autosize(const struct sock *sk, unsigned int mss_now, int min_tso_segs) {
  u32 bytes = sk->pacing_rate >> sk->pacing_shift;
  u32 cap = sk->gso_max_size - 1 - MAX_TCP_HEADER;
  if (bytes > cap)
    bytes = cap;
  u32 segs = bytes / mss_now;
  return segs > static_cast<u32>(min_tso_segs) ? segs : static_cast<u32>(min_tso_segs);
}

u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now) {
  const tcp_congestion_ops *ca = inet_csk(sk)->ca_ops;
  u32 segs = ca && ca->tso_segs_target ? ca->tso_segs_target(sk) : 0;
  if (!segs)
    segs = tcp_tso_autosize(sk, mss_now, sysctl_tcp_min_tso_segs);
  return segs < sk->gso_max_segs ? segs : sk->gso_max_segs;
}

// ---- Cutting queued packets -----------------------------------------------------------------

void tcp_adjust_pcount(struct sock *sk, const skbuff *skb, int decr) {
  tcp_sock *tp = tcp_sk(sk);
  u8 sacked = TCP_SKB_CB(skb)->sacked;
  u32 d = static_cast<u32>(decr);
  tp->packets_out -= d;
  if (sacked & TCPCB_SACKED_ACKED)
    tp->sacked_out -= d;
  if (sacked & TCPCB_SACKED_RETRANS)
    tp->retrans_out -= d;
  if (sacked & TCPCB_LOST)
    tp->lost_out -= d;
  if (!tp->rx_opt.sack_ok) {
    // Duplicate-ACK counting stands in for SACK.
    if (decr > 0)
      tp->sacked_out -= tp->sacked_out < d ? tp->sacked_out : d;
  } else if (tp->sacked_out && after(tcp_highest_sack_seq(tp), TCP_SKB_CB(skb)->seq)) {
    tp->fackets_out -= d;
  }
  if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
      ((tp->rx_opt.sack_ok & TCP_FACK_ENABLED) || (sacked & TCPCB_SACKED_ACKED)))
    tp->lost_cnt_hint -= decr;
  WARN_ON(tp->sacked_out + tp->lost_out > tp->packets_out);
}

void tcp_fragment_tstamp(skbuff *skb, skbuff *skb2) {
  skb_shared_info *shinfo = skb_shinfo(skb);
  if (has_txstamp(skb) && !before(shinfo->tskey, TCP_SKB_CB(skb2)->seq)) {
    skb_shared_info *shinfo2 = skb_shinfo(skb2);
    u8 tsflags = shinfo->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);
    shinfo->tx_flags &= static_cast<u8>(~tsflags);
    shinfo2->tx_flags |= tsflags;
    u32 key = shinfo->tskey;
    shinfo->tskey = shinfo2->tskey;
    shinfo2->tskey = key;
    TCP_SKB_CB(skb2)->txstamp_ack = TCP_SKB_CB(skb)->txstamp_ack;
    TCP_SKB_CB(skb)->txstamp_ack = 0;
  }
}

void tcp_skb_collapse_tstamp(skbuff *skb, const skbuff *next_skb) {
  if (has_txstamp(next_skb)) {
    const skb_shared_info *next_shinfo = skb_shinfo(next_skb);
    skb_shared_info *shinfo = skb_shinfo(skb);
    shinfo->tx_flags |= next_shinfo->tx_flags & (SKBTX_HW_TSTAMP | SKBTX_SW_TSTAMP | SKBTX_SCHED_TSTAMP);
    shinfo->tskey = next_shinfo->tskey;
    TCP_SKB_CB(skb)->txstamp_ack |= TCP_SKB_CB(next_skb)->txstamp_ack;
  }
}

int tcp_fragment(struct sock *sk, skbuff *skb, u32 len, unsigned int mss_now, gfp_t gfp) {
  tcp_sock *tp = tcp_sk(sk);
  if (WARN_ON(len > skb->len))
    return -EINVAL;
  int nsize = static_cast<int>(skb_headlen(skb)) - static_cast<int>(len);
  if (nsize < 0)
    nsize = 0;
  // Far over the send buffer only the ends of the sent queue may be cut.
  if ((sk->wmem_queued >> 1) > sk->sndbuf + 131840 && skb != skb_peek(&sk->write_queue) && skb != last_sent(sk))
    return -ENOMEM;
  if (skb_unclone(skb, gfp))
    return -ENOMEM;
  skbuff *buff = sk_stream_alloc_skb(sk, nsize, gfp, true);
  if (!buff)
    return -ENOMEM;
  sk->wmem_queued += static_cast<int>(buff->truesize);
  sk_mem_charge(sk, static_cast<int>(buff->truesize));
  u32 nlen = skb->len - len - static_cast<u32>(nsize);
  buff->truesize += nlen;
  skb->truesize -= nlen;

  tcp_seg_cb *ocb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
  ncb->seq = ocb->seq + len;
  ncb->end_seq = ocb->end_seq;
  ocb->end_seq = ncb->seq;
  u8 flags = ocb->tcp_flags;
  ocb->tcp_flags = flags & static_cast<u8>(~(TCPHDR_FIN | TCPHDR_PSH));
  ncb->tcp_flags = flags;
  ncb->sacked = ocb->sacked;
  ncb->eor = ocb->eor;
  ocb->eor = 0;

  if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
    buff->csum = csum_partial_copy_nocheck(skb->data + len, skb_put(buff, static_cast<unsigned int>(nsize)), nsize, 0);
    skb_trim(skb, len);
    skb->csum = csum_block_sub(skb->csum, buff->csum, static_cast<int>(len));
  } else {
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);
  }
  buff->ip_summed = skb->ip_summed;
  buff->tstamp = skb->tstamp;
  tcp_fragment_tstamp(skb, buff);

  int old_factor = static_cast<int>(tcp_skb_pcount(skb));
  tcp_set_skb_tso_segs(skb, mss_now);
  tcp_set_skb_tso_segs(buff, mss_now);
  ncb->tx = ocb->tx;
  // A sent packet's segments are in flight: keep the counters whole.
  if (!before(tp->snd_nxt, ncb->end_seq)) {
    int diff = old_factor - static_cast<int>(tcp_skb_pcount(skb)) - static_cast<int>(tcp_skb_pcount(buff));
    if (diff)
      tcp_adjust_pcount(sk, skb, diff);
  }
  // The header room is TCP's alone: clones' headers do not count against the data.
  buff->nohdr = 1;
  atomic_set(&skb_shinfo(buff)->dataref, 1 + (1 << SKB_DATAREF_SHIFT));
  __skb_insert(buff, skb, skb->next, &sk->write_queue);
  return 0;
}

int tcp_trim_head(struct sock *sk, skbuff *skb, u32 len) {
  if (skb_unclone(skb, GFP_ATOMIC))
    return -ENOMEM;
  int freed = pskb_trim_head(skb, static_cast<int>(len));
  TCP_SKB_CB(skb)->seq += len;
  skb->ip_summed = CHECKSUM_PARTIAL;
  if (freed) {
    skb->truesize -= static_cast<unsigned int>(freed);
    sk->wmem_queued -= freed;
    sk_mem_uncharge(sk, freed);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
  }
  if (tcp_skb_pcount(skb) > 1)
    tcp_set_skb_tso_segs(skb, TCP_SKB_CB(skb)->tcp_gso_size);
  return 0;
}

}  // namespace zavik
