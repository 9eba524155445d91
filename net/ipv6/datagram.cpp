// What the IPv6 datagram sockets (UDP, UDP-Lite, raw, ping) share: connect,
// also to IPv4 peers through mapped addresses, the connected socket's
// route, the control messages of a send and of a receive, the error queue
// with its local errors and path-MTU notices, and the line of the /proc
// socket listings.
#include <net/addrconf.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/random.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uidgid.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

// Source types that ip6_datagram_send_ctl accepts only if the outgoing device itself has the
// address, when a device is known.
constexpr int IPV6_ADDR_SCOPE_LINK_OR_LESS = IPV6_ADDR_LINKLOCAL | IPV6_ADDR_LOOPBACK;

// The extended error as the user reads it: the record, then the offender.
struct sock_ee_data_v6 {
  sock_extended_err ee;
  sockaddr_in6 offender;
};
// The 16 bytes of the error record and 28 of the address make 44. User space reads this layout, so
// it must not change.
static_assert(sizeof(sock_ee_data_v6) == 44, "the IPV6_RECVERR message");

bool ipv6_mapped_addr_any(const in6_addr *a) { return ipv6_addr_v4mapped(a) && ipv6_addr_v4(a) == 0; }

// Builds the flow of a connected socket.
void ip6_datagram_flow_key_init(flowi6 *fl6, sock *sk) {
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  *fl6 = {};
  fl6->flowi6_proto = static_cast<u8>(sk->protocol);
  fl6->daddr = sk_v6_daddr(sk);
  fl6->saddr = np->saddr;
  fl6->flowi6_oif = sk->bound_dev_if;
  fl6->flowi6_mark = sk->mark;
  fl6->uli.ports.dport = sk->dport;
  fl6->uli.ports.sport = inet->inet_sport;
  fl6->flowlabel = np->flow_label;
  fl6->flowi6_uid = sk->uid;
  // The outgoing device is the bound one, else that of the sticky packet info, else, for multicast
  // only, mcast_oif. With the first two 0 and mcast_oif 3, a multicast peer gets 3 while a unicast
  // one keeps 0 and leaves the choice to routing.
  if (!fl6->flowi6_oif)
    fl6->flowi6_oif = np->sticky_pktinfo.ifindex;
  if (!fl6->flowi6_oif && ipv6_addr_is_multicast(&fl6->daddr))
    fl6->flowi6_oif = np->mcast_oif;
}

}  // namespace

// The socket takes the caller's reference.
void ip6_dst_store(sock *sk, dst_entry *dst, const in6_addr *daddr, const in6_addr *saddr) {
  ipv6_pinfo *np = inet6_sk(sk);
  rt6_info *rt = dst_rt6_info(dst);
  sk_setup_caps(sk, dst);
  // The caches keep pointers, not copies, so each must be null or point to memory that lives as
  // long as the socket.
  np->daddr_cache = daddr;
  np->saddr_cache = saddr;
  // ip6_datagram_release_cb later passes this cookie to the route's check to learn whether the
  // cached route still holds.
  np->dst_cookie = rt6_get_cookie(rt);
}

// ---- Connect and the connected route ------------------------------------------------------------

int ip6_datagram_dst_update(sock *sk, bool fix_sk_saddr) {
  // Finds a route for the peer, port and label now stored in the socket, so callers must set those
  // first. With fix_sk_saddr an unset local address is filled from the route; a refresh passes
  // false and leaves it alone. On error the cached route and the addresses are unchanged.
  ipv6_pinfo *np = inet6_sk(sk);
  inet_sock *inet = inet_sk(sk);
  ip6_flowlabel *flowlabel = nullptr;
  ipv6_txoptions *opt;
  // A label the socket does not hold fails the update. The reference is kept until the common exit
  // because opt may point into options the label owns.
  if (np->sndflow && (np->flow_label & IPV6_FLOWLABEL_MASK)) {
    flowlabel = fl6_sock_lookup(sk, np->flow_label);
    if (!flowlabel)
      return -EINVAL;
  }
  flowi6 fl6;
  ip6_datagram_flow_key_init(&fl6, sk);
  in6_addr final;
  const in6_addr *final_p;
  {
    // The socket's options are protected by RCU, so opt is used only in this section. What the
    // lookup needs afterwards is in fl6 and the local final.
    rcu_read_guard rcu;
    opt = flowlabel ? fl6_options(flowlabel) : rcu_dereference(np->opt);
    final_p = fl6_update_dst(&fl6, opt, &final);
  }
  dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
  int err = 0;
  if (IS_ERR(dst)) {
    err = PTR_ERR<int>(dst);
    goto out;
  }
  if (fix_sk_saddr) {
    // The sending and receiving addresses are filled separately, and only where unset, so an
    // address chosen by an earlier bind survives.
    if (ipv6_addr_any(&np->saddr))
      np->saddr = fl6.saddr;
    in6_addr bound = sk_v6_rcv_saddr(sk);
    if (ipv6_addr_any(&bound)) {
      sk_set_v6_rcv_saddr(sk, &fl6.saddr);
      // The IPv4 fields cannot hold an IPv6 address and get the LOOPBACK4_IPV6 marker instead.
      sk->rcv_saddr = cpu_to_be32(LOOPBACK4_IPV6);
      inet->inet_saddr = sk->rcv_saddr;
      // The receive address has just changed, so a protocol that hashes sockets by it must move
      // this one, or lookups would search the wrong bucket.
      if (sk->prot->rehash)
        sk->prot->rehash(sk);
    }
  }
  {
    // The caches name the socket's own copies, and only when they are
    // what the route was found for.
    in6_addr daddr = sk_v6_daddr(sk);
    ip6_dst_store(sk, dst, ipv6_addr_equal(&fl6.daddr, &daddr) ? reinterpret_cast<in6_addr *>(sk->v6_daddr) : nullptr,
                  ipv6_addr_equal(&fl6.saddr, &np->saddr) ? &np->saddr : nullptr);
  }
out:
  if (flowlabel)
    fl6_sock_release(flowlabel);
  return err;
}

