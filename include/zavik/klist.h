// Klists: lists whose nodes carry reference counts, so a node can be deleted
// while others walk the list; an iterator holds a reference on the node it
// stands on, and a deleted node is unlinked (and put) by its last holder.
#pragma once

#include <zavik/kref.h>
#include <zavik/list.h>
#include <zavik/spinlock.h>

namespace zavik {

struct klist_node;

struct klist {
  spinlock_t k_lock;  // taken with interrupts masked
  list_head k_list;
  void (*get)(klist_node *n);  // when a node joins
  void (*put)(klist_node *n);  // after a node is unlinked
};

struct klist_node {
  void *n_klist;  // the klist; its lowest bit marks the node dead
  list_head n_node;
  struct kref n_ref;
};

struct klist_iter {
  klist *i_klist;
  klist_node *i_cur;  // holds a reference, or NULL
};

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
// Marks n dead and drops the list's reference.
void klist_del(klist_node *n);
// klist_del, then sleeps until n has been unlinked. Process context only.
void klist_remove(klist_node *n);
bool klist_node_attached(klist_node *n);

// Starts at n (when n's count is not already zero), else empty.
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_exit(klist_iter *i);
// The next (previous) live node with a reference, or NULL at the end; the
// reference on the node left is dropped.
klist_node *klist_next(klist_iter *i);
klist_node *klist_prev(klist_iter *i);

}  // namespace zavik
