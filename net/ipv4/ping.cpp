// Ping sockets: unprivileged ICMP echo. The socket's local "port" is the
// echo identifier; requests carry it and replies and errors are matched by
// it. The table, identifier allocation, receive and error paths are shared
// with the IPv6 ping sockets. /proc/net/icmp lists the IPv4 ones.

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip6_datagram.h>
#include <net/icmpv6.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/bottom_half.h>
#include <zavik/cred.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/fs.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/netdevice.h>
#include <zavik/proc_fs.h>
#include <zavik/sched.h>
#include <zavik/seq_file.h>
#include <zavik/slab.h>
#include <zavik/seqlock.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/uio.h>

namespace zavik {

namespace {

// Keeps ICMP echo sockets in one hash table keyed by identifier and moves messages between them
// and the IP layer. ping_bind checks an address and has ping_get_port choose or claim the
// identifier; ping_get_port enters the socket into the table with a reference, which ping_unhash
// gives back. A send reads the user's header first, pulls the payload through ping_getfrag while
// summing it, and writes the finished header last. Replies and ICMP errors both find their socket
// with ping_lookup, whose result is held and must be put by the caller. IPv6 specifics go through
// pingv6_ops, and the seq_file functions walk the same table to print it.
constexpr int PING_HTABLE_SIZE = 64;
// Masking replaces a modulo, so the table size must stay a power of two.
constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

struct {
  hlist_head hash[PING_HTABLE_SIZE];
} ping_table;
// The last identifier chosen automatically, shared by all namespaces. Binding to an explicit
// identifier leaves it unchanged.
u16 ping_port_rover;

// The namespace takes no part in the hash, so each walk must compare sock_net itself. Identifiers
// 1, 65 and 129 all land in bucket 1, so the identifier needs comparing too.
hlist_head *ping_hashslot(net *, unsigned int num) { return &ping_table.hash[num & PING_HTABLE_MASK]; }

// The null test ends the list walks: container_of applied to a null node would give a bad non-null
// pointer.
struct sock *sk_of_node(hlist_node *n) { return n ? container_of(n, struct sock, node) : nullptr; }

// Accepts echo requests with code 0 and nothing else. It is applied both to the header a user
// wants to send and to the request quoted inside an ICMP error.
bool ping_supported(int family, int type, int code) {
  return (family == AF_INET && type == ICMP_ECHO && code == 0) ||
         (family == AF_INET6 && type == ICMPV6_ECHO_REQUEST && code == 0);
}

// The stand-by IPv6 calls, until the IPv6 ping sockets install theirs.
int dummy_ipv6_recv_error(sock *, msghdr *, int, int *) { return -EAFNOSUPPORT; }
void dummy_ip6_datagram_recv_ctl(sock *, msghdr *, skbuff *) {}
// The negative result makes ping_err drop the error, since it can't be converted.
int dummy_icmpv6_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void dummy_ipv6_icmp_error(sock *, skbuff *, int, __be16, u32, u8 *) {}
// Zero means the address isn't the host's, so ping_check_bind_addr6 then refuses a specific IPv6
// address unless a nonlocal bind is allowed.
int dummy_ipv6_chk_addr(net *, const in6_addr *, const net_device *, int) { return 0; }

}  // namespace

// Filled from the start, so callers use the pointers without testing them for null.
pingv6_ops_t pingv6_ops = {
    .ipv6_recv_error = dummy_ipv6_recv_error,
    .ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl,
    .ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl,
    .icmpv6_err_convert = dummy_icmpv6_err_convert,
    .ipv6_icmp_error = dummy_ipv6_icmp_error,
    .ipv6_chk_addr = dummy_ipv6_chk_addr,
};

void pingv6_ops_reset() {
  pingv6_ops.ipv6_recv_error = dummy_ipv6_recv_error;
  pingv6_ops.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl;
  pingv6_ops.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl;
  pingv6_ops.icmpv6_err_convert = dummy_icmpv6_err_convert;
  pingv6_ops.ipv6_icmp_error = dummy_ipv6_icmp_error;
  pingv6_ops.ipv6_chk_addr = dummy_ipv6_chk_addr;
}

// ---- The table ---------------------------------------------------------------------

int ping_get_port(struct sock *sk, unsigned short ident) {
  net *n = sock_net(sk);
  // Held from the search to the insertion, so receive processing on this CPU can't run between the
  // two.
  bh_guard bh;
  hlist_head *hlist;
  if (ident == 0) {
    // The cast wraps: after 65535 the sum is 0, which the loop turns into 1. The 65536 steps cover
    // all 65535 usable identifiers, one of them twice.
    u16 result = static_cast<u16>(ping_port_rover + 1);
    bool found_free = false;
    for (u32 i = 0; i < (1u << 16); i++, result++) {
      if (!result)
        result++;  // identifier 0 means "choose one"
      hlist = ping_hashslot(n, result);
      bool used = false;
      for (hlist_node *p = hlist->first; p; p = p->next) {
        struct sock *sk2 = sk_of_node(p);
        // An automatic choice ignores the reuse flags: one holder in this namespace is enough to
        // pass the identifier over.
        if (sock_net(sk2) == n && inet_num(sk2) == result) {
          used = true;
          break;
        }
      }
      if (!used) {
        found_free = true;
        break;
      }
    }
    if (!found_free)
      return 1;
    // hlist still points at the bucket of the chosen identifier, and the insertion below relies on
    // that.
    ident = ping_port_rover = result;
  } else {
    hlist = ping_hashslot(n, ident);
    for (hlist_node *p = hlist->first; p; p = p->next) {
      struct sock *sk2 = sk_of_node(p);
      // Two sockets may share an identifier when both have reuse set. ping_lookup then returns the
      // first match in the bucket, and newer entries are added at the head.
      if (sock_net(sk2) == n && inet_num(sk2) == ident && sk2 != sk && (!sk2->reuse || !sk->reuse))
        return 1;
    }
  }
  inet_num(sk) = ident;
  // Linking a node twice would corrupt the list. The reference and the in-use count are taken once
  // per insertion, and ping_unhash undoes both.
  if (hlist_unhashed(&sk->node)) {
    sock_hold(sk);
    hlist_add_head(&sk->node, hlist);
    sock_prot_inuse_add(n, sk->prot, 1);
  }
  return 0;
}

// Returns early for a socket that isn't in the table, so it can be called for unbound sockets and
// repeatedly.
void ping_unhash(struct sock *sk) {
  bh_guard bh;
  if (hlist_unhashed(&sk->node))
    return;
  hlist_del_init(&sk->node);
  // This drops the table's reference, yet the socket is still written below, so the caller must
  // hold a reference of its own.
  sock_put(sk);
  inet_num(sk) = 0;
  inet_sk(sk)->inet_sport = 0;
  sock_prot_inuse_add(sock_net(sk), sk->prot, -1);
}

// Ping sockets enter the table only through get_port.
int ping_hash(struct sock *) { return 0; }

// The first socket holding ident that accepts skb's destination and
// device, held; NULL when none.
static struct sock *ping_lookup(net *n, skbuff *skb, u16 ident) {
  // A packet without a device gets index 0 and so matches just the sockets that aren't bound to a
  // device.
  int dif = skb->dev ? skb->dev->ifindex : 0;
  bh_guard bh;
  for (hlist_node *p = ping_hashslot(n, ident)->first; p; p = p->next) {
    struct sock *sk = sk_of_node(p);
    if (sock_net(sk) != n || inet_num(sk) != ident)
      continue;
    // The socket's family must match the packet's protocol. A socket bound to the zero address
    // accepts every destination address; otherwise the address must be equal.
    if (skb->protocol == htons(ETH_P_IP) && sk->family == AF_INET) {
      if (sk->rcv_saddr && sk->rcv_saddr != ip_hdr(skb)->daddr)
        continue;
    } else if (skb->protocol == htons(ETH_P_IPV6) && sk->family == AF_INET6) {
      in6_addr bound = sk_v6_rcv_saddr(sk);
      if (!ipv6_addr_any(&bound) && !ipv6_addr_equal(&bound, &ipv6_hdr(skb)->daddr))
        continue;
    } else {
      continue;
    }
    if (sk->bound_dev_if && sk->bound_dev_if != dif)
      continue;
    // Taken while bottom halves are still off, so the socket outlives the guard. ping_rcv and
    // ping_err put it when they are done.
    sock_hold(sk);
    return sk;
  }
  return nullptr;
}

// ---- Creation and binding ------------------------------------------------------------

static bool ping_group_allowed(net *n) {
  kgid_t low, high;
  unsigned int seq;
  // Both limits must come from the same update, so they are read again if a writer was active in
  // between.
  do {
    seq = read_seqbegin(&n->ipv4.ping_group_range.lock);
    low = n->ipv4.ping_group_range.range[0];
    high = n->ipv4.ping_group_range.range[1];
  } while (read_seqretry(&n->ipv4.ping_group_range.lock, seq));
  const cred *c = current_cred();
  // Both ends are inclusive. A range with low above high, such as 1 to 0, admits no group at all.
  if (low <= c->egid && c->egid <= high)
    return true;
  const group_info *gi = c->group_info;
  for (int i = 0; gi && i < gi->ngroups; i++) {
    if (low <= gi->gid[i] && gi->gid[i] <= high)
      return true;
  }
  return false;
}

// The group check uses the credentials of the task creating the socket; a refusal makes creation
// fail with -EACCES.
int ping_init_sock(struct sock *sk) {
  if (sk->family == AF_INET6)
    sk->ipv6only = 1;
  return ping_group_allowed(sock_net(sk)) ? 0 : -EACCES;
}

void ping_close(struct sock *sk, long) { sk_common_release(sk); }

static int ping_check_bind_addr(struct sock *sk, const sockaddr *uaddr, int addr_len, sockaddr_in *addr) {
  if (addr_len < static_cast<int>(sizeof(sockaddr_in)))
    return -EINVAL;
  memcpy(addr, uaddr, sizeof(*addr));
  // AF_UNSPEC passes when the address is zero, meaning any local address.
  if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr == 0))
    return -EAFNOSUPPORT;
  net *n = sock_net(sk);
  // The zero address skips the lookup and counts as local, so it passes the tests below.
  unsigned int type = addr->sin_addr ? inet_addr_type(n, addr->sin_addr) : RTN_LOCAL;
  inet_sock *inet = inet_sk(sk);
  // Tested before the nonlocal settings, so those can't permit a multicast or broadcast source.
  if (type == RTN_MULTICAST || type == RTN_BROADCAST)
    return -EADDRNOTAVAIL;
  if (type != RTN_LOCAL && !n->ipv4.sysctl_ip_nonlocal_bind && !inet->freebind && !inet->transparent)
    return -EADDRNOTAVAIL;
  return 0;
}

