// IDR and IDA: lowest-free and cyclic allocation, ranges, NULL pointers,
// replacement, inline and bitmap IDA leaves, and randomized runs against a
// reference set.
#include <host/alloc.h>
#include <host/services.h>
#include <zavik/err.h>
#include <zavik/errno.h>
#include <zavik/idr.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

using namespace zavik;

namespace {

// Runs id allocators through fixed scenarios and long random sequences, comparing the ids handed
// out with the lowest free id a simple model predicts. Stored pointers are made-up numbers that
// nothing dereferences, shifted left by two to keep the low bits clear, since the tree uses those
// bits to tell its own nodes and inline leaves from user pointers. The fixture records the live
// tree nodes and heap blocks before each test and compares them afterwards, so a test has to empty
// or destroy what it filled.
void *P(uintptr_t v) { return reinterpret_cast<void *>(v << 2); }

struct Idr : ::testing::Test {
  static void SetUpTestSuite() {
    // Keeps the tree's global setup to one run per process, even if the suite is set up again.
    static bool inited;
    if (!inited) {
      radix_tree_init();
      inited = true;
    }
  }
  void SetUp() override {
    host::reset_warnings();
    // Nodes are freed after an RCU delay. Waiting here keeps a late free from an earlier test out
    // of the baseline counts.
    rcu_barrier();
    nodes_before = host::kmem_cache_live(host::kmem_cache_by_name("radix_tree_node"));
    blocks_before = host::kmalloc_live();
  }
  // Every test destroys what it built: no node or leaf may be left behind.
  void TearDown() override {
    // Gives back the nodes and the spare leaf cached for the CPU, which would otherwise count as
    // leaks. The barrier comes after it and before the counts, so pending frees have finished.
    radix_tree_cpu_dead(0);
    rcu_barrier();
    EXPECT_EQ(host::kmem_cache_live(host::kmem_cache_by_name("radix_tree_node")), nodes_before);
    EXPECT_EQ(host::kmalloc_live(), blocks_before);
  }
  // Baselines taken by SetUp for the comparison in TearDown.
  long nodes_before = 0, blocks_before = 0;
};

TEST_F(Idr, FirstIdsAndRanges) {
  DEFINE_IDR(idr);
  EXPECT_TRUE(idr_is_empty(&idr));
  EXPECT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 0);
  EXPECT_EQ(idr.idr_rt.rnode, P(1)) << "id 0 lives in the root pointer";
  EXPECT_EQ(idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL), 1);
  EXPECT_TRUE(radix_tree_is_internal_node(idr.idr_rt.rnode));
  EXPECT_EQ(idr_find(&idr, 0), P(1));
  EXPECT_EQ(idr_find(&idr, 1), P(2));

  // The end is exclusive, so [5, 6) offers the single id 5. An end of 0 means no limit below the
  // largest int.
  EXPECT_EQ(idr_alloc(&idr, P(5), 5, 6, GFP_KERNEL), 5);
  EXPECT_EQ(idr_alloc(&idr, P(6), 5, 6, GFP_KERNEL), -ENOSPC) << "[5, 6) with 5 taken";
  // 0 and 1 are taken, so the lowest free id in [0, 5) is 2.
  EXPECT_EQ(idr_alloc(&idr, P(3), 0, 5, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc(&idr, P(7), 1000000, 0, GFP_KERNEL), 1000000);
  EXPECT_EQ(idr_find(&idr, 1000000), P(7));
  EXPECT_EQ(idr_alloc(&idr, P(8), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
  EXPECT_EQ(idr_alloc(&idr, P(9), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);

  EXPECT_EQ(idr_alloc(&idr, P(1), -1, 0, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "include/zavik/idr");
  // The recorded position tells the two rejections apart: 113 for the negative start, 17 for a
  // pointer the tree reserves for itself.
  EXPECT_EQ(host::warnings.line, 113);
  EXPECT_EQ(idr_alloc(&idr, RADIX_TREE_RETRY, 0, 0, GFP_KERNEL), -EINVAL);
  EXPECT_EQ(host::warnings.line, 17);

  for (int id : {0, 1, 2, 5, 1000000, 0x7fffffff})
    EXPECT_NE(idr_remove(&idr, id), nullptr);
  // Id 3 was never handed out, so removing it returns null and disturbs nothing.
  EXPECT_EQ(idr_remove(&idr, 3), nullptr);
  EXPECT_TRUE(idr_is_empty(&idr));
  idr_destroy(&idr);
}

TEST_F(Idr, CyclicAllocationWraps) {
  DEFINE_IDR(idr);
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(1), 1, 4, GFP_KERNEL), 1);
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(2), 1, 4, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(3), 1, 4, GFP_KERNEL), 3);
  EXPECT_EQ(idr_remove(&idr, 2), P(2));
  // The cursor stands at 4, the exclusive end, so nothing is free from there. The search starts
  // over at 1 and finds the 2 released above, which moves the cursor to 3.
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(4), 1, 4, GFP_KERNEL), 2);
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(5), 1, 4, GFP_KERNEL), -ENOSPC);
  // The failed call left the cursor where the last success put it.
  EXPECT_EQ(idr.idr_next, 3u);
  // Freed ids are not reused before the cycle comes round.
  EXPECT_EQ(idr_remove(&idr, 1), P(1));
  // The search begins at the cursor 3, which is taken, and yields 4 although the lower id 1 is
  // free.
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(6), 1, 0, GFP_KERNEL), 4);
  // After the largest id the cycle starts again at start.
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(7), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
  // The cursor is unsigned, so it can hold one more than the largest int. The next call cannot
  // start there and falls back to its start, 0.
  EXPECT_EQ(idr.idr_next, 0x80000000u);
  EXPECT_EQ(idr_alloc_cyclic(&idr, P(8), 0, 0, GFP_KERNEL), 0);
  idr_destroy(&idr);
}

