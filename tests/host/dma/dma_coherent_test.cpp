// Per-device coherent pools and managed coherent memory: page runs taken
// and given back, full pools with and without the exclusive flag, refused
// declarations, user mappings of pool buffers, occupied ranges, and managed
// records released with the device. The pool's region is host memory that
// memremap hands out; the fall-back table counts its calls.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <host/alloc.h>
#include <host/io.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/dma-mapping.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/memremap.h>
#include <zavik/mm_struct.h>

namespace zavik {

namespace {

constexpr unsigned long kPage = 4096;
bool memremap_fails;
int regions_mapped;
char *last_region;  // the region memremap handed out last
unsigned long remapped_pfn, remapped_size;
int table_allocs, table_frees;

void *table_alloc(device *, size_t size, dma_addr_t *handle, gfp_t, unsigned long) {
  table_allocs++;
  *handle = 0x7000000;
  return malloc(size);
}
void table_free(device *, size_t, void *vaddr, dma_addr_t, unsigned long) {
  table_frees++;
  free(vaddr);
}
const dma_map_ops test_ops = {.alloc = table_alloc, .free = table_free};

}  // namespace

const dma_map_ops *mips_dma_map_ops = &test_ops;

void *memremap(resource_size_t, size_t size, unsigned long flags) {
  if (memremap_fails || flags != MEMREMAP_WC)
    return nullptr;
  regions_mapped++;
  void *p = aligned_alloc(kPage, size);
  memset(p, 0xa5, size);  // allocations must clear what they hand out
  last_region = static_cast<char *>(p);
  return p;
}
void memunmap(void *addr) {
  regions_mapped--;
  free(addr);
}
int remap_pfn_range(vm_area_struct *, unsigned long, unsigned long pfn, unsigned long size, u32) {
  remapped_pfn = pfn;
  remapped_size = size;
  return 0;
}

namespace {

constexpr phys_addr_t kPhys = 0x2000000;
constexpr dma_addr_t kBus = 0x40000000;

struct DmaCoherentTest : ::testing::Test {
  device dev{};
  long live;
  void SetUp() override {
    host::reset_warnings();
    host::device_init(&dev, "dma0");
    memremap_fails = false;
    regions_mapped = table_allocs = table_frees = 0;
    live = host::kmalloc_live();
  }
  void TearDown() override {
    devres_release_all(&dev);
    dma_release_declared_memory(&dev);
    EXPECT_EQ(regions_mapped, 0);
    EXPECT_EQ(table_allocs, table_frees);
    EXPECT_EQ(host::kmalloc_live(), live);
  }
  char *base() { return last_region; }
  // Allocates from the pool alone; the handled flag in *handled.
  void *pool_alloc(size_t size, dma_addr_t *handle, int *handled) {
    void *cpu = reinterpret_cast<void *>(1);
    *handled = dma_alloc_from_dev_coherent(&dev, size, handle, &cpu);
    return cpu;
  }
};

TEST_F(DmaCoherentTest, PagesAreTakenInAlignedRunsAndGivenBack) {
  ASSERT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, 16 * kPage, 0), 0);
  dma_addr_t h1 = 0, h2 = 0, h3 = 0;
  int handled;
  char *a = static_cast<char *>(pool_alloc(5000, &h1, &handled));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(a, base());
  EXPECT_EQ(h1, kBus);
  for (int i = 0; i < 5000; i++)
    ASSERT_EQ(a[i], 0) << i;
  char *b = static_cast<char *>(pool_alloc(4096, &h2, &handled));
  EXPECT_EQ(b, base() + 2 * kPage);
  EXPECT_EQ(h2, kBus + 2 * kPage);
  EXPECT_EQ(dma_release_from_dev_coherent(&dev, 1, a), 1);
  // Order 1 fits again at page 0; order 2 needs pages 4-7.
  EXPECT_EQ(pool_alloc(8192, &h3, &handled), base());
  EXPECT_EQ(pool_alloc(16384, &h3, &handled), base() + 4 * kPage);
  EXPECT_EQ(h3, kBus + 4 * kPage);
  char outside[16];
  EXPECT_EQ(dma_release_from_dev_coherent(&dev, 0, outside), 0);
  EXPECT_EQ(dma_release_from_dev_coherent(&dev, 0, base() + 16 * kPage), 0);
}

TEST_F(DmaCoherentTest, AFullPoolFallsBackUnlessExclusive) {
  struct {
    int flags;
    int handled;
    bool table_used;
  } cases[] = {{0, 0, true}, {DMA_MEMORY_EXCLUSIVE, 1, false}};
  for (auto &c : cases) {
    device d{};
    host::device_init(&d, "pool");
    ASSERT_EQ(dma_declare_coherent_memory(&d, kPhys, kBus, 2 * kPage, c.flags), 0);
    dma_addr_t h;
    void *cpu = nullptr;
    EXPECT_EQ(dma_alloc_from_dev_coherent(&d, 3 * kPage, &h, &cpu), c.handled) << c.flags;  // larger than the pool
    void *whole = dma_alloc_attrs(&d, 2 * kPage, &h, GFP_KERNEL, 0);
    EXPECT_NE(whole, nullptr);
    cpu = reinterpret_cast<void *>(1);
    EXPECT_EQ(dma_alloc_from_dev_coherent(&d, 100, &h, &cpu), c.handled) << c.flags;
    EXPECT_EQ(cpu, nullptr);
    int before = table_allocs;
    void *more = dma_alloc_attrs(&d, 100, &h, GFP_KERNEL, 0);
    EXPECT_EQ(more != nullptr, c.table_used);
    EXPECT_EQ(table_allocs - before, c.table_used ? 1 : 0);
    dma_free_attrs(&d, 100, more, h, 0);
    dma_free_attrs(&d, 2 * kPage, whole, kBus, 0);
    dma_release_declared_memory(&d);
  }
}

