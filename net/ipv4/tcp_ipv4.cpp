// TCP over IPv4: the protocol handler with its socket lookup and backlog,
// early demultiplexing, the stateless RST and ACK replies of the control
// socket, ICMP errors and the MTU reduction; connect, the listener's
// request operations, the SYN-ACK and the child made when a handshake ends.
#include "inet_hashtables_lookup.h"
#include "tcp_demux.h"
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/inet_timewait_sock.h>
#include <net/secure_seq.h>
#include <net/icmp.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_family.h>
#include <net/tcp_syncookies.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/timekeeping.h>
#include <zavik/filter.h>
#include <zavik/ip.h>
#include <zavik/random.h>
#include <zavik/slab.h>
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

// The IPv4 block's six words, copied through registers (a structure copy
// of this size would be a call).
__always_inline void copy_h4(inet_skb_parm *to, const inet_skb_parm *from) {
  static_assert(sizeof(inet_skb_parm) == 24 && alignof(inet_skb_parm) >= 4);
  using word = u32 __attribute__((may_alias));
  const word *s = reinterpret_cast<const word *>(from);
  word *d = reinterpret_cast<word *>(to);
  const u32 w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3], w4 = s[4], w5 = s[5];
  d[0] = w0;
  d[1] = w1;
  d[2] = w2;
  d[3] = w3;
  d[4] = w4;
  d[5] = w5;
}

void tcp_v4_fill_cb(skbuff *skb, const iphdr *iph, const tcphdr *th) {
  // The IPv4 block moves behind TCP's fields (the two do not overlap).
  copy_h4(&TCP_SKB_CB(skb)->h4, IPCB(skb));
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

void tcp_v4_restore_cb(skbuff *skb) { copy_h4(IPCB(skb), &TCP_SKB_CB(skb)->h4); }

// Whether the checksum is known good, or still to be verified (false). A
// locally built packet looped back still waits for its checksum
// (CHECKSUM_PARTIAL): its data never left memory, so it counts as good.
bool tcp_checksum_known_good(const skbuff *skb) {
  return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || skb->csum_valid;
}

// A short segment's verification, true when it is bad. The usual one (linear,
// at an even address, not shared: every received ACK) is summed inline as
// its 16-bit halves with plain adds, at most 38 of them, so no carry is
// lost; it ends in the state __skb_checksum_complete leaves: the data's sum
// in csum, complete, summed in software, valid when it checks.
__always_inline bool short_checksum_bad(skbuff *skb, u32 pseudo) {
  const unsigned char *p = skb->data;
  const unsigned int len = skb->len;
  if (unlikely(skb->data_len || (reinterpret_cast<unsigned long>(p) & 1) || skb_shared(skb))) {
    skb->csum = pseudo;
    skb->ip_summed = CHECKSUM_NONE;
    skb->csum_valid = 0;
    return __skb_checksum_complete(skb) != 0;
  }
  using half = u16 __attribute__((may_alias));
  const half *h = static_cast<const half *>(__builtin_assume_aligned(p, 2));
  const unsigned int n = len / 2;
  unsigned int i = 0;
  u32 sum = 0;
  if (likely(n >= sizeof(tcphdr) / 2)) {
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
    for (unsigned int k = 0; k < sizeof(tcphdr) / 2; k++)
      sum += be16_to_cpu(h[k]);
    i = sizeof(tcphdr) / 2;
    if (n == (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 2) {
      // A bare ACK with the timestamps: without the loop.
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
      for (unsigned int k = sizeof(tcphdr) / 2; k < (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 2; k++)
        sum += be16_to_cpu(h[k]);
      i = n;
    }
  }
  for (; i < n; i++)
    sum += be16_to_cpu(h[i]);
  if (len & 1)
    sum += static_cast<u32>(p[len - 1]) << 8;
  const u16 res = csum_fold(csum_add(pseudo, sum));
  skb->csum = sum;
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum_complete_sw = 1;
  skb->csum_valid = !res;
  return res != 0;
}

__always_inline bool checksum_init_pseudo(skbuff *skb, u32 pseudo) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL)
    return false;
  if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(pseudo, skb->csum))) {
    skb->csum_valid = 1;
    return false;
  }
  // Short packets are verified at once.
  if (skb->len <= 76)
    return short_checksum_bad(skb, pseudo);
  skb->csum = pseudo;
  skb->ip_summed = CHECKSUM_NONE;
  skb->csum_valid = 0;
  return false;
}

// Checksum initialisation: true when the packet is already known bad.
__always_inline bool tcp_v4_checksum_init(skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  return checksum_init_pseudo(skb, tcp_v4_pseudo(iph->saddr, iph->daddr, skb->len, 0));
}


