// The established lookup of IPv4, inline: the four-tuple hash, the chain
// walk and the match. Shared by net/ipv4/inet_hashtables.cpp and TCP's early
// demultiplexing, which finds its socket without a call.
#pragma once

#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/jhash.h>

namespace zavik {

// The hash's secret, drawn in a run-once section on first use; ready tells
// the inline hash that the draw is done.
extern u32 inet_ehash_secret;
extern bool inet_ehash_secret_ready;
void inet_ehash_secret_draw();

__always_inline u32 inet_ehashfn_inline(const net *n, __be32 laddr, u16 lport, __be32 faddr, __be16 fport) {
  if (unlikely(!__atomic_load_n(&inet_ehash_secret_ready, __ATOMIC_ACQUIRE)))
    inet_ehash_secret_draw();
  u32 seed = inet_ehash_secret + net_hash_mix(n);
  u32 init = 0xdeadbeef + 12 + seed;
  u32 a = static_cast<u32>(laddr) + init, b = static_cast<u32>(faddr) + init;
  u32 c = ((static_cast<u32>(lport) << 16) | static_cast<u16>(fport)) + init;
  __jhash_final(a, b, c);
  return c;
}

// The chain walk, with the match given as a callable so that a caller has
// its test inline.
template <typename Match>
__always_inline sock *inet_ehash_lookup_inline(inet_hashinfo *hashinfo, u32 hash, Match match) {
  unsigned int slot = hash & hashinfo->ehash_mask;
  nulls_head *head = &hashinfo->ehash[slot];
begin:
  hlist_node *p;
  for (p = head->first; !is_a_nulls(p); p = p->next) {
    sock *sk = container_of(p, sock, node);
    if (!match(sk))
      continue;
    if (!atomic_inc_not_zero(&sk->refcnt))
      return nullptr;
    if (!match(sk)) {
      sock_gen_put(sk);
      goto begin;
    }
    return sk;
  }
  // Carried into another chain by a concurrent move: start again.
  if (get_nulls_value(p) != slot)
    goto begin;
  return nullptr;
}

__always_inline sock *inet_lookup_established_inline(net *n, inet_hashinfo *hashinfo, __be32 saddr, __be16 sport,
                                                     __be32 daddr, u16 hnum, int dif, int sdif) {
  const u32 hash = inet_ehashfn_inline(n, daddr, hnum, saddr, sport);
  return inet_ehash_lookup_inline(hashinfo, hash, [&](const sock *sk) {
    return sk->hash == hash && sk->dport == sport && sk->num == hnum && sk->daddr == saddr &&
           sk->rcv_saddr == daddr && (!sk->bound_dev_if || sk->bound_dev_if == dif || sk->bound_dev_if == sdif);
  });
}

}  // namespace zavik
