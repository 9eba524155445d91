// UDP's entry in the IPv4 offload table: software segmentation of large UDP
// datagrams into IP fragments, segmentation of UDP-encapsulated tunnel
// packets, and receive merging of tunnel traffic for sockets that install
// tunnel GRO operations (plain UDP is never merged).
#include <net/udplite.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/rcupdate.h>

namespace zavik {

namespace {

constexpr u8 ENCAP_TYPE_ETHER = 0, ENCAP_TYPE_IPPROTO = 1;

unsigned int gro_offset(skbuff *skb) { return static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset); }
unsigned int gro_len(skbuff *skb) { return skb->len - gro_offset(skb); }

// The pseudo-header sum of the IPv4 datagram of len bytes whose network
// header is at nh.
u32 udp4_gro_pseudo(const u8 *nh, u32 len) {
  auto *iph = reinterpret_cast<const iphdr *>(nh);
  return csum_tcpudp_nofold(be32_to_cpu(iph->saddr), be32_to_cpu(iph->daddr), len, IPPROTO_UDP, 0);
}

// The pseudo-header sum of the datagram at the GRO offset, as pseudo gives it.
u32 gro_pseudo_sum(skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len)) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  const u8 *base = cb->frag0 ? static_cast<const u8 *>(cb->frag0) : skb->data;
  return pseudo(base + skb_network_offset(skb), gro_len(skb));
}

// Whether the UDP sum is good for merging: a zero field (no sum) is; a sum
// the device checked counts off its verified count; otherwise the sum is
// checked here and the packet marked verified. False: a bad sum.
bool gro_checksum_validate_zero(skbuff *skb, __be16 check, u32 (*pseudo)(const u8 *nh, u32 len)) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  if (skb->ip_summed != CHECKSUM_PARTIAL && cb->csum_cnt == 0 && check) {
    u32 psum = gro_pseudo_sum(skb, pseudo);
    if (!(cb->csum_valid && !csum_fold(csum_add(psum, cb->csum)))) {
      cb->csum = psum;
      if (__skb_gro_checksum_complete(skb))
        return false;
    }
  }
  if (cb->csum_cnt > 0)
    cb->csum_cnt--;
  else if (skb->ip_summed == CHECKSUM_NONE)
    skb->ip_summed = CHECKSUM_UNNECESSARY;
  return true;
}

// A packet with no complete sum gets the one its verified UDP sum implies,
// so that the inner protocols can check theirs without summing again.
void gro_checksum_try_convert(skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len)) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  if (cb->csum_cnt == 0 && !cb->csum_valid) {
    cb->csum = ~gro_pseudo_sum(skb, pseudo);
    cb->csum_valid = 1;
  }
}

}  // namespace

// ---- Segmentation ------------------------------------------------------------------------