// Refreshes the route only when it is marked obsolete and its check rejects the stored cookie. A
// mapped peer is skipped, as its connect went through IPv4 and not through ip6_dst_store. A failed
// refresh is ignored and leaves the old route cached.
void ip6_datagram_release_cb(sock *sk) {
  in6_addr daddr = sk_v6_daddr(sk);
  if (ipv6_addr_v4mapped(&daddr))
    return;
  rcu_read_guard rcu;
  dst_entry *dst = sk->dst_cache;
  if (!dst || !dst->obsolete || dst->ops->check(dst, inet6_sk(sk)->dst_cookie))
    return;
  ip6_datagram_dst_update(sk, false);
}

// Expects the socket lock to be held, as ip6_datagram_connect does. An AF_INET or mapped peer is
// connected by the IPv4 code and the result is mirrored into the IPv6 fields at ipv4_connected;
// any other peer gets an IPv6 route here.
int __ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  auto *usin = reinterpret_cast<sockaddr_in6 *>(uaddr);
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  in6_addr daddr;
  int addr_type;
  int err;
  __be32 fl6_flowlabel = 0;
  sockaddr_in sin;

  if (usin->sin6_family == AF_INET) {
    if (sk->ipv6only)
      return -EAFNOSUPPORT;
    err = __ip4_datagram_connect(sk, uaddr, addr_len);
    goto ipv4_connected;
  }
  // The scope id begins at byte 24, so a 24-byte address without that field is accepted. The field
  // is read further down only when the full 28 bytes were passed.
  if (addr_len < static_cast<int>(offsetof(sockaddr_in6, sin6_scope_id)))
    return -EINVAL;
  if (usin->sin6_family != AF_INET6)
    return -EAFNOSUPPORT;
  if (np->sndflow)
    fl6_flowlabel = usin->sin6_flowinfo & IPV6_FLOWINFO_MASK;
  // This look-up only verifies that the socket may use the label, so its reference is dropped at
  // once; ip6_datagram_dst_update takes its own.
  if (fl6_flowlabel & IPV6_FLOWLABEL_MASK) {
    ip6_flowlabel *fl = fl6_sock_lookup(sk, fl6_flowlabel);
    if (!fl)
      return -EINVAL;
    fl6_sock_release(fl);
  }
  memcpy(&daddr, usin->sin6_addr, sizeof(daddr));
  addr_type = ipv6_addr_type(&daddr);
  if (addr_type == IPV6_ADDR_ANY) {
    // Connecting to :: means this host.
    in6_addr bound = sk_v6_rcv_saddr(sk);
    if (ipv6_addr_v4mapped(&bound))
      ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &daddr);
    else
      daddr = in6_loopback();
    // Recomputed because the mapped and scope tests below must see the substituted address.
    addr_type = ipv6_addr_type(&daddr);
  }
  if (addr_type & IPV6_ADDR_MAPPED) {
    if (sk->ipv6only)
      return -ENETUNREACH;
    sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = ipv6_addr_v4(&daddr);
    sin.sin_port = usin->sin6_port;
    err = __ip4_datagram_connect(sk, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    goto ipv4_connected;
  }
  if (__ipv6_addr_needs_scope_id(addr_type)) {
    // Such a peer is ambiguous without a device. A socket bound to 2 rejects scope id 3, while an
    // unbound one becomes bound to 3. Without a scope id, a multicast peer can fall back on
    // mcast_oif; if there is still no device, the connect fails.
    if (addr_len >= static_cast<int>(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
      if (sk->bound_dev_if && sk->bound_dev_if != static_cast<int>(usin->sin6_scope_id))
        return -EINVAL;
      sk->bound_dev_if = static_cast<int>(usin->sin6_scope_id);
    }
    if (!sk->bound_dev_if && (addr_type & IPV6_ADDR_MULTICAST))
      sk->bound_dev_if = np->mcast_oif;
    if (!sk->bound_dev_if)
      return -EINVAL;
  }
  {
    // A failed route leaves the old peer in place.
    in6_addr old_daddr = sk_v6_daddr(sk);
    __be32 old_flowlabel = np->flow_label;
    __be16 old_dport = sk->dport;
    // The new peer must be in the socket before the route update, which builds its flow from these
    // fields.
    sk_set_v6_daddr(sk, &daddr);
    np->flow_label = fl6_flowlabel;
    sk->dport = usin->sin6_port;
    err = ip6_datagram_dst_update(sk, true);
    if (err) {
      // Only the peer fields are put back here. The local addresses need no restoring, since the
      // update changes them only after its look-up has succeeded.
      sk_set_v6_daddr(sk, &old_daddr);
      np->flow_label = old_flowlabel;
      sk->dport = old_dport;
      return err;
    }
  }
  sk->daddr = cpu_to_be32(LOOPBACK4_IPV6);
  sk->state = TCP_ESTABLISHED;
  {
    u32 hash;
    // Draws again on zero, so a connected socket ends up with a nonzero txhash.
    do
      hash = prandom_u32();
    while (!hash);
    sk->txhash = hash;
  }
  return 0;

ipv4_connected:
  if (err)
    return err;
  {
    in6_addr a;
    ipv6_addr_set_v4mapped(sk->daddr, &a);
    sk_set_v6_daddr(sk, &a);
    if (ipv6_addr_any(&np->saddr) || ipv6_mapped_addr_any(&np->saddr))
      ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
    in6_addr bound = sk_v6_rcv_saddr(sk);
    if (ipv6_addr_any(&bound) || ipv6_mapped_addr_any(&bound)) {
      ipv6_addr_set_v4mapped(sk->rcv_saddr, &bound);
      sk_set_v6_rcv_saddr(sk, &bound);
      if (sk->prot->rehash)
        sk->prot->rehash(sk);
    }
  }
  return 0;
}

// Holds the socket lock across the whole connect, including the window in which the new peer is
// stored but its route is not yet known.
int ip6_datagram_connect(sock *sk, sockaddr *uaddr, int addr_len) {
  sock_lock_guard owner(sk);
  return __ip6_datagram_connect(sk, uaddr, addr_len);
}

// Turns away AF_INET addresses; a mapped peer given as AF_INET6 still passes and is connected over
// IPv4. The length test makes sure the two bytes of the family are there before they are read.
int ip6_datagram_connect_v6_only(sock *sk, sockaddr *uaddr, int addr_len) {
  auto *sin6 = reinterpret_cast<sockaddr_in6 *>(uaddr);
  if (addr_len < static_cast<int>(sizeof(u16)) || sin6->sin6_family != AF_INET6)
    return -EAFNOSUPPORT;
  return ip6_datagram_connect(sk, uaddr, addr_len);
}

// ---- The error queue -------------------------------------------------------------------------------

void ipv6_icmp_error(sock *sk, skbuff *skb, int err, __be16 port, u32 info, u8 *payload) {
  // Queues a clone of the ICMPv6 packet for ipv6_recv_error, while the caller keeps its own skb.
  // Without recverr, or when memory is short, the report is silently dropped. The payload pointer
  // must lie within the packet, at or after skb->data.
  ipv6_pinfo *np = inet6_sk(sk);
  if (!np->recverr)
    return;
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb)
    return;
  skb->protocol = htons(ETH_P_IPV6);
  const icmp6hdr *icmph = icmp6_hdr(skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  serr->ee.ee_errno = static_cast<u32>(err);
  serr->ee.ee_origin = SO_EE_ORIGIN_ICMP6;
  serr->ee.ee_type = icmph->icmp6_type;
  serr->ee.ee_code = icmph->icmp6_code;
  serr->ee.ee_pad = 0;
  serr->ee.ee_info = info;
  serr->ee.ee_data = 0;
  // The quoted header's destination, from the network header.
  serr->addr_offset = static_cast<u16>(reinterpret_cast<const u8 *>(&reinterpret_cast<const ipv6hdr *>(icmph + 1)->daddr) -
                                       skb_network_header(skb));
  serr->port = port;
  // Only the start of the data moves, so the receiver copies from payload on while the headers
  // stay in the buffer. The offset counted from the network header thus still works: without
  // extension headers it is 40 + 8 + 24 = 72.
  __skb_pull(skb, static_cast<unsigned int>(payload - skb->data));
  skb_reset_transport_header(skb);
  // On success the queue owns the clone; on failure it is still ours to free.
  if (sock_queue_err_skb(sk, skb))
    kfree_skb(skb);
}

// Reports an error raised on this host, where no ICMP packet exists. A bare IPv6 header carrying
// just the destination is built so that ipv6_recv_error finds the address as it does in a real
// packet.
void ipv6_local_error(sock *sk, int err, flowi6 *fl6, u32 info) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (!np->recverr)
    return;
  skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
  if (!skb)
    return;
  skb->protocol = htons(ETH_P_IPV6);
  skb_put(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *iph = ipv6_hdr(skb);
  memset(iph, 0, sizeof(*iph));
  // Puts version 6 in the top four bits; the traffic class bits stay zero.
  iph->version_tc = 0x60;
  iph->daddr = fl6->daddr;
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  memset(serr, 0, sizeof(*serr));
  serr->ee.ee_errno = static_cast<u32>(err);
  serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
  serr->ee.ee_info = info;
  // The destination sits 24 bytes into the header, and the header starts the buffer, so the offset
  // is 24.
  serr->addr_offset = static_cast<u16>(reinterpret_cast<u8 *>(&iph->daddr) - skb_network_header(skb));
  serr->port = fl6->uli.ports.dport;
  // Leaves skb->len at 0: the reader gets no payload bytes, only the address and the control
  // message.
  __skb_pull(skb, static_cast<unsigned int>(skb_tail_pointer(skb) - skb->data));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb))
    kfree_skb(skb);
}

