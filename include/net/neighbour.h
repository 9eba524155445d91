// The neighbour layer: per-protocol tables of next hops with their link-layer
// addresses, the reachability state machine of each entry, the output
// functions a protocol installs, parameter sets and proxy entries.
#pragma once

#include <zavik/jiffies.h>
#include <zavik/netdevice.h>
#include <zavik/rcupdate.h>
#include <zavik/seqlock.h>
#include <zavik/skbuff.h>
#include <zavik/timer.h>
#include <zavik/types.h>
#include <zavik/workqueue.h>

namespace zavik {

inline constexpr int HH_DATA_MOD = 16;

// A link-layer header of up to HH_DATA_MOD bytes, kept right-aligned in the
// first HH_DATA_MOD bytes of hh_data, for every packet to one neighbour.
struct hh_cache {
  u16 hh_len;  // 0 while empty
  u16 reserved;
  seqcount_t hh_lock;
  alignas(unsigned long) unsigned char hh_data[128];
};

// Reachability states and their groups.
inline constexpr u8 NUD_NONE = 0x00, NUD_INCOMPLETE = 0x01, NUD_REACHABLE = 0x02, NUD_STALE = 0x04,
                    NUD_DELAY = 0x08, NUD_PROBE = 0x10, NUD_FAILED = 0x20, NUD_NOARP = 0x40,
                    NUD_PERMANENT = 0x80;
inline constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
inline constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
inline constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

// Entry flags as reported to netlink.
inline constexpr u8 NTF_USE = 0x01, NTF_SELF = 0x02, NTF_MASTER = 0x04, NTF_PROXY = 0x08, NTF_EXT_LEARNED = 0x10,
                    NTF_ROUTER = 0x80;

// neigh_update flags.
inline constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 1u << 0, NEIGH_UPDATE_F_WEAK_OVERRIDE = 1u << 1,
                     NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 1u << 2, NEIGH_UPDATE_F_ISROUTER = 1u << 30,
                     NEIGH_UPDATE_F_ADMIN = 1u << 31;

// Parameter variables: the index is also the bit in a set's data_state.
enum {
  NEIGH_VAR_MCAST_PROBES,
  NEIGH_VAR_UCAST_PROBES,
  NEIGH_VAR_APP_PROBES,
  NEIGH_VAR_MCAST_REPROBES,
  NEIGH_VAR_RETRANS_TIME,
  NEIGH_VAR_BASE_REACHABLE_TIME,
  NEIGH_VAR_DELAY_PROBE_TIME,
  NEIGH_VAR_GC_STALETIME,
  NEIGH_VAR_QUEUE_LEN_BYTES,
  NEIGH_VAR_PROXY_QLEN,
  NEIGH_VAR_ANYCAST_DELAY,
  NEIGH_VAR_PROXY_DELAY,
  NEIGH_VAR_LOCKTIME,
  NEIGH_VAR_DATA_MAX,
};

// unres_qlen in packets is unres_qlen_bytes in units of this size.
inline constexpr int NEIGH_UNRES_PACKET_SIZE = 1898;

struct neigh_table;
struct neighbour;

struct neigh_parms {
  net_device *dev;  // NULL for a table's default set
  list_head list;
  int (*neigh_setup)(neighbour *n);
  void (*neigh_cleanup)(neighbour *n);
  neigh_table *tbl;
  void *sysctl_table;
  int dead;
  int refcnt;
  rcu_head rcu_head_;
  int reachable_time;
  int data[NEIGH_VAR_DATA_MAX];
  unsigned long data_state;  // bit per variable written since creation
};

inline int neigh_var(const neigh_parms *p, int var) { return p->data[var]; }
inline void neigh_var_set(neigh_parms *p, int var, int value) {
  p->data_state |= 1ul << var;
  p->data[var] = value;
}

struct neigh_statistics {
  u32 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
      periodic_gc_runs, forced_gc_runs, unres_discards, table_fulls;
};

struct neigh_ops {
  int family;
  void (*solicit)(neighbour *n, skbuff *skb);
  void (*error_report)(neighbour *n, skbuff *skb);
  int (*output)(neighbour *n, skbuff *skb);
  int (*connected_output)(neighbour *n, skbuff *skb);
};

struct neighbour {
  neighbour *next;
  neigh_table *tbl;
  neigh_parms *parms;
  unsigned long confirmed;
  unsigned long updated;
  int refcnt;
  skbuff_queue arp_queue;
  unsigned int arp_queue_len_bytes;
  timer_list timer;
  unsigned long used;
  int probes;
  u8 flags;
  u8 nud_state;
  u8 type;
  u8 dead;
  seqcount_t ha_lock;
  alignas(unsigned long) unsigned char ha[32];
  hh_cache hh;
  int (*output)(neighbour *n, skbuff *skb);
  const neigh_ops *ops;
  rcu_head rcu;
  net_device *dev;
  alignas(unsigned long) u8 primary_key[];
};

struct pneigh_entry {
  pneigh_entry *next;
  net_device *dev;  // NULL: any device
  u8 flags;
  alignas(4) u8 key[];
};

struct neigh_hash_table {
  neighbour **hash_buckets;
  unsigned int hash_shift;
  unsigned int hash_rshift;  // 32 - hash_shift: a hash shifted right by it is its bucket
  u32 hash_rnd[4];
  rcu_head rcu;
};

inline constexpr int PNEIGH_HASHMASK = 0xf;

struct neigh_table {
  int family;
  unsigned int entry_size;
  unsigned int key_len;
  __be16 protocol;
  u32 (*hash)(const void *pkey, const net_device *dev, const u32 *hash_rnd);
  bool (*key_eq)(const neighbour *n, const void *pkey);
  int (*constructor)(neighbour *n);
  // Rewrites key to the one the constructor gives an entry for it on dev
  // (NULL: keys are kept), so that requests by key find that entry.
  void (*entry_key)(const net_device *dev, void *key);
  int (*pconstructor)(pneigh_entry *n);
  void (*pdestructor)(pneigh_entry *n);
  void (*proxy_redo)(skbuff *skb);
  const char *id;
  neigh_parms parms;
  list_head parms_list;
  int gc_interval;
  int gc_thresh1, gc_thresh2, gc_thresh3;
  unsigned long last_flush;
  delayed_work gc_work;
  timer_list proxy_timer;
  skbuff_queue proxy_queue;
  int entries;
  unsigned long last_rand;
  neigh_statistics *stats;
  neigh_hash_table *nht;
  pneigh_entry **phash_buckets;
};

// Table slots; NEIGH_LINK_TABLE is the pseudo-table of neigh_xmit without resolution.
enum { NEIGH_ARP_TABLE = 0, NEIGH_ND_TABLE = 1, NEIGH_DN_TABLE = 2, NEIGH_NR_TABLES, NEIGH_LINK_TABLE = NEIGH_NR_TABLES };

extern neigh_table *neigh_tables[NEIGH_NR_TABLES];

// The true size of the packets waiting in every table's unresolved queues
// together, and its bound: each entry keeps its own unres_qlen_bytes, but a
// thousand entries of a full table would hold more than a small board has.
// The first table's start-up sets the bound to 1/32 of the memory, at least
// 64 pages.
extern unsigned long neigh_unres_queued;
extern unsigned long neigh_unres_limit;

// Per-packet state of a delayed proxy request, in the buffer's control block.
struct neigh_proxy_cb {
  unsigned long sched_next;
  u8 flags;
};
inline constexpr u8 LOCALLY_ENQUEUED = 0x1;
inline neigh_proxy_cb *NEIGH_CB(skbuff *skb) { return reinterpret_cast<neigh_proxy_cb *>(skb->cb); }

// ---- Tables and entries ---------------------------------------------------------------------------

void neigh_table_init(int index, neigh_table *tbl);
int neigh_table_clear(int index, neigh_table *tbl);
neighbour *neigh_lookup(neigh_table *tbl, const void *pkey, net_device *dev);
neighbour *neigh_lookup_nodev(neigh_table *tbl, void *net, const void *pkey);
neighbour *__neigh_create(neigh_table *tbl, const void *pkey, net_device *dev, bool want_ref);
inline neighbour *neigh_create(neigh_table *tbl, const void *pkey, net_device *dev) {
  return __neigh_create(tbl, pkey, dev, true);
}
void neigh_destroy(neighbour *n);
bool neigh_remove_one(neighbour *n, neigh_table *tbl);
void neigh_for_each(neigh_table *tbl, void (*cb)(neighbour *, void *), void *cookie);
void __neigh_for_each_release(neigh_table *tbl, int (*cb)(neighbour *));
void neigh_changeaddr(neigh_table *tbl, net_device *dev);
int neigh_ifdown(neigh_table *tbl, net_device *dev);
unsigned long neigh_rand_reach_time(unsigned long base);

inline void neigh_hold(neighbour *n) { __atomic_fetch_add(&n->refcnt, 1, __ATOMIC_RELAXED); }
inline void neigh_release(neighbour *n) {
  if (__atomic_sub_fetch(&n->refcnt, 1, __ATOMIC_ACQ_REL) == 0)
    neigh_destroy(n);
}
// The bucket of a key: the top hash_shift bits of the table's hash.
inline u32 neigh_bucket(const neigh_table *tbl, const neigh_hash_table *nht, const void *pkey,
                        const net_device *dev) {
  return tbl->hash(pkey, dev, nht->hash_rnd) >> nht->hash_rshift;
}

pneigh_entry *__pneigh_lookup(neigh_table *tbl, void *net, const void *pkey, net_device *dev);
pneigh_entry *pneigh_lookup(neigh_table *tbl, void *net, const void *pkey, net_device *dev, int creat);
int pneigh_delete(neigh_table *tbl, void *net, const void *pkey, net_device *dev);
void pneigh_enqueue(neigh_table *tbl, neigh_parms *p, skbuff *skb);

neigh_parms *neigh_parms_alloc(net_device *dev, neigh_table *tbl);
void neigh_parms_release(neigh_table *tbl, neigh_parms *parms);

// ---- State machine and output ---------------------------------------------------------------------

int __neigh_event_send(neighbour *n, skbuff *skb);
int neigh_update(neighbour *n, const u8 *lladdr, u8 new_state, u32 flags, u32 nlmsg_pid);
neighbour *neigh_event_ns(neigh_table *tbl, u8 *lladdr, void *saddr, net_device *dev);
void __neigh_set_probe_once(neighbour *n);
int neigh_resolve_output(neighbour *n, skbuff *skb);
int neigh_connected_output(neighbour *n, skbuff *skb);
int neigh_direct_output(neighbour *n, skbuff *skb);
int neigh_blackhole(neighbour *n, skbuff *skb);
int neigh_xmit(int index, net_device *dev, const void *addr, skbuff *skb);

// The output paths' entry into resolution: 0 when the caller may send now.
inline int neigh_event_send(neighbour *n, skbuff *skb) {
  if (n->used != jiffies)
    n->used = jiffies;
  if (!(n->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
    return __neigh_event_send(n, skb);
  return 0;
}


// ---- Netlink, parameters' sysctls and /proc ----------------------------------------------------------

// The neighbour message header and attributes (user ABI).
struct ndmsg {
  u8 ndm_family;
  u8 ndm_pad1;
  u16 ndm_pad2;
  s32 ndm_ifindex;
  u16 ndm_state;
  u8 ndm_flags;
  u8 ndm_type;
};
static_assert(sizeof(ndmsg) == 12, "the neighbour header");
inline constexpr int NDA_UNSPEC = 0, NDA_DST = 1, NDA_LLADDR = 2, NDA_CACHEINFO = 3, NDA_PROBES = 4, NDA_VLAN = 5,
                     NDA_PORT = 6, NDA_VNI = 7, NDA_IFINDEX = 8, NDA_MASTER = 9, NDA_LINK_NETNSID = 10,
                     NDA_SRC_VNI = 11, NDA_MAX = 11;
struct nda_cacheinfo {
  u32 ndm_confirmed;
  u32 ndm_used;
  u32 ndm_updated;
  u32 ndm_refcnt;
};

// The table message header and attributes (user ABI).
struct ndtmsg {
  u8 ndtm_family;
  u8 ndtm_pad1;
  u16 ndtm_pad2;
};
inline constexpr int NDTA_UNSPEC = 0, NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_THRESH2 = 3, NDTA_THRESH3 = 4,
                     NDTA_CONFIG = 5, NDTA_PARMS = 6, NDTA_STATS = 7, NDTA_GC_INTERVAL = 8, NDTA_PAD = 9,
                     NDTA_MAX = 9;
struct ndt_config {
  u16 ndtc_key_len;
  u16 ndtc_entry_size;
  u32 ndtc_entries;
  u32 ndtc_last_flush;  // milliseconds ago
  u32 ndtc_last_rand;   // milliseconds ago
  u32 ndtc_hash_rnd;
  u32 ndtc_hash_mask;
  u32 ndtc_hash_chain_gc;
  u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32, "the table configuration");
struct ndt_stats {
  u64 ndts_allocs, ndts_destroys, ndts_hash_grows, ndts_res_failed, ndts_lookups, ndts_hits,
      ndts_rcv_probes_mcast, ndts_rcv_probes_ucast, ndts_periodic_gc_runs, ndts_forced_gc_runs, ndts_table_fulls;
};
static_assert(sizeof(ndt_stats) == 88, "the table statistics");
inline constexpr int NDTPA_UNSPEC = 0, NDTPA_IFINDEX = 1, NDTPA_REFCNT = 2, NDTPA_REACHABLE_TIME = 3,
                     NDTPA_BASE_REACHABLE_TIME = 4, NDTPA_RETRANS_TIME = 5, NDTPA_GC_STALETIME = 6,
                     NDTPA_DELAY_PROBE_TIME = 7, NDTPA_QUEUE_LEN = 8, NDTPA_APP_PROBES = 9, NDTPA_UCAST_PROBES = 10,
                     NDTPA_MCAST_PROBES = 11, NDTPA_ANYCAST_DELAY = 12, NDTPA_PROXY_DELAY = 13,
                     NDTPA_PROXY_QLEN = 14, NDTPA_LOCKTIME = 15, NDTPA_QUEUE_LENBYTES = 16,
                     NDTPA_MCAST_REPROBES = 17, NDTPA_PAD = 18, NDTPA_MAX = 18;
inline constexpr int RTM_NEWNEIGHTBL = 64, RTM_GETNEIGHTBL = 66, RTM_SETNEIGHTBL = 67;
inline constexpr unsigned int RTNLGRP_NEIGH = 3;

// Sends an entry's message of the given type to the neighbour group.
void __neigh_notify(neighbour *n, int type, int flags, u32 pid);
// Asks a user-space resolver for the entry's address.
void neigh_app_ns(neighbour *n);

struct sysctl_table;
using neigh_proc_handler = int(sysctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
// The directory net/<ipv4|ipv6>/neigh/<device or "default"> of a set; a
// protocol handler replaces those of the reachable and retransmit times.
int neigh_sysctl_register(net_device *dev, neigh_parms *p, neigh_proc_handler *handler);
void neigh_sysctl_unregister(neigh_parms *p);
neigh_proc_handler neigh_proc_dointvec;
neigh_proc_handler neigh_proc_dointvec_jiffies;
neigh_proc_handler neigh_proc_dointvec_ms_jiffies;

// Iteration of a table's entries, then its proxy entries, for a protocol's
// /proc file; the seq_file's private data starts with this record.
inline constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 0x1, NEIGH_SEQ_IS_PNEIGH = 0x2, NEIGH_SEQ_SKIP_NOARP = 0x4;
struct seq_file;
struct neigh_seq_state {
  neigh_table *tbl;
  neigh_hash_table *nht;
  void *(*neigh_sub_iter)(neigh_seq_state *state, neighbour *n, loff_t *pos);
  unsigned int bucket;
  unsigned int flags;
};
void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned int neigh_seq_flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);

// What route netlink and /proc add to the tables. The netlink side installs
// its record when it starts and then serves the tables made before it;
// until then there is nobody to tell. The host library builds neither.
struct neigh_netlink_ops {
  // Sends an RTM_NEWNEIGH or RTM_DELNEIGH notification of an entry.
  void (*notify)(neighbour *n, int type, u32 flags, u32 pid);
  // Creates (add) or removes a table's /proc/net/stat file.
  void (*table_proc)(neigh_table *tbl, bool add);
};
extern const neigh_netlink_ops *neigh_netlink;

}  // namespace zavik