namespace {

skbuff *udp_tunnel_segment(skbuff *skb, netdev_features_t features,
                           skbuff *(*inner_segment)(skbuff *skb, netdev_features_t features), __be16 new_protocol,
                           bool is_ipv6) {
  int tnl_hlen = skb->inner_mac_header - skb->transport_header;
  u16 mac_offset = skb->mac_header;
  __be16 protocol = skb->protocol;
  u16 mac_len = skb->mac_len;
  if (tnl_hlen < static_cast<int>(sizeof(udphdr)) || !pskb_may_pull(skb, static_cast<unsigned int>(tnl_hlen)))
    return ERR_PTR<skbuff>(-EINVAL);
  udphdr *uh = udp_hdr(skb);

  // Take the old length out of the header's partial sum (in network order,
  // as the sum reads it). The length field may have overflowed: the packet
  // length is used unless this is a partial segmentation.
  u32 old_len = (skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL) ? static_cast<u32>(be16_to_cpu(uh->len))
                                                             : skb->len;
  u32 partial = csum_sub(csum_unfold(be16_to_cpu(uh->check)), old_len);

  // Present the inner packet.
  skb->encapsulation = 0;
  SKB_GSO_CB(skb)->encap_level = 0;
  __skb_pull(skb, static_cast<unsigned int>(tnl_hlen));
  skb_reset_mac_header(skb);
  skb->network_header = skb->inner_network_header;
  skb->mac_len = static_cast<u16>(skb->inner_network_header - skb->inner_mac_header);
  skb->protocol = new_protocol;

  bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
  skb->encap_hdr_csum = need_csum;
  bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
  skb->remcsum_offload = remcsum;
  netdev_features_t dev_features = skb->dev->features;
  bool offload_csum = need_csum && (dev_features & (NETIF_F_HW_CSUM | (is_ipv6 ? NETIF_F_IPV6_CSUM : NETIF_F_IP_CSUM)));
  features &= skb->dev->hw_enc_features;
  // With the receiver finishing the inner sum, only the outer sum matters
  // from here on.
  if (remcsum) {
    features &= ~NETIF_F_CSUM_MASK;
    if (!need_csum || offload_csum)
      features |= NETIF_F_HW_CSUM;
  }

  skbuff *segs = inner_segment(skb, features);
  if (IS_ERR_OR_NULL(segs)) {
    skb->protocol = protocol;
    skb->encapsulation = 1;
    __skb_push(skb, static_cast<unsigned int>(tnl_hlen));
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = static_cast<u16>(mac_offset + mac_len);
    skb->mac_len = mac_len;
    return segs;
  }

  bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
  int outer_hlen = skb->mac_header - SKB_GSO_CB(skb)->mac_offset;
  int udp_offset = outer_hlen - tnl_hlen;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    if (remcsum)
      seg->ip_summed = CHECKSUM_NONE;
    // The device sums the inner packet: tell it where it is.
    if (seg->ip_summed == CHECKSUM_PARTIAL) {
      seg->inner_mac_header = seg->mac_header;
      seg->inner_network_header = seg->network_header;
      seg->inner_transport_header = seg->transport_header;
      seg->encapsulation = 1;
    }
    seg->mac_len = mac_len;
    seg->protocol = protocol;
    __skb_push(seg, static_cast<unsigned int>(outer_hlen));
    skb_reset_mac_header(seg);
    skb_set_network_header(seg, mac_len);
    skb_set_transport_header(seg, udp_offset);
    u32 len = seg->len - static_cast<u32>(udp_offset);
    udphdr *suh = udp_hdr(seg);
    // A partial segment is cut further by the device: its length is that of
    // one full segment.
    if (gso_partial && skb_is_gso(seg))
      suh->len = htons(static_cast<u16>(skb_shinfo(seg)->gso_size + SKB_GSO_CB(seg)->mac_offset -
                                        (reinterpret_cast<u8 *>(suh) - seg->head)));
    else
      suh->len = htons(static_cast<u16>(len));
    if (!need_csum)
      continue;
    // The field holds the pseudo-header sum for the new length: summing the
    // header from there completes it.
    u16 check = static_cast<u16>(~csum_fold(csum_add(partial, len)));
    suh->check = cpu_to_be16(check);
    if (seg->encapsulation || !offload_csum) {
      check = gso_make_checksum(seg, static_cast<u16>(~check));
      suh->check = cpu_to_be16(check ? check : CSUM_MANGLED_0);
    } else {
      seg->ip_summed = CHECKSUM_PARTIAL;
      seg->csum_start = static_cast<u16>(skb_transport_header(seg) - seg->head);
      seg->csum_offset = offsetof(udphdr, check);
    }
  }
  return segs;
}

}  // namespace

skbuff *skb_udp_tunnel_segment(skbuff *skb, netdev_features_t features, bool is_ipv6) {
  skbuff *(*inner_segment)(skbuff *, netdev_features_t);
  __be16 protocol = skb->protocol;
  switch (skb->inner_protocol_type) {
    case ENCAP_TYPE_ETHER:
      protocol = skb->inner_protocol;
      inner_segment = skb_mac_gso_segment;
      break;
    case ENCAP_TYPE_IPPROTO: {
      rcu_read_lock();
      const net_offload *const *table = is_ipv6 ? inet6_offloads : inet_offloads;
      const net_offload *ops = rcu_dereference(table[ntohs(skb->inner_protocol) & 0xFF]);
      inner_segment = ops ? ops->gso_segment : nullptr;
      rcu_read_unlock();
      if (!inner_segment)
        return ERR_PTR<skbuff>(-EINVAL);
      break;
    }
    default:
      return ERR_PTR<skbuff>(-EINVAL);
  }
  return udp_tunnel_segment(skb, features, inner_segment, protocol, is_ipv6);
}

skbuff *udp4_ufo_fragment(skbuff *skb, netdev_features_t features) {
  if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
    return skb_udp_tunnel_segment(skb, features, false);
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_UDP) || !pskb_may_pull(skb, sizeof(udphdr)) ||
      skb->len <= skb_shinfo(skb)->gso_size)
    return ERR_PTR<skbuff>(-EINVAL);
  // The fragments carry one UDP header between them, which no device can
  // sum: complete the sum over the whole datagram here.
  udphdr *uh = udp_hdr(skb);
  const iphdr *iph = ip_hdr(skb);
  uh->check = 0;
  u32 csum = skb_checksum(skb, 0, static_cast<int>(skb->len), 0);
  u16 check = csum_tcpudp_magic(be32_to_cpu(iph->saddr), be32_to_cpu(iph->daddr), skb->len, IPPROTO_UDP, csum);
  uh->check = cpu_to_be16(check ? check : CSUM_MANGLED_0);
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  // Nothing is left to sum unless an outer header wants its own sum.
  if (!skb->encap_hdr_csum)
    features |= NETIF_F_HW_CSUM;
  // inet_gso_segment turns the pieces' IP headers into fragments.
  return skb_segment(skb, features);
}

