// The IPv6 socket level: the options of level 41 of every IPv6 socket
// (receive switches, sticky headers and packet info, hop limits, output
// interfaces, memberships, path-MTU modes, flow labels, source
// preferences), the conversion of a connected mapped socket into an IPv4
// one, and the router-alert chain.
#include <net/inet6_sock.h>
#include <net/inet_connection_sock.h>
#include <net/dst.h>
#include <net/igmp.h>
#include <net/ipv6_modules.h>
#include <net/ipv6_sockopt.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/nf_queue.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/udplite.h>
#include <zavik/bottom_half.h>
#include <zavik/capability.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>
#include <zavik/string.h>
#include <zavik/uaccess.h>
#include <zavik/user_namespace.h>

namespace zavik {

namespace {

inline constexpr u16 IPPROTO_RAW = 255;
inline constexpr int MAX_STICKY_HDR = 2040;
inline constexpr unsigned int MAX_PKTOPTIONS = 65536;

bool has_cap(int cap) { return ns_capable(&init_user_ns, cap); }

void ip6_ra_destroy_rcu(rcu_head *head) {
  ip6_ra_chain *ra = container_of(head, ip6_ra_chain, rcu);
  sock_put(ra->sk);
  kfree(ra);
}

// The sticky set's charge goes back to the socket with the set.
void txopt_release(sock *sk, ipv6_txoptions *opt) {
  if (!opt)
    return;
  atomic_sub(opt->tot_len, &sk->omem_alloc);
  txopt_put(opt);
}

}  // namespace

// ---- The router-alert chain ---------------------------------------------------------------------------

int ip6_ra_control(sock *sk, int sel) {
  if (sk->type != SOCK_RAW || inet_num(sk) != IPPROTO_RAW)
    return -ENOPROTOOPT;
  auto *new_ra = sel >= 0 ? static_cast<ip6_ra_chain *>(kmalloc(sizeof(ip6_ra_chain), GFP_KERNEL)) : nullptr;
  bh_guard guard;  // writers of the chain; readers walk it under RCU
  ip6_ra_chain **rap = &ip6_ra_chain_head;
  for (ip6_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
    if (ra->sk != sk)
      continue;
    if (sel >= 0) {
      kfree(new_ra);
      return -EADDRINUSE;
    }
    rcu_assign_pointer(*rap, ra->next);
    call_rcu(&ra->rcu, ip6_ra_destroy_rcu);
    return 0;
  }
  if (!new_ra)
    return -ENOBUFS;
  new_ra->sk = sk;
  new_ra->sel = sel;
  new_ra->destructor = nullptr;
  new_ra->next = nullptr;
  sock_hold(sk);
  rcu_assign_pointer(*rap, new_ra);
  return 0;
}

// ---- Sticky options ---------------------------------------------------------------------------------

ipv6_txoptions *ipv6_update_options(sock *sk, ipv6_txoptions *opt) {
  inet_sock *inet = inet_sk(sk);
  if (inet->is_icsk && sk->state != TCP_LISTEN && sk->state != TCP_CLOSE &&
      inet_daddr(sk) != cpu_to_be32(LOOPBACK4_IPV6)) {
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->ext_hdr_len = static_cast<u16>(opt ? opt->opt_flen + opt->opt_nflen : 0);
    icsk->sync_mss(sk, icsk->last_pmtu);
  }
  ipv6_pinfo *np = inet6_sk(sk);
  ipv6_txoptions *old = np->opt;
  rcu_assign_pointer(np->opt, opt);
  sk_dst_reset(sk);
  sk->tx_queue_mapping = -1;
  return old;
}

namespace {

// Options 54, 55, 57 and 59: one header of the sticky set replaced.
int set_sticky_header(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  if (optname != IPV6_RTHDR && !has_cap(CAP_NET_RAW))
    return -EPERM;
  ipv6_opt_hdr *hdr = nullptr;
  if (optlen) {
    if (!optval || optlen < 2 || optlen > MAX_STICKY_HDR || (optlen & 7))
      return -EINVAL;
    hdr = static_cast<ipv6_opt_hdr *>(kmalloc(optlen, GFP_KERNEL));
    if (!hdr)
      return -ENOMEM;
    if (copy_from_user(hdr, optval, optlen)) {
      kfree(hdr);
      return -EFAULT;
    }
    if (ipv6_optlen(hdr) > optlen) {
      kfree(hdr);
      return -EINVAL;
    }
  }
  ipv6_pinfo *np = inet6_sk(sk);
  ipv6_txoptions *opt = ipv6_renew_options(sk, np->opt, optname, hdr);
  kfree(hdr);
  if (IS_ERR(opt))
    return PTR_ERR<int>(opt);
  if (optname == IPV6_RTHDR && opt && opt->srcrt) {
    auto *srh = reinterpret_cast<ipv6_sr_hdr *>(opt->srcrt);
    if (opt->srcrt->type != IPV6_SRCRT_TYPE_4 ||
        !seg6_validate_srh(srh, static_cast<int>(ipv6_optlen(reinterpret_cast<ipv6_opt_hdr *>(srh))))) {
      sock_kfree_s(sk, opt, opt->tot_len);
      return -EINVAL;
    }
  }
  txopt_release(sk, ipv6_update_options(sk, opt));
  return 0;
}

// Option 6: a sticky set given as control messages.
int set_pktoptions(sock *sk, char __user *optval, unsigned int optlen) {
  ipv6_txoptions *opt = nullptr;
  if (optlen > MAX_PKTOPTIONS)
    return -EINVAL;
  if (optlen) {
    int tot_len = static_cast<int>(sizeof(ipv6_txoptions) + optlen);
    opt = static_cast<ipv6_txoptions *>(sock_kmalloc(sk, tot_len, GFP_KERNEL));
    if (!opt)
      return -ENOBUFS;
    memset(opt, 0, sizeof(*opt));
    refcount_set(&opt->refcnt, 1);
    opt->tot_len = tot_len;
    if (copy_from_user(opt + 1, optval, optlen)) {
      sock_kfree_s(sk, opt, tot_len);
      return -EFAULT;
    }
    msghdr msg = {};
    msg.msg_control = opt + 1;
    msg.msg_controllen = optlen;
    flowi6 fl6 = {};
    fl6.flowi6_oif = sk->bound_dev_if;
    fl6.flowi6_mark = sk->mark;
    ipcm6_cookie ipc6 = {};
    ipc6.hlimit = -1;
    ipc6.tclass = -1;
    ipc6.dontfrag = -1;
    ipc6.opt = opt;
    sockcm_cookie sockc = {};
    int err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6, &sockc);
    if (err) {
      sock_kfree_s(sk, opt, tot_len);
      return err;
    }
  }
  txopt_release(sk, ipv6_update_options(sk, opt));
  return 0;
}

// Option 72, on the stored preference bits.
int set_srcprefs(ipv6_pinfo *np, unsigned int val) {
  unsigned int prefmask = ~0u, pref = 0;
  switch (val & (IPV6_PREFER_SRC_REQ_TMP | IPV6_PREFER_SRC_REQ_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
    case IPV6_PREFER_SRC_REQ_TMP:
      prefmask &= ~static_cast<unsigned int>(IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC);
      pref |= IPV6_PREFER_SRC_TMP;
      break;
    case IPV6_PREFER_SRC_REQ_PUBLIC:
      prefmask &= ~static_cast<unsigned int>(IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC);
      pref |= IPV6_PREFER_SRC_PUBLIC;
      break;
    case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
      prefmask &= ~static_cast<unsigned int>(IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC);
      break;
    case 0:
      break;
    default:
      return -EINVAL;
  }
  switch (val & (IPV6_PREFER_SRC_REQ_COA | IPV6_PREFER_SRC_HOME)) {
    case IPV6_PREFER_SRC_REQ_COA:
      pref |= IPV6_PREFER_SRC_COA;
      break;
    case IPV6_PREFER_SRC_HOME:
      prefmask &= ~static_cast<unsigned int>(IPV6_PREFER_SRC_COA);
      break;
    case 0:
      break;
    default:
      return -EINVAL;
  }
  switch (val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) {
    case IPV6_PREFER_SRC_CGA:
    case IPV6_PREFER_SRC_NONCGA:
    case 0:
      break;
    default:
      return -EINVAL;
  }
  np->srcprefs = (np->srcprefs & prefmask) | pref;
  return 0;
}

int get_srcprefs(const ipv6_pinfo *np) {
  int val = 0;
  if (np->srcprefs & IPV6_PREFER_SRC_TMP)
    val |= IPV6_PREFER_SRC_REQ_TMP;
  else if (np->srcprefs & IPV6_PREFER_SRC_PUBLIC)
    val |= IPV6_PREFER_SRC_REQ_PUBLIC;
  else
    val |= IPV6_PREFER_SRC_PUBTMP_DEFAULT;
  val |= (np->srcprefs & IPV6_PREFER_SRC_COA) ? IPV6_PREFER_SRC_REQ_COA : IPV6_PREFER_SRC_HOME;
  return val;
}

// ---- Conversion to IPv4 --------------------------------------------------------------------------

// Every check runs before the first change.
int ipv6_addrform(sock *sk) {
  proto *prot4;
  if (sk->type == SOCK_RAW)
    return -ENOPROTOOPT;
  if (sk->protocol == IPPROTO_UDP || sk->protocol == IPPROTO_UDPLITE) {
    if (udp_sk(sk)->pending == AF_INET6)
      return -EBUSY;
    prot4 = sk->protocol == IPPROTO_UDP ? &udp_prot : &udplite_prot;
  } else if (sk->protocol == IPPROTO_TCP) {
    // A mapped peer sets the mapped address-family operations; only a
    // socket whose protocol is no longer IPv6 TCP is refused.
    if (sk->prot != &tcpv6_prot)
      return -EBUSY;
    prot4 = &tcp_prot;
  } else {
    return -ENOPROTOOPT;
  }
  if (sk->state != TCP_ESTABLISHED)
    return -ENOTCONN;
  in6_addr daddr = sk_v6_daddr(sk);
  if (sk->ipv6only || !ipv6_addr_v4mapped(&daddr))
    return -EADDRNOTAVAIL;

  ipv6_pinfo *np = inet6_sk(sk);
  fl6_free_socklist(sk);
  __ipv6_sock_mc_close(sk);
  __ipv6_sock_ac_close(sk);
  net *n = sock_net(sk);
  sock_prot_inuse_add(n, sk->prot, -1);
  sock_prot_inuse_add(n, prot4, 1);
  sk->prot = prot4;
  if (sk->protocol == IPPROTO_TCP) {
    if (sk->socket)
      sk->socket->ops = &inet_stream_ops;
    sk->family = AF_INET;
    inet_connection_sock *icsk = inet_csk(sk);
    icsk->af_ops = &ipv4_specific;
    tcp_sync_mss(sk, icsk->last_pmtu);
  } else {
    if (sk->socket)
      sk->socket->ops = &inet_dgram_ops;
    sk->family = AF_INET;
  }
  ipv6_txoptions *opt = np->opt;
  rcu_assign_pointer(np->opt, nullptr);
  txopt_release(sk, opt);
  skbuff *pktopt = np->pktoptions;
  np->pktoptions = nullptr;
  if (pktopt)
    kfree_skb(pktopt);
  sk->destruct = inet_sock_destruct;
  return 0;
}

// ---- Memberships --------------------------------------------------------------------------------------

// The IPv6 address of a request's socket address storage, or
// -EADDRNOTAVAIL for another family.
int group6_addr(const sockaddr_storage *ss, in6_addr *addr) {
  if (ss->ss_family != AF_INET6)
    return -EADDRNOTAVAIL;
  sockaddr_in6 sin6;
  memcpy(&sin6, ss, sizeof(sin6));
  memcpy(addr, sin6.sin6_addr, sizeof(*addr));
  return 0;
}

int set_source_membership(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  if (optlen < sizeof(group_source_req))
    return -EINVAL;
  auto *greqs = static_cast<group_source_req *>(kmalloc(sizeof(group_source_req), GFP_KERNEL));
  if (!greqs)
    return -ENOBUFS;
  int err = copy_from_user(greqs, optval, sizeof(*greqs)) ? -EFAULT : 0;
  group_source_req6 req = {};
  if (!err)
    err = group6_addr(&greqs->gsr_group, &req.group);
  if (!err)
    err = group6_addr(&greqs->gsr_source, &req.source);
  req.ifindex = static_cast<int>(greqs->gsr_interface);
  kfree(greqs);
  if (err)
    return err;
  switch (optname) {
    case MCAST_BLOCK_SOURCE:
      return ip6_mc_source(1, MCAST_EXCLUDE, sk, &req);
    case MCAST_UNBLOCK_SOURCE:
      return ip6_mc_source(0, MCAST_EXCLUDE, sk, &req);
    case MCAST_LEAVE_SOURCE_GROUP:
      return ip6_mc_source(0, MCAST_INCLUDE, sk, &req);
    default: {
      // A join this call made goes again when the source cannot be added.
      err = ipv6_sock_mc_join(sk, req.ifindex, &req.group);
      if (err && err != -EADDRINUSE)
        return err;
      bool joined = err == 0;
      err = ip6_mc_source(1, MCAST_INCLUDE, sk, &req);
      if (err && joined)
        (void)ipv6_sock_mc_drop(sk, req.ifindex, &req.group);
      return err;
    }
  }
}

int set_msfilter(sock *sk, char __user *optval, unsigned int optlen) {
  if (optlen < GROUP_FILTER_SIZE(0))
    return -EINVAL;
  if (optlen > static_cast<unsigned int>(sysctl_optmem_max))
    return -ENOBUFS;
  auto *gsf = static_cast<group_filter *>(kmalloc(optlen, GFP_KERNEL));
  if (!gsf)
    return -ENOBUFS;
  int err = 0;
  in6_addr *slist = nullptr;
  if (copy_from_user(gsf, optval, optlen)) {
    err = -EFAULT;
  } else if (gsf->gf_numsrc >= 0x1ffffffu || gsf->gf_numsrc > static_cast<u32>(sysctl_mld_max_msf)) {
    err = -ENOBUFS;
  } else if (GROUP_FILTER_SIZE(0) + 128ull * gsf->gf_numsrc > optlen) {
    err = -EINVAL;
  } else {
    if (gsf->gf_numsrc) {
      slist = static_cast<in6_addr *>(kmalloc(sizeof(in6_addr) * gsf->gf_numsrc, GFP_KERNEL));
      if (!slist)
        err = -ENOBUFS;
    }
    for (u32 i = 0; !err && i < gsf->gf_numsrc; i++) {
      sockaddr_in6 sin6;
      memcpy(&sin6, &gsf->gf_slist[i], sizeof(sin6));
      memcpy(&slist[i], sin6.sin6_addr, sizeof(slist[i]));
    }
    if (!err) {
      sockaddr_in6 grp;
      memcpy(&grp, &gsf->gf_group, sizeof(grp));
      ip6_filter_req req = {};
      req.ifindex = static_cast<int>(gsf->gf_interface);
      memcpy(&req.group, grp.sin6_addr, sizeof(req.group));
      req.fmode = gsf->gf_fmode;
      req.numsrc = gsf->gf_numsrc;
      req.slist = slist;
      err = ip6_mc_msfilter(sk, &req);
    }
  }
  kfree(slist);
  kfree(gsf);
  return err;
}

// Options 20, 21, 27, 28 and 42 to 48, with RTNL and the socket lock held.
int set_membership(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  switch (optname) {
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST: {
      bool mc = optname == IPV6_ADD_MEMBERSHIP || optname == IPV6_DROP_MEMBERSHIP;
      if (optlen < sizeof(ipv6_mreq))
        return -EINVAL;
      if (mc && inet_sk(sk)->is_icsk)
        return -EPROTO;
      ipv6_mreq mreq;
      if (copy_from_user(&mreq, optval, sizeof(mreq)))
        return -EFAULT;
      switch (optname) {
        case IPV6_ADD_MEMBERSHIP:
          return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        case IPV6_DROP_MEMBERSHIP:
          return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        case IPV6_JOIN_ANYCAST:
          return ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
        default:
          return ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
      }
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
      if (optlen < sizeof(group_req))
        return -EINVAL;
      group_req greq;
      if (copy_from_user(&greq, optval, sizeof(greq)))
        return -EFAULT;
      in6_addr group;
      if (int err = group6_addr(&greq.gr_group, &group))
        return err;
      int ifindex = static_cast<int>(greq.gr_interface);
      return optname == MCAST_JOIN_GROUP ? ipv6_sock_mc_join(sk, ifindex, &group)
                                         : ipv6_sock_mc_drop(sk, ifindex, &group);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
      return set_source_membership(sk, optname, optval, optlen);
    default:  // MCAST_MSFILTER
      return set_msfilter(sk, optval, optlen);
  }
}

// The options that take RTNL before the socket lock.
bool setsockopt_needs_rtnl(int optname) {
  switch (optname) {
    case IPV6_ADDRFORM:
    case IPV6_ADD_MEMBERSHIP:
    case IPV6_DROP_MEMBERSHIP:
    case IPV6_JOIN_ANYCAST:
    case IPV6_LEAVE_ANYCAST:
      return true;
  }
  return optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER;
}

// The receive switch of an option, or 0.
u16 rxopt_bit(int optname) {
  switch (optname) {
    case IPV6_2292PKTINFO: return RXOPT_RXOINFO;
    case IPV6_2292HOPOPTS: return RXOPT_OHOPOPTS;
    case IPV6_2292DSTOPTS: return RXOPT_ODSTOPTS;
    case IPV6_2292RTHDR: return RXOPT_OSRCRT;
    case IPV6_2292HOPLIMIT: return RXOPT_RXOHLIM;
    case IPV6_FLOWINFO: return RXOPT_RXFLOW;
    case IPV6_RECVPKTINFO: return RXOPT_RXINFO;
    case IPV6_RECVHOPLIMIT: return RXOPT_RXHLIM;
    case IPV6_RECVHOPOPTS: return RXOPT_HOPOPTS;
    case IPV6_RECVRTHDR: return RXOPT_SRCRT;
    case IPV6_RECVDSTOPTS: return RXOPT_DSTOPTS;
    case IPV6_RECVPATHMTU: return RXOPT_RXPMTU;
    case IPV6_RECVTCLASS: return RXOPT_RXTCLASS;
    case IPV6_RECVORIGDSTADDR: return RXOPT_RXORIGDSTADDR;
    case IPV6_RECVFRAGSIZE: return RXOPT_RECVFRAGSIZE;
  }
  return 0;
}

// The options whose boolean may come in fewer than four bytes.
bool any_length_bool(int optname) {
  return optname == IPV6_DONTFRAG || optname == IPV6_AUTOFLOWLABEL || optname == IPV6_RECVFRAGSIZE;
}

// Everything but the memberships, with the socket lock held.
int set_option(sock *sk, int optname, char __user *optval, unsigned int optlen, int val) {
  ipv6_pinfo *np = inet6_sk(sk);
  net *n = sock_net(sk);
  bool valbool = val != 0;
  bool is_int = optlen >= sizeof(int);
  if (u16 bit = rxopt_bit(optname)) {
    if (!is_int && !any_length_bool(optname))
      return -EINVAL;
    if (valbool)
      np->rxopt |= bit;
    else
      np->rxopt &= static_cast<u16>(~bit);
    return 0;
  }
  switch (optname) {
    case IPV6_ADDRFORM:
      if (!is_int)
        return -EINVAL;
      if (val != AF_INET)
        return -EINVAL;
      return ipv6_addrform(sk);
    case IPV6_2292PKTOPTIONS:
      return set_pktoptions(sk, optval, optlen);
    case IPV6_UNICAST_HOPS:
      if (!is_int || val < -1 || val > 255)
        return -EINVAL;
      np->hop_limit = static_cast<s16>(val);
      return 0;
    case IPV6_MULTICAST_HOPS:
      if (sk->type == SOCK_STREAM)
        return -ENOPROTOOPT;
      if (!is_int || val < -1 || val > 255)
        return -EINVAL;
      np->mcast_hops = static_cast<s16>(val == -1 ? 1 : val);
      return 0;
    case IPV6_MULTICAST_LOOP:
      if (!is_int || (val != 0 && val != 1))
        return -EINVAL;
      np->mc_loop = valbool;
      return 0;
    case IPV6_MULTICAST_IF: {
      if (sk->type == SOCK_STREAM)
        return -ENOPROTOOPT;
      if (!is_int)
        return -EINVAL;
      if (val) {
        rcu_read_guard rcu;
        if (!dev_get_by_index_rcu(n, val))
          return -ENODEV;
        if (sk->bound_dev_if && sk->bound_dev_if != val)
          return -EINVAL;
      }
      np->mcast_oif = val;
      return 0;
    }
    case IPV6_UNICAST_IF: {
      if (optlen != sizeof(int))
        return -EINVAL;
      int ifindex = static_cast<int>(be32_to_cpu(static_cast<__be32>(val)));
      if (ifindex) {
        rcu_read_guard rcu;
        if (!dev_get_by_index_rcu(n, ifindex))
          return -EADDRNOTAVAIL;
        if (sk->bound_dev_if)
          return -EINVAL;
      }
      np->ucast_oif = ifindex;
      return 0;
    }
    case IPV6_ROUTER_ALERT:
      if (!is_int)
        return -EINVAL;
      return ip6_ra_control(sk, val);
    case IPV6_MTU_DISCOVER:
      if (!is_int || val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
        return -EINVAL;
      np->pmtudisc = static_cast<u16>(val);
      return 0;
    case IPV6_MTU:
      if (!is_int || (val && val < static_cast<int>(IPV6_MIN_MTU)))
        return -EINVAL;
      np->frag_size = static_cast<u32>(val);
      return 0;
    case IPV6_RECVERR:
      if (!is_int)
        return -EINVAL;
      np->recverr = valbool;
      if (!valbool)
        skb_queue_purge(&sk->error_queue);
      return 0;
    case IPV6_V6ONLY:
      if (!is_int || inet_num(sk))
        return -EINVAL;
      sk->ipv6only = valbool;
      return 0;
    case IPV6_FLOWLABEL_MGR:
      return ipv6_flowlabel_opt(sk, optval, static_cast<int>(optlen));
    case IPV6_FLOWINFO_SEND:
      if (!is_int)
        return -EINVAL;
      np->sndflow = valbool;
      return 0;
    case IPV6_IPSEC_POLICY:
    case IPV6_XFRM_POLICY:
      // No policy engine in this system.
      return has_cap(CAP_NET_ADMIN) ? -ENOPROTOOPT : -EPERM;
    case IPV6_PKTINFO: {
      if (optlen < sizeof(in6_pktinfo) || !optval)
        return -EINVAL;
      in6_pktinfo pkt;
      if (copy_from_user(&pkt, optval, sizeof(pkt)))
        return -EFAULT;
      if (sk->bound_dev_if && pkt.ipi6_ifindex != sk->bound_dev_if)
        return -EINVAL;
      np->sticky_pktinfo.ifindex = pkt.ipi6_ifindex;
      np->sticky_pktinfo.addr = pkt.ipi6_addr;
      return 0;
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
      return set_sticky_header(sk, optname, optval, optlen);
    case IPV6_DONTFRAG:
      np->dontfrag = valbool;
      return 0;
    case IPV6_TCLASS:
      if (!is_int || val < -1 || val > 0xff)
        return -EINVAL;
      np->tclass = static_cast<u8>(val == -1 ? 0 : val);
      return 0;
    case IPV6_AUTOFLOWLABEL:
      np->autoflowlabel = valbool;
      np->autoflowlabel_set = 1;
      return 0;
    case IPV6_ADDR_PREFERENCES:
      if (!is_int)
        return -EINVAL;
      return set_srcprefs(np, static_cast<unsigned int>(val));
    case IPV6_MINHOPCOUNT:
      if (!is_int || val < 0 || val > 255)
        return -EINVAL;
      np->min_hopcount = static_cast<u8>(val);
      return 0;
    case IPV6_TRANSPARENT:
      if (valbool && !has_cap(CAP_NET_ADMIN) && !has_cap(CAP_NET_RAW))
        return -EPERM;
      if (!is_int)
        return -EINVAL;
      inet_sk(sk)->transparent = valbool;
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int do_ipv6_setsockopt(sock *sk, int optname, char __user *optval, unsigned int optlen) {
  if (optname >= MRT6_BASE && optname <= MRT6_MAX)
    return ip6_mroute_setsockopt(sk, optname, optval, optlen);
  int val = 0;
  if (optval && optlen >= sizeof(int) && copy_from_user(&val, optval, sizeof(val)))
    return -EFAULT;
  bool rtnl = setsockopt_needs_rtnl(optname);
  if (rtnl)
    rtnl_lock();
  lock_sock(sk);
  int err = (rtnl && optname != IPV6_ADDRFORM) ? set_membership(sk, optname, optval, optlen)
                                                : set_option(sk, optname, optval, optlen, val);
  release_sock(sk);
  if (rtnl)
    rtnl_unlock();
  return err;
}

}  // namespace

int ipv6_setsockopt(sock *sk, int level, int optname, char __user *optval, unsigned int optlen) {
  if (level == SOL_IP && sk->type != SOCK_RAW)
    return udp_prot.setsockopt(sk, level, optname, optval, optlen);
  if (level != SOL_IPV6)
    return -ENOPROTOOPT;
  int err = do_ipv6_setsockopt(sk, optname, optval, optlen);
  if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY)
    err = nf_setsockopt(sk, AF_INET6, optname, optval, optlen);
  return err;
}

// ---- Reading options --------------------------------------------------------------------------------

namespace {

// A 32-bit answer: at most four bytes of it, and the length written.
int put_int(int val, int len, char __user *optval, int __user *optlen) {
  if (len > static_cast<int>(sizeof(int)))
    len = sizeof(int);
  if (copy_to_user(optlen, &len, sizeof(len)) || copy_to_user(optval, &val, static_cast<unsigned long>(len)))
    return -EFAULT;
  return 0;
}

int put_bytes(const void *data, int len, char __user *optval, int __user *optlen) {
  if (copy_to_user(optval, data, static_cast<unsigned long>(len)) || copy_to_user(optlen, &len, sizeof(len)))
    return -EFAULT;
  return 0;
}

// The MTU of the socket's cached route, or 0.
unsigned int cached_route_mtu(sock *sk) {
  unsigned int mtu = 0;
  if (dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie)) {
    mtu = dst->ops->mtu(dst);
    dst_release(dst);
  }
  return mtu;
}

// A hop limit of -1 reads as the cached route's, else the default.
int hop_limit_answer(sock *sk, int val) {
  if (val >= 0)
    return val;
  if (dst_entry *dst = sk_dst_check(sk, inet6_sk(sk)->dst_cookie)) {
    val = ip6_dst_hoplimit(dst);
    dst_release(dst);
    return val;
  }
  return sock_net(sk)->ipv6.devconf_all->hop_limit;
}

// Option 6 on a stream socket: the saved packet's control messages, or
// those the receive switches ask for.
int get_pktoptions(sock *sk, int len, char __user *optval, int __user *optlen) {
  if (sk->type != SOCK_STREAM)
    return -ENOPROTOOPT;
  ipv6_pinfo *np = inet6_sk(sk);
  msghdr msg = {};
  msg.msg_control = optval;
  msg.msg_controllen = static_cast<size_t>(len);
  lock_sock(sk);
  if (skbuff *skb = np->pktoptions) {
    ip6_datagram_recv_ctl(sk, &msg, skb);
  } else {
    in6_pktinfo src_info = {};
    if (np->mcast_oif) {
      src_info.ipi6_ifindex = np->mcast_oif;
      src_info.ipi6_addr = sk_v6_daddr(sk);
    } else {
      src_info.ipi6_ifindex = np->sticky_pktinfo.ifindex;
      src_info.ipi6_addr = np->sticky_pktinfo.addr;
    }
    int hlim = np->mcast_hops;
    if (np->rxopt & RXOPT_RXINFO)
      put_cmsg(&msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
    if (np->rxopt & RXOPT_RXHLIM)
      put_cmsg(&msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
    if (np->rxopt & RXOPT_RXTCLASS) {
      int tclass = static_cast<int>(be32_to_cpu(np->rcv_flowinfo & IPV6_TCLASS_MASK) >> IPV6_TCLASS_SHIFT);
      put_cmsg(&msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
    }
    if (np->rxopt & RXOPT_RXOINFO)
      put_cmsg(&msg, SOL_IPV6, IPV6_2292PKTINFO, sizeof(src_info), &src_info);
    if (np->rxopt & RXOPT_RXOHLIM)
      put_cmsg(&msg, SOL_IPV6, IPV6_2292HOPLIMIT, sizeof(hlim), &hlim);
    if (np->rxopt & RXOPT_RXFLOW) {
      __be32 flowinfo = np->rcv_flowinfo;
      put_cmsg(&msg, SOL_IPV6, IPV6_FLOWINFO, sizeof(flowinfo), &flowinfo);
    }
  }
  release_sock(sk);
  len -= static_cast<int>(msg.msg_controllen);
  return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
}

int get_sticky_header(sock *sk, int optname, int len, char __user *optval, int __user *optlen) {
  lock_sock(sk);
  ipv6_txoptions *opt = inet6_sk(sk)->opt;
  const ipv6_opt_hdr *hdr = nullptr;
  if (opt) {
    switch (optname) {
      case IPV6_HOPOPTS: hdr = opt->hopopt; break;
      case IPV6_RTHDRDSTOPTS: hdr = opt->dst0opt; break;
      case IPV6_RTHDR: hdr = reinterpret_cast<const ipv6_opt_hdr *>(opt->srcrt); break;
      default: hdr = opt->dst1opt; break;
    }
  }
  int err = 0;
  if (!hdr) {
    len = 0;
  } else {
    if (len > static_cast<int>(ipv6_optlen(hdr)))
      len = static_cast<int>(ipv6_optlen(hdr));
    if (copy_to_user(optval, hdr, static_cast<unsigned long>(len)))
      err = -EFAULT;
  }
  release_sock(sk);
  if (err)
    return err;
  return copy_to_user(optlen, &len, sizeof(len)) ? -EFAULT : 0;
}

int get_msfilter(sock *sk, int len, char __user *optval, int __user *optlen) {
  if (len < static_cast<int>(GROUP_FILTER_SIZE(0)))
    return -EINVAL;
  group_filter gsf;
  if (copy_from_user(&gsf, optval, GROUP_FILTER_SIZE(0)))
    return -EFAULT;
  if (gsf.gf_group.ss_family != AF_INET6)
    return -EADDRNOTAVAIL;
  lock_sock(sk);
  int err = ip6_mc_msfget(sk, &gsf, reinterpret_cast<group_filter __user *>(optval), optlen);
  release_sock(sk);
  return err;
}

int do_ipv6_getsockopt(sock *sk, int optname, char __user *optval, int __user *optlen) {
  if (optname >= MRT6_BASE && optname <= MRT6_MAX)
    return ip6_mroute_getsockopt(sk, optname, optval, optlen);
  ipv6_pinfo *np = inet6_sk(sk);
  int len;
  if (copy_from_user(&len, optlen, sizeof(len)))
    return -EFAULT;
  if (len < 0)
    return -EINVAL;
  int val;
  if (u16 bit = rxopt_bit(optname))
    return put_int((np->rxopt & bit) != 0, len, optval, optlen);
  switch (optname) {
    case IPV6_ADDRFORM:
      if (sk->protocol != IPPROTO_UDP && sk->protocol != IPPROTO_UDPLITE && sk->protocol != IPPROTO_TCP)
        return -ENOPROTOOPT;
      if (sk->state != TCP_ESTABLISHED)
        return -ENOTCONN;
      val = sk->family;
      break;
    case IPV6_2292PKTOPTIONS:
      return get_pktoptions(sk, len, optval, optlen);
    case MCAST_MSFILTER:
      return get_msfilter(sk, len, optval, optlen);
    case IPV6_MTU: {
      unsigned int mtu = cached_route_mtu(sk);
      if (!mtu)
        return -ENOTCONN;
      val = static_cast<int>(mtu);
      break;
    }
    case IPV6_PATHMTU: {
      if (len < static_cast<int>(sizeof(ip6_mtuinfo)))
        return -EINVAL;
      unsigned int mtu = cached_route_mtu(sk);
      if (!mtu)
        return -ENOTCONN;
      ip6_mtuinfo mtuinfo = {};
      mtuinfo.ip6m_mtu = mtu;
      return put_bytes(&mtuinfo, sizeof(mtuinfo), optval, optlen);
    }
    case IPV6_HOPOPTS:
    case IPV6_RTHDRDSTOPTS:
    case IPV6_RTHDR:
    case IPV6_DSTOPTS:
      return get_sticky_header(sk, optname, len, optval, optlen);
    case IPV6_V6ONLY: val = sk->ipv6only; break;
    case IPV6_UNICAST_HOPS: val = hop_limit_answer(sk, np->hop_limit); break;
    case IPV6_MULTICAST_HOPS: val = hop_limit_answer(sk, np->mcast_hops); break;
    case IPV6_MULTICAST_LOOP: val = np->mc_loop; break;
    case IPV6_MULTICAST_IF: val = np->mcast_oif; break;
    case IPV6_UNICAST_IF: val = static_cast<int>(cpu_to_be32(static_cast<u32>(np->ucast_oif))); break;
    case IPV6_MTU_DISCOVER: val = np->pmtudisc; break;
    case IPV6_RECVERR: val = np->recverr; break;
    case IPV6_FLOWINFO_SEND: val = np->sndflow; break;
    case IPV6_FLOWLABEL_MGR: {
      in6_flowlabel_req freq;
      if (len < static_cast<int>(sizeof(freq)))
        return -EINVAL;
      if (copy_from_user(&freq, optval, sizeof(freq)))
        return -EFAULT;
      if (freq.flr_action != IPV6_FL_A_GET)
        return -EINVAL;
      int flags = freq.flr_flags;
      memset(&freq, 0, sizeof(freq));
      if (int err = ipv6_flowlabel_opt_get(sk, &freq, flags))
        return err;
      return put_bytes(&freq, sizeof(freq), optval, optlen);
    }
    case IPV6_DONTFRAG: val = np->dontfrag; break;
    case IPV6_TCLASS: val = np->tclass; break;
    case IPV6_AUTOFLOWLABEL: val = ip6_autoflowlabel(sock_net(sk), np); break;
    case IPV6_ADDR_PREFERENCES: val = get_srcprefs(np); break;
    case IPV6_MINHOPCOUNT: val = np->min_hopcount; break;
    case IPV6_TRANSPARENT: val = inet_sk(sk)->transparent; break;
    default:
      return -ENOPROTOOPT;
  }
  return put_int(val, len, optval, optlen);
}

}  // namespace

int ipv6_getsockopt(sock *sk, int level, int optname, char __user *optval, int __user *optlen) {
  if (level == SOL_IP && sk->type != SOCK_RAW)
    return udp_prot.getsockopt(sk, level, optname, optval, optlen);
  if (level != SOL_IPV6)
    return -ENOPROTOOPT;
  int err = do_ipv6_getsockopt(sk, optname, optval, optlen);
  if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
    int len;
    if (copy_from_user(&len, optlen, sizeof(len)))
      return -EFAULT;
    err = nf_getsockopt(sk, AF_INET6, optname, optval, &len);
    if (err >= 0 && copy_to_user(optlen, &len, sizeof(len)))
      err = -EFAULT;
  }
  return err;
}

}  // namespace zavik
