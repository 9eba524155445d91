// Type-1 unnumbered-information frames: the 3-byte LLC header and an
// Ethernet header whose type field carries the frame's length.
#include <net/dev_core.h>
#include <net/llc.h>
#include <zavik/etherdevice.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

int llc_mac_hdr_init(skbuff *skb, const unsigned char *sa, const unsigned char *da) {
  net_device *dev = skb->dev;
  if (dev->type != ARPHRD_ETHER && dev->type != ARPHRD_LOOPBACK)
    return -EINVAL;
  if (!dev->header_ops_ || !dev->header_ops_->create)
    return 0;
  int rc = dev->header_ops_->create(skb, dev, ETH_P_802_2, da, sa, skb->len);
  return rc > 0 ? 0 : rc;
}

int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const unsigned char *dmac, unsigned char dsap) {
  auto *pdu = reinterpret_cast<llc_pdu_un *>(skb_push(skb, sizeof(llc_pdu_un)));
  pdu->dsap = dsap;
  pdu->ssap = static_cast<u8>((sap->laddr.lsap & ~1u) | LLC_PDU_CMD);
  pdu->ctrl_1 = LLC_PDU_UI_CTRL;
  skb_reset_network_header(skb);
  int rc = llc_mac_hdr_init(skb, skb->dev->dev_addr, dmac);
  if (rc) {
    kfree_skb(skb);
    return rc;
  }
  return dev_queue_xmit(skb);
}

}  // namespace zavik