// The IPv6 form: the unspecified address or one of the host's unicast
// addresses; *dif gets the device a scoped address names.
static int ping_check_bind_addr6(struct sock *sk, const sockaddr *uaddr, int addr_len, sockaddr_in6 *addr,
                                 int *dif) {
  if (addr_len < static_cast<int>(sizeof(sockaddr_in6)))
    return -EINVAL;
  memcpy(addr, uaddr, sizeof(*addr));
  if (addr->sin6_family != AF_INET6)
    return -EAFNOSUPPORT;
  in6_addr a;
  memcpy(&a, addr->sin6_addr, sizeof(a));
  int addr_type = ipv6_addr_type(&a);
  if (addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_UNICAST))
    return -EADDRNOTAVAIL;
  if (addr_type & IPV6_ADDR_MAPPED)
    return -EADDRNOTAVAIL;
  net *n = sock_net(sk);
  // A scoped address is ambiguous without its interface, so a scope id is required. It replaces
  // the device index that ping_bind preset from the socket.
  if (__ipv6_addr_needs_scope_id(addr_type)) {
    if (!addr->sin6_scope_id)
      return -EINVAL;
    *dif = static_cast<int>(addr->sin6_scope_id);
  }
  // dev_get_by_index_rcu takes no reference, so the read section has to last until ipv6_chk_addr
  // has used the device.
  rcu_read_guard rcu;
  const net_device *dev = nullptr;
  if (*dif) {
    dev = dev_get_by_index_rcu(n, *dif);
    if (!dev)
      return -ENODEV;
  }
  inet_sock *inet = inet_sk(sk);
  if (addr_type != IPV6_ADDR_ANY && !n->ipv6.sysctl.ip_nonlocal_bind && !inet->freebind && !inet->transparent &&
      !pingv6_ops.ipv6_chk_addr(n, &a, dev, 0))
    return -EADDRNOTAVAIL;
  return 0;
}

