// The TCP socket: its initial values, state changes and the final close,
// memory pressure and the out-of-memory test, write-queue buffers, and the
// protocol record of IPv4 stream sockets.
#include <net/checksum.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/fcntl.h>
#include <zavik/fs.h>
#include <zavik/math64.h>
#include <zavik/mm_types.h>
#include <zavik/pipe_fs_i.h>
#include <zavik/poll.h>
#include <zavik/printk.h>
#include <zavik/ratelimit.h>
#include <zavik/skbuff.h>
#include <zavik/sched/signal.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/timekeeping.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

// Carries a TCP stream socket from its first values to its last: send calls cut user data into
// packets on the write queue, receive calls take bytes in sequence order off the receive queue,
// and poll and ioctl report on both. Sequence numbers measure progress, write_seq for data queued
// to send and copied_seq for data read. Buffers are charged to the socket's prepaid forward_alloc,
// refilled in quanta from the pool that tcp_memory_allocated counts. Sending and receiving run
// with the socket locked, while tcp_poll reads without the lock. tcp_prot hands these functions to
// the socket layer.
long tcp_memory_allocated;
s64 tcp_sockets_allocated;
s64 tcp_orphan_count;
// 0 without pressure, otherwise the jiffies value at which it began.
int tcp_memory_pressure;
// Counted in units of SK_MEM_QUANTUM, as tcp_memory_allocated is, not in bytes. Element 2 is the
// hard limit that tcp_check_oom and tcp_mem_schedule_first test.
long sysctl_tcp_mem[3];
// Element 1 of this array and of sysctl_tcp_rmem is the buffer size, in bytes, that tcp_init_sock
// gives a new socket.
int sysctl_tcp_wmem[3];
int sysctl_tcp_rmem[3];
int sysctl_tcp_max_orphans;
inet_hashinfo tcp_hashinfo;

namespace {

__always_inline u64 clock_us() { return div_u64_small(ktime_get_ns(), 1000); }

}  // namespace

u64 tcp_clock_us() { return clock_us(); }

void tcp_init_sock(struct sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  tcp_sock *tp = tcp_sk(sk);

  tp->out_of_order_queue = RB_ROOT;
  tcp_init_xmit_timers(sk);
  INIT_LIST_HEAD(&tp->tsq_node);

  icsk->rto = TCP_TIMEOUT_INIT;
  // One second in microseconds, a cautious deviation to start from until round trips are measured.
  tp->mdev_us = 1000000;
  u32 now = static_cast<u32>(jiffies);
  // The samples start at the largest value, so the first measured round trip is lower and replaces
  // them.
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
  // Balanced by the decrement at the end of tcp_v4_destroy_sock.
  tcp_sockets_allocated++;
}

void tcp_set_state(struct sock *sk, int state) {
  // On closing, the socket leaves the hash tables before its state changes, so a lookup does not
  // find a closed socket there. A port the user bound explicitly is kept, as SOCK_BINDPORT_LOCK
  // tells; tcp_v4_destroy_sock gives it back later.
  if (state == TCP_CLOSE) {
    sk->prot->unhash(sk);
    if (inet_csk(sk)->bind_hash && !(sk->userlocks & SOCK_BINDPORT_LOCK))
      inet_put_port(sk);
  }
  sk->state = static_cast<u8>(state);
}

void tcp_done(struct sock *sk) {
  // Read first, because the Fast Open request must be detached before the destroy call below:
  // tcp_v4_destroy_sock stops the kernel if one is still attached.
  request_sock *req = tcp_sk(sk)->fastopen_rsk;
  tcp_set_state(sk, TCP_CLOSE);
  hrtimer_try_to_cancel(&tcp_sk(sk)->pacing_timer);
  inet_csk_clear_xmit_timers(sk);
  if (req)
    reqsk_fastopen_remove(sk, req, false);
  sk->shutdown = RCV_SHUTDOWN | SEND_SHUTDOWN;
  // A socket that still has an owner is only woken; the owner sees the shutdown bits and closes it
  // later. One already marked dead has nobody to do that, so it is destroyed here, taken off the
  // orphan count, and its reference dropped.
  if (!sock_flag(sk, SOCK_DEAD)) {
    sk->state_change(sk);
    return;
  }
  // The protocol's destroy runs while the socket is still referenced; sock_put comes last because
  // it may free the memory the earlier steps use.
  sk->prot->destroy(sk);
  sk_stream_kill_queues(sk);
  tcp_orphan_count--;
  sock_put(sk);
}

void tcp_enter_memory_pressure(struct sock *) {
  if (tcp_memory_pressure)
    return;
  // The start time is kept as the flag. jiffies can be 0 at a wrap, which would read as no
  // pressure, so -1 stands in for it.
  int val = static_cast<int>(jiffies);
  if (!val)
    val = -1;  // 0 means no pressure
  int expected = 0;
  // Stores the time only if the flag is still 0, so of several CPUs entering at once the first
  // one's start time remains.
  __atomic_compare_exchange_n(&tcp_memory_pressure, &expected, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void tcp_leave_memory_pressure(struct sock *) {
  if (tcp_memory_pressure)
    __atomic_exchange_n(&tcp_memory_pressure, 0, __ATOMIC_SEQ_CST);
}

bool tcp_stream_memory_free(const struct sock *sk) {
  const tcp_sock *tp = tcp_sk(sk);
  // A socket's own limit of 0 means the namespace's default applies.
  u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sock_net(sk)->ipv4.sysctl_tcp_notsent_lowat;
  // Counts the bytes queued but not yet sent; unsigned subtraction keeps it right when sequence
  // numbers wrap. With write_seq 50000, snd_nxt 40000 and a limit of 16384, 10000 bytes wait and
  // more may be queued.
  return tp->write_seq - tp->snd_nxt < lowat;
}

bool tcp_check_oom(struct sock *sk, int shift) {
  // The shift lets a caller weigh the orphans more heavily: 3000 of them with a shift of 2 count
  // as 12000 against the limit.
  bool too_many_orphans = (tcp_orphan_count << shift) > sysctl_tcp_max_orphans;
  // Both parts must hold: the pool is over its hard limit and this socket has more than 4480 bytes
  // queued. A socket with little queued is not blamed for the pool's state.
  bool out_of_socket_memory = sk->wmem_queued > 4480 && tcp_memory_allocated > sysctl_tcp_mem[2];
  // The rate limit silences the message, not the result.
  if (too_many_orphans && net_ratelimit())
    pr_info("TCP: too many orphaned sockets\n");
  if (out_of_socket_memory && net_ratelimit())
    pr_info("TCP: out of memory -- consider tuning tcp_mem\n");
  return too_many_orphans || out_of_socket_memory;
}

namespace {

// How a new send buffer is charged: within the pool's limits, without any
// check, or as the first buffer of an empty write queue.
enum class stream_charge { limited, forced, first };

// Inline in the send calls' buffer step, which runs for every packet.
__always_inline skbuff *stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, stream_charge charge) {
  // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
  size = (size + 3) & ~3;
  // Under pressure, prepaid memory beyond one quantum is handed back before more is taken. Asking
  // for one byte less than the whole leaves the socket some of it.
  if (tcp_under_memory_pressure() && sk_has_account(sk) && sk->forward_alloc > SK_MEM_QUANTUM)
    __sk_mem_reclaim(sk, sk->forward_alloc - 1);
  skbuff *skb = alloc_skb_fclone(static_cast<unsigned int>(size) + sk->prot->max_header, gfp);
  if (!skb) {
    // The allocator itself failed, so the protocol is told of the pressure and the send buffer is
    // reduced; the caller then waits for memory or gives up.
    sk->prot->enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return nullptr;
  }
  // The charge is for truesize, which includes the packet's overhead, not just for the bytes asked
  // for.
  int truesize = static_cast<int>(skb->truesize);
  bool mem_scheduled;
  if (charge == stream_charge::forced) {
    mem_scheduled = true;
    sk_forced_mem_schedule(sk, truesize);
  } else {
    // The normal limits are tried first. If they refuse, the first buffer of an empty queue gets a
    // second chance under the wider limit of tcp_mem_schedule_first, since such a socket has no
    // queued data whose acknowledgement would free memory.
    mem_scheduled = sk_wmem_schedule(sk, truesize) ||
                    (charge == stream_charge::first && tcp_mem_schedule_first(sk, truesize));
  }
  if (!mem_scheduled) {
    __kfree_skb(skb);
    return nullptr;
  }
  // Leaves headroom for the protocol headers, which are put in front of the data later without
  // moving it.
  skb_reserve(skb, sk->prot->max_header);
  // The shared area sits at the end: the tail room is left as allocated
  // (at least size bytes), not cut to size. The header comes zeroed.
  return skb;
}

}  // namespace

skbuff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule) {
  return stream_alloc_skb(sk, size, gfp, force_schedule ? stream_charge::forced : stream_charge::limited);
}

