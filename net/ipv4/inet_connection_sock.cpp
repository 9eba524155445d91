// Connection sockets: bind buckets, the rules that decide whether two
// sockets may share a port and the free-port search of bind(); listening,
// the request records with their SYN-ACK timer, the accept queue, cloning a
// child, routes and the socket timers.
#include <net/inet_connection_sock.h>
#include <net/inet6_sock.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/cred.h>
#include <zavik/jiffies.h>
#include <net/route.h>
#include <net/sock_reuseport.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/sched/signal.h>
#include <zavik/wait.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Sockets and bind buckets keep an address as 16 raw bytes, which need not
// be aligned as the address record is: copy them into one.
in6_addr in6_addr_of(const u8 *bytes) {
  in6_addr a;
  memcpy(&a, bytes, sizeof(a));
  return a;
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
  in6_addr a1 = in6_addr_of(sk1_rcv_saddr6);
  in6_addr a2 = sk2_rcv_saddr6 ? in6_addr_of(sk2_rcv_saddr6) : in6_addr{};
  bool mapped1 = ipv6_addr_v4mapped(&a1);
  bool mapped2 = !sk2_rcv_saddr6 || ipv6_addr_v4mapped(&a2);
  if (mapped1 && mapped2) {
    if (sk2_ipv6only)
      return false;
    return ipv4_rcv_saddr_equal(sk1_rcv_saddr, sk2_rcv_saddr, false, match_wildcard);
  }
  bool any1 = ipv6_addr_any(&a1);
  bool any2 = sk2_rcv_saddr6 && ipv6_addr_any(&a2);
  if (any1 && any2)
    return true;
  if (any2 && match_wildcard && !(sk2_ipv6only && mapped1))
    return true;
  if (any1 && match_wildcard && !(sk1_ipv6only && mapped2))
    return true;
  return sk2_rcv_saddr6 && ipv6_addr_equal(&a1, &a2);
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
  bh_guard bh;
  inet_bind_bucket *tb = inet_csk(sk)->bind_hash;
  if (tb) {
    hlist_del_init(&sk->bind_node);
    inet_csk(sk)->bind_hash = nullptr;
    sk->num = 0;
    inet_bind_bucket_destroy(tcp_hashinfo.bind_bucket_cachep, tb);
  }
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

// ---- Listening ----------------------------------------------------------------------------

int inet_csk_listen_start(sock *sk, int backlog) {
  inet_connection_sock *icsk = inet_csk(sk);
  reqsk_queue_alloc(&icsk->accept_queue);
  icsk->accept_queue.accept_tail = nullptr;
  atomic_set(&icsk->accept_queue.qlen, 0);
  atomic_set(&icsk->accept_queue.young, 0);
  sk->max_ack_backlog = static_cast<u32>(backlog);
  sk->ack_backlog = 0;
  memset(&icsk->ack, 0, sizeof(icsk->ack));
  // The first listen's caller owns what the listener holds, to its end.
  if (!icsk->accept_queue.user)
    icsk->accept_queue.user = current_bounded_user();
  // The state is LISTEN before the port is claimed, so that the claim sees
  // a listener; the hashes see it only after the claim.
  sk->state = TCP_LISTEN;
  int err = -EADDRINUSE;
  if (!sk->prot->get_port(sk, sk->num)) {
    inet_sk(sk)->inet_sport = htons(sk->num);
    sk_dst_reset(sk);
    err = sk->prot->hash(sk);
    if (likely(!err))
      return 0;
  }
  sk->state = TCP_CLOSE;
  return err;
}

namespace {

// A child finished for a listener that no longer takes it: disconnected,
// orphaned and destroyed.
void inet_child_forget(sock *sk, request_sock *req, sock *child) {
  sk->prot->disconnect(child, O_NONBLOCK);
  sock_orphan(child);
  (*sk->prot->orphan_count)++;
  if (sk->protocol == IPPROTO_TCP && req->tfo_listener) {
    request_sock **slot = tcp_fastopen_rsk_slot(child);
    WARN_ON(*slot != req);
    WARN_ON(req->rsk_listener != sk);
    *slot = nullptr;
  }
  inet_csk_destroy_sock(child);
}

}  // namespace

void inet_csk_listen_stop(sock *sk) {
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  request_sock *req;
  while ((req = queue->accept_head) != nullptr) {
    queue->accept_head = req->dl_next;
    if (!queue->accept_head)
      queue->accept_tail = nullptr;
    sk->ack_backlog--;
    sock *child = req->sk;
    local_bh_disable();
    sock_hold(child);
    WARN_ON(sock_owned_by_user(child));
    inet_child_forget(sk, req, child);
    reqsk_put(req);
    local_bh_enable();
    sock_put(child);
    cond_resched();
  }
  if (queue->fastopenq.rst_head) {
    local_bh_disable();
    req = queue->fastopenq.rst_head;
    queue->fastopenq.rst_head = nullptr;
    local_bh_enable();
    while (req) {
      request_sock *next = req->dl_next;
      reqsk_put(req);
      req = next;
    }
  }
  WARN_ON_ONCE(sk->ack_backlog);
}

// ---- Request records ------------------------------------------------------------------------

namespace {

void reqsk_timer_handler(unsigned long data);

void reqsk_queue_removed(request_sock_queue *queue, const request_sock *req) {
  if (req->num_timeout == 0)
    atomic_dec(&queue->young);
  atomic_dec(&queue->qlen);
}

bool reqsk_queue_unlink(request_sock *req) {
  if (nulls_unhashed(&req->node))
    return false;
  nulls_del_init(&req->node);
  return true;
}

// Whether a request may expire now and whether it is resent, by the
// deferred-accept rule: a request whose bare ACK arrived waits silently for
// data until the deferral's last expiry, then gets SYN-ACKs again.
void syn_ack_recalc(const request_sock *req, int thresh, int max_retries, u8 rskq_defer_accept, bool *expire,
                    bool *resend) {
  if (!rskq_defer_accept) {
    *expire = req->num_timeout >= thresh;
    *resend = true;
    return;
  }
  bool acked = inet_rsk(req)->acked;
  *expire = req->num_timeout >= thresh && (!acked || req->num_timeout >= max_retries);
  *resend = !acked || req->num_timeout >= rskq_defer_accept - 1;
}

void reqsk_timer_handler(unsigned long data) {
  auto *req = reinterpret_cast<request_sock *>(data);
  sock *sk_listener = req->rsk_listener;
  net *n = sock_net(sk_listener);
  inet_connection_sock *icsk = inet_csk(sk_listener);
  request_sock_queue *queue = &icsk->accept_queue;
  if (sk_listener->state == TCP_LISTEN) {
    int max_retries = icsk->syn_retries ? icsk->syn_retries : n->ipv4.sysctl_tcp_synack_retries;
    int thresh = max_retries;
    // Old requests are pruned when the queue is more than half full: half of
    // the room stays for young ones.
    int qlen = atomic_read(&queue->qlen);
    if ((qlen << 1) > max(8, static_cast<int>(sk_listener->max_ack_backlog))) {
      int young = atomic_read(&queue->young) << 1;
      while (thresh > 2) {
        if (qlen < young)
          break;
        thresh--;
        young <<= 1;
      }
    }
    u8 defer = queue->rskq_defer_accept;
    if (defer)
      max_retries = defer;
    bool expire, resend;
    syn_ack_recalc(req, thresh, max_retries, defer, &expire, &resend);
    req->rsk_ops->syn_ack_timeout(req);
    if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || inet_rsk(req)->acked)) {
      if (req->num_timeout++ == 0)
        atomic_dec(&queue->young);
      unsigned long timeo = min(TCP_TIMEOUT_INIT << req->num_timeout, TCP_RTO_MAX);
      mod_timer(&req->rsk_timer, jiffies + timeo);
      return;
    }
  }
  inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
}

}  // namespace

