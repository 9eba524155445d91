// Per-device coherent pools: a region a driver declares for its device,
// from which the device's coherent allocations are served page by page
// through a bitmap.
#include <asm/page.h>
#include <zavik/bitmap.h>
#include <zavik/device.h>
#include <zavik/dma-mapping.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/irqflags.h>
#include <zavik/memremap.h>
#include <zavik/mm.h>
#include <zavik/mm_struct.h>
#include <zavik/mm_types.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

// A pool pairs one write-combined mapping with a bitmap, and a page's index converts between its
// CPU address, device address and page frame. Declaring a pool attaches it to dev->dma_mem, and
// the allocation, release and mmap entry points look it up there. They return 0 when the pool does
// not handle the request, so a caller can turn to other memory, and non-zero when the pool's
// answer is final. Bitmap updates run under irq_save_guard.
struct dma_coherent_mem {
  void *virt_base;  // the region, mapped write-combining
  dma_addr_t device_base;
  unsigned long pfn_base;
  int size;  // pages
  int flags;
  unsigned long *bitmap;  // one bit per page, set when used
};

namespace {

dma_coherent_mem *dev_get_coherent_memory(device *dev) { return dev ? dev->dma_mem : nullptr; }

unsigned long pool_bytes(const dma_coherent_mem *mem) { return static_cast<unsigned long>(mem->size) << PAGE_SHIFT; }

// The size is compared with the bytes left after vaddr, which avoids adding it to a pointer. In a
// pool of 16 pages of 4 KiB, 0x2000 bytes at offset 0xF000 are refused because only 0x1000 remain.
bool in_pool(const dma_coherent_mem *mem, const void *vaddr, size_t size) {
  auto *base = static_cast<const char *>(mem->virt_base), *p = static_cast<const char *>(vaddr);
  return p >= base && p < base + pool_bytes(mem) && size <= static_cast<size_t>(base + pool_bytes(mem) - p);
}

int dma_init_coherent_memory(phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags,
                             dma_coherent_mem **out) {
  if (!size)
    return -EINVAL;
  void *mem_base = memremap(phys_addr, size, MEMREMAP_WC);
  if (!mem_base)
    return -EINVAL;
  // A trailing partial page is dropped. A size below one page gives 0 pages, which is why the
  // bitmap below is allocated with at least one long.
  int pages = static_cast<int>(size >> PAGE_SHIFT);
  size_t bitmap_size = BITS_TO_LONGS(static_cast<unsigned>(pages)) * sizeof(long);
  auto *mem = static_cast<dma_coherent_mem *>(kzalloc(sizeof(dma_coherent_mem), GFP_KERNEL));
  unsigned long *bitmap = static_cast<unsigned long *>(kzalloc(bitmap_size ? bitmap_size : sizeof(long), GFP_KERNEL));
  // Either allocation may have failed alone; kfree accepts the null one, and the mapping is undone
  // as well.
  if (!mem || !bitmap) {
    kfree(bitmap);
    kfree(mem);
    memunmap(mem_base);
    return -ENOMEM;
  }
  mem->virt_base = mem_base;
  mem->device_base = device_addr;
  mem->pfn_base = static_cast<unsigned long>(phys_addr >> PAGE_SHIFT);
  mem->size = pages;
  mem->flags = flags;
  mem->bitmap = bitmap;
  *out = mem;
  return 0;
}

void dma_release_coherent_memory(dma_coherent_mem *mem) {
  if (!mem)
    return;
  memunmap(mem->virt_base);
  kfree(mem->bitmap);
  kfree(mem);
}

// Regions are powers of two: a request for 3 pages has order 2 and occupies 4. The size is checked
// against the whole pool before the bitmap is searched.
void *__dma_alloc_from_coherent(dma_coherent_mem *mem, size_t size, dma_addr_t *dma_handle) {
  int order = get_order(size);
  void *ret = nullptr;
  {
    irq_save_guard guard;
    if (size > pool_bytes(mem))
      return nullptr;
    int pageno = bitmap_find_free_region(mem->bitmap, static_cast<unsigned>(mem->size), order);
    if (pageno < 0)
      return nullptr;
    *dma_handle = mem->device_base + (static_cast<dma_addr_t>(pageno) << PAGE_SHIFT);
    ret = static_cast<char *>(mem->virt_base) + (static_cast<unsigned long>(pageno) << PAGE_SHIFT);
  }
  // Clearing happens after the guard's scope ends, so interrupts are not held off for a large
  // buffer. Just the requested bytes are cleared, not the rounded-up region.
  memset(ret, 0, size);
  return ret;
}

}  // namespace

