// TCP over IPv4: the protocol handler with its socket lookup and backlog,
// early demultiplexing, the stateless RST and ACK replies of the control
// socket, ICMP errors and the MTU reduction.
#include <net/checksum.h>
#include <net/icmp.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/filter.h>
#include <zavik/ip.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Takes a real reference on the packet's route, dropping one already dead.
void tcp_skb_dst_force(skbuff *skb) {
  if (!(skb->refdst & SKB_DST_NOREF))
    return;
  dst_entry *dst = skb_dst(skb);
  skb->refdst = dst && atomic_inc_not_zero(&dst->__refcnt) ? reinterpret_cast<unsigned long>(dst) : 0;
}

inline int inet_iif(const skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  return rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
}

// The pseudo-header sum of a TCP segment between two addresses.
inline u32 tcp_v4_pseudo(__be32 saddr, __be32 daddr, u32 len, u32 base) {
  return csum_tcpudp_nofold(be32_to_cpu(saddr), be32_to_cpu(daddr), len, IPPROTO_TCP, base);
}

void tcp_v4_fill_cb(skbuff *skb, const iphdr *iph, const tcphdr *th) {
  // The IPv4 block moves behind TCP's fields.
  memmove(&TCP_SKB_CB(skb)->h4, IPCB(skb), sizeof(inet_skb_parm));
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  cb->seq = be32_to_cpu(th->seq);
  cb->end_seq = cb->seq + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) + skb->len -
                __tcp_hdrlen(th);
  cb->ack_seq = be32_to_cpu(th->ack_seq);
  cb->tcp_flags = th->flags;
  cb->tcp_tw_isn = 0;
  cb->ip_dsfield = iph->tos;
  cb->sacked = 0;
  cb->has_rxtstamp = skb->tstamp != 0;
}

void tcp_v4_restore_cb(skbuff *skb) { memmove(IPCB(skb), &TCP_SKB_CB(skb)->h4, sizeof(inet_skb_parm)); }

// Whether the checksum is known good, or still to be verified (false).
bool tcp_checksum_known_good(const skbuff *skb) { return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid; }

// Checksum initialisation: true when the packet is already known bad.
bool tcp_v4_checksum_init(skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  if (skb->ip_summed == CHECKSUM_UNNECESSARY)
    return false;
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(tcp_v4_pseudo(iph->saddr, iph->daddr, skb->len, skb->csum))) {
    skb->csum_valid = 1;
    return false;
  }
  skb->csum = tcp_v4_pseudo(iph->saddr, iph->daddr, skb->len, 0);
  skb->ip_summed = CHECKSUM_NONE;
  skb->csum_valid = 0;
  if (skb->len <= 76)
    return __skb_checksum_complete(skb) != 0;
  return false;
}

bool tcp_checksum_complete(skbuff *skb) { return !tcp_checksum_known_good(skb) && __skb_checksum_complete(skb) != 0; }

void count_drop(struct sock *sk, const skbuff *skb) {
  unsigned int segs = skb_shinfo(skb)->gso_segs;
  atomic_add(segs ? static_cast<int>(segs) : 1, &sk->drops);
}

}  // namespace

void tcp_drop(struct sock *sk, skbuff *skb) {
  count_drop(sk, skb);
  __kfree_skb(skb);
}

int tcp_filter(struct sock *sk, skbuff *skb) { return sk_filter_trim_cap(sk, skb, tcp_hdrlen(skb)); }

void inet_sk_rx_dst_set(struct sock *sk, const skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  if (dst && atomic_inc_not_zero(&dst->__refcnt)) {
    sk->rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
  }
}

bool tcp_add_backlog(struct sock *sk, skbuff *skb) {
  u32 limit = static_cast<u32>(sk->rcvbuf) + static_cast<u32>(sk->sndbuf) + 65536;
  // All the data were pulled into the linear area: the fragments went.
  if (!skb->data_len)
    skb->truesize = tcp_skb_truesize(skb_end_offset(skb));
  if (static_cast<u32>(atomic_read(&sk->rmem_alloc)) + static_cast<u32>(sk->backlog_len) > limit ||
      (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC)))
    return true;
  tcp_skb_dst_force(skb);
  if (sk->backlog_tail)
    sk->backlog_tail->next = skb;
  else
    sk->backlog_head = skb;
  sk->backlog_tail = skb;
  skb->next = nullptr;
  sk->backlog_len += static_cast<int>(skb->truesize);
  return false;
}