// Makes forward_alloc cover size without asking whether the pool allows it; the caller does the
// charging afterwards. With a 4096-byte quantum, 5000 bytes and nothing prepaid, amt is 2, so the
// socket gains 8192 bytes and the pool's count rises by 2.
void sk_forced_mem_schedule(struct sock *sk, int size) {
  if (size <= sk->forward_alloc)
    return;
  int amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
  sk->forward_alloc += amt * SK_MEM_QUANTUM;
  if (sk->prot->memory_allocated)
    *sk->prot->memory_allocated += amt;
}

bool tcp_mem_schedule_first(struct sock *sk, int size) {
  long amt = (size + SK_MEM_QUANTUM - 1) / SK_MEM_QUANTUM;
  // Memory already prepaid passes at once. Otherwise the pool may go an eighth over its hard
  // limit: with a limit of 8000 quanta, requests are granted until the total would pass 9000.
  if (size > sk->forward_alloc && tcp_memory_allocated + amt > sysctl_tcp_mem[2] + sysctl_tcp_mem[2] / 8)
    return false;
  sk_forced_mem_schedule(sk, size);
  return true;
}

bool tcp_mem_schedule_in_order(struct sock *sk, int size) {
  // Compares what is already queued, without the new packet, so the receive buffer can be exceeded
  // by one packet but not by a second after it.
  return atomic_read(&sk->rmem_alloc) <= sk->rcvbuf && tcp_mem_schedule_first(sk, size);
}

void tcp_write_queue_purge(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  while (skbuff *skb = __skb_dequeue(&sk->write_queue)) {
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->wmem_queued -= static_cast<int>(skb->truesize);
    sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
    // A long queue given back packet by packet could make forward_alloc, an int, grow very large.
    // From 2 MiB upward, 1 MiB at a time goes back to the pool.
    if (sk->forward_alloc > 2 * 1024 * 1024 - 1)
      __sk_mem_reclaim(sk, 1024 * 1024);
    __kfree_skb(skb);
  }
  // With the queue empty the running chronograph ends, its time counted.
  tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
  sk_mem_reclaim(sk);
  // These pointers led into the queue just freed. They are cleared, along with the count of
  // packets in flight, so that later code does not follow them.
  tp->retransmit_skb_hint = tp->lost_skb_hint = nullptr;
  tp->highest_sack = nullptr;
  sk->send_head = nullptr;
  tp->packets_out = 0;
  inet_csk(sk)->backoff = 0;
}

void tcp_v4_destroy_sock(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  // Timers stop before the state they work on is taken apart.
  hrtimer_try_to_cancel(&tp->pacing_timer);
  inet_csk_clear_xmit_timers(sk);
  tcp_cleanup_congestion_control(sk);
  tcp_cleanup_ulp(sk);
  tcp_write_queue_purge(sk);
  tcp_fastopen_active_disable_ofo_check(sk);
  skb_rbtree_purge(&tp->out_of_order_queue);
  // Reached with a port still held when tcp_set_state left an explicitly bound one in place.
  if (inet_csk(sk)->bind_hash)
    inet_put_port(sk);
  BUG_ON(tp->fastopen_rsk);
  tcp_free_fastopen_req(tp);
  kfree(tp->saved_syn);
  tp->saved_syn = nullptr;
  // A listener's owner (its requests hold their own references).
  free_uid(inet_csk(sk)->accept_queue.user);
  inet_csk(sk)->accept_queue.user = nullptr;
  tcp_sockets_allocated--;
}

int tcp_v4_init_sock(struct sock *sk) {
  tcp_init_sock(sk);
  inet_csk(sk)->af_ops = &ipv4_specific;
  return 0;
}

// ---- Sending ---------------------------------------------------------------------------------

namespace {

inline constexpr int MAX_SKB_FRAGS_SETTING = MAX_SKB_FRAGS;  // sysctl_max_skb_frags
inline constexpr unsigned int POLL_READ_HANGUP = 0x2000;
// Receive time stamps as control messages at SOL_SOCKET.
inline constexpr int SCM_TIMESTAMP = 29, SCM_TIMESTAMPNS = 35, SCM_TIMESTAMPING = 37;

// The receive queue should never hold a SYN: say so once.
void report_syn_in_queue(const char *fn) {
  static bool reported;
  if (!reported) {
    reported = true;
    pr_err("TCP: %s: found a SYN, please report !\n", fn);
  }
}
inline constexpr unsigned int TCP_FIRST_LINEAR = 1600;  // linear room of a send's first packet (2048-byte slab)
inline constexpr int TCP_ZC_LINEAR = 3648;  // a large MSS's linear part on scatter-gather routes

bool sk_can_gso(const struct sock *sk) {
  // The GSO type bits, shifted, line up with the device feature bits. The route must offer all the
  // wanted bits, and a socket without a GSO type does not qualify.
  netdev_features_t want = static_cast<netdev_features_t>(sk->gso_type) << NETIF_F_GSO_SHIFT;
  return sk->gso_type && (sk->route_caps & want) == want;
}
bool sk_check_csum_caps(const struct sock *sk) { return sk->route_caps & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM); }
bool route_sg(const struct sock *sk) { return sk->route_caps & NETIF_F_SG; }

// True once more than half the largest window the peer has offered was written since the last push
// mark. With max_window 64000 and pushed_seq 1000, it turns true when write_seq passes 33000.
bool forced_push(const tcp_sock *tp) { return after(tp->write_seq, tp->pushed_seq + (tp->max_window >> 1)); }

void tcp_mark_push(tcp_sock *tp, skbuff *skb) {
  TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
  tp->pushed_seq = tp->write_seq;
}

// A packet that ended a record under MSG_EOR takes no more data, so the boundary survives.
bool tcp_skb_can_collapse_to(const skbuff *skb) { return !TCP_SKB_CB(skb)->eor; }

skbuff *write_queue_tail(const struct sock *sk) {
  return skb_queue_empty(&sk->write_queue) ? nullptr : skb_peek_tail(&sk->write_queue);
}

u32 tcp_xmit_size_goal(struct sock *sk, u32 mss_now, int large_allowed) {
  tcp_sock *tp = tcp_sk(sk);
  if (!large_allowed || !sk_can_gso(sk))
    return mss_now;
  u32 new_size_goal = sk->gso_max_size - 1 - MAX_TCP_HEADER;
  // Bound by half the largest window the peer offered.
  u32 cutoff = tp->max_window > TCP_MSS_DEFAULT ? tp->max_window >> 1 : tp->max_window;
  // cutoff is 0 while no window has been offered, and then it does not bound the goal.
  if (cutoff && new_size_goal > cutoff) {
    u32 floor = 68u - tp->tcp_header_len;
    new_size_goal = cutoff > floor ? cutoff : floor;
  }
  // The segment count of the last call is reused while the new goal still falls within the same
  // multiple, which saves the division. With 10 segments of 1448, a new goal from 14480 to 15927
  // keeps 14480.
  u32 size_goal = tp->gso_segs * mss_now;
  if (unlikely(new_size_goal < size_goal || new_size_goal >= size_goal + mss_now)) {
    // No packet holds more segments than the scheduler sends as one.
    u32 segs = new_size_goal / mss_now;
    u32 route_max = sk->gso_max_segs;
    u32 sched_max = tcp_tso_segs(sk, mss_now);
    if (segs > route_max)
      segs = route_max;
    if (segs > sched_max)
      segs = sched_max;
    tp->gso_segs = static_cast<u16>(segs);
    size_goal = tp->gso_segs * mss_now;
  }
  // One segment is the least returned, which also covers a count of 0, when the goal is smaller
  // than the MSS.
  return size_goal > mss_now ? size_goal : mss_now;
}

// The send calls come here for every buffer after a backlog was processed:
// the current MSS inline.
int tcp_send_mss(struct sock *sk, int *size_goal, int flags) {
  // Urgent data turns large packets off through MSG_OOB, so the goal then equals the MSS.
  u32 mss_now = __tcp_current_mss(sk);
  *size_goal = static_cast<int>(tcp_xmit_size_goal(sk, mss_now, !(flags & MSG_OOB)));
  return static_cast<int>(mss_now);
}

