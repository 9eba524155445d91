// Page descriptors: one struct page per 4 KiB frame, all of them in the flat
// mem_map array indexed by frame number (32 bytes each on the target), with
// the conversions between descriptors, frame numbers and kernel addresses
// (every RAM frame is directly mapped: no high memory), the page flags and
// reference counts, and the entry points of the page allocator.
#pragma once

#include <asm/page.h>
#include <zavik/atomic.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/rcupdate.h>
#include <zavik/types.h>

namespace zavik {

struct address_space;
struct kmem_cache;

struct page {
  // Bits 0-20: PG_* flags; bit 31: zone number (0 Normal, 1 Movable).
  unsigned long flags;
  // Page-cache owner; bit 0 set: anonymous record; bit 1 set: movable
  // non-LRU page. Tail frames of a compound page: TAIL_MAPPING; the first
  // tail frame: the compound map count (-1 = unmapped).
  address_space *mapping;
  union {
    // File offset; on a per-CPU free list: the migrate type; on an allocated
    // frame: 0xFFFFFFFF when it came from the emergency reserves, else 0.
    unsigned long index;
    void *freelist;  // slab: first free object not owned by a processor
  };
  union {
    // Page-table mappings minus one (-1 = none); PAGE_BUDDY_MAPCOUNT_VALUE on
    // the head frame of a free buddy block.
    atomic_t _mapcount;
    // slab: objects in use in bits 31-16, objects in the slab in bits 15-1,
    // owned by a processor ("frozen") in bit 0.
    unsigned int counters;
  };
  atomic_t _refcount;  // 0 = free
  union {
    // Link on an LRU, buddy, per-CPU or private list; slab: on the cache's
    // partial list.
    list_head lru;
    struct {
      // Tail frames: the head frame's address with bit 0 set.
      unsigned long compound_head;
      // First tail frame: destructor number (upper 16 bits) and order (lower 16 bits).
      unsigned long compound_info;
    };
    rcu_head slab_rcu;  // slab: waiting for a grace period before release
  };
  union {
    // Free buddy head: the block's order; otherwise owner data.
    unsigned long private_data;
    kmem_cache *slab_cache;  // slab: the owning cache
  };
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(page) == 32, "one 32-byte descriptor per frame");
#endif

// Bits of page.flags.
enum pageflags : unsigned {
  PG_locked = 0,
  PG_error = 1,
  PG_referenced = 2,
  PG_uptodate = 3,
  PG_dirty = 4,
  PG_lru = 5,
  PG_active = 6,
  PG_waiters = 7,
  PG_slab = 8,
  PG_owner_priv_1 = 9,
  PG_arch_1 = 10,
  PG_reserved = 11,
  PG_private = 12,
  PG_private_2 = 13,
  PG_writeback = 14,
  PG_head = 15,
  PG_mappedtodisk = 16,
  PG_reclaim = 17,
  PG_swapbacked = 18,
  PG_unevictable = 19,
  PG_mlocked = 20,
  NR_PAGEFLAGS = 21,
  PG_swapcache = PG_owner_priv_1,  // anonymous pages
  PG_isolated = PG_reclaim,        // movable non-LRU pages
  PG_dcache_dirty = PG_arch_1,
};

// The zone bit of page.flags.
inline constexpr unsigned ZONES_PGSHIFT = 31;

// None of these may be set on a frame that is being freed.
inline constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE =
    1ul << PG_locked | 1ul << PG_lru | 1ul << PG_active | 1ul << PG_slab | 1ul << PG_reserved |
    1ul << PG_private | 1ul << PG_private_2 | 1ul << PG_writeback | 1ul << PG_unevictable |
    1ul << PG_mlocked;
// None of the page flags may be set on a free frame.
inline constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = (1ul << NR_PAGEFLAGS) - 1;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x187961 && PAGE_FLAGS_CHECK_AT_PREP == 0x1fffff);

