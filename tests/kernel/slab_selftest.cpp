// Self-tests of the allocators as start-up leaves them on the target: the
// kmalloc size classes and whole-page sizes on the real page allocator, a
// double free refused without harm, and per-processor memory; slab_bench
// counts the instructions of kmalloc(128) and kfree on the fast paths.
#include <asm/mipsregs.h>
#include <zavik/mm_types.h>
#include <zavik/printk.h>
#include <zavik/percpu.h>
#include <zavik/selftest.h>
#include <zavik/slab.h>
#include <zavik/string.h>

namespace zavik {

namespace {

ZAVIK_SELFTEST(kmalloc_classes, selftest_stage::early) {
  SELFTEST_CHECK(slab_is_available());
  volatile size_t zero = 0;
  SELFTEST_CHECK(__kmalloc(zero, GFP_KERNEL) == ZERO_SIZE_PTR);
  kfree(ZERO_SIZE_PTR);
  SELFTEST_CHECK_EQ(ksize(ZERO_SIZE_PTR), 0);
  static const struct {
    size_t size, usable;
  } cases[] = {{1, 128}, {128, 128}, {129, 256}, {257, 512}, {4097, 8192}, {8192, 8192}, {8193, 16384}};
  for (const auto &c : cases) {
    void *p = __kmalloc(c.size, GFP_KERNEL);
    SELFTEST_CHECK(p);
    SELFTEST_CHECK_EQ(ksize(p), c.usable);
    SELFTEST_CHECK_EQ(reinterpret_cast<unsigned long>(p) % 128, 0);
    memset(p, 0xa5, c.size);
    kfree(p);
  }
  SELFTEST_CHECK(!kmalloc_slab(8193, GFP_KERNEL));
  // A freed large block is whole pages again: the next one of that order reuses them.
  void *a = __kmalloc(8193, GFP_KERNEL);
  kfree(a);
  void *b = __kmalloc(8193, GFP_KERNEL);
  SELFTEST_CHECK(a == b);
  kfree(b);
  return 0;
}

ZAVIK_SELFTEST(slab_double_free, selftest_stage::early) {
  kmem_cache *s = kmem_cache_create("selftest_df", 200, 0, SLAB_NOLEAKTRACE, nullptr);
  SELFTEST_CHECK(s);
  void *a = kmem_cache_alloc(s, GFP_KERNEL);
  void *b = kmem_cache_alloc(s, GFP_KERNEL);
  SELFTEST_CHECK(a && b && a != b);
  kmem_cache_free(s, a);
  kmem_cache_free(s, a);  // reported and refused
  void *c = kmem_cache_alloc(s, GFP_KERNEL);
  void *d = kmem_cache_alloc(s, GFP_KERNEL);
  SELFTEST_CHECK(c == a);
  SELFTEST_CHECK(d != a && d != b);
  kmem_cache_free(s, b);
  kmem_cache_free(s, c);
  kmem_cache_free(s, d);
  return 0;
}

ZAVIK_SELFTEST(percpu_alloc, selftest_stage::early) {
  auto *a = static_cast<u32 *>(__alloc_percpu(4, 4));
  auto *b = static_cast<u32 *>(__alloc_percpu(4, 4));
  SELFTEST_CHECK(a && b && a != b && *a == 0 && *b == 0);
  *a = 0xdeadbeef;
  SELFTEST_CHECK(*b == 0);
  SELFTEST_CHECK_EQ(per_cpu_ptr_to_phys(a), reinterpret_cast<unsigned long>(a) & 0x1fffffff);
  void *unit = __alloc_percpu(32768, 4096);
  SELFTEST_CHECK(unit);
  free_percpu(unit);
  free_percpu(a);
  free_percpu(b);
  return 0;
}

// Retired instructions of rounds kmalloc(128) + kfree pairs.
u32 kmalloc_pairs(u32 rounds) {
  u32 t0 = read_c0_perfcnt0();
  for (u32 i = 0; i < rounds; i++) {
    void *p = kmalloc(128, GFP_KERNEL);
    __asm__ __volatile__("" : : "r"(p) : "memory");
    kfree(p);
  }
  return read_c0_perfcnt0() - t0;
}

// From two run lengths, so the fixed cost drops out; the loop's own
// instructions stay in.
ZAVIK_SELFTEST(slab_bench, selftest_stage::early) {
  write_c0_perfctl0((1u << 5) | 0xf);  // retired instructions, every mode
  kfree(kmalloc(128, GFP_KERNEL));     // the processor owns a slab from here
  u32 per_pair = (kmalloc_pairs(2000) - kmalloc_pairs(1000)) / 1000;
  pr_info("slab bench: kmalloc(128)+kfree %u instructions (budget 120)\n", per_pair);
  SELFTEST_CHECK(per_pair <= 120);
  return 0;
}

}  // namespace
}  // namespace zavik