int tcp_v4_do_rcv(struct sock *sk, skbuff *skb) {
  if (sk->state == TCP_ESTABLISHED) {
    sk->txhash = skb->hash;
    if (dst_entry *dst = sk->rx_dst) {
      if (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, 0)) {
        dst_release(dst);
        sk->rx_dst = nullptr;
      }
    }
    tcp_rcv_established(sk, skb, tcp_hdr(skb));
    return 0;
  }
  if (tcp_checksum_complete(skb))
    goto csum_err;
  if (sk->state == TCP_LISTEN && !(tcp_hdr(skb)->flags & TCPHDR_SYN)) {
    struct sock *nsk = cookie_v4_check(sk, skb);
    if (!nsk)
      goto discard;
    if (nsk != sk) {
      if (tcp_child_process(sk, nsk, skb)) {
        tcp_v4_send_reset(nsk, skb);
        goto discard;
      }
      return 0;
    }
  }
  if (tcp_rcv_state_process(sk, skb)) {
    tcp_v4_send_reset(sk, skb);
    goto discard;
  }
  return 0;
discard:
  tcp_drop(sk, skb);
  return 0;
csum_err:
  tcp_drop(sk, skb);
  return 0;
}

int tcp_v4_rcv(skbuff *skb) {
  net *n = dev_net(skb->dev);
  int sdif = 0;
  struct sock *sk;
  bool refcounted;
  const iphdr *iph;
  const tcphdr *th;

  if (skb->pkt_type != PACKET_HOST)
    goto discard_it;
  if (!pskb_may_pull(skb, sizeof(tcphdr)))
    goto discard_it;
  th = reinterpret_cast<const tcphdr *>(skb->data);
  if (tcp_doff(th) < 5)
    goto discard_it;
  if (!pskb_may_pull(skb, __tcp_hdrlen(th)))
    goto discard_it;
  if (tcp_v4_checksum_init(skb))
    goto csum_error;
  th = reinterpret_cast<const tcphdr *>(skb->data);
  iph = ip_hdr(skb);

lookup:
  if (skb->sk && skb->destructor == sock_edemux) {
    sk = skb->sk;
    skb->sk = nullptr;
    skb->destructor = nullptr;
    refcounted = true;
  } else {
    sk = __inet_lookup_established(n, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
                                   inet_iif(skb), sdif);
    refcounted = sk != nullptr;
    if (!sk)
      sk = __inet_lookup_listener(n, &tcp_hashinfo, skb, __tcp_hdrlen(th), iph->saddr, th->source, iph->daddr,
                                  ntohs(th->dest), inet_iif(skb), sdif);
  }
  if (!sk)
    goto no_tcp_socket;

  if (sk->state == TCP_TIME_WAIT)
    goto do_time_wait;
  if (sk->state == TCP_NEW_SYN_RECV) {
    // Request records are the listener's: their own path decides.
    switch (tcp_v4_reqsk_rcv(sk, skb)) {
    case 1:
      goto lookup;
    default:
      return 0;
    }
  }
  if (iph->ttl < inet_sk(sk)->min_ttl)
    goto discard_and_relse;
  if (auto *use = reinterpret_cast<atomic_t *>(skb->nfct & NFCT_PTRMASK)) {
    if (atomic_dec_and_test(use))
      nf_conntrack_destroy(use);
  }
  skb->nfct = 0;
  if (tcp_filter(sk, skb))
    goto discard_and_relse;
  th = reinterpret_cast<const tcphdr *>(skb->data);
  iph = ip_hdr(skb);
  tcp_v4_fill_cb(skb, iph, th);
  skb->dev = nullptr;

  if (sk->state == TCP_LISTEN) {
    tcp_v4_do_rcv(sk, skb);
    goto put_and_return;
  }

  {
    unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    tcp_sk(sk)->segs_in += segs;
    if (skb->len > __tcp_hdrlen(th))
      tcp_sk(sk)->data_segs_in += segs;
  }
  if (!sock_owned_by_user(sk)) {
    tcp_v4_do_rcv(sk, skb);
  } else if (tcp_add_backlog(sk, skb)) {
    goto discard_and_relse;
  }

put_and_return:
  if (refcounted)
    sock_put(sk);
  return 0;

no_tcp_socket:
  tcp_v4_fill_cb(skb, iph, th);
  if (tcp_checksum_complete(skb)) {
  csum_error:
  bad_packet:
    goto discard_it;
  }
  tcp_v4_send_reset(nullptr, skb);
  goto discard_it;

discard_it:
  kfree_skb(skb);
  return 0;

discard_and_relse:
  tcp_drop(sk, skb);
  if (refcounted)
    sock_put(sk);
  return 0;

do_time_wait:
  tcp_v4_fill_cb(skb, iph, th);
  if (tcp_checksum_complete(skb)) {
    sock_gen_put(sk);
    goto bad_packet;
  }
  // TIME-WAIT records decide for themselves (ACK, RST or a new SYN).
  if (tcp_v4_timewait_rcv(sk, skb)) {
    tcp_v4_restore_cb(skb);
    iph = ip_hdr(skb);
    th = reinterpret_cast<const tcphdr *>(skb->data);
    sk = __inet_lookup_listener(n, &tcp_hashinfo, skb, __tcp_hdrlen(th), iph->saddr, th->source, iph->daddr,
                                ntohs(th->dest), inet_iif(skb), sdif);
    if (sk) {
      refcounted = false;
      if (iph->ttl < inet_sk(sk)->min_ttl || tcp_filter(sk, skb))
        goto discard_and_relse;
      th = reinterpret_cast<const tcphdr *>(skb->data);
      tcp_v4_fill_cb(skb, iph, th);
      tcp_v4_do_rcv(sk, skb);
      return 0;
    }
    goto discard_it;
  }
  return 0;
}

