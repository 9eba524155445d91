// The 802.2 layer on a plain Ethernet device record, with frames scapy
// builds: SAP dispatch by class, the 802.3 length field, the station
// handler, plain 802.2 and SNAP clients and what they send, and spanning-tree
// and GARP dispatch. Every test ends with the allocation count where it
// started.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include <host/alloc.h>
#include <host/printk.h>
#include <host/services.h>
#include <net/datalink.h>
#include <net/dev_core.h>
#include <net/llc.h>
#include <net/stp.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

#include "llc_frames.inc"

using namespace zavik;

namespace {

struct EthDev {
  net_device dev{};
  netdev_queue txq{};
  int refs = 0;
  unsigned char addr[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
};
std::vector<std::string> sent;  // frames the device was given, as bytes

int capture_xmit(skbuff *skb, net_device *) {
  sent.emplace_back(reinterpret_cast<const char *>(skb->data), skb->len);
  consume_skb(skb);
  return NETDEV_TX_OK;
}
const net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};

void setup_dev(EthDev *e) {
  net_device &d = e->dev;
  ::strcpy(d.name, "eth9");
  d.ifindex = 9;
  INIT_LIST_HEAD(&d.ptype_all);
  INIT_LIST_HEAD(&d.ptype_specific);
  INIT_LIST_HEAD(&d.napi_list);
  d.flags = IFF_UP;
  set_bit(__LINK_STATE_START, &d.state);
  d.netdev_ops = &capture_ops;
  d.header_ops_ = &eth_header_ops;
  d.type = ARPHRD_ETHER;
  d.hard_header_len = ETH_HLEN;
  d.addr_len = ETH_ALEN;
  d.dev_addr = e->addr;
  d.pcpu_refcnt = &e->refs;
  d.mtu = 1500;
  e->txq.dev = &d;
  e->txq.xmit_lock_owner = -1;
  d._tx = &e->txq;
  d.num_tx_queues = d.real_num_tx_queues = 1;
}

// What a receiver saw: the bytes from its data pointer and the hook record.
struct Got {
  std::string who;
  std::string data;
  __be16 pt_type;
};
std::vector<Got> got;

void record(const char *who, skbuff *skb, packet_type *pt) {
  got.push_back({who, std::string(reinterpret_cast<const char *>(skb->data), skb->len), static_cast<__be16>(pt ? pt->type : 0)});
  kfree_skb(skb);
}
int sap_rcv(skbuff *skb, net_device *, packet_type *pt, net_device *) {
  record("sap", skb, pt);
  return 0;
}
int snap_client_rcv(skbuff *skb, net_device *, packet_type *pt, net_device *) {
  record("snap", skb, pt);
  return 0;
}
void class_handler(llc_sap *, skbuff *skb) { record("class", skb, nullptr); }
void station(skbuff *skb) { record("station", skb, nullptr); }
void stp_rcv(const stp_proto *proto, skbuff *skb, net_device *) {
  record(static_cast<const char *>(proto->data), skb, nullptr);
}

class Llc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skb_init();
    ASSERT_EQ(snap_init(), 0);
  }
  void SetUp() override {
    setup_dev(&eth);
    got.clear();
    sent.clear();
    live = host::kmalloc_live();
  }
  void TearDown() override {
    host::rcu_grace_period();
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  // Receives a frame as the Ethernet driver hands it up.
  void receive(const unsigned char *frame, size_t len) {
    skbuff *skb = alloc_skb(len + 32, GFP_ATOMIC);
    skb_reserve(skb, 16);
    ::memcpy(skb_put(skb, static_cast<unsigned>(len)), frame, len);
    skb->dev = &eth.dev;
    skb->protocol = eth_type_trans(skb, &eth.dev);
    ASSERT_EQ(skb->protocol, htons(ETH_P_802_2));
    skb_reset_network_header(skb);
    EXPECT_EQ(llc_rcv(skb, &eth.dev, nullptr, &eth.dev), 0);
  }
  template <size_t N>
  void receive(const unsigned char (&frame)[N]) {
    receive(frame, N);
  }
  EthDev eth;
  long live = 0;
};

template <size_t N>
std::string bytes(const unsigned char (&b)[N], size_t from = 0, size_t to = N) {
  return std::string(reinterpret_cast<const char *>(b) + from, to - from);
}