// Queues a packet that holds no data yet: it starts and ends at write_seq, and the send loop moves
// both forward as bytes are added. The charge made here matches what tcp_remove_empty_skb takes
// back if the copy fails.
void skb_entail(struct sock *sk, skbuff *skb) {
  tcp_sock *tp = tcp_sk(sk);
  tcp_seg_cb *tcb = TCP_SKB_CB(skb);
  skb->csum = 0;
  tcb->seq = tcb->end_seq = tp->write_seq;
  tcb->tcp_flags = TCPHDR_ACK;
  tcb->sacked = 0;
  skb->nohdr = 0;  // the header part is not shared with clones
  __skb_queue_tail(&sk->write_queue, skb);
  // Without a send_head, everything queued so far has been sent, so this packet is the next to go.
  if (!sk->send_head) {
    sk->send_head = skb;
    tcp_chrono_start(sk, TCP_CHRONO_BUSY);
  }
  if (!tp->highest_sack)
    tp->highest_sack = skb;
  sk->wmem_queued += static_cast<int>(skb->truesize);
  sk_mem_charge(sk, static_cast<int>(skb->truesize));
  // The push request is for one time and lapses when new data is queued.
  if (tp->nonagle & TCP_NAGLE_PUSH)
    tp->nonagle &= static_cast<u8>(~TCP_NAGLE_PUSH);
  // After an idle time longer than the retransmission timeout, with nothing in flight, the old
  // congestion window says little about the path, so it is restarted. A congestion control that
  // paces by its own rate is exempt.
  if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && !tcp_ca_has_rate_control(sk) &&
      static_cast<s32>(static_cast<u32>(jiffies) - tp->lsndtime) > static_cast<s32>(inet_csk(sk)->rto))
    tcp_cwnd_restart(sk);
}

// Whether automatic corking holds the short tail back until a transmit
// completion pushes it.
bool tcp_should_autocork(struct sock *sk, skbuff *skb, int size_goal) {
  // Waiting makes sense only if a completion will come: the packet is short, others are queued
  // before it, and more send memory is in use than this packet's own.
  return skb->len < static_cast<unsigned int>(size_goal) && sysctl_tcp_autocorking &&
         skb != skb_peek(&sk->write_queue) && atomic_read(&sk->wmem_alloc) > static_cast<int>(skb->truesize);
}

void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal) {
  tcp_sock *tp = tcp_sk(sk);
  if (!sk->send_head)
    return;
  // send_head is set, so the queue is not empty and the tail exists.
  skbuff *skb = skb_peek_tail(&sk->write_queue);
  if (!(flags & MSG_MORE) || forced_push(tp))
    tcp_mark_push(tp, skb);
  // The urgent pointer is set to the sequence number just past the last byte written.
  if (flags & MSG_OOB)
    tp->snd_up = tp->write_seq;
  if (tcp_should_autocork(sk, skb, size_goal)) {
    // The flag asks the transmit completion to push the tail. It is set before the memory is read
    // a second time, so a completion in between is noticed and the push is done here instead.
    if (!(sk->tsq_flags & TSQF_THROTTLED))
      __atomic_fetch_or(&sk->tsq_flags, TSQF_THROTTLED, __ATOMIC_SEQ_CST);
    // A completion may have come meanwhile.
    if (atomic_read(&sk->wmem_alloc) > static_cast<int>(skb->truesize))
      return;
  }
  // With more data announced, the tail is held as if the socket were corked, whatever nonagle was
  // passed in.
  if (flags & MSG_MORE)
    nonagle = TCP_NAGLE_CORK;
  __tcp_push_pending_frames(sk, static_cast<unsigned int>(mss_now), nonagle);
}

void tcp_remove_empty_skb(struct sock *sk, skbuff *skb) {
  // Removes the tail only if it has neither data nor sequence space, as when a copy failed right
  // after tcp_new_send_skb. A packet holding just a FIN has sequence space and stays.
  if (skb && !skb->len && TCP_SKB_CB(skb)->seq == TCP_SKB_CB(skb)->end_seq) {
    tcp_sock *tp = tcp_sk(sk);
    __skb_unlink(skb, &sk->write_queue);
    // An empty packet that is send_head was the sole unsent one, so nothing remains to send after
    // it.
    if (sk->send_head == skb) {
      sk->send_head = nullptr;
      tcp_chrono_stop(sk, TCP_CHRONO_BUSY);
    }
    if (tp->highest_sack == skb)
      tp->highest_sack = nullptr;
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->wmem_queued -= static_cast<int>(skb->truesize);
    sk_mem_uncharge(sk, static_cast<int>(skb->truesize));
    if (sk->forward_alloc > 2 * 1024 * 1024 - 1)
      __sk_mem_reclaim(sk, 1024 * 1024);
    __kfree_skb(skb);
  }
}

void tcp_tx_timestamp(struct sock *sk, u16 tsflags, skbuff *skb) {
  // skb is the write queue's tail, and the queue may be empty: the send
  // flushed the backlog after pushing its segments, and their
  // acknowledgement (from lo, at once) freed them before a fault ended it.
  if (!tsflags || !skb)
    return;
  skb_shared_info *shinfo = skb_shinfo(skb);
  tcp_seg_cb *tcb = TCP_SKB_CB(skb);
  __sock_tx_timestamp(tsflags, &shinfo->tx_flags);
  if (sock_flag(sk, SOCK_WIFI_STATUS))
    shinfo->tx_flags |= SKBTX_WIFI_STATUS;
  if (tsflags & SOF_TIMESTAMPING_TX_ACK)
    tcb->txstamp_ack = 1;
  // The key is the sequence number of the packet's last byte: seq 1000 with 500 bytes gives 1499.
  if (tsflags & SOF_TIMESTAMPING_TX_RECORD_MASK)
    shinfo->tskey = tcb->seq + skb->len - 1;
}

bool tcp_skb_can_coalesce(const skbuff *skb, int i, const page *pg, int off) {
  if (i) {
    // The new bytes must start on the same page exactly where the last fragment ends: a fragment
    // at offset 0 of 1000 bytes can be extended by data at offset 1000.
    const skb_frag *frag = &skb_shinfo(skb)->frags[i - 1];
    return pg == frag->page_p && off == frag->page_offset + static_cast<int>(frag->size);
  }
  return false;
}

// Copies copy bytes from the message into the linear tail of skb. The
// caller keeps copy within skb_tailroom, which is nil for a nonlinear
// packet: the tail grows without skb_put's checks.
int skb_add_data_nocache(struct sock *, skbuff *skb, iov_iter *from, int copy) {
  // Kept for two uses: trimming back to the old length on a failed copy, and placing the new
  // checksum, which depends on whether it starts at an odd or even byte.
  unsigned int off = skb->len;
  // Without checksum offload, the sum is taken during the copy, so the data is passed over once.
  if (skb->ip_summed == CHECKSUM_NONE) {
    u32 csum = 0;
    if (!csum_and_copy_from_iter_full(__skb_put(skb, static_cast<unsigned int>(copy)), static_cast<size_t>(copy), &csum,
                                      from)) {
      __skb_trim(skb, off);
      return -EFAULT;
    }
    skb->csum = csum_block_add(skb->csum, csum, static_cast<int>(off));
    return 0;
  }
  if (!copy_from_iter_full(__skb_put(skb, static_cast<unsigned int>(copy)), static_cast<size_t>(copy), from)) {
    __skb_trim(skb, off);
    return -EFAULT;
  }
  return 0;
}

int skb_copy_to_page_nocache(struct sock *sk, iov_iter *from, skbuff *skb, page *pg, int off, int copy) {
  u8 *to = static_cast<u8 *>(page_address(pg)) + off;
  if (skb->ip_summed == CHECKSUM_NONE) {
    u32 csum = 0;
    if (!csum_and_copy_from_iter_full(to, static_cast<size_t>(copy), &csum, from))
      return -EFAULT;
    // Uses the length before the new bytes are added, since that is their position in the packet.
    skb->csum = csum_block_add(skb->csum, csum, static_cast<int>(skb->len));
  } else if (!copy_from_iter_full(to, static_cast<size_t>(copy), from)) {
    return -EFAULT;
  }
  // Lengths and charges change only after the copy succeeded, so a fault leaves the packet as it
  // was. The caller still has to record the bytes in the fragment list.
  skb->len += static_cast<unsigned int>(copy);
  skb->data_len += static_cast<unsigned int>(copy);
  skb->truesize += static_cast<unsigned int>(copy);
  sk->wmem_queued += copy;
  sk_mem_charge(sk, copy);
  return 0;
}

// Inline: the send call makes one for every segment.
__always_inline skbuff *tcp_new_send_skb(struct sock *sk, int linear, bool first) {
  skbuff *skb = stream_alloc_skb(sk, linear, sk->allocation,
                                 first && skb_queue_empty(&sk->write_queue) ? stream_charge::first
                                                                            : stream_charge::limited);
  if (!skb)
    return nullptr;
  if (sk_check_csum_caps(sk))
    skb->ip_summed = CHECKSUM_PARTIAL;
  skb_entail(sk, skb);
  return skb;
}

