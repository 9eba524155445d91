// IPv4 state of a network device: its addresses, its configuration values
// and its ARP parameters; the global hash of local addresses and the
// look-ups IPv4 uses to pick or confirm a source and find an address's owner.
#pragma once

#include <zavik/byteorder.h>
#include <zavik/netdevice.h>
#include <zavik/notifier.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

struct neigh_parms;
struct net;
struct nlmsghdr;
struct netlink_ext_ack;

// Per-device configuration options, numbered from 1 (user ABI).
enum {
  IPV4_DEVCONF_FORWARDING = 1,
  IPV4_DEVCONF_MC_FORWARDING,
  IPV4_DEVCONF_PROXY_ARP,
  IPV4_DEVCONF_ACCEPT_REDIRECTS,
  IPV4_DEVCONF_SECURE_REDIRECTS,
  IPV4_DEVCONF_SEND_REDIRECTS,
  IPV4_DEVCONF_SHARED_MEDIA,
  IPV4_DEVCONF_RP_FILTER,
  IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
  IPV4_DEVCONF_BOOTP_RELAY,
  IPV4_DEVCONF_LOG_MARTIANS,
  IPV4_DEVCONF_TAG,
  IPV4_DEVCONF_ARPFILTER,
  IPV4_DEVCONF_MEDIUM_ID,
  IPV4_DEVCONF_NOXFRM,
  IPV4_DEVCONF_NOPOLICY,
  IPV4_DEVCONF_FORCE_IGMP_VERSION,
  IPV4_DEVCONF_ARP_ANNOUNCE,
  IPV4_DEVCONF_ARP_IGNORE,
  IPV4_DEVCONF_PROMOTE_SECONDARIES,
  IPV4_DEVCONF_ARP_ACCEPT,
  IPV4_DEVCONF_ARP_NOTIFY,
  IPV4_DEVCONF_ACCEPT_LOCAL,
  IPV4_DEVCONF_SRC_VMARK,
  IPV4_DEVCONF_PROXY_ARP_PVLAN,
  IPV4_DEVCONF_ROUTE_LOCALNET,
  IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
  IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
  IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
  IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
  IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
  __IPV4_DEVCONF_MAX
};
inline constexpr int IPV4_DEVCONF_MAX = __IPV4_DEVCONF_MAX - 1;

struct ipv4_devconf {
  void *sysctl;
  int data[IPV4_DEVCONF_MAX];
  u32 state;  // bit n-1: option n was set explicitly
};

inline int ipv4_devconf_get(const ipv4_devconf *cnf, int opt) { return cnf->data[opt - 1]; }
inline void ipv4_devconf_set(ipv4_devconf *cnf, int opt, int value) {
  cnf->state |= 1u << (opt - 1);
  cnf->data[opt - 1] = value;
}

// The system-wide "all" and "default" records.
extern ipv4_devconf ipv4_devconf_all;
extern ipv4_devconf ipv4_devconf_dflt;

struct in_ifaddr;
struct ip_mc_list;

struct in_device {
  net_device *dev;
  int refcnt;
  int dead;
  in_ifaddr *ifa_list;
  ip_mc_list *mc_list;  // the groups joined, newest first
  ip_mc_list **mc_hash;  // 512 buckets once the device has 4 groups
  int mc_count;
  ip_mc_list *mc_tomb;  // deleted groups with changes still to report
  unsigned long mr_v1_seen, mr_v2_seen, mr_maxdelay;
  u8 mr_qrv, mr_gq_running, mr_ifc_count;
  timer_list mr_gq_timer, mr_ifc_timer;
  neigh_parms *arp_parms;
  ipv4_devconf cnf;
  rcu_head rcu_head_;
};

