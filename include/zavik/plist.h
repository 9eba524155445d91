// Priority-sorted lists: node_list threads every node in ascending priority
// (equal priorities in the order added); prio_list links the first node of
// each priority into a ring, so an insert skips whole runs of equal
// priorities. A lower prio value sorts first.
#pragma once

#include <zavik/list.h>

namespace zavik {

struct plist_head {
  list_head node_list;
};

struct plist_node {
  int prio;
  list_head prio_list;
  list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}

inline void plist_head_init(plist_head *head) { INIT_LIST_HEAD(&head->node_list); }

inline void plist_node_init(plist_node *node, int prio) {
  node->prio = prio;
  INIT_LIST_HEAD(&node->prio_list);
  INIT_LIST_HEAD(&node->node_list);
}

inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_list); }
// Whether the node is in no list.
inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->node_list); }

inline plist_node *plist_first(const plist_head *head) {
  return list_entry(head->node_list.next, plist_node, node_list);
}
inline plist_node *plist_last(const plist_head *head) {
  return list_entry(head->node_list.prev, plist_node, node_list);
}
inline plist_node *plist_next(const plist_node *pos) {
  return list_entry(pos->node_list.next, plist_node, node_list);
}
inline plist_node *plist_prev(const plist_node *pos) {
  return list_entry(pos->node_list.prev, plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_continue(pos, head) list_for_each_entry_continue(pos, &(head)->node_list, node_list)
#define plist_for_each_safe(pos, n, head) list_for_each_entry_safe(pos, n, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_safe(pos, n, head, mem) list_for_each_entry_safe(pos, n, &(head)->node_list, mem.node_list)
#define plist_first_entry(head, type, member) container_of(::zavik::plist_first(head), type, member)

void plist_add(plist_node *node, plist_head *head);
// Removes node; both its lists are left empty.
void plist_del(plist_node *node, plist_head *head);
// Moves node behind the last node of its priority (round robin among equals).
void plist_requeue(plist_node *node, plist_head *head);

}  // namespace zavik
