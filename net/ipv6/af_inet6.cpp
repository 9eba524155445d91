// The PF_INET6 socket family: the switch from (type, protocol) to a
// transport, socket creation, the family-level socket calls shared by the
// transports, the per-namespace settings and counters, and the family's
// start-up in its fixed order with its undo.
#include <net/addrconf.h>
#include <net/dev_core.h>
#include <net/inet6_sock.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/jiffies.h>
#include <zavik/inetdevice.h>
#include <zavik/list.h>
#include <zavik/moduleparam.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/sched.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

// The family's socket switch.
inet_protosw_table inetsw6 = {.types = {}, .family = AF_INET6, .name = "IPv6"};

inline constexpr unsigned int SIOCGSTAMP = 0x8906, SIOCGSTAMPNS = 0x8907, SIOCDIFADDR = 0x8936;

constexpr unsigned int state_bit(u8 state) { return 1u << state; }

}  // namespace

bool ipv6_mod_enabled() { return ipv6_disable == 0; }

int inet6_register_protosw(inet_protosw *p) { return inet_protosw_table_add(&inetsw6, p); }

void inet6_unregister_protosw(inet_protosw *p) { inet_protosw_table_del(&inetsw6, p); }

namespace {

int inet6_create(net *n, socket *sock, int protocol, int kern) {
  sock->state = SS_UNCONNECTED;
  proto *answer_prot;
  u8 answer_flags;
  int err = inet_protosw_table_pick(&inetsw6, sock, &protocol, kern, &answer_prot, &answer_flags);
  if (err)
    return err;
  WARN_ON_ONCE_AT("net/ipv6/af_inet6", 180, !answer_prot->slab);

  struct sock *sk = sk_alloc(n, AF_INET6, GFP_KERNEL, answer_prot, kern);
  if (!sk)
    return -ENOBUFS;
  sock_init_data(sock, sk);
  inet_sock *inet = inet_sk(sk);
  if (answer_flags & INET_PROTOSW_REUSE)
    sk->reuse = 1;
  inet->is_icsk = (answer_flags & INET_PROTOSW_ICSK) != 0;
  if (sock->type == SOCK_RAW) {
    sk->num = static_cast<u16>(protocol);
    if (protocol == 255)
      inet->hdrincl = 1;
  }
  sk->destruct = inet_sock_destruct;
  sk->family = AF_INET6;
  sk->protocol = static_cast<u8>(protocol);
  sk->backlog_rcv = answer_prot->backlog_rcv;

  // The IPv6 record ends the protocol's object.
  auto *np = reinterpret_cast<ipv6_pinfo *>(reinterpret_cast<u8 *>(sk) + answer_prot->obj_size -
                                            sizeof(ipv6_pinfo));
  inet->pinet6 = np;
  np->hop_limit = -1;
  np->mcast_hops = 1;
  np->mc_loop = 1;
  np->pmtudisc = IPV6_PMTUDISC_WANT;
  np->repflow = n->ipv6.sysctl.flowlabel_reflect != 0;
  sk->ipv6only = n->ipv6.sysctl.bindv6only != 0;

  inet->uc_ttl = -1;
  inet->mc_loop = 1;
  inet->mc_ttl = 1;
  inet->mc_index = 0;
  inet->mc_list = nullptr;
  inet->rcv_tos = 0;
  inet->pmtudisc = n->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

  return inet_create_finish(sk);
}

}  // namespace

