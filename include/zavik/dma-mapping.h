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

// The device's table, else the processor's.
inline const dma_map_ops *get_dma_ops(const device *dev);

// Coherent memory: the device's own pool first, then the table's allocator.
[[nodiscard]] void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs);

// Managed coherent memory, freed when the driver detaches.
[[nodiscard]] void *dmam_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
[[nodiscard]] void *dmam_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dmam_free_coherent(device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
[[nodiscard]] int dmam_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                               int flags);
void dmam_release_declared_memory(device *dev);

// Per-device coherent pools. An exclusive pool never lets an allocation
// fall back to other memory.
inline constexpr int DMA_MEMORY_EXCLUSIVE = 0x01;
// 0, -EINVAL (size 0, no mapping), -ENOMEM, -ENODEV (no device) or -EBUSY
// (the device has a pool already).
[[nodiscard]] int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size,
                                              int flags);
void dma_release_declared_memory(device *dev);
// Marks the pages of a range used: their CPU address, or an error pointer.
void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size);
// 1 when the device's pool handled the request (*ret NULL when an exclusive
// pool had no room), 0 when the caller falls back.
int dma_alloc_from_dev_coherent(device *dev, size_t size, dma_addr_t *dma_handle, void **ret);
// 1 when the pages were the pool's and went back to it.
int dma_release_from_dev_coherent(device *dev, int order, void *vaddr);
// A device's own coherent pool serves the mapping (1), or it has none (0).
int dma_mmap_from_dev_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret);
// The global default pool: never set here, so never handled (0).
int dma_alloc_from_global_coherent(size_t size, dma_addr_t *dma_handle, void **ret);
int dma_release_from_global_coherent(int order, void *vaddr);
int dma_mmap_from_global_coherent(vm_area_struct *vma, void *vaddr, size_t size, int *ret);

// Generic helpers of the mapping tables.
int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size);
int dma_common_get_sgtable(device *dev, sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr, size_t size);
void *dma_common_pages_remap(page **pages, size_t size, unsigned long vm_flags, u32 prot, const void *caller);
void *dma_common_contiguous_remap(page *p, size_t size, unsigned long vm_flags, u32 prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags);
// Before probing: nothing to configure without firmware descriptions.
int dma_configure(device *dev);
void dma_deconfigure(device *dev);

}  // namespace zavik

#include <asm/cacheflush.h>
#include <asm/dma-cache.h>
#include <asm/page.h>
#include <zavik/bug.h>
#include <zavik/device.h>

namespace zavik {

inline const dma_map_ops *get_dma_ops(const device *dev) {
  return dev && dev->dma_ops ? dev->dma_ops : mips_dma_map_ops;
}

// The processor's own table, and the mapping of a single buffer through
// any other table.
extern const dma_map_ops mips_default_dma_map_ops;
dma_addr_t dma_map_single_ops(const dma_map_ops *ops, device *dev, void *ptr, size_t size, dma_data_direction dir);

// A kernel buffer handed to the device and taken back. Inline: with the
// processor's table a directly mapped buffer is one cache sync, picked by
// the caller's (constant) direction and walked in place as its hook would
// (asm/dma-cache.h), and its physical address; every frame sent and every
// receive buffer passes here.
// dma_map_single with the device's table (get_dma_ops) already at hand, for
// a caller that maps many buffers of one device in a row.
inline dma_addr_t dma_map_single_by(const dma_map_ops *ops, device *dev, void *ptr, size_t size,
                                    dma_data_direction dir) {
  BUG_ON(dir == DMA_NONE);
  if (ops != &mips_default_dma_map_ops)
    return dma_map_single_ops(ops, dev, ptr, size, dir);
  const unsigned long addr = reinterpret_cast<unsigned long>(ptr);
  // Write-back alone is done as write-back invalidate, as its hook does.
  if (dir == DMA_FROM_DEVICE)
    dma_cache_sync_inline<Hit_Invalidate_D>(_dma_cache_inv, addr, size);
  else if (dir == DMA_TO_DEVICE)
    dma_cache_sync_inline<Hit_Writeback_Inv_D>(_dma_cache_wback, addr, size);
  else if (dir == DMA_BIDIRECTIONAL)
    dma_cache_sync_inline<Hit_Writeback_Inv_D>(_dma_cache_wback_inv, addr, size);
  else
    BUG();
  return static_cast<dma_addr_t>(__pa(ptr));
}
// For a driver that asks once (at open) how its buffers map: buffers of up
// to dma_map_in_place_max() bytes map in place on a device with the
// processor's table, for the device to read with dma_map_in_place_to_device;
// a run of buffers of one size for the device to write with
// dma_map_in_place_from_device, when dma_map_run_in_place says so (8 lines
// or more, for the long walk). The answers hold while the device is bound.
inline size_t dma_map_in_place_max() { return dma_cache_lines_max; }
inline bool dma_map_run_in_place(const dma_map_ops *ops, size_t size) {
  return ops == &mips_default_dma_map_ops && size >= 8 * 32 && size - 1 < dma_cache_lines_max;
}
inline dma_addr_t dma_map_in_place_to_device(void *ptr, size_t size) {
  dma_cache_lines<Hit_Writeback_Inv_D>(reinterpret_cast<unsigned long>(ptr), size);
  return static_cast<dma_addr_t>(__pa(ptr));
}
inline dma_addr_t dma_map_in_place_from_device(void *ptr, size_t size) {
  dma_cache_lines_long<Hit_Invalidate_D>(reinterpret_cast<unsigned long>(ptr), size);
  return static_cast<dma_addr_t>(__pa(ptr));
}
inline dma_addr_t dma_map_single(device *dev, void *ptr, size_t size, dma_data_direction dir) {
  return dma_map_single_by(get_dma_ops(dev), dev, ptr, size, dir);
}
// Inline: the processor's own table has nothing to do here, and every
// received frame passes through.
inline void dma_unmap_single(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir) {
  const dma_map_ops *ops = get_dma_ops(dev);
  if (ops->unmap_page)
    ops->unmap_page(dev, addr, size, dir, 0);
}

}  // namespace zavik
