// Lock-less lists: emptiness results, pops, reversal, and producers racing a
// consumer on real threads.
#include <zavik/llist.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zavik;

namespace {

// The list links only the embedded node; llist_entry goes from it back to the item, whose id the
// tests check.
struct item {
  llist_node node;
  int id;
};

TEST(Llist, PushPopAndReverse) {
  LLIST_HEAD(head);
  EXPECT_TRUE(llist_empty(&head));
  EXPECT_EQ(llist_del_first(&head), nullptr);
  item a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_TRUE(llist_add(&a.node, &head)) << "was empty";
  EXPECT_FALSE(llist_add(&b.node, &head));
  EXPECT_EQ(llist_del_first(&head), &b.node) << "newest first";
  EXPECT_EQ(llist_del_first(&head), &a.node);
  EXPECT_TRUE(llist_empty(&head));

  // A batch c -> b -> a pushed at once.
  c.node.next = &b.node;
  b.node.next = &a.node;
  // The chain must already be linked from its first node to its last. The result reports emptiness
  // as for a single add.
  EXPECT_TRUE(llist_add_batch(&c.node, &a.node, &head));
  // The whole chain comes off at once, newest first as 3 2 1, so it has to be reversed to read in
  // order of insertion.
  llist_node *all = llist_del_all(&head);
  EXPECT_TRUE(llist_empty(&head));
  llist_node *rev = llist_reverse_order(all);
  std::vector<int> ids;
  item *pos;
  llist_for_each_entry(pos, rev, node) ids.push_back(pos->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(llist_reverse_order(nullptr), nullptr);

  item *n;
  int freed = 0;
  // n is read before the body runs, so overwriting next does not disturb the walk and all three
  // nodes are counted.
  llist_for_each_entry_safe(pos, n, rev, node) {
    pos->node.next = reinterpret_cast<llist_node *>(0xdead);  // the body may reuse the node
    freed++;
  }
  EXPECT_EQ(freed, 3);
}

TEST(Llist, ConcurrentProducersAndOneConsumer) {
  constexpr int producers = 4, per = 20000;
  // Sized once up front, because a node's address must not change while it is linked.
  std::vector<item> items(producers * per);
  LLIST_HEAD(head);
  std::atomic<int> done{0};
  // Plain integers are enough: only the consumer writes them, and the main thread reads them after
  // joining it.
  std::vector<int> seen(items.size(), 0);
  std::thread consumer([&] {
    int got = 0;
    // The loop ends on the count and not on an empty list, since the list can run empty while
    // producers are still working.
    while (got < producers * per) {
      if (llist_node *n = llist_del_first(&head)) {
        seen[llist_entry(n, item, node)->id]++;
        got++;
      } else if (done.load() == producers) {
        // Drain whatever is left in one go.
        for (llist_node *m = llist_del_all(&head); m; m = m->next) {
          seen[llist_entry(m, item, node)->id]++;
          got++;
        }
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < per; i++) {
        item *it = &items[t * per + i];
        it->id = t * per + i;
        llist_add(&it->node, &head);
      }
      // Raised after the thread's last push. Once the consumer reads the full count nothing more
      // can arrive, so one drain also catches nodes pushed after its failed pop.
      done++;
    });
  }
  for (auto &th : threads)
    th.join();
  consumer.join();
  for (size_t i = 0; i < seen.size(); i++)
    ASSERT_EQ(seen[i], 1) << "node " << i;
  EXPECT_TRUE(llist_empty(&head));
}

}  // namespace
