// Local ports of connection sockets: bind buckets, the rules that decide
// whether two sockets may share a port, and the free-port search of bind().
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

bool ipv6_addr_any(const u8 *a) {
  for (int i = 0; i < 16; i++)
    if (a[i])
      return false;
  return true;
}

bool ipv6_addr_v4mapped(const u8 *a) {
  for (int i = 0; i < 10; i++)
    if (a[i])
      return false;
  return a[10] == 0xff && a[11] == 0xff;
}

bool ipv4_rcv_saddr_equal(__be32 a1, __be32 a2, bool sk2_ipv6only, bool match_wildcard) {
  if (sk2_ipv6only)
    return false;
  if (a1 == a2)
    return true;
  return match_wildcard && (!a1 || !a2);
}

inline u32 owner_uid(const sock *sk) { return sock_i_uid(const_cast<sock *>(sk)); }

}  // namespace

bool ipv6_rcv_saddr_equal(const u8 *sk1_rcv_saddr6, const u8 *sk2_rcv_saddr6, __be32 sk1_rcv_saddr,
                          __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only, bool match_wildcard) {
  bool mapped1 = ipv6_addr_v4mapped(sk1_rcv_saddr6);
  bool mapped2 = !sk2_rcv_saddr6 || ipv6_addr_v4mapped(sk2_rcv_saddr6);
  if (mapped1 && mapped2) {
    if (sk2_ipv6only)
      return false;
    return ipv4_rcv_saddr_equal(sk1_rcv_saddr, sk2_rcv_saddr, false, match_wildcard);
  }
  bool any1 = ipv6_addr_any(sk1_rcv_saddr6);
  bool any2 = sk2_rcv_saddr6 && ipv6_addr_any(sk2_rcv_saddr6);
  if (any1 && any2)
    return true;
  if (any2 && match_wildcard && !(sk2_ipv6only && mapped1))
    return true;
  if (any1 && match_wildcard && !(sk1_ipv6only && mapped2))
    return true;
  return sk2_rcv_saddr6 && !memcmp(sk1_rcv_saddr6, sk2_rcv_saddr6, 16);
}

bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard) {
  if (sk->family == AF_INET6)
    return ipv6_rcv_saddr_equal(sk->v6_rcv_saddr, sk2->family == AF_INET6 ? sk2->v6_rcv_saddr : nullptr,
                                sk->rcv_saddr, sk2->rcv_saddr, sk->ipv6only, sk2->ipv6only, match_wildcard);
  return ipv4_rcv_saddr_equal(sk->rcv_saddr, sk2->rcv_saddr, sk2->ipv6only, match_wildcard);
}

bool inet_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax, bool reuseport_ok) {
  bool reuse = sk->reuse;
  bool reuseport = sk->reuseport && reuseport_ok;
  u32 uid = owner_uid(sk);
  const sock *sk2;
  hlist_for_each_entry(sk2, &tb->owners, bind_node) {
    if (sk2 == sk)
      continue;
    if (sk->bound_dev_if && sk2->bound_dev_if && sk->bound_dev_if != sk2->bound_dev_if)
      continue;
    bool both_reuse = reuse && sk2->reuse && sk2->state != TCP_LISTEN;
    bool port_shared = reuseport && sk2->reuseport && !sk->reuseport_cb &&
                       (sk2->state == TCP_TIME_WAIT || uid == owner_uid(sk2));
    if (!both_reuse && !port_shared) {
      if (inet_rcv_saddr_equal(sk, sk2, true))
        return true;
    } else if (!relax && both_reuse) {
      if (inet_rcv_saddr_equal(sk, sk2, true))
        return true;
    }
  }
  return false;
}

