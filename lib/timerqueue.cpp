// Timer queues on red-black trees, with the earliest node cached in `next`.
#include <zavik/bug.h>
#include <zavik/timerqueue.h>

namespace zavik {

namespace {

// Misuse is reported once per site, naming the site's fixed location.
#define TQ_WARN_ONCE(cond, line) WARN_ON_ONCE_AT("lib/timerqueue", line, cond)

inline timerqueue_node *to_tq(rb_node *n) { return rb_entry_safe(n, timerqueue_node, node); }

}  // namespace

bool timerqueue_add(timerqueue_head *head, timerqueue_node *node) {
  // A node that is still queued somewhere will be corrupted; the caller
  // must unqueue first. Carry on as asked.
  TQ_WARN_ONCE(!RB_EMPTY_NODE(&node->node), 46);

  rb_node **p = &head->head.rb_node;
  rb_node *parent = nullptr;
  while (*p) {
    parent = *p;
    timerqueue_node *ptr = rb_entry(parent, timerqueue_node, node);
    if (node->expires < ptr->expires)
      p = &(*p)->rb_left;
    else
      p = &(*p)->rb_right;
  }
  rb_link_node(&node->node, parent, p);
  rb_insert_color(&node->node, &head->head);

  if (!head->next || node->expires < head->next->expires) {
    head->next = node;
    return true;
  }
  return false;
}

bool timerqueue_del(timerqueue_head *head, timerqueue_node *node) {
  // Erasing a node that is in no tree would relink whatever its stale child
  // pointers lead to; report it and leave the queue alone.
  if (RB_EMPTY_NODE(&node->node)) {
    TQ_WARN_ONCE(true, 77);
    return head->next != nullptr;
  }

  if (head->next == node)
    head->next = to_tq(rb_next(&node->node));
  rb_erase(&node->node, &head->head);
  RB_CLEAR_NODE(&node->node);
  return head->next != nullptr;
}

timerqueue_node *timerqueue_iterate_next(timerqueue_node *node) {
  if (!node)
    return nullptr;
  return to_tq(rb_next(&node->node));
}

}  // namespace zavik