int tcp_sendmsg_fastopen(struct sock *sk, msghdr *msg, int *copied, size_t size) {
  tcp_sock *tp = tcp_sk(sk);
  if (!(sysctl_tcp_fastopen & 1))
    return -EOPNOTSUPP;
  // In a connect call this address family means to disconnect, which a send must not do.
  if (msg->msg_name && static_cast<sockaddr *>(msg->msg_name)->sa_family == AF_UNSPEC)
    return -EOPNOTSUPP;
  // A request still attached belongs to an earlier send whose connect has not finished.
  if (tp->fastopen_req)
    return -EALREADY;
  tp->fastopen_req = static_cast<tcp_fastopen_request *>(kzalloc(sizeof(tcp_fastopen_request), sk->allocation));
  if (unlikely(!tp->fastopen_req))
    return -ENOBUFS;
  // The message is lent to the connect code, which takes the SYN's data from it. The request must
  // therefore not outlive this call, and it is freed below.
  tp->fastopen_req->data = msg;
  tp->fastopen_req->size = size;
  // The earlier connect call returned without sending a SYN, so it goes out now with the first
  // data.
  if (inet_sk(sk)->defer_connect) {
    int err = tcp_connect(sk);
    if (err) {
      tcp_set_state(sk, TCP_CLOSE);
      sk->dport = 0;
      sk->route_caps = 0;
    }
  }
  int flags = (msg->msg_flags & MSG_DONTWAIT) ? O_NONBLOCK : 0;
  int err = __inet_stream_connect(sk->socket, static_cast<sockaddr *>(msg->msg_name), msg->msg_namelen, flags, 1);
  // The connect may have freed the request already, for instance when the peer reset the
  // connection; the pointer is tested again for that reason.
  if (tp->fastopen_req) {
    *copied = tp->fastopen_req->copied;
    tcp_free_fastopen_req(tp);
    inet_sk(sk)->defer_connect = 0;
  }
  return err;
}

}  // namespace

void tcp_free_fastopen_req(tcp_sock *tp) {
  if (tp->fastopen_req) {
    kfree(tp->fastopen_req);
    tp->fastopen_req = nullptr;
  }
}

// Works with the socket lock held by the caller. Data goes to the tail packet while it has room,
// then to new packets, and full ones are sent on the way. After some bytes were queued, an error
// or timeout returns their count instead of the error.
int tcp_sendmsg_locked(struct sock *sk, msghdr *msg, size_t size) {
  tcp_sock *tp = tcp_sk(sk);
  ubuf_info *uarg = nullptr;
  skbuff *skb;
  sockcm_cookie sockc;
  int flags = static_cast<int>(msg->msg_flags), err, copied = 0, mss_now = 0, size_goal, copied_syn = 0;
  bool process_backlog = false, zc = false;
  long timeo;

  if ((flags & MSG_ZEROCOPY) && size && sock_flag(sk, SOCK_ZEROCOPY)) {
    if (sk->state != TCP_ESTABLISHED) {
      err = -EINVAL;
      goto out_err;
    }
    // The tail's notification record is offered for reuse, so successive zerocopy sends can share
    // one.
    skb = write_queue_tail(sk);
    uarg = sock_zerocopy_realloc(sk, size, skb ? skb_zcopy(skb) : nullptr);
    if (!uarg) {
      err = -ENOBUFS;
      goto out_err;
    }
    // Sending user pages directly needs scatter-gather and checksum offload. Without them the data
    // is copied, but the sender still gets its notification, marked as not zerocopy.
    zc = route_sg(sk) && sk_check_csum_caps(sk);
    if (!zc)
      uarg->zerocopy = 0;
  }

  // Only a connect deferred to this send takes Fast Open's path: a connect
  // that asked for a cookie has sent its SYN already.
  if (unlikely((flags & MSG_FASTOPEN) || inet_sk(sk)->defer_connect) && !tp->repair) {
    err = tcp_sendmsg_fastopen(sk, msg, &copied_syn, size);
    // The SYN is on its way with some data, and the caller gets that count. copied is still 0, so
    // the code at out skips the time stamp and the push.
    if (err == -EINPROGRESS && copied_syn > 0)
      goto out;
    if (err)
      goto out_err;
  }

  timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  tcp_rate_check_app_limited(sk);
  // Data may be sent when established or after the peer's FIN. A Fast Open child in SYN_RECV may
  // send too, before the handshake ends; other states wait.
  if (!(tcpf(sk->state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) &&
      !(sk->state == TCP_SYN_RECV && tp->fastopen_rsk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err != 0)
      goto do_error;
  }

  if (unlikely(tp->repair)) {
    // Under repair, a write to the receive queue puts the bytes there and sends nothing. With no
    // queue chosen the call fails, and for the send queue it goes on below.
    if (tp->repair_queue == 1) {  // the receive queue
      copied = tcp_send_rcvq(sk, msg, size);
      goto out_nopush;
    }
    err = -EINVAL;
    if (tp->repair_queue == 0)
      goto out_err;
  }

  // The socket's settings are the defaults, which control messages may override for this one call.
  sockc.tsflags = sk->tsflags;
  sockc.mark = sk->mark;
  if (msg->msg_controllen) {
    err = sock_cmsg_send(sk, msg, &sockc);
    if (unlikely(err)) {
      err = -EINVAL;
      goto out_err;
    }
  }
  if (sk->socket)
    clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->socket->flags);

restart:
  // Also reached after a backlog flush, which can change the MSS, shut the socket down or set an
  // error, so all of that is looked at again.
  mss_now = tcp_send_mss(sk, &size_goal, flags);
  err = -EPIPE;
  if (sk->err || (sk->shutdown & SEND_SHUTDOWN))
    goto do_error;

  while (msg->msg_iter.count) {
    int copy = 0, max = size_goal;
    skb = write_queue_tail(sk);
    // With a send_head the tail is still unsent and can grow. Without one, copy stays 0, which
    // forces a new packet.
    if (sk->send_head) {
      // A packet with a software checksum is not left to the device to segment, so it stops at one
      // MSS.
      if (skb->ip_summed == CHECKSUM_NONE)
        max = mss_now;
      copy = max - static_cast<int>(skb->len);
    }
    if (copy <= 0 || !tcp_skb_can_collapse_to(skb)) {
    new_segment:
      if (!sk_stream_memory_free(sk))
        goto wait_for_sndbuf;
      // Segments arriving while the lock is held wait in the backlog. Processing them between
      // packets lets acknowledgements free send memory during a long write. The flag is cleared so
      // that another packet is made before the next flush.
      if (process_backlog && sk->backlog_tail) {
        process_backlog = false;
        __sk_flush_backlog(sk);
        goto restart;
      }
      // A route without scatter-gather needs the whole segment in the linear part. With GSO, the
      // first packet of an empty queue gets some linear room and the later ones keep their data in
      // pages.
      int linear = mss_now;
      if (route_sg(sk)) {
        if (sk_can_gso(sk))
          linear = skb_queue_empty(&sk->write_queue) ? static_cast<int>(TCP_FIRST_LINEAR) : 0;
        else if (mss_now >= TCP_ZC_LINEAR && mss_now < TCP_ZC_LINEAR + 65536)
          linear = TCP_ZC_LINEAR;
      }
      skb = tcp_new_send_skb(sk, linear, true);
      if (!skb)
        goto wait_for_memory;
      process_backlog = true;
      copy = max = size_goal;
      if (tp->repair)
        TCP_SKB_CB(skb)->sacked |= TCPCB_REPAIRED;
    }
    if (copy > static_cast<int>(msg->msg_iter.count))
      copy = static_cast<int>(msg->msg_iter.count);

    // Once a packet has page fragments, its linear part is closed: bytes added there would come
    // before those already in the pages.
    if (skb_tailroom(skb) > 0 && !skb_shinfo(skb)->nr_frags) {
      if (copy > skb_tailroom(skb))
        copy = skb_tailroom(skb);
      err = skb_add_data_nocache(sk, skb, &msg->msg_iter, copy);
      if (err)
        goto do_fault;
    } else if (!zc) {
      int i = skb_shinfo(skb)->nr_frags;
      page_frag *pfrag = sk_page_frag(sk);
      if (!sk_page_frag_refill(sk, pfrag))
        goto wait_for_memory;
      bool merge = tcp_skb_can_coalesce(skb, i, pfrag->pg, pfrag->offset) && !skb_zcopy(skb);
      if (!merge) {
        // The packet cannot take another fragment, so it is marked for pushing and a new one
        // begun. The bytes go there in the same pass.
        if (i >= MAX_SKB_FRAGS_SETTING || !route_sg(sk)) {
          tcp_mark_push(tp, skb);
          goto new_segment;
        }
      }
      int room = pfrag->size - pfrag->offset;
      if (copy > room)
        copy = room;
      // The memory is secured before the copy, so skb_copy_to_page_nocache has only to charge it.
      if (!sk_wmem_schedule(sk, copy))
        goto wait_for_memory;
      err = skb_copy_to_page_nocache(sk, &msg->msg_iter, skb, pfrag->pg, pfrag->offset, copy);
      if (err)
        goto do_error;
      // Growing the last fragment needs no new page reference, because the fragment already holds
      // one; a new fragment takes its own.
      if (merge) {
        skb_shinfo(skb)->frags[i - 1].size = static_cast<u16>(skb_shinfo(skb)->frags[i - 1].size + copy);
      } else {
        skb_fill_page_desc(skb, i, pfrag->pg, pfrag->offset, copy);
        get_page(pfrag->pg);
      }
      pfrag->offset = static_cast<u16>(pfrag->offset + copy);
    } else {
      err = skb_zerocopy_iter_stream(sk, skb, msg, copy, uarg);
      // This packet cannot take these pages, because its fragments are full or it belongs to
      // another notification record. A new packet is started.
      if (err == -EMSGSIZE || err == -EEXIST) {
        tcp_mark_push(tp, skb);
        goto new_segment;
      }
      if (err < 0)
        goto do_error;
      // The call may accept fewer bytes than asked, and the sequence numbers below advance by the
      // accepted count.
      copy = err;
    }

    if (!copied)
      TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_PSH);
    // Advances only after the bytes are in the packet, so write_seq does not cover data that
    // failed to copy.
    tp->write_seq += static_cast<u32>(copy);
    TCP_SKB_CB(skb)->end_seq += static_cast<u32>(copy);
    // The segment count no longer fits the new length; 0 has it worked out again at transmission.
    tcp_skb_pcount_set(skb, 0);
    copied += copy;
    if (!msg->msg_iter.count) {
      if (unlikely(flags & MSG_EOR))
        TCP_SKB_CB(skb)->eor = 1;
      goto out;
    }
    // Below its full size the packet goes on being filled; sending it now would give small
    // segments.
    if (static_cast<int>(skb->len) < max || (flags & MSG_OOB) || unlikely(tp->repair))
      continue;
    if (forced_push(tp)) {
      tcp_mark_push(tp, skb);
      __tcp_push_pending_frames(sk, static_cast<unsigned int>(mss_now), TCP_NAGLE_PUSH);
    } else if (skb == sk->send_head) {
      tcp_push_one(sk, static_cast<unsigned int>(mss_now));
    }
    continue;

  wait_for_sndbuf:
    if (sk->socket)
      set_bit(SOCK_NOSPACE, &sk->socket->flags);
  wait_for_memory:
    // What is queued must go out before sleeping, since its acknowledgement is what frees the
    // memory waited for. MSG_MORE is dropped so the tail is not held back.
    if (copied)
      tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err != 0)
      goto do_error;
    // The MSS may have changed while the lock was released in the wait.
    mss_now = tcp_send_mss(sk, &size_goal, flags);
  }