int tcp_v4_early_demux(skbuff *skb) {
  if (skb->pkt_type != PACKET_HOST)
    return 0;
  if (!pskb_may_pull(skb, ip_hdrlen(skb) + sizeof(tcphdr)))
    return 0;
  const iphdr *iph = ip_hdr(skb);
  const tcphdr *th = reinterpret_cast<const tcphdr *>(reinterpret_cast<const u8 *>(iph) + ip_hdrlen(skb));
  if (tcp_doff(th) < 5)
    return 0;
  struct sock *sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                              ntohs(th->dest), skb->skb_iif, 0);
  if (!sk)
    return 0;
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (tcp_fullsock(sk)) {
    dst_entry *dst = sk->rx_dst;
    if (dst && dst->ops->check(dst, 0) && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
      skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  }
  return 0;
}

// ---- Stateless replies ----------------------------------------------------------------------

namespace {

void tcp_v4_send_reply(const struct sock *sk, skbuff *skb, tcphdr *rep, unsigned int len, int oif, int flags, u8 tos) {
  const iphdr *iph = ip_hdr(skb);
  ip_reply_arg arg = {};
  arg.iov[0].iov_base = rep;
  arg.iov[0].iov_len = len;
  arg.csum = tcp_v4_pseudo(iph->daddr, iph->saddr, len, 0);
  arg.csumoffset = 8;  // the checksum field, in 16-bit words
  arg.flags = flags;
  arg.bound_dev_if = oif;
  arg.tos = tos;
  arg.uid = sk && tcp_fullsock(sk) ? sock_i_uid(const_cast<struct sock *>(sk)) : 0;
  net *n = sk ? sock_net(sk) : dev_net(skb_dst(skb)->dev);
  local_bh_disable();
  ip_send_unicast_reply(n->ipv4.tcp_sk, skb, &TCP_SKB_CB(skb)->h4.opt, iph->saddr, iph->daddr, &arg, len);
  local_bh_enable();
}

}  // namespace

