// Radix tree: growth and shrinking, tags and their propagation, chunked and
// gang lookups, exceptional entries, the node reserve and deferred frees,
// with a structural validator run against a reference map.
#include <host/services.h>
#include <zavik/errno.h>
#include <zavik/preempt.h>
#include <zavik/radix-tree.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

using namespace zavik;

namespace {

// An inner entry is the node's address with the lowest bit set, so subtracting 1 gives the node
// back. The caller must first check the entry with radix_tree_is_internal_node; null or an item
// would give a bad pointer.
radix_tree_node *to_node(void *entry) {
  return reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(entry) - 1);
}
// Shifting by 2 leaves the two low bits clear, so the value cannot be taken for a node pointer or
// an exceptional entry. item(0) is a null pointer, so only a nonzero value can stand for a present
// item.
void *item(uintptr_t v) { return reinterpret_cast<void *>(v << 2); }  // 4-byte aligned
void *exceptional(uintptr_t v) { return reinterpret_cast<void *>((v << 2) | RADIX_TREE_EXCEPTIONAL_ENTRY); }

// Tags are kept as 32-bit words, one bit per slot: offset 37 is bit 5 of word 1.
bool tag_bit(const radix_tree_node *n, unsigned tag, unsigned off) {
  return (n->tags[tag][off / 32] >> (off % 32)) & 1;
}

// The tests declare their own roots but share the node cache, processor 0's node reserve and the
// host's failure switches, so those are put into a known state around each test.
struct RadixTree : ::testing::Test {
  static void SetUpTestSuite() {
    // The suite set-up can run again in one process when tests are repeated; the static flag keeps
    // the tree's own initialisation to a single run.
    static bool inited;
    if (!inited) {
      radix_tree_init();
      inited = true;
    }
  }
  void SetUp() override {
    // A failed ASSERT returns from a test early and can leave allocation failures or a raised
    // preempt count behind, so all three are reset here.
    host::kmem_cache_fail_nonblocking(false);
    host::kmem_cache_fail_nth(0);
    host::preempt_count_value = 0;
    radix_tree_cpu_dead(0);  // empty reserve
    rcu_barrier();
    // Read last: nodes from the reserve and from pending frees count as live until the two calls
    // above have returned them.
    live_before = host::kmem_cache_live(host::kmem_cache_by_name("radix_tree_node"));
  }
  // Every test empties its trees: all nodes must be back in the cache once
  // their grace periods are over.
  void TearDown() override {
    // Nodes preloaded but not used are still live, so the reserve must be emptied before the count
    // is compared.
    radix_tree_cpu_dead(0);
    rcu_barrier();
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("radix_tree_node")), live_before);
  }
  long live_before = 0;
};

// Recursively checks a node: shift, offset, parent, counts and that each
// inner tag bit is set exactly when something below carries the tag.
// Returns the set of tags present below (bit per tag).
unsigned check_node(radix_tree_root *root, radix_tree_node *n, radix_tree_node *parent, unsigned shift,
                    u32 base, std::map<u32, void *> *seen) {
  // The expected shift comes from the level above, so a node hung at the wrong height is caught
  // here.
  EXPECT_EQ(n->shift, shift);
  EXPECT_EQ(n->parent, parent);
  EXPECT_EQ(n->root, root);
  unsigned count = 0, exc = 0, below = 0;
  for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    void *e = n->slots[i];
    if (!e) {
      for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
        EXPECT_FALSE(tag_bit(n, t, i)) << "tag on an empty slot";
      continue;
    }
    count++;
    // Slot i covers indices from base + (i << shift): with shift 6 and base 0, slot 3 starts at
    // index 192.
    u32 idx = base + (static_cast<u32>(i) << shift);
    unsigned slot_tags = 0;
    if (radix_tree_is_internal_node(e)) {
      EXPECT_NE(shift, 0u) << "node pointer in a bottom node";
      radix_tree_node *c = to_node(e);
      EXPECT_EQ(c->offset, i);
      // A child resolves 6 fewer index bits than its parent. The mask it returns is what the
      // parent's tag bits for this slot must equal.
      slot_tags = check_node(root, c, n, shift - RADIX_TREE_MAP_SHIFT, idx, seen);
    } else {
      EXPECT_EQ(shift, 0u) << "item above the bottom level";
      // Counted for items only, so the comparison at the end also requires inner nodes to have an
      // exceptional count of zero.
      if (radix_tree_exceptional_entry(e))
        exc++;
      (*seen)[idx] = e;
      for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
        if (tag_bit(n, t, i))
          slot_tags |= 1u << t;
    }
    // For an item slot_tags was just read from these same bits, so the comparison has force for
    // child nodes, where slot_tags was gathered from below.
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
      EXPECT_EQ(tag_bit(n, t, i), !!(slot_tags & (1u << t))) << "tag " << t << " summary at index " << idx;
    below |= slot_tags;
  }
  EXPECT_EQ(n->count, count);
  EXPECT_EQ(n->exceptional, exc);
  EXPECT_GT(count, 0u) << "empty node left in the tree";
  return below;
}