out:
  if (copied) {
    tcp_tx_timestamp(sk, sockc.tsflags, skb_peek_tail(&sk->write_queue));
    tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
  }
out_nopush:
  if (uarg)
    sock_zerocopy_put(uarg);
  return copied + copied_syn;

do_fault:
  err = -EFAULT;
do_error:
  // A new packet that got no data must not stay queued, or it would be sent empty.
  tcp_remove_empty_skb(sk, write_queue_tail(sk));
  if (copied + copied_syn)
    goto out;
out_err:
  if (uarg)
    sock_zerocopy_put_abort(uarg);
  err = sk_stream_error(sk, flags, err);
  // A waiter with edge-triggered polling may have seen no space change yet, so it is woken when a
  // send fails on an empty queue.
  if (unlikely(skb_queue_empty(&sk->write_queue) && err == -EAGAIN)) {
    sk->write_space(sk);
    tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
  }
  return err;
}

int tcp_sendmsg(struct sock *sk, msghdr *msg, size_t size) {
  sock_lock_guard owner(sk);
  int ret = tcp_sendmsg_locked(sk, msg, size);
  return ret;
}

namespace {

// Like the send loop above, but the caller's page is attached by reference and nothing is copied.
// It needs scatter-gather and checksum offload, which tcp_sendpage_locked tests first.
ssize_t do_tcp_sendpages(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  tcp_sock *tp = tcp_sk(sk);
  int mss_now, size_goal, err;
  ssize_t copied = 0;
  long timeo = sock_sndtimeo(sk, flags & MSG_DONTWAIT);
  if (!(tcpf(sk->state) & (tcpf(TCP_ESTABLISHED) | tcpf(TCP_CLOSE_WAIT))) &&
      !(sk->state == TCP_SYN_RECV && tp->fastopen_rsk)) {
    err = sk_stream_wait_connect(sk, &timeo);
    if (err != 0)
      goto out_err;
  }
  if (sk->socket)
    clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->socket->flags);
  mss_now = tcp_send_mss(sk, &size_goal, flags);
  err = -EPIPE;
  if (sk->err || (sk->shutdown & SEND_SHUTDOWN))
    goto out_err;

  while (size > 0) {
    skbuff *skb = write_queue_tail(sk);
    int copy = 0, i;
    if (!sk->send_head || (copy = size_goal - static_cast<int>(skb->len)) <= 0 || !tcp_skb_can_collapse_to(skb)) {
    new_segment:
      if (!sk_stream_memory_free(sk))
        goto wait_for_sndbuf;
      // No linear room is asked for, since all the data stays in pages.
      skb = tcp_new_send_skb(sk, 0, true);
      if (!skb)
        goto wait_for_memory;
      copy = size_goal;
    }
    if (static_cast<size_t>(copy) > size)
      copy = static_cast<int>(size);
    i = skb_shinfo(skb)->nr_frags;
    {
      bool can_coalesce = tcp_skb_can_coalesce(skb, i, pg, offset);
      if (!can_coalesce && i >= MAX_SKB_FRAGS_SETTING) {
        tcp_mark_push(tp, skb);
        goto new_segment;
      }
      if (!sk_wmem_schedule(sk, copy))
        goto wait_for_memory;
      if (can_coalesce) {
        skb_shinfo(skb)->frags[i - 1].size = static_cast<u16>(skb_shinfo(skb)->frags[i - 1].size + copy);
      } else {
        // The reference keeps the page alive until the packet is freed, after the caller may have
        // dropped its own.
        get_page(pg);
        skb_fill_page_desc(skb, i, pg, offset, copy);
      }
    }
    // The page may still be written by others while it is queued, so the checksum is left until
    // transmission and code that needs stable data is warned by this flag.
    skb_shinfo(skb)->tx_flags |= SKBTX_SHARED_FRAG;
    skb->len += static_cast<unsigned int>(copy);
    skb->data_len += static_cast<unsigned int>(copy);
    skb->truesize += static_cast<unsigned int>(copy);
    sk->wmem_queued += copy;
    sk_mem_charge(sk, copy);
    skb->ip_summed = CHECKSUM_PARTIAL;
    tp->write_seq += static_cast<u32>(copy);
    TCP_SKB_CB(skb)->end_seq += static_cast<u32>(copy);
    tcp_skb_pcount_set(skb, 0);
    if (!copied)
      TCP_SKB_CB(skb)->tcp_flags &= static_cast<u8>(~TCPHDR_PSH);
    copied += copy;
    offset += copy;
    size -= static_cast<size_t>(copy);
    if (!size)
      goto out;
    if (static_cast<int>(skb->len) < size_goal || (flags & MSG_OOB))
      continue;
    if (forced_push(tp)) {
      tcp_mark_push(tp, skb);
      __tcp_push_pending_frames(sk, static_cast<unsigned int>(mss_now), TCP_NAGLE_PUSH);
    } else if (skb == sk->send_head) {
      tcp_push_one(sk, static_cast<unsigned int>(mss_now));
    }
    continue;
  wait_for_sndbuf:
    if (sk->socket)
      set_bit(SOCK_NOSPACE, &sk->socket->flags);
  wait_for_memory:
    tcp_push(sk, flags & ~MSG_MORE, mss_now, TCP_NAGLE_PUSH, size_goal);
    err = sk_stream_wait_memory(sk, &timeo);
    if (err != 0)
      goto do_error;
    mss_now = tcp_send_mss(sk, &size_goal, flags);
  }

out:
  if (copied) {
    tcp_tx_timestamp(sk, sk->tsflags, skb_peek_tail(&sk->write_queue));
    // The caller has more pages coming at once, so the last push is left to the call that ends the
    // series.
    if (!(flags & MSG_SENDPAGE_NOTLAST))
      tcp_push(sk, flags, mss_now, tp->nonagle, size_goal);
  }
  return copied;

do_error:
  tcp_remove_empty_skb(sk, write_queue_tail(sk));
  if (copied)
    goto out;
out_err:
  err = sk_stream_error(sk, flags, err);
  if (unlikely(skb_queue_empty(&sk->write_queue) && err == -EAGAIN)) {
    sk->write_space(sk);
    tcp_chrono_stop(sk, TCP_CHRONO_SNDBUF_LIMITED);
  }
  return err;
}

}  // namespace

int tcp_sendpage_locked(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  // Without these two features the data is copied and sent the ordinary way.
  if (!route_sg(sk) || !sk_check_csum_caps(sk))
    return sock_no_sendpage_locked(sk, pg, offset, size, flags);
  tcp_rate_check_app_limited(sk);
  return static_cast<int>(do_tcp_sendpages(sk, pg, offset, size, flags));
}

