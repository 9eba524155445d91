// IPv4 receive: header checks, input routing, local delivery to the
// transport protocols, the protocol and offload tables and the
// router-alert chain.

#include <net/dev_core.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/igmp.h>
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <zavik/atomic.h>
#include <zavik/errno.h>
#include <zavik/inet.h>
#include <zavik/inetdevice.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

const net_protocol *inet_protos[MAX_INET_PROTOS];
const net_offload *inet_offloads[MAX_INET_PROTOS];
ip_ra_chain *ip_ra_chain_head;
int sysctl_ip_early_demux = 1;

// ---- Tables ------------------------------------------------------------------------------------------

int inet_add_protocol(const net_protocol *prot, unsigned char protocol) {
  if (!prot->netns_ok) {
    pr_err("Protocol %u is not namespace aware, cannot register.\n", protocol);
    return -EINVAL;
  }
  return cmpxchg(&inet_protos[protocol], static_cast<const net_protocol *>(nullptr), prot) == nullptr ? 0 : -1;
}

int inet_del_protocol(const net_protocol *prot, unsigned char protocol) {
  int ret = cmpxchg(&inet_protos[protocol], prot, static_cast<const net_protocol *>(nullptr)) == prot ? 0 : -1;
  synchronize_net();
  return ret;
}

int inet_add_offload(const net_offload *prot, unsigned char protocol) {
  return cmpxchg(&inet_offloads[protocol], static_cast<const net_offload *>(nullptr), prot) == nullptr ? 0 : -1;
}

int inet_del_offload(const net_offload *prot, unsigned char protocol) {
  int ret = cmpxchg(&inet_offloads[protocol], prot, static_cast<const net_offload *>(nullptr)) == prot ? 0 : -1;
  synchronize_net();
  return ret;
}

// ---- Router alert ------------------------------------------------------------------------------------

bool ip_call_ra_chain(skbuff *skb) {
  u8 protocol = ip_hdr(skb)->protocol;
  sock *last = nullptr;
  net_device *dev = skb->dev;
  rcu_read_lock();
  for (ip_ra_chain *ra = rcu_dereference(ip_ra_chain_head); ra; ra = rcu_dereference(ra->next)) {
    sock *sk = ra->sk;
    if (!sk || sk->num != protocol || (sk->bound_dev_if && sk->bound_dev_if != dev->ifindex))
      continue;
    if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(dev_net(dev), skb, IP_DEFRAG_CALL_RA_CHAIN)) {
      rcu_read_unlock();
      return true;
    }
    if (last) {
      if (skbuff *skb2 = skb_clone(skb, GFP_ATOMIC))
        raw_rcv(last, skb2);
    }
    last = sk;
  }
  rcu_read_unlock();
  if (last) {
    raw_rcv(last, skb);
    return true;
  }
  return false;
}

// ---- Local delivery ----------------------------------------------------------------------------------

int ip_nf_hook_slow(unsigned int hook, net *n, sock *sk, skbuff *skb, net_device *in, net_device *out,
                    int (*okfn)(net *, sock *, skbuff *), nf_hook_entries *e) {
  nf_hook_state st{hook, NFPROTO_IPV4, in, out, sk, n, okfn};
  return nf_hook_slow(skb, &st, e, 0);
}

int ip_local_deliver_finish(net *, sock *, skbuff *skb) {
  __skb_pull(skb, skb_network_header_len(skb));
  BUG_ON(skb->len < skb->data_len);
  rcu_read_lock();
  int protocol = ip_hdr(skb)->protocol;
  for (;;) {
    int raw = raw_local_deliver(skb, protocol);
    const net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (!ipprot) {
      if (!raw) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
        kfree_skb(skb);
      } else {
        consume_skb(skb);
      }
      break;
    }
    if (!ipprot->no_policy)
      ip_nf_reset_ct(skb);
    int ret = ipprot->handler(skb);
    if (ret >= 0)
      break;
    protocol = -ret;
  }
  rcu_read_unlock();
  return 0;
}

