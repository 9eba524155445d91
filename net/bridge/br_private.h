// The Ethernet bridge's records and the calls its files make of each other:
// the bridge (the private area of its device), its ports, forwarding-database
// entries, VLAN memberships and the control block a packet carries while the
// bridge handles it. Configuration runs under RTNL; the packet path reads
// under RCU; "the bridge lock" is bottom halves disabled (one processor).
#pragma once

#include <net/dev_core.h>
#include <net/rtnetlink.h>
#include <zavik/bottom_half.h>
#include <zavik/etherdevice.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/jiffies.h>
#include <zavik/kobject.h>
#include <zavik/rculist.h>
#include <zavik/rcupdate.h>
#include <zavik/rhashtable.h>
#include <zavik/seqlock.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

#include "br_multicast.h"

namespace zavik {

struct kobject;
struct net;
struct net_bridge;
struct net_bridge_port;

inline constexpr int BR_HASH_BITS = 8;
inline constexpr int BR_HASH_SIZE = 1 << BR_HASH_BITS;
// Entries beyond which learning stops (about 67 bytes each): one port's
// flood of source addresses would otherwise fill a small board's memory
// well within the ageing time.
inline constexpr u32 BR_FDB_MAX_LEARN = 8192;
inline constexpr int BR_MAX_PORTS = 1 << 10;
inline constexpr u16 BR_PORT_BITS = 10;
inline constexpr u16 BR_VLAN_VID_MAX = 4094;
inline constexpr int BR_PORT_DEF_PRIO = 32;  // port priority of a new port
inline constexpr int BR_MAX_PORT_PRIO = 63;

// Times in ticks (HZ 100).
inline constexpr unsigned long BR_HZ = 100;
inline constexpr unsigned long BR_MIN_HELLO_TIME = 1 * BR_HZ, BR_MAX_HELLO_TIME = 10 * BR_HZ;
inline constexpr unsigned long BR_MIN_FORWARD_DELAY = 2 * BR_HZ, BR_MAX_FORWARD_DELAY = 30 * BR_HZ;
inline constexpr unsigned long BR_MIN_MAX_AGE = 6 * BR_HZ, BR_MAX_MAX_AGE = 40 * BR_HZ;
inline constexpr unsigned long BR_HOLD_TIME = 1 * BR_HZ;

// STP port states.
inline constexpr u8 BR_STATE_DISABLED = 0, BR_STATE_LISTENING = 1, BR_STATE_LEARNING = 2,
                    BR_STATE_FORWARDING = 3, BR_STATE_BLOCKING = 4;
// stp_enabled.
inline constexpr u8 BR_NO_STP = 0, BR_KERNEL_STP = 1, BR_USER_STP = 2;

// Port flags beside those route netlink names.
inline constexpr u32 BR_ADMIN_COST = 0x10, BR_PROMISC = 0x80, BR_PROXYARP_WIFI = 0x400, BR_MCAST_FLOOD = 0x800,
                     BR_MULTICAST_TO_UNICAST = 0x1000, BR_VLAN_TUNNEL = 0x2000, BR_BCAST_FLOOD = 0x4000,
                     BR_ISOLATED = 0x10000;
inline constexpr u32 BR_AUTO_MASK = BR_FLOOD | BR_LEARNING;
inline constexpr u32 BR_PORT_DEFAULT_FLAGS = BR_LEARNING | BR_FLOOD | BR_MCAST_FLOOD | BR_BCAST_FLOOD;

// Group-forward masks: what the user may not forward, and the provider
// bridge's reserved groups.
inline constexpr u16 BR_GROUPFWD_RESTRICTED = 0x0007;
inline constexpr u16 BR_GROUPFWD_8021AD = 0xB801;

// VLAN entry flags.
inline constexpr u16 BRIDGE_VLAN_INFO_MASTER = 0x1, BRIDGE_VLAN_INFO_PVID = 0x2, BRIDGE_VLAN_INFO_UNTAGGED = 0x4,
                     BRIDGE_VLAN_INFO_RANGE_BEGIN = 0x8, BRIDGE_VLAN_INFO_RANGE_END = 0x10,
                     BRIDGE_VLAN_INFO_BRENTRY = 0x20;

// FDB entry flags.
inline constexpr u8 BR_FDB_LOCAL = 0x80, BR_FDB_STATIC = 0x40, BR_FDB_ADDED_BY_USER = 0x20,
                    BR_FDB_EXT_LEARN = 0x10, BR_FDB_OFFLOADED = 0x08;

// Flood classes.
enum br_pkt_type : int { BR_PKT_UNICAST = 0, BR_PKT_MULTICAST = 1, BR_PKT_BROADCAST = 2 };

// A bridge or port identifier: 2-byte priority, then the address; compared
// as an 8-byte string.
struct bridge_id {
  unsigned char prio[2];
  unsigned char addr[ETH_ALEN];
};
static_assert(sizeof(bridge_id) == 8, "bridge identifiers are 8 bytes on the wire");
using port_id = u16;

struct bridge_mcast_stats;

// Per-processor byte and packet counters of the bridge and of a VLAN.
struct br_vlan_stats {
  u64 rx_bytes, rx_packets, tx_bytes, tx_packets;
  seqcount_t syncp;
};

struct net_bridge_vlan {
  rhashtable_node vnode;
  rhashtable_node tnode;
  u16 vid;
  u16 flags;
  br_vlan_stats *stats;
  union {
    net_bridge *br;
    net_bridge_port *port;
  };
  union {
    int refcnt;  // master entry: port entries of its VID, plus one as a bridge entry
    net_bridge_vlan *brvlan;  // port entry: its master entry
  };
  struct {
    u64 tunnel_id;  // big-endian
    void *tunnel_dst;
  } tinfo;
  list_head vlist;
  rcu_head rcu;
};

struct net_bridge_vlan_group {
  rhashtable vlan_hash;
  rhashtable tunnel_hash;
  list_head vlan_list;
  u16 num_vlans;
  u16 pvid;
};

struct net_bridge_fdb_entry {
  hlist_node hlist;
  net_bridge_port *dst;
  unsigned char addr[ETH_ALEN];
  u16 vlan_id;
  u8 flags;
  unsigned long updated;
  unsigned long used;
  rcu_head rcu;