void count_drop(struct sock *sk, const skbuff *skb) {
  unsigned int segs = skb_shinfo(skb)->gso_segs;
  atomic_add(segs ? static_cast<int>(segs) : 1, &sk->drops);
}

}  // namespace

bool tcp_checksum_init_pseudo(skbuff *skb, u32 pseudo) { return checksum_init_pseudo(skb, pseudo); }

bool tcp_checksum_complete(skbuff *skb) { return !tcp_checksum_known_good(skb) && __skb_checksum_complete(skb) != 0; }

void tcp_drop(struct sock *sk, skbuff *skb) {
  count_drop(sk, skb);
  __kfree_skb(skb);
}

// Without a filter and outside the emergency reserves the filter step
// passes the packet as it is: no call for that.
namespace {

__always_inline int filter_skb(struct sock *sk, skbuff *skb) {
  if (likely(!skb_pfmemalloc(skb) && !__atomic_load_n(&sk->filter, __ATOMIC_RELAXED)))
    return 0;
  return sk_filter_trim_cap(sk, skb, tcp_hdrlen(skb));
}

}  // namespace

int tcp_filter(struct sock *sk, skbuff *skb) { return filter_skb(sk, skb); }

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

namespace {

__always_inline void tcp_v4_established_rcv(struct sock *sk, skbuff *skb) {
  // The receive flow's hash; the socket's own transmit hash stays.
  sk->rxhash = skb->hash;
  if (dst_entry *dst = sk->rx_dst) {
    // A packet holding this very route without a reference got it in this
    // receive pass, after the same validity test (early demultiplexing's or
    // the input lookup's); the backlog takes references, so its packets are
    // checked here.
    const bool just_checked = skb->refdst == (reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF);
    if (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || (!just_checked && !tcp_rx_dst_valid(dst))) {
      dst_release(dst);
      sk->rx_dst = nullptr;
    }
  }
  tcp_rcv_established(sk, skb, tcp_hdr(skb));
}

// Every state but ESTABLISHED.
noinline int tcp_v4_do_rcv_other(struct sock *sk, skbuff *skb) {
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

// The receive entry's step: an established connection's segment inline.
__always_inline int tcp_v4_do_rcv_skb(struct sock *sk, skbuff *skb) {
  if (likely(sk->state == TCP_ESTABLISHED)) {
    tcp_v4_established_rcv(sk, skb);
    return 0;
  }
  return tcp_v4_do_rcv_other(sk, skb);
}

}  // namespace

int tcp_v4_do_rcv(struct sock *sk, skbuff *skb) { return tcp_v4_do_rcv_skb(sk, skb); }

namespace {

extern const tcp_rcv_family tcp_v4_rcv_family;

// The delivery steps after the lookup that both families share: a
// listener's segment goes to the backlog handler directly; a connection
// counts it and takes it now, or on its backlog while a task owns it.
// False when the backlog refused it (the caller drops it).
__always_inline bool tcp_rcv_deliver_inline(const tcp_rcv_family *fam, struct sock *sk, skbuff *skb) {
  if (sk->state == TCP_LISTEN) {
    fam->do_rcv(sk, skb);
    return true;
  }
  const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data);
  unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  tcp_sk(sk)->segs_in += segs;
  if (skb->len > __tcp_hdrlen(th))
    tcp_sk(sk)->data_segs_in += segs;
  if (!sock_owned_by_user(sk)) {
    fam->do_rcv(sk, skb);
    return true;
  }
  return !tcp_add_backlog(sk, skb);
}

int tcp_rcv_relookup(const tcp_rcv_family *fam, skbuff *skb);

// The receive entry from the socket lookup on, for a packet whose header
// checks are done. A request whose listener stopped listening looks the
// packet up again through tcp_rcv_relookup: a call rather than a loop, so
// that the usual path keeps no values for it in saved registers.
__always_inline int tcp_rcv_from_lookup(const tcp_rcv_family *fam, skbuff *skb) {
  struct sock *sk;
  bool refcounted;
  const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data);
  if (skb->sk && skb->destructor == sock_edemux) {
    sk = skb->sk;
    skb->sk = nullptr;
    skb->destructor = nullptr;
    refcounted = true;
  } else {
    sk = fam->lookup_established(skb, th);
    refcounted = sk != nullptr;
    if (!sk)
      sk = fam->lookup_listener(skb, th, fam->input_iif(skb));
  }
  if (!sk)
    goto no_tcp_socket;

