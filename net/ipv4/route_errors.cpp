// What the routing layer tells other hosts: ICMP unreachables for packets
// without a route and redirects for packets sent back out of the interface
// they came in on, each rate-limited per sender through its inet peer.
#include <net/route.h>

#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include <net/inetpeer.h>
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
