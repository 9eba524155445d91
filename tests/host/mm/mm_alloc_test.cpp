// The slab allocator, kmalloc and the per-processor allocator on the host
// page arena: size classes, cache geometry and merging, the partial-list
// rules, double frees, bulk paths, the slab files, and chunk management.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <host/io.h>
#include <host/page_alloc.h>
#include <host/printk.h>
#include <host/kservices.h>
#include <host/services.h>
#include <zavik/device.h>
#include <zavik/dmapool.h>
#include <zavik/errno.h>
#include <zavik/kobject.h>
#include <zavik/mempool.h>
#include <zavik/mmzone.h>
#include <zavik/vmstat.h>
#include <zavik/percpu.h>
#include <zavik/printk.h>
#include <zavik/slab.h>
#include <zavik/string.h>

#include "percpu-internal.h"
#include "slab.h"
#include "slub_sysfs.h"

namespace zavik {

// The page allocator owns this mask; on the host nothing restricts requests.
gfp_t gfp_allowed_mask = __GFP_BITS_MASK;

// The node's counters, which the page allocator's statistics own.
pglist_data contig_page_data;
long vm_node_stat[NR_VM_NODE_STAT_ITEMS];
void mod_node_page_state(pglist_data *, node_stat_item item, long delta) { vm_node_stat[item] += delta; }

namespace {
// Timed sleeps hand control to the test's hook; the count shows they happened.
int io_sleeps;
void (*io_sleep_hook)();

// Coherent DMA memory: the pages' kernel addresses, with bus addresses of
// their own so that the two cannot be mixed up.
constexpr dma_addr_t BUS_OFFSET = 0x40000000;
int coherent_live;
}  // namespace

// Stack dumps follow the allocators' error reports; the host has none.
__weak void dump_stack() {}

long io_schedule_timeout(long) {
  io_sleeps++;
  if (io_sleep_hook)
    io_sleep_hook();
  return 0;
}

void *dma_alloc_coherent(device *, size_t size, dma_addr_t *handle, gfp_t gfp) {
  void *p = kmalloc_order(size, gfp, size > PAGE_SIZE ? 1 : 0);
  if (p) {
    *handle = static_cast<dma_addr_t>(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(host::ram_base)) +
              BUS_OFFSET;
    coherent_live++;
  }
  return p;
}

void dma_free_coherent(device *, size_t size, void *p, dma_addr_t) {
  __free_pages(virt_to_page(p), size > PAGE_SIZE ? 1 : 0);
  coherent_live--;
}

namespace {

// The allocators come up once per program, as at boot.
class MmAlloc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (slab_is_available())
      return;
    host::reset_printk();
    setup_per_cpu_areas();
    kmem_cache_init();
    boot_log = host::printk_messages.text;
  }
  void SetUp() override {
    host::reset_printk();
    host::reset_warnings();
  }
  static bool logged(const char *text) { return strstr(host::printk_messages.text, text) != nullptr; }
  static std::string boot_log;
};
std::string MmAlloc::boot_log;

std::string attr(kmem_cache *s, const char *name) {
  char buf[4096];
  ssize_t n = slab_attr_show(s, slab_attr_find(name), buf);
  return n < 0 ? "error " + std::to_string(n) : std::string(buf, static_cast<size_t>(n));
}

ssize_t store(kmem_cache *s, const char *name, const char *value) {
  return slab_attr_store(s, slab_attr_find(name), value, strlen(value));
}

unsigned long partial_slabs(kmem_cache *s) { return s->node[0]->nr_partial; }

// With every object freed, the cache's slabs all go back to the page
// allocator (pages were in use before it had any) and it is destroyed quietly.
void destroy_empty(kmem_cache *s, long pages) {
  flush_cpu_slab(s);
  kmem_cache_shrink(s);
  EXPECT_EQ(host::pages_live(), pages);
  host::reset_printk();
  kmem_cache_destroy(s);
  EXPECT_EQ(strstr(host::printk_messages.text, "still has objects"), nullptr);
}

TEST_F(MmAlloc, BootLineAndCaches) {
  EXPECT_NE(boot_log.find("SLUB: HWalign=32, Order=0-3, MinObjects=0, CPUs=1, Nodes=1\n"), std::string::npos)
      << boot_log;
  EXPECT_EQ(slab_state, UP);
  EXPECT_STREQ(kmem_cache_cache->name, "kmem_cache");
  EXPECT_STREQ(kmem_cache_node_cache->name, "kmem_cache_node");
  EXPECT_EQ(kmem_cache_cache->align, 128);
  EXPECT_EQ(kmem_cache_cache->refcount, -1);
}

// Each kmalloc cache's geometry as the default bounds give it.
TEST_F(MmAlloc, KmallocCacheGeometry) {
  struct {
    unsigned index;
    const char *name;
    int size;
    unsigned order, objects;
    unsigned long min_partial;
  } const cases[] = {
      {7, "kmalloc-128", 128, 0, 32, 5},    {8, "kmalloc-256", 256, 0, 16, 5},
      {9, "kmalloc-512", 512, 0, 8, 5},     {10, "kmalloc-1024", 1024, 1, 8, 5},
      {11, "kmalloc-2048", 2048, 2, 8, 5},  {12, "kmalloc-4096", 4096, 3, 8, 6},
      {13, "kmalloc-8192", 8192, 3, 4, 6},
  };
  for (const auto &c : cases) {
    kmem_cache *s = kmalloc_caches[c.index];
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_STREQ(s->name, c.name);
    EXPECT_EQ(s->size, c.size) << c.name;
    EXPECT_EQ(oo_order(s->oo), c.order) << c.name;
    EXPECT_EQ(oo_objects(s->oo), c.objects) << c.name;
    EXPECT_EQ(s->min_partial, c.min_partial) << c.name;
    EXPECT_EQ(s->align, 128) << c.name;
  }
}

TEST_F(MmAlloc, KmallocSizeClasses) {
  struct {
    size_t size;
    const char *cache;
  } const cases[] = {
      {1, "kmalloc-128"},   {8, "kmalloc-128"},   {100, "kmalloc-128"}, {128, "kmalloc-128"},
      {129, "kmalloc-256"}, {192, "kmalloc-256"}, {256, "kmalloc-256"}, {257, "kmalloc-512"},
      {4097, "kmalloc-8192"}, {8192, "kmalloc-8192"},
  };
  for (const auto &c : cases) {
    kmem_cache *s = kmalloc_slab(c.size, GFP_KERNEL);
    ASSERT_NE(s, nullptr) << c.size;
    EXPECT_STREQ(s->name, c.cache) << c.size;
    void *p = __kmalloc(c.size, GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ksize(p), static_cast<size_t>(s->size)) << c.size;
    EXPECT_EQ(reinterpret_cast<unsigned long>(p) % 128, 0u) << c.size;
    kfree(p);
  }
  EXPECT_EQ(host::warnings.count, 0);
  EXPECT_EQ(kmalloc_slab(8193, GFP_KERNEL), nullptr);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "mm/slab_common.c");
  EXPECT_EQ(host::warnings.line, 981);
}

TEST_F(MmAlloc, ZeroSizeAllocation) {
  EXPECT_EQ(kmalloc_slab(0, GFP_KERNEL), ZERO_SIZE_PTR);
  size_t zero = 0;
  void *p = __kmalloc(zero, GFP_KERNEL);
  EXPECT_EQ(p, ZERO_SIZE_PTR);
  EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
  EXPECT_EQ(ksize(p), 0u);
  long pages = host::pages_live();
  kfree(p);
  kfree(nullptr);
  kzfree(p);
  EXPECT_EQ(host::pages_live(), pages);
}

