// Shrinkers: caches that reclaim cannot see on its page lists register one,
// and reclaim asks each to free a share of its objects proportional to the
// share of pages it just scanned.
#pragma once

#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

// One request to a shrinker.
struct shrink_control {
  gfp_t gfp_mask;
  unsigned long nr_to_scan;  // objects to scan in this call
  unsigned long nr_scanned;  // nr_to_scan on entry; the callee may lower it
  int nid;                   // the node; 0 for shrinkers not node-aware
};

// scan_objects' answer when it cannot make progress in this context.
inline constexpr unsigned long SHRINK_STOP = ~0ul;

inline constexpr int DEFAULT_SEEKS = 2;
inline constexpr long SHRINK_BATCH = 128;

inline constexpr unsigned long SHRINKER_NUMA_AWARE = 1ul << 0;
inline constexpr unsigned long SHRINKER_MEMCG_AWARE = 1ul << 1;  // no effect: no memory groups

// Filled and kept by the cache owner.
struct shrinker {
  // Objects that could be freed now; 0 means nothing to do.
  unsigned long (*count_objects)(shrinker *, shrink_control *sc);
  // Frees up to sc->nr_to_scan objects: the number freed, or SHRINK_STOP.
  unsigned long (*scan_objects)(shrinker *, shrink_control *sc);
  int seeks;            // cost of re-creating an object; higher scans gentler
  long batch;           // objects per scan_objects call; 0 means SHRINK_BATCH
  unsigned long flags;  // SHRINKER_*
  list_head list;
  long *nr_deferred;  // scan work carried over, per node; NULL unless registered
};

// 0, or -ENOMEM when the deferred counts cannot be had.
[[nodiscard]] int register_shrinker(shrinker *s);
// Nothing for a shrinker that was never registered.
void unregister_shrinker(shrinker *s);

// Runs every shrinker once for nr_scanned of nr_eligible LRU pages just
// scanned; returns the objects freed (at least 1 when the walk could not run
// or stopped early for a registration).
unsigned long shrink_slab(gfp_t gfp_mask, int nid, unsigned long nr_scanned, unsigned long nr_eligible);
// shrink_slab until one round frees 10 objects or fewer.
void drop_slab_node(int nid);
void drop_slab();

}  // namespace zavik
