// The network device: the record every interface is, its driver operation
// table, transmit queues, hardware-address lists, upper and lower links, the
// device notifier chain and the operations that register, look up and change
// devices. Configuration changes run under RTNL (rtnetlink.h).
#pragma once

#include <zavik/atomic.h>
#include <zavik/bitops.h>
#include <zavik/device.h>
#include <zavik/dynamic_queue_limits.h>
#include <zavik/irqflags.h>
#include <zavik/list.h>
#include <zavik/notifier.h>
#include <zavik/printk.h>
#include <zavik/seqlock.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct net_device;
struct neighbour;
struct hh_cache;
struct ethtool_ops;
struct phy_device;
struct Qdisc;
struct bpf_prog;
struct napi_struct;
struct switchdev_ops;

inline constexpr int IFNAMSIZ = 16;
inline constexpr int IFALIASZ = 256;
inline constexpr int MAX_ADDR_LEN = 32;
inline constexpr int NETDEV_HASHBITS = 8;
inline constexpr int NETDEV_HASHENTRIES = 1 << NETDEV_HASHBITS;
inline constexpr int NETDEV_ALIGN = 32;

// ---- Feature bits ---------------------------------------------------------------

using netdev_features_t = u64;

enum : int {
  NETIF_F_SG_BIT,
  NETIF_F_IP_CSUM_BIT,
  __UNUSED_NETIF_F_1,
  NETIF_F_HW_CSUM_BIT,
  NETIF_F_IPV6_CSUM_BIT,
  NETIF_F_HIGHDMA_BIT,
  NETIF_F_FRAGLIST_BIT,
  NETIF_F_HW_VLAN_CTAG_TX_BIT,
  NETIF_F_HW_VLAN_CTAG_RX_BIT,
  NETIF_F_HW_VLAN_CTAG_FILTER_BIT,
  NETIF_F_VLAN_CHALLENGED_BIT,
  NETIF_F_GSO_BIT,
  NETIF_F_LLTX_BIT,
  NETIF_F_NETNS_LOCAL_BIT,
  NETIF_F_GRO_BIT,
  NETIF_F_LRO_BIT,
  // One bit per segmentation type, in the order of the packet's GSO type bits.
  NETIF_F_GSO_SHIFT,
  NETIF_F_TSO_BIT = NETIF_F_GSO_SHIFT,
  NETIF_F_GSO_ROBUST_BIT,
  NETIF_F_TSO_ECN_BIT,
  NETIF_F_TSO_MANGLEID_BIT,
  NETIF_F_TSO6_BIT,
  NETIF_F_FSO_BIT,
  NETIF_F_GSO_GRE_BIT,
  NETIF_F_GSO_GRE_CSUM_BIT,
  NETIF_F_GSO_IPXIP4_BIT,
  NETIF_F_GSO_IPXIP6_BIT,
  NETIF_F_GSO_UDP_TUNNEL_BIT,
  NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT,
  NETIF_F_GSO_PARTIAL_BIT,
  NETIF_F_GSO_TUNNEL_REMCSUM_BIT,
  NETIF_F_GSO_SCTP_BIT,
  NETIF_F_GSO_ESP_BIT,
  NETIF_F_GSO_LAST = NETIF_F_GSO_ESP_BIT,
  NETIF_F_FCOE_CRC_BIT,
  NETIF_F_SCTP_CRC_BIT,
  NETIF_F_FCOE_MTU_BIT,
  NETIF_F_NTUPLE_BIT,
  NETIF_F_RXHASH_BIT,
  NETIF_F_RXCSUM_BIT,
  NETIF_F_NOCACHE_COPY_BIT,
  NETIF_F_LOOPBACK_BIT,
  NETIF_F_RXFCS_BIT,
  NETIF_F_RXALL_BIT,
  NETIF_F_HW_VLAN_STAG_TX_BIT,
  NETIF_F_HW_VLAN_STAG_RX_BIT,
  NETIF_F_HW_VLAN_STAG_FILTER_BIT,
  NETIF_F_HW_L2FW_DOFFLOAD_BIT,
  NETIF_F_HW_TC_BIT,
  NETIF_F_HW_ESP_BIT,
  NETIF_F_HW_ESP_TX_CSUM_BIT,
  NETIF_F_RX_UDP_TUNNEL_PORT_BIT,
  NETDEV_FEATURE_COUNT
};

