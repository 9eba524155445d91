// Red-black trees: an intrusive balanced search tree. The user embeds an
// rb_node in its record, descends from the root itself to find the leaf
// position, links the node there with rb_link_node and then calls
// rb_insert_color to rebalance. Nothing here allocates, locks or knows a key.
#pragma once

#include <zavik/compiler.h>
#include <zavik/list.h>
#include <zavik/types.h>

namespace zavik {

// Word 0 holds the parent's address with the colour in bit 0 (0 red, 1
// black); nodes are word aligned (the natural alignment of the struct) so the
// two low bits are free.
struct rb_node {
  unsigned long __rb_parent_color;
  rb_node *rb_right;
  rb_node *rb_left;
};

struct rb_root {
  ::zavik::rb_node *rb_node;
};

// A tree that also keeps its leftmost (smallest) node at hand.
struct rb_root_cached {
  ::zavik::rb_root rb_root;
  rb_node *rb_leftmost;
};

inline constexpr unsigned long RB_RED = 0;
inline constexpr unsigned long RB_BLACK = 1;

#define RB_ROOT (::zavik::rb_root{nullptr})
#define RB_ROOT_CACHED (::zavik::rb_root_cached{{nullptr}, nullptr})

inline rb_node *rb_parent(const rb_node *r) {
  return reinterpret_cast<rb_node *>(r->__rb_parent_color & ~3ul);
}

inline bool RB_EMPTY_ROOT(const rb_root *root) { return root->rb_node == nullptr; }

// A node in no tree points at itself.
inline bool RB_EMPTY_NODE(const rb_node *node) {
  return node->__rb_parent_color == reinterpret_cast<unsigned long>(node);
}
inline void RB_CLEAR_NODE(rb_node *node) {
  node->__rb_parent_color = reinterpret_cast<unsigned long>(node);
}

// Links node as a red leaf under parent at *rb_link (the parent's child
// pointer, or the root pointer for an empty tree).
inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **rb_link) {
  node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
  node->rb_left = node->rb_right = nullptr;
  *rb_link = node;
}

// As rb_link_node, publishing the node to lock-free readers only once it is
// complete.
inline void rb_link_node_rcu(rb_node *node, rb_node *parent, rb_node **rb_link) {
  node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
  node->rb_left = node->rb_right = nullptr;
  barrier();
  *static_cast<rb_node *volatile *>(rb_link) = node;
}

// Rebalances after rb_link_node.
void rb_insert_color(rb_node *node, rb_root *root);
// leftmost: the descent never went right, so node is the new smallest.
void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost);
void rb_erase(rb_node *node, rb_root *root);
void rb_erase_cached(rb_node *node, rb_root_cached *root);

// In-order neighbours; NULL past either end and for a node in no tree.
[[nodiscard]] rb_node *rb_next(const rb_node *node);
[[nodiscard]] rb_node *rb_prev(const rb_node *node);
[[nodiscard]] rb_node *rb_first(const rb_root *root);
[[nodiscard]] rb_node *rb_last(const rb_root *root);
inline rb_node *rb_first_cached(const rb_root_cached *root) { return root->rb_leftmost; }

// Post-order walk: children before parents, so each node may be freed as the
// walk reaches it.
[[nodiscard]] rb_node *rb_first_postorder(const rb_root *root);
[[nodiscard]] rb_node *rb_next_postorder(const rb_node *node);

// Puts new in victim's place without rebalancing; new must sort there.
void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root);
// The same, safe against lock-free readers walking the tree meanwhile.
void rb_replace_node_rcu(rb_node *victim, rb_node *new_node, rb_root *root);

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) \
  (::zavik::detail::container_of_or_null<type, decltype(static_cast<type *>(nullptr)->member)>( \
      (ptr), ZAVIK_OFFSETOF(type, member)))

// Visits every entry of the tree in post order; pos may be freed in the body.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                              \
  for (pos = rb_entry_safe(::zavik::rb_first_postorder(root), __typeof__(*pos), field);        \
       pos && ((n = rb_entry_safe(::zavik::rb_next_postorder(&pos->field), __typeof__(*pos),    \
                                  field)),                                                      \
               true);                                                                           \
       pos = n)

}  // namespace zavik
