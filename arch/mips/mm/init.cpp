// The processor's memory initialisation: paging_init hands the zone limits
// to the zone set-up, mem_init hands boot memory to the page allocator and
// prints the "Memory:" line.
#include <asm/page.h>
#include <asm/setup.h>
#include <zavik/bootmem.h>
#include <zavik/init.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>

namespace zavik {

__init void paging_init() {
  // FIXME: pagetable_init (kernel_page_dir pointing at invalid_pte_table)
  // joins with the TLB and page-table set-up.
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  // There is no DMA zone and no high memory: Normal ends at low memory's end.
  max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
  free_area_init_nodes(max_zone_pfns);
}

__init void mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = __va(max_low_pfn << PAGE_SHIFT);
  // FIXME: maar_init before, and setup_zero_pages after the hand-over, join
  // with the cache set-up.
  free_all_bootmem();
  mem_init_print_info(nullptr);
}

}  // namespace zavik
