// The established and listening hashes: the four-tuple hash, the two
// lock-free lookups, hashing and unhashing, the connect-side port search and
// the reference drop that knows every kind of socket.
#include "inet_hashtables_lookup.h"
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/ipv6.h>
#include <net/tcp_family.h>
#include <net/netns_ipv4.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/bug.h>
#include <zavik/jhash.h>
#include <zavik/once.h>
#include <zavik/random.h>
#include <zavik/sched.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/errno.h>

namespace zavik {

// Moves TCP sockets in and out of chains that end in a numbered marker instead of null, and finds
// them again. inet_hash sends a TCP_LISTEN socket to the listening chain of its port and any other
// open socket to the established chain of its four-tuple; inet_unhash undoes either. Connecting
// sockets take their own path through __inet_hash_connect, which picks a port, joins its bind
// bucket and hashes the socket. Chains are changed with bottom halves off in place of locks, so a
// new caller of the inner helpers must see to that itself.
void nulls_add_head(hlist_node *n, nulls_head *h) {
  hlist_node *first = h->first;
  n->next = first;
  n->pprev = &h->first;
  h->first = n;
  if (!is_a_nulls(first))
    first->pprev = &n->next;
}

// Walks to the link that holds the end marker, so the cost grows with the chain. The new node
// takes over the marker as its next, which keeps the chain's number at its end.
void nulls_add_tail(hlist_node *n, nulls_head *h) {
  hlist_node **pp = &h->first;
  while (!is_a_nulls(*pp))
    pp = &(*pp)->next;
  n->next = *pp;
  n->pprev = pp;
  *pp = n;
}

void nulls_del_init(hlist_node *n) {
  if (nulls_unhashed(n))
    return;
  // The node's own next stays as it was, so a walker standing on it can still reach the end of the
  // chain. Clearing pprev marks the node unhashed and makes a second call harmless.
  hlist_node *next = n->next;
  *n->pprev = next;
  if (!is_a_nulls(next))
    next->pprev = n->pprev;
  n->pprev = nullptr;
}

namespace {

inline sock *sk_of(hlist_node *n) { return container_of(n, sock, node); }

}  // namespace

void inet_hashinfo_init(inet_hashinfo *h) {
  // The marker of chain i carries LISTENING_NULLS_BASE + i, so the end a walk reaches tells which
  // chain it was in.
  for (unsigned int i = 0; i < INET_LHTABLE_SIZE; i++)
    init_nulls_head(&h->listening_hash[i], LISTENING_NULLS_BASE + i);
}

// One processor without preemption: the chains need no locks.
int inet_ehash_locks_alloc(inet_hashinfo *) { return 0; }

u32 inet_ehash_secret;
bool inet_ehash_secret_ready;

namespace {
void draw_ehash_secret() { get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret)); }
}  // namespace

void inet_ehash_secret_draw() {
  DO_ONCE(draw_ehash_secret);
  // The release store pairs with the acquire load in inet_ehashfn_inline: whoever reads true also
  // sees the finished secret. Storing it before the draw would let sockets be hashed with a secret
  // that then changes.
  __atomic_store_n(&inet_ehash_secret_ready, true, __ATOMIC_RELEASE);
}

u32 inet_ehashfn(const net *n, __be32 laddr, u16 lport, __be32 faddr, __be16 fport) {
  return inet_ehashfn_inline(n, laddr, lport, faddr, fport);
}

// The match runs twice for a found socket, before and after its reference is taken, so it must be
// repeatable. The caller owns the returned reference.
sock *inet_ehash_lookup(inet_hashinfo *hashinfo, u32 hash, ehash_match_fn match, const void *key) {
  return inet_ehash_lookup_inline(hashinfo, hash, [=](const sock *sk) { return match(sk, hash, key); });
}

sock *__inet_lookup_established(net *n, inet_hashinfo *hashinfo, __be32 saddr, __be16 sport, __be32 daddr,
                                u16 hnum, int dif, int sdif) {
  return inet_lookup_established_inline(n, hashinfo, saddr, sport, daddr, hnum, dif, sdif);
}

