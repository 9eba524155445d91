// Intrusive lists: list_head ring operations, splicing and cutting, the
// typed entry helpers, and hash-bucket lists.
#include <zavik/list.h>

#include <gtest/gtest.h>

#include <vector>

using namespace zavik;

namespace {

// Carries both link kinds, so the ring tests use link and the bucket tests use hnode on the same
// element. The id shows which element a walk has reached.
struct item {
  int id;
  list_head link;
  hlist_node hnode;
};

// Walks forward from head->next until it is back at head, so an empty ring gives an empty vector.
// The check at each step also covers the head's own prev, because the last element's next is the
// head.
std::vector<int> ids(const list_head *head) {
  std::vector<int> v;
  for (const list_head *p = head->next; p != head; p = p->next) {
    EXPECT_EQ(p->next->prev, p) << "broken back link";
    v.push_back(list_entry(p, item, link)->id);
  }
  return v;
}

TEST(List, AddDeleteMove) {
  LIST_HEAD(head);
  EXPECT_TRUE(list_empty(&head));
  item it[5];
  for (int i = 0; i < 5; i++) {
    it[i].id = i;
    list_add_tail(&it[i].link, &head);
  }
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 2, 3, 4}));
  // The node leaves the ring with its next poisoned, so it must not be walked or tested with
  // list_empty until it is linked in again.
  list_del(&it[4].link);
  EXPECT_EQ(it[4].link.next, LIST_POISON1);
  // A move puts the node directly after the head, so 0 1 2 3 becomes 3 0 1 2. The tail variant
  // below puts it before the head and restores the order.
  list_move(&it[3].link, &head);
  EXPECT_EQ(ids(&head), (std::vector<int>{3, 0, 1, 2}));
  list_move_tail(&it[3].link, &head);
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(list_is_first(&it[0].link, &head));
  EXPECT_TRUE(list_is_last(&it[3].link, &head));
  // Unlike list_del, this leaves the node pointing at itself. That is why list_empty holds for it
  // and why deleting it again changes nothing.
  list_del_init(&it[1].link);
  EXPECT_TRUE(list_empty(&it[1].link));
  list_del_init(&it[1].link);  // safe twice
  // Node 1 takes the place node 2 had between 0 and 3, and node 2 becomes an empty ring of its
  // own.
  list_replace_init(&it[2].link, &it[1].link);
  EXPECT_EQ(ids(&head), (std::vector<int>{0, 1, 3}));
  EXPECT_TRUE(list_empty(&it[2].link));
  list_rotate_left(&head);
  EXPECT_EQ(ids(&head), (std::vector<int>{1, 3, 0}));
  EXPECT_EQ(list_count_nodes(&head), 3u);
  EXPECT_EQ(list_first_entry(&head, item, link)->id, 1);
  EXPECT_EQ(list_last_entry(&head, item, link)->id, 0);

  LIST_HEAD(empty);
  EXPECT_EQ(list_first_entry_or_null(&empty, item, link), nullptr);
  EXPECT_FALSE(list_is_singular(&empty));
}

TEST(List, SpliceAndCut) {
  LIST_HEAD(a);
  LIST_HEAD(b);
  item it[6];
  for (int i = 0; i < 6; i++) {
    it[i].id = i;
    list_add_tail(&it[i].link, i < 3 ? &a : &b);
  }
  // The spliced nodes go in directly after the head of a, ahead of what was there. The init form
  // also empties b, which makes the second splice valid.
  list_splice_init(&b, &a);
  EXPECT_EQ(ids(&a), (std::vector<int>{3, 4, 5, 0, 1, 2}));
  EXPECT_TRUE(list_empty(&b));
  list_splice_init(&b, &a);  // empty: nothing happens
  LIST_HEAD(cut);
  // The cut takes everything from the first node up to and including the given one, so 3 and 4
  // leave and 5 becomes the first.
  list_cut_position(&cut, &a, &it[4].link);
  EXPECT_EQ(ids(&cut), (std::vector<int>{3, 4}));
  EXPECT_EQ(ids(&a), (std::vector<int>{5, 0, 1, 2}));
  list_splice_tail_init(&cut, &a);
  EXPECT_EQ(ids(&a), (std::vector<int>{5, 0, 1, 2, 3, 4}));
  // Cutting at the head itself selects no node, so cut ends up empty.
  list_cut_position(&cut, &a, &a);
  EXPECT_TRUE(list_empty(&cut));
}

