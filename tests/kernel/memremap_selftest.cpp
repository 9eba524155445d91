// memremap against the resource tree: RAM through the direct map only,
// device memory mapped cached, and a range across RAM and a device window
// refused.
#include <asm/page.h>
#include <zavik/gfp.h>
#include <zavik/ioport.h>
#include <zavik/memremap.h>
#include <zavik/mm_types.h>
#include <zavik/selftest.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

ZAVIK_SELFTEST(memremap_modes, selftest_stage::late) {
  // A page of RAM: the direct map for write-back, nothing otherwise.
  unsigned long page = __get_free_page(GFP_KERNEL);
  SELFTEST_CHECK(page);
  const resource_size_t phys = __pa(reinterpret_cast<void *>(page));
  void *wb = memremap(phys, PAGE_SIZE, MEMREMAP_WB);
  SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(wb), phys + 0x80000000u);
  memunmap(wb);  // leaves the direct map alone
  SELFTEST_CHECK(!memremap(phys, PAGE_SIZE, MEMREMAP_WT));
  SELFTEST_CHECK(!memremap(phys, PAGE_SIZE, 0));
  free_pages(page, 0);

  // Device memory just above RAM: mapped cached from the first attempt.
  resource *ram = iomem_resource.child;
  SELFTEST_CHECK(ram && (ram->flags & IORESOURCE_SYSRAM));
  static resource dev = {ram->end + 1, ram->end + 0x10000, "selftest device", IORESOURCE_MEM, 0,
                         nullptr, nullptr, nullptr};
  SELFTEST_CHECK_EQ(request_resource(&iomem_resource, &dev), 0);
  void *mapped = memremap(dev.start, PAGE_SIZE, MEMREMAP_WB | MEMREMAP_WC);
  SELFTEST_CHECK(mapped && is_vmalloc_addr(mapped));
  memunmap(mapped);

  // Half RAM, half the device: refused.
  SELFTEST_CHECK(!memremap(dev.start - PAGE_SIZE, 2 * PAGE_SIZE, MEMREMAP_WB));
  SELFTEST_CHECK_EQ(release_resource(&dev), 0);
  return 0;
}

}  // namespace

}  // namespace zavik
