// Helpers shared by IPv4 tunnel drivers: sending with an outer header,
// taking an outer header off, preparing a packet's offload state for
// encapsulation, the metadata a reply to a tunnel-metadata packet leaves
// with, and the tunnel device's counters.
#include <net/ip_tunnels.h>

#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <zavik/ip.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/etherdevice.h>
#include <zavik/string.h>

namespace zavik {

static_key ip_tunnel_metadata_cnt = STATIC_KEY_INIT_FALSE;

void ip_tunnel_need_metadata() { static_key_slow_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata() { static_key_slow_dec(&ip_tunnel_metadata_cnt); }

namespace {


// Counts a sent packet of pkt_len bytes, or a drop (0) or an error (negative).
void iptunnel_xmit_stats(net_device *dev, int pkt_len) {
  if (pkt_len > 0) {
    pcpu_sw_netstats *ts = dev->tstats;
    if (!ts) {
      dev->stats.tx_packets++;
      dev->stats.tx_bytes += static_cast<unsigned long>(pkt_len);
      return;
    }
    write_seqcount_begin(&ts->syncp);
    ts->tx_packets++;
    ts->tx_bytes += static_cast<u64>(pkt_len);
    write_seqcount_end(&ts->syncp);
  } else if (pkt_len < 0) {
    dev->stats.tx_errors++;
    dev->stats.tx_aborted_errors++;
  } else {
    dev->stats.tx_dropped++;
  }
}

}  // namespace

void iptunnel_xmit(sock *sk, ipv4_route *rt, skbuff *skb, __be32 src, __be32 dst, u8 proto, u8 tos, u8 ttl,
                   __be16 df, bool xnet) {
  // What the tunnel carried: everything from the inner network header on.
  int pkt_len = static_cast<int>(skb->len) - (skb->inner_network_header - static_cast<int>(skb->data - skb->head));
  net *n = dev_net(rt->dst.dev);
  net_device *dev = skb->dev;

  skb_scrub_packet(skb, xnet);
  if (!skb->l4_hash) {
    skb->hash = 0;
    skb->sw_hash = 0;
  }
  skb_dst_set(skb, &rt->dst);
  memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

  skb_push(skb, sizeof(iphdr));
  skb_reset_network_header(skb);
  iphdr *iph = ip_hdr(skb);
  iph->version = 4;
  iph->ihl = sizeof(iphdr) >> 2;
  // A locked MTU is never probed: the outer header may be fragmented.
  iph->frag_off = ip_mtu_locked(&rt->dst) ? 0 : df;
  iph->protocol = proto;
  iph->tos = tos;
  iph->daddr = dst;
  iph->saddr = src;
  iph->ttl = ttl;
  iphdr_id_fields idf = {0, proto, src, dst};
  u16 segs = skb_shinfo(skb)->gso_segs;
  __ip_select_ident(n, &idf, segs ? segs : 1);
  iph->id = idf.id;

  int err = ip_local_out(n, sk, skb);
  if (dev) {
    // A congested queue still took the packet.
    if (err != 0 && err != NET_XMIT_CN)
      pkt_len = 0;
    iptunnel_xmit_stats(dev, pkt_len);
  }
}

void ip_tunnel_get_stats64(net_device *dev, rtnl_link_stats64 *tot) {
  netdev_stats_to_stats64(tot, &dev->stats);
  const pcpu_sw_netstats *ts = dev->tstats;
  if (!ts)
    return;
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
  unsigned int start;
  do {
    start = read_seqcount_begin(&ts->syncp);
    rx_packets = ts->rx_packets;
    rx_bytes = ts->rx_bytes;
    tx_packets = ts->tx_packets;
    tx_bytes = ts->tx_bytes;
  } while (read_seqcount_retry(&ts->syncp, start));
  tot->rx_packets += rx_packets;
  tot->rx_bytes += rx_bytes;
  tot->tx_packets += tx_packets;
  tot->tx_bytes += tx_bytes;
}

void ip_tunnel_core_init() {}

int __iptunnel_pull_header(skbuff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet) {
  if (!pskb_may_pull(skb, static_cast<unsigned int>(hdr_len)))
    return -ENOMEM;
  (void)skb_pull_rcsum(skb, static_cast<unsigned int>(hdr_len));
  if (!raw_proto && inner_proto == cpu_to_be16(ETH_P_TEB)) {
    if (!pskb_may_pull(skb, ETH_HLEN))
      return -ENOMEM;
    __be16 type;
    memcpy(&type, skb->data + 12, 2);
    // A type field below 0x600 is a length: an 802.2 frame.
    skb->protocol = be16_to_cpu(type) >= ETH_P_802_3_MIN ? type : cpu_to_be16(ETH_P_802_2);
  } else {
    skb->protocol = inner_proto;
  }
  if (!skb->l4_hash) {
    skb->hash = 0;
    skb->sw_hash = 0;
  }
  skb->vlan_tci = 0;
  skb->queue_mapping = 0;
  skb_scrub_packet(skb, xnet);
  if (skb_shinfo(skb)->gso_size) {
    if (skb_header_cloned(skb)) {
      int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
      if (err)
        return err;
    }
    skb_shinfo(skb)->gso_type &= ~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 |
                                   SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM);
  }
  skb->encapsulation = 0;
  return 0;
}

int iptunnel_handle_offloads(skbuff *skb, u32 gso_type_mask) {
  if (!skb->encapsulation) {
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
    skb->encapsulation = 1;
  }
  if (skb_shinfo(skb)->gso_size) {
    if (skb_header_cloned(skb)) {
      int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
      if (err)
        return err;
    }
    skb_shinfo(skb)->gso_type |= gso_type_mask;
    return 0;
  }
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    skb->ip_summed = CHECKSUM_NONE;
    // Nothing is left for the device: the inner headers are not needed.
    skb->encapsulation = 0;
  }
  return 0;
}

metadata_dst *iptunnel_metadata_reply(metadata_dst *md, gfp_t flags) {
  if (md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
    return nullptr;
  metadata_dst *res = metadata_dst_alloc(0, METADATA_IP_TUNNEL, flags);
  if (!res)
    return nullptr;
  const ip_tunnel_info *src = &md->u.tun_info;
  ip_tunnel_info *dst = &res->u.tun_info;
  dst->key.tun_id = src->key.tun_id;
  // The reply goes back to where the packet came from.
  if (src->mode & IP_TUNNEL_INFO_IPV6)
    memcpy(dst->key.dst, src->key.src, sizeof(dst->key.dst));
  else
    dst->key.dst[0] = src->key.src[0];
  dst->mode = static_cast<u8>(src->mode | IP_TUNNEL_INFO_TX);
  return res;
}

}  // namespace zavik
