// Host half of the page allocator and the page services around it: an arena
// of host memory stands in for RAM, with one descriptor per page, so that
// code converting between pages and addresses runs unchanged. The allocator
// entries are weak: the tests of the real allocator (mm_*_test) link it
// instead.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <host/page_alloc.h>
#include <zavik/cacheflush.h>
#include <zavik/highmem.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>

namespace zavik {

namespace {

alignas(4096) unsigned char ram[host::ram_pages * 4096];
page descriptors[host::ram_pages];
bool in_use[host::ram_pages];
unsigned int order_of[host::ram_pages];
long live;
int fail_countdown;
int fail_run;

[[noreturn]] void bad(const char *what, unsigned long pfn) {
  fprintf(stderr, "host page allocator: %s (pfn %lu)\n", what, pfn);
  abort();
}

}  // namespace

unsigned char *host::ram_base = ram;
__weak page *mem_map = descriptors;
__weak unsigned long max_mapnr = host::ram_pages;
int host::dcache_page_flushes;
int host::pagefault_disable_count;

bool host::page_alloc_from_reserve;

long host::pages_live() { return live; }
void host::page_alloc_fail_nth(int n) { page_alloc_fail_run(n, 1); }
void host::page_alloc_fail_run(int n, int count) {
  fail_countdown = n;
  fail_run = count;
}

__weak page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, int, void *) {
  if (fail_countdown > 0 && --fail_countdown == 0) {
    if (--fail_run > 0)
      fail_countdown = 1;
    return nullptr;
  }
  unsigned long n = 1ul << order;
  for (unsigned long pfn = 0; pfn + n <= host::ram_pages; pfn += n) {
    unsigned long i = 0;
    while (i < n && !in_use[pfn + i])
      i++;
    if (i < n)
      continue;
    for (i = 0; i < n; i++) {
      in_use[pfn + i] = true;
      page *p = &descriptors[pfn + i];
      memset(p, 0, sizeof(*p));
      atomic_set(&p->_mapcount, -1);
    }
    order_of[pfn] = order;
    atomic_set(&descriptors[pfn]._refcount, 1);
    if (host::page_alloc_from_reserve)
      descriptors[pfn].index = ~0ul;
    // A compound page: the head is marked, the tail pages point back at it
    // and the first tail holds the destructor (1) and the order.
    if ((gfp_mask & __GFP_COMP) && order) {
      descriptors[pfn].flags |= 1ul << PG_head;
      for (i = 1; i < n; i++)
        descriptors[pfn + i].compound_head = reinterpret_cast<unsigned long>(&descriptors[pfn]) | 1;
      descriptors[pfn + 1].lru.prev = reinterpret_cast<list_head *>((1ul << 16) | order);
    }
    if (gfp_mask & __GFP_ZERO)
      memset(ram + pfn * PAGE_SIZE, 0, n * PAGE_SIZE);
    else
      memset(ram + pfn * PAGE_SIZE, 0x6b, n * PAGE_SIZE);  // uninitialised contents show
    live += static_cast<long>(n);
    return &descriptors[pfn];
  }
  return nullptr;
}

// The host's memory is the process's: all of the board's counts as free,
// none as reserved.
__weak unsigned long nr_free_pages() { return totalram_pages; }
__weak unsigned long totalreserve_pages;

// The reserve rule as far as the mask decides it (no task here reclaims or
// was chosen by the OOM killer).
__weak bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) {
  return (gfp_mask & __GFP_MEMALLOC) && !(gfp_mask & __GFP_NOMEMALLOC);
}

__weak void __free_pages(page *p, unsigned int order) {
  unsigned long pfn = page_to_pfn(p);
  if (pfn >= host::ram_pages || !in_use[pfn])
    bad("free of a free page", pfn);
  if (order_of[pfn] != order)
    bad("free with the wrong order", pfn);
  if (!atomic_dec_and_test(&p->_refcount))
    return;  // someone else still holds a reference
  for (unsigned long i = 0; i < (1ul << order); i++)
    in_use[pfn + i] = false;
  live -= 1l << order;
}

__weak void __put_page(page *p) {
  unsigned long pfn = page_to_pfn(p);
  if (pfn >= host::ram_pages || !in_use[pfn])
    bad("put of a free page", pfn);
  // The count already reached 0.
  for (unsigned long i = 0; i < (1ul << order_of[pfn]); i++)
    in_use[pfn + i] = false;
  live -= 1l << order_of[pfn];
}

__weak unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
  page *p = alloc_pages(gfp_mask, order);
  return p ? reinterpret_cast<unsigned long>(page_address(p)) : 0;
}

__weak void free_pages(unsigned long addr, unsigned int order) {
  if (addr)
    __free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void flush_dcache_page(page *) { host::dcache_page_flushes++; }

void pagefault_disable() { host::pagefault_disable_count++; }
void pagefault_enable() {
  if (host::pagefault_disable_count <= 0) {
    fprintf(stderr, "pagefault_enable without pagefault_disable\n");
    abort();
  }
  host::pagefault_disable_count--;
}
bool pagefault_disabled() { return host::pagefault_disable_count > 0; }

}  // namespace zavik
