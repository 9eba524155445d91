// The tables that find a TCP socket: established, TIME-WAIT and request
// sockets by four-tuple, listeners by port, and a bind bucket per local port
// (net/ipv4/inet_hashtables.cpp, inet_connection_sock.cpp).
#pragma once

#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct kmem_cache;
struct net;
struct skbuff;

// A chain whose end is a marker word carrying a number (2 × n + 1), so that
// a lock-free reader carried into another chain notices it.
struct nulls_head {
  hlist_node *first;
};
inline bool is_a_nulls(const hlist_node *p) { return reinterpret_cast<unsigned long>(p) & 1; }
inline unsigned long get_nulls_value(const hlist_node *p) { return reinterpret_cast<unsigned long>(p) >> 1; }
inline hlist_node *make_nulls(unsigned long v) { return reinterpret_cast<hlist_node *>((v << 1) | 1); }
inline void init_nulls_head(nulls_head *h, unsigned long v) { h->first = make_nulls(v); }
inline bool nulls_unhashed(const hlist_node *n) { return !n->pprev; }
void nulls_add_head(hlist_node *n, nulls_head *h);
void nulls_add_tail(hlist_node *n, nulls_head *h);
void nulls_del_init(hlist_node *n);

inline constexpr unsigned int INET_LHTABLE_SIZE = 32;
inline constexpr unsigned long LISTENING_NULLS_BASE = 1u << 29;

struct inet_bind_bucket {
  u16 port;
  s8 fastreuse;  // -1 made by connect; 0 no sharing; 1 every owner allowed address reuse
  s8 fastreuseport;  // -1 made by connect; 0; FASTREUSEPORT_ANY; FASTREUSEPORT_STRICT
  u32 fastuid;
  u8 fast_v6_rcv_saddr[16];
  __be32 fast_rcv_saddr;
  u16 fast_sk_family;
  bool fast_ipv6_only;
  hlist_node node;
  hlist_head owners;
};
inline constexpr s8 FASTREUSEPORT_ANY = 1, FASTREUSEPORT_STRICT = 2;

struct inet_hashinfo {
  nulls_head *ehash;
  u32 ehash_mask;
  hlist_head *bhash;
  u32 bhash_size;
  kmem_cache *bind_bucket_cachep;
  nulls_head listening_hash[INET_LHTABLE_SIZE];
};

inline unsigned int inet_bhashfn(const net *n, u16 lport, u32 bhash_size) {
  return (lport + net_hash_mix(n)) & (bhash_size - 1);
}
inline unsigned int inet_lhashfn(const net *n, u16 hnum) { return (hnum + net_hash_mix(n)) & (INET_LHTABLE_SIZE - 1); }

void inet_hashinfo_init(inet_hashinfo *h);
int inet_ehash_locks_alloc(inet_hashinfo *h);
u32 inet_ehashfn(const net *n, __be32 laddr, u16 lport, __be32 faddr, __be16 fport);

sock *__inet_lookup_established(net *n, inet_hashinfo *hashinfo, __be32 saddr, __be16 sport, __be32 daddr,
                                u16 hnum, int dif, int sdif);
sock *__inet_lookup_listener(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, __be32 saddr, __be16 sport,
                             __be32 daddr, u16 hnum, int dif, int sdif);
// The established chain of hash walked for a match, which gets a reference
// (tested again once held); none when the match is going away.
using ehash_match_fn = bool (*)(const sock *sk, u32 hash, const void *key);
sock *inet_ehash_lookup(inet_hashinfo *hashinfo, u32 hash, ehash_match_fn match, const void *key);

// The listener lookup's key and the family's score and reuse-group hash
// over it; the selection among scores is shared.
struct listener_key {
  const void *saddr;  // __be32 or in6_addr
  const void *daddr;
  __be16 sport;
  u16 hnum;
  int dif, sdif;
};
struct listener_family {
  int (*score)(const sock *sk, const net *n, const listener_key *key);
  u32 (*phash)(const net *n, const listener_key *key);
};
sock *inet_listener_select(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const listener_key *key,
                           const listener_family *fam);
// A connected socket's four-tuple hash in its family (IPv4 for mapped peers).
u32 sk_ehashfn(const sock *sk);
bool inet_ehash_insert(sock *sk, sock *osk);
bool inet_ehash_nolisten(sock *sk, sock *osk);
int __inet_hash(sock *sk, sock *osk);
int inet_hash(sock *sk);
void inet_unhash(sock *sk);

inet_bind_bucket *inet_bind_bucket_create(kmem_cache *cachep, net *n, hlist_head *head, u16 snum);
void inet_bind_bucket_destroy(kmem_cache *cachep, inet_bind_bucket *tb);
void inet_bind_hash(sock *sk, inet_bind_bucket *tb, u16 snum);
void inet_put_port(sock *sk);
int __inet_inherit_port(const sock *sk, sock *child);
void inet_csk_update_fastreuse(inet_bind_bucket *tb, sock *sk);
bool inet_csk_bind_conflict(const sock *sk, const inet_bind_bucket *tb, bool relax, bool reuseport_ok);
bool inet_rcv_saddr_equal(const sock *sk, const sock *sk2, bool match_wildcard);
bool ipv6_rcv_saddr_equal(const u8 *sk1_rcv_saddr6, const u8 *sk2_rcv_saddr6, __be32 sk1_rcv_saddr,
                          __be32 sk2_rcv_saddr, bool sk1_ipv6only, bool sk2_ipv6only, bool match_wildcard);
int inet_csk_get_port(sock *sk, unsigned short snum);

// The TIME-WAIT registry: the table its records stand in and their count.
struct inet_timewait_death_row {
  int sysctl_max_tw_buckets;
  inet_hashinfo *hashinfo;
  atomic_t tw_count;  // records whose timer was armed and that are not killed yet
};
using inet_check_established_fn = int (*)(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp);
int __inet_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp);
// The four-tuple check with the family's hash and match: the chain's
// TIME-WAIT record the protocol accepts is taken over, any other match
// refuses the port.
using inet_connect_match_fn = bool (*)(const sock *sk2, const sock *sk, u32 hash, u16 lport);
int inet_check_established_with(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp, u32 hash,
                                inet_connect_match_fn match);
int __inet_hash_connect(inet_timewait_death_row *death_row, sock *sk, u32 port_offset,
                        inet_check_established_fn check_established);
int inet_hash_connect(inet_timewait_death_row *death_row, sock *sk);
// The moving start of connect's port search.
extern u32 inet_connect_hint;

void sock_gen_put(sock *sk);

}  // namespace zavik
