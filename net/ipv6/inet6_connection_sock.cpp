// Route helpers of IPv6 connection sockets: the flow of a request and of a
// connected socket, the cached route kept valid by its cookie, the path-MTU
// update, the transmit operation and the peer's address.
#include <net/inet_connection_sock.h>
#include <net/inet6_sock.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <zavik/err.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

inline const in6_addr *peer6_of(const sock *sk) { return reinterpret_cast<const in6_addr *>(sk->v6_daddr); }

// The ECT(0) codepoint in a flow-information word.
constexpr u32 FLOWINFO_ECT_0 = 2u << 20;

// The flow of a connected socket; *final_p is the destination a routing
// header's first hop stands in for, or null.
void inet6_csk_flow(sock *sk, flowi6 *fl6, in6_addr *final, const in6_addr **final_p) {
  ipv6_pinfo *np = inet6_sk(sk);
  *fl6 = {};
  fl6->flowi6_proto = static_cast<u8>(sk->protocol);
  fl6->daddr = *peer6_of(sk);
  fl6->saddr = np->saddr;
  fl6->flowlabel = np->flow_label;
  if (np->tclass & 2)  // ECT(0)
    fl6->flowlabel |= cpu_to_be32(FLOWINFO_ECT_0);
  fl6->flowi6_oif = sk->bound_dev_if;
  fl6->flowi6_mark = sk->mark;
  fl6->uli.ports.sport = inet_sk(sk)->inet_sport;
  fl6->uli.ports.dport = sk->dport;
  fl6->flowi6_uid = sk->uid;
  rcu_read_guard rcu;
  *final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), final);
}

// The socket's route for the flow: the cached one while its cookie holds,
// else a fresh lookup stored with its cookie.
dst_entry *inet6_csk_route_socket(sock *sk, flowi6 *fl6) {
  in6_addr final;
  const in6_addr *final_p;
  inet6_csk_flow(sk, fl6, &final, &final_p);
  ipv6_pinfo *np = inet6_sk(sk);
  dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
  if (dst)
    return dst;
  dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
  if (!IS_ERR(dst)) {
    sk_setup_caps(sk, dst);
    np->dst_cookie = rt6_get_cookie(container_of(dst, rt6_info, dst));
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
  }
  return dst;
}

}  // namespace

dst_entry *inet6_csk_route_req(const sock *sk, flowi6 *fl6, const request_sock *req, u8 proto) {
  const ipv6_pinfo *np = inet6_sk(sk);
  const sock *rs = reinterpret_cast<const sock *>(req);
  *fl6 = {};
  fl6->flowi6_proto = proto;
  memcpy(&fl6->daddr, rs->v6_daddr, sizeof(fl6->daddr));
  in6_addr final;
  const in6_addr *final_p;
  {
    rcu_read_guard rcu;
    final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
  }
  memcpy(&fl6->saddr, rs->v6_rcv_saddr, sizeof(fl6->saddr));
  fl6->flowi6_oif = inet_rsk(req)->ir_iif;
  fl6->flowi6_mark = inet_rsk(req)->ir_mark;
  fl6->uli.ports.dport = rs->dport;
  fl6->uli.ports.sport = htons(rs->num);
  fl6->flowi6_uid = sk->uid;
  dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, fl6, final_p);
  return IS_ERR(dst) ? nullptr : dst;
}

dst_entry *inet6_csk_update_pmtu(sock *sk, u32 mtu) {
  flowi6 fl6;
  dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
  if (IS_ERR(dst))
    return nullptr;
  if (dst->ops->update_pmtu)
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
  // The update may have put a new route in the old one's place.
  dst = inet6_csk_route_socket(sk, &fl6);
  return IS_ERR(dst) ? nullptr : dst;
}

int inet6_csk_xmit(sock *sk, skbuff *skb, flowi4 *) {
  ipv6_pinfo *np = inet6_sk(sk);
  flowi6 fl6;
  dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
  if (IS_ERR(dst)) {
    int err = PTR_ERR<int>(dst);
    sk->err_soft = -err;
    sk->route_caps = 0;
    kfree_skb(skb);
    return err;
  }
  skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  // A routing header may have put its first hop in the flow.
  fl6.daddr = *peer6_of(sk);
  rcu_read_guard rcu;
  return ip6_xmit(sk, skb, &fl6, sk->mark, rcu_dereference(np->opt), np->tclass);
}

void inet6_csk_addr2sockaddr(sock *sk, sockaddr *uaddr) {
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(uaddr);
  sin6->sin6_family = AF_INET6;
  memcpy(&sin6->sin6_addr, sk->v6_daddr, sizeof(sin6->sin6_addr));
  sin6->sin6_port = sk->dport;
  sin6->sin6_flowinfo = 0;
  sin6->sin6_scope_id = __ipv6_addr_needs_scope_id(__ipv6_addr_type(peer6_of(sk))) ? sk->bound_dev_if : 0;
}

}  // namespace zavik
