// The bridge's output side, shared by forwarded and host-sent frames: the
// delivery rule of a port, forwarding to one port, flooding with header
// clones (the last receiver takes the packet itself), and the final queueing
// on the port device.
#include "br_private.h"

#include <net/dev_core.h>
#include <net/gso.h>
#include <zavik/err.h>

namespace zavik {

namespace {

void __br_forward(const net_bridge_port *to, skbuff *skb, bool local_orig) {
  skb = br_handle_vlan(to->br, to, nbp_vlan_group_rcu(to), skb);
  if (!skb)
    return;
  skb->dev = to->dev;
  if (!local_orig) {
    if (skb_warn_if_lro(skb)) {
      kfree_skb(skb);
      return;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->ip_summed = CHECKSUM_NONE;
  }
  (void)br_forward_finish(skb);
}

int deliver_clone(const net_bridge_port *prev, skbuff *skb, bool local_orig) {
  net_device *dev = BR_INPUT_SKB_CB(skb)->brdev;
  skb = skb_clone(skb, GFP_ATOMIC);
  if (!skb) {
    dev->stats.tx_dropped++;
    return -ENOMEM;
  }
  __br_forward(prev, skb, local_orig);
  return 0;
}

// Remembers p as the next receiver and sends the previous one its copy.
const net_bridge_port *maybe_deliver(const net_bridge_port *prev, const net_bridge_port *p, skbuff *skb,
                                     bool local_orig) {
  if (!should_deliver(p, skb))
    return prev;
  if (prev) {
    int err = deliver_clone(prev, skb, local_orig);
    if (err)
      return static_cast<const net_bridge_port *>(ERR_PTR(err));
  }
  br_multicast_count(p->br, p, skb, static_cast<u8>(BR_INPUT_SKB_CB(skb)->igmp), 1);
  return p;
}

// A copy of the frame addressed to one reporting host of a
// multicast-to-unicast port; never back to the host that sent the frame.
void maybe_deliver_addr(const net_bridge_port *p, skbuff *skb, const unsigned char *addr, bool local_orig) {
  net_device *dev = BR_INPUT_SKB_CB(skb)->brdev;
  const unsigned char *src = eth_hdr(skb)->h_source;
  if (!should_deliver(p, skb))
    return;
  if (skb->dev == p->dev && ether_addr_equal(src, addr))
    return;
  skb = skb_copy(skb, GFP_ATOMIC);
  if (!skb) {
    dev->stats.tx_dropped++;
    return;
  }
  if (!is_broadcast_ether_addr(addr))
    memcpy(eth_hdr(skb)->h_dest, addr, ETH_ALEN);
  __br_forward(p, skb, local_orig);
}

}  // namespace

// Sends to the group's member ports and the multicast routers in one pass
// over both lists, which are kept in the same port order.
void br_multicast_flood(net_bridge_mdb_entry *mdst, skbuff *skb, bool local_rcv, bool local_orig) {
  net_bridge *br = netdev_bridge(BR_INPUT_SKB_CB(skb)->brdev);
  const net_bridge_port *prev = nullptr;
  hlist_node *rp = rcu_dereference(br->router_list.first);
  net_bridge_port_group *p = mdst ? rcu_dereference(mdst->ports) : nullptr;
  while (p || rp) {
    net_bridge_port *lport = p ? p->port : nullptr;
    net_bridge_port *rport = rp ? container_of(rp, net_bridge_port, rlist) : nullptr;
    net_bridge_port *port;
    if (reinterpret_cast<unsigned long>(lport) > reinterpret_cast<unsigned long>(rport)) {
      port = lport;
      if (port->flags & BR_MULTICAST_TO_UNICAST) {
        maybe_deliver_addr(lport, skb, p->eth_addr, local_orig);
        goto delay_next;
      }
    } else {
      port = rport;
    }
    prev = maybe_deliver(prev, port, skb, local_orig);
  delay_next:
    if (IS_ERR(prev))
      goto out;
    if (reinterpret_cast<unsigned long>(lport) >= reinterpret_cast<unsigned long>(port))
      p = rcu_dereference(p->next);
    if (reinterpret_cast<unsigned long>(rport) >= reinterpret_cast<unsigned long>(port))
      rp = rcu_dereference(rp->next);
  }
  if (!prev)
    goto out;
  if (local_rcv)
    (void)deliver_clone(prev, skb, local_orig);
  else
    __br_forward(prev, skb, local_orig);
  return;
out:
  if (!local_rcv)
    kfree_skb(skb);
}

bool should_deliver(const net_bridge_port *p, const skbuff *skb) {
  return ((p->flags & BR_HAIRPIN_MODE) || skb->dev != p->dev) && br_allowed_egress(nbp_vlan_group_rcu(p), skb) &&
         p->state == BR_STATE_FORWARDING && nbp_switchdev_allowed_egress(p, skb) &&
         !(BR_INPUT_SKB_CB(skb)->src_port_isolated && (p->flags & BR_ISOLATED));
}

int br_dev_queue_push_xmit(skbuff *skb) {
  skb_push(skb, ETH_HLEN);
  if (!is_skb_forwardable(skb->dev, skb))
    goto drop;
  // The device's checksum offload finds the network header past every tag.
  if (skb->ip_summed == CHECKSUM_PARTIAL && eth_type_vlan(skb->protocol)) {
    int depth;
    if (!skb_network_protocol(skb, &depth))
      goto drop;
    skb_set_network_header(skb, depth);
  }
  (void)dev_queue_xmit(skb);
  return 0;
drop:
  kfree_skb(skb);
  return 0;
}

int br_forward_finish(skbuff *skb) { return br_dev_queue_push_xmit(skb); }

void br_forward(const net_bridge_port *to, skbuff *skb, bool local_rcv, bool local_orig) {
  if (to && should_deliver(to, skb)) {
    if (local_rcv)
      (void)deliver_clone(to, skb, local_orig);
    else
      __br_forward(to, skb, local_orig);
    return;
  }
  if (!local_rcv)
    kfree_skb(skb);
}

void br_flood(net_bridge *br, skbuff *skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig) {
  const net_bridge_port *prev = nullptr;
  net_bridge_port *p;
  list_for_each_entry(p, &br->port_list, list) {
    // The flood flags bind forwarded frames; the host's own reach every port.
    switch (pkt_type) {
    case BR_PKT_UNICAST:
      if (!(p->flags & BR_FLOOD))
        continue;
      break;
    case BR_PKT_MULTICAST:
      if (!(p->flags & BR_MCAST_FLOOD) && skb->dev != br->dev)
        continue;
      break;
    case BR_PKT_BROADCAST:
      if (!(p->flags & BR_BCAST_FLOOD) && skb->dev != br->dev)
        continue;
      break;
    }
    // A proxy-ARP port answers for its stations instead.
    if (p->flags & BR_PROXYARP)
      continue;
    if ((p->flags & BR_PROXYARP_WIFI) && BR_INPUT_SKB_CB(skb)->proxyarp_replied)
      continue;
    prev = maybe_deliver(prev, p, skb, local_orig);
    if (IS_ERR(prev))
      goto out;
  }
  if (!prev)
    goto out;
  if (local_rcv)
    (void)deliver_clone(prev, skb, local_orig);
  else
    __br_forward(prev, skb, local_orig);
  return;
out:
  if (!local_rcv)
    kfree_skb(skb);
}

}  // namespace zavik
