// 802.1Q VLAN devices over plain device records: the priority maps, the tag
// a sent frame leaves with (out of band and put into the frame by the
// transmit core, or built into the header with reordering off), and receive
// steering through the real receive core. Every test ends with the
// allocation count where it started.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/dev_core.h>
#include <zavik/etherdevice.h>
#include <zavik/if_vlan.h>
#include <zavik/netdevice.h>
#include <zavik/phy.h>
#include <zavik/rtnetlink.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>

#include "../../../net/8021q/vlan.h"

using namespace zavik;

namespace {

// A real device together with the storage its pointers lead to. setup_eth stores the addresses of
// txq, refs and addr inside dev, so an EthDev must not be copied or moved once it is set up.
struct EthDev {
  net_device dev{};
  netdev_queue txq{};
  int refs = 0;
  unsigned char addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
};
std::vector<std::string> sent;  // frames the real device was given

// The driver end of the send path. It owns the skb, so the bytes are copied into sent before
// consume_skb gives the buffer up. The copy reads len bytes from data and so needs a linear frame.
int capture_xmit(skbuff *skb, net_device *) {
  sent.emplace_back(reinterpret_cast<const char *>(skb->data), skb->len);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};

// Fills in by hand the fields these tests need, as eth9 is never registered. Each test gets a new
// fixture object, so changes a test makes to eth do not reach the next one.
void setup_eth(EthDev *e) {
  net_device &d = e->dev;
  ::strcpy(d.name, "eth9");
  d.ifindex = 9;
  INIT_LIST_HEAD(&d.ptype_all);
  INIT_LIST_HEAD(&d.ptype_specific);
  INIT_LIST_HEAD(&d.napi_list);
  d.flags = IFF_UP | IFF_BROADCAST;
  // Marks the device as running. The filter test clears this bit to see a VID refused with
  // -ENODEV.
  set_bit(__LINK_STATE_START, &d.state);
  d.netdev_ops = &capture_ops;
  d.header_ops_ = &eth_header_ops;
  d.type = ARPHRD_ETHER;
  d.hard_header_len = ETH_HLEN;
  d.addr_len = ETH_ALEN;
  d.dev_addr = e->addr;
  ::memset(d.broadcast, 0xff, ETH_ALEN);
  d.pcpu_refcnt = &e->refs;
  d.mtu = 1500;
  e->txq.dev = &d;
  // -1 names no CPU as holder of the queue lock; a zeroed field would name CPU 0.
  e->txq.xmit_lock_owner = -1;
  d._tx = &e->txq;
  d.num_tx_queues = d.real_num_tx_queues = 1;
}

// What the IPv4 handler saw.
struct Got {
  net_device *dev;
  u8 pkt_type;
  u32 priority;
  // Its length shows whether a tag is in the frame: 14 bytes for plain Ethernet, 18 with the tag
  // put back.
  std::string mac;  // from the MAC header to the data
};
std::vector<Got> got;
// Ends the receive path and owns the skb, so what the tests compare is copied out before the free.
// By now data is past the link header, and the distance back to the MAC header gives that header's
// length.
int ip_rcv(skbuff *skb, net_device *dev, packet_type *, net_device *) {
  got.push_back({dev, static_cast<u8>(skb->pkt_type), skb->priority,
                 std::string(reinterpret_cast<const char *>(skb_mac_header(skb)),
                             static_cast<size_t>(skb->data - skb_mac_header(skb)))});
  kfree_skb(skb);
  return NET_RX_SUCCESS;
}
// With no device named, the handler matches frames from the real device and from the VLAN device
// alike; got tells them apart by dev.
packet_type ip_type = {.type = htons(ETH_P_IP), .dev = nullptr, .func = ip_rcv, .id_match = nullptr,
                       .af_packet_priv = nullptr, .list = {}};

// Differs from eth9's own address, so a frame sent to it is classed as for another host when it
// arrives on eth9.
const unsigned char vlan_addr[6] = {0x02, 0, 0, 0, 0, 0x0a};

// Holds one real device and at most one VLAN device on it. The RTNL lock is taken at the end of
// SetUp and held through the test body, until TearDown has removed the VLAN device.
class Vlan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { skb_init(); }
  void SetUp() override {
    net_dev_core_init();
    dev_add_pack(&ip_type);
    // Counted after the core is set up and the handler added, so their allocations belong to the
    // baseline and not to the test.
    live = host::kmalloc_live();
    setup_eth(&eth);
    sent.clear();
    got.clear();
    rtnl_lock();
  }
  void TearDown() override {
    // Tests that make and remove a device for each row arrive here with vdev null, and so does the
    // filter test, which makes none.
    if (vdev)
      remove_vlan();
    rtnl_unlock();
    // ip_type is a global whose list node is linked again by the next SetUp, so it has to leave
    // the list here.
    __dev_remove_pack(&ip_type);
    // Frees put off until a grace period must have run before the allocation count is compared.
    host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }

  // VLAN device vid on eth, entered in eth's group as registration would.
  void make_vlan(u16 vid, u32 flags = VLAN_FLAG_REORDER_HDR) {
    vdev = alloc_netdev(sizeof(vlan_dev_priv), "eth9.10", NET_NAME_UNKNOWN, vlan_setup);
    ASSERT_TRUE(vdev);
    vlan = vlan_dev_priv_of(vdev);
    vlan->vlan_proto = htons(ETH_P_8021Q);
    vlan->vlan_id = vid;
    vlan->real_dev = &eth.dev;
    vlan->flags = static_cast<u16>(flags);
    ::memcpy(vdev->dev_addr, vlan_addr, ETH_ALEN);
    ASSERT_EQ(vdev->netdev_ops->ndo_init(vdev), 0);
    vdev->flags |= IFF_UP;
    // Must come before the group is touched: the first VID added creates vlan_info, which the next
    // line dereferences.
    ASSERT_EQ(vlan_vid_add(&eth.dev, htons(ETH_P_8021Q), vid), 0);
    vlan_group *grp = &eth.dev.vlan_info->grp;
    ASSERT_EQ(vlan_group_get_device(grp, htons(ETH_P_8021Q), vid), nullptr);
    // The group is a table of blocks: the VID divided by the block length picks the block, the
    // remainder the slot. A new block is stored without looking for an old one, which holds
    // because the group was just created.
    auto **block = static_cast<net_device **>(kzalloc(sizeof(net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL));
    grp->vlan_devices_arrays[0][vid / VLAN_GROUP_ARRAY_PART_LEN] = block;
    block[vid % VLAN_GROUP_ARRAY_PART_LEN] = vdev;
  }
  // Undoes make_vlan. The VID goes first because its number is read from the private area that
  // free_netdev releases. The check on vlan_info needs this VID to be the last one on eth.
  void remove_vlan() {
    vlan_vid_del(&eth.dev, htons(ETH_P_8021Q), vlan->vlan_id);
    EXPECT_EQ(eth.dev.vlan_info, nullptr);  // the block goes with the state
    vdev->netdev_ops->ndo_uninit(vdev);
    vdev->priv_destructor(vdev);
    free_netdev(vdev);
    // Keeps TearDown from removing the device twice. vlan still holds the old address and must not
    // be used until make_vlan sets it again.
    vdev = nullptr;
  }
  // Totals since the device was made. The row-driven tests build a new device per row, so they can
  // expect counts of 0 or 1.
  rtnl_link_stats64 stats() {
    rtnl_link_stats64 s = {};
    vdev->netdev_ops->ndo_get_stats64(vdev, &s);
    return s;
  }

  EthDev eth;
  net_device *vdev = nullptr;
  vlan_dev_priv *vlan = nullptr;
  long live = 0;
};

// ---- Priority maps --------------------------------------------------------------------------

// ---- Time stamps ---------------------------------------------------------------------------

int phy_ts_info(phy_device *, ethtool_ts_info *ti) {
  ti->so_timestamping = 0x45;
  ti->phc_index = 3;
  return 0;
}
int drv_ts_info(net_device *, ethtool_ts_info *ti) {
  ti->so_timestamping = 0x15;
  ti->phc_index = 1;
  return 0;
}

// The real device's PHY answers first, then its driver, else software
// receive stamps with no clock.
TEST_F(Vlan, TimeStampInfoAsksTheRealDevicesPhyThenItsDriver) {
  make_vlan(10);
  static const ethtool_ops with_ts = {.get_ts_info = drv_ts_info};
  phy_driver pdrv{};
  pdrv.ts_info = phy_ts_info;
  phy_device phy{};
  phy.drv = &pdrv;
  struct Case {
    bool phy, drv;
    u32 so_timestamping;
    s32 phc_index;
  };
  // The first row has both sources, and the PHY's 0x45 and clock 3 must win. The last has neither
  // and expects clock index -1.
  for (Case c : {Case{true, true, 0x45, 3}, Case{false, true, 0x15, 1}, Case{true, false, 0x45, 3},
                 Case{false, false, SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE, -1}}) {
    SCOPED_TRACE(::testing::Message() << "phy " << c.phy << " driver " << c.drv);
    eth.dev.phydev = c.phy ? &phy : nullptr;
    eth.dev.ethtool_ops_ = c.drv ? &with_ts : nullptr;
    ethtool_ts_info info{};
    // The question is put to the VLAN device, though the answers are set up on eth.
    EXPECT_EQ(vdev->ethtool_ops_->get_ts_info(vdev, &info), 0);
    EXPECT_EQ(info.so_timestamping, c.so_timestamping);
    EXPECT_EQ(info.phc_index, c.phc_index);
  }
  // phy is local to this test while eth lives on into TearDown, so the pointer must not stay
  // behind.
  eth.dev.phydev = nullptr;
  eth.dev.ethtool_ops_ = nullptr;
}

TEST_F(Vlan, EgressMappingsPutTheTagPriorityInTheTopThreeBitsAndCountOnlyNonZeroOnes) {
  make_vlan(10);
  struct Row {
    u32 skb_prio;
    u16 tag_prio;
    unsigned int nr_after;
    const char *why;
  };
  // The rows run in order on one device, and each count builds on the row before: 1, 2, back to 1
  // when priority 7 is set to 0, then 2 again.
  const Row rows[] = {
      {7, 6, 1, "a new mapping"},
      {23, 1, 2, "same bucket as 7 (23 & 15), its own record"},
      {7, 0, 1, "set back to 0: kept, no longer counted"},
      {7, 9, 2, "only three bits of the tag priority are kept (9 & 7 = 1)"},
  };
  for (const Row &r : rows) {
    ASSERT_EQ(vlan_dev_set_egress_priority(vdev, r.skb_prio, r.tag_prio), 0) << r.why;
    // The mask is ready to be merged into a tag: 6 << 13 is 0xc000. For 9 the shift gives 0x12000,
    // and 0xe000 keeps 0x2000, the same as for priority 1.
    EXPECT_EQ(vlan_dev_get_egress_qos_mask(vdev, r.skb_prio), (r.tag_prio << 13) & 0xe000) << r.why;
    EXPECT_EQ(vlan->nr_egress_mappings, r.nr_after) << r.why;
  }
  // 39 & 15 is 7, so the lookup walks the bucket holding 7 and 23 and must compare the whole
  // priority to find no match.
  EXPECT_EQ(vlan_dev_get_egress_qos_mask(vdev, 39), 0) << "unmapped, though its bucket has two";
}

TEST_F(Vlan, IngressMappingsIndexByTheTagPriorityAndCountNonZeroEntries) {
  make_vlan(10);
  // The arguments are the skb priority, then the tag priority that indexes the map: frames tagged
  // 3 get priority 5.
  vlan_dev_set_ingress_priority(vdev, 5, 3);
  vlan_dev_set_ingress_priority(vdev, 4, 8 + 2);  // tag priority 10 & 7 = 2
  EXPECT_EQ(vlan->ingress_priority_map[3], 5u);
  EXPECT_EQ(vlan->ingress_priority_map[2], 4u);
  EXPECT_EQ(vlan->nr_ingress_mappings, 2u);
  // Setting an entry to 0 takes it out of the count; the entry for tag priority 2 remains.
  vlan_dev_set_ingress_priority(vdev, 0, 3);
  EXPECT_EQ(vlan->nr_ingress_mappings, 1u);
}

TEST_F(Vlan, FlagChangesRefuseUnknownBitsAndSetOnlyTheMaskedOnes) {
  make_vlan(10);
  // A refused change must leave the flags as they were, which the next check confirms.
  EXPECT_EQ(vlan_dev_change_flags(vdev, 0x10, 0x10), -EINVAL);
  EXPECT_EQ(vlan->flags, VLAN_FLAG_REORDER_HDR);
  // The mask names both flags but the value holds just one, so loose binding is set and header
  // reordering is cleared in one call.
  EXPECT_EQ(vlan_dev_change_flags(vdev, VLAN_FLAG_LOOSE_BINDING, VLAN_FLAG_LOOSE_BINDING | VLAN_FLAG_REORDER_HDR), 0);
  EXPECT_EQ(vlan->flags, VLAN_FLAG_LOOSE_BINDING);
}

// ---- VID filter references -------------------------------------------------------------------

std::vector<std::string> filter_calls;
// What both filter callbacks return; a test sets it to an error to play a driver that refuses.
int filter_result;
// Logs the protocol in decimal, so 0x8100 appears as 33024 in the expected strings.
int add_vid(net_device *, __be16 proto, u16 vid) {
  filter_calls.push_back("add " + std::to_string(ntohs(proto)) + "/" + std::to_string(vid));
  return filter_result;
}
int kill_vid(net_device *, __be16 proto, u16 vid) {
  filter_calls.push_back("kill " + std::to_string(ntohs(proto)) + "/" + std::to_string(vid));
  return filter_result;
}
const net_device_ops filter_ops = {.ndo_start_xmit = capture_xmit, .ndo_vlan_rx_add_vid = add_vid,
                                   .ndo_vlan_rx_kill_vid = kill_vid};

TEST_F(Vlan, TheHardwareFilterHoldsAVidUntilItsLastUserGoes) {
  filter_calls.clear();
  filter_result = 0;
  eth.dev.netdev_ops = &filter_ops;
  // Announces a filter for 802.1Q tags alone, so the 802.1ad VID added below must not reach
  // add_vid.
  eth.dev.features |= NETIF_F_HW_VLAN_CTAG_FILTER;
  set_bit(__LINK_STATE_PRESENT, &eth.dev.state);
  const __be16 q = htons(ETH_P_8021Q), ad = htons(ETH_P_8021AD);
  ASSERT_EQ(vlan_vid_add(&eth.dev, q, 10), 0);
  ASSERT_EQ(vlan_vid_add(&eth.dev, q, 10), 0);
  ASSERT_EQ(vlan_vid_add(&eth.dev, ad, 10), 0);  // no 802.1ad filter: a record, no call
  // Records are kept per protocol and VID: the two adds of 802.1Q VID 10 share one with two users,
  // and 802.1ad VID 10 has its own.
  EXPECT_EQ(eth.dev.vlan_info->nr_vids, 2u);
  vlan_vid_del(&eth.dev, q, 10);
  EXPECT_EQ(filter_calls, (std::vector<std::string>{"add 33024/10"})) << "one user is left";
  vlan_vid_del(&eth.dev, q, 10);
  EXPECT_EQ(filter_calls.back(), "kill 33024/10");
  // A driver refusing the kill is reported; the record goes all the same.
  ASSERT_EQ(vlan_vid_add(&eth.dev, q, 11), 0);
  filter_result = -EIO;
  // Empties the message buffer so that the search below finds just what this removal prints. There
  // the protocol is in hex, unlike in filter_calls.
  host::reset_printk();
  vlan_vid_del(&eth.dev, q, 11);
  EXPECT_NE(std::string(host::printk_messages.text).find("failed to kill vid 8100/11 for device eth9"),
            std::string::npos);
  // What remains is the 802.1ad record for VID 10.
  EXPECT_EQ(eth.dev.vlan_info->nr_vids, 1u);
  // A device that is not running cannot take a filter entry: nothing is kept.
  filter_result = 0;
  clear_bit(__LINK_STATE_START, &eth.dev.state);
  EXPECT_EQ(vlan_vid_add(&eth.dev, q, 12), -ENODEV);
  EXPECT_EQ(eth.dev.vlan_info->nr_vids, 1u);
  // Removing the last record frees the whole state, so the next add starts from a null vlan_info.
  vlan_vid_del(&eth.dev, ad, 10);
  EXPECT_EQ(eth.dev.vlan_info, nullptr);
  EXPECT_EQ(vlan_vid_add(&eth.dev, q, 12), -ENODEV) << "a failure after making the state frees it";
  EXPECT_EQ(eth.dev.vlan_info, nullptr);
}

// ---- Transmit -----------------------------------------------------------------------------------

skbuff *ip_packet(net_device *dev, u32 priority) {
  skbuff *skb = alloc_skb(128, GFP_ATOMIC);
  // Leaves 64 bytes in front for the link header, which takes 14, or 18 with a tag, and 64 behind
  // for the 28 payload bytes.
  skb_reserve(skb, 64);
  ::memset(skb_put(skb, 28), 0x45, 28);
  skb->dev = dev;
  skb->priority = priority;
  skb->protocol = htons(ETH_P_IP);
  skb_reset_network_header(skb);
  return skb;
}

// The destination of sent frames and the source of received ones.
const unsigned char peer_addr[6] = {0x02, 0x99, 0, 0, 0, 0x01};

// Stops at the end of the string, so a short frame gives a shorter text and a failed comparison,
// not a read past the end.
std::string hex(const std::string &s, size_t from, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = from; i < from + n && i < s.size(); i++) {
    // Without the cast a byte such as 0x81 could be a negative char and print as ffffff81, cut to
    // ff by the buffer.
    snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(s[i]));
    out += b;
  }
  return out;
}

