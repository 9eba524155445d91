/* Packet sockets beyond the C library's <netpacket/packet.h>: the record of
 * the PACKET_AUXDATA control message and its status bits. */
#ifndef ZAVIK_USER_KERNEL_IF_PACKET_H
#define ZAVIK_USER_KERNEL_IF_PACKET_H

#include <kernel/types.h>
#include <netpacket/packet.h>

struct tpacket_auxdata {
	__u32 tp_status;
	__u32 tp_len;     /* the frame's length */
	__u32 tp_snaplen; /* the bytes captured */
	__u16 tp_mac;
	__u16 tp_net;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
};

#define TP_STATUS_USER (1 << 0)
#define TP_STATUS_COPY (1 << 1)
#define TP_STATUS_LOSING (1 << 2)
#define TP_STATUS_CSUMNOTREADY (1 << 3) /* the checksum is still to be computed */
#define TP_STATUS_VLAN_VALID (1 << 4)
#define TP_STATUS_BLK_TMO (1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#define TP_STATUS_CSUM_VALID (1 << 7)

#endif
