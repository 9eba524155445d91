// Raw IPv4 sockets: the table by protocol, delivery of copies of local
// datagrams and of ICMP errors, the ICMP type filter, sends with a header
// built here or by the user, and /proc/net/raw.

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/mroute.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/proc_fs.h>
#include <zavik/rtnetlink.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/termios.h>
#include <zavik/uaccess.h>
#include <zavik/uio.h>

namespace zavik {

raw_hashinfo raw_v4_hashinfo;

namespace {

struct sock *sk_of_node(hlist_node *n) { return n ? container_of(n, struct sock, node) : nullptr; }

// The sockets' routing flags: any source address for transparent sockets.
u8 raw_flowi_flags(struct sock *sk, bool hdrincl) {
  u8 f = (inet_sk(sk)->transparent || hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  return hdrincl ? static_cast<u8>(f | FLOWI_FLAG_KNOWN_NH) : f;
}

}  // namespace

int raw_hash_sk(struct sock *sk) {
  auto *h = static_cast<raw_hashinfo *>(sk->prot->h);
  hlist_head *head = &h->ht[inet_num(sk) & (RAW_HTABLE_SIZE - 1)];
  bh_guard bh;
  sock_hold(sk);
  hlist_add_head(&sk->node, head);
  sock_prot_inuse_add(sock_net(sk), sk->prot, 1);
  return 0;
}

void raw_unhash_sk(struct sock *sk) {
  bh_guard bh;
  if (hlist_unhashed(&sk->node))
    return;
  hlist_del_init(&sk->node);
  __sock_put(sk);
  sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

struct sock *__raw_v4_lookup(net *n, struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
                             int sdif) {
  for (; sk; sk = sk_of_node(sk->node.next)) {
    if (sock_net(sk) == n && inet_num(sk) == num && !(sk->daddr && sk->daddr != raddr) &&
        !(sk->rcv_saddr && sk->rcv_saddr != laddr) &&
        !(sk->bound_dev_if && sk->bound_dev_if != dif && sk->bound_dev_if != sdif))
      return sk;
  }
  return nullptr;
}

namespace {

// Whether the socket's filter rejects the ICMP message at the transport
// header (a message too short for its header is rejected too).
bool icmp_filter(const struct sock *sk, const skbuff *skb) {
  icmphdr hdr;
  if (skb_copy_bits(skb, skb_transport_offset(skb), &hdr, sizeof(hdr)))
    return true;
  if (hdr.type < 32)
    return (1u << hdr.type) & raw_sk(sk)->filter;
  return false;
}

int inet_iif(const skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  return rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
}

}  // namespace

int raw_local_deliver(skbuff *skb, int protocol) {
  hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
  if (hlist_empty(head))
    return 0;
  net *n = dev_net(skb->dev);
  const iphdr *iph = ip_hdr(skb);
  int dif = inet_iif(skb);
  int delivered = 0;
  struct sock *sk = __raw_v4_lookup(n, sk_of_node(head->first), iph->protocol, iph->saddr, iph->daddr, dif, 0);
  while (sk) {
    delivered = 1;
    if ((iph->protocol != IPPROTO_ICMP || !icmp_filter(sk, skb)) &&
        ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif, 0)) {
      if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
        raw_rcv(sk, clone);
    }
    sk = __raw_v4_lookup(n, sk_of_node(sk->node.next), iph->protocol, iph->saddr, iph->daddr, dif, 0);
  }
  return delivered;
}

int raw_rcv_skb(struct sock *sk, skbuff *skb) {
  ipv4_pktinfo_prepare(sk, skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return NET_RX_SUCCESS;
}

int raw_rcv(struct sock *sk, skbuff *skb) {
  ip_nf_reset_ct(skb);
  // The socket reads the whole datagram, header included.
  skb_push(skb, static_cast<unsigned int>(skb->data - skb_network_header(skb)));
  raw_rcv_skb(sk, skb);
  return 0;
}

namespace {

void raw_err(struct sock *sk, skbuff *skb, u32 info) {
  inet_sock *inet = inet_sk(sk);
  int type = icmp_hdr(skb)->type;
  int code = icmp_hdr(skb)->code;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
    ipv4_update_pmtu(skb, sock_net(sk), info, sk->bound_dev_if, sk->mark, static_cast<u8>(sk->protocol),
                     raw_flowi_flags(sk, inet->hdrincl));
  } else if (type == ICMP_REDIRECT) {
    ipv4_redirect(skb, sock_net(sk), sk->bound_dev_if, sk->mark, static_cast<u8>(sk->protocol),
                  raw_flowi_flags(sk, inet->hdrincl));
    return;
  }
  if (!inet->recverr && sk->state != TCP_ESTABLISHED)
    return;
  int err;
  bool harderr = false;
  switch (type) {
    case ICMP_SOURCE_QUENCH:
      return;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      err = EHOSTUNREACH;
      if (code > NR_ICMP_UNREACH)
        break;
      if (code == ICMP_FRAG_NEEDED) {
        harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
        err = EMSGSIZE;
      } else {
        err = icmp_err_convert[code].errno_;
        harderr = icmp_err_convert[code].fatal;
      }
      break;
    default:
      err = EHOSTUNREACH;
      break;
  }
  if (inet->recverr) {
    auto *iph = reinterpret_cast<const iphdr *>(skb->data);
    u8 *payload = skb->data + (inet->hdrincl ? 0 : iph->ihl * 4);
    ip_icmp_error(sk, skb, err, 0, info, payload);
  }
  if (inet->recverr || harderr) {
    sk->err = err;
    sk->error_report(sk);
  }
}

}  // namespace

void raw_icmp_error(skbuff *skb, int protocol, u32 info) {
  hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
  if (hlist_empty(head))
    return;
  net *n = dev_net(skb->dev);
  int dif = skb->dev->ifindex;
  auto *iph = reinterpret_cast<const iphdr *>(skb->data);
  struct sock *sk = __raw_v4_lookup(n, sk_of_node(head->first), iph->protocol, iph->daddr, iph->saddr, dif, 0);
  while (sk) {
    raw_err(sk, skb, info);
    iph = reinterpret_cast<const iphdr *>(skb->data);
    sk = __raw_v4_lookup(n, sk_of_node(sk->node.next), iph->protocol, iph->daddr, iph->saddr, dif, 0);
  }
}

// ---- Sending ------------------------------------------------------------------------

void ip_sock_options_copy(inet_sock *inet, ipcm_cookie *ipc, ip_options_copy *copy) {
  if (ipc->opt)
    return;
  rcu_read_guard rcu;
  ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
  if (inet_opt) {
    memcpy(copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
    ipc->opt = &copy->opt;
  }
}

u8 ip_send_route_params(struct sock *sk, const msghdr *msg, ipcm_cookie *ipc, __be32 daddr, __be32 *saddr,
                        bool strict) {
  inet_sock *inet = inet_sk(sk);
  u8 tos = static_cast<u8>(((ipc->tos != -1) ? ipc->tos : inet->tos) & IPTOS_RT_MASK);
  if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
      (strict && ipc->opt && ipc->opt->opt.is_strictroute))
    tos |= 1;  // the destination is on link
  if (ipv4_is_multicast(daddr)) {
    if (!ipc->oif)
      ipc->oif = inet->mc_index;
    if (!*saddr)
      *saddr = inet->mc_addr;
  } else if (!ipc->oif) {
    ipc->oif = inet->uc_index;
  }
  return tos;
}

namespace {


int raw_probe_proto_opt(raw_frag_vec *rfv, flowi4 *fl4) {
  if (fl4->flowi4_proto != IPPROTO_ICMP)
    return 0;
  rfv->hlen = 2;
  if (!copy_from_iter_full(rfv->hdr, 2, &rfv->msg->msg_iter))
    return -EFAULT;
  fl4->uli.ports.dport = htons(static_cast<u16>(rfv->hdr[0] << 8 | rfv->hdr[1]));
  return 0;
}

}  // namespace

int raw_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  auto *rfv = static_cast<raw_frag_vec *>(from);
  if (offset < rfv->hlen) {
    int copy = rfv->hlen - offset < len ? rfv->hlen - offset : len;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
      memcpy(to, rfv->hdr + offset, copy);
    else
      skb->csum = csum_block_add(skb->csum, csum_partial_copy_nocheck(rfv->hdr + offset, to, copy, 0), odd);
    odd = 0;
    offset += copy;
    to += copy;
    len -= copy;
    if (!len)
      return 0;
  }
  offset -= rfv->hlen;
  return ip_generic_getfrag(rfv->msg, to, offset, len, odd, skb);
}

namespace {

int raw_dst_output(net *n, struct sock *sk, skbuff *skb) { return skb_dst(skb)->output(n, sk, skb); }

// A datagram whose IPv4 header the user wrote.
int raw_send_hdrinc(struct sock *sk, flowi4 *fl4, msghdr *msg, size_t length, ipv4_route **rtp, unsigned int flags,
                    const sockcm_cookie *sockc) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  ipv4_route *rt = *rtp;
  net_device *dev = rt->dst.dev;
  if (length > dev->mtu) {
    ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->sk.dport, dev->mtu);
    return -EMSGSIZE;
  }
  if (length < sizeof(iphdr))
    return -EINVAL;
  if (flags & MSG_PROBE)
    return 0;
  int hlen = static_cast<int>(ll_reserved_space(dev));
  int tlen = dev->needed_tailroom;
  int err = 0;
  skbuff *skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
  if (!skb)
    goto error;
  skb_reserve(skb, hlen);
  skb->priority = sk->priority;
  skb->mark = sockc->mark;
  __sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
  skb->refdst = reinterpret_cast<unsigned long>(&rt->dst);
  *rtp = nullptr;
  skb_reset_network_header(skb);
  {
    iphdr *iph = ip_hdr(skb);
    skb_put(skb, static_cast<unsigned int>(length));
    skb->ip_summed = CHECKSUM_NONE;
    skb->transport_header = skb->network_header;
    err = -EFAULT;
    if (!copy_from_iter_full(iph, length, &msg->msg_iter))
      goto error_free;
    unsigned int iphlen = iph->ihl * 4u;
    err = -EINVAL;
    if (iphlen > length)
      goto error_free;
    if (iphlen >= sizeof(*iph)) {
      if (!iph->saddr)
        iph->saddr = fl4->saddr;
      iph->check = 0;
      iph->tot_len = htons(static_cast<u16>(length));
      if (!iph->id) {
        if ((iph->frag_off & htons(IP_DF)) && !skb_is_gso(skb) && !skb->ignore_df) {
          iph->id = 0;
        } else {
          iphdr_id_fields f = {0, iph->protocol, iph->saddr, iph->daddr};
          __ip_select_ident(n, &f, 1);
          iph->id = f.id;
        }
      }
      iph->check = ip_fast_csum(iph, iph->ihl);
      skb->transport_header = static_cast<u16>(skb->transport_header + iphlen);
      if (iph->protocol == IPPROTO_ICMP && length >= iphlen + sizeof(icmphdr))
        icmp_out_count(n, icmp_hdr(skb)->type);
    }
  }
  err = ip_nf_hook(NF_INET_LOCAL_OUT, n, sk, skb, nullptr, dev, raw_dst_output);
  if (err > 0)
    err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
  if (err)
    goto error;
  return 0;
error_free:
  kfree_skb(skb);
error:
  if (err == -ENOBUFS && !inet->recverr)
    err = 0;
  return err;
}

