// ICMPv6: receiving and dispatching messages, the echo responder, the one
// sender of every error the stack originates with its rules about when an
// error may be sent and its two rate limits, the notification of transports
// about received errors, and their conversion into socket errors.
#include <net/icmpv6.h>

#include <zavik/bottom_half.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/socket.h>
#include <zavik/string.h>
#include <zavik/sysctl.h>

#include <net/addrconf.h>
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip6_fib.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip6_route_config.h>
#include <net/ipv6.h>
#include <net/ipv6_modules.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace zavik {

namespace {

constexpr int LOOPBACK_IFINDEX = 1;

// The control socket of the namespace.
sock *icmpv6_ctl_sk;

// Reads len bytes at offset into buf when they are not linear; NULL when
// the packet is shorter.
const void *icmpv6_header_pointer(const skbuff *skb, int offset, int len, void *buf) {
  if (offset < 0)
    return nullptr;
  if (static_cast<unsigned int>(offset + len) <= skb_headlen(skb))
    return skb->data + offset;
  return skb_copy_bits(skb, offset, buf, len) ? nullptr : buf;
}

// Whether the offending packet is an ICMPv6 error (or cannot be read).
bool is_ineligible(const skbuff *skb) {
  int ptr = static_cast<int>(reinterpret_cast<const u8 *>(ipv6_hdr(skb) + 1) - skb->data);
  int len = static_cast<int>(skb->len) - ptr;
  if (len < 0)
    return true;
  u8 nexthdr = ipv6_hdr(skb)->nexthdr;
  __be16 frag_off;
  ptr = ipv6_skip_exthdr(skb, ptr, &nexthdr, &frag_off);
  if (ptr < 0)
    return false;
  if (nexthdr == IPPROTO_ICMPV6) {
    u8 type_buf;
    const u8 *tp = static_cast<const u8 *>(
        icmpv6_header_pointer(skb, ptr + static_cast<int>(offsetof(icmp6hdr, icmp6_type)), 1, &type_buf));
    if (!tp || !(*tp & ICMPV6_INFOMSG_MASK))
      return true;
  }
  return false;
}

// A parameter problem about an unrecognised option whose type asks for an
// error even to a multicast destination (high bits 10), or whose option
// byte cannot be read.
bool opt_unrec(skbuff *skb, u32 offset) {
  offset += static_cast<u32>(skb_network_offset(skb));
  u8 optval;
  const u8 *op = static_cast<const u8 *>(icmpv6_header_pointer(skb, static_cast<int>(offset), 1, &optval));
  if (!op)
    return true;
  return (*op & 0xC0) == 0x80;
}

bool icmpv6_mask_allow(u8 type) { return type > 127 || type == ICMPV6_PKT_TOOBIG; }

bool icmpv6_global_allow(u8 type, const net_device *dev) {
  if (icmpv6_mask_allow(type))
    return true;
  if (dev && (dev->flags & IFF_LOOPBACK))
    return true;
  return icmp_global_allow();
}

}  // namespace

// The per-destination limit (a missing record allows the message): the
// interval shrinks with the route's prefix
// (a /128 waits the whole ratelimit, a /0 a sixteenth of it).
bool icmpv6_xrlim_allow(net *n, u8 type, flowi6 *fl6) {
  if (icmpv6_mask_allow(type))
    return true;
  dst_entry *dst = ip6_route_output(n, nullptr, fl6);
  bool res = false;
  if (dst->error) {
    // No route: no error to send.
  } else if (dst->dev && (dst->dev->flags & IFF_LOOPBACK)) {
    res = true;
  } else {
    rt6_info *rt = dst_rt6_info(dst);
    int tmo = n->ipv6.sysctl.icmpv6_time;
    if (rt->rt6i_dst.plen < 128)
      tmo >>= (128 - rt->rt6i_dst.plen) >> 5;
    inetpeer_addr key = {};
    memcpy(key.a, &fl6->daddr, sizeof(key.a));
    key.family = AF_INET6;
    inet_peer *peer = n->ipv6.peers ? inet_getpeer(n->ipv6.peers, &key, 1) : nullptr;
    res = inet_peer_xrlim_allow(peer, tmo);
    if (peer)
      inet_putpeer(peer);
  }
  dst_release(dst);
  return res;
}