namespace {

// Rates how closely a listener fits, -1 meaning not at all. An AF_INET listener bound to the right
// address and device with incoming_cpu 0 gets 2 + 4 + 4 + 1 = 11, an AF_INET6 wildcard gets 1. An
// address or device match outweighs family and processor together: 1 + 4 beats 2 + 1.
int listener_score(const sock *sk, const net *n, const listener_key *key) {
  if (sock_net(sk) != n || sk->num != key->hnum || sk->ipv6only)
    return -1;
  int score = sk->family == AF_INET ? 2 : 1;
  if (sk->rcv_saddr) {
    if (sk->rcv_saddr != *static_cast<const __be32 *>(key->daddr))
      return -1;
    score += 4;
  }
  if (sk->bound_dev_if) {
    if (sk->bound_dev_if != key->dif && sk->bound_dev_if != key->sdif)
      return -1;
    score += 4;
  }
  if (sk->incoming_cpu == 0)
    score++;
  return score;
}

u32 listener_phash(const net *n, const listener_key *key) {
  return inet_ehashfn(n, *static_cast<const __be32 *>(key->daddr), key->hnum,
                      *static_cast<const __be32 *>(key->saddr), key->sport);
}

const listener_family inet_listener_family = {listener_score, listener_phash};

}  // namespace

// Takes no reference on the listener it returns. Only a strictly better score replaces the result,
// so among plain equals the one nearest the head wins.
sock *inet_listener_select(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const listener_key *key,
                           const listener_family *fam) {
  nulls_head *ilb = &hashinfo->listening_hash[inet_lhashfn(n, key->hnum)];
  sock *result = nullptr;
  int hiscore = 0, matches = 0;
  u32 phash = 0;
  for (hlist_node *p = ilb->first; !is_a_nulls(p); p = p->next) {
    sock *sk = sk_of(p);
    int score = fam->score(sk, n, key);
    if (score > hiscore) {
      result = sk;
      hiscore = score;
      if (sk->reuseport) {
        phash = fam->phash(n, key);
        // A group member ends the walk at once, even if a better listener stands further down; the
        // chain order set in __inet_hash therefore matters.
        if (sock *member = reuseport_select_sock(sk, phash, skb, doff))
          return member;
        matches = 1;
      }
    } else if (score == hiscore && result && result->reuseport) {
      matches++;
      // Keeps the k-th equal match with a chance of 1 in k. With matches at 2, a phash of
      // 0x7fffffff gives 0 and takes the new socket, while 0x80000000 gives 1 and keeps the old
      // one.
      if (((static_cast<u64>(phash) * static_cast<u32>(matches)) >> 32) == 0)
        result = sk;
      phash = phash * 1664525 + 1013904223;
    }
  }
  return result;
}

sock *__inet_lookup_listener(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, __be32 saddr, __be16 sport,
                             __be32 daddr, u16 hnum, int dif, int sdif) {
  const listener_key key = {&saddr, &daddr, sport, hnum, dif, sdif};
  return inet_listener_select(n, hashinfo, skb, doff, &key, &inet_listener_family);
}

u32 sk_ehashfn(const sock *sk) {
  // An AF_INET6 socket with a v4-mapped peer hashes as IPv4, so that the IPv4 lookup finds it in
  // the same chain.
  if (sk->family == AF_INET6 && !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr *>(sk->v6_daddr)))
    return inet6_ehashfn(sock_net(sk), reinterpret_cast<const in6_addr *>(sk->v6_rcv_saddr), sk->num,
                         reinterpret_cast<const in6_addr *>(sk->v6_daddr), sk->dport);
  return inet_ehashfn(sock_net(sk), sk->rcv_saddr, sk->num, sk->daddr, sk->dport);
}

// With osk, sk takes its place, and both must have the same hash. False means osk had already left
// the chain; sk is then not inserted.
bool inet_ehash_insert(sock *sk, sock *osk) {
  inet_hashinfo *hashinfo = &tcp_hashinfo;
  WARN_ON_ONCE(!nulls_unhashed(&sk->node));
  sk->hash = sk_ehashfn(sk);
  nulls_head *head = &hashinfo->ehash[sk->hash & hashinfo->ehash_mask];
  if (osk) {
    WARN_ON_ONCE(sk->hash != osk->hash);
    if (nulls_unhashed(&osk->node))
      return false;
    nulls_del_init(&osk->node);
    sock_gen_put(osk);
  }
  nulls_add_head(&sk->node, head);
  return true;
}

bool inet_ehash_nolisten(sock *sk, sock *osk) {
  if (inet_ehash_insert(sk, osk)) {
    sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
    return true;
  }
  (*sk->prot->orphan_count)++;
  // The socket lost its place to another, so it is closed and destroyed here; a caller must not go
  // on using it after false.
  sk->state = TCP_CLOSE;
  sock_set_flag(sk, SOCK_DEAD);
  inet_csk_destroy_sock(sk);
  return false;
}