  if (sk->state == TCP_TIME_WAIT)
    goto do_time_wait;
  if (sk->state == TCP_NEW_SYN_RECV) {
    // Request records are the listener's: their own path decides.
    if (tcp_reqsk_rcv(fam, sk, skb) == 1)
      return tcp_rcv_relookup(fam, skb);
    return 0;
  }
  if (fam->below_min_hops(sk, skb))
    goto discard_and_relse;
  if (fam->before_filter)
    fam->before_filter(sk, skb);
  if (filter_skb(sk, skb))
    goto discard_and_relse;
  fam->fill_cb(skb);
  skb->dev = nullptr;

  if (!tcp_rcv_deliver_inline(fam, sk, skb))
    goto discard_and_relse;
  if (refcounted)
    sock_put(sk);
  return 0;

no_tcp_socket:
  fam->fill_cb(skb);
  if (!tcp_checksum_complete(skb))
    fam->send_reset(nullptr, skb);
discard_it:
  kfree_skb(skb);
  return 0;

discard_and_relse:
  tcp_drop(sk, skb);
  if (refcounted)
    sock_put(sk);
  return 0;

do_time_wait:
  fam->fill_cb(skb);
  if (tcp_checksum_complete(skb)) {
    sock_gen_put(sk);
    goto discard_it;
  }
  // TIME-WAIT records decide for themselves (ACK, RST or a new SYN).
  if (fam->timewait_rcv(sk, skb)) {
    const u32 tw_isn = TCP_SKB_CB(skb)->tcp_tw_isn;
    const int iif = fam->cb_input_iif(skb);
    fam->restore_cb(skb);
    th = reinterpret_cast<const tcphdr *>(skb->data);
    sk = fam->lookup_listener(skb, th, iif);
    if (!sk)
      goto discard_it;
    refcounted = false;
    if (fam->below_min_hops(sk, skb) || tcp_filter(sk, skb))
      goto discard_and_relse;
    fam->fill_cb(skb);
    // The new connection starts where its TIME-WAIT record chose.
    TCP_SKB_CB(skb)->tcp_tw_isn = tw_isn;
    fam->do_rcv(sk, skb);
  }
  return 0;
}

// The receive entry's body. It is inlined into the IPv4 entry, where the
// family is the constant record below, so its steps are direct calls there
// (and the small ones inline); IPv6 reaches it through tcp_rcv.
__always_inline int tcp_rcv_inline(const tcp_rcv_family *fam, skbuff *skb) {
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
  if (fam->checksum_init(skb))
    goto discard_it;
  return tcp_rcv_from_lookup(fam, skb);
discard_it:
  kfree_skb(skb);
  return 0;
}

noinline int tcp_rcv_relookup(const tcp_rcv_family *fam, skbuff *skb) { return tcp_rcv_from_lookup(fam, skb); }

}  // namespace

int tcp_v4_rcv(skbuff *skb) { return tcp_rcv_inline(&tcp_v4_rcv_family, skb); }

int tcp_rcv(const tcp_rcv_family *fam, skbuff *skb) { return tcp_rcv_inline(fam, skb); }

int tcp_v4_early_demux(skbuff *skb) { return tcp_v4_early_demux_inline(skb); }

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
  bh_guard bh;
  ip_send_unicast_reply(n->ipv4.tcp_sk, skb, &TCP_SKB_CB(skb)->h4.opt, iph->saddr, iph->daddr, &arg, len);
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
  // A TIME-WAIT record keeps the transparent flag in its own place.
  if (sk && (sk->state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_transparent : inet_sk(sk)->transparent))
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

// An ICMP redirect for a connection: the cached route, while still valid,
// applies it.
void tcp_v4_redirect(struct sock *sk, skbuff *icmp_skb) {
  dst_entry *dst = __sk_dst_check(sk, 0);
  if (dst && dst->ops->redirect)
    dst->ops->redirect(dst, sk, icmp_skb);
}

void tcp_mtu_reduced_or_defer(struct sock *sk) {
  if (!sock_owned_by_user(sk))
    inet_csk(sk)->af_ops->mtu_reduced(sk);
  else if (!(__atomic_fetch_or(&sk->tsq_flags, TCPF_MTU_REDUCED_DEFERRED, __ATOMIC_RELAXED) &
             TCPF_MTU_REDUCED_DEFERRED))
    sock_hold(sk);  // the owner's release runs it
}