// The whole tree: contents match ref, tags match ref_tags, root tags are the
// union, and the tree is no taller than its largest index needs.
void validate(radix_tree_root *root, const std::map<u32, void *> &ref,
              const std::map<u32, unsigned> &ref_tags) {
  std::map<u32, void *> seen;
  unsigned root_tags = 0;
  void *top = root->rnode;
  if (radix_tree_is_internal_node(top)) {
    // The top node's own shift is the starting value; the recursion then requires 6 less at each
    // level, down to 0 where the items are.
    radix_tree_node *n = to_node(top);
    root_tags = check_node(root, n, nullptr, n->shift, 0, &seen);
    // A shorter tree would do when the top holds only slot 0 (shrink rule).
    EXPECT_FALSE(n->count == 1 && n->slots[0] &&
                 (radix_tree_is_internal_node(n->slots[0]) || n->shift == 0))
        << "tree not shrunk";
  } else if (top) {
    // An item in the root pointer has index 0 and no node to hold its tag bits, so they are read
    // from the upper bits of gfp_mask.
    seen[0] = top;
    root_tags = root->gfp_mask >> ROOT_TAG_SHIFT;
  }
  // Comparing whole maps catches a missing item, an extra one and one stored under the wrong
  // index.
  EXPECT_EQ(seen, ref);
  unsigned want_root = 0;
  for (auto &[idx, t] : ref_tags) {
    want_root |= t;
    for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
      EXPECT_EQ(radix_tree_tag_get(root, idx, tag), !!(t & (1u << tag))) << idx;
  }
  EXPECT_EQ(root_tags, want_root);
  for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
    EXPECT_EQ(radix_tree_tagged(root, tag), !!(want_root & (1u << tag)));
}

TEST_F(RadixTree, FirstItemsGrowAndShrinkTheTree) {
  RADIX_TREE(root, GFP_KERNEL);
  EXPECT_EQ(radix_tree_insert(&root, 0, item(10)), 0);
  EXPECT_EQ(root.rnode, item(10)) << "index 0 alone lives in the root pointer";
  EXPECT_EQ(radix_tree_lookup(&root, 0), item(10));
  EXPECT_EQ(radix_tree_lookup(&root, 1), nullptr);

  EXPECT_EQ(radix_tree_insert(&root, 1, item(11)), 0);
  ASSERT_TRUE(radix_tree_is_internal_node(root.rnode));
  radix_tree_node *bottom = to_node(root.rnode);
  EXPECT_EQ(bottom->shift, 0);
  EXPECT_EQ(bottom->count, 2);
  EXPECT_EQ(bottom->slots[0], item(10));

  // One bottom node reaches index 63. For 64 a node with shift 6 goes on top: the old node becomes
  // its slot 0, and 64 >> 6 = 1 selects slot 1 for the new bottom node.
  EXPECT_EQ(radix_tree_insert(&root, 64, item(64)), 0);
  radix_tree_node *top = to_node(root.rnode);
  EXPECT_EQ(top->shift, 6);
  EXPECT_EQ(top->slots[0], reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(bottom) | 1));
  ASSERT_TRUE(radix_tree_is_internal_node(top->slots[1]));
  EXPECT_EQ(to_node(top->slots[1])->shift, 0);
  EXPECT_EQ(bottom->parent, top);
  EXPECT_EQ(top->count, 2);

  // Index above the reach: NULL without touching nodes.
  EXPECT_EQ(radix_tree_lookup(&root, 4096), nullptr);
  // A duplicate insert is refused and, as the next lookup shows, leaves the stored item alone.
  EXPECT_EQ(radix_tree_insert(&root, 1, item(99)), -EEXIST);
  EXPECT_EQ(radix_tree_lookup(&root, 1), item(11));

  // Removing all but index 0 shrinks back to the root pointer; the node cut
  // out last keeps the retry entry until its grace period.
  EXPECT_EQ(radix_tree_delete(&root, 64), item(64));
  // With 64 gone the top node held only slot 0, so it was cut out and the same bottom node became
  // the root again.
  EXPECT_EQ(root.rnode, reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(bottom) | 1));
  EXPECT_EQ(bottom->parent, nullptr);
  EXPECT_EQ(radix_tree_delete(&root, 1), item(11));
  EXPECT_EQ(root.rnode, item(10));
  // The node is already out of the tree, but it can still be read here because its memory is given
  // back only after a grace period, and none has ended yet.
  EXPECT_EQ(bottom->slots[0], RADIX_TREE_RETRY) << "readers inside the old node restart";
  EXPECT_GT(host::rcu_pending(), 0u);
  EXPECT_EQ(radix_tree_delete(&root, 0), item(10));
  EXPECT_EQ(root.rnode, nullptr);
  EXPECT_EQ(radix_tree_delete(&root, 0), nullptr);
}

