// Zones and the memory node. The one node (contig_page_data) has two zones:
// Normal, for any use, and Movable, empty unless "kernelcore=" or
// "movablecore=" carve it out of the top of RAM. Each zone keeps its free
// frames in a buddy system (blocks of 2^order frames, order 0 to 10, one list
// per order and migrate type) plus a per-CPU list of single frames, and tags
// every page block of 1024 frames with the migrate type that owns it.
//
// Free lists and counters are changed only with interrupts masked: the
// allocator is called from interrupt context.
#pragma once

#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/mm_types.h>
#include <zavik/types.h>
#include <zavik/vmstat.h>
#include <zavik/wait.h>

namespace zavik {

inline constexpr unsigned MAX_ORDER = 11;
inline constexpr unsigned pageblock_order = MAX_ORDER - 1;
inline constexpr unsigned long pageblock_nr_pages = 1ul << pageblock_order;

enum migratetype : int {
  MIGRATE_UNMOVABLE,
  MIGRATE_MOVABLE,
  MIGRATE_RECLAIMABLE,
  MIGRATE_PCPTYPES,  // the types with per-CPU lists
  MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
  MIGRATE_TYPES
};
// "Unmovable", "Movable", "Reclaimable", "HighAtomic".
extern const char *const migratetype_names[MIGRATE_TYPES];

// Page-block bits: the migrate type in the top 3 of each block's 4 bits,
// then the compaction skip bit.
inline constexpr unsigned PB_migrate_end = 2;
inline constexpr unsigned long MIGRATETYPE_MASK = 7;
inline constexpr unsigned PB_migrate_skip = 3;
inline constexpr unsigned NR_PAGEBLOCK_BITS = 4;

// Set at boot when fewer than 4096 frames can hold page cache: every block
// is then Unmovable and no type falls back by stealing.
extern int page_group_by_mobility_disabled;

inline int gfpflags_to_migratetype(gfp_t gfp_flags) {
  if (page_group_by_mobility_disabled)
    return MIGRATE_UNMOVABLE;
  return static_cast<int>((gfp_flags & (__GFP_MOVABLE | __GFP_RECLAIMABLE)) >> 3);
}

enum zone_type : int { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
enum zone_watermarks : int { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

struct free_area {
  list_head free_list[MIGRATE_TYPES];  // head frames of free blocks, per type
  unsigned long nr_free;               // blocks of this order, all types
};

struct per_cpu_pages {
  int count;  // frames on the lists
  int high;   // list total at which a batch is given back
  int batch;  // frames moved per refill or drain
  list_head lists[MIGRATE_PCPTYPES];
};

struct pglist_data;

// The LRU lists, by list index: a page's list follows from its flags.
enum lru_list : int {
  LRU_INACTIVE_ANON,
  LRU_ACTIVE_ANON,
  LRU_INACTIVE_FILE,
  LRU_ACTIVE_FILE,
  LRU_UNEVICTABLE,
  NR_LRU_LISTS
};
inline constexpr int LRU_BASE = LRU_INACTIVE_ANON;
inline constexpr int LRU_ACTIVE = 1;
inline constexpr int LRU_FILE = 2;
inline constexpr bool is_active_lru(lru_list lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

// The node's LRU lists (new pages at the head, reclaim takes from the tail),
// with the reclaim statistics (index 0 anon, 1 file) and the workingset
// clock. Changed only with interrupts masked.
struct lruvec {
  list_head lists[NR_LRU_LISTS];
  unsigned long recent_rotated[2];
  unsigned long recent_scanned[2];
  atomic_t eviction_clock;  // evictions and activations of file pages
  unsigned long refaults;
};

struct zone {
  unsigned long watermark[NR_WMARK];  // min, low, high, in frames
  unsigned long nr_reserved_highatomic;
  // Frames kept free against an allocation whose highest usable zone is i.
  long lowmem_reserve[MAX_NR_ZONES];
  pglist_data *zone_pgdat;
  per_cpu_pages *pageset;
  u32 *pageblock_flags;  // 4 bits per page block, first block in the top bits
  page *pageblock_base;  // descriptor of the first frame of the first block (zone start rounded down)
  unsigned long zone_start_pfn;
  unsigned long managed_pages;  // handed to the buddy allocator
  unsigned long spanned_pages;  // first to last frame, holes included
  unsigned long present_pages;  // frames that exist
  const char *name;
  int initialized;
  ::zavik::free_area free_area[MAX_ORDER];
  unsigned long flags;
  unsigned long compact_cached_free_pfn;
  unsigned long compact_cached_migrate_pfn[2];
  unsigned int compact_considered;
  unsigned int compact_defer_shift;
  int compact_order_failed;
  bool compact_blockskip_flush;
  bool contiguous;
  long vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
  ::zavik::zone *zone;
  int zone_idx;
};

// The populated zones from the highest index down, ended by a NULL zone of index 0.
struct zonelist {
  zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct bootmem_data;

struct pglist_data {
  zone node_zones[MAX_NR_ZONES];
  zonelist node_zonelists[1];
  int nr_zones;
  page *node_mem_map;
  bootmem_data *bdata;
  unsigned long node_start_pfn;
  unsigned long node_present_pages;
  unsigned long node_spanned_pages;
  int node_id;
  wait_queue_head kswapd_wait;
  wait_queue_head pfmemalloc_wait;
  task_struct *kswapd;
  int kswapd_order;
  int kswapd_classzone_idx;
  int kswapd_failures;
  int kcompactd_max_order;
  int kcompactd_classzone_idx;
  wait_queue_head kcompactd_wait;
  task_struct *kcompactd;
  unsigned long totalreserve_pages;
  ::zavik::lruvec lruvec;
  unsigned long flags;
  long *per_cpu_nodestats;
  long vm_stat[NR_VM_NODE_STAT_ITEMS];
};

// Bits of pglist_data.flags set by reclaim.
enum pgdat_flags : unsigned {
  NODE_CONGESTED,  // many pages under writeback to congested devices
  NODE_DIRTY,      // reclaim met many dirty file pages
  NODE_WRITEBACK,  // reclaim met many pages under writeback
};

extern pglist_data contig_page_data;
#define NODE_DATA(nid) (&::zavik::contig_page_data)

inline pglist_data *first_online_pgdat() { return &contig_page_data; }
inline lruvec *node_lruvec(pglist_data *pgdat) { return &pgdat->lruvec; }
// Empty lists, counters and clock (memory start-up).
inline void lruvec_init(lruvec *lv) {
  for (list_head &l : lv->lists)
    INIT_LIST_HEAD(&l);
  lv->recent_rotated[0] = lv->recent_rotated[1] = 0;
  lv->recent_scanned[0] = lv->recent_scanned[1] = 0;
  atomic_set(&lv->eviction_clock, 0);
  lv->refaults = 0;
}
inline pglist_data *next_online_pgdat(pglist_data *) { return nullptr; }
// The next zone of the node, NULL after the last.
inline zone *next_zone(zone *z) {
  pglist_data *pgdat = z->zone_pgdat;
  return z < pgdat->node_zones + MAX_NR_ZONES - 1 ? z + 1 : nullptr;
}
#define for_each_zone(z) \
  for (::zavik::zone *z = ::zavik::contig_page_data.node_zones; z; z = ::zavik::next_zone(z))
#define for_each_populated_zone(z) \
  for_each_zone(z) if (!::zavik::populated_zone(z)) {} else

inline int zone_idx(const zone *z) { return static_cast<int>(z - z->zone_pgdat->node_zones); }
inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
inline bool managed_zone(const zone *z) { return z->managed_pages != 0; }
inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
inline bool zone_spans_pfn(const zone *z, unsigned long pfn) {
  return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
inline unsigned long min_wmark_pages(const zone *z) { return z->watermark[WMARK_MIN]; }
inline unsigned long low_wmark_pages(const zone *z) { return z->watermark[WMARK_LOW]; }
inline unsigned long high_wmark_pages(const zone *z) { return z->watermark[WMARK_HIGH]; }

// The zone of a frame, from the zone bit of its descriptor.
inline int page_zonenum(const page *p) { return static_cast<int>(p->flags >> ZONES_PGSHIFT); }
// The zone bit is the top bit of the 32 flag bits: sign-extended it is all ones
// for the second zone, a mask for that zone's offset (cheaper than scaling).
static_assert(ZONES_PGSHIFT == 31 && MAX_NR_ZONES == 2);
inline zone *page_zone(const page *p) {
  s32 flags = static_cast<s32>(static_cast<u32>(p->flags));
  unsigned long offset = static_cast<unsigned long>(flags >> ZONES_PGSHIFT) & sizeof(zone);
  return reinterpret_cast<zone *>(reinterpret_cast<char *>(contig_page_data.node_zones) + offset);
}
inline void set_page_zone(page *p, int zone_idx) {
  p->flags = (p->flags & ~(1ul << ZONES_PGSHIFT)) | (static_cast<unsigned long>(zone_idx) << ZONES_PGSHIFT);
}

// The first zone-list entry at or after z whose zone index is at most highest_zoneidx.
// The node mask changes nothing with one node; the end entry (index 0) always stops the walk.
inline zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, void *) {
  while (z->zone_idx > highest_zoneidx)
    z++;
  return z;
}
#define for_each_zone_zonelist(zone_var, zref, zlist, highidx)                                    \
  for (zref = ::zavik::__next_zones_zonelist((zlist)->_zonerefs, highidx, nullptr);              \
       (zone_var = zref->zone) != nullptr; zref = ::zavik::__next_zones_zonelist(zref + 1, highidx, nullptr))

// Page-block tags.
unsigned long get_pfnblock_flags_mask(page *p, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn, unsigned long end_bitidx,
                             unsigned long mask);
inline int get_pageblock_migratetype(page *p) {
  return static_cast<int>(get_pfnblock_flags_mask(p, page_to_pfn(p), PB_migrate_end, MIGRATETYPE_MASK));
}
void set_pageblock_migratetype(page *p, int migratetype);

// Adds count (may be negative) to the zone's managed frames and totalram_pages.
void adjust_managed_page_count(page *p, long count);

// ---- Allocation and freeing ----------------------------------------------------

void free_hot_cold_page(page *p, bool cold);
void free_hot_cold_page_list(list_head *list, bool cold);
void __free_pages_ok(page *p, unsigned order);
void free_compound_page(page *p);
bool zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
                       unsigned alloc_flags);
bool zone_watermark_ok_safe(zone *z, unsigned order, unsigned long mark, int classzone_idx);
// Gives every frame of the zone's per-CPU list (all zones for NULL) back.
void drain_local_pages(zone *z);
void drain_all_pages(zone *z);
// The descriptor of start_pfn when [start_pfn, end_pfn) lies in the zone; else NULL.
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z);
// Marks the zone contiguous when every page block lies wholly inside it.
void set_zone_contiguous(zone *z);
void clear_zone_contiguous(zone *z);
// True when the frame lies inside a free buddy block.
bool is_free_buddy_page(page *p);
// Frames in the buddy lists of all zones.
unsigned long nr_free_pages();

// ---- Set-up ----------------------------------------------------------------------

// Sizes the zones from the memory-block table and builds the descriptor
// array; max_zone_pfn[i] is the end frame of zone i (0 for none).
void free_area_init_nodes(unsigned long *max_zone_pfn);
void build_all_zonelists(pglist_data *pgdat);
void page_alloc_init();
void setup_per_cpu_pageset();
void page_alloc_init_late();
// "Memory: %luK/%luK available (...)", with str added when given.
void mem_init_print_info(const char *str);
// Frames of both zones' managed memory above the high watermark (Normal only for 0).
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages();
unsigned long nr_free_pagecache_pages();

// Watermarks and reserves.
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern unsigned long totalreserve_pages;
int init_per_zone_wmark_min();
void setup_per_zone_wmarks();
void setup_per_zone_lowmem_reserve();

// Boot options "kernelcore" (a size, or "mirror") and "movablecore" (a size):
// how much memory stays out of, or goes into, the Movable zone.
int cmdline_parse_kernelcore(char *p);
// "stack_guard_gap=" and "norandmaps".
int cmdline_parse_stack_guard_gap(char *p);
int disable_randmaps(char *p);
int coredump_filter_setup(char *s);
int cmdline_parse_movablecore(char *p);

// Frames usable for the page cache when the zone list was built.
extern unsigned long vm_total_pages;

// Large hash tables sized from memory: flags HASH_EARLY (boot memory),
// HASH_SMALL, HASH_ZERO.
inline constexpr int HASH_EARLY = 1;
inline constexpr int HASH_SMALL = 2;
inline constexpr int HASH_ZERO = 4;
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned *hash_shift, unsigned *hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

}  // namespace zavik
