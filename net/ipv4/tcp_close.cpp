// Ending a TCP socket from the application side: close (a FIN, or a RST
// when data would be lost), the send-half shutdown, disconnect for reuse,
// and the administrative abort.
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <net/dst.h>
#include <zavik/mm_types.h>
#include <zavik/preempt.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// For each state the state a close moves it to, and whether a FIN is due.
constexpr u8 TCP_STATE_MASK = 0x0F, TCP_ACTION_FIN = 0x80;
// The smallest MSS: window selection never divides by 0 after a disconnect.
constexpr u16 TCP_MIN_MSS = 88;
constexpr u8 new_state[TCP_NEW_SYN_RECV + 1] = {
    TCP_CLOSE,                     // 0: no state
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,  // ESTABLISHED
    TCP_CLOSE,                     // SYN_SENT
    TCP_FIN_WAIT1 | TCP_ACTION_FIN,  // SYN_RECV
    TCP_FIN_WAIT1,                 // FIN_WAIT1
    TCP_FIN_WAIT2,                 // FIN_WAIT2
    TCP_CLOSE,                     // TIME_WAIT
    TCP_CLOSE,                     // CLOSE
    TCP_LAST_ACK | TCP_ACTION_FIN,   // CLOSE_WAIT
    TCP_LAST_ACK,                  // LAST_ACK
    TCP_CLOSE,                     // LISTEN
    TCP_CLOSING,                   // CLOSING
    TCP_CLOSE,                     // NEW_SYN_RECV
};

// The time an orphan may stay in FIN_WAIT_2: never below 3.5 RTO.
int tcp_fin_time(const sock *sk) {
  int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sock_net(sk)->ipv4.sysctl_tcp_fin_timeout;
  const int rto = static_cast<int>(inet_csk(sk)->rto);
  if (fin_timeout < (rto << 2) - (rto >> 1))
    fin_timeout = (rto << 2) - (rto >> 1);
  return fin_timeout;
}

// Whether a reset must tell the peer: the synchronised states, and the
// closing ones with data still unsent.
bool tcp_need_reset(int state) {
  return tcpf(static_cast<u8>(state)) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT) | tcpf(TCP_FIN_WAIT1) |
                                         tcpf(TCP_FIN_WAIT2) | tcpf(TCP_SYN_RECV));
}

}  // namespace

int tcp_close_state(sock *sk) {
  u8 next = new_state[sk->state <= TCP_NEW_SYN_RECV ? sk->state : TCP_CLOSE];
  tcp_set_state(sk, next & TCP_STATE_MASK);
  return next & TCP_ACTION_FIN;
}

void tcp_shutdown(sock *sk, int how) {
  if (!(how & SEND_SHUTDOWN))
    return;
  if ((tcpf(sk->state) &
       (tcpf(TCP_ESTABLISHED) | tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV) | tcpf(TCP_CLOSE_WAIT))) &&
      tcp_close_state(sk))
    tcp_send_fin(sk);
}

void tcp_close(sock *sk, long timeout) {
  lock_sock(sk);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  int state;
  u32 data_was_unread = 0;
  if (sk->state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
    goto adjudge_to_death;
  }
  // What the application never read is thrown away, and counted.
  while (skbuff *skb = __skb_dequeue(&sk->receive_queue)) {
    u32 len = TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq;
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
      len--;
    data_was_unread += len;
    __kfree_skb(skb);
  }
  sk_mem_reclaim(sk);
  if (sk->state == TCP_CLOSE)
    goto adjudge_to_death;
  if (unlikely(tcp_sk(sk)->repair)) {
    sk->prot->disconnect(sk, 0);
  } else if (data_was_unread) {
    // Unread data are lost: the peer must know (a FIN would say all was well).
    tcp_set_state(sk, TCP_CLOSE);
    tcp_send_active_reset(sk, sk->allocation);
  } else if (sock_flag(sk, SOCK_LINGER) && !sk->lingertime) {
    // Lingering for no time at all: an abortive close.
    sk->prot->disconnect(sk, 0);
  } else if (tcp_close_state(sk)) {
    tcp_send_fin(sk);
  }
  sk_stream_wait_close(sk, timeout);

adjudge_to_death:
  state = sk->state;
  sock_hold(sk);
  sock_orphan(sk);
  local_bh_disable();
  // Segments that arrived during the close are processed before the
  // socket is judged; ownership stays with the close.
  __sk_flush_backlog(sk);
  (*sk->prot->orphan_count)++;
  // The backlog or a softirq may have finished it already.
  if (state != TCP_CLOSE && sk->state == TCP_CLOSE)
    goto out;
  if (sk->state == TCP_FIN_WAIT2) {
    tcp_sock *tp = tcp_sk(sk);
    if (tp->linger2 < 0) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_ATOMIC);
    } else {
      const int tmo = tcp_fin_time(sk);
      if (tmo > static_cast<int>(TCP_TIMEWAIT_LEN)) {
        inet_csk_reset_keepalive_timer(sk, static_cast<unsigned long>(tmo) - TCP_TIMEWAIT_LEN);
      } else {
        tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
        goto out;
      }
    }
  }
  if (sk->state != TCP_CLOSE) {
    sk_mem_reclaim(sk);
    if (tcp_check_oom(sk, 0)) {
      tcp_set_state(sk, TCP_CLOSE);
      tcp_send_active_reset(sk, GFP_ATOMIC);
    }
  }
  if (sk->state == TCP_CLOSE) {
    request_sock *req = tcp_sk(sk)->fastopen_rsk;
    if (req)
      reqsk_fastopen_remove(sk, req, false);
    inet_csk_destroy_sock(sk);
  }
  // Otherwise the protocol finishes the orphan (tcp_done).

