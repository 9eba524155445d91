// List LRUs: the per-node object lists behind the dentry, inode and
// shadow-node caches, and the walk their shrinkers free objects with.
#include <zavik/bug.h>
#include <zavik/errno.h>
#include <zavik/list_lru.h>
#include <zavik/memblock.h>
#include <zavik/slab.h>

namespace zavik {

namespace {

// Puts objects on doubly linked lists, one per node, and keeps two counts of them: one in the list
// and one in the node entry around it. Adding and deleting change both counts. During a walk the
// work is shared: the callback unlinks the item through list_lru_isolate or list_lru_isolate_move,
// which lower the list's count, and list_lru_walk_one lowers the node's count when the callback
// returns a removed status. A callback that does one without the other leaves the two counts
// apart.
list_lru_one *list_of(list_lru *lru, int nid) { return &lru->node[nid].lru; }

}  // namespace

int __list_lru_init(list_lru *lru, bool, lock_class_key *) {
  lru->node = static_cast<list_lru_node *>(kcalloc(MAX_NUMNODES, sizeof(list_lru_node), GFP_KERNEL));
  if (!lru->node)
    return -ENOMEM;
  // kcalloc has zeroed the counters, but an empty list head must point to itself.
  for (int i = 0; i < MAX_NUMNODES; i++)
    INIT_LIST_HEAD(&lru->node[i].lru.list);
  return 0;
}

void list_lru_destroy(list_lru *lru) {
  if (!lru->node)
    return;
  kfree(lru->node);
  lru->node = nullptr;
}

bool list_lru_add(list_lru *lru, list_head *item) {
  // An item linked to itself is on no list, so its links must be initialised before the first add;
  // a second add returns false and counts nothing.
  if (!list_empty(item))
    return false;
  list_lru_node *n = &lru->node[0];
  list_add_tail(item, &n->lru.list);
  n->lru.nr_items++;
  n->nr_items++;
  return true;
}

bool list_lru_del(list_lru *lru, list_head *item) {
  if (list_empty(item))
    return false;
  list_lru_node *n = &lru->node[0];
  list_del_init(item);
  n->lru.nr_items--;
  n->nr_items--;
  return true;
}

unsigned long list_lru_count_one(list_lru *lru, int nid, void *) {
  return static_cast<unsigned long>(list_of(lru, nid)->nr_items);
}

unsigned long list_lru_count_node(list_lru *lru, int nid) {
  return static_cast<unsigned long>(lru->node[nid].nr_items);
}

void list_lru_isolate(list_lru_one *list, list_head *item) {
  list_del_init(item);
  list->nr_items--;
}

void list_lru_isolate_move(list_lru_one *list, list_head *item, list_head *head) {
  list_move(item, head);
  list->nr_items--;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, void *, list_lru_walk_cb isolate, void *cb_arg,
                                unsigned long *nr_to_walk) {
  list_lru_node *n = &lru->node[nid];
  list_lru_one *l = &n->lru;
  unsigned long isolated = 0;
restart:
  // next is read before the callback runs, because a removed or rotated item no longer leads to
  // its old neighbour.
  for (list_head *item = l->list.next, *next = item->next; item != &l->list; item = next, next = item->next) {
    // The budget counts every call, so a callback that keeps asking for a
    // restart cannot hold the walk for ever.
    if (!*nr_to_walk)
      break;
    --*nr_to_walk;
    switch (isolate(item, l, nullptr, cb_arg)) {
      case WALK_REMOVED_RETRY:
        isolated++;
        n->nr_items--;
        goto restart;
      case WALK_REMOVED:
        isolated++;
        n->nr_items--;
        break;
      case WALK_ROTATE:
        list_move_tail(item, &l->list);
        break;
      case WALK_SKIP:
        break;
      case WALK_RETRY:
        // Nothing was removed or counted, but the saved next may be stale, so the walk starts from
        // the head again.
        goto restart;
      default:
        BUG();
    }
  }
  return isolated;
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk) {
  return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

}  // namespace zavik