TEST_F(Idr, NullPointersKeepTheirIds) {
  DEFINE_IDR(idr);
  ASSERT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 0);
  ASSERT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 1);
  ASSERT_EQ(idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL), 2);
  ASSERT_EQ(idr_alloc(&idr, P(3), 0, 0, GFP_KERNEL), 3);

  std::vector<int> seen;
  // Ids 0 and 2 hold null and are skipped, though they remain allocated.
  EXPECT_EQ(idr_for_each(
                &idr, [](int id, void *, void *d) { static_cast<std::vector<int> *>(d)->push_back(id); return 0; },
                &seen),
            0);
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  // A nonzero result from the callback ends the walk and becomes the return value.
  EXPECT_EQ(idr_for_each(&idr, [](int id, void *, void *) { return id == 3 ? 42 : 0; }, nullptr), 42);

  int id = 0;
  EXPECT_EQ(idr_get_next(&idr, &id), P(1));
  EXPECT_EQ(id, 1);
  // The search includes the given id, but 2 holds null, so it moves on and writes back 3.
  id = 2;
  EXPECT_EQ(idr_get_next(&idr, &id), P(3));
  EXPECT_EQ(id, 3);
  id = 4;
  EXPECT_EQ(idr_get_next(&idr, &id), nullptr);

  // Replacing keeps the id allocated, even with NULL.
  EXPECT_EQ(idr_replace(&idr, P(9), 2), nullptr);
  EXPECT_EQ(idr_find(&idr, 2), P(9));
  EXPECT_EQ(idr_replace(&idr, nullptr, 1), P(1));
  // Gets 4 and not 1, which proves that id 1 is still taken after its pointer was replaced by
  // null.
  EXPECT_EQ(idr_alloc(&idr, P(4), 0, 0, GFP_KERNEL), 4);
  // A free id nearby and one far above all ids in use give the same error; a negative id is
  // rejected as invalid instead.
  EXPECT_EQ(PTR_ERR(idr_replace(&idr, P(1), 5)), -ENOENT);
  EXPECT_EQ(PTR_ERR(idr_replace(&idr, P(1), 70000)), -ENOENT);
  EXPECT_EQ(PTR_ERR(idr_replace(&idr, P(1), -1)), -EINVAL);

  // Removing an id that holds NULL frees it for reuse.
  EXPECT_EQ(idr_remove(&idr, 0), nullptr);
  EXPECT_EQ(idr_alloc(&idr, P(5), 0, 0, GFP_KERNEL), 0);
  idr_destroy(&idr);
  EXPECT_TRUE(idr_is_empty(&idr));
  EXPECT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 0) << "usable after destroy";
  idr_destroy(&idr);
}

