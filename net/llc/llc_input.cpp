// Received 802.2 frames: trimmed to the 802.3 length field, then given to
// the station handler (DSAP 0) or to the open SAP of their DSAP, and to the
// type handler of their class when one is registered.
#include <net/dev_core.h>
#include <net/llc.h>
#include <zavik/etherdevice.h>
#include <zavik/init.h>
#include <zavik/netdevice.h>
#include <zavik/skbuff.h>

namespace zavik {

namespace {

llc_type_handler llc_type_handlers[2];
void (*llc_station_handler)(skbuff *skb);

// The destination class of a frame by its control field.
int llc_pdu_type(const skbuff *skb) {
  const auto *pdu = reinterpret_cast<const llc_pdu_sn *>(skb_network_header(skb));
  if ((pdu->ctrl_1 & LLC_PDU_TYPE_MASK) != LLC_PDU_TYPE_U)
    return LLC_DEST_CONN;  // I and S formats
  switch (pdu->ctrl_1 & LLC_U_PDU_CMD_MASK) {
    case 0x6C:  // SABME
    case 0x40:  // DISC
    case 0x60:  // UA
    case 0x0C:  // DM
    case 0x84:  // FRMR
      return LLC_DEST_CONN;
    case LLC_1_PDU_CMD_UI:
    case LLC_1_PDU_CMD_XID:
    case LLC_1_PDU_CMD_TEST:
      return LLC_DEST_SAP;
    default:
      return LLC_DEST_INVALID;
  }
}

// Takes the LLC header off; false when the frame is too short or its 802.3
// length field cannot be met.
bool llc_fixup_skb(skbuff *skb) {
  if (!pskb_may_pull(skb, sizeof(llc_pdu_un)))
    return false;
  const auto *pdu = reinterpret_cast<const llc_pdu_un *>(skb->data);
  unsigned llc_len = llc_pdu_len(pdu->ctrl_1);
  if (!pskb_may_pull(skb, llc_len))
    return false;
  skb->transport_header = static_cast<u16>(skb->transport_header + llc_len);
  skb_pull(skb, llc_len);
  if (skb->protocol == htons(ETH_P_802_2)) {
    const unsigned char *mac = skb_mac_header(skb);
    int data_size = ((mac[12] << 8) | mac[13]) - static_cast<int>(llc_len);
    if (data_size < 0 || !pskb_may_pull(skb, static_cast<unsigned>(data_size)))
      return false;
    if (pskb_trim_rcsum(skb, static_cast<unsigned>(data_size)))
      return false;
  }
  return true;
}

packet_type llc_packet_type = {.type = htons(ETH_P_802_2), .dev = nullptr, .func = llc_rcv, .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};
packet_type llc_tr_packet_type = {.type = htons(ETH_P_TR_802_2), .dev = nullptr, .func = llc_rcv, .id_match = nullptr, .af_packet_priv = nullptr, .list = {}};

}  // namespace

void llc_add_pack(int type, llc_type_handler handler) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
    llc_type_handlers[type - 1] = handler;
}

void llc_remove_pack(int type) {
  if (type == LLC_DEST_SAP || type == LLC_DEST_CONN)
    llc_type_handlers[type - 1] = nullptr;
  synchronize_net();
}

void llc_set_station_handler(void (*handler)(skbuff *skb)) {
  llc_station_handler = handler;
  if (!handler)
    synchronize_net();
}

int llc_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev) {
  if (skb->pkt_type == PACKET_OTHERHOST)
    goto drop;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb)
    return 0;
  skb_reset_network_header(skb);
  skb_reset_transport_header(skb);
  if (!llc_fixup_skb(skb))
    goto drop;
  {
    const auto *pdu = reinterpret_cast<const llc_pdu_un *>(skb_network_header(skb));
    if (pdu->dsap == LLC_SAP_NULL) {
      void (*station)(skbuff *) = llc_station_handler;
      if (!station)
        goto drop;
      station(skb);
      return 0;
    }
    llc_sap *sap = llc_sap_find(pdu->dsap);
    if (!sap)
      goto drop;
    int dest = llc_pdu_type(skb);
    llc_type_handler handler = dest == LLC_DEST_INVALID ? nullptr : llc_type_handlers[dest - 1];
    if (!handler) {
      if (sap->rcv_func)
        sap->rcv_func(skb, dev, pt, orig_dev);
      else
        kfree_skb(skb);
    } else {
      if (sap->rcv_func) {
        if (skbuff *cskb = skb_clone(skb, GFP_ATOMIC))
          sap->rcv_func(cskb, dev, pt, orig_dev);
      }
      handler(sap, skb);
    }
    llc_sap_put(sap);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

int llc_init() {
  dev_add_pack(&llc_packet_type);
  dev_add_pack(&llc_tr_packet_type);
  return 0;
}

void llc_exit() {
  dev_remove_pack(&llc_packet_type);
  dev_remove_pack(&llc_tr_packet_type);
}

subsys_initcall(llc_init);

}  // namespace zavik
