// A SYN to a listener: the request record, the choice between keeping it
// and dropping the SYN when the queue is under pressure, and the SYN-ACK.
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_syncookies.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/mem_share.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/random.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// The listener's request queue is full: a SYN cookie when they are allowed,
// else a drop; the first time it is logged.
bool tcp_syn_flood_action(sock *sk, const char *proto) {
  bool want_cookie = sock_net(sk)->ipv4.sysctl_tcp_syncookies != 0;
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  if (!queue->synflood_warned && sock_net(sk)->ipv4.sysctl_tcp_syncookies != 2) {
    queue->synflood_warned = 1;
    pr_info("TCP: %s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto, sk->num,
            want_cookie ? "Sending cookies" : "Dropping request");
  }
  return want_cookie;
}

void tcp_openreq_init(request_sock *req, const tcp_rx_options *rx_opt, skbuff *skb, const sock *sk) {
  inet_request_sock *ireq = inet_rsk(req);
  tcp_request_sock *treq = tcp_rsk(req);
  req->rsk_rcv_wnd = 0;
  req->cookie_ts = 0;
  treq->rcv_isn = TCP_SKB_CB(skb)->seq;
  treq->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
  treq->snt_synack = tcp_clock_us();
  treq->last_oow_ack_time = 0;
  req->mss = rx_opt->mss_clamp;
  req->ts_recent = rx_opt->saw_tstamp ? rx_opt->rcv_tsval : 0;
  ireq->tstamp_ok = rx_opt->tstamp_ok;
  ireq->sack_ok = rx_opt->sack_ok ? 1 : 0;
  ireq->snd_wscale = rx_opt->snd_wscale;
  ireq->wscale_ok = rx_opt->wscale_ok;
  ireq->acked = 0;
  ireq->ecn_ok = 0;
  req->dport = tcp_hdr(skb)->source;
  req->num = ntohs(tcp_hdr(skb)->dest);
  ireq->ir_mark = sk->mark ? sk->mark : (sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept ? skb->mark : 0);
}

inline bool ecn_is_not_ect(u8 dsfield) { return (dsfield & 3) == 0; }

void tcp_ecn_create_request(request_sock *req, const skbuff *skb, const sock *listen_sk, const dst_entry *dst) {
  const tcphdr *th = tcp_hdr(skb);
  if (!(th->flags & TCPHDR_ECE) || !(th->flags & TCPHDR_CWR))
    return;
  bool ect = !ecn_is_not_ect(TCP_SKB_CB(skb)->ip_dsfield);
  bool ecn_ok = sock_net(listen_sk)->ipv4.sysctl_tcp_ecn || (dst && (dst_metric_raw(dst, RTAX_FEATURES) & 1));
  if ((!ect && ecn_ok) || tcp_ca_needs_ecn(listen_sk) || tcp_dst_wants_ecn(dst))
    inet_rsk(req)->ecn_ok = 1;
}

// Keeps the SYN's network and TCP headers behind a 32-bit length.
void tcp_reqsk_record_syn(const sock *sk, request_sock *req, const skbuff *skb) {
  if (!tcp_sk(sk)->save_syn)
    return;
  u32 len = static_cast<u32>(skb_network_header_len(skb) + tcp_hdrlen(skb));
  auto *copy = static_cast<u32 *>(kmalloc(len + sizeof(u32), GFP_ATOMIC));
  if (copy) {
    copy[0] = len;
    memcpy(&copy[1], skb_network_header(skb), len);
    req->saved_syn = copy;
  }
}

}  // namespace

// An unprivileged owner's listeners hold at most its bound of connections,
// embryonic or waiting for accept (each has a request until accepted): past
// it there is no request, and the SYN is dropped as for a full accept queue.
request_sock *inet_reqsk_alloc(const request_sock_ops *ops, sock *sk_listener, bool attach_listener) {
  user_struct *user = inet_csk(sk_listener)->accept_queue.user;
  if (user && !user_charge(&user->listen_children, 1, mem_share::listen_children(totalram_pages, PAGE_SIZE)))
    return nullptr;
  auto *req = static_cast<request_sock *>(kmem_cache_alloc(ops->slab, GFP_ATOMIC | __GFP_NOWARN));
  if (req) {
    memset(req, 0, ops->obj_size);
    if (attach_listener && unlikely(!atomic_inc_not_zero(&sk_listener->refcnt))) {
      kmem_cache_free(ops->slab, req);
      req = nullptr;
    }
  }
  if (!req) {
    if (user)
      atomic_dec(&user->listen_children);
    return nullptr;
  }
  req->rsk_listener = attach_listener ? sk_listener : nullptr;
  req->rsk_user = user ? get_uid(user) : nullptr;
  req->rsk_ops = ops;
  req->prot = sk_listener->prot;
  req->node.pprev = nullptr;
  atomic_set(&req->rsk_refcnt, 0);
  atomic64_set(&req->cookie, 0);
  req->state = TCP_NEW_SYN_RECV;
  req->net = sock_net(sk_listener);
  req->family = sk_listener->family;
  return req;
}