int icmpv6_err_convert(u8 type, u8 code, int *err) {
  struct unreach_entry {
    int err;
    bool fatal;
  };
  static const unreach_entry tab_unreach[] = {
      {ENETUNREACH, false},  {EACCES, true}, {EHOSTUNREACH, false}, {EHOSTUNREACH, false},
      {ECONNREFUSED, true}, {EACCES, true}, {EACCES, true},
  };
  *err = EPROTO;
  switch (type) {
    case ICMPV6_DEST_UNREACH:
      if (code < sizeof(tab_unreach) / sizeof(tab_unreach[0])) {
        *err = tab_unreach[code].err;
        return tab_unreach[code].fatal;
      }
      return 1;
    case ICMPV6_PKT_TOOBIG:
      *err = EMSGSIZE;
      return 0;
    case ICMPV6_PARAMPROB:
      return 1;
    case ICMPV6_TIME_EXCEED:
      *err = EHOSTUNREACH;
      return 0;
  }
  return 0;
}

// ---- Building messages --------------------------------------------------------------------------

namespace {

struct icmpv6_msg {
  skbuff *skb;
  int offset;
  u8 type;
};

int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  auto *msg = static_cast<icmpv6_msg *>(from);
  u32 csum = skb_copy_and_csum_bits(msg->skb, msg->offset + offset, reinterpret_cast<u8 *>(to), len, 0);
  skb->csum = csum_block_add(skb->csum, csum, odd);
  // An error travels with the connection-tracking entry of what it quotes.
  if (!(msg->type & ICMPV6_INFOMSG_MASK) && !skb->nfct && msg->skb->nfct) {
    if (auto *use = reinterpret_cast<atomic_t *>(msg->skb->nfct & NFCT_PTRMASK))
      atomic_inc(use);
    skb->nfct = msg->skb->nfct;
  }
  return 0;
}

// The receiving-interface rule: the receiving device, or for loopback and
// L3 masters the device of the packet's route.
int icmp6_iif(const skbuff *skb) {
  int iif = skb->dev ? skb->dev->ifindex : 0;
  // No L3 master devices exist here; only loopback redirects.
  if (skb->dev && iif == LOOPBACK_IFINDEX) {
    if (dst_entry *dst = skb_dst(skb)) {
      rt6_info *rt = dst_rt6_info(dst);
      if (rt->rt6i_idev && rt->rt6i_idev->dev)
        iif = rt->rt6i_idev->dev->ifindex;
    }
  }
  return iif;
}

// Whether the route says the destination is anycast, or the route is a
// prefix route onto the destination itself (its subnet-router anycast).
bool icmpv6_anycast_route(rt6_info *rt, const in6_addr *daddr) {
  return (rt->rt6i_flags & RTF_ANYCAST) ||
         (!(rt->rt6i_flags & (RTF_GATEWAY | RTF_NONEXTHOP)) && rt->rt6i_dst.plen < 127 &&
          ipv6_addr_equal(&rt->rt6i_dst.addr, daddr));
}

int icmpv6_hoplimit(const ipv6_pinfo *np, const flowi6 *fl6, dst_entry *dst) {
  int hlimit = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_hops : np->hop_limit;
  return hlimit < 0 ? ip6_dst_hoplimit(dst) : hlimit;
}

void icmpv6_fill_oif(const ipv6_pinfo *np, flowi6 *fl6) {
  if (!fl6->flowi6_oif)
    fl6->flowi6_oif = ipv6_addr_is_multicast(&fl6->daddr) ? np->mcast_oif : np->ucast_oif;
}

}  // namespace

