// The bridge's receive side: the handler on every port device, link-local
// groups, the bridging decision for each frame (learn, deliver to the host,
// forward, flood or drop), proxy ARP, and delivery up through the bridge
// device.
#include "br_private.h"

#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <zavik/jiffies.h>
#include <zavik/string.h>

namespace zavik {

int (*br_should_route_hook)(skbuff *skb);

namespace {

constexpr u16 ETH_P_PAE = 0x888E;

// The ARP header of a request, before the addresses.
struct br_arphdr {
  __be16 ar_hrd;
  __be16 ar_pro;
  u8 ar_hln;
  u8 ar_pln;
  __be16 ar_op;
};
static_assert(sizeof(br_arphdr) == 8, "the fixed ARP header");

void __br_handle_local_finish(skbuff *skb) {
  net_bridge_port *p = br_port_get_rcu(skb->dev);
  u16 vid = 0;
  // Check the VID first, so that a frame of a VLAN the port lacks teaches nothing.
  if ((p->flags & BR_LEARNING) && br_should_learn(p, skb, &vid))
    br_fdb_update(p->br, p, eth_hdr(skb)->h_source, vid, false);
}

int br_handle_local_finish(skbuff *skb) {
  net_bridge_port *p = br_port_get_rcu(skb->dev);
  if (p->state != BR_STATE_DISABLED)
    __br_handle_local_finish(skb);
  return 1;
}

// Answers an ARP request for an address the bridge knows to sit behind a
// proxy-ARP port.
void br_do_proxy_arp(skbuff *skb, net_bridge *br, u16 vid, net_bridge_port *p) {
  net_device *dev = br->dev;
  unsigned int hdr_len = sizeof(br_arphdr) + 2 * (dev->addr_len + 4u);
  if ((dev->flags & IFF_NOARP) || !pskb_may_pull(skb, hdr_len))
    return;
  const auto *parp = reinterpret_cast<const br_arphdr *>(skb->data);
  if (parp->ar_pro != htons(ETH_P_IP) || parp->ar_op != htons(ARPOP_REQUEST) || parp->ar_hln != dev->addr_len ||
      parp->ar_pln != 4)
    return;
  const u8 *arpptr = skb->data + sizeof(br_arphdr);
  const u8 *sha = arpptr;
  arpptr += dev->addr_len;
  __be32 sip, tip;
  memcpy(&sip, arpptr, sizeof(sip));
  arpptr += sizeof(sip) + dev->addr_len;
  memcpy(&tip, arpptr, sizeof(tip));
  if (ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
    return;
  neighbour *n = neigh_lookup(&arp_tbl, &tip, dev);
  if (!n)
    return;
  if (n->nud_state & NUD_VALID) {
    net_bridge_fdb_entry *f = br_fdb_find_rcu(br, n->ha, vid);
    if (f && ((p->flags & BR_PROXYARP) || (f->dst && (f->dst->flags & BR_PROXYARP_WIFI)))) {
      arp_send(ARPOP_REPLY, ETH_P_ARP, sip, skb->dev, tip, sha, n->ha, sha);
      BR_INPUT_SKB_CB(skb)->proxyarp_replied = true;
    }
  }
  neigh_release(n);
}

}  // namespace

int br_pass_frame_up(skbuff *skb) {
  net_device *brdev = BR_INPUT_SKB_CB(skb)->brdev;
  net_bridge *br = netdev_bridge(brdev);
  br_stats_add(br, true, skb->len);
  // The bridge device is one more port; a promiscuous one (a capture) sees
  // every VLAN.
  net_bridge_vlan_group *vg = br_vlan_group_rcu(br);
  if (!(brdev->flags & IFF_PROMISC) && !br_allowed_egress(vg, skb)) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  skb->dev = brdev;
  skb = br_handle_vlan(br, nullptr, vg, skb);
  if (!skb)
    return NET_RX_DROP;
  br_multicast_count(br, nullptr, skb, static_cast<u8>(BR_INPUT_SKB_CB(skb)->igmp), 1);
  return netif_receive_skb(skb);
}

int br_handle_frame_finish(skbuff *skb) {
  net_bridge_port *p = br_port_get_rcu(skb->dev);
  if (!p || p->state == BR_STATE_DISABLED) {
    kfree_skb(skb);
    return 0;
  }
  u16 vid = 0;
  if (!br_allowed_ingress(p->br, nbp_vlan_group_rcu(p), &skb, &vid))
    return 0;
  nbp_switchdev_frame_mark(p, skb);
  net_bridge *br = p->br;
  // Learn after filtering, so that a refused frame cannot plant an entry.
  if (p->flags & BR_LEARNING)
    br_fdb_update(br, p, eth_hdr(skb)->h_source, vid, false);

  bool local_rcv = br->dev->flags & IFF_PROMISC;
  br_pkt_type pkt_type = BR_PKT_UNICAST;
  const unsigned char *dest = eth_hdr(skb)->h_dest;
  if (is_multicast_ether_addr(dest)) {
    if (is_broadcast_ether_addr(dest)) {
      pkt_type = BR_PKT_BROADCAST;
      local_rcv = true;
    } else {
      pkt_type = BR_PKT_MULTICAST;
      if (br_multicast_rcv(br, p, skb, vid)) {
        kfree_skb(skb);
        return 0;
      }
    }
  }
  BR_INPUT_SKB_CB(skb)->brdev = br->dev;

  // EAPOL goes to the host only, even from a port that is still learning.
  if (skb->protocol == htons(ETH_P_PAE) && !br->disable_eap_hack)
    return br_pass_frame_up(skb);
  if (p->state == BR_STATE_LEARNING) {
    kfree_skb(skb);
    return 0;
  }
  BR_INPUT_SKB_CB(skb)->src_port_isolated = p->flags & BR_ISOLATED;
  BR_INPUT_SKB_CB(skb)->proxyarp_replied = false;
  if (skb->protocol == htons(ETH_P_ARP))
    br_do_proxy_arp(skb, br, vid, p);

  net_bridge_fdb_entry *dst = nullptr;
  net_bridge_mdb_entry *mdst = nullptr;
  bool mcast_hit = false;
  switch (pkt_type) {
  case BR_PKT_MULTICAST:
    mdst = br_mdb_get(br, skb, vid);
    if ((mdst || BR_INPUT_SKB_CB(skb)->mrouters_only) && br_multicast_querier_exists(br, skb)) {
      if (br_multicast_is_router_or_host_joined(br, mdst)) {
        local_rcv = true;
        br->dev->stats.multicast++;
      }
      mcast_hit = true;
    } else {
      local_rcv = true;
      br->dev->stats.multicast++;
    }
    break;
  case BR_PKT_UNICAST:
    dst = br_fdb_find_rcu(br, dest, vid);
    break;
  default:
    break;
  }

  if (dst) {
    if (dst->is_local())
      return br_pass_frame_up(skb);
    unsigned long now = jiffies;
    if (now != dst->used)
      dst->used = now;
    br_forward(dst->dst, skb, local_rcv, false);
  } else if (!mcast_hit) {
    br_flood(br, skb, pkt_type, local_rcv, false);
  } else {
    br_multicast_flood(mdst, skb, local_rcv, false);
  }
  if (local_rcv)
    return br_pass_frame_up(skb);
  return 0;
}

int br_handle_frame(skbuff **pskb) {
  skbuff *skb = *pskb;
  if (skb->pkt_type == PACKET_LOOPBACK) [[unlikely]]
    return RX_HANDLER_PASS;
  if (!is_valid_ether_addr(eth_hdr(skb)->h_source)) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return RX_HANDLER_CONSUMED;
  *pskb = skb;

  net_bridge_port *p = br_port_get_rcu(skb->dev);
  if ((p->flags & BR_VLAN_TUNNEL) && br_handle_ingress_vlan_tunnel(skb, p, nbp_vlan_group_rcu(p))) {
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }

  const unsigned char *dest = eth_hdr(skb)->h_dest;
  if (is_link_local_ether_addr_br(dest)) [[unlikely]] {
    u16 fwd_mask = p->br->group_fwd_mask_required;
    switch (dest[5]) {
    case 0x00:  // the bridge group address: spanning tree's
      if (p->br->stp_enabled == BR_NO_STP || (fwd_mask & (1u << dest[5])))
        goto forward;
      __br_handle_local_finish(skb);
      return RX_HANDLER_PASS;
    case 0x01:  // MAC control (pause): never bridged
      kfree_skb(skb);
      return RX_HANDLER_CONSUMED;
    case 0x0E:  // LLDP
      fwd_mask |= p->br->group_fwd_mask;
      if (fwd_mask & (1u << dest[5]))
        goto forward;
      __br_handle_local_finish(skb);
      return RX_HANDLER_PASS;
    default:
      fwd_mask |= p->br->group_fwd_mask;
      if (fwd_mask & (1u << dest[5]))
        goto forward;
    }
    (void)br_handle_local_finish(skb);
    return RX_HANDLER_PASS;
  }

forward:
  switch (p->state) {
  case BR_STATE_DISABLED:
    // Not bridged: the frame is received on the port device itself.
    if (ether_addr_equal(p->br->dev->dev_addr, dest))
      skb->pkt_type = PACKET_HOST;
    (void)br_handle_local_finish(skb);
    return RX_HANDLER_PASS;
  case BR_STATE_FORWARDING:
    if (int (*rhook)(skbuff *) = rcu_dereference(br_should_route_hook)) {
      if (rhook(skb))
        return RX_HANDLER_PASS;
      dest = eth_hdr(skb)->h_dest;
    }
    [[fallthrough]];
  case BR_STATE_LEARNING:
    if (ether_addr_equal(p->br->dev->dev_addr, dest))
      skb->pkt_type = PACKET_HOST;
    (void)br_handle_frame_finish(skb);
    return RX_HANDLER_CONSUMED;
  default:
    kfree_skb(skb);
    return RX_HANDLER_CONSUMED;
  }
}

}  // namespace zavik