namespace {

// The notice a path-MTU packet keeps in its control block.
struct ip6_mtuinfo_cb {
  ip6_mtuinfo info;
};
static_assert(sizeof(ip6_mtuinfo_cb) <= sizeof(skbuff::cb), "the notice lives in the control block");
ip6_mtuinfo *IP6CBMTU(skbuff *skb) { return &reinterpret_cast<ip6_mtuinfo_cb *>(skb->cb)->info; }

}  // namespace

// Leaves a path-MTU notice for ipv6_recv_rxpmtu if the socket asked for such notices. The skb
// merely carries it: the notice is in the control block and the data is empty.
void ipv6_local_rxpmtu(sock *sk, flowi6 *fl6, u32 mtu) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (!(np->rxopt & RXOPT_RXPMTU))
    return;
  skbuff *skb = alloc_skb(sizeof(ipv6hdr), GFP_ATOMIC);
  if (!skb)
    return;
  skb_put(skb, sizeof(ipv6hdr));
  skb_reset_network_header(skb);
  ipv6hdr *iph = ipv6_hdr(skb);
  memset(iph, 0, sizeof(*iph));
  iph->daddr = fl6->daddr;
  ip6_mtuinfo *mtu_info = IP6CBMTU(skb);
  memset(mtu_info, 0, sizeof(*mtu_info));
  mtu_info->ip6m_addr.sin6_family = AF_INET6;
  memcpy(mtu_info->ip6m_addr.sin6_addr, &fl6->daddr, 16);
  // The outgoing device travels as the scope id, which the reader copies into the address it
  // returns.
  mtu_info->ip6m_addr.sin6_scope_id = static_cast<u32>(fl6->flowi6_oif);
  mtu_info->ip6m_mtu = mtu;
  __skb_pull(skb, static_cast<unsigned int>(skb_tail_pointer(skb) - skb->data));
  skb_reset_transport_header(skb);
  // The socket has a single slot, so a newer notice replaces an unread one. The atomic exchange
  // gives each old skb to exactly one side, which then frees it.
  skbuff *old = __atomic_exchange_n(&np->rxpmtu, skb, __ATOMIC_ACQ_REL);
  if (old)
    kfree_skb(old);
}

