// The 802.2 layer on eth0 with a host peer: a spanning-tree application
// counts the bridge PDUs the peer sends (a wrong control byte and a GARP
// address without an application are freed before it), then a UI frame is
// sent from SAP 0x42 for the peer's capture.
#include <net/dev_core.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <net/stp.h>
#include <zavik/delay.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/printk.h>
#include <zavik/rtnetlink.h>
#include <zavik/selftest.h>
#include <zavik/skbuff.h>
#include <zavik/string.h>

namespace zavik {

namespace {

unsigned stp_seen;
unsigned stp_wrong;  // PDUs the application should never have been given

void stp_count(const stp_proto *, skbuff *skb, net_device *) {
  const auto *pdu = reinterpret_cast<const llc_pdu_un *>(skb_network_header(skb));
  if (pdu->ctrl_1 != LLC_PDU_UI_CTRL || eth_hdr(skb)->h_dest[5] != 0)
    stp_wrong++;
  else
    stp_seen++;
  kfree_skb(skb);
}

}  // namespace

ZAVIK_SELFTEST(llc_peer, selftest_stage::late) {
  net_device *dev = dev_get_by_name(&init_net, "eth0");
  SELFTEST_CHECK(dev);
  scope_exit put([&] { dev_put(dev); });
  rtnl_lock();
  int err = dev_open(dev);
  rtnl_unlock();
  SELFTEST_CHECK_EQ(err, 0);
  for (int i = 0; i < 5000 && (!netif_carrier_ok(dev) || dev->qdisc == &noop_qdisc); i++)
    msleep(1);
  SELFTEST_CHECK(netif_carrier_ok(dev));

  stp_proto stp = {.group_address = {}, .rcv = stp_count, .data = nullptr};
  stp_seen = stp_wrong = 0;
  SELFTEST_CHECK_EQ(stp_proto_register(&stp), 0);
  scope_exit unregister([&] { stp_proto_unregister(&stp); });
  pr_info("llc selftest: ready\n");
  // The peer sends a good PDU, the two refused ones, then a good one.
  for (int i = 0; i < 30000 && stp_seen < 2; i++)
    msleep(1);
  msleep(200);
  pr_info("llc selftest: received %u, wrongly %u\n", stp_seen, stp_wrong);
  SELFTEST_CHECK_EQ(stp_seen, 2u);
  SELFTEST_CHECK_EQ(stp_wrong, 0u);

  llc_sap *sap = llc_sap_find(LLC_SAP_BSPAN);
  SELFTEST_CHECK(sap);
  static const char payload[] = "bridge pdu from the board";
  const unsigned room = 16u + dev->hard_header_len + dev->needed_headroom + 3;  // link and LLC headers
  skbuff *skb = alloc_skb(room + sizeof(payload), GFP_KERNEL);
  SELFTEST_CHECK(skb);
  skb_reserve(skb, static_cast<int>(room));
  memcpy(skb_put(skb, sizeof(payload)), payload, sizeof(payload));
  skb->dev = dev;
  static const u8 group[ETH_ALEN] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
  err = llc_build_and_send_ui_pkt(sap, skb, group, LLC_SAP_BSPAN);
  llc_sap_put(sap);
  SELFTEST_CHECK_EQ(err, NET_XMIT_SUCCESS);
  msleep(300);
  pr_info("llc selftest: sent\n");
  return 0;
}

}  // namespace zavik