int raw_sendmsg(struct sock *sk, msghdr *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  net *n = sock_net(sk);
  if (len > 0xFFFF)
    return -EMSGSIZE;
  if (msg->msg_flags & MSG_OOB)
    return -EOPNOTSUPP;
  // Read once: the option may change under a concurrent setsockopt.
  bool hdrincl = inet->hdrincl;
  __be32 daddr;
  if (msg->msg_namelen) {
    if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_in)))
      return -EINVAL;
    sockaddr_in usin;
    memcpy(&usin, msg->msg_name, sizeof(usin));
    if (usin.sin_family != AF_INET) {
      static bool warned;
      if (!warned) {
        warned = true;
        pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
      }
      if (usin.sin_family)
        return -EAFNOSUPPORT;
    }
    daddr = usin.sin_addr;
  } else {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    daddr = sk->daddr;
  }

  ipcm_cookie ipc;
  ipcm_init_sk(&ipc, inet);
  bool free_opt = false;
  ip_options_copy opt_copy;
  if (msg->msg_controllen) {
    int err = ip_cmsg_send(sk, msg, &ipc, false);
    if (err)
      return err;
    if (ipc.opt)
      free_opt = true;
  }
  int err = 0;
  ipv4_route *rt = nullptr;
  __be32 saddr = ipc.addr;
  ipc.addr = 0;
  ip_sock_options_copy(inet, &ipc, &opt_copy);
  u8 tos;
  u32 flags;
  flowi4 fl4 = {};
  raw_frag_vec rfv = {msg, {0, 0}, 0};
  if (ipc.opt) {
    err = -EINVAL;
    // Options come in the user's own header.
    if (hdrincl)
      goto done;
    if (ipc.opt->opt.srr) {
      if (!daddr)
        goto done;
      daddr = ipc.opt->opt.faddr;
    }
  }
  tos = ip_send_route_params(sk, msg, &ipc, daddr, &saddr, false);
  fl4.flowi4_oif = ipc.oif;
  fl4.flowi4_mark = ipc.sockc.mark;
  fl4.flowi4_uid = sk->uid;
  fl4.flowi4_tos = tos;
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4.flowi4_proto = hdrincl ? 255 : static_cast<u8>(sk->protocol);
  fl4.flowi4_flags = raw_flowi_flags(sk, hdrincl);
  fl4.daddr = daddr;
  fl4.saddr = saddr;
  if (!hdrincl) {
    err = raw_probe_proto_opt(&rfv, &fl4);
    if (err)
      goto done;
  }
  rt = ip_route_output_flow(n, &fl4, sk);
  if (IS_ERR(rt)) {
    err = PTR_ERR(rt);
    rt = nullptr;
    goto done;
  }
  err = -EACCES;
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
    goto done;
  if ((msg->msg_flags & MSG_CONFIRM) && rt->dst.ops->confirm_neigh)
    rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
  flags = msg->msg_flags;
  if (hdrincl) {
    err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, flags, &ipc.sockc);
  } else {
    if (!ipc.addr)
      ipc.addr = fl4.daddr;
    __sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
    sock_lock_guard owner(sk);
    err = ip_append_data(sk, &fl4, raw_getfrag, &rfv, static_cast<int>(len), 0, &ipc, &rt, flags);
    if (err) {
      ip_flush_pending_frames(sk);
    } else if (!(flags & MSG_MORE)) {
      err = ip_push_pending_frames(sk, &fl4);
      if (err == -ENOBUFS && !inet->recverr)
        err = 0;
    }
  }