int ip_local_deliver(skbuff *skb) {
  net *n = dev_net(skb->dev);
  if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(n, skb, IP_DEFRAG_LOCAL_DELIVER))
    return 0;
  return ip_nf_hook(NF_INET_LOCAL_IN, n, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

// ---- Receive -----------------------------------------------------------------------------------------

namespace {

bool ip_rcv_options(skbuff *skb) {
  if (skb_cloned(skb) && !skb_shared(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
    return false;
  const iphdr *iph = ip_hdr(skb);
  ip_options *opt = &IPCB(skb)->opt;
  opt->optlen = static_cast<u8>(iph->ihl * 4 - sizeof(iphdr));
  if (ip_options_compile(dev_net(skb->dev), opt, skb))
    return false;
  if (opt->srr) {
    in_device *in_dev = __in_dev_get_rcu(skb->dev);
    if (in_dev && !(ipv4_devconf_get(&ipv4_devconf_all, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE) &&
                    in_dev_conf(in_dev, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE))) {
      iph = ip_hdr(skb);
      if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
        pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
      return false;
    }
    if (ip_options_rcv_srr(skb, skb->dev))
      return false;
  }
  return true;
}

// The continuation after the pre-routing hook; ip_rcv runs it in place
// when no hook is registered.
__always_inline int ip_rcv_finish_inline(skbuff *skb) {
  const iphdr *iph = ip_hdr(skb);
  net_device *dev = skb->dev;

  // No route and no socket: refdst carries at most its no-reference bit and
  // a socket pointer is above it.
  if (sysctl_ip_early_demux && (skb->refdst | reinterpret_cast<unsigned long>(skb->sk)) <= SKB_DST_NOREF &&
      !ip_is_fragment(iph)) {
    const net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
    if (ipprot && ipprot->early_demux) {
      if (ipprot->early_demux(skb))
        goto drop;
      iph = ip_hdr(skb);
    }
  }

  if (!skb_dst(skb) || (skb_dst(skb)->flags & DST_METADATA)) {
    if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, dev))
      goto drop;
  }

  if (u32 cls = skb_dst(skb)->tclassid; cls && ip_rt_acct) {
    ip_rt_acct_record *st = ip_rt_acct;
    st[cls & 0xFF].o_packets++;
    st[cls & 0xFF].o_bytes += skb->len;
    st[(cls >> 16) & 0xFF].i_packets++;
    st[(cls >> 16) & 0xFF].i_bytes += skb->len;
  }

  if (iph->ihl > 5 && !ip_rcv_options(skb))
    goto drop;

  {
    ipv4_route *rt = skb_rtable(skb);
    if ((skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
        rt->rt_type != RTN_MULTICAST && rt->rt_type != RTN_BROADCAST) {
      in_device *in_dev = __in_dev_get_rcu(dev);
      if (in_dev && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST))
        goto drop;
    }
  }
  return skb_dst(skb)->input(skb);

drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

}  // namespace

int ip_rcv_finish(net *, sock *, skbuff *skb) { return ip_rcv_finish_inline(skb); }

int ip_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  if (skb->pkt_type == PACKET_OTHERHOST)
    goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return NET_RX_DROP;
  {
    if (!pskb_may_pull(skb, sizeof(iphdr)))
      goto drop;
    const iphdr *iph = ip_hdr(skb);
    // Version 4 with a header length of at least 5 words: the first byte
    // is 0x45 to 0x4F.
    u8 vihl = *reinterpret_cast<const u8 *>(iph);
    if (static_cast<u8>(vihl - 0x45) > 0x0A)
      goto drop;
    unsigned int ihl = vihl & 0x0F, hlen = ihl * 4;
    if (unlikely(hlen > skb_headlen(skb))) {
      if (!pskb_may_pull(skb, hlen))
        goto drop;
      iph = ip_hdr(skb);
    }
    if (ip_fast_csum(iph, ihl) != 0)
      goto drop;
    // The total length lies between the header length and the packet's
    // (hlen <= skb->len once the header is in the linear area).
    u32 len = ntohs(iph->tot_len);
    if (len - hlen > skb->len - hlen)
      goto drop;
    if (pskb_trim_rcsum(skb, len))
      goto drop;
    skb->transport_header = static_cast<u16>(skb->network_header + hlen);
    ip_cb_init(skb, skb->skb_iif);
    skb_orphan(skb);
    net *n = dev_net(dev);
    int ret = ip_nf_hook_run(NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, ip_rcv_finish);
    return ret == 1 ? ip_rcv_finish_inline(skb) : ret;
  }
drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

packet_type ip_packet_type = {.type = htons(ETH_P_IP), .func = ip_rcv};

void ip_init() {
  ip_rt_init();
  igmp_mc_init();
}

}  // namespace zavik