int inet6_bind(socket *sock, sockaddr *uaddr, int addr_len) {
  auto *addr = reinterpret_cast<sockaddr_in6 *>(uaddr);
  struct sock *sk = sock->sk;
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  if (sk->prot->bind)
    return sk->prot->bind(sk, uaddr, addr_len);
  if (addr_len < static_cast<int>(offsetof(sockaddr_in6, sin6_scope_id)))
    return -EINVAL;
  if (addr->sin6_family != AF_INET6)
    return -EAFNOSUPPORT;
  in6_addr a;
  memcpy(&a, addr->sin6_addr, sizeof(a));
  int addr_type = ipv6_addr_type(&a);
  if ((addr_type & IPV6_ADDR_MULTICAST) && sock->type == SOCK_STREAM)
    return -EINVAL;
  unsigned short snum = ntohs(addr->sin6_port);
  if (snum && snum < n->ipv4.sysctl_ip_prot_sock && !ns_capable(&init_user_ns, CAP_NET_BIND_SERVICE))
    return -EACCES;

  sock_lock_guard owner(sk);
  if (sk->state != TCP_CLOSE || sk->num)
    return -EINVAL;
  __be32 v4addr = 0;
  if (addr_type == IPV6_ADDR_MAPPED) {
    if (sk->ipv6only)
      return -EINVAL;
    v4addr = ipv6_addr_v4(&a);
    const net_device *dev = nullptr;
    if (sk->bound_dev_if) {
      dev = __dev_get_by_index(n, sk->bound_dev_if);
      if (!dev)
        return -ENODEV;
    }
    unsigned int chk = inet_addr_type_dev_table(n, dev, v4addr);
    if (!n->ipv4.sysctl_ip_nonlocal_bind && !(inet->freebind || inet->transparent) && v4addr != 0 &&
        chk != RTN_LOCAL && chk != RTN_MULTICAST && chk != RTN_BROADCAST)
      return -EADDRNOTAVAIL;
  } else {
    if (addr_type != IPV6_ADDR_ANY) {
      // A scope in the address replaces the bound device; a bind that
      // fails leaves the socket's device as it was.
      int bound_dev_if = sk->bound_dev_if;
      if (__ipv6_addr_needs_scope_id(addr_type)) {
        if (addr_len >= static_cast<int>(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
          bound_dev_if = static_cast<int>(addr->sin6_scope_id);
        if (!bound_dev_if)
          return -EINVAL;
      }
      const net_device *dev = nullptr;
      if (bound_dev_if) {
        dev = dev_get_by_index_rcu(n, bound_dev_if);
        if (!dev)
          return -ENODEV;
      }
      if (!(addr_type & IPV6_ADDR_MULTICAST) && !n->ipv6.sysctl.ip_nonlocal_bind &&
          !(inet->freebind || inet->transparent) && !ipv6_chk_addr(n, &a, dev, 0))
        return -EADDRNOTAVAIL;
      sk->bound_dev_if = bound_dev_if;
    }
    // The unspecified address has the IPv4 wildcard; others no IPv4 twin.
    v4addr = addr_type == IPV6_ADDR_ANY ? 0 : cpu_to_be32(LOOPBACK4_IPV6);
  }
  sk->rcv_saddr = v4addr;
  inet->inet_saddr = v4addr;
  memcpy(sk->v6_rcv_saddr, &a, sizeof(a));
  if (!(addr_type & IPV6_ADDR_MULTICAST))
    np->saddr = a;
  bool saved_ipv6only = sk->ipv6only;
  if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED)
    sk->ipv6only = 1;
  if ((snum || !inet->bind_address_no_port) && sk->prot->get_port(sk, snum)) {
    sk->ipv6only = saved_ipv6only;
    sk->rcv_saddr = inet->inet_saddr = 0;
    memset(sk->v6_rcv_saddr, 0, sizeof(sk->v6_rcv_saddr));
    memset(&np->saddr, 0, sizeof(np->saddr));
    return -EADDRINUSE;
  }
  if (addr_type != IPV6_ADDR_ANY)
    sk->userlocks |= SOCK_BINDADDR_LOCK;
  if (snum)
    sk->userlocks |= SOCK_BINDPORT_LOCK;
  inet->inet_sport = htons(sk->num);
  sk->dport = 0;
  sk->daddr = 0;
  return 0;
}

int inet6_release(socket *sock) {
  struct sock *sk = sock->sk;
  if (!sk)
    return -EINVAL;
  ipv6_sock_mc_close(sk);
  ipv6_sock_ac_close(sk);
  return inet_release(sock);
}

void inet6_destroy_sock(struct sock *sk) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (!np)
    return;
  skbuff *skb = np->pktoptions;
  np->pktoptions = nullptr;
  if (skb)
    kfree_skb(skb);
  skb = np->rxpmtu;
  np->rxpmtu = nullptr;
  if (skb)
    kfree_skb(skb);
  fl6_free_socklist(sk);
  // The sticky options go with their charge.
  ipv6_txoptions *opt = np->opt;
  np->opt = nullptr;
  if (opt) {
    atomic_sub(opt->tot_len, &sk->omem_alloc);
    txopt_put(opt);
  }
}