// _mapcount of the head frame of a free buddy block.
inline constexpr int PAGE_BUDDY_MAPCOUNT_VALUE = -128;
// mapping of a compound page's tail frames.
#define TAIL_MAPPING (reinterpret_cast<::zavik::address_space *>(0x400))
// page.mapping bits.
inline constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
inline constexpr unsigned long PAGE_MAPPING_MOVABLE = 0x2;
inline constexpr unsigned long PAGE_MAPPING_FLAGS = PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE;

// Compound page destructors.
enum compound_dtor_id : unsigned { NULL_COMPOUND_DTOR = 0, COMPOUND_PAGE_DTOR = 1 };

extern page *mem_map;
extern unsigned long max_mapnr;
// Kernel address of the end of RAM.
extern void *high_memory;
// Frames handed to the page allocator.
extern unsigned long totalram_pages;

inline unsigned long page_to_pfn(const page *p) { return static_cast<unsigned long>(p - mem_map); }
inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }

// The kernel address of the page's data.
inline void *page_address(const page *p) { return __va(page_to_pfn(p) << PAGE_SHIFT); }
// The descriptor of the page holding a directly mapped kernel address.
inline page *virt_to_page(const volatile void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
// Whether addr lies in the direct mapping of RAM.
inline bool virt_addr_valid(const volatile void *addr) {
  return reinterpret_cast<unsigned long>(addr) >= PAGE_OFFSET && pfn_valid(__pa(addr) >> PAGE_SHIFT);
}
inline unsigned long offset_in_page(const volatile void *addr) {
  return reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
}

inline bool test_page_flag(const page *p, unsigned bit) { return p->flags & (1ul << bit); }
inline void __set_page_flag(page *p, unsigned bit) { p->flags |= 1ul << bit; }
inline void __clear_page_flag(page *p, unsigned bit) { p->flags &= ~(1ul << bit); }
// The atomic forms: interrupts masked around the update.
void set_page_flag(page *p, unsigned bit);
void clear_page_flag(page *p, unsigned bit);

inline page *compound_head(page *p) {
  unsigned long head = *static_cast<volatile unsigned long *>(&p->compound_head);
  return (head & 1) ? reinterpret_cast<page *>(head - 1) : p;
}
inline bool PageTail(const page *p) { return p->compound_head & 1; }
inline bool PageHead(const page *p) { return test_page_flag(p, PG_head); }
inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
inline bool PageSlab(page *p) { return test_page_flag(compound_head(p), PG_slab); }
inline bool PageReserved(const page *p) { return test_page_flag(p, PG_reserved); }
inline bool PageBuddy(const page *p) { return atomic_read(&p->_mapcount) == PAGE_BUDDY_MAPCOUNT_VALUE; }

// Order of a compound page (0 for any other frame).
inline unsigned compound_order(const page *p) {
  if (!PageHead(p))
    return 0;
  return p[1].compound_info & 0xffff;
}
inline unsigned compound_dtor(const page *p) { return p[1].compound_info >> 16; }
inline void set_compound_info(page *p, unsigned dtor, unsigned order) {
  p[1].compound_info = (static_cast<unsigned long>(dtor) << 16) | order;
}

// Reference counts.
inline int page_ref_count(const page *p) { return atomic_read(&p->_refcount); }
inline void set_page_count(page *p, int v) { atomic_set(&p->_refcount, v); }
inline void set_page_refcounted(page *p) { set_page_count(p, 1); }
inline int page_count(page *p) { return atomic_read(&compound_head(p)->_refcount); }
inline bool put_page_testzero(page *p) { return atomic_dec_and_test(&p->_refcount); }
inline void page_mapcount_reset(page *p) { atomic_set(&p->_mapcount, -1); }

// Frees the page once its last reference is gone.
void __put_page(page *p);

inline void get_page(page *p) { atomic_inc(&compound_head(p)->_refcount); }
inline void put_page(page *p) {
  page *head = compound_head(p);
  if (atomic_dec_and_test(&head->_refcount))
    __put_page(head);
}

// ---- Page allocator ---------------------------------------------------------

inline constexpr unsigned long PAGE_ALIGN(unsigned long addr) { return (addr + PAGE_SIZE - 1) & PAGE_MASK; }

// The smallest order whose block holds size bytes (0 for size <= 4096).
inline constexpr int get_order(unsigned long size) {
  int order = 0;
  if (size <= PAGE_SIZE)
    return 0;
  size = (size - 1) >> PAGE_SHIFT;
  while (size) {
    order++;
    size >>= 1;
  }
  return order;
}

// The allocator's entry: a block of 2^order frames from the zones the mask
// allows, or NULL (one node: the node and node mask change nothing).
[[nodiscard]] page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned order, int preferred_nid, void *nodemask);

