// Reassembly queues shared by the IP versions: a hash table of queues per
// protocol, each keeping the fragments seen so far in an offset-ordered tree
// of contiguous runs, with memory accounting and an expiry timer.
#pragma once

#include <net/ip.h>
#include <zavik/atomic.h>
#include <zavik/rbtree.h>
#include <zavik/rcupdate.h>
#include <zavik/refcount.h>
#include <zavik/rhashtable.h>
#include <zavik/skbuff.h>
#include <zavik/slab.h>
#include <zavik/timer.h>
#include <zavik/types.h>

namespace zavik {

struct net;
struct inet_frag_queue;
struct inet_peer;

struct inet_frags {
  unsigned int qsize;
  void (*constructor)(inet_frag_queue *q, const void *key);
  void (*destructor)(inet_frag_queue *q);
  void (*frag_expire)(unsigned long data);
  kmem_cache *frags_cachep;
  const char *frags_cache_name;
  rhashtable_params rhash_params;
};

// One protocol's state in a namespace.
struct inet_frags_net {
  long high_thresh;  // bytes; 0 refuses new queues
  long low_thresh;   // bytes
  int timeout;       // jiffies
  int max_dist;
  inet_frags *f;
  rhashtable table;
  atomic_t mem;  // bytes in use
};

struct frag_v4_compare_key {
  __be32 saddr;
  __be32 daddr;
  u32 user;
  u32 vif;
  __be16 id;
  u16 protocol;
};
static_assert(sizeof(frag_v4_compare_key) == 20, "the IPv4 key is compared bytewise");

// Queue flags.
inline constexpr u8 INET_FRAG_FIRST_IN = 0x01;
inline constexpr u8 INET_FRAG_LAST_IN = 0x02;
inline constexpr u8 INET_FRAG_COMPLETE = 0x04;

struct inet_frag_queue {
  rhashtable_node node;
  union {
    frag_v4_compare_key v4;
    u8 raw[44];  // room for the IPv6 key
  } key;
  timer_list timer;
  refcount_t refcnt;
  skbuff *fragments;  // a plain list some protocols keep
  rb_root rb_fragments;
  skbuff *fragments_tail;
  skbuff *last_run_head;
  s64 stamp;
  int len;   // the datagram's payload length as far as known
  int meat;  // payload bytes received
  u8 flags;
  u16 max_size;  // largest fragment seen, header included
  inet_frags_net *net;
  rcu_head rcu;
};

// What a queued fragment keeps in its control area after the protocol's own
// 24-byte block: the next fragment of its run, the run's length (valid in a
// run's first fragment) and the fragment's offset.
struct ipfrag_skb_cb {
  char proto_cb[24];
  skbuff *next_frag;
  int frag_run_len;
  int offset;
};
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(skbuff::cb), "fits the control area");
inline ipfrag_skb_cb *FRAG_CB(skbuff *skb) { return reinterpret_cast<ipfrag_skb_cb *>(skb->cb); }

// inet_frag_queue_insert results.
inline constexpr int IPFRAG_OK = 0;
inline constexpr int IPFRAG_DUP = 1;
inline constexpr int IPFRAG_OVERLAP = 2;

[[nodiscard]] int inet_frags_init(inet_frags *f);
void inet_frags_fini(inet_frags *f);
[[nodiscard]] int inet_frags_init_net(inet_frags_net *fn);
void inet_frags_exit_net(inet_frags_net *fn);
[[nodiscard]] inet_frag_queue *inet_frag_find(inet_frags_net *fn, const void *key);
void inet_frag_kill(inet_frag_queue *q);
void inet_frag_destroy(inet_frag_queue *q);
inline void inet_frag_put(inet_frag_queue *q) {
  if (refcount_dec_and_test(&q->refcnt))
    inet_frag_destroy(q);
}
[[nodiscard]] int inet_frag_queue_insert(inet_frag_queue *q, skbuff *skb, int offset, int end);
[[nodiscard]] void *inet_frag_reasm_prepare(inet_frag_queue *q, skbuff *skb, skbuff *parent);
void inet_frag_reasm_finish(inet_frag_queue *q, skbuff *head, void *reasm_data);
[[nodiscard]] skbuff *inet_frag_pull_head(inet_frag_queue *q);
unsigned int inet_frag_rbtree_purge(rb_root *root);

// ---- IPv4 ----

// Reassembly users: the same datagram is reassembled independently for each.
// IP_DEFRAG_LOCAL_DELIVER (0) and IP_DEFRAG_CALL_RA_CHAIN (1) are in net/ip.h.
inline constexpr u32 IP_DEFRAG_CONNTRACK_IN = 2;
inline constexpr u32 __IP_DEFRAG_CONNTRACK_IN_END = IP_DEFRAG_CONNTRACK_IN + 0xffff;
inline constexpr u32 IP_DEFRAG_CONNTRACK_OUT = __IP_DEFRAG_CONNTRACK_IN_END + 1;
inline constexpr u32 __IP_DEFRAG_CONNTRACK_OUT_END = IP_DEFRAG_CONNTRACK_OUT + 0xffff;
inline constexpr u32 IP_DEFRAG_CONNTRACK_BRIDGE_IN = __IP_DEFRAG_CONNTRACK_OUT_END + 1;
inline constexpr u32 __IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0xffff;
inline constexpr u32 IP_DEFRAG_AF_PACKET = 196613;

struct ip4_frag_queue {
  inet_frag_queue q;
  u8 ecn;  // codepoints seen: 1 not-ECT, 2 ECT(1), 4 ECT(0), 8 CE
  u16 max_df_size;
  int iif;
  unsigned int rid;
  inet_peer *peer;
};

extern const u8 ip_frag_ecn_table[16];

// The IPv4 control block fields reassembly reads and writes.
// IPSKB_FRAG_COMPLETE and IPSKB_FRAG_PMTU are in net/ip.h.
inline u8 &ip_cb_flags(skbuff *skb) { return *reinterpret_cast<u8 *>(skb->cb + 16); }
inline u16 &ip_cb_frag_max_size(skbuff *skb) { return *reinterpret_cast<u16 *>(skb->cb + 18); }

// 0 when skb is now the whole datagram; otherwise skb is gone and the result
// says why (-EINPROGRESS: kept for more fragments).
[[nodiscard]] int ip_defrag(net *n, skbuff *skb, u32 user);
// The packet, the reassembled datagram, or NULL when it was consumed.
[[nodiscard]] skbuff *ip_check_defrag(net *n, skbuff *skb, u32 user);
void ipfrag_init();
// The net.ipv4 reassembly settings: the global table, and the namespace's
// (0 or -ENOMEM).
void ipv4_frags_sysctl_init();
[[nodiscard]] int ipv4_frags_sysctl_register(net *n, inet_frags_net *fn);
void ipv4_frags_sysctl_unregister(net *n);
// The IPv4 state of init_net.
inet_frags_net *ipv4_frags_net(net *n);

}  // namespace zavik