// Above 8 KiB kmalloc takes a compound page of the covering order.
TEST_F(MmAlloc, LargeKmallocTakesWholePages) {
  long pages = host::pages_live();
  void *p = __kmalloc(8193, GFP_KERNEL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host::pages_live(), pages + 4);
  EXPECT_EQ(ksize(p), 16384u);
  EXPECT_EQ(offset_in_page(p), 0u);
  kfree(p);
  EXPECT_EQ(host::pages_live(), pages);

  // A constant size takes the same path through the inline entry.
  p = kmalloc(20000, GFP_KERNEL);
  EXPECT_EQ(ksize(p), 32768u);
  kfree(p);
  EXPECT_EQ(host::pages_live(), pages);
}

TEST_F(MmAlloc, ZeroFlagClearsTheObject) {
  auto *p = static_cast<unsigned char *>(__kmalloc(200, GFP_KERNEL));
  memset(p, 0xa5, 256);
  kfree(p);
  auto *q = static_cast<unsigned char *>(kzalloc(200, GFP_KERNEL));
  ASSERT_EQ(q, p);  // the last object freed is the first handed out again
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(q[i], 0) << i;
  kfree(q);
}

TEST_F(MmAlloc, Krealloc) {
  void *p = __kmalloc(100, GFP_KERNEL);
  EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p);  // within ksize
  memset(p, 0x3c, 128);
  auto *q = static_cast<unsigned char *>(krealloc(p, 300, GFP_KERNEL));
  ASSERT_NE(q, nullptr);
  EXPECT_NE(static_cast<void *>(q), p);
  EXPECT_EQ(ksize(q), 512u);
  EXPECT_EQ(q[127], 0x3c);
  EXPECT_EQ(krealloc(q, 0, GFP_KERNEL), ZERO_SIZE_PTR);
  void *r = krealloc(nullptr, 10, GFP_KERNEL);  // NULL acts as a plain allocation
  EXPECT_EQ(ksize(r), 128u);
  kfree(r);
}

