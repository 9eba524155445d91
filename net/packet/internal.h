// Packet sockets: the socket record, the ring and fanout records and the
// user-visible layouts shared by the socket, ring and fanout halves.
#pragma once

#include <net/dev_core.h>
#include <net/sock.h>
#include <zavik/completion.h>
#include <zavik/list.h>
#include <zavik/mutex.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct bpf_prog;
struct seq_file;

namespace packet {

inline constexpr int AF_PACKET = 17;
inline constexpr int SOL_PACKET = 263;
inline constexpr u32 DEFAULT_TYPE_MASK = 0xFFFFFFDFu;  // every packet type but looped back

// Socket option numbers of level 263.
enum : int {
  OPT_ADD_MEMBERSHIP = 1,
  OPT_DROP_MEMBERSHIP = 2,
  OPT_RX_RING = 5,
  OPT_STATISTICS = 6,
  OPT_COPY_THRESH = 7,
  OPT_AUXDATA = 8,
  OPT_ORIGDEV = 9,
  OPT_VERSION = 10,
  OPT_HDRLEN = 11,
  OPT_RESERVE = 12,
  OPT_TX_RING = 13,
  OPT_LOSS = 14,
  OPT_VNET_HDR = 15,
  OPT_TIMESTAMP = 17,
  OPT_FANOUT = 18,
  OPT_TX_HAS_OFF = 19,
  OPT_QDISC_BYPASS = 20,
  OPT_ROLLOVER_STATS = 21,
  OPT_FANOUT_DATA = 22,
  OPT_RECV_TYPE = 23,
};

// Ring status bits.
inline constexpr u32 RING_STATUS_KERNEL = 0, RING_STATUS_USER = 0x1, RING_STATUS_COPY = 0x2,
                     RING_STATUS_LOSING = 0x4, RING_STATUS_CSUMNOTREADY = 0x8, RING_STATUS_VLAN_VALID = 0x10,
                     RING_STATUS_BLK_TMO = 0x20, RING_STATUS_VLAN_TPID_VALID = 0x40,
                     RING_STATUS_CSUM_VALID = 0x80, RING_STATUS_TS_SOFTWARE = 0x20000000,
                     RING_STATUS_TS_RAW_HARDWARE = 0x80000000u;
inline constexpr u32 RING_STATUS_AVAILABLE = 0, RING_STATUS_SEND_REQUEST = 1, RING_STATUS_SENDING = 2,
                     RING_STATUS_WRONG_FORMAT = 4;
enum ring_version_t : int { RING_V1 = 0, RING_V2 = 1, RING_V3 = 2 };

// The link-level address (20 bytes).
struct link_sockaddr {
  u16 family;
  __be16 protocol;
  s32 ifindex;
  u16 hatype;
  u8 pkttype;
  u8 halen;
  u8 addr[8];
};
static_assert(sizeof(link_sockaddr) == 20, "link-level address is 20 bytes");

// The address of the device-named type (18 bytes).
struct device_sockaddr {
  u16 family;
  char device[14];
  __be16 protocol;
};
static_assert(sizeof(device_sockaddr) == 18, "device address is 18 bytes");

struct auxdata_msg {
  u32 rf_status, rf_len, rf_snaplen;
  u16 rf_mac, rf_net, rf_vlan_tci, rf_vlan_tpid;
};
static_assert(sizeof(auxdata_msg) == 20, "auxiliary record is 20 bytes");

// The 10-byte network-device header of option 15.
struct vnet_hdr {
  u8 flags;
  u8 gso_type;
  u16 hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(vnet_hdr) == 10, "device header is 10 bytes");
inline constexpr u8 VNET_F_NEEDS_CSUM = 1, VNET_F_DATA_VALID = 2;
inline constexpr u8 VNET_GSO_NONE = 0, VNET_GSO_TCPV4 = 1, VNET_GSO_UDP = 3, VNET_GSO_TCPV6 = 4,
                    VNET_GSO_ECN = 0x80;

// Ring request of options 5 and 13.
struct ring_req {
  u32 rr_block_size, rr_block_count, rr_frame_size, rr_frame_count;
  u32 rr_retire_timeout, rr_priv_size, rr_feature_word;
};
static_assert(sizeof(ring_req) == 28, "version-3 request is 28 bytes");

// Frame headers of the three ring versions.
struct v1_hdr {
  u32 rf_status, rf_len, rf_snaplen;
  u16 rf_mac, rf_net;
  u32 rf_sec, rf_usec;
};
struct v2_hdr {
  u32 rf_status, rf_len, rf_snaplen;
  u16 rf_mac, rf_net;
  u32 rf_sec, rf_nsec;
  u16 rf_vlan_tci, rf_vlan_tpid;
  u8 rf_padding[4];
};
struct v3_hdr {
  u32 rf_next_offset, rf_sec, rf_nsec, rf_snaplen, rf_len, rf_status;
  u16 rf_mac, rf_net;
  u32 rf_rxhash, rf_vlan_tci;
  u16 rf_vlan_tpid, rf_pad16;
  u8 rf_padding[8];
};
static_assert(sizeof(v1_hdr) == 24 && sizeof(v2_hdr) == 32 && sizeof(v3_hdr) == 48, "ring header sizes");

struct block_desc {
  u32 version, offset_to_priv;
  u32 block_status, num_pkts, offset_to_first_pkt, blk_len;
  alignas(8) u64 seq_num;
  u32 ts_first_sec, ts_first_nsec, ts_last_sec, ts_last_nsec;
};
static_assert(sizeof(block_desc) == 48, "block descriptor is 48 bytes");
inline constexpr u32 BLK_HDR_LEN = 48;

struct packet_sock;

struct block_core {
  char **block_vec;
  u32 feature_word;
  u32 hdrlen;
  u8 frozen;
  u8 timer_stopping;
  u16 active_block;
  u16 priv_size;
  u16 timer_block;
  char *block_start, *block_end;
  int block_size;
  u32 max_frame_len;
  u32 block_count;
  u64 next_seq_num;
  char *last_packet, *next_packet;
  skbuff *current_frame;
  atomic_t fills_in_progress;
  u16 retire_timeout_ms;
  u16 version;
  unsigned long retire_timeout_ticks;
  timer_list retire_timer;
};

struct packet_ring {
  char **blocks;
  u32 head;
  u32 frames_per_block;
  u32 frame_size;
  u32 frame_max;
  u32 block_order;
  u32 block_pages;
  u32 block_count;
  u32 tx_pending;  // one processor: a plain counter
  unsigned long *rx_owner_map;
  block_core bc;
};

struct rollover_record {
  int last_index;
  atomic_t num, num_huge, num_failed;
  alignas(32) u32 history[8];
};

struct fanout_group;

struct packet_membership {
  packet_membership *next;
  int ifindex;
  int count;
  u16 type;
  u16 alen;
  u8 addr[32];
};

struct rx_stats_t {
  u32 st_packets, st_drops, st_freeze_count;
};

struct packet_sock {
  struct sock sk;
  fanout_group *fanout;
  rx_stats_t rx_stats;
  packet_ring rx_ring;
  packet_ring tx_ring;
  int copy_threshold;
  mutex pg_vec_lock;
  unsigned int hook_active : 1, want_auxdata : 1, report_orig_dev : 1, vnet_header : 1, tx_skip_malformed : 1,
      tx_has_offset : 1;
  int rx_pressure;
  int bound_ifindex;
  __be16 bound_protocol;
  rollover_record *rollover;
  packet_membership *memberships;
  atomic_t map_count;
  int ring_version;
  unsigned int ring_hdrlen;
  unsigned int ring_reserve;
  unsigned int ring_tstamp_flags;
  completion tx_done;
  net_device *cached_dev;
  int (*xmit_fn)(skbuff *skb);
  packet_type rx_hook;
  u32 pkt_type_mask;
  list_head node;  // on the namespace's list
  bool clamp_logged;
  bool vso_logged;
};

inline packet_sock *pkt_sk(struct sock *sk) { return reinterpret_cast<packet_sock *>(sk); }

// Room classes.
enum room_t : int { ROOM_NONE = 0, ROOM_LOW = 1, ROOM_NORMAL = 2 };

// The socket half (af_packet.cpp).
void register_prot_hook(struct sock *sk);
void unregister_prot_hook(struct sock *sk, bool sync);
int packet_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int packet_rcv_has_room(packet_sock *po, skbuff *skb);
int packet_direct_xmit(skbuff *skb);
unsigned int run_filter(skbuff *skb, const struct sock *sk, unsigned int res);
// Moves the data pointer to where the socket's type reads from and runs the
// socket's filter: the snap length it allows, 0 to drop.
unsigned int packet_rcv_prepare(skbuff *skb, net_device *dev, struct sock *sk);
// Gives a shared frame back the data pointer and length prepare moved, and
// frees it (as dropped or as consumed).
void packet_rcv_discard(skbuff *skb, u8 *head, unsigned int len, bool dropped);
// The checksum bits of the ring status for a frame.
u32 packet_csum_status(const skbuff *skb);
int packet_snd_vnet_parse(msghdr *msg, size_t *len, vnet_hdr *vh);
int packet_vnet_to_skb(skbuff *skb, const vnet_hdr *vh);
int packet_vnet_from_skb(const skbuff *skb, vnet_hdr *vh);
int packet_check_raw_header(net_device *dev, const char *ll, unsigned int len, int reserve, struct sock *sk);
bool packet_extra_vlan_len_allowed(const net_device *dev, skbuff *skb);
void packet_fill_ll(skbuff *skb, link_sockaddr *sll, const packet_sock *po, net_device *dev, net_device *orig_dev);
void packet_locate_transport(skbuff *skb, int hlen);
void drop_route_and_tracking(skbuff *skb);
// The send cookie from the socket and the socket-level control messages.
int packet_cmsg(struct sock *sk, msghdr *msg, sockcm_cookie *sockc);
net_device *packet_send_device(packet_sock *po, msghdr *msg, __be16 *proto, unsigned char **addr, int *err);

// The ring half (packet_ring.cpp).
int packet_set_ring(struct sock *sk, const ring_req *req, bool closing, bool tx);
int packet_mmap(file *f, socket *sock, vm_area_struct *vma);
int tpacket_rcv(skbuff *skb, net_device *dev, packet_type *pt, net_device *orig_dev);
int tpacket_snd(packet_sock *po, msghdr *msg);
int ring_room(packet_sock *po, skbuff *skb);
bool rx_ring_readable(packet_sock *po);
bool tx_ring_writable(packet_sock *po);

// Status words and hand-over (ring_status.cpp).
void __packet_set_status(packet_sock *po, void *frame, u32 status);
u32 __packet_get_status(const packet_sock *po, const void *frame);
void ring_flush_page(const void *addr);
void ring_flush_range(const char *start, const char *end);
// The frame's bytes up to data_end, then its status word.
void ring_hand_over_frame(packet_sock *po, void *frame, const char *data_end, u32 status);
// The block's pages after the first, then its status word with the first page.
void ring_hand_over_block(block_desc *b, u32 status);
u32 ring_block_status(const block_desc *b);
// A block's retire timeout for a link of speed Mb/s (0 or unknown: none).
unsigned int retire_timeout_ms(u32 speed, u32 block_size);

// The link speed in Mb/s from the device's link settings, 0 when unknown
// (packet_speed.cpp; called under the routing lock).
u32 packet_link_speed(net_device *dev);

// The fanout half (packet_fanout.cpp).
int fanout_add(struct sock *sk, u16 id, u16 type_flags);
void fanout_link(struct sock *sk, packet_sock *po);
void fanout_unlink(struct sock *sk, packet_sock *po);
fanout_group *fanout_release(struct sock *sk);
void fanout_release_data(fanout_group *f);
int fanout_set_data(packet_sock *po, char __user *data, unsigned int len);
u32 fanout_option_value(const packet_sock *po);

}  // namespace packet
}  // namespace zavik
