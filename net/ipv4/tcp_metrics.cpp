// The per-destination metrics cache. One entry per pair of local and
// remote address, in chains hashed by the remote address. Readers walk the
// chains without locks; creation, reuse and removal run with bottom halves
// disabled (the writers' lock on the one processor), and removed entries
// are freed after a grace period. The Fast Open fields are read under a
// sequence counter so that a cookie is never seen half written. The netlink
// family that shows and clears the cache is in tcp_metrics_netlink.cpp.
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <net/netns_ipv4.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <zavik/bottom_half.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

tcp_metrics_block **tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
seqcount_t fastopen_seqcount;

namespace {

inline bool v4mapped(const u8 *a) {
  static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return memcmp(a, prefix, 12) == 0;
}

inline bool metric_locked(const tcp_metrics_block *tm, int idx) { return tm->lock & (1u << idx); }
inline u32 metric_get(const tcp_metrics_block *tm, int idx) { return tm->vals[idx]; }
inline void metric_set(tcp_metrics_block *tm, int idx, u32 val) { tm->vals[idx] = val; }

void tcpm_suck_dst(tcp_metrics_block *tm, const dst_entry *dst, bool fastopen_clear) {
  tm->stamp = jiffies;
  u32 val = 0;
  if (tcp_dst_metric_locked(dst, RTAX_RTT))
    val |= 1u << TCP_METRIC_RTT;
  if (tcp_dst_metric_locked(dst, RTAX_RTTVAR))
    val |= 1u << TCP_METRIC_RTTVAR;
  if (tcp_dst_metric_locked(dst, RTAX_SSTHRESH))
    val |= 1u << TCP_METRIC_SSTHRESH;
  if (tcp_dst_metric_locked(dst, RTAX_CWND))
    val |= 1u << TCP_METRIC_CWND;
  if (tcp_dst_metric_locked(dst, RTAX_REORDERING))
    val |= 1u << TCP_METRIC_REORDERING;
  tm->lock = val;
  tm->vals[TCP_METRIC_RTT] = dst_metric_raw(dst, RTAX_RTT) * 1000;
  tm->vals[TCP_METRIC_RTTVAR] = dst_metric_raw(dst, RTAX_RTTVAR) * 1000;
  tm->vals[TCP_METRIC_SSTHRESH] = dst_metric_raw(dst, RTAX_SSTHRESH);
  tm->vals[TCP_METRIC_CWND] = dst_metric_raw(dst, RTAX_CWND);
  tm->vals[TCP_METRIC_REORDERING] = dst_metric_raw(dst, RTAX_REORDERING);
  if (fastopen_clear) {
    tm->fastopen_mss = 0;
    tm->fastopen_syn_loss = 0;
    tm->fastopen_try_exp = 0;
    tm->fastopen_cookie.exp = false;
    tm->fastopen_cookie.len = 0;
  }
}

void tcpm_check_stamp(tcp_metrics_block *tm, const dst_entry *dst) {
  if (tm && unlikely(time_after(jiffies, tm->stamp + TCP_METRICS_TIMEOUT)))
    tcpm_suck_dst(tm, dst, false);
}

// The sentinel for "no match, and the chain is longer than it should be".
tcp_metrics_block *const TCP_METRICS_RECLAIM_PTR = reinterpret_cast<tcp_metrics_block *>(0x1);

tcp_metrics_block *__tcp_get_metrics(const tcp_metrics_addr *saddr, const tcp_metrics_addr *daddr,
                                     unsigned int hash) {
  int depth = 0;
  for (tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[hash]); tm; tm = rcu_dereference(tm->next)) {
    if (tcp_metrics_addr_same(&tm->saddr, saddr) && tcp_metrics_addr_same(&tm->daddr, daddr))
      return tm;
    depth++;
  }
  return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

tcp_metrics_block *tcpm_new(const dst_entry *dst, const tcp_metrics_addr *saddr, const tcp_metrics_addr *daddr,
                            unsigned int hash) {
  bh_guard guard;
  // Another path may have made it meanwhile.
  tcp_metrics_block *tm = __tcp_get_metrics(saddr, daddr, hash);
  bool reclaim = tm == TCP_METRICS_RECLAIM_PTR;
  if (reclaim) {
    // The chain's oldest entry is reused in place.
    tm = tcp_metrics_hash[hash];
    for (tcp_metrics_block *oldest = tm->next; oldest; oldest = oldest->next)
      if (time_before(oldest->stamp, tm->stamp))
        tm = oldest;
  } else if (tm) {
    tcpm_check_stamp(tm, dst);
    return tm;
  } else {
    tm = static_cast<tcp_metrics_block *>(kmalloc(sizeof(*tm), GFP_ATOMIC));
    if (!tm)
      return nullptr;
    memset(tm, 0, sizeof(*tm));
  }
  tm->saddr = *saddr;
  tm->daddr = *daddr;
  tcpm_suck_dst(tm, dst, true);
  if (!reclaim) {
    tm->next = tcp_metrics_hash[hash];
    rcu_assign_pointer(tcp_metrics_hash[hash], tm);
  }
  return tm;
}

// The socket's address pair; false for a family without entries.
bool sock_pair(const struct sock *sk, tcp_metrics_addr *saddr, tcp_metrics_addr *daddr) {
  if (sk->family == AF_INET) {
    tcp_metrics_addr_v4(saddr, inet_sk(const_cast<struct sock *>(sk))->inet_saddr);
    tcp_metrics_addr_v4(daddr, sk->daddr);
    return true;
  }
  if (sk->family == AF_INET6) {
    if (v4mapped(sk->v6_daddr)) {
      tcp_metrics_addr_v4(saddr, inet_sk(const_cast<struct sock *>(sk))->inet_saddr);
      tcp_metrics_addr_v4(daddr, sk->daddr);
    } else {
      tcp_metrics_addr_v6(saddr, sk->v6_rcv_saddr);
      tcp_metrics_addr_v6(daddr, sk->v6_daddr);
    }
    return true;
  }
  return false;
}

}  // namespace