TEST_F(MmAlloc, MergingRules) {
  kmem_cache *k128 = kmalloc_caches[7];
  int refs = k128->refcount;

  // Stride 104: too far below 128 to share.
  kmem_cache *a = kmem_cache_create("test_100", 100, 0, 0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, k128);
  EXPECT_EQ(a->size, 104);
  EXPECT_EQ(a->align, 8);
  EXPECT_EQ(attr(a, "aliases"), "0\n");

  kmem_cache *b = kmem_cache_create("test_128", 128, 0, 0, nullptr);
  EXPECT_EQ(b, k128);
  EXPECT_EQ(k128->refcount, refs + 1);
  EXPECT_EQ(attr(k128, "aliases"), std::to_string(refs) + "\n");
  EXPECT_EQ(slab_saved_aliases(k128), 1u);
  kmem_cache *b2 = kmem_cache_create("test_128b", 126, 0, 0, nullptr);
  EXPECT_EQ(b2, k128);

  // A constructor, RCU freeing or a reclaim setting of its own keep a cache apart.
  auto ctor = [](void *p) { memset(p, 0, 128); };
  kmem_cache *c = kmem_cache_create("test_ctor", 128, 0, 0, ctor);
  EXPECT_NE(c, k128);
  EXPECT_EQ(c->offset, 128);
  EXPECT_EQ(c->size, static_cast<int>(128 + sizeof(void *)));  // the free pointer behind the object
  EXPECT_EQ(kmem_cache_create("test_ctor2", 128, 0, 0, ctor) == c, false);
  kmem_cache *r = kmem_cache_create("test_rcu", 128, 0, SLAB_DESTROY_BY_RCU, nullptr);
  EXPECT_NE(r, k128);
  kmem_cache *ra = kmem_cache_create("test_reclaim", 128, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  EXPECT_NE(ra, k128);
  // ...but two reclaimable caches of one stride share.
  EXPECT_EQ(kmem_cache_create("test_reclaim2", 128, 0, SLAB_RECLAIM_ACCOUNT, nullptr), ra);

  // Destroying a merged cache drops only the count.
  kmem_cache_destroy(b2);
  kmem_cache_destroy(b);
  EXPECT_EQ(k128->refcount, refs);
  EXPECT_EQ(slab_saved_aliases(k128), 0u + 2);  // the boot list keeps the names
  EXPECT_EQ(kmalloc_slab(128, GFP_KERNEL), k128);
  kmem_cache_destroy(ra);
  kmem_cache_destroy(ra);
  kmem_cache_destroy(a);
  kmem_cache_destroy(c);
  kmem_cache_destroy(r);
  host::run_work();
}

TEST_F(MmAlloc, CreationErrors) {
  EXPECT_EQ(kmem_cache_create("test_bad", 64, 0, 0x1, nullptr), nullptr);
  EXPECT_TRUE(logged("kmem_cache_create(test_bad) failed with error -22\n")) << host::printk_messages.text;
  host::page_alloc_fail_nth(1);  // the record's slab
  kmem_cache *s = kmem_cache_create("test_nomem", 4000, 0, 0, nullptr);
  host::page_alloc_fail_nth(0);
  if (s)
    kmem_cache_destroy(s);
}

// A cache's slabs: partial ones are kept up to min_partial when empty, and
// everything goes back to the page allocator by destruction.
TEST_F(MmAlloc, PartialListAndRelease) {
  // A cache of its own (the flag keeps it from sharing "kmalloc-1024").
  kmem_cache *s = kmem_cache_create("test_partial", 1024, 0, SLAB_HWCACHE_ALIGN | SLAB_NOLEAKTRACE, nullptr);
  ASSERT_NE(s, nullptr);
  long pages = host::pages_live();
  ASSERT_EQ(oo_objects(s->oo), 8u);
  ASSERT_EQ(s->min_partial, 5u);
  constexpr int slabs = 8, per = 8;
  void *obj[slabs][per];
  for (auto &slab : obj)
    for (auto &o : slab)
      o = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_EQ(host::pages_live(), pages + 2 * slabs);  // order 1
  EXPECT_EQ(partial_slabs(s), 0u);                   // full slabs are on no list

  // The first free into a full slab puts it at the tail of the partial list.
  kmem_cache_free(s, obj[0][3]);
  EXPECT_EQ(partial_slabs(s), 1u);
  kmem_cache_free(s, obj[1][0]);
  EXPECT_EQ(partial_slabs(s), 2u);
  EXPECT_EQ(virt_to_page(obj[1][0]), list_last_entry(&s->node[0]->partial, page, lru));
  EXPECT_EQ(attr(s, "partial"), "2\n");
  EXPECT_EQ(attr(s, "objects_partial"), "14\n");

  // Emptying slabs 0..6 (slab 7 is the processor's): an empty slab stays
  // listed while fewer than min_partial slabs are, else it is released.
  for (int i = 0; i < slabs - 1; i++)
    for (int j = 0; j < per; j++)
      if (!(i == 0 && j == 3) && !(i == 1 && j == 0))
        kmem_cache_free(s, obj[i][j]);
  EXPECT_EQ(partial_slabs(s), 4u);
  EXPECT_EQ(host::pages_live(), pages + 2 * 5);
  EXPECT_EQ(attr(s, "cpu_slabs"), "1\n");

  // Shrinking releases the empty partial slabs.
  EXPECT_EQ(store(s, "shrink", "1"), 1);
  EXPECT_EQ(partial_slabs(s), 0u);
  for (int j = 0; j < per; j++)
    kmem_cache_free(s, obj[slabs - 1][j]);
  destroy_empty(s, pages);
}

TEST_F(MmAlloc, DestroyWithObjectsLeftKeepsTheCache) {
  kmem_cache *s = kmem_cache_create("test_leak", 500, 0, 0, nullptr);
  void *objs[9];
  for (auto &o : objs)
    o = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_destroy(s);
  EXPECT_TRUE(logged("kmem_cache_destroy test_leak: Slab cache still has objects\n"));
  // Still usable: the objects can be freed and the cache destroyed for good.
  for (auto &o : objs)
    kmem_cache_free(s, o);
  s->refcount = 1;
  host::reset_printk();
  kmem_cache_destroy(s);
  EXPECT_FALSE(logged("still has objects"));
}

// A double free is reported and refused; the lists stay intact, so the
// allocator goes on handing out distinct objects.
TEST_F(MmAlloc, DoubleFreeIsReportedNotApplied) {
  kmem_cache *s = kmem_cache_create("test_double", 256, 0, SLAB_NOLEAKTRACE, nullptr);
  long pages = host::pages_live();
  void *a = kmem_cache_alloc(s, GFP_KERNEL);
  void *b = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free(s, a);
  kmem_cache_free(s, a);  // the processor's slab
  EXPECT_TRUE(logged("kmem_cache_free test_double: object")) << host::printk_messages.text;
  EXPECT_TRUE(logged("freed twice"));
  void *c = kmem_cache_alloc(s, GFP_KERNEL);
  void *d = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_EQ(c, a);
  EXPECT_NE(d, a);
  EXPECT_NE(d, b);

  // In a slab the processor does not own: the count of objects in use would
  // go below zero.
  void *objs[16];
  for (auto &o : objs)
    o = kmem_cache_alloc(s, GFP_KERNEL);  // fills the first slab, starts a second
  page *first = virt_to_page(b);
  ASSERT_NE(this_cpu_ptr(s->cpu_slab)->page, first);
  kmem_cache_free(s, b);
  host::reset_printk();
  kmem_cache_free(s, b);
  EXPECT_TRUE(logged("freed twice"));
  // A pointer into the middle of an object is no object.
  host::reset_printk();
  kmem_cache_free(s, static_cast<char *>(objs[0]) + 8);
  EXPECT_TRUE(logged("is not an object of this cache"));
  kmem_cache_free(s, c);
  kmem_cache_free(s, d);
  for (auto &o : objs)
    if (virt_to_page(o) == first)
      kmem_cache_free(s, o);
  host::reset_printk();
  kmem_cache_free(s, d);  // the slab is empty now
  EXPECT_TRUE(logged("freed twice"));

  for (auto &o : objs)
    if (virt_to_page(o) != first)
      kmem_cache_free(s, o);
  destroy_empty(s, pages);

  // A slab of two pages whose stride does not divide the page: the start of
  // its second page lies inside an object (4096 is no multiple of 1000),
  // though it would be on a boundary counted from that page alone.
  kmem_cache *w = kmem_cache_create("test_wide", 1000, 0, SLAB_NOLEAKTRACE, nullptr);
  ASSERT_EQ(oo_order(w->oo), 1u);
  void *wide[12];
  for (auto &o : wide)
    o = kmem_cache_alloc(w, GFP_KERNEL);  // fills the first slab, starts a second
  page *head = compound_head(virt_to_page(wide[0]));
  ASSERT_NE(this_cpu_ptr(w->cpu_slab)->page, head);
  host::reset_printk();
  kmem_cache_free(w, static_cast<char *>(page_address(head)) + PAGE_SIZE);
  EXPECT_TRUE(logged("is not an object of this cache"));
  host::reset_printk();
  for (auto &o : wide)
    kmem_cache_free(w, o);
  EXPECT_FALSE(logged("kmem_cache_free")) << host::printk_messages.text;
  destroy_empty(w, pages);
}

// A free into a slab the processor does not own tells an object from any
// other address by the stride: for odd strides, powers of two and strides of
// both kinds, a pointer off a boundary or past the last object is refused,
// and every object is taken back.
TEST_F(MmAlloc, ForeignSlabFreeKnowsObjectsByStride) {
  for (size_t size : {24u, 40u, 104u, 256u, 728u, 1000u, 2048u, 3000u}) {
    SCOPED_TRACE(size);
    kmem_cache *s = kmem_cache_create("test_stride", size, 0, SLAB_NOLEAKTRACE, nullptr);
    ASSERT_EQ(static_cast<size_t>(s->size), size);
    long pages = host::pages_live();
    const unsigned per = oo_objects(s->oo);
    std::vector<void *> objs(per + 1);
    for (auto &o : objs)
      o = kmem_cache_alloc(s, GFP_KERNEL);  // fills the first slab, starts a second
    page *first = compound_head(virt_to_page(objs[0]));
    ASSERT_NE(this_cpu_ptr(s->cpu_slab)->page, first);
    char *base = static_cast<char *>(page_address(first));
    const size_t slab_bytes = PAGE_SIZE << oo_order(s->oo);
    std::vector<size_t> bad = {4, size / 2 & ~size_t{3}, size - 4, (per - 1) * size + 4};
    if (per * size < slab_bytes)
      bad.push_back(per * size);
    for (size_t off : bad) {
      host::reset_printk();
      kmem_cache_free(s, base + off);
      EXPECT_TRUE(logged("is not an object of this cache")) << off;
    }
    host::reset_printk();
    for (auto &o : objs)
      kmem_cache_free(s, o);
    EXPECT_FALSE(logged("kmem_cache_free")) << host::printk_messages.text;
    destroy_empty(s, pages);
  }
}

// Random kmalloc sizes and frees: live objects never overlap and keep their
// contents (no free list runs through them), and every page comes back.
TEST_F(MmAlloc, RandomKmallocKeepsObjectsIntact) {
  auto empty_caches = [] {
    for (unsigned i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
      flush_cpu_slab(kmalloc_caches[i]);
      kmem_cache_shrink(kmalloc_caches[i]);
    }
  };
  empty_caches();
  long pages = host::pages_live();
  struct object {
    unsigned char *p;
    size_t size;
    unsigned char fill;
  };
  std::vector<object> live;
  u32 rng = 777;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
  auto intact = [](const object &o) {
    for (size_t i = 0; i < o.size; i++)
      if (o.p[i] != o.fill)
        return false;
    return true;
  };
  for (int step = 0; step < 4000; step++) {
    if (live.size() < 300 && (live.empty() || next() % 5 < 3)) {
      size_t size = next() % 5 ? 1 + next() % 600 : 1 + next() % 9000;
      auto *p = static_cast<unsigned char *>(__kmalloc(size, GFP_KERNEL));
      ASSERT_NE(p, nullptr);
      ASSERT_GE(ksize(p), size);
      for (const object &o : live)
        ASSERT_TRUE(p + size <= o.p || o.p + o.size <= p) << "overlap at step " << step;
      auto fill = static_cast<unsigned char>(next());
      memset(p, fill, size);
      live.push_back({p, size, fill});
    } else {
      size_t i = next() % live.size();
      ASSERT_TRUE(intact(live[i])) << "object of " << live[i].size << " bytes overwritten at step " << step;
      kfree(live[i].p);
      live[i] = live.back();
      live.pop_back();
    }
  }
  for (const object &o : live) {
    ASSERT_TRUE(intact(o));
    kfree(o.p);
  }
  empty_caches();
  EXPECT_EQ(host::pages_live(), pages);
}

TEST_F(MmAlloc, ConstructorRunsWhenTheSlabIsBuilt) {
  static int constructed;
  constructed = 0;
  kmem_cache *s = kmem_cache_create("test_ctor_runs", 60, 0, 0, [](void *p) {
    constructed++;
    memset(p, 0x77, 60);
  });
  unsigned per = oo_objects(s->oo);
  auto *p = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
  EXPECT_EQ(constructed, static_cast<int>(per));
  // The free pointer lies behind the object, so a free object keeps its state.
  kmem_cache_free(s, p);
  auto *q = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_KERNEL));
  EXPECT_EQ(q, p);
  for (int i = 0; i < 60; i++)
    ASSERT_EQ(q[i], 0x77);
  EXPECT_EQ(constructed, static_cast<int>(per));
  kmem_cache_free(s, q);
  kmem_cache_destroy(s);
}