// The address is checked before the socket lock is taken; the rest runs under it. A socket that
// already has an identifier gets -EINVAL, and an identifier that can't be had gives -EADDRINUSE.
int ping_bind(struct sock *sk, sockaddr *uaddr, int addr_len) {
  inet_sock *inet = inet_sk(sk);
  sockaddr_in addr = {};
  sockaddr_in6 addr6 = {};
  int dif = sk->bound_dev_if;
  bool v6 = sk->family == AF_INET6;
  int err = v6 ? ping_check_bind_addr6(sk, uaddr, addr_len, &addr6, &dif)
               : ping_check_bind_addr(sk, uaddr, addr_len, &addr);
  if (err)
    return err;
  lock_sock(sk);
  int old_dif = sk->bound_dev_if;
  err = -EINVAL;
  if (inet_num(sk) != 0)
    goto out;
  {
    err = -EADDRINUSE;
    unsigned short snum = ntohs(v6 ? addr6.sin6_port : addr.sin_port);
    in6_addr a6 = {};
    if (v6) {
      memcpy(&a6, addr6.sin6_addr, sizeof(a6));
      // The address and device are set before ping_get_port, because that call makes the socket
      // visible to ping_lookup. With the address still zero, it could receive replies sent to
      // other addresses.
      sk_set_v6_rcv_saddr(sk, &a6);
      inet6_sk(sk)->saddr = a6;
      sk->bound_dev_if = dif;
    } else {
      sk->rcv_saddr = inet->inet_saddr = addr.sin_addr;
    }
    if (ping_get_port(sk, snum) != 0) {
      // Undoes the early settings. inet_num needs no reset, as ping_get_port sets it after its
      // last failure point.
      sk->bound_dev_if = old_dif;
      sk->rcv_saddr = inet->inet_saddr = 0;
      if (v6) {
        in6_addr any = {};
        sk_set_v6_rcv_saddr(sk, &any);
        inet6_sk(sk)->saddr = any;
      }
      goto out;
    }
    // The lock bits record what the user chose: port 0 asks for an automatic identifier and leaves
    // the port bit unset.
    if (snum)
      sk->userlocks |= SOCK_BINDPORT_LOCK;
    if (sk->rcv_saddr || (v6 && !ipv6_addr_any(&a6)))
      sk->userlocks |= SOCK_BINDADDR_LOCK;
    // The network-order copy of the identifier, which sending puts into the echo header as it
    // stands.
    inet->inet_sport = htons(inet_num(sk));
    sk->daddr = 0;
    sk->dport = 0;
    // A cached route may rest on the earlier source address or device.
    sk_dst_reset(sk);
    err = 0;
  }
out:
  release_sock(sk);
  return err;
}