int icmpv6_push_pending_frames(sock *sk, flowi6 *fl6, icmp6hdr *thdr, int len) {
  skbuff *skb = skb_peek(&sk->write_queue);
  if (!skb)
    return 0;
  icmp6hdr *icmp6h = icmp6_hdr(skb);
  memcpy(icmp6h, thdr, sizeof(icmp6hdr));
  icmp6h->icmp6_cksum = 0;
  u32 tmp_csum;
  if (skb_queue_len(&sk->write_queue) == 1) {
    skb->csum = csum_partial(icmp6h, sizeof(icmp6hdr), skb->csum);
    tmp_csum = skb->csum;
  } else {
    tmp_csum = 0;
    for (skbuff *s = skb; s != reinterpret_cast<const skbuff *>(&sk->write_queue); s = s->next)
      tmp_csum = csum_add(tmp_csum, s->csum);
    tmp_csum = csum_partial(icmp6h, sizeof(icmp6hdr), tmp_csum);
  }
  icmp6h->icmp6_cksum = csum_ipv6_magic(&fl6->saddr, &fl6->daddr, static_cast<u32>(len), fl6->flowi6_proto, tmp_csum);
  return ip6_push_pending_frames(sk);
}

void icmpv6_flow_init(sock *, flowi6 *fl6, u8 type, const in6_addr *saddr, const in6_addr *daddr, int oif) {
  memset(fl6, 0, sizeof(*fl6));
  fl6->saddr = *saddr;
  fl6->daddr = *daddr;
  fl6->flowi6_proto = IPPROTO_ICMPV6;
  fl6_icmp_type(fl6) = type;
  fl6_icmp_code(fl6) = 0;
  fl6->flowi6_oif = oif;
}

// ---- Sending errors -------------------------------------------------------------------------------