inline int in_dev_conf(const in_device *in_dev, int opt) { return ipv4_devconf_get(&in_dev->cnf, opt); }
inline int in_dev_conf_all_or(const in_device *in_dev, int opt) {
  return ipv4_devconf_get(&ipv4_devconf_all, opt) || in_dev_conf(in_dev, opt);
}
inline int in_dev_conf_all_max(const in_device *in_dev, int opt) {
  int a = ipv4_devconf_get(&ipv4_devconf_all, opt), d = in_dev_conf(in_dev, opt);
  return a > d ? a : d;
}
// Marks every option, and every ARP parameter, as set on this device.
void ipv4_devconf_setall(in_device *in_dev);

inline constexpr u32 IFA_F_SECONDARY = 0x01, IFA_F_NODAD = 0x02, IFA_F_OPTIMISTIC = 0x04, IFA_F_DADFAILED = 0x08,
                     IFA_F_HOMEADDRESS = 0x10, IFA_F_DEPRECATED = 0x20, IFA_F_TENTATIVE = 0x40,
                     IFA_F_PERMANENT = 0x80, IFA_F_MANAGETEMPADDR = 0x100, IFA_F_NOPREFIXROUTE = 0x200,
                     IFA_F_MCAUTOJOIN = 0x400, IFA_F_STABLE_PRIVACY = 0x800;
inline constexpr u32 INFINITY_LIFE_TIME = 0xffffffff;
inline constexpr u8 RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254,
                    RT_SCOPE_NOWHERE = 255;

struct in_ifaddr {
  hlist_node hash;
  in_ifaddr *ifa_next;
  in_device *ifa_dev;
  rcu_head rcu_head_;
  __be32 ifa_local;
  __be32 ifa_address;
  __be32 ifa_mask;
  __be32 ifa_broadcast;
  u8 ifa_scope;
  u8 ifa_prefixlen;
  u32 ifa_flags;
  char ifa_label[IFNAMSIZ];
  u32 ifa_valid_lft;
  u32 ifa_preferred_lft;
  unsigned long ifa_cstamp;
  unsigned long ifa_tstamp;
};

struct in_validator_info {
  __be32 ivi_addr;
  in_device *ivi_dev;
  netlink_ext_ack *extack;
};

