// Red-black trees: randomized insert/erase checked by a full invariant
// validator, walks, the cached leftmost, replacement and augmented trees.
#include <zavik/rbtree_augmented.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

using namespace zavik;

namespace {

// Builds trees of items with an embedded node and checks them against independent models: a
// recursive validator, sorted multisets and recomputed subtree sizes. The insert helper does the
// search and linking that the library leaves to its caller, then hands over for rebalancing.
// validate_tree is run after batches of changes and also compares the cached leftmost node with a
// real walk. The augmented test keeps its own size in each item, updated partly by the test on the
// way down or up and partly by the three callbacks during rotations and erasure.
struct item {
  rb_node rb;
  int key;
  int subtree_size;  // augmented: nodes in this subtree
};

// Maps a null node to a null item, so the result of a walk can be passed straight in.
item *entry(rb_node *n) { return rb_entry_safe(n, item, rb); }

// Equal keys go right, so duplicates stay in insertion order. The new node is the leftmost only if
// the descent never turned right, which is why one right turn clears the flag for good.
void insert(rb_root_cached *root, item *it) {
  rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
  bool leftmost = true;
  while (*link) {
    parent = *link;
    if (it->key < entry(parent)->key) {
      link = &parent->rb_left;
    } else {
      link = &parent->rb_right;
      leftmost = false;
    }
  }
  rb_link_node(&it->rb, parent, link);
  rb_insert_color_cached(&it->rb, root, leftmost);
}

// Checks every invariant below n: parent words, colours, no red-red, equal
// black heights, search order. Returns the black height.
int validate(const rb_node *n, const rb_node *parent, int lo, int hi, int *count) {
  // A missing child counts as a black leaf of height 1, so both sides of a leaf node agree.
  if (!n)
    return 1;
  EXPECT_EQ(rb_parent(n), parent);
  EXPECT_EQ(n->__rb_parent_color & 2, 0u) << "bit 1 of the parent word must be 0";
  const item *it = rb_entry(n, item, rb);
  // The bounds are inclusive because rotations can leave an equal key on either side of its twin.
  EXPECT_GE(it->key, lo);
  EXPECT_LE(it->key, hi);
  if (rb_is_red(n)) {
    EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red node with red left child";
    EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red node with red right child";
  }
  ++*count;
  // Each child gets this key as its new bound: under key 20 with range 0 to 50, the left side must
  // stay in 0 to 20 and the right in 20 to 50. This catches a misplaced node deep down that a
  // check against its parent alone would miss.
  int l = validate(n->rb_left, n, lo, it->key, count);
  int r = validate(n->rb_right, n, it->key, hi, count);
  EXPECT_EQ(l, r) << "black heights differ below key " << it->key;
  return l + (rb_is_black(n) ? 1 : 0);
}

// The node count matters as much as the shape: a subtree dropped by a bad relink can leave a tree
// that is valid but too small.
void validate_tree(const rb_root_cached *root, size_t expected) {
  int count = 0;
  const rb_node *top = root->rb_root.rb_node;
  if (top) {
    EXPECT_EQ(top->__rb_parent_color, 1u) << "a black root without parent holds exactly 1";
  }
  validate(top, nullptr, INT32_MIN, INT32_MAX, &count);
  EXPECT_EQ(static_cast<size_t>(count), expected);
  EXPECT_EQ(root->rb_leftmost, rb_first(&root->rb_root));
}

TEST(RbTree, EmptyAndSingleNode) {
  rb_root_cached root = RB_ROOT_CACHED;
  EXPECT_EQ(rb_first(&root.rb_root), nullptr);
  EXPECT_EQ(rb_last(&root.rb_root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root.rb_root), nullptr);

  item a{};
  a.key = 7;
  insert(&root, &a);
  EXPECT_EQ(root.rb_root.rb_node, &a.rb);
  EXPECT_EQ(a.rb.__rb_parent_color, 1u);
  EXPECT_EQ(root.rb_leftmost, &a.rb);
  EXPECT_EQ(rb_next(&a.rb), nullptr);
  EXPECT_EQ(rb_prev(&a.rb), nullptr);

  rb_erase_cached(&a.rb, &root);
  EXPECT_EQ(root.rb_root.rb_node, nullptr);
  EXPECT_EQ(root.rb_leftmost, nullptr);
}

TEST(RbTree, RandomInsertEraseKeepsInvariants) {
  // A fixed seed makes a failing sequence repeatable.
  std::mt19937 rng(12345);
  std::vector<item> items(5000);
  rb_root_cached root = RB_ROOT_CACHED;
  std::multiset<int> keys;
  std::vector<size_t> in_tree;

  for (size_t i = 0; i < items.size(); i++) {
    items[i].key = static_cast<int>(rng() % 3000);  // duplicates on purpose
    // A cleared node marks an item as outside the tree; the insert pass below relies on this mark
    // to pick what to add.
    RB_CLEAR_NODE(&items[i].rb);
  }
  for (int round = 0; round < 4; round++) {
    // Insert everything not in the tree, then erase a random half.
    for (size_t i = 0; i < items.size(); i++) {
      if (RB_EMPTY_NODE(&items[i].rb)) {
        insert(&root, &items[i]);
        keys.insert(items[i].key);
        // Validation walks the whole tree, so it runs at intervals rather than after each insert.
        if (i % 500 == 0)
          validate_tree(&root, keys.size());
      }
    }
    validate_tree(&root, keys.size());

    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); i++)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The insert pass has put all 5000 items in and order holds each index once, so the 2500 items
    // erased here are sure to be linked.
    for (size_t k = 0; k < order.size() / 2; k++) {
      item &it = items[order[k]];
      rb_erase_cached(&it.rb, &root);
      RB_CLEAR_NODE(&it.rb);
      // Erasing by iterator removes one copy; erasing by key would drop all duplicates from the
      // model while the tree lost one node.
      keys.erase(keys.find(it.key));
      if (k % 250 == 0)
        validate_tree(&root, keys.size());
    }
    validate_tree(&root, keys.size());

