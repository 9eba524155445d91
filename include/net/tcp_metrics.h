// The per-destination metrics cache: what past connections to a remote
// address learned (RTT, ssthresh, cwnd, reordering) and what a Fast Open
// client needs (the server's cookie and MSS, lost SYNs with data), with its
// generic netlink family "tcp_metrics".
#pragma once

#include <net/tcp.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/string.h>

namespace zavik {

inline constexpr int TCP_METRIC_RTT = 0, TCP_METRIC_RTTVAR = 1, TCP_METRIC_SSTHRESH = 2, TCP_METRIC_CWND = 3,
                     TCP_METRIC_REORDERING = 4, TCP_METRIC_MAX = 4;
// The route metrics the cache starts from.
inline constexpr int RTAX_RTTVAR = 5, RTAX_SSTHRESH = 6, RTAX_CWND = 7, RTAX_REORDERING = 9;

// The netlink family's commands and attributes.
inline constexpr u8 TCP_METRICS_CMD_GET = 1, TCP_METRICS_CMD_DEL = 2;
inline constexpr int TCP_METRICS_ATTR_ADDR_IPV4 = 1, TCP_METRICS_ATTR_ADDR_IPV6 = 2, TCP_METRICS_ATTR_AGE = 3,
                     TCP_METRICS_ATTR_VALS = 6, TCP_METRICS_ATTR_FOPEN_MSS = 7,
                     TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9,
                     TCP_METRICS_ATTR_FOPEN_COOKIE = 10, TCP_METRICS_ATTR_SADDR_IPV4 = 11,
                     TCP_METRICS_ATTR_SADDR_IPV6 = 12, TCP_METRICS_ATTR_PAD = 13, TCP_METRICS_ATTR_MAX = 13;
// Values in the nest: metric index + 1, then the two microsecond forms.
inline constexpr int TCP_METRIC_RTT_US = 6, TCP_METRIC_RTTVAR_US = 7;

struct tcp_metrics_addr {
  __be32 a[4];  // IPv4: the address in a[0], a[1] zero
  u16 family;
};

inline void tcp_metrics_addr_v4(tcp_metrics_addr *t, __be32 a) {
  *t = {};
  t->a[0] = a;
  t->family = AF_INET;
}
inline void tcp_metrics_addr_v6(tcp_metrics_addr *t, const u8 *a) {
  *t = {};
  memcpy(t->a, a, 16);
  t->family = AF_INET6;
}
// Equal address words: two for IPv4, four for IPv6.
inline bool tcp_metrics_addr_same(const tcp_metrics_addr *a, const tcp_metrics_addr *b) {
  if (a->family != b->family)
    return false;
  if (a->family == AF_INET)
    return a->a[0] == b->a[0] && a->a[1] == b->a[1];
  return memcmp(a->a, b->a, 16) == 0;
}

struct tcp_metrics_block {
  tcp_metrics_block *next;
  tcp_metrics_addr saddr;
  tcp_metrics_addr daddr;
  unsigned long stamp;
  u32 lock;
  u32 vals[TCP_METRIC_MAX + 1];
  u16 fastopen_mss;
  u16 fastopen_syn_loss : 10, fastopen_try_exp : 2;
  unsigned long fastopen_last_syn_loss;
  tcp_fastopen_cookie fastopen_cookie;
  ::zavik::rcu_head rcu_head;
};

// Chains of more than this many entries reuse their oldest.
inline constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
// An entry older than an hour is refilled from the route.
inline constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;

// The table: 2^log slots.
extern tcp_metrics_block **tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
// Guards the Fast Open fields of every entry.
extern seqcount_t fastopen_seqcount;

int tcp_net_metrics_init(net *n);
void tcp_net_metrics_exit(net *n);
void tcp_metrics_flush_all(net *n);
// Frees an unlinked entry after the grace period.
void tcp_metrics_free_rcu(rcu_head *head);
void tcp_metrics_init();
unsigned int tcp_metrics_slot(const net *n, const tcp_metrics_addr *daddr);
tcp_metrics_block *tcp_get_metrics(struct sock *sk, dst_entry *dst, bool create);

// The smallest RTO: the route's locked minimum, else 20 jiffies.
u32 tcp_rto_min(const struct sock *sk);

// The Fast Open part of the socket's destination, read consistently.
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss);

}  // namespace zavik