void inet_csk_reqsk_queue_hash_add(sock *sk, request_sock *req, unsigned long timeout) {
  req->num_retrans = 0;
  req->num_timeout = 0;
  req->sk = nullptr;
  setup_timer(&req->rsk_timer, reqsk_timer_handler, reinterpret_cast<unsigned long>(req), TIMER_PINNED);
  mod_timer(&req->rsk_timer, jiffies + timeout);
  inet_ehash_insert(req_to_sk(req), nullptr);
  // The references are set last: a lookup finds a complete record or none.
  atomic_set(&req->rsk_refcnt, 3);
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  atomic_inc(&queue->young);
  atomic_inc(&queue->qlen);
}

bool inet_csk_reqsk_queue_drop(sock *sk, request_sock *req) {
  bool unlinked = reqsk_queue_unlink(req);
  if (timer_pending(&req->rsk_timer) && del_timer(&req->rsk_timer))
    reqsk_put(req);
  if (unlinked) {
    reqsk_queue_removed(&inet_csk(sk)->accept_queue, req);
    reqsk_put(req);
  }
  return unlinked;
}

void inet_csk_reqsk_queue_drop_and_put(sock *sk, request_sock *req) {
  inet_csk_reqsk_queue_drop(sk, req);
  reqsk_put(req);
}

