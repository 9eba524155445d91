// The packet buffer: the skbuff header, the shared record at the end of its
// data area, the queue head, and the operations that allocate, clone, free,
// reshape, copy and checksum buffers. Every packet of the system travels in one.
//
// A function that receives a buffer owns one reference and must free, queue or
// hand it on. A buffer is reshaped only while unshared (users 1) and its data
// written only while private (not cloned, or the only dataref holder).
#pragma once

#include <zavik/atomic.h>
#include <zavik/byteorder.h>
#include <zavik/errno.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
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

// The flag byte that header copies leave alone, cloned in the most significant
// bit. Bit-fields fill from the most significant bit on a big-endian target
// and from the least on the host, so the host declares them in reverse.
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ZAVIK_SKB_FLAG_BYTE \
  u8 cloned : 1, nohdr : 1, fclone : 2, peeked : 1, head_frag : 1, xmit_more : 1, pfmemalloc : 1;
// The header block's flag word, foreign_dst at bit 2 from the least significant.
#define ZAVIK_SKB_FLAG_WORD                                                                                   \
  u32 __flags_rest : 16, csum_not_inet : 1, offload_fwd_mark : 1, csum_complete_sw : 1, csum_valid : 1, encapsulation : 1,    \
      wifi_acked : 1, wifi_acked_valid : 1, sw_hash : 1, ip_summed : 2, pkt_type : 3, foreign_dst : 1,      \
      l4_hash : 1, ignore_df : 1;
#else
#define ZAVIK_SKB_FLAG_BYTE \
  u8 pfmemalloc : 1, xmit_more : 1, head_frag : 1, peeked : 1, fclone : 2, nohdr : 1, cloned : 1;
#define ZAVIK_SKB_FLAG_WORD                                                                                   \
  u32 ignore_df : 1, l4_hash : 1, foreign_dst : 1, pkt_type : 3, ip_summed : 2, sw_hash : 1,                \
      wifi_acked_valid : 1, wifi_acked : 1, encapsulation : 1, csum_valid : 1, csum_complete_sw : 1,         \
      offload_fwd_mark : 1, csum_not_inet : 1, __flags_rest : 16;
#endif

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
[[nodiscard]] skbuff *build_skb(void *data, unsigned int frag_size);

[[nodiscard]] skbuff *skb_clone(skbuff *skb, gfp_t gfp);
skbuff *skb_morph(skbuff *dst, skbuff *src);
void copy_skb_header(skbuff *new_skb, const skbuff *old);

void kfree_skb(skbuff *skb);
void consume_skb(skbuff *skb);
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
void __skb_insert(skbuff *newsk, skbuff *prev, skbuff *next, skbuff_queue *list);
void __skb_unlink(skbuff *skb, skbuff_queue *list);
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
unsigned char *__skb_pull(skbuff *skb, unsigned int len);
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
// Frees a tracking entry whose use count (its first word) reached zero.
void nf_conntrack_destroy(void *ct);
// Copies zerocopy user pages into kernel pages: 0 or -ENOMEM.
[[nodiscard]] int skb_copy_ubufs(skbuff *skb, gfp_t gfp);
// Completes and detaches the zerocopy descriptor (zerocopy: sent without a
// copy) and clears tx_flags 0x08 and 0x20.
void skb_zcopy_clear(skbuff *skb, bool zerocopy);
// The early-demultiplex socket release; buffers with it keep truesize updates.
void sock_edemux(skbuff *skb);

// ---- Receive buffers and page fragments ---------------------------------------
// Data areas carved from page-fragment caches, behind 64 bytes of headroom;
// frames too large for one page, and callers that may sleep, get __alloc_skb.

[[nodiscard]] void *netdev_alloc_frag(unsigned int fragsz);
[[nodiscard]] void *napi_alloc_frag(unsigned int fragsz);
[[nodiscard]] skbuff *__netdev_alloc_skb(net_device *dev, unsigned int len, gfp_t gfp);
[[nodiscard]] skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned int len, gfp_t gfp);
[[nodiscard]] inline skbuff *netdev_alloc_skb(net_device *dev, unsigned int len) {
  return __netdev_alloc_skb(dev, len, GFP_ATOMIC);
}
[[nodiscard]] inline skbuff *netdev_alloc_skb_ip_align(net_device *dev, unsigned int len) {
  return __netdev_alloc_skb_ip_align(dev, len, GFP_ATOMIC);
}
// Frees after transmit completion from a poll (budget 0: outside one).
void napi_consume_skb(skbuff *skb, int budget);
// Releases a buffer and parks its header for the next bulk return.
void __kfree_skb_defer(skbuff *skb);
// Returns the parked headers to their cache.
void __kfree_skb_flush();
// Headers parked now.
unsigned int napi_skb_cache_count();
[[nodiscard]] skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                           int *errcode, gfp_t gfp);
void skb_add_rx_frag(skbuff *skb, int i, page *p, int off, int size, unsigned int truesize);
void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned int truesize);
[[nodiscard]] int skb_append_pagefrags(skbuff *skb, page *p, int offset, size_t size);

// ---- VLAN tags --------------------------------------------------------------

[[nodiscard]] int skb_vlan_push(skbuff *skb, __be16 vlan_proto, u16 vlan_tci);
[[nodiscard]] int skb_vlan_pop(skbuff *skb);
[[nodiscard]] int __skb_vlan_pop(skbuff *skb, u16 *vlan_tci);
[[nodiscard]] skbuff *skb_vlan_untag(skbuff *skb);

}  // namespace zavik