inline in_device *__in_dev_get_rtnl(const net_device *dev) { return static_cast<in_device *>(dev->ip_ptr); }
inline in_device *__in_dev_get_rcu(const net_device *dev) { return static_cast<in_device *>(dev->ip_ptr); }
// Whether the device's ignore_routes_with_linkdown setting is on.
inline bool ip_ignore_linkdown(const net_device *dev) {
  const in_device *in_dev = __in_dev_get_rcu(dev);
  return in_dev && in_dev_conf_all_or(in_dev, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

void in_dev_finish_destroy(in_device *idev);
inline void in_dev_hold(in_device *in_dev) { __atomic_fetch_add(&in_dev->refcnt, 1, __ATOMIC_RELAXED); }
inline void in_dev_put(in_device *in_dev) {
  if (__atomic_sub_fetch(&in_dev->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
    in_dev_finish_destroy(in_dev);
}

// The mask of len leading one bits, in network order.
inline __be32 inet_make_mask(int len) { return len ? cpu_to_be32(~0u << (32 - len)) : 0; }
// Whether a and b lie in one prefix of the given mask.
inline bool inet_ifa_match(__be32 addr, const in_ifaddr *ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
inline bool inet_ifa_match_mask(__be32 a, __be32 b, __be32 mask) { return !((a ^ b) & mask); }

in_device *inetdev_by_index(net *net, int ifindex);
__be32 inet_select_addr(const net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(net *net, in_device *in_dev, __be32 dst, __be32 local, int scope);
net_device *__ip_dev_find(net *net, __be32 addr, bool devref);
int inet_addr_onlink(in_device *in_dev, __be32 a, __be32 b);
in_ifaddr *inet_ifa_byprefix(in_device *in_dev, __be32 prefix, __be32 mask);
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);
int register_inetaddr_validator_notifier(notifier_block *nb);
int unregister_inetaddr_validator_notifier(notifier_block *nb);

in_device *inetdev_init(net_device *dev);
in_ifaddr *inet_alloc_ifa();
// Frees an address after a grace period, with its device reference.
void inet_free_ifa(in_ifaddr *ifa);
int __inet_insert_ifa(in_ifaddr *ifa, nlmsghdr *nlh, u32 portid, netlink_ext_ack *extack);
inline int inet_insert_ifa(in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0, nullptr); }
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 portid);
inline void inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, int destroy) {
  __inet_del_ifa(in_dev, ifap, destroy, nullptr, 0);
}
void set_ifa_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
int inet_abc_len(__be32 addr);
// The lifetime check, run by its delayed work item.
void check_lifetime(work_struct *work);
extern delayed_work check_lifetime_work;
void devinet_init();

// ---- Configuration, netconf and address messages --------------------------------------------------

// Address message header (user ABI) and attributes.
struct ifaddrmsg {
  u8 ifa_family;
  u8 ifa_prefixlen;
  u8 ifa_flags;
  u8 ifa_scope;
  u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8, "the address header");
inline constexpr int IFA_UNSPEC = 0, IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4,
                     IFA_ANYCAST = 5, IFA_CACHEINFO = 6, IFA_MULTICAST = 7, IFA_FLAGS = 8, IFA_MAX = 8;
struct ifa_cacheinfo {
  u32 ifa_prefered;
  u32 ifa_valid;
  u32 cstamp;
  u32 tstamp;
};

// Netconf messages (user ABI).
struct netconfmsg {
  u8 ncm_family;
};
inline constexpr int NETCONFA_UNSPEC = 0, NETCONFA_IFINDEX = 1, NETCONFA_FORWARDING = 2, NETCONFA_RP_FILTER = 3,
                     NETCONFA_MC_FORWARDING = 4, NETCONFA_PROXY_NEIGH = 5,
                     NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN = 6, NETCONFA_INPUT = 7, NETCONFA_MAX = 7;
inline constexpr int NETCONFA_ALL = -1;
inline constexpr int NETCONFA_IFINDEX_ALL = -1, NETCONFA_IFINDEX_DEFAULT = -2;
inline constexpr int RTM_NEWNETCONF = 80, RTM_DELNETCONF = 81;
inline constexpr unsigned int RTNLGRP_IPV4_IFADDR = 5, RTNLGRP_IPV4_NETCONF = 24;
// The IPv4 entry of a link message's per-family attribute.
inline constexpr int IFLA_INET_UNSPEC = 0, IFLA_INET_CONF = 1, IFLA_INET_MAX = 1;

// The classic address ioctls.
inline constexpr unsigned int SIOCSIFFLAGS = 0x8914, SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916,
                              SIOCGIFDSTADDR = 0x8917, SIOCSIFDSTADDR = 0x8918, SIOCGIFBRDADDR = 0x8919,
                              SIOCSIFBRDADDR = 0x891a, SIOCGIFNETMASK = 0x891b, SIOCSIFNETMASK = 0x891c;

void inet_netconf_notify_devconf(net *net, int event, int type, int ifindex, ipv4_devconf *devconf);
int devinet_ioctl(net *net, unsigned int cmd, void __user *arg);
int inet_gifconf(net_device *dev, char __user *buf, int len);
int devinet_sysctl_register(in_device *idev);
void devinet_sysctl_unregister(in_device *idev);
// What the configuration side adds to the device state: the address
// messages and each device's sysctl directories with their netconf
// messages. It installs its record when it starts and then registers the
// devices made before it; the host library builds none of it.
struct devinet_conf_ops {
  // RTM_NEWADDR and RTM_DELADDR announcements of an address.
  void (*rtmsg_ifa)(int event, in_ifaddr *ifa, nlmsghdr *nlh, u32 portid);
  // A refusal undoes the device state.
  int (*sysctl_register)(in_device *idev);
  void (*sysctl_unregister)(in_device *idev);
};
extern const devinet_conf_ops *devinet_conf;

}  // namespace zavik