void icmp6_send(skbuff *skb, u8 type, u8 code, u32 info, const in6_addr *force_saddr) {
  ipv6hdr *hdr = ipv6_hdr(skb);
  if (reinterpret_cast<u8 *>(hdr) < skb->head ||
      reinterpret_cast<u8 *>(hdr + 1) > skb_tail_pointer(skb))
    return;
  net_device *ndev = skb->dev ? skb->dev : (skb_dst(skb) ? skb_dst(skb)->dev : nullptr);
  if (!ndev)
    return;
  net *n = dev_net(ndev);
  int iif = 0;
  u32 mark = n->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

  // Answer from the address the packet went to when it is ours.
  const in6_addr *saddr = nullptr;
  int addr_type = ipv6_addr_type(&hdr->daddr);
  if (ipv6_chk_addr(n, &hdr->daddr, skb->dev, 0) || ipv6_chk_acast_addr_src(n, skb->dev, &hdr->daddr))
    saddr = &hdr->daddr;

  // Packets to groups and not to us at link level draw only errors that
  // concern the path: packet too big, and an option that asks for one.
  if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PACKET_HOST) {
    if (type != ICMPV6_PKT_TOOBIG && !(type == ICMPV6_PARAMPROB && code == ICMPV6_UNK_OPTION && opt_unrec(skb, info)))
      return;
    saddr = nullptr;
  }
  addr_type = ipv6_addr_type(&hdr->saddr);
  if (__ipv6_addr_needs_scope_id(addr_type))
    iif = icmp6_iif(skb);
  // Never to the unspecified address or a group.
  if ((addr_type == IPV6_ADDR_ANY) || (addr_type & IPV6_ADDR_MULTICAST))
    return;
  // No error about an error.
  if (is_ineligible(skb))
    return;

  bh_guard bh;
  if (!icmpv6_global_allow(type, skb->dev))
    return;

  icmp6hdr tmp_hdr = {};
  tmp_hdr.icmp6_type = type;
  tmp_hdr.icmp6_code = code;
  tmp_hdr.icmp6_dataun.un_data32[0] = cpu_to_be32(info);

  flowi6 fl6 = {};
  fl6.flowi6_proto = IPPROTO_ICMPV6;
  fl6.daddr = hdr->saddr;
  if (force_saddr)
    saddr = force_saddr;
  if (saddr)
    fl6.saddr = *saddr;
  fl6.flowi6_mark = mark;
  fl6.flowi6_oif = iif;
  fl6_icmp_type(&fl6) = type;
  fl6_icmp_code(&fl6) = code;
  fl6.mp_hash = rt6_multipath_hash(&fl6, skb);

  sock *sk = icmpv6_ctl_sk;
  if (!sk)
    return;
  sk->mark = mark;
  ipv6_pinfo *np = inet6_sk(sk);
  if (!icmpv6_xrlim_allow(n, type, &fl6))
    return;
  tmp_hdr.icmp6_cksum = 0;
  icmpv6_fill_oif(np, &fl6);
  fl6.flowlabel = cpu_to_be32(static_cast<u32>(np->tclass) << 20);

  dst_entry *dst;
  if (ip6_dst_lookup(n, sk, &dst, &fl6))
    return;
  rt6_info *rt = dst_rt6_info(dst);
  if (icmpv6_anycast_route(rt, &fl6.daddr)) {
    dst_release(dst);
    return;
  }
  ipcm6_cookie ipc6 = {};
  ipc6.hlimit = static_cast<s16>(icmpv6_hoplimit(np, &fl6, dst));
  ipc6.tclass = np->tclass;
  ipc6.dontfrag = np->dontfrag;
  icmpv6_msg msg = {skb, static_cast<int>(skb_network_offset(skb)), type};
  int len = static_cast<int>(skb->len) - msg.offset;
  constexpr int MAX_BODY = IPV6_MIN_MTU - sizeof(ipv6hdr) - sizeof(icmp6hdr);
  if (len > MAX_BODY)
    len = MAX_BODY;
  if (len < 0) {
    dst_release(dst);
    return;
  }
  if (ip6_append_data(sk, icmpv6_getfrag, &msg, len + static_cast<int>(sizeof(icmp6hdr)), sizeof(icmp6hdr), &ipc6,
                      &fl6, rt, MSG_DONTWAIT))
    ip6_flush_pending_frames(sk);
  else
    icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len + static_cast<int>(sizeof(icmp6hdr)));
  dst_release(dst);
}

void icmpv6_param_prob(skbuff *skb, u8 code, int pos) {
  icmp6_send(skb, ICMPV6_PARAMPROB, code, static_cast<u32>(pos), nullptr);
  kfree_skb(skb);
}

int ip6_err_gen_icmpv6_unreach(skbuff *skb, int nhs, int type, unsigned int data_len) {
  net *n = dev_net(skb->dev);
  if (!pskb_may_pull(skb, static_cast<unsigned int>(nhs) + sizeof(ipv6hdr) + 8))
    return 1;
  if (data_len < 128 || (data_len & 7) || skb->len < data_len)
    data_len = 0;
  skbuff *skb2 = data_len ? skb_copy(skb, GFP_ATOMIC) : skb_clone(skb, GFP_ATOMIC);
  if (!skb2)
    return 1;
  if (skb2->refdst && !(skb2->refdst & SKB_DST_NOREF))
    dst_release(skb_dst(skb2));
  skb2->refdst = 0;
  skb_pull(skb2, static_cast<unsigned int>(nhs));
  skb_reset_network_header(skb2);
  rt6_info *rt = rt6_lookup(n, &ipv6_hdr(skb2)->saddr, nullptr, 0, 0);
  if (rt && rt->dst.dev)
    skb2->dev = rt->dst.dev;
  in6_addr temp_saddr;
  ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &temp_saddr);
  u32 info = 0;
  if (data_len) {
    // RFC 4884: the quoted packet is padded to data_len and its length in
    // words goes into the message.
    skb_push(skb2, static_cast<unsigned int>(nhs));
    skb_reset_network_header(skb2);
    memmove(skb2->data, skb2->data + nhs, data_len - static_cast<unsigned int>(nhs));
    memset(skb2->data + data_len - nhs, 0, static_cast<size_t>(nhs));
    info = (data_len / 8) << 24;
  }
  if (type == ICMP_TIME_EXCEEDED)
    icmp6_send(skb2, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, info, &temp_saddr);
  else
    icmp6_send(skb2, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, info, &temp_saddr);
  if (rt)
    ip6_rt_put(rt);
  kfree_skb(skb2);
  return 0;
}

