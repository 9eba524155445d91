// DMA pools: small fixed-size blocks carved out of device-coherent DMA pages,
// each with its bus address; a block never crosses the pool's boundary.
#pragma once

#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

struct device;

struct dma_pool {
  list_head page_list;  // the pool's DMA pages
  size_t size;          // block size
  device *dev;
  size_t allocation;    // bytes per DMA page
  size_t boundary;      // no block crosses a multiple of this
  char name[32];
  list_head pools;      // on the list of all pools
};

// A pool of blocks of size bytes aligned to align (0: 1; a power of two)
// within boundary (0: none; a power of two not below size), or NULL. May sleep.
[[nodiscard]] dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align,
                                        size_t boundary);
// Frees the pool; pages with blocks still in use are reported and left to
// the device. NULL is ignored. May sleep.
void dma_pool_destroy(dma_pool *pool);
// A block and its bus address in *handle, or NULL.
[[nodiscard]] void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
inline void *dma_pool_zalloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle) {
  return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
// Returns a block; a bus address of no page of the pool is reported and ignored.
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);

// Pools released with the device's managed resources when its driver detaches.
[[nodiscard]] dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align,
                                         size_t allocation);
void dmam_pool_destroy(dma_pool *pool);

// The device attribute "pools": a heading line, then one line per pool of
// the device. Returns the length written into the page-sized buffer.
ssize_t dma_pools_show(device *dev, char *buf);

// Coherent DMA memory of a device (the processor's DMA operations): size
// bytes and their bus address, or NULL; and its release.
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle);

}  // namespace zavik