// ---- Sending ----------------------------------------------------------------------------

namespace {

// Checks and reads the user's ICMP header, leaving the message at the data.
}  // namespace

// len counts the ICMP header as well as the payload, so it must lie between icmph_len and 65535.
// Copying the header advances the iterator, and ping_getfrag later continues at the payload.
int ping_common_sendmsg(int family, msghdr *msg, size_t len, void *user_icmph, size_t icmph_len) {
  if (len > 0xFFFF)
    return -EMSGSIZE;
  if (len < icmph_len)
    return -EINVAL;
  if (msg->msg_flags & MSG_OOB)
    return -EOPNOTSUPP;
  if (!copy_from_iter_full(user_icmph, icmph_len, &msg->msg_iter))
    return -EFAULT;
  // Type and code are the first two bytes in ICMP and ICMPv6 alike, so one header type serves to
  // read both.
  auto *h = static_cast<const icmphdr *>(user_icmph);
  if (!ping_supported(family, h->type, h->code))
    return -EINVAL;
  return 0;
}

// The first fragment leaves room for the header, written at the end.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int, skbuff *skb) {
  auto *pfh = static_cast<pingfakehdr *>(from);
  // offset counts from the ICMP header. For a first fragment of 64 bytes, 56 payload bytes are
  // copied to position 8 and the header's 8 bytes stay unwritten. Calls must come in message
  // order, because the iterator is simply consumed and the sum carried on.
  if (offset == 0) {
    fraglen -= static_cast<int>(sizeof(icmphdr));
    if (fraglen < 0)
      return -EINVAL;
    if (!csum_and_copy_from_iter_full(to + sizeof(icmphdr), fraglen, &pfh->wcheck, &pfh->msg->msg_iter))
      return -EFAULT;
  } else if (offset < static_cast<int>(sizeof(icmphdr))) {
    // An offset of 1 to 7 would split the header between fragments.
    return -EINVAL;
  } else if (!csum_and_copy_from_iter_full(to, fraglen, &pfh->wcheck, &pfh->msg->msg_iter)) {
    return -EFAULT;
  }
  // ICMPv6 sums the queued buffers when it sends: each keeps its own part.
  if (pfh->family == AF_INET6) {
    // Moves this piece's sum to its buffer and clears the running sum, so that the next piece
    // doesn't count it again.
    skb->csum = csum_add(skb->csum, pfh->wcheck);
    skb->ip_summed = CHECKSUM_NONE;
    pfh->wcheck = 0;
  }
  return 0;
}