namespace {

// Joins the group of a listener already in the chain that shares bucket, family, device, address
// and owner, or starts a new group.
int inet_reuseport_add_sock(sock *sk, nulls_head *ilb) {
  u32 uid = sock_i_uid(sk);
  for (hlist_node *p = ilb->first; !is_a_nulls(p); p = p->next) {
    sock *sk2 = sk_of(p);
    if (sk2 != sk && sk2->family == sk->family && sk2->ipv6only == sk->ipv6only &&
        sk2->bound_dev_if == sk->bound_dev_if && inet_csk(sk2)->bind_hash == inet_csk(sk)->bind_hash &&
        sk2->reuseport && sock_i_uid(sk2) == uid && inet_rcv_saddr_equal(sk, sk2, false))
      return reuseport_add_sock(sk, sk2);
  }
  return reuseport_alloc(sk);
}

}  // namespace

int __inet_hash(sock *sk, sock *osk) {
  if (sk->state != TCP_LISTEN) {
    inet_ehash_nolisten(sk, osk);
    return 0;
  }
  WARN_ON(!nulls_unhashed(&sk->node));
  nulls_head *ilb = &tcp_hashinfo.listening_hash[inet_lhashfn(sock_net(sk), sk->num)];
  if (sk->reuseport) {
    // The group comes before the chain, so a failure returns with sk still unhashed.
    int err = inet_reuseport_add_sock(sk, ilb);
    if (err)
      return err;
  }
  // AF_INET6 groups go to the tail because the listener walk stops at the first group that yields
  // a member. At the head, a wildcard one scoring 1 would hide an AF_INET listener scoring 2.
  if (sk->reuseport && sk->family == AF_INET6)
    nulls_add_tail(&sk->node, ilb);
  else
    nulls_add_head(&sk->node, ilb);
  // Listener lookups hold no reference, so the memory has to outlive their RCU section.
  sock_set_flag(sk, SOCK_RCU_FREE);
  sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
  return 0;
}

int inet_hash(sock *sk) {
  if (sk->state == TCP_CLOSE)
    return 0;
  bh_guard bh;
  int err = __inet_hash(sk, nullptr);
  return err;
}

void inet_unhash(sock *sk) {
  if (nulls_unhashed(&sk->node))
    return;
  bh_guard bh;
  if (sk->reuseport_cb)
    reuseport_detach_sock(sk);
  nulls_del_init(&sk->node);
  sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

// ---- connect()'s four-tuple and port search ----------------------------------------------

u32 inet_connect_hint;

namespace {

// Devices tell two connections apart only when both are bound: 2 and 3 do not clash, 0 and 3 do.
bool inet_connect_match(const sock *sk2, const sock *sk, u32 hash, u16 lport) {
  int dif = sk->bound_dev_if;
  return sk2->hash == hash && sk2->dport == sk->dport && sk2->num == lport && sk2->daddr == sk->daddr &&
         sk2->rcv_saddr == sk->rcv_saddr && !(sk2->bound_dev_if && dif && sk2->bound_dev_if != dif);
}

}  // namespace

int inet_check_established_with(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp, u32 hash,
                                inet_connect_match_fn match) {
  inet_hashinfo *hinfo = death_row->hashinfo;
  net *n = sock_net(sk);
  nulls_head *head = &hinfo->ehash[hash & hinfo->ehash_mask];
  sock *tw = nullptr;
  for (hlist_node *p = head->first; !is_a_nulls(p); p = p->next) {
    sock *sk2 = sk_of(p);
    if (!match(sk2, sk, hash, lport))
      continue;
    // A TIME-WAIT record may give up its four-tuple if tcp_twsk_unique agrees; any other match
    // refuses the port.
    if (sk2->state == TCP_TIME_WAIT && tcp_twsk_unique(sk, sk2, twp)) {
      tw = sk2;
      break;
    }
    return -EADDRNOTAVAIL;
  }
  // Lookups compare these fields, so they are set before the node enters the chain.
  sk->num = lport;
  inet_sk(sk)->inet_sport = htons(lport);
  sk->hash = hash;
  WARN_ON(!nulls_unhashed(&sk->node));
  nulls_add_head(&sk->node, head);
  if (tw) {
    nulls_del_init(&tw->node);
    sock_gen_put(tw);
  }
  sock_prot_inuse_add(n, sk->prot, 1);
  // With twp the caller must finish off the record, as __inet_hash_connect does after freeing its
  // bucket; without it that happens here.
  if (twp)
    *twp = tw;
  else if (tw)
    inet_twsk_deschedule_put(tw);
  return 0;
}

int __inet_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp) {
  u32 hash = inet_ehashfn(sock_net(sk), sk->rcv_saddr, lport, sk->daddr, sk->dport);
  return inet_check_established_with(death_row, sk, lport, twp, hash, inet_connect_match);
}