void tcp_err_deliver(struct sock *sk, int err, bool recverr) {
  tcp_sock *tp = tcp_sk(sk);
  request_sock *fastopen = tp->fastopen_rsk;
  // A connection still opening fails at once.
  if (sk->state == TCP_SYN_SENT || (sk->state == TCP_SYN_RECV && !(fastopen && !fastopen->sk))) {
    if (!sock_owned_by_user(sk)) {
      sk->err = err;
      sk->error_report(sk);
      tcp_done(sk);
    } else {
      sk->err_soft = err;
    }
    return;
  }
  if (!sock_owned_by_user(sk) && recverr) {
    sk->err = err;
    sk->error_report(sk);
  } else {
    sk->err_soft = err;
  }
}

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
        tcp_mtu_reduced_or_defer(sk);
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

    tcp_err_deliver(sk, err, inet_sk(sk)->recverr);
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

namespace {

// The full sum (the header's, the payload's that the copy into the buffer
// left in skb->csum, and the pseudo-header's) of a header at an odd address,
// which is reached by bytes only: no header record lies there.
noinline void send_check_odd(skbuff *skb, __be32 saddr, __be32 daddr) {
  unsigned char *th = skb_transport_header(skb);
  unsigned char *check = th + __builtin_offsetof(tcphdr, check);
  put_be16(0, check);
  const unsigned int hlen = (th[__builtin_offsetof(tcphdr, doff_res)] >> 4) * 4;
  u32 sum = csum_partial(th, static_cast<int>(hlen), skb->csum);
  put_be16(csum_fold(tcp_v4_pseudo(saddr, daddr, skb->len, sum)), check);
}

// A header at an even address (every one built here) is summed inline as
// its 16-bit halves with plain adds: its at most 30 halves, the length and
// the protocol stay under 2^22, so no carry is lost before the three
// 32-bit terms are added with theirs; no call and no stack frame.
__always_inline void send_check_full(skbuff *skb, __be32 saddr, __be32 daddr) {
  tcphdr *th = tcp_hdr(skb);
  if (unlikely(reinterpret_cast<unsigned long>(th) & 1)) {
    send_check_odd(skb, saddr, daddr);
    return;
  }
  th->check = 0;
  unsigned int hlen = __tcp_hdrlen(th);
  using half = u16 __attribute__((may_alias));
  const half *h = static_cast<const half *>(__builtin_assume_aligned(th, 2));
  u32 sum = skb->len + IPPROTO_TCP;
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
  for (unsigned int i = 0; i < sizeof(tcphdr) / 2; i++)
    sum += be16_to_cpu(h[i]);
  if (hlen == sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
    // The usual established segment: the timestamps alone, without the loop.
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
    for (unsigned int i = sizeof(tcphdr) / 2; i < (sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED) / 2; i++)
      sum += be16_to_cpu(h[i]);
  } else {
    for (unsigned int i = sizeof(tcphdr) / 2; i < hlen / 2; i += 2)
      sum += static_cast<u32>(be16_to_cpu(h[i])) + be16_to_cpu(h[i + 1]);
  }
  sum = csum_add(sum, skb->csum);
  sum = csum_add(sum, be32_to_cpu(saddr));
  sum = csum_add(sum, be32_to_cpu(daddr));
  th->check = cpu_to_be16(csum_fold(sum));
}

// The full sum, or for a device that sums, the pseudo-header's sum alone in
// the field with the place where the device's sum goes.
__always_inline void send_check(skbuff *skb, __be32 saddr, __be32 daddr) {
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    send_check_full(skb, saddr, daddr);
    return;
  }
  tcphdr *th = tcp_hdr(skb);
  put_be16(static_cast<u16>(~csum_fold(tcp_v4_pseudo(saddr, daddr, skb->len, 0))), &th->check);
  skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
  skb->csum_offset = 16;
}

}  // namespace

void __tcp_v4_send_check(skbuff *skb, __be32 saddr, __be32 daddr) { send_check(skb, saddr, daddr); }

// Every sent segment's check (one call level under the socket's operations).
void tcp_v4_send_check(struct sock *sk, skbuff *skb) { send_check(skb, inet_sk(sk)->inet_saddr, sk->daddr); }

// ---- TIME-WAIT --------------------------------------------------------------------------

namespace {

// The record's ACK to a late segment, from its saved sequence state.
void tcp_v4_timewait_ack(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  tcp_timewait_sock *tcptw = tcp_twsk(sk);
  u32 tsval = static_cast<u32>(div_u64(tcp_clock_us(), 1000)) + tcptw->tw_ts_offset;
  tcp_v4_send_ack(sk, skb, tw->tw_snd_nxt, tw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale, tsval,
                  tcptw->tw_ts_recent, sk->bound_dev_if, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0,
                  static_cast<u8>(tw->tw_tos));
}

}  // namespace