int inet6_getname(socket *sock, sockaddr *uaddr, int *uaddr_len, int peer) {
  struct sock *sk = sock->sk;
  inet_sock *inet = inet_sk(sk);
  ipv6_pinfo *np = inet6_sk(sk);
  auto *sin = reinterpret_cast<sockaddr_in6 *>(uaddr);
  sin->sin6_family = AF_INET6;
  sin->sin6_flowinfo = 0;
  sin->sin6_scope_id = 0;
  in6_addr a;
  if (peer) {
    if (!sk->dport || ((state_bit(sk->state) & (state_bit(TCP_CLOSE) | state_bit(TCP_SYN_SENT))) && peer == 1))
      return -ENOTCONN;
    sin->sin6_port = sk->dport;
    memcpy(sin->sin6_addr, sk->v6_daddr, sizeof(sin->sin6_addr));
    if (np->sndflow)
      sin->sin6_flowinfo = np->flow_label;
  } else {
    memcpy(&a, sk->v6_rcv_saddr, sizeof(a));
    if (ipv6_addr_any(&a))
      a = np->saddr;
    memcpy(sin->sin6_addr, &a, sizeof(a));
    sin->sin6_port = inet->inet_sport;
  }
  memcpy(&a, sin->sin6_addr, sizeof(a));
  if (__ipv6_addr_needs_scope_id(ipv6_addr_type(&a)))
    sin->sin6_scope_id = static_cast<u32>(sk->bound_dev_if);
  *uaddr_len = sizeof(*sin);
  return 0;
}

int inet6_ioctl(socket *sock, unsigned int cmd, unsigned long arg) {
  struct sock *sk = sock->sk;
  net *n = sock_net(sk);
  void __user *uarg = reinterpret_cast<void __user *>(arg);
  switch (cmd) {
    case SIOCGSTAMP:
      return sock_get_timestamp(sk, static_cast<timeval __user *>(uarg));
    case SIOCGSTAMPNS:
      return sock_get_timestampns(sk, static_cast<timespec __user *>(uarg));
    case SIOCADDRT:
    case SIOCDELRT:
      return ipv6_route_ioctl(n, cmd, uarg);
    case SIOCSIFADDR:
      return addrconf_add_ifaddr(n, uarg);
    case SIOCDIFADDR:
      return addrconf_del_ifaddr(n, uarg);
    case SIOCSIFDSTADDR:
      return addrconf_set_dstaddr(n, uarg);
    default:
      if (!sk->prot->ioctl)
        return -ENOIOCTLCMD;
      return sk->prot->ioctl(sk, static_cast<int>(cmd), arg);
  }
}

int inet6_sk_rebuild_header(struct sock *sk) {
  ipv6_pinfo *np = inet6_sk(sk);
  if (__sk_dst_check(sk, np->dst_cookie))
    return 0;
  inet_sock *inet = inet_sk(sk);
  flowi6 fl6 = {};
  fl6.flowi6_proto = static_cast<u8>(sk->protocol);
  memcpy(&fl6.daddr, sk->v6_daddr, sizeof(fl6.daddr));
  fl6.saddr = np->saddr;
  fl6.flowlabel = np->flow_label;
  fl6.flowi6_oif = sk->bound_dev_if;
  fl6.flowi6_mark = sk->mark;
  fl6.uli.ports.dport = sk->dport;
  fl6.uli.ports.sport = inet->inet_sport;
  fl6.flowi6_uid = sk->uid;
  in6_addr final;
  const in6_addr *final_p;
  {
    rcu_read_guard rcu;
    final_p = fl6_update_dst(&fl6, rcu_dereference(np->opt), &final);
  }
  dst_entry *dst = ip6_dst_lookup_flow(sock_net(sk), sk, &fl6, final_p);
  if (IS_ERR(dst)) {
    sk->route_caps = 0;
    sk->err_soft = -PTR_ERR<int>(dst);
    return PTR_ERR<int>(dst);
  }
  // The route with its serial, for the next check; no cache keys.
  sk_setup_caps(sk, dst);
  np->dst_cookie = rt6_get_cookie(container_of(dst, rt6_info, dst));
  np->daddr_cache = nullptr;
  np->saddr_cache = nullptr;
  return 0;
}

