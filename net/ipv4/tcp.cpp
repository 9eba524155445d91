// The TCP socket: its initial values, state changes and the final close,
// memory pressure and the out-of-memory test, write-queue buffers, and the
// protocol record of IPv4 stream sockets.
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/math64.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/timekeeping.h>

namespace zavik {

long tcp_memory_allocated;
s64 tcp_sockets_allocated;
s64 tcp_orphan_count;
int tcp_memory_pressure;
long sysctl_tcp_mem[3];
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];
int sysctl_tcp_max_orphans;
inet_hashinfo tcp_hashinfo;

u64 tcp_clock_us() { return div_u64(ktime_get_ns(), 1000); }

void tcp_mstamp_refresh(tcp_sock *tp) {
  u64 now = tcp_clock_us();
  if (now > tp->tcp_mstamp)
    tp->tcp_mstamp = now;
}

void tcp_init_sock(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  tp->out_of_order_queue = RB_ROOT;
  tcp_init_xmit_timers(sk);
  INIT_LIST_HEAD(&tp->tsq_node);

  icsk->rto = TCP_TIMEOUT_INIT;
  tp->mdev_us = 1000000;
  u32 now = static_cast<u32>(jiffies);
  for (minmax_sample &s : tp->rtt_min)
    s = {now, ~0u};

  tp->snd_cwnd = TCP_INIT_CWND;
  tp->app_limited = ~0u;
  tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
  tp->snd_cwnd_clamp = ~0u;
  tp->mss_cache = TCP_MSS_DEFAULT;
  tp->reordering = static_cast<u32>(sock_net(sk)->ipv4.sysctl_tcp_reordering);
  tcp_assign_congestion_control(sk);

  tp->tsoffset = 0;
  sk->state = TCP_CLOSE;
  sk->write_space = sk_stream_write_space;
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  icsk->sync_mss = tcp_sync_mss;

  sk->sndbuf = sysctl_tcp_wmem[1];
  sk->rcvbuf = sysctl_tcp_rmem[1];
  tcp_sockets_allocated++;
}

void tcp_set_state(struct sock *sk, int state) {
  if (state == TCP_CLOSE) {
    sk->prot->unhash(sk);
    if (inet_csk(sk)->bind_hash && !(sk->userlocks & SOCK_BINDPORT_LOCK))
      inet_put_port(sk);
  }
  sk->state = static_cast<u8>(state);
}

void tcp_done(struct sock *sk) {
  request_sock *req = tcp_sk(sk)->fastopen_rsk;
  tcp_set_state(sk, TCP_CLOSE);
  hrtimer_try_to_cancel(&tcp_sk(sk)->pacing_timer);
  inet_csk_clear_xmit_timers(sk);
  if (req)
    reqsk_fastopen_remove(sk, req, false);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->state_change(sk);
    return;
  }
  sk->prot->destroy(sk);
  sk_stream_kill_queues(sk);
  tcp_orphan_count--;
  sock_put(sk);
}

