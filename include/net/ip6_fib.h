// The IPv6 forwarding information base: numbered route tables, each a
// path-compressed binary tree over the destination prefix whose nodes may
// carry a second tree over the source prefix; the route record `rt6_info`
// that the tree lists hold; the walker that survives changes; and the
// per-namespace state of routing (tables, special routes, serial, GC).
#pragma once

#include <zavik/atomic.h>
#include <zavik/in6.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/timer.h>
#include <zavik/types.h>

#include <net/dst.h>
#include <net/fib_notifier.h>
#include <net/flow.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>

namespace zavik {

struct net;
struct inet6_dev;
struct netlink_ext_ack;
struct notifier_block;
struct skbuff;
struct file_operations;
struct netlink_callback;
struct nlmsghdr;

// ---- Route flags (the published route interface) ------------------------------------------------
// RTF_UP, RTF_GATEWAY, RTF_HOST and RTF_REJECT are the IPv4 header's.

inline constexpr u32 RTF_DYNAMIC = 0x10, RTF_MODIFIED = 0x20, RTF_DEFAULT = 0x10000, RTF_ALLONLINK = 0x20000,
                     RTF_ADDRCONF = 0x40000, RTF_PREFIX_RT = 0x80000, RTF_ANYCAST = 0x100000,
                     RTF_NONEXTHOP = 0x200000, RTF_EXPIRES = 0x400000, RTF_ROUTEINFO = 0x800000,
                     RTF_CACHE = 0x1000000, RTF_PCPU = 0x40000000, RTF_LOCAL = 0x80000000u;
// Router preference in bits 27-28: 0 medium, 1 high, 3 low.
inline constexpr u32 RTF_PREF_MASK = 0x18000000;
inline constexpr u32 RTF_PREF(u32 pref) { return pref << 27; }

// Lookup flags.
inline constexpr int RT6_LOOKUP_F_IFACE = 0x1, RT6_LOOKUP_F_REACHABLE = 0x2, RT6_LOOKUP_F_HAS_SADDR = 0x4,
                     RT6_LOOKUP_F_SRCPREF_TMP = 0x8, RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x10,
                     RT6_LOOKUP_F_SRCPREF_COA = 0x20, RT6_LOOKUP_F_IGNORE_LINKSTATE = 0x40;

// Node flags.
inline constexpr u16 RTN_TL_ROOT = 0x1, RTN_ROOT = 0x2, RTN_RTINFO = 0x4;

// Table flags.
inline constexpr u32 RT6_TABLE_HAS_DFLT_ROUTER = 0x1;

// ---- Routes ---------------------------------------------------------------------------------------

// A prefix: the address (bits beyond the length zero) and its length.
struct rt6key {
  in6_addr addr;
  int plen;
};

struct fib6_node;
struct fib6_table;
struct uncached_list;

struct rt6_info {
  dst_entry dst;  // first: a route is its destination entry
  fib6_table *rt6i_table;
  fib6_node *rt6i_node;  // owning node; NULL when not in a tree
  in6_addr rt6i_gateway;
  list_head rt6i_siblings;  // the other members of a multipath route
  unsigned int rt6i_nsiblings;
  atomic_t rt6i_ref;  // tree links: node lists and borrowed intermediate leaves
  unsigned int rt6i_nh_flags;
  rt6key rt6i_dst;
  u32 rt6i_flags;
  rt6key rt6i_src;
  rt6key rt6i_prefsrc;  // length 0 (none) or 128
  list_head rt6i_uncached;
  uncached_list *rt6i_uncached_list;
  inet6_dev *rt6i_idev;  // held
  rt6_info **rt6i_pcpu;  // the per-CPU copy's slot
  u32 rt6i_metric;
  u32 rt6i_pmtu;
  unsigned short rt6i_nfheader_len;
  u8 rt6i_protocol;
  u8 rt6i_ra_place;  // the learnt-route count it holds a place in (RT6_RA_*), 0 none
  u32 rt6i_ra_src;  // a learnt route's router: its record's id (ra_source), 0 none
  unsigned long rt6i_ra_heard;  // ticks: the last advertisement that named a learnt route
};

// The next route of a node's list.
inline rt6_info *rt6_next(const rt6_info *rt) { return reinterpret_cast<rt6_info *>(rt->dst.next); }
inline rt6_info **rt6_next_link(rt6_info *rt) { return reinterpret_cast<rt6_info **>(&rt->dst.next); }
inline rt6_info *dst_rt6_info(dst_entry *dst) { return reinterpret_cast<rt6_info *>(dst); }

inline void rt6_clean_expires(rt6_info *rt) {
  rt->rt6i_flags &= ~RTF_EXPIRES;
  rt->dst.expires = 0;
}
inline void rt6_set_expires(rt6_info *rt, unsigned long expires) {
  rt->dst.expires = expires;
  rt->rt6i_flags |= RTF_EXPIRES;
}

inline void ip6_rt_put(rt6_info *rt) { dst_release(&rt->dst); }
void rt6_release(rt6_info *rt);  // drops one tree reference; the last one releases the route

// ---- The tree -------------------------------------------------------------------------------------

struct fib6_node {
  fib6_node *parent;
  fib6_node *left;   // next key bit 0
  fib6_node *right;  // next key bit 1
  fib6_node *subtree;  // the source-prefix tree of this destination node
  rt6_info *leaf;  // the first route, or for an intermediate node a borrowed one
  u16 prefix_len;
  u16 node_flags;
  int sernum;
  rt6_info *rr_ptr;  // round-robin cursor among equal default routers
  rcu_head rcu;
};

struct fib6_table {
  hlist_node tb6_hlist;
  u32 tb6_id;
  fib6_node tb6_root;
  inet_peer_base tb6_peers;
  unsigned int flags;
  unsigned int fib_seq;  // counts the route notifications of this table
};

inline constexpr u32 RT6_TABLE_UNSPEC = 0, RT6_TABLE_MAIN = 254, RT6_TABLE_LOCAL = 255;
inline constexpr unsigned int FIB6_TABLE_HASHSZ = 256;

enum fib6_walk_state { FWS_S = 0, FWS_L = 1, FWS_R = 2, FWS_C = 3, FWS_U = 4 };

struct fib6_walker {
  list_head lh;
  fib6_node *root, *node;
  rt6_info *leaf;
  fib6_walk_state state;
  bool prune;
  unsigned int skip;
  unsigned int count;
  // 0 goes on, positive suspends the walk (it may be resumed), negative aborts.
  int (*func)(fib6_walker *w);
  void *args;
};

struct rt6_statistics {
  u32 fib_nodes;
  u32 fib_route_nodes;
  u32 fib_rt_alloc;
  u32 fib_rt_entries;
  u32 fib_rt_cache;
  u32 fib_discarded_routes;
};

// The route settings of a namespace, in jiffies where they are times.
struct rt6_sysctl {
  int flush_delay;
  int ip6_rt_max_size;
  int ip6_rt_gc_min_interval;
  int ip6_rt_gc_timeout;
  int ip6_rt_gc_interval;
  int ip6_rt_gc_elasticity;
  int ip6_rt_mtu_expires;
  int ip6_rt_min_advmss;
};

// The routing state of the one namespace.
struct fib6_netns {
  // Tables by id, low 8 bits as bucket, and the two that always exist.
  hlist_head *fib_table_hash;
  fib6_table *fib6_main_tbl;
  fib6_table *fib6_local_tbl;
  bool fib6_has_custom_rules;
  list_head fib6_walkers;  // walkers suspended or running
  rt6_statistics *rt6_stats;
  atomic_t fib6_sernum;
  timer_list ip6_fib_timer;
  unsigned long ip6_rt_last_gc;
  int ip6_rt_gc_expire;
  rt6_sysctl sysctl;
  // The route operations of this namespace's routes.
  dst_ops ip6_dst_ops;
  // The four reject routes.
  rt6_info *ip6_null_entry;
  rt6_info *ip6_prohibit_entry;
  rt6_info *ip6_blk_hole_entry;
  rt6_info *ip6_policy_failed_entry;
  fib_notifier_ops *notifier_ops;
  bool fib6_started;  // fib6_net_init ran
};
extern fib6_netns init_fib6;
inline fib6_netns *net_fib6(const net *) { return &init_fib6; }

// Request information of a change: the namespace, the netlink request
// header (none for routes the system makes itself), the requester's port,
// and whether the route message is left out.
struct nl_info6 {
  nlmsghdr *nlh;
  net *nl_net;
  u32 portid;
  bool skip_notify;
};

// Metrics of a request: 16 values and the bit mask of those given.
struct mx6_config {
  u32 *mx;
  unsigned long mx_valid[1];
};

// Table lookups with the table lock (bottom halves disabled) held.
void fib6_table_lock(fib6_table *tb);
void fib6_table_unlock(fib6_table *tb);

// The table with this id (0 means the main table), made when absent; NULL
// when memory runs out. fib6_get_table only finds.
fib6_table *fib6_new_table(net *n, u32 id);
fib6_table *fib6_get_table(net *n, u32 id);

// Inserts rt into the tree at root. The caller holds a reference on rt and
// the table lock; on failure this drops that reference. 0, -EEXIST, -ENOENT,
// -ENOMEM or -EINVAL.
[[nodiscard]] int fib6_add(fib6_node *root, rt6_info *rt, nl_info6 *info, mx6_config *mxc,
                           netlink_ext_ack *extack);
// Unlinks rt from its tree (table lock held): 0 or -ENOENT.
int fib6_del(rt6_info *rt, nl_info6 *info);
// The best node for the pair, never NULL (the root when nothing matches);
// saddr may be NULL.
fib6_node *fib6_lookup(fib6_node *root, const in6_addr *daddr, const in6_addr *saddr);
// The node with exactly these prefixes that owns routes, or NULL.
fib6_node *fib6_locate(fib6_node *root, const in6_addr *daddr, int dst_len, const in6_addr *saddr, int src_len);
// The next node up that owns routes, looking the source up in source trees
// on the way; NULL at a table root.
fib6_node *fib6_backtrack(fib6_node *fn, const in6_addr *saddr);

// Walks every route of every table; a negative result of func deletes the
// route.
void fib6_clean_all(net *n, int (*func)(rt6_info *, void *arg), void *arg);
// Calls func on every route of one table, its lock held by the caller;
// func returns 0 (it changes nothing).
void fib6_table_for_each(net *n, fib6_table *tb, int (*func)(rt6_info *, void *arg), void *arg);
// Runs the walker on its root: its result (positive means suspended, and
// the walker stays linked to be continued with fib6_walk_continue).
int fib6_walk(net *n, fib6_walker *w);
int fib6_walk_continue(fib6_walker *w);
void fib6_walker_link(net *n, fib6_walker *w);
void fib6_walker_unlink(net *n, fib6_walker *w);

// A new namespace serial: 1 to 2147483647, wrapping to 1.
int fib6_new_sernum(net *n);
void fib6_run_gc(unsigned long expires, net *n, bool force);
void fib6_force_start_gc(net *n);
// Gives every node of every table a new serial, so that every cached route
// fails its next check.
void fib6_flush_trees(net *n);
void rt6_free_pcpu(rt6_info *non_pcpu_rt);

// The sum of the tables' change counters, and the replay of every route to
// one FIB notifier block.
unsigned int fib6_tables_seq_read(net *n);
int fib6_tables_dump(net *n, notifier_block *nb);
int call_fib6_notifier(notifier_block *nb, net *n, fib_event_type event, fib_notifier_info *info);
int call_fib6_notifiers(net *n, fib_event_type event, fib_notifier_info *info);
int call_fib6_entry_notifiers(net *n, fib_event_type event, rt6_info *rt);
struct fib6_entry_notifier_info {
  fib_notifier_info info;  // first
  rt6_info *rt;
};

// The RTM_GETROUTE dump of every table.
int inet6_dump_fib(skbuff *skb, netlink_callback *cb);
// What the dump hands each route to (route messages are formatted there).
struct rt6_rtnl_dump_arg {
  skbuff *skb;
  netlink_callback *cb;
  net *net_;
};
// The /proc/net/ipv6_route file (its entry is made by route start-up).
extern const file_operations ipv6_route_proc_fops;

// Start-up of the tree: its slab, the namespace state, the dump handler and
// the core's flush hook. Namespace start and end of the tree state.
int fib6_init();
void fib6_gc_cleanup();
int fib6_net_init(net *n);
void fib6_net_exit(net *n);

}  // namespace zavik
