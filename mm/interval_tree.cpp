// Interval trees of areas keyed by page range: a file's i_mmap tree of the
// areas that map it, and each anon_vma's tree of its chain records. One
// augmented red-black tree definition serves both: nodes are ordered by
// their first page and keep the largest last page of their subtree.
#include <zavik/mm.h>
#include <zavik/rbtree_augmented.h>
#include <zavik/rmap.h>

namespace zavik {

namespace {

inline unsigned long vma_start_pgoff(const vm_area_struct *v) { return v->vm_pgoff; }
inline unsigned long vma_last_pgoff(const vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }

template <typename T>
struct interval_tree {
  // T provides: node_type, rb(node), entry(rb), start(node), last(node), subtree_last(node).
  using N = typename T::node_type;

  static unsigned long compute_last(N *node) {
    unsigned long max = T::last(node), sub;
    if (rb_node *l = T::rb(node)->rb_left) {
      sub = T::subtree_last(T::entry(l));
      if (max < sub)
        max = sub;
    }
    if (rb_node *r = T::rb(node)->rb_right) {
      sub = T::subtree_last(T::entry(r));
      if (max < sub)
        max = sub;
    }
    return max;
  }

  static void propagate(rb_node *rb, rb_node *stop) {
    while (rb != stop) {
      N *node = T::entry(rb);
      unsigned long v = compute_last(node);
      if (T::subtree_last(node) == v)
        break;
      T::subtree_last(node) = v;
      rb = rb_parent(rb);
    }
  }
  static void copy(rb_node *old_rb, rb_node *new_rb) {
    T::subtree_last(T::entry(new_rb)) = T::subtree_last(T::entry(old_rb));
  }
  static void rotate(rb_node *old_rb, rb_node *new_rb) {
    N *o = T::entry(old_rb);
    T::subtree_last(T::entry(new_rb)) = T::subtree_last(o);
    T::subtree_last(o) = compute_last(o);
  }
  static constexpr rb_augment_callbacks callbacks = {.propagate = propagate, .copy = copy, .rotate = rotate};

  static void insert(N *node, rb_root_cached *root) {
    rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
    unsigned long start = T::start(node), last = T::last(node);
    bool leftmost = true;
    while (*link) {
      parent = *link;
      N *p = T::entry(parent);
      if (T::subtree_last(p) < last)
        T::subtree_last(p) = last;
      if (start < T::start(p)) {
        link = &parent->rb_left;
      } else {
        link = &parent->rb_right;
        leftmost = false;
      }
    }
    T::subtree_last(node) = last;
    rb_link_node(T::rb(node), parent, link);
    rb_insert_augmented_cached(T::rb(node), root, leftmost, &callbacks);
  }

  static void remove(N *node, rb_root_cached *root) { rb_erase_augmented_cached(T::rb(node), root, &callbacks); }

  // The leftmost node of node's subtree overlapping [start, last], or NULL.
  static N *subtree_search(N *node, unsigned long start, unsigned long last) {
    for (;;) {
      if (rb_node *l = T::rb(node)->rb_left) {
        N *left = T::entry(l);
        if (start <= T::subtree_last(left)) {
          node = left;  // an overlap on the left comes first
          continue;
        }
      }
      if (T::start(node) <= last) {
        if (start <= T::last(node))
          return node;
        if (rb_node *r = T::rb(node)->rb_right) {
          node = T::entry(r);
          if (start <= T::subtree_last(node))
            continue;
        }
      }
      return nullptr;
    }
  }

  static N *iter_first(rb_root_cached *root, unsigned long start, unsigned long last) {
    if (!root->rb_root.rb_node)
      return nullptr;
    N *node = T::entry(root->rb_root.rb_node);
    if (T::subtree_last(node) < start)
      return nullptr;
    if (T::start(T::entry(root->rb_leftmost)) > last)
      return nullptr;
    return subtree_search(node, start, last);
  }

