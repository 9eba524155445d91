// Single-queue tags (block/blk-tag.cpp).
#include "block_fixture.h"

namespace zavik::blk_host {
namespace {

// Drives tagged queues the way a driver would and checks which tags are handed out. tagged() sets
// up a queue with a tag map, submit() adds single-page requests, start_tagged() starts what can
// get a tag and end() completes one by its tag. Started requests are kept in fetched, so a test
// that ends or requeues one by other means must take it out of that list. TearDown first fetches
// what is still queued and then lets the base class end everything.
class Tags : public Sched {
 protected:
  request_queue *tagged(int depth, int policy) {
    request_queue *q = passive();
    EXPECT_EQ(0, blk_queue_init_tags(q, depth, nullptr, policy));
    EXPECT_TRUE(queue_flag_test(QUEUE_FLAG_QUEUED, q));
    return q;
  }
  void submit(u64 sector, u32 op) { submit_bio(make_bio(disk, sector, 1, op)); }
  // As a tagging driver's request function: starts what the queue hands out
  // until a request gets no tag (it stays first). The tags given.
  std::vector<int> start_tagged(request_queue *q) {
    std::vector<int> tags;
    queue_lock_irq(q);
    while (request *rq = blk_peek_request(q)) {
      // A non-zero result means no tag was available. Peeking would return the same request again,
      // so the loop has to stop here.
      if (blk_queue_start_tag(q, rq))
        break;
      tags.push_back(rq->tag);
      fetched.push_back(rq);
    }
    queue_unlock_irq(q);
    return tags;
  }
  void end(request_queue *q, int tag) {
    request *rq = blk_queue_find_tag(q, tag);
    ASSERT_NE(nullptr, rq) << tag;
    // Removed before it is finished, so that the teardown does not end it a second time.
    fetched.erase(std::find(fetched.begin(), fetched.end(), rq));
    finish(rq, BLK_STS_OK);
  }
  void TearDown() override {
    // What no tag was left for is started untagged, and ended with the rest.
    for (request_queue *q : queues)
      fetch(q);
    Sched::TearDown();
  }
};

// The range includes from but not to, so tag_range(0, 3) is 0, 1, 2.
std::vector<int> tag_range(int from, int to) {
  std::vector<int> v;
  for (int t = from; t < to; t++)
    v.push_back(t);
  return v;
}

TEST_F(Tags, AsyncRequestsLeaveTheTopTagsToSyncOnes) {
  struct {
    int depth;
    int async_tags;
  } cases[] = {{1, 1}, {2, 1}, {3, 2}, {8, 6}};
  for (auto &c : cases) {
    request_queue *writes = tagged(c.depth, BLK_TAG_ALLOC_FIFO);
    // One request more than the depth is queued, so it is the tags that run out and not the
    // requests. The sectors are 1000 apart to keep them from merging.
    for (int i = 0; i <= c.depth; i++)
      submit(1000 * i, REQ_OP_WRITE);
    // Writes get fewer tags once the depth is above 1: one of 2, two of 3, and two less than the
    // depth for 8, which leaves 6. Reads may use the full depth.
    EXPECT_EQ(tag_range(0, c.async_tags), start_tagged(writes)) << c.depth;
    request_queue *reads = tagged(c.depth, BLK_TAG_ALLOC_FIFO);
    for (int i = 0; i <= c.depth; i++)
      submit(1000 * i, REQ_OP_READ);
    EXPECT_EQ(tag_range(0, c.depth), start_tagged(reads)) << c.depth;
  }
}

// The asynchronous limit for a depth of 8 is 6, and a write is refused when more than 6 are in
// flight. With six out the seventh still passes, and rotation gives it tag 6; the eighth finds
// seven in flight and has to wait.
TEST_F(Tags, OfEightTagsAnAsyncRequestGetsNoneWhileSevenAreInFlightAndAReadDoes) {
  request_queue *q = tagged(8, BLK_TAG_ALLOC_RR);
  for (int i = 0; i < 7; i++)
    submit(1000 * i, REQ_OP_WRITE);
  EXPECT_EQ(tag_range(0, 7), start_tagged(q)) << "rotation reaches past the asynchronous limit";
  EXPECT_EQ(7u, q->in_flight[0]);
  submit(9000, REQ_OP_WRITE);
  EXPECT_TRUE(start_tagged(q).empty()) << "tag 7 is free, but 7 asynchronous requests are in flight";
  end(q, 0);
  // Ending tag 0 brings the count back to six, so the waiting write goes ahead. It gets 7 and not
  // the freed 0, because the search goes on after tag 6.
  EXPECT_EQ(std::vector<int>{7}, start_tagged(q));
  EXPECT_EQ(7u, q->in_flight[0]);
  submit(20000, REQ_OP_READ);
  EXPECT_EQ(std::vector<int>{0}, start_tagged(q)) << "after tag 7 the rotation wraps to 0";
  EXPECT_EQ(&q->tag_busy_list, fetched.back()->queuelist.prev) << "busy list, newest first";
}

// With tags 0 to 5 given out and 1 ended, the free ones are 1, 6 and 7. First-fit takes them in
// that order, while rotation goes on after 5 and comes back to 1 last.
TEST_F(Tags, RoundRobinStartsAfterTheLastTagWhereFifoTakesTheLowest) {
  struct {
    int policy;
    std::vector<int> after_end;  // tags of three reads once tag 1 is free again
  } cases[] = {{BLK_TAG_ALLOC_FIFO, {1, 6, 7}}, {BLK_TAG_ALLOC_RR, {6, 7, 1}}};
  for (auto &c : cases) {
    request_queue *q = tagged(8, c.policy);
    for (int i = 0; i < 6; i++)
      submit(1000 * i, REQ_OP_READ);
    ASSERT_EQ(tag_range(0, 6), start_tagged(q));
    end(q, 1);
    std::vector<int> got;
    for (int i = 0; i < 3; i++) {
      submit(10000 + 1000 * i, REQ_OP_READ);
      for (int t : start_tagged(q))
        got.push_back(t);
    }
    EXPECT_EQ(c.after_end, got) << c.policy;
  }
}

TEST_F(Tags, RoundRobinBelowALoweredDepthHandsOutNoTagAboveIt) {
  request_queue *q = tagged(8, BLK_TAG_ALLOC_RR);
  for (int i = 0; i < 6; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 6), start_tagged(q));
  // Lowering the depth does not take back tags 4 and 5, which stay in flight until they are ended.
  ASSERT_EQ(0, blk_queue_resize_tags(q, 4));
  end(q, 5);
  submit(9000, REQ_OP_READ);
  EXPECT_TRUE(start_tagged(q).empty()) << "tags 0-3 busy; 5 is free but above the depth";
  end(q, 2);
  // The read that was refused before is still first in the queue and now gets the tag.
  EXPECT_EQ(std::vector<int>{2}, start_tagged(q));
}

TEST_F(Tags, DepthIsCappedAtTwiceTheRequestCount) {
  request_queue *q = passive();
  ASSERT_EQ(128u, q->nr_requests);
  ASSERT_EQ(0, blk_queue_init_tags(q, 1000, nullptr, BLK_TAG_ALLOC_FIFO));
  // The cap is 2 * 128 = 256, and the arrays are allocated at that size.
  EXPECT_EQ(256, q->queue_tags->max_depth);
  EXPECT_EQ(256, q->queue_tags->real_max_depth);
  EXPECT_TRUE(logged(KERN_ERR "init_tag_map: adjusted depth to 256\n")) << host::printk_messages.text;

  // A map made for no queue is not capped.
  host::reset_printk();
  blk_queue_tag *free_standing = blk_init_tags(1000, BLK_TAG_ALLOC_RR);
  ASSERT_NE(nullptr, free_standing);
  EXPECT_EQ(1000, free_standing->real_max_depth);
  EXPECT_EQ(0, host::printk_messages.count);
  blk_free_tags(free_standing);
}

TEST_F(Tags, ResizingKeepsTheArraysWhenLowerAndTheTagsInFlightWhenHigher) {
  request_queue *q = tagged(16, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 2; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 2), start_tagged(q));
  request *first = blk_queue_find_tag(q, 0);
  blk_queue_tag *bqt = q->queue_tags;

