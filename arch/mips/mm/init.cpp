// The processor's memory initialisation: paging_init sets up the kernel's
// page directory and hands the zone limits to the zone set-up, mem_init
// hands boot memory to the page allocator, sets up the zero page and prints
// the "Memory:" line.
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>

namespace zavik {

__init void paging_init() {
  pagetable_init();
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  // There is no DMA zone and no high memory: Normal ends at low memory's end.
  max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
  free_area_init_nodes(max_zone_pfns);
}

__init void mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = __va(max_low_pfn << PAGE_SHIFT);
  maar_init();
  free_all_bootmem();
  setup_zero_pages();
  mem_init_print_info(nullptr);
}

}  // namespace zavik