TEST_F(Llc, SapDispatchByClassAndStationHandler) {
  llc_sap *sap = llc_sap_open(0xF0, sap_rcv);
  ASSERT_TRUE(sap);
  EXPECT_FALSE(llc_sap_open(0xF0, sap_rcv));  // already open

  // No type handlers: every valid frame goes to the SAP, data after the header.
  receive(llc_sap_ui);
  receive(llc_sap_i);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "datagram");
  EXPECT_EQ(got[1].data, "connection");

  // With a class-1 handler, a UI frame reaches both (the SAP a clone); an
  // I-format frame is class 2 and only reaches the SAP; an invalid U format
  // has no class and reaches the SAP alone.
  got.clear();
  llc_add_pack(LLC_DEST_SAP, class_handler);
  receive(llc_sap_ui);
  receive(llc_sap_i);
  receive(llc_sap_invalid_u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].who, "sap");
  EXPECT_EQ(got[1].who, "class");
  EXPECT_EQ(got[1].data, "datagram");
  EXPECT_EQ(got[2].who, "sap");
  EXPECT_EQ(got[2].data, "connection");
  EXPECT_EQ(got[3].who, "sap");
  llc_remove_pack(LLC_DEST_SAP);

  // DSAP 0 goes to the station handler, or nowhere; a closed SAP nowhere.
  got.clear();
  receive(llc_sap_null);
  llc_set_station_handler(station);
  receive(llc_sap_null);
  llc_set_station_handler(nullptr);
  receive(llc_sap_closed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].who, "station");
  EXPECT_EQ(got[0].data, "station");
  llc_sap_put(sap);
}

TEST_F(Llc, EightZeroTwoClientsOwnTheirSapAndSendUiFrames) {
  datalink_client *c = register_8022_client(0xF0, sap_rcv);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header_length, 3);
  EXPECT_FALSE(register_8022_client(0xF0, sap_rcv));
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb_reserve(skb, 32);
  ::memcpy(skb_put(skb, 5), "hello", 5);
  skb->dev = &eth.dev;
  const unsigned char dest[6] = {0x02, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(c->request(c, skb, dest), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bytes(llc_sent_ui));  // the 802.3 length field, then f0 f0 03
  unregister_8022_client(c);
  // The SAP is closed with its client.
  c = register_8022_client(0xF0, sap_rcv);
  ASSERT_TRUE(c);
  unregister_8022_client(c);

  // Only Ethernet and loopback devices take an LLC header.
  eth.dev.type = 24;
  skb = alloc_skb(64, GFP_KERNEL);
  skb_reserve(skb, 32);
  skb->dev = &eth.dev;
  EXPECT_EQ(llc_mac_hdr_init(skb, eth.addr, dest), -EINVAL);
  kfree_skb(skb);
}

TEST_F(Llc, SnapClientsByIdentifier) {
  const unsigned char id[5] = {0x00, 0x00, 0x0c, 0x20, 0x00};
  datalink_client *c = register_snap_client(id, snap_client_rcv);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->header_length, 8);
  EXPECT_FALSE(register_snap_client(id, snap_client_rcv));
  receive(llc_snap_known);
  receive(llc_snap_unknown);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "snap payload");
  EXPECT_EQ(got[0].pt_type, htons(0x0005));

  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  skb_reserve(skb, 40);
  ::memcpy(skb_put(skb, 5), "hello", 5);
  skb->dev = &eth.dev;
  const unsigned char dest[6] = {0x02, 0, 0, 0, 0, 0x01};
  EXPECT_EQ(c->request(c, skb, dest), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bytes(llc_sent_snap));
  unregister_snap_client(c);

  // SAP 0xAA is taken for good: a second start-up fails.
  host::reset_printk();
  EXPECT_EQ(snap_init(), -EBUSY);
  EXPECT_TRUE(strstr(host::printk_messages.text, "SNAP - unable to register with 802.2"));
}

TEST_F(Llc, SpanningTreeAndGarpDispatch) {
  stp_proto stp = {.group_address = {}, .rcv = stp_rcv, .data = const_cast<char *>("stp")};
  stp_proto garp = {.group_address = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, .rcv = stp_rcv,
                    .data = const_cast<char *>("garp")};
  ASSERT_EQ(stp_proto_register(&stp), 0);
  receive(llc_bpdu);
  receive(llc_bpdu_ctrl13);  // not a UI frame
  receive(llc_garp_21);      // no GARP application yet: freed, not given to STP
  receive(llc_bpdu_other_host);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].who, "stp");
  EXPECT_EQ(got[0].data, bytes(llc_bpdu, 17));  // the BPDU after the LLC header

  got.clear();
  ASSERT_EQ(stp_proto_register(&garp), 0);
  receive(llc_garp_21);
  receive(llc_garp_22);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].who, "garp");

  // A group address outside 01:80:c2:00:00:20..2f has no slot.
  stp_proto bad = garp;
  bad.group_address[5] = 0x30;
  EXPECT_EQ(stp_proto_register(&bad), -EINVAL);

  // The length field rules: padding trimmed, a length below the header freed.
  got.clear();
  receive(llc_bpdu_padded);
  receive(llc_len_2);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, bytes(llc_bpdu, 17));

  stp_proto_unregister(&garp);
  stp_proto_unregister(&stp);
  // SAP 0x42 closed with the last application.
  got.clear();
  receive(llc_bpdu);
  EXPECT_TRUE(got.empty());
  llc_sap *sap = llc_sap_open(LLC_SAP_BSPAN, sap_rcv);
  ASSERT_TRUE(sap);
  llc_sap_put(sap);
}

}  // namespace