TEST_F(RadixTree, NodesAreFreedOnlyAfterAGracePeriod) {
  RADIX_TREE(root, GFP_KERNEL);
  // From 5 on, the keys need ever taller trees: 1, 2, 3, 4 and finally 6 levels, as each level
  // resolves 6 bits and 32 bits need six.
  std::vector<u32> keys = {0, 5, 70, 5000, 300000, 0xffffffffu};
  for (u32 k : keys)
    ASSERT_EQ(radix_tree_insert(&root, k, item(k & 0xffffff)), 0);
  // Taken after the inserts, so a rise in the number of pending callbacks must come from the
  // deletes.
  size_t before = host::rcu_pending();
  for (u32 k : keys)
    EXPECT_EQ(radix_tree_delete(&root, k), item(k & 0xffffff));
  EXPECT_EQ(root.rnode, nullptr);
  EXPECT_GT(host::rcu_pending(), before);
  host::rcu_grace_period();
  EXPECT_EQ(host::rcu_pending(), 0u);
}

TEST_F(RadixTree, ChunkAfterTheLastIndexEndsTheWalk) {
  RADIX_TREE(root, GFP_KERNEL);
  ASSERT_EQ(radix_tree_insert(&root, 0xffffffffu, item(1)), 0);
  ASSERT_EQ(radix_tree_insert(&root, 0xfffffff0u, item(2)), 0);
  radix_tree_iter iter;
  void **slot;
  std::vector<u32> seen;
  // Both items lie in the last bottom node, 0xffffffc0 to 0xffffffff, so the walk ends exactly
  // where a 32-bit index overflows.
  radix_tree_for_each_slot(slot, &root, &iter, 0xffffff00u) {
    seen.push_back(iter.index);
    ASSERT_LT(seen.size(), 4u) << "walk started over after 0xffffffff";
  }
  EXPECT_EQ(seen, (std::vector<u32>{0xfffffff0u, 0xffffffffu}));
  // The index after 0xffffffff wraps to 0, the same value a walk from the start would have. The
  // next call must still return null instead of beginning again.
  EXPECT_EQ(iter.next_index, 0u);
  EXPECT_EQ(radix_tree_next_chunk(&root, &iter, 0), nullptr);

  void *results[4];
  EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 4), 2u);
  EXPECT_EQ(radix_tree_gang_lookup(&root, results, 0, 0), 0u);
  radix_tree_delete(&root, 0xffffffffu);
  radix_tree_delete(&root, 0xfffffff0u);
  EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTree, TaggedChunkStaysInOneTagWord) {
  RADIX_TREE(root, GFP_KERNEL);
  for (u32 i = 0; i < 64; i++) {
    ASSERT_EQ(radix_tree_insert(&root, i, item(i + 1)), 0);
    radix_tree_tag_set(&root, i, 1);
  }
  radix_tree_iter iter;
  radix_tree_iter_init(&iter, 5);
  // The flags carry the tag number in their low bits, here tag 1. In iter.tags bit 0 stands for
  // the current index.
  void **slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(iter.index, 5u);
  // The tag mask holds 32 bits, so from offset 5 it takes 27 bits of the first word and 5 of the
  // second: 5 + 32 = 37.
  EXPECT_EQ(iter.next_index, 37u) << "slots 5 to 36";
  EXPECT_EQ(iter.tags, 0xffffffffu);

  // In the second word the chunk runs to the node's end.
  radix_tree_iter_init(&iter, 40);
  slot = radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(iter.next_index, 64u);
  // Offset 40 is bit 8 of the second word, which leaves 24 tag bits up to the end of the node.
  EXPECT_EQ(iter.tags, 0xffffffu);
  for (u32 i = 0; i < 64; i++)
    radix_tree_delete(&root, i);
  EXPECT_FALSE(radix_tree_tagged(&root, 1));
}