TEST_F(Vlan, SentFramesCarryOneTagWithTheVidAndTheMappedPriority) {
  struct Row {
    u32 flags;
    u32 skb_prio;
    const char *tag;  // bytes 12 to 17 of the frame on the wire
    const char *why;
  };
  // The tag's second half is the priority shifted by 13 plus the VID: 6 << 13 is 0xc000, and with
  // VID 10 it becomes 0xc00a. The closing 0800 is the IPv4 type.
  const Row rows[] = {
      {VLAN_FLAG_REORDER_HDR, 7, "8100c00a0800", "priority 7 mapped to 6: bits 110, VID 10"},
      {VLAN_FLAG_REORDER_HDR, 1, "8100000a0800", "an unmapped priority sends tag priority 0"},
      {0, 7, "8100c00a0800", "built into the header by the VLAN header builder, not tagged again"},
  };
  for (const Row &r : rows) {
    make_vlan(10, r.flags);
    ASSERT_EQ(vlan_dev_set_egress_priority(vdev, 7, 6), 0);
    sent.clear();
    skbuff *skb = ip_packet(vdev, r.skb_prio);
    // No source address is passed, so the builder has to use the VLAN device's own, checked in
    // bytes 6 to 11 below.
    int hlen = vdev->header_ops_->create(skb, vdev, ETH_P_IP, peer_addr, nullptr, skb->len);
    EXPECT_EQ(hlen, r.flags ? ETH_HLEN : ETH_HLEN + VLAN_HLEN) << r.why;
    // The builder has moved data back over the new header, so the MAC header is recorded at the
    // new start.
    skb_reset_mac_header(skb);
    EXPECT_EQ(vdev->netdev_ops->ndo_start_xmit(skb, vdev), NET_XMIT_SUCCESS) << r.why;
    ASSERT_EQ(sent.size(), 1u) << r.why;
    EXPECT_EQ(hex(sent[0], 0, 12), "029900000001" "02000000000a") << r.why;
    EXPECT_EQ(hex(sent[0], 12, 6), r.tag) << r.why;
    // Both ways end with the same 46 bytes on the wire: 14 of Ethernet, 4 of tag and 28 of
    // payload.
    EXPECT_EQ(sent[0].size(), 18u + 28u) << r.why;
    EXPECT_EQ(stats().tx_packets, 1u) << r.why;
    // The VLAN device counts the frame as handed to it. An out-of-band tag is not yet in the data,
    // giving 42 bytes; one built into the header is, giving 46.
    EXPECT_EQ(stats().tx_bytes, r.flags ? 14u + 28u : 18u + 28u) << r.why;
    remove_vlan();
  }
}