// ---- Echo ---------------------------------------------------------------------------------------

namespace {

void icmpv6_echo_reply(skbuff *skb) {
  net *n = dev_net(skb->dev);
  const in6_addr *saddr = nullptr;
  icmp6hdr *icmph = icmp6_hdr(skb);
  rt6_info *req_rt = skb_dst(skb) ? dst_rt6_info(skb_dst(skb)) : nullptr;
  ipv6hdr *hdr = ipv6_hdr(skb);
  if (req_rt && ((req_rt->rt6i_flags & RTF_LOCAL) ||
                 (n->ipv6.sysctl.anycast_src_echo_reply && icmpv6_anycast_route(req_rt, &hdr->daddr))))
    saddr = &hdr->daddr;
  icmp6hdr tmp_hdr;
  memcpy(&tmp_hdr, icmph, sizeof(tmp_hdr));
  tmp_hdr.icmp6_type = ICMPV6_ECHO_REPLY;

  flowi6 fl6 = {};
  fl6.flowi6_proto = IPPROTO_ICMPV6;
  fl6.daddr = hdr->saddr;
  if (saddr)
    fl6.saddr = *saddr;
  fl6.flowi6_oif = icmp6_iif(skb);
  fl6_icmp_type(&fl6) = ICMPV6_ECHO_REPLY;
  fl6.flowi6_mark = n->ipv6.sysctl.fwmark_reflect ? skb->mark : 0;

  bh_guard bh;
  sock *sk = icmpv6_ctl_sk;
  if (!sk)
    return;
  sk->mark = fl6.flowi6_mark;
  ipv6_pinfo *np = inet6_sk(sk);
  icmpv6_fill_oif(np, &fl6);
  dst_entry *dst;
  if (ip6_dst_lookup(n, sk, &dst, &fl6))
    return;
  ipcm6_cookie ipc6 = {};
  ipc6.hlimit = static_cast<s16>(icmpv6_hoplimit(np, &fl6, dst));
  ipc6.tclass = static_cast<s16>(be32_to_cpu(ip6_flowinfo(hdr)) >> 20);
  ipc6.dontfrag = np->dontfrag;
  icmpv6_msg msg = {skb, 0, ICMPV6_ECHO_REPLY};
  int len = static_cast<int>(skb->len + sizeof(icmp6hdr));
  if (ip6_append_data(sk, icmpv6_getfrag, &msg, len, sizeof(icmp6hdr), &ipc6, &fl6, dst_rt6_info(dst),
                      MSG_DONTWAIT))
    ip6_flush_pending_frames(sk);
  else
    icmpv6_push_pending_frames(sk, &fl6, &tmp_hdr, len);
  dst_release(dst);
}

}  // namespace

// ---- Receiving ------------------------------------------------------------------------------------