int tcp_conn_request(request_sock_ops *rsk_ops, const tcp_request_sock_af_ops *af_ops, sock *sk, skbuff *skb) {
  net *n = sock_net(sk);
  tcp_sock *tp = tcp_sk(sk);
  u32 isn = TCP_SKB_CB(skb)->tcp_tw_isn;
  bool want_cookie = false;
  tcp_rx_options tmp_opt;
  dst_entry *dst = nullptr;
  flowi fl;
  request_sock *req;
  tcp_fastopen_cookie foc = {{}, -1, false};
  sock *fastopen_sk = nullptr;

  // A reopening SYN accepted by TIME-WAIT processing never gets a cookie.
  if ((n->ipv4.sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
    want_cookie = tcp_syn_flood_action(sk, rsk_ops->slab_name);
    // A family without cookies drops what would need one.
    if (!want_cookie || !af_ops->cookie_init_seq)
      goto drop;
  }
  if (sk_acceptq_is_full(sk))
    goto drop;
  req = inet_reqsk_alloc(rsk_ops, sk, !want_cookie);
  if (!req)
    goto drop;
  tcp_rsk(req)->af_specific = af_ops;
  tcp_rsk(req)->ts_off = 0;

  tmp_opt = {};
  tmp_opt.mss_clamp = af_ops->mss_clamp;
  tmp_opt.user_mss = tp->rx_opt.user_mss;
  // A Fast Open cookie only counts without a SYN cookie.
  tcp_parse_options(n, skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
  // A cookie encodes window scaling and SACK only in a timestamp.
  if (want_cookie && !tmp_opt.saw_tstamp)
    tcp_clear_options(&tmp_opt);
  tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
  tcp_openreq_init(req, &tmp_opt, skb, sk);
  inet_rsk(req)->no_srccheck = inet_sk(sk)->transparent;
  req->bound_dev_if = sk->bound_dev_if;

  af_ops->init_req(req, sk, skb);
  if (tmp_opt.tstamp_ok)
    tcp_rsk(req)->ts_off = af_ops->init_ts_off(n, skb);

  dst = af_ops->route_req(sk, &fl, req);
  if (!dst)
    goto drop_and_free;

  if (!want_cookie && !isn) {
    int max_syn_backlog = n->ipv4.sysctl_max_syn_backlog;
    // The last quarter of the queue is kept for peers known to be alive.
    if (!n->ipv4.sysctl_tcp_syncookies &&
        max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (max_syn_backlog >> 2) && !tcp_peer_is_proven(req, dst))
      goto drop_and_release;
    isn = af_ops->init_seq(skb);
  }

  tcp_ecn_create_request(req, skb, sk, dst);
  if (want_cookie) {
    // The overflow time cookie validation reads.
    if (!tp->rx_opt.ts_recent_stamp || time_after(jiffies, static_cast<unsigned long>(tp->rx_opt.ts_recent_stamp) + 100))
      tp->rx_opt.ts_recent_stamp = static_cast<s32>(jiffies);
    isn = af_ops->cookie_init_seq(skb, &req->mss);
    req->cookie_ts = tmp_opt.tstamp_ok;
    if (!tmp_opt.tstamp_ok)
      inet_rsk(req)->ecn_ok = 0;
  }
  tcp_rsk(req)->snt_isn = isn;
  tcp_rsk(req)->txhash = get_random_u32() ?: 1;
  tcp_openreq_init_rwin(req, sk, dst);
  req->tfo_listener = false;
  if (want_cookie) {
    // No state stays behind a cookie.
    af_ops->send_synack(sk, dst, &fl, req, nullptr, TCP_SYNACK_COOKIE);
    reqsk_free(req);
    return 0;
  }
  tcp_reqsk_record_syn(sk, req, skb);
  fastopen_sk = tcp_try_fastopen(sk, skb, req, &foc);
  if (fastopen_sk) {
    // The child answers and waits in the accept queue with the SYN's data.
    af_ops->send_synack(fastopen_sk, dst, &fl, req, &foc, TCP_SYNACK_FASTOPEN);
    if (!inet_csk_reqsk_queue_add(sk, req, fastopen_sk)) {
      // The listener stopped; the queue forgot the child.
      reqsk_fastopen_remove(fastopen_sk, req, false);
      local_bh_enable();
      sock_put(fastopen_sk);
      reqsk_put(req);
      goto drop;
    }
    sk->data_ready(sk);
    local_bh_enable();  // the child's lock
    sock_put(fastopen_sk);
  } else {
    inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
    af_ops->send_synack(sk, dst, &fl, req, &foc, TCP_SYNACK_NORMAL);
  }
  reqsk_put(req);
  return 0;

drop_and_release:
  dst_release(dst);
drop_and_free:
  reqsk_free(req);
drop:
  tcp_listendrop(sk);
  return 0;
}

// ---- The SYN-ACK --------------------------------------------------------------------------

namespace {

unsigned int tcp_synack_options(request_sock *req, unsigned int mss, tcp_out_options *opts, u32 send_ms,
                                tcp_fastopen_cookie *foc) {
  inet_request_sock *ireq = inet_rsk(req);
  unsigned int remaining = MAX_TCP_OPTION_SPACE;
  opts->mss = static_cast<u16>(mss);
  remaining -= TCPOLEN_MSS;
  if (ireq->wscale_ok) {
    opts->ws = ireq->rcv_wscale;
    opts->options |= OPTION_WSCALE;
    remaining -= 4;
  }
  if (ireq->tstamp_ok) {
    opts->options |= OPTION_TS;
    opts->tsval = send_ms + tcp_rsk(req)->ts_off;
    opts->tsecr = req->ts_recent;
    remaining -= TCPOLEN_TSTAMP_ALIGNED;
  }
  if (ireq->sack_ok) {
    opts->options |= OPTION_SACK_ADVERTISE;
    if (!ireq->tstamp_ok)
      remaining -= 4;
  }
  tcp_plan_fastopen_cookie(opts, foc, &remaining);
  return MAX_TCP_OPTION_SPACE - remaining;
}

}  // namespace

skbuff *tcp_make_synack(const sock *sk, dst_entry *dst, request_sock *req, tcp_fastopen_cookie *foc,
                        enum tcp_synack_type synack_type) {
  skbuff *skb = alloc_skb(MAX_TCP_HEADER, GFP_ATOMIC);
  if (unlikely(!skb)) {
    dst_release(dst);
    return nullptr;
  }
  skb_reserve(skb, MAX_TCP_HEADER);
  switch (synack_type) {
  case TCP_SYNACK_NORMAL:
    // Charged to the request: the packet holds a reference on it.
    skb->sk = req_to_sk(req);
    atomic_inc(&req->rsk_refcnt);
    skb->destructor = sock_edemux;
    break;
  case TCP_SYNACK_FASTOPEN:
    skb_set_owner_w(skb, const_cast<sock *>(sk));
    break;
  case TCP_SYNACK_COOKIE:
    break;
  }
  skb_dst_set(skb, dst);
  unsigned int mss = tcp_dst_advmss(dst);
  const tcp_sock *tp = tcp_sk(sk);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
    mss = tp->rx_opt.user_mss;
  // A cookie's options ride in the timestamp.
  u64 now_us = req->cookie_ts ? cookie_init_timestamp(req) : tcp_clock_us();
  skb->tstamp = static_cast<s64>(now_us);
  skb->hash = tcp_rsk(req)->txhash;
  skb->l4_hash = 1;
  skb->sw_hash = 0;
  tcp_out_options opts = {};
  unsigned int tcp_header_size =
      tcp_synack_options(req, mss, &opts, static_cast<u32>(div_u64(now_us, 1000)), foc) + sizeof(tcphdr);
  skb_push(skb, tcp_header_size);
  skb_reset_transport_header(skb);
  tcphdr *th = tcp_hdr(skb);
  memset(th, 0, sizeof(tcphdr));
  th->flags = TCPHDR_SYN | TCPHDR_ACK;
  if (inet_rsk(req)->ecn_ok)
    th->flags |= TCPHDR_ECE;
  th->source = htons(req->num);
  th->dest = req->dport;
  skb->mark = inet_rsk(req)->ir_mark;
  skb->ip_summed = CHECKSUM_PARTIAL;
  th->seq = cpu_to_be32(tcp_rsk(req)->snt_isn);
  th->ack_seq = cpu_to_be32(tcp_rsk(req)->rcv_nxt);
  th->window = htons(static_cast<u16>(min(req->rsk_rcv_wnd, 65535u)));
  tcp_options_write(reinterpret_cast<__be32 *>(th + 1), nullptr, &opts);
  th->doff_res = static_cast<u8>((tcp_header_size >> 2) << 4);
  skb->tstamp = 0;
  return skb;
}

int tcp_rtx_synack(const sock *sk, request_sock *req) {
  // A new flow hash moves the retry to another path where the network
  // spreads flows by hash.
  tcp_rsk(req)->txhash = get_random_u32() ?: 1;
  int res = tcp_rsk(req)->af_specific->send_synack(sk, nullptr, nullptr, req, nullptr, TCP_SYNACK_NORMAL);
  if (!res && tcp_sk(sk)->fastopen_rsk)
    tcp_sk(const_cast<sock *>(sk))->total_retrans++;
  return res;
}

void tcp_syn_ack_timeout(const request_sock *) {}

}  // namespace zavik
