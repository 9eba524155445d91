// Long-lived state per remote address: rate-limit tokens of ICMP and
// redirects and the fragment identifier counter, kept in a red-black tree
// per namespace and reclaimed by age.
#pragma once

#include <zavik/atomic.h>
#include <zavik/byteorder.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/seqlock.h>
#include <zavik/types.h>

namespace zavik {

struct net;

struct inetpeer_addr {
  u32 a[4];  // one word used for IPv4, four for IPv6
  u32 l3mdev;  // compared together with an IPv4 address; always 0 here
  u16 family;
};

struct inet_peer {
  rb_node rb_node_;
  inetpeer_addr daddr;
  u32 metrics[16];
  u32 rate_tokens;
  u32 redirect_count;
  unsigned long rate_last;
  // The fragment identifier counter until the record is freed, then its RCU head.
  union {
    atomic_t rid;
    rcu_head rcu;
  };
  u32 dtime;
  refcount_t refcnt;
};

struct inet_peer_base {
  rb_root rb_root_;
  seqlock_t lock;
  int total;
};

// Store limits, in records and jiffies.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(inet_peer_base *base);
void inet_initpeers();
// A held record for the key, created when create is set; NULL when none
// exists or none can be made.
[[nodiscard]] inet_peer *inet_getpeer(inet_peer_base *base, const inetpeer_addr *daddr, int create);
void inet_putpeer(inet_peer *p);
// Whether an event that costs timeout tokens may happen now.
[[nodiscard]] bool inet_peer_xrlim_allow(inet_peer *peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_base *base);

inline void inetpeer_set_addr_v4(inetpeer_addr *a, __be32 ip) {
  a->a[0] = ip;
  a->a[1] = a->a[2] = a->a[3] = 0;
  a->l3mdev = 0;
  a->family = 2;  // AF_INET
}
inline inet_peer *inet_getpeer_v4(inet_peer_base *base, __be32 v4daddr, int create) {
  inetpeer_addr daddr;
  inetpeer_set_addr_v4(&daddr, v4daddr);
  return inet_getpeer(base, &daddr, create);
}

// The IPv4 store of the namespace.
inet_peer_base *net_ipv4_peers(const net *n);
int ipv4_inetpeer_init(net *n);
void ipv4_inetpeer_exit(net *n);

}  // namespace zavik