void icmpv6_notify(skbuff *skb, u8 type, u8 code, __be32 info) {
  if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
    return;
  u8 nexthdr = reinterpret_cast<const ipv6hdr *>(skb->data)->nexthdr;
  int inner_offset = sizeof(ipv6hdr);
  switch (nexthdr) {
    case NEXTHDR_HOP:
    case NEXTHDR_ROUTING:
    case NEXTHDR_FRAGMENT:
    case NEXTHDR_DEST:
    case 51:  // authentication
    case NEXTHDR_NONE: {
      __be16 frag_off;
      inner_offset = ipv6_skip_exthdr(skb, inner_offset, &nexthdr, &frag_off);
      if (inner_offset < 0)
        return;
      break;
    }
  }
  if (!pskb_may_pull(skb, static_cast<unsigned int>(inner_offset) + 8))
    return;
  if (const inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]); ipprot && ipprot->err_handler)
    ipprot->err_handler(skb, nullptr, type, code, inner_offset, info);
  raw6_icmp_error(skb, nexthdr, type, code, inner_offset, info);
}

void icmpv6_err(skbuff *skb, inet6_skb_parm *, u8 type, u8, int offset, __be32 info) {
  net *n = dev_net(skb->dev);
  if (type == ICMPV6_PKT_TOOBIG) {
    ip6_update_pmtu(skb, n, info, 0, 0, 0);
  } else if (type == NDISC_REDIRECT) {
    // The quoted packet's route through the redirect's sender, on the
    // receiving device, is replaced by a clone through the new first hop.
    ip6_redirect(skb, n, skb->dev->ifindex, 0, 0);
  }
  if (!(type & ICMPV6_INFOMSG_MASK)) {
    u8 t;
    const u8 *tp = static_cast<const u8 *>(icmpv6_header_pointer(skb, offset, 1, &t));
    if (tp && *tp == ICMPV6_ECHO_REQUEST)
      ping_err(skb, offset, be32_to_cpu(info));
  }
}

int icmpv6_rcv(skbuff *skb) {
  ipv6hdr *hdr = ipv6_hdr(skb);
  const in6_addr *saddr = &hdr->saddr, *daddr = &hdr->daddr;
  unsigned int len = skb->len;
  bool valid = skb->ip_summed == CHECKSUM_UNNECESSARY;
  if (!valid && skb->ip_summed == CHECKSUM_COMPLETE &&
      !csum_ipv6_magic(saddr, daddr, len, IPPROTO_ICMPV6, skb->csum))
    valid = true;
  if (!valid) {
    skb->csum = ~csum_unfold(csum_ipv6_magic(saddr, daddr, len, IPPROTO_ICMPV6, 0));
    valid = __skb_checksum_complete(skb) == 0;
  }
  if (!valid || !pskb_may_pull(skb, sizeof(icmp6hdr))) {
    kfree_skb(skb);
    return 0;
  }
  skb_reset_transport_header(skb);
  icmp6hdr *hdr6 = icmp6_hdr(skb);
  u8 type = hdr6->icmp6_type;
  __skb_pull(skb, sizeof(icmp6hdr));
  switch (type) {
    case ICMPV6_ECHO_REQUEST:
      icmpv6_echo_reply(skb);
      break;
    case ICMPV6_ECHO_REPLY:
      // A socket that takes the reply queues a clone of its own.
      ping_rcv(skb);
      break;
    case ICMPV6_PKT_TOOBIG:
      if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
        break;
      hdr6 = icmp6_hdr(skb);
      icmpv6_notify(skb, type, hdr6->icmp6_code, hdr6->icmp6_dataun.un_data32[0]);
      break;
    case ICMPV6_DEST_UNREACH:
    case ICMPV6_TIME_EXCEED:
    case ICMPV6_PARAMPROB:
      icmpv6_notify(skb, type, hdr6->icmp6_code, hdr6->icmp6_dataun.un_data32[0]);
      break;
    case NDISC_ROUTER_SOLICITATION:
    case NDISC_ROUTER_SOLICITATION + 1:
    case NDISC_ROUTER_SOLICITATION + 2:
    case NDISC_ROUTER_SOLICITATION + 3:
    case NDISC_REDIRECT:
      ndisc_rcv(skb);
      break;
    case ICMPV6_MGM_QUERY:
      (void)igmp6_event_query(skb);  // a malformed query is only dropped
      break;
    case ICMPV6_MGM_REPORT:
      (void)igmp6_event_report(skb);
      break;
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_NI_QUERY:
    case ICMPV6_NI_REPLY:
    case ICMPV6_MLD2_REPORT:
    case ICMPV6_DHAAD_REQUEST:
    case ICMPV6_DHAAD_REPLY:
    case ICMPV6_MOBILE_PREFIX_SOL:
    case ICMPV6_MOBILE_PREFIX_ADV:
      break;
    default:
      // An unknown informational message is ignored; an unknown error
      // still goes to the transport it quotes.
      if (!(type & ICMPV6_INFOMSG_MASK))
        icmpv6_notify(skb, type, hdr6->icmp6_code, hdr6->icmp6_dataun.un_data32[0]);
      break;
  }
  consume_skb(skb);
  return 0;
}

