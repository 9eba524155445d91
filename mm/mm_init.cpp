// Zone and memory-map set-up: the zones and the descriptor array from the
// memory-block table, the optional Movable zone ("kernelcore=",
// "movablecore="), the zone list and mobility grouping, the watermarks and
// reserves, large hash tables sized from memory, and the "Memory:" line.
#include <asm/sections.h>
#include <zavik/bitops.h>
#include <zavik/bootmem.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/kernel.h>
#include <zavik/math64.h>
#include <zavik/memblock.h>
#include <zavik/mmzone.h>
#include <zavik/panic.h>
#include <zavik/printk.h>
#include <zavik/string.h>

#include "internal.h"

namespace zavik {

// Both counters grow by the same amount per zone in free_area_init_core: the zone's present pages
// less its memory map. alloc_large_system_hash takes its default entry count from the first and
// its default upper limit from the second, so neither is useful before the zones are set up.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
// A frame number; 0 means there is no Movable zone, and every reader tests for that before using
// it.
unsigned long zone_movable_pfn[1];

int min_free_kbytes = 1024;
// While this is -1, any size computed in init_per_zone_wmark_min is larger and wins; a value set
// here holds off smaller or equal computed sizes.
int user_min_free_kbytes = -1;
// In ten-thousandths of a zone's managed pages: 10 stands for 0.1%, or 30 pages of a 30000-page
// zone.
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};

namespace {

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

// Zone bounds in frames, the end being exclusive. Only the Normal entries are filled in; the
// Movable entries stay 0 and its range comes from adjust_zone_range_for_zone_movable.
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long dma_reserve __initdata;
// The zone the Movable zone is cut from, or -1 if that zone is empty. Code that uses it as an
// index must replace -1 by 0 first.
int movable_zone;
unsigned long highest_memmap_pfn;
// Node counter deltas until the per-CPU record exists.
long boot_nodestats[NR_VM_NODE_STAT_ITEMS];

// The widening comes before the shift: with a 32-bit unsigned long, an end address of exactly 4
// GiB would otherwise wrap to 0.
inline unsigned long long pfn_phys(unsigned long pfn) { return static_cast<unsigned long long>(pfn) << PAGE_SHIFT; }

// With nid MAX_NUMNODES the walk takes in the regions of all nodes. ~0ul marks that no region was
// seen, which gives a warning and 0.
__init unsigned long find_min_pfn_for_node(int nid) {
  unsigned long min_pfn = ~0ul, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) min_pfn = min(min_pfn, start_pfn);
  if (min_pfn == ~0ul) {
    pr_warn("Could not find start_pfn for node %d\n", nid);
    return 0;
  }
  return min_pfn;
}

// The start values ~0 and 0 give way to the first region in min and max. A node without regions
// ends up as 0 to 0, so callers see an empty range and not a reversed one.
__init void get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn) {
  unsigned long this_start, this_end;
  int i;
  *start_pfn = ~0ul;
  *end_pfn = 0;
  for_each_mem_pfn_range(i, nid, &this_start, &this_end, nullptr) {
    *start_pfn = min(*start_pfn, this_start);
    *end_pfn = max(*end_pfn, this_end);
  }
  if (*start_pfn == ~0ul)
    *start_pfn = 0;
}

// Frames of [start, end) not covered by memory regions.
__init unsigned long __absent_pages_in_range(int nid, unsigned long range_start, unsigned long range_end) {
  // Counts down from the full length. Clamping cuts each region to the range: for 100 to 200, a
  // region 150 to 300 becomes 150 to 200 and leaves 50 absent, while one at 300 to 400 becomes 200
  // to 200 and takes off nothing. The regions must not overlap, or shared frames would be taken
  // off twice.
  unsigned long nr_absent = range_end - range_start, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
    start_pfn = clamp(start_pfn, range_start, range_end);
    end_pfn = clamp(end_pfn, range_start, range_end);
    nr_absent -= end_pfn - start_pfn;
  }
  return nr_absent;
}