    // In-order walk both ways matches the multiset.
    std::vector<int> fwd, back;
    for (rb_node *n = rb_first(&root.rb_root); n; n = rb_next(n))
      fwd.push_back(entry(n)->key);
    for (rb_node *n = rb_last(&root.rb_root); n; n = rb_prev(n))
      back.push_back(entry(n)->key);
    std::vector<int> want(keys.begin(), keys.end());
    EXPECT_EQ(fwd, want);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
  }
  // Erase the rest, smallest first, checking the cache on the way.
  while (root.rb_root.rb_node) {
    // The cached leftmost is the smallest key, so the model loses its first element in step. Each
    // erase must move the cache on to the successor.
    rb_node *first = root.rb_leftmost;
    ASSERT_EQ(first, rb_first(&root.rb_root));
    rb_erase_cached(first, &root);
    keys.erase(keys.begin());
  }
  EXPECT_TRUE(keys.empty());
  EXPECT_EQ(root.rb_leftmost, nullptr);
}

TEST(RbTree, WalkEndsAndClearedNodes) {
  rb_root_cached root = RB_ROOT_CACHED;
  item it[10]{};
  for (int i = 0; i < 10; i++) {
    it[i].key = i;
    insert(&root, &it[i]);
  }
  EXPECT_EQ(rb_next(rb_last(&root.rb_root)), nullptr);
  EXPECT_EQ(rb_prev(rb_first(&root.rb_root)), nullptr);
  EXPECT_EQ(entry(rb_next(&it[3].rb))->key, 4);
  EXPECT_EQ(entry(rb_prev(&it[3].rb))->key, 2);

  item lone{};
  RB_CLEAR_NODE(&lone.rb);
  EXPECT_TRUE(RB_EMPTY_NODE(&lone.rb));
  EXPECT_EQ(rb_next(&lone.rb), nullptr);
  EXPECT_EQ(rb_prev(&lone.rb), nullptr);
}

TEST(RbTree, PostorderVisitsChildrenFirstAndRootLast) {
  rb_root_cached root = RB_ROOT_CACHED;
  std::vector<item> items(300);
  for (size_t i = 0; i < items.size(); i++) {
    // 37 and 300 share no factor, so the keys are 0 to 299 without repeats, in scattered order: 0,
    // 37, 74 and so on.
    items[i].key = static_cast<int>((i * 37) % 300);
    insert(&root, &items[i]);
  }
  std::set<const rb_node *> seen;
  const rb_node *last = nullptr;
  for (rb_node *n = rb_first_postorder(&root.rb_root); n; n = rb_next_postorder(n)) {
    EXPECT_TRUE(!n->rb_left || seen.count(n->rb_left)) << "left child after parent";
    EXPECT_TRUE(!n->rb_right || seen.count(n->rb_right)) << "right child after parent";
    EXPECT_TRUE(seen.insert(n).second) << "node visited twice";
    last = n;
  }
  EXPECT_EQ(seen.size(), items.size());
  EXPECT_EQ(last, root.rb_root.rb_node);

  // The entry form lets the body drop each node as it goes.
  item *pos, *n;
  size_t visited = 0;
  // The next node is fetched before the body runs, so the body may wreck the current one. The root
  // still points at cleared nodes afterwards, so this tree must not be used again.
  rbtree_postorder_for_each_entry_safe(pos, n, &root.rb_root, rb) {
    pos->key = -1;
    RB_CLEAR_NODE(&pos->rb);
    visited++;
  }
  EXPECT_EQ(visited, items.size());
}