  request **index = bqt->tag_index;
  // A lower depth changes max_depth alone; the arrays and real_max_depth keep their size, so
  // requests holding higher tags can still be found.
  ASSERT_EQ(0, blk_queue_resize_tags(q, 4));
  EXPECT_EQ(4, bqt->max_depth);
  EXPECT_EQ(16, bqt->real_max_depth);
  EXPECT_EQ(index, bqt->tag_index);

  ASSERT_EQ(0, blk_queue_init_tags(q, 64, nullptr, BLK_TAG_ALLOC_FIFO)) << "a second set-up resizes";
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));
  submit(5000, REQ_OP_READ);
  // Tags 0 and 1 are still in flight. Had the larger bitmap started out empty, tag 0 would have
  // been given out twice.
  EXPECT_EQ(std::vector<int>{2}, start_tagged(q)) << "busy bits carried over";

  // The request count fell below half the arrays: growing past them is
  // capped below them, and the arrays stay.
  ASSERT_EQ(0, blk_update_nr_requests(q, 4));
  ASSERT_EQ(0, blk_queue_resize_tags(q, 100));
  EXPECT_EQ(8, bqt->max_depth);
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));

  // A failed allocation leaves the map as it was.
  ASSERT_EQ(0, blk_update_nr_requests(q, 128));
  // The second allocation fails after the first has succeeded, so the new array must be dropped
  // before the old ones are touched. The request count was raised first, or 200 would be capped
  // and nothing allocated.
  host::kmalloc_fail_nth(2);
  EXPECT_EQ(-ENOMEM, blk_queue_resize_tags(q, 200));
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(64, bqt->real_max_depth);
  EXPECT_EQ(first, blk_queue_find_tag(q, 0));

  EXPECT_EQ(-ENXIO, blk_queue_resize_tags(passive(), 8));
}

