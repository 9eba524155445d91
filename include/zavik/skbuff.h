// The packet buffer: the skbuff header, the shared record at the end of its
// data area, the queue head, and the operations that allocate, clone, free,
// reshape, copy and checksum buffers. Every packet of the system travels in one.
//
// A function that receives a buffer owns one reference and must free, queue or
// hand it on. A buffer is reshaped only while unshared (users 1) and its data
// written only while private (not cloned, or the only dataref holder).
#pragma once

#include <zavik/atomic.h>
#include <zavik/bug.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/rbtree.h>
#include <zavik/string.h>
#include <zavik/types.h>

namespace zavik {

struct net_device;
struct sock;
struct page;
struct skbuff;

// Data areas are sized in cache lines; the shared record follows the area.
inline constexpr unsigned int SMP_CACHE_BYTES_SKB = 32;
constexpr unsigned int SKB_DATA_ALIGN(unsigned int x) { return (x + SMP_CACHE_BYTES_SKB - 1) & ~(SMP_CACHE_BYTES_SKB - 1); }

inline constexpr int MAX_SKB_FRAGS = 17;  // a 64 KiB payload in 4 KiB pages, plus one

// Checksum states (ip_summed).
inline constexpr u8 CHECKSUM_NONE = 0;
inline constexpr u8 CHECKSUM_UNNECESSARY = 1;
inline constexpr u8 CHECKSUM_COMPLETE = 2;
inline constexpr u8 CHECKSUM_PARTIAL = 3;

// pkt_type values.
inline constexpr u8 PACKET_HOST = 0;
inline constexpr u8 PACKET_BROADCAST = 1;
inline constexpr u8 PACKET_MULTICAST = 2;
inline constexpr u8 PACKET_OTHERHOST = 3;
inline constexpr u8 PACKET_OUTGOING = 4;

// fclone states.
inline constexpr u8 SKB_FCLONE_UNAVAILABLE = 0;
inline constexpr u8 SKB_FCLONE_ORIG = 1;
inline constexpr u8 SKB_FCLONE_CLONE = 2;

// __alloc_skb flags.
inline constexpr int SKB_ALLOC_FCLONE = 0x01;
inline constexpr int SKB_ALLOC_RX = 0x02;

// tx_flags of the shared record.
inline constexpr u8 SKBTX_HW_TSTAMP = 0x01;
inline constexpr u8 SKBTX_SW_TSTAMP = 0x02;
inline constexpr u8 SKBTX_IN_PROGRESS = 0x04;
inline constexpr u8 SKBTX_DEV_ZEROCOPY = 0x08;
inline constexpr u8 SKBTX_WIFI_STATUS = 0x10;
inline constexpr u8 SKBTX_SHARED_FRAG = 0x20;
inline constexpr u8 SKBTX_SCHED_TSTAMP = 0x40;

// dataref: the low half counts every holder, the high half the payload-only ones.
inline constexpr int SKB_DATAREF_SHIFT = 16;
inline constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

inline constexpr u16 SKB_HEADER_UNSET = 0xffff;  // mac_header or transport_header not set

// Bit 0 of refdst: the route is held without a reference.
inline constexpr unsigned long SKB_DST_NOREF = 1;
inline constexpr unsigned long SKB_DST_PTRMASK = ~SKB_DST_NOREF;
// The low 3 bits of nfct carry the tracking state.
inline constexpr unsigned long NFCT_PTRMASK = ~7UL;

struct skb_frag {
  page *page_p;   // the page descriptor
  u16 page_offset;
  u16 size;
};

struct skb_shared_info {
  u8 nr_frags;   // fragments in use, 0 to 17
  u8 tx_flags;   // SKBTX_ bits
  u16 gso_size;  // segment payload size, 0 when not a GSO packet
  u16 gso_segs;
  skbuff *frag_list;  // next-linked buffers whose bytes follow the fragments
  s64 hwtstamps;      // hardware time stamp, ns
  u32 gso_type;
  u32 tskey;
  __be32 ip6_frag_id;
  atomic_t dataref;      // references to the data area (see SKB_DATAREF_SHIFT)
  void *destructor_arg;  // the zerocopy descriptor while tx_flags has 0x08
  skb_frag frags[MAX_SKB_FRAGS];
};

// The flag byte that header copies leave alone, and the header block's flag
// word, each written once from its least significant bit up (cloned is the
// byte's top bit; foreign_dst is bit 2 of the word). Bit-fields fill from the
// least significant bit on the little-endian host and from the most
// significant on the big-endian target, so the target declares them in
// reverse: the bits sit where they do on both.
#define ZAVIK_SKB_FLAG_BYTE_FIELDS \
  pfmemalloc : 1, xmit_more : 1, head_frag : 1, peeked : 1, fclone : 2, nohdr : 1, cloned : 1
#define ZAVIK_SKB_FLAG_WORD_FIELDS                                                                            \
  ignore_df : 1, l4_hash : 1, foreign_dst : 1, pkt_type : 3, ip_summed : 2, sw_hash : 1, wifi_acked_valid : 1, \
      wifi_acked : 1, encapsulation : 1, csum_valid : 1, csum_complete_sw : 1, offload_fwd_mark : 1,            \
      csum_not_inet : 1, tc_skip_classify : 1, dst_pending_confirm : 1, remcsum_offload : 1,                   \
      inner_protocol_type : 1, encap_hdr_csum : 1, ooo_okay : 1, __flags_rest : 10
#define ZAVIK_APPLY(m, ...) m(__VA_ARGS__)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ZAVIK_BITS_7(a, b, c, d, e, f, g) g, f, e, d, c, b, a
#define ZAVIK_BITS_20(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t) \
  t, s, r, q, p, o, n, m, l, k, j, i, h, g, f, e, d, c, b, a
#else
#define ZAVIK_BITS_7(...) __VA_ARGS__
#define ZAVIK_BITS_20(...) __VA_ARGS__
#endif
#define ZAVIK_SKB_FLAG_BYTE u8 ZAVIK_APPLY(ZAVIK_BITS_7, ZAVIK_SKB_FLAG_BYTE_FIELDS);
#define ZAVIK_SKB_FLAG_WORD u32 ZAVIK_APPLY(ZAVIK_BITS_20, ZAVIK_SKB_FLAG_WORD_FIELDS);

struct skbuff {
  union {
    struct {
      skbuff *next;
      skbuff *prev;
      net_device *dev;
    };
    rb_node rbnode;  // buffers kept in a tree (TCP's out-of-order queue)
  };
  sock *sk;
  s64 tstamp;
  alignas(8) char cb[48];  // private scratch of the current holder
  unsigned long refdst;    // dst_entry pointer | SKB_DST_NOREF
  void (*destructor)(skbuff *skb);
  unsigned long nfct;      // tracking entry | state in the low 3 bits
  u32 len;
  u32 data_len;
  u16 mac_len;
  u16 hdr_len;
  u16 queue_mapping;
  ZAVIK_SKB_FLAG_BYTE
  // The header block, copied as one piece from headers_start to headers_end.
  union {
    u32 headers_start[0];
    struct {
      ZAVIK_SKB_FLAG_WORD
    };
  };
  u16 tc_index;
  union {
    u32 csum;
    struct {
      u16 csum_start;   // from head
      u16 csum_offset;  // from csum_start
    };
  };
  u32 priority;
  int skb_iif;
  u32 hash;
  __be16 vlan_proto;
  u16 vlan_tci;
  u32 napi_id;
  u32 mark;
  __be16 inner_protocol;
  u16 inner_transport_header;
  u16 inner_network_header;
  u16 inner_mac_header;
  __be16 protocol;
  u16 transport_header;
  u16 network_header;
  u16 mac_header;
  u32 headers_end[0];
  unsigned char *tail;
  unsigned char *end;
  unsigned char *head;
  unsigned char *data;
  u32 truesize;
  atomic_t users;
};

// The fast-clone pair: a buffer and the clone it is expected to need.
struct skbuff_fclones {
  skbuff skb1;
  skbuff skb2;
  atomic_t fclone_ref;  // 1 while only skb1 is in use, 2 with the clone live
};

// On the 32-bit target both records take 192 bytes once cache-line aligned;
// truesize and the data-area sizes are built on that figure.
inline constexpr unsigned int SKB_SHINFO_SIZE = SKB_DATA_ALIGN(sizeof(skb_shared_info));
inline constexpr unsigned int SKB_HEAD_TRUESIZE = SKB_DATA_ALIGN(sizeof(skbuff));
// The true size of a buffer with x bytes of data: its head and shared record.
constexpr u32 SKB_TRUESIZE(u32 x) { return x + SKB_HEAD_TRUESIZE + SKB_SHINFO_SIZE; }
#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(skb_frag) == 8, "fragment descriptor is page, offset, size");
static_assert(__builtin_offsetof(skb_shared_info, frag_list) == 8 && __builtin_offsetof(skb_shared_info, hwtstamps) == 16 &&
                  __builtin_offsetof(skb_shared_info, dataref) == 36 && __builtin_offsetof(skb_shared_info, frags) == 44,
              "shared-info layout");
static_assert(SKB_SHINFO_SIZE == 192 && SKB_HEAD_TRUESIZE == 192, "accounting assumes 192-byte records");
static_assert(__builtin_offsetof(skbuff, tstamp) == 16 && __builtin_offsetof(skbuff, cb) == 24 &&
                  __builtin_offsetof(skbuff, len) == 84 && __builtin_offsetof(skbuff, queue_mapping) == 96 &&
                  __builtin_offsetof(skbuff, headers_start) == 100 && __builtin_offsetof(skbuff, csum) == 108 &&
                  __builtin_offsetof(skbuff, mark) == 132 && __builtin_offsetof(skbuff, protocol) == 144 &&
                  __builtin_offsetof(skbuff, mac_header) == 150 && __builtin_offsetof(skbuff, tail) == 152 &&
                  __builtin_offsetof(skbuff, truesize) == 168 && sizeof(skbuff) == 176,
              "skbuff layout");
#endif
static_assert(sizeof(rb_node) <= 3 * sizeof(void *), "rbnode overlays next, prev and dev");

// The queue head; on one processor its lock is interrupt masking.
struct skbuff_queue {
  skbuff *next;
  skbuff *prev;
  u32 qlen;
};

// ---- Accessors -------------------------------------------------------------

inline skb_shared_info *skb_shinfo(const skbuff *skb) { return reinterpret_cast<skb_shared_info *>(skb->end); }
inline unsigned int skb_headlen(const skbuff *skb) { return skb->len - skb->data_len; }
inline bool skb_is_nonlinear(const skbuff *skb) { return skb->data_len != 0; }
inline unsigned int skb_headroom(const skbuff *skb) { return static_cast<unsigned int>(skb->data - skb->head); }
inline int skb_tailroom(const skbuff *skb) {
  return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail);
}
inline unsigned int skb_end_offset(const skbuff *skb) { return static_cast<unsigned int>(skb->end - skb->head); }
inline unsigned char *skb_tail_pointer(const skbuff *skb) { return skb->tail; }
inline void skb_reset_tail_pointer(skbuff *skb) { skb->tail = skb->data; }
inline void skb_set_tail_pointer(skbuff *skb, int offset) { skb->tail = skb->data + offset; }
inline bool skb_shared(const skbuff *skb) { return atomic_read(&skb->users) != 1; }
inline skbuff *skb_get(skbuff *skb) {
  atomic_inc(&skb->users);
  return skb;
}
inline bool skb_cloned(const skbuff *skb) {
  return skb->cloned && (atomic_read(&skb_shinfo(skb)->dataref) & SKB_DATAREF_MASK) != 1;
}
inline bool skb_header_cloned(const skbuff *skb) {
  if (!skb->cloned)
    return false;
  int dataref = atomic_read(&skb_shinfo(skb)->dataref);
  return (dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT) != 1;
}
inline bool skb_has_frag_list(const skbuff *skb) { return skb_shinfo(skb)->frag_list != nullptr; }
inline unsigned int skb_frag_size(const skb_frag *f) { return f->size; }
// Fills fragment i (nr_frags is the caller's to set).
inline void __skb_fill_page_desc(skbuff *skb, int i, page *pg, int off, int size) {
  skb_frag *f = &skb_shinfo(skb)->frags[i];
  f->page_p = pg;
  f->page_offset = static_cast<u16>(off);
  f->size = static_cast<u16>(size);
}
// Fills fragment i and counts it in nr_frags; the page reference is the caller's.
inline void skb_fill_page_desc(skbuff *skb, int i, page *pg, int off, int size) {
  __skb_fill_page_desc(skb, i, pg, off, size);
  skb_shinfo(skb)->nr_frags = static_cast<u8>(i + 1);
}
inline void skb_reserve(skbuff *skb, int len) {
  skb->data += len;
  skb->tail += len;
}
inline unsigned char *skb_mac_header(const skbuff *skb) { return skb->head + skb->mac_header; }
inline unsigned char *skb_network_header(const skbuff *skb) { return skb->head + skb->network_header; }
inline unsigned char *skb_transport_header(const skbuff *skb) { return skb->head + skb->transport_header; }
inline bool skb_mac_header_was_set(const skbuff *skb) { return skb->mac_header != SKB_HEADER_UNSET; }
inline void skb_reset_mac_header(skbuff *skb) { skb->mac_header = static_cast<u16>(skb->data - skb->head); }
inline void skb_reset_network_header(skbuff *skb) { skb->network_header = static_cast<u16>(skb->data - skb->head); }
inline void skb_reset_transport_header(skbuff *skb) { skb->transport_header = static_cast<u16>(skb->data - skb->head); }
inline void skb_set_network_header(skbuff *skb, int offset) {
  skb->network_header = static_cast<u16>(skb->data - skb->head + offset);
}
inline void skb_set_transport_header(skbuff *skb, int offset) {
  skb->transport_header = static_cast<u16>(skb->data - skb->head + offset);
}
inline int skb_network_offset(const skbuff *skb) { return static_cast<int>(skb_network_header(skb) - skb->data); }
inline int skb_transport_offset(const skbuff *skb) { return static_cast<int>(skb_transport_header(skb) - skb->data); }
inline int skb_checksum_start_offset(const skbuff *skb) {
  return static_cast<int>(skb->csum_start) - static_cast<int>(skb_headroom(skb));
}
inline bool skb_vlan_tag_present(const skbuff *skb) { return skb->vlan_tci & 0x1000; }
inline u16 skb_vlan_tag_get(const skbuff *skb) { return skb->vlan_tci & ~0x1000; }
inline bool skb_pfmemalloc(const skbuff *skb) { return skb->pfmemalloc; }