bool ipv6_opt_accepted(const struct sock *sk, const skbuff *skb, const inet6_skb_parm *opt) {
  const ipv6_pinfo *np = inet6_sk(sk);
  if (!np || !np->rxopt)
    return false;
  u16 rx = np->rxopt;
  if ((opt->flags & IP6SKB_HOPBYHOP) && (rx & (RXOPT_HOPOPTS | RXOPT_OHOPOPTS)))
    return true;
  if (ip6_flowinfo(ipv6_hdr(skb)) && (rx & RXOPT_RXFLOW))
    return true;
  if (opt->srcrt && (rx & (RXOPT_SRCRT | RXOPT_OSRCRT)))
    return true;
  if ((opt->dst0 || opt->dst1) && (rx & (RXOPT_DSTOPTS | RXOPT_ODSTOPTS)))
    return true;
  return false;
}

// ---- The operation tables ------------------------------------------------------------------------

const proto_ops inet6_stream_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .set_peek_off = nullptr,
    .peek_len = tcp_peek_len,
    .read_sock = tcp_read_sock,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
};

const proto_ops inet6_dgram_ops = {
    .family = AF_INET6,
    .owner = nullptr,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = udp_poll,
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
    .set_peek_off = sk_set_peek_off,
    .peek_len = nullptr,
    .read_sock = nullptr,
    .sendpage_locked = nullptr,
    .sendmsg_locked = nullptr,
};