  bool is_local() const { return flags & BR_FDB_LOCAL; }
  bool is_static() const { return flags & BR_FDB_STATIC; }
  bool added_by_user() const { return flags & BR_FDB_ADDED_BY_USER; }
  bool added_by_external_learn() const { return flags & BR_FDB_EXT_LEARN; }
  bool offloaded() const { return flags & BR_FDB_OFFLOADED; }
  void set(u8 f, bool on) { flags = static_cast<u8>(on ? flags | f : flags & ~f); }
};

struct net_bridge_port {
  net_bridge *br;
  net_device *dev;
  list_head list;
  u32 flags;
  net_bridge_vlan_group *vlgrp;
  // STP
  u8 priority;
  u8 state;
  u16 port_no;
  unsigned char topology_change_ack;
  unsigned char config_pending;
  port_id port_id_;
  port_id designated_port;
  bridge_id designated_root;
  bridge_id designated_bridge;
  u32 path_cost;
  u32 designated_cost;
  unsigned long designated_age;
  timer_list forward_delay_timer;
  timer_list hold_timer;
  timer_list message_age_timer;
  kobject kobj;  // the "brport" directory; its release frees the port
  rcu_head rcu;
  char sysfs_name[IFNAMSIZ];
  int offload_fwd_mark;
  u16 group_fwd_mask;
  // Multicast snooping
  bridge_mcast_own_query ip4_own_query;
  bridge_mcast_own_query ip6_own_query;
  u8 multicast_router;  // MDB_RTR_TYPE_*
  timer_list multicast_router_timer;
  bridge_mcast_stats *mcast_stats;  // one processor
  hlist_head mglist;  // this port's port groups
  hlist_node rlist;  // link in the bridge's router-port list
};

struct net_bridge {
  list_head port_list;
  net_device *dev;
  br_vlan_stats *stats;
  // VLAN filtering
  u8 vlan_enabled;
  u8 vlan_stats_enabled;
  __be16 vlan_proto;
  u16 default_pvid;
  net_bridge_vlan_group *vlgrp;
  hlist_head hash[BR_HASH_SIZE];
  u32 fdb_n_entries;      // entries in hash, of every kind (hash lock)
  u32 fdb_learn_refused;  // frames whose new source went unlearnt, the table full
  u16 group_fwd_mask;
  u16 group_fwd_mask_required;
  bool disable_eap_hack;
  // STP
  bridge_id designated_root;
  bridge_id bridge_id_;
  u32 root_path_cost;
  unsigned char topology_change;
  unsigned char topology_change_detected;
  u16 root_port;
  unsigned long max_age, hello_time, forward_delay, ageing_time;
  unsigned long bridge_max_age, bridge_hello_time, bridge_forward_delay, bridge_ageing_time;
  u8 group_addr[ETH_ALEN];
  bool group_addr_set;
  u8 stp_enabled;
  timer_list hello_timer;
  timer_list tcn_timer;
  timer_list topology_change_timer;
  delayed_work gc_work;
  u32 auto_cnt;
  int offload_fwd_mark;
  kobject *ifobj;  // the "brif" directory
  // Multicast snooping
  u8 multicast_router;  // MDB_RTR_TYPE_*
  bool multicast_disabled;
  bool multicast_querier;
  bool multicast_query_use_ifaddr;
  bool has_ipv6_addr;
  bool multicast_stats_enabled;
  u32 hash_elasticity;
  u32 hash_max;
  u32 multicast_last_member_count;
  u32 multicast_startup_query_count;
  u8 multicast_igmp_version;
  unsigned long multicast_last_member_interval;
  unsigned long multicast_membership_interval;
  unsigned long multicast_querier_interval;
  unsigned long multicast_query_interval;
  unsigned long multicast_query_response_interval;
  unsigned long multicast_startup_query_interval;
  net_bridge_mdb_htable *mdb;  // RCU-published
  hlist_head router_list;
  timer_list multicast_router_timer;
  bridge_mcast_other_query ip4_other_query;
  bridge_mcast_own_query ip4_own_query;
  bridge_mcast_querier ip4_querier;
  bridge_mcast_stats *mcast_stats;  // one processor
  bridge_mcast_other_query ip6_other_query;
  bridge_mcast_own_query ip6_own_query;
  bridge_mcast_querier ip6_querier;
  u8 multicast_mld_version;
};

// The bridge's state of a packet, in its control buffer.
struct br_input_skb_cb {
  net_device *brdev;
  int igmp;
  int mrouters_only;
  bool proxyarp_replied;
  bool src_port_isolated;
  bool vlan_filtered;
  int offload_fwd_mark;
};
static_assert(sizeof(br_input_skb_cb) <= sizeof(skbuff::cb), "the bridge's control block fits the packet's cb");
inline br_input_skb_cb *BR_INPUT_SKB_CB(skbuff *skb) { return reinterpret_cast<br_input_skb_cb *>(skb->cb); }
inline const br_input_skb_cb *BR_INPUT_SKB_CB(const skbuff *skb) {
  return reinterpret_cast<const br_input_skb_cb *>(skb->cb);
}

// ---- Small helpers -----------------------------------------------------------------------------------------------------

inline net_bridge *netdev_bridge(const net_device *dev) { return static_cast<net_bridge *>(netdev_priv(dev)); }
inline bool br_port_exists(const net_device *dev) { return dev->priv_flags & IFF_BRIDGE_PORT; }
inline net_bridge_port *br_port_get_rcu(const net_device *dev) {
  return static_cast<net_bridge_port *>(rcu_dereference(dev->rx_handler_data));
}
inline net_bridge_port *br_port_get_rtnl(const net_device *dev) {
  return br_port_exists(dev) ? static_cast<net_bridge_port *>(dev->rx_handler_data) : nullptr;
}
inline net_bridge_port *br_port_get_check_rcu(const net_device *dev) {
  return br_port_exists(dev) ? br_port_get_rcu(dev) : nullptr;
}
inline bool br_is_root_bridge(const net_bridge *br) {
  return memcmp(&br->bridge_id_, &br->designated_root, sizeof(bridge_id)) == 0;
}
inline bool br_vlan_should_use(const net_bridge_vlan *v);
inline bool br_vlan_is_master(const net_bridge_vlan *v) { return v->flags & BRIDGE_VLAN_INFO_MASTER; }
inline bool br_vlan_is_brentry(const net_bridge_vlan *v) { return v->flags & BRIDGE_VLAN_INFO_BRENTRY; }
inline bool br_vlan_should_use(const net_bridge_vlan *v) {
  return !br_vlan_is_master(v) || br_vlan_is_brentry(v);
}
inline net_bridge_vlan_group *br_vlan_group(const net_bridge *br) { return br->vlgrp; }
inline net_bridge_vlan_group *br_vlan_group_rcu(const net_bridge *br) { return rcu_dereference(br->vlgrp); }
inline net_bridge_vlan_group *nbp_vlan_group(const net_bridge_port *p) { return p->vlgrp; }
inline net_bridge_vlan_group *nbp_vlan_group_rcu(const net_bridge_port *p) { return rcu_dereference(p->vlgrp); }
inline u16 br_get_pvid(const net_bridge_vlan_group *vg) { return vg ? vg->pvid : 0; }
inline bool br_opt_vlan_enabled(const net_bridge *br) { return br->vlan_enabled; }
// The frame's VID: the out-of-band tag's, or 0.
inline u16 br_get_vlan_vid(const skbuff *skb) {
  return skb_vlan_tag_present(skb) ? static_cast<u16>(skb_vlan_tag_get(skb) & VLAN_VID_MASK) : 0;
}
inline bool is_link_local_ether_addr_br(const u8 *a) {
  return a[0] == 0x01 && a[1] == 0x80 && a[2] == 0xc2 && a[3] == 0 && a[4] == 0 && (a[5] & 0xf0) == 0;
}
// Whether the device is a bridge: its transmit operation is the bridge's.
bool netif_is_bridge_master(const net_device *dev);

extern const unsigned char br_group_address[ETH_ALEN];

// ---- Bridge device (br_device.cpp, br.cpp) ------------------------------------------------------------------------------

void br_dev_setup(net_device *dev);
int br_dev_xmit(skbuff *skb, net_device *dev);
int br_add_bridge(net *n, const char *name);
int br_del_bridge(net *n, const char *name);
void br_dev_delete(net_device *dev, list_head *list);
int br_flow_offload_check(void *path);
void br_stats_add(net_bridge *br, bool rx, unsigned int len);
extern struct rtnl_link_ops br_link_ops;
// The transmit hook a packet-filter module may install; none is built in.
extern int (*br_nf_transmit_hook)(skbuff *skb, net_device *dev);
// The routing hook of the forwarding state; none is built in.
extern int (*br_should_route_hook)(skbuff *skb);

// The flow-offload path record a flow-offload module hands each device.
struct flow_offload_path {
  net_device *dev;
  u32 flags;  // BR_FLOW_PATH_ETHER: the addresses below are set
  unsigned char src[ETH_ALEN];
  unsigned char dst[ETH_ALEN];
  u16 vlan_id;
};
inline constexpr u32 BR_FLOW_PATH_ETHER = 0x1;

// ---- Ports (br_if.cpp) --------------------------------------------------------------------------------------------------

int br_add_if(net_bridge *br, net_device *dev);
int br_del_if(net_bridge *br, net_device *dev);
void del_nbp(net_bridge_port *p);
int br_min_mtu(const net_bridge *br);
void br_port_carrier_check(net_bridge_port *p);
void br_manage_promisc(net_bridge *br);
void nbp_update_port_count(net_bridge *br);
void br_port_flags_change(net_bridge_port *p, u32 mask);
netdev_features_t br_features_recompute(net_bridge *br, netdev_features_t features);
u32 port_cost(net_device *dev);
void br_set_gso_limits(net_bridge *br);

// ---- Forwarding database (br_fdb.cpp) ---------------------------------------------------------------------------------

int br_fdb_init();
void br_fdb_fini();
void br_fdb_flush(net_bridge *br);
void br_fdb_find_delete_local(net_bridge *br, const net_bridge_port *p, const unsigned char *addr, u16 vid);
void br_fdb_changeaddr(net_bridge_port *p, const unsigned char *newaddr);
void br_fdb_change_mac_address(net_bridge *br, const u8 *newaddr);
void br_fdb_cleanup(work_struct *work);
void br_fdb_delete_by_port(net_bridge *br, const net_bridge_port *p, u16 vid, int do_all);
net_bridge_fdb_entry *br_fdb_find_rcu(net_bridge *br, const unsigned char *addr, u16 vid);
net_bridge_fdb_entry *br_fdb_find(net_bridge *br, const unsigned char *addr, u16 vid);
int br_fdb_fillbuf(net_bridge *br, void *buf, unsigned long count, unsigned long off);
int br_fdb_insert(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 vid);
void br_fdb_update(net_bridge *br, net_bridge_port *source, const unsigned char *addr, u16 vid, bool added_by_user);
int br_fdb_delete(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid);
int br_fdb_add(void *ndm, void *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 nlh_flags);
int br_fdb_dump(skbuff *skb, void *cb, net_device *dev, net_device *fdev, int *idx);
int br_fdb_sync_static(net_bridge *br, net_bridge_port *p);
void br_fdb_unsync_static(net_bridge *br, net_bridge_port *p);
int br_fdb_external_learn_add(net_bridge *br, net_bridge_port *p, const unsigned char *addr, u16 vid);
int br_fdb_external_learn_del(net_bridge *br, net_bridge_port *p, const unsigned char *addr, u16 vid);
void br_fdb_offloaded_set(net_bridge *br, net_bridge_port *p, const unsigned char *addr, u16 vid);
unsigned long hold_time(const net_bridge *br);
// The FDB hash salt, drawn once at start-up.
extern u32 fdb_salt;
u32 br_mac_hash(const unsigned char *mac, u16 vid);

// ---- Receive and forwarding (br_input.cpp, br_forward.cpp) ------------------------------------------------------------

int br_handle_frame(skbuff **pskb);
int br_handle_frame_finish(skbuff *skb);
int br_pass_frame_up(skbuff *skb);
void br_forward(const net_bridge_port *to, skbuff *skb, bool local_rcv, bool local_orig);
void br_flood(net_bridge *br, skbuff *skb, br_pkt_type pkt_type, bool local_rcv, bool local_orig);
int br_dev_queue_push_xmit(skbuff *skb);
int br_forward_finish(skbuff *skb);
// Whether the frame may leave through the port (hairpin, VLAN, state, isolation).
bool should_deliver(const net_bridge_port *p, const skbuff *skb);

// ---- VLAN filtering (br_vlan.cpp) -------------------------------------------------------------------------------------

// False when the frame was dropped (and freed). *pskb may change: a shared
// frame whose tag is still in its data is copied before the tag comes out.
bool br_allowed_ingress(const net_bridge *br, net_bridge_vlan_group *vg, skbuff **pskb, u16 *vid);
bool br_allowed_egress(net_bridge_vlan_group *vg, const skbuff *skb);
bool br_should_learn(net_bridge_port *p, skbuff *skb, u16 *vid);
skbuff *br_handle_vlan(net_bridge *br, const net_bridge_port *port, net_bridge_vlan_group *vg, skbuff *skb);
int br_vlan_add(net_bridge *br, u16 vid, u16 flags);
int br_vlan_delete(net_bridge *br, u16 vid);
void br_vlan_flush(net_bridge *br);
net_bridge_vlan *br_vlan_find(net_bridge_vlan_group *vg, u16 vid);
void br_recalculate_fwd_mask(net_bridge *br);
int __br_vlan_filter_toggle(net_bridge *br, unsigned long val);
int br_vlan_filter_toggle(net_bridge *br, unsigned long val);
int __br_vlan_set_proto(net_bridge *br, __be16 proto);
int br_vlan_set_proto(net_bridge *br, unsigned long val);
int br_vlan_set_stats(net_bridge *br, unsigned long val);
int br_vlan_init(net_bridge *br);
int __br_vlan_set_default_pvid(net_bridge *br, u16 pvid);
int br_vlan_set_default_pvid(net_bridge *br, unsigned long val);
int nbp_vlan_init(net_bridge_port *p);
int nbp_vlan_add(net_bridge_port *port, u16 vid, u16 flags);
int nbp_vlan_delete(net_bridge_port *port, u16 vid);
void nbp_vlan_flush(net_bridge_port *port);
void br_vlan_get_stats(const net_bridge_vlan *v, br_vlan_stats *stats);
bool br_vlan_enabled(const net_device *dev);

// ---- Spanning tree (br_stp*.cpp) ----------------------------------------------------------------------------------------

extern const char *const br_port_state_names[];
void br_set_state(net_bridge_port *p, unsigned int state);
net_bridge_port *br_get_port(net_bridge *br, u16 port_no);
void br_init_port(net_bridge_port *p);
void br_become_designated_port(net_bridge_port *p);
void __br_set_forward_delay(net_bridge *br, unsigned long t);
int br_set_forward_delay(net_bridge *br, unsigned long x);
int br_set_hello_time(net_bridge *br, unsigned long x);
int br_set_max_age(net_bridge *br, unsigned long x);
int br_set_ageing_time(net_bridge *br, u32 ageing_time);
void __br_set_topology_change(net_bridge *br, unsigned char val);
void br_stp_enable_bridge(net_bridge *br);
void br_stp_disable_bridge(net_bridge *br);
void br_stp_set_enabled(net_bridge *br, unsigned long val);
void br_stp_enable_port(net_bridge_port *p);
void br_stp_disable_port(net_bridge_port *p);
bool br_stp_recalculate_bridge_id(net_bridge *br);
void br_stp_change_bridge_id(net_bridge *br, const unsigned char *a);
void br_stp_set_bridge_priority(net_bridge *br, u16 newprio);
int br_stp_set_port_priority(net_bridge_port *p, unsigned long newprio);
int br_stp_set_path_cost(net_bridge_port *p, unsigned long path_cost);
ssize_t br_show_bridge_id(char *buf, const bridge_id *id);
void br_configuration_update(net_bridge *br);
void br_port_state_selection(net_bridge *br);
void br_received_config_bpdu(net_bridge_port *p, const struct br_config_bpdu *bpdu);
void br_received_tcn_bpdu(net_bridge_port *p);
void br_transmit_config(net_bridge_port *p);
void br_transmit_tcn(net_bridge *br);
void br_topology_change_detection(net_bridge *br);
void br_config_bpdu_generation(net_bridge *br);
void br_become_root_bridge(net_bridge *br);
void br_stp_timer_init(net_bridge *br);
void br_stp_port_timer_init(net_bridge_port *p);
unsigned long br_timer_value(const timer_list *timer);
bool br_is_designated_port(const net_bridge_port *p);

// The values of a configuration BPDU, times in ticks.
struct br_config_bpdu {
  unsigned int topology_change : 1;
  unsigned int topology_change_ack : 1;
  bridge_id root;
  int root_path_cost;
  bridge_id bridge_id_;
  port_id port_id_;
  int message_age;
  int max_age;
  int hello_time;
  int forward_delay;
};
inline constexpr int BPDU_TYPE_CONFIG = 0, BPDU_TYPE_TCN = 0x80;
inline constexpr int BR_CONFIG_BPDU_LEN = 35;
// Ticks from the 1/256 s of a BPDU, and back.
inline constexpr int br_get_ticks(const unsigned char *src) {
  unsigned long ticks = static_cast<unsigned long>((src[0] << 8) | src[1]);
  return static_cast<int>((ticks * BR_HZ + 255) / 256);
}
inline constexpr u16 br_ticks_to_bpdu(unsigned long t) { return static_cast<u16>(t * 256 / BR_HZ); }
// Reads the 35 bytes of a configuration BPDU (from the protocol identifier on).
void br_parse_config_bpdu(const unsigned char *buf, br_config_bpdu *bpdu);
void br_send_config_bpdu(net_bridge_port *p, const br_config_bpdu *bpdu);
void br_send_tcn_bpdu(net_bridge_port *p);
struct stp_proto;
void br_stp_rcv(const stp_proto *proto, skbuff *skb, net_device *dev);
// Runs "/sbin/bridge-stp" with the bridge's name and the word; its status.
int br_stp_call_user(net_bridge *br, const char *arg);

// ---- Services of the bridge's control and snooping parts --------------------------------------------------------------
// Link messages, sysfs directories, multicast snooping and switch-offload
// glue; until those parts are built their stand-ins do what the bridge does
// without them.

int br_sysfs_addbr(net_device *dev);
void br_sysfs_delbr(net_device *dev);
int br_sysfs_addif(net_bridge_port *p);
void br_sysfs_delif(net_bridge_port *p);
extern const sysfs_ops brport_sysfs_ops;
int br_sysfs_renameif(net_bridge_port *p);
int br_dev_ioctl(net_device *dev, ifreq *rq, int cmd);
int br_ioctl_deviceless_stub(net *n, unsigned int cmd, void __user *uarg);
void br_multicast_init(net_bridge *br);
int br_multicast_init_stats(net_bridge *br);
void br_multicast_uninit_stats(net_bridge *br);
void br_multicast_dev_del(net_bridge *br);
void br_multicast_open(net_bridge *br);
void br_multicast_stop(net_bridge *br);
int br_multicast_add_port(net_bridge_port *port);
void br_multicast_del_port(net_bridge_port *port);
void br_multicast_enable_port(net_bridge_port *port);
void br_multicast_disable_port(net_bridge_port *port);
int br_multicast_rcv(net_bridge *br, net_bridge_port *port, skbuff *skb, u16 vid);
struct net_bridge_mdb_entry;
net_bridge_mdb_entry *br_mdb_get(net_bridge *br, skbuff *skb, u16 vid);
void br_multicast_flood(net_bridge_mdb_entry *mdst, skbuff *skb, bool local_rcv, bool local_orig);
// Whether an active querier exists for the frame's family.
bool br_multicast_querier_exists(net_bridge *br, const skbuff *skb);
// Whether the host joined the group or the bridge is a multicast router.
bool br_multicast_is_router_or_host_joined(net_bridge *br, const net_bridge_mdb_entry *mdst);
void br_multicast_count(net_bridge *br, const net_bridge_port *p, const skbuff *skb, u8 type, u8 dir);
int br_mdb_init();
void br_mdb_uninit();
int br_netlink_af_register();
void br_netlink_af_unregister();
int nbp_switchdev_mark_set(net_bridge_port *p);
void nbp_switchdev_frame_mark(const net_bridge_port *p, skbuff *skb);
bool nbp_switchdev_allowed_egress(const net_bridge_port *p, const skbuff *skb);
void br_switchdev_fdb_notify(const net_bridge_fdb_entry *fdb, int type);
int br_handle_ingress_vlan_tunnel(skbuff *skb, net_bridge_port *p, net_bridge_vlan_group *vg);
int br_handle_egress_vlan_tunnel(skbuff *skb, net_bridge_vlan *vlan);
void br_vlan_tunnel_info_delete(net_bridge_vlan_group *vg, net_bridge_vlan *vlan);
// Multicast settings that are plain stores, and the multicast part of the
// bridge's link info (br_netlink.cpp).
int br_multicast_set_query_use_ifaddr(net_bridge *br, unsigned long val);
int br_multicast_set_hash_elasticity(net_bridge *br, unsigned long val);
int br_multicast_set_last_member_count(net_bridge *br, unsigned long val);
int br_multicast_set_startup_query_count(net_bridge *br, unsigned long val);
int br_multicast_set_stats_enabled(net_bridge *br, unsigned long val);
// One of the six intervals, by its IFLA_BR_MCAST_*_INTVL number, in ticks.
int br_multicast_set_interval(net_bridge *br, int attr, u64 ticks);
int br_multicast_fill_info(skbuff *skb, const net_bridge *br);
size_t br_multicast_fill_size();

// ---- Netlink (br_netlink.cpp, br_netlink_tunnel.cpp) ------------------------------------------------------------------

inline constexpr int IFLA_BR_FORWARD_DELAY = 1, IFLA_BR_HELLO_TIME = 2, IFLA_BR_MAX_AGE = 3, IFLA_BR_AGEING_TIME = 4,
                     IFLA_BR_STP_STATE = 5, IFLA_BR_PRIORITY = 6, IFLA_BR_VLAN_FILTERING = 7,
                     IFLA_BR_VLAN_PROTOCOL = 8, IFLA_BR_GROUP_FWD_MASK = 9, IFLA_BR_ROOT_ID = 10,
                     IFLA_BR_BRIDGE_ID = 11, IFLA_BR_ROOT_PORT = 12, IFLA_BR_ROOT_PATH_COST = 13,
                     IFLA_BR_TOPOLOGY_CHANGE = 14, IFLA_BR_TOPOLOGY_CHANGE_DETECTED = 15, IFLA_BR_HELLO_TIMER = 16,
                     IFLA_BR_TCN_TIMER = 17, IFLA_BR_TOPOLOGY_CHANGE_TIMER = 18, IFLA_BR_GC_TIMER = 19,
                     IFLA_BR_GROUP_ADDR = 20, IFLA_BR_FDB_FLUSH = 21, IFLA_BR_MCAST_ROUTER = 22,
                     IFLA_BR_MCAST_SNOOPING = 23, IFLA_BR_MCAST_QUERY_USE_IFADDR = 24, IFLA_BR_MCAST_QUERIER = 25,
                     IFLA_BR_MCAST_HASH_ELASTICITY = 26, IFLA_BR_MCAST_HASH_MAX = 27,
                     IFLA_BR_MCAST_LAST_MEMBER_CNT = 28, IFLA_BR_MCAST_STARTUP_QUERY_CNT = 29,
                     IFLA_BR_MCAST_LAST_MEMBER_INTVL = 30, IFLA_BR_MCAST_MEMBERSHIP_INTVL = 31,
                     IFLA_BR_MCAST_QUERIER_INTVL = 32, IFLA_BR_MCAST_QUERY_INTVL = 33,
                     IFLA_BR_MCAST_QUERY_RESPONSE_INTVL = 34, IFLA_BR_MCAST_STARTUP_QUERY_INTVL = 35,
                     IFLA_BR_VLAN_DEFAULT_PVID = 39, IFLA_BR_PAD = 40, IFLA_BR_VLAN_STATS_ENABLED = 41,
                     IFLA_BR_MCAST_STATS_ENABLED = 42, IFLA_BR_MCAST_IGMP_VERSION = 43,
                     IFLA_BR_MCAST_MLD_VERSION = 44, IFLA_BR_MAX = 44;
inline constexpr int IFLA_BRPORT_STATE = 1, IFLA_BRPORT_PRIORITY = 2, IFLA_BRPORT_COST = 3,
                     IFLA_BRPORT_PROXYARP_WIFI = 12, IFLA_BRPORT_ROOT_ID = 13, IFLA_BRPORT_BRIDGE_ID = 14,
                     IFLA_BRPORT_DESIGNATED_PORT = 15, IFLA_BRPORT_DESIGNATED_COST = 16, IFLA_BRPORT_ID = 17,
                     IFLA_BRPORT_NO = 18, IFLA_BRPORT_TOPOLOGY_CHANGE_ACK = 19, IFLA_BRPORT_CONFIG_PENDING = 20,
                     IFLA_BRPORT_MESSAGE_AGE_TIMER = 21, IFLA_BRPORT_FORWARD_DELAY_TIMER = 22,
                     IFLA_BRPORT_HOLD_TIMER = 23, IFLA_BRPORT_FLUSH = 24, IFLA_BRPORT_MULTICAST_ROUTER = 25,
                     IFLA_BRPORT_PAD = 26, IFLA_BRPORT_MCAST_FLOOD = 27, IFLA_BRPORT_MCAST_TO_UCAST = 28,
                     IFLA_BRPORT_VLAN_TUNNEL = 29, IFLA_BRPORT_BCAST_FLOOD = 30, IFLA_BRPORT_ISOLATED = 32,
                     IFLA_BRPORT_MAX = 32;
// Inside IFLA_AF_SPEC.
inline constexpr int IFLA_BRIDGE_VLAN_INFO = 2, IFLA_BRIDGE_VLAN_TUNNEL_INFO = 3;
inline constexpr int IFLA_BRIDGE_VLAN_TUNNEL_ID = 1, IFLA_BRIDGE_VLAN_TUNNEL_VID = 2,
                     IFLA_BRIDGE_VLAN_TUNNEL_FLAGS = 3, IFLA_BRIDGE_VLAN_TUNNEL_MAX = 3;
// Filter-mask bits of link dumps.
inline constexpr u32 RTEXT_FILTER_BRVLAN = 0x2, RTEXT_FILTER_BRVLAN_COMPRESSED = 0x4;

struct bridge_vlan_info {
  u16 flags;
  u16 vid;
};
static_assert(sizeof(bridge_vlan_info) == 4, "the VLAN entry of IFLA_BRIDGE_VLAN_INFO");

// A tunnel-info entry of a request, or the pending begin of a range.
struct vtunnel_info {
  u32 tunid;
  u16 vid;
  u16 flags;
};

void br_ifinfo_notify(int event, const net_bridge *br, const net_bridge_port *port);
int br_fill_ifinfo(skbuff *skb, const net_bridge_port *port, u32 pid, u32 seq, int event, unsigned int flags,
                   u32 filter_mask, const net_device *dev);
int br_setport(net_bridge_port *p, nlattr *tb[]);
int br_set_port_state(net_bridge_port *p, u8 state);
// The bridge's group address; EINVAL unless 01:80:C2:00:00:0X with X not 1-3.
int br_set_group_addr(net_bridge *br, const u8 *addr);
int br_afspec(net_bridge *br, net_bridge_port *p, nlattr *af_spec, int cmd);
int br_fill_vlan_info(skbuff *skb, net_bridge_vlan_group *vg, u32 filter_mask);
size_t br_get_link_af_size_filtered(const net_device *dev, u32 filter_mask);
int br_ndo_bridge_setlink(net_device *dev, void *nlh, u16 flags);
int br_ndo_bridge_dellink(net_device *dev, void *nlh, u16 flags);
int br_ndo_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags);
int br_parse_vlan_tunnel_info(nlattr *attr, vtunnel_info *tinfo);
int br_process_vlan_tunnel_info(net_bridge *br, net_bridge_port *p, int cmd, vtunnel_info *tinfo_curr,
                                vtunnel_info *tinfo_last);
size_t br_get_vlan_tunnel_info_size(net_bridge_vlan_group *vg);
int br_fill_vlan_tunnel_info(skbuff *skb, net_bridge_vlan_group *vg);

// ---- VLAN tunnels and switch offload (br_vlan_tunnel.cpp, br_switchdev.cpp) -------------------------------------------

int nbp_vlan_tunnel_info_add(net_bridge_port *port, u16 vid, u32 tun_id);
int nbp_vlan_tunnel_info_delete(net_bridge_port *port, u16 vid);
void nbp_vlan_tunnel_info_flush(net_bridge_port *port);
int br_switchdev_set_port_flag(net_bridge_port *p, u32 flags, u32 mask);

// ---- Services of the VLAN devices -------------------------------------------------------------------------------------

int vlan_vid_add(net_device *dev, __be16 proto, u16 vid);
void vlan_vid_del(net_device *dev, __be16 proto, u16 vid);

}  // namespace zavik