done:
  if (free_opt)
    kfree(ipc.opt);
  ip_rt_put(rt);
  return err < 0 ? err : static_cast<int>(len);
}

int raw_recvmsg(struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len) {
  inet_sock *inet = inet_sk(sk);
  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE)
    return ip_recv_error(sk, msg, static_cast<int>(len), addr_len);
  int err = 0;
  skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
  if (!skb)
    return err;
  size_t copied = skb->len;
  if (len < copied) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
  if (!err) {
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (msg->msg_name) {
      sockaddr_in sin = {};
      sin.sin_family = AF_INET;
      sin.sin_addr = ip_hdr(skb)->saddr;
      memcpy(msg->msg_name, &sin, sizeof(sin));
      *addr_len = sizeof(sin);
    }
    if (inet->cmsg_flags)
      ip_cmsg_recv(msg, skb);
    if (flags & MSG_TRUNC)
      copied = skb->len;
  }
  skb_free_datagram(sk, skb);
  return err ? err : static_cast<int>(copied);
}

int raw_bind(struct sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  if (sk->state != TCP_CLOSE || addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return -EINVAL;
  sockaddr_in addr;
  memcpy(&addr, uaddr, sizeof(addr));
  unsigned int type = inet_addr_type_table(sock_net(sk), addr.sin_addr, RT_TABLE_LOCAL);
  if (addr.sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
    return -EADDRNOTAVAIL;
  sk->rcv_saddr = inet->inet_saddr = addr.sin_addr;
  if (type == RTN_MULTICAST || type == RTN_BROADCAST)
    inet->inet_saddr = 0;  // replies leave from the route's source
  sk_dst_reset(sk);
  return 0;
}

// ---- Options, ioctls and life cycle ---------------------------------------------------

int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level != SOL_RAW)
    return ip_setsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER)
    return -ENOPROTOOPT;
  if (inet_num(sk) != IPPROTO_ICMP)
    return -EOPNOTSUPP;
  if (optlen > sizeof(u32))
    optlen = sizeof(u32);
  return copy_from_user(&raw_sk(sk)->filter, optval, optlen) ? -EFAULT : 0;
}