namespace {

void recv_timestamps(msghdr *msg, sock *sk, skbuff *skb) {
  if (sock_flag(sk, SOCK_RCVTSTAMP) || (sk->tsflags & (SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE)))
    __sock_recv_timestamp(msg, sk, skb);
}

}  // namespace

// Turns one queued error into three results: the quoted payload in the buffers, the original
// destination in msg_name, and the error with its offender in an IPV6_RECVERR message. Returns the
// bytes copied, or -EAGAIN when the queue is empty. A caller that sets msg_name must give room for
// a sockaddr_in6 and a valid addr_len.
int ipv6_recv_error(sock *sk, msghdr *msg, int len, int *addr_len) {
  ipv6_pinfo *np = inet6_sk(sk);
  skbuff *skb = sock_dequeue_err_skb(sk);
  if (!skb)
    return -EAGAIN;
  int copied = static_cast<int>(skb->len);
  // A 100-byte payload read into 60 bytes returns 60 with MSG_TRUNC set; the other 40 are lost, as
  // the entry is already off the queue.
  if (copied > len) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
  // A failed copy also uses up the entry, so this error will not be reported again.
  if (err) {
    kfree_skb(skb);
    return err;
  }
  recv_timestamps(msg, sk, skb);
  sock_exterr_skb *serr = SKB_EXT_ERR(skb);
  u8 origin = serr->ee.ee_origin;
  // One queue holds errors of both families, and the protocol tells which kind of header
  // addr_offset points into.
  bool is_v6 = skb->protocol == htons(ETH_P_IPV6);
  if (msg->msg_name &&
      (origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 || origin == SO_EE_ORIGIN_LOCAL || serr->port)) {
    sockaddr_in6 sin = {};
    sin.sin6_family = AF_INET6;
    sin.sin6_port = serr->port;
    const u8 *at = skb_network_header(skb) + serr->addr_offset;
    if (is_v6) {
      in6_addr a;
      memcpy(&a, at, sizeof(a));
      memcpy(sin.sin6_addr, &a, sizeof(a));
      // The pointer is at the destination field, so stepping back by that field's offset reaches
      // the start of its header, where the flow information is.
      if (np->sndflow)
        sin.sin6_flowinfo = ip6_flowinfo(reinterpret_cast<const ipv6hdr *>(at - offsetof(ipv6hdr, daddr)));
      if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&a)))
        sin.sin6_scope_id = static_cast<u32>(IP6CB(skb)->iif);
    } else {
      in6_addr a;
      __be32 v4;
      // An IPv4 header holds only four address bytes here; they are returned in mapped form so the
      // caller sees one address family.
      memcpy(&v4, at, 4);
      ipv6_addr_set_v4mapped(v4, &a);
      memcpy(sin.sin6_addr, &a, sizeof(a));
    }
    memcpy(msg->msg_name, &sin, sizeof(sin));
    *addr_len = sizeof(sin);
  }
  sock_ee_data_v6 errhdr = {};
  errhdr.ee = serr->ee;
  // A local error has no remote sender, so its offender stays all zero, family included. Origins
  // other than local and ICMP need a device on the skb to count.
  bool offender = origin == SO_EE_ORIGIN_ICMP || origin == SO_EE_ORIGIN_ICMP6 ||
                  (origin != SO_EE_ORIGIN_LOCAL && skb->dev);
  if (offender) {
    errhdr.offender.sin6_family = AF_INET6;
    in6_addr src;
    if (is_v6) {
      src = ipv6_hdr(skb)->saddr;
      if (np->rxopt)
        ip6_datagram_recv_common_ctl(sk, msg, skb);
      ip6_datagram_recv_specific_ctl(sk, msg, skb);
      if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&src)))
        errhdr.offender.sin6_scope_id = static_cast<u32>(IP6CB(skb)->iif);
    } else {
      ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &src);
      if (inet_sk(sk)->cmsg_flags)
        ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
    }
    memcpy(errhdr.offender.sin6_addr, &src, sizeof(src));
  }
  // Sent for each error that gets this far, local ones included, with the whole 44-byte record.
  put_cmsg(msg, SOL_IPV6, IPV6_RECVERR, sizeof(errhdr), &errhdr);
  msg->msg_flags |= MSG_ERRQUEUE;
  consume_skb(skb);
  return copied;
}

