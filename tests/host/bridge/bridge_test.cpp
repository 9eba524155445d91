// The bridge's portable rules over its real sources: BPDU times, the STP
// setters' ranges and the forward-delay clamp at start, the automatic path
// cost, and VLAN classification on ingress. The bridge is an unregistered
// device set up by the bridge's own set-up routine; its port is a plain
// Ethernet device record.
#include <gtest/gtest.h>
#include <string.h>

#include <tuple>
#include <utility>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/ethtool.h>
#include <zavik/rtnetlink.h>
#include <zavik/umh.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/switchdev.h>
#include <zavik/slab.h>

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
    br_fdb_delete_by_port(br, &port.p, 0, 1);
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
  skbuff *skb = frame(0, 0);
  EXPECT_FALSE(br_allowed_ingress(br, vg, &skb, &vid));

  // With PVID 10: a priority-tagged frame keeps its priority bits.
  ASSERT_EQ(nbp_vlan_add(&port.p, 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
  EXPECT_EQ(vg->pvid, 10);
  skb = frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | (5 << 13));
  vid = 0;
  ASSERT_TRUE(br_allowed_ingress(br, vg, &skb, &vid));
  EXPECT_EQ(vid, 10);
  EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | (5 << 13) | 10);
  EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->vlan_filtered);
  kfree_skb(skb);

  // An 802.1ad tag on an 802.1Q bridge is payload: the frame counts as
  // untagged, and the S-tag goes back behind the addresses.
  skb = frame(htons(ETH_P_8021AD), VLAN_TAG_PRESENT | 20);
  vid = 0;
  ASSERT_TRUE(br_allowed_ingress(br, vg, &skb, &vid));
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
  skb = frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | 30);
  EXPECT_FALSE(br_allowed_ingress(br, vg, &skb, &vid));
  br->vlan_enabled = 0;
  skb = frame(htons(ETH_P_8021Q), VLAN_TAG_PRESENT | 30);
  EXPECT_TRUE(br_allowed_ingress(br, vg, &skb, &vid));
  EXPECT_FALSE(BR_INPUT_SKB_CB(skb)->vlan_filtered);
  kfree_skb(skb);
}

// A shared frame whose tag is still in its data: the tag comes out of a copy,
// the caller goes on with that copy, and the other holder keeps the original
// as it was. Nothing is left behind once both are freed.
TEST_F(Bridge, IngressOfASharedInBandTaggedFrameHandsBackTheCopy) {
  make_port("eth0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  ASSERT_EQ(nbp_vlan_add(&port.p, 10, 0), 0);
  net_bridge_vlan_group *vg = nbp_vlan_group(&port.p);
  br->vlan_enabled = 1;
  kmem_cache *heads = host::kmem_cache_by_name("skbuff_head_cache");
  ASSERT_NE(heads, nullptr);
  long heads_live = host::kmem_cache_live(heads), blocks_live = host::kmalloc_live();

  skbuff *orig = frame(0, 0);
  put_be16(ETH_P_8021Q, skb_mac_header(orig) + 12);
  put_be16(10, orig->data);
  put_be16(ETH_P_IP, orig->data + 2);
  orig->protocol = htons(ETH_P_8021Q);
  skbuff *skb = skb_get(orig);  // another holder: the frame is shared
  u16 vid = 0;
  ASSERT_TRUE(br_allowed_ingress(br, vg, &skb, &vid));
  ASSERT_NE(skb, orig);
  EXPECT_EQ(vid, 10);
  EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | 10);
  EXPECT_EQ(skb->protocol, htons(ETH_P_IP));
  EXPECT_TRUE(BR_INPUT_SKB_CB(skb)->vlan_filtered);
  EXPECT_EQ(atomic_read(&skb->users), 1);
  EXPECT_EQ(atomic_read(&orig->users), 1);  // only the other holder's reference
  EXPECT_EQ(orig->protocol, htons(ETH_P_8021Q));
  EXPECT_EQ(get_be16(orig->data), 10);
  kfree_skb(skb);
  kfree_skb(orig);
  EXPECT_EQ(host::kmem_cache_live(heads), heads_live);
  EXPECT_EQ(host::kmalloc_live(), blocks_live);
}