// Where the Movable zone starts, from "kernelcore=" or "movablecore=".
__init void find_zone_movable_pfns_for_nodes() {
  unsigned long totalpages = 0, start_pfn, end_pfn;
  int i;
  for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) totalpages += end_pfn - start_pfn;

  movable_zone = arch_zone_highest_possible_pfn[ZONE_NORMAL] > arch_zone_lowest_possible_pfn[ZONE_NORMAL]
                     ? ZONE_NORMAL
                     : -1;

  if (mirrored_kernelcore) {
    // Mirrored memory would have to lie above 4 GiB: every region here is
    // below that, so no Movable zone results.
    static bool warned;
    if (!warned) {
      warned = true;
      pr_warn("This configuration results in unmirrored kernel memory.");
    }
    goto out;
  }

  // A "movablecore=" size is turned into the kernel share that it leaves. With 1024-page blocks
  // and 8192 pages in total, a request for 2000 is rounded to 2048 and leaves 6144. If
  // "kernelcore=" is given too, the larger kernel share wins. The min keeps the subtraction from
  // wrapping.
  if (required_movablecore) {
    unsigned long corepages;
    required_movablecore = round_up(required_movablecore, pageblock_nr_pages);
    required_movablecore = min(totalpages, required_movablecore);
    corepages = totalpages - required_movablecore;
    required_kernelcore = max(required_kernelcore, corepages);
  }

  // Returning here leaves zone_movable_pfn at 0, so all memory stays in Normal.
  if (!required_kernelcore || required_kernelcore >= totalpages)
    return;

  {
    // This part has its own braces because C++ does not allow the goto above to jump into the
    // scope of initialised variables.
    unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone < 0 ? 0 : movable_zone];
    unsigned long kernelcore_remaining = required_kernelcore;
    for_each_mem_pfn_range(i, 0, &start_pfn, &end_pfn, nullptr) {
      if (!kernelcore_remaining)
        break;
      start_pfn = max(start_pfn, zone_movable_pfn[0]);
      if (start_pfn >= end_pfn)
        continue;
      if (start_pfn < usable_startpfn) {
        unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
        kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
        required_kernelcore -= min(kernel_pages, required_kernelcore);
        if (end_pfn <= usable_startpfn) {
          zone_movable_pfn[0] = end_pfn;
          continue;
        }
        start_pfn = usable_startpfn;
      }
      // Regions are handed to the kernel from the lowest up until its share is met, and the
      // boundary follows the last frame given. With regions 0 to 1000 and 2000 to 4000 and a share
      // of 1500, the first gives 1000 pages, the second 500, and the boundary is 2500.
      unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);
      zone_movable_pfn[0] = start_pfn + size_pages;
      kernelcore_remaining -= size_pages;
    }
  }

out:
  // Rounding up keeps a page block from lying in two zones, and the pages gained go to the kernel
  // side: 2500 becomes 3072 with 1024-page blocks. A 0 stays 0, so "no Movable zone" survives.
  zone_movable_pfn[0] = round_up(zone_movable_pfn[0], pageblock_nr_pages);
}

// Splits one range into two zones that do not overlap. If Normal is 0 to 8192 and the boundary
// 6144, Normal shrinks to 0 to 6144 and Movable gets 6144 to 8192. A zone that lies wholly above
// the boundary is made empty by setting its start to its end.
__init void adjust_zone_range_for_zone_movable(int zone_type, unsigned long node_end_pfn,
                                               unsigned long *zone_start_pfn, unsigned long *zone_end_pfn) {
  if (!zone_movable_pfn[0])
    return;
  if (zone_type == ZONE_MOVABLE) {
    *zone_start_pfn = zone_movable_pfn[0];
    *zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone < 0 ? 0 : movable_zone]);
  } else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[0] &&
             *zone_end_pfn > zone_movable_pfn[0]) {
    *zone_end_pfn = zone_movable_pfn[0];
  } else if (*zone_start_pfn >= zone_movable_pfn[0]) {
    *zone_start_pfn = *zone_end_pfn;
  }
}

__init void zone_spanned_range(int zone_type, unsigned long node_start_pfn, unsigned long node_end_pfn,
                               unsigned long *zone_start_pfn, unsigned long *zone_end_pfn) {
  *zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
  *zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
  adjust_zone_range_for_zone_movable(zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);
  // Without this, a zone outside the node would come out of the min and max below with its start
  // above its end, and the unsigned size would wrap. A zone that only touches the node passes the
  // test but still gets size 0.
  if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn) {
    *zone_start_pfn = *zone_end_pfn = 0;
    return;
  }
  *zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
  *zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
}

