// Non-coherent DMA: the SoCs' DMA masters do not snoop the caches and their
// bus addresses are physical addresses. Cache lines are written back or
// invalidated when a buffer is handed to the device (nothing is done when
// the processor takes it back), and coherent buffers are the uncached alias
// of freshly written-back pages.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/pgtable.h>
#include <zavik/bug.h>
#include <zavik/dma-mapping.h>
#include <zavik/dmapool.h>
#include <zavik/errno.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/scatterlist.h>
#include <zavik/string.h>

namespace zavik {

namespace {

// Serves the DMA mapping calls through the operations table that mips_dma_map_ops points to.
// Mapping a page or scatter list, and syncing one for the device, goes through dma_sync_virt,
// which picks the cache operation from the transfer direction; mapping skips it on
// DMA_ATTR_SKIP_CPU_SYNC. Coherent allocation and freeing convert between the pages' cached
// address and its uncached alias, so freeing must be given the size and attributes of the
// allocation. No state is kept per mapping.
constexpr unsigned long KSEG1 = 0xa0000000ul;
constexpr gfp_t GFP_ZONEMASK = 0x7;

// Smallest order whose block holds size: three pages give order 2, and 0 gives order 0. Allocation
// and freeing both derive the order here.
unsigned int order_for(size_t size) {
  unsigned int order = 0;
  while ((PAGE_SIZE << order) < size)
    order++;
  return order;
}

// Invalidation discards dirty lines, so it serves only data the device will overwrite; DMA_NONE
// ends in BUG.
void dma_sync_virt(unsigned long addr, size_t size, dma_data_direction direction) {
  switch (direction) {
    case DMA_TO_DEVICE: _dma_cache_wback(addr, size); break;
    case DMA_FROM_DEVICE: _dma_cache_inv(addr, size); break;
    case DMA_BIDIRECTIONAL: _dma_cache_wback_inv(addr, size); break;
    default: BUG();
  }
}

unsigned long page_kseg0(page *p, unsigned long offset) {
  return reinterpret_cast<unsigned long>(page_address(p)) + offset;
}

void *mips_dma_alloc_coherent(device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs) {
  // No retries and no out-of-memory kill for a coherent buffer.
  gfp = (gfp & ~GFP_ZONEMASK) | __GFP_NORETRY;
  page *p = alloc_pages(gfp, order_for(size));
  if (!p)
    return nullptr;
  unsigned long addr = reinterpret_cast<unsigned long>(page_address(p));
  // The zeroes go through the cached address, so they may still sit in dirty lines when memset
  // returns.
  memset(reinterpret_cast<void *>(addr), 0, size);
  *dma_handle = static_cast<dma_addr_t>(__pa(reinterpret_cast<void *>(addr)));
  if (attrs & DMA_ATTR_NON_CONSISTENT)
    return reinterpret_cast<void *>(addr);
  // Without this, a dirty line evicted later could overwrite what the device or the uncached alias
  // has written.
  _dma_cache_wback_inv(addr, size);
  // Physical 0x01000000 is returned as 0xa1000000.
  return reinterpret_cast<void *>(*dma_handle + KSEG1);
}

void mips_dma_free_coherent(device *, size_t size, void *vaddr, dma_addr_t, unsigned long attrs) {
  unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
  // Undoes the alias: 0xa1000000 masks to 0x01000000, and PAGE_OFFSET makes it the cached address
  // virt_to_page needs. Non-consistent buffers were handed out with that address already.
  if (!(attrs & DMA_ATTR_NON_CONSISTENT))
    addr = (addr & 0x1ffffffful) + PAGE_OFFSET;
  page *p = virt_to_page(reinterpret_cast<void *>(addr));
  __free_pages(p, order_for(size));
}

int mips_dma_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
                  unsigned long attrs) {
  unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long count = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned long off = vma->vm_pgoff;
  unsigned long pfn = static_cast<unsigned long>(dma_addr) >> PAGE_SHIFT;
  pgprot_t cache = (attrs & DMA_ATTR_WRITE_COMBINE) ? current_cpu_data.writecombine : 0x400;
  vma->vm_page_prot = (vma->vm_page_prot & ~0xe00u) | cache;
  int ret = -ENXIO;
  // A nonzero result means the device's own pool dealt with the request and ret holds the outcome.
  if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
    return ret;
  // Testing off first keeps count - off from wrapping. A three-page buffer mapped from page 1
  // allows at most two pages; larger requests get -ENXIO.
  if (off < count && user_count <= count - off)
    ret = remap_pfn_range(vma, vma->vm_start, pfn + off, user_count << PAGE_SHIFT, vma->vm_page_prot);
  return ret;
}

dma_addr_t mips_dma_map_page(device *, page *p, unsigned long offset, size_t size, dma_data_direction direction,
                             unsigned long attrs) {
  if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC))
    dma_sync_virt(page_kseg0(p, offset), size, direction);
  return static_cast<dma_addr_t>((page_to_pfn(p) << PAGE_SHIFT) + offset);
}

