// Raw IPv6 sockets: copies of the packets of one next header after the
// extension headers, the ICMPv6 type filter, a checksum at an offset the
// socket chooses, sends of a payload or (header included) of whole packets,
// ICMPv6 errors, the options and /proc/net/raw6. The socket table and its
// listing iterator are the IPv4 raw sockets'.
#include <net/addrconf.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

#include "ip6_rx.h"

namespace zavik {

raw_hashinfo raw_v6_hashinfo;

namespace {

constexpr int SIN6_LEN_RFC2133 = 24;
constexpr int IPPROTO_MH = 135, IPPROTO_RAW = 255;
constexpr int SIOCINQ = 0x467F, SIOCOUTQ = 0x7472;

sock *sk_of_node(hlist_node *n) { return n ? container_of(n, sock, node) : nullptr; }

bool csum_unnecessary(const skbuff *skb) { return udp_skb_csum_unnecessary(skb); }
u16 checksum_complete(skbuff *skb) { return csum_unnecessary(skb) ? 0 : __skb_checksum_complete(skb); }

// Whether the socket's filter blocks the ICMPv6 message at the transport
// header; a message without a readable type is blocked.
bool icmpv6_filter(const sock *sk, const skbuff *skb) {
  u8 type;
  if (skb_copy_bits(skb, skb_transport_offset(skb), &type, 1))
    return true;
  return (raw6_sk(sk)->filter.data[type >> 5] & (1u << (type & 31))) != 0;
}

}  // namespace

sock *__raw_v6_lookup(net *n, sock *sk, unsigned short num, const in6_addr *loc_addr, const in6_addr *rmt_addr,
                      int dif, int sdif) {
  for (; sk; sk = sk_of_node(sk->node.next)) {
    if (inet_num(sk) != num || sock_net(sk) != n)
      continue;
    in6_addr a = sk_v6_daddr(sk);
    if (!ipv6_addr_any(&a) && !ipv6_addr_equal(&a, rmt_addr))
      continue;
    if (sk->bound_dev_if && sk->bound_dev_if != dif && sk->bound_dev_if != sdif)
      continue;
    a = sk_v6_rcv_saddr(sk);
    if (!ipv6_addr_any(&a)) {
      if (ipv6_addr_equal(&a, loc_addr))
        return sk;
      if (ipv6_addr_is_multicast(loc_addr) && inet6_mc_check(sk, loc_addr, rmt_addr))
        return sk;
      continue;
    }
    return sk;
  }
  return nullptr;
}

// ---- Receive --------------------------------------------------------------------------------------------

namespace {

int rawv6_rcv_skb(sock *sk, skbuff *skb) {
  if ((raw6_sk(sk)->checksum || sk->filter) && checksum_complete(skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb_dst_drop(skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return 0;
}

}  // namespace

int rawv6_rcv(sock *sk, skbuff *skb) {
  raw6_sock *rp = raw6_sk(sk);
  const ipv6hdr *iph = ipv6_hdr(skb);
  u8 proto = static_cast<u8>(inet_num(sk));
  if (!rp->checksum)
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  if (skb->ip_summed == CHECKSUM_COMPLETE) {
    skb_postpull_rcsum(skb, skb_network_header(skb), skb_network_header_len(skb));
    if (!csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len, proto, skb->csum))
      skb->ip_summed = CHECKSUM_UNNECESSARY;
  }
  if (!csum_unnecessary(skb))
    skb->csum = ~csum_unfold(csum_ipv6_magic(&iph->saddr, &iph->daddr, skb->len, proto, 0));
  if (inet_sk(sk)->hdrincl && checksum_complete(skb)) {
    atomic_inc(&sk->drops);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  rawv6_rcv_skb(sk, skb);
  return 0;
}

int raw6_local_deliver(skbuff *skb, int nexthdr) {
  hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
  if (hlist_empty(head))
    return 0;
  net *n = dev_net(skb->dev);
  const ipv6hdr *iph = ipv6_hdr(skb);
  int dif = inet6_iif(skb);
  int delivered = 0;
  bh_guard bh;
  sock *sk = __raw_v6_lookup(n, sk_of_node(head->first), static_cast<u16>(nexthdr), &iph->daddr, &iph->saddr, dif,
                             0);
  while (sk) {
    delivered = 1;
    if (nexthdr != IPPROTO_ICMPV6 || !icmpv6_filter(sk, skb)) {
      if (skbuff *clone = skb_clone(skb, GFP_ATOMIC)) {
        ip_nf_reset_ct(clone);
        rawv6_rcv(sk, clone);
      }
    }
    sk = __raw_v6_lookup(n, sk_of_node(sk->node.next), static_cast<u16>(nexthdr), &iph->daddr, &iph->saddr, dif, 0);
  }
  return delivered;
}

// ---- ICMPv6 errors ---------------------------------------------------------------------------------------

namespace {

void rawv6_err(sock *sk, skbuff *skb, u8 type, u8 code, int offset, __be32 info) {
  ipv6_pinfo *np = inet6_sk(sk);
  // Only a socket that reads errors or has a peer hears of them.
  if (!np->recverr && sk->state != TCP_ESTABLISHED)
    return;
  int err;
  bool harderr = icmpv6_err_convert(type, code, &err) != 0;
  if (type == ICMPV6_PKT_TOOBIG) {
    ip6_sk_update_pmtu(skb, sk, info);
    harderr = np->pmtudisc == IPV6_PMTUDISC_DO;
  }
  if (type == NDISC_REDIRECT) {
    ip6_sk_redirect(skb, sk);
    return;
  }
  if (np->recverr) {
    u8 *payload = skb->data;
    if (!inet_sk(sk)->hdrincl)
      payload += offset;
    ipv6_icmp_error(sk, skb, err, 0, be32_to_cpu(info), payload);
  }
  if (np->recverr || harderr) {
    sk->err = err;
    sk->error_report(sk);
  }
}

}  // namespace

void raw6_icmp_error(skbuff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info) {
  hlist_head *head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
  if (hlist_empty(head))
    return;
  net *n = dev_net(skb->dev);
  // The quoted packet went out from this host: its source is the socket's.
  const auto *iph = reinterpret_cast<const ipv6hdr *>(skb->data);
  in6_addr saddr = iph->saddr, daddr = iph->daddr;
  int iif = inet6_iif(skb);
  bh_guard bh;
  sock *sk = __raw_v6_lookup(n, sk_of_node(head->first), static_cast<u16>(nexthdr), &saddr, &daddr, iif, iif);
  while (sk) {
    rawv6_err(sk, skb, type, code, inner_offset, info);
    sk = __raw_v6_lookup(n, sk_of_node(sk->node.next), static_cast<u16>(nexthdr), &saddr, &daddr, iif, iif);
  }
}

// ---- Bind ----------------------------------------------------------------------------------------------------

namespace {

int rawv6_bind(sock *sk, sockaddr *uaddr, int addr_len) {
  auto *addr = reinterpret_cast<sockaddr_in6 *>(uaddr);
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  if (addr_len < SIN6_LEN_RFC2133 || addr->sin6_family != AF_INET6)
    return -EINVAL;
  in6_addr a;
  memcpy(&a, addr->sin6_addr, sizeof(a));
  int addr_type = ipv6_addr_type(&a);
  if (addr_type == IPV6_ADDR_MAPPED)
    return -EADDRNOTAVAIL;
  sock_lock_guard owner(sk);
  if (sk->state != TCP_CLOSE)
    return -EINVAL;
  __be32 v4addr = 0;
  if (addr_type != IPV6_ADDR_ANY) {
    // A scope in the address replaces the bound device; a refused bind
    // leaves the device as it was.
    int bound_dev_if = sk->bound_dev_if;
    if (__ipv6_addr_needs_scope_id(addr_type)) {
      if (addr_len >= static_cast<int>(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
        bound_dev_if = static_cast<int>(addr->sin6_scope_id);
      if (!bound_dev_if)
        return -EINVAL;
    }
    rcu_read_guard rcu;
    const net_device *dev = nullptr;
    if (bound_dev_if) {
      dev = dev_get_by_index_rcu(n, bound_dev_if);
      if (!dev)
        return -ENODEV;
    }
    if (!(addr_type & IPV6_ADDR_MULTICAST) && !n->ipv6.sysctl.ip_nonlocal_bind && !ipv6_chk_addr(n, &a, dev, 0))
      return -EADDRNOTAVAIL;
    sk->bound_dev_if = bound_dev_if;
    v4addr = cpu_to_be32(LOOPBACK4_IPV6);
  }
  sk->rcv_saddr = inet->inet_saddr = v4addr;
  sk_set_v6_rcv_saddr(sk, &a);
  if (!(addr_type & IPV6_ADDR_MULTICAST))
    np->saddr = a;
  return 0;
}

// ---- Send -----------------------------------------------------------------------------------------------------

// Reads the bytes that refine the flow: an ICMPv6 type and code, or a
// mobility header's type in its third byte.
int rawv6_probe_proto_opt(raw_frag_vec *rfv, flowi6 *fl6) {
  int len;
  if (fl6->flowi6_proto == IPPROTO_ICMPV6)
    len = 2;
  else if (fl6->flowi6_proto == IPPROTO_MH)
    len = 4;
  else
    return 0;
  if (!copy_from_iter_full(rfv->hdr, static_cast<size_t>(len), &rfv->msg->msg_iter))
    return -EFAULT;
  rfv->hlen = len;
  u8 type = fl6->flowi6_proto == IPPROTO_ICMPV6 ? rfv->hdr[0] : rfv->hdr[2];
  u8 code = fl6->flowi6_proto == IPPROTO_ICMPV6 ? rfv->hdr[1] : 0;
  fl6->uli.ports.dport = htons(static_cast<u16>(type << 8 | code));
  return 0;
}

int raw6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  return raw_getfrag(from, to, offset, len, odd, skb);
}

int raw_dst_output(net *n, sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

// A packet whose IPv6 header the user wrote.
int rawv6_send_hdrinc(sock *sk, msghdr *msg, size_t length, flowi6 *fl6, dst_entry **dstp, unsigned int flags,
                      const sockcm_cookie *sockc) {
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  dst_entry *dst = *dstp;
  net_device *dev = dst->dev;
  int err = 0;
  if (length > dev->mtu) {
    ipv6_local_error(sk, EMSGSIZE, fl6, dev->mtu);
    return -EMSGSIZE;
  }
  if (length < sizeof(ipv6hdr))
    return -EINVAL;
  if (flags & MSG_PROBE)
    return 0;
  int hlen = static_cast<int>(ll_reserved_space(dev));
  int tlen = dev->needed_tailroom;
  skbuff *skb = sock_alloc_send_skb(sk, length + static_cast<size_t>(hlen + tlen) + 15, (flags & MSG_DONTWAIT) != 0,
                                    &err);
  if (!skb)
    goto error;
  skb_reserve(skb, hlen);
  skb->protocol = htons(ETH_P_IPV6);
  skb->priority = sk->priority;
  skb->mark = sockc->mark;
  skb_put(skb, static_cast<unsigned int>(length));
  skb_reset_network_header(skb);
  skb->ip_summed = CHECKSUM_NONE;
  skb->transport_header = skb->network_header;
  if (!copy_from_iter_full(skb_network_header(skb), length, &msg->msg_iter)) {
    err = -EFAULT;
    kfree_skb(skb);
    goto error;
  }
  skb_dst_set(skb, dst);
  *dstp = nullptr;
  if (flags & MSG_CONFIRM)
    skb->dst_pending_confirm = 1;
  err = nf_inet_hook<NFPROTO_IPV6>(NF_INET_LOCAL_OUT, n, sk, skb, nullptr, dev, raw_dst_output);
  if (err > 0)
    err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  if (!err)
    return 0;
error:
  if (err == -ENOBUFS && !np->recverr)
    err = 0;
  return err;
}

// Fills the sum at the socket's offset and sends the corked packet.
int rawv6_push_pending_frames(sock *sk, raw6_sock *rp) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (!rp->checksum)
    return ip6_push_pending_frames(sk);
  const flowi6 *fl6 = &np->cork.fl6;
  // The corked length counts the destination options queued in front of
  // the payload; the offset and the pseudo-header take the payload alone.
  int total_len = inet_sk(sk)->cork.base.length - (np->cork.opt ? np->cork.opt->opt_flen : 0);
  int offset = static_cast<int>(rp->offset);
  // The field must lie inside the payload; an empty one has no room for it
  // (and its cork, holding the route and options, goes too).
  if (offset >= total_len - 1) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  skbuff *skb = skb_peek(&sk->write_queue);
  // The buffer holding the field, and the sum of all of them.
  skbuff *csum_skb = nullptr;
  u32 tmp_csum = 0;
  for (skbuff *s = skb; s != reinterpret_cast<skbuff *>(&sk->write_queue); s = s->next) {
    tmp_csum = csum_add(tmp_csum, s->csum);
    if (csum_skb)
      continue;
    int len = static_cast<int>(s->len) - skb_transport_offset(s);
    if (offset >= len) {
      offset -= len;
      continue;
    }
    csum_skb = s;
  }
  if (!csum_skb) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  offset += skb_transport_offset(csum_skb);
  __be16 field;
  if (skb_copy_bits(csum_skb, offset, &field, 2)) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  // A value the user left in the field is not part of the sum.
  if (field)
    tmp_csum = csum_sub(tmp_csum, csum_unfold(field));
  __be16 sum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(total_len), fl6->flowi6_proto, tmp_csum);
  if (sum == 0 && fl6->flowi6_proto == IPPROTO_UDP)
    sum = CSUM_MANGLED_0;
  if (skb_store_bits(csum_skb, offset, &sum, 2)) {
    ip6_flush_pending_frames(sk);
    return -EINVAL;
  }
  return ip6_push_pending_frames(sk);
}

int rawv6_sendmsg(sock *sk, msghdr *msg, size_t len) {
  ipv6_txoptions *opt_to_free = nullptr;
  ipv6_txoptions opt_space;
  auto *sin6 = static_cast<sockaddr_in6 *>(msg->msg_name);
  in6_addr dest;
  const in6_addr *daddr;
  const in6_addr *final_p;
  in6_addr final;
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  raw6_sock *rp = raw6_sk(sk);
  net *n = sock_net(sk);
  ipv6_txoptions *opt = nullptr;
  ip6_flowlabel *flowlabel = nullptr;
  dst_entry *dst = nullptr;
  raw_frag_vec rfv = {msg, {}, 0};
  flowi6 fl6 = {};
  ipcm6_cookie ipc6 = {-1, -1, -1, nullptr, 0};
  sockcm_cookie sockc = {sk->mark, sk->tsflags};
  int addr_len = msg->msg_namelen;
  bool hdrincl;
  u16 proto;
  int err;

  if (len > 0x7fffffff)
    return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB)
    return -EOPNOTSUPP;
  hdrincl = inet->hdrincl;
  fl6.flowi6_mark = sk->mark;
  fl6.flowi6_uid = sk->uid;

  if (sin6) {
    if (addr_len < SIN6_LEN_RFC2133)
      return -EINVAL;
    if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
      return -EAFNOSUPPORT;
    // The port names the protocol.
    proto = ntohs(sin6->sin6_port);
    if (!proto)
      proto = inet_num(sk);
    else if (proto != inet_num(sk))
      return -EINVAL;
    if (proto > 255)
      return -EINVAL;
    memcpy(&dest, sin6->sin6_addr, sizeof(dest));
    daddr = &dest;
    err = ip6_datagram_tx_named(sk, sin6, addr_len, &fl6, &daddr, &flowlabel);
    if (err)
      return err;
  } else {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    proto = inet_num(sk);
    daddr = reinterpret_cast<const in6_addr *>(sk->v6_daddr);
    fl6.flowlabel = np->flow_label;
  }
  if (!fl6.flowi6_oif)
    fl6.flowi6_oif = sk->bound_dev_if;

  err = ip6_datagram_tx_options(n, sk, msg, &fl6, &ipc6, &sockc, &opt_space, &flowlabel, &opt, &opt_to_free);
  if (err)
    goto out;

  fl6.flowi6_proto = static_cast<u8>(proto);
  if (!hdrincl) {
    err = rawv6_probe_proto_opt(&rfv, &fl6);
    if (err)
      goto out;
  }
  fl6.daddr = ipv6_addr_any(daddr) ? in6_loopback() : *daddr;
  if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
    fl6.saddr = np->saddr;
  final_p = fl6_update_dst(&fl6, opt, &final);
  if (!fl6.flowi6_oif && ipv6_addr_is_multicast(&fl6.daddr))
    fl6.flowi6_oif = np->mcast_oif;
  else if (!fl6.flowi6_oif)
    fl6.flowi6_oif = np->ucast_oif;
  if (hdrincl)
    fl6.flowi6_flags |= FLOWI_FLAG_KNOWN_NH;
  if (ipc6.tclass < 0)
    ipc6.tclass = np->tclass;
  fl6.flowlabel = ip6_make_flowinfo(static_cast<unsigned int>(ipc6.tclass), fl6.flowlabel);

  dst = ip6_dst_lookup_flow(n, sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    err = PTR_ERR<int>(dst);
    dst = nullptr;
    goto out;
  }
  if (ipc6.hlimit < 0) {
    int hl = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
    ipc6.hlimit = static_cast<s16>(hl < 0 ? ip6_dst_hoplimit(dst) : hl);
  }
  if (ipc6.dontfrag < 0)
    ipc6.dontfrag = static_cast<s8>(np->dontfrag);
  if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE)) {
    if (dst->ops->confirm_neigh)
      dst->ops->confirm_neigh(dst, &fl6.daddr);
    if (!len) {
      err = 0;
      goto out;
    }
  }
  if (hdrincl) {
    err = rawv6_send_hdrinc(sk, msg, len, &fl6, &dst, msg->msg_flags, &sockc);
  } else {
    ipc6.opt = opt;
    __sock_tx_timestamp(sockc.tsflags, &ipc6.tx_flags);
    sock_lock_guard owner(sk);
    err = ip6_append_data(sk, raw6_getfrag, &rfv, static_cast<int>(len), 0, &ipc6, &fl6, dst_rt6_info(dst),
                          msg->msg_flags);
    if (err)
      ip6_flush_pending_frames(sk);
    else if (!(msg->msg_flags & MSG_MORE))
      err = rawv6_push_pending_frames(sk, rp);
  }
out:
  if (dst)
    dst_release(dst);
  if (flowlabel)
    fl6_sock_release(flowlabel);
  txopt_put(opt_to_free);
  return err < 0 ? err : static_cast<int>(len);
}

// ---- Receive ---------------------------------------------------------------------------------------------------

int rawv6_recvmsg(sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE)
    return ipv6_recv_error(sk, msg, static_cast<int>(len), addr_len);
  if (np->rxpmtu && (np->rxopt & RXOPT_RXPMTU))
    return ipv6_recv_rxpmtu(sk, msg, static_cast<int>(len), addr_len);
  int err;
  skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
  if (!skb)
    return err;
  size_t copied = skb->len;
  if (copied > len) {
    copied = len;
    msg->msg_flags |= MSG_TRUNC;
  }
  if (csum_unnecessary(skb)) {
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
  } else if (msg->msg_flags & MSG_TRUNC) {
    if (__skb_checksum_complete(skb))
      goto csum_copy_err;
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
  } else {
    err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
    if (err == -EINVAL)
      goto csum_copy_err;
  }
  if (err)
    goto out_free;
  if (msg->msg_name) {
    sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    const in6_addr *src = &ipv6_hdr(skb)->saddr;
    memcpy(sin6.sin6_addr, src, 16);
    if (__ipv6_addr_needs_scope_id(ipv6_addr_type(src)))
      sin6.sin6_scope_id = static_cast<u32>(inet6_iif(skb));
    memcpy(msg->msg_name, &sin6, sizeof(sin6));
    *addr_len = sizeof(sin6);
  }
  __sock_recv_ts_and_drops(msg, sk, skb);
  if (np->rxopt)
    ip6_datagram_recv_ctl(sk, msg, skb);
  err = static_cast<int>(copied);
  if (flags & MSG_TRUNC)
    err = static_cast<int>(skb->len);
out_free:
  skb_free_datagram(sk, skb);
  return err;

csum_copy_err:
  skb_kill_datagram(sk, skb, static_cast<unsigned int>(flags));
  // A blocking reader sees what looks like an ordinary failure.
  return (noblock || (flags & MSG_DONTWAIT)) ? -EAGAIN : -EHOSTUNREACH;
}

// ---- Options, controls and life cycle ------------------------------------------------------------------------

int rawv6_seticmpfilter(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  if (optname != ICMPV6_FILTER)
    return -ENOPROTOOPT;
  if (optlen > sizeof(icmp6_filter))
    optlen = sizeof(icmp6_filter);
  if (copy_from_user(&raw6_sk(sk)->filter, optval, optlen))
    return -EFAULT;
  return 0;
}

int rawv6_geticmpfilter(sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (optname != ICMPV6_FILTER)
    return -ENOPROTOOPT;
  int len;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  if (len > static_cast<int>(sizeof(icmp6_filter)))
    len = sizeof(icmp6_filter);
  if (copy_to_user(optlen, &len, sizeof(len)) ||
      copy_to_user(optval, &raw6_sk(sk)->filter, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

int do_rawv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  raw6_sock *rp = raw6_sk(sk);
  int val;
  if (optlen < sizeof(int))
    return -EINVAL;
  if (copy_from_user(&val, optval, sizeof(val)))
    return -EFAULT;
  switch (optname) {
    case IPV6_HDRINCL:
      if (sk->type != SOCK_RAW)
        return -EINVAL;
      inet_sk(sk)->hdrincl = val != 0;
      return 0;
    case IPV6_CHECKSUM:
      // ICMPv6's sum is fixed at level 41; level 255 may still move it.
      if (inet_num(sk) == IPPROTO_ICMPV6 && level == SOL_IPV6)
        return -EINVAL;
      if (val > 0 && (val & 1))
        return -EINVAL;
      if (val < 0) {
        rp->checksum = 0;
      } else {
        rp->checksum = 1;
        rp->offset = static_cast<u32>(val);
      }
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int rawv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  switch (level) {
    case SOL_RAW:
      break;
    case SOL_ICMPV6:
      if (inet_num(sk) != IPPROTO_ICMPV6)
        return -EOPNOTSUPP;
      return rawv6_seticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
      if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
        break;
      [[fallthrough]];
    default:
      return ipv6_setsockopt(sk, level, optname, optval, optlen);
  }
  return do_rawv6_setsockopt(sk, level, optname, optval, optlen);
}

int do_rawv6_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen) {
  raw6_sock *rp = raw6_sk(sk);
  int len, val;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  switch (optname) {
    case IPV6_HDRINCL:
      val = inet_sk(sk)->hdrincl;
      break;
    case IPV6_CHECKSUM:
      val = rp->checksum ? static_cast<int>(rp->offset) : -1;
      break;
    default:
      return -ENOPROTOOPT;
  }
  // At most the integer, read as an unsigned length.
  if (static_cast<unsigned int>(len) > sizeof(int))
    len = sizeof(int);
  if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

int rawv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  switch (level) {
    case SOL_RAW:
      break;
    case SOL_ICMPV6:
      if (inet_num(sk) != IPPROTO_ICMPV6)
        return -EOPNOTSUPP;
      return rawv6_geticmpfilter(sk, optname, optval, optlen);
    case SOL_IPV6:
      if (optname == IPV6_CHECKSUM || optname == IPV6_HDRINCL)
        break;
      [[fallthrough]];
    default:
      return ipv6_getsockopt(sk, level, optname, optval, optlen);
  }
  return do_rawv6_getsockopt(sk, optname, optval, optlen);
}

int rawv6_ioctl(sock *sk, int cmd, unsigned long arg) {
  auto *out = reinterpret_cast<int __user *>(arg);
  int amount;
  switch (cmd) {
    case SIOCOUTQ:
      amount = sk_wmem_alloc_get(sk);
      break;
    case SIOCINQ: {
      amount = 0;
      bh_guard bh;
      if (skbuff *skb = skb_peek(&sk->receive_queue))
        amount = static_cast<int>(skb->len);
      break;
    }
    default:
      return ip6mr_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
  }
  return copy_to_user(out, &amount, sizeof(amount)) ? -EFAULT : 0;
}

void rawv6_close(sock *sk, long) {
  if (inet_num(sk) == IPPROTO_RAW)
    ip6_ra_control(sk, -1);
  ip6mr_sk_done(sk);
  sk_common_release(sk);
}

void raw6_destroy(sock *sk) {
  {
    sock_lock_guard owner(sk);
    ip6_flush_pending_frames(sk);
  }
  inet6_destroy_sock(sk);
}

int rawv6_init_sk(sock *sk) {
  raw6_sock *rp = raw6_sk(sk);
  switch (inet_num(sk)) {
    case IPPROTO_ICMPV6:
      rp->checksum = 1;
      rp->offset = 2;
      break;
    case IPPROTO_MH:
      rp->checksum = 1;
      rp->offset = 4;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

proto rawv6_prot = {
    .close = rawv6_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .ioctl = rawv6_ioctl,
    .init = rawv6_init_sk,
    .destroy = raw6_destroy,
    .setsockopt = rawv6_setsockopt,
    .getsockopt = rawv6_getsockopt,
    .sendmsg = rawv6_sendmsg,
    .recvmsg = rawv6_recvmsg,
    .bind = rawv6_bind,
    .backlog_rcv = rawv6_rcv_skb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw6_sock),
    .h = &raw_v6_hashinfo,
    .name = "RAWv6",
    .diag_destroy = raw_abort,
};

// As the datagram operations, with the plain datagram poll: a raw socket
// has no UDP reader queue.
const proto_ops inet6_sockraw_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

// ---- /proc/net/raw6 ------------------------------------------------------------------------------------------

namespace {

int raw6_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, ip6_dgram_seq_header);
    return 0;
  }
  auto *sp = static_cast<sock *>(v);
  int bucket = static_cast<raw_iter_state *>(seq->private_data)->bucket;
  __ip6_dgram_sock_seq_show(seq, sp, inet_num(sp), 0, sk_rmem_alloc_get(sp), bucket);
  return 0;
}

const seq_operations raw6_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

int raw6_seq_open(inode *ino, file *f) { return raw_seq_open(ino, f, &raw_v6_hashinfo, &raw6_seq_ops); }

const file_operations raw6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw6_seq_open,
    .release = seq_release_net,
};

int raw6_init_net(net *n) {
  if (!proc_create("raw6", 0444, n->proc_net, &raw6_seq_fops))
    return -ENOMEM;
  return 0;
}

void raw6_exit_net(net *n) { remove_proc_entry("raw6", n->proc_net); }

pernet_operations raw6_net_ops = {
    .list = {}, .init = raw6_init_net, .exit = raw6_exit_net, .exit_batch = nullptr, .id = nullptr, .size = 0};

inet_protosw rawv6_protosw = {.list = {},
                              .type = SOCK_RAW,
                              .protocol = 0,
                              .prot = &rawv6_prot,
                              .ops = &inet6_sockraw_ops,
                              .flags = INET_PROTOSW_REUSE};

}  // namespace

int raw6_proc_init() { return register_pernet_subsys(&raw6_net_ops); }
void raw6_proc_exit() { unregister_pernet_subsys(&raw6_net_ops); }

int rawv6_init() { return inet6_register_protosw(&rawv6_protosw); }
void rawv6_exit() { inet6_unregister_protosw(&rawv6_protosw); }

}  // namespace zavik