// Slabs of an RCU cache return to the page allocator only after a grace period.
TEST_F(MmAlloc, DestroyByRcuWaitsForGracePeriod) {
  kmem_cache *s = kmem_cache_create("test_rcu_slabs", 2048, 0, SLAB_DESTROY_BY_RCU, nullptr);
  long pages = host::pages_live();
  void *p = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_EQ(ksize(p), static_cast<size_t>(s->inuse));
  kmem_cache_free(s, p);
  flush_cpu_slab(s);
  EXPECT_EQ(partial_slabs(s), 1u);
  kmem_cache_shrink(s);
  EXPECT_EQ(partial_slabs(s), 0u);
  EXPECT_GT(host::pages_live(), pages);
  host::rcu_grace_period();
  EXPECT_EQ(host::pages_live(), pages);
  kmem_cache_destroy(s);
  host::run_work();
}

TEST_F(MmAlloc, BulkAllocAndFree) {
  kmem_cache *s = kmem_cache_create("test_bulk", 512, 0, SLAB_NOLEAKTRACE, nullptr);
  long pages = host::pages_live();
  void *objs[40];
  ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, 40, objs), 40);
  for (void *o : objs) {
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(o)[511], 0);
  }
  for (int i = 0; i < 40; i++)
    for (int j = i + 1; j < 40; j++)
      ASSERT_NE(objs[i], objs[j]);
  // Interleave slabs and leave holes: every object still comes back.
  void *mixed[48] = {};
  for (int i = 0; i < 40; i++)
    mixed[(i * 7) % 48] = objs[i];
  kmem_cache_free_bulk(s, 48, mixed);
  for (void *o : mixed)
    EXPECT_EQ(o, nullptr);
  kmem_cache_shrink(s);
  EXPECT_EQ(host::pages_live(), pages);

  // A failed slab allocation (both attempts) leaves nothing allocated.
  host::page_alloc_fail_run(2, 2);
  void *many[20];
  EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 20, many), 0);
  host::page_alloc_fail_nth(0);
  flush_cpu_slab(s);
  kmem_cache_shrink(s);
  EXPECT_EQ(host::pages_live(), pages);

  // Without a cache each object goes to its own, whole pages to the page allocator.
  void *any[3] = {__kmalloc(100, GFP_KERNEL), __kmalloc(3000, GFP_KERNEL), __kmalloc(9000, GFP_KERNEL)};
  kmem_cache_free_bulk(nullptr, 3, any);
  EXPECT_EQ(any[0], nullptr);
  kmem_cache_free_bulk(s, 0, any);
  EXPECT_EQ(host::warnings.count, 1);
  kmem_cache_destroy(s);
}

// An object and a kmalloc block in one call: across refills of either list
// every pair is distinct and intact; a block that cannot be had leaves the
// object to the caller; a request to clear clears both.
TEST_F(MmAlloc, ObjectWithBlock) {
  kmem_cache *s = kmem_cache_create("test_pair", 400, 0, SLAB_NOLEAKTRACE, nullptr);
  kmem_cache *blocks = kmalloc_caches[11];
  long pages = host::pages_live();
  constexpr int N = 40;  // several slabs of each cache
  void *objs[N], *data[N];
  for (int i = 0; i < N; i++) {
    size_t usable = 0;
    objs[i] = kmem_cache_alloc_with_block(s, GFP_KERNEL, 1700, GFP_KERNEL, &data[i], &usable);
    ASSERT_NE(objs[i], nullptr);
    ASSERT_NE(data[i], nullptr);
    EXPECT_EQ(usable, 2048u);
    EXPECT_EQ(compound_head(virt_to_page(objs[i]))->slab_cache, s);
    EXPECT_EQ(compound_head(virt_to_page(data[i]))->slab_cache, blocks);
    memset(objs[i], i, 400);
    memset(data[i], i + 1, 2048);
  }
  for (int i = 0; i < N; i++) {
    EXPECT_EQ(static_cast<unsigned char *>(objs[i])[399], i);
    EXPECT_EQ(static_cast<unsigned char *>(data[i])[2047], i + 1);
  }
  for (int i = 0; i < N; i++) {
    kmem_cache_free(s, objs[i]);
    kfree(data[i]);
  }

  // The object's list holds one, the block's slabs are all gone and no page comes.
  flush_cpu_slab(blocks);
  kmem_cache_shrink(blocks);
  kmem_cache_free(s, kmem_cache_alloc(s, GFP_KERNEL));
  host::page_alloc_fail_run(1, 2);
  void *block = s;
  size_t usable = 1;
  void *obj = kmem_cache_alloc_with_block(s, GFP_KERNEL, 1700, GFP_KERNEL | __GFP_NOWARN, &block, &usable);
  host::page_alloc_fail_nth(0);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(usable, 0u);

  // Freed memory comes back first; cleared when asked.
  void *b1;
  void *o1 = kmem_cache_alloc_with_block(s, GFP_KERNEL, 1700, GFP_KERNEL, &b1, &usable);
  memset(o1, 0xaa, 400);
  memset(b1, 0xaa, 2048);
  kmem_cache_free(s, o1);
  kfree(b1);
  void *b2;
  void *o2 = kmem_cache_alloc_with_block(s, GFP_KERNEL | __GFP_ZERO, 1700, GFP_KERNEL | __GFP_ZERO, &b2, &usable);
  ASSERT_EQ(o2, o1);
  ASSERT_EQ(b2, b1);
  EXPECT_EQ(static_cast<unsigned char *>(o2)[399], 0);
  EXPECT_EQ(static_cast<unsigned char *>(b2)[1699], 0);
  kmem_cache_free(s, o2);
  kfree(b2);
  kmem_cache_free(s, obj);
  flush_cpu_slab(blocks);
  kmem_cache_shrink(blocks);
  destroy_empty(s, pages);
}

