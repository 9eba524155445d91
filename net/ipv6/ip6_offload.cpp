// IPv6's handlers of generic segmentation and receive merging: the packet
// handler of EtherType 0x86DD, which steps over the base header and the
// extension headers it may and hands the packet to the transport's entry of
// `inet6_offloads`; the entries for IPv6 in IPv4, IPv6 in IPv6 and IPv4 in
// IPv6; and the entries that let routing and destination-options headers be
// stepped over.
#include <net/ip6_offload.h>

#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gre.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/udplite.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/printk.h>
#include <zavik/rcupdate.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Whether GSO and GRO step over next header proto.
bool offload_skips(u8 proto) {
  if (proto == NEXTHDR_HOP)
    return true;
  const net_offload *ops = rcu_dereference(inet6_offloads[proto]);
  return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

// Pulls the extension headers from skb->data on that offloads step over,
// starting at next header proto; the first next header not stepped over.
u8 ipv6_gso_pull_exthdrs(skbuff *skb, u8 proto) {
  while (offload_skips(proto)) {
    if (!pskb_may_pull(skb, 8))
      break;
    unsigned int len = ipv6_optlen(reinterpret_cast<const ipv6_opt_hdr *>(skb->data));
    if (!pskb_may_pull(skb, len))
      break;
    proto = reinterpret_cast<const ipv6_opt_hdr *>(skb->data)->nexthdr;
    __skb_pull(skb, len);
  }
  return proto;
}

// The bytes of the extension headers behind iph that offloads step over,
// with *ops the entry of the next header after them.
unsigned int ipv6_exthdrs_len(const ipv6hdr *iph, const net_offload **ops) {
  auto *p = reinterpret_cast<const u8 *>(iph) + sizeof(ipv6hdr);
  unsigned int len = 0;
  u8 proto = iph->nexthdr;
  while (offload_skips(proto)) {
    auto *opth = reinterpret_cast<const ipv6_opt_hdr *>(p + len);
    len += ipv6_optlen(opth);
    proto = opth->nexthdr;
  }
  *ops = rcu_dereference(inet6_offloads[proto]);
  return len;
}

}  // namespace

// ---- Segmentation ------------------------------------------------------------------------

skbuff *ipv6_gso_segment(skbuff *skb, netdev_features_t features) {
  skb_reset_network_header(skb);
  int nhoff = static_cast<int>(skb_network_header(skb) - skb_mac_header(skb));
  if (!pskb_may_pull(skb, sizeof(ipv6hdr)))
    return ERR_PTR<skbuff>(-EINVAL);
  bool encap = SKB_GSO_CB(skb)->encap_level > 0;
  if (encap)
    features &= skb->dev->hw_enc_features;
  SKB_GSO_CB(skb)->encap_level += static_cast<int>(sizeof(ipv6hdr));
  u8 first = ipv6_hdr(skb)->nexthdr;
  __skb_pull(skb, sizeof(ipv6hdr));

  skbuff *segs = ERR_PTR<skbuff>(-EPROTONOSUPPORT);
  bool udpfrag;
  {
    rcu_read_guard rcu;
    u8 proto = ipv6_gso_pull_exthdrs(skb, first);
    // Software UDP fragmentation for the inner header of an IP-in-IP tunnel
    // packet, or for a packet that is not encapsulated at all.
    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
      udpfrag = proto == IPPROTO_UDP && encap;
    else
      udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;
    const net_offload *ops = rcu_dereference(inet6_offloads[proto]);
    if (ops && ops->gso_segment) {
      skb_reset_transport_header(skb);
      segs = ops->gso_segment(skb, features);
    }
  }
  if (IS_ERR_OR_NULL(segs))
    return segs;

  bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
  unsigned int offset = 0;
  for (skbuff *seg = segs; seg; seg = seg->next) {
    auto *ipv6h = reinterpret_cast<ipv6hdr *>(skb_mac_header(seg) + nhoff);
    unsigned int payload_len;
    // A partial segment is cut further by the device: its length is that of
    // one full segment (the record holds where the payload starts).
    if (gso_partial && skb_is_gso(seg))
      payload_len = skb_shinfo(seg)->gso_size + static_cast<unsigned int>(SKB_GSO_CB(seg)->mac_offset) -
                    static_cast<unsigned int>(reinterpret_cast<u8 *>(ipv6h + 1) - seg->head);
    else
      payload_len = seg->len - static_cast<unsigned int>(nhoff) - sizeof(ipv6hdr);
    ipv6h->payload_len = htons(static_cast<u16>(payload_len));
    seg->network_header = static_cast<u16>(reinterpret_cast<u8 *>(ipv6h) - seg->head);
    if (udpfrag) {
      u8 *prevhdr;
      int unfrag = ip6_find_1stfragopt(seg, &prevhdr);
      if (unfrag < 0) {
        kfree_skb_list(segs);
        return ERR_PTR<skbuff>(unfrag);
      }
      auto *fptr = reinterpret_cast<frag_hdr *>(reinterpret_cast<u8 *>(ipv6h) + unfrag);
      fptr->frag_off = htons(static_cast<u16>(offset | (seg->next ? IP6_MF : 0)));
      // The fragmentable bytes of this piece: behind the unfragmentable
      // headers and the fragment header.
      offset += payload_len - (static_cast<unsigned int>(unfrag) - sizeof(ipv6hdr)) - sizeof(frag_hdr);
    }
    if (encap) {
      seg->inner_transport_header = seg->transport_header;
      seg->inner_network_header = seg->network_header;
      seg->inner_mac_header = seg->mac_header;
    }
  }
  return segs;
}

