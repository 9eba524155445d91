// Workingset detection: the timestamp granularity for the RAM size, the
// refault distance against the active list, and the shadow-node bound.
#include <gtest/gtest.h>

#include <zavik/list_lru.h>
#include <zavik/mmzone.h>
#include <zavik/radix-tree.h>
#include <zavik/shrinker.h>
#include <zavik/vmstat.h>
#include <zavik/workingset.h>

namespace zavik {
namespace {

TEST(Workingset, BucketOrderFollowsRamSize) {
  // The order is the page count's logarithm rounded up, so 16385 gives 15. Only the largest count
  // needs buckets, of 1 << 2 = 4 pages.
  struct {
    unsigned long pages;
    int max_order;
    unsigned bucket_order;
  } cases[] = {{1, 0, 0}, {2, 1, 0}, {16384, 14, 0}, {8192, 13, 0}, {16385, 15, 0}, {0xffffffff, 32, 2}};
  for (const auto &c : cases) {
    int max_order = -1;
    EXPECT_EQ(workingset_bucket_order(c.pages, &max_order), c.bucket_order) << c.pages;
    EXPECT_EQ(max_order, c.max_order) << c.pages;
  }
}

struct WorkingsetClock : ::testing::Test {
  void SetUp() override {
    // Ten active pages set the limit for refault distances. The tests compare distances only, so
    // the eviction clock needs no reset.
    vm_node_stat[NR_ACTIVE_FILE] = 10;
    vm_node_stat[WORKINGSET_REFAULT] = 0;
    vm_node_stat[WORKINGSET_ACTIVATE] = 0;
  }
  void TearDown() override {
    vm_node_stat[NR_ACTIVE_FILE] = 0;
    vm_node_stat[NR_INACTIVE_FILE] = 0;
  }
};

TEST_F(WorkingsetClock, ShadowEntryIsExceptionalAndRefaultDistanceDecides) {
  void *shadow = workingset_eviction(nullptr, nullptr);
  EXPECT_TRUE(radix_tree_exceptional_entry(shadow));
  // Bit 0 marks the radix tree's internal nodes, so an entry must leave it clear.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(shadow) & 1, 0u);
  // Ten more evictions and activations: still within the active list.
  for (int i = 0; i < 5; i++) {
    (void)workingset_eviction(nullptr, nullptr);
    // Both calls advance the clock, so five rounds make a distance of 10, which still counts as
    // within the 10 active pages. The next activation makes it 11.
    workingset_activation(nullptr);
  }
  EXPECT_TRUE(workingset_refault(shadow));
  EXPECT_EQ(vm_node_stat[WORKINGSET_REFAULT], 1);
  EXPECT_EQ(vm_node_stat[WORKINGSET_ACTIVATE], 1);
  // One more and the page comes back too late: it starts inactive.
  workingset_activation(nullptr);
  EXPECT_FALSE(workingset_refault(shadow));
  // Every refault is counted, but only one in time counts as an activation.
  EXPECT_EQ(vm_node_stat[WORKINGSET_REFAULT], 2);
  EXPECT_EQ(vm_node_stat[WORKINGSET_ACTIVATE], 1);
}

TEST_F(WorkingsetClock, ShadowNodesAreBoundedByTheFileCache) {
  ASSERT_EQ(list_lru_init_memcg(&shadow_node_lru), 0);
  static list_head nodes[120];
  for (auto &n : nodes) {
    // An entry must be an empty list head, or adding it is refused as already queued.
    INIT_LIST_HEAD(&n);
    ASSERT_TRUE(list_lru_add(&shadow_node_lru, &n));
  }
  vm_node_stat[NR_ACTIVE_FILE] = 300;
  vm_node_stat[NR_INACTIVE_FILE] = 500;
  shrink_control sc = {.gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nr_scanned = 0, .nid = 0};
  // One node is allowed per 8 file pages: 800 / 8 = 100, so 20 of the 120 are surplus. With 1000
  // pages the limit is 125 and none are.
  EXPECT_EQ(count_shadow_nodes(nullptr, &sc), 20u);
  vm_node_stat[NR_INACTIVE_FILE] = 700;
  EXPECT_EQ(count_shadow_nodes(nullptr, &sc), 0u);
  list_lru_destroy(&shadow_node_lru);
}

}  // namespace
}  // namespace zavik
