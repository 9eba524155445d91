// The loopback device: its index, its refusal while down, and what it
// counts for frames that go round through it.
#include <gtest/gtest.h>
#include <string.h>

#include <net/dev_core.h>
#include <net/net_namespace.h>
#include <zavik/ethtool.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>

#include "frames_support.h"

namespace zavik {
namespace {

using namespace frametest;

int count_ip(skbuff *skb, net_device *, packet_type *, net_device *) {
  seen.push_back({skb, static_cast<int>(skb->len)});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}

TEST(Loopback, IsIndexOneRefusesWhileDownAndCountsFramesWithoutTheirHeader) {
  start_once();
  ASSERT_EQ(loopback_net_init(&init_net), 0);
  net_device *lo = init_net.loopback_dev;
  ASSERT_NE(lo, nullptr);
  EXPECT_STREQ(lo->name, "lo");
  EXPECT_EQ(lo->ifindex, 1);
  EXPECT_EQ(lo->ethtool_ops_->get_link(lo), 1u);

  skbuff *skb = make_skb(lo, 114);
  EXPECT_EQ(dev_queue_xmit(skb), -ENETDOWN);
  EXPECT_EQ(atomic_read(&lo->tx_dropped), 1);

  rtnl_lock();
  ASSERT_EQ(dev_open(lo), 0);
  rtnl_unlock();
  seen.clear();
  packet_type ip{.type = htons(ETH_P_IP), .func = count_ip};
  dev_add_pack(&ip);
  for (int i = 0; i < 1000; i++) {
    skbuff *f = make_skb(lo, 114);

    memset(f->data, 0, 12);
    f->data[12] = 0x08, f->data[13] = 0x00;
    ASSERT_EQ(dev_queue_xmit(f), NET_XMIT_SUCCESS);

  }
  for (int run = 0; run < 20 && !list_empty(&softnet.poll_list); run++)
    net_rx_action(nullptr);
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen[0].users, 100);  // the handler sees the 100 bytes behind the header
  rtnl_link_stats64 st{};
  dev_get_stats(lo, &st);
  EXPECT_EQ(st.rx_packets, 1000u);
  EXPECT_EQ(st.tx_packets, 1000u);
  EXPECT_EQ(st.rx_bytes, 100000u);
  EXPECT_EQ(st.tx_bytes, 100000u);
  __dev_remove_pack(&ip);
}

}  // namespace
}  // namespace zavik
