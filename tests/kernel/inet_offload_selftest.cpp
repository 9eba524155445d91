// Self-test of IPv4 receive merging on the processor: only plain headers
// (no options) with a good sum reach the transport's merge, and a held
// packet of the same flow whose TTL differs is marked to be flushed.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <zavik/netdevice.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

int merged;

skbuff **count_gro_receive(skbuff **, skbuff *) {
  merged++;
  return nullptr;
}

const net_offload proto253_offload = {
    .gso_segment = nullptr, .gro_receive = count_gro_receive, .gro_complete = nullptr, .flags = 0};

// A datagram of protocol 253 with ihl words of header, ready for merging.
skbuff *gro_packet(unsigned int ihl, u8 ttl, bool bad_sum) {
  unsigned int hlen = ihl * 4, len = hlen + 32;
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  u8 *p = static_cast<u8 *>(skb_put(skb, len));
  memset(p, 0, len);
  auto *iph = reinterpret_cast<iphdr *>(p);
  iph->version = 4;
  iph->ihl = static_cast<u8>(ihl);
  iph->tot_len = htons(static_cast<u16>(len));
  iph->frag_off = htons(IP_DF);
  iph->ttl = ttl;
  iph->protocol = 253;
  iph->saddr = cpu_to_be32(0x0a000001);
  iph->daddr = cpu_to_be32(0x0a000002);
  if (ihl > 5)
    p[20] = IPOPT_NOOP;
  iph->check = ip_fast_csum(iph, ihl);
  if (bad_sum)
    iph->check ^= 1;
  skb_reset_mac_header(skb);
  memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
  NAPI_GRO_CB(skb)->same_flow = 1;
  NAPI_GRO_CB(skb)->is_atomic = 1;
  NAPI_GRO_CB(skb)->count = 1;
  return skb;
}

}  // namespace

ZAVIK_SELFTEST(inet_gro_plain_headers, selftest_stage::late) {
  SELFTEST_CHECK_EQ(inet_add_offload(&proto253_offload, 253), 0);
  struct {
    unsigned int ihl;
    bool bad_sum;
    int merged;
  } cases[] = {
      {5, false, 1},  // plain: handed to the transport
      {6, false, 0},  // options: never merged
      {5, true, 0},   // a bad header sum: never merged
  };
  for (auto &c : cases) {
    skbuff *skb = gro_packet(c.ihl, 64, c.bad_sum);
    SELFTEST_CHECK(skb != nullptr);
    skbuff *head = nullptr;
    merged = 0;
    inet_gro_receive(&head, skb);
    SELFTEST_CHECK_EQ(merged, c.merged);
    SELFTEST_CHECK_EQ(NAPI_GRO_CB(skb)->flush != 0, c.merged == 0);
    kfree_skb(skb);
  }
  // A held packet of the flow with another TTL is marked for flushing.
  skbuff *held = gro_packet(5, 63, false);
  skbuff *skb = gro_packet(5, 64, false);
  SELFTEST_CHECK(held && skb);
  skbuff *head = held;
  merged = 0;
  inet_gro_receive(&head, skb);
  SELFTEST_CHECK_EQ(merged, 1);
  SELFTEST_CHECK(NAPI_GRO_CB(held)->same_flow && NAPI_GRO_CB(held)->flush);
  SELFTEST_CHECK_EQ(NAPI_GRO_CB(skb)->flush, 0);
  kfree_skb(skb);
  kfree_skb(held);
  SELFTEST_CHECK_EQ(inet_del_offload(&proto253_offload, 253), 0);
  return 0;
}

}  // namespace zavik
