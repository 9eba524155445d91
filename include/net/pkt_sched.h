// The discipline registry, size tables, rate configuration and the simple
// built-in disciplines (the FIFOs, mq and blackhole).
#pragma once

#include <net/sch_generic.h>
#include <zavik/hrtimer.h>

namespace zavik {

// Registry of discipline types by name.
[[nodiscard]] int register_qdisc(Qdisc_ops *ops);
int unregister_qdisc(Qdisc_ops *ops);
const Qdisc_ops *qdisc_lookup_ops_name(const char *kind);
void qdisc_get_default(char *name, size_t len);
[[nodiscard]] int qdisc_set_default(const char *name);
// Registers the built-in disciplines; runs once at start-up.
int pktsched_init();
int blackhole_init();

// The device hash of qdiscs that are neither root nor ingress.
void qdisc_hash_add(Qdisc *q, bool invisible);
void qdisc_hash_del(Qdisc *q);
Qdisc *qdisc_lookup(net_device *dev, u32 handle);
void qdisc_tree_reduce_backlog(Qdisc *sch, int n, int len);

inline constexpr u32 TC_H_MAJ(u32 h) { return h & 0xFFFF0000u; }
inline constexpr u32 TC_H_MIN(u32 h) { return h & 0x0000FFFFu; }

// Size tables: rules replacing a packet's length by its link-layer length.
struct tc_sizespec {
  u8 cell_log;
  u8 size_log;
  s16 cell_align;
  s32 overhead;
  u32 linklayer;
  u32 mpu;
  u32 mtu;
  u32 tsize;
};
static_assert(sizeof(tc_sizespec) == 24);
enum : int { TC_STAB_ATTR_UNSPEC, TC_STAB_ATTR_BASE, TC_STAB_ATTR_DATA };
inline constexpr int TC_ATTR_STAB = 8;

struct qdisc_size_table {
  rcu_head rcu;
  list_head list;
  tc_sizespec szopts;
  int refcnt;
  u16 data[];
};
qdisc_size_table *qdisc_get_stab(const nlattr *opt);
void qdisc_put_stab(qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(skbuff *skb, const qdisc_size_table *stab);

// Time to send a packet at a configured rate: (len * mult) >> shift ns.
struct tc_ratespec {
  u8 cell_log;
  u8 linklayer;
  u16 overhead;
  s16 cell_align;
  u16 mpu;
  u32 rate;
};
struct psched_ratecfg {
  u64 rate_bytes_ps;
  u32 mult;
  u16 overhead;
  u8 linklayer;
  u8 shift;
};
void psched_ratecfg_precompute(psched_ratecfg *r, const tc_ratespec *conf, u64 rate64);
inline u64 psched_l2t_ns(const psched_ratecfg *r, unsigned int len) {
  return (static_cast<u64>(len) * r->mult) >> r->shift;
}

// The FIFOs.
extern Qdisc_ops pfifo_qdisc_ops;
extern Qdisc_ops bfifo_qdisc_ops;
extern Qdisc_ops pfifo_head_drop_qdisc_ops;
extern Qdisc_ops blackhole_qdisc_ops;
struct tc_fifo_qopt {
  u32 limit;
};
int fifo_set_limit(Qdisc *q, unsigned int limit);
Qdisc *fifo_create_dflt(Qdisc *sch, Qdisc_ops *ops, unsigned int limit);
skbuff *qdisc_dequeue_head(Qdisc *sch);
skbuff *qdisc_peek_head(Qdisc *sch);
void qdisc_reset_queue(Qdisc *sch);

}  // namespace zavik

namespace zavik {

// Reschedules a qdisc that holds packets but must wait until a given time.
struct qdisc_watchdog {
  u64 last_expires;
  hrtimer timer;
  Qdisc *qdisc;
};
void qdisc_watchdog_init(qdisc_watchdog *wd, Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(qdisc_watchdog *wd, u64 expires);
void qdisc_watchdog_cancel(qdisc_watchdog *wd);

// The lookup table of a classful discipline's classes.
struct Qdisc_class_common {
  u32 classid;
  hlist_node hnode;
};
struct Qdisc_class_hash {
  hlist_head *hash;
  unsigned int hashsize;
  unsigned int hashmask;
  unsigned int hashelems;
};
int qdisc_class_hash_init(Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(Qdisc_class_hash *clhash, Qdisc_class_common *cl);
void qdisc_class_hash_remove(Qdisc_class_hash *clhash, Qdisc_class_common *cl);
void qdisc_class_hash_grow(Qdisc *sch, Qdisc_class_hash *clhash);
void qdisc_class_hash_destroy(Qdisc_class_hash *clhash);
Qdisc_class_common *qdisc_class_find(const Qdisc_class_hash *hash, u32 id);
void qdisc_warn_nonwc(const char *txt, Qdisc *qdisc);

}  // namespace zavik

#include <net/sch_fq_codel.h>

namespace zavik {

struct nlmsghdr;

inline constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return TC_H_MAJ(maj) | TC_H_MIN(min); }

// The header of traffic-control messages, after the netlink header.
struct tc_header {
  u8 tch_family;
  u8 tch_pad1;
  u16 tch_pad2;
  s32 tch_ifindex;
  u32 tch_handle;
  u32 tch_parent;
  u32 tch_info;
};
static_assert(sizeof(tc_header) == 20);

// Attributes of traffic-control messages (TCA_OPTIONS and TC_ATTR_STAB above).
inline constexpr int TCA_KIND = 1, TCA_STATS = 3, TCA_XSTATS = 4, TCA_RATE = 5, TC_ATTR_FCNT = 6,
                     TC_ATTR_STATS2 = 7, TC_ATTR_PAD = 9, TC_ATTR_DUMP_INVISIBLE = 10, TC_ATTR_CHAIN = 11,
                     TC_ATTR_MAX = TC_ATTR_CHAIN;

inline constexpr int RTM_NEWQDISC = 36, RTM_DELQDISC = 37, RTM_GETQDISC = 38, RTM_NEWTCLASS = 40,
                     RTM_DELTCLASS = 41, RTM_GETTCLASS = 42;
// The routing-netlink group of traffic-control notifications.
inline constexpr unsigned int TC_NOTIFY_GROUP = 4;

// The discipline type of a kind attribute, or none.
const Qdisc_ops *qdisc_lookup_ops(const nlattr *kind);
// The child qdisc of a class of p, or none.
Qdisc *qdisc_leaf(Qdisc *p, u32 classid);
// Sends the RTM_DELQDISC of old and the RTM_NEWQDISC of new_q for a request.
int qdisc_notify(net *n, skbuff *oskb, nlmsghdr *nlh, u32 clid, Qdisc *old, Qdisc *new_q);
int tc_fill_qdisc(skbuff *skb, Qdisc *q, u32 clid, u32 portid, u32 seq, u16 flags, int event);

// Rate tables: the transmit time of each size cell at a configured rate,
// shared between disciplines that give the same description.
struct qdisc_rate_table {
  tc_ratespec rate;
  u32 data[256];
  qdisc_rate_table *next;
  int refcnt;
};
inline constexpr u8 TC_LINKLAYER_UNAWARE = 0, TC_LINKLAYER_ETHERNET = 1, TC_LINKLAYER_ATM = 2;
qdisc_rate_table *qdisc_get_rtab(tc_ratespec *r, const nlattr *tab);
void qdisc_put_rtab(qdisc_rate_table *tab);

}  // namespace zavik