// ---- Allocation and freeing ---------------------------------------------------

// A buffer with size bytes of linear room, or NULL. node is ignored.
[[nodiscard]] skbuff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node);
[[nodiscard]] inline skbuff *alloc_skb(unsigned int size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
[[nodiscard]] inline skbuff *alloc_skb_fclone(unsigned int size, gfp_t gfp) {
  return __alloc_skb(size, gfp, SKB_ALLOC_FCLONE, -1);
}
// Wraps a caller's filled buffer of frag_size bytes (0: a kmalloc object of
// its real size) whose last SKB_SHINFO_SIZE bytes become the shared record.
[[nodiscard]] skbuff *__build_skb(void *data, unsigned int frag_size);

// Header initialisation shared by the allocators and the inline build_skb.
extern kmem_cache *skbuff_head_cache;
[[nodiscard]] void *kmem_cache_alloc(kmem_cache *cachep, gfp_t flags);
[[nodiscard]] void *kmem_cache_alloc_noclear(kmem_cache *cachep, gfp_t flags);
namespace skb_fresh {


// Clears n bytes (a multiple of 4) of a word-aligned record with inline
// word stores: on the allocation path this beats a call to memset.
template <size_t n>
__always_inline void zero_words(void *p) {
  static_assert(n % 4 == 0);
  auto *w = static_cast<u32 *>(p);
#ifdef __clang__
#pragma clang loop unroll(full)
#endif
  for (size_t i = 0; i < n / 4; i++)
    w[i] = 0;
}

// Fills a fresh header and shared record around a data area of usable size bytes.
__always_inline void skb_init_fresh(skbuff *skb, unsigned char *data, unsigned int size, bool pfmemalloc,
                                    bool head_frag = false, u8 fclone = SKB_FCLONE_UNAVAILABLE) {
  zero_words<__builtin_offsetof(skbuff, tail)>(skb);
  skb->pfmemalloc = pfmemalloc;
  skb->head_frag = head_frag;
  skb->fclone = fclone & 3;
  skb->truesize = SKB_TRUESIZE(size);
  atomic_set(&skb->users, 1);
  skb->head = skb->data = skb->tail = data;
  skb->end = data + size;
  skb->mac_header = SKB_HEADER_UNSET;
  skb->transport_header = SKB_HEADER_UNSET;
  skb_shared_info *sh = skb_shinfo(skb);
  zero_words<__builtin_offsetof(skb_shared_info, dataref)>(sh);
  atomic_set(&sh->dataref, 1);
}

}  // namespace skb_fresh

// Inline: a driver's receive loop builds one for every frame, and its own
// frame already holds what this needs.
[[nodiscard]] __always_inline skbuff *build_skb(void *data, unsigned int frag_size) {
  // A kmalloc object (size 0) is no page fragment.
  if (unlikely(!frag_size))
    return __build_skb(data, 0);
  if (unlikely(frag_size < SKB_SHINFO_SIZE))
    return nullptr;
  auto *skb = static_cast<skbuff *>(kmem_cache_alloc_noclear(skbuff_head_cache, GFP_ATOMIC));
  if (!skb)
    return nullptr;
  // The page allocator marks a page from the emergency reserves by index ~0.
  const bool reserve = compound_head(virt_to_page(data))->index == ~0ul;
  // Charged as it stands: the whole area (shared record included) plus the header.
  skb_fresh::skb_init_fresh(skb, static_cast<unsigned char *>(data), frag_size - SKB_SHINFO_SIZE, reserve, true);
  return skb;
}

[[nodiscard]] skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_morph(skbuff *dst, skbuff *src);
void copy_skb_header(skbuff *new_skb, const skbuff *old);

void kfree_skb(skbuff *skb);
void consume_skb(skbuff *skb);
// A frame the caller may change: the frame itself when nobody else holds
// it, else a clone (the caller's reference dropped); none when cloning fails.
inline skbuff *skb_share_check(skbuff *skb, gfp_t pri) {
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, pri);
    if (nskb)
      consume_skb(skb);
    else
      kfree_skb(skb);
    skb = nskb;
  }
  return skb;
}
void __kfree_skb(skbuff *skb);
void kfree_skb_list(skbuff *segs);
void kfree_skb_partial(skbuff *skb, bool head_stolen);
void __consume_stateless_skb(skbuff *skb);
void skb_release_head_state(skbuff *skb);
void skb_scrub_packet(skbuff *skb, bool xnet);
unsigned int skb_rbtree_purge(rb_root *root);