namespace {

// The checksum covers header and payload, so it can be finished only after ip_append_data has
// copied every fragment. The header is summed with its checksum field still zero, then copied into
// the first queued buffer.
int ping_v4_push_pending_frames(struct sock *sk, pingfakehdr *pfh, flowi4 *fl4) {
  skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb)
    return 0;
  pfh->wcheck = csum_partial(&pfh->icmph, sizeof(icmphdr), pfh->wcheck);
  pfh->icmph.checksum = csum_fold(pfh->wcheck);
  memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(icmphdr));
  skb->ip_summed = CHECKSUM_NONE;
  return ip_push_pending_frames(sk, fl4);
}

}  // namespace

// Returns the full length including the ICMP header, or a negative error. Once the options are set
// up, failures leave through out, which releases the route and any options from the control
// message.
static int ping_v4_sendmsg(struct sock *sk, msghdr *msg, size_t len) {
  net *n = sock_net(sk);
  inet_sock *inet = inet_sk(sk);
  icmphdr user_icmph;
  int err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
  if (err)
    return err;
  __be32 daddr;
  if (msg->msg_name) {
    if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_in)))
      return -EINVAL;
    sockaddr_in usin;
    memcpy(&usin, msg->msg_name, sizeof(usin));
    if (usin.sin_family != AF_INET)
      return -EAFNOSUPPORT;
    daddr = usin.sin_addr;
  } else {
    // Without a destination in the call the socket must be connected; TCP_ESTABLISHED marks that
    // state here too.
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    daddr = sk->daddr;
  }
  ipcm_cookie ipc;
  ipcm_init_sk(&ipc, inet);
  bool free_opt = false;
  ip_options_copy opt_copy;
  if (msg->msg_controllen) {
    err = ip_cmsg_send(sk, msg, &ipc, false);
    if (err)
      return err;
    // Decided before ip_sock_options_copy runs, so that options placed in opt_copy, which lives on
    // this stack, are not passed to kfree.
    if (ipc.opt)
      free_opt = true;
  }
  ip_sock_options_copy(inet, &ipc, &opt_copy);
  __sock_tx_timestamp(ipc.sockc.tsflags, &ipc.tx_flags);
  ipv4_route *rt = nullptr;
  __be32 saddr = ipc.addr;
  __be32 faddr = daddr;
  // ipc.addr brought in the requested source, saved in saddr above; from here on it holds the
  // final destination.
  ipc.addr = daddr;
  u8 tos;
  flowi4 fl4 = {};
  pingfakehdr pfh;
  if (ipc.opt && ipc.opt->opt.srr) {
    err = -EINVAL;
    if (!daddr)
      goto out;
    // With source routing the route is looked up for faddr from the options, while ipc.addr keeps
    // the final destination.
    faddr = ipc.opt->opt.faddr;
  }
  tos = ip_send_route_params(sk, msg, &ipc, daddr, &saddr, true);
  fl4.flowi4_oif = ipc.oif;
  fl4.flowi4_mark = ipc.sockc.mark;
  fl4.flowi4_uid = sk->uid;
  fl4.flowi4_tos = tos;
  fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
  fl4.flowi4_proto = static_cast<u8>(sk->protocol);
  fl4.flowi4_flags = (inet->transparent || inet->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
  fl4.daddr = faddr;
  fl4.saddr = saddr;
  // Puts the type in the first byte and the code in the second, where a port would be. An echo
  // request, type 8 and code 0, gives 0x0800.
  fl4.uli.ports.dport = htons(static_cast<u16>(user_icmph.type << 8 | user_icmph.code));
  rt = ip_route_output_flow(n, &fl4, sk);
  if (IS_ERR(rt)) {
    err = PTR_ERR(rt);
    // An encoded error is not a route and must not reach ip_rt_put.
    rt = nullptr;
    goto out;
  }
  err = -EACCES;
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
    goto out;
  if ((msg->msg_flags & MSG_CONFIRM) && rt->dst.ops->confirm_neigh)
    rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);
  // For a zero destination, the address the route lookup settled on is used.
  if (!ipc.addr)
    ipc.addr = fl4.daddr;
  // The socket's write queue collects the fragments, so the lock must last from the first append
  // to the push, or two senders could mix their messages.
  lock_sock(sk);
  // The identifier is the socket's, whatever the user wrote.
  pfh.icmph.type = user_icmph.type;
  pfh.icmph.code = user_icmph.code;
  pfh.icmph.checksum = 0;
  pfh.icmph.un.echo.id = inet->inet_sport;
  pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
  pfh.msg = msg;
  pfh.wcheck = 0;
  pfh.family = AF_INET;
  err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, static_cast<int>(len), 0, &ipc, &rt, msg->msg_flags);
  // Drops the fragments already queued, or they would become part of the next message.
  if (err)
    ip_flush_pending_frames(sk);
  else
    err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
  release_sock(sk);