// A port VLAN added with the master bit makes the bridge a member first. When
// a later step fails (the port's local entry) the add fails and the bridge is
// no member of the VID, with no local entry in it. Each allocation of the add
// fails in turn; one that only drops a notification lets the add through,
// which is then undone by hand.
TEST_F(Bridge, PortVlanWithTheMasterBitUndoesTheBridgeEntryWhenALaterStepFails) {
  make_port("eth0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  net_bridge_vlan_group *pvg = nbp_vlan_group(&port.p), *bvg = br_vlan_group(br);
  const u16 vid = 3000;
  u16 port_vlans = pvg->num_vlans, br_vlans = bvg->num_vlans;
  (void)host::rcu_grace_period();
  long blocks_live = host::kmalloc_live();

  auto undone = [&](const char *what, int n, int err) {
    SCOPED_TRACE(::testing::Message() << what << " failure " << n);
    EXPECT_EQ(err, -ENOMEM);
    EXPECT_EQ(br_vlan_find(bvg, vid), nullptr);
    EXPECT_EQ(br_vlan_find(pvg, vid), nullptr);
    EXPECT_EQ(br_fdb_find(br, br->dev->dev_addr, vid), nullptr);
    EXPECT_EQ(br_fdb_find(br, port.addr, vid), nullptr);
    EXPECT_EQ(bvg->num_vlans, br_vlans);
    EXPECT_EQ(pvg->num_vlans, port_vlans);
    (void)host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), blocks_live);
  };
  auto added = [&] {
    net_bridge_vlan *bv = br_vlan_find(bvg, vid);
    ASSERT_NE(bv, nullptr);
    EXPECT_TRUE(br_vlan_is_brentry(bv));
    EXPECT_NE(br_vlan_find(pvg, vid), nullptr);
    EXPECT_NE(br_fdb_find(br, br->dev->dev_addr, vid), nullptr);
    EXPECT_NE(br_fdb_find(br, port.addr, vid), nullptr);
    ASSERT_EQ(nbp_vlan_delete(&port.p, vid), 0);
    ASSERT_EQ(br_vlan_delete(br, vid), 0);
  };
  // Plain allocations: the VLAN records and their counters.
  int n = 1, err;
  for (;; n++) {
    host::kmalloc_fail_nth(n);
    err = nbp_vlan_add(&port.p, vid, BRIDGE_VLAN_INFO_MASTER);
    host::kmalloc_fail_nth(0);
    if (!err)
      break;
    undone("kmalloc", n, err);
    ASSERT_LT(n, 20);
  }
  EXPECT_GT(n, 1);
  added();
  (void)host::rcu_grace_period();
  blocks_live = host::kmalloc_live();
  // Cache allocations: the bridge's local entry, its notification, the
  // port's local entry, its notification.
  int refused = 0;
  for (n = 1; n <= 6; n++) {
    host::kmem_cache_fail_nth(n);
    err = nbp_vlan_add(&port.p, vid, BRIDGE_VLAN_INFO_MASTER);
    host::kmem_cache_fail_nth(0);
    if (err) {
      refused++;
      undone("cache", n, err);
    } else {
      added();
    }
  }
  EXPECT_EQ(refused, 2);  // the two local entries
}

