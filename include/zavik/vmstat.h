// Memory counters: 12 per zone, 28 for the node, and their global sums
// (vm_zone_stat, vm_node_stat). Every change updates the zone or node counter
// and the global one together, with interrupts masked; there are no per-CPU
// deltas on this one-processor system.
#pragma once

#include <zavik/irqflags.h>
#include <zavik/types.h>

namespace zavik {

struct zone;
struct pglist_data;

enum zone_stat_item {
  NR_FREE_PAGES,  // frames in the buddy lists (per-CPU lists do not count)
  NR_ZONE_INACTIVE_ANON,
  NR_ZONE_ACTIVE_ANON,
  NR_ZONE_INACTIVE_FILE,
  NR_ZONE_ACTIVE_FILE,
  NR_ZONE_UNEVICTABLE,
  NR_ZONE_WRITE_PENDING,
  NR_MLOCK,
  NR_PAGETABLE,
  NR_KERNEL_STACK_KB,  // KiB, not frames
  NR_BOUNCE,
  NR_FREE_CMA_PAGES,  // always 0
  NR_VM_ZONE_STAT_ITEMS
};

enum node_stat_item {
  NR_INACTIVE_ANON,
  NR_ACTIVE_ANON,
  NR_INACTIVE_FILE,
  NR_ACTIVE_FILE,
  NR_UNEVICTABLE,
  NR_SLAB_RECLAIMABLE,
  NR_SLAB_UNRECLAIMABLE,
  NR_ISOLATED_ANON,
  NR_ISOLATED_FILE,
  WORKINGSET_REFAULT,
  WORKINGSET_ACTIVATE,
  WORKINGSET_NODERECLAIM,
  NR_ANON_MAPPED,
  NR_FILE_MAPPED,
  NR_FILE_PAGES,
  NR_FILE_DIRTY,
  NR_WRITEBACK,
  NR_WRITEBACK_TEMP,
  NR_SHMEM,
  NR_SHMEM_THPS,
  NR_SHMEM_PMDMAPPED,
  NR_ANON_THPS,
  NR_UNSTABLE_NFS,
  NR_VMSCAN_WRITE,
  NR_VMSCAN_IMMEDIATE,
  NR_DIRTIED,
  NR_WRITTEN,
  NR_INDIRECTLY_RECLAIMABLE_BYTES,  // bytes; not shown in /proc/vmstat
  NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 12 && NR_VM_NODE_STAT_ITEMS == 28);

// The two write-back thresholds follow the counters in /proc/vmstat.
inline constexpr int NR_VMSTAT_ITEMS = int{NR_VM_ZONE_STAT_ITEMS} + int{NR_VM_NODE_STAT_ITEMS} + 2;
// Names in /proc/vmstat order (an empty name is not shown).
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];

extern long vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern long vm_node_stat[NR_VM_NODE_STAT_ITEMS];

// Call with interrupts masked.
void __mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void __mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
// The same, masking interrupts themselves.
void mod_zone_page_state(zone *z, zone_stat_item item, long delta);
void mod_node_page_state(pglist_data *pgdat, node_stat_item item, long delta);
inline void inc_zone_page_state_item(zone *z, zone_stat_item item) { mod_zone_page_state(z, item, 1); }

long zone_page_state(const zone *z, zone_stat_item item);
inline long global_zone_page_state(zone_stat_item item) { return vm_zone_stat[item] < 0 ? 0 : vm_zone_stat[item]; }
inline long global_node_page_state(node_stat_item item) { return vm_node_stat[item] < 0 ? 0 : vm_node_stat[item]; }

// The values of /proc/vmstat in table order (NR_VMSTAT_ITEMS words); each
// line is the name, a blank and the value as an unsigned 32-bit number.
void vmstat_snapshot(long *v);
// Fragmentation index x 1000 of the zone for a request of this order.
int fragmentation_index(zone *z, unsigned order);
// Frames available for new user allocations without swapping (never negative).
unsigned long si_mem_available();

// The memory summary of allocation failures, the OOM killer and SysRq.
void show_free_areas(unsigned int filter, void *nodemask);
// Prints a page descriptor, with reason when it is not NULL.
struct page;
void dump_page(page *p, const char *reason);
void __dump_page(page *p, const char *reason);

// Creates the work queue of per-CPU drains and /proc/vmstat.
void init_mm_internals();

}  // namespace zavik
