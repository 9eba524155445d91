// List LRUs: per-node lists of objects with item counts and a walk that hands
// each item to a callback deciding its fate. The lists have no lock of their
// own: callers mask interrupts where an interrupt could touch the list.
#pragma once

#include <zavik/gfp.h>
#include <zavik/list.h>
#include <zavik/spinlock.h>
#include <zavik/types.h>

namespace zavik {

struct lock_class_key;

// What a walk callback did with its item.
enum walk_status {
  WALK_REMOVED = 0,        // isolated the item (list_lru_isolate or _move)
  WALK_REMOVED_RETRY = 1,  // isolated it and gave up the protection: restart
  WALK_ROTATE = 2,         // move the item to the tail
  WALK_SKIP = 3,           // leave it
  WALK_RETRY = 4,          // not removed, protection given up: restart
};

// One node's list. nr_items moves with the list; node_nr_items lags by the
// items a walk callback isolated until the walk accounts for them.
struct list_lru_one {
  list_head list;
  s32 nr_items;
};

struct list_lru_node {
  list_lru_one lru;
  s32 nr_items;
};

struct list_lru {
  list_lru_node *node;  // MAX_NUMNODES records, NULL until initialised
};

// The callback: item, its list, the list's lock (none here), its argument.
using list_lru_walk_cb = walk_status (*)(list_head *item, list_lru_one *list, spinlock_t *lock, void *cb_arg);

// 0, or -ENOMEM when the node records cannot be had.
[[nodiscard]] int __list_lru_init(list_lru *lru, bool memcg_aware, lock_class_key *key);
inline int list_lru_init(list_lru *lru) { return __list_lru_init(lru, false, nullptr); }
inline int list_lru_init_memcg(list_lru *lru) { return __list_lru_init(lru, true, nullptr); }
// Frees the node records; nothing for a list never initialised.
void list_lru_destroy(list_lru *lru);

// Appends item at the tail unless its link is already on a list.
bool list_lru_add(list_lru *lru, list_head *item);
// Unlinks item (and reinitialises the link) when it is on a list.
bool list_lru_del(list_lru *lru, list_head *item);

unsigned long list_lru_count_one(list_lru *lru, int nid, void *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
inline unsigned long list_lru_count(list_lru *lru) { return list_lru_count_node(lru, 0); }

// For callbacks: unlink item, or move it to the head of a private list.
void list_lru_isolate(list_lru_one *list, list_head *item);
void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head);

// Hands items from the head to isolate until *nr_to_walk is used up (each
// call costs one); returns how many were isolated. A callback result outside
// walk_status is fatal.
unsigned long list_lru_walk_one(list_lru *lru, int nid, void *memcg, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
inline unsigned long list_lru_walk(list_lru *lru, list_lru_walk_cb isolate, void *cb_arg, unsigned long nr_to_walk) {
  return list_lru_walk_node(lru, 0, isolate, cb_arg, &nr_to_walk);
}

}  // namespace zavik