TEST(List, EntryIterationAndSafeDeletion) {
  LIST_HEAD(head);
  item it[4];
  for (int i = 0; i < 4; i++) {
    it[i].id = i * 10;
    list_add_tail(&it[i].link, &head);
  }
  int sum = 0;
  item *pos, *n;
  list_for_each_entry(pos, &head, link) sum += pos->id;
  EXPECT_EQ(sum, 60);
  std::vector<int> rev;
  list_for_each_entry_reverse(pos, &head, link) rev.push_back(pos->id);
  EXPECT_EQ(rev, (std::vector<int>{30, 20, 10, 0}));
  // n holds the following entry before the body runs, so deleting pos and poisoning its links does
  // not break the walk. Ids 0 and 20 go, 10 and 30 stay.
  list_for_each_entry_safe(pos, n, &head, link) {
    if (pos->id % 20 == 0)
      list_del(&pos->link);
  }
  EXPECT_EQ(ids(&head), (std::vector<int>{10, 30}));

  // A pointer to const gives a pointer to a const entry.
  const list_head *c = &it[1].link;
  const item *ci = list_entry(c, item, link);
  EXPECT_EQ(ci, &it[1]);
}

TEST(Hlist, AddDeleteAndIterate) {
  HLIST_HEAD(bucket);
  EXPECT_TRUE(hlist_empty(&bucket));
  item it[4];
  for (int i = 0; i < 4; i++) {
    it[i].id = i;
    // The array is not initialised, and hlist_unhashed reads the node, so each one is set up
    // first.
    INIT_HLIST_NODE(&it[i].hnode);
    EXPECT_TRUE(hlist_unhashed(&it[i].hnode));
  }
  hlist_add_head(&it[0].hnode, &bucket);
  hlist_add_head(&it[1].hnode, &bucket);
  // After the two head insertions the bucket reads 1 0. Putting 2 behind 1 gives 1 2 0, and
  // putting 3 before 0 gives 1 2 3 0.
  hlist_add_behind(&it[2].hnode, &it[1].hnode);
  hlist_add_before(&it[3].hnode, &it[0].hnode);
  std::vector<int> order;
  item *pos;
  hlist_for_each_entry(pos, &bucket, hnode) order.push_back(pos->id);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 0}));

  hlist_del_init(&it[1].hnode);  // the first: the head moves on
  EXPECT_TRUE(hlist_unhashed(&it[1].hnode));
  // The node is already unhashed, so this second delete must leave the bucket alone.
  hlist_del_init(&it[1].hnode);
  hlist_del(&it[0].hnode);  // the last
  order.clear();
  hlist_node *tmp;
  hlist_for_each_entry_safe(pos, tmp, &bucket, hnode) {
    order.push_back(pos->id);
    hlist_del(&pos->hnode);
  }
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_TRUE(hlist_empty(&bucket));

  HLIST_HEAD(other);
  hlist_add_head(&it[0].hnode, &bucket);
  hlist_move_list(&bucket, &other);
  EXPECT_TRUE(hlist_empty(&bucket));
  EXPECT_EQ(other.first, &it[0].hnode);
  // pprev holds the address of the pointer that leads to the node, which for the first node lies
  // in the head itself. Moving the list has to redirect it, or a later delete would write into the
  // old bucket.
  EXPECT_EQ(it[0].hnode.pprev, &other.first);
  EXPECT_EQ(hlist_entry_safe(static_cast<hlist_node *>(nullptr), item, hnode), nullptr);
}

}  // namespace
