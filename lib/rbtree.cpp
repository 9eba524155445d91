// Red-black tree rebalancing, in-order and post-order walks and replacement.
// The insert and erase fix-ups are the textbook cases; each rotation rewrites
// the parent words of the moved nodes (keeping their colours) and the link
// from above, and reports (old top, new top) to the augment callback.
#include <zavik/rbtree_augmented.h>

namespace zavik {

namespace {

inline void rb_set_black(rb_node *rb) { rb->__rb_parent_color |= RB_BLACK; }

inline rb_node *rb_red_parent(rb_node *red) { return reinterpret_cast<rb_node *>(red->__rb_parent_color); }

// After a rotation new_node took old_node's place: new_node inherits old's
// parent word, old hangs below new with the given colour.
inline void rotate_set_parents(rb_node *old_node, rb_node *new_node, rb_root *root, unsigned long color) {
  rb_node *parent = rb_parent(old_node);
  new_node->__rb_parent_color = old_node->__rb_parent_color;
  rb_set_parent_color(old_node, new_node, color);
  __rb_change_child(old_node, new_node, parent, root);
}

void dummy_propagate(rb_node *, rb_node *) {}
void dummy_copy(rb_node *, rb_node *) {}
void dummy_rotate(rb_node *, rb_node *) {}

constexpr rb_augment_callbacks dummy_callbacks = {
    .propagate = dummy_propagate, .copy = dummy_copy, .rotate = dummy_rotate};

__always_inline void insert_fixup(rb_node *node, rb_root *root,
                                  void (*augment_rotate)(rb_node *, rb_node *)) {
  rb_node *parent = rb_red_parent(node), *gparent, *tmp;

  for (;;) {
    if (!parent) {
      // The node is the root: the root is black.
      rb_set_parent_color(node, nullptr, RB_BLACK);
      break;
    }
    if (rb_is_black(parent))
      break;

    // The parent is red, so it is not the root and the grandparent is black.
    gparent = rb_red_parent(parent);
    tmp = gparent->rb_right;
    if (parent != tmp) {  // parent is the left child
      if (tmp && rb_is_red(tmp)) {
        // Red uncle: push the grandparent's black down and continue above.
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        continue;
      }
      tmp = parent->rb_right;
      if (node == tmp) {
        // Node is an inner grandchild: rotate it above its parent first.
        tmp = node->rb_left;
        write_once_ptr(parent->rb_right, tmp);
        write_once_ptr(node->rb_left, parent);
        if (tmp)
          rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->rb_right;
      }
      // Outer grandchild: rotate the parent above the grandparent.
      write_once_ptr(gparent->rb_left, tmp);
      write_once_ptr(parent->rb_right, gparent);
      if (tmp)
        rb_set_parent_color(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    } else {  // mirror image: parent is the right child
      tmp = gparent->rb_left;
      if (tmp && rb_is_red(tmp)) {
        rb_set_parent_color(tmp, gparent, RB_BLACK);
        rb_set_parent_color(parent, gparent, RB_BLACK);
        node = gparent;
        parent = rb_parent(node);
        rb_set_parent_color(node, parent, RB_RED);
        continue;
      }
      tmp = parent->rb_left;
      if (node == tmp) {
        tmp = node->rb_right;
        write_once_ptr(parent->rb_left, tmp);
        write_once_ptr(node->rb_right, parent);
        if (tmp)
          rb_set_parent_color(tmp, parent, RB_BLACK);
        rb_set_parent_color(parent, node, RB_RED);
        augment_rotate(parent, node);
        parent = node;
        tmp = node->rb_left;
      }
      write_once_ptr(gparent->rb_right, tmp);
      write_once_ptr(parent->rb_left, gparent);
      if (tmp)
        rb_set_parent_color(tmp, gparent, RB_BLACK);
      rotate_set_parents(gparent, parent, root, RB_RED);
      augment_rotate(gparent, parent);
      break;
    }
  }
}

// A black node left the path through parent (on the side of node, NULL at
// first): restore equal black counts.
__always_inline void erase_fixup(rb_node *parent, rb_root *root,
                                 void (*augment_rotate)(rb_node *, rb_node *)) {
  rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

  for (;;) {
    sibling = parent->rb_right;
    if (node != sibling) {  // node is the left child
      if (rb_is_red(sibling)) {
        // Red sibling: rotate it above the parent so the sibling is black.
        tmp1 = sibling->rb_left;
        write_once_ptr(parent->rb_right, tmp1);
        write_once_ptr(sibling->rb_left, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->rb_right;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->rb_left;
        if (!tmp2 || rb_is_black(tmp2)) {
          // Black sibling with black children: make it red; a red parent
          // turns black and ends it, a black one moves the deficit up.
          rb_set_parent_color(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent)
              continue;
          }
          break;
        }
        // Only the inner nephew is red: rotate it above the sibling.
        tmp1 = tmp2->rb_right;
        write_once_ptr(sibling->rb_left, tmp1);
        write_once_ptr(tmp2->rb_right, sibling);
        write_once_ptr(parent->rb_right, tmp2);
        if (tmp1)
          rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      // Outer nephew red: rotate the sibling above the parent and recolour.
      tmp2 = sibling->rb_left;
      write_once_ptr(parent->rb_right, tmp2);
      write_once_ptr(sibling->rb_left, parent);
      rb_set_parent_color(tmp1, sibling, RB_BLACK);
      if (tmp2)
        rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    } else {  // mirror image: node is the right child
      sibling = parent->rb_left;
      if (rb_is_red(sibling)) {
        tmp1 = sibling->rb_right;
        write_once_ptr(parent->rb_left, tmp1);
        write_once_ptr(sibling->rb_right, parent);
        rb_set_parent_color(tmp1, parent, RB_BLACK);
        rotate_set_parents(parent, sibling, root, RB_RED);
        augment_rotate(parent, sibling);
        sibling = tmp1;
      }
      tmp1 = sibling->rb_left;
      if (!tmp1 || rb_is_black(tmp1)) {
        tmp2 = sibling->rb_right;
        if (!tmp2 || rb_is_black(tmp2)) {
          rb_set_parent_color(sibling, parent, RB_RED);
          if (rb_is_red(parent)) {
            rb_set_black(parent);
          } else {
            node = parent;
            parent = rb_parent(node);
            if (parent)
              continue;
          }
          break;
        }
        tmp1 = tmp2->rb_left;
        write_once_ptr(sibling->rb_right, tmp1);
        write_once_ptr(tmp2->rb_left, sibling);
        write_once_ptr(parent->rb_left, tmp2);
        if (tmp1)
          rb_set_parent_color(tmp1, sibling, RB_BLACK);
        augment_rotate(sibling, tmp2);
        tmp1 = sibling;
        sibling = tmp2;
      }
      tmp2 = sibling->rb_right;
      write_once_ptr(parent->rb_left, tmp2);
      write_once_ptr(sibling->rb_right, parent);
      rb_set_parent_color(tmp1, sibling, RB_BLACK);
      if (tmp2)
        rb_set_parent(tmp2, parent);
      rotate_set_parents(parent, sibling, root, RB_BLACK);
      augment_rotate(parent, sibling);
      break;
    }
  }
}

}  // namespace

void rb_insert_color(rb_node *node, rb_root *root) { insert_fixup(node, root, dummy_rotate); }

void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost) {
  if (leftmost)
    root->rb_leftmost = node;
  rb_insert_color(node, &root->rb_root);
}

void rb_erase(rb_node *node, rb_root *root) {
  rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
  if (rebalance)
    erase_fixup(rebalance, root, dummy_rotate);
}

void rb_erase_cached(rb_node *node, rb_root_cached *root) {
  if (root->rb_leftmost == node)
    root->rb_leftmost = rb_next(node);
  rb_erase(node, &root->rb_root);
}

void __rb_insert_augmented(rb_node *node, rb_root *root, bool newleft, rb_node **leftmost,
                           void (*augment_rotate)(rb_node *, rb_node *)) {
  if (newleft)
    *leftmost = node;
  insert_fixup(node, root, augment_rotate);
}

void __rb_erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *)) {
  erase_fixup(parent, root, augment_rotate);
}

