// A segment for a request record: the checks of the handshake's last step,
// the child socket's initial values and the child's first segment; a
// segment for a TIME-WAIT record, and the record that replaces a closed
// connection.
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/inet6_sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/module.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>
#include <zavik/timekeeping.h>

namespace zavik {

// Request and TIME-WAIT records are read through `sock` pointers up to the
// reference count.
#define ZAVIK_SAME_PLACE(rec, f, g) static_assert(offsetof(rec, f) == offsetof(sock, g), #rec "." #f)
ZAVIK_SAME_PLACE(request_sock, daddr, daddr);
ZAVIK_SAME_PLACE(request_sock, dport, dport);
ZAVIK_SAME_PLACE(request_sock, num, num);
ZAVIK_SAME_PLACE(request_sock, state, state);
ZAVIK_SAME_PLACE(request_sock, bound_dev_if, bound_dev_if);
ZAVIK_SAME_PLACE(request_sock, net, net);
ZAVIK_SAME_PLACE(request_sock, cookie, cookie);
ZAVIK_SAME_PLACE(request_sock, node, node);
ZAVIK_SAME_PLACE(request_sock, rsk_refcnt, refcnt);
ZAVIK_SAME_PLACE(inet_timewait_sock, daddr, daddr);
ZAVIK_SAME_PLACE(inet_timewait_sock, state, state);
ZAVIK_SAME_PLACE(inet_timewait_sock, bind_node, bind_node);
ZAVIK_SAME_PLACE(inet_timewait_sock, net, net);
ZAVIK_SAME_PLACE(inet_timewait_sock, node, node);
ZAVIK_SAME_PLACE(inet_timewait_sock, tw_refcnt, refcnt);
#undef ZAVIK_SAME_PLACE
static_assert(sizeof(void *) != 4 || sizeof(tcp_request_sock) <= TCP_REQUEST_SOCK_SIZE,
              "a TCP request record fits its 240 bytes");

namespace {

inline u32 seconds_now() { return static_cast<u32>(get_seconds()); }

// seq..end_seq touches the window [s_win, e_win].
bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win) {
  if (seq == s_win)
    return true;
  if (after(end_seq, s_win) && before(seq, e_win))
    return true;
  return seq == e_win && seq == end_seq;
}

// PAWS: an older timestamp is rejected, a RST only within a minute of it.
bool tcp_paws_reject(const tcp_rx_options *rx_opt, bool rst) {
  if (tcp_paws_check(rx_opt, 0))
    return false;
  return !(rst && static_cast<s32>(seconds_now()) >= rx_opt->ts_recent_stamp + 60);
}

}  // namespace