__init void calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn,
                                      unsigned long node_end_pfn) {
  unsigned long realtotalpages = 0, totalpages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone *z = pgdat->node_zones + i;
    unsigned long zone_start_pfn, zone_end_pfn;
    zone_spanned_range(i, node_start_pfn, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
    unsigned long size = zone_end_pfn - zone_start_pfn;
    // The span includes holes and the present count does not: a span of 4096 frames with a hole of
    // 1000 has 3096 present. Descriptors and page-block flags are sized from the span, usable
    // memory from the present pages.
    unsigned long absent = size ? __absent_pages_in_range(0, zone_start_pfn, zone_end_pfn) : 0;
    z->zone_start_pfn = size ? zone_start_pfn : 0;
    z->spanned_pages = size;
    z->present_pages = size - absent;
    totalpages += size;
    realtotalpages += size - absent;
  }
  pgdat->node_spanned_pages = totalpages;
  pgdat->node_present_pages = realtotalpages;
  pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

__init void alloc_node_mem_map(pglist_data *pgdat) {
  if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
    return;
  // The array covers whole page blocks, so a buddy's descriptor always exists.
  unsigned long start = round_down(pgdat->node_start_pfn, pageblock_nr_pages);
  unsigned long end = round_up(pgdat->node_start_pfn + pgdat->node_spanned_pages, pageblock_nr_pages);
  unsigned long size = (end - start) * sizeof(page);
  page *map = static_cast<page *>(__alloc_bootmem_node_nopanic(pgdat, size, 32, 0x1000000));
  if (!map)
    panic("Failed to allocate memory map for node %d", pgdat->node_id);
  // Undoes the rounding, so that node_mem_map describes the node's first frame. With 1024-page
  // blocks and a node starting at frame 0x80200, the array begins at 0x80000 and node_mem_map lies
  // 0x200 entries into it.
  pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
  // Shifted back by the first frame number so that mem_map can be indexed by frame number
  // directly. Only indexes inside the allocated array are valid.
  mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
  pr_debug("free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", pgdat->node_id,
           reinterpret_cast<unsigned long>(pgdat), reinterpret_cast<unsigned long>(pgdat->node_mem_map));
}

__init unsigned long calc_memmap_size(unsigned long spanned_pages) {
  return PAGE_ALIGN(spanned_pages * sizeof(page)) >> PAGE_SHIFT;
}

__init void setup_usemap(zone *z) {
  // The start's offset within its block is added so that a partial first block is counted. With
  // 1024-page blocks, a zone starting at frame 512 and spanning 1024 frames touches two blocks,
  // though its size alone suggests one.
  unsigned long zonesize = z->spanned_pages + (z->zone_start_pfn & (pageblock_nr_pages - 1));
  unsigned long blocks = round_up(zonesize, pageblock_nr_pages) >> pageblock_order;
  // The bit count is rounded to a multiple of 32 because the flags are stored as whole u32 words.
  unsigned long bytes = round_up(blocks * NR_PAGEBLOCK_BITS, 32) / 8;
  z->pageblock_flags = static_cast<u32 *>(__alloc_bootmem_node_nopanic(z->zone_pgdat, bytes, 32, 0x1000000));
  if (!z->pageblock_flags)
    panic("Failed to allocate page-block flags of zone %s", z->name);
  // The base may lie below the zone's own first frame. Its descriptor exists because
  // alloc_node_mem_map rounds the array down in the same way.
  z->pageblock_base = pfn_to_page(round_down(z->zone_start_pfn, pageblock_nr_pages));
}

__init void init_currently_empty_zone(zone *z, unsigned long zone_start_pfn) {
  pglist_data *pgdat = z->zone_pgdat;
  int idx = zone_idx(z);
  // nr_zones is the highest set-up index plus one, not a count, so an empty zone below a used one
  // is still included.
  if (idx + 1 > pgdat->nr_zones)
    pgdat->nr_zones = idx + 1;
  z->zone_start_pfn = zone_start_pfn;
  for (free_area &area : z->free_area) {
    for (list_head &l : area.free_list)
      INIT_LIST_HEAD(&l);
    area.nr_free = 0;
  }
  z->initialized = 1;
}

// The size must not be 0, or end_pfn - 1 would fall below the start; free_area_init_core skips
// empty zones before the call. Frames in holes get a descriptor as well.
__init void memmap_init_zone(unsigned long size, int zone_idx, unsigned long start_pfn) {
  unsigned long end_pfn = start_pfn + size;
  if (highest_memmap_pfn < end_pfn - 1)
    highest_memmap_pfn = end_pfn - 1;
  for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
    page *p = pfn_to_page(pfn);
    set_page_zone(p, zone_idx);
    // Every frame starts with one reference and so counts as in use until it is handed to the
    // allocator.
    set_page_count(p, 1);
    page_mapcount_reset(p);
    INIT_LIST_HEAD(&p->lru);
    // Every block starts as Movable.
    if (!(pfn & (pageblock_nr_pages - 1)))
      set_pageblock_migratetype(p, MIGRATE_MOVABLE);
  }
}

