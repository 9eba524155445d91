// Route netlink: the message types, the link header and attributes, the
// handler tables, link types and per-family link operations, and the
// notification helpers. The RTNL mutex itself is in <zavik/rtnetlink.h>.
#pragma once

#include <net/netlink.h>
#include <zavik/list.h>
#include <zavik/netdevice.h>
#include <zavik/rtnetlink.h>

namespace zavik {

// Declares the contract between route netlink and the code that plugs into it: message numbers,
// wire headers, callback tables and the functions that register them. A protocol registers a doit
// and a dumpit handler for a message type, while a link type or an address family hands over a
// table that is linked in through its own list node. Several table callbacks come in pairs, one
// giving the size of the attributes and one writing them into the message, and the two must agree.
// Attribute numbers and header layouts are seen by user space, so they must keep their values.
struct net_device;
struct dst_entry;

// Message types beside RTM_NEWLINK and RTM_DELLINK.
inline constexpr int RTM_BASE = 16, RTM_GETLINK = 18, RTM_SETLINK = 19, RTM_GETADDR = 22, RTM_GETROUTE = 26,
                     RTM_NEWNEIGH = 28, RTM_DELNEIGH = 29, RTM_GETNEIGH = 30, RTM_GETNETCONF = 82, RTM_NEWSTATS = 92,
                     RTM_GETSTATS = 94, RTM_MAX = 99;
// Counts both ends of the range: 99 + 1 - 16 = 84. A type's index is its number less RTM_BASE, so
// 16 maps to 0 and 99 to 83.
inline constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_BASE;
inline constexpr int RTM_NEWNSID = 88, RTM_DELNSID = 89, RTM_GETNSID = 90;
inline constexpr int RTM_NEWADDR = 20, RTM_DELADDR = 21;
inline constexpr int RTNL_FAMILY_MAX = 129;
inline constexpr int PF_BRIDGE = 7, PF_PACKET = 17;

inline constexpr u32 RTNL_FLAG_DOIT_UNLOCKED = 0x1;

// Groups.
inline constexpr unsigned int RTNLGRP_NONE = 0, RTNLGRP_LINK = 1, RTNLGRP_IPV4_MROUTE_R = 30,
                              RTNLGRP_NSID = 28, RTNLGRP_IPV6_MROUTE_R = 31, RTNLGRP_MAX = 31;

// The family is the first byte here, as in ifinfomsg and if_stats_msg, so it can be read before
// the full header is known.
struct rtgenmsg {
  u8 rtgen_family;
};

// The link header.
struct ifinfomsg {
  u8 ifi_family;
  // Fills the odd byte so that ifi_type sits at offset 2 with no hidden padding.
  u8 __ifi_pad;
  u16 ifi_type;
  s32 ifi_index;
  u32 ifi_flags;
  u32 ifi_change;
};
// 1 + 1 + 2 + 4 + 4 + 4 bytes. Attributes follow the header, so a change of size would shift them
// all for user space.
static_assert(sizeof(ifinfomsg) == 16, "the link header");

// Values are implicit and counted from 0, so a name inserted in the middle would renumber those
// after it. A new attribute belongs just before __IFLA_MAX.
enum {
  IFLA_UNSPEC,
  IFLA_ADDRESS,
  IFLA_BROADCAST,
  IFLA_IFNAME,
  IFLA_MTU,
  IFLA_LINK,
  IFLA_QDISC,
  IFLA_STATS,
  IFLA_COST,
  IFLA_PRIORITY,
  IFLA_MASTER,
  IFLA_WIRELESS,
  IFLA_PROTINFO,
  IFLA_TXQLEN,
  IFLA_MAP,
  IFLA_WEIGHT,
  IFLA_OPERSTATE,
  IFLA_LINKMODE,
  IFLA_LINKINFO,
  IFLA_NET_NS_PID,
  IFLA_IFALIAS,
  IFLA_NUM_VF,
  IFLA_VFINFO_LIST,
  IFLA_STATS64,
  IFLA_VF_PORTS,
  IFLA_PORT_SELF,
  IFLA_AF_SPEC,
  IFLA_GROUP,
  IFLA_NET_NS_FD,
  IFLA_EXT_MASK,
  IFLA_PROMISCUITY,
  IFLA_NUM_TX_QUEUES,
  IFLA_NUM_RX_QUEUES,
  IFLA_CARRIER,
  IFLA_PHYS_PORT_ID,
  IFLA_CARRIER_CHANGES,
  IFLA_PHYS_SWITCH_ID,
  IFLA_LINK_NETNSID,
  IFLA_PHYS_PORT_NAME,
  IFLA_PROTO_DOWN,
  IFLA_GSO_MAX_SEGS,
  IFLA_GSO_MAX_SIZE,
  // Carries no data: netlink puts such an attribute in front of one with a 64-bit payload to align
  // that payload to 8 bytes.
  IFLA_PAD,
  IFLA_XDP,
  IFLA_EVENT,
  __IFLA_MAX
};
// The last real attribute, 44 here. An array indexed by attribute number needs IFLA_MAX + 1
// entries, because slot 0 exists too.
inline constexpr int IFLA_MAX = __IFLA_MAX - 1;

// Nested inside IFLA_LINKINFO, with numbering of their own: 1 here does not clash with
// IFLA_ADDRESS.
inline constexpr int IFLA_INFO_KIND = 1, IFLA_INFO_DATA = 2, IFLA_INFO_XSTATS = 3, IFLA_INFO_SLAVE_KIND = 4,
                     IFLA_INFO_SLAVE_DATA = 5, IFLA_INFO_MAX = 5;
inline constexpr int IFLA_XDP_FD = 1, IFLA_XDP_ATTACHED = 2, IFLA_XDP_FLAGS = 3, IFLA_XDP_PROG_ID = 4,
                     IFLA_XDP_MAX = 4;
inline constexpr u32 RTEXT_FILTER_VF = 0x1;
inline constexpr u32 IFLA_EVENT_NONE = 0, IFLA_EVENT_REBOOT = 1, IFLA_EVENT_FEATURES = 2,
                     IFLA_EVENT_BONDING_FAILOVER = 3, IFLA_EVENT_NOTIFY_PEERS = 4, IFLA_EVENT_IGMP_RESEND = 5,
                     IFLA_EVENT_BONDING_OPTIONS = 6;

// The device map of IFLA_MAP.
struct rtnl_link_ifmap {
  u64 mem_start;
  u64 mem_end;
  u64 base_addr;
  u16 irq;
  u8 dma;
  u8 port;
  // The members before it take 28 bytes. Naming the last 4 lets an initializer clear them, where
  // implicit padding could carry stale memory into a message.
  u8 pad[4];
};
static_assert(sizeof(rtnl_link_ifmap) == 32, "the device map");

using rtnl_doit_func = int (*)(skbuff *, nlmsghdr *, netlink_ext_ack *);
using rtnl_dumpit_func = int (*)(skbuff *, netlink_callback *);

// doit answers one request; dumpit writes a listing that may span several buffers and keeps its
// place in the netlink_callback between calls.
struct rtnl_link {
  rtnl_doit_func doit;
  rtnl_dumpit_func dumpit;
  u32 flags;
};

// A link type, created by IFLA_INFO_KIND.
struct rtnl_link_ops {
  list_head list;
  const char *kind;
  size_t priv_size;
  void (*setup)(net_device *dev);
  // The highest attribute number inside IFLA_INFO_DATA, so both policy and the data array need
  // maxtype + 1 entries.
  int maxtype;
  const nla_policy *policy;
  // Gets no device, so it can judge only the attributes themselves.
  int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  // src_net is passed apart from dev because the new device may live in another namespace than the
  // request.
  int (*newlink)(net *src_net, net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  // The list lets the removal of several devices be gathered and finished together.
  void (*dellink)(net_device *dev, list_head *head);
  // Must cover the most that fill_info can write, or the fill runs out of room in the message.
  size_t (*get_size)(const net_device *dev);
  int (*fill_info)(skbuff *skb, const net_device *dev);
  size_t (*get_xstats_size)(const net_device *dev);
  int (*fill_xstats)(skbuff *skb, const net_device *dev);
  // Takes no device, since the queue count is needed to allocate one.
  unsigned int (*get_num_tx_queues)();
  unsigned int (*get_num_rx_queues)();
  // The slave members serve this type as a master: dev is the master and slave_dev the port below
  // it.
  int slave_maxtype;
  const nla_policy *slave_policy;
  int (*slave_validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
  int (*slave_changelink)(net_device *dev, net_device *slave_dev, nlattr *tb[], nlattr *data[],
                          netlink_ext_ack *extack);
  size_t (*get_slave_size)(const net_device *dev, const net_device *slave_dev);
  int (*fill_slave_info)(skbuff *skb, const net_device *dev, const net_device *slave_dev);
  net *(*get_link_net)(const net_device *dev);
  size_t (*get_linkxstats_size)(const net_device *dev, int attr);
  // prividx is a pointer so that a fill that runs out of room can leave its place for the next
  // call.
  int (*fill_linkxstats)(skbuff *skb, const net_device *dev, int *prividx, int attr);
};

// Link attributes of one address family inside IFLA_AF_SPEC.
struct rtnl_af_ops {
  list_head list;
  int family;
  int (*fill_link_af)(skbuff *skb, const net_device *dev, u32 ext_filter_mask);
  size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask);
  // Takes a const device and only checks, so a bad attribute can be refused before set_link_af
  // changes anything.
  int (*validate_link_af)(const net_device *dev, const nlattr *attr);
  int (*set_link_af)(net_device *dev, const nlattr *attr);
  int (*fill_stats_af)(skbuff *skb, const net_device *dev);
  size_t (*get_stats_af_size)(const net_device *dev);
};

// The route-netlink kernel socket of the namespace.
struct sock *rtnl_sock(net *n);

// Opens the routing-netlink kernel socket and registers the link requests;
// panics when the socket cannot be made (netlink's set-up calls it).
int rtnetlink_init();

int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

// The list node is embedded in ops, so the table must outlive its registration and cannot be
// registered twice at once.
int __rtnl_link_register(rtnl_link_ops *ops);
int rtnl_link_register(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
const rtnl_link_ops *rtnl_link_ops_get(const char *kind);
int rtnl_delete_link(net_device *dev);
net *rtnl_link_get_net(net *src_net, nlattr *tb[]);

void rtnl_af_register(rtnl_af_ops *ops);
void __rtnl_af_unregister(rtnl_af_ops *ops);
void rtnl_af_unregister(rtnl_af_ops *ops);

void rtnl_notify(skbuff *skb, net *n, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags);
int rtnl_unicast(skbuff *skb, net *n, u32 pid);
void rtnl_set_sk_err(net *n, u32 group, int error);
int rtnetlink_send(skbuff *skb, net *n, u32 pid, unsigned int group, int echo);
// Announces a namespace identifier (RTM_NEWNSID or RTM_DELNSID) to RTNLGRP_NSID.
void rtnl_net_notifyid(net *n, int cmd, int id);
// Registers RTM_NEWNSID and RTM_GETNSID (net_namespace_netlink.cpp).
void rtnl_net_register_nsid();
int rtnl_put_cacheinfo(skbuff *skb, dst_entry *dst, u32 id, long expires, u32 error);
int rtnetlink_put_metrics(skbuff *skb, u32 *metrics);

// Forwarding-database, bridge-link and statistics messages (the neighbour
// header, its attributes and group are in net/neighbour.h).
struct ndmsg;

// The header of a statistics request and reply.
struct if_stats_msg {
  u8 family;
  u8 pad1;
  u16 pad2;
  u32 ifindex;
  // Holds bits made by IFLA_STATS_FILTER_BIT, not attribute numbers.
  u32 filter_mask;
};
static_assert(sizeof(if_stats_msg) == 12, "the statistics header");
inline constexpr int IFLA_STATS_LINK_64 = 1, IFLA_STATS_LINK_XSTATS = 2, IFLA_STATS_LINK_XSTATS_SLAVE = 3,
                     IFLA_STATS_LINK_OFFLOAD_XSTATS = 4, IFLA_STATS_AF_SPEC = 5, IFLA_STATS_MAX = 5;
// Attribute 1 gives bit 0 and attribute 5 gives 1 << 4 = 16. attr must be from 1 to 32; 0 would
// shift by a negative count.
inline constexpr u32 IFLA_STATS_FILTER_BIT(int attr) { return 1u << (attr - 1); }
inline constexpr int IFLA_OFFLOAD_XSTATS_CPU_HIT = 1, IFLA_OFFLOAD_XSTATS_MAX = 1;

// Bridge attributes inside IFLA_AF_SPEC, and port flags inside IFLA_PROTINFO.
inline constexpr int IFLA_BRIDGE_FLAGS = 0, IFLA_BRIDGE_MODE = 1;
inline constexpr u16 BRIDGE_FLAGS_MASTER = 1, BRIDGE_FLAGS_SELF = 2, BRIDGE_MODE_UNDEF = 0xffff;
inline constexpr int IFLA_BRPORT_MODE = 4, IFLA_BRPORT_GUARD = 5, IFLA_BRPORT_PROTECT = 6, IFLA_BRPORT_FAST_LEAVE = 7,
                     IFLA_BRPORT_LEARNING = 8, IFLA_BRPORT_UNICAST_FLOOD = 9, IFLA_BRPORT_PROXYARP = 10,
                     IFLA_BRPORT_LEARNING_SYNC = 11;
// Bit masks, unlike the IFLA_BRPORT_ attribute numbers: learning is attribute 8 but bit 0x20.
inline constexpr u32 BR_HAIRPIN_MODE = 0x1, BR_BPDU_GUARD = 0x2, BR_ROOT_BLOCK = 0x4, BR_MULTICAST_FAST_LEAVE = 0x8,
                     BR_LEARNING = 0x20, BR_FLOOD = 0x40, BR_PROXYARP = 0x100, BR_LEARNING_SYNC = 0x200;

// Default device operations for plain Ethernet devices.
int ndo_dflt_fdb_add(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid, u16 flags);
int ndo_dflt_fdb_del(ndmsg *ndm, nlattr *tb[], net_device *dev, const unsigned char *addr, u16 vid);
int ndo_dflt_fdb_dump(skbuff *skb, netlink_callback *cb, net_device *dev, net_device *filter_dev, int *idx);
// mask tells which BR_ bits of flags the device supports, so a flag that is off differs from one
// that is unknown.
int ndo_dflt_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask,
                            int (*vlan_fill)(skbuff *skb, net_device *dev, u32 filter_mask));
// Registers the handlers above (called by rtnetlink_init).
void rtnl_fdb_stats_register();

// Link messages.
int rtnl_fill_ifinfo(skbuff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
                     u32 ext_filter_mask, u32 event);
// Pass the same ext_filter_mask as to rtnl_fill_ifinfo, or the buffer may not fit the message.
size_t if_nlmsg_size(const net_device *dev, u32 ext_filter_mask);
net_device *rtnl_create_link(net *n, const char *ifname, unsigned char name_assign_type, const rtnl_link_ops *ops,
                             nlattr *tb[]);
int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm);
// tb needs IFLA_MAX + 1 entries, and len counts the bytes of attributes from head on.
int rtnl_nla_parse_ifla(nlattr **tb, const nlattr *head, int len, netlink_ext_ack *extack);

}  // namespace zavik
