// Klists: iteration that survives deletion of the node it stands on (the
// node is unlinked and put only once the iterator moves off it), dead nodes
// skipped both ways, starts at a node, and the deletion warnings.
#include <gtest/gtest.h>

#include <string>

#include <host/services.h>
#include <zavik/klist.h>

namespace zavik {
namespace {

struct item {
  klist_node node;
  char id;
  int gets, puts;
};

item *to_item(klist_node *n) { return container_of(n, item, node); }
void item_get(klist_node *n) { to_item(n)->gets++; }
void item_put(klist_node *n) { to_item(n)->puts++; }

struct KlistTest : ::testing::Test {
  klist list;
  item items[4];
  void SetUp() override {
    host::reset_warnings();
    klist_init(&list, item_get, item_put);
    for (int i = 0; i < 4; i++) {
      items[i] = {};
      items[i].id = static_cast<char>('a' + i);
      klist_add_tail(&items[i].node, &list);
    }
  }
  // Ids met by a full forward (or backward) walk.
  std::string walk(bool backward = false) {
    std::string s;
    klist_iter it;
    klist_iter_init(&list, &it);
    while (klist_node *n = backward ? klist_prev(&it) : klist_next(&it))
      s += to_item(n)->id;
    klist_iter_exit(&it);
    return s;
  }
};

TEST_F(KlistTest, AddPositionsAndGetRoutine) {
  item head{}, behind{}, before{};
  head.id = 'H';
  behind.id = 'B';
  before.id = 'F';
  klist_add_head(&head.node, &list);
  klist_add_behind(&behind.node, &items[1].node);
  klist_add_before(&before.node, &items[3].node);
  EXPECT_EQ(walk(), "HabBcFd");
  EXPECT_EQ(walk(true), "dFcBbaH");
  EXPECT_EQ(items[0].gets, 1);
  EXPECT_EQ(behind.gets, 1);
  EXPECT_TRUE(klist_node_attached(&behind.node));
  EXPECT_EQ(kref_read(&items[0].node.n_ref), 1u);  // walks leave no references behind
}

TEST_F(KlistTest, NodeDeletedUnderTheIteratorIsPutOnlyWhenItMovesOff) {
  klist_iter it;
  klist_iter_init(&list, &it);
  ASSERT_EQ(klist_next(&it), &items[0].node);
  ASSERT_EQ(klist_next(&it), &items[1].node);
  klist_del(&items[1].node);
  EXPECT_EQ(items[1].puts, 0);
  EXPECT_TRUE(klist_node_attached(&items[1].node));
  EXPECT_EQ(walk(), "acd");  // another walker already skips it

  ASSERT_EQ(klist_next(&it), &items[2].node);
  EXPECT_EQ(items[1].puts, 1);
  EXPECT_FALSE(klist_node_attached(&items[1].node));
  EXPECT_EQ(walk(), "acd");

  // Deleting the node ahead of the iterator: skipped at once.
  klist_del(&items[3].node);
  EXPECT_EQ(items[3].puts, 1);
  EXPECT_EQ(klist_next(&it), nullptr);
  EXPECT_EQ(it.i_cur, nullptr);
  EXPECT_EQ(items[2].puts, 0);
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(KlistTest, BackwardIterationSkipsDeadNodesAndExitDropsTheReference) {
  klist_iter it;
  klist_iter_init(&list, &it);
  ASSERT_EQ(klist_prev(&it), &items[3].node);
  klist_del(&items[2].node);  // nobody holds it: unlinked now
  EXPECT_EQ(items[2].puts, 1);
  ASSERT_EQ(klist_prev(&it), &items[1].node);
  klist_del(&items[1].node);
  EXPECT_EQ(items[1].puts, 0);
  klist_iter_exit(&it);  // the last reference: unlinked, not marked again
  EXPECT_EQ(items[1].puts, 1);
  EXPECT_EQ(it.i_cur, nullptr);
  EXPECT_EQ(walk(true), "da");
  EXPECT_EQ(host::warnings.count, 0);
}

TEST_F(KlistTest, IteratorStartedAtANode) {
  klist_iter it;
  klist_iter_init_node(&list, &it, &items[1].node);
  EXPECT_EQ(it.i_cur, &items[1].node);
  EXPECT_EQ(klist_next(&it), &items[2].node);
  klist_iter_exit(&it);

  // A node whose count is already zero: the iterator starts empty.
  refcount_set(&items[2].node.n_ref.refcount, 0);
  klist_iter_init_node(&list, &it, &items[2].node);
  EXPECT_EQ(it.i_cur, nullptr);
  EXPECT_EQ(klist_next(&it), &items[0].node);
  klist_iter_exit(&it);
  refcount_set(&items[2].node.n_ref.refcount, 1);
}

TEST_F(KlistTest, DeletingTwiceWarns) {
  klist_iter it;
  klist_iter_init_node(&list, &it, &items[0].node);
  klist_del(&items[0].node);
  EXPECT_EQ(host::warnings.count, 0);
  klist_del(&items[0].node);  // drops the iterator's reference: unlinked
  EXPECT_EQ(host::warnings.count, 1);
  EXPECT_EQ(items[0].puts, 1);
  EXPECT_EQ(walk(), "bcd");
  it.i_cur = nullptr;
}

klist_iter *held;
void move_off() { klist_next(held); }

TEST_F(KlistTest, RemoveReturnsOnceTheNodeIsUnlinked) {
  klist_remove(&items[0].node);  // nobody else holds it: no sleep
  EXPECT_EQ(items[0].puts, 1);
  EXPECT_FALSE(klist_node_attached(&items[0].node));
  EXPECT_EQ(walk(), "bcd");

  // An iterator stands on the node: the remover sleeps until it moves off.
  klist_iter it;
  klist_iter_init_node(&list, &it, &items[1].node);
  held = &it;
  host::schedule_hook = move_off;
  host::schedule_calls = 0;
  klist_remove(&items[1].node);
  host::schedule_hook = nullptr;
  EXPECT_EQ(host::schedule_calls, 1);
  EXPECT_EQ(it.i_cur, &items[2].node);
  EXPECT_EQ(items[1].puts, 1);
  EXPECT_FALSE(klist_node_attached(&items[1].node));
  klist_iter_exit(&it);
  EXPECT_EQ(walk(), "cd");
}

}  // namespace
}  // namespace zavik
