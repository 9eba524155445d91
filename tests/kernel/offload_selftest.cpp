// Instruction figures of the flow hash of an Ethernet IPv4 TCP packet and of
// the GRO merge of a segment whose payload is one page fragment; the receive
// and transmit weights following "dev_weight".
#include <net/dev_core.h>
#include <net/flow_dissector.h>
#include <net/gso.h>
#include <zavik/etherdevice.h>
#include <zavik/inet.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

#include "pseudo_read.h"

namespace zavik {

namespace {

// Retired instructions in every mode, counted by performance counter 0.
inline void perf_start() {
  __asm__ __volatile__("mtc0 %0, $25, 0\n\tmtc0 $0, $25, 1\n\tehb" : : "r"((1u << 5) | 0xfu));
}
inline u32 perf_read() {
  u32 v;
  __asm__ __volatile__("mfc0 %0, $25, 1" : "=r"(v));
  return v;
}

// Ethernet, IPv4 10.0.0.1 -> 10.0.0.2, TCP 1234 -> 80 with a 20-byte header.
const u8 tcp4_frame[] = {
    0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01, 0x08, 0x00,
    0x45, 0, 0, 40, 0, 1, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
    0x04, 0xd2, 0, 80, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x10, 0x20, 0, 0, 0, 0, 0,
};

skbuff *tcp4_packet() {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  if (!skb)
    return nullptr;
  skb_reserve(skb, 32);
  skb_put_data(skb, tcp4_frame, sizeof(tcp4_frame));
  skb_reset_mac_header(skb);
  skb->network_header = static_cast<u16>(skb->mac_header + ETH_HLEN);
  skb->protocol = htons(0x0800);
  return skb;
}

// A segment with 52 parsed header bytes and its payload in one fragment.
skbuff *frag_segment(unsigned int payload) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  page *pg = alloc_page(GFP_KERNEL);
  if (!skb || !pg) {
    kfree_skb(skb);
    if (pg)
      __free_page(pg);
    return nullptr;
  }
  skb_put(skb, 52);
  skb_fill_page_desc(skb, 0, pg, 0, static_cast<int>(payload));
  skb->len += payload;
  skb->data_len += payload;
  skb->truesize += PAGE_SIZE;
  NAPI_GRO_CB(skb)->data_offset = 52;
  NAPI_GRO_CB(skb)->flush = 0;
  return skb;
}

}  // namespace

ZAVIK_SELFTEST(offload_bench, selftest_stage::late) {
  constexpr int ROUNDS = 16;
  u32 best_hash = ~0u;
  u32 first = 0;
  for (int i = 0; i < ROUNDS; i++) {
    skbuff *skb = tcp4_packet();
    SELFTEST_CHECK(skb);
    perf_start();
    u32 h = skb_get_hash(skb);
    u32 insns = perf_read();
    kfree_skb(skb);
    SELFTEST_CHECK(h != 0);
    if (i == 0)
      first = h;
    SELFTEST_CHECK_EQ(h, first);
    if (insns < best_hash)
      best_hash = insns;
  }

  u32 best_merge = ~0u;
  for (int i = 0; i < ROUNDS; i++) {
    skbuff *p = frag_segment(1448);
    skbuff *skb = frag_segment(1448);
    SELFTEST_CHECK(p && skb);
    NAPI_GRO_CB(p)->last = p;
    NAPI_GRO_CB(p)->count = 1;
    perf_start();
    int err = skb_gro_receive(&p, skb);
    u32 insns = perf_read();
    SELFTEST_CHECK_EQ(err, 0);
    SELFTEST_CHECK_EQ(skb_shinfo(p)->nr_frags, 2);
    kfree_skb(skb);
    kfree_skb(p);
    if (insns < best_merge)
      best_merge = insns;
  }
  pr_info("flow bench: hash of an Ethernet IPv4 TCP packet %u instructions (budget 1200)\n", best_hash);
  pr_info("gro bench: merge of a 1448-byte fragment segment %u instructions (budget 150)\n", best_merge);
  SELFTEST_CHECK(best_hash < 1200);
  SELFTEST_CHECK(best_merge < 150);
  return 0;
}

// A weight of 0 gives both derived weights 0; the biases multiply it.
ZAVIK_SELFTEST(net_core_weights, selftest_stage::late) {
  SELFTEST_CHECK_EQ(dev_rx_weight, 64);
  SELFTEST_CHECK_EQ(dev_tx_weight, 64);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/core/dev_weight", "0\n", 2), 2);
  SELFTEST_CHECK_EQ(dev_rx_weight, 0);
  SELFTEST_CHECK_EQ(dev_tx_weight, 0);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/core/dev_weight", "32\n", 3), 3);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/core/dev_weight_tx_bias", "3\n", 2), 2);
  SELFTEST_CHECK_EQ(dev_rx_weight, 32);
  SELFTEST_CHECK_EQ(dev_tx_weight, 96);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/core/dev_weight_tx_bias", "1\n", 2), 2);
  SELFTEST_CHECK_EQ(write_pseudo("proc", "sys/net/core/dev_weight", "64\n", 3), 3);
  SELFTEST_CHECK_EQ(dev_tx_weight, 64);
  return 0;
}

}  // namespace zavik
