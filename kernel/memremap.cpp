// memremap: a kernel address for a physical range that behaves like memory,
// with the first acceptable cache mode. Ordinary RAM is reached through the
// cached kernel segment and never given a second, differently cached mapping.
#include <zavik/memremap.h>

#include <asm/io.h>
#include <asm/pgtable.h>
#include <zavik/bug.h>
#include <zavik/device.h>
#include <zavik/err.h>
#include <zavik/io.h>
#include <zavik/ioport.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>

namespace zavik {

namespace {

constexpr unsigned long DIRECT_MAP_OFFSET = 0x80000000;  // the cached kernel segment

}  // namespace

void *memremap(resource_size_t offset, size_t size, unsigned long flags) {
  const int is_ram = region_intersects(offset, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
  void *addr = nullptr;

  if (!flags)
    return nullptr;
  if (is_ram == REGION_MIXED) {
    WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
    return nullptr;
  }

  if (flags & MEMREMAP_WB) {
    // RAM the memory map covers is mapped already.
    if (is_ram == REGION_INTERSECTS && (offset >> PAGE_SHIFT) < max_mapnr)
      return reinterpret_cast<void *>(offset + DIRECT_MAP_OFFSET);
    addr = __ioremap(offset, size, _page_cachable_default);
  }

  if (!addr && is_ram == REGION_INTERSECTS) {
    if (flags != MEMREMAP_WB)
      WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &offset, static_cast<unsigned long>(size));
    return nullptr;
  }

  if (!addr && (flags & MEMREMAP_WT))
    addr = __ioremap(offset, size, _CACHE_UNCACHED);
  if (!addr && (flags & MEMREMAP_WC))
    addr = __ioremap(offset, size, _CACHE_UNCACHED);
  return addr;
}

void memunmap(void *addr) {
  const unsigned long a = reinterpret_cast<unsigned long>(addr);
  // Only mappings of the remapping facility are released; direct-map and
  // uncached-segment addresses stay.
  if (a >= VMALLOC_START && a < VMALLOC_END)
    iounmap(addr);
}

namespace {

void devm_memremap_release(device *, void *res) { memunmap(*static_cast<void **>(res)); }

int devm_memremap_match(device *, void *res, void *match_data) { return *static_cast<void **>(res) == match_data; }

}  // namespace

void *devm_memremap(device *dev, resource_size_t offset, size_t size, unsigned long flags) {
  auto **ptr = static_cast<void **>(devres_alloc(devm_memremap_release, sizeof(void *), GFP_KERNEL));
  if (!ptr)
    return ERR_PTR<void>(-ENOMEM);
  void *addr = memremap(offset, size, flags);
  if (!addr) {
    devres_free(ptr);
    return ERR_PTR<void>(-ENXIO);
  }
  *ptr = addr;
  devres_add(dev, ptr);
  return addr;
}

void devm_memunmap(device *dev, void *addr) {
  WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}

}  // namespace zavik
