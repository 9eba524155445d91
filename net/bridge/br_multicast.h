// The bridge's multicast database (groups, port memberships, router ports),
// IGMP and MLD snooping with the bridge's own querier, and the MDB's route
// netlink view. Included by br_private.h, whose records carry the snooping
// state. Changes take the bridge's multicast lock (bottom halves disabled);
// the forwarding path reads the table under RCU.
#pragma once

#include <zavik/in6.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net_bridge;
struct net_bridge_port;
struct net_device;
struct skbuff;

// A group key: address (IPv4 in the first 4 bytes), EtherType (big-endian), VID.
struct br_ip {
  union {
    __be32 ip4;
    in6_addr ip6;
  } u;
  __be16 proto;
  u16 vid;
};

// The table of groups; `ver` picks which of an entry's two links it uses.
struct net_bridge_mdb_htable {
  hlist_head *mhash;
  rcu_head rcu;
  net_bridge_mdb_htable *old;
  u32 size;
  u32 max;
  u32 secret;
  u32 ver;
};

inline constexpr u8 MDB_PG_FLAGS_PERMANENT = 0x1, MDB_PG_FLAGS_OFFLOAD = 0x2;
// MDB record states.
inline constexpr u8 MDB_TEMPORARY = 0, MDB_PERMANENT = 1;
inline constexpr u8 MDB_FLAGS_OFFLOAD = 0x1;

struct net_bridge_port_group {
  net_bridge_port *port;
  net_bridge_port_group *next;  // RCU-published
  hlist_node mglist;
  rcu_head rcu;
  timer_list timer;
  br_ip addr;
  unsigned char eth_addr[6];
  u8 flags;
};

struct net_bridge_mdb_entry {
  hlist_node hlist[2];
  net_bridge *br;
  net_bridge_port_group *ports;  // RCU-published, descending port order
  rcu_head rcu;
  timer_list timer;
  br_ip addr;
  bool host_joined;
};

// Another querier heard on the link, and the start-up delay before which no
// querier is trusted to exist.
struct bridge_mcast_other_query {
  timer_list timer;
  unsigned long delay_time;
};
// The bridge's or a port's own queries.
struct bridge_mcast_own_query {
  timer_list timer;
  u32 startup_sent;
};
// The current querier: its address and where it was heard (none: the bridge).
struct bridge_mcast_querier {
  br_ip addr;
  net_bridge_port *port;
};

// Snooping counters; pairs are [received, transmitted].
enum : int {
  BR_MCAST_DIR_RX = 0,
  BR_MCAST_DIR_TX = 1,
  BR_MCAST_DIR_SIZE = 2,
};
struct br_mcast_stats {
  u64 igmp_v1queries[BR_MCAST_DIR_SIZE];
  u64 igmp_v2queries[BR_MCAST_DIR_SIZE];
  u64 igmp_v3queries[BR_MCAST_DIR_SIZE];
  u64 igmp_leaves[BR_MCAST_DIR_SIZE];
  u64 igmp_v1reports[BR_MCAST_DIR_SIZE];
  u64 igmp_v2reports[BR_MCAST_DIR_SIZE];
  u64 igmp_v3reports[BR_MCAST_DIR_SIZE];
  u64 igmp_parse_errors;
  u64 mld_v1queries[BR_MCAST_DIR_SIZE];
  u64 mld_v2queries[BR_MCAST_DIR_SIZE];
  u64 mld_leaves[BR_MCAST_DIR_SIZE];
  u64 mld_v1reports[BR_MCAST_DIR_SIZE];
  u64 mld_v2reports[BR_MCAST_DIR_SIZE];
  u64 mld_parse_errors;
  u64 mcast_bytes[BR_MCAST_DIR_SIZE];
  u64 mcast_packets[BR_MCAST_DIR_SIZE];
};
static_assert(sizeof(br_mcast_stats) == 30 * 8, "the snooping counter record is 30 counters");
struct bridge_mcast_stats {
  br_mcast_stats mstats;
};

// Router modes of the host and of a port.
inline constexpr u8 MDB_RTR_TYPE_DISABLED = 0, MDB_RTR_TYPE_TEMP_QUERY = 1, MDB_RTR_TYPE_PERM = 2,
                    MDB_RTR_TYPE_TEMP = 3;

// MDB netlink (family PF_BRIDGE).
inline constexpr int RTM_NEWMDB = 84, RTM_DELMDB = 85, RTM_GETMDB = 86;
inline constexpr u32 RTNLGRP_MDB = 26;
inline constexpr int MDBA_MDB = 1, MDBA_ROUTER = 2;
inline constexpr int MDBA_MDB_ENTRY = 1, MDBA_MDB_ENTRY_INFO = 1, MDBA_MDB_EATTR_TIMER = 1;
inline constexpr int MDBA_ROUTER_PORT = 1, MDBA_ROUTER_PATTR_TIMER = 1, MDBA_ROUTER_PATTR_TYPE = 2;
inline constexpr int MDBA_SET_ENTRY = 1;
struct br_port_msg {
  u8 family;
  u8 pad[3];
  u32 ifindex;
};
struct br_mdb_entry {
  u32 ifindex;
  u8 state;
  u8 flags;
  u16 vid;
  struct {
    union {
      __be32 ip4;
      in6_addr ip6;
    } u;
    __be16 proto;
  } addr;
};
static_assert(sizeof(br_port_msg) == 8 && sizeof(br_mdb_entry) == 28, "MDB netlink records");

