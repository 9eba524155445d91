// ICMPv6 echo sockets: the send path of one echo request, the IPv6 calls
// the shared ping code of net/ipv4 makes, the protocol record and
// /proc/net/icmp6. Table, identifiers, receive and errors are shared.
#include <net/addrconf.h>
#include <net/icmpv6.h>
#include <net/ip6_datagram.h>
#include <net/ip6_fib.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/proc_fs.h>
#include <zavik/seq_file.h>
#include <zavik/socket.h>
#include <zavik/string.h>

namespace zavik {

namespace {

struct ping6_sock {
  inet_sock inet;
  ipv6_pinfo inet6;
};

int ping_v6_sendmsg(sock *sk, msghdr *msg, size_t len) {
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  icmp6hdr user_icmph;
  int err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
  if (err)
    return err;
  in6_addr daddr;
  int oif = 0;
  if (msg->msg_name) {
    auto *u = static_cast<const sockaddr_in6 *>(msg->msg_name);
    if (msg->msg_namelen < static_cast<int>(sizeof(sockaddr_in6)))
      return -EINVAL;
    if (u->sin6_family != AF_INET6)
      return -EAFNOSUPPORT;
    memcpy(&daddr, u->sin6_addr, sizeof(daddr));
    if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&daddr)))
      oif = static_cast<int>(u->sin6_scope_id);
  } else {
    if (sk->state != TCP_ESTABLISHED)
      return -EDESTADDRREQ;
    daddr = sk_v6_daddr(sk);
  }
  if (!oif)
    oif = sk->bound_dev_if;
  if (!oif)
    oif = np->sticky_pktinfo.ifindex;
  if (!oif && ipv6_addr_is_multicast(&daddr))
    oif = np->mcast_oif;
  else if (!oif)
    oif = np->ucast_oif;
  int addr_type = ipv6_addr_type(&daddr);
  if ((__ipv6_addr_needs_scope_id(addr_type) && !oif) || (addr_type & IPV6_ADDR_MAPPED) ||
      (oif && sk->bound_dev_if && oif != sk->bound_dev_if))
    return -EINVAL;

  flowi6 fl6 = {};
  fl6.flowi6_proto = IPPROTO_ICMPV6;
  fl6.saddr = np->saddr;
  fl6.daddr = daddr;
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = sk->mark;
  fl6.flowi6_uid = sk->uid;
  fl6.uli.ports.dport = htons(static_cast<u16>(user_icmph.icmp6_type << 8 | user_icmph.icmp6_code));
  fl6.flowlabel = ip6_make_flowinfo(np->tclass, fl6.flowlabel);
  // A fresh route every time: the socket's cache is not used.
  dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, nullptr);
  if (IS_ERR(dst))
    return PTR_ERR<int>(dst);

  pingfakehdr pfh = {};
  pfh.icmph.type = user_icmph.icmp6_type;
  pfh.icmph.code = user_icmph.icmp6_code;
  pfh.icmph.checksum = 0;
  // The identifier is the socket's, whatever the user wrote.
  pfh.icmph.un.echo.id = inet->inet_sport;
  pfh.icmph.un.echo.sequence = user_icmph.icmp6_dataun.un_data16[1];
  pfh.msg = msg;
  pfh.wcheck = 0;
  pfh.family = AF_INET6;

  ipcm6_cookie ipc6 = {-1, -1, -1, nullptr, 0};
  int hl = ipv6_addr_is_multicast(&fl6.daddr) ? np->mcast_hops : np->hop_limit;
  ipc6.hlimit = static_cast<s16>(hl < 0 ? ip6_dst_hoplimit(dst) : hl);
  ipc6.tclass = np->tclass;
  ipc6.dontfrag = static_cast<s8>(np->dontfrag);
  __sock_tx_timestamp(sk->tsflags, &ipc6.tx_flags);
  {
    sock_lock_guard owner(sk);
    err = ip6_append_data(sk, ping_getfrag, &pfh, static_cast<int>(len), 0, &ipc6, &fl6, dst_rt6_info(dst),
                          MSG_DONTWAIT);
    if (err) {
      ip6_flush_pending_frames(sk);
    } else {
      icmp6hdr hdr;
      memcpy(&hdr, &pfh.icmph, sizeof(hdr));
      err = icmpv6_push_pending_frames(sk, &fl6, &hdr, static_cast<int>(len));
    }
  }
  dst_release(dst);
  return err ? err : static_cast<int>(len);
}

}  // namespace

proto pingv6_prot = {
    .close = ping_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping_v6_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(ping6_sock),
    .name = "PINGv6",
};

// ---- /proc/net/icmp6 ---------------------------------------------------------------------------------------

namespace {

int ping_v6_seq_show(seq_file *seq, void *v) {
  if (v == SEQ_START_TOKEN) {
    seq_puts(seq, ip6_dgram_seq_header);
    return 0;
  }
  auto *sk = static_cast<sock *>(v);
  int bucket = static_cast<ping_iter_state *>(seq->private_data)->bucket;
  __ip6_dgram_sock_seq_show(seq, sk, ntohs(inet_sk(sk)->inet_sport), ntohs(sk->dport), sk_rmem_alloc_get(sk),
                            bucket);
  return 0;
}

// The shared iterator, over the IPv6 sockets (the file's open limits it).
void *ping_v6_seq_start(seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos); }

const seq_operations ping_v6_seq_ops = {
    .start = ping_v6_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping_v6_seq_show,
};

int ping_v6_seq_open(inode *ino, file *f) { return ping_seq_open_family(ino, f, &ping_v6_seq_ops, AF_INET6); }

const file_operations ping_v6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ping_v6_seq_open,
    .release = seq_release_net,
};

int ping_v6_proc_init_net(net *n) {
  if (!proc_create("icmp6", 0444, n->proc_net, &ping_v6_seq_fops))
    return -ENOMEM;
  return 0;
}

void ping_v6_proc_exit_net(net *n) { remove_proc_entry("icmp6", n->proc_net); }

pernet_operations ping_v6_net_ops = {.list = {},
                                     .init = ping_v6_proc_init_net,
                                     .exit = ping_v6_proc_exit_net,
                                     .exit_batch = nullptr,
                                     .id = nullptr,
                                     .size = 0};

inet_protosw pingv6_protosw = {.list = {},
                               .type = SOCK_DGRAM,
                               .protocol = IPPROTO_ICMPV6,
                               .prot = &pingv6_prot,
                               .ops = &inet6_sockraw_ops,
                               .flags = INET_PROTOSW_REUSE};

}  // namespace

int pingv6_init() {
  int ret = register_pernet_subsys(&ping_v6_net_ops);
  if (ret)
    return ret;
  pingv6_ops.ipv6_recv_error = ipv6_recv_error;
  pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
  pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
  pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
  pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
  pingv6_ops.ipv6_chk_addr = ipv6_chk_addr;
  ret = inet6_register_protosw(&pingv6_protosw);
  if (ret) {
    pingv6_ops_reset();
    unregister_pernet_subsys(&ping_v6_net_ops);
  }
  return ret;
}

void pingv6_exit() {
  pingv6_ops_reset();
  inet6_unregister_protosw(&pingv6_protosw);
  unregister_pernet_subsys(&ping_v6_net_ops);
}

}  // namespace zavik