// A header and its data area freed in one call, under one masking: in the
// processor's slabs, in other slabs in the order made (slabs fill the
// partial list and empty again), with a block freed twice (reported, the
// header still freed) and with a block of whole pages.
TEST_F(MmAlloc, FreeWithBlock) {
  kmem_cache *s = kmem_cache_create("test_pair_free", 400, 0, SLAB_NOLEAKTRACE, nullptr);
  kmem_cache *blocks = kmalloc_caches[11];
  flush_cpu_slab(blocks);
  kmem_cache_shrink(blocks);
  long pages = host::pages_live();
  constexpr int N = 40;  // several slabs of each cache
  void *objs[N], *data[N];
  auto alloc_all = [&] {
    for (int i = 0; i < N; i++) {
      size_t usable;
      objs[i] = kmem_cache_alloc_with_block(s, GFP_KERNEL, 1700, GFP_KERNEL, &data[i], &usable);
      ASSERT_NE(objs[i], nullptr);
      ASSERT_NE(data[i], nullptr);
    }
  };
  auto pages_back = [&] {
    flush_cpu_slab(s);
    flush_cpu_slab(blocks);
    kmem_cache_shrink(s);
    kmem_cache_shrink(blocks);
    EXPECT_EQ(host::pages_live(), pages);
  };
  // Newest first: the processor's slabs take them back.
  alloc_all();
  for (int i = N - 1; i >= 0; i--)
    kmem_cache_free_with_block(s, objs[i], data[i]);
  pages_back();
  // In the order made, as a send window frees them.
  alloc_all();
  for (int i = 0; i < N; i++)
    kmem_cache_free_with_block(s, objs[i], data[i]);
  EXPECT_FALSE(logged("kmem_cache_free")) << host::printk_messages.text;
  pages_back();

  // The block already free: reported and left alone, the header freed all
  // the same (it is the first the cache hands out again).
  size_t usable;
  void *block;
  void *obj = kmem_cache_alloc_with_block(s, GFP_KERNEL, 1700, GFP_KERNEL, &block, &usable);
  void *keep = __kmalloc(1700, GFP_KERNEL);  // the block's slab stays
  kfree(block);
  host::reset_printk();
  kmem_cache_free_with_block(s, obj, block);
  EXPECT_TRUE(logged("freed twice")) << host::printk_messages.text;
  EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), obj);
  kmem_cache_free(s, obj);
  kfree(keep);

  // A block of whole pages goes back to the page allocator.
  void *large = __kmalloc(9000, GFP_KERNEL);
  obj = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free_with_block(s, obj, large);
  EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), obj);
  kmem_cache_free(s, obj);
  pages_back();
  destroy_empty(s, pages);
}

// A slab built from the reserves serves requests that may not use them one
// object only, as it is given up; requests that may use them take it over.
TEST_F(MmAlloc, ReserveSlabsServeOnlyReserveRequests) {
  kmem_cache *s = kmem_cache_create("test_reserve", 512, 0, SLAB_NOLEAKTRACE, nullptr);
  host::page_alloc_from_reserve = true;
  void *first = kmem_cache_alloc(s, GFP_KERNEL);
  host::page_alloc_from_reserve = false;
  page *reserve = virt_to_page(first);
  EXPECT_TRUE(reserve->flags & (1ul << PG_active));
  EXPECT_EQ(this_cpu_ptr(s->cpu_slab)->page, nullptr);
  EXPECT_EQ(partial_slabs(s), 1u);
  void *normal[8];
  for (auto &p : normal) {
    p = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_NE(virt_to_page(p), reserve);
  }
  // With the processor's slab full, a request that may use the reserves takes
  // the reserve slab over...
  void *emergency = kmem_cache_alloc(s, GFP_ATOMIC | __GFP_MEMALLOC);
  EXPECT_EQ(virt_to_page(emergency), reserve);
  EXPECT_EQ(this_cpu_ptr(s->cpu_slab)->page, reserve);
  // ...and an ordinary one still gets none of its objects.
  void *again = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_NE(virt_to_page(again), reserve);
  EXPECT_NE(this_cpu_ptr(s->cpu_slab)->page, reserve);
  for (void *p : normal)
    kmem_cache_free(s, p);
  for (void *p : {first, emergency, again})
    kmem_cache_free(s, p);
  flush_cpu_slab(s);
  kmem_cache_shrink(s);
  EXPECT_EQ(reserve->flags & (1ul << PG_slab), 0u);
  kmem_cache_destroy(s);
}

TEST_F(MmAlloc, InvalidGfpBitsAreRemoved) {
  kmem_cache *s = kmem_cache_create("test_gfp", 300, 0, 0, nullptr);
  void *p = kmem_cache_alloc(s, GFP_KERNEL | __GFP_HIGHMEM);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_NE(strstr(host::warnings.message, "Unexpected gfp: 0x2 ("), nullptr) << host::warnings.message;
  EXPECT_NE(strstr(host::warnings.message, "Fix your code!"), nullptr);
  kmem_cache_free(s, p);
  kmem_cache_destroy(s);
}

TEST_F(MmAlloc, SlabFiles) {
  kmem_cache *k128 = kmalloc_caches[7];
  EXPECT_EQ(attr(k128, "object_size"), "128\n");
  EXPECT_EQ(attr(k128, "slab_size"), "128\n");
  EXPECT_EQ(attr(k128, "objs_per_slab"), "32\n");
  EXPECT_EQ(attr(k128, "order"), "0\n");
  EXPECT_EQ(attr(k128, "align"), "128\n");
  EXPECT_EQ(attr(k128, "ctor"), "");
  EXPECT_EQ(attr(k128, "objects"), "0\n");
  EXPECT_EQ(attr(k128, "cpu_partial"), "0\n");
  EXPECT_EQ(attr(k128, "slabs_cpu_partial"), "0(0)\n");
  EXPECT_EQ(attr(k128, "reserved"), "0\n");
  EXPECT_EQ(attr(k128, "shrink"), "");
  EXPECT_EQ(attr(kmem_cache_cache, "hwcache_align"), "1\n");
  EXPECT_EQ(attr(kmem_cache_cache, "aliases"), "0\n");
  EXPECT_EQ(store(k128, "slab_size", "1"), -EIO);

  kmem_cache *s = kmem_cache_create("test_files", 256, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  char id[64];
  create_unique_id(k128, id);
  EXPECT_STREQ(id, ":0000128");
  create_unique_id(s, id);
  EXPECT_STREQ(id, ":a-0000256");

  EXPECT_EQ(store(s, "min_partial", "3"), 1);
  EXPECT_EQ(attr(s, "min_partial"), "5\n");
  EXPECT_EQ(store(s, "min_partial", "20"), 2);
  EXPECT_EQ(attr(s, "min_partial"), "10\n");
  EXPECT_EQ(store(s, "min_partial", "x"), -EINVAL);
  EXPECT_EQ(store(s, "cpu_partial", "1"), -EINVAL);
  EXPECT_EQ(store(s, "cpu_partial", "0"), 1);
  EXPECT_EQ(store(s, "shrink", "0"), -EINVAL);
  EXPECT_EQ(store(s, "order", "4"), -EINVAL);
  EXPECT_EQ(store(s, "order", "2"), 1);
  EXPECT_EQ(attr(s, "objs_per_slab"), "64\n");
  EXPECT_EQ(attr(s, "reclaim_account"), "1\n");
  EXPECT_EQ(store(s, "reclaim_account", "0"), 1);
  EXPECT_EQ(attr(s, "reclaim_account"), "0\n");

  // A slab made after the change has the new order, and is counted as the
  // flag now says.
  long pages = host::pages_live();
  long reclaimable = vm_node_stat[NR_SLAB_RECLAIMABLE];
  long unreclaimable = vm_node_stat[NR_SLAB_UNRECLAIMABLE];
  void *p = kmem_cache_alloc(s, GFP_KERNEL);
  EXPECT_EQ(host::pages_live(), pages + 4);
  EXPECT_EQ(vm_node_stat[NR_SLAB_UNRECLAIMABLE], unreclaimable + 4);
  EXPECT_EQ(store(s, "reclaim_account", "1"), 1);
  void *q = kmem_cache_alloc(s, GFP_KERNEL);
  kmem_cache_free(s, q);
  EXPECT_EQ(vm_node_stat[NR_SLAB_RECLAIMABLE], reclaimable);  // still the same slab
  kmem_cache_free(s, p);
  kmem_cache_destroy(s);
}

TEST_F(MmAlloc, GeometryOptions) {
  char value[] = "20";
  int saved = slub_max_order;
  setup_slub_max_order(value);
  EXPECT_EQ(slub_max_order, 10);
  slub_max_order = saved;
}

// ---- Per-processor memory -------------------------------------------------------

class Percpu : public MmAlloc {
 protected:
  void SetUp() override {
    MmAlloc::SetUp();
    pcpu_async_enabled = true;
    host::run_work();
  }
  void TearDown() override {
    host::run_work();
    pcpu_async_enabled = false;
  }
  static pcpu_chunk *chunk_of(void *p) {
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
      pcpu_chunk *c;
      list_for_each_entry(c, &pcpu_slot[slot], list) {
        auto *base = static_cast<char *>(c->base_addr);
        if (static_cast<char *>(p) >= base && static_cast<char *>(p) < base + pcpu_unit_size)
          return c;
      }
    }
    return nullptr;
  }
};