__init void free_area_init_core(pglist_data *pgdat) {
  // Empty wait queues (their lock is empty on one processor).
  INIT_LIST_HEAD(&pgdat->kswapd_wait.head);
  INIT_LIST_HEAD(&pgdat->pfmemalloc_wait.head);
  INIT_LIST_HEAD(&pgdat->kcompactd_wait.head);
  lruvec_init(&pgdat->lruvec);
  pgdat->per_cpu_nodestats = boot_nodestats;

  for (int j = 0; j < MAX_NR_ZONES; j++) {
    zone *z = pgdat->node_zones + j;
    unsigned long size = z->spanned_pages;
    unsigned long freesize = z->present_pages;
    // Taken from the span, since holes inside the zone use up descriptors too.
    unsigned long memmap_pages = calc_memmap_size(size);

    z->name = zone_names[j];
    z->zone_pgdat = pgdat;
    if (freesize >= memmap_pages) {
      freesize -= memmap_pages;
      if (memmap_pages)
        pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
      // The free size is left as it is here, because subtracting would wrap it below zero.
      pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
    }
    if (j == 0 && freesize > dma_reserve) {
      freesize -= dma_reserve;
      pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    nr_kernel_pages += freesize;
    nr_all_pages += freesize;
    // A first estimate: the boot hand-over counts the frames again.
    z->managed_pages = freesize;
    // Both zones share this one record until real per-CPU records exist; build_all_zonelists
    // prepares its lists and limits.
    z->pageset = &boot_pageset;
    if (z->present_pages)
      pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", z->name, z->present_pages,
               static_cast<unsigned>(zone_batchsize(z)));
    // An empty zone still has its name, node and pageset set above, but gets no flags or free
    // lists and does not raise nr_zones.
    if (!size)
      continue;
    // The flag array must exist before memmap_init_zone, which marks the page blocks as Movable.
    setup_usemap(z);
    init_currently_empty_zone(z, z->zone_start_pfn);
    memmap_init_zone(size, j, z->zone_start_pfn);
  }
}

__init void free_area_init_node(int nid, unsigned long node_start_pfn) {
  pglist_data *pgdat = NODE_DATA(nid);
  WARN_ON_ONCE(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
  pgdat->node_id = nid;
  pgdat->node_start_pfn = node_start_pfn;
  pgdat->per_cpu_nodestats = nullptr;

  unsigned long start_pfn, end_pfn;
  get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
  pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid, pfn_phys(start_pfn),
          end_pfn ? pfn_phys(end_pfn) - 1 : 0ull);
  // The order matters: the spans decide the size of the memory map, and free_area_init_core needs
  // that map for every pfn_to_page.
  calculate_node_totalpages(pgdat, start_pfn, end_pfn);
  alloc_node_mem_map(pgdat);
  free_area_init_core(pgdat);
}

}  // namespace

