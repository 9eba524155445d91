// The generic helpers of the DMA mapping tables: user mappings of coherent
// buffers, one-entry scatter tables and remapped page arrays.
#include <asm/cpu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/dma-mapping.h>
#include <zavik/errno.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/scatterlist.h>
#include <zavik/slab.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// The mapping's page offset and count fit the buffer's pages.
bool mmap_fits(const vm_area_struct *vma, size_t size) {
  unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
  return vma->vm_pgoff < count && user_count <= count - vma->vm_pgoff;
}

}  // namespace

int dma_common_get_sgtable(device *, sg_table *sgt, void *cpu_addr, dma_addr_t, size_t size) {
  int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);
  if (unlikely(ret))
    return ret;
  sg_set_page(sgt->sgl, virt_to_page(cpu_addr), static_cast<unsigned>(PAGE_ALIGN(size)), 0);
  return 0;
}

int dma_common_mmap(device *dev, vm_area_struct *vma, void *cpu_addr, dma_addr_t, size_t size) {
  vma->vm_page_prot = (vma->vm_page_prot & ~PTE_CACHE_MASK) | _CACHE_UNCACHED;
  int ret = -ENXIO;
  if (dma_mmap_from_dev_coherent(dev, vma, cpu_addr, size, &ret))
    return ret;
  if (mmap_fits(vma, size))
    ret = remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(cpu_addr)) + vma->vm_pgoff,
                          vma->vm_end - vma->vm_start, vma->vm_page_prot);
  return ret;
}

void *dma_common_pages_remap(page **pages, size_t size, unsigned long vm_flags, u32 prot, const void *caller) {
  vm_struct *area = get_vm_area_caller(size, vm_flags, caller);
  if (!area)
    return nullptr;
  area->pages = pages;
  if (map_vm_area(area, prot, pages)) {
    vunmap(area->addr);
    return nullptr;
  }
  return area->addr;
}

void *dma_common_contiguous_remap(page *p, size_t size, unsigned long vm_flags, u32 prot, const void *caller) {
  size_t count = size >> PAGE_SHIFT;
  auto **pages = static_cast<page **>(kmalloc(sizeof(page *) << get_order(size), GFP_KERNEL));
  if (!pages)
    return nullptr;
  for (size_t i = 0; i < count; i++)
    pages[i] = p + i;
  void *ptr = dma_common_pages_remap(pages, size, vm_flags, prot, caller);
  kfree(pages);
  return ptr;
}

void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags) {
  vm_struct *area = find_vm_area(cpu_addr);
  if (!area || (area->flags & vm_flags) != vm_flags) {
    WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
    return;
  }
  unmap_kernel_range(reinterpret_cast<unsigned long>(cpu_addr), PAGE_ALIGN(size));
  vunmap(cpu_addr);
}

// No device descriptions and no bus-specific windows to set up.
int dma_configure(device *) { return 0; }
void dma_deconfigure(device *) {}

}  // namespace zavik
