// Timer queues: ordering of equal expiries, the cached earliest node and the
// warnings on misuse.
#include <host/services.h>
#include <zavik/timerqueue.h>

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace zavik;

namespace {

struct timer {
  timerqueue_node node;
  int id;
};

timer make(ktime_t expires, int id) {
  timer t{};
  timerqueue_init(&t.node);
  t.node.expires = expires;
  t.id = id;
  return t;
}

TEST(TimerQueue, EqualExpiriesKeepTheFirstAsNext) {
  timerqueue_head head;
  timerqueue_init_head(&head);
  // a and b tie at 100 and c is earlier, so the order of expiry is a, b until c is added in front.
  timer a = make(100, 1), b = make(100, 2), c = make(50, 3);

  // The result of an add tells whether the node became the earliest. b ties with a and gets false;
  // c at 50 gets true.
  EXPECT_TRUE(timerqueue_add(&head, &a.node));
  EXPECT_FALSE(timerqueue_add(&head, &b.node));
  EXPECT_EQ(timerqueue_getnext(&head), &a.node);
  EXPECT_EQ(timerqueue_iterate_next(&a.node), &b.node) << "equal expiry goes behind";

  EXPECT_TRUE(timerqueue_add(&head, &c.node));
  EXPECT_EQ(timerqueue_getnext(&head), &c.node);
  // A delete returns whether timers remain, not whether the node was found.
  EXPECT_TRUE(timerqueue_del(&head, &c.node));
  EXPECT_EQ(timerqueue_getnext(&head), &a.node);
  EXPECT_TRUE(timerqueue_del(&head, &a.node));
  EXPECT_EQ(timerqueue_getnext(&head), &b.node);
  EXPECT_FALSE(timerqueue_del(&head, &b.node)) << "last timer removed";
  EXPECT_EQ(timerqueue_getnext(&head), nullptr);
  EXPECT_EQ(head.head.rb_node, nullptr);
  EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

TEST(TimerQueue, DeletedNodeIsClearedAndCanBeQueuedAgain) {
  host::reset_warnings();
  timerqueue_head head;
  timerqueue_init_head(&head);
  timer a = make(5, 1);
  timerqueue_add(&head, &a.node);
  timerqueue_del(&head, &a.node);
  // The delete has to clear the link, since an add warns about a node whose link is not cleared.
  EXPECT_TRUE(RB_EMPTY_NODE(&a.node.node));
  EXPECT_TRUE(timerqueue_add(&head, &a.node));
  EXPECT_EQ(host::warnings.count, 0);
}

TEST(TimerQueue, MisuseWarnsOnceAndLeavesTheQueueIntact) {
  host::reset_warnings();
  timerqueue_head head;
  timerqueue_init_head(&head);
  timer a = make(5, 1), b = make(9, 2);
  timerqueue_add(&head, &a.node);

  // Deleting a node that is not queued.
  EXPECT_TRUE(timerqueue_del(&head, &b.node));
  // True again because a is still queued; the repeat adds no second warning.
  EXPECT_TRUE(timerqueue_del(&head, &b.node));
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_STREQ(host::warnings.file, "lib/timerqueue");
  // The expected line numbers, here and below, are tied to lib/timerqueue, so moving the checks
  // there means updating them.
  EXPECT_EQ(host::warnings.line, 77);
  EXPECT_EQ(timerqueue_getnext(&head), &a.node);
  EXPECT_EQ(timerqueue_iterate_next(&a.node), nullptr);

  // Adding a node whose link was never cleared warns and still queues it.
  timer c{};
  c.node.expires = 1;
  c.node.node.__rb_parent_color = 0x1234;
  // Expiry 1 comes before 5, so the node still becomes the earliest.
  EXPECT_TRUE(timerqueue_add(&head, &c.node));
  EXPECT_EQ(host::warnings.count, 2);
  EXPECT_EQ(host::warnings.line, 46);
}

TEST(TimerQueue, RandomExpiriesComeOutSorted) {
  std::mt19937_64 rng(99);
  // Sized once up front: the queue links nodes by address, so the vector must not reallocate while
  // timers are queued.
  std::vector<timer> timers(1000);
  timerqueue_head head;
  timerqueue_init_head(&head);
  for (size_t i = 0; i < timers.size(); i++) {
    // The cast comes before the subtraction to give signed expiries from -250 to 249. With 1000
    // timers over 500 values, ties are certain.
    timers[i] = make(static_cast<ktime_t>(rng() % 500) - 250, static_cast<int>(i));
    timerqueue_add(&head, &timers[i].node);
  }
  ktime_t last = INT64_MIN;
  size_t n = 0;
  // Deleting the earliest node is what advances the loop.
  while (timerqueue_node *t = timerqueue_getnext(&head)) {
    EXPECT_GE(t->expires, last);
    last = t->expires;
    timerqueue_del(&head, t);
    n++;
  }
  EXPECT_EQ(n, timers.size());
}

}  // namespace