// ---- Receive merging ---------------------------------------------------------------------

skbuff **ipv6_gro_receive(skbuff **head, skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  skbuff **pp = nullptr;
  int flush = 1;
  unsigned int off = skb_gro_offset(skb);
  auto *iph = reinterpret_cast<ipv6hdr *>(skb_gro_header(skb, sizeof(ipv6hdr)));
  if (!iph) {
    cb->flush |= static_cast<u16>(flush);
    return nullptr;
  }
  skb_set_network_header(skb, static_cast<int>(off));
  cb->data_offset += static_cast<int>(sizeof(ipv6hdr));
  skb_set_transport_header(skb, static_cast<int>(skb_gro_offset(skb)));
  flush += ntohs(iph->payload_len) != skb_gro_len(skb);

  rcu_read_guard rcu;
  u8 proto = iph->nexthdr;
  const net_offload *ops = rcu_dereference(inet6_offloads[proto]);
  if (!ops || !ops->gro_receive) {
    // Extension headers: make them linear and step over those allowed.
    if (!pskb_may_pull(skb, skb_gro_offset(skb))) {
      cb->flush |= static_cast<u16>(flush);
      return nullptr;
    }
    __skb_pull(skb, skb_gro_offset(skb));
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    proto = ipv6_gso_pull_exthdrs(skb, proto);
    cb->data_offset -= skb_transport_offset(skb);
    skb_reset_transport_header(skb);
    __skb_push(skb, skb_gro_offset(skb));
    ops = rcu_dereference(inet6_offloads[proto]);
    if (!ops || !ops->gro_receive) {
      cb->flush |= static_cast<u16>(flush);
      return nullptr;
    }
    iph = ipv6_hdr(skb);
  }

  cb->proto = proto;
  flush--;
  unsigned int nlen = static_cast<unsigned int>(skb_transport_header(skb) - skb_network_header(skb));
  constexpr unsigned int tail_from = offsetof(ipv6hdr, nexthdr);
  u32 word0;
  memcpy(&word0, iph, 4);
  for (skbuff *p = *head; p; p = p->next) {
    napi_gro_cb *pcb = NAPI_GRO_CB(p);
    if (!pcb->same_flow)
      continue;
    // Held packets are linear up to here.
    auto *iph2 = reinterpret_cast<const ipv6hdr *>(p->data + off);
    u32 word2;
    memcpy(&word2, iph2, 4);
    u32 diff = be32_to_cpu(word0 ^ word2);
    // Another version or flow label, or other addresses or extension
    // headers: another flow.
    if ((diff & 0xF00FFFFFu) ||
        memcmp(reinterpret_cast<const u8 *>(iph) + tail_from, reinterpret_cast<const u8 *>(iph2) + tail_from,
               nlen - tail_from)) {
      pcb->same_flow = 0;
      continue;
    }
    // The same flow with another traffic class ends the held packet.
    pcb->flush |= (diff & 0x0FF00000u) != 0;
    pcb->flush |= static_cast<u16>(flush);
    // IPv6 has no identifier to keep in step.
    if (cb->is_atomic)
      pcb->flush_id = 0;
  }
  cb->is_atomic = 1;
  cb->flush |= static_cast<u16>(flush);
  if (cb->csum_valid)
    cb->csum = csum_sub(cb->csum, csum_partial(iph, nlen, 0));
  if (++cb->recursion_counter == GRO_RECURSION_LIMIT) {
    cb->flush = 1;
    return nullptr;
  }
  pp = ops->gro_receive(head, skb);
  return pp;
}

