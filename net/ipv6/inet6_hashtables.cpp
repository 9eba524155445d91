// The IPv6 lookups in TCP's shared tables: the four-tuple hash over 128-bit
// addresses, the established and listener lookups, hashing a socket and
// connect()'s four-tuple check.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet6_sock.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <zavik/bottom_half.h>
#include <zavik/jhash.h>
#include <zavik/once.h>
#include <zavik/random.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

// Supplies the IPv6 side of socket lookup: a keyed hash, match functions and listener scores which
// the generic inet table code calls back. A received segment's four-tuple goes first to the
// established lookup and, if that finds nothing, to the listener selection. An outgoing connection
// runs the same hash and match on the socket's own addresses, so both directions agree on the
// bucket. The two keys here are drawn at random once, before the first hash is computed, and
// hashes stored in sockets depend on them staying unchanged.
u32 ipv6_addr_hash_key, inet6_ehash_key;
void draw_inet6_ehash_keys() {
  get_random_bytes(&ipv6_addr_hash_key, sizeof(ipv6_addr_hash_key));
  get_random_bytes(&inet6_ehash_key, sizeof(inet6_ehash_key));
}

// Mixes three words as jhash does: each starts from the constant plus the 12 bytes of input plus
// the key.
inline u32 jhash3(u32 a, u32 b, u32 c, u32 key) {
  u32 init = JHASH_INITVAL + 12 + key;
  a += init;
  b += init;
  c += init;
  __jhash_final(a, b, c);
  return c;
}

// The address's 32-bit words as they lie in memory.
inline u32 mem_word(const in6_addr *a, int i) {
  u32 w;
  __builtin_memcpy(&w, a->s6_addr + 4 * i, 4);
  return w;
}

inline const in6_addr *peer6_of(const sock *sk) { return reinterpret_cast<const in6_addr *>(sk->v6_daddr); }
inline const in6_addr *local6_of(const sock *sk) { return reinterpret_cast<const in6_addr *>(sk->v6_rcv_saddr); }

bool inet6_match(const sock *sk, u32 hash, const in6_addr *saddr, __be16 sport, const in6_addr *daddr, u16 hnum,
                 int dif, int sdif) {
  // The integer tests come first, so the 128-bit compares run only for likely matches. A socket
  // bound to no device accepts either interface; one bound to device 3 needs dif or sdif to be 3.
  return sk->hash == hash && sk->dport == sport && sk->num == hnum && sk->family == AF_INET6 &&
         ipv6_addr_equal(peer6_of(sk), saddr) && ipv6_addr_equal(local6_of(sk), daddr) &&
         (!sk->bound_dev_if || sk->bound_dev_if == dif || sk->bound_dev_if == sdif);
}

struct established6_key {
  const in6_addr *saddr, *daddr;
  __be16 sport;
  u16 hnum;
  int dif, sdif;
};

bool inet6_established_match(const sock *sk, u32 hash, const void *k) {
  auto *key = static_cast<const established6_key *>(k);
  return inet6_match(sk, hash, key->saddr, key->sport, key->daddr, key->hnum, key->dif, key->sdif);
}

// Returns -1 to reject, else 1 plus a point each for a bound address, a bound device and
// incoming_cpu 0. A listener matching on all three scores 4, a plain wildcard one 1.
int inet6_listener_score(const sock *sk, const net *n, const listener_key *key) {
  if (sock_net(sk) != n || sk->num != key->hnum || sk->family != AF_INET6)
    return -1;
  int score = 1;
  if (!ipv6_addr_any(local6_of(sk))) {
    if (!ipv6_addr_equal(local6_of(sk), static_cast<const in6_addr *>(key->daddr)))
      return -1;
    score++;
  }
  if (sk->bound_dev_if) {
    if (sk->bound_dev_if != key->dif && sk->bound_dev_if != key->sdif)
      return -1;
    score++;
  }
  if (sk->incoming_cpu == 0)
    score++;
  return score;
}

u32 inet6_listener_phash(const net *n, const listener_key *key) {
  return inet6_ehashfn(n, static_cast<const in6_addr *>(key->daddr), key->hnum,
                       static_cast<const in6_addr *>(key->saddr), key->sport);
}

