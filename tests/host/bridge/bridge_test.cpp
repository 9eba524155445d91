// The bridge's portable rules over its real sources: BPDU times, the STP
// setters' ranges and the forward-delay clamp at start, the automatic path
// cost, and VLAN classification on ingress. The bridge is an unregistered
// device set up by the bridge's own set-up routine; its port is a plain
// Ethernet device record.
#include <gtest/gtest.h>
#include <string.h>

#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/rtnetlink.h>
#include <zavik/umh.h>

#include "../../../net/bridge/br_private.h"

using namespace zavik;

namespace zavik {
struct umh_call {
  const char *path;
  const char *argv[4];
  int argc;
  bool envp_empty;
  int wait;
};
extern umh_call last_umh_call;
}  // namespace zavik

namespace {

int speed_mbits;  // what the test port's link settings report; 0: unreadable

int test_get_ksettings(net_device *, ethtool_link_ksettings *ks) {
  if (!speed_mbits)
    return -EOPNOTSUPP;
  ks->base.speed = static_cast<u32>(speed_mbits);
  return 0;
}
const ethtool_ops test_ethtool_ops = {.get_link_ksettings = test_get_ksettings};

struct Port {
  net_device dev{};
  int refs = 1;
  unsigned char addr[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  net_bridge_port p{};
};

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once;
    if (!once) {
      once = true;
      skb_init();
    }
  }
  void SetUp() override {
    ASSERT_EQ(br_fdb_init(), 0);
    rtnl_lock();
    dev = alloc_netdev(sizeof(net_bridge), "br%d", NET_NAME_UNKNOWN, br_dev_setup);
    ASSERT_NE(dev, nullptr);
    br = netdev_bridge(dev);
    ASSERT_EQ(br_vlan_init(br), 0);
  }
  void TearDown() override {
    if (port.p.vlgrp)
      nbp_vlan_flush(&port.p);
    br_vlan_flush(br);
    br_fdb_delete_by_port(br, nullptr, 0, 1);
    rtnl_unlock();
    host::rcu_grace_period();
    free_netdev(dev);
    br_fdb_fini();
  }
  // A port record of the bridge (not in its port list) with its VLAN group.
  void make_port(const char *name) {
    net_device &d = port.dev;
    ::strcpy(d.name, name);
    d.type = ARPHRD_ETHER;
    d.addr_len = ETH_ALEN;
    d.dev_addr = port.addr;
    d.pcpu_refcnt = &port.refs;
    d.ethtool_ops_ = &test_ethtool_ops;
    INIT_LIST_HEAD(&d.adj_list.upper);
    INIT_LIST_HEAD(&d.adj_list.lower);
    port.p.br = br;
    port.p.dev = &d;
    port.p.state = BR_STATE_FORWARDING;
  }
  net_device *dev = nullptr;
  net_bridge *br = nullptr;
  Port port;
};

TEST(BridgeBpdu, ConfigurationTimesOf0x0500AreFiveSeconds) {
  unsigned char buf[BR_CONFIG_BPDU_LEN] = {0, 0, 0, BPDU_TYPE_CONFIG, 0x81, 0x80, 0x00, 2, 0, 0, 0, 0, 9,
                                           0, 0, 0, 19, 0x80, 0x00, 2, 0, 0, 0, 0, 7, 0x80, 0x02};
  for (int off : {27, 29, 31, 33}) {
    buf[off] = 0x05;
    buf[off + 1] = 0x00;
  }
  br_config_bpdu b{};
  br_parse_config_bpdu(buf, &b);
  EXPECT_EQ(b.message_age, 500);
  EXPECT_EQ(b.max_age, 500);
  EXPECT_EQ(b.hello_time, 500);
  EXPECT_EQ(b.forward_delay, 500);
  EXPECT_EQ(b.topology_change, 1u);
  EXPECT_EQ(b.topology_change_ack, 1u);
  EXPECT_EQ(b.root_path_cost, 19);
  EXPECT_EQ(b.port_id_, 0x8002);
  EXPECT_EQ(b.root.addr[5], 9);
  EXPECT_EQ(b.bridge_id_.addr[5], 7);
  // Sending rounds down, receiving up: 2 s goes out as 512/256 and comes back as 200 ticks.
  EXPECT_EQ(br_ticks_to_bpdu(200), 512);
  const unsigned char one[2] = {0x00, 0x01};
  EXPECT_EQ(br_get_ticks(one), 1);
}