TEST(RbTree, ReplaceNodeKeepsShapeAndColour) {
  for (bool rcu : {false, true}) {
    rb_root_cached root = RB_ROOT_CACHED;
    item it[7]{};
    for (int i = 0; i < 7; i++) {
      it[i].key = i * 10;
      insert(&root, &it[i]);
    }
    item *victim = entry(root.rb_root.rb_node);  // the top: has both children
    // Saved before the swap, since parent and colour must reach the replacement unchanged.
    unsigned long pc = victim->rb.__rb_parent_color;
    item repl{};
    // The same key keeps the search order valid, as replacement does no search or rebalancing.
    repl.key = victim->key;
    if (rcu)
      rb_replace_node_rcu(&victim->rb, &repl.rb, &root.rb_root);
    else
      rb_replace_node(&victim->rb, &repl.rb, &root.rb_root);
    EXPECT_EQ(root.rb_root.rb_node, &repl.rb);
    EXPECT_EQ(repl.rb.__rb_parent_color, pc);
    // The replace calls get the plain root and so cannot update the cached leftmost. The check
    // still holds because neither the top, which has a left child, nor the last node is the
    // smallest.
    validate_tree(&root, 7);

    // And a leaf deep in the tree.
    item *leaf = entry(rb_last(&root.rb_root));
    item repl2{};
    repl2.key = leaf->key;
    rb_replace_node(&leaf->rb, &repl2.rb, &root.rb_root);
    EXPECT_EQ(rb_last(&root.rb_root), &repl2.rb);
    validate_tree(&root, 7);
  }
}

// Augmented tree keeping subtree sizes, so the callbacks' effect is checkable.
int size_of(const rb_node *n) { return n ? rb_entry(n, item, rb)->subtree_size : 0; }
int compute_size(const rb_node *n) { return 1 + size_of(n->rb_left) + size_of(n->rb_right); }

// Recomputes sizes upward until stop. An unchanged size ends the walk early, since the ancestors
// depend on this node only through that number.
void aug_propagate(rb_node *n, rb_node *stop) {
  while (n != stop) {
    item *it = entry(n);
    int s = compute_size(n);
    if (it->subtree_size == s)
      break;
    it->subtree_size = s;
    n = rb_parent(n);
  }
}
void aug_copy(rb_node *o, rb_node *n) { entry(n)->subtree_size = entry(o)->subtree_size; }
// After the rotation n stands over o and covers the same nodes, so it takes o's old size before o
// is recomputed from its new children. If o had 5 nodes with n holding 3 and each other subtree 1,
// n becomes 5 and o becomes 1 + 1 + 1 = 3.
void aug_rotate(rb_node *o, rb_node *n) {
  entry(n)->subtree_size = entry(o)->subtree_size;
  entry(o)->subtree_size = compute_size(o);
}
const rb_augment_callbacks size_callbacks = {aug_propagate, aug_copy, aug_rotate};

// Tests each node against its children's stored sizes; with leaves right, every size above
// follows.
void check_sizes(const rb_node *n) {
  if (!n)
    return;
  check_sizes(n->rb_left);
  check_sizes(n->rb_right);
  EXPECT_EQ(size_of(n), compute_size(n)) << "stale summary at key " << rb_entry(n, item, rb)->key;
}

TEST(RbTree, AugmentedCallbacksKeepSummaries) {
  std::mt19937 rng(7);
  std::vector<item> items(2000);
  rb_root_cached root = RB_ROOT_CACHED;
  for (auto &it : items) {
    it.key = static_cast<int>(rng() % 100000);
    it.subtree_size = 1;
    // Descend, growing the sizes along the path as interval trees do.
    rb_node **link = &root.rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
      parent = *link;
      // Each node passed on the way down gains one descendant, so sizes are right before linking
      // and rebalancing has only rotations to account for.
      entry(parent)->subtree_size++;
      if (it.key < entry(parent)->key) {
        link = &parent->rb_left;
      } else {
        link = &parent->rb_right;
        leftmost = false;
      }
    }
    rb_link_node(&it.rb, parent, link);
    rb_insert_augmented_cached(&it.rb, &root, leftmost, &size_callbacks);
  }
  check_sizes(root.rb_root.rb_node);
  EXPECT_EQ(size_of(root.rb_root.rb_node), 2000);
  validate_tree(&root, 2000);

  for (size_t i = 0; i < items.size(); i += 2) {
    // Shrink the path first, then unlink with the augmented erase.
    for (rb_node *n = rb_parent(&items[i].rb); n; n = rb_parent(n))
      entry(n)->subtree_size--;
    // The node's own size drops too, because aug_copy passes a size on as it stands and the
    // removed node must not be counted in it.
    items[i].subtree_size--;
    rb_erase_augmented_cached(&items[i].rb, &root, &size_callbacks);
    if (i % 200 == 0)
      check_sizes(root.rb_root.rb_node);
  }
  check_sizes(root.rb_root.rb_node);
  EXPECT_EQ(size_of(root.rb_root.rb_node), 1000);
  validate_tree(&root, 1000);
}

}  // namespace
