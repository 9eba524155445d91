// IPv6 route clones: what routes learn from the network. A packet-too-big
// message lowers the path MTU towards one destination, a redirect from
// the current first-hop router names a better one, a link failure or a
// transport's negative advice drops a route; the per-destination
// knowledge lives in cached host clones beside the route they came from.
// Also the blackhole copy of a route and the routes ND and MLD send on.
#include <net/ip6_route_config.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/jiffies.h>
#include <zavik/kernel.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>
#include <zavik/socket.h>
#include <zavik/string.h>

#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inet6_sock.h>
#include <net/ip6_datagram.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_modules.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>

namespace zavik {

namespace {

constexpr int LOOPBACK_IFINDEX = 1;
constexpr u16 ARPHRD_INFINIBAND_ = 32;
constexpr u8 ND_OPT_TARGET_LL_ADDR = 2;

// The redirect message after its ICMPv6 header.
struct rd_msg {
  u8 icmph[8];
  in6_addr target;
  in6_addr dest;
};
static_assert(sizeof(rd_msg) == 40, "the redirect message");

// A redirect lookup's flow: the key and the router that sent the redirect.
struct ip6rd_flowi {
  flowi6 fl6;
  in6_addr gateway;
};

inline fib6_netns *fib6(net *n) { return net_fib6(n); }

inline bool dst_hold_safe(dst_entry *dst) { return atomic_inc_not_zero(&dst->__refcnt); }

inline void dst_set_expires(dst_entry *dst, int timeout) {
  unsigned long expires = jiffies + static_cast<unsigned long>(timeout);
  if (expires == 0)
    expires = 1;
  if (dst->expires == 0 || time_before(expires, dst->expires))
    dst->expires = expires;
}

// A learnt MTU lasts mtu_expires, and no longer than an ancestor that
// expires itself.
void rt6_update_expires(rt6_info *rt0, int timeout) {
  if (!(rt0->rt6i_flags & RTF_EXPIRES)) {
    for (dst_entry *p = rt0->dst.from; p; p = p->from) {
      if (dst_rt6_info(p)->rt6i_flags & RTF_EXPIRES) {
        rt0->dst.expires = p->expires;
        break;
      }
    }
  }
  dst_set_expires(&rt0->dst, timeout);
  rt0->rt6i_flags |= RTF_EXPIRES;
}

void rt6_do_update_pmtu(rt6_info *rt, u32 mtu) {
  rt->rt6i_flags |= RTF_MODIFIED;
  rt->rt6i_pmtu = mtu;
  rt6_update_expires(rt, fib6(&init_net)->sysctl.ip6_rt_mtu_expires);
}

void __ip6_rt_update_pmtu(dst_entry *dst, const sock *sk, const ipv6hdr *iph, u32 mtu, bool confirm_neigh) {
  in6_addr daddr_buf, saddr_buf;
  const in6_addr *daddr = nullptr, *saddr = nullptr;
  if (iph) {
    memcpy(&daddr_buf, &iph->daddr, sizeof(daddr_buf));
    memcpy(&saddr_buf, &iph->saddr, sizeof(saddr_buf));
    daddr = &daddr_buf;
    saddr = &saddr_buf;
  } else if (sk) {
    memcpy(&daddr_buf, sk->v6_daddr, sizeof(daddr_buf));
    daddr = &daddr_buf;
    if (const ipv6_pinfo *np = inet6_sk(sk)) {
      saddr_buf = np->saddr;
      saddr = &saddr_buf;
    }
  }
  if (confirm_neigh && daddr && dst->ops->confirm_neigh)
    dst->ops->confirm_neigh(dst, daddr);
  mtu = max(mtu, static_cast<u32>(IPV6_MIN_MTU));
  if (mtu >= dst->ops->mtu(dst))
    return;
  rt6_info *rt6 = dst_rt6_info(dst);
  if (rt6->rt6i_flags & RTF_CACHE) {
    rt6_do_update_pmtu(rt6, mtu);
  } else if ((rt6->rt6i_flags & RTF_PCPU) || rt6->rt6i_node) {
    if (!daddr)
      return;
    rt6_info *nrt6 = ip6_rt_cache_alloc(rt6, daddr, saddr);
    if (!nrt6)
      return;
    rt6_do_update_pmtu(nrt6, mtu);
    // The insertion gives the node a new serial: cached routes look again.
    (void)ip6_ins_rt(nrt6);
    ip6_rt_put(nrt6);
  } else {
    rt6_do_update_pmtu(rt6, mtu);
  }
}

rt6_info *__ip6_route_redirect(net *n, fib6_table *table, flowi6 *fl6, int) {
  auto *rdfl = container_of(fl6, ip6rd_flowi, fl6);
  rt6_info *null = fib6(n)->ip6_null_entry;
  rt6_info *rt;
  fib6_table_lock(table);
  fib6_node *fn = fib6_lookup(&table->tb6_root, &fl6->daddr, &fl6->saddr);
restart:
  for (rt = fn->leaf; rt; rt = rt6_next(rt)) {
    if (rt6_check_expired(rt))
      continue;
    if (rt->dst.error)
      break;
    if (!(rt->rt6i_flags & RTF_GATEWAY))
      continue;
    if (!rt->dst.dev || fl6->flowi6_oif != rt->dst.dev->ifindex)
      continue;
    if (!ipv6_addr_equal(&rdfl->gateway, &rt->rt6i_gateway))
      continue;
    break;
  }
  if (!rt) {
    fn = fib6_backtrack(fn, &fl6->saddr);
    if (fn)
      goto restart;
    rt = null;
  } else if (rt->dst.error) {
    rt = null;
  }
  dst_hold(&rt->dst);
  fib6_table_unlock(table);
  return rt;
}

// The target's link-layer address option of a redirect, checked the way
// the neighbour-discovery options are: every option has a length and fits.
// False when the options are malformed.
bool redirect_lladdr(const net_device *dev, const u8 *opt, int optlen, const u8 **lladdr) {
  *lladdr = nullptr;
  while (optlen > 0) {
    if (optlen < 2)
      return false;
    int l = opt[1] << 3;
    if (l == 0 || l > optlen)
      return false;
    if (opt[0] == ND_OPT_TARGET_LL_ADDR && !*lladdr) {
      int pad = dev->type == ARPHRD_INFINIBAND_ ? 2 : 0;
      if (l != static_cast<int>((dev->addr_len + 2 + pad + 7) & ~7u))
        return false;
      *lladdr = opt + 2 + pad;
    }
    opt += l;
    optlen -= l;
  }
  return true;
}

}  // namespace

// ---- Path MTU ------------------------------------------------------------------------------------------

void ip6_rt_update_pmtu(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu) {
  __ip6_rt_update_pmtu(dst, sk, skb ? ipv6_hdr(skb) : nullptr, mtu, true);
}

void ip6_update_pmtu(skbuff *skb, net *n, __be32 mtu, int oif, u32 mark, u32 uid) {
  ipv6hdr iph;
  memcpy(&iph, skb->data, sizeof(iph));
  flowi6 fl6 = {};
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = mark ? mark : (n->ipv6.sysctl.fwmark_reflect ? skb->mark : 0);
  fl6.daddr = iph.daddr;
  fl6.saddr = iph.saddr;
  fl6.flowlabel = ip6_flowinfo(&iph);
  fl6.flowi6_uid = uid;
  dst_entry *dst = ip6_route_output(n, nullptr, &fl6);
  if (!dst->error)
    __ip6_rt_update_pmtu(dst, nullptr, &iph, be32_to_cpu(mtu), true);
  dst_release(dst);
}

void ip6_sk_update_pmtu(skbuff *skb, sock *sk, __be32 mtu) {
  ip6_update_pmtu(skb, sock_net(sk), mtu, sk->bound_dev_if, sk->mark, sk->uid);
  dst_entry *dst = sk->dst_cache;
  const ipv6_pinfo *np = inet6_sk(sk);
  if (!dst || !dst->obsolete || !np || dst->ops->check(dst, np->dst_cookie))
    return;
  in6_addr peer;
  memcpy(&peer, sk->v6_daddr, sizeof(peer));
  if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(&peer))
    ip6_datagram_dst_update(sk, false);
}