// How many sockets may use the emergency reserves; the socket layer keeps it.
extern int memalloc_socks_count;

// Start-up: the two header caches; a failure stops the system.
void skb_init();

// ---- Queues (each masks interrupts for its duration) ------------------------

inline void __skb_queue_head_init(skbuff_queue *list) {
  list->prev = list->next = reinterpret_cast<skbuff *>(list);
  list->qlen = 0;
}
inline void skb_queue_head_init(skbuff_queue *list) { __skb_queue_head_init(list); }
inline bool skb_queue_empty(const skbuff_queue *list) { return list->next == reinterpret_cast<const skbuff *>(list); }
inline u32 skb_queue_len(const skbuff_queue *list) { return list->qlen; }
inline skbuff *skb_peek(const skbuff_queue *list) {
  skbuff *skb = list->next;
  return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
inline skbuff *skb_peek_tail(const skbuff_queue *list) {
  skbuff *skb = list->prev;
  return skb == reinterpret_cast<const skbuff *>(list) ? nullptr : skb;
}
// The unlocked forms, for callers that hold the queue's lock.
inline void __skb_insert(skbuff *newsk, skbuff *prev, skbuff *next, skbuff_queue *list) {
  newsk->next = next;
  newsk->prev = prev;
  next->prev = prev->next = newsk;
  list->qlen++;
}
inline void __skb_unlink(skbuff *skb, skbuff_queue *list) {
  list->qlen--;
  skbuff *next = skb->next, *prev = skb->prev;
  skb->next = skb->prev = nullptr;
  next->prev = prev;
  prev->next = next;
}
inline void __skb_queue_tail(skbuff_queue *list, skbuff *newsk) {
  __skb_insert(newsk, list->prev, reinterpret_cast<skbuff *>(list), list);
}
inline void __skb_queue_head(skbuff_queue *list, skbuff *newsk) {
  __skb_insert(newsk, reinterpret_cast<skbuff *>(list), list->next, list);
}
skbuff *__skb_dequeue(skbuff_queue *list);
skbuff *__skb_dequeue_tail(skbuff_queue *list);

void skb_queue_head(skbuff_queue *list, skbuff *newsk);
void skb_queue_tail(skbuff_queue *list, skbuff *newsk);
skbuff *skb_dequeue(skbuff_queue *list);
skbuff *skb_dequeue_tail(skbuff_queue *list);
void skb_unlink(skbuff *skb, skbuff_queue *list);
void skb_append(skbuff *old, skbuff *newsk, skbuff_queue *list);
void skb_insert(skbuff *old, skbuff *newsk, skbuff_queue *list);
void skb_queue_purge(skbuff_queue *list);

// ---- Data area operations -------------------------------------------------------

unsigned char *skb_put(skbuff *skb, unsigned int len);
unsigned char *pskb_put(skbuff *skb, skbuff *tail, int len);
unsigned char *skb_push(skbuff *skb, unsigned int len);
unsigned char *skb_pull(skbuff *skb, unsigned int len);
void skb_trim(skbuff *skb, unsigned int len);
[[noreturn]] void skb_panic(skbuff *skb, unsigned int sz, void *addr, const char *msg);
inline void *__skb_put(skbuff *skb, unsigned int len) {
  unsigned char *tmp = skb->tail;
  skb->tail += len;
  skb->len += len;
  return tmp;
}
inline unsigned char *__skb_push(skbuff *skb, unsigned int len) {
  skb->data -= len;
  skb->len += len;
  return skb->data;
}
// skb_push with its headroom check inline, for the header pushes every sent
// segment makes.
__always_inline unsigned char *skb_push_inline(skbuff *skb, unsigned int len) {
  __skb_push(skb, len);
  if (unlikely(skb->data < skb->head))
    skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
  return skb->data;
}
inline unsigned char *__skb_pull(skbuff *skb, unsigned int len) {
  skb->len -= len;
  BUG_ON(skb->len < skb->data_len);
  return skb->data += len;
}
inline void __skb_trim(skbuff *skb, unsigned int len) {
  skb->len = len;
  skb_set_tail_pointer(skb, static_cast<int>(len));
}
inline void *skb_put_data(skbuff *skb, const void *data, unsigned int len) {
  void *tmp = skb_put(skb, len);
  memcpy(tmp, data, len);
  return tmp;
}
inline void *skb_put_zero(skbuff *skb, unsigned int len) {
  void *tmp = skb_put(skb, len);
  memset(tmp, 0, len);
  return tmp;
}

[[nodiscard]] int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t gfp);
// Gives a cloned packet a head of its own before it is written; 0 or -ENOMEM.
[[nodiscard]] inline int skb_unclone(skbuff *skb, gfp_t gfp) {
  return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp) : 0;
}
unsigned char *__pskb_pull_tail(skbuff *skb, int delta);
// Makes len bytes linear: true when they are (pulling as needed).
inline bool pskb_may_pull(skbuff *skb, unsigned int len) {
  if (len <= skb_headlen(skb))
    return true;
  if (len > skb->len)
    return false;
  return __pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))) != nullptr;
}
inline unsigned char *pskb_pull(skbuff *skb, unsigned int len) {
  if (len > skb->len)
    return nullptr;
  if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, static_cast<int>(len - skb_headlen(skb))))
    return nullptr;
  skb->len -= len;
  return skb->data += len;
}
[[nodiscard]] int ___pskb_trim(skbuff *skb, unsigned int len);
inline int pskb_trim(skbuff *skb, unsigned int len) {
  if (len >= skb->len)
    return 0;
  if (skb->data_len)
    return ___pskb_trim(skb, len);
  __skb_trim(skb, len);
  return 0;
}
inline int skb_linearize(skbuff *skb) {
  return skb_is_nonlinear(skb) ? (__pskb_pull_tail(skb, static_cast<int>(skb->data_len)) ? 0 : -ENOMEM) : 0;
}
void skb_condense(skbuff *skb);
[[nodiscard]] int skb_ensure_writable(skbuff *skb, int write_len);
[[nodiscard]] int __skb_pad(skbuff *skb, int pad, bool free_on_error);
[[nodiscard]] int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer);
// Unshares the header so that headroom bytes may be written in front of data.
[[nodiscard]] int skb_cow_head(skbuff *skb, unsigned int headroom);

