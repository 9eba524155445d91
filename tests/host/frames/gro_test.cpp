// NAPI identifiers and busy polling, and receive offload: held flows and
// their merging, the offload table's order, frames in page fragments and
// the offload checksum.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include <host/printk.h>
#include <net/dev_core.h>
#include <zavik/etherdevice.h>
#include <zavik/jiffies.h>
#include <zavik/mm_types.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

int count_ip_len(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.push_back({skb, static_cast<int>(skb->len)});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

TEST_F(Frames, NapiIdentifiersFindTheDeviceAndBusyPollingPollsByEight) {
  TestDev *t = make_dev(2);
  PollCtx a, b;
  netif_napi_add(&t->dev, &a.napi, test_poll, 64);
  netif_napi_add(&t->dev, &b.napi, test_poll, 64);
  EXPECT_GE(a.napi.napi_id, 2u);
  EXPECT_NE(a.napi.napi_id, b.napi.napi_id);
  EXPECT_EQ(dev_get_by_napi_id(b.napi.napi_id), &t->dev);
  EXPECT_EQ(dev_get_by_napi_id(0), nullptr);
  // Disabled (scheduled): the busy poller cannot take it.
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  EXPECT_EQ(a.polls, 0);
  napi_enable(&a.napi);
  a.work = 3;
  a.complete = true;
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  // One pass and the release's poll, both with 8; the driver's completion
  // inside the busy poll is refused, the release's one is taken.
  EXPECT_EQ(a.budgets, (std::vector<int>{8, 8}));
  EXPECT_EQ(a.napi.state, 1ul << NAPI_STATE_HASHED);
  // A release poll that uses all 8 hands the context to the softirq.
  a.work = 8;
  napi_busy_loop(a.napi.napi_id, nullptr, nullptr);
  EXPECT_EQ(softnet.poll_list.next, &a.napi.poll_list);
  list_del_init(&a.napi.poll_list);
  unsigned int id = a.napi.napi_id;
  netif_napi_del(&a.napi);
  EXPECT_EQ(dev_get_by_napi_id(id), nullptr);
  netif_napi_del(&b.napi);
}

// A GRO handler for a test EtherType: packets whose first payload byte
// matches a held packet's of the same flow merge into it.
constexpr u16 ETH_P_GROTEST = 0x88b5;
int gro_completed;
skbuff **test_gro_receive(skbuff **head, skbuff *skb) {
  for (skbuff *p = *head; p; p = p->next) {
    if (!NAPI_GRO_CB(p)->same_flow || p->data[0] != skb->data[0])
      continue;
    NAPI_GRO_CB(p)->count++;
    p->len += skb->len;
    NAPI_GRO_CB(skb)->same_flow = 1;
    NAPI_GRO_CB(skb)->free = 1;
    return nullptr;
  }
  return nullptr;
}
int test_gro_complete(skbuff *, int) {
  gro_completed++;
  return 0;
}
packet_offload test_offload = {.type = htons(ETH_P_GROTEST), .priority = 5, .gso_segment = nullptr,
                               .gro_receive = test_gro_receive, .gro_complete = test_gro_complete, .list = {}};

skbuff *gro_skb(net_device *d, u32 hash, u8 first) {
  skbuff *skb = make_skb(d, 40, htons(ETH_P_GROTEST));
  skb_reset_mac_header(skb);
  skb_push(skb, ETH_HLEN);
  skb_reset_mac_header(skb);
  memset(skb->data, 0, ETH_HLEN);
  skb_pull(skb, ETH_HLEN);
  skb->data[0] = first;
  skb->hash = hash;
  return skb;
}

TEST_F(Frames, GroHoldsEightFlowsMergesSameFlowsAndPassesForeignFramesOn) {
  TestDev *t = make_dev(2);
  t->dev.features |= NETIF_F_GRO;
  t->dev.hard_header_len = ETH_HLEN;
  packet_type pt{.type = htons(ETH_P_GROTEST), .func = count_ip_len};
  dev_add_pack(&pt);
  dev_add_offload(&test_offload);
  napi_struct napi{};
  netif_napi_add(&t->dev, &napi, test_poll, 64);
  gro_completed = 0;

  for (u32 flow = 0; flow < 8; flow++)
    EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, flow, static_cast<u8>(flow))), GRO_HELD);
  EXPECT_EQ(napi.gro_count, 8u);
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 3, 3)), GRO_MERGED_FREE);
  EXPECT_TRUE(seen.empty());
  // A ninth flow sends the oldest held packet (flow 0) up.
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 8, 8)), GRO_HELD);
  EXPECT_EQ(napi.gro_count, 8u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 40) << "flow 0 alone";
  EXPECT_EQ(gro_completed, 0) << "a packet of one segment needs no completion";

  // A frame for another host, and a device without GRO, go up at once.
  skbuff *foreign = gro_skb(&t->dev, 1, 1);
  foreign->foreign_dst = 1;
  EXPECT_EQ(napi_gro_receive(&napi, foreign), GRO_NORMAL);
  EXPECT_EQ(seen.size(), 2u);
  t->dev.features &= ~NETIF_F_GRO;
  EXPECT_EQ(napi_gro_receive(&napi, gro_skb(&t->dev, 1, 1)), GRO_NORMAL);
  t->dev.features |= NETIF_F_GRO;
  EXPECT_EQ(seen.size(), 3u);

  // Flushing sends the rest oldest first; the merged packet is completed.
  seen.clear();
  napi_gro_flush(&napi, false);
  EXPECT_EQ(napi.gro_count, 0u);
  EXPECT_EQ(napi.gro_list, nullptr);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[2].users, 80) << "flow 3 merged twice over";
  EXPECT_EQ(gro_completed, 1);

  // Flushing only old packets keeps this tick's.
  napi_gro_receive(&napi, gro_skb(&t->dev, 1, 1));
  napi_gro_flush(&napi, true);
  EXPECT_EQ(napi.gro_count, 1u);
  jiffies = jiffies + 1;
  napi_gro_flush(&napi, true);
  EXPECT_EQ(napi.gro_count, 0u);

  netif_napi_del(&napi);
  dev_remove_offload(&test_offload);
  host::reset_printk();
  dev_remove_offload(&test_offload);
  EXPECT_NE(strstr(host::printk_messages.text, "dev_remove_offload: "), nullptr);
  EXPECT_NE(strstr(host::printk_messages.text, " not found"), nullptr);
  __dev_remove_pack(&pt);
}

