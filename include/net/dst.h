// Destination entries: cached routing decisions with their device, input and
// output functions, metrics and reference count; the copy-on-write metrics
// block; metadata destinations; the per-processor destination cache of
// tunnels; and the net-event notifier chain.
#pragma once

#include <zavik/atomic.h>
#include <zavik/notifier.h>
#include <zavik/rcupdate.h>
#include <zavik/skbuff.h>

namespace zavik {

// Routes are shared through a reference-counted entry whose behaviour comes from two places: its
// own input and output pointers for packets, and the dst_ops record of its family for upkeep such
// as validation and metric copies. Metrics sit behind one tagged word, so many entries can point
// at one read-only block until a writer asks for a private one. A cached entry goes through
// dst_check before use, which costs a family call only when the entry is marked. Tunnel metadata
// travels as an entry too, with the extra data behind it.
struct net;
struct net_device;
struct sock;
struct neighbour;
struct kmem_cache;
struct dst_ops;

inline constexpr unsigned short DST_HOST = 0x0001, DST_NOXFRM = 0x0002, DST_NOPOLICY = 0x0004,
                                DST_NOCOUNT = 0x0008, DST_FAKE_RTABLE = 0x0010, DST_METADATA = 0x0080;
// Only DST_OBSOLETE_NONE lets dst_check accept an entry without a call. The negative values count
// as set just as DST_OBSOLETE_DEAD does, which is why the constants and the field are signed.
inline constexpr short DST_OBSOLETE_NONE = 0, DST_OBSOLETE_DEAD = 2, DST_OBSOLETE_FORCE_CHK = -1,
                       DST_OBSOLETE_KILL = -2;

// Routing metrics, RTAX_* - 1 as index.
inline constexpr int RTAX_LOCK = 1, RTAX_MTU = 2, RTAX_FEATURES = 12, RTAX_CC_ALGO = 16, RTAX_MAX = 16;
inline constexpr u32 RTAX_FEATURE_MASK = 0xF;
inline constexpr int RTA_METRICS = 8, RTA_CACHEINFO = 12;

// The metrics array must stay first: dst_entry keeps a u32 pointer to it, and the same address
// then serves as the address of the block with its count.
struct dst_metrics {
  u32 metrics[RTAX_MAX];
  atomic_t refcnt;
};
extern const dst_metrics dst_default_metrics;

// Flags live in the two low bits of the block's address, which are zero because the block is
// aligned to 4 bytes. A third flag would need stronger alignment.
inline constexpr unsigned long DST_METRICS_READ_ONLY = 0x1, DST_METRICS_REFCOUNTED = 0x2,
                               DST_METRICS_FLAGS = 0x3;

struct dst_entry {
  net_device *dev;
  ::zavik::rcu_head rcu_head;
  dst_entry *child;
  dst_ops *ops;
  unsigned long _metrics;  // block pointer | DST_METRICS_* flags
  unsigned long expires;
  dst_entry *path;
  dst_entry *from;
  void *__pad1;
  int (*input)(skbuff *skb);
  int (*output)(net *n, sock *sk, skbuff *skb);
  unsigned short flags;
  short error;
  short obsolete;
  unsigned short header_len;
  unsigned short trailer_len;
  unsigned short __pad3;
  u32 tclassid;
  atomic_t __refcnt;
  int __use;
  unsigned long lastuse;
  void *lwtstate;
  dst_entry *next;
};

struct dst_ops {
  unsigned short family;
  unsigned int gc_thresh;
  int (*gc)(dst_ops *ops);
  dst_entry *(*check)(dst_entry *dst, u32 cookie);
  unsigned int (*default_advmss)(const dst_entry *dst);
  unsigned int (*mtu)(const dst_entry *dst);
  // Gets the entry's old metrics word with its flag bits still in it, so an implementation has to
  // mask them before following it as a pointer. dst_metrics_write_ptr hands the result to its
  // caller as it comes.
  u32 *(*cow_metrics)(dst_entry *dst, unsigned long old);
  void (*destroy)(dst_entry *dst);
  void (*ifdown)(dst_entry *dst, net_device *dev, int how);
  dst_entry *(*negative_advice)(dst_entry *dst);
  void (*link_failure)(skbuff *skb);
  void (*update_pmtu)(dst_entry *dst, sock *sk, skbuff *skb, u32 mtu);
  void (*redirect)(dst_entry *dst, sock *sk, skbuff *skb);
  int (*local_out)(net *n, sock *sk, skbuff *skb);
  neighbour *(*neigh_lookup)(const dst_entry *dst, skbuff *skb, const void *daddr);
  void (*confirm_neigh)(const dst_entry *dst, const void *daddr);
  kmem_cache *kmem_cachep;
  // One 64-bit counter for the whole family, so a read needs no summing. The helpers below narrow
  // it to int on reading and take a negative val to count entries out.
  atomic64_t pcpuc_entries;
  // Set where IPv4's record is defined: its routes are ipv4_route records,
  // whose MTU and validity the hot paths read inline instead of calling
  // through the record.
  bool ipv4_route;
};

inline int dst_entries_get_fast(dst_ops *ops) { return static_cast<int>(atomic64_read(&ops->pcpuc_entries)); }
inline void dst_entries_add(dst_ops *ops, int val) { atomic64_add(val, &ops->pcpuc_entries); }

// Masks the flags off before use: a word of 0x1003 stands for a block at 0x1000 that is both
// read-only and refcounted.
inline u32 *dst_metrics_ptr(const dst_entry *dst) {
  return reinterpret_cast<u32 *>(dst->_metrics & ~DST_METRICS_FLAGS);
}
inline bool dst_metrics_read_only(const dst_entry *dst) { return dst->_metrics & DST_METRICS_READ_ONLY; }
// Overwrites the whole word: an earlier block is not released here and DST_METRICS_REFCOUNTED ends
// up clear. src_metrics must be 4-byte aligned, or its low bits would read as flags.
inline void dst_init_metrics(dst_entry *dst, const u32 *src_metrics, bool read_only) {
  dst->_metrics = reinterpret_cast<unsigned long>(src_metrics) | (read_only ? DST_METRICS_READ_ONLY : 0);
}
u32 *dst_cow_metrics_generic(dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(dst_entry *dst, unsigned long old);
// Call this before each change instead of writing through dst_metrics_ptr, since a read-only block
// may be shared with other entries. The copy can move the metrics, so pointers fetched earlier may
// show the old block.
inline u32 *dst_metrics_write_ptr(dst_entry *dst) {
  unsigned long p = dst->_metrics;
  if (p & DST_METRICS_READ_ONLY)
    return dst->ops->cow_metrics(dst, p);
  return reinterpret_cast<u32 *>(p & ~DST_METRICS_FLAGS);
}
// Metric numbers start at 1, hence the shift: RTAX_MTU (2) reads metrics[1], and RTAX_MAX (16)
// reads the last slot. Zero is not a valid metric and nothing here checks the range.
inline u32 dst_metric_raw(const dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
// dst, or NULL when it is stale and its check refuses it.
inline dst_entry *dst_check(dst_entry *dst, u32 cookie) {
  // Any nonzero mark asks the family, whose answer replaces the pointer. Callers must go on with
  // the returned entry, not the one they passed in.
  if (dst->obsolete)
    dst = dst->ops->check(dst, cookie);
  return dst;
}

// Untyped because a family's route record can be larger than dst_entry, with the entry embedded in
// it; dst_init takes the same settings for storage that already exists.
[[nodiscard]] void *dst_alloc(dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete,
                              unsigned short flags);
void dst_init(dst_entry *dst, dst_ops *ops, net_device *dev, int initial_ref, int initial_obsolete,
              unsigned short flags);
dst_entry *dst_destroy(dst_entry *dst);
void dst_dev_put(dst_entry *dst);
void dst_release_immediate(dst_entry *dst);
// Takes a reference from a lookup: a count of zero is a fault and gets none.
void dst_hold(dst_entry *dst);
int dst_discard(skbuff *skb);
int dst_discard_out(net *n, sock *sk, skbuff *skb);

// ---- Metadata destinations ---------------------------------------------------------------------------

enum metadata_type { METADATA_IP_TUNNEL, METADATA_HW_PORT_MUX };

struct dst_cache_pcpu;
struct dst_cache {
  dst_cache_pcpu *cache;
  unsigned long reset_ts;
};

struct ip_tunnel_key_md {
  u64 tun_id;
  u32 src[4];
  u32 dst[4];
  u16 tun_flags;
  u8 tos;
  u8 ttl;
  u32 label;
  u16 tp_src;
  u16 tp_dst;
};
struct ip_tunnel_info {
  ip_tunnel_key_md key;
  ::zavik::dst_cache dst_cache;
  // One byte, like optslen in the allocators below, so options can be at most 255 bytes long.
  u8 options_len;
  u8 mode;
};

// The entry is the first member, so a dst_entry pointer to it is also the address of the whole
// record. Check type before reading the union, whose two layouts overlap.
struct metadata_dst {
  dst_entry dst;
  metadata_type type;
  union {
    ip_tunnel_info tun_info;
    struct {
      u32 port_id;
      net_device *lower_dev;
    } port_info;
  } u;
};

[[nodiscard]] metadata_dst *metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free(metadata_dst *md);
[[nodiscard]] metadata_dst *metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags);
void metadata_dst_free_percpu(metadata_dst *md_dst);

// ---- The destination cache of tunnels ------------------------------------------------------------------

int dst_cache_init(dst_cache *cache, gfp_t gfp);
void dst_cache_destroy(dst_cache *cache);
void dst_cache_reset(dst_cache *cache);
dst_entry *dst_cache_get(dst_cache *cache);
dst_entry *dst_cache_get_ip4(dst_cache *cache, u32 *saddr);
dst_entry *dst_cache_get_ip6(dst_cache *cache, u8 *saddr);
void dst_cache_set_ip4(dst_cache *cache, dst_entry *dst, u32 saddr);
void dst_cache_set_ip6(dst_cache *cache, dst_entry *dst, const u8 *saddr, u32 cookie);

// ---- Net events --------------------------------------------------------------------------------------------

inline constexpr unsigned long NETEVENT_NEIGH_UPDATE = 1, NETEVENT_REDIRECT = 2,
                               NETEVENT_DELAY_PROBE_TIME_UPDATE = 3;
struct netevent_redirect {
  dst_entry *old;
  dst_entry *new_;
  neighbour *neigh;
  const void *daddr;
};
int register_netevent_notifier(notifier_block *nb);
int unregister_netevent_notifier(notifier_block *nb);
int call_netevent_notifiers(unsigned long event, void *ptr);

}  // namespace zavik