unsigned int tcp_metrics_slot(const net *n, const tcp_metrics_addr *daddr) {
  u32 h = daddr->a[0];
  if (daddr->family == AF_INET6)
    h = daddr->a[0] ^ daddr->a[1] ^ daddr->a[2] ^ daddr->a[3];
  h ^= net_hash_mix(n);
  if (!tcp_metrics_hash_log)
    return 0;
  return (h * 0x61C88647u) >> (32 - tcp_metrics_hash_log);
}

tcp_metrics_block *tcp_get_metrics(struct sock *sk, dst_entry *dst, bool create) {
  tcp_metrics_addr saddr, daddr;
  if (!tcp_metrics_hash || !sock_pair(sk, &saddr, &daddr))
    return nullptr;
  unsigned int hash = tcp_metrics_slot(sock_net(sk), &daddr);
  tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, hash);
  if (tm == TCP_METRICS_RECLAIM_PTR)
    tm = nullptr;
  if (!tm && create)
    return tcpm_new(dst, &saddr, &daddr, hash);
  tcpm_check_stamp(tm, dst);
  return tm;
}

void tcp_update_metrics(struct sock *sk) {
  const inet_connection_sock *icsk = inet_csk(sk);
  dst_entry *dst = sk->dst_cache;
  tcp_sock *tp = tcp_sk(sk);
  net *n = sock_net(sk);
  sk->dst_pending_confirm = 1;
  if (sysctl_tcp_nometrics_save || !dst)
    return;
  rcu_read_guard rcu;
  tcp_metrics_block *tm;
  if (icsk->backoff || !tp->srtt_us) {
    // A connection that timed out says nothing good about the path: only
    // the stored RTT goes.
    tm = tcp_get_metrics(sk, dst, false);
    if (tm && !metric_locked(tm, TCP_METRIC_RTT))
      metric_set(tm, TCP_METRIC_RTT, 0);
    return;
  }
  tm = tcp_get_metrics(sk, dst, true);
  if (!tm)
    return;
  u32 rtt = metric_get(tm, TCP_METRIC_RTT);
  s32 m = static_cast<s32>(rtt - tp->srtt_us);
  // A larger RTT is taken at once, a smaller one slowly.
  if (!metric_locked(tm, TCP_METRIC_RTT)) {
    if (m <= 0)
      rtt = tp->srtt_us;
    else
      rtt -= static_cast<u32>(m >> 3);
    metric_set(tm, TCP_METRIC_RTT, rtt);
  }
  if (!metric_locked(tm, TCP_METRIC_RTTVAR)) {
    if (m < 0)
      m = -m;
    m >>= 1;
    if (static_cast<u32>(m) < tp->mdev_us)
      m = static_cast<s32>(tp->mdev_us);
    u32 var = metric_get(tm, TCP_METRIC_RTTVAR);
    if (static_cast<u32>(m) >= var)
      var = static_cast<u32>(m);
    else
      var -= (var - static_cast<u32>(m)) >> 2;
    metric_set(tm, TCP_METRIC_RTTVAR, var);
  }

  if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
    // Still in the first slow start.
    if (!metric_locked(tm, TCP_METRIC_SSTHRESH)) {
      u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
      if (val && (tp->snd_cwnd >> 1) > val)
        metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
    }
    if (!metric_locked(tm, TCP_METRIC_CWND)) {
      u32 val = metric_get(tm, TCP_METRIC_CWND);
      if (tp->snd_cwnd > val)
        metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
    }
  } else if (tp->snd_cwnd >= tp->snd_ssthresh && icsk->ca_state == TCP_CA_Open) {
    // Congestion avoidance: the window can be trusted.
    if (!metric_locked(tm, TCP_METRIC_SSTHRESH))
      metric_set(tm, TCP_METRIC_SSTHRESH, max(tp->snd_cwnd >> 1, tp->snd_ssthresh));
    if (!metric_locked(tm, TCP_METRIC_CWND)) {
      u32 val = metric_get(tm, TCP_METRIC_CWND);
      metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_cwnd) >> 1);
    }
  } else {
    if (!metric_locked(tm, TCP_METRIC_CWND)) {
      u32 val = metric_get(tm, TCP_METRIC_CWND);
      metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
    }
    if (!metric_locked(tm, TCP_METRIC_SSTHRESH)) {
      u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
      if (val && tp->snd_ssthresh > val)
        metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
    }
    if (!metric_locked(tm, TCP_METRIC_REORDERING)) {
      u32 val = metric_get(tm, TCP_METRIC_REORDERING);
      if (val < tp->reordering && tp->reordering != static_cast<u32>(n->ipv4.sysctl_tcp_reordering))
        metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
    }
  }
  tm->stamp = jiffies;
}