int ipv6_gro_complete(skbuff *skb, int nhoff) {
  auto *iph = reinterpret_cast<ipv6hdr *>(skb->data + nhoff);
  if (skb->encapsulation) {
    skb->inner_protocol = htons(ETH_P_IPV6);
    skb->inner_network_header = static_cast<u16>(skb->data - skb->head + nhoff);
  }
  iph->payload_len = htons(static_cast<u16>(skb->len - static_cast<unsigned int>(nhoff) - sizeof(ipv6hdr)));
  rcu_read_guard rcu;
  const net_offload *ops;
  nhoff += static_cast<int>(sizeof(ipv6hdr) + ipv6_exthdrs_len(iph, &ops));
  if (WARN_ON_AT("net/ipv6/ip6_offload", 311, !ops || !ops->gro_complete))
    return -ENOSYS;
  return ops->gro_complete(skb, nhoff);
}

// ---- Tunnels -----------------------------------------------------------------------------

namespace {

// One encapsulation level is merged at most.
bool gro_encap_once(skbuff *skb) {
  napi_gro_cb *cb = NAPI_GRO_CB(skb);
  if (cb->encap_mark) {
    cb->flush = 1;
    return false;
  }
  cb->encap_mark = 1;
  return true;
}

skbuff **sit_ip6ip6_gro_receive(skbuff **head, skbuff *skb) {
  return gro_encap_once(skb) ? ipv6_gro_receive(head, skb) : nullptr;
}

skbuff **ip4ip6_gro_receive(skbuff **head, skbuff *skb) {
  return gro_encap_once(skb) ? inet_gro_receive(head, skb) : nullptr;
}

int sit_gro_complete(skbuff *skb, int nhoff) {
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
  return ipv6_gro_complete(skb, nhoff);
}

int ip6ip6_gro_complete(skbuff *skb, int nhoff) {
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
  return ipv6_gro_complete(skb, nhoff);
}

int ip4ip6_gro_complete(skbuff *skb, int nhoff) {
  skb->encapsulation = 1;
  skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
  return inet_gro_complete(skb, nhoff);
}

packet_offload ipv6_packet_offload = {.type = htons(ETH_P_IPV6),
                                      .priority = 0,
                                      .gso_segment = ipv6_gso_segment,
                                      .gro_receive = ipv6_gro_receive,
                                      .gro_complete = ipv6_gro_complete,
                                      .list = {}};

const net_offload sit_offload = {
    .gso_segment = ipv6_gso_segment, .gro_receive = sit_ip6ip6_gro_receive, .gro_complete = sit_gro_complete,
    .flags = 0};
const net_offload ip6ip6_offload = {
    .gso_segment = ipv6_gso_segment, .gro_receive = sit_ip6ip6_gro_receive, .gro_complete = ip6ip6_gro_complete,
    .flags = 0};
const net_offload ip4ip6_offload = {
    .gso_segment = inet_gso_segment, .gro_receive = ip4ip6_gro_receive, .gro_complete = ip4ip6_gro_complete,
    .flags = 0};

// Routing and destination-options headers: stepped over, nothing else.
const net_offload rthdr_offload = {
    .gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr, .flags = INET6_PROTO_GSO_EXTHDR};
const net_offload dstopt_offload = {
    .gso_segment = nullptr, .gro_receive = nullptr, .gro_complete = nullptr, .flags = INET6_PROTO_GSO_EXTHDR};

int ipv6_exthdrs_offload_init() {
  int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
  if (ret)
    return ret;
  ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
  if (ret)
    (void)inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
  return ret;
}

}  // namespace

int ipv6_offload_init() {
  if (tcpv6_offload_init() < 0)
    pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
  if (ipv6_exthdrs_offload_init() < 0)
    pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
  dev_add_offload(&ipv6_packet_offload);
  (void)inet_add_offload(&sit_offload, NEXTHDR_IPV6);
  (void)inet6_add_offload(&ip6ip6_offload, NEXTHDR_IPV6);
  (void)inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP);
  return 0;
}

fs_initcall(ipv6_offload_init);

}  // namespace zavik
