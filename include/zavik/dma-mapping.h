// DMA mapping: the operation table every device's buffers are mapped
// through, the directions and attributes, and the calls drivers make.
#pragma once

#include <zavik/gfp.h>
#include <zavik/types.h>

namespace zavik {

struct device;
struct page;
struct scatterlist;
struct sg_table;
struct vm_area_struct;

enum dma_data_direction : int { DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };

inline constexpr unsigned long DMA_ATTR_WRITE_COMBINE = 0x4;
inline constexpr unsigned long DMA_ATTR_NON_CONSISTENT = 0x8;
inline constexpr unsigned long DMA_ATTR_SKIP_CPU_SYNC = 0x20;

struct dma_map_ops {
  void *(*alloc)(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
  void (*free)(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
  int (*mmap)(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
              unsigned long attrs);
  int (*get_sgtable)(device *dev, sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                     unsigned long attrs);
  dma_addr_t (*map_page)(device *dev, page *p, unsigned long offset, size_t size, dma_data_direction dir,
                         unsigned long attrs);
  void (*unmap_page)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir, unsigned long attrs);
  int (*map_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir, unsigned long attrs);
  void (*unmap_sg)(device *dev, scatterlist *sg, int nents, dma_data_direction dir, unsigned long attrs);
  dma_addr_t (*map_resource)(device *dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                             unsigned long attrs);
  void (*unmap_resource)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir,
                         unsigned long attrs);
  void (*sync_single_for_cpu)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_single_for_device)(device *dev, dma_addr_t dma_handle, size_t size, dma_data_direction dir);
  void (*sync_sg_for_cpu)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
  void (*sync_sg_for_device)(device *dev, scatterlist *sg, int nents, dma_data_direction dir);
  int (*mapping_error)(device *dev, dma_addr_t dma_addr);
  int (*dma_supported)(device *dev, u64 mask);
};

// The processor's table, used for every device.
extern const dma_map_ops *mips_dma_map_ops;

// The direction rule on a kernel buffer (DMA_NONE is a fatal check).
void dma_cache_sync(device *dev, void *vaddr, size_t size, dma_data_direction direction);

// A device's own coherent pool serves the mapping (1), or it has none (0).
int dma_mmap_from_dev_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret);

}  // namespace zavik