TEST_F(Percpu, IllegalRequestsWarn) {
  EXPECT_EQ(__alloc_percpu(0, 4), nullptr);
  EXPECT_EQ(__alloc_percpu(32772, 4), nullptr);
  EXPECT_EQ(__alloc_percpu(4, 8192), nullptr);
  EXPECT_EQ(__alloc_percpu(4, 12), nullptr);
  EXPECT_EQ(host::warnings.count, 4);
  EXPECT_STREQ(host::warnings.file, "mm/percpu.c");
  EXPECT_EQ(host::warnings.line, 1375);
  EXPECT_STREQ(host::warnings.message, "illegal size (4) or align (12) for percpu allocation\n");
  EXPECT_EQ(__alloc_percpu_gfp(0, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
  EXPECT_EQ(host::warnings.count, 4);
}

TEST_F(Percpu, SmallAreasAreAdjacentAndZeroed) {
  auto *a = static_cast<u32 *>(__alloc_percpu(4, 4));
  auto *b = static_cast<u32 *>(__alloc_percpu(4, 4));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, a + 1);
  pcpu_chunk *chunk = chunk_of(a);
  ASSERT_NE(chunk, nullptr);
  int first = static_cast<int>((reinterpret_cast<char *>(a) - static_cast<char *>(chunk->base_addr)) / 4);
  *a = 0xdeadbeef;
  free_percpu(a);
  EXPECT_EQ(chunk->first_bit, first);
  auto *c = static_cast<u32 *>(__alloc_percpu(4, 4));
  EXPECT_EQ(c, a);
  EXPECT_EQ(*c, 0u);
  auto *d = static_cast<char *>(__alloc_percpu(24, 64));
  EXPECT_EQ((d - static_cast<char *>(chunk->base_addr)) % 64, 0);
  free_percpu(b);
  free_percpu(c);
  free_percpu(d);
  free_percpu(nullptr);
}

// A whole unit fits only in an entirely free chunk; a second free chunk is
// surplus that the balance work releases.
TEST_F(Percpu, WholeUnitAndSurplusChunk) {
  void *small = __alloc_percpu(8, 8);
  void *unit = __alloc_percpu(32768, 4096);
  ASSERT_NE(unit, nullptr);
  EXPECT_NE(chunk_of(unit), chunk_of(small));
  EXPECT_EQ(offset_in_page(unit), 0u);
  long pages = host::pages_live();
  void *unit2 = __alloc_percpu(32768, 4);
  EXPECT_EQ(host::pages_live(), pages + 8);  // a chunk of 8 pages
  free_percpu(unit);
  EXPECT_EQ(host::work_queued(), 0u);  // one free chunk is kept
  free_percpu(unit2);
  EXPECT_EQ(host::work_queued(), 1u);
  host::run_work();
  EXPECT_EQ(host::pages_live(), pages);
  EXPECT_EQ(list_count_nodes(&pcpu_slot[pcpu_nr_slots - 1]), 1u);
  free_percpu(small);
}

// An atomic request never makes a chunk; it fails quietly, and the balance
// work then stocks a chunk that serves the retry.
TEST_F(Percpu, AtomicRequestWaitsForStock) {
  host::run_work();
  // Use up every fully free chunk.
  void *held[4] = {};
  int n = 0;
  while (!list_empty(&pcpu_slot[pcpu_nr_slots - 1]))
    held[n++] = __alloc_percpu(32768, 4);
  EXPECT_EQ(__alloc_percpu_gfp(32768, 4, GFP_ATOMIC), nullptr);
  EXPECT_EQ(host::warnings.count, 0);
  EXPECT_FALSE(logged("allocation failed"));
  EXPECT_TRUE(pcpu_atomic_alloc_failed);
  EXPECT_GE(host::run_work(), 1u);
  void *p = __alloc_percpu_gfp(32768, 4, GFP_ATOMIC);
  EXPECT_NE(p, nullptr);
  free_percpu(p);
  for (int i = 0; i < n; i++)
    free_percpu(held[i]);
}

TEST_F(Percpu, ExhaustionReportsOnce) {
  void *held[4] = {};
  int n = 0;
  while (!list_empty(&pcpu_slot[pcpu_nr_slots - 1]))
    held[n++] = __alloc_percpu(32768, 4);
  host::page_alloc_fail_run(1, 1000);
  EXPECT_EQ(__alloc_percpu(32768, 4), nullptr);
  host::page_alloc_fail_nth(0);
  EXPECT_TRUE(logged("percpu: allocation failed, size=32768 align=4 atomic=0, failed to allocate new chunk\n"))
      << host::printk_messages.text;
  for (int i = 0; i < n; i++)
    free_percpu(held[i]);
}

// Random allocations and frees against every chunk's maps: areas never
// overlap, and the per-page hints match a scan of the allocation map.
TEST_F(Percpu, RandomOperationsKeepMapsAndHintsExact) {
  struct area {
    char *p;
    size_t size;
  };
  std::vector<area> live;
  u32 rng = 12345;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, rng >> 8; };
  auto check = [&] {
    for (int slot = 0; slot < pcpu_nr_slots; slot++) {
      pcpu_chunk *c;
      list_for_each_entry(c, &pcpu_slot[slot], list) {
        int bits = c->nr_pages * PCPU_BITMAP_BLOCK_BITS, free_bits = 0;
        for (int i = 0; i < bits; i++)
          free_bits += !test_bit(i, c->alloc_map);
        ASSERT_EQ(c->free_bytes, free_bits * 4);
        ASSERT_LE(c->first_bit, static_cast<int>(find_first_zero_bit(c->alloc_map, bits)));
        for (int b = 0; b < c->nr_pages; b++) {
          const pcpu_block_md &md = c->md_blocks[b];
          int best = 0, run = 0, left = -1, first = -1;
          for (int i = 0; i < PCPU_BITMAP_BLOCK_BITS; i++) {
            bool used = test_bit(b * PCPU_BITMAP_BLOCK_BITS + i, c->alloc_map);
            run = used ? 0 : run + 1;
            best = std::max(best, run);
            if (used && left < 0)
              left = i;
            if (!used && first < 0)
              first = i;
          }
          ASSERT_EQ(md.contig_hint, best) << "block " << b;
          ASSERT_EQ(md.left_free, left < 0 ? PCPU_BITMAP_BLOCK_BITS : left) << "block " << b;
          ASSERT_EQ(md.right_free, run) << "block " << b;
          if (first >= 0) {
            ASSERT_LE(md.first_free, first) << "block " << b;
          }
        }
      }
    }
  };
  for (int step = 0; step < 3000; step++) {
    if (live.empty() || next() % 3) {
      static const size_t sizes[] = {4, 8, 12, 24, 100, 512, 1500, 4096, 6000};
      static const size_t aligns[] = {4, 8, 16, 64, 256, 4096};
      size_t size = sizes[next() % ARRAY_SIZE(sizes)], align = aligns[next() % ARRAY_SIZE(aligns)];
      auto *p = static_cast<char *>(__alloc_percpu(size, align));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
      for (size_t i = 0; i < size; i++)
        ASSERT_EQ(p[i], 0);
      for (const area &a : live)
        ASSERT_TRUE(p + size <= a.p || a.p + a.size <= p) << "overlap at step " << step;
      memset(p, 0x5a, size);
      live.push_back({p, size});
    } else {
      size_t i = next() % live.size();
      free_percpu(live[i].p);
      live[i] = live.back();
      live.pop_back();
    }
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(check());
    }
  }
  for (const area &a : live)
    free_percpu(a.p);
  ASSERT_NO_FATAL_FAILURE(check());
}

