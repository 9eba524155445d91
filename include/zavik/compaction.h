// Memory compaction: its results and priorities, the per-zone deferral of
// failing orders, and the entry points of the allocator, reclaim, the
// reclaim thread and the sysctls.
#pragma once

#include <zavik/mmzone.h>
#include <zavik/types.h>

namespace zavik {

struct sysctl_table;

enum compact_result : int {
  COMPACT_NOT_SUITABLE_ZONE,
  COMPACT_SKIPPED,  // not enough free frames to compact
  COMPACT_DEFERRED,
  COMPACT_NO_SUITABLE_PAGE,
  COMPACT_CONTINUE,
  COMPACT_COMPLETE,         // whole zone scanned, no success
  COMPACT_PARTIAL_SKIPPED,  // scanners met, zone not scanned from its ends
  COMPACT_CONTENDED,
  COMPACT_SUCCESS,
};

// Lower is more thorough.
enum compact_priority : int {
  COMPACT_PRIO_SYNC_FULL,
  MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
  COMPACT_PRIO_SYNC_LIGHT,
  MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
  DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
  COMPACT_PRIO_ASYNC,
  INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC,
};

inline constexpr unsigned COMPACT_MAX_DEFER_SHIFT = 6;
inline constexpr unsigned COMPACT_CLUSTER_MAX = 32;

// ---- Deferral of failing orders, per zone ------------------------------------------
// Each failure doubles the number of attempts skipped (up to 63); a success
// at an order lets that order and those below it run again.

// A run at order failed: skip the next 2^shift attempts at order or above.
inline void defer_compaction(zone *z, int order) {
  z->compact_considered = 0;
  z->compact_defer_shift++;
  if (order < z->compact_order_failed)
    z->compact_order_failed = order;
  if (z->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
    z->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

// Counts one attempt; true while it is to be skipped.
inline bool compaction_deferred(zone *z, int order) {
  unsigned long defer_limit = 1ul << z->compact_defer_shift;
  if (order < z->compact_order_failed)
    return false;
  if (++z->compact_considered > defer_limit)
    z->compact_considered = static_cast<unsigned>(defer_limit);
  return z->compact_considered < defer_limit;
}

// After a run at order (success: an allocation or a run succeeded).
inline void compaction_defer_reset(zone *z, int order, bool alloc_success) {
  if (alloc_success) {
    z->compact_considered = 0;
    z->compact_defer_shift = 0;
  }
  if (order >= z->compact_order_failed)
    z->compact_order_failed = order + 1;
}

// True when the order was deferred as long as it can be: clear the skip
// hints and try the whole zone afresh.
inline bool compaction_restarting(zone *z, int order) {
  if (order < z->compact_order_failed)
    return false;
  return z->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT && z->compact_considered >= 1u << COMPACT_MAX_DEFER_SHIFT;
}

// Whether compaction at order is worth running in the zone.
compact_result compaction_suitable(zone *z, int order, unsigned alloc_flags, int classzone_idx);
// Clears the skip bits of every zone that asked for it (the reclaim thread, before it sleeps).
void reset_isolation_suitable(pglist_data *pgdat);
void wakeup_kcompactd(pglist_data *pgdat, int order, int classzone_idx);
int kcompactd_run(int nid);
void kcompactd_stop(int nid);

// Compacts every populated zone as a whole (the compact_memory sysctl).
void compact_nodes();

extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
int sysctl_compaction_handler(sysctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos);
int sysctl_extfrag_handler(sysctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos);

// Movable pages that are not on an LRU list: the owner's mapping with bit 1.
struct page;
struct address_space;
void __SetPageMovable(page *p, address_space *mapping);
void __ClearPageMovable(page *p);
bool PageMovable(page *p);

}  // namespace zavik