TEST_F(Tags, ASharedMapLivesUntilItsLastQueueAndCannotGrow) {
  blk_queue_tag *map = blk_init_tags(4, BLK_TAG_ALLOC_FIFO);
  ASSERT_NE(nullptr, map);
  request_queue *q1 = passive("tag1");
  request_queue *q2 = passive("tag2");
  ASSERT_EQ(0, blk_queue_init_tags(q1, 4, map, BLK_TAG_ALLOC_FIFO));
  ASSERT_EQ(0, blk_queue_init_tags(q2, 4, map, BLK_TAG_ALLOC_FIFO));
  // One reference belongs to the creator of the map and one to each queue.
  EXPECT_EQ(3, atomic_read(&map->refcnt));
  // Growing would replace arrays that the other queue also uses, so it is refused; lowering keeps
  // them and is allowed.
  EXPECT_EQ(-EBUSY, blk_queue_resize_tags(q1, 8));
  EXPECT_EQ(0, blk_queue_resize_tags(q1, 2));
  EXPECT_EQ(2, map->max_depth);

  // Stopping tagging keeps the map; releasing the queue drops it.
  blk_queue_free_tags(q2);
  EXPECT_FALSE(queue_flag_test(QUEUE_FLAG_QUEUED, q2));
  EXPECT_EQ(map, q2->queue_tags);
  // The queue is cleaned up here, so it must leave the fixture's list first. Its reference goes
  // away in the deferred release, which is why the work has to run before the count is read.
  queues.erase(std::find(queues.begin(), queues.end(), q2));
  blk_cleanup_queue(q2);
  host::run_work();
  EXPECT_EQ(2, atomic_read(&map->refcnt));
  __blk_queue_free_tags(q1);
  EXPECT_EQ(nullptr, q1->queue_tags);
  EXPECT_FALSE(queue_flag_test(QUEUE_FLAG_QUEUED, q1));
  const long live = host::kmalloc_live();
  // This drops the creator's reference, which is the last one.
  blk_free_tags(map);
  EXPECT_EQ(live - 3, host::kmalloc_live()) << "the record and both arrays freed";

  // Each allocation failing gives nothing and leaks nothing.
  for (int nth = 1; nth <= 3; nth++) {
    host::kmalloc_fail_nth(nth);
    EXPECT_EQ(nullptr, blk_init_tags(8, BLK_TAG_ALLOC_FIFO)) << nth;
    host::kmalloc_fail_nth(0);
    EXPECT_EQ(live - 3, host::kmalloc_live()) << nth;
  }
  host::kmalloc_fail_nth(1);
  EXPECT_EQ(-ENOMEM, blk_queue_init_tags(q1, 8, nullptr, BLK_TAG_ALLOC_FIFO));
  host::kmalloc_fail_nth(0);
  EXPECT_EQ(nullptr, q1->queue_tags);
}