TEST_F(Idr, ExtendedRange) {
  DEFINE_IDR(idr);
  unsigned long id;
  // The id comes back through the pointer and the return value carries only success or an error,
  // because ids above 0x7fffffff would look negative as an int.
  ASSERT_EQ(idr_alloc_ext(&idr, P(1), &id, 0xfffffffe, 0, GFP_KERNEL), 0);
  EXPECT_EQ(id, 0xfffffffeu);
  ASSERT_EQ(idr_alloc_ext(&idr, P(2), &id, 0xfffffffe, 0, GFP_KERNEL), 0);
  EXPECT_EQ(id, 0xffffffffu);
  EXPECT_EQ(idr_alloc_ext(&idr, P(3), &id, 0xfffffffe, 0, GFP_KERNEL), -ENOSPC);
  unsigned long next = 0x80000000;
  EXPECT_EQ(idr_get_next_ext(&idr, &next), P(1));
  EXPECT_EQ(next, 0xfffffffeu);
  // There is an entry above this point, at 0xfffffffe, but it cannot be returned through an int,
  // so the call warns and yields null.
  int small = 0x7ffffff0;
  EXPECT_EQ(idr_get_next(&idr, &small), nullptr) << "beyond the int range";
  EXPECT_EQ(host::warnings.line, 130);
  EXPECT_EQ(idr_find_ext(&idr, 0xffffffff), P(2));
  idr_destroy(&idr);
}

TEST_F(Idr, NodeAllocationFailureIsReported) {
  DEFINE_IDR(idr);
  ASSERT_EQ(idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL), 0);
  // Id 0 sits in the root pointer and needs no node. The second id needs the first node, and that
  // allocation is made to fail.
  host::kmem_cache_fail_nth(1);
  EXPECT_EQ(idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL), -ENOMEM);
  // The failed attempt reserved nothing, so the same id is handed out now.
  EXPECT_EQ(idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL), 1);
  idr_destroy(&idr);
}

TEST_F(Idr, RandomAllocationsAreLowestFree) {
  std::mt19937 rng(77);
  DEFINE_IDR(idr);
  std::set<int> used;
  for (int step = 0; step < 20000; step++) {
    if (used.empty() || rng() % 3) {
      int start = (rng() % 4 == 0) ? static_cast<int>(rng() % 200000) : 0;
      int end = (rng() % 5 == 0) ? start + static_cast<int>(rng() % 100) + 1 : 0;
      // The model starts at the requested id and steps over the consecutive ids in use: with 0, 1
      // and 3 taken and start 0 it arrives at 2. Reaching a nonzero end means no space.
      int want = start;
      for (auto it = used.lower_bound(start); it != used.end() && *it == want; ++it)
        want++;
      if (end > 0 && want >= end)
        want = -ENOSPC;
      // Adding 1 keeps the pointer from being null, which the walk at the end depends on to see
      // each id.
      int got = idr_alloc(&idr, P(static_cast<uintptr_t>(step) + 1), start, end, GFP_KERNEL);
      ASSERT_EQ(got, want) << "step " << step;
      if (got >= 0)
        used.insert(got);
    } else {
      // Picks the first used id at or above a random point, or the smallest one if there is none.
      auto it = used.lower_bound(static_cast<int>(rng() % 200000));
      if (it == used.end())
        it = used.begin();
      EXPECT_NE(idr_remove(&idr, *it), nullptr);
      used.erase(it);
    }
  }
  // Walk with idr_get_next in order.
  std::vector<int> walked;
  int id = 0;
  while (idr_get_next(&idr, &id)) {
    walked.push_back(id);
    // The search includes the id it is given, so without this step the loop would find the same
    // entry forever.
    id++;
  }
  EXPECT_EQ(walked, std::vector<int>(used.begin(), used.end()));
  idr_destroy(&idr);
}

TEST_F(Idr, IdaLeavesInlineThenBitmap) {
  DEFINE_IDA(ida);
  for (int i = 0; i < 30; i++)
    ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
  EXPECT_TRUE(radix_tree_exceptional_entry(ida.ida_rt.rnode)) << "ids 0 to 29 inline";
  long before = host::kmalloc_live();
  ASSERT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 30);
  EXPECT_FALSE(radix_tree_exception(ida.ida_rt.rnode)) << "converted to a bitmap leaf";
  EXPECT_EQ(host::kmalloc_live(), before) << "the spare leaf was used, a new spare taken";
  for (int i = 0; i <= 30; i++)
    ida_simple_remove(&ida, static_cast<unsigned>(i));
  EXPECT_TRUE(ida_is_empty(&ida));
  EXPECT_EQ(host::warnings.count, 0);

  // Start beyond the first leaf, and beyond the inline range.
  EXPECT_EQ(ida_simple_get(&ida, 5000, 0, GFP_KERNEL), 5000);
  EXPECT_EQ(ida_simple_get(&ida, 40, 0, GFP_KERNEL), 40);
  EXPECT_EQ(ida_simple_get(&ida, 40, 0, GFP_KERNEL), 41);
  ida_destroy(&ida);
  EXPECT_TRUE(ida_is_empty(&ida));

  // A leaf in a node: converting it keeps the node's exceptional count.
  EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 0);
  EXPECT_EQ(ida_simple_get(&ida, 1024, 0, GFP_KERNEL), 1024);
  ASSERT_TRUE(radix_tree_is_internal_node(ida.ida_rt.rnode));
  // The root pointer carries a tag in its lowest bit that marks an internal node; subtracting 1
  // gives the real address.
  auto *node = reinterpret_cast<radix_tree_node *>(reinterpret_cast<uintptr_t>(ida.ida_rt.rnode) - 1);
  EXPECT_EQ(node->exceptional, 2) << "two inline leaves";
  // 1054 is 1024 + 30, the first position in leaf 1 that no longer fits inline, so this allocation
  // forces the conversion.
  EXPECT_EQ(ida_simple_get(&ida, 1054, 0, GFP_KERNEL), 1054);
  EXPECT_FALSE(radix_tree_exception(node->slots[1]));
  EXPECT_EQ(node->exceptional, 1) << "leaf 1 is a bitmap now";
  ida_destroy(&ida);
}