TEST_F(DmaCoherentTest, DeclarationsThatAreRefused) {
  EXPECT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, 0, 0), -EINVAL);
  memremap_fails = true;
  EXPECT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, kPage, 0), -EINVAL);
  memremap_fails = false;
  EXPECT_EQ(dma_declare_coherent_memory(nullptr, kPhys, kBus, kPage, 0), -ENODEV);
  ASSERT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, 4 * kPage, 0), 0);
  dma_coherent_mem *first = dev.dma_mem;
  EXPECT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, kPage, 0), -EBUSY);
  EXPECT_EQ(dev.dma_mem, first);
  EXPECT_EQ(regions_mapped, 1);
  // No pool: nothing handled.
  device bare{};
  host::device_init(&bare, "bare");
  dma_addr_t h;
  void *cpu;
  EXPECT_EQ(dma_alloc_from_dev_coherent(&bare, 100, &h, &cpu), 0);
  EXPECT_EQ(dma_alloc_from_dev_coherent(nullptr, 100, &h, &cpu), 0);
  EXPECT_TRUE(IS_ERR(dma_mark_declared_memory_occupied(&bare, kBus, kPage)));
}

TEST_F(DmaCoherentTest, UserMappingsOfPoolBuffers) {
  ASSERT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, 8 * kPage, 0), 0);
  char *buf = base() + 2 * kPage;  // a 4-page buffer at page 2
  struct {
    unsigned long pgoff, pages;
    int ret;
  } cases[] = {{2, 3, -ENXIO}, {4, 1, -ENXIO}, {2, 2, 0}, {0, 4, 0}};
  for (auto &c : cases) {
    vm_area_struct vma{};
    vma.vm_start = 0x400000;
    vma.vm_end = vma.vm_start + c.pages * kPage;
    vma.vm_pgoff = c.pgoff;
    remapped_pfn = 0;
    int ret = 1;
    EXPECT_EQ(dma_mmap_from_dev_coherent(&dev, &vma, buf, 4 * kPage, &ret), 1);
    EXPECT_EQ(ret, c.ret) << c.pgoff << "+" << c.pages;
    if (!c.ret) {
      EXPECT_EQ(remapped_pfn, (kPhys >> 12) + 2 + c.pgoff);
      EXPECT_EQ(remapped_size, c.pages * kPage);
    }
  }
  vm_area_struct vma{};
  vma.vm_end = kPage;
  int ret = 7;
  EXPECT_EQ(dma_mmap_from_dev_coherent(&dev, &vma, buf, 7 * kPage, &ret), 0);  // runs past the pool
  EXPECT_EQ(ret, 7);
}

TEST_F(DmaCoherentTest, OccupiedRangesAreSkipped) {
  ASSERT_EQ(dma_declare_coherent_memory(&dev, kPhys, kBus, 8 * kPage, 0), 0);
  // 100 bytes at offset 0x800 of page 0 reach into no other page.
  EXPECT_EQ(dma_mark_declared_memory_occupied(&dev, kBus + 0x800, 100), base());
  EXPECT_TRUE(IS_ERR(dma_mark_declared_memory_occupied(&dev, kBus, kPage)));
  dma_addr_t h;
  int handled;
  EXPECT_EQ(pool_alloc(kPage, &h, &handled), base() + kPage);
}

TEST_F(DmaCoherentTest, ManagedBuffersAndPools) {
  ASSERT_EQ(dmam_declare_coherent_memory(&dev, kPhys, kBus, 4 * kPage, 0), 0);
  dma_addr_t h;
  void *a = dmam_alloc_coherent(&dev, kPage, &h, GFP_KERNEL);
  EXPECT_EQ(a, base());
  void *b = dmam_alloc_coherent(&dev, kPage, &h, GFP_KERNEL);
  EXPECT_EQ(b, base() + kPage);
  // A size that differs from the allocation warns; the buffer and its record go.
  dmam_free_coherent(&dev, 2 * kPage, b, h);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(dmam_alloc_coherent(&dev, kPage, &h, GFP_KERNEL), b);
  // Releasing the device's resources frees the buffers, then the pool.
  devres_release_all(&dev);
  EXPECT_EQ(dev.dma_mem, nullptr);
  EXPECT_EQ(regions_mapped, 0);
  // Without a pool the table's allocator serves and frees.
  void *c = dmam_alloc_coherent(&dev, 100, &h, GFP_KERNEL);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(table_allocs, 1);
  devres_release_all(&dev);
  EXPECT_EQ(table_frees, 1);
  host::reset_warnings();
  dmam_release_declared_memory(&dev);  // no record: a warning
  EXPECT_EQ(host::warnings.count, 1);
}

}  // namespace

}  // namespace zavik