namespace {

bool sk_reuseport_match(const inet_bind_bucket *tb, const sock *sk) {
  if (tb->fastreuseport <= 0 || !sk->reuseport || sk->reuseport_cb || owner_uid(sk) != tb->fastuid)
    return false;
  if (tb->fastreuseport == FASTREUSEPORT_ANY)
    return true;
  if (tb->fast_sk_family == AF_INET6)
    return ipv6_rcv_saddr_equal(tb->fast_v6_rcv_saddr, sk->family == AF_INET6 ? sk->v6_rcv_saddr : nullptr,
                                tb->fast_rcv_saddr, sk->rcv_saddr, tb->fast_ipv6_only, sk->ipv6only, true);
  return ipv4_rcv_saddr_equal(tb->fast_rcv_saddr, sk->rcv_saddr, sk->ipv6only, true);
}

void record_reuseport(inet_bind_bucket *tb, const sock *sk, s8 state) {
  tb->fastreuseport = state;
  tb->fastuid = owner_uid(sk);
  tb->fast_rcv_saddr = sk->rcv_saddr;
  tb->fast_ipv6_only = sk->ipv6only;
  tb->fast_sk_family = sk->family;
  memcpy(tb->fast_v6_rcv_saddr, sk->v6_rcv_saddr, 16);
}

inet_bind_bucket *bucket_of(hlist_head *head, u16 port) {
  inet_bind_bucket *tb;
  hlist_for_each_entry(tb, head, node) {
    if (tb->port == port)
      return tb;
  }
  return nullptr;
}

// The port search of bind() with port 0: odd distances from low first.
inet_bind_bucket *inet_csk_find_open_port(sock *sk, inet_bind_bucket **tb_ret, int *port_ret) {
  inet_hashinfo *hinfo = &tcp_hashinfo;
  net *n = sock_net(sk);
  int attempt_half = sk->reuse == 1 ? 1 : 0;
  int low, high;
other_half_scan:
  inet_get_local_port_range(n, &low, &high);
  high++;
  if (high - low < 4)
    attempt_half = 0;
  if (attempt_half) {
    int half = low + (((high - low) >> 2) << 1);
    if (attempt_half == 1)
      high = half;
    else
      low = half;
  }
  u32 remaining = static_cast<u32>(high - low);
  if (likely(remaining > 1))
    remaining &= ~1u;
  u32 offset = (prandom_u32() % remaining) | 1u;
other_parity_scan:
  int port = low + static_cast<int>(offset);
  for (u32 i = 0; i < remaining; i += 2, port += 2) {
    if (unlikely(port >= high))
      port -= static_cast<int>(remaining);
    if (inet_is_local_reserved_port(n, static_cast<unsigned short>(port)))
      continue;
    hlist_head *head = &hinfo->bhash[inet_bhashfn(n, static_cast<u16>(port), hinfo->bhash_size)];
    inet_bind_bucket *tb = bucket_of(head, static_cast<u16>(port));
    if (!tb || !inet_csk_bind_conflict(sk, tb, false, false)) {
      *tb_ret = tb;
      *port_ret = port;
      return tb ? tb : reinterpret_cast<inet_bind_bucket *>(head);
    }
    cond_resched();
  }
  offset--;
  if (!(offset & 1))
    goto other_parity_scan;
  if (attempt_half == 1) {
    attempt_half = 2;
    goto other_half_scan;
  }
  return nullptr;
}

}  // namespace

inet_bind_bucket *inet_bind_bucket_create(kmem_cache *cachep, net *, hlist_head *head, u16 snum) {
  auto *tb = static_cast<inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
  if (!tb)
    return nullptr;
  memset(tb, 0, sizeof(*tb));
  tb->port = snum;
  tb->fastreuse = 0;
  tb->fastreuseport = 0;
  INIT_HLIST_HEAD(&tb->owners);
  hlist_add_head(&tb->node, head);
  return tb;
}

void inet_bind_bucket_destroy(kmem_cache *cachep, inet_bind_bucket *tb) {
  if (hlist_empty(&tb->owners)) {
    hlist_del(&tb->node);
    kmem_cache_free(cachep, tb);
  }
}