int ipv6_recv_rxpmtu(sock *sk, msghdr *msg, int len, int *addr_len) {
  ipv6_pinfo *np = inet6_sk(sk);
  // Taking the skb out with an exchange empties the slot, so one notice reaches one reader; others
  // get -EAGAIN until the next arrives.
  skbuff *skb = __atomic_exchange_n(&np->rxpmtu, nullptr, __ATOMIC_ACQ_REL);
  if (!skb)
    return -EAGAIN;
  int copied = static_cast<int>(skb->len);
  if (copied > len) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
  // The notice has already left its slot, so a failed copy loses it.
  if (err) {
    kfree_skb(skb);
    return err;
  }
  recv_timestamps(msg, sk, skb);
  ip6_mtuinfo mtu_info;
  memcpy(&mtu_info, IP6CBMTU(skb), sizeof(mtu_info));
  if (msg->msg_name) {
    sockaddr_in6 sin = {};
    sin.sin6_family = AF_INET6;
    memcpy(sin.sin6_addr, mtu_info.ip6m_addr.sin6_addr, 16);
    sin.sin6_scope_id = mtu_info.ip6m_addr.sin6_scope_id;
    memcpy(msg->msg_name, &sin, sizeof(sin));
    *addr_len = sizeof(sin);
  }
  put_cmsg(msg, SOL_IPV6, IPV6_PATHMTU, sizeof(mtu_info), &mtu_info);
  kfree_skb(skb);
  return copied;
}

// ---- Receive control messages ---------------------------------------------------------------------

void ip6_datagram_recv_common_ctl(sock *sk, msghdr *msg, skbuff *skb) {
  ipv6_pinfo *np = inet6_sk(sk);
  bool is_ipv6 = skb->protocol == htons(ETH_P_IPV6);
  // Packet info is the only option handled here. An IPv4 packet on an IPv6 socket is served too,
  // with its destination mapped and its index taken from the IPv4 control block.
  if (!(np->rxopt & RXOPT_RXINFO))
    return;
  in6_pktinfo src_info;
  if (is_ipv6) {
    src_info.ipi6_ifindex = IP6CB(skb)->iif;
    src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
  } else {
    src_info.ipi6_ifindex = PKTINFO_SKB_CB(skb)->ipi_ifindex;
    ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &src_info.ipi6_addr);
  }
  // A negative index means no usable device, and no message is sent.
  if (src_info.ipi6_ifindex >= 0)
    put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
}

namespace {

// The length of an extension header at p: an authentication header counts
// in 4-byte units.
unsigned int exthdr_len(const u8 *p, u8 type) {
  // A length byte of 4 gives (4 + 2) * 4 = 24 bytes for an authentication header; a length byte of
  // 1 gives (1 + 1) * 8 = 16 for the others.
  return type == 51 ? (p[1] + 2u) * 4 : (p[1] + 1u) * 8;
}

}  // namespace