TEST_F(RadixTree, TagsPropagateUpAndClearWhenTheLastGoes) {
  RADIX_TREE(root, GFP_KERNEL);
  u32 keys[] = {3, 200, 4000, 70000};
  for (u32 k : keys)
    ASSERT_EQ(radix_tree_insert(&root, k, item(k)), 0);
  EXPECT_EQ(radix_tree_tag_set(&root, 4000, 2), item(4000));
  EXPECT_TRUE(radix_tree_tagged(&root, 2));
  EXPECT_EQ(radix_tree_tag_get(&root, 4000, 2), 1);
  EXPECT_EQ(radix_tree_tag_get(&root, 200, 2), 0);
  EXPECT_EQ(radix_tree_tag_get(&root, 4000, 0), 0);

  radix_tree_tag_set(&root, 200, 2);
  // 4000 and 200 sit in different bottom nodes, slots 62 and 3 of one parent. Clearing 4000
  // empties its own branch, but must stop at that parent, since slot 3 still carries the tag.
  EXPECT_EQ(radix_tree_tag_clear(&root, 4000, 2), item(4000));
  EXPECT_TRUE(radix_tree_tagged(&root, 2)) << "200 still tagged";
  EXPECT_EQ(radix_tree_tag_clear(&root, 200, 2), item(200));
  EXPECT_FALSE(radix_tree_tagged(&root, 2));
  EXPECT_EQ(radix_tree_tag_clear(&root, 5, 2), nullptr) << "no entry";
  EXPECT_EQ(radix_tree_tag_clear(&root, 0xfffffff, 2), nullptr) << "above the reach";

  // Tagging a missing index is a broken invariant.
  EXPECT_DEATH(radix_tree_tag_set(&root, 5, 0), "");
  // Death tests run their statement in a child process, so this tree is unchanged and the test can
  // go on with it.
  EXPECT_DEATH(radix_tree_tag_set(&root, 0xfffffff, 0), "");

  // The tree shrinks down to the bottom node holding index 3, whose tag
  // survives; deleting it clears the root tag.
  radix_tree_tag_set(&root, 3, 0);
  for (u32 k : {200u, 4000u, 70000u})
    radix_tree_delete(&root, k);
  // The tree drops from three levels to one. It cannot collapse into the root pointer, which holds
  // only index 0, while the remaining item is at index 3.
  ASSERT_TRUE(radix_tree_is_internal_node(root.rnode));
  EXPECT_EQ(to_node(root.rnode)->shift, 0);
  EXPECT_EQ(radix_tree_tag_get(&root, 3, 0), 1);
  radix_tree_delete(&root, 3);
  EXPECT_EQ(root.rnode, nullptr);
  EXPECT_FALSE(radix_tree_tagged(&root, 0));
}