TEST_F(Bridge, SettersRefuseTimesOutOfRangeAndStartClampsTheForwardDelay) {
  struct {
    int (*set)(net_bridge *, unsigned long);
    unsigned long value;
    int expect;
  } cases[] = {
      {br_set_hello_time, 50, -ERANGE},     {br_set_hello_time, 1100, -ERANGE}, {br_set_hello_time, 100, 0},
      {br_set_max_age, 599, -ERANGE},       {br_set_max_age, 4001, -ERANGE},    {br_set_max_age, 600, 0},
      {br_set_forward_delay, 100, 0},  // STP is off: any value
  };
  for (auto &c : cases)
    EXPECT_EQ(c.set(br, c.value), c.expect) << c.value;
  EXPECT_EQ(br->bridge_hello_time, 100u);
  EXPECT_EQ(br->bridge_forward_delay, 100u);
  // No "/sbin/bridge-stp" here: the kernel runs STP, and 1 s becomes 2 s.
  br_stp_set_enabled(br, 1);
  const umh_call &c = last_umh_call;
  ASSERT_EQ(c.argc, 3);
  EXPECT_STREQ(c.path, "/sbin/bridge-stp");
  EXPECT_STREQ(c.argv[0], "/sbin/bridge-stp");
  EXPECT_STREQ(c.argv[1], dev->name);
  EXPECT_STREQ(c.argv[2], "start");
  EXPECT_TRUE(c.envp_empty);
  EXPECT_EQ(c.wait, UMH_WAIT_PROC);
  EXPECT_EQ(br->stp_enabled, BR_KERNEL_STP);
  EXPECT_EQ(br->bridge_forward_delay, 200u);
  EXPECT_EQ(br->forward_delay, 200u);  // the bridge is root
  EXPECT_EQ(br_set_forward_delay(br, 100), -ERANGE);
  EXPECT_EQ(br_set_forward_delay(br, 3001), -ERANGE);
  EXPECT_EQ(br->bridge_forward_delay, 200u);
  br_stp_set_enabled(br, 0);
  EXPECT_EQ(br->stp_enabled, BR_NO_STP);
}

TEST_F(Bridge, PortPriorityAndPathCostRanges) {
  make_port("eth0");
  EXPECT_EQ(br_stp_set_port_priority(&port.p, 64), -ERANGE);
  EXPECT_EQ(br_stp_set_path_cost(&port.p, 0), -ERANGE);
  EXPECT_EQ(br_stp_set_path_cost(&port.p, 65536), -ERANGE);
  EXPECT_EQ(port.p.flags & BR_ADMIN_COST, 0u);  // refused: nothing changed
  EXPECT_EQ(br_stp_set_port_priority(&port.p, 63), 0);
  EXPECT_EQ(port.p.port_id_ >> BR_PORT_BITS, 63);
  EXPECT_EQ(br_stp_set_path_cost(&port.p, 65535), 0);
  EXPECT_EQ(port.p.path_cost, 65535u);
  EXPECT_NE(port.p.flags & BR_ADMIN_COST, 0u);
}