void tcp_init_metrics(struct sock *sk) {
  dst_entry *dst = sk->dst_cache;
  tcp_sock *tp = tcp_sk(sk);
  sk->dst_pending_confirm = 1;
  u32 crtt = 0;
  rcu_read_lock();
  tcp_metrics_block *tm = dst ? tcp_get_metrics(sk, dst, true) : nullptr;
  if (tm) {
    if (metric_locked(tm, TCP_METRIC_CWND))
      tp->snd_cwnd_clamp = metric_get(tm, TCP_METRIC_CWND);
    u32 val = metric_get(tm, TCP_METRIC_SSTHRESH);
    // A stored threshold, else undo a reduction during the handshake.
    tp->snd_ssthresh = val ? min(val, tp->snd_cwnd_clamp) : TCP_INFINITE_SSTHRESH;
    val = metric_get(tm, TCP_METRIC_REORDERING);
    if (val && tp->reordering != val) {
      tp->rx_opt.sack_ok &= static_cast<u8>(~TCP_FACK_ENABLED);
      tp->reordering = val;
    }
    crtt = metric_get(tm, TCP_METRIC_RTT);
  }
  rcu_read_unlock();
  if (crtt > tp->srtt_us) {
    // The stored value is microseconds × 8.
    u32 c = crtt / 80000;
    inet_csk(sk)->rto = c + max(2 * c, tcp_rto_min(sk));
  } else if (tp->srtt_us == 0) {
    // No RTT sample from the handshake (a retransmitted SYN or SYN-ACK):
    // start from the conservative 3 s.
    tp->rttvar_us = tp->mdev_max_us = tp->mdev_us = 3000000;
    inet_csk(sk)->rto = 3 * HZ;
  }
  tp->snd_cwnd = tp->total_retrans > 1 ? 1 : tcp_init_cwnd(tp, dst);
  tp->snd_cwnd_stamp = static_cast<u32>(jiffies);
}