// ---- Redirects ---------------------------------------------------------------------------------------------

dst_entry *ip6_route_redirect(net *n, const flowi6 *fl6, const in6_addr *gateway) {
  ip6rd_flowi rdfl;
  rdfl.fl6 = *fl6;
  rdfl.gateway = *gateway;
  return fib6_rule_lookup(n, &rdfl.fl6, RT6_LOOKUP_F_HAS_SADDR, __ip6_route_redirect);
}

void ip6_redirect(skbuff *skb, net *n, int oif, u32 mark, u32 uid) {
  ipv6hdr iph;
  memcpy(&iph, skb->data, sizeof(iph));
  flowi6 fl6 = {};
  fl6.flowi6_iif = LOOPBACK_IFINDEX;
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = mark;
  fl6.daddr = iph.daddr;
  fl6.saddr = iph.saddr;
  fl6.flowlabel = ip6_flowinfo(&iph);
  fl6.flowi6_uid = uid;
  in6_addr sender;
  memcpy(&sender, &ipv6_hdr(skb)->saddr, sizeof(sender));
  dst_entry *dst = ip6_route_redirect(n, &fl6, &sender);
  rt6_do_redirect(dst, nullptr, skb);
  dst_release(dst);
}

void ip6_redirect_no_header(skbuff *skb, net *n, int oif, u32 mark) {
  rd_msg msg;
  memcpy(&msg, skb_transport_header(skb), sizeof(msg));
  flowi6 fl6 = {};
  fl6.flowi6_iif = LOOPBACK_IFINDEX;
  fl6.flowi6_oif = oif;
  fl6.flowi6_mark = mark;
  fl6.daddr = msg.dest;
  memcpy(&fl6.saddr, &ipv6_hdr(skb)->daddr, sizeof(fl6.saddr));
  fl6.flowi6_uid = 0;  // the namespace's root
  in6_addr sender;
  memcpy(&sender, &ipv6_hdr(skb)->saddr, sizeof(sender));
  dst_entry *dst = ip6_route_redirect(n, &fl6, &sender);
  rt6_do_redirect(dst, nullptr, skb);
  dst_release(dst);
}