__init void free_area_init_nodes(unsigned long *max_zone_pfn) {
  unsigned long start_pfn = find_min_pfn_for_node(MAX_NUMNODES);
  arch_zone_lowest_possible_pfn[ZONE_NORMAL] = start_pfn;
  // The max keeps the end from falling below the start; a limit below the first frame gives an
  // empty zone, printed as "empty" below.
  arch_zone_highest_possible_pfn[ZONE_NORMAL] = max(max_zone_pfn[ZONE_NORMAL], start_pfn);

  memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
  // Needs the Normal bounds set above, from which it picks movable_zone and the first usable
  // frame.
  find_zone_movable_pfns_for_nodes();

  pr_info("Zone ranges:\n");
  pr_info("  %-8s ", zone_names[ZONE_NORMAL]);
  if (arch_zone_lowest_possible_pfn[ZONE_NORMAL] == arch_zone_highest_possible_pfn[ZONE_NORMAL])
    pr_cont("empty\n");
  else
    pr_cont("[mem %#018llx-%#018llx]\n", pfn_phys(arch_zone_lowest_possible_pfn[ZONE_NORMAL]),
            pfn_phys(arch_zone_highest_possible_pfn[ZONE_NORMAL]) - 1);
  pr_info("Movable zone start for each node\n");
  if (zone_movable_pfn[0])
    pr_info("  Node %d: %#018llx\n", 0, pfn_phys(zone_movable_pfn[0]));
  pr_info("Early memory node ranges\n");
  {
    unsigned long s, e;
    int nid, i;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid)
        pr_info("  node %3d: [mem %#018llx-%#018llx]\n", nid, pfn_phys(s), pfn_phys(e) - 1);
  }
  free_area_init_node(0, find_min_pfn_for_node(0));
}

// ---- Zone list -------------------------------------------------------------------

void build_zonelists(pglist_data *pgdat) {
  zoneref *zref = pgdat->node_zonelists[0]._zonerefs;
  // The highest zone comes first, so a request that may use Movable tries it before falling back
  // to Normal. Zones without managed pages are left out, and the null entry after the loop ends
  // the list.
  for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
    zone *z = pgdat->node_zones + i;
    if (!managed_zone(z))
      continue;
    zref->zone = z;
    zref->zone_idx = i;
    zref++;
  }
  zref->zone = nullptr;
  zref->zone_idx = 0;
}

void build_all_zonelists(pglist_data *) {
  pglist_data *pgdat = &contig_page_data;
  if (system_state == SYSTEM_BOOTING) {
    build_zonelists(pgdat);
    // Until the real per-CPU records exist every free goes straight back.
    for (list_head &l : boot_pageset.lists)
      INIT_LIST_HEAD(&l);
    boot_pageset.count = 0;
    boot_pageset.high = 0;
    boot_pageset.batch = 1;
  } else {
    // Once the system is running, an interrupt could otherwise allocate from a half-written list.
    irq_save_guard guard;
    build_zonelists(pgdat);
  }
  // Must follow the rebuild, because the count walks the new list.
  vm_total_pages = nr_free_pagecache_pages();
  // Grouping needs at least one page block per migrate type.
  page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
  pr_info("Built %i zonelists, mobility grouping %s.  Total pages: %ld\n", 1,
          page_group_by_mobility_disabled ? "off" : "on", static_cast<long>(vm_total_pages));
}

// Adds up what each zone has above its high watermark, over the zones up to index offset. A zone
// with 30000 managed pages and a high mark of 400 gives 29600; one at or below its mark gives
// nothing, which also avoids an unsigned wrap.
unsigned long nr_free_zone_pages(int offset) {
  unsigned long sum = 0;
  zoneref *zref;
  zone *z;
  for_each_zone_zonelist(z, zref, &contig_page_data.node_zonelists[0], offset) {
    unsigned long size = z->managed_pages;
    unsigned long high = high_wmark_pages(z);
    if (size > high)
      sum += size - high;
  }
  return sum;
}

unsigned long nr_free_buffer_pages() { return nr_free_zone_pages(ZONE_NORMAL); }
unsigned long nr_free_pagecache_pages() { return nr_free_zone_pages(ZONE_MOVABLE); }

// ---- Watermarks and reserves -----------------------------------------------------

void calculate_totalreserve_pages() {
  pglist_data *pgdat = &contig_page_data;
  unsigned long reserve_pages = 0;
  pgdat->totalreserve_pages = 0;
  for (int i = 0; i < MAX_NR_ZONES; i++) {
    zone *z = pgdat->node_zones + i;
    long max = 0;
    for (int j = i; j < MAX_NR_ZONES; j++)
      if (z->lowmem_reserve[j] > max)
        max = z->lowmem_reserve[j];
    // The largest reserve held against this or a higher zone, plus the high watermark: reserves of
    // 0 and 512 with a mark of 300 give 812. The cap keeps a small zone from reserving more than
    // it has.
    unsigned long reserve = static_cast<unsigned long>(max) + high_wmark_pages(z);
    if (reserve > z->managed_pages)
      reserve = z->managed_pages;
    pgdat->totalreserve_pages += reserve;
    reserve_pages += reserve;
  }
  totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve() {
  pglist_data *pgdat = &contig_page_data;
  zone *normal = &pgdat->node_zones[ZONE_NORMAL];
  zone *movable = &pgdat->node_zones[ZONE_MOVABLE];
  normal->lowmem_reserve[ZONE_NORMAL] = 0;
  // Also keeps the division below from dividing by zero.
  if (sysctl_lowmem_reserve_ratio[0] < 1)
    sysctl_lowmem_reserve_ratio[0] = 1;
  // Pages of Normal kept back from requests that could have used Movable: 16384 managed Movable
  // pages at a ratio of 32 reserve 512.
  normal->lowmem_reserve[ZONE_MOVABLE] =
      static_cast<long>(movable->managed_pages / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[0]));
  movable->lowmem_reserve[ZONE_MOVABLE] = 0;
  calculate_totalreserve_pages();
}