bool tcp_peer_is_proven(request_sock *req, dst_entry *dst) {
  if (!dst || !tcp_metrics_hash)
    return false;
  tcp_metrics_addr saddr, daddr;
  if (req->rsk_ops->family == AF_INET) {
    tcp_metrics_addr_v4(&saddr, req->rcv_saddr);
    tcp_metrics_addr_v4(&daddr, req->daddr);
  } else if (req->rsk_ops->family == AF_INET6) {
    tcp_metrics_addr_v6(&saddr, req->v6_rcv_saddr);
    tcp_metrics_addr_v6(&daddr, req->v6_daddr);
  } else {
    return false;
  }
  rcu_read_guard rcu;
  tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, tcp_metrics_slot(req->net, &daddr));
  bool ret = false;
  if (tm && tm != TCP_METRICS_RECLAIM_PTR) {
    tcpm_check_stamp(tm, dst);
    ret = metric_get(tm, TCP_METRIC_RTT) != 0;
  }
  return ret;
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss) {
  *syn_loss = 0;
  rcu_read_guard rcu;
  tcp_metrics_block *tm = tcp_get_metrics(sk, sk->dst_cache, false);
  if (tm) {
    unsigned int seq;
    do {
      seq = read_seqcount_begin(&fastopen_seqcount);
      if (tm->fastopen_mss)
        *mss = tm->fastopen_mss;
      *cookie = tm->fastopen_cookie;
      if (cookie->len <= 0 && tm->fastopen_try_exp == 1)
        cookie->exp = true;
      *syn_loss = tm->fastopen_syn_loss;
      *last_syn_loss = *syn_loss ? tm->fastopen_last_syn_loss : 0;
    } while (read_seqcount_retry(&fastopen_seqcount, seq));
  }
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, tcp_fastopen_cookie *cookie, bool syn_lost, u16 try_exp) {
  dst_entry *dst = sk->dst_cache;
  if (!dst)
    return;
  rcu_read_lock();
  tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
  if (tm) {
    bh_guard guard;
    write_seqcount_begin(&fastopen_seqcount);
    if (mss)
      tm->fastopen_mss = mss;
    if (cookie && cookie->len > 0)
      tm->fastopen_cookie = *cookie;
    else if (try_exp > tm->fastopen_try_exp && tm->fastopen_cookie.len <= 0 && !tm->fastopen_cookie.exp)
      tm->fastopen_try_exp = try_exp & 3;
    if (syn_lost) {
      ++tm->fastopen_syn_loss;
      tm->fastopen_last_syn_loss = jiffies;
    } else {
      tm->fastopen_syn_loss = 0;
    }
    write_seqcount_end(&fastopen_seqcount);
  }
  rcu_read_unlock();
}

void tcp_metrics_free_rcu(rcu_head *head) { kfree(container_of(head, tcp_metrics_block, rcu_head)); }

void tcp_metrics_flush_all(net *) {
  unsigned int max_rows = 1u << tcp_metrics_hash_log;
  for (unsigned int row = 0; tcp_metrics_hash && row < max_rows; row++) {
    bh_guard guard;
    tcp_metrics_block *tm = tcp_metrics_hash[row];
    rcu_assign_pointer(tcp_metrics_hash[row], nullptr);
    while (tm) {
      tcp_metrics_block *next = tm->next;
      call_rcu(&tm->rcu_head, tcp_metrics_free_rcu);
      tm = next;
    }
  }
}

int tcp_net_metrics_init(net *) {
  seqcount_init(&fastopen_seqcount);
  unsigned int slots = tcpmhash_entries;
  if (!slots)
    slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
  unsigned int log = 0;
  while ((1u << log) < slots)
    log++;
  auto **hash = static_cast<tcp_metrics_block **>(kvmalloc_node(sizeof(tcp_metrics_block *) << log, GFP_KERNEL | __GFP_ZERO, -1));
  if (!hash)
    return -ENOMEM;
  tcp_metrics_hash_log = log;
  tcp_metrics_hash = hash;
  return 0;
}

void tcp_net_metrics_exit(net *n) {
  tcp_metrics_flush_all(n);
  synchronize_rcu();
  kvfree(tcp_metrics_hash);
  tcp_metrics_hash = nullptr;
}

}  // namespace zavik