TEST_F(RadixTree, ExceptionalEntriesAreCounted) {
  RADIX_TREE(root, GFP_KERNEL);
  ASSERT_EQ(radix_tree_insert(&root, 0, exceptional(7)), 0);
  EXPECT_EQ(root.rnode, exceptional(7));
  // 130 is slot 2 of a second-level node, so the entry from the root pointer moves into a new
  // bottom node under slot 0.
  ASSERT_EQ(radix_tree_insert(&root, 130, item(1)), 0);
  radix_tree_node *top = to_node(root.rnode);
  ASSERT_TRUE(radix_tree_is_internal_node(top->slots[0]));
  radix_tree_node *low = to_node(top->slots[0]);
  EXPECT_EQ(low->exceptional, 1) << "old root entry counted when the tree grew";
  ASSERT_EQ(radix_tree_insert(&root, 1, exceptional(8)), 0);
  EXPECT_EQ(low->exceptional, 2);

  // Replacing in place adjusts the counts through the node.
  radix_tree_node *node;
  void **slot;
  // The lookup also hands back the node and slot, which the replace call needs to correct that
  // node's counts.
  EXPECT_EQ(__radix_tree_lookup(&root, 1, &node, &slot), exceptional(8));
  EXPECT_EQ(node, low);
  int updates = 0;
  // The lambda captures nothing, so it can be passed as a plain function pointer; the counter
  // travels through the void pointer argument.
  auto update = [](radix_tree_node *, void *p) { ++*static_cast<int *>(p); };
  __radix_tree_replace(&root, node, slot, item(3), update, &updates);
  EXPECT_EQ(low->exceptional, 1);
  EXPECT_EQ(low->count, 2);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(radix_tree_lookup(&root, 1), item(3));

  // Emptying a slot through replace deletes the node when it becomes empty.
  __radix_tree_replace(&root, node, slot, nullptr, nullptr, nullptr);
  EXPECT_EQ(low->count, 1);
  // On a mismatch nothing is removed, which the next line proves by deleting the same entry with
  // the right value.
  EXPECT_EQ(radix_tree_delete_item(&root, 0, exceptional(9)), nullptr) << "item must match";
  EXPECT_EQ(radix_tree_delete_item(&root, 0, exceptional(7)), exceptional(7));
  EXPECT_EQ(radix_tree_delete(&root, 130), item(1));
  EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTree, ReplaceWithoutNodeWarnsOnCountChange) {
  host::reset_warnings();
  RADIX_TREE(root, GFP_KERNEL);
  ASSERT_EQ(radix_tree_insert(&root, 0, item(1)), 0);
  void **slot = radix_tree_lookup_slot(&root, 0);
  ASSERT_EQ(slot, &root.rnode);
  radix_tree_replace_slot(&root, slot, item(2));  // root pointer: fine
  EXPECT_EQ(root.rnode, item(2));
  ASSERT_EQ(radix_tree_insert(&root, 9, item(9)), 0);
  // The slot must be looked up again: adding index 9 moved the tree out of the root pointer, and
  // the earlier slot pointed at root.rnode.
  slot = radix_tree_lookup_slot(&root, 9);
  // Swapping one ordinary item for another changes neither count, so no node is needed and no
  // warning is expected.
  radix_tree_replace_slot(&root, slot, item(5));
  EXPECT_EQ(host::warnings.count, 0);
  // This call has no node argument through which the exceptional count could be corrected, hence
  // the warning. The new entry is stored all the same, as the check of *slot below shows.
  radix_tree_replace_slot(&root, slot, exceptional(5));  // exceptional count changes
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "lib/radix-tree");
  EXPECT_EQ(host::warnings.line, 1197);
  radix_tree_replace_slot(&root, slot, RADIX_TREE_RETRY);
  // The line tells which check fired: refusing an internal pattern is a different warning from the
  // count change before it.
  EXPECT_EQ(host::warnings.line, 1126);
  EXPECT_EQ(*slot, exceptional(5)) << "internal pattern is not stored";
  EXPECT_EQ(radix_tree_lookup_slot(&root, 100), nullptr);
  EXPECT_DEATH((void)radix_tree_insert(&root, 3, RADIX_TREE_RETRY), "");
  radix_tree_delete(&root, 0);
  radix_tree_delete(&root, 9);
  EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTree, GangLookupsAndIteratorDelete) {
  RADIX_TREE(root, GFP_KERNEL);
  std::vector<u32> keys;
  // The keys are the 429 multiples of 7 from 0 to 2996. Those also divisible by 3 get tag 0, so
  // tagged indices are 21 apart.
  for (u32 k = 0; k < 3000; k += 7)
    keys.push_back(k);
  for (u32 k : keys) {
    // The item is k + 1 so that index 0 does not store a null pointer.
    ASSERT_EQ(radix_tree_insert(&root, k, item(k + 1)), 0);
    if (k % 3 == 0)
      radix_tree_tag_set(&root, k, 0);
  }
  void *results[50];
  void **slots[50];
  u32 indices[50];
  // The 50 results run from 105 to 448 and so span several bottom nodes, which makes the lookup
  // join chunks.
  unsigned n = radix_tree_gang_lookup(&root, results, 100, 50);
  ASSERT_EQ(n, 50u);
  u32 expect = 105;  // first multiple of 7 at or after 100
  for (unsigned i = 0; i < n; i++, expect += 7)
    EXPECT_EQ(results[i], item(expect + 1));
  n = radix_tree_gang_lookup_slot(&root, slots, indices, 2980, 50);
  ASSERT_EQ(n, 3u);  // 2982, 2989, 2996
  EXPECT_EQ(indices[0], 2982u);
  EXPECT_EQ(indices[2], 2996u);
  EXPECT_EQ(*slots[2], item(2997));
  n = radix_tree_gang_lookup_tag(&root, results, 0, 50, 0);
  ASSERT_EQ(n, 50u);
  for (unsigned i = 0; i < n; i++)
    EXPECT_EQ(results[i], item(21u * i + 1));
  n = radix_tree_gang_lookup_tag_slot(&root, slots, 2900, 50, 0);
  ASSERT_EQ(n, 4u);  // multiples of 21 in [2900, 3000): 2919 2940 2961 2982
  EXPECT_EQ(*slots[0], item(2920));
  EXPECT_EQ(radix_tree_gang_lookup_tag(&root, results, 0, 50, 2), 0u);

  // Deleting every entry through the iterator visits each exactly once.
  radix_tree_iter iter;
  void **slot;
  std::vector<u32> visited;
  radix_tree_for_each_slot(slot, &root, &iter, 0) {
    visited.push_back(iter.index);
    // Deleting can empty the node being walked and shrink the tree, yet the loop must still find
    // the next key; comparing visited with keys shows that none is skipped or repeated.
    radix_tree_iter_delete(&root, &iter, slot);
  }
  EXPECT_EQ(visited, keys);
  EXPECT_EQ(root.rnode, nullptr);
  EXPECT_FALSE(radix_tree_tagged(&root, 0));
}

