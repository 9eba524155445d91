// The IPv4 forwarding information base: route requests, the shared route
// attributes and their next hops, routes on the trie's leaves, tables and
// the result of a lookup; route netlink numbers of IPv4 routes.
#pragma once

#include <zavik/atomic.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/inetdevice.h>
#include <zavik/list.h>
#include <zavik/netlink.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/types.h>

#include <net/dst.h>
#include <net/fib_notifier.h>
#include <net/flow.h>

namespace zavik {

struct net;
struct net_device;
struct nlmsghdr;
struct netlink_ext_ack;
struct netlink_callback;
struct notifier_block;
struct skbuff;
struct in_ifaddr;
struct fnhe_hash_bucket;
struct ipv4_route;

// ---- Route netlink numbers ----------------------------------------------------------------------------

inline constexpr int RTM_NEWROUTE = 24, RTM_DELROUTE = 25;
inline constexpr int RTM_NEWRULE = 32, RTM_DELRULE = 33, RTM_GETRULE = 34;
inline constexpr unsigned int RTNLGRP_IPV4_ROUTE = 7, RTNLGRP_IPV4_RULE = 8;

// The header of route messages.
struct rtmsg {
  u8 rtm_family;
  u8 rtm_dst_len;
  u8 rtm_src_len;
  u8 rtm_tos;
  u8 rtm_table;
  u8 rtm_protocol;
  u8 rtm_scope;
  u8 rtm_type;
  u32 rtm_flags;
};
static_assert(sizeof(rtmsg) == 12, "the route message header");

// One next hop of RTA_MULTIPATH.
struct rtnexthop {
  u16 rtnh_len;
  u8 rtnh_flags;
  u8 rtnh_hops;
  s32 rtnh_ifindex;
};
static_assert(sizeof(rtnexthop) == 8, "the multipath record");

inline constexpr int RTA_UNSPEC = 0, RTA_DST = 1, RTA_SRC = 2, RTA_IIF = 3, RTA_OIF = 4, RTA_GATEWAY = 5,
                     RTA_PRIORITY = 6, RTA_PREFSRC = 7, RTA_MULTIPATH = 9, RTA_PROTOINFO = 10,
                     RTA_FLOW = 11, RTA_SESSION = 13, RTA_MP_ALGO = 14, RTA_TABLE = 15, RTA_MARK = 16,
                     RTA_MFC_STATS = 17, RTA_VIA = 18, RTA_NEWDST = 19, RTA_PREF = 20, RTA_ENCAP_TYPE = 21,
                     RTA_ENCAP = 22, RTA_EXPIRES = 23, RTA_PAD = 24, RTA_UID = 25, RTA_TTL_PROPAGATE = 26;
// The IPv4 route attributes of route messages and lookups.
struct nla_policy;
extern const nla_policy *const rtm_ipv4_policy;
inline constexpr int RTA_MAX = 26;

// Route types.
inline constexpr u8 RTN_UNSPEC = 0, RTN_UNICAST = 1, RTN_LOCAL = 2, RTN_BROADCAST = 3, RTN_ANYCAST = 4,
                    RTN_MULTICAST = 5, RTN_BLACKHOLE = 6, RTN_UNREACHABLE = 7, RTN_PROHIBIT = 8,
                    RTN_THROW = 9, RTN_NAT = 10, RTN_XRESOLVE = 11, RTN_POLICY_REJECT = 12;
inline constexpr u8 RTN_MAX = 12;

// Route origins.
inline constexpr u8 RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3,
                    RTPROT_STATIC = 4;

// Tables.
inline constexpr u32 RT_TABLE_UNSPEC = 0, RT_TABLE_COMPAT = 252, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254,
                     RT_TABLE_LOCAL = 255;

// Flags of route requests and next hops.
inline constexpr u32 RTNH_F_DEAD = 1, RTNH_F_PERVASIVE = 2, RTNH_F_ONLINK = 4, RTNH_F_OFFLOAD = 8,
                     RTNH_F_LINKDOWN = 16;
inline constexpr u32 RTNH_COMPARE_MASK = RTNH_F_DEAD | RTNH_F_LINKDOWN | RTNH_F_OFFLOAD;
inline constexpr u32 RTM_F_NOTIFY = 0x100, RTM_F_CLONED = 0x200, RTM_F_EQUALIZE = 0x400,
                     RTM_F_PREFIX = 0x800, RTM_F_LOOKUP_TABLE = 0x1000, RTM_F_FIB_MATCH = 0x2000;

inline constexpr int RTAX_ADVMSS = 8, RTAX_WINDOW = 3, RTAX_RTT = 4, RTAX_HOPLIMIT = 10;

// ---- The route ioctls ---------------------------------------------------------------------------------

inline constexpr unsigned int SIOCADDRT = 0x890B, SIOCDELRT = 0x890C;
inline constexpr u16 RTF_UP = 0x0001, RTF_GATEWAY = 0x0002, RTF_HOST = 0x0004, RTF_MTU = 0x0040,
                     RTF_WINDOW = 0x0080, RTF_IRTT = 0x0100, RTF_REJECT = 0x0200;

struct rt_sockaddr {
  u16 sa_family;
  char sa_data[14];
};
struct rtentry {
  u32 rt_pad1;
  rt_sockaddr rt_dst;
  rt_sockaddr rt_gateway;
  rt_sockaddr rt_genmask;
  u16 rt_flags;
  s16 rt_pad2;
  u32 rt_pad3;
  u32 rt_pad4;  // a pointer of the 32-bit user interface
  s16 rt_metric;
  s16 rt_pad5;
  u32 rt_dev;   // user pointer to the device name
  u32 rt_mtu;
  u32 rt_window;
  u16 rt_irtt;
  u16 rt_pad6;
};
static_assert(sizeof(rtentry) == 84, "the route ioctl record");

// ---- Route requests ----------------------------------------------------------------------------------

struct nl_info {
  nlmsghdr *nlh;
  net *nl_net;
  u32 portid;
};

struct fib_config {
  u8 fc_dst_len;
  u8 fc_tos;
  u8 fc_protocol;
  u8 fc_scope;
  u8 fc_type;
  u32 fc_table;
  __be32 fc_dst;
  __be32 fc_gw;
  int fc_oif;
  u32 fc_flags;
  u32 fc_priority;
  __be32 fc_prefsrc;
  nlattr *fc_mx;
  rtnexthop *fc_mp;
  int fc_mx_len;
  int fc_mp_len;
  u32 fc_flow;
  u32 fc_nlflags;
  ::zavik::nl_info fc_nlinfo;
  nlattr *fc_encap;
  u16 fc_encap_type;
};

// ---- Route information and next hops ------------------------------------------------------------------

struct fib_nh {
  net_device *nh_dev;
  hlist_node nh_hash;      // device-index hash
  struct fib_info *nh_parent;
  u32 nh_flags;
  u8 nh_scope;
  int nh_weight;
  atomic_t nh_upper_bound;
  u32 nh_tclassid;
  int nh_oif;
  __be32 nh_gw;
  __be32 nh_saddr;
  int nh_saddr_genid;
  ipv4_route *nh_rth_output;  // the cached output route (one processor)
  ipv4_route *nh_rth_input;
  fnhe_hash_bucket *nh_exceptions;
  void *nh_lwtstate;
};

struct fib_info {
  hlist_node fib_hash;
  hlist_node fib_lhash;
  net *fib_net;
  int fib_treeref;
  refcount_t fib_clntref;
  u32 fib_flags;
  u8 fib_dead;
  u8 fib_protocol;
  u8 fib_scope;
  u8 fib_type;
  __be32 fib_prefsrc;
  u32 fib_tb_id;
  u32 fib_priority;
  dst_metrics *fib_metrics;
  int fib_nhs;
  int fib_weight;
  rcu_head rcu;
  fib_nh fib_nh_[1];  // fib_nhs of them
};
inline u32 *fib_metrics_array(const fib_info *fi) { return fi->fib_metrics->metrics; }
#define change_nexthops(fi) for (fib_nh *nexthop_nh = (fi)->fib_nh_, *_end = nexthop_nh + (fi)->fib_nhs; nexthop_nh < _end; nexthop_nh++)

// ---- Tables and lookups -----------------------------------------------------------------------------

struct fib_table;

struct fib_alias {
  hlist_node fa_list;
  fib_info *fa_info;
  u8 fa_tos;
  u8 fa_type;
  u8 fa_state;
  u8 fa_slen;
  u32 tb_id;
  s16 fa_default;
  rcu_head rcu;
};
inline constexpr u8 FA_S_ACCESSED = 0x01;

struct fib_lookup_result {
  __be32 prefix;
  u8 prefixlen;
  u8 nh_sel;
  u8 type;
  u8 scope;
  u32 tclassid;
  fib_info *fi;
  fib_table *table;
  hlist_head *fa_head;
};

inline constexpr unsigned int FIB_FLAG_NO_REF = 1, FIB_FLAG_ANY_LINK = 2;
inline constexpr u8 FLOWI_FLAG_ANYSRC = 0x01, FLOWI_FLAG_KNOWN_NH = 0x02, FLOWI_FLAG_SKIP_NH_OIF = 0x04;

struct fib_table {
  hlist_node tb_hlist;
  u32 tb_id;
  int tb_num_default;
  rcu_head rcu;
  unsigned long *tb_data;  // the trie record used: the one behind this record or another table's
  unsigned long __data[];
};

inline constexpr int FIB_TABLE_HASHSZ = 256;

// The FIB state of the one namespace.
struct fib_netns {
  hlist_head *fib_table_hash;
  fib_table *fib_main;
  fib_table *fib_default;
  bool fib_has_custom_rules;
  int fib_num_tclassid_users;
  struct sock *fibnl;
  struct fib_rules_ops *rules_ops;
  unsigned int fib_seq;          // IPv4 route and next-hop events
  fib_notifier_ops *notifier_ops;  // the IPv4 family in FIB notifier registration
  atomic_t rt_genid;             // routes are stale once it moves
  atomic_t fnhe_genid;           // exceptions likewise
  atomic_t dev_addr_genid;       // next-hop source caches likewise
  int fib_multipath_use_neigh;
  int fib_multipath_hash_policy;
};
// The one namespace's FIB state.
extern fib_netns init_fib;
inline fib_netns *net_fib(const net *) { return &init_fib; }

// ---- The trie (net/ipv4/fib_trie.cpp) ------------------------------------------------------------

void fib_trie_init();
[[nodiscard]] fib_table *fib_trie_table(u32 id, fib_table *alias);
fib_table *fib_trie_unmerge(fib_table *oldtb);
[[nodiscard]] int fib_table_lookup(fib_table *tb, const flowi4 *flp, fib_lookup_result *res, int fib_flags);
[[nodiscard]] int fib_table_insert(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack);
[[nodiscard]] int fib_table_delete(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack);
int fib_table_flush(net *n, fib_table *tb, bool flush_all);
void fib_table_flush_external(fib_table *tb);
int fib_table_dump(fib_table *tb, skbuff *skb, netlink_callback *cb);
void fib_free_table(fib_table *tb);
void fib_notify(net *n, notifier_block *nb);
int fib_route_proc_init(net *n);
void fib_route_proc_exit(net *n);
// Bytes of trie nodes freed since the writer last waited for a grace period.
size_t fib_trie_pending_free_bytes();

// ---- Tables by id (net/ipv4/fib_frontend.cpp) ---------------------------------------------------------

fib_table *fib_new_table(net *n, u32 id);
fib_table *fib_get_table(net *n, u32 id);
[[nodiscard]] int fib_unmerge(net *n);
// The lookup through the policy rules.
[[nodiscard]] int __fib_lookup(net *n, const flowi4 *flp, fib_lookup_result *res, unsigned int flags);
// What fib_lookup does when the main table alone cannot answer: the policy
// rules, or the default table after a main table without a match.
[[nodiscard]] int fib_lookup_slow(net *n, const flowi4 *flp, fib_lookup_result *res, unsigned int flags);
// A route for the flow, without a reference on its fib_info. Without
// policy rules a match in the main table is the answer, inline.
[[nodiscard]] __always_inline int fib_lookup(net *n, const flowi4 *flp, fib_lookup_result *res, unsigned int flags) {
  fib_netns *fn = net_fib(n);
  rcu_read_lock();
  fib_table *tb = rcu_dereference(fn->fib_main);
  int err = -EAGAIN;
  if (!fn->fib_has_custom_rules && tb) {
    res->tclassid = 0;
    err = fib_table_lookup(tb, flp, res, static_cast<int>(flags | FIB_FLAG_NO_REF));
  }
  rcu_read_unlock();
  return err != -EAGAIN ? err : fib_lookup_slow(n, flp, res, flags);
}
void fib_flush(net *n);
unsigned int inet_addr_type(net *n, __be32 addr);
unsigned int inet_addr_type_table(net *n, __be32 addr, u32 tb_id);
unsigned int inet_dev_addr_type(net *n, const net_device *dev, __be32 addr);
unsigned int inet_addr_type_dev_table(net *n, const net_device *dev, __be32 addr);
[[nodiscard]] int fib_validate_source(skbuff *skb, __be32 src, __be32 dst, u8 tos, int oif, net_device *dev,
                                      struct in_device *idev, u32 *itag);
// The address this host answers from for the received skb (its route
// attached): its own destination on a local route, else its address
// towards the sender.
__be32 fib_compute_spec_dst(skbuff *skb);
void fib_add_ifaddr(in_ifaddr *ifa);
void fib_del_ifaddr(in_ifaddr *ifa, in_ifaddr *iprim);
// SIOCADDRT and SIOCDELRT with a user's rtentry.
int ip_rt_ioctl(net *n, unsigned int cmd, void __user *arg);
int rtm_to_fib_config(net *n, skbuff *skb, nlmsghdr *nlh, fib_config *cfg, netlink_ext_ack *extack);
void ip_fib_init();
int fib_net_init(net *n);
void fib_net_exit(net *n);

// ---- Route information (net/ipv4/fib_semantics.cpp) ---------------------------------------------------

struct fib_prop {
  int error;
  u8 scope;
};
// The error and least scope of each route type.
inline constexpr fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},               // RTN_UNSPEC
    {0, RT_SCOPE_UNIVERSE},              // RTN_UNICAST
    {0, RT_SCOPE_HOST},                  // RTN_LOCAL
    {0, RT_SCOPE_LINK},                  // RTN_BROADCAST
    {0, RT_SCOPE_LINK},                  // RTN_ANYCAST
    {0, RT_SCOPE_UNIVERSE},              // RTN_MULTICAST
    {-EINVAL, RT_SCOPE_UNIVERSE},        // RTN_BLACKHOLE
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},  // RTN_UNREACHABLE
    {-EACCES, RT_SCOPE_UNIVERSE},        // RTN_PROHIBIT
    {-EAGAIN, RT_SCOPE_UNIVERSE},        // RTN_THROW
    {-EINVAL, RT_SCOPE_NOWHERE},         // RTN_NAT
    {-EINVAL, RT_SCOPE_NOWHERE},         // RTN_XRESOLVE
    {-EACCES, RT_SCOPE_UNIVERSE},        // RTN_POLICY_REJECT
};
// The route types whose lookup ends in their error, one bit each.
inline constexpr u32 FIB_ERROR_TYPES = [] {
  u32 m = 0;
  for (unsigned int t = 0; t <= RTN_MAX; t++)
    if (fib_props[t].error < 0)
      m |= 1u << t;
  return m;
}();