// ---- Start-up -------------------------------------------------------------------------------------

namespace {

const inet6_protocol icmpv6_protocol = {
    .early_demux = nullptr,
    .early_demux_handler = nullptr,
    .handler = icmpv6_rcv,
    .err_handler = icmpv6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

int icmpv6_sk_init(net *n) {
  sock *sk = nullptr;
  int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, n);
  if (err < 0) {
    pr_err("IPv6: Failed to initialize the ICMP6 control socket (err %d)\n", err);
    return err;
  }
  // Room for two 64 KiB messages with their buffer overhead.
  sk->sndbuf = 131840;
  icmpv6_ctl_sk = sk;
  if (!n->ipv6.peers) {
    n->ipv6.peers = static_cast<inet_peer_base *>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (n->ipv6.peers)
      inet_peer_base_init(n->ipv6.peers);
  }
  return 0;
}

void icmpv6_sk_exit(net *n) {
  sock *sk = icmpv6_ctl_sk;
  icmpv6_ctl_sk = nullptr;
  if (sk && sk->socket)
    sock_release(sk->socket);
  if (inet_peer_base *bp = n->ipv6.peers) {
    n->ipv6.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
  }
}

pernet_operations icmpv6_sk_ops = {
    .list = {}, .init = icmpv6_sk_init, .exit = icmpv6_sk_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

sysctl_table ipv6_icmp_table_template[] = {
    {.procname = "ratelimit",
     .data = nullptr,
     .maxlen = sizeof(int),
     .mode = 0644,
     .child = nullptr,
     .proc_handler = proc_dointvec_ms_jiffies,
     .poll = nullptr,
     .extra1 = nullptr,
     .extra2 = nullptr},
    {},
};

}  // namespace

sysctl_table *ipv6_icmp_sysctl_init(net *n) {
  auto *table = static_cast<sysctl_table *>(kmemdup(ipv6_icmp_table_template, sizeof(ipv6_icmp_table_template),
                                                    GFP_KERNEL));
  if (table)
    table[0].data = &n->ipv6.sysctl.icmpv6_time;
  return table;
}

int icmpv6_init() {
  int err = register_pernet_subsys(&icmpv6_sk_ops);
  if (err < 0)
    return err;
  err = -EAGAIN;
  if (inet6_add_protocol(&icmpv6_protocol, IPPROTO_ICMPV6) < 0)
    goto fail;
  err = inet6_register_icmp_sender(icmp6_send);
  if (err)
    goto sender_unreg;
  return 0;
sender_unreg:
  inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
fail:
  pr_err("IPv6: Failed to register ICMP6 protocol\n");
  unregister_pernet_subsys(&icmpv6_sk_ops);
  return err;
}

void icmpv6_cleanup() {
  inet6_unregister_icmp_sender(icmp6_send);
  unregister_pernet_subsys(&icmpv6_sk_ops);
  inet6_del_protocol(&icmpv6_protocol, IPPROTO_ICMPV6);
}

}  // namespace zavik