int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level != SOL_RAW)
    return ip_getsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER)
    return -ENOPROTOOPT;
  if (inet_num(sk) != IPPROTO_ICMP)
    return -EOPNOTSUPP;
  int len;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  if (len > static_cast<int>(sizeof(u32)))
    len = sizeof(u32);
  if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &raw_sk(sk)->filter, len))
    return -EFAULT;
  return 0;
}

int raw_ioctl(struct sock *sk, int cmd, unsigned long arg) {
  auto *out = reinterpret_cast<int __user *>(arg);
  if (static_cast<unsigned int>(cmd) == TIOCOUTQ) {
    int amount = sk_wmem_alloc_get(sk);
    return copy_to_user(out, &amount, sizeof(amount)) ? -EFAULT : 0;
  }
  if (static_cast<unsigned int>(cmd) == FIONREAD) {
    int amount = 0;
    {
      bh_guard bh;
      if (skbuff *skb = skb_peek(&sk->receive_queue))
        amount = static_cast<int>(skb->len);
    }
    return copy_to_user(out, &amount, sizeof(amount)) ? -EFAULT : 0;
  }
  return ipmr_ioctl(sk, cmd, reinterpret_cast<void __user *>(arg));
}

int raw_init(struct sock *sk) {
  if (inet_num(sk) == IPPROTO_ICMP)
    raw_sk(sk)->filter = 0;
  return 0;
}

