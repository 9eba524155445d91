// Booting the page allocator on a host arena (see boot_allocator.h).
#include "boot_allocator.h"

#include <zavik/bootmem.h>
#include <zavik/gfp.h>
#include <zavik/init.h>
#include <zavik/memblock.h>
#include <zavik/mm.h>
#include <zavik/mmzone.h>
#include <host/kservices.h>

namespace zavik {

bool host::boot_page_allocator(unsigned char *arena, unsigned long pages, unsigned long kernel_pages) {
  host::ram_base = arena;
  host::slab_available = false;
  system_state = SYSTEM_BOOTING;
  min_low_pfn = 0;
  max_low_pfn = pages;
  unsigned long mapstart = kernel_pages;
  // The bitmap goes in the frames right after the image and starts with every frame marked
  // reserved; mapsize is its length in bytes.
  unsigned long mapsize = init_bootmem_node(NODE_DATA(0), mapstart, 0, pages);
  if (memblock_add_node(0, pages * PAGE_SIZE, 0))
    return false;
  free_bootmem(kernel_pages * PAGE_SIZE, (pages - kernel_pages) * PAGE_SIZE);
  // Must follow the free above, which also covers the bitmap: with kernel_pages 16, both ranges
  // start at frame 16. In the other order, boot allocations could overwrite the map.
  if (reserve_bootmem(mapstart * PAGE_SIZE, mapsize, BOOTMEM_DEFAULT))
    return false;
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {pages, 0};
  free_area_init_nodes(max_zone_pfns);
  build_all_zonelists(nullptr);
  max_mapnr = pages;
  // Ends boot memory, so it comes after the zone set-up that may still allocate from it.
  free_all_bootmem();
  host::slab_available = true;
  system_state = SYSTEM_RUNNING;
  gfp_allowed_mask = __GFP_BITS_MASK;  // as the init thread sets it
  return true;
}

}  // namespace zavik