sock *inet_csk_reqsk_queue_add(sock *sk, request_sock *req, sock *child) {
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  bh_guard guard;
  if (unlikely(sk->state != TCP_LISTEN)) {
    inet_child_forget(sk, req, child);
    return nullptr;
  }
  req->sk = child;
  req->dl_next = nullptr;
  if (!queue->accept_head)
    queue->accept_head = req;
  else
    queue->accept_tail->dl_next = req;
  queue->accept_tail = req;
  sk->ack_backlog++;
  return child;
}

sock *inet_csk_complete_hashdance(sock *sk, sock *child, request_sock *req, bool own_req) {
  if (own_req) {
    // The request left the hash when the child replaced it: only its timer
    // and the queue's counts remain.
    if (timer_pending(&req->rsk_timer) && del_timer(&req->rsk_timer))
      reqsk_put(req);
    reqsk_queue_removed(&inet_csk(sk)->accept_queue, req);
    if (inet_csk_reqsk_queue_add(sk, req, child))
      return child;
  }
  // Another path owns the request, or the listener stopped.
  local_bh_enable();
  sock_put(child);
  return nullptr;
}

int inet_rtx_syn_ack(const sock *parent, request_sock *req) {
  int err = req->rsk_ops->rtx_syn_ack(parent, req);
  if (!err)
    req->num_retrans++;
  return err;
}

// ---- accept() ------------------------------------------------------------------------------

namespace {

int inet_csk_wait_for_connect(sock *sk, long timeo) {
  inet_connection_sock *icsk = inet_csk(sk);
  DEFINE_WAIT(wait);
  int err;
  for (;;) {
    prepare_to_wait_exclusive(&sk->wq->wait, &wait, TASK_INTERRUPTIBLE);
    release_sock(sk);
    if (!icsk->accept_queue.accept_head)
      timeo = schedule_timeout(timeo);
    lock_sock(sk);
    err = 0;
    if (icsk->accept_queue.accept_head)
      break;
    err = -EINVAL;
    if (sk->state != TCP_LISTEN)
      break;
    err = sock_intr_errno(timeo);
    if (signal_pending(current))
      break;
    err = -EAGAIN;
    if (!timeo)
      break;
  }
  finish_wait(&sk->wq->wait, &wait);
  return err;
}

}  // namespace