int tcp_sendpage(struct sock *sk, page *pg, int offset, size_t size, int flags) {
  sock_lock_guard owner(sk);
  int ret = tcp_sendpage_locked(sk, pg, offset, size, flags);
  return ret;
}

// ---- Receiving -------------------------------------------------------------------------------

namespace {

// The reports of a receive queue out of step with read_seq, out of line: the
// read loop keeps its registers for itself, not for their format strings.
__attribute__((cold)) noinline void warn_cleanup_rbuf(u32 copied_seq, u32 end_seq, u32 rcv_nxt) {
  WARN(1, "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", copied_seq, end_seq, rcv_nxt);
}

__attribute__((cold)) noinline void warn_recvmsg_seq(u32 seq, u32 skb_seq, u32 rcv_nxt, int flags) {
  WARN(1, "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n", seq, skb_seq, rcv_nxt, flags);
}

__attribute__((cold)) noinline void warn_recvmsg_seq2(u32 seq, u32 skb_seq, u32 rcv_nxt, int flags) {
  WARN(1, "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", seq, skb_seq, rcv_nxt, flags);
}

__attribute__((cold)) noinline void report_syn_in_recvmsg() { report_syn_in_queue("tcp_recvmsg"); }

// Inline in tcp_recvmsg, which runs it twice a read (before waiting and
// after copying).
__always_inline void cleanup_rbuf(struct sock *sk, int copied) {
  tcp_sock *tp = tcp_sk(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  bool time_to_ack = false;
  skbuff *skb = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek(&sk->receive_queue);
  // A packet read to its end should have been freed already, unless it carries a FIN still to be
  // taken.
  if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq) && !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
    warn_cleanup_rbuf(tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
  if (icsk->ack.pending & ICSK_ACK_SCHED) {
    // An acknowledgement due is sent now if an earlier attempt was blocked, if more than one full
    // segment is unacknowledged, or if this read emptied the queue after pushed data. With rcv_mss
    // 1448, 2896 bytes since the last one are enough.
    if (icsk->ack.blocked || tp->rcv_nxt - tp->rcv_wup > icsk->ack.rcv_mss ||
        (copied > 0 && !atomic_read(&sk->rmem_alloc) &&
         ((icsk->ack.pending & ICSK_ACK_PUSHED2) || ((icsk->ack.pending & ICSK_ACK_PUSHED) && !icsk->ack.pingpong))))
      time_to_ack = true;
  }
  if (copied > 0 && !time_to_ack && !(sk->shutdown & RCV_SHUTDOWN)) {
    u32 rcv_window_now = tcp_receive_window(tp);
    // A window update is sent only if it at least doubles what the peer knows, to avoid many tiny
    // ones. The cheap test comes first: with 20000 now and a clamp of 65535, a new window of 40000
    // is announced and 39999 is not.
    if (2 * rcv_window_now <= tp->window_clamp) {
      u32 new_window = __tcp_select_window(sk);
      if (new_window && new_window >= 2 * rcv_window_now)
        time_to_ack = true;
    }
  }
  if (time_to_ack)
    tcp_send_ack(sk);
}

}  // namespace

void tcp_cleanup_rbuf(struct sock *sk, int copied) { cleanup_rbuf(sk, copied); }

namespace {

void tcp_eat_skb(struct sock *sk, skbuff *skb) {
  __skb_unlink(skb, &sk->receive_queue);
  __kfree_skb(skb);
}

// The queue packet holding seq (or its FIN); packets wholly before it are freed.
skbuff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off) {
  skbuff *skb;
  while (!skb_queue_empty(&sk->receive_queue) && (skb = skb_peek(&sk->receive_queue))) {
    // A SYN takes a sequence number but no data byte, hence the decrement below when one is found.
    u32 offset = seq - TCP_SKB_CB(skb)->seq;
    if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
      report_syn_in_queue("tcp_recv_skb");
      offset--;
    }
    if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
      *off = offset;
      return skb;
    }
    tcp_eat_skb(sk, skb);
  }
  return nullptr;
}

struct ts32 {
  s32 sec, nsec;
};
// Splits nanoseconds for the 32-bit time structures handed to user space: 1500000000 becomes 1
// second and 500000000 nanoseconds.
ts32 split_ns(s64 ns) {
  u32 rem;
  u64 sec = div_u64_rem(static_cast<u64>(ns), 1000000000u, &rem);
  return {static_cast<s32>(sec), static_cast<s32>(rem)};
}

void tcp_recv_timestamp(msghdr *msg, const struct sock *sk, s64 sw_ns, s64 hw_ns) {
  ts32 ts[3] = {};
  bool has_timestamping = false;
  if (sw_ns) {
    ts32 t = split_ns(sw_ns);
    if (sock_flag(sk, SOCK_RCVTSTAMP)) {
      if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPNS, sizeof(t), &t);
      } else {
        // The older form carries microseconds, so the second field holds a different unit here.
        ts32 tv = {t.sec, t.nsec / 1000};
        put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMP, sizeof(tv), &tv);
      }
    }
    if (sk->tsflags & SOF_TIMESTAMPING_SOFTWARE) {
      ts[0] = t;
      has_timestamping = true;
    }
  }
  if (hw_ns && (sk->tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)) {
    // Software time goes in slot 0 and hardware time in slot 2; slot 1 stays zero.
    ts[2] = split_ns(hw_ns);
    has_timestamping = true;
  }
  if (has_timestamping)
    put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING, sizeof(ts), ts);
}

// The readable bytes under the lock; what IOCTL_IN_QUEUE reports.
int tcp_inq(struct sock *sk) {
  tcp_sock *tp = tcp_sk(sk);
  if (tcpf(sk->state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))
    return 0;
  sock_lock_guard owner(sk);
  int answ;
  // An urgent byte that is not read inline ends the readable stretch. With copied_seq 100, urg_seq
  // 150 and rcv_nxt 200, the answer is 50.
  if (tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) && between(tp->urg_seq, tp->copied_seq, tp->rcv_nxt - 1)) {
    answ = static_cast<int>(tp->urg_seq - tp->copied_seq);
  } else {
    answ = static_cast<int>(tp->rcv_nxt - tp->copied_seq);
    if (answ && sock_flag(sk, SOCK_DONE))
      answ--;  // the FIN's sequence number
  }
  return answ;
}

// Why a read that found nothing ends: 0 at the end of the stream or with the
// receive side shut, an error (a pending socket error is consumed), or 1
// when it may wait for data.
int tcp_nothing_read(struct sock *sk, long timeo) {
  // The order matters: a finished stream reports its end before a pending error, and an error
  // comes before the shutdown and the closed state.
  if (sock_flag(sk, SOCK_DONE))
    return 0;
  if (sk->err)
    return sock_error(sk);
  if (sk->shutdown & RCV_SHUTDOWN)
    return 0;
  if (sk->state == TCP_CLOSE)
    return -ENOTCONN;
  if (!timeo)
    return -EAGAIN;
  return 1;
}

int tcp_recv_urg(struct sock *sk, msghdr *msg, int len, int flags) {
  tcp_sock *tp = tcp_sk(sk);
  if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
    return -EINVAL;
  if (sk->state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
    return -ENOTCONN;
  if (tp->urg_data & TCP_URG_VALID) {
    int err = 0;
    // The low byte of urg_data is the urgent byte itself; the flag bits lie above it. Reading
    // without MSG_PEEK marks it read, so a second call fails with -EINVAL.
    char c = static_cast<char>(tp->urg_data);
    if (!(flags & MSG_PEEK))
      tp->urg_data = TCP_URG_READ;
    msg->msg_flags |= MSG_OOB;
    if (len > 0) {
      if (!(flags & MSG_TRUNC) && copy_to_iter(&c, 1, &msg->msg_iter) != 1)
        err = -EFAULT;
      len = 1;
    } else {
      msg->msg_flags |= MSG_TRUNC;
    }
    return err ? -EFAULT : len;
  }
  if (sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN))
    return 0;
  // The urgent pointer is known but its byte has not arrived.
  return -EAGAIN;
}

int tcp_peek_sndq(struct sock *sk, msghdr *msg, int len) {
  int copied = 0, err = 0;
  // Walks the whole write queue, both sent and unsent packets. It serves the repair mode of
  // tcp_recvmsg and removes nothing.
  for (skbuff *skb = skb_queue_empty(&sk->write_queue) ? nullptr : skb_peek(&sk->write_queue);
       skb && skb != reinterpret_cast<skbuff *>(&sk->write_queue); skb = skb->next) {
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(skb->len));
    if (err)
      break;
    copied += static_cast<int>(skb->len);
  }
  (void)len;
  return err ?: copied;
}

}  // namespace

