// TCP's early demultiplexing of an IPv4 segment, inline: IPv4 receive runs
// it in place for TCP's handler, and tcp_ipv4.cpp keeps the out-of-line
// form for any other caller.
#pragma once

#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zavik/ip.h>
#include <zavik/skbuff.h>
#include "inet_hashtables_lookup.h"

namespace zavik {

// The received-route cache's validity test with an IPv4 route's check
// inline: a route nothing asked its holders to look at again is usable.
// Another kind of route is asked through its operations.
__always_inline bool tcp_rx_dst_valid(dst_entry *dst) {
  if (likely(dst->ops->ipv4_route))
    return ipv4_route_current(dst);
  return dst->ops->check(dst, 0) != nullptr;
}

// Finds the established socket of the segment and hands it the socket with
// a reference, and its cached input route when still valid for the packet's
// device; always 0.
__always_inline int tcp_v4_early_demux_inline(skbuff *skb) {
  if (skb->pkt_type != PACKET_HOST)
    return 0;
  if (!pskb_may_pull(skb, ip_hdrlen(skb) + sizeof(tcphdr)))
    return 0;
  const iphdr *iph = ip_hdr(skb);
  const tcphdr *th = reinterpret_cast<const tcphdr *>(reinterpret_cast<const u8 *>(iph) + ip_hdrlen(skb));
  if (tcp_doff(th) < 5)
    return 0;
  struct sock *sk = inet_lookup_established_inline(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source,
                                                   iph->daddr, ntohs(th->dest), skb->skb_iif, 0);
  if (!sk)
    return 0;
  skb->sk = sk;
  skb->destructor = sock_edemux;
  if (tcp_fullsock(sk)) {
    dst_entry *dst = sk->rx_dst;
    if (dst && tcp_rx_dst_valid(dst) && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
      skb->refdst = reinterpret_cast<unsigned long>(dst) | SKB_DST_NOREF;
  }
  return 0;
}

}  // namespace zavik
