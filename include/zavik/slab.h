// General-purpose kernel allocation (the kmalloc caches). Every request takes
// its gfp_t mask; NULL means memory ran out and must be handled by the caller.
#pragma once

#include <zavik/compiler.h>
#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

// An object of at least size bytes, or NULL.
[[nodiscard]] void *__kmalloc(size_t size, gfp_t flags);
// The same, recording caller as the allocating site.
[[nodiscard]] void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
// Frees a kmalloc block; NULL is ignored.
void kfree(const void *ptr);
// A kmalloc copy of len bytes of src, or NULL.
[[nodiscard]] void *kmemdup(const void *src, size_t len, gfp_t gfp);

[[nodiscard]] inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
[[nodiscard]] inline void *kzalloc(size_t size, gfp_t flags) {
  return __kmalloc(size, flags | __GFP_ZERO);
}

// Slab caches of fixed-size objects. A constructor puts an object into its
// initial state once, when its slab is made; objects are freed in that state.
struct kmem_cache;
inline constexpr unsigned long SLAB_RECLAIM_ACCOUNT = 0x20000;
inline constexpr unsigned long SLAB_PANIC = 0x40000;  // failure to create stops the system

[[nodiscard]] kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                            unsigned long flags, void (*ctor)(void *));
[[nodiscard]] void *kmem_cache_alloc(kmem_cache *cachep, gfp_t flags);
void kmem_cache_free(kmem_cache *cachep, void *objp);

// Large blocks: the slab allocator, and for GFP_KERNEL requests a virtually
// contiguous fallback. kvfree frees either kind.
inline constexpr int NUMA_NO_NODE = -1;
[[nodiscard]] void *kvmalloc_node(size_t size, gfp_t flags, int node);
void kvfree(const void *ptr);

#define kmalloc_track_caller(size, flags) \
  ::zavik::__kmalloc_track_caller(size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)))

}  // namespace zavik