void inet_bind_hash(sock *sk, inet_bind_bucket *tb, u16 snum) {
  sk->num = snum;
  hlist_add_head(&sk->bind_node, &tb->owners);
  inet_csk(sk)->bind_hash = tb;
}

void inet_put_port(sock *sk) {
  local_bh_disable();
  inet_bind_bucket *tb = inet_csk(sk)->bind_hash;
  if (tb) {
    hlist_del_init(&sk->bind_node);
    inet_csk(sk)->bind_hash = nullptr;
    sk->num = 0;
    inet_bind_bucket_destroy(tcp_hashinfo.bind_bucket_cachep, tb);
  }
  local_bh_enable();
}

int __inet_inherit_port(const sock *sk, sock *child) {
  inet_hashinfo *table = &tcp_hashinfo;
  u16 port = child->num;
  inet_bind_bucket *tb = inet_csk(sk)->bind_hash;
  if (!tb)
    return -ENOENT;
  if (tb->port != port) {
    // A packet redirected to a listener on another port.
    hlist_head *head = &table->bhash[inet_bhashfn(sock_net(sk), port, table->bhash_size)];
    tb = bucket_of(head, port);
    if (!tb) {
      tb = inet_bind_bucket_create(table->bind_bucket_cachep, sock_net(sk), head, port);
      if (!tb)
        return -ENOMEM;
    }
    inet_csk_update_fastreuse(tb, child);
  }
  inet_bind_hash(child, tb, port);
  return 0;
}

void inet_csk_update_fastreuse(inet_bind_bucket *tb, sock *sk) {
  bool reuse = sk->reuse && sk->state != TCP_LISTEN;
  if (hlist_empty(&tb->owners)) {
    tb->fastreuse = reuse ? 1 : 0;
    if (sk->reuseport)
      record_reuseport(tb, sk, FASTREUSEPORT_ANY);
    else
      tb->fastreuseport = 0;
    return;
  }
  if (!reuse)
    tb->fastreuse = 0;
  if (sk->reuseport) {
    if (!sk_reuseport_match(tb, sk))
      record_reuseport(tb, sk, FASTREUSEPORT_STRICT);
  } else {
    tb->fastreuseport = 0;
  }
}

int inet_csk_get_port(sock *sk, unsigned short snum) {
  inet_hashinfo *hinfo = &tcp_hashinfo;
  bool reuse = sk->reuse && sk->state != TCP_LISTEN;
  int ret = 1, port = snum;
  net *n = sock_net(sk);
  inet_bind_bucket *tb = nullptr;
  local_bh_disable();
  if (!port) {
    void *found = inet_csk_find_open_port(sk, &tb, &port);
    if (!found)
      goto fail;
    if (!tb) {
      tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, n, static_cast<hlist_head *>(found),
                                   static_cast<u16>(port));
      if (!tb)
        goto fail;
    }
    goto success;
  }
  {
    hlist_head *head = &hinfo->bhash[inet_bhashfn(n, static_cast<u16>(port), hinfo->bhash_size)];
    tb = bucket_of(head, static_cast<u16>(port));
    if (!tb) {
      tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, n, head, static_cast<u16>(port));
      if (!tb)
        goto fail;
    }
  }
  if (!hlist_empty(&tb->owners)) {
    if (sk->reuse == 2)  // forced by a kernel user
      goto success;
    if ((tb->fastreuse > 0 && reuse) || sk_reuseport_match(tb, sk))
      goto success;
    if (inet_csk_bind_conflict(sk, tb, true, true))
      goto fail_unlock;
  }
success:
  inet_csk_update_fastreuse(tb, sk);
  if (!inet_csk(sk)->bind_hash)
    inet_bind_hash(sk, tb, static_cast<u16>(port));
  WARN_ON(inet_csk(sk)->bind_hash != tb);
  ret = 0;
fail_unlock:
  if (ret && tb && hlist_empty(&tb->owners))
    inet_bind_bucket_destroy(hinfo->bind_bucket_cachep, tb);
fail:
  local_bh_enable();
  return ret;
}

}  // namespace zavik