namespace {

// skb_copy_datagram_iter, with a linear range into the iterator's current
// segment copied inline (the usual read of a segment into one buffer).
__always_inline int copy_segment_data(const skbuff *skb, u32 offset, iov_iter *to, u32 len) {
  if (offset + len > skb_headlen(skb))
    return skb_copy_datagram_iter(skb, static_cast<int>(offset), to, static_cast<int>(len));
  // The fast copy applies when the range lies within the iterator's current segment; otherwise the
  // general routine does it.
  const size_t done = copy_to_iter_in_segment(skb->data + offset, len, to);
  if (done == COPY_NOT_IN_SEGMENT)
    return skb_copy_datagram_iter(skb, static_cast<int>(offset), to, static_cast<int>(len));
  if (done == len || !iov_iter_count(to))
    return 0;
  // Puts the iterator back, so a faulted copy does not leave it part way into the packet.
  iov_iter_revert(to, done);
  return -EFAULT;
}

}  // namespace

// Reads from copied_seq onward, packet by packet, until the target is met and nothing more is at
// hand. Urgent data, a FIN, an error, a signal or a timeout can end it sooner, and bytes already
// copied take precedence over the error.
int tcp_recvmsg(struct sock *sk, msghdr *msg, size_t len_arg, int nonblock, int flags, int *addr_len) {
  tcp_sock *tp = tcp_sk(sk);
  int copied = 0, err, target, len = static_cast<int>(len_arg);
  u32 peek_seq, *seq, urg_hole = 0;
  long timeo;
  skbuff *skb, *last;
  s64 sw_ns = 0, hw_ns = 0;
  bool has_tss = false;

  if (unlikely(flags & MSG_ERRQUEUE))
    return inet_recv_error(sk, msg, len, addr_len);
  // Busy polling needs a NAPI context, which this system's drivers do not register.
  lock_sock_inline(sk);
  err = -ENOTCONN;
  if (sk->state == TCP_LISTEN)
    goto out;
  timeo = sock_rcvtimeo(sk, nonblock);
  if (flags & MSG_OOB)
    goto recv_urg;
  if (unlikely(tp->repair)) {
    err = -EPERM;
    if (!(flags & MSG_PEEK))
      goto out;
    if (tp->repair_queue == 2)
      goto recv_sndq;
    err = -EINVAL;
    if (tp->repair_queue == 0)
      goto out;
  }
  // seq points at the socket's own read position, so reading advances it directly. A peek uses a
  // private copy instead and leaves the socket where it was.
  seq = &tp->copied_seq;
  if (flags & MSG_PEEK) {
    peek_seq = tp->copied_seq;
    seq = &peek_seq;
  }
  // The least to return before the call may stop waiting. With a low-water mark of 1 and a
  // 4096-byte buffer it is 1; MSG_WAITALL makes it 4096.
  target = (flags & MSG_WAITALL) ? len : (sk->rcvlowat < len ? sk->rcvlowat : len);
  if (target < 1)
    target = 1;

  do {
    u32 offset;
    // The read stops short of the urgent mark if it has data already, so the caller can notice the
    // mark. The next read begins at it.
    if (tp->urg_data && tp->urg_seq == *seq) {
      if (copied)
        break;
      if (signal_pending(current)) {
        copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
        break;
      }
    }
    // The tail is remembered for sk_wait_data, which uses it to tell whether something new was
    // queued.
    last = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek_tail(&sk->receive_queue);
    for (skb = skb_queue_empty(&sk->receive_queue) ? nullptr : skb_peek(&sk->receive_queue);
         skb && skb != reinterpret_cast<skbuff *>(&sk->receive_queue); skb = skb->next) {
      last = skb;
      if (unlikely(before(*seq, TCP_SKB_CB(skb)->seq))) {
        warn_recvmsg_seq(*seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
        break;
      }
      offset = *seq - TCP_SKB_CB(skb)->seq;
      if (unlikely(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        report_syn_in_recvmsg();
        offset--;
      }
      if (offset < skb->len)
        goto found_ok_skb;
      if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        goto found_fin_ok;
      if (!(flags & MSG_PEEK))
        warn_recvmsg_seq2(*seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, flags);
    }

    // With the target met the read ends, unless segments wait in the backlog that may add to it.
    if (copied >= target && !sk->backlog_tail)
      break;
    if (copied) {
      if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || !timeo || signal_pending(current))
        break;
    } else {
      int why = tcp_nothing_read(sk, timeo);
      if (why <= 0) {
        copied = why;
        break;
      }
      if (signal_pending(current)) {
        copied = sock_intr_errno(timeo);
        break;
      }
    }
    // Done before waiting: the peer may be held up by the acknowledgement or window update this
    // sends.
    cleanup_rbuf(sk, copied);
    // Releasing the lock processes the backlog, so no sleep is needed to get its data.
    if (copied >= target) {
      release_sock(sk);
      lock_sock(sk);
    } else {
      sk_wait_data(sk, &timeo, last);
    }
    // Another reader consumed data under the peek: restart at read_seq.
    if ((flags & MSG_PEEK) && peek_seq != tp->copied_seq + static_cast<u32>(copied) + urg_hole)
      peek_seq = tp->copied_seq + static_cast<u32>(copied);
    continue;

  found_ok_skb: {
    u32 used = skb->len - offset;
    if (static_cast<u32>(len) < used)
      used = static_cast<u32>(len);
    // With the mark further on, the copy ends just before it. At the mark itself, a byte not read
    // inline is skipped: the position moves past it, but copied does not count it, and urg_hole
    // keeps the difference for the peek test.
    if (tp->urg_data) {
      u32 urg_offset = tp->urg_seq - *seq;
      if (urg_offset < used) {
        if (!urg_offset) {
          if (!sock_flag(sk, SOCK_URGINLINE)) {
            ++*seq;
            urg_hole++;
            offset++;
            used--;
            if (!used)
              goto skip_copy;
          }
        } else {
          used = urg_offset;
        }
      }
    }
    // MSG_TRUNC drops the data but advances and counts as if it had been copied.
    if (!(flags & MSG_TRUNC)) {
      err = copy_segment_data(skb, offset, &msg->msg_iter, used);
      if (err) {
        if (!copied)
          copied = -EFAULT;
        break;
      }
    }
    *seq += used;
    copied += static_cast<int>(used);
    len -= static_cast<int>(used);
    // Autotuning's step, its clock read and test inline.
    tcp_mstamp_refresh(tp);
    if (tcp_rcv_space_due(tp))
      tcp_rcv_space_measure(sk);
  skip_copy:
    // Once the reader is past the urgent byte, its record is cleared, and the fast receive path
    // may be allowed again.
    if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
      tp->urg_data = 0;
      tcp_fast_path_check(sk);
    }
    if (used + offset < skb->len)
      continue;
    // The stamps of the last packet read to its end win; a read over several packets reports one
    // set.
    if (TCP_SKB_CB(skb)->has_rxtstamp || skb->tstamp) {
      sw_ns = skb->tstamp;
      hw_ns = skb_shinfo(skb)->hwtstamps;
      has_tss = true;
    }
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
      goto found_fin_ok;
    if (!(flags & MSG_PEEK))
      tcp_eat_skb(sk, skb);
    // All that was queued is read and the target met: the next pass would
    // find nothing and stop there.
    if (copied >= target && skb_queue_empty(&sk->receive_queue) && !sk->backlog_tail)
      break;
    continue;
  }

  found_fin_ok:
    // A FIN takes one sequence number, so the position moves past it although no byte is returned.
    ++*seq;
    if (!(flags & MSG_PEEK))
      tcp_eat_skb(sk, skb);
    break;
  } while (len > 0);

  if (has_tss)
    tcp_recv_timestamp(msg, sk, sw_ns, hw_ns);
  cleanup_rbuf(sk, copied);
  // Under memory pressure what the read freed goes back to the pool rather
  // than stay prepaid to this socket, where no other connection can use it.
  if (unlikely(tcp_under_memory_pressure()))
    sk_mem_reclaim_partial(sk);
  release_sock_inline(sk);
  return copied;

out:
  release_sock(sk);
  return err;
recv_urg:
  err = tcp_recv_urg(sk, msg, len, flags);
  goto out;
recv_sndq:
  err = tcp_peek_sndq(sk, msg, len);
  goto out;
}