TEST_F(RadixTree, ContiguousWalkStopsAtTheFirstHole) {
  RADIX_TREE(root, GFP_KERNEL);
  for (u32 k : {10u, 11u, 12u, 14u})
    ASSERT_EQ(radix_tree_insert(&root, k, item(k)), 0);
  radix_tree_iter iter;
  void **slot;
  std::vector<u32> seen;
  // The walk ends at the missing 13 even though 14 lies in the same node.
  radix_tree_for_each_contig(slot, &root, &iter, 10) seen.push_back(iter.index);
  EXPECT_EQ(seen, (std::vector<u32>{10, 11, 12}));
  EXPECT_EQ(radix_tree_iter_lookup(&root, &iter, 13), nullptr);
  EXPECT_NE(radix_tree_iter_lookup(&root, &iter, 14), nullptr);
  EXPECT_EQ(iter.index, 14u);

  // Resuming continues after the current index.
  radix_tree_iter_init(&iter, 10);
  slot = radix_tree_next_chunk(&root, &iter, 0);
  ASSERT_NE(slot, nullptr);
  // Resume returns null to drop the current chunk, so the loop has to ask for a new one, which
  // then starts at 11. Without it the next call would go on past the chunk already handed out.
  EXPECT_EQ(radix_tree_iter_resume(slot, &iter), nullptr);
  slot = radix_tree_next_chunk(&root, &iter, 0);
  EXPECT_EQ(iter.index, 11u);
  for (u32 k : {10u, 11u, 12u, 14u})
    radix_tree_delete(&root, k);
}