// ---- Receive merging -------------------------------------------------------------------

skbuff **udp_gro_receive(skbuff **head, skbuff *skb, udphdr *uh,
                         struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport)) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  skbuff **pp = nullptr;
  int flush = 1;
  // One tunnel level, and only packets whose sum is known good.
  if (cb->encap_mark || (skb->ip_summed != CHECKSUM_PARTIAL && cb->csum_cnt == 0 && !cb->csum_valid)) {
    cb->flush |= 1;
    return nullptr;
  }
  cb->encap_mark = 1;
  rcu_read_lock();
  struct sock *sk = lookup(skb, uh->source, uh->dest);
  if (sk && udp_sk(sk)->gro_receive) {
    flush = 0;
    unsigned int off = gro_offset(skb);
    for (skbuff *p = *head; p; p = p->next) {
      if (!NAPI_GRO_CB(p)->same_flow)
        continue;
      // Held packets are linear up to here.
      auto *uh2 = reinterpret_cast<const udphdr *>(p->data + off);
      // Same ports, and sums either both present or both absent.
      if (uh->source != uh2->source || uh->dest != uh2->dest || !uh->check != !uh2->check)
        NAPI_GRO_CB(p)->same_flow = 0;
    }
    cb->data_offset += static_cast<int>(sizeof(udphdr));
    if (cb->csum_valid)
      cb->csum = csum_sub(cb->csum, csum_partial(uh, sizeof(udphdr), 0));
    if (++cb->recursion_counter == GRO_RECURSION_LIMIT)
      flush = 1;
    else
      pp = udp_sk(sk)->gro_receive(sk, head, skb);
  }
  rcu_read_unlock();
  cb->flush |= static_cast<u16>(flush);
  return pp;
}

skbuff **udp_gro_receive_checked(skbuff **head, skbuff *skb, u32 (*pseudo)(const u8 *nh, u32 len),
                                 struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport), bool is_ipv6) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  auto *uh = reinterpret_cast<udphdr *>(skb_gro_header(skb, sizeof(udphdr)));
  if (!uh) {
    cb->flush = 1;
    return nullptr;
  }
  // A packet flushed anyway need not be verified.
  if (!cb->flush) {
    if (!gro_checksum_validate_zero(skb, uh->check, pseudo)) {
      cb->flush = 1;
      return nullptr;
    }
    if (uh->check)
      gro_checksum_try_convert(skb, pseudo);
  }
  cb->is_ipv6 = is_ipv6;
  return udp_gro_receive(head, skb, uh, lookup);
}

skbuff **udp4_gro_receive(skbuff **head, skbuff *skb) {
  return udp_gro_receive_checked(head, skb, udp4_gro_pseudo, udp4_lib_lookup_skb, false);
}

int udp_gro_complete(skbuff *skb, int nhoff, struct sock *(*lookup)(skbuff *skb, __be16 sport, __be16 dport)) {
  auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
  uh->len = htons(static_cast<u16>(skb->len - static_cast<u32>(nhoff)));
  // Before the inner completion, so that it records the inner offsets.
  skb->encapsulation = 1;
  int err = -ENOSYS;
  rcu_read_lock();
  struct sock *sk = lookup(skb, uh->source, uh->dest);
  if (sk && udp_sk(sk)->gro_complete)
    err = udp_sk(sk)->gro_complete(sk, skb, nhoff + static_cast<int>(sizeof(udphdr)));
  rcu_read_unlock();
  if (skb->remcsum_offload)
    skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
  return err;
}

int udp4_gro_complete(skbuff *skb, int nhoff) {
  const iphdr *iph = ip_hdr(skb);
  auto *uh = reinterpret_cast<udphdr *>(skb->data + nhoff);
  if (uh->check) {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL_CSUM;
    // The pseudo-header part of the merged packet's sum, for segmentation.
    uh->check = cpu_to_be16(static_cast<u16>(~csum_tcpudp_magic(be32_to_cpu(iph->saddr), be32_to_cpu(iph->daddr),
                                                                 skb->len - static_cast<u32>(nhoff), IPPROTO_UDP, 0)));
  } else {
    skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_TUNNEL;
  }
  return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

namespace {

const net_offload udpv4_offload = {udp4_ufo_fragment, udp4_gro_receive, udp4_gro_complete, 0};

}  // namespace

int udpv4_offload_init() { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }

}  // namespace zavik
