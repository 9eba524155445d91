// The 802.2 logical link control layer as far as this system uses it:
// service access points (SAPs) that receive frames by destination SAP, the
// type-1 unnumbered-information (UI) frames senders build, and the
// registration points of connection-mode LLC, which stay empty.
#pragma once

#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/types.h>

namespace zavik {

struct skbuff;
struct net_device;
struct packet_type;

inline constexpr u8 LLC_SAP_STATE_ACTIVE = 2;
inline constexpr u8 LLC_SAP_NULL = 0x00;
inline constexpr u8 LLC_SAP_BSPAN = 0x42;  // spanning-tree PDUs
inline constexpr u8 LLC_SAP_SNAP = 0xAA;
inline constexpr unsigned LLC_SK_LADDR_HASH_ENTRIES = 64;
inline constexpr unsigned LLC_SK_DEV_HASH_ENTRIES = 64;

// Destination classes of received frames, the index of their type handler.
inline constexpr int LLC_DEST_INVALID = 0;
inline constexpr int LLC_DEST_SAP = 1;   // connectionless: UI, XID, TEST
inline constexpr int LLC_DEST_CONN = 2;  // connection mode

// The LLC header: DSAP, SSAP, control byte 1 and, for I- and S-format
// frames, control byte 2.
struct llc_pdu_un {
  u8 dsap;
  u8 ssap;
  u8 ctrl_1;
};
struct llc_pdu_sn {
  u8 dsap;
  u8 ssap;
  u8 ctrl_1;
  u8 ctrl_2;
};
inline constexpr u8 LLC_PDU_TYPE_MASK = 0x03;
inline constexpr u8 LLC_PDU_TYPE_U = 0x03;
inline constexpr u8 LLC_U_PDU_CMD_MASK = 0xEC;
inline constexpr u8 LLC_1_PDU_CMD_UI = 0x00;
inline constexpr u8 LLC_1_PDU_CMD_XID = 0xAC;
inline constexpr u8 LLC_1_PDU_CMD_TEST = 0xE0;
inline constexpr u8 LLC_PDU_CMD = 0x00;  // command/response bit clear
inline constexpr u8 LLC_PDU_UI_CTRL = 0x03;

// A header's length: 3 bytes for U-format frames, 4 for the others.
inline unsigned llc_pdu_len(u8 ctrl_1) { return (ctrl_1 & LLC_PDU_TYPE_MASK) == LLC_PDU_TYPE_U ? 3 : 4; }

// A chain end marker of the connection-mode hashes: no entries, the value
// 2i + 1 naming the chain.
struct llc_nulls_head {
  uintptr_t first;
};

struct llc_addr {
  u8 lsap;
  u8 mac[6];
};

struct llc_sap {
  u8 state;
  u8 p_bit;
  u8 f_bit;
  refcount_t refcnt;
  int (*rcv_func)(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
  llc_addr laddr;
  list_head node;
  s32 sk_count;
  llc_nulls_head sk_laddr_hash[LLC_SK_LADDR_HASH_ENTRIES];
  llc_nulls_head sk_dev_hash[LLC_SK_DEV_HASH_ENTRIES];
  rcu_head rcu;
};

using llc_type_handler = void (*)(llc_sap *sap, skbuff *skb);

llc_sap *llc_sap_open(u8 lsap, int (*rcv)(skbuff *, net_device *, packet_type *, net_device *));
llc_sap *llc_sap_find(u8 lsap);
void llc_sap_close(llc_sap *sap);
inline void llc_sap_hold(llc_sap *sap) { refcount_inc(&sap->refcnt); }
// Drops a reference; the last one closes the SAP.
inline void llc_sap_put(llc_sap *sap) {
  if (refcount_dec_and_test(&sap->refcnt))
    llc_sap_close(sap);
}

void llc_add_pack(int type, llc_type_handler handler);
void llc_remove_pack(int type);
void llc_set_station_handler(void (*handler)(skbuff *skb));
int llc_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int llc_mac_hdr_init(skbuff *skb, const unsigned char *sa, const unsigned char *da);
int llc_build_and_send_ui_pkt(llc_sap *sap, skbuff *skb, const unsigned char *dmac, unsigned char dsap);

// The receive hooks for 802.2 frames; added by llc_init.
int llc_init();
void llc_exit();

}  // namespace zavik