// ---- Receive steering ------------------------------------------------------------------------

struct RxRow {
  u16 tpid;
  u16 tci;
  const unsigned char *dest;
  u32 vlan_flags;
  bool vlan_up;
  // What the IPv4 handler sees: nothing (dropped), or on which device.
  bool delivered;
  bool on_vlan;
  u8 pkt_type;
  u32 priority;
  size_t mac_len;
  const char *why;
};

const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const unsigned char mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

TEST_F(Vlan, TaggedFramesGoToTheirVlanDeviceOrStayWithTheCore) {
  const RxRow rows[] = {
      {0x8100, 0x600a, vlan_addr, VLAN_FLAG_REORDER_HDR, true, true, true, PACKET_HOST, 5, 14,
       "for the VLAN device's own address: other-host becomes host; tag priority 3 maps to 5"},
      {0x8100, 0x000a, bcast, VLAN_FLAG_REORDER_HDR, true, true, true, PACKET_BROADCAST, 0, 14,
       "a broadcast keeps its class; priority 0 maps to 0"},
      {0x8100, 0x000a, mcast, 0, true, true, true, PACKET_MULTICAST, 0, 18,
       "reordering off: the tag is back in the frame behind the addresses"},
      {0x8100, 0x000b, vlan_addr, VLAN_FLAG_REORDER_HDR, true, true, false, PACKET_OTHERHOST, 0, 14,
       "no device for VID 11: the core keeps it, as not for this host"},
      {0x88a8, 0x000a, vlan_addr, VLAN_FLAG_REORDER_HDR, true, true, false, PACKET_OTHERHOST, 0, 14,
       "an 802.1ad tag does not reach the 802.1Q device of the same VID"},
      {0x8100, 0x000a, bcast, VLAN_FLAG_REORDER_HDR, false, false, false, 0, 0, 0,
       "the VLAN device is down: dropped"},
  };
  for (const RxRow &r : rows) {
    make_vlan(10, r.vlan_flags);
    // Tag priority 3 becomes 5. The first row's TCI 0x600a holds 3 in its top three bits and VID
    // 10 below; the other rows carry tag priority 0, which stays unmapped.
    vlan_dev_set_ingress_priority(vdev, 5, 3);
    if (!r.vlan_up)
      vdev->flags &= ~IFF_UP;
    got.clear();
    unsigned char frame[18 + 28] = {};
    ::memcpy(frame, r.dest, 6);
    ::memcpy(frame + 6, peer_addr, 6);
    // The tag follows the two addresses: protocol at byte 12, priority and VID at 14, and the
    // inner type at 16.
    put_be16(r.tpid, frame + 12);
    put_be16(r.tci, frame + 14);
    put_be16(ETH_P_IP, frame + 16);
    ::memset(frame + 18, 0x45, 28);
    skbuff *skb = alloc_skb(sizeof(frame) + 64, GFP_ATOMIC);
    skb_reserve(skb, 32);
    ::memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
    // Classes the frame against eth9's address, steps past the 14-byte Ethernet header and returns
    // the tag's protocol as the type, which is how the receive core knows there is a tag to take
    // out.
    skb->protocol = eth_type_trans(skb, &eth.dev);
    netif_receive_skb(skb);
    ASSERT_EQ(got.size(), r.delivered ? 1u : 0u) << r.why;
    if (r.delivered) {
      EXPECT_EQ(got[0].dev, r.on_vlan ? vdev : &eth.dev) << r.why;
      EXPECT_EQ(got[0].pkt_type, r.pkt_type) << r.why;
      EXPECT_EQ(got[0].priority, r.priority) << r.why;
      EXPECT_EQ(got[0].mac.size(), r.mac_len) << r.why;
      // With reordering off the tag must be back with its own protocol and VID, followed by the
      // IPv4 type, not merely four bytes longer.
      if (r.mac_len == 18) {
        EXPECT_EQ(hex(got[0].mac, 12, 6), "8100000a0800") << r.why;
      }
    }
    rtnl_link_stats64 s = stats();
    // Frames left to the core or dropped must not be counted on the VLAN device.
    EXPECT_EQ(s.rx_packets, r.on_vlan ? 1u : 0u) << r.why;
    EXPECT_EQ(s.multicast, r.on_vlan && r.pkt_type == PACKET_MULTICAST ? 1u : 0u) << r.why;
    remove_vlan();
  }
}

}  // namespace