// Writes a message for each option that is both enabled on the socket and present in the packet,
// using the offsets the input path left in the control block. It reads the IPv6 header directly,
// so the skb must be an IPv6 packet with its network header in place.
void ip6_datagram_recv_specific_ctl(sock *sk, msghdr *msg, skbuff *skb) {
  ipv6_pinfo *np = inet6_sk(sk);
  inet6_skb_parm *opt = IP6CB(skb);
  u8 *nh = skb_network_header(skb);
  u16 rx = np->rxopt;
  if (rx & RXOPT_RXHLIM) {
    int hlim = ipv6_hdr(skb)->hop_limit;
    put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
  }
  if (rx & RXOPT_RXTCLASS) {
    // The traffic class lies just above the 20-bit flow label: host-order flow information
    // 0x02e12345 gives 0x2e.
    int tclass = static_cast<int>(be32_to_cpu(ip6_flowinfo(ipv6_hdr(skb))) >> IPV6_TCLASS_SHIFT) & 0xff;
    put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
  }
  // Zero flow information produces no message, so a reader must take its absence as zero.
  if ((rx & RXOPT_RXFLOW) && ip6_flowinfo(ipv6_hdr(skb))) {
    __be32 flowinfo = ip6_flowinfo(ipv6_hdr(skb));
    put_cmsg(msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
  }
  if ((rx & RXOPT_HOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
    // A hop-by-hop header can only follow the fixed header directly, hence the constant offset.
    // Its length byte leaves out the first 8 bytes: 0 means 8 bytes and 2 means 24.
    u8 *ptr = nh + sizeof(ipv6hdr);
    put_cmsg(msg, SOL_IPV6, IPV6_HOPOPTS, static_cast<int>((ptr[1] + 1) << 3), ptr);
  }
  if (opt->lastopt && (rx & (RXOPT_DSTOPTS | RXOPT_SRCRT))) {
    // Every destination-options and routing header up to the last one the
    // input recorded, in packet order.
    unsigned int off = sizeof(ipv6hdr);
    u8 nexthdr = ipv6_hdr(skb)->nexthdr;
    // With lastopt at 64, a 24-byte routing header at 40 moves the walk to 64, the 8-byte
    // destination options there are still reported, and off becomes 72, which ends it.
    while (off <= opt->lastopt) {
      u8 *ptr = nh + off;
      unsigned int len;
      switch (nexthdr) {
        case NEXTHDR_DEST:
          len = (ptr[1] + 1u) << 3;
          if (rx & RXOPT_DSTOPTS)
            put_cmsg(msg, SOL_IPV6, IPV6_DSTOPTS, static_cast<int>(len), ptr);
          break;
        case NEXTHDR_ROUTING:
          len = (ptr[1] + 1u) << 3;
          if (rx & RXOPT_SRCRT)
            put_cmsg(msg, SOL_IPV6, IPV6_RTHDR, static_cast<int>(len), ptr);
          break;
        // These are stepped over without a message; hop-by-hop options were already handled above.
        case 51:
        case NEXTHDR_HOP:
          len = exthdr_len(ptr, nexthdr);
          break;
        default:
          // A header the walk does not know: stop.
          len = 0;
          break;
      }
      if (!len)
        break;
      // The first byte of an extension header names the type of the next one, so it must be read
      // before off moves on.
      nexthdr = ptr[0];
      off += len;
    }
  }
  // The forms of the older interface.
  if (rx & RXOPT_RXOINFO) {
    in6_pktinfo src_info;
    src_info.ipi6_ifindex = opt->iif;
    src_info.ipi6_addr = ipv6_hdr(skb)->daddr;
    put_cmsg(msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
  }
  if (rx & RXOPT_RXOHLIM) {
    int hlim = ipv6_hdr(skb)->hop_limit;
    put_cmsg(msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
  }
  if ((rx & RXOPT_OHOPOPTS) && (opt->flags & IP6SKB_HOPBYHOP)) {
    u8 *ptr = nh + sizeof(ipv6hdr);
    put_cmsg(msg, SOL_IPV6, IPV6_2292HOPOPTS, static_cast<int>((ptr[1] + 1) << 3), ptr);
  }
  // Offset 0 would be the fixed header itself, so it serves as "not present". Testing dst0, srcrt
  // and dst1 in this order sends the options before the routing header ahead of it and the later
  // ones after it.
  if ((rx & RXOPT_ODSTOPTS) && opt->dst0) {
    u8 *ptr = nh + opt->dst0;
    put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, static_cast<int>((ptr[1] + 1) << 3), ptr);
  }
  if ((rx & RXOPT_OSRCRT) && opt->srcrt) {
    u8 *ptr = nh + opt->srcrt;
    put_cmsg(msg, SOL_IPV6, IPV6_2292RTHDR, static_cast<int>((ptr[1] + 1) << 3), ptr);
  }
  if ((rx & RXOPT_ODSTOPTS) && opt->dst1) {
    u8 *ptr = nh + opt->dst1;
    put_cmsg(msg, SOL_IPV6, IPV6_2292DSTOPTS, static_cast<int>((ptr[1] + 1) << 3), ptr);
  }
  if (rx & RXOPT_RXORIGDSTADDR) {
    __be16 ports[2];
    // The first four transport bytes hold the source and destination ports. A shorter packet gets
    // no message. The bytes are copied out because they may not be in the linear part of the skb.
    int end = skb_transport_offset(skb) + 4;
    if (end <= static_cast<int>(skb->len) &&
        !skb_copy_bits(skb, skb_transport_offset(skb), ports, sizeof(ports))) {
      sockaddr_in6 sin = {};
      sin.sin6_family = AF_INET6;
      const in6_addr *daddr = &ipv6_hdr(skb)->daddr;
      memcpy(sin.sin6_addr, daddr, 16);
      // The second port is the destination's, matching the address taken from the header.
      sin.sin6_port = ports[1];
      if (__ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)))
        sin.sin6_scope_id = static_cast<u32>(opt->iif);
      put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin), &sin);
    }
  }
  if ((rx & RXOPT_RECVFRAGSIZE) && opt->frag_max_size) {
    int val = opt->frag_max_size;
    put_cmsg(msg, SOL_IPV6, IPV6_RECVFRAGSIZE, sizeof(val), &val);
  }
}

