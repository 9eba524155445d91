// Page descriptors: one 32-byte struct page per page frame, in the flat
// mem_map array, with the conversions between descriptors, frame numbers and
// kernel addresses (every RAM page is directly mapped: no high memory), and
// the entry points of the page allocator.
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
  unsigned long flags;  // PG_* bits
  union {
    list_head lru;  // slab: link on the cache's partial list
    // Bit 0 set: a tail page of a compound page; the rest is its head.
    unsigned long compound_head;
    rcu_head slab_rcu;  // slab: waiting for a grace period before release
  };
  address_space *mapping;
  union {
    unsigned long index;
    void *freelist;  // slab: first free object not owned by a processor
  };
  union {
    unsigned long private_data;
    kmem_cache *slab_cache;  // slab: the owning cache
  };
  union {
    atomic_t _mapcount;  // -1: not mapped
    // slab: objects in use in bits 31-16, objects in the slab in bits 15-1,
    // owned by a processor ("frozen") in bit 0.
    unsigned int counters;
  };
  atomic_t _refcount;
};
#if defined(ZAVIK_TARGET)
static_assert(sizeof(page) == 32);
#endif

// Bits of page.flags.
inline constexpr unsigned int PG_active = 6;  // slab: pages taken from the emergency reserve
inline constexpr unsigned int PG_slab = 8;
inline constexpr unsigned int PG_private = 9;
inline constexpr unsigned int PG_dcache_dirty = 10;
inline constexpr unsigned int PG_reserved = 11;
inline constexpr unsigned int PG_head = 15;

extern page *mem_map;
extern unsigned long max_mapnr;

inline unsigned long page_to_pfn(const page *p) { return static_cast<unsigned long>(p - mem_map); }
inline page *pfn_to_page(unsigned long pfn) { return mem_map + pfn; }
inline bool pfn_valid(unsigned long pfn) { return pfn < max_mapnr; }

// The kernel address of the page's data.
inline void *page_address(const page *p) { return __va(page_to_pfn(p) << PAGE_SHIFT); }
// The descriptor of the page holding a directly mapped kernel address.
inline page *virt_to_page(const volatile void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }
inline unsigned long offset_in_page(const volatile void *addr) {
  return reinterpret_cast<unsigned long>(addr) & ~PAGE_MASK;
}

inline page *compound_head(page *p) {
  unsigned long head = *static_cast<volatile unsigned long *>(&p->compound_head);
  return (head & 1) ? reinterpret_cast<page *>(head - 1) : p;
}
inline bool PageTail(const page *p) { return p->compound_head & 1; }
inline bool PageHead(const page *p) { return p->flags & (1ul << PG_head); }
inline bool PageCompound(const page *p) { return PageHead(p) || PageTail(p); }
// The first tail page's second list word: destructor (upper half) and order
// (lower half) of the compound page.
inline unsigned int compound_order(const page *head) {
  return PageHead(head) ? reinterpret_cast<unsigned long>(head[1].lru.prev) & 0xffff : 0;
}
inline bool PageSlab(page *p) { return compound_head(p)->flags & (1ul << PG_slab); }
inline bool PageReserved(const page *p) { return p->flags & (1ul << PG_reserved); }

inline int page_count(page *p) { return atomic_read(&compound_head(p)->_refcount); }

// Frees the page once its last reference is gone.
void __put_page(page *p);

inline void get_page(page *p) { atomic_inc(&compound_head(p)->_refcount); }
inline void put_page(page *p) {
  page *head = compound_head(p);
  if (atomic_dec_and_test(&head->_refcount))
    __put_page(head);
}

// ---- Page allocator ---------------------------------------------------------

// 2^order contiguous pages with one reference, or NULL.
[[nodiscard]] page *alloc_pages(gfp_t gfp_mask, unsigned int order);
inline page *alloc_page(gfp_t gfp_mask) { return alloc_pages(gfp_mask, 0); }
void __free_pages(page *p, unsigned int order);
inline void __free_page(page *p) { __free_pages(p, 0); }

// The same, by kernel address (0 when memory ran out).
[[nodiscard]] unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
[[nodiscard]] inline unsigned long __get_free_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask, 0); }
void free_pages(unsigned long addr, unsigned int order);
inline void free_page(unsigned long addr) { free_pages(addr, 0); }

// ---- User pages -------------------------------------------------------------

// Pins nr_pages user pages from start (rounded down to a page), for writing
// when write is set; returns the number pinned (each with a reference taken)
// or a negative error. May sleep.
int get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);

}  // namespace zavik