namespace {

const net_proto_family inet6_family_ops = {.family = AF_INET6, .create = inet6_create, .owner = nullptr};

// ---- Per-namespace settings and counters -----------------------------------------------------------

inline constexpr size_t UDP_MIB_MAX = 9, IPSTATS_MIB_MAX = 37, ICMP6_MIB_MAX = 6, ICMP6MSG_MIB_MAX = 512;

void ipv6_free_mibs(net *n) {
  auto &mib = n->ipv6.mib;
  kfree(mib.icmpv6msg);
  kfree(mib.icmpv6);
  kfree(mib.ipv6);
  kfree(mib.udplite_stats_in6);
  kfree(mib.udp_stats_in6);
  mib = {};
}

int ipv6_init_mibs(net *n) {
  auto &mib = n->ipv6.mib;
  mib.udp_stats_in6 = static_cast<u32 *>(kcalloc(UDP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.udplite_stats_in6 = static_cast<u32 *>(kcalloc(UDP_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.ipv6 = static_cast<u64 *>(kcalloc(IPSTATS_MIB_MAX, sizeof(u64), GFP_KERNEL));
  mib.icmpv6 = static_cast<u32 *>(kcalloc(ICMP6_MIB_MAX, sizeof(u32), GFP_KERNEL));
  mib.icmpv6msg = static_cast<u32 *>(kcalloc(ICMP6MSG_MIB_MAX, sizeof(u32), GFP_KERNEL));
  if (mib.udp_stats_in6 && mib.udplite_stats_in6 && mib.ipv6 && mib.icmpv6 && mib.icmpv6msg)
    return 0;
  ipv6_free_mibs(n);
  return -ENOMEM;
}

int inet6_net_init(net *n) {
  auto &s = n->ipv6.sysctl;
  s.bindv6only = 0;
  s.icmpv6_time = HZ;
  s.flowlabel_consistency = 1;
  s.auto_flowlabels = 1;
  s.idgen_retries = 3;
  s.idgen_delay = HZ;
  s.flowlabel_state_ranges = 0;
  int err = ipv6_init_mibs(n);
  if (err)
    return err;
  err = udp6_proc_init(n);
  if (err)
    goto out_mibs;
  err = tcp6_proc_init(n);
  if (err)
    goto out_udp;
  err = ac6_proc_init(n);
  if (err)
    goto out_tcp;
  return 0;

out_tcp:
  tcp6_proc_exit(n);
out_udp:
  udp6_proc_exit(n);
out_mibs:
  ipv6_free_mibs(n);
  return err;
}

void inet6_net_exit(net *n) {
  ac6_proc_exit(n);
  tcp6_proc_exit(n);
  udp6_proc_exit(n);
  ipv6_free_mibs(n);
}

pernet_operations inet6_net_ops = {
    .list = {}, .init = inet6_net_init, .exit = inet6_net_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

// ---- Start-up ------------------------------------------------------------------------------------

packet_type ipv6_packet_type = {.type = htons(ETH_P_IPV6), .dev = nullptr, .func = ipv6_rcv, .id_match = nullptr,
                                .af_packet_priv = nullptr, .list = {}};

int ipv6_packet_init() {
  dev_add_pack(&ipv6_packet_type);
  return 0;
}
void ipv6_packet_cleanup() { dev_remove_pack(&ipv6_packet_type); }

int register_family() { return sock_register(&inet6_family_ops); }
void unregister_family() {
  sock_unregister(AF_INET6);
  rtnl_unregister_all(AF_INET6);
}
int register_net_ops() { return register_pernet_subsys(&inet6_net_ops); }
void unregister_net_ops() { unregister_pernet_subsys(&inet6_net_ops); }
void udpv6_offload_cleanup() { (void)udpv6_offload_exit(); }

const struct ipv6_stub ipv6_stub_impl = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ipv6_dst_lookup_flow = ip6_dst_lookup_flow,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_send_na = ndisc_send_na,
    .nd_tbl = &nd_tbl,
};

// The start-up steps after the socket protocols, in order; each failure
// undoes the steps before it in reverse.
struct startup_step {
  int (*init)();
  void (*undo)();
};
const startup_step startup_steps[] = {
    {rawv6_init, rawv6_exit},
    {register_family, unregister_family},
    {register_net_ops, unregister_net_ops},
    {ip6_mr_init, ip6_mr_cleanup},
    {icmpv6_init, icmpv6_cleanup},
    {ndisc_init, ndisc_cleanup},
    {igmp6_init, igmp6_cleanup},
    {ipv6_netfilter_init, ipv6_netfilter_fini},
    {raw6_proc_init, raw6_proc_exit},
    {udplite6_proc_init, udplite6_proc_exit},
    {ipv6_misc_proc_init, ipv6_misc_proc_exit},
    {if6_proc_init, if6_proc_exit},
    {ip6_route_init, ip6_route_cleanup},
    {ndisc_late_init, ndisc_late_cleanup},
    {ip6_flowlabel_init, ip6_flowlabel_cleanup},
    {addrconf_init, addrconf_cleanup},
    {ipv6_exthdrs_init, ipv6_exthdrs_exit},
    {ipv6_frag_init, ipv6_frag_exit},
    {udpv6_init, udpv6_exit},
    {udplitev6_init, udplitev6_exit},
    {udpv6_offload_init, udpv6_offload_cleanup},
    {tcpv6_init, tcpv6_exit},
    {ipv6_packet_init, ipv6_packet_cleanup},
    {pingv6_init, pingv6_exit},
    {seg6_init, seg6_exit},
    {igmp6_late_init, igmp6_late_cleanup},
    {ipv6_sysctl_register, ipv6_sysctl_unregister},
};

int inet6_init() {
  inet_protosw_table_init(&inetsw6);
  if (ipv6_disable) {
    pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
    return 0;
  }
  proto *protos[] = {&tcpv6_prot, &udpv6_prot, &udplitev6_prot, &rawv6_prot, &pingv6_prot};
  size_t nprotos = 0, nsteps = 0;
  int err = 0;
  for (; nprotos < ARRAY_SIZE(protos); nprotos++) {
    err = proto_register(protos[nprotos], 1);
    if (err)
      goto unwind;
  }
  for (; nsteps < ARRAY_SIZE(startup_steps); nsteps++) {
    err = startup_steps[nsteps].init();
    if (err)
      goto unwind;
  }
  // Published last: the fallback table serves until everything is up.
  rcu_assign_pointer(ipv6_stub, &ipv6_stub_impl);
  return 0;

unwind:
  while (nsteps--)
    startup_steps[nsteps].undo();
  // Permanent entries refuse to leave the switch; with the family gone no
  // socket can reach them, and the lists start empty again.
  inet_protosw_table_init(&inetsw6);
  while (nprotos--)
    proto_unregister(protos[nprotos]);
  return err;
}

}  // namespace

// After /proc/bus/pci and before the bridge and VLAN start-ups.
__define_initcall_ordered(inet6_init, 6, "600");

}  // namespace zavik