void ip6_datagram_recv_ctl(sock *sk, msghdr *msg, skbuff *skb) {
  ip6_datagram_recv_common_ctl(sk, msg, skb);
  ip6_datagram_recv_specific_ctl(sk, msg, skb);
}

// ---- Send control messages -----------------------------------------------------------------------

namespace {

// The option header of a message, or NULL when the data cannot hold it.
ipv6_opt_hdr *cmsg_opt_hdr(cmsghdr *cmsg) {
  // The caller has passed the message through CMSG_OK, so its length covers at least the cmsghdr
  // and the subtraction cannot wrap.
  size_t datalen = cmsg->cmsg_len - sizeof(cmsghdr);
  if (datalen < sizeof(ipv6_opt_hdr))
    return nullptr;
  auto *hdr = static_cast<ipv6_opt_hdr *>(CMSG_DATA(cmsg));
  // The length the header claims must fit the data supplied: an hdrlen of 1 needs 16 bytes, so a
  // message with 8 is refused.
  if ((hdr->hdrlen + 1u) * 8 > datalen)
    return nullptr;
  return hdr;
}

int hdr_len(const ipv6_opt_hdr *h) { return (h->hdrlen + 1) * 8; }

// Installs h in slot, keeping the running length right when it replaces one.
void set_opt(ipv6_opt_hdr **slot, ipv6_opt_hdr *h, u16 *len) {
  // Replacing an 8-byte header by a 24-byte one takes the length from 8 to 0 and then to 24;
  // without the subtraction it would be 32 and no longer match the headers installed.
  if (*slot)
    *len = static_cast<u16>(*len - hdr_len(*slot));
  *slot = h;
  *len = static_cast<u16>(*len + hdr_len(h));
}

}  // namespace