[[nodiscard]] int skb_copy_bits(const skbuff *skb, int offset, void *to, int len);
[[nodiscard]] int skb_store_bits(skbuff *skb, int offset, const void *from, int len);
[[nodiscard]] skbuff *skb_copy(const skbuff *skb, gfp_t gfp);
[[nodiscard]] skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t gfp);
[[nodiscard]] skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t gfp, bool fclone);
[[nodiscard]] skbuff *skb_realloc_headroom(skbuff *skb, unsigned int headroom);

// ---- Checksums ------------------------------------------------------------

struct skb_checksum_ops {
  u32 (*update)(const void *mem, int len, u32 wsum);
  u32 (*combine)(u32 csum, u32 csum2, int offset, int len);
};
extern const skb_checksum_ops *crc32c_csum_stub;

[[nodiscard]] u32 __skb_checksum(const skbuff *skb, int offset, int len, u32 csum, const skb_checksum_ops *ops);
[[nodiscard]] u32 skb_checksum(const skbuff *skb, int offset, int len, u32 csum);
[[nodiscard]] u32 skb_copy_and_csum_bits(const skbuff *skb, int offset, u8 *to, int len, u32 csum);
void skb_copy_and_csum_dev(const skbuff *skb, u8 *to);
bool skb_partial_csum_set(skbuff *skb, u16 start, u16 off);
unsigned char *skb_pull_rcsum(skbuff *skb, unsigned int len);
[[nodiscard]] int pskb_trim_rcsum_slow(skbuff *skb, unsigned int len);
// Trims to len bytes, keeping a complete checksum true; 0 or -ENOMEM.
[[nodiscard]] inline int pskb_trim_rcsum(skbuff *skb, unsigned int len) {
  return len >= skb->len ? 0 : pskb_trim_rcsum_slow(skb, len);
}
u16 __skb_checksum_complete_head(skbuff *skb, int len);
u16 __skb_checksum_complete(skbuff *skb);
[[nodiscard]] int skb_checksum_setup(skbuff *skb, bool recalculate);
skbuff *skb_checksum_trimmed(skbuff *skb, unsigned int transport_len, u16 (*skb_chkf)(skbuff *skb));
// Hook of the receive core: the device claimed a complete sum that was wrong.
void netdev_rx_csum_fault(net_device *dev);

