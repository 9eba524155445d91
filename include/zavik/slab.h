// General-purpose kernel allocation (the kmalloc caches) and slab caches of
// fixed-size objects. Every request takes its gfp_t mask; NULL means memory
// ran out and must be handled by the caller. Allocation and free never sleep
// unless the mask allows direct reclaim, and work from interrupt context with
// a non-blocking mask.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/numa.h>
#include <zavik/types.h>

namespace zavik {

struct kmem_cache;
using slab_flags_t = unsigned long;

// Cache flags. The debugging flags are accepted and have no effect.
inline constexpr slab_flags_t SLAB_CONSISTENCY_CHECKS = 0x100;
inline constexpr slab_flags_t SLAB_RED_ZONE = 0x400;
inline constexpr slab_flags_t SLAB_POISON = 0x800;
inline constexpr slab_flags_t SLAB_HWCACHE_ALIGN = 0x2000;  // align objects to the cache line
inline constexpr slab_flags_t SLAB_CACHE_DMA = 0x4000;      // slabs from DMA-capable memory
inline constexpr slab_flags_t SLAB_STORE_USER = 0x10000;
inline constexpr slab_flags_t SLAB_RECLAIM_ACCOUNT = 0x20000;  // slab pages count as reclaimable
inline constexpr slab_flags_t SLAB_PANIC = 0x40000;  // failure to create stops the system
// Slab pages return to the page allocator only after an RCU grace period, so
// a freed object stays an object of this cache for lock-free readers.
inline constexpr slab_flags_t SLAB_DESTROY_BY_RCU = 0x80000;
inline constexpr slab_flags_t SLAB_MEM_SPREAD = 0x100000;
inline constexpr slab_flags_t SLAB_TRACE = 0x200000;
inline constexpr slab_flags_t SLAB_NOLEAKTRACE = 0x800000;

// The result of a zero-byte kmalloc: not NULL, never backed by memory. Every
// free routine treats a pointer not above it as "no object".
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
inline bool ZERO_OR_NULL_PTR(const void *p) { return reinterpret_cast<unsigned long>(p) <= 16; }

// The kmalloc size classes: objects of 128 to 8192 bytes, every one aligned to
// 128 bytes; larger requests take whole pages.
inline constexpr unsigned KMALLOC_SHIFT_LOW = 7;
inline constexpr unsigned KMALLOC_SHIFT_HIGH = 13;
inline constexpr size_t KMALLOC_MAX_CACHE_SIZE = 1ul << KMALLOC_SHIFT_HIGH;
inline constexpr size_t KMALLOC_MIN_SIZE = 1ul << KMALLOC_SHIFT_LOW;
inline constexpr size_t ARCH_KMALLOC_MINALIGN = 128;
// Indexed by the base-2 logarithm of the class size; entries 7 to 13 exist.
extern kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

// An object of at least size bytes, or NULL; size 0 gives ZERO_SIZE_PTR.
[[nodiscard]] void *__kmalloc(size_t size, gfp_t flags);
// The same, recording caller as the allocating site (not kept).
[[nodiscard]] void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
// 2^order whole pages (a compound page), or NULL.
[[nodiscard]] void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
// __kmalloc that also gives the usable size ksize would report (0 with no
// object), for callers that size their data by it.
[[nodiscard]] void *kmalloc_with_size(size_t size, gfp_t flags, size_t *usable);
// An object of cache s (which must exist) and a kmalloc block of size bytes
// in one call, for callers that always need both (a packet header and its
// data area): the object, or NULL with nothing allocated; *block is the
// block, or NULL with the object kept (the caller decides what follows), and
// *usable its usable size.
[[nodiscard]] void *kmem_cache_alloc_with_block(kmem_cache *s, gfp_t flags, size_t size, gfp_t block_flags,
                                                void **block, size_t *usable);
// kfree of block (a kmalloc block above 16) and then kmem_cache_free of x
// (s must exist), in one call.
void kmem_cache_free_with_block(kmem_cache *s, void *x, const void *block);
// Frees a kmalloc block or an object of any cache; pointers not above 16 are ignored.
void kfree(const void *ptr);
// Clears the whole usable size in a way the compiler keeps, then frees.
void kzfree(const void *ptr);
// The usable size of an allocation (0 for ZERO_SIZE_PTR); never NULL.
size_t ksize(const void *ptr);
// Resizes: the object itself while it is large enough, else a copy (the old
// object freed by krealloc, kept by __krealloc). Size 0: krealloc frees and
// both return ZERO_SIZE_PTR. NULL on failure, the old object untouched.
[[nodiscard]] void *__krealloc(const void *p, size_t new_size, gfp_t flags);
[[nodiscard]] void *krealloc(const void *p, size_t new_size, gfp_t flags);
// A kmalloc copy of len bytes of src, or NULL.
[[nodiscard]] void *kmemdup(const void *src, size_t len, gfp_t gfp);
// len bytes of src and a NUL byte, or NULL (also for a NULL src).
[[nodiscard]] char *kmemdup_nul(const char *src, size_t len, gfp_t gfp);

// The cache serving size bytes (up to 8192): NULL above that, with a warning;
// ZERO_SIZE_PTR for 0.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);

// Creates a cache, or shares ("merges into") a compatible existing one.
// name must stay valid until the slab directory exists. NULL on failure
// (with SLAB_PANIC the system stops instead).
[[nodiscard]] kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                            slab_flags_t flags, void (*ctor)(void *));
// Drops one creator's reference; the last tears the cache down (all its
// objects must be freed by then). NULL is ignored. May sleep.
void kmem_cache_destroy(kmem_cache *s);
// Releases empty slabs and sorts partial ones fullest first; returns 0.
int kmem_cache_shrink(kmem_cache *s);
// One object, or NULL (also for a NULL cache).
[[nodiscard]] void *kmem_cache_alloc(kmem_cache *cachep, gfp_t flags);
// kmem_cache_alloc for a cache that exists and a request without __GFP_ZERO.
[[nodiscard]] void *kmem_cache_alloc_noclear(kmem_cache *cachep, gfp_t flags);
// Returns an object to its slab; a NULL cache does nothing, objp must not be NULL.
void kmem_cache_free(kmem_cache *cachep, void *objp);
// Fills p with size objects and returns size, or 0 with nothing allocated.
[[nodiscard]] int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p);
// Frees size objects (NULL entries are skipped, every entry becomes NULL);
// a NULL cache frees each object into its own cache.
void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p);
// The object size the cache was created with.
unsigned int kmem_cache_size(kmem_cache *s);