// Entries are not merged, so the count returned equals the count passed in.
int mips_dma_map_sg(device *, scatterlist *sglist, int nents, dma_data_direction direction, unsigned long attrs) {
  scatterlist *sg;
  int i;
  for_each_sg(sglist, sg, nents, i) {
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC))
      dma_sync_virt(page_kseg0(sg_page(sg), sg->offset), sg->length, direction);
    sg->dma_address = static_cast<dma_addr_t>(sg_phys(sg));
  }
  return nents;
}

// The handle is a physical address, so adding PAGE_OFFSET recovers the cached kernel address
// without a page lookup.
void mips_dma_sync_single_for_device(device *, dma_addr_t dma_handle, size_t size, dma_data_direction direction) {
  dma_sync_virt(dma_handle + PAGE_OFFSET, size, direction);
}

void mips_dma_sync_sg_for_device(device *, scatterlist *sglist, int nelems, dma_data_direction direction) {
  scatterlist *sg;
  int i;
  for_each_sg(sglist, sg, nelems, i)
    dma_sync_virt(page_kseg0(sg_page(sg), sg->offset), sg->length, direction);
}

// A mask of 0xffffff is accepted and 0x7fffff refused.
int mips_dma_supported(device *, u64 mask) {
  if (mask > 0xffffffffull)
    return 1;
  return mask >= 0xffffffull;  // 24-bit addressing at least
}

}  // namespace

const dma_map_ops mips_default_dma_map_ops = {
    .alloc = mips_dma_alloc_coherent,
    .free = mips_dma_free_coherent,
    .mmap = mips_dma_mmap,
    .get_sgtable = nullptr,
    .map_page = mips_dma_map_page,
    .unmap_page = nullptr,
    .map_sg = mips_dma_map_sg,
    .unmap_sg = nullptr,
    .map_resource = nullptr,
    .unmap_resource = nullptr,
    .sync_single_for_cpu = nullptr,
    .sync_single_for_device = mips_dma_sync_single_for_device,
    .sync_sg_for_cpu = nullptr,
    .sync_sg_for_device = mips_dma_sync_sg_for_device,
    .mapping_error = nullptr,
    .dma_supported = mips_dma_supported,
};

const dma_map_ops *mips_dma_map_ops = &mips_default_dma_map_ops;

// Takes the cached address itself, as returned for a DMA_ATTR_NON_CONSISTENT allocation.
void dma_cache_sync(device *, void *vaddr, size_t size, dma_data_direction direction) {
  BUG_ON(direction == DMA_NONE);
  dma_sync_virt(reinterpret_cast<unsigned long>(vaddr), size, direction);
}

// dma_map_single (inline) maps through the processor's own table as
// map_page would, without the round trip through the buffer's page; any
// other table is asked here.
dma_addr_t dma_map_single_ops(const dma_map_ops *ops, device *dev, void *ptr, size_t size, dma_data_direction dir) {
  // Attributes of 0 leave the cache sync on. The pointer must be one virt_to_page can convert, so
  // not a vmalloc address.
  return ops->map_page(dev, virt_to_page(ptr), offset_in_page(ptr), size, dir, 0);
}

// The device's own coherent pool first, then its table (the processor's).
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp) {
  return dma_alloc_attrs(dev, size, dma_handle, gfp, 0);
}

void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle) {
  dma_free_attrs(dev, size, cpu_addr, dma_handle, 0);
}

int __init mips_dma_init() { return 0; }
fs_initcall(mips_dma_init);

}  // namespace zavik