// One port floods distinct source addresses: the table stops at its bound,
// the rest are counted (once warned) and not learnt, so frames to them flood;
// ageing gives the room back and learning resumes.
TEST_F(Bridge, ASourceAddressFloodStopsAtTheTableBound) {
  make_port("eth0");
  kmem_cache *entries = host::kmem_cache_by_name("bridge_fdb_cache");
  ASSERT_NE(entries, nullptr);
  const u32 before = br->fdb_n_entries;  // the bridge's own local entry
  ASSERT_EQ(static_cast<u32>(host::kmem_cache_live(entries)), before);
  auto mac = [](u32 i, unsigned char *a) {
    const unsigned char m[ETH_ALEN] = {0x02, 0x10, static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                       static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    ::memcpy(a, m, ETH_ALEN);
  };
  host::reset_printk();
  const u32 sent = 4 * BR_FDB_MAX_LEARN;
  unsigned char a[ETH_ALEN];
  for (u32 i = 0; i < sent; i++) {
    mac(i, a);
    br_fdb_update(br, &port.p, a, 0, false);
  }
  EXPECT_EQ(br->fdb_n_entries, BR_FDB_MAX_LEARN);
  EXPECT_EQ(static_cast<u32>(host::kmem_cache_live(entries)), BR_FDB_MAX_LEARN);
  const u32 learnt = BR_FDB_MAX_LEARN - before;
  EXPECT_EQ(br->fdb_learn_refused, sent - learnt);
  mac(learnt - 1, a);
  EXPECT_NE(br_fdb_find(br, a, 0), nullptr);
  mac(learnt, a);
  EXPECT_EQ(br_fdb_find(br, a, 0), nullptr);  // unknown: its frames flood
  const char *text = host::printk_messages.text;
  const char *warn = ::strstr(text, "forwarding table full");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(::strstr(warn + 1, "forwarding table full"), nullptr) << "warned once";

  // A learnt address seen again is refreshed, not refused.
  mac(0, a);
  br_fdb_update(br, &port.p, a, 0, false);
  EXPECT_EQ(br->fdb_learn_refused, sent - learnt);

  // After the ageing time the learnt entries go; the local one stays.
  jiffies = jiffies + hold_time(br) + 1;
  br_fdb_cleanup(&br->gc_work.work);
  EXPECT_EQ(br->fdb_n_entries, before);
  mac(sent, a);
  br_fdb_update(br, &port.p, a, 0, false);
  EXPECT_NE(br_fdb_find(br, a, 0), nullptr);
  (void)host::rcu_grace_period();
  EXPECT_EQ(static_cast<u32>(host::kmem_cache_live(entries)), before + 1);
}

// Deleting a neighbour entry by VID takes the add's checks: the VID must be
// one the device itself uses, not one only its ports carry.
TEST_F(Bridge, FdbDeleteRefusesAVidTheBridgeDoesNotUse) {
  make_port("eth0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  ASSERT_EQ(nbp_vlan_add(&port.p, 20, 0), 0);  // a master entry for the port only
  const unsigned char addr[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x33};
  struct Case {
    u16 vid;
    int err;
    bool logged;
  };
  for (Case c : {Case{20, -EINVAL, true}, Case{30, -EINVAL, true}, Case{1, -ENOENT, false}}) {
    SCOPED_TRACE(c.vid);
    host::reset_printk();
    EXPECT_EQ(br_fdb_delete(nullptr, nullptr, dev, addr, c.vid), c.err);
    char msg[80];
    ::snprintf(msg, sizeof(msg), "bridge: RTM_DELNEIGH with unconfigured vlan %d on %s", c.vid, dev->name);
    EXPECT_EQ(::strstr(host::printk_messages.text, msg) != nullptr, c.logged);
  }
}

}  // namespace

// ---- Control interfaces: VLAN lists, tunnel keys, switch-offload marks ------------------------------------------------

namespace {

// The (vid, flags) pairs of the VLAN entries an attribute stream holds.
std::vector<std::pair<u16, u16>> vlan_entries(const skbuff *skb) {
  std::vector<std::pair<u16, u16>> out;
  const nlattr *a;
  int rem;
  nla_for_each_attr(a, reinterpret_cast<const nlattr *>(skb->data), static_cast<int>(skb->len), rem) {
    if (nla_type(a) != IFLA_BRIDGE_VLAN_INFO)
      continue;
    bridge_vlan_info v;
    ::memcpy(&v, nla_data(a), sizeof(v));
    out.emplace_back(v.vid, v.flags);
  }
  return out;
}

// Appends one tunnel-info nest.
void put_tunnel(skbuff *skb, u32 id, u16 vid, u16 flags) {
  nlattr *n = nla_nest_start(skb, IFLA_BRIDGE_VLAN_TUNNEL_INFO);
  ASSERT_NE(n, nullptr);
  ASSERT_EQ(nla_put_u32(skb, IFLA_BRIDGE_VLAN_TUNNEL_ID, id), 0);
  ASSERT_EQ(nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_VID, vid), 0);
  ASSERT_EQ(nla_put_u16(skb, IFLA_BRIDGE_VLAN_TUNNEL_FLAGS, flags), 0);
  nla_nest_end(skb, n);
}

// A switch port's parent identifier: its chip, the interface index's tens.
int chip_attr_get(net_device *dev, switchdev_attr *attr) {
  if (attr->id != SWITCHDEV_ATTR_ID_PORT_PARENT_ID)
    return -EOPNOTSUPP;
  attr->u.ppid.id_len = 1;
  attr->u.ppid.id[0] = static_cast<unsigned char>(dev->ifindex / 10);  // ports 11 and 12 share chip 1
  return 0;
}
const switchdev_ops chip_ops = {.switchdev_port_attr_get = chip_attr_get};

}  // namespace