sock *inet_csk_accept(sock *sk, int flags, int *err, bool) {
  request_sock_queue *queue = &inet_csk(sk)->accept_queue;
  request_sock *req = nullptr;
  sock *newsk = nullptr;
  int error;
  lock_sock(sk);
  error = -EINVAL;
  if (sk->state != TCP_LISTEN)
    goto out_err;
  if (!queue->accept_head) {
    long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
    error = -EAGAIN;
    if (!timeo)
      goto out_err;
    error = inet_csk_wait_for_connect(sk, timeo);
    if (error)
      goto out_err;
  }
  {
    bh_guard guard;
    req = queue->accept_head;
    queue->accept_head = req->dl_next;
    if (!queue->accept_head)
      queue->accept_tail = nullptr;
    sk->ack_backlog--;
  }
  newsk = req->sk;
  if (sk->protocol == IPPROTO_TCP && req->tfo_listener) {
    // The handshake still runs on the child: the request stays with it.
    bh_guard guard;
    if (req->tfo_listener) {
      req->sk = nullptr;
      req = nullptr;
    }
  }
  release_sock(sk);
  if (req)
    reqsk_put(req);
  return newsk;
out_err:
  release_sock(sk);
  *err = error;
  return nullptr;
}

// ---- Children --------------------------------------------------------------------------------

sock *inet_csk_clone_lock(const sock *sk, const request_sock *req, gfp_t priority) {
  sock *newsk = sk_clone_lock(sk, priority);
  if (!newsk)
    return nullptr;
  inet_connection_sock *newicsk = inet_csk(newsk);
  newsk->state = TCP_SYN_RECV;
  newicsk->bind_hash = nullptr;
  newsk->dport = req->dport;
  newsk->num = req->num;
  inet_sk(newsk)->inet_sport = htons(req->num);
  sock_reset_flag(newsk, SOCK_RCU_FREE);
  inet_sk(newsk)->mc_list = nullptr;
  newsk->mark = inet_rsk(req)->ir_mark;
  atomic64_set(&newsk->cookie, atomic64_read(&const_cast<request_sock *>(req)->cookie));
  newicsk->retransmits = 0;
  newicsk->backoff = 0;
  newicsk->probes_out = 0;
  memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
  // An IPv6 child's own IPv6 record ends its object, as inet6_create put
  // it; the copy shares nothing the listener owns.
  if (inet_sk(newsk)->pinet6) {
    auto *np = reinterpret_cast<ipv6_pinfo *>(reinterpret_cast<u8 *>(newsk) + newsk->prot->obj_size -
                                              sizeof(ipv6_pinfo));
    inet_sk(newsk)->pinet6 = np;
    np->ipv6_mc_list = nullptr;
    np->ipv6_ac_list = nullptr;
    np->ipv6_fl_list = nullptr;
    np->pktoptions = nullptr;
    np->rxpmtu = nullptr;
    np->opt = nullptr;
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
    np->cork = {};
  }
  return newsk;
}

void inet_csk_destroy_sock(sock *sk) {
  WARN_ON(sk->state != TCP_CLOSE);
  WARN_ON(!sock_flag(sk, SOCK_DEAD));
  WARN_ON(!nulls_unhashed(&sk->node));
  WARN_ON(sk->num && !inet_csk(sk)->bind_hash);
  sk->prot->destroy(sk);
  sk_stream_kill_queues(sk);
  (*sk->prot->orphan_count)--;
  sock_put(sk);
}

void inet_csk_prepare_forced_close(sock *sk) {
  // The clone's lock and one of its references go; destruction finds no port.
  local_bh_enable();
  sock_put(sk);
  sock_set_flag(sk, SOCK_DEAD);
  (*sk->prot->orphan_count)++;
  sk->num = 0;
}

// ---- Routes --------------------------------------------------------------------------------------