TEST_F(RadixTree, PreloadCarriesNonBlockingInserts) {
  RADIX_TREE(root, GFP_ATOMIC);
  // With non-blocking allocations failing, a GFP_ATOMIC root can get nodes only from the reserve,
  // which set-up left empty.
  host::kmem_cache_fail_nonblocking(true);
  EXPECT_EQ(radix_tree_insert(&root, 1000, item(1)), -ENOMEM);
  radix_tree_delete(&root, 1000);

  ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  EXPECT_EQ(radix_tree_insert(&root, 1000, item(1)), 0);
  // 1000 took two nodes. This index needs five levels: three more on top and four below slot 18 of
  // the new top, so nine of the reserve's 11 nodes are used.
  EXPECT_EQ(radix_tree_insert(&root, 0x12345678, item(2)), 0);
  radix_tree_preload_end();
  EXPECT_EQ(radix_tree_lookup(&root, 0x12345678), item(2));

  // Interrupt context never draws on the reserve.
  ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  // A hardirq count makes the tree code see interrupt context. The reserve has just been refilled,
  // so the failure below comes from not using it.
  host::preempt_count_value = HARDIRQ_OFFSET;
  EXPECT_EQ(radix_tree_insert(&root, 0x7000000, item(3)), -ENOMEM);
  host::preempt_count_value = 0;
  host::kmem_cache_fail_nonblocking(false);
  radix_tree_delete(&root, 1000);
  radix_tree_delete(&root, 0x12345678);
  radix_tree_delete(&root, 0x7000000);
  EXPECT_EQ(root.rnode, nullptr);

  // A failed preload keeps what the reserve had: here 3 nodes.
  radix_tree_cpu_dead(0);
  // The reserve was emptied just before, so three allocations succeed and enter it before the
  // fourth fails.
  host::kmem_cache_fail_nth(4);
  EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
  host::kmem_cache_fail_nonblocking(true);
  RADIX_TREE(small, GFP_ATOMIC);
  EXPECT_EQ(radix_tree_insert(&small, 100, item(1)), 0) << "two levels: 2 nodes";
  EXPECT_EQ(radix_tree_insert(&small, 101, item(2)), 0) << "same bottom node";
  EXPECT_EQ(radix_tree_insert(&small, 200, item(3)), 0) << "the third node";
  // 300 belongs to slot 4 of the top node, while 100 and 200 took slots 1 and 3. It would need a
  // fourth node, and the reserve is used up.
  EXPECT_EQ(radix_tree_insert(&small, 300, item(4)), -ENOMEM);
  host::kmem_cache_fail_nonblocking(false);
  for (u32 k : {100u, 101u, 200u})
    EXPECT_NE(radix_tree_delete(&small, k), nullptr);
  EXPECT_EQ(small.rnode, nullptr);
}

TEST_F(RadixTree, PreloadSizes) {
  host::reset_warnings();
  // These variants take a mask that cannot block and return 0 without a warning. The exact count
  // of 1 at the end depends on that.
  EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
  EXPECT_EQ(radix_tree_maybe_preload_order(GFP_ATOMIC, 9), 0);
  // The reserve's size, read off how many entries 64 apart a tree can take
  // with node allocations served only from it: index 0 needs no node, 64
  // needs three (two levels over the old entry, one bottom node), every
  // further one a bottom node.
  auto reserve_size = [] {
    host::kmem_cache_fail_nonblocking(true);
    RADIX_TREE(t, GFP_ATOMIC);
    unsigned n = 0;
    // Staying below 4096 keeps the tree at two levels, so a reserve of R nodes, three or more,
    // gives R - 1 inserts: one without a node, one using three, then one for each node left.
    for (u32 i = 0; i < 4096; i += 64) {
      if (radix_tree_insert(&t, i, item(1)) != 0)
        break;
      n++;
    }
    host::kmem_cache_fail_nonblocking(false);
    radix_tree_iter iter;
    void **slot;
    radix_tree_for_each_slot(slot, &t, &iter, 0) radix_tree_iter_delete(&t, &iter, slot);
    EXPECT_EQ(t.rnode, nullptr);
    return n;
  };
  // Order 9: height_to_maxnodes[1] x 8 + 10 = 18 nodes: 17 inserts.
  ASSERT_EQ(radix_tree_maybe_preload_order(GFP_KERNEL, 9), 0);
  EXPECT_EQ(reserve_size(), 17u);
  // The measurement above drained the reserve, so the next one shows what this call puts in and
  // not the rest of the 18.
  ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
  EXPECT_EQ(reserve_size(), 10u) << "11 nodes";
  // The call still succeeds; a mask that cannot block costs only the warning.
  EXPECT_EQ(radix_tree_preload(GFP_ATOMIC), 0);
  EXPECT_EQ(host::warnings.count, 1) << "preload without direct reclaim";
  EXPECT_EQ(host::warnings.line, 512);
  radix_tree_cpu_dead(0);
}

