// The bridge's frame path and spanning-tree decisions over their real
// sources: which ports a flooded frame leaves by in each port state, where
// learning happens and how long what was learnt is kept, how received
// configuration BPDUs pick the root port and time out the neighbour, and
// how a repeated membership report keeps a port in its group. Frames enter
// through the port's receive handler; what each port device was given is
// recorded.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/services.h>
#include <host/timer.h>
#include <net/dev_core.h>
#include <zavik/errno.h>
#include <zavik/rtnetlink.h>
#include <zavik/slab.h>

#include "../../../net/bridge/br_private.h"
#include "bridge_port.h"

using namespace zavik;

namespace {

struct Sent {
  std::string dev;
  std::string frame;  // from the Ethernet header
  int network;        // the network header's offset in frame
};
std::vector<Sent> wire;

int record_xmit(skbuff *skb, net_device *dev) {
  wire.push_back({dev->name, std::string(reinterpret_cast<const char *>(skb->data), skb->len),
                  skb_network_offset(skb)});
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops record_ops = {.ndo_start_xmit = record_xmit};

using bridge_test::Port;

const unsigned char host_a[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xa};
const unsigned char bcast[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class BridgePath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once;
    if (!once) {
      once = true;
      skb_init();
      ASSERT_EQ(net_dev_core_init(), 0);  // frames passed up find no handler
    }
  }
  void SetUp() override {
    jiffies = 100000;
    wire.clear();
    ASSERT_EQ(br_fdb_init(), 0);
    rtnl_lock();
    dev = alloc_netdev(sizeof(net_bridge), "br0", NET_NAME_UNKNOWN, br_dev_setup);
    ASSERT_NE(dev, nullptr);
    ::strcpy(dev->name, "br0");
    br = netdev_bridge(dev);
    br->stats = static_cast<br_vlan_stats *>(kzalloc(sizeof(br_vlan_stats), GFP_KERNEL));
    ASSERT_EQ(br_multicast_init_stats(br), 0);
    br->bridge_id_.addr[5] = 0x01;
    br->designated_root = br->bridge_id_;
    set_bit(__LINK_STATE_START, &dev->state);
    for (int i = 0; i < 3; i++)
      add_port(&ports[i], i);
  }
  void TearDown() override {
    for (auto &pt : ports) {
      br_multicast_del_port(&pt.p);
      br_fdb_delete_by_port(br, &pt.p, 0, 1);
      del_timer(&pt.p.message_age_timer);
      del_timer(&pt.p.forward_delay_timer);
      del_timer(&pt.p.hold_timer);
    }
    br_multicast_stop(br);
    br_multicast_dev_del(br);
    host::rcu_grace_period();
    host::rcu_grace_period();
    br_multicast_uninit_stats(br);
    kfree(br->stats);
    br->stats = nullptr;
    rtnl_unlock();
    free_netdev(dev);
    br_fdb_fini();
  }
  void add_port(Port *pt, int i) {
    bridge_test::init_port(pt, br, i, static_cast<unsigned char>(0x11 + i), &record_ops);
    net_device &d = pt->dev;
    d.priv_flags |= IFF_BRIDGE_PORT;
    d.rx_handler_data = &pt->p;
    pt->p.port_no = static_cast<u16>(i + 1);
    pt->p.priority = 0x8;
    pt->p.path_cost = 19;
    pt->p.flags = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;
    br_stp_port_timer_init(&pt->p);
    list_add_tail(&pt->p.list, &br->port_list);
    br_init_port(&pt->p);  // designated, blocking
    br_set_state(&pt->p, BR_STATE_FORWARDING);
    ASSERT_EQ(br_multicast_add_port(&pt->p), 0);
  }
  net_bridge_port *port(int i) { return &ports[i].p; }

  // Hands an IPv4 frame from src to dst to port i's receive handler.
  void receive(int i, const unsigned char *src, const unsigned char *dst) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 46));
    ::memset(h, 0x5a, ETH_HLEN + 46);
    ::memcpy(h, dst, ETH_ALEN);
    ::memcpy(h + ETH_ALEN, src, ETH_ALEN);
    h[12] = 0x08;
    h[13] = 0x00;
    skb->dev = &ports[i].dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IP);
    skbuff *in = skb;
    int r = br_handle_frame(&in);
    if (r == RX_HANDLER_PASS)
      kfree_skb(in);
  }
  // The names of the ports that sent a frame with this source address.
  std::vector<std::string> egress_of(const unsigned char *src) {
    std::vector<std::string> out;
    for (const Sent &s : wire)
      if (s.frame.size() >= 12 && ::memcmp(s.frame.data() + ETH_ALEN, src, ETH_ALEN) == 0)
        out.push_back(s.dev);
    return out;
  }
  u64 passed_up() { return br->stats->rx_packets; }
  net_bridge_fdb_entry *learnt(const unsigned char *addr) { return br_fdb_find_rcu(br, addr, 0); }
  void age() { br->gc_work.work.func(&br->gc_work.work); }

  net_device *dev = nullptr;
  net_bridge *br = nullptr;
  Port ports[3];
};