// ---- Services of the layers above ----------------------------------------------
// Routes, connection tracking, zerocopy descriptors and sockets are built by
// their own layers; these are what packet buffers call in them.

struct dst_entry;
// Takes a route reference (a warning and no reference when the count is 0).
void dst_clone(dst_entry *dst);
void dst_release(dst_entry *dst);
// The route a packet carries, and the release of the packet's reference to
// it (none is held when the route was attached without one).
inline dst_entry *skb_dst(const skbuff *skb) { return reinterpret_cast<dst_entry *>(skb->refdst & SKB_DST_PTRMASK); }
inline void skb_dst_drop(skbuff *skb) {
  if (skb->refdst) {
    if (!(skb->refdst & SKB_DST_NOREF))
      dst_release(skb_dst(skb));
    skb->refdst = 0;
  }
}
// Frees a tracking entry whose use count (its first word) reached zero.
void nf_conntrack_destroy(void *ct);
// Zerocopy descriptors (net/core/skbuff_zcopy.cpp) are declared below.
// The early-demultiplex socket release; buffers with it keep truesize updates.
void sock_edemux(skbuff *skb);
// A sent buffer's transmit time stamp (the software one when hwtstamps is
// NULL) for its socket's error queue; drivers call it at hand-over.
struct skb_shared_hwtstamps;
void skb_tstamp_tx(skbuff *orig_skb, skb_shared_hwtstamps *hwtstamps);

