// Timer queues: a red-black tree of nodes ordered by a 64-bit expiry that
// also remembers its earliest node, so the next expiry is read in constant
// time. A node not in a queue is "cleared" (its rb_node points at itself).
#pragma once

#include <zavik/rbtree.h>

namespace zavik {

struct timerqueue_node {
  rb_node node;
  ktime_t expires;
};

struct timerqueue_head {
  rb_root head;
  timerqueue_node *next;
};

// Queues node; equal expiries go behind the ones already queued. Returns
// true when node became the earliest.
bool timerqueue_add(timerqueue_head *head, timerqueue_node *node);
// Unqueues node and clears it; returns whether the queue still holds a node.
bool timerqueue_del(timerqueue_head *head, timerqueue_node *node);
// The node after node in expiry order, or NULL (also for NULL).
[[nodiscard]] timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);

inline timerqueue_node *timerqueue_getnext(const timerqueue_head *head) { return head->next; }
inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
inline void timerqueue_init_head(timerqueue_head *head) {
  head->head = RB_ROOT;
  head->next = nullptr;
}

}  // namespace zavik