int dma_declare_coherent_memory(device *dev, phys_addr_t phys_addr, dma_addr_t device_addr, size_t size, int flags) {
  dma_coherent_mem *mem;
  int ret = dma_init_coherent_memory(phys_addr, device_addr, size, flags, &mem);
  if (ret)
    return ret;
  // A device holds one pool at a time. The new pool is already built by now, so a null device or
  // an existing pool means taking it down again.
  ret = !dev ? -ENODEV : dev->dma_mem ? -EBUSY : 0;
  if (ret) {
    dma_release_coherent_memory(mem);
    return ret;
  }
  dev->dma_mem = mem;
  return 0;
}

void dma_release_declared_memory(device *dev) {
  dma_coherent_mem *mem = dev->dma_mem;
  if (!mem)
    return;
  dma_release_coherent_memory(mem);
  dev->dma_mem = nullptr;
}

void *dma_mark_declared_memory_occupied(device *dev, dma_addr_t device_addr, size_t size) {
  dma_coherent_mem *mem = dev->dma_mem;
  if (!mem)
    return ERR_PTR<void>(-EINVAL);
  // The offset within the first page counts towards the length. With 4 KiB pages, 0x1000 bytes
  // starting 0x2800 past the base become 0x1800, so two pages from page 2 are marked, and the
  // returned address is the start of page 2.
  size += device_addr & ~PAGE_MASK;
  int pos = static_cast<int>((device_addr - mem->device_base) >> PAGE_SHIFT);
  int err;
  {
    irq_save_guard guard;
    err = bitmap_allocate_region(mem->bitmap, static_cast<unsigned>(pos), get_order(size));
  }
  if (err)
    return ERR_PTR<void>(err);
  return static_cast<char *>(mem->virt_base) + (static_cast<unsigned long>(pos) << PAGE_SHIFT);
}

// A non-zero return tells the caller to use *ret, even when it is null because an exclusive pool
// is full.
int dma_alloc_from_dev_coherent(device *dev, size_t size, dma_addr_t *dma_handle, void **ret) {
  dma_coherent_mem *mem = dev_get_coherent_memory(dev);
  if (!mem)
    return 0;
  *ret = __dma_alloc_from_coherent(mem, size, dma_handle);
  if (*ret)
    return 1;
  // An exclusive pool answers for the device: no fall-back to other memory.
  return mem->flags & DMA_MEMORY_EXCLUSIVE;
}

int dma_release_from_dev_coherent(device *dev, int order, void *vaddr) {
  dma_coherent_mem *mem = dev_get_coherent_memory(dev);
  // Only the start address is tested, since the length is known just as an order. That order must
  // equal the one used for the allocation, or the wrong number of pages is freed.
  if (!mem || !in_pool(mem, vaddr, 1))
    return 0;
  int page = static_cast<int>((static_cast<char *>(vaddr) - static_cast<char *>(mem->virt_base)) >> PAGE_SHIFT);
  irq_save_guard guard;
  bitmap_release_region(mem->bitmap, static_cast<unsigned>(page), order);
  return 1;
}

// Returning 1 says only that the buffer belongs to the pool; whether the mapping worked is in
// *ret.
int dma_mmap_from_dev_coherent(device *dev, vm_area_struct *vma, void *vaddr, size_t size, int *ret) {
  dma_coherent_mem *mem = dev_get_coherent_memory(dev);
  if (!mem || !in_pool(mem, vaddr, size))
    return 0;
  unsigned long off = vma->vm_pgoff;
  unsigned long start = static_cast<unsigned long>(static_cast<char *>(vaddr) - static_cast<char *>(mem->virt_base)) >>
                        PAGE_SHIFT;
  unsigned long user_count = (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
  unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
  *ret = -ENXIO;
  // Testing off first keeps count - off from wrapping. For a 3-page buffer and a page offset of 1,
  // mapping 2 pages is accepted and 3 gives -ENXIO.
  if (off < count && user_count <= count - off)
    *ret = remap_pfn_range(vma, vma->vm_start, mem->pfn_base + start + off, user_count << PAGE_SHIFT,
                           vma->vm_page_prot);
  return 1;
}

// No global pool is ever set on this system.
int dma_alloc_from_global_coherent(size_t, dma_addr_t *, void **) { return 0; }
// Returning 0 reports the buffer as not handled here, the same meaning as in the per-device
// functions.
int dma_release_from_global_coherent(int, void *) { return 0; }
int dma_mmap_from_global_coherent(vm_area_struct *, void *, size_t, int *) { return 0; }

}  // namespace zavik