TEST_F(Frames, OffloadTableKeepsPriorityOrderWithEqualOnesInArrivalOrder) {
  packet_offload a{.type = htons(0x1234), .priority = 10, .gso_segment = nullptr, .gro_receive = test_gro_receive,
                   .gro_complete = nullptr, .list = {}};
  packet_offload b = a, c = a;
  b.priority = 0;
  c.gro_complete = test_gro_complete;
  dev_add_offload(&a);
  dev_add_offload(&b);
  dev_add_offload(&c);
  EXPECT_EQ(gro_find_receive_by_type(htons(0x1234)), &b);
  EXPECT_EQ(gro_find_complete_by_type(htons(0x1234)), &c) << "the first entry with the handler";
  EXPECT_EQ(a.list.next, &c.list) << "equal priority goes after";
  dev_remove_offload(&a);
  dev_remove_offload(&b);
  dev_remove_offload(&c);
  EXPECT_EQ(gro_find_receive_by_type(htons(0x1234)), nullptr);
}

TEST_F(Frames, AFrameShorterThanItsHeaderIsDroppedAndItsPacketKeptEmptyForReuse) {
  TestDev *t = make_dev(2);
  napi_struct napi{};
  netif_napi_add(&t->dev, &napi, test_poll, 64);
  skbuff *skb = napi_get_frags(&napi);
  ASSERT_NE(skb, nullptr);
  EXPECT_EQ(napi_get_frags(&napi), skb) << "kept until used";
  EXPECT_EQ(skb->napi_id, napi.napi_id);
  page *p = alloc_page(GFP_ATOMIC);
  get_page(p);  // the test's own, to watch the fragment's go
  skb_add_rx_frag(skb, 0, p, 0, 10, 4096);
  host::reset_printk();
  EXPECT_EQ(napi_gro_frags(&napi), GRO_DROP);
  EXPECT_NE(strstr(host::printk_messages.text, "napi_frags_skb: dropping impossible skb from t2"), nullptr);
  EXPECT_EQ(napi.skb, skb);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0) << "the dropped frame's data went with it";
  EXPECT_EQ(skb->len, 0u);
  EXPECT_EQ(skb_headroom(skb), 66u);
  EXPECT_EQ(page_count(p), 1);
  put_page(p);

  // A whole frame in a fragment: its header is copied out and it goes up.
  seen.clear();
  packet_type pt{.type = htons(ETH_P_GROTEST), .func = count_ip_len};
  dev_add_pack(&pt);
  p = alloc_page(GFP_ATOMIC);
  u8 *frame = static_cast<u8 *>(page_address(p));
  memset(frame, 0, 60);
  memset(frame, 0xff, 6);  // broadcast
  frame[12] = ETH_P_GROTEST >> 8, frame[13] = ETH_P_GROTEST & 0xff;
  skb_add_rx_frag(skb, 0, p, 0, 60, 4096);
  EXPECT_EQ(napi_gro_frags(&napi), GRO_NORMAL);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].users, 46);
  EXPECT_EQ(napi.skb, nullptr);
  __dev_remove_pack(&pt);
  netif_napi_del(&napi);
}

TEST_F(Frames, GroChecksumOfCorrectDataFoldsToZero) {
  TestDev *t = make_dev(2);
  skbuff *skb = make_skb(&t->dev, 8);
  u8 *d = skb->data;
  // Words summing to 0xffff, whose fold is 0.
  const u8 bytes[8] = {0x12, 0x34, 0xed, 0xcb, 0, 0, 0, 0};
  memcpy(d, bytes, 8);
  NAPI_GRO_CB(skb)->data_offset = 0;
  NAPI_GRO_CB(skb)->csum = 0;
  EXPECT_EQ(__skb_gro_checksum_complete(skb), 0);
  EXPECT_TRUE(NAPI_GRO_CB(skb)->csum_valid);
  d[7] = 1;
  EXPECT_NE(__skb_gro_checksum_complete(skb), 0);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zavik