sock *tcp_check_req(sock *sk, skbuff *skb, request_sock *req, bool fastopen) {
  net *n = sock_net(sk);
  const tcphdr *th = tcp_hdr(skb);
  tcp_seg_cb *cb = TCP_SKB_CB(skb);
  tcp_request_sock *treq = tcp_rsk(req);
  u8 flg = th->flags & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
  tcp_rx_options tmp_opt = {};
  bool paws_reject = false;

  if (tcp_doff(th) > 5) {
    tcp_parse_options(n, skb, &tmp_opt, 0, nullptr);
    if (tmp_opt.saw_tstamp) {
      tmp_opt.ts_recent = req->ts_recent;
      if (tmp_opt.rcv_tsecr)
        tmp_opt.rcv_tsecr -= treq->ts_off;
      // The request keeps no time of its own: its age is guessed from the
      // timer's expiries.
      tmp_opt.ts_recent_stamp = static_cast<s32>(seconds_now() - (1u << req->num_timeout));
      paws_reject = tcp_paws_reject(&tmp_opt, flg & TCPHDR_RST);
    }
  }

  // The peer's SYN again: answered, within the rate limit.
  if (cb->seq == treq->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
    if (!tcp_oow_rate_limited(n, skb, &treq->last_oow_ack_time) && !inet_rtx_syn_ack(sk, req)) {
      unsigned long expires = jiffies + min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
      if (!fastopen)
        mod_timer_pending(&req->rsk_timer, expires);
      else
        req->rsk_timer.expires = static_cast<u32>(expires);
    }
    return nullptr;
  }

  // An acknowledgement of another SYN-ACK: the listener resets it.
  if ((flg & TCPHDR_ACK) && !fastopen && cb->ack_seq != treq->snt_isn + 1)
    return sk;

  if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, treq->rcv_nxt, treq->rcv_nxt + req->rsk_rcv_wnd)) {
    if (!(flg & TCPHDR_RST) && !tcp_oow_rate_limited(n, skb, &treq->last_oow_ack_time))
      req->rsk_ops->send_ack(sk, skb, req);
    return nullptr;
  }

  if (tmp_opt.saw_tstamp && !after(cb->seq, treq->rcv_nxt))
    req->ts_recent = tmp_opt.rcv_tsval;

  // A SYN at the initial sequence number is the peer's own SYN, repeated.
  if (cb->seq == treq->rcv_isn)
    flg &= static_cast<u8>(~TCPHDR_SYN);

  if (flg & (TCPHDR_RST | TCPHDR_SYN))
    goto embryonic_reset;
  if (!(flg & TCPHDR_ACK))
    return nullptr;
  if (fastopen)
    return sk;

  // Deferred accept: a bare ACK waits for data.
  if (req->num_timeout < inet_csk(sk)->accept_queue.rskq_defer_accept && cb->end_seq == treq->rcv_isn + 1) {
    inet_rsk(req)->acked = 1;
    return nullptr;
  }

  {
    bool own_req = false;
    sock *child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
    if (child) {
      tcp_synack_rtt_meas(child, req);
      return inet_csk_complete_hashdance(sk, child, req, own_req);
    }
  }
  // No child: the peer's next ACK tries again, unless overflows abort.
  if (!sysctl_tcp_abort_on_overflow) {
    inet_rsk(req)->acked = 1;
    return nullptr;
  }

embryonic_reset:
  if (!(flg & TCPHDR_RST)) {
    req->rsk_ops->send_reset(sk, skb);
  } else if (fastopen) {
    reqsk_fastopen_remove(sk, req, true);
    tcp_reset(sk);
  }
  if (!fastopen)
    inet_csk_reqsk_queue_drop(sk, req);
  return nullptr;
}

void tcp_openreq_init_rwin(request_sock *req, const sock *sk_listener, const dst_entry *dst) {
  inet_request_sock *ireq = inet_rsk(req);
  const tcp_sock *tp = tcp_sk(sk_listener);
  int full_space = tcp_full_space(sk_listener);
  u32 mss = tcp_dst_advmss(dst);
  if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
    mss = tp->rx_opt.user_mss;
  req->rsk_window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric_raw(dst, RTAX_WINDOW);
  if ((sk_listener->userlocks & SOCK_RCVBUF_LOCK) &&
      (req->rsk_window_clamp > static_cast<u32>(full_space) || req->rsk_window_clamp == 0))
    req->rsk_window_clamp = static_cast<u32>(full_space);
  u8 rcv_wscale = 0;
  tcp_select_initial_window(full_space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->rsk_rcv_wnd,
                            &req->rsk_window_clamp, ireq->wscale_ok, &rcv_wscale,
                            dst_metric_raw(dst, RTAX_INITRWND));
  ireq->rcv_wscale = rcv_wscale;
}

void tcp_ca_openreq_child(sock *sk, const dst_entry *dst) {
  inet_connection_sock *icsk = inet_csk(sk);
  // The route's algorithm first; then the listener's explicit choice (the
  // child holds its own module reference); else the default.
  u32 key = dst ? dst_metric_raw(dst, RTAX_CC_ALGO) : 0;
  bool from_dst = false;
  if (key) {
    rcu_read_guard rcu;
    const tcp_congestion_ops *ca = tcp_ca_find_key(key);
    if (ca && try_module_get(ca->owner)) {
      icsk->ca_dst_locked = tcp_dst_metric_locked(dst, RTAX_CC_ALGO);
      icsk->ca_ops = ca;
      from_dst = true;
    }
  }
  if (!from_dst && (!icsk->ca_setsockopt || !try_module_get(icsk->ca_ops->owner)))
    tcp_assign_congestion_control(sk);
  tcp_set_ca_state(sk, TCP_CA_Open);
}