const listener_family inet6_listener_family = {inet6_listener_score, inet6_listener_phash};

bool inet6_connect_match(const sock *sk2, const sock *sk, u32 hash, u16 lport) {
  // The arguments are from the incoming side's view: sk's peer stands as the sender and its own
  // address as the destination. With sk bound to no device dif is 0, so a sk2 bound to a device
  // does not match.
  return inet6_match(sk2, hash, peer6_of(sk), sk->dport, local6_of(sk), lport, sk->bound_dev_if, 0);
}

}  // namespace

u32 inet6_ehashfn(const net *n, const in6_addr *laddr, u16 lport, const in6_addr *faddr, __be16 fport) {
  DO_ONCE(draw_inet6_ehash_keys);
  u32 remote = jhash3(mem_word(faddr, 0) ^ mem_word(faddr, 1), mem_word(faddr, 2), mem_word(faddr, 3),
                      ipv6_addr_hash_key);
  // For local port 80 the last word holds 0x0050 in its upper half and the remote port, still in
  // network order, in its lower half.
  return jhash3(mem_word(laddr, 3), remote, (static_cast<u32>(lport) << 16) | static_cast<u16>(fport),
                inet6_ehash_key + net_hash_mix(n));
}

sock *__inet6_lookup_established(net *n, inet_hashinfo *hashinfo, const in6_addr *saddr, __be16 sport,
                                 const in6_addr *daddr, u16 hnum, int dif, int sdif) {
  const established6_key key = {saddr, daddr, sport, hnum, dif, sdif};
  // The segment's destination is the socket's local side, so daddr and hnum are hashed as the
  // local pair.
  return inet_ehash_lookup(hashinfo, inet6_ehashfn(n, daddr, hnum, saddr, sport), inet6_established_match, &key);
}

sock *inet6_lookup_listener(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const in6_addr *saddr,
                            __be16 sport, const in6_addr *daddr, u16 hnum, int dif, int sdif) {
  const listener_key key = {saddr, daddr, sport, hnum, dif, sdif};
  return inet_listener_select(n, hashinfo, skb, doff, &key, &inet6_listener_family);
}

sock *inet6_lookup(net *n, inet_hashinfo *hashinfo, skbuff *skb, int doff, const in6_addr *saddr, __be16 sport,
                   const in6_addr *daddr, __be16 dport, int dif) {
  u16 hnum = ntohs(dport);
  if (sock *sk = __inet6_lookup_established(n, hashinfo, saddr, sport, daddr, hnum, dif, 0))
    return sk;
  sock *sk = inet6_lookup_listener(n, hashinfo, skb, doff, saddr, sport, daddr, hnum, dif, 0);
  // A listener is handed out only with a reference taken here; one whose count has already reached
  // zero counts as not found.
  return sk && atomic_inc_not_zero(&sk->refcnt) ? sk : nullptr;
}

int inet6_hash(sock *sk) {
  if (sk->state == TCP_CLOSE)
    return 0;
  bh_guard bh;
  return __inet_hash(sk, nullptr);
}

int __inet6_check_established(inet_timewait_death_row *death_row, sock *sk, u16 lport, sock **twp) {
  u32 hash = inet6_ehashfn(sock_net(sk), local6_of(sk), lport, peer6_of(sk), sk->dport);
  return inet_check_established_with(death_row, sk, lport, twp, hash, inet6_connect_match);
}

int inet6_hash_connect(inet_timewait_death_row *death_row, sock *sk) {
  u32 port_offset = 0;
  // Only a socket without a local port needs an offset for the port search; with a port set it
  // stays 0.
  if (!sk->num)
    port_offset = secure_ipv6_port_ephemeral(reinterpret_cast<const __be32 *>(sk->v6_rcv_saddr),
                                             reinterpret_cast<const __be32 *>(sk->v6_daddr), sk->dport);
  return __inet_hash_connect(death_row, sk, port_offset, __inet6_check_established);
}

}  // namespace zavik