out:
  ip_rt_put(rt);
  if (free_opt)
    kfree(ipc.opt);
  return err ? err : static_cast<int>(len);
}

// ---- Receiving --------------------------------------------------------------------------

int ping_recvmsg(struct sock *sk, msghdr *msg, size_t len, int noblock, int flags, int *addr_len) {
  inet_sock *inet = inet_sk(sk);
  if (flags & MSG_OOB)
    return -EOPNOTSUPP;
  // Queued errors are read separately from messages, through the function of the socket's family.
  if (flags & MSG_ERRQUEUE) {
    if (sk->family == AF_INET6)
      return pingv6_ops.ipv6_recv_error(sk, msg, static_cast<int>(len), addr_len);
    return inet_recv_error(sk, msg, static_cast<int>(len), addr_len);
  }
  int err = 0;
  skbuff *skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), noblock, &err);
  if (!skb)
    return err;
  size_t copied = skb->len;
  // A message of 84 bytes read into 64 sets MSG_TRUNC and returns 64. The remaining 20 are lost,
  // because the datagram is freed below.
  if (copied > len) {
    msg->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, static_cast<int>(copied));
  if (!err) {
    __sock_recv_ts_and_drops(msg, sk, skb);
    if (sk->family == AF_INET6) {
      ipv6_pinfo *np = inet6_sk(sk);
      if (msg->msg_name) {
        sockaddr_in6 sin6 = {};
        sin6.sin6_family = AF_INET6;
        const ipv6hdr *ip6 = ipv6_hdr(skb);
        memcpy(sin6.sin6_addr, &ip6->saddr, 16);
        if (np->sndflow)
          sin6.sin6_flowinfo = ip6_flowinfo(ip6);
        // A scoped source address means something only together with the interface it arrived on.
        if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&ip6->saddr)))
          sin6.sin6_scope_id = static_cast<u32>(IP6CB(skb)->iif);
        memcpy(msg->msg_name, &sin6, sizeof(sin6));
        *addr_len = sizeof(sin6);
      }
      if (np->rxopt)
        pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
      if (skb->protocol == htons(ETH_P_IPV6)) {
        if (np->rxopt)
          pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
      } else if (inet->cmsg_flags) {
        ip_cmsg_recv(msg, skb);
      }
    } else {
      if (msg->msg_name) {
        sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr = ip_hdr(skb)->saddr;
        memcpy(msg->msg_name, &sin, sizeof(sin));
        *addr_len = sizeof(sin);
      }
      if (inet->cmsg_flags)
        ip_cmsg_recv(msg, skb);
    }
    err = static_cast<int>(copied);
  }
  skb_free_datagram(sk, skb);
  return err;
}