sock *tcp_create_openreq_child(const sock *sk, request_sock *req, skbuff *skb) {
  sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);
  if (!newsk)
    return nullptr;
  const inet_request_sock *ireq = inet_rsk(req);
  const tcp_request_sock *treq = tcp_rsk(req);
  inet_connection_sock *newicsk = inet_csk(newsk);
  tcp_sock *newtp = tcp_sk(newsk);

  newtp->pred_flags = 0;
  newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
  newtp->segs_in = 1;
  newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
  INIT_LIST_HEAD(&newtp->tsq_node);
  newtp->snd_wl1 = treq->rcv_isn;
  newtp->srtt_us = 0;
  newtp->mdev_us = 1000000;
  u32 now_us = static_cast<u32>(tcp_clock_us());
  for (minmax_sample &m : newtp->rtt_min)
    m = {now_us, ~0u};
  newicsk->rto = TCP_TIMEOUT_INIT;
  newicsk->ack.lrcvtime = static_cast<u32>(jiffies);
  newtp->packets_out = 0;
  newtp->retrans_out = 0;
  newtp->sacked_out = 0;
  newtp->fackets_out = 0;
  newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  newtp->tlp_high_seq = 0;
  newtp->lsndtime = static_cast<u32>(jiffies);
  newsk->txhash = treq->txhash;
  newtp->last_oow_ack_time = 0;
  newtp->total_retrans = req->num_retrans;
  newtp->snd_cwnd = TCP_INIT_CWND;
  newtp->snd_cwnd_cnt = 0;
  newtp->app_limited = ~0u;
  tcp_init_xmit_timers(newsk);
  newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;
  newtp->rx_opt.saw_tstamp = 0;
  newtp->rx_opt.dsack = 0;
  newtp->rx_opt.num_sacks = 0;
  newtp->urg_data = 0;
  if (sock_flag(newsk, SOCK_KEEPOPEN)) {
    unsigned int when = newtp->keepalive_time ? newtp->keepalive_time
                                              : static_cast<unsigned int>(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
    inet_csk_reset_keepalive_timer(newsk, when);
  }
  newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
  newtp->rx_opt.sack_ok = ireq->sack_ok ? TCP_SACK_SEEN : 0;
  if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
    newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
  newtp->window_clamp = req->rsk_window_clamp;
  newtp->rcv_ssthresh = req->rsk_rcv_wnd;
  newtp->rcv_wnd = req->rsk_rcv_wnd;
  newtp->rx_opt.wscale_ok = ireq->wscale_ok;
  if (newtp->rx_opt.wscale_ok) {
    newtp->rx_opt.snd_wscale = ireq->snd_wscale;
    newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
  } else {
    newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
    newtp->window_clamp = min(newtp->window_clamp, 65535u);
  }
  newtp->snd_wnd = static_cast<u32>(ntohs(tcp_hdr(skb)->window)) << newtp->rx_opt.snd_wscale;
  newtp->max_window = newtp->snd_wnd;
  if (newtp->rx_opt.tstamp_ok) {
    newtp->rx_opt.ts_recent = req->ts_recent;
    newtp->rx_opt.ts_recent_stamp = static_cast<s32>(get_seconds());
    newtp->tcp_header_len = sizeof(tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
  } else {
    newtp->rx_opt.ts_recent_stamp = 0;
    newtp->tcp_header_len = sizeof(tcphdr);
  }
  newtp->tsoffset = treq->ts_off;
  if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
    newicsk->ack.last_seg_size = static_cast<u16>(skb->len - newtp->tcp_header_len);
  newtp->rx_opt.mss_clamp = req->mss;
  newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
  newtp->fastopen_req = nullptr;
  newtp->fastopen_rsk = nullptr;
  newtp->syn_data_acked = 0;
  newtp->rack_mstamp = 0;
  return newsk;
}

int tcp_child_process(sock *parent, sock *child, skbuff *skb) {
  int ret = 0;
  u8 state = child->state;
  child->napi_id = skb->napi_id;
  unsigned int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
  tcp_sk(child)->segs_in += segs;
  if (skb->len > tcp_hdrlen(skb))
    tcp_sk(child)->data_segs_in += segs;
  if (!sock_owned_by_user(child)) {
    ret = tcp_rcv_state_process(child, skb);
    // Leaving SYN_RECV makes the child acceptable: wake accept().
    if (state == TCP_SYN_RECV && child->state != state)
      parent->data_ready(parent);
  } else {
    // The owner processes it when it releases the child; a packet from
    // emergency reserves the child may not use is dropped.
    if (sk_add_backlog(child, skb, ~0u))
      kfree_skb(skb);
  }
  local_bh_enable();  // the clone's lock
  sock_put(child);
  return ret;
}

// ---- TIME-WAIT --------------------------------------------------------------------------------

namespace {

// An out-of-window segment is answered by an ACK unless the reply limit
// holds it back.
tcp_tw_status tcp_timewait_check_oow_rate_limit(inet_timewait_sock *tw, const skbuff *skb) {
  tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
  if (!tcp_oow_rate_limited(tw_to_sk(tw)->net, skb, &tcptw->tw_last_oow_ack_time))
    return TCP_TW_ACK;
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
}

void tcp_twsk_destructor(sock *) {}

}  // namespace

timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

// IPv6's records are the same; only their cache ("tw_sock_TCPv6") differs.
timewait_sock_ops tcp6_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

tcp_tw_status tcp_timewait_state_process(inet_timewait_sock *tw, skbuff *skb, const tcphdr *th) {
  tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
  const tcp_seg_cb *cb = TCP_SKB_CB(skb);
  const bool rst = th->flags & TCPHDR_RST, syn = th->flags & TCPHDR_SYN, ack = th->flags & TCPHDR_ACK;
  tcp_rx_options tmp_opt = {};
  bool paws_reject = false;

  if (tcp_doff(th) > 5 && tcptw->tw_ts_recent_stamp) {
    tcp_parse_options(tw_to_sk(tw)->net, skb, &tmp_opt, 0, nullptr);
    if (tmp_opt.saw_tstamp) {
      if (tmp_opt.rcv_tsecr)
        tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
      tmp_opt.ts_recent = tcptw->tw_ts_recent;
      tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
      paws_reject = tcp_paws_reject(&tmp_opt, rst);
    }
  }

  if (tw->tw_substate == TCP_FIN_WAIT2) {
    // This side closed; the peer's half is still open.
    if (paws_reject || !tcp_in_window(cb->seq, cb->end_seq, tw->tw_rcv_nxt, tw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
      return tcp_timewait_check_oow_rate_limit(tw, skb);
    if (rst)
      goto kill;
    if (syn && !before(cb->seq, tw->tw_rcv_nxt))
      return TCP_TW_RST;
    if (!ack || !after(cb->end_seq, tw->tw_rcv_nxt) || cb->end_seq == cb->seq) {
      inet_twsk_put(tw);
      return TCP_TW_SUCCESS;
    }
    // Only the peer's FIN may come now: new data have nobody to read them.
    if (!(th->flags & TCPHDR_FIN) || cb->end_seq != tw->tw_rcv_nxt + 1)
      return TCP_TW_RST;
    tw->tw_substate = TCP_TIME_WAIT;
    tw->tw_rcv_nxt = cb->end_seq;
    if (tmp_opt.saw_tstamp) {
      tcptw->tw_ts_recent_stamp = static_cast<s32>(seconds_now());
      tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
    }
    inet_twsk_reschedule(tw, static_cast<int>(TCP_TIMEWAIT_LEN));
    return TCP_TW_ACK;
  }

  // The real TIME-WAIT: an in-sequence segment without data or FIN, or an
  // in-sequence RST.
  if (!paws_reject && cb->seq == tw->tw_rcv_nxt && (cb->seq == cb->end_seq || rst)) {
    if (rst) {
      // Unless TIME-WAIT assassination is refused, a RST ends the wait.
      if (!sysctl_tcp_rfc1337) {
      kill:
        inet_twsk_deschedule_put(tw_to_sk(tw));
        return TCP_TW_SUCCESS;
      }
    } else {
      inet_twsk_reschedule(tw, static_cast<int>(TCP_TIMEWAIT_LEN));
    }
    if (tmp_opt.saw_tstamp) {
      tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
      tcptw->tw_ts_recent_stamp = static_cast<s32>(seconds_now());
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
  }

  // A new connection may reuse the four-tuple when its SYN is beyond the
  // old sequence space or newer by timestamp.
  if (syn && !rst && !ack && !paws_reject &&
      (after(cb->seq, tw->tw_rcv_nxt) ||
       (tmp_opt.saw_tstamp && static_cast<s32>(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
    u32 isn = tw->tw_snd_nxt + 65535 + 2;
    if (isn == 0)
      isn++;
    TCP_SKB_CB(skb)->tcp_tw_isn = isn;
    return TCP_TW_SYN;
  }

  if (!rst) {
    // An old duplicate or an acknowledgement: the wait starts again (a bare
    // SYN that was refused does not prolong it).
    if (paws_reject || ack)
      inet_twsk_reschedule(tw, static_cast<int>(TCP_TIMEWAIT_LEN));
    return tcp_timewait_check_oow_rate_limit(tw, skb);
  }
  inet_twsk_put(tw);
  return TCP_TW_SUCCESS;
}

void tcp_time_wait(sock *sk, int state, int timeo) {
  const inet_connection_sock *icsk = inet_csk(sk);
  const tcp_sock *tp = tcp_sk(sk);
  tcp_death_row.sysctl_max_tw_buckets = sock_net(sk)->ipv4.sysctl_tcp_max_tw_buckets;
  inet_timewait_sock *tw = inet_twsk_alloc(sk, &tcp_death_row, state);
  if (tw) {
    tcp_timewait_sock *tcptw = tcp_twsk(tw_to_sk(tw));
    const int rto = static_cast<int>((icsk->rto << 2) - (icsk->rto >> 1));
    tw->tw_transparent = inet_sk(sk)->transparent;
    tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
    tw->tw_rcv_nxt = tp->rcv_nxt;
    tw->tw_snd_nxt = tp->snd_nxt;
    tcptw->tw_rcv_wnd = tcp_receive_window(tp);
    tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
    tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
    tcptw->tw_ts_offset = tp->tsoffset;
    tcptw->tw_last_oow_ack_time = 0;
    if (sk->family == AF_INET6) {
      sock *twsk = tw_to_sk(tw);
      memcpy(twsk->v6_daddr, sk->v6_daddr, sizeof(twsk->v6_daddr));
      memcpy(twsk->v6_rcv_saddr, sk->v6_rcv_saddr, sizeof(twsk->v6_rcv_saddr));
      twsk->ipv6only = sk->ipv6only;
      // The record's ACKs carry the connection's class and label.
      if (const ipv6_pinfo *np = inet6_sk(sk)) {
        tw->tw_tos = np->tclass;
        tw->tw_flowlabel = be32_to_cpu(np->flow_label) & 0xfffff;
      }
    }
    if (timeo < rto)
      timeo = rto;
    tw->tw_timeout = static_cast<int>(TCP_TIMEWAIT_LEN);
    if (state == TCP_TIME_WAIT)
      timeo = static_cast<int>(TCP_TIMEWAIT_LEN);
    // The timer cannot run before the record stands in the socket's place.
    local_bh_disable();
    inet_twsk_schedule(tw, timeo);
    __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
    local_bh_enable();
    inet_twsk_put(tw);
  }
  // Without a record the connection simply closes.
  tcp_update_metrics(sk);
  tcp_done(sk);
}


}  // namespace zavik
