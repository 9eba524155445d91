// TIME-WAIT records: allocation from the protocol's cache under the
// registry's limit, the move into a closing socket's place in the
// established chain and bind bucket, the timer, and the release paths.
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/jiffies.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Takes tw out of its established chain, with the chain's reference.
void inet_twsk_unhash(inet_timewait_sock *tw) {
  sock *sk = tw_to_sk(tw);
  if (nulls_unhashed(&sk->node))
    return;
  nulls_del_init(&sk->node);
  // The timer's or a caller's reference always remains.
  WARN_ON(atomic_dec_and_test(&tw->tw_refcnt));
}

// Ends tw's wait: out of the chain and the bucket, no longer counted, and
// the timer's reference dropped.
void inet_twsk_kill(inet_timewait_sock *tw) {
  inet_timewait_death_row *dr = tw->tw_dr;
  local_bh_disable();
  inet_twsk_unhash(tw);
  inet_twsk_bind_unhash(tw_to_sk(tw), dr->hashinfo);
  atomic_dec(&dr->tw_count);
  local_bh_enable();
  inet_twsk_put(tw);
}

void tw_timer_handler(unsigned long data) { inet_twsk_kill(reinterpret_cast<inet_timewait_sock *>(data)); }

}  // namespace

void inet_twsk_bind_unhash(sock *sk, inet_hashinfo *hashinfo) {
  inet_timewait_sock *tw = inet_twsk(sk);
  inet_bind_bucket *tb = tw->tw_tb;
  if (!tb)
    return;
  hlist_del_init(&sk->bind_node);
  tw->tw_tb = nullptr;
  inet_bind_bucket_destroy(hashinfo->bind_bucket_cachep, tb);
  // The bucket's reference; never the last one.
  __sock_put(sk);
}

void inet_twsk_free(sock *sk) {
  timewait_sock_ops *ops = sk->prot->twsk_prot;
  if (ops->twsk_destructor)
    ops->twsk_destructor(sk);
  kmem_cache_free(ops->twsk_slab, sk);
}

void inet_twsk_put(inet_timewait_sock *tw) {
  if (atomic_dec_and_test(&tw->tw_refcnt))
    inet_twsk_free(tw_to_sk(tw));
}

inet_timewait_sock *inet_twsk_alloc(const sock *sk, inet_timewait_death_row *dr, int state) {
  timewait_sock_ops *ops = sk->prot->twsk_prot;
  if (!ops || !ops->twsk_slab || atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
    return nullptr;
  auto *tw = static_cast<inet_timewait_sock *>(kmem_cache_zalloc(ops->twsk_slab, GFP_ATOMIC));
  if (!tw)
    return nullptr;
  sock *twsk = tw_to_sk(tw);
  tw->tw_dr = dr;
  twsk->daddr = sk->daddr;
  twsk->rcv_saddr = sk->rcv_saddr;
  twsk->bound_dev_if = sk->bound_dev_if;
  tw->tw_tos = inet_sk(sk)->tos;
  twsk->num = sk->num;
  tw->tw_sport = inet_sk(sk)->inet_sport;
  twsk->dport = sk->dport;
  twsk->family = sk->family;
  twsk->reuse = sk->reuse;
  twsk->reuseport = sk->reuseport;
  twsk->ipv6only = 0;
  twsk->hash = sk->hash;
  tw->tw_transparent = inet_sk(sk)->transparent;
  twsk->prot = sk->prot;
  twsk->net = sk->net;
  atomic64_set(&twsk->cookie, atomic64_read(&sk->cookie));
  twsk->state = TCP_TIME_WAIT;
  tw->tw_substate = static_cast<u8>(state);
  setup_timer(&tw->tw_timer, tw_timer_handler, reinterpret_cast<unsigned long>(tw));
  // No lookup may take it before it is fully built and hashed.
  atomic_set(&tw->tw_refcnt, 0);
  return tw;
}

void __inet_twsk_schedule(inet_timewait_sock *tw, int timeo, bool rearm) {
  tw->tw_kill = timeo <= 4 * static_cast<int>(HZ);
  if (!rearm) {
    BUG_ON(mod_timer(&tw->tw_timer, jiffies + static_cast<unsigned long>(timeo)));
    atomic_inc(&tw->tw_dr->tw_count);
  } else {
    // A record whose timer already fired stays dead.
    mod_timer_pending(&tw->tw_timer, jiffies + static_cast<unsigned long>(timeo));
  }
}

void __inet_twsk_hashdance(inet_timewait_sock *tw, sock *sk, inet_hashinfo *hashinfo) {
  sock *twsk = tw_to_sk(tw);
  bh_guard bh;
  // The record holds the port; the socket stays an owner until it lets go.
  tw->tw_tb = inet_csk(sk)->bind_hash;
  int refs = 3;  // chain, timer, creator
  if (!WARN_ON(!tw->tw_tb)) {
    hlist_add_head(&twsk->bind_node, &tw->tw_tb->owners);
    refs++;
  }
  atomic_set(&tw->tw_refcnt, refs);
  // In the chain before the socket leaves it: every lookup finds one of them.
  nulls_add_head(&twsk->node, &hashinfo->ehash[sk->hash & hashinfo->ehash_mask]);
  if (!nulls_unhashed(&sk->node)) {
    nulls_del_init(&sk->node);
    sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
  }
}

void inet_twsk_deschedule_put(sock *sk) {
  inet_timewait_sock *tw = inet_twsk(sk);
  if (del_timer_sync(&tw->tw_timer))
    inet_twsk_kill(tw);
  inet_twsk_put(tw);
}

void inet_twsk_purge(inet_hashinfo *hashinfo, int family) {
  for (u32 slot = 0; slot <= hashinfo->ehash_mask; slot++) {
    nulls_head *head = &hashinfo->ehash[slot];
  restart:
    for (hlist_node *p = head->first; !is_a_nulls(p); p = p->next) {
      sock *sk = container_of(p, sock, node);
      if (sk->state != TCP_TIME_WAIT || sk->family != family || refcount_read(&sock_net(sk)->count))
        continue;
      if (!atomic_inc_not_zero(&sk->refcnt))
        continue;
      if (unlikely(sk->state != TCP_TIME_WAIT || sk->family != family || refcount_read(&sock_net(sk)->count))) {
        sock_gen_put(sk);
        goto restart;
      }
      local_bh_disable();
      inet_twsk_deschedule_put(sk);
      local_bh_enable();
      cond_resched();
      goto restart;
    }
  }
}

}  // namespace zavik