// ---- Receive buffers and page fragments ---------------------------------------
// Data areas carved from page-fragment caches, behind 64 bytes of headroom;
// frames too large for one page, and callers that may sleep, get __alloc_skb.

[[nodiscard]] void *netdev_alloc_frag(unsigned int fragsz);
// The NAPI poll's fragment cache, and napi_alloc_frag's case of a block
// with room (inline: every receive buffer a poll refills comes from here);
// the rest of it is out of line.
extern page_frag_cache napi_alloc_cache;
[[nodiscard]] void *napi_alloc_frag_refill(unsigned int fragsz);
[[nodiscard]] inline void *napi_alloc_frag(unsigned int fragsz) {
  fragsz = (fragsz + 31) & ~31u;
  if (void *data = page_frag_alloc_from_block(&napi_alloc_cache, fragsz))
    return data;
  return napi_alloc_frag_refill(fragsz);
}
[[nodiscard]] skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
[[nodiscard]] skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int len, gfp_t gfp);
[[nodiscard]] inline skbuff *netdev_alloc_skb(net_device *dev, unsigned int len) {
  return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
[[nodiscard]] inline skbuff *netdev_alloc_skb_ip_align(net_device *dev, unsigned int len) {
  return __netdev_alloc_skb_ip_align(dev, len, GFP_ATOMIC);
}
// The two halves of napi_consume_skb: inside a poll, and from any context.
void napi_consume_skb_in_poll(skbuff *skb);
void napi_consume_skb_any(skbuff *skb);
// Frees after transmit completion from a poll (budget 0: outside one).
// Inline: a driver's reclaim calls it for every frame.
inline void napi_consume_skb(skbuff *skb, int budget) {
  if (budget)
    napi_consume_skb_in_poll(skb);
  else
    napi_consume_skb_any(skb);
}
// Releases a buffer and parks its header for the next bulk return.
void __kfree_skb_defer(skbuff *skb);
// Headers released in the NAPI poll wait here for one bulk return.
inline constexpr unsigned int NAPI_SKB_CACHE_SIZE = 64;
struct napi_skb_cache_t {
  unsigned int count;
  void *heads[NAPI_SKB_CACHE_SIZE];
};
extern napi_skb_cache_t napi_skb_cache;
void __kfree_skb_flush_parked();
// Returns the parked headers to their cache. Inline: every poll and every
// transmit softirq run calls it, and most find nothing parked.
inline void __kfree_skb_flush() {
  if (napi_skb_cache.count)
    __kfree_skb_flush_parked();
}
// Headers parked now.
inline unsigned int napi_skb_cache_count() { return napi_skb_cache.count; }
[[nodiscard]] skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                           int *errcode, gfp_t gfp);
void skb_add_rx_frag(skbuff *skb, int i, page *p, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize);
[[nodiscard]] int skb_append_pagefrags(skbuff *skb, page *p, int offset, size_t size);
// Copies length bytes from the sender (getfrag) into new fragments taken
// from the task's page fragment; 0, -EMSGSIZE (no fragment slot left),
// -ENOMEM or -EFAULT.
[[nodiscard]] int skb_append_datato_frags(sock *sk, skbuff *skb,
                                          int (*getfrag)(void *from, char *to, int offset, int len, int odd,
                                                         skbuff *skb),
                                          void *from, int length);