constexpr netdev_features_t NETIF_F(int bit) { return netdev_features_t{1} << bit; }
inline constexpr netdev_features_t NETIF_F_SG = NETIF_F(NETIF_F_SG_BIT);
inline constexpr netdev_features_t NETIF_F_IP_CSUM = NETIF_F(NETIF_F_IP_CSUM_BIT);
inline constexpr netdev_features_t NETIF_F_HW_CSUM = NETIF_F(NETIF_F_HW_CSUM_BIT);
inline constexpr netdev_features_t NETIF_F_IPV6_CSUM = NETIF_F(NETIF_F_IPV6_CSUM_BIT);
inline constexpr netdev_features_t NETIF_F_HIGHDMA = NETIF_F(NETIF_F_HIGHDMA_BIT);
inline constexpr netdev_features_t NETIF_F_FRAGLIST = NETIF_F(NETIF_F_FRAGLIST_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_TX = NETIF_F(NETIF_F_HW_VLAN_CTAG_TX_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_RX = NETIF_F(NETIF_F_HW_VLAN_CTAG_RX_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_CTAG_FILTER = NETIF_F(NETIF_F_HW_VLAN_CTAG_FILTER_BIT);
inline constexpr netdev_features_t NETIF_F_VLAN_CHALLENGED = NETIF_F(NETIF_F_VLAN_CHALLENGED_BIT);
inline constexpr netdev_features_t NETIF_F_GSO = NETIF_F(NETIF_F_GSO_BIT);
inline constexpr netdev_features_t NETIF_F_LLTX = NETIF_F(NETIF_F_LLTX_BIT);
inline constexpr netdev_features_t NETIF_F_NETNS_LOCAL = NETIF_F(NETIF_F_NETNS_LOCAL_BIT);
inline constexpr netdev_features_t NETIF_F_GRO = NETIF_F(NETIF_F_GRO_BIT);
inline constexpr netdev_features_t NETIF_F_LRO = NETIF_F(NETIF_F_LRO_BIT);
inline constexpr netdev_features_t NETIF_F_TSO = NETIF_F(NETIF_F_TSO_BIT);
inline constexpr netdev_features_t NETIF_F_GSO_ROBUST = NETIF_F(NETIF_F_GSO_ROBUST_BIT);
inline constexpr netdev_features_t NETIF_F_TSO_ECN = NETIF_F(NETIF_F_TSO_ECN_BIT);
inline constexpr netdev_features_t NETIF_F_TSO_MANGLEID = NETIF_F(NETIF_F_TSO_MANGLEID_BIT);
inline constexpr netdev_features_t NETIF_F_TSO6 = NETIF_F(NETIF_F_TSO6_BIT);
inline constexpr netdev_features_t NETIF_F_FSO = NETIF_F(NETIF_F_FSO_BIT);
inline constexpr netdev_features_t NETIF_F_GSO_PARTIAL = NETIF_F(NETIF_F_GSO_PARTIAL_BIT);
inline constexpr netdev_features_t NETIF_F_SCTP_CRC = NETIF_F(NETIF_F_SCTP_CRC_BIT);
inline constexpr netdev_features_t NETIF_F_RXCSUM = NETIF_F(NETIF_F_RXCSUM_BIT);
inline constexpr netdev_features_t NETIF_F_NOCACHE_COPY = NETIF_F(NETIF_F_NOCACHE_COPY_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_TX = NETIF_F(NETIF_F_HW_VLAN_STAG_TX_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_RX = NETIF_F(NETIF_F_HW_VLAN_STAG_RX_BIT);
inline constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_FILTER = NETIF_F(NETIF_F_HW_VLAN_STAG_FILTER_BIT);
inline constexpr netdev_features_t NETIF_F_RX_UDP_TUNNEL_PORT = NETIF_F(NETIF_F_RX_UDP_TUNNEL_PORT_BIT);
inline constexpr netdev_features_t NETIF_F_SOFT_FEATURES = NETIF_F_GSO | NETIF_F_GRO;
inline constexpr netdev_features_t NETIF_F_ALL_TSO = NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID;
// The segmentation the stack can do in software.
inline constexpr netdev_features_t NETIF_F_GSO_SOFTWARE = NETIF_F_ALL_TSO | NETIF_F(NETIF_F_GSO_SCTP_BIT);
inline constexpr netdev_features_t NETIF_F_GSO_MASK =
    ((netdev_features_t{1} << (NETIF_F_GSO_LAST + 1)) - 1) & ~((netdev_features_t{1} << NETIF_F_GSO_SHIFT) - 1);
inline constexpr netdev_features_t NETIF_F_CSUM_MASK =
    NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM;
inline constexpr netdev_features_t NETIF_F_ONE_FOR_ALL =
    NETIF_F_GSO_MASK | NETIF_F_GSO_ROBUST | NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_VLAN_CHALLENGED;
inline constexpr netdev_features_t NETIF_F_ALL_FOR_ALL = NETIF_F_NOCACHE_COPY | NETIF_F_FSO;

// ---- Interface and private flags --------------------------------------------------

inline constexpr unsigned int IFF_UP = 0x1;
inline constexpr unsigned int IFF_BROADCAST = 0x2;
inline constexpr unsigned int IFF_DEBUG = 0x4;
inline constexpr unsigned int IFF_LOOPBACK = 0x8;
inline constexpr unsigned int IFF_POINTOPOINT = 0x10;
inline constexpr unsigned int IFF_NOTRAILERS = 0x20;
inline constexpr unsigned int IFF_RUNNING = 0x40;
inline constexpr unsigned int IFF_NOARP = 0x80;
inline constexpr unsigned int IFF_PROMISC = 0x100;
inline constexpr unsigned int IFF_ALLMULTI = 0x200;
inline constexpr unsigned int IFF_MASTER = 0x400;
inline constexpr unsigned int IFF_SLAVE = 0x800;
inline constexpr unsigned int IFF_MULTICAST = 0x1000;
inline constexpr unsigned int IFF_PORTSEL = 0x2000;
inline constexpr unsigned int IFF_AUTOMEDIA = 0x4000;
inline constexpr unsigned int IFF_DYNAMIC = 0x8000;
inline constexpr unsigned int IFF_LOWER_UP = 0x10000;
inline constexpr unsigned int IFF_DORMANT = 0x20000;
inline constexpr unsigned int IFF_ECHO = 0x40000;
// What a flag change may set, and what it keeps from the device.
inline constexpr unsigned int IFF_CHANGEABLE = 0xf0a4;
inline constexpr unsigned int IFF_KEPT = 0x70f5b;

inline constexpr unsigned int IFF_XMIT_DST_RELEASE = 0x20;
inline constexpr unsigned int IFF_TX_SKB_SHARING = 0x800;
inline constexpr unsigned int IFF_UNICAST_FLT = 0x1000;
inline constexpr unsigned int IFF_LIVE_ADDR_CHANGE = 0x8000;
inline constexpr unsigned int IFF_XMIT_DST_RELEASE_PERM = 0x20000;
inline constexpr unsigned int IFF_NO_QUEUE = 0x200000;
// Receive buffers of this device get no extra reserve for IP-header alignment.
inline constexpr unsigned int IFF_NO_IP_ALIGN = 0x20000000;
// An 802.1Q/802.1ad VLAN device.
inline constexpr unsigned int IFF_802_1Q_VLAN = 0x1;
// An IPv6-in-IPv4 tunnel in ISATAP mode: its identifier is the ISATAP form
// of its IPv4 address.
inline constexpr unsigned int IFF_ISATAP = 0x8;
// A bridge device, and a device enslaved to one.
inline constexpr unsigned int IFF_EBRIDGE = 0x2;
// A MACsec device (its frames carry 4 more bytes of security tag).
inline constexpr unsigned int IFF_MACSEC = 0x4000000;
inline constexpr unsigned int IFF_BRIDGE_PORT = 0x200;
// A device no bridge may enslave; a device whose headroom is not passed on
// to the devices that forward to it.
inline constexpr unsigned int IFF_DONT_BRIDGE = 0x40;
inline constexpr unsigned int IFF_PHONY_HEADROOM = 0x1000000;
// The flow-hash indirection table was set by the user.
inline constexpr unsigned int IFF_RXFH_CONFIGURED = 0x2000000;

// state bits.
enum : int {
  __LINK_STATE_START = 0,
  __LINK_STATE_PRESENT = 1,
  __LINK_STATE_NOCARRIER = 2,
  __LINK_STATE_LINKWATCH_PENDING = 3,
  __LINK_STATE_DORMANT = 4,
};

// operstate values.
inline constexpr u8 IF_OPER_UNKNOWN = 0;
inline constexpr u8 IF_OPER_DOWN = 2;
inline constexpr u8 IF_OPER_LOWERLAYERDOWN = 3;
inline constexpr u8 IF_OPER_DORMANT = 5;
inline constexpr u8 IF_OPER_UP = 6;
// link_mode values.
inline constexpr u8 IF_LINK_MODE_DEFAULT = 0, IF_LINK_MODE_DORMANT = 1;

enum : u8 {
  NETREG_UNINITIALIZED = 0,
  NETREG_REGISTERED,
  NETREG_UNREGISTERING,
  NETREG_UNREGISTERED,
  NETREG_RELEASED,
  NETREG_DUMMY,
};

inline constexpr u8 NET_NAME_UNKNOWN = 0;
inline constexpr u8 NET_NAME_ENUM = 1;
inline constexpr u8 NET_NAME_PREDICTABLE = 2;
inline constexpr u8 NET_NAME_USER = 3;
inline constexpr u8 NET_NAME_RENAMED = 4;

inline constexpr u8 NET_ADDR_PERM = 0;
inline constexpr u8 NET_ADDR_RANDOM = 1;
inline constexpr u8 NET_ADDR_STOLEN = 2;
inline constexpr u8 NET_ADDR_SET = 3;

inline constexpr u16 ARPHRD_ETHER = 1;
inline constexpr u16 ARPHRD_LOOPBACK = 772;

// ---- Device notifier events ----------------------------------------------------------

enum : unsigned long {
  NETDEV_UP = 1,
  NETDEV_DOWN = 2,
  NETDEV_REBOOT = 3,
  NETDEV_CHANGE = 4,
  NETDEV_REGISTER = 5,
  NETDEV_UNREGISTER = 6,
  NETDEV_CHANGEMTU = 7,
  NETDEV_CHANGEADDR = 8,
  NETDEV_GOING_DOWN = 9,
  NETDEV_CHANGENAME = 10,
  NETDEV_FEAT_CHANGE = 11,
  NETDEV_BONDING_FAILOVER = 12,
  NETDEV_PRE_UP = 13,
  NETDEV_PRE_TYPE_CHANGE = 14,
  NETDEV_POST_TYPE_CHANGE = 15,
  NETDEV_POST_INIT = 16,
  NETDEV_UNREGISTER_FINAL = 17,
  NETDEV_RELEASE = 18,
  NETDEV_NOTIFY_PEERS = 19,
  NETDEV_JOIN = 20,
  NETDEV_CHANGEUPPER = 21,
  NETDEV_RESEND_IGMP = 22,
  NETDEV_PRECHANGEMTU = 23,
  NETDEV_CHANGEINFODATA = 24,
  NETDEV_BONDING_INFO = 25,
  NETDEV_PRECHANGEUPPER = 26,
  NETDEV_CHANGELOWERSTATE = 27,
  NETDEV_UDP_TUNNEL_PUSH_INFO = 28,
  NETDEV_UDP_TUNNEL_DROP_INFO = 29,
  NETDEV_CHANGE_TX_QUEUE_LEN = 30,
};

struct netdev_notifier_info {
  net_device *dev;
};
struct netdev_notifier_change_info {
  netdev_notifier_info info;
  unsigned int flags_changed;
};
struct netdev_notifier_changeupper_info {
  netdev_notifier_info info;
  net_device *upper_dev;
  bool master;
  bool linking;
  void *upper_info;
};
struct netdev_notifier_changelowerstate_info {
  netdev_notifier_info info;
  void *lower_state_info;
};
// The bonding record is the bonding driver's; the core copies it through.
struct netdev_bonding_info {
  u8 data[96];
};
struct netdev_notifier_bonding_info {
  netdev_notifier_info info;
  netdev_bonding_info bonding_info;
};

inline net_device *netdev_notifier_info_to_dev(const void *info) {
  return static_cast<const netdev_notifier_info *>(info)->dev;
}

// ---- Records ------------------------------------------------------------------------

struct net_device_stats {
  unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
      multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed;
};
struct rtnl_link_stats64 {
  u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
      collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
      rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
      tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};

// Hardware-address list entry types.
inline constexpr u8 NETDEV_HW_ADDR_T_LAN = 1;
inline constexpr u8 NETDEV_HW_ADDR_T_SAN = 2;
inline constexpr u8 NETDEV_HW_ADDR_T_SLAVE = 3;
inline constexpr u8 NETDEV_HW_ADDR_T_UNICAST = 4;
inline constexpr u8 NETDEV_HW_ADDR_T_MULTICAST = 5;

struct netdev_hw_addr {
  list_head list;
  unsigned char addr[MAX_ADDR_LEN];
  u8 type;
  bool global_use;
  int sync_cnt;
  int refcount;
  int synced;
  rcu_head rcu;
};
struct netdev_hw_addr_list {
  list_head list;
  int count;
};
#define netdev_hw_addr_list_for_each(ha, l) list_for_each_entry(ha, &(l)->list, list)

struct netdev_queue {
  net_device *dev;
  Qdisc *qdisc;
  Qdisc *qdisc_sleeping;
  kobject kobj;
  unsigned long tx_maxrate;
  unsigned long trans_timeout;
  int xmit_lock_owner;
  unsigned long trans_start;
  unsigned long state;
  dql dql_;
};
enum : int { __QUEUE_STATE_DRV_XOFF = 0, __QUEUE_STATE_STACK_XOFF = 1, __QUEUE_STATE_FROZEN = 2 };

struct netdev_rx_queue {
  net_device *dev;
  kobject kobj;  // the queue's "rx-N" directory
};

struct sockaddr_hw {
  u16 sa_family;
  char sa_data[14];
};
using sockaddr = sockaddr_hw;

// A device's hardware map as drivers get and set it (SIOCGIFMAP/SIOCSIFMAP
// and route netlink's IFLA_MAP).
struct ifmap {
  u32 mem_start;
  u32 mem_end;
  u16 base_addr;
  u8 irq;
  u8 dma;
  u8 port;
};
struct ifreq;
struct netdev_phys_item_id {
  unsigned char id[32];
  unsigned char id_len;
};

// The driver's table; a NULL slot means "not supported".
struct net_device_ops {
  int (*ndo_init)(net_device *dev);
  void (*ndo_uninit)(net_device *dev);
  int (*ndo_open)(net_device *dev);
  int (*ndo_stop)(net_device *dev);
  int (*ndo_start_xmit)(skbuff *skb, net_device *dev);
  netdev_features_t (*ndo_features_check)(skbuff *skb, net_device *dev, netdev_features_t features);
  u16 (*ndo_select_queue)(net_device *dev, skbuff *skb, void *accel_priv, void *fallback);
  void (*ndo_change_rx_flags)(net_device *dev, int flags);
  void (*ndo_set_rx_mode)(net_device *dev);
  int (*ndo_set_mac_address)(net_device *dev, void *addr);
  int (*ndo_validate_addr)(net_device *dev);
  int (*ndo_do_ioctl)(net_device *dev, ifreq *ifr, int cmd);
  int (*ndo_set_config)(net_device *dev, ifmap *map);
  int (*ndo_change_mtu)(net_device *dev, int new_mtu);
  int (*ndo_neigh_setup)(net_device *dev, void *parms);
  void (*ndo_tx_timeout)(net_device *dev);
  void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *storage);
  bool (*ndo_has_offload_stats)(const net_device *dev, int attr_id);
  int (*ndo_get_offload_stats)(int attr_id, const net_device *dev, void *attr_data);
  net_device_stats *(*ndo_get_stats)(net_device *dev);
  int (*ndo_vlan_rx_add_vid)(net_device *dev, __be16 proto, u16 vid);
  int (*ndo_vlan_rx_kill_vid)(net_device *dev, __be16 proto, u16 vid);
  int (*ndo_set_vf_mac)(net_device *dev, int queue, u8 *mac);
  int (*ndo_set_vf_vlan)(net_device *dev, int vf, u16 vlan, u8 qos, __be16 proto);
  int (*ndo_set_vf_rate)(net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
  int (*ndo_set_vf_spoofchk)(net_device *dev, int vf, bool setting);
  int (*ndo_set_vf_trust)(net_device *dev, int vf, bool setting);
  int (*ndo_get_vf_config)(net_device *dev, int vf, void *ivf);
  int (*ndo_set_vf_link_state)(net_device *dev, int vf, int link_state);
  int (*ndo_get_vf_stats)(net_device *dev, int vf, void *vf_stats);
  int (*ndo_set_vf_port)(net_device *dev, int vf, void *port[]);
  int (*ndo_get_vf_port)(net_device *dev, int vf, skbuff *skb);
  int (*ndo_set_vf_guid)(net_device *dev, int vf, u64 guid, int guid_type);
  int (*ndo_set_vf_rss_query_en)(net_device *dev, int vf, bool setting);
  int (*ndo_setup_tc)(net_device *dev, u32 type, void *type_data);
  int (*ndo_add_slave)(net_device *dev, net_device *slave_dev);
  int (*ndo_del_slave)(net_device *dev, net_device *slave_dev);
  netdev_features_t (*ndo_fix_features)(net_device *dev, netdev_features_t features);
  int (*ndo_set_features)(net_device *dev, netdev_features_t features);
  int (*ndo_neigh_construct)(net_device *dev, neighbour *n);
  void (*ndo_neigh_destroy)(net_device *dev, neighbour *n);
  int (*ndo_fdb_add)(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags);
  int (*ndo_fdb_del)(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid);
  int (*ndo_fdb_dump)(skbuff *skb, void *cb, net_device *dev, net_device *filter_dev, int *idx);
  int (*ndo_bridge_setlink)(net_device *dev, void *nlh, u16 flags);
  int (*ndo_bridge_getlink)(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
  int (*ndo_bridge_dellink)(net_device *dev, void *nlh, u16 flags);
  int (*ndo_flow_offload_check)(void *flow);
  int (*ndo_flow_offload)(int type, void *flow, void *src, void *dest);
  int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
  int (*ndo_get_phys_port_id)(net_device *dev, netdev_phys_item_id *ppid);
  int (*ndo_get_phys_port_name)(net_device *dev, char *name, size_t len);
  void (*ndo_udp_tunnel_add)(net_device *dev, void *ti);
  void (*ndo_udp_tunnel_del)(net_device *dev, void *ti);
  void *(*ndo_dfwd_add_station)(net_device *pdev, net_device *dev);
  void (*ndo_dfwd_del_station)(net_device *pdev, void *priv);
  int (*ndo_get_lock_subclass)(net_device *dev);
  int (*ndo_set_tx_maxrate)(net_device *dev, int queue_index, u32 maxrate);
  int (*ndo_get_iflink)(const net_device *dev);
  int (*ndo_change_proto_down)(net_device *dev, bool proto_down);
  int (*ndo_fill_metadata_dst)(net_device *dev, skbuff *skb);
  void (*ndo_set_rx_headroom)(net_device *dev, int needed_headroom);
  int (*ndo_xdp)(net_device *dev, void *xdp);
  int (*ndo_xdp_xmit)(net_device *dev, void *xdp);
  void (*ndo_xdp_flush)(net_device *dev);
};
static_assert(sizeof(net_device_ops) == 65 * sizeof(void *), "65 operation slots");

// Link-layer header operations of a device type.
struct header_ops {
  int (*create)(skbuff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                unsigned int len);
  int (*parse)(const skbuff *skb, unsigned char *haddr);
  int (*cache)(const neighbour *neigh, hh_cache *hh, __be16 type);
  void (*cache_update)(hh_cache *hh, const net_device *dev, const unsigned char *haddr);
  bool (*validate)(const char *ll_header, unsigned int len);
};

struct netdev_tc_txq {
  u16 count;
  u16 offset;
};

struct rtnl_link_ops;
struct net_device {
  char name[IFNAMSIZ];
  hlist_node name_hlist;
  char *ifalias;
  unsigned long mem_end;
  unsigned long mem_start;
  unsigned long base_addr;
  int irq;
  atomic_t carrier_changes;
  unsigned long state;
  list_head dev_list;
  list_head napi_list;
  list_head unreg_list;
  list_head close_list;
  list_head ptype_all;
  list_head ptype_specific;
  struct {
    list_head upper;
    list_head lower;
  } adj_list;
  netdev_features_t features;
  netdev_features_t hw_features;
  netdev_features_t wanted_features;
  netdev_features_t vlan_features;
  netdev_features_t hw_enc_features;
  netdev_features_t mpls_features;
  netdev_features_t gso_partial_features;
  int ifindex;
  int group;
  net_device_stats stats;
  atomic_t rx_dropped;
  atomic_t tx_dropped;
  atomic_t rx_nohandler;
  const void *wireless_handlers;
  void *wireless_data;
  const net_device_ops *netdev_ops;
  const ethtool_ops *ethtool_ops_;
  const switchdev_ops *switchdev_ops_;
  const void *ndisc_ops;
  // A switch driver's rewrite of every received frame before classification.
  void (*mangle_rx)(net_device *dev, skbuff *skb);
  // A switch driver's rewrite of every sent frame; NULL when it consumed it.
  skbuff *(*mangle_tx)(net_device *dev, skbuff *skb);
  // The switch driver's record behind the hooks above.
  void *switch_ptr;
  const header_ops *header_ops_;
  unsigned int flags;
  unsigned int priv_flags;
  unsigned short gflags;
  unsigned short padded;
  unsigned char operstate;
  unsigned char link_mode;
  unsigned char if_port;
  unsigned char dma;
  unsigned int mtu;
  unsigned int min_mtu;
  unsigned int max_mtu;
  unsigned short type;
  unsigned short hard_header_len;
  unsigned short min_header_len;
  unsigned short needed_headroom;
  unsigned short needed_tailroom;
  unsigned char perm_addr[MAX_ADDR_LEN];
  unsigned char addr_assign_type;
  unsigned char addr_len;
  unsigned short neigh_priv_len;
  unsigned short dev_id;
  unsigned short dev_port;
  unsigned char name_assign_type;
  bool uc_promisc;
  netdev_hw_addr_list uc;
  netdev_hw_addr_list mc;
  netdev_hw_addr_list dev_addrs;
  // Per address byte, the bits in which some upper device's address differs
  // from this one's: a frame differing only there is for an upper device.
  unsigned char upper_addr_mask[MAX_ADDR_LEN];
  kobject *queues_kset;
  unsigned int promiscuity;
  unsigned int allmulti;
  void *ip_ptr;
  void *dn_ptr;
  void *ip6_ptr;
  struct vlan_info *vlan_info;  // the VLAN devices on this device, or NULL
  unsigned char *dev_addr;
  netdev_rx_queue *_rx;
  unsigned int num_rx_queues;
  unsigned int real_num_rx_queues;
  bpf_prog *xdp_prog;
  unsigned long gro_flush_timeout;
  int (*rx_handler)(skbuff **pskb);
  void *rx_handler_data;
  void *miniq_ingress;
  netdev_queue *ingress_queue;
  void *nf_hooks_ingress;
  unsigned char broadcast[MAX_ADDR_LEN];
  hlist_node index_hlist;
  netdev_queue *_tx;
  unsigned int num_tx_queues;
  unsigned int real_num_tx_queues;
  Qdisc *qdisc;
  hlist_head qdisc_hash[16];
  unsigned int tx_queue_len;
  int watchdog_timeo;
  void *miniq_egress;
  timer_list watchdog_timer;
  int *pcpu_refcnt;
  list_head todo_list;
  list_head link_watch_list;
  u8 reg_state;
  bool dismantle;
  u16 rtnl_link_state;
  bool needs_free_netdev;
  void (*priv_destructor)(net_device *dev);
  void *ml_priv;
  device dev;
  const attribute_group *sysfs_groups[4];
  const struct rtnl_link_ops *rtnl_link_ops;
  unsigned int gso_max_size;
  u16 gso_max_segs;
  s16 num_tc;
  netdev_tc_txq tc_to_txq[16];
  u8 prio_tc_map[16];
  phy_device *phydev;  // the PHY attached to this device, or NULL
  // The attributes of each receive queue's directory; without them the
  // device has none.
  const attribute_group *sysfs_rx_queue_group;
  bool proto_down;  // set by the driver's ndo_change_proto_down
  // A tunnel driver's packet and byte counters (one processor: one block).
  struct pcpu_sw_netstats *tstats;
};

struct pcpu_sw_netstats {
  u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
  seqcount_t syncp;  // the two halves of each counter are read consistently
};

inline void *netdev_priv(const net_device *dev) {
  return reinterpret_cast<char *>(const_cast<net_device *>(dev)) +
         ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~static_cast<size_t>(NETDEV_ALIGN - 1));
}
inline net_device *to_net_dev(device *d) { return container_of(d, net_device, dev); }
inline void SET_NETDEV_DEV(net_device *net, device *pdev) { net->dev.parent = pdev; }
inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index) { return &dev->_tx[index]; }

inline bool netif_running(const net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
inline bool netif_device_present(const net_device *dev) { return test_bit(__LINK_STATE_PRESENT, &dev->state); }
inline bool netif_carrier_ok(const net_device *dev) { return !test_bit(__LINK_STATE_NOCARRIER, &dev->state); }
inline bool netif_dormant(const net_device *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
inline bool netif_oper_up(const net_device *dev) {
  return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
inline bool netif_is_lag_master(const net_device *) { return false; }

// One device reference; the counter changes with interrupts masked.
inline void dev_hold(net_device *dev) {
  irq_save_guard g;
  (*dev->pcpu_refcnt)++;
}
inline void dev_put(net_device *dev) {
  irq_save_guard g;
  (*dev->pcpu_refcnt)--;
}
inline int netdev_refcnt_read(const net_device *dev) { return *dev->pcpu_refcnt; }

// ---- Allocation and registration ------------------------------------------------------

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
inline net_device *alloc_netdev(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                void (*setup)(net_device *)) {
  return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
void free_netdev(net_device *dev);
void *netdev_freemem(net_device *dev);
int init_dummy_netdev(net_device *dev);
int register_netdevice(net_device *dev);
int register_netdev(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_head *head);
inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
void unregister_netdevice_many(list_head *head);
void unregister_netdev(net_device *dev);
void netdev_run_todo();
netdev_queue *dev_ingress_queue_create(net_device *dev);
int dev_change_net_namespace(net_device *dev, net *net, const char *pat);
void synchronize_net();
void netdev_set_default_ethtool_ops(net_device *dev, const ethtool_ops *ops);
const char *netdev_reg_state(const net_device *dev);
inline const char *netdev_name(const net_device *dev) {
  for (const char *p = dev->name; *p; p++)
    if (*p == '%')
      return "(unnamed net_device)";
  return dev->name[0] ? dev->name : "(unnamed net_device)";
}
// Set once the network core has started; registering earlier is a fatal check.
extern bool dev_boot_phase;

// ---- Notifier chain ------------------------------------------------------------------

int register_netdevice_notifier(notifier_block *nb);
int unregister_netdevice_notifier(notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, net_device *dev, netdev_notifier_info *info);
void netdev_state_change(net_device *dev);
void netdev_features_change(net_device *dev);
void netdev_notify_peers(net_device *dev);
void netdev_bonding_info_change(net_device *dev, const netdev_bonding_info *info);
void netdev_lower_state_changed(net_device *lower, void *lower_state_info);

// ---- Names, lookups, messages, statistics ------------------------------------------------

bool dev_valid_name(const char *name);
int __dev_alloc_name(net *net, const char *name, char *buf);
int dev_alloc_name(net_device *dev, const char *name);
int dev_get_valid_name(net *net, net_device *dev, const char *name);
int dev_change_name(net_device *dev, const char *newname);
// The interface-control ioctls of every socket; a device module loaded on
// demand; the per-family interface lists of SIOCGIFCONF (0 or -EINVAL).
int dev_ioctl(net *n, unsigned int cmd, void __user *arg);
void dev_load(net *n, const char *name);
int register_gifconf(unsigned int family, int (*gifconf)(net_device *dev, char __user *bufptr, int len));
int dev_set_alias(net_device *dev, const char *alias, size_t len);
int netdev_get_name(net *net, char *name, int ifindex);
net_device *__dev_get_by_name(net *net, const char *name);
net_device *dev_get_by_name_rcu(net *net, const char *name);
net_device *dev_get_by_name(net *net, const char *name);
net_device *__dev_get_by_index(net *net, int ifindex);
net_device *dev_get_by_index_rcu(net *net, int ifindex);
net_device *dev_get_by_index(net *net, int ifindex);
net_device *dev_getbyhwaddr_rcu(net *net, unsigned short type, const char *ha);
net_device *__dev_getfirstbyhwtype(net *net, unsigned short type);
net_device *dev_getfirstbyhwtype(net *net, unsigned short type);
net_device *__dev_get_by_flags(net *net, unsigned short flags, unsigned short mask);
int dev_get_iflink(const net_device *dev);

// The boot-time hardware parameters (filled by the "netdev=" option).
struct netdev_boot_setup {
  char name[IFNAMSIZ];
  unsigned long mem_start;
  unsigned long mem_end;
  unsigned short base_addr;
  unsigned char irq;
  unsigned char pad[2];
};
inline constexpr int NETDEV_BOOT_SETUP_MAX = 8;
extern netdev_boot_setup dev_boot_setup[NETDEV_BOOT_SETUP_MAX];
int netdev_boot_setup_check(net_device *dev);
// The "netdev=" and "ether=" boot options.
int netdev_boot_setup_parse(char *str);
unsigned long netdev_boot_base(const char *prefix, int unit);

__printf(3, 4) void netdev_printk(const char *level, const net_device *dev, const char *fmt, ...);
#define netdev_emerg(dev, fmt, ...) ::zavik::netdev_printk(KERN_EMERG, dev, fmt, ##__VA_ARGS__)
#define netdev_alert(dev, fmt, ...) ::zavik::netdev_printk(KERN_ALERT, dev, fmt, ##__VA_ARGS__)
#define netdev_crit(dev, fmt, ...) ::zavik::netdev_printk(KERN_CRIT, dev, fmt, ##__VA_ARGS__)
#define netdev_err(dev, fmt, ...) ::zavik::netdev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define netdev_warn(dev, fmt, ...) ::zavik::netdev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define netdev_notice(dev, fmt, ...) ::zavik::netdev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define netdev_info(dev, fmt, ...) ::zavik::netdev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
const char *netdev_drivername(const net_device *dev);
rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(rtnl_link_stats64 *stats64, const net_device_stats *netdev_stats);

// ---- State changes ---------------------------------------------------------------------

int dev_open(net_device *dev);
int __dev_open(net_device *dev);
void dev_close(net_device *dev);
void dev_close_many(list_head *head, bool unlink);
unsigned int dev_get_flags(const net_device *dev);
int dev_change_flags(net_device *dev, unsigned int flags);
int __dev_change_flags(net_device *dev, unsigned int flags);
void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(net_device *dev, int inc);
int __dev_set_promiscuity(net_device *dev, int inc, bool notify);
int dev_set_allmulti(net_device *dev, int inc);
int __dev_set_allmulti(net_device *dev, int inc, bool notify);
void dev_set_rx_mode(net_device *dev);
void __dev_set_rx_mode(net_device *dev);
int dev_validate_mtu(net_device *dev, int mtu);
int dev_set_mtu(net_device *dev, int mtu);
int __dev_set_mtu(net_device *dev, int mtu);
int dev_set_mac_address(net_device *dev, sockaddr *sa);
int dev_change_carrier(net_device *dev, bool new_carrier);
int dev_change_proto_down(net_device *dev, bool proto_down);
int dev_get_phys_port_id(net_device *dev, netdev_phys_item_id *ppid);
int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
inline void dev_set_group(net_device *dev, int group) { dev->group = group; }
int dev_fill_metadata_dst(net_device *dev, skbuff *skb);
void netif_device_attach(net_device *dev);
void netif_device_detach(net_device *dev);
void netif_stacked_transfer_operstate(const net_device *rootdev, net_device *dev);
int __netdev_update_features(net_device *dev);
void netdev_update_features(net_device *dev);
void netdev_change_features(net_device *dev);
void dev_disable_lro(net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void __netdev_watchdog_up(net_device *dev);
// Carrier changes reported by drivers; link watch switches the disciplines.
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
// The most recent transmission start over the device's queues, in jiffies.
unsigned long dev_trans_start(net_device *dev);
void dev_deactivate(net_device *dev);

// ---- Upper and lower links -------------------------------------------------------------

struct netdev_adjacent {
  net_device *dev;
  bool master;
  u16 ref_nr;
  void *private_;
  list_head list;
  rcu_head rcu;
};

int netdev_upper_dev_link(net_device *dev, net_device *upper_dev);
int netdev_master_upper_dev_link(net_device *dev, net_device *upper_dev, void *upper_priv, void *upper_info);
void netdev_upper_dev_unlink(net_device *dev, net_device *upper_dev);
bool netdev_has_upper_dev(net_device *dev, net_device *upper_dev);
bool netdev_has_upper_dev_all_rcu(net_device *dev, net_device *upper_dev);
bool netdev_has_any_upper_dev(net_device *dev);
net_device *netdev_master_upper_dev_get(net_device *dev);
net_device *netdev_master_upper_dev_get_rcu(net_device *dev);
void *netdev_lower_get_first_private_rcu(net_device *dev);
void *netdev_lower_dev_get_private(net_device *dev, net_device *lower_dev);
void *netdev_adjacent_get_private(list_head *adj_list);
int dev_get_nest_level(net_device *dev);
net_device *netdev_upper_get_next_dev_rcu(net_device *dev, list_head **iter);
net_device *netdev_lower_get_next(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private(net_device *dev, list_head **iter);
void *netdev_lower_get_next_private_rcu(net_device *dev, list_head **iter);
int netdev_walk_all_upper_dev_rcu(net_device *dev, int (*fn)(net_device *dev, void *data), void *data);
int netdev_walk_all_lower_dev(net_device *dev, int (*fn)(net_device *dev, void *data), void *data);
int netdev_walk_all_lower_dev_rcu(net_device *dev, int (*fn)(net_device *dev, void *data), void *data);
void netdev_adjacent_rename_links(net_device *dev, char *oldname);
void __netdev_update_addr_mask(net_device *dev);

// ---- Hardware-address lists -------------------------------------------------------------

void __hw_addr_init(netdev_hw_addr_list *list);
int __hw_addr_sync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len);
void __hw_addr_unsync(netdev_hw_addr_list *to, netdev_hw_addr_list *from, int addr_len);
int __hw_addr_sync_dev(netdev_hw_addr_list *list, net_device *dev,
                       int (*sync)(net_device *, const unsigned char *),
                       int (*unsync)(net_device *, const unsigned char *));
void __hw_addr_unsync_dev(netdev_hw_addr_list *list, net_device *dev,
                          int (*unsync)(net_device *, const unsigned char *));
int dev_addr_init(net_device *dev);
void dev_addr_flush(net_device *dev);
int dev_addr_add(net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(net_device *dev, const unsigned char *addr, unsigned char addr_type);
void dev_uc_init(net_device *dev);
void dev_mc_init(net_device *dev);
int dev_uc_add(net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(net_device *dev, const unsigned char *addr);
int dev_uc_del(net_device *dev, const unsigned char *addr);
int dev_uc_sync(net_device *to, net_device *from);
int dev_uc_sync_multiple(net_device *to, net_device *from);
void dev_uc_unsync(net_device *to, net_device *from);
void dev_uc_flush(net_device *dev);
int dev_mc_add(net_device *dev, const unsigned char *addr);
int dev_mc_add_global(net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(net_device *dev, const unsigned char *addr);
int dev_mc_del(net_device *dev, const unsigned char *addr);
int dev_mc_del_global(net_device *dev, const unsigned char *addr);
int dev_mc_sync(net_device *to, net_device *from);
int dev_mc_sync_multiple(net_device *to, net_device *from);
void dev_mc_unsync(net_device *to, net_device *from);
void dev_mc_flush(net_device *dev);
int dev_mc_net_init();
// /proc/net/dev: every device's counters.
int dev_proc_net_init();
struct seq_file;
// The /proc/net/dev_mcast text.
int dev_mc_seq_show_all(seq_file *seq);

// ---- GRO records --------------------------------------------------------------------------

// The GRO control block, in a packet's cb while GRO holds or parses it. The
// flag word's bits run from the most significant one (same_flow) down, so the
// host, which fills bit-fields from the least significant bit, lists them in
// reverse.
struct napi_gro_cb {
  void *frag0;
  unsigned int frag0_len;
  int data_offset;
  u16 flush;
  u16 flush_id;
  u16 count;
  u16 gro_remcsum_start;
  unsigned long age;
  u16 proto;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  u16 same_flow : 1, encap_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2, is_ipv6 : 1, is_fou : 1,
      is_atomic : 1, recursion_counter : 4, spare : 1;
#else
  u16 spare : 1, recursion_counter : 4, is_atomic : 1, is_fou : 1, is_ipv6 : 1, free : 2, csum_cnt : 3,
      csum_valid : 1, encap_mark : 1, same_flow : 1;
#endif
  u32 csum;
  skbuff *last;
};
static_assert(sizeof(napi_gro_cb) <= sizeof(skbuff::cb), "the GRO control block fits the packet's cb");
inline napi_gro_cb *NAPI_GRO_CB(skbuff *skb) { return reinterpret_cast<napi_gro_cb *>(skb->cb); }
// Where the next header starts in a held packet, and the bytes from there on.
inline unsigned int skb_gro_offset(skbuff *skb) { return static_cast<unsigned int>(NAPI_GRO_CB(skb)->data_offset); }
inline unsigned int skb_gro_len(skbuff *skb) { return skb->len - skb_gro_offset(skb); }
inline constexpr int GRO_RECURSION_LIMIT = 15;

// The GRO and GSO handlers of one EtherType.
struct packet_offload {
  __be16 type;
  u16 priority;
  skbuff *(*gso_segment)(skbuff *skb, netdev_features_t features);
  skbuff **(*gro_receive)(skbuff **head, skbuff *skb);
  int (*gro_complete)(skbuff *skb, int nhoff);
  list_head list;
};

// ---- Services of later parts of the stack (stand-ins until they exist) ---------------------

void dev_init_scheduler(net_device *dev);
void dev_shutdown(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate_many(list_head *head);
void linkwatch_init_dev(net_device *dev);
void linkwatch_forget_dev(net_device *dev);
void linkwatch_run_queue();
void linkwatch_fire_event(net_device *dev);
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags);
skbuff *rtmsg_ifinfo_build_skb(int type, net_device *dev, unsigned int change, gfp_t flags);
void rtmsg_ifinfo_send(skbuff *skb, net_device *dev, gfp_t flags);
void flush_backlog_devices();
void netif_napi_del_all(net_device *dev);
Qdisc *noop_qdisc_ptr();
int netdev_register_kobject(net_device *dev);
void netdev_unregister_kobject(net_device *dev);
// Creates the queue directories old..new-1 or removes new..old-1.
int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num);
int netdev_class_create_file_ns(const class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(const class_attribute *class_attr, const void *ns);
int netdev_class_init();
void netif_tx_wake_all_queues(net_device *dev);
void netif_tx_stop_all_queues(net_device *dev);
void bpf_prog_put(bpf_prog *prog);
void dev_add_offload(packet_offload *po);
void dev_remove_offload(packet_offload *po);
packet_offload *gro_find_receive_by_type(__be16 type);
packet_offload *gro_find_complete_by_type(__be16 type);
// The first entry of the type with a segmentation handler, or NULL.
packet_offload *gso_find_segment_by_type(__be16 type);
// A read-only file under /proc/net.
int proc_net_create_single(const char *name, int (*show)(seq_file *, void *));
// Replaces the packet's tunnel metadata route by a private copy; false without one.
bool skb_tunnel_info_unclone(skbuff *skb);
void generic_xdp_dec();

}  // namespace zavik