TEST_F(Percpu, FirstChunkDump) {
  pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, 1);
  ai->dyn_size = ai->unit_size = ai->atom_size = ai->alloc_size = 32768;
  ai->groups[0].nr_units = 1;
  ai->groups[0].cpu_map[0] = 0;
  pcpu_dump_alloc_info(KERN_INFO, ai);
  EXPECT_TRUE(logged("pcpu-alloc: s0 r0 d32768 u32768 alloc=1*32768\n")) << host::printk_messages.text;
  EXPECT_TRUE(logged("pcpu-alloc: [0] 0 \n")) << host::printk_messages.text;
}

// ---- Memory pools ---------------------------------------------------------------

struct test_source {
  bool fail;
  int live;
} source;

void *source_alloc(gfp_t, void *data) {
  auto *src = static_cast<test_source *>(data);
  if (src->fail)
    return nullptr;
  src->live++;
  return __kmalloc(64, GFP_KERNEL);
}

void source_free(void *element, void *data) {
  static_cast<test_source *>(data)->live--;
  kfree(element);
}

class Mempool : public MmAlloc {
 protected:
  void SetUp() override {
    MmAlloc::SetUp();
    source = {};
    io_sleeps = 0;
    io_sleep_hook = nullptr;
  }
};

TEST_F(Mempool, ReserveCarriesAFailingAllocator) {
  mempool_t *pool = mempool_create(3, source_alloc, source_free, &source);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(source.live, 3);
  source.fail = true;
  void *got[3];
  for (auto &g : got)
    ASSERT_NE(g = mempool_alloc(pool, GFP_KERNEL), nullptr);
  EXPECT_EQ(pool->curr_nr, 0);
  EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
  EXPECT_EQ(io_sleeps, 0);

  // A blocking request sleeps until an element comes back, and takes it.
  static mempool_t *p;
  static void *back;
  p = pool;
  back = got[1];
  io_sleep_hook = [] { mempool_free(back, p); };
  EXPECT_EQ(mempool_alloc(pool, GFP_KERNEL), got[1]);
  EXPECT_EQ(io_sleeps, 1);

  // A full reserve passes frees on to the allocator.
  mempool_free(got[0], pool);
  mempool_free(got[2], pool);
  mempool_free(got[1], pool);
  EXPECT_EQ(pool->curr_nr, 3);
  EXPECT_EQ(source.live, 3);
  source.fail = false;
  void *fresh = mempool_alloc(pool, GFP_KERNEL);
  EXPECT_EQ(source.live, 4);
  mempool_free(fresh, pool);
  EXPECT_EQ(source.live, 3);
  mempool_destroy(pool);
  EXPECT_EQ(source.live, 0);
  mempool_destroy(nullptr);
}

TEST_F(Mempool, CreationFailureAndResize) {
  source.fail = true;
  EXPECT_EQ(mempool_create(2, source_alloc, source_free, &source), nullptr);
  source.fail = false;
  mempool_t *pool = mempool_create(2, source_alloc, source_free, &source);
  EXPECT_EQ(mempool_resize(pool, 5), 0);
  EXPECT_EQ(pool->min_nr, 5);
  EXPECT_EQ(pool->curr_nr, 5);
  EXPECT_EQ(source.live, 5);
  EXPECT_EQ(mempool_resize(pool, 1), 0);
  EXPECT_EQ(pool->curr_nr, 1);
  EXPECT_EQ(source.live, 1);
  // Growing with a failing allocator leaves the reserve short, not an error.
  source.fail = true;
  EXPECT_EQ(mempool_resize(pool, 4), 0);
  EXPECT_EQ(pool->min_nr, 4);
  EXPECT_EQ(pool->curr_nr, 1);
  mempool_destroy(pool);
  EXPECT_EQ(source.live, 0);
}

TEST_F(Mempool, ReadyMadeCallbacks) {
  kmem_cache *c = kmem_cache_create("test_pool_objs", 200, 0, 0, nullptr);
  mempool_t *slab = mempool_create(2, mempool_alloc_slab, mempool_free_slab, c);
  mempool_t *km = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(300));
  mempool_t *pages = mempool_create(1, mempool_alloc_pages, mempool_free_pages, reinterpret_cast<void *>(1));
  ASSERT_TRUE(slab && km && pages);
  void *obj = mempool_alloc(km, GFP_KERNEL);
  EXPECT_EQ(ksize(obj), 512u);
  mempool_free(obj, km);
  obj = mempool_alloc(slab, GFP_KERNEL);
  EXPECT_EQ(ksize(obj), 200u);
  mempool_free(obj, slab);
  long before = host::pages_live();
  auto *pg = static_cast<page *>(mempool_alloc(pages, GFP_KERNEL));
  EXPECT_EQ(host::pages_live(), before + 2);
  mempool_free(pg, pages);
  mempool_destroy(pages);
  mempool_destroy(km);
  mempool_destroy(slab);
  kmem_cache_destroy(c);
}

// ---- DMA pools --------------------------------------------------------------------

class DmaPool : public MmAlloc {
 protected:
  void SetUp() override {
    MmAlloc::SetUp();
    host::device_init(&dev, "dmadev");
    coherent_live = 0;
  }
  std::string pools_file() {
    char buf[4096];
    return std::string(buf, static_cast<size_t>(dma_pools_show(&dev, buf)));
  }
  device dev;
};