bool tcp_v4_timewait_rcv(sock *sk, skbuff *skb) {
  inet_timewait_sock *tw = inet_twsk(sk);
  const tcphdr *th = reinterpret_cast<const tcphdr *>(skb->data);
  switch (tcp_timewait_state_process(tw, skb, th)) {
  case TCP_TW_SYN: {
    // A listener takes the new connection; the record goes.
    const iphdr *iph = ip_hdr(skb);
    if (__inet_lookup_listener(sock_net(sk), &tcp_hashinfo, skb, __tcp_hdrlen(th), iph->saddr, th->source,
                               iph->daddr, ntohs(th->dest), inet_iif(skb), 0)) {
      inet_twsk_deschedule_put(sk);
      return true;
    }
    // Nobody listens: the old connection answers.
    [[fallthrough]];
  }
  case TCP_TW_ACK:
    tcp_v4_timewait_ack(sk, skb);
    inet_twsk_put(tw);
    break;
  case TCP_TW_RST:
    tcp_v4_send_reset(sk, skb);
    inet_twsk_deschedule_put(sk);
    break;
  case TCP_TW_SUCCESS:
    break;
  }
  kfree_skb(skb);
  return false;
}

// ---- Connect ----------------------------------------------------------------------------

// The TIME-WAIT registry: closing connections add records, connect()
// may take their four-tuples over.
inet_timewait_death_row tcp_death_row = {0, &tcp_hashinfo, {0}};

namespace {

void set_v4mapped(u8 *a, __be32 addr) {
  memset(a, 0, 10);
  a[10] = a[11] = 0xff;
  memcpy(a + 12, &addr, 4);
}

ipv4_route *route_connect(struct sock *sk, flowi4 *fl4, __be32 dst, __be16 sport, __be16 dport) {
  inet_sock *inet = inet_sk(sk);
  *fl4 = {};
  fl4->flowi4_oif = sk->bound_dev_if;
  fl4->flowi4_iif = 1;
  fl4->flowi4_mark = sk->mark;
  fl4->flowi4_tos = RT_CONN_FLAGS(sk);
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = IPPROTO_TCP;
  fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4->daddr = dst;
  fl4->saddr = inet->inet_saddr;
  fl4->uli.ports.sport = sport;
  fl4->uli.ports.dport = dport;
  fl4->flowi4_uid = sk->uid;
  if (!dst || !fl4->saddr) {
    // A first lookup chooses what is missing.
    ipv4_route *rt = ip_route_output_key_hash(sock_net(sk), fl4, nullptr);
    if (IS_ERR(rt))
      return rt;
    ip_rt_put(rt);
  }
  return ip_route_output_flow(sock_net(sk), fl4, sk);
}

}  // namespace

int tcp_v4_connect(struct sock *sk, sockaddr *uaddr, int addr_len) {
  auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
  inet_sock *inet = inet_sk(sk);
  tcp_sock *tp = tcp_sk(sk);
  if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return -EINVAL;
  if (usin->sin_family != AF_INET)
    return -EAFNOSUPPORT;
  __be32 daddr = usin->sin_addr, nexthop = daddr;
  const ip_options_rcu *inet_opt = inet->inet_opt;
  if (inet_opt && inet_opt->opt.srr) {
    if (!daddr)
      return -EINVAL;
    nexthop = inet_opt->opt.faddr;
  }
  __be16 orig_sport = inet->inet_sport, orig_dport = usin->sin_port;
  flowi4 *fl4 = &inet->cork.fl4;
  ipv4_route *rt = route_connect(sk, fl4, nexthop, orig_sport, orig_dport);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
    ip_rt_put(rt);
    return -ENETUNREACH;
  }
  if (!inet_opt || !inet_opt->opt.srr)
    daddr = fl4->daddr;
  if (!inet->inet_saddr)
    inet->inet_saddr = fl4->saddr;
  sk->rcv_saddr = inet->inet_saddr;
  if (tp->rx_opt.ts_recent_stamp && sk->daddr != daddr) {
    // Another peer: its timestamps and sequence space start afresh.
    tp->rx_opt.ts_recent = 0;
    tp->rx_opt.ts_recent_stamp = 0;
    if (likely(!tp->repair))
      tp->write_seq = 0;
  }
  sk->dport = usin->sin_port;
  sk->daddr = daddr;
  inet_csk(sk)->ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
  tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

  tcp_set_state(sk, TCP_SYN_SENT);
  tcp_death_row.sysctl_max_tw_buckets = sock_net(sk)->ipv4.sysctl_tcp_max_tw_buckets;
  int err = inet_hash_connect(&tcp_death_row, sk);
  if (err)
    goto failure;
  sk->txhash = get_random_u32() ?: 1;
  if (inet->inet_sport != orig_sport || sk->dport != orig_dport) {
    ip_rt_put(rt);
    fl4->uli.ports.sport = inet->inet_sport;
    fl4->uli.ports.dport = sk->dport;
    rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt)) {
      err = PTR_ERR<int>(rt);
      rt = nullptr;
      goto failure;
    }
  }
  sk->gso_type = SKB_GSO_TCPV4;
  sk_setup_caps(sk, &rt->dst);
  rt = nullptr;
  if (likely(!tp->repair)) {
    if (!tp->write_seq)
      tp->write_seq = secure_tcp_seq(inet->inet_saddr, sk->daddr, inet->inet_sport, sk->dport);
    tp->tsoffset = secure_tcp_ts_off(sock_net(sk), inet->inet_saddr, sk->daddr);
  }
  inet->inet_id = static_cast<u16>(get_random_u32());
  // A Fast Open connect may wait for the first send to carry data.
  if (tcp_fastopen_defer_connect(sk, &err))
    return err;
  if (err)
    goto failure;
  err = tcp_connect(sk);
  if (err)
    goto failure;
  return 0;