[[nodiscard]] fib_info *fib_create_info(fib_config *cfg, netlink_ext_ack *extack);
void fib_release_info(fib_info *fi);
void free_fib_info(fib_info *fi);
inline void fib_info_hold(fib_info *fi) { refcount_inc(&fi->fib_clntref); }
inline void fib_info_put(fib_info *fi) {
  if (refcount_dec_and_test(&fi->fib_clntref))
    free_fib_info(fi);
}
int fib_nh_match(fib_config *cfg, fib_info *fi, netlink_ext_ack *extack);
bool fib_metrics_match(fib_config *cfg, fib_info *fi);
int fib_dump_info(skbuff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst, int dst_len, u8 tos,
                  fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, __be32 key, fib_alias *fa, int dst_len, u32 tb_id, const nl_info *info,
               unsigned int nlm_flags);
int fib_sync_down_dev(net_device *dev, unsigned long event, bool force);
int fib_sync_down_addr(net_device *dev, __be32 local);
int fib_sync_up(net_device *dev, u32 nh_flags);
void fib_sync_mtu(net_device *dev, u32 orig_mtu);
int ip_fib_check_default(__be32 gw, net_device *dev);
__be32 fib_info_update_nh_saddr(net *n, fib_nh *nh);
void fib_select_path(net *n, fib_lookup_result *res, flowi4 *fl4, const skbuff *skb);
void fib_select_multipath(fib_lookup_result *res, int hash);
int fib_multipath_hash(const fib_info *fi, const flowi4 *fl4, const skbuff *skb);
void fib_select_default(const flowi4 *flp, fib_lookup_result *res);
void fib_rebalance(fib_info *fi);
bool fib_nh_usable(const fib_nh *nh);
// Records in the info hash, for tests and the hash growth.
unsigned int fib_info_count();

