// What the routing layer tells other hosts and learns from them: ICMP
// unreachables for packets without a route and redirects for packets sent
// back out of the interface they came in on, each rate-limited per sender
// through its inet peer; redirects taken in; and the address this host
// records for itself in options.
#include <net/route.h>

#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include <net/arp.h>
#include <net/inetpeer.h>
#include <net/neighbour.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>

namespace zavik {

namespace {

// The packet's IPv4 source and destination, from its header.
__be32 packet_saddr(const skbuff *skb) {
  __be32 a;
  memcpy(&a, skb_network_header(skb) + 12, 4);
  return a;
}
__be32 packet_daddr(const skbuff *skb) {
  __be32 a;
  memcpy(&a, skb_network_header(skb) + 16, 4);
  return a;
}

}  // namespace

void ip_rt_send_redirect(skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  rcu_read_lock();
  in_device *in_dev = __in_dev_get_rcu(rt->dst.dev);
  if (!in_dev || !in_dev_conf_all_or(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
    rcu_read_unlock();
    return;
  }
  int log_martians = in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS);
  int vif = rt->rt_iif ? rt->rt_iif : skb->skb_iif;
  rcu_read_unlock();

  __be32 saddr = packet_saddr(skb), daddr = packet_daddr(skb);
  __be32 gw = rt->rt_gateway ? rt->rt_gateway : daddr;
  inet_peer_base *base = net_ipv4_peers(dev_net(rt->dst.dev));
  inet_peer *peer = base ? inet_getpeer_v4(base, saddr, 1) : nullptr;
  if (!peer) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
    return;
  }
  unsigned long now = jiffies;
  // A host that was quiet long enough gets a fresh start.
  if (time_after(now, peer->rate_last + static_cast<unsigned long>(ip_rt_redirect_silence))) {
    peer->rate_tokens = 0;
    peer->redirect_count = 0;
  }
  // A host that ignored this many redirects gets no more until it is quiet.
  if (peer->redirect_count >= static_cast<u32>(ip_rt_redirect_number)) {
    peer->rate_last = now;
    goto out_put_peer;
  }
  if (peer->redirect_count == 0 ||
      time_after(now, peer->rate_last + (static_cast<unsigned long>(ip_rt_redirect_load) << peer->redirect_count))) {
    icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, gw);
    peer->rate_last = now;
    ++peer->redirect_count;
    if (log_martians && peer->redirect_count == static_cast<u32>(ip_rt_redirect_number) && net_ratelimit())
      pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &saddr, vif, &daddr, &gw);
  }
out_put_peer:
  inet_putpeer(peer);
}

// ---- Accepting redirects ------------------------------------------------------------------------

namespace {

// The ICMP message of a redirect: the outer header's source is the router,
// the ICMP header carries code and new gateway, the quoted header follows.
struct redirect_view {
  __be32 router;
  u8 code;
  __be32 new_gw;
  const unsigned char *quoted;
};

redirect_view view_of(const skbuff *skb) {
  redirect_view v;
  const unsigned char *icmp = skb->head + skb->transport_header;
  v.router = packet_saddr(skb);
  v.code = icmp[1];
  memcpy(&v.new_gw, icmp + 4, 4);
  v.quoted = icmp + 8;
  return v;
}

}  // namespace

void __ip_do_redirect(ipv4_route *rt, skbuff *skb, flowi4 *fl4, bool kill_route) {
  redirect_view v = view_of(skb);
  net_device *dev = skb->dev;
  net *n = dev_net(dev);
  switch (v.code & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
      break;
    default:
      return;
  }
  // Only the gateway this route uses may redirect it.
  if (rt->rt_gateway != v.router)
    return;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (!in_dev)
    return;
  bool accept = ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING)
                    ? ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_ACCEPT_REDIRECTS) &&
                          ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_ACCEPT_REDIRECTS)
                    : in_dev_conf_all_or(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
  if (v.new_gw == v.router || !accept || ipv4_is_multicast(v.new_gw) || ipv4_is_lbcast(v.new_gw) ||
      ipv4_is_zeronet(v.new_gw))
    goto reject_redirect;
  if (!in_dev_conf_all_or(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
    if (!inet_addr_onlink(in_dev, v.new_gw, v.router))
      goto reject_redirect;
    if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && ip_fib_check_default(v.new_gw, dev))
      goto reject_redirect;
  } else if (inet_addr_type(n, v.new_gw) != RTN_UNICAST) {
    goto reject_redirect;
  }
  {
    neighbour *nb = neigh_lookup(&arp_tbl, &v.new_gw, rt->dst.dev);
    if (!nb)
      nb = neigh_create(&arp_tbl, &v.new_gw, rt->dst.dev);
    if (!nb || IS_ERR(nb))
      return;
    if (!(nb->nud_state & NUD_VALID)) {
      // Not known yet: resolve it as a send would, and wait for the next.
      // An entry without operations has no resolver to ask.
      if (nb->ops)
        neigh_event_send(nb, nullptr);
    } else {
      fib_lookup_result res = {};
      if (fib_lookup(n, fl4, &res, 0) == 0) {
        fib_select_path(n, &res, fl4, skb);
        update_or_create_fnhe(&FIB_RES_NH(res), fl4->daddr, v.new_gw, 0, false,
                              jiffies + static_cast<unsigned long>(ip_rt_gc_timeout));
      }
      if (kill_route)
        rt->dst.obsolete = DST_OBSOLETE_KILL;
      netevent_redirect ne = {&rt->dst, &rt->dst, nb, &fl4->daddr};
      call_netevent_notifiers(NETEVENT_REDIRECT, &ne);
    }
    neigh_release(nb);
  }
  return;
reject_redirect:
  if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit()) {
    __be32 qsrc, qdst;
    memcpy(&qsrc, v.quoted + 12, 4);
    memcpy(&qdst, v.quoted + 16, 4);
    pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n", &v.router,
            dev->name, &v.new_gw, &qsrc, &qdst);
  }
}