failure:
  tcp_set_state(sk, TCP_CLOSE);
  ip_rt_put(rt);
  sk->route_caps = 0;
  sk->dport = 0;
  return err;
}

bool tcp_twsk_unique(struct sock *sk, struct sock *sktw, struct sock **twp) {
  const tcp_timewait_sock *tcptw = tcp_twsk(sktw);
  tcp_sock *tp = tcp_sk(sk);
  if (!tcptw->tw_ts_recent_stamp)
    return false;
  if (twp && (!sock_net(sk)->ipv4.sysctl_tcp_tw_reuse ||
              static_cast<s32>(get_seconds()) - tcptw->tw_ts_recent_stamp <= 1))
    return false;
  // The new connection starts beyond anything the old one may still have
  // in flight.
  tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
  if (tp->write_seq == 0)
    tp->write_seq = 1;
  tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
  tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
  sock_hold(sktw);
  return true;
}

// ---- The listener's request operations ------------------------------------------------------

namespace {

// The SYN's IP options prepared for echoing, or nullptr.
ip_options_rcu *tcp_v4_save_options(net *n, skbuff *skb) {
  const ip_options *opt = &TCP_SKB_CB(skb)->h4.opt;
  if (!opt->optlen)
    return nullptr;
  auto *dopt = static_cast<ip_options_rcu *>(kmalloc(sizeof(ip_options_rcu) + opt->optlen, GFP_ATOMIC));
  if (dopt && __ip_options_echo(n, &dopt->opt, skb, opt)) {
    kfree(dopt);
    dopt = nullptr;
  }
  return dopt;
}

void tcp_v4_init_req(request_sock *req, const struct sock *sk_listener, skbuff *skb) {
  inet_request_sock *ireq = inet_rsk(req);
  req->rcv_saddr = ip_hdr(skb)->daddr;
  req->daddr = ip_hdr(skb)->saddr;
  set_v4mapped(req->v6_rcv_saddr, req->rcv_saddr);
  set_v4mapped(req->v6_daddr, req->daddr);
  ireq->ireq_opt = tcp_v4_save_options(sock_net(sk_listener), skb);
}

dst_entry *tcp_v4_route_req(const struct sock *sk, flowi *fl, const request_sock *req) {
  return inet_csk_route_req(sk, &fl->ip4, req);
}

u32 tcp_v4_init_seq(const skbuff *skb) {
  return secure_tcp_seq(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
}

u32 tcp_v4_init_ts_off(const net *n, const skbuff *skb) {
  return secure_tcp_ts_off(n, ip_hdr(skb)->daddr, ip_hdr(skb)->saddr);
}

int tcp_v4_send_synack(const struct sock *sk, dst_entry *dst, flowi *, request_sock *req,
                       tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type) {
  flowi4 fl4;
  if (!dst && !(dst = inet_csk_route_req(sk, &fl4, req)))
    return -1;
  skbuff *skb = tcp_make_synack(sk, dst, req, foc, synack_type);
  if (!skb)
    return -1;
  __tcp_v4_send_check(skb, req->rcv_saddr, req->daddr);
  int err = ip_build_and_send_pkt(skb, sk, req->rcv_saddr, req->daddr, inet_rsk(req)->ireq_opt);
  return err == NET_XMIT_CN ? 0 : err;
}

void tcp_v4_reqsk_destructor(request_sock *req) { kfree(inet_rsk(req)->ireq_opt); }

}  // namespace

void tcp_v4_reqsk_send_ack(const struct sock *sk, skbuff *skb, request_sock *req) {
  const tcp_request_sock *treq = tcp_rsk(req);
  u32 seq = sk->state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
  u32 tsval = static_cast<u32>(div_u64(tcp_clock_us(), 1000)) + treq->ts_off;
  tcp_v4_send_ack(sk, skb, seq, treq->rcv_nxt, req->rsk_rcv_wnd >> inet_rsk(req)->rcv_wscale, tsval,
                  req->ts_recent, 0, inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0, ip_hdr(skb)->tos);
}

int tcp_v4_conn_request(struct sock *sk, skbuff *skb) {
  // No SYN-ACK to a broadcast or multicast destination.
  ipv4_route *rt = skb_rtable(skb);
  if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
    tcp_listendrop(sk);
    return 0;
  }
  return tcp_conn_request(&tcp_request_sock_ops, &tcp_request_sock_ipv4_ops, sk, skb);
}