// ---- VLAN tags --------------------------------------------------------------

[[nodiscard]] int skb_vlan_push(skbuff *skb, __be16 vlan_proto, u16 vlan_tci);
[[nodiscard]] int skb_vlan_pop(skbuff *skb);
[[nodiscard]] int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci);
[[nodiscard]] skbuff *skb_vlan_untag(skbuff *skb);


// ---- Zerocopy transmit (net/core/skbuff_zcopy.cpp) ------------------------------
// A sender's user pages ride in the fragments of its packets; the descriptor
// that covers them travels in destructor_arg while tx_flags has 0x08 and
// 0x20, and its last reference reports the sends as completed.

struct user_struct;
struct msghdr;
struct iov_iter;

struct ubuf_info {
  void (*callback)(ubuf_info *uarg, bool zerocopy_success);
  u32 id;           // number of the first send covered
  u16 len;          // consecutive sends covered
  u16 zerocopy : 1; // cleared when covered data had to be copied after all
  u32 bytelen;      // bytes covered
  atomic_t refcnt;  // one per packet holding it, plus the sender's
  struct {
    user_struct *user;   // whose locked pages are charged, or none
    unsigned int num_pg; // pages charged
  } mmp;
};
static_assert(sizeof(ubuf_info) <= sizeof(skbuff::cb), "a socket descriptor lives in its buffer's control block");

inline constexpr unsigned int SOCK_ZEROCOPY_MAX_SENDS = 65534;  // sends one descriptor may cover
inline constexpr unsigned int SOCK_ZEROCOPY_MAX_BYTES = 512 * 1024;

// The completion of socket descriptors; comparing with it tells them apart.
void sock_zerocopy_callback(ubuf_info *uarg, bool success);

// The descriptor of a buffer with zerocopy data, or nullptr. A value with
// bit 0 set is a marker and must not be dereferenced.
inline ubuf_info *skb_zcopy(const skbuff *skb) {
  return (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) ? static_cast<ubuf_info *>(skb_shinfo(skb)->destructor_arg)
                                                          : nullptr;
}
inline bool skb_zcopy_is_nouarg(const skbuff *skb) {
  return reinterpret_cast<uintptr_t>(skb_shinfo(skb)->destructor_arg) & 1;
}
inline void sock_zerocopy_get(ubuf_info *uarg) { atomic_inc(&uarg->refcnt); }
// Attaches uarg (one more reference) unless the buffer carries zerocopy data already.
inline void skb_zcopy_set(skbuff *skb, ubuf_info *uarg) {
  if (!uarg || skb_zcopy(skb))
    return;
  if (!(reinterpret_cast<uintptr_t>(uarg) & 1))
    sock_zerocopy_get(uarg);
  skb_shinfo(skb)->destructor_arg = uarg;
  skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY | SKBTX_SHARED_FRAG;
}
// A zerocopy area that a copy of the buffer may share: a socket's descriptor
// outlives every packet that holds it, any other user wants its pages back.
inline bool skb_zcopy_shareable(const skbuff *skb) {
  ubuf_info *uarg = skb_zcopy(skb);
  return !uarg || (!skb_zcopy_is_nouarg(skb) && uarg->callback == sock_zerocopy_callback);
}

// Replaces the user fragments by copies in new kernel pages and completes
// the descriptor reporting a copy: 0, -EINVAL (shared, or a cloned head that
// cannot be made private), -ENOMEM.
[[nodiscard]] int skb_copy_ubufs(skbuff *skb, gfp_t gfp);
// Copies user pages unless the descriptor may be shared (see above).
[[nodiscard]] inline int skb_orphan_frags(skbuff *skb, gfp_t gfp) {
  return skb_zcopy_shareable(skb) ? 0 : skb_copy_ubufs(skb, gfp);
}
// Completes and detaches the zerocopy descriptor (zerocopy: sent without a
// copy) and clears tx_flags 0x08 and 0x20.
void skb_zcopy_clear(skbuff *skb, bool zerocopy);
// Gives nskb a reference on orig's descriptor: 0; -EIO when nskb's own user
// pages had to be copied and could not be; -ENOMEM (gfp 0 with another one).
[[nodiscard]] int skb_zerocopy_clone(skbuff *nskb, skbuff *orig, gfp_t gfp);
// A transmit error: completes and detaches the descriptor.
void skb_tx_error(skbuff *skb);

// Socket descriptors: allocated by the first zerocopy send, extended by the
// following consecutive ones (under the socket lock), completed as a notice
// on the error queue. NULL on failure.
[[nodiscard]] ubuf_info *sock_zerocopy_alloc(sock *sk, size_t size);
[[nodiscard]] ubuf_info *sock_zerocopy_realloc(sock *sk, size_t size, ubuf_info *uarg);
void sock_zerocopy_put(ubuf_info *uarg);
void sock_zerocopy_put_abort(ubuf_info *uarg);
// Pins user pages behind from as new fragments: 0, -EMSGSIZE, -EFAULT.
[[nodiscard]] int __zerocopy_sg_from_iter(sock *sk, skbuff *skb, iov_iter *from, size_t length);
[[nodiscard]] int zerocopy_sg_from_iter(skbuff *skb, iov_iter *from);
// The bytes appended to a stream packet, or an error (-EEXIST: the packet
// carries another descriptor); on a fault the iterator and length are restored.
[[nodiscard]] int skb_zerocopy_iter_stream(sock *sk, skbuff *skb, msghdr *msg, int len, ubuf_info *uarg);