out:
  local_bh_enable();
  release_sock(sk);
  sock_put(sk);
}

int tcp_disconnect(sock *sk, int) {
  inet_sock *inet = inet_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);
  int old_state = sk->state;
  if (old_state != TCP_CLOSE)
    tcp_set_state(sk, TCP_CLOSE);
  if (old_state == TCP_LISTEN) {
    inet_csk_listen_stop(sk);
  } else if (unlikely(tp->repair)) {
    sk->err = ECONNABORTED;
  } else if (tcp_need_reset(old_state) || (tp->snd_nxt != tp->write_seq && (tcpf(static_cast<u8>(old_state)) &
                                                                             (tcpf(TCP_CLOSING) | tcpf(TCP_LAST_ACK))))) {
    // The peer is told, and so is the application.
    tcp_send_active_reset(sk, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    sk->err = ECONNRESET;
  } else if (old_state == TCP_SYN_SENT) {
    sk->err = ECONNRESET;
  }
  hrtimer_try_to_cancel(&tp->pacing_timer);
  inet_csk_clear_xmit_timers(sk);
  skb_queue_purge(&sk->receive_queue);
  tcp_write_queue_purge(sk);
  tcp_fastopen_active_disable_ofo_check(sk);
  skb_rbtree_purge(&tp->out_of_order_queue);
  tp->ooo_last_skb = nullptr;

  sk->dport = 0;
  if (!(sk->userlocks & SOCK_BINDADDR_LOCK)) {
    inet->inet_saddr = 0;
    sk->rcv_saddr = 0;
    if (sk->family == AF_INET6) {
      memset(sk->v6_rcv_saddr, 0, sizeof(sk->v6_rcv_saddr));
    }
  }
  sk->shutdown = 0;
  sock_reset_flag(sk, SOCK_DONE);
  tp->srtt_us = 0;
  // A new connection starts beyond anything the old peer could accept.
  tp->write_seq += tp->max_window + 2;
  if (tp->write_seq == 0)
    tp->write_seq = 1;
  icsk->backoff = 0;
  tp->snd_cwnd = 2;
  icsk->probes_out = 0;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd_cnt = 0;
  tp->window_clamp = 0;
  tp->delivered = 0;
  if (icsk->ca_ops->release)
    icsk->ca_ops->release(sk);
  memset(icsk->ca_priv, 0, sizeof(icsk->ca_priv));
  tcp_set_ca_state(sk, TCP_CA_Open);
  tp->is_sack_reneg = 0;
  tcp_clear_retrans(tp);
  tp->total_retrans = 0;
  memset(&icsk->ack, 0, sizeof(icsk->ack));
  icsk->ack.rcv_mss = TCP_MIN_MSS;
  sk->send_head = nullptr;
  memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
  sk_dst_reset(sk);
  dst_release(sk->rx_dst);
  sk->rx_dst = nullptr;
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;
  tp->segs_in = tp->segs_out = 0;
  tp->bytes_acked = tp->bytes_received = 0;
  tp->data_segs_in = tp->data_segs_out = 0;
  tcp_free_fastopen_req(tp);
  inet->defer_connect = 0;
  if (sk->frag.pg) {
    put_page(sk->frag.pg);
    sk->frag.pg = nullptr;
    sk->frag.offset = 0;
  }
  sk->error_report(sk);
  return 0;
}

int tcp_abort(sock *sk, int err) {
  if (!tcp_fullsock(sk)) {
    if (sk->state == TCP_NEW_SYN_RECV) {
      request_sock *req = inet_reqsk(sk);
      bh_guard bh;
      inet_csk_reqsk_queue_drop(req->rsk_listener, req);
      return 0;
    }
    return -EOPNOTSUPP;
  }
  sock_lock_guard owner(sk);
  if (sk->state == TCP_LISTEN) {
    tcp_set_state(sk, TCP_CLOSE);
    inet_csk_listen_stop(sk);
  }
  local_bh_disable();
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->err = err;
    sk->error_report(sk);
    if (tcp_need_reset(sk->state))
      tcp_send_active_reset(sk, GFP_ATOMIC);
    tcp_done(sk);
  }
  local_bh_enable();
  tcp_write_queue_purge(sk);
  return 0;
}

}  // namespace zavik