request_sock_ops tcp_request_sock_ops = {
    .family = AF_INET,
    .obj_size = sizeof(tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

const tcp_request_sock_af_ops tcp_request_sock_ipv4_ops = {
    .mss_clamp = TCP_MSS_DEFAULT,
    .init_req = tcp_v4_init_req,
    .cookie_init_seq = cookie_v4_init_sequence,
    .route_req = tcp_v4_route_req,
    .init_seq = tcp_v4_init_seq,
    .init_ts_off = tcp_v4_init_ts_off,
    .send_synack = tcp_v4_send_synack,
};

inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .mtu_reduced = tcp_v4_mtu_reduced,
    .ipv4_send_check = true,
    .ipv4_queue_xmit = true,
};

// ---- The child --------------------------------------------------------------------------------

void tcp_child_size(const struct sock *sk, struct sock *newsk, const dst_entry *dst) {
  tcp_sock *newtp = tcp_sk(newsk);
  tcp_ca_openreq_child(newsk, dst);
  tcp_sync_mss(newsk, tcp_dst_mtu(dst));
  newtp->advmss = static_cast<u16>(tcp_dst_advmss(dst));
  if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
    newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
  tcp_initialize_rcv_mss(newsk);
}

struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, skbuff *skb, request_sock *req, dst_entry *dst,
                                  request_sock *req_unhash, bool *own_req) {
  struct sock *newsk;
  inet_request_sock *ireq = inet_rsk(req);
  ip_options_rcu *inet_opt;
  if (sk_acceptq_is_full(sk))
    goto exit_overflow;
  newsk = tcp_create_openreq_child(sk, req, skb);
  if (!newsk)
    goto exit_nonewsk;
  {
    newsk->gso_type = SKB_GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);
    tcp_sock *newtp = tcp_sk(newsk);
    inet_sock *newinet = inet_sk(newsk);
    newsk->daddr = req->daddr;
    newsk->rcv_saddr = req->rcv_saddr;
    set_v4mapped(newsk->v6_daddr, req->daddr);
    set_v4mapped(newsk->v6_rcv_saddr, req->rcv_saddr);
    newsk->bound_dev_if = req->bound_dev_if;
    newinet->inet_saddr = req->rcv_saddr;
    inet_opt = ireq->ireq_opt;
    newinet->inet_opt = inet_opt;
    ireq->ireq_opt = nullptr;
    newinet->mc_index = inet_iif(skb);
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    newinet->inet_id = static_cast<u16>(get_random_u32());
    if (!dst) {
      dst = inet_csk_route_child_sock(sk, newsk, req);
      if (!dst)
        goto put_and_exit;
    }
    sk_setup_caps(newsk, dst);
    tcp_child_size(sk, newsk, dst);
    if (__inet_inherit_port(sk, newsk) < 0)
      goto put_and_exit;
    *own_req = inet_ehash_nolisten(newsk, req_unhash ? req_to_sk(req_unhash) : nullptr);
    if (likely(*own_req)) {
      newtp->saved_syn = req->saved_syn;
      req->saved_syn = nullptr;
    } else {
      // Another path won the request: the destroyed child keeps no options.
      newinet->inet_opt = nullptr;
      ireq->ireq_opt = inet_opt;
    }
    return newsk;
  }

put_and_exit:
  inet_sk(newsk)->inet_opt = nullptr;
  ireq->ireq_opt = inet_opt;
  inet_csk_prepare_forced_close(newsk);
  tcp_done(newsk);
  goto exit;
exit_overflow:
exit_nonewsk:
  dst_release(dst);
exit:
  tcp_listendrop(sk);
  return nullptr;
}

// ---- Segments for a request record ------------------------------------------------------------

