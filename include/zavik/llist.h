// Lock-less lists: a stack of nodes that any context (interrupt handlers
// included) may push onto with compare-and-exchange, while one consumer at a
// time pops the newest node or takes the whole chain (newest first; reverse
// it for arrival order).
#pragma once

#include <zavik/compiler.h>
#include <zavik/list.h>

namespace zavik {

struct llist_node {
  llist_node *next;
};

struct llist_head {
  llist_node *first;
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) ::zavik::llist_head name = LLIST_HEAD_INIT(name)

inline void init_llist_head(llist_head *list) { list->first = nullptr; }
inline bool llist_empty(const llist_head *head) { return read_once_ptr(head->first) == nullptr; }
inline llist_node *llist_next(const llist_node *node) { return node->next; }

// Pushes the chain first..last (linked through next). True when the list
// was empty before.
bool llist_add_batch(llist_node *new_first, llist_node *new_last, llist_head *head);
inline bool llist_add(llist_node *new_node, llist_head *head) { return llist_add_batch(new_node, new_node, head); }

// Pops the newest node, or NULL. One consumer at a time.
llist_node *llist_del_first(llist_head *head);

// Takes the whole chain, newest first.
inline llist_node *llist_del_all(llist_head *head) {
  return __atomic_exchange_n(&head->first, static_cast<llist_node *>(nullptr), __ATOMIC_RELAXED);
}

// Reverses a detached chain; returns its new first node.
llist_node *llist_reverse_order(llist_node *head);

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node) \
  for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                     \
  for ((pos) = hlist_entry_safe((node), __typeof__(*(pos)), member); pos;          \
       (pos) = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                                       \
  for ((pos) = hlist_entry_safe((node), __typeof__(*(pos)), member);                         \
       (pos) && ((n) = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member), true); \
       (pos) = (n))

}  // namespace zavik