rb_node *rb_first(const rb_root *root) {
  rb_node *n = root->rb_node;
  if (!n)
    return nullptr;
  while (n->rb_left)
    n = n->rb_left;
  return n;
}

rb_node *rb_last(const rb_root *root) {
  rb_node *n = root->rb_node;
  if (!n)
    return nullptr;
  while (n->rb_right)
    n = n->rb_right;
  return n;
}

rb_node *rb_next(const rb_node *node) {
  if (RB_EMPTY_NODE(node))
    return nullptr;
  // With a right child: the leftmost node of the right subtree.
  if (node->rb_right) {
    node = node->rb_right;
    while (node->rb_left)
      node = node->rb_left;
    return const_cast<rb_node *>(node);
  }
  // Otherwise climb while we come from the right; the parent reached from
  // the left is next (NULL past the last node).
  rb_node *parent;
  while ((parent = rb_parent(node)) && node == parent->rb_right)
    node = parent;
  return parent;
}

rb_node *rb_prev(const rb_node *node) {
  if (RB_EMPTY_NODE(node))
    return nullptr;
  if (node->rb_left) {
    node = node->rb_left;
    while (node->rb_right)
      node = node->rb_right;
    return const_cast<rb_node *>(node);
  }
  rb_node *parent;
  while ((parent = rb_parent(node)) && node == parent->rb_left)
    node = parent;
  return parent;
}

namespace {
rb_node *left_deepest(const rb_node *node) {
  for (;;) {
    if (node->rb_left)
      node = node->rb_left;
    else if (node->rb_right)
      node = node->rb_right;
    else
      return const_cast<rb_node *>(node);
  }
}
}  // namespace

rb_node *rb_first_postorder(const rb_root *root) {
  if (!root->rb_node)
    return nullptr;
  return left_deepest(root->rb_node);
}

rb_node *rb_next_postorder(const rb_node *node) {
  if (!node)
    return nullptr;
  rb_node *parent = rb_parent(node);
  // From a left child, the right sibling's subtree comes first; otherwise
  // the parent itself.
  if (parent && node == parent->rb_left && parent->rb_right)
    return left_deepest(parent->rb_right);
  return parent;
}

void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root) {
  rb_node *parent = rb_parent(victim);
  *new_node = *victim;
  if (victim->rb_left)
    rb_set_parent(victim->rb_left, new_node);
  if (victim->rb_right)
    rb_set_parent(victim->rb_right, new_node);
  __rb_change_child(victim, new_node, parent, root);
}

void rb_replace_node_rcu(rb_node *victim, rb_node *new_node, rb_root *root) {
  rb_node *parent = rb_parent(victim);
  *new_node = *victim;
  if (victim->rb_left)
    rb_set_parent(victim->rb_left, new_node);
  if (victim->rb_right)
    rb_set_parent(victim->rb_right, new_node);
  // Readers must not find new_node before its words and its children's
  // parent words are written.
  barrier();
  __rb_change_child(victim, new_node, parent, root);
}

}  // namespace zavik
