// IPv4 receive: header checks, input routing, local delivery to the
// transport protocols, the protocol and offload tables and the
// router-alert chain.

#include <net/dev_core.h>
#include <net/arp.h>
#include <net/dst.h>
#include <net/icmp.h>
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

#include "ip_forward.h"
#include "route_input.h"
#include "tcp_demux.h"
#include "udp_demux.h"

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

namespace {

// Out of line, so that delivery keeps few values in registers across its
// calls.
noinline void ip_deliver_reset_ct(skbuff *skb) { ip_nf_reset_ct(skb); }
noinline __attribute__((cold)) void ip_deliver_unclaimed(skbuff *skb, int raw) {
  if (!raw) {
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    kfree_skb(skb);
  } else {
    consume_skb(skb);
  }
}

// ip_local_deliver_finish's body, inline in ip_local_deliver, for a
// datagram of this protocol.
__always_inline int ip_local_deliver_body(skbuff *skb, int protocol) {
  __skb_pull(skb, skb_network_header_len(skb));
  BUG_ON(skb->len < skb->data_len);
  rcu_read_guard rcu;
  for (;;) {
    // Most protocols have no raw socket: their bucket is tested here,
    // without the call.
    int raw = hlist_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]) ? 0 : raw_local_deliver(skb, protocol);
    const net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
    if (!ipprot) {
      ip_deliver_unclaimed(skb, raw);
      break;
    }
    if (!ipprot->no_policy)
      ip_deliver_reset_ct(skb);
    int ret = ipprot->handler(skb);
    if (ret >= 0)
      break;
    protocol = -ret;
  }
  return 0;
}

// A fragment, or a local-in hook registered.
noinline __attribute__((cold)) int ip_local_deliver_slow(skbuff *skb, net *n) {
  if (ip_is_fragment(ip_hdr(skb)) && ip_defrag(n, skb, IP_DEFRAG_LOCAL_DELIVER))
    return 0;
  return ip_nf_hook(NF_INET_LOCAL_IN, n, nullptr, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

}  // namespace

int ip_local_deliver_finish(net *, sock *, skbuff *skb) { return ip_local_deliver_body(skb, ip_hdr(skb)->protocol); }

namespace {

// ip_local_deliver's body, inline in IPv4 receive too, which has the
// header iph at hand.
__always_inline int ip_local_deliver_inline(skbuff *skb, const iphdr *iph) {
  net *n = dev_net(skb->dev);
  // A whole datagram with no local-in hook is delivered in place.
  if (unlikely(ip_is_fragment(iph) || rcu_dereference(n->nf_hooks_ipv4[NF_INET_LOCAL_IN])))
    return ip_local_deliver_slow(skb, n);
  return ip_local_deliver_body(skb, iph->protocol);
}

}  // namespace

int ip_local_deliver(skbuff *skb) { return ip_local_deliver_inline(skb, ip_hdr(skb)); }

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
      if (in_dev_conf_all_or(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit()) {
        __be32 saddr = iph->saddr, daddr = iph->daddr;
        pr_info("IPv4: source route option %pI4 -> %pI4\n", &saddr, &daddr);
      }
      return false;
    }
    if (ip_options_rcv_srr(skb, skb->dev))
      return false;
  }
  return true;
}

// The continuation after the pre-routing hook; ip_rcv runs it in place
// when no hook is registered, with the header length it read and the
// packet known to have no socket (it was just orphaned).
template <bool orphaned>
__always_inline int ip_rcv_finish_inline(skbuff *skb, unsigned int hlen) {
  const iphdr *iph = ip_hdr(skb);

  // No route and no socket: refdst carries at most its no-reference bit and
  // a socket pointer is above it. Such a packet is routed below unless its
  // protocol's early demultiplexing gives it a route.
  unsigned long refdst = skb->refdst;
  dst_entry *dst = nullptr;
  if ((orphaned ? refdst : refdst | reinterpret_cast<unsigned long>(skb->sk)) <= SKB_DST_NOREF) {
    // The switch and the fragment fields, tested as one word.
    u32 no_demux = static_cast<u32>(sysctl_ip_early_demux == 0) | (iph->frag_off & htons(IP_MF | IP_OFFSET));
    OPTIMIZER_HIDE_VAR(no_demux);
    if (!no_demux) {
      const net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
      int (*demux)(skbuff *) = ipprot ? ipprot->early_demux : nullptr;
      // UDP's usual answer, a port no socket holds (a datagram that is
      // forwarded), is found inline; its header follows the IPv4 header,
      // at the start of the data on the receive path proper. UDP is told
      // apart first: its handler is never null.
      if (demux == udp_v4_early_demux
              ? !udp_v4_demux_port_unheld(skb, orphaned ? hlen : skb_transport_offset(skb))
              : demux != nullptr) {
        // TCP's, the other usual one, runs in place.
        if (demux == tcp_v4_early_demux ? tcp_v4_early_demux_inline(skb) : demux(skb))
          goto drop;
        iph = ip_hdr(skb);
        dst = skb_dst(skb);
      }
    }
  } else {
    dst = reinterpret_cast<dst_entry *>(refdst & SKB_DST_PTRMASK);
  }

  {
    if (!dst || (dst->flags & DST_METADATA)) {
      // Input routing runs in place on the receive path proper, its usual
      // cases without a call, for a packet that holds no route.
      if (orphaned && !dst ? route_in::route_input_noref<true>(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)
                           : ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
        goto drop;
      dst = skb_dst(skb);
    }

    if (u32 cls = dst->tclassid; cls && ip_rt_acct) {
      ip_rt_acct_record *st = ip_rt_acct;
      st[cls & 0xFF].o_packets++;
      st[cls & 0xFF].o_bytes += skb->len;
      st[(cls >> 16) & 0xFF].i_packets++;
      st[(cls >> 16) & 0xFF].i_bytes += skb->len;
    }

    // A source route in the options may route the packet again.
    if (hlen > sizeof(iphdr)) {
      if (!ip_rcv_options(skb))
        goto drop;
      iph = ip_hdr(skb);  // the header may have been made private
      dst = skb_dst(skb);
    }

    // A datagram to forward goes on in place on the receive path proper;
    // one with options takes ip_forward. The link-level broadcast filter
    // below need not be asked first: forwarding drops whatever did not
    // come to this host at the link level, as the filter would.
    if (orphaned && dst->input == ip_forward && hlen == sizeof(iphdr))
      return ip_forward_inline<false>(skb, iph, iph->daddr);
    auto *rt = reinterpret_cast<ipv4_route *>(dst);
    if ((skb->pkt_type == PACKET_BROADCAST || skb->pkt_type == PACKET_MULTICAST) &&
        rt->rt_type != RTN_MULTICAST && rt->rt_type != RTN_BROADCAST) {
      in_device *in_dev = __in_dev_get_rcu(skb->dev);
      if (in_dev && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST))
        goto drop;
    }
    // Local delivery goes on in place on the receive path proper.
    if (orphaned && dst->input == ip_local_deliver)
      return ip_local_deliver_inline(skb, iph);
    return dst->input(skb);
  }

drop:
  kfree_skb(skb);
  return NET_RX_DROP;
}

