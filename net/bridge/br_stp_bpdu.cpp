// Spanning-tree PDUs on the wire: building configuration and topology-change
// BPDUs in 802.2 frames to the bridge group address, and the receive routine
// the LLC layer calls for SAP 0x42.
#include "br_private.h"

#include <net/llc.h>
#include <net/stp.h>
#include <zavik/inet.h>
#include <zavik/printk.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Turns a br_config_bpdu or a topology-change notice into bytes, puts LLC and Ethernet headers in
// front and queues the frame on the port's device; br_stp_rcv does the reverse for arriving
// frames. Both senders return silently unless the kernel itself runs spanning tree, and the
// receiver drops frames under the same condition. Sender and parser share one byte layout, so an
// offset changed in br_send_config_bpdu must change in br_parse_config_bpdu too. The receiver owns
// the buffer it is given and frees it on every path.
constexpr unsigned int LLC_RESERVE = 3;  // DSAP, SSAP, control
constexpr u32 TC_PRIO_CONTROL = 7;

void br_set_ticks(unsigned char *dest, unsigned long j) { put_be16(br_ticks_to_bpdu(j), dest); }

void put_id(unsigned char *dest, const bridge_id &id) { memcpy(dest, &id, sizeof(id)); }

void br_send_bpdu(net_bridge_port *p, const unsigned char *data, unsigned int length) {
  net_device *dev = p->dev;
  // 14 bytes of Ethernet header, 3 of LLC and 16 spare, 33 in all, so both headers can be pushed
  // in front of the payload without moving it.
  unsigned int headroom = ETH_HLEN + LLC_RESERVE + 16;
  skbuff *skb = alloc_skb(headroom + length, GFP_ATOMIC);
  if (!skb)
    return;
  skb->dev = dev;
  skb->protocol = htons(ETH_P_802_2);
  skb->priority = TC_PRIO_CONTROL;
  skb_reserve(skb, static_cast<int>(headroom));
  memcpy(skb_put(skb, length), data, length);
  u8 *llc = skb_push(skb, LLC_RESERVE);
  llc[0] = LLC_SAP_BSPAN;
  llc[1] = LLC_SAP_BSPAN;  // a command
  llc[2] = LLC_PDU_UI_CTRL;
  // Marks the LLC bytes, so it must run before llc_mac_hdr_init pushes the Ethernet header; the
  // MAC header is marked after that push.
  skb_reset_network_header(skb);
  if (llc_mac_hdr_init(skb, dev->dev_addr, p->br->group_addr)) {
    kfree_skb(skb);
    return;
  }
  skb_reset_mac_header(skb);
  (void)dev_queue_xmit(skb);
}

}  // namespace

void br_parse_config_bpdu(const unsigned char *buf, br_config_bpdu *bpdu) {
  // A flags byte of 0x81 sets both fields and 0x80 only the acknowledgement; the bits between are
  // ignored.
  bpdu->topology_change = (buf[4] & 0x01) ? 1 : 0;
  bpdu->topology_change_ack = (buf[4] & 0x80) ? 1 : 0;
  memcpy(&bpdu->root, buf + 5, sizeof(bridge_id));
  bpdu->root_path_cost = static_cast<int>(get_be32(buf + 13));
  memcpy(&bpdu->bridge_id_, buf + 17, sizeof(bridge_id));
  bpdu->port_id_ = get_be16(buf + 25);
  bpdu->message_age = br_get_ticks(buf + 27);
  bpdu->max_age = br_get_ticks(buf + 29);
  bpdu->hello_time = br_get_ticks(buf + 31);
  bpdu->forward_delay = br_get_ticks(buf + 33);
}

void br_send_config_bpdu(net_bridge_port *p, const br_config_bpdu *bpdu) {
  if (p->br->stp_enabled != BR_KERNEL_STP)
    return;
  unsigned char buf[BR_CONFIG_BPDU_LEN];
  buf[0] = 0;
  buf[1] = 0;
  buf[2] = 0;
  buf[3] = BPDU_TYPE_CONFIG;
  buf[4] = static_cast<unsigned char>((bpdu->topology_change ? 0x01 : 0) | (bpdu->topology_change_ack ? 0x80 : 0));
  put_id(buf + 5, bpdu->root);
  put_be32(static_cast<u32>(bpdu->root_path_cost), buf + 13);
  put_id(buf + 17, bpdu->bridge_id_);
  put_be16(bpdu->port_id_, buf + 25);
  br_set_ticks(buf + 27, static_cast<unsigned long>(bpdu->message_age));
  br_set_ticks(buf + 29, static_cast<unsigned long>(bpdu->max_age));
  br_set_ticks(buf + 31, static_cast<unsigned long>(bpdu->hello_time));
  br_set_ticks(buf + 33, static_cast<unsigned long>(bpdu->forward_delay));
  br_send_bpdu(p, buf, BR_CONFIG_BPDU_LEN);
}

void br_send_tcn_bpdu(net_bridge_port *p) {
  if (p->br->stp_enabled != BR_KERNEL_STP)
    return;
  const unsigned char buf[4] = {0, 0, 0, BPDU_TYPE_TCN};
  br_send_bpdu(p, buf, sizeof(buf));
}

void br_stp_rcv(const stp_proto *, skbuff *skb, net_device *dev) {
  if (!pskb_may_pull(skb, 4))
    goto err;
  {
    const unsigned char *buf = skb->data;
    // Protocol identifier 0 and version 0.
    if (buf[0] != 0 || buf[1] != 0 || buf[2] != 0)
      goto err;
    net_bridge_port *p = br_port_get_check_rcu(dev);
    if (!p)
      goto err;
    net_bridge *br = p->br;
    // Leaving the inner block, by goto as well, releases the lock before the buffer is freed.
    bh_guard lock;  // the bridge lock
    if (br->stp_enabled != BR_KERNEL_STP || !(br->dev->flags & IFF_UP) || p->state == BR_STATE_DISABLED ||
        !ether_addr_equal(eth_hdr(skb)->h_dest, br->group_addr))
      goto err;
    // The guard acts before the BPDU type is looked at; once the port is disabled, the state test
    // above drops later frames.
    if (p->flags & BR_BPDU_GUARD) {
      pr_notice("%s: BPDU received on blocked port %u(%s)\n", br->dev->name, p->port_no, p->dev->name);
      br_stp_disable_port(p);
      goto err;
    }
    if (buf[3] == BPDU_TYPE_CONFIG) {
      if (!pskb_may_pull(skb, BR_CONFIG_BPDU_LEN))
        goto err;
      br_config_bpdu bpdu;
      // The second pull may have moved the data, so parsing starts from skb->data and not from the
      // older buf.
      br_parse_config_bpdu(skb->data, &bpdu);
      // Information past its own limit never reaches the protocol: age 21 with limit 20 is
      // dropped, 20 with 20 passes.
      if (bpdu.message_age > bpdu.max_age) {
        if (net_ratelimit())
          pr_notice("%s: port %u config from %pM (message_age %ul > max_age %ul)\n", br->dev->name, p->port_no,
                    eth_hdr(skb)->h_source, bpdu.message_age, bpdu.max_age);
        goto err;
      }
      br_received_config_bpdu(p, &bpdu);
    } else if (buf[3] == BPDU_TYPE_TCN) {
      br_received_tcn_bpdu(p);
    }
  }
err:
  kfree_skb(skb);
}

}  // namespace zavik