// ---- Splitting and merging buffers (net/core/skbuff_split.cpp) ------------------

// Moves everything behind the first len bytes of skb into the empty skb1.
void skb_split(skbuff *skb, skbuff *skb1, u32 len);
// Moves shiftlen paged bytes from the front of skb to the end of tgt: the
// bytes moved, or 0 when the move is not possible.
int skb_shift(skbuff *tgt, skbuff *skb, int shiftlen);
// Appends all of from to to: true on success; *fragstolen when from's head
// now belongs to to (free from with kfree_skb_partial), *delta_truesize the
// charge that moved.
bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize);
// A private clone of the to_copy bytes from off, or NULL.
[[nodiscard]] skbuff *pskb_extract(skbuff *skb, int off, int to_copy, gfp_t gfp);
unsigned int skb_zerocopy_headlen(const skbuff *from);
// Fills to with len bytes of from, copying hlen and sharing the rest: 0, the
// copy error, or -ENOMEM.
[[nodiscard]] int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen);

// ---- Walking packet data (net/core/skbuff_walk.cpp, skbuff_sock.cpp) --------------

struct scatterlist;
struct ts_config;
struct pipe_info;

// Entries for len bytes from offset (the last marked as the end): the count
// used, or -EMSGSIZE when the list or the nesting depth runs out.
[[nodiscard]] int skb_to_sgvec(skbuff *skb, scatterlist *sg, int offset, int len);
[[nodiscard]] int skb_to_sgvec_nomark(skbuff *skb, scatterlist *sg, int offset, int len);

// A sequential read of [lower_offset, upper_offset), kept by the caller.
struct skb_seq_state {
  u32 lower_offset;
  u32 upper_offset;
  u32 frag_idx;
  u32 stepped_offset;
  skbuff *root_skb;
  skbuff *cur_skb;
  u8 *frag_data;  // the mapped fragment page, or nullptr
};
void skb_prepare_seq_read(skbuff *skb, unsigned int from, unsigned int to, skb_seq_state *st);
// The length of the block at consumed (which never decreases), *data
// pointing at it; 0 at the end.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, skb_seq_state *st);
void skb_abort_seq_read(skb_seq_state *st);
// The position of the first match relative to from, or 0xffffffff.
unsigned int skb_find_text(skbuff *skb, unsigned int from, unsigned int to, ts_config *config);
// Moves up to tlen bytes from offset into pipe: the bytes, or splice_to_pipe's error.
int skb_splice_bits(skbuff *skb, sock *sk, unsigned int offset, pipe_info *pipe, unsigned int tlen, unsigned int flags);
// Sends len bytes from offset on sk (whose lock the caller holds): the bytes
// sent, or the first error when nothing was.
int skb_send_sock_locked(sock *sk, skbuff *skb, int offset, int len);
int skb_send_sock(sock *sk, skbuff *skb, int offset, int len);

// ---- Datagram receive (net/core/datagram.cpp) --------------------------------------

struct file;
struct socket;
struct poll_table_struct;
struct wait_queue_entry;

// With the queue locked: the packet to deliver, or NULL; *last the tail seen.
skbuff *__skb_try_recv_from_queue(sock *sk, skbuff_queue *queue, unsigned int flags,
                                  void (*destructor)(sock *sk, skbuff *skb), int *peeked, int *off, int *err,
                                  skbuff **last);
// One attempt that does not sleep: NULL with *err -EAGAIN, or the pending error.
skbuff *__skb_try_recv_datagram(sock *sk, unsigned int flags, void (*destructor)(sock *sk, skbuff *skb), int *peeked,
                                int *off, int *err, skbuff **last);
// Attempts and waits within the receive timeout: the packet, or NULL with *err.
skbuff *__skb_recv_datagram(sock *sk, unsigned int flags, void (*destructor)(sock *sk, skbuff *skb), int *peeked,
                            int *off, int *err);
skbuff *skb_recv_datagram(sock *sk, unsigned int flags, int noblock, int *err);
// Sleeps until the queue tail is no longer skb: 0 to retry, else stop (*err set).
int __skb_wait_for_more_packets(sock *sk, int *err, long *timeo_p, const skbuff *skb);
int receiver_wake_function(wait_queue_entry *wait, unsigned int mode, int sync, void *key);
void skb_free_datagram(sock *sk, skbuff *skb);
void __skb_free_datagram_locked(sock *sk, skbuff *skb, int len);
inline void skb_free_datagram_locked(sock *sk, skbuff *skb) { __skb_free_datagram_locked(sk, skb, 0); }
int __sk_queue_drop_skb(sock *sk, skbuff_queue *queue, skbuff *skb, unsigned int flags,
                        void (*destructor)(sock *sk, skbuff *skb));
int skb_kill_datagram(sock *sk, skbuff *skb, unsigned int flags);
unsigned int datagram_poll(file *file, socket *sock, poll_table_struct *wait);
[[nodiscard]] int skb_copy_datagram_iter(const skbuff *skb, int offset, iov_iter *to, int len);
[[nodiscard]] int skb_copy_datagram_from_iter(skbuff *skb, int offset, iov_iter *from, int len);
[[nodiscard]] int skb_copy_and_csum_datagram_msg(skbuff *skb, int hlen, msghdr *msg);

}  // namespace zavik
