// TCP's entry in the IPv6 offload table: the checksum set-up and checks
// with the IPv6 pseudo-header around the family-independent segmentation
// and receive coalescing.
#include <net/checksum.h>
#include <net/dev_core.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/tcp_family.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

// Passed to tcp_gro_checksum_ok as a callback. It sums the pseudo-header from the network header
// at nh, with len as the TCP length.
u32 tcp6_gro_pseudo(const u8 *nh, u32 len) {
  auto *iph = reinterpret_cast<const ipv6hdr *>(nh);
  return csum_ipv6_partial(&iph->saddr, &iph->daddr, len, IPPROTO_TCP);
}

}  // namespace

skbuff *tcp6_gso_segment(skbuff *skb, netdev_features_t features) {
  if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6))
    return ERR_PTR<skbuff>(-EINVAL);
  // The TCP header must be in the linear area before tcp_hdr is written through below.
  if (!pskb_may_pull(skb, sizeof(tcphdr)))
    return ERR_PTR<skbuff>(-EINVAL);
  // Segmentation works from a partial checksum. The old value is cleared first, and
  // __tcp_v6_send_check then prepares the field for the whole packet.
  if (skb->ip_summed != CHECKSUM_PARTIAL) {
    const ipv6hdr *iph = ipv6_hdr(skb);
    put_be16(0, &tcp_hdr(skb)->check);
    skb->ip_summed = CHECKSUM_PARTIAL;
    __tcp_v6_send_check(skb, &iph->saddr, &iph->daddr);
  }
  return tcp_gso_segment(skb, features);
}

// A packet already marked for flushing skips the checksum work. One that fails the check is marked
// too, so it is not merged into a held flow.
skbuff **tcp6_gro_receive(skbuff **head, skbuff *skb) {
  if (!NAPI_GRO_CB(skb)->flush && !tcp_gro_checksum_ok(skb, tcp6_gro_pseudo)) {
    NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  return tcp_gro_receive(head, skb);
}

int tcp6_gro_complete(skbuff *skb, int thoff) {
  const ipv6hdr *iph = ipv6_hdr(skb);
  // The merged packet has a new length, so the pseudo-header sum is made again. With skb->len 2900
  // and thoff 40, it covers 2860 bytes. csum_ipv6_magic returns a complemented sum, and the ~
  // undoes that to leave a seed for a partial checksum.
  u32 len = skb->len - static_cast<u32>(thoff);
  put_be16(static_cast<u16>(~csum_ipv6_magic(&iph->saddr, &iph->daddr, len, IPPROTO_TCP, 0)), &tcp_hdr(skb)->check);
  skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
  return tcp_gro_complete(skb);
}

namespace {

const net_offload tcpv6_offload = {
    .gso_segment = tcp6_gso_segment, .gro_receive = tcp6_gro_receive, .gro_complete = tcp6_gro_complete, .flags = 0};

}  // namespace

int tcpv6_offload_init() { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }

}  // namespace zavik