TEST_F(Bridge, PathCostFollowsTheLinkSpeed) {
  make_port("eth0");
  struct {
    const char *name;
    int speed;
    u32 cost;
  } cases[] = {{"eth0", 10000, 2}, {"eth0", 1000, 4}, {"eth0", 100, 19},  {"eth0", 10, 100},
               {"eth0", 2500, 100}, {"eth0", 0, 100},  {"plip0", 0, 2500}, {"lec1", 0, 7}};
  for (auto &c : cases) {
    ::strcpy(port.dev.name, c.name);
    speed_mbits = c.speed;
    EXPECT_EQ(port_cost(&port.dev), c.cost) << c.name << " " << c.speed;
  }
  speed_mbits = 0;
}

// An untagged IPv4 frame, or one whose out-of-band tag is tci of proto.
skbuff *frame(__be16 proto, u16 tci) {
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  skb_reserve(skb, 32);
  u8 *h = static_cast<u8 *>(skb_put(skb, ETH_HLEN + 46));
  ::memset(h, 0, ETH_HLEN + 46);
  const u8 hdr[ETH_HLEN] = {0x02, 0, 0, 0, 0, 9, 0x02, 0, 0, 0, 0, 8, 0x08, 0x00};
  ::memcpy(h, hdr, ETH_HLEN);
  skb_reset_mac_header(skb);
  skb_pull(skb, ETH_HLEN);
  skb->protocol = htons(ETH_P_IP);
  if (tci) {
    skb->vlan_proto = proto;
    skb->vlan_tci = tci;
  }
  return skb;
}

TEST_F(Bridge, IngressClassifiesFramesToTheirVlan) {
  make_port("eth0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  net_bridge_vlan_group *vg = nbp_vlan_group(&port.p);
  EXPECT_EQ(vg->pvid, 1);  // the default PVID, untagged
  br->vlan_enabled = 1;

  // Without a PVID an untagged frame is dropped.
  ASSERT_EQ(nbp_vlan_add(&port.p, 10, 0), 0);
  ASSERT_EQ(nbp_vlan_delete(&port.p, 1), 0);
  EXPECT_EQ(vg->pvid, 0);
  u16 vid = 0;
  EXPECT_FALSE(br_allowed_ingress(br, vg, frame(0, 0), &vid));

  // With PVID 10: a priority-tagged frame keeps its priority bits.
  ASSERT_EQ(nbp_vlan_add(&port.p, 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
  EXPECT_EQ(vg->pvid, 10);
  skbuff *skb = frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | (5 << 13));
  vid = 0;
  ASSERT_TRUE(br_allowed_ingress(br, vg, skb, &vid));
  EXPECT_EQ(vid, 10);
  EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | (5 << 13) | 10);
  EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->vlan_filtered);
  kfree_skb(skb);

  // An 802.1ad tag on an 802.1Q bridge is payload: the frame counts as
  // untagged, and the S-tag goes back behind the addresses.
  skb = frame(htons(ETH_P_8021AD), VLAN_TAG_PRESENT | 20);
  vid = 0;
  ASSERT_TRUE(br_allowed_ingress(br, vg, skb, &vid));
  EXPECT_EQ(vid, 10);
  EXPECT_EQ(skb->vlan_proto, htons(ETH_P_8021Q));
  EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | 10);
  const u8 *mac = skb_mac_header(skb);
  EXPECT_EQ(get_be16(mac + 12), ETH_P_8021AD);
  EXPECT_EQ(get_be16(mac + 14), 20);
  EXPECT_EQ(get_be16(mac + 16), ETH_P_IP);
  EXPECT_EQ(skb->protocol, htons(ETH_P_8021AD));
  EXPECT_EQ(skb->data, mac + ETH_HLEN);
  kfree_skb(skb);

  // A tagged frame of a VLAN the port lacks is dropped; filtering off lets it by.
  vid = 0;
  EXPECT_FALSE(br_allowed_ingress(br, vg, frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | 30), &vid));
  br->vlan_enabled = 0;
  skb = frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | 30);
  EXPECT_TRUE(br_allowed_ingress(br, vg, skb, &vid));
  EXPECT_FALSE(BR_INPUT_SKB_CB(skb)->vlan_filtered);
  kfree_skb(skb);
}

}  // namespace