void ip6_sk_redirect(skbuff *skb, sock *sk) {
  ip6_redirect(skb, sock_net(sk), sk->bound_dev_if, sk->mark, sk->uid);
}

void rt6_do_redirect(dst_entry *dst, sock *, skbuff *skb) {
  int optlen = static_cast<int>(skb_tail_pointer(skb) - skb_transport_header(skb)) - static_cast<int>(sizeof(rd_msg));
  if (optlen < 0)
    return;
  rd_msg msg;
  memcpy(&msg, skb_transport_header(skb), sizeof(msg));
  if (ipv6_addr_is_multicast(&msg.dest))
    return;
  // A target equal to the destination says the destination is on-link;
  // any other target must be a router's link-local address.
  bool on_link = ipv6_addr_equal(&msg.dest, &msg.target);
  if (!on_link && ipv6_addr_type(&msg.target) != (IPV6_ADDR_UNICAST | IPV6_ADDR_LINKLOCAL))
    return;
  inet6_dev *in6_dev = __in6_dev_get(skb->dev);
  if (!in6_dev || in6_dev->cnf.forwarding || !in6_dev->cnf.accept_redirects)
    return;
  const u8 *lladdr;
  if (!redirect_lladdr(skb->dev, skb_transport_header(skb) + sizeof(rd_msg), optlen, &lladdr))
    return;
  rt6_info *rt = dst_rt6_info(dst);
  if (rt->rt6i_flags & RTF_REJECT)
    return;
  in6_addr router;
  memcpy(&router, &ipv6_hdr(skb)->saddr, sizeof(router));
  // The redirect shows that the current router is alive.
  if (dst->ops->confirm_neigh)
    dst->ops->confirm_neigh(dst, &router);

  neigh_table *tbl = neigh_tables[NEIGH_ND_TABLE];
  if (!tbl)
    return;
  neighbour *neigh = neigh_lookup(tbl, &msg.target, skb->dev);
  if (!neigh) {
    neigh = neigh_create(tbl, &msg.target, skb->dev);
    if (IS_ERR_OR_NULL(neigh))
      return;
  }
  neigh_update(neigh, lladdr, NUD_STALE,
               NEIGH_UPDATE_F_WEAK_OVERRIDE | NEIGH_UPDATE_F_OVERRIDE |
                   (on_link ? 0 : (NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER)),
               0);

  rt6_info *nrt = ip6_rt_cache_alloc(rt, &msg.dest, nullptr);
  if (nrt) {
    nrt->rt6i_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
    if (on_link)
      nrt->rt6i_flags &= ~RTF_GATEWAY;
    nrt->rt6i_protocol = RTPROT_REDIRECT;
    memcpy(&nrt->rt6i_gateway, neigh->primary_key, sizeof(in6_addr));
    if (!ip6_ins_rt(nrt)) {
      netevent_redirect netevent = {&rt->dst, &nrt->dst, neigh, &msg.dest};
      call_netevent_notifiers(NETEVENT_REDIRECT, &netevent);
      // The old clone gave way to the new one.
      if ((rt->rt6i_flags & RTF_CACHE) && dst_hold_safe(&rt->dst))
        ip6_del_rt(rt);
    }
    ip6_rt_put(nrt);
  }
  neigh_release(neigh);
}

