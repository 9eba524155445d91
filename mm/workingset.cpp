// Workingset detection: an evicted file page leaves a shadow entry holding
// an eviction timestamp, and a page read back within the size of the active
// list since then starts active. Tree nodes holding only shadow entries are
// bounded by a shrinker.
#include <zavik/bitops.h>
#include <zavik/bug.h>
#include <zavik/init.h>
#include <zavik/irqflags.h>
#include <zavik/list_lru.h>
#include <zavik/mm_types.h>
#include <zavik/mmzone.h>
#include <zavik/printk.h>
#include <zavik/pagemap.h>
#include <zavik/radix-tree.h>
#include <zavik/sched.h>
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

// The workingset clock of the one node's LRU lists.
atomic_t *eviction_clock() { return &node_lruvec(&contig_page_data)->eviction_clock; }

u32 clock_advance() { return static_cast<u32>(atomic_inc_return(eviction_clock())); }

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

void workingset_update_node(radix_tree_node *node, void *priv) {
  auto *mapping = static_cast<address_space *>(priv);
  // tmpfs's exceptional entries are swap entries, not shadows to reclaim.
  if (shmem_mapping(mapping))
    return;
  // Nodes holding only shadow entries are tracked for the shrinker; a node
  // with a page, or an empty one about to be freed, is not.
  if (node->count && node->count == node->exceptional) {
    if (list_empty(&node->private_list))
      list_lru_add(&shadow_node_lru, &node->private_list);
  } else {
    if (!list_empty(&node->private_list))
      list_lru_del(&shadow_node_lru, &node->private_list);
  }
}

namespace {

walk_status shadow_lru_isolate(list_head *item, list_lru_one *lru, spinlock_t *, void *) {
  radix_tree_node *node = container_of(item, radix_tree_node, private_list);
  auto *mapping = container_of(node->root, address_space, page_tree);
  list_lru_isolate(lru, item);
  // Sanity: the node holds nothing but shadow entries of this mapping.
  if (WARN_ON_ONCE(!node->exceptional) || WARN_ON_ONCE(node->count != node->exceptional) ||
      WARN_ON_ONCE(!mapping->nrexceptional))
    goto out;
  for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    if (!node->slots[i])
      continue;
    if (WARN_ON_ONCE(!radix_tree_exceptional_entry(node->slots[i])))
      goto out;
    if (WARN_ON_ONCE(!node->exceptional))
      goto out;
    if (WARN_ON_ONCE(!mapping->nrexceptional))
      goto out;
    node->slots[i] = nullptr;
    node->exceptional--;
    node->count--;
    mapping->nrexceptional--;
  }
  if (WARN_ON_ONCE(node->exceptional))
    goto out;
  mod_node_page_state(&contig_page_data, WORKINGSET_NODERECLAIM, 1);
  __radix_tree_delete_node(&mapping->page_tree, node, workingset_update_node, mapping);
out:
  // Let interrupts in between nodes.
  local_irq_enable();
  cond_resched();
  local_irq_disable();
  return WALK_REMOVED_RETRY;
}

}  // namespace

unsigned long scan_shadow_nodes(shrinker *, shrink_control *sc) {
  irq_save_guard guard;
  return list_lru_walk_one(&shadow_node_lru, sc->nid, nullptr, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
}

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
  u32 refault = static_cast<u32>(atomic_read(eviction_clock()));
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
