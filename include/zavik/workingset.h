// Workingset detection: shadow entries left by evicted file pages, and the
// refault test that decides whether a page read back starts active.
#pragma once

#include <zavik/list_lru.h>
#include <zavik/shrinker.h>
#include <zavik/types.h>

namespace zavik {

struct address_space;
struct page;

// The timestamp granularity for ram_pages pages of RAM (0 unless the
// eviction counter needs more than the 30 bits an entry holds); *max_order
// gets the bits needed.
unsigned int workingset_bucket_order(unsigned long ram_pages, int *max_order);
// Advances the clock for an evicted file page; returns its shadow entry.
void *workingset_eviction(address_space *mapping, page *p);
// Whether a page inserted where shadow was should start active.
bool workingset_refault(void *shadow);
// Advances the clock for a file page activated.
void workingset_activation(page *p);
// The page cache's node-update callback (priv is the mapping): keeps the
// nodes that hold only shadow entries on shadow_node_lru.
struct radix_tree_node;
void workingset_update_node(radix_tree_node *node, void *priv);
// Tree nodes of file mappings that hold only shadow entries.
extern list_lru shadow_node_lru;
// The shadow-node shrinker's operations.
unsigned long count_shadow_nodes(shrinker *s, shrink_control *sc);
unsigned long scan_shadow_nodes(shrinker *s, shrink_control *sc);
// Start-up: the bucket order, its line, the node list and the shrinker.
int workingset_init();

}  // namespace zavik