// A global count of table resizes, part of the dump's sequence check.
extern u32 br_mdb_rehash_seq;

// ---- Table and groups (br_multicast.cpp) -------------------------------------------------------------------------------

net_bridge_mdb_entry *br_mdb_ip_get(net_bridge_mdb_htable *mdb, const br_ip *dst);
net_bridge_mdb_entry *br_multicast_new_group(net_bridge *br, net_bridge_port *port, const br_ip *group);
net_bridge_port_group *br_multicast_new_port_group(net_bridge_port *port, const br_ip *group,
                                                   net_bridge_port_group *next, u8 flags, const unsigned char *src);
int br_multicast_add_group(net_bridge *br, net_bridge_port *port, const br_ip *group, const unsigned char *src);
void br_multicast_leave_group(net_bridge *br, net_bridge_port *port, const br_ip *group,
                              bridge_mcast_other_query *other_query, bridge_mcast_own_query *own_query,
                              const unsigned char *src);
void br_multicast_del_pg(net_bridge *br, net_bridge_port_group *pg);
int br_mdb_rehash(net_bridge_mdb_htable **mdbp, u32 max, u32 elasticity);
// Arms the timer to `expires` unless it is pending and due earlier.
void br_multicast_lower_timer(timer_list *timer, unsigned long expires);

// ---- Router ports and settings ------------------------------------------------------------------------------------------

void br_multicast_mark_router(net_bridge *br, net_bridge_port *port);
int br_multicast_set_router(net_bridge *br, unsigned long val);
int br_multicast_set_port_router(net_bridge_port *p, unsigned long val);
int br_multicast_toggle(net_bridge *br, unsigned long val);
int br_multicast_set_hash_max(net_bridge *br, unsigned long val);
int br_multicast_set_querier(net_bridge *br, unsigned long val);
int br_multicast_set_igmp_version(net_bridge *br, unsigned long val);
int br_multicast_set_mld_version(net_bridge *br, unsigned long val);
// "multicast_stats_enabled", "multicast_query_use_ifaddr" and the counts and
// intervals are plain stores into the bridge's fields.
void br_multicast_get_stats(const net_bridge *br, const net_bridge_port *p, br_mcast_stats *dest);
bool br_multicast_router(const net_bridge *br);

// Exported queries of other drivers.
bool br_multicast_enabled(const net_device *dev);
int br_multicast_list_adjacent(net_device *dev, list_head *br_ip_list);
struct br_ip_list {
  list_head list;
  br_ip addr;
};
bool br_multicast_has_querier_anywhere(net_device *dev, int proto);
bool br_multicast_has_querier_adjacent(net_device *dev, int proto);

// ---- Snooping and the own querier (br_multicast_rcv.cpp) ---------------------------------------------------------------

void br_multicast_send_query(net_bridge *br, net_bridge_port *port, bridge_mcast_own_query *own_query);
void br_multicast_query_expired(net_bridge *br, bridge_mcast_own_query *query, bridge_mcast_querier *querier);
void br_multicast_querier_expired(net_bridge *br, bridge_mcast_own_query *query);
// Sends a group-specific query for `group` on the port (or to the host).
void __br_multicast_send_query(net_bridge *br, net_bridge_port *port, const br_ip *group);
void br_multicast_start_querier(net_bridge *br, bridge_mcast_own_query *query);
// A port's own query timer fired: send the next query unless the port is
// disabled or blocking, counting it while the startup queries last.
void br_multicast_port_query_expired(net_bridge_port *port, bridge_mcast_own_query *query);
void br_ip4_multicast_port_query_expired(unsigned long data);
void br_ip6_multicast_port_query_expired(unsigned long data);
void br_ip4_multicast_querier_expired(unsigned long data);
void br_ip6_multicast_querier_expired(unsigned long data);
void br_ip4_multicast_query_expired(unsigned long data);
void br_ip6_multicast_query_expired(unsigned long data);

// IPv6's services used here: the MLD validator and the source address choice.
struct net;
int ipv6_mc_check_mld(skbuff *skb, skbuff **skb_trimmed);
int ipv6_dev_get_saddr(net *n, const net_device *dst_dev, const in6_addr *daddr, unsigned int prefs,
                       in6_addr *saddr);

// ---- MDB netlink (br_mdb.cpp) -------------------------------------------------------------------------------------------

void br_mdb_notify(net_device *dev, net_bridge_port *port, const br_ip *group, int type, u8 flags);
void br_rtr_notify(net_device *dev, net_bridge_port *port, int type);

}  // namespace zavik