  static N *iter_next(N *node, unsigned long start, unsigned long last) {
    rb_node *rb = T::rb(node)->rb_right, *prev;
    for (;;) {
      // Nodes of the right subtree start after node; one may still overlap.
      if (rb) {
        N *right = T::entry(rb);
        if (start <= T::subtree_last(right))
          return subtree_search(right, start, last);
      }
      // Climb until coming up from a left child: that parent is next in order.
      do {
        rb = rb_parent(T::rb(node));
        if (!rb)
          return nullptr;
        prev = T::rb(node);
        node = T::entry(rb);
        rb = T::rb(node)->rb_right;
      } while (prev == rb);
      if (last < T::start(node))
        return nullptr;
      if (start <= T::last(node))
        return node;
    }
  }
};

struct vma_tree_traits {
  using node_type = vm_area_struct;
  static rb_node *rb(vm_area_struct *v) { return &v->shared.rb; }
  static vm_area_struct *entry(rb_node *rb) {
    return container_of(rb, vm_area_struct, shared.rb);
  }
  static unsigned long start(vm_area_struct *v) { return vma_start_pgoff(v); }
  static unsigned long last(vm_area_struct *v) { return vma_last_pgoff(v); }
  static unsigned long &subtree_last(vm_area_struct *v) { return v->shared.rb_subtree_last; }
};

struct avc_tree_traits {
  using node_type = anon_vma_chain;
  static rb_node *rb(anon_vma_chain *c) { return &c->rb; }
  static anon_vma_chain *entry(rb_node *rb) { return container_of(rb, anon_vma_chain, rb); }
  static unsigned long start(anon_vma_chain *c) { return vma_start_pgoff(c->vma); }
  static unsigned long last(anon_vma_chain *c) { return vma_last_pgoff(c->vma); }
  static unsigned long &subtree_last(anon_vma_chain *c) { return c->rb_subtree_last; }
};

using vma_tree = interval_tree<vma_tree_traits>;
using avc_tree = interval_tree<avc_tree_traits>;

}  // namespace

void vma_interval_tree_insert(vm_area_struct *node, rb_root_cached *root) { vma_tree::insert(node, root); }

// Places a fork child's copy right after its parent's area (same key), so
// that a walk meets the parent first.
void vma_interval_tree_insert_after(vm_area_struct *node, vm_area_struct *prev, rb_root_cached *root) {
  unsigned long last = vma_last_pgoff(node);
  rb_node **link;
  vm_area_struct *parent;
  if (!prev->shared.rb.rb_right) {
    parent = prev;
    link = &prev->shared.rb.rb_right;
  } else {
    parent = vma_tree_traits::entry(prev->shared.rb.rb_right);
    if (parent->shared.rb_subtree_last < last)
      parent->shared.rb_subtree_last = last;
    while (parent->shared.rb.rb_left) {
      parent = vma_tree_traits::entry(parent->shared.rb.rb_left);
      if (parent->shared.rb_subtree_last < last)
        parent->shared.rb_subtree_last = last;
    }
    link = &parent->shared.rb.rb_left;
  }
  node->shared.rb_subtree_last = last;
  rb_link_node(&node->shared.rb, &parent->shared.rb, link);
  rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_tree::callbacks);
}

void vma_interval_tree_remove(vm_area_struct *node, rb_root_cached *root) { vma_tree::remove(node, root); }
vm_area_struct *vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last) {
  return vma_tree::iter_first(root, first, last);
}
vm_area_struct *vma_interval_tree_iter_next(vm_area_struct *node, unsigned long first, unsigned long last) {
  return vma_tree::iter_next(node, first, last);
}

void anon_vma_interval_tree_insert(anon_vma_chain *node, rb_root_cached *root) { avc_tree::insert(node, root); }
void anon_vma_interval_tree_remove(anon_vma_chain *node, rb_root_cached *root) { avc_tree::remove(node, root); }
anon_vma_chain *anon_vma_interval_tree_iter_first(rb_root_cached *root, unsigned long first, unsigned long last) {
  return avc_tree::iter_first(root, first, last);
}
anon_vma_chain *anon_vma_interval_tree_iter_next(anon_vma_chain *node, unsigned long first, unsigned long last) {
  return avc_tree::iter_next(node, first, last);
}

}  // namespace zavik