void tcp_v4_send_reset(const struct sock *sk, skbuff *skb) {
  const tcphdr *th = tcp_hdr(skb);
  if (th->flags & TCPHDR_RST)
    return;
  if (!sk) {
    ipv4_route *rt = skb_rtable(skb);
    if (!rt || rt->rt_type != RTN_LOCAL)
      return;
  }
  tcphdr rep = {};
  rep.source = th->dest;
  rep.dest = th->source;
  rep.doff_res = 5 << 4;
  rep.flags = TCPHDR_RST;
  if (th->flags & TCPHDR_ACK) {
    rep.seq = th->ack_seq;
  } else {
    rep.flags |= TCPHDR_ACK;
    u32 ack = be32_to_cpu(th->seq) + ((th->flags & TCPHDR_SYN) ? 1 : 0) + ((th->flags & TCPHDR_FIN) ? 1 : 0) +
              skb->len - __tcp_hdrlen(th);
    rep.ack_seq = cpu_to_be32(ack);
  }
  int flags = 0;
  if (sk && inet_sk(sk)->transparent)
    flags = IP_REPLY_ARG_NOSRCCHECK;
  tcp_v4_send_reply(sk, skb, &rep, sizeof(rep), sk ? sk->bound_dev_if : 0, flags, ip_hdr(skb)->tos);
}

void tcp_v4_send_ack(const struct sock *sk, skbuff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     int reply_flags, u8 tos) {
  const tcphdr *th = tcp_hdr(skb);
  struct {
    tcphdr th;
    __be32 opt[3];
  } rep = {};
  unsigned int len = sizeof(tcphdr);
  if (tsecr) {
    rep.opt[0] = cpu_to_be32(TCP_TS_OPTION_WORD);
    rep.opt[1] = cpu_to_be32(tsval);
    rep.opt[2] = cpu_to_be32(tsecr);
    len += TCPOLEN_TSTAMP_ALIGNED;
  }
  rep.th.source = th->dest;
  rep.th.dest = th->source;
  rep.th.doff_res = static_cast<u8>((len / 4) << 4);
  rep.th.flags = TCPHDR_ACK;
  rep.th.seq = cpu_to_be32(seq);
  rep.th.ack_seq = cpu_to_be32(ack);
  rep.th.window = htons(static_cast<u16>(win));
  tcp_v4_send_reply(sk, skb, &rep.th, len, oif, reply_flags, tos);
}

// ---- ICMP errors --------------------------------------------------------------------------

namespace {

// Undoes one RTO back-off after an unreachable for the head segment.
void tcp_v4_revert_backoff(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  skbuff *skb = skb_peek(&sk->write_queue);
  if (WARN_ON_ONCE(!skb))
    return;
  icsk->backoff--;
  u32 rto = tp->srtt_us ? static_cast<u32>(usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us)) : TCP_TIMEOUT_INIT;
  u64 shifted = static_cast<u64>(rto) << icsk->backoff;
  icsk->rto = static_cast<u32>(shifted < TCP_RTO_MAX ? shifted : TCP_RTO_MAX);
  tcp_mstamp_refresh(tp);
  u64 sent = static_cast<u64>(skb->tstamp);
  long elapsed = static_cast<long>(usecs_to_jiffies(static_cast<u32>(tp->tcp_mstamp - sent)));
  long remaining = static_cast<long>(icsk->rto) - elapsed;
  if (remaining > 0)
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, static_cast<unsigned long>(remaining), TCP_RTO_MAX);
  else
    tcp_retransmit_timer(sk);
}

}  // namespace