TEST_F(Idr, IdaRangesAndMisuse) {
  DEFINE_IDA(ida);
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(ida_simple_get(&ida, 0, 3, GFP_KERNEL), i);
  EXPECT_EQ(ida_simple_get(&ida, 0, 3, GFP_KERNEL), -ENOSPC);
  int id;
  // ida_get_new_above does not allocate memory itself, so the spare has to be set up first; 1
  // means success.
  ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
  ASSERT_EQ(ida_get_new_above(&ida, 0, &id), 0);
  EXPECT_EQ(id, 3) << "id 3 was released again";
  ida_remove(&ida, 3);

  ida_remove(&ida, 777);
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.message, "ida_remove called for id=777 which is not allocated.\n");
  EXPECT_STREQ(host::warnings.file, "lib/idr");
  EXPECT_EQ(host::warnings.line, 405);
  ida_remove(&ida, 1);
  // The second removal of the same id only warns. The allocation that follows gets 1, so the set
  // is still intact.
  ida_remove(&ida, 1);
  EXPECT_EQ(host::warnings.count, 2);
  EXPECT_EQ(ida_simple_get(&ida, 0, 3, GFP_KERNEL), 1);

  // An end below the start and a start above the int range both stop the program. A death test
  // runs the call in a child process, so the ida here is unchanged.
  EXPECT_DEATH((void)ida_simple_get(&ida, 5, 2, GFP_KERNEL), "");
  EXPECT_DEATH((void)ida_simple_get(&ida, 0x80000000u, 0, GFP_KERNEL), "");

  // Without a spare leaf a bitmap conversion must wait for ida_pre_get.
  radix_tree_cpu_dead(0);
  // Together with 0 to 2 these ids fill the inline leaf, which takes no memory, so the missing
  // spare does not matter until id 30.
  for (int i = 3; i < 30; i++)
    ASSERT_EQ(ida_get_new_above(&ida, 0, &id), 0);
  EXPECT_EQ(ida_get_new_above(&ida, 0, &id), -EAGAIN);
  host::kmalloc_fail_nth(1);
  // ida_simple_get tries to obtain the spare itself, so the caller sees the allocation failure and
  // not -EAGAIN. The retry still gets 30.
  EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), -ENOMEM);
  EXPECT_EQ(ida_simple_get(&ida, 0, 0, GFP_KERNEL), 30);
  ida_destroy(&ida);
}

TEST_F(Idr, IdaRandomMatchesReference) {
  std::mt19937 rng(5);
  DEFINE_IDA(ida);
  std::set<int> used;
  for (int step = 0; step < 20000; step++) {
    if (used.empty() || rng() % 3) {
      unsigned start = (rng() % 3 == 0) ? rng() % 10000 : 0;
      int want = static_cast<int>(start);
      // The same model as for the IDR, without an upper end.
      for (auto it = used.lower_bound(want); it != used.end() && *it == want; ++it)
        want++;
      int got = ida_simple_get(&ida, start, 0, GFP_KERNEL);
      ASSERT_EQ(got, want) << "step " << step;
      used.insert(got);
    } else {
      auto it = used.lower_bound(static_cast<int>(rng() % 10000));
      if (it == used.end())
        it = used.begin();
      ida_simple_remove(&ida, static_cast<unsigned>(*it));
      used.erase(it);
    }
  }
  EXPECT_EQ(host::warnings.count, 0);
  // Releases the ids one by one instead of calling ida_destroy, so the empty check and the leak
  // check in TearDown cover the removal path.
  for (int id : used)
    ida_simple_remove(&ida, static_cast<unsigned>(id));
  EXPECT_TRUE(ida_is_empty(&ida));
  EXPECT_EQ(host::warnings.count, 0);
}

}  // namespace
