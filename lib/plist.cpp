// Priority-sorted lists: insertion walks the ring of distinct priorities,
// not every node.
#include <zavik/bug.h>
#include <zavik/plist.h>

namespace zavik {

namespace {
inline plist_node *prio_next(const plist_node *n) {
  return list_entry(n->prio_list.next, plist_node, prio_list);
}
}  // namespace

void plist_add(plist_node *node, plist_head *head) {
  if (unlikely(!plist_node_empty(node)))
    warn_slowpath_null("lib/plist", 80);
  if (unlikely(!list_empty(&node->prio_list)))
    warn_slowpath_null("lib/plist", 81);

  list_head *node_next = &head->node_list;
  if (!plist_head_empty(head)) {
    plist_node *first = plist_first(head), *iter = first, *prev = nullptr;
    do {
      if (node->prio < iter->prio) {
        node_next = &iter->node_list;
        break;
      }
      prev = iter;
      iter = prio_next(iter);
    } while (iter != first);

    // The first of its priority joins the ring before the stop node (before
    // the first node, i.e. at the ring's end, when the walk went round).
    if (!prev || prev->prio != node->prio)
      list_add_tail(&node->prio_list, &iter->prio_list);
  }
  list_add_tail(&node->node_list, node_next);
}

void plist_del(plist_node *node, plist_head *head) {
  if (!list_empty(&node->prio_list)) {
    // The node leads its priority: the next node of the same priority, if
    // any, takes its place on the ring.
    if (node->node_list.next != &head->node_list) {
      plist_node *next = list_entry(node->node_list.next, plist_node, node_list);
      if (list_empty(&next->prio_list))
        list_add(&next->prio_list, &node->prio_list);
    }
    list_del_init(&node->prio_list);
  }
  list_del_init(&node->node_list);
}

void plist_requeue(plist_node *node, plist_head *head) {
  BUG_ON(plist_head_empty(head));
  BUG_ON(plist_node_empty(node));

  if (node == plist_last(head))
    return;
  plist_node *iter = plist_next(node);
  if (node->prio != iter->prio)
    return;

  plist_del(node, head);

  list_head *node_next = &head->node_list;
  plist_for_each_continue(iter, head) {
    if (node->prio != iter->prio) {
      node_next = &iter->node_list;
      break;
    }
  }
  list_add_tail(&node->node_list, node_next);
}

}  // namespace zavik
