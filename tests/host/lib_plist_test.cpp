// Priority lists: order of node_list, the ring of distinct priorities, and
// requeueing among equals; checked against a full structural validator.
#include <host/services.h>
#include <zavik/plist.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace zavik;

namespace {

struct waiter {
  plist_node node;
  int id;
};

waiter *W(plist_node *n) { return container_of(n, waiter, node); }

std::vector<int> ids(plist_head *head) {
  std::vector<int> v;
  plist_node *pos;
  plist_for_each(pos, head) v.push_back(W(pos)->id);
  return v;
}

// node_list ascending; the ring holds exactly the first node of each
// priority, in ascending order; every other node's prio_list is empty.
void validate(plist_head *head) {
  std::vector<plist_node *> leaders;
  plist_node *pos, *prev = nullptr;
  plist_for_each(pos, head) {
    if (prev) {
      EXPECT_LE(prev->prio, pos->prio);
    }
    bool leads = !prev || prev->prio != pos->prio;
    if (leads)
      leaders.push_back(pos);
    else
      EXPECT_TRUE(list_empty(&pos->prio_list)) << "non-leader on the ring";
    prev = pos;
  }
  if (leaders.empty())
    return;
  plist_node *r = leaders[0];
  for (size_t i = 0; i < leaders.size(); i++) {
    EXPECT_EQ(r, leaders[i]) << "ring out of order at " << i;
    r = list_entry(r->prio_list.next, plist_node, prio_list);
  }
  EXPECT_EQ(r, leaders[0]) << "ring does not close";
}

TEST(Plist, EqualPrioritiesKeepInsertionOrder) {
  plist_head head;
  plist_head_init(&head);
  waiter a{}, b{}, c{};
  plist_node_init(&a.node, 5);
  a.id = 1;
  plist_node_init(&b.node, 5);
  b.id = 2;
  plist_node_init(&c.node, 3);
  c.id = 3;
  plist_add(&a.node, &head);
  EXPECT_EQ(a.node.prio_list.next, &a.node.prio_list) << "a ring of one";
  plist_add(&b.node, &head);
  plist_add(&c.node, &head);
  EXPECT_EQ(ids(&head), (std::vector<int>{3, 1, 2}));
  EXPECT_FALSE(list_empty(&c.node.prio_list));
  EXPECT_FALSE(list_empty(&a.node.prio_list));
  EXPECT_TRUE(list_empty(&b.node.prio_list));
  validate(&head);

  plist_del(&a.node, &head);
  EXPECT_FALSE(list_empty(&b.node.prio_list)) << "the second 5 now leads";
  EXPECT_TRUE(list_empty(&a.node.prio_list));
  EXPECT_TRUE(plist_node_empty(&a.node));
  EXPECT_EQ(ids(&head), (std::vector<int>{3, 2}));
  validate(&head);
}

TEST(Plist, RequeueRotatesAmongEquals) {
  plist_head head;
  plist_head_init(&head);
  waiter w[4]{};
  int prios[] = {1, 1, 1, 2};
  for (int i = 0; i < 4; i++) {
    plist_node_init(&w[i].node, prios[i]);
    w[i].id = i;
    plist_add(&w[i].node, &head);
  }
  plist_requeue(&w[0].node, &head);
  EXPECT_EQ(ids(&head), (std::vector<int>{1, 2, 0, 3}));
  validate(&head);
  plist_requeue(&w[0].node, &head);  // successor has another priority
  EXPECT_EQ(ids(&head), (std::vector<int>{1, 2, 0, 3}));
  plist_requeue(&w[3].node, &head);  // the last node
  EXPECT_EQ(ids(&head), (std::vector<int>{1, 2, 0, 3}));
  validate(&head);

  plist_head empty;
  plist_head_init(&empty);
  waiter lone{};
  plist_node_init(&lone.node, 0);
  EXPECT_DEATH(plist_requeue(&lone.node, &empty), "");
  EXPECT_DEATH(plist_requeue(&lone.node, &head), "");
}

TEST(Plist, AddWarnsOnQueuedNodes) {
  host::reset_warnings();
  plist_head head, other;
  plist_head_init(&head);
  plist_head_init(&other);
  waiter a{};
  plist_node_init(&a.node, 1);
  plist_add(&a.node, &head);
  EXPECT_EQ(host::warnings.count, 0);

  // A node still linked elsewhere: both of its lists are in use.
  plist_node probe;
  plist_node_init(&probe, 2);
  list_head ring;
  INIT_LIST_HEAD(&ring);
  list_add(&probe.node_list, &other.node_list);
  list_add(&probe.prio_list, &ring);
  plist_add(&probe, &head);
  EXPECT_EQ(host::warnings.count, 2);
  EXPECT_STREQ(host::warnings.file, "lib/plist");
  EXPECT_EQ(host::warnings.line, 81);
}

TEST(Plist, RandomAddDelKeepsInvariants) {
  std::mt19937 rng(3);
  std::vector<waiter> w(400);
  plist_head head;
  plist_head_init(&head);
  for (size_t i = 0; i < w.size(); i++) {
    plist_node_init(&w[i].node, static_cast<int>(rng() % 12) - 6);
    w[i].id = static_cast<int>(i);
  }
  for (int round = 0; round < 20; round++) {
    for (auto &x : w) {
      bool queued = !plist_node_empty(&x.node);
      if (rng() % 2 == 0) {
        if (queued)
          plist_del(&x.node, &head);
        else
          plist_add(&x.node, &head);
      } else if (queued && rng() % 4 == 0) {
        plist_requeue(&x.node, &head);
      }
    }
    validate(&head);
    // Stable among equals: ids of one priority stay in the order they were
    // most recently placed, so only check sortedness and membership here.
    size_t n = 0;
    for (auto &x : w)
      n += !plist_node_empty(&x.node);
    EXPECT_EQ(ids(&head).size(), n);
  }
}

}  // namespace