// Feeds the queue's data to an actor instead of copying it to a user buffer. It runs with the lock
// held, and the actor's return value says how many bytes it took.
int tcp_read_sock(struct sock *sk, void *desc_arg, void *actor_arg) {
  auto *desc = static_cast<read_descriptor_t *>(desc_arg);
  auto recv_actor = reinterpret_cast<sk_read_actor_t>(actor_arg);
  tcp_sock *tp = tcp_sk(sk);
  u32 seq = tp->copied_seq, offset;
  int copied = 0;
  skbuff *skb;
  if (sk->state == TCP_LISTEN)
    return -ENOTCONN;
  while ((skb = tcp_recv_skb(sk, seq, &offset))) {
    if (offset < skb->len) {
      size_t len = skb->len - offset;
      // Stops before urgent data; at the mark itself the loop ends with nothing taken.
      if (tp->urg_data) {
        u32 urg_offset = tp->urg_seq - seq;
        if (urg_offset < len)
          len = urg_offset;
        if (!len)
          break;
      }
      int used = recv_actor(desc, skb, offset, len);
      if (used <= 0) {
        if (!copied)
          copied = used;
        break;
      }
      if (static_cast<size_t>(used) <= len) {
        seq += static_cast<u32>(used);
        copied += used;
        offset += static_cast<u32>(used);
      }
      // The actor may have released the lock and the queue changed.
      skb = tcp_recv_skb(sk, seq - 1, &offset);
      if (!skb)
        break;
      // The lookup was for the last byte taken, seq - 1. For a packet at 1000 with 500 bytes all
      // taken, that is 1499 at offset 499, so the packet is finished and freed below. Otherwise
      // the loop continues within it.
      if (offset + 1 != skb->len)
        continue;
    }
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
      tcp_eat_skb(sk, skb);
      ++seq;
      break;
    }
    tcp_eat_skb(sk, skb);
    if (!desc->count)
      break;
    // Published after each packet, so that the socket's position does not fall behind the packets
    // already freed.
    tp->copied_seq = seq;
  }
  tp->copied_seq = seq;
  tcp_rcv_space_adjust(sk);
  if (copied > 0) {
    // Called for its side effect: it frees the packets now read completely, so cleanup sees the
    // true head of the queue.
    tcp_recv_skb(sk, seq, &offset);
    tcp_cleanup_rbuf(sk, copied);
  }
  return copied;
}

namespace {

struct tcp_splice_state {
  pipe_info *pipe;
  size_t len;
  unsigned int flags;
};

int tcp_splice_data_recv(read_descriptor_t *rd_desc, skbuff *skb, unsigned int offset, size_t len) {
  auto *tss = static_cast<tcp_splice_state *>(rd_desc->arg.data);
  // The smaller of what the packet offers and what the splice still wants.
  unsigned int want = static_cast<unsigned int>(len < tss->len ? len : tss->len);
  int ret = skb_splice_bits(skb, skb->sk, offset, tss->pipe, want, tss->flags);
  // Lowering count tells tcp_read_sock to stop once the requested length is reached.
  if (ret > 0)
    rd_desc->count -= static_cast<size_t>(ret);
  return ret;
}

int __tcp_splice_read(struct sock *sk, tcp_splice_state *tss) {
  read_descriptor_t rd_desc = {};
  rd_desc.arg.data = tss;
  rd_desc.count = tss->len;
  return tcp_read_sock(sk, &rd_desc, reinterpret_cast<void *>(&tcp_splice_data_recv));
}

}  // namespace

ssize_t tcp_splice_read(socket *sock, loff_t *ppos, pipe_info *pipe, size_t len, unsigned int flags) {
  struct sock *sk = sock->sk;
  tcp_splice_state tss = {pipe, len, flags};
  ssize_t spliced = 0;
  int ret = 0;
  // A socket has no position to seek to.
  if (unlikely(*ppos))
    return -ESPIPE;
  lock_sock(sk);
  long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
  while (tss.len) {
    ret = __tcp_splice_read(sk, &tss);
    if (ret < 0)
      break;
    if (!ret) {
      if (spliced)
        break;
      int why = tcp_nothing_read(sk, timeo);
      if (why <= 0) {
        ret = why;
        break;
      }
      // Urgent data at the head block the read.
      if (!skb_queue_empty(&sk->receive_queue))
        break;
      sk_wait_data(sk, &timeo, nullptr);
      if (signal_pending(current)) {
        ret = sock_intr_errno(timeo);
        break;
      }
      continue;
    }
    tss.len -= static_cast<size_t>(ret);
    spliced += ret;
    // A non-blocking call returns after one successful pass.
    if (!timeo)
      break;
    // Dropping the lock for a moment runs the backlog, which may bring more data for the next
    // pass.
    release_sock(sk);
    lock_sock(sk);
    if (sk->err || sk->state == TCP_CLOSE || (sk->shutdown & RCV_SHUTDOWN) || signal_pending(current))
      break;
  }
  release_sock(sk);
  return spliced ? spliced : ret;
}

int tcp_peek_len(socket *sock) { return tcp_inq(sock->sk); }

int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  tcp_sock *tp = tcp_sk(sk);
  int answ;
  switch (cmd) {
  case SIOCINQ:
    if (sk->state == TCP_LISTEN)
      return -EINVAL;
    answ = tcp_inq(sk);
    break;
  case SIOCATMARK:
    // True when the reader stands exactly at the urgent mark.
    answ = tp->urg_data && tp->urg_seq == tp->copied_seq;
    break;
  case SIOCOUTQ:
  // SIOCOUTQ counts bytes not yet acknowledged, SIOCOUTQNSD those not yet sent. With write_seq
  // 5000, snd_una 3000 and snd_nxt 4500, they give 2000 and 500.
  case SIOCOUTQNSD:
    if (sk->state == TCP_LISTEN)
      return -EINVAL;
    if (tcpf(sk->state) & (tcpf(TCP_SYN_SENT) | tcpf(TCP_SYN_RECV)))
      answ = 0;
    else
      answ = static_cast<int>(tp->write_seq - (cmd == SIOCOUTQ ? tp->snd_una : tp->snd_nxt));
    break;
  default:
    return -ENOIOCTLCMD;
  }
  s32 v = answ;
  return copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof(v)) ? -EFAULT : 0;
}

unsigned int tcp_poll(file *f, socket *sock, poll_table_struct *wait) {
  struct sock *sk = sock->sk;
  const tcp_sock *tp = tcp_sk(sk);
  // The waiter is registered before the state is read, so a change after the reads below still
  // wakes it.
  poll_wait(f, &sk->wq->wait, wait);
  u8 state = sk->state;
  if (state == TCP_LISTEN)
    return inet_csk(sk)->accept_queue.accept_head ? POLLIN | POLLRDNORM : 0;
  unsigned int mask = 0;
  u8 shutdown = sk->shutdown;
  if (shutdown == (RCV_SHUTDOWN | SEND_SHUTDOWN) || state == TCP_CLOSE)
    mask |= POLLHUP;
  if (shutdown & RCV_SHUTDOWN)
    mask |= POLLIN | POLLRDNORM | POLL_READ_HANGUP;
  if (state != TCP_SYN_SENT && (state != TCP_SYN_RECV || tp->fastopen_rsk)) {
    int target = sk->rcvlowat > 1 ? sk->rcvlowat : 1;
    u16 urg_data = tp->urg_data;
    // The skipped urgent byte is part of rcv_nxt - copied_seq but cannot be read as normal data,
    // so one more byte is needed.
    if (tp->urg_seq == tp->copied_seq && !sock_flag(sk, SOCK_URGINLINE) && urg_data)
      target++;
    if (static_cast<int>(tp->rcv_nxt - tp->copied_seq) >= target)
      mask |= POLLIN | POLLRDNORM;
    if (!(shutdown & SEND_SHUTDOWN)) {
      if (sk_stream_is_writeable(sk)) {
        mask |= POLLOUT | POLLWRNORM;
      } else {
        if (sock_flag(sk, SOCK_FASYNC))
          set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->wq->async_flags);
        // Set before space is tested again. A completion that frees space after this sees the flag
        // and wakes the waiter; one that came before is caught by the second test.
        set_bit(SOCK_NOSPACE, &sock->flags);
        // A completion may have freed space meanwhile.
        if (sk_stream_is_writeable(sk))
          mask |= POLLOUT | POLLWRNORM;
      }
    } else {
      // Reported writable after the send side is shut, so that a writer does not wait but gets its
      // error.
      mask |= POLLOUT | POLLWRNORM;
    }
    if (urg_data & TCP_URG_VALID)
      mask |= POLLPRI;
  } else if (state == TCP_SYN_SENT && inet_sk(sk)->defer_connect) {
    // No SYN yet: the first send writes the data it will carry.
    mask |= POLLOUT | POLLWRNORM;
  }
  if (sk->err || !skb_queue_empty(&sk->error_queue))
    mask |= POLLERR;
  return mask;
}

request_sock_queue *inet_csk_reqsk_queue(struct sock *listener) { return &inet_csk(listener)->accept_queue; }
// Gives the address of the field, so the caller can set or clear the child's request.
request_sock **tcp_fastopen_rsk_slot(struct sock *child) { return &tcp_sk(child)->fastopen_rsk; }

// The table through which the socket layer reaches TCP. Its memory fields point at the counters
// and limits above, so generic accounting works on TCP's pool. SLAB_DESTROY_BY_RCU lets an object
// be reused while an RCU reader still holds its address, so a lookup must check the socket again
// after taking a reference.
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
    .twsk_prot = &tcp_timewait_sock_ops,
    .h = &tcp_hashinfo,
    .name = "TCP",
    .diag_destroy = tcp_abort,
};
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(tcp_sock) <= TCP_SOCK_SIZE, "the TCP socket fits its 1512-byte object");
#endif

}  // namespace zavik
