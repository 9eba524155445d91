// Workingset detection: an evicted file page leaves a shadow entry holding
// an eviction timestamp, and a page read back within the size of the active
// list since then starts active. Tree nodes holding only shadow entries are
// bounded by a shrinker.
#include <zavik/bitops.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/list_lru.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/radix-tree.h>
#include <zavik/shrinker.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>

namespace zavik {

namespace {

// Two bits of an entry mark it exceptional; the timestamp takes the rest.
constexpr unsigned EVICTION_SHIFT = RADIX_TREE_EXCEPTIONAL_SHIFT;
constexpr unsigned TIMESTAMP_BITS = 32 - EVICTION_SHIFT;
constexpr u32 EVICTION_MASK = ~0u >> EVICTION_SHIFT;

unsigned int bucket_order;

// FIXME: the clock belongs to the node's LRU vector once the page LRU lists
// exist; with one node a single counter is the same clock.
u32 eviction_clock;

u32 clock_advance() {
  irq_save_guard guard;
  return ++eviction_clock;
}

}  // namespace

list_lru shadow_node_lru;

unsigned long count_shadow_nodes(shrinker *, shrink_control *sc) {
  unsigned long nodes;
  {
    irq_save_guard guard;
    nodes = list_lru_count_one(&shadow_node_lru, sc->nid, nullptr);
  }
  unsigned long cache = static_cast<unsigned long>(global_node_page_state(NR_ACTIVE_FILE) +
                                                   global_node_page_state(NR_INACTIVE_FILE));
  // One node of 64 slots per 8 pages of file cache.
  unsigned long max_nodes = cache >> (RADIX_TREE_MAP_SHIFT - 3);
  return nodes > max_nodes ? nodes - max_nodes : 0;
}

// FIXME: freeing shadow nodes needs the page cache's mappings (their shadow
// counts and trees); until they exist no node joins the list, so the walk
// finds nothing to free.
unsigned long scan_shadow_nodes(shrinker *, shrink_control *) { return 0; }

namespace {

shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE,
    .list = {},
    .nr_deferred = nullptr,
};

}  // namespace

unsigned int workingset_bucket_order(unsigned long ram_pages, int *max_order) {
  int order = ram_pages > 1 ? fls(static_cast<unsigned int>(ram_pages - 1)) : 0;
  *max_order = order;
  return order > static_cast<int>(TIMESTAMP_BITS) ? static_cast<unsigned>(order) - TIMESTAMP_BITS : 0;
}

void *workingset_eviction(address_space *, page *) {
  u32 eviction = clock_advance() >> bucket_order;
  uintptr_t shadow = (static_cast<uintptr_t>(eviction & EVICTION_MASK) << EVICTION_SHIFT) | RADIX_TREE_EXCEPTIONAL_ENTRY;
  return reinterpret_cast<void *>(shadow);
}

bool workingset_refault(void *shadow) {
  u32 eviction = static_cast<u32>(reinterpret_cast<uintptr_t>(shadow) >> EVICTION_SHIFT) << bucket_order;
  u32 refault = __atomic_load_n(&eviction_clock, __ATOMIC_RELAXED);
  unsigned long active_file = static_cast<unsigned long>(global_node_page_state(NR_ACTIVE_FILE));
  // The unsigned difference stays right across the counter's wrap.
  u32 distance = (refault - eviction) & EVICTION_MASK;
  mod_node_page_state(&contig_page_data, WORKINGSET_REFAULT, 1);
  if (distance <= active_file) {
    mod_node_page_state(&contig_page_data, WORKINGSET_ACTIVATE, 1);
    return true;
  }
  return false;
}

void workingset_activation(page *) { clock_advance(); }

int __init workingset_init() {
  int max_order;
  bucket_order = workingset_bucket_order(totalram_pages, &max_order);
  pr_info("workingset: timestamp_bits=%d max_order=%d bucket_order=%u\n", TIMESTAMP_BITS, max_order,
          bucket_order);
  int ret = list_lru_init_memcg(&shadow_node_lru);
  if (ret)
    return ret;
  ret = register_shrinker(&workingset_shadow_shrinker);
  if (ret)
    list_lru_destroy(&shadow_node_lru);
  return ret;
}
device_initcall(workingset_init);

}  // namespace zavik