void ip_rt_get_source(u8 *addr, skbuff *skb, ipv4_route *rt) {
  __be32 src = packet_saddr(skb);
  if (rt->rt_is_input) {
    const unsigned char *iph = skb_network_header(skb);
    net *n = dev_net(rt->dst.dev);
    flowi4 fl4 = {};
    fl4.daddr = packet_daddr(skb);
    fl4.saddr = src;
    fl4.flowi4_tos = iph[1] & 0x1e;
    fl4.flowi4_oif = rt->dst.dev->ifindex;
    fl4.flowi4_iif = skb->dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fib_lookup_result res = {};
    rcu_read_guard rcu;
    if (fib_lookup(n, &fl4, &res, 0) == 0)
      src = FIB_RES_PREFSRC(n, res);
    else
      src = inet_select_addr(rt->dst.dev, rt->rt_gateway ? rt->rt_gateway : fl4.daddr, RT_SCOPE_UNIVERSE);
  }
  memcpy(addr, &src, 4);
}

void ip_do_redirect(dst_entry *dst, sock *, skbuff *skb) {
  auto *rt = reinterpret_cast<ipv4_route *>(dst);
  redirect_view v = view_of(skb);
  flowi4 fl4 = {};
  fl4.flowi4_oif = skb->dev->ifindex;
  fl4.flowi4_tos = v.quoted[1] & 0x1e;
  fl4.flowi4_proto = v.quoted[9];
  fl4.flowi4_mark = skb->mark;
  memcpy(&fl4.saddr, v.quoted + 12, 4);
  memcpy(&fl4.daddr, v.quoted + 16, 4);
  __ip_do_redirect(rt, skb, &fl4, true);
}

int ip_error(skbuff *skb) {
  ipv4_route *rt = skb_rtable(skb);
  net_device *dev = skb->dev;
  in_device *in_dev = __in_dev_get_rcu(dev);
  int code;
  if (!in_dev || !ipv4_devconf_get(&in_dev->cnf, IPV4_DEVCONF_FORWARDING))
    goto out;
  switch (rt->dst.error) {
    case ENETUNREACH:
      code = ICMP_NET_UNREACH;
      break;
    case EHOSTUNREACH:
      code = ICMP_HOST_UNREACH;
      break;
    case EACCES:
      code = ICMP_PKT_FILTERED;
      break;
    default:
      goto out;  // a blackhole's error and the like: silence
  }
  {
    bool send = true;
    inet_peer_base *base = net_ipv4_peers(dev_net(dev));
    inet_peer *peer = base ? inet_getpeer_v4(base, packet_saddr(skb), 1) : nullptr;
    if (peer) {
      unsigned long now = jiffies;
      peer->rate_tokens += static_cast<u32>(now - peer->rate_last);
      if (peer->rate_tokens > static_cast<u32>(ip_rt_error_burst))
        peer->rate_tokens = static_cast<u32>(ip_rt_error_burst);
      peer->rate_last = now;
      if (peer->rate_tokens >= static_cast<u32>(ip_rt_error_cost))
        peer->rate_tokens -= static_cast<u32>(ip_rt_error_cost);
      else
        send = false;
      inet_putpeer(peer);
    }
    if (send)
      icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
  }
out:
  kfree_skb(skb);
  return 0;
}

}  // namespace zavik