namespace {

void request_flow(const sock *sk, const request_sock *req, const ip_options_rcu *opt, flowi4 *fl4) {
  *fl4 = {};
  fl4->flowi4_oif = req->bound_dev_if;
  fl4->flowi4_iif = 1;
  fl4->flowi4_mark = inet_rsk(req)->ir_mark;
  fl4->flowi4_tos = RT_CONN_FLAGS(sk);
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = static_cast<u8>(sk->protocol);
  const inet_sock *inet = inet_sk(sk);
  fl4->flowi4_flags = (inet->transparent || inet->freebind || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4->daddr = opt && opt->opt.srr ? opt->opt.faddr : req->daddr;
  fl4->saddr = req->rcv_saddr;
  fl4->uli.ports.dport = req->dport;
  fl4->uli.ports.sport = htons(req->num);
  fl4->flowi4_uid = sk->uid;
}

dst_entry *route_request(const sock *sk, flowi4 *fl4, const request_sock *req) {
  const ip_options_rcu *opt = inet_rsk(req)->ireq_opt;
  request_flow(sk, req, opt, fl4);
  ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt))
    return nullptr;
  if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway) {
    ip_rt_put(rt);
    return nullptr;
  }
  return &rt->dst;
}

}  // namespace

dst_entry *inet_csk_route_req(const sock *sk, flowi4 *fl4, const request_sock *req) {
  return route_request(sk, fl4, req);
}

dst_entry *inet_csk_route_child_sock(const sock *sk, sock *newsk, const request_sock *req) {
  return route_request(sk, &inet_sk(newsk)->cork.fl4, req);
}

namespace {

dst_entry *inet_csk_rebuild_route(sock *sk, flowi4 *fl4) {
  inet_sk_connected_flow(sk, fl4);
  ipv4_route *rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt))
    return nullptr;
  sk_setup_caps(sk, &rt->dst);
  return &rt->dst;
}

}  // namespace

dst_entry *inet_csk_update_pmtu(sock *sk, u32 mtu) {
  flowi4 *fl4 = &inet_sk(sk)->cork.fl4;
  dst_entry *dst = __sk_dst_check(sk, 0);
  if (!dst) {
    dst = inet_csk_rebuild_route(sk, fl4);
    if (!dst)
      return nullptr;
  }
  dst->ops->update_pmtu(dst, sk, nullptr, mtu);
  dst = __sk_dst_check(sk, 0);
  if (!dst)
    dst = inet_csk_rebuild_route(sk, fl4);
  return dst;
}

void inet_csk_addr2sockaddr(sock *sk, sockaddr *uaddr) {
  auto *sin = reinterpret_cast<sockaddr_in *>(uaddr);
  sin->sin_family = AF_INET;
  sin->sin_addr = sk->daddr;
  sin->sin_port = sk->dport;
}

// ---- Socket timers ---------------------------------------------------------------------------------

void inet_csk_init_xmit_timers(sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long)) {
  inet_connection_sock *icsk = inet_csk(sk);
  auto data = reinterpret_cast<unsigned long>(sk);
  setup_timer(&icsk->retransmit_timer, retransmit_handler, data);
  setup_timer(&icsk->delack_timer, delack_handler, data);
  setup_timer(&sk->timer, keepalive_handler, data);
  icsk->pending_timer = 0;
  icsk->ack.pending = 0;
}

void inet_csk_clear_xmit_timers(sock *sk) {
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->pending_timer = 0;
  icsk->ack.pending = 0;
  icsk->ack.blocked = 0;
  sk_stop_timer(sk, &icsk->retransmit_timer);
  sk_stop_timer(sk, &icsk->delack_timer);
  sk_stop_timer(sk, &sk->timer);
}

void inet_csk_delete_keepalive_timer(sock *sk) { sk_stop_timer(sk, &sk->timer); }

void inet_csk_reset_keepalive_timer(sock *sk, unsigned long len) { sk_reset_timer(sk, &sk->timer, jiffies + len); }

}  // namespace zavik
