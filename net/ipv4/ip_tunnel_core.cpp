// Helpers shared by IPv4 tunnel drivers: taking an outer header off,
// preparing a packet's offload state for encapsulation, and the metadata a
// reply to a tunnel-metadata packet leaves with.
#include <net/ip_tunnels.h>

#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/string.h>

namespace zavik {

static_key ip_tunnel_metadata_cnt = STATIC_KEY_INIT_FALSE;

void ip_tunnel_need_metadata() { static_key_slow_inc(&ip_tunnel_metadata_cnt); }
void ip_tunnel_unneed_metadata() { static_key_slow_dec(&ip_tunnel_metadata_cnt); }

namespace {

constexpr u16 ETH_P_TEB_ = 0x6558, ETH_P_802_2 = 0x0004, ETH_P_802_3_MIN = 0x0600;
constexpr unsigned int ETH_HLEN_ = 14;

}  // namespace

int __iptunnel_pull_header(skbuff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet) {
  if (!pskb_may_pull(skb, static_cast<unsigned int>(hdr_len)))
    return -ENOMEM;
  (void)skb_pull_rcsum(skb, static_cast<unsigned int>(hdr_len));
  if (!raw_proto && inner_proto == cpu_to_be16(ETH_P_TEB_)) {
    if (!pskb_may_pull(skb, ETH_HLEN_))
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