void raw_close(struct sock *sk, long) {
  rtnl_lock();
  ip_ra_control(sk, 0, nullptr);
  rtnl_unlock();
  sk_common_release(sk);
}

void raw_destroy(struct sock *sk) {
  sock_lock_guard owner(sk);
  ip_flush_pending_frames(sk);
}

}  // namespace

int raw_abort(struct sock *sk, int err) {
  sock_lock_guard owner(sk);
  sk->err = err;
  sk->error_report(sk);
  __udp_disconnect(sk, 0);
  return 0;
}

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_sock),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
    .diag_destroy = raw_abort,
};

// ---- /proc/net/raw -------------------------------------------------------------------

namespace {

raw_iter_state *raw_seq_private(seq_file *seq) { return static_cast<raw_iter_state *>(seq->private_data); }

struct sock *raw_get_first(seq_file *seq) {
  raw_iter_state *state = raw_seq_private(seq);
  for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
    for (hlist_node *n = state->h->ht[state->bucket].first; n; n = n->next) {
      struct sock *sk = sk_of_node(n);
      if (sock_net(sk) == state->n)
        return sk;
    }
  }
  return nullptr;
}

struct sock *raw_get_next(seq_file *seq, struct sock *sk) {
  raw_iter_state *state = raw_seq_private(seq);
  sk = sk_of_node(sk->node.next);
  for (;;) {
    while (sk && sock_net(sk) != state->n)
      sk = sk_of_node(sk->node.next);
    if (sk)
      return sk;
    if (++state->bucket >= RAW_HTABLE_SIZE)
      return nullptr;
    sk = sk_of_node(state->h->ht[state->bucket].first);
  }
}

struct sock *raw_get_idx(seq_file *seq, loff_t pos) {
  struct sock *sk = raw_get_first(seq);
  while (sk && pos && (sk = raw_get_next(seq, sk)) != nullptr)
    --pos;
  return pos ? nullptr : sk;
}

int raw_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode ref pointer drops\n");
    return 0;
  }
  auto *sp = static_cast<struct sock *>(v);
  int i = raw_seq_private(seq)->bucket;
  seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d\n", i,
             static_cast<unsigned int>(sp->rcv_saddr), static_cast<unsigned int>(inet_num(sp)),
             static_cast<unsigned int>(sp->daddr), 0u, static_cast<unsigned int>(sp->state), sk_wmem_alloc_get(sp),
             sk_rmem_alloc_get(sp), 0, 0ul, 0, sock_i_uid(sp), 0, sock_i_ino(sp), atomic_read(&sp->refcnt),
             static_cast<void *>(sp), atomic_read(&sp->drops));
  return 0;
}

const seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_show,
};

int raw_v4_seq_open(inode *ino, file *f) { return raw_seq_open(ino, f, &raw_v4_hashinfo, &raw_seq_ops); }

const file_operations raw_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = raw_v4_seq_open,
    .release = seq_release_net,
};

int raw_init_net(net *n) {
  if (!proc_create("raw", 0444, n->proc_net, &raw_seq_fops))
    return -ENOMEM;
  return 0;
}

void raw_exit_net(net *n) { remove_proc_entry("raw", n->proc_net); }

pernet_operations raw_net_ops = {
    .list = {}, .init = raw_init_net, .exit = raw_exit_net, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

void *raw_seq_start(seq_file *seq, loff_t *pos) {
  return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == SEQ_START_TOKEN ? raw_get_first(seq) : raw_get_next(seq, static_cast<struct sock *>(v));
}

void raw_seq_stop(seq_file *, void *) {}

int raw_seq_open(inode *ino, file *f, raw_hashinfo *h, const seq_operations *ops) {
  int err = seq_open_net(ino, f, ops, sizeof(raw_iter_state));
  if (err)
    return err;
  auto *state = raw_seq_private(static_cast<seq_file *>(f->private_data));
  state->n = static_cast<net *>(proc_get_parent_data(ino));
  state->h = h;
  state->bucket = 0;
  return 0;
}

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit() { unregister_pernet_subsys(&raw_net_ops); }

}  // namespace zavik