void tcp_v4_err(skbuff *icmp_skb, u32 info) {
  const iphdr *iph = reinterpret_cast<const iphdr *>(icmp_skb->data);
  const tcphdr *th = reinterpret_cast<const tcphdr *>(icmp_skb->data + iph->ihl * 4);
  const u8 *icmph = skb_transport_header(icmp_skb);
  int type = icmph[0], code = icmph[1];
  net *n = dev_net(icmp_skb->dev);

  struct sock *sk = __inet_lookup_established(n, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, ntohs(th->source),
                                              inet_iif(icmp_skb), 0);
  if (!sk)
    return;
  if (sk->state == TCP_TIME_WAIT) {
    sock_gen_put(sk);
    return;
  }
  u32 seq = be32_to_cpu(th->seq);
  if (sk->state == TCP_NEW_SYN_RECV) {
    bool abort = type == ICMP_PARAMETERPROB || type == ICMP_TIME_EXCEEDED ||
                 (type == ICMP_DEST_UNREACH && (code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH));
    tcp_req_err(sk, seq, abort);
    return;
  }

  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  int err = 0;
  if (sk->state == TCP_CLOSE || iph->ttl < inet_sk(sk)->min_ttl)
    goto out;
  {
    request_sock *fastopen = tp->fastopen_rsk;
    u32 snd_una = fastopen ? tcp_rsk_snt_isn(fastopen) : tp->snd_una;
    if (sk->state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt))
      goto out;

    switch (type) {
    case ICMP_REDIRECT:
      if (!sock_owned_by_user(sk))
        tcp_v4_redirect(sk, icmp_skb);
      goto out;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      break;
    case ICMP_TIME_EXCEEDED:
      err = EHOSTUNREACH;
      break;
    case ICMP_DEST_UNREACH:
      if (code > 15)
        goto out;
      if (code == ICMP_FRAG_NEEDED) {
        if (sk->state == TCP_LISTEN)
          goto out;
        tp->mtu_info = info;
        if (!sock_owned_by_user(sk)) {
          tcp_v4_mtu_reduced(sk);
        } else if (!(__atomic_fetch_or(&sk->tsq_flags, TCPF_MTU_REDUCED_DEFERRED, __ATOMIC_RELAXED) &
                     TCPF_MTU_REDUCED_DEFERRED)) {
          sock_hold(sk);
        }
        goto out;
      }
      err = icmp_err_convert[code].errno_;
      if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && seq == tp->snd_una && icsk->retransmits &&
          icsk->backoff && !fastopen && !sock_owned_by_user(sk))
        tcp_v4_revert_backoff(sk);
      break;
    default:
      goto out;
    }

    if (sk->state == TCP_SYN_SENT || (sk->state == TCP_SYN_RECV && !(fastopen && !fastopen->sk))) {
      if (!sock_owned_by_user(sk)) {
        sk->err = err;
        sk->error_report(sk);
        tcp_done(sk);
      } else {
        sk->err_soft = err;
      }
      goto out;
    }
    if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
      sk->err = err;
      sk->error_report(sk);
    } else {
      sk->err_soft = err;
    }
  }
out:
  sock_put(sk);
}

void tcp_v4_mtu_reduced(struct sock *sk) {
  if (tcpf(sk->state) & (tcpf(TCP_LISTEN) | tcpf(TCP_CLOSE)))
    return;
  tcp_sock *tp = tcp_sk(sk);
  u32 mtu = tp->mtu_info;
  dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
  if (!dst)
    return;
  u32 route_mtu = tcp_dst_mtu(dst);
  inet_sock *inet = inet_sk(sk);
  if (mtu < route_mtu && (inet->pmtudisc == IP_PMTUDISC_DO ||
                          (inet->pmtudisc == IP_PMTUDISC_WANT && !tcp_dst_metric_locked(dst, RTAX_MTU))))
    sk->err_soft = EMSGSIZE;
  if (inet->pmtudisc != IP_PMTUDISC_DONT && inet->pmtudisc != IP_PMTUDISC_INTERFACE &&
      inet->pmtudisc != IP_PMTUDISC_OMIT && inet_csk(sk)->last_pmtu > route_mtu) {
    tcp_sync_mss(sk, route_mtu);
    tcp_simple_retransmit(sk);
  }
}

// ---- Checksums --------------------------------------------------------------------------

void __tcp_v4_send_check(skbuff *skb, __be32 saddr, __be32 daddr) {
  tcphdr *th = tcp_hdr(skb);
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    put_be16(static_cast<u16>(~csum_fold(tcp_v4_pseudo(saddr, daddr, skb->len, 0))), &th->check);
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16;
  } else {
    put_be16(0, &th->check);
    u32 sum = csum_partial(th, static_cast<int>(__tcp_hdrlen(th)), skb->csum);
    put_be16(csum_fold(tcp_v4_pseudo(saddr, daddr, skb->len, sum)), &th->check);
  }
}

void tcp_v4_send_check(struct sock *sk, skbuff *skb) { __tcp_v4_send_check(skb, inet_sk(sk)->inet_saddr, sk->daddr); }


}  // namespace zavik