TEST_F(BridgePath, BroadcastLeavesOnlyByForwardingPorts) {
  struct {
    u8 state;
    bool sent;
  } cases[] = {{BR_STATE_FORWARDING, true}, {BR_STATE_LEARNING, false}, {BR_STATE_LISTENING, false},
               {BR_STATE_BLOCKING, false},  {BR_STATE_DISABLED, false}};
  for (auto &c : cases) {
    wire.clear();
    port(2)->state = c.state;
    receive(0, host_a, bcast);
    std::vector<std::string> want = {"eth1"};
    if (c.sent)
      want.push_back("eth2");
    EXPECT_EQ(egress_of(host_a), want) << br_port_state_names[c.state];
  }
  EXPECT_EQ(passed_up(), 5u);  // a broadcast also goes to the host each time
}

TEST_F(BridgePath, LearningHappensOnlyInLearningAndForwardingStates) {
  struct {
    u8 state;
    bool learns;
  } cases[] = {{BR_STATE_BLOCKING, false},
               {BR_STATE_LISTENING, false},
               {BR_STATE_DISABLED, false},
               {BR_STATE_LEARNING, true},
               {BR_STATE_FORWARDING, true}};
  for (auto &c : cases) {
    port(0)->state = c.state;
    br_fdb_update(br, port(0), host_a, 0, false);
    net_bridge_fdb_entry *f = learnt(host_a);
    EXPECT_EQ(f != nullptr, c.learns) << br_port_state_names[c.state];
    if (f) {
      EXPECT_EQ(f->dst, port(0));
    }
    br_fdb_delete_by_port(br, port(0), 0, 1);
  }
}