// The receive checks start again on a clone of a shared buffer, or on a
// packet whose first len bytes were pulled into the linear area: out of
// line, so that the checks keep few registers (ip_rcv reads neither its
// packet type nor the original device).
noinline __attribute__((cold)) int ip_rcv_unshare(skbuff *skb, net_device *dev) {
  skb = skb_share_check(skb, GFP_ATOMIC);
  return skb ? ip_rcv(skb, dev, nullptr, nullptr) : NET_RX_DROP;
}

noinline __attribute__((cold)) int ip_rcv_pull(skbuff *skb, net_device *dev, unsigned int len) {
  if (!pskb_may_pull(skb, len)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return ip_rcv(skb, dev, nullptr, nullptr);
}

// Orphans the packet, runs the pre-routing hooks, then the continuation
// when they let the packet on: the receive path of a packet with an owner
// or with hooks registered.
noinline __attribute__((cold)) int ip_rcv_slow(skbuff *skb, net_device *dev) {
  skb_orphan(skb);
  net *n = dev_net(dev);
  int ret = ip_nf_hook_run(NF_INET_PRE_ROUTING, n, nullptr, skb, dev, nullptr, ip_rcv_finish);
  return ret == 1 ? ip_rcv_finish(n, nullptr, skb) : ret;
}

__always_inline void ip_rcv_set_cb(skbuff *skb, unsigned int hlen) {
  skb->transport_header = static_cast<u16>(skb->network_header + hlen);
  ip_cb_init(skb, skb->skb_iif);
}

// Receive of a packet whose length is not its datagram's total length len:
// dropped when len lies outside the header length and the packet's length
// (hlen <= skb->len once the header is in the linear area), else trimmed
// to len bytes (link-layer fill bytes) and on as usual.
noinline int ip_rcv_trim(skbuff *skb, net_device *dev, unsigned int len, unsigned int hlen) {
  if (len - hlen > skb->len - hlen || pskb_trim_rcsum_slow(skb, len)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  ip_rcv_set_cb(skb, hlen);
  return ip_rcv_slow(skb, dev);
}

}  // namespace

int ip_rcv_finish(net *, sock *, skbuff *skb) { return ip_rcv_finish_inline<false>(skb, ip_hdrlen(skb)); }

int ip_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  if (skb->pkt_type == PACKET_OTHERHOST)
    goto drop;
  if (unlikely(skb_shared(skb)))
    return ip_rcv_unshare(skb, dev);
  {
    unsigned int headlen = skb_headlen(skb);
    if (unlikely(headlen < sizeof(iphdr)))
      return ip_rcv_pull(skb, dev, sizeof(iphdr));
    const iphdr *iph = ip_hdr(skb);
    // Version 4 with a header length of at least 5 words: the first byte
    // is 0x45 to 0x4F.
    unsigned int vihl = *reinterpret_cast<const u8 *>(iph);
    if (vihl - 0x45 > 0x0A)
      goto drop;
    unsigned int ihl = vihl & 0x0F, hlen = ihl * 4;
    __builtin_assume(ihl >= 5);
    if (unlikely(hlen > headlen))
      return ip_rcv_pull(skb, dev, hlen);
    if (ip_fast_csum(iph, ihl) != 0)
      goto drop;
    // A total length equal to the packet's lies between the header length
    // and the packet's; ip_rcv_trim tests any other.
    if (u32 len = ntohs(iph->tot_len); unlikely(len != skb->len))
      return ip_rcv_trim(skb, dev, len, hlen);
    ip_rcv_set_cb(skb, hlen);
    // An owner (destructor or socket) and hooks, each tested as one word
    // (the compiler would test destructor and socket one by one).
    unsigned long owner = reinterpret_cast<unsigned long>(skb->destructor) | reinterpret_cast<unsigned long>(skb->sk);
    OPTIMIZER_HIDE_VAR(owner);
    if (unlikely(owner) || unlikely(rcu_dereference(dev_net(dev)->nf_hooks_ipv4[NF_INET_PRE_ROUTING])))
      return ip_rcv_slow(skb, dev);
    return ip_rcv_finish_inline<true>(skb, hlen);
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