TEST_F(Bridge, CompressedVlanDumpWritesRunsAsRangesAndSizesThem) {
  make_port("eth0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  port.dev.priv_flags |= IFF_BRIDGE_PORT;
  port.dev.rx_handler_data = &port.p;
  ASSERT_EQ(nbp_vlan_delete(&port.p, 1), 0);
  for (u16 vid : {10, 11, 12})
    ASSERT_EQ(nbp_vlan_add(&port.p, vid, BRIDGE_VLAN_INFO_UNTAGGED), 0);
  ASSERT_EQ(nbp_vlan_add(&port.p, 20, 0), 0);

  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  ASSERT_EQ(br_fill_vlan_info(skb, nbp_vlan_group(&port.p), RTEXT_FILTER_BRVLAN_COMPRESSED), 0);
  const std::vector<std::pair<u16, u16>> want = {
      {10, BRIDGE_VLAN_INFO_RANGE_BEGIN | BRIDGE_VLAN_INFO_UNTAGGED},
      {12, BRIDGE_VLAN_INFO_RANGE_END | BRIDGE_VLAN_INFO_UNTAGGED},
      {20, 0},
  };
  EXPECT_EQ(vlan_entries(skb), want);
  EXPECT_EQ(br_get_link_af_size_filtered(&port.dev, RTEXT_FILTER_BRVLAN_COMPRESSED), 3u * 8);
  EXPECT_EQ(br_get_link_af_size_filtered(&port.dev, RTEXT_FILTER_BRVLAN), 4u * 8);
  kfree_skb(skb);
  port.dev.priv_flags &= ~IFF_BRIDGE_PORT;
}

TEST_F(Bridge, AfSpecRangesAndTunnelMappings) {
  make_port("vx0");
  ASSERT_EQ(nbp_vlan_init(&port.p), 0);
  for (u16 vid = 100; vid <= 102; vid++)
    ASSERT_EQ(nbp_vlan_add(&port.p, vid, 0), 0);
  ASSERT_EQ(nbp_vlan_add(&port.p, 200, 0), 0);
  ASSERT_EQ(nbp_vlan_add(&port.p, 201, 0), 0);
  net_bridge_vlan_group *vg = nbp_vlan_group(&port.p);

  // Builds IFLA_AF_SPEC with the given tunnel nests and applies it.
  auto apply = [&](std::initializer_list<vtunnel_info> nests) {
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    nlattr *af = nla_nest_start(skb, IFLA_AF_SPEC);
    for (const auto &t : nests)
      put_tunnel(skb, t.tunid, t.vid, t.flags);
    nla_nest_end(skb, af);
    int err = br_afspec(br, &port.p, af, RTM_SETLINK);
    kfree_skb(skb);
    return err;
  };
  const u16 B = BRIDGE_VLAN_INFO_RANGE_BEGIN, E = BRIDGE_VLAN_INFO_RANGE_END;
  // Tunnel info needs the port's tunnel flag.
  EXPECT_EQ(apply({{1000, 100, 0}}), -EINVAL);
  port.p.flags |= BR_VLAN_TUNNEL;
  // Three VIDs cannot map to four keys; nothing is mapped.
  EXPECT_EQ(apply({{1000, 100, B}, {1003, 102, E}}), -EINVAL);
  EXPECT_EQ(br_vlan_find(vg, 100)->tinfo.tunnel_id, 0u);
  ASSERT_EQ(apply({{1000, 100, B}, {1002, 102, E}}), 0);
  for (u16 vid = 100; vid <= 102; vid++)
    EXPECT_EQ(br_vlan_find(vg, vid)->tinfo.tunnel_id, 900u + vid) << vid;

  // A key maps to one VLAN of the port; VLANs the port lacks cannot map.
  EXPECT_EQ(nbp_vlan_tunnel_info_add(&port.p, 200, 5000), 0);
  EXPECT_EQ(nbp_vlan_tunnel_info_add(&port.p, 201, 5000), -EEXIST);
  EXPECT_EQ(br_vlan_find(vg, 201)->tinfo.tunnel_id, 0u);
  EXPECT_EQ(nbp_vlan_tunnel_info_add(&port.p, 300, 6000), -EINVAL);
  EXPECT_EQ(nbp_vlan_tunnel_info_delete(&port.p, 300), -ENOENT);
  EXPECT_EQ(nbp_vlan_tunnel_info_delete(&port.p, 201), 0);

  // An untagged frame with key 5000 enters VLAN 200; key 5001 leaves it untagged.
  for (u32 key : {5000u, 5001u}) {
    skbuff *skb = frame(0, 0);
    metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_ATOMIC);
    md->u.tun_info.key.tun_id = key;
    skb_dst_set(skb, &md->dst);
    EXPECT_EQ(br_handle_ingress_vlan_tunnel(skb, &port.p, vg), 0);
    if (key == 5000) {
      EXPECT_EQ(skb->vlan_tci, VLAN_TAG_PRESENT | 200);
      EXPECT_EQ(skb_dst(skb), nullptr);  // its reference released (and the entry freed)
    } else {
      EXPECT_FALSE(skb_vlan_tag_present(skb));
      skb->refdst = 0;
      kfree(md);
    }
    kfree_skb(skb);
  }

  // The dump: the range as two nests, the single mapping as one.
  skbuff *skb = alloc_skb(512, GFP_KERNEL);
  ASSERT_EQ(br_fill_vlan_tunnel_info(skb, vg), 0);
  std::vector<std::tuple<u32, u16, u16>> got;
  const nlattr *a;
  int rem;
  nla_for_each_attr(a, reinterpret_cast<const nlattr *>(skb->data), static_cast<int>(skb->len), rem) {
    vtunnel_info t;
    ASSERT_EQ(br_parse_vlan_tunnel_info(const_cast<nlattr *>(a), &t), 0);
    got.emplace_back(t.tunid, t.vid, t.flags);
  }
  const std::vector<std::tuple<u32, u16, u16>> want = {{1000, 100, B}, {1002, 102, E}, {5000, 200, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(br_get_vlan_tunnel_info_size(vg), 3u * 28);
  kfree_skb(skb);

  // Clearing the port's tunnel flag drops every mapping.
  nlattr *tb[IFLA_BRPORT_MAX + 1] = {};
  skbuff *req = alloc_skb(64, GFP_KERNEL);
  ASSERT_EQ(nla_put_u8(req, IFLA_BRPORT_VLAN_TUNNEL, 0), 0);
  tb[IFLA_BRPORT_VLAN_TUNNEL] = reinterpret_cast<nlattr *>(req->data);
  ASSERT_EQ(br_setport(&port.p, tb), 0);
  kfree_skb(req);
  EXPECT_FALSE(port.p.flags & BR_VLAN_TUNNEL);
  for (u16 vid : {100, 101, 102, 200})
    EXPECT_EQ(br_vlan_find(vg, vid)->tinfo.tunnel_id, 0u) << vid;
  host::rcu_grace_period();
}

TEST_F(Bridge, PortsOfOneSwitchShareAMarkAndTheChipsFramesAreNotSentAgain) {
  struct SwPort {
    net_device dev{};
    int refs = 1;
    net_bridge_port p{};
  } ports[3];
  const int ifindex[3] = {11, 12, 30};  // 11 and 12: chip 1; 30: a plain device
  for (int i = 0; i < 3; i++) {
    SwPort &s = ports[i];
    s.dev.ifindex = ifindex[i];
    s.dev.pcpu_refcnt = &s.refs;
    s.dev.switchdev_ops_ = i < 2 ? &chip_ops : nullptr;
    INIT_LIST_HEAD(&s.dev.adj_list.upper);
    INIT_LIST_HEAD(&s.dev.adj_list.lower);
    s.p.br = br;
    s.p.dev = &s.dev;
    s.p.state = BR_STATE_FORWARDING;
    ASSERT_EQ(nbp_switchdev_mark_set(&s.p), 0);
    list_add_tail(&s.p.list, &br->port_list);
  }
  EXPECT_NE(ports[0].p.offload_fwd_mark, 0);
  EXPECT_EQ(ports[1].p.offload_fwd_mark, ports[0].p.offload_fwd_mark);
  EXPECT_EQ(ports[2].p.offload_fwd_mark, 0);

  // The chip forwarded this frame from port 0 to its own ports already.
  skbuff *skb = frame(0, 0);
  skb->dev = &ports[0].dev;
  skb->offload_fwd_mark = 1;
  nbp_switchdev_frame_mark(&ports[0].p, skb);
  EXPECT_FALSE(should_deliver(&ports[1].p, skb));
  EXPECT_TRUE(should_deliver(&ports[2].p, skb));
  // The same frame from the software path goes to both.
  skb->offload_fwd_mark = 0;
  EXPECT_TRUE(should_deliver(&ports[1].p, skb));
  kfree_skb(skb);
  for (auto &s : ports)
    list_del(&s.p.list);
}