inline void *kmem_cache_zalloc(kmem_cache *k, gfp_t flags) { return kmem_cache_alloc(k, flags | __GFP_ZERO); }

// True once the kmalloc caches exist.
bool slab_is_available();
// Start-up: the boot caches and the kmalloc caches, after the page allocator.
void kmem_cache_init();
void kmem_cache_init_late();
// Handlers of the boot options "slab_nomerge" and "slub_nomerge",
// "slub_min_order=", "slub_max_order=" and "slub_min_objects=".
int setup_slab_nomerge(char *str);
int setup_slub_min_order(char *str);
int setup_slub_max_order(char *str);
int setup_slub_min_objects(char *str);

// The kmalloc_caches index of a size of 1 to 8192 bytes.
constexpr unsigned int kmalloc_index(size_t size) {
  unsigned int i = KMALLOC_SHIFT_LOW;
  while ((size_t{1} << i) < size)
    i++;
  return i;
}

// A size of a kmalloc class known at build time goes straight to its cache;
// the host's stand-in allocator has no caches, so there every size takes the
// general entry.
[[nodiscard]] __always_inline void *kmalloc(size_t size, gfp_t flags) {
#if !defined(ZAVIK_HOST) || defined(ZAVIK_HOST_REAL_SLAB)
  if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE)
    return kmem_cache_alloc(kmalloc_caches[kmalloc_index(size)], flags);
#endif
  return __kmalloc(size, flags);
}
[[nodiscard]] inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
[[nodiscard]] inline void *kmalloc_array(size_t n, size_t size, gfp_t flags) {
  if (size && n > static_cast<size_t>(-1) / size)
    return nullptr;
  return __kmalloc(n * size, flags);
}
[[nodiscard]] inline void *kcalloc(size_t n, size_t size, gfp_t flags) {
  return kmalloc_array(n, size, flags | __GFP_ZERO);
}

// Large blocks: the slab allocator, and for GFP_KERNEL requests a virtually
// contiguous fallback. kvfree frees either kind.
[[nodiscard]] void *kvmalloc_node(size_t size, gfp_t flags, int node);
void kvfree(const void *ptr);
// Clears len bytes (a clearing the compiler keeps) before kvfree; pointers
// up to 16 are ignored.
void kvfree_sensitive(const void *ptr, size_t len);

#define kmalloc_track_caller(size, flags) \
  ::zavik::__kmalloc_track_caller(size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)))

}  // namespace zavik