void setup_per_zone_wmarks() {
  // Kilobytes to pages: with 4 KiB pages, 1024 becomes 256.
  unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
  unsigned long lowmem_pages = 0;
  for_each_zone(z) lowmem_pages += z->managed_pages;

  for_each_zone(z) {
    irq_save_guard guard;
    // Each zone carries a part of the minimum in proportion to its managed pages. The product is
    // formed in 64 bits because it can exceed 32, and a system with no managed pages gets 0
    // instead of a division by zero.
    u64 tmp = lowmem_pages ? div_u64(static_cast<u64>(pages_min) * z->managed_pages, static_cast<u32>(lowmem_pages)) : 0;
    unsigned long m = z->managed_pages;
    // Dividing first keeps the product small, and the remainder is scaled separately so that
    // little is lost. For 123456 pages and a factor of 10 this gives 120 + 3 = 123.
    unsigned long scaled = (m / 10000) * static_cast<unsigned long>(watermark_scale_factor) +
                           (m % 10000) * static_cast<unsigned long>(watermark_scale_factor) / 10000;
    // The gap between marks is the larger of a quarter of the minimum and the scaled share. A
    // single zone of 30000 pages with a minimum of 256 has 64 against 30, so the marks are 256,
    // 320 and 384.
    unsigned long step = max(static_cast<unsigned long>(tmp >> 2), scaled);
    z->watermark[WMARK_MIN] = static_cast<unsigned long>(tmp);
    z->watermark[WMARK_LOW] = static_cast<unsigned long>(tmp) + step;
    z->watermark[WMARK_HIGH] = static_cast<unsigned long>(tmp) + 2 * step;
  }
  calculate_totalreserve_pages();
}

int init_per_zone_wmark_min() {
  unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
  // The reserve grows with the square root of memory, so it takes a smaller share of larger
  // systems: 131072 KiB gives the root of 2097152, which is 1448 KiB. The clamp applies only when
  // the value is adopted.
  int new_min_free_kbytes = static_cast<int>(int_sqrt(lowmem_kbytes * 16));
  if (new_min_free_kbytes > user_min_free_kbytes) {
    min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
  } else {
    pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
            new_min_free_kbytes, user_min_free_kbytes);
  }
  setup_per_zone_wmarks();
  // Runs after the watermarks and recomputes the total reserve, which the call above worked out
  // with the earlier lowmem reserves.
  setup_per_zone_lowmem_reserve();
  return 0;
}
postcore_initcall(init_per_zone_wmark_min);

// ---- After boot -------------------------------------------------------------------

void page_alloc_init_late() {
  memblock_discard();
  for_each_populated_zone(z) set_zone_contiguous(z);
}

// ---- The "Memory:" line -------------------------------------------------------------