// Takes over the buffer in either case: it is queued, or freed with -1 returned.
int ping_queue_rcv_skb(struct sock *sk, skbuff *skb) {
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

// Returns true once a socket matches, even if the clone can't be made or queued. The socket gets a
// clone, so the original stays with the caller, with its data pointer moved back to the ICMP
// header.
bool ping_rcv(skbuff *skb) {
  net *n = dev_net(skb->dev);
  icmphdr *icmph = icmp_hdr(skb);
  // The socket reads the message from its ICMP header on.
  skb_push(skb, static_cast<unsigned int>(skb->data - reinterpret_cast<u8 *>(icmph)));
  struct sock *sk = ping_lookup(n, skb, ntohs(icmph->un.echo.id));
  if (!sk)
    return false;
  if (skbuff *clone = skb_clone(skb, GFP_ATOMIC))
    ping_queue_rcv_skb(sk, clone);
  sock_put(sk);
  return true;
}

// Two ICMP headers are involved: icmp_hdr is the error that arrived, and the one at offset is the
// quoted request. The quoted identifier finds the sending socket.
void ping_err(skbuff *skb, int offset, u32 info) {
  net *n = dev_net(skb->dev);
  auto *icmph = reinterpret_cast<const icmphdr *>(skb->data + offset);
  int type = icmp_hdr(skb)->type;
  int code = icmp_hdr(skb)->code;
  int family = skb->protocol == htons(ETH_P_IPV6) ? AF_INET6 : AF_INET;
  if (!ping_supported(family, icmph->type, icmph->code))
    return;
  struct sock *sk = ping_lookup(n, skb, ntohs(icmph->un.echo.id));
  if (!sk)
    return;
  inet_sock *inet = inet_sk(sk);
  int err = 0;
  bool harderr = false;
  if (family == AF_INET6) {
    // ICMPv6's own conversion.
    int fatal = pingv6_ops.icmpv6_err_convert(static_cast<u8>(type), static_cast<u8>(code), &err);
    if (fatal < 0)
      goto out;  // the IPv6 ping sockets are gone
    // The conversion has three outcomes: negative for none, zero for a soft error and positive for
    // a hard one.
    harderr = fatal > 0;
    ipv6_pinfo *np = inet6_sk(sk);
    // Without recverr, an error is reported only if it is hard and the socket is connected. With
    // it, soft errors are queued and reported as well.
    if (!np->recverr) {
      if (!harderr || sk->state != TCP_ESTABLISHED)
        goto out;
    } else {
      pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(const_cast<icmphdr *>(icmph)));
    }
    sk->err = err;
    sk->error_report(sk);
    goto out;
  }
  switch (type) {
    case ICMP_SOURCE_QUENCH:
      err = EREMOTEIO;
      break;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      // The path MTU is updated from info whatever the socket's setting; IP_PMTUDISC_DONT merely
      // suppresses the report to the socket.
      if (code == ICMP_FRAG_NEEDED) {
        ipv4_update_pmtu(skb, n, info, sk->bound_dev_if, sk->mark, IPPROTO_ICMP, 0);
        if (inet->pmtudisc == IP_PMTUDISC_DONT)
          goto out;
        err = EMSGSIZE;
        harderr = true;
        break;
      }
      err = EHOSTUNREACH;
      // Keeps the table index in range. A higher code stays a soft EHOSTUNREACH.
      if (code <= NR_ICMP_UNREACH) {
        harderr = icmp_err_convert[code].fatal;
        err = icmp_err_convert[code].errno_;
      }
      break;
    case ICMP_REDIRECT:
      // The route is updated for every socket, but the error stays soft, so it is reported just to
      // sockets with recverr.
      ipv4_redirect(skb, n, sk->bound_dev_if, sk->mark, IPPROTO_ICMP, 0);
      err = EREMOTEIO;
      break;
    default:
      err = EHOSTUNREACH;
      break;
  }
  if (!inet->recverr) {
    if (!harderr || sk->state != TCP_ESTABLISHED)
      goto out;
  } else {
    ip_icmp_error(sk, skb, err, 0, info, reinterpret_cast<u8 *>(const_cast<icmphdr *>(icmph)));
  }
  sk->err = err;
  sk->error_report(sk);
out:
  // Releases the reference from ping_lookup; each path after a match has to come through here.
  sock_put(sk);
}

// The IPv4 socket operations. Bind, receive, close and the table functions also handle IPv6
// sockets or ignore the family, while connect, send and the option calls are IPv4's.
proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_v4_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

// Must run before the first bind: it empties the buckets without dropping the references of
// sockets in them.
void ping_init() {
  for (auto &h : ping_table.hash)
    INIT_HLIST_HEAD(&h);
}

// ---- /proc/net/icmp -----------------------------------------------------------------------