// 2^order contiguous pages with one reference, or NULL.
[[nodiscard]] inline page *alloc_pages(gfp_t gfp_mask, unsigned int order) {
  return __alloc_pages_nodemask(gfp_mask, order, 0, nullptr);
}
inline page *alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
// Drops a reference; the last one frees the block.
void __free_pages(page *p, unsigned int order);
inline void __free_page(page *p) { __free_pages(p, 0); }

// The same, by kernel address (0 when memory ran out).
[[nodiscard]] unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
[[nodiscard]] inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
[[nodiscard]] unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// Exactly ceil(size / 4096) frames (the rest of the enclosing block is
// freed), by kernel address, or NULL; free with free_pages_exact.
[[nodiscard]] void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
// alloc_pages_exact on a node (-1: any); there is one node.
[[nodiscard]] void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
// Gives each frame of a non-compound block its own reference.
void split_page(page *p, unsigned int order);

// A cache of page fragments (typically per device or per processor):
// fragments are carved downwards from the end of a 32 KiB block (one frame
// when no such block comes easily); the block goes back to the allocator with
// its last fragment.
struct page_frag_cache {
  void *va;                   // the current block, or NULL
  u16 offset;                 // bytes still free below it
  u16 size;                   // 32768 or 4096
  unsigned int pagecnt_bias;  // references the cache itself holds
  bool pfmemalloc;            // the block came from the emergency reserves
};
// A fragment of fragsz bytes, or NULL.
[[nodiscard]] void *page_frag_alloc(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
// page_frag_alloc's common case inline: a fragment carved from the current
// block while it has room; NULL sends the caller to page_frag_alloc.
[[nodiscard]] inline void *page_frag_alloc_from_block(page_frag_cache *nc, unsigned int fragsz) {
  if (!nc->va || fragsz > nc->offset)
    return nullptr;
  nc->pagecnt_bias--;
  nc->offset = static_cast<u16>(nc->offset - fragsz);
  return static_cast<char *>(nc->va) + nc->offset;
}
// Frees a block whose last fragment reference page_frag_free dropped.
void page_frag_free_block(page *p);
// Drops one fragment's reference on its block. Inline: every received frame
// and every transmitted one passes here.
inline void page_frag_free(void *addr) {
  page *p = compound_head(virt_to_page(addr));
  if (put_page_testzero(p))
    page_frag_free_block(p);
}
// Drops count references on a block at once.
void __page_frag_cache_drain(page *p, unsigned int count);

// Gives boot-time memory [start, end) to the allocator, filling each frame
// with poison when it is 0..255; prints "Freeing NAME memory: %ldK" when a
// name is given. Returns the frames freed.
unsigned long free_reserved_area(void *start, void *end, int poison, const char *name);

// ---- User pages -------------------------------------------------------------

// Pins nr_pages user pages from start (rounded down to a page), for writing
// when write is set; returns the number pinned (each with a reference taken)
// or a negative error. May sleep.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

}  // namespace zavik