inline fib_nh &FIB_RES_NH(const fib_lookup_result &res) { return res.fi->fib_nh_[res.nh_sel]; }
inline __be32 FIB_RES_PREFSRC(net *n, fib_lookup_result &res) {
  return res.fi->fib_prefsrc ? res.fi->fib_prefsrc : fib_info_update_nh_saddr(n, &FIB_RES_NH(res));
}

// ---- The IPv4 FIB notifier (net/ipv4/fib_notifier.cpp) -----------------------------------------------

struct fib_entry_notifier_info {
  fib_notifier_info info;
  u32 dst;
  int dst_len;
  fib_info *fi;
  u8 tos;
  u8 type;
  u32 tb_id;
};
struct fib_nh_notifier_info {
  fib_notifier_info info;
  fib_nh *fib_nh_;
};

int call_fib4_notifiers(net *n, fib_event_type event, fib_notifier_info *info);
int call_fib4_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info);
unsigned int fib4_seq_read(net *n);
int fib4_dump(net *n, notifier_block *nb);
int fib4_notifier_init(net *n);
void fib4_notifier_exit(net *n);

// ---- Address classes (network order) ------------------------------------------------------------

inline bool ipv4_is_multicast(__be32 a) { return (be32_to_cpu(a) & 0xf0000000) == 0xe0000000; }
inline bool ipv4_is_local_multicast(__be32 a) { return (be32_to_cpu(a) & 0xffffff00) == 0xe0000000; }
inline bool ipv4_is_lbcast(__be32 a) { return a == 0xffffffffu; }
inline bool ipv4_is_zeronet(__be32 a) { return (be32_to_cpu(a) & 0xff000000) == 0; }
inline bool ipv4_is_loopback(__be32 a) { return (be32_to_cpu(a) & 0xff000000) == 0x7f000000; }

// ---- Route cache generations (net/ipv4/route.cpp) -------------------------------------------------

void rt_cache_flush(net *n);
void rt_flush_dev(net_device *dev);
inline int rt_genid_ipv4(const net *n) { return atomic_read(&net_fib(n)->rt_genid); }
inline int fnhe_genid(const net *n) { return atomic_read(&net_fib(n)->fnhe_genid); }
inline void rt_genid_bump_ipv4(net *n) { atomic_inc(&net_fib(n)->rt_genid); }
inline void fnhe_genid_bump(net *n) { atomic_inc(&net_fib(n)->fnhe_genid); }
inline int dev_addr_genid(const net *n) { return atomic_read(&net_fib(n)->dev_addr_genid); }
// IPv6 routing installs its flush of the route cache here when it starts.
extern void (*__fib6_flush_trees)(net *n);
inline void rt_genid_bump_ipv6(net *n) {
  if (__fib6_flush_trees)
    __fib6_flush_trees(n);
}
inline void rt_genid_bump_all(net *n) {
  rt_genid_bump_ipv4(n);
  fnhe_genid_bump(n);
  rt_genid_bump_ipv6(n);
}
void ip_rt_init();

}  // namespace zavik