int __inet_hash_connect(inet_timewait_death_row *death_row, sock *sk, u32 port_offset,
                        inet_check_established_fn check_established) {
  inet_hashinfo *hinfo = death_row->hashinfo;
  u16 port = sk->num;
  if (port)
    return check_established(death_row, sk, port, nullptr);

  net *n = sock_net(sk);
  int low, high;
  inet_get_local_port_range(n, &low, &high);
  high++;
  u32 remaining = static_cast<u32>(high - low);
  // An even count lets the scan step by two and wrap without changing parity. The range 32768 to
  // 60999 gives 28232; a sum of 100001 leaves 15305, rounded down to 15304, so the scan starts at
  // port 48072.
  if (likely(remaining > 1))
    remaining &= ~1u;
  u32 offset = (inet_connect_hint + port_offset) % remaining;
  offset &= ~1u;
  inet_bind_bucket *tb = nullptr;
  sock *tw = nullptr;
  u32 i;
other_parity_scan:
  port = static_cast<u16>(low + offset);
  for (i = 0; i < remaining; i += 2, port = static_cast<u16>(port + 2)) {
    if (unlikely(port >= high))
      port = static_cast<u16>(port - remaining);
    if (inet_is_local_reserved_port(n, port))
      continue;
    hlist_head *head = &hinfo->bhash[inet_bhashfn(n, port, hinfo->bhash_size)];
    local_bh_disable();
    tb = nullptr;
    inet_bind_bucket *it;
    hlist_for_each_entry(it, head, node) {
      if (it->port == port) {
        tb = it;
        break;
      }
    }
    if (tb) {
      // Only buckets with both marks negative, as set below on new ones, are shared between
      // connections, and then only if the four-tuple is free.
      if (tb->fastreuse >= 0 || tb->fastreuseport >= 0) {
        local_bh_enable();
        cond_resched();
        continue;
      }
      if (!check_established(death_row, sk, port, &tw))
        goto ok;
      local_bh_enable();
      cond_resched();
      continue;
    }
    tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, n, head, port);
    if (!tb) {
      local_bh_enable();
      return -ENOMEM;
    }
    // A new bucket has no other owner, so the four-tuple check is skipped and sk is hashed after
    // the jump.
    tb->fastreuse = -1;
    tb->fastreuseport = -1;
    goto ok;
  }
  // The first pass tries ports of low's parity; the odd offset starts the second, after which
  // offset is even again and the search gives up.
  offset++;
  if ((offset & 1) && remaining > 1)
    goto other_parity_scan;
  return -EADDRNOTAVAIL;

ok:
  // Moves the next search past this port. If the scan above succeeds at i = 4 with port 48076, the
  // hint grows by 6 and the same port_offset next starts at 48078.
  inet_connect_hint += i + 2;
  inet_bind_hash(sk, tb, port);
  if (nulls_unhashed(&sk->node)) {
    inet_sk(sk)->inet_sport = htons(port);
    inet_ehash_nolisten(sk, tw);
  }
  // The record leaves the bucket after sk has joined it, so the bucket is not emptied in between.
  // It also clears tw_tb, and the later kill then skips the bucket.
  if (tw)
    inet_twsk_bind_unhash(tw, hinfo);
  local_bh_enable();
  if (tw)
    inet_twsk_deschedule_put(tw);
  return 0;
}

int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk) {
  u32 port_offset = 0;
  if (!sk->num)
    port_offset = secure_ipv4_port_ephemeral(sk->rcv_saddr, sk->daddr, sk->dport);
  return __inet_hash_connect(death_row, sk, port_offset, __inet_check_established);
}

// ---- References --------------------------------------------------------------------------

void sock_gen_put(sock *sk) {
  if (!atomic_dec_and_test(&sk->refcnt))
    return;
  // The state tells which kind of object this is, and each kind has its own way of being freed.
  if (sk->state == TCP_TIME_WAIT)
    inet_twsk_free(sk);
  else if (sk->state == TCP_NEW_SYN_RECV)
    reqsk_free(reinterpret_cast<request_sock *>(sk));
  else
    sk_free(sk);
}

void sock_edemux(skbuff *skb) { sock_gen_put(skb->sk); }

}  // namespace zavik
