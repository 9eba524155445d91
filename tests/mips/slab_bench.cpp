// Benchmark of the slab allocator's fast paths on the emulated processor:
// ITER pairs of kmalloc(128) and kfree once the processor owns a slab of
// "kmalloc-128". The driver runs two ITER values and divides the difference
// of the retired instructions by the extra pairs.
#include <zavik/bootmem.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/mutex.h>
#include <zavik/panic.h>
#include <zavik/percpu.h>
#include <zavik/slab.h>
#include <zavik/vmstat.h>
#include <zavik/workqueue.h>

extern "C" volatile unsigned long user_irq_status = 1;

namespace zavik {

gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
page *mem_map;
pglist_data contig_page_data;
void mod_node_page_state(pglist_data *, node_stat_item, long) {}

namespace {

// RAM for the page allocator: user addresses stand for the direct mapping,
// whose arithmetic wraps around 2^32 to land in this arena and its descriptors.
constexpr unsigned long ARENA_PAGES = 256;
alignas(4096) char arena[ARENA_PAGES * 4096];
page descriptors[ARENA_PAGES];
unsigned long next_page;
alignas(4096) char boot_arena[64 * 1024];
unsigned long boot_used;

}  // namespace

page *__alloc_pages_nodemask(gfp_t, unsigned int order, int, void *) {
  unsigned long n = 1ul << order;
  next_page = (next_page + n - 1) & ~(n - 1);
  if (next_page + n > ARENA_PAGES)
    return nullptr;
  page *p = &descriptors[next_page];
  next_page += n;
  atomic_set(&p->_refcount, 1);
  atomic_set(&p->_mapcount, -1);
  return p;
}
void __free_pages(page *, unsigned int) {}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long) {
  boot_used = (boot_used + align - 1) & ~(align - 1);
  if (boot_used + size > sizeof(boot_arena))
    return nullptr;
  void *p = boot_arena + boot_used;
  boot_used += size;
  return p;
}
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) {
  return __alloc_bootmem_nopanic(size, align, goal);
}

// The services of other subsystems that start-up and the slow paths call,
// in the form a single-threaded program needs.
void mutex_lock(mutex *lock) { lock->count = 0; }
void mutex_unlock(mutex *lock) { lock->count = 1; }
bool queue_work_on(int, workqueue_struct *, work_struct *) { return false; }
workqueue_struct *system_wq;
void call_rcu(rcu_head *, rcu_callback_t) {}
void rcu_barrier() {}
int __cpuhp_setup_state(int state, const char *, bool, int (*)(unsigned int), int (*)(unsigned int), bool) {
  return state;
}
int printk(const char *, ...) { return 0; }
void panic(const char *, ...) {
  for (;;) {
  }
}
void add_taint(unsigned, lockdep_ok) {}
void warn_slowpath_fmt(const char *, int, const char *, ...) {}
void warn_slowpath_null(const char *, int) {}

}  // namespace zavik

using namespace zavik;

extern "C" int main() {
  unsigned long arena_pfn = (reinterpret_cast<unsigned long>(arena) - PAGE_OFFSET) >> PAGE_SHIFT;
  mem_map = reinterpret_cast<page *>(reinterpret_cast<unsigned long>(descriptors) - arena_pfn * sizeof(page));

  setup_per_cpu_areas();
  kmem_cache_init();
  kfree(kmalloc(128, GFP_KERNEL));  // the processor's slab exists from here
  for (int i = 0; i < ITER; i++) {
    void *p = kmalloc(128, GFP_KERNEL);
    __asm__ __volatile__("" : : "r"(p) : "memory");
    kfree(p);
  }
  // The pairs reused one object: the last allocation returns it again.
  void *p = kmalloc(128, GFP_KERNEL);
  void *q = kmalloc(128, GFP_KERNEL);
  return p && q && p != q && ksize(p) == 128 ? 0 : 1;
}