namespace {

ping_iter_state *ping_seq_private(seq_file *seq) { return static_cast<ping_iter_state *>(seq->private_data); }

// Returns sk itself if it fits the namespace and family, otherwise the next one that does, moving
// on through the buckets. After bucket 63 the counter becomes 64 and the walk ends with null.
struct sock *ping_skip(ping_iter_state *state, struct sock *sk) {
  for (;;) {
    while (sk && (sock_net(sk) != state->n || sk->family != state->family))
      sk = sk_of_node(sk->node.next);
    if (sk)
      return sk;
    if (++state->bucket >= PING_HTABLE_SIZE)
      return nullptr;
    sk = sk_of_node(ping_table.hash[state->bucket].first);
  }
}

struct sock *ping_get_first(seq_file *seq) {
  ping_iter_state *state = ping_seq_private(seq);
  state->bucket = 0;
  return ping_skip(state, sk_of_node(ping_table.hash[0].first));
}

struct sock *ping_get_next(seq_file *seq, struct sock *sk) {
  return ping_skip(ping_seq_private(seq), sk_of_node(sk->node.next));
}

}  // namespace

// Position 0 is the heading and position 1 the first socket. For position 3, left starts at 2, so
// two steps lead to the third socket. Bottom halves stay off until ping_seq_stop, so the two calls
// must be paired.
void *ping_seq_start(seq_file *seq, loff_t *pos) {
  local_bh_disable();
  if (!*pos)
    return SEQ_START_TOKEN;
  loff_t left = *pos - 1;
  struct sock *sk = ping_get_first(seq);
  while (sk && left--)
    sk = ping_get_next(seq, sk);
  return sk;
}

void *ping_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == SEQ_START_TOKEN ? ping_get_first(seq) : ping_get_next(seq, static_cast<struct sock *>(v));
}

void ping_seq_stop(seq_file *, void *) { local_bh_enable(); }

// The private state exists only after seq_open_net succeeds, so it is filled afterwards. The
// namespace and family stored here are the filter ping_skip applies.
int ping_seq_open_family(inode *ino, file *f, const seq_operations *ops, int family) {
  int err = seq_open_net(ino, f, ops, sizeof(ping_iter_state));
  if (err)
    return err;
  auto *state = ping_seq_private(static_cast<seq_file *>(f->private_data));
  state->n = static_cast<net *>(proc_get_parent_data(ino));
  state->bucket = 0;
  state->family = family;
  return 0;
}

namespace {

// Must be called before a line's text is written, since the target is counted from the current
// position.
inline void seq_setwidth(seq_file *m, size_t size) { m->pad_until = m->count + size; }

int ping_v4_seq_show(seq_file *seq, void *v) {
  // Shorter lines are padded to 127 characters, and seq_pad adds the newline as the 128th.
  seq_setwidth(seq, 127);
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                  "inode ref pointer drops");
  } else {
    auto *sp = static_cast<struct sock *>(v);
    // Addresses are printed as the stored network-order words, but ports are swapped to host order
    // first. The timer, retransmit and timeout columns are fixed zeros.
    seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %d",
               ping_seq_private(seq)->bucket, static_cast<unsigned int>(sp->rcv_saddr),
               static_cast<unsigned int>(ntohs(inet_sk(sp)->inet_sport)), static_cast<unsigned int>(sp->daddr),
               static_cast<unsigned int>(ntohs(sp->dport)), static_cast<unsigned int>(sp->state),
               sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0ul, 0, sock_i_uid(sp), 0, sock_i_ino(sp),
               atomic_read(&sp->refcnt), static_cast<void *>(sp), atomic_read(&sp->drops));
  }
  seq_pad(seq, '\n');
  return 0;
}

const seq_operations ping_v4_seq_ops = {
    .start = ping_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v4_seq_show,
};

int ping_v4_seq_open(inode *ino, file *f) { return ping_seq_open_family(ino, f, &ping_v4_seq_ops, AF_INET); }

const file_operations ping_v4_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_v4_seq_open,
    .release = seq_release_net,
};

int ping_v4_proc_init_net(net *n) {
  if (!proc_create("icmp", 0444, n->proc_net, &ping_v4_seq_fops))
    return -ENOMEM;
  return 0;
}

void ping_v4_proc_exit_net(net *n) { remove_proc_entry("icmp", n->proc_net); }

// Registering this runs the init function for each network namespace, so each has its own "icmp"
// entry, and the exit function removes it.
pernet_operations ping_v4_net_ops = {.list = {},
                                     .init = ping_v4_proc_init_net,
                                     .exit = ping_v4_proc_exit_net,
                                     .exit_batch = nullptr,
                                     .id = nullptr,
                                     .size = 0};

}  // namespace

int ping_proc_init() { return register_pernet_subsys(&ping_v4_net_ops); }
void ping_proc_exit() { unregister_pernet_subsys(&ping_v4_net_ops); }

}  // namespace zavik