// ---- Failures and advice ---------------------------------------------------------------------------------

void ip6_link_failure(skbuff *skb) {
  icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0);
  rt6_info *rt = reinterpret_cast<rt6_info *>(skb_dst(skb));
  if (!rt)
    return;
  if (rt->rt6i_flags & RTF_CACHE) {
    if (dst_hold_safe(&rt->dst))
      ip6_del_rt(rt);
  } else if ((rt->rt6i_flags & RTF_DEFAULT) && rt->rt6i_node) {
    // Every holder of a route of this node looks up again.
    rt->rt6i_node->sernum = -1;
  }
}

dst_entry *ip6_negative_advice(dst_entry *dst) {
  rt6_info *rt = dst_rt6_info(dst);
  if (!rt)
    return nullptr;
  if (rt->rt6i_flags & RTF_CACHE) {
    if (rt6_check_expired(rt)) {
      ip6_del_rt(rt);
      return nullptr;
    }
    return dst;
  }
  dst_release(dst);
  return nullptr;
}

// ---- Special-purpose routes -------------------------------------------------------------------------------

dst_entry *ip6_blackhole_route(net *n, dst_entry *dst_orig) {
  rt6_info *ort = dst_rt6_info(dst_orig);
  net_device *loopback_dev = n->loopback_dev;
  auto *rt = static_cast<rt6_info *>(dst_alloc(&ip6_dst_blackhole_ops, loopback_dev, 1, DST_OBSOLETE_DEAD, 0));
  if (rt) {
    memset(reinterpret_cast<char *>(rt) + sizeof(dst_entry), 0, sizeof(*rt) - sizeof(dst_entry));
    INIT_LIST_HEAD(&rt->rt6i_siblings);
    INIT_LIST_HEAD(&rt->rt6i_uncached);
    rt->dst.__use = 1;
    rt->dst.input = dst_discard;
    rt->dst.output = dst_discard_out;
    u32 *mp = dst_metrics_write_ptr(&rt->dst);
    if (mp)
      memcpy(mp, dst_metrics_ptr(&ort->dst), RTAX_MAX * sizeof(u32));
    rt->rt6i_idev = loopback_dev ? in6_dev_get(loopback_dev) : nullptr;
    rt->rt6i_gateway = ort->rt6i_gateway;
    rt->rt6i_flags = ort->rt6i_flags & ~RTF_PCPU;
    rt->rt6i_metric = 0;
    rt->rt6i_dst = ort->rt6i_dst;
    rt->rt6i_src = ort->rt6i_src;
  }
  dst_release(dst_orig);
  return rt ? &rt->dst : ERR_PTR<dst_entry>(-ENOMEM);
}

dst_entry *icmp6_dst_alloc(net_device *dev, flowi6 *fl6) {
  inet6_dev *idev = in6_dev_get(dev);
  if (!idev)
    return ERR_PTR<dst_entry>(-ENODEV);
  // Not counted, so a route cache full of learnt routes and clones never
  // stops neighbour discovery and MLD: the route lives for one message.
  rt6_info *rt = ip6_dst_alloc(dev_net(dev), dev, DST_NOCOUNT);
  if (!rt) {
    in6_dev_put(idev);
    return ERR_PTR<dst_entry>(-ENOMEM);
  }
  rt->dst.flags |= DST_HOST;
  rt->dst.input = ip6_input;
  rt->dst.output = ip6_output;
  rt->rt6i_gateway = fl6->daddr;
  rt->rt6i_dst.addr = fl6->daddr;
  rt->rt6i_dst.plen = 128;
  rt->rt6i_idev = idev;
  // The hop-limit metric stays 0: the device's default applies.
  rt6_uncached_list_add(rt);
  return &rt->dst;
}

}  // namespace zavik
