// Module memory: physically contiguous pages seen through KSEG0, where code
// runs without TLB entries and reaches the kernel with direct jumps, or the
// vmalloc area when no such block is free.
#include <zavik/bitops.h>
#include <zavik/gfp.h>
#include <zavik/mm_types.h>
#include <zavik/moduleloader.h>
#include <zavik/vmalloc.h>

namespace zavik {

namespace {

// Every page of a module's run but the last carries this mark.
constexpr unsigned PG_more_follow = PG_owner_priv_1;
constexpr gfp_t MODULE_GFP = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN | __GFP_THISNODE;

bool in_kseg0(unsigned long a) { return a >= 0x80000000ul && a <= 0x9ffffffful; }

}  // namespace

void *module_alloc(unsigned long size) {
  if (!size)
    return nullptr;
  unsigned long pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  unsigned int order = 0;
  while ((1ul << order) < pages)
    order++;
  page *p = alloc_pages(MODULE_GFP, order);
  if (!p)
    return vmalloc(size);
  split_page(p, order);
  for (unsigned long i = 0; i + 1 < pages; i++)
    set_bit(PG_more_follow, &p[i].flags);
  for (unsigned long i = pages; i < (1ul << order); i++)
    __free_page(&p[i]);
  return page_address(p);
}

void module_memfree(void *addr) {
  if (!addr)
    return;
  if (!in_kseg0(reinterpret_cast<unsigned long>(addr))) {
    vfree(addr);
    return;
  }
  page *p = virt_to_page(addr);
  for (;;) {
    bool more = test_and_clear_bit(PG_more_follow, &p->flags);
    __free_page(p);
    if (!more)
      break;
    p++;
  }
}

}  // namespace zavik
