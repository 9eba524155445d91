// Augmented red-black trees: trees whose nodes keep a summary of their
// subtree (the largest end of an interval tree, for example). The user's
// callbacks recompute the summary wherever the tree's shape changes:
// propagate(node, stop) from node up to (not including) stop, copy(old, new)
// when new takes old's place, rotate(old, new) after a rotation made new the
// top of old's former subtree.
#pragma once

#include <zavik/rbtree.h>

namespace zavik {

struct rb_augment_callbacks {
  void (*propagate)(rb_node *node, rb_node *stop);
  void (*copy)(rb_node *old_node, rb_node *new_node);
  void (*rotate)(rb_node *old_node, rb_node *new_node);
};

// The rebalancing halves, calling augment_rotate after every rotation.
// newleft: node is the new leftmost; it is then stored in *leftmost.
void __rb_insert_augmented(rb_node *node, rb_root *root, bool newleft, rb_node **leftmost,
                           void (*augment_rotate)(rb_node *old_node, rb_node *new_node));
void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old_node, rb_node *new_node));

inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment) {
  __rb_insert_augmented(node, root, false, nullptr, augment->rotate);
}

inline void rb_insert_augmented_cached(rb_node *node, rb_root_cached *root, bool newleft,
                                       const rb_augment_callbacks *augment) {
  __rb_insert_augmented(node, &root->rb_root, newleft, &root->rb_leftmost, augment->rotate);
}

inline constexpr unsigned long __rb_color(unsigned long pc) { return pc & 1; }
inline constexpr bool __rb_is_black(unsigned long pc) { return __rb_color(pc); }
inline constexpr bool __rb_is_red(unsigned long pc) { return !__rb_color(pc); }
inline rb_node *__rb_parent(unsigned long pc) { return reinterpret_cast<rb_node *>(pc & ~3ul); }
inline bool rb_is_black(const rb_node *rb) { return __rb_is_black(rb->__rb_parent_color); }
inline bool rb_is_red(const rb_node *rb) { return __rb_is_red(rb->__rb_parent_color); }
inline unsigned long rb_color(const rb_node *rb) { return __rb_color(rb->__rb_parent_color); }

inline void rb_set_parent(rb_node *rb, rb_node *p) {
  rb->__rb_parent_color = rb_color(rb) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_parent_color(rb_node *rb, rb_node *p, unsigned long color) {
  rb->__rb_parent_color = reinterpret_cast<unsigned long>(p) | color;
}

// Points parent's link to old (or the root) at new instead.
inline void __rb_change_child(rb_node *old_node, rb_node *new_node, rb_node *parent, rb_root *root) {
  if (parent) {
    if (parent->rb_left == old_node)
      write_once_ptr(parent->rb_left, new_node);
    else
      write_once_ptr(parent->rb_right, new_node);
  } else {
    write_once_ptr(root->rb_node, new_node);
  }
}

// The unlinking half of erase. Returns the node from which the colour must
// be rebalanced (__rb_erase_color), or NULL when none is needed.
__always_inline rb_node *__rb_erase_augmented(rb_node *node, rb_root *root,
                                              const rb_augment_callbacks *augment) {
  rb_node *child = node->rb_right;
  rb_node *tmp = node->rb_left;
  rb_node *parent, *rebalance;
  unsigned long pc;

  if (!tmp) {
    // No left child: the right child, if any, is a red leaf and takes the
    // node's place and (black) colour.
    pc = node->__rb_parent_color;
    parent = __rb_parent(pc);
    __rb_change_child(node, child, parent, root);
    if (child) {
      child->__rb_parent_color = pc;
      rebalance = nullptr;
    } else {
      rebalance = __rb_is_black(pc) ? parent : nullptr;
    }
    tmp = parent;
  } else if (!child) {
    // Only a left child: a red leaf, which takes the node's place and colour.
    tmp->__rb_parent_color = pc = node->__rb_parent_color;
    parent = __rb_parent(pc);
    __rb_change_child(node, tmp, parent, root);
    rebalance = nullptr;
    tmp = parent;
  } else {
    // Two children: the in-order successor takes the node's place.
    rb_node *successor = child, *child2;
    tmp = child->rb_left;
    if (!tmp) {
      // The successor is the right child itself.
      parent = successor;
      child2 = successor->rb_right;
      augment->copy(node, successor);
    } else {
      // The successor is the leftmost node of the right subtree; its right
      // child takes its old place.
      do {
        parent = successor;
        successor = tmp;
        tmp = tmp->rb_left;
      } while (tmp);
      child2 = successor->rb_right;
      write_once_ptr(parent->rb_left, child2);
      write_once_ptr(successor->rb_right, child);
      rb_set_parent(child, successor);
      augment->copy(node, successor);
      augment->propagate(parent, successor);
    }

    tmp = node->rb_left;
    write_once_ptr(successor->rb_left, tmp);
    rb_set_parent(tmp, successor);

    pc = node->__rb_parent_color;
    tmp = __rb_parent(pc);
    __rb_change_child(node, successor, tmp, root);

    if (child2) {
      successor->__rb_parent_color = pc;
      rb_set_parent_color(child2, parent, RB_BLACK);
      rebalance = nullptr;
    } else {
      unsigned long pc2 = successor->__rb_parent_color;
      successor->__rb_parent_color = pc;
      rebalance = __rb_is_black(pc2) ? parent : nullptr;
    }
    tmp = successor;
  }

  augment->propagate(tmp, nullptr);
  return rebalance;
}

inline void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment) {
  rb_node *rebalance = __rb_erase_augmented(node, root, augment);
  if (rebalance)
    __rb_erase_color(rebalance, root, augment->rotate);
}

inline void rb_erase_augmented_cached(rb_node *node, rb_root_cached *root,
                                      const rb_augment_callbacks *augment) {
  if (root->rb_leftmost == node)
    root->rb_leftmost = rb_next(node);
  rb_erase_augmented(node, &root->rb_root, augment);
}

}  // namespace zavik