TEST_F(RadixTree, RandomOperationsMatchAReferenceMap) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(2024);
  RADIX_TREE(root, GFP_KERNEL);
  std::map<u32, void *> ref;
  std::map<u32, unsigned> ref_tags;
  auto random_index = [&]() -> u32 {
    // The ranges mix crowded low indices, where duplicates are common, with trees of up to 3, 4
    // and 6 levels, so the tree keeps growing and shrinking.
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return rng() % 5000;
      case 2: return rng() % 300000;
      default: return static_cast<u32>(rng());
    }
  };
  for (int step = 0; step < 20000; step++) {
    unsigned op = rng() % 10;
    // Four in ten steps insert, three delete, two set a tag and one clears a tag. An empty map
    // forces an insert, since the other operations need an existing key.
    if (op < 4 || ref.empty()) {
      u32 idx = random_index();
      void *e = (rng() % 5 == 0) ? exceptional(rng() % 1000) : item(rng() % 100000 + 1);
      int ret = radix_tree_insert(&root, idx, e);
      if (ref.count(idx)) {
        EXPECT_EQ(ret, -EEXIST);
      } else {
        ASSERT_EQ(ret, 0);
        ref[idx] = e;
      }
    } else {
      // Picks the first stored key at or after a random index, wrapping to the lowest, so the
      // operation always meets an existing entry.
      auto it = ref.lower_bound(random_index());
      if (it == ref.end())
        it = ref.begin();
      u32 idx = it->first;
      if (op < 7) {
        EXPECT_EQ(radix_tree_delete(&root, idx), it->second);
        // idx was copied earlier because the iterator is invalid after this. The tags are dropped
        // too: an index inserted again must start untagged.
        ref.erase(it);
        ref_tags.erase(idx);
      } else if (op < 9) {
        unsigned tag = rng() % 3;
        radix_tree_tag_set(&root, idx, tag);
        ref_tags[idx] |= 1u << tag;
      } else {
        unsigned tag = rng() % 3;
        radix_tree_tag_clear(&root, idx, tag);
        // The count test keeps operator[] from creating an entry. An index whose last tag goes is
        // erased, so the map holds only tagged indices.
        if (ref_tags.count(idx) && !(ref_tags[idx] &= ~(1u << tag)))
          ref_tags.erase(idx);
      }
    }
    if (step % 1000 == 0)
      validate(&root, ref, ref_tags);
  }
  validate(&root, ref, ref_tags);

  // Tagged gang lookups return exactly the tagged entries in order.
  for (unsigned tag = 0; tag < 3; tag++) {
    std::vector<void *> want, got;
    for (auto &[idx, t] : ref_tags)
      if (t & (1u << tag))
        want.push_back(ref[idx]);
    u32 next = 0;
    void *buf[16];
    void **slots[16];
    for (;;) {
      unsigned n = radix_tree_gang_lookup_tag_slot(&root, slots, next, 16, tag);
      if (!n)
        break;
      for (unsigned i = 0; i < n; i++)
        buf[i] = *slots[i];
      got.insert(got.end(), buf, buf + n);
      // Find the index of the last result to continue after it.
      radix_tree_iter iter;
      void **s;
      u32 last = 0;
      // The tagged slot lookup returns no indices, so a second walk over the same range finds the
      // index at which the last slot was met.
      radix_tree_for_each_tagged(s, &root, &iter, next, tag) {
        if (s == slots[n - 1]) {
          last = iter.index;
          break;
        }
      }
      // Without this stop, last + 1 would wrap to 0 and the lookup would begin again from the
      // start.
      if (last == 0xffffffffu)
        break;
      next = last + 1;
    }
    EXPECT_EQ(got, want) << "tag " << tag;
  }

  for (auto &[idx, e] : ref)
    EXPECT_EQ(radix_tree_delete(&root, idx), e);
  EXPECT_EQ(root.rnode, nullptr);
  // Root tags share gfp_mask with the allocation flags, so equality with the starting value shows
  // that the tag bits are all cleared.
  EXPECT_EQ(root.gfp_mask, GFP_KERNEL) << "no root tag left";
}

}  // namespace