TEST_F(Tags, InvalidationRequeuesEveryTaggedRequest) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 3; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 3), start_tagged(q));
  queue_lock_irq(q);
  // Each request loses its tag and goes back to the queue, and the lock must be held while the
  // lists change.
  blk_queue_invalidate_tags(q);
  queue_unlock_irq(q);
  EXPECT_TRUE(list_empty(&q->tag_busy_list));
  for (request *rq : fetched) {
    EXPECT_FALSE(rq->rq_flags & RQF_QUEUED);
    EXPECT_EQ(-1, rq->tag);
  }
  EXPECT_EQ(0u, q->in_flight[1]);
  // These requests are on the queue again; left in the list they would be ended by the teardown as
  // well.
  fetched.clear();
  EXPECT_EQ(tag_range(0, 3), start_tagged(q)) << "back on the queue, each tag free again";

  struct {
    int tag;
    bool found;
  } lookups[] = {{0, true}, {2, true}, {3, false}, {4, false}, {-1, false}, {1 << 20, false}};
  for (auto &l : lookups)
    EXPECT_EQ(l.found, blk_queue_find_tag(q, l.tag) != nullptr) << l.tag;
  EXPECT_EQ(nullptr, blk_queue_find_tag(passive(), 0)) << "no map";
}

TEST_F(Tags, EndingATagWithoutItsEntryOrBitIsLoggedOnly) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  for (int i = 0; i < 2; i++)
    submit(1000 * i, REQ_OP_READ);
  ASSERT_EQ(tag_range(0, 2), start_tagged(q));
  q->queue_tags->tag_index[0] = nullptr;
  request *rq0 = fetched[0];
  // With its entry gone tag 0 cannot be looked up, so end() would fail and the request is finished
  // directly.
  fetched.erase(fetched.begin());
  finish(rq0, BLK_STS_OK);
  EXPECT_TRUE(logged(KERN_ERR "blk_queue_end_tag: tag 0 is missing\n")) << host::printk_messages.text;
  EXPECT_FALSE(logged("non-busy"));
  // The bit is released even though the entry was missing, so the tag is not lost.
  EXPECT_FALSE(test_bit(0, q->queue_tags->tag_map));

  host::reset_printk();
  // Here the opposite is damaged: the entry stays, so end() still finds the request, but its busy
  // bit is gone.
  clear_bit(1, q->queue_tags->tag_map);
  end(q, 1);
  EXPECT_TRUE(logged(KERN_ERR "blk_queue_end_tag: attempt to clear non-busy tag (1)\n")) << host::printk_messages.text;
  EXPECT_EQ(nullptr, blk_queue_find_tag(q, 1));
  EXPECT_EQ(2u, done.size()) << "both requests completed";
}

TEST_F(Tags, TaggingARequestTwiceIsFatal) {
  request_queue *q = tagged(4, BLK_TAG_ALLOC_FIFO);
  submit(0, REQ_OP_READ);
  ASSERT_EQ(std::vector<int>{0}, start_tagged(q));
  request *rq = fetched[0];
  // The statement runs in a child process, so the request in this one stays started and is ended
  // by the teardown.
  EXPECT_DEATH(blk_queue_start_tag(q, rq), "");
}

}  // namespace
}  // namespace zavik::blk_host
