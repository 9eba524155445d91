// What the files of mm/ share among themselves: the allocation context and
// flags of the zone walk, the buddy helpers and the boot-time globals of the
// zone set-up.
#pragma once

#include <zavik/mmzone.h>
#include <zavik/sysctl.h>

namespace zavik {

// Internal allocation flags.
inline constexpr unsigned ALLOC_WMARK_MIN = WMARK_MIN;
inline constexpr unsigned ALLOC_WMARK_LOW = WMARK_LOW;
inline constexpr unsigned ALLOC_WMARK_HIGH = WMARK_HIGH;
inline constexpr unsigned ALLOC_WMARK_MASK = 3;
inline constexpr unsigned ALLOC_NO_WATERMARKS = 0x04;
inline constexpr unsigned ALLOC_OOM = 0x08;
inline constexpr unsigned ALLOC_HARDER = 0x10;
inline constexpr unsigned ALLOC_HIGH = 0x20;
inline constexpr unsigned ALLOC_CPUSET = 0x40;
inline constexpr unsigned ALLOC_CMA = 0x80;

// Built per allocation and passed to every step.
struct alloc_context {
  ::zavik::zonelist *zonelist;
  void *nodemask;
  zoneref *preferred_zoneref;
  int migratetype;
  int high_zoneidx;
  bool spread_dirty_pages;
};

page *get_page_from_freelist(gfp_t gfp_mask, unsigned order, int alloc_flags, const alloc_context *ac);
bool __zone_watermark_ok(zone *z, unsigned order, unsigned long mark, int classzone_idx,
                         unsigned alloc_flags, long free_pages);
int find_suitable_fallback(free_area *area, unsigned order, int migratetype, bool only_stealable,
                           bool *can_steal);
int move_freepages_block(zone *z, page *p, int migratetype, int *num_movable);
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force);
unsigned long __isolate_free_page(page *p, unsigned order);
void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned order, int migratetype);
void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp);

// Reports a frame in an impossible state (rate limited), keeps it out of
// circulation and taints the kernel.
void bad_page(page *p, const char *reason, unsigned long bad_flags);

// The per-CPU record every zone uses until setup_per_cpu_pageset.
extern per_cpu_pages boot_pageset;
int zone_batchsize(const zone *z);
void pageset_set_high_and_batch(zone *z, per_cpu_pages *pcp);
extern int percpu_pagelist_fraction;
// /proc/sys/vm/percpu_pagelist_fraction: 0 or at least 8; a change resizes every zone's list.
int percpu_pagelist_fraction_sysctl_handler(sysctl_table *table, int write, void __user *buffer, size_t *length,
                                            loff_t *ppos);

// Zone set-up globals read by the hash sizing and the "Memory:" line.
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern unsigned long zone_movable_pfn[1];
extern bool mirrored_kernelcore;

void calculate_totalreserve_pages();

// ---- Reclaim, compaction and the slow path ----------------------------------------

// show_mem's filter: only the nodes the allocation could use.
inline constexpr unsigned SHOW_MEM_FILTER_NODES = 0x1;

enum compact_result : int;
// Direct compaction over the zone list: the highest result of the zones.
compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned order, unsigned alloc_flags, const alloc_context *ac,
                                    int prio);
// Whether some zone could be compacted with its reclaimable frames freed.
bool compaction_zonelist_suitable(const alloc_context *ac, int order, unsigned alloc_flags);
// Takes the frames of a free block out of the buddy lists for another user.
void post_alloc_hook(page *p, unsigned order, gfp_t gfp_flags);
// The zone list of the node from the populated zones, highest first.
void build_zonelists(pglist_data *pgdat);

}  // namespace zavik