void mem_init_print_info(const char *str) {
  unsigned long physpages = contig_page_data.node_present_pages;
  unsigned long codesize = _etext - _stext;
  unsigned long datasize = _edata - _sdata;
  unsigned long rosize = __end_rodata - __start_rodata;
  unsigned long bss_size = __bss_stop - __bss_start;
  unsigned long init_data_size = __init_end - __init_begin;
  unsigned long init_code_size = _einittext - _sinittext;

  // Sections may lie inside one another: count each byte once.
  auto adj_init_size = [](const char *start, const char *end, unsigned long &size, const char *pos,
                          unsigned long adj) {
    // The size test keeps the unsigned subtraction from wrapping; a section is taken off only if
    // it starts inside the outer one.
    if (start <= pos && pos < end && size > adj)
      size -= adj;
  };
  // Taking the init code out of the init data lets the line below print their sum as "init"
  // without counting the code twice.
  adj_init_size(__init_begin, __init_end, init_data_size, _sinittext, init_code_size);
  adj_init_size(_stext, _etext, codesize, _sinittext, init_code_size);
  adj_init_size(_sdata, _edata, datasize, __init_begin, init_data_size);
  adj_init_size(_stext, _etext, codesize, __start_rodata, rosize);
  adj_init_size(_sdata, _edata, datasize, __start_rodata, rosize);

  pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
          "%luK reserved, %luK cma-reserved%s%s)\n",
          nr_free_pages() << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10,
          rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
          (physpages - totalram_pages) << (PAGE_SHIFT - 10), 0ul, str ? ", " : "", str ? str : "");
}

// ---- Large hash tables -----------------------------------------------------------

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned *hash_shift, unsigned *hash_mask,
                              unsigned long low_limit, unsigned long high_limit) {
  // Kept in 64 bits because the memory size in bytes, from which the default is made, may not fit
  // an unsigned long.
  unsigned long long max = high_limit;
  unsigned long log2qty, size;
  void *table = nullptr;

  if (!numentries) {
    // By default there is one entry per 2^scale bytes of kernel memory, after rounding up to whole
    // MiB. With 4 KiB pages, 32768 pages and a scale of 14 give 32768 >> 2 = 8192 entries.
    numentries = round_up(nr_kernel_pages, (1ul << 20) >> PAGE_SHIFT);
    if (scale > static_cast<int>(PAGE_SHIFT))
      numentries >>= (scale - PAGE_SHIFT);
    else
      numentries <<= (PAGE_SHIFT - scale);
    if (flags & HASH_SMALL) {
      WARN_ON(!(flags & HASH_EARLY));
      // With HASH_SMALL, *hash_shift is also an input, the smallest allowed log2 of the entry
      // count, so the pointer must not be null and must hold a value.
      if (!(numentries >> *hash_shift)) {
        numentries = 1ul << *hash_shift;
        BUG_ON(!numentries);
      }
    } else if (numentries * bucketsize < PAGE_SIZE) {
      numentries = PAGE_SIZE / bucketsize;
    }
  }
  // Rounds up to a power of two: 5000 becomes 8192, and 8192 stays since 1 is subtracted first. 0
  // and 1 are handled apart, giving one entry.
  numentries = numentries <= 1 ? 1 : 1ul << fls(static_cast<unsigned>(numentries - 1));

  if (max == 0) {
    // Without a limit from the caller, the table may take at most one sixteenth of memory.
    max = (static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) >> 4;
    do_div(max, static_cast<u32>(bucketsize));
  }
  max = min(max, 0x80000000ull);
  if (numentries < low_limit)
    numentries = low_limit;
  // Applied after the lower limit, so the upper one wins if they conflict.
  if (numentries > max)
    numentries = static_cast<unsigned long>(max);

  // Rounds down, because a limit need not be a power of two: 7000 gives 12, or 4096 entries.
  log2qty = static_cast<unsigned long>(fls(static_cast<unsigned>(numentries)) - 1);
  gfp_t gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
  // Each failed try halves the table, down to about a page; if that fails too, the boot stops in
  // the panic below. log2qty drops only when another try follows, so it always matches the last
  // size tried.
  do {
    size = bucketsize << log2qty;
    if (flags & HASH_EARLY)
      table = __alloc_bootmem_nopanic(size, 32, 0x1000000);
    else if (get_order(size) < static_cast<int>(MAX_ORDER))
      table = alloc_pages_exact(size, gfp_flags);
  } while (!table && size > PAGE_SIZE && --log2qty);

  if (!table)
    panic("Failed to allocate %s hash table\n", tablename);

  pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1l << log2qty,
          fls(static_cast<unsigned>(size)) - 1 - static_cast<int>(PAGE_SHIFT), size);
  if (hash_shift)
    *hash_shift = static_cast<unsigned>(log2qty);
  // The count is a power of two, so count - 1 works as a mask: 8192 entries give 0x1fff.
  if (hash_mask)
    *hash_mask = static_cast<unsigned>((1ul << log2qty) - 1);
  return table;
}

}  // namespace zavik