namespace {

__always_inline void tcp_v4_fill_cb_skb(skbuff *skb) {
  tcp_v4_fill_cb(skb, ip_hdr(skb), reinterpret_cast<const tcphdr *>(skb->data));
}
__always_inline bool tcp_v4_below_min_hops(const struct sock *sk, const skbuff *skb) {
  return ip_hdr(skb)->ttl < inet_sk(sk)->min_ttl;
}

__always_inline bool tcp_v4_checksum_init_skb(skbuff *skb) { return tcp_v4_checksum_init(skb); }

sock *tcp_v4_lookup_established(skbuff *skb, const tcphdr *th) {
  const iphdr *iph = ip_hdr(skb);
  return __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                   ntohs(th->dest), inet_iif(skb), 0);
}

sock *tcp_v4_lookup_listener(skbuff *skb, const tcphdr *th, int iif) {
  const iphdr *iph = ip_hdr(skb);
  return __inet_lookup_listener(dev_net(skb->dev), &tcp_hashinfo, skb, __tcp_hdrlen(th), iph->saddr, th->source,
                                iph->daddr, ntohs(th->dest), iif, 0);
}

// No connection tracking reaches a socket's segments.
__always_inline void tcp_v4_drop_conntrack(sock *, skbuff *skb) {
  if (auto *use = reinterpret_cast<atomic_t *>(skb->nfct & NFCT_PTRMASK)) {
    if (atomic_dec_and_test(use))
      nf_conntrack_destroy(use);
  }
  skb->nfct = 0;
}

const tcp_rcv_family tcp_v4_rcv_family = {
    .fill_cb = tcp_v4_fill_cb_skb,
    .restore_cb = tcp_v4_restore_cb,
    .below_min_hops = tcp_v4_below_min_hops,
    .do_rcv = tcp_v4_do_rcv_skb,
    .send_reset = tcp_v4_send_reset,
    .checksum_init = tcp_v4_checksum_init_skb,
    .lookup_established = tcp_v4_lookup_established,
    .lookup_listener = tcp_v4_lookup_listener,
    .input_iif = inet_iif,
    .cb_input_iif = inet_iif,
    .before_filter = tcp_v4_drop_conntrack,
    .timewait_rcv = tcp_v4_timewait_rcv,
};

}  // namespace

int tcp_v4_reqsk_rcv(struct sock *sk, skbuff *skb) { return tcp_reqsk_rcv(&tcp_v4_rcv_family, sk, skb); }

int tcp_reqsk_rcv(const tcp_rcv_family *fam, struct sock *sk, skbuff *skb) {
  request_sock *req = inet_reqsk(sk);
  struct sock *listener = req->rsk_listener;
  if (tcp_checksum_complete(skb)) {
    reqsk_put(req);
    kfree_skb(skb);
    return 0;
  }
  if (unlikely(listener->state != TCP_LISTEN)) {
    inet_csk_reqsk_queue_drop_and_put(listener, req);
    return 1;  // look the segment up again
  }
  sock_hold(listener);
  struct sock *nsk = nullptr;
  if (!tcp_filter(listener, skb)) {
    fam->fill_cb(skb);
    nsk = tcp_check_req(listener, skb, req, false);
  }
  if (!nsk) {
    reqsk_put(req);
    tcp_drop(listener, skb);
    sock_put(listener);
    return 0;
  }
  if (nsk == listener) {
    // The listener answers (a RST for a wrong acknowledgement).
    reqsk_put(req);
    fam->restore_cb(skb);
    if (fam->below_min_hops(listener, skb) || tcp_filter(listener, skb)) {
      tcp_drop(listener, skb);
    } else {
      fam->fill_cb(skb);
      skb->dev = nullptr;
      fam->do_rcv(listener, skb);
    }
    sock_put(listener);
    return 0;
  }
  if (tcp_child_process(listener, nsk, skb)) {
    fam->send_reset(nsk, skb);
    tcp_drop(listener, skb);
  }
  sock_put(listener);
  return 0;
}

bool tcp_rcv_deliver(const tcp_rcv_family *fam, struct sock *sk, skbuff *skb) {
  return tcp_rcv_deliver_inline(fam, sk, skb);
}

void tcp_req_err(struct sock *sk, u32 seq, bool abort) {
  request_sock *req = inet_reqsk(sk);
  if (seq == tcp_rsk(req)->snt_isn && abort) {
    inet_csk_reqsk_queue_drop(req->rsk_listener, req);
    tcp_listendrop(req->rsk_listener);
  }
  reqsk_put(req);
}

u32 tcp_rsk_snt_isn(const request_sock *req) { return tcp_rsk(req)->snt_isn; }

}  // namespace zavik