// Applies the control messages of one send to the flow, the cookies and the options. It stops at
// the first error without undoing earlier messages, so the caller must abandon the send. Option
// headers are not copied: opt points into the message's control buffer, which must outlive its
// use.
int ip6_datagram_send_ctl(net *n, sock *sk, msghdr *msg, flowi6 *fl6, ipcm6_cookie *ipc6, sockcm_cookie *sockc) {
  ipv6_txoptions *opt = ipc6->opt;
  for (cmsghdr *cmsg = CMSG_FIRSTHDR(msg); cmsg; cmsg = CMSG_NXTHDR(msg, cmsg)) {
    if (!CMSG_OK(msg, cmsg))
      return -EINVAL;
    if (cmsg->cmsg_level == SOL_SOCKET) {
      int err = __sock_cmsg_send(sk, msg, cmsg, sockc);
      if (err)
        return err;
      continue;
    }
    // Messages for other protocol levels are skipped, not refused, while an unknown type at the
    // IPv6 level fails the send.
    if (cmsg->cmsg_level != SOL_IPV6)
      continue;
    switch (cmsg->cmsg_type) {
      case IPV6_PKTINFO:
      case IPV6_2292PKTINFO: {
        if (cmsg->cmsg_len < CMSG_LEN(sizeof(in6_pktinfo)))
          return -EINVAL;
        in6_pktinfo src_info;
        memcpy(&src_info, CMSG_DATA(cmsg), sizeof(src_info));
        if (src_info.ipi6_ifindex) {
          // A flow already tied to device 2 rejects a message naming 3; a flow with no device
          // takes 3.
          if (fl6->flowi6_oif && src_info.ipi6_ifindex != fl6->flowi6_oif)
            return -EINVAL;
          fl6->flowi6_oif = src_info.ipi6_ifindex;
        }
        int addr_type = __ipv6_addr_type(&src_info.ipi6_addr);
        // Keeps dev valid for the address checks up to the end of this case.
        rcu_read_guard rcu;
        net_device *dev = nullptr;
        if (fl6->flowi6_oif) {
          dev = dev_get_by_index_rcu(n, fl6->flowi6_oif);
          if (!dev)
            return -ENODEV;
        } else if (addr_type & IPV6_ADDR_LINKLOCAL) {
          // A link-local source says nothing without a device, and neither the flow nor the
          // message named one.
          return -EINVAL;
        }
        // An unspecified address changes only the device and leaves the flow's source as it was.
        // Any other must be a local unicast or anycast address, unless the socket is freebind or
        // transparent.
        if (addr_type != IPV6_ADDR_ANY) {
          // Link-local and narrower sources must be on the device.
          inet_sock *inet = inet_sk(sk);
          bool scoped = (addr_type & IPV6_ADDR_SCOPE_LINK_OR_LESS) != 0;
          if (!(inet->freebind || inet->transparent) &&
              !ipv6_chk_addr(n, &src_info.ipi6_addr, scoped ? dev : nullptr, 0) &&
              !ipv6_chk_acast_addr_src(n, dev, &src_info.ipi6_addr))
            return -EINVAL;
          fl6->saddr = src_info.ipi6_addr;
        }
        break;
      }
      case IPV6_FLOWINFO: {
        if (cmsg->cmsg_len < CMSG_LEN(4))
          return -EINVAL;
        __be32 info;
        memcpy(&info, CMSG_DATA(cmsg), 4);
        if (fl6->flowlabel & IPV6_FLOWINFO_MASK) {
          if ((fl6->flowlabel ^ info) & ~IPV6_FLOWINFO_MASK)
            return -EINVAL;
        }
        fl6->flowlabel = IPV6_FLOWINFO_MASK & info;
        break;
      }
      case IPV6_2292HOPOPTS:
      case IPV6_HOPOPTS: {
        // A second hop-by-hop header is refused, whether the first came with opt or from an
        // earlier message.
        if (opt->hopopt)
          return -EINVAL;
        ipv6_opt_hdr *h = cmsg_opt_hdr(cmsg);
        if (!h)
          return -EINVAL;
        if (!ns_capable(&init_user_ns, CAP_NET_RAW))
          return -EPERM;
        // Counted in opt_nflen, the length of headers that precede a fragment header and so are
        // repeated in every fragment.
        set_opt(&opt->hopopt, h, &opt->opt_nflen);
        break;
      }
      case IPV6_2292DSTOPTS: {
        ipv6_opt_hdr *h = cmsg_opt_hdr(cmsg);
        if (!h)
          return -EINVAL;
        if (opt->dst1opt)
          return -EINVAL;
        if (!ns_capable(&init_user_ns, CAP_NET_RAW))
          return -EPERM;
        set_opt(&opt->dst1opt, h, &opt->opt_flen);
        break;
      }
      case IPV6_DSTOPTS:
      case IPV6_RTHDRDSTOPTS: {
        // Destination options are as privileged as hop-by-hop ones, here
        // as in the socket options that set them.
        ipv6_opt_hdr *h = cmsg_opt_hdr(cmsg);
        if (!h)
          return -EINVAL;
        if (!ns_capable(&init_user_ns, CAP_NET_RAW))
          return -EPERM;
        // Plain destination options sit next to the payload and count as fragmentable; those meant
        // to go before a routing header count in opt_nflen. Either kind replaces a header already
        // in its slot, and set_opt corrects the length.
        if (cmsg->cmsg_type == IPV6_DSTOPTS)
          set_opt(&opt->dst1opt, h, &opt->opt_flen);
        else
          set_opt(&opt->dst0opt, h, &opt->opt_nflen);
        break;
      }
      case IPV6_2292HOPLIMIT:
      case IPV6_HOPLIMIT: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
          return -EINVAL;
        int v;
        memcpy(&v, CMSG_DATA(cmsg), sizeof(v));
        auto hl = static_cast<s16>(v);
        if (hl < -1 || hl > 0xff)
          return -EINVAL;
        ipc6->hlimit = hl;
        break;
      }
      case IPV6_TCLASS: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
          return -EINVAL;
        int tc;
        memcpy(&tc, CMSG_DATA(cmsg), sizeof(tc));
        // Checked on the full int before it is narrowed: -1 and 255 pass, 256 is refused.
        if (tc < -1 || tc > 0xff)
          return -EINVAL;
        ipc6->tclass = static_cast<s16>(tc);
        break;
      }
      case IPV6_DONTFRAG: {
        if (cmsg->cmsg_len != CMSG_LEN(sizeof(int)))
          return -EINVAL;
        int df;
        memcpy(&df, CMSG_DATA(cmsg), sizeof(df));
        if (df < 0 || df > 1)
          return -EINVAL;
        ipc6->dontfrag = static_cast<s8>(df);
        break;
      }
      default:
        // Routing headers among them: no kind is accepted on send.
        return -EINVAL;
    }
  }
  return 0;
}

// ---- The listing line ------------------------------------------------------------------------------

const char ip6_dgram_seq_header[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode ref pointer drops\n";

// Prints one socket under the columns of ip6_dgram_seq_header. Ports are shown in hex as given, so
// 53 appears as 0035. The timer, retransmit and timeout columns are filled with zeros to keep the
// line's layout.
void __ip6_dgram_sock_seq_show(seq_file *seq, sock *sp, u16 srcp, u16 destp, int rqueue, int bucket) {
  in6_addr dest = sk_v6_daddr(sp), src = sk_v6_rcv_saddr(sp);
  seq_printf(seq,
             "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK "
             "%d\n",
             bucket, ipv6_addr_word(&src, 0), ipv6_addr_word(&src, 1), ipv6_addr_word(&src, 2),
             ipv6_addr_word(&src, 3), srcp, ipv6_addr_word(&dest, 0), ipv6_addr_word(&dest, 1),
             ipv6_addr_word(&dest, 2), ipv6_addr_word(&dest, 3), destp, static_cast<unsigned int>(sp->state),
             sk_wmem_alloc_get(sp), rqueue, 0, 0ul, 0, from_kuid_munged(nullptr, sock_i_uid(sp)), 0,
             sock_i_ino(sp), atomic_read(&sp->refcnt), static_cast<void *>(sp), atomic_read(&sp->drops));
}

}  // namespace zavik
