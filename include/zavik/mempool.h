// Memory pools: a reserve of preallocated elements behind an allocator, so
// that an allocation under memory pressure can always make progress. An
// allocation that may sleep waits for an element to come back rather than fail.
#pragma once

#include <zavik/gfp.h>
#include <zavik/types.h>
#include <zavik/wait.h>

namespace zavik {

using mempool_alloc_t = void *(*)(gfp_t gfp_mask, void *pool_data);
using mempool_free_t = void (*)(void *element, void *pool_data);

struct mempool_t {
  int min_nr;       // size of the reserve
  int curr_nr;      // elements held now
  void **elements;  // a stack: the last one stored is taken first
  void *pool_data;
  mempool_alloc_t alloc;
  mempool_free_t free;
  wait_queue_head wait;  // allocators waiting for an element
};

// A pool with min_nr elements allocated up front (GFP_KERNEL), or NULL.
[[nodiscard]] mempool_t *mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                        void *pool_data);
[[nodiscard]] mempool_t *mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
                                             void *pool_data, gfp_t gfp_mask, int node_id);
// Frees the held elements and the pool; NULL is ignored.
void mempool_destroy(mempool_t *pool);
// An element from the allocator, else from the reserve. With __GFP_DIRECT_RECLAIM
// it never returns NULL (it sleeps until an element is freed); without, NULL
// when both are empty. Any context with a non-blocking mask.
[[nodiscard]] void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
// Refills the reserve first, else hands the element to the free callback.
// NULL is ignored. Any context.
void mempool_free(void *element, mempool_t *pool);
// Changes the reserve size (above 0): 0, or -ENOMEM. May sleep.
int mempool_resize(mempool_t *pool, int new_min_nr);

// Ready-made callbacks: pool_data is a slab cache, an element size, or a page order.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

}  // namespace zavik
