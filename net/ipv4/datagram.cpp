// The connect of IPv4 datagram sockets (UDP, raw, ping): the route to the
// peer is resolved and cached and the socket's addresses fixed; the release
// callback replaces a cached route that went stale while the user held the
// socket.
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/random.h>

namespace zavik {

// Connecting checks the peer address, drops the old cached route and looks up a new one, and only
// then writes the addresses, port and state into the socket, so a failed call leaves those as they
// were. The flow description lives in the socket's cork, where the route lookups fill in a missing
// source or destination. The caller must own the socket lock, as ip4_datagram_connect does. The
// release callback later repeats the lookup from the connected addresses if the cached route has
// gone stale.
int __ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  auto *usin = reinterpret_cast<sockaddr_in *>(uaddr);
  if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return -EINVAL;
  if (usin->sin_family != AF_INET)
    return -EAFNOSUPPORT;
  sk_dst_reset(sk);
  int oif = sk->bound_dev_if;
  __be32 saddr = inet->inet_saddr;
  if (ipv4_is_multicast(usin->sin_addr)) {
    if (!oif)
      oif = inet->mc_index;
    if (!saddr)
      saddr = inet->mc_addr;
  }
  flowi4 *fl4 = &inet->cork.fl4;
  *fl4 = {};
  fl4->flowi4_oif = oif;
  fl4->flowi4_mark = sk->mark;
  fl4->flowi4_tos = RT_CONN_FLAGS(sk);
  fl4->flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4->flowi4_proto = static_cast<u8>(sk->protocol);
  fl4->flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4->daddr = usin->sin_addr;
  fl4->saddr = saddr;
  fl4->uli.ports.dport = usin->sin_port;
  fl4->uli.ports.sport = inet->inet_sport;
  fl4->flowi4_uid = sk->uid;
  net *n = sock_net(sk);
  if (!fl4->daddr || !fl4->saddr) {
    // A first lookup without the socket fills in what is missing.
    ipv4_route *rt = ip_route_output_key_hash(n, fl4, nullptr);
    if (IS_ERR(rt))
      return PTR_ERR<int>(rt);
    ip_rt_put(rt);
    // The first lookup may have rewritten these two keys, so they are put back before the lookup
    // that counts.
    fl4->flowi4_oif = oif;
    fl4->flowi4_tos = RT_CONN_FLAGS(sk);
  }
  ipv4_route *rt = ip_route_output_flow(n, fl4, sk);
  if (IS_ERR(rt))
    return PTR_ERR<int>(rt);
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    ip_rt_put(rt);
    return -EACCES;
  }
  if (!inet->inet_saddr)
    inet->inet_saddr = fl4->saddr;
  // A socket without a receive address takes the chosen source as one; rehash then lets the
  // protocol file it under the new address.
  if (!sk->rcv_saddr) {
    sk->rcv_saddr = fl4->saddr;
    if (sk->prot->rehash)
      sk->prot->rehash(sk);
  }
  // Taken from the flow and not from the caller's address, because a zero destination was filled
  // in by the first lookup.
  sk->daddr = fl4->daddr;
  sk->dport = usin->sin_port;
  sk->state = TCP_ESTABLISHED;
  u32 hash;
  do
    hash = prandom_u32();
  while (!hash);
  sk->txhash = hash;
  inet->inet_id = static_cast<u16>(prandom_u32());
  // The reference gained by the lookup goes into the socket's cache with the route, so no
  // ip_rt_put follows.
  sk_dst_set(sk, &rt->dst);
  sk->dst_pending_confirm = 0;
  return 0;
}

int ip4_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  sock_lock_guard owner(sk);
  int res = __ip4_datagram_connect(sk, uaddr, addr_len);
  return res;
}

void ip4_datagram_release_cb(sock *sk) {
  dst_entry *dst = sk->dst_cache;
  if (!dst || !dst->obsolete || dst->ops->check(dst, 0))
    return;
  rcu_read_guard rcu;
  flowi4 fl4;
  inet_sk_connected_flow(sk, &fl4);
  ipv4_route *rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  // A failed lookup still evicts the stale route and leaves the cache empty.
  sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}

}  // namespace zavik