TEST_F(DmaPool, CreationRules) {
  EXPECT_EQ(dma_pool_create("bad", &dev, 100, 0, 64), nullptr);   // boundary below the size
  EXPECT_EQ(dma_pool_create("bad", &dev, 100, 0, 3000), nullptr);  // boundary not a power of two
  EXPECT_EQ(dma_pool_create("bad", &dev, 100, 48, 0), nullptr);   // alignment not a power of two
  EXPECT_EQ(dma_pool_create("bad", &dev, 0, 0, 0), nullptr);
  EXPECT_EQ(pools_file(), "poolinfo - 0.1\n");
  EXPECT_FALSE(host::device_has_file(&dev, "pools"));

  dma_pool *tiny = dma_pool_create("a-very-long-pool-name-of-forty-characters", &dev, 3, 0, 0);
  ASSERT_NE(tiny, nullptr);
  // The device's first pool makes its "pools" file, the last one removes it.
  EXPECT_TRUE(host::device_has_file(&dev, "pools"));
  EXPECT_EQ(tiny->size, 4u);
  EXPECT_EQ(tiny->allocation, 4096u);
  EXPECT_STREQ(tiny->name, "a-very-long-pool-name-of-forty-");
  dma_addr_t h1, h2;
  char *a = static_cast<char *>(dma_pool_alloc(tiny, GFP_KERNEL, &h1));
  char *b = static_cast<char *>(dma_pool_alloc(tiny, GFP_KERNEL, &h2));
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(h2, h1 + 4);
  dma_pool_free(tiny, a, h1);
  dma_pool_free(tiny, b, h2);
  dma_pool_destroy(tiny);
  EXPECT_FALSE(host::device_has_file(&dev, "pools"));
  EXPECT_EQ(coherent_live, 0);
}

TEST_F(DmaPool, BlocksStayWithinBoundaries) {
  struct {
    size_t size, align, boundary, block;
    unsigned per_stretch;
  } const cases[] = {
      {100, 64, 4096, 128, 32},  // a block may end exactly at the mark
      {96, 0, 1024, 96, 10},     // the next block starts at the mark
  };
  for (const auto &c : cases) {
    dma_pool *pool = dma_pool_create("blocks", &dev, c.size, c.align, c.boundary);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->size, c.block);
    unsigned per_page = 4096 / c.boundary * c.per_stretch;
    char *first = nullptr;
    dma_addr_t first_dma = 0;
    std::vector<std::pair<void *, dma_addr_t>> got;
    for (unsigned i = 0; i < per_page; i++) {
      dma_addr_t h;
      char *p = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL | __GFP_ZERO, &h));
      ASSERT_NE(p, nullptr);
      if (!first) {
        first = p;
        first_dma = h;
      }
      size_t off = static_cast<size_t>(p - first);
      EXPECT_EQ(h - first_dma, off);
      EXPECT_LT(off, 4096u);
      EXPECT_EQ(off / c.boundary, (off + c.block - 1) / c.boundary) << off;  // no crossing
      EXPECT_EQ(p[c.block - 1], 0);
      got.emplace_back(p, h);
    }
    if (c.size == 96) {
      EXPECT_EQ(static_cast<char *>(got[10].first) - first, 1024);
    }
    char expect[64];
    snprintf(expect, sizeof(expect), "poolinfo - 0.1\nblocks           %4u %4u %4zu  1\n", per_page, per_page,
             c.block);
    EXPECT_EQ(pools_file(), expect);
    // One more block takes a second page.
    dma_addr_t h;
    void *extra = dma_pool_alloc(pool, GFP_KERNEL, &h);
    EXPECT_EQ(coherent_live, 2);
    dma_pool_free(pool, extra, h);
    for (auto &[p, hh] : got)
      dma_pool_free(pool, p, hh);
    dma_pool_destroy(pool);
    EXPECT_EQ(coherent_live, 0);
  }
  EXPECT_EQ(pools_file(), "poolinfo - 0.1\n");
}

TEST_F(DmaPool, BadFreeAndBusyDestroy) {
  dma_pool *pool = dma_pool_create("pool", &dev, 64, 0, 0);
  dma_addr_t h;
  void *p = dma_pool_alloc(pool, GFP_KERNEL, &h);
  dma_pool_free(pool, p, h + 0x100000);
  EXPECT_TRUE(logged("dmadev: dma_pool_free pool, ")) << host::printk_messages.text;
  EXPECT_TRUE(logged(" (bad dma)\n"));
  dma_addr_t h2;
  void *q = dma_pool_alloc(pool, GFP_KERNEL, &h2);
  EXPECT_NE(q, p);  // the bad free changed nothing
  dma_pool_free(pool, q, h2);
  dma_pool_destroy(pool);
  EXPECT_TRUE(logged("dmadev: dma_pool_destroy pool, ")) << host::printk_messages.text;
  EXPECT_TRUE(logged(" busy\n"));
  EXPECT_EQ(coherent_live, 1);  // the busy page stays with the device
  dma_free_coherent(&dev, 4096, p, h);
}

TEST_F(DmaPool, ManagedPoolGoesWithTheDevice) {
  dma_pool *a = dmam_pool_create("managed", &dev, 32, 0, 0);
  dma_pool *b = dmam_pool_create("managed2", &dev, 32, 0, 0);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(host::devres_count(&dev), 2u);
  dma_addr_t h;
  void *block = dma_pool_alloc(a, GFP_KERNEL, &h);
  dma_pool_free(a, block, h);
  dmam_pool_destroy(a);
  EXPECT_EQ(host::devres_count(&dev), 1u);
  EXPECT_EQ(coherent_live, 0);
  EXPECT_EQ(host::warnings.count, 0);
  host::devres_release_all(&dev);
  EXPECT_EQ(pools_file(), "poolinfo - 0.1\n");

  dma_pool *plain = dma_pool_create("plain", &dev, 32, 0, 0);
  dmam_pool_destroy(plain);  // no managed record: a warning, and the pool stays
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "mm/dmapool.c");
  EXPECT_EQ(host::warnings.line, 531);
  dma_pool_destroy(plain);
}

}  // namespace
// Once the "slab" set exists the saved aliases are consumed, each cache has a
// kobject named by the merge rule, and a destroyed cache lives until the
// removal work drops the last reference (its "remove" uevent shows when).
// Last in the file: it leaves the slab state FULL for the rest of the run.
TEST_F(MmAlloc, CacheDirectories) {
  kmem_cache *k128 = kmalloc_caches[7];
  ASSERT_EQ(kmem_cache_create("test_early", 128, 0, 0, nullptr), k128);
  EXPECT_GT(slab_saved_aliases(k128), 0u);
  strcpy(uevent_helper, "/sbin/hotplug");

  ASSERT_EQ(slab_sysfs_init(), 0);
  EXPECT_EQ(slab_state, FULL);
  EXPECT_EQ(slab_saved_aliases(k128), 0u);
  EXPECT_TRUE(k128->kobj.state_in_sysfs);
  EXPECT_STREQ(kobject_name(&k128->kobj), ":0000128");
  EXPECT_STREQ(kobject_name(&kmem_cache_cache->kobj), "kmem_cache");  // a boot cache is never merged

  auto ctor = [](void *p) { memset(p, 0, 8); };
  kmem_cache *own = kmem_cache_create("test_own", 200, 0, 0, ctor);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(kobject_name(&own->kobj), "test_own");
  EXPECT_NE(strstr(host::umh_last_env, "ACTION=add"), nullptr);
  kmem_cache *ra = kmem_cache_create("test_reclaim", 256, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
  ASSERT_NE(ra, nullptr);
  EXPECT_STREQ(kobject_name(&ra->kobj), ":a-0000256");

  host::umh_execs = 0;
  kmem_cache_destroy(own);
  EXPECT_FALSE(own->kobj.state_in_sysfs);     // the directory is gone at once...
  EXPECT_EQ(kref_read(&own->kobj.kref), 1u);  // ...the removal work still holds the cache
  host::run_work();
  EXPECT_EQ(host::umh_execs, 1);
  EXPECT_NE(strstr(host::umh_last_env, "ACTION=remove"), nullptr);
  EXPECT_NE(strstr(host::umh_last_env, "test_own"), nullptr);
  kmem_cache_destroy(ra);
  host::run_work();
  uevent_helper[0] = 0;
}

}  // namespace zavik
