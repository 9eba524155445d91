// The slab allocator's records (the cache with its processor and node
// parts) and the fast path of the paired allocation of a header and its
// data block, inline here for the packet buffers' allocation, which takes
// one pair for every packet sent.
#pragma once

#include <zavik/bitops.h>
#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/kobject.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/percpu.h>
#include <zavik/slab.h>
#include <zavik/workqueue.h>

namespace zavik {

// The processor's slab: its private free list and the slab it lies in.
// freelist and tid change together: tid counts every change, so an
// interrupted fast path notices an allocation in between even when the same
// object is at the head again.
struct kmem_cache_cpu {
  void *freelist;
  unsigned long tid;
  zavik::page *page;  // the processor's slab, or NULL
};

// The partial slabs of the only memory node (full slabs are on no list).
struct kmem_cache_node {
  unsigned long nr_partial;
  list_head partial;  // through the slab pages' lru links
};

// Slab geometry packed in one word: page order above, objects per slab below.
using kmem_cache_order_objects = u32;
inline constexpr kmem_cache_order_objects oo_make(unsigned order, unsigned objects) {
  return (order << 16) | objects;
}
inline constexpr unsigned oo_order(kmem_cache_order_objects x) { return x >> 16; }
inline constexpr unsigned oo_objects(kmem_cache_order_objects x) { return x & 0xffff; }

struct kmem_cache {
  kmem_cache_cpu *cpu_slab;  // per-processor memory
  slab_flags_t flags;
  unsigned long min_partial;  // partial slabs kept even when empty
  int size;                   // object stride within a slab
  int object_size;            // bytes cleared for __GFP_ZERO
  int offset;                 // free pointer inside a free object
  kmem_cache_order_objects oo;   // preferred geometry
  kmem_cache_order_objects max;  // the largest geometry used so far
  kmem_cache_order_objects min;  // fallback: the smallest order holding one object
  gfp_t allocflags;              // added to every slab allocation
  int refcount;                  // creators sharing the cache; -1: a boot cache
  void (*ctor)(void *);
  int inuse;     // object_size rounded to a word: where an outside free pointer goes
  int align;
  int reserved;  // bytes unused at the end of every slab (always 0)
  const char *name;
  list_head list;  // on slab_caches, newest first
  kobject kobj;  // its /sys/kernel/slab directory; the last reference frees the cache
  work_struct kobj_remove_work;
  // size as an odd factor and a power of two: the factor's inverse modulo
  // 2^32 and the power's exponent, which turn an offset into an object
  // index with a multiply (slub's free checks).
  u32 size_inverse;
  u32 size_shift;
  kmem_cache_node *node[1];
};

// kmalloc_caches index of the sizes 1 to 192, by (size - 1) / 8.
extern u8 size_index[24];

namespace slab_fast {

__always_inline void *get_freepointer(const kmem_cache *s, void *object) {
  return *reinterpret_cast<void **>(static_cast<char *>(object) + s->offset);
}

// A slab built from the emergency reserves.
__always_inline bool page_pfmemalloc(const page *pg) { return pg->flags & (1ul << PG_active); }

// kmalloc_slab's lookup inline for the sizes a class serves (1 to 8192).
__always_inline kmem_cache *kmalloc_cache_for(size_t size, gfp_t flags) {
  if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE))
    return kmalloc_caches[size <= 192 ? size_index[(size - 1) / 8] : fls(static_cast<unsigned>(size - 1))];
  return kmalloc_slab(size, flags);
}

// ksize's answer for an object of a kmalloc cache: its stride. The kmalloc
// caches are made without flags (kmem_cache_init), so neither of the two
// that would make it inuse is ever set on them.
__always_inline size_t kmalloc_object_size(const kmem_cache *s) { return s->size; }

}  // namespace slab_fast

// What kmem_cache_alloc_with_block's fast path leaves: with interrupts
// masked by the caller (irqflags its saved state, restored here), each of
// the two from its list or its slow path.
void *kmem_cache_alloc_with_block_refill(kmem_cache *s, gfp_t flags, kmem_cache *b, gfp_t block_flags,
                                         void **block, size_t *usable, unsigned long irqflags);
// The two allocations one after the other, each by its own path.
void *kmem_cache_alloc_with_block_apart(kmem_cache *s, gfp_t flags, size_t size, gfp_t block_flags,
                                        void **block, size_t *usable);

// An object and its block, with the block's usable size.
struct slab_pair {
  void *object;
  void *block;
  size_t usable;
};

// The paired allocation's class test: the kmalloc cache of a block of size
// bytes when the pair may come off the two processor lists together (a
// class serves the size, neither request clears, the block's cache is not
// the object's), else NULL.
__always_inline kmem_cache *kmem_cache_pair_class(const kmem_cache *s, gfp_t flags, size_t size, gfp_t block_flags) {
  if (likely(size - 1 < KMALLOC_MAX_CACHE_SIZE && !((flags | block_flags) & __GFP_ZERO))) {
    kmem_cache *b = slab_fast::kmalloc_cache_for(size, block_flags);
    if (likely(!ZERO_OR_NULL_PTR(b) && b != s))
      return b;
  }
  return nullptr;
}

// With interrupts masked by the caller: an object of s and a block of b off
// the two processor lists, or false with nothing taken (a list is empty or
// its slab a reserve one).
__always_inline bool kmem_cache_take_pair_masked(kmem_cache *s, kmem_cache *b, slab_pair *r) {
  using namespace slab_fast;
  kmem_cache_cpu *c = this_cpu_ptr(s->cpu_slab);
  kmem_cache_cpu *cb = this_cpu_ptr(b->cpu_slab);
  void *object = c->freelist;
  void *data = cb->freelist;
  if (unlikely(!object || !data || page_pfmemalloc(c->page) || page_pfmemalloc(cb->page)))
    return false;
  void *next = get_freepointer(s, object);
  void *block_next = get_freepointer(b, data);
  c->freelist = next;
  c->tid++;
  cb->freelist = block_next;
  cb->tid++;
  if (next)
    __builtin_prefetch(static_cast<char *>(next) + s->offset);
  if (block_next)
    __builtin_prefetch(static_cast<char *>(block_next) + b->offset);
  r->object = object;
  r->block = data;
  r->usable = kmalloc_object_size(b);
  return true;
}

}  // namespace zavik