void tcp_enter_memory_pressure(struct sock *) {
  if (tcp_memory_pressure)
    return;
  int val = static_cast<int>(jiffies);
  if (!val)
    val = -1;  // 0 means no pressure
  int expected = 0;
  __atomic_compare_exchange_n(&tcp_memory_pressure, &expected, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void tcp_leave_memory_pressure(struct sock *) {
  if (tcp_memory_pressure)
    __atomic_exchange_n(&tcp_memory_pressure, 0, __ATOMIC_SEQ_CST);
}

bool tcp_stream_memory_free(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat;
  return tp->write_seq - tp->snd_nxt < lowat;
}

bool tcp_check_oom(struct sock *sk, int shift) {
  bool too_many_orphans = (tcp_orphan_count << shift) > sysctl_tcp_max_orphans;
  bool out_of_socket_memory = sk->wmem_queued > 4480 && tcp_memory_allocated > sysctl_tcp_mem[2];
  if (too_many_orphans && net_ratelimit())
    pr_info("TCP: too many orphaned sockets\n");
  if (out_of_socket_memory && net_ratelimit())
    pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
  return too_many_orphans || out_of_socket_memory;
}

skbuff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule) {
  size = (size + 3) & ~3;
  if (tcp_under_memory_pressure() && sk_has_account(sk) && sk->forward_alloc > SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, sk->forward_alloc - 1);
  skbuff *skb = alloc_skb_fclone(static_cast<unsigned int>(size) + sk->prot->max_header, gfp);
  if (!skb) {
    sk->prot->enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return nullptr;
  }
  bool mem_scheduled;
  if (force_schedule) {
    mem_scheduled = true;
    sk_forced_mem_schedule(sk, static_cast<int>(skb->truesize));
  } else {
    mem_scheduled = sk_wmem_schedule(sk, static_cast<int>(skb->truesize));
  }
  if (!mem_scheduled) {
    __kfree_skb(skb);
    return nullptr;
  }
  skb_reserve(skb, sk->prot->max_header);
  // The shared area sits at the end: the tail room is left as allocated
  // (at least size bytes), not cut to size.
  skb->rbnode = {};
  return skb;
}

void sk_forced_mem_schedule(struct sock *sk, int size) {
  if (size <= sk->forward_alloc)
    return;
  int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
  sk->forward_alloc += amt * SK_MEM_QUANTUM;
  if (sk->prot->memory_allocated)
    *sk->prot->memory_allocated += amt;
}

void tcp_write_queue_purge(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  tp->chrono_type = 0;
  while (skbuff *skb = __skb_dequeue(&sk->write_queue)) {
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->wmem_queued -= static_cast<int>(skb->truesize);
    sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
    if (sk->forward_alloc > 2 * 1024 * 1024 - 1)
      __sk_mem_reclaim(sk, 1024 * 1024);
    __kfree_skb(skb);
  }
  sk_mem_reclaim(sk);
  tp->retransmit_skb_hint = tp->lost_skb_hint = nullptr;
  tp->highest_sack = nullptr;
  sk->send_head = nullptr;
  tp->packets_out = 0;
  inet_csk(sk)->backoff = 0;
}

void tcp_v4_destroy_sock(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  hrtimer_try_to_cancel(&tp->pacing_timer);
  inet_csk_clear_xmit_timers(sk);
  tcp_cleanup_congestion_control(sk);
  tcp_cleanup_ulp(sk);
  tcp_write_queue_purge(sk);
  tcp_fastopen_active_disable_ofo_check(sk);
  skb_rbtree_purge(&tp->out_of_order_queue);
  if (inet_csk(sk)->bind_hash)
    inet_put_port(sk);
  BUG_ON(tp->fastopen_rsk);
  tcp_free_fastopen_req(tp);
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;
  tcp_sockets_allocated--;
}

int tcp_v4_init_sock(struct sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->af_ops = &ipv4_specific;
  return 0;
}

request_sock_queue *inet_csk_reqsk_queue(struct sock *listener) { return &inet_csk(listener)->accept_queue; }
request_sock **tcp_fastopen_rsk_slot(struct sock *child) { return &tcp_sk(child)->fastopen_rsk; }

proto tcp_prot = {
    .close = tcp_close,
    .connect = tcp_v4_connect,
    .disconnect = tcp_disconnect,
    .accept = inet_csk_accept,
    .ioctl = tcp_ioctl,
    .init = tcp_v4_init_sock,
    .destroy = tcp_v4_destroy_sock,
    .shutdown = tcp_shutdown,
    .setsockopt = tcp_setsockopt,
    .getsockopt = tcp_getsockopt,
    .keepalive = tcp_set_keepalive,
    .sendmsg = tcp_sendmsg,
    .recvmsg = tcp_recvmsg,
    .sendpage = tcp_sendpage,
    .backlog_rcv = tcp_v4_do_rcv,
    .release_cb = tcp_release_cb,
    .hash = inet_hash,
    .unhash = inet_unhash,
    .get_port = inet_csk_get_port,
    .stream_memory_free = tcp_stream_memory_free,
    .enter_memory_pressure = tcp_enter_memory_pressure,
    .leave_memory_pressure = tcp_leave_memory_pressure,
    .memory_allocated = &tcp_memory_allocated,
    .sockets_allocated = &tcp_sockets_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .no_autobind = true,
    .obj_size = sizeof(tcp_sock) > TCP_SOCK_SIZE ? sizeof(tcp_sock) : TCP_SOCK_SIZE,  // 64-bit hosts need more
    .slab_flags = SLAB_DESTROY_BY_RCU,
    .orphan_count = &tcp_orphan_count,
    .rsk_prot = &tcp_request_sock_ops,
    .h = &tcp_hashinfo,
    .name = "TCP",
    .diag_destroy = tcp_abort,
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(tcp_sock) <= TCP_SOCK_SIZE, "the TCP socket fits its 1512-byte object");
#endif

}  // namespace zavik