TEST_F(BridgePath, ALearningPortLearnsButNeitherForwardsNorPassesUp) {
  port(0)->state = BR_STATE_LEARNING;
  receive(0, host_a, bcast);
  ASSERT_NE(learnt(host_a), nullptr);
  EXPECT_EQ(learnt(host_a)->dst, port(0));
  EXPECT_TRUE(egress_of(host_a).empty());
  EXPECT_EQ(passed_up(), 0u);
  // A listening or blocking port does neither, and learns nothing.
  br_fdb_delete_by_port(br, port(0), 0, 1);
  for (u8 state : {BR_STATE_LISTENING, BR_STATE_BLOCKING}) {
    port(0)->state = state;
    receive(0, host_a, bcast);
    EXPECT_EQ(learnt(host_a), nullptr);
    EXPECT_TRUE(egress_of(host_a).empty());
    EXPECT_EQ(passed_up(), 0u);
  }
  // Forwarding again: learnt, flooded, passed up.
  port(0)->state = BR_STATE_FORWARDING;
  receive(0, host_a, bcast);
  EXPECT_NE(learnt(host_a), nullptr);
  EXPECT_EQ(egress_of(host_a), (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(passed_up(), 1u);
}

TEST_F(BridgePath, EntriesAgeFromTheirLastUpdate) {
  const unsigned long ageing = br->ageing_time;
  receive(0, host_a, bcast);
  ASSERT_NE(learnt(host_a), nullptr);
  // The host keeps sending but nothing is sent to it: the entry lives on.
  jiffies = jiffies + ageing * 6 / 10;
  receive(0, host_a, bcast);
  jiffies = jiffies + ageing * 6 / 10;
  age();
  ASSERT_NE(learnt(host_a), nullptr) << "aged out although its host kept sending";
  // Only being sent to does not keep it.
  const unsigned char host_b[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0xb};
  unsigned long last = jiffies - ageing * 6 / 10;
  jiffies = last + ageing - 1;
  receive(1, host_b, host_a);
  EXPECT_EQ(egress_of(host_b), (std::vector<std::string>{"eth0"}));
  age();
  EXPECT_NE(learnt(host_a), nullptr);
  jiffies = last + ageing;
  age();
  EXPECT_EQ(learnt(host_a), nullptr);
}

TEST_F(BridgePath, DuringATopologyChangeEntriesLastTheForwardDelay) {
  br->forward_delay = 1500;
  br->topology_change = 1;
  receive(0, host_a, bcast);
  unsigned long t0 = jiffies;
  jiffies = t0 + 1499;
  age();
  ASSERT_NE(learnt(host_a), nullptr);
  jiffies = t0 + 1500;
  age();
  EXPECT_EQ(learnt(host_a), nullptr);
  // Without the change the same age is well within the ageing time.
  br->topology_change = 0;
  receive(0, host_a, bcast);
  jiffies = jiffies + 1500;
  age();
  EXPECT_NE(learnt(host_a), nullptr);
}

// A configuration BPDU from a bridge that offers a better root.
br_config_bpdu offer(u32 root_path_cost, u16 sender_port, int message_age) {
  br_config_bpdu b{};
  b.root.prio[0] = 0x10;
  b.root.addr[5] = 0x99;
  b.root_path_cost = static_cast<int>(root_path_cost);
  b.bridge_id_.prio[0] = 0x20;
  b.bridge_id_.addr[5] = 0x50;
  b.port_id_ = sender_port;
  b.message_age = message_age;
  b.max_age = 20 * BR_HZ;
  b.hello_time = 2 * BR_HZ;
  b.forward_delay = 15 * BR_HZ;
  return b;
}

TEST_F(BridgePath, RootPortIsTheOneWithTheCheaperPathToTheRoot) {
  br->stp_enabled = BR_KERNEL_STP;
  port(0)->path_cost = 100;
  port(1)->path_cost = 4;
  port(2)->state = BR_STATE_DISABLED;
  // Equal designated costs; the sender's port ids favour port 0 on a tie.
  br_config_bpdu b0 = offer(10, 0x8001, 0), b1 = offer(10, 0x8002, 0);
  br_received_config_bpdu(port(0), &b0);
  br_received_config_bpdu(port(1), &b1);
  EXPECT_EQ(br->root_port, 2);
  EXPECT_EQ(br->root_path_cost, 14u);
  // With equal port costs the tie-break takes the lower sender port.
  port(1)->path_cost = 100;
  br_configuration_update(br);
  EXPECT_EQ(br->root_port, 1);
  EXPECT_EQ(br->root_path_cost, 110u);
}

TEST_F(BridgePath, TheNeighbourIsLostAtMaxAgeLessTheMessageAge) {
  br->stp_enabled = BR_KERNEL_STP;
  port(2)->state = BR_STATE_DISABLED;
  br_config_bpdu b = offer(10, 0x8001, 15 * BR_HZ);
  br_received_config_bpdu(port(0), &b);
  ASSERT_EQ(br->root_port, 1);
  timer_list *t = &port(0)->message_age_timer;
  ASSERT_TRUE(host::timer_pending(t));
  EXPECT_EQ(t->expires, jiffies + 5 * BR_HZ);
  // When it fires the bridge is root again and the port designated.
  jiffies = t->expires;
  ASSERT_TRUE(host::run_timer(t));
  EXPECT_EQ(br->root_port, 0);
  EXPECT_TRUE(br_is_designated_port(port(0)));
}

// A frame whose checksum the device completes leaves with its network
// header past all its tags, wherever the receive side left it: after the
// Ethernet header (mac_len 0, a frame from the host) or inside the first tag
// (mac_len 14, the receive side's Ethernet header). One whose tags cannot be
// read is dropped.
TEST_F(BridgePath, AnOffloadedTaggedFrameLeavesWithItsNetworkHeaderPastTheTags) {
  struct {
    const char *what;
    std::vector<u16> tags;  // the tag types, outermost first
    u16 mac_len;
    u8 ip_summed;
    unsigned int frame_len;  // 0: the tags, an IPv4 type and a 20-byte header
    int network;             // the offset it leaves with, or -1 when dropped
  } cases[] = {
      {"untagged", {}, 14, CHECKSUM_PARTIAL, 0, 14},
      {"one 802.1Q tag", {ETH_P_8021Q}, 0, CHECKSUM_PARTIAL, 0, 18},
      {"one tag, mac_len 14", {ETH_P_8021Q}, 14, CHECKSUM_PARTIAL, 0, 18},
      {"802.1ad over 802.1Q", {ETH_P_8021AD, ETH_P_8021Q}, 0, CHECKSUM_PARTIAL, 0, 22},
      {"802.1ad over 802.1Q, mac_len 14", {ETH_P_8021AD, ETH_P_8021Q}, 14, CHECKSUM_PARTIAL, 0, 22},
      {"a tag, the checksum already done", {ETH_P_8021Q}, 0, CHECKSUM_NONE, 0, 14},
      {"six tags", std::vector<u16>(6, ETH_P_8021Q), 0, CHECKSUM_PARTIAL, 0, 38},
      {"seven tags", std::vector<u16>(7, ETH_P_8021Q), 0, CHECKSUM_PARTIAL, 0, 42},
      {"eight tags: past the walk's bound", std::vector<u16>(8, ETH_P_8021Q), 0, CHECKSUM_PARTIAL, 0, -1},
      {"a tag cut before its inner type", {ETH_P_8021Q}, 0, CHECKSUM_PARTIAL, 16, -1},
  };
  for (const auto &c : cases) {
    wire.clear();
    std::vector<u8> f = {0x02, 0, 0, 0, 0, 0xb, 0x02, 0, 0, 0, 0, 0xa};
    for (u16 t : c.tags)
      f.insert(f.end(), {static_cast<u8>(t >> 8), static_cast<u8>(t), 0x00, 0x0a});  // VID 10
    f.insert(f.end(), {0x08, 0x00});
    f.resize(f.size() + 20, 0);
    if (c.frame_len)
      f.resize(c.frame_len);
    skbuff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    ::memcpy(skb_put(skb, static_cast<unsigned int>(f.size())), f.data(), f.size());
    skb_reset_mac_header(skb);
    skb_pull(skb, ETH_HLEN);
    skb_reset_network_header(skb);
    skb->mac_len = c.mac_len;
    skb->protocol = htons(c.tags.empty() ? ETH_P_IP : c.tags[0]);
    skb->ip_summed = c.ip_summed;
    // Leaves room for the sum at the frame's end, for a device that
    // cannot complete it and a core that does it in software.
    skb->csum_start = static_cast<u16>(skb_headroom(skb) + f.size() - ETH_HLEN - 2);
    skb->csum_offset = 0;
    skb->dev = &ports[1].dev;
    EXPECT_EQ(br_dev_queue_push_xmit(skb), 0);
    if (c.network < 0) {
      EXPECT_TRUE(wire.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(wire.size(), 1u) << c.what;
    EXPECT_EQ(wire[0].dev, "eth1") << c.what;
    EXPECT_EQ(wire[0].network, c.network) << c.what;
  }
}

TEST_F(BridgePath, ASecondReportKeepsThePortAMember) {
  br_ip g;
  ::memset(&g, 0, sizeof(g));
  g.u.ip4 = cpu_to_be32(0xef010101);
  g.proto = htons(ETH_P_IP);
  const unsigned long interval = br->multicast_membership_interval;
  auto member = [&]() {
    net_bridge_mdb_entry *mp = br_mdb_ip_get(br->mdb, &g);
    for (net_bridge_port_group *p = mp ? mp->ports : nullptr; p; p = p->next)
      if (p->port == port(0))
        return p;
    return static_cast<net_bridge_port_group *>(nullptr);
  };
  unsigned long t0 = jiffies;
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_a), 0);
  jiffies = t0 + interval * 6 / 10;
  ASSERT_EQ(br_multicast_add_group(br, port(0), &g, host_a), 0);
  net_bridge_port_group *pg = member();
  ASSERT_NE(pg, nullptr);
  ASSERT_TRUE(host::timer_pending(&pg->timer));
  EXPECT_EQ(pg->timer.expires, jiffies + interval);
  // At 1.2 intervals the membership has not expired.
  jiffies = t0 + interval * 12 / 10;
  EXPECT_TRUE(time_after(pg->timer.expires, jiffies));
}

}  // namespace
