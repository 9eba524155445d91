// The usual answer of UDP's early demultiplexing, shared by
// udp_v4_early_demux and IPv4 receive, which tests it inline before the
// call.
#pragma once

#include <net/net_namespace.h>
#include <net/udp.h>
#include <zavik/skbuff.h>

namespace zavik {

// The primary slot of port hnum: every socket bound to the port is there.
__always_inline udp_hslot *udp_demux_port_slot(const net *n, unsigned int hnum) {
  return &udp_table.hash[(hnum + net_hash_mix(n)) & udp_table.mask];
}

// Whether early demultiplexing has nothing to do for skb, whose UDP header
// starts thoff bytes into its data: a datagram to this host, its header in
// the linear area, whose destination port no socket holds (one that is
// forwarded, or one to a closed port). The primary slot tells it without
// hashing the address.
__always_inline bool udp_v4_demux_port_unheld(const skbuff *skb, unsigned int thoff) {
  if (skb->pkt_type != PACKET_HOST || skb_headlen(skb) < thoff + sizeof(udphdr))
    return false;
  const auto *uh = reinterpret_cast<const udphdr *>(skb->data + thoff);
  return !udp_demux_port_slot(dev_net(skb->dev), ntohs(uh->dest))->head.first;
}

}  // namespace zavik
